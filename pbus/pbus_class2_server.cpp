// The class-2 connection exchange: initiate, write and read on the open connection, abort, and
// the close indications that end a connection whenever the card sends them.

#include "pbus/pbus_class2_server.h"

#include <algorithm>
#include <array>

#include "core/dnc_tables.h"

namespace {

// Station, send time-out (10 ms units, little-endian), supported features, profile features,
// profile ident number, source and destination address type and length, two zero addresses.
constexpr std::array<uint8_t, kPBusInitiateLn> kInitiatePattern = {0x03, 0xF4, 0x01, 0x01, 0x00, 0x00,
                                                                    0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
                                                                    0x02, 0x00, 0x00, 0x00, 0x00};
constexpr DWORD kInitiateTimeUnitMs = 10;
constexpr DWORD kModeChangeRestartMs = 2000;

constexpr TPBusTelegramTexts kOpenTexts = {"OpenConnection", "OpenConnection : Fehler bei Request Telegramm !",
                                           "OpenConnection : Fehler bei Confirm Telegramm !"};
constexpr const char* kTraceClose =
    "WaitForAnswer : MSAC2M_Close empfangen ! Verbindung wurde geschlossen.";
constexpr const char* kTraceUnexpectedClose =
    "WaitForAnswer : Unerwarteten MSAC2M_Close empfangen ! Verbindung wurde geschlossen.";
constexpr const char* kTraceAbort = "WaitForAnswer : MSAC2M_Abort empfangen !";
constexpr const char* kTraceAbortLine = "MSAC2M_Abort empfangen :";
constexpr const char* kTraceTimeOut = "WaitForAnswer : TimeOut !";
constexpr const char* kTraceUnrequested =
    "HandleNotRequestedAnswers : Host Mailbox enth\xC3\xA4lt nicht angeforderte Antwort !";

// Where the error codes of an initiate confirmation are.
constexpr size_t kInitiateEc1 = 1;
constexpr size_t kInitiateEc2 = 2;

}  // namespace

TPBusClass2Server::TPBusClass2Server(const char* programFileName, const char* dncTraceFileName, TVarnetLink link,
                                     uint16_t slotCount)
    : TPBusBaseServer(kPBusClass2ServerName, programFileName, dncTraceFileName, std::move(link), slotCount) {}

TPBusClass2Server::~TPBusClass2Server() {
  // The abort needs a deadline of its own: the last command's has long passed.
  SetCommandDeadline(kPBusCommandTimeOutMs);
  CloseConnection();
}

uint8_t TPBusClass2Server::DNC_Command(TJ5_DRV_DNC_PARAMS& params) {
  uint8_t status = CheckCommand(params);
  if (status != ST_OK) {
    ++Errors;
    return status;
  }
  PBusTrace().CountCommand();
  SetCommandDeadline(kPBusCommandTimeOutMs);

  if (params.Axis != mConnectedAxis) {
    status = CloseConnection();
    if (status != ST_OK) {
      ++Errors;
      return status;
    }
  }
  for (int attempt = 0; attempt < kPBusConnectAttempts && !mConnected; ++attempt) {
    status = OpenConnection(params.Axis, kPBusInitiateTimeOutMs);
    if (status == ST_TIME_OUT) SetCommandDeadline(kPBusCommandTimeOutMs);
  }
  if (status != ST_OK) {
    ++Errors;
    return status;
  }

  ++Commands;
  ++mSequence;
  // A connection closed by the card ends the attempts.
  int attempts = 0;
  status = RunAttempts(
      params, [&] { return KommandoBlockSenden(params); }, [&] { return AntwortBlockEmpfangen(params); },
      [this] { return mConnected; }, attempts);

  if (!mConnected) status = ST_FIELDBUS_ERROR;
  if (attempts > 1) ++Repeats;
  if (status != ST_OK) ++Errors;
  return status;
}

