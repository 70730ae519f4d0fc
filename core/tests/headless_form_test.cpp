// A server program run headless as a real process: it starts from its language file, serves,
// answers on its control socket, and on SIGTERM writes its settings, stops its thread and
// withdraws its list and its socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/dnc_record.h"
#include "platform/registry_settings.h"
#include "platform/shared_memory.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;


// The socket is opened once the form has started; true when it answers.
bool WaitForControl(const std::string& path) {
  // Polls up to 1000 times with a 10 ms sleep, so about ten seconds; an empty answer to "state"
  // counts as not listening yet, and the first non-empty answer ends the wait.
  for (int t = 0; t < 1000; ++t) {
    if (!AskControlSocket(path, "state").empty()) return true;
    Sleep(10);
  }
  return false;
}

// Each test builds its own installation tree in the temp directory, named by the namespace prefix,
// with the program under BIN and its language files under KD_TXT; TearDown deletes the whole tree
// again.
class HeadlessProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / (ns.Prefix() + "-install");
    fs::create_directories(root / "BIN");
    fs::create_directories(root / "KD_TXT");
    // The copy is named "dnctest" to match the "dnctest.<language>" text files written below and
    // the "dnctest:" prefix the tests look for in the output.
    fs::copy_file(BuiltProgram("headless_form_program"), root / "BIN" / "dnctest");
    for (const char* language : {"GER", "ENG"}) {
      std::ofstream f(root / "KD_TXT" / (std::string("dnctest.") + language));
      // Writes 49 quoted entries, T0 to T48, with entry 45 set to "gestartet"; the tests expect
      // "state: gestartet", so the started state is read from entry 45. Both GER and ENG exist, so
      // only a language such as XYZ lacks its file.
      for (int i = 0; i <= 48; ++i) f << "\"" << (i == 45 ? std::string("gestartet") : "T" + std::to_string(i)) << "\"\n";
    }
    // Points the runtime directory into the tree so the control socket lands where TearDown
    // removes it; the 1 overwrites any value already set.
    setenv("DNC_RUNTIME_DIR", (root / "run").c_str(), 1);
    // Prefix, server name and ".ctl" give the socket path the program is expected to report on its
    // "control:" line.
    control = (root / "run" / (ns.Prefix() + ".KD_HEADLESS_SERVER.ctl")).string();
  }
  void TearDown() override {
    unsetenv("DNC_RUNTIME_DIR");
    fs::remove_all(root);
  }

  // Starts the program with its output into the file logName of the installation.
  bool Launch(const std::vector<std::string>& args, const std::string& logName, TestProgram& program) {
    // Output goes to a file relative to the installation root, so Log can read it back by the same
    // name.
    return program.Start((root / "BIN" / "dnctest").string(), args, (root / logName).string());
  }
  std::string Log(const std::string& logName) {
    std::ifstream in(root / logName);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // SIGTERM (or none), the end, the exit code.
  int Finish(TestProgram& program, bool stopWithSignal) {
    // Signal 0 sends nothing and only waits for the program to end on its own, up to the 10000
    // limit; the result is the exit code.
    return program.Stop(stopWithSignal ? SIGTERM : 0, 10000);
  }

  // whileServing runs once the list is served, before the SIGTERM.
  int Run(const std::vector<std::string>& args, bool stopWithSignal, std::string& log,
          const std::function<void()>& whileServing = nullptr) {
    TestProgram program;
    // -100 keeps a failed launch apart from the exit codes 0 and 1 the tests expect.
    if (!Launch(args, "stderr.txt", program)) return -100;
    int code;
    if (stopWithSignal) {
      TSharedMemory list("KD_HEADLESS_SERVER_CMD_MAP");
      bool serving = false;
      // Up to 500 tries at 10 ms; the chain stops at the first failing step, because the mapping
      // can exist before its first 16-bit value reads 2, the slot count the server is constructed
      // with.
      for (int t = 0; t < 500 && !serving; ++t) {
        serving = list.OpenFileMappingA() && list.MapView(2) && dnc::GetU16(static_cast<uint8_t*>(list.GetViewPtr())) == 2;
        if (!serving) Sleep(10);
      }
      EXPECT_TRUE(serving);
      if (serving && whileServing) whileServing();
      // The test keeps its own view mapped, so it can still read the list after the stop; a count
      // of 0 shows the server withdrew its slots instead of leaving them behind.
      code = Finish(program, true);
      if (serving) {
        EXPECT_EQ(dnc::GetU16(static_cast<uint8_t*>(list.GetViewPtr())), 0) << "slot count 0 after the stop";
      }
    } else {
      // Without a signal the program must end by itself, as it does for "-i" or when the language
      // file is missing.
      code = Finish(program, false);
    }
    log = Log("stderr.txt");
    return code;
  }

  // Gives each test a unique prefix, so its directories and socket names do not collide with those
  // of other runs.
  ScopedTestNamespace ns;
  fs::path root;
  std::string control;  // the program's control socket
};

