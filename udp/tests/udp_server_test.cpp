// TUdpServer without traffic: defaults and the registry values read at construction, the Init
// results, applying new settings (registry, host list reload), and the UDP trace switch.
#include "udp/udp_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/dnc_server.h"
#include "platform/registry.h"
#include "platform/tests/test_support.h"
#include "platform/udp_socket.h"
#include "udp/tests/udp_test_files.h"

namespace {

// The first octet goes in the low byte: Ip(127, 0, 0, 1) is 0x0100007F.
constexpr uint32_t Ip(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3) {
  return f0 | (f1 << 8) | (f2 << 16) | (f3 << 24);
}

// The key the server reads when Make passes no other.
constexpr const char* kKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_UDP_DNC_SERVER";

// The stored size counts the terminating NUL, matching the image Sz builds. An ASSERT here returns
// only from the helper.
void PutString(const char* name, const std::string& text, const char* key = kKey) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, key, &h), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

// The bytes are written low first whatever the host order, so 250 is stored as FA 00 00 00.
void PutDword(const char* name, uint32_t value, const char* key = kKey) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, key, &h), ERROR_SUCCESS);
  const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  ASSERT_EQ(RegSetValueExA(h, name, 0, REG_DWORD, data, 4), ERROR_SUCCESS);
  RegCloseKey(h);
}

// A value as stored: its type and bytes.
struct Stored {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  // Two Stored values compare equal only if both the type and every byte match.
  bool operator==(const Stored&) const = default;
};

// The first query only asks for the size; the second fills the buffer. A missing key or value
// yields REG_NONE with no bytes.
Stored Get(const char* name) {
  Stored s;
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &h) != ERROR_SUCCESS) return s;
  DWORD size = 0;
  if (RegQueryValueExA(h, name, nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
    s.data.resize(size);
    RegQueryValueExA(h, name, nullptr, &s.type, s.data.data(), &size);
  }
  RegCloseKey(h);
  return s;
}

// Sz("ab") gives REG_SZ with bytes 'a', 'b', 0, the form PutString and the server store.
Stored Sz(const std::string& text) {
  Stored s{REG_SZ, std::vector<uint8_t>(text.begin(), text.end())};
  s.data.push_back(0);
  return s;
}

// Bytes are given low first: 0x6201 is Dword(0x01, 0x62, 0, 0).
Stored Dword(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) { return {REG_DWORD, {b0, b1, b2, b3}}; }

class UdpServerTest : public ::testing::Test {
 protected:
  // If the temp directory could not be made, the test stops before any server is built.
  void SetUp() override { ASSERT_TRUE(mDir.Ok()); }

  // Each server takes the program path in mDir, so its default files resolve there; port 0 leaves
  // the choice of port to the socket layer.
  std::unique_ptr<TUdpServer> Make(const char* key = kKey) {
    TUdpLinkOptions link;
    link.LocalPort = 0;
    return std::make_unique<TUdpServer>(mProgram.c_str(), key, nullptr, link);
  }

  ScopedTestNamespace mNs;
  TempDir mDir;
  // mDir is declared before mProgram, so it is constructed first and can supply the path.
  std::string mProgram = mDir.Path("dncudp");
};

// With no registry values and no host file, every setting keeps its default.
TEST_F(UdpServerTest, Defaults) {
  auto s = Make();
  EXPECT_STREQ(s->GetServerName(), "KD_UDP_DNC_SERVER");
  EXPECT_EQ(s->GetSlotCount(), 4);
  EXPECT_EQ(s->GetDncTimeOut(), 1000u);
  EXPECT_EQ(s->GetHostFileName(), mDir.Path("KD_HOSTS.INI"));
  EXPECT_EQ(s->GetLoadResult(), 0) << "a missing host file is an empty list";
  bool mode = true;
  std::string text = "x";
  uint16_t port = 0;
  s->GetRoutingSettings(mode, text, port);
  EXPECT_FALSE(mode);
  EXPECT_EQ(text, "");
  // 25088 is 0x6200.
  EXPECT_EQ(port, 25088);
  // The address defaults to loopback even though the address text is empty.
  EXPECT_EQ(s->GetRoutingAddress(), Ip(127, 0, 0, 1));
  ASSERT_NE(s->GetSocket(), nullptr);
  EXPECT_TRUE(s->GetSocket()->IsOpen());
  ASSERT_NE(s->GetModuleList(), nullptr);
  EXPECT_EQ(s->GetModuleList()->GetCount(), 0);
  EXPECT_FALSE(s->UdpTraceActive());
  // The UDP trace file lies beside the program, apart from the DNC trace's file.
  EXPECT_EQ(s->UdpTraceFileName(), mDir.Path("TRACELOG.TXT"));
}

