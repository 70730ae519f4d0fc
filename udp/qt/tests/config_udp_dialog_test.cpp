// dncudp's configuration dialog on the offscreen platform: opened from the main window's menu with
// its OK result reaching the running server, Cancel applying nothing, the texts of its controls,
// the grid's editor and keys, the Qt boxes behind the logic's messages, the data source choice
// and the file dialogs' filter.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QComboBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kd_text_file.h"
#include "core/qt/main_form_window.h"
#include "core/qt/tests/window_test_support.h"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"
#include "udp/config_udp_dlg.h"
#include "udp/data_base_select_form.h"
#include "udp/qt/config_udp_dialog.h"
#include "udp/qt/data_base_select_dialog.h"
#include "udp/udp_main_form.h"

namespace {

namespace fs = std::filesystem;

// Deals with the modal dialogs that come up, in the order the steps expect them. Each step takes
// the dialog it matches and must close it; a dialog that no step expects is closed after a few
// seconds and fails the test, so that a fault never hangs the run.
class ModalScript {
 public:
  // `matches` decides whether the current modal widget belongs to this step. `act` deals with that
  // widget and is expected to close it; if it does not, Poll's queued wrapper closes it
  // afterwards.
  struct Step {
    std::function<bool(QWidget*)> matches;
    std::function<void(QWidget*)> act;
  };

  // It polls every 10 ms instead of hooking dialog creation. Timers keep firing inside the nested
  // event loop that a modal exec() runs, so a step is found even while the code under test is
  // blocked in exec().
  explicit ModalScript(std::vector<Step> steps) : mSteps(std::move(steps)) {
    mTimer.setInterval(10);
    QObject::connect(&mTimer, &QTimer::timeout, [this] { Poll(); });
    mTimer.start();
  }
  // This counts steps that have matched a dialog. A matched step's action is queued, so it may not
  // have finished yet when this becomes true.
  bool Done() const { return mNext == mSteps.size(); }

 private:
  // Only the next step in order is tried, so dialogs must come up in the listed order. A widget
  // already handed to a step is skipped until it goes away.
  void Poll() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) return;
    for (const QPointer<QWidget>& h : mHandled) {
      if (h && h == w) return;  // its step is still at work
    }
    if (mNext < mSteps.size() && mSteps[mNext].matches(w)) {
      // Counted before the step runs: what it opens in turn belongs to the next step.
      mHandled.emplace_back(w);
      // Run from the event loop, not from this timer: Qt does not fire a timer again while its
      // handler runs, and the step may open the next dialog in a loop of its own.
      QMetaObject::invokeMethod(
          &mTimer,
          [act = mSteps[mNext].act, dialog = QPointer<QWidget>(w)] {
            // The dialog may have been destroyed between queueing and running; the QPointer is
            // then null.
            if (!dialog) return;
            act(dialog);
            if (dialog && dialog->isVisible()) Close(dialog);  // a step that stopped early
          },
          Qt::QueuedConnection);
      ++mNext;
      return;
    }
    // An unmatched modal widget is tolerated for 300 polls, about three seconds at 10 ms. The
    // count is kept across polls and reset only after such a widget has been closed.
    if (++mWaits > 300) {
      ADD_FAILURE() << "unexpected dialog " << w->metaObject()->className() << " '"
                    << w->windowTitle().toStdString() << "'";
      Close(w);
      mWaits = 0;
    }
  }
  // A dialog is rejected so that its exec() returns Rejected and the caller's modal loop ends. Any
  // other widget is just closed.
  static void Close(QWidget* w) {
    if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    else w->close();
  }

  std::vector<Step> mSteps;
  size_t mNext = 0;
  int mWaits = 0;
  // These are QPointers, so an entry becomes null when its dialog is destroyed and can no longer
  // match a new widget at the same address.
  std::vector<QPointer<QWidget>> mHandled;
  QTimer mTimer;
};

// The step matches any modal widget whose dynamic type is T or derives from it, and passes the
// already cast pointer to act.
template <class T>
ModalScript::Step On(std::function<void(T*)> act) {
  return {[](QWidget* w) { return qobject_cast<T*>(w) != nullptr; }, [act](QWidget* w) { act(qobject_cast<T*>(w)); }};
}

