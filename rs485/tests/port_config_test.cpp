// The port dialogs' rules against ports a test offers: which port is preselected, which one loses
// the driver, what OK writes as the driver's port, and the serial service's dependency.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/kd_text_file.h"
#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"
#include "rs485/driver_port.h"
#include "rs485/port_config_form.h"
#include "rs485/rs485_server.h"
#include "rs485/serial_device_manager.h"

namespace {

namespace fs = std::filesystem;

// Port source with a fixed list. Every Enumerate call hands back the same ports together with the
// stored error code, so a failing enumeration still delivers ports and only the code signals the
// failure.
class TFixedPorts : public TSerialPortSource {
 public:
  // The error defaults to 0, the Win32 success code.
  explicit TFixedPorts(std::vector<TSerialPortEntry> ports, int32_t error = 0) : mPorts(std::move(ports)), mError(error) {}
  int32_t Enumerate(std::vector<TSerialPortEntry>& ports) override {
    // Replaces whatever the caller's vector held, so repeated enumerations never accumulate
    // entries.
    ports = mPorts;
    return mError;
  }

 private:
  std::vector<TSerialPortEntry> mPorts;
  int32_t mError;
};

// Builds two empty files and a symlink to the first in a temporary directory named after the test
// namespace. The ports the tests offer are therefore real filesystem paths, and the link reaches
// the same file as port A under another name.
class PortConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // create_directories does not fail on an existing directory, and TearDown removes the whole
    // tree again.
    fs::create_directories(mDir);
    mA = (mDir / "ttyA").string();
    mB = (mDir / "ttyB").string();
    // Only the files' existence matters: the link made next must point at an existing file.
    for (const std::string& p : {mA, mB}) WriteText(p, "");
    mLinkToA = (mDir / "by-id-A").string();
    // This link is offered later as a third port beside A, so that one device appears under two
    // paths.
    fs::create_symlink(mA, mLinkToA);
  }
  // Removes the files and the link together with the directory.
  void TearDown() override { fs::remove_all(mDir); }
  // On failure the ASSERT returns only from this void helper, not from the calling test, so the
  // test goes on with a missing file.
  static void WriteText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // The port stored as controller for the DNC COM service, read back through ReadController.
  static std::string Controller() { return ReadController(kDncComServiceName); }
  // The serial service's dependency list as stored (a multi-string), its entries joined by ','.
  static std::string SerialDependency() {
    // The key path is the services key with the serial service's name appended directly. A missing
    // key gives "<no key>", which is kept apart from "" (key present but value absent).
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kDriverServicesKey) + kSerialServiceName).c_str(), 0, KEY_READ,
                      &key) != ERROR_SUCCESS) {
      return "<no key>";
    }
    // The buffer is zeroed and size is in/out: it goes in as the capacity of 256 and comes back as
    // the byte count actually stored.
    uint8_t data[256] = {};
    DWORD type = 0, size = sizeof data;
    const LONG rc = RegQueryValueExA(key, "DependOnService", nullptr, &type, data, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return "";
    std::string text;
    // Each NUL becomes a comma. For example, "A\0B\0\0" turns into "A,B,," and the trimming below
    // leaves "A,B".
    for (DWORD i = 0; i < size; ++i) text += data[i] ? static_cast<char>(data[i]) : ',';
    while (!text.empty() && text.back() == ',') text.pop_back();
    return text;
  }

  // mNs must stay declared before mDir, because members initialise in declaration order and mDir's
  // initializer already calls mNs.Prefix().
  ScopedTestNamespace mNs;
  fs::path mDir = fs::temp_directory_path() / (mNs.Prefix() + "-ports");
  std::string mA, mB, mLinkToA;
  // The language texts, looked up by number; mTexts[81] is the first entry of the port form.
  TKDTextFile mTexts{DNC_RS485_LANG_DIR "/dnc485.ENG"};
};

