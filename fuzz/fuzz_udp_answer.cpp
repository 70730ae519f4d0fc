// Fuzz target: the datagrams the UDP server receives while it waits for an answer. The input
// chooses the server (standard or routing mode), the UDP trace, failing sends, the head of the
// DNC block, and then a script of received datagrams - each from the address asked or another
// one, with the awaited sequence number or its own, of any length (also beyond the server's
// buffer), or a failed receive. The server runs on a scripted socket, so no time passes.
// Checks: the request on the wire has the layout of its mode; nothing outside the block's answer
// bytes changes, and nothing at all unless an answer from the right address with the right
// sequence number came; the status says what the script held (Ok for an answer of exactly the
// expected length, IllLen for another length, TimeOut without); no more attempts than allowed;
// the statistics count what happened.
//
// Input: flags, 8 block bytes (Control, Cnc, Axis, AnswerAxis, Type, -, SubType, Count), then
// entries of [how][length][bytes]: how bit 0 = from a foreign address, bit 1 = keep the entry's own
// sequence byte, bit 2 = a failed receive, bits 4..5 = 256 * that added to the length (the bytes
// beyond the input are zeros).

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "core/dnc_tables.h"
#include "fuzz/fuzz_support.h"
#include "platform/registry.h"
#include "sim/scripted_udp_socket.h"
#include "udp/udp_server.h"

namespace {

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | (b << 8) | (c << 16) | (d << 24); }
constexpr uint32_t kNode = Ip(127, 0, 0, 2);
constexpr uint32_t kFarNode = Ip(10, 0, 0, 7);
constexpr uint32_t kRouter = Ip(127, 0, 0, 9);
constexpr uint32_t kStranger = Ip(192, 168, 3, 4);
constexpr uint16_t kRouterPort = 0x6201;

const char kHosts[] =
    "[C1A1]\nId=0\nIp=127.0.0.2\n"
    "[C1A3]\nId=5\nIp=127.0.0.2\n"
    "[C2A1]\nId=127\nIp=10.0.0.7\nName=Spindel 1\n";

struct TServerOnScript {
  TSimScriptedUdpSocket* socket = nullptr;  // owned by the server
  std::unique_ptr<TUdpServer> server;
};

void PutValue(const char* key, const char* name, DWORD type, const std::string& data) {
  HKEY h = nullptr;
  FUZZ_CHECK(RegCreateKeyA(HKEY_LOCAL_MACHINE, key, &h) == ERROR_SUCCESS);
  FUZZ_CHECK(RegSetValueExA(h, name, 0, type, reinterpret_cast<const uint8_t*>(data.data()),
                            static_cast<DWORD>(data.size())) == ERROR_SUCCESS);
  RegCloseKey(h);
}

std::string Dword(uint32_t v) {
  uint8_t b[4];
  dnc::PutU32(b, v);
  return std::string(reinterpret_cast<const char*>(b), 4);
}

TServerOnScript MakeServer(bool routing) {
  const std::string key = std::string("SOFTWARE\\FUZZ\\") + (routing ? "ROUTING" : "STANDARD");
  PutValue(key.c_str(), "HostFileName", REG_SZ, ScratchPath("KD_HOSTS.INI") + '\0');
  if (routing) {
    PutValue(key.c_str(), "EnableRoutingMode", REG_DWORD, Dword(1));
    PutValue(key.c_str(), "RoutingDestIp", REG_SZ, std::string("127.0.0.9") + '\0');
    PutValue(key.c_str(), "RoutingDestPort", REG_DWORD, Dword(kRouterPort));
  }
  TServerOnScript s;
  TUdpLinkOptions link;
  link.Socket = [&s] {
    auto socket = std::make_unique<TSimScriptedUdpSocket>();
    s.socket = socket.get();
    return socket;
  };
  const std::string program = ScratchPath(routing ? "routing/dncudp" : "standard/dncudp");
  std::filesystem::create_directories(ScratchPath(routing ? "routing" : "standard"));
  s.server = std::make_unique<TUdpServer>(program.c_str(), key.c_str(), nullptr, link);
  FUZZ_CHECK(s.socket != nullptr);
  FUZZ_CHECK(s.server->GetLoadResult() == LOAD_OK);
  FUZZ_CHECK(s.server->GetRoutingMode() == routing);
  return s;
}

