// The slot states of the shared command list, read and set by server and clients alike, and the
// repairs of the list by whoever locks its mutex after a party died holding it.

#include "core/cmd_list.h"

#include <atomic>

#include "platform/byte_order.h"

namespace dnc {
namespace {

bool ProcessGone(uint32_t pid) {
  HANDLE p = OpenProcess(PROCESS_DUP_HANDLE, false, pid);
  // Any failure to open the process is taken as the process being gone.
  if (!p) return true;
  CloseHandle(p);
  return false;
}

std::atomic_ref<uint8_t> StateByte(uint8_t* slot) { return std::atomic_ref<uint8_t>(slot[kSlotState]); }

}  // namespace

uint8_t LoadSlotState(const uint8_t* slot) {
  // Acquire pairs with StoreSlotState's release, so slot bytes written before a state change are
  // visible once that state is read.
  return std::atomic_ref<uint8_t>(const_cast<uint8_t*>(slot)[kSlotState]).load(std::memory_order_acquire);
}

void StoreSlotState(uint8_t* slot, uint8_t state) { StateByte(slot).store(state, std::memory_order_release); }

bool SwapSlotState(uint8_t* slot, uint8_t from, uint8_t to) {
  // compare_exchange_strong never fails spuriously: false means the state was not `from`.
  return StateByte(slot).compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

int FreeDeadClientSlots(uint8_t* list, uint16_t slots, HANDLE freeSemaphore) {
  int freed = 0;
  for (uint16_t i = 0; i < slots; ++i) {
    uint8_t* s = SlotPtr(list, i);
    // Only answered slots are freed, each giving back one unit for the dead client.
    if (LoadSlotState(s) == CMD_ANSWERED && ProcessGone(GetU32(s + kSlotClientPid))) {
      StoreSlotState(s, CMD_FREE_SLOT);
      ReleaseSemaphore(freeSemaphore, 1, nullptr);
      ++freed;
    }
  }
  return freed;
}

LONG RestoreFreeUnits(uint8_t* list, uint16_t slots, HANDLE freeSemaphore) {
  LONG units = 0;
  if (!QuerySemaphoreCount(freeSemaphore, &units)) return 0;
  LONG expected = 0;
  for (uint16_t i = 0; i < slots; ++i) {
    const uint8_t st = LoadSlotState(SlotPtr(list, i));
    if (st == CMD_FREE_SLOT || st == CMD_ABANDONED) ++expected;
  }
  if (units >= expected) return 0;
  // For example, 3 free or abandoned slots with a count of 1 releases 2. Units are never taken
  // away, and a failed query or release returns 0.
  return ReleaseSemaphore(freeSemaphore, expected - units, nullptr) ? expected - units : 0;
}

void RepairAfterAbandonedMutex(uint8_t* list, uint16_t slots, HANDLE freeSemaphore) {
  // Dead clients' slots are freed first, so their units are already released when RestoreFreeUnits
  // counts free slots and none is released twice.
  FreeDeadClientSlots(list, slots, freeSemaphore);
  RestoreFreeUnits(list, slots, freeSemaphore);
}

}  // namespace dnc
