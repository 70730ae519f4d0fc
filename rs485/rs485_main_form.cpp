// TRs485MainForm: dnc485's settings, its server, the driver's service and both traces.

#include "rs485/rs485_main_form.h"

#include <cstdio>

#include "platform/file_io.h"
#include "platform/registry_settings.h"
#include "rs485/dnc_com_requests.h"
#include "rs485/driver_port.h"
#include "rs485/driver_trace.h"
#include "rs485/port_config_form.h"
#include "rs485/rs485_server.h"
#include "rs485/serial_device_manager.h"

namespace {

// Keeps dnc485's RS-485 server, its driver's service, the port binding and both traces behind the
// window's menus and the control socket. The server lives in mpServer as a T485Server;
// mDriverTraceMode and mDriverTraceItemsEnabled describe that one instance, so each path that
// drops or replaces it clears them first. Every port change, whether from the dialog, ChoosePort
// or a "port" request, goes through MovePort. MovePort stops the thread and the server, runs a
// chooser on a TW2kConfigForm, then re-creates and restarts the server. The trace kinds below are
// the names the control socket uses for the driver's trace modes.
struct TDriverTraceKind {
  const char* name;
  uint32_t mode;
};
constexpr TDriverTraceKind kDriverTraceKinds[] = {
    {"driver", kTraceNormal}, {"driver-cyclic", kTraceCyclic}, {"driver-until-error", kTraceUntilError}};

// Any mode missing from the table is reported as plain "driver".
const char* DriverKindName(uint32_t mode) {
  for (const TDriverTraceKind& k : kDriverTraceKinds) {
    if (k.mode == mode) return k.name;
  }
  return "driver";
}

}  // namespace

// The DNC trace file's path is fixed here, in the directory derived from the program's path.
TRs485MainForm::TRs485MainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath)
    : TMainFormBase(view, std::move(commandLine), std::move(programPath)),
      mDncTraceFile(TraceFileDirectory(mProgramPath) + k485DncTraceFileName) {}

// Null when there is no server, or when mpServer holds some other type.
T485Server* TRs485MainForm::Rs485Server() const { return dynamic_cast<T485Server*>(mpServer.get()); }

// If the server's key does not open, both port settings keep their current values.
void TRs485MainForm::ReadSettings() {
  ReadCommonSettings(k485ServerName);
  TRegistrySettings reg;
  if (reg.OpenKeyReadOnly(std::string(kServerKeyBase) + k485ServerName) == ERROR_SUCCESS) {
    mAcceptedPortIds = reg.ReadString(kAcceptedPortIdsValue);
    mSerialPorts = reg.ReadString(kSerialPortsValue);
  }
}

void TRs485MainForm::WriteSettings() { WriteCommonSettings(k485ServerName); }

void TRs485MainForm::CreateServer() {
  StopServerThread();  // the thread must never run on a server being replaced
  mpServer.reset();
  mDriverTraceMode.reset();
  // The new server starts with its thread stopped and no driver trace, because both were cleared
  // above.
  mpServer = std::make_unique<T485Server>(nullptr, nullptr, mProgramPath.c_str());
}

// Only called with mpServer set, so Rs485Server() is not null here when it builds the message.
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
  // Only a server whose Init succeeded is registered, and only then do the driver-trace items
  // become usable.
  if (ok) mpServer->RgisterServer();
  mDriverTraceItemsEnabled = ok;
  return ok;
}

void TRs485MainForm::ConfigureDriver() {
  // With no dialog runner installed (no window), the driver is only installed and registered, and
  // the way to choose a port is printed to stderr.
  if (!mDialogs.runPortForm) {
    T485Server* server = Rs485Server();
    if (!server) return;
    if (InstallDriver()) server->RgisterServer();
    const std::string port = server->GetController();
    std::fprintf(stderr,
                 "dnc485: driver service %s (%s), port %s; choose the port with dncctl port bind, or with kdreg as "
                 "UseController under HKLM\\%s%s\n",
                 server->GetDriverName().c_str(), kDncComDriverFile, port.empty() ? "none" : port.c_str(),
                 kDriverServicesKey, server->GetDriverName().c_str());
    return;
  }
  // Declining the question leaves the running server untouched.
  if (!ConfirmStopForConfiguration(mDialogs.confirm)) return;
  std::string failure;
  // The failure text is not used here, because MovePort already reports through ShowMessage.
  MovePort(mDialogs.runPortForm, failure);
}

// ---- the port -----------------------------------------------------------------------------------

std::unique_ptr<TSerialPortSource> TRs485MainForm::MakePortSource() const {
  // An injected source takes precedence; otherwise udev ports are used plus the paths listed in
  // the settings.
  if (mPortSource) return mPortSource();
  return WithListedPorts(MakeUdevSerialPortSource(), TKdSerialDeviceManager::SplitIds(mSerialPorts));
}

