// The service control manager: the service keys it writes (read back through the settings
// store), the Win32 results of each call, and driver services that really start a driver
// program (echo_driver, linked into a driver directory under the name the table gives the memory
// window driver's file) and stop it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/byte_order.h"
#include "platform/device_io.h"
#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/service_manager.h"
#include "platform/tests/echo_driver.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"

namespace {

namespace fs = std::filesystem;
// The image path of the memory window driver. The driver table matches only its final file name,
// which it maps to "kdmemdrv", the program that SetUp links.
constexpr char kImage[] = "%SystemRoot%\\system32\\drivers\\KDMEMDRV.SYS";
// The service key that the KD_Varnet tests read back. Its last part is the service name that
// CreateVarnet passes.
constexpr char kKey[] = "SYSTEM\\CurrentControlSet\\Services\\KD_Varnet";

// Gone, or a zombie that its new parent has not reaped yet (the driver is not our child).
bool Ended(pid_t pid) {
  // kill with signal 0 only checks whether the process exists. A failure means there is no such
  // process, or no right to signal it, and either counts as ended.
  if (kill(pid, 0) != 0) return true;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which sits in parentheses and may itself hold ')'
  // or spaces, so the last ')' is searched; in "123 (echo_driver) Z 1 ..." the letter is two
  // places past it. An empty read, when the process vanished after kill, gives npos and counts as
  // ended.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Each test gets its own object namespace and registry root through mNs, which is declared first
// so it outlives the driver directory. SetUp opens the manager handle that every test and TearDown
// use.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mDrivers.Ok());
    // The table maps KDMEMDRV.SYS to "kdmemdrv", so starting a service whose image is kImage runs
    // the echo driver through this link.
    fs::create_symlink(BuiltProgram("echo_driver"), mDrivers.Path("kdmemdrv"));
    // Path("") ends in a slash, so this names the directory itself. The last argument 1 overwrites
    // any value left over from an earlier test.
    setenv("DNC_DRIVER_DIR", mDrivers.Path("").c_str(), 1);
    mScm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(mScm, nullptr) << GetLastError();
  }
  void TearDown() override {
    // Detached drivers are not our children: stop whatever a failed test left running.
    for (const char* name : {"KD_Varnet", "KD_485Com", "Other"}) {
      // Each service name these tests create is tried. A failed open, or a stop of a service that
      // is absent or already stopped, is ignored.
      if (SC_HANDLE s = OpenServiceA(mScm, name, SERVICE_STOP)) {
        SERVICE_STATUS st;
        ControlService(s, SERVICE_CONTROL_STOP, &st);
        CloseServiceHandle(s);
      }
    }
    CloseServiceHandle(mScm);
    // Unset after the stops, so no later test finds this test's driver directory.
    unsetenv("DNC_DRIVER_DIR");
  }
  // Creates KD_Varnet as a demand-start kernel driver with image kImage and display name
  // KD_Varnet. A second call while the service exists fails, which the first test checks.
  SC_HANDLE CreateVarnet(DWORD access = SERVICE_ALL_ACCESS, const char* dependencies = nullptr,
                         const char* group = nullptr) {
    return CreateServiceA(mScm, "KD_Varnet", "KD_Varnet", access, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, kImage, group, nullptr, dependencies, nullptr, nullptr);
  }
  // A REG_MULTI_SZ value as the caller of RegQueryValueExA gets it; "missing" when there is none.
  static std::string MultiString(const char* name) {
    HKEY key = nullptr;
    // A missing key gives "no key", a failed read "missing" and any other value type "type N", so
    // a failing expectation shows which step went wrong.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "no key";
    uint8_t data[256];
    DWORD size = sizeof data, type = 0;
    const LONG rc = RegQueryValueExA(key, name, nullptr, &type, data, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return "missing";
    if (type != REG_MULTI_SZ) return "type " + std::to_string(type);
    // The bytes come back exactly as the store holds them, terminators included, so a list of two
    // names ends in two zero bytes.
    return std::string(reinterpret_cast<char*>(data), size);
  }

  ScopedTestNamespace mNs;
  TempDir mDrivers;
  SC_HANDLE mScm = nullptr;
};

TEST_F(Services, CreateWritesTheServiceKeyAndASecondCreateFails) {
  SC_HANDLE s = CreateVarnet();
  ASSERT_NE(s, nullptr) << GetLastError();
  TRegistrySettings key;
  ASSERT_EQ(key.OpenKeyReadOnly(kKey), ERROR_SUCCESS);
  // v starts at 99, so a read that leaves it unset cannot pass for a stored value.
  uint32_t v = 99;
  EXPECT_TRUE(key.ReadDwordValue("Type", v));
  // The stored numbers are those of the constants that CreateVarnet passes: SERVICE_KERNEL_DRIVER
  // is 1, SERVICE_DEMAND_START 3 and SERVICE_ERROR_NORMAL 1.
  EXPECT_EQ(v, 1u);
  EXPECT_TRUE(key.ReadDwordValue("Start", v));
  EXPECT_EQ(v, 3u);
  EXPECT_TRUE(key.ReadDwordValue("ErrorControl", v));
  EXPECT_EQ(v, 1u);
  std::string text;
  EXPECT_TRUE(key.ReadStringValue("ImagePath", text));
  EXPECT_EQ(text, kImage);
  EXPECT_EQ(key.ReadString("DisplayName"), "KD_Varnet");
  EXPECT_FALSE(key.ValueExists("DependOnService")) << "no dependencies given";
  EXPECT_FALSE(key.ValueExists("Group"));
  EXPECT_FALSE(key.ValueExists("ObjectName")) << "a driver runs under no account";
  CloseServiceHandle(s);

  SetLastError(0);
  // The same name fails again even though the first handle was closed, because the service and its
  // key remain.
  EXPECT_EQ(CreateVarnet(), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  SetLastError(0);
  // A new service name whose display name matches the existing one except for case is rejected
  // too, so the comparison ignores case.
  EXPECT_EQ(CreateServiceA(mScm, "Other", "kd_varnet", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DUPLICATE_SERVICE_NAME) << "display names are unique too";
}

TEST_F(Services, DependenciesGroupsAndTheirChanges) {
  // Entries that start with '+' name groups. This list splits into the services Serial and
  // KD_485Com and the group "Extended base", which is stored without its '+'.
  SC_HANDLE s = CreateVarnet(SERVICE_ALL_ACCESS, "Serial\0+Extended base\0KD_485Com\0", "Base");
  ASSERT_NE(s, nullptr) << GetLastError();
  // 18 bytes: "Serial" (6) and its zero, "KD_485Com" (9) and its zero, then the zero that closes
  // the list. The group list below is 13 + 1 + 1 = 15 bytes.
  EXPECT_EQ(MultiString("DependOnService"), std::string("Serial\0KD_485Com\0\0", 18));
  EXPECT_EQ(MultiString("DependOnGroup"), std::string("Extended base\0\0", 15));
  TRegistrySettings key;
  ASSERT_EQ(key.OpenKeyReadOnly(kKey), ERROR_SUCCESS);
  EXPECT_EQ(key.ReadString("Group"), "Base");

  // A one-entry list, the other settings left as they are.
  ASSERT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, "KD_485Com\0", nullptr, nullptr, nullptr));
  EXPECT_EQ(MultiString("DependOnService"), std::string("KD_485Com\0\0", 11));
  // A new dependency list replaces both values, so a list with no groups removes DependOnGroup
  // entirely.
  EXPECT_EQ(MultiString("DependOnGroup"), "missing");
  uint32_t start = 0;
  EXPECT_TRUE(key.ReadDwordValue("Start", start));
  // SERVICE_NO_CHANGE left the start type as it was created.
  EXPECT_EQ(start, SERVICE_DEMAND_START);
  // An empty list clears it.
  ASSERT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, "\0", nullptr, nullptr, "Memory window"));
  // The literal "\0" holds two zero bytes, an empty list. It removes the value rather than storing
  // an empty one.
  EXPECT_EQ(MultiString("DependOnService"), "missing");
  EXPECT_TRUE(key.ReadDwordValue("Start", start));
  EXPECT_EQ(start, SERVICE_AUTO_START);
  EXPECT_EQ(key.ReadString("DisplayName"), "Memory window");
  SetLastError(0);
  // A start type outside the known values fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, 7, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseServiceHandle(s);
}

