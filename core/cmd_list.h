// Slot states of the shared command list as both ends touch them (atomic bytes, acquire and
// release), and the repairs after a party died inside the list's mutex. Server and client
// library share this code so that whoever locks an abandoned mutex first restores the list.
#pragma once

#include <cstdint>

#include "core/dnc_record.h"
#include "platform/win32.h"

namespace dnc {

uint8_t LoadSlotState(const uint8_t* slot);
void StoreSlotState(uint8_t* slot, uint8_t state);
// Compare-and-swap of a slot's state; true if it was `from` and is now `to`.
bool SwapSlotState(uint8_t* slot, uint8_t from, uint8_t to);

// Under the list's mutex: frees answered slots whose client died before taking the answer (it
// never gave its free-slot unit back either). Returns how many were freed.
int FreeDeadClientSlots(uint8_t* list, uint16_t slots, HANDLE freeSemaphore);

// Under the list's mutex after its owner died: units are taken and given back only under the
// mutex, so the free-slot semaphore must count one unit per slot in state 0 or 4 (a client that
// abandons a command gives its unit back early). Releases what is missing; returns how many.
LONG RestoreFreeUnits(uint8_t* list, uint16_t slots, HANDLE freeSemaphore);

// Both repairs, for the locker that got WAIT_ABANDONED_0.
void RepairAfterAbandonedMutex(uint8_t* list, uint16_t slots, HANDLE freeSemaphore);

}  // namespace dnc
