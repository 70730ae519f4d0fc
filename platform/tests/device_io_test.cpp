// Devices through their driver process: opening, requests with their buffers and counts, the
// exclusive device, a driver that dies or hangs (the call fails, never hangs, and the handle
// stays failed until the device is opened again), and peers that break the message rules, on
// either side. The peers written here use raw sockets, so a fault of the code under test cannot
// hide itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "platform/device_driver.h"
#include "platform/device_handle.h"
#include "platform/device_io.h"
#include "platform/device_request.h"
#include "platform/object_names.h"
#include "platform/tests/echo_driver.h"
#include "platform/tests/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

class Devices : public ::testing::Test {
 protected:
  // Starts echo_driver for \\.\name and waits until it serves.
  bool StartDriver(TestProgram& driver, const std::string& name, bool exclusive = false) {
    std::vector<std::string> args = {name};
    if (exclusive) args.push_back("--exclusive");
    // A log of its own per start: a restarted driver must not be taken as serving by the old one's.
    // In the namespace's runtime directory, which goes with it.
    std::filesystem::create_directories(RuntimeDirectory());
    const std::string log = RuntimeDirectory() + "/echo-" + name + std::to_string(++mStarts) + ".log";
    return driver.Start(BuiltProgram("echo_driver"), args, log, {.dieWithParent = true}) &&
           driver.WaitForLog("serving", 10000);
  }
  static HANDLE Open(const std::string& name, DWORD access = kReadWrite) {
    return CreateFileA(("\\\\.\\" + name).c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // One control request; the call's result, the count and the error code.
  struct Result {
    bool ok = false;
    DWORD returned = 0;
    DWORD error = 0;
    Bytes out;
  };
  static Result Control(HANDLE h, DWORD code, const Bytes& in, DWORD capacity) {
    Result r;
    r.out.assign(capacity + 4, 0xEE);  // 4 guard bytes beyond the capacity
    r.returned = 0xDEAD;
    r.ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                           capacity ? r.out.data() : nullptr, capacity, &r.returned, nullptr);
    r.error = GetLastError();
    return r;
  }

  ScopedTestNamespace mNs;
  int mStarts = 0;
};

TEST_F(Devices, PathsThatOpenNothing) {
  struct Case {
    const char* path;
    DWORD disposition;
    DWORD error;
  };
  const Case cases[] = {
      {"\\\\.\\NoSuchDevice", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"C:\\data\\file.txt", OPEN_EXISTING, ERROR_NOT_SUPPORTED},
      {"\\\\.\\", OPEN_EXISTING, ERROR_INVALID_NAME},
      {"\\\\.\\a/b", OPEN_EXISTING, ERROR_INVALID_NAME},
      {"\\\\.\\a b", OPEN_EXISTING, ERROR_INVALID_NAME},
      {nullptr, OPEN_EXISTING, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateFileA(c.path, kReadWrite, 0, nullptr, c.disposition, 0, nullptr), INVALID_HANDLE_VALUE)
        << (c.path ? c.path : "null");
    EXPECT_EQ(GetLastError(), c.error) << (c.path ? c.path : "null");
  }
}

TEST_F(Devices, ControlRequestsCarryTheirBuffersBothWays) {
  TestProgram driver;
  ASSERT_TRUE(StartDriver(driver, "Echo"));
  HANDLE h = Open("ECHO");  // device names ignore case
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  struct Case {
    size_t in;
    DWORD capacity;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{10, 64}, Case{1034, 1034}, Case{65536, 65536}}) {
    Bytes in(c.in);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 3);
    const Result r = Control(h, echodrv::kEcho, in, c.capacity);
    ASSERT_TRUE(r.ok) << c.in << ": " << r.error;
    EXPECT_EQ(r.returned, c.in);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), r.out.begin())) << c.in;
    EXPECT_EQ(r.out[c.capacity], 0xEE) << "nothing beyond the capacity";
  }
  // 10 bytes asked, 4 of room: the first 4 delivered with ERROR_MORE_DATA, nothing beyond.
  const Result more = Control(h, echodrv::kFill, {10, 0, 0, 0, 0x42}, 4);
  EXPECT_FALSE(more.ok);
  EXPECT_EQ(more.error, ERROR_MORE_DATA);
  EXPECT_EQ(more.returned, 4u);
  EXPECT_EQ(Bytes(more.out.begin(), more.out.begin() + 8), (Bytes{0x42, 0x42, 0x42, 0x42, 0xEE, 0xEE, 0xEE, 0xEE}));
  // The driver's own error codes come through; an unknown code is an invalid function.
  const Result failed = Control(h, echodrv::kFailWith, {0x5D, 0x04, 0, 0}, 8);  // 1117
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, 1117u);
  EXPECT_EQ(failed.returned, 0u);
  const Result unknown = Control(h, 0x00229999u, {}, 0);
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, ERROR_INVALID_FUNCTION);
  // Caller mistakes never reach the driver.
  DWORD returned = 0;
  uint8_t out[4];
  EXPECT_FALSE(DeviceIoControl(h, echodrv::kEcho, nullptr, 4, out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DeviceIoControl(h, echodrv::kEcho, out, 4, out, 4, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  Bytes tooBig(65537);
  EXPECT_FALSE(DeviceIoControl(h, echodrv::kEcho, tooBig.data(), 65537, out, 4, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Control(h, echodrv::kEcho, {1, 2}, 2).ok) << "the handle still works";
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Devices, ReadsAndWritesAndTheAccessTheyNeed) {
  TestProgram driver;
  ASSERT_TRUE(StartDriver(driver, "Stream"));
  HANDLE rw = Open("Stream");
  HANDLE writeOnly = Open("Stream", GENERIC_WRITE);
  ASSERT_NE(rw, INVALID_HANDLE_VALUE);
  ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE) << "a device with sharing opens twice";
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(writeOnly, "abcde", 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  char buf[16] = {};
  EXPECT_FALSE(ReadFile(writeOnly, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The read-access bit of the control code is checked like the I/O manager does.
  EXPECT_EQ(Control(writeOnly, echodrv::kReadOnly, {}, 2).error, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Control(rw, echodrv::kReadOnly, {}, 2).ok);
  EXPECT_TRUE(ReadFile(rw, buf, 3, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abc");
  EXPECT_TRUE(ReadFile(rw, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "de");
  EXPECT_TRUE(ReadFile(rw, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  CloseHandle(rw);
  CloseHandle(writeOnly);
}

TEST_F(Devices, AnExclusiveDeviceRefusesASecondOpenUntilTheFirstCloses) {
  TestProgram driver;
  ASSERT_TRUE(StartDriver(driver, "Only", true));
  HANDLE first = Open("Only");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_EQ(Open("Only"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Control(first, echodrv::kEcho, {9}, 1).ok) << "the first keeps working";
  CloseHandle(first);
  HANDLE again = INVALID_HANDLE_VALUE;
  // The driver notices the close when it reads the connection's end; give it that moment.
  for (int i = 0; i < 200 && again == INVALID_HANDLE_VALUE; ++i) {
    again = Open("Only");
    if (again == INVALID_HANDLE_VALUE) usleep(5000);
  }
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST_F(Devices, ADriverThatDiesFailsTheRequestAndTheHandleUntilReopened) {
  TestProgram driver;
  ASSERT_TRUE(StartDriver(driver, "Fragile"));
  HANDLE h = Open("Fragile");
  HANDLE other = Open("Fragile");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const Result crash = Control(h, echodrv::kCrash, {}, 0);
  EXPECT_FALSE(crash.ok);
  EXPECT_EQ(crash.error, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(driver.Stop(0, 10000), 128 + SIGABRT);
  EXPECT_EQ(Control(h, echodrv::kEcho, {1}, 1).error, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Control(other, echodrv::kEcho, {1}, 1).error, ERROR_DEVICE_NOT_CONNECTED);
  SetLastError(0);
  EXPECT_EQ(Open("Fragile"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "its socket file stays, but nobody listens";

  TestProgram restarted;
  ASSERT_TRUE(StartDriver(restarted, "Fragile"));
  EXPECT_EQ(Control(h, echodrv::kEcho, {1}, 1).error, ERROR_DEVICE_NOT_CONNECTED) << "an old handle stays failed";
  HANDLE fresh = Open("Fragile");
  ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Control(fresh, echodrv::kEcho, {1}, 1).ok);
  // Killed outright while a handle is open.
  EXPECT_EQ(restarted.Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(Control(fresh, echodrv::kEcho, {1}, 1).error, ERROR_DEVICE_NOT_CONNECTED);
  DWORD n = 0;
  EXPECT_FALSE(WriteFile(fresh, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  for (HANDLE x : {h, other, fresh}) EXPECT_TRUE(CloseHandle(x));
}

TEST_F(Devices, ADriverThatDoesNotAnswerTimesOutAndTheHandleStaysFailed) {
  TestProgram driver;
  ASSERT_TRUE(StartDriver(driver, "Slow"));
  HANDLE h = Open("Slow");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetDeviceTimeout(h, 200));
  const Result r = Control(h, echodrv::kNoAnswer, {}, 4);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_SEM_TIMEOUT);
  EXPECT_EQ(r.returned, 0u);
  EXPECT_EQ(Control(h, echodrv::kEcho, {1}, 1).error, ERROR_DEVICE_NOT_CONNECTED);
  HANDLE fresh = Open("Slow");
  ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Control(fresh, echodrv::kEcho, {1}, 1).ok) << "the driver serves others meanwhile";
  CloseHandle(h);
  CloseHandle(fresh);
}

// ---- the card servers' handle ---------------------------------------------------------------------

TEST_F(Devices, ADeviceHandleOpensTheDeviceAgainOnceItsDriverIsBack) {
  TestProgram driver;
  ASSERT_TRUE(StartDriver(driver, "Card", true));
  DWORD error = 0;
  std::unique_ptr<TDeviceHandle> handle = TDeviceHandle::Open("Card", error);
  ASSERT_NE(handle, nullptr) << SystemErrorText(error);
  // No sharing: a second handle on the exclusive device is refused.
  EXPECT_EQ(TDeviceHandle::Open("Card", error), nullptr);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);

  auto echo = [&](uint8_t byte, DWORD& e) {
    uint8_t out[1] = {0xEE};
    uint32_t returned = 0xDEAD;
    const bool ok = handle->Request(echodrv::kEcho, &byte, 1, out, 1, returned, e);
    return ok && returned == 1 && out[0] == byte;
  };
  EXPECT_TRUE(echo(0x5A, error));

  uint32_t returned = 0;
  EXPECT_FALSE(handle->Request(echodrv::kCrash, nullptr, 0, nullptr, 0, returned, error));
  EXPECT_EQ(error, ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_FALSE(handle->IsOpen()) << "a dead driver's connection is given up";
  EXPECT_EQ(driver.Stop(0, 10000), 128 + SIGABRT);
  // No driver: the reopening fails, and the request with it.
  EXPECT_FALSE(echo(1, error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

  TestProgram restarted;
  ASSERT_TRUE(StartDriver(restarted, "Card", true));
  EXPECT_TRUE(echo(0xA5, error)) << SystemErrorText(error);
  EXPECT_TRUE(handle->IsOpen());
  // A failure of the request itself keeps the connection.
  uint8_t code[4];
  dnc::PutU32(code, ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(handle->Request(echodrv::kFailWith, code, 4, nullptr, 0, returned, error));
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(handle->IsOpen());
  EXPECT_EQ(TDeviceHandle::Open("Card", error), nullptr) << "the reopened handle holds the device";
  handle.reset();
  EXPECT_NE(TDeviceHandle::Open("Card", error), nullptr) << "and lets it go when it ends";
}

// ---- peers that break the rules -----------------------------------------------------------------

// A listening packet socket at the device's path, played by the test.
class RawDriver {
 public:
  explicit RawDriver(const std::string& name) {
    const std::string path = devreq::DeviceSocketPath(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    mFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    unlink(path.c_str());
    ok = mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(mFd, 4) == 0;
  }
  ~RawDriver() { close(mFd); }
  // Takes one connection and its first message, answers with reply (nothing when empty).
  void ServeOnce(const Bytes& reply, Bytes* got = nullptr) {
    mThread = std::thread([this, reply, got] {
      const int c = accept(mFd, nullptr, nullptr);
      uint8_t buf[256];
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (got && n > 0) got->assign(buf, buf + n);
      if (!reply.empty()) {
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        uint8_t rest;
        recv(c, &rest, 1, 0);  // until the program closes
      }
      close(c);
    });
  }
  void Join() {
    if (mThread.joinable()) mThread.join();
  }
  bool ok = false;

 private:
  int mFd = -1;
  std::thread mThread;
};

// The answer to an open of sequence 1, with one field replaced.
Bytes OpenReply(size_t offset, uint32_t value) {
  Bytes b = {0x44, 0x45, 0x56, 0x41, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  if (offset < b.size()) dnc::PutU32(&b[offset], value);
  return b;
}

TEST_F(Devices, TheOpenRequestIsSentAsDocumentedAndABadAnswerFailsIt) {
  {
    RawDriver raw("Raw");
    ASSERT_TRUE(raw.ok);
    Bytes got;
    raw.ServeOnce(OpenReply(99, 0), &got);
    HANDLE h = CreateFileA("\\\\.\\Raw", kReadWrite, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    raw.Join();
    EXPECT_EQ(got, (Bytes{0x44, 0x45, 0x56, 0x52, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x01, 0x00,
                          0x00, 0x00}));
  }
  struct Case {
    const char* what;
    Bytes reply;
    DWORD error;
  };
  Bytes version = OpenReply(99, 0);
  version[4] = 2;
  Bytes withData = OpenReply(20, 1);
  withData.push_back(0);
  Bytes cut = OpenReply(99, 0);
  cut.resize(20);
  const Case cases[] = {
      {"wrong magic", OpenReply(0, 0x52564544u), ERROR_GEN_FAILURE},
      {"another version", version, ERROR_GEN_FAILURE},
      {"another sequence number", OpenReply(8, 2), ERROR_GEN_FAILURE},
      {"data after an open", withData, ERROR_GEN_FAILURE},
      {"cut short", cut, ERROR_GEN_FAILURE},
      {"refused by the driver", OpenReply(12, ERROR_ACCESS_DENIED), ERROR_ACCESS_DENIED},
      {"closed without an answer", {}, ERROR_DEVICE_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    RawDriver raw("Raw");
    ASSERT_TRUE(raw.ok);
    raw.ServeOnce(c.reply);  // none: reads the open and closes
    SetLastError(0);
    HANDLE h = CreateFileA("\\\\.\\Raw", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    raw.Join();
  }
}

// What the driver library does with a program that breaks the rules: the connection is closed,
// the driver goes on serving the others.
TEST_F(Devices, TheDriverClosesAConnectionThatBreaksTheRules) {
  TestProgram driver;
  ASSERT_TRUE(StartDriver(driver, "Strict"));
  HANDLE good = Open("Strict");
  ASSERT_NE(good, INVALID_HANDLE_VALUE);
  const Bytes open = {0x44, 0x45, 0x56, 0x52, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00};
  Bytes lying = open;
  lying[16] = 0x09;  // says 9 bytes follow, 8 do
  Bytes control = open;
  control[6] = 0x02;  // a control request before any open
  control[16] = 0x00;
  control.resize(24);
  struct Case {
    const char* what;
    std::vector<Bytes> messages;
  };
  const Case cases[] = {
      {"garbage", {Bytes{1, 2, 3}}},
      {"a length that lies", {lying}},
      {"a request before the open", {control}},
      {"a second open", {open, open}},
  };
  for (const Case& c : cases) {
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, devreq::DeviceSocketPath("Strict").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval limit{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t buf[128];
    ssize_t n = -1;
    for (const Bytes& m : c.messages) {
      ASSERT_EQ(send(s, m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()));
      n = recv(s, buf, sizeof buf, 0);
    }
    EXPECT_EQ(n, 0) << c.what << ": the driver must close the connection";
    close(s);
    EXPECT_TRUE(Control(good, echodrv::kEcho, {4}, 1).ok) << c.what;
  }
  CloseHandle(good);
}

}  // namespace

namespace {

// A driver program's command line: its device's name, or the usage with the exit code.
TEST(DriverCommandLine, NameHelpAndTooManyWords) {
  const struct {
    std::vector<std::string> words;
    std::optional<int> exit;
    std::string name;     // when it runs
    FILE* usageTo;        // nullptr: no usage
  } cases[] = {
      {{"drv"}, std::nullopt, "KD_Default", nullptr},
      {{"drv", "KD_Other"}, std::nullopt, "KD_Other", nullptr},
      {{"drv", "-h"}, 0, "", stdout},
      {{"drv", "--help"}, 0, "", stdout},
      {{"drv", "KD_Other", "more"}, 2, "", stderr},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    std::vector<std::string> words = c.words;
    for (std::string& w : words) argv.push_back(w.data());
    std::vector<FILE*> usages;
    std::string name;
    const std::optional<int> exit = DriverDeviceName(static_cast<int>(argv.size()), argv.data(), "KD_Default",
                                                     [&](FILE* f) { usages.push_back(f); }, name);
    const std::string shown = testing::PrintToString(c.words);
    EXPECT_EQ(exit, c.exit) << shown;
    if (!c.exit) {
      EXPECT_EQ(name, c.name) << shown;
    }
    EXPECT_EQ(usages, c.usageTo ? std::vector<FILE*>{c.usageTo} : std::vector<FILE*>{}) << shown;
  }
}

}  // namespace
