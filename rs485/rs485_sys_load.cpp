// T485Server's system-loader commands: the module is switched into its loader by ESC ESC '1' '4'
// on its terminal, then loader blocks go through the terminal stream at 38400 baud, each
// acknowledged '+'. Memory is read through DNC dump reads while no loader runs.

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "rs485/driver_config.h"
#include "rs485/loader_block.h"
#include "rs485/rs485_server.h"

namespace {

// Same record-offset accessor as in rs485_server.cpp, used to reach fields by the rec:: offsets.
uint8_t* At(TJ5_DRIVER_CMD& cmd, size_t recordOffset) { return reinterpret_cast<uint8_t*>(&cmd) + recordOffset; }

// Signed difference: the tick counter may wrap.
bool Before(DWORD deadline) { return static_cast<int32_t>(GetTickCount() - deadline) < 0; }

// The bytes that switch a module's terminal into its system loader, each after its pause.
struct TLoaderKey {
  uint32_t pauseMs;
  uint8_t byte;
};
constexpr TLoaderKey kLoaderKeys[] = {{200, 0x1B}, {200, 0x1B}, {200, '1'}, {1000, '4'}};
constexpr uint32_t kAfterKeysMs = 1000;
// Also sets the size of DrainTerminal's buffer, so no caller may pass a larger chunk.
constexpr uint32_t kDrainChunk = 255;  // before a block; a read block's own drain takes 128

}  // namespace

// Requests BA_REMOTE and then waits for it. Both steps must succeed, otherwise the answer is
// ST_TIME_OUT.
uint8_t T485Server::InitSysLoad(TJ5_DRIVER_CMD& cmd) {
  const uint8_t cnc = *At(cmd, rec::Cnc), axis = *At(cmd, rec::Axis);
  bool changed = false;
  return InitChangeBArt(cnc, axis, BA_REMOTE, changed) && WaitChangeBArt(cnc, axis, BA_REMOTE) ? ST_OK : ST_TIME_OUT;
}

uint8_t T485Server::StartSysLoad(TJ5_DRIVER_CMD&) {
  // The write results are not checked. The function always answers ST_OK after switching the
  // terminal to kLoaderBaud and entering loader mode.
  mLastAxis = kNoAxis;  // terminal traffic
  for (const TLoaderKey& key : kLoaderKeys) {
    Sleep(key.pauseMs);
    uint32_t written = 0;
    WriteTerminal(&key.byte, 1, written);  // the loader's answers tell whether it listens
  }
  Sleep(kAfterKeysMs);
  SetConfigBaud(drvcfg::TermBaud, kLoaderBaud);
  mSysLoaderMode = true;
  return ST_OK;
}

uint8_t T485Server::ExitSysLoad(TJ5_DRIVER_CMD& cmd) {
  uint8_t status = ST_TIME_OUT;
  // Reset 0 sends no exit block and leaves ST_TIME_OUT. Reset 2 sends the exit with argument 1,
  // and any other non-zero value sends it with argument 0.
  if (const uint8_t reset = *At(cmd, rec::Reset); reset != 0) {
    EncodeLoaderBlock(loader485::kExit, reset == 2 ? 1 : 0, nullptr, 0, mLoaderBlock);
    status = SendLoaderBlock(0) ? ST_OK : ST_TIME_OUT;
  }
  // The terminal rate and the mode are reset whatever the exit block's outcome.
  SetConfigBaud(drvcfg::TermBaud, kTerminalBaud);
  *At(cmd, rec::ExitListLen) = 0;
  mSysLoaderMode = false;
  return status;
}

uint8_t T485Server::SendSysBlock(TJ5_DRIVER_CMD& cmd) {
  const uint16_t count = dnc::GetU16(At(cmd, rec::SysCount));
  // For example, a count of 300 is refused, while 256 fills one block.
  if (count > kLoaderDataMax) return ST_ILL_LEN;  // more than one loader block holds
  EncodeLoaderBlock(loader485::kSend, dnc::GetU32(At(cmd, rec::SysAdr)), At(cmd, rec::SysData), count, mLoaderBlock);
  return SendLoaderBlock(count) ? ST_OK : ST_TIME_OUT;
}

uint8_t T485Server::ClearSysBlock(TJ5_DRIVER_CMD& cmd) {
  EncodeLoaderBlock(loader485::kClear, dnc::GetU32(At(cmd, rec::SysAdr)), nullptr, 0, mLoaderBlock);
  return SendLoaderBlock(0) ? ST_OK : ST_TIME_OUT;
}

