// The device library variant: the binding and the choice of the server class, the board
// information, a board that is not ready, the library's time-outs and errors as statuses and
// trace lines, both classes through the simulated library (libcifdevsim.so, loaded at run time
// like the vendor's) for every DNC type, and the seeded card faults through the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pbus/pbus_class1_cifdev_server.h"
#include "pbus/pbus_class2_cifdev_server.h"
#include "pbus/pbus_server_choice.h"
#include "pbus/tests/pbus_card_window.h"
#include "pbus/tests/pbus_class2_telegrams.h"
#include "pbus/tests/pbus_fault_drive.h"
#include "platform/dynamic_library.h"
#include "platform/registry_settings.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "sim/cif_device_sim.h"
#include "sim/module_bus.h"
#include "varnet/card_config.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace pbus_test;

// The CNC whose modules the simulated library holds; SetUp adds axis 123 to it.
constexpr uint8_t kCnc = 1;

TJ5_DRV_DNC_PARAMS Params(uint8_t axis, uint8_t type) { return DncParams(kCnc, axis, type); }

// The simulated library, its test hooks, and the binding the servers use.
class CifLib : public ::testing::Test {
 public:
  ScopedTestNamespace ns;
  TempDir dir;  // the program's directory, where its traces go
  // sim is the simulated library opened directly for its test hooks. lib is the binding the
  // servers call, loaded from the same file. TearDown drops lib before sim.
  std::unique_ptr<TDynamicLibrary> sim;
  std::unique_ptr<TCifDeviceLibrary> lib;

  // Hook looks up an export by name and casts it to Fn. A missing export is reported as a
  // non-fatal failure naming it, and the null pointer is returned as is.
  template <class Fn>
  Fn Hook(const char* name) {
    auto fn = reinterpret_cast<Fn>(sim->Symbol(name));
    if (!fn) ADD_FAILURE() << "no hook " << name;
    return fn;
  }

  // Every CIFSIM_ variable listed here is cleared before the library loads, so the run does not
  // depend on the environment the tests were started from.
  void SetUp() override {
    SetClockHook(&kCardClock);
    for (const char* v : {"CIFSIM_BOARDS", "CIFSIM_AXES", "CIFSIM_CNC", "CIFSIM_CYCLIC", "CIFSIM_FAULTS",
                          "CIFSIM_FORCE", "CIFSIM_CLOCK"}) {
      unsetenv(v);
    }
    std::string error;
    sim = TDynamicLibrary::Load(CIFDEVSIM_LIBRARY, error);
    ASSERT_NE(sim, nullptr) << error;
    // Board 0 with the modules of axes 1 to 3 of CNC 1, and 123 (station 126).
    Hook<TCifSimResetFn>("CifSimReset")();
    Hook<TCifSimUsePollClockFn>("CifSimUsePollClock")(1);
    Hook<TCifSimAddAxisFn>("CifSimAddAxis")(kCnc, 123);
    // The binding is loaded only after the hooks have set up the board, and it is loaded from the
    // same library file the hooks came from.
    lib = std::make_unique<TCifDeviceLibrary>(CIFDEVSIM_LIBRARY);
    ASSERT_TRUE(lib->Loaded()) << lib->FailureReason();
  }
  // The binding is released before the directly opened library handle, then the clock hook is
  // removed.
  void TearDown() override {
    lib.reset();
    sim.reset();
    SetClockHook(nullptr);
  }

  // count is how many calls get the forced result. The cases that want every call to fail pass 0,
  // and 750 passes a result of 0 with count 1 to end what a case left forced.
  void Force(const char* name, int16_t result, uint32_t count) {
    ASSERT_EQ(Hook<TCifSimForceResultFn>("CifSimForceResult")(name, result, count), 0);
  }
  // One entry is made per request the simulator recorded for the board, cut to the size it
  // returns. A size of zero or less leaves an empty entry.
  std::vector<Bytes> Sent(uint16_t board = 0) {
    std::vector<Bytes> out;
    const uint32_t n = Hook<TCifSimRequestCountFn>("CifSimRequestCount")(board);
    for (uint32_t i = 0; i < n; ++i) {
      Bytes b(kPBusMessageSize);
      const int16_t size = Hook<TCifSimRequestFn>("CifSimRequest")(board, i, b.data(), static_cast<uint16_t>(b.size()));
      b.resize(size > 0 ? static_cast<size_t>(size) : 0);
      out.push_back(b);
    }
    return out;
  }
  // The sixteen bytes of bus input data of the axis's module; a nonzero return from the hook fails
  // the expectation.
  std::array<uint8_t, 16> BusIn(uint8_t axis) {
    std::array<uint8_t, 16> b{};
    EXPECT_EQ(Hook<TCifSimBusInDataFn>("CifSimBusInData")(kCnc, axis, b.data()), 0);
    return b;
  }
  // Traces are files named after the server, with ".TXT", in the temporary directory that stands
  // for the program's directory.
  std::string Trace(const char* serverName) const { return ReadFile(dir.Path(std::string(serverName) + ".TXT")); }
  // The servers try the driver and board when constructed; the tests read DriverOpen and
  // BoardReady before calling Init.
  std::unique_ptr<TPBusClass2CifdevServer> Class2(uint16_t board = 0) {
    return std::make_unique<TPBusClass2CifdevServer>(dir.Path("dncpbus2").c_str(), nullptr, *lib, board);
  }
  std::unique_ptr<TPBusClass1CifdevServer> Class1(uint16_t board = 0) {
    return std::make_unique<TPBusClass1CifdevServer>(dir.Path("dncpbus1").c_str(), nullptr, *lib, board);
  }
};

