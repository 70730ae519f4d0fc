// The task monitor's step against a window system of the test's own, where every case of the
// step can be arranged, including a foreign window that will not give up the foreground.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kd32/kd32.h"
#include "kd32/task_monitor.h"

namespace kd32 {
namespace {

struct TFakeWindow {
  std::string cls, title;
  WindowId owner = 0;
  bool visible = true;
  bool minimised = false;
};

// An in-memory window system: query methods read mWindows, and every action method appends a text
// line to calls so tests can compare the exact sequence.
class TFakeWindows : public TWindowSystem {
 public:
  // Windows in stacking order: the later made lies on top.
  WindowId Make(const std::string& cls, const std::string& title, WindowId owner = 0) {
    // Ids start at 101 and only grow, so 0 is never a window and can stand for "none".
    const WindowId id = ++mNext;
    mWindows[id] = {cls, title, owner, true, false};
    mStack.push_back(id);
    return id;
  }
  TFakeWindow& W(WindowId id) { return mWindows.at(id); }

  WindowId front = 0;
  WindowId sticky = 0;  // keeps the foreground while it is not minimised
  std::vector<std::string> calls;

  WindowId Foreground() override { return front; }
  WindowId Owner(WindowId w) override { return W(w).owner; }
  std::string ClassName(WindowId w) override { return W(w).cls; }
  std::string Title(WindowId w) override { return W(w).title; }
  // Scans from the top of the stack down; a null class or title matches any, and the topmost match
  // is returned, or 0.
  WindowId Find(const char* cls, const char* title) override {
    for (auto it = mStack.rbegin(); it != mStack.rend(); ++it) {
      const TFakeWindow& f = W(*it);
      if ((!cls || f.cls == cls) && (!title || f.title == title)) return *it;
    }
    return 0;
  }
  bool IsVisible(WindowId w) override { return W(w).visible; }
  bool IsMinimised(WindowId w) override { return W(w).minimised; }
  bool SetForeground(WindowId w) override {
    calls.push_back("SetForeground " + std::to_string(w));
    // Refuses while the sticky window is in front and not minimised; the attempt is still recorded
    // in calls.
    if (sticky && front == sticky && !W(sticky).minimised) return false;
    front = w;
    return true;
  }
  void Show(WindowId w, int command) override {
    calls.push_back("Show " + std::to_string(w) + " " + std::to_string(command));
    // Only SW_RESTORE clears the minimised flag; other commands are only recorded.
    if (command == SW_RESTORE) W(w).minimised = false;
  }
  void BringToTop(WindowId w) override { calls.push_back("BringToTop " + std::to_string(w)); }
  void Minimise(WindowId w) override {
    calls.push_back("Minimise " + std::to_string(w));
    W(w).minimised = true;
  }
  void Sleep(unsigned ms) override { calls.push_back("Sleep " + std::to_string(ms)); }

 private:
  std::map<WindowId, TFakeWindow> mWindows;
  std::vector<WindowId> mStack;
  WindowId mNext = 100;
};

std::vector<uint8_t> Entry(const std::string& cls, int16_t level) {
  // A full kTaskEntrySize buffer, zero-filled apart from what EncodeTaskEntry writes.
  std::vector<uint8_t> e(kTaskEntrySize);
  EncodeTaskEntry({cls, level}, e.data());
  return e;
}

class TaskMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list holds OpMain at level 1 (index 0) and OpSetup at level 5 (index 1); Add returns the
    // new count. The stack, bottom to top: Main, Second, Setup, Notes.
    monitor.Init();
    ASSERT_EQ(monitor.Add(Entry("OpMain", 1).data()), 1);
    ASSERT_EQ(monitor.Add(Entry("OpSetup", 5).data()), 2);
    main = win.Make("OpMain", "Main");
    second = win.Make("OpMain", "Second");  // on top of Main, same class
    setup = win.Make("OpSetup", "Setup");
    foreign = win.Make("Editor", "Notes");
  }
  // Own window in front and one step, so that it is remembered.
  void Remember(WindowId w) {
    // A step at level 1 with an own window in front returns 0 and remembers it; calls is cleared
    // so later checks see only the next step.
    win.front = w;
    ASSERT_EQ(monitor.Work(1), 0);
    win.calls.clear();
  }

