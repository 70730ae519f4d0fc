// The behaviour of the Varnet card configuration dialog without a window toolkit. It edits a
// copy of the ten card values: the card type, where the two bus masters begin, and in a detail
// panel the DP-RAM window and the latch. A window binds its buttons, choices and fields to these
// operations; refusals go to a message callback so that the rules run headless.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "varnet/card_config.h"

class TKDTextFile;

// The dialog's controls whose texts come from the language file.
enum class TConfig2Text : uint8_t {
  Caption, IsaCard, BuiltInCard, PciCard, Master1Label, Master2Label, OkBtn, CancelBtn, DetailBtn,
  DpRamGroup, WindowStart, WindowLength, LatchGroup, LatchCheck, LatchOffset, MasterGroup, Address1, Address2,
};
struct TConfig2TextIndex {
  TConfig2Text control;
  uint16_t index;
};
extern const std::array<TConfig2TextIndex, 18> kConfig2Texts;

// Refusals of the detail panel, by text number.
constexpr uint16_t kTextLatchOutsideWindow = 105;
constexpr uint16_t kTextStartAboveMaster1 = 106, kTextStartAboveMaster2 = 107;
constexpr uint16_t kTextWindowShortOfMaster1 = 108, kTextWindowShortOfMaster2 = 109;

class TConfig2Dlg {
 public:
  // The choices for a master's start; the last takes a typed number.
  static constexpr std::array<uint32_t, 5> kStartChoices{0, 0xD0000, 0xD0800, 0xD8000, 0xD8800};
  static constexpr int kOtherChoice = 5;

  TConfig2Dlg(const TVarnetCardConfig& values, const TKDTextFile* texts);

  // A refused entry: the text and the dialog's caption. Without it the text goes to MessageBoxA.
  void SetMessage(std::function<void(const std::string& text, const std::string& caption)> message) {
    mMessage = std::move(message);
  }
  std::string Text(TConfig2Text control) const;

  // ---- card ------------------------------------------------------------------------------------
  void ChooseCard(TVarnetCard card);
  TVarnetCard Card() const { return CardType(mValues); }
  bool MasterChoicesEnabled() const { return Card() == TVarnetCard::Isa; }
  bool DetailEnabled() const { return Card() != TVarnetCard::Pci; }

  // ---- masters (0 and 1) -----------------------------------------------------------------------
  // One of kStartChoices by its index, or kOtherChoice with the typed text; a text that is not a
  // number keeps the start. A changed start derives the window again.
  void ChooseMasterStart(int master, int choice, const std::string& typed = std::string());
  uint32_t MasterStart(int master) const { return master == 0 ? mValues.Varnet1Start : mValues.Varnet2Start; }
  // The index of the choice that shows the start: a fixed one, else kOtherChoice.
  int MasterChoice(int master) const;
  // "  0x" and five hex digits, or "  ---" for no master.
  static std::string AddressText(uint32_t address);

  // ---- detail panel ----------------------------------------------------------------------------
  bool DetailVisible() const { return mDetailVisible; }
  void ToggleDetail() { mDetailVisible = !mDetailVisible; }
  // Each takes the field's text; false (the old value kept) after a refusal or a text that is not
  // a number.
  bool SetWindowStart(const std::string& text);
  bool SetWindowLength(const std::string& text);
  bool SetLatchOffset(const std::string& text);
  void SetLatch(bool on);
  // The fields' texts as the values stand.
  std::string WindowStartText() const { return AddressText(mValues.MemAddress); }
  std::string WindowLengthText() const;
  std::string LatchOffsetText() const;

  // ---- result ----------------------------------------------------------------------------------
  const TVarnetCardConfig& Values() const { return mValues; }
  // OK hands the ten values over; Cancel nothing (the dialog's owner simply drops it).
  TVarnetCardConfig Ok() const { return mValues; }

  // Decimal or "0x" hexadecimal, blanks around it allowed; nothing for any other text.
  static std::optional<uint32_t> ParseNumber(const std::string& text);

 private:
  void Refuse(uint16_t textIndex) const;
  void SetMasterStart(int master, uint32_t start);

  TVarnetCardConfig mValues;
  const TKDTextFile* mpTexts;
  bool mDetailVisible = false;
  std::function<void(const std::string&, const std::string&)> mMessage;
};
