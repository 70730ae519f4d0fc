// dncudp's own options and its start-up, tried on the real program: help and version end at once,
// a wrong option ends with the usage and exit code 2 before anything is created or registered, and
// a server that cannot serve says why (naming file, section, port or object) and ends with exit
// code 1, so that a service manager sees the failed start.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry_settings.h"
#include "platform/tests/process_harness.h"
#include "platform/tests/test_support.h"
#include "platform/udp_socket.h"

namespace {

namespace fs = std::filesystem;

// Runs the built dncudp as a child process through TestProgram, inside a ScopedTestNamespace that
// gives the run its own settings store and shared-memory objects, and checks its exit code and
// log. The first test feeds it options that must end the program before a server starts. The
// second writes the host file setting, sets up one obstacle per case and expects a failed start
// with exit code 1 and the reason in the log. The word "gestartet" in the log is taken as the sign
// that a server came up.
TEST(DncUdpOptions, HelpVersionAndWrongOptionsEndBeforeAServerStarts) {
  ScopedTestNamespace ns;
  const fs::path dir = fs::temp_directory_path() / (ns.Prefix() + "-options");
  fs::create_directories(dir);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> says;
  };
  // The version line is matched only up to the opening parenthesis, so the text after it does not
  // matter.
  const std::string version = std::string("dncudp ") + DNC_TEST_VERSION + " (";
  const std::vector<Case> cases = {
      {{"--help"}, 0, {"usage: dncudp ", "--bind=ADDRESS", "--headless", "--version"}},
      {{"-h"}, 0, {"usage: dncudp "}},
      {{"-l=ENG", "--help"}, 0, {"usage: dncudp "}},
      {{"--version"}, 0, {version}},
      {{"--bogus"}, 2, {"dncudp: unrecognized option '--bogus'", "usage: dncudp "}},
      {{"--headless", "--bind=somewhere"}, 2, {"--bind needs a dotted-quad address, not 'somewhere'", "usage: dncudp "}},
      {{"--bind"}, 2, {"option '--bind' requires an argument", "usage: dncudp "}},
  };
  int run = 0;
  for (const Case& c : cases) {
    TestProgram program;
    // Each run writes its own numbered log, so a failure message shows the output of that case
    // alone.
    const std::string log = (dir / ("run" + std::to_string(++run) + ".log")).string();
    ASSERT_TRUE(program.Start(BuiltProgram("dncudp"), c.args, log));
    EXPECT_EQ(program.Stop(0, 10000), c.code) << c.args.front();
    const std::string text = program.Log();
    for (const std::string& s : c.says) EXPECT_NE(text.find(s), std::string::npos) << c.args.front() << ":\n" << text;
    // No case here may reach a started server, not even help or version, which end with code 0.
    EXPECT_EQ(text.find("gestartet"), std::string::npos) << "no server started: " << text;
  }
  // Nothing was registered and no object of the command channel was made.
  TRegistrySettings reg;
  // This is the key the start-up test writes its settings under; its absence shows that no run,
  // right or wrong, registered anything.
  EXPECT_FALSE(reg.KeyExists("SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER"));
  EXPECT_EQ(ns.CountShmObjects("KD_UDP_DNC_SERVER"), 0);
  fs::remove_all(dir);
}

