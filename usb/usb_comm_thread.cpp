// CUsbCommThread: the only reader of the USB converter. Its loop opens the device, reads
// telegrams, closes the device after an error and opens it again; answers reach the waiting
// transaction through the response queue and event, everything else goes to the hooks.

#include "usb/usb_comm_thread.h"

#include <usb.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "usb/converter_protocol.h"
#include "usb/usb_device_search.h"

// Splits at the first blank: "AB12 7" gives serial "AB12" and 7. With no blank the serial is empty
// and the whole text must be the number; an empty or non-numeric rest, or one with trailing
// characters, gives -1.
void SplitSerialString(const char* text, std::string& serial, int32_t& powerAddress) {
  const std::string s = text ? text : "";
  const size_t blank = s.find(' ');
  std::string rest;
  if (blank == std::string::npos) {
    serial.clear();
    rest = s;
  } else {
    serial = s.substr(0, blank);
    rest = s.substr(blank + 1);
  }
  // Blanks before the number are allowed, anything after it is not.
  const size_t first = rest.find_first_not_of(' ');
  int32_t value = -1;
  if (first != std::string::npos) {
    const char* begin = rest.data() + first;
    const char* end = rest.data() + rest.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) value = -1;
  }
  powerAddress = value;
}

CUsbCommThread::CUsbCommThread(struct usb_device* device, CLofileBase& log, uint16_t bufferSize)
    : mLog(log), mpDevice(device), mBufferSize(bufferSize), mReceive(bufferSize) {
  // The descriptor values are copied once here, and every later open and reopen uses these copies;
  // OpenDevice refuses to open when either flag stayed false.
  if (device) {
    mDeviceName = device->filename;
    const usb_config_descriptor* config = device->config;
    mHasConfig = config != nullptr && device->descriptor.bNumConfigurations > 0;
    if (mHasConfig && config->bNumInterfaces > 0 && config->interface && config->interface[0].num_altsetting > 0) {
      mHasInterface = true;
      mConfiguration = config->bConfigurationValue;
      mInterface = config->interface[0].altsetting[0].bInterfaceNumber;
      mAltSetting = config->interface[0].altsetting[0].bAlternateSetting;
    }
  }
  mWake.Create(false, false);
  mResponseEvent.Create(false, false);
  if (mLog.doTrace(CLofileBase::cLogInitExit | CLofileBase::cLogDetails)) mLog.printf("CUsbCommThread::Constructor()");
}

CUsbCommThread::~CUsbCommThread() {
  Stop();
  if (mLog.doTrace(CLofileBase::cLogInitExit | CLofileBase::cLogDetails)) mLog.printf("CUsbCommThread::Destructor()");
}

void CUsbCommThread::Start() {
  // A second Start while the thread exists does nothing.
  if (mThread.joinable()) return;
  mThread = std::thread([this] {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    Execute();
  });
}

void CUsbCommThread::Terminate() {
  mTerminated = true;
  // Setting mWake cuts the loop's wait short, so the loop sees the flag at once instead of after a
  // retry or idle wait.
  mWake.Set();
}

