// What the window tests of the server programs share: a program's tree (BIN/ for the program,
// KD_TXT/ with its language file) and finding a window's control by its object name.
#pragma once

#include <gtest/gtest.h>

#include <QWidget>
#include <filesystem>
#include <string>

// <temp>/<prefix>-<program>-gui with BIN/ and KD_TXT/<program>.<ext> copied from langFile.
inline std::filesystem::path MakeProgramTree(const std::string& prefix, const std::string& program,
                                             const std::string& langFile, const std::string& suffix = "gui") {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / (prefix + "-" + program + "-" + suffix);
  fs::create_directories(root / "BIN");
  fs::create_directories(root / "KD_TXT");
  fs::copy_file(langFile, root / "KD_TXT" / fs::path(langFile).filename());
  return root;
}

// The child of that name; a failed expectation when there is none.
template <class W>
W* Find(QWidget& parent, const char* name) {
  W* w = parent.findChild<W*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}
