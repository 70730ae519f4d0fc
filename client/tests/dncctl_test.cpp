// dncctl against a running test server: raw records, the server list, exit codes.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "client/dnc_client.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

struct CtlRun {
  int code;
  std::string out;
};

CtlRun RunDncctl(const std::string& args) {
  std::string cmd = BuiltProgram("dncctl") + " " + args + " 2>/dev/null";
  CtlRun r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class Dncctl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cmd = BuiltProgram("dncsim") + " --echo -s KD_CTL_SERVER -n 2";
    ASSERT_TRUE(CreateProcessA(cmd.c_str(), SW_SHOWNORMAL, 0, &server_));
    for (int t = 0; t < 1000 && !dnc_client_server_alive("KD_CTL_SERVER"); ++t) Sleep(10);
    ASSERT_TRUE(dnc_client_server_alive("KD_CTL_SERVER"));
    // The server registers itself just after it starts serving.
    for (int t = 0; t < 1000 && RunDncctl("list").out.find("KD_CTL_SERVER") == std::string::npos; ++t) Sleep(10);
  }
  void TearDown() override {
    if (server_.hProcess) {
      kill(static_cast<pid_t>(server_.dwProcessId), SIGTERM);
      WaitForSingleObject(server_.hProcess, 5000);
      CloseHandle(server_.hProcess);
    }
  }
  ScopedTestNamespace ns;
  PROCESS_INFORMATION server_;
};

TEST_F(Dncctl, RawPrintsTheAnswerWithItsStatusName) {
  // The echo server inverts bytes 2..279: 01 → fe, 03 → fc, zero padding → ff.
  CtlRun r = RunDncctl("-s KD_CTL_SERVER raw 05 00 01 03");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "status: Ok (0)");
  EXPECT_NE(r.out.find("000: 05 00 fe fc ff ff ff ff ff ff ff ff ff ff ff ff\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("272: ff ff ff ff ff ff ff ff\n"), std::string::npos) << r.out;

  CtlRun j = RunDncctl("-s KD_CTL_SERVER --json raw 0500:0103");
  EXPECT_EQ(j.code, 0);
  std::string expectAnswer = "0500fefc" + std::string(276 * 2, 'f');
  EXPECT_EQ(j.out, "{\"server\":\"KD_CTL_SERVER\",\"status\":0,\"status_name\":\"Ok\",\"answer\":\"" + expectAnswer + "\"}\n");
}

TEST_F(Dncctl, ExitCodesTellUsageAndMissingServer) {
  struct Case {
    std::string args;
    int code;
  } cases[] = {
      {"", 2},
      {"bogus", 2},
      {"-s KD_CTL_SERVER raw", 2},
      {"-s KD_CTL_SERVER raw 0g", 2},
      {"-s KD_CTL_SERVER raw 050", 2},
      {"-s KD_CTL_SERVER raw " + std::string(281 * 2, '0'), 2},
      {"-t 0 -s KD_CTL_SERVER raw 05", 2},
      {"-s KD_NO_SUCH_SERVER raw 05", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(RunDncctl(c.args).code, c.code);
  }
}

TEST_F(Dncctl, ListShowsRegisteredServersAndWhetherTheyServe) {
  CtlRun r = RunDncctl("list");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("KD_CTL_SERVER"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" serving "), std::string::npos) << r.out;
  CtlRun j = RunDncctl("--json list");
  EXPECT_NE(j.out.find("{\"server\":\"KD_CTL_SERVER\",\"program\":\""), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"serving\":true}"), std::string::npos) << j.out;
  TearDown();
  server_.hProcess = nullptr;
  CtlRun after = RunDncctl("list");
  EXPECT_NE(after.out.find("not serving"), std::string::npos) << after.out;
}

}  // namespace
