// TFieldBusServer: dispatcher of the client commands, composite commands built from DNC
// telegrams, statistics and trace.
//
// Counts set by clients can point past the record. A count of bytes the record is to carry (the
// Terminal Out bytes, above 272; a system block, above 270) refuses the command with IllLen before
// anything is sent or written: clipping it would silently send or load less than the client
// asked for. The Terminal In count is only the most the client takes, so it is cut to the room.

#include "core/fieldbus_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/dnc_tables.h"
#include "core/dnc_trace_log.h"

namespace {

// Params begins at record offset 2, so a record offset minus 2 indexes into it.
uint8_t Cnc(const TJ5_DRIVER_CMD& cmd) { return cmd.Params[rec::Cnc - 2]; }
uint8_t Axis(const TJ5_DRIVER_CMD& cmd) { return cmd.Params[rec::Axis - 2]; }
// Addresses the driver record by byte offset from its start, the same offsets that the rec::
// constants name.
uint8_t* At(TJ5_DRIVER_CMD& cmd, size_t recordOffset) { return reinterpret_cast<uint8_t*>(&cmd) + recordOffset; }

// Answer bytes of a dump telegram start at record offset 14, i.e. 4 bytes into the data area.
constexpr size_t kDumpDataInBlock = 4;
// The bytes that one dump answer can carry after its 4-byte address.
constexpr size_t kDumpDataRoom = kDncDataSize - kDumpDataInBlock;

}  // namespace

// The name is copied with strdup and freed in the destructor. A null name stays null, and
// StartTrace then falls back to the default file.
TFieldBusServer::TFieldBusServer(const char* serverName, uint16_t slotCount, const char* programPath,
                                 const char* traceFileName)
    : TDncServer(serverName, slotCount, programPath),
      mpTraceFileName(traceFileName ? strdup(traceFileName) : nullptr) {}

TFieldBusServer::~TFieldBusServer() {
  free(mpTraceFileName);
  mAxisList.clear();
  // Deleting a running trace writes its end line.
  delete mpTrace;
}

bool TFieldBusServer::GetStatistic(KD_DNC_STAT_PARS& stat) {
  // Each counter is loaded on its own, so the three values are not one consistent snapshot.
  stat.Commands = Commands.load(std::memory_order_relaxed);
  stat.Repeats = Repeats.load(std::memory_order_relaxed);
  stat.Errors = Errors.load(std::memory_order_relaxed);
  return true;
}

bool TFieldBusServer::StartTrace(uint32_t mode) {
  // The old log is closed, with its end line, before the new one opens, because both may append to
  // the same file.
  delete mpTrace;  // the running trace ends with its end line
  mpTrace = nullptr;
  bool opened = false;
  auto* trace = new TDncTraceLog(mode, opened, mpTraceFileName);
  mTraceFailure.clear();
  if (!opened) {
    // errno is read right after the failed open inside the constructor, before any other call can
    // change it.
    const int e = errno;
    const char* name = mpTraceFileName && *mpTraceFileName ? mpTraceFileName : kDefaultTraceFileName;
    mTraceFailure = std::string(name) + ": " + std::strerror(e);
    delete trace;
    return false;
  }
  mpTrace = trace;
  return true;
}

bool TFieldBusServer::StopTrace() {
  delete mpTrace;
  mpTrace = nullptr;
  return true;
}

void TFieldBusServer::WaitAfterModeChange() { Sleep(kModeChangePauseMs); }

void TFieldBusServer::ExecuteCommand(TJ5_DRIVER_CMD& cmd) {
  // The trace shows how many transport repeats this single command caused, taken as the difference
  // of the shared counter. For example, 10 before and 13 after gives 3; a smaller value afterwards
  // gives 0.
  const uint32_t repeatsBefore = Repeats.load(std::memory_order_relaxed);
  // Copied always, not only while a trace runs: a StartTrace command then shows itself too.
  std::memcpy(mLastCommand, &cmd, kDriverCmdSize);
  // Codes above kLastCmdCode keep the Status the client sent, but they are still traced.
  if (cmd.Cmd <= kLastCmdCode) cmd.Status = Dispatch(cmd);
  if (mpTrace) {
    const uint32_t now = Repeats.load(std::memory_order_relaxed);
    const uint16_t repeats = now > repeatsBefore ? static_cast<uint16_t>(now - repeatsBefore) : 0;
    mpTrace->Write(mLastCommand, cmd, repeats);
  }
}