  TFakeWindows win;
  // Members are built in declaration order, so win exists before monitor takes it.
  TTaskMonitor monitor{win};
  WindowId main = 0, second = 0, setup = 0, foreign = 0;
};

TEST(TaskEntry, BytesOfAnEntry) {
  uint8_t e[kTaskEntrySize];
  // The class name takes bytes 256 to 511 and the level is a 16-bit value at 512; 0xFFFD read as
  // signed is -3.
  std::memset(e, 0xAA, sizeof e);  // bytes 0..255 are the caller's
  std::memcpy(e + 256, "OpMain\0junk", 11);
  e[512] = 0xFD;  // -3, little-endian
  e[513] = 0xFF;
  const TTaskEntry d = DecodeTaskEntry(e);
  EXPECT_EQ(d.className, "OpMain");
  EXPECT_EQ(d.level, -3);
  // With 256 'x' bytes and no zero, the name is all 256 of them.
  std::memset(e + 256, 'x', 256);  // no terminating zero: the field ends the name
  EXPECT_EQ(DecodeTaskEntry(e).className, std::string(256, 'x'));
}

TEST_F(TaskMonitor, ListIndexIsCaseSensitiveAndWholeName) {
  struct Case {
    const char* name;
    int index;
  };
  const Case cases[] = {{"OpMain", 0}, {"OpSetup", 1}, {"opmain", -1}, {"OPMAIN", -1},
                        {"OpMai", -1}, {"OpMainX", -1}, {"", -1}, {"Op", -1}};
  // Only the exact, case-matching name finds an entry; a prefix, a longer name, an empty name and
  // a null pointer all give -1.
  for (const Case& c : cases) EXPECT_EQ(monitor.IndexOf(c.name), c.index) << c.name;
  EXPECT_EQ(monitor.IndexOf(nullptr), -1);
}

TEST_F(TaskMonitor, TheListHoldsAHundredEntries) {
  // Entries 3 to 100 fill the list; the 101st Add returns -1 and leaves nothing behind, as does
  // Add(nullptr).
  for (int i = 3; i <= 100; ++i) ASSERT_EQ(monitor.Add(Entry("C" + std::to_string(i), 1).data()), i);
  EXPECT_EQ(monitor.Add(Entry("One too many", 1).data()), -1);
  EXPECT_EQ(monitor.IndexOf("One too many"), -1);
  EXPECT_EQ(monitor.IndexOf("C100"), 99);
  EXPECT_EQ(monitor.Add(nullptr), -1);
  monitor.Init();
  EXPECT_EQ(monitor.IndexOf("OpMain"), -1) << "Init empties the list";
  EXPECT_EQ(monitor.Add(Entry("OpMain", 1).data()), 1);
}

TEST_F(TaskMonitor, OwnWindowOfAllowedLevelIsLeftAndRemembered) {
  win.front = main;
  // OpMain's level 1 is within the limit 2, so the step returns 0, makes no window calls and
  // remembers Main.
  EXPECT_EQ(monitor.Work(2), 0);
  EXPECT_EQ(monitor.RememberedClass(), "OpMain");
  EXPECT_EQ(monitor.RememberedTitle(), "Main");
  EXPECT_TRUE(win.calls.empty());

  // A dialog owned by Main: its owner's class counts, its own class and title are remembered.
  const WindowId dialog = win.Make("OpDialog", "Tool offsets", main);
  win.front = dialog;
  EXPECT_EQ(monitor.Work(1), 0);
  EXPECT_EQ(monitor.RememberedClass(), "OpDialog");
  EXPECT_EQ(monitor.RememberedTitle(), "Tool offsets");

  win.front = 0;
  EXPECT_EQ(monitor.Work(1), 0) << "no foreground window";
  EXPECT_EQ(monitor.RememberedTitle(), "Tool offsets");
}

TEST_F(TaskMonitor, ForeignWindowGivesWayToTheRememberedOne) {
  Remember(main);
  win.W(main).minimised = true;
  // Main is minimised, so bringing it back uses Show 9 and clears the flag; then BringToTop and a
  // 100 ms sleep follow.
  win.front = foreign;
  EXPECT_EQ(monitor.Work(1), 1);
  const std::string m = std::to_string(main);
  EXPECT_EQ(win.calls, (std::vector<std::string>{"SetForeground " + m, "Show " + m + " 9",
                                                  "BringToTop " + m, "Sleep 100"}));
  EXPECT_FALSE(win.W(main).minimised) << "restored";
  EXPECT_EQ(win.front, main);

  // Not minimised: shown, not restored.
  win.front = foreign;
  win.calls.clear();
  // The second item of calls is the Show, now with 5 since Main is no longer minimised.
  EXPECT_EQ(monitor.Work(1), 1);
  EXPECT_EQ(win.calls.at(1), "Show " + m + " 5");
}

