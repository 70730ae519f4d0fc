// dnc485 end to end: dnc485sim plays the modules on a pseudo-terminal, kddnccom drives it (started
// by the server through its service KD_485Com), dnc485 runs headless, and the test is a client
// through the client library, with a registry root and object prefix of its own. An answer holds
// Control and CNC as sent, the bus address (axis + 2) the server wrote back, the answering axis
// the module gave, the type, the driver flag 0, and the module's answer data.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/tests/record_steps.h"
#include "platform/registry_settings.h"
#include "platform/service_manager.h"
#include "platform/tests/process_harness.h"
#include "platform/tests/test_support.h"

namespace {

using namespace dnc_steps;
namespace fs = std::filesystem;

constexpr const char* kServer = "KD_485_DNC_SERVER";
constexpr const char* kDriverKey = "SYSTEM\\CurrentControlSet\\Services\\KD_485Com";
constexpr uint32_t kSubmitMs = 30000;  // far above any exchange here; only a hang reaches it
constexpr int kStartMs = 30000;        // sanitized builds start slowly

// The head of an answered DNC command and its answer data at record 8.
std::vector<At> Answer(uint8_t axis, uint8_t type, const Bytes& data = {}) {
  std::vector<At> a = {{2, {0, 1, static_cast<uint8_t>(axis + 2), axis, type, 0}}};
  if (!data.empty()) a.push_back({8, data});
  return a;
}

class Dnc485Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mDir);
    mOldDir = fs::current_path();
    fs::current_path(mDir);  // the server writes the driver trace's files into its current directory
    setenv("DNC_DRIVER_DIR", fs::path(BuiltProgram("kddnccom")).parent_path().c_str(), 1);
  }

  void TearDown() override {
    mClient.Close();
    if (mServer.Running()) {
      EXPECT_EQ(mServer.Stop(SIGTERM), 0) << "dnc485 did not stop cleanly:\n" << mServer.Log();
    }
    ServiceControl(SERVICE_STOP);  // in case the server did not stop it
    if (mSim.Running()) {
      EXPECT_EQ(mSim.Stop(SIGTERM), 0) << mSim.Log();
    }
    if (mOtherSim.Running()) mOtherSim.Stop(SIGTERM);
    unsetenv("DNC_DRIVER_DIR");
    fs::current_path(mOldDir);
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }

  // Starts or stops the driver's service as an administrator would; the error code.
  DWORD ServiceControl(DWORD right) { return ControlTestService("KD_485Com", right); }

  // The driver's process, found by its command line among this namespace's processes.
  pid_t DriverPid() const { return NamespaceProgramPid("kddnccom", mNs.Prefix()); }

  void StartSim(const std::vector<std::string>& faults = {}) {
    std::vector<std::string> args{"--axes", "1:1-3", "--register", "KD_485Com"};
    for (const std::string& f : faults) args.insert(args.end(), {"--fault", f});
    ASSERT_TRUE(mSim.Start(BuiltProgram("dnc485sim"), args, (mDir / "sim.log").string(), {.dieWithParent = true}))
        << "dnc485sim not found in the build tree";
    ASSERT_TRUE(mSim.WaitForLog("serving until SIGINT or SIGTERM\n", kStartMs)) << mSim.Log();
  }

  // dnc485 with ARGS until it ends by itself: its exit code; its log in `log`.
  int RunServerOnce(const std::vector<std::string>& args, std::string& log) {
    const fs::path path = mDir / ("dnc485-once" + std::to_string(++mServerRuns) + ".log");
    return RunToEnd(BuiltProgram("dnc485"), args, path.string(), kStartMs, log);
  }

  void StartServer() {
    ASSERT_TRUE(mServer.Start(BuiltProgram("dnc485"), {"--headless"},
                              (mDir / ("dnc485-" + std::to_string(++mServerRuns) + ".log")).string()))
        << "dnc485 not found in the build tree";
    ASSERT_TRUE(mServer.WaitUntil([] { return dnc_client_server_alive(kServer); }, kStartMs))
        << "dnc485 did not start serving:\n" << mServer.Log();
    ASSERT_EQ(mClient.Open(kServer), DNC_CLIENT_OK);
  }

  // The line, the service installed with "-i", the server (which starts the driver).
  void StartAll(const std::vector<std::string>& faults = {}) {
    ASSERT_NO_FATAL_FAILURE(StartSim(faults));
    std::string log;
    ASSERT_EQ(RunServerOnce({"--headless", "-i"}, log), 0) << log;
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  std::string Control(const std::string& request) {
    return AskControlSocket(
        std::string(std::getenv("DNC_RUNTIME_DIR")) + "/" + std::getenv("DNC_OBJECT_PREFIX") + "." + kServer + ".ctl",
        request);
  }

  void Run(const std::vector<Step>& steps) { RunSteps(mClient, steps, kSubmitMs); }

  // Terminal In until `count` bytes came or 2 s passed.
  std::string TerminalText(size_t count) {
    std::string seen;
    for (int i = 0; i < 100 && seen.size() < count; ++i) {
      dnc::Record in = Make(CMD_TERMINAL_IN, {{2, {1, 1}}, {4, U16(272)}});
      EXPECT_EQ(mClient.Submit(in, kSubmitMs), DNC_CLIENT_OK);
      EXPECT_EQ(in[1], ST_OK);
      seen.append(reinterpret_cast<const char*>(&in[8]), in[6] | (in[7] << 8));
      if (seen.size() < count) usleep(20000);
    }
    return seen;
  }

  ScopedTestNamespace mNs;  // the processes inherit its prefix, registry root and runtime directory
  fs::path mDir = fs::temp_directory_path() / (mNs.Prefix() + "-dnc485");
  fs::path mOldDir;
  TestProgram mSim;
  TestProgram mOtherSim;  // a second line the driver can be moved to
  TestProgram mServer;
  int mServerRuns = 0;
  dnc::Client mClient;
};

