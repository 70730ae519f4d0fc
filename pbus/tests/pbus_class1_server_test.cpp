// The class-1 server against the simulated card and its axis modules: the telegrams with their
// message numbers and sequence bytes, the refusals before any telegram, retries and their
// counting, the read length check and the bus-reset question after a lasting error 0x83.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbus/pbus_class1_server.h"
#include "pbus/tests/pbus_card_window.h"
#include "platform/registry_settings.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "sim/module_bus.h"
#include "varnet/card_config.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The CNC number under which both modules are added to the bus, the stations answer, and every
// command's parameters are built.
constexpr uint8_t kCnc = 1;

// The questions asked through MessageBoxA, and the answer the "user" gives.
struct Asked {
  // Copied into strings, so the record outlives the pointers the server passes to the answerer.
  std::string caption, text;
  unsigned type;
  size_t telegrams;  // sent before the question
};
// This is a global because AnswerQuestion goes to SetMessageBoxAnswerer as a plain function and
// cannot reach the fixture. SetUp clears it, so each case counts its questions from zero.
std::vector<Asked> gAsked;
// AnswerQuestion returns this for every question. It is IDOK unless a case of
// AnsweredByTheUserOrTheSetting sets it.
int gAnswer = IDOK;
const CardWindow* gWindow = nullptr;
// Records the question together with the number of requests the card holds at that moment. With no
// window the count is 0.
int AnswerQuestion(const char* caption, const char* text, unsigned type) {
  gAsked.push_back({caption, text, type, gWindow ? gWindow->card.Requests().size() : 0});
  return gAnswer;
}

// Modules at axes 1 and 123 sit on the simulated bus, and the stations answer each card request
// from them. The server's window is only reachable through the link's OpenWindow callback, which
// stores it in window.
class Class1 : public ::testing::Test {
 protected:
  ScopedTestNamespace ns;
  TempDir dir;  // the program's directory, where its trace goes
  // The bus reads its time from gCardNow, so the steps that advance gCardNow move the modules'
  // clock as well.
  TSimModuleBus bus{[] { return static_cast<uint32_t>(gCardNow); }};
  TSimPBusClass1Stations stations{bus, kCnc};
  CardWindow* window = nullptr;
  // When set, OpenWindow returns null, the server gets no device and window stays as the caller
  // left it.
  bool openFails = false;
  std::unique_ptr<TPBusClass1Server> server;

  // The ProfiBusStart value is written before Start, so it is already present when the server is
  // constructed and initialised.
  void SetUp() override {
    SetClockHook(&kCardClock);
    gAsked.clear();
    bus.Add(kCnc, 1);
    bus.Add(kCnc, 123);
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(kMemDriverServiceKey, true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteDword("ProfiBusStart", 0xD4000), ERROR_SUCCESS);
    Start();
  }
  // Each open builds a fresh CardWindow and points both window and gWindow at it. The cyclic
  // channel starts running, so commands are not refused for that reason.
  void Start() {
    TVarnetLink link;
    link.OpenWindow = [this](std::string&) -> std::unique_ptr<TDpRamWindow> {
      if (openFails) return nullptr;
      auto w = std::make_unique<CardWindow>([this](const TPBusMessage& r) { return stations.Answer(r); });
      window = w.get();
      gWindow = window;
      window->card.SetCyclicRunning(true);
      return w;
    };
    server = std::make_unique<TPBusClass1Server>(dir.Path("dncpbus1").c_str(), nullptr, link);
    server->Init();
  }
  // The table tests also call this between cases, followed by SetUp. The server, window, hooks and
  // question list are renewed each time; the bus and stations members are not.
  void TearDown() override {
    server.reset();
    gWindow = nullptr;
    SetMessageBoxAnswerer(nullptr);
    SetClockHook(nullptr);
  }

