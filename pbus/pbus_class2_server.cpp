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

constexpr const char* kTraceNoDevice = "DNC_Command : Kein Datei Handle von KD_Varnet !";
constexpr const char* kTraceBadType = "DNC_Command : Ung\xC3\xBCltiges DNC Kommando !";
constexpr const char* kTraceBadAxis = "DNC_Command : Achsadresse ist gr\xC3\xB6\xC3\x9F" "er als 123!";
constexpr const char* kTraceOpenRequest = "OpenConnection : Fehler bei Request Telegramm !";
constexpr const char* kTraceOpenConfirm = "OpenConnection : Fehler bei Confirm Telegramm !";
constexpr const char* kTraceClose =
    "WaitForAnswer : MSAC2M_Close empfangen ! Verbindung wurde geschlossen.";
constexpr const char* kTraceUnexpectedClose =
    "WaitForAnswer : Unerwarteten MSAC2M_Close empfangen ! Verbindung wurde geschlossen.";
constexpr const char* kTraceAbort = "WaitForAnswer : MSAC2M_Abort empfangen !";
constexpr const char* kTraceAbortLine = "MSAC2M_Abort empfangen :";
constexpr const char* kTraceTimeOut = "WaitForAnswer : TimeOut !";
constexpr const char* kTraceWriteRequest = "KommandoBlockSenden : TimeOut bei Request Telegramm !";
constexpr const char* kTraceWriteConfirm = "KommandoBlockSenden : TimeOut bei Confirm Telegramm !";
constexpr const char* kTraceReadRequest = "AntwortBlockEmpfangen : TimeOut bei Request Telegramm !";
constexpr const char* kTraceReadConfirm = "AntwortBlockEmpfangen : TimeOut bei Confirm Telegramm !";
constexpr const char* kTraceUnrequested =
    "HandleNotRequestedAnswers : Host Mailbox enth\xC3\xA4lt nicht angeforderte Antwort !";

// Where the error codes of a write or read confirmation are.
constexpr size_t kReadWriteEc1 = 8;
constexpr size_t kReadWriteEc2 = 9;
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

void TPBusClass2Server::WriteErrorLine(const char* text) {
  if (TraceMode() == kPBusTraceErrors || TraceMode() == kPBusTraceFull) PBusTrace().WriteLine(text);
}

uint8_t TPBusClass2Server::DNC_Command(TJ5_DRV_DNC_PARAMS& params) {
  if (!DeviceOpen()) {
    WriteErrorLine(kTraceNoDevice);
    ++Errors;
    return ST_UNDEF;
  }
  if (params.Type > kLastDncType) {
    PBusTrace().WriteLine(kTraceBadType);
    ++Errors;
    return ST_ILL_CMD;
  }
  if (params.Axis > kPBusHighestAxis) {
    PBusTrace().WriteLine(kTraceBadAxis);
    ++Errors;
    return ST_ILL_AXIS;
  }
  PBusTrace().CountCommand();
  SetCommandDeadline(kPBusCommandTimeOutMs);

  uint8_t status = ST_OK;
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
  const bool hasAnswer = dnc::DncAnswerLength(params.Type).value_or(0) != 0;
  int attempts = 0;
  do {
    ++attempts;
    SetCommandDeadline(kPBusCommandTimeOutMs);
    status = KommandoBlockSenden(params);
    if (status == ST_OK && mConnected && hasAnswer) status = AntwortBlockEmpfangen(params);
  } while (status != ST_OK && mConnected && attempts < kPBusExchangeAttempts);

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

  uint8_t status = PutMsgAndWaitForAck(mRequest);
  if (status != ST_OK) {
    PBusTrace().WriteLine(kTraceOpenRequest);
    return status;
  }
  status = WaitForAnswer(kMsac2mInitiate, mConfirmation);
  if (status != ST_OK) {
    PBusTrace().WriteLine(kTraceOpenConfirm);
    return status;
  }
  if (mConfirmation.Error() != 0) {
    return ConfirmationFailed("OpenConnection", mConfirmation.Data()[kInitiateEc1],
                              mConfirmation.Data()[kInitiateEc2]);
  }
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

uint8_t TPBusClass2Server::ConfirmationFailed(const char* name, uint8_t ec1, uint8_t ec2) {
  if (TraceMode() == kPBusTraceErrors || TraceMode() == kPBusTraceFull) {
    PBusTrace().WriteConfirmError(name, mConfirmation.Error(), ec1, ec2);
    if (TraceMode() == kPBusTraceErrors) {
      PBusTrace().DumpMessage("Req ", mRequest);
      PBusTrace().DumpMessage("Con ", mConfirmation);
    }
  }
  return ST_FIELDBUS_ERROR;
}

uint8_t TPBusClass2Server::KommandoBlockSenden(TJ5_DRV_DNC_PARAMS& params) {
  if (!BuildPBusWriteRequest(mRequest, kMsac2mReadWrite, mMessageNumber, params, mSequence)) return ST_ILL_LEN;
  uint8_t status = PutMsgAndWaitForAck(mRequest);
  if (status != ST_OK) {
    PBusTrace().WriteLine(kTraceWriteRequest);
    return status;
  }
  status = WaitForAnswer(kMsac2mReadWrite, mConfirmation);
  if (status != ST_OK) {
    PBusTrace().WriteLine(kTraceWriteConfirm);
    return status;
  }
  if (mConfirmation.Error() != 0) {
    return ConfirmationFailed("KommandoBlockSenden", mConfirmation.Data()[kReadWriteEc1],
                              mConfirmation.Data()[kReadWriteEc2]);
  }
  return ST_OK;
}

uint8_t TPBusClass2Server::AntwortBlockEmpfangen(TJ5_DRV_DNC_PARAMS& params) {
  if (!BuildPBusReadRequest(mRequest, kMsac2mReadWrite, mMessageNumber, params)) return ST_ILL_LEN;
  const uint8_t expectedLength = mRequest.Data()[kXHdrLength];
  uint8_t status = PutMsgAndWaitForAck(mRequest);
  if (status != ST_OK) {
    PBusTrace().WriteLine(kTraceReadRequest);
    return status;
  }
  status = WaitForAnswer(kMsac2mReadWrite, mConfirmation);
  if (status != ST_OK) {
    PBusTrace().WriteLine(kTraceReadConfirm);
    return status;
  }
  if (mConfirmation.Error() != 0) {
    return ConfirmationFailed("AntwortBlockEmpfangen", mConfirmation.Data()[kReadWriteEc1],
                              mConfirmation.Data()[kReadWriteEc2]);
  }
  // A confirmation shorter than the block it claims would hand on the bytes of an older message.
  if (mConfirmation.Data()[kXHdrLength] != expectedLength || mConfirmation.Ln() < kXHdrSize + expectedLength) {
    return ST_ILL_LEN;
  }
  const uint8_t* payload = mConfirmation.Data() + kXHdrSize + kDncBlockHeaderSize;
  const size_t length = expectedLength - kDncBlockHeaderSize;
  if (length > 0) params.SubType = payload[0];
  if (length > 1) params.Count = payload[1];
  if (length > 2) std::copy_n(payload + 2, length - 2, params.Data);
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
