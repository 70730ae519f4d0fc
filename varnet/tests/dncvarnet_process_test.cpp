// dncvarnet end to end: the server program, its driver (kdmemdrv started by the server through
// the service layer, or the PCI card's driver kdvarnpci) and the simulated bus masters of
// dncvarnetsim on a window file, each a process, with a registry root and object prefix of their
// own; a client talks to the server through the client library. Expected answers follow from the
// DP-RAM block layout (bus address = axis + 2, 1, type, sequence number; with the checksum
// option the sum of the block and one more byte read back behind the answer) and from what a
// simulated axis does with a command (sim/axis_module.h).

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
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

constexpr const char* kServer = "KD_VARNET_DNC_SERVER";
constexpr const char* kServerKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_VARNET_DNC_SERVER";
constexpr const char* kDriverKey = "SYSTEM\\CurrentControlSet\\Services\\KD_Varnet";
constexpr const char* kPciKey = "SYSTEM\\CurrentControlSet\\Services\\kd_varn_pci";
constexpr uint32_t kSubmitMs = 30000;  // far above any exchange here; only a hang reaches it
constexpr int kStartMs = 30000;        // sanitized builds start slowly

uint8_t Sum(const Bytes& b) {
  uint8_t s = 0;
  for (uint8_t v : b) s = static_cast<uint8_t>(s + v);
  return s;
}

// An answer of the DP-RAM server with the checksum option: Control 0 and CNC 1 as sent, the block
// head the master gives back, the answer data, the checksum over both and the byte behind it.
std::vector<At> IsaAnswer(uint8_t axis, uint8_t type, uint8_t sequence, const Bytes& data, std::vector<At> more = {}) {
  const Bytes block = Cat({{static_cast<uint8_t>(axis + 2), 1, type, sequence}, data});
  std::vector<At> a = {{2, {0, 1}}, {4, block}, {4 + block.size(), {Sum(block), 0}}};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// An answer of the PCI server: no sequence number, and only the head and the answer data come
// back from the driver.
std::vector<At> PciAnswer(uint8_t axis, uint8_t type, const Bytes& data, std::vector<At> more = {}) {
  std::vector<At> a = {{2, {0, 1, static_cast<uint8_t>(axis + 2), 1, type, 0}}, {8, data}};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// ---- the processes -------------------------------------------------------------------------------

class DncVarnetProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mDir);
    // The service manager finds kdmemdrv in the build tree.
    setenv("DNC_DRIVER_DIR", fs::path(BuiltProgram("kdmemdrv")).parent_path().c_str(), 1);
    TRegistrySettings server;
    ASSERT_EQ(server.OpenKey(kServerKey, true), ERROR_SUCCESS);
    ASSERT_EQ(server.WriteString("LogFile", mTrace.string()), ERROR_SUCCESS);
    TRegistrySettings driver;
    ASSERT_EQ(driver.OpenKey(kDriverKey, true), ERROR_SUCCESS);
    ASSERT_EQ(driver.WriteString("WindowFile", mWindow.string()), ERROR_SUCCESS);
  }

  void TearDown() override {
    mClient.Close();
    if (mServer.Running()) {
      EXPECT_EQ(mServer.Stop(SIGTERM), 0) << "dncvarnet did not stop cleanly:\n" << mServer.Log();
    }
    if (mPciDriver.Running()) {
      EXPECT_EQ(mPciDriver.Stop(SIGTERM), 0) << mPciDriver.Log();
    }
    StopMemDriver();
    if (mSim.Running()) {
      EXPECT_EQ(mSim.Stop(SIGTERM), 0) << mSim.Log();
    }
    unsetenv("DNC_DRIVER_DIR");
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }

  // The driver the service layer started: stopped through the service, as an administrator would.
  void StopMemDriver() { ControlTestService("KD_Varnet", SERVICE_STOP); }
  DWORD StartMemDriver() { return ControlTestService("KD_Varnet", SERVICE_START); }

  // The memory driver's process, found by its command line among this namespace's processes.
  pid_t MemDriverPid() const { return NamespaceProgramPid("kdmemdrv", mNs.Prefix()); }

  // The simulated masters on the window file; extra: more dncvarnetsim options.
  void StartSim(const std::string& extra = "") {
    std::vector<std::string> args = {"--window", mWindow.string(), "--axes", mAxes};
    std::istringstream words(extra);
    for (std::string w; words >> w;) args.push_back(w);
    const fs::path log = mDir / ("sim" + std::to_string(++mSimRuns) + ".log");
    ASSERT_TRUE(mSim.Start(BuiltProgram("dncvarnetsim"), args, log.string(), {.dieWithParent = true}))
        << "dncvarnetsim not found in the build tree";
    ASSERT_TRUE(mSim.WaitForLog("serving until SIGINT or SIGTERM\n", kStartMs)) << "dncvarnetsim did not start:\n"
                                                                                << mSim.Log();
  }
  std::string StopSim() {
    EXPECT_EQ(mSim.Stop(SIGTERM), 0);
    return mSim.Log();
  }

  // dncvarnet with ARGS until it ends by itself: its exit code; its log in `log`.
  int RunServerOnce(const std::vector<std::string>& args, std::string& log) {
    const fs::path path = mDir / ("dncvarnet-once" + std::to_string(++mServerRuns) + ".log");
    return RunToEnd(BuiltProgram("dncvarnet"), args, path.string(), kStartMs, log);
  }

  void StartServer() {
    ASSERT_TRUE(mServer.Start(BuiltProgram("dncvarnet"), {"--headless"},
                              (mDir / ("dncvarnet" + std::to_string(++mServerRuns) + ".log")).string()))
        << "dncvarnet not found in the build tree";
    ASSERT_TRUE(mServer.WaitUntil([] { return dnc_client_server_alive(kServer); }, kStartMs))
        << "dncvarnet did not start serving:\n" << mServer.Log();
    ASSERT_EQ(mClient.Open(kServer), DNC_CLIENT_OK);
  }

  // The ISA card: the simulated masters, the service installed with "-i", the server (which starts
  // the driver through the service).
  void StartIsa(const std::string& simOptions = "") {
    ASSERT_NO_FATAL_FAILURE(StartSim(simOptions));
    std::string log;
    ASSERT_EQ(RunServerOnce({"--headless", "-i"}, log), 0) << log;
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  void Run(const std::vector<Step>& steps) { RunSteps(mClient, steps, kSubmitMs); }

  ScopedTestNamespace mNs;  // the processes inherit its prefix, registry root and runtime directory
  fs::path mDir = fs::temp_directory_path() / (mNs.Prefix() + "-dncvarnet");
  fs::path mWindow = mDir / "window.bin";
  fs::path mTrace = mDir / "TracePciVarnet.txt";
  std::string mAxes = "1:1-3";
  TestProgram mSim;
  TestProgram mServer;
  TestProgram mPciDriver;
  int mSimRuns = 0;
  int mServerRuns = 0;
  dnc::Client mClient;
};

