// The parts of dncctl that need no server: words of the command line, the records it builds and
// reads, the multi-record sequences against a scripted server, and what it prints. Expected bytes
// follow the record layout (offsets into the 280-byte record), expected texts the formats of the
// tool's help and the trace format.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/dnc_client.h"
#include "client/dncctl_args.h"
#include "client/dncctl_output.h"
#include "client/dncctl_records.h"
#include "client/dncctl_transfer.h"

namespace {

using dncctl::Record;
using Bytes = std::map<size_t, uint8_t>;  // offset → value; every other byte must be 0

// Compares every byte of the record, not only the listed ones: an offset missing from the map must
// hold 0. It returns "" on a match, otherwise one " [offset]=got want expected" fragment per wrong
// byte, so a single EXPECT_EQ against "" reports every misplaced byte of a record at once; a
// record whose byte 3 is 1 where the map says 2 yields " [3]=1 want 2".
std::string ExpectBytes(const Record& r, const Bytes& nonZero) {
  std::string diff;
  for (size_t i = 0; i < r.size(); ++i) {
    const auto it = nonZero.find(i);
    const uint8_t want = it == nonZero.end() ? 0 : it->second;
    if (r[i] != want) diff += " [" + std::to_string(i) + "]=" + std::to_string(r[i]) + " want " + std::to_string(want);
  }
  return diff;
}

// ---- command-line words ------------------------------------------------------------------------

TEST(DncctlArgs, NumbersAreDecimalOrHexAndRangeChecked) {
  // The two limits let the table test a width at its edge and one past it. 18446744073709551616 is
  // 2^64, which no uint64_t holds, so ParseNumber must refuse it rather than wrap around to 0.
  constexpr uint64_t kU32 = 0xFFFFFFFFu, kU64 = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 255, 0},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"010", 255, 10},  // decimal, not octal
      {"0x1F", 255, 31},
      {"0XfF", 255, 255},
      {"0x100", 255, std::nullopt},
      {"4294967295", kU32, kU32},
      {"0x100000000", kU32, std::nullopt},
      {"18446744073709551615", kU64, kU64},
      {"18446744073709551616", kU64, std::nullopt},
      {"5", 4, std::nullopt},
      {"", 255, std::nullopt},
      {"0x", 255, std::nullopt},
      {"-1", 255, std::nullopt},
      {"+1", 255, std::nullopt},
      {" 1", 255, std::nullopt},
      {"1x", 255, std::nullopt},
      {"0x1g", 255, std::nullopt},
      {"1.0", 255, std::nullopt},
  };
  // A case whose want is nullopt must be refused. Besides values above max, this covers empty
  // text, a bare "0x", a leading sign or blank, trailing characters and fractions. SCOPED_TRACE
  // puts the text into any failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dncctl::ParseNumber(c.text, c.max), c.want);
  }
}

TEST(DncctlArgs, DoublesAndAxisLists) {
  // ParseDouble takes the whole text as a double: leading blanks and trailing characters are
  // refused, and so is "1e999", which lies beyond the range of a double.
  EXPECT_EQ(dncctl::ParseDouble("2.5"), 2.5);
  EXPECT_EQ(dncctl::ParseDouble("-1e3"), -1000.0);
  for (const char* bad : {"", "abc", "2.5x", " 2.5", "1e999"}) EXPECT_FALSE(dncctl::ParseDouble(bad)) << bad;

  using List = std::vector<uint8_t>;
  // Axis lists are comma-separated numbers, each 0..255, in decimal or hex. An empty item at
  // either end or between commas is refused, as are a value of 256 and any other separator.
  EXPECT_EQ(dncctl::ParseAxisList("1,2,9"), List({1, 2, 9}));
  EXPECT_EQ(dncctl::ParseAxisList("0x81"), List({0x81}));
  for (const char* bad : {"", "1,", ",1", "1,,2", "1,256", "a", "1;2"}) EXPECT_FALSE(dncctl::ParseAxisList(bad)) << bad;
  // The record keeps the list length in one byte.
  std::string many = "1";
  // "1" followed by 254 times ",1" gives exactly 255 items, the most one length byte can count;
  // one more item must make the list invalid.
  for (int i = 1; i < 255; ++i) many += ",1";
  EXPECT_EQ(dncctl::ParseAxisList(many)->size(), 255u);
  EXPECT_FALSE(dncctl::ParseAxisList(many + ",1"));
}

