// TSimAxisModule: the simulated servo-axis module every transport simulation and the in-process
// server hand DNC telegrams to; it keeps the axis's memories, mode, handles and terminal.

#include "sim/axis_module.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "core/dnc_tables.h"

using dnc::GetU16;
using dnc::GetU32;
using dnc::PutU16;
using dnc::PutU32;

namespace {

// Reads in DoDaten, DoDump and DoNut zero the rest of this span after their data, so an answer
// carries none of the request's leftover bytes.
constexpr size_t kMaxChunk = 128;          // data bytes of one Lade/Lese telegram
constexpr uint64_t kDataLimit = 0x10000;   // u16 offsets
constexpr uint64_t kDumpLimit = 0x100000000ull;
// Upper bound of the clamp on the answer length in Execute.
constexpr size_t kMaxAnswer = kDncParamsSize - 6;  // block bytes from SubType on
constexpr size_t kDebugBytes = 16;
constexpr uint8_t kNutMaxWords = 32;
constexpr uint16_t kTerminalHandle = 124;
constexpr uint8_t kSysMemoryKind = Dmp_Dump;  // Dmp_SysBlock writes what Dmp_Dump reads back

// Offsets inside Data (record offset - 10).
constexpr size_t kHandleIndex = 2;
// Data 0..1 hold the handle word and 2..3 the index, so the value starts here.
constexpr size_t kHandleValue = 4;
// The u16 res follows the u32 fkt at Data 0.
constexpr size_t kNutRes = 4;

// Bus data travel as 16 bytes from SubType on.
void GetFromSubType(const TJ5_DRV_DNC_PARAMS& p, std::array<uint8_t, 16>& out) {
  // SubType, Count and the first 14 Data bytes make up the 16 bus bytes; this copies them out of
  // the block, the Lade direction.
  out[0] = p.SubType;
  out[1] = p.Count;
  std::memcpy(out.data() + 2, p.Data, 14);
}

// Writes the stored 16 bytes into the block, the Lese direction.
void PutFromSubType(TJ5_DRV_DNC_PARAMS& p, const std::array<uint8_t, 16>& in) {
  p.SubType = in[0];
  p.Count = in[1];
  std::memcpy(p.Data, in.data() + 2, 14);
}

}  // namespace

// ---- paged memory ------------------------------------------------------------------------------

void TSimAxisModule::TPagedMemory::Write(uint64_t offset, const uint8_t* src, size_t n) {
  // A write crossing a page boundary is split into parts per page; a page is created on first
  // write and prefilled with mFill, so its untouched bytes still read as the fill value.
  while (n > 0) {
    uint64_t page = offset / kPage;
    size_t at = static_cast<size_t>(offset % kPage);
    size_t part = std::min(n, kPage - at);
    auto it = mPages.find(page);
    if (it == mPages.end()) {
      it = mPages.emplace(page, std::array<uint8_t, kPage>{}).first;
      it->second.fill(mFill);
    }
    std::memcpy(it->second.data() + at, src, part);
    offset += part;
    src += part;
    n -= part;
  }
}

// Missing pages read as mFill without being created, so reading never grows the page map.
void TSimAxisModule::TPagedMemory::Read(uint64_t offset, uint8_t* dst, size_t n) const {
  while (n > 0) {
    uint64_t page = offset / kPage;
    size_t at = static_cast<size_t>(offset % kPage);
    size_t part = std::min(n, kPage - at);
    auto it = mPages.find(page);
    if (it == mPages.end()) {
      std::memset(dst, mFill, part);
    } else {
      std::memcpy(dst, it->second.data() + at, part);
    }
    offset += part;
    dst += part;
    n -= part;
  }
}

// ---- module ------------------------------------------------------------------------------------

TSimAxisModule::TSimAxisModule(uint8_t cnc, uint8_t axis) : mCnc(cnc), mAxis(axis & 0x7F) {
  // One memory per data kind up to D_EE_U_Data, and one per dump kind below Dmp_TermIn, which is
  // the terminal and has none; only the system memory starts filled with 0xFF, the rest with 0.
  for (uint8_t k = 0; k <= D_EE_U_Data; ++k) mData.emplace_back(0, kDataLimit);
  for (uint8_t k = 0; k < Dmp_TermIn; ++k) {
    mDumps.emplace_back(k == kSysMemoryKind ? 0xFF : 0, kDumpLimit);
  }
}

