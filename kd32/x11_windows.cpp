// X11 binding of the task monitor's window functions (Xlib). Every call runs under an error
// trap, so a window that vanished between two calls gives "no window", never the default
// handler's exit of the client program.

#include "kd32/x11_windows.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "platform/win32.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kd32 {

namespace {

constexpr long kNormalState = 1;
constexpr long kIconicState = 3;
constexpr int kClientSearchDepth = 3;  // frame → (decoration →) client under a window manager

Display* gTrapDisplay = nullptr;
bool gTrapped = false;
XErrorHandler gPreviousHandler = nullptr;

int TrapHandler(Display* d, XErrorEvent* e) {
  if (d == gTrapDisplay) {
    gTrapped = true;
    return 0;
  }
  return gPreviousHandler ? gPreviousHandler(d, e) : 0;
}

// Errors on our connection are noted instead of ending the process; others go to the client's
// own handler.
class TErrorTrap {
 public:
  explicit TErrorTrap(Display* d) : mDisplay(d) {
    XSync(d, False);
    gTrapDisplay = d;
    gTrapped = false;
    gPreviousHandler = XSetErrorHandler(TrapHandler);
  }
  ~TErrorTrap() {
    XSync(mDisplay, False);
    XSetErrorHandler(gPreviousHandler);
    gTrapDisplay = nullptr;
  }
  bool Failed() {
    XSync(mDisplay, False);
    const bool f = gTrapped;
    gTrapped = false;
    return f;
  }

 private:
  Display* mDisplay;
};

Atom AtomOf(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The 32-bit items of a property (held as longs by Xlib).
std::vector<unsigned long> LongProperty(Display* d, Window w, Atom property, Atom type) {
  std::vector<unsigned long> items;
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actualType, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      items.assign(longs, longs + count);
    }
    XFree(data);
  }
  return items;
}

bool TextProperty(Display* d, Window w, Atom property, Atom type, std::string* out) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool ok = false;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actualType, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (format == 8 && actualType == type) {
      out->assign(reinterpret_cast<const char*>(data), count);
      ok = true;
    }
    XFree(data);
  }
  return ok;
}

std::vector<Window> Children(Display* d, Window w) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &kids, &n) && kids) {
    out.assign(kids, kids + n);  // bottom to top
    XFree(kids);
  }
  return out;
}

Window ParentOf(Display* d, Window w) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  if (kids) XFree(kids);
  return parent;
}

bool HasClass(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  XFree(hint.res_name);
  XFree(hint.res_class);
  return true;
}

bool Viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

}  // namespace

// A lost X server must not end the client program, as Xlib's default would: the connection is
// marked broken, its calls give nothing, and the next call connects again.
void TX11Windows::ConnectionLost(Display*, void* self) { static_cast<TX11Windows*>(self)->mBroken = true; }

// The connection is left to the process's end: at exit, talking to a server that may be gone
// would only risk Xlib's exit path.
TX11Windows::~TX11Windows() = default;

namespace {
// The server closed the connection (it ended, or was restarted on the same display).
bool ServerGone(Display* d) {
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char c;
  return recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}
}  // namespace

Display* TX11Windows::Connection() {
  const char* env = std::getenv("DISPLAY");
  const std::string name = env ? env : "";
  if (mDisplay && !mBroken && name == mDisplayName && !ServerGone(mDisplay)) return mDisplay;
  // A connection that still works is closed; a lost one is dropped without another request.
  if (mDisplay && !mBroken && !ServerGone(mDisplay)) XCloseDisplay(mDisplay);
  mDisplay = nullptr;
  mBroken = false;
  mDisplayName = name;
  if (!name.empty()) mDisplay = XOpenDisplay(name.c_str());
  if (mDisplay) XSetIOErrorExitHandler(mDisplay, &TX11Windows::ConnectionLost, this);
  return mDisplay;
}

// A manager that announces itself: EWMH's check window, or ICCCM's WM_Sn selection.
bool TX11Windows::ManagerPresent() {
  Display* d = mDisplay;
  const Window root = DefaultRootWindow(d);
  if (!LongProperty(d, root, AtomOf(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW).empty()) return true;
  const std::string selection = "WM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, AtomOf(d, selection.c_str())) != 0;
}

bool TX11Windows::ManagerHasActiveWindow() {
  Display* d = mDisplay;
  const Window root = DefaultRootWindow(d);
  if (LongProperty(d, root, AtomOf(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW).empty()) return false;
  const Atom active = AtomOf(d, "_NET_ACTIVE_WINDOW");
  for (unsigned long a : LongProperty(d, root, AtomOf(d, "_NET_SUPPORTED"), XA_ATOM)) {
    if (a == active) return true;
  }
  return false;
}

WindowId TX11Windows::ClientOf(WindowId w, int depth) {
  if (HasClass(mDisplay, w)) return w;
  if (depth >= kClientSearchDepth) return 0;
  const std::vector<Window> kids = Children(mDisplay, w);
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    if (WindowId c = ClientOf(*it, depth + 1)) return c;
  }
  return 0;
}

std::vector<WindowId> TX11Windows::TopLevelClients() {
  std::vector<WindowId> out;
  const std::vector<Window> top = Children(mDisplay, DefaultRootWindow(mDisplay));
  for (auto it = top.rbegin(); it != top.rend(); ++it) {  // topmost first
    if (WindowId c = ClientOf(*it, 0)) out.push_back(c);
  }
  return out;
}

void TX11Windows::SetWmState(WindowId w, long state) {
  const Atom wmState = AtomOf(mDisplay, "WM_STATE");
  const long data[2] = {state, 0};
  XChangeProperty(mDisplay, w, wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data), 2);
}

