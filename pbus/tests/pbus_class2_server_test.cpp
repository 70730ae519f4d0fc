// The class-2 server against the simulated card and its axis modules: the telegrams of the
// connection exchange, the connection kept per axis, retries and the counting of failures.
#include <gtest/gtest.h>

#include <vector>

#include "pbus/pbus_class2_server.h"
#include "pbus/tests/pbus_card_window.h"
#include "pbus/tests/pbus_class2_telegrams.h"
#include "platform/registry_settings.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "sim/module_bus.h"
#include "varnet/card_config.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCnc = 1;

using namespace pbus_test;  // the hand-built telegrams

class Class2 : public ::testing::Test {
 protected:
  ScopedTestNamespace ns;
  TempDir dir;  // the program's directory, where its trace goes
  TSimModuleBus bus{[] { return static_cast<uint32_t>(gCardNow); }};
  TSimPBusClass2Stations stations{bus, kCnc};
  CardWindow* window = nullptr;
  std::unique_ptr<TPBusClass2Server> server;

  void SetUp() override {
    SetClockHook(&kCardClock);
    bus.Add(kCnc, 1);
    bus.Add(kCnc, 2);
    bus.Add(kCnc, 123);
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(kMemDriverServiceKey, true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteDword("ProfiBusStart", 0xD4000), ERROR_SUCCESS);
    TVarnetLink link;
    link.OpenWindow = [this](std::string&) {
      auto w = std::make_unique<CardWindow>([this](const TPBusMessage& r) { return Answer(r); });
      window = w.get();
      return std::unique_ptr<TDpRamWindow>(std::move(w));
    };
    server = std::make_unique<TPBusClass2Server>(dir.Path("dncpbus2").c_str(), nullptr, link);
    ASSERT_EQ(server->Init(), 0);
  }
  void TearDown() override {
    server.reset();
    SetClockHook(nullptr);
  }

  // The card closes the connection instead of confirming the next read telegram.
  // ... or instead of confirming the next closeInitiates initiates.
  bool closeAtRead = false;
  int closeInitiates = 0;
  std::vector<TPBusMessage> Answer(const TPBusMessage& r) {
    const bool read = r.Command() == kMsac2mReadWrite && r.Data()[kXHdrIndex] == kXHdrReadIndex;
    if (read && closeAtRead) {
      closeAtRead = false;
      return {stations.CloseOnOwn()};
    }
    if (r.Command() == kMsac2mInitiate && closeInitiates > 0) {
      --closeInitiates;
      return {stations.CloseOnOwn()};
    }
    return stations.Answer(r);
  }

  std::vector<Bytes> Sent() const { return RequestBytes(window->card); }
  uint8_t Run(TJ5_DRV_DNC_PARAMS& p) { return server->DNC_Command(p); }
};

TJ5_DRV_DNC_PARAMS Params(uint8_t axis, uint8_t type) { return DncParams(kCnc, axis, type); }

TEST_F(Class2, TwoCommandsForOneAxisShareTheConnection) {
  // Sixteen bytes into the module's bus input data, then read back.
  TJ5_DRV_DNC_PARAMS load = BusInLoad(kCnc, 1);
  ASSERT_EQ(Run(load), 0);
  TJ5_DRV_DNC_PARAMS read = Params(1, LeseBusInData);
  ASSERT_EQ(Run(read), 0);

  EXPECT_EQ(Sent(), (std::vector<Bytes>{Initiate(4), kWriteBusInLoad, kWriteBusInRead, kReadBusInRead}));
  EXPECT_EQ(read.SubType, 0x11);
  EXPECT_EQ(read.Count, 0x12);
  EXPECT_EQ(Bytes(read.Data, read.Data + 14), Bytes(load.Data, load.Data + 14));
  EXPECT_EQ(server->CommandCount(), 2u);
  EXPECT_EQ(server->ErrorCount(), 0u);
  EXPECT_EQ(server->RepeatCount(), 0u);
}

