// File and serial-port handles of CreateFileA: POSIX descriptors behind Win32 file semantics.
// Their values are tagged (low bits 11) so that they never meet the kernel-object handles of
// platform/, which are aligned pointers; CloseHandle and waits send each kind to its owner.
#pragma once

#include <memory>
#include <string>

#include "kd32/serial_port.h"
#include "platform/win32.h"

namespace kd32 {

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1, FILE_SHARE_WRITE = 0x2, FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1, CREATE_ALWAYS = 2, OPEN_EXISTING = 3, OPEN_ALWAYS = 4,
                TRUNCATE_EXISTING = 5;
// CreateFileA's failure value (platform's INVALID_HANDLE_VALUE is null: it has no files).
inline void* const kInvalidFileHandle = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

struct TFileObject {
  explicit TFileObject(int fd) : fd(fd) {}
  ~TFileObject();
  TFileObject(const TFileObject&) = delete;
  TFileObject& operator=(const TFileObject&) = delete;
  int fd;
  std::unique_ptr<TSerialPort> port;  // set for terminal devices
};
using TFilePtr = std::shared_ptr<TFileObject>;

// True for values that are file handles by their form (open or not).
bool IsFileHandleValue(const void* h);
// The open file behind h; null with ERROR_INVALID_HANDLE.
TFilePtr FindFile(const void* h);
// The serial port behind h; null with ERROR_INVALID_HANDLE (also for a plain file).
TFilePtr FindSerial(const void* h);

void* CreateFileA(const char* name, DWORD access, DWORD shareMode, DWORD creation, DWORD flags);
BOOL ReadFile(void* h, void* buffer, DWORD count, DWORD* done, void* overlapped);
BOOL WriteFile(void* h, const void* buffer, DWORD count, DWORD* done, void* overlapped);
BOOL CloseFileHandle(void* h);

// "COMn" and "\\.\COMn": the device that the settings store maps the name to under
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (value name = device path, data = "COMn"), else
// /dev/ttyS<n-1>. Any other name is returned as it is.
std::string SerialDevicePath(const std::string& name);

// Takes the advisory lock that stands for a Win32 share mode: exclusive when nothing is shared,
// else shared; false (errno EWOULDBLOCK) when another opener's lock conflicts.
bool LockForShareMode(int fd, bool exclusive);

}  // namespace kd32
