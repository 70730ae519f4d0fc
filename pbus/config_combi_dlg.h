// TConfigCombiDialog: the behaviour of the Profibus configuration dialog without a window
// toolkit. Two pages: the DP-RAM page (the card kind, where the Profibus card's DP-RAM begins and
// the memory driver's window around it) and the device library page (the boards the library
// reports, one of which the server opens). The page that is active when OK is pressed decides
// whether the library is used. A window binds its controls to these operations; refusals go to a
// message callback so that the rules run headless.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pbus/cif_device_api.h"
#include "pbus/pbus_card_config.h"
#include "varnet/card_config.h"

class TKDTextFile;

// The dialog's controls whose texts come from the language file.
enum class TConfigCombiText : uint8_t {
  Caption, IsaBtn, CJ5Btn, PBusStartTxt, OkBtn, CancelBtn, DpRamBox, DpStartText, DpLenText, DpRamSheet, CifDevSheet,
  CifDrvLabel, CifAddressLabel, CifIrqLabel,
};
struct TConfigCombiTextIndex {
  TConfigCombiText control;
  uint16_t index;
};
extern const std::array<TConfigCombiTextIndex, 14> kConfigCombiTexts;

// Refusals of the DP-RAM fields and the board texts, by text number.
constexpr uint16_t kTextWindowAboveCard = 106, kTextWindowShortOfCard = 108;
constexpr uint16_t kTextNoInterrupt = 114, kTextBoardName = 115;
// The card's DP-RAM that the window must hold.
constexpr uint32_t kPBusCardSize = 8192;

// What OK hands back to the main window.
struct TConfigCombiResult {
  TPBusCardConfig card;
  bool useCifdev = false;
  uint16_t boardNumber = 0;
  bool operator==(const TConfigCombiResult&) const = default;
};

// One board's line on the device library page.
struct TCifBoardRow {
  std::string name;     // "Board 0"
  std::string address;  // "0x000D8000", "---" for an absent board
  std::string irq;      // the number, text 114 for none, "---" for an absent board
  bool enabled = false;  // the board's button: only a present board can be chosen
};

class TConfigCombiDialog {
 public:
  enum class TPage { DpRam, CifDev };
  // The items of PBusStartBox: none, three fixed starts, and a typed one.
  static constexpr std::array<uint32_t, 4> kPBusStartChoices{0, 0xD0000, 0xD2000, 0xD4000};
  static constexpr int kUserDefinedChoice = 4;
  static constexpr std::array<uint16_t, 5> kPBusStartItemTexts{95, 96, 97, 98, 99};

  // boardInfo: what the library reported; none when it is not loaded or could not tell.
  TConfigCombiDialog(bool useCifdev, uint16_t boardNumber, std::optional<TCifBoardInfo> boardInfo,
                     const TPBusCardConfig& card, const TKDTextFile* texts);

  // A refused entry: the text and the dialog's caption. Without it the text goes to MessageBoxA.
  void SetMessage(std::function<void(const std::string& text, const std::string& caption)> message) {
    mMessage = std::move(message);
  }
  std::string Text(TConfigCombiText control) const;
  std::string PBusStartItemText(int item) const;

  // ---- DP-RAM page -----------------------------------------------------------------------------
  const TPBusCardConfig& Card() const { return mCard; }
  int PBusStartChoice() const { return mChoice; }
  bool PBusStartBoxEnabled() const { return mCard.IsIsaCard; }
  // The typed start is taken only with the user-defined item.
  bool PBusStartEditEnabled() const { return mCard.IsIsaCard && mChoice == kUserDefinedChoice; }
  // An item of PBusStartBox chosen; with kUserDefinedChoice, typed is PBusStartEdit's text (one
  // that does not parse keeps the start). A card start also moves the window onto the card.
  void PBusStartBoxChange(int item, const std::string& typed = std::string());
  // The fields left: false when the text was refused (text 106 or 108) or did not parse; the old
  // value stays.
  bool DpStartEditExit(const std::string& text);
  bool DpLenEditExit(const std::string& text);
  void IsaBtnClick();
  void CJ5BtnClick();
  std::string PBusStartEditText() const { return AddressText(static_cast<uint32_t>(mCard.ProfiBusStart)); }
  std::string DpStartEditText() const { return AddressText(static_cast<uint32_t>(mCard.MemAddress)); }
  std::string DpLenEditText() const;

  // ---- device library page -----------------------------------------------------------------------
  // Shown only with board information.
  bool CifPageVisible() const { return mBoardInfo.has_value(); }
  std::string CifdevConfDrvText() const;
  TCifBoardRow BoardRow(int board) const;
  // The board whose button is checked; none while the configured one is absent and none chosen.
  std::optional<int> CheckedBoard() const { return mCheckedBoard; }
  void BoardButtonClick(int board);

  TPage ActivePage() const { return mPage; }
  // A hidden page cannot become active.
  void SetActivePage(TPage page);

  // OK: the board of the checked button (the old one if none is checked), the library used when
  // its page is the active one.
  TConfigCombiResult OkBtnClick() const;

 private:
  void Refuse(uint16_t textIndex) const;
  const char* RawText(uint16_t index) const;

  TPBusCardConfig mCard;
  uint16_t mBoardNumber;
  std::optional<TCifBoardInfo> mBoardInfo;
  const TKDTextFile* mpTexts;
  int mChoice = 0;
  std::optional<int> mCheckedBoard;
  TPage mPage = TPage::DpRam;
  std::function<void(const std::string&, const std::string&)> mMessage;
};
