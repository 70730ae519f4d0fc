// TSimRs485Line: the far end of the RS-485 line (docs/rs485-line-protocol.md) with the axis modules
// of one CNC behind it. It takes what the driver sends (mode frames, DNC requests, terminal bytes),
// lets the addressed module execute a request and answers with ACK and the answer frame; a request
// that comes again with the same sequence number gets the kept answer, without executing twice. In
// terminal mode the terminal module's output goes on the line and the bytes for it reach its
// terminal, or its system loader after ESC ESC '1' '4' (TSimSysLoader), which understands only
// bytes sent at the loader speed.
//
// Fault injection, per request, counted or drawn from a seed: the request lost, the answer corrupted
// or late, a NAK instead of it, line noise before it; a loader that answers '-'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "rs485/line_frame.h"
#include "sim/module_bus.h"
#include "sim/sys_loader.h"

struct TSimLineFaults {
  // The next N requests meet the fault.
  uint32_t lostNext = 0;     // the request is not heard: no answer at all
  uint32_t corruptNext = 0;  // the answer frame arrives with a byte changed
  uint32_t lateNext = 0;     // acknowledgement and answer come lateMs late
  uint32_t nakNext = 0;      // the module answers NAK, as if the request arrived broken
  uint32_t noiseNext = 0;    // a few random bytes on the line before the answer
  uint32_t loaderRefuseNext = 0;  // loader blocks answered '-'
  uint32_t lateMs = 1500;
  // This share of requests (0..100 %) meets one of the first five, drawn at random.
  uint32_t randomPercent = 0;
  uint32_t seed = 1;
};

constexpr uint32_t kSimLoaderBaud = 38400;
constexpr size_t kSimLoaderReadSize = 128;

class TSimRs485Line {
 public:
  TSimRs485Line(TSimModuleBus& bus, uint8_t cnc, TSimLineFaults faults = {});

  // Bytes from the driver at nowMs, sent at `baud` (the speed the driver's port is set to).
  void Receive(const uint8_t* data, size_t count, uint32_t nowMs, uint32_t baud);
  // What goes on the line by nowMs.
  std::vector<uint8_t> Take(uint32_t nowMs);
  // Milliseconds until something is due without further input (-1: nothing).
  int NextDueMs(uint32_t nowMs) const;

  bool TerminalMode() const { return mTerminalMode; }
  uint8_t TerminalAddress() const { return mTerminalAddress; }
  bool LoaderActive(uint8_t address) const { return mLoaders.count(address) != 0; }
  uint32_t Requests() const { return mRequests; }
  TSimLineFaults& Faults() { return mFaults; }

 private:
  struct TKept {
    uint8_t sequence = 0;
    std::vector<uint8_t> reply;  // ACK and answer as sent
  };
  struct TDue {
    uint32_t atMs;
    std::vector<uint8_t> bytes;
  };
  enum class TFault { None, Lost, Corrupt, Late, Nak, Noise };

  TSimAxisModule* Module(uint8_t address);
  void Frame(const line485::TFrame& f, uint32_t nowMs);
  void Request(const line485::TFrame& f, uint32_t nowMs);
  void TerminalByte(uint8_t b, uint32_t nowMs, uint32_t baud);
  TFault Draw();
  void Send(std::vector<uint8_t> bytes, uint32_t atMs);

  TSimModuleBus& mBus;
  uint8_t mCnc;
  TSimLineFaults mFaults;
  std::mt19937 mRandom;
  line485::TLineDecoder mDecoder;
  bool mTerminalMode = false;
  uint8_t mTerminalAddress = 0;
  std::vector<uint8_t> mEscape;  // the last bytes typed at the terminal module
  std::map<uint8_t, TKept> mKept;
  std::map<uint8_t, std::unique_ptr<TSimSysLoader>> mLoaders;
  std::vector<TDue> mDue;
  uint32_t mRequests = 0;
};
