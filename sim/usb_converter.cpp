// TSimUsbConverter: the converter's firmware and its CNC, telegram by telegram, with the mode
// machine of converter and CNC and the system loader's block commands.

#include "sim/usb_converter.h"

#include <algorithm>
#include <cstring>

#include "core/dnc_tables.h"
#include "platform/byte_order.h"
#include "usb/converter_protocol.h"

using namespace usbconv;

TSimUsbConverter::TSimUsbConverter(TSimModuleBus& bus, uint8_t cnc, uint8_t terminalAxis)
    : mBus(bus), mCnc(cnc), mTerminalAxis(terminalAxis) {}

void TSimUsbConverter::Reset() {
  mMode = mCncMode = TSimConverterMode::Terminal;
  mIn.clear();
  mRawTerminal = false;
}

void TSimUsbConverter::SetFaults(const TSimConverterFaults& faults) {
  mFaults = faults;
  mRandom.seed(faults.seed);
}

// Returns true with the given chance out of 100: a draw is uniform over 0..99, so 0 never fires
// and 100 or more always fires; a zero percent consumes no random number, so the sequence for a
// seed depends only on the nonzero settings.
bool TSimUsbConverter::Draw(uint32_t percent) {
  if (percent == 0) return false;
  return std::uniform_int_distribution<uint32_t>(0, 99)(mRandom) < percent;
}

TSimConverterMode TSimUsbConverter::CncMode(uint32_t nowMs) {
  // The CNC's DNC mode lapses lazily when it is read: with mLastDncMs 1000 and nowMs 7000 the
  // difference is 6000, so it falls back to terminal; unsigned subtraction keeps this right across
  // a wrap of the millisecond counter.
  if (mCncMode == TSimConverterMode::Dnc && nowMs - mLastDncMs >= kSimCncDncHoldMs) mCncMode = TSimConverterMode::Terminal;
  return mCncMode;
}

void TSimUsbConverter::HostWrite(std::span<const uint8_t> bytes, uint32_t nowMs) {
  if (bytes.empty()) return;
  // Any transfer not starting with the telegram mark is raw terminal input, and later output is
  // then sent back raw.
  if (bytes[0] != kTelegramMark) {
    Terminal(bytes, true);
    return;
  }
  // A lone mark byte carries no type and is dropped.
  if (bytes.size() < 2) return;
  switch (bytes[1]) {
    case kTerminalTelegram: Terminal(bytes.subspan(2), false); break;
    case kDncTelegram: Dnc(bytes, nowMs); break;
    case kSystemTelegram: System(bytes, nowMs); break;
    case kInternalTelegram: Internal(bytes, nowMs); break;
    default: break;  // not a telegram the converter knows: nothing happens
  }
}

// Faults are applied in order: lost first, then wrong, then the 0x80 prefix, which is added to DNC
// answers only.
void TSimUsbConverter::Answer(std::vector<uint8_t> t, bool dnc) {
  if (Draw(mFaults.lostPercent)) return;
  if (Draw(mFaults.wrongPercent)) {
    // A long DNC answer loses its last byte so its length is wrong; a 3-byte DNC error answer or
    // any other answer gets its last byte replaced instead.
    if (dnc && t.size() > 3) t.pop_back();  // a wrong length
    else t.back() = 0x7F;                   // a result nobody expects
  }
  if (dnc && Draw(mFaults.prefix80Percent)) t.insert(t.begin(), kRepairPrefix);
  mIn.push_back(std::move(t));
}

