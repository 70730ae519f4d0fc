// The RS-485 driver's requests: configuration, block exchange, statistics, trace and terminal.

#include "rs485/dnc_com_driver.h"

#include "platform/byte_order.h"
#include "rs485/dnc_com_requests.h"

namespace {
// Ticks per second of the trace's clock, which is the port's Now().
constexpr int64_t kNanosecondsPerSecond = 1000000000;
}

// mTrace is declared before mProtocol, so it is constructed first and already exists when the
// protocol takes it; swapping the two fields would hand the protocol an unbuilt trace.
TDncComDriver::TDncComDriver(TLinePort& port, size_t traceCapacity)
    : mTrace([&port] { return port.Now(); }, kNanosecondsPerSecond, traceCapacity), mProtocol(port, mTrace) {}

DWORD TDncComDriver::Control(uint32_t code, const std::vector<uint8_t>& in, uint32_t outCapacity,
                             std::vector<uint8_t>& out) {
  // Cleared first so every failing code, and every code without output, answers with no bytes.
  out.clear();
  switch (code) {
    case kDncComSetConfig:
      if (in.size() != kDriverConfigSize) return ERROR_INVALID_PARAMETER;
      return mProtocol.SetConfig(DecodeDriverConfig(in.data()));
    case kDncComGetConfig:
      out.resize(kDriverConfigSize);
      EncodeDriverConfig(mProtocol.Config(), out.data());
      return ERROR_SUCCESS;
    case kDncComExchange: {
      // The answer comes back in place: input and output are the whole block.
      if (in.size() != kDncComBlockSize || outCapacity < kDncComBlockSize) return ERROR_INVALID_PARAMETER;
      // A copy, since the input is const and Exchange writes the answer over the block; out gets
      // it only on success, so a failed exchange returns no bytes.
      std::vector<uint8_t> block = in;
      const DWORD rc = mProtocol.Exchange(block.data());
      if (rc == ERROR_SUCCESS) out = std::move(block);
      return rc;
    }
    case kDncComStatistics: {
      const TLineStatistics& s = mProtocol.Statistics();
      // Three u32 at offsets 0, 4 and 8.
      out.resize(kDncComStatisticsSize);
      dnc::PutU32(&out[0], s.commands);
      dnc::PutU32(&out[4], s.repeats);
      dnc::PutU32(&out[8], s.errors);
      return ERROR_SUCCESS;
    }
    case kDncComStartTrace:
      // The mode must be exactly one u32; a mode that Start refuses also becomes
      // ERROR_INVALID_PARAMETER.
      if (in.size() != 4) return ERROR_INVALID_PARAMETER;
      return mTrace.Start(dnc::GetU32(in.data())) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    case kDncComStopTrace:
      mTrace.Stop();
      return ERROR_SUCCESS;
    case kDncComReadTrace:
      out = mTrace.Recording();
      return ERROR_SUCCESS;
    default: return ERROR_INVALID_FUNCTION;
  }
}

DWORD TDncComDriver::Read(uint32_t capacity, std::vector<uint8_t>& out) {
  // Sized to the whole capacity, then cut to what was read: a capacity of 64 with 5 bytes waiting
  // gives 5 bytes out.
  out.resize(capacity);
  size_t read = 0;
  const DWORD rc = mProtocol.ReadTerminal(out.data(), capacity, read);
  out.resize(read);
  return rc;
}

DWORD TDncComDriver::Write(const std::vector<uint8_t>& in, uint32_t& written) {
  size_t done = 0;
  const DWORD rc = mProtocol.WriteTerminal(in.data(), in.size(), done);
  written = static_cast<uint32_t>(done);
  return rc;
}
