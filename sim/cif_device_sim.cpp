// The simulated device library: the vendor library's exports over simulated cards, each on a
// DP-RAM of its own that the library works as the host would, and the test hooks.

#include "sim/cif_device_sim.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pbus/cif_device_api.h"
#include "sim/module_bus.h"
#include "sim/pbus_card.h"

// Only these are visible (cif_device_sim.map); the simulation inside stays hidden.
#define CIFSIM_EXPORT extern "C"

namespace {

// Returned by the board calls when no DevOpenDriver is outstanding; also the code by which
// DevCloseDriver refuses a close without an open.
constexpr int16_t kNoDriver = -1;
// A board number at or past the board count, or a board not marked present.
constexpr int16_t kNoBoard = -2;
constexpr int16_t kNotInitialised = -3;
// A bad argument: null pointers, wrong device, out-of-range offsets, sizes, modes or task numbers.
// Also the code for a buffer too small in DevGetMessage.
constexpr int16_t kBadArgument = -4;

// DevGetBoardInfo reports present board i at base + i × step; for example, board 2 reads 0xD0000 +
// 2 × 0x2000 = 0xD4000. Absent boards report 0.
constexpr uint32_t kBoardBaseAddress = 0xD0000;
constexpr uint32_t kBoardAddressStep = 0x2000;
// Size of each of the send and receive process images. An exchange needs offset + size ≤ 512.
constexpr size_t kProcessImageSize = 512;
constexpr size_t kTaskParameterSize = 64;
// Task numbers 1..7 are accepted; task 0 and task 8 and above are refused, so taskParameters[0] is
// never used.
constexpr uint16_t kTasks = 8;
constexpr uint16_t kDpmRead = 1, kDpmWrite = 2;
constexpr uint16_t kWatchDogTrigger = 0, kWatchDogStop = 1;
// Host states 0..1 are accepted; exchange modes 0..4 are accepted.
constexpr uint16_t kHostStates = 2;
constexpr uint16_t kExchangeModes = 5;
// A card that runs for long keeps at most this many requests for the hooks.
constexpr size_t kKeptRequests = 100000;
constexpr const char* kDriverVersion = "SIM V1.00";

// With the poll clock on, Now returns gPollTime, which each Board::Poll raises by one. Every
// timeout in milliseconds then counts polls, and the runs become repeatable.
uint32_t gPollTime = 0;
bool gPollClock = false;

uint32_t Now() {
  if (gPollClock) return gPollTime;
  using namespace std::chrono;
  // Wraps after 2^32 ms. WaitFor compares unsigned differences, so the wrap does not end a wait
  // early.
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

struct Board {
  explicit Board(TSimModuleBus& bus, uint8_t cnc) : class2(bus, cnc), class1(bus, cnc) {}

  bool present = false;
  bool initialised = false;
  // The card works on a span of this vector made in Restart, so the vector must never change its
  // size or storage.
  std::vector<uint8_t> dpRam = std::vector<uint8_t>(kPBusDpRamSize, 0);
  TSimPBusClass2Stations class2;
  TSimPBusClass1Stations class1;
  // The card borrows the raw pointer to faults; SetFaults and Restart hand it the current one
  // again.
  std::unique_ptr<TSimPBusCard> card;
  std::unique_ptr<TSimPBusFaults> faults;
  std::array<uint8_t, kProcessImageSize> sendImage{};
  std::array<uint8_t, kProcessImageSize> receiveImage{};
  std::array<std::array<uint8_t, kTaskParameterSize>, kTasks> taskParameters{};
  // Stored only; no code in this file acts on the host state or the watchdog count beyond echoing
  // it.
  uint16_t hostState = 0;
  uint16_t watchDog = 0;

  // The card starts anew on a cleared DP-RAM; a connection it had is gone.
  void Restart(bool cyclic) {
    // The old card's bytes and flags must not survive, or the new card could see a pending
    // mailbox.
    std::fill(dpRam.begin(), dpRam.end(), 0);
    class2.DropConnection();
    // MSAC1 read/write requests go to the class-1 stations; every other request goes to class 2.
    // The lambda keeps this, which works because boards live behind unique_ptr and never move.
    card = std::make_unique<TSimPBusCard>(std::span<uint8_t>(dpRam), [this](const TPBusMessage& r) {
      return r.Command() == kMsac1ReadWrite ? class1.Answer(r) : class2.Answer(r);
    });
    card->SetCyclicRunning(cyclic);
    // Re-attaches the board's fault injector, so a DevReset keeps any faults that were set.
    card->SetFaults(faults.get());
  }
  void Poll() {
    card->Poll();
    if (gPollClock) ++gPollTime;
    // Forgets the card's request log once it passes kKeptRequests, so a long run does not grow it
    // without bound.
    if (card->Requests().size() > kKeptRequests) card->ForgetRequests();
  }
  uint8_t& DeviceFlags() { return dpRam[kDeviceFlags]; }
  uint8_t& HostFlags() { return dpRam[kHostFlags]; }
  // A mailbox bit is pending while the device and host copies differ. The host toggles
  // kDeviceMailboxBit after writing a message and the card toggles its own copy once it takes it.
  // For example, both 0 means free; the host writes 1 and the mailbox is busy until the card also
  // has 1.
  bool DeviceMailboxFree() { return ((DeviceFlags() ^ HostFlags()) & kDeviceMailboxBit) == 0; }
  // True while the card has toggled kHostMailboxBit for a new message and the host has not yet
  // toggled its own copy back in DevGetMessage.
  bool HostMessageWaiting() { return ((DeviceFlags() ^ HostFlags()) & kHostMailboxBit) != 0; }
};

struct Forced {
  int16_t result;
  // When set, the forced result is returned instead of running the call. left counts the calls
  // still to force; 0 forces every call.
  uint32_t left;  // 0: every call
};

struct Driver {
  // Guards all of the state below. Exports hold it for their whole call, except while WaitFor
  // sleeps on the real clock.
  std::recursive_mutex mutex;
  std::unique_ptr<TSimModuleBus> bus;
  uint8_t cnc = 1;
  bool cyclic = true;
  // Net count of opens; nested opens need as many closes before boards are uninitialised.
  int opens = 0;
  std::vector<std::unique_ptr<Board>> boards;
  std::map<std::string, Forced> forced;

  Driver() { Reset(); }

  // An unset variable gives the fallback; a variable set to empty gives "", not the fallback.
  static std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
  }

  // Builds everything anew from the environment, dropping axes, forcings, faults and card state.
  // The Driver constructor runs it once, on the first call.
  void Reset() {
    std::lock_guard lock(mutex);
    opens = 0;
    forced.clear();
    gPollTime = 0;
    // Only the exact value "polls" turns the poll clock on.
    gPollClock = Env("CIFSIM_CLOCK", "") == "polls";
    // Base 0 also takes "0x2". The cast keeps the low 8 bits, so 257 becomes 1.
    cnc = static_cast<uint8_t>(std::strtoul(Env("CIFSIM_CNC", "1").c_str(), nullptr, 0));
    // Any value other than "0", including empty, leaves the cyclic exchange running.
    cyclic = Env("CIFSIM_CYCLIC", "1") != "0";
    // The boards' stations hold the bus: they go first.
    boards.clear();
    // The bus reads time through Now, so with the poll clock on, the axes' mode delays also count
    // polls.
    bus = std::make_unique<TSimModuleBus>([] { return Now(); });
    std::vector<std::pair<int, int>> axes;
    // If the list does not parse, no axis is added at all.
    if (ParseAxisList(Env("CIFSIM_AXES", "1:1-3"), axes)) {
      for (const auto& [c, a] : axes) bus->Add(static_cast<uint8_t>(c), static_cast<uint8_t>(a));
    }
    // A Board is made for every slot, present or not, so board indexes below kCifBoards are always
    // valid.
    for (uint16_t i = 0; i < kCifBoards; ++i) boards.push_back(std::make_unique<Board>(*bus, cnc));
    const std::string present = Env("CIFSIM_BOARDS", "0");
    // Each digit below kCifBoards marks that board present; other characters are ignored, and
    // repeats do nothing. The default "0" marks board 0 only.
    for (char ch : present) {
      if (ch >= '0' && ch < '0' + kCifBoards) boards[static_cast<size_t>(ch - '0')]->present = true;
    }
    // Must come before ParseFaults: Restart creates the card, and SetFaults calls into it.
    for (auto& b : boards) b->Restart(cyclic);
    ParseFaults(Env("CIFSIM_FAULTS", ""));
    ParseForced(Env("CIFSIM_FORCE", ""));
  }

  // Format "seed:rate"; without a colon no faults are set. The eight probability rates get the
  // same value, while slowPolls and cyclicDownPolls keep their defaults. Board i gets seed + i, so
  // "7:0.01" seeds board 0 with 7 and board 1 with 8.
  void ParseFaults(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return;
    const uint32_t seed = static_cast<uint32_t>(std::strtoul(text.substr(0, colon).c_str(), nullptr, 0));
    const double rate = std::strtod(text.substr(colon + 1).c_str(), nullptr);
    TSimPBusFaultRates r;
    r.confirmError = r.closeIndication = r.abortIndication = r.strayMessage = r.wrongLength = r.slowConfirmation =
        r.missingConfirmation = r.cyclicStop = rate;
    for (size_t i = 0; i < boards.size(); ++i) SetFaults(*boards[i], static_cast<uint32_t>(seed + i), &r);
  }

  // Comma-separated "name=result" or "name=result*count"; items without '=' are skipped, and a
  // later item for the same name wins. For example, "DevPutMessage=-5*2" makes the next two
  // DevPutMessage calls return -5. Without "*count", left stays 0 and every call is forced.
  void ParseForced(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(',', at);
      if (end == std::string::npos) end = text.size();
      const std::string item = text.substr(at, end - at);
      const size_t eq = item.find('=');
      if (eq != std::string::npos) {
        const size_t star = item.find('*', eq);
        // When there is no '*', star is npos and the length wraps to a huge value, so substr takes
        // the rest of the item.
        Forced f{static_cast<int16_t>(std::strtol(item.substr(eq + 1, star - eq - 1).c_str(), nullptr, 0)), 0};
        if (star != std::string::npos) f.left = static_cast<uint32_t>(std::strtoul(item.c_str() + star + 1, nullptr, 0));
        forced[item.substr(0, eq)] = f;
      }
      at = end + 1;
    }
  }

