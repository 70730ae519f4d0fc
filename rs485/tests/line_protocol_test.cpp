// The driver's end of the line against a scripted line: the bytes it sends, what it makes of the
// answers (acknowledgements, NAKs, broken and late frames, silence), its repeats and statistics.
// Frames are written out by hand (see line_frame_test.cpp); the clock is the script's, so time-outs
// take no real time.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

#include "rs485/dnc_com_requests.h"
#include "rs485/line_protocol.h"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr int64_t kMs = 1000000;

const Bytes kDnc{0x10, 0x02, 0x00, 0x44, 0x00, 0xBB, 0x04, 0x90, 0x64, 0x0A, 0x10, 0x03};
const Bytes kTerminal7{0x10, 0x02, 0x07, 0x54, 0x00, 0xAC, 0x0A, 0x8E, 0x46, 0x08, 0x10, 0x03};
// LeseStatus (sub-type 0, count 1) to bus address 7, sequence 1 and 2.
const Bytes kRequest1{0x10, 0x02, 0x07, 0x51, 0x01, 0xA8, 0x04, 0x00, 0x00, 0x01, 0x40, 0x94, 0x2B, 0x99, 0x10, 0x03};
const Bytes kRequest2{0x10, 0x02, 0x07, 0x51, 0x02, 0xAB, 0x04, 0x00, 0x00, 0x01, 0x3E, 0x9C, 0x1F, 0x58, 0x10, 0x03};
const Bytes kRequest1Single{0x10, 0x02, 0x07, 0x51, 0x01, 0xA8, 0x04, 0x01, 0x00, 0x01,
                            0x77, 0xFE, 0xE9, 0x98, 0x10, 0x03};
const Bytes kAck1{0x10, 0x02, 0x07, 0x06, 0x01, 0xFF, 0xDB, 0x45, 0x07, 0x8C, 0x10, 0x03};
const Bytes kNak1{0x10, 0x02, 0x07, 0x15, 0x01, 0xEC, 0x2C, 0x19, 0xD9, 0x16, 0x10, 0x03};
// Axis 5 answers: status 0, axis 5, type 4, then sub-type 0, count 1, mode 1, three zeros.
const Bytes kAnswer1{0x10, 0x02, 0x07, 0x41, 0x01, 0xB8, 0x00, 0x05, 0x04, 0x00, 0x01,
                     0x01, 0x00, 0x00, 0x00, 0xEA, 0xCB, 0x1D, 0xBC, 0x10, 0x03};
const Bytes kRefused1{0x10, 0x02, 0x07, 0x41, 0x01, 0xB8, 0x03, 0x05, 0x04, 0xF9, 0xF9, 0x35, 0x01, 0x10, 0x03};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A line whose far end is a script: each write is answered by what `respond` returns for it,
// arriving `delay` later.
class TScriptedLine : public TLinePort {
 public:
  struct TReply {
    Bytes bytes;
    int64_t delay = 0;
  };
  std::function<std::vector<TReply>(const Bytes& written, int index)> respond;
  Bytes sent;
  std::vector<Bytes> writes;
  std::vector<uint32_t> bauds;
  int64_t now = 1000 * kMs;

  bool Write(const uint8_t* data, size_t count) override {
    Bytes w(data, data + count);
    sent.insert(sent.end(), w.begin(), w.end());
    writes.push_back(w);
    if (respond) {
      for (TReply& r : respond(w, static_cast<int>(writes.size()) - 1)) arriving.push_back({now + r.delay, r.bytes});
    }
    return true;
  }
  long Read(uint8_t* data, size_t capacity, int64_t deadline) override {
    if (!arriving.empty() && arriving.front().first <= std::max(deadline, now)) {
      auto& [at, bytes] = arriving.front();
      now = std::max(now, at);
      const size_t n = std::min(capacity, bytes.size());
      std::copy_n(bytes.begin(), n, data);
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      if (bytes.empty()) arriving.pop_front();
      return static_cast<long>(n);
    }
    now = std::max(now, deadline);
    return 0;
  }
  bool SetLine(uint32_t baud, unsigned, unsigned) override {
    bauds.push_back(baud);
    return true;
  }
  int SetRs485(bool) override { return 0; }
  int64_t Now() override { return now; }

