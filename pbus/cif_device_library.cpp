// The device library's binding: loaded by name, every export looked up, unloaded at the end.

#include "pbus/cif_device_library.h"

#include "platform/dynamic_library.h"

namespace {

// Stores the looked-up symbol in fn and reports whether it was found; only the first missing name
// is kept, so the failure reason names the earliest missing export in kCifExportNames order.
template <class Fn>
bool Bind(const TDynamicLibrary& lib, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(lib.Symbol(name));
  if (!fn && missing.empty()) missing = name;
  return fn != nullptr;
}

}  // namespace

TCifDeviceLibrary::TCifDeviceLibrary(const std::string& fileName) : mFileName(fileName) {
  // A failed load leaves its reason in mFailure and returns null; the constructor then stops with
  // mpLibrary empty, so Loaded() is false.
  std::unique_ptr<TDynamicLibrary> lib = TDynamicLibrary::Load(fileName, mFailure);
  if (!lib) return;
  std::string missing;
  TCifFunctions& f = mFn;
  // In the order of kCifExportNames.
  Bind(*lib, kCifExportNames[0], f.DevOpenDriver, missing);
  Bind(*lib, kCifExportNames[1], f.DevCloseDriver, missing);
  Bind(*lib, kCifExportNames[2], f.DevGetBoardInfo, missing);
  Bind(*lib, kCifExportNames[3], f.DevGetInfo, missing);
  Bind(*lib, kCifExportNames[4], f.DevInitBoard, missing);
  Bind(*lib, kCifExportNames[5], f.DevExitBoard, missing);
  Bind(*lib, kCifExportNames[6], f.DevGetMBXState, missing);
  Bind(*lib, kCifExportNames[7], f.DevPutMessage, missing);
  Bind(*lib, kCifExportNames[8], f.DevGetMessage, missing);
  Bind(*lib, kCifExportNames[9], f.DevPutTaskParameter, missing);
  Bind(*lib, kCifExportNames[10], f.DevGetTaskParameter, missing);
  Bind(*lib, kCifExportNames[11], f.DevGetTaskState, missing);
  Bind(*lib, kCifExportNames[12], f.DevReset, missing);
  Bind(*lib, kCifExportNames[13], f.DevSetHostState, missing);
  Bind(*lib, kCifExportNames[14], f.DevTriggerWatchDog, missing);
  Bind(*lib, kCifExportNames[15], f.DevExchangeIO, missing);
  Bind(*lib, kCifExportNames[16], f.DevExchangeIOEx, missing);
  Bind(*lib, kCifExportNames[17], f.DevExchangeIOErr, missing);
  Bind(*lib, kCifExportNames[18], f.DevReadSendData, missing);
  Bind(*lib, kCifExportNames[19], f.DevReadWriteDPMRaw, missing);
  // Any missing export clears every pointer, so a partial set is never kept; lib is not moved into
  // mpLibrary and is destroyed when the constructor returns.
  if (!missing.empty()) {
    mFailure = fileName + ": no export " + missing;
    mFn = TCifFunctions{};
    return;
  }
  // This is the only place mpLibrary is set, so Loaded() true means all twenty pointers of mFn
  // were found.
  mpLibrary = std::move(lib);
}

// Defaulted here rather than in the header because destroying the unique_ptr needs
// TDynamicLibrary's full type, which only this file includes.
TCifDeviceLibrary::~TCifDeviceLibrary() = default;

bool TCifDeviceLibrary::ReadBoardInfo(TCifBoardInfo& info) const {
  // The driver is opened for each read and closed after DevGetBoardInfo whether that call
  // succeeded or not; on failure info is left unchanged.
  if (!Loaded() || mFn.DevOpenDriver(kCifDriverDevice) != kCifOk) return false;
  uint8_t bytes[kCifBoardInfoSize] = {};
  const bool read = mFn.DevGetBoardInfo(kCifDriverDevice, kCifBoardInfoSize, bytes) == kCifOk;
  mFn.DevCloseDriver(kCifDriverDevice);
  if (read) info = DecodeCifBoardInfo(bytes);
  return read;
}
