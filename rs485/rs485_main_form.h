// TRs485MainForm: dnc485's main form without a window: the common settings, the T485Server with
// its default names, the driver's service installed after the start, and the two traces of the
// program: the DNC command trace (RS485DncTrace.Txt beside the program) and the driver's own
// trace (normal, cyclic, until an error), which is read and decoded into TRACELOG.BIN and
// TRACELOG.TXT when it stops. Both can run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/main_form_base.h"

class T485Server;
class TSerialPortSource;
class TW2kConfigForm;

// What the window shows for the form: the port dialog until it ends (true: OK, which ran its
// OKBtnClick), an OK/Cancel question (true: OK) and a message (error or information icon).
struct TRs485Dialogs {
  std::function<bool(TW2kConfigForm& form)> runPortForm;
  TConfirmHook confirm;
  std::function<void(const std::string& text, const std::string& caption, bool error)> message;
};

// Settings of dnc485 beyond the common ones: identifiers of accepted ports besides the platform
// UARTs ("USB:0403:6001", "PCI:1415:9501", "DRIVER:ftdi_sio"), and device paths offered as ports
// besides the system's (a link of /dev/serial, a simulated line's pseudo-terminal).
constexpr const char* kAcceptedPortIdsValue = "AcceptedPortIds";
constexpr const char* kSerialPortsValue = "SerialPorts";

class TRs485MainForm : public TMainFormBase {
 public:
  TRs485MainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath);

  void CreateServer() override;
  // Init, then the driver's service installed, then the server registered for its clients.
  bool StartServer() override;
  // "-i" without a window: installs the driver's service, registers the server and tells where
  // the port is chosen.
  // With the window's dialogs: asks before stopping a running server, stops it, shows the port
  // dialog and after OK re-creates and starts the server on the driver's new port (after Cancel,
  // or without ports, the server stays stopped).
  void ConfigureDriver() override;
  void ReadSettings() override;
  void WriteSettings() override;

  T485Server* Rs485Server() const;
  void SetDialogs(TRs485Dialogs dialogs) { mDialogs = std::move(dialogs); }
  // Where the ports come from: the system's (libudev) and SerialPorts unless set.
  void SetPortSource(std::function<std::unique_ptr<TSerialPortSource>()> source) { mPortSource = std::move(source); }
  // The ports as the dialog lists them (text 81 first, then one per port) and the item holding
  // the driver; empty when none can be listed.
  std::vector<std::string> PortItems(int& boundItem) const;
  // The headless configuration: item as the dialog numbers it (0: no port). The server is stopped,
  // the driver moved and the server started again; false with the failure's text.
  bool ChoosePort(int item, std::string& failure);
  // The driver-trace items are enabled after a successful start (start hook).
  bool DriverTraceItemsEnabled() const { return mDriverTraceItemsEnabled; }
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
  static constexpr uint16_t kTextNoPorts = 85, kTextMoveFailed = 86, kTextRestart = 87;

 private:
  bool InstallDriver();
  std::unique_ptr<TSerialPortSource> MakePortSource() const;
  std::vector<std::string> AcceptedIds() const;
  // Stops and deletes the server, runs choose on the port dialog's rules and after its OK starts a
  // new server. The outcome as Configure shows it: false when nothing was moved.
  bool MovePort(const std::function<bool(TW2kConfigForm&)>& choose, std::string& failure);
  void ShowMessage(uint16_t text, bool error);
  // "ports", "port bind PORT", "port release".
  bool PortRequest(const std::vector<std::string>& words, std::vector<std::string>& answer);

  std::string mDncTraceFile;
  std::optional<uint32_t> mDriverTraceMode;  // while the driver trace runs
  std::string mDriverTraceFailure;
  TRs485Dialogs mDialogs;
  std::function<std::unique_ptr<TSerialPortSource>()> mPortSource;
  std::string mAcceptedPortIds;
  std::string mSerialPorts;
  bool mDriverTraceItemsEnabled = false;
};
