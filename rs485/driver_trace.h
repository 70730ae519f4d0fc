// TDriverTrace: the RS-485 driver's trace recording (trace_format.h) as files: TRACELOG.BIN holds
// it unchanged, TRACELOG.TXT as text, one line per entry with its time since the start and the
// event's text; received characters and acknowledgements stand in a second column 44 blanks in.
// A cyclic recording is read from its oldest entry on, wrapping at the end of the bytes read.
//
// The recording comes from a driver and is read only within its size: a head that claims more
// entries than the bytes hold prints the entries that are there, an oldest-entry index past them
// starts at entry 0, and a tick frequency of 0 or below prints the times as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TDriverTrace {
 public:
  static constexpr const char* kBinaryName = "TRACELOG.BIN";
  static constexpr const char* kTextName = "TRACELOG.TXT";

  // directory: where both files go, with its trailing '/'; empty for the current directory.
  explicit TDriverTrace(std::string directory = {});

  // Writes both files (overwriting them). False when the text file cannot be written or the
  // recording is shorter than its head; a binary file that cannot be written is skipped.
  bool Decode(const uint8_t* buffer, size_t size);

  // The text of one entry after its time, as it goes into the file.
  static std::string EventText(uint8_t code, uint8_t data, uint8_t data2);

 private:
  std::string mDirectory;
};
