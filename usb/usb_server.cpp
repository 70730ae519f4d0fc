// TUsbServer: client commands as converter telegrams, the mode machine of converter and CNC, the
// DNC retries and hold-off, the system loader's blocks and the serial terminal.

#include "usb/usb_server.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <mutex>

#include "core/dnc_tables.h"
#include "platform/byte_order.h"
#include "usb/cnc_j5_usb_comm_thread.h"
#include "usb/converter_protocol.h"

using namespace usbconv;

namespace {

// Gives the command record as raw bytes, so the fields placed by the rec:: offsets can be read and
// written whatever members the struct declares; the offset must lie inside the record.
uint8_t* At(TJ5_DRIVER_CMD& cmd, size_t recordOffset) { return reinterpret_cast<uint8_t*>(&cmd) + recordOffset; }

// Signed difference: the tick counter may wrap.
bool NotLater(uint32_t tick, uint32_t limit) { return static_cast<int32_t>(tick - limit) <= 0; }

}  // namespace

// Builds the default link factory: each attach makes a CCncJ5UsbCommThread for the device, writing
// to the server's log. The constructor takes any factory of the same type, so another link can be
// given instead.
TUsbServer::TLinkFactory TUsbServer::ReaderThreads() {
  return [](struct usb_device* device, CLofileBase& log) -> std::unique_ptr<TUsbConverterLink> {
    return std::make_unique<CCncJ5UsbCommThread>(device, log);
  };
}

// A null trace path becomes an empty string, and StartTrace later hands that string to
// TDncTraceLog.
TUsbServer::TUsbServer(const char* programPath, const char* traceFilePath, CLofileBase& log, TLinkFactory makeLink)
    : TDncServer(kUsbServerName, kSlotCount, programPath),
      mLog(log),
      mMakeLink(std::move(makeLink)),
      mTraceFilePath(traceFilePath ? traceFilePath : "") {}

// The device is detached first, so its reader is stopped and released before the trace log is
// deleted.
TUsbServer::~TUsbServer() {
  DetachDevice();
  StopTrace();
}

// ---- the device ----------------------------------------------------------------------------------

void TUsbServer::AttachDevice(struct usb_device* device) {
  // The name is copied while the lock is held, so the final log line needs no access to mpReader.
  std::string name;
  {
    // The exclusive lock waits until every command holding the shared lock has finished with the
    // old reader.
    std::unique_lock<std::shared_mutex> write(mDeviceLock);
    // Any earlier reader is stopped and dropped before the new one is built, so at most one link
    // exists at a time.
    if (mpReader) {
      if (InitExit()) mLog.printf("Deleting USB device \"%s\" ... ", mpReader->DeviceName().c_str());
      mpReader->Stop();
      mpReader.reset();
      if (InitExit()) mLog.printf("USB device is deleted !");
    }
    mpReader = mMakeLink(device, mLog);
    name = mpReader->DeviceName();
  }
  if (InitExit()) mLog.printf("New USB device \"%s\" is attached.", name.c_str());
}

// Taking the exclusive lock lets a running command finish with the reader before the reader is
// stopped; with no reader attached, nothing is logged.
void TUsbServer::DetachDevice() {
  std::unique_lock<std::shared_mutex> write(mDeviceLock);
  if (!mpReader) return;
  if (InitExit()) mLog.printf("Deleting USB device \"%s\" ... ", mpReader->DeviceName().c_str());
  mpReader->Stop();
  mpReader.reset();
  if (InitExit()) mLog.printf("USB device is deleted !");
}

// True only when a reader exists and its name equals deviceName; a null name always gives false.
bool TUsbServer::IsDeviceAttached(const char* deviceName) {
  std::shared_lock<std::shared_mutex> read(mDeviceLock);
  return mpReader && deviceName && mpReader->DeviceName() == deviceName;
}

// Returns 0 and leaves serialText unchanged when no reader is attached.
uint8_t TUsbServer::GetDeviceState(std::string& serialText) {
  std::shared_lock<std::shared_mutex> read(mDeviceLock);
  if (!mpReader) return 0;
  serialText = mpReader->SerialText();
  return mpReader->GetState();
}

// Without a reader the destination is not stored anywhere, and the caller gets false.
bool TUsbServer::SetTerminalDestination(uint32_t address, uint16_t port, CTerminalBlockSender* sender) {
  std::shared_lock<std::shared_mutex> read(mDeviceLock);
  if (!mpReader) return false;
  mpReader->SetTerminalDestination(address, port, sender);
  return true;
}

