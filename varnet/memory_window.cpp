/*
 * Wraps a memory mapping as a bounded byte window. Both factories call TMappedFile::Map; they
 * differ only in the path, the offset and the boolean flag they pass. Each returns null, with
 * Map's error text, when mapping fails. Read and Write check the range with Inside before they
 * copy anything, then copy one byte at a time.
 */
#include "varnet/memory_window.h"

TMemoryWindow::TMemoryWindow(std::unique_ptr<TMappedFile> mapping) : mMapping(std::move(mapping)) {}

TMemoryWindow::~TMemoryWindow() = default;

std::unique_ptr<TMemoryWindow> TMemoryWindow::OpenFile(const std::string& path, uint32_t size, std::string& error) {
  std::unique_ptr<TMappedFile> mapping = TMappedFile::Map(path, 0, size, false, error);
  return mapping ? std::unique_ptr<TMemoryWindow>(new TMemoryWindow(std::move(mapping))) : nullptr;
}

std::unique_ptr<TMemoryWindow> TMemoryWindow::OpenPhysical(uint32_t address, uint32_t size, std::string& error,
                                                           const std::string& device) {
  std::unique_ptr<TMappedFile> mapping = TMappedFile::Map(device, address, size, true, error);
  return mapping ? std::unique_ptr<TMemoryWindow>(new TMemoryWindow(std::move(mapping))) : nullptr;
}

bool TMemoryWindow::Read(uint32_t offset, uint8_t* data, uint32_t count) const {
  // Inside compares count with Size() - offset instead of adding the two, so an offset + count
  // past 2^32 cannot wrap back into the window.
  if (!Inside(offset, count)) return false;
  volatile const uint8_t* bytes = mMapping->Bytes();
  for (uint32_t i = 0; i < count; ++i) data[i] = bytes[offset + i];
  return true;
}

bool TMemoryWindow::Write(uint32_t offset, const uint8_t* data, uint32_t count) {
  if (!Inside(offset, count)) return false;
  volatile uint8_t* bytes = mMapping->Bytes();
  for (uint32_t i = 0; i < count; ++i) bytes[offset + i] = data[i];
  return true;
}
