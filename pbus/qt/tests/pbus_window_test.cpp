// The Profibus programs' window without a display (offscreen platform): the configuration
// dialog's widgets follow its rules, the trace menu sits third with its errors-only item, the
// configuration through the real dialog re-creates a serving server, and the server thread's
// bus-reset question is answered through the window, or taken as Cancel when the main thread
// waits for that thread and cannot show it.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/kd_text_file.h"
#include "core/qt/main_form_window.h"
#include "core/qt/message_box.h"
#include "core/qt/tests/window_test_support.h"
#include "pbus/pbus_main_form.h"
#include "pbus/qt/config_combi_window.h"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(ConfigCombiWindow, TheWidgetsFollowTheRules) {
  TKDTextFile texts(DNC_PBUS_LANG_DIR "/dncpbus1.ENG");
  TPBusCardConfig card;  // 0xD2000, 8192, ISA, no card
  TCifBoardInfo boards;
  boards.driverVersion = "V2.0";
  boards.boards[2] = {2, true, 0xD8000, 0};
  TConfigCombiDialog logic(true, 2, boards, card, &texts);
  std::vector<std::string> refused;
  logic.SetMessage([&](const std::string& text, const std::string&) { refused.push_back(text); });
  TConfigCombiWindow dialog(logic);
  EXPECT_EQ(dialog.windowTitle(), "Configure Profibus card");  // text 75
  auto* pages = Find<QTabWidget>(dialog, "ConfigPageControl");
  EXPECT_EQ(pages->currentWidget()->objectName(), "CifDevSheet") << "UseCifdev with board information";
  EXPECT_EQ(Find<QLabel>(dialog, "CifdevConfDrvText")->text(), "V2.0");
  EXPECT_EQ(Find<QLabel>(dialog, "Board2Name")->text(), "Board 2");
  EXPECT_EQ(Find<QLabel>(dialog, "Board2Adresse")->text(), "0x000D8000");
  EXPECT_EQ(Find<QLabel>(dialog, "Board2Irq")->text(), "none");
  EXPECT_EQ(Find<QLabel>(dialog, "Board0Adresse")->text(), "---");
  EXPECT_TRUE(Find<QRadioButton>(dialog, "Board2Button")->isChecked());
  EXPECT_FALSE(Find<QRadioButton>(dialog, "Board0Button")->isEnabled());

  pages->setCurrentWidget(Find<QWidget>(dialog, "DpRamSheet"));
  auto* box = Find<QComboBox>(dialog, "PBusStartBox");
  EXPECT_EQ(box->currentIndex(), 0);
  EXPECT_EQ(Find<QLineEdit>(dialog, "PBusStartEdit")->text(), "  ---");
  box->setCurrentIndex(3);
  Q_EMIT box->activated(3);
  EXPECT_EQ(Find<QLineEdit>(dialog, "DpStartEdit")->text(), "  0xD4000");
  EXPECT_EQ(logic.Card().MemRange, 8192);
  auto* start = Find<QLineEdit>(dialog, "DpStartEdit");
  start->setText("0xD6000");
  Q_EMIT start->editingFinished();
  EXPECT_EQ(refused, std::vector<std::string>{texts[106]});
  EXPECT_EQ(start->text(), "  0xD4000") << "the old value is shown again";

  Find<QRadioButton>(dialog, "CJ5Btn")->click();
  EXPECT_FALSE(box->isEnabled());
  EXPECT_EQ(start->text(), "  0xD0000");
  Find<QPushButton>(dialog, "OkBtn")->click();
  ASSERT_TRUE(dialog.Result().has_value());
  EXPECT_FALSE(dialog.Result()->useCifdev) << "OK on the DP-RAM page";
  EXPECT_EQ(dialog.Result()->card.ProfiBusStart, 0xD4000);
}

TEST(ConfigCombiWindow, WithoutBoardInformationThereIsNoLibraryPage) {
  TKDTextFile texts(DNC_PBUS_LANG_DIR "/dncpbus2.GER");
  TConfigCombiDialog logic(true, 0, std::nullopt, TPBusCardConfig(), &texts);
  TConfigCombiWindow dialog(logic);
  auto* pages = Find<QTabWidget>(dialog, "ConfigPageControl");
  EXPECT_FALSE(pages->isTabVisible(pages->indexOf(Find<QWidget>(dialog, "CifDevSheet"))));
  EXPECT_EQ(pages->currentWidget()->objectName(), "DpRamSheet");
  Find<QPushButton>(dialog, "OkBtn")->click();
  ASSERT_TRUE(dialog.Result().has_value());
  EXPECT_FALSE(dialog.Result()->useCifdev);
}

