// Fuzz target: the RS-485 driver's trace recording as TDriverTrace decodes it. The input is the
// recording as the driver returned it. Checks: TRACELOG.BIN holds the input unchanged; a recording
// shorter than its head gives no text; otherwise the text is the heading (normal or cyclic by the
// oldest-entry word, the entry count as the head says) and exactly one line per entry that the
// bytes hold, up to the count, each a time, " : " and a text, without zero bytes.

#include <algorithm>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/byte_order.h"
#include "rs485/driver_trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = ScratchDir() + "/";
  std::remove((dir + TDriverTrace::kTextName).c_str());
  TDriverTrace trace(dir);
  const bool ok = trace.Decode(data, size);
  FUZZ_CHECK(ReadWholeFile(dir + TDriverTrace::kBinaryName) == AsText(data, size));
  const std::string text = ReadWholeFile(dir + TDriverTrace::kTextName);
  if (size < 24) {
    FUZZ_CHECK(!ok);
    FUZZ_CHECK(text.empty());
    return 0;
  }
  FUZZ_CHECK(ok);
  FUZZ_CHECK(text.find('\0') == std::string::npos);
  const bool cyclic = dnc::GetU32(data + 4) != 0;
  const std::string first = cyclic ? "Zyklischer Trace !" : "Normaler Trace !";
  FUZZ_CHECK(text.compare(0, first.size(), first) == 0);
  const size_t body = text.find(" us.\n\n");
  FUZZ_CHECK(body != std::string::npos);
  const size_t expected = std::min<size_t>(dnc::GetU32(data), (size - 24) / 12);
  size_t lines = 0;
  for (size_t at = body + 6; at < text.size();) {
    const size_t end = text.find('\n', at);
    FUZZ_CHECK(end != std::string::npos);
    FUZZ_CHECK(text.find(" : ", at) < end);
    ++lines;
    at = end + 1;
  }
  FUZZ_CHECK(lines == expected);
  return 0;
}
