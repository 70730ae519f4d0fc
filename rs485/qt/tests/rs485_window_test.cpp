// dnc485's window without a display (offscreen platform): the port dialog's widgets follow its
// rules, and the main window against kddnccom on simulated lines: a start without the driver's
// service leaves the driver-trace items disabled, the configuration through the real question and
// port dialog moves the driver to the second line and the server serves through it, both trace
// menus work (the driver trace's recording in TRACELOG.BIN and TRACELOG.TXT), and a configuration
// cancelled in the port dialog leaves the server stopped and the items disabled.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/dnc_record.h"
#include "core/dnc_server.h"
#include "core/kd_text_file.h"
#include "core/qt/main_form_window.h"
#include "core/qt/tests/window_test_support.h"
#include "platform/byte_order.h"
#include "platform/registry_settings.h"
#include "platform/tests/process_harness.h"
#include "platform/tests/test_support.h"
#include "rs485/driver_port.h"
#include "rs485/port_config_form.h"
#include "rs485/qt/rs485_window.h"
#include "rs485/rs485_main_form.h"
#include "rs485/rs485_server.h"
#include "rs485/serial_device_manager.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStartMs = 30000;  // sanitized builds start slowly

class TFixedPorts : public TSerialPortSource {
 public:
  explicit TFixedPorts(std::vector<TSerialPortEntry> ports) : mPorts(std::move(ports)) {}
  int32_t Enumerate(std::vector<TSerialPortEntry>& ports) override {
    ports = mPorts;
    return 0;
  }

 private:
  std::vector<TSerialPortEntry> mPorts;
};

// The dialog as the window shows it: its texts, text 81 first, the port holding the driver
// preselected; OK after another choice moves the driver there.
TEST(W2kConfigWindow, TheWidgetsFollowTheRules) {
  ScopedTestNamespace ns;
  TKDTextFile texts(DNC_RS485_LANG_DIR "/dnc485.ENG");
  ASSERT_TRUE(WriteController(kDncComServiceName, "/dev/ttyS1"));
  TFixedPorts source({{"/dev/ttyS0", "Communications Port (COM1)", {"*PNP0501"}},
                      {"/dev/ttyS1", "Communications Port (COM2)", {"*PNP0501"}},
                      {"/dev/ttyUSB0", "USB serial adapter", {"USB:0403:6001"}}});  // not accepted
  TKdSerialDeviceManager manager(source, {}, kDncComServiceName);
  TW2kConfigForm logic(manager, &texts);
  ASSERT_TRUE(logic.IsValid());
  TW2kConfigWindow dialog(logic);
  EXPECT_EQ(dialog.windowTitle(), "Configure the RS-485 port");                                // text 75
  EXPECT_EQ(Find<QLabel>(dialog, "TitleLabel")->text(), "Serial port of the RS-485 driver:");  // text 80
  auto* box = Find<QComboBox>(dialog, "SerialComboBox");
  ASSERT_EQ(box->count(), 3);
  EXPECT_EQ(box->itemText(0), "(no port)");  // text 81
  EXPECT_EQ(box->itemText(1), "Communications Port (COM1)");
  EXPECT_EQ(box->itemText(2), "Communications Port (COM2)");
  EXPECT_EQ(box->currentIndex(), 2) << "the port holding the driver";
  EXPECT_EQ(Find<QPushButton>(dialog, "OkBtn")->text(), "OK");        // text 82
  EXPECT_EQ(Find<QPushButton>(dialog, "CancelBtn")->text(), "Cancel");  // text 83

  box->setCurrentIndex(1);
  Find<QPushButton>(dialog, "OkBtn")->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  bool reboot = true, done = false;
  logic.Result(reboot, done);
  EXPECT_TRUE(done);
  EXPECT_FALSE(reboot);
  EXPECT_EQ(ReadController(kDncComServiceName), "/dev/ttyS0");
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the hourglass is gone after OK";
}

// Cancel leaves the driver where it was.
TEST(W2kConfigWindow, CancelMovesNothing) {
  ScopedTestNamespace ns;
  TKDTextFile texts(DNC_RS485_LANG_DIR "/dnc485.GER");
  ASSERT_TRUE(WriteController(kDncComServiceName, "/dev/ttyS0"));
  TFixedPorts source({{"/dev/ttyS0", "COM1", {"*PNP0501"}}, {"/dev/ttyS1", "COM2", {"*PNP0501"}}});
  TKdSerialDeviceManager manager(source, {}, kDncComServiceName);
  TW2kConfigForm logic(manager, &texts);
  TW2kConfigWindow dialog(logic);
  auto* box = Find<QComboBox>(dialog, "SerialComboBox");
  EXPECT_EQ(box->itemText(0), "(keine Schnittstelle)");  // text 81 of the German file
  EXPECT_EQ(box->currentIndex(), 1);
  box->setCurrentIndex(2);
  Find<QPushButton>(dialog, "CancelBtn")->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(ReadController(kDncComServiceName), "/dev/ttyS0");
}

