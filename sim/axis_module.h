// TSimAxisModule: one simulated servo-axis module that answers DNC telegrams at the level of
// TJ5_DRV_DNC_PARAMS. It has no link of its own: a transport simulation (UDP node, DP-RAM master,
// Profibus card, RS-485 driver, USB converter) or an in-process server hands it the block through
// TSimModuleBus and copies the answer back, so every server is tested against the same axis.
//
// Behaviour by DNC type (record offsets; "Data" = record offset 10 on):
// - LeseInfo: answers Typ, Mode, Ver, Date, Name from TSimAxisConfig::info and the current mode.
// - LadeDaten / LeseDaten: one byte memory per data kind 0..10 (unwritten bytes read 0), u16
//   offset; Count bytes, at most 128, and offset + Count must stay within 64 KiB, else IllLen.
//   A curve header is just the first 84 bytes of kind 7 (see TSimCurveHeader). Kind above 10:
//   IllCmd. The unused part of a LeseDaten answer is zeroed.
// - LadeFunktion: F_Set_Betriebsart takes mode 0..4 (above 4: Undef) after modeDelayMs, or is
//   refused per modeRefusal; F_Set_Flash and F_Set_BurnUser start a flash cycle; every function
//   keeps its last u32 data (LastFunctionData). Count above 4: IllLen. Sub-type above 4: IllCmd.
// - LeseStatus: S_Get_Betriebsart / S_Get_OSC_Mode / S_Get_Flash answer one byte at record 10
//   (Count 1, bytes 11..13 zero). Each S_Get_Flash poll advances the flash cycle. Above 2: IllCmd.
// - DebugFkt (Count above 16: IllLen, sub-type above 8: IllCmd):
//   Dbg_Cmd_GetHandle / SetHandle: u16 handle word at record 10 (bit 15 = 8-byte value), u16
//   index at 12, value at 14..21. Values are kept per (handle word without bit 15, index) in host
//   byte order; an 8-byte value crosses the link with its four 16-bit words reversed, other
//   values as a u32 at 14..17 (18..21 answer 0). Unknown handles read 0. SetHandle of handle 124,
//   index 0, without bit 15 is the terminal: its low byte is appended to TerminalInput() (and
//   echoed once StartTerminal was called).
//   Set_Accus, Set_Ctrl, Exec_Cmd and Stop keep their 16 data bytes; Get_Accus answers what
//   Set_Accus kept, Get_Status what Set_Ctrl kept, Get_Cmd what Exec_Cmd kept.
// - LadeDumpDaten / LeseDumpDaten: Count is in units of DumpElementWidth(kind) (width 0 counts
//   bytes); Count x width above 128 is IllLen, so is a range past 4 GiB. Dmp_Dump and
//   Dmp_SysBlock share the system memory (unwritten bytes read 0xFF, as erased flash). A
//   Dmp_SysBlock write starts a flash cycle; Count 0 is a clear: the 128-byte sector holding the
//   offset is erased to 0xFF, then a flash cycle. Dmp_TermIn read hands out the pending terminal
//   output (Count 0 = as much as fits, else at most Count) and answers with Count = bytes
//   delivered; Dmp_TermIn write is IllCmd. Every other kind has its own memory (unwritten = 0).
//   Kinds above 15: IllCmd.
// - LadeDumpNutDaten / LeseDumpNutDaten: per Nut kind 0..6 the last loaded Fkt, Res and Count
//   words are kept; a load answers them as sent, a read answers what was loaded (Count = the
//   stored word count). Count above 32 words: IllLen. Kind above 6: IllCmd.
// - LadeBusInData / LadeBusOutData keep the 16 bytes from record 8; LeseBusInData /
//   LeseBusOutData answer them.
// - Types above 13: IllCmd.
// A refused command (any status other than Ok) reports answerLength 0 and leaves the data as it
// came; AnswerAxis is set and Type echoed. TimeOut and IllAxis (absent) leave the block untouched,
// since nothing answered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dnc_record.h"

// Echoed terminal output kept while nobody fetches it.
constexpr size_t kSimTerminalEchoKeep = 4096;

struct TSimAnswer {
  uint8_t status;
  size_t answerLength;  // answer data bytes from SubType on
};

// How an axis treats F_Set_Betriebsart.
enum class TSimModeRefusal : uint8_t {
  Accept,          // mode changes after modeDelayMs
  IgnoreSilently,  // answers Ok, the mode never changes
  AnswerStatus,    // answers modeRefusalStatus, the mode stays
};