// No settings are stored before the run, so the values read back are the ones the program writes
// by default when it stops.
TEST_F(HeadlessProgram, StartsServesAndStopsInOrderOnSigterm) {
  std::string log;
  EXPECT_EQ(Run({}, true, log), 0);
  EXPECT_NE(log.find("dnctest: server: KD_HEADLESS_SERVER\n"), std::string::npos) << log;
  EXPECT_NE(log.find("dnctest: state: gestartet\n"), std::string::npos) << log;
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly("SOFTWARE\\KELDOR\\DNC-Server\\KD_HEADLESS_SERVER"), ERROR_SUCCESS)
      << "settings written on the way out";
  EXPECT_EQ(reg.ReadString("LanguageExtension"), "GER");
  EXPECT_EQ(reg.ReadInteger("TraceFlags", -1), 0);
}

TEST_F(HeadlessProgram, AnswersOnItsControlSocketWhileServing) {
  {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey("SOFTWARE\\KELDOR\\DNC-Server\\KD_HEADLESS_SERVER", true), ERROR_SUCCESS);
    // The trace file is set before the launch, so "trace start" writes into trace.txt inside the
    // tree.
    ASSERT_EQ(reg.WriteString("LogFile", (root / "trace.txt").string()), ERROR_SUCCESS);
  }
  std::string log;
  EXPECT_EQ(Run({}, true, log, [&] {
              ASSERT_TRUE(WaitForControl(control));
              const struct {
                const char* request;
                const char* answer;
              } steps[] = {
                  {"state", "server: KD_HEADLESS_SERVER\nstate: gestartet\nstatus: \nstatistics: enabled\n\n"},
                  {"stat", "commands: 0\nrepeats: 0\nerrors: 0\n\n"},
                  {"trace", "trace: off\n\n"},
                  {"trace start", "ok\n\n"},
                  {"trace", "trace: dnc\n\n"},
                  {"trace stop", "ok\n\n"},
                  {"trace", "trace: off\n\n"},
              };
              for (const auto& s : steps) EXPECT_EQ(AskControlSocket(control, s.request), s.answer) << s.request;
            }),
            0);
  EXPECT_NE(log.find("dnctest: control: " + control + "\n"), std::string::npos) << log;
  // symlink_status checks the socket entry itself without following it; it must be gone once the
  // program has exited.
  EXPECT_FALSE(fs::exists(fs::symlink_status(control))) << "the socket goes with the server";
  std::ifstream in(root / "trace.txt");
  std::stringstream trace;
  trace << in.rdbuf();
  // "Modus = 65535" is the mode the trace reports after "trace start" over the socket.
  EXPECT_NE(trace.str().find(" Trace gestartet : Modus = 65535.\n"), std::string::npos) << trace.str();
  EXPECT_NE(trace.str().find(" Trace beendet !\n"), std::string::npos) << trace.str();
}

