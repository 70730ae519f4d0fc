// UdpDrvTrace: the optional trace of every UDP datagram, "TRACELOG.TXT" in the program's
// directory, on the generic driver trace (file, time stamp, cycle counter, dumps, lock). One
// line per event; the line texts are listed in README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/drv_trace.h"

constexpr const char* kUdpTraceFileName = "TRACELOG.TXT";
constexpr size_t kTraceBytesMax = 256;  // PrintBytes writes at most this many bytes

class UdpDrvTrace : public TDrvTrace {
 public:
  // The trace file goes to directory (empty: the current directory).
  explicit UdpDrvTrace(std::string directory = std::string(), TickSource ticks = nullptr)
      : TDrvTrace(kUdpTraceFileName, std::move(directory), ticks, kTraceBytesMax) {}

  // A module number that the host list does not hold.
  void TraceModuleError(unsigned moduleNumber);
  // A request sent. data holds count bytes (only the first 256 are written).
  void Kommando(const char* address, int count, const uint8_t* data);
  // An answer from the right source with the right sequence number; the line says whether its
  // length is the expected one. data holds min(count, 256) bytes.
  void ResponseReceived(const char* address, int count, int expectedCount, const uint8_t* data);
  // A datagram that is not the answer awaited. data holds min(count, 256) bytes.
  void WrongResponseReceiced(const char* address, int count, const uint8_t* data);

 private:
  void DataLine(const char* prefix, const char* address, int count, const uint8_t* data);
};
