// dncvarnetsim: the Varnet bus masters of a card without hardware. Maps the window file the
// memory driver is given (creating or lengthening it), finds the masters' areas in it from the
// card configuration in the settings store, and runs the masters' firmware on them against
// simulated axes, until SIGINT/SIGTERM.
//   dncvarnetsim --window FILE [--axes LIST] [--cnc N] [--fault MASTER:KIND[=N]]...

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "platform/option_parser.h"
#include "sim/module_bus.h"
#include "sim/sim_window.h"
#include "sim/varnet_master.h"
#include "varnet/card_config.h"
#include "varnet/memory_window.h"

namespace {

// The text names both settings keys, the memory driver's and kVarnetServerKey; the doubled percent
// sign in random=P prints one.
void Usage(FILE* f, const char* self) {
  std::fprintf(f,
               "usage: %s --window FILE [--axes LIST] [--cnc N] [--fault MASTER:KIND[=N]]...\n"
               "  --window FILE      the window file of the memory driver (its service key's WindowFile);\n"
               "                     made MemRange bytes long if it is shorter\n"
               "  --axes LIST        simulated axes as CNC:AXIS or CNC:FIRST-LAST, comma separated\n"
               "                     (default 1:1-3); a master reaches the axes of one CNC\n"
               "  --cnc N            the CNC whose axes the masters reach (default 1)\n"
               "  --fault MASTER:KIND[=N]\n"
               "                     MASTER is 1, 2 or all; KIND is\n"
               "       absent          no master: DNC_Ctrl reads 0xFFFF\n"
               "       delay=MS        every answer MS milliseconds late\n"
               "       never           requests stay pending\n"
               "       error=N         the next N requests end with an error state (default 1)\n"
               "       error-state=X   that state (default 5)\n"
               "       wrong-type=N    the next N answers carry another DNC type\n"
               "       bad-checksum=N  the next N answer checksums are wrong\n"
               "       no-checksum     answers never carry a checksum\n"
               "       stuck=OFFSET    bit 4 of this area byte always reads set (DP-RAM fault)\n"
               "       repeat-every=N  every Nth telegram counts a repeat\n"
               "       random=P        P %% of requests meet a random fault (late, error, type, checksum)\n"
               "       seed=N          seed of the random faults (default 1)\n"
               "The window, the masters' starts and the memory driver's settings are read from\n"
               "HKLM\\%s and HKLM\\%s (kdreg shows them).\n",
               self, kMemDriverServiceKey, kVarnetServerKey);
}

// Without '=', N is 1, so a bare 'error' fails the next request and a bare 'delay' means 1 ms. N
// is parsed in 0..0x7FFFFFFF, and some kinds narrow it further: error-state to 16 bits, stuck to
// an offset inside the area, random to 0..100. Anything outside those ranges, or an unknown kind,
// returns false. absent, never and no-checksum accept a value and ignore it.
bool ApplyFault(const std::string& text, TSimMasterFaults& f) {
  const size_t eq = text.find('=');
  const std::string kind = text.substr(0, eq);
  long n = 1;
  if (eq != std::string::npos && !ParseNumberInRange(text.substr(eq + 1), 0, 0x7FFFFFFF, n)) return false;
  const uint32_t v = static_cast<uint32_t>(n);
  if (kind == "absent") f.absent = true;
  else if (kind == "delay") f.delayMs = v;
  else if (kind == "never") f.neverAnswer = true;
  else if (kind == "error") f.errorNext = v;
  else if (kind == "error-state" && v <= 0xFFFF) f.errorState = static_cast<uint16_t>(v);
  else if (kind == "wrong-type") f.wrongTypeNext = v;
  else if (kind == "bad-checksum") f.badChecksumNext = v;
  else if (kind == "no-checksum") f.noChecksum = true;
  else if (kind == "stuck" && v < kMasterAreaSize) {
    // For example, 'stuck=12' makes byte 12 of the area the stuck one, and mask 0x10 is its bit 4.
    f.stuckByte = static_cast<int>(v);
    f.stuckMask = 0x10;
  } else if (kind == "repeat-every") f.repeatEvery = v;
  else if (kind == "random" && v <= 100) f.randomPercent = v;
  else if (kind == "seed") f.randomSeed = v;
  else return false;
  return true;
}

// master[0] and master[1] hold the faults of masters 1 and 2; faults keeps the raw --fault texts
// that ParseArgs turns into them.
struct Options {
  std::string window, axesText = "1:1-3";
  long cnc = 1;
  std::vector<std::string> faults;
  std::vector<std::pair<int, int>> axes;
  TSimMasterFaults master[2];
};

// Each --fault is split at its first ':'. The part before it picks master 1, master 2 or both, and
// the rest goes through ApplyFault for each picked master, so 'all:error=3' sets errorNext to 3 on
// both. Faults apply in command-line order, and a later one of the same kind overwrites an earlier
// one.
std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
  std::string cnc;
  TOptionParser cl(argv[0]);
  cl.Value("--window", o.window);
  cl.Value("--axes", o.axesText);
  cl.Value("--cnc", cnc);
  cl.Values("--fault", o.faults);
  const auto usage = [argv](FILE* f) { Usage(f, argv[0]); };
  if (auto exit = cl.ParseOrExit(argc, argv, usage)) return exit;
  auto bad = [&](const std::string& what) { return cl.Refuse(what, usage); };
  if (o.window.empty()) return bad("--window FILE is needed");
  if (!cnc.empty() && !ParseNumberInRange(cnc, 0, 255, o.cnc)) return bad("--cnc needs a number 0..255, not '" + cnc + "'");
  if (!ParseAxisList(o.axesText, o.axes)) return bad("--axes: not a list of CNC:AXIS or CNC:FIRST-LAST: '" + o.axesText + "'");
  for (const std::string& f : o.faults) {
    const size_t colon = f.find(':');
    const std::string which = f.substr(0, colon);
    if (colon == std::string::npos || (which != "1" && which != "2" && which != "all")) {
      return bad("--fault MASTER:KIND, MASTER 1, 2 or all: '" + f + "'");
    }
    for (int m = 0; m < 2; ++m) {
      // With 'all', a refused kind is reported at master 1, before master 2 is touched.
      if ((which == "all" || which == std::to_string(m + 1)) && !ApplyFault(f.substr(colon + 1), o.master[m])) {
        return bad("--fault: unknown kind or value '" + f.substr(colon + 1) + "'");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const std::optional<int> exit = ParseArgs(argc, argv, o)) return *exit;
  TVarnetCardConfig config;
  // Any error from reading the configuration ends the run, a missing configuration included.
  if (const LONG rc = ReadVarnetCardConfig(config); rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "%s: the card configuration cannot be read: %s\n", argv[0], SystemErrorText(rc));
    return 1;
  }
  std::string error;
  std::unique_ptr<TMemoryWindow> window = OpenSimWindow(o.window, config.MemRange, error);
  if (!window) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }

  TSimModuleBus bus;
  AddRemoteAxes(bus, o.axes);
  // Each master works on a copy of its area and the copy is exchanged with the window around each
  // poll: the window's bytes are device memory, moved only through the window's own calls.
  struct Master {
    // The area's window offset, derived from the configured start and MemAddress.
    uint32_t offset;
    // firmware holds a span over this vector's buffer. Moving a Master keeps that buffer, so
    // growing masters does not strand the span, but resizing area would.
    std::vector<uint8_t> area;
    std::unique_ptr<TSimVarnetMaster> firmware;
  };
  std::vector<Master> masters;
  const uint32_t starts[2] = {config.Varnet1Start, config.Varnet2Start};
  for (int m = 0; m < 2; ++m) {
    // A start of 0 means no master in that place; the loop's end demands at least one.
    if (starts[m] == 0) continue;
    const uint32_t offset = MasterAreaOffset(starts[m], config.MemAddress);
    // offset > MemRange is tested first so that MemRange - offset cannot wrap. For example, offset
    // 0x3800 in a 0x4000-byte window leaves 0x800 bytes, which must hold kMasterAreaSize.
    if (offset > config.MemRange || config.MemRange - offset < kMasterAreaSize) {
      std::fprintf(stderr, "%s: master %d's area at 0x%X (window offset 0x%X) does not fit the window of %u bytes\n",
                   argv[0], m + 1, starts[m], offset, config.MemRange);
      return 1;
    }
    Master master{offset, std::vector<uint8_t>(kMasterAreaSize), nullptr};
    masters.push_back(std::move(master));
    Master& added = masters.back();
    // The firmware is built on added.area only after push_back, so its span points at the buffer
    // owned by the element in masters.
    added.firmware = std::make_unique<TSimVarnetMaster>(std::span<uint8_t>(added.area), bus,
                                                        static_cast<uint8_t>(o.cnc), o.master[m]);
    // The firmware's starting area replaces whatever the window file held in that range before
    // serving begins.
    window->Write(offset, added.area.data(), kMasterAreaSize);
    std::printf("master %d: window offset 0x%X (address 0x%X)%s\n", m + 1, offset, starts[m],
                o.master[m].absent ? ", absent" : "");
  }
  if (masters.empty()) {
    std::fprintf(stderr, "%s: the card configuration has no master (Varnet1Start and Varnet2Start are 0)\n", argv[0]);
    return 1;
  }
  std::printf("window %s: %u bytes at 0x%X; %zu simulated axes of CNC %ld\nserving until SIGINT or SIGTERM\n",
              o.window.c_str(), config.MemRange, config.MemAddress, o.axes.size(), o.cnc);
  std::fflush(stdout);

