// Fuzz target: what arrives on the RS-485 line, as the driver's decoder and its block exchange
// take it. The input is the received byte stream; byte 0 chooses the read sizes (1..16). Checks:
// every frame the decoder gives has a payload within the limit and comes out the same when encoded
// and decoded again; the exchange (LeseStatus to bus address 7, scripted time) ends with one of its
// documented results, counts one block, no more repeats than configured and an error exactly when
// it failed, and on success leaves the block's address, type and flag as they were.

#include <algorithm>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rs485/dnc_com_requests.h"
#include "rs485/line_frame.h"
#include "rs485/line_protocol.h"

namespace {

class TFuzzLine : public TLinePort {
 public:
  TFuzzLine(const uint8_t* data, size_t size, size_t chunk) : mData(data), mSize(size), mChunk(chunk) {}
  bool Write(const uint8_t*, size_t) override { return true; }
  long Read(uint8_t* out, size_t capacity, int64_t deadline) override {
    if (mAt >= mSize) {
      mNow = std::max(mNow, deadline);
      return 0;
    }
    const size_t n = std::min({capacity, mChunk, mSize - mAt});
    std::copy_n(mData + mAt, n, out);
    mAt += n;
    mNow += 100000;  // 0.1 ms a read
    return static_cast<long>(n);
  }
  bool SetLine(uint32_t, unsigned, unsigned) override { return true; }
  int SetRs485(bool) override { return 0; }
  int64_t Now() override { return mNow; }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mChunk;
  size_t mAt = 0;
  int64_t mNow = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  line485::TLineDecoder decoder;
  for (size_t i = 1; i < size; ++i) {
    const line485::TRxResult r = decoder.Feed(data[i]);
    if (r.kind != line485::TRxResult::Frame) continue;
    FUZZ_CHECK(r.frame.payload.size() <= line485::kMaxPayload);
    line485::TLineDecoder again;
    line485::TRxResult same;
    for (uint8_t b : line485::EncodeFrame(r.frame)) {
      line485::TRxResult x = again.Feed(b);
      if (x.kind != line485::TRxResult::Nothing) same = x;
    }
    FUZZ_CHECK(same.kind == line485::TRxResult::Frame);
    FUZZ_CHECK(same.frame.address == r.frame.address && same.frame.kind == r.frame.kind &&
               same.frame.sequence == r.frame.sequence && same.frame.payload == r.frame.payload);
  }

  TFuzzLine line(data + 1, size - 1, 1 + data[0] % 16);
  TTraceRecorder trace([&line] { return line.Now(); }, 1000000000, 64);
  trace.Start(1);
  TLineProtocol protocol(line, trace);
  protocol.Start();
  uint8_t block[kDncComBlockSize] = {7, 0, 4, 0, 0, 1};
  const DWORD rc = protocol.Exchange(block);
  FUZZ_CHECK(rc == ERROR_SUCCESS || rc == ERROR_IO_DEVICE || rc == ERROR_INVALID_DATA);
  const TLineStatistics& s = protocol.Statistics();
  FUZZ_CHECK(s.commands == 1);
  FUZZ_CHECK(s.repeats <= protocol.Config().Repeats);
  FUZZ_CHECK(s.errors == (rc == ERROR_SUCCESS ? 0u : 1u));
  if (rc == ERROR_SUCCESS) FUZZ_CHECK(block[0] == 7 && block[2] == 4 && block[3] == 0);
  FUZZ_CHECK(trace.Recording().size() == 24 + 12 * trace.Count());
  return 0;
}
