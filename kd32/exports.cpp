// The exported entry points: C linkage, plain names, and no exception ever crosses them. Each
// passes its arguments on to the Win32-shaped call of this library or of platform/ and gives
// back that call's result; the last error stays where the call put it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "kd32/comm_records.h"
#include "kd32/disk_space.h"
#include "kd32/file_handles.h"
#include "kd32/kd32.h"
#include "kd32/runtime_files.h"
#include "kd32/task_monitor.h"
#include "kd32/user_session.h"
#include "kd32/win32_errors.h"
#include "kd32/x11_windows.h"
#include "platform/registry.h"
#include "platform/win32.h"

// C linkage keeps the names unmangled. Default visibility keeps them exported even when the
// library is built with hidden symbols by default.
#define KD32_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kd32;

namespace {

// Runs f; an exception (only allocation can throw here) becomes a failure of the call.
template <typename R, typename F>
R Guard(R failure, F&& f) {
  // The exception becomes the failure value chosen by each caller (0, -1, null or the invalid
  // handle). Both the last error and errno are set, because some exports report through one and
  // some through the other.
  try {
    return f();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    errno = ENOMEM;
    return failure;
  }
}

// Converts a bool into the 1 or 0 that the BOOL-returning exports hand back.
int32_t B(bool b) { return b ? 1 : 0; }

// ---- registry handles: the client's HKEY_LOCAL_MACHINE is the Win32 value ----
HKEY ToKey(KD32_HKEY k) {
  // The client's HKEY_LOCAL_MACHINE constant is mapped to this side's root. Other values in the
  // checked range become null. Any other value passes through unchanged.
  if (k == KD32_HKEY_LOCAL_MACHINE) return HKEY_LOCAL_MACHINE;
  const auto v = reinterpret_cast<intptr_t>(k);
  if (v >= static_cast<int32_t>(0x80000000u) && v <= static_cast<int32_t>(0x80000006u)) {
    return nullptr;  // the other predefined roots do not exist in the settings store
  }
  return static_cast<HKEY>(k);
}

// The reverse of ToKey for keys handed back to the client. A null key stays null.
KD32_HKEY FromKey(HKEY k) { return k == HKEY_LOCAL_MACHINE ? KD32_HKEY_LOCAL_MACHINE : k; }

// ---- events: only handles this library made reach platform/, which trusts its pointers ----
std::mutex gEventLock;
// Holds every handle that p32CreateEvent made and that has not yet been closed. It is read and
// changed only under gEventLock.
std::set<HANDLE> gEvents;

// The lock is released on return, before the caller goes on to wait or reset.
bool KnownEvent(KD32_HANDLE h) {
  std::lock_guard<std::mutex> lock(gEventLock);
  return gEvents.count(static_cast<HANDLE>(h)) != 0;
}

// ---- serial ports ----
template <typename F>
int32_t WithPort(KD32_HANDLE h, F&& f) {
  // When FindSerial finds no port for h, the result is 0 and f is not called. Otherwise the bool
  // from f becomes 1 or 0.
  return Guard<int32_t>(0, [&] {
    TFilePtr file = FindSerial(h);
    return B(file && f(*file->port));
  });
}

// Returns false so that a port lambda can both report ERROR_INVALID_PARAMETER and fail in one
// return statement.
bool NullArgument() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

// ---- task monitor: one per process ----
std::mutex gMonitorLock;
// A function-local static, built on first use in a thread-safe way by the language rules.
TX11Windows& Windows() {
  static TX11Windows windows;
  return windows;
}
TTaskMonitor& Monitor() {
  // Calling Windows() in this initializer builds the window object first. Being constructed
  // earlier, it is destroyed after the monitor at exit.
  static TTaskMonitor monitor(Windows());
  return monitor;
}

template <typename F>
int32_t WithMonitor(int32_t failure, F&& f) {
  // Every monitor call runs under gMonitorLock, including the first one, which constructs the
  // monitor.
  return Guard<int32_t>(failure, [&] {
    std::lock_guard<std::mutex> lock(gMonitorLock);
    return f(Monitor());
  });
}

}  // namespace

KD32_EXPORT int32_t p32GetKd32DllVersion(void) { return KD32_VERSION; }

// ---- files and directories -----------------------------------------------------------------