// A valued option takes the next word even when that word starts with "--" (width gets "--index"),
// and every word after "--" is positional. A word with a single dash, such as "-2.5" or "-x", is
// positional too. The split fails on a valued option with no word after it, on an unknown option
// and on a flag written with "=value".
TEST(DncctlArgs, OptionsStandAnywhereAndNegativeValuesArePositional) {
  const std::set<std::string> valued = {"index", "width"}, flags = {"reset"};
  struct Case {
    std::vector<std::string> words;
    bool ok;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
  } cases[] = {
      {{"17", "--width", "8", "-2.5"}, true, {"17", "-2.5"}, {{"width", "8"}}, {}},
      {{"--index=3", "17", "--reset"}, true, {"17"}, {{"index", "3"}}, {"reset"}},
      {{"--", "--width", "-x"}, true, {"--width", "-x"}, {}, {}},
      {{"-x", "--width", "--index"}, true, {"-x"}, {{"width", "--index"}}, {}},
      {{"17", "--width"}, false, {}, {}, {}},
      {{"--bogus"}, false, {}, {}, {}},
      {{"--reset=1"}, false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    dncctl::CommandArgs out;
    std::string error;
    // ASSERT stops the case when success differs from the table, so outputs are compared only for
    // splits meant to work; a failure only has to come with a non-empty error text.
    ASSERT_EQ(dncctl::SplitCommandArgs(c.words, valued, flags, out, error), c.ok);
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(out.positional, c.positional);
    EXPECT_EQ(out.values, c.values);
    EXPECT_EQ(out.flags, c.flags);
  }
}

// ---- records -----------------------------------------------------------------------------------

TEST(DncctlRecords, EachCommandPutsItsFieldsAtTheDocumentedOffsets) {
  // The first Target value lands in the Cnc byte and the second in the Axis byte. Their offsets
  // differ between kinds of record: 3 and 4 for DNC commands, 2 and 3 for all the others in the
  // table.
  const dncctl::Target t12{1, 2};
  dncctl::HandleValue u32{}, byte{}, real{};
  u32[0] = 0x42, u32[1] = 0x00, u32[2] = 0xFE, u32[3] = 0xCA;   // 0xCAFE0042
  byte[0] = 0xAB;
  real[6] = 0x04, real[7] = 0x40;                               // 2.5 = 0x4004000000000000
  const uint8_t block[3] = {0xA1, 0xA2, 0xA3};
  const uint8_t axes[3] = {1, 2, 9};
  struct Case {
    const char* name;
    Record record;
    Bytes want;
  } cases[] = {
      // DNC-Command: Control 2, Cnc 3, Axis 4, Type 6, SubType 8, Count 9, data from 10.
      {"info", dncctl::InfoRecord(t12), {{0, 5}, {3, 1}, {4, 2}}},
      {"mode get", dncctl::ModeGetRecord({1, 3}), {{0, 5}, {3, 1}, {4, 3}, {6, 4}, {9, 1}}},
      {"mode set", dncctl::ModeSetRecord({2, 3}, 4), {{0, 5}, {3, 2}, {4, 3}, {6, 3}, {9, 1}, {10, 4}}},
      // Handle block: Cnc 2, Axis 3, HandleWord 4 (HI low, HSI high), Index 6, Width 8, Control 9,
      // value from 10.
      {"handle get", dncctl::HandleGetRecord(t12, {0x11, 0x22, 0x1234, 8}),
       {{0, 6}, {2, 1}, {3, 2}, {4, 0x11}, {5, 0x22}, {6, 0x34}, {7, 0x12}, {8, 8}}},
      {"handle set u32", dncctl::HandleSetRecord(t12, {0x11, 0, 3, 4}, u32),
       {{0, 7}, {2, 1}, {3, 2}, {4, 0x11}, {6, 3}, {8, 4}, {10, 0x42}, {12, 0xFE}, {13, 0xCA}}},
      {"handle set u8", dncctl::HandleSetRecord({1, 1}, {5, 0, 0, 1}, byte),
       {{0, 7}, {2, 1}, {3, 1}, {4, 5}, {8, 1}, {10, 0xAB}}},
      // The record carries the double as stored; the server reverses its words for the link.
      {"handle set double", dncctl::HandleSetRecord({1, 1}, {5, 0, 0, 8}, real),
       {{0, 7}, {2, 1}, {3, 1}, {4, 5}, {8, 8}, {16, 0x04}, {17, 0x40}}},
      // Terminal In: wanted count at 4 (272 = 0x0110).
      {"term in", dncctl::TermInRecord({1, 3}), {{0, 8}, {2, 1}, {3, 3}, {4, 0x10}, {5, 0x01}}},
      // System blocks: address at 4, count at 8, bytes from 10.
      {"get sys block", dncctl::GetSysBlockRecord(t12, 0x12345678, 256),
       {{0, 17}, {2, 1}, {3, 2}, {4, 0x78}, {5, 0x56}, {6, 0x34}, {7, 0x12}, {9, 0x01}}},
      {"send sys block", dncctl::SendSysBlockRecord({1, 1}, 0x1000, block),
       {{0, 16}, {2, 1}, {3, 1}, {5, 0x10}, {8, 3}, {10, 0xA1}, {11, 0xA2}, {12, 0xA3}}},
      // InitSysLoad: list length at 4, list from 6. ExitSysLoad: Reset at 4.
      {"init list", dncctl::InitSysLoadRecord({1, 1}, axes), {{0, 13}, {2, 1}, {3, 1}, {4, 3}, {6, 1}, {7, 2}, {8, 9}}},
      {"init alone", dncctl::InitSysLoadRecord({1, 4}, {}), {{0, 13}, {2, 1}, {3, 4}}},
      {"exit reset", dncctl::ExitSysLoadRecord({1, 1}, true), {{0, 15}, {2, 1}, {3, 1}, {4, 2}}},
      {"exit", dncctl::ExitSysLoadRecord({1, 1}, false), {{0, 15}, {2, 1}, {3, 1}}},
      {"start trace", dncctl::StartTraceRecord(), {{0, 3}}},
  };
  // ExpectBytes demands zero at every unlisted offset, so each case also checks that the builder
  // leaves the rest of the record cleared.
  for (const Case& c : cases) EXPECT_EQ(ExpectBytes(c.record, c.want), "") << c.name;
}

TEST(DncctlRecords, LongTextAndBlocksAreCutToWhatARecordHolds) {
  std::string text;
  // The 600 characters cycle through a..z, so the three records start with different letters ('a',
  // 'm', 'y'), and a slice taken from the wrong position cannot match.
  for (int i = 0; i < 600; ++i) text += static_cast<char>('a' + i % 26);
  const std::vector<Record> recs = dncctl::TermOutRecords({1, 2}, text);
  ASSERT_EQ(recs.size(), 3u);
  // A record holds 272 text bytes, so 600 splits into 272 + 272 + 56. The count is stored
  // little-endian at 4 and 5: 272 = 0x0110 gives 0x10 and 0x01, and 56 gives 0x38 and 0.
  const size_t counts[] = {272, 272, 56};
  size_t done = 0;
  for (size_t k = 0; k < recs.size(); ++k) {
    Bytes want = {{0, 9}, {2, 1}, {3, 2}, {4, static_cast<uint8_t>(counts[k])},
                  {5, static_cast<uint8_t>(counts[k] >> 8)}};
    // Record k must carry the text characters from done up to done + count - 1, starting at offset
    // 8.
    for (size_t i = 0; i < counts[k]; ++i) want[8 + i] = static_cast<uint8_t>(text[done + i]);
    EXPECT_EQ(ExpectBytes(recs[k], want), "") << "record " << k;
    done += counts[k];
  }
  // Nothing to say is still one record, with count 0.
  const std::vector<Record> empty = dncctl::TermOutRecords({1, 1}, "");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(ExpectBytes(empty[0], {{0, 9}, {2, 1}, {3, 1}}), "");

  // 300 bytes exceed one block. SendSysBlockRecord keeps the first 256, stores 256 (bytes 0x00,
  // 0x01) as the count at 8 and 9, fills offsets 10..265 and leaves offset 266 at 0.
  const std::vector<uint8_t> big(300, 0x5A);
  const Record block = dncctl::SendSysBlockRecord({1, 1}, 0, big);
  EXPECT_EQ(block[8] | block[9] << 8, 256);
  EXPECT_EQ(block[10 + 255], 0x5A);
  EXPECT_EQ(block[10 + 256], 0);

  using P = std::vector<std::pair<uint64_t, size_t>>;
  // Pieces(total, 256) cuts a length into consecutive pieces of at most 256 bytes. 600 gives two
  // full pieces and 88 left over; exactly 256 gives one piece and no empty second one; 0 gives no
  // piece at all.
  auto pieces = [](uint64_t total) {
    P out;
    for (const dncctl::Piece& p : dncctl::Pieces(total, 256)) out.emplace_back(p.offset, p.length);
    return out;
  };
  EXPECT_EQ(pieces(600), P({{0, 256}, {256, 256}, {512, 88}}));
  EXPECT_EQ(pieces(256), P({{0, 256}}));
  EXPECT_EQ(pieces(1), P({{0, 1}}));
  EXPECT_EQ(pieces(0), P());
}

TEST(DncctlRecords, AnswersAreReadFromTheDocumentedOffsets) {
  // Info answer layout: Typ at 8, Mode at 9, Ver at 10..13 and Date at 14..17, both little-endian,
  // so the bytes 78 56 34 12 read as 0x12345678. The name takes the 8 bytes from 18.
  Record info{};
  info[8] = 0x05;  // Typ
  info[9] = 3;     // Mode
  const uint8_t ver[4] = {0x78, 0x56, 0x34, 0x12}, date[4] = {0x01, 0x02, 0x03, 0x04};
  std::memcpy(&info[10], ver, 4);
  std::memcpy(&info[14], date, 4);
  std::memcpy(&info[18], "ABCDEFGH", 8);
  info[26] = 'X';  // beyond the 8 name characters
  dncctl::InfoAnswer a = dncctl::DecodeInfo(info);
  EXPECT_EQ(a.typ, 5);
  EXPECT_EQ(a.mode, 3);
  EXPECT_EQ(a.ver, 0x12345678u);
  EXPECT_EQ(a.date, 0x04030201u);
  EXPECT_EQ(a.name, "ABCDEFGH");
  // A zero byte inside the name field ends the name, so with offset 20 cleared only "AB" remains.
  // The 'X' at 26 shows that the name is never read past its 8 bytes.
  info[20] = 0;
  EXPECT_EQ(dncctl::DecodeInfo(info).name, "AB");

  Record mode{};
  // DecodeMode returns the byte at offset 10.
  mode[10] = 4;
  EXPECT_EQ(dncctl::DecodeMode(mode), 4);

  Record handle{};
  // Bytes 10..13 hold 0xCAFE0042, which width 4 shows as 3405643842. Byte 14 lies beyond that
  // width and must not change the value. With width 1 only byte 10 counts: 0x42 = 66.
  handle[8] = 4;  // width
  handle[10] = 0x42, handle[12] = 0xFE, handle[13] = 0xCA, handle[14] = 0x77;
  EXPECT_EQ(dncctl::FormatHandleValue(dncctl::DecodeHandleValue(handle), 4), "3405643842");
  handle[8] = 1;
  EXPECT_EQ(dncctl::FormatHandleValue(dncctl::DecodeHandleValue(handle), 1), "66");

  Record term{};
  // Terminal In answer: the received count is little-endian at 6 and 7, and the text starts at 8.
  // A count of 3 gives "xyz" though a fourth byte follows, and 300 (0x012C) is cut to the 272
  // bytes a record holds. TermOutSent reads the count at 6 as well, here 5, with byte 4 cleared.
  term[6] = 3;
  std::memcpy(&term[8], "xyzw", 4);
  EXPECT_EQ(dncctl::TermInBytes(term), "xyz");
  term[6] = 0x2C, term[7] = 0x01;  // 300: more than the record holds
  EXPECT_EQ(dncctl::TermInBytes(term).size(), 272u);
  term[4] = 0, term[6] = 5, term[7] = 0;
  EXPECT_EQ(dncctl::TermOutSent(term), 5);

  Record exit{};
  // ExitSysLoad answer: list length at 5, list from 6, so a fourth byte beyond the length is
  // ignored. FailedAxes keeps the entries with bit 7 set and returns them without that bit: 0x82
  // is axis 2, 0x89 is axis 9, and 0x01 passes.
  exit[5] = 3;
  exit[6] = 0x01, exit[7] = 0x82, exit[8] = 0x89, exit[9] = 0x84;  // 9: beyond the list
  const std::vector<uint8_t> list = dncctl::ExitSysLoadList(exit);
  EXPECT_EQ(list, std::vector<uint8_t>({0x01, 0x82, 0x89}));
  EXPECT_EQ(dncctl::FailedAxes(list), std::vector<uint8_t>({2, 9}));

  Record sys{};
  // SysBlockBytes takes the count at 8 and that many bytes from offset 10, here 3 of the 4 bytes
  // set.
  sys[8] = 3;
  sys[10] = 0xDE, sys[11] = 0xAD, sys[12] = 0xBE, sys[13] = 0xEF;
  const auto got = dncctl::SysBlockBytes(sys);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), std::vector<uint8_t>({0xDE, 0xAD, 0xBE}));
}

