// TConfig2Dlg: the card configuration dialog's rules on a copy of the ten card values: what each
// card type fixes, the masters' starts and the window derived from them, and the checks of the
// detail panel.

#include "varnet/config2_dlg.h"

#include <cstdio>

#include "core/kd_text_file.h"
#include "platform/win32.h"

// Each control's text number in the language file; Text finds a control by a linear scan, and a
// control not in the list gets an empty text.
const std::array<TConfig2TextIndex, 18> kConfig2Texts = {{
    {TConfig2Text::Caption, 75},      {TConfig2Text::IsaCard, 76},      {TConfig2Text::BuiltInCard, 77},
    {TConfig2Text::PciCard, 92},      {TConfig2Text::Master1Label, 78}, {TConfig2Text::Master2Label, 79},
    {TConfig2Text::OkBtn, 80},        {TConfig2Text::CancelBtn, 81},    {TConfig2Text::DetailBtn, 82},
    {TConfig2Text::DpRamGroup, 83},   {TConfig2Text::WindowStart, 84},  {TConfig2Text::WindowLength, 85},
    {TConfig2Text::LatchGroup, 86},   {TConfig2Text::LatchCheck, 87},   {TConfig2Text::LatchOffset, 88},
    {TConfig2Text::MasterGroup, 89},  {TConfig2Text::Address1, 90},     {TConfig2Text::Address2, 91},
}};

namespace {

// The same number as the Caption entry above; every refusal is shown under it.
constexpr uint16_t kTextCaption = 75;

// Unpadded, unlike AddressText: 2048 shows as "0x800".
std::string Hex(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", value);
  return buf;
}

}  // namespace

TConfig2Dlg::TConfig2Dlg(const TVarnetCardConfig& values, const TKDTextFile* texts) : mValues(values), mpTexts(texts) {}

std::string TConfig2Dlg::Text(TConfig2Text control) const {
  for (const TConfig2TextIndex& t : kConfig2Texts) {
    if (t.control == control) return mpTexts ? (*mpTexts)[t.index] : "";
  }
  return "";
}

// Without a language file both texts are empty. The callback set by SetMessage takes the refusal;
// only without one does a message box open, so a headless run sets it.
void TConfig2Dlg::Refuse(uint16_t textIndex) const {
  const std::string text = mpTexts ? (*mpTexts)[textIndex] : "";
  const std::string caption = mpTexts ? (*mpTexts)[kTextCaption] : "";
  if (mMessage) mMessage(text, caption);
  else MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK);
}

std::optional<uint32_t> TConfig2Dlg::ParseNumber(const std::string& text) { return ParseNumberText(text); }

std::string TConfig2Dlg::AddressText(uint32_t address) { return ::AddressText(address); }

std::string TConfig2Dlg::WindowLengthText() const { return "  " + Hex(mValues.MemRange); }
std::string TConfig2Dlg::LatchOffsetText() const { return "  " + Hex(mValues.LatchOffset); }

void TConfig2Dlg::ChooseCard(TVarnetCard card) {
  TVarnetCardConfig& v = mValues;
  switch (card) {
    // Paging is switched off before the window is derived again, so the latch does not stretch an
    // ISA card's window.
    case TVarnetCard::Isa:
      v.IsIsaCard = 1;
      v.IsPciCard = 0;
      v.UsePages = 0;
      DeriveVarnetWindow(v);
      break;
    case TVarnetCard::BuiltIn:
      // The controller's card has one fixed layout.
      v.IsIsaCard = 0;
      v.IsPciCard = 0;
      v.UsePages = 1;
      v.LatchOffset = 0x6000;
      v.MemAddress = 0xD0000;
      v.MemRange = 0x8000;
      v.Varnet1Start = 0xD0000;
      v.Varnet2Start = 0;
      v.UseChecksum = 0;
      v.DpRamCheckEnable = 0;
      break;
    case TVarnetCard::Pci:
      // Only the type flags change: the addresses, checksum and read-back of the earlier card stay
      // as they were.
      v.IsIsaCard = 0;
      v.IsPciCard = 1;
      break;
  }
}

