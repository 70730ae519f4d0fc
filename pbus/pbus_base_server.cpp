// The Profibus base server: the card's place in the window, the driver's service and device,
// DP-RAM access through the window, and the mailbox exchange with its flag handshake and waits.

#include "pbus/pbus_base_server.h"

#include <algorithm>

#include "core/dnc_tables.h"
#include "platform/file_io.h"
#include "varnet/card_config.h"
#include "varnet/window_request.h"

TPBusBaseServer::TPBusBaseServer(const char* serverName, const char* programFileName, const char* dncTraceFileName,
                                 TVarnetLink link, uint16_t slotCount)
    : TFieldBusServer(serverName, slotCount, programFileName, dncTraceFileName),
      mLink(std::move(link)),
      mTrace(std::string(serverName) + ".TXT", DirectoryOfPath(programFileName ? programFileName : "")) {
  ReadPBusCardConfig(mConfig);
  mWindowOffset = mConfig.WindowOffset();
}

TPBusBaseServer::~TPBusBaseServer() {
  mTrace.StopTrace();
  mpWindow.reset();
}

int16_t TPBusBaseServer::Init() {
  if (!IsInitialised()) {
    const int16_t result = TFieldBusServer::Init();
    if (result != INIT_OK) return result;
  }
  // The device is opened without sharing: the old handle goes first.
  mpWindow.reset();
  if (!mConfig.CardPlaced()) {
    // Every mailbox access would fail and each command end only at its deadline: better say so
    // at the start.
    mOpenFailure = "no Profibus card in the memory driver's window: " + CardPlaceText(mConfig) +
                   " (set ProfiBusStart and MemAddress under HKLM\\" + kMemDriverServiceKey + ")";
    return kPBusInitDeviceFailed;
  }
  mpWindow = mLink.StartAndOpen(mOpenFailure);
  if (!mpWindow) return kPBusInitDeviceFailed;
  return INIT_OK;
}

std::string TPBusBaseServer::InitFailureReason() const { return mpWindow ? std::string() : mOpenFailure; }

bool TPBusBaseServer::CreateServiceA() { return mLink.InstallDriver && mLink.InstallDriver(); }

bool TPBusBaseServer::ReadDpRam(uint8_t* destination, uint16_t offset, uint32_t count) {
  if (!mpWindow || count > kMaxWindowTransfer) return false;
  return mpWindow->Read(static_cast<uint32_t>(offset + mWindowOffset), destination, count);
}

bool TPBusBaseServer::WriteDpRam(const uint8_t* source, uint16_t offset, uint32_t count) {
  if (!mpWindow || count > kMaxWindowTransfer) return false;
  return mpWindow->Write(static_cast<uint32_t>(offset + mWindowOffset), source, count);
}

bool TPBusBaseServer::CommandTimedOut() const {
  // Compared as a signed difference: a deadline just past the tick counter's wrap is still ahead.
  return static_cast<int32_t>(GetTickCount() - mCommandDeadline) > 0;
}

bool TPBusBaseServer::HostMessageWaiting() {
  uint8_t flags[2];
  if (!ReadDpRam(flags, kDeviceFlags, 2)) return false;
  return ((flags[0] ^ flags[1]) & kHostMailboxBit) != 0;
}

bool TPBusBaseServer::DeviceMailboxFree() {
  uint8_t flags[2];
  if (!ReadDpRam(flags, kDeviceFlags, 2)) return false;
  return ((flags[0] ^ flags[1]) & kDeviceMailboxBit) == 0;
}

bool TPBusBaseServer::ToggleHostFlag(uint8_t bit) {
  uint8_t host = 0;
  if (!ReadDpRam(&host, kHostFlags, 1)) return false;
  host ^= bit;
  return WriteDpRam(&host, kHostFlags, 1);
}

template <class Done>
void TPBusBaseServer::WaitUntil(Done done, uint8_t& status) {
  const DWORD busyUntil = GetTickCount() + kPBusBusyPollMs;
  while (status == ST_OK && !done()) {
    if (CommandTimedOut()) status = ST_TIME_OUT;
    if (static_cast<int32_t>(GetTickCount() - busyUntil) > 0) Sleep(kPBusPollSleepMs);
  }
}

uint8_t TPBusBaseServer::PutMsgAndWaitForAck(const TPBusMessage& msg) {
  uint8_t status = ST_OK;
  while (status == ST_OK && HostMessageWaiting()) {
    status = HandleNotRequestedAnswers();
    if (CommandTimedOut()) status = ST_TIME_OUT;
  }
  if (mTraceMode == kPBusTraceFull) mTrace.DumpMessage("Req ", msg);
  WaitUntil([this] { return DeviceMailboxFree(); }, status);
  if (status == ST_OK) {
    // A message that could not be written is not announced; a toggle that failed is tried again:
    // both until they work or the deadline passes.
    WaitUntil([&] { return WriteDpRam(msg.Bytes, kDeviceMailbox, static_cast<uint32_t>(msg.Size())); }, status);
    WaitUntil([this] { return ToggleHostFlag(kDeviceMailboxBit); }, status);
  }
  // The card has taken the message when the mailbox is free again.
  WaitUntil([this] { return DeviceMailboxFree(); }, status);
  return status;
}

