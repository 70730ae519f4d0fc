// TUsbMainForm: settings, log, server, device search and the converter's state line of dncusb.

#include "usb/usb_main_form.h"

#include <usb.h>

#include <chrono>

#include "core/about_box.h"
#include "platform/registry_settings.h"
#include "platform/udp_socket.h"

namespace {

// The window's texts and their numbers in the language file.
constexpr TFormTextIndex kUsbFormTexts[] = {
    {TFormText::Caption, 0},        {TFormText::Label3, 1},           {TFormText::Label1, 2},
    {TFormText::AppTitle, 3},       {TFormText::StatistikBtnHint, 6}, {TFormText::ExitBtnHint, 7},
    {TFormText::ServerNameItemHint, 8}, {TFormText::ServerStatusItemHint, 9}, {TFormText::FileMenu, 15},
    {TFormText::AnsichtMenu, 16},   {TFormText::Help1, 18},           {TFormText::DriverConfigItem, 20},
    {TFormText::ExitItem, 21},      {TFormText::Statistik1, 22},      {TFormText::About1, 37},
    {TFormText::Statistik1Hint, 40}, {TFormText::ExitItemHint, 80},
};

// The numbers are CUsbCommThread's states: 2 open, 3 closing; new (0) and closed (1) both read as
// none.
const char* StateName(uint8_t state) {
  switch (state) {
    case 2: return "open";
    case 3: return "closing";
    default: return "none";
  }
}

}  // namespace

// One entry per log category, seven in all; LogRequest matches a category word against each item's
// name and answers with every item's state.
const TUsbLogItem kUsbLogItems[7] = {
    {CLofileBase::cLogThread, 28, "LogThreadId", "thread"},
    {CLofileBase::CLogTimeStamp, 29, "LogTimeStamp", "timestamp"},
    {CLofileBase::cLogInitExit, 30, "LogInitExit", "init-exit"},
    {CLofileBase::cLogClientServerComm, 31, "LogClientServerData", "client-server"},
    {CLofileBase::cLogServerDeviceComm, 32, "LogServerDeviceData", "server-device"},
    {CLofileBase::cLogDetails, 33, "LogDetails", "details"},
    {CLofileBase::cLogTerror, 34, "LogTerror", "terror"},
};

TUsbMainForm::TUsbMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath)
    : TMainFormBase(view, std::move(commandLine), std::move(programPath)),
      mKeyPath(std::string(kServerKeyBase) + kUsbServerName) {}

TUsbMainForm::~TUsbMainForm() {
  // The status thread is joined first, so that it queues no more Rescan or ShowDeviceStatus calls
  // while the rest is shut down.
  StopStatusTimer();
  Shutdown();
}

void TUsbMainForm::InitTexts() {
  for (const TFormTextIndex& t : kUsbFormTexts) mView.SetControlText(t.control, Text(t.index));
}

std::string TUsbMainForm::InProgramDirectory(const std::string& name) const {
  // A name starting with '/' is kept; otherwise the program's directory with its slash goes before
  // it: "/opt/x/dncusb" and "usb.log" give "/opt/x/usb.log", and an empty name gives "/opt/x/",
  // the form ScanUsbDevices wants for its firmware directory.
  if (!name.empty() && name.front() == '/') return name;
  const size_t slash = mProgramPath.rfind('/');
  return (slash == std::string::npos ? std::string() : mProgramPath.substr(0, slash + 1)) + name;
}