TEST(ConfigDlgWindow, TheWidgetsFollowTheRules) {
  TKDTextFile texts(DNC_RS485_LANG_DIR "/dnc485.ENG");
  struct Case {
    std::string current;
    int preselected;
  };
  for (const Case& c : {Case{"COM3", 3}, Case{"----", 0}, Case{"/dev/ttyUSB0", 0}}) {
    TConfigDlg logic(c.current, "KD_485Com", "KD_485_DNC_SERVER", &texts);
    TConfigDlgWindow dialog(logic);
    EXPECT_EQ(dialog.windowTitle(), "Configure the RS-485 port");
    EXPECT_EQ(Find<QLabel>(dialog, "Label1")->text(), "DNC server :");  // text 76
    EXPECT_EQ(Find<QLabel>(dialog, "Label2")->text(), "Driver :");      // text 77
    EXPECT_EQ(Find<QLabel>(dialog, "Label3")->text(), "Port :");        // text 78
    EXPECT_EQ(Find<QLabel>(dialog, "ServerNameLabel")->text(), "KD_485_DNC_SERVER");
    EXPECT_EQ(Find<QLabel>(dialog, "DriverNameLab")->text(), "KD_485Com");
    auto* box = Find<QComboBox>(dialog, "ComComboBox");
    ASSERT_EQ(box->count(), 5);
    EXPECT_EQ(box->itemText(0), "----");
    EXPECT_EQ(box->itemText(4), "COM4");
    EXPECT_EQ(box->currentIndex(), c.preselected) << c.current;
    EXPECT_FALSE(dialog.SelectedPort().has_value());
    box->setCurrentIndex(2);
    Find<QPushButton>(dialog, "OKBtn")->click();
    ASSERT_TRUE(dialog.SelectedPort().has_value());
    EXPECT_EQ(*dialog.SelectedPort(), "COM2");
  }
}

void ClickBox(QWidget& w, QMessageBox::StandardButton button) {
  if (auto* box = qobject_cast<QMessageBox*>(&w)) box->button(button)->click();
}

// The port dialog: checks its list, then chooses item and OK (or Cancel for item -1).
void ChoosePort(QWidget& w, int item, int expectedBound, size_t expectedCount) {
  auto* dialog = qobject_cast<TW2kConfigWindow*>(&w);
  if (!dialog) return;
  auto* box = dialog->findChild<QComboBox*>("SerialComboBox");
  EXPECT_EQ(box->itemText(0), "(no port)");
  EXPECT_EQ(static_cast<size_t>(box->count()), expectedCount);
  EXPECT_EQ(box->currentIndex(), expectedBound);
  if (item < 0) {
    dialog->findChild<QPushButton*>("CancelBtn")->click();
    return;
  }
  box->setCurrentIndex(item);
  dialog->findChild<QPushButton*>("OkBtn")->click();
}

class Rs485Window : public ::testing::Test {
 protected:
  void SetUp() override {
    mOldDir = fs::current_path();
    fs::current_path(mRoot);  // the driver trace's files go to the current directory
    setenv("DNC_DRIVER_DIR", fs::path(BuiltProgram("kddnccom")).parent_path().c_str(), 1);
  }
  void TearDown() override {
    if (mFirst.Running()) mFirst.Stop(SIGTERM);
    if (mSecond.Running()) mSecond.Stop(SIGTERM);
    unsetenv("DNC_DRIVER_DIR");
    fs::current_path(mOldDir);
    std::error_code ec;
    fs::remove_all(mRoot, ec);
  }

  // A simulated line with axes 1 to 3 of CNC 1; its pseudo-terminal's path.
  std::string StartLine(TestProgram& sim, const std::string& name) {
    const fs::path pathFile = mRoot / (name + ".path");
    EXPECT_TRUE(sim.Start(BuiltProgram("dnc485sim"), {"--axes", "1:1-3", "--path-file", pathFile.string()},
                          (mRoot / (name + ".log")).string(), {.dieWithParent = true}));
    EXPECT_TRUE(sim.WaitForLog("serving until SIGINT or SIGTERM\n", kStartMs)) << sim.Log();
    std::string path = ReadFile(pathFile);
    if (!path.empty()) path.pop_back();  // the line's end
    return path;
  }

