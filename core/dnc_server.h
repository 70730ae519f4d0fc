// TDncServer: the server end of the shared-memory command list through which clients hand
// TJ5_DRIVER_CMD records to a server program, and the root of every server class. It owns the
// list and its three synchronisation objects, takes commands round-robin, returns answers and
// turns handle and operating-mode requests into DNC commands of the transport.
#pragma once

#include <cstdint>

#include "core/client_events.h"
#include "core/dnc_record.h"
#include "platform/shared_memory.h"
#include "platform/waitable_object.h"

constexpr const char* kDummyServerName = "KD_DUMMY_DNC_SERVER";
constexpr const char* kServerKeyBase = "SOFTWARE\\KELDOR\\DNC-Server\\";

// Suffixes of the four named objects of a server.
constexpr const char* kMapSuffix = "_CMD_MAP";
constexpr const char* kValidSuffix = "_CMD_VALID";
constexpr const char* kFreeSuffix = "_CMD_FREE";
constexpr const char* kAllocSuffix = "_ALLOC_CMD";

// Results of Init.
enum : int16_t { INIT_OK = 0, INIT_ERR_SHMEM = 1, INIT_ERR_SEMAPHORE = 2, INIT_ERR_EVENT = 3,
                 INIT_ERR_MUTEX = 4, INIT_ERR_EXCEPTION = 5 };
// Results of WaitForCommand.
enum : int16_t { WFC_COMMAND = 0, WFC_CANCEL = 1, WFC_TIMEOUT = 2, WFC_FAILED = 3, WFC_OTHER = 4 };
// Results of GetCommand.
enum : int16_t { GC_OK = 0, GC_NOT_INIT = 1, GC_NO_VIEW = 2, GC_NO_COMMAND = 3 };
// Results of SendAnswer and SetClientCmdDoneEvent.
enum : int16_t { SA_OK = 0, SA_NOT_INIT = 1, SA_NO_VIEW = 2, SA_DUPLICATE = 3, SA_SET_EVENT = 4,
                 SA_OPEN_PROCESS = 5, SA_CLOSE_EVENT = 6, SA_CLOSE_PROCESS = 7,
                 SA_MUTEX_TIMEOUT = 8, SA_EXCEPTION = 9 };

class TDncServer {
 public:
  TDncServer(const char* serverName, uint16_t slotCount, const char* programPath);

  virtual uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS& params);
  virtual ~TDncServer();
  virtual int16_t Init();
  virtual bool CreateServiceA();
  virtual bool CloseService();
  virtual void ExecuteCommand(TJ5_DRIVER_CMD& cmd);
  virtual bool GetStatistic(KD_DNC_STAT_PARS& stat);
  virtual bool StartTrace(uint32_t mode);
  virtual bool StopTrace();
  // Why the link's part of Init failed, in words that name the file, section, port or device and
  // what is wrong with it; empty when nothing failed or the link has nothing to add. Results 1..5
  // of Init belong to the command channel and are told by the form.
  virtual std::string InitFailureReason() const;

  TDncServer(const TDncServer&) = delete;
  TDncServer& operator=(const TDncServer&) = delete;

  const char* GetServerName() const { return mpServerName; }
  uint16_t GetSlotCount() const { return mSlotCount; }
  bool IsInitialised() const { return mInitialised; }
  bool RgisterServer();

  int16_t WaitForCommand(uint32_t timeOutMs, HANDLE cancelEvent);
  bool WaitWithTimeOut(uint32_t timeOutMs, HANDLE handle);
  // Puts back the names of the event, semaphore and mutex if a process removed them; returns how
  // many. WaitForCommand does this every kNameCheckMs while it waits without time-out.
  int RestoreNames();
  static constexpr uint32_t kNameCheckMs = 1000;
  int16_t GetCommand(uint16_t& slotIndex, TJ5_DRIVER_CMD& cmd);
  int16_t SendAnswer(uint16_t slotIndex, const TJ5_DRIVER_CMD& answer, uint32_t mutexTimeOutMs);
  int16_t SetClientCmdDoneEvent(uint32_t clientProcessId, uint32_t clientEvent);
  uint8_t* GetViewPortCmdList() { return mpList; }
  static uint8_t* CmdFromList(uint8_t* list) { return list + kListHeaderSize; }

  uint8_t GetHandle(TJ5_DRV_HANDLE_PARAMS& handle);
  uint8_t SetHandle(TJ5_DRV_HANDLE_PARAMS& handle);
  bool GetBArt(uint8_t cnc, uint8_t axis, TJ5_BETRIEBSARTEN& mode);
  bool SetBArt(uint8_t cnc, uint8_t axis, TJ5_BETRIEBSARTEN mode);
  bool InitChangeBArt(uint8_t cnc, uint8_t axis, TJ5_BETRIEBSARTEN mode, bool& changed);
  bool WaitChangeBArt(uint8_t cnc, uint8_t axis, TJ5_BETRIEBSARTEN mode);

  void Lock() { mCritSect.Enter(); }
  void Unlock() { mCritSect.Leave(); }

  // Time limits of WaitChangeBArt.
  static constexpr uint32_t kModeChangeTimeOutMs = 5000;
  static constexpr uint32_t kModePollPauseMs = 100;
  static constexpr int kModeReadFailuresMax = 10;

 protected:
  // Starts a scratch DNC command for the handle and mode operations.
  TJ5_DRV_DNC_PARAMS& ScratchCommand(uint8_t control, uint8_t cnc, uint8_t axis, uint8_t type,
                                     uint8_t subType, uint8_t count);

 private:
  void FreeSlotOfDeadClient(uint16_t slotIndex, uint32_t clientPid);

  char* mpServerName = nullptr;
  char* mpProgramPath = nullptr;
  uint16_t mSlotCount;
  uint32_t mMapSize;
  bool mInitialised = false;
  uint16_t mStartIndex = 0;
  uint32_t mSpinUs = 0;  // how long WaitForCommand polls before it sleeps
  TJ5_DRV_DNC_PARAMS mScratch{};
  TSharedMemory* mpSharedMemory = nullptr;
  uint8_t* mpList = nullptr;  // the view of the list, mapped from Init to the destructor
  TEvent* mpCmdValid = nullptr;
  TSemaphore* mpCmdFree = nullptr;
  TMutex* mpAllocCmd = nullptr;
  TCritSect mCritSect;
  TClientEvents mClientEvents;  // used under mCritSect, like the rest of an answer
};

// Holds the server's Lock for a scope: the server thread executes commands under it, so the
// trace and the link's own files are touched from another thread only while it is held.
class TServerLock {
 public:
  explicit TServerLock(TDncServer& server) : mServer(server) { mServer.Lock(); }
  ~TServerLock() { mServer.Unlock(); }
  TServerLock(const TServerLock&) = delete;
  TServerLock& operator=(const TServerLock&) = delete;

 private:
  TDncServer& mServer;
};
