// The driver's end of the RS-485 line: mode switches, the block exchange with its repeats, the
// terminal stream, and the trace events where each of them happens.

#include "rs485/line_protocol.h"

#include <algorithm>
#include <cstring>

#include "core/dnc_tables.h"
#include "rs485/dnc_com_requests.h"

using namespace drvtrace;
using line485::TFrame;
using line485::TRxResult;

namespace {

// Now() counts nanoseconds, so every millisecond timeout of the configuration is scaled by this.
constexpr int64_t kNsPerMs = 1000000;
constexpr size_t kReadChunk = 512;

}  // namespace

TLineProtocol::TLineProtocol(TLinePort& port, TTraceRecorder& trace) : mPort(port), mTrace(trace) {}

// Begins idle, so ApplyLine picks the terminal speed and data bits. The SetRs485 result is not
// checked: only the speed decides the return value.
bool TLineProtocol::Start() {
  mMode = kModeIdle;
  mPort.SetRs485(mConfig.Rs485Mode != 0);
  return ApplyLine();
}

// Only DNC mode uses DncBaud, always with 8 data bits; idle and terminal mode both use the
// terminal settings.
bool TLineProtocol::ApplyLine() {
  if (mMode == kModeDnc) return mPort.SetLine(mConfig.DncBaud, 8, mConfig.StopBits);
  return mPort.SetLine(mConfig.TermBaud, mConfig.DataBits, mConfig.StopBits);
}

// Checks before changing anything. If the port refuses the new speed, the whole old configuration
// comes back. RS-485 mode is switched only when it changed, and only -1 counts as refusal. On
// refusal only that field is restored, while the new speed stays in force.
DWORD TLineProtocol::SetConfig(const TDriverConfig& config) {
  if (!ValidDriverConfig(config)) return ERROR_INVALID_PARAMETER;
  const TDriverConfig old = mConfig;
  mConfig = config;
  if (!ApplyLine()) {
    mConfig = old;
    return ERROR_GEN_FAILURE;
  }
  if (config.Rs485Mode != old.Rs485Mode && mPort.SetRs485(config.Rs485Mode != 0) < 0) {
    mConfig.Rs485Mode = old.Rs485Mode;
    return ERROR_GEN_FAILURE;
  }
  return ERROR_SUCCESS;
}

// Overlays the live state on the stored configuration: the mode, the terminal address only in
// terminal mode, the waiting terminal bytes and the trace count.
TDriverConfig TLineProtocol::Config() const {
  TDriverConfig c = mConfig;
  c.LineMode = mMode;
  c.TerminalAddress = mMode == kModeTerminal ? mAddress : 0;
  c.Version = kLineProtocolVersion;
  c.TerminalWaiting = static_cast<uint32_t>(mTerminal.size());
  c.TraceEntries = static_cast<uint32_t>(mTrace.Count());
  return c;
}

// Each byte is traced before it is written, with its transmit state. For a frame, the first two
// bytes (DLE STX) are FrameStart, the last two (DLE ETX) FrameEnd, and the rest FrameBody. For
// example, a 12-byte frame gives 0-1 start, 2-9 body, 10-11 end.
bool TLineProtocol::SendBytes(const std::vector<uint8_t>& bytes, bool frame) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    TTxState state = TTxState::Terminal;
    if (frame) state = i < 2 ? TTxState::FrameStart : i + 2 >= bytes.size() ? TTxState::FrameEnd : TTxState::FrameBody;
    mTrace.Record(kCharSent, bytes[i], static_cast<uint8_t>(state));
  }
  // On a failed write the characters are already in the trace, but no interrupt or RTS record
  // follows.
  if (!mPort.Write(bytes.data(), bytes.size())) return false;
  mTrace.Record(kInterrupt, 2);
  if (frame && mConfig.Rs485Mode) mTrace.Record(kRtsLow, static_cast<uint8_t>(TTxState::FrameEnd));
  return true;
}

