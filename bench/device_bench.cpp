// device_bench: what one DeviceIoControl round trip costs through a driver process (the request
// encoded, sent over the device's packet socket, decoded and dispatched by TDeviceDriver, the
// reply back and checked), measured against a raw SOCK_SEQPACKET ping-pong of the same sizes
// between two processes in the same run. Exits 0 whenever every request was answered right,
// whether or not the target was met; 1 when one failed or came back wrong.
//   device_bench [--quick] [--rounds N] [--blocks N] [--placement P]

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/device_driver.h"
#include "platform/device_io.h"
#include "platform/device_request.h"
#include "platform/object_names.h"

namespace {

using namespace bench;

constexpr DWORD kCode = 0x80022014u;  // a memory window read: 10-byte header in, 12 bytes out
constexpr uint32_t kIn = 10;
constexpr uint32_t kOut = 12;
constexpr double kTarget = 1.30;
constexpr const char* kDevice = "BenchDev";

struct Config {
  uint32_t rounds = 20000;
  uint32_t blocks = 10;
  uint32_t warmup = 1000;
  bool oneCpu = true;
  bool free = true;
};

// The answer a right driver gives: the header back and two bytes from it.
void Answer(const uint8_t* in, uint8_t* out) {
  std::memcpy(out, in, kIn);
  out[kIn] = static_cast<uint8_t>(in[0] ^ 0x5A);
  out[kIn + 1] = static_cast<uint8_t>(in[4] + 1);
}

// ---- the raw ping-pong ---------------------------------------------------------------------------

// The same message sizes as the device's request and reply, blocking on both sides.
std::vector<uint64_t> RawPingPong(uint32_t rounds) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return {};
  const size_t request = devreq::kHeaderSize + kIn, reply = devreq::kHeaderSize + kOut;
  const pid_t child = Fork([&] {
    close(sv[0]);
    std::vector<uint8_t> buf(devreq::kMaxMessage);
    for (;;) {
      const ssize_t n = recv(sv[1], buf.data(), buf.size(), 0);
      if (n == 0) return 0;
      if (n != static_cast<ssize_t>(request)) return 1;
      Answer(buf.data() + devreq::kHeaderSize, buf.data() + devreq::kHeaderSize);
      if (send(sv[1], buf.data(), reply, MSG_NOSIGNAL) != static_cast<ssize_t>(reply)) return 1;
    }
  });
  close(sv[1]);
  std::vector<uint8_t> out(request, 0), in(devreq::kMaxMessage);
  std::vector<uint64_t> samples;
  bool ok = true;
  for (uint32_t i = 0; i < rounds && ok; ++i) {
    out[devreq::kHeaderSize] = static_cast<uint8_t>(i);
    const uint64_t t0 = NowNs();
    ok = send(sv[0], out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size()) &&
         recv(sv[0], in.data(), in.size(), 0) == static_cast<ssize_t>(reply);
    samples.push_back(NowNs() - t0);
  }
  close(sv[0]);
  if (WaitChild(child, kChildTimeOutMs) != 0 || !ok) return {};
  return samples;
}

// ---- the device ----------------------------------------------------------------------------------

pid_t StartDriver() {
  std::filesystem::create_directories(RuntimeDirectory());
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = Fork([&] {
    close(ready[0]);
    TDeviceDriver driver(kDevice);
    driver.OnControl(kCode, [](TDeviceCall& c) {
      if (c.in.size() != kIn) return ERROR_INVALID_PARAMETER;
      c.out.resize(kOut);
      Answer(c.in.data(), c.out.data());
      return ERROR_SUCCESS;
    });
    std::string error;
    if (!driver.Open(error)) {
      std::fprintf(stderr, "driver: %s\n", error.c_str());
      return 1;
    }
    const char one = 1;
    if (write(ready[1], &one, 1) != 1) return 1;
    close(ready[1]);
    return driver.Run();
  });
  close(ready[1]);
  char c = 0;
  const bool up = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return up ? pid : -1;
}

