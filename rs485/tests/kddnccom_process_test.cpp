// The RS-485 driver as a process on a simulated line: dnc485sim makes the pseudo-terminal and
// plays the modules, kddnccom drives the line, and this test is the driver's client through the
// device layer, as the server will be: DNC blocks of several types, the terminal stream both
// ways, the configuration, statistics, a trace recording, the system loader at its speed, faults
// on the line, and a driver that is killed and started again.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/dnc_record.h"
#include "platform/byte_order.h"
#include "platform/device_io.h"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"
#include "rs485/dnc_com_requests.h"
#include "rs485/driver_config.h"
#include "rs485/driver_trace.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kStartMs = 10000;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Rs485Processes : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(mDir); }

  void TearDown() override {
    if (mDevice != INVALID_HANDLE_VALUE) CloseHandle(mDevice);
    if (mDriver.Running()) {
      EXPECT_EQ(mDriver.Stop(SIGTERM), 0) << mDriver.Log();
    }
    if (mSim.Running()) {
      EXPECT_EQ(mSim.Stop(SIGTERM), 0) << mSim.Log();
    }
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }

  void StartSim(std::vector<std::string> faults = {}) {
    std::vector<std::string> args{"--axes", "1:1-3", "--register", kDncComServiceName};
    for (const std::string& f : faults) {
      args.push_back("--fault");
      args.push_back(f);
    }
    ASSERT_TRUE(mSim.Start(BuiltProgram("dnc485sim"), args, (mDir / "sim.log").string(), {.dieWithParent = true}));
    ASSERT_TRUE(mSim.WaitForLog("serving until SIGINT or SIGTERM\n", kStartMs)) << mSim.Log();
  }

  void StartDriver() {
    const fs::path log = mDir / ("kddnccom" + std::to_string(++mDriverRuns) + ".log");
    ASSERT_TRUE(mDriver.Start(BuiltProgram("kddnccom"), {kDncComServiceName}, log.string(), {.dieWithParent = true}));
    ASSERT_TRUE(mDriver.WaitForLog("kddnccom: serving", kStartMs)) << mDriver.Log();
    mDevice = CreateFileA("\\\\.\\KD_485Com", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(mDevice, INVALID_HANDLE_VALUE) << GetLastError();
  }

  void Start(std::vector<std::string> faults = {}) {
    ASSERT_NO_FATAL_FAILURE(StartSim(std::move(faults)));
    ASSERT_NO_FATAL_FAILURE(StartDriver());
  }

  // One DNC block to `axis`; the error code (0 = answered), the block as it came back.
  DWORD Exchange(uint8_t axis, uint8_t type, uint8_t sub, uint8_t count, const Bytes& data, Bytes& block,
                 uint8_t flag = 0) {
    block.assign(kDncComBlockSize, 0);
    block[0] = static_cast<uint8_t>(axis + 2);
    block[2] = type;
    block[3] = flag;
    block[4] = sub;
    block[5] = count;
    std::copy(data.begin(), data.end(), block.begin() + 6);
    DWORD returned = 0;
    Bytes out(kDncComBlockSize);
    if (!DeviceIoControl(mDevice, kDncComExchange, block.data(), kDncComBlockSize, out.data(), kDncComBlockSize,
                         &returned, nullptr)) {
      return GetLastError();
    }
    EXPECT_EQ(returned, kDncComBlockSize);
    block = out;
    return ERROR_SUCCESS;
  }

  TDriverConfig GetConfig() {
    Bytes record(kDriverConfigSize);
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(mDevice, kDncComGetConfig, nullptr, 0, record.data(), kDriverConfigSize, &returned,
                                nullptr));
    EXPECT_EQ(returned, kDriverConfigSize);
    return DecodeDriverConfig(record.data());
  }

  DWORD SetConfig(const TDriverConfig& c) {
    Bytes record(kDriverConfigSize);
    EncodeDriverConfig(c, record.data());
    DWORD returned = 0;
    return DeviceIoControl(mDevice, kDncComSetConfig, record.data(), kDriverConfigSize, nullptr, 0, &returned, nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
  }

  std::vector<uint32_t> Statistics() {
    uint8_t out[kDncComStatisticsSize];
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(mDevice, kDncComStatistics, nullptr, 0, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, kDncComStatisticsSize);
    return {dnc::GetU32(out), dnc::GetU32(out + 4), dnc::GetU32(out + 8)};
  }

  bool Write(const Bytes& bytes) {
    DWORD written = 0;
    return WriteFile(mDevice, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
  }

  // Terminal bytes until `count` arrived or the time is up.
  Bytes ReadAtLeast(size_t count, int timeoutMs = 5000) {
    Bytes got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      uint8_t buffer[272];
      DWORD read = 0;
      if (!ReadFile(mDevice, buffer, sizeof buffer, &read, nullptr)) break;
      got.insert(got.end(), buffer, buffer + read);
      if (read == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  }

  ScopedTestNamespace mNs;
  fs::path mDir = fs::temp_directory_path() / (mNs.Prefix() + "-rs485");
  TestProgram mSim;
  TestProgram mDriver;
  int mDriverRuns = 0;
  HANDLE mDevice = INVALID_HANDLE_VALUE;
};

}  // namespace

TEST_F(Rs485Processes, DncBlocksOfSeveralTypes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Bytes block;
  ASSERT_EQ(Exchange(1, LeseInfo, 0, 0, {}, block), ERROR_SUCCESS);
  EXPECT_EQ(block[0], 3);
  EXPECT_EQ(block[1], 1);  // the axis that answered
  EXPECT_EQ(block[2], LeseInfo);

  // LadeDaten kind 1 at offset 0x20, 4 bytes; LeseDaten gives them back.
  ASSERT_EQ(Exchange(2, LadeDaten, D_Param, 4, {0x20, 0x00, 'w', 'x', 'y', 'z'}, block), ERROR_SUCCESS);
  ASSERT_EQ(Exchange(2, LeseDaten, D_Param, 4, {0x20, 0x00}, block), ERROR_SUCCESS);
  EXPECT_EQ(Bytes(block.begin() + 8, block.begin() + 12), Text("wxyz"));
  EXPECT_EQ(block[1], 2);

  ASSERT_EQ(Exchange(3, LeseStatus, S_Get_Betriebsart, 1, {}, block), ERROR_SUCCESS);
  EXPECT_EQ(block[6], BA_REMOTE);

  // No module at axis 7: every attempt times out.
  EXPECT_EQ(Exchange(7, LeseInfo, 0, 0, {}, block), ERROR_IO_DEVICE);
  EXPECT_EQ(Statistics(), (std::vector<uint32_t>{5, 4, 1}));
  // A block with a DNC type the driver does not know never reaches the line.
  EXPECT_EQ(Exchange(1, 14, 0, 0, {}, block), ERROR_INVALID_PARAMETER);
}

TEST_F(Rs485Processes, TerminalStreamBothWays) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Bytes block;
  ASSERT_EQ(Exchange(2, LeseInfo, 0, 0, {}, block), ERROR_SUCCESS);  // addresses axis 2
  // The prompt the axis printed meanwhile, then the echo; DLE (0x10) passes both ways.
  ASSERT_TRUE(Write({'x', 0x10, 'y', '\r'}));
  const std::string expected = "C1A2> x\x10y\r\nC1A2> ";
  const Bytes got = ReadAtLeast(expected.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), expected);
  EXPECT_EQ(GetConfig().LineMode, 1);
  EXPECT_EQ(GetConfig().TerminalAddress, 4);
  // Back to DNC and to the terminal again: nothing lost on the way.
  ASSERT_EQ(Exchange(2, LeseInfo, 0, 0, {}, block), ERROR_SUCCESS);
  ASSERT_TRUE(Write(Text("ok\r")));
  const Bytes again = ReadAtLeast(10);
  EXPECT_EQ(std::string(again.begin(), again.end()), "ok\r\nC1A2> ");
}

