// dncudp's main form: its settings, and the trace menu that runs either the DNC command trace or
// the UDP datagram trace, also through the trace kinds of the control socket.

#include "udp/udp_main_form.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/statistik_form.h"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"

namespace {

namespace fs = std::filesystem;

class QuietView : public TMainFormView {
 public:
  void SetControlText(TFormText, const std::string&) override {}
  void SetServerName(const std::string&) override {}
  void SetServerStatus(const std::string& t) override { status = t; }
  void SetStatusBarText(const std::string&) override {}
  void EnableStatistics(bool) override {}
  void RunInMainThread(std::function<void()>) override {}
  void RequestClose() override {}
  void ShowStatisticsModal(TStatistikForm&) override {}
  std::string status;
};

class UdpMainForm : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / (ns.Prefix() + "-dncudp");
    fs::create_directories(root / "BIN");
    fs::create_directories(root / "KD_TXT");
    fs::copy_file(DNC_UDP_LANG_DIR "/dncudp.GER", root / "KD_TXT" / "dncudp.GER");
    link.LocalPort = 0;  // any free port: tests must not take 31232
    link.LocalAddress = 0x0100007F;  // 127.0.0.1
  }
  void TearDown() override { fs::remove_all(root); }
  std::string Program() const { return (root / "BIN" / "dncudp").string(); }

  ScopedTestNamespace ns;
  fs::path root;
  TUdpLinkOptions link;
  QuietView view;
};

TEST_F(UdpMainForm, StartsWithTheDefaultLogFileAndWritesItsSettings) {
  TUdpMainForm form(view, TCommandLine(""), Program(), link);
  ASSERT_TRUE(form.Start());
  EXPECT_EQ(view.status, "gestartet");
  EXPECT_EQ(form.LogFileName(), (root / "BIN" / "TraceUdp.TXT").string());
  form.ChooseDncTrace();
  form.Shutdown();
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly("SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER"), ERROR_SUCCESS);
  EXPECT_EQ(reg.ReadInteger("TraceFlags", -1), 1) << "bit 0: the DNC command trace is chosen";
  EXPECT_EQ(reg.ReadString("LogFile"), (root / "BIN" / "TraceUdp.TXT").string());
  EXPECT_EQ(reg.ReadString("ServerExeName"), Program()) << "registered after a successful start";
}

TEST_F(UdpMainForm, TraceMenuRunsOneTraceAtATime) {
  TUdpMainForm form(view, TCommandLine(""), Program(), link);
  ASSERT_TRUE(form.Start());
  // Default: UDP datagram trace chosen, nothing running.
  TTraceMenuState m = form.TraceMenu();
  EXPECT_FALSE(m.dncChecked);
  EXPECT_TRUE(m.modeEnabled);
  EXPECT_EQ(m.itemText, 24);
  EXPECT_EQ(m.itemHint, 39);
  EXPECT_TRUE(m.menuEnabled);

  ASSERT_TRUE(form.ToggleTrace());
  EXPECT_TRUE(form.UdpServer()->UdpTraceActive());
  EXPECT_FALSE(form.UdpServer()->IsTraceActive());
  m = form.TraceMenu();
  EXPECT_FALSE(m.modeEnabled) << "no change of kind while a trace runs";
  EXPECT_EQ(m.itemText, 25);
  EXPECT_EQ(m.itemHint, 40);
  EXPECT_EQ(form.ActiveTraceKind(), "udp");
  EXPECT_FALSE(form.StartTraceKind("dnc")) << "the other kind waits until this one stops";
  EXPECT_TRUE(form.StopTraceKind());
  EXPECT_FALSE(form.UdpServer()->UdpTraceActive());

  ASSERT_TRUE(form.StartTraceKind("dnc"));
  EXPECT_TRUE(form.UdpServer()->IsTraceActive());
  EXPECT_EQ(form.ActiveTraceKind(), "dnc");
  EXPECT_TRUE(form.TraceMenu().dncChecked);
  EXPECT_FALSE(form.StartTraceKind("can"));
  form.Shutdown();
  std::ifstream trace(root / "BIN" / "TraceUdp.TXT");
  std::string first;
  std::getline(trace, first);
  EXPECT_NE(first.find(" Trace gestartet : Modus = 0007."), std::string::npos) << first;
}

}  // namespace