// What a message box showed: "caption|text".
std::string Shown(QMessageBox* box) { return (box->windowTitle() + "|" + box->text()).toStdString(); }

// The search is recursive and goes by object name. A missing widget records a non-fatal failure
// naming it and returns nullptr.
template <class T>
T* Child(QWidget* parent, const char* name) {
  T* w = parent->findChild<T*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// The open cell editor of the current cell, if any.
QLineEdit* CellEditor(QTableWidget* grid) { return qobject_cast<QLineEdit*>(grid->indexWidget(grid->currentIndex())); }

// Shows another page of the dialog; its widgets get their places before a test clicks them.
void ShowPage(QWidget* dialog, int index) {
  // Index 0 is the host list page and 1 is the options page. Processing events lets the new page
  // lay out its widgets before clicks land on them.
  Child<QTabWidget>(dialog, "PageControl")->setCurrentIndex(index);
  QApplication::processEvents();
}

// Clicks a radio button on its indicator: a click beside its text does not count.
void ClickRadio(QRadioButton* button) {
  // The click lands 6 pixels from the left edge at half the height, where the indicator sits.
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(6, button->height() / 2));
}

// Types text into the current cell the way a user does: the first key opens the editor.
void TypeIntoCell(QTableWidget* grid, const QString& text) {
  // The first character goes to the grid as a key press, which opens the editor with it; the rest
  // is typed into that editor. The text must not be empty.
  QTest::keyClick(grid, text[0].toLatin1());
  QLineEdit* editor = CellEditor(grid);
  ASSERT_NE(editor, nullptr) << "typing opens the cell editor";
  QTest::keyClicks(editor, text.mid(1));
}

// Return hands the editor's text over from the event loop, as the item views do.
void PressReturn(QTableWidget* grid) {
  // After the key, processing events runs the queued handover, so the caller reads the cell as the
  // logic left it.
  QTest::keyClick(CellEditor(grid), Qt::Key_Return);
  QCoreApplication::processEvents();
}

const char kOneEntry[] = "[C1A3]\nId=4\nIp=10.0.0.8\nName=Spindel 1\n";

// An installation in a temporary directory: BIN/ with the host file, KD_TXT/ with the German texts.
class ConfigDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // root is a temporary installation tree that TearDown removes; HostFile() lies inside it.
    root = MakeProgramTree(ns.Prefix(), "dncudp", DNC_UDP_LANG_DIR "/dncudp.GER", "cfg");
    WriteFile(HostFile(), kOneEntry);
    link.LocalPort = 0;  // tests never take 31232
    link.LocalAddress = 0x0100007F;
  }
  void TearDown() override { fs::remove_all(root); }
  std::string Program() const { return (root / "BIN" / "dncudp").string(); }
  std::string HostFile() const { return (root / "BIN" / "KD_HOSTS.INI").string(); }

  // A dialog on its own, over the host file, shown without a modal loop.
  TConfigUdpDialog& ShowDialog(bool routing = false) {
    // The TModuleDataBase constructor reports its loading outcome through result.
    int result = -1;
    TModuleDataBase list(HostFile().c_str(), result);
    EXPECT_EQ(result, LOAD_OK);
    // emplace destroys any earlier logic. The previous dialog, which refers to it, must already be
    // gone, which is why the grid key test resets the dialog between cases.
    logic.emplace(31232, "10.1.1.1", routing, list, &texts);
    dialog = std::make_unique<TConfigUdpDialog>(*logic);
    dialog->show();
    // Waiting for activation makes the key and mouse events sent later reach a window that has the
    // focus.
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    return *dialog;
  }

  ScopedTestNamespace ns;
  fs::path root;
  TUdpLinkOptions link;
  // The texts come from the German language file, so every expected caption and message below is
  // German.
  TKDTextFile texts{DNC_UDP_LANG_DIR "/dncudp.GER"};
  std::optional<TConfigUdpDlg> logic;
  // Declared after logic, the dialog is destroyed first; it holds a reference to *logic.
  std::unique_ptr<TConfigUdpDialog> dialog;
};

