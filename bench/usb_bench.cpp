// usb_bench: what one DNC command costs through TUsbServer and the reader thread with the
// simulated converter answering at once, in DNC mode, in this process (the simulated libusb
// library is linked in place of the system's):
//   1. channel: the DNC telegram written and its answer read straight through the library, as a
//      reader would, without a thread in between;
//   2. server: DNC_Command (control 1) of TUsbServer, whose reader thread reads the answer and
//      hands it to the waiting command.
// Server minus channel is the server's code and the reader-thread hand-off. The hand-off is woken
// by the transaction, so it must stay far below the reader's idle interval (100 ms) that it would
// cost if the reader slept between reads. Exit 0 when every command was answered right and the
// hand-off stayed below a tenth of the idle interval; 1 otherwise.
//   usb_bench [--quick] [--rounds N]

#include <usb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/option_parser.h"
#include "usb/converter_protocol.h"
#include "usb/usb_comm_thread.h"
#include "usb/usb_server.h"

namespace {

struct usb_device* FindConverter() {
  usb_find_busses();
  usb_find_devices();
  for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
    for (struct usb_device* d = bus->devices; d; d = d->next) {
      if (d->descriptor.idVendor == usbconv::kRunningVendor && d->descriptor.idProduct == usbconv::kRunningProduct) return d;
    }
  }
  return nullptr;
}

// One telegram out and the answer in, straight through the library.
bool Exchange(usb_dev_handle* h, const std::vector<uint8_t>& out, uint8_t type) {
  if (usb_bulk_write(h, usbconv::kTelegramOutEndpoint, reinterpret_cast<char*>(const_cast<uint8_t*>(out.data())),
                     static_cast<int>(out.size()), 100) != static_cast<int>(out.size())) {
    return false;
  }
  char in[256];
  for (int i = 0; i < 10; ++i) {
    const int n = usb_bulk_read(h, usbconv::kTelegramInEndpoint, in, sizeof in, 300);
    if (n > 2 && in[0] == 0 && in[1] == static_cast<char>(type)) return true;
    if (n < 0) return false;
  }
  return false;
}

// LeseStatus S_Get_Betriebsart of axis 1 with the given sequence number.
std::vector<uint8_t> StatusTelegram(uint8_t sequence) {
  std::vector<uint8_t> t = {0x00, 0x02, 0x03, 0x01, LeseStatus, sequence, S_Get_Betriebsart, 1};
  t.push_back(usbconv::NegSum8(std::span<const uint8_t>(t).subspan(2)));
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string roundsText;
  TOptionParser parser("usb_bench");
  parser.Flag("--quick", quick);
  parser.Value("--rounds", roundsText);
  if (const auto exit = parser.ParseOrExit(argc, argv, [](FILE* f) { std::fprintf(f, "usb_bench [--quick] [--rounds N]\n"); })) {
    return *exit;
  }
  const uint32_t rounds = !roundsText.empty() ? static_cast<uint32_t>(std::strtoul(roundsText.c_str(), nullptr, 10))
                                               : quick ? 200u : 2000u;
  setenv("DNC_USBSIM_START", "running", 1);
  usb_init();
  struct usb_device* device = FindConverter();
  if (!device) {
    std::fprintf(stderr, "usb_bench: no simulated converter\n");
    return 1;
  }
  bool right = true;

  // 1. The channel alone.
  bench::Stats channel;
  {
    usb_dev_handle* h = usb_open(device);
    if (!h || usb_claim_interface(h, 0) < 0) {
      std::fprintf(stderr, "usb_bench: the converter does not open\n");
      return 1;
    }
    const std::vector<uint8_t> toDnc = {0x00, 0x04, 0x01, 0x83, 0x03};
    right = Exchange(h, toDnc, usbconv::kInternalTelegram) && right;
    uint8_t sequence = 0;
    channel = bench::Probe(rounds, [&] { return Exchange(h, StatusTelegram(++sequence), usbconv::kDncTelegram); });
    right = channel.median != 0 && right;
    usb_release_interface(h, 0);
    usb_close(h);
  }

  // 2. The server with its reader thread.
  bench::Stats server;
  {
    CLofileBase quiet;  // writes nothing
    TUsbServer usb("usb_bench", "", quiet);
    usb.AttachDevice(device);
    std::string serial;
    for (int i = 0; i < 500 && usb.GetDeviceState(serial) != CUsbCommThread::kStateOpen; ++i) Sleep(10);
    server = bench::Probe(rounds, [&] {
      TJ5_DRV_DNC_PARAMS p{};
      p.Control = 1;
      p.Cnc = 1;
      p.Axis = 1;
      p.Type = LeseStatus;
      p.SubType = S_Get_Betriebsart;
      p.Count = 1;
      return usb.DNC_Command(p) == ST_OK && p.Type == LeseStatus && p.SubType == S_Get_Betriebsart;
    });
    right = server.median != 0 && right;
    usb.DetachDevice();
  }

  const uint64_t handOff = server.median > channel.median ? server.median - channel.median : 0;
  const uint64_t limit = uint64_t{CUsbCommThread::kIdleWaitMs} * 1000000 / 10;
  std::printf("usb_bench: %u DNC commands (LeseStatus) per phase, simulated converter in DNC mode\n", rounds);
  bench::PrintStatsLine("channel (write + read, no thread)", channel, 0);
  bench::PrintStatsLine("server (DNC_Command, reader thread)", server, 0);
  std::printf("split of the median: channel %.1f us, server code and reader hand-off %.1f us\n",
              bench::Us(channel.median), bench::Us(handOff));
  std::printf("ratio server / channel: %.2f\n", bench::Ratio(server.median, channel.median));
  std::printf("hand-off %.1f us against the reader's idle interval of %u ms: %s\n", bench::Us(handOff),
              CUsbCommThread::kIdleWaitMs, bench::Verdict(handOff < limit));
  if (!right) std::fprintf(stderr, "usb_bench: a command was not answered right\n");
  return right && handOff < limit ? 0 : 1;
}
