// dnc485sim: an RS-485 module line without hardware. Creates a pseudo-terminal pair, tells the
// slave's path (so that the driver's UseController can name it) and plays the modules' end of the
// line on the master: simulated axes of one CNC answering DNC blocks, their terminals and system
// loaders, with injected faults, until SIGINT/SIGTERM.
//   dnc485sim [--axes LIST] [--cnc N] [--register SERVICE] [--path-file FILE] [--fault KIND=N]...

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/file_io.h"
#include "platform/option_parser.h"
#include "platform/registry_settings.h"
#include "platform/serial_port.h"
#include "sim/module_bus.h"
#include "sim/rs485_line.h"

namespace {

void Usage(FILE* f, const char* self) {
  std::fprintf(f,
               "usage: %s [--axes LIST] [--cnc N] [--register SERVICE] [--path-file FILE] [--fault KIND=N]...\n"
               "  --axes LIST        simulated axes as CNC:AXIS or CNC:FIRST-LAST, comma separated (default 1:1-3)\n"
               "  --cnc N            the CNC whose axes are on the line (default 1)\n"
               "  --register SERVICE write the line's path as UseController into HKLM\\SYSTEM\\\n"
               "                     CurrentControlSet\\Services\\SERVICE (the driver's key, e.g. KD_485Com)\n"
               "  --path-file FILE   write the line's path into FILE\n"
               "  --fault KIND=N     lost=N, corrupt=N, late=N, nak=N, noise=N: the next N requests meet it;\n"
               "                     loader-refuse=N: the next N loader blocks are answered '-';\n"
               "                     late-ms=MS: how late (default 1500); random=P: P %% of requests meet\n"
               "                     one of the five at random; seed=N (default 1)\n",
               self);
}

// Without an '=' the kind gets the count 1, so "--fault nak" makes only the next request meet a
// NAK; a value must be a number 0..0x7FFFFFFF. A kind that takes a number as its setting gets 1
// when the '=' is missing as well, e.g. "late-ms" alone sets 1 ms. The value check runs before the
// kind check, so "random=150" and "lsot=3" are both refused.
bool ApplyFault(const std::string& text, TSimLineFaults& f) {
  const size_t eq = text.find('=');
  long n = 1;
  if (eq != std::string::npos && !ParseNumberInRange(text.substr(eq + 1), 0, 0x7FFFFFFF, n)) return false;
  // With no '=' in the text, eq is npos and substr keeps the whole text as the kind.
  const std::string kind = text.substr(0, eq);
  const uint32_t v = static_cast<uint32_t>(n);
  if (kind == "lost") f.lostNext = v;
  else if (kind == "corrupt") f.corruptNext = v;
  else if (kind == "late") f.lateNext = v;
  else if (kind == "nak") f.nakNext = v;
  else if (kind == "noise") f.noiseNext = v;
  else if (kind == "loader-refuse") f.loaderRefuseNext = v;
  else if (kind == "late-ms") f.lateMs = v;
  else if (kind == "random" && v <= 100) f.randomPercent = v;
  else if (kind == "seed") f.seed = v;
  else return false;
  return true;
}

// The CNC stays text so that an empty string means "not given" and cncNumber keeps its default 1;
// axes and lineFaults are only filled by ParseArgs.
struct Options {
  std::string axesText = "1:1-3", cnc, service, pathFile;
  std::vector<std::string> faults;
  std::vector<std::pair<int, int>> axes;
  long cncNumber = 1;
  TSimLineFaults lineFaults;
};

// Returns an exit code when the parser ends the program (help, an unknown option) or a value is
// refused, and nullopt to go on. The checks run as CNC, axis list, then each fault in order, and
// the first that fails ends parsing.
std::optional<int> ParseArgs(int argc, char** argv, Options& o) {
  TOptionParser cl(argv[0]);
  cl.Value("--axes", o.axesText);
  cl.Value("--cnc", o.cnc);
  cl.Value("--register", o.service);
  cl.Value("--path-file", o.pathFile);
  cl.Values("--fault", o.faults);
  const auto usage = [argv](FILE* f) { Usage(f, argv[0]); };
  if (auto exit = cl.ParseOrExit(argc, argv, usage)) return exit;
  auto bad = [&](const std::string& what) { return cl.Refuse(what, usage); };
  if (!o.cnc.empty() && !ParseNumberInRange(o.cnc, 0, 255, o.cncNumber)) return bad("--cnc needs a number 0..255");
  if (!ParseAxisList(o.axesText, o.axes)) return bad("--axes: not a list of CNC:AXIS or CNC:FIRST-LAST");
  for (const std::string& f : o.faults) {
    if (!ApplyFault(f, o.lineFaults)) return bad("--fault: unknown kind or value '" + f + "'");
  }
  return std::nullopt;
}

// Milliseconds since start, narrowed to 32 bits; every time handed to the module line is taken
// through here, so all of them share one origin.
uint32_t NowMs(std::chrono::steady_clock::time_point start) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const std::optional<int> exit = ParseArgs(argc, argv, o)) return *exit;
  // The stop signals are blocked before anything else, so that they are only taken through stop's
  // descriptor in the wait of the loop below.
  BlockStopSignals();
  TStopSignals stop;
  TPseudoTerminal line;
  std::string error;
  if (!line.Open(error)) {
    std::fprintf(stderr, "%s: no pseudo-terminal: %s\n", argv[0], error.c_str());
    return 1;
  }
  // Fails with exit code 1 before anything is served, so a reader of the file never sees a line
  // that is not served.
  if (!o.pathFile.empty() && ReplaceFileAtomically(o.pathFile, line.SlavePath() + "\n") != 0) {
    std::fprintf(stderr, "%s: %s cannot be written\n", argv[0], o.pathFile.c_str());
    return 1;
  }
  if (!o.service.empty()) {
    TRegistrySettings reg;
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + o.service;
    // Both the key opening and the write of UseController must return ERROR_SUCCESS, or the
    // program ends with 1 before serving.
    if (reg.OpenKey(key, true) != ERROR_SUCCESS || reg.WriteString("UseController", line.SlavePath()) != ERROR_SUCCESS) {
      std::fprintf(stderr, "%s: UseController cannot be written into HKLM\\%s\n", argv[0], key.c_str());
      return 1;
    }
  }

  TSimModuleBus bus;
  AddRemoteAxes(bus, o.axes);
  // The CNC number was checked to 0..255 by ParseArgs, so the narrowing keeps its value.
  TSimRs485Line modules(bus, static_cast<uint8_t>(o.cncNumber), o.lineFaults);
  std::printf("line: %s\n%zu simulated axes of CNC %ld; serving until SIGINT or SIGTERM\n", line.SlavePath().c_str(),
              o.axes.size(), o.cncNumber);
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  // Terminal output is looked for this often even when the driver sends nothing.
  constexpr int kTerminalPollMs = 20;
  uint8_t buffer[4096];
  for (;;) {
    // A negative due means nothing is scheduled. The wait is the due time when it is under 20 ms,
    // else 20 ms: due 5 waits 5 ms, due 300 or -1 waits 20 ms.
    const int due = modules.NextDueMs(NowMs(start));
    const int fds[2] = {stop.Fd(), line.MasterFd()};
    bool readable[2] = {false, false};
    WaitReadable(fds, readable, 2, due >= 0 && due < kTerminalPollMs ? due : kTerminalPollMs);
    // Only a stop that Take confirms ends the loop; otherwise the loop goes on.
    if (readable[0] && stop.Take()) break;
    if (readable[1]) {
      const long n = line.Read(buffer, sizeof buffer, 0);
      // The bytes go to the modules with the time they came and the baud rate the slave's side is
      // set to.
      if (n > 0) modules.Receive(buffer, static_cast<size_t>(n), NowMs(start), line.SlaveBaud());
    }
    // Take runs on every pass, even with nothing read, so answers made late by a fault and
    // terminal output leave once they are due.
    const std::vector<uint8_t> out = modules.Take(NowMs(start));
    if (!out.empty() && !line.Write(out.data(), out.size())) {
      // A failed write is only reported; the bytes are lost and serving goes on.
      std::fprintf(stderr, "%s: the line takes nothing (no driver reads it)\n", argv[0]);
    }
  }
  std::printf("%u requests\n", modules.Requests());
  return 0;
}