void CUsbCommThread::WaitFor() {
  // std::thread cannot join its own thread, so a call from the loop returns without joining.
  if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

void CUsbCommThread::Stop() {
  Terminate();
  WaitFor();
}

std::string CUsbCommThread::SerialText() const {
  // TryOpen rewrites the text on the loop thread at every open, so readers take a copy under the
  // lock.
  std::lock_guard<TCritSect> hold(mSerialLock);
  return mSerialText;
}

// ---- the loop ------------------------------------------------------------------------------------

void CUsbCommThread::Execute() {
  try {
    while (!mTerminated) {
      const uint32_t wait = Pass();
      if (mTerminated) break;
      WaitForSingleObject(mWake, wait);
    }
  } catch (...) {
    mLog.printf("Error : CUsbCommThread::Execute() -> Exception in Thread occured !");
  }
  // The device is closed however the loop ended, including after an exception.
  if (mpHandle) CloseDevice();
  mState = kStateClosed;
}

// One pass of the loop; returns how long to wait on the wake event before the next.
uint32_t CUsbCommThread::Pass() {
  // New or Closed moves to Open by opening; Open moves to Closing on a read error; Closing moves
  // back to Closed by closing. The return value is the wait before the next pass.
  switch (mState.load()) {
    case kStateNew:
    case kStateClosed:
      return OpenDevice() ? kOpenedWaitMs : kOpenRetryMs;
    case kStateOpen: {
      const int result = ReadTelegram();
      if (result < 0) {
        mState = kStateClosing;
        // No wait: the next pass closes the device straight away.
        return 0;
      }
      if (result > 0) Classify();
      // While a transaction waits for its answer, the loop reads again at once instead of idling.
      if (ResponsePending()) return 0;
      return result == 0 ? mIdleWait : mDataWait;
    }
    default:
      CloseDevice();
      if (mLog.doTrace(CLofileBase::cLogInitExit)) mLog.printf("USB device \"%s\" is closed.", mDeviceName.c_str());
      mState = kStateClosed;
      return kReopenWaitMs;
  }
}

bool CUsbCommThread::ResponsePending() {
  std::lock_guard<TCritSect> hold(mResponseLock);
  return mResponsePending;
}

bool CUsbCommThread::OpenDevice() {
  if (!mHasConfig) {
    mLog.printf("USB Error : There is no configuration available.");
    return false;
  }
  if (!mHasInterface) {
    mLog.printf("USB Error : There is no interface available.");
    return false;
  }
  {
    std::lock_guard<TCritSect> hold(mOpenLock);
    if (!TryOpen()) return false;
  }
  mInEndpoint = usbconv::kTelegramInEndpoint;
  // mState turns Open only after TryOpen has published mpHandle, and WriteTelegram checks both.
  mState = kStateOpen;
  if (mLog.doTrace(CLofileBase::cLogDetails)) {
    mLog.printf("USB device is now open : libusb-win32 Filename = \"%s\" , SerialNo = \"%s\", PowerAddr = %i , "
                "Config = %i, Interface = %i, AltSetting = %i.",
                mDeviceName.c_str(), SerialText().c_str(), mPowerAddress.load(), mConfiguration, mInterface,
                mAltSetting);
  } else if (mLog.doTrace(CLofileBase::cLogInitExit)) {
    mLog.printf("USB device with power address %i is now open.", mPowerAddress.load());
  }
  return true;
}

// One attempt; a handle it opened is closed again when a later step fails.
bool CUsbCommThread::TryOpen() {
  usb_dev_handle* handle = nullptr;
  {
    // libusb frees the records of removed devices when the bus is scanned again: open ours only
    // while the scan is kept out and the record is still listed.
    std::lock_guard<std::mutex> bus(UsbBusLock());
    // Checking and opening under the same lock keeps a rescan from freeing mpDevice between the
    // two steps.
    if (!UsbDeviceListed(mpDevice, mDeviceName)) {
      mLog.printf("USB Error : Device \"%s\" is no longer on the bus.", mDeviceName.c_str());
      return false;
    }
    handle = usb_open(mpDevice);
  }
  if (!handle) {
    mLog.printf("usb_open() failed : %s.", usb_strerror());
    return false;
  }
  char text[usbconv::kSerialStringBuffer] = {};
  int r = usb_get_string_simple(handle, usbconv::kSerialStringIndex, text, sizeof text);
  if (r < 0) {
    mLog.printf("Fehler usb_get_string_simple(%i)=%i : %s.", usbconv::kSerialStringIndex, r, usb_strerror());
    usb_close(handle);
    return false;
  }
  // r counts the bytes returned; the terminator goes after them, or into the last byte when r
  // reaches the buffer size.
  text[std::min<size_t>(static_cast<size_t>(r), sizeof text - 1)] = '\0';
  std::string serial;
  int32_t power = -1;
  SplitSerialString(text, serial, power);
  {
    std::lock_guard<TCritSect> hold(mSerialLock);
    mSerialText = serial;
  }
  // Serial text and power address are stored before configuration is tried, so they show the last
  // device read even when the open then fails.
  mPowerAddress = power;
  // Configuration, interface claim and alternate setting must each succeed here. The first failure
  // is logged, and the handle is closed below.
  if ((r = usb_set_configuration(handle, mConfiguration)) < 0) {
    mLog.printf("USB Error : usb_set_configuration()=%i : %s.", r, usb_strerror());
  } else if ((r = usb_claim_interface(handle, mInterface)) < 0) {
    mLog.printf("USB Error : usb_claim_interface()=%i : %s.", r, usb_strerror());
  } else if ((r = usb_set_altinterface(handle, mAltSetting)) < 0) {
    mLog.printf("USB Error : usb_set_altinterface()=%i : %s.", r, usb_strerror());
  } else {
    // The exclusive lock publishes the handle while no WriteTelegram holds it shared.
    std::unique_lock<std::shared_mutex> writers(mHandleLock);
    mpHandle = handle;
    return true;
  }
  usb_close(handle);
  return false;
}

void CUsbCommThread::CloseDevice() {
  // The exclusive lock waits for any WriteTelegram in progress, which holds the lock shared,
  // before the handle is closed.
  std::unique_lock<std::shared_mutex> writers(mHandleLock);
  if (!mpHandle) return;
  usb_set_configuration(mpHandle, 0);
  usb_release_interface(mpHandle, 0);
  usb_close(mpHandle);
  mpHandle = nullptr;
}

// ---- reading -------------------------------------------------------------------------------------

int CUsbCommThread::BulkRead() {
  // Reads into the start of mReceive, so each telegram overwrites the one before.
  const int r = usb_bulk_read(mpHandle, mInEndpoint, reinterpret_cast<char*>(mReceive.data()), mBufferSize,
                              kReadTimeOutMs);
  // Some libusb versions report a read that timed out as an error, others as 0 bytes: both mean
  // nothing came.
  return r == -ETIMEDOUT ? 0 : r;
}

int CUsbCommThread::ReadTelegram() {
  int r = BulkRead();
  if (r < 0) {
    mLog.printf("USB Error : Redingh from bulk in endpoint 0x%02x failed.-> Resetting Endpunkt ... : %s.", mInEndpoint,
                usb_strerror());
    // One endpoint reset and one retry; a second failure returns the negative code, which makes
    // Pass close the device and later reopen it.
    usb_resetep(mpHandle, mInEndpoint);
    r = BulkRead();
    if (r < 0) {
      mLog.printf("USB Error : Redingh from bulk in endpoint 0x%02x failed : %s.", mInEndpoint, usb_strerror());
      mReceivedLength = 0;
      return r;
    }
  }
  if (r > 0) {
    // Clamped to mBufferSize so later steps never index past the buffer.
    mReceivedLength = static_cast<uint16_t>(std::min<int>(r, mBufferSize));
    if (mLog.doTrace(CLofileBase::cLogServerDeviceComm)) {
      if (mReceive[0] == usbconv::kTelegramMark) {
        mLog.printf("A DNC response telegram of %i bytes lenght was received from bulk in endpoint 0x%02x.", r,
                    mInEndpoint);
      } else {
        mLog.printf("A terminal telegram of %i bytes lenght was received from bulk in endpoint 0x%02x.", r,
                    mInEndpoint);
      }
    }
    return mReceivedLength;
  }
  mReceivedLength = 0;
  if (mLog.doTrace(CLofileBase::cLogTerror)) {
    mLog.printf("Zero length telegram received from bulk in endpoint 0x%02x.", mInEndpoint);
  }
  return 0;
}

void CUsbCommThread::ProcessTelegram(const uint8_t* data, uint16_t length) {
  // Bytes from elsewhere are copied into mReceive, cut to mBufferSize, and classified as if they
  // had just been read; an empty block does nothing.
  mReceivedLength = std::min(length, mBufferSize);
  if (mReceivedLength > 0) std::memcpy(mReceive.data(), data, mReceivedLength);
  if (mReceivedLength > 0) Classify();
}

void CUsbCommThread::Classify() {
  // The first byte decides. The repair prefix followed by a valid response becomes a response; a
  // prefix without one, or any first byte other than kTelegramMark, is terminal output.
  if (mReceive[0] == usbconv::kRepairPrefix) {
    if (IsValidDncResponse()) {
      // Dropping the prefix shifts the telegram so it starts at its 00 byte; mRepaired counts
      // these repairs.
      std::memmove(mReceive.data(), mReceive.data() + 1, mReceivedLength - 1u);
      --mReceivedLength;
      ++mRepaired;
      mLog.printf("Quorl 0x80 bug detected -> Response is DNC response Telegram.");
    } else {
      mLog.printf("No Quorl 0x80 bug detected -> Response is Terminal Telegram.");
      ForwardTerminalBlock();
      return;
    }
  } else if (mReceive[0] != usbconv::kTelegramMark) {
    ForwardTerminalBlock();
    return;
  }
  mResponseLock.Enter();
  if (mResponsePending && IsExpectedResponse()) {
    // The queue keeps at most kMaxQueuedResponses answers; a full queue drops its oldest.
    if (mResponses.size() >= kMaxQueuedResponses) mResponses.pop_front();
    mResponses.emplace_back(mReceive.begin(), mReceive.begin() + mReceivedLength);
    // A single-response transaction ends with its first answer, so later ones go to
    // HandleUnsolicitedTelegram; a multi-response transaction keeps queuing.
    if (mSingleResponse) mResponsePending = false;
    mResponseLock.Leave();
    mResponseEvent.Set();
    return;
  }
  mResponseLock.Leave();
  HandleUnsolicitedTelegram();
}

void CUsbCommThread::ForwardTerminalBlock() {
  const int n = mReceivedLength;
  if (mLog.doTrace(CLofileBase::cLogDetails)) mLog.traceAsciiData(mReceive.data(), mReceivedLength);
  // Held while sending, so that a destination taken back is not used any more.
  std::lock_guard<TCritSect> hold(mDestinationLock);
  const bool log = mLog.doTrace(CLofileBase::cLogClientServerComm);
  // Address 0 marks no destination, which CUdpServerThread sets on stop and in its destructor.
  if (!mpTerminalSender || mTerminalAddress == 0) {
    if (log) mLog.printf("Terminalblock with %i chars is ignored because there is no destination active.", n);
    return;
  }
  // The lock is held through SendData, so a caller clearing the destination waits until this send
  // ends before the sender may go.
  if (mpTerminalSender->SendData(mReceive.data(), mReceivedLength, mTerminalPort, mTerminalAddress)) {
    if (log) mLog.ipPrintf(mTerminalAddress, "Sent Terminalblock with %i chars to UDP port 0x%04x.", n, mTerminalPort);
  } else {
    mLog.ipPrintf(mTerminalAddress, "UDP Errror : Terminalblock with %i chars could not be sent to UDP port 0x%04x.", n,
                  mTerminalPort);
  }
}

void CUsbCommThread::SetTerminalDestination(uint32_t address, uint16_t port, CTerminalBlockSender* sender) {
  std::lock_guard<TCritSect> hold(mDestinationLock);
  mTerminalAddress = address;
  mTerminalPort = port;
  mpTerminalSender = sender;
}

// ---- the hooks -----------------------------------------------------------------------------------

void CUsbCommThread::HandleUnsolicitedTelegram() {
  mLog.printf("An unexpected DNC response was received and ignored.");
}

// This version takes every marked telegram as the awaited answer; mExpectedType is not consulted
// here.
bool CUsbCommThread::IsExpectedResponse() { return true; }

// 00 L data(L) c with ~c = 8-bit sum of L and the data; the buffer as received.
bool CUsbCommThread::IsValidDncResponse() {
  // Example: L = 2 with data 10 20 needs 6 bytes, and the sum 2 + 0x10 + 0x20 = 0x32 must be the
  // complement of the last byte, 0xCD.
  if (mReceivedLength < 4 || mReceive[1] != 0) return false;
  const uint8_t l = mReceive[2];
  if (mReceivedLength != l + 4u) return false;
  const uint8_t sum = usbconv::Sum8(std::span<const uint8_t>(mReceive.data() + 2, l + 1u));
  return static_cast<uint8_t>(~mReceive[3 + l]) == sum;
}

// ---- transactions --------------------------------------------------------------------------------

void CUsbCommThread::BeginTransaction(uint8_t expectedType, bool singleResponse) {
  // Call this before the request is written: Classify queues answers only while mResponsePending
  // is set, so an answer arriving earlier would be handled as unsolicited.
  mExpectedType = expectedType;
  {
    std::lock_guard<TCritSect> hold(mResponseLock);
    // The event is reset with the queue under one lock, so no signal from an earlier transaction
    // survives.
    mResponseEvent.Reset();
    mResponses.clear();  // an answer that came after its waiter gave up
    mResponsePending = true;
    mSingleResponse = singleResponse;
  }
  // Wakes the loop so it starts reading at once rather than finishing an idle wait.
  mWake.Set();
}

void CUsbCommThread::CancelTransaction() {
  std::lock_guard<TCritSect> hold(mResponseLock);
  mResponsePending = false;
}

bool CUsbCommThread::WaitResponse(uint32_t timeoutMs, uint8_t* destination, uint16_t capacity, uint16_t& length) {
  length = 0;
  if (WaitForSingleObject(mResponseEvent, timeoutMs) != WAIT_OBJECT_0) {
    mLog.printf("Error : DNC response receive timeout.");
    // A timeout ends the transaction, so a late answer is not queued.
    CancelTransaction();
    return false;
  }
  std::lock_guard<TCritSect> hold(mResponseLock);
  if (mResponses.empty()) return false;
  std::vector<uint8_t> response = std::move(mResponses.front());
  mResponses.pop_front();
  // More answers of a multi-response transaction wait: the next wait finds the event set.
  if (!mResponses.empty()) mResponseEvent.Set();
  // An answer larger than capacity has already left the queue and is lost; length stays 0.
  if (response.size() > capacity) return false;
  std::memcpy(destination, response.data(), response.size());
  length = static_cast<uint16_t>(response.size());
  return true;
}

bool CUsbCommThread::WriteTelegram(uint32_t timeoutMs, const uint8_t* bytes, uint16_t length) {
  // The shared lock keeps CloseDevice from closing the handle during the write without making
  // writers wait for each other.
  std::shared_lock<std::shared_mutex> using_(mHandleLock);
  if (mState.load() != kStateOpen || !mpHandle) return false;
  const int r = usb_bulk_write(mpHandle, usbconv::kTelegramOutEndpoint, reinterpret_cast<const char*>(bytes), length,
                               static_cast<int>(timeoutMs));
  if (r < 0) {
    mLog.printf("USB Error : usb_bulk_write(EP 0x%02x) = %i : %s.", usbconv::kTelegramOutEndpoint, r, usb_strerror());
    // A failed write hands the device to the loop for closing and reopening, and wakes the loop.
    mState = kStateClosing;
    mWake.Set();
    return false;
  }
  if (r == length) {
    if (mLog.doTrace(CLofileBase::cLogServerDeviceComm)) {
      mLog.printf("usb_bulk_write(EP 0x%02x) : %i bytes sent.", usbconv::kTelegramOutEndpoint, r);
    }
    return true;
  }
  // A short write returns false but leaves the device open.
  mLog.printf("USB Error : usb_bulk_write() failed -> instead of %i are only %i bytes sent.", length, r);
  return false;
}
