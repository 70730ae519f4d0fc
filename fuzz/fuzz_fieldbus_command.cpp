// Fuzz target: one command record as a client writes it (any bytes; short inputs are padded with
// zeros to 280), executed by the fieldbus executor against simulated axes: once on a fresh server,
// once inside a system load with an axis list and a running trace. Beyond "no crash" it checks what
// the executor promises: nothing written outside the record, a defined status (or the client's
// own for codes above 18), only the answer fields of the command changed, and a count the record
// cannot hold refused whole with IllLen.

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/dnc_trace_log.h"
#include "fuzz/fuzz_support.h"
#include "sim/sim_server.h"

namespace {

// Simulated time: every look at the tick counter costs a few milliseconds and Sleep adds its
// time, so flash and mode waits reach their deadlines after a bounded number of polls and at
// once. The clock starts just before the counter wraps.
uint32_t gNow = 0;
constexpr uint32_t kStartTick = 0xFFFFF000u;
constexpr uint32_t kTicksPerRead = 7;
const TClockHook kSimulatedClock{[]() -> DWORD { return gNow += kTicksPerRead; },
                                 [](DWORD ms) { gNow += ms; }};

// Axes with every behaviour the executor has a path for. Any other (CNC, axis) is absent.
void BuildAxes(TSimModuleBus& bus) {
  TSimAxisModule& plain = bus.Add(1, 1);
  plain.SetMode(BA_REMOTE);

  TSimAxisModule& slow = bus.Add(1, 2);  // mode changes take time, flash is busy for a while
  slow.SetMode(BA_REMOTE);
  slow.config.modeDelayMs = 300;
  slow.config.flashBusyPolls = 3;
  slow.config.terminalChunkMax = 5;
  slow.PushTerminalOutput("ok\r\nC1A2> ");

  TSimAxisModule& stubborn = bus.Add(1, 3);  // never changes its mode, flash ends in an error
  stubborn.SetMode(BA_REMOTE);
  stubborn.config.modeRefusal = TSimModeRefusal::IgnoreSilently;
  stubborn.config.flashResult = 5;

  bus.Add(1, 4).config.flashBusyPolls = kSimFlashForever;
  bus.Add(1, 5).config.timeOutAlways = true;

  TSimAxisModule& refusing = bus.Add(1, 6);  // loses its first telegram, refuses mode changes
  refusing.config.timeOutNext = 1;
  refusing.config.modeRefusal = TSimModeRefusal::AnswerStatus;
  refusing.config.modeRefusalStatus = ST_FIELDBUS_ERROR;

  TSimAxisModule& loader = bus.Add(2, 1);  // already in the system-loader mode, talkative
  loader.SetMode(BA_SYSTEM_LOADER);
  loader.PushTerminalOutput(std::string(300, 'T'));
}

// The record inside guard bytes: the executor may write the record only.
struct TGuarded {
  uint8_t front[64];
  TJ5_DRIVER_CMD cmd;
  uint8_t back[64];
};
constexpr uint8_t kGuard = 0xA5;

const uint8_t* Bytes(const TJ5_DRIVER_CMD& cmd) { return reinterpret_cast<const uint8_t*>(&cmd); }
uint16_t U16(const uint8_t* record, size_t offset) { return dnc::GetU16(record + offset); }

using TRanges = std::initializer_list<std::pair<size_t, size_t>>;  // [first, end) of the record

// Every byte from offset 2 on outside the ranges is as the client wrote it.
bool SameExcept(const uint8_t* before, const uint8_t* after, TRanges ranges) {
  for (size_t i = 2; i < kDriverCmdSize; ++i) {
    bool free = false;
    for (const auto& r : ranges) free = free || (i >= r.first && i < r.second);
    if (!free && before[i] != after[i]) return false;
  }
  return true;
}

bool SameAxes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & 0x7F) != (b[i] & 0x7F)) return false;
    if ((a[i] & 0x80) && !(b[i] & 0x80)) return false;  // a failed axis stays failed
  }
  return true;
}