// --- the binding and the choice ---------------------------------------------------------------

TEST_F(CifLib, TheServerClassFollowsTheSettingAndTheLibrary) {
  // A library that cannot be loaded is not loaded, and its failure reason names the file.
  const TCifDeviceLibrary absent("libno-such-device-library.so");
  EXPECT_FALSE(absent.Loaded());
  EXPECT_NE(absent.FailureReason().find("libno-such-device-library.so"), std::string::npos);
  // A library that loads but is not the device library: not loaded either.
  const TCifDeviceLibrary other("libm.so.6");
  EXPECT_FALSE(other.Loaded());
  EXPECT_EQ(other.FailureReason(), "libm.so.6: no export DevOpenDriver");
  EXPECT_EQ(other.Fn().DevOpenDriver, nullptr);

  // useCifdev is the setting, library may be null, kind is the class asked for, and cifdev is
  // whether the library server must be chosen.
  struct Case {
    const char* name;
    bool useCifdev;
    const TCifDeviceLibrary* library;
    TPBusClass kind;
    bool cifdev;
  };
  const Case cases[] = {
      {"class 2, library loaded", true, lib.get(), TPBusClass::Class2, true},
      {"class 1, library loaded", true, lib.get(), TPBusClass::Class1, true},
      {"class 2, library absent: DP-RAM whatever UseCifdev says", true, &absent, TPBusClass::Class2, false},
      {"class 1, library absent", true, &absent, TPBusClass::Class1, false},
      {"library without the exports", true, &other, TPBusClass::Class2, false},
      {"no library at all", true, nullptr, TPBusClass::Class1, false},
      {"UseCifdev false", false, lib.get(), TPBusClass::Class2, false},
  };
  // For each case, ChoosesCifdevServer and MakePBusServer must agree. A server is made in every
  // case and carries its class's program name. The DP-RAM variant gets an empty TVarnetLink
  // because Init is never called here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPBusCifdevSettings settings;
    settings.useCifdev = c.useCifdev;
    EXPECT_EQ(ChoosesCifdevServer(settings, c.library), c.cifdev);
    std::unique_ptr<TPBusServer> server =
        MakePBusServer(c.kind, settings, c.library, dir.Path("dncpbus").c_str(), nullptr, TVarnetLink{});
    ASSERT_NE(server, nullptr);
    const bool class2 = c.kind == TPBusClass::Class2;
    EXPECT_STREQ(server->GetServerName(), class2 ? kPBusClass2ServerName : kPBusClass1ServerName);
    // The library servers derive from TPBusCifdevBaseServer and the DP-RAM servers from
    // TPBusBaseServer. The class 2 type checks tell the class apart in each family.
    if (c.cifdev) {
      EXPECT_NE(dynamic_cast<TPBusCifdevBaseServer*>(server.get()), nullptr);
      EXPECT_EQ(dynamic_cast<TPBusClass2CifdevServer*>(server.get()) != nullptr, class2);
    } else {
      EXPECT_NE(dynamic_cast<TPBusBaseServer*>(server.get()), nullptr);
      EXPECT_EQ(dynamic_cast<TPBusClass2Server*>(server.get()) != nullptr, class2);
    }
  }
}

// Under the fixture's ScopedTestNamespace nothing has been written yet, so reading gives the
// defaults: library on, board 0, libcifdev.so.
TEST_F(CifLib, SettingsDefaultsAndRoundTrip) {
  TPBusCifdevSettings read;
  ReadPBusCifdevSettings(kPBusClass2ServerName, read);
  EXPECT_EQ(read, TPBusCifdevSettings{}) << "fresh registry";
  EXPECT_TRUE(read.useCifdev);
  EXPECT_EQ(read.boardNumber, 0);
  EXPECT_EQ(read.library, "libcifdev.so");

  // The values are written through the settings functions, then read back raw from the class 2
  // program's key under its value names. This pins the registry layout the settings functions use.
  const TPBusCifdevSettings written{false, 2, "/opt/cif/libcifdev.so"};
  ASSERT_EQ(WritePBusCifdevSettings(kPBusClass2ServerName, written), ERROR_SUCCESS);
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly("SOFTWARE\\KELDOR\\DNC-Server\\KD_PBUS_CLASS2_SERVER"), ERROR_SUCCESS);
  EXPECT_FALSE(reg.ReadBool("UseCifdev", true));
  EXPECT_EQ(reg.ReadInteger("CifdevBoardNumber", -1), 2);
  EXPECT_EQ(reg.ReadString("CifdevLibrary"), "/opt/cif/libcifdev.so");
  TPBusCifdevSettings back;
  ReadPBusCifdevSettings(kPBusClass2ServerName, back);
  EXPECT_EQ(back, written);
  // The class 1 program reads from its own key, so the class 2 values written above leave it at
  // the defaults.
  TPBusCifdevSettings other;
  ReadPBusCifdevSettings(kPBusClass1ServerName, other);
  EXPECT_EQ(other, TPBusCifdevSettings{}) << "each program has its own";
}

