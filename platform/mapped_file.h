// TMappedFile: a byte range of a file or device mapped shared into memory (a card's window
// through /dev/mem, or a window file a simulator shares), and the one call that makes a file at
// least a given length. The bytes are device memory to their users: they move them one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TMappedFile {
 public:
  ~TMappedFile();
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;

  // `size` bytes from `offset` of path, read and write; sync: writes go through uncached (O_SYNC,
  // for physical memory). A regular file must hold offset + size bytes. Null and why not.
  static std::unique_ptr<TMappedFile> Map(const std::string& path, uint64_t offset, uint32_t size, bool sync,
                                          std::string& error);

  volatile uint8_t* Bytes() const { return mBytes; }
  uint32_t Size() const { return mSize; }

 private:
  TMappedFile(void* mapping, size_t mappedLength, size_t start, uint32_t size);

  void* mMapping;
  size_t mMappedLength;
  volatile uint8_t* mBytes;
  uint32_t mSize;
};

// Creates path if it does not exist and lengthens it to `size` bytes if it is shorter (the new
// bytes are 0); false and why not.
bool EnsureFileLength(const std::string& path, uint64_t size, std::string& error);