std::vector<std::string> TRs485MainForm::AcceptedIds() const {
  std::vector<std::string> ids = TKdSerialDeviceManager::SplitIds(mAcceptedPortIds);
  // Each listed path is also accepted, as an id of the form "PATH:" followed by the path.
  for (const std::string& path : TKdSerialDeviceManager::SplitIds(mSerialPorts)) ids.push_back("PATH:" + path);
  return ids;
}

// Item 0 is the "no port" text and item i+1 is the manager's port i. boundItem is the first port
// whose driver is installed, or 0. Example: ttyS0 and ttyS1 with the driver on ttyS1 give three
// items and boundItem 2. A manager error gives an empty list.
std::vector<std::string> TRs485MainForm::PortItems(int& boundItem) const {
  boundItem = 0;
  const std::unique_ptr<TSerialPortSource> source = MakePortSource();
  TKdSerialDeviceManager manager(*source, AcceptedIds(), kDncComServiceName);
  int32_t error = 0;
  if (!manager.GetLastError(error) || error != 0) return {};
  std::vector<std::string> items{Text(kTextNoPort)};
  for (int i = 0; i < manager.Count(); ++i) {
    const TDeviceInfo* port = manager.Item(i);
    // The path too, unless the name shows it: the control socket's "port bind" takes either.
    const bool shown = port->friendlyName.find(port->devicePath) != std::string::npos;
    // Example: "Communications Port (COM1)" with /dev/ttyS0 becomes "Communications Port (COM1)
    // /dev/ttyS0", while a name that already contains its path stays as it is.
    items.push_back(port->friendlyName + (shown ? "" : " " + port->devicePath));
    if (port->driverInstalled && boundItem == 0) boundItem = i + 1;
  }
  return items;
}

void TRs485MainForm::ShowMessage(uint16_t text, bool error) {
  // Without a message dialog, the text goes to the status bar instead.
  if (mDialogs.message) mDialogs.message(Text(text), Text(kTextConfirmCaption), error);
  else mView.SetStatusBarText(Text(text));
}

bool TRs485MainForm::MovePort(const std::function<bool(TW2kConfigForm&)>& choose, std::string& failure) {
  // The trace state and the items are cleared before the server goes, so nothing refers to the
  // dropped instance.
  StopServerThread();
  mDriverTraceMode.reset();
  mDriverTraceItemsEnabled = false;
  if (mpServer) mpServer->RgisterServer();
  mpServer.reset();  // stops the driver: the old port is free
  const std::unique_ptr<TSerialPortSource> source = MakePortSource();
  TKdSerialDeviceManager manager(*source, AcceptedIds(), kDncComServiceName);
  TW2kConfigForm form(manager, TextFile());
  // When no form can be built, the server stays destroyed, just as after a cancel.
  if (!form.IsValid()) {
    failure = Text(kTextNoPorts);
    ShowMessage(kTextNoPorts, true);
    return false;
  }
  // Cancel: nothing is re-created; the server stays stopped until the next configuration.
  if (!choose(form)) {
    failure = "cancelled";
    return false;
  }
  bool reboot = false, done = false;
  form.Result(reboot, done);
  // The move's error comes from the manager's last error code. A successful move that needs a
  // restart only produces a notice.
  if (!done) {
    int32_t error = 0;
    manager.GetLastError(error);
    failure = Text(kTextMoveFailed) + std::string(": ") + SystemErrorText(static_cast<DWORD>(error));
    ShowMessage(kTextMoveFailed, true);
  } else if (reboot) {
    ShowMessage(kTextRestart, false);
  }
  // The server is re-created even after a failed move. With InstallOnly it is created but not
  // started.
  CreateServer();
  if (!mCommandLine.InstallOnly()) {
    mView.SetServerName(mpServer->GetServerName());
    StartServer();
  }
  return done;
}

bool TRs485MainForm::ChoosePort(int item, std::string& failure) {
  int bound = 0;
  const std::vector<std::string> items = PortItems(bound);
  if (items.empty()) {
    failure = Text(kTextNoPorts);
    return false;
  }
  // A bad item is refused here, before MovePort stops the running server.
  if (item < 0 || item >= static_cast<int>(items.size())) {  // refused before the server stops
    failure = "no such port";
    return false;
  }
  return MovePort(
      [item, &failure](TW2kConfigForm& form) {
        // Checked again against the form's own list, because that list is built after the stop
        // from a fresh port source.
        if (item < 0 || item >= static_cast<int>(form.Items().size())) {
          failure = "no such port";
          return false;
        }
        form.SetItemIndex(item);
        form.OKBtnClick();
        return true;
      },
      failure);
}

// ---- traces -------------------------------------------------------------------------------------

bool TRs485MainForm::DncTraceOn() const {
  T485Server* server = Rs485Server();
  if (!server) return false;
  TServerLock lock(*server);
  return server->IsDncTraceOn();
}

// Returns true after a stop. After a start it returns whether the trace really came on, and false
// means the file could not be opened (see TraceFailure).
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

// The failure text is kept for TraceFailure, and the mode is recorded only once the driver has
// accepted it.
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
  // The mode is cleared even when StopTrace fails.
  mDriverTraceMode.reset();
  return server->StopTrace();
}

