// The Qt windows on the offscreen platform: the start paths of RunServerProgram through the real
// main window, the headless choice, the controls and their texts, hints and thread texts in the
// status bar, the statistics window (refresh and window-position swap), the about box and the
// message boxes.

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/about_box.h"
#include "core/headless_view.h"
#include "core/main_form_base.h"
#include "core/qt/about_dialog.h"
#include "core/qt/main_form_window.h"
#include "core/qt/message_box.h"
#include "core/qt/qt_text.h"
#include "core/qt/run_form.h"
#include "core/qt/statistik_dialog.h"
#include "core/statistik_form.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

// Counts its statistics requests and answers with them: Commands = n, Repeats = 10 n,
// Errors = 100 n for the n-th request.
class TestServer : public TDncServer {
 public:
  TestServer(const char* name, int16_t initResult) : TDncServer(name, 2, nullptr), mInit(initResult) {}
  int16_t Init() override {
    // A nonzero result of the base Init wins; otherwise the injected mInit is returned, so a case
    // can hand the codes 2, 11 and 9 to the form while the base setup still succeeded.
    const int16_t r = TDncServer::Init();
    return r != 0 ? r : mInit;
  }
  bool GetStatistic(KD_DNC_STAT_PARS& s) override {
    // calls grows on every request, answered or not, so a test can count refreshes while answer is
    // false. On the third request the answer is Commands 3, Repeats 30 and Errors 300.
    const uint32_t n = ++calls;
    if (!answer) return false;
    s.Commands = n;
    s.Repeats = 10 * n;
    s.Errors = 100 * n;
    return true;
  }
  std::atomic<uint32_t> calls{0};
  std::atomic<bool> answer{true};

 private:
  int16_t mInit;
};

// What a form went through; it outlives the form, which RunServerProgram deletes.
struct FormRecord {
  QStringList steps;
  bool windowView = false;
  bool headlessView = false;
  // Both are taken inside WriteSettings, so they show what still existed at the moment the form
  // wrote its settings during shut-down.
  bool threadAtShutdown = false;
  bool serverAtShutdown = false;
  // The path the factory received from RunServerProgram, before the factory swaps in the test
  // program's path.
  std::string givenPath;
};

// A transport's form.
class TestForm : public TMainFormBase {
 public:
  TestForm(TMainFormView& view, TCommandLine cmd, std::string path, int16_t initResult, FormRecord& record)
      : TMainFormBase(view, std::move(cmd), std::move(path)), mInit(initResult), mRecord(record) {}
  void CreateServer() override {
    mRecord.steps << "CreateServer";
    // ServerNameItem is expected to show this server's name after the start.
    mpServer = std::make_unique<TestServer>("KD_GUI_SERVER", mInit);
  }
  void ConfigureDriver() override {
    mRecord.steps << "ConfigureDriver";
    // Lets commandsReachTheForm check how an exception thrown by a window command is shown.
    if (throwInConfigure) throw std::runtime_error("Treiber nicht gefunden");
  }
  void ReadSettings() override { mRecord.steps << "ReadSettings"; }
  void WriteSettings() override {
    mRecord.steps << "WriteSettings";
    mRecord.threadAtShutdown = ThreadRunning();
    mRecord.serverAtShutdown = Server() != nullptr;
  }
  // The cast holds only because this form's CreateServer always makes a TestServer.
  TestServer* Test() const { return static_cast<TestServer*>(Server()); }
  bool throwInConfigure = false;

 private:
  int16_t mInit;
  FormRecord& mRecord;
};

// Counts the times a widget was shown.
class ShowCounter : public QObject {
 public:
  int shows = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    // Returns false, so the Show event still reaches the widget; the filter only counts.
    if (e->type() == QEvent::Show) ++shows;
    return false;
  }
};

// Standard error of this process, caught in a file while the object lives.
class StderrCapture {
 public:
  StderrCapture() : mFile(std::tmpfile()) {
    // Flushing first sends what stderr has buffered so far to the real stream. Then fd 2 is saved
    // with dup and pointed at the temporary file, so everything the process writes to fd 2,
    // through stdio or directly, lands in the file.
    std::fflush(stderr);
    mSaved = dup(2);
    dup2(fileno(mFile), 2);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(mFile);
  }
  std::string Text() {
    // Restoring first flushes stderr into the file before the file is read back from its start.
    // The capture ends here, and the destructor's Restore then does nothing.
    Restore();
    std::string s;
    std::rewind(mFile);
    for (int c; (c = std::fgetc(mFile)) != EOF;) s += static_cast<char>(c);
    return s;
  }

 private:
  void Restore() {
    // mSaved is -1 once fd 2 has been given back, so a second call does nothing.
    if (mSaved < 0) return;
    std::fflush(stderr);
    dup2(mSaved, 2);
    close(mSaved);
    mSaved = -1;
  }
  FILE* mFile;
  int mSaved = -1;
};

template <typename T>
T* Child(QObject& parent, const char* name) {
  T* c = parent.findChild<T*>(name);
  // qFatal ends the whole run at once, so a wrong object name fails loudly instead of as a null
  // dereference inside a check.
  if (!c) qFatal("no child %s", name);
  return c;
}

}  // namespace

class GuiTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init();
  void cleanup();

  void missingLanguageFileEndsWithoutAServer();
  void installOptionConfiguresAndClosesWithoutAThread();
  void windowRunStartsTheServerAndEndsInOrder();
  void headlessOptionRunsWithoutAWindow();
  void noDisplayMeansHeadless();
  void initFailureShowsItsTextAndKeepsStatisticsOff();
  void controlsCarryTheLanguageTexts();
  void windowIsFixedWithMinimiseOnly();
  void hintsReachTheStatusBar();
  void queuedStatusTextReachesTheStatusBar();
  void statisticsDialogRefreshesWithTheTimer();
  void statisticsDialogKeepsValuesWithoutAnswer();
  void statisticsTakeTheMainWindowsPlace();
  void aboutDialogShowsTheVersion();
  void aboutItemOpensTheAboutBox();
  void commandsReachTheForm();
  void messageBoxesAreQtDialogs();
  void errorMessagesHaveTheErrorIcon();
  void typedTextsKeepTheCodePage();

 private:
  // Calls step from the event loop every 10 ms (modal dialogs' loops included) until it returns
  // true; gives up after 2000 calls so that a failing test still ends.
  void PollUntil(std::function<bool()> step);
  // Once a modal dialog is up: seen(dialog) records what the test checks, then it is closed.
  void OnModal(std::function<void(QWidget*)> seen);
  TMainFormFactory Factory(FormRecord& record, int16_t initResult, ShowCounter* shows = nullptr);
  // The program path lies in BIN, beside this KD_TXT folder. The -l=FRA case expects the form to
  // look for KD_TXT/dnctest.FRA, and runs without -l read their texts from this file.
  std::string TextFile() const { return (mRoot / "KD_TXT" / "dnctest.GER").string(); }

  std::unique_ptr<ScopedTestNamespace> mNs;
  std::unique_ptr<QObject> mPollers;
  fs::path mRoot;
  std::string mProgram;
};

void GuiTest::init() {
  // Each case gets its own namespace and its own install tree under the temporary directory, named
  // with the namespace prefix, so cases never share files.
  mNs = std::make_unique<ScopedTestNamespace>();
  // Parent of every poll timer; destroying it in cleanup stops the polls a case left running.
  mPollers = std::make_unique<QObject>();
  mRoot = fs::temp_directory_path() / (mNs->Prefix() + "-install");
  fs::create_directories(mRoot / "BIN");
  fs::create_directories(mRoot / "KD_TXT");
  mProgram = (mRoot / "BIN" / "dnctest").string();
  // Entries 0..130: "T<n>"; a few carry the texts of a real installation.
  std::ofstream f(TextFile());
  // Writes entries 0 to 130, each number padded to three digits: 7 gives 007 "T7", 45 gives 045
  // "gestartet", and 122 stays 122.
  for (int i = 0; i <= 130; ++i) {
    std::string text = "T" + std::to_string(i);
    // Entry 0 becomes the window title and entry 1 becomes Label3's text.
    // controlsCarryTheLanguageTexts checks that both show their umlauts, although the two are
    // encoded differently.
    if (i == 0) text = "Testserver f\xFCr UDP";  // Windows code page, as the installed files are
    if (i == 1) text = "Ger\xC3\xA4tename :";    // UTF-8
    if (i == 45) text = "gestartet";
    if (i == 46) text = "Shared-Memory-Fehler";
    if (i == 122) text = "Version %u.%02u.%u vom %s";
    f << (i < 100 ? (i < 10 ? "00" : "0") : "") << i << " \"" << text << "\"\n";
  }
}

void GuiTest::cleanup() {
  // The pollers go first, so no timer fires into a case that is being torn down. Boxes are removed
  // because several cases install them, and the namespace is dropped last, after the files under
  // its prefix are gone.
  mPollers.reset();
  RemoveWindowMessageBoxes();
  std::error_code ec;
  fs::remove_all(mRoot, ec);
  mNs.reset();
}

void GuiTest::PollUntil(std::function<bool()> step) {
  QTimer* timer = new QTimer(mPollers.get());
  timer->setInterval(10);
  // The count lives in a shared_ptr so that every call of the connected lambda updates the same
  // counter.
  auto calls = std::make_shared<int>(0);
  connect(timer, &QTimer::timeout, timer, [timer, calls, step] {
    timer->stop();  // step may open a nested loop; it must not be entered twice
    // The timer is restarted only while step returns false and fewer than 2000 calls were made, so
    // at 10 ms a step that never succeeds gives up after about 20 seconds. The stopped timer stays
    // alive under mPollers until cleanup.
    if (!step() && ++*calls < 2000) timer->start();
  });
  timer->start();
}

void GuiTest::OnModal(std::function<void(QWidget*)> seen) {
  PollUntil([seen] {
    // With no modal widget yet, polling goes on. Returning true after one widget means each
    // OnModal handles one modal dialog, so a case that expects several boxes registers one OnModal
    // per box.
    QWidget* w = QApplication::activeModalWidget();
    if (!w) return false;
    seen(w);
    // seen may already have closed the dialog itself, as the statistics case does by clicking OK.
    if (w->isVisible()) w->close();
    return true;
  });
}

