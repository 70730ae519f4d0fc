// Module numbers, IPv4 addresses and Ids as text: the parsers with their edge cases and the
// formatters. Numbers are written as CNC * 256 + axis, addresses by their bytes (field k of the
// dotted quad in bits 8k..8k+7).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "udp/module_data_base.h"
#include "udp/record_cursor.h"

namespace {

constexpr uint32_t Ip(uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3) {
  return f0 | (f1 << 8) | (f2 << 16) | (f3 << 24);
}

struct NameCase {
  const char* text;
  bool ok;
  uint16_t number;
};

TEST(ModuleText, ParseModuleName) {
  const NameCase cases[] = {
      {"c2a5", true, 2 * 256 + 5},
      {"C2A5", true, 2 * 256 + 5},
      {"517", true, 2 * 256 + 5},  // 517 = 0x0205
      {"C2", false, 0},            // no 'A'
      {"A7", true, 7},             // no 'C': CNC 0
      {"C1A128", false, 0},        // axis below 128
      {"C1A127", true, 256 + 127},
      {"C255A0", true, 255 * 256},
      {"C256A0", false, 0},        // CNC below 256
      {"C01A002", true, 256 + 2},  // leading zeros
      {"A3C1", true, 256 + 3},     // cut at both letters, whatever their order
      {"  C1A2", true, 256 + 2},   // text before the 'C' is not looked at
      {"0", true, 0},
      {"127", true, 127},
      {"128", false, 0},           // bit 7 set, and no 'A'
      {"65407", true, 0xFF7F},     // the largest plain number
      {"65408", false, 0},         // above it
      {"99999999999999999999", false, 0},
      {"C99999999999999999999A1", false, 0},
      {"", false, 0},
      {"CA5", false, 0},           // empty CNC digits
      {"C1A", false, 0},           // empty axis digits
      {"C1A2X", false, 0},
      {"C1 A2", false, 0},
      {"C1A2 ", false, 0},
      {"C+1A2", false, 0},
      {"-5", false, 0},
  };
  for (const NameCase& c : cases) {
    uint16_t number = 0xBEEF;
    EXPECT_EQ(ParseModuleName(c.text, number), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(number, c.ok ? c.number : 0xBEEF) << '"' << c.text << '"';
  }
}

TEST(ModuleText, FormatModuleName) {
  const std::pair<uint16_t, const char*> cases[] = {
      {2 * 256 + 5, "C2A5"}, {0, "C0A0"}, {0xFF7F, "C255A127"}, {256 + 128, "C1A128"},
      {0xFFFF, "C255A255"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(FormatModuleName(number), text);
}

TEST(ModuleText, ModuleNumberOfMasksTheAxisFlag) {
  EXPECT_EQ(ModuleNumberOf(1, 3), 256 + 3);
  EXPECT_EQ(ModuleNumberOf(1, 0x83), 256 + 3);
  EXPECT_EQ(ModuleNumberOf(255, 0xFF), 255 * 256 + 127);
  EXPECT_EQ(ModuleNumberOf(0, 0), 0);
}

struct IpCase {
  const char* text;
  bool ok;
  uint32_t address;
};

TEST(ModuleText, ParseIpAddress) {
  const IpCase cases[] = {
      {"192.168.0.7", true, Ip(192, 168, 0, 7)},
      {"10.0..5", true, Ip(10, 0, 0, 5)},  // an empty field reads as 0
      {"...", true, 0},
      {"1.2.3.", true, Ip(1, 2, 3, 0)},
      {"10.0.0", false, 0},                 // fewer than three dots
      {"0192.0168.0100.020", true, Ip(192, 168, 100, 20)},  // 18 characters
      {"0192.00168.0100.020", true, Ip(192, 168, 100, 20)}, // 19 characters
      {"00192.00168.0100.020", false, 0},   // 20 characters
      {"255.255.255.255", true, 0xFFFFFFFFu},
      {"256.0.0.1", false, 0},
      {"1.2.3.256", false, 0},
      {"1.2.3.4.5", false, 0},              // the fourth field runs to the end
      {"1.2.3.-4", false, 0},
      {"1.2.3. 4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"a.b.c.d", false, 0},
      {"", false, 0},
  };
  for (const IpCase& c : cases) {
    uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(ParseIpAddress(c.text, address), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(address, c.ok ? c.address : 0xDEADBEEF) << '"' << c.text << '"';
  }
}

TEST(ModuleText, FormatIpAddressLowestByteFirst) {
  const std::pair<uint32_t, const char*> cases[] = {
      {Ip(192, 168, 0, 7), "192.168.0.7"},
      {0x04030201u, "1.2.3.4"},
      {0, "0.0.0.0"},
      {0xFFFFFFFFu, "255.255.255.255"},
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(FormatIpAddress(address), text);
}

TEST(ModuleText, ParseModuleId) {
  const struct {
    const char* text;
    bool ok;
    uint8_t id;
  } cases[] = {
      {"0", true, 0},    {"127", true, 127}, {"007", true, 7},  {"128", false, 0},
      {"255", false, 0}, {"", false, 0},     {"-1", false, 0},  {"+1", false, 0},
      {"1a", false, 0},  {" 5", false, 0},   {"99999999999", false, 0},
  };
  for (const auto& c : cases) {
    uint8_t id = 0xAA;
    EXPECT_EQ(ParseModuleId(c.text, id), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(id, c.ok ? c.id : 0xAA) << '"' << c.text << '"';
  }
}

TEST(ModuleText, FormatModuleId) {
  EXPECT_EQ(FormatModuleId(0), "0");
  EXPECT_EQ(FormatModuleId(5), "5");
  EXPECT_EQ(FormatModuleId(127), "127");
  EXPECT_EQ(FormatModuleId(255), "255");
}

TEST(ModuleText, DecimalToInt32) {
  const struct {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},
      {"300", true, 300},
      {"+12", true, 12},
      {"-1", true, -1},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"x", false, 0},
      {"1 2", false, 0},
      {" 1", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    int32_t v = 77;
    EXPECT_EQ(DecimalToInt32(c.text, v), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.ok ? c.value : 77) << '"' << c.text << '"';
  }
}

}  // namespace
