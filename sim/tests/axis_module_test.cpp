// The simulated axis through TSimModuleBus::Execute. Requests are built and answers checked by
// record offsets (block offset + 2) as the layout tables give them; expected bytes are written out
// by hand, doubles from their IEEE-754 bit patterns.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dnc_record.h"
#include "sim/axis_module.h"
#include "sim/module_bus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A 280-byte record holding one DNC telegram; bytes not set are a canary pattern, so that a test
// can tell which bytes the module wrote.
struct Rec {
  // Index 0 holds the driver command and index 1 is zero. From index 2 on are the bytes that Exec
  // copies into the parameter block and back, so every offset the tests use is a record offset.
  std::array<uint8_t, kDriverCmdSize> b{};

  // Index 7 is never set, so it keeps its canary byte. Index 8 carries the sub-type and index 9
  // the count, and the module echoes both in its answers.
  Rec(uint8_t cnc, uint8_t axis, uint8_t type, uint8_t sub = 0, uint8_t count = 0) {
    // Each byte gets a value tied to its position, e.g. b[26] = 0xA0 ^ 0x1A = 0xBA. A check such
    // as r.b[26] == (0xA0 ^ 26) therefore proves the module wrote nothing there.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 ^ i);
    b[0] = CMD_DNC_COMMAND;
    b[1] = 0;
    b[2] = 0;  // Control
    b[3] = cnc;
    b[4] = axis;
    // Tests expect this byte to read 3 after a good command. A refused address leaves 0xEE in
    // place.
    b[5] = 0xEE;  // AnswerAxis, to be overwritten
    b[6] = type;
    b[8] = sub;
    b[9] = count;
  }
  // Little-endian: 0x0102 puts 0x02 at off and 0x01 at off + 1.
  void U16(size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
  }
  // Little-endian as well: 0x11223344 becomes 44 33 22 11, which the Nut test reads back at
  // offsets 10..13.
  void U32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // The caller keeps off + v.size() within kDriverCmdSize.
  void Put(size_t off, const Bytes& v) { std::memcpy(&b[off], v.data(), v.size()); }
  Bytes Get(size_t off, size_t n) const { return Bytes(b.begin() + off, b.begin() + off + n); }
};

// The block starts at record offset 2. After Execute the block is copied back, so whatever the
// module left there shows at the same record offsets as in the request.
TSimAnswer Exec(TSimModuleBus& bus, Rec& r) {
  TJ5_DRV_DNC_PARAMS p;
  std::memcpy(&p, &r.b[2], sizeof p);
  TSimAnswer a = bus.Execute(p);
  std::memcpy(&r.b[2], &p, sizeof p);
  return a;
}

// Byte i is seed + 7*i modulo 256. Because 7 is odd, no value repeats within 256 bytes, so a
// shifted or misplaced slice cannot match by accident. Seed 0x31 gives 31 38 3F …
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
  return v;
}

// A bus with a hand-driven clock and one module at CNC 1, axis 3.
struct Fixture : ::testing::Test {
  // The clock starts at 1000 ms. Tests move time by assigning to this field.
  uint32_t now = 1000;
  // The clock reads now on every call. now is declared first, so it is initialised before the bus.
  TSimModuleBus bus{[this] { return now; }};
  // Bound after bus is built. Add for an existing CNC/axis pair returns the same module, so this
  // reference and bus.Find(1, 3) reach one object.
  TSimAxisModule& m = bus.Add(1, 3);

  TSimAnswer Do(Rec& r) { return Exec(bus, r); }
  Rec Req(uint8_t type, uint8_t sub = 0, uint8_t count = 0) { return Rec(1, 3, type, sub, count); }

  // The mode comes back as a 32-bit value at record offset 10, and only its low byte is returned
  // here.
  uint8_t ReadMode() {
    Rec r = Req(LeseStatus, S_Get_Betriebsart, 1);
    EXPECT_EQ(Do(r).status, ST_OK);
    return r.b[10];
  }
  // Each call counts as one poll. The busy counters in the flash tests advance with these calls,
  // not with the clock.
  uint8_t PollFlash() {
    Rec r = Req(LeseStatus, S_Get_Flash, 1);
    EXPECT_EQ(Do(r).status, ST_OK);
    return r.b[10];
  }
  // Only the low byte at offset 10 is set. The answer is returned unchecked so that tests can look
  // at refused statuses.
  TSimAnswer SetMode(uint8_t mode) {
    Rec r = Req(LadeFunktion, F_Set_Betriebsart, 1);
    r.b[10] = mode;
    return Do(r);
  }
  // The count is the data length in bytes. The address goes at offset 10 and the data from offset
  // 14, and a count of 0 is used elsewhere as a sector clear.
  TSimAnswer WriteSysBlock(uint32_t adr, const Bytes& data) {
    Rec r = Req(LadeDumpDaten, Dmp_SysBlock, static_cast<uint8_t>(data.size()));
    r.U32(10, adr);
    r.Put(14, data);
    return Do(r);
  }
  // count is in elements of the kind's width, and bytes is how much of the data area to return.
  // The two differ for kinds wider than one byte.
  Bytes ReadDump(uint8_t kind, uint32_t adr, uint8_t count, size_t bytes) {
    Rec r = Req(LeseDumpDaten, kind, count);
    r.U32(10, adr);
    EXPECT_EQ(Do(r).status, ST_OK);
    return r.Get(14, bytes);
  }
  // The count is fixed at 8. The handle word goes at 10, the index at 12 and the 8 value bytes at
  // 14. If out is given, it receives the whole answered record.
  TSimAnswer Handle(uint8_t sub, uint16_t word, uint16_t index, const Bytes& value, Rec* out = nullptr) {
    Rec r = Req(DebugFkt, sub, 8);
    r.U16(10, word);
    r.U16(12, index);
    r.Put(14, value);
    TSimAnswer a = Do(r);
    if (out) *out = r;
    return a;
  }
};

// ---- bus ---------------------------------------------------------------------------------------

using SimBus = Fixture;

// (1,4) misses the axis, (2,3) misses the CNC and (0,0) misses both. The record stays identical,
// including the 0xEE at AnswerAxis, and the one module counts nothing.
TEST_F(SimBus, UnknownAxisOrCncIsIllAxisAndLeavesTheBlockAlone) {
  for (auto [cnc, axis] : {std::pair<uint8_t, uint8_t>{1, 4}, {2, 3}, {0, 0}}) {
    Rec r(cnc, axis, LeseInfo);
    Rec before = r;
    TSimAnswer a = Exec(bus, r);
    EXPECT_EQ(a.status, ST_ILL_AXIS) << int(cnc) << "/" << int(axis);
    EXPECT_EQ(a.answerLength, 0u);
    EXPECT_EQ(r.b, before.b);
  }
  EXPECT_EQ(m.TotalCommands(), 0u);
}

// 0x83 differs from 3 only in bit 7. Execute, Add and Find all mask that bit, so the answer names
// axis 3 and no second module appears.
TEST_F(SimBus, AxisBit7IsNotPartOfTheNumber) {
  Rec r(1, 0x83, LeseInfo);
  EXPECT_EQ(Exec(bus, r).status, ST_OK);
  EXPECT_EQ(r.b[5], 3);  // AnswerAxis
  EXPECT_EQ(&bus.Add(1, 0x83), &m);
  EXPECT_EQ(bus.Find(1, 0x83), &m);
}