TEST(DncctlRecords, HandleValuesFitTheirWidth) {
  // Widths 1 and 4 take only unsigned integers that fit, in decimal or hex. Width 8 takes any
  // double text, integer text such as "7" included. FormatHandleValue shows doubles in their short
  // form: 0.1 stays "0.1", and -1e300 becomes "-1e+300".
  struct Case {
    const char* text;
    uint8_t width;
    bool ok;
    const char* shown;  // FormatHandleValue of the parsed value
  } cases[] = {
      {"0", 1, true, "0"},
      {"255", 1, true, "255"},
      {"0xff", 1, true, "255"},
      {"256", 1, false, nullptr},
      {"4294967295", 4, true, "4294967295"},
      {"4294967296", 4, false, nullptr},
      {"-1", 4, false, nullptr},
      {"1.5", 4, false, nullptr},
      {"2.5", 8, true, "2.5"},
      {"-0.125", 8, true, "-0.125"},
      {"0.1", 8, true, "0.1"},
      {"-1e300", 8, true, "-1e+300"},
      {"7", 8, true, "7"},
      {"x", 8, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " width " + std::to_string(c.width));
    const auto v = dncctl::ParseHandleValue(c.text, c.width);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(dncctl::FormatHandleValue(*v, c.width), c.shown);
    }
  }
  // The width-8 value is the double's memory image: 2.5 = 0x4004000000000000, little-endian.
  EXPECT_EQ(*dncctl::ParseHandleValue("2.5", 8), (dncctl::HandleValue{0, 0, 0, 0, 0, 0, 0x04, 0x40}));
  // Width 4 stores the number little-endian: 0x01020304 gives the bytes 04 03 02 01, and the upper
  // four bytes stay zero.
  EXPECT_EQ(*dncctl::ParseHandleValue("0x01020304", 4), (dncctl::HandleValue{4, 3, 2, 1, 0, 0, 0, 0}));
  // JSON has no NaN.
  dncctl::HandleValue nan{};
  // The NaN goes into the first 8 bytes as a double's memory image, the layout ParseHandleValue
  // produces for width 8.
  const double n = std::numeric_limits<double>::quiet_NaN();
  std::memcpy(nan.data(), &n, 8);
  EXPECT_EQ(dncctl::HandleValueJson(nan, 8), "null");
  EXPECT_EQ(dncctl::HandleValueJson(*dncctl::ParseHandleValue("2.5", 8), 8), "2.5");
  // Only 1, 4 and 8 are widths; every other value from 0 to 9 is refused.
  for (uint64_t w = 0; w <= 9; ++w) EXPECT_EQ(dncctl::IsHandleWidth(w), w == 1 || w == 4 || w == 8) << w;
}

