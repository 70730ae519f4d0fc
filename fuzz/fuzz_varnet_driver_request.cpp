// Fuzz target: device requests as the two Varnet drivers take them, any code with any input and
// output sizes. The memory driver works on a small window file (paged with its latch guarded, or
// not); the PCI card driver on a window in memory with a simulated bus master and axes.
// Checks: a request never writes past what it returns (the exchange: past its 252 bytes) nor
// returns more than the output can take; an unknown code is ERROR_INVALID_FUNCTION; the memory
// driver reads and writes exactly the window bytes of its header, never outside the window nor
// the guarded latch, and changes nothing when it refuses; the PCI driver's exchange returns the
// answer length of the type sent with the head in place, its statistics never count more repeats
// than telegrams, and every debug record it hands out parses: its head, events of at least 14
// bytes that end exactly at the returned size, rising ticks.
//
// Input: byte 0 the window (bit 0..1: paged with the latch inside, paged with the latch on the
// last byte, not paged); then requests of [driver and code][in length u16][out capacity u16][in
// bytes]; bytes past the input are zeros.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/dnc_tables.h"
#include "fuzz/fuzz_support.h"
#include "platform/byte_order.h"
#include "sim/module_bus.h"
#include "sim/varnet_master.h"
#include "varnet/mem_driver.h"
#include "varnet/pci_card_driver.h"
#include "varnet/window_request.h"

namespace {

uint32_t gNow = 1000;
const TClockHook kSimulatedClock{[]() -> DWORD { return gNow += 3; }, [](DWORD ms) { gNow += ms; }};

constexpr uint32_t kWindowSize = 64;
constexpr uint32_t kFileTail = 32;
constexpr uint8_t kSentinel = 0xC3;

const uint32_t kCodes[] = {kWindowReadRequest,    kWindowWriteRequest,        kProfibusReadRequest,
                           kProfibusWriteRequest, kPciExchangeRequest,        kPciReadStatisticsRequest,
                           kPciClearStatisticsRequest, kPciStartDebugRequest, kPciStopDebugRequest,
                           kPciFetchDebugRequest, 0x80022018,                 0x83002404};

// The PCI card's window: the master runs whenever its area is read.
class TPolledWindow : public TDpRamWindow {
 public:
  TPolledWindow() : bytes(kMasterAreaSize, 0) {}
  bool Read(uint32_t offset, uint8_t* data, uint32_t count) override {
    if (offset > bytes.size() || count > bytes.size() - offset) return false;
    if (master) master->Poll(gNow);
    std::memcpy(data, &bytes[offset], count);
    return true;
  }
  bool Write(uint32_t offset, const uint8_t* data, uint32_t count) override {
    if (offset > bytes.size() || count > bytes.size() - offset) return false;
    std::memcpy(&bytes[offset], data, count);
    return true;
  }
  std::vector<uint8_t> bytes;
  std::unique_ptr<TSimVarnetMaster> master;
};

struct TPciSide {
  TSimModuleBus bus;
  TPolledWindow window;
  int64_t ticks = 0;
  std::unique_ptr<TPciCardDriver> driver;
  uint32_t telegrams = 0;
  int64_t lastTicks = 0;
};

void CheckMemRequest(TMemDriver& driver, std::vector<uint8_t>& model, bool latchGuarded, uint32_t latch,
                     uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  size_t returned = 77;
  const std::vector<uint8_t> before = model;
  const DWORD error = driver.Request(code, in.data(), in.size(), out.data(), out.size(), returned);
  const bool read = code == kWindowReadRequest || code == kProfibusReadRequest;
  const bool write = code == kWindowWriteRequest || code == kProfibusWriteRequest;
  if (!read && !write) {
    FUZZ_CHECK(error == ERROR_INVALID_FUNCTION);
  }
  if (error != ERROR_SUCCESS) {
    FUZZ_CHECK(returned == 0);
    FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kSentinel; }));
    return;
  }
  FUZZ_CHECK(in.size() >= kWindowHeaderSize);
  const uint32_t offset = dnc::GetU32(&in[0]), count = dnc::GetU32(&in[4]);
  FUZZ_CHECK(count <= kMaxWindowTransfer && offset <= kWindowSize && count <= kWindowSize - offset);
  if (latchGuarded && count > 0) FUZZ_CHECK(offset + count <= latch || offset >= latch + 2);
  if (read) {
    FUZZ_CHECK(returned == kWindowHeaderSize + count && returned <= out.size());
    FUZZ_CHECK(std::equal(in.begin(), in.begin() + kWindowHeaderSize, out.begin()));
    FUZZ_CHECK(std::equal(model.begin() + offset, model.begin() + offset + count, out.begin() + kWindowHeaderSize));
  } else {
    FUZZ_CHECK(returned == 0 && in.size() >= kWindowHeaderSize + count);
    std::copy(in.begin() + kWindowHeaderSize, in.begin() + kWindowHeaderSize + count, model.begin() + offset);
  }
  FUZZ_CHECK(std::all_of(out.begin() + returned, out.end(), [](uint8_t b) { return b == kSentinel; }));
}

