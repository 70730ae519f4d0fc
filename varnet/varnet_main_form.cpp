// TVarnetMainForm: dncvarnet's main form; settings, the server by card type, and the memory
// driver's service.

#include "varnet/varnet_main_form.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "platform/device_handle.h"
#include "platform/file_io.h"
#include "platform/registry_settings.h"
#include "varnet/mem_driver_form.h"
#include "varnet/mem_driver_service.h"
#include "varnet/pci_varnet_server.h"
#include "varnet/varnet_server.h"

namespace {

// Registry value under the server key; when the key cannot be opened or the value is absent, the
// constructor's default stays.
constexpr const char* kRegMaxLinesPerDebugFile = "MaxLinesPerDebugFile";

// Handed to the PCI server as its way to open the card's device: null plus a reason in words on
// failure, otherwise the opened device as its request interface.
std::unique_ptr<TDeviceRequests> OpenPciDevice(std::string& reason) {
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<TDeviceHandle> device = TDeviceHandle::Open(kPciDeviceName, error);
  if (!device) {
    reason = DeviceOpenFailure("the PCI card's device", kPciDeviceName, error, "start the card's driver kdvarnpci");
  }
  return device;
}

}  // namespace

TVarnetMainForm::TVarnetMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath)
    : TMainFormBase(view, std::move(commandLine), std::move(programPath)),
      mMaxLinesPerDebugFile(kDefaultMaxLinesPerDebugFile) {
  // The debug menu drives the PCI server's recorder here, and only here.
  mDebugRecorder = [](TPciVarnetServer& s) {
    // DebugHooks calls this on each use with the current PCI server, so the hooks refer to that
    // server and are never kept in the form.
    return TDebugRecorderHooks{[&s] { return s.StartDebugRecording(); }, [&s] { return s.StopDebugRecording(); },
                               [&s] { return s.DebugRecording(); }};
  };
}

TVarnetMainForm::~TVarnetMainForm() = default;

void TVarnetMainForm::ShowStatistic() {
  // Falls back to the base's window when there is no server or no statistics hook; a server of
  // neither card type shows nothing, and the form lives only while the hook runs.
  if (!mpServer || !mDialogs.showStatistics) {
    TMainFormBase::ShowStatistic();
    return;
  }
  if (auto* pci = dynamic_cast<TPciVarnetServer*>(mpServer.get())) {
    TVNStatistikForm form(TextFile(), *pci);
    mDialogs.showStatistics(form);
  } else if (auto* isa = dynamic_cast<TVarnetServer*>(mpServer.get())) {
    TVNStatistikForm form(TextFile(), *isa);
    mDialogs.showStatistics(form);
  }
}

void TVarnetMainForm::ReadSettings() {
  ReadCommonSettings(kVarnetServerName);
  // An empty log name from the common settings becomes the default trace file in the program's
  // trace directory.
  if (mLogFileName.empty()) mLogFileName = TraceFileDirectory(mProgramPath) + kVarnetDefaultLogFile;
  ReadVarnetCardConfig(mConfig);
  // Snapshot of what the registry holds, so WriteSettings writes back only values changed since.
  mStoredConfig = mConfig;
  TRegistrySettings reg;
  if (reg.OpenKeyReadOnly(kVarnetServerKey) == ERROR_SUCCESS) {
    uint32_t lines = 0;
    if (reg.ReadDwordValue(kRegMaxLinesPerDebugFile, lines)) mMaxLinesPerDebugFile = lines;
  }
}

void TVarnetMainForm::WriteSettings() {
  WriteCommonSettings(kVarnetServerName);
  WriteVarnetCardConfig(mConfig, &mStoredConfig);
}

void TVarnetMainForm::CreateServer() {
  StopServerThread();  // the thread must never run on a server being replaced
  mpServer.reset();
  // The PCI card's server opens its device through OpenPciDevice; every other card type gets the
  // DP-RAM server with the current card values and the test factory's link or the memory driver's.
  if (CardType(mConfig) == TVarnetCard::Pci) {
    mpServer = std::make_unique<TPciVarnetServer>(mProgramPath.c_str(), mLogFileName.c_str(), mMaxLinesPerDebugFile,
                                                  OpenPciDevice);
  } else {
    mpServer = std::make_unique<TVarnetServer>(kVarnetMaxLength, mConfig, mProgramPath.c_str(), mLogFileName.c_str(),
                                               mLinkFactory ? mLinkFactory() : MemDriverLink());
  }
}

