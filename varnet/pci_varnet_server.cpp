/*
 * Carries DNC commands to the PCI card's driver through a TDeviceRequests that the injected
 * TOpenDevice opens during Init. DNC_Command sends each parameter block in one exchange request.
 * The statistics and debug members send the driver's other request codes. While TDebugTrace
 * records, the debug record is fetched into mDebugRecord after each command, and also at the start
 * and stop of recording. Every member that talks to the driver checks mpDevice first, so nothing
 * is sent before a successful Init.
 */
#include "varnet/pci_varnet_server.h"

#include <algorithm>

#include "core/dnc_tables.h"
#include "platform/byte_order.h"
#include "platform/file_io.h"
#include "varnet/varnet_server.h"

TPciVarnetServer::TPciVarnetServer(const char* programFileName, const char* dncTraceFileName,
                                   uint32_t maxLinesPerDebugFile, TOpenDevice open)
    : TFieldBusServer(kVarnetServerName, kVarnetServerSlots, programFileName, dncTraceFileName),
      mMaxLinesPerDebugFile(maxLinesPerDebugFile),
      mOpen(std::move(open)),
      mDebugRecord(kDebugRecordMax),
      mDebugTrace(maxLinesPerDebugFile, TraceFileDirectory(programFileName ? programFileName : "")) {}

// The device is released in the body, before the trace and the base class's members are destroyed.
TPciVarnetServer::~TPciVarnetServer() { mpDevice.reset(); }

int16_t TPciVarnetServer::Init() {
  // The base Init runs only until it has succeeded once; later calls only reopen the device.
  if (!IsInitialised()) {
    const int16_t result = TFieldBusServer::Init();
    if (result != INIT_OK) return result;
  }
  // The old device is closed and the old reason cleared first, so a failed reopen leaves mpDevice
  // null with a fresh reason.
  mpDevice.reset();
  mOpenFailure.clear();
  if (mOpen) mpDevice = mOpen(mOpenFailure);
  if (!mpDevice) {
    // This fallback covers an opener that gave no reason, and a missing opener.
    if (mOpenFailure.empty()) mOpenFailure = std::string("the card's device ") + kPciDeviceName + " could not be opened";
    return kInitDeviceFailed;
  }
  return INIT_OK;
}

// A reason is reported only while no device is open.
std::string TPciVarnetServer::InitFailureReason() const { return mpDevice ? std::string() : mOpenFailure; }

uint8_t TPciVarnetServer::DNC_Command(TJ5_DRV_DNC_PARAMS& params) {
  if (!mpDevice) return ST_DEVICE_NOK;
  const std::optional<uint8_t> answerLength = dnc::DncAnswerLength(params.Type);
  if (!answerLength) return ST_ILL_CMD;
  // The terminal-mode load function is answered ST_OK without reaching the card and without being
  // counted.
  if (params.Type == LadeFunktion && params.SubType == F_Set_Terminal_Mode) return ST_OK;
  Commands.fetch_add(1, std::memory_order_relaxed);
  // The block is adjusted before it goes out: the answer axis is set to 1 and the axis is raised
  // by 2, so axis 1 goes out as 3.
  params.AnswerAxis = 1;
  params.Axis = static_cast<uint8_t>(params.Axis + 2);
  params.Reserved5 = 0;  // the driver numbers nothing

  // The exchange block starts 2 bytes into the parameter struct and is exchanged in place. The 252
  // bytes from there are sent, and the answer is written back over them.
  uint8_t* block = reinterpret_cast<uint8_t*>(&params) + 2;
  uint32_t returned = 0;
  DWORD error = ERROR_SUCCESS;
  uint8_t result = ST_OK;
  if (!mpDevice->Request(kPciExchangeRequest, block, kPciExchangeSize, block, kPciExchangeSize, returned, error)) {
    Errors.fetch_add(1, std::memory_order_relaxed);
    result = ST_TIME_OUT;
  } else if (returned != *answerLength + 4u) {
    result = ST_ILL_LEN;  // not counted: the exchange itself worked
  }
  // The repeat counter follows the card while the trace shows it.
  if (IsTraceActive()) ReadStatistics();
  // While recording, each command's events are fetched right after it. A failed fetch is skipped
  // and does not change the command's result.
  if (mDebugTrace.Recording()) {
    uint32_t size = 0;
    DWORD fetchError = ERROR_SUCCESS;
    if (FetchDebugRecord(size, fetchError)) mDebugTrace.Add(mDebugRecord.data(), size);
  }
  return result;
}