// An absent axis answers before anything is counted; otherwise the command is counted by Type even
// when a simulated time-out follows, and a pending mode is applied before dispatch so this very
// request can already see it.
TSimAnswer TSimAxisModule::Execute(TJ5_DRV_DNC_PARAMS& p, uint32_t nowMs) {
  if (config.absent) return {ST_ILL_AXIS, 0};
  ++mCounts[p.Type];
  // A lost request: the command has no effect, the block stays as it was sent.
  if (config.timeOutAlways) return {ST_TIME_OUT, 0};
  // Each call consumes one pending time-out until the count reaches zero.
  if (config.timeOutNext > 0) {
    --config.timeOutNext;
    return {ST_TIME_OUT, 0};
  }
  ApplyPendingMode(nowMs);

  // A Type not handled below keeps ST_ILL_CMD.
  uint8_t status = ST_ILL_CMD;
  switch (p.Type) {
    case LeseInfo: status = DoLeseInfo(p); break;
    case LadeDaten: status = DoDaten(p, true); break;
    case LeseDaten: status = DoDaten(p, false); break;
    case LadeFunktion: status = DoFunktion(p, nowMs); break;
    case LeseStatus: status = DoStatus(p); break;
    case DebugFkt: status = DoDebug(p); break;
    case LadeDumpDaten: status = DoDump(p, true); break;
    case LeseDumpDaten: status = DoDump(p, false); break;
    case LadeDumpNutDaten: status = DoNut(p, true); break;
    case LeseDumpNutDaten: status = DoNut(p, false); break;
    case LeseBusInData: PutFromSubType(p, mBusIn); status = ST_OK; break;
    case LadeBusInData: GetFromSubType(p, mBusIn); status = ST_OK; break;
    case LeseBusOutData: PutFromSubType(p, mBusOut); status = ST_OK; break;
    case LadeBusOutData: GetFromSubType(p, mBusOut); status = ST_OK; break;
    default: break;
  }
  // Set for every status reached here, errors included; the absent and time-out returns leave the
  // block untouched.
  p.AnswerAxis = mAxis;

  // Only ST_OK answers get a length: the table length for Type plus answerLengthDelta, clamped to
  // 0..kMaxAnswer, so a table length of 10 with a delta of -20 gives 0.
  size_t length = 0;
  if (status == ST_OK) {
    long l = static_cast<long>(dnc::DncAnswerLength(p.Type).value_or(0)) + config.answerLengthDelta;
    length = static_cast<size_t>(std::clamp<long>(l, 0, static_cast<long>(kMaxAnswer)));
  }
  return {status, length};
}

// The delay runs from the nowMs of the mode request and is applied only by a later Execute; a
// change pending at 4294967290 is 16 ms old at 10.
void TSimAxisModule::ApplyPendingMode(uint32_t nowMs) {
  // Unsigned difference, so a tick counter that wraps still measures the delay.
  if (mModePending && nowMs - mPendingSince >= config.modeDelayMs) {
    mMode = mPendingMode;
    mModePending = false;
  }
}

// Cancels any pending change so a later ApplyPendingMode cannot overwrite this mode.
void TSimAxisModule::SetMode(uint8_t mode) {
  mMode = mode;
  mModePending = false;
}

// Function numbers outside mFunctionData read as 0.
uint32_t TSimAxisModule::LastFunctionData(uint8_t function) const {
  return function < mFunctionData.size() ? mFunctionData[function] : 0;
}

// A new start resets the poll count, so the flash is busy for flashBusyPolls more S_Get_Flash
// polls.
void TSimAxisModule::StartFlash() {
  mFlashBusy = true;
  mFlashPollsLeft = config.flashBusyPolls;
  mFlashState = kFlashBusy;
}

// Count carries the current mode; the name goes as 8 raw bytes with no terminator.
uint8_t TSimAxisModule::DoLeseInfo(TJ5_DRV_DNC_PARAMS& p) {
  p.SubType = config.info.typ;
  p.Count = mMode;
  PutU32(p.Data, config.info.version);
  PutU32(p.Data + 4, config.info.date);
  std::memcpy(p.Data + 8, config.info.name.data(), 8);
  return ST_OK;
}

