// The card configuration dialog's rules: the window derived from the masters' starts, what each
// card type fixes and disables, the address texts, and the refusals of the detail panel with
// their text numbers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kd_text_file.h"
#include "varnet/config2_dlg.h"

namespace {

// The fixture holds the English texts and a message hook that records the text and caption of each
// refusal, so tests compare against text numbers instead of showing boxes.
struct Config2DlgTest : ::testing::Test {
  TKDTextFile texts{DNC_VARNET_LANG_DIR "/dncvarnet.ENG"};
  std::vector<std::string> messages;
  std::vector<std::string> captions;

  // The hook captures the fixture, not dlg, so it stays valid after the returned dialog has been
  // copied or moved out.
  TConfig2Dlg Make(const TVarnetCardConfig& values) {
    TConfig2Dlg dlg(values, &texts);
    dlg.SetMessage([this](const std::string& text, const std::string& caption) {
      messages.push_back(text);
      captions.push_back(caption);
    });
    return dlg;
  }
};

struct StartCase {
  const char* name;
  uint32_t usePages, latchOffset;
  uint32_t start1, start2;  // chosen in this order
  uint32_t memAddress, memRange;
};

// Maps a start to its index in kStartChoices; any start not in the list maps to kOtherChoice,
// whose typed text supplies the value.
int ChoiceOf(uint32_t start) {
  for (size_t i = 0; i < TConfig2Dlg::kStartChoices.size(); ++i) {
    if (TConfig2Dlg::kStartChoices[i] == start) return static_cast<int>(i);
  }
  return TConfig2Dlg::kOtherChoice;
}

TEST_F(Config2DlgTest, TheWindowFollowsTheMastersStarts) {
  const StartCase cases[] = {
      // 0xD8000 - 0xD0800 + 2048 = 0x8000
      {"two masters, the higher first", 0, 0x6000, 0xD8000, 0xD0800, 0xD0800, 0x8000},
      {"two masters in order", 0, 0x6000, 0xD0000, 0xD0800, 0xD0000, 0x1000},
      {"one master", 0, 0x6000, 0xD8800, 0, 0xD8800, 0x800},
      {"master 2 alone", 0, 0x6000, 0, 0xD8000, 0xD8000, 0x800},
      // 0x800 raised to the latch's two bytes: 0x6000 + 2
      {"one master paged", 1, 0x6000, 0xD0000, 0, 0xD0000, 0x6002},
      // 0xD8800 - 0xD0000 + 2048 = 0x9000 already holds the latch at 0x6000
      {"two masters paged", 1, 0x6000, 0xD0000, 0xD8800, 0xD0000, 0x9000},
      {"a typed start", 0, 0x6000, 0xC8000, 0, 0xC8000, 0x800},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    TVarnetCardConfig v;
    v.UsePages = c.usePages;
    v.LatchOffset = c.latchOffset;
    v.Varnet1Start = 0x12345;  // neither choice, so both choices below change something
    v.Varnet2Start = 0x23456;
    TConfig2Dlg dlg = Make(v);
    // The text 0xC8000 matters only when master 1's start is not in the list, as in the
    // typed-start case.
    dlg.ChooseMasterStart(0, ChoiceOf(c.start1), "0xC8000");
    dlg.ChooseMasterStart(1, ChoiceOf(c.start2));
    EXPECT_EQ(dlg.Values().MemAddress, c.memAddress);
    EXPECT_EQ(dlg.Values().MemRange, c.memRange);
  }
}

TEST_F(Config2DlgTest, NoMasterLeavesTheWindowAndAnOtherTextThatIsNoNumberKeepsTheStart) {
  TVarnetCardConfig v;
  v.MemAddress = 0xC0000;
  v.MemRange = 0x4000;
  v.Varnet1Start = 0xD0000;
  TConfig2Dlg dlg = Make(v);
  // A text that is no number keeps the start at 0xD0000, and since nothing changed the window is
  // not derived.
  dlg.ChooseMasterStart(0, TConfig2Dlg::kOtherChoice, "D8000x");
  EXPECT_EQ(dlg.Values().Varnet1Start, 0xD0000u);
  EXPECT_EQ(dlg.Values().MemRange, 0x4000u) << "no change, no derivation";
  // The first choice clears master 1 to 0. With no master left, MemAddress and MemRange stay as
  // they are.
  dlg.ChooseMasterStart(0, 0);
  EXPECT_EQ(dlg.Values().Varnet1Start, 0u);
  EXPECT_EQ(dlg.Values().MemAddress, 0xC0000u);
  EXPECT_EQ(dlg.Values().MemRange, 0x4000u);
  // Spaces and lower case are accepted, and a typed start that is in the list selects that choice,
  // here index 4.
  dlg.ChooseMasterStart(1, TConfig2Dlg::kOtherChoice, " 0xd8800 ");
  EXPECT_EQ(dlg.Values().Varnet2Start, 0xD8800u);
  EXPECT_EQ(dlg.MasterChoice(1), 4);
  // Decimal text is accepted too; 0xC8000 is not in the list, so the choice stays at "other". None
  // of these texts is refused.
  dlg.ChooseMasterStart(1, TConfig2Dlg::kOtherChoice, "819200");  // 0xC8000 in decimal
  EXPECT_EQ(dlg.Values().Varnet2Start, 0xC8000u);
  EXPECT_EQ(dlg.MasterChoice(1), TConfig2Dlg::kOtherChoice);
  EXPECT_TRUE(messages.empty());
}

TEST_F(Config2DlgTest, AddressTexts) {
  EXPECT_EQ(TConfig2Dlg::AddressText(0xD0000), "  0xD0000");
  EXPECT_EQ(TConfig2Dlg::AddressText(0xD8800), "  0xD8800");
  // The address is always five hex digits after two spaces, with leading zeros, and 0 shows as
  // "---".
  EXPECT_EQ(TConfig2Dlg::AddressText(0x8000), "  0x08000");
  EXPECT_EQ(TConfig2Dlg::AddressText(0), "  ---");
}

// The values start out fitting none of the cards. Built-in overwrites all ten values with its
// fixed layout; ISA then switches paging off and derives a 0x800 window from master 1 at 0xD0000;
// PCI disables both the masters and the details but keeps the window.
TEST_F(Config2DlgTest, EachCardSetsAndDisablesItsPart) {
  TVarnetCardConfig v;
  v.MemAddress = 0xC8000;
  v.MemRange = 0x1000;
  v.UsePages = 1;
  v.LatchOffset = 0x100;
  v.Varnet1Start = 0xC8000;
  v.Varnet2Start = 0xC8800;
  v.UseChecksum = 1;
  v.DpRamCheckEnable = 1;
  TConfig2Dlg dlg = Make(v);

  dlg.ChooseCard(TVarnetCard::BuiltIn);
  TVarnetCardConfig builtIn;  // the controller's card: its fixed layout, no options
  builtIn.MemAddress = 0xD0000;
  builtIn.MemRange = 0x8000;
  builtIn.UsePages = 1;
  builtIn.LatchOffset = 0x6000;
  builtIn.IsIsaCard = 0;
  builtIn.IsPciCard = 0;
  builtIn.Varnet1Start = 0xD0000;
  builtIn.Varnet2Start = 0;
  builtIn.UseChecksum = 0;
  builtIn.DpRamCheckEnable = 0;
  EXPECT_EQ(dlg.Values(), builtIn);
  EXPECT_EQ(dlg.Card(), TVarnetCard::BuiltIn);
  EXPECT_FALSE(dlg.MasterChoicesEnabled());
  EXPECT_TRUE(dlg.DetailEnabled());

  dlg.ChooseCard(TVarnetCard::Isa);  // no pages, the window derived from the one master
  EXPECT_EQ(dlg.Values().IsIsaCard, 1u);
  EXPECT_EQ(dlg.Values().IsPciCard, 0u);
  EXPECT_EQ(dlg.Values().UsePages, 0u);
  EXPECT_EQ(dlg.Values().MemAddress, 0xD0000u);
  EXPECT_EQ(dlg.Values().MemRange, 0x800u);
  EXPECT_TRUE(dlg.MasterChoicesEnabled());
  EXPECT_TRUE(dlg.DetailEnabled());

  dlg.ChooseCard(TVarnetCard::Pci);
  EXPECT_EQ(dlg.Values().IsIsaCard, 0u);
  EXPECT_EQ(dlg.Values().IsPciCard, 1u);
  EXPECT_EQ(dlg.Card(), TVarnetCard::Pci);
  EXPECT_FALSE(dlg.MasterChoicesEnabled());
  EXPECT_FALSE(dlg.DetailEnabled());
  EXPECT_EQ(dlg.Values().MemAddress, 0xD0000u) << "the PCI card keeps the window values";
}

struct DetailCase {
  const char* name;
  enum { Start, Length, Offset } field;
  const char* text;
  // 0 means the text is accepted; 0xFFFF means the text is not a number and is refused without any
  // message.
  uint16_t refusal;  // 0: accepted
};

// Every case gets a fresh dialog, so neither an accepted value nor a restored one carries over
// into the next case.
TEST_F(Config2DlgTest, TheDetailPanelRefusesWithItsTextAndKeepsTheOldValue) {
  // Master 1 at 0xD0000, master 2 at 0xD8000, window 0xD0000 + 0x8800, latch on at 0x6000.
  TVarnetCardConfig v;
  v.MemAddress = 0xD0000;
  v.MemRange = 0x8800;
  v.UsePages = 1;
  v.IsIsaCard = 1;
  v.LatchOffset = 0x6000;
  v.Varnet1Start = 0xD0000;
  v.Varnet2Start = 0xD8000;
  // In the 0x8800 window, an offset of 0x87FE leaves the latch's two bytes inside, while 0x8800
  // does not. A start of 0xD0800 would leave master 1 at 0xD0000 outside the window. A length of
  // 0x8800 ends exactly at 0xD8800, the end of master 2's area.
  const DetailCase cases[] = {
      {"offset at the window's end", DetailCase::Offset, "0x8800", kTextLatchOutsideWindow},
      {"offset inside", DetailCase::Offset, "0x87FE", 0},
      {"start above master 1", DetailCase::Start, "0xD0800", kTextStartAboveMaster1},
      {"start below both", DetailCase::Start, "0xC8000", 0},
      {"start at master 1", DetailCase::Start, "0xD0000", 0},
      // 0xD0000 + 0x800 reaches 0xD0800: exactly master 1's area, short of master 2's
      {"length short of master 2", DetailCase::Length, "0x800", kTextWindowShortOfMaster2},
      {"length one short of master 2", DetailCase::Length, "0x87FF", kTextWindowShortOfMaster2},
      {"length exactly master 2's end", DetailCase::Length, "0x8800", 0},
      {"not a number", DetailCase::Length, "lang", 0xFFFF},
  };
  for (const DetailCase& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    TConfig2Dlg dlg = Make(v);
    bool ok = false;
    switch (c.field) {
      case DetailCase::Start: ok = dlg.SetWindowStart(c.text); break;
      case DetailCase::Length: ok = dlg.SetWindowLength(c.text); break;
      case DetailCase::Offset: ok = dlg.SetLatchOffset(c.text); break;
    }
    if (c.refusal == 0) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(messages.empty());
      // An accepted field must hold exactly the number the text parses to.
      const uint32_t typed = *TConfig2Dlg::ParseNumber(c.text);
      const uint32_t now = c.field == DetailCase::Start    ? dlg.Values().MemAddress
                           : c.field == DetailCase::Length ? dlg.Values().MemRange
                                                           : dlg.Values().LatchOffset;
      EXPECT_EQ(now, typed);
      continue;
    }
    EXPECT_FALSE(ok);
    // After a refusal every value equals the given values, not only the field that was edited.
    EXPECT_EQ(dlg.Values(), v) << "the old value stays";
    if (c.refusal == 0xFFFF) {
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], texts[c.refusal]);
    // Every refusal carries text 75, the dialog's caption, as its caption.
    EXPECT_EQ(captions[0], texts[75]);
  }
}

