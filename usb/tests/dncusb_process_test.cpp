// dncusb end to end: the server program headless against the simulated libusb library (put in
// front of the system's with LD_LIBRARY_PATH), whose converter relays to the simulated axes; a
// client talks to the server through the client library, the test plugs and unplugs the converter
// through the library's control socket and has the server search the bus through its own.
// Expected answers follow from the converter protocol (the answer from the Axis field on: the
// CNC's number, the answering axis, the type and a 0 byte, then the answer data) and from what a
// simulated axis does with a command (sim/axis_module.h).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/tests/record_steps.h"
#include "platform/registry_settings.h"
#include "platform/tests/process_harness.h"
#include "platform/tests/test_support.h"

namespace {

using namespace dnc_steps;
namespace fs = std::filesystem;

constexpr const char* kServer = "KD_USB_DNC_SERVER";
constexpr const char* kServerKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_USB_DNC_SERVER";
constexpr uint32_t kSubmitMs = 30000;  // far above any exchange here; only a hang reaches it
constexpr int kStartMs = 30000;

// The head of a converter answer in the record: Control and CNC as sent, the CNC on the line,
// the answering axis, the type, 0.
At UsbHead(uint8_t axis, uint8_t type) { return {2, {0, 1, axis, axis, type, 0}}; }

class DncUsbProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mDir);
    TRegistrySettings server;
    ASSERT_EQ(server.OpenKey(kServerKey, true), ERROR_SUCCESS);
    ASSERT_EQ(server.WriteString("LogFileName", (mDir / "usb.log").string()), ERROR_SUCCESS);
    ASSERT_EQ(server.WriteString("DncTraceFileName", (mDir / "trace.txt").string()), ERROR_SUCCESS);
    ASSERT_EQ(server.WriteDword("LogfileMode", 0x0F), ERROR_SUCCESS);
    // The UDP service on a port of this test's own, on loopback only.
    mServicePort = SomeFreeUdpPort();
    ASSERT_NE(mServicePort, 0);
    ASSERT_EQ(server.WriteDword("UdpServicePort", mServicePort), ERROR_SUCCESS);
    ASSERT_EQ(server.WriteString("UdpServiceBind", "127.0.0.1"), ERROR_SUCCESS);
    setenv("LD_LIBRARY_PATH", DNC_USBSIM_DIR, 1);
    setenv("DNC_USBSIM_SOCKET", mSimSocket.c_str(), 1);
    setenv("DNC_USBSIM_AXES", "1:1-3", 1);
  }
  void TearDown() override {
    mClient.Close();
    if (mServer.Running()) {
      EXPECT_EQ(mServer.Stop(SIGTERM), 0) << "dncusb did not stop cleanly:\n" << mServer.Log();
    }
    for (const char* name : {"LD_LIBRARY_PATH", "DNC_USBSIM_SOCKET", "DNC_USBSIM_AXES", "DNC_USBSIM_START"}) unsetenv(name);
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }

  // start: how the converter shows up first (running, boot or none).
  void StartServer(const char* start, std::vector<std::string> args = {}) {
    setenv("DNC_USBSIM_START", start, 1);
    args.insert(args.begin(), "--headless");
    ASSERT_TRUE(mServer.Start(BuiltProgram("dncusb"), args, (mDir / "dncusb.out").string()))
        << "dncusb not found in the build tree";
    ASSERT_TRUE(mServer.WaitUntil([] { return dnc_client_server_alive(kServer); }, kStartMs))
        << "dncusb did not start serving:\n" << mServer.Log();
    ASSERT_EQ(mClient.Open(kServer), DNC_CLIENT_OK);
  }
  bool WaitForDevice(const std::string& state) {
    return mServer.WaitUntil([&] { return Control("device").starts_with("device: " + state + "\n"); }, kStartMs);
  }
  // One request to the simulated library's control socket: its answer line.
  std::string Sim(const std::string& command) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", mSimSocket.c_str());
    std::string answer;
    const std::string line = command + "\n";
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    }
    if (fd >= 0) close(fd);
    return answer;
  }
  std::string Control(const std::string& request) { return AskControlSocket(ControlSocketPath(), request); }
  static std::string ControlSocketPath() {
    return std::string(std::getenv("DNC_RUNTIME_DIR")) + "/" + std::getenv("DNC_OBJECT_PREFIX") + "." + kServer + ".ctl";
  }
  void Run(const std::vector<Step>& steps) { RunSteps(mClient, steps, kSubmitMs); }
  uint8_t Submit(dnc::Record r) {
    EXPECT_EQ(mClient.Submit(r, kSubmitMs), DNC_CLIENT_OK);
    return r[1];
  }

  ScopedTestNamespace mNs;
  fs::path mDir = fs::temp_directory_path() / (mNs.Prefix() + "-dncusb");
  std::string mSimSocket = (mDir / "usbsim.sock").string();
  TestProgram mServer;
  dnc::Client mClient;
  uint16_t mServicePort = 0;
};