// Drops what the terminal holds, polling every 10 ms until a read comes back empty. A failed read
// also sets read to 0 and so ends the drain with true.
bool T485Server::DrainTerminal(uint32_t chunk) {
  uint8_t old[kDrainChunk];
  uint32_t read = 0;
  const DWORD deadline = GetTickCount() + kLoaderTimeOutMs;
  ReadTerminal(old, chunk, read);
  while (read != 0) {
    if (!Before(deadline)) return false;
    Sleep(kLoaderPollMs);
    ReadTerminal(old, chunk, read);
  }
  return true;
}

bool T485Server::SendLoaderBlock(size_t n) {
  // Draining first keeps stale bytes from being taken for the acknowledgement.
  if (!DrainTerminal(kDrainChunk)) return false;
  const uint32_t length = static_cast<uint32_t>(n + loader485::kFrameSize);
  // Two attempts. A short write moves on to the next one. The wait is up to 2500 ms for a single
  // byte, and any byte other than kAck fails the attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t written = 0;
    if (!WriteTerminal(mLoaderBlock, length, written) || written != length) continue;
    const DWORD deadline = GetTickCount() + kLoaderTimeOutMs;
    uint8_t answer = 0;
    uint32_t read = 0;
    while (ReadTerminal(&answer, 1, read) && read == 0 && Before(deadline)) Sleep(kLoaderPollMs);
    if (read == 1 && answer == loader485::kAck) return true;
  }
  return false;
}

uint8_t T485Server::GetSysBlock(TJ5_DRIVER_CMD& cmd) {
  const uint32_t address = dnc::GetU32(At(cmd, rec::SysAdr));
  const uint16_t count = dnc::GetU16(At(cmd, rec::SysCount));
  // In loader mode memory comes through the loader. Otherwise it comes through DNC dump reads.
  return mSysLoaderMode ? GetSysBlockFromLoader(cmd, address, count) : GetSysBlockByDnc(cmd, address, count);
}

uint8_t T485Server::GetSysBlockByDnc(TJ5_DRIVER_CMD& cmd, uint32_t address, uint16_t count) {
  if (count > kSysBlockDataMax) return ST_ILL_LEN;  // the record holds no more
  const uint8_t cnc = *At(cmd, rec::Cnc), axis = *At(cmd, rec::Axis);
  // Reads in pieces of at most 128 bytes, so a count of 300 takes 128, 128 and 44. Each piece goes
  // through DNC_Command, with its axis mapping and hold-off, and the first status other than ST_OK
  // is returned.
  for (size_t done = 0; done < count;) {
    const uint8_t chunk = static_cast<uint8_t>(std::min<size_t>(kDumpChunk, count - done));
    TJ5_DRV_DNC_PARAMS& p = ScratchCommand(0, cnc, axis, LeseDumpDaten, Dmp_Dump, chunk);
    dnc::PutU32(p.Data + kDncDataOffs, static_cast<uint32_t>(address + done));
    const uint8_t status = DNC_Command(p);
    if (status != ST_OK) return status;
    std::memcpy(At(cmd, rec::SysData) + done, p.Data + kDncDataBytes32, chunk);
    done += chunk;
  }
  return ST_OK;
}

uint8_t T485Server::GetSysBlockFromLoader(TJ5_DRIVER_CMD& cmd, uint32_t address, uint16_t count) {
  if (count > kLoaderDataMax) return ST_ILL_LEN;  // data and checksum must fit the block buffer
  uint8_t request[loader485::kFrameSize];
  EncodeLoaderBlock(loader485::kGet, address, nullptr, 0, request);
  // Each of the two attempts drains, sends the request, then reads count data bytes plus one
  // checksum byte into mLoaderBlock. A checksum mismatch leads to a retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!DrainTerminal(kDumpChunk)) continue;
    uint32_t written = 0;
    if (!WriteTerminal(request, sizeof request, written) || written != sizeof request) continue;
    if (!ReadLoaderData(count + 1u)) continue;
    if (LoaderSum(mLoaderBlock, count) != mLoaderBlock[count]) continue;
    std::memcpy(At(cmd, rec::SysData), mLoaderBlock, count);
    return ST_OK;
  }
  return ST_TIME_OUT;
}

// Gathers count bytes into mLoaderBlock in reads of at most 128. One 2500 ms deadline covers the
// whole read, and the pause happens only when a read returns nothing.
bool T485Server::ReadLoaderData(size_t count) {
  size_t got = 0;
  const DWORD deadline = GetTickCount() + kLoaderTimeOutMs;
  while (got < count) {
    uint32_t read = 0;
    const uint32_t wanted = static_cast<uint32_t>(std::min<size_t>(kDumpChunk, count - got));
    if (!ReadTerminal(mLoaderBlock + got, wanted, read)) return false;
    got += read;
    if (got >= count) break;
    if (!Before(deadline)) return false;
    if (read == 0) Sleep(kLoaderPollMs);
  }
  return true;
}
