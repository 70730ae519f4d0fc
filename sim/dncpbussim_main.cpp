// dncpbussim: a Profibus master card without hardware. Maps the window file the memory driver is
// given (creating or lengthening it), finds the card's DP-RAM in it at ProfiBusStart from the
// driver's service key, and runs the card's mailbox firmware there as class-2 master (connections
// to the stations) or class-1 master (the cyclic exchange and acyclic reads and writes) with
// simulated axes (station = axis + 3), until SIGINT/SIGTERM.
//   dncpbussim --window FILE [--class 1|2] [--axes LIST] [--cnc N] [--fault KIND[=N]]...
//              [--random KIND=PERCENT]... [--seed N]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pbus/pbus_card_config.h"
#include "platform/event_loop.h"
#include "platform/option_parser.h"
#include "sim/module_bus.h"
#include "sim/sim_window.h"
#include "sim/pbus_card.h"
#include "varnet/card_config.h"
#include "varnet/memory_window.h"

namespace {

// What a write confirmation carries when the fault write-error asks for one.
constexpr uint8_t kFaultEc1 = 0x80, kFaultEc2 = 0x01;

// ParseArgs hands this to the option parser with argv[0] as self; the HKLM path it prints comes
// from kMemDriverServiceKey, so it follows that constant.
void Usage(FILE* f, const char* self) {
  std::fprintf(f,
               "usage: %s --window FILE [--class 1|2] [--axes LIST] [--cnc N] [--fault KIND[=N]]...\n"
               "                  [--random KIND=PERCENT]... [--seed N]\n"
               "  --window FILE      the window file of the memory driver (its service key's WindowFile);\n"
               "                     made MemRange bytes long if it is shorter\n"
               "  --class 1|2        class-2 connections (default) or class 1 on the cyclic exchange\n"
               "  --axes LIST        simulated axes as CNC:AXIS or CNC:FIRST-LAST, comma separated\n"
               "                     (default 1:1-3); station = axis + 3\n"
               "  --cnc N            the CNC whose axes the card reaches (default 1)\n"
               "  --fault KIND[=N]   KIND is\n"
               "       never           the card takes no request from its mailbox\n"
               "       write-error=N   the next N write confirmations carry error CON_AD (default 1)\n"
               "       short-read=N    the next N read confirmations answer one byte less (default 1)\n"
               "       cyclic-stopped  class 1: the cyclic exchange is stopped until the host's bus reset\n"
               "  --random KIND=PERCENT\n"
               "                     a fault drawn for that share of the read and write requests; KIND is\n"
               "                     confirm-error, close, abort, stray, wrong-length, slow, missing,\n"
               "                     cyclic-stop (class 1: for 200 polls)\n"
               "  --seed N           the seed of the drawn faults (default 1): a seed repeats a run\n"
               "The card's place (ProfiBusStart) and the window (MemAddress, MemRange) are read from\n"
               "HKLM\\%s (kdreg shows them).\n",
               self, kMemDriverServiceKey);
}

// Numbers start at their defaults (class 2, CNC 1, seed 1) and keep them when an option is absent.
// axes is filled from axesText. random turns true once any --random names a known kind, even at 0
// percent, and only then does main attach the drawn faults.
struct Options {
  std::string window, axesText = "1:1-3";
  long cnc = 1, cls = 2, seed = 1;
  std::vector<std::pair<int, int>> axes;
  bool never = false, cyclicStopped = false, random = false;
  long writeErrors = 0, shortReads = 0;
  TSimPBusFaultRates rates;
};

// Splits KIND=PERCENT at the first '=' and stores the percentage as a fraction through the
// matching member pointer, e.g. 'slow=25' sets rates.slowConfirmation to 0.25. A missing '=', a
// percentage outside 0..100 or an unknown kind returns false with rates untouched; a repeated kind
// keeps the last value.
bool ApplyRandom(const std::string& text, Options& o) {
  const size_t eq = text.find('=');
  long percent = 0;
  if (eq == std::string::npos || !ParseNumberInRange(text.substr(eq + 1), 0, 100, percent)) return false;
  const std::string kind = text.substr(0, eq);
  const struct {
    const char* name;
    double TSimPBusFaultRates::*rate;
  } kinds[] = {{"confirm-error", &TSimPBusFaultRates::confirmError}, {"close", &TSimPBusFaultRates::closeIndication},
               {"abort", &TSimPBusFaultRates::abortIndication},     {"stray", &TSimPBusFaultRates::strayMessage},
               {"wrong-length", &TSimPBusFaultRates::wrongLength},  {"slow", &TSimPBusFaultRates::slowConfirmation},
               {"missing", &TSimPBusFaultRates::missingConfirmation}, {"cyclic-stop", &TSimPBusFaultRates::cyclicStop}};
  for (const auto& k : kinds) {
    if (kind == k.name) {
      o.rates.*k.rate = percent / 100.0;
      o.random = true;
      return true;
    }
  }
  return false;
}

// Without '=' the whole text is the kind and N stays 1. never and cyclic-stopped are accepted only
// without a value, while write-error and short-read take N in 0..0x7FFFFFFF. 'write-error=0'
// parses, but main sets failing writes only for counts above 0. A repeated kind keeps the last
// count.
bool ApplyFault(const std::string& text, Options& o) {
  const size_t eq = text.find('=');
  const std::string kind = text.substr(0, eq);
  long n = 1;
  if (eq != std::string::npos && !ParseNumberInRange(text.substr(eq + 1), 0, 0x7FFFFFFF, n)) return false;
  if (kind == "never" && eq == std::string::npos) o.never = true;
  else if (kind == "cyclic-stopped" && eq == std::string::npos) o.cyclicStopped = true;
  else if (kind == "write-error") o.writeErrors = n;
  else if (kind == "short-read") o.shortReads = n;
  else return false;
  return true;
}

// Returns an exit code when the program must end at once, from the parser or a refused value, and
// nullopt when o is complete. Values are checked in a fixed order (window, CNC, axes, class, seed,
// then each --fault and --random as given), so the first bad one is the one reported.
std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
  std::string cnc, cls, seed;
  std::vector<std::string> faults, randoms;
  TOptionParser cl(argv[0]);
  cl.Value("--window", o.window);
  cl.Value("--class", cls);
  cl.Value("--seed", seed);
  cl.Values("--random", randoms);
  cl.Value("--axes", o.axesText);
  cl.Value("--cnc", cnc);
  cl.Values("--fault", faults);
  const auto usage = [argv](FILE* f) { Usage(f, argv[0]); };
  if (auto exit = cl.ParseOrExit(argc, argv, usage)) return exit;
  auto bad = [&](const std::string& what) { return cl.Refuse(what, usage); };
  if (o.window.empty()) return bad("--window FILE is needed");
  // An absent --cnc keeps the default 1; the range 0..255 is what main's cast to uint8_t keeps
  // intact.
  if (!cnc.empty() && !ParseNumberInRange(cnc, 0, 255, o.cnc)) return bad("--cnc needs a number 0..255, not '" + cnc + "'");
  if (!ParseAxisList(o.axesText, o.axes)) return bad("--axes: not a list of CNC:AXIS or CNC:FIRST-LAST: '" + o.axesText + "'");
  if (!cls.empty() && !ParseNumberInRange(cls, 1, 2, o.cls)) return bad("--class is 1 or 2, not '" + cls + "'");
  if (!seed.empty() && !ParseNumberInRange(seed, 0, 0xFFFFFFFF, o.seed)) return bad("--seed needs a number, not '" + seed + "'");
  for (const std::string& f : faults) {
    if (!ApplyFault(f, o)) return bad("--fault: unknown kind or value '" + f + "'");
  }
  for (const std::string& r : randoms) {
    if (!ApplyRandom(r, o)) return bad("--random: unknown kind or percentage '" + r + "'");
  }
  // Checked only after all faults are applied, because --class and --fault may come in either
  // order.
  if (o.cls == 2 && o.cyclicStopped) return bad("--fault cyclic-stopped is for class 1");
  return std::nullopt;
}