TEST_F(Class2, AnotherAxisAbortsTheOpenConnectionAndWaitsForTheClose) {
  TJ5_DRV_DNC_PARAMS one = Params(1, LadeBusInData);
  ASSERT_EQ(Run(one), 0);
  TJ5_DRV_DNC_PARAMS two = Params(2, LadeBusInData);
  ASSERT_EQ(Run(two), 0);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], Initiate(4));
  EXPECT_EQ(sent[2], kAbort);
  EXPECT_EQ(sent[3], Initiate(5));
  EXPECT_EQ(sent[4][8], 5) << "written to station 5";
  EXPECT_EQ(sent[4][16], 4) << "bus address axis + 2";
  EXPECT_TRUE(server->Connected());
  EXPECT_EQ(server->ConnectedAxis(), 2);
  EXPECT_EQ(window->card.Waiting(), 0u) << "the close indication was taken by the abort's wait";
}

struct CheckCase {
  const char* name;
  uint8_t axis;
  uint8_t type;
  uint8_t status;
  size_t requests;
  uint32_t errors;
};

TEST_F(Class2, ParameterChecks) {
  const CheckCase cases[] = {
      {"axis 123 is station 126", 123, LadeBusInData, 0, 2, 0},
      {"axis 124 is refused unsent", 124, LadeBusInData, ST_ILL_AXIS, 0, 1},
      {"type 14 is refused unsent", 1, 14, ST_ILL_CMD, 0, 1},
      {"an axis without a module: initiate refused", 7, LadeBusInData, ST_FIELDBUS_ERROR, 2, 1},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    TJ5_DRV_DNC_PARAMS p = Params(c.axis, c.type);
    EXPECT_EQ(Run(p), c.status);
    EXPECT_EQ(Sent().size(), c.requests);
    EXPECT_EQ(server->ErrorCount(), c.errors);
  }
  // The last case: two initiates, both to station 10, both refused.
  EXPECT_EQ(Sent()[1], Initiate(10));
  EXPECT_FALSE(server->Connected());
}

TEST_F(Class2, Axis123IsInitiatedAtStation126) {
  TJ5_DRV_DNC_PARAMS p = Params(123, LadeBusInData);
  ASSERT_EQ(Run(p), 0);
  EXPECT_EQ(Sent()[0], Initiate(0x7E));
}

TEST_F(Class2, ALoadEndsWithTheWriteAReadNeedsTheRead) {
  TJ5_DRV_DNC_PARAMS load = Params(1, LadeDaten);
  ASSERT_EQ(Run(load), 0);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1][2], 8 + 4 + 132) << "one write telegram";
  TJ5_DRV_DNC_PARAMS read = Params(1, LeseDaten);
  ASSERT_EQ(Run(read), 0);
  ASSERT_EQ(Sent().size(), 4u);
  EXPECT_EQ(Sent()[3][15], kXHdrRead);
  EXPECT_EQ(Sent()[3][13], 132 + 4);
}

struct RetryCase {
  const char* name;
  int shortReads;
  int failedWrites;
  uint8_t status;
  size_t exchanges;  // telegrams after the initiate
  uint32_t repeats;
  uint32_t errors;
};

TEST_F(Class2, FailedAttemptsAreRetriedAndCounted) {
  const RetryCase cases[] = {
      {"one short read", 1, 0, 0, 4, 1, 0},
      {"three short reads", 3, 0, ST_ILL_LEN, 6, 1, 1},
      {"two failed writes", 0, 2, 0, 3, 1, 0},
      {"three failed writes", 0, 3, ST_FIELDBUS_ERROR, 3, 1, 1},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    stations.ShortenReads(c.shortReads);
    stations.FailWrites(c.failedWrites, kPBusConAd, 0x80, 0xB0);
    TJ5_DRV_DNC_PARAMS p = Params(1, c.shortReads ? LeseBusInData : LadeBusInData);
    EXPECT_EQ(Run(p), c.status);
    EXPECT_EQ(Sent().size(), 1 + c.exchanges);
    EXPECT_EQ(server->RepeatCount(), c.repeats);
    EXPECT_EQ(server->ErrorCount(), c.errors);
    EXPECT_EQ(server->CommandCount(), 1u);
    EXPECT_EQ(server->Sequence(), 2) << "every attempt sends the same sequence byte";
  }
}

TEST_F(Class2, ACloseWaitingBeforeARequestMarksTheConnectionClosed) {
  TJ5_DRV_DNC_PARAMS p = Params(1, LadeBusInData);
  ASSERT_EQ(Run(p), 0);
  window->card.Indicate(stations.CloseOnOwn());
  // The write meets the close first: the connection is gone, the command fails once.
  EXPECT_EQ(Run(p), ST_FIELDBUS_ERROR);
  EXPECT_FALSE(server->Connected());
  EXPECT_EQ(server->ErrorCount(), 1u);
  // The next command opens a new connection.
  EXPECT_EQ(Run(p), 0);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3], Initiate(4));
}

