// The base server against a window in memory with a card on it that plays the flag handshake:
// where the flag bytes and mailboxes lie in the driver's window, the card configuration with its
// defaults written back, the put and receive sequences, each step's failure and the deadline.
#include "pbus/pbus_base_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <set>
#include <vector>

#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"
#include "varnet/card_config.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The fake tick counter, shared by the clock hook and the tests. Tests also set it directly, for
// example to put a deadline across the 32-bit wrap.
std::atomic<DWORD> gNow{1000};
// The length of each pause the server asks for; the deadline test clears it before a command and
// checks the polling pattern.
std::vector<DWORD> gSleeps;
// Every look at the clock takes a millisecond, so that polling without a pause ends too.
DWORD FakeTicks() { return gNow.fetch_add(1); }
// Advances the fake time by the pause instead of blocking, so a 3 s deadline passes at once.
void FakeSleep(DWORD ms) {
  gSleeps.push_back(ms);
  gNow.fetch_add(ms);
}
// Every trace line gets the same timestamp, so the trace text can be compared exactly.
void FixedTime(SYSTEMTIME* t) { *t = SYSTEMTIME{2027, 2, 3, 3, 4, 5, 6, 7}; }
// SetUp installs this hook before the server is made, so Init and every command run on fake time.
const TClockHook kFakeClock{FakeTicks, FakeSleep, FixedTime};

// The card's DP-RAM lies 0x2000 into the window (ProfiBusStart 0xD4000, MemAddress 0xD2000).
constexpr uint32_t kCard = 0x2000;

// The driver's window, with a card on it that looks at its flags whenever the server reads them.
class CardWindow : public TDpRamWindow {
 public:
  // One read's offset and byte count; the defaulted equality lets tests compare reads with
  // expected ones.
  struct Access {
    uint32_t offset, count;
    bool operator==(const Access&) const = default;
  };
  // 0x4000 bytes, the window from 0xD2000 on. The card's flag bytes at kCard + 0x1FFE and 0x1FFF,
  // that is 0x3FFE and 0x3FFF, are the window's last two bytes.
  Bytes bytes = Bytes(0x4000, 0);
  std::vector<Access> reads;
  std::vector<std::pair<uint32_t, Bytes>> writes;
  // Offsets at which Read or Write return false. Only an access that starts at the offset fails,
  // which lets each handshake step be made to fail on its own.
  std::set<uint32_t> failReadsAt, failWritesAt;
  // When false, the card leaves an announced message in the device mailbox, so a put never
  // completes.
  bool cardTakesMessages = true;
  std::vector<Bytes> taken;           // messages the card took from the device mailbox
  std::deque<Bytes> toHost;           // messages the card delivers, one at a time

  // A mailbox has something in it while its bit differs between the card's byte and the host's
  // byte. Bit 1 is for the device mailbox and bit 0 is for the host mailbox.
  uint8_t& DeviceFlags() { return bytes[kCard + 0x1FFE]; }
  uint8_t& HostFlags() { return bytes[kCard + 0x1FFF]; }

  // Every read is logged before the failure checks, so failed reads count too. Only a read
  // starting at the device flags byte runs the card, so the card reacts once for each poll of the
  // flag pair.
  bool Read(uint32_t offset, uint8_t* data, uint32_t count) override {
    reads.push_back({offset, count});
    if (failReadsAt.count(offset) || offset + count > bytes.size()) return false;
    if (offset == kCard + 0x1FFE) RunCard();
    std::copy_n(bytes.begin() + offset, count, data);
    return true;
  }
  // Only writes that succeed are logged, so WritesAt counts what reached the window.
  bool Write(uint32_t offset, const uint8_t* data, uint32_t count) override {
    if (failWritesAt.count(offset) || offset + count > bytes.size()) return false;
    writes.push_back({offset, Bytes(data, data + count)});
    std::copy_n(data, count, bytes.begin() + offset);
    return true;
  }
  std::vector<Bytes> WritesAt(uint32_t offset) const {
    std::vector<Bytes> out;
    for (const auto& [o, d] : writes) {
      if (o == offset) out.push_back(d);
    }
    return out;
  }
  size_t ReadsAt(uint32_t offset) const {
    size_t n = 0;
    for (const Access& a : reads) n += a.offset == offset;
    return n;
  }
  // A message for the host, placed at once (the mailbox must be free).
  void Deliver(const Bytes& msg) {
    // Places the message in the host mailbox at kCard + 0x1D40 and toggles bit 0, so the two flag
    // bytes differ there. It does not check whether the mailbox is free.
    std::copy(msg.begin(), msg.end(), bytes.begin() + kCard + 0x1D40);
    DeviceFlags() ^= 0x01;
  }