// The whole path: a menu item opens the dialog modally, and its OK result must reach the running
// server and the registry.
TEST_F(ConfigDialogTest, MenuItemOpensTheDialogAndOkReachesTheServer) {
  TMainFormWindow window;
  TUdpMainForm form(window, TCommandLine(""), Program(), link);
  window.Bind(&form);
  ASSERT_TRUE(form.Start());
  InstallUdpConfigDialog(window, form);
  window.show();
  const std::string saved = (root / "NEW.INI").string();
  QString portShown;

  // Two steps: the configuration dialog, then the save file dialog that its OK button opens.
  ModalScript script({
      On<TConfigUdpDialog>([&](TConfigUdpDialog* d) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(d));
        auto* grid = Child<QTableWidget>(d, "HostGrid");
        // The grid rows are the server's single host entry plus the empty last row.
        ASSERT_EQ(grid->rowCount(), 2) << "the server's one entry and the empty row";
        EXPECT_EQ(grid->item(0, 0)->text(), "  C1A3");
        EXPECT_EQ(Child<QLineEdit>(d, "FileNameEdit")->text(), QString::fromStdString(HostFile()));

        grid->setFocus();
        // Row 1 is the empty last row; typing into it starts a new entry.
        grid->setCurrentCell(1, 0);
        TypeIntoCell(grid, "c1a2");
        // Tab from the editor hands the text to the logic, which shows it upper case and indented,
        // then moves on to the Id cell.
        QTest::keyClick(CellEditor(grid), Qt::Key_Tab);
        EXPECT_EQ(grid->item(1, 0)->text(), "  C1A2");
        EXPECT_EQ(grid->currentColumn(), 1) << "Tab goes on to the Id cell";
        TypeIntoCell(grid, "5");
        QTest::keyClick(CellEditor(grid), Qt::Key_Tab);
        EXPECT_EQ(grid->item(1, 1)->text(), "  5");
        EXPECT_EQ(grid->item(1, 2)->text(), "  10.0.0.9") << "the row above's address, last field + 1";
        EXPECT_EQ(grid->rowCount(), 3) << "a filled last row gets an empty row after it";

        ShowPage(d, 1);
        auto* address = Child<QLineEdit>(d, "AddressEdit");
        auto* port = Child<QLineEdit>(d, "PortEdit");
        // In standard mode the routing port cannot be edited.
        EXPECT_FALSE(port->isEnabled());
        // Routing mode enables the address and port fields and makes the grid read-only.
        ClickRadio(Child<QRadioButton>(d, "RoutingBtn"));
        EXPECT_TRUE(address->isEnabled());
        EXPECT_TRUE(port->isEnabled());
        EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers) << "read-only in routing mode";
        QTest::mouseClick(address, Qt::LeftButton);
        address->selectAll();
        QTest::keyClicks(address, "127.0.0.1");
        QTest::mouseClick(port, Qt::LeftButton);
        port->selectAll();
        QTest::keyClicks(port, "25000");
        // OK opens the save dialog in a nested modal loop, so this click returns only after the
        // next step has closed it. By then the port field has been left and shows its value in
        // hex: 25000 is 0x61a8.
        QTest::mouseClick(Child<QPushButton>(d, "OKBtn"), Qt::LeftButton);  // the save dialog comes first
        portShown = port->text();
      }),
      On<QFileDialog>([&](QFileDialog* f) {
        EXPECT_EQ(f->windowTitle(), "Host-Datei speichern");
        // fileNameEdit is the name line of Qt's widget-based file dialog.
        auto* name = Child<QLineEdit>(f, "fileNameEdit");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text(), "KD_HOSTS.INI") << "the current file is proposed";
        name->selectAll();
        QTest::keyClicks(name, QString::fromStdString(saved));
        static_cast<QDialog*>(f)->accept();  // checks the name as the Save button does
      }),
  });
  // Triggering the action runs the dialog modally; the script works inside that loop, and trigger
  // returns once every dialog is closed.
  Child<QAction>(&window, "DriverConfigItem")->trigger();
  EXPECT_TRUE(script.Done());
  EXPECT_EQ(portShown, " 0x61a8");

  // The server itself must now hold the routing settings, the saved host file and the new module.
  TUdpServer* server = form.UdpServer();
  bool routing = false;
  std::string address;
  uint16_t port = 0;
  server->GetRoutingSettings(routing, address, port);
  EXPECT_TRUE(routing);
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(port, 25000);
  EXPECT_EQ(server->GetHostFileName(), saved);
  uint32_t ip = 0;
  uint8_t id = 0;
  EXPECT_TRUE(server->GetModuleList()->FindModule(ModuleNumberOf(1, 2), ip, id));
  EXPECT_EQ(ip, 0x0900000Au);  // 10.0.0.9, first field in the lowest byte
  EXPECT_EQ(id, 5);
  // The settings are also written to the registry key that kUdpServerKey names.
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly(kUdpServerKey), ERROR_SUCCESS);
  EXPECT_EQ(reg.ReadString("HostFileName"), saved);
  EXPECT_EQ(reg.ReadInteger("RoutingDestPort", -1), 25000);
  // The server is shut down before the window lets go of the form.
  form.Shutdown();
  window.Bind(nullptr);
}

