// What a program's main loop waits on, as descriptors a poll loop or a toolkit can watch: a
// wake-up other threads signal (queued work), and the stop signals SIGTERM and SIGINT taken as
// input rather than by their default action, so that a stop from outside ends the program in order.
#pragma once

#include <signal.h>

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts afterwards. A
// program calls it first thing, before any thread exists, so that no thread gets the default
// action that would end the program unordered.
void BlockStopSignals();

// Waits until SIGTERM or SIGINT comes (they must be blocked, see above); the signal's number.
int WaitForStopSignal();

// SIGTERM and SIGINT as a readable descriptor (they must be blocked, see above).
class TStopSignals {
 public:
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;
  int Fd() const { return mFd; }  // -1 when none could be made
  // Takes one pending stop signal; true if there was one.
  bool Take();

 private:
  int mFd = -1;
};

// A wake-up for a main loop: any thread may Signal it; the loop drains it when woken.
class TWakeEvent {
 public:
  TWakeEvent();
  ~TWakeEvent();
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;
  int Fd() const { return mFd; }
  void Signal();
  void Drain();

 private:
  int mFd = -1;
};

// A descriptor to wait on: readable, or writable with forWrite; ready tells after the wait.
struct TWaitFd {
  int fd;  // -1: skipped
  bool forWrite = false;
  bool ready = false;
};
// Waits up to timeoutMs (-1: no limit) until a descriptor is ready (an error or hang-up counts as
// ready: the next read or write tells). The number ready, 0 on time-out or interruption, -1 with
// errno when the wait itself failed.
int WaitFds(TWaitFd* fds, int count, int timeoutMs);

// Waits up to timeoutMs (-1: no limit) until one of the descriptors (-1 entries are skipped) is
// readable; readable[i] tells which. False on time-out or failure.
bool WaitReadable(const int* fds, bool* readable, int count, int timeoutMs);