// ---- sequences against a scripted server -------------------------------------------------------

// Answers like a server: status from a script per command code (Ok when the script runs out),
// system memory kept per address, ExitSysLoad with a given list.
struct ScriptedServer {
  // A queue of statuses per command code. Each call of that command takes the front one, and once
  // the queue is empty the call answers Ok.
  std::map<uint8_t, std::vector<uint8_t>> statuses;  // per Cmd, one status per call
  // Server memory as a sparse map from address to byte. SendSysBlock writes into it, GetSysBlock
  // reads from it, and an address never written reads 0xFF.
  std::map<uint32_t, uint8_t> memory;
  // The raw list bytes the ExitSysLoad answer returns, bit-7 failure marks included.
  std::vector<uint8_t> exitList;
  // Each record as submitted, copied before the answer is written into it, so it shows what the
  // client sent.
  std::vector<Record> seen;
  // With a value n, the call made when n records have been seen returns the time-out and is not
  // recorded. seen therefore stays at n, and every later call fails as well; -1 never matches.
  int failAfter = -1;  // the client result of the call with this index is DNC_CLIENT_TIMEOUT

  // The returned function captures this, so the ScriptedServer must outlive every call of it. Each
  // call works on the record in place, as a server would: it records the record, writes the status
  // into byte 1, then applies the effect of an Ok command to memory or to the answer fields. It
  // returns DNC_CLIENT_OK except at failAfter.
  dncctl::Submitter Submitter() {
    return [this](Record& r) {
      if (static_cast<int>(seen.size()) == failAfter) return static_cast<int>(DNC_CLIENT_TIMEOUT);
      seen.push_back(r);
      // operator[] creates an empty script for a command code that was never scripted, which
      // leaves the status at ST_OK.
      std::vector<uint8_t>& script = statuses[r[0]];
      r[1] = ST_OK;
      if (!script.empty()) {
        r[1] = script.front();
        script.erase(script.begin());
      }
      // The address is read little-endian from 4..7 and the count from 8 and 9 for every command,
      // but only system blocks use them. r[7] is widened to uint32_t before the shift by 24,
      // because a byte of 0x80 or more promoted to int and shifted by 24 would overflow int.
      const uint32_t adr = r[4] | r[5] << 8 | r[6] << 16 | static_cast<uint32_t>(r[7]) << 24;
      const size_t n = r[8] | r[9] << 8;
      if (r[1] == ST_OK && r[0] == CMD_SEND_SYS_BLOCK) {
        // adr + i is unsigned and wraps modulo 2^32, so a block running past 0xFFFFFFFF continues
        // at address 0.
        for (size_t i = 0; i < n; ++i) memory[static_cast<uint32_t>(adr + i)] = r[10 + i];
      }
      if (r[1] == ST_OK && r[0] == CMD_GET_SYS_BLOCK) {
        for (size_t i = 0; i < n; ++i) {
          const auto at = static_cast<uint32_t>(adr + i);
          // An address that was never written answers 0xFF, like erased memory.
          r[10 + i] = memory.count(at) ? memory[at] : 0xFF;
        }
      }
      if (r[1] == ST_OK && r[0] == CMD_TERMINAL_OUT) {
        // The sent count at 6 and 7 is set to the wanted count at 4 and 5, so the scripted server
        // takes every byte offered.
        r[6] = r[4], r[7] = r[5];
      }
      if (r[1] == ST_OK && r[0] == CMD_EXIT_SYS_LOAD) {
        // The list length goes to offset 5 and the list to offset 6 onward, where ExitSysLoadList
        // reads them.
        r[5] = static_cast<uint8_t>(exitList.size());
        std::copy(exitList.begin(), exitList.end(), r.begin() + 6);
      }
      return static_cast<int>(DNC_CLIENT_OK);
    };
  }
  // Command code, and for system blocks the address and count, of each record seen.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const Record& r : seen) {
      std::string s = std::to_string(r[0]);
      if (r[0] == CMD_SEND_SYS_BLOCK || r[0] == CMD_GET_SYS_BLOCK) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "@%02x%02x%02x%02x/%u", r[7], r[6], r[5], r[4], unsigned(r[8] | r[9] << 8));
        s += buf;
      }
      out.push_back(s);
    }
    return out;
  }
};