TEST_F(Rs485Processes, ConfigurationGetAndSet) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TDriverConfig c = GetConfig();
  EXPECT_EQ(c.TermBaud, 9600u);
  EXPECT_EQ(c.DncBaud, 19200u);
  EXPECT_EQ(c.Version, kLineProtocolVersion);
  c.DncBaud = 38400;
  c.AckTimeOutMs = 200;
  ASSERT_EQ(SetConfig(c), ERROR_SUCCESS);
  EXPECT_EQ(GetConfig().DncBaud, 38400u);
  EXPECT_EQ(GetConfig().AckTimeOutMs, 200u);
  c.TermBaud = 12345;
  EXPECT_EQ(SetConfig(c), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetConfig().TermBaud, 9600u);
  Bytes block;
  EXPECT_EQ(Exchange(1, LeseInfo, 0, 0, {}, block), ERROR_SUCCESS);
  // A short record is refused.
  uint8_t shortRecord[40] = {};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(mDevice, kDncComSetConfig, shortRecord, sizeof shortRecord, nullptr, 0, &returned,
                               nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Rs485Processes, TraceRecordingReadBackAndDecoded) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint32_t mode = kTraceNormal;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(mDevice, kDncComStartTrace, &mode, 4, nullptr, 0, &returned, nullptr));
  Bytes block;
  ASSERT_EQ(Exchange(1, LeseStatus, S_Get_Betriebsart, 1, {}, block), ERROR_SUCCESS);
  ASSERT_TRUE(DeviceIoControl(mDevice, kDncComStopTrace, nullptr, 0, nullptr, 0, &returned, nullptr));
  Bytes recording(kDncComTraceMax);
  ASSERT_TRUE(DeviceIoControl(mDevice, kDncComReadTrace, nullptr, 0, recording.data(), kDncComTraceMax, &returned,
                              nullptr));
  ASSERT_GE(returned, 24u);
  const uint32_t entries = dnc::GetU32(recording.data());
  EXPECT_EQ(returned, 24 + 12 * entries);
  EXPECT_EQ(dnc::GetU64(recording.data() + 8), 1000000000u);  // nanoseconds of the monotonic clock

  TDriverTrace trace(mDir.string() + "/");
  ASSERT_TRUE(trace.Decode(recording.data(), returned));
  const std::string text = ReadFile((mDir / "TRACELOG.TXT").string());
  for (const char* line : {"Normaler Trace ! Anzahl Einträge = ", "Zeitauflösung = 0.001 us.",
                           " : Starte Trace Aufzeichnung...\n", " : Achse 1 in den DNC Mode schalten.\n",
                           " : Starte Senden von DNC-Block.\n", " : DNC Versuch Nr. 1 :\n",
                           " : Ackn wurde empfangen.\n", " : DNC-Block wurde komplett empfangen.\n",
                           "                                             Sende Ackn ...\n",
                           " : DNC-DPC Aufruf : DNC-Block wurde empfangen.\n", " : Trace Aufzeichnung beendet.\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  EXPECT_EQ(ReadFile((mDir / "TRACELOG.BIN").string()), std::string(recording.begin(), recording.begin() + returned));
}

TEST_F(Rs485Processes, FaultsOnTheLineAreRepeatedAway) {
  // The first request is lost, its repeat answered with a broken frame, the next late (past the
  // acknowledgement time-out), the next with a NAK, the next after line noise: one block, at
  // least four repeats.
  ASSERT_NO_FATAL_FAILURE(Start({"lost=1", "corrupt=1", "nak=1", "noise=1", "late=1", "late-ms=400"}));
  TDriverConfig c = GetConfig();
  c.AckTimeOutMs = 200;
  c.Repeats = 8;
  ASSERT_EQ(SetConfig(c), ERROR_SUCCESS);
  Bytes block;
  ASSERT_EQ(Exchange(2, LadeDaten, D_Param, 2, {0x00, 0x01, 0xAB, 0xCD}, block), ERROR_SUCCESS);
  ASSERT_EQ(Exchange(2, LeseDaten, D_Param, 2, {0x00, 0x01}, block), ERROR_SUCCESS);
  EXPECT_EQ(block[8], 0xAB);
  EXPECT_EQ(block[9], 0xCD);
  const std::vector<uint32_t> s = Statistics();
  EXPECT_EQ(s[0], 2u);
  EXPECT_GE(s[1], 4u);  // the noise may spoil its answer as well
  EXPECT_EQ(s[2], 0u);
}

TEST_F(Rs485Processes, SystemLoaderThroughTheTerminalStream) {
  ASSERT_NO_FATAL_FAILURE(Start({"loader-refuse=1"}));
  Bytes block;
  ASSERT_EQ(Exchange(1, LeseInfo, 0, 0, {}, block), ERROR_SUCCESS);
  ASSERT_TRUE(Write({0x1B, 0x1B, '1', '4'}));
  ReadAtLeast(1000, 300);  // the echo of the escape sequence
  TDriverConfig c = GetConfig();
  c.TermBaud = 38400;
  ASSERT_EQ(SetConfig(c), ERROR_SUCCESS);
  // Clear the sector at 0x100: 21 30 00 01 00 00 FF; the first block is refused.
  const Bytes clear{0x21, 0x30, 0x00, 0x01, 0x00, 0x00, 0xFF};
  ASSERT_TRUE(Write(clear));
  EXPECT_EQ(ReadAtLeast(1), Bytes{'-'});
  ASSERT_TRUE(Write(clear));
  EXPECT_EQ(ReadAtLeast(1), Bytes{'+'});
  // Program 4 bytes, one of them a DLE: sum 00+01+00+00+10+20+30+40 = 0xA1, checksum 0x5F.
  ASSERT_TRUE(Write({0x21, 0x31, 0x00, 0x01, 0x00, 0x00, 0x10, 0x20, 0x30, 0x40, 0x5F}));
  EXPECT_EQ(ReadAtLeast(1), Bytes{'+'});
  // Read the sector back: 128 bytes and their sum (0xA0 + 124 x 0xFF = 0xA0 - 124 = 0x24).
  ASSERT_TRUE(Write({0x21, 0x32, 0x00, 0x01, 0x00, 0x00, 0xFF}));
  const Bytes sector = ReadAtLeast(129);
  ASSERT_EQ(sector.size(), 129u);
  EXPECT_EQ(Bytes(sector.begin(), sector.begin() + 5), (Bytes{0x10, 0x20, 0x30, 0x40, 0xFF}));
  EXPECT_EQ(sector[128], 0x24);
  // Loader blocks at the wrong speed go unheard.
  c.TermBaud = 9600;
  ASSERT_EQ(SetConfig(c), ERROR_SUCCESS);
  ASSERT_TRUE(Write({0x21, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(ReadAtLeast(1, 300), Bytes{});
  // Exit with argument 0 at the loader's speed, then the module answers DNC blocks again.
  c.TermBaud = 38400;
  ASSERT_EQ(SetConfig(c), ERROR_SUCCESS);
  ASSERT_TRUE(Write({0x21, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(ReadAtLeast(1), Bytes{'+'});
  ASSERT_EQ(Exchange(1, LeseDumpDaten, Dmp_Dump, 4, {0x00, 0x01, 0x00, 0x00}, block), ERROR_SUCCESS);
  EXPECT_EQ(Bytes(block.begin() + 10, block.begin() + 14), (Bytes{0x10, 0x20, 0x30, 0x40}));
}

TEST_F(Rs485Processes, DriverKilledAndStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Bytes block;
  ASSERT_EQ(Exchange(1, LeseInfo, 0, 0, {}, block), ERROR_SUCCESS);
  ASSERT_EQ(mDriver.Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_NE(Exchange(1, LeseInfo, 0, 0, {}, block), ERROR_SUCCESS);
  CloseHandle(mDevice);
  mDevice = INVALID_HANDLE_VALUE;
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ASSERT_EQ(Exchange(1, LeseInfo, 0, 0, {}, block), ERROR_SUCCESS);
  ASSERT_TRUE(Write(Text("\r")));
  const Bytes got = ReadAtLeast(8);
  EXPECT_EQ(std::string(got.begin(), got.end()).find("C1A1> "), 0u);
  EXPECT_EQ(Statistics()[0], 1u);  // a new driver counts afresh
}