// The bytes go out exactly as given, with no telegram mark or type byte added, unlike TerminalOut.
bool TUsbServer::WriteTerminal(const uint8_t* bytes, uint16_t count) {
  std::shared_lock<std::shared_mutex> read(mDeviceLock);
  if (!mpReader || !mpReader->IsOpen()) return false;
  return mpReader->WriteTelegram(kWriteTimeOutMs, bytes, count);
}

bool TUsbServer::ReadTerminal(uint16_t& count) {
  std::shared_lock<std::shared_mutex> read(mDeviceLock);
  if (!mpReader || !mpReader->IsOpen()) return false;
  count = 0;
  return true;
}

// ---- trace and statistics ------------------------------------------------------------------------

bool TUsbServer::StartTrace(uint32_t mode) {
  // Any running trace is closed first. The new log reports through `opened` whether its file could
  // be opened; on failure it is deleted and mpTrace stays null, so ExecuteCommand traces nothing.
  StopTrace();
  bool opened = false;
  mpTrace = new TDncTraceLog(mode, opened, mTraceFilePath.c_str());
  if (!opened) {
    delete mpTrace;
    mpTrace = nullptr;
    return false;
  }
  return true;
}

// Deleting a null pointer does nothing, so repeated calls are harmless and always return true.
bool TUsbServer::StopTrace() {
  delete mpTrace;
  mpTrace = nullptr;
  return true;
}

// Copies the three counters that the command paths raise; always succeeds.
bool TUsbServer::GetStatistic(KD_DNC_STAT_PARS& stat) {
  stat.Commands = mCommands;
  stat.Repeats = mRepeats;
  stat.Errors = mErrors;
  return true;
}

// ---- commands ------------------------------------------------------------------------------------

void TUsbServer::ExecuteCommand(TJ5_DRIVER_CMD& cmd) {
  // The request is copied before dispatch because the handlers write their answers into cmd; the
  // trace then gets both the request and the answer, plus the repeats this command caused. For
  // example, mRepeats 5 before and 7 after gives 2.
  const bool tracing = mpTrace != nullptr;
  uint32_t repeatsBefore = 0;
  if (tracing) {
    std::memcpy(mLastCommand, &cmd, kDriverCmdSize);
    repeatsBefore = mRepeats;
  }
  // Codes above kLastCmdCode are not dispatched, and their Status stays as the client sent it.
  if (cmd.Cmd <= kLastCmdCode) cmd.Status = Dispatch(cmd);
  // A line is written only when tracing was on at the start and a trace log still exists.
  if (tracing && mpTrace) mpTrace->Write(mLastCommand, cmd, static_cast<uint16_t>(mRepeats - repeatsBefore));
}

uint8_t TUsbServer::Dispatch(TJ5_DRIVER_CMD& cmd) {
  switch (cmd.Cmd) {
    case CMD_SET_BAUDRATE: return SetBaudrate(cmd);
    case CMD_DNC_COMMAND: return DNC_Command(cmd.Dnc);
    case CMD_GET_HANDLE_VAL: return GetHandle(cmd.Handle);
    case CMD_SET_HANDLE_VAL: return SetHandle(cmd.Handle);
    case CMD_TERMINAL_IN: return TerminalIn(cmd);
    case CMD_TERMINAL_OUT: return TerminalOut(cmd, true);
    case CMD_TERM_BIN_OUT: return TerminalOut(cmd, false);
    case CMD_INIT_SYS_LOAD: return InitSysLoad(cmd);
    case CMD_START_SYS_LOAD: return StartSysLoad();
    case CMD_EXIT_SYS_LOAD: return ExitSysLoad(cmd);
    case CMD_SEND_SYS_BLOCK: return SendSysBlock(cmd);
    case CMD_GET_SYS_BLOCK: return GetSysBlock(cmd);
    case CMD_CLEAR_SYS_BLOCK: return ClearSysBlock(cmd);
    default: return ST_OK;  // reserved codes, terminal baud rate, and no trace on a client's word
  }
}

// Maps the 16-bit rate to the code that SwitchToDncMode sends, so a new rate takes effect at the
// next switch into DNC mode. An unknown rate leaves the old code in place.
uint8_t TUsbServer::SetBaudrate(const TJ5_DRIVER_CMD& cmd) {
  switch (dnc::GetU16(cmd.Params + (rec::Baud - 2))) {
    case 9600: mBaudCode = 0; break;
    case 19200: mBaudCode = 1; break;
    case 38400: mBaudCode = 2; break;
    case 56000: mBaudCode = 3; break;
    default: return ST_ILL_BAUD;
  }
  return ST_OK;
}

