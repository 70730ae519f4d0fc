// The simulated module end of the RS-485 line: requests to the axis modules, mode frames, the
// terminal stream, the system loader, and the faults a real line shows.

#include "sim/rs485_line.h"

#include <algorithm>
#include <cstring>

#include "core/dnc_tables.h"

using namespace line485;

namespace {

// The last four bytes typed at the terminal module are compared against this sequence, and a match
// starts a system loader for that module.
const std::vector<uint8_t> kLoaderEntry{0x1B, 0x1B, '1', '4'};

// Counts down one of the "next N requests" fault counters: while it is non-zero it returns true
// and takes one, so lostNext = 2 loses exactly the next two requests.
bool Consume(uint32_t& count) {
  if (count == 0) return false;
  --count;
  return true;
}

}  // namespace

// The generator is seeded from the faults, so the same seed and counts draw the same faults again.
TSimRs485Line::TSimRs485Line(TSimModuleBus& bus, uint8_t cnc, TSimLineFaults faults)
    : mBus(bus), mCnc(cnc), mFaults(faults), mRandom(faults.seed) {}

// Address kFirstModule + n is axis n of this CNC. A module configured as absent is treated like a
// missing one and never answers.
TSimAxisModule* TSimRs485Line::Module(uint8_t address) {
  if (address < kFirstModule) return nullptr;
  TSimAxisModule* m = mBus.Find(mCnc, static_cast<uint8_t>(address - kFirstModule));
  return m && !m->config.absent ? m : nullptr;
}

// Only queues the bytes; Take releases them once their time has come.
void TSimRs485Line::Send(std::vector<uint8_t> bytes, uint32_t atMs) { mDue.push_back({atMs, std::move(bytes)}); }

// Counted faults come first, in the fixed order Lost, Corrupt, Late, Nak, Noise. The random share
// is drawn only when all counts are zero, and a zero percentage takes no number from the
// generator. With randomPercent 10, a draw of 0..9 picks 1..5, cast onto the enum values
// Lost..Noise.
TSimRs485Line::TFault TSimRs485Line::Draw() {
  if (Consume(mFaults.lostNext)) return TFault::Lost;
  if (Consume(mFaults.corruptNext)) return TFault::Corrupt;
  if (Consume(mFaults.lateNext)) return TFault::Late;
  if (Consume(mFaults.nakNext)) return TFault::Nak;
  if (Consume(mFaults.noiseNext)) return TFault::Noise;
  if (mFaults.randomPercent == 0 || std::uniform_int_distribution<uint32_t>(0, 99)(mRandom) >= mFaults.randomPercent) {
    return TFault::None;
  }
  return static_cast<TFault>(std::uniform_int_distribution<int>(1, 5)(mRandom));
}

// The bus stays locked for the whole batch. The decoder keeps its state between calls, so a frame
// may be split across several Receive calls.
void TSimRs485Line::Receive(const uint8_t* data, size_t count, uint32_t nowMs, uint32_t baud) {
  auto lock = mBus.Lock();
  for (size_t i = 0; i < count; ++i) {
    TRxResult r = mDecoder.Feed(data[i]);
    switch (r.kind) {
      case TRxResult::Nothing: break;
      case TRxResult::TerminalByte: TerminalByte(r.byte, nowMs, baud); break;
      case TRxResult::Frame: Frame(r.frame, nowMs); break;
      case TRxResult::Error:
        // A broken request whose head is sound: its module asks for it again.
        if (r.error == TRxError::Crc && r.frame.kind == kRequest && Module(r.frame.address)) {
          Send(EncodeFrame({r.frame.address, kNak, r.frame.sequence, {}}), nowMs);
        }
        break;
    }
  }
}