 private:
  // The card takes an announced message: 8 header bytes plus ln from header byte 2, then toggles
  // its bit 1 to match, which acknowledges it. For example, host 0x42 and device 0x20 differ in
  // bit 1, so the device byte becomes 0x22. When bit 0 matches, the host mailbox is free and the
  // next queued message is delivered.
  void RunCard() {
    const uint8_t differ = DeviceFlags() ^ HostFlags();
    if ((differ & 0x02) && cardTakesMessages) {
      const uint8_t ln = bytes[kCard + 0x1C00 + 2];
      taken.emplace_back(bytes.begin() + kCard + 0x1C00, bytes.begin() + kCard + 0x1C00 + 8 + ln);
      DeviceFlags() ^= 0x02;
    }
    if (!(differ & 0x01) && !toHost.empty()) {
      Deliver(toHost.front());
      toHost.pop_front();
    }
  }
};

// Server gets the base server's constructors through the using-declaration.
struct Server : TPBusBaseServer {
  using TPBusBaseServer::TPBusBaseServer;
};

// Starting and installing the driver always succeed. OpenWindow either fails with "no device" or
// creates a CardWindow, hands ownership to the server and keeps a raw pointer in the caller's
// variable. That variable is captured by reference, so it must outlive the server.
TVarnetLink LinkTo(CardWindow*& window, bool opens = true) {
  TVarnetLink link;
  link.StartDriver = [] {};
  link.InstallDriver = [] { return true; };
  link.OpenWindow = [&window, opens](std::string& reason) -> std::unique_ptr<TDpRamWindow> {
    if (!opens) {
      reason = "no device";
      return nullptr;
    }
    auto w = std::make_unique<CardWindow>();
    window = w.get();
    return w;
  };
  return link;
}

// Creates the memory driver's service key if needed. A failed ASSERT here returns only from this
// helper.
void SetServiceValues(std::initializer_list<std::pair<const char*, uint32_t>> values) {
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKey(kMemDriverServiceKey, true), ERROR_SUCCESS);
  for (const auto& [name, value] : values) ASSERT_EQ(reg.WriteDword(name, value), ERROR_SUCCESS);
}

class PBusBase : public ::testing::Test {
 protected:
  ScopedTestNamespace ns;
  CardWindow* window = nullptr;
  std::unique_ptr<Server> server;
  std::string dir;

  // ProfiBusStart 0xD4000 against the default window at 0xD2000 puts the card 0x2000 into the
  // window. The trace file is named after the server and lies in the temporary directory. The 3 s
  // deadline is set after Init.
  void SetUp() override {
    SetClockHook(&kFakeClock);
    gSleeps.clear();
    SetServiceValues({{"ProfiBusStart", 0xD4000}});
    char pattern[] = "/tmp/pbus_server_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    server = std::make_unique<Server>("KD_PBUS_TEST_SERVER", (dir + "/dncpbus2").c_str(), nullptr, LinkTo(window));
    ASSERT_EQ(server->Init(), 0);
    ASSERT_NE(window, nullptr);
    server->SetCommandDeadline(3000);
  }
  void TearDown() override {
    // The server goes first, so the trace file can be removed and then the directory. The clock
    // hook is removed last.
    server.reset();
    std::remove((dir + "/KD_PBUS_TEST_SERVER.TXT").c_str());
    rmdir(dir.c_str());
    SetClockHook(nullptr);
  }
  std::string TraceText() { return ReadFile(dir + "/KD_PBUS_TEST_SERVER.TXT"); }
};

// Copies the bytes to the front of the message; the rest of the buffer keeps its default contents.
TPBusMessage Message(const Bytes& bytes) {
  TPBusMessage m;
  std::copy(bytes.begin(), bytes.end(), m.Bytes);
  return m;
}

const Bytes kAbortRequest = {0x03, 0x10, 0x02, 0x00, 0x00, 0x00, 0x2F, 0x00, 0x00, 0x00};