// --- board information ------------------------------------------------------------------------

TEST(CifBoardInfo, DecodesTheFiftySixBytes) {
  // Version "V2.1", board 0 present at 0xD8000 with interrupt 5, board 3 present at 0xCA000.
  uint8_t bytes[kCifBoardInfoSize] = {'V', '2', '.', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x0D, 0x00, 0x05, 0x00,
                                      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x03, 0x00, 0x07, 0x00, 0x00, 0xA0, 0x0C, 0x00, 0x00, 0x00};
  // The sixteen-byte version field is followed by ten-byte board records. This follows from the
  // offset 16 + 3 * 10 + 2 = 48 used below, which is board 3's available field.
  const TCifBoardInfo info = DecodeCifBoardInfo(bytes);
  EXPECT_EQ(info.driverVersion, "V2.1");
  EXPECT_EQ(info.boards[0], (TCifBoard{0, true, 0xD8000, 5}));
  EXPECT_EQ(info.boards[1], (TCifBoard{1, false, 0, 0}));
  EXPECT_EQ(info.boards[2], (TCifBoard{2, false, 0, 0}));
  EXPECT_EQ(info.boards[3], (TCifBoard{3, true, 0xCA000, 0}));
  // Encoded again, the same bytes but for board 3's "available", which becomes 1.
  uint8_t again[kCifBoardInfoSize];
  EncodeCifBoardInfo(info, again);
  // Board 3's available field holds 7 and decodes as true. Encoding true writes 1, so the expected
  // bytes are patched at offset 48 before the comparison.
  bytes[16 + 3 * 10 + 2] = 1;
  EXPECT_EQ(Bytes(again, again + sizeof again), Bytes(bytes, bytes + sizeof bytes));
}

// Board 2 is made present through the hook, so the decoded info must show boards 0 and 2 present
// at the simulator's addresses and boards 1 and 3 absent.
TEST_F(CifLib, BoardInformationOfTheSimulatedBoards) {
  Hook<TCifSimSetBoardPresentFn>("CifSimSetBoardPresent")(2, 1);
  TCifBoardInfo info;
  ASSERT_TRUE(lib->ReadBoardInfo(info));
  EXPECT_EQ(info.driverVersion, "SIM V1.00");
  EXPECT_EQ(info.boards[0], (TCifBoard{0, true, 0xD0000, 0}));
  EXPECT_EQ(info.boards[1], (TCifBoard{1, false, 0, 0}));
  EXPECT_EQ(info.boards[2], (TCifBoard{2, true, 0xD4000, 0}));
  EXPECT_EQ(info.boards[3], (TCifBoard{3, false, 0, 0}));
  // The driver is closed again: a board call without it is refused.
  uint16_t device = 0, host = 0;
  // ReadBoardInfo opens the driver only for the read, so a mailbox query on board 0 afterwards
  // gets a nonzero result.
  EXPECT_NE(lib->Fn().DevGetMBXState(0, &device, &host), 0);
  // A single forced failure of DevGetBoardInfo makes ReadBoardInfo report false.
  Force("DevGetBoardInfo", -8, 1);
  EXPECT_FALSE(lib->ReadBoardInfo(info));
}

// --- a board that is not ready ----------------------------------------------------------------

TEST_F(CifLib, ABoardThatIsNotReadyRefusesEveryCommandUncounted) {
  // board is the number the server is built for. driverOpen is whether the driver stays open even
  // though the board does not come up: it stays open for a missing board, a board number out of
  // range and a failed DevInitBoard, but not when DevOpenDriver itself fails.
  struct Case {
    const char* name;
    const char* forced;  // an export that fails, or none
    uint16_t board;
    bool driverOpen;
  };
  const Case cases[] = {
      {"board 1 is not there", nullptr, 1, true},
      {"board 7 does not exist", nullptr, 7, true},
      {"DevInitBoard fails", "DevInitBoard", 0, true},
      {"DevOpenDriver fails", "DevOpenDriver", 0, false},
  };
  // Each case runs for both classes. The forced failure is set again before each construction
  // because it covers only one call.
  for (const Case& c : cases) {
    for (bool class2 : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (class2 ? ", class 2" : ", class 1"));
      if (c.forced) Force(c.forced, -1, 1);
      std::unique_ptr<TPBusCifdevBaseServer> server;
      if (class2) server = Class2(c.board);
      else server = Class1(c.board);
      EXPECT_EQ(server->DriverOpen(), c.driverOpen);
      EXPECT_FALSE(server->BoardReady());
      // Init returns 10 and leaves a reason. The command that follows gets ST_UNDEF, is counted
      // neither as a command nor as an error, and writes a line under number 0.
      EXPECT_EQ(server->Init(), 10);
      EXPECT_FALSE(server->InitFailureReason().empty());
      ASSERT_TRUE(server->StartPBusTrace(true));
      TJ5_DRV_DNC_PARAMS p = BusInLoad(kCnc, 1);
      EXPECT_EQ(server->DNC_Command(p), ST_UNDEF);
      EXPECT_EQ(server->ErrorCount(), 0u);
      EXPECT_EQ(server->CommandCount(), 0u);
      server->StopPBusTrace();
      const std::string trace = Trace(class2 ? kPBusClass2ServerName : kPBusClass1ServerName);
      EXPECT_NE(trace.find("# 0 DNC_Command : Hilscher CIFDEV nicht initialisiert !\n"), std::string::npos) << trace;
    }
  }
  // Across all cases and both classes, not a single request reached the simulated board.
  EXPECT_TRUE(Sent().empty());
}