using Log = std::vector<std::string>;

TEST(DncctlTransfer, SysLoadSendsBlocksOfAFileAndAlwaysEndsWithExitSysLoad) {
  std::vector<uint8_t> image(600);
  // i * 7 + 3 makes neighbouring bytes differ, so a block written at a wrong address fails the
  // memory comparison below.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint8_t axes[] = {1, 2, 9};

  {  // Blocks of 256 bytes at the address plus their offset; progress after each.
    ScriptedServer srv;
    srv.exitList = {0x01, 0x02, 0x89};
    std::vector<size_t> progress;
    const auto r = dncctl::RunSysLoad({1, 1}, image, 0x1000, axes, false, srv.Submitter(),
                                      [&](size_t n) { progress.push_back(n); });
    // The order is InitSysLoad (13), StartSysLoad (14), one SendSysBlock (16) per piece at the
    // address plus the piece's offset, then ExitSysLoad (15). progress receives the running total
    // after each block: 256, 512, 600.
    EXPECT_EQ(srv.Log(), Log({"13", "14", "16@00001000/256", "16@00001100/256", "16@00001200/88", "15"}));
    EXPECT_EQ(r.status, ST_OK);
    EXPECT_EQ(r.sent, 600u);
    EXPECT_EQ(r.blocks, 3u);
    EXPECT_EQ(progress, std::vector<size_t>({256, 512, 600}));
    // Of the returned list 01 02 89, only 0x89 carries the failure bit, so axis 9 is the one
    // failed axis.
    EXPECT_EQ(dncctl::FailedAxes(r.list), std::vector<uint8_t>({9}));
    // steps holds the three control records, InitSysLoad, StartSysLoad and ExitSysLoad, and not
    // the blocks. Byte 4 of the sent InitSysLoad is the list length. Byte 4 of the sent
    // ExitSysLoad is 0 without reset and 2 with it.
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[0].sent[4], 3) << "InitSysLoad carries the list";
    EXPECT_EQ(r.steps[1].sent[0], CMD_START_SYS_LOAD);
    EXPECT_EQ(r.steps[2].sent[4], 0) << "no reset";
    for (size_t i = 0; i < image.size(); ++i) {
      ASSERT_EQ(srv.memory[static_cast<uint32_t>(0x1000 + i)], image[i]) << i;
    }
  }
  {  // The first block that fails ends the blocks; ExitSysLoad follows all the same.
    ScriptedServer srv;
    // The first block answers Ok and the second TimeOut, and a third is never sent. status and
    // blockStatus take the block's status, failedAddress is that block's address 0x100, and sent
    // counts only the 256 bytes of the block that succeeded.
    srv.statuses[CMD_SEND_SYS_BLOCK] = {ST_OK, ST_TIME_OUT};
    const auto r = dncctl::RunSysLoad({1, 1}, image, 0, {}, true, srv.Submitter(), nullptr);
    EXPECT_EQ(srv.Log(), Log({"13", "14", "16@00000000/256", "16@00000100/256", "15"}));
    EXPECT_EQ(r.status, ST_TIME_OUT);
    EXPECT_EQ(r.blockStatus, ST_TIME_OUT);
    EXPECT_EQ(r.failedAddress, 0x100u);
    EXPECT_EQ(r.sent, 256u);
    EXPECT_EQ(r.exitStatus, ST_OK);
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[2].sent[4], 2) << "reset";
  }
  {  // A failed InitSysLoad sends no block, but ExitSysLoad; its status is the one reported.
    ScriptedServer srv;
    // InitSysLoad fails and ExitSysLoad answers IllAxis. status keeps the first failure, TimeOut,
    // while exitStatus holds the ExitSysLoad answer separately.
    srv.statuses[CMD_INIT_SYS_LOAD] = {ST_TIME_OUT};
    srv.statuses[CMD_EXIT_SYS_LOAD] = {ST_ILL_AXIS};
    const auto r = dncctl::RunSysLoad({1, 9}, image, 0, {}, false, srv.Submitter(), nullptr);
    EXPECT_EQ(srv.Log(), Log({"13", "15"}));
    EXPECT_EQ(r.status, ST_TIME_OUT);
    EXPECT_EQ(r.exitStatus, ST_ILL_AXIS);
    EXPECT_EQ(r.blocks, 0u);
  }
  {  // A failed StartSysLoad sends no block, but ExitSysLoad; its status is the one reported.
    ScriptedServer srv;
    srv.statuses[CMD_START_SYS_LOAD] = {ST_TIME_OUT};
    const auto r = dncctl::RunSysLoad({1, 1}, image, 0, {}, false, srv.Submitter(), nullptr);
    EXPECT_EQ(srv.Log(), Log({"13", "14", "15"}));
    EXPECT_EQ(r.status, ST_TIME_OUT);
    EXPECT_EQ(r.startStatus, ST_TIME_OUT);
    EXPECT_EQ(r.exitStatus, ST_OK);
    EXPECT_EQ(r.blocks, 0u);
  }
  {  // Only ExitSysLoad fails.
    ScriptedServer srv;
    srv.statuses[CMD_EXIT_SYS_LOAD] = {ST_TIME_OUT};
    const auto r = dncctl::RunSysLoad({1, 1}, image, 0, {}, false, srv.Submitter(), nullptr);
    // With every earlier step Ok, the ExitSysLoad failure becomes the overall status, while all
    // 600 bytes still count as sent.
    EXPECT_EQ(r.status, ST_TIME_OUT);
    EXPECT_EQ(r.sent, 600u);
  }
  {  // A client failure ends it at once: nothing more is sent.
    ScriptedServer srv;
    // Calls 0, 1 and 2 are InitSysLoad, StartSysLoad and the first block, and the call with index
    // 3, the second block, fails on the client side. Unlike a status that is not Ok, this ends the
    // sequence without ExitSysLoad, and r.client carries the failure.
    srv.failAfter = 3;
    const auto r = dncctl::RunSysLoad({1, 1}, image, 0, {}, false, srv.Submitter(), nullptr);
    EXPECT_EQ(r.client, DNC_CLIENT_TIMEOUT);
    EXPECT_EQ(srv.Log(), Log({"13", "14", "16@00000000/256"}));
  }
}

