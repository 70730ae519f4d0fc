// TUsbServer against a scripted converter on a simulated clock: the telegrams it writes (bytes
// derived by hand from the converter protocol), the mode switches and their 4 s / 6 s rules, the
// retries with the DNC-mode reinit, the hold-off after repeated failures, the system loader's
// blocks and the terminal. Sleeps and time-outs advance the simulated clock only.
#include <usb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "platform/tests/temp_dir.h"
#include "platform/win32.h"
#include "usb/tests/log_lines.h"
#include "usb/usb_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Simulated time in milliseconds. The clock hook reads it; the hook's sleep and the scripted
// link's lost answers advance it.
uint32_t gNow = 100000;
// Every sleep the server asks for, in order; tests compare it with the waits the rules require.
std::vector<uint32_t> gSleeps;
// Installed in SetUp. Sleeping records the delay and advances gNow by it, so no test waits in real
// time.
const TClockHook kClock{[]() -> DWORD { return gNow; },
                        [](DWORD ms) {
                          gSleeps.push_back(ms);
                          gNow += ms;
                        }};

// The converter as the test scripts it: every write is kept, and `answer` gives the telegrams the
// converter sends back for it (none: the answer is lost, and the wait times out).
struct TScript {
  // Every telegram written, in order.
  std::vector<Bytes> writes;
  // Answers produced by writes since the last BeginTransaction; WaitResponse takes them front
  // first.
  std::deque<Bytes> pending;
  // Maps a written telegram to the answers it gets; an empty result makes the next wait time out.
  std::function<std::vector<Bytes>(const Bytes&)> answer;
  // Reported by IsOpen and GetState; false makes the server refuse with ST_DEVICE_NOK.
  bool open = true;
  // Characters typed at the CNC, handed out by ReadTerminalChars.
  std::string terminal;
  int transactions = 0;
  int cancels = 0;
};

// Plays the converter link from a TScript. Answers are computed and queued when a telegram is
// written. BeginTransaction drops whatever was left, so a stale answer never reaches a later
// transaction.
class TScriptedLink : public TUsbConverterLink {
 public:
  TScriptedLink(TScript& s, std::string name) : mScript(s), mName(std::move(name)) {}
  bool IsOpen() const override { return mScript.open; }
  uint8_t GetState() const override { return mScript.open ? 2 : 1; }
  std::string DeviceName() const override { return mName; }
  std::string SerialText() const override { return "SCRIPT"; }
  void BeginTransaction(uint8_t, bool) override {
    ++mScript.transactions;
    mScript.pending.clear();
  }
  void CancelTransaction() override { ++mScript.cancels; }
  // A lost answer costs its full time-out on the simulated clock; the hold-off and 4 s / 6 s rules
  // are measured against that clock. An answer too long for the buffer is consumed and the wait
  // fails.
  bool WaitResponse(uint32_t timeoutMs, uint8_t* destination, uint16_t capacity, uint16_t& length) override {
    if (mScript.pending.empty()) {
      gNow += timeoutMs;
      return false;
    }
    const Bytes a = mScript.pending.front();
    mScript.pending.pop_front();
    if (a.size() > capacity) return false;
    std::memcpy(destination, a.data(), a.size());
    length = static_cast<uint16_t>(a.size());
    return true;
  }
  // Writing always succeeds; failures come only from what `answer` returns.
  bool WriteTelegram(uint32_t, const uint8_t* bytes, uint16_t length) override {
    const Bytes w(bytes, bytes + length);
    mScript.writes.push_back(w);
    if (mScript.answer) {
      for (Bytes& a : mScript.answer(w)) mScript.pending.push_back(std::move(a));
    }
    return true;
  }
  void SetTerminalDestination(uint32_t, uint16_t, CTerminalBlockSender*) override {}
  // Hands out at most maxCount characters from the front and removes them.
  uint16_t ReadTerminalChars(uint8_t* destination, uint16_t maxCount) override {
    const size_t n = std::min<size_t>(maxCount, mScript.terminal.size());
    std::memcpy(destination, mScript.terminal.data(), n);
    mScript.terminal.erase(0, n);
    return static_cast<uint16_t>(n);
  }
  void Stop() override {}

 private:
  TScript& mScript;
  std::string mName;
};