TEST(DncUdpStartUp, AServerThatCannotServeSaysWhyAndEndsWithExitCode1) {
  UdpPortLock port;
  ScopedTestNamespace ns;
  const fs::path dir = fs::temp_directory_path() / (ns.Prefix() + "-start-up");
  fs::create_directories(dir);
  const std::string key = "SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER";
  const std::string good = (dir / "good.ini").string();
  const std::string broken = (dir / "broken.ini").string();
  const std::string missing = (dir / "missing.ini").string();
  // The good file has one section with Id and Ip; the broken one adds a section [C1A2] without Id,
  // the reason the broken case expects.
  std::ofstream(good) << "[C1A1]\nId=0\nIp=127.0.0.2\n";
  std::ofstream(broken) << "[C1A1]\nId=0\nIp=127.0.0.2\n[C1A2]\nIp=127.0.0.2\n";
  // keyFile is the lower-cased file behind key in the namespace's registry directory; the
  // damaged-settings case overwrites it.
  const std::string keyFile = ns.RegistryDir() + "/hkey_local_machine/software/keldor/dnc-server/kd_udp_dnc_server.reg";
  // The server names the holder of a busy port by program name and pid; the name is cut to 15
  // characters, the length Linux keeps for a process name, and the holder is this test process.
  const std::string self = std::string(program_invocation_short_name).substr(0, 15) + " (pid " +
                           std::to_string(getpid()) + ")";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string hostFile;
    enum { kNothing, kFirstServer, kBusyPort, kDamagedSettings } obstacle = kNothing;
    int code;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      // A word holding "-i" asks for the driver configuration only; without a window that is
      // where the settings live.
      {"-i", {"--headless", "-inst"}, good, Case::kNothing, 0, {"host file " + good, "change them with kdreg"}},
      {"name taken", {"--headless", "--bind=127.0.0.1"}, good, Case::kFirstServer, 1,
       {"not serving: the command list KD_UDP_DNC_SERVER_CMD_MAP exists: another server of the name "
        "KD_UDP_DNC_SERVER is running"}},
      {"port taken", {"--headless", "--bind=127.0.0.1"}, good, Case::kBusyPort, 1,
       {"My UDP port is already in use.",
        "not serving: UDP port 31232 on 127.0.0.1 is already in use by " + self}},
      {"missing host file", {"--headless", "--bind=127.0.0.1"}, missing, Case::kNothing, 1,
       {"not serving: host file " + missing + " does not exist"}},
      {"broken host file", {"--headless", "--bind=127.0.0.1"}, broken, Case::kNothing, 1,
       {"not serving: host file " + broken + " does not load: a section has no Id key (section [C1A2])"}},
      {"damaged settings", {"--headless", "--bind=127.0.0.1"}, good, Case::kDamagedSettings, 1,
       {keyFile + ", line 4", "not serving: the settings under HKLM\\" + key + " cannot be read"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the registry directory before each case keeps one case's settings, the damaged file
    // among them, from reaching the next.
    fs::remove_all(ns.RegistryDir());
    {
      TRegistrySettings reg;
      ASSERT_EQ(reg.OpenKey(key, true), ERROR_SUCCESS);
      ASSERT_EQ(reg.WriteString("HostFileName", c.hostFile), ERROR_SUCCESS);
    }
    TestProgram first;
    // holder lives for the whole iteration, so the port stays bound while the server under test
    // tries to open it.
    TUdpSocket holder;
    if (c.obstacle == Case::kFirstServer) {
      ASSERT_TRUE(first.Start(BuiltProgram("dncudp"), c.args, (dir / "first.log").string()));
      // Waiting for the first server to report its start ensures its command list exists before
      // the second server tries the same name.
      ASSERT_TRUE(first.WaitForLog("gestartet", 10000)) << first.Log();
    } else if (c.obstacle == Case::kBusyPort) {
      ASSERT_EQ(holder.Open(0x0100007F, 31232), 0) << "127.0.0.1:31232 must be free for this test";
    } else if (c.obstacle == Case::kDamagedSettings) {
      std::ofstream(keyFile) << "Windows Registry Editor Version 5.00\n\n"
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER]\n"
                                "\"DncTimeOut\"=dword:nonsense\n";
    }
    TestProgram program;
    const std::string log = (dir / ("run" + std::to_string(++run) + ".log")).string();
    ASSERT_TRUE(program.Start(BuiltProgram("dncudp"), c.args, log));
    EXPECT_EQ(program.Stop(0, 20000), c.code);
    const std::string text = program.Log();
    for (const std::string& s : c.says) EXPECT_NE(text.find(s), std::string::npos) << s << "\nin:\n" << text;
    // The refused second start must leave the first server running, and the first must still end
    // with 0 on SIGTERM.
    if (c.obstacle == Case::kFirstServer) {
      EXPECT_TRUE(first.Running()) << "the first server serves on";
      EXPECT_EQ(first.Stop(SIGTERM), 0);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