  // Null rates removes fault injection, and the seed is then unused. The card is told the new
  // pointer right after the old injector is released.
  static void SetFaults(Board& b, uint32_t seed, const TSimPBusFaultRates* rates) {
    b.faults = rates ? std::make_unique<TSimPBusFaults>(seed, *rates) : nullptr;
    b.card->SetFaults(b.faults.get());
  }

  // A forced result for this call of name, if one is set.
  bool Force(const char* name, int16_t& result) {
    auto it = forced.find(name);
    if (it == forced.end()) return false;
    result = it->second.result;
    // A counted entry is erased once its count runs out. For example, left 2: the first call
    // leaves 1, the second reaches 0 and erases it. Entries with left 0 stay.
    if (it->second.left != 0 && --it->second.left == 0) forced.erase(it);
    return true;
  }

  Board* PresentBoard(uint16_t board) {
    if (board >= boards.size() || !boards[board]->present) return nullptr;
    return boards[board].get();
  }
  // The board a board call works on: the driver open, the board present and initialised.
  int16_t Ready(uint16_t board, Board*& b) {
    // Checks in order: driver open, board present, board initialised. The first failing check
    // decides the code.
    if (opens == 0) return kNoDriver;
    b = PresentBoard(board);
    if (!b) return kNoBoard;
    return b->initialised ? kCifOk : kNotInitialised;
  }
};

