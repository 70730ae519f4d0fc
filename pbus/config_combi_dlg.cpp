// TConfigCombiDialog: the Profibus configuration dialog's rules on a copy of the card values and
// the library's board: the card kinds, the card's start and the window that must hold it, and
// the boards the library reports.

#include "pbus/config_combi_dlg.h"

#include <cstdio>

#include "core/about_box.h"
#include "core/kd_text_file.h"
#include "platform/win32.h"

// Each control's text number in the language file; Text searches this list and gives an empty text
// for a control it lacks.
const std::array<TConfigCombiTextIndex, 14> kConfigCombiTexts = {{
    {TConfigCombiText::Caption, 75},     {TConfigCombiText::IsaBtn, 76},       {TConfigCombiText::CJ5Btn, 77},
    {TConfigCombiText::PBusStartTxt, 78}, {TConfigCombiText::OkBtn, 80},       {TConfigCombiText::CancelBtn, 81},
    {TConfigCombiText::DpRamBox, 83},    {TConfigCombiText::DpStartText, 84},  {TConfigCombiText::DpLenText, 85},
    {TConfigCombiText::DpRamSheet, 88},  {TConfigCombiText::CifDevSheet, 89},  {TConfigCombiText::CifDrvLabel, 111},
    {TConfigCombiText::CifAddressLabel, 112}, {TConfigCombiText::CifIrqLabel, 113},
}};

namespace {

// The caption text number, the same one as the Caption entry; refusal boxes use it as their
// caption.
constexpr uint16_t kTextCaption = 75;
// The controller's own card: one fixed layout.
constexpr int32_t kCJ5MemAddress = 0xD0000, kCJ5MemRange = 0x8000, kCJ5ProfiBusStart = 0xD4000;

// The item whose fixed start equals profiBusStart, else the typed item: 0xD2000 gives 2, 0 gives
// 0, 0xD1000 gives 4.
int ChoiceOf(int32_t profiBusStart) {
  for (size_t i = 0; i < TConfigCombiDialog::kPBusStartChoices.size(); ++i) {
    if (static_cast<int32_t>(TConfigCombiDialog::kPBusStartChoices[i]) == profiBusStart) return static_cast<int>(i);
  }
  return TConfigCombiDialog::kUserDefinedChoice;
}

}  // namespace

TConfigCombiDialog::TConfigCombiDialog(bool useCifdev, uint16_t boardNumber, std::optional<TCifBoardInfo> boardInfo,
                                       const TPBusCardConfig& card, const TKDTextFile* texts)
    : mCard(card), mBoardNumber(boardNumber), mBoardInfo(std::move(boardInfo)), mpTexts(texts),
      mChoice(ChoiceOf(card.ProfiBusStart)) {
  // A board starts checked only with board information, a number from 0 to 3 and that board
  // present; otherwise OK falls back to boardNumber.
  if (mBoardInfo && boardNumber < kCifBoards && mBoardInfo->boards[boardNumber].present) mCheckedBoard = boardNumber;
  // Without board information there is no library to use.
  mPage = useCifdev && mBoardInfo ? TPage::CifDev : TPage::DpRam;
}

// Without a text file every text, including refusals and captions, is empty.
const char* TConfigCombiDialog::RawText(uint16_t index) const { return mpTexts ? (*mpTexts)[index] : ""; }

std::string TConfigCombiDialog::Text(TConfigCombiText control) const {
  for (const TConfigCombiTextIndex& t : kConfigCombiTexts) {
    if (t.control == control) return RawText(t.index);
  }
  return "";
}

std::string TConfigCombiDialog::PBusStartItemText(int item) const {
  if (item < 0 || item >= static_cast<int>(kPBusStartItemTexts.size())) return "";
  return RawText(kPBusStartItemTexts[static_cast<size_t>(item)]);
}

void TConfigCombiDialog::Refuse(uint16_t textIndex) const {
  const std::string text = RawText(textIndex);
  const std::string caption = RawText(kTextCaption);
  if (mMessage) mMessage(text, caption);
  else MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK);
}

// Items 0 to 3 take their fixed start, item 4 the parsed typed text; any other item, such as -1,
// changes nothing. A non-zero start places the window on the card: start 0xD4000 gives MemAddress
// 0xD4000 and MemRange 0x2000. Start 0 leaves the window as it was.
void TConfigCombiDialog::PBusStartBoxChange(int item, const std::string& typed) {
  if (item >= 0 && item < static_cast<int>(kPBusStartChoices.size())) {
    mCard.ProfiBusStart = static_cast<int32_t>(kPBusStartChoices[static_cast<size_t>(item)]);
  } else if (item == kUserDefinedChoice) {
    const std::optional<uint32_t> n = ParseNumberText(typed);
    if (!n) return;  // the start and the window stay
    mCard.ProfiBusStart = static_cast<int32_t>(*n);
  } else {
    return;
  }
  mChoice = item;
  if (mCard.ProfiBusStart != 0) {
    mCard.MemAddress = mCard.ProfiBusStart;
    mCard.MemRange = static_cast<int32_t>(kPBusCardSize);
  }
}