  // Holds the raw bytes of each request the card received, in order. It is empty while no window
  // has been opened.
  std::vector<Bytes> Sent() const { return window ? RequestBytes(window->card) : std::vector<Bytes>{}; }
  uint8_t Run(TJ5_DRV_DNC_PARAMS& p) { return server->DNC_Command(p); }
  // The trace file lies in the temporary program directory. Tests read it after StopPBusTrace.
  std::string Trace() const { return ReadFile(dir.Path("KD_PBUS_CLASS1_SERVER.TXT")); }
};

TJ5_DRV_DNC_PARAMS Params(uint8_t axis, uint8_t type) { return DncParams(kCnc, axis, type); }

// Header: receiver 3, sender 0x10, ln, message number, 0, 0, command 0x11, 0. XHdr: station,
// 0, index (0x5F write, 0x5E read), 0, L, 10, direction (2 write, 1 read).
TEST_F(Class1, MessageNumberPerTelegramSequencePerCommand) {
  // The load sends one write telegram. The read sends a write and then a read, three telegrams in
  // all.
  TJ5_DRV_DNC_PARAMS load = BusInLoad(kCnc, 1);
  ASSERT_EQ(Run(load), 0);
  TJ5_DRV_DNC_PARAMS read = Params(1, LeseBusInData);
  ASSERT_EQ(Run(read), 0);

  // ln 0x1C = 28 = 8 header bytes + L 20. L covers the four bytes of address, type and sequence
  // plus sixteen payload bytes, 0x11 to 0x20.
  const Bytes writeLoad = {0x03, 0x10, 0x1C, 0x01, 0x00, 0x00, 0x11, 0x00,  // ln 8 + 20, number 1
                           0x04, 0x00, 0x5F, 0x00, 0x00, 0x14, 0x0A, 0x02,  // station 4, L 20, write
                           0x03, 0x01, 0x0B, 0x02,                          // bus address 3, type 11, sequence 2
                           0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E,
                           0x1F, 0x20};
  // L 4 and no payload. The message number goes on to 2, while the sequence byte rises to 3
  // because this is a new command.
  const Bytes writeRead = {0x03, 0x10, 0x0C, 0x02, 0x00, 0x00, 0x11, 0x00, 0x04, 0x00,
                           0x5F, 0x00, 0x00, 0x04, 0x0A, 0x02, 0x03, 0x01, 0x0A, 0x03};
  // Only the 8-byte header goes out, with direction 1. L 0x14 asks for 20 bytes back.
  const Bytes readRead = {0x03, 0x10, 0x08, 0x03, 0x00, 0x00, 0x11, 0x00,
                          0x04, 0x00, 0x5E, 0x00, 0x00, 0x14, 0x0A, 0x01};
  EXPECT_EQ(Sent(), (std::vector<Bytes>{writeLoad, writeRead, readRead}));
  // The answer's first two payload bytes come back as SubType and Count, and the next fourteen as
  // Data, equal to what the load wrote.
  EXPECT_EQ(read.SubType, 0x11);
  EXPECT_EQ(read.Count, 0x12);
  EXPECT_EQ(Bytes(read.Data, read.Data + 14), Bytes(load.Data, load.Data + 14));
  // Commands are counted, not telegrams: 2 against 3 sent.
  EXPECT_EQ(server->CommandCount(), 2u);
  EXPECT_EQ(server->ErrorCount(), 0u);
  EXPECT_EQ(server->RepeatCount(), 0u);
}

TEST_F(Class1, Axis123IsStation126) {
  TJ5_DRV_DNC_PARAMS p = Params(123, LadeBusInData);
  ASSERT_EQ(Run(p), 0);
  ASSERT_EQ(Sent().size(), 1u);
  // 0x7E = 126 = axis + 3, just as axis 1 gave station 4 above.
  EXPECT_EQ(Sent()[0][8], 0x7E);
  EXPECT_EQ(Sent()[0][16], 0x7D) << "bus address axis + 2";
}

