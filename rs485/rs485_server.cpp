// T485Server: the driver's service and configuration, client commands as control codes and
// terminal reads and writes, the DNC hold-off per axis, statistics and both traces.

#include "rs485/rs485_server.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "platform/registry_settings.h"
#include "platform/service_manager.h"
#include "rs485/driver_config.h"
#include "rs485/driver_port.h"
#include "rs485/driver_trace.h"

namespace {

// Gives a pointer to the byte at a record offset from the start of the command, so fields are read
// and written by the rec:: offsets rather than by struct members.
uint8_t* At(TJ5_DRIVER_CMD& cmd, size_t recordOffset) { return reinterpret_cast<uint8_t*>(&cmd) + recordOffset; }

// The part of the parameter block that control value 2 puts back before its second call: Control,
// Cnc and the 252 bytes the driver gets.
constexpr size_t kControl2Copy = 2 + kDncComBlockSize;

// Failures in a row of control-0 commands to one axis and the end of their hold-off. They belong
// to the program, not to one server object: a re-created server keeps them.
uint8_t gFailureCount = 0;
// Tick count until which control-0 commands are refused. It is only checked while gFailureCount is
// not zero, so a stale value after a success has no effect.
DWORD gBlockedUntil = 0;

// Signed difference: the tick counter may wrap.
bool InFuture(DWORD tick) { return static_cast<int32_t>(tick - GetTickCount()) > 0; }

// Closes a service-manager or service handle when it leaves scope, so each early return in the
// functions below releases whatever was opened before it.
struct TScHandle {
  SC_HANDLE h;
  ~TScHandle() {
    if (h) CloseServiceHandle(h);
  }
};

// Returns a Win32 error code rather than a bool. A service that is already running counts as
// ERROR_SUCCESS, so calling Init again against a live driver is not a failure.
DWORD StartDriverService(const std::string& name) {
  TScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return GetLastError();
  TScHandle service{OpenServiceA(manager.h, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS)};
  if (!service.h) return GetLastError();
  if (StartServiceA(service.h, 0, nullptr)) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  return error == ERROR_SERVICE_ALREADY_RUNNING ? ERROR_SUCCESS : error;
}

}  // namespace

// Null names fall back to the defaults, and the device path is derived from whichever driver name
// results.
T485Server::T485Server(const char* serverName, const char* driverName, const char* programPath, TDncComOpener open)
    : TDncServer(serverName ? serverName : k485ServerName, kSlotCount, programPath),
      mDriverName(driverName ? driverName : kDncComServiceName),
      mDevicePath(DevicePath(mDriverName)),
      mOpen(std::move(open)) {}

// The DNC trace is stopped first, then the device is closed, and only then is the service asked to
// stop.
T485Server::~T485Server() {
  StopDncTrace();
  mpDevice.reset();
  CloseService();
}

// ---- the driver's service ------------------------------------------------------------------------

bool T485Server::CreateServiceA() {
  // Creates a demand-start kernel-driver service. If the service already exists, this counts as
  // success, and the last error is reset to ERROR_SUCCESS so that callers reading GetLastError see
  // no failure.
  TScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!manager.h) return false;
  TScHandle service{::CreateServiceA(manager.h, mDriverName.c_str(), mDriverName.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     kDncComImagePath, nullptr, nullptr, nullptr, nullptr, nullptr)};
  if (service.h) return true;
  if (GetLastError() != ERROR_SERVICE_EXISTS) return false;
  SetLastError(ERROR_SUCCESS);
  return true;
}