// The card's firmware works on a copy of its DP-RAM; the window's bytes are device memory, moved
// only through the window's own calls and only where the card reads or writes them.
class TCardOnWindow {
 public:
  // mDpRam is zero-filled at kPBusDpRamSize bytes and declared before mCard, so it is already
  // constructed when the card is built on it; swapping those two field declarations would hand the
  // card an unconstructed vector.
  TCardOnWindow(TMemoryWindow& window, uint32_t base, TSimPBusCard::Answerer answerer)
      : mWindow(window), mBase(base), mDpRam(kPBusDpRamSize, 0), mCard(mDpRam, std::move(answerer)) {}

  TSimPBusCard& Card() { return mCard; }

  // A fresh card: both mailboxes empty, whatever the flag bytes held before; the cyclic exchange
  // running as asked.
  void Reset(bool cyclicRunning) {
    // The two-byte read is what fills mDpRam[kHostFlags] here, so the host's flags byte lies right
    // after the device's.
    mWindow.Read(mBase + kDeviceFlags, &mDpRam[kDeviceFlags], 2);
    // The device's byte takes exactly the host's two mailbox bits and clears every other bit, so
    // the XOR test in Poll finds no request. For example, a host byte with the device-mailbox bit
    // set and the host-mailbox bit clear leaves the device byte holding just the device-mailbox
    // bit.
    mDpRam[kDeviceFlags] = static_cast<uint8_t>(mDpRam[kHostFlags] & (kHostMailboxBit | kDeviceMailboxBit));
    mCard.SetCyclicRunning(cyclicRunning);
    mWindow.Write(mBase + kDeviceFlags, &mDpRam[kDeviceFlags], 1);
  }

