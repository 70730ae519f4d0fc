// dncvarnet's window without a display (offscreen platform): the card dialog's widgets follow its
// rules, and in the main window the configuration re-creates a serving server, the checksum entry
// sits third in the file menu, the trace and debug menus third and fourth on the menu bar.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "core/kd_text_file.h"
#include "core/qt/main_form_window.h"
#include "core/qt/tests/window_test_support.h"
#include "platform/tests/test_support.h"
#include "sim/module_bus.h"
#include "varnet/qt/config2_dialog.h"
#include "varnet/tests/dp_ram_test_window.h"
#include "varnet/varnet_main_form.h"
#include "varnet/varnet_server.h"

namespace {

namespace fs = std::filesystem;
using namespace varnet_test;

TEST(Config2Dialog, TheWidgetsFollowTheRules) {
  TKDTextFile texts(DNC_VARNET_LANG_DIR "/dncvarnet.ENG");
  TConfig2Dlg logic(TVarnetCardConfig(), &texts);
  TConfig2Dialog dialog(logic);
  EXPECT_EQ(dialog.windowTitle(), "Configure Varnet card");  // text 75
  EXPECT_TRUE(Find<QRadioButton>(dialog, "IsaBtn")->isChecked());
  EXPECT_EQ(Find<QLabel>(dialog, "Address1Item")->text(), "  0xD0000");
  EXPECT_EQ(Find<QLabel>(dialog, "Address2Item")->text(), "  ---");
  // The dialog itself is never shown, so isVisibleTo(&dialog) is used: it tests the panel's own
  // hidden state relative to its parent rather than whether anything is on screen.
  EXPECT_FALSE(Find<QWidget>(dialog, "DetailPanel")->isVisibleTo(&dialog)) << "hidden by default";

  // Master 2 typed as another start: 0xD8000 - 0xD0000 + 2048 = 0x8800.
  QComboBox* master2 = Find<QComboBox>(dialog, "Master2Choice");
  master2->setEditText("0xD8000");
  // Nothing takes focus offscreen, so editingFinished is emitted by hand to hand the typed start
  // over to the logic.
  Q_EMIT master2->lineEdit()->editingFinished();
  EXPECT_EQ(Find<QLabel>(dialog, "Address2Item")->text(), "  0xD8000");
  // The window runs from master 1 at 0xD0000 to the end of master 2's 2048-byte area at 0xD8800,
  // which gives the length 0x8800.
  EXPECT_EQ(logic.Values().MemRange, 0x8800u);

  QTest::mouseClick(Find<QPushButton>(dialog, "DetailBtn"), Qt::LeftButton);
  EXPECT_TRUE(Find<QWidget>(dialog, "DetailPanel")->isVisibleTo(&dialog));
  QLineEdit* offset = Find<QLineEdit>(dialog, "LatchOffsetEdit");
  std::vector<std::string> refused;
  // The message hook is set after the dialog is built, so a refusal is collected here instead of
  // being shown in a box.
  logic.SetMessage([&](const std::string& text, const std::string&) { refused.push_back(text); });
  // 0x9000 lies beyond the window length of 0x8800, so the logic refuses it with text 105 and
  // Refresh writes the field back to the default offset.
  offset->setText("0x9000");
  Q_EMIT offset->editingFinished();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], texts[105]);
  EXPECT_EQ(offset->text(), "  0x6000") << "the old value is shown again";

  // ControlJ5 applies the built-in card's fixed layout: the master group is disabled, paging
  // through the latch is switched on and master 2 is cleared.
  Find<QRadioButton>(dialog, "ControlJ5Btn")->click();
  EXPECT_FALSE(Find<QGroupBox>(dialog, "MasterGroup")->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>(dialog, "LatchCheck")->isChecked());
  EXPECT_EQ(Find<QLabel>(dialog, "Address2Item")->text(), "  ---");
  Find<QRadioButton>(dialog, "PciBtn")->click();
  EXPECT_FALSE(Find<QPushButton>(dialog, "DetailBtn")->isEnabled());
  EXPECT_FALSE(Find<QWidget>(dialog, "DetailPanel")->isEnabled());
  EXPECT_FALSE(dialog.Result().has_value());
  // The dialog is not run with exec, so its buttons can be clicked one after the other; Cancel
  // leaves Result empty, and OK then fills it with the values chosen so far, which are now the PCI
  // card's.
  Find<QPushButton>(dialog, "CancelBtn")->click();
  EXPECT_FALSE(dialog.Result().has_value()) << "Cancel hands nothing over";
  Find<QPushButton>(dialog, "OKBtn")->click();
  ASSERT_TRUE(dialog.Result().has_value());
  EXPECT_EQ(dialog.Result()->IsPciCard, 1u);
}