// Edits in both pages followed by Cancel must leave the server, the host file and the registry as
// they were.
TEST_F(ConfigDialogTest, CancelAppliesNothing) {
  TMainFormWindow window;
  TUdpMainForm form(window, TCommandLine(""), Program(), link);
  window.Bind(&form);
  ASSERT_TRUE(form.Start());
  InstallUdpConfigDialog(window, form);
  window.show();

  ModalScript script({On<TConfigUdpDialog>([&](TConfigUdpDialog* d) {
    ASSERT_TRUE(QTest::qWaitForWindowActive(d));
    auto* grid = Child<QTableWidget>(d, "HostGrid");
    grid->setFocus();
    // This is row 0's Id cell; it is edited to 9 before the cancel.
    grid->setCurrentCell(0, 1);
    TypeIntoCell(grid, "9");
    PressReturn(grid);
    EXPECT_EQ(grid->item(0, 1)->text(), "  9");
    ShowPage(d, 1);
    ClickRadio(Child<QRadioButton>(d, "RoutingBtn"));
    auto* port = Child<QLineEdit>(d, "PortEdit");
    QTest::mouseClick(port, Qt::LeftButton);
    port->selectAll();
    QTest::keyClicks(port, "25000");
    QTest::mouseClick(Child<QPushButton>(d, "CancelBtn"), Qt::LeftButton);
  })});
  // The toolbar button opens the same dialog as the menu item.
  QTest::mouseClick(Child<QToolButton>(&window, "DriverConfigBtn"), Qt::LeftButton);
  EXPECT_TRUE(script.Done());

  TUdpServer* server = form.UdpServer();
  EXPECT_FALSE(server->GetRoutingMode());
  EXPECT_EQ(server->GetRoutingPort(), 0x6200);
  EXPECT_EQ(server->GetHostFileName(), HostFile());
  uint32_t ip = 0;
  uint8_t id = 0;
  EXPECT_TRUE(server->GetModuleList()->FindModule(ModuleNumberOf(1, 3), ip, id));
  EXPECT_EQ(id, 4);
  // The host file is compared byte for byte with what SetUp wrote.
  EXPECT_EQ(ReadFile(HostFile()), kOneEntry) << "the host file is not rewritten";
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly(kUdpServerKey), ERROR_SUCCESS);
  // The fallback values come back, which shows that these values were never written.
  EXPECT_EQ(reg.ReadString("HostFileName", "none"), "none");
  EXPECT_EQ(reg.ReadInteger("EnableRoutingMode", -1), -1);
  form.Shutdown();
  window.Bind(nullptr);
}