// A terminal mode frame chooses the module whose terminal gets the bytes. It clears the escape
// window so that a partial loader entry left from before cannot complete.
void TSimRs485Line::Frame(const TFrame& f, uint32_t nowMs) {
  switch (f.kind) {
    case kDncMode: mTerminalMode = false; break;
    case kTerminalMode:
      mTerminalMode = true;
      mTerminalAddress = f.address;
      mEscape.clear();
      break;
    case kRequest: Request(f, nowMs); break;
    default: break;  // the driver's acknowledgements, other modules' frames
  }
}

void TSimRs485Line::Request(const TFrame& f, uint32_t nowMs) {
  TSimAxisModule* module = Module(f.address);
  // A module in its loader runs no firmware that could answer.
  if (!module || LoaderActive(f.address) || f.payload.size() < kRequestHead) return;
  // Counts every request that reaches a present module, including those that are then lost or
  // NAKed.
  ++mRequests;
  const TFault fault = Draw();
  // Lost and Nak return before the kept answer is touched, so the driver's repeat gets executed.
  if (fault == TFault::Lost) return;
  if (fault == TFault::Nak) {
    Send(EncodeFrame({f.address, kNak, f.sequence, {}}), nowMs);
    return;
  }
  // One kept reply per address. A repeat with the same sequence resends the stored bytes without
  // executing again; an empty reply forces execution even for sequence 0.
  TKept& kept = mKept[f.address];
  if (kept.reply.empty() || kept.sequence != f.sequence) {
    const uint8_t type = f.payload[0];
    const std::optional<uint8_t> requestLength = dnc::DncRequestLength(type);
    const std::optional<uint8_t> answerLength = dnc::DncAnswerLength(type);
    TJ5_DRV_DNC_PARAMS params{};
    params.Cnc = mCnc;
    params.Axis = static_cast<uint8_t>(f.address - kFirstModule);
    params.Type = type;
    // The request data after the head goes into params from SubType on, bounded by kDncParamsSize
    // - 6 bytes.
    std::memcpy(&params.SubType, f.payload.data() + kRequestHead,
                std::min<size_t>(f.payload.size() - kRequestHead, kDncParamsSize - 6));
    // An unknown type, or a payload whose length differs from the table's request length, is
    // answered ST_ILL_CMD without executing.
    uint8_t status = ST_ILL_CMD;
    if (requestLength && f.payload.size() == kRequestHead + *requestLength) {
      status = mBus.Execute(params).status;
      if (status == ST_TIME_OUT || status == ST_ILL_AXIS) return;  // the module stays silent
    }
    TFrame answer{f.address, kAnswer, f.sequence, {}};
    // Answer data is sent only on ST_OK. It is the table's answer length, copied from params
    // starting at SubType.
    const size_t data = status == ST_OK ? *answerLength : 0;
    answer.payload.resize(kAnswerHead + data);
    answer.payload[0] = status;
    answer.payload[1] = params.AnswerAxis;
    answer.payload[2] = type;
    if (data) std::memcpy(&answer.payload[kAnswerHead], &params.SubType, data);
    kept.sequence = f.sequence;
    // The reply is kept as sent: the ACK frame followed by the answer frame.
    kept.reply = EncodeFrame({f.address, kAck, f.sequence, {}});
    AppendFrame(kept.reply, answer);
  }
  std::vector<uint8_t> reply = kept.reply;
  uint32_t at = nowMs;
  // Only the copy is damaged; the kept reply stays sound for the repeat.
  if (fault == TFault::Corrupt) {
    // A byte of the answer's CRC or data, one that stays clear of the framing.
    for (size_t i = reply.size() - 3; i > 12; --i) {
      if (reply[i] != DLE && reply[i - 1] != DLE && (reply[i] ^ 0x01) != DLE) {
        reply[i] ^= 0x01;
        break;
      }
    }
  } else if (fault == TFault::Late) {
    // ACK and answer are both delayed by lateMs.
    at += mFaults.lateMs;
  } else if (fault == TFault::Noise) {
    // One to eight random bytes are queued at the same time as the reply. The stable sort in Take
    // keeps them ahead of it.
    std::vector<uint8_t> noise(std::uniform_int_distribution<size_t>(1, 8)(mRandom));
    for (uint8_t& b : noise) b = static_cast<uint8_t>(mRandom());
    Send(std::move(noise), at);
  }
  Send(std::move(reply), at);
}