TEST_F(Dnc485Processes, EveryDncTypeGoesOverTheLine) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  std::vector<Step> steps;
  for (const TypeCase& c : EveryType()) {
    const uint8_t axis = c.request[4], type = c.request[6];
    steps.push_back({c.what, c.request, ST_OK, Answer(axis, type, c.data)});
  }
  steps.push_back({"axis 9 has no module", ModeRead(1, 9), ST_TIME_OUT, {}});
  steps.push_back({"DNC type 14: the driver takes no such block", Dnc(1, 1, 14, 0, 0), ST_TIME_OUT, {}});
  Run(steps);
  // The handles go to axis 2; the terminal is that of the module addressed last, axis 1 here.
  const std::vector<Step> handles = HandleSteps();
  Run({handles[0], handles[1], {"a block to axis 1", ModeRead(1, 1), ST_OK, Answer(1, LeseStatus, {0, 1, 1})},
       handles[2]});
  // The prompt and the echo of the last step, which come at the line's pace.
  const Bytes& expected = handles[3].answer[1].bytes;
  EXPECT_EQ(TerminalText(expected.size()), std::string(expected.begin(), expected.end()));
  EXPECT_EQ(Control("stat").rfind("commands: ", 0), 0u);
}

TEST_F(Dnc485Processes, TerminalTrafficGoesToTheModuleAddressedLast) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const Bytes line = Cat({Text("G1"), {0}, Text("zz")});
  Run({{"a block to axis 2 makes it the terminal module", ModeRead(1, 2), ST_OK, Answer(2, LeseStatus, {0, 1, 1})},
       {"Terminal Out", Make(CMD_TERMINAL_OUT, {{2, {1, 2}}, {4, U16(5)}, {8, line}}), ST_OK, {{6, U16(2)}}},
       {"Term Bin Out of a carriage return", Make(CMD_TERM_BIN_OUT, {{2, {1, 2}}, {4, U16(1)}, {8, {'\r'}}}), ST_OK,
        {{6, U16(1)}}}});
  // The echo comes back at the line's pace: poll until the line is complete.
  // The prompt, the echo of "G1" and the line's end CR LF, then the next prompt.
  const std::string seen = TerminalText(std::string("C1A2> G1\r\nC1A2> ").size());
  EXPECT_EQ(seen, "C1A2> G1\r\nC1A2> ");
}