// WindowOffset is ProfiBusStart minus MemAddress: 0xD4000 - 0xD2000 = 0x2000, 0 - 0xD2000 =
// -0xD2000, and 0xD0000 - 0xD8000 = -0x8000. The defaults are a window at 0xD2000 of 8192 bytes,
// ISA, and no card.
TEST(PBusCardConfig, MissingValuesAreWrittenBackAndUsed) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, uint32_t>> present;
    TPBusCardConfig expected;
    int32_t windowOffset;
  } cases[] = {
      {"no key: the defaults", {}, {0xD2000, 8192, true, 0}, -0xD2000},
      {"only the card's start", {{"ProfiBusStart", 0xD4000}}, {0xD2000, 8192, true, 0xD4000}, 0x2000},
      {"all four", {{"MemAddress", 0xD8000}, {"MemRange", 0x4000}, {"IsIsaCard", 0}, {"ProfiBusStart", 0xD0000}},
       {0xD8000, 0x4000, false, 0xD0000}, -0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTestNamespace ns;
    // The key is made only when a case has values, so the first case starts with no key at all.
    if (!c.present.empty()) {
      TRegistrySettings reg;
      ASSERT_EQ(reg.OpenKey(kMemDriverServiceKey, true), ERROR_SUCCESS);
      for (const auto& [name, value] : c.present) ASSERT_EQ(reg.WriteDword(name, value), ERROR_SUCCESS);
    }
    TPBusCardConfig config;
    EXPECT_EQ(ReadPBusCardConfig(config), ERROR_SUCCESS);
    EXPECT_EQ(config, c.expected);
    EXPECT_EQ(config.WindowOffset(), c.windowOffset);
    // Every value is in the key now, as read or as the default.
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKeyReadOnly(kMemDriverServiceKey), ERROR_SUCCESS);
    uint32_t v = 0;
    EXPECT_TRUE(reg.ReadDwordValue("MemAddress", v));
    EXPECT_EQ(v, static_cast<uint32_t>(c.expected.MemAddress));
    EXPECT_TRUE(reg.ReadDwordValue("MemRange", v));
    EXPECT_EQ(v, static_cast<uint32_t>(c.expected.MemRange));
    EXPECT_TRUE(reg.ValueExists("IsIsaCard"));
    // The fallback is the opposite of the expected value, so a missing or unread value fails the
    // check.
    EXPECT_EQ(reg.ReadBool("IsIsaCard", !c.expected.IsIsaCard), c.expected.IsIsaCard);
    EXPECT_TRUE(reg.ReadDwordValue("ProfiBusStart", v));
    EXPECT_EQ(v, static_cast<uint32_t>(c.expected.ProfiBusStart));
  }
}

// With writing turned off, a missing key gives ERROR_FILE_NOT_FOUND and leaves the defaults.
// Values that are absent are not added to an existing key.
TEST(PBusCardConfig, ReadOnlyTheKeyIsLeftAsItIs) {
  ScopedTestNamespace ns;
  TPBusCardConfig config;
  EXPECT_EQ(ReadPBusCardConfig(config, false), ERROR_FILE_NOT_FOUND) << "no key, none made";
  EXPECT_EQ(config, TPBusCardConfig{});
  SetServiceValues({{"ProfiBusStart", 0xD2000}});
  EXPECT_EQ(ReadPBusCardConfig(config, false), ERROR_SUCCESS);
  EXPECT_EQ(config.ProfiBusStart, 0xD2000);
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly(kMemDriverServiceKey), ERROR_SUCCESS);
  EXPECT_FALSE(reg.ValueExists("MemAddress"));
  EXPECT_FALSE(reg.ValueExists("IsIsaCard"));
}

// No card configured, or one below the window: Init says so and opens no device.
TEST(PBusBaseInit, ACardWithoutAPlaceInTheWindowGives10WithoutADevice) {
  // Init gives 10 before any window is opened. The reason states the start and the default window
  // 0xD2000..0xD3FFF, and names KD_Varnet.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, uint32_t>> values;
    const char* reason;
  } cases[] = {
      {"ProfiBusStart 0: none", {},
       "no Profibus card in the memory driver's window: ProfiBusStart 0x0, window 0xD2000..0xD3FFF"},
      {"below the window", {{"ProfiBusStart", 0xD0000}},
       "no Profibus card in the memory driver's window: ProfiBusStart 0xD0000, window 0xD2000..0xD3FFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTestNamespace ns;
    SetClockHook(&kFakeClock);
    for (const auto& [name, value] : c.values) SetServiceValues({{name, value}});
    CardWindow* window = nullptr;
    Server server("KD_PBUS_TEST_SERVER", "/tmp/dncpbus2", nullptr, LinkTo(window));
    EXPECT_EQ(server.Init(), 10);
    EXPECT_EQ(window, nullptr) << "no device opened";
    EXPECT_EQ(server.InitFailureReason().rfind(c.reason, 0), 0u) << server.InitFailureReason();
    EXPECT_NE(server.InitFailureReason().find("KD_Varnet"), std::string::npos) << "where to set it";
    SetClockHook(nullptr);
  }
}