uint8_t TPBusBaseServer::ReceiveMsg(TPBusMessage& msg) {
  uint8_t status = ST_OK;
  WaitUntil([this] { return HostMessageWaiting(); }, status);
  if (status != ST_OK) return status;
  // A failed read is tried again rather than handed on as a message.
  WaitUntil(
      [&] {
        if (!ReadDpRam(msg.Bytes, kHostMailbox, kPBusHeaderSize)) return false;
        return msg.Ln() == 0 || ReadDpRam(msg.Data(), kHostMailboxData, msg.Ln());
      },
      status);
  if (status != ST_OK) return status;
  WaitUntil([this] { return ToggleHostFlag(kHostMailboxBit); }, status);
  if (mTraceMode == kPBusTraceFull) mTrace.DumpMessage("Con ", msg);
  return status;
}

uint8_t TPBusBaseServer::HandleNotRequestedAnswers() {
  if (mTraceMode == kPBusTraceErrors || mTraceMode == kPBusTraceFull) {
    mTrace.WriteLine(kTraceUnrequestedBase);
    uint8_t mailbox[kUnrequestedReadSize];
    if (ReadDpRam(mailbox, kHostMailbox, sizeof mailbox)) mTrace.DumpMessage("HMB ", mailbox, sizeof mailbox);
  }
  ToggleHostFlag(kHostMailboxBit);
  return ST_OK;
}

namespace {
constexpr const char* kTraceNoDevice = "DNC_Command : Kein Datei Handle von KD_Varnet !";
constexpr const char* kTraceBadType = "DNC_Command : Ung\xC3\xBCltiges DNC Kommando !";
constexpr const char* kTraceBadAxis = "DNC_Command : Achsadresse ist gr\xC3\xB6\xC3\x9F" "er als 123!";
}  // namespace

void TPBusBaseServer::WriteErrorLine(const char* text) {
  if (mTraceMode == kPBusTraceErrors || mTraceMode == kPBusTraceFull) mTrace.WriteLine(text);
}

uint8_t TPBusBaseServer::CheckCommand(const TJ5_DRV_DNC_PARAMS& params) {
  if (!DeviceOpen()) {
    WriteErrorLine(kTraceNoDevice);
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

uint8_t TPBusBaseServer::RequestAndConfirm(const TPBusTelegramTexts& texts, size_t ec1At, size_t ec2At) {
  uint8_t status = PutMsgAndWaitForAck(mRequest);
  if (status != ST_OK) {
    mTrace.WriteLine(texts.requestFailed);
    return status;
  }
  status = ReceiveConfirmation(mConfirmation);
  if (status != ST_OK) {
    mTrace.WriteLine(texts.confirmFailed);
    return status;
  }
  if (mConfirmation.Error() == 0) return ST_OK;
  if (mTraceMode == kPBusTraceErrors || mTraceMode == kPBusTraceFull) {
    mTrace.WriteConfirmError(texts.name, mConfirmation.Error(), mConfirmation.Data()[ec1At],
                             mConfirmation.Data()[ec2At]);
    if (mTraceMode == kPBusTraceErrors) {
      mTrace.DumpMessage("Req ", mRequest);
      mTrace.DumpMessage("Con ", mConfirmation);
    }
  }
  return ST_FIELDBUS_ERROR;
}

bool TPBusBaseServer::AnswerBlockFits(uint8_t expected, uint8_t& received) const {
  received = mConfirmation.Data()[kXHdrLength];
  // A confirmation shorter than the block it claims would hand on the bytes of an older message.
  const size_t held = mConfirmation.Ln() > kXHdrSize ? mConfirmation.Ln() - kXHdrSize : 0;
  if (received == expected && held < expected) received = static_cast<uint8_t>(held);
  return received == expected;
}

void TPBusBaseServer::TakeAnswerBlock(TJ5_DRV_DNC_PARAMS& params, uint8_t length) const {
  if (length <= kDncBlockHeaderSize) return;
  PutDncPayload(params, mConfirmation.Data() + kXHdrSize + kDncBlockHeaderSize, length - kDncBlockHeaderSize);
}

bool TPBusBaseServer::StartPBusTrace(bool errorsOnly) {
  mTraceMode = errorsOnly ? kPBusTraceErrors : kPBusTraceFull;
  return mTrace.StartTrace();
}

void TPBusBaseServer::StopPBusTrace() {
  mTraceMode = kPBusTraceOff;
  mTrace.StopTrace();
}
