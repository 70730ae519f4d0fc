// dncpbus2 and dncpbus1 end to end: the server program, the memory driver kdmemdrv (started by the
// server through the service layer) and the simulated Profibus card of dncpbussim on a window
// file, each a process, or the server program alone with the simulated device library, with a registry root and object prefix of their own; a client talks to
// the server through the client library. Expected answers follow from the class-2 and class-1
// exchanges (the answer payload is copied back from SubType on, the rest of the record stays as
// the client filled it) and from what a simulated axis does with a command (sim/axis_module.h).

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "client/tests/record_steps.h"
#include "core/dnc_server.h"
#include "core/dnc_tables.h"
#include "platform/object_names.h"
#include "platform/registry_settings.h"
#include "platform/service_manager.h"
#include "platform/tests/process_harness.h"
#include "platform/tests/test_support.h"

namespace {

using namespace dnc_steps;
namespace fs = std::filesystem;

constexpr const char* kDriverKey = "SYSTEM\\CurrentControlSet\\Services\\KD_Varnet";
constexpr uint32_t kSubmitMs = 30000;  // far above any exchange here; only a hang reaches it
constexpr int kStartMs = 30000;        // sanitized builds start slowly

// A class-2 answer: the answer payload at record 8 and every other byte as the client filled it.
std::vector<At> Answer(const dnc::Record& request, const Bytes& data) {
  return {{0, {request[0]}}, {2, Bytes(request.begin() + 2, request.begin() + 8)}, {8, data},
          {8 + data.size(), Bytes(request.begin() + 8 + static_cast<ptrdiff_t>(data.size()), request.end())}};
}

// One Profibus program with the card's class it needs.
struct TProgramUnderTest {
  const char* program;
  const char* server;
  const char* simClass;
};

class PBusProcesses : public ::testing::Test {
 protected:
  explicit PBusProcesses(TProgramUnderTest p)
      : mName(p.program), mServerName(p.server), mSimClass(p.simClass), mProgram(mDir / "BIN" / p.program) {}

  void SetUp() override {
    // The simulated library's defaults: board 0, axes 1 to 3 of CNC 1, the cyclic exchange running.
    for (const char* v : {"CIFSIM_BOARDS", "CIFSIM_AXES", "CIFSIM_CNC", "CIFSIM_CYCLIC", "CIFSIM_FAULTS",
                          "CIFSIM_FORCE", "CIFSIM_CLOCK"}) {
      unsetenv(v);
    }
    // The program in a directory of its own: its Profibus trace goes beside it.
    fs::create_directories(mDir / "BIN");
    fs::create_directories(mDir / "KD_TXT");
    const fs::path built = BuiltProgram(mName);
    ASSERT_TRUE(fs::exists(built)) << mName << " not found in the build tree";
    fs::copy_file(built, mProgram);
    const std::string texts = mName + ".GER";
    fs::copy_file(built.parent_path().parent_path() / "KD_TXT" / texts, mDir / "KD_TXT" / texts);
    // The service manager finds kdmemdrv in the build tree.
    setenv("DNC_DRIVER_DIR", fs::path(BuiltProgram("kdmemdrv")).parent_path().c_str(), 1);
    TRegistrySettings server;
    ASSERT_EQ(server.OpenKey(std::string(kServerKeyBase) + mServerName, true), ERROR_SUCCESS);
    ASSERT_EQ(server.WriteString("LogFile", (mDir / "TraceDnc.TXT").string()), ERROR_SUCCESS);
    // The card's DP-RAM at the start of the driver's window (8192 bytes at 0xD2000).
    TRegistrySettings driver;
    ASSERT_EQ(driver.OpenKey(kDriverKey, true), ERROR_SUCCESS);
    ASSERT_EQ(driver.WriteString("WindowFile", mWindow.string()), ERROR_SUCCESS);
    ASSERT_EQ(driver.WriteDword("ProfiBusStart", 0xD2000), ERROR_SUCCESS);
  }

  void TearDown() override {
    mClient.Close();
    if (mServer.Running()) {
      EXPECT_EQ(mServer.Stop(SIGTERM), 0) << mName << " did not stop cleanly:\n" << mServer.Log();
    }
    ControlMemDriver(false);
    if (mSim.Running()) {
      EXPECT_EQ(mSim.Stop(SIGTERM), 0) << mSim.Log();
    }
    unsetenv("DNC_DRIVER_DIR");
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }

  // Starts or stops the driver's service, as an administrator would: ERROR_SUCCESS or the failure.
  DWORD ControlMemDriver(bool start) { return ControlTestService("KD_Varnet", start ? SERVICE_START : SERVICE_STOP); }

  // The memory driver's process, found by its command line among this namespace's processes.
  pid_t MemDriverPid() const { return NamespaceProgramPid("kdmemdrv", mNs.Prefix()); }

  // The simulated card on the window file; extra: more dncpbussim options.
  void StartSim(const std::string& extra = "") {
    std::vector<std::string> args = {"--window", mWindow.string(), "--axes", "1:1-3", "--class", mSimClass};
    std::istringstream words(extra);
    for (std::string w; words >> w;) args.push_back(w);
    const fs::path log = mDir / ("sim" + std::to_string(++mSimRuns) + ".log");
    ASSERT_TRUE(mSim.Start(BuiltProgram("dncpbussim"), args, log.string(), {.dieWithParent = true}))
        << "dncpbussim not found in the build tree";
    ASSERT_TRUE(mSim.WaitForLog("serving until SIGINT or SIGTERM\n", kStartMs)) << "dncpbussim did not start:\n"
                                                                                << mSim.Log();
  }

  // The program with ARGS until it ends by itself: its exit code; its log in `log`.
  int RunServerOnce(const std::vector<std::string>& args, std::string& log) {
    const fs::path path = mDir / (mName + "-once" + std::to_string(++mServerRuns) + ".log");
    return RunToEnd(mProgram.string(), args, path.string(), kStartMs, log);
  }

  void StartServer() {
    ASSERT_TRUE(mServer.Start(mProgram.string(), {"--headless"},
                              (mDir / (mName + "-" + std::to_string(++mServerRuns) + ".log")).string()));
    ASSERT_TRUE(mServer.WaitUntil([this] { return dnc_client_server_alive(mServerName.c_str()); }, kStartMs))
        << mName << " did not start serving:\n" << mServer.Log();
    // The control socket opens after the command channel.
    ASSERT_TRUE(mServer.WaitUntil([this] { return !Control("state").empty(); }, kStartMs)) << mServer.Log();
    ASSERT_EQ(mClient.Open(mServerName), DNC_CLIENT_OK);
  }