// The reason comes straight from OpenWindow. Without a device, ReadDpRam fails.
TEST(PBusBaseInit, ADeviceThatDoesNotOpenGives10) {
  ScopedTestNamespace ns;
  SetClockHook(&kFakeClock);
  SetServiceValues({{"ProfiBusStart", 0xD2000}});
  CardWindow* window = nullptr;
  Server server("KD_PBUS_TEST_SERVER", "/tmp/dncpbus2", nullptr, LinkTo(window, false));
  EXPECT_EQ(server.Init(), 10);
  EXPECT_FALSE(server.DeviceOpen());
  EXPECT_EQ(server.InitFailureReason(), "no device");
  uint8_t b = 0;
  EXPECT_FALSE(server.ReadDpRam(&b, 0, 1));
  SetClockHook(nullptr);
}

// Both flag bytes come in one 2-byte read at 0x3FFE. Transfers are capped at 1024 bytes, and 1025
// are refused before any access, so only one read is logged.
TEST_F(PBusBase, TheFlagBytesLieAtTheCardsOffsetInTheWindow) {
  EXPECT_EQ(server->WindowOffset(), 0x2000);
  window->reads.clear();
  EXPECT_FALSE(server->HostMessageWaiting());
  // 0x1FFE + 0x2000, both flag bytes in one read.
  ASSERT_EQ(window->reads.size(), 1u);
  EXPECT_EQ(window->reads[0], (CardWindow::Access{0x3FFE, 2}));

  // 1024 bytes move in one read; 1025 are refused without touching the window.
  std::vector<uint8_t> big(1025);
  window->reads.clear();
  EXPECT_TRUE(server->ReadDpRam(big.data(), 0, 1024));
  EXPECT_FALSE(server->ReadDpRam(big.data(), 0, 1025));
  EXPECT_FALSE(server->WriteDpRam(big.data(), 0, 1025));
  EXPECT_EQ(window->reads.size(), 1u);
  EXPECT_TRUE(window->writes.empty());
}

// The server writes the message at 0x3C00, reads the host flags byte alone and writes it back with
// bit 1 toggled: 0x40 becomes 0x42 and the other bits stay. The card takes the message on the next
// poll of the flags, the device byte becomes 0x22, and the put returns 0.
TEST_F(PBusBase, AMessageIsWrittenAnnouncedAndTaken) {
  window->HostFlags() = 0x40;  // other bits of the host flags byte stay as they are
  window->DeviceFlags() = 0x20;
  EXPECT_EQ(server->PutMsgAndWaitForAck(Message(kAbortRequest)), 0);
  // The message at 0x1C00 + 0x2000, then bit 1 of the host flags toggled.
  ASSERT_EQ(window->writes.size(), 2u);
  EXPECT_EQ(window->writes[0], (std::pair<uint32_t, Bytes>{0x3C00, kAbortRequest}));
  EXPECT_EQ(window->writes[1], (std::pair<uint32_t, Bytes>{0x3FFF, Bytes{0x42}}));
  ASSERT_EQ(window->taken.size(), 1u);
  EXPECT_EQ(window->taken[0], kAbortRequest);
  EXPECT_EQ(window->DeviceFlags(), 0x22);
  // The toggle read only the host flags byte.
  EXPECT_GE(window->ReadsAt(0x3FFF), 1u);
  for (const CardWindow::Access& a : window->reads) {
    if (a.offset == 0x3FFF) {
      EXPECT_EQ(a.count, 1u);
    }
  }
  EXPECT_FALSE(server->CommandTimedOut());
}