  // A status read of axis 3 as a client's command through the running server; its status.
  static uint8_t ReadMode(T485Server& server) {
    TJ5_DRIVER_CMD cmd{};
    cmd.Cmd = CMD_DNC_COMMAND;
    cmd.Dnc.Cnc = 1;
    cmd.Dnc.Axis = 3;
    cmd.Dnc.Type = LeseStatus;
    cmd.Dnc.SubType = S_Get_Betriebsart;
    cmd.Dnc.Count = 1;
    TServerLock lock(server);
    server.ExecuteCommand(cmd);
    return cmd.Status;
  }

  ScopedTestNamespace mNs;
  fs::path mRoot = MakeProgramTree(mNs.Prefix(), "dnc485", DNC_RS485_LANG_DIR "/dnc485.ENG");
  fs::path mOldDir;
  TestProgram mFirst, mSecond;
};

TEST_F(Rs485Window, TraceMenusAndThePortConfigurationAgainstTheDriver) {
  const std::string first = StartLine(mFirst, "first"), second = StartLine(mSecond, "second");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(WriteController(kDncComServiceName, first));
  {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(std::string(kServerKeyBase) + "KD_485_DNC_SERVER", true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteString(kSerialPortsValue, first + " " + second), ERROR_SUCCESS);
  }
  TMainFormWindow window;
  TRs485MainForm form(window, TCommandLine("-l=ENG"), (mRoot / "BIN" / "dnc485").string());
  // Only the two lines: the machine's own ports are not the test's. The list is the test's to
  // shorten: a pseudo-terminal's number freed by a stopped line may be taken again at once by
  // another test's, so its path existing says nothing.
  std::vector<std::string> listed = {first, second};
  form.SetPortSource([&] { return WithListedPorts(std::make_unique<TFixedPorts>(std::vector<TSerialPortEntry>{}), listed); });
  window.Bind(&form);
  InstallRs485Dialogs(window, form);
  // The driver's service is not installed yet: Init fails (and the service is installed after it).
  ASSERT_TRUE(form.Start());
  InstallRs485Menus(window, form);
  EXPECT_FALSE(form.DriverTraceItemsEnabled());

  const QList<QAction*> entries = window.menuBar()->actions();
  ASSERT_EQ(entries.size(), 4);
  EXPECT_EQ(entries[2]->text(), "&Trace");  // text 17
  EXPECT_EQ(entries[2]->menu()->objectName(), "Rs485TraceMenu");
  EXPECT_EQ(Find<QMenu>(window, "DncTraceMenu")->title(), "&DNC trace");        // text 32
  EXPECT_EQ(Find<QMenu>(window, "DriverTraceMenu")->title(), "D&river trace");  // text 33
  const QList<QAction*> driverItems = Find<QMenu>(window, "DriverTraceMenu")->actions();
  ASSERT_EQ(driverItems.size(), 5);
  EXPECT_TRUE(driverItems[3]->isSeparator());
  QAction* const items[] = {driverItems[0], driverItems[1], driverItems[2], driverItems[4]};
  const char* const names[] = {"StartTraceItem", "StartCycleTrace", "BisFehler", "StopTraceItem"};
  const char* const texts[] = {"&Start trace", "Start &cyclic trace", "Trace &until an error", "S&top trace"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i]->objectName(), names[i]);
    EXPECT_EQ(items[i]->text(), texts[i]);  // texts 23 to 26
    EXPECT_FALSE(items[i]->isEnabled()) << names[i] << ": the server did not start";
  }

  // The configuration: the thread runs (telling why the server does not serve), so the question
  // first; then the port dialog with the first line preselected. OK moves the driver to the second
  // line and starts the server again.
  {
    TModalDriver modal([](QWidget& w) {
      ClickBox(w, QMessageBox::Ok);
      ChoosePort(w, 2, 1, 3);
    });
    Find<QAction>(window, "DriverConfigItem")->trigger();
    EXPECT_EQ(modal.seen, QStringList({"ConfirmBox", "W2kConfigForm"}));
  }
  EXPECT_EQ(ReadController(kDncComServiceName), second);
  ASSERT_TRUE(form.DriverTraceItemsEnabled()) << window.LastStatusText();
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(items[i]->isEnabled()) << names[i] << " after the new start";
  EXPECT_EQ(mFirst.Stop(SIGTERM), 0) << "the first line is no longer needed";
  listed = {second};
  ASSERT_NE(form.Rs485Server(), nullptr);
  EXPECT_EQ(ReadMode(*form.Rs485Server()), ST_OK) << "served through the second line";

  // The DNC trace's item shows what it does next.
  QAction* dncItem = Find<QAction>(window, "DncStartStopItem");
  EXPECT_EQ(dncItem->text(), "&Start DNC trace");  // text 34
  dncItem->trigger();
  EXPECT_EQ(dncItem->text(), "S&top DNC trace");  // text 35
  EXPECT_TRUE(form.DncTraceOn());
  EXPECT_EQ(ReadMode(*form.Rs485Server()), ST_OK);
  dncItem->trigger();
  EXPECT_EQ(dncItem->text(), "&Start DNC trace");
  EXPECT_FALSE(form.DncTraceOn());
  EXPECT_NE(ReadFile(form.DncTraceFileName()).find("LeseStatus"), std::string::npos) << form.DncTraceFileName();
  EXPECT_EQ(fs::path(form.DncTraceFileName()), mRoot / "BIN" / "RS485DncTrace.Txt");

  // Each start item checks only itself; stop unchecks them and writes the recording.
  // A start while another mode runs takes its place (the last start counts).
  const std::vector<std::vector<size_t>> traceCases = {{0}, {1}, {2}, {0, 2, 1}};
  for (const std::vector<size_t>& starts : traceCases) {
    const size_t item = starts.back();
    SCOPED_TRACE(testing::PrintToString(starts));
    std::error_code ec;
    fs::remove(mRoot / "TRACELOG.BIN", ec);
    fs::remove(mRoot / "TRACELOG.TXT", ec);
    for (size_t start : starts) items[start]->trigger();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(items[i]->isChecked(), i == item) << names[i];
    EXPECT_EQ(ReadMode(*form.Rs485Server()), ST_OK);
    items[3]->trigger();
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(items[i]->isChecked()) << names[i];
    EXPECT_FALSE(form.DriverTraceMode().has_value());

    const std::string bin = ReadFile(mRoot / "TRACELOG.BIN");
    ASSERT_GE(bin.size(), 24u);
    const uint32_t count = dnc::GetU32(reinterpret_cast<const uint8_t*>(bin.data()));
    const uint32_t oldest = dnc::GetU32(reinterpret_cast<const uint8_t*>(bin.data()) + 4);
    EXPECT_GT(count, 0u) << "the command went over the line while the trace ran";
    EXPECT_EQ(oldest, 0u);
    EXPECT_EQ(bin.size(), 24u + 12u * count);
    const std::string text = ReadFile(mRoot / "TRACELOG.TXT");
    // A recording too short to wrap is a normal one, also in the cyclic mode.
    const std::string heading = std::string("Normaler Trace !") + " Anzahl Einträge = " + std::to_string(count) + ".\n";
    EXPECT_EQ(text.rfind(heading, 0), 0u) << text.substr(0, 200);
    const size_t resolution = text.find("Zeitauflösung = ");
    EXPECT_EQ(resolution, heading.size()) << text.substr(0, 200);
    EXPECT_NE(text.find(" us.\n\n", resolution), std::string::npos);
    EXPECT_NE(text.find("Starte Senden von DNC-Block.\n"), std::string::npos);
  }

  // With the server running: the question first. Cancel there changes nothing.
  {
    TModalDriver modal([](QWidget& w) { ClickBox(w, QMessageBox::Cancel); });
    Find<QAction>(window, "DriverConfigItem")->trigger();
    EXPECT_EQ(modal.seen, QStringList({"ConfirmBox"}));
  }
  ASSERT_TRUE(form.ThreadRunning());
  EXPECT_EQ(ReadMode(*form.Rs485Server()), ST_OK);
  // OK to the question, then Cancel in the port dialog (the second line now preselected): the
  // server stays stopped, and so do the driver-trace items.
  {
    TModalDriver modal([](QWidget& w) {
      ClickBox(w, QMessageBox::Ok);
      ChoosePort(w, -1, 1, 2);  // the first line is gone from the list
    });
    Find<QToolButton>(window, "DriverConfigBtn")->click();
    EXPECT_EQ(modal.seen, QStringList({"ConfirmBox", "W2kConfigForm"}));
  }
  EXPECT_FALSE(form.ThreadRunning());
  EXPECT_EQ(ReadController(kDncComServiceName), second);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(items[i]->isEnabled()) << names[i] << ": no server";

  // The control socket's configuration starts the server again without the window's command: the
  // items follow when the menu opens.
  std::vector<std::string> answer;
  ASSERT_TRUE(form.ControlRequest({"port", "bind", second}, answer));
  EXPECT_EQ(answer, std::vector<std::string>{"ok: " + second});
  ASSERT_TRUE(form.DriverTraceItemsEnabled());
  Q_EMIT entries[2]->menu()->aboutToShow();
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(items[i]->isEnabled()) << names[i] << " after the control socket's start";
  EXPECT_EQ(ReadMode(*form.Rs485Server()), ST_OK);

  form.Shutdown();
  window.Bind(nullptr);
}

}  // namespace
