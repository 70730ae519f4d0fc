/*
 * Serves the PCI card's device requests in software, and Request dispatches each code. Exchange
 * runs up to kPciRepeats + 1 handshakes through TVarnetHandshake on the master area. Record
 * appends timestamped events to a deque bounded by kDebugRingBytes, and FetchRecord drains it into
 * the debug record layout. The telegram and repeat counters are reset only by the clear request;
 * the events, the lost flag and the command counter are reset only by the start request. Record
 * keeps nothing while mRecording is false, so events exist only between a start and a stop
 * request.
 */
#include "varnet/pci_card_driver.h"

#include <chrono>
#include <cstring>

#include "core/dnc_record.h"
#include "core/dnc_tables.h"
#include "platform/byte_order.h"

namespace {

int64_t SteadyMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void PutI64(uint8_t* p, int64_t v) { dnc::PutU64(p, static_cast<uint64_t>(v)); }

constexpr int64_t kTicksPerSecond = 1000000;

}  // namespace

TPciCardDriver::TPciCardDriver(TDpRamWindow& window, uint32_t masterArea, Ticks ticks)
    : mWindow(window),
      mHandshake(window, kPciExchangeSize),
      mArea(masterArea),
      mTicks(ticks ? std::move(ticks) : Ticks(SteadyMicroseconds)) {}

void TPciCardDriver::Start() { mHandshake.WriteCtrl(mArea, 0); }

void TPciCardDriver::Record(uint8_t code, uint8_t dat1, uint16_t dat2, const uint8_t* extra, size_t extraLength) {
  if (!mRecording) return;
  const size_t length = kDebugEventHeadSize + extraLength;
  // An event that would push the held bytes past kDebugRingBytes is dropped, the earlier ones stay
  // and mLost is set, so it is the newest that are lost. With 65530 bytes held, a 14-byte event
  // gives 65544 > 65536 and is dropped.
  if (mEventBytes + length > kDebugRingBytes) {
    mLost = true;
    return;
  }
  std::vector<uint8_t> event(length);
  // The layout follows kDebugEventHeadSize: length at 0, code at 2, Dat1 at 3, Dat2 at 4, ticks at
  // 6 to 13, extra data from 14.
  dnc::PutU16(&event[0], static_cast<uint16_t>(length));
  event[2] = code;
  event[3] = dat1;
  dnc::PutU16(&event[4], dat2);
  PutI64(&event[6], mTicks());
  if (extraLength) std::memcpy(&event[kDebugEventHeadSize], extra, extraLength);
  mEventBytes += length;
  mEvents.push_back(std::move(event));
}

void TPciCardDriver::RecordFault(const THandshakeReport& r, const uint8_t* block, uint8_t sentAddress) {
  switch (r.fault) {
    case THandshakeFault::IdleTimeout:
    case THandshakeFault::NoMaster:
      Record(kEventSendTimeOut, 0, r.ctrl);
      break;
    // Without start and end patterns on this card a missing answer has neither.
    case THandshakeFault::AnswerTimeout:
    case THandshakeFault::MasterError:
      Record(kEventReceiveTimeOut, 0, 0);
      break;
    case THandshakeFault::WrongType: Record(kEventCommandError, r.receivedType, r.expectedType); break;
    case THandshakeFault::ChecksumWrong: Record(kEventChecksumError, r.receivedChecksum, r.computedChecksum); break;
    case THandshakeFault::None:
      // A handshake without a fault can still bring back a block from another bus address; only
      // that case is recorded here.
      if (block[0] != sentAddress) Record(kEventAddressError, block[0], sentAddress);
      break;
    // Faults not listed here, such as TooLong, leave no event.
    default: break;
  }
}

