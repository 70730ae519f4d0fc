// TTraceRecorder: the RS-485 driver's event trace, recorded where things happen on the line and
// read back in the layout of trace_format.h. Modes: normal (stops when full), cyclic (overwrites
// the oldest entries), until an error (cyclic, and frozen once an error event is recorded, so
// that the events leading to the error are kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "rs485/trace_format.h"

class TTraceRecorder {
 public:
  using Clock = std::function<int64_t()>;  // ticks of a monotonic clock
  TTraceRecorder(Clock clock, int64_t ticksPerSecond, size_t capacity = drvtrace::kMaxEntries);

  // Starts a new recording (the old one is dropped) with its start event; false for an unknown mode.
  bool Start(uint32_t mode);
  // Records the stop event and ends the recording; it stays readable until the next start.
  void Stop();
  void Record(uint8_t code, uint8_t data = 0, uint8_t data2 = 0);
  // An error event: in the mode "until an error" the recording ends with it.
  void RecordError(uint8_t code, uint8_t data = 0, uint8_t data2 = 0);

  bool Running() const { return mRunning; }
  size_t Count() const { return mCount; }
  // Head and entries as they lie in the ring.
  std::vector<uint8_t> Recording() const;

 private:
  Clock mClock;
  int64_t mFrequency;
  size_t mCapacity;
  uint32_t mMode = drvtrace::kModeIdle;
  bool mRunning = false;
  int64_t mStart = 0;
  std::vector<uint8_t> mEntries;  // mCapacity entries
  size_t mCount = 0;
  size_t mNext = 0;  // where the next entry goes
};