KD32_EXPORT int32_t p32GetShortPathName(char* path) {
  // path is passed on as a writable buffer, and the count returned by ShortPathName is narrowed to
  // int32_t.
  return Guard<int32_t>(0, [&] { return static_cast<int32_t>(ShortPathName(path)); });
}

KD32_EXPORT int32_t p32GetLongPathName(char* path) {
  return Guard<int32_t>(0, [&] { return static_cast<int32_t>(LongPathName(path)); });
}

KD32_EXPORT int32_t p32MakeFile(const char* name, const char* mode, int32_t shareFlag) {
  // The file is closed straight away, so 1 only reports that FsOpen succeeded with this mode and
  // share flag.
  return Guard<int32_t>(0, [&] {
    FILE* f = FsOpen(name, mode, shareFlag);
    if (f == nullptr) return 0;
    std::fclose(f);
    return 1;
  });
}

KD32_EXPORT KD32_HANDLE p32CreateFile(const char* name, uint32_t access, uint32_t shareMode,
                                      void* /*security*/, uint32_t creation, uint32_t flags,
                                      KD32_HANDLE /*templateFile*/) {
  // The security and template arguments are ignored. An exception gives KD32_INVALID_HANDLE_VALUE,
  // not null.
  return Guard<KD32_HANDLE>(KD32_INVALID_HANDLE_VALUE,
                            [&] { return CreateFileA(name, access, shareMode, creation, flags); });
}