// 00 02 address type sequence, `data` (the answer data), checksum.
Bytes DncAnswer(const Bytes& request, const Bytes& data) {
  // Copies the request's address byte into both address positions, then its type and sequence.
  Bytes a = {0x00, 0x02, request[2], request[2], request[4], request[5]};
  a.insert(a.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (size_t i = 2; i < a.size(); ++i) sum = static_cast<uint8_t>(sum + a[i]);
  // The checksum is the negated sum from index 2. The bytes from index 2, checksum included,
  // therefore sum to 0 modulo 256.
  a.push_back(static_cast<uint8_t>(-sum));
  return a;
}

// A converter that switches modes and whose CNC answers every DNC telegram with `answerLength`
// bytes of 0xA5 (the answer length of the type asked for).
std::vector<Bytes> WellBehaved(const Bytes& w, uint8_t answerLength) {
  // Converter mode command 00 04 c is answered with c | 0x80 and result 0.
  if (w.size() >= 3 && w[1] == 0x04) return {{0x00, 0x04, static_cast<uint8_t>(w[2] | 0x80), 0x00}};
  // A DNC telegram (00 02, at least 7 bytes) is answered by DncAnswer.
  if (w.size() >= 7 && w[1] == 0x02) return {DncAnswer(w, Bytes(answerLength, 0xA5))};
  // A system-loader telegram 00 03 21 c ... is answered 00 03 c 2B, the success code the server
  // accepts.
  if (w.size() >= 9 && w[1] == 0x03) return {{0x00, 0x03, w[3], 0x2B}};
  // Anything else gets no answer.
  return {};
}

class UsbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    // Table tests call SetUp once per case. The previous server, whose link refers to `script`,
    // must be destroyed before the script and log are replaced.
    server.reset();  // a case of a table starts afresh
    script = TScript{};
    // The hook goes in before the server is built, so the server only ever sees simulated time.
    SetClockHook(&kClock);
    gSleeps.clear();
    log = std::make_unique<CSingleLogFile>(dir.Path("log").c_str(), false);
    log->setNewMode(CLofileBase::cLogDetails | CLofileBase::cLogInitExit);
    // Every attached device gets a TScriptedLink on the shared script, named after the device's
    // file name.
    server = std::make_unique<TUsbServer>("/nonexistent/dncusb", dir.Path("trace").c_str(), *log,
                                          [this](struct usb_device* d, CLofileBase&) -> std::unique_ptr<TUsbConverterLink> {
                                            return std::make_unique<TScriptedLink>(script, d->filename);
                                          });
    std::snprintf(device.filename, sizeof device.filename, "001");
    server->AttachDevice(&device);
    // LeseStatus answers carry six data bytes.
    answerLength = 6;  // LeseStatus
    script.answer = [this](const Bytes& w) { return WellBehaved(w, answerLength); };
  }
  void TearDown() override {
    // The server is destroyed before the hook it uses is removed.
    server.reset();
    SetClockHook(nullptr);
  }

  // A DNC-Command record: control, axis (the CNC on the line), type, sub-type, count.
  static TJ5_DRIVER_CMD Dnc(uint8_t control, uint8_t axis, uint8_t type, uint8_t sub = 0, uint8_t count = 0) {
    TJ5_DRIVER_CMD c{};
    c.Cmd = CMD_DNC_COMMAND;
    c.Status = 0xEE;
    c.Dnc.Control = control;
    c.Dnc.Cnc = 1;
    c.Dnc.Axis = axis;
    c.Dnc.Type = type;
    c.Dnc.SubType = sub;
    c.Dnc.Count = count;
    return c;
  }
  uint8_t Run(TJ5_DRIVER_CMD& c) {
    server->ExecuteCommand(c);
    return c.Status;
  }
  uint8_t Status(uint8_t control, uint8_t axis) {
    // LeseStatus S_Get_Betriebsart with count 1 is the DNC exchange most tests use.
    TJ5_DRIVER_CMD c = Dnc(control, axis, LeseStatus, S_Get_Betriebsart, 1);
    return Run(c);
  }
  std::vector<std::string> LogLines() const { return Lines(dir.Path("log")); }
  bool Logged(const std::string& message) const { return HasLine(dir.Path("log"), ": " + message); }
  KD_DNC_STAT_PARS Stat() const {
    KD_DNC_STAT_PARS s;
    server->GetStatistic(s);
    return s;
  }

  TempDir dir;
  TScript script;
  struct usb_device device {};
  uint8_t answerLength = 6;
  std::unique_ptr<CSingleLogFile> log;
  std::unique_ptr<TUsbServer> server;
};

// ---- DNC telegrams -------------------------------------------------------------------------------