void TSimUsbConverter::Internal(std::span<const uint8_t> t, uint32_t nowMs) {
  ++mInternalTelegrams;
  if (t.size() < 3) return;
  const uint8_t cmd = t[2];
  uint8_t result = 0;
  const bool inLoader = mMode == TSimConverterMode::Sysloader;
  switch (cmd) {
    case kInternalDncMode: {
      // A missing axis byte gives axis 0.
      const uint8_t axis = t.size() >= 4 ? static_cast<uint8_t>(t[3] - kDncModeCncOffset) : 0;
      auto lock = mBus.Lock();
      // A switch is refused in the loader or when the telegram lacks the baud byte at t[4].
      if (inLoader || t.size() < 5) {
        result = kSimConvNotInMode;
      } else if (!mBus.Find(mCnc, axis)) {
        result = kSimSysNoCnc;
      } else {
        // Converter and CNC enter DNC mode together, the hold timer starts, and later terminal and
        // system telegrams go to this axis.
        mMode = mCncMode = TSimConverterMode::Dnc;
        mLastDncMs = nowMs;
        mTerminalAxis = axis;
        mBaudCode = t[4];
      }
      break;
    }
    case kInternalTerminalMode:
      if (inLoader) result = kSimConvNotInMode;
      else mMode = TSimConverterMode::Terminal;
      break;
    case kInternalSysloader:
      // The loader can be entered only when both converter and CNC are in terminal mode, so within
      // 6 s of the last DNC telegram it is refused.
      if (mMode != TSimConverterMode::Terminal || CncMode(nowMs) != TSimConverterMode::Terminal) {
        result = kSimConvNotInMode;
      } else {
        mMode = mCncMode = TSimConverterMode::Sysloader;
      }
      break;
    case kInternalLeaveSysloader:
      if (!inLoader) result = kSimConvNotInMode;
      else mMode = mCncMode = TSimConverterMode::Terminal;
      break;
    default: result = kSimSysUnknown; break;
  }
  Answer({kTelegramMark, kInternalTelegram, static_cast<uint8_t>(cmd | kInternalAnswerFlag), result}, false);
}

void TSimUsbConverter::Dnc(std::span<const uint8_t> t, uint32_t nowMs) {
  ++mDncTelegrams;
  // The CNC listens only in DNC mode; a garbled request is not answered.
  if (mMode != TSimConverterMode::Dnc || CncMode(nowMs) != TSimConverterMode::Dnc) return;
  // The checksum byte is the negated sum of everything from the third byte up to itself; a short
  // or garbled telegram gets no answer at all.
  if (t.size() < kDncHeadSize + 1 || NegSum8(t.subspan(2, t.size() - 3)) != t.back()) return;
  // Any well-formed telegram renews the hold, even one answered with an error below.
  mLastDncMs = nowMs;
  const uint8_t type = t[4];
  const std::optional<uint8_t> requestLength = dnc::DncRequestLength(type);
  const std::optional<uint8_t> answerLength = dnc::DncAnswerLength(type);
  if (!requestLength || !answerLength) {
    Answer({kTelegramMark, kDncTelegram, ST_ILL_CMD}, true);
    return;
  }
  if (t.size() != *requestLength + kDncHeadSize + 1u) {
    Answer({kTelegramMark, kDncTelegram, ST_ILL_LEN}, true);
    return;
  }
  TJ5_DRV_DNC_PARAMS p;
  std::memset(&p, 0, sizeof p);
  p.Cnc = mCnc;
  // Telegrams carry the bus address, which is the axis plus 2.
  p.Axis = static_cast<uint8_t>(t[kDncAddressOffset] - 2);
  p.Type = type;
  // The request bytes are laid into the parameter block starting at SubType, and the module's
  // answer is read back from the same block.
  std::memcpy(&p.SubType, t.data() + kDncHeadSize, *requestLength);
  const TSimAnswer a = mBus.Execute(p);
  // A missing or unknown module leaves the host waiting, as on a real line.
  if (a.status == ST_TIME_OUT || a.status == ST_ILL_AXIS) return;  // nobody answered
  if (a.status != ST_OK) {
    Answer({kTelegramMark, kDncTelegram, a.status}, true);
    return;
  }
  const uint8_t* block = reinterpret_cast<const uint8_t*>(&p);
  std::vector<uint8_t> answer{kTelegramMark, kDncTelegram};
  // Per the header, these are the axis, answer axis, the two type bytes and answerLength answer
  // bytes.
  answer.insert(answer.end(), block + 2, block + 6 + *answerLength);
  answer.push_back(NegSum8(std::span<const uint8_t>(answer).subspan(2)));
  Answer(std::move(answer), true);
  // The answer is queued first, then the CNC leaves DNC mode at once.
  if (type == LadeFunktion && p.SubType == F_Set_Terminal_Mode) mCncMode = TSimConverterMode::Terminal;
}

void TSimUsbConverter::SystemAnswer(uint8_t cmd, uint8_t result) {
  Answer({kTelegramMark, kSystemTelegram, cmd, result}, false);
}