KD32_EXPORT int32_t p32CloseHandle(KD32_HANDLE h) {
  return Guard<int32_t>(0, [&] {
    // File handles are recognised by their value first. Any other handle must be a live event of
    // this library.
    if (IsFileHandleValue(h)) return B(CloseFileHandle(h));
    {
      std::lock_guard<std::mutex> lock(gEventLock);
      // The handle is erased before CloseHandle, so a second close of the same value fails here
      // with ERROR_INVALID_HANDLE and never reaches platform code.
      if (gEvents.erase(static_cast<HANDLE>(h)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
      }
    }
    return B(CloseHandle(static_cast<HANDLE>(h)));
  });
}

KD32_EXPORT int32_t p32ReadFile(KD32_HANDLE h, void* buffer, uint32_t toRead, uint32_t* read,
                                void* overlapped) {
  return Guard<int32_t>(0, [&] { return B(ReadFile(h, buffer, toRead, read, overlapped)); });
}

KD32_EXPORT int32_t p32WriteFile(KD32_HANDLE h, const void* buffer, uint32_t toWrite,
                                 uint32_t* written, void* overlapped) {
  return Guard<int32_t>(0, [&] { return B(WriteFile(h, buffer, toWrite, written, overlapped)); });
}

// Unlike p32_fsopen, this and the C-library and POSIX wrappers below are not guarded; they report
// failure through errno and their own return values.
KD32_EXPORT FILE* p32fopen(const char* name, const char* mode) { return std::fopen(name, mode); }

KD32_EXPORT FILE* p32_fsopen(const char* name, const char* mode, int32_t shareFlag) {
  return Guard<FILE*>(nullptr, [&] { return FsOpen(name, mode, shareFlag); });
}

KD32_EXPORT int32_t p32fclose(FILE* stream) { return std::fclose(stream); }
KD32_EXPORT int32_t p32stat(const char* path, struct stat* record) { return ::stat(path, record); }
KD32_EXPORT int32_t p32rename(const char* from, const char* to) { return std::rename(from, to); }
KD32_EXPORT int32_t p32access(const char* path, int32_t mode) { return ::access(path, mode); }
KD32_EXPORT int32_t p32unlink(const char* path) { return ::unlink(path); }
KD32_EXPORT int32_t p32chdir(const char* path) { return ::chdir(path); }

KD32_EXPORT char* p32getcwd(char* buffer, int32_t size) {
  // A negative size would turn into a huge size_t in the cast, so it is rejected first with
  // EINVAL.
  if (size < 0) {
    errno = EINVAL;
    return nullptr;
  }
  return ::getcwd(buffer, static_cast<size_t>(size));
}

KD32_EXPORT int32_t p32mkdir(const char* path) {
  return Guard<int32_t>(0, [&] { return B(CreateDirectoryA(path)); });
}

KD32_EXPORT int32_t p32rmdir(const char* path) {
  return Guard<int32_t>(0, [&] { return B(RemoveDirectoryA(path)); });
}

KD32_EXPORT int32_t p32findfirst(const char* pattern, struct kd32_ffblk* record, int32_t attributes) {
  // A failure from an exception returns -1, the same value as a failed search.
  return Guard<int32_t>(-1, [&] { return FindFirst(pattern, record, attributes); });
}

KD32_EXPORT int32_t p32findnext(struct kd32_ffblk* record) {
  return Guard<int32_t>(-1, [&] { return FindNext(record); });
}

KD32_EXPORT int32_t p32getcurdir(int32_t drive, char* directory) {
  return GetCurDir(drive, directory);
}

// Always reports the same drive number, whatever p32setdisk was given.
KD32_EXPORT int32_t p32getdisk(void) { return kDriveC; }

// The drive argument is ignored and nothing changes; every call returns the same constant.
KD32_EXPORT int32_t p32setdisk(int32_t /*drive*/) { return kDriveLetters; }

KD32_EXPORT int32_t p32GetDiskFreeSpace(const char* directory, uint32_t* sectorsPerCluster,
                                        uint32_t* bytesPerSector, uint32_t* freeClusters,
                                        uint32_t* totalClusters) {
  // Each output pointer is optional, and none is written when the query fails. The last error
  // comes from DiskFreeSpaceMb.
  return Guard<int32_t>(0, [&] {
    TDiskClusters c;
    if (!DiskFreeSpaceMb(directory, StatvfsDiskQuery, &c)) return 0;
    if (sectorsPerCluster) *sectorsPerCluster = c.sectorsPerCluster;
    if (bytesPerSector) *bytesPerSector = c.bytesPerSector;
    if (freeClusters) *freeClusters = c.freeClusters;
    if (totalClusters) *totalClusters = c.totalClusters;
    return 1;
  });
}

// ---- user session ----------------------------------------------------------------------------

KD32_EXPORT int32_t p32GetUserName(char* buffer, uint32_t* size) {
  return Guard<int32_t>(0, [&] { return B(GetUserNameA(buffer, size)); });
}

KD32_EXPORT int32_t p32LogOff(int32_t /*ignored*/) {
  // The argument is ignored; only the result of LogOffSession matters.
  return Guard<int32_t>(0, [&] { return B(LogOffSession()); });
}

// ---- registry --------------------------------------------------------------------------------

KD32_EXPORT int32_t p32RegCloseKey(KD32_HKEY key) { return RegCloseKey(ToKey(key)); }

KD32_EXPORT int32_t p32RegCreateKey(KD32_HKEY key, const char* subKey, KD32_HKEY* result) {
  // The registry exports return an error code rather than setting the last error, so a null result
  // pointer is reported the same way.
  if (result == nullptr) return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  HKEY k = nullptr;
  const LONG rc = RegCreateKeyA(ToKey(key), subKey, &k);
  *result = FromKey(k);
  return rc;
}

KD32_EXPORT int32_t p32RegCreateKeyEx(KD32_HKEY key, const char* subKey, char* /*keyClass*/,
                                      uint32_t /*options*/, uint32_t access, void* /*security*/,
                                      KD32_HKEY* result, uint32_t* disposition) {
  // keyClass, options and security are ignored. A key created here is made by RegCreateKeyA, which
  // takes no access mask.
  if (result == nullptr) return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  constexpr uint32_t REG_CREATED_NEW_KEY = 1, REG_OPENED_EXISTING_KEY = 2;
  HKEY k = nullptr;
  // Opening first tells which of the two happened; creating makes the key with every parent.
  LONG rc = RegOpenKeyExA(ToKey(key), subKey, 0, access, &k);
  bool created = false;
  // Only a missing key leads to creation. Any other failure to open, such as a denied access, is
  // returned as it is. An existing key gives disposition 2 and a new key gives 1.
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
    rc = RegCreateKeyA(ToKey(key), subKey, &k);
    created = rc == static_cast<LONG>(ERROR_SUCCESS);
  }
  *result = FromKey(k);
  if (disposition && rc == static_cast<LONG>(ERROR_SUCCESS)) {
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  return rc;
}

KD32_EXPORT int32_t p32RegDeleteKey(KD32_HKEY key, const char* subKey) {
  return RegDeleteKeyA(ToKey(key), subKey);
}

KD32_EXPORT int32_t p32RegDeleteValue(KD32_HKEY key, const char* valueName) {
  return RegDeleteValueA(ToKey(key), valueName);
}

KD32_EXPORT int32_t p32RegOpenKey(KD32_HKEY key, const char* subKey, KD32_HKEY* result) {
  if (result == nullptr) return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  HKEY k = nullptr;
  // The short form always asks for full access.
  const LONG rc = RegOpenKeyExA(ToKey(key), subKey, 0, KEY_ALL_ACCESS, &k);
  *result = FromKey(k);
  return rc;
}

KD32_EXPORT int32_t p32RegOpenKeyEx(KD32_HKEY key, const char* subKey, uint32_t options,
                                    uint32_t access, KD32_HKEY* result) {
  if (result == nullptr) return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  HKEY k = nullptr;
  const LONG rc = RegOpenKeyExA(ToKey(key), subKey, options, access, &k);
  *result = FromKey(k);
  return rc;
}

// The default value of the sub key, which must be a string.
KD32_EXPORT int32_t p32RegQueryValue(KD32_HKEY key, const char* subKey, char* data, int32_t* size) {
  // With data null, size may be null or may receive only the length. A negative size is rejected,
  // since it would become a huge DWORD.
  if (data != nullptr && (size == nullptr || *size < 0)) return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(ToKey(key), subKey, 0, KEY_QUERY_VALUE, &k);
  if (rc != static_cast<LONG>(ERROR_SUCCESS)) return rc;
  DWORD type = REG_NONE;
  DWORD bytes = size ? static_cast<DWORD>(*size) : 0;
  // A null value name selects the default value. The sub key is closed before the type is checked,
  // so no early return leaks it.
  rc = RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<uint8_t*>(data), &bytes);
  RegCloseKey(k);
  // A non-string value fails with ERROR_INVALID_DATA even when the buffer was too small. In that
  // case *size is left unchanged.
  if ((rc == static_cast<LONG>(ERROR_SUCCESS) || rc == static_cast<LONG>(ERROR_MORE_DATA)) && type != REG_SZ) {
    return static_cast<int32_t>(ERROR_INVALID_DATA);  // not a string
  }
  // Example: a 4-byte buffer and the value "abcdef" give ERROR_MORE_DATA, with *size set to the
  // byte count RegQueryValueExA reported.
  if (size) *size = static_cast<int32_t>(bytes);
  return rc;
}

