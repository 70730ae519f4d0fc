// Serial lines through termios: raw mode, speeds, the kernel's RS-485 mode, reads against a
// monotonic deadline with poll; and pseudo-terminal pairs for simulated lines.

#include "platform/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Pairs a baud count with its termios speed constant. kSpeeds is searched from baud to constant
// when a line is set, and from constant to baud when the slave's speed is read back.
struct TSpeed {
  uint32_t baud;
  speed_t constant;
};
// Only these speeds are accepted. Any other count, such as 14400, makes SpeedConstant return
// false, and SetLine then reports "no such speed".
constexpr TSpeed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},         {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Searches kSpeeds in order and writes out only on a match, so on false out keeps whatever the
// caller had in it.
bool SpeedConstant(uint32_t baud, speed_t& out) {
  for (const TSpeed& s : kSpeeds) {
    if (s.baud == baud) {
      out = s.constant;
      return true;
    }
  }
  return false;
}

// Reads errno when it is called, so it has to run before any other call can change errno. A failed
// open of a missing path gives "<path>: No such file or directory".
std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  // cfmakeraw turns off echo, line editing, signal characters and output processing, and sets 8
  // data bits without parity.
  cfmakeraw(&t);
  // CLOCAL makes the line ignore the modem control lines. CREAD switches the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  // With VMIN and VTIME both 0, read returns at once with whatever is buffered, possibly nothing.
  // All waiting is done with poll instead.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Waits up to timeoutMs (-1 no limit) for fd; 1 ready, 0 time-out, -1 failure.
int WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int n;
  do {
    // When a signal interrupts poll, the wait starts again with the full timeout.
    n = poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

// Loops until every byte is written. A short write moves the offset forward, and a full
// non-blocking buffer waits up to one second for room before the loop gives up.
bool WriteAllTo(int fd, const uint8_t* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = write(fd, data + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A time-out and a poll failure both end with false; bytes written before that point have
      // already been sent.
      if (WaitFor(fd, POLLOUT, 1000) <= 0) return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that returns 0, or fails with any other errno, ends the loop with false.
      return false;
    }
  }
  return true;
}

// Returns the byte count, 0 when the non-blocking descriptor has nothing buffered, or -1 with
// errno kept for any other error.
long ReadFrom(int fd, uint8_t* data, size_t capacity) {
  ssize_t n;
  do {
    n = read(fd, data, capacity);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return static_cast<long>(n);
}

}  // namespace

// Seconds are scaled to nanoseconds and the fraction is added, so 3 s plus 250 ns gives
// 3000000250. Wall-clock changes do not move this clock, so deadlines built on it are not affected
// by them.
int64_t MonotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool ValidBaudRate(uint32_t baud) {
  speed_t s;
  return SpeedConstant(baud, s);
}

// ---- TSerialPort -------------------------------------------------------------------------------

TSerialPort::~TSerialPort() { Close(); }

// Sets mFd to -1, so a second Close, or the destructor after a Close, does nothing. Closing the
// descriptor also releases the flock taken in Open.
void TSerialPort::Close() {
  if (mFd >= 0) close(mFd);
  mFd = -1;
}

bool TSerialPort::Open(const std::string& path, std::string& error) {
  // Reopening first drops the previous line and its lock.
  Close();
  // O_NONBLOCK keeps open from waiting on the modem lines and makes every read return at once.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText(path.c_str());
    return false;
  }
  if (!isatty(fd)) {
    error = path + " is not a serial line";
    close(fd);
    return false;
  }
  // A lock rather than TIOCEXCL: it goes with the process, and a driver that was killed leaves
  // the port free for the next one.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? path + " is in use by another program" : ErrnoText(path.c_str());
    close(fd);
    return false;
  }
  if (!MakeRaw(fd)) {
    error = ErrnoText(path.c_str());
    close(fd);
    return false;
  }
  // Drops input and output that were queued before raw mode took effect, so the protocol starts on
  // an empty line.
  tcflush(fd, TCIOFLUSH);
  // mFd is set only after every step has succeeded. On each failure above, the new descriptor is
  // closed and the port stays closed.
  mFd = fd;
  return true;
}

bool TSerialPort::SetLine(uint32_t baud, unsigned dataBits, unsigned stopBits, std::string& error) {
  speed_t speed;
  if (!SpeedConstant(baud, speed)) {
    error = "no such speed: " + std::to_string(baud);
    return false;
  }
  // This range check has to come first, because dataBits - 5 indexes kSizes below.
  if (dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2) {
    error = "no such character format";
    return false;
  }
  termios t{};
  if (tcgetattr(mFd, &t) != 0) {
    error = ErrnoText("tcgetattr");
    return false;
  }
  constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // Clears the size, stop and parity bits, then sets the size from kSizes. For example, 8 data
  // bits gives index 3, which is CS8, and stopBits 2 adds CSTOPB. Parity always ends up off.
  t.c_cflag = (t.c_cflag & ~(CSIZE | CSTOPB | PARENB)) | kSizes[dataBits - 5] | (stopBits == 2 ? CSTOPB : 0);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  // TCSADRAIN applies the change only after queued output has been sent, so a pending frame still
  // goes out at the old speed.
  if (tcsetattr(mFd, TCSADRAIN, &t) != 0) {
    error = ErrnoText("tcsetattr");
    return false;
  }
  return true;
}