// Inside the block the server opens the driver and initialises board 0; leaving the block destroys
// the server.
TEST_F(CifLib, TheBoardIsClosedWithTheServer) {
  {
    auto server = Class2();
    ASSERT_TRUE(server->BoardReady());
    ASSERT_EQ(server->Init(), 0);
  }
  // Driver and board were closed: the driver must be opened again before the board answers.
  uint16_t device = 0, host = 0;
  // -1 shows the driver closed. After the test opens it, -3 shows the board was closed too. The
  // test closes the driver it opened.
  EXPECT_EQ(lib->Fn().DevGetMBXState(0, &device, &host), -1);
  ASSERT_EQ(lib->Fn().DevOpenDriver(0), 0);
  EXPECT_EQ(lib->Fn().DevGetMBXState(0, &device, &host), -3) << "not initialised";
  lib->Fn().DevCloseDriver(0);
}

// --- the library's results --------------------------------------------------------------------

TEST_F(CifLib, LibraryTimeOutsAndErrorsBecomeStatusesAndLines) {
  struct Case {
    const char* name;
    const char* fn;
    int16_t result;
    bool send;  // SendRequest, else ReceiveConfirmation
    uint8_t status;
    const char* line;
  };
  const Case cases[] = {
      {"put times out", "DevPutMessage", -17, true, ST_TIME_OUT, "SendRequest() : Timeout in DevPutMessage() !\n"},
      {"put fails", "DevPutMessage", -5, true, ST_FIELDBUS_ERROR,
       "CIFDEF Error -5 : SendRequest() : Fehler in DevPutMessage() !\n"},
      {"get times out", "DevGetMessage", -17, false, ST_TIME_OUT,
       "ReceiveConfirmation() : Timeout in DevGetMessage() !\n"},
      {"get fails", "DevGetMessage", -5, false, ST_FIELDBUS_ERROR,
       "CIFDEF Error -5 : ReceiveConfirmation() : Fehler in DevGetMessage() !\n"},
      {"get fails with another code", "DevGetMessage", -42, false, ST_FIELDBUS_ERROR,
       "CIFDEF Error -42 : ReceiveConfirmation() : Fehler in DevGetMessage() !\n"},
  };
  // Each case gets a fresh server and one forced call. SendRequest or ReceiveConfirmation is
  // called directly, so the trace number is 0. -17 gives ST_TIME_OUT, and -5 or -42 give
  // ST_FIELDBUS_ERROR with the code in the line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Class1();
    ASSERT_EQ(server->Init(), 0);
    ASSERT_TRUE(server->StartPBusTrace(true));
    // The deadline is set to the standard command time-out before the forced call.
    server->SetCommandDeadline(kPBusCommandTimeOutMs);
    Force(c.fn, c.result, 1);
    TPBusMessage msg;
    SetPBusRequestHeader(msg, kMsac1ReadWrite, 0, 1);
    EXPECT_EQ(c.send ? server->SendRequest(msg) : server->ReceiveConfirmation(msg), c.status);
    server->StopPBusTrace();
    const std::string trace = Trace(kPBusClass1ServerName);
    EXPECT_NE(trace.find(std::string("# 0 ") + c.line), std::string::npos) << trace;
  }
}

// One failed DevGetMessage makes the command repeat once. The repeat ends Ok, so RepeatCount
// becomes 1 while ErrorCount stays 0, and the trace lines carry command number 1.
TEST_F(CifLib, AGetErrorIsRetriedAndTheCommandEndsOk) {
  auto server = Class1();
  ASSERT_EQ(server->Init(), 0);
  ASSERT_TRUE(server->StartPBusTrace(false));
  Force("DevGetMessage", -5, 1);
  TJ5_DRV_DNC_PARAMS p = BusInLoad(kCnc, 1);
  EXPECT_EQ(server->DNC_Command(p), ST_OK);
  EXPECT_EQ(server->RepeatCount(), 1u);
  EXPECT_EQ(server->ErrorCount(), 0u);
  server->StopPBusTrace();
  const std::string trace = Trace(kPBusClass1ServerName);
  EXPECT_NE(trace.find("# 1 CIFDEF Error -5 : ReceiveConfirmation() : Fehler in DevGetMessage() !\n"),
            std::string::npos);
  // The first write's confirmation still waited when the second write was to go: taken as
  // unrequested and dumped.
  EXPECT_NE(trace.find("# 1 Host Mailbox enth\xC3\xA4lt eine nicht angeforderte Antwort !\n"), std::string::npos);
  EXPECT_NE(trace.find("# 1 Msg  : Hdr = 10 03 "), std::string::npos) << trace;
  // Bus input byte 2 is the load's first data byte, 0x13, after 0x11 and 0x12, so the repeated
  // write reached the module.
  EXPECT_EQ(BusIn(1)[2], 0x13);
}