Driver& TheDriver() {
  // Built on the first export or hook call, which also reads the environment through Reset.
  static Driver driver;
  return driver;
}

// Polls the card until done() or timeOutMs have passed (at least one poll); the lock is let go
// between polls on the real clock, while the wait sleeps.
template <class Done>
bool WaitFor(std::unique_lock<std::recursive_mutex>& lock, Board& b, uint32_t timeOutMs, Done done) {
  // The loop polls at least once: with timeOutMs 0 it polls once and returns done() then. Under
  // the poll clock each Poll adds 1, so timeOutMs 3 allows exactly three polls before false.
  const uint32_t start = Now();
  for (;;) {
    b.Poll();
    if (done()) return true;
    if (Now() - start >= timeOutMs) return false;
    if (!gPollClock) {
      // Letting go of the lock lets other threads, including the hooks, run during the wait. Under
      // the poll clock the loop spins without sleeping and keeps the lock.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
  }
}

// Written as size ≤ limit − offset after checking offset ≤ limit, so no sum can overflow. For
// example, offset 500 with limit 512 allows size 12 but not 13.
bool InRange(uint32_t offset, uint32_t size, size_t limit) { return offset <= limit && size <= limit - offset; }

}  // namespace

// Declares d and the unique_lock in the caller's scope; WaitFor needs the unique_lock to let go. A
// forced result returns before any other check, even the open check.
#define CIFSIM_CALL(name)                          \
  Driver& d = TheDriver();                         \
  std::unique_lock<std::recursive_mutex> lock(d.mutex); \
  if (int16_t forcedResult; d.Force(name, forcedResult)) return forcedResult