  std::deque<std::pair<int64_t, Bytes>> arriving;
};

struct Fixture {
  TScriptedLine line;
  TTraceRecorder trace{[this] { return line.Now(); }, 1000000000};
  TLineProtocol protocol{line, trace};
  uint8_t block[kDncComBlockSize] = {};

  Fixture() {
    protocol.Start();
    // LeseStatus S_Get_Betriebsart of axis 5 at bus address 7.
    block[0] = 7;
    block[2] = 4;
    block[4] = 0;
    block[5] = 1;
  }
  // Answers request writes in turn with the given replies; other writes get nothing.
  void Script(std::vector<std::vector<TScriptedLine::TReply>> perRequest) {
    auto left = std::make_shared<std::deque<std::vector<TScriptedLine::TReply>>>(perRequest.begin(), perRequest.end());
    line.respond = [left](const Bytes& w, int) -> std::vector<TScriptedLine::TReply> {
      if (w.size() < 4 || w[3] != 'Q' || left->empty()) return {};
      auto r = left->front();
      left->pop_front();
      return r;
    };
  }
  void ExpectStatistics(uint32_t commands, uint32_t repeats, uint32_t errors) {
    EXPECT_EQ(protocol.Statistics().commands, commands);
    EXPECT_EQ(protocol.Statistics().repeats, repeats);
    EXPECT_EQ(protocol.Statistics().errors, errors);
  }
};

}  // namespace

TEST(LineProtocol, ExchangeSendsModeRequestAndAcknowledgesTheAnswer) {
  Fixture f;
  f.Script({{{Cat({kAck1, kAnswer1}), 2 * kMs}}});
  ASSERT_EQ(f.protocol.Exchange(f.block), ERROR_SUCCESS);
  EXPECT_EQ(f.line.sent, Cat({kDnc, kRequest1, kAck1}));
  // The answer in place: address kept, answering axis, type, then the answer data.
  const Bytes head(f.block, f.block + 10);
  EXPECT_EQ(head, (Bytes{7, 5, 4, 0, 0, 1, 1, 0, 0, 0}));
  // Terminal speed at the start, the DNC speed once the mode frame is out.
  EXPECT_EQ(f.line.bauds, (std::vector<uint32_t>{9600, 19200}));
  f.ExpectStatistics(1, 0, 0);
  EXPECT_EQ(f.protocol.Mode(), drvtrace::kModeDnc);
}

TEST(LineProtocol, SecondExchangeNeedsNoModeFrameAndCountsTheSequenceOn) {
  Fixture f;
  f.Script({{{Cat({kAck1, kAnswer1}), 0}}, {}});
  ASSERT_EQ(f.protocol.Exchange(f.block), ERROR_SUCCESS);
  f.line.sent.clear();
  TDriverConfig c = f.protocol.Config();
  c.Repeats = 0;
  ASSERT_EQ(f.protocol.SetConfig(c), ERROR_SUCCESS);
  EXPECT_EQ(f.protocol.Exchange(f.block), ERROR_IO_DEVICE);
  EXPECT_EQ(f.line.sent, kRequest2);
}

struct RetryCase {
  const char* name;
  std::vector<std::vector<TScriptedLine::TReply>> replies;
  DWORD result;
  uint32_t repeats, errors;
  size_t requestsSent;
};