// Nothing is sent and no error counted when the command cannot go out.
TEST_F(Class1, RefusalsBeforeAnyTelegram) {
  struct Case {
    const char* name;
    bool deviceOpen;
    uint8_t deviceFlags;  // cyclic bit
    uint8_t axis, type;
    uint8_t status;
    std::vector<std::string> says;
  };
  // Each expected text is split into pieces, and each piece is searched in the trace on its own.
  const Case cases[] = {
      {"no device", false, kCyclicChannelBit, 1, LadeBusInData, ST_UNDEF,
       {"DNC_Command : Kein Datei Handle von KD_Varnet !"}},
      {"type 14", true, kCyclicChannelBit, 1, 14, ST_ILL_CMD, {"DNC_Command : Ung", "ltiges DNC Kommando !"}},
      {"axis 124", true, kCyclicChannelBit, 124, LadeBusInData, ST_ILL_AXIS,
       {"DNC_Command : Achsadresse ist gr", "er als 123!"}},
      {"cyclic channel stopped", true, 0x00, 1, LadeBusInData, ST_DEVICE_NOK,
       {"DNC_Command : Der Zyklische Kanal l", "uft nicht !"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing window first means a failed open leaves Sent() empty instead of returning the
    // previous card's requests.
    server.reset();
    window = nullptr;
    openFails = !c.deviceOpen;
    Start();
    // The "cyclic channel stopped" case is the only one with zero flags. It stops the channel
    // after the open, on a window that exists.
    if (window && !c.deviceFlags) window->card.SetCyclicRunning(false);
    ASSERT_TRUE(server->StartPBusTrace(false));
    // A second run shows the first refusal left no state behind that would change the answer.
    for (int i = 0; i < 2; ++i) {
      TJ5_DRV_DNC_PARAMS p = Params(c.axis, c.type);
      EXPECT_EQ(Run(p), c.status);
    }
    server->StopPBusTrace();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(server->ErrorCount(), 0u);
    EXPECT_EQ(server->CommandCount(), 0u);
    // 1 means no sequence number was used: the first command that goes out sends 2.
    EXPECT_EQ(server->Sequence(), 1);
    const std::string text = Trace();
    for (const std::string& s : c.says) EXPECT_NE(text.find(s), std::string::npos) << s << "\nin:\n" << text;
  }
}

struct RetryCase {
  const char* name;
  int failedWrites;
  int shortReads;
  uint8_t type;
  uint8_t status;
  // The total number of requests, counting every attempt.
  size_t telegrams;
  uint32_t repeats;
  uint32_t errors;
  const char* says;
};

TEST_F(Class1, EveryRepeatedAttemptIsCounted) {
  const RetryCase cases[] = {
      {"no failure", 0, 0, LadeBusInData, 0, 1, 0, 0, nullptr},
      {"two failed writes, then success", 2, 0, LadeBusInData, 0, 3, 2, 0, "KommandoBlockSenden : Fehler CON_AD"},
      {"three failed writes", 3, 0, LadeBusInData, ST_FIELDBUS_ERROR, 3, 2, 1,
       "KommandoBlockSenden : Fehler CON_AD ; EC1 = 0x80 ; EC2 = 0xb0"},
      {"one short read", 0, 1, LeseBusInData, 0, 4, 1, 0,
       "AntwortBlockEmpfangen : Antwortblock der L"},
      {"three short reads", 0, 3, LeseBusInData, ST_ILL_LEN, 6, 2, 1, "nge 19 empfangen, aber 20 Bytes erwartet !!!"},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(server->StartPBusTrace(true));
    // The writes are confirmed with kPBusConAd and EC1 0x80, EC2 0xB0, which reappear in the trace
    // text. Three attempts is the limit: three failures give 3 telegrams, 2 repeats and 1 error.
    stations.FailWrites(c.failedWrites, kPBusConAd, 0x80, 0xB0);
    // A short answer brings the next attempt of the whole write-and-read pair. That is why one
    // short read gives 4 telegrams and three give 6, with a 19-byte answer where 20 were asked
    // for.
    stations.ShortenReads(c.shortReads);
    TJ5_DRV_DNC_PARAMS p = Params(1, c.type);
    EXPECT_EQ(Run(p), c.status);
    server->StopPBusTrace();
    const std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), c.telegrams);
    for (size_t i = 0; i < sent.size(); ++i) {
      // Repeats take new message numbers, 1, 2, 3 in order.
      EXPECT_EQ(sent[i][3], i + 1) << "one message number per telegram";
      // Only write telegrams carry the sequence byte. Byte 15 holds the direction.
      if (sent[i][15] == kXHdrWrite) {
        EXPECT_EQ(sent[i][19], 2) << "every attempt sends the same sequence byte";
      }
    }
    EXPECT_EQ(server->RepeatCount(), c.repeats);
    EXPECT_EQ(server->ErrorCount(), c.errors);
    EXPECT_EQ(server->CommandCount(), 1u);
    if (c.says) {
      EXPECT_NE(Trace().find(c.says), std::string::npos) << c.says << "\nin:\n" << Trace();
    }
  }
}

