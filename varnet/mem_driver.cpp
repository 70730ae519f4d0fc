/*
 * Reads the memory driver's settings and carries out its window requests. ReadMemDriverSettings
 * gives the values the driver program maps its window from. TMemDriver::Start has to run before
 * Request, because only Start turns on the latch guard that Request checks after bounding each
 * header against the window's size.
 */
#include "varnet/mem_driver.h"

#include <cstring>

#include "platform/registry_settings.h"
#include "varnet/window_request.h"

LONG ReadMemDriverSettings(TMemDriverSettings& s) {
  TVarnetCardConfig config;
  // The card configuration's values are copied whatever `rc` says, and `rc` is passed back. The
  // window file replaces the default only when the key opens and the value is read.
  const LONG rc = ReadVarnetCardConfig(config);
  s.MemAddress = config.MemAddress;
  s.MemRange = config.MemRange;
  s.UsePages = config.UsePages != 0;
  s.LatchOffset = config.LatchOffset;
  TRegistrySettings reg;
  if (reg.OpenKeyReadOnly(kMemDriverServiceKey) == ERROR_SUCCESS) {
    std::string file;
    if (reg.ReadStringValue(kRegWindowFile, file)) s.WindowFile = file;
  }
  return rc;
}

TMemDriver::TMemDriver(TMemoryWindow& window, const TMemDriverSettings& settings)
    : mWindow(window), mSettings(settings) {}

bool TMemDriver::Start() {
  mLatchGuarded = false;
  // The guard applies only when paging is on and both latch bytes lie inside the window. With a
  // size of 0x6002, a latch at 0x6000 is guarded; a latch at 0x6001 leaves one byte, so it is left
  // alone and Start returns true.
  if (!mSettings.UsePages || mSettings.LatchOffset > mWindow.Size() || mWindow.Size() - mSettings.LatchOffset < 2) {
    return true;
  }
  const uint8_t page0[2] = {0, 0};
  // The guard is set before the write, so a failed write still leaves the latch refused.
  mLatchGuarded = true;
  return mWindow.Write(mSettings.LatchOffset, page0, 2);
}

bool TMemDriver::TouchesLatch(uint32_t offset, uint32_t count) const {
  if (!mLatchGuarded || count == 0) return false;
  const uint64_t end = uint64_t{offset} + count;
  // This is an overlap test on the byte range [offset, end). With the latch at 0x6000, offset
  // 0x5FFF with count 1 ends at 0x6000 and passes, while count 2 is denied.
  return offset < mSettings.LatchOffset + 2u && end > mSettings.LatchOffset;
}

DWORD TMemDriver::Request(uint32_t code, const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity,
                          size_t& returned) {
  returned = 0;
  const bool read = code == kWindowReadRequest || code == kProfibusReadRequest;
  const bool write = code == kWindowWriteRequest || code == kProfibusWriteRequest;
  if (!read && !write) return ERROR_INVALID_FUNCTION;
  TWindowHeader header;
  if (!DecodeWindowHeader(in, inLength, header) || header.Count > kMaxWindowTransfer) return ERROR_INVALID_PARAMETER;
  // Checking the offset first and comparing against size minus offset means offset plus count can
  // never wrap. With size 2048 and offset 2040, count 8 passes and count 9 fails.
  if (header.Offset > mWindow.Size() || header.Count > mWindow.Size() - header.Offset) return ERROR_INVALID_PARAMETER;
  if (TouchesLatch(header.Offset, header.Count)) return ERROR_ACCESS_DENIED;
  if (read) {
    if (outCapacity < kWindowHeaderSize + header.Count) return ERROR_INSUFFICIENT_BUFFER;
    // The request's header is echoed back in front of the data.
    std::memcpy(out, in, kWindowHeaderSize);
    if (!mWindow.Read(header.Offset, out + kWindowHeaderSize, header.Count)) return ERROR_INVALID_PARAMETER;
    returned = kWindowHeaderSize + header.Count;
    return ERROR_SUCCESS;
  }
  // A write returns no bytes, so `returned` stays 0 even on success.
  if (inLength < kWindowHeaderSize + header.Count) return ERROR_INVALID_PARAMETER;
  if (!mWindow.Write(header.Offset, in + kWindowHeaderSize, header.Count)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}