TEST_F(PortConfig, OnlyAcceptedPortsAreListedByTheirNames) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> extra;
    bool listed;
  };
  // Built-in ids are listed in either case. The USB port is listed only when the extra list names
  // its id, even in lower case. An extra driver entry does not accept a port with a different
  // driver, and a port without ids is never listed, even when the extra list names a built-in id.
  const Case cases[] = {
      {{"*PNP0501"}, {}, true},
      {{"*pnp0501"}, {}, true},  // compared upper-cased
      {{"MF\\S2S_SERIAL_CARD_B"}, {}, true},
      {{"USB:0403:6001", "DRIVER:ftdi_sio"}, {}, false},
      {{"USB:0403:6001", "DRIVER:ftdi_sio"}, {"usb:0403:6001"}, true},
      {{"DRIVER:serial8250"}, {"DRIVER:ftdi_sio"}, false},
      {{}, {"*PNP0501"}, false},
  };
  for (const Case& c : cases) {
    // Each case offers a single port, so Count can only be 0 or 1.
    TFixedPorts ports({{mA, "Port A", c.ids}});
    TKdSerialDeviceManager manager(ports, c.extra, kDncComServiceName);
    // The first id is streamed into the failure message so a failing case can be told apart.
    EXPECT_EQ(manager.Count(), c.listed ? 1 : 0) << (c.ids.empty() ? "" : c.ids[0]);
    if (c.listed) {
      EXPECT_EQ(manager.Item(0)->friendlyName, "Port A");
    }
  }
}

TEST_F(PortConfig, AFailedEnumerationMakesNoValidForm) {
  // The port itself is acceptable; only the error code should make the manager fail.
  TFixedPorts failing({{mA, "Port A", {"*PNP0501"}}}, ERROR_GEN_FAILURE);
  TKdSerialDeviceManager manager(failing, {}, kDncComServiceName);
  int32_t code = 0;
  // GetLastError returns true when an enumeration error was recorded, and hands out its code.
  EXPECT_TRUE(manager.GetLastError(code));
  EXPECT_EQ(code, static_cast<int32_t>(ERROR_GEN_FAILURE));
  EXPECT_FALSE(TW2kConfigForm(manager, &mTexts).IsValid());
  // A successful enumeration with no ports at all also leaves the form invalid.
  TFixedPorts none({});
  TKdSerialDeviceManager empty(none, {}, kDncComServiceName);
  EXPECT_FALSE(TW2kConfigForm(empty, &mTexts).IsValid()) << "no port: message 85 instead of the form";
}

TEST_F(PortConfig, TheFirstBoundPortIsPreselectedAndAFurtherOneLosesTheDriver) {
  // Port A is bound before the manager enumerates.
  ASSERT_TRUE(WriteController(kDncComServiceName, mA));
  // Port A, then the same device under a link.
  TFixedPorts ports({{mB, "Port B", {"*PNP0501"}}, {mA, "Port A", {"*PNP0501"}}, {mLinkToA, "Link A", {"*PNP0501"}}});
  TKdSerialDeviceManager manager(ports, {}, kDncComServiceName);
  ASSERT_EQ(manager.Count(), 3);
  // Before the form exists, both A and its link report the driver.
  EXPECT_TRUE(manager.Item(1)->driverInstalled);
  EXPECT_TRUE(manager.Item(2)->driverInstalled);
  // Building the form changes the manager's entries: it preselects the first bound port and takes
  // the driver off the later one.
  TW2kConfigForm form(manager, &mTexts);
  ASSERT_TRUE(form.IsValid());
  // The form's first item is text 81, followed by the ports in enumeration order. Index 2 is
  // therefore Port A, the first bound port.
  EXPECT_EQ(form.Items(), (std::vector<std::string>{mTexts[81], "Port B", "Port A", "Link A"}));
  EXPECT_EQ(form.ItemIndex(), 2);
  EXPECT_TRUE(manager.Item(1)->driverInstalled);
  EXPECT_FALSE(manager.Item(2)->driverInstalled) << "the second loses the driver";
  EXPECT_EQ(Controller(), mA) << "the first keeps it";
}