  // One firmware step: it ends at once if the flags cannot be read. Otherwise it copies the
  // request mailbox in only when a request is announced, lets the card work on the copy, and
  // writes back only what the card reports as changed.
  void Poll() {
    // The flags first: a request announced by them is complete in the mailbox.
    if (!mWindow.Read(mBase + kDeviceFlags, &mDpRam[kDeviceFlags], 2)) return;
    // Differing device-mailbox bits in the two flag bytes announce a request; with equal bits the
    // read is skipped and the card keeps its last copy.
    if ((mDpRam[kDeviceFlags] ^ mDpRam[kHostFlags]) & kDeviceMailboxBit) {
      mWindow.Read(mBase + kDeviceMailbox, &mDpRam[kDeviceMailbox], kPBusMessageSize);
    }
    const uint8_t deviceFlags = mDpRam[kDeviceFlags];
    const unsigned done = mCard.Poll();
    // The message before the flag that announces it.
    if (done & TSimPBusCard::kDeliveredMessage) {
      // Only the header and the data counted by the length byte go out; e.g. a length byte of 10
      // writes kPBusHeaderSize + 10 bytes.
      mWindow.Write(mBase + kHostMailbox, &mDpRam[kHostMailbox], kPBusHeaderSize + mDpRam[kHostMailbox + kPBusLn]);
    }
    // The card takes the bus reset request back from the host's flags byte.
    if (done & TSimPBusCard::kBusReset) mWindow.Write(mBase + kHostFlags, &mDpRam[kHostFlags], 1);
    // Comes last, so the host sees new device flags only once the message and the cleared reset
    // request are already in the window.
    if (mDpRam[kDeviceFlags] != deviceFlags) mWindow.Write(mBase + kDeviceFlags, &mDpRam[kDeviceFlags], 1);
  }