void CheckAnswer(const uint8_t* in, const uint8_t* out, const std::vector<uint8_t>& listBefore,
                 const TSimServer& server) {
  const uint8_t code = in[0];
  const uint8_t status = out[1];
  FUZZ_CHECK(out[0] == code);
  if (code > kLastCmdCode) {
    FUZZ_CHECK(std::memcmp(in, out, kDriverCmdSize) == 0);
    FUZZ_CHECK(server.AxisList() == listBefore);
    return;
  }
  FUZZ_CHECK(status <= kLastStatusCode);
  const std::vector<uint8_t>& list = server.AxisList();
  const bool hadList = !listBefore.empty();
  switch (code) {
    case CMD_START_TRACE:  // the trace file can always be opened here
    case CMD_RESERVED_0: case CMD_SET_BAUDRATE: case CMD_SET_TERMBAUD: case CMD_RESERVED_4:
    case CMD_RESERVED_11: case CMD_RESERVED_12: case CMD_START_SYS_LOAD:
      FUZZ_CHECK(status == ST_OK);
      FUZZ_CHECK(SameExcept(in, out, {}));
      break;
    case CMD_DNC_COMMAND:
      break;  // the block is the transport's to answer into
    case CMD_GET_HANDLE_VAL: {
      const uint8_t width = in[8];
      if (width > 8) {
        FUZZ_CHECK(status != ST_OK);
        FUZZ_CHECK(SameExcept(in, out, {}));
      } else {
        FUZZ_CHECK(SameExcept(in, out, {{10, 10u + width}}));
      }
      break;
    }
    case CMD_SET_HANDLE_VAL:
      if (in[8] > 8) FUZZ_CHECK(status == ST_ILL_LEN);
      FUZZ_CHECK(SameExcept(in, out, {}));
      break;
    case CMD_TERMINAL_IN: {
      const size_t delivered = U16(out, rec::TermDone);
      FUZZ_CHECK(delivered <= std::min<size_t>(U16(in, rec::TermCount), kTerminalDataMax));
      FUZZ_CHECK(SameExcept(in, out, {{rec::TermDone, rec::TermData + delivered}}));
      break;
    }
    case CMD_TERMINAL_OUT:
    case CMD_TERM_BIN_OUT: {
      const size_t count = U16(in, rec::TermCount);
      if (count > kTerminalDataMax) {
        FUZZ_CHECK(status == ST_ILL_LEN);
        FUZZ_CHECK(SameExcept(in, out, {}));
        break;
      }
      FUZZ_CHECK(SameExcept(in, out, {{rec::TermDone, rec::TermDone + 2}}));
      const size_t done = U16(out, rec::TermDone);
      FUZZ_CHECK(done <= count);
      if (status == ST_OK) {
        size_t expected = count;
        if (code == CMD_TERMINAL_OUT) {
          const uint8_t* text = in + rec::TermData;
          expected = static_cast<size_t>(std::find(text, text + count, 0) - text);
        }
        FUZZ_CHECK(done == expected);
      } else {
        FUZZ_CHECK(done >= 1);  // the byte that failed counts
      }
      break;
    }
    case CMD_INIT_SYS_LOAD: {
      FUZZ_CHECK(SameExcept(in, out, {}));
      const size_t length = in[rec::ListLen];
      const std::vector<uint8_t> asked(in + rec::List, in + rec::List + length);
      FUZZ_CHECK(SameAxes(asked, list));
      if (length != 0) FUZZ_CHECK(status == ST_OK);
      else FUZZ_CHECK(status == ST_OK || status == ST_TIME_OUT);
      break;
    }
    case CMD_EXIT_SYS_LOAD:
      FUZZ_CHECK(list.empty());
      if (hadList) {
        const size_t n = listBefore.size();
        FUZZ_CHECK(status == ST_OK);
        FUZZ_CHECK(out[rec::ExitListLen] == n);
        FUZZ_CHECK(SameAxes(listBefore, std::vector<uint8_t>(out + rec::List, out + rec::List + n)));
        FUZZ_CHECK(SameExcept(in, out, {{rec::ExitListLen, rec::List + n}}));
      } else {
        FUZZ_CHECK(status == ST_OK || status == ST_TIME_OUT);
        FUZZ_CHECK(out[rec::ExitListLen] == 0);
        FUZZ_CHECK(SameExcept(in, out, {{rec::ExitListLen, rec::ExitListLen + 1}}));
      }
      break;
    case CMD_SEND_SYS_BLOCK:
    case CMD_GET_SYS_BLOCK: {
      const size_t count = U16(in, rec::SysCount);
      if (count > kSysBlockDataMax) {
        FUZZ_CHECK(status == ST_ILL_LEN);
        FUZZ_CHECK(SameExcept(in, out, {}));
        FUZZ_CHECK(list == listBefore);
        break;
      }
      if (code == CMD_GET_SYS_BLOCK) {
        FUZZ_CHECK(SameExcept(in, out, {{rec::SysData, rec::SysData + count}}));
        FUZZ_CHECK(list == listBefore);  // the list is not GetSysBlock's
      } else {
        FUZZ_CHECK(SameExcept(in, out, {}));
        FUZZ_CHECK(SameAxes(listBefore, list));
        if (hadList) FUZZ_CHECK(status == ST_OK);
      }
      break;
    }
    case CMD_CLEAR_SYS_BLOCK:
      FUZZ_CHECK(SameExcept(in, out, {}));
      FUZZ_CHECK(SameAxes(listBefore, list));
      if (hadList) FUZZ_CHECK(status == ST_OK);
      break;
    default:
      FUZZ_CHECK(false && "every code up to 18 has a case");
  }
  if (code != CMD_INIT_SYS_LOAD && code != CMD_EXIT_SYS_LOAD) FUZZ_CHECK(SameAxes(listBefore, list));
}

