// TKdUdpSocket: the UDP server's one datagram socket, bound to a port on all local addresses.
// A socket that could not be created or bound stays closed (after a message box naming the
// failure); sending and receiving on it then fail, and the server keeps running. Its three link
// operations are virtual so that a simulated link without a port can stand in for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/udp_socket.h"
#include "udp/ipv4_address.h"

constexpr const char* kSocketErrorCaption = "TKdUdpSocket Error";
constexpr const char* kPortInUseText =
    "My UDP port is already in use.\nAnother instance of this program is running.";

enum class TUdpReceive {
  Failed,    // the socket is closed, or waiting or reading failed
  TimedOut,  // nothing arrived in time
  Datagram,  // a datagram arrived (it may be empty)
};

class TKdUdpSocket {
 public:
  // Binds to port on bindAddress (all addresses by default). Port 0 takes any free port; Port()
  // tells which.
  explicit TKdUdpSocket(uint16_t port, uint32_t bindAddress = kAnyAddress);
  virtual ~TKdUdpSocket();
  TKdUdpSocket(const TKdUdpSocket&) = delete;
  TKdUdpSocket& operator=(const TKdUdpSocket&) = delete;

  // Port 0 means our own port. Always succeeds.
  virtual bool SetDestination(uint32_t address, uint16_t port);
  // One datagram to the destination; false when the socket is closed or sending fails.
  virtual bool Send(const uint8_t* buffer, size_t length);
  // Waits up to timeOutMs for one datagram and stores at most capacity bytes of it. length is the
  // datagram's full length, which can exceed capacity; it is 0 on a time-out.
  virtual TUdpReceive Receive(uint8_t* buffer, size_t capacity, size_t& length, uint32_t timeOutMs,
                      uint32_t& sourceAddress, uint16_t* sourcePort = nullptr);

  bool IsOpen() const { return mOpen; }
  // Why the socket could not be opened, in words (which address and port, and for a busy port
  // who holds it); empty when it is open, or for a stand-in, which opens nothing.
  const std::string& OpenError() const { return mOpenError; }
  uint16_t Port() const { return mPort; }
  uint32_t DestinationAddress() const { return mDestAddress; }
  uint16_t DestinationPort() const { return mDestPort; }
  // Source of the last datagram received.
  uint32_t LastSourceAddress() const { return mLastSource; }

 protected:
  // A stand-in that overrides the link operations: no socket, closed.
  TKdUdpSocket() = default;

 private:
  TUdpSocket mSocket;
  bool mOpen = false;
  std::string mOpenError;
  uint16_t mPort = 0;
  uint32_t mDestAddress = kLoopbackAddress;
  uint16_t mDestPort = 0;
  uint32_t mLastSource = 0;
};
