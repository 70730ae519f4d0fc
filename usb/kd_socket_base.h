// CKdSocketBase: the UDP socket of the USB server's service for remote terminals. Sends may come
// from several threads (answers from the service thread, terminal stream blocks from the USB
// reader), so each send holds the send lock and each receive the receive lock. Addresses are
// IPv4 in network order (first dotted field in the lowest byte), ports in host order; errors are
// errno values in the place of the socket layer's error codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/udp_socket.h"
#include "platform/waitable_object.h"

class CKdSocketBase {
 public:
  CKdSocketBase() = default;
  ~CKdSocketBase();
  CKdSocketBase(const CKdSocketBase&) = delete;
  CKdSocketBase& operator=(const CKdSocketBase&) = delete;

  // A datagram socket bound to bindAddress (0: any) and port (0: the system chooses). False with
  // the error when a step fails; the socket stays uninitialised then.
  bool init(uint16_t port, int& error, uint32_t bindAddress = 0);
  // A dotted address or the first address of a host name; -1 and false when neither works.
  bool resolve(const char* name, uint32_t& address);
  // Waits up to waitMs for a datagram and takes it (length 0 when none came; a datagram longer
  // than size is cut to it). False only when the socket is not initialised.
  bool receiveBlock(uint32_t waitMs, uint8_t* buffer, size_t size, int& error, uint16_t& sourcePort,
                    uint32_t& sourceAddress, size_t& length);
  // Sends one datagram to address:port (port 0: the socket's own port) once the socket is
  // writable within waitMs. False when not initialised, without data or address; a failed send
  // stores its error (true is then returned with error set, as a send that was tried).
  bool sendBlockThreadSafe(uint32_t waitMs, const uint8_t* data, size_t length, uint16_t port, uint32_t address,
                           int& error);

  bool initialised() const { return mInitialised; }
  uint16_t boundPort() const { return mBoundPort; }
  // The last sender, once something was received.
  bool receivedFrom() const { return mReceivedFrom; }
  TUdpEndpoint peer() const { return mPeer; }

 private:
  bool mInitialised = false;
  bool mReceivedFrom = false;
  TUdpEndpoint mOwn;
  TUdpEndpoint mPeer;
  TUdpSocket mSocket;
  uint16_t mBoundPort = 0;
  TCritSect mSendLock;
  TCritSect mReceiveLock;
};
