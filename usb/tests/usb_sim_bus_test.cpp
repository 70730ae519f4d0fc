// The device search, the firmware loader and the reader thread against the simulated converter:
// the test links the simulated libusb library (libusb-0.1.so.4 of build/usbsim) and scripts it
// with dnc_usbsim_control. Expected bytes are derived by hand from the telegram layouts.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "usb/tests/log_lines.h"
#include "sim/usb_sim_control.h"
#include "usb/cnc_j5_usb_comm_thread.h"
#include "usb/usb_device_search.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sends one command to the simulator and returns its reply as text up to the first zero byte, so
// callers compare whole answers such as "ok"; a reply longer than the 4096-byte buffer cannot come
// back whole.
std::string Ctl(const std::string& command) {
  char reply[4096];
  dnc_usbsim_control(command.c_str(), reply, sizeof reply);
  return reply;
}

// A field of the status answer ("devnum" -> "3").
std::string StatusField(const std::string& key) {
  // The status answer is split on whitespace and the first item that begins with key and '=' wins,
  // e.g. "present=running" for key "present" gives substr(8) = "running"; an absent key gives an
  // empty string.
  std::istringstream in(Ctl("status"));
  for (std::string item; in >> item;) {
    if (item.starts_with(key + "=")) return item.substr(key.size() + 1);
  }
  return {};
}

std::string ConverterName() {
  char name[8];
  // Zero-pads the device number to three digits, the form the search reports as the device's file
  // name: devnum 3 gives "003"; a missing devnum gives atoi("") = 0 and so "000".
  std::snprintf(name, sizeof name, "%03d", std::atoi(StatusField("devnum").c_str()));
  return name;
}

// Waits (up to 15 s; the reader retries an open after 1 s and reads with 2 s time-outs) until
// the condition holds.
template <class Condition>
bool Eventually(Condition condition) {
  // 1500 rounds of 10 ms; the check after the loop still counts a condition that turned true
  // during the last sleep.
  for (int i = 0; i < 1500; ++i) {
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

// The server's side of the search: a reader thread per attached device.
class TOwner : public TUsbDeviceOwner {
 public:
  explicit TOwner(CLofileBase& log) : mLog(log) {}
  // With no reader this is false, so the search treats the device as free and attaches it again.
  bool IsDeviceAttached(const char* name) override { return reader && reader->DeviceName() == name; }
  void AttachDevice(struct usb_device* device) override {
    // The previous reader is dropped before a new one is built, so at most one device is served at
    // a time.
    reader.reset();
    // The name is recorded even when startReader is false, which lets tests check what the search
    // attached without a thread opening the device.
    attached.push_back(device->filename);
    if (startReader) reader = std::make_unique<CCncJ5UsbCommThread>(device, mLog);
  }
  void DetachDevice() override {
    ++detaches;
    reader.reset();
  }
  // File names passed to AttachDevice, in call order.
  std::vector<std::string> attached;
  int detaches = 0;
  bool startReader = true;
  std::unique_ptr<CCncJ5UsbCommThread> reader;

 private:
  // The reader thread gets this log by reference, so the log must outlive the reader.
  CLofileBase& mLog;
};

class SimBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.Ok());
    // Puts the simulator into a known state: nothing plugged, no second converter, no faults, zero
    // time-out mode, serial SIM0001 with power address 1, and 60 for the chunk setting; any answer
    // other than "ok" stops the test.
    for (const char* c : {"unplug", "second off", "faults", "timeout zero", "serial SIM0001 1", "chunks 60"}) {
      ASSERT_EQ(Ctl(c), "ok") << c;
    }
    log = std::make_unique<CSingleLogFile>(LogPath().c_str(), false);
    log->setNewMode(CLofileBase::cLogInitExit);
    owner = std::make_unique<TOwner>(*log);
  }
  void TearDown() override {
    // The owner and its reader thread go first because the reader writes to the log that is
    // destroyed after it.
    owner.reset();
    log.reset();
  }
  std::string LogPath() const { return dir.Path("UsbDncServer.log"); }
  // The test directory is where the search looks for TUSB3410_J5.BIN; the tests expect true only
  // when a running converter ends up attached.
  bool Scan() { return ScanUsbDevices(*log, *owner, dir.Path("")); }
  // A running converter with an open reader.
  CCncJ5UsbCommThread& OpenReader() {
    // EXPECT rather than ASSERT, so a failure here is reported but the helper still goes on and
    // dereferences owner->reader.
    EXPECT_EQ(Ctl("plug running"), "ok");
    EXPECT_TRUE(Scan());
    EXPECT_NE(owner->reader, nullptr);
    EXPECT_TRUE(Eventually([&] { return owner->reader->IsOpen(); }));
    return *owner->reader;
  }
  // One transaction: the request written, the answer of the given type.
  Bytes Exchange(CCncJ5UsbCommThread& reader, uint8_t type, const Bytes& request) {
    // The expected answer type is registered before the request goes out, so an answer that
    // arrives quickly is not missed.
    reader.BeginTransaction(type, true);
    if (!reader.WriteTelegram(100, request.data(), static_cast<uint16_t>(request.size()))) return {};
    uint8_t answer[265];
    uint16_t length = 0;
    // Any failure to write or to get an answer within 2000 ms yields empty Bytes, which never
    // equals an expected telegram.
    if (!reader.WaitResponse(2000, answer, sizeof answer, length)) return {};
    return Bytes(answer, answer + length);
  }

  TempDir dir;
  std::unique_ptr<CSingleLogFile> log;
  std::unique_ptr<TOwner> owner;
};