TEST_F(UdpServerTest, DefaultHostFileIsLoaded) {
  mDir.Write("KD_HOSTS.INI", "[C1A3]\nId=5\nIp=127.0.0.2\n");
  auto s = Make();
  uint32_t ip = 0;
  uint8_t id = 0;
  // The module number puts the CNC in the high byte and the axis in the low byte: C1A3 gives
  // 0x0103.
  ASSERT_TRUE(s->GetModuleList()->FindModule(0x0103, ip, id));
  EXPECT_EQ(ip, Ip(127, 0, 0, 2));
  EXPECT_EQ(id, 5);
}

// Values in the key replace the defaults, and the named host file is loaded instead of
// KD_HOSTS.INI.
TEST_F(UdpServerTest, RegistryValues) {
  const std::string hosts = mDir.Write("other.ini", "[C2A1]\nId=1\nIp=10.1.2.3\n");
  PutString("HostFileName", hosts);
  PutDword("DncTimeOut", 250);
  PutDword("EnableRoutingMode", 1);
  PutString("RoutingDestIp", "127.0.0.5");
  PutDword("RoutingDestPort", 0x12345);  // low 16 bits
  auto s = Make();
  EXPECT_EQ(s->GetHostFileName(), hosts);
  EXPECT_EQ(s->GetModuleList()->GetCount(), 1);
  EXPECT_EQ(s->GetDncTimeOut(), 250u);
  bool mode = false;
  std::string text;
  uint16_t port = 0;
  s->GetRoutingSettings(mode, text, port);
  EXPECT_TRUE(mode);
  EXPECT_EQ(text, "127.0.0.5");
  // 0x12345 keeps its low 16 bits, 0x2345.
  EXPECT_EQ(port, 0x2345);
  EXPECT_EQ(s->GetRoutingAddress(), Ip(127, 0, 0, 5));
}

struct RoutingIpCase {
  const char* text;
  uint32_t address;
};

// The address text is kept as written, while the address is resolved from a name or a dotted quad;
// if no lookup is possible, loopback stays.
TEST_F(UdpServerTest, RoutingAddressByNameOrDottedQuad) {
  const RoutingIpCase cases[] = {
      {"127.0.0.9", Ip(127, 0, 0, 9)},
      {"10.20.30.40", Ip(10, 20, 30, 40)},
      {"localhost", Ip(127, 0, 0, 1)},
      {"", Ip(127, 0, 0, 1)},  // no lookup possible: the default stays
  };
  for (const RoutingIpCase& c : cases) {
    SCOPED_TRACE(c.text);
    PutString("RoutingDestIp", c.text);
    auto s = Make();
    EXPECT_EQ(s->GetRoutingAddress(), c.address);
    bool mode;
    std::string text;
    uint16_t port;
    s->GetRoutingSettings(mode, text, port);
    // The text stays as written even when the address falls back to loopback.
    EXPECT_EQ(text, c.text);
  }
}