TEST_F(TaskMonitor, OwnWindowOfAHigherLevelGivesWayToo) {
  Remember(main);
  // Setup's level 5 is above the limit 2, so Main comes back with result 1; at limit 5 Setup is
  // allowed and remembered.
  win.front = setup;  // level 5
  EXPECT_EQ(monitor.Work(2), 1);
  EXPECT_EQ(win.front, main);
  win.front = setup;
  EXPECT_EQ(monitor.Work(5), 0) << "level 5 is allowed at level 5";
  EXPECT_EQ(monitor.RememberedTitle(), "Setup");
  // Were -1 read unsigned it would be a huge limit and Setup would be allowed with 0; the result 1
  // shows 5 > -1 is used.
  EXPECT_EQ(monitor.Work(-1), 1) << "levels compare signed";
}

TEST_F(TaskMonitor, WindowThatKeepsTheForegroundIsMinimised) {
  Remember(main);
  // The foreign window refuses the first SetForeground; the monitor then minimises it and tries
  // again, which succeeds, giving result 2.
  win.front = foreign;
  win.sticky = foreign;
  EXPECT_EQ(monitor.Work(1), 2);
  EXPECT_TRUE(win.W(foreign).minimised);
  EXPECT_EQ(win.front, main);
  const std::string m = std::to_string(main);
  EXPECT_EQ(win.calls, (std::vector<std::string>{"SetForeground " + m, "Show " + m + " 5",
                                                  "BringToTop " + m, "Sleep 100",
                                                  "Minimise " + std::to_string(foreign),
                                                  "SetForeground " + m}));
}

TEST_F(TaskMonitor, WhichWindowComesBack) {
  struct Case {
    const char* what;
    WindowId remembered;   // 0: nothing remembered
    bool blankTitle;       // remembered with an empty title
    WindowId hidden;       // made invisible
    int result;
    const char* frontTitle;  // afterwards
  };
  // remembered 1 means Main is in front for one step first; hidden 1 makes Main invisible, hidden
  // 2 makes Second invisible.
  const Case cases[] = {
      {"class and title find Main under Second", 1, false, 0, 1, "Main"},
      {"class alone finds the topmost of it", 1, true, 0, 1, "Second"},
      {"an invisible remembered window is not brought back", 1, false, 1, -2, "Notes"},
      {"nothing remembered: the first list entry with a window", 0, false, 0, 1, "Second"},
      {"the list fallback takes invisible windows too", 0, false, 2, 1, "Second"},
  };
  for (const Case& c : cases) {
    TFakeWindows w;
    TTaskMonitor m(w);
    m.Init();
    m.Add(Entry("OpMain", 1).data());
    const WindowId mainW = w.Make("OpMain", "Main");
    const WindowId secondW = w.Make("OpMain", "Second");
    const WindowId foreignW = w.Make("Editor", "Notes");
    if (c.remembered) {
      // The title is blank only while Main is remembered, then restored, so the remembered title
      // is empty and the search goes by class alone, finding Second, which lies above Main.
      if (c.blankTitle) w.W(mainW).title = "";
      w.front = mainW;
      ASSERT_EQ(m.Work(1), 0) << c.what;
      w.W(mainW).title = "Main";
    }
    if (c.hidden == 1) w.W(mainW).visible = false;
    if (c.hidden == 2) w.W(secondW).visible = false;
    w.front = foreignW;
    EXPECT_EQ(m.Work(1), c.result) << c.what;
    EXPECT_EQ(w.Title(w.front), c.frontTitle) << c.what;
  }
}