// The card's indications and stray messages are waited past; the answer is the confirmation's.
TEST_F(Class1, IndicationsBeforeTheConfirmationAreWaitedPast) {
  // With every rate at 1, each of the three telegrams meets the injected indications and stray
  // messages. Injected reports 3 aborts and 3 strays, yet no repeat is counted.
  TSimPBusFaultRates rates;
  rates.abortIndication = 1;
  rates.closeIndication = 1;
  rates.strayMessage = 1;
  TSimPBusFaults faults(7, rates);
  window->card.SetFaults(&faults);
  TJ5_DRV_DNC_PARAMS load = Params(1, LadeBusInData);
  // A recognisable payload, so the read-back comparison shows the confirmation's data came
  // through.
  for (uint8_t i = 0; i < 14; ++i) load.Data[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(Run(load), 0);
  TJ5_DRV_DNC_PARAMS read = Params(1, LeseBusInData);
  ASSERT_EQ(Run(read), 0);
  EXPECT_EQ(Bytes(read.Data, read.Data + 14), Bytes(load.Data, load.Data + 14));
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_EQ(server->RepeatCount(), 0u);
  EXPECT_EQ(faults.Injected().aborts, 3u);
  EXPECT_EQ(faults.Injected().strays, 3u);
}

// One step of a bus-reset scenario: the clock moves on, then one command whose every write is
// confirmed with f (0: no failure).
struct ResetStep {
  DWORD advanceMs;
  uint8_t f;
  size_t questions;  // asked so far
};

class Class1BusReset : public Class1 {
 protected:
  // A nonzero f fails every attempt of the step's command, which must then return
  // ST_FIELDBUS_ERROR. f 0 clears the failures and expects ST_OK. All attempts of one command
  // share one clock time.
  void RunSteps(const std::vector<ResetStep>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      gCardNow += steps[i].advanceMs;
      stations.FailWrites(steps[i].f ? kPBusExchangeAttempts : 0, steps[i].f, 0, 0);
      TJ5_DRV_DNC_PARAMS p = Params(1, LadeBusInData);
      EXPECT_EQ(Run(p), steps[i].f ? ST_FIELDBUS_ERROR : ST_OK);
      EXPECT_EQ(gAsked.size(), steps[i].questions);
    }
  }
};