std::vector<uint64_t> DeviceRoundTrips(HANDLE h, uint32_t rounds) {
  std::vector<uint64_t> samples;
  uint8_t in[kIn] = {0x40, 0, 0, 0, 2, 0, 0, 0, 0, 0}, out[kOut], want[kOut];
  for (uint32_t i = 0; i < rounds; ++i) {
    in[0] = static_cast<uint8_t>(i);
    DWORD n = 0;
    const uint64_t t0 = NowNs();
    const bool ok = DeviceIoControl(h, kCode, in, kIn, out, kOut, &n, nullptr);
    samples.push_back(NowNs() - t0);
    Answer(in, want);
    if (!ok || n != kOut || std::memcmp(out, want, kOut) != 0) {
      std::fprintf(stderr, "request %u failed or came back wrong (error %u)\n", i, GetLastError());
      return {};
    }
  }
  return samples;
}

struct Run {
  Placement placement;
  Stats raw, device;
  bool ok = false;
};

Run Measure(Placement p, const Config& cfg) {
  Run r{p, {}, {}, false};
  const pid_t driver = StartDriver();
  if (driver < 0) return r;
  HANDLE h = CreateFileA((std::string("\\\\.\\") + kDevice).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  std::vector<Stats> rawBlocks, deviceBlocks;
  bool ok = h != INVALID_HANDLE_VALUE;
  const uint32_t perBlock = PerBlock(cfg.rounds, cfg.blocks), warm = PerBlock(cfg.warmup, cfg.blocks);
  for (uint32_t b = 0; b < cfg.blocks && ok; ++b) {
    // The order flips from block to block, so that drift of the machine falls on both alike.
    for (int k = 0; k < 2 && ok; ++k) {
      if ((k == 0) == (b % 2 == 0)) {
        std::vector<uint64_t> s = RawPingPong(perBlock + warm);
        ok = !s.empty();
        if (ok) rawBlocks.push_back(Summarise(std::vector<uint64_t>(s.begin() + warm, s.end())));
      } else {
        std::vector<uint64_t> s = DeviceRoundTrips(h, perBlock + warm);
        ok = !s.empty();
        if (ok) deviceBlocks.push_back(Summarise(std::vector<uint64_t>(s.begin() + warm, s.end())));
      }
    }
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  kill(driver, SIGTERM);
  if (WaitChild(driver, kChildTimeOutMs) != 0) ok = false;  // SIGTERM must end it in order
  r.ok = ok;
  if (ok) {
    r.raw = CombineStats(rawBlocks);
    r.device = CombineStats(deviceBlocks);
  }
  return r;
}

void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--quick] [--rounds N] [--blocks N] [--placement one|free|both]\n", argv0);
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  ParseBenchArgs(
      argc, argv, {{"--rounds", &cfg.rounds, 100, 10000000}, {"--blocks", &cfg.blocks, 1, 1000}},
      [&] {
        cfg.rounds = 2000;
        cfg.blocks = 4;
        cfg.warmup = 200;
      },
      cfg.oneCpu, cfg.free, Usage);
  SetUpNamespace();
  std::vector<Run> runs;
  bool ok = true;
  for (Placement p : {Placement::OneCpu, Placement::Free}) {
    if ((p == Placement::OneCpu && !cfg.oneCpu) || (p == Placement::Free && !cfg.free)) continue;
    int cpu = -1;
    WithPlacement(p, cpu, [&] {
      PrintPlacement(cpu);
      Run r = Measure(p, cfg);
      ok = ok && r.ok;
      if (r.ok) {
        PrintStatsLine("raw seqpacket ping-pong", r.raw, 0);
        PrintStatsLine("device request round trip", r.device, 0);
      }
      runs.push_back(r);
    });
  }
  TearDownNamespace();
  if (!ok) {
    std::fprintf(stderr, "device_bench: a request failed\n");
    return 1;
  }
  std::printf("\nsummary\n");
  for (const Run& r : runs) {
    const double ratio = Ratio(r.device.median, r.raw.median);
    // Judged on one CPU, where every wake-up is a plain context switch; left to the scheduler a
    // wake-up may wait for an idle virtual CPU, which swamps the code path.
    std::printf("  %s: device round trip / raw seqpacket ping-pong: %.2f (target <= %.2f) %s\n",
                PlacementName(r.placement), ratio, kTarget,
                r.placement == Placement::OneCpu ? Verdict(ratio <= kTarget) : "for information");
  }
  return 0;
}