// The image 01 02 03 FF: length 4 (04 00), sum 0x105 -> 05.
TEST_F(SimBusTest, BootLoaderGetsTheImageWithLengthAndChecksum) {
  log->setNewMode(CLofileBase::cLogInitExit);
  ASSERT_EQ(Ctl("plug boot"), "ok");
  const std::string boot = ConverterName();
  const std::string image = dir.Write("TUSB3410_J5.BIN", std::string("\x01\x02\x03\xFF", 4));
  // The search finds only the bootloader, loads the image and closes it, so this search attaches
  // nothing and reports false; the one detach comes from finding no served device.
  EXPECT_FALSE(Scan());
  EXPECT_EQ(Ctl("last-download"), "ok 040005010203ff");
  EXPECT_EQ(StatusField("present"), "running");
  EXPECT_TRUE(owner->attached.empty());
  EXPECT_EQ(owner->detaches, 1);
  EXPECT_EQ(Lines(LogPath()), (std::vector<std::string>{
                                  ": Serching for USB devices ...",
                                  ":    '-> TUSB3410 bootloader detected : \"" + boot + "\"",
                                  ": Opening USB device : Configuration = 1, Interface = 0, AltSetting = 0.",
                                  ": Firmware file \"" + image + "\" was loaded into TUSB3410 device.",
                                  ": USB device closed.",
                              }));
  // The converter came back with its running identity; the next search finds it.
  owner->startReader = false;
  // startReader is off so this search only records the name without opening the converter.
  EXPECT_TRUE(Scan());
  EXPECT_EQ(owner->attached, std::vector<std::string>{ConverterName()});
  EXPECT_NE(ConverterName(), boot);
  EXPECT_EQ(Lines(LogPath()).back(), ":    '-> device detected : \"" + ConverterName() + "\"");
}

TEST_F(SimBusTest, MissingFirmwareFileLeavesTheBootLoader) {
  ASSERT_EQ(Ctl("plug boot"), "ok");
  EXPECT_FALSE(Scan());
  EXPECT_TRUE(HasLine(LogPath(), ": Error while reading the firmware file \"" + dir.Path("TUSB3410_J5.BIN") + "\"."));
  EXPECT_EQ(StatusField("present"), "boot");
}

TEST_F(SimBusTest, ImageWithoutContentIsRefusedByTheBootLoader) {
  ASSERT_EQ(Ctl("plug boot"), "ok");
  dir.Write("TUSB3410_J5.BIN", "");
  // The image count is kept so the test can show that the empty download was not counted.
  const std::string images = StatusField("images");
  EXPECT_FALSE(Scan());
  // The empty image still gets the header: length 0 (00 00) and sum 0 (00).
  EXPECT_EQ(Ctl("last-download"), "ok 000000");
  EXPECT_EQ(StatusField("present"), "boot");
  EXPECT_EQ(StatusField("images"), images);
}

TEST_F(SimBusTest, SecondConverterIsNeverServed) {
  owner->startReader = false;
  ASSERT_EQ(Ctl("plug running"), "ok");
  ASSERT_EQ(Ctl("second on"), "ok");
  // Two running converters are present, but only the first one found is attached and logged as
  // detected.
  EXPECT_TRUE(Scan());
  EXPECT_EQ(owner->attached, std::vector<std::string>{ConverterName()});
  const std::vector<std::string> lines = Lines(LogPath());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("device detected") != std::string::npos; }), 1);
}

