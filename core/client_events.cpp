// TClientEvents: the cache of clients' completion events the server thread answers through, with
// the checks on every use that the process and the event are still the ones opened.

#include "core/client_events.h"

#include "core/dnc_server.h"

TClientEvents::~TClientEvents() {
  while (!mEntries.empty()) Drop(mEntries.size() - 1);
}

bool TClientEvents::Holds(uint32_t pid, uint32_t eventValue) const {
  for (const Entry& e : mEntries) {
    if (e.pid == pid && e.value == eventValue) return true;
  }
  return false;
}

int16_t TClientEvents::Signal(uint32_t pid, uint32_t eventValue) {
  for (size_t i = 0; i < mEntries.size(); ++i) {
    Entry& e = mEntries[i];
    if (e.pid != pid || e.value != eventValue) continue;
    // A pidfd that has ended means the original process is gone, whatever now has its id; a
    // removed name means the client closed that event (it may have made another of that number).
    if (WaitForSingleObject(e.process, 0) != WAIT_TIMEOUT || !ObjectStillNamed(e.event)) {
      Drop(i);
      break;
    }
    e.lastUse = ++mUses;
    return SetEvent(e.event) ? SA_OK : SA_SET_EVENT;
  }
  return OpenAndSignal(pid, eventValue);
}

// The way of an answer without a cached entry: open the process, duplicate its event, set it;
// keep both open when that worked.
int16_t TClientEvents::OpenAndSignal(uint32_t pid, uint32_t eventValue) {
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, pid);
  if (!process) return SA_OPEN_PROCESS;
  HANDLE event = nullptr;
  int16_t result = SA_OK;
  if (!DuplicateHandle(process, eventValue, GetCurrentProcess(), &event, 0, false, DUPLICATE_SAME_ACCESS) || !event) {
    result = SA_DUPLICATE;
  } else if (!SetEvent(event)) {
    result = SA_SET_EVENT;
  }
  if (result != SA_OK) {
    if (event && !CloseHandle(event)) result = SA_CLOSE_EVENT;
    if (!CloseHandle(process)) result = SA_CLOSE_PROCESS;
    return result;
  }
  MakeRoom();
  mEntries.push_back(Entry{pid, eventValue, process, event, ++mUses});
  return SA_OK;
}

size_t TClientEvents::DropEnded() {
  size_t dropped = 0;
  for (size_t i = mEntries.size(); i-- > 0;) {
    if (WaitForSingleObject(mEntries[i].process, 0) != WAIT_TIMEOUT) {
      Drop(i);
      ++dropped;
    }
  }
  return dropped;
}

// Bounded: ended clients go first, then the one unused longest.
void TClientEvents::MakeRoom() {
  if (mEntries.size() < kMaxEntries) return;
  if (DropEnded() > 0) return;
  size_t oldest = 0;
  for (size_t i = 1; i < mEntries.size(); ++i) {
    if (mEntries[i].lastUse < mEntries[oldest].lastUse) oldest = i;
  }
  Drop(oldest);
}

void TClientEvents::Drop(size_t index) {
  CloseHandle(mEntries[index].event);
  CloseHandle(mEntries[index].process);
  mEntries[index] = mEntries.back();
  mEntries.pop_back();
}