bool TLineProtocol::SendFrame(const TFrame& frame) { return SendBytes(line485::EncodeFrame(frame), true); }

// mMode turns to DNC before ApplyLine, so the DNC speed is the one applied. If the port then
// refuses that speed, the mode already reads DNC and mAddress keeps the old address. A switch is
// traced on a mode change or a new address.
bool TLineProtocol::EnterDnc(uint8_t address) {
  if (mMode != kModeDnc) {
    // Told at the speed the modules listen at now; they follow to the DNC speed after it.
    if (!SendFrame(TFrame{line485::kBroadcast, line485::kDncMode, 0, {}})) return false;
    mTrace.Record(kCompletion, 1);
    mMode = kModeDnc;
    if (!ApplyLine()) return false;
    mTrace.Record(kSwitchToDnc, address);
  } else if (address != mAddress) {
    mTrace.Record(kSwitchToDnc, address);
  }
  mAddress = address;
  return true;
}

// The mode frame names mAddress, the module of the last block (0 before any block). If the send
// fails the mode stays as it was, so the next call tries again.
bool TLineProtocol::EnterTerminal() {
  if (mMode == kModeTerminal) return true;
  mTrace.Record(kSwitchToTerminal, mMode);
  if (!SendFrame(TFrame{mAddress, line485::kTerminalMode, 0, {}})) return false;
  mMode = kModeTerminal;
  return ApplyLine();
}

void TLineProtocol::DropPartial() {
  const size_t dropped = mDecoder.Abandon();
  // The trace holds one byte, so 300 dropped bytes show as 255.
  if (dropped) mTrace.Record(kFifoCleared, static_cast<uint8_t>(std::min<size_t>(dropped, 255)));
}

// Each byte is traced with the decoder state it arrived in, taken before Feed changes it. Terminal
// bytes are kept only in terminal mode and below kTerminalBufferMax; beyond that the newest are
// lost.
void TLineProtocol::Take(const uint8_t* data, size_t count, std::vector<TRxResult>& results) {
  mTrace.Record(kInterrupt, 4);
  for (size_t i = 0; i < count; ++i) {
    mTrace.Record(kCharReceived, data[i], static_cast<uint8_t>(mDecoder.State()));
    TRxResult r = mDecoder.Feed(data[i]);
    switch (r.kind) {
      case TRxResult::Nothing: break;
      case TRxResult::TerminalByte:
        // Only the terminal module speaks outside frames, and only in terminal mode.
        if (mMode == kModeTerminal && mTerminal.size() < kTerminalBufferMax) mTerminal.push_back(r.byte);
        break;
      case TRxResult::Error:
        mTrace.RecordError(kReceiveError, static_cast<uint8_t>(r.errorState));
        results.push_back(std::move(r));
        break;
      case TRxResult::Frame: results.push_back(std::move(r)); break;
    }
  }
}

// A deadline of 0 takes only what is already there. mLastByte moves only when bytes came. A frame
// left open longer than CharTimeOutMs after its last byte is dropped, so a later frame starts
// clean.
void TLineProtocol::Poll() {
  uint8_t buffer[kReadChunk];
  std::vector<TRxResult> ignored;  // frames nobody waits for any more
  for (;;) {
    const long n = mPort.Read(buffer, sizeof buffer, 0);
    if (n <= 0) break;
    Take(buffer, static_cast<size_t>(n), ignored);
    mLastByte = mPort.Now();
    ignored.clear();
  }
  if (mDecoder.InFrame() && mPort.Now() - mLastByte > int64_t{mConfig.CharTimeOutMs} * kNsPerMs) DropPartial();
}

