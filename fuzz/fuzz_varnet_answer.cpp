// Fuzz target: what the ISA server reads from the DP-RAM while it runs a DNC command. The input
// chooses the options (checksum, read-back check, a second master, the DNC trace), the command's
// head (any DNC type, any axis), an access of the window that fails, a change the DP-RAM makes to
// the request it holds, the control words the master shows one read after the other, its
// counters and the answer block it leaves. The clock is simulated, so waits end at once.
// Checks: only the chosen master's area is touched; the request block has its layout and is the
// only block written; the control word is set to "pending" once, after the block and never after
// a read-back that differs; nothing outside the block's bytes changes; the status is one the
// exchange can give for what the window did; an Ok answer carries the type sent and a right
// checksum; the counters are the master's; commands and errors count right.
//
// Input: flags, type, axis, sub-type, count, failing access (0 = none), read-back change, n, then
// n control words (u16), the master's two counters (u32 each), the answer block.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/dnc_tables.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/guarded_params.h"
#include "platform/byte_order.h"
#include "varnet/varnet_server.h"

namespace {

uint32_t gNow = 1000;
const TClockHook kSimulatedClock{[]() -> DWORD { return gNow += 3; }, [](DWORD ms) { gNow += ms; }};

constexpr uint32_t kWindowSize = 0x1000;
constexpr uint32_t kArea2 = 0x800;

struct TAccess {
  bool write;
  uint32_t offset, count;
  std::vector<uint8_t> bytes;
  bool failed;
};

// The window and a master scripted by the input: each read of a control word shows the next one
// of the script; when the server sets "pending", the answer block and the counters appear.
struct TScript {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kWindowSize, 0);
  std::vector<uint16_t> ctrl;
  size_t nextCtrl = 0;
  std::vector<uint8_t> answer;
  uint8_t counters[8] = {};
  uint32_t failAccess = 0;  // 1-based, 0: none
  uint8_t readBackChange = 0;
  bool pending = false;
  std::vector<TAccess> accesses;
  bool sawNoMaster = false;
};
TScript* gScript = nullptr;

class TScriptedWindow : public TDpRamWindow {
 public:
  bool Read(uint32_t offset, uint8_t* data, uint32_t count) override {
    TScript& s = *gScript;
    const bool fail = s.failAccess == s.accesses.size() + 1;
    FUZZ_CHECK(offset <= kWindowSize && count <= kWindowSize - offset);
    if ((offset == 0 || offset == kArea2) && count == 2 && s.nextCtrl < s.ctrl.size()) {
      dnc::PutU16(&s.bytes[offset], s.ctrl[s.nextCtrl++]);
      if (dnc::GetU16(&s.bytes[offset]) == kCtrlNoMaster) s.sawNoMaster = true;
    }
    if (!fail) {
      std::memcpy(data, &s.bytes[offset], count);
      // A DP-RAM that does not hold what was written, seen by the read-back only.
      if (!s.pending && (offset & 0x7FF) == kDncBlockOffset && count > 0) data[0] ^= s.readBackChange;
    }
    s.accesses.push_back({false, offset, count, std::vector<uint8_t>(data, data + (fail ? 0 : count)), fail});
    return !fail;
  }
  bool Write(uint32_t offset, const uint8_t* data, uint32_t count) override {
    TScript& s = *gScript;
    const bool fail = s.failAccess == s.accesses.size() + 1;
    FUZZ_CHECK(offset <= kWindowSize && count <= kWindowSize - offset);
    s.accesses.push_back({true, offset, count, std::vector<uint8_t>(data, data + count), fail});
    if (fail) return false;
    std::memcpy(&s.bytes[offset], data, count);
    if ((offset & 0x7FF) == kDncCtrlOffset && count == 2 && (data[0] & kCtrlStateMask) == kCtrlPending) {
      s.pending = true;
      const uint32_t area = offset & ~0x7FFu;
      std::copy(s.answer.begin(), s.answer.end(), s.bytes.begin() + area + kDncBlockOffset);
      std::memcpy(&s.bytes[area + kMasterTelegramsOffset], s.counters, 8);
    }
    return true;
  }
};

