// TUsbMainForm: settings, log, server, device search and the converter's state line of dncusb.

#include "usb/usb_main_form.h"

#include <usb.h>

#include <chrono>

#include "platform/registry_settings.h"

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

const char* StateName(uint8_t state) {
  switch (state) {
    case 2: return "open";
    case 3: return "closing";
    default: return "none";
  }
}

}  // namespace

TUsbMainForm::TUsbMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath)
    : TMainFormBase(view, std::move(commandLine), std::move(programPath)),
      mKeyPath(std::string(kServerKeyBase) + kUsbServerName) {}

TUsbMainForm::~TUsbMainForm() {
  StopStatusTimer();
  Shutdown();
}

void TUsbMainForm::InitTexts() {
  for (const TFormTextIndex& t : kUsbFormTexts) mView.SetControlText(t.control, Text(t.index));
}

std::string TUsbMainForm::InProgramDirectory(const std::string& name) const {
  if (!name.empty() && name.front() == '/') return name;
  const size_t slash = mProgramPath.rfind('/');
  return (slash == std::string::npos ? std::string() : mProgramPath.substr(0, slash + 1)) + name;
}

void TUsbMainForm::ReadSettings() {
  mSettings = TUsbSettings{};
  TRegistrySettings reg;
  if (reg.OpenKeyReadOnly(mKeyPath) == ERROR_SUCCESS) {
    reg.ReadStringValue("LanguageExtension", mSettings.languageExtension);
    reg.ReadStringValue("DncTraceFileName", mSettings.traceFileName);
    reg.ReadStringValue("LogFileName", mSettings.logFileName);
    uint32_t value = 0;
    if (reg.ReadDwordValue("LogfileMode", value)) mSettings.logMode = value;
    if (reg.ReadDwordValue("LibusbDebugLevel", value)) mSettings.libusbDebugLevel = static_cast<int32_t>(value);
  }
  // "-l=" wins over the setting, and is what the next start finds there.
  if (!mCommandLine.LanguageExtension().empty()) mSettings.languageExtension = mCommandLine.LanguageExtension();
  mLanguageExtension = mSettings.languageExtension;
  mLogFileName = mSettings.traceFileName;
}

void TUsbMainForm::WriteSettings() {
  // The first step of the shut-down: nothing is queued for a server that is going.
  StopStatusTimer();
  TRegistrySettings reg;
  if (reg.OpenKey(mKeyPath, true) != ERROR_SUCCESS) return;
  reg.WriteString("LanguageExtension", mLanguageExtension);
  reg.WriteString("DncTraceFileName", mSettings.traceFileName);
  reg.WriteString("LogFileName", mSettings.logFileName);
  reg.WriteDword("LogfileMode", mpLog ? mpLog->mode() : mSettings.logMode);
  reg.WriteInteger("LibusbDebugLevel", mSettings.libusbDebugLevel);
}

void TUsbMainForm::CreateServer() {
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
  const bool ok = TMainFormBase::StartServer();
  if (!ok) return false;  // a service that cannot serve ends; the window shows why
  usb_set_debug(mSettings.libusbDebugLevel);
  usb_init();
  mUsbStarted = true;
  Rescan();
  ShowDeviceStatus();
  mTimer = std::thread([this] { StatusLoop(); });
  return true;
}

bool TUsbMainForm::Rescan() {
  if (!mUsbStarted || !UsbServer() || !mpLog) return false;
  int bootLoaders = 0;
  const bool found = ScanUsbDevices(*mpLog, *UsbServer(), InProgramDirectory(""), &bootLoaders);
  if (bootLoaders > 0) mRescanDue = true;
  return found;
}

std::string TUsbMainForm::DeviceStatusText() {
  if (!UsbServer()) return std::string();
  std::string serial;
  switch (UsbServer()->GetDeviceState(serial)) {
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
  auto next = std::chrono::steady_clock::now();
  auto rescanAt = next;
  bool rescanWaiting = false;
  std::unique_lock<std::mutex> hold(mTimerLock);
  while (!mTimerStop) {
    next += std::chrono::milliseconds(kStatusIntervalMs);
    mTimerWake.wait_until(hold, next, [this] { return mTimerStop; });
    if (mTimerStop) break;
    if (mRescanDue.exchange(false)) {
      rescanAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAfterFirmwareMs);
      rescanWaiting = true;
    }
    const bool rescan = rescanWaiting && std::chrono::steady_clock::now() >= rescanAt;
    if (rescan) rescanWaiting = false;
    mView.RunInMainThread([this, rescan] {
      if (rescan) Rescan();
      ShowDeviceStatus();
    });
  }
}

void TUsbMainForm::StopStatusTimer() {
  {
    std::lock_guard<std::mutex> hold(mTimerLock);
    mTimerStop = true;
  }
  mTimerWake.notify_all();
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

bool TUsbMainForm::ControlRequest(const std::vector<std::string>& words, std::vector<std::string>& answer) {
  if (words.size() != 1) return false;
  if (words[0] == "rescan") {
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
    const uint8_t state = UsbServer() ? UsbServer()->GetDeviceState(serial) : 0;
    answer = {std::string("device: ") + StateName(state), "serial: " + serial};
    return true;
  }
  return false;
}

std::vector<std::string> TUsbMainForm::ControlRequestHelp() const {
  return {"rescan             -> ok: converter found | ok: no converter  (one search of the USB bus)",
          "device             -> device: none|open|closing / serial: TEXT"};
}
