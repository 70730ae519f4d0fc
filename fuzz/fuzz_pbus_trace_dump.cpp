// Fuzz target: the Profibus trace's dump of a mailbox message, whatever the message says. The
// input chooses the tag and how many of the message's bytes are valid, then gives the bytes.
// Checks: one line, with the prefix, the tag and the 8 header bytes; the abort mark exactly for
// command 0x2F; the part named by the command code (the answer field when the command is 0); and
// exactly as many data bytes as ln says, cut to the valid bytes.
//
// Input: choice (bit 0..1 the tag), then the message bytes (at most 263 of them are used).

#include <algorithm>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pbus/pbus_drv_trace.h"

namespace {

std::string Hex(const uint8_t* data, size_t count) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(b, sizeof b, "%02x ", data[i]);
    s += b;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kTags[] = {"Req ", "Con ", "HMB ", ""};
  const char* tag = kTags[data[0] & 3];
  const uint8_t* msg = data + 1;
  const size_t available = std::min(size - 1, kPBusMessageSize);

  static TPBusDrvTrace trace("PBUS_DUMP.TXT", ScratchDir());
  FUZZ_CHECK(trace.StartTrace());
  trace.DumpMessage(tag, msg, available);
  trace.StopTrace();
  const std::string text = ReadWholeFile(ScratchPath("PBUS_DUMP.TXT"));

  if (available < kPBusHeaderSize) {
    FUZZ_CHECK(text.empty());
    return 0;
  }
  FUZZ_CHECK(!text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1);
  FUZZ_CHECK(text.size() > 26 && text[2] == '.' && text[5] == '.' && text[13] == ':' && text[19] == ',' &&
             text.compare(23, 3, " # ") == 0);
  const size_t numberEnd = text.find(' ', 26);
  FUZZ_CHECK(numberEnd != std::string::npos);
  std::string expected = std::string(tag) + " : Hdr = " + Hex(msg, kPBusHeaderSize);
  const uint8_t command = msg[kPBusCommand];
  if (command == 0x2F) expected += "; MSAC2M_Abort ";
  const size_t ln = std::min<size_t>(msg[kPBusLn], available - kPBusHeaderSize);
  const uint8_t* d = msg + kPBusHeaderSize;
  if (ln > 0 && ln < 8) {
    expected += "; Data = " + Hex(d, ln);
  } else if (ln >= 8) {
    const uint8_t k = command != 0 ? command : msg[kPBusAnswer];
    if (k == 0x11 || k == 0x21) {
      expected += std::string(k == 0x11 ? "; MSAC1_Read_Write" : "; MSAC2M_Read_Write") + " : XHdr = " + Hex(d, 8);
      if (ln > 8) expected += "; Data = " + Hex(d + 8, ln - 8);
    } else {
      expected += std::string(k == 0x20 ? "; MSAC2M_Initiate" : "; Unknown Cmd") + " : Data = " + Hex(d, ln);
    }
  }
  FUZZ_CHECK(text.substr(numberEnd + 1) == expected + "\n");
  return 0;
}
