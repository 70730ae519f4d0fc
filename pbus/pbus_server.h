// TPBusServer: what the Profibus servers share whichever way they reach the card, through its
// DP-RAM mailboxes (TPBusBaseServer) or through the card vendor's device library
// (TPBusCifdevBaseServer): the Profibus trace and its modes, the command deadline, the request
// and confirmation buffers, the checks before a command, one request with its confirmation and
// their texts, the answer block and the attempts of a command. A way to the card supplies how a
// message is put to the card and how the next one is taken from it; the class-2 and class-1
// exchanges (TPBusClass2Exchange, TPBusClass1Exchange) are written against this class only.
#pragma once

#include <cstdint>
#include <string>

#include "core/dnc_tables.h"
#include "core/fieldbus_server.h"
#include "pbus/pbus_drv_trace.h"
#include "pbus/pbus_message.h"
#include "platform/win32.h"

constexpr uint16_t kPBusServerSlots = 4;
constexpr int16_t kPBusInitDeviceFailed = 10;

// Trace modes.
constexpr uint16_t kPBusTraceOff = 0;
constexpr uint16_t kPBusTraceErrors = 1;
constexpr uint16_t kPBusTraceFull = 2;

constexpr uint8_t kPBusHighestAxis = 123;  // station 126, the highest Profibus address
constexpr DWORD kPBusCommandTimeOutMs = 3000;
constexpr int kPBusExchangeAttempts = 3;

// The texts of one request and its confirmation: the name of its confirmation error line and
// the lines of a request or a confirmation that did not get through (none: not written).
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

class TPBusServer : public TFieldBusServer {
 public:
  // The Profibus trace is <server name>.TXT in the program's directory; it is not opened here.
  TPBusServer(const char* serverName, const char* programFileName, const char* dncTraceFileName,
              uint16_t slotCount);
  ~TPBusServer() override;

  // The way to the card is open and can carry messages.
  virtual bool DeviceOpen() const = 0;
  // A message from the card waits although nothing was taken yet.
  virtual bool HostMessageWaiting() = 0;
  // Disposes of a message nobody asked for; the status of the wait it runs in.
  virtual uint8_t HandleNotRequestedAnswers() = 0;
  // Puts one message to the card, after the messages waiting for the host were handled: 0, 4
  // (deadline) or 10 (the way to the card failed).
  virtual uint8_t PutRequest(const TPBusMessage& msg) = 0;
  // Takes the next message from the card: 0, 4 or 10.
  virtual uint8_t TakeMessage(TPBusMessage& msg) = 0;

  // The running command ends at now + ms.
  void SetCommandDeadline(DWORD ms) { mCommandDeadline = GetTickCount() + ms; }
  bool CommandTimedOut() const;
  // Milliseconds until the deadline, 0 once it has passed.
  DWORD TimeLeft() const;

  bool StartPBusTrace(bool errorsOnly);
  void StopPBusTrace();
  bool IsPBusTraceOpen() const { return mTrace.TraceActive(); }
  uint16_t TraceMode() const { return mTraceMode; }
  TPBusDrvTrace& PBusTrace() { return mTrace; }

  uint32_t CommandCount() const { return Commands; }
  uint32_t RepeatCount() const { return Repeats; }
  uint32_t ErrorCount() const { return Errors; }

 protected:
  // The line of a command refused because the way to the card is not open.
  virtual const char* DeviceNotOpenText() const = 0;
  // The checks before any telegram: the device open (7), the DNC type (1), the axis (3), each
  // traced; 0 when the command may go out. Counting the refusal is the caller's business.
  uint8_t CheckCommand(const TJ5_DRV_DNC_PARAMS& params);
  // Sends mRequest and takes its confirmation into mConfirmation: a request or confirmation that
  // does not get through is traced with its text and its status returned; a confirmation with
  // error byte f is traced under texts.name with EC1 and EC2 from the given data bytes: 10.
  uint8_t RequestAndConfirm(const TPBusTelegramTexts& texts, size_t ec1At, size_t ec2At);
  // How the confirmation of mRequest is waited for (here: the next message).
  virtual uint8_t AwaitConfirmation(TPBusMessage& buffer) { return TakeMessage(buffer); }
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

  TPBusMessage mRequest;       // the last telegram sent (dumped as "Req ")
  TPBusMessage mConfirmation;  // the last telegram received (dumped as "Con ")

 private:
  DWORD mCommandDeadline = 0;
  uint16_t mTraceMode = kPBusTraceOff;
  TPBusDrvTrace mTrace;
};

template <class Write, class Read, class GoOn>
uint8_t TPBusServer::RunAttempts(const TJ5_DRV_DNC_PARAMS& params, Write write, Read read, GoOn goOn,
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
