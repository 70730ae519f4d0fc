// The client half of the command channel. The sequence per command: wait for a free-slot unit
// ("_CMD_FREE"), take "_ALLOC_CMD", fill a free slot (process id, completion event, record),
// mark it submitted, release the mutex, signal "_CMD_VALID", wait for the completion event,
// then under the mutex take the answer, free the slot and give the unit back.
// Completion events come from a pool; an event that may still be signalled late is dropped.

#include "client/dnc_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/cmd_list.h"
#include "core/dnc_record.h"
#include "core/dnc_server.h"
#include "platform/object_names.h"
#include "platform/shared_memory.h"
#include "platform/waitable_object.h"

namespace {

thread_local uint32_t tLastError = 0;
constexpr uint32_t kServerCheckMs = 200;  // how often a waiting client checks that its server lives
constexpr uint32_t kFirstServerCheckMs = 20;  // the first check after a command was submitted

// Milliseconds left of a time-out that started at `start`.
uint32_t Remaining(uint32_t start, uint32_t timeoutMs) {
  if (timeoutMs == INFINITE) return INFINITE;
  uint32_t used = GetTickCount() - start;
  return used >= timeoutMs ? 0 : timeoutMs - used;
}

}  // namespace

struct DncClient {
  std::string name;
  TSharedMemory map;
  TEvent valid;
  TSemaphore free;
  TMutex alloc;
  uint8_t* list = nullptr;
  uint16_t slots = 0;
  uint32_t pid = GetCurrentProcessId();
  std::mutex poolLock;
  std::vector<HANDLE> pool;  // completion events not in use
  std::atomic<uint16_t> nextSlot{0};
  uint32_t spinUs = WaitSpinMicroseconds();  // how long the wait for an answer polls first

  explicit DncClient(const std::string& n)
      : name(n),
        map((n + kMapSuffix).c_str()),
        valid((n + kValidSuffix).c_str()),
        free((n + kFreeSuffix).c_str()),
        alloc((n + kAllocSuffix).c_str()) {}

  ~DncClient() {
    for (HANDLE h : pool) CloseHandle(h);
  }

  HANDLE TakeEvent() {
    {
      std::lock_guard<std::mutex> g(poolLock);
      if (!pool.empty()) {
        HANDLE h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    return CreateEventA(nullptr, false, false, nullptr);
  }

  void GiveEvent(HANDLE h) {
    std::lock_guard<std::mutex> g(poolLock);
    pool.push_back(h);
  }

  uint8_t* Slot(uint16_t i) { return SlotPtr(list, i); }

  // Frees answered slots whose client died before taking the answer; it never gave its unit back.
  void SweepDeadClients() { dnc::FreeDeadClientSlots(list, slots, free); }

  // Under the mutex: a free slot, or -1.
  int FindFreeSlot() {
    uint16_t start = nextSlot.fetch_add(1, std::memory_order_relaxed) % slots;
    for (uint16_t n = 0; n < slots; ++n) {
      uint16_t i = static_cast<uint16_t>((start + n) % slots);
      if (dnc::LoadSlotState(Slot(i)) == CMD_FREE_SLOT) return i;
    }
    return -1;
  }

  // Under the mutex: true when no other command waits or runs. Only then is an answer likely
  // within a spin; otherwise the spin takes a CPU from the server that others are waiting for.
  bool AloneInList(uint16_t mine) {
    for (uint16_t i = 0; i < slots; ++i) {
      const uint8_t st = dnc::LoadSlotState(Slot(i));
      if (i != mine && (st == CMD_SUBMITTED || st == CMD_IN_PROGRESS)) return false;
    }
    return true;
  }

  // Locks the list for a short while and frees what dead clients left; true when locked (the
  // caller unlocks).
  bool SweepUnderLock() {
    const DWORD w = LockList(kServerCheckMs);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED_0) return false;
    if (w == WAIT_OBJECT_0) SweepDeadClients();  // LockList swept already for an abandoned one
    return true;
  }

  DWORD LockList(uint32_t ms) {
    DWORD w = WaitForSingleObject(alloc, ms);
    if (w == WAIT_ABANDONED_0) dnc::RepairAfterAbandonedMutex(list, slots, free);  // a client died inside
    return w;
  }
  // 1. A unit of _CMD_FREE and a free slot, both taken under the mutex: a client killed there
  //    leaves an abandoned mutex, and the next locker gives the unit back. Outside the mutex a
  //    client only waits for a unit to be there, in slices: a server that dies meanwhile is
  //    noticed, and the slots of clients that died after their answer came are freed.
  //    DNC_CLIENT_OK with the slot, the mutex held; else the result, the mutex not held.
  int TakeSlot(uint32_t start, uint32_t timeoutMs, int& slot) {
    for (;;) {
      const uint32_t left = Remaining(start, timeoutMs);
      const DWORD w = LockList(std::min(left, kServerCheckMs));
      if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0) {
        if (WaitForSingleObject(free, 0) == WAIT_OBJECT_0) {
          slot = FindFreeSlot();
          if (slot < 0) {
            SweepDeadClients();
            slot = FindFreeSlot();
          }
          if (slot >= 0) return DNC_CLIENT_OK;
          // A unit without a free slot: an abandoned command is still being executed.
          free.Release();
          alloc.Release();
          if (Remaining(start, timeoutMs) == 0) return DNC_CLIENT_TIMEOUT;
          Sleep(1);
          continue;
        }
        alloc.Release();
      } else if (w != WAIT_TIMEOUT) {
        tLastError = GetLastError();
        return DNC_CLIENT_ERROR;
      }
      if (Remaining(start, timeoutMs) == 0) return DNC_CLIENT_TIMEOUT;
      if (WaitForSemaphoreUnit(free, std::min(Remaining(start, timeoutMs), kServerCheckMs)) == WAIT_TIMEOUT) {
        if (!ServerAlive()) return DNC_CLIENT_NO_SERVER;
        if (SweepUnderLock()) alloc.Release();
      }
    }
  }