TEST_F(DncUsbProcess, EveryDncTypeGoesThroughTheConverter) {
  ASSERT_NO_FATAL_FAILURE(StartServer("running"));
  ASSERT_TRUE(WaitForDevice("open")) << mServer.Log();
  // The table's answers are those of axes in remote mode; the converter's axes start in mode 0.
  std::vector<Step> steps;
  for (uint8_t axis = 1; axis <= 3; ++axis) {
    steps.push_back({"remote mode", Dnc(1, axis, LadeFunktion, F_Set_Betriebsart, 1, {{10, {BA_REMOTE}}}), ST_OK,
                     {UsbHead(axis, LadeFunktion)}});
  }
  for (const TypeCase& c : EveryType()) {
    const uint8_t axis = c.request[4], type = c.request[6];
    // Behind the answer data the record stays as the client filled it.
    const size_t end = 8 + c.data.size();
    std::vector<At> answer = {UsbHead(axis, type), {8, c.data}};
    answer.push_back({end, Bytes(c.request.begin() + static_cast<ptrdiff_t>(end), c.request.end())});
    steps.push_back({c.what, c.request, ST_OK, answer});
  }
  steps.push_back({"DNC type 14", Dnc(1, 1, 14, 0, 0), ST_ILL_CMD, {}, true});
  steps.push_back({"axis 9 has no module: nobody answers", ModeRead(1, 9), ST_TIME_OUT, {}});
  steps.push_back({"axis 2 answers again", ModeRead(1, 2), ST_OK, {UsbHead(2, LeseStatus), {8, {0, 1, 1, 0, 0, 0}}}});
  Run(steps);
  // The converter saw every DNC-mode switch and telegram; the log tells them.
  const std::string status = Sim("status");
  EXPECT_NE(status.find("present=running"), std::string::npos) << status;
  const std::string log = ReadFile(mDir / "usb.log");
  EXPECT_NE(log.find(": Correct DNC response from USB converter received."), std::string::npos);
  EXPECT_NE(log.find(": '-->  2. Retry of DNC command with DNC Mode reinit ..."), std::string::npos) << log;
}