TEST_F(SimBusTest, DeviceAlreadyServedIsLeftAlone) {
  CCncJ5UsbCommThread& reader = OpenReader();
  // The second search sees IsDeviceAttached true, so AttachDevice is not called again and the same
  // reader object stays.
  EXPECT_TRUE(Scan());
  EXPECT_EQ(owner->attached.size(), 1u);
  EXPECT_EQ(owner->reader.get(), &reader);
  EXPECT_EQ(Lines(LogPath()).back(), ":        device  \"" + ConverterName() + "\" is already in use.");
}

TEST_F(SimBusTest, NoConverterDetaches) {
  OpenReader();
  ASSERT_EQ(Ctl("unplug"), "ok");
  // With nothing on the bus the search calls DetachDevice once, which destroys the reader.
  EXPECT_FALSE(Scan());
  EXPECT_EQ(owner->detaches, 1);
  EXPECT_EQ(owner->reader, nullptr);
}

TEST_F(SimBusTest, ReaderOpensAndCarriesTelegramsBothWays) {
  // Detail logging is what makes the open line with serial number and power address appear.
  log->setNewMode(CLofileBase::cLogDetails);
  ASSERT_EQ(Ctl("serial ABC 12"), "ok");
  CCncJ5UsbCommThread& reader = OpenReader();
  EXPECT_EQ(reader.SerialText(), "ABC");
  EXPECT_EQ(reader.PowerAddress(), 12);
  EXPECT_TRUE(HasLine(LogPath(), ": USB device is now open : libusb-win32 Filename = \"" + ConverterName() +
                                     "\" , SerialNo = \"ABC\", PowerAddr = 12 , Config = 1, Interface = 0, AltSetting = 0."));
  // DNC mode for CNC 1 at 56000 baud: 00 04 01 (1 + 0x82) 03.
  EXPECT_EQ(Exchange(reader, 4, {0x00, 0x04, 0x01, 0x83, 0x03}), (Bytes{0x00, 0x04, 0x81, 0x00}));
  EXPECT_EQ(StatusField("converter"), "dnc");
  // LeseStatus / S_Get_Betriebsart to CNC 1, sequence 0x0A: sum 03+01+04+0A+00+01 = 0x13 -> ED.
  // Answer: axis 1, answer axis 1, type 4 0, sub-type 0, count 1, mode 0 and three zeros; sum 7 -> F9.
  EXPECT_EQ(Exchange(reader, 2, {0x00, 0x02, 0x03, 0x01, 0x04, 0x0A, 0x00, 0x01, 0xED}),
            (Bytes{0x00, 0x02, 0x01, 0x01, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF9}));
  // The simulator saw the request bytes exactly as written.
  EXPECT_EQ(Ctl("last-write"), "ok 00020301040a0001ed");
  // Back to terminal mode; what the CNC prints reaches the terminal buffer.
  EXPECT_EQ(Exchange(reader, 4, {0x00, 0x04, 0x02}), (Bytes{0x00, 0x04, 0x82, 0x00}));
  ASSERT_EQ(Ctl("terminal hello"), "ok");
  std::string got;
  EXPECT_TRUE(Eventually([&] {
    uint8_t buffer[64];
    // Terminal text may arrive over several reads, so each poll appends what it got until the
    // whole word is there.
    got.append(reinterpret_cast<char*>(buffer), reader.ReadTerminalChars(buffer, sizeof buffer));
    return got == "hello";
  })) << got;
}

TEST_F(SimBusTest, ReadTimeOutReportedAsErrorIsAnEmptyRead) {
  log->setNewMode(CLofileBase::cLogTerror | CLofileBase::cLogInitExit);
  // In this mode a read time-out comes back as an error; the reader must log it as an empty
  // telegram, stay open and log no read failure.
  ASSERT_EQ(Ctl("timeout error"), "ok");
  CCncJ5UsbCommThread& reader = OpenReader();
  EXPECT_TRUE(Eventually([&] { return HasLine(LogPath(), ": Zero length telegram received from bulk in endpoint 0x81."); }));
  EXPECT_TRUE(reader.IsOpen());
  for (const std::string& line : Lines(LogPath())) EXPECT_EQ(line.find("Redingh"), std::string::npos) << line;
}