TMainFormFactory GuiTest::Factory(FormRecord& record, int16_t initResult, ShowCounter* shows) {
  return [this, &record, initResult, shows](TMainFormView& view, TCommandLine cmd, std::string path) {
    // The record shows which kind of view RunServerProgram chose and which path it passed; the
    // filter counts the shows of the main window only.
    record.windowView = dynamic_cast<TMainFormWindow*>(&view) != nullptr;
    record.headlessView = dynamic_cast<THeadlessView*>(&view) != nullptr;
    record.givenPath = path;
    if (shows && record.windowView) dynamic_cast<TMainFormWindow&>(view).installEventFilter(shows);
    // A headless run that serves would wait for SIGTERM; this one ends after its start instead.
    if (record.headlessView) view.RequestClose();
    // The given path is replaced by mProgram, so the form finds the test's language file under
    // mRoot.
    return std::make_unique<TestForm>(view, std::move(cmd), mProgram, initResult, record);
  };
}

void GuiTest::missingLanguageFileEndsWithoutAServer() {
  FormRecord record;
  ShowCounter shows;
  QString title, text;
  // Registered before the run, because the error box appears inside RunServerProgram, which does
  // not return until the box is closed.
  OnModal([&](QWidget* w) {
    title = w->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(w)) text = box->text();
  });
  const char* argv[] = {"dnctest", "-l=FRA"};
  const int rc = RunServerProgram(2, const_cast<char**>(argv), Factory(record, 0, &shows));

  // Without its language file the start fails: exit code 1, the window is never shown, and the
  // form only reads and writes its settings, with neither a server nor a thread.
  QCOMPARE(rc, 1);
  QVERIFY(record.windowView);
  QCOMPARE(title, QString::fromStdString((mRoot / "KD_TXT" / "dnctest.FRA").string()));
  QCOMPARE(text, QString("Error while loading the Text File !!!"));
  QCOMPARE(record.steps, QStringList({"ReadSettings", "WriteSettings"}));
  QVERIFY(!record.serverAtShutdown);
  QVERIFY(!record.threadAtShutdown);
  QCOMPARE(shows.shows, 0);
  // The path handed to the factory is the running executable's, not argv[0].
  QCOMPARE(record.givenPath, QCoreApplication::applicationFilePath().toStdString());
}

void GuiTest::installOptionConfiguresAndClosesWithoutAThread() {
  FormRecord record;
  ShowCounter shows;
  const char* argv[] = {"dnctest", "-i"};
  const int rc = RunServerProgram(2, const_cast<char**>(argv), Factory(record, 0, &shows));

  // -i configures the driver and writes the settings, and still counts as an orderly end: code 0,
  // without a thread or a shown window.
  QCOMPARE(rc, 0);
  QVERIFY(record.windowView);
  QCOMPARE(record.steps, QStringList({"ReadSettings", "CreateServer", "ConfigureDriver", "WriteSettings"}));
  QVERIFY(!record.threadAtShutdown);
  QCOMPARE(shows.shows, 0);
}

void GuiTest::windowRunStartsTheServerAndEndsInOrder() {
  FormRecord record;
  QString name, status;
  bool statistics = false;
  // Waits for the visible main window, reads its state while the server runs, then ends the run as
  // a user would, with the Exit button.
  PollUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* window = qobject_cast<TMainFormWindow*>(w);
      if (!window || !window->isVisible()) continue;
      name = Child<QLabel>(*window, "ServerNameItem")->text();
      status = Child<QLabel>(*window, "ServerStatusItem")->text();
      statistics = Child<QToolButton>(*window, "StatistikBtn")->isEnabled();
      QTest::mouseClick(Child<QToolButton>(*window, "ExitBtn"), Qt::LeftButton);
      return true;
    }
    return false;
  });
  const char* argv[] = {"dnctest"};
  const int rc = RunServerProgram(1, const_cast<char**>(argv), Factory(record, 0));

  QCOMPARE(rc, 0);
  QVERIFY(record.windowView);
  QCOMPARE(name, QString("KD_GUI_SERVER"));
  QCOMPARE(status, QString("gestartet"));
  QVERIFY(statistics);
  // There is no ConfigureDriver without -i, and threadAtShutdown shows that the settings were
  // written while the thread still ran.
  QCOMPARE(record.steps, QStringList({"ReadSettings", "CreateServer", "WriteSettings"}));
  QVERIFY(record.threadAtShutdown);
  QVERIFY(record.serverAtShutdown);
}