TEST(DncctlTransfer, MemoryIsReadInPiecesUntilAStatusIsNotOk) {
  ScriptedServer srv;
  // 600 bytes from 0xFFFFFD00 end at 0xFFFFFF57, just below the top of the 32-bit address space.
  // The reads at 0xFFFFFD00, 0xFFFFFE00 and 0xFFFFFF00 must each continue where the previous piece
  // ended.
  for (uint32_t i = 0; i < 600; ++i) srv.memory[0xFFFFFD00u + i] = static_cast<uint8_t>(i);
  auto r = dncctl::ReadSysMemory({1, 1}, 0xFFFFFD00u, 600, srv.Submitter());
  EXPECT_EQ(srv.Log(), Log({"17@fffffd00/256", "17@fffffe00/256", "17@ffffff00/88"}));
  EXPECT_EQ(r.status, ST_OK);
  ASSERT_EQ(r.bytes.size(), 600u);
  for (size_t i = 0; i < 600; ++i) {
    ASSERT_EQ(r.bytes[i], static_cast<uint8_t>(i)) << i;
  }

  ScriptedServer failing;
  failing.statuses[CMD_GET_SYS_BLOCK] = {ST_OK, ST_ILL_AXIS};
  // 1000 bytes would take four pieces, but the second answers IllAxis. No further request follows,
  // bytes keeps only the 256 bytes of the first piece, and failedAddress names the piece that
  // failed.
  r = dncctl::ReadSysMemory({1, 1}, 0x2000, 1000, failing.Submitter());
  EXPECT_EQ(failing.Log(), Log({"17@00002000/256", "17@00002100/256"}));
  EXPECT_EQ(r.status, ST_ILL_AXIS);
  EXPECT_EQ(r.failedAddress, 0x2100u);
  EXPECT_EQ(r.bytes.size(), 256u);
}

TEST(DncctlTransfer, TerminalTextStopsAtTheFirstStatusThatIsNotOk) {
  const std::string text(600, 'x');
  ScriptedServer srv;
  // 600 bytes of text go out as three Terminal Out records (code 9) of 272, 272 and 56 bytes, and
  // sent adds up the counts the server reports as taken.
  auto r = dncctl::SendTerminalText({1, 1}, text, srv.Submitter());
  EXPECT_EQ(srv.Log(), Log({"9", "9", "9"}));
  EXPECT_EQ(r.sent, 600u);
  EXPECT_EQ(r.records.size(), 3u);

  ScriptedServer failing;
  failing.statuses[CMD_TERMINAL_OUT] = {ST_OK, ST_ILL_AXIS};
  r = dncctl::SendTerminalText({1, 1}, text, failing.Submitter());
  // The second record fails, so the third is never sent and sent stops at the 272 bytes of the
  // first.
  EXPECT_EQ(failing.Log(), Log({"9", "9"}));
  EXPECT_EQ(r.status, ST_ILL_AXIS);
  EXPECT_EQ(r.sent, 272u);
}

// ---- output ------------------------------------------------------------------------------------

