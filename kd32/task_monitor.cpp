// TTaskMonitor: the list of the operator's window classes with their levels and the periodic
// step that brings the last own window back to the front when another took it.

#include "kd32/task_monitor.h"

#include <cstring>

#include "platform/byte_order.h"

namespace kd32 {

namespace {

// The class name field runs from here to the level field at kLevelOffset, so kClassRoom bounds
// every read and write of the name and keeps them off the level bytes.
constexpr size_t kClassOffset = 256;
constexpr size_t kClassRoom = 256;
constexpr size_t kLevelOffset = 512;
// BringBack waits this long after its requests before it reads the foreground window again to see
// whether they worked.
constexpr unsigned kSettleMs = 100;
// An owner chain longer than this is a loop (X lets two windows be each other's transient).
constexpr int kMaxOwnerChain = 64;

// Keeps at most room - 1 characters so that a terminating zero still fits in room bytes; with room
// 256, a 300-character name keeps its first 255.
std::string Cut(const std::string& s, size_t room) { return s.substr(0, room - 1); }

// The caller must give room writable bytes at `at`; the text plus its zero never takes more than
// that.
void PutText(uint8_t* at, const std::string& s, size_t room) {
  const std::string t = Cut(s, room);
  std::memcpy(at, t.data(), t.size());
  at[t.size()] = 0;
}

}  // namespace

TTaskEntry DecodeTaskEntry(const uint8_t* entry) {
  TTaskEntry e;
  const auto* name = reinterpret_cast<const char*>(entry + kClassOffset);
  // strnlen stops at 256 bytes, so a name with no zero ends at the level field instead of reading
  // past it; such a name keeps all 256 characters.
  e.className.assign(name, strnlen(name, kClassRoom));
  // The two bytes are read unsigned and then taken as signed, so the bytes FF FF give level -1.
  e.level = static_cast<int16_t>(dnc::GetU16(entry + kLevelOffset));
  return e;
}

void EncodeTaskEntry(const TTaskEntry& e, uint8_t* entry) {
  // Zeroing first clears the bytes 0..255 that are not used and the rest of the name field after
  // its zero.
  std::memset(entry, 0, kTaskEntrySize);
  PutText(entry + kClassOffset, e.className, kClassRoom);
  dnc::PutU16(entry + kLevelOffset, static_cast<uint16_t>(e.level));
}

int TTaskMonitor::Init() {
  // Clears the list and the remembered window, and turns checking on.
  mList.clear();
  mClass.clear();
  mTitle.clear();
  mEnabled = true;
  return 0;
}

int TTaskMonitor::Enable(bool on) {
  mEnabled = on;
  return mEnabled ? 1 : 0;
}

int TTaskMonitor::Add(const uint8_t* entry) {
  // Duplicate class names are accepted; IndexOf then always finds the first of them.
  if (entry == nullptr || mList.size() >= kTaskListCapacity) return -1;
  mList.push_back(DecodeTaskEntry(entry));
  return static_cast<int>(mList.size());
}

int TTaskMonitor::IndexOf(const char* className) const {
  if (className == nullptr) return -1;
  for (size_t i = 0; i < mList.size(); ++i) {
    // std::string compared with a C string is exact and case-sensitive, and the first matching
    // entry wins.
    if (mList[i].className == className) return static_cast<int>(i);
  }
  return -1;
}

WindowId TTaskMonitor::TopOwner(WindowId w) {
  // Follows owners up to kMaxOwnerChain steps. A window with no owner, or one that owns itself,
  // ends the walk; after 64 steps the window reached so far is returned.
  for (int i = 0; i < kMaxOwnerChain; ++i) {
    const WindowId owner = mWindows.Owner(w);
    if (owner == 0 || owner == w) return w;
    w = owner;
  }
  return w;
}

WindowId TTaskMonitor::VisibleCandidate(const char* className, const char* title) {
  const WindowId w = mWindows.Find(className, title);
  // A window that is found but hidden counts as none, so the step returns -2 instead of raising a
  // hidden window.
  return (w != 0 && mWindows.IsVisible(w)) ? w : 0;
}

WindowId TTaskMonitor::WindowToBringBack() {
  // An empty remembered text becomes null, and null matches any class or title in Find.
  const char* cls = mClass.empty() ? nullptr : mClass.c_str();
  const char* title = mTitle.empty() ? nullptr : mTitle.c_str();
  // The remembered window takes precedence. Only when neither text is remembered are list classes
  // tried, in list order and without a visibility check.
  if (cls && title) return VisibleCandidate(cls, title);
  if (cls) return VisibleCandidate(cls, nullptr);
  if (title) return VisibleCandidate(nullptr, title);
  for (const TTaskEntry& e : mList) {
    if (WindowId w = mWindows.Find(e.className.c_str(), nullptr)) return w;
  }
  return 0;
}

int TTaskMonitor::BringBack(WindowId w) {
  mWindows.SetForeground(w);
  // A minimised window has to be restored; any other window is only shown.
  mWindows.Show(w, mWindows.IsMinimised(w) ? SW_RESTORE : SW_SHOW);
  mWindows.BringToTop(w);
  mWindows.Sleep(kSettleMs);
  // If the window holds the front after the pause, the result is 1.
  if (mWindows.Foreground() == w) return 1;
  // Something keeps the foreground: it goes down, and the own window is asked for again.
  if (WindowId front = mWindows.Foreground()) mWindows.Minimise(front);
  // The result of this second request is not checked: the step reports 2 either way.
  mWindows.SetForeground(w);
  return 2;
}

int TTaskMonitor::Work(int16_t level) {
  WindowId front = mWindows.Foreground();
  if (front == 0) return 0;
  int result = 0;
  if (mEnabled) {
    // Classes are compared by the top owner, so a dialog owned by an own window counts as that
    // window.
    const int idx = IndexOf(mWindows.ClassName(TopOwner(front)).c_str());
    // Brings back when the front is foreign or its level is above the argument; an entry of level
    // 3 is left alone by Work(3) and brought back by Work(2).
    if (idx < 0 || mList[static_cast<size_t>(idx)].level > level) {
      const WindowId back = WindowToBringBack();
      result = back == 0 ? -2 : BringBack(back);
    }
  }
  // A failed bring-back returns before the remembered window is updated.
  if (result < 0) return result;
  // The foreground window is read again because BringBack may have changed it.
  front = mWindows.Foreground();
  if (front == 0) return result;
  // This check also runs when the monitor is disabled, so a foreign front window gives -1 and
  // leaves the remembered texts as they were.
  if (IndexOf(mWindows.ClassName(TopOwner(front)).c_str()) < 0) return -1;
  // Remembers the front window's own class and title rather than its owner's, cut to 199
  // characters.
  mClass = Cut(mWindows.ClassName(front), kRememberedSize);
  mTitle = Cut(mWindows.Title(front), kRememberedSize);
  return result;
}

int TTaskMonitor::ForegroundInfo(uint8_t* info) {
  const WindowId front = mWindows.Foreground();
  if (front == 0 || info == nullptr) return -1;
  const WindowId owner = TopOwner(front);
  // The info buffer holds four 256-byte zero-terminated fields: owner class, front class, owner
  // title and front title.
  std::memset(info, 0, kWindowInfoSize);
  PutText(info + 0, mWindows.ClassName(owner), 256);
  PutText(info + 256, mWindows.ClassName(front), 256);
  PutText(info + 512, mWindows.Title(owner), 256);
  PutText(info + 768, mWindows.Title(front), 256);
  return 0;
}

}  // namespace kd32
