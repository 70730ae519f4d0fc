// THeadlessView: the main window of a server program run as a service, without a display.
// What the window would show goes to standard error as one line each ("dncudp: status: ..."),
// which journald keeps; queued calls from other threads run in the main loop of RunHeadless.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/main_form_base.h"

class TWakeEvent;

class THeadlessView : public TMainFormView {
 public:
  explicit THeadlessView(std::string programName);
  ~THeadlessView() override;

  void SetControlText(TFormText, const std::string&) override {}  // no controls to label
  void SetServerName(const std::string& name) override;
  // "PROGRAM: not serving: REASON", for a start that could not open the command channel.
  void NotServing(const std::string& reason);
  void SetServerStatus(const std::string& text) override;
  void SetStatusBarText(const std::string& text) override;
  void EnableStatistics(bool enabled) override { mStatisticsEnabled = enabled; }
  void RunInMainThread(std::function<void()> fn) override;
  void RequestClose() override;
  void ShowStatisticsModal(TStatistikForm& form) override;  // one line with the counters

  bool StatisticsEnabled() const { return mStatisticsEnabled; }
  bool CloseRequested() const;
  // Waits up to timeoutMs for queued work, a close request or input on extraFd, then runs what
  // is queued. True if extraFd became readable.
  bool RunQueued(int timeoutMs, int extraFd = -1);
  // The lines written so far (also kept for tests and the control socket).
  const std::string& LastStatus() const { return mLastStatus; }
  std::string LastStatusText() const override { return mLastStatus; }

 private:
  void Line(const std::string& what, const std::string& text);

  std::string mProgram;
  bool mStatisticsEnabled = false;
  std::string mLastStatus;
  mutable std::mutex mLock;
  std::deque<std::function<void()>> mQueue;
  bool mClose = false;
  std::unique_ptr<TWakeEvent> mWake;  // queued work or a close request
};

// Start, serve until SIGTERM or SIGINT (or a close request), shut down in order. Returns the
// program's exit code: 0 after an orderly stop, 1 when the form could not start or its server
// could not open the command channel (another server of the name runs, ...), so that a service
// manager sees the failed start.
int RunHeadless(TMainFormBase& form, THeadlessView& view);
