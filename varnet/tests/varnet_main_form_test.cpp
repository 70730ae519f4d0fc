// dncvarnet's main form: the configure sequence (question, dialog, both keys written, the server
// re-created over the new window and serving), Cancel, the trace menu's mode bits, the checksum
// and debug entries, and the control socket's requests of this window.

#include "varnet/varnet_main_form.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/control_socket.h"
#include "core/statistik_form.h"
#include "core/tests/quiet_view.h"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"
#include "sim/module_bus.h"
#include "varnet/pci_varnet_server.h"
#include "varnet/tests/dp_ram_test_window.h"
#include "varnet/varnet_server.h"

namespace {

namespace fs = std::filesystem;
using namespace varnet_test;

// Every test gets a root folder laid out as BIN and KD_TXT, with the English text file copied in.
// Its bus module answers axis 3 in BA_REMOTE.
class VarnetMainForm : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockHook(&kFakeClock);
    // Named from the test namespace's prefix. TearDown removes the folder.
    root = fs::temp_directory_path() / (ns.Prefix() + "-dncvarnet");
    fs::create_directories(root / "BIN");
    fs::create_directories(root / "KD_TXT");
    // The "-l=ENG" option makes the form read its texts from this file. The captions and messages
    // the tests expect come from it.
    fs::copy_file(DNC_VARNET_LANG_DIR "/dncvarnet.ENG", root / "KD_TXT" / "dncvarnet.ENG");
    mBus.Add(1, 3).SetMode(BA_REMOTE);
  }
  void TearDown() override {
    SetClockHook(nullptr);
    fs::remove_all(root);
  }

  // A form whose DP-RAM server gets a window in memory with masters where its values put them.
  std::unique_ptr<TVarnetMainForm> MakeForm(const char* options = "-l=ENG") {
    // The program path the form is given. The configure test expects it as ServerExeName in the
    // server's key.
    auto form = std::make_unique<TVarnetMainForm>(view, TCommandLine(options), (root / "BIN" / "dncvarnet").string());
    // Each server the form creates gets its window from this factory. The window reads the form's
    // CardConfig when it is opened, so after a configuration the masters sit where the new values
    // put them. Each window opened and each install is counted.
    form->SetLinkFactory([this, f = form.get()] {
      return MemoryWindowLink([f]() -> const TVarnetCardConfig& { return f->CardConfig(); }, mBus, windowsOpened,
                              installs);
    });
    // Tests fill `dialogs` before calling MakeForm.
    form->SetDialogs(dialogs);
    return form;
  }

  // LeseStatus of axis 3 through the running server, as the server thread would run it.
  uint8_t LeseStatusOfAxis3(TVarnetMainForm& form) {
    TJ5_DRV_DNC_PARAMS p = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
    // Locked around the command, as the server thread does, so nothing else uses the server during
    // it.
    form.Server()->Lock();
    const uint8_t status = form.DpRamServer()->DNC_Command(p);
    form.Server()->Unlock();
    return status;
  }

  ScopedTestNamespace ns;
  fs::path root;
  QuietView view;
  TSimModuleBus mBus;
  TVarnetDialogs dialogs;
  int installs = 0;
  int windowsOpened = 0;
};