KD32_EXPORT int32_t p32RegQueryValueEx(KD32_HKEY key, const char* valueName, uint32_t* type,
                                       uint8_t* data, uint32_t* size) {
  // Passed straight through; the reserved argument is always null.
  return RegQueryValueExA(ToKey(key), valueName, nullptr, type, data, size);
}

// Sets the default value of the sub key (made if missing) to the string.
KD32_EXPORT int32_t p32RegSetValue(KD32_HKEY key, const char* subKey, uint32_t type, const char* data,
                                   uint32_t /*size*/) {
  // The size argument is ignored. The stored length comes from strlen plus one, so the terminating
  // NUL is kept: "abc" is stored as 4 bytes.
  if (type != REG_SZ || data == nullptr) return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  HKEY k = nullptr;
  LONG rc = RegCreateKeyA(ToKey(key), subKey, &k);
  if (rc != static_cast<LONG>(ERROR_SUCCESS)) return rc;
  rc = RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const uint8_t*>(data),
                      static_cast<DWORD>(std::strlen(data) + 1));
  RegCloseKey(k);
  return rc;
}

KD32_EXPORT int32_t p32RegSetValueEx(KD32_HKEY key, const char* valueName, uint32_t type,
                                     const uint8_t* data, uint32_t size) {
  return RegSetValueExA(ToKey(key), valueName, 0, type, data, size);
}

// ---- serial ports ----------------------------------------------------------------------------

KD32_EXPORT int32_t p32BuildCommDCB(const char* definition, uint8_t* dcb) {
  return Guard<int32_t>(0, [&] {
    if (dcb == nullptr) return B(NullArgument());
    // Decoding the caller's record first means that any field the text does not name keeps the
    // caller's value when it is encoded back.
    TDcb d = DecodeDcb(dcb);
    // A text that does not parse is reported as ERROR_INVALID_PARAMETER, and the caller's bytes
    // stay as they were.
    if (!BuildDcb(definition, &d)) return B(NullArgument());
    // The encode rewrites DCBlength as 28 and clears the reserved words.
    EncodeDcb(d, dcb);
    SetLastError(ERROR_SUCCESS);
    return 1;
  });
}

