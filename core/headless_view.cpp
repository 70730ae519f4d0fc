// THeadlessView: a server program's main window as lines on standard error, and RunHeadless, the
// main loop of the service mode that runs queued calls and ends on SIGTERM or SIGINT.

#include "core/headless_view.h"

#include <cstdio>

#include "core/control_socket.h"
#include "core/dnc_server.h"
#include "core/server_metrics.h"
#include "core/statistik_form.h"
#include "platform/event_loop.h"
#include "platform/registry_format.h"
#include "platform/service_notify.h"

THeadlessView::THeadlessView(std::string programName)
    : mProgram(std::move(programName)), mWake(std::make_unique<TWakeEvent>()) {}

THeadlessView::~THeadlessView() = default;

// Language files are 8-bit (Windows-1252) text; the journal expects UTF-8.
void THeadlessView::Line(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s: %s: %s\n", mProgram.c_str(), what.c_str(), regformat::RepairUtf8(text).c_str());
  std::fflush(stderr);
}

void THeadlessView::SetServerName(const std::string& name) { Line("server", name); }
void THeadlessView::NotServing(const std::string& reason) { Line("not serving", reason); }

void THeadlessView::SetServerStatus(const std::string& text) { Line("state", text); }

void THeadlessView::SetStatusBarText(const std::string& text) {
  mLastStatus = text;
  if (!text.empty()) Line("status", text);
  // The service manager shows the status line too (systemctl status).
  service::NotifyStatus(regformat::RepairUtf8(text));
}

void THeadlessView::RunInMainThread(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mLock);
    mQueue.push_back(std::move(fn));
  }
  mWake->Signal();
}

void THeadlessView::RequestClose() {
  {
    std::lock_guard<std::mutex> g(mLock);
    mClose = true;
  }
  mWake->Signal();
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
  const int fds[2] = {mWake->Fd(), extraFd};
  bool readable[2] = {false, false};
  bool extra = false;
  if (WaitReadable(fds, readable, 2, timeoutMs)) {
    if (readable[0]) mWake->Drain();
    extra = readable[1];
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
  // The signals are taken as input, so they must not reach any thread the form starts.
  BlockStopSignals();
  TStopSignals stop;

  const bool started = form.Start();
  if (started && form.Server() && form.InitResult() != 0) {
    // A service that cannot serve must not look healthy: say why and end as a failed start.
    view.NotServing(form.InitFailureText());
    service::NotifyStatus("not serving: " + form.InitFailureText());
    form.Shutdown();
    view.RunQueued(0);
    return 1;
  }
  std::unique_ptr<TControlSocket> control = started ? OpenControlSocket(form, view) : nullptr;
  std::unique_ptr<TMetricsEndpoint> metrics = started ? OpenMetricsEndpoint(form, view) : nullptr;
  // Started under a unit of Type=notify: ready now that the command list is open and the link up.
  if (started) service::NotifyReady(form.StateText());
  while (started && !view.CloseRequested()) {
    if (view.RunQueued(-1, stop.Fd())) break;  // SIGTERM or SIGINT: stop in order
  }
  service::NotifyStopping();
  metrics.reset();
  control.reset();  // no request may reach a form that is shutting down
  form.Shutdown();
  view.RunQueued(0);  // texts the thread posted while stopping
  // "-i" ends on purpose; a form that could not start (no language file) is a failure.
  return started || form.CommandLine().InstallOnly() ? 0 : 1;
}