void CheckRecord(TPciSide& s, const uint8_t* record, size_t size) {
  FUZZ_CHECK(size >= kDebugRecordHeadSize && size <= kDebugRecordMax);
  FUZZ_CHECK(dnc::GetU32(record) <= 1);
  FUZZ_CHECK(dnc::GetU32(record + 12) == 1000000 && dnc::GetU32(record + 16) == 0);
  size_t at = kDebugRecordHeadSize;
  while (at < size) {
    FUZZ_CHECK(size - at >= kDebugEventHeadSize);
    const uint16_t length = dnc::GetU16(record + at);
    FUZZ_CHECK(length >= kDebugEventHeadSize && length <= size - at);
    const uint8_t code = record[at + 2];
    FUZZ_CHECK(code >= kEventRecordingStarted && code <= kEventChecksumError);
    const int64_t ticks = dnc::GetI64(record + at + 6);
    FUZZ_CHECK(ticks >= s.lastTicks);
    s.lastTicks = ticks;
    at += length;
  }
  FUZZ_CHECK(at == size);
}

void CheckPciRequest(TPciSide& s, uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  size_t returned = 77;
  const bool wasRecording = s.driver->Recording();
  const DWORD error = s.driver->Request(code, in.data(), in.size(), out.data(), out.size(), returned);
  FUZZ_CHECK(returned <= out.size());
  const bool known = code == kPciExchangeRequest || code == kPciReadStatisticsRequest ||
                     code == kPciClearStatisticsRequest || code == kPciStartDebugRequest ||
                     code == kPciStopDebugRequest || code == kPciFetchDebugRequest;
  if (!known) FUZZ_CHECK(error == ERROR_INVALID_FUNCTION);
  size_t written = returned;
  if (code == kPciExchangeRequest && error == ERROR_SUCCESS) {
    written = kPciExchangeSize;
    const std::optional<uint8_t> answer = dnc::DncAnswerLength(in[2]);
    FUZZ_CHECK(answer && returned == *answer + kBlockHeadSize);
    FUZZ_CHECK(out[0] == in[0] && out[2] == in[2]);
  }
  if (error != ERROR_SUCCESS) FUZZ_CHECK(returned == 0);
  FUZZ_CHECK(std::all_of(out.begin() + std::min(written, out.size()), out.end(), [](uint8_t b) { return b == kSentinel; }));
  if (error != ERROR_SUCCESS) {
    if (code != kPciExchangeRequest) FUZZ_CHECK(s.driver->Recording() == wasRecording);
    return;
  }
  switch (code) {
    case kPciReadStatisticsRequest: {
      FUZZ_CHECK(returned == kPciStatisticsSize);
      const uint32_t telegrams = dnc::GetU32(&out[0]), repeats = dnc::GetU32(&out[4]);
      FUZZ_CHECK(repeats <= telegrams && telegrams >= s.telegrams);
      s.telegrams = telegrams;
      break;
    }
    case kPciClearStatisticsRequest: s.telegrams = 0; break;
    case kPciStartDebugRequest:
      FUZZ_CHECK(s.driver->Recording());
      s.lastTicks = 0;
      break;
    case kPciStopDebugRequest: FUZZ_CHECK(!s.driver->Recording()); break;
    case kPciFetchDebugRequest: CheckRecord(s, out.data(), returned); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SetClockHook(&kSimulatedClock);

  // The memory driver's window file, with a tail it must never touch.
  const std::string file = ScratchPath("window");
  std::string initial(kWindowSize + kFileTail, '\0');
  for (size_t i = 0; i < initial.size(); ++i) initial[i] = static_cast<char>(i * 5 + 3);
  WriteWholeFile(file, initial);
  std::string error;
  std::unique_ptr<TMemoryWindow> window = TMemoryWindow::OpenFile(file, kWindowSize, error);
  FUZZ_CHECK(window != nullptr);
  TMemDriverSettings settings;
  settings.MemRange = kWindowSize;
  const uint8_t mode = data[0] & 3;
  settings.UsePages = mode != 2;
  settings.LatchOffset = mode == 0 ? 40 : kWindowSize - 1;
  const bool latchGuarded = mode == 0;
  TMemDriver mem(*window, settings);
  FUZZ_CHECK(mem.Start());
  std::vector<uint8_t> model(initial.begin(), initial.begin() + kWindowSize);
  if (latchGuarded) model[40] = model[41] = 0;

  TPciSide pci;
  for (uint8_t axis = 1; axis <= 3; ++axis) pci.bus.Add(1, axis);
  TSimMasterFaults faults;
  faults.repeatEvery = 3;
  if (data[0] & 4) faults.errorNext = 2;
  if (data[0] & 8) faults.badChecksumNext = 1;
  pci.window.master = std::make_unique<TSimVarnetMaster>(std::span<uint8_t>(pci.window.bytes), pci.bus, 1, faults);
  pci.driver = std::make_unique<TPciCardDriver>(pci.window, 0, [&pci] { return pci.ticks += 7; });
  pci.driver->Start();

  size_t at = 1;
  auto next = [&](size_t i) -> uint8_t { return at + i < size ? data[at + i] : 0; };
  for (int requests = 0; at < size && requests < 64; ++requests) {
    const uint8_t which = next(0);
    const bool toPci = which & 0x80;
    const uint8_t pick = which & 0x1F;
    const uint32_t code = pick < std::size(kCodes) ? kCodes[pick] : 0x80022000u + pick * 4;
    const size_t inLength = (next(1) | next(2) << 8) % 1100;
    const size_t outCapacity = (next(3) | next(4) << 8) % (kDebugRecordMax + 64);
    at += 5;
    std::vector<uint8_t> in(inLength, 0);
    for (size_t i = 0; i < inLength && at < size; ++i) in[i] = data[at++];
    std::vector<uint8_t> out(outCapacity, kSentinel);
    if (toPci) CheckPciRequest(pci, code, in, out);
    else CheckMemRequest(mem, model, latchGuarded, settings.LatchOffset, code, in, out);
  }

  std::vector<uint8_t> now(kWindowSize);
  FUZZ_CHECK(window->Read(0, now.data(), kWindowSize));
  FUZZ_CHECK(now == model);
  window.reset();
  const std::string after = ReadWholeFile(file);
  FUZZ_CHECK(after.size() == initial.size() && after.compare(kWindowSize, kFileTail, initial, kWindowSize, kFileTail) == 0);
  SetClockHook(nullptr);
  return 0;
}
