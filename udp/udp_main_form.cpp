// TUdpMainForm: dncudp's main form; it creates the UDP server, keeps the program's registry
// values and hands the server's settings to the configuration dialog and back.

#include "udp/udp_main_form.h"

#include <cstdio>
#include <filesystem>

#include "core/dnc_trace_log.h"
#include "platform/file_io.h"
#include "udp/module_data_base.h"

// The server is not created here; mLink is kept so that CreateServer can hand it on.
TUdpMainForm::TUdpMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath,
                           TUdpLinkOptions link)
    : TTraceChoiceForm(view, std::move(commandLine), std::move(programPath)), mLink(link) {}

TUdpMainForm::~TUdpMainForm() = default;

// Reads the shared settings under the UDP server name. When no log file is set, the default log
// name goes into the trace file directory derived from the program path.
void TUdpMainForm::ReadSettings() {
  ReadCommonSettings(kUdpServerName);
  if (mLogFileName.empty()) {
    mLogFileName = TraceFileDirectory(mProgramPath) + kUdpDefaultLogFile;
  }
}

void TUdpMainForm::WriteSettings() { WriteCommonSettings(kUdpServerName); }

void TUdpMainForm::CreateServer() {
  StopServerThread();  // the thread must never run on a server being replaced
  // The old server is destroyed before the new one is made, so the two never exist at the same
  // time.
  mpServer.reset();
  mpServer = std::make_unique<TUdpServer>(mProgramPath.c_str(), kUdpServerKey, mLogFileName.c_str(), mLink);
}

bool TUdpMainForm::StartServer() {
  // The server is registered only when the base start succeeded.
  const bool ok = TTraceChoiceForm::StartServer();
  if (ok) mpServer->RgisterServer();
  return ok;
}

void TUdpMainForm::ConfigureDriver() {
  // Without a dialog runner the settings location goes to stderr instead. A runner that returns
  // nullopt leaves the settings unchanged.
  if (!mConfigDialogRunner) {
    PrintSettingsLocation();
    return;
  }
  std::unique_ptr<TConfigUdpDlg> dialog = CreateConfigDialog();
  if (!dialog) return;
  if (std::optional<TConfigUdpResult> result = mConfigDialogRunner(*dialog)) ApplyConfiguration(*result);
}

// Fills the dialog with the server's routing settings and host list, and returns null when there
// is no server.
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
  // The dialog is given the program's directory, which is the parent of the program path.
  dialog->SetProgramDirectory(std::filesystem::path(mProgramPath).parent_path().string());
  dialog->SetDatabaseEngine(mpDatabaseEngine);
  return dialog;
}

void TUdpMainForm::ApplyConfiguration(const TConfigUdpResult& result) {
  // Does nothing when there is no server.
  TUdpServer* server = UdpServer();
  if (!server) return;
  // The host list is reloaded in place: no command may run on it meanwhile.
  server->Lock();
  server->ApplySettings(result.HostFileName.c_str(), result.RoutingMode, result.RoutingAddressText.c_str(),
                        result.RoutingPort);
  server->Unlock();
}

// Prints one line to stderr. A missing host list counts as 0 modules, and an empty routing address
// prints as "-".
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

const TTraceMenuTexts& TUdpMainForm::TraceTexts() const { return kTraceTexts; }