TEST_F(VarnetMainForm, ConfigurationOkReCreatesTheServerOnTheNewWindowAndWritesBothKeys) {
  std::vector<std::string> asked;
  dialogs.confirm = [&](const std::string& text, const std::string& caption) {
    asked.push_back(caption + "|" + text);
    return true;
  };
  dialogs.runConfig = [](TConfig2Dlg& dlg) -> std::optional<TVarnetCardConfig> {
    // Master 0 moves to where the window is later expected to serve axis 3 (0xD8000), and master 1
    // to the window's new start.
    dlg.ChooseMasterStart(0, 3);  // 0xD8000
    dlg.ChooseMasterStart(1, 2);  // 0xD0800
    return dlg.Ok();
  };
  auto form = MakeForm();
  ASSERT_TRUE(form->Start());
  EXPECT_EQ(view.status, "started");
  EXPECT_EQ(LeseStatusOfAxis3(*form), ST_OK);

  // The server is running, so the form first asks, then runs the dialog, writes both keys and
  // creates a new server on the new window.
  form->ConfigureDriver();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Configure card|The server is running. Stop it and configure the card?");  // texts 55, 54
  EXPECT_EQ(form->CardConfig().MemAddress, 0xD0800u);
  EXPECT_EQ(form->CardConfig().MemRange, 0x8000u);
  EXPECT_TRUE(form->ThreadRunning());
  EXPECT_EQ(form->InitResult(), 0);
  // One window for the first server and one for the server made after the configuration.
  EXPECT_EQ(windowsOpened, 2) << "a new server object opened its window";
  EXPECT_GE(installs, 2) << "the service installed again after the configuration";
  EXPECT_EQ(LeseStatusOfAxis3(*form), ST_OK) << "the new server serves through master 1 at 0xD8000";

  // The driver service's key holds the window (MemAddress, MemRange) and Varnet1Start. The
  // server's key holds UseChecksum and the program path.
  TRegistrySettings service;
  ASSERT_EQ(service.OpenKeyReadOnly(kMemDriverServiceKey), ERROR_SUCCESS);
  uint32_t value = 0;
  EXPECT_TRUE(service.ReadDwordValue("MemAddress", value));
  EXPECT_EQ(value, 0xD0800u);
  EXPECT_TRUE(service.ReadDwordValue("MemRange", value));
  EXPECT_EQ(value, 0x8000u);
  EXPECT_TRUE(service.ReadDwordValue("Varnet1Start", value));
  EXPECT_EQ(value, 0xD8000u);
  TRegistrySettings server;
  ASSERT_EQ(server.OpenKeyReadOnly(kVarnetServerKey), ERROR_SUCCESS);
  EXPECT_TRUE(server.ValueExists("UseChecksum"));
  EXPECT_EQ(server.ReadString("ServerExeName"), (root / "BIN" / "dncvarnet").string());
  form->Shutdown();
}

TEST_F(VarnetMainForm, CancelOfTheQuestionOrTheDialogChangesNothing) {
  // The first call answers the question with Cancel. The second answers yes, and then the dialog
  // cancels.
  bool answer = false;
  int dialogsRun = 0;
  dialogs.confirm = [&](const std::string&, const std::string&) { return answer; };
  dialogs.runConfig = [&](TConfig2Dlg& dlg) -> std::optional<TVarnetCardConfig> {
    ++dialogsRun;
    // The card chosen in the cancelled dialog must not reach CardConfig.
    dlg.ChooseCard(TVarnetCard::Pci);
    return std::nullopt;
  };
  auto form = MakeForm();
  ASSERT_TRUE(form->Start());
  const TDncServer* before = form->Server();
  const TVarnetCardConfig config = form->CardConfig();
  form->ConfigureDriver();
  EXPECT_EQ(dialogsRun, 0) << "the question's Cancel ends it";
  answer = true;
  form->ConfigureDriver();
  EXPECT_EQ(dialogsRun, 1);
  // Same server object, same configuration, still running, and no second window.
  EXPECT_EQ(form->Server(), before);
  EXPECT_EQ(form->CardConfig(), config);
  EXPECT_TRUE(form->ThreadRunning());
  EXPECT_EQ(windowsOpened, 1);
  form->Shutdown();
}

TEST_F(VarnetMainForm, WithInstallOnlyTheDialogRunsAndNoServerStarts) {
  int dialogsRun = 0;
  dialogs.runConfig = [&](TConfig2Dlg& dlg) -> std::optional<TVarnetCardConfig> {
    ++dialogsRun;
    dlg.ChooseCard(TVarnetCard::BuiltIn);
    return dlg.Ok();
  };
  // Fails the test if the form asks anything: with -i no server runs, so there is no question.
  dialogs.confirm = [](const std::string&, const std::string&) -> bool {
    ADD_FAILURE() << "no server runs: nothing to ask";
    return false;
  };
  auto form = MakeForm("-l=ENG -i");
  // Start runs the dialog and returns false without starting a server.
  EXPECT_FALSE(form->Start());
  EXPECT_EQ(dialogsRun, 1);
  EXPECT_FALSE(form->ThreadRunning());
  EXPECT_EQ(windowsOpened, 0);
  // The built-in card's values are kept in CardConfig and MemRange is written to the service key,
  // all without a window.
  EXPECT_EQ(form->CardConfig().UsePages, 1u);
  TRegistrySettings service;
  ASSERT_EQ(service.OpenKeyReadOnly(kMemDriverServiceKey), ERROR_SUCCESS);
  uint32_t value = 0;
  EXPECT_TRUE(service.ReadDwordValue("MemRange", value));
  EXPECT_EQ(value, 0x8000u);
  form->Shutdown();
}