// Waits against the ACK deadline until an ACK comes, then against the answer deadline.
// AckTimeOutMs 0 means the answer deadline alone. Inside a frame the character timeout from the
// last byte also applies. Example: answer 1000 ms, ACK 100 ms, character 20 ms, with frame bytes
// up to 50 ms: that read ends at 70 ms.
TLineProtocol::TOutcome TLineProtocol::Await(uint8_t address, uint8_t sequence, uint8_t type, size_t answerLength,
                                            uint8_t* block) {
  const int64_t start = mPort.Now();
  const int64_t answerDeadline = start + int64_t{mConfig.AnswerTimeOutMs} * kNsPerMs;
  const int64_t ackDeadline =
      mConfig.AckTimeOutMs ? std::min(answerDeadline, start + int64_t{mConfig.AckTimeOutMs} * kNsPerMs) : answerDeadline;
  const int64_t charTimeOut = int64_t{mConfig.CharTimeOutMs} * kNsPerMs;
  bool acked = false;
  uint8_t buffer[kReadChunk];
  std::vector<TRxResult> results;
  for (;;) {
    const int64_t limit = acked ? answerDeadline : ackDeadline;
    const bool inFrame = mDecoder.InFrame();
    const int64_t deadline = inFrame ? std::min(limit, mLastByte + charTimeOut) : limit;
    const long n = mPort.Read(buffer, sizeof buffer, deadline);
    if (n < 0) return TOutcome::LineFailed;
    const int64_t now = mPort.Now();
    if (n == 0) {
      // A read that ends before the limit while in a frame can only have hit the character
      // timeout. After Abandon the decoder is out of the frame, so the next read waits for the
      // limit again.
      if (now < limit && inFrame) {
        // The line paused inside a frame: whatever it was, it is lost.
        mTrace.RecordError(kReceiveError, static_cast<uint8_t>(mDecoder.State()));
        mDecoder.Abandon();
        continue;
      }
      // The ACK or answer limit has passed.
      mTrace.RecordError(kReceiveTimeOut);
      return TOutcome::TimedOut;
    }
    mLastByte = now;
    results.clear();
    Take(buffer, static_cast<size_t>(n), results);
    // Results are handled in arrival order. Once one of them ends the call, later results of the
    // same read are not looked at.
    for (const TRxResult& r : results) {
      const TFrame& f = r.frame;
      // Other errors (escape, length, header check, or a CRC error of another frame) are skipped,
      // and the wait goes on.
      if (r.kind == TRxResult::Error) {
        // A broken frame of our module on our block: ask again rather than wait.
        if (r.error == line485::TRxError::Crc && f.address == address && f.sequence == sequence) return TOutcome::Retry;
        continue;
      }
      if (f.address != address || f.sequence != sequence) continue;  // late, or not for us
      // An ACK only moves the wait to the answer deadline; repeated ACKs are traced once.
      if (f.kind == line485::kAck) {
        if (!acked) mTrace.Record(kAckReceived);
        acked = true;
      } else if (f.kind == line485::kNak) {
        return TOutcome::Retry;
      } else if (f.kind == line485::kAnswer) {
        // A status-0 answer must carry exactly answerLength data bytes, so answerLength 5 needs an
        // 8-byte payload. A refusal may have any length past its 3-byte head. A wrong DNC type
        // also asks again.
        const std::vector<uint8_t>& p = f.payload;
        if (p.size() < line485::kAnswerHead || p[2] != type ||
            (p[0] == 0 && p.size() != line485::kAnswerHead + answerLength)) {
          mTrace.RecordError(kReceiveError, static_cast<uint8_t>(line485::TRxState::BodyDle));
          return TOutcome::Retry;
        }
        mTrace.Record(kBlockReceived);
        // The ACK goes out before the status is read, so refused answers are acknowledged too.
        if (mConfig.AckAnswers) {
          mTrace.Record(kAckSent);
          if (!SendFrame(TFrame{address, line485::kAck, sequence, {}})) return TOutcome::LineFailed;
        }
        if (p[0] != 0) return TOutcome::Refused;
        // The status byte is not copied; the axis and the answer data go into the block.
        block[dncblock::AnswerAxis] = p[1];
        std::memcpy(block + dncblock::SubType, p.data() + line485::kAnswerHead, answerLength);
        return TOutcome::Answered;
      }
    }
  }
}