TEST_F(TaskMonitor, RememberedTitleAloneFindsItsWindow) {
  TFakeWindows w;
  TTaskMonitor m(w);
  m.Init();
  // An entry with an empty class name; the window is found back by its remembered title "Plain"
  // alone.
  m.Add(Entry("", 1).data());  // an entry for windows without a class
  const WindowId plain = w.Make("", "Plain");
  const WindowId foreignW = w.Make("Editor", "Notes");
  w.front = plain;
  ASSERT_EQ(m.Work(1), 0);
  EXPECT_EQ(m.RememberedClass(), "");
  w.front = foreignW;
  EXPECT_EQ(m.Work(1), 1);
  EXPECT_EQ(w.front, plain);
}

TEST_F(TaskMonitor, NothingToBringBack) {
  TFakeWindows w;
  TTaskMonitor m(w);
  m.Init();
  m.Add(Entry("OpMain", 1).data());
  // No window of a listed class exists, so the step returns -2, makes no window calls and
  // remembers nothing.
  w.front = w.Make("Editor", "Notes");
  EXPECT_EQ(m.Work(1), -2);
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(m.RememberedClass(), "");
}

TEST_F(TaskMonitor, DisabledMonitorOnlyWatches) {
  // While disabled, a foreign window is only reported with -1, and own windows are remembered at
  // any level.
  EXPECT_EQ(monitor.Enable(false), 0);
  win.front = foreign;
  EXPECT_EQ(monitor.Work(1), -1);
  EXPECT_TRUE(win.calls.empty());
  win.front = setup;
  EXPECT_EQ(monitor.Work(1), 0) << "levels are not checked";
  EXPECT_EQ(monitor.RememberedTitle(), "Setup");
  EXPECT_EQ(monitor.Enable(true), 1);
  win.front = foreign;
  EXPECT_EQ(monitor.Work(1), 1);
}

TEST_F(TaskMonitor, ForeignWindowStillInFrontAfterwardsIsReported) {
  // The own window comes back, but a foreign window is in front again by the second look.
  class TStubborn : public TFakeWindows {
   public:
    // From the third call on, Foreground reports Notes whatever SetForeground did, so the monitor
    // still sees a foreign window in front after bringing Main back through the list fallback.
    WindowId Foreground() override { return ++looks > 2 ? other : front; }
    WindowId other = 0;
    int looks = 0;
  } w;
  TTaskMonitor m(w);
  m.Init();
  m.Add(Entry("OpMain", 1).data());
  const WindowId mainW = w.Make("OpMain", "Main");
  w.other = w.Make("Editor", "Notes");
  w.front = w.other;
  EXPECT_EQ(m.Work(1), -1);
  EXPECT_EQ(m.RememberedClass(), "") << "a foreign window is never remembered";
  (void)mainW;
}

TEST_F(TaskMonitor, OwnerLoopsEnd) {
  // Two windows that own each other: the chain must end, and both are the application's.
  const WindowId a = win.Make("OpMain", "A");
  const WindowId b = win.Make("OpMain", "B", a);
  win.W(a).owner = b;
  win.front = a;
  EXPECT_EQ(monitor.Work(1), 0);
  EXPECT_EQ(monitor.RememberedTitle(), "A");
  std::vector<uint8_t> info(kWindowInfoSize);
  EXPECT_EQ(monitor.ForegroundInfo(info.data()), 0);
}

TEST_F(TaskMonitor, ForegroundWindowInformation) {
  // The buffer is filled with 0xEE so each text read below shows the call wrote its own
  // terminating zero.
  std::vector<uint8_t> info(kWindowInfoSize, 0xEE);
  win.front = 0;
  EXPECT_EQ(monitor.ForegroundInfo(info.data()), -1);
  const std::string longTitle(300, 't');
  const WindowId dialog = win.Make("OpDialog", longTitle, main);
  win.front = dialog;
  ASSERT_EQ(monitor.ForegroundInfo(info.data()), 0);
  const auto text = [&](size_t at) { return std::string(reinterpret_cast<const char*>(&info[at])); };
  // Four 256-byte fields: the owner's class at 0, the window's class at 256, the owner's title at
  // 512 and the window's title at 768, the 300-character title cut to 255 characters plus its
  // zero.
  EXPECT_EQ(text(0), "OpMain");
  EXPECT_EQ(text(256), "OpDialog");
  EXPECT_EQ(text(512), "Main");
  EXPECT_EQ(text(768), std::string(255, 't')) << "cut to its 256 bytes";
  EXPECT_EQ(monitor.ForegroundInfo(nullptr), -1);
}

}  // namespace
}  // namespace kd32
