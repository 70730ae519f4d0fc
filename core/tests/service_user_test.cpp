// A server run as a service user of its own, as the unit runs it, and an administrator working as
// root: the settings kdreg writes as root are the server's to read, and a client run as root is
// answered by the server at once. Needs root to make the throw-away user and group.

#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

// Runs a shell command; its exit code and standard output (standard error joins it).
int Shell(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(("{ " + command + "; } 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = pclose(pipe);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A system group and a system user in it, made for one test and removed after it.
class ServiceAccount {
 public:
  explicit ServiceAccount(const std::string& name) : mName(name) {
    Shell("userdel " + name + "; groupdel " + name);  // a run that was killed left them
    if (Shell("groupadd --system " + name) != 0) return;
    if (Shell("useradd --system --no-create-home --home-dir /nonexistent --gid " + name +
              " --shell /usr/sbin/nologin " + name) != 0) {
      return;
    }
    const passwd* pw = getpwnam(name.c_str());
    const group* gr = getgrnam(name.c_str());
    if (pw && gr) {
      mUid = pw->pw_uid;
      mGid = gr->gr_gid;
    }
  }
  ~ServiceAccount() { Shell("userdel " + mName + "; groupdel " + mName); }
  ServiceAccount(const ServiceAccount&) = delete;
  ServiceAccount& operator=(const ServiceAccount&) = delete;

  bool Ok() const { return mUid != 0 && mGid != 0; }
  uid_t Uid() const { return mUid; }
  gid_t Gid() const { return mGid; }
  // The words that run a program as this user with its group.
  std::vector<std::string> RunAs() const {
    return {"--reuid=" + mName, "--regid=" + mName, "--init-groups", "--"};
  }

 private:
  std::string mName;
  uid_t mUid = 0;
  gid_t mGid = 0;
};


class ServiceUser : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/dnc_service_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base = dir;
    // The layout of an installation run by the unit: programs root's and read-only to the
    // service, a state directory of the group with its set-group-id bit, a runtime directory
    // of the service user.
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    fs::create_directories(base / "BIN");
    fs::create_directories(base / "KD_TXT");
    fs::copy_file(HEADLESS_FORM_PROGRAM, base / "BIN" / "dnctest");
    std::ofstream f(base / "KD_TXT" / "dnctest.GER");
    for (int i = 0; i <= 48; ++i) f << "\"" << (i == 45 ? std::string("gestartet") : "T" + std::to_string(i)) << "\"\n";
  }
  void TearDown() override {
    unsetenv("DNC_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  ScopedTestNamespace ns;
  fs::path base;
};

TEST_F(ServiceUser, RootEditsSettingsAndAsksTheServerOfAServiceUser) {
  DNC_REQUIRE_ROOT();
  ServiceAccount account("dnct" + std::to_string(getpid() % 100000));
  ASSERT_TRUE(account.Ok()) << "useradd/groupadd failed";
  const fs::path state = base / "state", run = base / "run";
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(chown(state.c_str(), 0, account.Gid()), 0);
  ASSERT_EQ(chmod(state.c_str(), 02770), 0);
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(chown(run.c_str(), account.Uid(), account.Gid()), 0);
  ASSERT_EQ(chmod(run.c_str(), 0770), 0);
  setenv("DNC_REGISTRY_ROOT", (state / "registry").c_str(), 1);
  setenv("DNC_RUNTIME_DIR", run.c_str(), 1);
  const std::string control = (run / (ns.Prefix() + ".KD_HEADLESS_SERVER.ctl")).string();
  const std::string trace = (state / "trace-from-kdreg.txt").string();
  const std::string key = Quote("HKLM\\SOFTWARE\\KELDOR\\DNC-Server\\KD_HEADLESS_SERVER");

  // The administrator, as root, makes the key the server will read.
  std::string said;
  ASSERT_EQ(Shell(Quote(KDREG_PROGRAM) + " add " + key + " /v LogFile /d " + Quote(trace), &said), 0) << said;

  TestProgram server;
  std::vector<std::string> args = account.RunAs();
  args.push_back((base / "BIN" / "dnctest").string());
  ASSERT_TRUE(server.Start("/usr/bin/setpriv", args, (base / "server.txt").string()));
  ASSERT_TRUE(server.WaitUntil([&] { return !AskControlSocket(control, "state").empty(); }, 10000)) << server.Log();

  // It read what root wrote: its DNC trace goes to the file named there.
  EXPECT_EQ(AskControlSocket(control, "trace start"), "ok\n\n");
  struct stat st {};
  ASSERT_EQ(stat(trace.c_str(), &st), 0) << server.Log();
  EXPECT_EQ(st.st_uid, account.Uid()) << "written by the server";

  // A client run as root is answered at once: the server can signal root's completion event.
  // When it cannot, its status line says so and the client waits out its time-out.
  std::string answer;
  EXPECT_EQ(Shell(Quote(DNCCTL_PROGRAM) + " -s KD_HEADLESS_SERVER -t 5000 info", &answer), 0) << answer;
  EXPECT_EQ(answer.rfind("status: Ok (0)\n", 0), 0u) << answer;

  EXPECT_EQ(AskControlSocket(control, "trace stop"), "ok\n\n");
  EXPECT_EQ(server.Stop(SIGTERM, 10000), 0);
  const std::string log = server.Log();
  EXPECT_EQ(log.find("registry: cannot"), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  EXPECT_EQ(log.find("SendAnswer : Fehler bei DuplicateHandle"), std::string::npos) << log;
  // The server's write-back kept the key the group's, and root can go on editing it.
  const fs::path file = state / "registry/hkey_local_machine/software/keldor/dnc-server/kd_headless_server.reg";
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, account.Gid());
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(Shell(Quote(KDREG_PROGRAM) + " query " + key + " LogFile", &said), 0) << said;
  EXPECT_NE(said.find(trace), std::string::npos) << said;
}

}  // namespace
