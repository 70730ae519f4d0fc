// TCifDeviceLibrary: the card vendor's device library, bound at run time. The program loads it
// once (when its window is made) and keeps it for its whole run; the servers of the device
// library variant call it through Fn(). It counts as loaded only when the library could be
// loaded and every one of its exports was found; then every pointer of Fn() is set.
#pragma once

#include <memory>
#include <string>

#include "pbus/cif_device_api.h"

class TDynamicLibrary;

// The library a program loads unless its settings name another; found the loader's way.
constexpr const char* kCifdevDefaultLibrary = "libcifdev.so";

struct TCifFunctions {
  TDevOpenDriver DevOpenDriver = nullptr;
  TDevCloseDriver DevCloseDriver = nullptr;
  TDevGetBoardInfo DevGetBoardInfo = nullptr;
  TDevGetInfo DevGetInfo = nullptr;
  TDevInitBoard DevInitBoard = nullptr;
  TDevExitBoard DevExitBoard = nullptr;
  TDevGetMBXState DevGetMBXState = nullptr;
  TDevPutMessage DevPutMessage = nullptr;
  TDevGetMessage DevGetMessage = nullptr;
  TDevPutTaskParameter DevPutTaskParameter = nullptr;
  TDevGetTaskParameter DevGetTaskParameter = nullptr;
  TDevGetTaskState DevGetTaskState = nullptr;
  TDevReset DevReset = nullptr;
  TDevSetHostState DevSetHostState = nullptr;
  TDevTriggerWatchDog DevTriggerWatchDog = nullptr;
  TDevExchangeIO DevExchangeIO = nullptr;
  TDevExchangeIOEx DevExchangeIOEx = nullptr;
  TDevExchangeIOErr DevExchangeIOErr = nullptr;
  TDevReadSendData DevReadSendData = nullptr;
  TDevReadWriteDPMRaw DevReadWriteDPMRaw = nullptr;
};

class TCifDeviceLibrary {
 public:
  // Loads fileName (a name is searched the loader's way, a path taken as it is) and looks up the
  // exports. A library that lacks one of them is unloaded again.
  explicit TCifDeviceLibrary(const std::string& fileName);
  ~TCifDeviceLibrary();
  TCifDeviceLibrary(const TCifDeviceLibrary&) = delete;
  TCifDeviceLibrary& operator=(const TCifDeviceLibrary&) = delete;

  bool Loaded() const { return mpLibrary != nullptr; }
  // Why it is not loaded: the loader's reason or the first missing export; empty when loaded.
  const std::string& FailureReason() const { return mFailure; }
  const std::string& FileName() const { return mFileName; }
  const TCifFunctions& Fn() const { return mFn; }

  // The configuration dialog's board information: DevOpenDriver, DevGetBoardInfo, DevCloseDriver.
  // False when the library is not loaded, the driver does not open or the call fails.
  bool ReadBoardInfo(TCifBoardInfo& info) const;

 private:
  std::string mFileName;
  std::string mFailure;
  std::unique_ptr<TDynamicLibrary> mpLibrary;
  TCifFunctions mFn;
};