TServerOnScript& Server(bool routing) {
  static bool prepared = [] {
    ::setenv("DNC_REGISTRY_ROOT", ScratchPath("registry").c_str(), 1);
    WriteWholeFile(ScratchPath("KD_HOSTS.INI"), kHosts);
    return true;
  }();
  (void)prepared;
  static TServerOnScript standard = MakeServer(false);
  static TServerOnScript routed = MakeServer(true);
  return routing ? routed : standard;
}

// The block inside guard bytes.
struct TGuarded {
  uint8_t front[32];
  TJ5_DRV_DNC_PARAMS params;
  uint8_t back[32];
};
constexpr uint8_t kGuard = 0x5A;

struct TEntry {
  bool fails = false;
  bool foreign = false;
  bool ownSequence = false;
  std::vector<uint8_t> bytes;
};

std::vector<TEntry> ParseScript(const uint8_t* p, size_t n) {
  std::vector<TEntry> script;
  while (n >= 2) {
    TEntry e;
    const uint8_t how = p[0];
    e.foreign = how & 1;
    e.ownSequence = how & 2;
    e.fails = how & 4;
    const size_t length = p[1] + 256u * ((how >> 4) & 3);
    p += 2;
    n -= 2;
    const size_t have = std::min(length, n);
    e.bytes.assign(p, p + have);
    e.bytes.resize(length, 0);
    p += have;
    n -= have;
    script.push_back(std::move(e));
  }
  return script;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const uint8_t flags = data[0];
  const bool routing = flags & 1;
  TServerOnScript& s = Server(routing);
  TSimScriptedUdpSocket& socket = *s.socket;
  TUdpServer& server = *s.server;
  socket.Reset();
  socket.SetSendsFail(flags & 4);
  if (flags & 2) FUZZ_CHECK(server.StartUdpTrace());

  TGuarded g;
  std::memset(&g, kGuard, sizeof g);
  uint8_t* block = reinterpret_cast<uint8_t*>(&g.params);
  std::memcpy(block, data + 1, 8);
  for (size_t i = 8; i < kDncParamsSize; ++i) block[i] = static_cast<uint8_t>(i * 37 + 11);
  uint8_t before[kDncParamsSize];
  std::memcpy(before, block, kDncParamsSize);

  const uint8_t sequence = TUdpServer::SequenceNumber();
  const std::vector<TEntry> script = ParseScript(data + 9, size - 9);
  const std::optional<uint16_t> module =
      routing ? std::nullopt : std::optional<uint16_t>(ModuleNumberOf(block[blk::Cnc], block[blk::Axis]));
  uint32_t destination = kRouter;
  uint8_t id = 0;
  bool known = true;
  if (!routing) known = server.GetModuleList()->FindModule(*module, destination, id);
  if (known) FUZZ_CHECK(destination == (routing ? kRouter : (id == 127 ? kFarNode : kNode)));
  for (const TEntry& e : script) {
    TSimScriptedReceive r;
    r.fails = e.fails;
    r.source = e.foreign ? kStranger : destination;
    r.bytes = e.bytes;
    if (!e.ownSequence && r.bytes.size() > ans::Sequence) r.bytes[ans::Sequence] = sequence;
    socket.Push(std::move(r));
  }

  KD_DNC_STAT_PARS stat0;
  server.GetStatistic(stat0);
  const uint8_t status = server.DNC_Command(g.params);
  KD_DNC_STAT_PARS stat1;
  server.GetStatistic(stat1);
  if (flags & 2) server.StopUdpTrace();

  for (uint8_t b : g.front) FUZZ_CHECK(b == kGuard);
  for (uint8_t b : g.back) FUZZ_CHECK(b == kGuard);
  const uint8_t type = before[blk::Type];
  const std::optional<uint8_t> requestData = dnc::DncRequestLength(type);
  const std::optional<uint8_t> answerData = dnc::DncAnswerLength(type);
  const std::vector<TSimSentDatagram>& sent = socket.Sent();

  // Commands that never reach the wire.
  if (type == LadeFunktion && before[blk::SubType] == F_Set_Terminal_Mode) {
    FUZZ_CHECK(status == ST_OK && sent.empty() && std::memcmp(block, before, kDncParamsSize) == 0);
    FUZZ_CHECK(stat1.Commands == stat0.Commands);
    return 0;
  }
  FUZZ_CHECK(stat1.Commands == stat0.Commands + 1);
  if (!requestData || !known) {
    FUZZ_CHECK(status == (!requestData ? ST_ILL_CMD : ST_ILL_AXIS));
    FUZZ_CHECK(sent.empty() && socket.Pending() == script.size());
    FUZZ_CHECK(std::memcmp(block, before, kDncParamsSize) == 0);
    FUZZ_CHECK(stat1.Errors == stat0.Errors && stat1.Repeats == stat0.Repeats);
    FUZZ_CHECK(TUdpServer::SequenceNumber() == sequence);
    return 0;
  }
  FUZZ_CHECK(TUdpServer::SequenceNumber() == static_cast<uint8_t>(sequence + 1));

  // The request as it goes out, built from the block as the client sent it.
  uint8_t request[kDncParamsSize];
  std::memcpy(request, before, kDncParamsSize);
  request[blk::Marker] = 1;
  request[blk::Sequence] = sequence;
  if (!routing) request[blk::Axis] = static_cast<uint8_t>(id + 2);
  std::vector<uint8_t> wire(routing ? 256 : 6 + *requestData, 0);
  wire[0] = 0x00;
  wire[1] = 0x7A;
  if (routing) {
    std::memcpy(wire.data() + 2, request, 6 + *requestData);
  } else {
    wire[2] = request[blk::Axis];
    wire[3] = 1;
    wire[4] = type;
    wire[5] = sequence;
    std::memcpy(wire.data() + 6, request + 6, *requestData);
  }
  const size_t attemptsAllowed = (!routing && before[blk::Control] == 1) ? 1 : 3;

  // Replay the script as the server must read it: attempt after attempt, each taking entries until
  // a failed receive, the end of the script (a time-out) or an answer from the right address with
  // the right sequence number.
  const bool sendsFail = flags & 4;
  const size_t expected = *answerData + 4;
  size_t next = 0;
  size_t attempts = 0;
  std::vector<std::vector<uint8_t>> taken;  // answers copied into the block, in order
  uint8_t want = ST_TIME_OUT;
  while (attempts < attemptsAllowed && (attempts == 0 || want != ST_OK)) {
    ++attempts;
    want = ST_TIME_OUT;
    if (sendsFail) continue;
    while (next < script.size()) {
      const TEntry& e = script[next++];
      if (e.fails) break;
      std::vector<uint8_t> bytes = e.bytes;
      if (!e.ownSequence && bytes.size() > ans::Sequence) bytes[ans::Sequence] = sequence;
      if (e.foreign || bytes.size() <= ans::Sequence || bytes[ans::Sequence] != sequence) continue;
      taken.push_back(bytes);
      want = bytes.size() == expected ? ST_OK : ST_ILL_LEN;
      break;
    }
  }
  FUZZ_CHECK(status == want);
  FUZZ_CHECK(sent.size() == (sendsFail ? 0 : attempts));
  for (const TSimSentDatagram& d : sent) {
    FUZZ_CHECK(d.bytes == wire);
    FUZZ_CHECK(d.address == destination);
    FUZZ_CHECK(d.port == (routing ? kRouterPort : kDncUdpPort));
  }
  FUZZ_CHECK(socket.Pending() == script.size() - next);
  FUZZ_CHECK(stat1.Repeats - stat0.Repeats == attempts - 1);
  FUZZ_CHECK(stat1.Errors - stat0.Errors == (status == ST_OK ? 0u : 1u));

  uint8_t after[kDncParamsSize];
  std::memcpy(after, request, kDncParamsSize);
  if (routing) std::memcpy(after, before, kDncParamsSize);  // routing leaves the block as sent
  // Each answer from the right address with the right sequence number lands in the block, also
  // one of the wrong length that a later attempt replaces - as far as the later one reaches.
  for (const std::vector<uint8_t>& answer : taken) {
    const size_t n = std::min({answer.size(), kTraceBytesMax, kAnswerRoom});
    std::memcpy(after + 2, answer.data(), n);
  }
  FUZZ_CHECK(std::memcmp(block, after, kDncParamsSize) == 0);
  return 0;
}
