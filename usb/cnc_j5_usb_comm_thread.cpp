// CCncJ5UsbCommThread: the converter protocol's view of received telegrams: the expected answer
// type, the check that repairs answers with a leading 0x80, and the serial terminal buffer.

#include "usb/cnc_j5_usb_comm_thread.h"

#include <algorithm>
#include <cstring>

#include "usb/converter_protocol.h"

CCncJ5UsbCommThread::CCncJ5UsbCommThread(struct usb_device* device, CLofileBase& log)
    : CUsbCommThread(device, log, kBufferSize) {
  Start();
}

// The reader calls the hooks above: it ends before they go.
CCncJ5UsbCommThread::~CCncJ5UsbCommThread() { Stop(); }

void CCncJ5UsbCommThread::HandleUnsolicitedTelegram() {
  const uint8_t* t = Received();
  const uint16_t length = ReceivedLength();
  if (length < 3 || t[0] != usbconv::kTelegramMark || t[1] != usbconv::kTerminalTelegram) {
    CUsbCommThread::HandleUnsolicitedTelegram();
    return;
  }
  const size_t n = length - 2u;
  mTerminalLock.Enter();
  // The newest characters win: at most the buffer's size remain once these are in.
  mTerminalInput.append(reinterpret_cast<const char*>(t + 2), n);
  if (mTerminalInput.size() > kTerminalBufferMax) mTerminalInput.erase(0, mTerminalInput.size() - kTerminalBufferMax);
  mTerminalLock.Leave();
  if (mLog.doTrace(CLofileBase::cLogClientServerComm)) mLog.printf("Received %i serial terminal chars.", static_cast<int>(n));
  if (mLog.doTrace(CLofileBase::cLogDetails)) mLog.traceAsciiData(t + 2, n);
}

bool CCncJ5UsbCommThread::IsExpectedResponse() {
  const uint8_t* t = Received();
  return ReceivedLength() > 2 && t[0] == usbconv::kTelegramMark && t[1] == mExpectedType.load();
}

// As received: 80 00 02, then answer bytes and checksum that sum to 0.
bool CCncJ5UsbCommThread::IsValidDncResponse() {
  const uint8_t* t = Received();
  const uint16_t length = ReceivedLength();
  if (length < 3 || t[1] != usbconv::kTelegramMark || t[2] != usbconv::kDncTelegram) return false;
  return usbconv::Sum8(std::span<const uint8_t>(t + 3, length - 3u)) == 0;
}

uint16_t CCncJ5UsbCommThread::ReadTerminalChars(uint8_t* destination, uint16_t maxCount) {
  mTerminalLock.Enter();
  const size_t n = std::min<size_t>(maxCount, mTerminalInput.size());
  std::memcpy(destination, mTerminalInput.data(), n);
  mTerminalInput.erase(0, n);
  mTerminalLock.Leave();
  return static_cast<uint16_t>(n);
}