// Checks the type and address before counting the command. Poll runs first, so bytes that were
// already waiting cannot be taken as this block's answer.
DWORD TLineProtocol::Exchange(uint8_t* block) {
  const uint8_t address = block[dncblock::Address];
  const uint8_t type = block[dncblock::Type];
  const std::optional<uint8_t> requestLength = dnc::DncRequestLength(type);
  const std::optional<uint8_t> answerLength = dnc::DncAnswerLength(type);
  if (!requestLength || !answerLength || address < line485::kFirstModule) return ERROR_INVALID_PARAMETER;
  ++mStatistics.commands;
  Poll();  // what came before belongs to the terminal, or to nobody
  if (!EnterDnc(address)) {
    ++mStatistics.errors;
    return ERROR_GEN_FAILURE;
  }
  // The sequence advances per block, not per attempt, so every repeat carries the same number and
  // late answers to an earlier block are ignored. It wraps from 255 to 0. The payload runs from
  // the Type byte to requestLength bytes past SubType.
  TFrame request{address, line485::kRequest, ++mSequence, {}};
  request.payload.assign(block + dncblock::Type, block + dncblock::SubType + *requestLength);
  // With the single-attempt flag there is 1 attempt; otherwise Repeats 2 gives 3.
  const unsigned attempts = (block[dncblock::Flag] & kDncFlagSingleAttempt) ? 1u : 1u + mConfig.Repeats;
  mTrace.Record(kBlockSendStart);
  for (unsigned attempt = 1; attempt <= attempts; ++attempt) {
    mTrace.Record(kAttempt, static_cast<uint8_t>(attempt));
    if (attempt > 1) {
      ++mStatistics.repeats;
      // A module that missed the mode switch hears it again before the block.
      mTrace.Record(kDncReinit);
      if (!SendFrame(TFrame{line485::kBroadcast, line485::kDncMode, 0, {}})) break;
      mTrace.Record(kCompletion, 1);
    }
    // A frame cut off before this attempt cannot merge with the coming answer.
    DropPartial();
    if (!SendFrame(request)) break;
    switch (Await(address, request.sequence, type, *answerLength, block)) {
      case TOutcome::Answered: mTrace.Record(kCompletion, 2); return ERROR_SUCCESS;
      case TOutcome::Refused: ++mStatistics.errors; return ERROR_INVALID_DATA;
      case TOutcome::LineFailed: ++mStatistics.errors; return ERROR_GEN_FAILURE;
      case TOutcome::Retry:
      case TOutcome::TimedOut: break;
    }
    // Only the last attempt turns Retry or TimedOut into ERROR_IO_DEVICE.
    if (attempt == attempts) {
      ++mStatistics.errors;
      return ERROR_IO_DEVICE;
    }
  }
  // Reached only through a break, when a send failed.
  ++mStatistics.errors;
  return ERROR_GEN_FAILURE;
}

// A count of 0 still switches to terminal mode. written is set only after the whole escaped line
// was written.
DWORD TLineProtocol::WriteTerminal(const uint8_t* data, size_t count, size_t& written) {
  written = 0;
  if (!EnterTerminal()) return ERROR_GEN_FAILURE;
  if (count == 0) return ERROR_SUCCESS;
  std::vector<uint8_t> line;
  line485::AppendTerminal(line, data, count);
  if (!SendBytes(line, false)) return ERROR_GEN_FAILURE;
  written = count;
  return ERROR_SUCCESS;
}

// Poll collects the waiting bytes first; they leave the queue oldest first, and at most capacity
// of them.
DWORD TLineProtocol::ReadTerminal(uint8_t* out, size_t capacity, size_t& read) {
  read = 0;
  if (!EnterTerminal()) return ERROR_GEN_FAILURE;
  Poll();
  read = std::min(capacity, mTerminal.size());
  std::copy_n(mTerminal.begin(), read, out);
  mTerminal.erase(mTerminal.begin(), mTerminal.begin() + static_cast<std::ptrdiff_t>(read));
  return ERROR_SUCCESS;
}