TEST(DncctlOutput, JsonStringsAreEscaped) {
  // JsonString quotes the text, escapes quote and backslash and leaves "/" as it is; \r \n \t \b
  // \f use their short escapes.
  EXPECT_EQ(dncctl::JsonString("plain"), "\"plain\"");
  EXPECT_EQ(dncctl::JsonString("a\"b\\c/"), "\"a\\\"b\\\\c/\"");
  EXPECT_EQ(dncctl::JsonString("\r\n\t\b\f"), "\"\\r\\n\\t\\b\\f\"");
  // Control characters escaped; a code-page letter as its character in UTF-8 (U+00E9: C3 A9).
  EXPECT_EQ(dncctl::JsonString(std::string("\x01\x1f\x7f\xe9", 4)), "\"\\u0001\\u001f\\u007f\xC3\xA9\"");
  EXPECT_EQ(dncctl::JsonString(std::string("a\0b", 3)), "\"a\\u0000b\"");

  // Raw inserts its text unquoted, NumList writes [] when the list is empty, and Append adds the
  // members of another object after the existing ones, in order. Each call returns the object, so
  // calls chain, and appending an empty object to an empty one still gives "{}".
  dncctl::JsonObject tail;
  tail.Raw("value", "2.5").NumList("empty", {});
  const uint8_t list[] = {1, 9};
  dncctl::JsonObject o;
  o.Str("server", "S\"1").Num("status", 0).Bool("ok", true).NumList("axes", list).Append(tail);
  EXPECT_EQ(o.Text(), "{\"server\":\"S\\\"1\",\"status\":0,\"ok\":true,\"axes\":[1,9],\"value\":2.5,\"empty\":[]}");
  EXPECT_EQ(dncctl::JsonObject().Append(dncctl::JsonObject()).Text(), "{}");
}

TEST(DncctlOutput, HexDumpsAndTerminalText) {
  const uint8_t b[] = {0x00, 0xAB, 0x10};
  // HexString writes two lowercase digits per byte, with no separator.
  EXPECT_EQ(dncctl::HexString(b), "00ab10");

  const std::string s = std::string("0123456789abcdef") + std::string("\x00\x7f ~", 4);
  const std::vector<uint8_t> bytes(s.begin(), s.end());
  // Each line holds sixteen bytes, with the address in 8 hex digits. The second line's address,
  // 0xFFF0 + 16 = 0x10000, shows the address is not cut to 16 bits. The short last line is padded
  // with three blanks per missing byte (12 missing give 36) so its character column lines up. NUL
  // and 0x7F show as '.', while blank and '~' show as themselves.
  const std::vector<std::string> lines = dncctl::HexDumpLines(0xFFF0, bytes);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "0000fff0: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  |0123456789abcdef|");
  EXPECT_EQ(lines[1], "00010000: 00 7f 20 7e" + std::string(12 * 3, ' ') + "  |.. ~|");
  // No bytes give no lines at all, not one empty line.
  EXPECT_TRUE(dncctl::HexDumpLines(0, {}).empty());

  // 0xFF is y with diaeresis (U+00FF, C3 BF); 0x81, unassigned in the code page, a C1 control.
  EXPECT_EQ(dncctl::EscapeText(std::string("a\\b\r\n\t\x01\xff~\x81", 10)),
            "a\\\\b\\r\\n\\t\\x01\xC3\xBF~\\u0081");
}

// Servers hand over text in Windows-1252. Expected UTF-8 from the Unicode table: U+00C4 C3 84,
// U+00D6 C3 96, U+00DC C3 9C, U+00DF C3 9F, U+00E4 C3 A4, U+00F6 C3 B6, U+00FC C3 BC,
// U+20AC E2 82 AC, U+201E E2 80 9E, U+0178 C5 B8.
TEST(DncctlOutput, ServerTextIsReadInItsCodePage) {
  const struct {
    const char* what;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"umlauts and sharp s", "\xC4\xD6\xDC\xDF\xE4\xF6\xFC",
       "\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F\xC3\xA4\xC3\xB6\xC3\xBC"},
      {"a status text", "Fehler beim \xD6" "ffnen", "Fehler beim \xC3\x96" "ffnen"},
      {"where the code page differs from Latin-1", "\x80 \x84 \x9F", "\xE2\x82\xAC \xE2\x80\x9E \xC5\xB8"},
      {"ASCII and control bytes stay", std::string("a\0\r\n", 4), std::string("a\0\r\n", 4)},
      {"text in UTF-8 already stays", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
  };
  // Code-page bytes become UTF-8, including 0x80..0x9F, where the code page differs from Latin-1.
  // ASCII, NUL and control bytes pass unchanged. So does text whose high bytes already form valid
  // UTF-8; it is not converted byte by byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dncctl::ServerText(c.bytes), c.utf8);
  }
  // The same text in both output forms.
  const std::string umlauts = "\xC4\xD6\xDC\xDF\xE4\xF6\xFC";
  const std::string utf8 = "\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F\xC3\xA4\xC3\xB6\xC3\xBC";
  // EscapeText and JsonString convert the code-page bytes in the same way.
  EXPECT_EQ(dncctl::EscapeText(umlauts), utf8);
  EXPECT_EQ(dncctl::JsonString(umlauts), "\"" + utf8 + "\"");
}

