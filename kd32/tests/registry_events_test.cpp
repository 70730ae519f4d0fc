// Registry exports on the settings store, and events and waits on the kernel objects. The test
// checks through platform/'s own calls what the library wrote.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kd32/kd32.h"
#include "platform/registry.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

// Each test gets its own ScopedTestNamespace member, built before the test body runs and destroyed
// after it, so every test starts from a fresh copy of what the namespace covers.
class Registry : public ::testing::Test {
 protected:
  ScopedTestNamespace ns;
};

TEST_F(Registry, CreateSetQueryDelete) {
  KD32_HKEY key = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(p32RegCreateKeyEx(KD32_HKEY_LOCAL_MACHINE, "SOFTWARE\\KdTest\\App", nullptr, 0, 0xF003F,
                              nullptr, &key, &disposition), 0);
  EXPECT_EQ(disposition, 1u);  // REG_CREATED_NEW_KEY
  // Read as a little-endian 32-bit value these bytes are 0x12345678; the memcmp further down
  // checks that the same four bytes come back in the same order.
  const uint8_t dword[4] = {0x78, 0x56, 0x34, 0x12};
  ASSERT_EQ(p32RegSetValueEx(key, "Timeout", REG_DWORD, dword, 4), 0);
  const char* text = "C:\\KD\\BIN";
  // The length counts the terminating zero: "C:\KD\BIN" has 9 characters, so 10 bytes are stored.
  ASSERT_EQ(p32RegSetValueEx(key, "Path", REG_SZ, reinterpret_cast<const uint8_t*>(text),
                             static_cast<uint32_t>(std::strlen(text) + 1)), 0);
  KD32_HKEY again = nullptr;
  // The same path in lower case opens the key made above instead of creating a second one, so key
  // names compare without regard to case.
  ASSERT_EQ(p32RegCreateKeyEx(KD32_HKEY_LOCAL_MACHINE, "software\\kdtest\\app", nullptr, 0, 0xF003F,
                              nullptr, &again, &disposition), 0);
  EXPECT_EQ(disposition, 2u);  // REG_OPENED_EXISTING_KEY
  EXPECT_EQ(p32RegCloseKey(again), 0);

  // The store holds what was written, seen from platform/.
  HKEY check = nullptr;
  // This reads back through platform's own RegOpenKeyExA and RegQueryValueExA rather than the p32
  // exports, so it checks what the library put in the store.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\KdTest\\App", 0, KEY_READ, &check), 0);
  DWORD type = 0, size = 4;
  uint8_t got[16];
  ASSERT_EQ(RegQueryValueExA(check, "Timeout", nullptr, &type, got, &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(0, std::memcmp(got, dword, 4));
  RegCloseKey(check);

  uint32_t t = 0, s = sizeof got;
  ASSERT_EQ(p32RegQueryValueEx(key, "Path", &t, got, &s), 0);
  EXPECT_EQ(t, REG_SZ);
  EXPECT_EQ(s, std::strlen(text) + 1);
  EXPECT_STREQ(reinterpret_cast<char*>(got), text);
  // A 3-byte buffer cannot take the 10 stored bytes: the call returns 234 and still writes the
  // size that would be needed into s.
  s = 3;
  EXPECT_EQ(p32RegQueryValueEx(key, "Path", &t, got, &s), 234);  // ERROR_MORE_DATA
  EXPECT_EQ(s, std::strlen(text) + 1);
  ASSERT_EQ(p32RegDeleteValue(key, "Path"), 0);
  // Once the value is deleted, the query reports 2.
  EXPECT_EQ(p32RegQueryValueEx(key, "Path", &t, got, &s), 2);

  // The default value of a sub key, as the older calls see it.
  ASSERT_EQ(p32RegSetValue(key, "Sub", REG_SZ, "hello", 0), 0);
  char value[16];
  int32_t vsize = sizeof value;
  ASSERT_EQ(p32RegQueryValue(key, "Sub", value, &vsize), 0);
  EXPECT_STREQ(value, "hello");
  EXPECT_EQ(vsize, 6);
  // Only REG_SZ is accepted here; a DWORD type is refused with 87.
  EXPECT_EQ(p32RegSetValue(key, "Sub", REG_DWORD, "x", 1), 87);

  KD32_HKEY parent = nullptr;
  ASSERT_EQ(p32RegOpenKey(KD32_HKEY_LOCAL_MACHINE, "SOFTWARE\\KdTest", &parent), 0);
  // App still holds the sub key Sub, so the delete is refused with 5 and App stays until Sub is
  // gone.
  EXPECT_EQ(p32RegDeleteKey(parent, "App"), 5) << "a key with sub keys stays";
  ASSERT_EQ(p32RegDeleteKey(key, "Sub"), 0);
  EXPECT_EQ(p32RegCloseKey(key), 0);
  ASSERT_EQ(p32RegDeleteKey(parent, "App"), 0);
  KD32_HKEY gone = nullptr;
  EXPECT_EQ(p32RegOpenKeyEx(parent, "App", 0, KEY_READ, &gone), 2);
  EXPECT_EQ(p32RegCloseKey(parent), 0);
}

TEST_F(Registry, RootsAndBadHandles) {
  // Closing the predefined root reports success and leaves it usable: the open further down still
  // goes through KD32_HKEY_LOCAL_MACHINE.
  EXPECT_EQ(p32RegCloseKey(KD32_HKEY_LOCAL_MACHINE), 0);
  // The cast through int32_t sign-extends 0x80000001 to the full pointer width, as a 32-bit handle
  // value would be widened on a 64-bit host.
  const KD32_HKEY currentUser = reinterpret_cast<KD32_HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001u)));
  KD32_HKEY key = nullptr;
  EXPECT_EQ(p32RegOpenKey(currentUser, "Software", &key), 6) << "the store has no other root";
  EXPECT_EQ(p32RegCreateKey(currentUser, "Software", &key), 6);
  int local = 0;
  // The address of a local int is no handle of this library, so closing it fails with 6.
  EXPECT_EQ(p32RegCloseKey(&local), 6);
  EXPECT_EQ(p32RegOpenKey(KD32_HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", &key), 2);
  // A failed open leaves the output handle null, not unchanged.
  EXPECT_EQ(key, nullptr);
}

// Same per-test ScopedTestNamespace arrangement as the Registry fixture.
class Events : public ::testing::Test {
 protected:
  ScopedTestNamespace ns;
};

TEST_F(Events, CreateWaitResetAndClose) {
  // Manual reset (1), not signalled at first (0), named; a last error of 0 shows the event was
  // made fresh rather than found.
  KD32_HANDLE ev = p32CreateEvent(nullptr, 1, 0, "KdTestEvent");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(p32GetLastError(), 0u);
  EXPECT_EQ(p32WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

  // Another party signals it by name.
  HANDLE other = OpenEventA(EVENT_MODIFY_STATE, false, "KdTestEvent");
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(SetEvent(other));
  EXPECT_EQ(p32WaitForSingleObject(ev, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(p32WaitForSingleObject(ev, 0), WAIT_OBJECT_0) << "manual reset stays signalled";
  ASSERT_EQ(p32ResetEvent(ev), 1);
  EXPECT_EQ(p32WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

  // A second create under the same name gives a handle to the existing event and reports 183; the
  // SetEvent through other that follows is seen through same.
  KD32_HANDLE same = p32CreateEvent(nullptr, 1, 0, "KdTestEvent");
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(p32GetLastError(), 183u);  // ERROR_ALREADY_EXISTS
  ASSERT_TRUE(SetEvent(other));
  EXPECT_EQ(p32WaitForSingleObject(same, 0), WAIT_OBJECT_0);
  CloseHandle(other);

  EXPECT_EQ(p32CloseHandle(same), 1);
  EXPECT_EQ(p32CloseHandle(ev), 1);
  // Both handles are closed, so ev is stale: waiting on it gives WAIT_FAILED with 6, and reset and
  // close report 0.
  EXPECT_EQ(p32WaitForSingleObject(ev, 0), WAIT_FAILED);
  EXPECT_EQ(p32GetLastError(), 6u);
  EXPECT_EQ(p32ResetEvent(ev), 0);
  EXPECT_EQ(p32CloseHandle(ev), 0);

  // Auto reset (0), signalled at first (1), unnamed: the first wait consumes the signal and the
  // second times out.
  KD32_HANDLE autoReset = p32CreateEvent(nullptr, 0, 1, nullptr);
  ASSERT_NE(autoReset, nullptr);
  EXPECT_EQ(p32WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
  EXPECT_EQ(p32WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT) << "taken by the first wait";
  EXPECT_EQ(p32CloseHandle(autoReset), 1);

  int local = 0;
  EXPECT_EQ(p32WaitForSingleObject(&local, 0), WAIT_FAILED) << "not a handle of this library";
  EXPECT_EQ(p32GetLastError(), 6u);
}

}  // namespace