// One menu action with the flags and check marks expected after it.
struct TraceStep {
  const char* action;  // "time", "read", "write", "repeats", "errors"
  uint32_t flags;      // TraceFlags afterwards
  bool timeStamps, errorsOnly, read, write, repeats;
};

TEST_F(VarnetMainForm, TraceMenuChecksFollowTheModeBits) {
  auto form = MakeForm();
  ASSERT_TRUE(form->Start());
  // From the table: time-stamps is 0x1, read 0x4, write 0x2 and repeats 0x8. "errors" clears read,
  // write and repeats but keeps time-stamps (0xB → 0x1). errorsOnly is checked exactly when none
  // of those three is set.
  const TraceStep steps[] = {
      {"time", 0x1, true, true, false, false, false},
      {"read", 0x5, true, false, true, false, false},
      {"write", 0x7, true, false, true, true, false},
      {"repeats", 0xF, true, false, true, true, true},
      {"read", 0xB, true, false, false, true, true},
      {"errors", 0x1, true, true, false, false, false},
      {"time", 0x0, false, true, false, false, false},
      {"repeats", 0x8, false, false, false, false, true},
  };
  for (const TraceStep& s : steps) {
    SCOPED_TRACE(std::string(s.action) + " -> " + std::to_string(s.flags));
    const std::string a = s.action;
    if (a == "errors") form->ChooseErrorsOnly();
    else form->ToggleTraceBit(a == "time" ? kTraceTimeStamps : a == "read" ? kTraceRead
                                                          : a == "write" ? kTraceWrite : kTraceRepeats);
    EXPECT_EQ(form->TraceFlags(), s.flags);
    const TVarnetTraceMenuState m = form->TraceMenu();
    EXPECT_EQ(m.timeStamps, s.timeStamps);
    EXPECT_EQ(m.errorsOnly, s.errorsOnly);
    EXPECT_EQ(m.read, s.read);
    EXPECT_EQ(m.write, s.write);
    EXPECT_EQ(m.repeats, s.repeats);
    // Text and hint numbers for the idle trace entry. The running trace shows 25 and 40.
    EXPECT_EQ(m.itemText, 24);
    EXPECT_EQ(m.itemHint, 39);
    EXPECT_TRUE(m.menuEnabled);
  }
  ASSERT_TRUE(form->ToggleTrace());
  EXPECT_TRUE(form->TraceRunning());
  EXPECT_EQ(form->TraceMenu().itemText, 25);
  EXPECT_EQ(form->TraceMenu().itemHint, 40);
  ASSERT_TRUE(form->ToggleTrace());
  EXPECT_FALSE(form->TraceRunning());
  form->Shutdown();
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly(kVarnetServerKey), ERROR_SUCCESS);
  // The last step's flags (0x8) are written when the form shuts down.
  EXPECT_EQ(reg.ReadInteger("TraceFlags", -1), 8);
}

