// dncudp's own options, tried on the real program: help and version end at once, and a wrong
// option ends with the usage and exit code 2 before anything is created or registered.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry_settings.h"
#include "platform/tests/process_harness.h"
#include "platform/tests/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(DncUdpOptions, HelpVersionAndWrongOptionsEndBeforeAServerStarts) {
  ScopedTestNamespace ns;
  const fs::path dir = fs::temp_directory_path() / (ns.Prefix() + "-options");
  fs::create_directories(dir);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> says;
  };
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
    const std::string log = (dir / ("run" + std::to_string(++run) + ".log")).string();
    ASSERT_TRUE(program.Start(BuiltProgram("dncudp"), c.args, log));
    EXPECT_EQ(program.Stop(0, 10000), c.code) << c.args.front();
    const std::string text = program.Log();
    for (const std::string& s : c.says) EXPECT_NE(text.find(s), std::string::npos) << c.args.front() << ":\n" << text;
    EXPECT_EQ(text.find("gestartet"), std::string::npos) << "no server started: " << text;
  }
  // Nothing was registered and no object of the command channel was made.
  TRegistrySettings reg;
  EXPECT_FALSE(reg.KeyExists("SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER"));
  EXPECT_EQ(ns.CountShmObjects("KD_UDP_DNC_SERVER"), 0);
  fs::remove_all(dir);
}

}  // namespace