TEST_F(ConfigDialogTest, ControlsCarryTheLanguageTexts) {
  TConfigUdpDialog& d = ShowDialog();
  EXPECT_EQ(d.windowTitle(), "UDP-Treiber einrichten");
  struct Case {
    const char* name;
    std::function<QString(QWidget*)> read;
    QString expected;
  };
  // The reader takes a label's text, a group box's title or a button's text; the hint reader takes
  // the tool tip.
  auto text = [](QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    return qobject_cast<QAbstractButton*>(w)->text();
  };
  auto hint = [](QWidget* w) { return w->toolTip(); };
  // The file name line and the tool buttons of the host list page carry their texts as tool tips;
  // the other controls show them.
  const std::vector<Case> cases = {
      {"FileLabel", text, "Host-Datei :"},
      {"FileNameEdit", hint, "Name der Host-Datei"},
      {"NewBtn", hint, "Neue Host-Liste"},
      {"OpenBtn", hint, QString::fromUtf8("Host-Datei öffnen")},
      {"SaveBtn", hint, "Host-Datei speichern"},
      {"InsertBtn", hint, QString::fromUtf8("Zeile einfügen")},
      {"DeleteBtn", hint, QString::fromUtf8("Zeile löschen")},
      {"NameSearchBtn", hint, "Spindelname suchen"},
      {"DataBaseBtn", hint, "Aus Datenbank importieren"},
      {"RoutingGroup", text, "Verbindung"},
      {"StandardBtn", text, "Standard"},
      {"RoutingBtn", text, "Routing-Rechner"},
      {"AddressLabel", text, "Adresse :"},
      {"PortLabel", text, "Port :"},
  };
  for (const Case& c : cases) {
    QWidget* w = d.findChild<QWidget*>(c.name);
    ASSERT_NE(w, nullptr) << c.name;
    EXPECT_EQ(c.read(w), c.expected) << c.name;
  }
  auto* pages = Child<QTabWidget>(&d, "PageControl");
  EXPECT_EQ(pages->tabText(0), "Host-Liste");
  EXPECT_EQ(pages->tabText(1), "Optionen");

  auto* grid = Child<QTableWidget>(&d, "HostGrid");
  const QString headers[] = {"Modul", "Id", "IP-Adresse", "Name"};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(grid->horizontalHeaderItem(c)->text(), headers[c]);
  // Widths are in pixels, and the name column takes the rest of the row.
  EXPECT_EQ(grid->columnWidth(0), 66);
  EXPECT_EQ(grid->columnWidth(1), 36);
  EXPECT_EQ(grid->columnWidth(2), 100);
  EXPECT_TRUE(grid->horizontalHeader()->stretchLastSection());
  const QString row0[] = {"  C1A3", "  4", "  10.0.0.8", "Spindel 1"};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(grid->item(0, c)->text(), row0[c]);
  // The port 31232 handed to the logic is shown in hex, 0x7a00, with a leading blank.
  EXPECT_EQ(Child<QLineEdit>(&d, "PortEdit")->text(), " 0x7a00");
  EXPECT_EQ(Child<QLineEdit>(&d, "AddressEdit")->text(), "10.1.1.1");
  EXPECT_TRUE(Child<QRadioButton>(&d, "StandardBtn")->isChecked());
}

// Each case puts the focus on a cell and sends one key. It then checks whether the focus left for
// OK, or else where the current cell went.
TEST_F(ConfigDialogTest, GridKeysLeaveForTheOkButton) {
  struct Case {
    const char* what;
    int row, col;
    bool editing;  // the key comes while the cell editor is open
    int key;
    Qt::KeyboardModifiers modifiers;
    bool toOk;
    int nextRow, nextCol;  // where the current cell is afterwards when the grid keeps the focus
  } cases[] = {
      {"Up in the first row", 0, 1, false, Qt::Key_Up, Qt::NoModifier, true, 0, 0},
      {"Down in the last row", 1, 0, false, Qt::Key_Down, Qt::NoModifier, true, 0, 0},
      {"Shift+Tab in the first cell", 0, 0, false, Qt::Key_Tab, Qt::ShiftModifier, true, 0, 0},
      {"Tab in the last name cell", 1, 3, false, Qt::Key_Tab, Qt::NoModifier, true, 0, 0},
      {"Tab from the last name cell's editor", 1, 3, true, Qt::Key_Tab, Qt::NoModifier, true, 0, 0},
      {"Tab at the end of the first row", 0, 3, false, Qt::Key_Tab, Qt::NoModifier, false, 1, 0},
      {"Down in the first row", 0, 2, false, Qt::Key_Down, Qt::NoModifier, false, 1, 2},
      {"Up from an editor in the last row", 1, 1, true, Qt::Key_Up, Qt::NoModifier, false, 0, 1},
  };
  // Each case gets a fresh dialog over a fresh logic. The reset at the end destroys the dialog
  // before the next ShowDialog replaces the logic that it refers to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TConfigUdpDialog& d = ShowDialog();
    auto* grid = Child<QTableWidget>(&d, "HostGrid");
    auto* ok = Child<QPushButton>(&d, "OKBtn");
    grid->setFocus();
    grid->setCurrentCell(c.row, c.col);
    QWidget* target = grid;
    if (c.editing) {
      // editItem opens the editor directly, so the key reaches the editor rather than the grid.
      grid->editItem(grid->item(c.row, c.col));
      target = CellEditor(grid);
      ASSERT_NE(target, nullptr);
    }
    QTest::keyClick(target, static_cast<Qt::Key>(c.key), c.modifiers);
    EXPECT_EQ(d.focusWidget() == ok, c.toOk);
    // Whether the focus leaves or moves, the editor is closed and the logic is no longer editing.
    EXPECT_EQ(CellEditor(grid), nullptr) << "no editor stays open";
    EXPECT_FALSE(logic->IsEditing());
    if (!c.toOk) {
      EXPECT_EQ(grid->currentRow(), c.nextRow);
      EXPECT_EQ(grid->currentColumn(), c.nextCol);
    }
    dialog.reset();
  }
}