DWORD TPciCardDriver::Exchange(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity,
                               size_t& returned) {
  // Both buffers must hold a whole 252-byte block. The request is copied into sent because each
  // attempt overwrites block with the answer.
  if (inLength < kPciExchangeSize || outCapacity < kPciExchangeSize) return ERROR_INVALID_PARAMETER;
  uint8_t sent[kPciExchangeSize];
  std::memcpy(sent, in, kPciExchangeSize);
  const uint8_t address = sent[0];
  const uint8_t type = sent[2];
  const std::optional<uint8_t> requestLength = dnc::DncRequestLength(type);
  // A type without a known request length is refused before any handshake; the command event needs
  // that length for its extra data.
  if (!requestLength) return ERROR_INVALID_PARAMETER;

  uint8_t block[kPciExchangeSize];
  // attempt runs from 0 to kPciRepeats, so with kPciRepeats 2 there are at most three handshakes
  // and two counted repeats.
  for (uint8_t attempt = 0; attempt <= kPciRepeats; ++attempt) {
    if (attempt > 0) {
      ++mRepeats;
      Record(kEventRepeat, address, 0);
    }
    // Every attempt starts again from the original request, because the previous handshake left
    // its answer or partial data in block.
    std::memcpy(block, sent, sizeof block);
    ++mTelegrams;
    THandshakeReport report;
    const uint8_t result = mHandshake.Exchange(block, sizeof block, mArea, true, false, report);
    // For a failed result addressOk is true, so the address check matters only when the handshake
    // succeeded.
    const bool addressOk = result != ST_OK || block[0] == address;
    if (result == ST_OK && addressOk) {
      ++mCommandsOk;
      // Dat2 packs the type in its high byte and mCommandsOk, a uint8_t that wraps at 256, in its
      // low byte. Type 0x21 after the third good command gives 0x2103.
      Record(kEventDncCommand, address, static_cast<uint16_t>(type << 8 | mCommandsOk), sent + kBlockHeadSize,
             *requestLength);
      std::memcpy(out, block, kPciExchangeSize);
      // All 252 bytes go to out, but the count returned is the answer's length from the report.
      returned = report.answerLength;
      return ERROR_SUCCESS;
    }
    RecordFault(report, block, address);
    // Neither a block that is too long nor a master that is not there gets better by repeating.
    if (report.fault == THandshakeFault::TooLong || report.fault == THandshakeFault::NoMaster) break;
  }
  return ERROR_IO_DEVICE;
}

size_t TPciCardDriver::FetchRecord(uint8_t* out, size_t capacity) {
  // The head follows kDebugRecordHeadSize: lost flag at 0, start ticks at 4, ticks per second at
  // 12, events from 20.
  dnc::PutU32(out, mLost ? 1 : 0);
  PutI64(out + 4, mStartTicks);
  PutI64(out + 12, kTicksPerSecond);
  size_t used = kDebugRecordHeadSize;
  // Events that do not fit wait for the next fetch.
  while (!mEvents.empty() && used + mEvents.front().size() <= capacity) {
    std::memcpy(out + used, mEvents.front().data(), mEvents.front().size());
    used += mEvents.front().size();
    mEventBytes -= mEvents.front().size();
    mEvents.pop_front();
  }
  // The lost flag is reported once and then cleared, even when events stay queued.
  mLost = false;
  return used;
}

DWORD TPciCardDriver::Request(uint32_t code, const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity,
                              size_t& returned) {
  returned = 0;
  switch (code) {
    case kPciExchangeRequest: return Exchange(in, inLength, out, outCapacity, returned);
    case kPciReadStatisticsRequest:
      if (outCapacity < kPciStatisticsSize) return ERROR_INSUFFICIENT_BUFFER;
      dnc::PutU32(out, mTelegrams);
      dnc::PutU32(out + 4, mRepeats);
      returned = kPciStatisticsSize;
      return ERROR_SUCCESS;
    case kPciClearStatisticsRequest:
      mTelegrams = mRepeats = 0;
      // Clearing answers with zeros when the caller gave room for them; otherwise it succeeds with
      // nothing returned.
      if (outCapacity >= kPciStatisticsSize) {
        std::memset(out, 0, kPciStatisticsSize);
        returned = kPciStatisticsSize;
      }
      return ERROR_SUCCESS;
    case kPciStartDebugRequest:
      // The 4-byte parameter must be present, but its value is not read.
      if (inLength < 4) return ERROR_INVALID_PARAMETER;
      // Starting discards old events and the lost flag, and restarts the command counter carried
      // in Dat2. It also takes the start ticks that every later record reports.
      mEvents.clear();
      mEventBytes = 0;
      mLost = false;
      mCommandsOk = 0;
      mStartTicks = mTicks();
      mRecording = true;
      Record(kEventRecordingStarted, 0, 0);
      return ERROR_SUCCESS;
    case kPciStopDebugRequest:
      // Finished is recorded before mRecording is cleared, so it is kept. A stop while not
      // recording records nothing.
      Record(kEventRecordingFinished, 0, 0);
      mRecording = false;
      return ERROR_SUCCESS;
    case kPciFetchDebugRequest:
      if (outCapacity < kDebugRecordHeadSize) return ERROR_INSUFFICIENT_BUFFER;
      // The capacity is clipped to kDebugRecordMax, so even a larger buffer receives at most 16384
      // bytes.
      returned = FetchRecord(out, std::min(outCapacity, kDebugRecordMax));
      return ERROR_SUCCESS;
    default: return ERROR_INVALID_FUNCTION;
  }
}