TEST_F(UsbServerTest, LeseInfoSendsSevenBytesAndTakesOnlyATwentyFiveByteAnswer) {
  struct Case {
    const char* what;
    size_t answerSize;  // of 00 02 + 22 bytes + checksum when 25
    uint8_t status;
    const char* line;
  };
  const Case cases[] = {
      {"25 bytes", 25, ST_OK, "Correct DNC response from USB converter received."},
      {"24 bytes", 24, ST_ILL_LEN, "Error : DNC response with wrong lenght 24 received. Lenghth 25 was expected."},
      {"26 bytes", 26, ST_ILL_LEN, "Error : DNC response with wrong lenght 26 received. Lenghth 25 was expected."},
      {"3 bytes: error code 9", 3, ST_TIME_OUT, "Error : Error response with code 9 received."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Mode switches succeed. The DNC answer is either the 3-byte error 00 02 09 or a header
    // (address 5, answer axis 3, type 0, sequence 0x0B) padded to the case's size.
    script.answer = [&](const Bytes& w) -> std::vector<Bytes> {
      if (w[1] == 0x04) return {{0x00, 0x04, static_cast<uint8_t>(w[2] | 0x80), 0x00}};
      if (c.answerSize == 3) return {{0x00, 0x02, 0x09}};
      Bytes a = {0x00, 0x02, 0x05, 0x03, 0x00, 0x0B};
      // Byte i is 0x40 + i, so byte 6 is 0x46 and byte 23 is 0x57, as checked below; the last byte
      // is 0x77.
      for (size_t i = a.size(); i + 1 < c.answerSize; ++i) a.push_back(static_cast<uint8_t>(0x40 + i));
      a.push_back(0x77);
      return {a};
    };
    TJ5_DRIVER_CMD cmd = Dnc(1, 3, LeseInfo);
    // Only a 25-byte answer gives ST_OK. Any other length gives ST_ILL_LEN, and the 3-byte error
    // answer gives ST_TIME_OUT.
    EXPECT_EQ(Run(cmd), c.status);
    // Switch for CNC 3 (3 + 0x82) at baud code 3, then address 3 + 2, sequence 10 + 1,
    // checksum -(05 + 01 + 00 + 0B) = EF.
    ASSERT_GE(script.writes.size(), 2u);
    EXPECT_EQ(script.writes[0], (Bytes{0x00, 0x04, 0x01, 0x85, 0x03}));
    EXPECT_EQ(script.writes[1], (Bytes{0x00, 0x02, 0x05, 0x01, 0x00, 0x0B, 0xEF}));
    EXPECT_TRUE(Logged(c.line));
    if (c.status == ST_OK) {
      // Answer bytes 2..23 land from the Axis field on: axis, answer axis, type, sequence, data.
      EXPECT_EQ(cmd.Dnc.Axis, 0x05);
      EXPECT_EQ(cmd.Dnc.AnswerAxis, 0x03);
      EXPECT_EQ(cmd.Dnc.Type, 0x00);
      EXPECT_EQ(cmd.Dnc.Reserved5, 0x0B);
      EXPECT_EQ(cmd.Dnc.SubType, 0x46);
      EXPECT_EQ(cmd.Dnc.Data[15], 0x57);  // byte 23
      EXPECT_EQ(cmd.Dnc.Data[16], 0x00);  // the checksum stays out
    }
    TearDown();
  }
}

TEST_F(UsbServerTest, TheFourSecondAndSixSecondRulesOfTheDncMode) {
  struct Case {
    uint32_t gap;                // ms between the two exchanges
    std::vector<uint32_t> sleep;  // what the server waits before the second
    bool reinit;                 // the second switches DNC mode again
    const char* line;
  };
  // Below 4000 ms the mode is kept. From 4000 to 5999 ms the server sleeps until 6000 ms have
  // passed (4500 + 1500, for example), then switches again. From 6000 ms on it switches at once.
  const Case cases[] = {
      {1000, {}, false, nullptr},
      {3999, {}, false, nullptr},
      {4000, {2000}, true, "DNC -> DNC : Reinit after 2000 ms."},
      {4500, {1500}, true, "DNC -> DNC : Reinit after 1500 ms."},
      {5999, {1}, true, "DNC -> DNC : Reinit after 1 ms."},
      {6000, {}, true, "DNC -> DNC : Reinit."},
      {60000, {}, true, "DNC -> DNC : Reinit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    SetUp();
    // The first exchange takes sequence 11; the one checked below takes 12.
    ASSERT_EQ(Status(1, 1), ST_OK);
    gNow += c.gap;
    gSleeps.clear();
    // Only the second exchange's writes and sleeps are compared.
    script.writes.clear();
    ASSERT_EQ(Status(1, 1), ST_OK);
    EXPECT_EQ(gSleeps, c.sleep);
    // Sequence 12, address 3, LeseStatus S_Get_Betriebsart count 1: checksum -(03+01+04+0C+00+01) = EB.
    const Bytes dnc = {0x00, 0x02, 0x03, 0x01, 0x04, 0x0C, 0x00, 0x01, 0xEB};
    if (c.reinit) {
      EXPECT_EQ(script.writes, (std::vector<Bytes>{{0x00, 0x04, 0x01, 0x83, 0x03}, dnc}));
    } else {
      EXPECT_EQ(script.writes, std::vector<Bytes>{dnc});
    }
    if (c.line) {
      EXPECT_TRUE(Logged(c.line));
    }
    EXPECT_EQ(server->Mode(), TUsbServer::kModeDnc);
    TearDown();
  }
}

TEST_F(UsbServerTest, TheSecondRetrySwitchesDncModeAgainWithTheSameSequenceNumber) {
  int lost = 3;
  // The first three DNC telegrams go unanswered, each costing its time-out; mode switches are
  // always answered.
  script.answer = [&](const Bytes& w) -> std::vector<Bytes> {
    if (w[1] == 0x02 && lost > 0) {
      --lost;
      return {};
    }
    return WellBehaved(w, 6);
  };
  // Control 2 retries.
  EXPECT_EQ(Status(2, 1), ST_OK);
  const Bytes sw = {0x00, 0x04, 0x01, 0x83, 0x03};
  const Bytes dnc = {0x00, 0x02, 0x03, 0x01, 0x04, 0x0B, 0x00, 0x01, 0xEC};
  // Send, retry 1, then retry 2 switches DNC mode first, then retry 3. All four DNC telegrams
  // carry sequence 0x0B and checksum EC = -(03+01+04+0B+00+01).
  EXPECT_EQ(script.writes, (std::vector<Bytes>{sw, dnc, dnc, sw, dnc, dnc}));
  EXPECT_TRUE(Logged("'--> 1. Retry of DNC command ..."));
  EXPECT_TRUE(Logged("'-->  2. Retry of DNC command with DNC Mode reinit ..."));
  EXPECT_TRUE(Logged("'--> 3. Retry of DNC command ..."));
  // The retried exchange counts as one command with three repeats and, as it finally succeeds, no
  // error.
  EXPECT_EQ(Stat().Commands, 1u);
  EXPECT_EQ(Stat().Repeats, 3u);
  EXPECT_EQ(Stat().Errors, 0u);
}

TEST_F(UsbServerTest, ControlOneSendsOnceAndAFailureLeavesTheConverterIdle) {
  // Every DNC answer is lost.
  script.answer = [](const Bytes& w) { return w[1] == 0x02 ? std::vector<Bytes>{} : WellBehaved(w, 6); };
  EXPECT_EQ(Status(1, 1), ST_TIME_OUT);
  // Control 1 sends the switch and one DNC telegram, with no retry.
  EXPECT_EQ(script.writes.size(), 2u);
  // After the failure the server reports idle, so the next command must switch again.
  EXPECT_EQ(server->Mode(), TUsbServer::kModeIdle);
  EXPECT_EQ(Stat().Errors, 1u);
  EXPECT_EQ(Stat().Repeats, 0u);
}

TEST_F(UsbServerTest, FourFailuresInARowHoldTheLineOffForSixSeconds) {
  script.answer = [](const Bytes& w) { return w[1] == 0x02 ? std::vector<Bytes>{} : WellBehaved(w, 6); };
  struct Step {
    uint32_t advance;  // ms before the command
    uint8_t status;
    bool sent;
  };
  // Control 0 in each step. A refused command writes nothing, sleeps 10 ms and still returns
  // ST_TIME_OUT.
  const Step steps[] = {
      {0, ST_TIME_OUT, true},      // failure 1: hold-off until now
      {1, ST_TIME_OUT, true},      // failure 2: 1200 ms
      {1199, ST_TIME_OUT, false},  // inside it
      {2, ST_TIME_OUT, true},      // failure 3: 1200 ms
      {1201, ST_TIME_OUT, true},   // failure 4: 6000 ms
      {1, ST_TIME_OUT, false},     // a refusal takes 10 ms
      {5989, ST_TIME_OUT, false},  // 1 + 10 + 5989: the 6000th ms still belongs to it
      {1, ST_TIME_OUT, true},      // failure 5: 6000 ms again
  };
  uint32_t sentCommands = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(&s - steps);
    // Advances count from the end of the previous command; for a sent one, that includes its lost
    // answer's time-out.
    gNow += s.advance;
    script.writes.clear();
    gSleeps.clear();
    EXPECT_EQ(Status(0, 1), s.status);
    if (s.sent) {
      ++sentCommands;
      EXPECT_FALSE(script.writes.empty());
    } else {
      EXPECT_TRUE(script.writes.empty());
      EXPECT_EQ(gSleeps, std::vector<uint32_t>{10});
    }
  }
  // Refused commands count neither as commands nor as errors; five are sent.
  EXPECT_EQ(Stat().Commands, sentCommands);
  EXPECT_EQ(Stat().Errors, sentCommands);
}

TEST_F(UsbServerTest, ACommandForAnotherCncClearsTheFailureCount) {
  bool cnc1Silent = true;
  script.answer = [&](const Bytes& w) {
    // While the flag is set, only DNC telegrams to address 3 (CNC 1) are lost.
    return w[1] == 0x02 && w[2] == 0x03 && cnc1Silent ? std::vector<Bytes>{} : WellBehaved(w, 6);
  };
  EXPECT_EQ(Status(0, 1), ST_TIME_OUT);
  gNow += 1;
  EXPECT_EQ(Status(0, 1), ST_TIME_OUT);  // hold-off 1200 ms
  script.writes.clear();
  // CNC 2 is sent and succeeds even within CNC 1's 1200 ms hold-off.
  EXPECT_EQ(Status(0, 2), ST_OK) << "another CNC is not held off";
  EXPECT_FALSE(script.writes.empty());
  cnc1Silent = false;
  script.writes.clear();
  EXPECT_EQ(Status(0, 1), ST_OK) << "back to CNC 1: its count was cleared by CNC 2";
  EXPECT_FALSE(script.writes.empty());
}

TEST_F(UsbServerTest, RefusalsWithoutTelegrams) {
  struct Case {
    const char* what;
    std::function<void(TUsbServer&, TScript&)> before;
    TJ5_DRIVER_CMD cmd;
    uint8_t status;
    std::vector<uint32_t> sleeps;
  };
  // A rate outside 9600, 19200, 38400 and 56000, refused with ST_ILL_BAUD.
  TJ5_DRIVER_CMD baud{};
  baud.Cmd = CMD_SET_BAUDRATE;
  dnc::PutU16(baud.Params, 4800);
  const Case cases[] = {
      {"control 3", nullptr, Dnc(3, 1, LeseStatus), ST_UNDEF, {}},
      {"DNC type 14", nullptr, Dnc(0, 1, 14), ST_ILL_CMD, {}},
      {"no converter: DeviceNok after 500 ms", [](TUsbServer& s, TScript&) { s.DetachDevice(); }, Dnc(1, 1, LeseStatus),
       ST_DEVICE_NOK, {500}},
      {"converter not open", [](TUsbServer&, TScript& sc) { sc.open = false; }, Dnc(1, 1, LeseStatus), ST_DEVICE_NOK,
       {500}},
      {"4800 baud", nullptr, baud, ST_ILL_BAUD, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Prepares the failure: detaching the device or closing the link.
    if (c.before) c.before(*server, script);
    gSleeps.clear();
    TJ5_DRIVER_CMD cmd = c.cmd;
    EXPECT_EQ(Run(cmd), c.status);
    EXPECT_TRUE(script.writes.empty());
    // Only the two device cases wait, 500 ms each, before refusing.
    EXPECT_EQ(gSleeps, c.sleeps);
    TearDown();
  }
}

TEST_F(UsbServerTest, TheBaudCodeGoesWithTheNextDncModeSwitch) {
  struct Case {
    uint16_t baud;
    uint8_t code;
  };
  // Codes 0 to 3 in rising order of rate.
  for (const Case& c : {Case{9600, 0}, Case{19200, 1}, Case{38400, 2}, Case{56000, 3}}) {
    SCOPED_TRACE(c.baud);
    SetUp();
    TJ5_DRIVER_CMD baud{};
    baud.Cmd = CMD_SET_BAUDRATE;
    dnc::PutU16(baud.Params, c.baud);
    // Setting the rate writes nothing. The code travels in the next switch, here to CNC 7 with
    // switch byte 7 + 0x82 = 0x89.
    ASSERT_EQ(Run(baud), ST_OK);
    ASSERT_EQ(Status(1, 7), ST_OK);
    EXPECT_EQ(script.writes[0], (Bytes{0x00, 0x04, 0x01, 0x89, c.code}));
    TearDown();
  }
}

TEST_F(UsbServerTest, NoDncCommandInTheSystemLoader) {
  TJ5_DRIVER_CMD start{};
  start.Cmd = CMD_START_SYS_LOAD;
  // Starting the loader also puts the converter into it.
  ASSERT_EQ(Run(start), ST_OK);
  EXPECT_EQ(server->Mode(), TUsbServer::kModeSysloader);
  script.writes.clear();
  EXPECT_EQ(Status(2, 1), ST_ILL_CMD);
  EXPECT_TRUE(script.writes.empty());
  EXPECT_TRUE(Logged("Error : No DNC command allowed in Sysloader !"));
  // A refused DNC command is not counted.
  EXPECT_EQ(Stat().Commands, 0u);
}

// ---- terminal ------------------------------------------------------------------------------------

TEST_F(UsbServerTest, TerminalOutSendsAtMostSixtyTwoCharacters) {
  struct Case {
    const char* what;
    uint8_t code;
    uint16_t count;
    size_t zeroAt;  // a 0 byte in the data here (past the data: none)
    uint16_t countBack;
    size_t sent;
  };
  // At most 62 characters go out, and 62 is written back whenever more were asked. Text stops
  // sending at a 0 byte without changing the count written back; binary sends the 0 byte and goes
  // on.
  const Case cases[] = {
      {"text, 100", CMD_TERMINAL_OUT, 100, 300, 62, 62},
      {"text, 5", CMD_TERMINAL_OUT, 5, 300, 5, 5},
      {"text stops at the 0 byte", CMD_TERMINAL_OUT, 100, 10, 62, 10},
      {"binary goes on past the 0 byte", CMD_TERM_BIN_OUT, 100, 10, 62, 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    TJ5_DRIVER_CMD cmd{};
    cmd.Cmd = c.code;
    // The count sits two bytes into Params; the data starts at rec::TermData.
    dnc::PutU16(cmd.Params + 2, c.count);
    uint8_t* data = reinterpret_cast<uint8_t*>(&cmd) + rec::TermData;
    for (size_t i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>('A' + i % 26);
    if (c.zeroAt < 100) data[c.zeroAt] = 0;
    EXPECT_EQ(Run(cmd), ST_OK);
    Bytes telegram = {0x00, 0x01};
    telegram.insert(telegram.end(), data, data + c.sent);
    // From idle: the converter to terminal mode first.
    EXPECT_EQ(script.writes, (std::vector<Bytes>{{0x00, 0x04, 0x02}, telegram}));
    EXPECT_EQ(dnc::GetU16(reinterpret_cast<uint8_t*>(&cmd) + rec::TermCount), c.countBack);
    EXPECT_EQ(server->Mode(), TUsbServer::kModeTerminal);
    TearDown();
  }
}

TEST_F(UsbServerTest, TerminalAfterARecentDncCommandSendsTheCncBackFirst) {
  answerLength = 6;
  // Address 6 is CNC 4.
  ASSERT_EQ(Status(1, 4), ST_OK);  // sequence 11
  gNow += 1000;
  // LadeFunktion answers no data.
  answerLength = 0;  // LadeFunktion answers no data
  script.writes.clear();
  TJ5_DRIVER_CMD in{};
  in.Cmd = CMD_TERMINAL_IN;
  dnc::PutU16(in.Params + 2, 3);
  // Five characters wait, but only the three asked for are read.
  script.terminal = "C1A4>";
  EXPECT_EQ(Run(in), ST_OK);
  // LadeFunktion F_Set_Terminal_Mode to CNC 4 (address 6), sequence 12, count 1, value 0:
  // checksum -(06+01+03+0C+03+01) = E6; then the converter to terminal mode.
  EXPECT_EQ(script.writes, (std::vector<Bytes>{{0x00, 0x02, 0x06, 0x01, 0x03, 0x0C, 0x03, 0x01, 0, 0, 0, 0, 0xE6},
                                               {0x00, 0x04, 0x02}}));
  // TermDone reports the characters read; "4>" stays for later.
  EXPECT_EQ(dnc::GetU16(reinterpret_cast<uint8_t*>(&in) + rec::TermDone), 3);
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(&in) + rec::TermData, "C1A", 3), 0);
  EXPECT_TRUE(Logged("last DNC command 1000 ms ago -> switching CNC No. 4 into Terminal mode ..."));
}

TEST_F(UsbServerTest, TerminalBetweenFourAndSixSecondsWaitsForTheCnc) {
  ASSERT_EQ(Status(1, 1), ST_OK);
  // 4200 ms after the last DNC exchange, the CNC is left to fall back by itself. The server sleeps
  // the 1800 ms up to 6000 ms and sends no LadeFunktion.
  gNow += 4200;
  gSleeps.clear();
  script.writes.clear();
  TJ5_DRIVER_CMD out{};
  out.Cmd = CMD_TERMINAL_OUT;
  dnc::PutU16(out.Params + 2, 1);
  reinterpret_cast<uint8_t*>(&out)[rec::TermData] = 'x';
  EXPECT_EQ(Run(out), ST_OK);
  EXPECT_EQ(gSleeps, std::vector<uint32_t>{1800});
  EXPECT_EQ(script.writes, (std::vector<Bytes>{{0x00, 0x04, 0x02}, {0x00, 0x01, 'x'}}));
  EXPECT_TRUE(Logged("last DNC command 4200 ms ago -> Waiting 1800 ms until CNC is back in Terminal Mode ..."));
}

// ---- system loader -------------------------------------------------------------------------------

TEST_F(UsbServerTest, ExitSysLoadResetsTheCncOnlyForResetTwo) {
  struct Case {
    uint8_t reset;
    Bytes telegram;
  };
  // Only reset 2 sends argument 1, with checksum FF; reset 0 and reset 1 both send argument 0.
  const Case cases[] = {
      {0, {0x00, 0x03, 0x21, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {1, {0x00, 0x03, 0x21, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {2, {0x00, 0x03, 0x21, 0x33, 0x01, 0x00, 0x00, 0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.reset));
    SetUp();
    TJ5_DRIVER_CMD start{};
    start.Cmd = CMD_START_SYS_LOAD;
    ASSERT_EQ(Run(start), ST_OK);
    script.writes.clear();
    TJ5_DRIVER_CMD exit{};
    exit.Cmd = CMD_EXIT_SYS_LOAD;
    reinterpret_cast<uint8_t*>(&exit)[rec::Reset] = c.reset;
    EXPECT_EQ(Run(exit), ST_OK);
    // The system telegram is followed by 00 04 04, which takes the converter out of the loader;
    // the server then reports terminal mode.
    EXPECT_EQ(script.writes, (std::vector<Bytes>{c.telegram, {0x00, 0x04, 0x04}}));
    EXPECT_EQ(server->Mode(), TUsbServer::kModeTerminal);
    TearDown();
  }
}

TEST_F(UsbServerTest, SendSysBlockAndClearSysBlockTelegrams) {
  TJ5_DRIVER_CMD send{};
  send.Cmd = CMD_SEND_SYS_BLOCK;
  uint8_t* r = reinterpret_cast<uint8_t*>(&send);
  // The address goes on the wire low byte first, 0x00012300 as 00 23 01 00, followed by the data
  // and checksum.
  dnc::PutU32(r + rec::SysAdr, 0x00012300);
  dnc::PutU16(r + rec::SysCount, 3);
  r[rec::SysData] = 0x10;
  r[rec::SysData + 1] = 0x20;
  r[rec::SysData + 2] = 0x30;
  EXPECT_EQ(Run(send), ST_OK);
  TJ5_DRIVER_CMD clear{};
  clear.Cmd = CMD_CLEAR_SYS_BLOCK;
  // Clear carries only the address, 0x100 as 00 01 00 00.
  dnc::PutU32(reinterpret_cast<uint8_t*>(&clear) + rec::SysAdr, 0x00000100);
  EXPECT_EQ(Run(clear), ST_OK);
  // Checksums: -(00+23+01+00+10+20+30) = -0x84 = 0x7C, -(00+01+00+00) = 0xFF.
  EXPECT_EQ(script.writes,
            (std::vector<Bytes>{{0x00, 0x03, 0x21, 0x31, 0x00, 0x23, 0x01, 0x00, 0x10, 0x20, 0x30, 0x7C},
                                {0x00, 0x03, 0x21, 0x30, 0x00, 0x01, 0x00, 0x00, 0xFF}}));
  // Each system command counts once.
  EXPECT_EQ(Stat().Commands, 2u);
}

TEST_F(UsbServerTest, ASystemCommandIsTriedTwice) {
  int answers = 0;
  script.answer = [&](const Bytes& w) -> std::vector<Bytes> {
    ++answers;
    // The first answer is code 2 (not in the loader); the second is success.
    if (answers == 1) return {{0x00, 0x03, w[3], 0x02}};  // not in the loader
    return {{0x00, 0x03, w[3], 0x2B}};
  };
  TJ5_DRIVER_CMD clear{};
  clear.Cmd = CMD_CLEAR_SYS_BLOCK;
  EXPECT_EQ(Run(clear), ST_OK);
  EXPECT_EQ(script.writes.size(), 2u);
  // The retry repeats the identical telegram.
  EXPECT_EQ(script.writes[0], script.writes[1]);
  EXPECT_TRUE(Logged("System command Error : Error response with code 0x02 received."));
  EXPECT_TRUE(Logged("'--> 1. Retry of system command ... "));
  EXPECT_EQ(Stat().Repeats, 1u);
}

// Builds read answers for a system block: 256 data bytes plus their plain sum at offset 256, split
// into chunks made of 00 03 32, length, offset and data.
class GetSysBlockTest : public UsbServerTest {
 protected:
  // The block: byte i = i * 3 + 1; its sum at offset 256.
  static Bytes Block() {
    Bytes b(257);
    uint8_t sum = 0;
    for (size_t i = 0; i < 256; ++i) {
      b[i] = static_cast<uint8_t>(i * 3 + 1);
      sum = static_cast<uint8_t>(sum + b[i]);
    }
    b[256] = sum;
    return b;
  }
  static Bytes Chunk(const Bytes& block, size_t offset, size_t n) {
    Bytes c(5 + n);
    c[1] = 0x03;
    c[2] = 0x32;
    c[3] = static_cast<uint8_t>(n);
    // The offset is one byte, so a chunk can start only at 0 to 255.
    c[4] = static_cast<uint8_t>(offset);
    std::copy_n(block.begin() + static_cast<long>(offset), n, c.begin() + 5);
    return c;
  }
  TJ5_DRIVER_CMD Request(uint16_t count) {
    TJ5_DRIVER_CMD c{};
    c.Cmd = CMD_GET_SYS_BLOCK;
    dnc::PutU32(reinterpret_cast<uint8_t*>(&c) + rec::SysAdr, 0x00012300);
    dnc::PutU16(reinterpret_cast<uint8_t*>(&c) + rec::SysCount, count);
    return c;
  }
};

TEST_F(GetSysBlockTest, ChunksOutOfOrderAreAssembledByTheirOffsets) {
  const Bytes block = Block();
  script.answer = [&](const Bytes&) {
    // The chunks arrive out of order, last first, and each is placed by its offset byte.
    return std::vector<Bytes>{Chunk(block, 200, 57), Chunk(block, 0, 100), Chunk(block, 100, 100)};
  };
  // A count of 16 still reads the whole block with the same telegram; only 16 bytes are copied
  // out.
  for (uint16_t count : {uint16_t{256}, uint16_t{16}}) {
    SCOPED_TRACE(count);
    script.writes.clear();
    TJ5_DRIVER_CMD c = Request(count);
    EXPECT_EQ(Run(c), ST_OK);
    // -(00+23+01+00) = DC
    EXPECT_EQ(script.writes, std::vector<Bytes>{Bytes({0x00, 0x03, 0x21, 0x32, 0x00, 0x23, 0x01, 0x00, 0xDC})});
    const uint8_t* data = reinterpret_cast<uint8_t*>(&c) + rec::SysData;
    EXPECT_EQ(Bytes(data, data + count), Bytes(block.begin(), block.begin() + count));
    // The record was zeroed, so a byte copied past the count would show here.
    EXPECT_EQ(data[count], 0) << "nothing behind the count asked for";
  }
  // The log gives the offset 200 as 0x00c8.
  EXPECT_TRUE(Logged("GetSystemBlock :  Received 57 bytes of Data at offset 0x00c8."));
  // The transaction is cancelled once per block read.
  EXPECT_EQ(script.cancels, 2);
}

TEST_F(GetSysBlockTest, FaultyChunksFailTheBlock) {
  Bytes bad = Block();
  bad[256] ^= 1;
  const Bytes block = Block();
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;  // answered to each of the two attempts
    uint8_t status;
    size_t attempts;
    const char* line;
  };
  // A wrong block checksum fails without a retry; every other fault is tried twice. In the length
  // case the header says 5 data bytes, so 10 bytes were expected, but 7 came. The chunk at offset
  // 0xFF with 3 bytes reaches past the block's 257 bytes.
  const Case cases[] = {
      {"wrong block checksum", {Chunk(bad, 0, 200), Chunk(bad, 200, 57)}, ST_ILL_LEN, 1, nullptr},
      {"error answer", {{0x00, 0x03, 0x32, 0x02}}, ST_TIME_OUT, 2,
       "GetSystemBlock Error : Error response with code 0x02 received."},
      {"chunk length does not match", {{0x00, 0x03, 0x32, 0x05, 0x00, 1, 2}}, ST_ILL_LEN, 2,
       "GetSystemBlock Error : System response with wrong lenght 7 received. Lenghth 10 was expected."},
      {"chunk past the checksum byte", {Chunk(block, 0, 200), {0x00, 0x03, 0x32, 0x03, 0xFF, 1, 2, 3}}, ST_ILL_LEN, 2,
       nullptr},
      {"wrong echo", {{0x00, 0x03, 0x31, 0x2B}}, ST_ILL_CMD, 2,
       "GetSystemBlock Error : Reponse for system command 0x31 received, but system command 0x02 was expected. "},
      {"a chunk missing", {Chunk(block, 0, 200)}, ST_TIME_OUT, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    script.answer = [&](const Bytes&) { return c.chunks; };
    TJ5_DRIVER_CMD r = Request(256);
    EXPECT_EQ(Run(r), c.status);
    // Each attempt writes the read telegram once.
    EXPECT_EQ(script.writes.size(), c.attempts);
    if (c.line) {
      EXPECT_TRUE(Logged(c.line));
    }
    TearDown();
  }
}

TEST_F(GetSysBlockTest, CountsBeyondOneBlockAreRefusedWithoutATelegram) {
  // 257 is one byte past the block. A send of 270 is refused the same way, and neither writes a
  // telegram.
  TJ5_DRIVER_CMD get = Request(257);
  EXPECT_EQ(Run(get), ST_ILL_LEN);
  TJ5_DRIVER_CMD send{};
  send.Cmd = CMD_SEND_SYS_BLOCK;
  dnc::PutU16(reinterpret_cast<uint8_t*>(&send) + rec::SysCount, 270);
  EXPECT_EQ(Run(send), ST_ILL_LEN);
  EXPECT_TRUE(script.writes.empty());
}

// ---- trace ---------------------------------------------------------------------------------------

TEST_F(UsbServerTest, TheTraceCountsTheRepeatsOfEachCommand) {
  ASSERT_TRUE(server->StartTrace(TRACE_ALL));
  // Control 0 with the first answer lost: one repeat, which the trace records as R=1 beside the
  // result.
  int lost = 1;
  script.answer = [&](const Bytes& w) -> std::vector<Bytes> {
    if (w[1] == 0x02 && lost-- > 0) return {};
    return WellBehaved(w, 6);
  };
  EXPECT_EQ(Status(0, 1), ST_OK);
  server->StopTrace();
  const std::string text = ReadFile(dir.Path("trace"));
  EXPECT_NE(text.find("Ok->R=1"), std::string::npos) << text;
}

}  // namespace
