// TServerThread: the one worker thread of a server program. It waits for client commands, drains
// the command list, has the server object execute each command and sends the answers back.
// Status texts go to a sink owned by the main thread (status bar, or the log when headless).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "core/dnc_server.h"
#include "platform/waitable_object.h"

// Receives the thread's status texts. PostStatusText is called from the server thread; the sink
// hands the text to its own thread (the toolkit's queued call) and must not block for long.
class TStatusSink {
 public:
  virtual ~TStatusSink() = default;
  virtual void PostStatusText(const std::string& text) = 0;
};

// Thread error codes beyond the SendAnswer codes 1..9 and GetCommand codes 11..13.
enum : int16_t { ST_ERR_CANCEL_EVENT = 20, ST_ERR_EXCEPTION = 21 };

class TServerThread {
 public:
  // Starts the thread at once. statusBar may be null.
  TServerThread(TDncServer* server, TStatusSink* statusBar);
  ~TServerThread();  // stops the thread if the owner did not
  TServerThread(const TServerThread&) = delete;
  TServerThread& operator=(const TServerThread&) = delete;

  // Stop is the owner's way to end the thread: Terminate, Cancel and WaitFor in that order. The
  // steps stay public for tests that stop halfway.
  void Stop();
  void Terminate() { mTerminated = true; }
  void Cancel() { mCancel.Set(); }
  void WaitFor();

  int16_t LastError() const { return mError; }
  // How many answers went back with each status code (index kLastStatusCode + 1: any other
  // code). Any thread.
  using TAnswerCounts = std::array<uint64_t, kLastStatusCode + 2>;
  TAnswerCounts AnswerCounts() const;
  static const char* StatusText(int16_t code);

  static constexpr uint32_t kAnswerMutexTimeOutMs = 1000;
  static constexpr uint32_t kIdlePauseMs = 10;

 private:
  void Execute();
  void DrainCommands();
  void ShowStatus();
  void CountAnswer(uint8_t status);
  void WatchdogPing();

  TEvent mCancel;
  bool mCancelCreated = false;
  TDncServer* mpServer;
  TStatusSink* mpStatusBar;
  std::atomic<int16_t> mError{0};
  std::atomic<bool> mTerminated{false};
  std::array<std::atomic<uint64_t>, kLastStatusCode + 2> mAnswers{};
  // The service manager's watchdog: the loop wakes at least this often to ping it; 0: none.
  uint32_t mPingMs = 0;
  std::thread mThread;
};