TEST_F(VarnetMainForm, TheChecksumEntryTogglesTheServersOptionAndIsWritten) {
  auto form = MakeForm();
  ASSERT_TRUE(form->Start());
  EXPECT_TRUE(form->ChecksumEnabled());
  EXPECT_TRUE(form->ChecksumChecked()) << "UseChecksum defaults to 1";
  EXPECT_TRUE(form->DpRamServer()->UseChecksum());
  // Possible only with a DP-RAM card. The PCI fixture expects it to be refused.
  ASSERT_TRUE(form->ToggleChecksum());
  EXPECT_FALSE(form->ChecksumChecked());
  EXPECT_FALSE(form->DpRamServer()->UseChecksum());
  {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKeyReadOnly(kVarnetServerKey), ERROR_SUCCESS);
    uint32_t v = 1;
    // Preset to 1, so only a written 0 passes.
    EXPECT_TRUE(reg.ReadDwordValue("UseChecksum", v));
    EXPECT_EQ(v, 0u) << "written at once, not only at the end";
  }
  EXPECT_EQ(LeseStatusOfAxis3(*form), ST_OK) << "the master follows without a checksum";
  // The debug entry exists only for the PCI card, and toggling it on another card fails.
  EXPECT_FALSE(form->DebugEnabled()) << "no debug recording without the PCI card";
  EXPECT_FALSE(form->ToggleDebug());
  form->Shutdown();
}

// A PCI server whose device cannot be opened still is a PCI server: the menus follow the card.
class VarnetMainFormPci : public VarnetMainForm {
 protected:
  void SetUp() override {
    VarnetMainForm::SetUp();
    TVarnetCardConfig pci;
    pci.IsIsaCard = 0;
    pci.IsPciCard = 1;
    ASSERT_EQ(WriteVarnetCardConfig(pci), ERROR_SUCCESS);
  }
  // A recorder whose driver requests fail while `fail` is set.
  void Hook(TVarnetMainForm& form) {
    form.SetDebugRecorder([this](TPciVarnetServer&) {
      return TDebugRecorderHooks{[this] { return Request(true); }, [this] { return Request(false); },
                                 [this] { return recording; }};
    });
  }
  bool Request(bool start) {
    // A failure leaves `recording` as it was, so the menu text stays on the same entry.
    if (fail) {
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    recording = start;
    return true;
  }
  bool recording = false;
  bool fail = false;
};

TEST_F(VarnetMainFormPci, DebugEntryStartsAndStopsAndReportsFailures) {
  std::vector<std::string> errors;
  // Each error dialog is recorded as caption|text, so the count and wording can be checked.
  dialogs.error = [&](const std::string& text, const std::string& caption) { errors.push_back(caption + "|" + text); };
  auto form = MakeForm();
  form->Start();
  ASSERT_NE(form->PciServer(), nullptr);
  // No checksum option with the PCI card.
  EXPECT_FALSE(form->ChecksumEnabled());
  EXPECT_FALSE(form->ToggleChecksum());
  // The server's own recorder: its device never opened, so the start fails and says why.
  EXPECT_TRUE(form->DebugEnabled());
  // The unopened device fails the start with ERROR_INVALID_HANDLE, which becomes errors[0].
  EXPECT_FALSE(form->ToggleDebug());
  EXPECT_STREQ(form->DebugItemText(), "StartDebug");
  Hook(*form);
  EXPECT_TRUE(form->DebugEnabled());
  EXPECT_STREQ(form->DebugItemText(), "StartDebug");
  // Hooked: the start succeeds and the entry switches to stop.
  EXPECT_TRUE(form->ToggleDebug());
  EXPECT_STREQ(form->DebugItemText(), "StopDebug");
  fail = true;
  EXPECT_FALSE(form->ToggleDebug());
  EXPECT_STREQ(form->DebugItemText(), "StopDebug");
  fail = false;
  EXPECT_TRUE(form->ToggleDebug());
  fail = true;
  EXPECT_FALSE(form->ToggleDebug());
  const std::string reason = SystemErrorText(ERROR_GEN_FAILURE);
  // Three failures were reported: the unopened device, the refused stop, and the refused start.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], std::string("Start Debug Trace|Error while starting the Driver Debug Trace : ") +
                           SystemErrorText(ERROR_INVALID_HANDLE) + ".");
  EXPECT_EQ(errors[1], "Stop Debug Trace|Error while stopping the Driver Debug Trace : " + reason + ".");
  EXPECT_EQ(errors[2], "Start Debug Trace|Error while starting the Driver Debug Trace : " + reason + ".");
  form->Shutdown();
}