// Also declares b, which is non-null only when Ready passed; otherwise Ready's error code is
// returned.
#define CIFSIM_BOARD_CALL(name, board) \
  CIFSIM_CALL(name);                   \
  Board* b = nullptr;                  \
  if (const int16_t ready = d.Ready(board, b); ready != kCifOk) return ready

CIFSIM_EXPORT int16_t DevOpenDriver(uint16_t device) {
  CIFSIM_CALL("DevOpenDriver");
  // Each successful open raises the count; the device number must be kCifDriverDevice.
  if (device != kCifDriverDevice) return kBadArgument;
  ++d.opens;
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevCloseDriver(uint16_t device) {
  CIFSIM_CALL("DevCloseDriver");
  if (device != kCifDriverDevice) return kBadArgument;
  if (d.opens == 0) return kNoDriver;
  // The last close ends every board's use.
  if (--d.opens == 0) {
    for (auto& b : d.boards) b->initialised = false;
  }
  return kCifOk;
}

// The open check comes before argument checks. Exactly kCifBoardInfoSize bytes are written, even
// when size is larger.
CIFSIM_EXPORT int16_t DevGetBoardInfo(uint16_t device, uint16_t size, void* info) {
  CIFSIM_CALL("DevGetBoardInfo");
  if (d.opens == 0) return kNoDriver;
  if (device != kCifDriverDevice || size < kCifBoardInfoSize || !info) return kBadArgument;
  TCifBoardInfo bi;
  bi.driverVersion = kDriverVersion;
  for (uint16_t i = 0; i < kCifBoards; ++i) {
    bi.boards[i].number = i;
    bi.boards[i].present = d.boards[i]->present;
    bi.boards[i].address = d.boards[i]->present ? kBoardBaseAddress + i * kBoardAddressStep : 0;
    bi.boards[i].irq = 0;
  }
  uint8_t bytes[kCifBoardInfoSize];
  EncodeCifBoardInfo(bi, bytes);
  std::memcpy(info, bytes, sizeof bytes);
  return kCifOk;
}

// Needs only an open driver and a present board; initialising twice is harmless, and the address
// is ignored.
CIFSIM_EXPORT int16_t DevInitBoard(uint16_t board, void* /*address*/) {
  CIFSIM_CALL("DevInitBoard");
  if (d.opens == 0) return kNoDriver;
  Board* b = d.PresentBoard(board);
  if (!b) return kNoBoard;
  b->initialised = true;
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevExitBoard(uint16_t board) {
  CIFSIM_BOARD_CALL("DevExitBoard", board);
  b->initialised = false;
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevGetInfo(uint16_t board, uint16_t area, uint16_t size, void* info) {
  CIFSIM_BOARD_CALL("DevGetInfo", board);
  // Only the cyclic-state area is known. The copy is min(size, kCifCyclicStateSize) bytes, and the
  // rest of the caller's buffer is left as it was.
  if (area != kCifInfoCyclicState || size == 0 || !info) return kBadArgument;
  b->Poll();
  uint8_t state[kCifCyclicStateSize] = {};
  state[0] = b->card->CyclicRunning() ? kCifCyclicRunning : 0;
  std::memcpy(info, state, std::min<size_t>(size, sizeof state));
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevGetMBXState(uint16_t board, uint16_t* deviceState, uint16_t* hostState) {
  CIFSIM_BOARD_CALL("DevGetMBXState", board);
  if (!deviceState || !hostState) return kBadArgument;
  // Polls first, so the flags reflect what the card has done by now.
  b->Poll();
  *deviceState = b->DeviceMailboxFree() ? 0 : 1;
  *hostState = b->HostMessageWaiting() ? kCifHostMailboxFull : 0;
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevPutMessage(uint16_t board, const void* message, uint32_t timeOutMs) {
  CIFSIM_BOARD_CALL("DevPutMessage", board);
  if (!message) return kBadArgument;
  const auto* m = static_cast<const uint8_t*>(message);
  // Waits for the card to take any earlier message; on timeout nothing is written.
  if (!WaitFor(lock, *b, timeOutMs, [b] { return b->DeviceMailboxFree(); })) return kCifTimeOut;
  // Copies header plus the length byte's count, so at most kPBusHeaderSize + 255 bytes are read
  // from message.
  std::copy_n(m, kPBusHeaderSize + m[kPBusLn], b->dpRam.begin() + kDeviceMailbox);
  // Toggling hands the message to the card; the poll right after lets it pick the message up
  // within this call.
  b->HostFlags() ^= kDeviceMailboxBit;
  b->Poll();
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevGetMessage(uint16_t board, uint16_t size, void* message, uint32_t timeOutMs) {
  CIFSIM_BOARD_CALL("DevGetMessage", board);
  if (!message || size < kPBusHeaderSize) return kBadArgument;
  if (!WaitFor(lock, *b, timeOutMs, [b] { return b->HostMessageWaiting(); })) return kCifTimeOut;
  const size_t length = kPBusHeaderSize + b->dpRam[kHostMailbox + kPBusLn];
  // A buffer too small leaves the message where it is.
  if (length > size) return kBadArgument;
  std::copy_n(b->dpRam.begin() + kHostMailbox, length, static_cast<uint8_t*>(message));
  // Toggling back acknowledges the message and frees the host mailbox for the card's next one.
  b->HostFlags() ^= kHostMailboxBit;
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevPutTaskParameter(uint16_t board, uint16_t task, uint16_t size, const void* parameter) {
  CIFSIM_BOARD_CALL("DevPutTaskParameter", board);
  if (task == 0 || task >= kTasks || size > kTaskParameterSize || !parameter) return kBadArgument;
  std::array<uint8_t, kTaskParameterSize>& p = b->taskParameters[task];
  // Zeroing first makes a short parameter read back with a zero tail; for example, size 10 leaves
  // bytes 10..63 at 0.
  p.fill(0);
  std::memcpy(p.data(), parameter, size);
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevGetTaskParameter(uint16_t board, uint16_t task, uint16_t size, void* parameter) {
  CIFSIM_BOARD_CALL("DevGetTaskParameter", board);
  if (task == 0 || task >= kTasks || size > kTaskParameterSize || !parameter) return kBadArgument;
  // Returns size bytes of what was put, or zeros for a task never written.
  std::memcpy(parameter, b->taskParameters[task].data(), size);
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevGetTaskState(uint16_t board, uint16_t task, uint16_t size, void* state) {
  CIFSIM_BOARD_CALL("DevGetTaskState", board);
  if (task == 0 || task >= kTasks || size == 0 || size > kTaskParameterSize || !state) return kBadArgument;
  // Byte 0: the task runs (every task of an initialised board does); byte 1: the cyclic exchange.
  uint8_t s[kTaskParameterSize] = {1, static_cast<uint8_t>(b->card->CyclicRunning() ? 1 : 0)};
  std::memcpy(state, s, size);
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevReset(uint16_t board, uint16_t /*mode*/, uint32_t /*timeOutMs*/) {
  CIFSIM_BOARD_CALL("DevReset", board);
  // Uses the driver's cyclic default, so a state set by CifSimSetCyclicRunning is lost.
  // Initialisation, process images and task parameters survive the reset.
  b->Restart(d.cyclic);
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevSetHostState(uint16_t board, uint16_t mode, uint32_t /*timeOutMs*/) {
  CIFSIM_BOARD_CALL("DevSetHostState", board);
  if (mode >= kHostStates) return kBadArgument;
  b->hostState = mode;
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevTriggerWatchDog(uint16_t board, uint16_t function, uint16_t* deviceWatchDog) {
  CIFSIM_BOARD_CALL("DevTriggerWatchDog", board);
  if (!deviceWatchDog) return kBadArgument;
  if (function == kWatchDogTrigger) {
    // The count is 16 bits and wraps from 65535 to 0.
    ++b->watchDog;
  } else if (function == kWatchDogStop) {
    b->watchDog = 0;
  } else {
    return kBadArgument;
  }
  // The card answers with the host's count.
  *deviceWatchDog = b->watchDog;
  return kCifOk;
}

namespace {

// The stations give back as inputs what they were sent as outputs, while the cyclic exchange runs.
int16_t ExchangeIO(Board& b, uint16_t sendOffset, uint16_t sendSize, const void* sendData, uint16_t receiveOffset,
                   uint16_t receiveSize, void* receiveData) {
  // Every argument is checked before any copy, so a refused call changes neither image. A size of
  // 0 allows a null pointer.
  if (!InRange(sendOffset, sendSize, kProcessImageSize) || !InRange(receiveOffset, receiveSize, kProcessImageSize) ||
      (sendSize && !sendData) || (receiveSize && !receiveData)) {
    return kBadArgument;
  }
  if (sendSize) std::memcpy(b.sendImage.data() + sendOffset, sendData, sendSize);
  b.Poll();
  // While the exchange is stopped, the receive image keeps the values of the last running
  // exchange.
  if (b.card->CyclicRunning()) b.receiveImage = b.sendImage;
  if (receiveSize) std::memcpy(receiveData, b.receiveImage.data() + receiveOffset, receiveSize);
  return kCifOk;
}

}  // namespace

CIFSIM_EXPORT int16_t DevExchangeIO(uint16_t board, uint16_t sendOffset, uint16_t sendSize, const void* sendData,
                                    uint16_t receiveOffset, uint16_t receiveSize, void* receiveData,
                                    uint32_t /*timeOutMs*/) {
  CIFSIM_BOARD_CALL("DevExchangeIO", board);
  return ExchangeIO(*b, sendOffset, sendSize, sendData, receiveOffset, receiveSize, receiveData);
}

CIFSIM_EXPORT int16_t DevExchangeIOEx(uint16_t board, uint16_t mode, uint16_t sendOffset, uint16_t sendSize,
                                      const void* sendData, uint16_t receiveOffset, uint16_t receiveSize,
                                      void* receiveData, uint32_t /*timeOutMs*/) {
  CIFSIM_BOARD_CALL("DevExchangeIOEx", board);
  // The mode is only range-checked; every accepted mode behaves like DevExchangeIO.
  if (mode >= kExchangeModes) return kBadArgument;
  return ExchangeIO(*b, sendOffset, sendSize, sendData, receiveOffset, receiveSize, receiveData);
}

CIFSIM_EXPORT int16_t DevExchangeIOErr(uint16_t board, uint16_t sendOffset, uint16_t sendSize, const void* sendData,
                                       uint16_t receiveOffset, uint16_t receiveSize, void* receiveData,
                                       uint8_t* commState, uint32_t /*timeOutMs*/) {
  CIFSIM_BOARD_CALL("DevExchangeIOErr", board);
  if (!commState) return kBadArgument;
  const int16_t result = ExchangeIO(*b, sendOffset, sendSize, sendData, receiveOffset, receiveSize, receiveData);
  *commState = b->card->CyclicRunning() ? 1 : 0;
  return result;
}

CIFSIM_EXPORT int16_t DevReadSendData(uint16_t board, uint16_t offset, uint16_t size, void* data) {
  CIFSIM_BOARD_CALL("DevReadSendData", board);
  // Reads back the host's send image without polling the card.
  if (!InRange(offset, size, kProcessImageSize) || (size && !data)) return kBadArgument;
  if (size) std::memcpy(data, b->sendImage.data() + offset, size);
  return kCifOk;
}

CIFSIM_EXPORT int16_t DevReadWriteDPMRaw(uint16_t board, uint16_t mode, uint16_t offset, uint16_t size, void* data) {
  CIFSIM_BOARD_CALL("DevReadWriteDPMRaw", board);
  if (!InRange(offset, size, kPBusDpRamSize) || (size && !data)) return kBadArgument;
  // A read polls first so it sees the card's latest bytes; a write polls after so the card reacts
  // to it within the call. The range check comes before the mode check.
  if (mode == kDpmRead) {
    b->Poll();
    if (size) std::memcpy(data, b->dpRam.data() + offset, size);
  } else if (mode == kDpmWrite) {
    if (size) std::memcpy(b->dpRam.data() + offset, data, size);
    b->Poll();
  } else {
    return kBadArgument;
  }
  return kCifOk;
}

// The test hooks.

CIFSIM_EXPORT void CifSimReset() { TheDriver().Reset(); }

// The hooks lock directly, so forced results and the open check never apply to them. Turning the
// clock on keeps the current gPollTime.
CIFSIM_EXPORT void CifSimUsePollClock(int on) {
  std::lock_guard lock(TheDriver().mutex);
  gPollClock = on != 0;
}

CIFSIM_EXPORT int16_t CifSimSetBoardPresent(uint16_t board, int present) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  if (board >= d.boards.size()) return kNoBoard;
  d.boards[board]->present = present != 0;
  // A board made absent also loses its initialisation, so it needs DevInitBoard again once
  // present.
  if (!present) d.boards[board]->initialised = false;
  return kCifOk;
}

CIFSIM_EXPORT int16_t CifSimAddAxis(uint8_t cnc, uint8_t axis) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  // Adds to the shared bus, so the axis answers on every board.
  d.bus->Add(cnc, axis);
  return kCifOk;
}

CIFSIM_EXPORT int16_t CifSimSetCyclicRunning(uint16_t board, int running) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  if (board >= d.boards.size()) return kNoBoard;
  // Lasts only until the board's next Restart, which applies the driver's cyclic default again.
  d.boards[board]->card->SetCyclicRunning(running != 0);
  return kCifOk;
}

CIFSIM_EXPORT int16_t CifSimSetFaults(uint16_t board, uint32_t seed, const TCifSimFaultRates* rates) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  if (board >= d.boards.size()) return kNoBoard;
  if (!rates) {
    // Null rates removes injection on this board only.
    Driver::SetFaults(*d.boards[board], seed, nullptr);
    return kCifOk;
  }
  TSimPBusFaultRates r;
  r.confirmError = rates->confirmError;
  r.closeIndication = rates->closeIndication;
  r.abortIndication = rates->abortIndication;
  r.strayMessage = rates->strayMessage;
  r.wrongLength = rates->wrongLength;
  r.slowConfirmation = rates->slowConfirmation;
  r.missingConfirmation = rates->missingConfirmation;
  r.cyclicStop = rates->cyclicStop;
  r.slowPolls = rates->slowPolls;
  r.cyclicDownPolls = rates->cyclicDownPolls;
  Driver::SetFaults(*d.boards[board], seed, &r);
  return kCifOk;
}

CIFSIM_EXPORT int16_t CifSimInjected(uint16_t board, TCifSimFaultCounts* counts) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  // An unknown board gives kBadArgument here, unlike the other hooks, which give kNoBoard.
  if (board >= d.boards.size() || !counts) return kBadArgument;
  *counts = {};
  if (const TSimPBusFaults* f = d.boards[board]->faults.get()) {
    const TSimPBusFaults::TCounts& n = f->Injected();
    *counts = {n.confirmErrors, n.closes, n.aborts, n.strays, n.wrongLengths, n.slow, n.missing, n.cyclicStops};
  }
  return kCifOk;
}

CIFSIM_EXPORT int16_t CifSimForceResult(const char* name, int16_t result, uint32_t count) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  if (!name) return kBadArgument;
  // The name must match the string the export passes to CIFSIM_CALL. Count 0 forces every call,
  // and the entry replaces any earlier one.
  d.forced[name] = Forced{result, count};
  return kCifOk;
}

CIFSIM_EXPORT int16_t CifSimFailWrites(uint16_t board, int count, uint8_t f, uint8_t ec1, uint8_t ec2) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  if (board >= d.boards.size()) return kNoBoard;
  // Both station classes get the same setting, so writes fail whichever class answers.
  d.boards[board]->class1.FailWrites(count, f, ec1, ec2);
  d.boards[board]->class2.FailWrites(count, f, ec1, ec2);
  return kCifOk;
}

CIFSIM_EXPORT int16_t CifSimShortenReads(uint16_t board, int count) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  if (board >= d.boards.size()) return kNoBoard;
  d.boards[board]->class1.ShortenReads(count);
  d.boards[board]->class2.ShortenReads(count);
  return kCifOk;
}

CIFSIM_EXPORT int16_t CifSimIndicate(uint16_t board, const uint8_t* message) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  if (board >= d.boards.size() || !message) return kBadArgument;
  TPBusMessage m;
  // Copies header plus the message's length byte, as DevPutMessage does.
  std::copy_n(message, kPBusHeaderSize + message[kPBusLn], m.Bytes);
  // The card's own close ends its connection.
  if (m.Command() == kMsac2mClose) d.boards[board]->class2.CloseOnOwn();
  d.boards[board]->card->Indicate(m);
  return kCifOk;
}

CIFSIM_EXPORT uint32_t CifSimRequestCount(uint16_t board) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  if (board >= d.boards.size()) return 0;
  // Counts requests since the card last forgot its log in Board::Poll.
  return static_cast<uint32_t>(d.boards[board]->card->Requests().size());
}

CIFSIM_EXPORT int16_t CifSimRequest(uint16_t board, uint32_t index, uint8_t* bytes, uint16_t size) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  if (board >= d.boards.size() || !bytes) return kBadArgument;
  const std::vector<TPBusMessage>& requests = d.boards[board]->card->Requests();
  // Refuses an index past the log or a buffer smaller than the request. On success the result is
  // the byte count.
  if (index >= requests.size() || requests[index].Size() > size) return kBadArgument;
  std::copy_n(requests[index].Bytes, requests[index].Size(), bytes);
  return static_cast<int16_t>(requests[index].Size());
}

CIFSIM_EXPORT int16_t CifSimBusInData(uint8_t cnc, uint8_t axis, uint8_t* bytes) {
  Driver& d = TheDriver();
  std::lock_guard lock(d.mutex);
  TSimAxisModule* m = d.bus->Find(cnc, axis);
  // A missing axis and a null buffer both give kNoBoard; otherwise all 16 bytes of the axis's
  // bus-in data are copied.
  if (!m || !bytes) return kNoBoard;
  std::copy(m->BusInData().begin(), m->BusInData().end(), bytes);
  return kCifOk;
}

// The exports have the types the servers call them through.
static_assert(std::is_same_v<decltype(&DevOpenDriver), TDevOpenDriver>);
static_assert(std::is_same_v<decltype(&DevCloseDriver), TDevCloseDriver>);
static_assert(std::is_same_v<decltype(&DevGetBoardInfo), TDevGetBoardInfo>);
static_assert(std::is_same_v<decltype(&DevGetInfo), TDevGetInfo>);
static_assert(std::is_same_v<decltype(&DevInitBoard), TDevInitBoard>);
static_assert(std::is_same_v<decltype(&DevExitBoard), TDevExitBoard>);
static_assert(std::is_same_v<decltype(&DevGetMBXState), TDevGetMBXState>);
static_assert(std::is_same_v<decltype(&DevPutMessage), TDevPutMessage>);
static_assert(std::is_same_v<decltype(&DevGetMessage), TDevGetMessage>);
static_assert(std::is_same_v<decltype(&DevPutTaskParameter), TDevPutTaskParameter>);
static_assert(std::is_same_v<decltype(&DevGetTaskParameter), TDevGetTaskParameter>);
static_assert(std::is_same_v<decltype(&DevGetTaskState), TDevGetTaskState>);
static_assert(std::is_same_v<decltype(&DevReset), TDevReset>);
static_assert(std::is_same_v<decltype(&DevSetHostState), TDevSetHostState>);
static_assert(std::is_same_v<decltype(&DevTriggerWatchDog), TDevTriggerWatchDog>);
static_assert(std::is_same_v<decltype(&DevExchangeIO), TDevExchangeIO>);
static_assert(std::is_same_v<decltype(&DevExchangeIOEx), TDevExchangeIOEx>);
static_assert(std::is_same_v<decltype(&DevExchangeIOErr), TDevExchangeIOErr>);
static_assert(std::is_same_v<decltype(&DevReadSendData), TDevReadSendData>);
static_assert(std::is_same_v<decltype(&DevReadWriteDPMRaw), TDevReadWriteDPMRaw>);
static_assert(std::is_same_v<decltype(&CifSimReset), TCifSimResetFn>);
static_assert(std::is_same_v<decltype(&CifSimSetFaults), TCifSimSetFaultsFn>);
static_assert(std::is_same_v<decltype(&CifSimForceResult), TCifSimForceResultFn>);
static_assert(std::is_same_v<decltype(&CifSimRequest), TCifSimRequestFn>);