TEST_F(Class2, ACloseDuringTheReadEndsTheCommandWithoutAnotherAttempt) {
  TJ5_DRV_DNC_PARAMS p = Params(2, LeseBusInData);
  ASSERT_EQ(Run(p), 0);
  ASSERT_EQ(Sent().size(), 3u);  // initiate, write, read
  closeAtRead = true;
  p = Params(2, LeseBusInData);
  EXPECT_EQ(Run(p), ST_FIELDBUS_ERROR);
  EXPECT_FALSE(server->Connected());
  // The write and the read that met the close, and no second attempt.
  EXPECT_EQ(Sent().size(), 5u);
  EXPECT_EQ(server->RepeatCount(), 0u);
  EXPECT_EQ(server->ErrorCount(), 1u);
  // The next command for the same axis opens a new connection to station 5.
  p = Params(2, LeseBusInData);
  EXPECT_EQ(Run(p), 0);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[5], Initiate(5));
}

TEST_F(Class2, ACloseInPlaceOfTheInitiateConfirmationIsAFieldbusError) {
  // The first connect attempt meets a close, the second is confirmed.
  closeInitiates = 1;
  TJ5_DRV_DNC_PARAMS p = Params(2, LeseBusInData);
  EXPECT_EQ(Run(p), 0);
  EXPECT_EQ(server->ErrorCount(), 0u);
  // Both attempts meet a close: the client gets FieldbusError, never the internal 128.
  closeInitiates = 2;
  p = Params(1, LeseBusInData);
  EXPECT_EQ(Run(p), ST_FIELDBUS_ERROR);
  EXPECT_FALSE(server->Connected());
  EXPECT_EQ(server->ErrorCount(), 1u);
}

TEST_F(Class2, AModeChangeDropsTheConnection) {
  TJ5_DRV_DNC_PARAMS p = Params(1, LadeBusInData);
  ASSERT_EQ(Run(p), 0);
  stations.DropConnection();
  server->WaitAfterModeChange();
  EXPECT_FALSE(server->Connected());
  EXPECT_EQ(Run(p), 0);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], Initiate(4)) << "a new initiate, no abort";
}

// What the trace says, in both of its modes. The umlauts are left out of the expected pieces:
// the file carries the texts in the program's own 8-bit code page.
TEST_F(Class2, TraceLinesOfTheRefusalsAndOfAnUnexpectedClose) {
  struct Case {
    const char* name;
    bool errorsOnly;
    int scenario;  // 0: type 14, 1: axis 124, 2: the card closes the connection before a request
    std::vector<std::string> says;
    std::vector<std::string> saysNot;
  };
  const Case cases[] = {
      {"type 14", false, 0, {"DNC_Command : Ung", "ltiges DNC Kommando !"}, {}},
      {"axis 124", false, 1, {"DNC_Command : Achsadresse ist gr", "er als 123!"}, {}},
      {"close, full trace", false, 2,
       {"HandleNotRequestedAnswers : Host Mailbox enth", "lt nicht angeforderte Antwort !",
        "WaitForAnswer : MSAC2M_Close empfangen ! Verbindung wurde geschlossen."},
       {"Unerwarteten"}},
      {"close, errors only", true, 2,
       {"HandleNotRequestedAnswers : Host Mailbox enth",
        "WaitForAnswer : Unerwarteten MSAC2M_Close empfangen ! Verbindung wurde geschlossen.", "Req ", "Con "},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(server->StartPBusTrace(c.errorsOnly));
    TJ5_DRV_DNC_PARAMS p = Params(c.scenario == 1 ? 124 : 1, c.scenario == 0 ? 14 : LadeBusInData);
    if (c.scenario == 2) {
      ASSERT_EQ(Run(p), 0);
      window->card.Indicate(stations.CloseOnOwn());
    }
    Run(p);
    server->StopPBusTrace();
    const std::string text = ReadFile(dir.Path("KD_PBUS_CLASS2_SERVER.TXT"));
    for (const std::string& s : c.says) EXPECT_NE(text.find(s), std::string::npos) << s << "\nin:\n" << text;
    for (const std::string& s : c.saysNot) EXPECT_EQ(text.find(s), std::string::npos) << s << "\nin:\n" << text;
  }
}

}  // namespace
