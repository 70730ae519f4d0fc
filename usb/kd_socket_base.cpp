// CKdSocketBase: the service's UDP socket, its waits and its two locks.

#include "usb/kd_socket_base.h"

#include <cerrno>
#include <mutex>

#include "platform/event_loop.h"

// Taking both locks first makes the close wait for any send or receive in progress on another
// thread.
CKdSocketBase::~CKdSocketBase() {
  std::lock_guard<TCritSect> sending(mSendLock);
  std::lock_guard<TCritSect> receiving(mReceiveLock);
  mSocket.Close();
}

// Both locks keep sends and receives off the socket while it is reopened; mInitialised is cleared
// first, so a failed open leaves every other method returning false.
bool CKdSocketBase::init(uint16_t port, int& error, uint32_t bindAddress) {
  std::lock_guard<TCritSect> sending(mSendLock);
  std::lock_guard<TCritSect> receiving(mReceiveLock);
  mInitialised = false;
  error = mSocket.Open(bindAddress, port);
  if (error != 0) return false;
  mOwn = {bindAddress, mSocket.LocalPort()};
  mBoundPort = mSocket.LocalPort();
  mInitialised = true;
  return true;
}

bool CKdSocketBase::resolve(const char* name, uint32_t& address) {
  // Every failure path leaves all bits set in address, the value the header calls -1.
  address = 0xFFFFFFFFu;
  if (!mInitialised || !name) return false;
  if (!LookupHostAddress(name, address)) {
    address = 0xFFFFFFFFu;
    return false;
  }
  return true;
}

bool CKdSocketBase::receiveBlock(uint32_t waitMs, uint8_t* buffer, size_t size, int& error, uint16_t& sourcePort,
                                 uint32_t& sourceAddress, size_t& length) {
  error = 0;
  length = 0;
  if (!mInitialised) return false;
  // A timeout is no error: true with error 0 and length 0. The wait runs before the receive lock
  // is taken.
  if (!mSocket.WaitReadable(static_cast<int>(waitMs))) return true;
  std::lock_guard<TCritSect> hold(mReceiveLock);
  size_t full = 0;
  const int e = mSocket.ReceiveFrom(buffer, size, full, sourceAddress, sourcePort);
  // A would-block result after readiness counts as no datagram, so error stays 0.
  if (e == EAGAIN || e == EWOULDBLOCK) return true;
  if (e != 0) {
    error = e;
    return true;
  }
  // full is the datagram's whole size; for example, a 300-byte datagram into a 256-byte buffer
  // gives length 256.
  length = full > size ? size : full;
  // The peer changes only on a successful receive.
  mPeer = {sourceAddress, sourcePort};
  mReceivedFrom = true;
  return true;
}

bool CKdSocketBase::sendBlockThreadSafe(uint32_t waitMs, const uint8_t* data, size_t length, uint16_t port,
                                        uint32_t address, int& error) {
  error = 0;
  if (!mInitialised || !data || address == 0) return false;
  std::lock_guard<TCritSect> hold(mSendLock);
  TWaitFd fd{mSocket.Fd(), true};
  // A timeout (0) and a failed wait (negative) are both reported as ETIMEDOUT.
  if (WaitFds(&fd, 1, static_cast<int>(waitMs)) <= 0) {
    error = ETIMEDOUT;
    return true;
  }
  // Port 0 sends to the socket's own bound port.
  error = mSocket.SendTo(data, length, address, port == 0 ? mBoundPort : port);
  return true;
}
