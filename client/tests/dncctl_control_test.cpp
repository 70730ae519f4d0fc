// dncctl status, stat and trace against a server program run headless (core's test program:
// server KD_HEADLESS_SERVER, every DNC telegram Ok and counted as a command, language text 45
// "gestartet"), and what dncctl makes of every kind of reply. Expected texts follow the protocol
// in core/control_socket.h and the output rules in client/dncctl_control.h.

#include "client/dncctl_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "client/dnc_client.h"
#include "core/control_socket.h"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

// The server name the headless program serves under. SetUp registers it, and every step addresses
// it.
constexpr const char* kServer = "KD_HEADLESS_SERVER";

struct CtlRun {
  int code;
  std::string out;
  std::string err;
};

// Runs dncctl through the shell; env is put before it (VAR=value ...).
CtlRun RunDncctl(const std::string& args, const std::string& env = "") {
  // Each run's standard error goes to its own file, named by process id and a running count, so
  // runs never read each other's output.
  static int counter = 0;
  const fs::path err = fs::temp_directory_path() / ("dncctl-control-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(counter++) + "-err");
  // The env assignments prefix the command, so they hold for this dncctl only. Standard input
  // comes from /dev/null, so dncctl can never wait on a terminal. Standard output is read through
  // the pipe and standard error through the file.
  const std::string cmd = env + " " + BuiltProgram("dncctl") + " " + args + " </dev/null 2>" + err.string();
  CtlRun r{-1, "", ""};
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    // -1 stands for "not run" or "ended by a signal". Neither equals any expected exit code.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Read even when popen failed. A missing file then gives an empty err.
  std::ifstream f(err, std::ios::binary);
  r.err.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  fs::remove(err);
  return r;
}

// A socket file at path: listening (and never answering) or left behind by a dead server.
int SocketAt(const std::string& path, bool listening) {
  // bind creates the socket file. Closed without listen, the file stays with nobody behind it,
  // like a dead server's. Listening but never accepting, connections queue and no reply ever
  // comes. strncpy stops one byte short, and the zeroed address keeps the path terminated.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << path;
  if (listening) {
    listen(fd, 4);
    return fd;
  }
  close(fd);
  return -1;
}

class DncctlControl : public ::testing::Test {
 protected:
  // Builds an install tree: BIN/dnctest is the headless program, and KD_TXT/dnctest.GER holds 49
  // quoted texts. Text 45, "gestartet", is what status later shows as the state. DNC_RUNTIME_DIR
  // is set before the server starts, so the server inherits it and dncctl runs see the same
  // directory. The registry entry gives the server a log file for trace.
  void SetUp() override {
    root = fs::temp_directory_path() / (ns.Prefix() + "-ctlinstall");
    fs::create_directories(root / "BIN");
    fs::create_directories(root / "KD_TXT");
    fs::copy_file(HEADLESS_FORM_PROGRAM, root / "BIN" / "dnctest");
    std::ofstream f(root / "KD_TXT" / "dnctest.GER");
    for (int i = 0; i <= 48; ++i) f << "\"" << (i == 45 ? std::string("gestartet") : "T" + std::to_string(i)) << "\"\n";
    f.close();
    fs::create_directories(root / "run");
    setenv("DNC_RUNTIME_DIR", (root / "run").c_str(), 1);  // for the server and for dncctl
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(std::string(kServerKeyBase) + kServer, true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteString("LogFile", (root / "trace.txt").string()), ERROR_SUCCESS);
  }
  void TearDown() override {
    StopServer();
    unsetenv("DNC_RUNTIME_DIR");
    fs::remove_all(root);
  }

  // Waits until both the command channel is alive and the control socket file exists, polling up
  // to 1000 times every 10 ms. Checking only the channel could start dncctl before the socket is
  // there.
  void StartServer() {
    ASSERT_TRUE(server.Start((root / "BIN" / "dnctest").string(), {}, (root / "server.log").string()));
    const std::string control = ControlSocketPath(kServer);
    bool up = false;
    for (int t = 0; t < 1000 && !up; ++t) {
      up = dnc_client_server_alive(kServer) && fs::is_socket(control);
      if (!up) Sleep(10);
    }
    ASSERT_TRUE(up) << "server with control socket";
  }
  void StopServer() { server.Stop(SIGTERM, 10000); }

  ScopedTestNamespace ns;
  fs::path root;
  TestProgram server;
};

// err defaults to empty, so a step that expects success also asserts that nothing was written to
// standard error.
struct Step {
  std::string args;
  int code;
  std::string out;
  std::string err = "";
};

// Steps run in order and share the server's state, so a trace start in one step is what a later
// "trace" shows.
void RunSteps(const std::vector<Step>& steps, const std::string& env = "") {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args);
    const CtlRun r = RunDncctl(s.args, env);
    EXPECT_EQ(r.code, s.code);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, s.err);
  }
}