uint8_t TFieldBusServer::Dispatch(TJ5_DRIVER_CMD& cmd) {
  switch (cmd.Cmd) {
    // A trace file that cannot be opened is reported to the client as ST_TIME_OUT.
    case CMD_START_TRACE: return StartTrace(kStartTraceMode) ? ST_OK : ST_TIME_OUT;
    case CMD_DNC_COMMAND: return DNC_Command(cmd.Dnc);
    case CMD_GET_HANDLE_VAL: return GetHandle(cmd.Handle);
    case CMD_SET_HANDLE_VAL: return SetHandle(cmd.Handle);
    case CMD_TERMINAL_IN: return TerminalIn(cmd);
    case CMD_TERMINAL_OUT: return TerminalOut(cmd, true);
    case CMD_TERM_BIN_OUT: return TerminalOut(cmd, false);
    case CMD_INIT_SYS_LOAD: return InitSysLoad(cmd);
    case CMD_EXIT_SYS_LOAD: return ExitSysLoad(cmd);
    case CMD_SEND_SYS_BLOCK: return SendSysBlock(cmd);
    case CMD_GET_SYS_BLOCK: return GetSysBlock(cmd);
    case CMD_CLEAR_SYS_BLOCK: return ClearSysBlock(cmd);
    default: return ST_OK;  // 0, 1, 2, 4, 11, 12, 14: accepted, nothing to do in the base
  }
}

uint8_t TFieldBusServer::TerminalIn(TJ5_DRIVER_CMD& cmd) {
  // Reads the terminal input buffer of the axis through a dump telegram with address 0.
  TJ5_DRV_DNC_PARAMS& p = ScratchCommand(0, Cnc(cmd), Axis(cmd), LeseDumpDaten, Dmp_TermIn, 0);
  dnc::PutU32(p.Data, 0);
  const uint8_t status = DNC_Command(p);
  if (status != ST_OK) {
    // On failure the client learns that no bytes arrived.
    dnc::PutU16(At(cmd, rec::TermDone), 0);
    return status;
  }
  const size_t wanted = std::min<size_t>(dnc::GetU16(At(cmd, rec::TermCount)), kTerminalDataMax);
  // Takes the smallest of what the control sent, what the client takes, and what fits after the
  // address. For example, client 10 and control 3 give 3.
  const size_t delivered = std::min({static_cast<size_t>(p.Count), wanted, kDumpDataRoom});
  dnc::PutU16(At(cmd, rec::TermDone), static_cast<uint16_t>(delivered));
  std::memcpy(At(cmd, rec::TermData), p.Data + kDumpDataInBlock, delivered);
  if (delivered == 0) Sleep(kEmptyTerminalPauseMs);  // polling clients must not spin
  return ST_OK;
}

// Sends one handle write per byte. Each byte is sign-extended to 32 bits, so 0x41 goes as
// 0x00000041 and 0xFF as 0xFFFFFFFF. In text mode (stopAtZero) a 0 byte ends the transfer; in
// binary mode zeros are sent. An oversized count returns before TermDone is written.
uint8_t TFieldBusServer::TerminalOut(TJ5_DRIVER_CMD& cmd, bool stopAtZero) {
  const uint8_t cnc = Cnc(cmd), axis = Axis(cmd);
  const size_t count = dnc::GetU16(At(cmd, rec::TermCount));
  if (count > kTerminalDataMax) return ST_ILL_LEN;
  const uint8_t* data = At(cmd, rec::TermData);
  uint8_t status = ST_OK;
  uint16_t handled = 0;
  // The loop stops at the first failed byte.
  for (size_t i = 0; i < count && status == ST_OK; ++i) {
    if (stopAtZero && data[i] == 0) break;
    TJ5_DRV_HANDLE_PARAMS h{};
    h.Cnc = cnc;
    h.Axis = axis;
    dnc::PutU16(h.HandleWord, kTerminalHandle);
    h.Width = 4;
    dnc::PutU32(h.Value, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data[i]))));
    status = SetHandle(h);
    ++handled;  // a byte whose transfer failed counts as handled
  }
  dnc::PutU16(At(cmd, rec::TermDone), handled);
  return status;
}