TEST_F(ConfigDialogTest, InsertAndDeleteKeysWorkOnTheCurrentRow) {
  TConfigUdpDialog& d = ShowDialog();
  int beeps = 0;
  std::vector<std::string> asked;
  // The test answers the questions itself; beeps are counted.
  TConfigUdpCallbacks callbacks = WindowConfigCallbacks(&d, "");
  callbacks.beep = [&] { ++beeps; };
  callbacks.ask = [&](const std::string& text, const std::string& caption, bool) {
    asked.push_back(caption + "|" + text);
    return TDlgAnswer::Yes;
  };
  logic->SetCallbacks(callbacks);
  auto* grid = Child<QTableWidget>(&d, "HostGrid");
  grid->setFocus();

  grid->setCurrentCell(0, 0);
  // Insert on row 0 adds an empty row above it, which moves C1A3 down to row 1.
  QTest::keyClick(grid, Qt::Key_Insert);
  ASSERT_EQ(grid->rowCount(), 3);
  EXPECT_EQ(grid->item(0, 0)->text(), "");
  EXPECT_EQ(grid->item(1, 0)->text(), "  C1A3");
  // While the inserted row is still empty, a second Insert is refused with a beep.
  QTest::keyClick(grid, Qt::Key_Insert);
  EXPECT_EQ(grid->rowCount(), 3) << "one pending inserted row at a time";
  EXPECT_EQ(beeps, 1);

  grid->setCurrentCell(1, 2);
  // Delete outside the editor asks first; answered Yes, it removes C1A3 and leaves the inserted
  // row and the empty last row.
  QTest::keyClick(grid, Qt::Key_Delete);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Zeile l\xF6schen|Zeile C1A3 l\xF6schen ?");
  ASSERT_EQ(grid->rowCount(), 2);
  EXPECT_EQ(grid->item(0, 0)->text(), "");
  EXPECT_TRUE(logic->IsModified());

  // Delete while the editor is open belongs to the editor's text.
  grid->setCurrentCell(0, 3);
  // With "ab" typed, Left puts the cursor before b, and Delete in the editor removes that b. The
  // cell gets "a" and nothing is asked.
  TypeIntoCell(grid, "ab");
  QTest::keyClick(CellEditor(grid), Qt::Key_Left);
  QTest::keyClick(CellEditor(grid), Qt::Key_Delete);
  PressReturn(grid);
  EXPECT_EQ(grid->item(0, 3)->text(), "a");
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(ConfigDialogTest, CellEditsShowWhatTheLogicKeeps) {
  TConfigUdpDialog& d = ShowDialog();
  std::vector<std::string> boxes;
  // Each error box must be critical; it is recorded as caption|text and accepted.
  ModalScript script({On<QMessageBox>([&](QMessageBox* box) {
    boxes.push_back(Shown(box));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    box->accept();
  })});
  auto* grid = Child<QTableWidget>(&d, "HostGrid");
  grid->setFocus();

  // A module number in use: message 95 with caption 81, the old text comes back.
  grid->setCurrentCell(1, 0);
  // Row 0 already holds C1A3, so the logic refuses the same module number in row 1.
  TypeIntoCell(grid, "C1A3");
  PressReturn(grid);
  EXPECT_EQ(boxes, std::vector<std::string>{"Zeile einfügen|Die Modulnummer C1A3 ist schon vergeben !"});
  EXPECT_EQ(grid->item(1, 0)->text(), "");

  // Normalised on the way in; Escape keeps what the cell showed.
  grid->setCurrentCell(0, 2);
  TypeIntoCell(grid, "010.000.000.020");
  PressReturn(grid);
  EXPECT_EQ(grid->item(0, 2)->text(), "  10.0.0.20");
  TypeIntoCell(grid, "1.2.3.4");
  // Escape drops the editor's text, and the logic is no longer editing.
  QTest::keyClick(CellEditor(grid), Qt::Key_Escape);
  EXPECT_EQ(grid->item(0, 2)->text(), "  10.0.0.20");
  EXPECT_FALSE(logic->IsEditing());
  // Exactly the one duplicate message came up.
  EXPECT_TRUE(script.Done());
}

TEST_F(ConfigDialogTest, DatabaseButtonWithoutEngineShowsMessage99) {
  TConfigUdpDialog& d = ShowDialog();
  std::string box;
  int aliases = -1;
  ModalScript script({
      On<TDataBaseSelectDialog>([&](TDataBaseSelectDialog* s) {
        EXPECT_EQ(s->windowTitle(), "Aus Datenbank importieren");
        aliases = Child<QComboBox>(s, "AliasBox")->count();
        QTest::mouseClick(Child<QPushButton>(s, "OKBtn"), Qt::LeftButton);
      }),
      On<QMessageBox>([&](QMessageBox* b) {
        box = Shown(b);
        EXPECT_EQ(b->icon(), QMessageBox::Critical);
        b->accept();
      }),
  });
  QTest::mouseClick(Child<QToolButton>(&d, "DataBaseBtn"), Qt::LeftButton);
  EXPECT_TRUE(script.Done());
  EXPECT_EQ(aliases, 0);
  EXPECT_EQ(box, "Zeile löschen|Fehler beim Laden von  !");
  EXPECT_EQ(Child<QTableWidget>(&d, "HostGrid")->item(0, 0)->text(), "  C1A3") << "the grid stays";
}

// Here the data source dialog is tested on its own, shown without a modal loop.
TEST(DataBaseSelectDialog, FirstAliasIsPreselectedAndOkKeepsTheChoice) {
  TDataBaseSelectForm form({"PLANT", "TEST", "OLD"});
  TDataBaseSelectDialog dialog(form, "Aus Datenbank importieren");
  dialog.show();
  auto* box = Child<QComboBox>(&dialog, "AliasBox");
  ASSERT_EQ(box->count(), 3);
  EXPECT_EQ(box->currentIndex(), 0);
  EXPECT_EQ(box->currentText(), "PLANT");
  EXPECT_EQ(dialog.windowTitle(), "Aus Datenbank importieren");
  // Changing the list goes to the form's Select, yet the form's Alias stays empty until OK.
  box->setCurrentIndex(1);
  EXPECT_EQ(form.Alias(), "") << "nothing is kept before OK";
  QTest::mouseClick(Child<QPushButton>(&dialog, "OKBtn"), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(form.Alias(), "TEST");

  // A second form checks the Cancel path: rejected, and no alias kept.
  TDataBaseSelectForm cancelled({"PLANT", "TEST"});
  TDataBaseSelectDialog other(cancelled, "");
  other.show();
  QTest::mouseClick(Child<QPushButton>(&other, "CancelBtn"), Qt::LeftButton);
  EXPECT_EQ(other.result(), QDialog::Rejected);
  EXPECT_EQ(cancelled.Alias(), "");
}

// Each description|pattern pair becomes "description (patterns)". A trailing parenthesised pattern
// list is replaced by the pattern that follows, and ';'-separated patterns become blank-separated.
// An empty description leaves the bare pattern, while a description without a pattern, or an empty
// list, gives an empty filter.
TEST(FileDialogFilter, DescriptionPatternPairsBecomeQtFilters) {
  const struct {
    const char* list;
    const char* filter;
  } cases[] = {
      {"Host files (*.INI)|*.INI|All files (*.*)|*.*", "Host files (*.INI);;All files (*.*)"},
      {"Host-Dateien (*.INI)|*.INI|Alle Dateien (*.*)|*.*", "Host-Dateien (*.INI);;Alle Dateien (*.*)"},
      {"Lists|*.INI;*.TXT", "Lists (*.INI *.TXT)"},
      {"|*.INI", "*.INI"},
      {"Only a description", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FileDialogFilter(c.list), QString(c.filter)) << c.list;
}

}  // namespace