// Any non-zero DWORD turns routing on, including 0xFFFFFFFF.
TEST_F(UdpServerTest, EnableRoutingModeIsAnyNonZeroValue) {
  const struct {
    uint32_t value;
    bool mode;
  } cases[] = {{0, false}, {1, true}, {2, true}, {0xFFFFFFFF, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    PutDword("EnableRoutingMode", c.value);
    EXPECT_EQ(Make()->GetRoutingMode(), c.mode);
  }
}

// A string where a DWORD is expected, or the reverse, is ignored, and each default from the
// Defaults test remains.
TEST_F(UdpServerTest, ValuesOfTheWrongTypeKeepTheDefaults) {
  PutString("DncTimeOut", "250");
  PutString("EnableRoutingMode", "1");
  PutString("RoutingDestPort", "80");
  PutDword("HostFileName", 7);
  PutDword("RoutingDestIp", 7);
  auto s = Make();
  EXPECT_EQ(s->GetDncTimeOut(), 1000u);
  EXPECT_FALSE(s->GetRoutingMode());
  EXPECT_EQ(s->GetRoutingPort(), 25088);
  EXPECT_EQ(s->GetHostFileName(), mDir.Path("KD_HOSTS.INI"));
  EXPECT_EQ(s->GetRoutingAddress(), Ip(127, 0, 0, 1));
}

// A nullptr key falls back to kKey; a given key is read in its place.
TEST_F(UdpServerTest, TheGivenKeyIsRead) {
  const char* other = "SOFTWARE\\KELDOR\\DNC-Server\\ANOTHER";
  PutDword("DncTimeOut", 321, other);
  PutDword("DncTimeOut", 123);
  EXPECT_EQ(Make(other)->GetDncTimeOut(), 321u);
  // Each Make builds a new server, so both reads happen at construction.
  EXPECT_EQ(Make(nullptr)->GetDncTimeOut(), 123u) << "no key given: the server's own";
}

struct InitCase {
  const char* what;
  const char* hosts;
  int16_t init;
};

// Init returns the host file's load result, as named by each case: 0 for a good file and 11 to 14
// for the faults shown.
TEST_F(UdpServerTest, InitReportsTheHostFileLoad) {
  const InitCase cases[] = {
      {"good file", "[C1A1]\nId=0\nIp=10.0.0.1\n", 0},
      {"no Id", "[C1A1]\nIp=10.0.0.1\n", 11},
      {"bad address", "[C1A1]\nId=0\nIp=10.0.0\n", 12},
      {"bad module name", "[Spindel]\nId=0\nIp=10.0.0.1\n", 13},
      {"Id not a number", "[C1A1]\nId=x\nIp=10.0.0.1\n", 14},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.what);
    mDir.Write("KD_HOSTS.INI", c.hosts);
    auto s = Make();
    EXPECT_EQ(s->Init(), c.init);
    EXPECT_TRUE(s->IsInitialised()) << "the command list exists whatever the host file";
  }
}

