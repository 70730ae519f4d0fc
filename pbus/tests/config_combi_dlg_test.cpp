// The Profibus configuration dialog's rules without a window: the card start and the window it
// moves, the refusals of the window fields (texts 106 and 108), the controller's own card, the
// device library page with the boards it reports, and what OK hands back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kd_text_file.h"
#include "pbus/config_combi_dlg.h"

namespace {

using TPage = TConfigCombiDialog::TPage;

// Builds a card configuration from its four values, with IsIsaCard true unless a case passes
// false, as the controller's card layout does; the tables below compare whole cards built this way
// against what the dialog holds.
TPBusCardConfig Card(int32_t memAddress, int32_t memRange, int32_t profiBusStart, bool isa = true) {
  TPBusCardConfig c;
  c.MemAddress = memAddress;
  c.MemRange = memRange;
  c.ProfiBusStart = profiBusStart;
  c.IsIsaCard = isa;
  return c;
}

// Two boards present: 1 at 0xD8000 with interrupt 5, 3 at 0xCA000 without one.
TCifBoardInfo TwoBoards() {
  // Boards 0 and 2 stay as default entries, so the library page is expected to show them as absent
  // rows with "---" and disabled buttons.
  TCifBoardInfo info;
  info.driverVersion = "V1.2 sim";
  info.boards[1] = {1, true, 0xD8000, 5};
  info.boards[3] = {3, true, 0xCA000, 0};
  return info;
}

// Every dialog made here reads the English language file and sends its refusals into refused
// instead of showing them, so a test can check the exact text that was raised.
class ConfigCombi : public ::testing::Test {
 protected:
  TKDTextFile texts{DNC_PBUS_LANG_DIR "/dncpbus2.ENG"};
  std::vector<std::string> refused;

