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

uint16_t dnc_client_slot_count(DncClient* client) {
  if (!client || !client->list) return 0;
  return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(client->list)).load(std::memory_order_acquire);
}

int dnc_client_submit(DncClient* c, const uint8_t* record, uint8_t* answer, uint32_t timeout_ms) {
  if (!c || !record || !answer) return DNC_CLIENT_BAD_ARGUMENT;
  // A server that shut down wrote 0 into the count. One that crashed did not; its dead lock
  // tells, but asking costs a system call, so that is asked only while waiting (below).
  if (dnc_client_slot_count(c) == 0) return DNC_CLIENT_NO_SERVER;
  const uint32_t start = GetTickCount();

  HANDLE done = c->TakeEvent();
  if (!done) {
    tLastError = GetLastError();
    return DNC_CLIENT_ERROR;
  }

  // 1. A unit of _CMD_FREE and a free slot, both taken under the mutex: a client killed there
  //    leaves an abandoned mutex, and the next locker gives the unit back. Outside the mutex a
  //    client only waits for a unit to be there, in slices: a server that dies meanwhile is
  //    noticed, and the slots of clients that died after their answer came are freed.
  int slot = -1;
  for (;;) {
    const uint32_t left = Remaining(start, timeout_ms);
    const DWORD w = c->LockList(std::min(left, kServerCheckMs));
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED_0) {
      if (WaitForSingleObject(c->free, 0) == WAIT_OBJECT_0) {
        slot = c->FindFreeSlot();
        if (slot < 0) {
          c->SweepDeadClients();
          slot = c->FindFreeSlot();
        }
        if (slot >= 0) break;
        // A unit without a free slot: an abandoned command is still being executed.
        c->free.Release();
        c->alloc.Release();
        if (Remaining(start, timeout_ms) == 0) break;
        Sleep(1);
        continue;
      }
      c->alloc.Release();
    } else if (w != WAIT_TIMEOUT) {
      tLastError = GetLastError();
      c->GiveEvent(done);
      return DNC_CLIENT_ERROR;
    }
    if (Remaining(start, timeout_ms) == 0) break;
    if (WaitForSemaphoreUnit(c->free, std::min(Remaining(start, timeout_ms), kServerCheckMs)) == WAIT_TIMEOUT) {
      if (dnc_client_slot_count(c) == 0 || !c->map.CreatorAlive()) {
        c->GiveEvent(done);
        return DNC_CLIENT_NO_SERVER;
      }
      if (c->SweepUnderLock()) c->alloc.Release();
    }
  }
  if (slot < 0) {
    c->GiveEvent(done);
    return DNC_CLIENT_TIMEOUT;
  }
  uint8_t* s = c->Slot(static_cast<uint16_t>(slot));
  dnc::PutU32(s + kSlotClientPid, c->pid);
  dnc::PutU32(s + kSlotClientEvent, HandleValue(done));
  std::memcpy(s + kSlotRecord, record, kDriverCmdSize);
  dnc::StoreSlotState(s, CMD_SUBMITTED);
  const uint32_t spinUs = c->spinUs && c->AloneInList(static_cast<uint16_t>(slot)) ? c->spinUs : 0;
  c->alloc.Release();
  c->valid.Set();

  // 3. The answer. Waited for in slices, so that a server that dies meanwhile is noticed soon
  //    and not only at the caller's time-out.
  //    The first slice is short: a command sent to a server that has crashed fails soon.
  bool signalled = false;
  for (uint32_t slice = kFirstServerCheckMs;; slice = kServerCheckMs) {
    const uint32_t left = Remaining(start, timeout_ms);
    signalled = WaitForMultipleObjectsSpin(1, &done, std::min(left, slice), spinUs) == WAIT_OBJECT_0;
    if (signalled || left <= slice) break;
    if (dnc_client_slot_count(c) == 0 || !c->map.CreatorAlive()) {
      CloseHandle(done);  // the server is gone; nothing else will touch the slot
      return DNC_CLIENT_NO_SERVER;
    }
  }
  // Taking the answer must not fail on the caller's time-out: the server holds the mutex only
  // briefly, so wait for it without limit.
  c->LockList(INFINITE);
  int result = DNC_CLIENT_OK;
  if (dnc::LoadSlotState(s) == CMD_ANSWERED && dnc::GetU32(s + kSlotClientPid) == c->pid &&
      dnc::GetU32(s + kSlotClientEvent) == HandleValue(done)) {
    std::memcpy(answer, s + kSlotRecord, kDriverCmdSize);
    dnc::StoreSlotState(s, CMD_FREE_SLOT);
  } else if (dnc::SwapSlotState(s, CMD_SUBMITTED, CMD_FREE_SLOT)) {
    result = DNC_CLIENT_TIMEOUT;  // never taken by the server
  } else {
    dnc::StoreSlotState(s, CMD_ABANDONED);  // being executed: the server frees it when it answers
    result = DNC_CLIENT_TIMEOUT;
  }
  c->free.Release();  // before the mutex, as above
  c->alloc.Release();
  if (signalled) c->GiveEvent(done);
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