TEST_F(PortConfig, OkMovesReleasesOrKeepsTheDriver) {
  struct Case {
    const char* name;
    bool boundAtStart;  // port A holds the driver
    int choice;         // 0 none, 1 A, 2 B
    std::string controller;
    std::string dependency;
  };
  // The expected dependency is the service name when a port is bound and "" when the driver is
  // released. "<no key>" means the serial service's key was never created, because nothing was
  // written.
  const Case cases[] = {
      {"move from A to B", true, 2, "B", kDncComServiceName},
      {"no port: released, bound nowhere", true, 0, kNoController, ""},
      {"unchanged: nothing written", true, 1, "A", "<no key>"},
      {"from none to A", false, 1, "A", kDncComServiceName},
  };
  for (const Case& c : cases) {
    // The fixture's namespace stays alive, but each case writes and reads in this inner one, so no
    // binding leaks from one case into the next.
    ScopedTestNamespace ns;  // a fresh settings store per case
    if (c.boundAtStart) {
      // Binds A by writing UseController straight under the service key, without going through
      // WriteController.
      TRegistrySettings reg;
      ASSERT_EQ(reg.OpenKey(std::string(kDriverServicesKey) + kDncComServiceName, true), ERROR_SUCCESS);
      ASSERT_EQ(reg.WriteString("UseController", mA), ERROR_SUCCESS);
    }
    TFixedPorts ports({{mA, "Port A", {"*PNP0501"}}, {mB, "Port B", {"*PNP0501"}}});
    TKdSerialDeviceManager manager(ports, {}, kDncComServiceName);
    TW2kConfigForm form(manager, &mTexts);
    // Choice indexes follow the item order: 0 is the text entry, 1 is A and 2 is B.
    form.SetItemIndex(c.choice);
    int busy = 0;
    // The counter rises on each on and falls on each off, so 0 afterwards means every busy cursor
    // was switched off again.
    form.SetBusyCursor([&](bool on) { busy += on ? 1 : -1; });
    form.OKBtnClick();
    // Both values start as the opposite of what is expected, so Result has to set each of them.
    bool reboot = true, done = false;
    form.Result(reboot, done);
    EXPECT_TRUE(done) << c.name;
    EXPECT_FALSE(reboot) << c.name;
    EXPECT_EQ(busy, 0) << c.name << ": the cursor is restored";
    // The letters are mapped to the fixture's paths; kNoController is compared as it stands.
    const std::string expected = c.controller == "A" ? mA : c.controller == "B" ? mB : c.controller;
    EXPECT_EQ(Controller(), expected) << c.name;
    EXPECT_EQ(SerialDependency(), c.dependency) << c.name;
  }
}

TEST_F(PortConfig, SetControllerWritesThePortTheEventLogKeyAndTheDependency) {
  // Only SetController of this server is used.
  T485Server server(nullptr, nullptr, "/opt/dnc/BIN/dnc485");
  // With "COM2" as the current port, the item list is "----" followed by COM1 to COM4. Index 2 is
  // therefore COM2.
  TConfigDlg dialog("COM2", kDncComServiceName, k485ServerName, &mTexts);
  EXPECT_EQ(dialog.Items(), (std::vector<std::string>{"----", "COM1", "COM2", "COM3", "COM4"}));
  EXPECT_EQ(dialog.ItemIndex(), 2);
  // A port that is not among the listed names preselects index 0, the "----" entry.
  EXPECT_EQ(TConfigDlg("/dev/ttyS7", kDncComServiceName, k485ServerName, &mTexts).ItemIndex(), 0);
  ASSERT_TRUE(server.SetController(dialog.SelectedPort()));
  EXPECT_EQ(Controller(), "COM2");
  EXPECT_EQ(SerialDependency(), kDncComServiceName);
  TRegistrySettings log;
  ASSERT_EQ(log.OpenKeyReadOnly("SYSTEM\\CurrentControlSet\\services\\EventLog\\System\\KD_485COM"), ERROR_SUCCESS);
  EXPECT_EQ(log.ReadString("EventMessageFile"), "%SystemRoot%\\system32\\drivers\\KDDNCCOM.SYS");
  // The default of -1 tells a missing value apart from a stored one.
  EXPECT_EQ(log.ReadInteger("TypesSupportetd", -1), 7);

  // Choosing "----" stores that text as controller. SerialDependency gives "" whether the value is
  // empty or missing, so both pass this check.
  dialog.SetItemIndex(0);
  ASSERT_TRUE(server.SetController(dialog.SelectedPort()));
  EXPECT_EQ(Controller(), "----");
  EXPECT_EQ(SerialDependency(), "") << "\"----\" clears the dependency";
}

// COMn maps to /dev/ttyS(n-1) regardless of case: COM1 gives ttyS0 and com12 gives ttyS11. "----"
// yields "", COM100 comes back unchanged, and device paths pass through as given.
TEST(ControllerPort, NamesAndPaths) {
  EXPECT_EQ(ControllerPortPath("COM1"), "/dev/ttyS0");
  EXPECT_EQ(ControllerPortPath("com12"), "/dev/ttyS11");
  EXPECT_EQ(ControllerPortPath("----"), "");
  EXPECT_EQ(ControllerPortPath("COM100"), "COM100");
  EXPECT_EQ(ControllerPortPath("/dev/ttyUSB0"), "/dev/ttyUSB0");
  // The name must map to the given path; "----" names no port, not even the empty path.
  EXPECT_TRUE(ControllerNamesPort("COM1", "/dev/ttyS0"));
  EXPECT_FALSE(ControllerNamesPort("----", ""));
}

}  // namespace
