// TUsbMainForm: the USB server program's window without a toolkit: its settings, the log file, the
// TUsbServer and its thread, the device search at start and on request, and the converter's state
// every 500 ms. Without a display it runs as a service and the state goes to the status lines.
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
#include "usb/usb_server.h"

// The settings under SOFTWARE\KELDOR\DNC-Server\KD_USB_DNC_SERVER, with their defaults.
struct TUsbSettings {
  std::string languageExtension = "GER";
  std::string traceFileName = "UsbDncTrace.TXT";
  std::string logFileName = "UsbDncServer.log";
  uint32_t logMode = 7;  // thread id, time stamp, Init/Exit
  int32_t libusbDebugLevel = 1;
};

class TUsbMainForm : public TMainFormBase {
 public:
  static constexpr uint32_t kStatusIntervalMs = 500;
  // After a boot loader got its image, the converter comes back with the running identity; the
  // next search finds it.
  static constexpr uint32_t kAfterFirmwareMs = 1000;
  // Language texts of the converter's state.
  static constexpr uint16_t kTextNoConverter = 50, kTextConverterOpen = 51, kTextConverterClosing = 52;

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

  std::string mKeyPath;
  TUsbSettings mSettings;
  std::unique_ptr<CSingleLogFile> mpLog;
  std::string mShownStatus;
  bool mUsbStarted = false;

  std::mutex mTimerLock;
  std::condition_variable mTimerWake;
  bool mTimerStop = false;
  std::atomic<bool> mRescanDue{false};
  std::thread mTimer;
};