TEST_F(DncUsbProcess, HandlesAndTheSerialTerminal) {
  ASSERT_NO_FATAL_FAILURE(StartServer("running"));
  ASSERT_TRUE(WaitForDevice("open")) << mServer.Log();
  const Bytes line = Cat({Text("G0 X10"), {0}, Text("ab")});
  Run({{"Terminal Out stops at the zero byte", Make(CMD_TERMINAL_OUT, {{2, {1, 1}}, {4, U16(9)}, {8, line}}), ST_OK,
        {{4, U16(9)}, {6, U16(6)}, {8, line}}},
       {"Terminal Out of 100 characters sends 62", Make(CMD_TERM_BIN_OUT, {{2, {1, 1}}, {4, U16(100)}, {8, Fill(100, 'x')}}),
        ST_OK, {{4, U16(62)}, {6, U16(62)}}}});
  // What went out last: 00 01 and 62 of the characters.
  std::string xs;
  for (int i = 0; i < 62; ++i) xs += "78";  // 'x'
  EXPECT_EQ(Sim("last-write"), "ok 0001" + xs);
  // What the CNC prints comes back as terminal telegrams, which the reader keeps until asked.
  ASSERT_EQ(Sim("terminal C1A1> ready").substr(0, 2), "ok");
  std::string received;
  const std::string expected = "C1A1> ready";
  for (int i = 0; i < 100 && received.size() < expected.size(); ++i) {
    dnc::Record in = Make(CMD_TERMINAL_IN, {{2, {1, 1}}, {4, U16(200)}});
    ASSERT_EQ(mClient.Submit(in, kSubmitMs), DNC_CLIENT_OK);
    ASSERT_EQ(in[1], ST_OK);
    const uint16_t n = static_cast<uint16_t>(in[6] | (in[7] << 8));
    received.append(reinterpret_cast<const char*>(&in[8]), n);
    if (n == 0) usleep(50000);
  }
  EXPECT_EQ(received, expected);
  // Handles are DebugFkt commands of the core: the terminal is left for DNC mode.
  Run({{"SetHandleVal 19 index 1, width 4", Handle(CMD_SET_HANDLE_VAL, 1, 2, 19, 1, 4, U32(0x55667788)), ST_OK, {}, true},
       {"GetHandleVal 19 index 1, width 4", Handle(CMD_GET_HANDLE_VAL, 1, 2, 19, 1, 4, {}), ST_OK, {{10, U32(0x55667788)}}}});
}

TEST_F(DncUsbProcess, SystemLoadAndReadBack) {
  ASSERT_NO_FATAL_FAILURE(StartServer("running"));
  ASSERT_TRUE(WaitForDevice("open")) << mServer.Log();
  // The converter's read answers come in chunks of 50 bytes, the last chunk first.
  ASSERT_EQ(Sim("chunks 50 reversed").substr(0, 2), "ok");
  const Bytes code = Counting(0x21, 256);
  const Bytes remote = {0, 1, 1, 0, 0, 0}, mode0 = {0, 1, 0, 0, 0, 0};
  Run({
      {"InitSysLoad of 1:2: remote mode", Make(CMD_INIT_SYS_LOAD, {{2, {1, 2}}}), ST_OK, {}, true},
      {"1:2 is in remote mode", ModeRead(1, 2), ST_OK, {UsbHead(2, LeseStatus), {8, remote}}},
      {"StartSysLoad", Make(CMD_START_SYS_LOAD, {{2, {1, 2}}}), ST_OK, {}, true},
      {"no DNC command in the loader", ModeRead(1, 2), ST_ILL_CMD, {}, true},
      {"ClearSysBlock at 0x20000", Make(CMD_CLEAR_SYS_BLOCK, {{2, {1, 2}}, {4, U32(0x20000)}}), ST_OK, {}, true},
      {"GetSysBlock of the cleared block", SysBlock(CMD_GET_SYS_BLOCK, 2, 0x20000, 256), ST_OK, {{10, Fill(256, 0xFF)}}},
      {"SendSysBlock of 256 bytes", SysBlock(CMD_SEND_SYS_BLOCK, 2, 0x20000, 256, code), ST_OK, {}, true},
      {"GetSysBlock of them", SysBlock(CMD_GET_SYS_BLOCK, 2, 0x20000, 256), ST_OK, {{10, code}}},
      {"GetSysBlock of 16 of them at 0x20010", SysBlock(CMD_GET_SYS_BLOCK, 2, 0x20010, 16), ST_OK,
       {{10, Part(code, 16, 16)}, {26, Fill(254, 0)}}},
      {"SendSysBlock of 257 bytes is more than a block", SysBlock(CMD_SEND_SYS_BLOCK, 2, 0x20000, 257), ST_ILL_LEN, {}, true},
      {"GetSysBlock of 257 bytes is more than a block", SysBlock(CMD_GET_SYS_BLOCK, 2, 0x20000, 257), ST_ILL_LEN, {}, true},
      {"ExitSysLoad with Reset 2: the CNC resets", Make(CMD_EXIT_SYS_LOAD, {{2, {1, 2, 2}}}), ST_OK, {}},
      {"1:2 came back in mode 0", ModeRead(1, 2), ST_OK, {UsbHead(2, LeseStatus), {8, mode0}}},
  });
  const std::string log = ReadFile(mDir / "usb.log");
  EXPECT_NE(log.find(": GetSystemBlock :  Received 7 bytes of Data at offset 0x00fa."), std::string::npos) << log;
}