// Control 1 sends once, 2 sends with retries, and 0 sends with retries and the hold-off that
// follows repeated failures. Any failure returns the mode to idle, so the next command switches
// into DNC mode again.
uint8_t TUsbServer::DNC_Command(TJ5_DRV_DNC_PARAMS& params) {
  if (mMode == kModeSysloader) {
    mLog.printf("Error : No DNC command allowed in Sysloader !");
    return ST_ILL_CMD;
  }
  // A type without telegram lengths has no telegram: refused before anything is counted or sent.
  if (!dnc::DncRequestLength(params.Type)) return ST_ILL_CMD;
  // A command for another CNC clears the failure count, so a hold-off built up on one CNC never
  // delays another.
  if (params.Axis != mLastCnc) mFailures = 0;
  uint8_t status = ST_OK;
  switch (params.Control) {
    case 1:
    case 2:
      ++mCommands;
      ++mSequence;
      status = params.Control == 1 ? SendDncTelegram(params) : SendDncWithRetries(params);
      if (status != ST_OK) {
        ++mErrors;
        mMode = kModeIdle;
      }
      break;
    case 0: {
      // While failures are pending and the hold-off time has not passed, the request is refused
      // without being counted. The first failure sets the hold-off to the current tick, the second
      // and third add kHoldOffShortMs, and the fourth and later add kHoldOffLongMs.
      if (mFailures != 0 && NotLater(GetTickCount(), mHoldOff)) {
        Sleep(kHoldOffPauseMs);
        return ST_TIME_OUT;
      }
      ++mCommands;
      ++mSequence;
      status = SendDncWithRetries(params);
      if (status == ST_OK) {
        mFailures = 0;
      } else {
        ++mErrors;
        mMode = kModeIdle;
        ++mFailures;
        const uint32_t now = GetTickCount();
        mHoldOff = now;
        if (mFailures == 2 || mFailures == 3) mHoldOff = now + kHoldOffShortMs;
        else if (mFailures >= 4) mHoldOff = now + kHoldOffLongMs;
      }
      break;
    }
    default: return ST_UNDEF;
  }
  // A missing or closed device costs kNoDevicePauseMs on every command that reports it.
  if (status == ST_DEVICE_NOK) Sleep(kNoDevicePauseMs);
  return status;
}

// Up to three retries follow the first try, so a telegram is sent at most four times, and each
// retry is counted in mRepeats. Before the second retry the mode is set to idle, so
// SendDncTelegram switches the converter and CNC into DNC mode again first.
uint8_t TUsbServer::SendDncWithRetries(TJ5_DRV_DNC_PARAMS& params) {
  uint8_t status = SendDncTelegram(params);
  for (int retry = 1; status != ST_OK && retry <= 3; ++retry) {
    if (Details()) {
      if (retry == 2) mLog.printf("'-->  %i. Retry of DNC command with DNC Mode reinit ...", retry);
      else mLog.printf("'--> %i. Retry of DNC command ...", retry);
    }
    if (retry == 2) mMode = kModeIdle;  // the next attempt switches DNC mode again
    ++mRepeats;
    status = SendDncTelegram(params);
  }
  if (status != ST_OK && Details()) mLog.printf("'--> DNC command failed !");
  return status;
}

// Telegram: mark, DNC type, CNC address (axis plus offset), request mark, Type, sequence, l
// parameter bytes starting at SubType, then the negated sum of bytes 2 to l+5. For l=3 the sum
// covers bytes 2..8, sits at byte 9, and the telegram is 10 bytes long.
uint8_t TUsbServer::SendDncTelegram(TJ5_DRV_DNC_PARAMS& params) {
  const std::optional<uint8_t> requestLength = dnc::DncRequestLength(params.Type);
  const std::optional<uint8_t> answerLength = dnc::DncAnswerLength(params.Type);
  if (!requestLength || !answerLength) return ST_ILL_CMD;  // no telegram for this type
  // The mode switch runs before this function takes the device lock, because SendInternalCommand
  // takes that lock itself.
  const uint8_t status = EnsureDncMode(params.Axis);
  if (status != ST_OK) return status;
  // mLastCnc is the CNC that the terminal and system loader commands later use for their mode
  // changes.
  mLastCnc = params.Axis;

  std::shared_lock<std::shared_mutex> read(mDeviceLock);
  if (!mpReader || !mpReader->IsOpen()) return ST_DEVICE_NOK;
  const size_t l = *requestLength, r = *answerLength;
  mOut[0] = kTelegramMark;
  mOut[1] = kDncTelegram;
  mOut[2] = static_cast<uint8_t>(params.Axis + kDncAddressOffset);
  mOut[3] = kDncRequestMark;
  mOut[4] = params.Type;
  mOut[5] = mSequence;
  std::memcpy(mOut + kDncHeadSize, &params.SubType, l);
  mOut[kDncHeadSize + l] = NegSum8(std::span<const uint8_t>(mOut + 2, l + 4));
  if (Details()) mLog.printf("Sending DNC command to USB converter ...");
  if (!Exchange(kDncTelegram, mOut, static_cast<uint16_t>(l + 7), kAnswerTimeOutMs)) return ST_TIME_OUT;
  // A 3-byte answer is an error telegram with its code in byte 2, reported as a time-out; any
  // other length must be r+7.
  if (mAnswerLength < 2 || mAnswer[1] != kDncTelegram) {
    mLog.printf("Error : Wrong telegram type %i received. Type 2 was expected. ", mAnswerLength < 2 ? -1 : mAnswer[1]);
    return ST_ILL_CMD;
  }
  if (mAnswerLength == 3) {
    mLog.printf("Error : Error response with code %i received.", mAnswer[2]);
    return ST_TIME_OUT;
  }
  if (mAnswerLength != r + 7) {
    mLog.printf("Error : DNC response with wrong lenght %i received. Lenghth %i was expected.", mAnswerLength,
                static_cast<int>(r + 7));
    return ST_ILL_LEN;
  }
  // The r+4 answer bytes from its address byte onward are laid over the record starting at Axis,
  // so the client reads the reply in the same fields it filled in.
  std::memcpy(&params.Axis, mAnswer + 2, r + 4);
  if (Details()) mLog.printf("Correct DNC response from USB converter received.");
  // This time stamp drives the quiet and fall-back windows in EnsureDncMode and
  // EnsureTerminalMode.
  mLastDncTime = GetTickCount();
  return ST_OK;
}

