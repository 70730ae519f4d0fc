// TDncServer: command list set-up, round-robin take, answer and client signalling, program
// registration, and the handle and operating-mode operations built from DNC commands.

#include "core/dnc_server.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/cmd_list.h"
#include "platform/object_names.h"
#include "platform/process_helpers.h"
#include "platform/registry.h"

namespace {

char* CopyText(const char* s) { return s ? strdup(s) : nullptr; }

std::string ObjectName(const char* server, const char* suffix) { return std::string(server) + suffix; }

// The objects clients open by name besides the list. A client that closes a handle of a dead
// predecessor's object may remove the name of ours; the guards let the server put it back.
constexpr std::pair<const char*, const char*> kGuardedNames[] = {
    {"evt", kValidSuffix}, {"sem", kFreeSuffix}, {"mtx", kAllocSuffix}};

}  // namespace

TDncServer::TDncServer(const char* serverName, uint16_t slotCount, const char* programPath)
    : mpServerName(CopyText(serverName ? serverName : kDummyServerName)),
      mpProgramPath(CopyText(programPath)),
      mSlotCount(slotCount),
      mMapSize(CmdListSize(slotCount)) {
  mpSharedMemory = new TSharedMemory(ObjectName(mpServerName, kMapSuffix).c_str());
  mpCmdValid = new TEvent(ObjectName(mpServerName, kValidSuffix).c_str());
  mpCmdFree = new TSemaphore(ObjectName(mpServerName, kFreeSuffix).c_str());
  mpAllocCmd = new TMutex(ObjectName(mpServerName, kAllocSuffix).c_str());
}

TDncServer::~TDncServer() {
  // Clients read a slot count of 0 as "server gone".
  if (mInitialised && mpList) {
    std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(mpList)).store(0, std::memory_order_release);
  }
  mpList = nullptr;
  mpSharedMemory->UnMapView();
  if (mInitialised) {
    // Nothing removes names on Linux when the last handle goes; a restart must find fresh ones.
    for (const auto& [kind, suffix] : kGuardedNames) DropObjectNameGuard(kind, ObjectName(mpServerName, suffix));
    RemoveObjectName("mtx", ObjectName(mpServerName, kAllocSuffix));
    RemoveObjectName("sem", ObjectName(mpServerName, kFreeSuffix));
    RemoveObjectName("evt", ObjectName(mpServerName, kValidSuffix));
  }
  free(mpServerName);
  free(mpProgramPath);
  delete mpAllocCmd;
  delete mpCmdFree;
  delete mpCmdValid;
  delete mpSharedMemory;  // the creator's close removes the list's name
}

uint8_t TDncServer::DNC_Command(TJ5_DRV_DNC_PARAMS&) { return ST_ILL_CMD; }
bool TDncServer::CreateServiceA() { return true; }
bool TDncServer::CloseService() { return true; }

void TDncServer::ExecuteCommand(TJ5_DRIVER_CMD& cmd) {
  cmd.Status = ST_ILL_CMD;
  Sleep(1000);
}

bool TDncServer::GetStatistic(KD_DNC_STAT_PARS& stat) {
  stat = KD_DNC_STAT_PARS{};
  return true;
}

bool TDncServer::StartTrace(uint32_t) { return false; }
std::string TDncServer::InitFailureReason() const { return std::string(); }

bool TDncServer::StopTrace() { return false; }