// SubType picks the memory and the u16 offset sits at Data 0; an oversized Count or a range
// outside the memory gives ST_ILL_LEN before any byte moves.
uint8_t TSimAxisModule::DoDaten(TJ5_DRV_DNC_PARAMS& p, bool load) {
  if (p.SubType > D_EE_U_Data) return ST_ILL_CMD;
  size_t n = p.Count;
  uint16_t offs = GetU16(p.Data);
  TPagedMemory& mem = mData[p.SubType];
  if (n > kMaxChunk || !mem.InRange(offs, n)) return ST_ILL_LEN;
  uint8_t* bytes = p.Data + kDncDataBytes16;
  if (load) {
    mem.Write(offs, bytes, n);
  } else {
    mem.Read(offs, bytes, n);
    std::memset(bytes + n, 0, kMaxChunk - n);
  }
  return ST_OK;
}

uint8_t TSimAxisModule::DoFunktion(TJ5_DRV_DNC_PARAMS& p, uint32_t nowMs) {
  // The data word is stored before the switch, so even a mode request answered ST_UNDEF or refused
  // is seen by LastFunctionData and S_Get_OSC_Mode.
  if (p.SubType > F_Set_BurnUser) return ST_ILL_CMD;
  if (p.Count > 4) return ST_ILL_LEN;
  mFunctionData[p.SubType] = GetU32(p.Data);
  switch (p.SubType) {
    case F_Set_Betriebsart: {
      uint8_t mode = p.Data[0];
      // An out-of-range mode is rejected before any configured refusal is looked at.
      if (mode > kLastBetriebsart) return ST_UNDEF;
      if (config.modeRefusal == TSimModeRefusal::AnswerStatus) return config.modeRefusalStatus;
      if (config.modeRefusal == TSimModeRefusal::IgnoreSilently) return ST_OK;
      // With no delay the mode changes at once; otherwise it stays pending and the answer is still
      // ST_OK.
      if (config.modeDelayMs == 0) {
        SetMode(mode);
      } else {
        mModePending = true;
        mPendingMode = mode;
        mPendingSince = nowMs;
      }
      return ST_OK;
    }
    case F_Set_Flash:
    case F_Set_BurnUser:
      StartFlash();
      return ST_OK;
    default:
      return ST_OK;
  }
}

// Each answer carries one byte: Count 1, the value in Data 0 and the next three bytes zeroed.
uint8_t TSimAxisModule::DoStatus(TJ5_DRV_DNC_PARAMS& p) {
  uint8_t value = 0;
  switch (p.SubType) {
    case S_Get_Betriebsart:
      value = mMode;
      break;
    case S_Get_OSC_Mode:
      value = static_cast<uint8_t>(mFunctionData[F_Set_OSC_Mode]);
      break;
    case S_Get_Flash:
      // With flashBusyPolls 2, the first two polls count down to 0 and report kFlashBusy, the
      // third clears busy and reports flashResult; kSimFlashForever never leaves busy.
      if (mFlashBusy) {
        if (mFlashPollsLeft == kSimFlashForever) {
          // stays busy
        } else if (mFlashPollsLeft > 0) {
          --mFlashPollsLeft;
        } else {
          mFlashBusy = false;
          mFlashState = config.flashResult;
        }
      }
      value = mFlashState;
      break;
    default:
      return ST_ILL_CMD;
  }
  p.Count = 1;
  p.Data[0] = value;
  std::memset(p.Data + 1, 0, 3);
  return ST_OK;
}

