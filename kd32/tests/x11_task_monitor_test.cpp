// The task monitor through the exports on a real X server (Xvfb) with windows made by the test.
// No window manager runs, so the test does for its own windows what one would (focus, iconify).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kd32/kd32.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Splits PATH at each colon and tests every directory for an executable of that name. An unset
// PATH falls back to "/usr/bin:/bin". For "/a:/b" it checks "/a/Xvfb", then "/b/Xvfb".
bool ProgramExists(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Builds a zeroed list entry with the class at offset 256 and the level as a little-endian 16-bit
// value at 512–513. Copying at most 255 characters leaves byte 511 zero as a terminator. Level 5
// gives bytes 5,0 and level -1 gives 0xFF,0xFF.
std::vector<uint8_t> Entry(const char* cls, int16_t level) {
  std::vector<uint8_t> e(KD32_TM_ENTRY_SIZE, 0);
  std::strncpy(reinterpret_cast<char*>(&e[256]), cls, 255);
  e[512] = static_cast<uint8_t>(level);
  e[513] = static_cast<uint8_t>(static_cast<uint16_t>(level) >> 8);
  return e;
}

// Each test starts its own Xvfb on a free display and points DISPLAY at it, so the library under
// test talks to that server through its own connection.
class X11TaskMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ProgramExists("Xvfb")) {
      // Under a CI environment a missing Xvfb fails the test rather than skipping it.
      if (std::getenv("CI")) FAIL() << "Xvfb is not installed (Debian package xvfb)";
      GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    }
    // Xvfb picks a free display itself and writes its number to the pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    mServer = fork();
    if (mServer == 0) {
      close(fds[0]);
      // The child sends the server's stderr to /dev/null and keeps only the write end of the pipe
      // for -displayfd.
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
             nullptr);
      // If exec fails the child exits without writing. The parent then reads end-of-file and the
      // empty number fails the assertion below.
      _exit(127);
    }
    // The parent must close its copy of the write end, or the read loop would never see
    // end-of-file when the server dies.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    mDisplayName = ":" + number;
    setenv("DISPLAY", mDisplayName.c_str(), 1);
    mDisplay = XOpenDisplay(mDisplayName.c_str());
    ASSERT_NE(mDisplay, nullptr);
    mRoot = DefaultRootWindow(mDisplay);
    // Init runs only after DISPLAY names the new server.
    ASSERT_EQ(p32TMInit(), 0);
  }
  void TearDown() override {
    if (mDisplay) XCloseDisplay(mDisplay);
    if (mServer > 0) {
      kill(mServer, SIGTERM);
      waitpid(mServer, nullptr, 0);
    }
    // Clears DISPLAY so the fixture-less tests below do not see a display whose server was just
    // terminated.
    unsetenv("DISPLAY");
  }

  // Instance and class names are both cls; the instance is copied because XClassHint wants a
  // writable char*. The final XSync makes the window exist on the server before the library
  // queries it.
  Window Make(const char* cls, const char* title, Window owner = 0) {
    const Window w = XCreateSimpleWindow(mDisplay, mRoot, 10, 10, 200, 100, 0, 0, 0);
    std::string instance = cls;
    XClassHint hint{instance.data(), const_cast<char*>(cls)};
    XSetClassHint(mDisplay, w, &hint);
    XStoreName(mDisplay, w, title);
    if (owner) XSetTransientForHint(mDisplay, w, owner);
    XMapWindow(mDisplay, w);
    XSync(mDisplay, False);
    return w;
  }
  void Focus(Window w) {
    XSetInputFocus(mDisplay, w, RevertToParent, CurrentTime);
    XSync(mDisplay, False);
  }
  Window Focused() {
    Window f = 0;
    int revert = 0;
    // Flushes this connection's pending requests before reading the focus back.
    XSync(mDisplay, False);
    XGetInputFocus(mDisplay, &f, &revert);
    return f;
  }
  // What a window manager does when the user minimises the window.
  void Iconify(Window w) {
    const Atom wmState = XInternAtom(mDisplay, "WM_STATE", False);
    const long data[2] = {3, 0};  // IconicState
    XChangeProperty(mDisplay, w, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data), 2);
    XUnmapWindow(mDisplay, w);
    XSync(mDisplay, False);
  }
  bool Viewable(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(mDisplay, w, &a);
    return a.map_state == IsViewable;
  }
  // The add call must return a positive value. TaskMonitorExports below expects 1, then 2, after
  // Init.
  void Add(const char* cls, int16_t level) {
    const std::vector<uint8_t> e = Entry(cls, level);
    ASSERT_GT(p32TMAddToList(e.data()), 0);
  }

  pid_t mServer = -1;
  std::string mDisplayName;
  Display* mDisplay = nullptr;
  Window mRoot = 0;
};

TEST_F(X11TaskMonitor, OwnWindowInFrontIsRememberedAndRestoredWhenAForeignOneTakesOver) {
  Add("KdOpMain", 1);
  const Window main = Make("KdOpMain", "Main");
  // Second is above Main with the same class, so a lookup by class alone would reach Second first.
  // Only the title tells them apart.
  const Window second = Make("KdOpMain", "Second");  // above Main, same class
  const Window foreign = Make("KdEditor", "Notes");
  Focus(main);
  EXPECT_EQ(p32TMWork(2), 0) << "own window of level 1 with level 2 given";

  Focus(foreign);
  Iconify(main);
  ASSERT_FALSE(Viewable(main));
  const int32_t r = p32TMWork(2);
  // Either 1 or 2 is accepted from the call that restores the iconified Main.
  EXPECT_TRUE(r == 1 || r == 2) << r;
  EXPECT_TRUE(Viewable(main)) << "restored";
  EXPECT_EQ(Focused(), main) << "the remembered window by class and title, not Second";
  (void)second;
}