bool TPciVarnetServer::FetchDebugRecord(uint32_t& size, DWORD& error) {
  size = 0;
  if (!mpDevice) {
    error = ERROR_INVALID_HANDLE;
    return false;
  }
  if (!mpDevice->Request(kPciFetchDebugRequest, nullptr, 0, mDebugRecord.data(),
                         static_cast<uint32_t>(mDebugRecord.size()), size, error))
    return false;
  // A driver that claims more than it was given room for is held to the room.
  size = std::min<uint32_t>(size, static_cast<uint32_t>(mDebugRecord.size()));
  return true;
}

bool TPciVarnetServer::DebugRequest(uint32_t code, const void* in, uint32_t inLength) {
  // error starts as ERROR_INVALID_HANDLE, so a missing device leaves that as the last error.
  DWORD error = ERROR_INVALID_HANDLE;
  uint32_t returned = 0;
  if (mpDevice && mpDevice->Request(code, in, inLength, nullptr, 0, returned, error)) return true;
  SetLastError(error);
  return false;
}

bool TPciVarnetServer::StartDebugRecording() {
  TServerLock lock(*this);
  uint8_t parameter[4] = {};  // the recording parameter: 0
  if (!DebugRequest(kPciStartDebugRequest, parameter, sizeof parameter)) return false;
  uint32_t size = 0;
  DWORD error = ERROR_SUCCESS;
  // The first fetch after the start request brings the record head with the start ticks, which
  // TDebugTrace::Start receives.
  if (!FetchDebugRecord(size, error)) {
    SetLastError(error);
    return false;
  }
  mDebugTrace.Start(mDebugRecord.data(), size);
  return true;
}

bool TPciVarnetServer::StopDebugRecording() {
  TServerLock lock(*this);
  if (!DebugRequest(kPciStopDebugRequest, nullptr, 0)) return false;
  uint32_t size = 0;
  DWORD error = ERROR_SUCCESS;
  // This fetch comes after the stop request, so it also carries the finished event.
  const bool fetched = FetchDebugRecord(size, error);
  if (fetched) mDebugTrace.Add(mDebugRecord.data(), size);
  // The driver has stopped: the files close even when its last record could not be fetched.
  mDebugTrace.Stop();
  if (!fetched) SetLastError(error);
  return fetched;
}

TPciStatistics TPciVarnetServer::ReadStatistics() {
  TPciStatistics s;
  // Commands and Errors are the server's own counts. Telegrams and repeats come from the driver
  // and stay 0 when the request fails or answers short.
  s.Commands = Commands.load();
  s.Errors = Errors.load();
  uint8_t in[kPciStatisticsSize] = {}, out[kPciStatisticsSize] = {};
  uint32_t returned = 0;
  DWORD error = ERROR_SUCCESS;
  if (mpDevice && mpDevice->Request(kPciReadStatisticsRequest, in, sizeof in, out, sizeof out, returned, error) &&
      returned >= kPciStatisticsSize) {
    s.TelegramsSent = dnc::GetU32(out);
    s.Repeats = dnc::GetU32(out + 4);
    // The server's Repeats counter takes the driver's value, so it follows the card.
    Repeats.store(s.Repeats);
  }
  return s;
}

void TPciVarnetServer::ClearStatistics() {
  if (mpDevice) {
    uint8_t in[kPciStatisticsSize] = {}, out[kPciStatisticsSize] = {};
    uint32_t returned = 0;
    DWORD error = ERROR_SUCCESS;
    // The driver's answer to the clear request is ignored; the server's own counters are reset
    // either way.
    mpDevice->Request(kPciClearStatisticsRequest, in, sizeof in, out, sizeof out, returned, error);
  }
  Commands.store(0);
  Errors.store(0);
}