// Flash busy polls that never end.
constexpr uint32_t kSimFlashForever = UINT32_MAX;

struct TSimModuleInfo {
  uint8_t typ = 1;
  uint32_t version = 0x00010000;
  uint32_t date = 0;
  std::array<char, 8> name{'S', 'I', 'M', ' ', 'A', 'X', 'I', 'S'};  // not terminated
};

// Knobs of one axis; set them directly (under TSimModuleBus::Lock while a server runs).
struct TSimAxisConfig {
  TSimModuleInfo info;
  uint32_t modeDelayMs = 0;
  TSimModeRefusal modeRefusal = TSimModeRefusal::Accept;
  uint8_t modeRefusalStatus = ST_UNDEF;
  uint32_t flashBusyPolls = 1;     // S_Get_Flash polls that read busy (3) after a flash start
  uint8_t flashResult = 0;         // state read after the busy polls: finished, or an error 4..7
  uint8_t terminalChunkMax = 128;  // terminal bytes per Dmp_TermIn answer (1..128)
  // Faults.
  bool absent = false;             // the axis does not answer: IllAxis
  bool timeOutAlways = false;      // every command times out
  uint32_t timeOutNext = 0;        // the next N commands time out (counts down)
  int answerLengthDelta = 0;       // added to the answerLength of every Ok answer
};

// The curve header as kept in data kind 7 from offset 0 (84 bytes; record offset = 12 + offset):
// 0 SRate, 1 TrCond, 4 u16 TrDelay, 6 u16 Offs, 8..11 CTyp0..3, 12/20/28/36 Fact0..3,
// 44/52/60/68 Unit0..3 (8 characters each), 76 Thrs. Doubles are stored word-reversed.
struct TSimCurveHeader {
  uint8_t sRate = 0;
  uint8_t trCond = 0;
  uint16_t trDelay = 0;
  uint16_t offs = 0;
  std::array<uint8_t, 4> cTyp{};
  std::array<double, 4> fact{};
  std::array<std::array<char, 8>, 4> unit{};
  double thrs = 0;
};
constexpr size_t kSimCurveHeaderSize = 84;

struct TSimNutRecord {
  uint32_t fkt = 0;
  uint16_t res = 0;
  std::vector<uint8_t> data;  // Count x 4 bytes
};

class TSimAxisModule {
 public:
  TSimAxisModule(uint8_t cnc, uint8_t axis);

  uint8_t Cnc() const { return mCnc; }
  uint8_t Axis() const { return mAxis; }

  TSimAxisConfig config;

  // Executes one DNC telegram addressed to this axis; nowMs is the tick used for mode delays.
  TSimAnswer Execute(TJ5_DRV_DNC_PARAMS& p, uint32_t nowMs);

  // Operating mode as last applied; a delayed change is applied by the first command at or after
  // its due time. SetMode takes effect at once and drops a pending change.
  uint8_t Mode() const { return mMode; }
  void SetMode(uint8_t mode);
  uint8_t FlashState() const { return mFlashState; }
  uint32_t LastFunctionData(uint8_t function) const;

  // Terminal: what the axis prints (fetched with Dmp_TermIn) and what it received on handle 124.
  void PushTerminalOutput(std::string_view text);
  // A byte typed at the terminal, as handle 124 takes it (a link with a terminal stream of its own).
  void ReceiveTerminalByte(uint8_t b);
  // Up to max bytes of what the axis printed, taken from it.
  std::string TakeTerminalOutput(size_t max);
  // The terminal as a user at the axis meets it: from now on every byte received is echoed, a
  // carriage return (or a line feed not after one) ends the line, echoed as CR LF and followed
  // by the prompt, which is also printed now; 0 bytes and the LF of a CR LF are not echoed. Echoes
  // that nobody fetches are kept up to kSimTerminalEchoKeep bytes, the oldest dropped. Off
  // unless called, so tests see exactly the output they push.
  void StartTerminal();
  // "C<cnc>A<axis>> ", as in C1A2> .
  std::string TerminalPrompt() const;
  size_t PendingTerminalOutput() const { return mTermOut.size(); }
  const std::string& TerminalInput() const { return mTermIn; }
  void ClearTerminalInput() { mTermIn.clear(); }