void GuiTest::headlessOptionRunsWithoutAWindow() {
  // Any Qt box would block the run; this catches and counts it.
  int boxes = 0;
  OnModal([&](QWidget*) { ++boxes; });

  // Only the first five option words count: "--headless" must not take one of them.
  FormRecord install;
  // With --headless at position 1, the five option words are -s=1, -d=2, -l=GER, x and -i, so
  // ConfigureDriver among the steps proves that -i was still read.
  const char* argvInstall[] = {"dnctest", "--headless", "-s=1", "-d=2", "-l=GER", "x", "-i"};
  QCOMPARE(RunServerProgram(7, const_cast<char**>(argvInstall), Factory(install, 0)), 0);
  QVERIFY(install.headlessView);
  QVERIFY(!install.windowView);
  QCOMPARE(install.steps, QStringList({"ReadSettings", "CreateServer", "ConfigureDriver", "WriteSettings"}));

  FormRecord missing;
  // The option also counts at the end. A missing language file ends the headless run with code 1,
  // and since no Qt boxes are installed, the poll counts no box.
  const char* argvMissing[] = {"dnctest", "-l=FRA", kHeadlessOption};
  QCOMPARE(RunServerProgram(3, const_cast<char**>(argvMissing), Factory(missing, 0)), 1);
  QVERIFY(missing.headlessView);
  QCOMPARE(missing.steps, QStringList({"ReadSettings", "WriteSettings"}));
  QCOMPARE(boxes, 0);

  const char* plain[] = {"dnctest", "-i", "-l=ENG"};
  QVERIFY(!HeadlessRequested(3, plain));
  const char* programNamedLikeTheOption[] = {"--headless", "-i"};
  // argv[0] is the program's name and is never taken as an option, even when it spells the option.
  QVERIFY(!HeadlessRequested(2, programNamedLikeTheOption));
}

void GuiTest::noDisplayMeansHeadless() {
  const char* const names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* n : names) {
    if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
    setenv(n, "", 1);  // empty counts as unset; see main() for why nothing is removed
  }
  // With all three variables empty no display can be reached, so the -i run below takes the
  // service mode even though a QApplication is running.
  const bool none = DisplayAvailable();
  FormRecord record;
  const char* argv[] = {"dnctest", "-i"};
  const int rc = RunServerProgram(2, const_cast<char**>(argv), Factory(record, 0));
  // Each variable on its own: a set WAYLAND_DISPLAY, or DISPLAY=:0, is enough; an empty DISPLAY is
  // not.
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  const bool wayland = DisplayAvailable();
  setenv("WAYLAND_DISPLAY", "", 1);
  setenv("DISPLAY", "", 1);
  const bool emptyDisplay = DisplayAvailable();
  setenv("DISPLAY", ":0", 1);
  const bool x11 = DisplayAvailable();
  setenv("DISPLAY", "", 1);
  // The environment is restored before any check, so a failing check still leaves the later cases
  // with their display.
  for (const auto& [n, v] : saved) setenv(n.c_str(), v.c_str(), 1);

  QVERIFY(!none);
  QCOMPARE(rc, 0);
  QVERIFY(record.headlessView);
  QVERIFY(wayland);
  QVERIFY(!emptyDisplay);
  QVERIFY(x11);
  QVERIFY(DisplayAvailable());  // this test runs with QT_QPA_PLATFORM=offscreen
}

void GuiTest::initFailureShowsItsTextAndKeepsStatisticsOff() {
  struct Case {
    int16_t init;
    const char* text;
    bool statistics;
  } const cases[] = {{2, "Shared-Memory-Fehler", false}, {11, "T47", false}, {9, "T48", false}, {0, "gestartet", true}};
  for (const Case& c : cases) {
    FormRecord record;
    TMainFormWindow window;
    TestForm form(window, TCommandLine(""), mProgram, c.init, record);
    window.Bind(&form);
    QVERIFY(form.Start());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(Child<QLabel>(window, "ServerStatusItem")->text(), QString(c.text));
    QCOMPARE(Child<QToolButton>(window, "StatistikBtn")->isEnabled(), c.statistics);
    QCOMPARE(Child<QAction>(window, "Statistik1")->isEnabled(), c.statistics);
    // The thread is started even when Init failed.
    QVERIFY(form.ThreadRunning());
    // Shutdown comes before Bind(nullptr), the same order RunWindowMode keeps.
    form.Shutdown();
    window.Bind(nullptr);
  }
}

