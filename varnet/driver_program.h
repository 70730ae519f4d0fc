// What the two card driver programs share: their window mapped from the settings, and the loop
// that serves an exclusive device whose control codes all go to one request function of the
// TMemDriver / TPciCardDriver shape. They end in order on SIGTERM or SIGINT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/win32.h"
#include "varnet/memory_window.h"

// ERROR_SUCCESS and the count in `returned`, or the error.
using TDriverRequest = std::function<DWORD(uint32_t code, const uint8_t* in, size_t inLength, uint8_t* out,
                                           size_t outCapacity, size_t& returned)>;

// The window file (a simulated card's, or a card's PCI resource file), else `size` bytes of
// physical memory at `address`. Null after a message on stderr naming the window and the reason.
std::unique_ptr<TMemoryWindow> MapDriverWindow(const char* program, const std::string& file, uint32_t address,
                                               uint32_t size);

// Serves the device `name` (no sharing) until SIGTERM or SIGINT; what serves is told on stdout
// after `what`. The program's exit code: 0 after an orderly end, 1 when the device cannot be served.
int ServeDriverDevice(const char* program, const std::string& name, std::initializer_list<uint32_t> codes,
                      const TDriverRequest& request, const std::string& what);