void TSimUsbConverter::System(std::span<const uint8_t> t, uint32_t nowMs) {
  (void)nowMs;
  ++mSystemTelegrams;
  if (t.size() < kSysHeaderSize + 1 || t[2] != kSystemMark) return;
  const uint8_t cmd = t[3];
  // Outside the loader the mode error is answered before the checksum is checked.
  if (mMode != TSimConverterMode::Sysloader) return SystemAnswer(cmd, kSimSysNotInLoader);
  if (NegSum8(t.subspan(4, t.size() - 5)) != t.back()) return SystemAnswer(cmd, kSimSysBadChecksum);
  const uint32_t argument = dnc::GetU32(t.data() + 4);
  const std::span<const uint8_t> data = t.subspan(kSysHeaderSize, t.size() - kSysHeaderSize - 1);
  auto lock = mBus.Lock();
  TSimAxisModule* cnc = mBus.Find(mCnc, mTerminalAxis);
  if (!cnc) return SystemAnswer(cmd, kSimSysNoCnc);
  switch (cmd) {
    case kSysClearBlock:
      // A cleared block reads back as all 0xFF.
      cnc->WriteDump(Dmp_SysBlock, argument, std::vector<uint8_t>(kSysBlockSize, 0xFF));
      return SystemAnswer(cmd, kSysOk);
    case kSysWriteBlock:
      // Data shorter than a block is written as given; only longer data is refused.
      if (data.size() > kSysBlockSize) return SystemAnswer(cmd, kSimSysTooLong);
      cnc->WriteDump(Dmp_SysBlock, argument, data);
      return SystemAnswer(cmd, kSysOk);
    case kSysReadBlock:
      return ReadBlock(*cnc, argument);
    case kSysExitLoader:
      mCncMode = TSimConverterMode::Terminal;
      // Argument 1 also puts the CNC into BA_MODE_0.
      if (argument == 1) cnc->SetMode(BA_MODE_0);  // the CNC resets
      return SystemAnswer(cmd, kSysOk);
    default:
      return SystemAnswer(cmd, kSimSysUnknown);
  }
}

// The 256 bytes and their sum at offset 256, in chunks 00 03 32 C offset data.
void TSimUsbConverter::ReadBlock(TSimAxisModule& cnc, uint32_t address) {
  std::vector<uint8_t> block = cnc.ReadDump(Dmp_SysBlock, address, kSysBlockSize);
  // A short read is padded with 0xFF, and the sum byte makes 257 bytes.
  block.resize(kSysBlockSize, 0xFF);
  block.push_back(Sum8(block));
  // The chunk holding offset 256 must start at an offset a byte can tell.
  const size_t chunk = std::max<size_t>(mChunkSize, 2);
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t at = 0; at < block.size(); at += chunk) {
    const size_t n = std::min(chunk, block.size() - at);
    // Each chunk is mark, type, command, byte count, then the low byte of its offset.
    std::vector<uint8_t> c{kTelegramMark, kSystemTelegram, kSysReadBlock, static_cast<uint8_t>(n), static_cast<uint8_t>(at)};
    c.insert(c.end(), block.begin() + static_cast<long>(at), block.begin() + static_cast<long>(at + n));
    chunks.push_back(std::move(c));
  }
  if (mChunksReversed) std::reverse(chunks.begin(), chunks.end());
  for (auto& c : chunks) Answer(std::move(c), false);
}

void TSimUsbConverter::Terminal(std::span<const uint8_t> chars, bool raw) {
  // Terminal input reaches the CNC only while the converter is in terminal mode.
  if (mMode != TSimConverterMode::Terminal) return;
  mRawTerminal = raw;
  auto lock = mBus.Lock();
  TSimAxisModule* cnc = mBus.Find(mCnc, mTerminalAxis);
  if (!cnc) return;
  for (uint8_t c : chars) cnc->ReceiveTerminalByte(c);
}

std::optional<std::vector<uint8_t>> TSimUsbConverter::NextIn(uint32_t nowMs) {
  (void)nowMs;
  // Queued answers always come before terminal output.
  if (!mIn.empty()) {
    std::vector<uint8_t> block = std::move(mIn.front());
    mIn.pop_front();
    return block;
  }
  if (mMode != TSimConverterMode::Terminal) return std::nullopt;
  auto lock = mBus.Lock();
  TSimAxisModule* cnc = mBus.Find(mCnc, mTerminalAxis);
  if (!cnc || cnc->PendingTerminalOutput() == 0) return std::nullopt;
  // Raw output is taken in blocks of up to 64 characters; telegram output is limited to
  // kTerminalTelegramMax.
  const std::string out = cnc->TakeTerminalOutput(mRawTerminal ? 64 : kTerminalTelegramMax);
  std::vector<uint8_t> block;
  if (!mRawTerminal) block = {kTelegramMark, kTerminalTelegram};
  block.insert(block.end(), out.begin(), out.end());
  return block;
}