  // The sink captures the fixture, not the dialog, so returning d by value keeps the sink working.
  // The boards are moved into the dialog. A refusal raised under any caption other than the
  // dialog's own fails at the point where it is raised.
  TConfigCombiDialog Make(const TPBusCardConfig& card, std::optional<TCifBoardInfo> boards = std::nullopt,
                          bool useCifdev = true, uint16_t board = 0) {
    TConfigCombiDialog d(useCifdev, board, std::move(boards), card, &texts);
    d.SetMessage([this](const std::string& text, const std::string& caption) {
      refused.push_back(text);
      EXPECT_EQ(caption, "Configure Profibus card");  // text 75
    });
    return d;
  }
};

// A start maps to a combo item: 0 to "none", each of the three fixed addresses to its item, and
// any other value, such as 0xCC800, to item 4 "other". Item 4 is the only one whose start edit is
// enabled. Edit texts are padded as two blanks, 0x and five hex digits.
TEST_F(ConfigCombi, OpeningSelectsTheItemOfTheCardStart) {
  const struct {
    int32_t start;
    int item;
    const char* edit;
  } cases[] = {{0, 0, "  ---"}, {0xD0000, 1, "  0xD0000"}, {0xD2000, 2, "  0xD2000"}, {0xD4000, 3, "  0xD4000"},
               {0xD6000, 4, "  0xD6000"}, {0xCC800, 4, "  0xCC800"}};
  // A fresh dialog for each case, so no case's choice can carry over into the next.
  for (const auto& c : cases) {
    TConfigCombiDialog d = Make(Card(0xD2000, 8192, c.start));
    EXPECT_EQ(d.PBusStartChoice(), c.item) << std::hex << c.start;
    EXPECT_EQ(d.PBusStartEditText(), c.edit);
    EXPECT_EQ(d.PBusStartEditEnabled(), c.item == 4);
  }
  EXPECT_EQ(Make(Card(0xD2000, 8192, 0)).DpStartEditText(), "  0xD2000") << "two blanks, 0x, five digits";
}

// Every case starts from a window at 0xCC000 of 0x8000 bytes with the card at 0xD2000. Choosing a
// start moves MemAddress onto it and sets MemRange to 8192; for example item 3 gives 0xD4000 for
// both the start and MemAddress. Item 0 only clears the start and leaves the window. For item 4
// the typed text may be hex with 0x or decimal with blanks: 876544 is 0xD6000. Text that does not
// parse changes nothing.
TEST_F(ConfigCombi, ChoosingACardStartMovesTheWindowOntoIt) {
  const struct {
    const char* what;
    int item;
    const char* typed;
    int32_t start, memAddress, memRange;
  } cases[] = {
      {"0xD4000", 3, "", 0xD4000, 0xD4000, 8192},
      {"0xD0000", 1, "", 0xD0000, 0xD0000, 8192},
      {"none: the window stays", 0, "", 0, 0xCC000, 0x8000},
      {"user-defined 0xD6000", 4, "0xD6000", 0xD6000, 0xD6000, 8192},
      {"user-defined, decimal", 4, " 876544 ", 0xD6000, 0xD6000, 8192},
      {"user-defined text that does not parse keeps everything", 4, "D6000h", 0xD2000, 0xCC000, 0x8000},
  };
  for (const auto& c : cases) {
    TConfigCombiDialog d = Make(Card(0xCC000, 0x8000, 0xD2000));
    d.PBusStartBoxChange(c.item, c.typed);
    EXPECT_EQ(d.Card().ProfiBusStart, c.start) << c.what;
    EXPECT_EQ(d.Card().MemAddress, c.memAddress) << c.what;
    EXPECT_EQ(d.Card().MemRange, c.memRange) << c.what;
  }
  EXPECT_TRUE(refused.empty());
}

// The exit handlers return whether the typed value was taken. The window may not begin above the
// card (text 106), and it must reach 8192 bytes past the card's start (text 108). With the card at
// 0xD4000 and the window at 0xD2000 the length must be at least 0x2000 + 8192 = 0x4000, so 16383
// is one byte short. With ProfiBusStart 0 any value is taken. An unparsable start is refused
// without a message. A padded "  0xD4000" parses like the edit's own text.
TEST_F(ConfigCombi, TheWindowMustHoldTheCard) {
  const struct {
    const char* what;
    TPBusCardConfig card;
    bool start;  // the start field, else the length field
    const char* text;
    bool taken;
    const char* message;  // nullptr: none
    int32_t memAddress, memRange;
  } cases[] = {
      {"start above the card: 106", Card(0xD4000, 8192, 0xD4000), true, "0xD6000", false,
       "The window must not begin above the Profibus card", 0xD4000, 8192},
      {"start below the card", Card(0xD4000, 8192, 0xD4000), true, "0xD2000", true, nullptr, 0xD2000, 8192},
      {"start at the card", Card(0xD2000, 0x4000, 0xD4000), true, "  0xD4000", true, nullptr, 0xD4000, 0x4000},
      {"no card: any start", Card(0xD2000, 8192, 0), true, "0xD6000", true, nullptr, 0xD6000, 8192},
      {"start that does not parse", Card(0xD2000, 8192, 0xD4000), true, "window", false, nullptr, 0xD2000, 8192},
      {"length short of the card's end: 108", Card(0xD2000, 0x4000, 0xD4000), false, "0x2000", false,
       "The window must reach 8192 bytes past the Profibus card's start", 0xD2000, 0x4000},
      {"length one byte short: 108", Card(0xD2000, 0x4000, 0xD4000), false, "16383", false,
       "The window must reach 8192 bytes past the Profibus card's start", 0xD2000, 0x4000},
      {"length exactly to the card's end", Card(0xD2000, 0x8000, 0xD4000), false, "0x4000", true, nullptr, 0xD2000,
       0x4000},
      {"no card: any length", Card(0xD2000, 8192, 0), false, "0x800", true, nullptr, 0xD2000, 0x800},
  };
  // refused belongs to the fixture and spans the loop, so it is emptied for each case.
  for (const auto& c : cases) {
    refused.clear();
    TConfigCombiDialog d = Make(c.card);
    EXPECT_EQ(c.start ? d.DpStartEditExit(c.text) : d.DpLenEditExit(c.text), c.taken) << c.what;
    if (c.message) {
      EXPECT_EQ(refused, std::vector<std::string>{c.message}) << c.what;
    } else {
      EXPECT_TRUE(refused.empty()) << c.what;
    }
    EXPECT_EQ(d.Card().MemAddress, c.memAddress) << c.what;
    EXPECT_EQ(d.Card().MemRange, c.memRange) << c.what;
  }
}

// CJ5BtnClick sets a fixed layout: a window at 0xD0000 of 0x8000 bytes, the card at 0xD4000, not
// ISA. The start box is disabled while it shows item 3. IsaBtnClick enables the box again and
// applies item 3's rule once more, so the window moves onto 0xD4000 with 8192 bytes. OK then hands
// back exactly the card the dialog holds.
TEST_F(ConfigCombi, TheControllersCardHasOneLayout) {
  TConfigCombiDialog d = Make(Card(0xD2000, 8192, 0xD2000));
  d.CJ5BtnClick();
  EXPECT_EQ(d.Card(), Card(0xD0000, 0x8000, 0xD4000, false));
  EXPECT_FALSE(d.PBusStartBoxEnabled());
  EXPECT_EQ(d.PBusStartChoice(), 3);
  // Back to the ISA card: the chosen item's rule again.
  d.IsaBtnClick();
  EXPECT_TRUE(d.PBusStartBoxEnabled());
  EXPECT_EQ(d.Card(), Card(0xD4000, 8192, 0xD4000, true));
  EXPECT_EQ(d.OkBtnClick().card, d.Card());
}

// Board 3 is configured and present, so the library page opens with its button checked. A present
// board's row shows 0x with eight hex digits and its interrupt, or "none" for interrupt 0.
// Clicking an absent board leaves the check where it was. Clicking a present one moves it, and OK
// returns that board with the library in use.
TEST_F(ConfigCombi, TheLibraryPageShowsTheBoards) {
  TConfigCombiDialog d = Make(Card(0xD2000, 8192, 0), TwoBoards(), true, 3);
  ASSERT_TRUE(d.CifPageVisible());
  EXPECT_EQ(d.CifdevConfDrvText(), "V1.2 sim");
  const struct {
    const char* name;
    const char* address;
    const char* irq;
    bool enabled;
  } rows[] = {{"Board 0", "---", "---", false},
              {"Board 1", "0x000D8000", "5", true},
              {"Board 2", "---", "---", false},
              {"Board 3", "0x000CA000", "none", true}};  // text 114
  for (int b = 0; b < 4; ++b) {
    const TCifBoardRow row = d.BoardRow(b);
    EXPECT_EQ(row.name, rows[b].name);
    EXPECT_EQ(row.address, rows[b].address) << b;
    EXPECT_EQ(row.irq, rows[b].irq) << b;
    EXPECT_EQ(row.enabled, rows[b].enabled) << b;
  }
  EXPECT_EQ(d.ActivePage(), TPage::CifDev);
  EXPECT_EQ(d.CheckedBoard(), 3);
  d.BoardButtonClick(2);  // absent: cannot be chosen
  EXPECT_EQ(d.CheckedBoard(), 3);
  d.BoardButtonClick(1);
  EXPECT_EQ(d.OkBtnClick(), (TConfigCombiResult{Card(0xD2000, 8192, 0), true, 1}));
}

// What OK stores: the library only when its page is the active one; the board of the checked
// button, or the one configured when none is.
TEST_F(ConfigCombi, OkStoresThePageAndTheBoard) {
  const struct {
    const char* what;
    std::optional<TCifBoardInfo> boards;
    bool useCifdev;
    uint16_t board;
    std::optional<TPage> switchTo;
    bool pageVisible;
    bool storedUseCifdev;
    uint16_t storedBoard;
  } cases[] = {
      {"no library: no page, OK stores false", std::nullopt, true, 0, std::nullopt, false, false, 0},
      {"no library: the page cannot be chosen", std::nullopt, true, 2, TPage::CifDev, false, false, 2},
      {"library in use, board present", TwoBoards(), true, 1, std::nullopt, true, true, 1},
      {"library in use, configured board absent: kept", TwoBoards(), true, 2, std::nullopt, true, true, 2},
      {"library not in use: the DP-RAM page", TwoBoards(), false, 1, std::nullopt, true, false, 1},
      {"switched to the library", TwoBoards(), false, 3, TPage::CifDev, true, true, 3},
      {"switched to the DP-RAM", TwoBoards(), true, 1, TPage::DpRam, true, false, 1},
  };
  // No field is edited, so OK must hand back the opening card in every case. Without board
  // information, SetActivePage(CifDev) cannot show the hidden page, and the configured board
  // number passes through unchanged.
  for (const auto& c : cases) {
    TConfigCombiDialog d = Make(Card(0xD2000, 8192, 0xD2000), c.boards, c.useCifdev, c.board);
    EXPECT_EQ(d.CifPageVisible(), c.pageVisible) << c.what;
    if (c.switchTo) d.SetActivePage(*c.switchTo);
    const TConfigCombiResult r = d.OkBtnClick();
    EXPECT_EQ(r.useCifdev, c.storedUseCifdev) << c.what;
    EXPECT_EQ(r.boardNumber, c.storedBoard) << c.what;
    EXPECT_EQ(r.card, Card(0xD2000, 8192, 0xD2000)) << c.what;
  }
}

// Captions, sheet names and combo items are looked up by id or index in the language file, so
// these strings hold only for dncpbus2.ENG.
TEST_F(ConfigCombi, TextsComeFromTheLanguageFile) {
  TConfigCombiDialog d = Make(Card(0xD2000, 8192, 0));
  EXPECT_EQ(d.Text(TConfigCombiText::Caption), "Configure Profibus card");
  EXPECT_EQ(d.Text(TConfigCombiText::CifDevSheet), "Device library");
  EXPECT_EQ(d.PBusStartItemText(0), "none");
  EXPECT_EQ(d.PBusStartItemText(4), "other");
  EXPECT_EQ(d.BoardRow(2).name, "Board 2");
}

}  // namespace
