// The program's own terminal as typed input: raw mode while a session reads it key by key, and
// the reads themselves. Standard input that is no terminal is read as it is.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

class TRawConsoleInput {
 public:
  // Raw input on standard input when it is a terminal; output processing is kept, so line ends
  // written to standard output come out as before. Restored by the destructor.
  TRawConsoleInput();
  ~TRawConsoleInput();
  TRawConsoleInput(const TRawConsoleInput&) = delete;
  TRawConsoleInput& operator=(const TRawConsoleInput&) = delete;

  // Standard input's descriptor, for waiting on it.
  static int Fd();
  // What was typed, up to `size` bytes: the count, 0 at the end of the input, below 0 on an error.
  static long Read(uint8_t* data, size_t size);

 private:
  termios mSaved{};
  bool mActive = false;
};
