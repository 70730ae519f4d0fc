// The Win32 comm calls on termios. Waiting calls poll in short slices so that PurgeComm,
// SetCommMask and CloseHandle from another thread make them return, as they do on Windows.

#include "kd32/serial_port.h"

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kd32/win32_errors.h"

namespace kd32 {

namespace {

constexpr DWORD kMaxDword = 0xFFFFFFFFu;
// The longest single poll or sleep in the waiting loops, so an abort counter raised by another
// thread is seen within about this many milliseconds.
constexpr int kSliceMs = 20;

// One settable line speed: the Win32 rate in bits per second, the termios speed constant for it,
// and the bit Properties adds to dwSettableBaud.
struct TBaud {
  DWORD rate;
  speed_t code;
  DWORD commPropBit;  // BAUD_* of COMMPROP, 0 for rates beyond its table
};
// DcbToTermios accepts only rates listed here, and TermiosToDcb maps a device speed back through
// the table, leaving BaudRate as it was for a speed not listed. Rates are unique, so the
// last-match loops find at most one entry.
constexpr TBaud kBauds[] = {
    {50, B50, 0},          {75, B75, 0x1},         {110, B110, 0x2},      {134, B134, 0x4},
    {150, B150, 0x8},      {200, B200, 0},         {300, B300, 0x10},     {600, B600, 0x20},
    {1200, B1200, 0x40},   {1800, B1800, 0x80},    {2400, B2400, 0x100},  {4800, B4800, 0x200},
    {9600, B9600, 0x800},  {19200, B19200, 0x2000}, {38400, B38400, 0x4000},
    {57600, B57600, 0x40000}, {115200, B115200, 0x20000}, {230400, B230400, 0},
    {460800, B460800, 0},  {500000, B500000, 0},   {576000, B576000, 0},  {921600, B921600, 0},
    {1000000, B1000000, 0}, {1152000, B1152000, 0}, {1500000, B1500000, 0},
    {2000000, B2000000, 0}, {2500000, B2500000, 0}, {3000000, B3000000, 0},
    {3500000, B3500000, 0}, {4000000, B4000000, 0}};
// Reported both as dwMaxBaud and inside dwSettableBaud, so rates whose entry has bit 0 are still
// shown as settable.
constexpr DWORD BAUD_USER = 0x10000000u;

// Milliseconds on the monotonic clock, so deadlines do not move when the wall clock is set; e.g.
// tv_sec 5 and tv_nsec 250000000 give 5250.
uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

// nanosleep writes the time still left back into ts, so a sleep cut short by a signal resumes for
// the rest only; e.g. 20 ms starts as {0, 20000000}.
void SleepMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Devices without modem lines (pseudo-terminals) refuse these ioctls in one of two ways.
bool NoModemLines(int e) { return e == ENOTTY || e == EINVAL; }

// Sets the last error before returning false, so a method can fail in one statement.
bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// Translates errno as it stands, so it must run before any other call can change errno.
bool FailErrno() { return Fail(Win32ErrorOf(errno)); }

// A successful call also clears the last error, so a true result never leaves a stale code behind.
bool Succeed() {
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

// Every check runs before t is touched, so a refused DCB leaves t exactly as it was given.
bool DcbToTermios(const TDcb& dcb, termios* t) {
  const TBaud* baud = nullptr;
  for (const TBaud& b : kBauds) {
    if (b.rate == dcb.BaudRate) baud = &b;
  }
  // ByteSize 5 to 8 is what makes the kSizes index below lie in 0 to 3.
  if (baud == nullptr || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY ||
      dcb.StopBits > TWOSTOPBITS) {
    return false;
  }
  // 1.5 stop bits exist only with 5 data bits, and 2 only with more.
  if ((dcb.StopBits == ONE5STOPBITS) != (dcb.ByteSize == 5 && dcb.StopBits != ONESTOPBIT)) return false;

  // Input, output and local processing are all cleared so bytes pass unchanged; INPCK, IXON and
  // IXOFF are set again below only when the DCB asks for them.
  t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                       IXON | IXOFF | IXANY | INPCK);
  t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Every cflag bit the DCB decides is cleared first, so nothing from the device's previous
  // setting survives; CREAD enables the receiver and CLOCAL ignores carrier detect.
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t->c_cflag |= CREAD | CLOCAL;
  // Indexed by ByteSize - 5; e.g. 7 data bits give index 2, CS7.
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t->c_cflag |= kSizes[dcb.ByteSize - 5];
  switch (dcb.Parity) {
    case ODDPARITY: t->c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t->c_cflag |= PARENB; break;
    // CMSPAR turns the parity bit into a fixed one: set with PARODD (mark), clear without it
    // (space).
    case MARKPARITY: t->c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: t->c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  // CSTOPB stands for both 1.5 and 2 stop bits; TermiosToDcb reads it back as ONE5STOPBITS when
  // the size is 5 data bits.
  if (dcb.StopBits != ONESTOPBIT) t->c_cflag |= CSTOPB;
  if (dcb.fParity) t->c_iflag |= INPCK;
  // Linux has one switch for RTS/CTS flow control in both directions.
  if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) t->c_cflag |= CRTSCTS;
  if (dcb.fOutX) t->c_iflag |= IXON;
  if (dcb.fInX) t->c_iflag |= IXOFF;
  t->c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  t->c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  // The line is raw; Read and WaitEvent do all the timing themselves with poll.
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
  cfsetispeed(t, baud->code);
  cfsetospeed(t, baud->code);
  return true;
}

// Only fields with a termios meaning are overwritten, so fields such as fDtrControl come back as
// dcb held them; this is how GetState returns the kept fields.
void TermiosToDcb(const termios& t, TDcb* dcb) {
  const speed_t speed = cfgetospeed(&t);
  for (const TBaud& b : kBauds) {
    if (b.code == speed) dcb->BaudRate = b.rate;
  }
  switch (t.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    // CS8, and any other size value, reads as 8 data bits.
    default: dcb->ByteSize = 8; break;
  }
  if ((t.c_cflag & PARENB) == 0) {
    dcb->Parity = NOPARITY;
  } else if (t.c_cflag & CMSPAR) {
    dcb->Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  } else {
    dcb->Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  }
  if ((t.c_cflag & CSTOPB) == 0) dcb->StopBits = ONESTOPBIT;
  else dcb->StopBits = dcb->ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  dcb->fParity = (t.c_iflag & INPCK) != 0;
  // RTS/CTS on the device sets both the CTS output flow and RTS handshake; when it is off, a kept
  // handshake mode falls back to enable and other kept RTS modes stay.
  const bool rtscts = (t.c_cflag & CRTSCTS) != 0;
  dcb->fOutxCtsFlow = rtscts;
  if (rtscts) dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
  else if (dcb->fRtsControl == RTS_CONTROL_HANDSHAKE) dcb->fRtsControl = RTS_CONTROL_ENABLE;
  dcb->fOutX = (t.c_iflag & IXON) != 0;
  dcb->fInX = (t.c_iflag & IXOFF) != 0;
  dcb->XonChar = static_cast<char>(t.c_cc[VSTART]);
  dcb->XoffChar = static_cast<char>(t.c_cc[VSTOP]);
}

// Reads the device into mDcb and writes it back through DcbToTermios, which clears the line
// discipline's processing; if DcbToTermios refuses the values, the device is left untouched.
TSerialPort::TSerialPort(int fd) : mFd(fd) {
  // A Win32 port has no line discipline: bytes pass as they are from the start.
  termios t{};
  if (tcgetattr(mFd, &t) == 0) {
    TermiosToDcb(t, &mDcb);
    TDcb raw = mDcb;
    if (DcbToTermios(raw, &t)) tcsetattr(mFd, TCSANOW, &t);
  }
}

// Returns true on readiness or on a poll error, so the caller's next read reports the real cause;
// false with *aborted set after an abort, false alone on time-out. A negative timeout waits until
// data or an abort; e.g. 50 ms polls 20, 20, then 10.
bool TSerialPort::WaitReadable(int timeoutMs, uint64_t abortGen, bool* aborted) {
  const uint64_t deadline = timeoutMs < 0 ? 0 : NowMs() + static_cast<uint64_t>(timeoutMs);
  *aborted = false;
  while (true) {
    if (mReadAborts.load() != abortGen) {
      *aborted = true;
      return false;
    }
    int slice = kSliceMs;
    if (timeoutMs >= 0) {
      const uint64_t now = NowMs();
      if (now >= deadline) return false;
      slice = static_cast<int>(std::min<uint64_t>(deadline - now, kSliceMs));
    }
    pollfd p{mFd, POLLIN, 0};
    const int rc = poll(&p, 1, slice);
    if (rc > 0) return true;  // data, or a hang-up that read() reports
    // A poll error other than EINTR counts as ready so that read() reports it through errno.
    if (rc < 0 && errno != EINTR) return true;
  }
}

// The time-outs are copied under the lock so a concurrent SetTimeouts cannot change them mid-call,
// and the abort generation is taken before any read, so a PURGE_RXABORT from then on ends the
// wait.
bool TSerialPort::Read(uint8_t* buffer, DWORD count, DWORD* done) {
  *done = 0;
  TCommTimeouts t;
  {
    std::lock_guard<std::mutex> lock(mLock);
    t = mTimeouts;
  }
  const uint64_t gen = mReadAborts.load();
  if (count == 0) return Succeed();
  // A MAXDWORD interval with both totals zero means return at once with whatever is already
  // queued.
  const bool immediate = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
                         t.ReadTotalTimeoutConstant == 0;
  // A MAXDWORD interval and multiplier with a constant strictly between 0 and MAXDWORD mean wait
  // up to the constant for the first data, then return with it.
  const bool firstByte = t.ReadIntervalTimeout == kMaxDword &&
                         t.ReadTotalTimeoutMultiplier == kMaxDword &&
                         t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < kMaxDword;
  // Any nonzero total field gives an overall deadline; with both zero there is none.
  const bool total = !immediate && (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0);
  // Computed in 64 bits, so MAXDWORD times a large count cannot wrap; e.g. multiplier 10, constant
  // 100, count 5 give 150 ms.
  const uint64_t totalMs = firstByte ? t.ReadTotalTimeoutConstant
                                     : static_cast<uint64_t>(t.ReadTotalTimeoutMultiplier) * count +
                                           t.ReadTotalTimeoutConstant;
  // The interval counts only after a byte has arrived and only when it is not MAXDWORD; 0 stands
  // for none.
  const DWORD interval = (firstByte || t.ReadIntervalTimeout == kMaxDword) ? 0 : t.ReadIntervalTimeout;
  const uint64_t deadline = NowMs() + totalMs;
  while (*done < count) {
    const ssize_t n = read(mFd, buffer + *done, count - *done);
    if (n > 0) {
      *done += static_cast<DWORD>(n);
      if (firstByte) break;  // what came with the first byte is the answer
      continue;
    }
    if (n == 0) break;  // the line hung up
    if (errno == EINTR) continue;
    // EAGAIN means nothing is queued yet; any other error fails, leaving in *done what was read
    // before it.
    if (errno != EAGAIN) return FailErrno();
    if (immediate) break;
    int timeoutMs = -1;
    if (total || firstByte) {
      const uint64_t now = NowMs();
      if (now >= deadline) break;
      // Clamped because poll takes an int; an unclamped deadline of more than about 24 days would
      // turn negative and wait for ever.
      timeoutMs = static_cast<int>(std::min<uint64_t>(deadline - now, 0x7FFFFFFF));
    }
    // Once a byte has arrived, the wait is the smaller of the interval and the time left; e.g.
    // interval 30 with 100 ms left gives 30, and without a total the interval alone.
    if (*done > 0 && interval != 0) {
      timeoutMs = timeoutMs < 0 ? static_cast<int>(std::min<DWORD>(interval, 0x7FFFFFFF))
                                : std::min(timeoutMs, static_cast<int>(std::min<DWORD>(interval, 0x7FFFFFFF)));
    }
    bool aborted = false;
    if (!WaitReadable(timeoutMs, gen, &aborted)) {
      if (aborted) return Fail(ERROR_OPERATION_ABORTED);
      break;  // a time-out is no failure: the count tells
    }
  }
  return Succeed();
}

// Writes until count is done, the total deadline passes or a TX abort arrives; with both total
// fields zero it waits without end for room. E.g. multiplier 2, constant 50 and count 100 give a
// 250 ms deadline.
bool TSerialPort::Write(const uint8_t* buffer, DWORD count, DWORD* done) {
  *done = 0;
  TCommTimeouts t;
  {
    std::lock_guard<std::mutex> lock(mLock);
    t = mTimeouts;
  }
  const uint64_t gen = mWriteAborts.load();
  const bool total = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
  const uint64_t deadline =
      NowMs() + static_cast<uint64_t>(t.WriteTotalTimeoutMultiplier) * count + t.WriteTotalTimeoutConstant;
  while (*done < count) {
    const ssize_t n = write(mFd, buffer + *done, count - *done);
    if (n > 0) {
      *done += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return FailErrno();
    // Checked only when a write made no progress, so bytes already accepted are counted in *done
    // before an abort fails the call.
    if (mWriteAborts.load() != gen) return Fail(ERROR_OPERATION_ABORTED);
    int slice = kSliceMs;
    if (total) {
      const uint64_t now = NowMs();
      if (now >= deadline) break;
      slice = static_cast<int>(std::min<uint64_t>(deadline - now, kSliceMs));
    }
    pollfd p{mFd, POLLOUT, 0};
    // The poll result is not needed: the loop tries the write again either way.
    poll(&p, 1, slice);
  }
  return Succeed();
}

// Starts from the kept DCB and overlays what the device reports, so fields with no termios meaning
// come back as SetState stored them.
bool TSerialPort::GetState(TDcb* dcb) {
  termios t{};
  if (tcgetattr(mFd, &t) != 0) return FailErrno();
  std::lock_guard<std::mutex> lock(mLock);
  *dcb = mDcb;
  TermiosToDcb(t, dcb);
  return Succeed();
}

// The lock is held throughout so the device and mDcb change together; mDcb is stored only after
// the termios and both modem-line ioctls have succeeded.
bool TSerialPort::SetState(const TDcb& dcb) {
  std::lock_guard<std::mutex> lock(mLock);
  termios t{};
  if (tcgetattr(mFd, &t) != 0) return FailErrno();
  if (!DcbToTermios(dcb, &t)) return Fail(ERROR_INVALID_PARAMETER);
  if (tcsetattr(mFd, TCSANOW, &t) != 0) return FailErrno();
  // DTR and RTS follow their control modes; a device without modem lines has none to set.
  const int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  // Every mode except disable raises the line, handshake included.
  const bool dtrOn = dcb.fDtrControl != DTR_CONTROL_DISABLE;
  const bool rtsOn = dcb.fRtsControl != RTS_CONTROL_DISABLE;
  if (ioctl(mFd, dtrOn ? TIOCMBIS : TIOCMBIC, &dtr) != 0 && !NoModemLines(errno)) return FailErrno();
  if (ioctl(mFd, rtsOn ? TIOCMBIS : TIOCMBIC, &rts) != 0 && !NoModemLines(errno)) return FailErrno();
  mDcb = dcb;
  mDcb.fBinary = true;  // there is no other mode on Linux
  return Succeed();
}

bool TSerialPort::GetTimeouts(TCommTimeouts* t) {
  std::lock_guard<std::mutex> lock(mLock);
  *t = mTimeouts;
  return Succeed();
}

bool TSerialPort::SetTimeouts(const TCommTimeouts& t) {
  // Both special values at once have no meaning.
  if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutConstant == kMaxDword &&
      t.ReadTotalTimeoutMultiplier == kMaxDword) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Read and Write copy these at their start, so a change applies from the next call on.
  std::lock_guard<std::mutex> lock(mLock);
  mTimeouts = t;
  return Succeed();
}

// Fills lines with TIOCM_* bits; on failure errno is left for FailErrno.
bool TSerialPort::ModemLines(int* lines) { return ioctl(mFd, TIOCMGET, lines) == 0; }

// Each error bit reports a kernel interrupt counter that changed since the previous ClearError on
// this port, so the first call reports any count above zero; without TIOCGICOUNT no error bits are
// set.
bool TSerialPort::ClearError(DWORD* errors, TComStat* stat) {
  std::lock_guard<std::mutex> lock(mLock);
  DWORD e = 0;
  serial_icounter_struct ic{};
  if (ioctl(mFd, TIOCGICOUNT, &ic) == 0) {
    // Compares for change, not increase, so a counter that wrapped still reports and the stored
    // value follows it.
    const auto grew = [](int now, uint32_t& last) {
      const bool g = static_cast<uint32_t>(now) != last;
      last = static_cast<uint32_t>(now);
      return g;
    };
    if (grew(ic.frame, mLastFrame)) e |= CE_FRAME;
    if (grew(ic.overrun, mLastOverrun)) e |= CE_OVERRUN;
    if (grew(ic.parity, mLastParity)) e |= CE_RXPARITY;
    if (grew(ic.brk, mLastBrk)) e |= CE_BREAK;
    if (grew(ic.buf_overrun, mLastBufOverrun)) e |= CE_RXOVER;
  }
  // Both outputs are optional; a null one is skipped.
  if (errors) *errors = e;
  if (stat) {
    *stat = TComStat{};
    int n = 0;
    if (ioctl(mFd, FIONREAD, &n) == 0) stat->cbInQue = static_cast<DWORD>(n);
    if (ioctl(mFd, TIOCOUTQ, &n) == 0) stat->cbOutQue = static_cast<DWORD>(n);
    termios t{};
    int lines = 0;
    // The CTS hold flag is reported only when RTS/CTS flow control is on and CTS is low.
    if (tcgetattr(mFd, &t) == 0 && (t.c_cflag & CRTSCTS) && ModemLines(&lines)) {
      stat->fCtsHold = (lines & TIOCM_CTS) == 0;
    }
  }
  return Succeed();
}

bool TSerialPort::Setup(DWORD inQueue, DWORD outQueue) {
  // The kernel sizes its own queues; the sizes are kept for GetCommProperties.
  std::lock_guard<std::mutex> lock(mLock);
  mInQueue = inQueue;
  mOutQueue = outQueue;
  return Succeed();
}

// SETRTS/CLRRTS and SETDTR/CLRDTR share one ioctl below, with the function choosing set or clear;
// SETXOFF and SETXON suspend and restart output with tcflow.
bool TSerialPort::Escape(DWORD function) {
  int bits = 0;
  switch (function) {
    case SETXOFF: return tcflow(mFd, TCOOFF) == 0 ? Succeed() : FailErrno();
    case SETXON: return tcflow(mFd, TCOON) == 0 ? Succeed() : FailErrno();
    case SETBREAK: return Break(true);
    case CLRBREAK: return Break(false);
    case SETRTS: case CLRRTS: bits = TIOCM_RTS; break;
    case SETDTR: case CLRDTR: bits = TIOCM_DTR; break;
    case RESETDEV: return Fail(ERROR_NOT_SUPPORTED);
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  const bool set = function == SETRTS || function == SETDTR;
  return ioctl(mFd, set ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? Succeed() : FailErrno();
}

// Fixed capabilities except the queue sizes, which come from the last Setup call or 4096 by
// default.
bool TSerialPort::Properties(TCommProp* prop) {
  *prop = TCommProp{};
  prop->dwServiceMask = 0x1;     // SP_SERIALCOMM
  prop->dwMaxBaud = BAUD_USER;   // rates past 115200 are settable
  prop->dwProvSubType = 0x1;     // PST_RS232
  // RTS/CTS, parity check, XON/XOFF, settable XON/XOFF characters, total and interval time-outs.
  prop->dwProvCapabilities = 0x2 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80;
  // Parity, baud, data bits, stop bits, handshaking, parity check.
  prop->dwSettableParams = 0x3F;
  prop->dwSettableBaud = BAUD_USER;
  for (const TBaud& b : kBauds) prop->dwSettableBaud |= b.commPropBit;
  prop->wSettableData = 0x000F;         // 5, 6, 7 and 8 data bits
  prop->wSettableStopParity = 0x1F07;   // 1, 1.5, 2 stop bits; none, odd, even, mark, space
  std::lock_guard<std::mutex> lock(mLock);
  prop->dwCurrentTxQueue = mOutQueue;
  prop->dwCurrentRxQueue = mInQueue;
  return Succeed();
}

bool TSerialPort::ModemStatus(DWORD* status) {
  int lines = 0;
  if (!ModemLines(&lines)) return FailErrno();
  DWORD s = 0;
  if (lines & TIOCM_CTS) s |= MS_CTS_ON;
  if (lines & TIOCM_DSR) s |= MS_DSR_ON;
  if (lines & TIOCM_RNG) s |= MS_RING_ON;
  if (lines & TIOCM_CAR) s |= MS_RLSD_ON;
  *status = s;
  return Succeed();
}

// Unknown bits fail before anything is done. Abort bits raise counters that a Read, Write or
// TransmitChar waiting in another thread compares against, ending it with ERROR_OPERATION_ABORTED;
// clear bits discard queued bytes.
bool TSerialPort::Purge(DWORD flags) {
  if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (flags & PURGE_TXABORT) ++mWriteAborts;
  if (flags & PURGE_RXABORT) ++mReadAborts;
  if ((flags & PURGE_TXCLEAR) && tcflush(mFd, TCOFLUSH) != 0) return FailErrno();
  if ((flags & PURGE_RXCLEAR) && tcflush(mFd, TCIFLUSH) != 0) return FailErrno();
  return Succeed();
}

bool TSerialPort::Break(bool on) {
  return ioctl(mFd, on ? TIOCSBRK : TIOCCBRK) == 0 ? Succeed() : FailErrno();
}

bool TSerialPort::GetMask(DWORD* mask) {
  *mask = mMask.load();
  return Succeed();
}

// The mask is stored before the counter is raised, so a wait started after this call sees the new
// mask.
bool TSerialPort::SetMask(DWORD mask) {
  mMask.store(mask);
  ++mWaitAborts;  // a waiting WaitCommEvent returns with no event
  return Succeed();
}

// Takes a baseline of modem lines, interrupt counters and output queue length, then checks every
// slice until a wanted change shows or SetMask or AbortAll raises mWaitAborts, which succeeds with
// mask 0; a zero mask is refused.
bool TSerialPort::WaitEvent(DWORD* mask) {
  const DWORD wanted = mMask.load();
  const uint64_t gen = mWaitAborts.load();
  if (wanted == 0) return Fail(ERROR_INVALID_PARAMETER);
  int lines0 = 0;
  const bool haveLines = ModemLines(&lines0);
  serial_icounter_struct ic0{};
  const bool haveCounts = ioctl(mFd, TIOCGICOUNT, &ic0) == 0;
  int outq0 = 0;
  ioctl(mFd, TIOCOUTQ, &outq0);
  while (true) {
    if (mWaitAborts.load() != gen) {
      *mask = 0;
      return Succeed();
    }
    DWORD got = 0;
    int n = 0;
    // EV_RXCHAR is a level, not an edge: any byte already queued reports it on the first pass.
    if ((wanted & EV_RXCHAR) && ioctl(mFd, FIONREAD, &n) == 0 && n > 0) got |= EV_RXCHAR;
    // The output queue running empty is an edge: it must have held something.
    if ((wanted & EV_TXEMPTY) && ioctl(mFd, TIOCOUTQ, &n) == 0) {
      if (outq0 > 0 && n == 0) got |= EV_TXEMPTY;
      outq0 = n;
    }
    int lines = 0;
    if (haveLines && ModemLines(&lines)) {
      // lines0 follows each pass, so line changes compare with the previous slice, and EV_RING
      // reports only the ring line rising.
      const int changed = lines ^ lines0;
      if ((wanted & EV_CTS) && (changed & TIOCM_CTS)) got |= EV_CTS;
      if ((wanted & EV_DSR) && (changed & TIOCM_DSR)) got |= EV_DSR;
      if ((wanted & EV_RLSD) && (changed & TIOCM_CAR)) got |= EV_RLSD;
      if ((wanted & EV_RING) && (changed & TIOCM_RNG) && (lines & TIOCM_RNG)) got |= EV_RING;
      lines0 = lines;
    }
    serial_icounter_struct ic{};
    if (haveCounts && ioctl(mFd, TIOCGICOUNT, &ic) == 0) {
      // ic0 is never updated, so counters are compared with their values when the wait began.
      if ((wanted & EV_BREAK) && ic.brk != ic0.brk) got |= EV_BREAK;
      if ((wanted & EV_ERR) && (ic.frame != ic0.frame || ic.overrun != ic0.overrun ||
                                ic.parity != ic0.parity)) {
        got |= EV_ERR;
      }
    }
    if (got != 0) {
      *mask = got;
      return Succeed();
    }
    // Waiting for input as the pause lets arriving data end the slice early.
    if (wanted & EV_RXCHAR) {
      pollfd p{mFd, POLLIN, 0};
      if (poll(&p, 1, kSliceMs) > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
        SleepMs(kSliceMs);  // a hung-up line stays "ready"; do not spin on it
      }
    } else {
      SleepMs(kSliceMs);
    }
  }
}

// Writes one byte, polling while the output queue is full; there is no time-out, only a TX abort
// or AbortAll ends the wait.
bool TSerialPort::TransmitChar(char c) {
  const uint64_t gen = mWriteAborts.load();
  while (true) {
    const ssize_t n = write(mFd, &c, 1);
    if (n == 1) return Succeed();
    if (n < 0 && errno != EAGAIN && errno != EINTR) return FailErrno();
    if (mWriteAborts.load() != gen) return Fail(ERROR_OPERATION_ABORTED);
    pollfd p{mFd, POLLOUT, 0};
    poll(&p, 1, kSliceMs);
  }
}

// Raises all three counters so every waiting call returns; the event mask and settings stay as
// they were.
void TSerialPort::AbortAll() {
  ++mReadAborts;
  ++mWriteAborts;
  ++mWaitAborts;
}

}  // namespace kd32
