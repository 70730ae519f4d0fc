// The simulated converter's firmware on its own, with a clock of the test's: the mode machine
// of converter and CNC, the CNC's fall-back to terminal mode, the system loader's blocks and
// chunked read answers, and the 0x80 fault. Telegram bytes are written out by hand.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sim/module_bus.h"
#include "sim/usb_converter.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ConverterTest : public ::testing::Test {
 protected:
  ConverterTest() : bus([this] { return now; }), converter(bus, 1) { bus.Add(1, 1); }
  // The answer to one request (none: nothing to read).
  std::optional<Bytes> Ask(const Bytes& request) {
    converter.HostWrite(request, now);
    return converter.NextIn(now);
  }
  // DNC mode for CNC 1 at 56000 baud.
  void DncMode() { ASSERT_EQ(Ask({0x00, 0x04, 0x01, 0x83, 0x03}), (Bytes{0x00, 0x04, 0x81, 0x00})); }

  uint32_t now = 1000;
  TSimModuleBus bus;
  TSimUsbConverter converter;
};

// LeseStatus / S_Get_Betriebsart to CNC 1, sequence 0x0A (checksum ED), and its answer (F9).
const Bytes kStatusRequest{0x00, 0x02, 0x03, 0x01, 0x04, 0x0A, 0x00, 0x01, 0xED};
const Bytes kStatusAnswer{0x00, 0x02, 0x01, 0x01, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF9};

TEST_F(ConverterTest, DncTelegramsReachTheCncOnlyInDncMode) {
  EXPECT_EQ(Ask(kStatusRequest), std::nullopt);
  DncMode();
  EXPECT_EQ(converter.BaudCode(), 3);
  EXPECT_EQ(Ask(kStatusRequest), kStatusAnswer);
  // A wrong checksum is not answered.
  Bytes bad = kStatusRequest;
  bad.back() = 0xEE;
  EXPECT_EQ(Ask(bad), std::nullopt);
  // No CNC 5 on the line: internal command 1 with 5 + 0x82 fails with code 3.
  EXPECT_EQ(Ask({0x00, 0x04, 0x01, 0x87, 0x03}), (Bytes{0x00, 0x04, 0x81, 0x03}));
}

TEST_F(ConverterTest, RefusedCommandGivesTheThreeByteErrorAnswer) {
  DncMode();
  // LeseStatus with sub-type 9: the module refuses with IllCmd (1). Sum 03+01+04+0B+09+01 = 0x1D -> E3.
  EXPECT_EQ(Ask({0x00, 0x02, 0x03, 0x01, 0x04, 0x0B, 0x09, 0x01, 0xE3}), (Bytes{0x00, 0x02, 0x01}));
}

TEST_F(ConverterTest, CncFallsBackToTerminalModeSixSecondsAfterItsLastDncTelegram) {
  DncMode();
  now += 5999;
  EXPECT_EQ(Ask(kStatusRequest), kStatusAnswer);
  now += 5999;
  EXPECT_EQ(Ask(kStatusRequest), kStatusAnswer);
  now += 6000;
  EXPECT_EQ(converter.CncMode(now), TSimConverterMode::Terminal);
  EXPECT_EQ(Ask(kStatusRequest), std::nullopt);
}

// LadeFunktion / F_Set_Terminal_Mode, count 1, value 0: sum 03+01+03+0C+03+01 = 0x17 -> E9.
TEST_F(ConverterTest, SetTerminalModeSendsTheCncBackAtOnce) {
  DncMode();
  const std::optional<Bytes> a = Ask({0x00, 0x02, 0x03, 0x01, 0x03, 0x0C, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0xE9});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 7u);  // LadeFunktion answers no data
  EXPECT_EQ(converter.CncMode(now), TSimConverterMode::Terminal);
  EXPECT_EQ(Ask({0x00, 0x04, 0x02}), (Bytes{0x00, 0x04, 0x82, 0x00}));
  EXPECT_EQ(Ask({0x00, 0x04, 0x03}), (Bytes{0x00, 0x04, 0x83, 0x00}));
  EXPECT_EQ(converter.ConverterMode(), TSimConverterMode::Sysloader);
}

TEST_F(ConverterTest, SysloaderOnlyFromTerminalModeWithTheCncThere) {
  DncMode();
  EXPECT_EQ(Ask({0x00, 0x04, 0x03}), (Bytes{0x00, 0x04, 0x83, 0x01}));  // converter in DNC mode
  EXPECT_EQ(Ask({0x00, 0x04, 0x02}), (Bytes{0x00, 0x04, 0x82, 0x00}));
  EXPECT_EQ(Ask({0x00, 0x04, 0x03}), (Bytes{0x00, 0x04, 0x83, 0x01}));  // the CNC still in DNC mode
  now += 6000;
  EXPECT_EQ(Ask({0x00, 0x04, 0x03}), (Bytes{0x00, 0x04, 0x83, 0x00}));
  EXPECT_EQ(Ask({0x00, 0x04, 0x01, 0x83, 0x03}), (Bytes{0x00, 0x04, 0x81, 0x01}));  // no DNC in the loader
  EXPECT_EQ(Ask({0x00, 0x04, 0x04}), (Bytes{0x00, 0x04, 0x84, 0x00}));
  EXPECT_EQ(Ask({0x00, 0x04, 0x04}), (Bytes{0x00, 0x04, 0x84, 0x01}));
}

