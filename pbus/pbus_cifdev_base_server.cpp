// The device library's way to the card: driver and board opened with the server, messages put
// and taken with the library's calls, its time-outs and errors as statuses and trace lines.

#include "pbus/pbus_cifdev_base_server.h"

#include <algorithm>

namespace {

constexpr const char* kTraceMailboxNotEmpty = "Timeout : Host Mailbox wurde innerhalb der Timeout-Zeit nicht leer.";
constexpr const char* kTracePutTimeOut = "SendRequest() : Timeout in DevPutMessage() !";
constexpr const char* kTracePutError = "SendRequest() : Fehler in DevPutMessage() !";
constexpr const char* kTraceGetTimeOut = "ReceiveConfirmation() : Timeout in DevGetMessage() !";
constexpr const char* kTraceGetError = "ReceiveConfirmation() : Fehler in DevGetMessage() !";
constexpr const char* kTraceUnrequested = "Host Mailbox enth\xC3\xA4lt eine nicht angeforderte Antwort !";
constexpr const char* kTraceUnrequestedTimeOut = "HandleNotRequestedAnswers() : Timeout in DevGetMessage() !";
constexpr const char* kTraceUnrequestedError = "HandleNotRequestedAnswers() : Fehler in DevGetMessage() !";

}  // namespace

TPBusCifdevBaseServer::TPBusCifdevBaseServer(const char* serverName, const char* programFileName,
                                             const char* dncTraceFileName, const TCifDeviceLibrary& library,
                                             uint16_t boardNumber, uint16_t slotCount)
    : TPBusServer(serverName, programFileName, dncTraceFileName, slotCount),
      mLibrary(library),
      mBoardNumber(boardNumber) {
  // Without a loaded library no call is made, so mDriverOpen and mBoardReady both stay false.
  if (!mLibrary.Loaded()) return;
  mDriverOpen = Fn().DevOpenDriver(kCifDriverDevice) == kCifOk;
  // The board is initialised only on an open driver. A board that fails leaves the driver open,
  // and the destructor still closes it.
  if (mDriverOpen) mBoardReady = Fn().DevInitBoard(mBoardNumber, nullptr) == kCifOk;
}

TPBusCifdevBaseServer::~TPBusCifdevBaseServer() {
  // Teardown runs in reverse order: the board is exited before the driver is closed, and each step
  // runs only if its opening step succeeded.
  if (mBoardReady) Fn().DevExitBoard(mBoardNumber);
  if (mDriverOpen) Fn().DevCloseDriver(kCifDriverDevice);
  StopPBusTrace();
}

int16_t TPBusCifdevBaseServer::Init() {
  // The base Init runs only on the first call. Later calls only report whether the board is ready.
  if (!IsInitialised()) {
    const int16_t result = TFieldBusServer::Init();
    if (result != INIT_OK) return result;
  }
  if (!mBoardReady) return kPBusInitDeviceFailed;
  return INIT_OK;
}

std::string TPBusCifdevBaseServer::InitFailureReason() const {
  // The first missing step is named, in order: library, then driver, then board. An empty string
  // means the board is ready.
  if (mBoardReady) return {};
  if (!mLibrary.Loaded()) return "the device library is not loaded: " + mLibrary.FailureReason();
  if (!mDriverOpen) return "the device library's driver does not open (" + mLibrary.FileName() + ")";
  return "board " + std::to_string(mBoardNumber) + " of the device library is not ready (" + mLibrary.FileName() +
         ")";
}

const char* TPBusCifdevBaseServer::DeviceNotOpenText() const {
  return "DNC_Command : Hilscher CIFDEV nicht initialisiert !";
}

void TPBusCifdevBaseServer::WriteCifdevError(int16_t result, const char* text) {
  // In any other trace mode the library's error code goes untraced.
  if (TraceMode() == kPBusTraceErrors || TraceMode() == kPBusTraceFull) PBusTrace().WriteCifdevError(result, text);
}

bool TPBusCifdevBaseServer::HostMessageWaiting() {
  if (!DeviceOpen()) return false;
  uint16_t device = 0, host = 0;
  // A failed DevGetMBXState counts as an empty host mailbox.
  return Fn().DevGetMBXState(mBoardNumber, &device, &host) == kCifOk && host == kCifHostMailboxFull;
}

int16_t TPBusCifdevBaseServer::GetMessage(TPBusMessage& msg, DWORD timeOutMs) {
  // The library fills up to its buffer size, more than a message holds.
  uint8_t buffer[kCifMessageBufferSize] = {};
  const int16_t result = Fn().DevGetMessage(mBoardNumber, sizeof buffer, buffer, timeOutMs);
  // Only a message's worth of the larger buffer is copied. On failure `msg` is left as it was.
  if (result == kCifOk) std::copy_n(buffer, sizeof msg.Bytes, msg.Bytes);
  return result;
}

uint8_t TPBusCifdevBaseServer::SendRequest(const TPBusMessage& msg) {
  if (!DeviceOpen()) return ST_FIELDBUS_ERROR;
  // Each message already waiting for the host is taken and discarded before the put.
  // HandleNotRequestedAnswers returns OK in every case, so only the command's deadline can end a
  // mailbox that keeps refilling.
  while (HostMessageWaiting()) {
    HandleNotRequestedAnswers();
    if (CommandTimedOut()) {
      WriteErrorLine(kTraceMailboxNotEmpty);
      return ST_TIME_OUT;
    }
  }
  if (TraceMode() == kPBusTraceFull) PBusTrace().DumpMessage("Req ", msg);
  // The put may block for at most the time left before the command's deadline.
  const int16_t result = Fn().DevPutMessage(mBoardNumber, msg.Bytes, TimeLeft());
  if (result == kCifOk) return ST_OK;
  if (result == kCifTimeOut) {
    WriteErrorLine(kTracePutTimeOut);
    return ST_TIME_OUT;
  }
  WriteCifdevError(result, kTracePutError);
  return ST_FIELDBUS_ERROR;
}

uint8_t TPBusCifdevBaseServer::ReceiveConfirmation(TPBusMessage& msg) {
  if (!DeviceOpen()) return ST_FIELDBUS_ERROR;
  // The wait is bounded by the same deadline as the put, so the request and its confirmation share
  // one time budget.
  const int16_t result = GetMessage(msg, TimeLeft());
  if (result == kCifOk) {
    if (TraceMode() == kPBusTraceFull) PBusTrace().DumpMessage("Con ", msg);
    return ST_OK;
  }
  if (result == kCifTimeOut) {
    WriteErrorLine(kTraceGetTimeOut);
    return ST_TIME_OUT;
  }
  WriteCifdevError(result, kTraceGetError);
  return ST_FIELDBUS_ERROR;
}

uint8_t TPBusCifdevBaseServer::HandleNotRequestedAnswers() {
  // The line is written even when the device is not open and nothing is taken.
  WriteErrorLine(kTraceUnrequested);
  if (!DeviceOpen()) return ST_OK;
  TPBusMessage msg;
  // A time-out of 0 makes the get return at once instead of blocking.
  const int16_t result = GetMessage(msg, 0);
  if (result == kCifOk) {
    if (TraceMode() == kPBusTraceFull) PBusTrace().DumpMessage("Msg ", msg);
  } else if (result == kCifTimeOut) {
    WriteErrorLine(kTraceUnrequestedTimeOut);
  } else {
    WriteCifdevError(result, kTraceUnrequestedError);
  }
  // Every outcome returns OK. The library's result shows only in the trace.
  return ST_OK;
}
