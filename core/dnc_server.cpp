// TDncServer: command list set-up, round-robin take, answer and client signalling, program
// registration, and the handle and operating-mode operations built from DNC commands.

#include "core/dnc_server.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/object_names.h"
#include "platform/process_helpers.h"
#include "platform/registry.h"

namespace {

char* CopyText(const char* s) { return s ? strdup(s) : nullptr; }

std::string ObjectName(const char* server, const char* suffix) { return std::string(server) + suffix; }

// Slot states are changed by several processes; the byte is accessed atomically.
uint8_t LoadState(uint8_t* slot) {
  return std::atomic_ref<uint8_t>(slot[kSlotState]).load(std::memory_order_acquire);
}
void StoreState(uint8_t* slot, uint8_t state) {
  std::atomic_ref<uint8_t>(slot[kSlotState]).store(state, std::memory_order_release);
}
bool ClaimSlot(uint8_t* slot) {
  uint8_t expected = CMD_SUBMITTED;
  return std::atomic_ref<uint8_t>(slot[kSlotState]).compare_exchange_strong(expected, CMD_IN_PROGRESS,
                                                                            std::memory_order_acq_rel);
}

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
  if (mInitialised && mpSharedMemory->MapView(kListHeaderSize)) {
    dnc::PutU16(static_cast<uint8_t*>(mpSharedMemory->GetViewPtr()), 0);
    mpSharedMemory->UnMapView();
  }
  if (mInitialised) {
    // Nothing removes names on Linux when the last handle goes; a restart must find fresh ones.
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
    if (mpSharedMemory->MapView(mMapSize)) {
      auto* list = static_cast<uint8_t*>(mpSharedMemory->GetViewPtr());
      std::memset(list, 0, mMapSize);
      dnc::PutU16(list, mSlotCount);
      for (uint16_t i = 0; i < mSlotCount; ++i) StoreState(SlotPtr(list, i), CMD_FREE_SLOT);
      mpSharedMemory->UnMapView();
    }
  } catch (...) {
    mpAllocCmd->Release();
    return INIT_ERR_EXCEPTION;
  }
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
  DWORD r = WaitForMultipleObjects(2, handles, false, timeOutMs);
  if (r == WAIT_OBJECT_0) return WFC_COMMAND;
  if (r == WAIT_OBJECT_0 + 1) return WFC_CANCEL;
  if (r == WAIT_TIMEOUT) return WFC_TIMEOUT;
  if (r == WAIT_FAILED) return WFC_FAILED;
  return WFC_OTHER;
}

bool TDncServer::WaitWithTimeOut(uint32_t timeOutMs, HANDLE handle) {
  return mInitialised && WaitForSingleObject(handle, timeOutMs) == WAIT_OBJECT_0;
}

int16_t TDncServer::GetCommand(uint16_t& slotIndex, TJ5_DRIVER_CMD& cmd) {
  if (!mInitialised) return GC_NOT_INIT;
  if (!mpSharedMemory->MapView(mMapSize)) return GC_NO_VIEW;
  auto* list = static_cast<uint8_t*>(mpSharedMemory->GetViewPtr());
  uint16_t index = mStartIndex;
  mStartIndex = static_cast<uint16_t>(mStartIndex + 1 >= mSlotCount ? 0 : mStartIndex + 1);
  int16_t result = GC_NO_COMMAND;
  for (uint16_t n = 0; n < mSlotCount; ++n) {
    uint8_t* slot = SlotPtr(list, index);
    if (LoadState(slot) == CMD_SUBMITTED) {
      std::memcpy(&cmd, slot + kSlotRecord, kDriverCmdSize);
      // Claimed atomically: a client that gave up on a command not yet taken may have freed it.
      if (ClaimSlot(slot)) {
        slotIndex = index;
        result = GC_OK;
        break;
      }
    }
    index = static_cast<uint16_t>(index + 1 >= mSlotCount ? 0 : index + 1);
  }
  mpSharedMemory->UnMapView();
  return result;
}

int16_t TDncServer::SendAnswer(uint16_t slotIndex, const TJ5_DRIVER_CMD& answer, uint32_t mutexTimeOutMs) {
  if (!mInitialised) return SA_NOT_INIT;
  DWORD w = WaitForSingleObject(*mpAllocCmd, mutexTimeOutMs);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED_0) return SA_MUTEX_TIMEOUT;
  HANDLE client = nullptr;
  uint32_t clientEvent = 0;
  int16_t result = SA_OK;
  try {
    if (slotIndex >= mSlotCount || !mpSharedMemory->MapView(mMapSize)) {
      mpAllocCmd->Release();
      return SA_NO_VIEW;
    }
    uint8_t* slot = SlotPtr(static_cast<uint8_t*>(mpSharedMemory->GetViewPtr()), slotIndex);
    if (LoadState(slot) == CMD_IN_PROGRESS) {
      uint32_t pid = dnc::GetU32(slot + kSlotClientPid);
      client = OpenProcess(PROCESS_DUP_HANDLE, false, pid);
      if (client) {
        std::memcpy(slot + kSlotRecord, &answer, kDriverCmdSize);
        clientEvent = dnc::GetU32(slot + kSlotClientEvent);
        StoreState(slot, CMD_ANSWERED);
      } else {
        // The client died waiting: nobody will take this answer or give the slot back.
        StoreState(slot, CMD_FREE_SLOT);
        mpCmdFree->Release();
        result = SA_OPEN_PROCESS;
      }
    } else {
      StoreState(slot, CMD_FREE_SLOT);  // the client gave up on the command
    }
    mpSharedMemory->UnMapView();
  } catch (...) {
    mpAllocCmd->Release();
    if (client) CloseHandle(client);
    return SA_EXCEPTION;
  }
  mpAllocCmd->Release();
  if (client) result = SignalClient(client, clientEvent);
  return result;
}

int16_t TDncServer::SetClientCmdDoneEvent(uint32_t clientProcessId, uint32_t clientEvent) {
  HANDLE client = OpenProcess(PROCESS_DUP_HANDLE, false, clientProcessId);
  if (!client) return SA_OPEN_PROCESS;
  return SignalClient(client, clientEvent);
}

// Duplicates the client's event into this process, sets it and closes both handles.
int16_t TDncServer::SignalClient(HANDLE client, uint32_t clientEvent) {
  int16_t result = SA_OK;
  HANDLE event = nullptr;
  if (!DuplicateHandle(client, clientEvent, GetCurrentProcess(), &event, 0, false, DUPLICATE_SAME_ACCESS) || !event) {
    result = SA_DUPLICATE;
  } else {
    if (!SetEvent(event)) result = SA_SET_EVENT;
    if (!CloseHandle(event)) result = SA_CLOSE_EVENT;
  }
  if (!CloseHandle(client)) result = SA_CLOSE_PROCESS;
  return result;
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