// The empty status line is the status text this server reports. trace start without a kind goes
// through the control socket, which picks dnc.
TEST_F(DncctlControl, StatusStatAndTraceShowTheServersAnswers) {
  StartServer();
  const std::string s = "-s KD_HEADLESS_SERVER ";
  RunSteps({
      {s + "status", 0, "server: KD_HEADLESS_SERVER\nstate: gestartet\nstatus: \nstatistics: enabled\n"},
      {s + "stat", 0, "commands: 0\nrepeats: 0\nerrors: 0\n"},
      {s + "trace", 0, "trace: off\n"},
      {s + "trace start dnc", 0, "ok\n"},
      {s + "trace", 0, "trace: dnc\n"},
      {s + "trace stop", 0, "ok\n"},
      {s + "trace", 0, "trace: off\n"},
      // Without a kind, but with a control socket: the socket starts the first kind.
      {s + "trace start", 0, "ok\n"},
      {s + "trace", 0, "trace: dnc\n"},
      {s + "trace stop", 0, "ok\n"},
  });
  // A command through the channel counts.
  EXPECT_EQ(RunDncctl(s + "info").code, 0);
  // info goes through the command channel. The headless server counts every DNC telegram as a
  // command, so stat moves from 0 to 1.
  RunSteps({{s + "stat", 0, "commands: 1\nrepeats: 0\nerrors: 0\n"}});
}

// Every object starts with server and command. Success adds the answered fields or "result". An
// error adds "error" and "exit", with exit code 1 here as well.
TEST_F(DncctlControl, JsonObjects) {
  StartServer();
  const std::string s = "-s KD_HEADLESS_SERVER --json ";
  const std::string head = "{\"server\":\"KD_HEADLESS_SERVER\",\"command\":";
  RunSteps({
      {s + "status", 0,
       head + "\"status\",\"state\":\"gestartet\",\"status_text\":\"\",\"statistics\":\"enabled\"}\n"},
      {s + "stat", 0, head + "\"stat\",\"commands\":0,\"repeats\":0,\"errors\":0}\n"},
      {s + "trace", 0, head + "\"trace\",\"trace\":\"off\"}\n"},
      {s + "trace start dnc", 0, head + "\"trace start\",\"result\":\"ok\"}\n"},
      {s + "trace", 0, head + "\"trace\",\"trace\":\"dnc\"}\n"},
      {s + "trace stop", 0, head + "\"trace stop\",\"result\":\"ok\"}\n"},
      {s + "trace start udp", 1, head + "\"trace start\",\"error\":\"unknown trace kind, kinds: dnc\",\"exit\":1}\n"},
  });
}