void TUsbMainForm::ReadSettings() {
  // Defaults first, so any value missing from the key, or a missing key, keeps its default.
  mSettings = TUsbSettings{};
  TRegistrySettings reg;
  if (reg.OpenKeyReadOnly(mKeyPath) == ERROR_SUCCESS) {
    reg.ReadStringValue("LanguageExtension", mSettings.languageExtension);
    reg.ReadStringValue("DncTraceFileName", mSettings.traceFileName);
    reg.ReadStringValue("LogFileName", mSettings.logFileName);
    uint32_t value = 0;
    if (reg.ReadDwordValue("LogfileMode", value)) mSettings.logMode = value;
    if (reg.ReadDwordValue("LibusbDebugLevel", value)) mSettings.libusbDebugLevel = static_cast<int32_t>(value);
    // Only a value that fits 16 bits is taken: 70000 leaves the default port.
    if (reg.ReadDwordValue("UdpServicePort", value) && value <= 0xFFFF) mSettings.udpServicePort = static_cast<uint16_t>(value);
    reg.ReadStringValue("UdpServiceBind", mSettings.udpServiceBind);
    reg.ReadStringValue("UdpServiceNetworks", mSettings.udpServiceNetworks);
  }
  // "-l=" wins over the setting, and is what the next start finds there.
  if (!mCommandLine.LanguageExtension().empty()) mSettings.languageExtension = mCommandLine.LanguageExtension();
  mLanguageExtension = mSettings.languageExtension;
  mLogFileName = mSettings.traceFileName;
}

void TUsbMainForm::WriteSettings() {
  // The first step of the shut-down: nothing is queued for a server that is going.
  StopStatusTimer();
  StoreSettings();
  // Then, in this order, whether the settings could be written or not: the UDP service, the
  // device notices; the base stops the thread and deletes the server after this.
  mpUdpService.reset();
  mpHotplug.reset();
}

void TUsbMainForm::StoreSettings() {
  TRegistrySettings reg;
  if (reg.OpenKey(mKeyPath, true) != ERROR_SUCCESS) return;
  reg.WriteString("LanguageExtension", mLanguageExtension);
  reg.WriteString("DncTraceFileName", mSettings.traceFileName);
  reg.WriteString("LogFileName", mSettings.logFileName);
  // The live log mode is stored, so categories switched while running are read back at the next
  // start.
  reg.WriteDword("LogfileMode", mpLog ? mpLog->mode() : mSettings.logMode);
  reg.WriteInteger("LibusbDebugLevel", mSettings.libusbDebugLevel);
}

void TUsbMainForm::CreateServer() {
  // The log is created once and kept; the server gets a reference to it, so the log must outlive
  // the server.
  if (!mpLog) {
    mpLog = std::make_unique<CSingleLogFile>(InProgramDirectory(mSettings.logFileName).c_str(), false);
    mpLog->setNewMode(mSettings.logMode);
  }
  mpServer = std::make_unique<TUsbServer>(mProgramPath.c_str(), InProgramDirectory(mSettings.traceFileName).c_str(),
                                          *mpLog);
}

void TUsbMainForm::ConfigureDriver() {
  if (mpServer) mpServer->RgisterServer();
}

bool TUsbMainForm::StartServer() {
  // Order matters here: usb_set_debug runs before usb_init, and mUsbStarted is set before Rescan,
  // which does nothing without it.
  const bool ok = TMainFormBase::StartServer();
  if (!ok) return false;  // a service that cannot serve ends; the window shows why
  StartUdpService();
  usb_set_debug(mSettings.libusbDebugLevel);
  usb_init();
  mUsbStarted = true;
  Rescan();
  ShowDeviceStatus();
  mTimer = std::thread([this] { StatusLoop(); });
  // The monitor is started last; its notices arrive on the monitor's thread and are handed to the
  // main thread, so DeviceNotice and its Rescan run there.
  mpHotplug = std::make_unique<TUsbHotplugMonitor>([this](TUsbHotplugMonitor::TEvent event, const std::string& name) {
    mView.RunInMainThread([this, event, name] { DeviceNotice(event, name); });
  });
  return true;
}

std::string TUsbMainForm::IdentityText() const {
  const TAboutBox about(TextFile(), CompiledProgramVersion());
  // Without a version in the language file the caption text, number 0, is used instead.
  return about.HasVersion() ? about.VersionIn(Text(kTextIdentity)) : std::string(Text(0));
}

