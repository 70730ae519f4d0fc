// CUsbCommThread: the reader thread that owns the open USB converter. It opens the device (and
// opens it again after an error), reads every telegram from the bulk-in endpoint, hands expected
// answers to the thread that waits in a transaction, gives unsolicited telegrams to a hook and
// forwards raw terminal blocks to the remote terminal's destination. Writes come from the
// command and UDP threads through WriteTelegram.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/waitable_object.h"
#include "usb/log_file.h"
#include "usb/terminal_block_sender.h"
#include "usb/usb_converter_link.h"

struct usb_device;
struct usb_dev_handle;

class CUsbCommThread : public TUsbConverterLink {
 public:
  enum : uint8_t { kStateNew = 0, kStateClosed = 1, kStateOpen = 2, kStateClosing = 3 };
  static constexpr uint32_t kIdleWaitMs = 100;
  static constexpr uint32_t kDataWaitMs = 10;
  static constexpr uint32_t kOpenRetryMs = 5000;
  static constexpr uint32_t kOpenedWaitMs = 100;
  static constexpr uint32_t kReopenWaitMs = 1000;
  static constexpr int kReadTimeOutMs = 2000;
  // Answers kept for a transaction of several responses until the waiter takes them.
  static constexpr size_t kMaxQueuedResponses = 64;

  // device: a record of libusb's bus list, valid now (the thread copies what it needs).
  // The thread does not run until the most derived class calls Start().
  CUsbCommThread(struct usb_device* device, CLofileBase& log, uint16_t bufferSize);
  ~CUsbCommThread() override;
  CUsbCommThread(const CUsbCommThread&) = delete;
  CUsbCommThread& operator=(const CUsbCommThread&) = delete;

  // Marks the thread terminated and wakes it; WaitFor joins it. Stop does both.
  void Terminate();
  void WaitFor();
  void Stop() override;

  bool IsOpen() const override { return mState.load() == kStateOpen; }
  uint8_t GetState() const override { return mState.load(); }
  std::string DeviceName() const override { return mDeviceName; }
  std::string SerialText() const override;
  int32_t PowerAddress() const { return mPowerAddress.load(); }
  uint32_t RepairedTelegrams() const { return mRepaired.load(); }

  // A transaction: Begin, WriteTelegram, WaitResponse (once, or until done), Cancel.
  void BeginTransaction(uint8_t expectedType, bool singleResponse) override;
  void CancelTransaction() override;
  // False on time-out or when the answer does not fit capacity (it is dropped).
  bool WaitResponse(uint32_t timeoutMs, uint8_t* destination, uint16_t capacity, uint16_t& length) override;
  bool WriteTelegram(uint32_t timeoutMs, const uint8_t* bytes, uint16_t length) override;

  // address in network order; all zero/null: no remote terminal. The sender is not used any more
  // once this returns with another one.
  void SetTerminalDestination(uint32_t address, uint16_t port, CTerminalBlockSender* sender) override;

  // A telegram as read from the bulk-in endpoint: classified and delivered as the reader does it
  // after every non-empty read. Only for a thread that has no open device (its reader then never
  // touches the receive buffer): tests and the fuzz target feed telegrams this way.
  void ProcessTelegram(const uint8_t* data, uint16_t length);

 protected:
  // Starts the thread; called by the most derived constructor, so that the hooks are complete.
  void Start();

  virtual void HandleUnsolicitedTelegram();
  virtual bool IsExpectedResponse();
  virtual bool IsValidDncResponse();

  // The telegram read last.
  const uint8_t* Received() const { return mReceive.data(); }
  uint16_t ReceivedLength() const { return mReceivedLength; }

  CLofileBase& mLog;
  std::atomic<uint8_t> mExpectedType{0};

 private:
  void Execute();
  uint32_t Pass();
  bool OpenDevice();
  bool TryOpen();
  void CloseDevice();
  int ReadTelegram();
  int BulkRead();
  void Classify();
  void ForwardTerminalBlock();
  bool ResponsePending();

  struct usb_device* mpDevice;
  usb_dev_handle* mpHandle = nullptr;
  std::string mDeviceName;
  // What the first configuration says, copied while the record was sure to be valid.
  bool mHasConfig = false;
  bool mHasInterface = false;
  int mConfiguration = 0;
  int mInterface = 0;
  int mAltSetting = 0;

  mutable TCritSect mSerialLock;
  std::string mSerialText;
  std::atomic<int32_t> mPowerAddress{-1};
  std::atomic<uint8_t> mState{kStateNew};
  uint8_t mInEndpoint = 0;
  uint16_t mBufferSize;
  std::vector<uint8_t> mReceive;
  uint16_t mReceivedLength = 0;
  std::atomic<uint32_t> mRepaired{0};
  uint32_t mIdleWait = kIdleWaitMs;
  uint32_t mDataWait = kDataWaitMs;

  TCritSect mResponseLock;
  std::deque<std::vector<uint8_t>> mResponses;
  bool mResponsePending = false;
  bool mSingleResponse = true;

  TCritSect mOpenLock;
  // Writers hold it shared while they use the handle, the close sequence exclusively.
  std::shared_mutex mHandleLock;
  TEvent mWake;
  TEvent mResponseEvent;

  TCritSect mDestinationLock;
  uint32_t mTerminalAddress = 0;
  uint16_t mTerminalPort = 0;
  CTerminalBlockSender* mpTerminalSender = nullptr;

  std::atomic<bool> mTerminated{false};
  std::thread mThread;
};

// String descriptor 3: the text before the first blank is the serial text, the rest the power
// address (decimal; -1 when empty or not a number). Without a blank the whole text is parsed.
void SplitSerialString(const char* text, std::string& serial, int32_t& powerAddress);