void Run(const uint8_t (&input)[kDriverCmdSize], bool insideSystemLoad) {
  gNow = kStartTick;
  TSimModuleBus bus([] { return gNow; });
  BuildAxes(bus);
  TSimServer server("KD_FUZZ_EXECUTOR", 1, nullptr, "/dev/null", bus);
  if (insideSystemLoad) {
    TJ5_DRIVER_CMD init{};
    init.Cmd = CMD_INIT_SYS_LOAD;
    const uint8_t axes[] = {1, 2, 3, 5, 9};  // 3, 5 and the absent 9 fail
    uint8_t* r = reinterpret_cast<uint8_t*>(&init);
    r[rec::Cnc] = 1;
    r[rec::ListLen] = sizeof axes;
    std::memcpy(r + rec::List, axes, sizeof axes);
    server.ExecuteCommand(init);
    FUZZ_CHECK(init.Status == ST_OK);
    FUZZ_CHECK(server.AxisList() == (std::vector<uint8_t>{1, 2, 0x83, 0x85, 0x89}));
    FUZZ_CHECK(server.StartTrace(TRACE_ALL));
  }

  TGuarded g;
  std::memset(&g, kGuard, sizeof g);
  std::memcpy(&g.cmd, input, kDriverCmdSize);
  const std::vector<uint8_t> listBefore = server.AxisList();
  server.ExecuteCommand(g.cmd);

  for (uint8_t b : g.front) FUZZ_CHECK(b == kGuard);
  for (uint8_t b : g.back) FUZZ_CHECK(b == kGuard);
  CheckAnswer(input, Bytes(g.cmd), listBefore, server);
  KD_DNC_STAT_PARS stat;
  FUZZ_CHECK(server.GetStatistic(stat));
  FUZZ_CHECK(stat.Errors <= stat.Commands);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetClockHook(&kSimulatedClock);
  uint8_t record[kDriverCmdSize] = {};
  std::memcpy(record, data, std::min(size, kDriverCmdSize));
  Run(record, false);
  Run(record, true);
  return 0;
}