// Entries already flagged with kAxisFailed are skipped. An entry whose operation returns nonzero
// gets the flag and is skipped by every later pass until the list is cleared.
template <class Op>
void TFieldBusServer::ForEachLiveAxis(Op op) {
  for (uint8_t& entry : mAxisList) {
    if (!(entry & kAxisFailed) && op(entry) != 0) entry |= kAxisFailed;
  }
}

uint8_t TFieldBusServer::InitSysLoad(TJ5_DRIVER_CMD& cmd) {
  const uint8_t cnc = Cnc(cmd), axis = Axis(cmd);
  // The client's list becomes the state that later system-load commands use in place of the single
  // axis.
  const uint8_t length = *At(cmd, rec::ListLen);
  mAxisList.assign(At(cmd, rec::List), At(cmd, rec::List) + length);
  if (mAxisList.empty()) {
    bool changed = false;
    if (!InitChangeBArt(cnc, axis, BA_SYSTEM_LOADER, changed)) return ST_TIME_OUT;
    if (changed) WaitAfterModeChange();
    return WaitChangeBArt(cnc, axis, BA_SYSTEM_LOADER) ? ST_OK : ST_TIME_OUT;
  }
  bool anyChanged = false;
  for (uint8_t& entry : mAxisList) {
    bool changed = false;
    // Every listed axis is switched first, so a single pause covers all of them rather than one
    // pause per axis.
    if (!InitChangeBArt(cnc, entry, BA_SYSTEM_LOADER, changed)) entry |= kAxisFailed;
    anyChanged = anyChanged || changed;
  }
  if (anyChanged) WaitAfterModeChange();
  ForEachLiveAxis([&](uint8_t a) { return WaitChangeBArt(cnc, a, BA_SYSTEM_LOADER) ? 0 : 1; });
  // Failures of single axes do not change the status; they show only in the flags that ExitSysLoad
  // copies back.
  return ST_OK;
}

uint8_t TFieldBusServer::ExitSysLoad(TJ5_DRIVER_CMD& cmd) {
  const uint8_t cnc = Cnc(cmd), axis = Axis(cmd);
  // A Reset byte of 2 selects BA_MODE_0; any other value returns the axis to BA_REMOTE.
  const TJ5_BETRIEBSARTEN mode = *At(cmd, rec::Reset) == 2 ? BA_MODE_0 : BA_REMOTE;
  uint8_t status = ST_OK;
  if (!mAxisList.empty()) {
    ForEachLiveAxis([&](uint8_t a) { return SetBArt(cnc, a, mode) ? 0 : 1; });
    *At(cmd, rec::ExitListLen) = static_cast<uint8_t>(mAxisList.size());
    // Returns the list with its failure flags so the client can see which axes dropped out.
    std::memcpy(At(cmd, rec::List), mAxisList.data(), mAxisList.size());
  } else {
    status = SetBArt(cnc, axis, mode) ? ST_OK : ST_TIME_OUT;
    *At(cmd, rec::ExitListLen) = 0;
  }
  // After the exit, later system-block commands go to the single axis named in the record.
  mAxisList.clear();
  return status;
}

uint8_t TFieldBusServer::WriteSysChunk(uint8_t cnc, uint8_t axis, uint32_t address, const uint8_t* data,
                                       uint8_t count) {
  TJ5_DRV_DNC_PARAMS& p = ScratchCommand(0, cnc, axis, LadeDumpDaten, Dmp_SysBlock, count);
  dnc::PutU32(p.Data, address);
  // A count of 0 with null data is the empty write that ClearSysBlock uses.
  if (count) std::memcpy(p.Data + kDumpDataInBlock, data, count);
  return DNC_Command(p);
}