// The whole main form runs in a temporary program tree with German texts, a fake clock and a
// simulated module bus. The link factory counts the memory windows it creates, so a
// reconfiguration that re-creates the server shows up as a second window.
TEST(VarnetWindow, MenusAndAConfigurationThatReCreatesAServingServer) {
  SetClockHook(&kFakeClock);
  ScopedTestNamespace ns;
  const fs::path root = MakeProgramTree(ns.Prefix(), "dncvarnet", DNC_VARNET_LANG_DIR "/dncvarnet.GER");
  TSimModuleBus bus;
  bus.Add(1, 3).SetMode(BA_REMOTE);
  {
    // The window lives in its own scope, so it and the form are gone before the tree is removed
    // and the clock hook is reset.
    TMainFormWindow window;
    TVarnetMainForm form(window, TCommandLine(""), (root / "BIN" / "dncvarnet").string());
    window.Bind(&form);
    int windows = 0;
    int installs = 0;
    // The link reads form.CardConfig() at the moment it is called, so a server created after a new
    // configuration sees the new window.
    form.SetLinkFactory([&] {
      return MemoryWindowLink([&form]() -> const TVarnetCardConfig& { return form.CardConfig(); }, bus, windows,
                              installs);
    });
    // The dialogs are installed before Start and the menus after it, in the order the header asks
    // for.
    InstallVarnetDialogs(window, form);
    ASSERT_TRUE(form.Start());
    InstallVarnetMenus(window, form);

    const QList<QAction*> entries = window.menuBar()->actions();
    ASSERT_EQ(entries.size(), 5);
    EXPECT_EQ(entries[2]->text(), "&Trace");  // text 17
    EXPECT_EQ(entries[3]->text(), "Debug");
    EXPECT_EQ(entries[4]->text(), "&Hilfe");
    // The default configuration is an ISA card, so there is no PCI server and the debug menu stays
    // disabled.
    EXPECT_FALSE(entries[3]->menu()->isEnabled()) << "no PCI server";
    const QList<QAction*> file = Find<QMenu>(window, "FileMenu")->actions();
    ASSERT_EQ(file.size(), 5);
    EXPECT_EQ(file[2]->objectName(), "ChecksumItem");
    EXPECT_EQ(file[2]->text(), "&Checksumme");  // text 23
    EXPECT_TRUE(file[3]->isSeparator());
    EXPECT_TRUE(file[2]->isChecked());
    // Unchecking the entry switches the checksum off in the running card server itself, not only
    // in the menu.
    file[2]->trigger();
    EXPECT_FALSE(file[2]->isChecked());
    EXPECT_FALSE(form.DpRamServer()->UseChecksum());

    QAction* read = Find<QAction>(window, "ReadItem");
    QAction* errorsOnly = Find<QAction>(window, "ErrorsOnlyItem");
    EXPECT_TRUE(errorsOnly->isChecked());
    // Read and errors-only act as exclusive choices: triggering read unchecks errors-only and
    // leaves kTraceRead as the only flag.
    read->trigger();
    EXPECT_TRUE(read->isChecked());
    EXPECT_FALSE(errorsOnly->isChecked());
    EXPECT_EQ(form.TraceFlags(), kTraceRead);
    QAction* startStop = Find<QAction>(window, "TraceStartStopItem");
    EXPECT_EQ(startStop->text(), "Trace &starten");  // text 24
    startStop->trigger();
    EXPECT_EQ(startStop->text(), "Trace &beenden");  // text 25
    EXPECT_EQ(startStop->statusTip(), "Trace beenden");  // hint 40
    // The second trigger stops the trace again, so it is not left running for the rest of the
    // test.
    startStop->trigger();

    // The statistics window: the card server's four counters, and its clear button.
    {
      // A status command is sent under the server's lock, which gives the statistics one command
      // and one telegram to show.
      TJ5_DRV_DNC_PARAMS p = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
      form.Server()->Lock();
      ASSERT_EQ(form.DpRamServer()->DNC_Command(p), ST_OK);
      form.Server()->Unlock();
    }
    QStringList shown, cleared;
    QString caption;
    // The statistics dialog is modal, so the trigger call blocks. This zero-delay timer fires
    // inside the dialog's event loop, reads the labels, clicks clear and accepts the dialog, which
    // lets the trigger return.
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      caption = dialog->windowTitle();
      const char* const names[] = {"AnzCmdsLab", "AnzTelegramsLab", "AnzRepeatLab", "AnzErrLab"};
      for (const char* n : names) shown << dialog->findChild<QLabel*>(n)->text();
      dialog->findChild<QPushButton*>("ClearBtn")->click();
      for (const char* n : names) cleared << dialog->findChild<QLabel*>(n)->text();
      dialog->accept();
    });
    Find<QAction>(window, "Statistik1")->trigger();
    // One command, one telegram the master counted, no repeat, no error.
    EXPECT_EQ(shown, QStringList({"1", "1", "0", "0"}));
    EXPECT_EQ(cleared, QStringList({"0", "0", "0", "0"}));
    EXPECT_FALSE(caption.isEmpty());
    EXPECT_TRUE(window.isVisible()) << "the main window is back";

    // The configuration: master 1 moved to 0xD8800 through the real dialog.
    form.SetDialogs({[](TConfig2Dlg& logic) -> std::optional<TVarnetCardConfig> {
                       TConfig2Dialog dialog(logic);
                       QComboBox* master1 = dialog.findChild<QComboBox*>("Master1Choice");
                       master1->setCurrentIndex(4);
                       // setCurrentIndex does not emit activated, which Qt sends only for user
                       // choices, so the signal is emitted by hand to reach the dialog's handler.
                       Q_EMIT master1->activated(4);
                       dialog.findChild<QPushButton*>("OKBtn")->click();
                       return dialog.Result();
                     },
                     [](const std::string&, const std::string&) { return true; }, nullptr, nullptr});
    Find<QAction>(window, "DriverConfigItem")->trigger();
    // A second memory window means the server was created again with the new configuration.
    EXPECT_EQ(windows, 2);
    EXPECT_EQ(form.CardConfig().Varnet1Start, 0xD8800u);
    EXPECT_EQ(form.CardConfig().MemAddress, 0xD8800u);
    // The checksum was switched off through the menu earlier, and the dialog started from those
    // values, so the stored configuration keeps 0.
    EXPECT_EQ(form.CardConfig().UseChecksum, 0u) << "the checksum choice went into the dialog's values";
    ASSERT_TRUE(form.ThreadRunning());
    TJ5_DRV_DNC_PARAMS p = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
    form.Server()->Lock();
    EXPECT_EQ(form.DpRamServer()->DNC_Command(p), ST_OK);
    form.Server()->Unlock();
    EXPECT_TRUE(entries[2]->menu()->isEnabled());
    // The form is shut down and unbound before the window is destroyed at the end of the scope.
    form.Shutdown();
    window.Bind(nullptr);
  }
  fs::remove_all(root);
  SetClockHook(nullptr);
}

}  // namespace