  // The card, the service installed with "-i", the server (which starts the driver through it).
  void StartAll(const std::string& simOptions = "") {
    ASSERT_NO_FATAL_FAILURE(StartSim(simOptions));
    std::string log;
    ASSERT_EQ(RunServerOnce({"--headless", "-i"}, log), 0) << log;
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  // The server's way to the card: the simulated device library (useCifdev) or the DP-RAM, as an
  // administrator sets it.
  void UseLibrary(bool useCifdev) {
    TRegistrySettings server;
    ASSERT_EQ(server.OpenKey(std::string(kServerKeyBase) + mServerName, true), ERROR_SUCCESS);
    ASSERT_EQ(server.WriteString("CifdevLibrary", CIFDEVSIM_LIBRARY), ERROR_SUCCESS);
    ASSERT_EQ(server.WriteBool("UseCifdev", useCifdev), ERROR_SUCCESS);
  }

  // The library's modules start in mode 0, those of dncpbussim in remote mode: LeseInfo shows it.
  static Step RemoteMode(uint8_t axis) {
    return {"remote mode", Dnc(1, axis, LadeFunktion, F_Set_Betriebsart, 1, {{10, U32(BA_REMOTE)}}), ST_OK, {}, true};
  }

  // Every DNC type through the simulated library: no card program, no memory driver.
  void EveryTypeThroughTheLibrary() {
    ASSERT_NO_FATAL_FAILURE(UseLibrary(true));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<Step> steps = {RemoteMode(3)};
    for (const TypeCase& c : EveryType()) steps.push_back({c.what, c.request, ST_OK, Answer(c.request, c.data)});
    Run(steps);
    EXPECT_EQ(Control("stat"), "commands: " + std::to_string(steps.size()) + "\nrepeats: 0\nerrors: 0\n\n");
    EXPECT_EQ(MemDriverPid(), -1) << "the library needs no memory driver";
  }

  // The library's server, then UseCifdev cleared and the program started again: the DP-RAM server
  // through the memory driver and the card serves.
  void FromTheLibraryToTheDpRam() {
    ASSERT_NO_FATAL_FAILURE(UseLibrary(true));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const TypeCase info = EveryType()[0];
    Run({RemoteMode(3), {"through the library", info.request, ST_OK, Answer(info.request, info.data)}});
    mClient.Close();
    ASSERT_EQ(mServer.Stop(SIGTERM), 0) << mServer.Log();
    ASSERT_NO_FATAL_FAILURE(UseLibrary(false));
    ASSERT_NO_FATAL_FAILURE(StartAll());
    Run({{"through the DP-RAM", ModeRead(1, 1), ST_OK, Answer(ModeRead(1, 1), {S_Get_Betriebsart, 1, 1, 0, 0, 0})},
         {"every module", info.request, ST_OK, Answer(info.request, info.data)}});
    EXPECT_GT(MemDriverPid(), 0) << "the DP-RAM is reached through the memory driver";
  }

  std::string Control(const std::string& request) {
    return AskControlSocket(RuntimeSocketPath(mServerName + ".ctl"), request);
  }

  void Run(const std::vector<Step>& steps) { RunSteps(mClient, steps, kSubmitMs); }

  std::string mName, mServerName, mSimClass;
  ScopedTestNamespace mNs;  // the processes inherit its prefix, registry root and runtime directory
  fs::path mDir = fs::temp_directory_path() / (mNs.Prefix() + "-" + mName);
  fs::path mProgram;
  fs::path mWindow = mDir / "window.bin";
  TestProgram mSim;
  TestProgram mServer;
  int mSimRuns = 0;
  int mServerRuns = 0;
  dnc::Client mClient;
};

class DncPBus2 : public PBusProcesses {
 protected:
  DncPBus2() : PBusProcesses({"dncpbus2", "KD_PBUS_CLASS2_SERVER", "2"}) {}
};

class DncPBus1 : public PBusProcesses {
 protected:
  DncPBus1() : PBusProcesses({"dncpbus1", "KD_PBUS_CLASS1_SERVER", "1"}) {}
};

TEST_F(DncPBus2, EveryDncTypeIsAnsweredOverClass2Connections) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  std::vector<Step> steps;
  for (const TypeCase& c : EveryType()) {
    // The expected data cover the type's whole answer: behind it nothing may change.
    ASSERT_EQ(c.data.size(), dnc::DncAnswerLength(c.request[6]).value_or(0xFF)) << c.what;
    steps.push_back({c.what, c.request, ST_OK, Answer(c.request, c.data)});
  }
  steps.push_back({"DNC type 14", Dnc(1, 1, 14, 0, 0), ST_ILL_CMD, {}, true});
  steps.push_back({"axis 124 (station 127) is refused", ModeRead(1, 124), ST_ILL_AXIS, {}, true});
  steps.push_back({"F_Set_Terminal_Mode to axis 1: a load, nothing comes back",
                   Dnc(1, 1, LadeFunktion, F_Set_Terminal_Mode, 1), ST_OK, {}, true});
  steps.push_back({"axis 9 has no module: the card refuses the connection", ModeRead(1, 9), ST_FIELDBUS_ERROR, {}, true});
  steps.push_back({"axis 2 again", ModeRead(1, 2), ST_OK, Answer(ModeRead(1, 2), {S_Get_Betriebsart, 1, 1, 0, 0, 0})});
  Run(steps);
  // 17 exchanges and the one for axis 2; the refused type, axis and connection count as errors.
  EXPECT_EQ(Control("stat"), "commands: 18\nrepeats: 0\nerrors: 3\n\n");
}

TEST_F(DncPBus2, SystemLoadHandlesAndTerminal) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  Run(SystemLoadSteps([](uint8_t axis, const Bytes& data) { return Answer(ModeRead(1, axis), data); }));
  Run(HandleSteps());
}

