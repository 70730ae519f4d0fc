// TSimSysLoader: the system loader of a simulated axis module, reached through the terminal
// stream once the module got ESC ESC '1' '4'. Blocks: '!', code, u32 address (or exit argument),
// data (code '1' only), checksum (the two's complement of the 8-bit sum of address and data).
// '0' erases the 128-byte flash sector holding the address, '1' programs the data (flash: bits
// only go from 1 to 0, so a sector is erased before it is written anew), '2' answers readSize
// bytes from the address and their plain 8-bit sum, '3' leaves the loader (argument 1: mode 0,
// else remote mode 1). A good block is answered '+', a bad one (checksum, code) '-'.
// Code '1' carries no length: the block ends when the line has been quiet for kSimLoaderGapMs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/axis_module.h"

constexpr uint32_t kSimLoaderGapMs = 20;
constexpr uint32_t kSimFlashSector = 128;

class TSimSysLoader {
 public:
  TSimSysLoader(TSimAxisModule& module, size_t readSize) : mModule(module), mReadSize(readSize) {}

  // Bytes from the terminal stream at nowMs; the loader's answer to a block they complete.
  std::vector<uint8_t> Receive(const uint8_t* data, size_t count, uint32_t nowMs);
  // The line has been quiet until nowMs: a code '1' block taken so far ends here.
  std::vector<uint8_t> Quiet(uint32_t nowMs);
  // Whether a block waits for the line to go quiet, and since when bytes came last.
  bool Waiting() const { return !mBlock.empty(); }
  uint32_t LastByteMs() const { return mLastByteMs; }
  bool Exited() const { return mExited; }

  // Faults: the next N blocks are answered '-' whatever they hold.
  uint32_t refuseNext = 0;

 private:
  std::vector<uint8_t> Execute();

  TSimAxisModule& mModule;
  size_t mReadSize;
  std::vector<uint8_t> mBlock;
  uint32_t mLastByteMs = 0;
  bool mExited = false;
};