// Only asks the service to stop. It returns false when the manager or service cannot be opened or
// when the stop is refused.
bool T485Server::CloseService() {
  TScHandle manager{OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return false;
  TScHandle service{OpenServiceA(manager.h, mDriverName.c_str(), SERVICE_STOP)};
  if (!service.h) return false;
  SERVICE_STATUS status;
  return ControlService(service.h, SERVICE_CONTROL_STOP, &status) != 0;
}

// Reads the value again on each call and keeps it in mController, so the returned reference stays
// valid until the next call.
const std::string& T485Server::GetController() {
  mController = ReadController(mDriverName);
  return mController;
}

// The server is registered before the port is written, and the result reflects only the port
// write.
bool T485Server::SetController(const std::string& port) {
  RgisterServer();
  return WriteController(mDriverName, port);
}

// ---- Init ----------------------------------------------------------------------------------------

int16_t T485Server::Init() {
  // The command channel's own Init runs only once. A repeated Init still restarts the service,
  // reopens the device and applies the configuration again.
  if (!IsInitialised()) {
    const int16_t channel = TDncServer::Init();
    if (channel != INIT_OK) return channel;
  }
  // A failed start does not end Init: the open is tried anyway, and this error is only used for
  // the text when the open fails.
  mStartError = StartDriverService(mDriverName);  // only explains a device that then does not open
  mpDevice = mOpen(mDriverName, mOpenError);
  if (!mpDevice) return mInitResult = INIT_485_NO_DEVICE;
  uint8_t record[kDriverConfigSize];
  uint32_t returned = 0;
  // The reply must be exactly kDriverConfigSize bytes. Otherwise the device is closed again, so
  // IsDeviceOpen reports false and every client command answers ST_TIME_OUT.
  if (!Control(kDncComGetConfig, nullptr, 0, record, sizeof record, returned) || returned != kDriverConfigSize) {
    mpDevice.reset();
    return mInitResult = INIT_485_GET_CONFIG;
  }
  // The server's fields (TDriverConfig's defaults are its values); the driver's own fields, from
  // offset 29 on, go back as they came.
  uint8_t changed[kDriverConfigSize];
  // The encode must come before the memcpy. The memcpy then overwrites the encoded tail with the
  // driver's own bytes, leaving only the server's leading fields changed.
  EncodeDriverConfig(TDriverConfig{}, changed);
  std::memcpy(changed + drvcfg::LineMode, record + drvcfg::LineMode, kDriverConfigSize - drvcfg::LineMode);
  if (!Control(kDncComSetConfig, changed, sizeof changed, nullptr, 0, returned)) {
    mpDevice.reset();
    return mInitResult = INIT_485_SET_CONFIG;
  }
  return mInitResult = INIT_OK;
}

// Builds the text from mInitResult, and from the error of the last control code for the two
// configuration cases. Any other result, including INIT_OK, gives an empty string.
std::string T485Server::InitFailureReason() const {
  switch (mInitResult) {
    case INIT_485_NO_DEVICE: {
      std::string text = "the RS-485 driver's device " + mDevicePath + " cannot be opened: " + SystemErrorText(mOpenError);
      // File-not-found is split by the service's start result: either nothing serves the device,
      // or the service itself failed to start.
      if (mOpenError == ERROR_FILE_NOT_FOUND) {
        text += mStartError == ERROR_SUCCESS
                    ? " (no driver serves it: start its service " + mDriverName + ")"
                    : " (its service " + mDriverName + " did not start: " + SystemErrorText(mStartError) + ")";
      }
      if (mOpenError == ERROR_ACCESS_DENIED) text += " (another program has it open)";
      return text;
    }
    case INIT_485_GET_CONFIG:
      return "the RS-485 driver " + mDevicePath + " did not hand out its configuration: " + SystemErrorText(mConfigError);
    case INIT_485_SET_CONFIG:
      return "the RS-485 driver " + mDevicePath + " refused the configuration: " + SystemErrorText(mConfigError);
    default: return std::string();
  }
}

// Every driver request goes through here. Without a device it returns false and leaves
// mConfigError and the thread's last error untouched. Otherwise both receive the request's error.
bool T485Server::Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
                         uint32_t& returned) {
  returned = 0;
  if (!mpDevice) return false;
  DWORD error = ERROR_SUCCESS;
  const bool ok = mpDevice->Request(code, in, inLength, out, outCapacity, returned, error);
  mConfigError = error;
  SetLastError(error);
  return ok;
}

// Read-modify-write of the whole record, so the driver's other fields go back as they were. The
// baud is stored as 32 bits at the given offset. For example, 38400 at drvcfg::TermBaud changes
// only the terminal rate.
bool T485Server::SetConfigBaud(size_t offset, uint32_t baud) {
  uint8_t record[kDriverConfigSize];
  uint32_t returned = 0;
  if (!Control(kDncComGetConfig, nullptr, 0, record, sizeof record, returned) || returned != kDriverConfigSize) {
    return false;
  }
  dnc::PutU32(record + offset, baud);
  return Control(kDncComSetConfig, record, sizeof record, nullptr, 0, returned);
}

// ---- commands ------------------------------------------------------------------------------------