// Here master 1 lies above master 2. A start of 0xD0800 is below master 1 but above master 2 at
// 0xD0000, so it is refused with the master-2 text.
TEST_F(Config2DlgTest, WindowStartAboveMaster2AndLengthShortOfMaster1OrTheLatch) {
  TVarnetCardConfig v;
  v.MemAddress = 0xC8000;
  v.MemRange = 0x10800;
  v.UsePages = 0;
  v.Varnet1Start = 0xD8000;
  v.Varnet2Start = 0xD0000;
  TConfig2Dlg dlg = Make(v);
  EXPECT_FALSE(dlg.SetWindowStart("0xD0800"));  // below master 1, above master 2
  // 0xC8000 + 0x10000 = 0xD8000: master 1's area lies outside
  EXPECT_FALSE(dlg.SetWindowLength("0x10000"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], texts[kTextStartAboveMaster2]);
  EXPECT_EQ(messages[1], texts[kTextWindowShortOfMaster1]);

  // One master, latch on: 0x800 holds the master but not the latch at 0x6000.
  TVarnetCardConfig p;
  p.UsePages = 1;
  p.MemRange = 0x6002;
  TConfig2Dlg paged = Make(p);
  messages.clear();
  EXPECT_FALSE(paged.SetWindowLength("0x6001"));
  ASSERT_EQ(messages.size(), 1u);
  // 0x6001 cannot hold the latch's two bytes at 0x6000, which need 0x6002, and this is refused
  // with the same text as a window that falls short of master 2.
  EXPECT_EQ(messages[0], texts[kTextWindowShortOfMaster2]);
  EXPECT_TRUE(paged.SetWindowLength("0x6002"));
}

