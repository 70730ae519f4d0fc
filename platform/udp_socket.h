// TUdpSocket: an IPv4 UDP socket as the links and their simulated peers use it. Addresses are a
// u32 with the first dotted-quad field in the lowest byte (as the host list keeps them), ports in
// host order. Operations return 0 or the errno value; nothing blocks but WaitReadable (and a send
// on a socket made with blocking sends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where a datagram came from or goes to.
struct TUdpEndpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

class TUdpSocket {
 public:
  TUdpSocket() = default;
  ~TUdpSocket() { Close(); }
  TUdpSocket(const TUdpSocket&) = delete;
  TUdpSocket& operator=(const TUdpSocket&) = delete;

  // Create then Bind, or Open for both. Bind to address:port (port 0: any free one). No address
  // reuse: a second socket on the same address and port fails with EADDRINUSE instead of sharing
  // the datagrams. A failed Bind closes the socket.
  // Sending on a blocking socket waits for room in the send buffer; receiving never waits.
  int Create(bool blockingSend = false);
  int Bind(uint32_t address, uint16_t port);
  int Open(uint32_t address, uint16_t port) {
    const int e = Create();
    return e ? e : Bind(address, port);
  }
  void Close();
  bool IsOpen() const { return mFd >= 0; }
  uint16_t LocalPort() const { return mPort; }
  int Fd() const { return mFd; }  // for WaitReadable (platform/event_loop.h)

  // The whole datagram or an error (EMSGSIZE when only a part went out).
  int SendTo(const uint8_t* data, size_t length, uint32_t address, uint16_t port);
  int SendTo(const uint8_t* data, size_t length, const TUdpEndpoint& to) {
    return SendTo(data, length, to.address, to.port);
  }
  // One waiting datagram: 0 with its full length (more than capacity when it was cut) and its
  // source, EAGAIN when none waits, or the error.
  int ReceiveFrom(uint8_t* buffer, size_t capacity, size_t& length, uint32_t& address, uint16_t& port);
  // Waits up to timeoutMs for a datagram: true when one waits.
  bool WaitReadable(int timeoutMs) const;

 private:
  int mFd = -1;
  uint16_t mPort = 0;
};

// The first IPv4 address of a host name or dotted quad; false if the lookup fails.
bool LookupHostAddress(const std::string& name, uint32_t& address);

// sin_addr bytes (network order: first field first) <-> the u32 form above.
uint32_t AddressFromInAddr(const void* inAddr);
void AddressToInAddr(uint32_t address, void* inAddr);

// The processes whose UDP socket on local port `port` keeps a bind to address:port from working
// (the same address, or either one the any address; IPv6 sockets on the any address too), as
// "name (pid N)" joined by ", "; empty when none can be seen. Without root, other users'
// processes stay hidden: their sockets are found but not their owners, given as "another user".
std::string UdpPortHolders(uint16_t port, uint32_t address = 0);