TEST_F(DncUsbProcess, UnplugAndReplugDuringTraffic) {
  ASSERT_NO_FATAL_FAILURE(StartServer("running"));
  ASSERT_TRUE(WaitForDevice("open")) << mServer.Log();
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, other{0};
  std::vector<uint8_t> unexpected;
  std::thread traffic([&] {
    dnc::Client client;
    if (client.Open(kServer) != DNC_CLIENT_OK) return;
    while (!stop) {
      dnc::Record r = ModeRead(1, 1);
      if (client.Submit(r, kSubmitMs) != DNC_CLIENT_OK) {
        ++other;
        continue;
      }
      if (r[1] == ST_OK) ++ok;
      else if (r[1] != ST_DEVICE_NOK && r[1] != ST_TIME_OUT) unexpected.push_back(r[1]);
    }
  });
  ASSERT_TRUE(mServer.WaitUntil([&] { return ok > 3; }, kStartMs));
  EXPECT_EQ(Sim("unplug").substr(0, 2), "ok");
  EXPECT_EQ(Control("rescan"), "ok: no converter\n\n");
  EXPECT_TRUE(WaitForDevice("none"));
  const int before = ok;
  usleep(300000);
  EXPECT_EQ(Sim("plug running").substr(0, 2), "ok");
  EXPECT_EQ(Control("rescan"), "ok: converter found\n\n");
  EXPECT_TRUE(WaitForDevice("open")) << mServer.Log();
  EXPECT_TRUE(mServer.WaitUntil([&] { return ok > before + 3; }, kStartMs)) << "traffic goes on after the replug";
  stop = true;
  traffic.join();
  EXPECT_TRUE(unexpected.empty());
  EXPECT_EQ(other, 0);
  const std::string log = ReadFile(mDir / "usb.log");
  EXPECT_NE(log.find(": USB device is deleted !"), std::string::npos) << log;
}

TEST_F(DncUsbProcess, ABootLoaderGetsTheImageAndTheConverterIsServedAfterward) {
  ASSERT_NO_FATAL_FAILURE(StartServer("boot"));
  ASSERT_TRUE(WaitForDevice("open")) << mServer.Log();
  // The download: length (LE16), the 8-bit sum of the image, the image from BIN/.
  const std::string image = ReadFile(fs::path(BuiltProgram("dncusb")).parent_path() / "TUSB3410_J5.BIN");
  ASSERT_FALSE(image.empty());
  uint8_t sum = 0;
  for (char c : image) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  const Bytes download = Cat({U16(static_cast<uint16_t>(image.size())), {sum}, Text(image)});
  std::string hex;
  for (uint8_t b : download) {
    char x[3];
    std::snprintf(x, sizeof x, "%02x", b);
    hex += x;
  }
  const std::string last = Sim("last-download");
  EXPECT_NE(last.find(hex), std::string::npos) << last.substr(0, 80);
  EXPECT_NE(Sim("status").find("downloads=1"), std::string::npos);
  // A fresh axis is in mode 0.
  Run({{"served", ModeRead(1, 3), ST_OK, {UsbHead(3, LeseStatus), {8, {0, 1, 0, 0, 0, 0}}}}});
  EXPECT_TRUE(mServer.WaitForLog("dncusb: state: USB-Konverter offen Firmware SIM0001\n", kStartMs)) << mServer.Log();
}

TEST_F(DncUsbProcess, WithoutAConverterTheServerServesDeviceNok) {
  ASSERT_NO_FATAL_FAILURE(StartServer("none"));
  EXPECT_TRUE(mServer.WaitForLog("dncusb: state: Kein USB-Konverter\n", kStartMs)) << mServer.Log();
  Run({{"no converter", ModeRead(1, 1), ST_DEVICE_NOK, {}, true}});
  EXPECT_EQ(Control("device"), "device: none\nserial: \n\n");
}