uint8_t TFieldBusServer::FlashWait(uint8_t cnc, uint8_t axis) {
  // Polls the flash status until it reads finished or failed, or until kFlashTimeOutMs has passed.
  // A failed status telegram also ends the wait with ST_TIME_OUT.
  const uint32_t deadline = GetTickCount() + kFlashTimeOutMs;
  for (;;) {
    TJ5_DRV_DNC_PARAMS& p = ScratchCommand(0, cnc, axis, LeseStatus, S_Get_Flash, 1);
    if (DNC_Command(p) != ST_OK) return ST_TIME_OUT;
    switch (dnc::ClassifyFlash(p.Data[0])) {
      case dnc::FlashState::Finished: return ST_OK;
      case dnc::FlashState::Failed: return ST_TIME_OUT;
      case dnc::FlashState::Busy: break;
    }
    // The signed difference keeps the deadline check right across a tick wrap. The check follows
    // the poll, so there is always at least one poll.
    if (static_cast<int32_t>(GetTickCount() - deadline) > 0) return ST_TIME_OUT;
  }
}

uint8_t TFieldBusServer::SendSysBlock(TJ5_DRIVER_CMD& cmd) {
  const uint8_t cnc = Cnc(cmd), axis = Axis(cmd);
  const size_t total = dnc::GetU16(At(cmd, rec::SysCount));
  const uint32_t address = dnc::GetU32(At(cmd, rec::SysAdr));
  if (total > kSysBlockDataMax) return ST_ILL_LEN;
  const uint8_t* data = At(cmd, rec::SysData);
  uint8_t status = ST_OK;
  // Each chunk is written and then waits for the flash before the next one. The last chunk carries
  // the remainder, total - done. With an axis list, failures only flag axes, and all chunks are
  // still sent to the rest.
  for (size_t done = 0; done < total && status == ST_OK;) {
    const auto n = static_cast<uint8_t>(std::min(total - done, kSysChunk));
    const uint32_t at = address + static_cast<uint32_t>(done);
    if (!mAxisList.empty()) {
      ForEachLiveAxis([&](uint8_t a) { return WriteSysChunk(cnc, a, at, data + done, n); });
      ForEachLiveAxis([&](uint8_t a) { return FlashWait(cnc, a); });
    } else {
      status = WriteSysChunk(cnc, axis, at, data + done, n);
      if (status == ST_OK) status = FlashWait(cnc, axis);
    }
    done += n;
  }
  return status;
}

// Reads from the single axis only, even while an axis list is active. On a failure the bytes
// already copied stay in the record.
uint8_t TFieldBusServer::GetSysBlock(TJ5_DRIVER_CMD& cmd) {
  const uint8_t cnc = Cnc(cmd), axis = Axis(cmd);
  const size_t total = dnc::GetU16(At(cmd, rec::SysCount));
  const uint32_t address = dnc::GetU32(At(cmd, rec::SysAdr));
  if (total > kSysBlockDataMax) return ST_ILL_LEN;
  for (size_t done = 0; done < total;) {
    const auto n = static_cast<uint8_t>(std::min(total - done, kSysChunk));
    TJ5_DRV_DNC_PARAMS& p = ScratchCommand(0, cnc, axis, LeseDumpDaten, Dmp_Dump, n);
    dnc::PutU32(p.Data, address + static_cast<uint32_t>(done));
    const uint8_t status = DNC_Command(p);
    if (status != ST_OK) return status;
    std::memcpy(At(cmd, rec::SysData) + done, p.Data + kDumpDataInBlock, n);
    done += n;
  }
  return ST_OK;
}

uint8_t TFieldBusServer::ClearSysBlock(TJ5_DRIVER_CMD& cmd) {
  const uint8_t cnc = Cnc(cmd), axis = Axis(cmd);
  const uint32_t address = dnc::GetU32(At(cmd, rec::SysAdr));
  if (!mAxisList.empty()) {
    // A zero-length block write at the address, followed by the flash wait, clears that block on
    // each axis that has not failed.
    ForEachLiveAxis([&](uint8_t a) { return WriteSysChunk(cnc, a, address, nullptr, 0); });
    ForEachLiveAxis([&](uint8_t a) { return FlashWait(cnc, a); });
    return ST_OK;
  }
  const uint8_t status = WriteSysChunk(cnc, axis, address, nullptr, 0);
  return status != ST_OK ? status : FlashWait(cnc, axis);
}
