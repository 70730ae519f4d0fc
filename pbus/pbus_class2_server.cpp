// The class-2 connection exchange: initiate, write and read on the open connection, abort, and
// the close indications that end a connection whenever the card sends them. Made for both ways
// to the card.

#include "pbus/pbus_class2_server.h"

#include "pbus/pbus_cifdev_base_server.h"

#include <algorithm>
#include <array>

#include "core/dnc_tables.h"

namespace {

// Station, send time-out (10 ms units, little-endian), supported features, profile features,
// profile ident number, source and destination address type and length, two zero addresses.
constexpr std::array<uint8_t, kPBusInitiateLn> kInitiatePattern = {0x03, 0xF4, 0x01, 0x01, 0x00, 0x00,
                                                                    0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
                                                                    0x02, 0x00, 0x00, 0x00, 0x00};
// The initiate's time-out goes into the telegram in these units. For example, 3000 ms becomes 300,
// written at data[1..2].
constexpr DWORD kInitiateTimeUnitMs = 10;
// This is how long WaitAfterModeChange sleeps before treating the module as restarted.
constexpr DWORD kModeChangeRestartMs = 2000;

constexpr TPBusTelegramTexts kOpenTexts = {"OpenConnection", "OpenConnection : Fehler bei Request Telegramm !",
                                           "OpenConnection : Fehler bei Confirm Telegramm !"};
// The last field being true means every refusal by CheckCommand counts as an error, status 7
// included.
constexpr TPBusClass2Variant kDpRamVariant = {
    "WaitForAnswer : MSAC2M_Close empfangen ! Verbindung wurde geschlossen.",
    "WaitForAnswer : Unerwarteten MSAC2M_Close empfangen ! Verbindung wurde geschlossen.",
    "WaitForAnswer : MSAC2M_Abort empfangen !",
    "MSAC2M_Abort empfangen :",
    "WaitForAnswer : TimeOut !",
    true};
constexpr const char* kTraceUnrequested =
    "HandleNotRequestedAnswers : Host Mailbox enth\xC3\xA4lt nicht angeforderte Antwort !";

// Where the error codes of an initiate confirmation are.
constexpr size_t kInitiateEc1 = 1;
constexpr size_t kInitiateEc2 = 2;

}  // namespace

TPBusClass2Server::TPBusClass2Server(const char* programFileName, const char* dncTraceFileName, TVarnetLink link,
                                     uint16_t slotCount)
    : TPBusClass2Exchange(kDpRamVariant, programFileName, dncTraceFileName, std::move(link), slotCount) {}

template <class Link>
TPBusClass2Exchange<Link>::~TPBusClass2Exchange() {
  // The abort needs a deadline of its own: the last command's has long passed.
  this->SetCommandDeadline(kPBusCommandTimeOutMs);
  CloseConnection();
}

template <class Link>
uint8_t TPBusClass2Exchange<Link>::DNC_Command(TJ5_DRV_DNC_PARAMS& params) {
  uint8_t status = this->CheckCommand(params);
  if (status != ST_OK) {
    // A refusal with status 7 is counted only when the variant says so. Every other refusal is
    // always counted.
    if (status != ST_UNDEF || mVariant.unopenedCountsError) ++this->Errors;
    return status;
  }
  this->PBusTrace().CountCommand();
  // One deadline covers the axis change, the initiate attempts and the read/write attempts.
  this->SetCommandDeadline(kPBusCommandTimeOutMs);

  // A connection serves one axis. A command for another axis first aborts the old connection, and
  // a failed abort ends the command.
  if (params.Axis != mConnectedAxis) {
    status = CloseConnection();
    if (status != ST_OK) {
      ++this->Errors;
      return status;
    }
  }
  // When already connected to this axis the loop does not run, and status is still the OK from
  // CheckCommand or CloseConnection.
  for (int attempt = 0; attempt < kPBusConnectAttempts && !mConnected; ++attempt) {
    status = OpenConnection(params.Axis, kPBusInitiateTimeOutMs);
    // An initiate that timed out gives the next attempt a fresh deadline. All the attempts
    // together can therefore take longer than one command time-out.
    if (status == ST_TIME_OUT) this->SetCommandDeadline(kPBusCommandTimeOutMs);
  }
  if (status != ST_OK) {
    ++this->Errors;
    // A close while the initiate's confirmation was awaited is a field bus failure to the client,
    // as during a read or write: 128 is no command status.
    return status == kPBusConnectionClosed ? static_cast<uint8_t>(ST_FIELDBUS_ERROR) : status;
  }

  ++this->Commands;
  // The sequence advances once per command, not once per attempt.
  ++mSequence;
  // A connection closed by the card ends the attempts.
  int attempts = 0;
  status = this->RunAttempts(
      params, [&] { return KommandoBlockSenden(params); }, [&] { return AntwortBlockEmpfangen(params); },
      [this] { return mConnected; }, attempts);

  // A close indication during the attempts turns even an OK status into a field bus failure.
  if (!mConnected) status = ST_FIELDBUS_ERROR;
  // A command that needed repeats counts as a single repeat, however many attempts it took.
  if (attempts > 1) ++this->Repeats;
  if (status != ST_OK) ++this->Errors;
  return status;
}