// How often a line is in the log file.
size_t Count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST_F(DncUsbProcess, HotPlugNoticesRunTheDeviceSearch) {
  ASSERT_NO_FATAL_FAILURE(StartServer("running"));
  ASSERT_TRUE(WaitForDevice("open")) << mServer.Log();
  const std::string log = (mDir / "usb.log").string();
  const size_t searches = Count(ReadFile(log), ": Serching for USB devices ...");
  // An unrelated device arrives: a whole search, and the converter stays as it is.
  ASSERT_EQ(Sim("notice add /dev/bus/usb/001/099").substr(0, 2), "ok");
  ASSERT_TRUE(mServer.WaitUntil([&] {
    return ReadFile(log).find(": System message -> USB Device arrival : /dev/bus/usb/001/099.") != std::string::npos &&
           Count(ReadFile(log), ": Serching for USB devices ...") > searches;
  }, kStartMs)) << ReadFile(log);
  EXPECT_EQ(Control("device"), "device: open\nserial: SIM0001\n\n");
  EXPECT_EQ(ReadFile(log).find("Deleting USB device"), std::string::npos) << ReadFile(log);
  // Unplugged: the removal's search finds nothing, the reader goes, the state line says so.
  const std::string devnum = Sim("status").substr(Sim("status").find("devnum=") + 7);
  ASSERT_EQ(Sim("unplug").substr(0, 2), "ok");
  char removed[96];
  std::snprintf(removed, sizeof removed, ": System message -> USB Device removed : /dev/bus/usb/001/%03d.",
                std::atoi(devnum.c_str()));
  // The reader may see the converter gone first; the notice's search is what detaches it.
  EXPECT_TRUE(mServer.WaitUntil([&] {
    const std::string text = ReadFile(log);
    const size_t notice = text.find(removed);
    return notice != std::string::npos && text.find(": USB device is deleted !", notice) != std::string::npos;
  }, kStartMs)) << ReadFile(log);
  EXPECT_TRUE(mServer.WaitForLog("dncusb: state: Kein USB-Konverter\n", kStartMs)) << mServer.Log();
  EXPECT_EQ(Control("device"), "device: none\nserial: \n\n");
  // Plugged in again: the arrival's search attaches it.
  ASSERT_EQ(Sim("plug running").substr(0, 2), "ok");
  EXPECT_TRUE(WaitForDevice("open")) << mServer.Log();
}

TEST_F(DncUsbProcess, TheLanguageOfTheCommandLineIsWrittenAtShutdown) {
  {
    TRegistrySettings server;
    ASSERT_EQ(server.OpenKey(kServerKey, true), ERROR_SUCCESS);
    ASSERT_EQ(server.WriteString("LanguageExtension", "GER"), ERROR_SUCCESS);
  }
  ASSERT_NO_FATAL_FAILURE(StartServer("none", {"-l=ENG"}));
  EXPECT_TRUE(mServer.WaitForLog("dncusb: state: No USB converter\n", kStartMs)) << mServer.Log();
  // The log menu from the control socket: the change is kept for the next start.
  EXPECT_EQ(Control("log details off"), "log: 0x00000007\nthread: on\ntimestamp: on\ninit-exit: on\n"
                                        "client-server: off\nserver-device: off\ndetails: off\nterror: off\n\n");
  mClient.Close();
  ASSERT_EQ(mServer.Stop(SIGTERM), 0) << mServer.Log();
  TRegistrySettings server;
  ASSERT_EQ(server.OpenKeyReadOnly(kServerKey), ERROR_SUCCESS);
  EXPECT_EQ(server.ReadString("LanguageExtension"), "ENG");
  uint32_t mode = 0;
  ASSERT_TRUE(server.ReadDwordValue("LogfileMode", mode));
  EXPECT_EQ(mode, 7u);
  EXPECT_EQ(server.ReadString("DncTraceFileName"), (mDir / "trace.txt").string());
  uint32_t level = 0;
  ASSERT_TRUE(server.ReadDwordValue("LibusbDebugLevel", level));
  EXPECT_EQ(level, 1u);
}