void TUsbMainForm::StartUdpService() {
  uint32_t bind = 0;
  // An empty bind setting leaves bind at 0; a name that cannot be looked up stops the service
  // instead of binding another address.
  if (!mSettings.udpServiceBind.empty() && !LookupHostAddress(mSettings.udpServiceBind, bind)) {
    mpLog->printf("UDP service: bind address \"%s\" unknown, the service does not run.", mSettings.udpServiceBind.c_str());
    return;
  }
  TUdpServiceNetworks networks;
  if (!networks.Parse(mSettings.udpServiceNetworks)) {
    // Serving everyone is not what was asked for: rather no service.
    mpLog->printf("UDP service: networks \"%s\" unreadable, the service does not run.", mSettings.udpServiceNetworks.c_str());
    return;
  }
  // Reached from StartServer only after the base reported success, so the server exists.
  mpUdpService = std::make_unique<CUdpServerThread>(mSettings.udpServicePort, IdentityText().c_str(), *UsbServer(),
                                                    mpLog.get(), bind, std::move(networks));
}

void TUsbMainForm::DeviceNotice(TUsbHotplugMonitor::TEvent event, const std::string& deviceName) {
  // Notices before usb_init, or without a log, are ignored; any arrival or removal, of whatever
  // device, leads to a full rescan.
  if (!mUsbStarted || !mpLog) return;
  if (mpLog->doTrace(CLofileBase::cLogInitExit)) {
    mpLog->printf(event == TUsbHotplugMonitor::TEvent::Arrival ? "System message -> USB Device arrival : %s."
                                                               : "System message -> USB Device removed : %s.",
                  deviceName.c_str());
  }
  Rescan();
  ShowDeviceStatus();
}

bool TUsbMainForm::ToggleTrace() {
  if (!TraceMenuEnabled()) return false;
  if (!ActiveTraceKind().empty()) return StopTraceKind();
  return StartTraceKind("dnc");
}

void TUsbMainForm::ToggleLogBit(uint32_t bit) {
  if (!mpLog) return;
  // XOR flips the one bit: mode 0x05 with bit 0x04 becomes 0x01. The result is kept in the
  // settings too.
  mpLog->setNewMode(mpLog->mode() ^ bit);
  mSettings.logMode = mpLog->mode();
}

bool TUsbMainForm::Rescan() {
  if (!mUsbStarted || !UsbServer() || !mpLog) return false;
  int bootLoaders = 0;
  const bool found = ScanUsbDevices(*mpLog, *UsbServer(), InProgramDirectory(""), &bootLoaders);
  // A boot loader offered the firmware comes back later under the running identity; mRescanDue
  // asks StatusLoop for a delayed search instead of searching now.
  if (bootLoaders > 0) mRescanDue = true;
  return found;
}

std::string TUsbMainForm::DeviceStatusText() {
  if (!UsbServer()) return std::string();
  std::string serial;
  switch (UsbServer()->GetDeviceState(serial)) {
    // State 2 is open and 3 closing, as in CUsbCommThread; the serial text follows the firmware
    // word.
    case 2: return std::string(Text(kTextConverterOpen)) + " Firmware " + serial;
    case 3: return Text(kTextConverterClosing);
    default: return Text(kTextNoConverter);
  }
}

void TUsbMainForm::ShowDeviceStatus() {
  const std::string text = DeviceStatusText();
  if (text.empty() || text == mShownStatus) return;  // a line only when it changes
  mShownStatus = text;
  mView.SetServerStatus(text);
}

void TUsbMainForm::StatusLoop() {
  // Ticks are counted from the start: next grows by the interval each pass, so a slow pass
  // shortens the next wait instead of shifting every later tick. The lock is held except inside
  // wait_until.
  auto next = std::chrono::steady_clock::now();
  auto rescanAt = next;
  bool rescanWaiting = false;
  std::unique_lock<std::mutex> hold(mTimerLock);
  while (!mTimerStop) {
    next += std::chrono::milliseconds(kStatusIntervalMs);
    mTimerWake.wait_until(hold, next, [this] { return mTimerStop; });
    if (mTimerStop) break;
    // exchange clears the request so each one is seen once, and a new request restarts the delay.
    // With a request seen at time t, the first tick at or after t plus kAfterFirmwareMs posts the
    // rescan.
    if (mRescanDue.exchange(false)) {
      rescanAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAfterFirmwareMs);
      rescanWaiting = true;
    }
    const bool rescan = rescanWaiting && std::chrono::steady_clock::now() >= rescanAt;
    if (rescan) rescanWaiting = false;
    // The thread touches no form state beyond its own flags; Rescan and ShowDeviceStatus run on
    // the main thread.
    mView.RunInMainThread([this, rescan] {
      if (rescan) Rescan();
      ShowDeviceStatus();
    });
  }
}

