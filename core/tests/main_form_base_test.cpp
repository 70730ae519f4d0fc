// The main window's behaviour without a display: start paths, server state texts, status texts
// from the server thread, statistics, the about box's version text and the orderly shut-down.

#include "core/main_form_base.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "core/about_box.h"
#include "core/statistik_form.h"
#include "platform/tests/test_support.h"

namespace {

namespace fs = std::filesystem;

class RecordingView : public TMainFormView {
 public:
  // Each setter only records its value in a field, so a test can read back what the form showed.
  void SetControlText(TFormText c, const std::string& t) override { controls[c] = t; }
  void SetServerName(const std::string& n) override { serverName = n; }
  void SetServerStatus(const std::string& t) override { serverStatus = t; }
  void SetStatusBarText(const std::string& t) override { statusBar = t; }
  void EnableStatistics(bool e) override { statisticsEnabled = e; }
  // This can be called from other threads, hence the lock. The function is only queued, not run,
  // so a test can check that nothing reached the view before RunQueued.
  void RunInMainThread(std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(lock);
    queued.push_back(std::move(fn));
  }
  void RequestClose() override { closeRequested = true; }
  // Update pulls the server's counters into the form. Joined with slashes, a server reporting 7, 2
  // and 1 gives "7/2/1".
  void ShowStatisticsModal(TStatistikForm& form) override {
    form.Update();
    shownCounters = form.AnzCmds() + "/" + form.AnzRepeat() + "/" + form.AnzErr();
  }
  // The main thread's event loop: runs what other threads queued.
  void RunQueued() {
    // The queue is swapped out under the lock and run outside it, so a queued function may queue
    // another without locking the non-recursive mutex twice. Such a new function waits for the
    // next RunQueued.
    std::deque<std::function<void()>> q;
    {
      std::lock_guard<std::mutex> g(lock);
      q.swap(queued);
    }
    for (auto& fn : q) fn();
  }

  std::map<TFormText, std::string> controls;
  std::string serverName, serverStatus, statusBar, shownCounters;
  bool statisticsEnabled = false, closeRequested = false;
  std::mutex lock;
  std::deque<std::function<void()>> queued;
};

// A server whose Init can be made to fail with a chosen code and whose statistics are fixed. The 2
// passed to the base is the count the shut-down test later reads at the head of the command list.
class TestServer : public TDncServer {
 public:
  TestServer(const char* name, int16_t initResult) : TDncServer(name, 2, nullptr), mInit(initResult) {}
  // A failure of the base wins; only when the base returns 0 does the scripted code stand. For
  // example, base 0 and mInit 11 give 11, with the shared memory still set up.
  int16_t Init() override {
    int16_t r = TDncServer::Init();
    return r != 0 ? r : mInit;
  }
  // Fixed counters, so the statistics test can expect "7/2/1" and a repeat count of "2".
  bool GetStatistic(KD_DNC_STAT_PARS& s) override {
    s.Commands = 7;
    s.Repeats = 2;
    s.Errors = 1;
    return true;
  }

 private:
  int16_t mInit;
};

// A transport's form: records which abstract steps ran.
class TestForm : public TMainFormBase {
 public:
  TestForm(RecordingView& view, TCommandLine cmd, std::string path, int16_t initResult)
      : TMainFormBase(view, std::move(cmd), std::move(path)), mInitResult(initResult) {}
  // This puts the server into the base's mpServer; the code given to the constructor decides what
  // its Init reports.
  void CreateServer() override {
    steps.push_back("CreateServer");
    mpServer = std::make_unique<TestServer>("KD_FORM_SERVER", mInitResult);
  }
  void ConfigureDriver() override { steps.push_back("ConfigureDriver"); }
  void ReadSettings() override {
    steps.push_back("ReadSettings");
    // An empty settingsLanguage stands for no value in the settings and leaves the base's
    // extension as it was.
    if (!settingsLanguage.empty()) mLanguageExtension = settingsLanguage;
  }
  void WriteSettings() override { steps.push_back("WriteSettings"); }
  std::vector<std::string> steps;
  std::string settingsLanguage;

