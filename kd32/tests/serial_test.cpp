// The serial-port exports against a pseudo-terminal: the test holds the master side and plays
// the device at the far end of the line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/byte_order.h"
#include "kd32/kd32.h"
#include "kd32/serial_port.h"
#include "platform/registry.h"
#include "platform/tests/test_support.h"

namespace {

// Desired-access mask, creation disposition and the all-ones DWORD passed to the exports
// throughout this file.
constexpr uint32_t kGenericRW = 0xC0000000u;
constexpr uint32_t kOpenExisting = 3;
// As the interval time-out alone, with multiplier and constant 0, this makes a read return at once
// with whatever is waiting.
constexpr uint32_t kMaxDword = 0xFFFFFFFFu;

class Serial : public ::testing::Test {
 protected:
  // Opens a pseudo-terminal master, grants and unlocks its slave, then opens the slave's path
  // through p32CreateFile; the path is kept for SlaveTermios and for tests that open the port
  // again. A failed ASSERT here stops the test before its body runs.
  void SetUp() override {
    mMaster = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(mMaster, 0);
    ASSERT_EQ(grantpt(mMaster), 0);
    ASSERT_EQ(unlockpt(mMaster), 0);
    mSlave = ptsname(mMaster);
    mPort = p32CreateFile(mSlave.c_str(), kGenericRW, 0, nullptr, kOpenExisting, 0, nullptr);
    ASSERT_NE(mPort, KD32_INVALID_HANDLE_VALUE) << p32GetLastError();
  }
  void TearDown() override {
    // TearDown closes the library handle only if SetUp got one, and always closes the master.
    if (mPort != KD32_INVALID_HANDLE_VALUE) p32CloseHandle(mPort);
    close(mMaster);
  }

