// TPciVarnetServer: the PCI card's transport, whose device requests go straight to a
// TPciCardDriver on a window in memory with a simulated bus master (dp_ram_test_window.h). The
// device in between can fail a request code or change the count the driver returned, as a driver
// that answers wrong would.

#include "varnet/pci_varnet_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/dnc_record.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "sim/module_bus.h"
#include "varnet/pci_card_driver.h"
#include "varnet/tests/dp_ram_test_window.h"
#include "varnet/varnet_server.h"

namespace {

using namespace varnet_test;

// Stands in for the opened device: records every request code, keeps what the exchange sent and
// how much room it gave for the answer, refuses any code in `failing` with
// ERROR_DEVICE_NOT_CONNECTED, and otherwise passes the request to the real driver. Only the
// exchange's returned count can be skewed.
class DriverDevice : public TDeviceRequests {
 public:
  explicit DriverDevice(TPciCardDriver& driver) : mDriver(driver) {}
  bool Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
               uint32_t& returned, DWORD& error) override {
    // Recorded before the refusal check, so `codes` also lists requests that were refused.
    codes.push_back(code);
    if (code == kPciExchangeRequest) {
      // Copied, because `in` is only readable during this call.
      exchangeIn.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLength);
      exchangeOutCapacity = outCapacity;
    }
    // A refused code never reaches the driver, so the driver's counters and recording state stay
    // as they were, and `returned` is left untouched.
    if (failing.count(code)) {
      error = ERROR_DEVICE_NOT_CONNECTED;
      return false;
    }
    size_t n = 0;
    // The driver reports its result as an error code and the number of bytes it wrote through `n`.
    error = mDriver.Request(code, static_cast<const uint8_t*>(in), inLength, static_cast<uint8_t*>(out), outCapacity, n);
    returned = static_cast<uint32_t>(n);
    // Example: the driver writes 252 bytes and the delta is -1, so the server sees 251. The
    // results test expects ST_ILL_LEN for that.
    if (code == kPciExchangeRequest) returned = static_cast<uint32_t>(returned + answerLengthDelta);
    // A driver error fails the request even though `returned` was already set.
    return error == ERROR_SUCCESS;
  }

  // Every request in the order the server made it. Tests clear it so they can look at the requests
  // of a single step.
  std::vector<uint32_t> codes;
  Bytes exchangeIn;
  uint32_t exchangeOutCapacity = 0;
  // Codes to refuse. A test can change it at any point after Start, for example only when stopping
  // a recording.
  std::set<uint32_t> failing;
  // Signed, and added only to the exchange's count.
  int answerLengthDelta = 0;

 private:
  // Refers to the fixture's mDriver, which must outlive this object. Start destroys the server,
  // which owns this device, before it replaces the driver.
  TPciCardDriver& mDriver;
};