TEST_F(DncPBus2, TheFirstStartInstallsTheServiceThatTheNextStartUses) {
  ASSERT_NO_FATAL_FAILURE(StartSim());
  // Init comes before the installation: without the service there is no driver to open.
  std::string log;
  EXPECT_EQ(RunServerOnce({"--headless"}, log), 1) << log;
  EXPECT_NE(log.find("dncpbus2: not serving: the memory driver's device \\\\.\\KD_Varnet cannot be opened: "),
            std::string::npos)
      << log;
  TRegistrySettings service;
  ASSERT_EQ(service.OpenKeyReadOnly(kDriverKey), ERROR_SUCCESS);
  std::string image;
  EXPECT_TRUE(service.ReadStringValue("ImagePath", image)) << "installed after the failed Init";
  EXPECT_EQ(image, "%SystemRoot%\\system32\\drivers\\KDMEMDRV.SYS");

  ASSERT_NO_FATAL_FAILURE(StartServer());
  Run({{"served now", ModeRead(1, 1), ST_OK, Answer(ModeRead(1, 1), {S_Get_Betriebsart, 1, 1, 0, 0, 0})}});
  EXPECT_GT(MemDriverPid(), 0) << "the server started kdmemdrv through the service";
}

TEST_F(DncPBus2, WithoutAPlaceForTheCardTheServerSaysWhyAndEnds) {
  {
    TRegistrySettings driver;
    ASSERT_EQ(driver.OpenKey(kDriverKey, true), ERROR_SUCCESS);
    ASSERT_EQ(driver.WriteDword("ProfiBusStart", 0), ERROR_SUCCESS);
  }
  std::string log;
  EXPECT_EQ(RunServerOnce({"--headless"}, log), 1) << log;
  EXPECT_NE(log.find("dncpbus2: not serving: no Profibus card in the memory driver's window: ProfiBusStart 0x0, "
                     "window 0xD2000..0xD3FFF"),
            std::string::npos)
      << log;
  EXPECT_FALSE(dnc_client_server_alive(mServerName.c_str()));
}

TEST_F(DncPBus2, ACardThatTakesNoRequestTimesTheCommandOut) {
  ASSERT_NO_FATAL_FAILURE(StartAll("--fault never"));
  // Two connection attempts, each until its deadline.
  Run({{"no initiate taken", ModeRead(1, 1), ST_TIME_OUT, {}, true}});
  EXPECT_EQ(Control("stat"), "commands: 0\nrepeats: 0\nerrors: 1\n\n");
  // A card that works again: the request it never took is gone with its restart.
  EXPECT_EQ(mSim.Stop(SIGTERM), 0) << mSim.Log();
  ASSERT_NO_FATAL_FAILURE(StartSim());
  Run({{"served again", ModeRead(1, 1), ST_OK, Answer(ModeRead(1, 1), {S_Get_Betriebsart, 1, 1, 0, 0, 0})}});
}

TEST_F(DncPBus2, AKilledDriverFailsTheCommandsUntilItsServiceIsStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const std::vector<At> mode = Answer(ModeRead(1, 1), {S_Get_Betriebsart, 1, 1, 0, 0, 0});
  Run({{"before", ModeRead(1, 1), ST_OK, mode}});
  const pid_t driver = MemDriverPid();
  ASSERT_GT(driver, 0);
  ASSERT_EQ(kill(driver, SIGKILL), 0);
  // No mailbox can be reached: each attempt ends at its deadline.
  Run({{"the driver died", ModeRead(1, 1), ST_TIME_OUT, {}, true}});
  ASSERT_EQ(ControlMemDriver(true), ERROR_SUCCESS);
  Run({{"back, on the connection still open", ModeRead(1, 1), ST_OK, mode}});
  EXPECT_TRUE(dnc_client_server_alive(mServerName.c_str()));
}