TEST(LineProtocol, RepeatsAfterNakBrokenAndMissingAnswers) {
  Bytes corrupt = kAnswer1;
  corrupt[10] ^= 0x01;  // a data byte: the head holds, the CRC does not
  const RetryCase cases[] = {
      {"NAK, then the answer", {{{kNak1, 0}}, {{Cat({kAck1, kAnswer1}), 0}}}, ERROR_SUCCESS, 1, 0, 2},
      {"broken answer, then the answer", {{{Cat({kAck1, corrupt}), 0}}, {{kAnswer1, 0}}}, ERROR_SUCCESS, 1, 0, 2},
      {"silence twice, then the answer", {{}, {}, {{kAnswer1, 0}}}, ERROR_SUCCESS, 2, 0, 3},
      {"silence throughout", {}, ERROR_IO_DEVICE, 4, 1, 5},
      {"NAK throughout", {{{kNak1, 0}}, {{kNak1, 0}}, {{kNak1, 0}}, {{kNak1, 0}}, {{kNak1, 0}}}, ERROR_IO_DEVICE, 4, 1, 5},
      {"refused: no repeat", {{{Cat({kAck1, kRefused1}), 0}}}, ERROR_INVALID_DATA, 0, 1, 1},
  };
  for (const RetryCase& c : cases) {
    Fixture f;
    f.Script(c.replies);
    EXPECT_EQ(f.protocol.Exchange(f.block), c.result) << c.name;
    f.ExpectStatistics(1, c.repeats, c.errors);
    size_t requests = 0, modeFrames = 0;
    for (const Bytes& w : f.line.writes) {
      requests += w == kRequest1;  // the same sequence number in every attempt
      modeFrames += w == kDnc;
    }
    EXPECT_EQ(requests, c.requestsSent) << c.name;
    // The mode frame before the first attempt and again before every repeat.
    EXPECT_EQ(modeFrames, c.requestsSent) << c.name;
  }
}

TEST(LineProtocol, SilenceWaitsTheAnswerTimeOutPerAttempt) {
  Fixture f;
  const int64_t start = f.line.now;
  EXPECT_EQ(f.protocol.Exchange(f.block), ERROR_IO_DEVICE);
  EXPECT_EQ(f.line.now - start, 5 * 1000 * kMs);
}

TEST(LineProtocol, AcknowledgementTimeOutEndsAnAttemptEarly) {
  Fixture f;
  TDriverConfig c = f.protocol.Config();
  c.AckTimeOutMs = 50;
  c.Repeats = 1;
  ASSERT_EQ(f.protocol.SetConfig(c), ERROR_SUCCESS);
  // The first request is acknowledged late (after 60 ms) and answered: too late, the attempt
  // ended at 50 ms; the second is acknowledged at once and answered within the answer time-out.
  f.Script({{{kAck1, 60 * kMs}}, {{kAck1, 0}, {kAnswer1, 400 * kMs}}});
  const int64_t start = f.line.now;
  EXPECT_EQ(f.protocol.Exchange(f.block), ERROR_SUCCESS);
  EXPECT_EQ(f.line.now - start, 450 * kMs);
  f.ExpectStatistics(1, 1, 0);
}

TEST(LineProtocol, SingleAttemptFlagIsNotRepeated) {
  Fixture f;
  f.block[3] = kDncFlagSingleAttempt;
  EXPECT_EQ(f.protocol.Exchange(f.block), ERROR_IO_DEVICE);
  EXPECT_EQ(f.line.writes, (std::vector<Bytes>{kDnc, kRequest1Single}));
  f.ExpectStatistics(1, 0, 1);
}

TEST(LineProtocol, FramesOfOtherAddressesAndSequencesAreIgnored) {
  Fixture f;
  const Bytes otherSequence = kAnswer1;
  Bytes late = kAck1;
  late[4] = 0x00;  // sequence 0: the head check fails as well, so nothing of it counts
  f.Script({{{Cat({late, kTerminal7, kAck1, kAnswer1}), 0}}});
  EXPECT_EQ(f.protocol.Exchange(f.block), ERROR_SUCCESS);
  f.ExpectStatistics(1, 0, 0);
}

