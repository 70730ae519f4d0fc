// TMappedFile over open and mmap: the mapping starts at the page that holds the offset.

#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TMappedFile::TMappedFile(void* mapping, size_t mappedLength, size_t start, uint32_t size)
    : mMapping(mapping),
      mMappedLength(mappedLength),
      mBytes(static_cast<volatile uint8_t*>(mapping) + start),
      mSize(size) {}

TMappedFile::~TMappedFile() { munmap(mMapping, mMappedLength); }

std::unique_ptr<TMappedFile> TMappedFile::Map(const std::string& path, uint64_t offset, uint32_t size, bool sync,
                                              std::string& error) {
  if (size == 0) {
    error = "the window has no bytes (MemRange 0)";
    return nullptr;
  }
  // O_SYNC applies only when sync is set. A regular file that does not exist fails here, since
  // O_CREAT is not given.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (sync ? O_SYNC : 0));
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // mmap wants a page-aligned offset: map from the page that holds the start.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // mmap needs a page-aligned offset, so the mapping starts at the page below it. With 4096-byte
  // pages and offset 0x1234, base is 0x1000, start is 0x234 and length is 0x234 + size.
  const uint64_t base = offset - offset % page;
  const size_t start = static_cast<size_t>(offset - base);
  const size_t length = start + size;
  struct stat st {};
  // Only regular files are held to offset + size. A device such as /dev/mem goes straight to mmap,
  // and so does a file whose fstat fails.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < offset + size) {
    error = path + " holds " + std::to_string(st.st_size) + " bytes, the window needs " + std::to_string(offset + size);
    close(fd);
    return nullptr;
  }
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base));
  // errno is saved before close, which could overwrite it.
  const int mapError = errno;
  // The descriptor is no longer needed, since a mapping stays valid until munmap.
  close(fd);  // the mapping keeps what it needs
  if (mapping == MAP_FAILED) {
    error = path + ": the window cannot be mapped: " + std::strerror(mapError);
    return nullptr;
  }
  return std::unique_ptr<TMappedFile>(new TMappedFile(mapping, length, start, size));
}

bool EnsureFileLength(const std::string& path, uint64_t size, std::string& error) {
  // Mode 0660, narrowed by the umask, applies only when the file is created.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  // This only lengthens the file. A file already at least `size` bytes long keeps its length and
  // contents.
  if (ok && static_cast<uint64_t>(st.st_size) < size) ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (!ok) error = path + ": " + std::strerror(errno);
  close(fd);
  return ok;
}