TEST_F(X11TaskMonitor, OwnWindowOfAHigherLevelGivesWay) {
  Add("KdOpMain", 1);
  Add("KdOpSetup", 5);
  const Window main = Make("KdOpMain", "Main");
  const Window setup = Make("KdOpSetup", "Setup");
  Focus(main);
  ASSERT_EQ(p32TMWork(1), 0);
  Focus(setup);
  // With level 2 given, the level-5 Setup in front makes Work return 1 and put the focus back on
  // Main.
  EXPECT_EQ(p32TMWork(2), 1) << "level 5 in front with level 2 given";
  EXPECT_EQ(Focused(), main);
  Focus(setup);
  EXPECT_EQ(p32TMWork(5), 0) << "level 5 allowed";
  EXPECT_EQ(Focused(), setup);
}

TEST_F(X11TaskMonitor, ForeignWindowsAndTheDisabledMonitor) {
  Add("KdOpMain", 1);
  const Window foreign = Make("KdEditor", "Notes");
  Focus(foreign);
  // With only a foreign window and none of the listed class on screen, Work gives -2.
  EXPECT_EQ(p32TMWork(1), -2) << "no own window to bring back";
  EXPECT_EQ(p32TMEnable(0), 0);
  EXPECT_EQ(p32TMWork(1), -1) << "a disabled monitor only reports the foreign window";
  EXPECT_EQ(Focused(), foreign);
  EXPECT_EQ(p32TMEnable(1), 1);

  // Main is created only now, after Notes, so Work has to find it by class.
  const Window main = Make("KdOpMain", "Main");
  Focus(foreign);
  EXPECT_EQ(p32TMWork(1), 1) << "the list's window, found by class";
  EXPECT_EQ(Focused(), main);
}

TEST_F(X11TaskMonitor, ForegroundInformationFollowsTheOwner) {
  // Filled with 0xEE so that fields left unwritten would show. The four 256-byte fields hold the
  // owner's class, the window's class, the owner's title and the window's title.
  std::vector<uint8_t> info(KD32_TM_INFO_SIZE, 0xEE);
  EXPECT_EQ(p32TMGetForegroundWindowInfo(info.data()), -1) << "nothing has the focus yet";
  const Window main = Make("KdOpMain", "Main window");
  const Window dialog = Make("KdOpDialog", "Tool table", main);
  Focus(dialog);
  ASSERT_EQ(p32TMGetForegroundWindowInfo(info.data()), 0);
  const auto text = [&](size_t at) { return std::string(reinterpret_cast<const char*>(&info[at])); };
  EXPECT_EQ(text(0), "KdOpMain");
  EXPECT_EQ(text(256), "KdOpDialog");
  EXPECT_EQ(text(512), "Main window");
  EXPECT_EQ(text(768), "Tool table");

  // A window that is gone between two calls is no window, not the end of the program.
  XDestroyWindow(mDisplay, dialog);
  XSync(mDisplay, False);
  EXPECT_EQ(p32TMGetForegroundWindowInfo(info.data()), -1);
}

// No fixture here, so no Xvfb is needed. Lookups match only the exact, case-sensitive whole name;
// a prefix, a suffix, a trailing space or a different case each give -1.
TEST(TaskMonitorExports, ListIndexIsCaseSensitiveAndWholeName) {
  ASSERT_EQ(p32TMInit(), 0);
  const std::vector<uint8_t> a = Entry("KdOpMain", 1), b = Entry("KdOpSetup", 2);
  EXPECT_EQ(p32TMAddToList(a.data()), 1);
  EXPECT_EQ(p32TMAddToList(b.data()), 2);
  struct Case {
    const char* name;
    int32_t index;
  };
  for (const Case& c : {Case{"KdOpMain", 0}, Case{"KdOpSetup", 1}, Case{"kdopmain", -1},
                        Case{"KdOpMai", -1}, Case{"KdOpMain ", -1}, Case{"OpMain", -1}}) {
    EXPECT_EQ(p32TMGetIdx(c.name), c.index) << c.name;
  }
}

TEST(TaskMonitorExports, WithoutADisplayThereIsNoForegroundWindow) {
  const char* old = std::getenv("DISPLAY");
  // The value is copied because unsetenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  ASSERT_EQ(p32TMInit(), 0);
  std::vector<uint8_t> info(KD32_TM_INFO_SIZE);
  // With no DISPLAY at all, Work gives 0 and there is no foreground window.
  EXPECT_EQ(p32TMWork(1), 0);
  EXPECT_EQ(p32TMGetForegroundWindowInfo(info.data()), -1);
  if (old) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(DdeShare, UnavailableOnLinuxFailsWithoutAMessage) {
  // The share call returns 0, and the last error is checked right after it.
  EXPECT_EQ(p32CreateDdeShare("KDSHARE$", "KdApp|Topic"), 0);
  EXPECT_EQ(p32GetLastError(), 50u);  // ERROR_NOT_SUPPORTED
  EXPECT_EQ(p32GetKd32DllVersion(), 7291);
}

}  // namespace
