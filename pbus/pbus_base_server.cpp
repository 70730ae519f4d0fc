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
    : TPBusServer(serverName, programFileName, dncTraceFileName, slotCount), mLink(std::move(link)) {
  ReadPBusCardConfig(mConfig);
  mWindowOffset = mConfig.WindowOffset();
}

TPBusBaseServer::~TPBusBaseServer() {
  StopPBusTrace();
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
  if (TraceMode() == kPBusTraceFull) PBusTrace().DumpMessage("Req ", msg);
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
  if (TraceMode() == kPBusTraceFull) PBusTrace().DumpMessage("Con ", msg);
  return status;
}

uint8_t TPBusBaseServer::HandleNotRequestedAnswers() {
  if (TraceMode() == kPBusTraceErrors || TraceMode() == kPBusTraceFull) {
    PBusTrace().WriteLine(kTraceUnrequestedBase);
    uint8_t mailbox[kUnrequestedReadSize];
    if (ReadDpRam(mailbox, kHostMailbox, sizeof mailbox)) PBusTrace().DumpMessage("HMB ", mailbox, sizeof mailbox);
  }
  ToggleHostFlag(kHostMailboxBit);
  return ST_OK;
}

const char* TPBusBaseServer::DeviceNotOpenText() const { return "DNC_Command : Kein Datei Handle von KD_Varnet !"; }