bool TVarnetMainForm::StartServer() {
  const bool ok = TMainFormBase::StartServer();
  // The install step is also given the start's result, so it runs after a failed start too.
  InstallAfterStart(*mpServer, mView, ok);
  return ok;
}

void TVarnetMainForm::ConfigureDriver() {
  if (!mDialogs.runConfig) {
    // Service mode with no server yet: nothing is installed and the settings location is not
    // printed either.
    if (!mpServer) return;
    InstallAndRegister(*mpServer, mView);
    PrintSettingsLocation();
    return;
  }
  // Declining the stop ends here; a Cancel in the dialog returns no values, so the configuration
  // stays unchanged.
  if (!ConfirmStopForConfiguration(mDialogs.confirm)) return;
  TConfig2Dlg dialog(mConfig, TextFile());
  if (std::optional<TVarnetCardConfig> values = mDialogs.runConfig(dialog)) ApplyConfiguration(*values);
}

void TVarnetMainForm::ApplyConfiguration(const TVarnetCardConfig& values) {
  // The thread stops before mConfig changes, since CreateServer below replaces the server it runs
  // on.
  StopServerThread();
  mConfig = values;
  // Both keys in full: the driver maps what the dialog chose, whatever was there before.
  WriteCommonSettings(kVarnetServerName);
  WriteVarnetCardConfig(mConfig);
  // Marks the full write as stored, so the next WriteSettings compares against exactly these
  // values.
  mStoredConfig = mConfig;
  CreateServer();
  InstallAfterConfiguration(*mpServer, mDialogs.error, Text(kTextInstallFailed), Text(kTextInstallCaption));
  if (mCommandLine.InstallOnly()) return;  // the window closes after configuring
  // The view gets the new server's name before that server starts.
  mView.SetServerName(mpServer->GetServerName());
  TMainFormBase::StartServer();
}

void TVarnetMainForm::ShowError(const std::string& text, const std::string& caption) const {
  ShowFormError(mDialogs.error, text, caption);
}

// Null when there is no server or it belongs to the other card; callers use these casts to tell
// the cards apart.
TVarnetServer* TVarnetMainForm::DpRamServer() const { return dynamic_cast<TVarnetServer*>(mpServer.get()); }
TPciVarnetServer* TVarnetMainForm::PciServer() const { return dynamic_cast<TPciVarnetServer*>(mpServer.get()); }

// ---- trace menu ---------------------------------------------------------------------------------

TVarnetTraceMenuState TVarnetMainForm::TraceMenu() const {
  const uint32_t f = mTraceFlags;
  const bool running = TraceRunning();
  // Errors-only is checked when none of write, read and repeats is set; flags 0x1, for example,
  // check time stamps and errors-only together.
  return {(f & kTraceTimeStamps) != 0,
          (f & kTraceClassBits) == 0,
          (f & kTraceRead) != 0,
          (f & kTraceWrite) != 0,
          (f & kTraceRepeats) != 0,
          running ? kStopTraceText.text : kStartTraceText.text,
          running ? kStopTraceText.hint : kStartTraceText.hint,
          StatisticsAvailable()};
}

// Bits outside the four menu bits are masked off, so ToggleTraceBit(0x10) changes nothing; XOR
// makes a second call undo the first.
void TVarnetMainForm::ToggleTraceBit(uint32_t bit) { mTraceFlags ^= bit & (kTraceTimeStamps | kTraceClassBits); }

// Only the DNC trace counts; another active trace kind reads as not running.
bool TVarnetMainForm::TraceRunning() const { return ActiveTraceKind() == "dnc"; }

bool TVarnetMainForm::ToggleTrace() {
  if (!mpServer) return false;
  // A running trace is stopped and the stop's result returned; otherwise a DNC trace starts with
  // the current mode bits.
  if (TraceRunning()) return StopTraceKind();
  return StartTraceKind("dnc");
}

bool TVarnetMainForm::StartTraceKind(const std::string& kind) {
  if (!mpServer || kind != "dnc") return false;
  // The bits as the menu set them, errors only (0) included.
  mpServer->Lock();
  const bool ok = mpServer->StartTrace(mTraceFlags);
  // Unlock follows whatever the start returned.
  mpServer->Unlock();
  return ok;
}

// ---- checksum -----------------------------------------------------------------------------------

bool TVarnetMainForm::ChecksumEnabled() const { return DpRamServer() != nullptr; }

bool TVarnetMainForm::ToggleChecksum() {
  TVarnetServer* server = DpRamServer();
  if (!server) return false;
  // Any nonzero stored value counts as on and becomes 0; the option is kept as 0 or 1.
  mConfig.UseChecksum = mConfig.UseChecksum ? 0 : 1;
  // The running server takes the new option first, then WriteSettings stores it as a changed
  // value.
  server->SetUseChecksum(mConfig.UseChecksum != 0);
  WriteSettings();
  return true;
}

