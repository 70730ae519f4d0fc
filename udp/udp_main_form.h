// TMainForm of dncudp: creates the TUdpServer, keeps the program's registry values, offers the
// UDP datagram trace beside the DNC command trace, and hands the server's settings to the
// configuration dialog and its OK result back to the server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/trace_choice_form.h"
#include "udp/config_udp_dlg.h"
#include "udp/udp_server.h"

class TModuleDatabaseEngine;

constexpr const char* kUdpServerKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER";
constexpr const char* kUdpDefaultLogFile = "TraceUdp.TXT";
constexpr uint32_t kUdpDncTraceMode = 7;  // time stamp, load and read class

// Shows the configuration dialog until it ends: its OK result, or nothing when it was cancelled.
using TConfigDialogRunner = std::function<std::optional<TConfigUdpResult>(TConfigUdpDlg& dialog)>;

class TUdpMainForm : public TTraceChoiceForm {
 public:
  TUdpMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath,
               TUdpLinkOptions link = TUdpLinkOptions());
  ~TUdpMainForm() override;

  bool StartServer() override;
  void CreateServer() override;
  void ConfigureDriver() override;
  void ReadSettings() override;
  void WriteSettings() override;

  // The trace menu: the DNC command trace or the UDP datagram trace ("udp").
  const TTraceMenuTexts& TraceTexts() const override;
  std::string DriverTraceKind() const override { return "udp"; }
  void ChooseUdpTrace() { ChooseDriverTrace(); }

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

  static constexpr TTraceMenuTexts kTraceTexts{17, 31, 32, 33, 36, 37, 24, 25, 39, 40};

 protected:
  uint32_t DncTraceMode() const override { return kUdpDncTraceMode; }
  bool DncTraceActive() const override { return UdpServer()->IsTraceActive(); }
  bool DriverTraceActive() const override { return UdpServer()->UdpTraceActive(); }
  bool StartDriverTrace() override { return UdpServer()->StartUdpTrace(); }
  void StopDriverTrace() override { UdpServer()->StopUdpTrace(); }
  std::string DriverTraceFailure() const override { return UdpServer()->UdpTraceFailure(); }

 private:
  void PrintSettingsLocation() const;

  TUdpLinkOptions mLink;
  TConfigDialogRunner mConfigDialogRunner;
  TModuleDatabaseEngine* mpDatabaseEngine = nullptr;
};
