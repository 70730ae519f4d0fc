// A server program run headless as a real process: it starts from its language file, serves,
// and on SIGTERM writes its settings, stops its thread and withdraws its list.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/dnc_record.h"
#include "platform/registry_settings.h"
#include "platform/shared_memory.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

class HeadlessProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / (ns.Prefix() + "-install");
    fs::create_directories(root / "BIN");
    fs::create_directories(root / "KD_TXT");
    fs::copy_file(BuiltProgram("headless_form_program"), root / "BIN" / "dnctest");
    std::ofstream f(root / "KD_TXT" / "dnctest.GER");
    for (int i = 0; i <= 48; ++i) f << "\"" << (i == 45 ? std::string("gestartet") : "T" + std::to_string(i)) << "\"\n";
  }
  void TearDown() override { fs::remove_all(root); }

  int Run(const std::string& args, bool stopWithSignal, std::string& log) {
    const fs::path logFile = root / "stderr.txt";
    std::string cmd = "sh -c \"exec " + (root / "BIN" / "dnctest").string() + " " + args + " 2>" + logFile.string() + "\"";
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(cmd.c_str(), SW_SHOWNORMAL, 0, &pi)) return -100;
    if (stopWithSignal) {
      TSharedMemory list("KD_HEADLESS_SERVER_CMD_MAP");
      bool serving = false;
      for (int t = 0; t < 500 && !serving; ++t) {
        serving = list.OpenFileMappingA() && list.MapView(2) && dnc::GetU16(static_cast<uint8_t*>(list.GetViewPtr())) == 2;
        if (!serving) Sleep(10);
      }
      EXPECT_TRUE(serving);
      kill(static_cast<pid_t>(pi.dwProcessId), SIGTERM);
      WaitForSingleObject(pi.hProcess, 10000);
      if (serving) EXPECT_EQ(dnc::GetU16(static_cast<uint8_t*>(list.GetViewPtr())), 0) << "slot count 0 after the stop";
    } else {
      WaitForSingleObject(pi.hProcess, 10000);
    }
    DWORD code = 999;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    std::ifstream in(logFile);
    std::stringstream ss;
    ss << in.rdbuf();
    log = ss.str();
    return static_cast<int>(code);
  }

  ScopedTestNamespace ns;
  fs::path root;
};

TEST_F(HeadlessProgram, StartsServesAndStopsInOrderOnSigterm) {
  std::string log;
  EXPECT_EQ(Run("", true, log), 0);
  EXPECT_NE(log.find("dnctest: server: KD_HEADLESS_SERVER\n"), std::string::npos) << log;
  EXPECT_NE(log.find("dnctest: state: gestartet\n"), std::string::npos) << log;
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly("SOFTWARE\\KELDOR\\DNC-Server\\KD_HEADLESS_SERVER"), ERROR_SUCCESS)
      << "settings written on the way out";
  EXPECT_EQ(reg.ReadString("LanguageExtension"), "GER");
  EXPECT_EQ(reg.ReadInteger("TraceFlags", -1), 0);
}

TEST_F(HeadlessProgram, MissingLanguageFileEndsWithAnError) {
  std::string log;
  EXPECT_EQ(Run("-l=XYZ", false, log), 1);
  EXPECT_NE(log.find("Error while loading the Text File !!!"), std::string::npos) << log;
}

TEST_F(HeadlessProgram, InstallOptionEndsAtOnce) {
  std::string log;
  EXPECT_EQ(Run("-i", false, log), 0);
}

}  // namespace