bool TConfigCombiDialog::DpStartEditExit(const std::string& text) {
  const std::optional<uint32_t> n = ParseNumberText(text);
  if (!n) return false;
  // The window may not begin above the card: with start 0xD2000, a typed 0xD4000 is refused with
  // text 106. A start of 0 skips the check.
  if (mCard.ProfiBusStart != 0 && static_cast<uint32_t>(mCard.ProfiBusStart) < *n) {
    Refuse(kTextWindowAboveCard);
    return false;
  }
  mCard.MemAddress = static_cast<int32_t>(*n);
  return true;
}

bool TConfigCombiDialog::DpLenEditExit(const std::string& text) {
  const std::optional<uint32_t> n = ParseNumberText(text);
  if (!n) return false;
  // 64-bit sums: a window near the top of the address space must not wrap into a pass.
  if (mCard.ProfiBusStart != 0 &&
      uint64_t{static_cast<uint32_t>(mCard.MemAddress)} + *n <
          uint64_t{static_cast<uint32_t>(mCard.ProfiBusStart)} + kPBusCardSize) {
    // Refused when the window ends before the card does: with MemAddress 0xD0000 and start
    // 0xD4000, the length must be at least 0xD4000 + 0x2000 - 0xD0000 = 0x6000.
    Refuse(kTextWindowShortOfCard);
    return false;
  }
  mCard.MemRange = static_cast<int32_t>(*n);
  return true;
}

void TConfigCombiDialog::IsaBtnClick() {
  mCard.IsIsaCard = true;
  // The current item is applied again, so for a non-zero start the window moves back onto the
  // card; with the typed item, the start's own edit text is parsed again.
  PBusStartBoxChange(mChoice, PBusStartEditText());
}

void TConfigCombiDialog::CJ5BtnClick() {
  mCard.IsIsaCard = false;
  // The controller card's fixed layout replaces all three values; the choice is recomputed, and
  // 0xD4000 gives item 3.
  mCard.MemAddress = kCJ5MemAddress;
  mCard.MemRange = kCJ5MemRange;
  mCard.ProfiBusStart = kCJ5ProfiBusStart;
  mChoice = ChoiceOf(mCard.ProfiBusStart);
}

std::string TConfigCombiDialog::DpLenEditText() const {
  char buf[24];
  // Hex with two leading spaces: a range of 0x2000 shows as "  0x2000".
  std::snprintf(buf, sizeof buf, "  0x%X", static_cast<unsigned>(mCard.MemRange));
  return buf;
}

std::string TConfigCombiDialog::CifdevConfDrvText() const { return mBoardInfo ? mBoardInfo->driverVersion : ""; }

TCifBoardRow TConfigCombiDialog::BoardRow(int board) const {
  TCifBoardRow row;
  if (board < 0 || board >= static_cast<int>(kCifBoards)) return row;
  // The row's name is built from text 115 and the board number, even for an absent board.
  row.name = FormatVersionText(RawText(kTextBoardName), static_cast<unsigned>(board), 0, 0, "");
  const TCifBoard* b = mBoardInfo ? &mBoardInfo->boards[static_cast<size_t>(board)] : nullptr;
  // Without board information, or for an absent board, both columns show "---" and enabled stays
  // false.
  if (!b || !b->present) {
    row.address = row.irq = "---";
    return row;
  }
  char buf[24];
  // Eight hex digits, so 0xD8000 shows as "0x000D8000"; interrupt 0 shows text 114.
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(b->address));
  row.address = buf;
  row.irq = b->irq == 0 ? RawText(kTextNoInterrupt) : std::to_string(b->irq);
  row.enabled = true;
  return row;
}

void TConfigCombiDialog::BoardButtonClick(int board) {
  // Clicks on a row that cannot be enabled, whether absent or out of range, leave the checked
  // board as it was.
  if (BoardRow(board).enabled) mCheckedBoard = board;
}

void TConfigCombiDialog::SetActivePage(TPage page) {
  // The device library page is refused without board information; the DP-RAM page is always
  // accepted.
  if (page == TPage::CifDev && !CifPageVisible()) return;
  mPage = page;
}

TConfigCombiResult TConfigCombiDialog::OkBtnClick() const {
  TConfigCombiResult r;
  r.card = mCard;
  // Uses the checked board, else the number the dialog was given; the library is used only if its
  // page is active.
  r.boardNumber = mCheckedBoard ? static_cast<uint16_t>(*mCheckedBoard) : mBoardNumber;
  r.useCifdev = mPage == TPage::CifDev;
  return r;
}