void GuiTest::controlsCarryTheLanguageTexts() {
  FormRecord record;
  TMainFormWindow window;
  // Before the form sets them: the built-in texts.
  QCOMPARE(Child<QMenu>(window, "FileMenu")->title(), QString("&Datei"));
  QCOMPARE(Child<QAction>(window, "About1")->text(), QString("Inf&o..."));
  QCOMPARE(Child<QLabel>(window, "Label1")->text(), QString("Status :"));

  TestForm form(window, TCommandLine(""), mProgram, 0, record);
  window.Bind(&form);
  QVERIFY(form.Start());
  QCOMPARE(window.windowTitle(), QString::fromUtf8("Testserver für UDP"));
  // The icon text is entry 3, the same text that titles the box of a throwing command in
  // commandsReachTheForm.
  QCOMPARE(window.windowIconText(), QString("T3"));
  QCOMPARE(Child<QLabel>(window, "Label3")->text(), QString::fromUtf8("Gerätename :"));
  QCOMPARE(Child<QLabel>(window, "Label1")->text(), QString("T2"));
  QCOMPARE(Child<QToolButton>(window, "DriverConfigBtn")->statusTip(), QString("T5"));
  QCOMPARE(Child<QToolButton>(window, "StatistikBtn")->statusTip(), QString("T6"));
  QCOMPARE(Child<QToolButton>(window, "ExitBtn")->statusTip(), QString("T7"));
  // Exit's hint is both its status tip and its tool tip. Every other entry shows up on the control
  // that takes it: T5 to T9 for the panel and the labels, T15 to T30 for the menus and their
  // items.
  QCOMPARE(Child<QToolButton>(window, "ExitBtn")->toolTip(), QString("T7"));
  QCOMPARE(Child<QLabel>(window, "ServerNameItem")->statusTip(), QString("T8"));
  QCOMPARE(Child<QLabel>(window, "ServerStatusItem")->statusTip(), QString("T9"));
  QCOMPARE(Child<QLabel>(window, "ServerNameItem")->text(), QString("KD_GUI_SERVER"));
  QCOMPARE(Child<QMenu>(window, "FileMenu")->title(), QString("T15"));
  QCOMPARE(Child<QMenu>(window, "AnsichtMenu")->title(), QString("T16"));
  QCOMPARE(Child<QMenu>(window, "Help1")->title(), QString("T18"));
  QCOMPARE(Child<QAction>(window, "DriverConfigItem")->text(), QString("T20"));
  QCOMPARE(Child<QAction>(window, "ExitItem")->text(), QString("T21"));
  QCOMPARE(Child<QAction>(window, "Statistik1")->text(), QString("T22"));
  QCOMPARE(Child<QAction>(window, "About1")->text(), QString("T27"));
  QCOMPARE(Child<QAction>(window, "DriverConfigItem")->statusTip(), QString("T28"));
  QCOMPARE(Child<QAction>(window, "Statistik1")->statusTip(), QString("T29"));
  QCOMPARE(Child<QAction>(window, "ExitItem")->statusTip(), QString("T30"));

  // Menu order: the file menu holds the driver item, a separator and the exit item.
  const QList<QAction*> file = Child<QMenu>(window, "FileMenu")->actions();
  QCOMPARE(file.size(), 3);
  QCOMPARE(file[0]->objectName(), QString("DriverConfigItem"));
  QVERIFY(file[1]->isSeparator());
  QCOMPARE(file[2]->objectName(), QString("ExitItem"));
  QStringList menus;
  // Each menu-bar action carries its menu, and the menus' object names give the order of the bar.
  for (QAction* a : window.menuBar()->actions()) menus << a->menu()->objectName();
  QCOMPARE(menus, QStringList({"FileMenu", "AnsichtMenu", "Help1"}));
  QStringList tools;
  QToolBar* panel = Child<QToolBar>(window, "ToolPanel");
  // widgetForAction maps each panel action back to its tool button, which gives the panel's order
  // from left to right.
  for (QAction* a : panel->actions()) tools << panel->widgetForAction(a)->objectName();
  QCOMPARE(tools, QStringList({"ExitBtn", "DriverConfigBtn", "StatistikBtn"}));
  form.Shutdown();
  window.Bind(nullptr);
}

void GuiTest::windowIsFixedWithMinimiseOnly() {
  FormRecord record;
  TMainFormWindow window;
  TestForm form(window, TCommandLine(""), mProgram, 0, record);
  window.Bind(&form);
  QVERIFY(form.Start());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  const Qt::WindowFlags flags = window.windowFlags();
  QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
  QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
  QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
  // Equal minimum and maximum sizes mean the user cannot resize the window.
  QCOMPARE(window.minimumSize(), window.maximumSize());

  // A longer state text: the window grows to it and stays fixed.
  const int width = window.width();
  // 120 characters are wider than the status text the form set, so the fixed size has to be
  // recomputed to a wider one.
  window.SetServerStatus(std::string(120, 'x'));
  QTRY_VERIFY(window.width() > width);
  QCOMPARE(window.minimumSize(), window.maximumSize());
  form.Shutdown();
  window.Bind(nullptr);
}

void GuiTest::hintsReachTheStatusBar() {
  FormRecord record;
  TMainFormWindow window;
  TestForm form(window, TCommandLine(""), mProgram, 0, record);
  window.Bind(&form);
  QVERIFY(form.Start());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QStatusBar* bar = window.statusBar();
  QCOMPARE(bar->objectName(), QString("StatusBar"));

  // Hovering a widget shows its status tip in the status bar; QTRY waits until the event loop has
  // delivered it.
  QTest::mouseMove(Child<QToolButton>(window, "StatistikBtn"));
  QTRY_COMPARE(bar->currentMessage(), QString("T6"));
  QTest::mouseMove(Child<QLabel>(window, "ServerStatusItem"));
  QTRY_COMPARE(bar->currentMessage(), QString("T9"));

  QMenu* file = Child<QMenu>(window, "FileMenu");
  // Opening the menu and activating an item shows that item's status tip, as hovering over it
  // would.
  window.menuBar()->setActiveAction(file->menuAction());
  QTRY_VERIFY(file->isVisible());
  file->setActiveAction(Child<QAction>(window, "DriverConfigItem"));
  QTRY_COMPARE(bar->currentMessage(), QString("T28"));
  file->setActiveAction(Child<QAction>(window, "ExitItem"));
  QTRY_COMPARE(bar->currentMessage(), QString("T30"));
  file->close();
  QTRY_VERIFY(!file->isVisible());
  form.Shutdown();
  window.Bind(nullptr);
}