TEST_F(Dnc485Processes, ASystemLoadThroughTheLoaderAndItsReadBack) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const Bytes code = SystemCode();
  const Bytes first = Part(code, 0, 128), second = Part(code, 128, 128);
  Run({
      {"InitSysLoad of 1:2: remote mode", Make(CMD_INIT_SYS_LOAD, {{2, {1, 2}}}), ST_OK, {}, true},
      {"StartSysLoad", Make(CMD_START_SYS_LOAD, {{2, {1, 2}}}), ST_OK, {}, true},
      {"ClearSysBlock at 0x20000", Make(CMD_CLEAR_SYS_BLOCK, {{2, {1, 2}}, {4, U32(0x20000)}}), ST_OK, {}, true},
      {"ClearSysBlock at 0x20080", Make(CMD_CLEAR_SYS_BLOCK, {{2, {1, 2}}, {4, U32(0x20080)}}), ST_OK, {}, true},
      {"GetSysBlock of the cleared sector", SysBlock(CMD_GET_SYS_BLOCK, 2, 0x20000, 128), ST_OK, {{10, Fill(128, 0xFF)}}},
      {"SendSysBlock of 128 bytes at 0x20000", SysBlock(CMD_SEND_SYS_BLOCK, 2, 0x20000, 128, first), ST_OK, {}, true},
      {"SendSysBlock of 128 bytes at 0x20080", SysBlock(CMD_SEND_SYS_BLOCK, 2, 0x20080, 128, second), ST_OK, {}, true},
      {"GetSysBlock from the loader at 0x20000", SysBlock(CMD_GET_SYS_BLOCK, 2, 0x20000, 128), ST_OK, {{10, first}}},
      {"GetSysBlock from the loader at 0x20080", SysBlock(CMD_GET_SYS_BLOCK, 2, 0x20080, 128), ST_OK, {{10, second}}},
      {"SendSysBlock of 257 bytes is more than a loader block", SysBlock(CMD_SEND_SYS_BLOCK, 2, 0x20000, 257), ST_ILL_LEN,
       {}, true},
      {"ExitSysLoad with Reset 2: mode 0", Make(CMD_EXIT_SYS_LOAD, {{2, {1, 2, 2, 0x77}}}), ST_OK, {{5, {0}}}},
      {"1:2 runs its firmware in mode 0", ModeRead(1, 2), ST_OK, Answer(2, LeseStatus, {0, 1, 0})},
      {"GetSysBlock of 200 bytes by DNC dump reads", SysBlock(CMD_GET_SYS_BLOCK, 2, 0x20000, 200), ST_OK,
       {{10, Part(code, 0, 200)}}},
  });
}

TEST_F(Dnc485Processes, AKilledDriverFailsTheCommandsUntilItsServiceIsStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  Run({{"before", ModeRead(1, 1), ST_OK, Answer(1, LeseStatus, {0, 1, 1})}});
  const pid_t driver = DriverPid();
  ASSERT_GT(driver, 0) << "the server started kddnccom through the service";
  ASSERT_EQ(kill(driver, SIGKILL), 0);
  Run({{"the driver died", ModeRead(1, 1), ST_TIME_OUT, {}},
       {"terminal traffic meanwhile", Make(CMD_TERMINAL_IN, {{2, {1, 1}}, {4, U16(10)}}), ST_UNDEF, {}}});
  // The dead driver's port lock goes with its process; the service starts it anew.
  ASSERT_TRUE(mServer.WaitUntil([&] { return ServiceControl(SERVICE_START) == ERROR_SUCCESS; }, kStartMs));
  Run({{"back", ModeRead(1, 1), ST_OK, Answer(1, LeseStatus, {0, 1, 1})}});
  EXPECT_TRUE(dnc_client_server_alive(kServer));
}

TEST_F(Dnc485Processes, BothTracesThroughTheControlSocket) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  // The control socket opens after the command channel.
  ASSERT_TRUE(mServer.WaitUntil([&] { return !Control("state").empty(); }, kStartMs)) << mServer.Log();
  EXPECT_EQ(Control("trace start dnc"), "ok\n\n");
  EXPECT_EQ(Control("trace start driver-cyclic"), "ok\n\n");
  EXPECT_EQ(Control("trace"), "trace: dnc driver-cyclic\n\n");
  Run({{"traced", ModeRead(1, 3), ST_OK, Answer(3, LeseStatus, {0, 1, 1})}});
  EXPECT_EQ(Control("trace stop driver"), "ok: TRACELOG.BIN, TRACELOG.TXT\n\n");
  EXPECT_EQ(Control("trace"), "trace: dnc\n\n");
  const std::string text = ReadFile(mDir / "TRACELOG.TXT");
  EXPECT_EQ(text.rfind("Normaler Trace !", 0), 0u) << "a cyclic recording that did not wrap:\n" << text;
  EXPECT_NE(text.find("Starte Senden von DNC-Block.\n"), std::string::npos) << text;
  EXPECT_EQ(Control("trace stop"), "ok\n\n");
  EXPECT_EQ(Control("trace"), "trace: off\n\n");
  mClient.Close();
  ASSERT_EQ(mServer.Stop(SIGTERM), 0) << mServer.Log();
  // Beside the program (the build tree's BIN/), as the window's trace would be.
  const fs::path dncTrace = fs::path(BuiltProgram("dnc485")).parent_path() / "RS485DncTrace.Txt";
  const std::string dnc = ReadFile(dncTrace);
  std::error_code ec;
  fs::remove(dncTrace, ec);
  EXPECT_NE(dnc.find("LeseStatus"), std::string::npos) << dnc;
  EXPECT_EQ(DriverPid(), -1) << "the server stops its driver's service when it ends";
}