  // The line as the device sees it.
  termios SlaveTermios() {
    termios t{};
    // The slave is opened separately with plain open; termios settings belong to the terminal, not
    // to a descriptor, so this sees what the library set through its own handle. If open fails,
    // tcgetattr fails too and the zeroed t comes back.
    const int fd = open(mSlave.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0);
    tcgetattr(fd, &t);
    close(fd);
    return t;
  }
  void DeviceSends(const std::string& s) { ASSERT_EQ(write(mMaster, s.data(), s.size()), ssize_t(s.size())); }
  // Reads from the master until n bytes have come, the line stays silent for 5 s, or a read fails;
  // it can return fewer than n bytes, which the caller's comparison then shows.
  std::string DeviceReceives(size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd p{mMaster, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      char buf[256];
      const ssize_t r = read(mMaster, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  void SetTimeouts(uint32_t interval, uint32_t mult, uint32_t constant) {
    // A COMMTIMEOUTS buffer: interval, multiplier and constant as 32-bit values at offsets 0, 4
    // and 8, written with dnc::PutU32; the remaining bytes stay zero.
    uint8_t t[KD32_COMMTIMEOUTS_SIZE] = {};
    dnc::PutU32(t, interval);
    dnc::PutU32(t + 4, mult);
    dnc::PutU32(t + 8, constant);
    ASSERT_EQ(p32SetCommTimeouts(mPort, t), 1);
  }
  // Waits until the port has n bytes waiting.
  void AwaitInput(uint32_t n) {
    // Up to 500 polls 10 ms apart, about 5 s in all; the 32-bit value at offset 4 of the COMSTAT
    // from p32ClearCommError is the number of bytes waiting.
    for (int i = 0; i < 500; ++i) {
      uint8_t stat[KD32_COMSTAT_SIZE];
      uint32_t errors = 0;
      ASSERT_EQ(p32ClearCommError(mPort, &errors, stat), 1);
      if (dnc::GetU32(stat + 4) >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL() returns only from this helper: the failure is recorded and the calling test carries
    // on.
    FAIL() << "input did not arrive";
  }

  int mMaster = -1;
  std::string mSlave;
  KD32_HANDLE mPort = KD32_INVALID_HANDLE_VALUE;
};

TEST_F(Serial, BytesPassBothWaysUnchanged) {
  // Raw from the open on: CR, LF and control characters are data.
  const std::string out = "G01\r\nX\x03\x11\x13";
  uint32_t written = 0;
  // The data holds CR LF, 0x03 and the XON and XOFF characters 0x11 and 0x13; all of them reach
  // the device unchanged.
  ASSERT_EQ(p32WriteFile(mPort, out.data(), static_cast<uint32_t>(out.size()), &written, nullptr), 1);
  EXPECT_EQ(written, out.size());
  EXPECT_EQ(DeviceReceives(out.size()), out);

  const std::string in = "OK\r\n\x7f";
  DeviceSends(in);
  // The read below returns at once, so the bytes must already be counted as waiting, or it could
  // come back short.
  AwaitInput(static_cast<uint32_t>(in.size()));
  SetTimeouts(kMaxDword, 0, 0);  // return at once with what is there
  char buf[32] = {};
  uint32_t read = 0;
  ASSERT_EQ(p32ReadFile(mPort, buf, sizeof buf, &read, nullptr), 1);
  EXPECT_EQ(std::string(buf, read), in);

  // p32TransmitCommChar sends exactly one byte, and the device sees it alone.
  ASSERT_EQ(p32TransmitCommChar(mPort, '\x1b'), 1);
  EXPECT_EQ(DeviceReceives(1), "\x1b");
}

TEST_F(Serial, ReadTimeoutModes) {
  char buf[16];
  // read starts at 99 so the check shows the call really wrote 0.
  uint32_t read = 99;
  SetTimeouts(kMaxDword, 0, 0);
  ASSERT_EQ(p32ReadFile(mPort, buf, sizeof buf, &read, nullptr), 1);
  EXPECT_EQ(read, 0u) << "nothing waiting: nothing read, no failure";

  SetTimeouts(0, 0, 30);  // a total time-out that runs out is no failure either
  read = 99;
  ASSERT_EQ(p32ReadFile(mPort, buf, sizeof buf, &read, nullptr), 1);
  EXPECT_EQ(read, 0u);

  // Interval time-out: the read ends when the line goes quiet after the first bytes.
  SetTimeouts(50, 0, 0);
  DeviceSends("abc");
  read = 0;
  ASSERT_EQ(p32ReadFile(mPort, buf, sizeof buf, &read, nullptr), 1);
  EXPECT_EQ(std::string(buf, read), "abc");

  // Wait for the first byte, then take what came with it.
  SetTimeouts(kMaxDword, kMaxDword, 5000);
  // The device sends 30 ms into the read, well inside the 5000 ms constant; the read may end after
  // "x" alone, so any non-empty prefix of "xy" is accepted.
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    DeviceSends("xy");
  });
  read = 0;
  ASSERT_EQ(p32ReadFile(mPort, buf, sizeof buf, &read, nullptr), 1);
  device.join();
  EXPECT_GE(read, 1u);
  EXPECT_EQ(std::string(buf, read), std::string("xy").substr(0, read));

  uint8_t t[KD32_COMMTIMEOUTS_SIZE];
  // The time-outs come back exactly as they were set, all-ones values included.
  ASSERT_EQ(p32GetCommTimeouts(mPort, t), 1);
  EXPECT_EQ(dnc::GetU32(t), kMaxDword);
  EXPECT_EQ(dnc::GetU32(t + 4), kMaxDword);
  EXPECT_EQ(dnc::GetU32(t + 8), 5000u);
}

TEST_F(Serial, StateGoesToTheLineFieldByField) {
  uint8_t dcb[KD32_DCB_SIZE];
  // The DCB starts from the port's current state, then BuildCommDCB fills it from the text.
  ASSERT_EQ(p32GetCommState(mPort, dcb), 1);
  ASSERT_EQ(p32BuildCommDCB("baud=19200 parity=e data=7 stop=2 xon=on", dcb), 1);
  dcb[8] |= 0x02;        // fParity: check parity on input
  dcb[14] = 0x34;        // XonLim, kept for the caller
  dcb[24] = 0x1A;        // EofChar, kept
  ASSERT_EQ(p32SetCommState(mPort, dcb), 1) << p32GetLastError();
  // A pseudo-terminal keeps 8-bit characters without parity whatever it is told (the table of
  // DcbToTermios covers those fields); the rest reaches the line.
  const termios t = SlaveTermios();
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_iflag & INPCK);
  EXPECT_TRUE(t.c_iflag & IXON);
  EXPECT_TRUE(t.c_iflag & IXOFF);
  EXPECT_FALSE(t.c_cflag & CRTSCTS);
  // ICANON is clear: the line stays in raw mode after the change.
  EXPECT_FALSE(t.c_lflag & ICANON);

  // What was set comes back, with the character format the line really has.
  uint8_t expected[KD32_DCB_SIZE];
  std::memcpy(expected, dcb, sizeof expected);
  expected[18] = 8;  // ByteSize
  expected[19] = 0;  // NOPARITY
  uint8_t back[KD32_DCB_SIZE];
  ASSERT_EQ(p32GetCommState(mPort, back), 1);
  // Apart from ByteSize and Parity, every byte comes back as set, XonLim at 14 and EofChar at 24
  // included, so those bytes come from what was set and not from the line.
  EXPECT_EQ(0, std::memcmp(back, expected, KD32_DCB_SIZE));

  // Hardware flow control is one switch on Linux.
  ASSERT_EQ(p32BuildCommDCB("baud=115200 parity=o data=8 stop=1 xon=off octs=on", dcb), 1);
  ASSERT_EQ(p32SetCommState(mPort, dcb), 1);
  const termios t2 = SlaveTermios();
  EXPECT_EQ(cfgetospeed(&t2), B115200);
  // octs=on turns on CRTSCTS, stop=1 clears CSTOPB and xon=off clears IXON.
  EXPECT_TRUE(t2.c_cflag & CRTSCTS);
  EXPECT_FALSE(t2.c_cflag & CSTOPB);
  EXPECT_FALSE(t2.c_iflag & IXON);

  // COMMCONFIG carries a DCB at offset 8.
  uint8_t cfg[KD32_COMMCONFIG_SIZE];
  // A size of 10 is too small: the call fails with 122 and writes 52, the size the second call
  // then uses.
  uint32_t size = 10;
  EXPECT_EQ(p32GetCommConfig(mPort, cfg, &size), 0);
  EXPECT_EQ(p32GetLastError(), 122u);  // ERROR_INSUFFICIENT_BUFFER
  EXPECT_EQ(size, 52u);
  ASSERT_EQ(p32GetCommConfig(mPort, cfg, &size), 1);
  ASSERT_EQ(p32GetCommState(mPort, back), 1);
  EXPECT_EQ(0, std::memcmp(cfg + 8, back, KD32_DCB_SIZE));
  // The baud rate is the 32-bit field at offset 4 of the DCB, so inside COMMCONFIG it lies at 8 +
  // 4; SetCommConfig then moves the line to 2400.
  dnc::PutU32(cfg + 8 + 4, 2400);
  ASSERT_EQ(p32SetCommConfig(mPort, cfg, size), 1);
  const termios t3 = SlaveTermios();
  EXPECT_EQ(cfgetospeed(&t3), B2400);
}

TEST_F(Serial, StatesLinuxCannotSetAreRefused) {
  struct Case {
    const char* why;
    uint32_t baud;
    uint8_t byteSize, parity, stopBits;
  };
  // For stopBits the case texts give 1 for 1.5 and 2 for two stop bits.
  const Case cases[] = {{"rate without a Linux speed", 14400, 8, 0, 0},
                        {"nine data bits", 9600, 9, 0, 0},
                        {"parity 5", 9600, 8, 5, 0},
                        {"1.5 stop bits with 8 data bits", 9600, 8, 0, 1},
                        {"2 stop bits with 5 data bits", 9600, 5, 0, 2}};
  uint8_t good[KD32_DCB_SIZE];
  ASSERT_EQ(p32GetCommState(mPort, good), 1);
  // Each case starts from the good DCB, so only the baud rate at offset 4 and the bytes at 18, 19
  // and 20 differ, and each must fail with 87 on its own.
  for (const Case& c : cases) {
    uint8_t dcb[KD32_DCB_SIZE];
    std::memcpy(dcb, good, sizeof dcb);
    dnc::PutU32(dcb + 4, c.baud);
    dcb[18] = c.byteSize;
    dcb[19] = c.parity;
    dcb[20] = c.stopBits;
    EXPECT_EQ(p32SetCommState(mPort, dcb), 0) << c.why;
    EXPECT_EQ(p32GetLastError(), 87u) << c.why;
  }
  uint8_t after[KD32_DCB_SIZE];
  ASSERT_EQ(p32GetCommState(mPort, after), 1);
  // After all the refusals, the state read back is byte for byte what it was before.
  EXPECT_EQ(0, std::memcmp(after, good, sizeof after)) << "a refused state changes nothing";
}

TEST_F(Serial, QueuesErrorsAndPurge) {
  // Receive queue 1000, transmit queue 2000; COMMPROP reports them at offsets 48 and 44, the other
  // way round from the call's order.
  ASSERT_EQ(p32SetupComm(mPort, 1000, 2000), 1);
  uint8_t prop[KD32_COMMPROP_SIZE];
  ASSERT_EQ(p32GetCommProperties(mPort, prop), 1);
  EXPECT_EQ(dnc::GetU16(prop), 64);
  EXPECT_EQ(dnc::GetU32(prop + 44), 2000u);  // current transmit queue
  EXPECT_EQ(dnc::GetU32(prop + 48), 1000u);  // current receive queue
  // The 32-bit value at offset 36 is a mask of rates the port can take, one bit per rate as the
  // messages below name them.
  const uint32_t baud = dnc::GetU32(prop + 36);
  EXPECT_TRUE(baud & 0x800) << "9600";
  EXPECT_TRUE(baud & 0x20000) << "115200";
  EXPECT_FALSE(baud & 0x1000) << "14400 has no Linux speed";

  DeviceSends("12345");
  AwaitInput(5);
  uint8_t stat[KD32_COMSTAT_SIZE];
  // errors starts at 77 so the check shows the call wrote 0.
  uint32_t errors = 77;
  ASSERT_EQ(p32ClearCommError(mPort, &errors, stat), 1);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(dnc::GetU32(stat + 4), 5u);
  // PURGE_RXCLEAR drops the 5 waiting bytes, and the next count is 0.
  ASSERT_EQ(p32PurgeComm(mPort, 0x8), 1);  // PURGE_RXCLEAR
  ASSERT_EQ(p32ClearCommError(mPort, &errors, stat), 1);
  EXPECT_EQ(dnc::GetU32(stat + 4), 0u);
  // 0x10 is no purge flag the call accepts, so it fails with 87.
  EXPECT_EQ(p32PurgeComm(mPort, 0x10), 0);
  EXPECT_EQ(p32GetLastError(), 87u);
}

TEST_F(Serial, WaitingCallsEndOnPurgeOrNewMask) {
  // ok starts at -1 and error at 0 so the checks show the reader thread really returned; 50 ms
  // after it starts, PURGE_RXABORT ends the read, which nothing else would.
  SetTimeouts(0, 0, 0);  // a read waits for all it asked for
  uint32_t read = 0;
  int32_t ok = -1;
  uint32_t error = 0;
  std::thread reader([&] {
    char buf[8];
    ok = p32ReadFile(mPort, buf, sizeof buf, &read, nullptr);
    error = p32GetLastError();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(p32PurgeComm(mPort, 0x2), 1);  // PURGE_RXABORT
  reader.join();
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(error, 995u);  // ERROR_OPERATION_ABORTED

  uint32_t mask = 0;
  // With no events in the mask the wait is refused with 87 instead of blocking.
  EXPECT_EQ(p32WaitCommEvent(mPort, &mask, nullptr), 0) << "no events asked for";
  EXPECT_EQ(p32GetLastError(), 87u);
  ASSERT_EQ(p32SetCommMask(mPort, 0x1), 1);  // EV_RXCHAR
  ASSERT_EQ(p32GetCommMask(mPort, &mask), 1);
  EXPECT_EQ(mask, 1u);
  // The device sends one byte 30 ms into the wait, which then ends with EV_RXCHAR in the mask.
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    DeviceSends("!");
  });
  mask = 0;
  ASSERT_EQ(p32WaitCommEvent(mPort, &mask, nullptr), 1);
  device.join();
  EXPECT_EQ(mask, 1u);
  // The received byte is dropped so the next wait starts from an empty queue.
  ASSERT_EQ(p32PurgeComm(mPort, 0x8), 1);

  ASSERT_EQ(p32SetCommMask(mPort, 0x4), 1);  // EV_TXEMPTY: nothing is being sent
  // EV_TXEMPTY cannot come while nothing is sent, so only the new mask set 50 ms later ends the
  // wait; mask starts at 77 so the check shows it was written as 0.
  std::thread changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p32SetCommMask(mPort, 0x1);
  });
  mask = 77;
  ASSERT_EQ(p32WaitCommEvent(mPort, &mask, nullptr), 1);
  changer.join();
  EXPECT_EQ(mask, 0u) << "a new mask ends the wait with no event";
}

TEST_F(Serial, PortsAreExclusiveAndOtherHandlesAreNoPorts) {
  // While mPort is open, a second open of the same slave fails with 5.
  KD32_HANDLE second = p32CreateFile(mSlave.c_str(), kGenericRW, 0, nullptr, kOpenExisting, 0, nullptr);
  EXPECT_EQ(second, KD32_INVALID_HANDLE_VALUE);
  EXPECT_EQ(p32GetLastError(), 5u);  // ERROR_ACCESS_DENIED

  // A pseudo-terminal has no modem lines to report or set.
  uint32_t status = 0;
  // Only that some error is set is checked, not which one.
  EXPECT_EQ(p32GetCommModemStatus(mPort, &status), 0);
  EXPECT_NE(p32GetLastError(), 0u);
  // 99 is not a function code the call knows, so it fails with 87.
  EXPECT_EQ(p32EscapeCommFunction(mPort, 99), 0);
  EXPECT_EQ(p32GetLastError(), 87u);

  // mkstemp makes a regular file that p32CreateFile opens as a plain file; comm calls refuse it
  // with 6, as they do KD32_INVALID_HANDLE_VALUE.
  char path[] = "/tmp/kd32-serial-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  KD32_HANDLE file = p32CreateFile(path, kGenericRW, 3, nullptr, kOpenExisting, 0, nullptr);
  ASSERT_NE(file, KD32_INVALID_HANDLE_VALUE);
  uint8_t dcb[KD32_DCB_SIZE];
  EXPECT_EQ(p32GetCommState(file, dcb), 0);
  EXPECT_EQ(p32GetLastError(), 6u);  // ERROR_INVALID_HANDLE
  EXPECT_EQ(p32SetCommBreak(KD32_INVALID_HANDLE_VALUE), 0);
  EXPECT_EQ(p32GetLastError(), 6u);
  p32CloseHandle(file);
  unlink(path);
}

// Checks the conversion alone, with no device; masks kC and kI limit each comparison to the listed
// bits.
TEST(SerialTermios, CharacterFormatAndFlowControlFlags) {
  struct Case {
    const char* text;
    tcflag_t cflag;  // CSIZE, PARENB, PARODD, CMSPAR, CSTOPB, CRTSCTS of the result
    tcflag_t iflag;  // INPCK, IXON, IXOFF
    speed_t speed;
  };
  const tcflag_t kC = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  const tcflag_t kI = INPCK | IXON | IXOFF;
  // Mark parity maps to PARENB, PARODD and CMSPAR, space to PARENB and CMSPAR; 1.5 stop bits with
  // 5 data bits set CSTOPB; octs=on and rts=hs both give CRTSCTS.
  const Case cases[] = {
      {"baud=9600 parity=n data=8 stop=1", CS8, 0, B9600},
      {"baud=300 parity=e data=7 stop=2", CS7 | PARENB | CSTOPB, 0, B300},
      {"baud=1200 parity=o data=6 stop=1", CS6 | PARENB | PARODD, 0, B1200},
      {"baud=4800 parity=m data=5 stop=1.5", CS5 | PARENB | PARODD | CMSPAR | CSTOPB, 0, B4800},
      {"baud=57600 parity=s data=8 stop=1 xon=on", CS8 | PARENB | CMSPAR, IXON | IXOFF, B57600},
      {"baud=115200 parity=n data=8 stop=1 octs=on", CS8 | CRTSCTS, 0, B115200},
      {"baud=115200 parity=n data=8 stop=1 rts=hs", CS8 | CRTSCTS, 0, B115200},
  };
  for (const Case& c : cases) {
    kd32::TDcb d;
    ASSERT_TRUE(kd32::BuildDcb(c.text, &d)) << c.text;
    termios t{};
    // The start has canonical mode, echo, ICRNL and IXON on, so the checks show DcbToTermios
    // clears them all and sets IXON only for xon=on.
    t.c_lflag = ICANON | ECHO;
    t.c_iflag = ICRNL | IXON;
    ASSERT_TRUE(kd32::DcbToTermios(d, &t)) << c.text;
    EXPECT_EQ(t.c_cflag & kC, c.cflag) << c.text;
    EXPECT_EQ(t.c_iflag & kI, c.iflag) << c.text;
    EXPECT_EQ(t.c_iflag & ICRNL, 0u) << c.text;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << c.text;
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.text;
    kd32::TDcb back;
    kd32::TermiosToDcb(t, &back);
    EXPECT_EQ(back.BaudRate, d.BaudRate) << c.text;
    EXPECT_EQ(back.ByteSize, d.ByteSize) << c.text;
    EXPECT_EQ(back.Parity, d.Parity) << c.text;
    EXPECT_EQ(back.StopBits, d.StopBits) << c.text;
    EXPECT_EQ(back.fOutX, d.fOutX) << c.text;
    // CTS output flow and RTS handshake both become the single CRTSCTS bit, so on the way back
    // only "one or the other" can be compared.
    EXPECT_EQ(back.fOutxCtsFlow || back.fRtsControl == kd32::RTS_CONTROL_HANDSHAKE,
              d.fOutxCtsFlow || d.fRtsControl == kd32::RTS_CONTROL_HANDSHAKE) << c.text;
  }
}

TEST(SerialNames, ComNamesFollowTheSettingsStore) {
  // The value under HARDWARE\DEVICEMAP\SERIALCOMM is named by the slave's path and holds "COM7";
  // p32CreateFile then finds the slave from each spelling of COM7 in the loop.
  ScopedTestNamespace ns;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", &key), 0);
  const std::string com = "COM7";
  ASSERT_EQ(RegSetValueExA(key, slave.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>(com.c_str()),
                           static_cast<DWORD>(com.size() + 1)), 0);
  RegCloseKey(key);
  for (const char* name : {"COM7", "\\\\.\\COM7", "com7"}) {
    KD32_HANDLE h = p32CreateFile(name, kGenericRW, 0, nullptr, kOpenExisting, 0, nullptr);
    ASSERT_NE(h, KD32_INVALID_HANDLE_VALUE) << name << ": " << p32GetLastError();
    uint32_t written = 0;
    ASSERT_EQ(p32WriteFile(h, "k", 1, &written, nullptr), 1);
    char c = 0;
    ASSERT_EQ(read(master, &c, 1), 1);
    EXPECT_EQ(c, 'k') << name;
    // The handle is closed at the end of each pass; a port that is already open cannot be opened a
    // second time.
    EXPECT_EQ(p32CloseHandle(h), 1);
  }
  close(master);
}

}  // namespace