// One telegram out and its single answer into the answer buffer; the caller holds the read lock.
bool TUsbServer::Exchange(uint8_t type, const uint8_t* bytes, uint16_t length, uint32_t timeoutMs) {
  // The transaction is opened with the expected answer type before the telegram goes out.
  // WaitResponse then fills mAnswer and mAnswerLength.
  mpReader->BeginTransaction(type, true);
  return mpReader->WriteTelegram(kWriteTimeOutMs, bytes, length) &&
         mpReader->WaitResponse(timeoutMs, mAnswer, kTelegramBufferSize, mAnswerLength);
}

// Unsigned subtraction stays correct across a wrap: last 0xFFFFFF00 and now 0x100 give 0x200.
uint32_t TUsbServer::SinceLastDnc() const { return GetTickCount() - mLastDncTime; }

// From idle or terminal mode the converter is switched into DNC mode; a failed switch leaves the
// mode unchanged. In DNC mode nothing is sent within kDncQuietMs of the last DNC exchange; up to
// kDncFallBackMs the remaining time is waited out, then the mode is switched again. A failed
// re-switch drops to idle.
uint8_t TUsbServer::EnsureDncMode(uint8_t cnc) {
  switch (mMode) {
    case kModeIdle:
    case kModeTerminal: {
      mLog.printf(mMode == kModeIdle ? "Ilde -> DNC" : "Terminal -> DNC");
      const uint8_t status = SwitchToDncMode(cnc);
      if (status == ST_OK) mMode = kModeDnc;
      return status;
    }
    case kModeDnc: {
      const uint32_t t = SinceLastDnc();
      if (t < kDncQuietMs) return ST_OK;
      if (t < kDncFallBackMs) {
        mLog.printf("DNC -> DNC : Reinit after %i ms.", static_cast<int>(kDncFallBackMs - t));
        Sleep(kDncFallBackMs - t);
      } else {
        mLog.printf("DNC -> DNC : Reinit.");
      }
      const uint8_t status = SwitchToDncMode(cnc);
      if (status != ST_OK) mMode = kModeIdle;
      return status;
    }
    default: return ST_UNDEF;
  }
}

// The internal telegram carries the CNC number plus offset and the baud code. Success restarts the
// quiet window.
uint8_t TUsbServer::SwitchToDncMode(uint8_t cnc) {
  if (Details()) mLog.printf("Switching USB converter and CNC No. %u into DNC Mode.", cnc);
  const uint8_t request[] = {kTelegramMark, kInternalTelegram, kInternalDncMode,
                             static_cast<uint8_t>(cnc + kDncModeCncOffset), mBaudCode};
  const uint8_t status = SendInternalCommand(request, sizeof request, kAnswerTimeOutMs);
  if (status == ST_OK) {
    mLastDncTime = GetTickCount();
    if (Details()) mLog.printf("USB converter and CNC No. %u are now in DNC Mode.", cnc);
  }
  return status;
}