// The stray waits in the host mailbox, and every DevGetMessage is forced to time out (count 0).
// The mailbox therefore never empties, and SendRequest ends at the deadline without putting the
// request.
TEST_F(CifLib, AMailboxThatStaysFullEndsTheRequestAtTheDeadline) {
  auto server = Class1();
  ASSERT_EQ(server->Init(), 0);
  ASSERT_TRUE(server->StartPBusTrace(true));
  // A message waits for the host and cannot be taken.
  const uint8_t stray[] = {0x10, 0x03, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00};
  ASSERT_EQ(Hook<TCifSimIndicateFn>("CifSimIndicate")(0, stray), 0);
  Force("DevGetMessage", -17, 0);
  server->SetCommandDeadline(kPBusCommandTimeOutMs);
  TPBusMessage msg;
  SetPBusRequestHeader(msg, kMsac1ReadWrite, 0, 1);
  EXPECT_EQ(server->SendRequest(msg), ST_TIME_OUT);
  server->StopPBusTrace();
  const std::string trace = Trace(kPBusClass1ServerName);
  EXPECT_NE(trace.find("HandleNotRequestedAnswers() : Timeout in DevGetMessage() !\n"), std::string::npos);
  EXPECT_NE(trace.find("Timeout : Host Mailbox wurde innerhalb der Timeout-Zeit nicht leer.\n"), std::string::npos);
  EXPECT_TRUE(Sent().empty()) << "the request was not put";
}

// --- class 2 ----------------------------------------------------------------------------------

TEST_F(CifLib, Class2ConnectsWritesReadsAndClosesThroughTheLibrary) {
  // The load and the read go to axis 1, then a read to axis 2. Reading axis 2 first aborts the
  // axis 1 connection, then initiates one to axis 2, which stays connected afterwards.
  auto server = Class2();
  ASSERT_EQ(server->Init(), 0);
  ASSERT_TRUE(server->StartPBusTrace(false));
  TJ5_DRV_DNC_PARAMS load = BusInLoad(kCnc, 1);
  ASSERT_EQ(server->DNC_Command(load), 0);
  TJ5_DRV_DNC_PARAMS read = Params(1, LeseBusInData);
  ASSERT_EQ(server->DNC_Command(read), 0);
  TJ5_DRV_DNC_PARAMS other = Params(2, LeseBusInData);
  ASSERT_EQ(server->DNC_Command(other), 0);
  server->StopPBusTrace();

  const std::vector<Bytes> sent = Sent();
  // Eight requests in all. Five are fixed telegrams, and the sixth initiates the connection for
  // axis 2 with Initiate(5). The last two are not compared.
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ((std::vector<Bytes>(sent.begin(), sent.begin() + 5)),
            (std::vector<Bytes>{Initiate(4), kWriteBusInLoad, kWriteBusInRead, kReadBusInRead, kAbort}));
  EXPECT_EQ(sent[5], Initiate(5));
  // The read of axis 1 returns the fourteen data bytes the load wrote.
  EXPECT_EQ(Bytes(read.Data, read.Data + 14), Bytes(load.Data, load.Data + 14));
  EXPECT_TRUE(server->Connected());
  EXPECT_EQ(server->ConnectedAxis(), 2);
  const std::string trace = Trace(kPBusClass2ServerName);
  // The close line carries number 3, the third command. No line from WaitForAnswer appears in the
  // library variant.
  EXPECT_NE(trace.find("# 3 ReceiveConfirmation : MSAC2M_Close empfangen ! Verbindung wurde geschlossen.\n"),
            std::string::npos);
  EXPECT_EQ(trace.find("WaitForAnswer"), std::string::npos);
  EXPECT_NE(trace.find("# 1 Req  : Hdr = 03 10 11 00 00 00 20 00 ; MSAC2M_Initiate : Data = 04 c8 00 "),
            std::string::npos)
      << trace;
}