// Usage errors exit 2 with the help hint. Words dncctl accepts but this server lacks reach the
// server and come back as "unknown request", exit 1.
TEST_F(DncctlControl, ErrorAnswersAndUsageErrors) {
  StartServer();
  const std::string s = "-s KD_HEADLESS_SERVER ";
  const std::string again = "try 'dncctl --help'\n";
  RunSteps({
      {s + "trace start udp", 1, "", "dncctl: KD_HEADLESS_SERVER: unknown trace kind, kinds: dnc\n"},
      {s + "status now", 2, "", "dncctl: status takes no arguments\n" + again},
      {s + "stat 1", 2, "", "dncctl: stat takes nothing, 'card' or 'clear'\n" + again},
      // The requests a server's own window adds: this server has none, dncctl checks only the words.
      {s + "stat card", 1, "", "dncctl: KD_HEADLESS_SERVER: unknown request\n"},
      {s + "checksum", 1, "", "dncctl: KD_HEADLESS_SERVER: unknown request\n"},
      {s + "debug start", 1, "", "dncctl: KD_HEADLESS_SERVER: unknown request\n"},
      {s + "trace mode read on", 1, "", "dncctl: KD_HEADLESS_SERVER: unknown request\n"},
      {s + "checksum maybe", 2, "", "dncctl: checksum needs nothing, 'on' or 'off'\n" + again},
      {s + "debug on", 2, "", "dncctl: debug needs nothing, 'start' or 'stop'\n" + again},
      {s + "trace mode read", 2, "", "dncctl: trace mode needs nothing, 'errors-only' or 'ITEM on|off'\n" + again},
      {s + "trace mode 'read on' off", 2, "",
       "dncctl: trace mode needs nothing, 'errors-only' or 'ITEM on|off'\n" + again},
      {s + "trace sideways", 2, "", "dncctl: trace needs nothing, 'start [KIND]' or 'stop'\n" + again},
      {s + "trace stop now", 2, "", "dncctl: trace needs nothing, 'start [KIND]' or 'stop'\n" + again},
      {s + "trace start dnc udp", 2, "", "dncctl: trace needs nothing, 'start [KIND]' or 'stop'\n" + again},
      // A kind must not smuggle a second request into the line.
      {s + "trace start 'dnc stop'", 2, "", "dncctl: trace start: 'dnc stop' is not a trace kind\n" + again},
  });
  // Trace must still be off. No step above, including the quoted 'dnc stop', got a trace start
  // through.
  RunSteps({{s + "trace", 0, "trace: off\n"}});
}

TEST_F(DncctlControl, TraceStartWithoutKindUsesTheChannelWhenThereIsNoControlSocket) {
  StartServer();
  const std::string elsewhere = "DNC_RUNTIME_DIR=" + (root / "elsewhere").string();
  const std::string s = "-s KD_HEADLESS_SERVER ";
  // The other runtime directory hides the control socket. dncctl then falls back to the command
  // channel and prints the channel's status answer.
  RunSteps({{s + "trace start", 0, "status: Ok (0)\n"}}, elsewhere);
  // With the normal directory, trace reports dnc, so the channel's start reached the same server.
  RunSteps({{s + "trace", 0, "trace: dnc\n"}});
  // The other control commands have no channel to fall back on. The server serves, so the
  // runtime directory is what to look at.
  const std::string elsewhereDir = (root / "elsewhere").string();
  const std::string why = "dncctl: KD_HEADLESS_SERVER: server has no control socket (it serves commands; no control "
                          "socket at " + elsewhereDir + "/" + ns.Prefix() + ".KD_HEADLESS_SERVER.ctl)\n"
                          "dncctl: hint: status, stat and trace need a server program that opens one (dncsim has "
                          "none), with the same object prefix '" + ns.Prefix() + "' (DNC_OBJECT_PREFIX), runtime "
                          "directory " + elsewhereDir + " (DNC_RUNTIME_DIR)\n";
  RunSteps({{s + "trace stop", 3, "", why}, {s + "trace start dnc", 3, "", why}}, elsewhere);
}

