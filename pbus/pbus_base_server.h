// TPBusBaseServer: the transport base of the Profibus servers whose card is reached through its
// DP-RAM in the memory driver's window. It moves PBus messages through the card's two mailboxes
// with the flag-byte handshake: a message for the card goes into the device mailbox and is
// announced by toggling bit 1 of the host flags byte; a message from the card waits in the host
// mailbox while bit 0 of the two flag bytes differs, and is acknowledged by toggling the host's
// bit 0. Every wait ends at the running command's deadline. How a DNC command becomes telegrams
// is the subclasses' business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pbus/pbus_card_config.h"
#include "pbus/pbus_server.h"
#include "platform/win32.h"
#include "varnet/dp_ram_window.h"
#include "varnet/varnet_server.h"

// What an unrequested message is read with, header included.
constexpr uint32_t kUnrequestedReadSize = 255;

// Poll without pause for this long, then sleep this long between polls.
constexpr DWORD kPBusBusyPollMs = 10;
constexpr DWORD kPBusPollSleepMs = 10;

constexpr const char* kTraceUnrequestedBase =
    "PutMsgAndWaitForAck : Host Mailbox enth\xC3\xA4lt nicht angeforderte Antwort !";

class TPBusBaseServer : public TPBusServer {
 public:
  // Reads the card's place from the driver's service key (missing values written back).
  TPBusBaseServer(const char* serverName, const char* programFileName, const char* dncTraceFileName,
                  TVarnetLink link, uint16_t slotCount = kPBusServerSlots);
  ~TPBusBaseServer() override;

  // The base Init (once); starts the driver (its outcome unchecked) and opens the window: 10 when
  // it cannot be opened.
  int16_t Init() override;
  std::string InitFailureReason() const override;
  bool CreateServiceA() override;
  bool CloseService() override { return true; }
  // Disposes of a message in the host mailbox that nobody asked for: traced, then acknowledged
  // unread. The status of the wait it runs in (0 here).
  uint8_t HandleNotRequestedAnswers() override;

  // Bytes of the card's DP-RAM; more than 1024 are refused.
  bool ReadDpRam(uint8_t* destination, uint16_t offset, uint32_t count);
  bool WriteDpRam(const uint8_t* source, uint16_t offset, uint32_t count);

  // Puts msg into the device mailbox and waits until the card has taken it: 0 or 4.
  uint8_t PutMsgAndWaitForAck(const TPBusMessage& msg);
  // Waits for a message in the host mailbox, takes it and acknowledges it: 0 or 4.
  uint8_t ReceiveMsg(TPBusMessage& msg);
  uint8_t PutRequest(const TPBusMessage& msg) override { return PutMsgAndWaitForAck(msg); }
  uint8_t TakeMessage(TPBusMessage& msg) override { return ReceiveMsg(msg); }

  bool DeviceOpen() const override { return mpWindow != nullptr; }
  const TPBusCardConfig& CardConfig() const { return mConfig; }
  int32_t WindowOffset() const { return mWindowOffset; }

  // The flag bytes: a message waits in the host mailbox; the device mailbox is free. A failed
  // read answers false to both.
  bool HostMessageWaiting() override;
  bool DeviceMailboxFree();

 protected:
  const char* DeviceNotOpenText() const override;

  // Read-modify-write of the host flags byte.
  bool ToggleHostFlag(uint8_t bit);
  // Polls until done() or the deadline (status 4), busy for 10 ms, then with 10 ms sleeps.
  template <class Done>
  void WaitUntil(Done done, uint8_t& status);

 private:
  TPBusCardConfig mConfig;
  int32_t mWindowOffset = 0;
  TVarnetLink mLink;
  std::unique_ptr<TDpRamWindow> mpWindow;
  std::string mOpenFailure;
};