template <class Link>
uint8_t TPBusClass2Exchange<Link>::OpenConnection(uint8_t axis, DWORD timeOutMs) {
  // An open connection is aborted first, so an initiate never runs on top of one.
  if (mConnected) CloseConnection();
  TPBusMessage& request = this->mRequest;
  SetPBusRequestHeader(request, kMsac2mInitiate, kPBusInitiateLn, mMessageNumber);
  uint8_t* data = request.Data();
  std::copy(kInitiatePattern.begin(), kInitiatePattern.end(), data);
  data[0] = static_cast<uint8_t>(axis + kStationOffset);
  dnc::PutU16(data + 1, static_cast<uint16_t>(timeOutMs / kInitiateTimeUnitMs));

  // Only a confirmed initiate marks the connection open and records its axis. A failure leaves
  // both as they were.
  const uint8_t status = this->RequestAndConfirm(kOpenTexts, kInitiateEc1, kInitiateEc2);
  if (status != ST_OK) return status;
  mConnected = true;
  mConnectedAxis = axis;
  return ST_OK;
}

template <class Link>
uint8_t TPBusClass2Exchange<Link>::CloseConnection() {
  // With no connection there is nothing to abort, so the destructor and the axis change cost
  // nothing then.
  if (!mConnected) return ST_OK;
  TPBusMessage& request = this->mRequest;
  SetPBusRequestHeader(request, kMsac2mAbort, kPBusAbortLn, mMessageNumber);
  request.Data()[0] = 0;
  request.Data()[1] = 0;
  // The abort is put on its own and its answer awaited with WaitForAnswer. There, a close
  // indication also counts as success.
  const uint8_t status = this->PutRequest(request);
  if (status != ST_OK) return status;
  return WaitForAnswer(kMsac2mAbort, this->mConfirmation);
}

template <class Link>
uint8_t TPBusClass2Exchange<Link>::WaitForAnswer(uint8_t expected, TPBusMessage& buffer) {
  TPBusDrvTrace& trace = this->PBusTrace();
  const uint16_t mode = this->TraceMode();
  // Messages are taken until the expected answer, a close indication, a failed take or the
  // deadline arrives.
  for (;;) {
    const uint8_t status = this->TakeMessage(buffer);
    if (status != ST_OK) return status;
    bool complete = false;
    if (buffer.Command() == kMsac2mClose) {
      mConnected = false;
      if (mode == kPBusTraceFull) {
        trace.WriteLine(mVariant.close);
      } else if (mode == kPBusTraceErrors && expected != kMsac2mAbort) {
        trace.WriteLine(mVariant.unexpectedClose);
        trace.DumpMessage("Req ", this->mRequest);
        trace.DumpMessage("Con ", buffer);
      }
      // A close ends the connection in every case. It is OK while aborting or accepting any
      // message, and 128 otherwise, which DNC_Command turns into a field bus failure after an
      // initiate.
      return expected == kMsac2mAbort || expected == 0 ? static_cast<uint8_t>(ST_OK) : kPBusConnectionClosed;
    }
    // An abort indication from the card is traced but does not complete the wait. The loop then
    // goes on to the next message.
    if (buffer.Command() == kMsac2mAbort) {
      if (mode == kPBusTraceFull) {
        trace.WriteLine(mVariant.abort);
      } else if (mode == kPBusTraceErrors) {
        trace.WriteAbort(mVariant.abortLine, buffer.Data()[0], buffer.Data()[1], buffer.Data()[2]);
      }
    } else {
      // With expected 0, any message other than a close or an abort completes the wait.
      complete = expected == 0 || buffer.Answer() == expected;
    }
    if (complete) return ST_OK;
    // The deadline is checked only after a message that did not complete the wait. A take that
    // fails returns its own status earlier.
    if (this->CommandTimedOut()) {
      trace.WriteLine(mVariant.timeOut);
      return ST_TIME_OUT;
    }
  }
}

template <class Link>
uint8_t TPBusClass2Exchange<Link>::KommandoBlockSenden(TJ5_DRV_DNC_PARAMS& params) {
  if (!BuildPBusWriteRequest(this->mRequest, kMsac2mReadWrite, mMessageNumber, params, mSequence)) return ST_ILL_LEN;
  return this->RequestAndConfirm(kPBusWriteTexts, kReadWriteEc1, kReadWriteEc2);
}

template <class Link>
uint8_t TPBusClass2Exchange<Link>::AntwortBlockEmpfangen(TJ5_DRV_DNC_PARAMS& params) {
  if (!BuildPBusReadRequest(this->mRequest, kMsac2mReadWrite, mMessageNumber, params)) return ST_ILL_LEN;
  // The expected length is the byte right after the extended header of the read request just
  // built.
  const uint8_t expected = this->mRequest.Data()[kXHdrLength];
  const uint8_t status = this->RequestAndConfirm(kPBusReadTexts, kReadWriteEc1, kReadWriteEc2);
  if (status != ST_OK) return status;
  uint8_t received = 0;
  // A length mismatch returns status 5 without a trace line of its own here.
  if (!this->AnswerBlockFits(expected, received)) return ST_ILL_LEN;
  this->TakeAnswerBlock(params, expected);
  return ST_OK;
}

template <class Link>
uint8_t TPBusClass2Exchange<Link>::HandleNotRequestedAnswers() {
  this->WriteErrorLine(kTraceUnrequested);
  // Because this version overrides the link's, unrequested messages go through WaitForAnswer in
  // both links, whether taken by the put's mailbox drain or after a mode change. A close waiting
  // there therefore marks the connection gone. Abort indications are waited past.
  return WaitForAnswer(0, this->mConfirmation);
}

template <class Link>
void TPBusClass2Exchange<Link>::WaitAfterModeChange() {
  // The module restarts during this sleep. Marking the connection gone makes the next command send
  // a new initiate.
  Sleep(kModeChangeRestartMs);
  // The module restarts; its connection is gone.
  mConnected = false;
  if (this->HostMessageWaiting()) HandleNotRequestedAnswers();
}

// Both links' exchanges are instantiated here, once, for the files that declare them extern.
template class TPBusClass2Exchange<TPBusBaseServer>;
template class TPBusClass2Exchange<TPBusCifdevBaseServer>;
