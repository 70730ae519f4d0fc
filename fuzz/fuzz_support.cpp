// What the fuzz targets share: the failed-invariant report that ends the run as a crash, the
// scratch directory for their files, and whole-file reads and writes.
#include "fuzz/fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

void FuzzFail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

namespace {

std::string MakeScratchDir() {
  std::error_code ec;
  const std::string base = std::filesystem::is_directory("/dev/shm", ec)
                               ? std::string("/dev/shm")
                               : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/dnc-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) FuzzFail("mkdtemp of the scratch directory", __FILE__, __LINE__);
  return pattern;
}

}  // namespace

const std::string& ScratchDir() {
  // Never destroyed: the exit handler that removes the directory runs after static destructors.
  static const std::string* dir = [] {
    auto* d = new std::string(MakeScratchDir());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return d;
  }();
  return *dir;
}

std::string ScratchPath(std::string_view name) { return ScratchDir() + "/" + std::string(name); }

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) FuzzFail(("writing " + path).c_str(), __FILE__, __LINE__);
}

void UsePrivateObjectsAndRegistry() {
  static bool done = [] {
    ::setenv("DNC_OBJECT_PREFIX", ("kdfuzz" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("DNC_REGISTRY_ROOT", ScratchPath("registry").c_str(), 1);
    return true;
  }();
  (void)done;
}
