// rs485_bench: what one DNC command costs through T485Server, the driver kddnccom and the
// simulated module line dnc485sim on a pseudo-terminal, at a DNC speed of 115200 baud, against the
// time its bytes need on a real line at that speed (10 bits a byte): the request frame, the
// module's acknowledgement and answer frame, and the driver's acknowledgement. The server runs in
// this process with the driver's real device; its DNC speed is raised to 115200 on the way to the
// driver (the client's Set Baudrate carries 16 bits, too few for it). Every Sleep of the process
// is counted: a successful exchange must not pause. The ratio shows how close the exchange comes
// to the line's own time (a pseudo-terminal has no line delay, so below 1 is possible).
// Exit 0 when every command was answered right and no sleep was taken; 1 otherwise.
//   rs485_bench [--quick] [--rounds N]

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/byte_order.h"
#include "platform/device_io.h"
#include "platform/registry_settings.h"
#include "rs485/driver_config.h"
#include "rs485/line_frame.h"
#include "rs485/rs485_server.h"

namespace {

constexpr uint32_t kBaud = 115200;

std::atomic<uint32_t> gSleeps{0};
DWORD RealTicks() {
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}
void CountedSleep(DWORD ms) {
  ++gSleeps;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
const TClockHook kCountingClock{RealTicks, CountedSleep};

// The driver's device with the DNC speed of every configuration set raised to kBaud.
class TFastLine : public TDncComDevice {
 public:
  explicit TFastLine(std::unique_ptr<TDncComDevice> inner) : mInner(std::move(inner)) {}
  bool Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity, uint32_t& returned,
               DWORD& error) override {
    if (code == kDncComSetConfig && inLength == kDriverConfigSize) {
      uint8_t record[kDriverConfigSize];
      std::memcpy(record, in, sizeof record);
      dnc::PutU32(record + drvcfg::DncBaud, kBaud);
      return mInner->Request(code, record, inLength, out, outCapacity, returned, error);
    }
    return mInner->Request(code, in, inLength, out, outCapacity, returned, error);
  }
  bool Read(void* b, uint32_t n, uint32_t& r, DWORD& e) override { return mInner->Read(b, n, r, e); }
  bool Write(const void* d, uint32_t n, uint32_t& w, DWORD& e) override { return mInner->Write(d, n, w, e); }

 private:
  std::unique_ptr<TDncComDevice> mInner;
};

pid_t Spawn(const char* program, std::vector<std::string> args) {
  return bench::Fork([&]() -> int {
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program, argv.data());
    return 127;
  });
}

bool WaitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready()) return true;
    usleep(10000);
  }
  return false;
}

// Bytes of one LeseStatus exchange on the line: request, ACK, answer, ACK.
size_t LineBytes() {
  using namespace line485;
  const TFrame request{3, kRequest, 1, {LeseStatus, 0, S_Get_Betriebsart, 1}};
  std::vector<uint8_t> answerPayload{0, 1, LeseStatus, S_Get_Betriebsart, 1, 1, 0, 0, 0};
  const TFrame answer{3, kAnswer, 1, answerPayload};
  const TFrame ack{3, kAck, 1, {}};
  return EncodeFrame(request).size() + 2 * EncodeFrame(ack).size() + EncodeFrame(answer).size();
}

void Usage(const char* argv0) { std::fprintf(stderr, "usage: %s [--quick] [--rounds N]\n", argv0); }

}  // namespace

int main(int argc, char** argv) {
  uint32_t rounds = 500;
  bool oneCpu = false, free = true;
  bench::ParseBenchArgs(argc, argv, {{"--rounds", &rounds, 1, 1000000}}, [&] { rounds = 50; }, oneCpu, free, Usage);
  bench::SetUpNamespace();
  const pid_t sim = Spawn(DNC485SIM_PROGRAM, {"--axes", "1:1-3", "--register", kDncComServiceName});
  const bool registered = WaitFor([] {
    TRegistrySettings reg;
    return reg.OpenKeyReadOnly(std::string("SYSTEM\\CurrentControlSet\\Services\\") + kDncComServiceName) ==
               ERROR_SUCCESS &&
           !reg.ReadString("UseController").empty();
  });
  const pid_t driver = registered ? Spawn(KDDNCCOM_PROGRAM, {kDncComServiceName}) : -1;
  const bool serving = driver > 0 && WaitFor([] {
    const HANDLE h = CreateFileA("\\\\.\\KD_485Com", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  });
  int rc = 1;
  if (serving) {
    T485Server server(nullptr, nullptr, nullptr, [](const std::string& name, DWORD& error) -> std::unique_ptr<TDncComDevice> {
      std::unique_ptr<TDncComDevice> inner = TDncComHandle::Opener()(name, error);
      if (!inner) return nullptr;
      return std::make_unique<TFastLine>(std::move(inner));
    });
    const int16_t init = server.Init();
    if (init != 0) {
      std::fprintf(stderr, "rs485_bench: Init %d: %s\n", init, server.InitFailureReason().c_str());
    } else {
      SetClockHook(&kCountingClock);
      uint32_t wrong = 0;
      TJ5_DRV_DNC_PARAMS p{};
      auto one = [&] {
        std::memset(&p, 0, sizeof p);
        p.Cnc = 1, p.Axis = 1, p.Type = LeseStatus, p.SubType = S_Get_Betriebsart, p.Count = 1;
        if (server.DNC_Command(p) != ST_OK || p.Data[0] != BA_REMOTE) ++wrong;
        return wrong == 0;
      };
      for (int i = 0; i < 10; ++i) one();  // the DNC mode frame and the speed change come first
      gSleeps = 0;
      const bench::Stats st = bench::Probe(rounds, one);
      SetClockHook(nullptr);
      const size_t bytes = LineBytes();
      const double lineUs = bytes * 10 * 1e6 / kBaud;
      std::printf("rs485_bench: LeseStatus through T485Server, kddnccom and dnc485sim at %u baud, %u rounds\n", kBaud,
                  rounds);
      bench::PrintStatsLine("DNC command", st, st.median ? 1e9 / static_cast<double>(st.median) : 0);
      std::printf("on the line: %zu bytes = %.0f us at %u baud; median / line time = %.2f\n", bytes, lineUs, kBaud,
                  bench::Us(st.median) / lineUs);
      std::printf("wrong answers: %u; sleeps during the exchanges: %u  %s\n", wrong, gSleeps.load(),
                  bench::Verdict(wrong == 0 && gSleeps == 0));
      rc = wrong == 0 && gSleeps == 0 ? 0 : 1;
    }
  } else {
    std::fprintf(stderr, "rs485_bench: the simulated line or the driver did not start\n");
  }
  if (driver > 0) kill(driver, SIGTERM);
  if (sim > 0) kill(sim, SIGTERM);
  bench::TearDownNamespace();
  return rc;
}
