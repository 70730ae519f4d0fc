// TSerialPort: a serial line in raw mode (a tty, or the slave end of a pseudo-terminal) with the
// waits a line protocol needs: reads that wait until a monotonic deadline, writes that wait until
// the bytes have left. TPseudoTerminal: a pseudo-terminal pair for a simulated line, its far end
// read and written by a simulator while a driver opens the slave path as its port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Nanoseconds of the monotonic clock.
int64_t MonotonicNanoseconds();

// Whether termios has a speed constant for this many baud.
bool ValidBaudRate(uint32_t baud);

class TSerialPort {
 public:
  TSerialPort() = default;
  ~TSerialPort();
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  // Opens path read-write without becoming its controlling terminal, takes an exclusive lock on it
  // (released when the process ends, however it ends), switches it to raw 8N1 and drops whatever
  // waited in its buffers. False and why not.
  bool Open(const std::string& path, std::string& error);
  void Close();
  bool IsOpen() const { return mFd >= 0; }
  int Fd() const { return mFd; }

  // Speed, data bits (5..8) and stop bits (1, 2); the change waits until sent bytes have left.
  bool SetLine(uint32_t baud, unsigned dataBits, unsigned stopBits, std::string& error);
  // The kernel's RS-485 mode (RTS raised while sending): 1 switched, 0 the port has no such mode
  // (a pseudo-terminal, a plain UART driver), -1 the port refused it (errno set).
  int SetRs485(bool on);

  // Waits until bytes arrive or the deadline (MonotonicNanoseconds) passes and reads what is there,
  // at most capacity: the count, 0 at the deadline, -1 when the line failed (errno set).
  long Read(uint8_t* data, size_t capacity, int64_t deadline);
  // Writes all bytes and waits until they have left the port; false when the line failed.
  bool Write(const uint8_t* data, size_t count);

 private:
  int mFd = -1;
};

class TPseudoTerminal {
 public:
  TPseudoTerminal() = default;
  ~TPseudoTerminal();
  TPseudoTerminal(const TPseudoTerminal&) = delete;
  TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

  // Creates the pair and holds the slave open itself, raw, so that the master end keeps working
  // while the program on the slave end closes and opens it again.
  bool Open(std::string& error);
  int MasterFd() const { return mMaster; }
  const std::string& SlavePath() const { return mSlavePath; }
  // The speed the program on the slave end set last (0 when it cannot be read).
  uint32_t SlaveBaud() const;

  // What arrived from the slave end within timeoutMs (-1: no limit): the count, 0 on time-out,
  // -1 on failure.
  long Read(uint8_t* data, size_t capacity, int timeoutMs);
  bool Write(const uint8_t* data, size_t count);

 private:
  int mMaster = -1;
  int mSlave = -1;
  std::string mSlavePath;
};