// The header is always read as 8 bytes at 0x3D40. The data is read at 0x3D48 only when ln is not
// 0, and only ln bytes. The 0xEE filling shows that nothing past ln was copied.
TEST_F(PBusBase, ReceivedMessagesAreReadAsTheirLnSaysAndAcknowledged) {
  struct Case {
    const char* what;
    Bytes message;
    size_t dataReads;
  } cases[] = {
      {"ln 0: the header alone", {0x10, 0x03, 0x00, 0x00, 0x2F, 0x00, 0x00, 0x00}, 0},
      {"ln 3", {0x10, 0x03, 0x03, 0x00, 0x20, 0x36, 0x00, 0x00, 0x0A, 0x0B, 0x0C}, 1},
  };
  // The expected host flags byte: each receive toggles bit 0, so it goes 0x01 and then 0x00.
  uint8_t host = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window->reads.clear();
    window->toHost.push_back(c.message);
    TPBusMessage received;
    std::fill(std::begin(received.Bytes), std::end(received.Bytes), 0xEE);
    EXPECT_EQ(server->ReceiveMsg(received), 0);
    EXPECT_EQ(Bytes(received.Bytes, received.Bytes + c.message.size()), c.message);
    EXPECT_EQ(received.Bytes[c.message.size()], 0xEE) << "nothing read past ln";
    EXPECT_EQ(window->ReadsAt(0x3D40), 1u);
    EXPECT_EQ(window->ReadsAt(0x3D48), c.dataReads);
    host ^= 0x01;
    EXPECT_EQ(window->HostFlags(), host) << "bit 0 toggled: the mailbox is free again";
    EXPECT_FALSE(server->HostMessageWaiting());
  }
}