void GuiTest::queuedStatusTextReachesTheStatusBar() {
  FormRecord record;
  TMainFormWindow window;
  TestForm form(window, TCommandLine(""), mProgram, 0, record);
  window.Bind(&form);
  QVERIFY(form.Start());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  const QString before = window.statusBar()->currentMessage();
  // The worker is joined before the check, so the text has already been posted, but it still waits
  // for the main thread's event loop, which QTRY_COMPARE spins.
  std::thread([&] { form.PostStatusText("SendAnswer : Fehler bei OpenProcess"); }).join();
  QCOMPARE(window.statusBar()->currentMessage(), before);  // not before the main thread runs it
  QTRY_COMPARE(window.statusBar()->currentMessage(), QString("SendAnswer : Fehler bei OpenProcess"));

  // The thread's empty text clears the message.
  std::thread([&] { form.PostStatusText(""); }).join();
  QTRY_COMPARE(window.statusBar()->currentMessage(), QString());
  form.Shutdown();
  window.Bind(nullptr);
}

void GuiTest::statisticsDialogRefreshesWithTheTimer() {
  // The dialog on its own, without the main window: a server and the language file are enough for
  // a TStatistikForm.
  TestServer server("KD_GUI_STAT", 0);
  TKDTextFile texts(TextFile().c_str());
  TStatistikForm form(server, &texts);
  TStatistikDialog dialog(form);
  QLabel* cmds = Child<QLabel>(dialog, "AnzCmdsLab");
  QLabel* repeats = Child<QLabel>(dialog, "AnzRepeatLab");
  QLabel* errors = Child<QLabel>(dialog, "AnzErrLab");

  // The first update runs while the dialog is built.
  QCOMPARE(cmds->text(), QString("1"));
  QCOMPARE(repeats->text(), QString("10"));
  QCOMPARE(errors->text(), QString("100"));
  QVERIFY(cmds->alignment().testFlag(Qt::AlignRight));
  // The caption and the three labels are entries 65 to 68.
  QCOMPARE(dialog.windowTitle(), QString("T65"));
  QCOMPARE(Child<QLabel>(dialog, "CommandsLabel")->text(), QString("T66"));
  QCOMPARE(Child<QLabel>(dialog, "RepeatsLabel")->text(), QString("T67"));
  QCOMPARE(Child<QLabel>(dialog, "ErrorsLabel")->text(), QString("T68"));
  QTimer* timer = Child<QTimer>(dialog, "StatistikTimer");
  QCOMPARE(timer->interval(), 500);
  QVERIFY(timer->isActive());
  QVERIFY(Child<QPushButton>(dialog, "OKBtn") != nullptr);

  dialog.show();
  // Once the dialog is shown, the timer's refreshes move past the first answer. n is then at least
  // 2, and for n = 3 the other two read 30 and 300.
  QTRY_VERIFY(cmds->text() != "1");
  const int n = cmds->text().toInt();
  QVERIFY(n >= 2);
  QCOMPARE(repeats->text(), QString::number(10 * n));  // all three from the same answer
  QCOMPARE(errors->text(), QString::number(100 * n));
}

void GuiTest::statisticsDialogKeepsValuesWithoutAnswer() {
  TestServer server("KD_GUI_STAT", 0);
  // Without a text file, the caption falls back to <TextError>.
  TStatistikForm form(server, nullptr);
  TStatistikDialog dialog(form);
  QLabel* cmds = Child<QLabel>(dialog, "AnzCmdsLab");
  QCOMPARE(cmds->text(), QString("1"));
  QCOMPARE(dialog.windowTitle(), QString("<TextError>"));

  server.answer = false;
  const uint32_t asked = server.calls;
  // calls grows even without an answer, so two more calls prove that two refreshes ran and kept
  // the values of the first answer.
  QTRY_VERIFY(server.calls >= asked + 2);  // two refreshes without an answer
  QCOMPARE(cmds->text(), QString("1"));
  QCOMPARE(Child<QLabel>(dialog, "AnzErrLab")->text(), QString("100"));

  server.answer = true;
  QTRY_VERIFY(cmds->text() != "1");
  // The first answer after this comes from request asked + 3 or later, after the two unanswered
  // ones: with asked = 1, the count reads at least 4.
  QVERIFY(cmds->text().toUInt() >= asked + 3);
}