// A server that cannot serve says why, naming the file, section, port or key; the status line and
// a service's log show this text.
TEST_F(UdpServerTest, AFailedStartNamesItsCause) {
  constexpr uint32_t kLoopback = 0x0100007F;
  // holder keeps a loopback port busy for the busy cases; LocalPort reads back the port chosen for
  // port 0.
  TUdpSocket holder;
  ASSERT_EQ(holder.Open(kLoopback, 0), 0);
  const std::string hosts = mDir.Path("KD_HOSTS.INI");
  // The holder is this process, so the reason names this program, cut to 15 characters, and this
  // pid.
  const std::string self = std::string(program_invocation_short_name).substr(0, 15) + " (pid " +
                           std::to_string(getpid()) + ")";
  struct Case {
    const char* what;
    const char* hostFile;  // null: none
    bool routing;
    bool busyPort;
    int16_t init;
    std::vector<std::string> reason;  // pieces the reason must hold; none: empty reason
  };
  const Case cases[] = {
      {"all well", "[C1A1]\nId=0\nIp=10.0.0.1\n", false, false, 0, {}},
      {"section without Id", "[C1A1]\nId=0\nIp=10.0.0.1\n[C1A2]\nIp=10.0.0.1\n", false, false, 11,
       {"host file " + hosts + " does not load: a section has no Id key", "(section [C1A2])"}},
      {"missing host file", nullptr, false, false, kInitNoHostFile,
       {"host file " + hosts + " does not exist", "HostFileName", kKey}},
      {"routing mode needs no host file", nullptr, true, false, 0, {}},
      {"busy port", "[C1A1]\nId=0\nIp=10.0.0.1\n", false, true, kInitSocketFailed,
       {"UDP port " + std::to_string(holder.LocalPort()) + " on 127.0.0.1 is already in use by " + self}},
      {"missing host file and busy port", nullptr, false, true, kInitNoHostFile,
       {"does not exist", "; UDP port " + std::to_string(holder.LocalPort())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass removes the host file first, so only the case's own text decides; removing a
    // missing file just fails quietly.
    std::remove(hosts.c_str());
    if (c.hostFile) mDir.Write("KD_HOSTS.INI", c.hostFile);
    // Rewritten on each pass, so no routing value carries over from an earlier case.
    PutDword("EnableRoutingMode", c.routing ? 1 : 0);
    TUdpLinkOptions link;
    link.LocalAddress = kLoopback;
    link.LocalPort = c.busyPort ? holder.LocalPort() : 0;
    TUdpServer server(mProgram.c_str(), kKey, nullptr, link);
    EXPECT_EQ(server.Init(), c.init);
    const std::string reason = server.InitFailureReason();
    // An empty reason is required only when the case lists no pieces; otherwise each piece must
    // appear in it.
    if (c.reason.empty()) {
      EXPECT_EQ(reason, "");
    }
    for (const std::string& piece : c.reason) EXPECT_NE(reason.find(piece), std::string::npos) << reason;
  }
}

// A value that cannot be parsed makes Init fail with kInitSettingsUnreadable instead of using the
// default, and the reason names the key.
TEST_F(UdpServerTest, SettingsThatCannotBeReadStopTheStartInsteadOfDefaults) {
  mDir.Write("KD_HOSTS.INI", "[C1A1]\nId=0\nIp=10.0.0.1\n");
  PutDword("DncTimeOut", 250);
  // The key's file, damaged by hand.
  const std::string file = RegistryRoot() + "/hkey_local_machine/software/keldor/dnc-server/kd_udp_dnc_server.reg";
  ASSERT_TRUE(std::ifstream(file).good()) << file;
  // Overwriting the file gives DncTimeOut a dword value that is not hex.
  std::ofstream(file) << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\KELDOR\\DNC-Server\\"
                         "KD_UDP_DNC_SERVER]\n\"DncTimeOut\"=dword:nonsense\n";
  auto s = Make();
  EXPECT_EQ(s->Init(), kInitSettingsUnreadable);
  const std::string reason = s->InitFailureReason();
  EXPECT_NE(reason.find(std::string("the settings under HKLM\\") + kKey + " cannot be read"), std::string::npos)
      << reason;
}

// The first server stays alive while a child process starts a second one. Its Init returns the
// base failure INIT_ERR_SHMEM instead of the host file's 11.
TEST_F(UdpServerTest, InitPassesABaseFailureOnUnchanged) {
  mDir.Write("KD_HOSTS.INI", "[C1A1]\nId=0\nIp=10.0.0.1\n");
  auto first = Make();
  ASSERT_EQ(first->Init(), INIT_OK);
  mDir.Write("KD_HOSTS.INI", "[C1A1]\nIp=10.0.0.1\n");  // would be 11
  pid_t child = ForkChild([&] {
    auto second = Make();
    return second->Init();
  });
  EXPECT_EQ(WaitChild(child), INIT_ERR_SHMEM);
}

TEST_F(UdpServerTest, ApplySettingsWritesTheRegistryAndReloads) {
  // DncTimeOut is not passed to ApplySettings, yet it is written back: 0x1234 is stored as 34 12
  // 00 00.
  PutDword("DncTimeOut", 0x1234);
  mDir.Write("KD_HOSTS.INI", "[C1A1]\nId=0\nIp=10.0.0.1\n");
  auto s = Make();
  const std::string hosts = mDir.Write("new.ini", "[C3A4]\nId=2\nIp=10.9.8.7\n");
  EXPECT_TRUE(s->ApplySettings(hosts.c_str(), true, "127.0.0.6", 0x6201));

  EXPECT_EQ(Get("HostFileName"), Sz(hosts));
  EXPECT_EQ(Get("DncTimeOut"), Dword(0x34, 0x12, 0, 0));
  EXPECT_EQ(Get("EnableRoutingMode"), Dword(1, 0, 0, 0));
  EXPECT_EQ(Get("RoutingDestIp"), Sz("127.0.0.6"));
  EXPECT_EQ(Get("RoutingDestPort"), Dword(0x01, 0x62, 0, 0));
  EXPECT_EQ(Get("ServerExeName"), Sz(mProgram)) << "the server registers itself";

  bool mode = false;
  std::string text;
  uint16_t port = 0;
  s->GetRoutingSettings(mode, text, port);
  EXPECT_TRUE(mode);
  EXPECT_EQ(text, "127.0.0.6");
  EXPECT_EQ(port, 0x6201);
  EXPECT_EQ(s->GetRoutingAddress(), Ip(127, 0, 0, 6));
  EXPECT_EQ(s->GetHostFileName(), hosts);

  uint32_t ip = 0;
  uint8_t id = 0;
  // After the reload, the old C1A1 entry is gone.
  EXPECT_FALSE(s->GetModuleList()->FindModule(0x0101, ip, id));
  ASSERT_TRUE(s->GetModuleList()->FindModule(0x0304, ip, id));
  EXPECT_EQ(ip, Ip(10, 9, 8, 7));
  EXPECT_EQ(id, 2);

  // A fresh server reads back what was applied.
  auto again = Make();
  EXPECT_EQ(again->GetHostFileName(), hosts);
  EXPECT_EQ(again->GetDncTimeOut(), 0x1234u);
  EXPECT_TRUE(again->GetRoutingMode());
  EXPECT_EQ(again->GetRoutingPort(), 0x6201);
  EXPECT_EQ(again->GetRoutingAddress(), Ip(127, 0, 0, 6));
}

// Switching back to standard mode writes the given empty address and port 0 as they are.
TEST_F(UdpServerTest, ApplySettingsBackToStandardMode) {
  PutDword("EnableRoutingMode", 1);
  PutString("RoutingDestIp", "127.0.0.8");
  auto s = Make();
  const std::string hosts = mDir.Write("h.ini", "");
  EXPECT_TRUE(s->ApplySettings(hosts.c_str(), false, "", 0));
  EXPECT_EQ(Get("EnableRoutingMode"), Dword(0, 0, 0, 0));
  EXPECT_EQ(Get("RoutingDestIp"), Sz(""));
  EXPECT_EQ(Get("RoutingDestPort"), Dword(0, 0, 0, 0));
  EXPECT_FALSE(s->GetRoutingMode());
  EXPECT_EQ(s->GetRoutingAddress(), Ip(127, 0, 0, 1)) << "an address that does not resolve";
}

TEST_F(UdpServerTest, ApplySettingsFailsWhenTheNewFileDoesNotLoad) {
  auto s = Make();
  const std::string hosts =
      mDir.Write("bad.ini", "[C1A1]\nId=1\nIp=10.0.0.1\n[C1A2]\nId=2\n[C1A3]\nId=3\nIp=10.0.0.3\n");
  // The second section has no Ip, so loading stops there and ApplySettings returns false.
  EXPECT_FALSE(s->ApplySettings(hosts.c_str(), false, "", 25088));
  EXPECT_EQ(Get("HostFileName"), Sz(hosts)) << "the name is written all the same";
  // The list keeps what loaded before the failing section; the rest is zero.
  ASSERT_EQ(s->GetModuleList()->GetCount(), 3);
  uint32_t ip = 0;
  uint8_t id = 0;
  EXPECT_TRUE(s->GetModuleList()->FindModule(0x0101, ip, id));
  EXPECT_FALSE(s->GetModuleList()->FindModule(0x0103, ip, id));
  EXPECT_EQ(s->GetLoadResult(), 0) << "Init still reports the start-up load";
}

// Starting the UDP trace creates TRACELOG.TXT beside the program; stopping it clears the switch.
TEST_F(UdpServerTest, UdpTraceSwitch) {
  auto s = Make();
  EXPECT_TRUE(s->StartUdpTrace());
  EXPECT_TRUE(s->UdpTraceActive());
  EXPECT_TRUE(FileExists(mDir.Path("TRACELOG.TXT")));
  s->StopUdpTrace();
  EXPECT_FALSE(s->UdpTraceActive());
  // The DNC command trace is another file and another switch.
  EXPECT_FALSE(s->IsTraceActive());
}

// The program path lies in a directory that does not exist, so TRACELOG.TXT cannot be created; the
// start fails and the switch stays off.
TEST_F(UdpServerTest, UdpTraceFailsWithoutItsDirectory) {
  TUdpLinkOptions link;
  link.LocalPort = 0;
  const std::string program = mDir.Path("missing/dncudp");
  TUdpServer s(program.c_str(), kKey, nullptr, link);
  EXPECT_FALSE(s.StartUdpTrace());
  EXPECT_FALSE(s.UdpTraceActive());
}

}  // namespace