TEST_F(DncPBus2, FaultsOfTheCardReachTheClientTheCountersAndTheTrace) {
  // Two write confirmations with CON_AD, then three short read confirmations.
  ASSERT_NO_FATAL_FAILURE(StartAll("--fault write-error=2 --fault short-read=3"));
  EXPECT_EQ(Control("trace mode errors-only on"), "mode: errors-only\n\n");
  EXPECT_EQ(Control("trace start pbus"), "ok\n\n");
  const std::vector<At> mode = Answer(ModeRead(1, 1), {S_Get_Betriebsart, 1, 1, 0, 0, 0});
  // Attempts: CON_AD, CON_AD, a short read.
  Run({{"two refused writes, then a short read", ModeRead(1, 1), ST_ILL_LEN, {}},
       // Attempts: a short read, a short read, all well.
       {"two short reads, then the answer", ModeRead(1, 1), ST_OK, mode},
       {"all well", ModeRead(1, 1), ST_OK, mode}});
  EXPECT_EQ(Control("stat"), "commands: 3\nrepeats: 2\nerrors: 1\n\n");
  EXPECT_EQ(Control("trace stop"), "ok\n\n");
  const std::string text = ReadFile(mDir / "BIN" / "KD_PBUS_CLASS2_SERVER.TXT");
  size_t conAd = 0;
  for (size_t at = 0; (at = text.find("KommandoBlockSenden : Fehler CON_AD ; EC1 = 0x80 ; EC2 = 0x01\n", at)) !=
                      std::string::npos;
       ++at) {
    ++conAd;
  }
  EXPECT_EQ(conAd, 2u) << text;
  // Errors only: the failing request and confirmation are dumped, no telegram that went well.
  EXPECT_NE(text.find("Con  : Hdr = 10 03 0a 00 21 36 00 00 ; MSAC2M_Read_Write : XHdr = 04 00 5f 00 00 06 0a 02 ; "
                      "Data = 80 01 \n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("MSAC2M_Initiate"), std::string::npos) << text;
}

TEST_F(DncPBus2, EveryDncTypeIsAnsweredThroughTheDeviceLibrary) { EveryTypeThroughTheLibrary(); }
TEST_F(DncPBus2, SwitchedFromTheLibraryToTheDpRamTheServerServesAgain) { FromTheLibraryToTheDpRam(); }

// ---- class 1 -------------------------------------------------------------------------------------

TEST_F(DncPBus1, EveryDncTypeIsAnsweredOnTheCyclicExchange) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  std::vector<Step> steps;
  for (const TypeCase& c : EveryType()) steps.push_back({c.what, c.request, ST_OK, Answer(c.request, c.data)});
  steps.push_back({"DNC type 14", Dnc(1, 1, 14, 0, 0), ST_ILL_CMD, {}, true});
  steps.push_back({"axis 124 (station 127) is refused", ModeRead(1, 124), ST_ILL_AXIS, {}, true});
  steps.push_back({"axis 9 has no module: the card refuses the write", ModeRead(1, 9), ST_FIELDBUS_ERROR, {}, true});
  steps.push_back({"axis 2 again", ModeRead(1, 2), ST_OK, Answer(ModeRead(1, 2), {S_Get_Betriebsart, 1, 1, 0, 0, 0})});
  Run(steps);
  // 16 types, axis 9 (three refused writes: two repeats, one error) and axis 2; the refused type
  // and axis are not counted at all.
  EXPECT_EQ(Control("stat"), "commands: 18\nrepeats: 2\nerrors: 1\n\n");
}

TEST_F(DncPBus1, SystemLoadHandlesAndTerminal) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  Run(SystemLoadSteps([](uint8_t axis, const Bytes& data) { return Answer(ModeRead(1, axis), data); }));
  Run(HandleSteps());
}

TEST_F(DncPBus1, WithTheCyclicExchangeStoppedEveryCommandIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartAll("--fault cyclic-stopped"));
  Run({{"device flags bit 5 clear", ModeRead(1, 1), ST_DEVICE_NOK, {}, true},
       {"and again", Dnc(1, 2, LeseInfo, 0, 0), ST_DEVICE_NOK, {}, true}});
  EXPECT_EQ(Control("stat"), "commands: 0\nrepeats: 0\nerrors: 0\n\n") << "refused before any telegram";
}

TEST_F(DncPBus1, EveryDncTypeIsAnsweredThroughTheDeviceLibrary) { EveryTypeThroughTheLibrary(); }
TEST_F(DncPBus1, SwitchedFromTheLibraryToTheDpRamTheServerServesAgain) { FromTheLibraryToTheDpRam(); }

}  // namespace
