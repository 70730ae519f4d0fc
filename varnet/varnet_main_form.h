// TMainForm of dncvarnet: keeps the program's settings (the common ones, the ten card values and
// the debug file length), creates the server by card type (the PCI card's server over its
// driver's device, else the DP-RAM server over the memory driver), and installs the memory
// driver's service after the start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/main_form_base.h"
#include "varnet/card_config.h"
#include "varnet/config2_dlg.h"
#include "varnet/vn_statistik_form.h"

class TPciVarnetServer;
class TVarnetServer;
struct TVarnetLink;

// The PCI card driver's debug recorder as the debug menu drives it: start and stop (each false
// with the last error set when a driver request failed) and whether it records.
struct TDebugRecorderHooks {
  std::function<bool()> Start;
  std::function<bool()> Stop;
  std::function<bool()> Recording;
  explicit operator bool() const { return Start && Stop && Recording; }
};

// What the window shows for the form: the configuration dialog until it ends (the ten values on
// OK, nothing on Cancel), an OK/Cancel question (true: OK), and an error message.
struct TVarnetDialogs {
  std::function<std::optional<TVarnetCardConfig>(TConfig2Dlg& dialog)> runConfig;
  TConfirmHook confirm;
  std::function<void(const std::string& text, const std::string& caption)> error;
  // The statistics window, shown modally with the main window hidden meanwhile.
  std::function<void(TVNStatistikForm& form)> showStatistics;
};

// The trace menu's checks and its start/stop item as they stand.
struct TVarnetTraceMenuState {
  bool timeStamps, errorsOnly, read, write, repeats;
  uint16_t itemText, itemHint;  // start/stop item: text 24 and hint 39, or 25 and 40 while running
  bool menuEnabled;
};

// Bits of TraceFlags, handed unchanged to the DNC trace as its mode.
constexpr uint32_t kTraceTimeStamps = 1u << 0, kTraceWrite = 1u << 1, kTraceRead = 1u << 2, kTraceRepeats = 1u << 3;
constexpr uint32_t kTraceClassBits = kTraceWrite | kTraceRead | kTraceRepeats;

constexpr const char* kVarnetDefaultLogFile = "TracePciVarnet.txt";

class TVarnetMainForm : public TMainFormBase {
 public:
  TVarnetMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath);
  ~TVarnetMainForm() override;

  // Init, then the memory driver's service installed (where the card needs it), then the server
  // registered for its clients.
  bool StartServer() override;
  void CreateServer() override;
  // With the window's dialogs: asks before stopping a running server, runs the configuration
  // dialog and applies its OK result. Without them (the service mode): installs the driver's
  // service, registers the server and prints where the settings live.
  void ConfigureDriver() override;
  // The four counters of the card's server with their clear button, where the window can show
  // them; without one, the base's three counters.
  void ShowStatistic() override;
  void ReadSettings() override;
  void WriteSettings() override;

  const TVarnetCardConfig& CardConfig() const { return mConfig; }
  uint32_t MaxLinesPerDebugFile() const { return mMaxLinesPerDebugFile; }
  TVarnetServer* DpRamServer() const;
  TPciVarnetServer* PciServer() const;

  void SetDialogs(TVarnetDialogs dialogs) { mDialogs = std::move(dialogs); }
  // How the DP-RAM server reaches its window; the memory driver unless set (tests run a window in
  // memory).
  void SetLinkFactory(std::function<TVarnetLink()> factory) { mLinkFactory = std::move(factory); }
  // How the debug menu reaches the PCI server's recorder; set once the server can record.
  void SetDebugRecorder(std::function<TDebugRecorderHooks(TPciVarnetServer&)> hooks) { mDebugRecorder = std::move(hooks); }
  // The dialog's OK: stop, write both keys, re-create the server, install its driver's service,
  // register it and start it (not with "-i").
  void ApplyConfiguration(const TVarnetCardConfig& values);

  // ---- the trace menu: DNC trace mode bits and start/stop ------------------------------------
  TVarnetTraceMenuState TraceMenu() const;
  // Time stamps, read, write or repeats: toggles its bit.
  void ToggleTraceBit(uint32_t bit);
  // Only errors: bits 1 to 3 clear.
  void ChooseErrorsOnly() { mTraceFlags &= ~kTraceClassBits; }
  bool TraceRunning() const;
  bool ToggleTrace();  // false when a trace could not be started
  bool StartTraceKind(const std::string& kind) override;

  // ---- the checksum entry of the file menu ---------------------------------------------------
  bool ChecksumEnabled() const;  // not for the PCI card
  bool ChecksumChecked() const { return mConfig.UseChecksum != 0; }
  // Toggles UseChecksum, hands it to the server and writes the settings.
  bool ToggleChecksum();

  // ---- the debug menu --------------------------------------------------------------------------
  bool DebugEnabled() const;  // only with a PCI server that can record
  bool DebugRecording() const;
  const char* DebugItemText() const { return DebugRecording() ? "StopDebug" : "StartDebug"; }
  // Stops or starts the recording; on failure the message with the system's text is shown and
  // returned in `failure`.
  bool ToggleDebug(std::string* failure = nullptr);

  // The control socket's requests of this window: the trace mode, the checksum, the debug
  // recording and the card's statistics.
  bool ControlRequest(const std::vector<std::string>& words, std::vector<std::string>& answer) override;
  std::vector<std::string> ControlRequestHelp() const override;

  // Text numbers of the trace menu and the checksum entry: caption, hint (0: none).
  struct TMenuText {
    uint16_t text, hint;
  };
  static constexpr TMenuText kTraceMenuText{17, 0}, kTraceModeText{31, 0}, kTimeStampsText{32, 36},
      kReadText{33, 37}, kWriteText{34, 38}, kRepeatsText{35, 42}, kErrorsOnlyText{43, 44}, kStartTraceText{24, 39},
      kStopTraceText{25, 40}, kChecksumText{23, 41};
  static constexpr uint16_t kTextInstallFailed = 50, kTextInstallCaption = 51;

 private:
  void PrintSettingsLocation() const;

  TDebugRecorderHooks DebugHooks() const;
  void ShowError(const std::string& text, const std::string& caption) const;

  TVarnetDialogs mDialogs;
  std::function<TVarnetLink()> mLinkFactory;
  std::function<TDebugRecorderHooks(TPciVarnetServer&)> mDebugRecorder;
  TVarnetCardConfig mConfig;
  TVarnetCardConfig mStoredConfig;  // as read, so that only changes are written back
  uint32_t mMaxLinesPerDebugFile;
};