// Switching the latch on with an offset of 0x6000, outside the 0x800 window, moves the offset to
// 0x800 - 2 = 0x7FE, the last place that keeps both bytes inside. Switching it off keeps the moved
// offset, and an offset already inside, such as 0x400, is left alone.
TEST_F(Config2DlgTest, TurningTheLatchOnBringsTheOffsetIntoTheWindow) {
  TVarnetCardConfig v;
  v.UsePages = 0;
  v.MemRange = 0x800;
  v.LatchOffset = 0x6000;
  TConfig2Dlg dlg = Make(v);
  dlg.SetLatch(true);
  EXPECT_EQ(dlg.Values().UsePages, 1u);
  EXPECT_EQ(dlg.Values().LatchOffset, 0x7FEu);
  dlg.SetLatch(false);
  EXPECT_EQ(dlg.Values().UsePages, 0u);
  EXPECT_EQ(dlg.Values().LatchOffset, 0x7FEu);
  TVarnetCardConfig inside = v;
  inside.LatchOffset = 0x400;
  TConfig2Dlg kept = Make(inside);
  kept.SetLatch(true);
  EXPECT_EQ(kept.Values().LatchOffset, 0x400u);
}

TEST_F(Config2DlgTest, TextsAndTheDetailPanel) {
  TConfig2Dlg dlg = Make(TVarnetCardConfig());
  const std::pair<TConfig2Text, const char*> expected[] = {
      {TConfig2Text::Caption, "Configure Varnet card"}, {TConfig2Text::IsaCard, "ISA card"},
      {TConfig2Text::BuiltInCard, "ControlJ5"},         {TConfig2Text::PciCard, "PCI card"},
      {TConfig2Text::Master1Label, "Master 1 at"},      {TConfig2Text::Master2Label, "Master 2 at"},
      {TConfig2Text::OkBtn, "OK"},                      {TConfig2Text::CancelBtn, "Cancel"},
      {TConfig2Text::DetailBtn, "Details"},             {TConfig2Text::DpRamGroup, "DP-RAM"},
      {TConfig2Text::WindowStart, "Window start"},      {TConfig2Text::WindowLength, "Window length"},
      {TConfig2Text::LatchGroup, "Latch"},              {TConfig2Text::LatchCheck, "Paged through the latch"},
      {TConfig2Text::LatchOffset, "Latch offset"},      {TConfig2Text::MasterGroup, "Bus masters"},
      {TConfig2Text::Address1, "Master 1"},             {TConfig2Text::Address2, "Master 2"},
  };
  // Each control's label comes from the English text file through the logic's Text.
  for (const auto& [control, text] : expected) EXPECT_EQ(dlg.Text(control), text);
  EXPECT_FALSE(dlg.DetailVisible());
  // ToggleDetail flips the panel's visibility, which starts out hidden.
  dlg.ToggleDetail();
  EXPECT_TRUE(dlg.DetailVisible());
  dlg.ToggleDetail();
  EXPECT_FALSE(dlg.DetailVisible());
  // Ok with nothing chosen returns the values exactly as they were given.
  EXPECT_EQ(dlg.Ok(), TVarnetCardConfig()) << "nothing chosen: the values as given";
}

}  // namespace