TEST(PBusWindow, TraceMenuAndAConfigurationThroughTheDialog) {
  for (const char* v : {"CIFSIM_BOARDS", "CIFSIM_AXES", "CIFSIM_FORCE", "CIFSIM_CLOCK", "CIFSIM_FAULTS"}) unsetenv(v);
  ScopedTestNamespace ns;
  const fs::path root = MakeProgramTree(ns.Prefix(), "dncpbus2", DNC_PBUS_LANG_DIR "/dncpbus2.ENG");
  {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(std::string(kServerKeyBase) + "KD_PBUS_CLASS2_SERVER", true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteString(kCifdevLibraryValue, CIFDEVSIM_LIBRARY), ERROR_SUCCESS);
  }
  {
    TMainFormWindow window;
    TPBusMainForm form(window, TCommandLine("-l=ENG"), (root / "BIN" / "dncpbus2").string(),
                       {"KD_PBUS_CLASS2_SERVER", "TracePBus2.TXT", TPBusClass::Class2});
    window.Bind(&form);
    InstallPBusDialogs(window, form);
    ASSERT_TRUE(form.Start());
    InstallPBusMenus(window, form);
    ASSERT_TRUE(form.UsesCifdev());

    const QList<QAction*> entries = window.menuBar()->actions();
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[2]->text(), "&Trace");  // text 17
    QAction* errorsOnly = Find<QAction>(window, "TraceOnlyErrorsItem");
    EXPECT_EQ(errorsOnly->text(), "&Errors only");  // text 34
    EXPECT_TRUE(errorsOnly->isEnabled());
    errorsOnly->trigger();
    EXPECT_EQ(form.TraceFlags(), kPBusTraceErrorsOnlyFlag);
    Find<QAction>(window, "TraceDncItem")->trigger();
    EXPECT_FALSE(errorsOnly->isEnabled());
    Find<QAction>(window, "TracePbusItem")->trigger();
    EXPECT_TRUE(errorsOnly->isEnabled());

    // The configuration through the real dialog: the question, then the DP-RAM page with no card.
    {
      TModalDriver modal([](QWidget& w) {
        if (auto* box = qobject_cast<QMessageBox*>(&w)) {
          box->button(QMessageBox::Ok)->click();
        } else if (auto* dialog = qobject_cast<TConfigCombiWindow*>(&w)) {
          EXPECT_EQ(dialog->findChild<QTabWidget*>("ConfigPageControl")->currentWidget()->objectName(), "CifDevSheet");
          dialog->findChild<QTabWidget*>("ConfigPageControl")->setCurrentIndex(0);
          dialog->findChild<QPushButton*>("OkBtn")->click();
        }
      });
      Find<QAction>(window, "DriverConfigItem")->trigger();
      EXPECT_EQ(modal.seen, QStringList({"ConfirmBox", "ConfigCombiDialog"}));
    }
    EXPECT_FALSE(form.UsesCifdev());
    EXPECT_TRUE(form.ThreadRunning());
    form.Shutdown();
    window.Bind(nullptr);
  }
  fs::remove_all(root);
}

// The server thread asks while it holds the server's lock; the window shows the question.
TEST(WindowQuestions, AWorkersQuestionIsAnsweredInTheWindow) {
  InstallWindowMessageBoxes();
  QString caption;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      caption = box->windowTitle();
      box->button(QMessageBox::Ok)->click();
    }
  });
  poll.start(10);
  std::atomic<int> answer{0};
  std::thread worker([&] { answer = MessageBoxA(nullptr, "Reset Bus ???", "PBus Class1 Error", MB_OKCANCEL | MB_ICONERROR); });
  QTRY_VERIFY_WITH_TIMEOUT(answer != 0, 20000);
  worker.join();
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(caption, "PBus Class1 Error");
  RemoveWindowMessageBoxes();
}

// The main thread waits for the lock the asking thread holds: the question is given up as Cancel
// instead of both waiting for ever, and no box is left behind.
TEST(WindowQuestions, AQuestionTheMainThreadCannotShowIsCancel) {
  InstallWindowMessageBoxes();
  std::mutex serverLock;
  std::atomic<bool> locked{false};
  std::atomic<int> answer{0};
  std::thread worker([&] {
    std::lock_guard<std::mutex> hold(serverLock);
    locked = true;
    answer = MessageBoxA(nullptr, "Reset Bus ???", "PBus Class1 Error", MB_OKCANCEL | MB_ICONERROR);
  });
  while (!locked) std::this_thread::yield();
  { std::lock_guard<std::mutex> wait(serverLock); }  // blocks the main thread until the worker gives up
  worker.join();
  EXPECT_EQ(answer, IDCANCEL);
  QCoreApplication::processEvents();
  QTest::qWait(300);  // a box that was still shown closes at its next beat
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  RemoveWindowMessageBoxes();
}

}  // namespace