int16_t TDncServer::Init() {
  if (!mpSharedMemory->CreateFileMappingA(mMapSize)) return INIT_ERR_SHMEM;
  // We are the only live server of this name. Objects that a dead predecessor left with its
  // stale clients must not be reused: a semaphore count from that run would be wrong here.
  RemoveObjectName("sem", ObjectName(mpServerName, kFreeSuffix));
  RemoveObjectName("evt", ObjectName(mpServerName, kValidSuffix));
  RemoveObjectName("mtx", ObjectName(mpServerName, kAllocSuffix));
  if (!mpCmdFree->Create(mSlotCount)) return INIT_ERR_SEMAPHORE;
  if (!mpCmdValid->Create(false, false)) return INIT_ERR_EVENT;
  if (!mpAllocCmd->Create(true)) return INIT_ERR_MUTEX;
  try {
    // The view stays mapped until the destructor: no client can tell, and mapping it for every
    // command would cost more than the rest of the command on Linux.
    if (mpSharedMemory->MapView(mMapSize)) {
      mpList = static_cast<uint8_t*>(mpSharedMemory->GetViewPtr());
      std::memset(mpList, 0, mMapSize);
      for (uint16_t i = 0; i < mSlotCount; ++i) dnc::StoreSlotState(SlotPtr(mpList, i), CMD_FREE_SLOT);
      std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(mpList)).store(mSlotCount, std::memory_order_release);
    }
  } catch (...) {
    mpAllocCmd->Release();
    return INIT_ERR_EXCEPTION;
  }
  for (const auto& [kind, suffix] : kGuardedNames) GuardObjectName(kind, ObjectName(mpServerName, suffix));
  mSpinUs = WaitSpinMicroseconds();
  mInitialised = true;
  mpAllocCmd->Release();
  ReclaimOrphanObjects();  // completion events of clients that crashed earlier
  return INIT_OK;
}

bool TDncServer::RgisterServer() {
  if (!mpProgramPath) return false;
  std::string key = std::string(kServerKeyBase) + mpServerName;
  HKEY hKey = nullptr;
  LONG rc = RegCreateKeyA(HKEY_LOCAL_MACHINE, key.c_str(), &hKey);
  if (rc != ERROR_SUCCESS) {
    LastErrorMessageBox(static_cast<uint32_t>(rc), nullptr, "Error");
    return false;
  }
  rc = RegSetValueExA(hKey, "ServerExeName", 0, REG_SZ, reinterpret_cast<const uint8_t*>(mpProgramPath),
                      static_cast<DWORD>(std::strlen(mpProgramPath) + 1));
  if (rc != ERROR_SUCCESS) {
    LastErrorMessageBox(static_cast<uint32_t>(rc), nullptr, "Error");
    RegCloseKey(hKey);
    return false;
  }
  rc = RegCloseKey(hKey);
  if (rc != ERROR_SUCCESS) {
    LastErrorMessageBox(static_cast<uint32_t>(rc), nullptr, "Error");
    return false;
  }
  return true;
}

int16_t TDncServer::WaitForCommand(uint32_t timeOutMs, HANDLE cancelEvent) {
  if (!mInitialised) return WFC_OTHER;
  HANDLE handles[2] = {*mpCmdValid, cancelEvent};
  DWORD r;
  // Waiting without end, the server looks after its names once in a while (see kGuardedNames).
  while ((r = WaitForMultipleObjectsSpin(2, handles, timeOutMs == INFINITE ? kNameCheckMs : timeOutMs, mSpinUs)) ==
             WAIT_TIMEOUT &&
         timeOutMs == INFINITE) {
    RestoreNames();
  }
  if (r == WAIT_OBJECT_0) return WFC_COMMAND;
  if (r == WAIT_OBJECT_0 + 1) return WFC_CANCEL;
  if (r == WAIT_TIMEOUT) return WFC_TIMEOUT;
  if (r == WAIT_FAILED) return WFC_FAILED;
  return WFC_OTHER;
}

int TDncServer::RestoreNames() {
  int restored = 0;
  for (const auto& [kind, suffix] : kGuardedNames) restored += RestoreGuardedName(kind, ObjectName(mpServerName, suffix));
  return restored;
}

bool TDncServer::WaitWithTimeOut(uint32_t timeOutMs, HANDLE handle) {
  return mInitialised && WaitForSingleObject(handle, timeOutMs) == WAIT_OBJECT_0;
}

