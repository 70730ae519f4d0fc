// TPciCardDriver: the PCI card's driver against a window in memory with a simulated bus master on
// master 1's area (dp_ram_test_window.h), on the fake clock, with a tick source of the test's
// for the debug record. Expected blocks and records are written out by hand from their layouts:
// block = bus address, 1, type, sequence number (0 here: the driver numbers nothing), request
// data, checksum over the bytes before it, one more byte; record = u32 lost flag, i64 start
// ticks, i64 ticks per second, events of u16 length, u8 code, u8 Dat1, u16 Dat2, i64 ticks,
// extra data.

#include "varnet/pci_card_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/dnc_record.h"
#include "platform/byte_order.h"
#include "sim/module_bus.h"
#include "varnet/tests/dp_ram_test_window.h"

namespace {

using namespace varnet_test;

struct Reply {
  DWORD error = 0;
  size_t returned = 0;
  Bytes out;
};

// An exchange's 252 input bytes: head for `axis` and the request data.
Bytes ExchangeInput(uint8_t axis, uint8_t type, const Bytes& requestData) {
  Bytes in(kPciExchangeSize, 0);
  in[0] = static_cast<uint8_t>(axis + 2);
  in[1] = 1;
  in[2] = type;
  std::copy(requestData.begin(), requestData.end(), in.begin() + 4);
  return in;
}

struct Event {
  uint16_t length;
  uint8_t code, dat1;
  uint16_t dat2;
  int64_t ticks;
  Bytes extra;
};

// The events of one fetched record, walked as a reader of the record does.
std::vector<Event> Events(const Bytes& record) {
  std::vector<Event> events;
  size_t at = kDebugRecordHeadSize;
  while (at + kDebugEventHeadSize <= record.size()) {
    Event e;
    e.length = dnc::GetU16(&record[at]);
    if (e.length < kDebugEventHeadSize || at + e.length > record.size()) {
      ADD_FAILURE() << "event at " << at << " of length " << e.length;
      break;
    }
    e.code = record[at + 2];
    e.dat1 = record[at + 3];
    e.dat2 = dnc::GetU16(&record[at + 4]);
    e.ticks = static_cast<int64_t>(dnc::GetU32(&record[at + 6]) | uint64_t{dnc::GetU32(&record[at + 10])} << 32);
    e.extra.assign(record.begin() + at + kDebugEventHeadSize, record.begin() + at + e.length);
    events.push_back(e);
    at += e.length;
  }
  EXPECT_EQ(at, record.size()) << "the record ends with its last event";
  return events;
}

std::vector<uint8_t> Codes(const std::vector<Event>& events) {
  std::vector<uint8_t> codes;
  for (const Event& e : events) codes.push_back(e.code);
  return codes;
}

class PciCardDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockHook(&kFakeClock);
    mBus.Add(1, 3).SetMode(BA_SYSTEM_LOADER);
  }
  void TearDown() override { SetClockHook(nullptr); }

  TPciCardDriver& Driver(const TSimMasterFaults& faults = {}) {
    mWindow.masters.clear();
    mWindow.AddMaster(0, mBus, faults);
    mDriver = std::make_unique<TPciCardDriver>(mWindow, 0, [this] { return mTicks; });
    mDriver->Start();
    mWindow.writes.clear();
    return *mDriver;
  }
  Reply Call(uint32_t code, const Bytes& in, size_t outCapacity) {
    Reply r;
    r.out.assign(outCapacity, 0xEE);
    r.returned = 12345;
    r.error = mDriver->Request(code, in.data(), in.size(), r.out.data(), outCapacity, r.returned);
    return r;
  }
  Reply Exchange(uint8_t axis = 3) {
    return Call(kPciExchangeRequest, ExchangeInput(axis, LeseStatus, {S_Get_Betriebsart, 1}), kPciExchangeSize);
  }
  // Telegrams sent and repeats, as the statistics request gives them.
  std::pair<uint32_t, uint32_t> Statistics() {
    const Reply r = Call(kPciReadStatisticsRequest, Bytes(8, 0), 8);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(r.returned, 8u);
    return {dnc::GetU32(&r.out[0]), dnc::GetU32(&r.out[4])};
  }
  Bytes Fetch(size_t capacity = kDebugRecordMax) {
    Reply r = Call(kPciFetchDebugRequest, {}, capacity);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_LE(r.returned, capacity);
    r.out.resize(std::min(r.returned, capacity));
    return r.out;
  }
  void StartRecording() { ASSERT_EQ(Call(kPciStartDebugRequest, Bytes(4, 0), 0).error, static_cast<DWORD>(ERROR_SUCCESS)); }

  TSimModuleBus mBus;
  MemoryWindow mWindow{kMasterAreaSize};
  int64_t mTicks = 0;
  std::unique_ptr<TPciCardDriver> mDriver;
};

