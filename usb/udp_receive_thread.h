// CUdpReceiveThread: a thread that receives datagrams on one UDP port and hands each to its
// DataReceived hook; a derived class gives the hooks their work and calls Resume at the end of
// its constructor (the thread must not reach a hook of a class still being built). It also sends
// datagrams for other threads (SendData, the USB reader's terminal stream).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "usb/kd_socket_base.h"
#include "usb/log_file.h"
#include "usb/terminal_block_sender.h"

class CUdpReceiveThread : public CTerminalBlockSender {
 public:
  static constexpr size_t kReceiveBufferSize = 4096;
  static constexpr uint32_t kSendWaitMs = 1000;

  // Binds the socket (bindAddress 0: any address); the thread starts with Resume. A socket that
  // cannot be bound is logged and the thread never runs.
  CUdpReceiveThread(uint16_t port, uint32_t receiveWaitMs, CLofileBase* log, uint32_t bindAddress = 0);
  ~CUdpReceiveThread() override;
  CUdpReceiveThread(const CUdpReceiveThread&) = delete;
  CUdpReceiveThread& operator=(const CUdpReceiveThread&) = delete;

  uint16_t GetPort() const { return mPort; }
  bool isLocalHost(uint32_t address) const;
  bool SendData(const uint8_t* data, uint16_t length, uint16_t port, uint32_t address) override;
  // Whether the socket is bound and the thread runs.
  bool Running() const { return mThread.joinable(); }

  void Terminate() { mTerminated = true; }
  void WaitFor();

 protected:
  virtual void DataReceived(const uint8_t* data, size_t length, uint16_t sourcePort, uint32_t sourceAddress);
  virtual void initThread() {}
  virtual void exitThread() {}
  virtual void SocketIdleAction() {}
  void Resume();
  bool Terminated() const { return mTerminated; }

  CLofileBase* mpLog;

 private:
  void Execute();

  uint16_t mPort;
  std::unique_ptr<CKdSocketBase> mpSocket;
  uint32_t mLocalHostAddress = 0xFFFFFFFFu;
  uint32_t mHostNameAddress = 0xFFFFFFFFu;
  uint32_t mReceiveWaitMs;
  std::vector<uint8_t> mReceiveBuffer;
  bool mSocketReady = false;
  std::atomic<bool> mTerminated{false};
  std::thread mThread;
};