// ---- the ISA card --------------------------------------------------------------------------------

using DncVarnetIsa = DncVarnetProcesses;

TEST_F(DncVarnetIsa, EveryDncTypeIsAnsweredThroughTheDpRam) {
  ASSERT_NO_FATAL_FAILURE(StartIsa());
  std::vector<Step> steps;
  uint8_t sequence = 0;
  for (const TypeCase& c : EveryType()) {
    // Sequence numbers count from 1 with the program, one per command sent. The request's
    // checksum went into the record behind the request data, where the answer does not reach;
    // behind both the record stays as the client filled it.
    const uint8_t axis = c.request[4], type = c.request[6];
    ++sequence;
    dnc::Record expected = c.request;
    const Bytes request = Cat({{static_cast<uint8_t>(axis + 2), 1, type, sequence},
                               Bytes(c.request.begin() + 8, c.request.begin() + 8 + static_cast<ptrdiff_t>(c.requestLength))});
    expected[8 + c.requestLength] = Sum(request);
    const size_t end = 8 + c.data.size() + 2;
    std::vector<At> more;
    if (end < expected.size()) more.push_back({end, Bytes(expected.begin() + static_cast<ptrdiff_t>(end), expected.end())});
    steps.push_back({c.what, c.request, ST_OK, IsaAnswer(axis, type, sequence, c.data, more)});
  }
  steps.push_back({"DNC type 14", Dnc(1, 1, 14, 0, 0), ST_ILL_CMD, {}, true});
  steps.push_back({"F_Set_Terminal_Mode is answered without an exchange", Dnc(1, 1, LadeFunktion, F_Set_Terminal_Mode, 1),
                   ST_OK, {}, true});
  steps.push_back({"the next exchange has the next sequence number", ModeRead(1, 2), ST_OK,
                   IsaAnswer(2, LeseStatus, ++sequence, {0, 1, 1, 0, 0, 0})});
  steps.push_back({"axis 9 has no module: the master reports it", ModeRead(1, 9), ST_TIME_OUT, {}});
  Run(steps);
}