  // Handle values in host byte order, keyed by the handle word without bit 15.
  void PresetHandle(uint16_t handle, uint16_t index, const std::array<uint8_t, 8>& value);
  void PresetHandleU32(uint16_t handle, uint16_t index, uint32_t value);
  void PresetHandleDouble(uint16_t handle, uint16_t index, double value);
  std::optional<std::array<uint8_t, 8>> HandleValue(uint16_t handle, uint16_t index) const;

  // Direct access to the memories behind LadeDaten/LeseDaten and the dump kinds (Dmp_Dump and
  // Dmp_SysBlock are the same memory). A kind without memory or a range past the memory's end
  // writes nothing and reads an empty vector.
  void WriteData(uint8_t kind, uint32_t offset, std::span<const uint8_t> bytes);
  std::vector<uint8_t> ReadData(uint8_t kind, uint32_t offset, size_t n) const;
  void WriteDump(uint8_t kind, uint32_t offset, std::span<const uint8_t> bytes);
  std::vector<uint8_t> ReadDump(uint8_t kind, uint32_t offset, size_t n) const;
  void PresetCurveHeader(const TSimCurveHeader& h);
  TSimCurveHeader CurveHeader() const;

  const TSimNutRecord& Nut(uint8_t kind) const;
  void SetNut(uint8_t kind, const TSimNutRecord& rec);
  const std::array<uint8_t, 16>& BusInData() const { return mBusIn; }
  const std::array<uint8_t, 16>& BusOutData() const { return mBusOut; }

  // Commands received per Type (timed-out ones included, absent ones not).
  uint32_t CommandCount(uint8_t type) const { return mCounts[type]; }
  uint32_t TotalCommands() const;
  void ResetCounts() { mCounts.fill(0); }

 private:
  // Byte memory kept in 128-byte pages; unwritten bytes read `fill`, addresses from 0 to limit.
  class TPagedMemory {
   public:
    static constexpr uint32_t kPage = 128;
    TPagedMemory(uint8_t fill, uint64_t limit) : mFill(fill), mLimit(limit) {}
    bool InRange(uint64_t offset, size_t n) const { return offset <= mLimit && n <= mLimit - offset; }
    void Write(uint64_t offset, const uint8_t* src, size_t n);
    void Read(uint64_t offset, uint8_t* dst, size_t n) const;
    void ErasePage(uint64_t offset) { mPages.erase(offset / kPage); }

   private:
    uint8_t mFill;
    uint64_t mLimit;
    std::map<uint64_t, std::array<uint8_t, kPage>> mPages;
  };

  uint8_t DoLeseInfo(TJ5_DRV_DNC_PARAMS& p);
  uint8_t DoDaten(TJ5_DRV_DNC_PARAMS& p, bool load);
  uint8_t DoFunktion(TJ5_DRV_DNC_PARAMS& p, uint32_t nowMs);
  uint8_t DoStatus(TJ5_DRV_DNC_PARAMS& p);
  uint8_t DoDebug(TJ5_DRV_DNC_PARAMS& p);
  uint8_t DoDump(TJ5_DRV_DNC_PARAMS& p, bool load);
  uint8_t DoNut(TJ5_DRV_DNC_PARAMS& p, bool load);
  void StartFlash();
  void ApplyPendingMode(uint32_t nowMs);
  TPagedMemory* DumpMemory(uint8_t kind);
  const TPagedMemory* DumpMemory(uint8_t kind) const;

  uint8_t mCnc;
  uint8_t mAxis;
  uint8_t mMode = 0;
  bool mModePending = false;
  uint8_t mPendingMode = 0;
  uint32_t mPendingSince = 0;
  uint8_t mFlashState = 0;
  bool mFlashBusy = false;
  uint32_t mFlashPollsLeft = 0;
  std::array<uint32_t, 5> mFunctionData{};
  void EchoTerminalByte(uint8_t b);

  std::string mTermOut;
  std::string mTermIn;
  bool mTermEcho = false;
  uint8_t mTermLast = 0;  // the byte received before, to see CR LF
  std::map<uint32_t, std::array<uint8_t, 8>> mHandles;  // key: handle word << 16 | index
  std::array<std::array<uint8_t, 16>, 9> mDebugData{};
  std::vector<TPagedMemory> mData;      // data kinds 0..10
  std::vector<TPagedMemory> mDumps;     // dump kinds 0..14; 1 and 13 use entry 1
  std::array<TSimNutRecord, 7> mNut;
  std::array<uint8_t, 16> mBusIn{};
  std::array<uint8_t, 16> mBusOut{};
  std::array<uint32_t, 256> mCounts{};
};
