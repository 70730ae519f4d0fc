/*
 * Runs one DNC request and answer exchange with a bus master through its area of a DP-RAM window.
 * Exchange waits until the master is idle, writes the block with an optional checksum, may read it
 * back, sets the pending bit in the control word, waits again, and then reads and checks the
 * answer. WaitForMaster is the poll loop over the control word that both waits use. Each failure
 * sets a fault in the report and also returns a status, so callers get a result and the detail.
 * The counter helpers read or zero the master's two 32-bit counters as one 8-byte range.
 */
#include "varnet/varnet_handshake.h"

#include <cstring>
#include <optional>

#include "core/dnc_record.h"
#include "core/dnc_tables.h"
#include "platform/byte_order.h"
#include "platform/win32.h"

uint8_t VarnetChecksum(const uint8_t* data, size_t count) {
  uint8_t sum = 0;
  // The sum wraps modulo 256, so 0xFF followed by 0x02 sums to 0x01.
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

bool TVarnetHandshake::WriteCtrl(uint32_t area, uint16_t value) {
  uint8_t bytes[2];
  dnc::PutU16(bytes, value);
  return mWindow.Write(area + kDncCtrlOffset, bytes, 2);
}

bool TVarnetHandshake::ReadCounters(uint32_t area, uint32_t& telegrams, uint32_t& repeats) {
  uint8_t counters[8];
  // The telegram counter at 224 and the repeat counter at 228 are adjacent, so a single 8-byte
  // read fetches both, and repeats start at counters + 4.
  if (!mWindow.Read(area + kMasterTelegramsOffset, counters, sizeof counters)) {
    telegrams = repeats = 0;
    return false;
  }
  telegrams = dnc::GetU32(counters);
  repeats = dnc::GetU32(counters + 4);
  return true;
}

bool TVarnetHandshake::ClearCounters(uint32_t area) {
  const uint8_t zeros[8] = {};
  return mWindow.Write(area + kMasterTelegramsOffset, zeros, sizeof zeros);
}

uint8_t TVarnetHandshake::WaitForMaster(uint32_t area, uint32_t limitMs, uint16_t& ctrl) {
  uint8_t bytes[2];
  // The first read happens before the clock starts, so a master that is already idle costs no tick
  // reads and no sleep.
  if (!mWindow.Read(area + kDncCtrlOffset, bytes, 2)) return ST_UNDEF;
  ctrl = dnc::GetU16(bytes);
  const DWORD start = GetTickCount();
  // Only the state bits are compared with pending. kCtrlNoMaster masks to 0x7F, which is not
  // pending, so an absent master ends the wait at once and the caller sees it in ctrl. Error
  // states also leave the loop with ST_OK, so Exchange has to check them itself.
  while ((ctrl & kCtrlStateMask) == kCtrlPending) {
    // Unsigned subtraction keeps the elapsed time correct when the tick count wraps.
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed > limitMs) return ST_TIME_OUT;
    // A fast master is seen at once; a slow one must not keep a core busy.
    if (elapsed > kPollWithoutPauseMs) Sleep(kPollPauseMs);
    if (!mWindow.Read(area + kDncCtrlOffset, bytes, 2)) return ST_UNDEF;
    ctrl = dnc::GetU16(bytes);
  }
  return ST_OK;
}