// Each Start builds the whole chain: a memory window, a master on mBus, a driver on the window,
// and a server whose device factory wraps that driver in a DriverDevice.
class PciVarnetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clock is hooked for the whole test. TearDown unhooks it only after the server is
    // gone.
    SetClockHook(&kFakeClock);
    ASSERT_TRUE(mDir.Ok());
    // The module whose mode the status requests read back. The first test expects BA_SYSTEM_LOADER
    // in Data[0].
    mBus.Add(1, 3).SetMode(BA_SYSTEM_LOADER);
  }
  void TearDown() override {
    // The server goes first, while the clock hook and the driver its device refers to still exist.
    mServer.reset();
    SetClockHook(nullptr);
  }

  // Starting again replaces everything, so a table-driven test gets a fresh window, driver, device
  // and statistics for each case. mTicks is not reset, so the clock keeps running across calls.
  TPciVarnetServer& Start(const TSimMasterFaults& faults = {}, uint32_t maxLines = kDefaultMaxLinesPerDebugFile) {
    // Must come before the driver is replaced, because the old server's device still refers to the
    // old driver.
    mServer.reset();
    mWindow = std::make_unique<MemoryWindow>(kMasterAreaSize);
    // The master at offset 0 of the window, with the case's faults: absent, or a number of errors
    // before it answers.
    mWindow->AddMaster(0, mBus, faults);
    // A quarter of a second per look at the driver's clock.
    mDriver = std::make_unique<TPciCardDriver>(*mWindow, 0, [this] { return mTicks += 250000; });
    // The driver starts before the server, so the server's Init finds a running driver behind its
    // device.
    mDriver->Start();
    // The server calls the factory to open its device. The factory keeps a non-owning pointer in
    // mDevice so tests can inspect and steer the device the server owns.
    mServer = std::make_unique<TPciVarnetServer>(mProgram.c_str(), mTrace.c_str(), maxLines,
                                                 [this](std::string&) {
                                                   auto device = std::make_unique<DriverDevice>(*mDriver);
                                                   mDevice = device.get();
                                                   return device;
                                                 });
    // EXPECT rather than ASSERT because this method returns a reference. A failed Init is still
    // reported.
    EXPECT_EQ(mServer->Init(), INIT_OK);
    EXPECT_TRUE(mServer->DeviceOpen());
    return *mServer;
  }
  // One LeseStatus / S_Get_Betriebsart request with a count of 1. Its return value is the status
  // byte the server reports.
  uint8_t Status(TPciVarnetServer& server, uint8_t axis = 3) {
    TJ5_DRV_DNC_PARAMS p = Dnc(axis, LeseStatus, S_Get_Betriebsart, 1);
    return server.DNC_Command(p);
  }
  // The base class's statistic. Tests compare its repeat count with the card's, which it follows
  // only when the server reads the card after a command.
  uint32_t BaseRepeats() {
    KD_DNC_STAT_PARS s{};
    mServer->GetStatistic(s);
    return s.Repeats;
  }

  ScopedTestNamespace mNs;
  TempDir mDir;
  std::string mProgram = mDir.Path("dncvarnet");
  std::string mTrace = mDir.Path("TracePciVarnet.txt");
  TSimModuleBus mBus;
  std::unique_ptr<MemoryWindow> mWindow;
  std::unique_ptr<TPciCardDriver> mDriver;
  // Null until a Start has run the factory.
  DriverDevice* mDevice = nullptr;
  std::unique_ptr<TPciVarnetServer> mServer;
  int64_t mTicks = 0;
};

TEST_F(PciVarnetServerTest, ACommandIsOneExchangeOf252BytesWithTheHeadOfThePciPath) {
  // AnswerAxis and Reserved5 are preset to values the answer must overwrite, which shows the whole
  // head comes back from the card.
  TPciVarnetServer& server = Start();
  TJ5_DRV_DNC_PARAMS p = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
  p.AnswerAxis = 0x66;
  p.Reserved5 = 0x77;
  ASSERT_EQ(server.DNC_Command(p), ST_OK);
  // Exactly one request: no statistics read and no debug fetch while neither the trace nor a
  // recording runs.
  EXPECT_EQ(mDevice->codes, (std::vector<uint32_t>{kPciExchangeRequest}));
  // Params from byte 2 on: bus address 3 + 2, 1, type 4, no sequence number, sub-type, count.
  ASSERT_EQ(mDevice->exchangeIn.size(), 252u);
  EXPECT_EQ(Bytes(mDevice->exchangeIn.begin(), mDevice->exchangeIn.begin() + 6),
            (Bytes{0x05, 0x01, 0x04, 0x00, 0x00, 0x01}));
  // The server offers the same 252 bytes for the answer as it sends.
  EXPECT_EQ(mDevice->exchangeOutCapacity, 252u);
  // The answer in the same place: the head as sent, the axis's mode.
  EXPECT_EQ(p.Cnc, 1);
  // 5 is the bus address that was sent, not the 3 the caller gave.
  EXPECT_EQ(p.Axis, 5);
  EXPECT_EQ(p.AnswerAxis, 1);
  EXPECT_EQ(p.Type, LeseStatus);
  EXPECT_EQ(p.Reserved5, 0);
  EXPECT_EQ(p.SubType, S_Get_Betriebsart);
  EXPECT_EQ(p.Data[0], BA_SYSTEM_LOADER);
}