// ---- debug recording ----------------------------------------------------------------------------

TDebugRecorderHooks TVarnetMainForm::DebugHooks() const {
  TPciVarnetServer* server = PciServer();
  // Empty hooks, which test false, when the server is not the PCI card's or no recorder is set.
  if (!server || !mDebugRecorder) return {};
  return mDebugRecorder(*server);
}

bool TVarnetMainForm::DebugEnabled() const { return static_cast<bool>(DebugHooks()); }

bool TVarnetMainForm::DebugRecording() const {
  const TDebugRecorderHooks hooks = DebugHooks();
  return hooks && hooks.Recording();
}

bool TVarnetMainForm::ToggleDebug(std::string* failure) {
  const TDebugRecorderHooks hooks = DebugHooks();
  if (!hooks) return false;
  // The current state picks the direction: recording means stop, otherwise start.
  const bool stopping = hooks.Recording();
  if (stopping ? hooks.Stop() : hooks.Start()) return true;
  const char* format = stopping ? "Error while stopping the Driver Debug Trace : %s."
                                : "Error while starting the Driver Debug Trace : %s.";
  std::string text = format;
  // The placeholder becomes the system's text for the last error, e.g. "Error while starting the
  // Driver Debug Trace : " followed by that text and a period.
  text.replace(text.find("%s"), 2, SystemErrorText(GetLastError()));
  ShowError(text, stopping ? "Stop Debug Trace" : "Start Debug Trace");
  // Optional; the control socket passes it to answer with the same text that was shown.
  if (failure) *failure = text;
  return false;
}

// ---- control socket -----------------------------------------------------------------------------

namespace {

struct TTraceBitName {
  const char* name;
  uint32_t bit;
};
// This table's order sets the order of names in TraceModeText, and its names are the items the
// control socket accepts.
constexpr TTraceBitName kTraceBitNames[] = {
    {"time-stamps", kTraceTimeStamps}, {"write", kTraceWrite}, {"read", kTraceRead}, {"repeats", kTraceRepeats}};

// Flags 0x5 give "mode: 0x5 time-stamps read"; flags 0x1 give "mode: 0x1 errors-only time-stamps",
// since no class bit is set.
std::string TraceModeText(uint32_t flags) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", flags);
  std::string text = std::string("mode: ") + hex;
  if ((flags & kTraceClassBits) == 0) text += " errors-only";
  for (const TTraceBitName& b : kTraceBitNames) {
    if (flags & b.bit) text += std::string(" ") + b.name;
  }
  return text;
}

}  // namespace