 private:
  int16_t mInitResult;
};

// A throw-away installation with BIN for the program and KD_TXT for its texts, so TextFilePath
// finds root/KD_TXT/dnctest.<ext>.
class MainForm : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / (ns.Prefix() + "-install");
    fs::create_directories(root / "BIN");
    fs::create_directories(root / "KD_TXT");
    program = (root / "BIN" / "dnctest").string();
    // Entries 0..130: "T<n>"; the ones the window uses get readable texts.
    std::ofstream f(root / "KD_TXT" / "dnctest.GER");
    // The German file uses numbered lines: 7 is written "007", 45 is written "045" and 122 is
    // written "122". The English file below has quoted texts only, entry n being "E<n>".
    for (int i = 0; i <= 130; ++i) {
      std::string text = "T" + std::to_string(i);
      if (i == 45) text = "gestartet";
      if (i == 46) text = "Shared-Memory-Fehler";
      if (i == 122) text = "Version %u.%02u.%u vom %s";
      f << (i < 100 ? (i < 10 ? "00" : "0") : "") << i << " \"" << text << "\"\n";
    }
    std::ofstream e(root / "KD_TXT" / "dnctest.ENG");
    for (int i = 0; i <= 130; ++i) e << "\"E" << i << "\"\n";
    // The hook is captureless and so records into the static; the missing-file test expects the
    // caption to be the text file's path.
    SetMessageBoxHook([](const char* caption, const char*) { lastMessageCaption = caption; });
    lastMessageCaption.clear();
  }
  void TearDown() override {
    // The hook is removed so that message boxes in later tests are not recorded into this
    // fixture's static.
    SetMessageBoxHook(nullptr);
    fs::remove_all(root);
  }

  ScopedTestNamespace ns;
  fs::path root;
  std::string program;
  RecordingView view;
  static inline std::string lastMessageCaption;
};

// With -l=ENG, the controls get English entries 0, 3, 27 and 30, and Init 0 shows entry 45.
// Settings are read before the server is made. Shutdown appends WriteSettings, stops the thread
// and drops the server.
TEST_F(MainForm, StartsTheServerAndShowsTextsAndState) {
  TestForm form(view, TCommandLine("-l=ENG"), program, 0);
  ASSERT_TRUE(form.Start());
  EXPECT_EQ(form.LanguageExtension(), "ENG");
  EXPECT_EQ(view.controls[TFormText::Caption], "E0");
  EXPECT_EQ(view.controls[TFormText::AppTitle], "E3");
  EXPECT_EQ(view.controls[TFormText::About1], "E27");
  EXPECT_EQ(view.controls[TFormText::ExitItemHint], "E30");
  EXPECT_EQ(view.serverName, "KD_FORM_SERVER");
  EXPECT_EQ(view.serverStatus, "E45");
  EXPECT_TRUE(view.statisticsEnabled);
  EXPECT_TRUE(form.ThreadRunning());
  const std::vector<std::string> order = {"ReadSettings", "CreateServer"};
  EXPECT_EQ(form.steps, order);
  form.Shutdown();
  EXPECT_EQ(form.steps.back(), "WriteSettings");
  EXPECT_FALSE(form.ThreadRunning());
  EXPECT_EQ(form.Server(), nullptr);
}

