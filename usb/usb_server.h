// TUsbServer: the USB server's command executor behind the shared-memory command list. It turns
// each client command into telegrams of the converter, keeps track of the mode converter and CNC
// are in (idle, terminal, DNC, system loader), switches modes as the commands need, retries failed
// DNC exchanges and keeps the statistics. The reader thread of the attached converter carries the
// telegrams; attach and detach come from the device search under the write side of the device
// lock, every use of the reader takes its read side.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/dnc_server.h"
#include "core/dnc_trace_log.h"
#include "usb/log_file.h"
#include "usb/usb_converter_link.h"
#include "usb/usb_device_search.h"

constexpr const char* kUsbServerName = "KD_USB_DNC_SERVER";

class TUsbServer : public TDncServer, public TUsbDeviceOwner {
 public:
  enum : uint8_t { kModeIdle = 0, kModeTerminal = 1, kModeDnc = 2, kModeSysloader = 3 };

  static constexpr uint16_t kSlotCount = 4;
  static constexpr size_t kTelegramBufferSize = 265;
  static constexpr size_t kBlockAreaSize = 257;  // a system block and its checksum byte
  static constexpr uint8_t kFirstSequence = 10;
  static constexpr uint8_t kNoCnc = 255;
  static constexpr uint8_t kInitialBaudCode = 3;
  static constexpr uint32_t kWriteTimeOutMs = 100;
  static constexpr uint32_t kAnswerTimeOutMs = 300;
  static constexpr uint32_t kSysloaderTimeOutMs = 5000;
  static constexpr uint32_t kSystemTimeOutMs = 5000;
  // The CNC leaves DNC mode by itself this long after its last DNC telegram; from kDncQuietMs on
  // the server neither sends nor switches until then.
  static constexpr uint32_t kDncQuietMs = 4000;
  static constexpr uint32_t kDncFallBackMs = 6000;
  static constexpr uint32_t kHoldOffShortMs = 1200;
  static constexpr uint32_t kHoldOffLongMs = 6000;
  static constexpr uint32_t kHoldOffPauseMs = 10;
  static constexpr uint32_t kNoDevicePauseMs = 500;
  static constexpr uint32_t kTraceMode = 7;  // the window's trace: time stamps, load and read class

  // Makes the reader of a device the search found; the program's makes a CCncJ5UsbCommThread.
  using TLinkFactory = std::function<std::unique_ptr<TUsbConverterLink>(struct usb_device*, CLofileBase&)>;
  static TLinkFactory ReaderThreads();

  TUsbServer(const char* programPath, const char* traceFilePath, CLofileBase& log,
             TLinkFactory makeLink = ReaderThreads());
  ~TUsbServer() override;

  uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS& params) override;
  void ExecuteCommand(TJ5_DRIVER_CMD& cmd) override;
  bool GetStatistic(KD_DNC_STAT_PARS& stat) override;
  bool StartTrace(uint32_t mode) override;
  bool StopTrace() override;

  // The device search's side (any thread but the command thread).
  bool IsDeviceAttached(const char* deviceName) override;
  void AttachDevice(struct usb_device* device) override;
  void DetachDevice() override;

  // The reader's state (0 without a reader) and, when there is one, its serial text.
  uint8_t GetDeviceState(std::string& serialText);
  // The UDP service's side: the remote terminal, raw serial characters out, and the poll.
  bool SetTerminalDestination(uint32_t address, uint16_t port, CTerminalBlockSender* sender);
  bool WriteTerminal(const uint8_t* bytes, uint16_t count);
  bool ReadTerminal(uint16_t& count);

  bool IsTraceActive() const { return mpTrace != nullptr; }
  uint8_t Mode() const { return mMode; }

 private:
  uint8_t Dispatch(TJ5_DRIVER_CMD& cmd);
  uint8_t SetBaudrate(const TJ5_DRIVER_CMD& cmd);
  bool Exchange(uint8_t type, const uint8_t* bytes, uint16_t length, uint32_t timeoutMs);
  uint8_t SendDncWithRetries(TJ5_DRV_DNC_PARAMS& params);
  uint8_t SendDncTelegram(TJ5_DRV_DNC_PARAMS& params);
  uint8_t EnsureDncMode(uint8_t cnc);
  uint8_t SwitchToDncMode(uint8_t cnc);
  uint8_t EnsureTerminalMode(uint8_t cnc);
  uint8_t ExitSysloader();
  uint8_t SendInternalCommand(const uint8_t* bytes, uint16_t length, uint32_t timeoutMs);
  uint8_t SendSystemCommand(uint8_t command, uint32_t argument, const uint8_t* data, uint16_t count);
  uint8_t SystemAttempt(uint16_t length);
  uint8_t InitSysLoad(TJ5_DRIVER_CMD& cmd);
  uint8_t StartSysLoad();
  uint8_t ExitSysLoad(TJ5_DRIVER_CMD& cmd);
  uint8_t SendSysBlock(TJ5_DRIVER_CMD& cmd);
  uint8_t ClearSysBlock(TJ5_DRIVER_CMD& cmd);
  uint8_t GetSysBlock(TJ5_DRIVER_CMD& cmd);
  uint8_t ReadBlockAttempt(uint32_t address);
  uint8_t TerminalOut(TJ5_DRIVER_CMD& cmd, bool stopAtZero);
  uint8_t TerminalIn(TJ5_DRIVER_CMD& cmd);
  // Milliseconds since the last DNC exchange or DNC-mode switch.
  uint32_t SinceLastDnc() const;
  bool Details() { return mLog.doTrace(CLofileBase::cLogDetails); }
  bool InitExit() { return mLog.doTrace(CLofileBase::cLogInitExit); }

  CLofileBase& mLog;
  TLinkFactory mMakeLink;
  std::shared_mutex mDeviceLock;
  std::unique_ptr<TUsbConverterLink> mpReader;  // none while no converter is attached

  TDncTraceLog* mpTrace = nullptr;
  std::string mTraceFilePath;
  uint8_t mLastCommand[kDriverCmdSize] = {};

  // Read by the statistics window's thread.
  std::atomic<uint32_t> mCommands{0};
  std::atomic<uint32_t> mRepeats{0};
  std::atomic<uint32_t> mErrors{0};

  uint8_t mOut[kTelegramBufferSize] = {};
  uint8_t mAnswer[kTelegramBufferSize] = {};
  uint16_t mAnswerLength = 0;
  uint8_t mBlock[kBlockAreaSize] = {};
  TJ5_DRV_DNC_PARAMS mTerminalRequest{};  // sends the CNC back to terminal mode

  uint8_t mSequence = kFirstSequence;
  uint8_t mLastCnc = kNoCnc;
  uint8_t mMode = kModeIdle;
  uint32_t mLastDncTime = 0;
  uint8_t mBaudCode = kInitialBaudCode;

  // Consecutive failed DNC commands of control value 0, and the end of their hold-off.
  uint32_t mFailures = 0;
  uint32_t mHoldOff = 0;
};