// e.g. a start of 0xD0800 shows choice 2, 0 (no master) choice 0, and 0xD1000 kOtherChoice.
int TConfig2Dlg::MasterChoice(int master) const {
  const uint32_t start = MasterStart(master);
  for (size_t i = 0; i < kStartChoices.size(); ++i) {
    if (kStartChoices[i] == start) return static_cast<int>(i);
  }
  return kOtherChoice;
}

void TConfig2Dlg::SetMasterStart(int master, uint32_t start) {
  uint32_t& slot = master == 0 ? mValues.Varnet1Start : mValues.Varnet2Start;
  // An unchanged start leaves the window alone, so choosing the same start again keeps a window
  // edited in the detail panel.
  if (slot == start) return;
  slot = start;
  DeriveVarnetWindow(mValues);
}

void TConfig2Dlg::ChooseMasterStart(int master, int choice, const std::string& typed) {
  // A master other than 0 or 1, a choice outside 0 to 5, or a typed text that is not a number
  // leaves everything unchanged.
  if (master < 0 || master > 1) return;
  if (choice >= 0 && choice < static_cast<int>(kStartChoices.size())) {
    SetMasterStart(master, kStartChoices[static_cast<size_t>(choice)]);
  } else if (choice == kOtherChoice) {
    if (const std::optional<uint32_t> n = ParseNumber(typed)) SetMasterStart(master, *n);
  }
}

bool TConfig2Dlg::SetWindowStart(const std::string& text) {
  const std::optional<uint32_t> n = ParseNumber(text);
  if (!n) return false;
  // The window must begin at or below each existing master; a start of 0 means no master and is
  // not compared.
  if (mValues.Varnet1Start != 0 && *n > mValues.Varnet1Start) {
    Refuse(kTextStartAboveMaster1);
    return false;
  }
  if (mValues.Varnet2Start != 0 && *n > mValues.Varnet2Start) {
    Refuse(kTextStartAboveMaster2);
    return false;
  }
  mValues.MemAddress = *n;
  return true;
}

bool TConfig2Dlg::SetWindowLength(const std::string& text) {
  const std::optional<uint32_t> n = ParseNumber(text);
  if (!n) return false;
  // 64-bit sums: a start near the top of the address space must not wrap into a pass.
  const uint64_t end = uint64_t{mValues.MemAddress} + *n;
  // e.g. a window at 0xD0000 with master 2 at 0xD8000 needs at least 0x8800 bytes; 0x8000 is
  // refused.
  if (mValues.Varnet1Start != 0 && end < uint64_t{mValues.Varnet1Start} + kMasterAreaSize) {
    Refuse(kTextWindowShortOfMaster1);
    return false;
  }
  if (mValues.Varnet2Start != 0 && end < uint64_t{mValues.Varnet2Start} + kMasterAreaSize) {
    Refuse(kTextWindowShortOfMaster2);
    return false;
  }
  // With paging the window must also hold the latch's two bytes, so LatchOffset 0x6000 needs a
  // length of at least 0x6002.
  if (mValues.UsePages && *n < uint64_t{mValues.LatchOffset} + 2) {
    Refuse(kTextWindowShortOfMaster2);
    return false;
  }
  mValues.MemRange = *n;
  return true;
}

bool TConfig2Dlg::SetLatchOffset(const std::string& text) {
  const std::optional<uint32_t> n = ParseNumber(text);
  if (!n) return false;
  // The offset must lie inside the window, e.g. below 0x8000 for the built-in card's window.
  if (*n >= mValues.MemRange) {
    Refuse(kTextLatchOutsideWindow);
    return false;
  }
  mValues.LatchOffset = *n;
  return true;
}

// Turning paging on moves a latch outside the window to the window's last two bytes, e.g. 0x6000
// in a 0x800 window becomes 0x7FE; turning it off keeps the offset.
void TConfig2Dlg::SetLatch(bool on) {
  mValues.UsePages = on ? 1 : 0;
  // The latch's two bytes must lie in the window; a window under 2 bytes has no place for them.
  if (on && mValues.LatchOffset >= mValues.MemRange && mValues.MemRange >= 2) mValues.LatchOffset = mValues.MemRange - 2;
}
