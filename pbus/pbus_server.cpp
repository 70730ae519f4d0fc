// The Profibus servers' shared part: trace, deadline, the checks before a command, one request
// with its confirmation, and the answer block.

#include "pbus/pbus_server.h"

#include "platform/file_io.h"

// The trace file is the server name plus ".TXT", placed in the directory of programFileName. A
// null programFileName is taken as an empty path. The slot count is passed on unchanged to
// TFieldBusServer.
TPBusServer::TPBusServer(const char* serverName, const char* programFileName, const char* dncTraceFileName,
                         uint16_t slotCount)
    : TFieldBusServer(serverName, slotCount, programFileName, dncTraceFileName),
      mTrace(std::string(serverName) + ".TXT", DirectoryOfPath(programFileName ? programFileName : "")) {}

// Stops the Profibus trace so that its file is not left open once the server is destroyed.
TPBusServer::~TPBusServer() { mTrace.StopTrace(); }

// Example: deadline 0xFFFFFF00 and tick 0x00000010 after the wrap give a difference of +0x110, so
// the command has timed out. Tick 0xFFFFFE00 gives -0x100, so it has not.
bool TPBusServer::CommandTimedOut() const {
  // Compared as a signed difference: a deadline just past the tick counter's wrap is still ahead.
  return static_cast<int32_t>(GetTickCount() - mCommandDeadline) > 0;
}

// The same signed difference taken the other way round. Deadline 1000 and tick 400 leave 600 ms;
// tick 1200 gives -200, which is returned as 0.
DWORD TPBusServer::TimeLeft() const {
  const int32_t left = static_cast<int32_t>(mCommandDeadline - GetTickCount());
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

namespace {
constexpr const char* kTraceBadType = "DNC_Command : Ung\xC3\xBCltiges DNC Kommando !";
constexpr const char* kTraceBadAxis = "DNC_Command : Achsadresse ist gr\xC3\xB6\xC3\x9F" "er als 123!";
}  // namespace

// Writes only in the errors and full modes, so nothing is written while tracing is off.
// CheckCommand's type and axis lines instead go straight to mTrace.
void TPBusServer::WriteErrorLine(const char* text) {
  if (mTraceMode == kPBusTraceErrors || mTraceMode == kPBusTraceFull) mTrace.WriteLine(text);
}

// The device is checked first, so a closed device yields ST_UNDEF even when the type and axis are
// also out of range. The first failing check decides the status.
uint8_t TPBusServer::CheckCommand(const TJ5_DRV_DNC_PARAMS& params) {
  if (!DeviceOpen()) {
    WriteErrorLine(DeviceNotOpenText());
    return ST_UNDEF;
  }
  if (params.Type > kLastDncType) {
    mTrace.WriteLine(kTraceBadType);
    return ST_ILL_CMD;
  }
  if (params.Axis > kPBusHighestAxis) {
    mTrace.WriteLine(kTraceBadAxis);
    return ST_ILL_AXIS;
  }
  return ST_OK;
}

uint8_t TPBusServer::RequestAndConfirm(const TPBusTelegramTexts& texts, size_t ec1At, size_t ec2At) {
  uint8_t status = PutRequest(mRequest);
  if (status != ST_OK) {
    if (texts.requestFailed) mTrace.WriteLine(texts.requestFailed);
    return status;
  }
  status = AwaitConfirmation(mConfirmation);
  if (status != ST_OK) {
    if (texts.confirmFailed) mTrace.WriteLine(texts.confirmFailed);
    return status;
  }
  // An error byte of 0 means success. Any other value is reported as ST_FIELDBUS_ERROR whatever
  // the trace mode, which only decides what gets written.
  if (mConfirmation.Error() == 0) return ST_OK;
  if (mTraceMode == kPBusTraceErrors || mTraceMode == kPBusTraceFull) {
    mTrace.WriteConfirmError(texts.name, mConfirmation.Error(), mConfirmation.Data()[ec1At],
                             mConfirmation.Data()[ec2At]);
    // Only the errors mode dumps both telegrams; the full mode writes just the confirmation error
    // line.
    if (mTraceMode == kPBusTraceErrors) {
      mTrace.DumpMessage("Req ", mRequest);
      mTrace.DumpMessage("Con ", mConfirmation);
    }
  }
  return ST_FIELDBUS_ERROR;
}

bool TPBusServer::AnswerBlockFits(uint8_t expected, uint8_t& received) const {
  received = mConfirmation.Data()[kXHdrLength];
  // A confirmation shorter than the block it claims would hand on the bytes of an older message.
  const size_t held = mConfirmation.Ln() > kXHdrSize ? mConfirmation.Ln() - kXHdrSize : 0;
  // Example: expected 20 with Ln() = kXHdrSize + 12 gives held 12. A claimed 20 is cut to 12 and
  // the result is false. A claimed 15 stays 15 and also fails.
  if (received == expected && held < expected) received = static_cast<uint8_t>(held);
  return received == expected;
}

void TPBusServer::TakeAnswerBlock(TJ5_DRV_DNC_PARAMS& params, uint8_t length) const {
  // A length of kDncBlockHeaderSize or less carries no payload. Length kDncBlockHeaderSize + 5
  // copies 5 bytes starting just past both headers.
  if (length <= kDncBlockHeaderSize) return;
  PutDncPayload(params, mConfirmation.Data() + kXHdrSize + kDncBlockHeaderSize, length - kDncBlockHeaderSize);
}

bool TPBusServer::StartPBusTrace(bool errorsOnly) {
  // The mode is set before the trace opens and stays set even when StartTrace returns false.
  mTraceMode = errorsOnly ? kPBusTraceErrors : kPBusTraceFull;
  return mTrace.StartTrace();
}

void TPBusServer::StopPBusTrace() {
  mTraceMode = kPBusTraceOff;
  mTrace.StopTrace();
}