// From idle the mode becomes Terminal even when the converter's answer failed. From DNC the CNC is
// handled by how long ago the last DNC exchange was: it is told to leave DNC mode, or the wait
// runs out, or nothing is needed; after that the converter is switched. From the system loader,
// ExitSysloader handles the change.
uint8_t TUsbServer::EnsureTerminalMode(uint8_t cnc) {
  static constexpr uint8_t kToTerminal[] = {kTelegramMark, kInternalTelegram, kInternalTerminalMode};
  uint8_t status = ST_OK;
  switch (mMode) {
    case kModeIdle:
      mLog.printf("Idle -> Terminal");
      status = SendInternalCommand(kToTerminal, sizeof kToTerminal, kAnswerTimeOutMs);
      if (status == ST_OK && Details()) mLog.printf("USB converter is now in terminal Mode.");
      mMode = kModeTerminal;
      return status;
    case kModeTerminal: return ST_OK;
    case kModeDnc: {
      mLog.printf("DNC -> Terminal");
      const uint32_t t = SinceLastDnc();
      if (t < kDncQuietMs) {
        if (Details()) {
          mLog.printf("last DNC command %i ms ago -> switching CNC No. %u into Terminal mode ...", static_cast<int>(t), cnc);
        }
        std::memset(&mTerminalRequest, 0, sizeof mTerminalRequest);
        mTerminalRequest.Axis = cnc;
        mTerminalRequest.Type = LadeFunktion;
        mTerminalRequest.SubType = F_Set_Terminal_Mode;
        mTerminalRequest.Count = 1;
        mTerminalRequest.Data[0] = 0;
        // SendDncTelegram sends mSequence, so it is raised here. Inside the quiet window
        // EnsureDncMode returns at once, so no DNC re-switch is sent first; the result of this
        // telegram is not checked.
        ++mSequence;
        SendDncTelegram(mTerminalRequest);
      } else if (t < kDncFallBackMs) {
        if (Details()) {
          mLog.printf("last DNC command %i ms ago -> Waiting %i ms until CNC is back in Terminal Mode ...",
                      static_cast<int>(t), static_cast<int>(kDncFallBackMs - t));
        }
        Sleep(kDncFallBackMs - t);
      } else if (Details()) {
        mLog.printf("last DNC command %i s ago -> CNCJ5 is alrady in Terminal Mode.", static_cast<int>(t / 1000));
      }
      if (Details()) mLog.printf("Switching USB Converter into Terminal Mode ...");
      status = SendInternalCommand(kToTerminal, sizeof kToTerminal, kAnswerTimeOutMs);
      if (status == ST_OK && Details()) mLog.printf("USB Converter is now in  Terminal Mode.");
      mMode = kModeTerminal;
      return status;
    }
    case kModeSysloader:
      mLog.printf("Sysloader -> Terminal");
      return ExitSysloader();
    default: return ST_UNDEF;
  }
}

// The mode changes to Terminal only when the converter accepted the command.
uint8_t TUsbServer::ExitSysloader() {
  static constexpr uint8_t kLeave[] = {kTelegramMark, kInternalTelegram, kInternalLeaveSysloader};
  if (Details()) mLog.printf("Switching USB converter from Sysloader into Terminal mode ...");
  const uint8_t status = SendInternalCommand(kLeave, sizeof kLeave, kAnswerTimeOutMs);
  if (status == ST_OK) {
    if (Details()) mLog.printf("USB converter is now in Terminal mode.");
    mMode = kModeTerminal;
  }
  return status;
}

// The answer must be at least 4 bytes of internal type, echo the command code with
// kInternalAnswerFlag set in byte 2, and carry 0 in byte 3. A non-zero code is reported as a
// time-out. Requests must be at least 3 bytes long, because byte 2 is read.
uint8_t TUsbServer::SendInternalCommand(const uint8_t* bytes, uint16_t length, uint32_t timeoutMs) {
  std::shared_lock<std::shared_mutex> read(mDeviceLock);
  if (!mpReader || !mpReader->IsOpen()) return ST_DEVICE_NOK;
  if (!Exchange(kInternalTelegram, bytes, length, timeoutMs)) return ST_TIME_OUT;
  if (mAnswerLength < 4 || mAnswer[1] != kInternalTelegram) {
    // The reader hands over only telegrams of the expected type; a short one is as wrong.
    mLog.printf("Internal command Error : Wrong telegram type %i received. Type 4 was expected.  ",
                mAnswerLength < 2 ? -1 : mAnswer[1]);
    return ST_ILL_CMD;
  }
  const uint8_t expected = static_cast<uint8_t>(bytes[2] | kInternalAnswerFlag);
  if (mAnswer[2] != expected) {
    mLog.printf("Internal command Error : Reponse for internal command 0x%02x received, but internal command 0x%02x "
                "was expected.",
                mAnswer[2], expected);
    return ST_ILL_CMD;
  }
  if (mAnswer[3] != 0) {
    mLog.printf("Internal command Error : Error response with code 0x%02x received.", mAnswer[3]);
    return ST_TIME_OUT;
  }
  return ST_OK;
}