int16_t TDncServer::GetCommand(uint16_t& slotIndex, TJ5_DRIVER_CMD& cmd) {
  if (!mInitialised) return GC_NOT_INIT;
  if (!mpList) return GC_NO_VIEW;
  uint16_t index = mStartIndex;
  mStartIndex = static_cast<uint16_t>(mStartIndex + 1 >= mSlotCount ? 0 : mStartIndex + 1);
  for (uint16_t n = 0; n < mSlotCount; ++n) {
    uint8_t* slot = SlotPtr(mpList, index);
    if (dnc::LoadSlotState(slot) == CMD_SUBMITTED) {
      std::memcpy(&cmd, slot + kSlotRecord, kDriverCmdSize);
      // Claimed atomically: a client that gave up on a command not yet taken may have freed it.
      if (dnc::SwapSlotState(slot, CMD_SUBMITTED, CMD_IN_PROGRESS)) {
        slotIndex = index;
        return GC_OK;
      }
    }
    index = static_cast<uint16_t>(index + 1 >= mSlotCount ? 0 : index + 1);
  }
  return GC_NO_COMMAND;
}

int16_t TDncServer::SendAnswer(uint16_t slotIndex, const TJ5_DRIVER_CMD& answer, uint32_t mutexTimeOutMs) {
  if (!mInitialised) return SA_NOT_INIT;
  DWORD w = WaitForSingleObject(*mpAllocCmd, mutexTimeOutMs);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED_0) return SA_MUTEX_TIMEOUT;
  bool signal = false;
  uint32_t clientPid = 0;
  uint32_t clientEvent = 0;
  try {
    if (slotIndex >= mSlotCount || !mpList) {
      mpAllocCmd->Release();
      return SA_NO_VIEW;
    }
    // A client died holding the mutex: what it held must not be lost because we came first.
    if (w == WAIT_ABANDONED_0) dnc::RepairAfterAbandonedMutex(mpList, mSlotCount, *mpCmdFree);
    uint8_t* slot = SlotPtr(mpList, slotIndex);
    if (dnc::LoadSlotState(slot) == CMD_IN_PROGRESS) {
      std::memcpy(slot + kSlotRecord, &answer, kDriverCmdSize);
      clientPid = dnc::GetU32(slot + kSlotClientPid);
      clientEvent = dnc::GetU32(slot + kSlotClientEvent);
      dnc::StoreSlotState(slot, CMD_ANSWERED);
      signal = true;
    } else {
      dnc::StoreSlotState(slot, CMD_FREE_SLOT);  // the client gave up on the command
    }
  } catch (...) {
    mpAllocCmd->Release();
    return SA_EXCEPTION;
  }
  mpAllocCmd->Release();
  if (!signal) return SA_OK;
  const int16_t result = mClientEvents.Signal(clientPid, clientEvent);
  if (result == SA_OPEN_PROCESS) FreeSlotOfDeadClient(slotIndex, clientPid);
  return result;
}

// The client died waiting: nobody will take this answer or give the slot back.
void TDncServer::FreeSlotOfDeadClient(uint16_t slotIndex, uint32_t clientPid) {
  DWORD w = WaitForSingleObject(*mpAllocCmd, INFINITE);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED_0) return;
  if (w == WAIT_ABANDONED_0) dnc::RepairAfterAbandonedMutex(mpList, mSlotCount, *mpCmdFree);
  uint8_t* slot = SlotPtr(mpList, slotIndex);
  // Still the dead client's answer: a sweeping client may have freed it meanwhile.
  if (dnc::LoadSlotState(slot) == CMD_ANSWERED && dnc::GetU32(slot + kSlotClientPid) == clientPid) {
    dnc::StoreSlotState(slot, CMD_FREE_SLOT);
    mpCmdFree->Release();
  }
  mpAllocCmd->Release();
}

int16_t TDncServer::SetClientCmdDoneEvent(uint32_t clientProcessId, uint32_t clientEvent) {
  return mClientEvents.Signal(clientProcessId, clientEvent);
}