void TUsbMainForm::StopStatusTimer() {
  {
    // The flag is set under the lock so that the loop cannot check it and then wait past the
    // notify.
    std::lock_guard<std::mutex> hold(mTimerLock);
    mTimerStop = true;
  }
  mTimerWake.notify_all();
  // The joinable check makes the second call, from the destructor after WriteSettings, do nothing.
  if (mTimer.joinable()) mTimer.join();
}

bool TUsbMainForm::StartTraceKind(const std::string& kind) {
  if (!UsbServer() || kind != "dnc") return false;
  TServerLock lock(*mpServer);
  return UsbServer()->StartTrace(TUsbServer::kTraceMode);
}

bool TUsbMainForm::StopTraceKind() {
  if (!UsbServer()) return false;
  TServerLock lock(*mpServer);
  return UsbServer()->StopTrace();
}

std::string TUsbMainForm::ActiveTraceKind() const {
  if (!UsbServer()) return std::string();
  TServerLock lock(*mpServer);
  return UsbServer()->IsTraceActive() ? "dnc" : std::string();
}

std::string TUsbMainForm::TraceFailure(const std::string& kind) const {
  if (kind != "dnc") return std::string();
  return "the trace file " + InProgramDirectory(mSettings.traceFileName) + " cannot be opened for appending";
}

bool TUsbMainForm::LogRequest(const std::vector<std::string>& words, std::vector<std::string>& answer) {
  if (!mpLog) {
    answer = {"error: no log"};
    return true;
  }
  // Three words set one category: the last item whose name matches is used, and a word other than
  // on or off is refused.
  if (words.size() == 3) {
    const TUsbLogItem* item = nullptr;
    for (const TUsbLogItem& i : kUsbLogItems) {
      if (words[1] == i.name) item = &i;
    }
    if (!item || (words[2] != "on" && words[2] != "off")) {
      answer = {"error: log CATEGORY on|off"};
      return true;
    }
    // The bit is toggled only when its state differs, so asking for the current state changes
    // nothing.
    if (LogBit(item->bit) != (words[2] == "on")) ToggleLogBit(item->bit);
  } else if (words.size() != 1) {
    answer = {"error: log CATEGORY on|off"};
    return true;
  }
  char mode[32];
  std::snprintf(mode, sizeof mode, "log: 0x%08x", mpLog->mode());
  answer = {mode};
  for (const TUsbLogItem& i : kUsbLogItems) answer.push_back(std::string(i.name) + ": " + (LogBit(i.bit) ? "on" : "off"));
  return true;
}

bool TUsbMainForm::ControlRequest(const std::vector<std::string>& words, std::vector<std::string>& answer) {
  // log takes any word count and always answers; other requests have exactly one word, and false
  // leaves unknown ones unanswered here.
  if (!words.empty() && words[0] == "log") return LogRequest(words, answer);
  if (words.size() != 1) return false;
  if (words[0] == "rescan") {
    // Before usb_init no search may run, so rescan is refused.
    if (!mUsbStarted) {
      answer = {"error: the server does not serve"};
      return true;
    }
    answer = {Rescan() ? "ok: converter found" : "ok: no converter"};
    ShowDeviceStatus();
    return true;
  }
  if (words[0] == "device") {
    std::string serial;
    // Without a server the state is 0, read as none, with an empty serial.
    const uint8_t state = UsbServer() ? UsbServer()->GetDeviceState(serial) : 0;
    answer = {std::string("device: ") + StateName(state), "serial: " + serial};
    return true;
  }
  return false;
}

std::vector<std::string> TUsbMainForm::ControlRequestHelp() const {
  return {"rescan             -> ok: converter found | ok: no converter  (one search of the USB bus)",
          "device             -> device: none|open|closing / serial: TEXT",
          "log [CATEGORY on|off] -> log: 0xMODE / CATEGORY: on|off for thread, timestamp, init-exit, client-server,",
          "                      server-device, details, terror (the log file's categories)"};
}