TEST_F(PciCardDriverTest, LeseStatusGoesOutWithTheChecksumAndComesBackInThe252Bytes) {
  Driver();
  const Reply r = Exchange(3);
  ASSERT_EQ(r.error, static_cast<DWORD>(ERROR_SUCCESS));
  // Head and the 6 answer data bytes of LeseStatus.
  EXPECT_EQ(r.returned, 10u);
  ASSERT_EQ(r.out.size(), kPciExchangeSize);
  // 05 01 04 00, sub-type 0, count 1, mode 3 of the axis, three bytes the axis leaves 0.
  EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 10), (Bytes{0x05, 0x01, 0x04, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00}));
  // What the master got: the head, the request data, their sum 0x0B and the byte after them.
  EXPECT_EQ(mWindow.WritesAt(kDncBlockOffset), (std::vector<Bytes>{{0x05, 0x01, 0x04, 0x00, 0x00, 0x01, 0x0B, 0x00}}));
  EXPECT_EQ(mWindow.WritesAt(kDncCtrlOffset), (std::vector<Bytes>{{0x81, 0x00}}));
  EXPECT_EQ(Statistics(), std::make_pair(1u, 0u));
}

TEST_F(PciCardDriverTest, StartClearsTheControlWord) {
  dnc::PutU16(&mWindow.bytes[0], 0x0001);
  TPciCardDriver driver(mWindow, 0);
  driver.Start();
  EXPECT_EQ(mWindow.WritesAt(kDncCtrlOffset), (std::vector<Bytes>{{0x00, 0x00}}));
}

// A failed exchange is repeated up to twice; each repeat counts and is recorded as event 8.
TEST_F(PciCardDriverTest, FailingExchangesAreRepeatedAndCounted) {
  struct Case {
    const char* what;
    TSimMasterFaults faults;
    DWORD error;
    uint32_t telegrams, repeats;
    std::vector<uint8_t> events;  // after the start event
  };
  TSimMasterFaults once, always, absent, badSum, wrongType;
  once.errorNext = 1;
  always.errorNext = 3;
  absent.absent = true;
  badSum.badChecksumNext = 1;
  wrongType.wrongTypeNext = 1;
  const Case cases[] = {
      {"master error once", once, ERROR_SUCCESS, 2, 1, {11, 8, 7}},
      {"master error three times", always, ERROR_IO_DEVICE, 3, 2, {11, 8, 11, 8, 11}},
      {"checksum wrong once", badSum, ERROR_SUCCESS, 2, 1, {14, 8, 7}},
      {"wrong type once", wrongType, ERROR_SUCCESS, 2, 1, {13, 8, 7}},
      // Nothing to repeat to.
      {"no master", absent, ERROR_IO_DEVICE, 1, 0, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Driver(c.faults);
    StartRecording();
    const Reply r = Exchange(3);
    EXPECT_EQ(r.error, c.error);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(r.returned, 0u);
    }
    EXPECT_EQ(Statistics(), std::make_pair(c.telegrams, c.repeats));
    const std::vector<Event> events = Events(Fetch());
    std::vector<uint8_t> expected{kEventRecordingStarted};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(Codes(events), expected);
    for (const Event& e : events) {
      if (e.code == kEventRepeat) {
        EXPECT_EQ(e.dat1, 5) << "the bus address";
        EXPECT_EQ(e.dat2, 0);
      }
      if (e.code == kEventSendTimeOut) {
        EXPECT_EQ(e.dat2, 0xFFFF) << "the control word";
      }
      if (e.code == kEventChecksumError) {
        EXPECT_NE(e.dat1, e.dat2);
      }
      if (e.code == kEventCommandError) {
        EXPECT_EQ(e.dat1, 0x84) << "received";
        EXPECT_EQ(e.dat2, 0x04) << "expected";
      }
    }
  }
}