TEST_F(CifLib, Class2AbortAndCloseLinesNameReceiveConfirmation) {
  auto server = Class2();
  ASSERT_EQ(server->Init(), 0);
  // The first command runs before tracing starts, so the trace holds only the second command,
  // numbered 1.
  TJ5_DRV_DNC_PARAMS first = Params(1, LadeBusInData);
  ASSERT_EQ(server->DNC_Command(first), 0);
  ASSERT_TRUE(server->StartPBusTrace(true));
  // Before the next write's confirmation: an abort indication (Loc 1, Subnet 2, Reason 3), then
  // the close: the write ends with 128, the command with 10, and no further attempt.
  const uint8_t abort[] = {0x10, 0x03, 0x03, 0x00, 0x00, 0x00, 0x2F, 0x00, 0x01, 0x02, 0x03};
  const uint8_t close[] = {0x10, 0x03, 0x00, 0x00, 0x00, 0x00, 0x2E, 0x00};
  ASSERT_EQ(Hook<TCifSimIndicateFn>("CifSimIndicate")(0, abort), 0);
  ASSERT_EQ(Hook<TCifSimIndicateFn>("CifSimIndicate")(0, close), 0);
  // The indications wait in front of the write, so they are taken as unrequested first.
  TJ5_DRV_DNC_PARAMS second = Params(1, LadeBusInData);
  const uint8_t status = server->DNC_Command(second);
  server->StopPBusTrace();
  const std::string trace = Trace(kPBusClass2ServerName);
  EXPECT_NE(trace.find("# 1 ReceiveConfirmation : MSAC2M_Abort empfangen : : Loc = 0x01 ; Subnet = 0x02 ; "
                       "Reason = 0x03\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("# 1 ReceiveConfirmation : Unerwarteten MSAC2M_Close empfangen ! Verbindung wurde "
                       "geschlossen.\n"),
            std::string::npos);
  EXPECT_NE(trace.find("# 1 HandleNotRequestedAnswers : Host Mailbox enth\xC3\xA4lt nicht angeforderte Antwort !\n"),
            std::string::npos);
  EXPECT_EQ(trace.find("WaitForAnswer"), std::string::npos);
  // The write went out on the closed connection and was refused: no attempt followed.
  EXPECT_EQ(status, ST_FIELDBUS_ERROR);
  EXPECT_FALSE(server->Connected());
}

// --- class 1 ----------------------------------------------------------------------------------

TEST_F(CifLib, Class1RefusalsAndFailures) {
  // arrange injects the fault into the simulator. requests is the number of telegrams the board
  // records, errors is the ErrorCount the command must leave, and line is a trace line that must
  // appear.
  struct Case {
    const char* name;
    void (*arrange)(CifLib&);
    uint8_t type;
    uint8_t status;
    size_t requests;
    uint32_t errors;
    const char* line;
  };
  const Case cases[] = {
      {"cyclic exchange stopped", [](CifLib& t) { t.Hook<TCifSimSetCyclicRunningFn>("CifSimSetCyclicRunning")(0, 0); },
       LadeBusInData, ST_DEVICE_NOK, 0, 0, "# 0 DNC_Command : Der Zyklische Kanal l\xC3\xA4uft nicht !\n"},
      {"DevGetInfo fails", [](CifLib& t) { t.Force("DevGetInfo", -3, 1); }, LadeBusInData, ST_DEVICE_NOK, 0, 0,
       "# 0 DNC_Command : Der Zyklische Kanal l\xC3\xA4uft nicht !\n"},
      // Three attempts of one write each, every one refused with CON_NEG.
      {"write refused", [](CifLib& t) { t.Hook<TCifSimFailWritesFn>("CifSimFailWrites")(0, 3, 0xFF, 0x80, 0x01); },
       LadeBusInData, ST_FIELDBUS_ERROR, 3, 1, "# 1 KommandoBlockSenden : Fehler CON_NEG ; EC1 = 0x80 ; EC2 = 0x01\n"},
      // L = 16 + 4 = 20 asked for, 19 answered, three times.
      {"read shortened", [](CifLib& t) { t.Hook<TCifSimShortenReadsFn>("CifSimShortenReads")(0, 3); },
       LeseBusInData, ST_ILL_LEN, 6, 1, "# 1 AntwortBlockEmpfangen : 19 bytes received, but 20 bytes expected !\n"},
      {"put times out on every attempt", [](CifLib& t) { t.Force("DevPutMessage", -17, 0); }, LadeBusInData,
       ST_TIME_OUT, 0, 1, "# 1 SendRequest() : Timeout in DevPutMessage() !\n"},
  };
  // Each case starts from a freshly reset simulator and takes a snapshot of the module's bus input
  // first, so the case can check that nothing reached the module.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hook<TCifSimResetFn>("CifSimReset")();
    Hook<TCifSimUsePollClockFn>("CifSimUsePollClock")(1);
    auto server = Class1();
    ASSERT_EQ(server->Init(), 0);
    ASSERT_TRUE(server->StartPBusTrace(true));
    const std::array<uint8_t, 16> before = BusIn(1);
    c.arrange(*this);
    // Only loads carry data, built by BusInLoad; the read case sends a plain LeseBusInData.
    TJ5_DRV_DNC_PARAMS p = c.type == LadeBusInData ? BusInLoad(kCnc, 1) : Params(1, c.type);
    EXPECT_EQ(server->DNC_Command(p), c.status);
    EXPECT_EQ(server->ErrorCount(), c.errors);
    // The refused write is one telegram per attempt, so three in all. The shortened read is a
    // write and a read per attempt, so six. A stopped exchange sends nothing and counts no error.
    // A put that always times out records no telegram but counts one error.
    EXPECT_EQ(Sent().size(), c.requests);
    EXPECT_EQ(BusIn(1), before) << "nothing reached the module";
    server->StopPBusTrace();
    const std::string trace = Trace(kPBusClass1ServerName);
    EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
    // The trace must not contain "TimeOut bei", because the library calls write their own lines.
    EXPECT_EQ(trace.find("TimeOut bei"), std::string::npos) << "the library calls trace themselves";
    Force("DevPutMessage", 0, 1);  // whatever is left forced ends with the case
    Hook<TCifSimResetFn>("CifSimReset")();
  }
}