TEST_F(ConverterTest, SystemLoaderWritesAndReadsBlocksInChunks) {
  // Not in the loader: write block answers code 2. Address 0x1000: sum 10 -> F0.
  EXPECT_EQ(Ask({0x00, 0x03, 0x21, 0x31, 0x00, 0x10, 0x00, 0x00, 0xAB, 0x45}), (Bytes{0x00, 0x03, 0x31, 0x02}));
  ASSERT_EQ(Ask({0x00, 0x04, 0x03}), (Bytes{0x00, 0x04, 0x83, 0x00}));
  // Clear block 0x1000, checksum F0.
  EXPECT_EQ(Ask({0x00, 0x03, 0x21, 0x30, 0x00, 0x10, 0x00, 0x00, 0xF0}), (Bytes{0x00, 0x03, 0x30, 0x2B}));
  // Write AB CD at 0x1000: sum 10+AB+CD = 0x188 -> 78.
  EXPECT_EQ(Ask({0x00, 0x03, 0x21, 0x31, 0x00, 0x10, 0x00, 0x00, 0xAB, 0xCD, 0x78}), (Bytes{0x00, 0x03, 0x31, 0x2B}));
  // The same with a wrong checksum: code 1.
  EXPECT_EQ(Ask({0x00, 0x03, 0x21, 0x31, 0x00, 0x10, 0x00, 0x00, 0xAB, 0xCD, 0x79}), (Bytes{0x00, 0x03, 0x31, 0x01}));
  // Read block 0x1000 in chunks of 100: offsets 0, 100, 200 (57 bytes: 56 data and the sum).
  converter.SetChunkSize(100);
  converter.HostWrite(Bytes{0x00, 0x03, 0x21, 0x32, 0x00, 0x10, 0x00, 0x00, 0xF0}, now);
  std::vector<Bytes> chunks;
  while (std::optional<Bytes> c = converter.NextIn(now)) chunks.push_back(*c);
  ASSERT_EQ(chunks.size(), 3u);
  const uint8_t offsets[] = {0, 100, 200};
  const uint8_t lengths[] = {100, 100, 57};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(chunks[i].size(), lengths[i] + 5u);
    EXPECT_EQ(Bytes(chunks[i].begin(), chunks[i].begin() + 5),
              (Bytes{0x00, 0x03, 0x32, lengths[i], offsets[i]}));
  }
  // The block: AB CD and 254 erased bytes (FF); sum AB+CD+254*FF = 0x178 + 0xFD02 -> 0x7A.
  EXPECT_EQ(chunks[0][5], 0xAB);
  EXPECT_EQ(chunks[0][6], 0xCD);
  EXPECT_EQ(chunks[0][7], 0xFF);
  EXPECT_EQ(chunks[2].back(), 0x7A);
  // Exit with reset: argument 1, sum 1 -> FF.
  EXPECT_EQ(Ask({0x00, 0x03, 0x21, 0x33, 0x01, 0x00, 0x00, 0x00, 0xFF}), (Bytes{0x00, 0x03, 0x33, 0x2B}));
}

TEST_F(ConverterTest, ReadChunksCanArriveLastFirst) {
  ASSERT_EQ(Ask({0x00, 0x04, 0x03}), (Bytes{0x00, 0x04, 0x83, 0x00}));
  converter.SetChunkSize(186);
  converter.SetChunksReversed(true);
  converter.HostWrite(Bytes{0x00, 0x03, 0x21, 0x32, 0x00, 0x00, 0x00, 0x00, 0x00}, now);
  const std::optional<Bytes> first = converter.NextIn(now);
  const std::optional<Bytes> second = converter.NextIn(now);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Bytes(first->begin(), first->begin() + 5), (Bytes{0x00, 0x03, 0x32, 71, 186}));
  EXPECT_EQ(Bytes(second->begin(), second->begin() + 5), (Bytes{0x00, 0x03, 0x32, 186, 0}));
  EXPECT_EQ(converter.NextIn(now), std::nullopt);
}

TEST_F(ConverterTest, TerminalOutputFollowsTheFormOfTheInput) {
  bus.Find(1, 1)->StartTerminal();  // echo on; prints the prompt C1A1> now
  EXPECT_EQ(converter.NextIn(now), (Bytes{0x00, 0x01, 'C', '1', 'A', '1', '>', ' '}));
  converter.HostWrite(Bytes{0x00, 0x01, 'x'}, now);
  EXPECT_EQ(converter.NextIn(now), (Bytes{0x00, 0x01, 'x'}));
  converter.HostWrite(Bytes{'y', 'z'}, now);
  EXPECT_EQ(converter.NextIn(now), (Bytes{'y', 'z'}));
  EXPECT_EQ(bus.Find(1, 1)->TerminalInput(), "xyz");
}

TEST_F(ConverterTest, FaultsPutEightyInFrontOfDncAnswersOrLoseThem) {
  DncMode();
  converter.SetFaults({7, 100, 0, 0});
  Bytes prefixed{0x80};
  prefixed.insert(prefixed.end(), kStatusAnswer.begin(), kStatusAnswer.end());
  EXPECT_EQ(Ask(kStatusRequest), prefixed);
  EXPECT_EQ(Ask({0x00, 0x04, 0x02}), (Bytes{0x00, 0x04, 0x82, 0x00}));  // internal answers stay as they are
  converter.SetFaults({7, 0, 100, 0});
  EXPECT_EQ(Ask({0x00, 0x04, 0x02}), std::nullopt);
}

}  // namespace