// ---- the system loader ---------------------------------------------------------------------------

uint8_t TUsbServer::SendSystemCommand(uint8_t command, uint32_t argument, const uint8_t* data, uint16_t count) {
  // The command is counted once even when it is retried. Telegram: mark, system type, system mark,
  // command, a 4-byte argument, count data bytes, then the negated sum of the argument and data;
  // its length is count + kSysHeaderSize + 1.
  ++mCommands;
  mOut[0] = kTelegramMark;
  mOut[1] = kSystemTelegram;
  mOut[2] = kSystemMark;
  mOut[3] = command;
  dnc::PutU32(mOut + 4, argument);
  if (count) std::memcpy(mOut + kSysHeaderSize, data, count);
  mOut[kSysHeaderSize + count] = NegSum8(std::span<const uint8_t>(mOut + 4, 4u + count));
  const uint16_t length = static_cast<uint16_t>(count + kSysHeaderSize + 1);

  std::shared_lock<std::shared_mutex> read(mDeviceLock);
  if (!mpReader || !mpReader->IsOpen()) return ST_DEVICE_NOK;
  // One retry at most, counted in mRepeats; the telegram in mOut is sent again unchanged.
  uint8_t status = SystemAttempt(length);
  if (status != ST_OK) {
    ++mRepeats;
    if (Details()) mLog.printf("'--> %i. Retry of system command ... ", 1);
    status = SystemAttempt(length);
  }
  return status;
}

// One exchange of the telegram in the outgoing buffer; the caller holds the read lock.
uint8_t TUsbServer::SystemAttempt(uint16_t length) {
  // The command byte is kept from mOut so the answer can be checked for the same code; only kSysOk
  // in byte 3 counts as success.
  const uint8_t command = mOut[3];
  if (!Exchange(kSystemTelegram, mOut, length, kSystemTimeOutMs)) return ST_TIME_OUT;
  if (mAnswerLength < 4 || mAnswer[1] != kSystemTelegram) {
    mLog.printf("System command Error : Wrong telegram type %i received. Type 3 was expected.",
                mAnswerLength < 2 ? -1 : mAnswer[1]);
    return ST_ILL_CMD;
  }
  if (mAnswer[2] != command) {
    mLog.printf("System command Error : Reponse for system command 0x%02x received, but system command 0x%02x was "
                "expected. ",
                mAnswer[2], command);
    return ST_ILL_CMD;
  }
  if (mAnswer[3] == kSysOk) return ST_OK;
  mLog.printf("System command Error : Error response with code 0x%02x received.", mAnswer[3]);
  return ST_TIME_OUT;
}

// Reads the CNC and axis bytes from the record. When InitChangeBArt finds Remote mode already set,
// the call succeeds without waiting; otherwise WaitChangeBArt decides the result.
uint8_t TUsbServer::InitSysLoad(TJ5_DRIVER_CMD& cmd) {
  mLog.printf(Details() ? "Init Sysloader : Check actual mode ..." : "Init Sysloader...");
  const uint8_t cnc = *At(cmd, rec::Cnc), axis = *At(cmd, rec::Axis);
  bool changed = false;
  if (!InitChangeBArt(cnc, axis, BA_REMOTE, changed)) {
    mLog.printf("Error Init Sysloader : Actual mode cannot be read.");
    return ST_TIME_OUT;
  }
  if (!changed) {
    if (Details()) mLog.printf("Error Init Sysloader : CNCJ5 is already in Remote mode.");
    return ST_OK;
  }
  if (Details()) mLog.printf("Init Sysloader : Switching CNCJ5 into Remote mode ...");
  if (WaitChangeBArt(cnc, axis, BA_REMOTE)) {
    if (Details()) mLog.printf("Init Sysloader : CNCJ5 is now in Remote mode.");
    return ST_OK;
  }
  mLog.printf("Error Init Sysloader : CNCJ5 has not changed into Remote mode.");
  return ST_TIME_OUT;
}

// The converter is first brought into terminal mode for the last CNC used, then sent to the loader
// with the longer kSysloaderTimeOutMs. In loader mode DNC_Command refuses every DNC request.
uint8_t TUsbServer::StartSysLoad() {
  static constexpr uint8_t kToLoader[] = {kTelegramMark, kInternalTelegram, kInternalSysloader};
  mLog.printf(Details() ? "Switching USB converter and CNCJ5 into Sysloader ..." : "Start Sysloader ...");
  EnsureTerminalMode(mLastCnc);  // the loader's own answer tells whether this worked
  const uint8_t status = SendInternalCommand(kToLoader, sizeof kToLoader, kSysloaderTimeOutMs);
  if (status == ST_OK) {
    if (Details()) mLog.printf("USB converter is now in Sysloader.");
    mMode = kModeSysloader;
  }
  return status;
}