// Two commands to axis 123 give three telegrams: the load is one write, and the read is a write
// followed by a read.
TEST_F(CifLib, Class1NumbersItsTelegrams) {
  auto server = Class1();
  ASSERT_EQ(server->Init(), 0);
  TJ5_DRV_DNC_PARAMS load = BusInLoad(kCnc, 123);
  ASSERT_EQ(server->DNC_Command(load), 0);
  TJ5_DRV_DNC_PARAMS read = Params(123, LeseBusInData);
  ASSERT_EQ(server->DNC_Command(read), 0);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  // Station 126, message numbers 1, 2, 3, sequence bytes 2 and 3.
  const Bytes writeRead = {0x03, 0x10, 0x0C, 0x02, 0x00, 0x00, 0x11, 0x00, 0x7E, 0x00,
                           0x5F, 0x00, 0x00, 0x04, 0x0A, 0x02, 0x7D, 0x01, 0x0A, 0x03};
  const Bytes readRead = {0x03, 0x10, 0x08, 0x03, 0x00, 0x00, 0x11, 0x00,
                          0x7E, 0x00, 0x5E, 0x00, 0x00, 0x14, 0x0A, 0x01};
  // Only the first twenty bytes of the load's telegram are compared; the rest is its data.
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 20),
            (Bytes{0x03, 0x10, 0x1C, 0x01, 0x00, 0x00, 0x11, 0x00, 0x7E, 0x00, 0x5F, 0x00, 0x00, 0x14, 0x0A, 0x02,
                   0x7D, 0x01, 0x0B, 0x02}));
  EXPECT_EQ(sent[1], writeRead);
  EXPECT_EQ(sent[2], readRead);
  // The read returns the fourteen data bytes the load wrote.
  EXPECT_EQ(Bytes(read.Data, read.Data + 14), Bytes(load.Data, load.Data + 14));
}

// --- every DNC type: the library variant sends what the DP-RAM variant sends ----------------

// One DNC command of each type with data of its own, to axis 1.
TJ5_DRV_DNC_PARAMS TypeCommand(uint8_t type) {
  // Each type carries its own data: byte i is 0x40 + type * 8 + i, so type 2 sends 0x50 to 0x57.
  TJ5_DRV_DNC_PARAMS p = Params(1, type);
  p.SubType = 0;
  p.Count = 4;
  for (uint8_t i = 0; i < 8; ++i) p.Data[i] = static_cast<uint8_t>(0x40 + type * 8 + i);
  return p;
}

struct TypeRun {
  std::vector<uint8_t> statuses;
  std::vector<Bytes> answers;
};

template <class Server>
TypeRun RunEveryType(Server& server) {
  TypeRun run;
  for (uint8_t type = 0; type <= kLastDncType; ++type) {
    TJ5_DRV_DNC_PARAMS p = TypeCommand(type);
    run.statuses.push_back(server.DNC_Command(p));
    const auto* b = reinterpret_cast<const uint8_t*>(&p.SubType);
    run.answers.emplace_back(b, b + 2 + sizeof p.Data);
  }
  return run;
}

class EveryType : public CifLib {
 protected:
  // Time on this module bus also comes from gCardNow, as in the DP-RAM fault tests.
  TSimModuleBus bus{[] { return static_cast<uint32_t>(gCardNow); }};
  CardWindow* window = nullptr;

  // ProfiBusStart is written and axis 1 added before the DP-RAM server opens its window. Unlike
  // the fault tests, no faults are attached to the card.
  TVarnetLink Link(TSimPBusCard::Answerer answerer) {
    TRegistrySettings reg;
    EXPECT_EQ(reg.OpenKey(kMemDriverServiceKey, true), ERROR_SUCCESS);
    EXPECT_EQ(reg.WriteDword("ProfiBusStart", 0xD4000), ERROR_SUCCESS);
    bus.Add(kCnc, 1);
    TVarnetLink link;
    link.OpenWindow = [this, answerer](std::string&) {
      auto w = std::make_unique<CardWindow>(answerer);
      window = w.get();
      window->card.SetCyclicRunning(true);
      return std::unique_ptr<TDpRamWindow>(std::move(w));
    };
    return link;
  }
  // The DP-RAM server first (both carry the program's server name, one at a time), then the
  // library's.
  template <class DpRamServer, class Stations>
  void Compare(std::unique_ptr<TPBusServer> cif) {
    // Both servers talk to the same stations on the same bus, so both runs are answered by the
    // same modules.
    Stations stations(bus, kCnc);
    TypeRun dpRam;
    std::vector<Bytes> dpRamSent;
    {
      DpRamServer server(dir.Path("dncpbus").c_str(), nullptr,
                         Link([&](const TPBusMessage& r) { return stations.Answer(r); }));
      ASSERT_EQ(server.Init(), 0);
      dpRam = RunEveryType(server);
      // The requests are copied while the DP-RAM server, and with it the card window, still
      // exists.
      dpRamSent = RequestBytes(window->card);
    }
    // The library server was built by the caller, but Init runs only after the DP-RAM server is
    // gone.
    ASSERT_EQ(cif->Init(), 0);
    const TypeRun run = RunEveryType(*cif);
    // Every type must end Ok in the library run, with the same statuses and the same telegrams as
    // the DP-RAM run.
    EXPECT_EQ(run.statuses, std::vector<uint8_t>(kLastDncType + 1, ST_OK));
    EXPECT_EQ(run.statuses, dpRam.statuses);
    EXPECT_EQ(Sent(), dpRamSent) << "the same telegrams";
    // The answers of the types whose module answer does not depend on time: all but the status
    // and function types (operating mode changes take their time).
    for (uint8_t type = 0; type <= kLastDncType; ++type) {
      if (type == LadeFunktion || type == LeseStatus) continue;
      EXPECT_EQ(run.answers[type], dpRam.answers[type]) << "type " << int(type);
    }
    // Every type counts as one command, with no errors.
    EXPECT_EQ(cif->CommandCount(), kLastDncType + 1u);
    EXPECT_EQ(cif->ErrorCount(), 0u);
  }
};

