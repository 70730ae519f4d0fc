/*
 * Switches standard input, when it is a terminal, to raw mode for the object's lifetime and
 * restores the saved settings afterwards; reads go straight to the descriptor.
 */
#include "platform/console_input.h"

#include <unistd.h>

TRawConsoleInput::TRawConsoleInput() {
  // Not a terminal, or its settings unreadable: mActive stays false, so nothing is changed or
  // restored.
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &mSaved) != 0) return;
  termios raw = mSaved;
  cfmakeraw(&raw);
  raw.c_oflag |= OPOST;
  mActive = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

TRawConsoleInput::~TRawConsoleInput() {
  if (mActive) tcsetattr(STDIN_FILENO, TCSANOW, &mSaved);
}

int TRawConsoleInput::Fd() { return STDIN_FILENO; }

long TRawConsoleInput::Read(uint8_t* data, size_t size) { return static_cast<long>(read(STDIN_FILENO, data, size)); }