void T485Server::ExecuteCommand(TJ5_DRIVER_CMD& cmd) {
  // The command is copied before dispatch because handlers overwrite it in place. The trace then
  // gets both the request and the answered record.
  const bool tracing = mpDncTrace != nullptr;
  if (tracing) std::memcpy(mTracedCommand, &cmd, kDriverCmdSize);
  // Without a device, every command code answers ST_TIME_OUT, including the codes that are
  // otherwise left alone.
  if (!mpDevice) {
    cmd.Status = ST_TIME_OUT;
  } else if (cmd.Cmd <= kLastCmdCode && cmd.Cmd != CMD_RESERVED_0 && cmd.Cmd != CMD_START_TRACE &&
             cmd.Cmd != CMD_RESERVED_4 && cmd.Cmd != CMD_RESERVED_11) {
    cmd.Status = Dispatch(cmd);
  }  // any other code: the status byte stays as the client wrote it
  // The driver repeats blocks itself; the server cannot tell them apart here.
  if (tracing && mpDncTrace) mpDncTrace->Write(mTracedCommand, cmd, 0);
}

// Maps a code to its handler. The two baud commands take a 16-bit rate from rec::Baud, and a
// refused configuration becomes ST_UNDEF.
uint8_t T485Server::Dispatch(TJ5_DRIVER_CMD& cmd) {
  switch (cmd.Cmd) {
    case CMD_SET_BAUDRATE: return SetConfigBaud(drvcfg::DncBaud, dnc::GetU16(At(cmd, rec::Baud))) ? ST_OK : ST_UNDEF;
    case CMD_SET_TERMBAUD: return SetConfigBaud(drvcfg::TermBaud, dnc::GetU16(At(cmd, rec::Baud))) ? ST_OK : ST_UNDEF;
    case CMD_DNC_COMMAND: return DNC_Command(cmd.Dnc);
    case CMD_GET_HANDLE_VAL: return GetHandle(cmd.Handle);
    case CMD_SET_HANDLE_VAL: return SetHandle(cmd.Handle);
    case CMD_TERMINAL_IN: return TerminalIn(cmd);
    case CMD_TERMINAL_OUT: return TerminalOut(cmd, true);
    case CMD_TERM_BIN_OUT: return TerminalOut(cmd, false);
    case CMD_INIT_SYS_LOAD: return InitSysLoad(cmd);
    case CMD_START_SYS_LOAD: return StartSysLoad(cmd);
    case CMD_EXIT_SYS_LOAD: return ExitSysLoad(cmd);
    case CMD_SEND_SYS_BLOCK: return SendSysBlock(cmd);
    case CMD_GET_SYS_BLOCK: return GetSysBlock(cmd);
    case CMD_CLEAR_SYS_BLOCK: return ClearSysBlock(cmd);
    default: return ST_OK;  // 12: nothing to do
  }
}

// The driver flag is written into the block before the call. The same kDncComBlockSize bytes from
// Axis serve as input and output, so the driver's answer replaces the request in place.
bool T485Server::Exchange(TJ5_DRV_DNC_PARAMS& params, uint8_t flag) {
  params.Reserved5 = flag;  // block byte 3
  uint32_t returned = 0;
  return Control(kDncComExchange, &params.Axis, kDncComBlockSize, &params.Axis, kDncComBlockSize, returned);
}

uint8_t T485Server::DNC_Command(TJ5_DRV_DNC_PARAMS& params) {
  // A change of axis clears the failure count, so the hold-off follows the last axis addressed.
  // Terminal commands set mLastAxis to kNoAxis, which also clears the count at the next DNC
  // command.
  if (params.Axis != mLastAxis) {
    gFailureCount = 0;
    mLastAxis = params.Axis;
  }
  if (!mpDevice) return ST_UNDEF;
  // The axis is turned into a bus address in place, for example axis 0 becomes 2, and the caller
  // sees the changed value.
  params.Axis = static_cast<uint8_t>(params.Axis + kBusAddressOffset);
  switch (params.Control) {
    case 0: {
      // The hold-off applies only to control 0, and only once a failure has been counted.
      if (gFailureCount != 0 && InFuture(gBlockedUntil)) return ST_TIME_OUT;
      if (Exchange(params, 0)) {
        gFailureCount = 0;
        return ST_OK;
      }
      // Worked example: the 1st failure blocks until now, so there is no wait. The 2nd and 3rd
      // block for 1200 ms from the failure, and the 4th and later for 6000 ms. A success clears
      // the count.
      ++gFailureCount;
      gBlockedUntil = GetTickCount();
      if (gFailureCount == 2 || gFailureCount == 3) gBlockedUntil += kHoldOffShortMs;
      else if (gFailureCount >= 4) gBlockedUntil += kHoldOffLongMs;
      return ST_TIME_OUT;
    }
    // Control 1 makes one attempt, with no failure counting and no hold-off.
    case 1: return Exchange(params, kDncFlagSingleAttempt) ? ST_OK : ST_TIME_OUT;
    // A failed exchange has already overwritten the block with the driver's answer. The request,
    // including the axis already turned into a bus address, is restored from this copy before the
    // single retry, which follows a 6000 ms pause.
    case 2: {
      uint8_t copy[kControl2Copy];
      std::memcpy(copy, &params, sizeof copy);
      if (Exchange(params, kDncFlagSingleAttempt)) return ST_OK;
      Sleep(kControl2RetryPauseMs);
      std::memcpy(&params, copy, sizeof copy);
      return Exchange(params, kDncFlagSingleAttempt) ? ST_OK : ST_TIME_OUT;
    }
    default: return ST_UNDEF;
  }
}

