// What the fuzz targets share: the check that turns a broken invariant into a crash the fuzzer
// reports (and a failed corpus replay), a scratch directory for the files a target reads and
// writes, and whole-file helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

[[noreturn]] void FuzzFail(const char* condition, const char* file, int line);
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : FuzzFail(#condition, __FILE__, __LINE__))

// A private directory of this process, in memory where there is such a file system (the targets
// write files on every input); removed when the process exits normally.
const std::string& ScratchDir();
std::string ScratchPath(std::string_view name);

// Kernel objects of a name of this process's own and a registry in the scratch directory, so
// that a target's servers meet nobody else's; once per process.
void UsePrivateObjectsAndRegistry();

// The whole file, "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, std::string_view bytes);

// The fuzz input's bytes as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}
