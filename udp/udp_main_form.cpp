// TUdpMainForm: settings, server creation and the trace menu of dncudp.

#include "udp/udp_main_form.h"

#include <cstdio>
#include <filesystem>

#include "core/dnc_trace_log.h"
#include "udp/module_data_base.h"

TUdpMainForm::TUdpMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath,
                           TUdpLinkOptions link)
    : TMainFormBase(view, std::move(commandLine), std::move(programPath)), mLink(link) {}

TUdpMainForm::~TUdpMainForm() = default;

void TUdpMainForm::ReadSettings() {
  ReadCommonSettings(kUdpServerName);
  if (mLogFileName.empty()) {
    mLogFileName = (std::filesystem::path(mProgramPath).parent_path() / kUdpDefaultLogFile).string();
  }
}

void TUdpMainForm::WriteSettings() { WriteCommonSettings(kUdpServerName); }

void TUdpMainForm::CreateServer() {
  StopServerThread();  // the thread must never run on a server being replaced
  mpServer.reset();
  mpServer = std::make_unique<TUdpServer>(mProgramPath.c_str(), kUdpServerKey, mLogFileName.c_str(), mLink);
}

bool TUdpMainForm::StartServer() {
  const bool ok = TMainFormBase::StartServer();
  mStatisticsEnabled = ok;
  if (ok) mpServer->RgisterServer();
  return ok;
}

void TUdpMainForm::ConfigureDriver() {
  if (!mConfigDialogRunner) {
    PrintSettingsLocation();
    return;
  }
  std::unique_ptr<TConfigUdpDlg> dialog = CreateConfigDialog();
  if (!dialog) return;
  if (std::optional<TConfigUdpResult> result = mConfigDialogRunner(*dialog)) ApplyConfiguration(*result);
}

std::unique_ptr<TConfigUdpDlg> TUdpMainForm::CreateConfigDialog() const {
  TUdpServer* server = UdpServer();
  if (!server) return nullptr;
  bool routing = false;
  std::string address;
  uint16_t port = 0;
  server->GetRoutingSettings(routing, address, port);
  std::unique_ptr<TConfigUdpDlg> dialog;
  if (const TModuleDataBase* list = server->GetModuleList()) {
    dialog = std::make_unique<TConfigUdpDlg>(port, address, routing, *list, TextFile());
  } else {
    int loadResult = LOAD_OK;
    const TModuleDataBase empty("", loadResult);  // a server without a list offers an empty grid
    dialog = std::make_unique<TConfigUdpDlg>(port, address, routing, empty, TextFile());
  }
  dialog->SetProgramDirectory(std::filesystem::path(mProgramPath).parent_path().string());
  dialog->SetDatabaseEngine(mpDatabaseEngine);
  return dialog;
}

void TUdpMainForm::ApplyConfiguration(const TConfigUdpResult& result) {
  TUdpServer* server = UdpServer();
  if (!server) return;
  // The host list is reloaded in place: no command may run on it meanwhile.
  server->Lock();
  server->ApplySettings(result.HostFileName.c_str(), result.RoutingMode, result.RoutingAddressText.c_str(),
                        result.RoutingPort);
  server->Unlock();
}

void TUdpMainForm::PrintSettingsLocation() const {
  TUdpServer* server = UdpServer();
  if (!server) return;
  bool routing = false;
  std::string address;
  uint16_t port = 0;
  server->GetRoutingSettings(routing, address, port);
  const TModuleDataBase* list = server->GetModuleList();
  std::fprintf(stderr,
               "dncudp: host file %s (%u modules), %s mode, routing computer %s port %u; "
               "change them with kdreg under HKLM\\%s\n",
               server->GetHostFileName().c_str(), list ? unsigned{list->GetCount()} : 0u,
               routing ? "routing" : "standard", address.empty() ? "-" : address.c_str(), unsigned{port}, kUdpServerKey);
}

bool TUdpMainForm::TraceRunning() const {
  TUdpServer* server = UdpServer();
  if (!server) return false;
  return (mTraceFlags & 1u) ? server->IsTraceActive() : server->UdpTraceActive();
}

bool TUdpMainForm::ToggleTrace() {
  TUdpServer* server = UdpServer();
  if (!server) return false;
  server->Lock();  // never replace a trace while a command is being traced
  bool ok = true;
  if (TraceRunning()) {
    if (mTraceFlags & 1u) server->StopTrace();
    else server->StopUdpTrace();
  } else {
    ok = (mTraceFlags & 1u) ? server->StartTrace(kUdpDncTraceMode) : server->StartUdpTrace();
  }
  server->Unlock();
  return ok;
}

void TUdpMainForm::ChooseDncTrace() { mTraceFlags |= 1u; }
void TUdpMainForm::ChooseUdpTrace() { mTraceFlags &= ~1u; }

TTraceMenuState TUdpMainForm::TraceMenu() const {
  const bool running = TraceRunning();
  return TTraceMenuState{(mTraceFlags & 1u) != 0, !running, running ? kTextStop : kTextStart,
                         running ? kHintStop : kHintStart, mStatisticsEnabled};
}

bool TUdpMainForm::StartTraceKind(const std::string& kind) {
  if (kind != "dnc" && kind != "udp") return false;
  if (TraceRunning()) return ActiveTraceKind() == kind;  // the menu changes its choice only while stopped
  if (kind == "dnc") ChooseDncTrace();
  else ChooseUdpTrace();
  return ToggleTrace();
}

bool TUdpMainForm::StopTraceKind() {
  if (TraceRunning()) ToggleTrace();
  return !TraceRunning();
}

std::string TUdpMainForm::ActiveTraceKind() const {
  if (!TraceRunning()) return std::string();
  return (mTraceFlags & 1u) ? "dnc" : "udp";
}