KD32_EXPORT int32_t p32ClearCommBreak(KD32_HANDLE h) {
  return WithPort(h, [&](TSerialPort& p) { return p.Break(false); });
}

KD32_EXPORT int32_t p32ClearCommError(KD32_HANDLE h, uint32_t* errors, uint8_t* comstat) {
  // errors is passed to the port as given. The 12-byte status is written only when comstat is
  // non-null.
  return WithPort(h, [&](TSerialPort& p) {
    TComStat s;
    if (!p.ClearError(errors, &s)) return false;
    if (comstat) EncodeComStat(s, comstat);
    return true;
  });
}

KD32_EXPORT int32_t p32SetupComm(KD32_HANDLE h, uint32_t inQueue, uint32_t outQueue) {
  return WithPort(h, [&](TSerialPort& p) { return p.Setup(inQueue, outQueue); });
}

KD32_EXPORT int32_t p32EscapeCommFunction(KD32_HANDLE h, uint32_t function) {
  return WithPort(h, [&](TSerialPort& p) { return p.Escape(function); });
}

KD32_EXPORT int32_t p32GetCommConfig(KD32_HANDLE h, uint8_t* config, uint32_t* size) {
  return WithPort(h, [&](TSerialPort& p) {
    if (size == nullptr) return NullArgument();
    // A null buffer or a size below 52 fails, but still stores the needed 52 in *size, so a caller
    // can ask for the size first.
    if (config == nullptr || *size < kCommConfigSize) {
      *size = kCommConfigSize;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    TCommConfig c;
    c.dwProviderSubType = 1;  // PST_RS232
    if (!p.GetState(&c.dcb)) return false;
    EncodeCommConfig(c, config);
    *size = kCommConfigSize;
    return true;
  });
}

KD32_EXPORT int32_t p32GetCommMask(KD32_HANDLE h, uint32_t* mask) {
  return WithPort(h, [&](TSerialPort& p) { return mask ? p.GetMask(mask) : NullArgument(); });
}

KD32_EXPORT int32_t p32GetCommProperties(KD32_HANDLE h, uint8_t* properties) {
  return WithPort(h, [&](TSerialPort& p) {
    if (properties == nullptr) return NullArgument();
    TCommProp c;
    if (!p.Properties(&c)) return false;
    EncodeCommProp(c, properties);
    return true;
  });
}

KD32_EXPORT int32_t p32GetCommModemStatus(KD32_HANDLE h, uint32_t* status) {
  return WithPort(h, [&](TSerialPort& p) { return status ? p.ModemStatus(status) : NullArgument(); });
}

KD32_EXPORT int32_t p32GetCommState(KD32_HANDLE h, uint8_t* dcb) {
  return WithPort(h, [&](TSerialPort& p) {
    if (dcb == nullptr) return NullArgument();
    TDcb d;
    if (!p.GetState(&d)) return false;
    EncodeDcb(d, dcb);
    return true;
  });
}

KD32_EXPORT int32_t p32GetCommTimeouts(KD32_HANDLE h, uint8_t* timeouts) {
  return WithPort(h, [&](TSerialPort& p) {
    if (timeouts == nullptr) return NullArgument();
    TCommTimeouts t;
    if (!p.GetTimeouts(&t)) return false;
    EncodeCommTimeouts(t, timeouts);
    return true;
  });
}

KD32_EXPORT int32_t p32PurgeComm(KD32_HANDLE h, uint32_t flags) {
  return WithPort(h, [&](TSerialPort& p) { return p.Purge(flags); });
}

KD32_EXPORT int32_t p32SetCommBreak(KD32_HANDLE h) {
  return WithPort(h, [&](TSerialPort& p) { return p.Break(true); });
}

KD32_EXPORT int32_t p32SetCommConfig(KD32_HANDLE h, const uint8_t* config, uint32_t size) {
  // The size must cover a full 52-byte record. Only its DCB is applied; the provider fields are
  // decoded and then ignored.
  return WithPort(h, [&](TSerialPort& p) {
    if (config == nullptr || size < kCommConfigSize) return NullArgument();
    return p.SetState(DecodeCommConfig(config).dcb);
  });
}

KD32_EXPORT int32_t p32SetCommMask(KD32_HANDLE h, uint32_t mask) {
  return WithPort(h, [&](TSerialPort& p) { return p.SetMask(mask); });
}

KD32_EXPORT int32_t p32SetCommState(KD32_HANDLE h, const uint8_t* dcb) {
  return WithPort(h, [&](TSerialPort& p) { return dcb ? p.SetState(DecodeDcb(dcb)) : NullArgument(); });
}

KD32_EXPORT int32_t p32SetCommTimeouts(KD32_HANDLE h, const uint8_t* timeouts) {
  return WithPort(h, [&](TSerialPort& p) {
    return timeouts ? p.SetTimeouts(DecodeCommTimeouts(timeouts)) : NullArgument();
  });
}

KD32_EXPORT int32_t p32TransmitCommChar(KD32_HANDLE h, char c) {
  return WithPort(h, [&](TSerialPort& p) { return p.TransmitChar(c); });
}

KD32_EXPORT int32_t p32WaitCommEvent(KD32_HANDLE h, uint32_t* mask, void* overlapped) {
  return WithPort(h, [&](TSerialPort& p) {
    // Overlapped waits are refused as an invalid parameter, so only a blocking wait reaches the
    // port.
    if (mask == nullptr || overlapped != nullptr) return NullArgument();
    return p.WaitEvent(mask);
  });
}

// ---- events ----------------------------------------------------------------------------------

KD32_EXPORT KD32_HANDLE p32CreateEvent(void* security, int32_t manualReset, int32_t initialState,
                                       const char* name) {
  return Guard<KD32_HANDLE>(nullptr, [&]() -> KD32_HANDLE {
    // Holding the lock from creation through insertion means no close or wait on the new handle
    // can run before it is recorded.
    std::lock_guard<std::mutex> lock(gEventLock);
    HANDLE h = CreateEventA(security, manualReset != 0, initialState != 0, name);
    if (h) {
      const DWORD code = GetLastError();  // ERROR_ALREADY_EXISTS for a named event stays
      gEvents.insert(h);
      SetLastError(code);
    }
    return h;
  });
}

KD32_EXPORT uint32_t p32GetLastError(void) { return GetLastError(); }

KD32_EXPORT uint32_t p32WaitForSingleObject(KD32_HANDLE h, uint32_t milliseconds) {
  // A handle this library did not create gets WAIT_FAILED and never reaches WaitForSingleObject.
  // Because KnownEvent has already released the lock, a long wait does not block other event
  // calls.
  if (!KnownEvent(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return WaitForSingleObject(static_cast<HANDLE>(h), milliseconds);
}

KD32_EXPORT int32_t p32ResetEvent(KD32_HANDLE h) {
  // Unknown handles fail the same way as in the wait, without calling ResetEvent.
  if (!KnownEvent(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return B(ResetEvent(static_cast<HANDLE>(h)));
}

// ---- task monitor ----------------------------------------------------------------------------

KD32_EXPORT int32_t p32TMInit(void) {
  // Each monitor export fails with -1 when an exception occurs, except p32TMWork, which uses 0.
  return WithMonitor(-1, [](TTaskMonitor& m) { return m.Init(); });
}

KD32_EXPORT int32_t p32TMEnable(int32_t enable) {
  return WithMonitor(-1, [&](TTaskMonitor& m) { return m.Enable(enable != 0); });
}

KD32_EXPORT int32_t p32TMAddToList(const uint8_t* entry) {
  return WithMonitor(-1, [&](TTaskMonitor& m) { return m.Add(entry); });
}

KD32_EXPORT int32_t p32TMGetIdx(const char* className) {
  return WithMonitor(-1, [&](TTaskMonitor& m) { return m.IndexOf(className); });
}

KD32_EXPORT int32_t p32TMWork(int16_t level) {
  return WithMonitor(0, [&](TTaskMonitor& m) { return m.Work(level); });
}

KD32_EXPORT int32_t p32TMGetForegroundWindowInfo(uint8_t* info) {
  return WithMonitor(-1, [&](TTaskMonitor& m) { return m.ForegroundInfo(info); });
}

// ---- network DDE -----------------------------------------------------------------------------

// Linux has no network DDE library to load, so the share functions are never available: the
// call fails quietly, as it does on a system without that library.
KD32_EXPORT int32_t p32CreateDdeShare(const char* /*shareName*/, const char* /*topicList*/) {
  // Both arguments are ignored, so every call gives the same result.
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}