struct ControlCase {
  const char* request;
  // The lines the control request must return, in order.
  std::vector<std::string> answer;
};

TEST_F(VarnetMainForm, ControlRequestsOfTheWindow) {
  auto form = MakeForm();
  ASSERT_TRUE(form->Start());
  // "on" sets a bit rather than toggling it, so the repeated "read on" keeps 0x5. The modes are
  // listed as time-stamps, write, read, repeats. An unknown mode name and an unknown word after it
  // give different errors.
  const ControlCase cases[] = {
      {"trace mode", {"mode: 0x0 errors-only"}},
      {"trace mode time-stamps on", {"mode: 0x1 errors-only time-stamps"}},
      {"trace mode read on", {"mode: 0x5 time-stamps read"}},
      {"trace mode read on", {"mode: 0x5 time-stamps read"}},
      {"trace mode repeats on", {"mode: 0xD time-stamps read repeats"}},
      {"trace mode write on", {"mode: 0xF time-stamps write read repeats"}},
      {"trace mode errors-only", {"mode: 0x1 errors-only time-stamps"}},
      {"trace mode time-stamps off", {"mode: 0x0 errors-only"}},
      {"trace mode speed on", {"error: unknown trace mode, modes: time-stamps, read, write, repeats, errors-only"}},
      {"trace mode read maybe", {"error: unknown request"}},
      {"trace start", {"ok"}},
      {"trace", {"trace: dnc"}},
      {"trace stop", {"ok"}},
      {"checksum", {"checksum: on"}},
      {"checksum off", {"checksum: off"}},
      {"checksum off", {"checksum: off"}},
      {"checksum on", {"checksum: on"}},
      {"checksum maybe", {"error: unknown request"}},
      {"debug", {"debug: unavailable"}},
      {"debug start", {"error: no debug recording with this card"}},
      {"stat card", {"commands: 0", "telegrams: 0", "repeats: 0", "errors: 0"}},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ExecuteControlRequest(*form, view, c.request), c.answer);
  }
  // One command through the server, then the card count shows it, and "stat clear" zeroes it.
  EXPECT_EQ(LeseStatusOfAxis3(*form), ST_OK);
  EXPECT_EQ(ExecuteControlRequest(*form, view, "stat card")[0], "commands: 1");
  EXPECT_EQ(ExecuteControlRequest(*form, view, "stat clear"), std::vector<std::string>{"ok"});
  EXPECT_EQ(ExecuteControlRequest(*form, view, "stat card")[0], "commands: 0");
  const std::vector<std::string> help = ExecuteControlRequest(*form, view, "help");
  // Help lists a line starting with "checksum" and ends with the "help" line.
  EXPECT_NE(std::find_if(help.begin(), help.end(), [](const std::string& l) { return l.rfind("checksum", 0) == 0; }),
            help.end());
  EXPECT_EQ(help.back().rfind("help", 0), 0u);
  form->Shutdown();
}

TEST_F(VarnetMainFormPci, ControlRequestsDriveTheDebugRecorder) {
  auto form = MakeForm();
  form->Start();
  Hook(*form);
  // On the PCI card the checksum is unavailable and debug is driven through the hooks. A second
  // "debug start" during recording still answers ok.
  const ControlCase cases[] = {
      {"checksum", {"checksum: unavailable"}},
      {"checksum on", {"error: no checksum option with this card"}},
      {"debug", {"debug: off"}},
      {"debug start", {"ok"}},
      {"debug", {"debug: on"}},
      {"debug start", {"ok"}},  // already recording: nothing to do
      {"debug stop", {"ok"}},
      {"debug", {"debug: off"}},
      {"debug go", {"error: unknown request"}},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ExecuteControlRequest(*form, view, c.request), c.answer);
  }
  fail = true;
  // The control answer carries the same text as the error dialog, with "error: " in front.
  EXPECT_EQ(ExecuteControlRequest(*form, view, "debug start"),
            std::vector<std::string>{"error: Error while starting the Driver Debug Trace : " +
                                     std::string(SystemErrorText(ERROR_GEN_FAILURE)) + "."});
  form->Shutdown();
}

}  // namespace
