// The task monitor: keeps the operator's application windows in front. The client gives a list
// of its top-level window classes with a level each; a periodic step brings back the last own
// window seen in front when a foreign window, or an own window of a higher level, has taken the
// foreground. The window system is a seam: X11 in the library, a fake in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kd32 {

using WindowId = uint64_t;  // 0 is no window

constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;

// The window functions the monitor needs, each as its Win32 namesake behaves.
class TWindowSystem {
 public:
  virtual ~TWindowSystem() = default;
  virtual WindowId Foreground() = 0;
  virtual WindowId Owner(WindowId w) = 0;  // the owner window (GWL_HWNDPARENT), 0 if none
  virtual std::string ClassName(WindowId w) = 0;
  virtual std::string Title(WindowId w) = 0;
  // The topmost top-level window with that class and title; null matches any.
  virtual WindowId Find(const char* className, const char* title) = 0;
  virtual bool IsVisible(WindowId w) = 0;  // minimised windows are visible
  virtual bool IsMinimised(WindowId w) = 0;
  virtual bool SetForeground(WindowId w) = 0;
  virtual void Show(WindowId w, int command) = 0;
  virtual void BringToTop(WindowId w) = 0;
  // Sets the show state of the window's placement to SW_MINIMIZE.
  virtual void Minimise(WindowId w) = 0;
  virtual void Sleep(unsigned milliseconds) = 0;
};

// One entry of the client's list: 514 bytes, 0..255 not used here, 256..511 the class name
// (zero-terminated), 512 the level (i16, little-endian).
constexpr size_t kTaskEntrySize = 514;
constexpr size_t kTaskListCapacity = 100;
constexpr size_t kRememberedSize = 200;  // remembered class and title, with their zero
constexpr size_t kWindowInfoSize = 1024;

struct TTaskEntry {
  std::string className;
  int16_t level = 0;
};
TTaskEntry DecodeTaskEntry(const uint8_t* entry);
void EncodeTaskEntry(const TTaskEntry& e, uint8_t* entry);

class TTaskMonitor {
 public:
  explicit TTaskMonitor(TWindowSystem& windows) : mWindows(windows) {}

  int Init();
  int Enable(bool on);
  // The new count; -1 for a null entry or a full list (the list holds 100).
  int Add(const uint8_t* entry);
  int IndexOf(const char* className) const;
  // 0 an own window of an allowed level is in front (or none is), 1 brought back, 2 brought
  // back after minimising the window that kept the foreground, -1 a foreign window is in front
  // afterwards, -2 nothing to bring back.
  int Work(int16_t level);
  // 0 and the four texts, -1 without a foreground window.
  int ForegroundInfo(uint8_t* info);

  const std::string& RememberedClass() const { return mClass; }
  const std::string& RememberedTitle() const { return mTitle; }

 private:
  WindowId TopOwner(WindowId w);
  WindowId VisibleCandidate(const char* className, const char* title);
  WindowId WindowToBringBack();
  int BringBack(WindowId w);

  TWindowSystem& mWindows;
  std::vector<TTaskEntry> mList;
  bool mEnabled = false;
  std::string mClass;
  std::string mTitle;
};

}  // namespace kd32