// No server is started. The three names show three different absences: no socket file (KD_NOBODY),
// a file nobody listens on (KD_DEAD), and a registered server that never ran. KD_MUTE accepts but
// stays silent, so with -t 100 it ends in exit 4.
TEST_F(DncctlControl, NoServerAndNoAnswer) {
  const std::string runDir = (root / "run").string();
  const std::string run = runDir + "/" + ns.Prefix();
  SocketAt(run + ".KD_DEAD.ctl", false);
  const int mute = SocketAt(run + ".KD_MUTE.ctl", true);  // takes connections, never answers
  const std::string where = "object prefix '" + ns.Prefix() + "' (DNC_OBJECT_PREFIX), runtime directory " + runDir +
                            " (DNC_RUNTIME_DIR)";
  const std::string lookedIn = "dncctl looks in the registry " + ns.RegistryDir() + " (DNC_REGISTRY_ROOT) with " +
                               where + "; 'dncctl list' shows the registered servers";
  const std::string notRegistered = "dncctl: hint: " + lookedIn + "\n";
  const std::string notServing = "dncctl: hint: start the server; it must run with the same " + where + "\n";
  RunSteps({
      {"-s KD_NOBODY status", 3, "",
       "dncctl: KD_NOBODY: no server of this name is registered (no control socket at " + run + ".KD_NOBODY.ctl)\n" +
           notRegistered},
      {"-s KD_DEAD stat", 3, "",
       "dncctl: KD_DEAD: no server of this name is registered (nobody listens at " + run + ".KD_DEAD.ctl)\n" +
           notRegistered},
      // Registered (by this test's set-up), never started.
      {"-s KD_HEADLESS_SERVER stat", 3, "",
       "dncctl: KD_HEADLESS_SERVER: server not serving (registered, but its command list is not open; no control "
       "socket at " + run + ".KD_HEADLESS_SERVER.ctl)\n" + notServing},
      {"-s KD_NOBODY --json trace", 3,
       "{\"server\":\"KD_NOBODY\",\"command\":\"trace\",\"error\":\"no server of this name is registered\","
       "\"detail\":\"no control socket at " + run + ".KD_NOBODY.ctl\",\"hint\":\"" + lookedIn + "\",\"exit\":3}\n"},
      {"-s KD_MUTE -t 100 status", 4, "", "dncctl: KD_MUTE: no answer in time\n"},
      {"-s KD_MUTE -t 100 --json trace stop", 4,
       "{\"server\":\"KD_MUTE\",\"command\":\"trace stop\",\"error\":\"no answer in time\",\"exit\":4}\n"},
      // Neither a control socket nor a command list: the channel says so.
      {"-s KD_NOBODY trace start", 3, "", "dncctl: KD_NOBODY: no server of this name is registered\n" + notRegistered},
  });
  // Closed only after every step, so KD_MUTE kept accepting connections throughout.
  close(mute);
}

