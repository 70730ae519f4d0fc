// The window file a simulated card shares with the memory driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mapped_file.h"
#include "varnet/memory_window.h"

// The file made as long as the window if it is shorter (the driver maps the file as it finds it),
// then mapped; null with the reason in `error`.
inline std::unique_ptr<TMemoryWindow> OpenSimWindow(const std::string& path, uint32_t range, std::string& error) {
  if (!EnsureFileLength(path, range, error)) return nullptr;
  return TMemoryWindow::OpenFile(path, range, error);
}