TEST(DncctlOutput, FailuresInBothForms) {
  // The three Lookup values appear in the hints, each together with the environment variable it
  // comes from.
  const dncctl::Lookup where{"kdx", "/tmp/run-x", "/tmp/reg-x"};
  const std::string seen = "object prefix 'kdx' (DNC_OBJECT_PREFIX), runtime directory /tmp/run-x (DNC_RUNTIME_DIR)";
  dncctl::Failure usage;
  usage.command = "info";
  usage.error = "info takes no arguments";
  usage.exit = 2;
  // A usage failure makes the plain form add the line "try 'dncctl --help'".
  usage.usage = true;
  dncctl::Failure timeOut;
  timeOut.server = "S";
  timeOut.command = "mode get";
  timeOut.error = "no answer in time";
  timeOut.exit = 4;
  const struct {
    const char* what;
    dncctl::Failure failure;
    int exit;
    std::string err;   // plain, on standard error
    std::string json;  // on standard output
  } cases[] = {
      {"usage", usage, 2, "dncctl: info takes no arguments\ntry 'dncctl --help'\n",
       "{\"command\":\"info\",\"error\":\"info takes no arguments\",\"exit\":2}\n"},
      {"time-out", timeOut, 4, "dncctl: S: no answer in time\n",
       "{\"server\":\"S\",\"command\":\"mode get\",\"error\":\"no answer in time\",\"exit\":4}\n"},
      {"not registered", dncctl::AbsenceFailure(dncctl::Absence::NotRegistered, "KD_X", "info", "", where), 3,
       "dncctl: KD_X: no server of this name is registered\n"
       "dncctl: hint: dncctl looks in the registry /tmp/reg-x (DNC_REGISTRY_ROOT) with " + seen +
           "; 'dncctl list' shows the registered servers\n",
       "{\"server\":\"KD_X\",\"command\":\"info\",\"error\":\"no server of this name is registered\",\"hint\":"
       "\"dncctl looks in the registry /tmp/reg-x (DNC_REGISTRY_ROOT) with " + seen +
           "; 'dncctl list' shows the registered servers\",\"exit\":3}\n"},
      {"registered, not serving", dncctl::AbsenceFailure(dncctl::Absence::NotServing, "KD_X", "info", "", where), 3,
       "dncctl: KD_X: server not serving (registered, but its command list is not open)\n"
       "dncctl: hint: start the server; it must run with the same " + seen + "\n",
       "{\"server\":\"KD_X\",\"command\":\"info\",\"error\":\"server not serving\",\"detail\":\"registered, but its "
       "command list is not open\",\"hint\":\"start the server; it must run with the same " + seen + "\",\"exit\":3}\n"},
      {"serving without control socket",
       dncctl::AbsenceFailure(dncctl::Absence::NoControlSocket, "KD_X", "stat", "no control socket at /tmp/run-x/c", where),
       3,
       "dncctl: KD_X: server has no control socket (it serves commands; no control socket at /tmp/run-x/c)\n"
       "dncctl: hint: status, stat and trace need a server program that opens one (dncsim has none), with the same " +
           seen + "\n",
       "{\"server\":\"KD_X\",\"command\":\"stat\",\"error\":\"server has no control socket\",\"detail\":\"it serves "
       "commands; no control socket at /tmp/run-x/c\",\"hint\":\"status, stat and trace need a server program that "
       "opens one (dncsim has none), with the same " + seen + "\",\"exit\":3}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The plain form writes only to err, and the JSON form writes only to out, as one object on
    // one line; both return the Failure's exit as their code. The JSON form leaves out empty
    // members (the usage case has no server, and the not-registered case has no detail) and orders
    // them server, command, error, detail, hint, exit. In the plain form a detail goes in
    // parentheses after the error.
    const dncctl::Printed plain = dncctl::FormatFailure(c.failure, false);
    EXPECT_EQ(plain.code, c.exit);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, c.err);
    const dncctl::Printed json = dncctl::FormatFailure(c.failure, true);
    EXPECT_EQ(json.code, c.exit);
    EXPECT_EQ(json.out, c.json);
    EXPECT_EQ(json.err, "");
  }
}

// open_memstream gives a FILE that writes into a growing heap buffer. buf and len are valid only
// after fclose, and the buffer must then be released with free. write must finish with f during
// the call and must not keep it.
std::string Captured(const std::function<void(FILE*)>& write) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  write(f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// Without a terminal, Progress writes a line only when the truncated percentage enters a new
// tenth. 256 of 300 is 85.33 %, shown as 85, and the tenths skipped on the way make just that one
// line. In the 3000 case, 256 (8 %) reaches no tenth, and 1792 (59 %) stays in the tenth of 1536
// (51 %), so neither prints. 9 of 100 reaches no tenth, and nothing is printed.
TEST(DncctlOutput, ProgressIsABarOnATerminalAndALinePerTenthElsewhere) {
  struct Case {
    uint64_t total;
    std::vector<uint64_t> updates;
    std::string lines;
  } cases[] = {
      // 256/300 is 85 %: the tenths 1..7 were skipped in one step, and show once.
      {300, {256, 300}, "load: 85% (256/300 bytes)\nload: 100% (300/300 bytes)\n"},
      {3000, {256, 512, 768, 1024, 1280, 1536, 1792, 2048, 2304, 2560, 2816, 3000},
       "load: 17% (512/3000 bytes)\nload: 25% (768/3000 bytes)\nload: 34% (1024/3000 bytes)\n"
       "load: 42% (1280/3000 bytes)\nload: 51% (1536/3000 bytes)\nload: 68% (2048/3000 bytes)\n"
       "load: 76% (2304/3000 bytes)\nload: 85% (2560/3000 bytes)\nload: 93% (2816/3000 bytes)\n"
       "load: 100% (3000/3000 bytes)\n"},
      {100, {5, 9}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(Captured([&](FILE* f) {
                // The last argument says whether the stream is a terminal; false selects the line
                // form.
                dncctl::Progress p(f, "load", c.total, false);
                for (uint64_t u : c.updates) p.Update(u);
                p.Finish();
              }),
              c.lines);
  }
  // The bar is 40 characters wide; an update that does not change the percentage is not drawn.
  const std::string bar = Captured([](FILE* f) {
    // Each draw starts with a carriage return, so it overwrites the one before. 1 of 4 is 25 %,
    // which is 10 of the 40 marks. The repeated Update(1) does not change the percentage and draws
    // nothing, and the output ends with a newline after the 100 % draw.
    dncctl::Progress p(f, "load", 4, true);
    p.Update(1);
    p.Update(1);
    p.Update(4);
    p.Finish();
  });
  EXPECT_EQ(bar, "\rload [" + std::string(10, '#') + std::string(30, ' ') + "]  25% 1/4 bytes" +
                     "\rload [" + std::string(40, '#') + "] 100% 4/4 bytes\n");
}

}  // namespace