std::vector<std::string> TRs485MainForm::TraceKinds() const {
  std::vector<std::string> kinds{"dnc"};
  for (const TDriverTraceKind& k : kDriverTraceKinds) kinds.push_back(k.name);
  return kinds;
}

bool TRs485MainForm::StartTraceKind(const std::string& kind) {
  // A DNC trace that is already on counts as started and is not toggled off.
  if (kind == "dnc") return DncTraceOn() || ToggleDncTrace();
  for (const TDriverTraceKind& k : kDriverTraceKinds) {
    if (kind == k.name) return StartDriverTrace(k.mode);
  }
  return false;
}

// Stops whichever traces run. The result is false if the driver stop failed or the DNC trace is
// still on.
bool TRs485MainForm::StopTraceKind() {
  bool ok = true;
  if (DncTraceOn()) ToggleDncTrace();
  if (mDriverTraceMode) ok = StopDriverTrace();
  return ok && !DncTraceOn();
}

std::string TRs485MainForm::ActiveTraceKind() const {
  std::string kinds = DncTraceOn() ? "dnc" : "";
  // Both kinds can run together, for example "dnc driver-cyclic".
  if (mDriverTraceMode) kinds += std::string(kinds.empty() ? "" : " ") + DriverKindName(*mDriverTraceMode);
  return kinds;
}

std::string TRs485MainForm::TraceFailure(const std::string& kind) const {
  if (kind == "dnc") return "the file " + mDncTraceFile + " cannot be opened";
  return mDriverTraceFailure;
}

namespace {

// "3", a device path or a port's name as listed: the item; -1 when none matches.
int PortItemOf(const std::string& word, const std::vector<std::string>& items) {
  // A short all-digit word is taken as the item number as it stands, e.g. "3" gives 3; ChoosePort
  // checks the range later.
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos && word.size() < 6) {
    return std::stoi(word);
  }
  // Item 0 ("no port") is skipped. A match is the whole item, a suffix after a space (the appended
  // path), or "(word)", so "COM2" finds "Communications Port (COM2)".
  for (size_t i = 1; i < items.size(); ++i) {
    const std::string& item = items[i];
    const bool endsWith = item.size() > word.size() && item.compare(item.size() - word.size(), word.size(), word) == 0 &&
                          item[item.size() - word.size() - 1] == ' ';
    if (item == word || endsWith || item.find("(" + word + ")") != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

bool TRs485MainForm::PortRequest(const std::vector<std::string>& w, std::vector<std::string>& answer) {
  int bound = 0;
  const std::vector<std::string> items = PortItems(bound);
  if (w.size() == 1) {
    if (items.empty()) {
      answer = {std::string("error: ") + Text(kTextNoPorts)};
      return true;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      // The bound port is marked with " *", e.g. "2: Communications Port (COM2) /dev/ttyS1 *".
      answer.push_back(std::to_string(i) + ": " + items[i] + (static_cast<int>(i) == bound ? " *" : ""));
    }
    return true;
  }
  int item = -1;
  if (w.size() == 3 && w[1] == "bind") item = PortItemOf(w[2], items);
  else if (w.size() == 2 && w[1] == "release") item = 0;
  else {
    answer = {"error: port needs nothing, 'bind PORT' or 'release'"};
    return true;
  }
  std::string failure;
  if (ChoosePort(item, failure)) {
    // The answer names the item from the list read before the move, and item 0 is reported as "no
    // port".
    answer = {"ok: " + (item == 0 ? std::string("no port") : items[static_cast<size_t>(item)])};
  } else {
    answer = {"error: " + failure};
  }
  return true;
}

// Returns false only for requests this form does not handle. Handled requests return true, and
// their errors are carried in the answer.
bool TRs485MainForm::ControlRequest(const std::vector<std::string>& w, std::vector<std::string>& answer) {
  if (!w.empty() && (w[0] == "ports" || w[0] == "port")) {
    // "ports" takes no arguments. Extra words make it an unhandled request rather than an error
    // answer.
    if (w[0] == "ports" && w.size() != 1) return false;
    return PortRequest(w, answer);
  }
  if (w.size() != 3 || w[0] != "trace" || w[1] != "stop") return false;
  if (w[2] == "dnc") {
    if (DncTraceOn()) ToggleDncTrace();
    answer = {"ok"};
  } else if (w[2] == "driver") {
    // Stopping a driver trace that is not running is an error, while stopping the DNC trace always
    // answers ok.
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
  // These lines describe exactly the requests that ControlRequest accepts.
  return {"trace stop dnc      stop the DNC trace only",
          "trace stop driver   stop the driver trace; its recording goes to TRACELOG.BIN and TRACELOG.TXT",
          "ports               the serial ports the driver can take; * marks the one it holds",
          "port bind PORT      move the driver to PORT (its number, device path or name) and restart the server",
          "port release        take the driver off its port; the server restarts without a line"};
}