// A second Add of (1,3) returns the same module with its mode 2 intact. Remove returns true only
// while the module exists.
TEST_F(SimBus, AddKeepsAnExistingModuleAndRemoveDropsIt) {
  m.SetMode(2);
  EXPECT_EQ(&bus.Add(1, 3), &m);
  EXPECT_EQ(bus.Add(1, 3).Mode(), 2);
  TSimAxisModule& other = bus.Add(2, 3);
  EXPECT_NE(&other, &m);
  EXPECT_EQ(other.Cnc(), 2);
  EXPECT_EQ(other.Axis(), 3);
  EXPECT_TRUE(bus.Remove(2, 3));
  EXPECT_FALSE(bus.Remove(2, 3));
  EXPECT_EQ(bus.Find(2, 3), nullptr);
}

// Each of the 4 × 200 handle-124 writes adds one terminal input byte, so exactly 800 bytes are
// expected. Meanwhile the main thread queues 200 outputs. The terminal is never started, so no
// echo adds to the pending count.
TEST_F(SimBus, ConcurrentCallersAllReachTheModule) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        Rec r(1, 3, DebugFkt, Dbg_Cmd_SetHandle, 8);
        r.U16(10, 124);
        r.U16(12, 0);
        // The low byte is the input character. Order across threads is not checked, only the
        // total.
        r.U32(14, static_cast<uint32_t>('a' + t));
        EXPECT_EQ(Exec(bus, r).status, ST_OK);
      }
    });
  }
  {
    // A demo thread feeding terminal output while the others execute.
    for (int i = 0; i < kEach; ++i) {
      // Work on the module outside Execute is done under the bus lock, here and for the final
      // checks.
      auto lock = bus.Lock();
      bus.Find(1, 3)->PushTerminalOutput("x");
    }
  }
  for (auto& th : threads) th.join();
  auto lock = bus.Lock();
  EXPECT_EQ(m.TerminalInput().size(), size_t(kThreads * kEach));
  EXPECT_EQ(m.PendingTerminalOutput(), size_t(kEach));
  EXPECT_EQ(m.CommandCount(DebugFkt), uint32_t(kThreads * kEach));
}

// ---- answer lengths and echo of every type -----------------------------------------------------

using SimTypes = Fixture;

// The lengths follow the field layouts in the later tests. For example, LeseDumpDaten 134 = sub
// and count 2 + address 4 + 128 data, and LeseDumpNutDaten 136 = 2 + 4 + 2 + 128. Each type runs
// once, so each CommandCount is 1.
TEST_F(SimTypes, EveryTypeAnswersOkWithItsAnswerLengthAndEchoesType) {
  struct Case {
    uint8_t type, sub, count;
    size_t length;  // answer data bytes from SubType on
  };
  const Case cases[] = {
      {LeseInfo, 0, 0, 18},          {LadeDaten, D_Param, 4, 0},
      {LeseDaten, D_Param, 4, 132},  {LadeFunktion, F_Set_OSC_Mode, 1, 0},
      {LeseStatus, S_Get_Flash, 1, 6}, {DebugFkt, Dbg_Cmd_GetHandle, 8, 18},
      {LadeDumpDaten, Dmp_URam, 4, 0}, {LeseDumpDaten, Dmp_URam, 4, 134},
      {LadeDumpNutDaten, Nut_Parameter, 1, 8}, {LeseDumpNutDaten, Nut_Parameter, 1, 136},
      {LeseBusInData, 0, 0, 16},     {LadeBusInData, 0, 0, 0},
      {LeseBusOutData, 0, 0, 16},    {LadeBusOutData, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Rec r = Req(c.type, c.sub, c.count);
    // Offset or address 0 keeps every ranged read and load inside its memory.
    r.U32(10, 0);
    TSimAnswer a = Do(r);
    EXPECT_EQ(a.status, ST_OK) << int(c.type);
    EXPECT_EQ(a.answerLength, c.length) << int(c.type);
    EXPECT_EQ(r.b[6], c.type);
    EXPECT_EQ(r.b[5], 3);
    EXPECT_EQ(m.CommandCount(c.type), 1u) << int(c.type);
  }
  // One command for each of the 14 cases.
  EXPECT_EQ(m.TotalCommands(), 14u);
}

// Such types are still counted per type even though they are refused with no answer data.
TEST_F(SimTypes, TypesAbove13AreIllCmd) {
  for (uint8_t type : {uint8_t(14), uint8_t(0x80), uint8_t(0xFF)}) {
    Rec r = Req(type);
    TSimAnswer a = Do(r);
    EXPECT_EQ(a.status, ST_ILL_CMD) << int(type);
    EXPECT_EQ(a.answerLength, 0u);
    EXPECT_EQ(r.b[6], type);
    EXPECT_EQ(m.CommandCount(type), 1u);
  }
}

// Sub-types just past each known range. Dmp_TermIn is refused for loading because it is only read.
TEST_F(SimTypes, UnknownSubTypesAreIllCmd) {
  const std::pair<uint8_t, uint8_t> cases[] = {
      {LadeDaten, 11},        {LeseDaten, 11},      {LadeFunktion, 5},     {LeseStatus, 3},
      {DebugFkt, 9},          {LadeDumpDaten, 16},  {LeseDumpDaten, 16},   {LadeDumpDaten, Dmp_TermIn},
      {LadeDumpNutDaten, 7},  {LeseDumpNutDaten, 7},
  };
  for (auto [type, sub] : cases) {
    Rec r = Req(type, sub, 1);
    Rec before = r;
    EXPECT_EQ(Do(r).status, ST_ILL_CMD) << int(type) << "/" << int(sub);
    // Comparing from SubType over 200 bytes shows that a refused command writes nothing into the
    // answer area.
    EXPECT_EQ(r.Get(8, 200), before.Get(8, 200));
  }
}

// ---- LeseInfo ----------------------------------------------------------------------------------

using SimInfo = Fixture;

// version and date come back little-endian at 10 and 14. The 8 name bytes sit at 18..25, and typ
// and mode at 8 and 9.
TEST_F(SimInfo, AnswerLayout) {
  m.config.info.typ = 0x21;
  m.config.info.version = 0x01020304;
  m.config.info.date = 0x20240131;
  m.config.info.name = {'A', 'X', 'I', 'S', '-', '0', '0', '3'};
  m.SetMode(2);
  Rec r = Req(LeseInfo);
  EXPECT_EQ(Do(r).answerLength, 18u);
  EXPECT_EQ(r.b[8], 0x21);
  EXPECT_EQ(r.b[9], 2);
  EXPECT_EQ(r.Get(10, 4), (Bytes{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(r.Get(14, 4), (Bytes{0x31, 0x01, 0x24, 0x20}));
  EXPECT_EQ(r.Get(18, 8), (Bytes{'A', 'X', 'I', 'S', '-', '0', '0', '3'}));
  // Offset 26 is the first byte after the name (18 + 8).
  EXPECT_EQ(r.b[26], static_cast<uint8_t>(0xA0 ^ 26));  // nothing past the name
}

// ---- LadeDaten / LeseDaten ---------------------------------------------------------------------

using SimData = Fixture;

// LadeDaten addresses bytes by a 16-bit offset at record 10, and the data starts at 12.
TEST_F(SimData, LoadThenReadPerKindAndOffset) {
  Rec load = Req(LadeDaten, D_Param, 5);
  load.U16(10, 0x0102);
  load.Put(12, {0x11, 0x22, 0x33, 0x44, 0x55});
  ASSERT_EQ(Do(load).status, ST_OK);

  Rec read = Req(LeseDaten, D_Param, 5);
  read.U16(10, 0x0102);
  ASSERT_EQ(Do(read).status, ST_OK);
  EXPECT_EQ(read.Get(12, 5), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55}));
  // The answer area is 128 bytes from offset 12 whatever the count. The 123 bytes after the 5 read
  // are zeroed, not left as canary.
  EXPECT_EQ(read.Get(17, 123), Bytes(123, 0));  // rest of the 128-byte answer area

  // Reading from 0x0101 returns one never-written zero before the loaded bytes, which shows
  // byte-granular addressing.
  Rec inner = Req(LeseDaten, D_Param, 3);
  inner.U16(10, 0x0101);
  ASSERT_EQ(Do(inner).status, ST_OK);
  EXPECT_EQ(inner.Get(12, 3), (Bytes{0x00, 0x11, 0x22}));

  // D_Text has its own memory, so the same offset reads zeros.
  Rec otherKind = Req(LeseDaten, D_Text, 5);
  otherKind.U16(10, 0x0102);
  ASSERT_EQ(Do(otherKind).status, ST_OK);
  EXPECT_EQ(otherKind.Get(12, 5), Bytes(5, 0));

  EXPECT_EQ(m.ReadData(D_Param, 0x0102, 5), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55}));
}

