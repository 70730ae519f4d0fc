// TMemoryWindow: the bytes of a card's DP-RAM window as the memory driver maps them, from the
// card itself (the physical address range through /dev/mem) or from a window file that a
// simulated bus master shares. Every access is checked against the window: nothing beyond it is
// ever touched. Bytes are moved one at a time through volatile pointers, as device memory needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mapped_file.h"

class TMemoryWindow {
 public:
  ~TMemoryWindow();
  TMemoryWindow(const TMemoryWindow&) = delete;
  TMemoryWindow& operator=(const TMemoryWindow&) = delete;

  // The first `size` bytes of an existing file at least that long; null and why not.
  static std::unique_ptr<TMemoryWindow> OpenFile(const std::string& path, uint32_t size, std::string& error);
  // `size` bytes at physical `address` of the memory device (default /dev/mem, which needs
  // root and, for most ranges, the kernel's iomem=relaxed).
  static std::unique_ptr<TMemoryWindow> OpenPhysical(uint32_t address, uint32_t size, std::string& error,
                                                     const std::string& device = "/dev/mem");

  uint32_t Size() const { return mMapping->Size(); }
  // False, and nothing moved, when offset + count lies beyond the window.
  bool Read(uint32_t offset, uint8_t* data, uint32_t count) const;
  bool Write(uint32_t offset, const uint8_t* data, uint32_t count);

 private:
  explicit TMemoryWindow(std::unique_ptr<TMappedFile> mapping);
  bool Inside(uint32_t offset, uint32_t count) const {
    return offset <= Size() && count <= Size() - offset;
  }

  std::unique_ptr<TMappedFile> mMapping;
};