  BlockStopSignals();
  std::atomic<bool> stop{false};
  std::thread firmware([&] {
    const auto start = std::chrono::steady_clock::now();
    while (!stop.load()) {
      // Milliseconds since the thread started, cut to 32 bits, so the value wraps after about 49.7
      // days (2^32 ms).
      const uint32_t now = static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      for (Master& m : masters) {
        // Each pass reads the whole area first, so the firmware sees the server's latest request.
        window->Read(m.offset, m.area.data(), kMasterAreaSize);
        const unsigned changed = m.firmware->Poll(now);
        // Only what the firmware changed goes back: the server writes the same area meanwhile.
        if (changed & TSimVarnetMaster::kChangedStuckByte) {
          const int stuck = m.firmware->Faults().stuckByte;
          window->Write(m.offset + static_cast<uint32_t>(stuck), m.area.data() + stuck, 1);
        }
        // The block and the counters first, the control word last: the server reads the answer
        // once the control word says it is done.
        if (changed & TSimVarnetMaster::kChangedAnswer) window->Write(m.offset + 2, m.area.data() + 2, kMasterAreaSize - 2);
        // The control word goes out after an answer as well as on a change of its own. It is
        // written after the block because kMasterAreaSize - 2 bytes from offset 2 cover everything
        // but that 2-byte word at offset 0.
        if (changed & (TSimVarnetMaster::kChangedAnswer | TSimVarnetMaster::kChangedControl)) {
          window->Write(m.offset, m.area.data(), 2);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  WaitForStopSignal();
  stop.store(true);
  // Joined before the telegram counts are read and before masters, window and bus leave scope.
  firmware.join();
  for (size_t i = 0; i < masters.size(); ++i) {
    // i + 1 counts the configured masters in order, so with only Varnet2Start set the line reads
    // master 1.
    std::printf("master %zu: %u telegrams\n", i + 1, masters[i].firmware->Telegrams());
  }
  return 0;
}