uint8_t TUsbServer::ExitSysLoad(TJ5_DRIVER_CMD& cmd) {
  mLog.printf(Details() ? "Exit Sysloader : CNCJ5 will perform RESET ..." : "Exit Sysloader ...");
  // The reset argument is 1 only when the record's reset byte is 2, and 0 for every other value.
  const uint32_t reset = *At(cmd, rec::Reset) == 2 ? 1 : 0;
  const uint8_t status = SendSystemCommand(kSysExitLoader, reset, nullptr, 0);
  // After the loader accepted the exit, the converter is taken back to terminal mode; a failed
  // exit returns its own status and the mode stays Sysloader.
  return status == ST_OK ? ExitSysloader() : status;
}

// Address and count come from the record, and count data bytes are sent as they stand; a count of
// 0 sends a header with no data.
uint8_t TUsbServer::SendSysBlock(TJ5_DRIVER_CMD& cmd) {
  const uint32_t address = dnc::GetU32(At(cmd, rec::SysAdr));
  const uint16_t count = dnc::GetU16(At(cmd, rec::SysCount));
  if (count > kSysBlockSize) return ST_ILL_LEN;  // more than one block: no telegram carries it
  if (Details()) mLog.printf("Writing system code block at address 0x%04x ...", address);
  return SendSystemCommand(kSysWriteBlock, address, At(cmd, rec::SysData), count);
}

uint8_t TUsbServer::ClearSysBlock(TJ5_DRIVER_CMD& cmd) {
  const uint32_t address = dnc::GetU32(At(cmd, rec::SysAdr));
  if (Details()) mLog.printf("Clearing FLASH EEPROM  block at address 0x%04x ...", address);
  return SendSystemCommand(kSysClearBlock, address, nullptr, 0);
}

// The whole block is read, with one retry. Its checksum byte must equal Sum8 over kSysBlockSize
// bytes, else ST_ILL_LEN; only then are the first count bytes copied to the client. The check runs
// whatever count the client asked for.
uint8_t TUsbServer::GetSysBlock(TJ5_DRIVER_CMD& cmd) {
  const uint32_t address = dnc::GetU32(At(cmd, rec::SysAdr));
  const uint16_t count = dnc::GetU16(At(cmd, rec::SysCount));
  if (count > kSysBlockSize) return ST_ILL_LEN;
  ++mCommands;
  std::shared_lock<std::shared_mutex> read(mDeviceLock);
  if (!mpReader || !mpReader->IsOpen()) return ST_DEVICE_NOK;
  uint8_t status = ReadBlockAttempt(address);
  if (status != ST_OK) {
    ++mRepeats;
    if (Details()) mLog.printf("'--> %i. Retry of system command ...", 1);
    status = ReadBlockAttempt(address);
  }
  if (status != ST_OK) return status;
  if (Sum8(std::span<const uint8_t>(mBlock, kSysBlockSize)) != mBlock[kSysBlockSize]) return ST_ILL_LEN;
  std::memcpy(At(cmd, rec::SysData), mBlock, count);
  return ST_OK;
}

