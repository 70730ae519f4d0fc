// TPBusClass1Server: DNC commands as acyclic class-1 reads and writes on the cyclic exchange the
// card runs as class-1 master. There is no connection: a command needs the cyclic channel
// running (device flags bit 5), writes the request block to the module's station (Axis + 3) and,
// when the type has an answer, reads the answer block. Every telegram carries a message number
// of its own. When the card keeps answering 0x83 for more than 5 s, the user is asked whether the
// bus is to be reset (host flags bit 6); with nobody to ask, a setting answers.
//
// The exchange is TPBusClass1Exchange, written once for both ways to the card: over the DP-RAM
// mailboxes here, over the device library in TPBusClass1CifdevServer (which has no bus reset).
#pragma once

#include <cstdint>
#include <utility>

#include "pbus/pbus_base_server.h"

constexpr const char* kPBusClass1ServerName = "KD_PBUS_CLASS1_SERVER";
constexpr const char* kPBusClass1ServerKey = "SOFTWARE\\KELDOR\\DNC-Server\\KD_PBUS_CLASS1_SERVER";
// DWORD, 0 (default): a headless server answers the bus-reset question with Cancel; else OK.
constexpr const char* kBusResetWithoutQuestion = "BusResetWithoutQuestion";
constexpr DWORD kPBusBusResetDelayMs = 5000;

// Where the two ways to the card differ in the class-1 exchange: the texts of the write and the
// read telegram, and the line of a read answered with another length (received, expected).
struct TPBusClass1Variant {
  TPBusTelegramTexts write;
  TPBusTelegramTexts read;
  const char* lengthFormat;
};

template <class Link>
class TPBusClass1Exchange : public Link {
 public:
  template <class... LinkArgs>
  explicit TPBusClass1Exchange(const TPBusClass1Variant& variant, LinkArgs&&... linkArgs)
      : Link(kPBusClass1ServerName, std::forward<LinkArgs>(linkArgs)...), mVariant(variant) {}

  uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS& params) override;
  uint8_t KommandoBlockSenden(TJ5_DRV_DNC_PARAMS& params);
  uint8_t AntwortBlockEmpfangen(TJ5_DRV_DNC_PARAMS& params);

  uint8_t Sequence() const { return mSequence; }
  uint8_t MessageNumber() const { return mMessageNumber; }

 protected:
  // Whether the cyclic exchange runs: 0, 8 (it does not) or 7 (it cannot be told).
  virtual uint8_t CyclicChannelState() = 0;
  // After every read and write telegram, with its status and the confirmation's f.
  virtual void AfterTelegram(uint8_t /*status*/, uint8_t /*f*/) {}
  // The next confirmation of a class-1 read or write; the card's indications and messages that
  // answer something else are waited past (they are dumped in the full trace).
  uint8_t AwaitConfirmation(TPBusMessage& buffer) override;

 private:
  uint8_t SendTelegram(const TPBusTelegramTexts& texts);

  TPBusClass1Variant mVariant;
  uint8_t mSequence = 1;
  uint8_t mMessageNumber = 0;
};

extern template class TPBusClass1Exchange<TPBusBaseServer>;

class TPBusClass1Server : public TPBusClass1Exchange<TPBusBaseServer> {
 public:
  TPBusClass1Server(const char* programFileName, const char* dncTraceFileName, TVarnetLink link,
                    uint16_t slotCount = kPBusServerSlots);

  // After every read and write telegram: a 0x83 that has lasted 5 s asks for a bus reset, any
  // other outcome starts the wait anew.
  void ApplyBusResetRule(uint8_t status, uint8_t f);
  bool BusResetArmed() const { return mBusResetArmed; }

 protected:
  // Device flags bit 5; a flags byte that cannot be read: 7.
  uint8_t CyclicChannelState() override;
  void AfterTelegram(uint8_t status, uint8_t f) override { ApplyBusResetRule(status, f); }

 private:
  // "Reset Bus ???": the user's answer, or the setting's when nobody can answer. True: reset.
  bool AskBusReset();

  bool mBusResetArmed = false;
  DWORD mBusResetTime = 0;
};