TEST_F(DncVarnetIsa, SystemLoadHandlesAndTerminal) {
  ASSERT_NO_FATAL_FAILURE(StartIsa());
  // Sequence numbers after the composite commands are not counted here.
  Run(SystemLoadSteps([](uint8_t axis, const Bytes& data) {
    return std::vector<At>{{2, {0, 1, static_cast<uint8_t>(axis + 2), 1, LeseStatus}}, {8, data}};
  }));
  Run(HandleSteps());
}

TEST_F(DncVarnetIsa, TheFirstStartInstallsTheServiceThatTheNextStartUses) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  // Init comes before the installation: without the service there is no driver to open.
  std::string log;
  EXPECT_EQ(RunServerOnce({"--headless"}, log), 1) << log;
  EXPECT_NE(log.find("dncvarnet: not serving: the memory driver's device \\\\.\\KD_Varnet cannot be opened: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("its service KD_Varnet did not start"), std::string::npos) << log;
  TRegistrySettings service;
  ASSERT_EQ(service.OpenKeyReadOnly(kDriverKey), ERROR_SUCCESS) << "installed after the failed Init";
  std::string image;
  EXPECT_TRUE(service.ReadStringValue("ImagePath", image));
  EXPECT_EQ(image, "%SystemRoot%\\system32\\drivers\\KDMEMDRV.SYS");
  uint32_t type = 0, start = 0, errorControl = 0;
  EXPECT_TRUE(service.ReadDwordValue("Type", type));
  EXPECT_TRUE(service.ReadDwordValue("Start", start));
  EXPECT_TRUE(service.ReadDwordValue("ErrorControl", errorControl));
  EXPECT_EQ(type, 1u) << "kernel driver";
  EXPECT_EQ(start, 3u) << "started on demand";
  EXPECT_EQ(errorControl, 1u) << "normal error control";

  ASSERT_NO_FATAL_FAILURE(StartServer());
  Run({{"served now", ModeRead(1, 1), ST_OK, IsaAnswer(1, LeseStatus, 1, {0, 1, 1, 0, 0, 0})}});
  EXPECT_GT(MemDriverPid(), 0) << "the server started kdmemdrv through the service";
}

TEST_F(DncVarnetIsa, AKilledDriverFailsTheCommandsUntilItsServiceIsStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartIsa());
  Run({{"before", ModeRead(1, 1), ST_OK, {{8, {0, 1, 1, 0, 0, 0}}}}});
  const pid_t driver = MemDriverPid();
  ASSERT_GT(driver, 0);
  ASSERT_EQ(kill(driver, SIGKILL), 0);
  // The control word cannot be read: Undef, while the driver is gone.
  Run({{"the driver died", ModeRead(1, 1), ST_UNDEF, {}}, {"still gone", ModeRead(1, 2), ST_UNDEF, {}}});
  ASSERT_EQ(StartMemDriver(), ERROR_SUCCESS);
  Run({{"back", ModeRead(1, 2), ST_OK, {{8, {0, 1, 1, 0, 0, 0}}}}});
  EXPECT_TRUE(dnc_client_server_alive(kServer));
}