TEST_F(SimBusTest, ReadErrorResetsTheEndpointThenClosesAndReopens) {
  CCncJ5UsbCommThread& reader = OpenReader();
  const std::string name = ConverterName();
  // Every read now fails; the injected telegram makes the waiting read return so the failure is
  // seen at once.
  ASSERT_EQ(Ctl("faults readerr=100"), "ok");
  ASSERT_EQ(Ctl("inject 000101"), "ok");  // wakes the read that waits
  EXPECT_TRUE(Eventually([&] { return HasLine(LogPath(), ": USB device \"" + name + "\" is closed."); }));
  EXPECT_TRUE(HasLine(LogPath(),
                      ": USB Error : Redingh from bulk in endpoint 0x81 failed.-> Resetting Endpunkt ... : Input/output error."));
  EXPECT_TRUE(HasLine(LogPath(), ": USB Error : Redingh from bulk in endpoint 0x81 failed : Input/output error."));
  // With faults cleared the reader's retry (about 1 s later) can open the device again.
  ASSERT_EQ(Ctl("faults"), "ok");
  EXPECT_TRUE(Eventually([&] { return reader.IsOpen(); }));
}

TEST_F(SimBusTest, WriteFailureClosesTheDevice) {
  CCncJ5UsbCommThread& reader = OpenReader();
  const std::string name = ConverterName();
  ASSERT_EQ(Ctl("faults writeerr=100"), "ok");
  const Bytes t{0x00, 0x04, 0x02};
  // The write fails with -5, which closes the device; a later write also fails because nothing is
  // open.
  EXPECT_FALSE(reader.WriteTelegram(100, t.data(), 3));
  EXPECT_TRUE(HasLine(LogPath(), ": USB Error : usb_bulk_write(EP 0x02) = -5 : Input/output error."));
  EXPECT_TRUE(Eventually([&] { return HasLine(LogPath(), ": USB device \"" + name + "\" is closed."); }));
  EXPECT_FALSE(reader.WriteTelegram(100, t.data(), 3));
}

TEST_F(SimBusTest, AnswersWithALeadingEightyAreRepaired) {
  CCncJ5UsbCommThread& reader = OpenReader();
  // Seed 3 makes the prefix fault repeatable; both exchanges must still yield the exact telegrams,
  // and the counter shows that one answer was repaired.
  ASSERT_EQ(Ctl("faults seed=3 prefix80=100"), "ok");
  ASSERT_EQ(Exchange(reader, 4, {0x00, 0x04, 0x01, 0x83, 0x03}), (Bytes{0x00, 0x04, 0x81, 0x00}));
  EXPECT_EQ(Exchange(reader, 2, {0x00, 0x02, 0x03, 0x01, 0x04, 0x0A, 0x00, 0x01, 0xED}),
            (Bytes{0x00, 0x02, 0x01, 0x01, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF9}));
  EXPECT_EQ(reader.RepairedTelegrams(), 1u);
}

// Once a rescan has dropped the unplugged converter (and freed its record), the reader does not
// open that record again.
TEST_F(SimBusTest, ReaderOfAnUnpluggedDeviceDoesNotOpenItsFreedRecord) {
  CCncJ5UsbCommThread& reader = OpenReader();
  const std::string name = ConverterName();
  ASSERT_EQ(Ctl("unplug"), "ok");
  {
    // The rescan runs under the bus lock so it does not overlap other bus access that takes this
    // lock; it drops the unplugged device and frees its record.
    std::lock_guard<std::mutex> hold(UsbBusLock());
    usb_find_devices();
  }
  EXPECT_TRUE(Eventually([&] { return HasLine(LogPath(), ": USB Error : Device \"" + name + "\" is no longer on the bus."); }));
  EXPECT_FALSE(reader.IsOpen());
}

// The control socket takes the same commands, one line each.
TEST(SimControlSocket, AnswersLineByLine) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string path = dir.Path("usbsim.ctl");
  ::setenv("DNC_USBSIM_SOCKET", path.c_str(), 1);
  usb_init();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "unplug\nstatus\nbogus\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[512];
  // Replies can arrive in pieces, so reading continues until all three newline-terminated answers
  // are in; a closed or failed read ends the test.
  while (std::count(reply.begin(), reply.end(), '\n') < 3) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  std::istringstream lines(reply);
  std::string a, b, c;
  std::getline(lines, a);
  std::getline(lines, b);
  std::getline(lines, c);
  EXPECT_EQ(a, "ok");
  // The status after unplug must report no device; the rest of the line is not checked.
  EXPECT_TRUE(b.starts_with("ok present=none ")) << b;
  EXPECT_EQ(c, "error unknown command: bogus");
}

}  // namespace
