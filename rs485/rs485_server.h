// T485Server: the transport of dnc485. The RS-485 driver (service and device KD_485Com, driver file
// KDDNCCOM.SYS) runs the line itself; this class installs and starts it, sets its configuration,
// and maps every client command onto one of the driver's control codes or onto the terminal byte
// stream of the device. The system loader is reached through that stream (rs485_sys_load.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/dnc_server.h"
#include "core/dnc_trace_log.h"
#include "rs485/dnc_com_device.h"
#include "rs485/dnc_com_requests.h"

constexpr const char* k485ServerName = "KD_485_DNC_SERVER";
constexpr const char* kDncComImagePath = "%SystemRoot%\\system32\\drivers\\KDDNCCOM.SYS";
constexpr const char* k485DncTraceFileName = "RS485DncTrace.Txt";

// Results of Init beyond those of the command channel.
enum : int16_t { INIT_485_NO_DEVICE = 10, INIT_485_GET_CONFIG = 12, INIT_485_SET_CONFIG = 13 };

class T485Server : public TDncServer {
 public:
  static constexpr uint16_t kSlotCount = 4;
  static constexpr uint8_t kNoAxis = 0xFF;
  static constexpr uint8_t kBusAddressOffset = 2;
  static constexpr uint32_t kHoldOffShortMs = 1200;  // after the 2nd and 3rd failure in a row
  static constexpr uint32_t kHoldOffLongMs = 6000;   // from the 4th on
  static constexpr uint32_t kControl2RetryPauseMs = 6000;
  static constexpr uint32_t kDncTraceMode = 7;  // time stamps, load and read class
  // System loader.
  static constexpr uint32_t kLoaderBaud = 38400;
  static constexpr uint32_t kTerminalBaud = 9600;
  static constexpr uint32_t kLoaderTimeOutMs = 2500;
  static constexpr uint32_t kLoaderPollMs = 10;
  static constexpr size_t kLoaderDataMax = 256;
  static constexpr size_t kDumpChunk = 128;

  // serverName, driverName: null for KD_485_DNC_SERVER and KD_485Com. open: how the device is
  // opened (the device layer unless a test gives its own).
  T485Server(const char* serverName, const char* driverName, const char* programPath,
             TDncComOpener open = TDncComHandle::Opener());
  ~T485Server() override;

  uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS& params) override;
  int16_t Init() override;
  bool CreateServiceA() override;
  bool CloseService() override;
  void ExecuteCommand(TJ5_DRIVER_CMD& cmd) override;
  bool GetStatistic(KD_DNC_STAT_PARS& stat) override;
  // The driver's trace: mode 0 normal, 1 cyclic, 2 until an error.
  bool StartTrace(uint32_t mode) override;
  // Stops the driver's trace, reads the recording and writes TRACELOG.BIN and TRACELOG.TXT into
  // the trace directory (the current one unless set).
  bool StopTrace() override;
  std::string InitFailureReason() const override;

  const std::string& GetDriverName() const { return mDriverName; }
  const std::string& DevicePathName() const { return mDevicePath; }
  // UseController from the driver's service key ("" when missing).
  const std::string& GetController();
  // Registers the server, then names the driver's port ("----" for none) with the driver's
  // event-log key and the serial service's dependency (driver_port.h). False when the driver's
  // key cannot be written.
  bool SetController(const std::string& port);

  void StartDncTrace(const char* fileName);
  void StopDncTrace();
  bool IsDncTraceOn() const { return mpDncTrace != nullptr; }
  bool IsDeviceOpen() const { return mpDevice != nullptr; }
  bool SysLoaderActive() const { return mSysLoaderMode; }
  void SetDriverTraceDirectory(std::string directory) { mDriverTraceDirectory = std::move(directory); }

 private:
  // The driver's configuration: one field changed (offset 0 or 4) with a get and a set.
  bool SetConfigBaud(size_t offset, uint32_t baud);
  bool Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity, uint32_t& returned);
  // One exchange of the 252 bytes from Axis on with the given driver flag.
  bool Exchange(TJ5_DRV_DNC_PARAMS& params, uint8_t flag);
  uint8_t Dispatch(TJ5_DRIVER_CMD& cmd);
  uint8_t TerminalIn(TJ5_DRIVER_CMD& cmd);
  uint8_t TerminalOut(TJ5_DRIVER_CMD& cmd, bool stopAtZero);
  bool WriteTerminal(const uint8_t* data, uint32_t count, uint32_t& written);
  bool ReadTerminal(uint8_t* buffer, uint32_t capacity, uint32_t& read);

  // ---- the system loader (rs485_sys_load.cpp) ----
  uint8_t InitSysLoad(TJ5_DRIVER_CMD& cmd);
  uint8_t StartSysLoad(TJ5_DRIVER_CMD& cmd);
  uint8_t ExitSysLoad(TJ5_DRIVER_CMD& cmd);
  uint8_t SendSysBlock(TJ5_DRIVER_CMD& cmd);
  uint8_t GetSysBlock(TJ5_DRIVER_CMD& cmd);
  uint8_t ClearSysBlock(TJ5_DRIVER_CMD& cmd);
  // The block of mLoaderBlock with n data bytes, acknowledged '+' within two tries.
  bool SendLoaderBlock(size_t n);
  // Reads and drops what the terminal still holds, in reads of at most `chunk` bytes; false when
  // input keeps arriving for the whole time-out.
  bool DrainTerminal(uint32_t chunk);
  uint8_t GetSysBlockByDnc(TJ5_DRIVER_CMD& cmd, uint32_t address, uint16_t count);
  uint8_t GetSysBlockFromLoader(TJ5_DRIVER_CMD& cmd, uint32_t address, uint16_t count);
  bool ReadLoaderData(size_t count);

  std::unique_ptr<TDncComDevice> mpDevice;
  std::string mDriverName;
  std::string mDevicePath;
  std::string mController;
  uint8_t mLastAxis = kNoAxis;
  uint8_t mLoaderBlock[kLoaderDataMax + 7] = {};
  bool mSysLoaderMode = false;
  std::unique_ptr<TDncTraceLog> mpDncTrace;
  uint8_t mTracedCommand[kDriverCmdSize] = {};

  TDncComOpener mOpen;
  DWORD mOpenError = ERROR_SUCCESS;
  DWORD mStartError = ERROR_SUCCESS;
  DWORD mConfigError = ERROR_SUCCESS;  // of the last control code
  int16_t mInitResult = -1;
  std::string mDriverTraceDirectory;
};