TEST_F(Class1BusReset, TheFirst0x83AfterFiveSecondsAsks) {
  SetMessageBoxAnswerer(AnswerQuestion);
  // The first 0x83 arms the question; commands of three attempts each, a second apart.
  RunSteps({{0, 0x83, 0}, {1000, 0x83, 0}, {1000, 0x83, 0}, {1000, 0x83, 0}, {1000, 0x83, 0}, {1000, 0x83, 1}});
  ASSERT_EQ(gAsked.size(), 1u);
  EXPECT_EQ(gAsked[0].caption, "PBus Class1 Error");
  EXPECT_EQ(gAsked[0].text, "Reset Bus ???");
  EXPECT_EQ(gAsked[0].type, MB_OKCANCEL | MB_ICONERROR);
  EXPECT_EQ(gAsked[0].telegrams, 16u) << "asked on the first attempt of the sixth command";
  // The card notices the host's bus reset bit only when polled.
  window->card.Poll();
  EXPECT_EQ(window->card.BusResets(), 1u) << "OK sets the host's bus reset bit";
  // The sixth command's remaining attempts meet 0x83 again, so the question is armed once more.
  EXPECT_TRUE(server->BusResetArmed()) << "the question disarms; the next attempt's 0x83 arms it anew";
}

TEST_F(Class1BusReset, ASuccessOrAnotherErrorInBetweenStartsTheWaitAnew) {
  SetMessageBoxAnswerer(AnswerQuestion);
  // Counted from the last arming at 12000 ms, the wait reaches 16900 ms with no question and 17100
  // ms with one: 4900 ms is too short, 5100 ms is enough.
  RunSteps({{0, 0x83, 0},
            {4000, 0, 0},       // success: disarmed
            {2000, 0x83, 0},    // armed anew
            {4000, kPBusConAd, 0},  // another error: disarmed
            {2000, 0x83, 0},    // armed anew
            {4900, 0x83, 0},
            {200, 0x83, 1}});
  EXPECT_EQ(window->card.BusResets(), 1u);
}

// Who answers: the user (an answerer is set), or, headless, the setting.
TEST_F(Class1BusReset, AnsweredByTheUserOrTheSetting) {
  struct Case {
    const char* name;
    bool gui;
    int answer;
    // With -1, no value is written, so the server finds none.
    int setting;  // -1: none
    unsigned resets;
    const char* says;
  };
  const Case cases[] = {
      {"user OK", true, IDOK, 0, 1, nullptr},
      {"user Cancel", true, IDCANCEL, 1, 0, nullptr},
      {"headless, setting 1", false, 0, 1, 1, "Reset Bus ??? answered OK from the setting BusResetWithoutQuestion"},
      {"headless, setting 0", false, 0, 0, 0, "Reset Bus ??? answered Cancel from the setting BusResetWithoutQuestion"},
      {"headless, no setting", false, 0, -1, 0, "Reset Bus ??? answered Cancel from the setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.setting >= 0) {
      TRegistrySettings reg;
      ASSERT_EQ(reg.OpenKey(kPBusClass1ServerKey, true), ERROR_SUCCESS);
      ASSERT_EQ(reg.WriteDword("BusResetWithoutQuestion", static_cast<uint32_t>(c.setting)), ERROR_SUCCESS);
    }
    if (c.gui) SetMessageBoxAnswerer(AnswerQuestion);
    gAnswer = c.answer;
    ASSERT_TRUE(server->StartPBusTrace(true));
    // The question goes to stderr in both modes. Only the headless answer adds "from the setting".
    testing::internal::CaptureStderr();
    // One command arms the question, and the second comes 5100 ms later. Only with an answerer is
    // a question recorded.
    RunSteps({{0, 0x83, 0}, {5100, 0x83, c.gui ? 1u : 0u}});
    const std::string err = testing::internal::GetCapturedStderr();
    server->StopPBusTrace();
    window->card.Poll();
    EXPECT_EQ(window->card.BusResets(), c.resets);
    if (c.says) {
      EXPECT_NE(Trace().find(c.says), std::string::npos) << Trace();
      EXPECT_NE(err.find(std::string("PBus Class1 Error: ") + c.says), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("PBus Class1 Error: Reset Bus ???"), std::string::npos) << err;
      EXPECT_EQ(err.find("from the setting"), std::string::npos) << err;
    }
  }
}

}  // namespace