TEST_F(PciCardDriverTest, ClearingTheStatisticsZeroesTheCounters) {
  TSimMasterFaults once;
  once.errorNext = 1;
  Driver(once);
  ASSERT_EQ(Exchange().error, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(Statistics(), std::make_pair(2u, 1u));
  const Reply r = Call(kPciClearStatisticsRequest, Bytes(8, 0), 8);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Statistics(), std::make_pair(0u, 0u));
  ASSERT_EQ(Exchange().error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Statistics(), std::make_pair(1u, 0u));
}

TEST_F(PciCardDriverTest, TheRecordOfStartACommandAndStopByteByByte) {
  Driver();
  // High words set, so that both halves of every i64 show.
  mTicks = 0x1000003E8;
  StartRecording();
  mTicks = 0x1000005DC;
  ASSERT_EQ(Exchange(3).error, static_cast<DWORD>(ERROR_SUCCESS));
  mTicks = 0x1000007D0;
  ASSERT_EQ(Call(kPciStopDebugRequest, {}, 0).error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(mDriver->Recording());
  const Bytes expected = {
      0x00, 0x00, 0x00, 0x00,                          // nothing lost
      0xE8, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // start ticks
      0x40, 0x42, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1000000 ticks per second
      // event 1, 14 bytes
      0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      // event 7, 16 bytes: bus address 5, type 4 and the first command done, the request data
      0x10, 0x00, 0x07, 0x05, 0x01, 0x04, 0xDC, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01,
      // event 2, 14 bytes
      0x0E, 0x00, 0x02, 0x00, 0x00, 0x00, 0xD0, 0x07, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(Fetch(), expected);
  // Fetched events are gone; the head stays.
  const Bytes again = Fetch();
  ASSERT_EQ(again.size(), kDebugRecordHeadSize);
  EXPECT_EQ(again, Bytes(expected.begin(), expected.begin() + kDebugRecordHeadSize));
}

TEST_F(PciCardDriverTest, NothingIsRecordedOutsideARecording) {
  Driver();
  ASSERT_EQ(Exchange().error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Fetch().size(), kDebugRecordHeadSize);
  StartRecording();
  ASSERT_EQ(Call(kPciStopDebugRequest, {}, 0).error, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(Exchange().error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Codes(Events(Fetch())), (std::vector<uint8_t>{kEventRecordingStarted, kEventRecordingFinished}));
}

TEST_F(PciCardDriverTest, AFullRingDropsTheNewerEventsAndSaysSoOnce) {
  Driver();
  StartRecording();
  // The start event takes 14 bytes of the 65536, each LeseStatus 16: 4095 fit, 5 are lost.
  for (int i = 0; i < 4100; ++i) ASSERT_EQ(Exchange().error, static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<Event> all;
  Bytes record = Fetch();
  // 20 + 14 + 1021 × 16 = 16370; one event more would pass 16384.
  EXPECT_EQ(record.size(), 16370u);
  EXPECT_NE(dnc::GetU32(&record[0]), 0u) << "the first fetch tells of the lost events";
  for (int fetches = 0; record.size() > kDebugRecordHeadSize && fetches < 10; ++fetches) {
    const std::vector<Event> events = Events(record);
    all.insert(all.end(), events.begin(), events.end());
    record = Fetch();
    EXPECT_EQ(dnc::GetU32(&record[0]), 0u) << "told once";
  }
  ASSERT_EQ(all.size(), 1u + 4095u);
  EXPECT_EQ(all.front().code, kEventRecordingStarted);
  // The oldest are kept: the last is command 4095 (its count's low byte 0xFF).
  EXPECT_EQ(all.back().code, kEventDncCommand);
  EXPECT_EQ(all.back().dat2, 0x04FF);
  // With room again, the next command is recorded: number 4101.
  ASSERT_EQ(Exchange().error, static_cast<DWORD>(ERROR_SUCCESS));
  record = Fetch();
  EXPECT_EQ(dnc::GetU32(&record[0]), 0u);
  const std::vector<Event> next = Events(record);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].dat2, 0x0405);
}

TEST_F(PciCardDriverTest, EventsThatDoNotFitTheBufferWaitForTheNextFetch) {
  Driver();
  StartRecording();
  ASSERT_EQ(Exchange().error, static_cast<DWORD>(ERROR_SUCCESS));
  // Room for the head and 13 bytes: not even the 14-byte start event.
  EXPECT_EQ(Fetch(kDebugRecordHeadSize + 13).size(), kDebugRecordHeadSize);
  // Room for the start event and 15 bytes: the 16-byte command waits.
  EXPECT_EQ(Codes(Events(Fetch(kDebugRecordHeadSize + 14 + 15))), (std::vector<uint8_t>{kEventRecordingStarted}));
  EXPECT_EQ(Codes(Events(Fetch(kDebugRecordHeadSize + 16))), (std::vector<uint8_t>{kEventDncCommand}));
  // A buffer above the record's limit takes no more than the limit.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(Exchange().error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_LE(Fetch(2 * kDebugRecordMax).size(), kDebugRecordMax);
}

TEST_F(PciCardDriverTest, BadRequestsAreRefused) {
  Driver();
  struct Case {
    const char* what;
    uint32_t code;
    Bytes in;
    size_t outCapacity;
    DWORD error;
  };
  Bytes shortExchange = ExchangeInput(3, LeseStatus, {0, 1});
  shortExchange.pop_back();
  const Case cases[] = {
      {"unknown code", 0x83002404, Bytes(8, 0), 8, ERROR_INVALID_FUNCTION},
      {"a memory window code", 0x80022014, Bytes(10, 0), 20, ERROR_INVALID_FUNCTION},
      {"exchange, 251 bytes in", kPciExchangeRequest, shortExchange, kPciExchangeSize, ERROR_INVALID_PARAMETER},
      {"exchange, room for 251 out", kPciExchangeRequest, ExchangeInput(3, LeseStatus, {0, 1}), kPciExchangeSize - 1,
       ERROR_INVALID_PARAMETER},
      {"exchange, type 14", kPciExchangeRequest, ExchangeInput(3, 14, {}), kPciExchangeSize, ERROR_INVALID_PARAMETER},
      {"statistics into 7 bytes", kPciReadStatisticsRequest, Bytes(8, 0), 7, ERROR_INSUFFICIENT_BUFFER},
      {"start without its parameter", kPciStartDebugRequest, Bytes(3, 0), 0, ERROR_INVALID_PARAMETER},
      {"fetch into 19 bytes", kPciFetchDebugRequest, {}, kDebugRecordHeadSize - 1, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = Call(c.code, c.in, c.outCapacity);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.returned, 0u);
    EXPECT_EQ(r.out, Bytes(c.outCapacity, 0xEE)) << "nothing written";
  }
  EXPECT_TRUE(mWindow.writes.empty()) << "nothing reached the master";
  EXPECT_FALSE(mDriver->Recording());
  EXPECT_EQ(Statistics(), std::make_pair(0u, 0u));
}

}  // namespace
