// The control socket in one process: a form on a THeadlessView whose main loop runs in a thread
// of its own, and clients that talk to the socket by hand. The answers are written out as the
// protocol in core/control_socket.h defines them; language text 45 is "gestartet", 46 "T46".

#include "core/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/fieldbus_server.h"
#include "core/headless_view.h"
#include "core/server_metrics.h"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"

namespace {

namespace fs = std::filesystem;

// The server name; the socket path, the registry key and the "server:" line of the state answer
// all carry it.
constexpr const char* kServer = "KD_CTL_SERVER";
constexpr int kWaitMs = 10000;  // bound of every wait for the socket; never reached when it works

// "gestartet" is language text 45 written by SetUp; the status is empty because nothing was
// posted, and statistics are enabled because CtlServer answers GetStatistic.
const std::string kStateAnswer = "server: KD_CTL_SERVER\nstate: gestartet\nstatus: \nstatistics: enabled\n\n";
// The fixed counters 7, 2 and 1 of CtlServer::GetStatistic; like every answer it ends with an
// empty line.
const std::string kStatAnswer = "commands: 7\nrepeats: 2\nerrors: 1\n\n";
const std::string kUnknown = "error: unknown request\n\n";

// A client by hand.
class Client {
 public:
  // Connects at once; the value-initialised address keeps its last byte zero because at most
  // sizeof sun_path - 1 bytes are copied, so the path stays terminated.
  explicit Client(const std::string& path) : mFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    mConnected = mFd >= 0 && connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (mFd >= 0) close(mFd);
  }
  bool Connected() const { return mConnected; }
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error instead of a
  // SIGPIPE that would end the test process.
  void Write(const std::string& bytes) {
    ASSERT_EQ(send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Half-closes: the server sees the end of input while this client can still read the rest of the
  // answers.
  void EndOfInput() { shutdown(mFd, SHUT_WR); }
  // One answer with its final empty line; what came when the connection ended or nothing came.
  std::string Answer() {
    // Bytes past the first empty line stay in mIn for the next call: with mIn "trace: off\n\nco",
    // end is 10, the 12-byte answer is returned and "co" is kept.
    size_t end;
    while ((end = mIn.find("\n\n")) == std::string::npos && Read()) {
    }
    // The connection ended or stayed silent before an empty line came: whatever arrived is
    // returned, possibly nothing, and the buffer is emptied.
    if (end == std::string::npos) return std::exchange(mIn, std::string());
    std::string answer = mIn.substr(0, end + 2);
    mIn.erase(0, end + 2);
    return answer;
  }
  // Everything until the server closes the connection.
  std::string UntilClosed() {
    while (Read()) {
    }
    return std::exchange(mIn, std::string());
  }

 private:
  // False on end of connection or error; a silence of kWaitMs is recorded as a test failure but
  // not thrown, so the caller returns what it has.
  bool Read() {
    pollfd p{mFd, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) {
      ADD_FAILURE() << "no answer and no end";
      return false;
    }
    char buf[1024];
    const ssize_t n = recv(mFd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    mIn.append(buf, static_cast<size_t>(n));
    return true;
  }

  int mFd;
  bool mConnected = false;
  std::string mIn;
};

// The trace as a transport has it; fixed counters, so that "stat" has known values.
class CtlServer : public TFieldBusServer {
 public:
  // A transport server writing its trace to traceFile, so the trace requests have a file to check.
  explicit CtlServer(const std::string& traceFile) : TFieldBusServer(kServer, 2, nullptr, traceFile.c_str()) {}
  uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS&) override { return ST_OK; }
  // Fixed values that kStatAnswer and the metrics lines expect.
  bool GetStatistic(KD_DNC_STAT_PARS& s) override {
    s.Commands = 7;
    s.Repeats = 2;
    s.Errors = 1;
    return true;
  }
};

// A server without a trace of its own.
class PlainServer : public TDncServer {
 public:
  // A plain TDncServer without a trace; RequestsWithoutStatisticsOrTrace expects its trace start
  // and stop to fail.
  PlainServer() : TDncServer(kServer, 2, nullptr) {}
};

class CtlForm : public TMainFormBase {
 public:
  // plain chooses which of the two servers CreateServer makes.
  CtlForm(TMainFormView& view, std::string program, std::string traceFile, bool plain = false)
      : TMainFormBase(view, TCommandLine(), std::move(program)), mTraceFile(std::move(traceFile)), mPlain(plain) {}
  void CreateServer() override {
    if (mPlain) mpServer = std::make_unique<PlainServer>();
    else mpServer = std::make_unique<CtlServer>(mTraceFile);
  }
  void ConfigureDriver() override {}
  // Reads under kServer, so the TraceFlags that StartForm writes before Start reach the form.
  void ReadSettings() override { ReadCommonSettings(kServer); }
  void WriteSettings() override {}

 private:
  std::string mTraceFile;
  bool mPlain;
};

// The whole file as bytes; a missing file gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ControlSocket : public ::testing::Test {
 protected:
  // An install tree of its own for each test: the program path lies in BIN, and the language file
  // dnctest.GER gets texts 0 to 48 as quoted lines, text 45 "gestartet" and every other one "T"
  // and its number, so text 46 is "T46".
  void SetUp() override {
    root = fs::temp_directory_path() / (ns.Prefix() + "-ctl");
    fs::create_directories(root / "BIN");
    fs::create_directories(root / "KD_TXT");
    std::ofstream f(root / "KD_TXT" / "dnctest.GER");
    for (int i = 0; i <= 48; ++i) f << "\"" << (i == 45 ? std::string("gestartet") : "T" + std::to_string(i)) << "\"\n";
    runDir = root / "run" / "dnc";  // missing: the socket creates it
    // Points the socket into runDir; the expected path follows the rule that PathRule checks.
    setenv("DNC_RUNTIME_DIR", runDir.c_str(), 1);
    path = (runDir / (ns.Prefix() + "." + kServer + ".ctl")).string();
  }
  // The order matters: the socket goes first, then the main loop is asked to close and joined,
  // then the form shuts down, and RunQueued(0) runs what was queued after the loop ended.
  void TearDown() override {
    control.reset();  // before the form shuts down, as the programs do
    if (loop.joinable()) {
      view.RequestClose();
      loop.join();
    }
    if (form) form->Shutdown();
    view.RunQueued(0);
    unsetenv("DNC_RUNTIME_DIR");
    fs::remove_all(root);
  }

  // Starts the form and its main loop in a thread of its own.
  void StartForm(uint32_t traceFlags = 0) {
    // Written only when asked for and before Start, as ReadSettings reads it then.
    if (traceFlags != 0) {
      TRegistrySettings reg;
      ASSERT_EQ(reg.OpenKey(std::string(kServerKeyBase) + kServer, true), ERROR_SUCCESS);
      ASSERT_EQ(reg.WriteInteger("TraceFlags", static_cast<int32_t>(traceFlags)), ERROR_SUCCESS);
    }
    form = std::make_unique<CtlForm>(view, (root / "BIN" / "dnctest").string(), (root / "trace.txt").string());
    ASSERT_TRUE(form->Start());
    // The main loop of the form, run here so that requests taken in the main thread get answered
    // while the test thread acts as the client.
    loop = std::thread([this] {
      while (!view.CloseRequested()) view.RunQueued(-1);
    });
  }
  // Default timeouts unless a test shortens one of them.
  void OpenControl(TControlTimeouts timeouts = {}) {
    control = std::make_unique<TControlSocket>(*form, view, timeouts);
    std::string error;
    ASSERT_TRUE(control->Open(kServer, error)) << error;
  }
  // One connection per request; the answer is everything up to and including the first empty line.
  std::string Ask(const std::string& request) {
    Client c(path);
    EXPECT_TRUE(c.Connected());
    c.Write(request + "\n");
    return c.Answer();
  }
  // Holds the main loop until the returned promise is set.
  std::promise<void> HoldMainLoop() {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    view.RunInMainThread([go] { go.wait(); });
    return release;
  }

  ScopedTestNamespace ns;
  fs::path root, runDir;
  std::string path;
  THeadlessView view{"ctltest"};
  std::unique_ptr<CtlForm> form;
  std::unique_ptr<TControlSocket> control;
  std::thread loop;
};

// All requests go over one connection; surrounding blanks and a CR are dropped, but capitals,
// extra words or an unknown trace word give the unknown answer.
TEST_F(ControlSocket, AnswersEveryRequestOnOneConnection) {
  StartForm();
  OpenControl();
  const std::string help =
      "state               server name, server state, status text, statistics enabled or disabled\n"
      "stat                counters of commands, repeats and errors\n"
      "metrics             the statistics in the Prometheus text format\n"
      "trace               the running trace's kind, or off\n"
      "trace start [KIND]  start a trace; kinds: dnc\n"
      "trace stop          stop the trace\n"
      "help                this list\n\n";
  const struct {
    std::string request, answer;
  } cases[] = {
      {"state", kStateAnswer},
      {"stat", kStatAnswer},
      {"trace", "trace: off\n\n"},
      {"help", help},
      {"  stat \r", kStatAnswer},  // blanks and a CR line end around the word
      {"bogus", kUnknown},
      {"", kUnknown},
      {"STATE", kUnknown},
      {"state now", kUnknown},
      {"trace begin", kUnknown},
      {"trace stop now", kUnknown},
      {"trace start dnc extra", kUnknown},
      {"trace start udp", "error: unknown trace kind, kinds: dnc\n\n"},
  };
  Client c(path);
  ASSERT_TRUE(c.Connected());
  for (const auto& k : cases) {
    c.Write(k.request + "\n");
    EXPECT_EQ(c.Answer(), k.answer) << "request '" << k.request << "'";
  }
}

// Separate connections one after another get the same answers as one connection.
TEST_F(ControlSocket, ClientsOneAfterAnother) {
  StartForm();
  OpenControl();
  const struct {
    const char* request;
    const std::string& answer;
  } cases[] = {{"state", kStateAnswer}, {"stat", kStatAnswer}, {"state", kStateAnswer}};
  for (const auto& k : cases) EXPECT_EQ(Ask(k.request), k.answer) << k.request;
}

// Line ends in the posted text become blanks, "zwei\nZeilen\r" giving "zwei Zeilen ", so the
// status stays on one line and the answer keeps its single empty line at the end.
TEST_F(ControlSocket, StateShowsTheLastStatusTextOnOneLine) {
  StartForm();
  OpenControl();
  const struct {
    std::string posted, line;
  } cases[] = {
      {"SendAnswer : Fehler bei SetEvent", "status: SendAnswer : Fehler bei SetEvent\n"},
      {"zwei\nZeilen\r", "status: zwei Zeilen \n"},
      {"", "status: \n"},
  };
  for (const auto& k : cases) {
    // Queued like the server thread's texts, so it is shown before the request runs.
    form->PostStatusText(k.posted);
    EXPECT_EQ(Ask("state"), "server: KD_CTL_SERVER\nstate: gestartet\n" + k.line + "statistics: enabled\n\n");
  }
}

// The TraceFlags setting, the start request, and the line the trace file must then hold.
struct TraceCase {
  uint32_t traceFlags;
  const char* start;
  const char* startLine;
};

// The request names the case (else CTest shows the record's bytes, pointers included).
void PrintTo(const TraceCase& c, std::ostream* os) { *os << '"' << c.start << '"'; }

class ControlSocketTrace : public ControlSocket, public ::testing::WithParamInterface<TraceCase> {};

// Flags 0 give mode 65535 and flags 3 give mode 0003 in the trace file's start line; stopping
// writes its end line, and a second stop still answers ok.
TEST_P(ControlSocketTrace, StartsAndStopsTheDncTraceWithTheModeOfTheSetting) {
  StartForm(GetParam().traceFlags);
  OpenControl();
  EXPECT_EQ(Ask(GetParam().start), "ok\n\n");
  EXPECT_EQ(Ask("trace"), "trace: dnc\n\n");
  EXPECT_NE(Slurp(root / "trace.txt").find(GetParam().startLine), std::string::npos) << Slurp(root / "trace.txt");
  EXPECT_EQ(Ask("trace stop"), "ok\n\n");
  EXPECT_EQ(Ask("trace"), "trace: off\n\n");
  EXPECT_NE(Slurp(root / "trace.txt").find(" Trace beendet !\n"), std::string::npos);
  EXPECT_EQ(Ask("trace stop"), "ok\n\n") << "stopping no trace is no failure";
}

// One case with the plain start request and no setting, one with the kind named and the setting 3.
INSTANTIATE_TEST_SUITE_P(Modes, ControlSocketTrace,
                         ::testing::Values(TraceCase{0, "trace start", " Trace gestartet : Modus = 65535.\n"},
                                           TraceCase{3, "trace start dnc", " Trace gestartet : Modus = 0003.\n"}));

// In each case the client ends its input and reads until the server closes; 256 bytes of line are
// still read as a request, 257 are too long, and a last request without a line end is still
// answered.
TEST_F(ControlSocket, BadInputIsAnsweredOrCutOffAndTheSocketServesOn) {
  StartForm();
  OpenControl();
  // Every byte value but the line end: one line of 255 bytes, inside the limit, so it is an
  // unknown request, not a cut-off.
  std::string garbage;
  for (int b = 0; b < 256; ++b) {
    if (b != '\n') garbage += static_cast<char>(b);
  }
  const struct {
    const char* what;
    std::string input, reply;  // the client ends its input; the reply runs until the server closes
  } cases[] = {
      {"line of 300 bytes", std::string(300, 'a') + "\n", "error: line too long\n\n"},
      {"300 bytes without a line end", std::string(300, 'a'), "error: line too long\n\n"},
      {"line of 257 bytes", std::string(257, 'a') + "\n", "error: line too long\n\n"},
      {"line of 256 bytes", std::string(256, 'a') + "\n", kUnknown},
      {"every byte but the line end", garbage + "\n", kUnknown},
      {"NUL bytes around a request", std::string("\0stat\0\n", 7), kUnknown},
      {"two requests in one write", "trace\nstat\n", "trace: off\n\n" + kStatAnswer},
      {"a request without a line end", "stat", kStatAnswer},
      {"nothing", "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(path);
    ASSERT_TRUE(c.Connected());
    c.Write(k.input);
    c.EndOfInput();
    EXPECT_EQ(c.UntilClosed(), k.reply) << k.what;
  }
  // After all that input the socket still answers a new client.
  EXPECT_EQ(Ask("state"), kStateAnswer);
}

// Half a request keeps its connection open without holding up another client; the rest completes
// the request later on the same connection.
TEST_F(ControlSocket, ASilentClientDoesNotBlockAnother) {
  StartForm();
  OpenControl();
  Client silent(path);
  ASSERT_TRUE(silent.Connected());
  silent.Write("sta");  // half a request, then nothing
  EXPECT_EQ(Ask("state"), kStateAnswer);
  silent.Write("t\n");
  EXPECT_EQ(silent.Answer(), kStatAnswer);
}

// With idleMs 50 a client that sends nothing is closed with no answer.
TEST_F(ControlSocket, ASilentClientIsClosedWhenItsTimeIsUp) {
  StartForm();
  TControlTimeouts t;
  t.idleMs = 50;
  OpenControl(t);
  Client silent(path);
  ASSERT_TRUE(silent.Connected());
  EXPECT_EQ(silent.UntilClosed(), "");
}

// With mainThreadMs 50 and the main loop held, "trace start" cannot run in time and is answered
// busy.
TEST_F(ControlSocket, ARequestTheMainThreadDoesNotTakeInTimeIsBusyAndNeverRuns) {
  StartForm();
  TControlTimeouts t;
  t.mainThreadMs = 50;
  OpenControl(t);
  std::promise<void> release = HoldMainLoop();
  EXPECT_EQ(Ask("trace start"), "error: busy\n\n");
  release.set_value();
  // The first socket has to go before a new one opens, as a second socket at the same path is
  // refused; the new one waits the default time.
  control.reset();
  OpenControl();  // the usual patience for the look that follows
  // The trace is still off after the loop was released, so the refused start was dropped rather
  // than run late.
  EXPECT_EQ(Ask("trace"), "trace: off\n\n") << "the refused start must not run late";
}

// The socket is destroyed while one request waits for the held main loop: both connections end
// without an answer and the socket file is removed.
TEST_F(ControlSocket, DestructionEndsWaitingRequestsAndConnections) {
  StartForm();
  OpenControl();
  std::promise<void> release = HoldMainLoop();
  Client waiting(path), silent(path);
  ASSERT_TRUE(waiting.Connected());
  ASSERT_TRUE(silent.Connected());
  waiting.Write("state\n");
  control.reset();
  EXPECT_EQ(waiting.UntilClosed(), "");
  EXPECT_EQ(silent.UntilClosed(), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "the socket file goes with the socket";
  // Released only now, so that TearDown can end the main loop.
  release.set_value();
}

// A umask of 022 would take group write away; the modes 0770 and 0660 show they are set regardless
// of it.
TEST_F(ControlSocket, ModesOfTheDirectoryAndTheSocketWhateverTheUmask) {
  StartForm();
  const mode_t old = umask(022);
  OpenControl();
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(runDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// A bound socket whose descriptor was closed leaves its file with no one listening; Open replaces
// it and serves.
TEST_F(ControlSocket, AStaleSocketFileIsReplaced) {
  StartForm();
  fs::create_directories(runDir);
  {  // a socket file whose server is gone
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  ASSERT_TRUE(fs::is_socket(path));
  OpenControl();
  EXPECT_EQ(Ask("state"), kStateAnswer);
}

// The second socket of the same name is refused with the message shown, and the first one's file
// and service stay.
TEST_F(ControlSocket, ASecondLiveServerIsRefusedAndTheFirstServesOn) {
  StartForm();
  OpenControl();
  {
    TControlSocket second(*form, view);
    std::string error;
    EXPECT_FALSE(second.Open(kServer, error));
    EXPECT_EQ(error, path + " is in use by a running server");
  }
  EXPECT_TRUE(fs::is_socket(path)) << "the refused socket leaves the first one's file alone";
  EXPECT_EQ(Ask("state"), kStateAnswer);
}

// A plain file at the socket path is neither removed nor overwritten.
TEST_F(ControlSocket, AFileThatIsNoSocketIsLeftAlone) {
  StartForm();
  fs::create_directories(runDir);
  std::ofstream(path) << "keep me";
  TControlSocket c(*form, view);
  std::string error;
  EXPECT_FALSE(c.Open(kServer, error));
  EXPECT_EQ(error, path + " exists and is not a socket");
  EXPECT_EQ(Slurp(path), "keep me");
}

// Unset and empty DNC_RUNTIME_DIR both fall back to /run/dnc-server; a slash in the name becomes
// an underscore, and the test namespace's prefix comes first.
TEST_F(ControlSocket, PathRule) {
  const struct {
    const char* runtimeDir;  // null: unset
    std::string name, path;
  } cases[] = {
      {nullptr, "KD_UDP_DNC_SERVER", "/run/dnc-server/" + ns.Prefix() + ".KD_UDP_DNC_SERVER.ctl"},
      {"", "KD_UDP_DNC_SERVER", "/run/dnc-server/" + ns.Prefix() + ".KD_UDP_DNC_SERVER.ctl"},
      {"/tmp/x", "KD_UDP_DNC_SERVER", "/tmp/x/" + ns.Prefix() + ".KD_UDP_DNC_SERVER.ctl"},
      {"/tmp/x", "A/B", "/tmp/x/" + ns.Prefix() + ".A_B.ctl"},
  };
  for (const auto& k : cases) {
    if (k.runtimeDir) setenv("DNC_RUNTIME_DIR", k.runtimeDir, 1);
    else unsetenv("DNC_RUNTIME_DIR");
    EXPECT_EQ(ControlSocketPath(k.name), k.path);
  }
}

// Null when it cannot listen; the path it reports is the one SetUp computed.
TEST_F(ControlSocket, OpenControlSocketListensAtThePathOfTheServer) {
  StartForm();
  control = OpenControlSocket(*form, view);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->Path(), path);
  EXPECT_EQ(Ask("stat"), kStatAnswer);
  // A second one of the same server is refused; the program runs on without it.
  EXPECT_EQ(OpenControlSocket(*form, view), nullptr);
}

// The requests against forms whose server failed or has no trace, run directly in this thread.
TEST_F(ControlSocket, RequestsWithoutStatisticsOrTrace) {
  StartForm();  // holds the list, so that the next server of the name cannot start
  THeadlessView otherView("ctltest2");
  const struct {
    bool plain;
    std::string request, answer;
  } cases[] = {
      // The state text tells which part failed, the status line what and where.
      {false, "state",
       "server: KD_CTL_SERVER\nstate: T46\nstatus: the command list KD_CTL_SERVER_CMD_MAP exists: another server "
       "of the name KD_CTL_SERVER is running (or the object's namespace cannot be written)\nstatistics: disabled\n"},
      {false, "stat", "error: no statistics\n"},
      {true, "trace", "trace: off\n"},
      {true, "trace start", "error: trace not started\n"},
      {true, "trace stop", "error: trace not stopped\n"},
  };
  // Each case is a second form on a view of its own: its Start returns true while its server
  // fails, because the first form holds the command list.
  for (const auto& k : cases) {
    CtlForm other(otherView, (root / "BIN" / "dnctest").string(), (root / "other.txt").string(), k.plain);
    ASSERT_TRUE(other.Start());
    std::string answer;
    // ExecuteControlRequest gives the lines without the final empty line, so the answers here end
    // with one line end.
    for (const std::string& line : ExecuteControlRequest(other, otherView, k.request)) answer += line + "\n";
    EXPECT_EQ(answer, k.answer) << k.request;
    other.Shutdown();
  }
}

}  // namespace

namespace {

// ---- metrics ------------------------------------------------------------------------------------

// The server's counters 7, 2, 1, no answers yet, the DNC trace off, its command list free.
const char* const kMetricLines[] = {
    "dnc_server_info{server=\"KD_CTL_SERVER\",program=\"dnctest\"} 1",
    "dnc_link_up 1",
    "dnc_server_thread_running 1",
    "# TYPE dnc_commands_total counter",
    "dnc_commands_total 7",
    "dnc_repeats_total 2",
    "dnc_errors_total 1",
    "dnc_answers_total{status=\"Ok\",code=\"0\"} 0",
    "dnc_answers_total{status=\"FieldbusError\",code=\"10\"} 0",
    "dnc_trace_active{kind=\"dnc\"} 0",
    "dnc_slots_used{state=\"submitted\"} 0",
};

// Each expected line must appear whole, with a line end on both sides; the text starts with the
// HELP line of dnc_server_info.
TEST_F(ControlSocket, MetricsAnswerTheStatisticsInTheTextFormat) {
  StartForm();
  OpenControl();
  const std::string answer = Ask("metrics");
  for (const char* line : kMetricLines) EXPECT_NE(answer.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << answer;
  EXPECT_EQ(answer.rfind("# HELP dnc_server_info ", 0), 0u) << answer;
  // One empty line, the answer's end: the text has none of its own.
  EXPECT_EQ(answer.find("\n\n"), answer.size() - 2);
}

// HTTP/1.0, so the answer ends when the server closes; reads until then or until kWaitMs of
// silence, and gives an empty string when connect fails.
std::string HttpGet(uint16_t port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, kWaitMs) == 1) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return in;
}

// Port 0 lets the system choose and Port reports the choice; the status code sits after "HTTP/1.x"
// at offset 8, /other gives 404, and a taken port or an address text it cannot use makes Open
// fail.
TEST_F(ControlSocket, MetricsEndpointServesTheTextOverHttp) {
  StartForm();
  TMetricsEndpoint endpoint(*form, view);
  std::string error;
  ASSERT_TRUE(endpoint.Open("127.0.0.1", 0, error)) << error;
  ASSERT_NE(endpoint.Port(), 0);
  const std::string ok = HttpGet(endpoint.Port(), "/metrics");
  EXPECT_EQ(ok.compare(0, 7, "HTTP/1."), 0) << ok;
  EXPECT_EQ(ok.substr(8, 5), " 200 ") << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << ok;
  for (const char* line : kMetricLines) EXPECT_NE(ok.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  const std::string missing = HttpGet(endpoint.Port(), "/other");
  EXPECT_EQ(missing.substr(8, 5), " 404 ") << missing;
  TMetricsEndpoint second(*form, view);
  EXPECT_FALSE(second.Open("127.0.0.1", endpoint.Port(), error));  // the port is taken
  EXPECT_FALSE(second.Open("localhost:x", 0, error));
}

// Label values escape backslash, quote and line end; help texts escape only backslash and line end
// and keep quotes.
TEST(MetricsText, EscapesLabelValuesAndHelpTexts) {
  const struct {
    std::string in, label, help;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"x\"", "say \\\"x\\\"", "say \"x\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelpText(c.in), c.help) << c.in;
  }
}

}  // namespace