 private:
  TMemoryWindow& mWindow;
  uint32_t mBase;
  // Window bytes enter this copy only through the reads in Reset and Poll and leave it only
  // through their writes.
  std::vector<uint8_t> mDpRam;
  TSimPBusCard mCard;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const std::optional<int> exit = ParseArgs(argc, argv, o)) return *exit;
  TPBusCardConfig config;
  // A missing configuration is let through; whether a card is placed is then left to the check
  // below.
  if (const long rc = ReadPBusCardConfig(config, false); rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "%s: the card configuration cannot be read: %s\n", argv[0],
                 SystemErrorText(static_cast<DWORD>(rc)));
    return 1;
  }
  const int64_t base = config.WindowOffset();
  // The whole DP-RAM must lie inside MemRange past the card's offset. For example, with a DP-RAM
  // of 0x2000 bytes at offset 0x3000, a MemRange of 0x4000 fails, since 0x5000 exceeds it. base is
  // 64-bit, so the sum cannot wrap.
  if (!config.CardPlaced() || base + kPBusDpRamSize > config.MemRange) {
    std::fprintf(stderr, "%s: the card's DP-RAM (8192 bytes) does not fit the window: %s; set them under HKLM\\%s\n",
                 argv[0], CardPlaceText(config).c_str(), kMemDriverServiceKey);
    return 1;
  }
  const uint32_t range = static_cast<uint32_t>(config.MemRange);
  std::string error;
  std::unique_ptr<TMemoryWindow> window = OpenSimWindow(o.window, range, error);
  if (!window) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }

  TSimModuleBus bus;
  AddRemoteAxes(bus, o.axes);
  const uint8_t cnc = static_cast<uint8_t>(o.cnc);
  // Both station sets share one bus and CNC; the answerer below asks only the one that --class
  // picks, and the counted faults are set on both.
  TSimPBusClass2Stations class2(bus, cnc);
  TSimPBusClass1Stations class1(bus, cnc);
  if (o.writeErrors > 0) {
    class2.FailWrites(static_cast<int>(o.writeErrors), kPBusConAd, kFaultEc1, kFaultEc2);
    class1.FailWrites(static_cast<int>(o.writeErrors), kPBusConAd, kFaultEc1, kFaultEc2);
  }
  if (o.shortReads > 0) {
    class2.ShortenReads(static_cast<int>(o.shortReads));
    class1.ShortenReads(static_cast<int>(o.shortReads));
  }
  // Increased on the firmware thread inside the answerer and read only after join, which orders
  // the read after every increment.
  uint64_t requests = 0;
  // The answerer captures o, class1, class2 and requests by reference; each is declared before
  // card and so outlives it.
  TCardOnWindow card(*window, static_cast<uint32_t>(base), [&](const TPBusMessage& request) {
    ++requests;
    return o.cls == 1 ? class1.Answer(request) : class2.Answer(request);
  });
  // Built from the seed in any case; the card gets a pointer to it only when some --random kind
  // was given.
  TSimPBusFaults faults(static_cast<uint32_t>(o.seed), o.rates);
  if (o.random) card.Card().SetFaults(&faults);
  card.Card().SetTakingRequests(!o.never);
  // Placed after the fault and taking settings and before the thread starts, so the first Poll
  // begins with both mailboxes empty. Only class 1 without cyclic-stopped starts with the cyclic
  // exchange running.
  card.Reset(o.cls == 1 && !o.cyclicStopped);
  std::printf("card: class %ld at window offset 0x%X (address 0x%X)%s%s\nwindow %s: %u bytes at 0x%X; %zu simulated "
              "axes of CNC %ld\nserving until SIGINT or SIGTERM\n",
              o.cls, static_cast<unsigned>(base), static_cast<unsigned>(config.ProfiBusStart),
              o.never ? ", taking no requests" : "", o.cyclicStopped ? ", cyclic exchange stopped" : "",
              o.window.c_str(), range, static_cast<unsigned>(config.MemAddress), o.axes.size(), o.cnc);
  std::fflush(stdout);

  BlockStopSignals();
  std::atomic<bool> stop{false};
  std::thread firmware([&] {
    // stop is checked only between passes, so stopping waits for at most one poll and one 200 µs
    // sleep.
    while (!stop.load()) {
      card.Poll();
      card.Card().ForgetRequests();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  WaitForStopSignal();
  stop.store(true);
  // The thread is joined before the counters are read and before card, faults and the stations
  // leave scope.
  firmware.join();
  std::printf("card: %llu requests, %u bus resets\n", static_cast<unsigned long long>(requests),
              card.Card().BusResets());
  return 0;
}