// The remote terminal program against the server: typed characters reach the CNC, its output
// streams back, also after the converter was unplugged and plugged in again.
class DncTermProcess : public DncUsbProcess {
 protected:
  void TearDown() override {
    if (mTerm) {
      pclose(mTerm);
      mTerm = nullptr;
    }
    DncUsbProcess::TearDown();
  }
  // dncterm reading what the test types on its standard input.
  void StartTerminal() {
    const std::string command = BuiltProgram("dncterm") + " --port " + std::to_string(mServicePort) + " > " +
                                (mDir / "term.out").string() + " 2> " + (mDir / "term.err").string();
    mTerm = popen(command.c_str(), "w");
    ASSERT_NE(mTerm, nullptr);
  }
  void Type(const std::string& text) {
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), mTerm), text.size());
    std::fflush(mTerm);
  }
  // What the CNC received on its terminal, as hex.
  bool CncReceived(const std::string& hex) {
    return mServer.WaitUntil([&] { return Sim("terminal-input").find(hex) != std::string::npos; }, kStartMs);
  }
  // The CNC prints text until the terminal shows it (a block printed before the stream's start
  // reaches the server has nowhere to go).
  bool Streamed(const std::string& text) {
    return mServer.WaitUntil([&] {
      if (ReadFile(mDir / "term.out").find(text) != std::string::npos) return true;
      Sim("terminal " + text);
      usleep(300000);
      return ReadFile(mDir / "term.out").find(text) != std::string::npos;
    }, kStartMs);
  }
  FILE* mTerm = nullptr;
};

TEST_F(DncTermProcess, TypedCharactersReachTheCncAndItsOutputStreamsAcrossAReplug) {
  ASSERT_NO_FATAL_FAILURE(StartServer("running"));
  ASSERT_TRUE(WaitForDevice("open")) << mServer.Log();
  ASSERT_NO_FATAL_FAILURE(StartTerminal());
  ASSERT_TRUE(mServer.WaitUntil([&] { return ReadFile(mDir / "term.err").find("terminal: streaming") != std::string::npos; },
                                kStartMs)) << ReadFile(mDir / "term.err");
  EXPECT_EQ(ReadFile(mDir / "term.err").rfind("server: DNC-Server USB V", 0), 0u) << ReadFile(mDir / "term.err");
  Type("G1 X5\r");
  EXPECT_TRUE(CncReceived("4731205835" "0d")) << Sim("terminal-input");
  EXPECT_TRUE(Streamed("C1A1> first")) << ReadFile(mDir / "term.out");

  ASSERT_EQ(Sim("unplug").substr(0, 2), "ok");
  EXPECT_TRUE(WaitForDevice("none"));
  ASSERT_EQ(Sim("plug running").substr(0, 2), "ok");
  EXPECT_TRUE(WaitForDevice("open")) << mServer.Log();
  Type("M2\r");
  EXPECT_TRUE(CncReceived("4d320d")) << Sim("terminal-input");
  EXPECT_TRUE(Streamed("C1A1> again")) << ReadFile(mDir / "term.out");

  // The end of the input ends the session: the stream stops, the client logs out.
  ASSERT_EQ(pclose(mTerm), 0) << ReadFile(mDir / "term.err");
  mTerm = nullptr;
  EXPECT_TRUE(mServer.WaitUntil([&] {
    const std::string log = ReadFile(mDir / "usb.log");
    return log.find("Server Kommando LOGOUT von Port") != std::string::npos;
  }, kStartMs)) << ReadFile(mDir / "usb.log");
}

TEST_F(DncTermProcess, WithoutAConverterTheTerminalSaysSoAndTheTextIsNotSent) {
  ASSERT_NO_FATAL_FAILURE(StartServer("none"));
  TestProgram term;
  ASSERT_TRUE(term.Start(BuiltProgram("dncterm"),
                         {"--port", std::to_string(mServicePort), "--send", "X\\r", "--for", "2"},
                         (mDir / "term.log").string()));
  EXPECT_EQ(term.Stop(0, kStartMs), 1) << term.Log();
  EXPECT_NE(term.Log().find("terminal: no converter attached"), std::string::npos) << term.Log();
  EXPECT_NE(term.Log().find("dncterm: the text could not be sent"), std::string::npos) << term.Log();
}

}  // namespace
