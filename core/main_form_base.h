// TMainFormBase: the behaviour of every server program's main window, without a GUI toolkit.
// It loads the language texts, reads the settings, creates and starts the server and its
// thread, shows the server's state and the thread's status texts, opens the statistics and
// shuts everything down in order. A TMainFormView shows it: the Qt window, or the log of the
// headless service mode. Each transport derives its own form and supplies the abstract steps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/dnc_server.h"
#include "core/kd_text_file.h"
#include "core/server_thread.h"

class TStatistikForm;

// The controls whose texts come from the language file.
enum class TFormText : uint8_t {
  AppTitle, Caption, Label3, Label1,
  DriverConfigBtnHint, StatistikBtnHint, ExitBtnHint, ServerNameItemHint, ServerStatusItemHint,
  FileMenu, AnsichtMenu, Help1, DriverConfigItem, ExitItem, Statistik1, About1,
  DriverConfigItemHint, Statistik1Hint, ExitItemHint,
};

struct TFormTextIndex {
  TFormText control;
  uint16_t index;  // in the language file
};
// Language-file indices of the main window's texts.
extern const TFormTextIndex kMainFormTexts[19];

// An OK/Cancel question the window asks: text and caption; true for OK.
using TConfirmHook = std::function<bool(const std::string& text, const std::string& caption)>;
// The question before a configuration stops the running server, and its caption.
constexpr uint16_t kTextConfirmStop = 54, kTextConfirmCaption = 55;

// Texts of the server state (ServerStatusItem).
constexpr uint16_t kTextStarted = 45, kTextChannelFailed = 46, kTextTransportFailed = 47, kTextOtherFailure = 48;
uint16_t ServerStateText(int16_t initResult);
// Why a server's Init failed: the channel object for results 1..5, otherwise the link's own
// reason (or the bare result when it gives none).
std::string ServerInitFailure(int16_t initResult, const TDncServer& server);

// What shows the main window. All calls come from the main thread.
class TMainFormView {
 public:
  virtual ~TMainFormView() = default;
  virtual void SetControlText(TFormText control, const std::string& text) = 0;
  virtual void SetServerName(const std::string& name) = 0;
  virtual void SetServerStatus(const std::string& text) = 0;
  virtual void SetStatusBarText(const std::string& text) = 0;
  virtual void EnableStatistics(bool enabled) = 0;
  // Runs fn in the main thread later (the toolkit's queued call); callable from any thread.
  virtual void RunInMainThread(std::function<void()> fn) = 0;
  // The window asks itself to close once the current step is done.
  virtual void RequestClose() = 0;
  // Shows the statistics window modally in place of the main window; returns when it closes.
  virtual void ShowStatisticsModal(TStatistikForm& form) = 0;
  // The status bar's text as last set, for the control socket.
  virtual std::string LastStatusText() const { return std::string(); }
};

class TMainFormBase : public TStatusSink {
 public:
  TMainFormBase(TMainFormView& view, TCommandLine commandLine, std::string programPath);
  ~TMainFormBase() override;
  TMainFormBase(const TMainFormBase&) = delete;
  TMainFormBase& operator=(const TMainFormBase&) = delete;

  // The construction steps; false when the program is to end (no language file, or "-i").
  bool Start();
  // The destruction steps: settings written, thread stopped, server deleted. The owner calls it
  // before deleting the form (the abstract steps cannot run from the base destructor).
  void Shutdown();

  virtual void InitTexts();
  virtual bool StartServer();
  virtual void ShowStatistic();
  virtual void CreateServer() = 0;
  virtual void ConfigureDriver() = 0;
  virtual void ReadSettings() = 0;
  virtual void WriteSettings() = 0;

  // From the server thread: the text goes to the status bar in the main thread.
  void PostStatusText(const std::string& text) override;

  const char* Text(uint16_t index) const;
  // The loaded language file (null before Start or when it did not load), for the about box.
  const TKDTextFile* TextFile() const { return mpTextFile.get(); }
  TDncServer* Server() const { return mpServer.get(); }
  bool ThreadRunning() const { return mpServerThread != nullptr; }
  const TServerThread* ServerThread() const { return mpServerThread.get(); }
  int16_t InitResult() const { return mInitResult; }
  // Why Init failed, in words; empty while it has not failed.
  std::string InitFailureText() const;
  const std::string& LanguageExtension() const { return mLanguageExtension; }
  const std::string& LogFileName() const { return mLogFileName; }
  const std::string& ProgramPathName() const { return mProgramPath; }
  const TCommandLine& CommandLine() const { return mCommandLine; }
  uint32_t TraceFlags() const { return mTraceFlags; }

  // The trace menu. Every server has the DNC trace ("dnc"); a transport with a trace of its own
  // adds its kind. Main thread only: the server's trace is touched under its Lock.
  virtual std::vector<std::string> TraceKinds() const;
  virtual bool StartTraceKind(const std::string& kind);
  virtual bool StopTraceKind();
  virtual std::string ActiveTraceKind() const;  // "" when no trace runs
  // After StartTraceKind failed: the trace file and the reason ("" when unknown).
  virtual std::string TraceFailure(const std::string& kind) const;
  // A transport's own control-socket requests (what its window adds to the base's menus), by the
  // request's words: true when it took the request and filled the answer's lines. Main thread.
  virtual bool ControlRequest(const std::vector<std::string>& words, std::vector<std::string>& answer) {
    (void)words;
    (void)answer;
    return false;
  }
  // One help line per such request.
  virtual std::vector<std::string> ControlRequestHelp() const { return {}; }
  // The server state as the window shows it; empty while no server runs.
  std::string StateText() const;
  // What enables the window's statistics.
  bool StatisticsAvailable() const { return mpServer && mpServerThread && mInitResult == 0; }

  // The settings every server keeps under SOFTWARE\KELDOR\DNC-Server\<server name>:
  // "LanguageExtension", "TraceFlags" (default 0) and "LogFile". Transports call these from their
  // ReadSettings and WriteSettings. Reading a missing key leaves the defaults; false when the
  // key could not be written. Writing stores only what this program changed since it read the
  // key (a language given with "-l=" counts as a change), and a value that was missing only
  // while it is still missing: an administrator's edit made while the server ran survives it.
  void ReadCommonSettings(const std::string& serverName);
  bool WriteCommonSettings(const std::string& serverName);

 protected:
  // Stops and deletes the thread in the order it requires; transports call it before they
  // re-create the server after a configuration change.
  void StopServerThread();
  // Before a configuration dialog: false when a running server is to be stopped for it and the
  // question (texts 54, 55) is answered Cancel. Without a question hook nobody is asked.
  bool ConfirmStopForConfiguration(const TConfirmHook& confirm) const;

  TMainFormView& mView;
  TCommandLine mCommandLine;
  std::string mProgramPath;
  std::string mLanguageExtension;
  std::string mLogFileName;
  std::unique_ptr<TKDTextFile> mpTextFile;
  std::unique_ptr<TServerThread> mpServerThread;
  std::unique_ptr<TDncServer> mpServer;
  uint32_t mTraceFlags = 0;
  // The common values as ReadCommonSettings found them; empty: the value was not there.
  std::optional<std::string> mStoredLanguageExtension;
  std::optional<std::string> mStoredLogFile;
  std::optional<uint32_t> mStoredTraceFlags;
  int16_t mInitResult = -1;
  bool mShutDown = false;
};
