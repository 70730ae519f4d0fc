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

#include "core/dnc_tables.h"
#include "core/fieldbus_server.h"
#include "pbus/pbus_card_config.h"
#include "pbus/pbus_drv_trace.h"
#include "pbus/pbus_message.h"
#include "platform/win32.h"
#include "varnet/dp_ram_window.h"
#include "varnet/varnet_server.h"

// What an unrequested message is read with, header included.
constexpr uint32_t kUnrequestedReadSize = 255;

constexpr uint16_t kPBusServerSlots = 4;
constexpr int16_t kPBusInitDeviceFailed = 10;

// Poll without pause for this long, then sleep this long between polls.
constexpr DWORD kPBusBusyPollMs = 10;
constexpr DWORD kPBusPollSleepMs = 10;

// Trace modes.
constexpr uint16_t kPBusTraceOff = 0;
constexpr uint16_t kPBusTraceErrors = 1;
constexpr uint16_t kPBusTraceFull = 2;

constexpr uint8_t kPBusHighestAxis = 123;  // station 126, the highest Profibus address
constexpr DWORD kPBusCommandTimeOutMs = 3000;
constexpr int kPBusExchangeAttempts = 3;

constexpr const char* kTraceUnrequestedBase =
    "PutMsgAndWaitForAck : Host Mailbox enth\xC3\xA4lt nicht angeforderte Antwort !";

// The texts of one request and its confirmation: the name of its confirmation error line and
// the lines of a request or a confirmation that did not get through.
struct TPBusTelegramTexts {
  const char* name;
  const char* requestFailed;
  const char* confirmFailed;
};
constexpr TPBusTelegramTexts kPBusWriteTexts = {"KommandoBlockSenden",
                                                "KommandoBlockSenden : TimeOut bei Request Telegramm !",
                                                "KommandoBlockSenden : TimeOut bei Confirm Telegramm !"};
constexpr TPBusTelegramTexts kPBusReadTexts = {"AntwortBlockEmpfangen",
                                               "AntwortBlockEmpfangen : TimeOut bei Request Telegramm !",
                                               "AntwortBlockEmpfangen : TimeOut bei Confirm Telegramm !"};
// Where a read or write confirmation carries its error codes.
constexpr size_t kReadWriteEc1 = 8;
constexpr size_t kReadWriteEc2 = 9;

class TPBusBaseServer : public TFieldBusServer {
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
  virtual uint8_t HandleNotRequestedAnswers();

  // Bytes of the card's DP-RAM; more than 1024 are refused.
  bool ReadDpRam(uint8_t* destination, uint16_t offset, uint32_t count);
  bool WriteDpRam(const uint8_t* source, uint16_t offset, uint32_t count);

  // Puts msg into the device mailbox and waits until the card has taken it: 0 or 4.
  uint8_t PutMsgAndWaitForAck(const TPBusMessage& msg);
  // Waits for a message in the host mailbox, takes it and acknowledges it: 0 or 4.
  uint8_t ReceiveMsg(TPBusMessage& msg);

  // The running command ends at now + ms.
  void SetCommandDeadline(DWORD ms) { mCommandDeadline = GetTickCount() + ms; }
  bool CommandTimedOut() const;

  bool StartPBusTrace(bool errorsOnly);
  void StopPBusTrace();
  bool IsPBusTraceOpen() const { return mTrace.TraceActive(); }
  uint16_t TraceMode() const { return mTraceMode; }
  TPBusDrvTrace& PBusTrace() { return mTrace; }

  bool DeviceOpen() const { return mpWindow != nullptr; }
  uint32_t CommandCount() const { return Commands; }
  uint32_t RepeatCount() const { return Repeats; }
  uint32_t ErrorCount() const { return Errors; }
  const TPBusCardConfig& CardConfig() const { return mConfig; }
  int32_t WindowOffset() const { return mWindowOffset; }

  // The flag bytes: a message waits in the host mailbox; the device mailbox is free. A failed
  // read answers false to both.
  bool HostMessageWaiting();
  bool DeviceMailboxFree();

 protected:
  // The checks before any telegram: the device open (7), the DNC type (1), the axis (3), each
  // traced; 0 when the command may go out. Counting the refusal is the caller's business.
  uint8_t CheckCommand(const TJ5_DRV_DNC_PARAMS& params);
  // Sends mRequest and takes its confirmation into mConfirmation: a request or confirmation that
  // does not get through is traced with its text and its status returned; a confirmation with
  // error byte f is traced under texts.name with EC1 and EC2 from the given data bytes: 10.
  uint8_t RequestAndConfirm(const TPBusTelegramTexts& texts, size_t ec1At, size_t ec2At);
  // How the confirmation of mRequest is waited for (base: the next message).
  virtual uint8_t ReceiveConfirmation(TPBusMessage& buffer) { return ReceiveMsg(buffer); }
  // The read confirmation in mConfirmation against the block length L the read asked for: true
  // when it answers L bytes and holds them; received is the length it claims (or, when it holds
  // fewer bytes than it claims, those it holds).
  bool AnswerBlockFits(uint8_t expected, uint8_t& received) const;
  // The payload of the answer block in mConfirmation (L bytes) into params from SubType on.
  void TakeAnswerBlock(TJ5_DRV_DNC_PARAMS& params, uint8_t length) const;
  // A text written in both trace modes.
  void WriteErrorLine(const char* text);
  // The attempts of one command: up to three, each with a deadline of its own, of write() and,
  // when the type has an answer, read(), while the last failed and goOn() allows another. The
  // last status; attempts: how many were made.
  template <class Write, class Read, class GoOn>
  uint8_t RunAttempts(const TJ5_DRV_DNC_PARAMS& params, Write write, Read read, GoOn goOn, int& attempts);

  // Read-modify-write of the host flags byte.
  bool ToggleHostFlag(uint8_t bit);
  // Polls until done() or the deadline (status 4), busy for 10 ms, then with 10 ms sleeps.
  template <class Done>
  void WaitUntil(Done done, uint8_t& status);

  TPBusMessage mRequest;       // the last telegram sent (dumped as "Req ")
  TPBusMessage mConfirmation;  // the last telegram received (dumped as "Con ")

 private:
  TPBusCardConfig mConfig;
  int32_t mWindowOffset = 0;
  TVarnetLink mLink;
  std::unique_ptr<TDpRamWindow> mpWindow;
  std::string mOpenFailure;
  DWORD mCommandDeadline = 0;
  uint16_t mTraceMode = kPBusTraceOff;
  TPBusDrvTrace mTrace;
};

template <class Write, class Read, class GoOn>
uint8_t TPBusBaseServer::RunAttempts(const TJ5_DRV_DNC_PARAMS& params, Write write, Read read, GoOn goOn,
                                     int& attempts) {
  const bool hasAnswer = dnc::DncAnswerLength(params.Type).value_or(0) != 0;
  uint8_t status = ST_OK;
  attempts = 0;
  do {
    ++attempts;
    SetCommandDeadline(kPBusCommandTimeOutMs);
    status = write();
    if (status == ST_OK && goOn() && hasAnswer) status = read();
  } while (status != ST_OK && goOn() && attempts < kPBusExchangeAttempts);
  return status;
}