TEST_F(PciVarnetServerTest, ResultsAndWhatTheyCount) {
  // One command per case. `result` is the status byte expected, and `errors` is the card's error
  // count afterwards.
  struct Case {
    const char* what;
    TSimMasterFaults faults;
    bool requestFails;
    int answerLengthDelta;
    uint8_t result;
    uint32_t errors;
  };
  // errorOnce fails the first telegram only, so one repeat still answers. errorAlways gives three
  // errors, which the "every try" case expects to end in ST_TIME_OUT.
  TSimMasterFaults none, absent, errorOnce, errorAlways;
  absent.absent = true;
  errorOnce.errorNext = 1;
  errorAlways.errorNext = 3;
  const Case cases[] = {
      {"answered", none, false, 0, ST_OK, 0},
      {"answered after a repeat", errorOnce, false, 0, ST_OK, 0},
      {"no master", absent, false, 0, ST_TIME_OUT, 1},
      {"master error on every try", errorAlways, false, 0, ST_TIME_OUT, 1},
      {"the request itself fails", none, true, 0, ST_TIME_OUT, 1},
      // The exchange worked: a wrong length is not a transfer error.
      {"answer one byte short", none, false, -1, ST_ILL_LEN, 0},
      {"answer one byte long", none, false, 1, ST_ILL_LEN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh chain per case, so counts from one case never show in the next.
    TPciVarnetServer& server = Start(c.faults);
    // Set after Start, because mDevice exists only once Init has run the factory.
    if (c.requestFails) mDevice->failing.insert(kPciExchangeRequest);
    mDevice->answerLengthDelta = c.answerLengthDelta;
    EXPECT_EQ(Status(server), c.result);
    const TPciStatistics s = server.ReadStatistics();
    // Every case sends its command, so each counts one command whatever its result. The length
    // cases show that Errors counts only failed transfers.
    EXPECT_EQ(s.Commands, 1u);
    EXPECT_EQ(s.Errors, c.errors);
  }
}

TEST_F(PciVarnetServerTest, RefusedCommandsSendNothingAndAreNotCounted) {
  TPciVarnetServer& server = Start();
  // Type 14 is refused as unknown. Terminal mode is answered ST_OK, but neither reaches the
  // device.
  TJ5_DRV_DNC_PARAMS unknown = Dnc(3, 14, 0, 0);
  EXPECT_EQ(server.DNC_Command(unknown), ST_ILL_CMD);
  TJ5_DRV_DNC_PARAMS terminal = Dnc(3, LadeFunktion, F_Set_Terminal_Mode, 1);
  EXPECT_EQ(server.DNC_Command(terminal), ST_OK);
  // The exchange would have rewritten Axis to the bus address (5). Here the head is left as the
  // caller gave it.
  EXPECT_EQ(terminal.Axis, 3) << "untouched";
  EXPECT_TRUE(mDevice->codes.empty());
  EXPECT_EQ(server.ReadStatistics().Commands, 0u);
}

TEST_F(PciVarnetServerTest, WithoutItsDeviceInitGives10AndEveryCommand8) {
  // Built without Start. The factory opens no device and gives a reason, which Init hands back
  // through InitFailureReason.
  TPciVarnetServer server(mProgram.c_str(), mTrace.c_str(), kDefaultMaxLinesPerDebugFile,
                          [](std::string& reason) {
                            reason = "no driver serves kd_varn_pci";
                            return std::unique_ptr<TDeviceRequests>();
                          });
  TJ5_DRV_DNC_PARAMS before = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
  // Even before Init, a command gets ST_DEVICE_NOK.
  EXPECT_EQ(server.DNC_Command(before), ST_DEVICE_NOK);
  EXPECT_EQ(server.Init(), kInitDeviceFailed);
  EXPECT_EQ(server.InitFailureReason(), "no driver serves kd_varn_pci");
  EXPECT_FALSE(server.DeviceOpen());
  // Checked before the type: an unknown type to a missing device is still 8.
  for (uint8_t type : {uint8_t{LeseStatus}, uint8_t{14}}) {
    TJ5_DRV_DNC_PARAMS p = Dnc(3, type, 0, 1);
    EXPECT_EQ(server.DNC_Command(p), ST_DEVICE_NOK);
  }
  // Refused commands never count, and with no device there is nothing to ask for telegrams.
  const TPciStatistics s = server.ReadStatistics();
  EXPECT_EQ(s.Commands, 0u);
  EXPECT_EQ(s.TelegramsSent, 0u);
  server.ClearStatistics();  // nothing to ask, nothing to fail
}

TEST_F(PciVarnetServerTest, StatisticsComeFromTheDriverAndClearingClearsBoth) {
  TSimMasterFaults errorOnce;
  errorOnce.errorNext = 1;
  TPciVarnetServer& server = Start(errorOnce);
  // The second command, after the single error, needs only one telegram, so 2 commands make 3
  // telegrams.
  ASSERT_EQ(Status(server), ST_OK);  // two telegrams, one repeat
  ASSERT_EQ(Status(server), ST_OK);
  TPciStatistics s = server.ReadStatistics();
  EXPECT_EQ(s.Commands, 2u);
  EXPECT_EQ(s.TelegramsSent, 3u);
  EXPECT_EQ(s.Repeats, 1u);
  EXPECT_EQ(s.Errors, 0u);
  EXPECT_EQ(BaseRepeats(), 1u) << "the base's repeats are the card's";

  // A failed statistics read leaves the server's own Commands at 2, while the card's counts read
  // as zero. So Commands is kept by the server, and telegrams and repeats come from the driver.
  mDevice->failing.insert(kPciReadStatisticsRequest);
  s = server.ReadStatistics();
  EXPECT_EQ(s.Commands, 2u);
  EXPECT_EQ(s.TelegramsSent, 0u);
  EXPECT_EQ(s.Repeats, 0u);
  mDevice->failing.clear();

  // Cleared so that only the requests made by ClearStatistics remain to compare.
  mDevice->codes.clear();
  // One request clears the card's counters, and the server zeroes its own Commands and Errors as
  // well.
  server.ClearStatistics();
  EXPECT_EQ(mDevice->codes, (std::vector<uint32_t>{kPciClearStatisticsRequest}));
  s = server.ReadStatistics();
  EXPECT_EQ(s.Commands, 0u);
  EXPECT_EQ(s.Errors, 0u);
  EXPECT_EQ(s.TelegramsSent, 0u);
  EXPECT_EQ(s.Repeats, 0u);
}

TEST_F(PciVarnetServerTest, ClearingZeroesTheErrorsToo) {
  TSimMasterFaults absent;
  absent.absent = true;
  TPciVarnetServer& server = Start(absent);
  // An absent master gives ST_TIME_OUT and one error, which the clear must then zero.
  ASSERT_EQ(Status(server), ST_TIME_OUT);
  ASSERT_EQ(server.ReadStatistics().Errors, 1u);
  server.ClearStatistics();
  EXPECT_EQ(server.ReadStatistics().Errors, 0u);
  EXPECT_EQ(server.ReadStatistics().Commands, 0u);
}

// The repeat counter follows the card after each command only while the DNC trace runs.
TEST_F(PciVarnetServerTest, WhileTheTraceRunsEachCommandReadsTheStatistics) {
  TSimMasterFaults errorOnce;
  errorOnce.errorNext = 1;
  // Without the trace, the card's repeat is not copied into the base statistic.
  TPciVarnetServer& server = Start(errorOnce);
  ASSERT_EQ(Status(server), ST_OK);
  EXPECT_EQ(mDevice->codes, (std::vector<uint32_t>{kPciExchangeRequest}));
  EXPECT_EQ(BaseRepeats(), 0u);

  // A fresh server and driver, so the repeat count starts again from zero.
  Start(errorOnce);
  ASSERT_TRUE(mServer->StartTrace(0xFFFF));
  ASSERT_EQ(Status(*mServer), ST_OK);
  // With the trace running, each command is followed by one statistics read, and the base's repeat
  // count follows the card's.
  EXPECT_EQ(mDevice->codes, (std::vector<uint32_t>{kPciExchangeRequest, kPciReadStatisticsRequest}));
  EXPECT_EQ(BaseRepeats(), 1u);
  mServer->StopTrace();
}

// Recording: the driver's start tick is its first look at the clock (0.25 s), so its events
// come at 0.25 s steps from there: start, one command, finish.
TEST_F(PciVarnetServerTest, DebugRecordingWritesTheDriversEventsIntoTheFirstFile) {
  TPciVarnetServer& server = Start();
  EXPECT_FALSE(server.DebugRecording());
  // Starting asks the driver to record, then fetches at once, so the start event is written before
  // any command.
  ASSERT_TRUE(server.StartDebugRecording());
  EXPECT_TRUE(server.DebugRecording());
  EXPECT_EQ(mDevice->codes, (std::vector<uint32_t>{kPciStartDebugRequest, kPciFetchDebugRequest}));
  ASSERT_EQ(Status(server), ST_OK);
  // Each command while recording is followed by one fetch.
  EXPECT_EQ(mDevice->codes.back(), kPciFetchDebugRequest) << "fetched after the command";
  ASSERT_TRUE(server.StopDebugRecording());
  EXPECT_FALSE(server.DebugRecording());
  // Stopping stops the driver's recording as well as the server's.
  EXPECT_FALSE(mDriver->Recording());

  const std::string text = ReadFile(mDir.Path("VnDebugTrace1.TXT"));
  // The text is compared only from this marker on. What comes before it is not checked.
  const size_t headerEnd = text.find(" Start of debug record.\n");
  ASSERT_NE(headerEnd, std::string::npos) << text;
  EXPECT_EQ(text.substr(headerEnd),
            " Start of debug record.\n"
            "Timestamps are in seconds ; time resolution = 1.000 us.\n\n"
            " 0.25000 : Starting debug recording... \n"
            " 0.50000 : DNC-Cmd : Axis= 3 OkCnt=  1 LeseStatus S_Get_Betriebsart Anz:1 \n"
            " 0.75000 : debug recording finished. \n");
  // Three events fit in the default line limit, so no second file opens.
  EXPECT_FALSE(std::filesystem::exists(mDir.Path("VnDebugTrace2.TXT")));

  // Not recording: a command fetches nothing.
  mDevice->codes.clear();
  ASSERT_EQ(Status(server), ST_OK);
  EXPECT_EQ(mDevice->codes, (std::vector<uint32_t>{kPciExchangeRequest}));
}

// Three events per file: the fourth closes file 1 with the count and goes on in file 2.
TEST_F(PciVarnetServerTest, ARecordingLongerThanAFileGoesOnInTheSecondFile) {
  // A limit of 3 lines per debug file. Ticks: start 0.25, commands at 0.50, 0.75 and 1.00, finish
  // at 1.25.
  TPciVarnetServer& server = Start({}, 3);
  ASSERT_TRUE(server.StartDebugRecording());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Status(server), ST_OK);
  ASSERT_TRUE(server.StopDebugRecording());
  const std::string header = " Start of debug record.\nTimestamps are in seconds ; time resolution = 1.000 us.\n\n";
  const std::string first = ReadFile(mDir.Path("VnDebugTrace1.TXT"));
  const std::string second = ReadFile(mDir.Path("VnDebugTrace2.TXT"));
  ASSERT_NE(first.find(header), std::string::npos) << first;
  ASSERT_NE(second.find(header), std::string::npos) << second;
  // File 1 ends with the line-count notice and a final "." with no newline after it.
  EXPECT_EQ(first.substr(first.find(header) + header.size()),
            " 0.25000 : Starting debug recording... \n"
            " 0.50000 : DNC-Cmd : Axis= 3 OkCnt=  1 LeseStatus S_Get_Betriebsart Anz:1 \n"
            " 0.75000 : DNC-Cmd : Axis= 3 OkCnt=  2 LeseStatus S_Get_Betriebsart Anz:1 \n"
            "4 Lines reached. Closing debug File. \n.");
  // The events go on in file 2 with no gap in their timestamps.
  EXPECT_EQ(second.substr(second.find(header) + header.size()),
            " 1.00000 : DNC-Cmd : Axis= 3 OkCnt=  3 LeseStatus S_Get_Betriebsart Anz:1 \n"
            " 1.25000 : debug recording finished. \n");
}

