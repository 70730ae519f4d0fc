// TMainForm of dncudp: creates the TUdpServer, keeps the program's registry values, runs the
// trace menu, which starts either the DNC command trace or the UDP datagram trace, and hands the
// server's settings to the configuration dialog and its OK result back to the server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/main_form_base.h"
#include "udp/config_udp_dlg.h"
#include "udp/udp_server.h"

class TModuleDatabaseEngine;

constexpr const char* kUdpServerKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER";
constexpr const char* kUdpDefaultLogFile = "TraceUdp.TXT";
constexpr uint32_t kUdpDncTraceMode = 7;  // time stamp, load and read class

// What the trace menu shows when it opens.
struct TTraceMenuState {
  bool dncChecked;        // the "trace DNC commands" choice (else "trace UDP datagrams")
  bool modeEnabled;       // the mode submenu (disabled while a trace runs)
  uint16_t itemText;      // start/stop item: 24 (start) or 25 (stop)
  uint16_t itemHint;      // 39 or 40
  bool menuEnabled;       // enabled exactly when the server-dependent items are
};

// Shows the configuration dialog until it ends: its OK result, or nothing when it was cancelled.
using TConfigDialogRunner = std::function<std::optional<TConfigUdpResult>(TConfigUdpDlg& dialog)>;

class TUdpMainForm : public TMainFormBase {
 public:
  TUdpMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath,
               TUdpLinkOptions link = TUdpLinkOptions());
  ~TUdpMainForm() override;

  bool StartServer() override;
  void CreateServer() override;
  void ConfigureDriver() override;
  void ReadSettings() override;
  void WriteSettings() override;

  // The trace kinds of the control socket: "dnc" and "udp", one at a time as in the menu.
  std::vector<std::string> TraceKinds() const override { return {"dnc", "udp"}; }
  bool StartTraceKind(const std::string& kind) override;
  bool StopTraceKind() override;
  std::string ActiveTraceKind() const override;

  // The trace menu.
  bool TraceRunning() const;
  bool ToggleTrace();  // the start/stop item; false if a trace could not be started
  void ChooseDncTrace();
  void ChooseUdpTrace();
  TTraceMenuState TraceMenu() const;
  uint32_t TraceFlagsValue() const { return mTraceFlags; }

  TUdpServer* UdpServer() const { return static_cast<TUdpServer*>(mpServer.get()); }

  // The configuration. ConfigureDriver builds the dialog, lets the runner show it and applies an
  // OK result; without a runner (the service mode) it only prints where the settings live.
  void SetConfigDialogRunner(TConfigDialogRunner runner) { mConfigDialogRunner = std::move(runner); }
  // The engine behind the dialog's database import; none makes every import fail with its message.
  void SetDatabaseEngine(TModuleDatabaseEngine* engine) { mpDatabaseEngine = engine; }
  // The dialog over the server's routing settings and a copy of its module list; null without
  // a server.
  std::unique_ptr<TConfigUdpDlg> CreateConfigDialog() const;
  // Hands the dialog's OK result to the running server.
  void ApplyConfiguration(const TConfigUdpResult& result);

  static constexpr uint16_t kTextTraceMenu = 17, kTextStart = 24, kTextStop = 25, kTextModeMenu = 31,
                            kTextDncChoice = 32, kTextUdpChoice = 33, kHintDncChoice = 36, kHintUdpChoice = 37,
                            kHintStart = 39, kHintStop = 40;

 private:
  void PrintSettingsLocation() const;

  TUdpLinkOptions mLink;
  bool mStatisticsEnabled = false;
  TConfigDialogRunner mConfigDialogRunner;
  TModuleDatabaseEngine* mpDatabaseEngine = nullptr;
};
