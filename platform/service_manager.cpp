// The service control manager on the settings store: service keys written and read in one piece,
// driver programs started detached and stopped by SIGTERM, the running state read from whether
// the service's device accepts connections.

#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_order.h"
#include "platform/device_request.h"
#include "platform/local_socket.h"
#include "platform/object_names.h"
#include "platform/registry.h"
#include "platform/registry_format.h"
#include "platform/registry_settings.h"

// The heap object behind every SC_HANDLE, for both the manager and services. manager selects the
// kind, and access holds the rights left after generic rights are mapped. CloseServiceHandle sets
// magic to 0 before it deletes the object.
struct ServiceHandleObject {
  static constexpr uint32_t kAlive = 0x53435648u;
  uint32_t magic = kAlive;
  bool manager = false;
  DWORD access = 0;
  std::string name;  // services: as given to Create or Open
};

namespace {

using Clock = std::chrono::steady_clock;

// Services live under this path of HKEY_LOCAL_MACHINE; KeyOf appends the service name.
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
// How long ControlService waits after SIGTERM before it reports SERVICE_STOP_PENDING instead of
// SERVICE_STOPPED.
constexpr DWORD kStopWaitMs = 10000;
// Used unless DNC_DRIVER_START_MS holds a value that EnvMs accepts.
constexpr DWORD kDefaultStartWaitMs = 10000;

// The Linux programs standing for the driver files.
struct TDriverProgram {
  const char* file;
  const char* program;
};
// DriverProgramName compares the file part of ImagePath against these entries without regard to
// case, so only these driver files can be started.
constexpr TDriverProgram kDriverPrograms[] = {
    {"KDMEMDRV.SYS", "kdmemdrv"},  // memory window driver (service KD_Varnet)
    {"KDDNCCOM.SYS", "kddnccom"},  // RS-485 driver (service KD_485Com)
};

// Sets the last error and returns false, so each failure path is a single return statement.
bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

SC_HANDLE FailHandle(DWORD code) {
  SetLastError(code);
  return nullptr;
}

// Rejects null, a handle whose magic was cleared, and a handle of the wrong kind (manager versus
// service), setting ERROR_INVALID_HANDLE for each.
ServiceHandleObject* Check(SC_HANDLE h, bool manager) {
  if (!h || h->magic != ServiceHandleObject::kAlive || h->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return h;
}

// Generic rights as the manager and the services grant them.
DWORD MapManagerAccess(DWORD a) {
  if (a & GENERIC_READ) a |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (a & GENERIC_WRITE) a |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (a & GENERIC_EXECUTE) a |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (a & GENERIC_ALL) a |= SC_MANAGER_ALL_ACCESS;
  // SC_MANAGER_CONNECT is always granted, so a desired mask of 0 still yields a handle with
  // CONNECT.
  return a | SC_MANAGER_CONNECT;
}

DWORD MapServiceAccess(DWORD a) {
  if (a & GENERIC_READ) a |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
  if (a & GENERIC_WRITE) a |= SERVICE_CHANGE_CONFIG;
  if (a & GENERIC_EXECUTE) a |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL;
  if (a & GENERIC_ALL) a |= SERVICE_ALL_ACCESS;
  // No right is added implicitly, so a service handle opened with 0 fails every CheckService with
  // ERROR_ACCESS_DENIED.
  return a;
}

ServiceHandleObject* CheckService(SC_HANDLE h, DWORD right) {
  ServiceHandleObject* o = Check(h, false);
  // Every bit of right must have been granted; a partial match is denied.
  if (o && (o->access & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return o;
}

// A service name: what a key name may be, without the separators.
bool ValidServiceName(const char* name) {
  // The name must be non-null, non-empty, at most 256 bytes, and contain no control characters and
  // no slash of either kind, so it stays a single key path segment.
  if (!name || !*name || std::strlen(name) > 256) return false;
  for (const char* p = name; *p; ++p) {
    if (static_cast<unsigned char>(*p) < ' ' || *p == '\\' || *p == '/') return false;
  }
  return true;
}

std::string KeyOf(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// A service exists when its key holds a Type.
bool Exists(const std::string& name) {
  TRegistrySettings key;
  // A key without a Type value does not count, so a leftover empty key does not block
  // CreateServiceA.
  return key.OpenKeyReadOnly(KeyOf(name)) == ERROR_SUCCESS && key.ValueExists("Type");
}

bool ValidType(DWORD t) {
  // Process types may carry SERVICE_INTERACTIVE_PROCESS. Driver types must match exactly, so a
  // driver type with that bit set is rejected.
  const DWORD base = t & ~SERVICE_INTERACTIVE_PROCESS;
  const bool process = base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
  const bool driver = t == SERVICE_KERNEL_DRIVER || t == SERVICE_FILE_SYSTEM_DRIVER;
  return driver || process;
}

// StartServiceA starts only services of these two types.
bool IsDriverType(DWORD t) { return t == SERVICE_KERNEL_DRIVER || t == SERVICE_FILE_SYSTEM_DRIVER; }

std::vector<uint8_t> Dword(DWORD v) {
  std::vector<uint8_t> b(4);
  // REG_DWORD data is built with dnc::PutU32 into four bytes.
  dnc::PutU32(b.data(), v);
  return b;
}

RegValueChange SetValue(const char* name, DWORD type, std::string data) {
  RegValueChange c;
  c.value.name = name;
  c.value.type = type;
  c.value.data = std::move(data);
  return c;
}

RegValueChange SetDword(const char* name, DWORD v) {
  const std::vector<uint8_t> b = Dword(v);
  return SetValue(name, REG_DWORD, std::string(b.begin(), b.end()));
}

// remove marks the value for deletion; no type or data is needed.
RegValueChange Remove(const char* name) {
  RegValueChange c;
  c.value.name = name;
  c.remove = true;
  return c;
}

// The double-zero-ended list split into services and load groups, as REG_MULTI_SZ data
// (UTF-16LE, each name ended by a zero, the list by another); empty strings for empty lists.
void SplitDependencies(const char* list, std::string& services, std::string& groups) {
  services.clear();
  groups.clear();
  // Walks the zero-ended entries and stops at the empty one. A null list leaves both outputs
  // empty.
  for (const char* p = list; p && *p; p += std::strlen(p) + 1) {
    // An entry starting with SC_GROUP_IDENTIFIER goes to groups without that first character. For
    // example, "A\0" + SC_GROUP_IDENTIFIER + "G\0\0" yields "A" in services and "G" in groups.
    const bool group = *p == SC_GROUP_IDENTIFIER;
    std::string& out = group ? groups : services;
    out += regformat::Utf8ToUtf16Le(group ? p + 1 : p);
    // Two zero bytes end each UTF-16LE name.
    out.append(2, '\0');
  }
  // Two more zero bytes end the list, but only when it holds at least one name.
  if (!services.empty()) services.append(2, '\0');
  if (!groups.empty()) groups.append(2, '\0');
}

void AddDependencies(std::vector<RegValueChange>& changes, const char* list) {
  std::string services, groups;
  SplitDependencies(list, services, groups);
  // Both values are always written. An empty half removes the stored value, so "" clears both
  // dependency lists.
  changes.push_back(services.empty() ? Remove("DependOnService") : SetValue("DependOnService", REG_MULTI_SZ, services));
  changes.push_back(groups.empty() ? Remove("DependOnGroup") : SetValue("DependOnGroup", REG_MULTI_SZ, groups));
}

LONG Apply(const std::string& name, const std::vector<RegValueChange>& changes, bool create) {
  HKEY key = nullptr;
  // With create set, the key is created when it is missing; otherwise it must already exist.
  LONG rc = create ? RegCreateKeyA(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), &key)
                   : RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegApplyValueChanges(key, changes);
  // The key is closed whether or not applying the changes succeeded, and the apply result is
  // returned.
  RegCloseKey(key);
  return rc;
}

// Another service whose display name (or name) is displayName.
bool DisplayNameTaken(const std::string& displayName, const std::string& self) {
  TRegistrySettings services;
  std::vector<std::string> names;
  // If the Services key cannot be listed, the name is treated as free.
  if (services.OpenKeyReadOnly(kServicesKey) != ERROR_SUCCESS || services.GetKeyNames(names) != ERROR_SUCCESS) {
    return false;
  }
  // Names are compared case-insensitively.
  auto same = [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; };
  for (const std::string& n : names) {
    if (same(n, self)) continue;
    TRegistrySettings key;
    if (key.OpenKeyReadOnly(KeyOf(n)) != ERROR_SUCCESS || !key.ValueExists("Type")) continue;
    // A match against another service's key name or its DisplayName counts. The display name falls
    // back to the key name, so it is not compared twice.
    if (same(n, displayName) || same(key.ReadString("DisplayName", n), displayName)) return true;
  }
  return false;
}

// ---- the driver program -------------------------------------------------------------------------

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
bool PidfdSignal(int pidfd, int sig) { return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }
// Waits up to ms for the process to end; true when it has.
bool PidfdEnded(int pidfd, int ms) {
  // A pidfd becomes readable when its process ends.
  pollfd p{pidfd, POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

DWORD EnvMs(const char* name, DWORD fallback) {
  const char* s = std::getenv(name);
  if (!s || !*s) return fallback;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  // Only a whole decimal string from 1 to 600000 is accepted. For example, "5000" gives 5000,
  // while "5s", "0" and "900000" give the fallback.
  return (*end == '\0' && v > 0 && v <= 600000) ? static_cast<DWORD>(v) : fallback;
}

std::string DriverDir() {
  const char* dir = std::getenv("DNC_DRIVER_DIR");
  // DNC_DRIVER_DIR takes precedence; otherwise the directory of the running executable is used, or
  // "." when that cannot be found.
  if (dir && *dir) return dir;
  char self[4096];
  if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) return ".";
  return std::filesystem::path(self).parent_path().string();
}

// Whether a driver serves the device named after the service: a connection is taken, or its
// queue is full.
bool DeviceAccepts(const std::string& service, pid_t* pid = nullptr) {
  int fd = -1;
  const int e = ConnectLocal(devreq::DeviceSocketPath(service), fd, TLocalSocketKind::Packet);
  // ConnectLocal returns an errno value. EAGAIN means the listening queue is full, which still
  // counts as served; every other error counts as not running, and *pid is left untouched.
  if (e != 0) return e == EAGAIN;
  if (pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    *pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
  }
  close(fd);  // never opened: the driver sees a connection come and go
  return true;
}

// Runs program detached (its own session, not our child) with the service name as its argument,
// standard output and error in <runtime dir>/<prefix>.<service>.log. Its pid, or -1 with the
// error in *error.
pid_t SpawnDetached(const std::string& program, const std::string& service, DWORD* error) {
  const std::string logPath = RuntimeSocketPath(service + ".log");
  std::filesystem::create_directories(RuntimeDirectory());
  int pipeFds[2];
  // The pipe carries the driver's pid and then, only if exec fails, its errno. O_CLOEXEC closes
  // the write end on a successful exec, so the parent then sees end-of-file after the pid.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = ErrnoToWin32(errno);
    return -1;
  }
  const char* argv[] = {program.c_str(), service.c_str(), nullptr};
  // Double fork: the middle child starts a session, forks the driver and exits. The driver is
  // therefore never the caller's child to reap.
  const pid_t middle = fork();
  if (middle < 0) {
    *error = ErrnoToWin32(errno);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return -1;
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on: the caller may have threads.
    close(pipeFds[0]);
    setsid();
    const pid_t driver = fork();
    // The middle child exits with 1 if the second fork failed. Its status is not read; instead the
    // missing pid on the pipe yields ERROR_PROCESS_ABORTED.
    if (driver != 0) _exit(driver < 0 ? 1 : 0);
    // The pid is taken before exec, and exec keeps it, so this is the pid of the driver program.
    int32_t report[2] = {static_cast<int32_t>(getpid()), 0};
    sigset_t none;
    sigemptyset(&none);
    // Clears the signal mask inherited from the forking thread, so the driver can receive the
    // SIGTERM sent by ControlService.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = open("/dev/null", O_RDONLY);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (in >= 0) dup2(in, 0);
    // If the log cannot be opened, standard output and error stay as inherited.
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (write(pipeFds[1], report, sizeof report[0]) < 0) _exit(127);
    execv(program.c_str(), const_cast<char* const*>(argv));
    // Reached only when execv failed, so errno holds the reason.
    report[1] = errno;
    if (write(pipeFds[1], &report[1], sizeof report[1]) < 0) _exit(127);
    _exit(127);
  }
  close(pipeFds[1]);
  int status = 0;
  // Once the middle child is reaped, the driver exists or the second fork failed. The reads below
  // then block until the driver writes or its write end closes.
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int32_t pid = -1, execError = 0;
  const bool gotPid = read(pipeFds[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid);
  // After a successful exec, the second read hits end-of-file, so execFailed is false. An exec
  // that fails with ENOENT delivers its errno here and maps to ERROR_FILE_NOT_FOUND.
  const bool execFailed = gotPid && read(pipeFds[0], &execError, sizeof execError) == static_cast<ssize_t>(sizeof execError);
  close(pipeFds[0]);
  if (!gotPid) {
    *error = ERROR_PROCESS_ABORTED;
    return -1;
  }
  if (execFailed) {
    *error = execError == ENOENT ? ERROR_FILE_NOT_FOUND : execError == EACCES ? ERROR_ACCESS_DENIED : ErrnoToWin32(execError);
    return -1;
  }
  return static_cast<pid_t>(pid);
}

// Until the device accepts, the program ends or the time is up.
DWORD WaitUntilServing(const std::string& service, pid_t pid) {
  const int pidfd = PidfdOpen(pid);  // fails only when it has ended and was reaped already
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(EnvMs("DNC_DRIVER_START_MS", kDefaultStartWaitMs));
  DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
  for (;;) {
    // Checks about every 10 ms, because PidfdEnded below waits that long between tries.
    if (DeviceAccepts(service)) {
      result = ERROR_SUCCESS;
      break;
    }
    // Without a pidfd the process cannot be watched, so the first failed check ends the wait.
    if (pidfd < 0 || PidfdEnded(pidfd, 10)) {
      // Another start may have won the race for the device.
      result = DeviceAccepts(service) ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_PROCESS_ABORTED;
      break;
    }
    if (Clock::now() >= deadline) {
      // The result stays ERROR_SERVICE_REQUEST_TIMEOUT.
      PidfdSignal(pidfd, SIGKILL);  // no half-started driver stays behind
      break;
    }
  }
  if (pidfd >= 0) close(pidfd);
  return result;
}

void FillStatus(SERVICE_STATUS* status, DWORD type, DWORD state) {
  // A null status is allowed. The other fields are zeroed, and only a running service reports that
  // it accepts stop.
  if (!status) return;
  *status = SERVICE_STATUS{};
  status->dwServiceType = type;
  status->dwCurrentState = state;
  status->dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
}

DWORD TypeOf(const std::string& name) {
  TRegistrySettings key;
  uint32_t type = 0;
  // Gives 0 when the key or its Type value is missing.
  if (key.OpenKeyReadOnly(KeyOf(name)) == ERROR_SUCCESS) key.ReadDwordValue("Type", type);
  return type;
}

bool MarkedForDelete(const std::string& name) {
  TRegistrySettings key;
  uint32_t flag = 0;
  // DeleteService sets this flag when it is called on a running service; any nonzero value counts.
  return key.OpenKeyReadOnly(KeyOf(name)) == ERROR_SUCCESS && key.ReadDwordValue("DeleteFlag", flag) && flag != 0;
}

}  // namespace

// Takes the part after the last slash or backslash, so "...\\drivers\\KdMemDrv.Sys" gives
// "kdmemdrv". Returns "" for null or an unknown file.
const char* DriverProgramName(const char* imagePath) {
  if (!imagePath) return "";
  std::string_view p(imagePath);
  const size_t slash = p.find_last_of("\\/");
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  for (const TDriverProgram& d : kDriverPrograms) {
    if (p.size() == std::strlen(d.file) && strncasecmp(p.data(), d.file, p.size()) == 0) return d.program;
  }
  return "";
}

SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD desired) {
  // Only the local manager and its default database are served.
  if (machine && *machine) return FailHandle(ERROR_INVALID_PARAMETER);  // no remote managers
  if (database && *database && strcasecmp(database, "ServicesActive") != 0) return FailHandle(ERROR_INVALID_NAME);
  const DWORD granted = MapManagerAccess(desired);
  constexpr DWORD kReadOnly = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  // Any granted specific right beyond the read-only ones needs a writable store. GENERIC_WRITE
  // maps to SC_MANAGER_CREATE_SERVICE and so triggers the check; GENERIC_READ alone does not.
  if ((granted & ~kReadOnly & SC_MANAGER_ALL_ACCESS & 0xFFFF) != 0) {
    // Changing the database needs a store this process may write.
    const std::string root = RegistryRoot();
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (access(root.c_str(), W_OK) != 0) return FailHandle(ERROR_ACCESS_DENIED);
  }
  // The caller owns this object until CloseServiceHandle.
  auto* h = new ServiceHandleObject;
  h->manager = true;
  h->access = granted;
  SetLastError(ERROR_SUCCESS);
  return h;
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPath,
                         const char* loadOrderGroup, DWORD* tagId, const char* dependencies,
                         const char* serviceStartName, const char*) {
  ServiceHandleObject* m = Check(manager, true);
  if (!m) return nullptr;
  if (!(m->access & SC_MANAGER_CREATE_SERVICE)) return FailHandle(ERROR_ACCESS_DENIED);
  if (!ValidServiceName(serviceName)) return FailHandle(ERROR_INVALID_NAME);
  // A tag request is accepted only together with a load order group.
  if (!ValidType(serviceType) || startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL ||
      !binaryPath || !*binaryPath || (tagId && !(loadOrderGroup && *loadOrderGroup))) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  const std::string name = serviceName;
  // The display name defaults to the service name.
  const std::string shown = (displayName && *displayName) ? displayName : name;
  if (Exists(name)) return FailHandle(ERROR_SERVICE_EXISTS);
  if (DisplayNameTaken(shown, name)) return FailHandle(ERROR_DUPLICATE_SERVICE_NAME);
  // Every value goes to the store in a single Apply. ImagePath is stored as REG_EXPAND_SZ in
  // UTF-16LE with a two-byte terminator.
  std::vector<RegValueChange> changes = {
      SetDword("Type", serviceType),
      SetDword("Start", startType),
      SetDword("ErrorControl", errorControl),
      SetValue("ImagePath", REG_EXPAND_SZ, regformat::Utf8ToUtf16Le(binaryPath) + std::string(2, '\0')),
      SetValue("DisplayName", REG_SZ, shown),
  };
  if (loadOrderGroup && *loadOrderGroup) changes.push_back(SetValue("Group", REG_SZ, loadOrderGroup));
  AddDependencies(changes, dependencies);
  // A process service without an account gets LocalSystem; a driver gets no ObjectName.
  if (serviceStartName && *serviceStartName) changes.push_back(SetValue("ObjectName", REG_SZ, serviceStartName));
  else if (!IsDriverType(serviceType)) changes.push_back(SetValue("ObjectName", REG_SZ, "LocalSystem"));
  const LONG rc = Apply(name, changes, true);
  if (rc != ERROR_SUCCESS) return FailHandle(static_cast<DWORD>(rc));
  // Tags are never assigned, so *tagId is always 0.
  if (tagId) *tagId = 0;
  auto* h = new ServiceHandleObject;
  h->access = MapServiceAccess(access);
  h->name = name;
  SetLastError(ERROR_SUCCESS);
  return h;
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD access) {
  if (!Check(manager, true)) return nullptr;
  if (!ValidServiceName(serviceName)) return FailHandle(ERROR_INVALID_NAME);
  if (!Exists(serviceName)) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  auto* h = new ServiceHandleObject;
  h->access = MapServiceAccess(access);
  h->name = serviceName;
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL StartServiceA(SC_HANDLE service, DWORD, const char**) {
  ServiceHandleObject* s = CheckService(service, SERVICE_START);
  if (!s) return false;
  TRegistrySettings key;
  uint32_t type = 0, start = SERVICE_DEMAND_START;
  std::string image;
  // The start arguments are ignored. A key without Type fails here before the delete mark,
  // disabled state, driver type, running state and program are checked, in that order.
  if (key.OpenKeyReadOnly(KeyOf(s->name)) != ERROR_SUCCESS || !key.ReadDwordValue("Type", type)) {
    return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  }
  key.ReadDwordValue("Start", start);
  key.ReadStringValue("ImagePath", image);
  if (MarkedForDelete(s->name)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (start == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  if (!IsDriverType(type)) return Fail(ERROR_NOT_SUPPORTED);
  // Checked before spawning, so a second start of a running service starts no program.
  if (DeviceAccepts(s->name)) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  const char* program = DriverProgramName(image.c_str());
  if (!*program) return Fail(ERROR_FILE_NOT_FOUND);
  DWORD error = ERROR_SUCCESS;
  // The program runs as DriverDir()/<mapped name> with the service name as its only argument.
  const pid_t pid = SpawnDetached(DriverDir() + "/" + program, s->name, &error);
  if (pid < 0) return Fail(error);
  error = WaitUntilServing(s->name, pid);
  if (error != ERROR_SUCCESS) return Fail(error);
  SetLastError(ERROR_SUCCESS);
  return true;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE) {
    // Any other control fails only after the handle itself passes Check.
    return Check(service, false) ? Fail(ERROR_INVALID_SERVICE_CONTROL) : false;
  }
  ServiceHandleObject* s = CheckService(service, control == SERVICE_CONTROL_STOP ? SERVICE_STOP : SERVICE_INTERROGATE);
  if (!s) return false;
  if (!Exists(s->name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  const DWORD type = TypeOf(s->name);
  pid_t pid = 0;
  // Whether the service runs is decided by the device socket; the driver's pid comes from its peer
  // credentials.
  if (!DeviceAccepts(s->name, &pid)) {
    FillStatus(status, type, SERVICE_STOPPED);
    return Fail(ERROR_SERVICE_NOT_ACTIVE);
  }
  if (control == SERVICE_CONTROL_INTERROGATE) {
    FillStatus(status, type, SERVICE_RUNNING);
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  const int pidfd = pid > 0 ? PidfdOpen(pid) : -1;
  // Unavailable credentials leave pid at 0 and give ERROR_GEN_FAILURE. ESRCH means the driver
  // ended in between, which gives ERROR_SERVICE_NOT_ACTIVE.
  if (pidfd < 0) return Fail(pid > 0 && errno == ESRCH ? ERROR_SERVICE_NOT_ACTIVE : ERROR_GEN_FAILURE);
  if (!PidfdSignal(pidfd, SIGTERM)) {
    const int e = errno;
    close(pidfd);
    return Fail(e == EPERM ? ERROR_ACCESS_DENIED : ErrnoToWin32(e));
  }
  // A driver still running after the wait is reported as SERVICE_STOP_PENDING, and the call still
  // succeeds.
  const bool ended = PidfdEnded(pidfd, static_cast<int>(kStopWaitMs));
  close(pidfd);
  FillStatus(status, type, ended ? SERVICE_STOPPED : SERVICE_STOP_PENDING);
  // A delete deferred by DeleteService is completed only once the stop has been seen.
  if (ended && MarkedForDelete(s->name)) {
    TRegistrySettings services;
    services.DeleteKey(KeyOf(s->name));
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char* binaryPath, const char* loadOrderGroup, DWORD* tagId,
                          const char* dependencies, const char* serviceStartName, const char*,
                          const char* displayName) {
  ServiceHandleObject* s = CheckService(service, SERVICE_CHANGE_CONFIG);
  if (!s) return false;
  if (!Exists(s->name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (MarkedForDelete(s->name)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // SERVICE_NO_CHANGE and null pointers leave a value as it is. An empty binary path is rejected,
  // while an empty group removes Group.
  if ((serviceType != SERVICE_NO_CHANGE && !ValidType(serviceType)) ||
      (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) ||
      (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) || (binaryPath && !*binaryPath)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (displayName && *displayName && DisplayNameTaken(displayName, s->name)) return Fail(ERROR_DUPLICATE_SERVICE_NAME);
  std::vector<RegValueChange> changes;
  if (serviceType != SERVICE_NO_CHANGE) changes.push_back(SetDword("Type", serviceType));
  if (startType != SERVICE_NO_CHANGE) changes.push_back(SetDword("Start", startType));
  if (errorControl != SERVICE_NO_CHANGE) changes.push_back(SetDword("ErrorControl", errorControl));
  if (binaryPath) {
    changes.push_back(SetValue("ImagePath", REG_EXPAND_SZ, regformat::Utf8ToUtf16Le(binaryPath) + std::string(2, '\0')));
  }
  if (loadOrderGroup) changes.push_back(*loadOrderGroup ? SetValue("Group", REG_SZ, loadOrderGroup) : Remove("Group"));
  if (dependencies) AddDependencies(changes, dependencies);
  // An empty account name or display name leaves the stored value unchanged.
  if (serviceStartName && *serviceStartName) changes.push_back(SetValue("ObjectName", REG_SZ, serviceStartName));
  if (displayName && *displayName) changes.push_back(SetValue("DisplayName", REG_SZ, displayName));
  if (tagId) *tagId = 0;
  // With nothing to change, the call succeeds without opening the key.
  if (!changes.empty()) {
    const LONG rc = Apply(s->name, changes, false);
    if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  ServiceHandleObject* s = CheckService(service, SERVICE_QUERY_STATUS);
  if (!s) return false;
  // Unlike ControlService, a status buffer is required here.
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  if (!Exists(s->name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  FillStatus(status, TypeOf(s->name), DeviceAccepts(s->name) ? SERVICE_RUNNING : SERVICE_STOPPED);
  SetLastError(ERROR_SUCCESS);
  return true;
}

BOOL DeleteService(SC_HANDLE service) {
  ServiceHandleObject* s = CheckService(service, SERVICE_DELETE);
  if (!s) return false;
  if (!Exists(s->name)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (MarkedForDelete(s->name)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // A running service is only marked with DeleteFlag; ControlService removes its key after a stop
  // it has seen. A stopped service loses its key at once.
  if (DeviceAccepts(s->name)) {
    const LONG rc = Apply(s->name, {SetDword("DeleteFlag", 1)}, false);
    if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  } else {
    TRegistrySettings services;
    const LONG rc = services.DeleteKey(KeyOf(s->name));
    if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  // Both handle kinds are accepted. magic is cleared before delete.
  if (!handle || handle->magic != ServiceHandleObject::kAlive) return Fail(ERROR_INVALID_HANDLE);
  handle->magic = 0;
  delete handle;
  SetLastError(ERROR_SUCCESS);
  return true;
}
