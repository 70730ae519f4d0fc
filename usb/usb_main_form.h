// TUsbMainForm: the USB server program's window without a toolkit: its settings, the log file, the
// TUsbServer and its thread, the UDP service for remote terminals, the device search at start, on
// every hot-plug notice and on request, the converter's state every 500 ms, the trace menu and the
// log menu. It sits on the shared form (TMainFormBase) for the start-up, the server thread, the
// statistics and the control socket, and adds what this window has of its own; the Qt window
// (usb/qt) and the service mode show the same form. Without a display it runs as a service and the
// state goes to the status lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/main_form_base.h"
#include "usb/log_file.h"
#include "usb/udp_server_thread.h"
#include "usb/usb_hotplug_monitor.h"
#include "usb/usb_server.h"

// The settings under SOFTWARE\KELDOR\DNC-Server\KD_USB_DNC_SERVER, with their defaults.
struct TUsbSettings {
  std::string languageExtension = "GER";
  std::string traceFileName = "UsbDncTrace.TXT";
  std::string logFileName = "UsbDncServer.log";
  uint32_t logMode = 7;  // thread id, time stamp, Init/Exit
  int32_t libusbDebugLevel = 1;
  // The UDP service's place, read but never written: the port (tests run on their own), the
  // address it binds to ("" any) and the networks it serves ("a.b.c.d/n" list, "" all).
  uint16_t udpServicePort = usbsvc::kServicePort;
  std::string udpServiceBind;
  std::string udpServiceNetworks;
};

// One item of the log menu: its category bit, its text, its control and its name on the control
// socket.
struct TUsbLogItem {
  uint32_t bit;
  uint16_t text;
  const char* control;
  const char* name;
};
extern const TUsbLogItem kUsbLogItems[7];

class TUsbMainForm : public TMainFormBase {
 public:
  static constexpr uint32_t kStatusIntervalMs = 500;
  // After a boot loader got its image, the converter comes back with the running identity; the
  // next search finds it.
  static constexpr uint32_t kAfterFirmwareMs = 1000;
  // Language texts of the converter's state.
  static constexpr uint16_t kTextNoConverter = 50, kTextConverterOpen = 51, kTextConverterClosing = 52;
  static constexpr uint16_t kTextIdentity = 13, kTextTraceMenu = 17, kTextStartTrace = 24, kTextStopTrace = 25,
                            kTextLogfileItem = 26;

  TUsbMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath);
  ~TUsbMainForm() override;

  void InitTexts() override;
  bool StartServer() override;
  void CreateServer() override;
  void ConfigureDriver() override;
  void ReadSettings() override;
  void WriteSettings() override;

  std::vector<std::string> TraceKinds() const override { return {"dnc"}; }
  bool StartTraceKind(const std::string& kind) override;
  bool StopTraceKind() override;
  std::string ActiveTraceKind() const override;
  std::string TraceFailure(const std::string& kind) const override;
  bool ControlRequest(const std::vector<std::string>& words, std::vector<std::string>& answer) override;
  std::vector<std::string> ControlRequestHelp() const override;

  // One device search now (main thread); whether a converter is served.
  bool Rescan();
  // A hot-plug notice (main thread): logged, then a device search.
  void DeviceNotice(TUsbHotplugMonitor::TEvent event, const std::string& deviceName);
  // The trace menu: enabled once Init succeeded; its item's text; the item's command.
  bool TraceMenuEnabled() const { return Server() && InitResult() == 0; }
  uint16_t TraceItemText() const { return ActiveTraceKind().empty() ? kTextStartTrace : kTextStopTrace; }
  bool ToggleTrace();
  // The log menu: a category's check mark, and the item's command (the log takes it at once).
  bool LogBit(uint32_t bit) const { return mpLog && (mpLog->mode() & bit) == bit; }
  void ToggleLogBit(uint32_t bit);
  // The identity text the UDP service answers a ping with.
  std::string IdentityText() const;
  const CUdpServerThread* UdpService() const { return mpUdpService.get(); }
  const TUsbHotplugMonitor* HotplugMonitor() const { return mpHotplug.get(); }
  // The converter's state as the status line shows it.
  std::string DeviceStatusText();
  const TUsbSettings& Settings() const { return mSettings; }
  CLofileBase* Log() const { return mpLog.get(); }

 private:
  TUsbServer* UsbServer() const { return static_cast<TUsbServer*>(mpServer.get()); }
  // A name from the settings: as it is when absolute, else in the program's directory.
  std::string InProgramDirectory(const std::string& name) const;
  void ShowDeviceStatus();
  void StatusLoop();
  void StopStatusTimer();
  void StartUdpService();
  // The five settings into the key (created when missing).
  void StoreSettings();
  bool LogRequest(const std::vector<std::string>& words, std::vector<std::string>& answer);

  std::string mKeyPath;
  TUsbSettings mSettings;
  std::unique_ptr<CSingleLogFile> mpLog;
  std::unique_ptr<CUdpServerThread> mpUdpService;
  std::unique_ptr<TUsbHotplugMonitor> mpHotplug;
  std::string mShownStatus;
  bool mUsbStarted = false;

  std::mutex mTimerLock;
  std::condition_variable mTimerWake;
  bool mTimerStop = false;
  std::atomic<bool> mRescanDue{false};
  std::thread mTimer;
};
