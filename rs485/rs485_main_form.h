// TRs485MainForm: dnc485's main form without a window: the common settings, the T485Server with
// its default names, the driver's service installed after the start, and the two traces of the
// program: the DNC command trace (RS485DncTrace.Txt beside the program) and the driver's own
// trace (normal, cyclic, until an error), which is read and decoded into TRACELOG.BIN and
// TRACELOG.TXT when it stops. Both can run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/main_form_base.h"

class T485Server;

class TRs485MainForm : public TMainFormBase {
 public:
  TRs485MainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath);

  void CreateServer() override;
  // Init, then the driver's service installed, then the server registered for its clients.
  bool StartServer() override;
  // "-i" without a window: installs the driver's service, registers the server and tells where
  // the port is chosen.
  void ConfigureDriver() override;
  void ReadSettings() override;
  void WriteSettings() override;

  T485Server* Rs485Server() const;
  const std::string& DncTraceFileName() const { return mDncTraceFile; }

  // The DNC trace's start/stop item.
  bool DncTraceOn() const;
  bool ToggleDncTrace();  // false when the trace could not be started
  // The driver trace's items: mode 0 normal, 1 cyclic, 2 until an error; stop reads and decodes.
  bool StartDriverTrace(uint32_t mode);
  bool StopDriverTrace();
  std::optional<uint32_t> DriverTraceMode() const { return mDriverTraceMode; }

  // The control socket's "trace" requests: kinds dnc, driver, driver-cyclic, driver-until-error.
  std::vector<std::string> TraceKinds() const override;
  bool StartTraceKind(const std::string& kind) override;
  bool StopTraceKind() override;  // both
  std::string ActiveTraceKind() const override;
  std::string TraceFailure(const std::string& kind) const override;
  // "trace stop dnc" and "trace stop driver": one of them.
  bool ControlRequest(const std::vector<std::string>& words, std::vector<std::string>& answer) override;
  std::vector<std::string> ControlRequestHelp() const override;

  // Text numbers of the trace menus.
  static constexpr uint16_t kTextTraceMenu = 17, kTextStartTrace = 23, kTextStartCyclic = 24, kTextUntilError = 25,
                            kTextStopTrace = 26, kTextDncTraceMenu = 32, kTextDriverTraceMenu = 33,
                            kTextDncTraceStart = 34, kTextDncTraceStop = 35;

 private:
  bool InstallDriver();

  std::string mDncTraceFile;
  std::optional<uint32_t> mDriverTraceMode;  // while the driver trace runs
  std::string mDriverTraceFailure;
};