void GuiTest::statisticsTakeTheMainWindowsPlace() {
  FormRecord record;
  TMainFormWindow window;
  TestForm form(window, TCommandLine(""), mProgram, 0, record);
  window.Bind(&form);
  QVERIFY(form.Start());
  // The main window is placed before it is shown, so its position is known. The statistics dialog
  // must open there while the main window is hidden, and after OK the main window comes back where
  // the user left the dialog.
  window.move(120, 90);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  const QPoint mainPos = window.pos();

  QPoint dialogPos;
  bool mainVisible = true, isStatistics = false;
  QString shownCommands;
  OnModal([&](QWidget* w) {
    isStatistics = qobject_cast<TStatistikDialog*>(w) != nullptr;
    dialogPos = w->pos();
    mainVisible = window.isVisible();
    shownCommands = Child<QLabel>(*w, "AnzCmdsLab")->text();
    w->move(300, 220);  // the user moves the statistics window
    QTest::mouseClick(Child<QPushButton>(*w, "OKBtn"), Qt::LeftButton);
  });
  // The click returns only after the dialog's modal loop has ended, which the OnModal step brings
  // about by clicking OK.
  QTest::mouseClick(Child<QToolButton>(window, "StatistikBtn"), Qt::LeftButton);

  QVERIFY(isStatistics);
  QCOMPARE(dialogPos, mainPos);
  QVERIFY(!mainVisible);
  QCOMPARE(shownCommands, QString("1"));
  QVERIFY(window.isVisible());
  QCOMPARE(window.pos(), QPoint(300, 220));
  form.Shutdown();
  window.Bind(nullptr);
}

void GuiTest::aboutDialogShowsTheVersion() {
  TKDTextFile texts(TextFile().c_str());
  // The expected text follows entry 122, "Version %u.%02u.%u vom %s", so the minor number 5 prints
  // as 05.
  const TProgramVersion version{true, (2u << 16) | 5u, (0x2C8Fu << 16) | 17u};
  TAboutBox box(&texts, version);
  TAboutDialog dialog(box);
  QCOMPARE(dialog.windowTitle(), QString("T120"));
  QCOMPARE(Child<QLabel>(dialog, "ProductName")->text(), QString("T121"));
  QCOMPARE(Child<QLabel>(dialog, "Version")->text(), QString("Version 2.05.17 vom 15.02.2011"));

  TAboutBox none(&texts, TProgramVersion{});
  // A default TProgramVersion gives entry 123 instead of the formatted line.
  TAboutDialog without(none);
  QCOMPARE(Child<QLabel>(without, "Version")->text(), QString("T123"));
}

void GuiTest::aboutItemOpensTheAboutBox() {
  FormRecord record;
  TMainFormWindow window;
  TestForm form(window, TCommandLine(""), mProgram, 0, record);
  window.Bind(&form);
  QVERIFY(form.Start());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));

  QString title, product, version;
  OnModal([&](QWidget* w) {
    title = w->windowTitle();
    product = Child<QLabel>(*w, "ProductName")->text();
    version = Child<QLabel>(*w, "Version")->text();
  });
  Child<QAction>(window, "About1")->trigger();

  QCOMPARE(title, QString("T120"));
  QCOMPARE(product, QString("T121"));
  // The project's version, minor with two digits, and the build date.
  const QRegularExpression expected(QString("^Version %1\\.%2\\.%3 vom \\d\\d\\.\\d\\d\\.20\\d\\d$")
                                        .arg(DNC_TEST_VERSION_MAJOR)
                                        .arg(DNC_TEST_VERSION_MINOR, 2, 10, QChar('0'))
                                        .arg(DNC_TEST_VERSION_PATCH));
  QVERIFY2(expected.match(version).hasMatch(), qPrintable(version));
  form.Shutdown();
  window.Bind(nullptr);
}

void GuiTest::commandsReachTheForm() {
  FormRecord record;
  TMainFormWindow window;
  TestForm form(window, TCommandLine(""), mProgram, 0, record);
  window.Bind(&form);
  QVERIFY(form.Start());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // Installed so that any box a command opens through MessageBoxA is a Qt dialog that OnModal can
  // see and close.
  InstallWindowMessageBoxes();

  QTest::mouseClick(Child<QToolButton>(window, "DriverConfigBtn"), Qt::LeftButton);
  Child<QAction>(window, "DriverConfigItem")->trigger();
  // The button and the menu item both run ConfigureDriver, which makes two calls.
  QCOMPARE(record.steps.count("ConfigureDriver"), 2);

  int statistics = 0;
  OnModal([&](QWidget* w) { statistics += qobject_cast<TStatistikDialog*>(w) != nullptr; });
  Child<QAction>(window, "Statistik1")->trigger();
  QCOMPARE(statistics, 1);
  // The dialog's first refresh asked the form's server at least once.
  QCOMPARE(form.Test()->calls.load() >= 1, true);

  // What a command throws is shown in a message box titled with the application title.
  form.throwInConfigure = true;
  QString title, text;
  OnModal([&](QWidget* w) {
    title = w->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(w)) text = box->text();
  });
  QTest::mouseClick(Child<QToolButton>(window, "DriverConfigBtn"), Qt::LeftButton);
  QCOMPARE(title, QString("T3"));
  QCOMPARE(text, QString("Treiber nicht gefunden"));
  // A throwing command does not end the program: the window stays open.
  QVERIFY(window.isVisible());

  QSignalSpy closed(&window, &TMainFormWindow::Closed);
  Child<QAction>(window, "ExitItem")->trigger();
  // Exit hides the window and emits Closed at once, before trigger returns.
  QCOMPARE(closed.count(), 1);
  QVERIFY(!window.isVisible());

  // RequestClose closes later, from the event loop.
  window.show();
  window.RequestClose();
  // Checked right after the call, to show that nothing has closed yet; the second Closed arrives
  // while QTRY_COMPARE spins the loop.
  QVERIFY(window.isVisible());
  QTRY_COMPARE(closed.count(), 2);
  QVERIFY(!window.isVisible());
  form.Shutdown();
  window.Bind(nullptr);
}