void TSimRs485Line::TerminalByte(uint8_t b, uint32_t nowMs, uint32_t baud) {
  if (!mTerminalMode) return;  // nobody listens to a terminal in DNC mode
  TSimAxisModule* module = Module(mTerminalAddress);
  if (!module) return;
  auto loader = mLoaders.find(mTerminalAddress);
  if (loader != mLoaders.end()) {
    if (baud != kSimLoaderBaud) return;  // at another speed the loader hears garbage
    std::vector<uint8_t> answer = loader->second->Receive(&b, 1, nowMs);
    if (!answer.empty()) {
      std::vector<uint8_t> line;
      AppendTerminal(line, answer.data(), answer.size());
      Send(std::move(line), nowMs);
    }
    // After the loader exits it is removed, and later bytes reach the firmware again.
    if (loader->second->Exited()) mLoaders.erase(loader);
    return;
  }
  module->ReceiveTerminalByte(b);
  mEscape.push_back(b);
  // A sliding window of the last four bytes typed.
  if (mEscape.size() > kLoaderEntry.size()) mEscape.erase(mEscape.begin());
  if (mEscape == kLoaderEntry) {
    // The firmware stops for the loader: what it had still to print is lost.
    module->TakeTerminalOutput(SIZE_MAX);
    auto created = std::make_unique<TSimSysLoader>(*module, kSimLoaderReadSize);
    // The new loader gets its own copy of the refusal count; mFaults is not decremented, so every
    // new loader starts with the same count.
    created->refuseNext = mFaults.loaderRefuseNext;
    mLoaders[mTerminalAddress] = std::move(created);
    mEscape.clear();
  }
}

// Order of output: blocks that loaders finish after a quiet gap, then due bytes in time order,
// then at most 256 characters of terminal output. Times are compared as signed 32-bit differences
// so that wrap-around of the millisecond counter is tolerated: atMs 0xFFFFFFF0 is due at nowMs
// 0x10.
std::vector<uint8_t> TSimRs485Line::Take(uint32_t nowMs) {
  auto lock = mBus.Lock();
  std::vector<uint8_t> out;
  for (auto& [address, loader] : mLoaders) {
    const std::vector<uint8_t> answer = loader->Quiet(nowMs);
    if (!answer.empty()) AppendTerminal(out, answer.data(), answer.size());
  }
  std::stable_sort(mDue.begin(), mDue.end(), [](const TDue& a, const TDue& b) {
    return static_cast<int32_t>(a.atMs - b.atMs) < 0;
  });
  while (!mDue.empty() && static_cast<int32_t>(nowMs - mDue.front().atMs) >= 0) {
    out.insert(out.end(), mDue.front().bytes.begin(), mDue.front().bytes.end());
    mDue.erase(mDue.begin());
  }
  if (mTerminalMode && !LoaderActive(mTerminalAddress)) {
    if (TSimAxisModule* module = Module(mTerminalAddress)) {
      const std::string text = module->TakeTerminalOutput(256);
      AppendTerminal(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
  }
  return out;
}

// The smallest wait over queued bytes and over loaders holding an unfinished block (last byte plus
// kSimLoaderGapMs). Anything overdue gives 0.
int TSimRs485Line::NextDueMs(uint32_t nowMs) const {
  int next = -1;
  auto consider = [&](uint32_t atMs) {
    const int32_t in = std::max<int32_t>(0, static_cast<int32_t>(atMs - nowMs));
    if (next < 0 || in < next) next = in;
  };
  for (const TDue& d : mDue) consider(d.atMs);
  for (const auto& [address, loader] : mLoaders) {
    if (loader->Waiting()) consider(loader->LastByteMs() + kSimLoaderGapMs);
  }
  return next;
}
