// TKdUdpSocket on the platform's UDP socket. The socket library needs no start-up or shut-down on
// Linux; errors are reported with their errno values, EADDRINUSE playing the part of 10048.

#include "udp/kd_udp_socket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/win32.h"
#include "udp/module_data_base.h"

namespace {

void ShowSocketError(const char* format, int error) {
  char text[64];
  std::snprintf(text, sizeof text, format, error);
  MessageBoxA(nullptr, text, kSocketErrorCaption, MB_OK);
}

}  // namespace

TKdUdpSocket::TKdUdpSocket(uint16_t port, uint32_t bindAddress) {
  const std::string where = "UDP port " + std::to_string(port) + " on " +
                            (bindAddress == kAnyAddress ? std::string("all addresses") : FormatIpAddress(bindAddress));
  if (const int error = mSocket.Create(true)) {
    ShowSocketError("socket() failed : %d", error);
    mOpenError = "no UDP socket could be made: " + std::string(std::strerror(error));
    return;
  }
  // No address reuse: a second server on the port must fail to bind, that is how it notices.
  if (const int error = mSocket.Bind(bindAddress, port)) {
    if (error == EADDRINUSE) {
      MessageBoxA(nullptr, kPortInUseText, kSocketErrorCaption, MB_OK);
      const std::string holders = UdpPortHolders(port, bindAddress);
      mOpenError = where + " is already in use" + (holders.empty() ? std::string() : " by " + holders);
    } else {
      ShowSocketError("bind() failed : %d", error);
      mOpenError = where + " could not be bound: " + std::strerror(error);
    }
    return;
  }
  mPort = mSocket.LocalPort();
  mDestPort = mPort;
  mOpen = true;
}

TKdUdpSocket::~TKdUdpSocket() = default;

bool TKdUdpSocket::SetDestination(uint32_t address, uint16_t port) {
  mDestAddress = address;
  mDestPort = port == 0 ? mPort : port;
  return true;
}

bool TKdUdpSocket::Send(const uint8_t* buffer, size_t length) {
  return mOpen && mSocket.SendTo(buffer, length, mDestAddress, mDestPort) == 0;
}

TUdpReceive TKdUdpSocket::Receive(uint8_t* buffer, size_t capacity, size_t& length,
                                  uint32_t timeOutMs, uint32_t& sourceAddress, uint16_t* sourcePort) {
  length = 0;
  if (!mOpen) return TUdpReceive::Failed;
  const DWORD start = GetTickCount();
  for (;;) {
    // Elapsed time in unsigned arithmetic, so that a wrap of the tick counter does no harm.
    const DWORD elapsed = GetTickCount() - start;
    const DWORD left = elapsed >= timeOutMs ? 0 : timeOutMs - elapsed;
    if (!mSocket.WaitReadable(static_cast<int>(std::min<DWORD>(left, INT_MAX)))) {
      if (left == 0 || GetTickCount() - start >= timeOutMs) return TUdpReceive::TimedOut;
      continue;  // poll's clock and the tick counter may disagree by a tick
    }
    uint16_t port = 0;
    const int e = mSocket.ReceiveFrom(buffer, capacity, length, sourceAddress, port);
    if (e == EAGAIN) continue;
    if (e != 0) return TUdpReceive::Failed;
    if (sourcePort) *sourcePort = port;
    mLastSource = sourceAddress;
    return TUdpReceive::Datagram;
  }
}