uint8_t TPBusClass2Server::OpenConnection(uint8_t axis, DWORD timeOutMs) {
  if (mConnected) CloseConnection();
  SetPBusRequestHeader(mRequest, kMsac2mInitiate, kPBusInitiateLn, mMessageNumber);
  uint8_t* data = mRequest.Data();
  std::copy(kInitiatePattern.begin(), kInitiatePattern.end(), data);
  data[0] = static_cast<uint8_t>(axis + kStationOffset);
  dnc::PutU16(data + 1, static_cast<uint16_t>(timeOutMs / kInitiateTimeUnitMs));

  const uint8_t status = RequestAndConfirm(kOpenTexts, kInitiateEc1, kInitiateEc2);
  if (status != ST_OK) return status;
  mConnected = true;
  mConnectedAxis = axis;
  return ST_OK;
}

uint8_t TPBusClass2Server::CloseConnection() {
  if (!mConnected) return ST_OK;
  SetPBusRequestHeader(mRequest, kMsac2mAbort, kPBusAbortLn, mMessageNumber);
  mRequest.Data()[0] = 0;
  mRequest.Data()[1] = 0;
  const uint8_t status = PutMsgAndWaitForAck(mRequest);
  if (status != ST_OK) return status;
  return WaitForAnswer(kMsac2mAbort, mConfirmation);
}

uint8_t TPBusClass2Server::WaitForAnswer(uint8_t expected, TPBusMessage& buffer) {
  for (;;) {
    const uint8_t status = ReceiveMsg(buffer);
    if (status != ST_OK) return status;
    bool complete = false;
    if (buffer.Command() == kMsac2mClose) {
      mConnected = false;
      if (TraceMode() == kPBusTraceFull) {
        PBusTrace().WriteLine(kTraceClose);
      } else if (TraceMode() == kPBusTraceErrors && expected != kMsac2mAbort) {
        PBusTrace().WriteLine(kTraceUnexpectedClose);
        PBusTrace().DumpMessage("Req ", mRequest);
        PBusTrace().DumpMessage("Con ", buffer);
      }
      return expected == kMsac2mAbort || expected == 0 ? static_cast<uint8_t>(ST_OK) : kPBusConnectionClosed;
    }
    if (buffer.Command() == kMsac2mAbort) {
      if (TraceMode() == kPBusTraceFull) {
        PBusTrace().WriteLine(kTraceAbort);
      } else if (TraceMode() == kPBusTraceErrors) {
        PBusTrace().WriteAbort(kTraceAbortLine, buffer.Data()[0], buffer.Data()[1], buffer.Data()[2]);
      }
    } else {
      complete = expected == 0 || buffer.Answer() == expected;
    }
    if (complete) return ST_OK;
    if (CommandTimedOut()) {
      PBusTrace().WriteLine(kTraceTimeOut);
      return ST_TIME_OUT;
    }
  }
}

uint8_t TPBusClass2Server::KommandoBlockSenden(TJ5_DRV_DNC_PARAMS& params) {
  if (!BuildPBusWriteRequest(mRequest, kMsac2mReadWrite, mMessageNumber, params, mSequence)) return ST_ILL_LEN;
  return RequestAndConfirm(kPBusWriteTexts, kReadWriteEc1, kReadWriteEc2);
}

uint8_t TPBusClass2Server::AntwortBlockEmpfangen(TJ5_DRV_DNC_PARAMS& params) {
  if (!BuildPBusReadRequest(mRequest, kMsac2mReadWrite, mMessageNumber, params)) return ST_ILL_LEN;
  const uint8_t expected = mRequest.Data()[kXHdrLength];
  const uint8_t status = RequestAndConfirm(kPBusReadTexts, kReadWriteEc1, kReadWriteEc2);
  if (status != ST_OK) return status;
  uint8_t received = 0;
  if (!AnswerBlockFits(expected, received)) return ST_ILL_LEN;
  TakeAnswerBlock(params, expected);
  return ST_OK;
}

uint8_t TPBusClass2Server::HandleNotRequestedAnswers() {
  WriteErrorLine(kTraceUnrequested);
  return WaitForAnswer(0, mConfirmation);
}

void TPBusClass2Server::WaitAfterModeChange() {
  Sleep(kModeChangeRestartMs);
  // The module restarts; its connection is gone.
  mConnected = false;
  if (HostMessageWaiting()) HandleNotRequestedAnswers();
}
