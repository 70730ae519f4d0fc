// The simulated module's system loader: blocks from the terminal stream, flash sectors in the
// module's system memory (the memory DNC dumps of Dmp_SysBlock and Dmp_Dump see).

#include "sim/sys_loader.h"

#include "platform/byte_order.h"

namespace {

constexpr uint8_t kStart = '!';
constexpr size_t kFixedBlock = 7;  // '!', code, address, checksum
constexpr uint8_t kAck = '+', kRefuse = '-';

// 8-bit sum with wrap-around. A block is valid when its bytes after the code sum to zero modulo
// 256.
uint8_t Sum(const uint8_t* data, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

}  // namespace

// Bytes before a '!' are dropped. Every code but '1' has a fixed seven-byte block that executes on
// its seventh byte; a '1' block has variable length and ends only after a gap, in Quiet.
std::vector<uint8_t> TSimSysLoader::Receive(const uint8_t* data, size_t count, uint32_t nowMs) {
  std::vector<uint8_t> answer;
  for (size_t i = 0; i < count; ++i) {
    if (mBlock.empty() && data[i] != kStart) continue;  // between blocks: noise
    mBlock.push_back(data[i]);
    if (mBlock.size() == kFixedBlock && mBlock[1] != '1') {
      std::vector<uint8_t> a = Execute();
      answer.insert(answer.end(), a.begin(), a.end());
    }
  }
  if (count) mLastByteMs = nowMs;
  return answer;
}

// The unsigned difference also works across a wrap of the millisecond counter.
std::vector<uint8_t> TSimSysLoader::Quiet(uint32_t nowMs) {
  if (mBlock.empty() || nowMs - mLastByteMs < kSimLoaderGapMs) return {};
  return Execute();
}

// The buffer is emptied first, so the next block starts fresh even after a refusal.
std::vector<uint8_t> TSimSysLoader::Execute() {
  std::vector<uint8_t> block;
  block.swap(mBlock);
  // A '1' block needs at least the seven fixed bytes; every other code needs exactly seven.
  const bool whole = block.size() >= kFixedBlock && (block[1] == '1' || block.size() == kFixedBlock);
  // An injected refusal is used up before the block is checked, so even valid blocks get '-'.
  if (refuseNext > 0) {
    --refuseNext;
    return {kRefuse};
  }
  if (!whole || block[1] < '0' || block[1] > '3' || Sum(block.data() + 2, block.size() - 2) != 0) return {kRefuse};
  const uint32_t address = dnc::GetU32(&block[2]);
  switch (block[1]) {
    case '0': {
      const std::vector<uint8_t> erased(kSimFlashSector, 0xFF);
      // Erases the whole sector that contains address to 0xFF, starting at address - address %
      // kSimFlashSector.
      mModule.WriteDump(Dmp_SysBlock, address - address % kSimFlashSector, erased);
      return {kAck};
    }
    case '1': {
      // The data bytes lie between the four address bytes and the final checksum.
      const size_t n = block.size() - kFixedBlock;
      std::vector<uint8_t> cells = mModule.ReadDump(Dmp_SysBlock, address, n);
      if (cells.size() != n) return {kRefuse};
      // AND-ing means programming can only clear bits; setting them again needs an erase.
      for (size_t i = 0; i < n; ++i) cells[i] &= block[6 + i];
      mModule.WriteDump(Dmp_SysBlock, address, cells);
      return {kAck};
    }
    case '2': {
      // A read returns mReadSize bytes with their sum appended; a shorter dump is refused.
      std::vector<uint8_t> data = mModule.ReadDump(Dmp_SysBlock, address, mReadSize);
      if (data.size() != mReadSize) return {kRefuse};
      data.push_back(Sum(data.data(), data.size()));
      return data;
    }
    default:
      // Leaves the loader: address 1 selects BA_MODE_0 and any other address BA_REMOTE. mExited
      // makes the line discard this loader.
      mModule.SetMode(address == 1 ? BA_MODE_0 : BA_REMOTE);
      mExited = true;
      return {kAck};
  }
}