uint8_t TSimAxisModule::DoDebug(TJ5_DRV_DNC_PARAMS& p) {
  if (p.SubType > Dbg_Cmd_SetHandle) return ST_ILL_CMD;
  if (p.Count > kDebugBytes) return ST_ILL_LEN;
  switch (p.SubType) {
    case Dbg_Cmd_GetHandle:
    case Dbg_Cmd_SetHandle: {
      // The flag bit only selects the 8-byte form; the key is the handle without it in the high 16
      // bits and the index in the low 16, so narrow and wide access share one entry.
      uint16_t word = GetU16(p.Data);
      uint16_t index = GetU16(p.Data + kHandleIndex);
      bool wide = (word & kHandleWord8ByteFlag) != 0;
      uint16_t handle = word & static_cast<uint16_t>(~kHandleWord8ByteFlag);
      uint32_t key = (static_cast<uint32_t>(handle) << 16) | index;
      uint8_t* value = p.Data + kHandleValue;
      if (p.SubType == Dbg_Cmd_SetHandle) {
        // A narrow write to handle 124 index 0 is a terminal keystroke and is not stored.
        if (!wide && handle == kTerminalHandle && index == 0) {
          ReceiveTerminalByte(value[0]);
          return ST_OK;
        }
        std::array<uint8_t, 8> v{};
        // Wide values pass through ReverseWords16 on write and again on read; narrow ones keep 4
        // bytes with the rest zero.
        if (wide) {
          std::memcpy(v.data(), value, 8);
          dnc::ReverseWords16(v.data());
        } else {
          std::memcpy(v.data(), value, 4);
        }
        mHandles[key] = v;
      } else {
        std::array<uint8_t, 8> v{};
        // An unknown key reads as zeros.
        if (auto it = mHandles.find(key); it != mHandles.end()) v = it->second;
        if (wide) {
          std::memcpy(value, v.data(), 8);
          dnc::ReverseWords16(value);
        } else {
          std::memcpy(value, v.data(), 4);
          std::memset(value + 4, 0, 4);
        }
      }
      return ST_OK;
    }
    case Dbg_Cmd_Set_Accus:
    case Dbg_Cmd_Set_Ctrl:
    case Dbg_Cmd_Exec_Cmd:
    case Dbg_Cmd_Stop:
      // Each Set command keeps its 16 bytes; Get_Accus, Get_Status and Get_Cmd return what
      // Set_Accus, Set_Ctrl and Exec_Cmd stored.
      std::memcpy(mDebugData[p.SubType].data(), p.Data, kDebugBytes);
      return ST_OK;
    case Dbg_Cmd_Get_Accus:
      std::memcpy(p.Data, mDebugData[Dbg_Cmd_Set_Accus].data(), kDebugBytes);
      return ST_OK;
    case Dbg_Cmd_Get_Status:
      std::memcpy(p.Data, mDebugData[Dbg_Cmd_Set_Ctrl].data(), kDebugBytes);
      return ST_OK;
    case Dbg_Cmd_Get_Cmd:
      std::memcpy(p.Data, mDebugData[Dbg_Cmd_Exec_Cmd].data(), kDebugBytes);
      return ST_OK;
    default:
      return ST_ILL_CMD;
  }
}

// Dmp_SysBlock shares the Dmp_Dump memory; kinds beyond mDumps give nullptr, which DoDump answers
// with ST_ILL_CMD.
TSimAxisModule::TPagedMemory* TSimAxisModule::DumpMemory(uint8_t kind) {
  if (kind == Dmp_SysBlock) kind = kSysMemoryKind;
  return kind < mDumps.size() ? &mDumps[kind] : nullptr;
}

const TSimAxisModule::TPagedMemory* TSimAxisModule::DumpMemory(uint8_t kind) const {
  return const_cast<TSimAxisModule*>(this)->DumpMemory(kind);
}

uint8_t TSimAxisModule::DoDump(TJ5_DRV_DNC_PARAMS& p, bool load) {
  uint8_t kind = p.SubType;
  uint8_t* bytes = p.Data + kDncDataBytes32;
  if (kind == Dmp_TermIn) {
    if (load) return ST_ILL_CMD;
    // The chunk is the smallest of the pending output, terminalChunkMax clamped to 1..128 and a
    // non-zero Count: 300 bytes pending, chunk max 64 and Count 20 send 20 and leave 280.
    size_t n = std::min(mTermOut.size(), std::clamp<size_t>(config.terminalChunkMax, 1, kMaxChunk));
    if (p.Count > 0) n = std::min<size_t>(n, p.Count);
    std::memcpy(bytes, mTermOut.data(), n);
    std::memset(bytes + n, 0, kMaxChunk - n);
    mTermOut.erase(0, n);
    p.Count = static_cast<uint8_t>(n);
    return ST_OK;
  }
  TPagedMemory* mem = DumpMemory(kind);
  if (mem == nullptr) return ST_ILL_CMD;
  // Count counts elements of at least one byte, so 32 elements of width 4 fill the 128-byte
  // maximum and 33 give ST_ILL_LEN.
  size_t width = std::max<size_t>(dnc::DumpElementWidth(kind), 1);
  size_t n = size_t(p.Count) * width;
  uint32_t offs = GetU32(p.Data);
  if (n > kMaxChunk || !mem->InRange(offs, n)) return ST_ILL_LEN;
  if (load) {
    if (kind == Dmp_SysBlock) {
      // Count 0 erases the sector holding the address; either way the flash gets busy.
      if (n == 0) mem->ErasePage(offs);
      else mem->Write(offs, bytes, n);
      StartFlash();
    } else {
      mem->Write(offs, bytes, n);
    }
  } else {
    mem->Read(offs, bytes, n);
    std::memset(bytes + n, 0, kMaxChunk - n);
  }
  return ST_OK;
}