// The port configuration without a window: the driver moves from the first line to the second,
// and the server, started again, serves through it while the first line is gone.
TEST_F(Dnc485Processes, TheDriverMovesToAnotherLineThroughTheControlSocket) {
  const fs::path otherPath = mDir / "other.path";
  ASSERT_TRUE(mOtherSim.Start(BuiltProgram("dnc485sim"), {"--axes", "1:1-3", "--path-file", otherPath.string()},
                              (mDir / "other-sim.log").string(), {.dieWithParent = true}));
  ASSERT_TRUE(mOtherSim.WaitForLog("serving until SIGINT or SIGTERM\n", kStartMs)) << mOtherSim.Log();
  ASSERT_NO_FATAL_FAILURE(StartSim());
  std::string first, other = ReadFile(otherPath);
  ASSERT_FALSE(other.empty());
  other.pop_back();  // the line's end
  {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKeyReadOnly("SYSTEM\\CurrentControlSet\\Services\\KD_485Com"), ERROR_SUCCESS);
    first = reg.ReadString("UseController");
    TRegistrySettings server;
    ASSERT_EQ(server.OpenKey("SOFTWARE\\KELDOR\\DNC-Server\\KD_485_DNC_SERVER", true), ERROR_SUCCESS);
    ASSERT_EQ(server.WriteString("SerialPorts", first + " " + other), ERROR_SUCCESS);
  }
  std::string log;
  ASSERT_EQ(RunServerOnce({"--headless", "-i"}, log), 0) << log;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(mServer.WaitUntil([&] { return !Control("state").empty(); }, kStartMs)) << mServer.Log();
  // Text 81 of the German file, the machine's own ports, then both lines by their paths; the first
  // holds the driver.
  const std::string ports = Control("ports");
  EXPECT_EQ(ports.rfind("0: (keine Schnittstelle)\n", 0), 0u) << ports;
  EXPECT_NE(ports.find(": " + first + " *\n"), std::string::npos) << ports;
  EXPECT_NE(ports.find(": " + other + "\n"), std::string::npos) << ports;
  EXPECT_EQ(Control("port bind 99"), "error: no such port\n\n");
  EXPECT_EQ(Control("port bind " + other), "ok: " + other + "\n\n");
  {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKeyReadOnly("SYSTEM\\CurrentControlSet\\Services\\KD_485Com"), ERROR_SUCCESS);
    EXPECT_EQ(reg.ReadString("UseController"), other);
  }
  EXPECT_EQ(mSim.Stop(SIGTERM), 0) << mSim.Log();  // the first line is gone
  mClient.Close();
  ASSERT_TRUE(mServer.WaitUntil([] { return dnc_client_server_alive(kServer); }, kStartMs)) << mServer.Log();
  ASSERT_EQ(mClient.Open(kServer), DNC_CLIENT_OK);
  Run({{"through the other line", ModeRead(1, 3), ST_OK, Answer(3, LeseStatus, {0, 1, 1})}});
  // A pseudo-terminal's freed number may already serve another test's line: only a path that is
  // gone before and after the listing says anything.
  std::error_code ec;
  const bool goneBefore = !fs::exists(first, ec);
  const std::string moved = Control("ports");
  EXPECT_NE(moved.find(": " + other + " *\n"), std::string::npos) << moved;
  if (goneBefore && !fs::exists(first, ec)) {
    EXPECT_EQ(moved.find(first + "\n"), std::string::npos) << "a line that is gone is not offered:\n" << moved;
  }
  EXPECT_EQ(Control("port release"), "ok: no port\n\n");
  {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKeyReadOnly("SYSTEM\\CurrentControlSet\\Services\\KD_485Com"), ERROR_SUCCESS);
    EXPECT_EQ(reg.ReadString("UseController"), "----");
  }
}

TEST_F(Dnc485Processes, WithoutTheDriversServiceTheServerSaysWhyAndEnds) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  std::string log;
  EXPECT_EQ(RunServerOnce({"--headless"}, log), 1) << log;
  EXPECT_NE(log.find("dnc485: not serving: the RS-485 driver's device \\\\.\\KD_485Com cannot be opened: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("its service KD_485Com did not start"), std::string::npos) << log;
  TRegistrySettings service;
  ASSERT_EQ(service.OpenKeyReadOnly(kDriverKey), ERROR_SUCCESS) << "installed after the failed Init";
  std::string image;
  EXPECT_TRUE(service.ReadStringValue("ImagePath", image));
  EXPECT_EQ(image, "%SystemRoot%\\system32\\drivers\\KDDNCCOM.SYS");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Run({{"served now", ModeRead(1, 1), ST_OK, Answer(1, LeseStatus, {0, 1, 1})}});
}

}  // namespace
