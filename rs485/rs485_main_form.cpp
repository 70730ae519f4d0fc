// TRs485MainForm: dnc485's settings, its server, the driver's service and both traces.

#include "rs485/rs485_main_form.h"

#include <cstdio>

#include "platform/file_io.h"
#include "rs485/dnc_com_requests.h"
#include "rs485/driver_trace.h"
#include "rs485/rs485_server.h"

namespace {

struct TDriverTraceKind {
  const char* name;
  uint32_t mode;
};
constexpr TDriverTraceKind kDriverTraceKinds[] = {
    {"driver", kTraceNormal}, {"driver-cyclic", kTraceCyclic}, {"driver-until-error", kTraceUntilError}};

const char* DriverKindName(uint32_t mode) {
  for (const TDriverTraceKind& k : kDriverTraceKinds) {
    if (k.mode == mode) return k.name;
  }
  return "driver";
}

}  // namespace

TRs485MainForm::TRs485MainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath)
    : TMainFormBase(view, std::move(commandLine), std::move(programPath)),
      mDncTraceFile(TraceFileDirectory(mProgramPath) + k485DncTraceFileName) {}

T485Server* TRs485MainForm::Rs485Server() const { return dynamic_cast<T485Server*>(mpServer.get()); }

void TRs485MainForm::ReadSettings() { ReadCommonSettings(k485ServerName); }

void TRs485MainForm::WriteSettings() { WriteCommonSettings(k485ServerName); }

void TRs485MainForm::CreateServer() {
  StopServerThread();  // the thread must never run on a server being replaced
  mpServer.reset();
  mDriverTraceMode.reset();
  mpServer = std::make_unique<T485Server>(nullptr, nullptr, mProgramPath.c_str());
}

bool TRs485MainForm::InstallDriver() {
  if (mpServer->CreateServiceA()) return true;
  mView.SetStatusBarText(std::string("the RS-485 driver's service ") + Rs485Server()->GetDriverName() +
                         " could not be installed: " + SystemErrorText(GetLastError()));
  return false;
}

bool TRs485MainForm::StartServer() {
  const bool ok = TMainFormBase::StartServer();
  // Installed also after a failed Init: the service is there for the next start.
  InstallDriver();
  if (ok) mpServer->RgisterServer();
  return ok;
}

void TRs485MainForm::ConfigureDriver() {
  T485Server* server = Rs485Server();
  if (!server) return;
  if (InstallDriver()) server->RgisterServer();
  const std::string port = server->GetController();
  std::fprintf(stderr,
               "dnc485: driver service %s (%s), port %s; choose the port with kdreg as UseController under "
               "HKLM\\SYSTEM\\CurrentControlSet\\Services\\%s\n",
               server->GetDriverName().c_str(), kDncComDriverFile, port.empty() ? "none" : port.c_str(),
               server->GetDriverName().c_str());
}

// ---- traces -------------------------------------------------------------------------------------

bool TRs485MainForm::DncTraceOn() const {
  T485Server* server = Rs485Server();
  if (!server) return false;
  TServerLock lock(*server);
  return server->IsDncTraceOn();
}

bool TRs485MainForm::ToggleDncTrace() {
  T485Server* server = Rs485Server();
  if (!server) return false;
  TServerLock lock(*server);
  if (server->IsDncTraceOn()) {
    server->StopDncTrace();
    return true;
  }
  server->StartDncTrace(mDncTraceFile.c_str());
  return server->IsDncTraceOn();
}

bool TRs485MainForm::StartDriverTrace(uint32_t mode) {
  T485Server* server = Rs485Server();
  if (!server || !StatisticsAvailable()) {
    mDriverTraceFailure = "no driver";
    return false;
  }
  TServerLock lock(*server);
  if (!server->StartTrace(mode)) {
    mDriverTraceFailure = std::string("the driver refused it: ") + SystemErrorText(GetLastError());
    return false;
  }
  mDriverTraceMode = mode;
  return true;
}

bool TRs485MainForm::StopDriverTrace() {
  T485Server* server = Rs485Server();
  if (!server) return false;
  TServerLock lock(*server);
  mDriverTraceMode.reset();
  return server->StopTrace();
}

std::vector<std::string> TRs485MainForm::TraceKinds() const {
  std::vector<std::string> kinds{"dnc"};
  for (const TDriverTraceKind& k : kDriverTraceKinds) kinds.push_back(k.name);
  return kinds;
}

bool TRs485MainForm::StartTraceKind(const std::string& kind) {
  if (kind == "dnc") return DncTraceOn() || ToggleDncTrace();
  for (const TDriverTraceKind& k : kDriverTraceKinds) {
    if (kind == k.name) return StartDriverTrace(k.mode);
  }
  return false;
}

bool TRs485MainForm::StopTraceKind() {
  bool ok = true;
  if (DncTraceOn()) ToggleDncTrace();
  if (mDriverTraceMode) ok = StopDriverTrace();
  return ok && !DncTraceOn();
}

std::string TRs485MainForm::ActiveTraceKind() const {
  std::string kinds = DncTraceOn() ? "dnc" : "";
  if (mDriverTraceMode) kinds += std::string(kinds.empty() ? "" : " ") + DriverKindName(*mDriverTraceMode);
  return kinds;
}

std::string TRs485MainForm::TraceFailure(const std::string& kind) const {
  if (kind == "dnc") return "the file " + mDncTraceFile + " cannot be opened";
  return mDriverTraceFailure;
}

bool TRs485MainForm::ControlRequest(const std::vector<std::string>& w, std::vector<std::string>& answer) {
  if (w.size() != 3 || w[0] != "trace" || w[1] != "stop") return false;
  if (w[2] == "dnc") {
    if (DncTraceOn()) ToggleDncTrace();
    answer = {"ok"};
  } else if (w[2] == "driver") {
    if (!mDriverTraceMode) {
      answer = {"error: the driver trace is not running"};
    } else {
      answer = {StopDriverTrace() ? "ok: " + std::string(TDriverTrace::kBinaryName) + ", " + TDriverTrace::kTextName
                                  : "error: the driver's recording could not be read or written"};
    }
  } else {
    answer = {"error: unknown trace kind, kinds: dnc, driver"};
  }
  return true;
}

std::vector<std::string> TRs485MainForm::ControlRequestHelp() const {
  return {"trace stop dnc      stop the DNC trace only",
          "trace stop driver   stop the driver trace; its recording goes to TRACELOG.BIN and TRACELOG.TXT"};
}