// SubType picks the record and Count is in 4-byte words, at most 32; a load replaces fkt, res and
// the data, a read reports the stored words in Count.
uint8_t TSimAxisModule::DoNut(TJ5_DRV_DNC_PARAMS& p, bool load) {
  if (p.SubType >= mNut.size()) return ST_ILL_CMD;
  if (p.Count > kNutMaxWords) return ST_ILL_LEN;
  TSimNutRecord& rec = mNut[p.SubType];
  uint8_t* bytes = p.Data + kDncNutData;
  if (load) {
    rec.fkt = GetU32(p.Data);
    rec.res = GetU16(p.Data + kNutRes);
    rec.data.assign(bytes, bytes + size_t(p.Count) * 4);
  } else {
    size_t n = rec.data.size();
    p.Count = static_cast<uint8_t>(n / 4);
    PutU32(p.Data, rec.fkt);
    PutU16(p.Data + kNutRes, rec.res);
    if (n > 0) std::memcpy(bytes, rec.data.data(), n);
    std::memset(bytes + n, 0, kMaxChunk - n);
  }
  return ST_OK;
}

// ---- direct access -----------------------------------------------------------------------------

void TSimAxisModule::PushTerminalOutput(std::string_view text) { mTermOut.append(text); }

// Bytes collect in mTermIn; they are echoed only after StartTerminal.
void TSimAxisModule::ReceiveTerminalByte(uint8_t b) {
  mTermIn.push_back(static_cast<char>(b));
  if (mTermEcho) EchoTerminalByte(b);
}

std::string TSimAxisModule::TakeTerminalOutput(size_t max) {
  // Takes at most max bytes from the front, leaving the rest queued.
  std::string out = mTermOut.substr(0, max);
  mTermOut.erase(0, out.size());
  return out;
}

std::string TSimAxisModule::TerminalPrompt() const {
  return "C" + std::to_string(mCnc) + "A" + std::to_string(mAxis) + "> ";
}

// Enables echo and queues a prompt such as "C1A3> "; the axis was masked with 0x7F, so axis 0x83
// prints as 3.
void TSimAxisModule::StartTerminal() {
  mTermEcho = true;
  mTermLast = 0;
  mTermOut.append(TerminalPrompt());
}

void TSimAxisModule::EchoTerminalByte(uint8_t b) {
  // CR ends a line and LF ends one only when not after CR, so CR LF gives one prompt; LF and NUL
  // are never echoed.
  const bool lineEnd = b == '\r' || (b == '\n' && mTermLast != '\r');
  if (lineEnd) mTermOut.append("\r\n" + TerminalPrompt());
  else if (b != '\n' && b != 0) mTermOut.push_back(static_cast<char>(b));
  // The trim below drops the oldest bytes and keeps the newest kSimTerminalEchoKeep.
  mTermLast = b;
  // A client that only writes must not let the axis grow without end.
  if (mTermOut.size() > kSimTerminalEchoKeep) mTermOut.erase(0, mTermOut.size() - kSimTerminalEchoKeep);
}

// The flag bit is cleared so the key matches DoDebug's; the value is stored as given, without the
// ReverseWords16 a wide DoDebug write applies.
void TSimAxisModule::PresetHandle(uint16_t handle, uint16_t index,
                                  const std::array<uint8_t, 8>& value) {
  handle &= static_cast<uint16_t>(~kHandleWord8ByteFlag);
  mHandles[(static_cast<uint32_t>(handle) << 16) | index] = value;
}

void TSimAxisModule::PresetHandleU32(uint16_t handle, uint16_t index, uint32_t value) {
  std::array<uint8_t, 8> v{};
  PutU32(v.data(), value);
  PresetHandle(handle, index, v);
}

void TSimAxisModule::PresetHandleDouble(uint16_t handle, uint16_t index, double value) {
  std::array<uint8_t, 8> v{};
  std::memcpy(v.data(), &value, 8);  // little-endian host, as in byte_order.h
  PresetHandle(handle, index, v);
}

std::optional<std::array<uint8_t, 8>> TSimAxisModule::HandleValue(uint16_t handle,
                                                                  uint16_t index) const {
  handle &= static_cast<uint16_t>(~kHandleWord8ByteFlag);
  auto it = mHandles.find((static_cast<uint32_t>(handle) << 16) | index);
  if (it == mHandles.end()) return std::nullopt;
  return it->second;
}

void TSimAxisModule::WriteData(uint8_t kind, uint32_t offset, std::span<const uint8_t> bytes) {
  // An unknown kind or out-of-range write is ignored without notice.
  if (kind < mData.size() && mData[kind].InRange(offset, bytes.size())) {
    mData[kind].Write(offset, bytes.data(), bytes.size());
  }
}

