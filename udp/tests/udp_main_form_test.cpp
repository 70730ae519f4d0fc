// dncudp's main form: its settings, the trace menu that runs either the DNC command trace or the
// UDP datagram trace (also through the trace kinds of the control socket), and the configuration
// dialog built from the running server, whose OK result reaches the server.

#include "udp/udp_main_form.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/statistik_form.h"
#include "core/tests/quiet_view.h"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"
#include "udp/module_database_engine.h"
#include "udp/record_cursor.h"

namespace {

namespace fs = std::filesystem;

class UdpMainForm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test's tree sits under the temp directory, named after the namespace prefix, with BIN
    // holding the program path and host file and KD_TXT holding the language file.
    root = fs::temp_directory_path() / (ns.Prefix() + "-dncudp");
    fs::create_directories(root / "BIN");
    fs::create_directories(root / "KD_TXT");
    // std::filesystem::copy_file throws by default if the target exists, so this copy relies on
    // TearDown having removed the previous tree.
    fs::copy_file(DNC_UDP_LANG_DIR "/dncudp.GER", root / "KD_TXT" / "dncudp.GER");
    // A server without its host file does not start.
    std::ofstream(root / "BIN" / "KD_HOSTS.INI") << "[C1A1]\nId=0\nIp=127.0.0.2\n";
    link.LocalPort = 0;  // any free port: tests must not take 31232
    link.LocalAddress = 0x0100007F;  // 127.0.0.1
  }
  // TearDown also runs after a failed assertion, so the next test starts without this tree.
  void TearDown() override { fs::remove_all(root); }
  // The form and server find their default files beside this path, which is why TraceUdp.TXT and
  // KD_HOSTS.INI are expected in BIN.
  std::string Program() const { return (root / "BIN" / "dncudp").string(); }

  ScopedTestNamespace ns;
  fs::path root;
  TUdpLinkOptions link;
  // Records what the form shows; the tests read its status text after Start.
  QuietView view;
};

// With an empty command line the form picks TraceUdp.TXT beside the program, and after Shutdown
// the server's key holds the trace choice, log file and program path.
TEST_F(UdpMainForm, StartsWithTheDefaultLogFileAndWritesItsSettings) {
  TUdpMainForm form(view, TCommandLine(""), Program(), link);
  ASSERT_TRUE(form.Start());
  EXPECT_EQ(view.status, "gestartet");
  EXPECT_EQ(form.LogFileName(), (root / "BIN" / "TraceUdp.TXT").string());
  // The DNC command trace sets bit 0 of TraceFlags, so the stored value is 1 with no other bit
  // set.
  form.ChooseDncTrace();
  form.Shutdown();
  // The registry is read only after Shutdown, so values written on the way down are included.
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly("SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER"), ERROR_SUCCESS);
  EXPECT_EQ(reg.ReadInteger("TraceFlags", -1), 1) << "bit 0: the DNC command trace is chosen";
  EXPECT_EQ(reg.ReadString("LogFile"), (root / "BIN" / "TraceUdp.TXT").string());
  EXPECT_EQ(reg.ReadString("ServerExeName"), Program()) << "registered after a successful start";
}

// Only one trace kind runs at a time: the kind switch is disabled while one runs, and a second
// start is refused until StopTraceKind.
TEST_F(UdpMainForm, TraceMenuRunsOneTraceAtATime) {
  TUdpMainForm form(view, TCommandLine(""), Program(), link);
  ASSERT_TRUE(form.Start());
  // Default: UDP datagram trace chosen, nothing running.
  TTraceMenuState m = form.TraceMenu();
  EXPECT_FALSE(m.dncChecked);
  EXPECT_TRUE(m.modeEnabled);
  // The item's text and hint numbers go from 24 and 39 to 25 and 40 once a trace runs.
  EXPECT_EQ(m.itemText, 24);
  EXPECT_EQ(m.itemHint, 39);
  EXPECT_TRUE(m.menuEnabled);

  // ToggleTrace starts the chosen kind, here the UDP datagram trace, and leaves the DNC command
  // trace off.
  ASSERT_TRUE(form.ToggleTrace());
  EXPECT_TRUE(form.UdpServer()->UdpTraceActive());
  EXPECT_FALSE(form.UdpServer()->IsTraceActive());
  m = form.TraceMenu();
  EXPECT_FALSE(m.modeEnabled) << "no change of kind while a trace runs";
  EXPECT_EQ(m.itemText, 25);
  EXPECT_EQ(m.itemHint, 40);
  EXPECT_EQ(form.ActiveTraceKind(), "udp");
  EXPECT_FALSE(form.StartTraceKind("dnc")) << "the other kind waits until this one stops";
  EXPECT_TRUE(form.StopTraceKind());
  EXPECT_FALSE(form.UdpServer()->UdpTraceActive());

  // After the UDP trace has stopped, the same kind of call that was refused before now succeeds.
  ASSERT_TRUE(form.StartTraceKind("dnc"));
  EXPECT_TRUE(form.UdpServer()->IsTraceActive());
  EXPECT_EQ(form.ActiveTraceKind(), "dnc");
  EXPECT_TRUE(form.TraceMenu().dncChecked);
  // A start while the DNC trace runs fails as well.
  EXPECT_FALSE(form.StartTraceKind("can"));
  form.Shutdown();
  // After Shutdown, the DNC trace's start line is the first line of TraceUdp.TXT, the log file
  // named at start.
  std::ifstream trace(root / "BIN" / "TraceUdp.TXT");
  std::string first;
  std::getline(trace, first);
  EXPECT_NE(first.find(" Trace gestartet : Modus = 0007."), std::string::npos) << first;
}

