// CUdpReceiveThread: the receive loop and the thread-safe send of the UDP service.

#include "usb/udp_receive_thread.h"

#include <unistd.h>

#include <exception>

#include "platform/win32.h"

CUdpReceiveThread::CUdpReceiveThread(uint16_t port, uint32_t receiveWaitMs, CLofileBase* log, uint32_t bindAddress)
    : mpLog(log), mPort(port), mpSocket(std::make_unique<CKdSocketBase>()), mReceiveWaitMs(receiveWaitMs),
      mReceiveBuffer(kReceiveBufferSize) {
  int error = 0;
  // A failed bind returns before mSocketReady is set, so Resume never starts the thread and
  // Running stays false.
  if (!mpSocket->init(port, error, bindAddress)) {
    if (mpLog) mpLog->printf("mpSocket->init() failed. WsaErr = %i.", error);
    return;
  }
  // The port the socket actually bound replaces the requested one, so GetPort reports what is in
  // use.
  mPort = mpSocket->boundPort();
  if (mpLog && mpLog->doTrace(CLofileBase::cLogInitExit)) {
    mpLog->printf("Socket successful attached to UDP port 0x%04x.", mPort);
  }
  mpSocket->resolve("localhost", mLocalHostAddress);
  // The buffer is one byte longer than gethostname may fill, so its zeroed last byte ends the name
  // even when the name is cut.
  char name[129] = {};
  if (gethostname(name, sizeof name - 1) == 0) mpSocket->resolve(name, mHostNameAddress);
  mSocketReady = true;
}

CUdpReceiveThread::~CUdpReceiveThread() {
  // Terminate only sets the flag, and the loop checks it once per pass after receiveBlock returns,
  // so joining here can wait for one receive.
  Terminate();
  WaitFor();
}

void CUdpReceiveThread::Resume() {
  // The loop starts at most once, and only on a bound socket.
  if (mSocketReady && !mThread.joinable()) mThread = std::thread([this] { Execute(); });
}

void CUdpReceiveThread::WaitFor() {
  // std::thread cannot join its own thread, so a call made from inside the loop returns without
  // joining.
  if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

bool CUdpReceiveThread::isLocalHost(uint32_t address) const {
  return address == mLocalHostAddress || address == mHostNameAddress;
}

bool CUdpReceiveThread::SendData(const uint8_t* data, uint16_t length, uint16_t port, uint32_t address) {
  int error = 0;
  // Two failures are told apart: the call itself failing, and a socket error code reported through
  // error.
  if (!mpSocket->sendBlockThreadSafe(kSendWaitMs, data, length, port, address, error)) {
    if (mpLog) mpLog->printf("mpSocket->sendBlockThreadSafe() failed.");
    return false;
  }
  if (error != 0) {
    if (mpLog) mpLog->printf("mpSocket->sendBlockThreadSafe() failed : WsaError = %i", error);
    return false;
  }
  return true;
}

void CUdpReceiveThread::DataReceived(const uint8_t*, size_t, uint16_t, uint32_t) {}

void CUdpReceiveThread::Execute() {
  if (!mpLog) return;
  initThread();
  try {
    while (!mTerminated) {
      int error = 0;
      uint16_t sourcePort = 0;
      uint32_t sourceAddress = 0;
      size_t length = 0;
      // A failed receive ends the loop for good; a reported socket error is only logged and the
      // loop goes on.
      if (!mpSocket->receiveBlock(mReceiveWaitMs, mReceiveBuffer.data(), mReceiveBuffer.size(), error, sourcePort,
                                  sourceAddress, length)) {
        mpLog->printf("mpSocket->receiveBlock() failed.");
        break;
      }
      if (error != 0) {
        mpLog->printf("mpSocket->receiveBlock() WsaErr = %i", error);
      } else if (length > 0) {
        DataReceived(mReceiveBuffer.data(), length, sourcePort, sourceAddress);
      }
      // Runs after every pass, whether a datagram came, an error was logged or the wait ran out.
      SocketIdleAction();
    }
  } catch (const std::exception&) {
    mpLog->traceError(GetLastError(),
                      "Exception in CUdpReceiveThread::Execute() ! Thread will be terminated. GetLastError()->");
  }
  // Reached after a normal end and after a caught std::exception alike.
  exitThread();
}