TEST_F(DncVarnetIsa, FaultsOfTheMasterReachTheClientAndTheTrace) {
  // One fault after the other: an error state, a wrong DNC type, then none.
  ASSERT_NO_FATAL_FAILURE(StartIsa("--fault 1:error=1 --fault 1:error-state=5 --fault 1:wrong-type=1"));
  dnc::Record trace = Make(CMD_START_TRACE, {});
  ASSERT_EQ(mClient.Submit(trace, kSubmitMs), DNC_CLIENT_OK);
  ASSERT_EQ(trace[1], ST_OK);
  Run({{"error state 5", ModeRead(1, 1), ST_TIME_OUT, {}},
       {"a wrong DNC type", ModeRead(1, 1), ST_ILL_CMD, {}},
       {"all well again", ModeRead(1, 1), ST_OK, IsaAnswer(1, LeseStatus, 3, {0, 1, 1, 0, 0, 0})}});
  // A wrong answer checksum; the masters start again meanwhile, the server runs on.
  StopSim();
  ASSERT_NO_FATAL_FAILURE(StartSim("--fault 1:bad-checksum=1"));
  Run({{"a wrong checksum", ModeRead(1, 1), ST_FIELDBUS_ERROR, {}},
       {"all well again", ModeRead(1, 1), ST_OK, IsaAnswer(1, LeseStatus, 5, {0, 1, 1, 0, 0, 0})}});
  // No master: DNC_Ctrl reads 0xFFFF.
  StopSim();
  ASSERT_NO_FATAL_FAILURE(StartSim("--fault 1:absent"));
  Run({{"no master", ModeRead(1, 1), ST_DEVICE_NOK, {}}});
  mClient.Close();
  ASSERT_EQ(mServer.Stop(SIGTERM), 0) << mServer.Log();
  const std::string text = ReadFile(mTrace);
  // LeseStatus is type 4; with bit 7 flipped 132.
  for (const char* line : {"Fehler vom Varnet-Master. DNC_Ctrl = 05\n",
                           "Falsches DNC Kommandobyte in der Antwort : 132 aber erwartet wurde 4\n",
                           "Checksummernfehler !!! Checksumme ist ", "Kein Varnet Master im DP-Ram vorhanden !\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
}

TEST_F(DncVarnetIsa, WithTwoMastersTheAxesFrom32AreMaster2s) {
  {
    // Master 1 at the window's start, master 2 2048 bytes on.
    TRegistrySettings driver;
    ASSERT_EQ(driver.OpenKey(kDriverKey, true), ERROR_SUCCESS);
    for (const auto& [name, value] : std::vector<std::pair<const char*, uint32_t>>{
             {"MemAddress", 0xD0000}, {"MemRange", 0x1000}, {"Varnet1Start", 0xD0000}, {"Varnet2Start", 0xD0800}}) {
      ASSERT_EQ(driver.WriteDword(name, value), ERROR_SUCCESS);
    }
    ASSERT_EQ(driver.WriteBool("IsIsaCard", true), ERROR_SUCCESS);
  }
  mAxes = "1:1-3,1:31-33";
  ASSERT_NO_FATAL_FAILURE(StartIsa());
  Run({{"axis 1", ModeRead(1, 1), ST_OK, IsaAnswer(1, LeseStatus, 1, {0, 1, 1, 0, 0, 0})},
       {"axis 31", ModeRead(1, 31), ST_OK, IsaAnswer(31, LeseStatus, 2, {0, 1, 1, 0, 0, 0})},
       {"axis 32", ModeRead(1, 32), ST_OK, IsaAnswer(32, LeseStatus, 3, {0, 1, 1, 0, 0, 0})},
       {"axis 33", ModeRead(1, 33), ST_OK, IsaAnswer(33, LeseStatus, 4, {0, 1, 1, 0, 0, 0})},
       {"axis 254: master 2, no module there", ModeRead(1, 254), ST_TIME_OUT, {}},
       {"axis 255: master 1, no module there", ModeRead(1, 255), ST_TIME_OUT, {}}});
  const std::string log = StopSim();
  EXPECT_NE(log.find("master 1: window offset 0x0 (address 0xD0000)"), std::string::npos) << log;
  EXPECT_NE(log.find("master 2: window offset 0x800 (address 0xD0800)"), std::string::npos) << log;
  EXPECT_NE(log.find("master 1: 3 telegrams\n"), std::string::npos) << log;
  EXPECT_NE(log.find("master 2: 3 telegrams\n"), std::string::npos) << log;
}

// ---- the PCI card --------------------------------------------------------------------------------

class DncVarnetPci : public DncVarnetProcesses {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DncVarnetProcesses::SetUp());
    TRegistrySettings server;
    ASSERT_EQ(server.OpenKey(kServerKey, true), ERROR_SUCCESS);
    ASSERT_EQ(server.WriteBool("IsPciCard", true), ERROR_SUCCESS);
    // The card driver's window: the simulated master 1's area at its start.
    TRegistrySettings card;
    ASSERT_EQ(card.OpenKey(kPciKey, true), ERROR_SUCCESS);
    ASSERT_EQ(card.WriteString("WindowFile", mWindow.string()), ERROR_SUCCESS);
    ASSERT_EQ(card.WriteDword("WindowSize", 2048), ERROR_SUCCESS);
    ASSERT_EQ(card.WriteDword("MasterOffset", 0), ERROR_SUCCESS);
  }

  void StartPciDriver() {
    const fs::path log = mDir / ("kdvarnpci" + std::to_string(++mDriverRuns) + ".log");
    ASSERT_TRUE(mPciDriver.Start(BuiltProgram("kdvarnpci"), {}, log.string(), {.dieWithParent = true}))
        << "kdvarnpci not found in the build tree";
    ASSERT_TRUE(mPciDriver.WaitForLog("kdvarnpci: serving \\\\.\\kd_varn_pci", kStartMs)) << mPciDriver.Log();
  }

  void StartPci(const std::string& simOptions = "") {
    ASSERT_NO_FATAL_FAILURE(StartSim(simOptions));
    ASSERT_NO_FATAL_FAILURE(StartPciDriver());
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  int mDriverRuns = 0;
};

TEST_F(DncVarnetPci, EveryDncTypeIsAnsweredThroughTheCardDriver) {
  ASSERT_NO_FATAL_FAILURE(StartPci());
  std::vector<Step> steps;
  for (const TypeCase& c : EveryType()) {
    // The driver hands back the head and the answer data only: the rest stays as the client
    // filled it.
    const uint8_t axis = c.request[4], type = c.request[6];
    const size_t end = 8 + c.data.size();
    steps.push_back({c.what, c.request, ST_OK,
                     PciAnswer(axis, type, c.data,
                               {{end, Bytes(c.request.begin() + static_cast<ptrdiff_t>(end), c.request.end())}})});
  }
  steps.push_back({"DNC type 14", Dnc(1, 1, 14, 0, 0), ST_ILL_CMD, {}, true});
  steps.push_back({"axis 9 has no module", ModeRead(1, 9), ST_TIME_OUT, {}});
  Run(steps);
  Run(SystemLoadSteps([](uint8_t axis, const Bytes& data) { return PciAnswer(axis, LeseStatus, data); }));
  Run(HandleSteps());
}

TEST_F(DncVarnetPci, AKilledDriverFailsTheCommandsUntilItIsBack) {
  ASSERT_NO_FATAL_FAILURE(StartPci());
  Run({{"before", ModeRead(1, 3), ST_OK, PciAnswer(3, LeseStatus, {0, 1, 1, 0, 0, 0})}});
  EXPECT_EQ(mPciDriver.Stop(SIGKILL), 128 + SIGKILL);
  Run({{"the driver died", ModeRead(1, 3), ST_TIME_OUT, {}}, {"still gone", ModeRead(1, 3), ST_TIME_OUT, {}}});
  ASSERT_NO_FATAL_FAILURE(StartPciDriver());
  Run({{"back", ModeRead(1, 3), ST_OK, PciAnswer(3, LeseStatus, {0, 1, 1, 0, 0, 0})}});
}

TEST_F(DncVarnetPci, FaultsOfTheMasterReachTheClient) {
  // The driver repeats a failed exchange twice: three error states fail one command.
  ASSERT_NO_FATAL_FAILURE(StartPci("--fault 1:error=3"));
  Run({{"three error states", ModeRead(1, 1), ST_TIME_OUT, {}},
       {"all well again", ModeRead(1, 1), ST_OK, PciAnswer(1, LeseStatus, {0, 1, 1, 0, 0, 0})}});
  StopSim();
  ASSERT_NO_FATAL_FAILURE(StartSim("--fault 1:absent"));
  Run({{"no master", ModeRead(1, 1), ST_TIME_OUT, {}}});
}

TEST_F(DncVarnetPci, WithoutTheCardDriverTheServerSaysWhyAndEnds) {
  std::string log;
  EXPECT_EQ(RunServerOnce({"--headless"}, log), 1) << log;
  EXPECT_NE(log.find("dncvarnet: not serving: the PCI card's device \\\\.\\kd_varn_pci cannot be opened: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("start the card's driver kdvarnpci"), std::string::npos) << log;
}

}  // namespace
