// TClientEvents: the server's way to a client's completion event, kept open between answers.
// Opening the client's process and its event for every answer would cost more than the rest of
// the answer; an entry per (process id, handle value) keeps both. Each use checks that the
// process is still the one opened (its pidfd has not ended) and that the event still exists
// (its name was not removed), so the results stay those of opening afresh: a client that has
// exited gives 5, an event that does not exist gives 3, and a process that got a dead client's
// id never receives that client's answers.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32.h"

class TClientEvents {
 public:
  static constexpr size_t kMaxEntries = 64;

  TClientEvents() = default;
  ~TClientEvents();
  TClientEvents(const TClientEvents&) = delete;
  TClientEvents& operator=(const TClientEvents&) = delete;

  // Sets the event `eventValue` of process `pid`. Results as SetClientCmdDoneEvent: 0 ok,
  // 3 no such event, 4 SetEvent failed, 5 process not found, 7 closing the process failed.
  int16_t Signal(uint32_t pid, uint32_t eventValue);

  size_t Size() const { return mEntries.size(); }
  bool Holds(uint32_t pid, uint32_t eventValue) const;
  // Drops the entries of processes that have ended; returns how many.
  size_t DropEnded();

 private:
  struct Entry {
    uint32_t pid;
    uint32_t value;
    HANDLE process;
    HANDLE event;
    uint64_t lastUse;
  };
  int16_t OpenAndSignal(uint32_t pid, uint32_t eventValue);
  void Drop(size_t index);
  void MakeRoom();

  std::vector<Entry> mEntries;
  uint64_t mUses = 0;
};