TEST_F(PBusBase, EachHandshakeStepFailsAtTheDeadline) {
  struct Case {
    const char* what;
    bool put;  // else receive
    std::function<void(CardWindow&)> arrange;
    size_t messagesWritten;
    size_t hostFlagWrites;
  } cases[] = {
      {"device mailbox never free", true,
       [](CardWindow& w) {
         // Bit 1 differs and the card never takes the message, so the device mailbox never becomes
         // free.
         w.DeviceFlags() = 0x02;
         w.cardTakesMessages = false;
       },
       0, 0},
      {"flag bytes cannot be read", true, [](CardWindow& w) { w.failReadsAt.insert(0x3FFE); }, 0, 0},
      {"message cannot be written", true, [](CardWindow& w) { w.failWritesAt.insert(0x3C00); }, 0, 0},
      {"host flags byte cannot be read for the toggle", true, [](CardWindow& w) { w.failReadsAt.insert(0x3FFF); }, 1,
       0},
      {"the card never takes the message", true, [](CardWindow& w) { w.cardTakesMessages = false; }, 1, 1},
      {"no message arrives", false, [](CardWindow&) {}, 0, 0},
      {"the header cannot be read", false,
       [](CardWindow& w) {
         w.Deliver({0x10, 0x03, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00});
         w.failReadsAt.insert(0x3D40);
       },
       0, 0},
      {"the data cannot be read", false,
       [](CardWindow& w) {
         w.Deliver({0x10, 0x03, 0x01, 0x00, 0x21, 0x00, 0x00, 0x00, 0x99});
         w.failReadsAt.insert(0x3D48);
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is rebuilt for each case, so the window, the flags and the deadline start
    // afresh.
    TearDown();
    SetUp();
    c.arrange(*window);
    gSleeps.clear();
    // Taken after the arrangement, so only the command's own time is measured. Every tick read
    // adds 1 ms, so the polling ends even without sleeps.
    const DWORD start = gNow.load();
    TPBusMessage received;
    const uint8_t status = c.put ? server->PutMsgAndWaitForAck(Message(kAbortRequest)) : server->ReceiveMsg(received);
    EXPECT_EQ(status, 4);
    EXPECT_TRUE(server->CommandTimedOut());
    EXPECT_EQ(window->WritesAt(0x3C00).size(), c.messagesWritten);
    EXPECT_EQ(window->WritesAt(0x3FFF).size(), c.hostFlagWrites);
    // Busy for the first 10 ms, then 10 ms sleeps until the 3 s have passed.
    ASSERT_FALSE(gSleeps.empty());
    EXPECT_EQ(std::set<DWORD>(gSleeps.begin(), gSleeps.end()), std::set<DWORD>{10});
    EXPECT_LE(gSleeps.size(), 300u);
    EXPECT_GE(gNow.load() - start, 2990u);
  }
}

// Errors-only trace. A message is already waiting in the host mailbox before the put. The server
// logs a line and a 255-byte dump read once at 0x3D40, and acknowledges it by toggling bit 0. Then
// it announces the request on bit 1, which leaves the host flags at 0x03.
TEST_F(PBusBase, AnUnrequestedMessageIsTracedDiscardedAndTheRequestStillGoesOut) {
  ASSERT_TRUE(server->StartPBusTrace(true));
  const Bytes stale = {0x10, 0x03, 0x02, 0x00, 0x21, 0x00, 0x00, 0x00, 0x5A, 0x5B};
  window->Deliver(stale);
  EXPECT_EQ(server->PutMsgAndWaitForAck(Message(kAbortRequest)), 0);
  EXPECT_EQ(window->HostFlags(), 0x03) << "bit 0 acknowledged the stale message, bit 1 announced ours";
  ASSERT_EQ(window->taken.size(), 1u);
  EXPECT_EQ(window->taken[0], kAbortRequest);
  // One read of 255 bytes at the host mailbox for the dump.
  EXPECT_EQ(window->ReadsAt(0x3D40), 1u);
  bool wholeRead = false;
  for (const CardWindow::Access& a : window->reads) wholeRead |= a == CardWindow::Access{0x3D40, 255};
  EXPECT_TRUE(wholeRead);
  // Errors only: the line and the dump, no "Req " dump.
  EXPECT_EQ(TraceText(),
            "03.02.2027 04:05:06,007 # 0 PutMsgAndWaitForAck : Host Mailbox enthält nicht angeforderte Antwort !\n"
            "03.02.2027 04:05:06,007 # 0 HMB  : Hdr = 10 03 02 00 21 00 00 00 ; Data = 5a 5b \n");
}

// A full trace gives mode 2. CountCommand makes the command number 1 in both lines. After
// StopPBusTrace the mode is 0 and the file is closed, yet HandleNotRequestedAnswers still
// acknowledges the waiting message and returns 0.
TEST_F(PBusBase, FullTraceDumpsEveryTelegramAndNoTraceSkipsTheLines) {
  const Bytes confirmation = {0x10, 0x03, 0x00, 0x00, 0x2F, 0x00, 0x00, 0x00};
  ASSERT_TRUE(server->StartPBusTrace(false));
  EXPECT_EQ(server->TraceMode(), 2);
  server->PBusTrace().CountCommand();
  TPBusMessage received;
  EXPECT_EQ(server->PutMsgAndWaitForAck(Message(kAbortRequest)), 0);
  window->toHost.push_back(confirmation);
  EXPECT_EQ(server->ReceiveMsg(received), 0);
  EXPECT_EQ(TraceText(),
            "03.02.2027 04:05:06,007 # 1 Req  : Hdr = 03 10 02 00 00 00 2f 00 ; MSAC2M_Abort ; Data = 00 00 \n"
            "03.02.2027 04:05:06,007 # 1 Con  : Hdr = 10 03 00 00 2f 00 00 00 \n");

  // Without a trace an unrequested message is still acknowledged.
  server->StopPBusTrace();
  EXPECT_EQ(server->TraceMode(), 0);
  EXPECT_FALSE(server->IsPBusTraceOpen());
  window->Deliver(confirmation);
  EXPECT_EQ(server->HandleNotRequestedAnswers(), 0);
  EXPECT_FALSE(server->HostMessageWaiting());
}

// Setting the deadline reads the clock once. From 1000 the deadline lies about 3000 ticks later,
// so 3990 is before it and 4001 is past it. Across the wrap, 0x100 is numerically below the
// starting time yet still before the deadline, and 0xC00 is past it. gNow is set back to 1000 for
// the tests that follow.
TEST_F(PBusBase, TheDeadlineCountsAcrossTheTickCountersWrap) {
  gNow = 1000;
  server->SetCommandDeadline(3000);
  gNow = 3990;
  EXPECT_FALSE(server->CommandTimedOut());
  gNow = 4001;
  EXPECT_TRUE(server->CommandTimedOut());
  gNow = 0xFFFFFF00u;
  server->SetCommandDeadline(3000);  // 0xFFFFFF00 + 0xBB8 wraps to 0x00000AB8
  EXPECT_FALSE(server->CommandTimedOut());
  gNow = 0x00000100u;
  EXPECT_FALSE(server->CommandTimedOut());
  gNow = 0x00000C00u;
  EXPECT_TRUE(server->CommandTimedOut());
  gNow = 1000;
}

}  // namespace
