// TMainForm of the two Profibus programs: keeps the program's settings, loads the card vendor's
// device library once, creates the program's server (class 2 for dncpbus2, class 1 for dncpbus1:
// the only thing in which the programs differ) over the library when UseCifdev asks for it and
// the library is loaded, else over the memory driver, installs the memory driver's service after
// the start, offers the Profibus trace (all telegrams, or errors only) beside the DNC command
// trace, and runs the configuration dialog that picks the DP-RAM addresses or a library board.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/trace_choice_form.h"
#include "pbus/config_combi_dlg.h"
#include "pbus/pbus_card_config.h"
#include "pbus/pbus_server_choice.h"

// Bit 1 of TraceFlags: the Profibus trace writes errors only. (Bit 0 chooses the DNC trace.)
constexpr uint32_t kPBusTraceErrorsOnlyFlag = 1u << 1;
constexpr uint32_t kPBusDncTraceMode = 7;  // time stamp, load and read class

// What makes one Profibus program: its server's name, the default file of its DNC trace and the
// class of its server.
struct TPBusProgramKind {
  const char* serverName;
  const char* defaultLogFile;
  TPBusClass serverClass;
};

// What the window shows for the form: the configuration dialog until it ends (its result on OK,
// nothing on Cancel), an OK/Cancel question (true: OK), and an error message.
struct TPBusDialogs {
  std::function<std::optional<TConfigCombiResult>(TConfigCombiDialog& dialog)> runConfig;
  TConfirmHook confirm;
  std::function<void(const std::string& text, const std::string& caption)> error;
};

// The trace menu's kind items and the errors-only item as they stand.
struct TPBusTraceKindState {
  bool dncChecked;
  bool pbusChecked;
  bool errorsOnlyChecked;
  bool errorsOnlyEnabled;  // only with the Profibus trace chosen
};

class TPBusMainForm : public TTraceChoiceForm {
 public:
  TPBusMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath, TPBusProgramKind kind);
  ~TPBusMainForm() override;

  // Destroys the old server and makes the new one: the library's class when UseCifdev is set and
  // the library is loaded, else the DP-RAM class.
  void CreateServer() override;
  // With the window's dialogs: asks before stopping a running server, reads the library's board
  // information, runs the configuration dialog and applies its OK result. Without them (the
  // service mode): installs the driver's service, registers the server and prints where the
  // settings live.
  void ConfigureDriver() override;
  // The settings; the first reading also loads the device library named by CifdevLibrary, which
  // then stays loaded as long as the form.
  void ReadSettings() override;
  void WriteSettings() override;

  TPBusServer* PBusServer() const { return static_cast<TPBusServer*>(mpServer.get()); }
  const TPBusProgramKind& Kind() const { return mKind; }
  const TPBusCifdevSettings& CifdevSettings() const { return mCifdev; }
  const TPBusCardConfig& CardConfig() const { return mCard; }
  // The device library; null before the settings were read.
  const TCifDeviceLibrary* Library() const { return mpLibrary.get(); }
  bool LibraryLoaded() const { return mpLibrary && mpLibrary->Loaded(); }
  // The server made is the library's class.
  bool UsesCifdev() const { return mUsesCifdev; }

  void SetDialogs(TPBusDialogs dialogs) { mDialogs = std::move(dialogs); }
  // How the DP-RAM server reaches its window; the memory driver with the Profibus request codes
  // unless set (tests run a window in memory).
  void SetLinkFactory(std::function<TVarnetLink()> factory) { mLinkFactory = std::move(factory); }
  // The dialog's OK: stop, write the settings, re-create the server, install its driver's
  // service, register it and start it (not with "-i").
  void ApplyConfiguration(const TConfigCombiResult& values);

  // The trace menu: the DNC command trace or the Profibus trace ("pbus"); errors only applies to
  // the Profibus trace.
  const TTraceMenuTexts& TraceTexts() const override { return kTraceTexts; }
  std::string DriverTraceKind() const override { return "pbus"; }
  bool ErrorsOnly() const { return (mTraceFlags & kPBusTraceErrorsOnlyFlag) != 0; }
  // Takes effect at the Profibus trace's next start.
  void SetErrorsOnly(bool on);
  TPBusTraceKindState TraceKindState() const;
  // The errors-only item: toggles bit 1, only while the Profibus trace is chosen.
  void TraceOnlyErrorsBtnClick();

  // The control socket's "trace mode" requests.
  bool ControlRequest(const std::vector<std::string>& words, std::vector<std::string>& answer) override;
  std::vector<std::string> ControlRequestHelp() const override;

  static constexpr TTraceMenuTexts kTraceTexts{17, 31, 32, 33, 36, 37, 24, 25, 39, 40};
  static constexpr uint16_t kErrorsOnlyText = 34, kErrorsOnlyHint = 38;
  static constexpr uint16_t kTextInstallFailed = 50, kTextInstallCaption = 51;

 protected:
  // Init, then the driver's service installed (also after a failed Init, for the next start),
  // then the server registered for its clients.
  bool StartServer() override;
  uint32_t DncTraceMode() const override { return kPBusDncTraceMode; }
  bool DncTraceActive() const override { return PBusServer()->IsTraceActive(); }
  bool DriverTraceActive() const override { return PBusServer()->IsPBusTraceOpen(); }
  bool StartDriverTrace() override { return PBusServer()->StartPBusTrace(ErrorsOnly()); }
  void StopDriverTrace() override { PBusServer()->StopPBusTrace(); }
  std::string DriverTraceFailure() const override { return PBusServer()->PBusTrace().OpenFailure(); }

 private:
  void PrintSettingsLocation() const;
  void ShowError(const std::string& text, const std::string& caption) const;

  TPBusProgramKind mKind;
  TPBusDialogs mDialogs;
  std::function<TVarnetLink()> mLinkFactory;
  TPBusCifdevSettings mCifdev;
  TPBusCardConfig mCard;
  std::unique_ptr<TCifDeviceLibrary> mpLibrary;
  bool mUsesCifdev = false;
};