// The dialog's questions and file choosers, answered by the test: every question with Yes, the
// save chooser with a fixed file; what the choosers and messages were given is recorded.
struct TAnswers {
  // File name every call of the save chooser returns; the chooser never cancels.
  std::string saveAs;
  // Start directory of each save chooser call, in call order; it stays empty when no save was
  // offered.
  std::vector<std::string> saveStartDirectories;
  std::vector<std::string> messages;  // "caption|text"

  // The lambdas capture this, so the TAnswers must outlive the dialog holding them; in each test
  // it is a local that outlives ConfigureDriver.
  TConfigUdpCallbacks Callbacks() {
    TConfigUdpCallbacks c;
    // Every question is answered Yes, so any confirmation the dialog asks for goes ahead.
    c.ask = [](const std::string&, const std::string&, bool) { return TDlgAnswer::Yes; };
    c.message = [this](const std::string& text, const std::string& caption) {
      messages.push_back(caption + "|" + text);
    };
    // Only the start directory is recorded; the other arguments are ignored.
    c.chooseSaveFile = [this](const std::string&, const std::string&, const std::string& startDirectory,
                              const std::string&) -> std::optional<std::string> {
      saveStartDirectories.push_back(startDirectory);
      return saveAs;
    };
    // The database choice is confirmed at once through the form's Ok and reported as made.
    c.selectDatabase = [](TDataBaseSelectForm& form) {
      form.Ok();
      return true;
    };
    return c;
  }
};

// A fatal assertion here returns only from this helper, so the calling test goes on after a
// refused edit and reports it as a failure.
void Edit(TConfigUdpDlg& d, int row, int col, const std::string& typed) {
  ASSERT_TRUE(d.BeginEdit(row, col));
  ASSERT_EQ(d.EndEdit(row, col, typed), TConfigUdpDlg::TEditResult::Accepted);
}

// The first octet goes in the low byte. d is widened first because shifting a promoted int holding
// 128 or more left by 24 would overflow; b and c fit without widening.
uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return a | (b << 8) | (c << 16) | (static_cast<uint32_t>(d) << 24);
}

