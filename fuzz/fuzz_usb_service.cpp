// Fuzz target: the datagrams of dncusb's UDP service for remote terminals. The input's first byte
// sets the converter (bit 0 attached, bit 1 open, bit 2 writes work), the rest is one datagram
// from 127.0.0.1. A model of the layout says what must come back: nothing for a datagram that is
// short, of the wrong length, type or command; otherwise one answer to the reply port with the
// header echoed, the identity for a ping, zeros for login and logout, and for a terminal message
// the parameter echoed and the result the converter's state gives; a write reaches the converter
// with exactly the characters its count byte names (a count above 240 is refused).

#include <usb.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/byte_order.h"
#include "usb/tests/terminal_link.h"
#include "usb/udp_server_thread.h"
#include "usb/usb_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kLoopback = 0x0100007F;
constexpr uint16_t kSourcePort = 0x4000;
constexpr const char* kIdentity = "fuzzed identity";

// The service with its answers kept instead of sent.
class TKeptAnswers : public CUdpServerThread {
 public:
  TKeptAnswers(TUsbServer& server, CLofileBase& log) : CUdpServerThread(0, kIdentity, server, &log, kLoopback) {}
  bool SendData(const uint8_t* data, uint16_t length, uint16_t port, uint32_t address) override {
    sent.push_back({Bytes(data, data + length), port, address});
    return true;
  }
  void Feed(const uint8_t* data, size_t length) { DataReceived(data, length, kSourcePort, kLoopback); }
  struct TSent {
    Bytes data;
    uint16_t port;
    uint32_t address;
  };
  std::vector<TSent> sent;
};

struct TWorld {
  CLofileBase log;  // writes nothing
  TTerminalScript script;
  TUsbServer server{"/nonexistent/dncusb", ScratchPath("trace").c_str(), log,
                    [this](struct usb_device*, CLofileBase&) { return std::make_unique<TTerminalLink>(script); }};
  TKeptAnswers service{server, log};
};

TWorld& World() {
  static TWorld* world = [] {
    UsePrivateObjectsAndRegistry();
    auto* w = new TWorld;
    w->log.setNewMode(0xFFFFFFFF);
    return w;
  }();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  TWorld& w = World();
  const bool attached = data[0] & 1, open = data[0] & 2;
  w.server.DetachDevice();
  w.script = TTerminalScript{};
  w.script.open = open;
  w.script.writeWorks = data[0] & 4;
  if (attached) {
    struct usb_device device {};
    w.server.AttachDevice(&device);
  }
  w.service.sent.clear();
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  w.service.Feed(d, n);

  // The model.
  const int32_t type = n >= 10 ? dnc::GetI32(d + 2) : 0;
  const int32_t command = n >= 14 ? dnc::GetI32(d + 10) : -1;
  const bool server = type == 2 && n == 142 && (command == 1 || command == 2 || command == 127);
  const bool terminal = type == 1 && n == 259 && command >= 0 && command <= 3;
  if (!server && !terminal) {
    FUZZ_CHECK(w.service.sent.empty());
    FUZZ_CHECK(w.script.writes.empty());
    return 0;
  }
  FUZZ_CHECK(w.service.sent.size() == 1);
  const auto& answer = w.service.sent[0];
  FUZZ_CHECK(answer.address == kLoopback);
  FUZZ_CHECK(answer.port == dnc::GetU16(d));
  if (server) {
    FUZZ_CHECK(answer.data.size() == 142);
    FUZZ_CHECK(std::memcmp(answer.data.data(), d, 14) == 0);
    Bytes text(128, 0);
    if (command == 127) std::memcpy(text.data(), kIdentity, std::strlen(kIdentity));
    FUZZ_CHECK(Bytes(answer.data.begin() + 14, answer.data.end()) == text);
    return 0;
  }
  FUZZ_CHECK(answer.data.size() == 260);
  FUZZ_CHECK(std::memcmp(answer.data.data(), d, 18) == 0);
  FUZZ_CHECK(answer.data[19] == 0);
  const uint8_t result = answer.data[18];
  const uint8_t count = d[18];
  switch (command) {
    case 0:
      FUZZ_CHECK(result == (attached ? 0 : 7));
      if (attached) FUZZ_CHECK(w.script.port == dnc::GetU16(d + 18) && w.script.address == kLoopback);
      break;
    case 1: FUZZ_CHECK(result == 0); break;
    case 2: FUZZ_CHECK(result == (attached && open ? 0 : 7)); break;
    case 3: {
      const bool written = count <= 240 && attached && open;
      FUZZ_CHECK(w.script.writes.size() == (written ? 1u : 0u));
      if (written) FUZZ_CHECK(w.script.writes[0] == Bytes(d + 19, d + 19 + count));
      FUZZ_CHECK(result == (written && w.script.writeWorks ? 0 : 2));
      break;
    }
    default: break;
  }
  if (command != 3) FUZZ_CHECK(w.script.writes.empty());
  return 0;
}