  // 2. Under the mutex: the command into the slot, then the mutex released and the server woken.
  //    How long the wait for the answer may spin.
  uint32_t Submit(uint16_t slot, HANDLE done, const uint8_t* record) {
    uint8_t* s = Slot(slot);
    dnc::PutU32(s + kSlotClientPid, pid);
    dnc::PutU32(s + kSlotClientEvent, HandleValue(done));
    std::memcpy(s + kSlotRecord, record, kDriverCmdSize);
    dnc::StoreSlotState(s, CMD_SUBMITTED);
    const uint32_t spin = spinUs && AloneInList(slot) ? spinUs : 0;
    alloc.Release();
    valid.Set();
    return spin;
  }

  // 3. The answer's signal, waited for in slices, so that a server that dies meanwhile is noticed
  //    soon and not only at the caller's time-out; the first slice is short, so that a command
  //    sent to a server that has crashed fails soon. DNC_CLIENT_OK when signalled,
  //    DNC_CLIENT_TIMEOUT, or DNC_CLIENT_NO_SERVER.
  int WaitForAnswer(uint32_t start, uint32_t timeoutMs, HANDLE done, uint32_t spin) {
    for (uint32_t slice = kFirstServerCheckMs;; slice = kServerCheckMs) {
      const uint32_t left = Remaining(start, timeoutMs);
      if (WaitForMultipleObjectsSpin(1, &done, std::min(left, slice), spin) == WAIT_OBJECT_0) return DNC_CLIENT_OK;
      if (left <= slice) return DNC_CLIENT_TIMEOUT;
      if (!ServerAlive()) return DNC_CLIENT_NO_SERVER;
    }
  }

  // 4. Under the mutex, waited for without limit (the server holds it only briefly, and taking the
  //    answer must not fail on the caller's time-out): the answer, or the command given up.
  int TakeAnswer(uint16_t slot, HANDLE done, uint8_t* answer) {
    LockList(INFINITE);
    uint8_t* s = Slot(slot);
    int result = DNC_CLIENT_OK;
    if (dnc::LoadSlotState(s) == CMD_ANSWERED && dnc::GetU32(s + kSlotClientPid) == pid &&
        dnc::GetU32(s + kSlotClientEvent) == HandleValue(done)) {
      std::memcpy(answer, s + kSlotRecord, kDriverCmdSize);
      dnc::StoreSlotState(s, CMD_FREE_SLOT);
    } else if (dnc::SwapSlotState(s, CMD_SUBMITTED, CMD_FREE_SLOT)) {
      result = DNC_CLIENT_TIMEOUT;  // never taken by the server
    } else {
      dnc::StoreSlotState(s, CMD_ABANDONED);  // being executed: the server frees it when it answers
      result = DNC_CLIENT_TIMEOUT;
    }
    free.Release();  // before the mutex, as in step 1
    alloc.Release();
    return result;
  }

