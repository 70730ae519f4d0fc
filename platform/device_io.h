// Devices as the servers open them: CreateFileA("\\.\NAME") connects to the driver process that
// serves NAME (a packet socket in the runtime directory, see docs/device-requests.md), and
// DeviceIoControl, ReadFile and WriteFile are requests it answers. One connection is one handle;
// CloseHandle ends it. Every request waits a bounded time: a driver that died or hangs makes the
// call fail, and the handle stays failed until it is closed and the device opened again.
#pragma once

#include "platform/win32.h"

constexpr DWORD FILE_SHARE_READ = 0x1u;
constexpr DWORD FILE_SHARE_WRITE = 0x2u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;

// Required access of a control code (bits 14 and 15): the handle needs read or write access.
constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD FILE_READ_ACCESS = 1;
constexpr DWORD FILE_WRITE_ACCESS = 2;

// Only device paths "\\.\NAME" are opened here (ERROR_NOT_SUPPORTED for any other path), and only
// OPEN_EXISTING. Failures: ERROR_FILE_NOT_FOUND when no driver serves NAME, ERROR_ACCESS_DENIED
// when the driver refuses (a device without sharing that is open already, or the socket's
// permissions), ERROR_INVALID_NAME for a name that cannot be a device, the errors of a request
// below. security, flags and template are accepted for the Win32 shape.
HANDLE CreateFileA(const char* path, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Buffered requests: inLength bytes go to the driver, at most outCapacity come back, their count
// in *returned. Overlapped requests are not supported (ERROR_INVALID_PARAMETER), nor buffers above
// 65536 bytes. When the driver has more than outCapacity bytes, the call fails with
// ERROR_MORE_DATA and *returned = outCapacity bytes are delivered. Failures of the connection:
// ERROR_DEVICE_NOT_CONNECTED (the driver closed it or died, or the handle failed before),
// ERROR_SEM_TIMEOUT (no answer within the time limit), ERROR_GEN_FAILURE (an answer that breaks
// the message rules); after them the handle stays failed.
BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inLength, void* out, DWORD outCapacity,
                     DWORD* returned, void* overlapped);
// The device's byte stream; ReadFile needs GENERIC_READ, WriteFile GENERIC_WRITE.
BOOL ReadFile(HANDLE device, void* buffer, DWORD toRead, DWORD* read, void* overlapped);
BOOL WriteFile(HANDLE device, const void* data, DWORD toWrite, DWORD* written, void* overlapped);

// Linux additions. The time limit of every request on the handle (CreateFileA takes
// $DNC_DEVICE_TIMEOUT_MS, or 10000 ms).
BOOL SetDeviceTimeout(HANDLE device, DWORD milliseconds);
constexpr DWORD kDefaultDeviceTimeoutMs = 10000;