// An administrator changes settings with kdreg while the server runs: the server's stop writes
// back only what it changed itself, so the edits stay; a language given with "-l=" is stored.
TEST_F(HeadlessProgram, SettingsEditedWhileServingSurviveTheStop) {
  constexpr const char* kKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_HEADLESS_SERVER";
  struct Value {
    const char* name;
    const char* text;  // null: missing
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<Value> before;  // in the store at the start
    std::vector<Value> edited;  // written while the server runs
    std::vector<Value> after;   // in the store once it stopped
  };
  // The case table keeps c_str pointers into these strings, which stay valid because the strings
  // outlive the table.
  const std::string logA = (root / "a.txt").string(), logB = (root / "b.txt").string();
  const Case cases[] = {
      {"edits of every value",
       {},
       {{"LanguageExtension", "GER"}, {"TraceFlags", "1"}, {"LogFile", logA.c_str()}},
       {{"LanguageExtension", "ENG"}, {"TraceFlags", "9"}, {"LogFile", logB.c_str()}},
       {{"LanguageExtension", "ENG"}, {"TraceFlags", "9"}, {"LogFile", logB.c_str()}}},
      {"a value added while serving, the others missing",
       {},
       {},
       {{"TraceFlags", "3"}},
       {{"LanguageExtension", "GER"}, {"TraceFlags", "3"}, {"LogFile", ""}}},
      {"-l= stored, an edit of another value kept",
       {"-l=ENG"},
       {{"LanguageExtension", "GER"}, {"TraceFlags", "0"}},
       {{"TraceFlags", "5"}},
       {{"LanguageExtension", "ENG"}, {"TraceFlags", "5"}, {"LogFile", ""}}},
      // The language of the command line is the one stored, whatever was edited meanwhile.
      {"-l= wins over an edit of the language",
       {"-l=GER"},
       {{"LanguageExtension", "GER"}},
       {{"LanguageExtension", "ENG"}},
       {{"LanguageExtension", "GER"}, {"TraceFlags", "0"}, {"LogFile", ""}}},
  };
  // TraceFlags is stored as an integer and every other value as a string; an ASSERT failure inside
  // the lambda only returns from the lambda.
  const auto put = [&](const std::vector<Value>& values) {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(kKey, true), ERROR_SUCCESS);
    for (const Value& v : values) {
      if (std::string(v.name) == "TraceFlags") ASSERT_EQ(reg.WriteInteger(v.name, std::stoi(v.text)), ERROR_SUCCESS);
      else ASSERT_EQ(reg.WriteString(v.name, v.text), ERROR_SUCCESS);
    }
  };
  // The key is deleted first so values from the previous case cannot leak in; the second case
  // starts with no key at all, and the language then comes back as GER and LogFile as empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      TRegistrySettings reg;
      reg.DeleteKey(kKey);
    }
    if (!c.before.empty()) put(c.before);
    std::string log;
    // The edits run inside whileServing, so they land after the list is served and before SIGTERM,
    // which is the window the server's own write must not overwrite.
    EXPECT_EQ(Run(c.args, true, log, [&] { put(c.edited); }), 0) << log;
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKeyReadOnly(kKey), ERROR_SUCCESS);
    for (const Value& v : c.after) {
      // The defaults -1 and "(missing)" make an absent value fail the comparison instead of
      // passing silently.
      if (std::string(v.name) == "TraceFlags") EXPECT_EQ(reg.ReadInteger(v.name, -1), std::stoi(v.text)) << v.name;
      else EXPECT_EQ(reg.ReadString(v.name, "(missing)"), v.text) << v.name;
    }
  }
}

// A trace that cannot be opened says which file and why, after the text it always gave.
TEST_F(HeadlessProgram, FailedTraceStartNamesTheFileAndTheReason) {
  // The parent directory does not exist, so opening the trace fails with the system's "No such
  // file or directory" text.
  const std::string file = (root / "no-such-dir" / "trace.txt").string();
  {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey("SOFTWARE\\KELDOR\\DNC-Server\\KD_HEADLESS_SERVER", true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteString("LogFile", file), ERROR_SUCCESS);
  }
  std::string log;
  EXPECT_EQ(Run({}, true, log, [&] {
              ASSERT_TRUE(WaitForControl(control));
              EXPECT_EQ(AskControlSocket(control, "trace start"),
                        "error: trace not started: " + file + ": No such file or directory\n\n");
              // After the failed start the trace must still be off.
              EXPECT_EQ(AskControlSocket(control, "trace"), "trace: off\n\n");
            }),
            0);
}

TEST_F(HeadlessProgram, ASecondServerOfTheNameEndsWithTheReasonAndTheFirstServesOn) {
  std::string log;
  EXPECT_EQ(Run({}, true, log, [&] {
              ASSERT_TRUE(WaitForControl(control));
              TestProgram second;
              ASSERT_TRUE(Launch({}, "second.txt", second));
              // The second copy is waited for without a signal; it finds the first server's
              // command list and must end with exit code 1.
              EXPECT_EQ(Finish(second, false), 1) << "a service that cannot serve ends as a failed start";
              const std::string said = Log("second.txt");
              EXPECT_NE(said.find("dnctest: not serving: the command list KD_HEADLESS_SERVER_CMD_MAP exists: another "
                                  "server of the name KD_HEADLESS_SERVER is running"),
                        std::string::npos)
                  << said;
              // The first still answers, and its socket file is still there.
              EXPECT_EQ(AskControlSocket(control, "state"),
                        "server: KD_HEADLESS_SERVER\nstate: gestartet\nstatus: \nstatistics: enabled\n\n");
            }),
            0);
}

// No XYZ language file exists, so the program never serves and is waited for without a signal.
TEST_F(HeadlessProgram, MissingLanguageFileEndsWithAnError) {
  std::string log;
  EXPECT_EQ(Run({"-l=XYZ"}, false, log), 1);
  EXPECT_NE(log.find("Error while loading the Text File !!!"), std::string::npos) << log;
}

// With "-i" the program ends with 0 without serving, so no signal is sent.
TEST_F(HeadlessProgram, InstallOptionEndsAtOnce) {
  std::string log;
  EXPECT_EQ(Run({"-i"}, false, log), 0);
}

}  // namespace
