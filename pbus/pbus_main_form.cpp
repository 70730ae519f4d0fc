// TPBusMainForm: the main form of dncpbus2 and dncpbus1; settings, the device library, the
// program's server over the library or the memory driver, the driver's service, the
// configuration dialog and the choice between the DNC and the Profibus trace.

#include "pbus/pbus_main_form.h"

#include <cstdio>

#include "core/program_main.h"
#include "platform/file_io.h"
#include "varnet/card_config.h"
#include "varnet/mem_driver_form.h"
#include "varnet/mem_driver_service.h"

TPBusMainForm::TPBusMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath,
                             TPBusProgramKind kind)
    : TTraceChoiceForm(view, std::move(commandLine), std::move(programPath)), mKind(kind) {}

TPBusMainForm::~TPBusMainForm() {
  // The server uses the library: it goes first, whoever forgot Shutdown.
  StopServerThread();
  mpServer.reset();
}

void TPBusMainForm::ReadSettings() {
  ReadCommonSettings(mKind.serverName);
  if (mLogFileName.empty()) mLogFileName = TraceFileDirectory(mProgramPath) + mKind.defaultLogFile;
  ReadPBusCifdevSettings(mKind.serverName, mCifdev);
  ReadPBusCardConfig(mCard, false);
  // Once for the form's life: a server made later finds it loaded or not, as at the start.
  if (!mpLibrary) mpLibrary = std::make_unique<TCifDeviceLibrary>(mCifdev.library);
}

void TPBusMainForm::WriteSettings() { WriteCommonSettings(mKind.serverName); }

void TPBusMainForm::CreateServer() {
  StopServerThread();  // the thread must never run on a server being replaced
  mpServer.reset();
  TVarnetLink link = mLinkFactory ? mLinkFactory() : MemDriverLink(kProfibusWindowRequests);
  mUsesCifdev = ChoosesCifdevServer(mCifdev, mpLibrary.get());
  mpServer = MakePBusServer(mKind.serverClass, mCifdev, mpLibrary.get(), mProgramPath.c_str(),
                            mLogFileName.c_str(), std::move(link));
}

bool TPBusMainForm::StartServer() {
  const bool ok = TTraceChoiceForm::StartServer();
  InstallAfterStart(*mpServer, mView, ok);
  return ok;
}

void TPBusMainForm::ConfigureDriver() {
  if (!mDialogs.runConfig) {
    if (!mpServer) return;
    InstallAndRegister(*mpServer, mView);
    PrintSettingsLocation();
    return;
  }
  if (!ConfirmStopForConfiguration(mDialogs.confirm)) return;
  // The board is closed with the server before the library is asked about its boards.
  StopServerThread();
  mpServer.reset();
  std::optional<TCifBoardInfo> boards;
  if (TCifBoardInfo info; mpLibrary && mpLibrary->ReadBoardInfo(info)) boards = info;
  TConfigCombiDialog dialog(mCifdev.useCifdev, mCifdev.boardNumber, boards, mCard, TextFile());
  const std::optional<TConfigCombiResult> values = mDialogs.runConfig(dialog);
  if (values) {
    ApplyConfiguration(*values);
    return;
  }
  // Cancel: the server as it was configured serves again.
  CreateServer();
  if (!mCommandLine.InstallOnly()) {
    mView.SetServerName(mpServer->GetServerName());
    StartServer();
  }
}

void TPBusMainForm::ApplyConfiguration(const TConfigCombiResult& values) {
  StopServerThread();
  mpServer.reset();
  mCard = values.card;
  mCifdev.useCifdev = values.useCifdev;
  mCifdev.boardNumber = values.boardNumber;
  WriteCommonSettings(mKind.serverName);
  WritePBusCifdevSettings(mKind.serverName, mCifdev);
  WritePBusCardConfig(mCard);
  CreateServer();
  InstallAfterConfiguration(*mpServer, mDialogs.error, Text(kTextInstallFailed), Text(kTextInstallCaption));
  if (mCommandLine.InstallOnly()) return;  // the window closes after configuring
  mView.SetServerName(mpServer->GetServerName());
  TTraceChoiceForm::StartServer();
}

void TPBusMainForm::ShowError(const std::string& text, const std::string& caption) const {
  ShowFormError(mDialogs.error, text, caption);
}

void TPBusMainForm::SetErrorsOnly(bool on) {
  mTraceFlags = on ? mTraceFlags | kPBusTraceErrorsOnlyFlag : mTraceFlags & ~kPBusTraceErrorsOnlyFlag;
}

TPBusTraceKindState TPBusMainForm::TraceKindState() const {
  const bool dnc = (mTraceFlags & 1u) != 0;
  return {dnc, !dnc, ErrorsOnly(), !dnc};
}

void TPBusMainForm::TraceOnlyErrorsBtnClick() {
  if (TraceKindState().errorsOnlyEnabled) SetErrorsOnly(!ErrorsOnly());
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
  const std::string program = ProgramName(mProgramPath);
  if (mUsesCifdev) {
    std::fprintf(stderr,
                 "%s: Profibus card through the device library %s, board %u; change them with kdreg under "
                 "HKLM\\%s%s (UseCifdev, CifdevBoardNumber, CifdevLibrary)\n",
                 program.c_str(), mpLibrary->FileName().c_str(), static_cast<unsigned>(mCifdev.boardNumber),
                 kServerKeyBase, mKind.serverName);
    return;
  }
  TPBusCardConfig c = mCard;
  ReadPBusCardConfig(c, false);  // as the server found (and completed) them
  std::string library;
  if (mCifdev.useCifdev) library = " (the device library " + mCifdev.library + " is not loaded: " +
                                   (mpLibrary ? mpLibrary->FailureReason() : std::string()) + ")";
  std::fprintf(stderr,
               "%s: Profibus card at 0x%X in the memory driver's window 0x%X (%d bytes)%s%s; memory driver service "
               "%s; change them with kdreg under HKLM\\%s, the server's own under HKLM\\%s%s\n",
               program.c_str(), static_cast<unsigned>(c.ProfiBusStart), static_cast<unsigned>(c.MemAddress),
               c.MemRange, c.CardPlaced() ? "" : " (no place for the card: set ProfiBusStart)", library.c_str(),
               kMemDriverServiceName, kMemDriverServiceKey, kServerKeyBase, mKind.serverName);
}
