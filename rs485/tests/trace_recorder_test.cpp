// The driver's trace recording: its head, and what each mode keeps once the ring is full.

#include <gtest/gtest.h>

#include <vector>

#include "platform/byte_order.h"
#include "rs485/dnc_com_requests.h"
#include "rs485/trace_recorder.h"

namespace {

struct Fixture {
  int64_t now = 5000;
  TTraceRecorder recorder{[this] { return now++; }, 1000000000, 4};
};

}  // namespace

TEST(TraceRecorder, HeadAndEntries) {
  Fixture f;
  ASSERT_TRUE(f.recorder.Start(kTraceNormal));  // start time 5000, its event at 5001
  f.recorder.Record(4, 0x41, 2);                // at 5002
  const std::vector<uint8_t> r = f.recorder.Recording();
  const std::vector<uint8_t> expected{
      2, 0, 0, 0,  0, 0, 0, 0,  0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0,  0x88, 0x13, 0, 0,  0, 0, 0, 0,
      5, 0, 0, 0,  0x89, 0x13, 0, 0,  0, 0, 0, 0,
      4, 0x41, 2, 0,  0x8A, 0x13, 0, 0,  0, 0, 0, 0,
  };
  EXPECT_EQ(r, expected);
}

TEST(TraceRecorder, ModesWhenTheRingIsFull) {
  struct Case {
    const char* name;
    uint32_t mode;
    std::vector<uint8_t> codes;
    uint32_t oldest;
  };
  // Start (5), then 10, 11, 13, 14, the error 12, 15, 16 and the stop (6) into a ring of 4;
  // the entries as they lie in the ring.
  const Case cases[] = {
      {"normal keeps the first", kTraceNormal, {5, 10, 11, 13}, 0},
      {"cyclic keeps the last", kTraceCyclic, {6, 12, 15, 16}, 1},
      {"until error ends with it", kTraceUntilError, {14, 12, 11, 13}, 2},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.recorder.Start(c.mode));
    for (uint8_t code : {10, 11, 13, 14}) f.recorder.Record(code);
    f.recorder.RecordError(12);
    f.recorder.Record(15);
    f.recorder.Record(16);
    f.recorder.Stop();
    const std::vector<uint8_t> r = f.recorder.Recording();
    EXPECT_EQ(dnc::GetU32(&r[4]), c.oldest) << c.name;
    std::vector<uint8_t> stored;
    for (size_t i = 0; i < 4; ++i) stored.push_back(r[24 + 12 * i]);
    EXPECT_EQ(stored, c.codes) << c.name;
  }
}

TEST(TraceRecorder, UnknownModeStartsNothing) {
  Fixture f;
  EXPECT_FALSE(f.recorder.Start(3));
  EXPECT_FALSE(f.recorder.Running());
  EXPECT_EQ(f.recorder.Recording().size(), 24u);
}