TEST_F(EveryType, Class2) { Compare<TPBusClass2Server, TSimPBusClass2Stations>(Class2()); }

TEST_F(EveryType, Class1) { Compare<TPBusClass1Server, TSimPBusClass1Stations>(Class1()); }

// --- seeded card faults through the library ----------------------------------------------------

class CifFaults : public CifLib, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The shared fault rates are copied field by field into the simulated library's rate struct for
  // board 0 and the given seed.
  void SetFaults(uint32_t seed) {
    const TSimPBusFaultRates r = FaultRates();
    const TCifSimFaultRates c{r.confirmError,     r.closeIndication, r.abortIndication, r.strayMessage,
                              r.wrongLength,      r.slowConfirmation, r.missingConfirmation, r.cyclicStop,
                              r.slowPolls,        r.cyclicDownPolls};
    ASSERT_EQ(Hook<TCifSimSetFaultsFn>("CifSimSetFaults")(0, seed, &c), 0);
  }
  // The counts of injected faults for board 0; a nonzero return from the hook fails the
  // expectation.
  TCifSimFaultCounts Injected() {
    TCifSimFaultCounts n{};
    EXPECT_EQ(Hook<TCifSimInjectedFn>("CifSimInjected")(0, &n), 0);
    return n;
  }
  // Ok results are checked against the simulated library's module data for the addressed axis.
  Outcome Drive(TFieldBusServer& server) {
    return DriveWithFaults(server, GetParam(), [this](uint8_t axis) { return BusIn(axis); });
  }
};

// The same checks as the DP-RAM class 1 fault test, minus the requirement that some command was
// refused.
TEST_P(CifFaults, Class1CommandsEndOkOrWithTheirStatus) {
  SetFaults(GetParam());
  auto server = Class1();
  ASSERT_EQ(server->Init(), 0);
  const Outcome out = Drive(*server);
  for (uint8_t s : out.statuses) {
    EXPECT_TRUE(s == ST_OK || s == ST_TIME_OUT || s == ST_ILL_LEN || s == ST_DEVICE_NOK || s == ST_FIELDBUS_ERROR)
        << int(s);
  }
  EXPECT_GT(out.ok, static_cast<int>(kFaultCommands - out.refused) / 2) << out.refused << " refused";
  EXPECT_EQ(server->ErrorCount(), out.failed) << "the refusals count no error";
  EXPECT_EQ(server->CommandCount(), kFaultCommands - out.refused);
  const TCifSimFaultCounts n = Injected();
  // The product starts as uint64_t so it is computed in 64 bits, and it is nonzero only if every
  // kind of fault was injected at least once.
  EXPECT_GT(uint64_t{n.confirmErrors} * n.strays * n.wrongLengths * n.slow * n.missing * n.aborts * n.closes *
                n.cyclicStops,
            0u)
      << "every kind of fault was met";
}

TEST_P(CifFaults, Class2CommandsEndOkOrWithTheirStatus) {
  SetFaults(GetParam());
  auto server = Class2();
  ASSERT_EQ(server->Init(), 0);
  const Outcome out = Drive(*server);
  for (uint8_t s : out.statuses) {
    EXPECT_TRUE(s == ST_OK || s == ST_TIME_OUT || s == ST_ILL_LEN || s == ST_FIELDBUS_ERROR) << int(s);
  }
  // Class 2 must end more than half of all commands Ok, and its product leaves out cyclic stops.
  EXPECT_GT(out.ok, kFaultCommands / 2);
  EXPECT_EQ(server->ErrorCount(), out.failed);
  const TCifSimFaultCounts n = Injected();
  EXPECT_GT(uint64_t{n.confirmErrors} * n.strays * n.wrongLengths * n.slow * n.missing * n.aborts * n.closes, 0u)
      << "every kind of fault was met";
}

INSTANTIATE_TEST_SUITE_P(Seeds, CifFaults, ::testing::Values(1u, 2u, 3u, 20240611u));

}  // namespace
