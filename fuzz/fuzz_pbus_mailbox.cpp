// Fuzz target: what a Profibus server reads from the card's host mailbox while it runs a DNC
// command. The input chooses the class (1 or 2), the trace mode, whether the cyclic exchange
// runs, a message waiting before the first request, the command's head (any DNC type, any axis)
// and, per request the card takes, the messages it answers with (any header, any data). The
// clock is simulated, so the waits end at once.
// Checks: every request is well formed (receiver 3, sender 0x10, its class's command codes, ln
// as its telegram says); the status is one the exchange can give; only the answer's bytes of
// the parameters change, and an Ok answer is the payload of a message the card sent as a fitting
// read confirmation; the counters agree with the status; every trace line has its prefix.
//
// Input: flags, type, axis, sub-type, count, then per request taken: k (0..3), k times [n, n
// message bytes] (missing bytes are 0).

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/dnc_tables.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/guarded_params.h"
#include "pbus/pbus_class1_server.h"
#include "pbus/pbus_class2_server.h"
#include "platform/registry_settings.h"
#include "sim/pbus_card.h"
#include "varnet/card_config.h"

namespace {

uint32_t gNow = 1000;
const TClockHook kSimulatedClock{[]() -> DWORD { return gNow += 3; }, [](DWORD ms) { gNow += ms; }};

constexpr uint32_t kWindowSize = 0x2000;
constexpr uint32_t kCardAddress = 0xD2000;

// The input, read as it is needed; past its end everything is 0.
struct TInput {
  const uint8_t* data;
  size_t size, at = 0;
  uint8_t Next() { return at < size ? data[at++] : 0; }
  TPBusMessage Message() {
    TPBusMessage m;
    const size_t n = std::min<size_t>(Next(), kPBusMessageSize);
    for (size_t i = 0; i < n; ++i) m.Bytes[i] = Next();
    return m;
  }
};

// The card's DP-RAM at offset 0 of the window; the card runs whenever its flags are read.
class TCardWindow : public TDpRamWindow {
 public:
  explicit TCardWindow(TSimPBusCard::Answerer answerer) : card(bytes, std::move(answerer)) {}
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kWindowSize, 0);
  TSimPBusCard card;

  bool Read(uint32_t offset, uint8_t* data, uint32_t count) override {
    FUZZ_CHECK(offset <= kWindowSize && count <= kWindowSize - offset);
    if (offset == kDeviceFlags) card.Poll();
    std::memcpy(data, &bytes[offset], count);
    return true;
  }
  bool Write(uint32_t offset, const uint8_t* data, uint32_t count) override {
    FUZZ_CHECK(offset <= kWindowSize && count <= kWindowSize - offset);
    std::memcpy(&bytes[offset], data, count);
    return true;
  }
};

void Prepare() {
  static bool done = [] {
    UsePrivateObjectsAndRegistry();
    SetClockHook(&kSimulatedClock);
    // The card's DP-RAM at the start of the driver's window.
    TRegistrySettings reg;
    FUZZ_CHECK(reg.OpenKey(kMemDriverServiceKey, true) == ERROR_SUCCESS);
    FUZZ_CHECK(reg.WriteDword("MemAddress", kCardAddress) == ERROR_SUCCESS);
    FUZZ_CHECK(reg.WriteDword("ProfiBusStart", kCardAddress) == ERROR_SUCCESS);
    return true;
  }();
  (void)done;
}

