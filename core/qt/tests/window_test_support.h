// What the window tests of the server programs share: a program's tree (BIN/ for the program,
// KD_TXT/ with its language file), finding a window's control by its object name, and answering
// the modal widgets a window shows.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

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

// Answers the modal widgets the window shows: each one is recorded by its object name and handed
// to act, which clicks its way out.
class TModalDriver {
 public:
  explicit TModalDriver(std::function<void(QWidget&)> act) : mAct(std::move(act)) {
    QObject::connect(&mPoll, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || w == mLast.data()) return;
      mLast = w;
      seen << w->objectName();
      mAct(*w);
    });
    mPoll.start(10);
  }
  QStringList seen;

 private:
  std::function<void(QWidget&)> mAct;
  QTimer mPoll;
  QPointer<QWidget> mLast;  // null again once it is gone, even if another takes its address
};