uint8_t TVarnetHandshake::Exchange(uint8_t* block, size_t room, uint32_t area, bool checksum, bool readBack,
                                   THandshakeReport& report) {
  report = THandshakeReport{};
  auto fail = [&report](THandshakeFault fault, uint8_t status) {
    report.fault = fault;
    return status;
  };
  // The type is the third head byte, after the bus address and the constant 1. It selects both
  // lengths and is checked again in the answer.
  const uint8_t type = block[2];
  report.expectedType = type;
  const std::optional<uint8_t> requestLength = dnc::DncRequestLength(type);
  const std::optional<uint8_t> answerLength = dnc::DncAnswerLength(type);
  if (!requestLength || !answerLength) return fail(THandshakeFault::WrongType, ST_ILL_CMD);

  // An idle timeout here means the master was still busy with something else. The if-initializer
  // keeps r local to this check.
  if (const uint8_t r = WaitForMaster(area, kIdleWaitMs, report.ctrl); r != ST_OK) {
    return fail(r == ST_UNDEF ? THandshakeFault::ControlUnreadable : THandshakeFault::IdleTimeout, r);
  }
  if (report.ctrl == kCtrlNoMaster) return fail(THandshakeFault::NoMaster, ST_DEVICE_NOK);

  // For LeseStatus the request data is 2 bytes, giving 2 + 4 = 6. With the checksum the block is 8
  // bytes, and the checksum sits at index 6.
  size_t length = *requestLength + kBlockHeadSize;
  if (checksum) {
    // The sum, and one more byte that rides along.
    if (length + 2 > room) return fail(THandshakeFault::TooLong, ST_ILL_LEN);
    block[length] = VarnetChecksum(block, length);
    length += 2;
  }
  if (length > mMaxLength || length > room) return fail(THandshakeFault::TooLong, ST_ILL_LEN);
  if (!mWindow.Write(area + kDncBlockOffset, block, static_cast<uint32_t>(length))) {
    return fail(THandshakeFault::BlockNotWritten, ST_UNDEF);
  }
  if (readBack) {
    std::vector<uint8_t> back(length);
    // A read-back that fails tells nothing about the DP-RAM: go on.
    if (mWindow.Read(area + kDncBlockOffset, back.data(), static_cast<uint32_t>(length)) &&
        std::memcmp(back.data(), block, length) != 0) {
      report.written.assign(block, block + length);
      report.readBack = std::move(back);
      return fail(THandshakeFault::ReadBackDiffers, ST_DEVICE_NOK);
    }
  }
  // The control word is written after the block, so the master sees pending only once the whole
  // block is in place. The checksum bit tells the master that the block carries a sum.
  if (!WriteCtrl(area, checksum ? kCtrlChecksum | kCtrlPending : kCtrlPending)) {
    return fail(THandshakeFault::ControlNotWritten, ST_UNDEF);
  }

  if (const uint8_t r = WaitForMaster(area, kAnswerWaitMs, report.ctrl); r != ST_OK) {
    return fail(r == ST_UNDEF ? THandshakeFault::ControlUnreadable : THandshakeFault::AnswerTimeout, r);
  }
  if (report.ctrl == kCtrlNoMaster) return fail(THandshakeFault::NoMaster, ST_DEVICE_NOK);
  // The wait ended because the state bits were not pending, so any other nonzero state here is an
  // error code from the master.
  if ((report.ctrl & kCtrlStateMask) != 0) return fail(THandshakeFault::MasterError, ST_TIME_OUT);
  // The answer carries a sum only when one was asked for and the master set 0x80 in its reply.
  // Asking without getting one is reported but is not a failure.
  const bool answerChecksum = checksum && (report.ctrl & kCtrlChecksum) != 0;
  report.answerWithoutChecksum = checksum && !answerChecksum;

  const size_t answer = *answerLength + kBlockHeadSize;
  report.answerLength = answer;
  const size_t readLength = answerChecksum ? answer + 2 : answer;
  if (answer > mMaxLength || readLength > room) return fail(THandshakeFault::TooLong, ST_ILL_LEN);
  if (!mWindow.Read(area + kDncBlockOffset, block, static_cast<uint32_t>(readLength))) {
    return fail(THandshakeFault::AnswerUnreadable, ST_ILL_LEN);
  }
  report.receivedType = block[2];
  // The type is checked before the checksum, so a wrong type is reported as ST_ILL_CMD even if its
  // sum is also wrong.
  if (block[2] != type) return fail(THandshakeFault::WrongType, ST_ILL_CMD);
  if (answerChecksum) {
    report.receivedChecksum = block[answer];
    report.computedChecksum = VarnetChecksum(block, answer);
    if (report.receivedChecksum != report.computedChecksum) return fail(THandshakeFault::ChecksumWrong, ST_FIELDBUS_ERROR);
  }
  return ST_OK;
}
