// The card configuration: the card type, the reading rule of the two keys (three values taken
// only together), writing both keys, and the window derived from the masters' starts.
#include "varnet/card_config.h"

#include <gtest/gtest.h>

#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"

namespace {

// The card type comes from two flags, and PCI wins whenever it is set; with neither ISA nor PCI
// set the card is the built-in one. MasterAreaOffset is a master's distance from the window start,
// for example 0xD0800 - 0xD0000 = 0x800.
TEST(VarnetCardConfig, CardTypeAndMasterOffsets) {
  TVarnetCardConfig c;
  EXPECT_EQ(CardType(c), TVarnetCard::Isa) << "the defaults are an ISA card";
  c.IsIsaCard = 0;
  EXPECT_EQ(CardType(c), TVarnetCard::BuiltIn);
  c.IsPciCard = 1;
  EXPECT_EQ(CardType(c), TVarnetCard::Pci);
  c.IsIsaCard = 1;
  EXPECT_EQ(CardType(c), TVarnetCard::Pci) << "PCI wins over ISA";
  EXPECT_EQ(MasterAreaOffset(0xD0800, 0xD0000), 0x800);
  EXPECT_EQ(MasterAreaOffset(0xD8000, 0xD0800), 0x7800);
}

// A case lists the DWORD values to write into each key before reading, together with the
// configuration expected back; an empty list leaves that key uncreated.
struct ReadCase {
  const char* what;
  std::vector<std::pair<const char*, uint32_t>> service;  // DWORD values of the service key
  std::vector<std::pair<const char*, uint32_t>> server;
  TVarnetCardConfig expected;
};

// Builds the defaults and changes only the listed fields through member pointers, so each case
// names just what differs from the defaults.
TVarnetCardConfig With(std::initializer_list<std::pair<uint32_t TVarnetCardConfig::*, uint32_t>> changes) {
  TVarnetCardConfig c;
  for (const auto& [field, value] : changes) c.*field = value;
  return c;
}

using C = TVarnetCardConfig;

TEST(VarnetCardConfig, ReadingRule) {
  // In the paged case without IsIsaCard, the card reads as built-in and the stored Varnet2Start is
  // dropped. In the server key, any nonzero value reads as 1, so IsPciCard 7 comes back as 1.
  const ReadCase cases[] = {
      {"no keys: the defaults", {}, {}, TVarnetCardConfig{}},
      {"window alone: master 1 at the window, ISA as it has no pages",
       {{"MemAddress", 0xD8000}, {"MemRange", 0x1000}},
       {},
       With({{&C::MemAddress, 0xD8000}, {&C::MemRange, 0x1000}, {&C::Varnet1Start, 0xD8000}})},
      {"paged window without IsIsaCard: the built-in card, no master 2",
       {{"MemAddress", 0xD8000}, {"UsePages", 1}, {"Varnet2Start", 0xD0800}},
       {},
       With({{&C::MemAddress, 0xD8000}, {&C::UsePages, 1}, {&C::IsIsaCard, 0}, {&C::Varnet1Start, 0xD8000}})},
      {"two of the three are not enough",
       {{"IsIsaCard", 1}, {"Varnet1Start", 0xD0800}, {"MemAddress", 0xD0000}},
       {},
       With({{&C::Varnet1Start, 0xD0000}})},
      {"all three together",
       {{"MemAddress", 0xD0800}, {"MemRange", 0x8000}, {"IsIsaCard", 1}, {"Varnet1Start", 0xD8000},
        {"Varnet2Start", 0xD0800}},
       {},
       With({{&C::MemAddress, 0xD0800}, {&C::MemRange, 0x8000}, {&C::Varnet1Start, 0xD8000},
             {&C::Varnet2Start, 0xD0800}})},
      {"server key: booleans as 0 or 1",
       {},
       {{"IsPciCard", 7}, {"UseChecksum", 0}, {"DpRamCheckEnable", 1}},
       With({{&C::IsPciCard, 1}, {&C::UseChecksum, 0}, {&C::DpRamCheckEnable, 1}})},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTestNamespace ns;
    // A key is created only when its list has values, so the reader also meets keys that do not
    // exist at all.
    for (const auto& [key, values] : {std::pair{kMemDriverServiceKey, &c.service}, std::pair{kVarnetServerKey, &c.server}}) {
      if (values->empty()) continue;
      TRegistrySettings reg;
      ASSERT_EQ(reg.OpenKey(key, true), ERROR_SUCCESS);
      for (const auto& [name, value] : *values) ASSERT_EQ(reg.WriteDword(name, value), ERROR_SUCCESS);
    }
    TVarnetCardConfig read;
    // Reading succeeds even when neither key exists; the fields that are not found keep their
    // defaults.
    EXPECT_EQ(ReadVarnetCardConfig(read), ERROR_SUCCESS);
    EXPECT_EQ(read, c.expected);
  }
}

TEST(VarnetCardConfig, WrittenKeysReadBackAndHoldBooleansAsBooleans) {
  ScopedTestNamespace ns;
  const TVarnetCardConfig written{0xD0000, 0x8000, 1, 0x6000, 0, 0, 0xD0000, 0, 0, 1};
  ASSERT_EQ(WriteVarnetCardConfig(written), ERROR_SUCCESS);
  TVarnetCardConfig read;
  // UseChecksum is set to 1 beforehand, so an equal result shows that the stored 0 replaced it
  // rather than being skipped.
  read.UseChecksum = 1;
  ASSERT_EQ(ReadVarnetCardConfig(read), ERROR_SUCCESS);
  EXPECT_EQ(read, written);

  TRegistrySettings service;
  ASSERT_EQ(service.OpenKeyReadOnly(kMemDriverServiceKey), ERROR_SUCCESS);
  uint32_t v = 0;
  EXPECT_TRUE(service.ReadDwordValue("MemRange", v));
  EXPECT_EQ(v, 0x8000u);
  EXPECT_TRUE(service.ReadBool("UsePages"));
  TRegistrySettings server;
  ASSERT_EQ(server.OpenKeyReadOnly(kVarnetServerKey), ERROR_SUCCESS);
  EXPECT_FALSE(server.ReadBool("IsPciCard", true));
  EXPECT_TRUE(server.ReadBool("DpRamCheckEnable"));
  // The window values are written only into the driver's service key.
  EXPECT_FALSE(server.ValueExists("MemAddress")) << "the window belongs to the driver's key";
}

TEST(VarnetCardConfig, WritingOnlyTheChangesLeavesTheOtherValuesAsTheyAreInTheStore) {
  ScopedTestNamespace ns;
  const TVarnetCardConfig read;  // the defaults, as read from keys that do not exist
  // Nothing changed: no key is created.
  ASSERT_EQ(WriteVarnetCardConfig(read, &read), ERROR_SUCCESS);
  TRegistrySettings probe;
  EXPECT_FALSE(probe.KeyExists(kMemDriverServiceKey));
  EXPECT_FALSE(probe.KeyExists(kVarnetServerKey));

  // An administrator sets MemRange meanwhile; the program changed UseChecksum and Varnet2Start.
  {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(kMemDriverServiceKey, true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteDword("MemRange", 0x1000), ERROR_SUCCESS);
  }
  // Only UseChecksum and Varnet2Start differ from the earlier read. MemRange is therefore not
  // written, which keeps the administrator's 0x1000, and the unchanged MemAddress and IsPciCard
  // never appear in the store.
  TVarnetCardConfig now = read;
  now.UseChecksum = 0;
  now.Varnet2Start = 0xD0800;
  ASSERT_EQ(WriteVarnetCardConfig(now, &read), ERROR_SUCCESS);
  TRegistrySettings service, server;
  ASSERT_EQ(service.OpenKeyReadOnly(kMemDriverServiceKey), ERROR_SUCCESS);
  uint32_t v = 0;
  EXPECT_TRUE(service.ReadDwordValue("MemRange", v));
  EXPECT_EQ(v, 0x1000u) << "the administrator's value stays";
  EXPECT_TRUE(service.ReadDwordValue("Varnet2Start", v));
  EXPECT_EQ(v, 0xD0800u);
  EXPECT_FALSE(service.ValueExists("MemAddress"));
  ASSERT_EQ(server.OpenKeyReadOnly(kVarnetServerKey), ERROR_SUCCESS);
  EXPECT_FALSE(server.ReadBool("UseChecksum", true));
  EXPECT_FALSE(server.ValueExists("IsPciCard"));
}

// The window runs from the lower start to the end of the higher master's 2048-byte area; with
// paging it is raised to cover the latch offset plus its two bytes. For example, 0xD0000 and
// 0xD8000 give 0xD8000 - 0xD0000 + 0x800 = 0x8800, which already holds 0x6002, so it stays.
TEST(VarnetCardConfig, WindowFollowsTheMasterStarts) {
  struct Case {
    const char* what;
    uint32_t start1, start2, usePages, latch;
    uint32_t memAddress, memRange;
  };
  const Case cases[] = {
      // 0xD8000 - 0xD0800 + 2048 = 0x7800 + 0x800
      {"two masters, the higher first", 0xD8000, 0xD0800, 0, 0x6000, 0xD0800, 0x8000},
      {"two masters side by side", 0xD0000, 0xD0800, 0, 0x6000, 0xD0000, 0x1000},
      {"master 1 only", 0xD8800, 0, 0, 0x6000, 0xD8800, 2048},
      {"master 2 only", 0, 0xD0800, 0, 0x6000, 0xD0800, 2048},
      {"paged: up to the latch's two bytes", 0xD0000, 0, 1, 0x6000, 0xD0000, 0x6002},
      {"paged, latch inside the window", 0xD0000, 0xD8000, 1, 0x6000, 0xD0000, 0x8800},
      {"no master: unchanged", 0, 0, 1, 0x6000, 0xC0000, 0x1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVarnetCardConfig config;
    // The window is preset to values that no case derives, so the no-master case can show that
    // they stay as they were.
    config.MemAddress = 0xC0000;
    config.MemRange = 0x1234;
    config.Varnet1Start = c.start1;
    config.Varnet2Start = c.start2;
    config.UsePages = c.usePages;
    config.LatchOffset = c.latch;
    DeriveVarnetWindow(config);
    EXPECT_EQ(config.MemAddress, c.memAddress);
    EXPECT_EQ(config.MemRange, c.memRange);
  }
}

}  // namespace