// "dd.mm.yyyy hh:mm:ss,mmm # n " before every line.
void CheckTraceLines(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    FUZZ_CHECK(end != std::string::npos);
    const std::string line = text.substr(start, end - start);
    FUZZ_CHECK(line.size() > 26 && line[2] == '.' && line[5] == '.' && line[10] == ' ' && line[13] == ':' &&
               line[16] == ':' && line[19] == ',' && line.compare(23, 3, " # ") == 0);
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  Prepare();
  TInput in{data, size};
  const uint8_t flags = in.Next();
  const bool class2 = flags & 1;
  const uint8_t traceMode = (flags >> 1) & 3;
  const bool cyclic = !(flags & 8);
  const bool strayFirst = flags & 16;
  const uint8_t type = in.Next(), axis = in.Next(), subType = in.Next(), count = in.Next();

  // Every message the card delivers, in order.
  std::vector<TPBusMessage> delivered;
  TSimPBusCard::Answerer answerer = [&in, &delivered](const TPBusMessage&) {
    std::vector<TPBusMessage> out;
    const uint8_t k = in.Next() & 3;
    for (uint8_t i = 0; i < k; ++i) out.push_back(in.Message());
    delivered.insert(delivered.end(), out.begin(), out.end());
    return out;
  };
  TCardWindow* window = nullptr;
  TVarnetLink link;
  link.OpenWindow = [&](std::string&) {
    auto w = std::make_unique<TCardWindow>(answerer);
    window = w.get();
    return std::unique_ptr<TDpRamWindow>(std::move(w));
  };
  const std::string program = ScratchPath(class2 ? "dncpbus2" : "dncpbus1");
  std::unique_ptr<TPBusBaseServer> server;
  if (class2) {
    server = std::make_unique<TPBusClass2Server>(program.c_str(), nullptr, link);
  } else {
    server = std::make_unique<TPBusClass1Server>(program.c_str(), nullptr, link);
  }
  FUZZ_CHECK(server->Init() == INIT_OK);
  window->card.SetCyclicRunning(cyclic);
  if (strayFirst) {
    const TPBusMessage stray = in.Message();
    delivered.push_back(stray);
    window->card.Indicate(stray);
  }
  if (traceMode == 1 || traceMode == 2) FUZZ_CHECK(server->StartPBusTrace(traceMode == 1));

  TGuarded g = GuardedParams(type, axis, subType, count);
  const TGuarded before = g;

  const uint8_t result = server->DNC_Command(g.params);
  const uint32_t errors = server->ErrorCount(), commands = server->CommandCount();
  const std::vector<TPBusMessage> requests = window->card.Requests();
  if (traceMode == 1 || traceMode == 2) {
    server->StopPBusTrace();
    CheckTraceLines(ReadWholeFile(ScratchPath(class2 ? "KD_PBUS_CLASS2_SERVER.TXT" : "KD_PBUS_CLASS1_SERVER.TXT")));
  }
  server.reset();  // class 2 aborts its connection: the card may take one more request

  FUZZ_CHECK(std::memcmp(g.front, before.front, sizeof g.front) == 0);
  FUZZ_CHECK(std::memcmp(g.back, before.back, sizeof g.back) == 0);

  // Refused before any telegram.
  const bool refused = type > kLastDncType || axis > kPBusHighestAxis || (!class2 && !cyclic);
  if (refused) {
    FUZZ_CHECK(requests.empty());
    FUZZ_CHECK(std::memcmp(&g, &before, sizeof g) == 0);
    FUZZ_CHECK(commands == 0 && errors == (class2 ? 1u : 0u));
    FUZZ_CHECK(result == (type > kLastDncType ? ST_ILL_CMD : axis > kPBusHighestAxis ? ST_ILL_AXIS : ST_DEVICE_NOK));
    return 0;
  }
  const std::vector<uint8_t> statuses{ST_OK, ST_TIME_OUT, ST_ILL_LEN, ST_FIELDBUS_ERROR};
  FUZZ_CHECK(std::find(statuses.begin(), statuses.end(), result) != statuses.end());
  FUZZ_CHECK(errors == (result == ST_OK ? 0u : 1u));

  const uint8_t readWrite = class2 ? kMsac2mReadWrite : kMsac1ReadWrite;
  const uint8_t requestLength = *dnc::DncRequestLength(type);
  const uint8_t answerLength = *dnc::DncAnswerLength(type);
  for (const TPBusMessage& r : requests) {
    FUZZ_CHECK(r.Bytes[kPBusReceiver] == kPBusProfibusTask && r.Bytes[kPBusSender] == kPBusHostApplication);
    FUZZ_CHECK(r.Answer() == 0 && r.Error() == 0 && r.Bytes[kPBusExtension] == 0);
    if (r.Command() == readWrite) {
      FUZZ_CHECK(r.Data()[kXHdrStation] == axis + kStationOffset);
      const bool write = r.Data()[kXHdrDirection] == kXHdrWrite;
      FUZZ_CHECK(r.Ln() == (write ? kXHdrSize + kDncBlockHeaderSize + requestLength : kXHdrSize));
      FUZZ_CHECK(r.Data()[kXHdrLength] == (write ? requestLength : answerLength) + kDncBlockHeaderSize);
    } else {
      FUZZ_CHECK(class2 && (r.Command() == kMsac2mInitiate || r.Command() == kMsac2mAbort));
    }
  }

  // Only the answer's bytes change, and only with an Ok answer.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&before.params);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&g.params);
  const size_t payloadAt = offsetof(TJ5_DRV_DNC_PARAMS, SubType);
  const size_t changed = result == ST_OK ? answerLength : 0;
  FUZZ_CHECK(std::memcmp(p, b, payloadAt) == 0);
  FUZZ_CHECK(std::memcmp(p + payloadAt + changed, b + payloadAt + changed, sizeof g.params - payloadAt - changed) == 0);
  if (result == ST_OK && answerLength > 0) {
    // The answer is the payload of a read confirmation the card sent, whole.
    const uint8_t l = answerLength + kDncBlockHeaderSize;
    bool found = false;
    for (const TPBusMessage& m : delivered) {
      // What each class takes as a confirmation.
      if (class2 ? m.Command() == kMsac2mClose || m.Command() == kMsac2mAbort : m.Command() != 0) continue;
      if (m.Answer() != readWrite || m.Error() != 0 || m.Data()[kXHdrLength] != l || m.Ln() < kXHdrSize + l) continue;
      found |= std::memcmp(m.Data() + kXHdrSize + kDncBlockHeaderSize, p + payloadAt, answerLength) == 0;
    }
    FUZZ_CHECK(found);
  }
  if (result == ST_OK) {
    // A write that was confirmed without an error.
    bool confirmed = false;
    for (const TPBusMessage& m : delivered) confirmed |= m.Answer() == readWrite && m.Error() == 0;
    FUZZ_CHECK(confirmed);
  }
  return 0;
}
