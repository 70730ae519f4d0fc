// Small file helpers for the host-list tests (TempDir: platform/tests/temp_dir.h).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tests/temp_dir.h"

// Reads the file in binary mode, so its bytes come back unchanged by any line-ending translation.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The error_code overload makes a path that cannot be checked report false instead of throwing.
inline bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}