TEST_F(MainForm, LanguageComesFromOptionThenSettingsThenGer) {
  struct Case {
    const char* option;
    const char* settings;
    const char* expect;
  } cases[] = {{"-l=ENG", "GER", "ENG"}, {"", "ENG", "ENG"}, {"", "", "GER"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    // A fresh view per case keeps one case's recorded texts from satisfying another's checks.
    RecordingView v;
    TestForm form(v, TCommandLine(c.option), program, 0);
    form.settingsLanguage = c.settings;
    ASSERT_TRUE(form.Start());
    EXPECT_EQ(form.LanguageExtension(), c.expect);
    form.Shutdown();
  }
}

// No FRA file exists, so Start fails before any server or thread exists and asks the window to
// close. Shutdown must still be callable afterwards.
TEST_F(MainForm, MissingLanguageFileEndsWithoutAServer) {
  TestForm form(view, TCommandLine("-l=FRA"), program, 0);
  EXPECT_FALSE(form.Start());
  EXPECT_TRUE(view.closeRequested);
  EXPECT_EQ(form.Server(), nullptr);
  EXPECT_FALSE(form.ThreadRunning());
  EXPECT_EQ(lastMessageCaption, (root / "KD_TXT" / "dnctest.FRA").string()) << "the message names the file";
  form.Shutdown();
}

// With -i, the driver is configured after the server is made, and the window closes without
// starting the thread.
TEST_F(MainForm, InstallOptionConfiguresAndClosesWithoutAThread) {
  TestForm form(view, TCommandLine("-i"), program, 0);
  EXPECT_FALSE(form.Start());
  const std::vector<std::string> order = {"ReadSettings", "CreateServer", "ConfigureDriver"};
  EXPECT_EQ(form.steps, order);
  EXPECT_TRUE(view.closeRequested);
  EXPECT_FALSE(form.ThreadRunning());
  form.Shutdown();
}

TEST_F(MainForm, InitFailureShowsItsTextAndKeepsStatisticsOffWhileTheThreadRuns) {
  struct Case {
    int16_t init;
    const char* text;
  } cases[] = {{2, "Shared-Memory-Fehler"}, {5, "Shared-Memory-Fehler"}, {11, "T47"}, {13, "T47"}, {9, "T48"}, {14, "T48"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.init);
    RecordingView v;
    TestForm form(v, TCommandLine(""), program, c.init);
    ASSERT_TRUE(form.Start());
    EXPECT_EQ(v.serverStatus, c.text);
    EXPECT_FALSE(v.statisticsEnabled);
    EXPECT_TRUE(form.ThreadRunning());
    form.Shutdown();
  }
}

TEST_F(MainForm, ThreadStatusTextsReachTheStatusBarInTheMainThread) {
  TestForm form(view, TCommandLine(""), program, 0);
  ASSERT_TRUE(form.Start());
  // The join makes sure the post has finished before the status bar is checked.
  std::thread([&] { form.PostStatusText("SendAnswer : Fehler bei OpenProcess"); }).join();
  EXPECT_EQ(view.statusBar, "") << "not before the main thread runs it";
  view.RunQueued();
  EXPECT_EQ(view.statusBar, "SendAnswer : Fehler bei OpenProcess");
  form.Shutdown();
}

// The second half builds a statistics form directly on the German texts; its labels are entries
// 65, 66 and 68.
TEST_F(MainForm, StatisticsShowTheServersCounters) {
  TestForm form(view, TCommandLine(""), program, 0);
  ASSERT_TRUE(form.Start());
  form.ShowStatistic();
  EXPECT_EQ(view.shownCounters, "7/2/1");
  TestServer server("KD_STAT", 0);
  TKDTextFile texts((root / "KD_TXT" / "dnctest.GER").c_str());
  TStatistikForm stat(server, &texts);
  EXPECT_STREQ(stat.Caption(), "T65");
  EXPECT_STREQ(stat.CommandsLabel(), "T66");
  EXPECT_STREQ(stat.ErrorsLabel(), "T68");
  EXPECT_TRUE(stat.Update());
  EXPECT_EQ(stat.AnzRepeat(), "2");
  form.Shutdown();
}

// The first two bytes of the server's command list hold its slot count, 2 while it runs. Shutdown
// sets them to 0. The test's own view stays mapped, so it can read them afterwards.
TEST_F(MainForm, ShutdownWithdrawsTheServerFromItsClients) {
  TestForm form(view, TCommandLine(""), program, 0);
  ASSERT_TRUE(form.Start());
  TSharedMemory list("KD_FORM_SERVER_CMD_MAP");
  ASSERT_TRUE(list.OpenFileMappingA());
  // Only the two-byte head is mapped.
  ASSERT_TRUE(list.MapView(2));
  EXPECT_EQ(dnc::GetU16(static_cast<uint8_t*>(list.GetViewPtr())), 2);
  form.Shutdown();
  EXPECT_EQ(dnc::GetU16(static_cast<uint8_t*>(list.GetViewPtr())), 0);
}

TEST(AboutBox, VersionTextFromThePackedVersion) {
  EXPECT_EQ(VersionDateText(0x2C8F), "15.02.2011");
  EXPECT_EQ(PackVersionDate(2011, 2, 15), 0x2C8F);
  EXPECT_EQ(VersionDateText(PackVersionDate(2026, 12, 1)), "01.12.2026");
  EXPECT_EQ(FormatVersionText("Version %u.%02u.%u vom %s", 2, 5, 17, "15.02.2011"), "Version 2.05.17 vom 15.02.2011");
  // Conversions beyond the given values print nothing, and %% prints %.
  EXPECT_EQ(FormatVersionText("V%d.%d (%d) %s %s %%", 1, 2, 3, "x"), "V1.2 (3) x  %") << "extra conversions stay empty";
  EXPECT_EQ(FormatVersionText("%n%s", 1, 2, 3, "d"), "12") << "never handed to printf as it stands";

  // The major version is in the high half of the first word and the minor in the low half, giving
  // 2.05. The packed date is in the high half of the second word and build 17 in the low half.
  TProgramVersion v{true, (2u << 16) | 5u, (0x2C8Fu << 16) | 17u};
  TAboutBox box(nullptr, v);
  // With no text file, the caption falls back to "<TextError>".
  EXPECT_EQ(box.Caption(), "<TextError>");
  EXPECT_TRUE(CompiledProgramVersion().present);
}

}  // namespace