// ---- the terminal --------------------------------------------------------------------------------

bool T485Server::WriteTerminal(const uint8_t* data, uint32_t count, uint32_t& written) {
  // The device's error code is discarded. Without a device the result is false, with zero bytes
  // written.
  written = 0;
  DWORD error = ERROR_SUCCESS;
  return mpDevice && mpDevice->Write(data, count, written, error);
}

bool T485Server::ReadTerminal(uint8_t* buffer, uint32_t capacity, uint32_t& read) {
  read = 0;
  DWORD error = ERROR_SUCCESS;
  return mpDevice && mpDevice->Read(buffer, capacity, read, error);
}

uint8_t T485Server::TerminalIn(TJ5_DRIVER_CMD& cmd) {
  // Terminal traffic clears the last axis, so the next DNC command starts with no failures
  // counted.
  mLastAxis = kNoAxis;
  // The client's count is capped at kTerminalDataMax. The bytes actually read go to TermData, and
  // their number goes to TermDone.
  const uint32_t wanted = std::min<uint32_t>(dnc::GetU16(At(cmd, rec::TermCount)), kTerminalDataMax);
  uint32_t read = 0;
  if (!ReadTerminal(At(cmd, rec::TermData), wanted, read)) return ST_UNDEF;
  dnc::PutU16(At(cmd, rec::TermDone), static_cast<uint16_t>(read));
  return ST_OK;
}

uint8_t T485Server::TerminalOut(TJ5_DRIVER_CMD& cmd, bool stopAtZero) {
  mLastAxis = kNoAxis;
  const uint8_t* data = At(cmd, rec::TermData);
  uint32_t count = std::min<uint32_t>(dnc::GetU16(At(cmd, rec::TermCount)), kTerminalDataMax);
  // Text output stops at the first zero byte. For example, a count of 10 with a zero at index 4
  // writes 4 bytes. A count of 0 writes nothing and answers ST_OK with TermDone set to 0.
  if (stopAtZero) count = static_cast<uint32_t>(std::find(data, data + count, 0) - data);
  uint32_t written = 0;
  if (count != 0 && !WriteTerminal(data, count, written)) return ST_UNDEF;
  dnc::PutU16(At(cmd, rec::TermDone), static_cast<uint16_t>(written));
  return ST_OK;
}

// ---- statistics and traces -----------------------------------------------------------------------

bool T485Server::GetStatistic(KD_DNC_STAT_PARS& stat) {
  // Only a reply of exactly kDncComStatisticsSize bytes is decoded. Anything else leaves stat
  // unchanged.
  uint8_t out[kDncComStatisticsSize];
  uint32_t returned = 0;
  if (!Control(kDncComStatistics, nullptr, 0, out, sizeof out, returned) || returned != kDncComStatisticsSize) {
    return false;
  }
  stat = DecodeStatPars(out);
  return true;
}

bool T485Server::StartTrace(uint32_t mode) {
  uint8_t in[4];
  dnc::PutU32(in, mode);
  uint32_t returned = 0;
  return Control(kDncComStartTrace, in, sizeof in, nullptr, 0, returned);
}

// The stop's own result is ignored. The recording is read in any case, and only the returned
// length of it is decoded.
bool T485Server::StopTrace() {
  uint32_t returned = 0;
  Control(kDncComStopTrace, nullptr, 0, nullptr, 0, returned);
  std::vector<uint8_t> recording(kDncComTraceMax);
  if (!Control(kDncComReadTrace, nullptr, 0, recording.data(), kDncComTraceMax, returned)) return false;
  return TDriverTrace(mDriverTraceDirectory).Decode(recording.data(), returned);
}

// A log that fails to open is dropped, so IsDncTraceOn reports false. Any trace already running is
// replaced.
void T485Server::StartDncTrace(const char* fileName) {
  bool opened = false;
  mpDncTrace = std::make_unique<TDncTraceLog>(kDncTraceMode, opened, fileName);
  if (!opened) mpDncTrace.reset();
}

void T485Server::StopDncTrace() { mpDncTrace.reset(); }
