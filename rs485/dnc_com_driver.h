// TDncComDriver: what the RS-485 driver does with each request on its device: the control codes
// of dnc_com_requests.h and the terminal stream's reads and writes, over one TLineProtocol. The
// program kddnccom serves it; tests call it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win32.h"
#include "rs485/line_protocol.h"
#include "rs485/trace_recorder.h"

class TDncComDriver {
 public:
  explicit TDncComDriver(TLinePort& port, size_t traceCapacity = drvtrace::kMaxEntries);

  bool Start() { return mProtocol.Start(); }
  // A control code: its output in `out` (the device layer cuts it to the caller's capacity).
  // ERROR_INVALID_FUNCTION for a code the driver does not know, ERROR_INVALID_PARAMETER for input
  // or output room that does not fit the code.
  DWORD Control(uint32_t code, const std::vector<uint8_t>& in, uint32_t outCapacity, std::vector<uint8_t>& out);
  DWORD Read(uint32_t capacity, std::vector<uint8_t>& out);
  DWORD Write(const std::vector<uint8_t>& in, uint32_t& written);

  TLineProtocol& Protocol() { return mProtocol; }
  TTraceRecorder& Trace() { return mTrace; }

 private:
  TTraceRecorder mTrace;
  TLineProtocol mProtocol;
};