// A range is accepted when count ≤ 128 and offs + count ≤ 0x10000. 0xFF80 + 128 = 0x10000 passes,
// 0xFF81 + 128 = 0x10001 fails, 0xFFFF + 1 passes and 0xFFFF + 2 fails.
TEST_F(SimData, BadCountOrRangeIsIllLenAndChangesNothing) {
  struct Case {
    uint16_t offs;
    uint8_t count;
    uint8_t status;
  };
  const Case cases[] = {
      {0x0000, 128, ST_OK},      {0x0000, 129, ST_ILL_LEN}, {0x0000, 255, ST_ILL_LEN},
      {0xFF80, 128, ST_OK},      {0xFF81, 128, ST_ILL_LEN}, {0xFFFF, 1, ST_OK},
      {0xFFFF, 2, ST_ILL_LEN},
  };
  for (const Case& c : cases) {
    for (uint8_t type : {LadeDaten, LeseDaten}) {
      Rec r = Req(type, D_Code, c.count);
      r.U16(10, c.offs);
      r.Put(12, Bytes(128, 0x5A));
      TSimAnswer a = Do(r);
      EXPECT_EQ(a.status, c.status) << int(type) << " offs " << c.offs << " count " << int(c.count);
      if (c.status != ST_OK) {
        EXPECT_EQ(a.answerLength, 0u);
      }
    }
  }
  // Only the accepted loads wrote: bytes 128..254 would come from the refused counts 129 and 255.
  EXPECT_EQ(m.ReadData(D_Code, 0, 128), Bytes(128, 0x5A));
  // Nothing else was ever written to D_Code, so these 127 bytes stay at their initial zero.
  EXPECT_EQ(m.ReadData(D_Code, 128, 127), Bytes(127, 0x00));
  // A range past 0xFFFF yields an empty vector rather than a partial one.
  EXPECT_EQ(m.ReadData(D_Code, 0xFFFF, 2), Bytes{});
}