TEST(LineProtocol, PauseInsideAFrameDropsIt) {
  Fixture f;
  // Half an answer, a pause beyond the character time-out, then the whole answer.
  const Bytes half(kAnswer1.begin(), kAnswer1.begin() + 8);
  f.line.respond = [&](const Bytes& w, int) -> std::vector<TScriptedLine::TReply> {
    if (w != kRequest1) return {};
    return {{half, 0}, {kAnswer1, 30 * kMs}};
  };
  EXPECT_EQ(f.protocol.Exchange(f.block), ERROR_SUCCESS);
  f.ExpectStatistics(1, 0, 0);
}

TEST(LineProtocol, BadBlocksNeverReachTheLine) {
  Fixture f;
  f.block[2] = 14;  // no such DNC type
  EXPECT_EQ(f.protocol.Exchange(f.block), ERROR_INVALID_PARAMETER);
  f.block[2] = 4;
  f.block[0] = 1;  // below the first module address
  EXPECT_EQ(f.protocol.Exchange(f.block), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(f.line.sent.empty());
  f.ExpectStatistics(0, 0, 0);
}

TEST(LineProtocol, TerminalStreamGoesToTheModuleAddressedLast) {
  Fixture f;
  f.Script({{{kAnswer1, 0}}});
  ASSERT_EQ(f.protocol.Exchange(f.block), ERROR_SUCCESS);
  f.line.sent.clear();
  f.line.respond = nullptr;
  const Bytes text{'A', 0x10, 'B'};
  size_t written = 0;
  ASSERT_EQ(f.protocol.WriteTerminal(text.data(), text.size(), written), ERROR_SUCCESS);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(f.line.sent, Cat({kTerminal7, {'A', 0x10, 0x10, 'B'}}));
  EXPECT_EQ(f.line.bauds.back(), 9600u);
  EXPECT_EQ(f.protocol.Config().TerminalAddress, 7);

  f.line.arriving.push_back({f.line.now, {'o', 'k', 0x10, 0x10, '\r'}});
  uint8_t out[16];
  size_t read = 0;
  ASSERT_EQ(f.protocol.ReadTerminal(out, 2, read), ERROR_SUCCESS);
  EXPECT_EQ(Bytes(out, out + read), (Bytes{'o', 'k'}));
  ASSERT_EQ(f.protocol.ReadTerminal(out, sizeof out, read), ERROR_SUCCESS);
  EXPECT_EQ(Bytes(out, out + read), (Bytes{0x10, '\r'}));
  ASSERT_EQ(f.protocol.ReadTerminal(out, sizeof out, read), ERROR_SUCCESS);
  EXPECT_EQ(read, 0u);
}

TEST(LineProtocol, ConfigurationTakesTheNewTerminalSpeedAtOnceAndRefusesNonsense) {
  Fixture f;
  size_t written;
  f.protocol.WriteTerminal(nullptr, 0, written);
  TDriverConfig c = f.protocol.Config();
  c.TermBaud = 38400;
  ASSERT_EQ(f.protocol.SetConfig(c), ERROR_SUCCESS);
  EXPECT_EQ(f.line.bauds.back(), 38400u);
  const std::vector<std::function<void(TDriverConfig&)>> bad = {
      [](TDriverConfig& x) { x.DncBaud = 12345; },
      [](TDriverConfig& x) { x.DataBits = 9; },
      [](TDriverConfig& x) { x.StopBits = 0; },
      [](TDriverConfig& x) { x.AnswerTimeOutMs = 0; },
      // Five attempts of 2 s each would outlast the server's wait for the request.
      [](TDriverConfig& x) { x.AnswerTimeOutMs = 2000; },
  };
  for (const auto& spoil : bad) {
    TDriverConfig b = f.protocol.Config();
    spoil(b);
    EXPECT_EQ(f.protocol.SetConfig(b), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(f.protocol.Config().TermBaud, 38400u);
  EXPECT_EQ(f.protocol.Config().AnswerTimeOutMs, 1000u);
}