TJ5_DRV_DNC_PARAMS& TDncServer::ScratchCommand(uint8_t control, uint8_t cnc, uint8_t axis, uint8_t type,
                                               uint8_t subType, uint8_t count) {
  mScratch.Control = control;
  mScratch.Cnc = cnc;
  mScratch.Axis = axis;
  mScratch.Type = type;
  mScratch.SubType = subType;
  mScratch.Count = count;
  return mScratch;
}

uint8_t TDncServer::GetHandle(TJ5_DRV_HANDLE_PARAMS& handle) {
  uint16_t word = dnc::GetU16(handle.HandleWord);
  if (handle.Width == 8) word |= kHandleWord8ByteFlag;
  TJ5_DRV_DNC_PARAMS& p = ScratchCommand(handle.Control, handle.Cnc, handle.Axis, DebugFkt, Dbg_Cmd_GetHandle, 8);
  dnc::PutU16(p.Data + 0, word);
  std::memcpy(p.Data + 2, handle.Index, 2);
  uint8_t status = DNC_Command(p);
  if (status != ST_OK) return status;
  if (handle.Width == 8) dnc::ReverseWords16(p.Data + 4);
  if (handle.Width > 8) return ST_ILL_LEN;
  std::memcpy(handle.Value, p.Data + 4, handle.Width);
  return ST_OK;
}

uint8_t TDncServer::SetHandle(TJ5_DRV_HANDLE_PARAMS& handle) {
  if (handle.Width > 8) return ST_ILL_LEN;
  uint16_t word = dnc::GetU16(handle.HandleWord);
  TJ5_DRV_DNC_PARAMS& p = ScratchCommand(handle.Control, handle.Cnc, handle.Axis, DebugFkt, Dbg_Cmd_SetHandle, 8);
  std::memcpy(p.Data + 4, handle.Value, handle.Width);
  if (handle.Width == 8) {
    word |= kHandleWord8ByteFlag;
    dnc::ReverseWords16(p.Data + 4);
  }
  dnc::PutU16(p.Data + 0, word);
  std::memcpy(p.Data + 2, handle.Index, 2);
  return DNC_Command(p);
}

bool TDncServer::GetBArt(uint8_t cnc, uint8_t axis, TJ5_BETRIEBSARTEN& mode) {
  mode = kLastBetriebsart;
  TJ5_DRV_DNC_PARAMS& p = ScratchCommand(0, cnc, axis, LeseStatus, S_Get_Betriebsart, 1);
  if (DNC_Command(p) != ST_OK || p.Data[0] > kLastBetriebsart) return false;
  mode = p.Data[0];
  return true;
}

bool TDncServer::SetBArt(uint8_t cnc, uint8_t axis, TJ5_BETRIEBSARTEN mode) {
  TJ5_DRV_DNC_PARAMS& p = ScratchCommand(0, cnc, axis, LadeFunktion, F_Set_Betriebsart, 1);
  p.Data[0] = mode;
  return DNC_Command(p) == ST_OK;
}

bool TDncServer::InitChangeBArt(uint8_t cnc, uint8_t axis, TJ5_BETRIEBSARTEN mode, bool& changed) {
  TJ5_BETRIEBSARTEN current;
  if (!GetBArt(cnc, axis, current)) return false;
  if (current == mode) return true;
  if (!SetBArt(cnc, axis, mode)) return false;
  changed = true;
  return true;
}

bool TDncServer::WaitChangeBArt(uint8_t cnc, uint8_t axis, TJ5_BETRIEBSARTEN mode) {
  const uint32_t deadline = GetTickCount() + kModeChangeTimeOutMs;
  int failures = 0;
  for (;;) {
    TJ5_BETRIEBSARTEN current;
    if (!GetBArt(cnc, axis, current)) {
      if (++failures >= kModeReadFailuresMax) return false;
      Sleep(kModePollPauseMs);
    } else if (current == mode) {
      return true;
    } else {
      Sleep(kModePollPauseMs);
    }
    // Signed difference: the tick counter may wrap during the wait.
    if (static_cast<int32_t>(GetTickCount() - deadline) >= 0) return false;
  }
}