// Offsets 14 and 15 are not checked. Fact0..3 take 8 bytes each from 24, Unit0..3 8 bytes each
// from 56, and Thrs 8 bytes at 88. The last field ends at record 96, which is 84 bytes from offset
// 12.
TEST_F(SimData, CurveHeaderPresetReadsBackInTheDocumentedLayout) {
  TSimCurveHeader h;
  h.sRate = 4;
  h.trCond = 2;
  h.trDelay = 0x1234;
  h.offs = 0x0456;
  h.cTyp = {1, 2, 3, 4};
  h.fact = {1.5, 0.1, 2.0, -0.5};
  h.unit[0] = {'m', 'm', 0, 0, 0, 0, 0, 0};
  h.unit[3] = {'r', 'p', 'm', '/', 'm', 'i', 'n', '!'};
  h.thrs = -0.5;
  m.PresetCurveHeader(h);

  Rec r = Req(LeseDaten, D_KurvenHeader, 84);
  r.U16(10, 0);
  ASSERT_EQ(Do(r).status, ST_OK);
  EXPECT_EQ(r.b[12], 4);                                          // SRate
  EXPECT_EQ(r.b[13], 2);                                          // TrCond
  EXPECT_EQ(r.Get(16, 2), (Bytes{0x34, 0x12}));                   // TrDelay
  EXPECT_EQ(r.Get(18, 2), (Bytes{0x56, 0x04}));                   // Offs
  EXPECT_EQ(r.Get(20, 4), (Bytes{1, 2, 3, 4}));                   // CTyp0..3
  // 1.5 = 3FF8 0000 0000 0000; 0.1 = 3FB9 9999 9999 999A; 2.0 = 4000 0...; -0.5 = BFE0 0...
  // Words most significant first, each little-endian.
  EXPECT_EQ(r.Get(24, 8), (Bytes{0xF8, 0x3F, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.Get(32, 8), (Bytes{0xB9, 0x3F, 0x99, 0x99, 0x99, 0x99, 0x9A, 0x99}));
  EXPECT_EQ(r.Get(40, 8), (Bytes{0x00, 0x40, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.Get(48, 8), (Bytes{0xE0, 0xBF, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.Get(56, 8), (Bytes{'m', 'm', 0, 0, 0, 0, 0, 0}));   // Unit0
  // Units left unset in the preset read back as zeros.
  EXPECT_EQ(r.Get(64, 16), Bytes(16, 0));                         // Unit1, Unit2
  EXPECT_EQ(r.Get(80, 8), (Bytes{'r', 'p', 'm', '/', 'm', 'i', 'n', '!'}));
  EXPECT_EQ(r.Get(88, 8), (Bytes{0xE0, 0xBF, 0, 0, 0, 0, 0, 0})); // Thrs
}

// All 84 bytes start at zero. TrDelay 10 00 decodes to 16, and Fact1, never filled, decodes to
// 0.0. This is the inverse of the word order shown in the preset test.
TEST_F(SimData, CurveHeaderLoadedByTelegramDecodes) {
  Rec r = Req(LadeDaten, D_KurvenHeader, 84);
  r.U16(10, 0);
  r.Put(12, Bytes(84, 0));
  r.b[12] = 9;
  r.Put(16, {0x10, 0x00});
  r.Put(24, {0xB9, 0x3F, 0x99, 0x99, 0x99, 0x99, 0x9A, 0x99});  // Fact0 = 0.1
  r.Put(64, {'V', 0, 0, 0, 0, 0, 0, 0});                          // Unit1
  r.Put(88, {0xF8, 0x3F, 0, 0, 0, 0, 0, 0});                      // Thrs = 1.5
  ASSERT_EQ(Do(r).status, ST_OK);
  TSimCurveHeader h = m.CurveHeader();
  EXPECT_EQ(h.sRate, 9);
  EXPECT_EQ(h.trDelay, 16);
  EXPECT_EQ(h.fact[0], 0.1);
  EXPECT_EQ(h.fact[1], 0.0);
  EXPECT_EQ(h.unit[1][0], 'V');
  EXPECT_EQ(h.thrs, 1.5);
}

// ---- operating mode ----------------------------------------------------------------------------

using SimMode = Fixture;

// The change applies once now − request time ≥ modeDelayMs. Requested at 5000 with a 100 ms delay,
// the mode still reads 0 at 5099 and 3 at 5100. The set itself answers at once, and LeseInfo's
// mode byte shows the same delayed value.
TEST_F(SimMode, ChangeTakesEffectAfterTheDelay) {
  m.config.modeDelayMs = 100;
  EXPECT_EQ(ReadMode(), 0);
  now = 5000;
  TSimAnswer a = SetMode(3);
  EXPECT_EQ(a.status, ST_OK);
  EXPECT_EQ(a.answerLength, 0u);
  EXPECT_EQ(ReadMode(), 0);
  now = 5099;
  EXPECT_EQ(ReadMode(), 0);
  now = 5100;
  EXPECT_EQ(ReadMode(), 3);
  Rec info = Req(LeseInfo);
  Do(info);
  EXPECT_EQ(info.b[9], 3);
  EXPECT_EQ(m.Mode(), 3);
}

// With the fixture's default configuration, no delay is set.
TEST_F(SimMode, WithoutDelayTheChangeIsImmediate) {
  for (uint8_t mode : {1, 4, 0, 3}) {
    EXPECT_EQ(SetMode(mode).status, ST_OK);
    EXPECT_EQ(ReadMode(), mode);
  }
}

// The first request would have been due at +50, yet at +80 the mode is still 0. The second request
// replaced the first and restarted the delay, so mode 1 appears at +90, 50 ms after it.
TEST_F(SimMode, ANewRequestReplacesAPendingOne) {
  m.config.modeDelayMs = 50;
  SetMode(3);
  now += 40;
  SetMode(1);
  now += 40;  // 80 ms after the first request, 40 after the second
  EXPECT_EQ(ReadMode(), 0);
  now += 10;
  EXPECT_EQ(ReadMode(), 1);
}

// Requested at 0xFFFFFFF0 with 0x20 ms, the change is due at 0x10 after the counter wraps. At 0x0F
// the elapsed unsigned difference is 0x1F, and at 0x10 it is 0x20.
TEST_F(SimMode, DelayIsMeasuredAcrossTickWrapAround) {
  m.config.modeDelayMs = 0x20;
  now = 0xFFFFFFF0u;
  SetMode(3);
  now = 0xFFFFFFF8u;
  EXPECT_EQ(ReadMode(), 0);
  now = 0x0000000Fu;
  EXPECT_EQ(ReadMode(), 0);
  now = 0x00000010u;
  EXPECT_EQ(ReadMode(), 3);
}

// Only modes 0..4 are accepted. Others answer ST_UNDEF and keep mode 1.
TEST_F(SimMode, ModeAbove4IsUndefAndChangesNothing) {
  m.SetMode(1);
  for (uint8_t mode : {5, 0x80, 0xFF}) {
    EXPECT_EQ(SetMode(mode).status, ST_UNDEF);
    EXPECT_EQ(ReadMode(), 1);
  }
}

// The request answers ST_OK, yet even 100 s later the mode has not moved.
TEST_F(SimMode, SilentRefusalAnswersOkButNeverChanges) {
  m.config.modeRefusal = TSimModeRefusal::IgnoreSilently;
  m.config.modeDelayMs = 10;
  EXPECT_EQ(SetMode(3).status, ST_OK);
  now += 100000;
  EXPECT_EQ(ReadMode(), 0);
}

// The configured status is answered with no data, for each status tried, and the mode stays 0.
TEST_F(SimMode, RefusalWithStatus) {
  m.config.modeRefusal = TSimModeRefusal::AnswerStatus;
  for (uint8_t st : {ST_UNDEF, ST_FIELDBUS_ERROR}) {
    m.config.modeRefusalStatus = st;
    TSimAnswer a = SetMode(3);
    EXPECT_EQ(a.status, st);
    EXPECT_EQ(a.answerLength, 0u);
    EXPECT_EQ(ReadMode(), 0);
  }
}

// The sub-type and count are echoed at 8 and 9, and the mode is a 32-bit little-endian value at
// 10.
TEST_F(SimMode, ReadAnswerLayout) {
  m.SetMode(4);
  Rec r = Req(LeseStatus, S_Get_Betriebsart, 1);
  TSimAnswer a = Do(r);
  EXPECT_EQ(a.answerLength, 6u);
  EXPECT_EQ(r.b[8], S_Get_Betriebsart);
  EXPECT_EQ(r.b[9], 1);
  EXPECT_EQ(r.Get(10, 4), (Bytes{4, 0, 0, 0}));
}

// ---- other functions and status ----------------------------------------------------------------

using SimFunction = Fixture;

// Only the low byte 0x02 of the 32-bit function data is read back as OSC mode. The full word is
// kept in LastFunctionData, and the terminal-mode function is kept the same way.
TEST_F(SimFunction, OscModeIsReadBackAndDataKept) {
  Rec set = Req(LadeFunktion, F_Set_OSC_Mode, 4);
  set.U32(10, 0x0A0B0C02);
  EXPECT_EQ(Do(set).status, ST_OK);
  Rec get = Req(LeseStatus, S_Get_OSC_Mode, 1);
  EXPECT_EQ(Do(get).status, ST_OK);
  EXPECT_EQ(get.b[10], 0x02);
  EXPECT_EQ(m.LastFunctionData(F_Set_OSC_Mode), 0x0A0B0C02u);

  Rec term = Req(LadeFunktion, F_Set_Terminal_Mode, 1);
  term.U32(10, 1);
  EXPECT_EQ(Do(term).status, ST_OK);
  EXPECT_EQ(m.LastFunctionData(F_Set_Terminal_Mode), 1u);
}

// Function data is at most 4 bytes. Counts 5 and 255 are refused before the mode is touched.
TEST_F(SimFunction, CountAbove4IsIllLen) {
  for (uint8_t count : {5, 255}) {
    Rec r = Req(LadeFunktion, F_Set_Betriebsart, count);
    r.b[10] = 3;
    EXPECT_EQ(Do(r).status, ST_ILL_LEN);
  }
  EXPECT_EQ(ReadMode(), 0);
}

// ---- flash -------------------------------------------------------------------------------------

using SimFlash = Fixture;

// With no flash cycle started, the state reads 0.
TEST_F(SimFlash, IdleReadsFinished) { EXPECT_EQ(PollFlash(), 0); }

// A write makes the state busy at once. Each poll then uses up one of flashBusyPolls, and the next
// poll gives flashResult, which stays on later polls. With 0 polls the first poll already gives
// the result. Every case starts a fresh cycle with the current config.
TEST_F(SimFlash, BusyForTheConfiguredPollsThenTheResult) {
  struct Case {
    uint32_t polls;
    uint8_t result;
  };
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{3, 5}, Case{2, 7}, Case{1, 8}}) {
    m.config.flashBusyPolls = c.polls;
    m.config.flashResult = c.result;
    ASSERT_EQ(WriteSysBlock(0x2000, {1, 2, 3}).status, ST_OK);
    EXPECT_EQ(m.FlashState(), kFlashBusy);
    for (uint32_t i = 0; i < c.polls; ++i) EXPECT_EQ(PollFlash(), kFlashBusy) << c.polls << "/" << i;
    EXPECT_EQ(PollFlash(), c.result) << c.polls;
    EXPECT_EQ(PollFlash(), c.result) << "the result stays";
  }
}

// A SysBlock load with count 0 (a sector clear) and F_Set_Flash both start a cycle. With two busy
// polls, each busy poll reads 3 before the result.
TEST_F(SimFlash, ClearAndSetFlashStartACycleToo) {
  m.config.flashBusyPolls = 2;
  m.config.flashResult = 6;
  Rec clear = Req(LadeDumpDaten, Dmp_SysBlock, 0);
  clear.U32(10, 0x100);
  ASSERT_EQ(Do(clear).status, ST_OK);
  EXPECT_EQ(PollFlash(), 3);
  EXPECT_EQ(PollFlash(), 3);
  EXPECT_EQ(PollFlash(), 6);

  m.config.flashResult = 0;
  Rec set = Req(LadeFunktion, F_Set_Flash, 1);
  set.U32(10, 1);
  ASSERT_EQ(Do(set).status, ST_OK);
  EXPECT_EQ(PollFlash(), 3);
  EXPECT_EQ(PollFlash(), 3);
  EXPECT_EQ(PollFlash(), 0);
}

// kSimFlashForever keeps the cycle busy over any number of polls. Only a new write, started after
// the config changed, finishes.
TEST_F(SimFlash, ForeverStaysBusyUntilTheNextCycleIsConfiguredOtherwise) {
  m.config.flashBusyPolls = kSimFlashForever;
  WriteSysBlock(0, {0});
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(PollFlash(), kFlashBusy);
  m.config.flashBusyPolls = 0;
  WriteSysBlock(0, {0});
  EXPECT_EQ(PollFlash(), 0);
}

// ---- dump memory -------------------------------------------------------------------------------

using SimDump = Fixture;

// 0x10040 + 128 spans the sectors at 0x10000 and 0x10080. The read at 0x10070 returns data bytes
// 0x30..0x4F.
TEST_F(SimDump, SysBlockWriteReadsBackThroughDmpDump) {
  Bytes data = Pattern(128, 0x31);
  ASSERT_EQ(WriteSysBlock(0x00010040, data).status, ST_OK);
  EXPECT_EQ(ReadDump(Dmp_Dump, 0x00010040, 128, 128), data);
  // Unaligned part, across the 128-byte page boundary at 0x10080.
  EXPECT_EQ(ReadDump(Dmp_Dump, 0x00010070, 32, 32), Bytes(data.begin() + 0x30, data.begin() + 0x50));
  // Around it, erased flash.
  EXPECT_EQ(ReadDump(Dmp_Dump, 0x00010030, 16, 16), Bytes(16, 0xFF));
  // 0x100C0 is just past the written range (0x10040 + 0x80). Never-written flash reads 0xFF
  // through either kind.
  EXPECT_EQ(ReadDump(Dmp_SysBlock, 0x000100C0, 4, 4), Bytes(4, 0xFF));
}

// Only 8 bytes are asked for. Offsets 22..141 of the 128-byte area are zeroed, and offset 142 (14
// + 128) keeps its canary.
TEST_F(SimDump, ReadAnswerZeroesTheRestOfTheDataArea) {
  WriteSysBlock(0, Pattern(8, 1));
  Rec r = Req(LeseDumpDaten, Dmp_Dump, 8);
  r.U32(10, 0);
  ASSERT_EQ(Do(r).answerLength, 134u);
  EXPECT_EQ(r.Get(14, 8), Pattern(8, 1));
  EXPECT_EQ(r.Get(22, 120), Bytes(120, 0));
  EXPECT_EQ(r.b[142], static_cast<uint8_t>(0xA0 ^ 142));
}

// 0x1050 lies in the sector 0x1000..0x107F, so only that sector returns to 0xFF. The sectors just
// before and after keep their patterns.
TEST_F(SimDump, ClearErasesTheSectorHoldingTheAddress) {
  WriteSysBlock(0x1000 - 128, Pattern(128, 0x10));
  WriteSysBlock(0x1000, Pattern(128, 0x20));
  WriteSysBlock(0x1080, Pattern(128, 0x30));
  Rec clear = Req(LadeDumpDaten, Dmp_SysBlock, 0);
  clear.U32(10, 0x1050);
  ASSERT_EQ(Do(clear).status, ST_OK);
  EXPECT_EQ(ReadDump(Dmp_Dump, 0x1000 - 128, 128, 128), Pattern(128, 0x10));
  EXPECT_EQ(ReadDump(Dmp_Dump, 0x1000, 128, 128), Bytes(128, 0xFF));
  EXPECT_EQ(ReadDump(Dmp_Dump, 0x1080, 128, 128), Pattern(128, 0x30));
}

// The element width is 128 / maxCount: 1 byte for StatRam, 4 for ITable, 8 for Table3 and RTable.
// A full 128-byte load and read passes, one element more is refused both ways, and the refused
// 0xEE load leaves the pattern intact.
TEST_F(SimDump, CountIsInElementsOfTheKindsWidth) {
  struct Case {
    uint8_t kind;
    uint8_t maxCount;  // 128 bytes / element width
  };
  const Case cases[] = {
      {Dmp_StatRam, 128}, {Dmp_URam, 128},   {Dmp_ITable, 32},  {Dmp_Table2, 32},
      {Dmp_Table3, 16},   {Dmp_STable0, 128}, {Dmp_STable1, 64}, {Dmp_STable2, 32},
      {Dmp_STable3, 16},  {Dmp_RTable, 16},  {Dmp_BusConfig, 128},
  };
  for (const Case& c : cases) {
    Bytes data = Pattern(128, c.kind);
    Rec load = Req(LadeDumpDaten, c.kind, c.maxCount);
    load.U32(10, 0x400);
    load.Put(14, data);
    EXPECT_EQ(Do(load).status, ST_OK) << int(c.kind);
    EXPECT_EQ(ReadDump(c.kind, 0x400, c.maxCount, 128), data) << int(c.kind);

    for (uint8_t type : {LadeDumpDaten, LeseDumpDaten}) {
      Rec tooMany = Req(type, c.kind, static_cast<uint8_t>(c.maxCount + 1));
      tooMany.U32(10, 0x400);
      tooMany.Put(14, Bytes(128, 0xEE));
      EXPECT_EQ(Do(tooMany).status, ST_ILL_LEN) << int(c.kind);
    }
    EXPECT_EQ(m.ReadDump(c.kind, 0x400, 128), data) << "refused load wrote";
  }
  // Each kind its own memory: the last one written did not overwrite the others.
  EXPECT_EQ(m.ReadDump(Dmp_StatRam, 0x400, 4), Pattern(4, Dmp_StatRam));
  EXPECT_EQ(m.ReadDump(Dmp_ITable, 0x400, 4), Pattern(4, Dmp_ITable));
}

// address + count × width may reach 2^32 but not exceed it. 0xFFFFFF80 + 128 passes, and Table3 at
// 0xFFFFFFF8 + 8 passes while 0xFFFFFFF9 fails. Over 128 bytes is refused at any address.
TEST_F(SimDump, RangesPastTheAddressSpaceAreIllLen) {
  struct Case {
    uint8_t kind;
    uint32_t offs;
    uint8_t count;
    uint8_t status;
  };
  const Case cases[] = {
      {Dmp_SysBlock, 0xFFFFFF80u, 128, ST_OK},     {Dmp_SysBlock, 0xFFFFFF81u, 128, ST_ILL_LEN},
      {Dmp_Dump, 0xFFFFFFFFu, 1, ST_OK},           {Dmp_Dump, 0xFFFFFFFFu, 2, ST_ILL_LEN},
      {Dmp_Table3, 0xFFFFFFF8u, 1, ST_OK},         {Dmp_Table3, 0xFFFFFFF9u, 1, ST_ILL_LEN},
      {Dmp_SysBlock, 0, 129, ST_ILL_LEN},          {Dmp_Dump, 0, 255, ST_ILL_LEN},
  };
  for (const Case& c : cases) {
    for (uint8_t type : {LadeDumpDaten, LeseDumpDaten}) {
      Rec r = Req(type, c.kind, c.count);
      r.U32(10, c.offs);
      EXPECT_EQ(Do(r).status, c.status) << int(type) << " kind " << int(c.kind) << " offs " << c.offs;
    }
  }
}

// ---- terminal ----------------------------------------------------------------------------------

using SimTerminal = Fixture;

// Writes to handle 124 index 0 append their low byte to the terminal input and are not stored as a
// handle, so the sign-extended 0xE4 arrives as one byte.
TEST_F(SimTerminal, Handle124CollectsTerminalInput) {
  // One byte each, sign-extended to 32 bits as the executor sends it.
  const Bytes values[] = {{'H', 0, 0, 0, 0, 0, 0, 0},
                          {'i', 0, 0, 0, 0, 0, 0, 0},
                          {0xE4, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}};
  for (const Bytes& v : values) EXPECT_EQ(Handle(Dbg_Cmd_SetHandle, 124, 0, v).status, ST_OK);
  EXPECT_EQ(m.TerminalInput(), std::string("Hi\xE4"));
  EXPECT_FALSE(m.HandleValue(124, 0).has_value());

  // Another index of handle 124 is an ordinary handle.
  EXPECT_EQ(Handle(Dbg_Cmd_SetHandle, 124, 1, {'Z', 0, 0, 0}).status, ST_OK);
  EXPECT_EQ(m.TerminalInput(), std::string("Hi\xE4"));
  EXPECT_TRUE(m.HandleValue(124, 1).has_value());
  m.ClearTerminalInput();
  EXPECT_EQ(m.TerminalInput(), "");
}

// Each read with count 0 takes up to 128 bytes and reports the number taken at offset 9. 300 bytes
// come out as 128, 128 and 44, then 0 once empty. The answer length stays 134 even for 0.
TEST_F(SimTerminal, OutputIsFetchedInChunks) {
  std::string text;
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>('!' + i % 90));
  m.PushTerminalOutput(text);

  std::string got;
  std::vector<int> chunks;
  for (int i = 0; i < 4; ++i) {
    Rec r = Req(LeseDumpDaten, Dmp_TermIn, 0);
    r.U32(10, 0);
    TSimAnswer a = Do(r);
    ASSERT_EQ(a.status, ST_OK);
    EXPECT_EQ(a.answerLength, 134u);
    chunks.push_back(r.b[9]);
    Bytes bytes = r.Get(14, r.b[9]);
    got.append(bytes.begin(), bytes.end());
    EXPECT_EQ(r.Get(14 + r.b[9], 128 - r.b[9]), Bytes(128 - r.b[9], 0));
  }
  EXPECT_EQ(chunks, (std::vector<int>{128, 128, 44, 0}));
  EXPECT_EQ(got, text);
  EXPECT_EQ(m.PendingTerminalOutput(), 0u);
}

// terminalChunkMax caps a count-0 read, and a smaller requested count is honoured as is. The queue
// goes 16 − 10 − 3 − 1 = 2.
TEST_F(SimTerminal, ChunkLimitAndRequestedCount) {
  m.PushTerminalOutput("abcdefghijklmnop");
  m.config.terminalChunkMax = 10;
  Rec r = Req(LeseDumpDaten, Dmp_TermIn, 0);
  Do(r);
  EXPECT_EQ(r.b[9], 10);
  EXPECT_EQ(r.Get(14, 10), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}));
  Rec few = Req(LeseDumpDaten, Dmp_TermIn, 3);
  Do(few);
  EXPECT_EQ(few.b[9], 3);
  EXPECT_EQ(few.Get(14, 3), (Bytes{'k', 'l', 'm'}));
  m.config.terminalChunkMax = 0;  // taken as 1
  Rec one = Req(LeseDumpDaten, Dmp_TermIn, 0);
  Do(one);
  EXPECT_EQ(one.b[9], 1);
  EXPECT_EQ(m.PendingTerminalOutput(), 2u);
}

// A started terminal answers like one at the axis: the prompt "C<cnc>A<axis>> " first, every
// byte echoed, a line end echoed as CR LF and followed by the prompt again.
TEST_F(SimTerminal, StartedTerminalEchoesWhatItGetsAndPrompts) {
  // Each character is sent as one handle-124 write, the same path as the input test.
  const auto send = [&](const std::string& bytes) {
    for (char c : bytes) {
      // Sign-extended to 32 bits, as the executor sends a byte.
      const uint8_t b = static_cast<uint8_t>(c);
      const uint8_t ext = b >= 0x80 ? 0xFF : 0x00;
      ASSERT_EQ(Handle(Dbg_Cmd_SetHandle, 124, 0, {b, ext, ext, ext, 0, 0, 0, 0}).status, ST_OK);
    }
  };
  // Drains the output until a read reports 0 bytes.
  const auto fetchAll = [&] {
    std::string got;
    for (;;) {
      Rec r = Req(LeseDumpDaten, Dmp_TermIn, 0);
      EXPECT_EQ(Do(r).status, ST_OK);
      if (r.b[9] == 0) return got;
      const Bytes bytes = r.Get(14, r.b[9]);
      got.append(bytes.begin(), bytes.end());
    }
  };

  // Input is still collected while the terminal is not started, but nothing is echoed.
  send("ab\r");
  EXPECT_EQ(fetchAll(), "") << "an axis whose terminal was not started stays silent";
  // The prompt is built from the module's CNC 1 and axis 3.
  m.StartTerminal();
  EXPECT_EQ(fetchAll(), "C1A3> ");

  const struct {
    const char* what;
    std::string sent;
    std::string echoed;
  } cases[] = {
      {"characters as they come", "G0 X10", "G0 X10"},
      {"a carriage return ends the line", "M3\r", "M3\r\nC1A3> "},
      {"CR LF is one line end", "a\r\n", "a\r\nC1A3> "},
      {"a line feed alone ends the line too", "b\n", "b\r\nC1A3> "},
      {"two CRs, two lines", "\r\r", "\r\nC1A3> \r\nC1A3> "},
      {"the 0 byte is not echoed", std::string("p\0q", 3), "pq"},
      {"bytes of the code page as they came", "\xC4\xDF", "\xC4\xDF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing first makes TerminalInput hold only this case's bytes, zero byte included.
    m.ClearTerminalInput();
    send(c.sent);
    EXPECT_EQ(fetchAll(), c.echoed);
    EXPECT_EQ(m.TerminalInput(), c.sent) << "the input is kept as it came";
  }

  // Echoes nobody fetches are kept up to a limit, the newest ones.
  std::string many;
  // 100 bytes over the limit and no line end, so only echoes queue. The oldest 100 are dropped and
  // the newest kSimTerminalEchoKeep stay.
  for (size_t i = 0; i < kSimTerminalEchoKeep + 100; ++i) many.push_back(static_cast<char>('A' + i % 26));
  send(many);
  EXPECT_EQ(m.PendingTerminalOutput(), kSimTerminalEchoKeep);
  EXPECT_EQ(fetchAll(), many.substr(100));
}

// ---- handles and other debug functions ---------------------------------------------------------

using SimHandle = Fixture;

// Bit 15 of the handle word selects the 8-byte form of handle 0x0203. The value is stored under
// the word without that bit.
TEST_F(SimHandle, EightByteValuesTravelWithReversedWords) {
  // 1.5 = 0x3FF8000000000000: LE bytes 00 00 00 00 00 00 F8 3F, words reversed F8 3F 00 .. 00.
  m.PresetHandleDouble(0x0203, 7, 1.5);
  // Only a holder: Handle overwrites it through out.
  Rec r(0, 0, 0);
  ASSERT_EQ(Handle(Dbg_Cmd_GetHandle, 0x8203, 7, Bytes(8, 0xCC), &r).status, ST_OK);
  EXPECT_EQ(r.Get(14, 8), (Bytes{0xF8, 0x3F, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.Get(10, 4), (Bytes{0x03, 0x82, 0x07, 0x00}));  // handle word and index stay

  // 0.1 = 0x3FB999999999999A sent reversed: B9 3F 99 99 99 99 9A 99; kept as LE 9A 99 .. B9 3F.
  const Bytes wire = {0xB9, 0x3F, 0x99, 0x99, 0x99, 0x99, 0x9A, 0x99};
  ASSERT_EQ(Handle(Dbg_Cmd_SetHandle, 0x8203, 8, wire).status, ST_OK);
  auto kept = m.HandleValue(0x0203, 8);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, (std::array<uint8_t, 8>{0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}));
  ASSERT_EQ(Handle(Dbg_Cmd_GetHandle, 0x8203, 8, Bytes(8, 0), &r).status, ST_OK);
  EXPECT_EQ(r.Get(14, 8), wire);
}

// Without bit 15 only the low 4 bytes are stored and answered. Bytes 4..7 become zero, and offset
// 22 (14 + 8) keeps its canary.
TEST_F(SimHandle, NarrowValuesAreAU32) {
  ASSERT_EQ(Handle(Dbg_Cmd_SetHandle, 0x0105, 2, {0x78, 0x56, 0x34, 0x12, 0xDE, 0xAD, 0xBE, 0xEF}).status,
            ST_OK);
  EXPECT_EQ(*m.HandleValue(0x0105, 2), (std::array<uint8_t, 8>{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}));
  Rec r(0, 0, 0);
  ASSERT_EQ(Handle(Dbg_Cmd_GetHandle, 0x0105, 2, Bytes(8, 0xCC), &r).status, ST_OK);
  EXPECT_EQ(r.Get(14, 8), (Bytes{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}));
  EXPECT_EQ(r.b[22], static_cast<uint8_t>(0xA0 ^ 22));

  m.PresetHandleU32(0x0001, 0, 0x000000AB);
  ASSERT_EQ(Handle(Dbg_Cmd_GetHandle, 0x0001, 0, Bytes(8, 0xCC), &r).status, ST_OK);
  EXPECT_EQ(r.Get(14, 8), (Bytes{0xAB, 0, 0, 0, 0, 0, 0, 0}));
}

// An unknown handle answers 8 zero bytes in both forms, replacing the 0xCC sent.
TEST_F(SimHandle, UnknownHandlesReadZero) {
  for (uint16_t word : {uint16_t(0x0042), uint16_t(0x8042)}) {
    Rec r(0, 0, 0);
    ASSERT_EQ(Handle(Dbg_Cmd_GetHandle, word, 0, Bytes(8, 0xCC), &r).status, ST_OK);
    EXPECT_EQ(r.Get(14, 8), Bytes(8, 0)) << word;
  }
}

// One stored value, two views. The narrow read gives bytes 1..4 and zeros. The wide read reverses
// the four 16-bit words, (1,2)(3,4)(5,6)(7,8), into 7 8 5 6 3 4 1 2.
TEST_F(SimHandle, SameHandleWithAndWithoutBit15) {
  m.PresetHandle(0x0010, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  Rec r(0, 0, 0);
  ASSERT_EQ(Handle(Dbg_Cmd_GetHandle, 0x0010, 1, Bytes(8, 0xCC), &r).status, ST_OK);
  EXPECT_EQ(r.Get(14, 8), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
  ASSERT_EQ(Handle(Dbg_Cmd_GetHandle, 0x8010, 1, Bytes(8, 0xCC), &r).status, ST_OK);
  EXPECT_EQ(r.Get(14, 8), (Bytes{7, 8, 5, 6, 3, 4, 1, 2}));
}

using SimDebug = Fixture;

// Each setter echoes its 16 bytes at offset 10 with answer length 18 (2 + 16). Its getter, which
// for Set_Ctrl is Get_Status and for Exec_Cmd is Get_Cmd, returns the last data set.
TEST_F(SimDebug, SettersAreReadBackByTheirGetters) {
  const std::pair<uint8_t, uint8_t> pairs[] = {
      {Dbg_Cmd_Set_Accus, Dbg_Cmd_Get_Accus},
      {Dbg_Cmd_Set_Ctrl, Dbg_Cmd_Get_Status},
      {Dbg_Cmd_Exec_Cmd, Dbg_Cmd_Get_Cmd},
  };
  for (auto [set, get] : pairs) {
    Bytes data = Pattern(16, static_cast<uint8_t>(0x40 + set));
    Rec s = Req(DebugFkt, set, 16);
    s.Put(10, data);
    TSimAnswer a = Do(s);
    EXPECT_EQ(a.status, ST_OK);
    EXPECT_EQ(a.answerLength, 18u);
    EXPECT_EQ(s.Get(10, 16), data);  // echo
    Rec g = Req(DebugFkt, get, 16);
    EXPECT_EQ(Do(g).status, ST_OK);
    EXPECT_EQ(g.Get(10, 16), data) << int(get);
  }
  Rec stop = Req(DebugFkt, Dbg_Cmd_Stop, 0);
  EXPECT_EQ(Do(stop).status, ST_OK);
}

// Over 16 bytes is refused before the handle is read. Bytes 8..107 are unchanged, so the preset
// value 77 never reaches the answer.
TEST_F(SimDebug, CountAbove16IsIllLen) {
  m.PresetHandleU32(5, 0, 77);
  Rec r = Req(DebugFkt, Dbg_Cmd_GetHandle, 17);
  r.U16(10, 5);
  r.U16(12, 0);
  Rec before = r;
  EXPECT_EQ(Do(r).status, ST_ILL_LEN);
  EXPECT_EQ(r.Get(8, 100), before.Get(8, 100));
}

// ---- Nut data ----------------------------------------------------------------------------------

using SimNut = Fixture;

// The load record holds fkt as u32 at 10, a u16 at 14, and count words of 4 bytes from 16, here 3
// × 4 = 12. The answer echoes only the 8 header bytes.
TEST_F(SimNut, LoadThenReadPerKind) {
  Bytes data = Pattern(12, 0x70);
  Rec load = Req(LadeDumpNutDaten, Nut_Tooldata, 3);
  load.U32(10, 0x11223344);
  load.U16(14, 0x5566);
  load.Put(16, data);
  TSimAnswer a = Do(load);
  EXPECT_EQ(a.status, ST_OK);
  EXPECT_EQ(a.answerLength, 8u);
  EXPECT_EQ(load.Get(8, 8), (Bytes{Nut_Tooldata, 3, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55}));

  // Count 0 reads the whole stored record: the stored count 3 at offset 9, the header, the data,
  // and zeros up to offset 143.
  Rec read = Req(LeseDumpNutDaten, Nut_Tooldata, 0);
  read.U32(10, 0);
  read.U16(14, 0);
  a = Do(read);
  EXPECT_EQ(a.status, ST_OK);
  EXPECT_EQ(a.answerLength, 136u);
  EXPECT_EQ(read.b[9], 3);
  EXPECT_EQ(read.Get(10, 6), (Bytes{0x44, 0x33, 0x22, 0x11, 0x66, 0x55}));
  EXPECT_EQ(read.Get(16, 12), data);
  EXPECT_EQ(read.Get(28, 116), Bytes(116, 0));

  // A never-loaded kind answers count 0 and a zero header.
  Rec other = Req(LeseDumpNutDaten, Nut_SptVal, 0);
  Do(other);
  EXPECT_EQ(other.b[9], 0);
  EXPECT_EQ(other.Get(10, 6), Bytes(6, 0));
  EXPECT_EQ(m.Nut(Nut_Tooldata).data, data);
}

// 32 words = 128 bytes is the limit. The accepted 32-word load leaves 128 bytes stored.
TEST_F(SimNut, CountAbove32WordsIsIllLen) {
  for (uint8_t type : {LadeDumpNutDaten, LeseDumpNutDaten}) {
    Rec ok = Req(type, Nut_Parameter, 32);
    EXPECT_EQ(Do(ok).status, ST_OK);
    Rec bad = Req(type, Nut_Parameter, 33);
    EXPECT_EQ(Do(bad).status, ST_ILL_LEN);
  }
  EXPECT_EQ(m.Nut(Nut_Parameter).data.size(), 128u);
}

// SetNut keeps whole 4-byte words up to 32. 200 bytes become 128, and 7 bytes become one word of
// 4, so the read reports count 1.
TEST_F(SimNut, PresetIsCutToWholeWordsThatFit) {
  TSimNutRecord rec;
  rec.fkt = 9;
  rec.data = Bytes(200, 0x11);
  m.SetNut(Nut_FinalVal, rec);
  EXPECT_EQ(m.Nut(Nut_FinalVal).data.size(), 128u);
  rec.data = Bytes(7, 0x22);
  m.SetNut(Nut_FinalVal, rec);
  EXPECT_EQ(m.Nut(Nut_FinalVal).data.size(), 4u);
  Rec read = Req(LeseDumpNutDaten, Nut_FinalVal, 0);
  Do(read);
  EXPECT_EQ(read.b[9], 1);
  EXPECT_EQ(read.Get(16, 4), Bytes(4, 0x22));
}

// ---- bus in/out data ---------------------------------------------------------------------------

using SimBusData = Fixture;

// Bus data has no sub-type or count: 16 bytes start at offset 8. In and out are separate stores,
// and the read leaves offset 24 as canary.
TEST_F(SimBusData, LoadedBytesAreReadBackSeparatelyForInAndOut) {
  struct Case {
    uint8_t load, read;
    uint8_t seed;
  };
  for (Case c : {Case{LadeBusInData, LeseBusInData, 0x10}, Case{LadeBusOutData, LeseBusOutData, 0x80}}) {
    Rec load = Req(c.load);
    load.Put(8, Pattern(16, c.seed));
    EXPECT_EQ(Do(load).status, ST_OK);
  }
  for (Case c : {Case{LadeBusInData, LeseBusInData, 0x10}, Case{LadeBusOutData, LeseBusOutData, 0x80}}) {
    Rec read = Req(c.read);
    TSimAnswer a = Do(read);
    EXPECT_EQ(a.answerLength, 16u);
    EXPECT_EQ(read.Get(8, 16), Pattern(16, c.seed));
    EXPECT_EQ(read.b[24], static_cast<uint8_t>(0xA0 ^ 24));
  }
  auto in = m.BusInData();
  EXPECT_EQ(Bytes(in.begin(), in.end()), Pattern(16, 0x10));
}

// ---- faults ------------------------------------------------------------------------------------

using SimFault = Fixture;

// An absent module behaves like an unknown address: the record is untouched and nothing is
// counted. It answers again as soon as absent is cleared.
TEST_F(SimFault, AbsentAxisIsIllAxisAndNotCounted) {
  m.config.absent = true;
  Rec r = Req(LeseInfo);
  Rec before = r;
  EXPECT_EQ(Do(r).status, ST_ILL_AXIS);
  EXPECT_EQ(r.b, before.b);
  EXPECT_EQ(m.TotalCommands(), 0u);
  m.config.absent = false;
  EXPECT_EQ(Do(r).status, ST_OK);
}

// Each timed-out command uses up one of timeOutNext and leaves the record and the data memory
// untouched, yet is counted. The third command answers normally.
TEST_F(SimFault, TheNextCommandsTimeOutWithoutEffect) {
  m.config.timeOutNext = 2;
  for (int i = 0; i < 2; ++i) {
    Rec load = Req(LadeDaten, D_Param, 1);
    load.U16(10, 0);
    load.b[12] = 0x99;
    Rec before = load;
    TSimAnswer a = Do(load);
    EXPECT_EQ(a.status, ST_TIME_OUT);
    EXPECT_EQ(a.answerLength, 0u);
    EXPECT_EQ(load.b, before.b);
  }
  EXPECT_EQ(m.ReadData(D_Param, 0, 1), Bytes{0});
  EXPECT_EQ(m.CommandCount(LadeDaten), 2u);
  Rec ok = Req(LeseInfo);
  EXPECT_EQ(Do(ok).status, ST_OK);
}

// Every command times out, and each one is still counted.
TEST_F(SimFault, AlwaysTimeOut) {
  m.config.timeOutAlways = true;
  for (int i = 0; i < 5; ++i) {
    Rec r = Req(LeseStatus, S_Get_Betriebsart, 1);
    EXPECT_EQ(Do(r).status, ST_TIME_OUT);
  }
  EXPECT_EQ(m.CommandCount(LeseStatus), 5u);
}

// answerLengthDelta is added to the true length and the sum is clamped to 0..272. For example, 18
// − 3 = 15, 0 + 1 = 1, 18 − 100 → 0, and 136 + 500 → 272. The status stays ST_OK.
TEST_F(SimFault, AnswerLengthIsReportedOff) {
  struct Case {
    uint8_t type;
    int delta;
    size_t length;
  };
  const Case cases[] = {
      {LeseInfo, -3, 15}, {LeseInfo, 5, 23},      {LeseDumpDaten, -134, 0},
      {LeseInfo, -100, 0}, {LadeDaten, 1, 1},      {LeseDumpNutDaten, 500, 272},
  };
  for (const Case& c : cases) {
    m.config.answerLengthDelta = c.delta;
    Rec r = Req(c.type, 0, 0);
    r.U32(10, 0);
    TSimAnswer a = Do(r);
    EXPECT_EQ(a.status, ST_OK);
    EXPECT_EQ(a.answerLength, c.length) << int(c.type) << " " << c.delta;
  }
}

}  // namespace