void Prepare() {
  static bool done = [] {
    UsePrivateObjectsAndRegistry();
    SetClockHook(&kSimulatedClock);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  Prepare();
  const uint8_t flags = data[0];
  const bool checksum = flags & 1, readBack = flags & 2, master2 = flags & 4, traced = flags & 8;
  TScript script;
  gScript = &script;
  script.failAccess = data[5];
  script.readBackChange = data[6];
  const size_t n = data[7] & 15;
  size_t at = 8;
  for (size_t i = 0; i < n && at + 2 <= size; ++i, at += 2) script.ctrl.push_back(dnc::GetU16(data + at));
  if (at + 8 <= size) {
    std::memcpy(script.counters, data + at, 8);
    at += 8;
  }
  // The answer block cannot reach the counters.
  script.answer.assign(data + at, data + std::min(size, at + (kMasterTelegramsOffset - kDncBlockOffset)));

  TVarnetCardConfig config;
  config.MemRange = kWindowSize;
  config.Varnet2Start = master2 ? config.MemAddress + kArea2 : 0;
  config.UseChecksum = checksum;
  config.DpRamCheckEnable = readBack;
  TVarnetLink link;
  link.OpenWindow = [](std::string&) { return std::make_unique<TScriptedWindow>(); };
  const std::string program = ScratchPath("dncvarnet");
  TVarnetServer server(kVarnetMaxLength, config, program.c_str(), ScratchPath("TracePciVarnet.txt").c_str(), link);
  FUZZ_CHECK(server.Init() == INIT_OK);
  if (traced) FUZZ_CHECK(server.StartTrace(0xFFFF));
  script.accesses.clear();  // Init's control words

  TGuarded g = GuardedParams(data[1], data[2], data[3], data[4]);
  const TGuarded before = g;
  const uint8_t type = data[1], axis = data[2];
  const uint8_t sequence = TVarnetServer::SequenceNumber();

  const uint8_t result = server.DNC_Command(g.params);
  const TVarnetStatistics stats = server.ReadStatistics();
  if (traced) server.StopTrace();

  const uint8_t* b = reinterpret_cast<const uint8_t*>(&before.params);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&g.params);
  FUZZ_CHECK(std::memcmp(g.front, before.front, sizeof g.front) == 0);
  FUZZ_CHECK(std::memcmp(g.back, before.back, sizeof g.back) == 0);
  FUZZ_CHECK(p[0] == b[0] && p[1] == b[1]);

  const std::optional<uint8_t> requestLength = dnc::DncRequestLength(type);
  const std::optional<uint8_t> answerLength = dnc::DncAnswerLength(type);
  if (!requestLength || (type == LadeFunktion && data[3] == F_Set_Terminal_Mode)) {
    FUZZ_CHECK(result == (requestLength ? ST_OK : ST_ILL_CMD));
    FUZZ_CHECK(script.accesses.empty());
    FUZZ_CHECK(std::memcmp(&g, &before, sizeof g) == 0);
    FUZZ_CHECK(stats.Commands == 0 && stats.Errors == 0);
    FUZZ_CHECK(TVarnetServer::SequenceNumber() == sequence);
    return 0;
  }
  FUZZ_CHECK(stats.Commands == 1);
  FUZZ_CHECK(stats.Errors == (result == ST_OK ? 0u : 1u));
  FUZZ_CHECK(TVarnetServer::SequenceNumber() == static_cast<uint8_t>(sequence + 1));
  const std::vector<uint8_t> statuses{ST_OK, ST_ILL_CMD, ST_TIME_OUT, ST_ILL_LEN, ST_UNDEF, ST_DEVICE_NOK,
                                      ST_FIELDBUS_ERROR};
  FUZZ_CHECK(std::find(statuses.begin(), statuses.end(), result) != statuses.end());

  // Only the chosen master's area.
  const uint32_t area = master2 && axis >= 32 && axis != 255 ? kArea2 : 0;
  for (const TAccess& a : script.accesses) FUZZ_CHECK(a.offset >= area && a.offset + a.count <= area + kMasterAreaSize);

  // The request block: one write of it, its layout, and the pending control word once, after it.
  const size_t blockLength = *requestLength + kBlockHeadSize + (checksum ? 2 : 0);
  int blockWrite = -1, ctrlWrite = -1;
  bool anyFailure = false;
  for (size_t i = 0; i < script.accesses.size(); ++i) {
    const TAccess& a = script.accesses[i];
    anyFailure |= a.failed;
    if (!a.write) continue;
    if (a.offset == area + kDncBlockOffset) {
      FUZZ_CHECK(blockWrite < 0);
      blockWrite = static_cast<int>(i);
      FUZZ_CHECK(a.count == blockLength);
      FUZZ_CHECK(a.bytes[0] == static_cast<uint8_t>(axis + 2) && a.bytes[1] == 1 && a.bytes[2] == type &&
                 a.bytes[3] == sequence);
      FUZZ_CHECK(std::equal(b + 6, b + 6 + *requestLength, a.bytes.begin() + 4));
      if (checksum) {
        uint8_t sum = 0;
        for (size_t k = 0; k < blockLength - 2; ++k) sum = static_cast<uint8_t>(sum + a.bytes[k]);
        FUZZ_CHECK(a.bytes[blockLength - 2] == sum);
      }
    } else if (a.offset == area + kDncCtrlOffset) {
      FUZZ_CHECK(ctrlWrite < 0 && blockWrite >= 0);
      ctrlWrite = static_cast<int>(i);
      FUZZ_CHECK(a.count == 2 && dnc::GetU16(a.bytes.data()) == (checksum ? 0x81 : 0x01));
    } else {
      FUZZ_CHECK(a.offset == area + kMasterTelegramsOffset && a.count == 8);  // the counters cleared
    }
  }
  // A read-back that differs stops the command before the control word.
  if (readBack && script.readBackChange != 0 && blockWrite >= 0 && !script.accesses[blockWrite].failed) {
    const TAccess& back = script.accesses.at(blockWrite + 1);
    FUZZ_CHECK(!back.write && back.offset == area + kDncBlockOffset && back.count == blockLength);
    if (!back.failed) FUZZ_CHECK(ctrlWrite < 0 && result == ST_DEVICE_NOK);
  }

  // Only the block's bytes change: the request block built in place, the answer read back.
  const size_t answerRead = *answerLength + kBlockHeadSize + 2;
  const size_t touched = 2 + std::max(blockLength, answerRead);
  FUZZ_CHECK(touched < sizeof g.params && std::memcmp(p + touched, b + touched, sizeof g.params - touched) == 0);

  if (!anyFailure) FUZZ_CHECK(result != ST_UNDEF && result != ST_ILL_LEN);
  if (result == ST_DEVICE_NOK) FUZZ_CHECK(script.sawNoMaster || (readBack && script.readBackChange != 0));
  if (result == ST_ILL_CMD) FUZZ_CHECK(p[4] != type);
  if (result == ST_FIELDBUS_ERROR) FUZZ_CHECK(checksum);
  if (result == ST_OK) {
    FUZZ_CHECK(ctrlWrite >= 0);
    FUZZ_CHECK(p[4] == type);
    const size_t a = *answerLength + kBlockHeadSize;
    FUZZ_CHECK(std::equal(script.answer.begin(), script.answer.begin() + std::min(a, script.answer.size()), p + 2));
    const uint16_t ctrl = dnc::GetU16(&script.bytes[area]);
    if (checksum && (ctrl & kCtrlChecksum)) {
      uint8_t sum = 0;
      for (size_t k = 0; k < a; ++k) sum = static_cast<uint8_t>(sum + p[2 + k]);
      FUZZ_CHECK(p[2 + a] == sum);
    }
  }
  // The counters are the master's, read last (0 when that read failed).
  const TAccess& last = script.accesses.back();
  FUZZ_CHECK(!last.write && last.offset == area + kMasterTelegramsOffset && last.count == 8);
  if (last.failed) {
    FUZZ_CHECK(stats.TelegramsSent == 0 && stats.Repeats == 0);
  } else {
    FUZZ_CHECK(stats.TelegramsSent == dnc::GetU32(&last.bytes[0]) && stats.Repeats == dnc::GetU32(&last.bytes[4]));
  }
  return 0;
}
