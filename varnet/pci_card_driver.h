// TPciCardDriver: what the PCI Varnet card's driver does with each device request. It runs the
// bus master handshake itself on master 1's area of the card's window (with the checksum, and up
// to two repeats of a failed exchange), counts telegrams and repeats, and records debug events in
// a ring that a client fetches as the debug record; when the ring is full, newer events are lost
// and the record says so.
//
// An exchange that fails ends the request with ERROR_IO_DEVICE; one that succeeds returns the 252
// bytes with the answer in place and, as its count, the answer's length (head and data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/win32.h"
#include "varnet/pci_requests.h"
#include "varnet/varnet_handshake.h"

// Room for events between two fetches.
constexpr size_t kDebugRingBytes = 64 * 1024;
constexpr uint8_t kPciRepeats = 2;

class TPciCardDriver {
 public:
  using Ticks = std::function<int64_t()>;  // microseconds, steadily rising
  TPciCardDriver(TDpRamWindow& window, uint32_t masterArea, Ticks ticks = {});

  // Clears the master's control word, as the card does when the driver starts.
  void Start();
  DWORD Request(uint32_t code, const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity,
                size_t& returned);

  bool Recording() const { return mRecording; }

 private:
  DWORD Exchange(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity, size_t& returned);
  void Record(uint8_t code, uint8_t dat1, uint16_t dat2, const uint8_t* extra = nullptr, size_t extraLength = 0);
  void RecordFault(const THandshakeReport& report, const uint8_t* block, uint8_t sentAddress);
  size_t FetchRecord(uint8_t* out, size_t capacity);

  TDpRamWindow& mWindow;
  TVarnetHandshake mHandshake;
  uint32_t mArea;
  Ticks mTicks;
  uint32_t mTelegrams = 0;
  uint32_t mRepeats = 0;
  uint8_t mCommandsOk = 0;
  bool mRecording = false;
  bool mLost = false;
  int64_t mStartTicks = 0;
  std::deque<std::vector<uint8_t>> mEvents;
  size_t mEventBytes = 0;
};
