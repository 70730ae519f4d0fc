// The lines of a log file, for tests that compare them with the lines they expect.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/test_support.h"

inline std::vector<std::string> Lines(const std::string& path) {
  std::istringstream in(ReadFile(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool HasLine(const std::string& path, const std::string& line) {
  const std::vector<std::string> lines = Lines(path);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
