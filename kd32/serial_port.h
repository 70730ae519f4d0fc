// A serial port behind a file handle: the Win32 comm calls on a Linux terminal device (termios,
// modem-line ioctls). The DCB fields without a Linux meaning are kept per handle and given back
// as they were set; those with one are read from and written to the device (kd32/README.md).
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kd32/comm_records.h"

namespace kd32 {

// Event mask bits of SetCommMask / WaitCommEvent.
constexpr DWORD EV_RXCHAR = 0x0001, EV_RXFLAG = 0x0002, EV_TXEMPTY = 0x0004, EV_CTS = 0x0008,
                EV_DSR = 0x0010, EV_RLSD = 0x0020, EV_BREAK = 0x0040, EV_ERR = 0x0080,
                EV_RING = 0x0100;
// ClearCommError's error bits.
constexpr DWORD CE_RXOVER = 0x0001, CE_OVERRUN = 0x0002, CE_RXPARITY = 0x0004, CE_FRAME = 0x0008,
                CE_BREAK = 0x0010;
// EscapeCommFunction.
constexpr DWORD SETXOFF = 1, SETXON = 2, SETRTS = 3, CLRRTS = 4, SETDTR = 5, CLRDTR = 6,
                RESETDEV = 7, SETBREAK = 8, CLRBREAK = 9;
// PurgeComm.
constexpr DWORD PURGE_TXABORT = 0x1, PURGE_RXABORT = 0x2, PURGE_TXCLEAR = 0x4, PURGE_RXCLEAR = 0x8;
// GetCommModemStatus.
constexpr DWORD MS_CTS_ON = 0x10, MS_DSR_ON = 0x20, MS_RING_ON = 0x40, MS_RLSD_ON = 0x80;

// The fields of the device's termios that a DCB gives (false: a value Linux cannot set).
bool DcbToTermios(const TDcb& dcb, termios* t);
// The DCB fields with a Linux meaning, from termios; the others stay as they are in dcb.
void TermiosToDcb(const termios& t, TDcb* dcb);

class TSerialPort {
 public:
  // fd: an open terminal device, non-blocking, owned by the caller. Puts the line into raw mode.
  explicit TSerialPort(int fd);
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  // Every call sets the last error and returns false on failure, as its Win32 model does.
  bool Read(uint8_t* buffer, DWORD count, DWORD* done);
  bool Write(const uint8_t* buffer, DWORD count, DWORD* done);
  bool GetState(TDcb* dcb);
  bool SetState(const TDcb& dcb);
  bool GetTimeouts(TCommTimeouts* t);
  bool SetTimeouts(const TCommTimeouts& t);
  bool ClearError(DWORD* errors, TComStat* stat);
  bool Setup(DWORD inQueue, DWORD outQueue);
  bool Escape(DWORD function);
  bool Properties(TCommProp* prop);
  bool ModemStatus(DWORD* status);
  bool Purge(DWORD flags);
  bool Break(bool on);
  bool GetMask(DWORD* mask);
  bool SetMask(DWORD mask);
  bool WaitEvent(DWORD* mask);
  bool TransmitChar(char c);
  // The handle is being closed: every call waiting on the port returns.
  void AbortAll();

 private:
  bool WaitReadable(int timeoutMs, uint64_t abortGen, bool* aborted);
  bool ModemLines(int* lines);

  int mFd;
  std::mutex mLock;  // the kept DCB fields, timeouts, queue sizes, error counters
  TDcb mDcb;
  TCommTimeouts mTimeouts;
  DWORD mInQueue = 4096;
  DWORD mOutQueue = 4096;
  uint32_t mLastFrame = 0, mLastOverrun = 0, mLastParity = 0, mLastBrk = 0, mLastBufOverrun = 0;
  std::atomic<DWORD> mMask{0};
  // Raised to make waiting calls return; each call compares the value it started with.
  std::atomic<uint64_t> mReadAborts{0};
  std::atomic<uint64_t> mWriteAborts{0};
  std::atomic<uint64_t> mWaitAborts{0};
};

}  // namespace kd32