  bool ServerAlive() { return SlotCount() != 0 && map.CreatorAlive(); }
  // The count the server announces; 0 once it has shut down.
  uint16_t SlotCount() const {
    return list ? std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(list)).load(std::memory_order_acquire) : 0;
  }

};

extern "C" {

int dnc_client_open(const char* server_name, DncClient** client) {
  if (!server_name || !*server_name || !client) return DNC_CLIENT_BAD_ARGUMENT;
  *client = nullptr;
  auto* c = new DncClient(server_name);
  if (!c->map.OpenFileMappingA() || !c->map.MapView(kListHeaderSize)) {
    tLastError = GetLastError();
    delete c;
    return DNC_CLIENT_NO_SERVER;
  }
  c->slots = dnc::GetU16(static_cast<uint8_t*>(c->map.GetViewPtr()));
  if (c->slots == 0 || !c->map.MapView(CmdListSize(c->slots))) {
    tLastError = GetLastError();
    delete c;
    return DNC_CLIENT_NO_SERVER;
  }
  c->list = static_cast<uint8_t*>(c->map.GetViewPtr());
  if (!c->valid.Open(EVENT_ALL_ACCESS) || !c->free.Open(SEMAPHORE_ALL_ACCESS) || !c->alloc.Open(MUTEX_ALL_ACCESS)) {
    tLastError = GetLastError();
    delete c;
    return DNC_CLIENT_NO_SERVER;
  }
  ReclaimOrphanObjects();  // completion events of clients that crashed before us
  // Answers that clients died waiting for hold a slot and its unit until someone frees them.
  if (c->SweepUnderLock()) c->alloc.Release();
  *client = c;
  return DNC_CLIENT_OK;
}

void dnc_client_close(DncClient* client) { delete client; }

uint16_t dnc_client_slot_count(DncClient* client) { return client ? client->SlotCount() : 0; }

int dnc_client_submit(DncClient* c, const uint8_t* record, uint8_t* answer, uint32_t timeout_ms) {
  if (!c || !record || !answer) return DNC_CLIENT_BAD_ARGUMENT;
  // A server that shut down wrote 0 into the count. One that crashed did not; its dead lock
  // tells, but asking costs a system call, so that is asked only while waiting.
  if (dnc_client_slot_count(c) == 0) return DNC_CLIENT_NO_SERVER;
  const uint32_t start = GetTickCount();

  HANDLE done = c->TakeEvent();
  if (!done) {
    tLastError = GetLastError();
    return DNC_CLIENT_ERROR;
  }
  int slot = -1;
  if (const int rc = c->TakeSlot(start, timeout_ms, slot); rc != DNC_CLIENT_OK) {
    c->GiveEvent(done);
    return rc;
  }
  const uint32_t spinUs = c->Submit(static_cast<uint16_t>(slot), done, record);
  const int waited = c->WaitForAnswer(start, timeout_ms, done, spinUs);
  if (waited == DNC_CLIENT_NO_SERVER) {
    CloseHandle(done);  // the server is gone; nothing else will touch the slot
    return DNC_CLIENT_NO_SERVER;
  }
  const int result = c->TakeAnswer(static_cast<uint16_t>(slot), done, answer);
  if (waited == DNC_CLIENT_OK) c->GiveEvent(done);
  else CloseHandle(done);  // may still be signalled late; never reuse it
  return result;
}

const char* dnc_client_result_text(int result) {
  switch (result) {
    case DNC_CLIENT_OK: return "ok";
    case DNC_CLIENT_NO_SERVER: return "server not serving";
    case DNC_CLIENT_TIMEOUT: return "no answer in time";
    case DNC_CLIENT_ERROR: return "system error";
    case DNC_CLIENT_BAD_ARGUMENT: return "bad argument";
    default: return "unknown result";
  }
}

uint32_t dnc_client_last_error(void) { return tLastError; }

int dnc_client_server_alive(const char* server_name) {
  DncClient* c = nullptr;
  if (dnc_client_open(server_name, &c) != DNC_CLIENT_OK) return 0;
  int alive = dnc_client_slot_count(c) != 0;
  dnc_client_close(c);
  return alive;
}

}  // extern "C"