// The dialog opens with the running server's values, and its OK result changes the server's
// routing, host file and module list as well as the registry.
TEST_F(UdpMainForm, ConfigurationOkReachesTheRunningServer) {
  // This replaces the fixture's host file, so the grid's first host row is C1A3.
  WriteFile((root / "BIN" / "KD_HOSTS.INI").string(), "[C1A3]\nId=4\nIp=10.0.0.8\n");
  TUdpMainForm form(view, TCommandLine(""), Program(), link);
  ASSERT_TRUE(form.Start());
  TAnswers answers;
  answers.saveAs = (root / "NEW.INI").string();
  int shown = 0;
  // ConfigureDriver passes the built dialog to this runner and takes the return value as the
  // dialog's result; nullopt means cancel.
  form.SetConfigDialogRunner([&](TConfigUdpDlg& d) -> std::optional<TConfigUdpResult> {
    ++shown;
    // The server's settings as it runs: its host file, standard mode, port 0x6200.
    EXPECT_EQ(d.HostFileName(), (root / "BIN" / "KD_HOSTS.INI").string());
    EXPECT_EQ(d.CellText(1, 0), "  C1A3");
    EXPECT_EQ(d.RowCount(), 3);
    EXPECT_FALSE(d.RoutingMode());
    // 0x6200 is 25088, the default routing port the server tests also expect.
    EXPECT_EQ(d.PortFieldText(), " 0x6200");
    d.SetCallbacks(answers.Callbacks());
    // A lower-case name is accepted; the reloaded list later finds it as module 1,2.
    Edit(d, 2, 0, "c1a2");
    Edit(d, 2, 1, "5");
    Edit(d, 2, 2, "10.0.0.9");
    d.SetRoutingMode(true);
    // Leaving the port field turns decimal 25000 into its hex form: 0x61 * 256 + 0xA8 = 24832 +
    // 168.
    EXPECT_EQ(d.PortFieldLeft("25000"), " 0x61a8");
    d.AddressFieldLeft("127.0.0.1");
    return d.Ok();
  });
  // The runner is called once, and its OK result is applied before ConfigureDriver returns.
  form.ConfigureDriver();
  ASSERT_EQ(shown, 1);

  TUdpServer* server = form.UdpServer();
  bool routing = false;
  std::string address;
  uint16_t port = 0;
  server->GetRoutingSettings(routing, address, port);
  EXPECT_TRUE(routing);
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(port, 25000);
  EXPECT_EQ(server->GetRoutingAddress(), Ip(127, 0, 0, 1));
  // The grid was modified, so OK offered a save; the server now uses the chosen file instead of
  // BIN/KD_HOSTS.INI.
  EXPECT_EQ(server->GetHostFileName(), answers.saveAs) << "the modified grid was saved on OK";
  uint32_t ip = 0;
  uint8_t id = 0;
  ASSERT_TRUE(server->GetModuleList()->FindModule(ModuleNumberOf(1, 2), ip, id)) << "the list was reloaded";
  EXPECT_EQ(ip, Ip(10, 0, 0, 9));
  EXPECT_EQ(id, 5);
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly(kUdpServerKey), ERROR_SUCCESS);
  EXPECT_EQ(reg.ReadString("HostFileName"), answers.saveAs);
  EXPECT_EQ(reg.ReadInteger("EnableRoutingMode", -1), 1);
  EXPECT_EQ(reg.ReadInteger("RoutingDestPort", -1), 25000);
  EXPECT_EQ(reg.ReadString("RoutingDestIp"), "127.0.0.1");
  form.Shutdown();
}

// Returning nullopt leaves the server and the registry as they were, even after edits and settings
// the dialog had already accepted.
TEST_F(UdpMainForm, CancelledConfigurationLeavesServerAndRegistry) {
  WriteFile((root / "BIN" / "KD_HOSTS.INI").string(), "[C1A3]\nId=4\nIp=10.0.0.8\n");
  TUdpMainForm form(view, TCommandLine(""), Program(), link);
  ASSERT_TRUE(form.Start());
  TAnswers answers;
  answers.saveAs = (root / "NEW.INI").string();
  form.SetConfigDialogRunner([&](TConfigUdpDlg& d) -> std::optional<TConfigUdpResult> {
    d.SetCallbacks(answers.Callbacks());
    Edit(d, 1, 1, "9");
    d.SetRoutingMode(true);
    d.PortFieldLeft("25000");
    return std::nullopt;
  });
  form.ConfigureDriver();

  TUdpServer* server = form.UdpServer();
  EXPECT_FALSE(server->GetRoutingMode());
  // 0x6200 is the default port, so the 25000 typed in the dialog was dropped.
  EXPECT_EQ(server->GetRoutingPort(), 0x6200);
  EXPECT_EQ(server->GetHostFileName(), (root / "BIN" / "KD_HOSTS.INI").string());
  uint32_t ip = 0;
  uint8_t id = 0;
  ASSERT_TRUE(server->GetModuleList()->FindModule(ModuleNumberOf(1, 3), ip, id));
  EXPECT_EQ(id, 4) << "the edit stayed in the dialog's copy";
  // No save chooser was shown, because the result was a cancel.
  EXPECT_TRUE(answers.saveStartDirectories.empty());
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly(kUdpServerKey), ERROR_SUCCESS);
  // The fallback values come back, so neither value was written; the key itself exists.
  EXPECT_EQ(reg.ReadString("HostFileName", "none"), "none");
  EXPECT_EQ(reg.ReadInteger("EnableRoutingMode", -1), -1);
  form.Shutdown();
}