// One read of the whole block and its checksum byte, in chunks placed by their offsets; the caller
// holds the read lock. The converter always sends the whole block (the request names no count),
// so the attempt waits for every byte of it, whatever count the client asked for.
uint8_t TUsbServer::ReadBlockAttempt(uint32_t address) {
  // The read request has no data: the header, then the negated sum over the 4 address bytes.
  mOut[0] = kTelegramMark;
  mOut[1] = kSystemTelegram;
  mOut[2] = kSystemMark;
  mOut[3] = kSysReadBlock;
  dnc::PutU32(mOut + 4, address);
  mOut[8] = NegSum8(std::span<const uint8_t>(mOut + 4, 4));
  // One bit per byte of the block area, which is the block plus its checksum byte. Chunks may
  // arrive in any order, and a chunk that repeats bytes simply overwrites them.
  std::bitset<kBlockAreaSize> arrived;
  uint8_t status = ST_OK;
  mpReader->BeginTransaction(kSystemTelegram, false);
  // One deadline covers the whole block, on top of each single wait's own time-out, so a stream of
  // chunks cannot keep the loop running forever.
  const uint32_t deadline = GetTickCount() + kSystemTimeOutMs;
  if (!mpReader->WriteTelegram(kWriteTimeOutMs, mOut, kSysHeaderSize + 1)) status = ST_TIME_OUT;
  while (status == ST_OK && !arrived.all()) {
    if (!mpReader->WaitResponse(kSystemTimeOutMs, mAnswer, kTelegramBufferSize, mAnswerLength)) {
      status = ST_TIME_OUT;
    } else if (mAnswerLength < 4 || mAnswer[1] != kSystemTelegram) {
      mLog.printf("GetSystemBlock Error : Wrong telegram type %i received. Type 3 was expected.",
                  mAnswerLength < 2 ? -1 : mAnswer[1]);
      status = ST_ILL_CMD;
    } else if (mAnswer[2] != kSysReadBlock) {
      mLog.printf("GetSystemBlock Error : Reponse for system command 0x%02x received, but system command 0x02 was "
                  "expected. ",
                  mAnswer[2]);
      status = ST_ILL_CMD;
    } else if (mAnswerLength == 4) {
      mLog.printf("GetSystemBlock Error : Error response with code 0x%02x received.", mAnswer[3]);
      status = ST_TIME_OUT;
    } else if (const size_t c = mAnswer[3]; mAnswerLength != c + 5) {
      mLog.printf("GetSystemBlock Error : System response with wrong lenght %i received. Lenghth %i was expected.",
                  mAnswerLength, static_cast<int>(c + 5));
      status = ST_ILL_LEN;
    } else if (const size_t offset = mAnswer[4]; offset + c > kBlockAreaSize) {
      // A chunk that would reach past the block and its checksum byte is not stored.
      mLog.printf("GetSystemBlock Error : System response with wrong lenght %i received. Lenghth %i was expected.",
                  mAnswerLength, static_cast<int>(kBlockAreaSize - offset + 5));
      status = ST_ILL_LEN;
    } else {
      std::memcpy(mBlock + offset, mAnswer + 5, c);
      for (size_t i = offset; i < offset + c; ++i) arrived.set(i);
      if (Details()) {
        mLog.printf("GetSystemBlock :  Received %i bytes of Data at offset 0x%04x.", static_cast<int>(c),
                    static_cast<unsigned>(offset));
      }
    }
    if (status == ST_OK && !arrived.all() && !NotLater(GetTickCount(), deadline)) status = ST_TIME_OUT;
  }
  // The transaction is closed on every path, whether the read succeeded or failed.
  mpReader->CancelTransaction();
  return status;
}

// ---- the terminal --------------------------------------------------------------------------------

uint8_t TUsbServer::TerminalOut(TJ5_DRIVER_CMD& cmd, bool stopAtZero) {
  // As with DNC, the mode switch runs before the lock is taken. The count is capped at
  // kTerminalTelegramMax and written back into the record. In text mode it is cut at the first
  // zero byte: a count of 10 with a zero at index 4 sends 4 bytes in a 6-byte telegram and reports
  // 4 as done.
  const uint8_t mode = EnsureTerminalMode(mLastCnc);
  if (mode != ST_OK) return mode;
  std::shared_lock<std::shared_mutex> read(mDeviceLock);
  if (!mpReader || !mpReader->IsOpen()) return ST_DEVICE_NOK;
  uint16_t count = std::min<uint16_t>(dnc::GetU16(At(cmd, rec::TermCount)), kTerminalTelegramMax);
  dnc::PutU16(At(cmd, rec::TermCount), count);
  const uint8_t* data = At(cmd, rec::TermData);
  if (stopAtZero) count = static_cast<uint16_t>(std::find(data, data + count, 0) - data);
  mOut[0] = kTelegramMark;
  mOut[1] = kTerminalTelegram;
  std::memcpy(mOut + 2, data, count);
  if (!mpReader->WriteTelegram(kWriteTimeOutMs, mOut, static_cast<uint16_t>(count + 2))) return ST_TIME_OUT;
  dnc::PutU16(At(cmd, rec::TermDone), count);
  return ST_OK;
}

// Up to wanted characters are taken from the reader's terminal buffer. TermDone receives the
// number that ReadTerminalChars returns, which may be 0, and the status is still ST_OK.
uint8_t TUsbServer::TerminalIn(TJ5_DRIVER_CMD& cmd) {
  const uint8_t mode = EnsureTerminalMode(mLastCnc);
  if (mode != ST_OK) return mode;
  std::shared_lock<std::shared_mutex> read(mDeviceLock);
  if (!mpReader || !mpReader->IsOpen()) return ST_DEVICE_NOK;
  // The record holds at most kTerminalDataMax characters, whatever count was asked for.
  const uint16_t wanted = static_cast<uint16_t>(std::min<size_t>(dnc::GetU16(At(cmd, rec::TermCount)), kTerminalDataMax));
  dnc::PutU16(At(cmd, rec::TermDone), mpReader->ReadTerminalChars(At(cmd, rec::TermData), wanted));
  return ST_OK;
}