int TSerialPort::SetRs485(bool on) {
  serial_rs485 rs{};
  // The current settings are read first, so only the flag bits change. ENOTTY or EINVAL from a
  // driver without RS-485 support gives 0; any other errno gives -1.
  if (ioctl(mFd, TIOCGRS485, &rs) != 0) return errno == ENOTTY || errno == EINVAL ? 0 : -1;
  if (on) {
    // RTS is raised during sending and lowered after it.
    rs.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    rs.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_AFTER_SEND);
  } else {
    // Only the enable bit is cleared; the RTS flags stay as they were.
    rs.flags &= ~static_cast<uint32_t>(SER_RS485_ENABLED);
  }
  if (ioctl(mFd, TIOCSRS485, &rs) != 0) return errno == ENOTTY || errno == EINVAL ? 0 : -1;
  return 1;
}

long TSerialPort::Read(uint8_t* data, size_t capacity, int64_t deadline) {
  for (;;) {
    // Buffered bytes are returned even when the deadline has passed. The deadline is checked only
    // after an empty read, and a wakeup or time-out loops back to read again.
    const long n = ReadFrom(mFd, data, capacity);
    if (n != 0) return n;
    // Nanoseconds left. For example, 1500000 ns becomes (1500000 + 999999) / 1000000 = 2 ms of
    // poll time.
    const int64_t left = deadline - MonotonicNanoseconds();
    if (left <= 0) return 0;
    // Rounded up: a wait that ends early would only come round again.
    const int r = WaitFor(mFd, POLLIN, static_cast<int>((left + 999999) / 1000000));
    if (r < 0) return -1;
  }
}

bool TSerialPort::Write(const uint8_t* data, size_t count) {
  if (!WriteAllTo(mFd, data, count)) return false;
  int r;
  do {
    // tcdrain blocks until the output has been transmitted, and it is retried when a signal
    // interrupts it.
    r = tcdrain(mFd);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// ---- TPseudoTerminal ---------------------------------------------------------------------------

TPseudoTerminal::~TPseudoTerminal() {
  // The slave end is closed before the master end.
  if (mSlave >= 0) close(mSlave);
  if (mMaster >= 0) close(mMaster);
}

bool TPseudoTerminal::Open(std::string& error) {
  mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The || short-circuits, so grantpt and unlockpt run only on a valid master.
  if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) {
    error = ErrnoText("posix_openpt");
    return false;
  }
  char name[128];
  // The reentrant form writes the slave path into this local buffer.
  if (ptsname_r(mMaster, name, sizeof name) != 0) {
    error = ErrnoText("ptsname");
    return false;
  }
  mSlavePath = name;
  mSlave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Raw before anybody writes: a fresh slave would echo what the far end sends.
  if (mSlave < 0 || !MakeRaw(mSlave)) {
    error = ErrnoText(name);
    return false;
  }
  const int flags = fcntl(mMaster, F_GETFL);
  // A non-blocking master keeps ReadFrom and WriteAllTo in Read and Write from blocking.
  fcntl(mMaster, F_SETFL, flags | O_NONBLOCK);
  return true;
}

uint32_t TPseudoTerminal::SlaveBaud() const {
  termios t{};
  // The slave descriptor held here sees the termios that the other program set on the same slave.
  // For example, a driver that set B9600 gives 9600; a speed missing from kSpeeds gives 0.
  if (mSlave < 0 || tcgetattr(mSlave, &t) != 0) return 0;
  const speed_t s = cfgetospeed(&t);
  for (const TSpeed& e : kSpeeds) {
    if (e.constant == s) return e.baud;
  }
  return 0;
}

long TPseudoTerminal::Read(uint8_t* data, size_t capacity, int timeoutMs) {
  const long n = ReadFrom(mMaster, data, capacity);
  if (n != 0) return n;
  // There is only one wait. If the read after a wakeup finds nothing, 0 is returned even though
  // timeoutMs has not run out.
  const int r = WaitFor(mMaster, POLLIN, timeoutMs);
  if (r <= 0) return r;
  return ReadFrom(mMaster, data, capacity);
}

// Unlike TSerialPort::Write, this does not wait for the bytes to drain.
bool TPseudoTerminal::Write(const uint8_t* data, size_t count) { return WriteAllTo(mMaster, data, count); }