TEST(DncctlControlFormat, EveryKindOfReply) {
  using dncctl::ControlReply;
  using dncctl::ControlResult;
  const auto answer = [](std::vector<std::string> lines) {
    ControlReply r;
    r.result = ControlResult::Answered;
    r.lines = std::move(lines);
    return r;
  };
  // Builds a reply that never reached the server. Only the result and the error text are set, and
  // no lines.
  const auto failed = [](ControlResult result, std::string error) {
    ControlReply r;
    r.result = result;
    r.error = std::move(error);
    return r;
  };
  // Exit code 0 puts the human text on standard output, and any other code puts it on standard
  // error. JSON always goes to standard output. "error: busy" maps to 4, other error answers to 1.
  const struct {
    const char* what;
    std::string command;
    ControlReply reply;
    int code;
    std::string text, json;  // human form (standard output or error), JSON form
  } cases[] = {
      {"counters", "stat", answer({"commands: 12", "repeats: 3", "errors: 0"}), 0,
       "commands: 12\nrepeats: 3\nerrors: 0\n", "{\"server\":\"S\",\"command\":\"stat\",\"commands\":12,\"repeats\":3,\"errors\":0}\n"},
      {"state with a status text", "status",
       answer({"server: S", "state: Shared-Memory-Fehler", "status: GetCommand : ?????", "statistics: disabled"}), 0,
       "server: S\nstate: Shared-Memory-Fehler\nstatus: GetCommand : ?????\nstatistics: disabled\n",
       "{\"server\":\"S\",\"command\":\"status\",\"state\":\"Shared-Memory-Fehler\",\"status_text\":\"GetCommand : ?????\","
       "\"statistics\":\"disabled\"}\n"},
      {"done", "trace stop", answer({"ok"}), 0, "ok\n", "{\"server\":\"S\",\"command\":\"trace stop\",\"result\":\"ok\"}\n"},
      {"error answer", "stat", answer({"error: no statistics"}), 1, "dncctl: S: no statistics\n",
       "{\"server\":\"S\",\"command\":\"stat\",\"error\":\"no statistics\",\"exit\":1}\n"},
      {"main thread busy", "trace", answer({"error: busy"}), 4, "dncctl: S: busy\n",
       "{\"server\":\"S\",\"command\":\"trace\",\"error\":\"busy\",\"exit\":4}\n"},
      {"an empty error answer is still one", "trace", answer({"error: "}), 1, "dncctl: S: \n",
       "{\"server\":\"S\",\"command\":\"trace\",\"error\":\"\",\"exit\":1}\n"},
      // The caller tells what the absence is.
      {"no server", "trace", failed(ControlResult::NoServer, "no control socket at /x"), 3,
       "dncctl: S: told by the caller (no control socket at /x)\n",
       "{\"server\":\"S\",\"command\":\"trace\",\"error\":\"told by the caller\",\"detail\":\"no control socket at "
       "/x\",\"exit\":3}\n"},
      {"time-out", "stat", failed(ControlResult::TimeOut, "no answer in time"), 4, "dncctl: S: no answer in time\n",
       "{\"server\":\"S\",\"command\":\"stat\",\"error\":\"no answer in time\",\"exit\":4}\n"},
      {"other failure", "stat", failed(ControlResult::Failure, "cannot connect to /x: Permission denied"), 5,
       "dncctl: S: cannot connect to /x: Permission denied\n",
       "{\"server\":\"S\",\"command\":\"stat\",\"error\":\"cannot connect to /x: Permission denied\",\"exit\":5}\n"},
      // Status texts come in the server's code page: D6 is O with diaeresis, U+00D6, C3 96.
      {"a status text in the code page", "status", answer({"server: S", "state: T", "status: \xD6" "ffnen", "statistics: enabled"}),
       0, "server: S\nstate: T\nstatus: \xC3\x96" "ffnen\nstatistics: enabled\n",
       "{\"server\":\"S\",\"command\":\"status\",\"state\":\"T\",\"status_text\":\"\xC3\x96" "ffnen\",\"statistics\":"
       "\"enabled\"}\n"},
  };
  // Passed for every case. In the NoServer case, the output takes its error, detail and exit from
  // this value, not from the reply's text: "told by the caller (no control socket at /x)", exit 3.
  dncctl::Failure absent;
  absent.server = "S";
  absent.command = "trace";
  absent.error = "told by the caller";
  absent.detail = "no control socket at /x";
  absent.exit = 3;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const dncctl::ControlOutput human = dncctl::FormatControlReply("S", k.command, k.reply, false, absent);
    EXPECT_EQ(human.code, k.code);
    EXPECT_EQ(k.code == 0 ? human.out : human.err, k.text);
    EXPECT_EQ(k.code == 0 ? human.err : human.out, "");
    const dncctl::ControlOutput json = dncctl::FormatControlReply("S", k.command, k.reply, true, absent);
    EXPECT_EQ(json.code, k.code);
    EXPECT_EQ(json.out, k.json);
    EXPECT_EQ(json.err, "");
  }
}

TEST(DncctlControlFormat, TraceKinds) {
  const struct {
    const char* kind;
    bool ok;
  } cases[] = {{"dnc", true},      {"udp-drv", true}, {"DNC_2", true}, {"", false},
               {"dnc stop", false}, {"dnc\n", false},  {"a/b", false}, {"x123456789012345678901234567890123", false}};
  // Accepted kinds here use letters, digits, '-' and '_'. The empty kind is refused, as are a
  // space, a newline, a '/' and the 34-character name.
  for (const auto& k : cases) EXPECT_EQ(dncctl::IsTraceKind(k.kind), k.ok) << k.kind;
}

}  // namespace