// Saving a list started with New opens the save chooser in the directory that holds the program.
TEST_F(UdpMainForm, NewHostListIsSavedFromTheProgramDirectory) {
  TUdpMainForm form(view, TCommandLine(""), Program(), link);
  ASSERT_TRUE(form.Start());
  TAnswers answers;
  answers.saveAs = (root / "BIN" / "FRESH.INI").string();
  form.SetConfigDialogRunner([&](TConfigUdpDlg& d) -> std::optional<TConfigUdpResult> {
    d.SetCallbacks(answers.Callbacks());
    // With the questions answered Yes, New succeeds, and row 1 is then the first host row.
    EXPECT_TRUE(d.New());
    Edit(d, 1, 0, "C2A1");
    Edit(d, 1, 1, "0");
    Edit(d, 1, 2, "192.168.1.20");
    return d.Ok();
  });
  form.ConfigureDriver();
  // This shows exactly one save chooser call, started in BIN.
  EXPECT_EQ(answers.saveStartDirectories, std::vector<std::string>{(root / "BIN").string()});
  EXPECT_EQ(form.UdpServer()->GetHostFileName(), answers.saveAs);
  uint32_t ip = 0;
  uint8_t id = 0;
  EXPECT_TRUE(form.UdpServer()->GetModuleList()->FindModule(ModuleNumberOf(2, 1), ip, id));
  EXPECT_EQ(ip, Ip(192, 168, 1, 20));
  form.Shutdown();
}

// One data source with one module record.
class TOneRecordEngine : public TModuleDatabaseEngine {
 public:
  // A single alias gives the selection form one source, which the callback confirms.
  std::vector<std::string> AliasNames() override { return {"PLANT"}; }
  // Only the alias is recorded; each call returns a new cursor over the same single record.
  std::unique_ptr<TRecordCursor> OpenQuery(const std::string&, const std::string& alias, const TDatabaseLogin&,
                                           const std::string&) override {
    aliases.push_back(alias);
    // ADRESSE 0x0305 is CNC 3, axis 5; the first record of type 'M' gets Id 0.
    return std::make_unique<TMemoryRecordCursor>(std::vector<TMemoryRecordCursor::TRecord>{
        {{"STATION", "1"}, {"ADRESSE", "773"}, {"SPINDELNAME", "S1"}, {"IP_ADRESSE", "10.1.2.3"}, {"TYP", "M"}}});
  }
  // Aliases passed to OpenQuery, in call order.
  std::vector<std::string> aliases;
};

TEST_F(UdpMainForm, DatabaseImportUsesTheEngineGivenToTheForm) {
  TUdpMainForm form(view, TCommandLine(""), Program(), link);
  ASSERT_TRUE(form.Start());
  TAnswers answers;
  answers.saveAs = (root / "DB.INI").string();
  TOneRecordEngine engine;
  // The form is given nullptr again before the test ends; engine, declared after the form, is
  // destroyed before it.
  form.SetDatabaseEngine(&engine);
  form.SetConfigDialogRunner([&](TConfigUdpDlg& d) -> std::optional<TConfigUdpResult> {
    d.SetCallbacks(answers.Callbacks());
    EXPECT_TRUE(d.ImportDatabase());
    return d.Ok();
  });
  form.ConfigureDriver();
  EXPECT_EQ(engine.aliases, std::vector<std::string>{"PLANT"});
  uint32_t ip = 0;
  // id starts at 9, so the expected 0 can only come from FindModule.
  uint8_t id = 9;
  EXPECT_TRUE(form.UdpServer()->GetModuleList()->FindModule(ModuleNumberOf(3, 5), ip, id));
  EXPECT_EQ(ip, Ip(10, 1, 2, 3));
  EXPECT_EQ(id, 0);

  // Without an engine there is no source to choose, and the import fails with message 99.
  form.SetDatabaseEngine(nullptr);
  // Cleared so that only the failed import's message is compared below.
  answers.messages.clear();
  form.SetConfigDialogRunner([&](TConfigUdpDlg& d) -> std::optional<TConfigUdpResult> {
    d.SetCallbacks(answers.Callbacks());
    EXPECT_FALSE(d.ImportDatabase());
    return std::nullopt;
  });
  form.ConfigureDriver();
  // Recorded as caption|text, the form built by Callbacks.
  EXPECT_EQ(answers.messages, std::vector<std::string>{"Zeile l\xF6schen|Fehler beim Laden von  !"});
  form.Shutdown();
}

}  // namespace