WindowId TX11Windows::Foreground() {
  Display* d = Connection();
  if (!d) return 0;
  TErrorTrap trap(d);
  const Window root = DefaultRootWindow(d);
  WindowId result = 0;
  if (ManagerHasActiveWindow()) {
    const auto active = LongProperty(d, root, AtomOf(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (!active.empty() && active[0] != 0) result = ClientOf(active[0], 0);
  } else {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus != None && focus != PointerRoot && focus != root) {
      // Up to the top-level window, then down to its client if a frame holds it.
      Window w = focus;
      for (Window p = ParentOf(d, w); p != 0 && p != root; p = ParentOf(d, w)) w = p;
      const WindowId client = ClientOf(w, 0);
      result = client ? client : w;
    }
  }
  return trap.Failed() ? 0 : result;
}

WindowId TX11Windows::Owner(WindowId w) {
  Display* d = Connection();
  if (!d || w == 0) return 0;
  TErrorTrap trap(d);
  Window owner = 0;
  if (!XGetTransientForHint(d, w, &owner)) owner = 0;
  if (trap.Failed() || owner == DefaultRootWindow(d)) return 0;
  return owner;
}

std::string TX11Windows::ClassName(WindowId w) {
  Display* d = Connection();
  if (!d || w == 0) return {};
  TErrorTrap trap(d);
  std::string name;
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class) name = hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  return trap.Failed() ? std::string() : name;
}

std::string TX11Windows::Title(WindowId w) {
  Display* d = Connection();
  if (!d || w == 0) return {};
  TErrorTrap trap(d);
  std::string title;
  if (!TextProperty(d, w, AtomOf(d, "_NET_WM_NAME"), AtomOf(d, "UTF8_STRING"), &title)) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return trap.Failed() ? std::string() : title;
}

WindowId TX11Windows::Find(const char* className, const char* title) {
  Display* d = Connection();
  if (!d) return 0;
  std::vector<WindowId> clients;
  {
    TErrorTrap trap(d);
    clients = TopLevelClients();
  }
  for (WindowId w : clients) {
    if (className && ClassName(w) != className) continue;
    if (title && Title(w) != title) continue;
    return w;
  }
  return 0;
}

bool TX11Windows::IsMinimised(WindowId w) {
  Display* d = Connection();
  if (!d || w == 0) return false;
  TErrorTrap trap(d);
  bool iconic = false;
  const Atom wmState = AtomOf(d, "WM_STATE");
  const auto state = LongProperty(d, w, wmState, wmState);
  if (!state.empty() && static_cast<long>(state[0]) == kIconicState) iconic = true;
  const Atom hidden = AtomOf(d, "_NET_WM_STATE_HIDDEN");
  for (unsigned long a : LongProperty(d, w, AtomOf(d, "_NET_WM_STATE"), XA_ATOM)) {
    if (a == hidden) iconic = true;
  }
  return !trap.Failed() && iconic;
}

bool TX11Windows::IsVisible(WindowId w) {
  Display* d = Connection();
  if (!d || w == 0) return false;
  bool viewable = false;
  {
    TErrorTrap trap(d);
    viewable = Viewable(d, w) && !trap.Failed();
  }
  return viewable || IsMinimised(w);
}

bool TX11Windows::SetForeground(WindowId w) {
  Display* d = Connection();
  if (!d || w == 0) return false;
  TErrorTrap trap(d);
  if (ManagerHasActiveWindow()) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = AtomOf(d, "_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // a request on the user's behalf, as a pager makes it
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    return !trap.Failed();
  }
  // Focus can only go to a window on screen.
  if (!Viewable(d, w)) return false;
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  return !trap.Failed();
}

void TX11Windows::Show(WindowId w, int /*command*/) {
  Display* d = Connection();
  if (!d || w == 0) return;
  {
    TErrorTrap trap(d);
    // Mapping an iconic window restores it; without a manager its state is ours to keep.
    XMapRaised(d, w);
    if (!ManagerPresent()) SetWmState(w, kNormalState);
  }
  // Showing a window activates it, as on Windows.
  SetForeground(w);
}

void TX11Windows::BringToTop(WindowId w) {
  Display* d = Connection();
  if (!d || w == 0) return;
  TErrorTrap trap(d);
  XRaiseWindow(d, w);
}

void TX11Windows::Minimise(WindowId w) {
  Display* d = Connection();
  if (!d || w == 0) return;
  TErrorTrap trap(d);
  if (ManagerPresent()) {
    XIconifyWindow(d, w, DefaultScreen(d));
  } else {
    SetWmState(w, kIconicState);
    XUnmapWindow(d, w);
  }
}

void TX11Windows::Sleep(unsigned milliseconds) { ::Sleep(milliseconds); }

}  // namespace kd32
