// THeadlessView and the service main loop.

#include "core/headless_view.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "core/control_socket.h"
#include "core/statistik_form.h"

THeadlessView::THeadlessView(std::string programName)
    : mProgram(std::move(programName)), mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

THeadlessView::~THeadlessView() {
  if (mWake >= 0) close(mWake);
}

// Language files are 8-bit (Latin-1) text; the journal expects UTF-8.
static std::string Latin1ToUtf8(const std::string& in) {
  std::string out;
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void THeadlessView::Line(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s: %s: %s\n", mProgram.c_str(), what.c_str(), Latin1ToUtf8(text).c_str());
  std::fflush(stderr);
}

void THeadlessView::SetServerName(const std::string& name) { Line("server", name); }
void THeadlessView::SetServerStatus(const std::string& text) { Line("state", text); }

void THeadlessView::SetStatusBarText(const std::string& text) {
  mLastStatus = text;
  if (!text.empty()) Line("status", text);
}

void THeadlessView::RunInMainThread(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mLock);
    mQueue.push_back(std::move(fn));
  }
  const uint64_t one = 1;
  if (mWake >= 0 && write(mWake, &one, sizeof one) < 0) {
    // A full counter still wakes the loop; nothing is lost.
  }
}

void THeadlessView::RequestClose() {
  {
    std::lock_guard<std::mutex> g(mLock);
    mClose = true;
  }
  const uint64_t one = 1;
  if (mWake >= 0 && write(mWake, &one, sizeof one) < 0) {
  }
}

bool THeadlessView::CloseRequested() const {
  std::lock_guard<std::mutex> g(mLock);
  return mClose;
}

void THeadlessView::ShowStatisticsModal(TStatistikForm& form) {
  if (form.Update()) {
    Line("statistics", std::string(form.CommandsLabel()) + " " + form.AnzCmds() + ", " + form.RepeatsLabel() + " " +
                           form.AnzRepeat() + ", " + form.ErrorsLabel() + " " + form.AnzErr());
  }
}

bool THeadlessView::RunQueued(int timeoutMs, int extraFd) {
  pollfd p[2] = {{mWake, POLLIN, 0}, {extraFd, POLLIN, 0}};
  bool extra = false;
  if (poll(p, extraFd >= 0 ? 2 : 1, timeoutMs) > 0) {
    uint64_t n;
    if ((p[0].revents & POLLIN) && read(mWake, &n, sizeof n) < 0) {
    }
    extra = extraFd >= 0 && (p[1].revents & POLLIN);
  }
  std::deque<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> g(mLock);
    work.swap(mQueue);
  }
  for (auto& fn : work) fn();
  return extra;
}

int RunHeadless(TMainFormBase& form, THeadlessView& view) {
  // The signals are taken from a signalfd, so they must not reach any thread the form starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int sigfd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);

  const bool started = form.Start();
  std::unique_ptr<TControlSocket> control = started ? OpenControlSocket(form, view) : nullptr;
  while (started && !view.CloseRequested()) {
    if (view.RunQueued(-1, sigfd)) break;  // SIGTERM or SIGINT: stop in order
  }
  control.reset();  // no request may reach a form that is shutting down
  form.Shutdown();
  view.RunQueued(0);  // texts the thread posted while stopping
  if (sigfd >= 0) close(sigfd);
  // "-i" ends on purpose; a form that could not start (no language file) is a failure.
  return started || form.CommandLine().InstallOnly() ? 0 : 1;
}