void GuiTest::messageBoxesAreQtDialogs() {
  InstallWindowMessageBoxes();
  QStringList seen;
  auto record = [&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    seen << w->windowTitle() + "|" + (box ? box->text() : QString("?"));
  };

  OnModal(record);
  std::string logged;
  {
    StderrCapture err;
    // MessageBoxA takes the text before the caption. The text holds a single-byte code-page Ö,
    // which the box decodes through the Latin-1 fallback, while the logged line keeps the raw
    // byte.
    MessageBoxA(nullptr, "Fehler beim \xD6" "ffnen", "Treiber", MB_OK);
    logged = err.Text();
  }
  QCOMPARE(seen, QStringList({QString::fromUtf8("Treiber|Fehler beim Öffnen")}));
  QCOMPARE(logged, std::string("Treiber: Fehler beim \xD6" "ffnen\n"));  // the log keeps its line

  // From a worker: queued to the main thread, the worker does not wait for it.
  OnModal(record);
  std::thread([] { MessageBoxA(nullptr, "Aus dem Thread", "Thread", MB_OK); }).join();
  // After the join the box is only queued, so seen still has one entry; the second one arrives
  // once the event loop runs the queued call.
  QCOMPARE(seen.size(), 1);
  QTRY_COMPARE(seen.size(), 2);
  QCOMPARE(seen[1], QString("Thread|Aus dem Thread"));

  // Removed: the logged line only. A box would block here until the poll closed it.
  RemoveWindowMessageBoxes();
  // This poll finds no modal widget and keeps going until cleanup destroys it, so seen stays at
  // two.
  OnModal(record);
  MessageBoxA(nullptr, "nur im Log", "Headless", MB_OK);
  QCOMPARE(seen.size(), 2);
}

void GuiTest::errorMessagesHaveTheErrorIcon() {
  QWidget owner;
  QString seen;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QWidget* parent = nullptr;
  OnModal([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box) return;
    seen = box->windowTitle() + "|" + box->text();
    icon = box->icon();
    parent = box->parentWidget();
  });
  // The caption's byte 0xF6 is not valid UTF-8 and is decoded as Latin-1 ö; the box's parent is
  // the widget passed in.
  ShowErrorMessage(&owner, "Zeile l\xF6schen", "Fehler beim Laden von X !");
  QCOMPARE(seen, QString::fromUtf8("Zeile löschen|Fehler beim Laden von X !"));
  QCOMPARE(icon, QMessageBox::Critical);
  QCOMPARE(parent, &owner);
}

void GuiTest::typedTextsKeepTheCodePage() {
  const struct {
    const char* typed;  // UTF-8 source text
    std::string bytes;
  } cases[] = {
      {"Spindel 1", "Spindel 1"},
      {"Stra\xC3\x9F" "e \xC3\xB6", "Stra\xDF" "e \xF6"},  // every letter has a code-page byte
      {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},                // the euro sign has none in Latin-1: UTF-8
      {"", ""},
  };
  for (const auto& c : cases) {
    const QString typed = QString::fromUtf8(c.typed);
    // "Straße ö" has only characters up to 0xFF and becomes the bytes DF and F6, while the euro
    // sign lies above 0xFF, so that whole text stays UTF-8. Reading back gives the typed text in
    // both cases, because those single bytes are not valid UTF-8 and fall back to Latin-1.
    QCOMPARE(FromQString(typed), c.bytes);
    QCOMPARE(ToQString(FromQString(typed)), typed);
  }
}

// QtTest's watchdog thread reads the environment while the tests give each case its own object
// prefix, registry and runtime directory with setenv. Defining the names before that thread
// starts means setenv later only swaps values and never moves the environment array under it.
int main(int argc, char** argv) {
  // Only names that are not yet set are defined, as empty, so values given from outside stay; an
  // empty DISPLAY or WAYLAND_DISPLAY counts as unset for DisplayAvailable.
  for (const char* name : {"DNC_OBJECT_PREFIX", "DNC_REGISTRY_ROOT", "DNC_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"}) {
    if (!getenv(name)) setenv(name, "", 0);
  }
  // The QApplication exists before the tests run, so RunServerProgram's window mode uses it
  // instead of creating its own.
  QApplication app(argc, argv);
  GuiTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "gui_test.moc"