// Any first word it does not handle returns false, leaving the request to the caller; every
// handled request, failed or not, returns true with the answer lines set.
bool TVarnetMainForm::ControlRequest(const std::vector<std::string>& w, std::vector<std::string>& answer) {
  // "trace mode" alone queries; with "errors-only" it clears the class bits; with an item and on
  // or off it sets that bit; each success answers with the resulting mode line.
  if (w[0] == "trace" && w.size() >= 2 && w[1] == "mode") {
    if (w.size() == 3 && w[2] == "errors-only") {
      ChooseErrorsOnly();
    } else if (w.size() == 4 && (w[3] == "on" || w[3] == "off")) {
      const TTraceBitName* found = nullptr;
      for (const TTraceBitName& b : kTraceBitNames) {
        if (w[2] == b.name) found = &b;
      }
      if (!found) {
        answer = {"error: unknown trace mode, modes: time-stamps, read, write, repeats, errors-only"};
        return true;
      }
      // Toggles only when the bit differs from the request, so "trace mode read on" sent twice
      // leaves read set.
      if (((mTraceFlags & found->bit) != 0) != (w[3] == "on")) ToggleTraceBit(found->bit);
    } else if (w.size() != 2) {
      answer = {"error: unknown request"};
      return true;
    }
    answer = {TraceModeText(mTraceFlags)};
    return true;
  }
  if (w[0] == "checksum" && w.size() <= 2) {
    // Only the DP-RAM server has the option; without it a bare query answers "unavailable" and a
    // set request is an error.
    if (!ChecksumEnabled()) {
      answer = {w.size() == 1 ? "checksum: unavailable" : "error: no checksum option with this card"};
      return true;
    }
    if (w.size() == 2) {
      if (w[1] != "on" && w[1] != "off") {
        answer = {"error: unknown request"};
        return true;
      }
      // ToggleChecksum runs only when the stored option differs from the request, so repeating a
      // request changes nothing.
      if (ChecksumChecked() != (w[1] == "on")) ToggleChecksum();
    }
    answer = {std::string("checksum: ") + (ChecksumChecked() ? "on" : "off")};
    return true;
  }
  if (w[0] == "debug" && w.size() <= 2) {
    if (!DebugEnabled()) {
      answer = {w.size() == 1 ? "debug: unavailable" : "error: no debug recording with this card"};
      return true;
    }
    if (w.size() == 1) {
      answer = {std::string("debug: ") + (DebugRecording() ? "on" : "off")};
      return true;
    }
    if (w[1] != "start" && w[1] != "stop") {
      answer = {"error: unknown request"};
      return true;
    }
    std::string failure;
    // Toggles only when the state differs from the request, recording with "stop" or idle with
    // "start"; a request matching the state answers ok without a driver call.
    if (DebugRecording() == (w[1] == "stop") && !ToggleDebug(&failure)) {
      answer = {"error: " + failure};
      return true;
    }
    answer = {"ok"};
    return true;
  }
  if (w[0] == "stat" && w.size() == 2 && w[1] == "card") {
    if (!StatisticsAvailable()) {
      answer = {"error: no statistics"};
      return true;
    }
    // The four counters of the card's statistics window.
    uint32_t commands = 0, telegrams = 0, repeats = 0, errors = 0;
    // The DP-RAM server is asked first, then the PCI one; if neither cast succeeds, all four
    // counters stay 0.
    if (TVarnetServer* s = DpRamServer()) {
      const TVarnetStatistics st = s->ReadStatistics();
      commands = st.Commands, telegrams = st.TelegramsSent, repeats = st.Repeats, errors = st.Errors;
    } else if (TPciVarnetServer* p = PciServer()) {
      const TPciStatistics st = p->ReadStatistics();
      commands = st.Commands, telegrams = st.TelegramsSent, repeats = st.Repeats, errors = st.Errors;
    }
    answer = {"commands: " + std::to_string(commands), "telegrams: " + std::to_string(telegrams),
              "repeats: " + std::to_string(repeats), "errors: " + std::to_string(errors)};
    return true;
  }
  if (w[0] == "stat" && w.size() == 2 && w[1] == "clear") {
    if (!StatisticsAvailable()) {
      answer = {"error: no statistics"};
      return true;
    }
    // The DP-RAM server clears its masters' own counters only before its next command.
    if (TVarnetServer* s = DpRamServer()) s->ClearStatistics();
    else if (TPciVarnetServer* p = PciServer()) p->ClearStatistics();
    answer = {"ok"};
    return true;
  }
  return false;
}

std::vector<std::string> TVarnetMainForm::ControlRequestHelp() const {
  return {"trace mode          the DNC trace's mode bits",
          "trace mode ITEM on|off, trace mode errors-only  set them; items: time-stamps, read, write, repeats",
          "checksum [on|off]   the checksum option (not with the PCI card)",
          "debug [start|stop]  the PCI card driver's debug recording",
          "stat card           the card's counters: commands, telegrams, repeats, errors",
          "stat clear          clear the card's counters"};
}

void TVarnetMainForm::PrintSettingsLocation() const {
  const TVarnetCardConfig& c = mConfig;
  const TVarnetCard card = CardType(c);
  // The PCI card's settings are its registry flag and the card driver's service key; every other
  // card prints its window, masters and options from mConfig.
  if (card == TVarnetCard::Pci) {
    std::fprintf(stderr,
                 "dncvarnet: PCI card on %s; change the card with kdreg under HKLM\\%s (IsPciCard) and the "
                 "card driver's window under HKLM\\SYSTEM\\CurrentControlSet\\Services\\%s\n",
                 DevicePath(kPciDeviceName).c_str(), kVarnetServerKey, kPciDeviceName);
    return;
  }
  std::fprintf(stderr,
               "dncvarnet: %s card, window 0x%X (%u bytes)%s, master 1 at 0x%X, master 2 at 0x%X, checksum %s, "
               "read-back %s; memory driver service %s; change them with kdreg under HKLM\\%s and HKLM\\%s\n",
               card == TVarnetCard::Isa ? "ISA" : "built-in", c.MemAddress, c.MemRange,
               c.UsePages ? ", paged" : "", c.Varnet1Start, c.Varnet2Start, c.UseChecksum ? "on" : "off",
               c.DpRamCheckEnable ? "on" : "off", kMemDriverServiceName, kVarnetServerKey, kMemDriverServiceKey);
}