TEST_F(Services, RightsNamesAndMissingServices) {
  SC_HANDLE s = CreateVarnet();
  ASSERT_NE(s, nullptr);
  CloseServiceHandle(s);
  // Opened with the status right alone, so every call in the cases below lacks the right it needs.
  SC_HANDLE query = OpenServiceA(mScm, "kd_varnet", SERVICE_QUERY_STATUS);  // names ignore case
  ASSERT_NE(query, nullptr);
  SERVICE_STATUS st;
  EXPECT_TRUE(QueryServiceStatus(query, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwServiceType, SERVICE_KERNEL_DRIVER);
  struct Case {
    const char* what;
    bool ok;
  };
  // The calls run while the array is initialized, in the order listed, and each holds only the
  // query right.
  const Case cases[] = {
      {"start", StartServiceA(query, 0, nullptr)},
      {"stop", ControlService(query, SERVICE_CONTROL_STOP, &st)},
      {"change", ChangeServiceConfigA(query, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"delete", DeleteService(query)},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.ok) << c.what << " without the right";
  // Repeated so that the error code checked next certainly comes from a refused delete.
  EXPECT_FALSE(DeleteService(query));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(query);

  SC_HANDLE connectOnly = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(connectOnly, nullptr);
  SetLastError(0);
  // A manager opened with SC_MANAGER_CONNECT alone may open services but may not create them.
  EXPECT_EQ(CreateServiceA(connectOnly, "Other", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(connectOnly);

  SetLastError(0);
  EXPECT_EQ(OpenServiceA(mScm, "NoSuchService", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SetLastError(0);
  // A backslash is not allowed in a service name. It is reported as a bad name, not as a missing
  // service.
  EXPECT_EQ(OpenServiceA(mScm, "a\\b", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  SetLastError(0);
  // A named machine is rejected with ERROR_INVALID_PARAMETER instead of being contacted.
  EXPECT_EQ(OpenSCManagerA("OTHERPC", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// An unprivileged process may look at services but not install them: the settings store is not
// its to write.
TEST_F(Services, AnUnprivilegedProcessIsDeniedTheFullManager) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const pid_t child = ForkChild([] {
    // The group is dropped before the user, because after setuid the process may no longer change
    // its group. Exit code 10 marks a failed drop; codes 1 to 3 mark the check that failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) != nullptr) return 1;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
    // Connect-only access is still granted to the unprivileged user.
    SC_HANDLE look = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!look) return 3;
    CloseServiceHandle(look);
    return 0;
  });
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(Services, StartRunsTheDriverAndStopEndsIt) {
  SC_HANDLE s = CreateVarnet();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  SERVICE_STATUS st;
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  // A running kernel driver accepts only the stop control.
  EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP);
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  // The device is the service's; its driver answers.
  HANDLE dev = CreateFileA("\\\\.\\KD_Varnet", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The device opened under the service name is served by the driver that the start launched.
  ASSERT_NE(dev, INVALID_HANDLE_VALUE) << GetLastError();
  uint8_t pid[4];
  DWORD n = 0;
  // The echo driver answers kPid with its process id in four bytes, which GetU32 turns back into a
  // number.
  ASSERT_TRUE(DeviceIoControl(dev, echodrv::kPid, nullptr, 0, pid, 4, &n, nullptr));
  const pid_t driverPid = static_cast<pid_t>(dnc::GetU32(pid));
  // The driver runs in a process group other than the test's, so TearDown must stop it if a test
  // fails early.
  EXPECT_NE(getpgid(driverPid), getpgid(0)) << "detached: a session of its own";

  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  // Checked right after the stop returns, with no waiting, so a driver still on its way out would
  // fail this. A zombie counts as ended.
  EXPECT_TRUE(Ended(driverPid)) << "the driver has ended";
  // A handle opened while the driver ran stays open, but its requests now fail with
  // ERROR_DEVICE_NOT_CONNECTED.
  EXPECT_FALSE(DeviceIoControl(dev, echodrv::kPid, nullptr, 0, pid, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  CloseHandle(dev);
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  // A second stop on a stopped service fails with ERROR_SERVICE_NOT_ACTIVE.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_FALSE(ControlService(s, 2 /* pause: not for drivers */, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  // Started again after a stop.
  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  // Stopping here leaves no driver running for the next test.
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  CloseServiceHandle(s);
}

TEST_F(Services, TheDriverReadsItsServiceKey) {
  SC_HANDLE s = CreateVarnet();
  ASSERT_NE(s, nullptr);
  TRegistrySettings key;
  ASSERT_EQ(key.OpenKey(kKey, false), ERROR_SUCCESS);
  // Written before the start, because the driver reads its service key when it starts. With
  // Exclusive set to 1 it admits only one open handle at a time.
  ASSERT_EQ(key.WriteDword("Exclusive", 1), ERROR_SUCCESS);
  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  HANDLE first = CreateFileA("\\\\.\\KD_Varnet", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // While first is open, a second open is refused with ERROR_ACCESS_DENIED.
  EXPECT_EQ(CreateFileA("\\\\.\\KD_Varnet", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(first);
  SERVICE_STATUS st;
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  CloseServiceHandle(s);
}

TEST_F(Services, StartsThatCannotWork) {
  struct Case {
    const char* what;
    const char* image;
    DWORD type;
    DWORD start;
    const char* link;  // program linked as kddnccom, or none
    DWORD error;
  };
  // Each case gives an image path, a service type, a start type, an optional program linked as
  // kddnccom, and the error StartServiceA must report. The first image is unknown to the table,
  // the second is known but has no program, and /bin/false exits at once.
  const Case cases[] = {
      {"a driver file the table does not know", "\\drivers\\OTHER.SYS", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
       nullptr, ERROR_FILE_NOT_FOUND},
      {"a driver program that is not installed", "KDDNCCOM.SYS", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, nullptr,
       ERROR_FILE_NOT_FOUND},
      {"a driver program that ends at once", "KDDNCCOM.SYS", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, "/bin/false",
       ERROR_PROCESS_ABORTED},
      {"a disabled service", kImage, SERVICE_KERNEL_DRIVER, SERVICE_DISABLED, nullptr, ERROR_SERVICE_DISABLED},
      {"a service that is no driver", "/usr/bin/true", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, nullptr,
       ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    // The link from the previous case is removed first, so only a case that names a program has
    // one. remove does nothing when no link exists.
    fs::remove(mDrivers.Path("kddnccom"));
    if (c.link) fs::create_symlink(c.link, mDrivers.Path("kddnccom"));
    // The service is created anew for each case under the same name. This works only because the
    // delete at the end of the previous pass removed the stopped service.
    SC_HANDLE s = CreateServiceA(mScm, "KD_485Com", nullptr, SERVICE_ALL_ACCESS, c.type, c.start,
                                 SERVICE_ERROR_NORMAL, c.image, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << c.what << ": " << GetLastError();
    SetLastError(0);
    EXPECT_FALSE(StartServiceA(s, 0, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_TRUE(DeleteService(s)) << c.what;
    CloseServiceHandle(s);
  }
}

TEST_F(Services, DeleteRemovesAStoppedServiceAndMarksARunningOne) {
  SC_HANDLE s = CreateVarnet();
  ASSERT_NE(s, nullptr);
  // A stopped service is removed at once, key and all.
  ASSERT_TRUE(DeleteService(s));
  TRegistrySettings store;
  EXPECT_FALSE(store.KeyExists(kKey));
  // The handle can still be used, but the service behind it is gone.
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  CloseServiceHandle(s);
  EXPECT_EQ(OpenServiceA(mScm, "KD_Varnet", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  s = CreateVarnet();
  ASSERT_NE(s, nullptr) << "created again after the delete";
  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  // A running service is only marked: its key stays, further deletes fail with
  // ERROR_SERVICE_MARKED_FOR_DELETE, and the stop then removes it.
  ASSERT_TRUE(DeleteService(s));
  EXPECT_TRUE(store.KeyExists(kKey)) << "a running service stays until it stops";
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_FALSE(store.KeyExists(kKey));
  CloseServiceHandle(s);
}

TEST(DriverPrograms, TheTableMapsDriverFilesToPrograms) {
  // Only the final file name counts, matched without regard to case, after either a Windows or a
  // POSIX path. A name with more after ".SYS", and a null pointer, both give an empty name rather
  // than null.
  EXPECT_STREQ(DriverProgramName("%SystemRoot%\\system32\\drivers\\KDMEMDRV.SYS"), "kdmemdrv");
  EXPECT_STREQ(DriverProgramName("kddnccom.sys"), "kddnccom");
  EXPECT_STREQ(DriverProgramName("/opt/x/KDDNCCOM.SYS"), "kddnccom");
  EXPECT_STREQ(DriverProgramName("KDMEMDRV.SYS.bak"), "");
  EXPECT_STREQ(DriverProgramName(nullptr), "");
}

}  // namespace
