// TPBusMainForm: the main form of dncpbus2 and dncpbus1; settings, the program's server over the
// memory driver, the driver's service, and the choice between the DNC and the Profibus trace.

#include "pbus/pbus_main_form.h"

#include <cstdio>

#include "core/program_main.h"
#include "platform/file_io.h"
#include "varnet/card_config.h"
#include "varnet/mem_driver_service.h"

TPBusMainForm::TPBusMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath,
                             TPBusProgramKind kind)
    : TTraceChoiceForm(view, std::move(commandLine), std::move(programPath)), mKind(std::move(kind)) {}

TPBusMainForm::~TPBusMainForm() = default;

void TPBusMainForm::ReadSettings() {
  ReadCommonSettings(mKind.serverName);
  if (mLogFileName.empty()) mLogFileName = TraceFileDirectory(mProgramPath) + mKind.defaultLogFile;
}

void TPBusMainForm::WriteSettings() { WriteCommonSettings(mKind.serverName); }

void TPBusMainForm::CreateServer() {
  StopServerThread();  // the thread must never run on a server being replaced
  mpServer.reset();
  TVarnetLink link = mLinkFactory ? mLinkFactory() : MemDriverLink(kProfibusWindowRequests);
  mpServer = mKind.makeServer(mProgramPath.c_str(), mLogFileName.c_str(), std::move(link));
}

bool TPBusMainForm::InstallDriver() {
  if (mpServer->CreateServiceA()) return true;
  mView.SetStatusBarText(std::string("the memory driver's service ") + kMemDriverServiceName +
                         " could not be installed: " + SystemErrorText(GetLastError()));
  return false;
}

bool TPBusMainForm::StartServer() {
  const bool ok = TTraceChoiceForm::StartServer();
  InstallDriver();
  if (ok) mpServer->RgisterServer();
  return ok;
}

void TPBusMainForm::ConfigureDriver() {
  if (!mpServer) return;
  if (InstallDriver()) mpServer->RgisterServer();
  PrintSettingsLocation();
}

void TPBusMainForm::SetErrorsOnly(bool on) {
  mTraceFlags = on ? mTraceFlags | kPBusTraceErrorsOnlyFlag : mTraceFlags & ~kPBusTraceErrorsOnlyFlag;
}

bool TPBusMainForm::ControlRequest(const std::vector<std::string>& w, std::vector<std::string>& answer) {
  if (w[0] != "trace" || w.size() < 2 || w[1] != "mode") return false;
  if (w.size() == 4 && w[2] == "errors-only" && (w[3] == "on" || w[3] == "off")) {
    SetErrorsOnly(w[3] == "on");
  } else if (w.size() != 2) {
    answer = {"error: unknown request"};
    return true;
  }
  answer = {std::string("mode: ") + (ErrorsOnly() ? "errors-only" : "all telegrams")};
  return true;
}

std::vector<std::string> TPBusMainForm::ControlRequestHelp() const {
  return {"trace mode          what the Profibus trace writes: all telegrams or errors only",
          "trace mode errors-only on|off  set it (from the Profibus trace's next start)"};
}

void TPBusMainForm::PrintSettingsLocation() const {
  const TPBusCardConfig& c = PBusServer()->CardConfig();
  std::fprintf(stderr,
               "%s: Profibus card at 0x%X in the memory driver's window 0x%X (%d bytes)%s; memory driver service "
               "%s; change them with kdreg under HKLM\\%s, the server's own under HKLM\\%s%s\n",
               ProgramName(mProgramPath).c_str(), static_cast<unsigned>(c.ProfiBusStart),
               static_cast<unsigned>(c.MemAddress), c.MemRange,
               c.CardPlaced() ? "" : " (no place for the card: set ProfiBusStart)", kMemDriverServiceName,
               kMemDriverServiceKey, kServerKeyBase, mKind.serverName);
}