std::vector<uint8_t> TSimAxisModule::ReadData(uint8_t kind, uint32_t offset, size_t n) const {
  // A bad kind or range yields an empty vector rather than fill bytes.
  if (kind >= mData.size() || !mData[kind].InRange(offset, n)) return {};
  std::vector<uint8_t> out(n);
  mData[kind].Read(offset, out.data(), n);
  return out;
}

// Goes through DumpMemory, so Dmp_SysBlock aliases Dmp_Dump, but unlike DoDump it never starts the
// flash.
void TSimAxisModule::WriteDump(uint8_t kind, uint32_t offset, std::span<const uint8_t> bytes) {
  TPagedMemory* mem = DumpMemory(kind);
  if (mem != nullptr && mem->InRange(offset, bytes.size())) {
    mem->Write(offset, bytes.data(), bytes.size());
  }
}

std::vector<uint8_t> TSimAxisModule::ReadDump(uint8_t kind, uint32_t offset, size_t n) const {
  const TPagedMemory* mem = DumpMemory(kind);
  if (mem == nullptr || !mem->InRange(offset, n)) return {};
  std::vector<uint8_t> out(n);
  mem->Read(offset, out.data(), n);
  return out;
}

namespace {
// Offsets of the curve header fields in data kind 7.
constexpr size_t kChSRate = 0, kChTrCond = 1, kChTrDelay = 4, kChOffs = 6, kChCTyp = 8,
                 kChFact = 12, kChUnit = 44, kChThrs = 76;
}  // namespace

// Fields are laid out at the header offsets, doubles in word-reversed form, and written at offset
// 0 through WriteData, so its range check applies.
void TSimAxisModule::PresetCurveHeader(const TSimCurveHeader& h) {
  std::array<uint8_t, kSimCurveHeaderSize> b{};
  b[kChSRate] = h.sRate;
  b[kChTrCond] = h.trCond;
  PutU16(&b[kChTrDelay], h.trDelay);
  PutU16(&b[kChOffs], h.offs);
  std::copy(h.cTyp.begin(), h.cTyp.end(), &b[kChCTyp]);
  for (size_t i = 0; i < 4; ++i) {
    dnc::PutWordReversedDouble(&b[kChFact + 8 * i], h.fact[i]);
    std::memcpy(&b[kChUnit + 8 * i], h.unit[i].data(), 8);
  }
  dnc::PutWordReversedDouble(&b[kChThrs], h.thrs);
  WriteData(D_KurvenHeader, 0, b);
}

// Reads the same bytes back directly, without a range check, undoing PresetCurveHeader field by
// field.
TSimCurveHeader TSimAxisModule::CurveHeader() const {
  std::array<uint8_t, kSimCurveHeaderSize> b{};
  mData[D_KurvenHeader].Read(0, b.data(), b.size());
  TSimCurveHeader h;
  h.sRate = b[kChSRate];
  h.trCond = b[kChTrCond];
  h.trDelay = GetU16(&b[kChTrDelay]);
  h.offs = GetU16(&b[kChOffs]);
  std::copy_n(&b[kChCTyp], 4, h.cTyp.begin());
  for (size_t i = 0; i < 4; ++i) {
    h.fact[i] = dnc::GetWordReversedDouble(&b[kChFact + 8 * i]);
    std::memcpy(h.unit[i].data(), &b[kChUnit + 8 * i], 8);
  }
  h.thrs = dnc::GetWordReversedDouble(&b[kChThrs]);
  return h;
}

// An out-of-range kind returns one shared empty record.
const TSimNutRecord& TSimAxisModule::Nut(uint8_t kind) const {
  static const TSimNutRecord kEmpty;
  return kind < mNut.size() ? mNut[kind] : kEmpty;
}

void TSimAxisModule::SetNut(uint8_t kind, const TSimNutRecord& rec) {
  if (kind >= mNut.size()) return;
  TSimNutRecord& r = mNut[kind];
  r = rec;
  // Keep what a LeseDumpNutDaten answer can carry: whole words, at most 32 of them.
  r.data.resize(std::min(r.data.size() / 4 * 4, size_t(kNutMaxWords) * 4));
}

// Sums every command counter in 32 bits, so a very large total wraps.
uint32_t TSimAxisModule::TotalCommands() const {
  uint32_t total = 0;
  for (uint32_t c : mCounts) total += c;
  return total;
}
