// The task monitor's window functions on X11. The foreground window is _NET_ACTIVE_WINDOW where
// a window manager provides it, else the top-level window holding the input focus; the owner
// is WM_TRANSIENT_FOR, the class the class part of WM_CLASS, the title _NET_WM_NAME or WM_NAME.
// Without a window manager the library does for its own requests what one would do (map,
// focus, iconify with WM_STATE), so the monitor works on a bare X server too.
#pragma once

#include <string>
#include <vector>

#include "kd32/task_monitor.h"

typedef struct _XDisplay Display;

namespace kd32 {

class TX11Windows : public TWindowSystem {
 public:
  TX11Windows() = default;
  ~TX11Windows() override;

  WindowId Foreground() override;
  WindowId Owner(WindowId w) override;
  std::string ClassName(WindowId w) override;
  std::string Title(WindowId w) override;
  WindowId Find(const char* className, const char* title) override;
  bool IsVisible(WindowId w) override;
  bool IsMinimised(WindowId w) override;
  bool SetForeground(WindowId w) override;
  void Show(WindowId w, int command) override;
  void BringToTop(WindowId w) override;
  void Minimise(WindowId w) override;
  void Sleep(unsigned milliseconds) override;

 private:
  // The connection to $DISPLAY, opened on first use and again when $DISPLAY changes; null
  // without a display.
  Display* Connection();
  bool ManagerPresent();
  bool ManagerHasActiveWindow();
  WindowId ClientOf(WindowId w, int depth);
  std::vector<WindowId> TopLevelClients();
  void SetWmState(WindowId w, long state);

  static void ConnectionLost(Display* d, void* self);

  Display* mDisplay = nullptr;
  bool mBroken = false;
  std::string mDisplayName;
};

}  // namespace kd32