TEST_F(PciVarnetServerTest, AFailedDebugRequestIsFalseWithItsError) {
  // `failing` is the one request code refused. `recordingAfter` is what DebugRecording must say
  // after the refused call.
  struct Case {
    const char* what;
    uint32_t failing;
    bool stop;  // the failure comes when stopping
    bool recordingAfter;
  };
  const Case cases[] = {
      {"start refused", kPciStartDebugRequest, false, false},
      {"first record not fetched", kPciFetchDebugRequest, false, false},
      {"stop refused", kPciStopDebugRequest, true, true},
      // The driver stopped: the files close even without its last record.
      {"last record not fetched", kPciFetchDebugRequest, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPciVarnetServer& server = Start();
    // For the stop cases the recording is first started with nothing refused.
    if (c.stop) {
      ASSERT_TRUE(server.StartDebugRecording());
    }
    mDevice->failing.insert(c.failing);
    // Cleared first, so the check below sees the error the server set from the refused request.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(c.stop ? server.StopDebugRecording() : server.StartDebugRecording());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // "stop refused" leaves the recording on. A refused last fetch still ends it.
    EXPECT_EQ(server.DebugRecording(), c.recordingAfter);
  }

  // Never Init'ed, so there is no device. Starting fails with ERROR_INVALID_HANDLE.
  TPciVarnetServer closed(mProgram.c_str(), mTrace.c_str(), kDefaultMaxLinesPerDebugFile,
                          [](std::string&) { return std::unique_ptr<TDeviceRequests>(); });
  EXPECT_FALSE(closed.StartDebugRecording());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(closed.StopDebugRecording());
}

// A fetch that fails after a command costs that command nothing; the driver keeps the events for
// the next fetch.
TEST_F(PciVarnetServerTest, AFailedFetchAfterACommandIsIgnored) {
  TPciVarnetServer& server = Start();
  ASSERT_TRUE(server.StartDebugRecording());
  // The fetch after the command is refused, yet the command still reports ST_OK and the recording
  // goes on.
  mDevice->failing.insert(kPciFetchDebugRequest);
  EXPECT_EQ(Status(server), ST_OK);
  EXPECT_TRUE(server.DebugRecording());
  mDevice->failing.clear();
  // With fetches allowed again, the stop's fetch writes the command event along with the finish.
  ASSERT_TRUE(server.StopDebugRecording());
  const std::string text = ReadFile(mDir.Path("VnDebugTrace1.TXT"));
  EXPECT_NE(text.find(" 0.50000 : DNC-Cmd : Axis= 3 OkCnt=  1 LeseStatus S_Get_Betriebsart Anz:1 \n"
                      " 0.75000 : debug recording finished. \n"),
            std::string::npos)
      << text;
}

// Without a file to write, the driver still records and the start is no failure.
TEST_F(PciVarnetServerTest, WithoutTheFirstDebugFileStartingSucceedsButNothingRecords) {
  TPciVarnetServer& server = Start();
  // A directory with the first file's name, kept non-empty by a file inside it, so the debug file
  // cannot be written there.
  std::filesystem::create_directory(mDir.Path("VnDebugTrace1.TXT"));
  mDir.Write("VnDebugTrace1.TXT/inside", "x");
  EXPECT_TRUE(server.StartDebugRecording());
  // The server does not count itself as recording, yet the driver does.
  EXPECT_FALSE(server.DebugRecording());
  EXPECT_TRUE(mDriver->Recording());
  mDevice->codes.clear();
  ASSERT_EQ(Status(server), ST_OK);
  // With the server not recording, a command fetches nothing, even though the driver records.
  EXPECT_EQ(mDevice->codes, (std::vector<uint32_t>{kPciExchangeRequest}));
}

}  // namespace
