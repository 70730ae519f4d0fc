// TKdUdpSocket over the BSD socket calls. The socket library needs no start-up or shut-down on
// Linux; errors are reported with their errno values, EADDRINUSE playing the part of 10048.

#include "udp/kd_udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "platform/win32.h"

namespace {

void ShowSocketError(const char* format, int error) {
  char text[64];
  std::snprintf(text, sizeof text, format, error);
  MessageBoxA(nullptr, text, kSocketErrorCaption, MB_OK);
}

}  // namespace

TKdUdpSocket::TKdUdpSocket(uint16_t port, uint32_t bindAddress) {
  mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (mFd < 0) {
    ShowSocketError("socket() failed : %d", errno);
    return;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  AddressToInAddr(bindAddress, &local.sin_addr);
  // No SO_REUSEADDR: a second server on the port must fail to bind, that is how it notices.
  if (::bind(mFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int error = errno;
    if (error == EADDRINUSE) {
      MessageBoxA(nullptr, kPortInUseText, kSocketErrorCaption, MB_OK);
    } else {
      ShowSocketError("bind() failed : %d", error);
    }
    ::close(mFd);
    mFd = -1;
    return;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  mPort = ::getsockname(mFd, reinterpret_cast<sockaddr*>(&bound), &len) == 0 ? ntohs(bound.sin_port) : port;
  mDestPort = mPort;
  mOpen = true;
}

TKdUdpSocket::~TKdUdpSocket() {
  if (mFd >= 0) ::close(mFd);
}

bool TKdUdpSocket::SetDestination(uint32_t address, uint16_t port) {
  mDestAddress = address;
  mDestPort = port == 0 ? mPort : port;
  return true;
}

bool TKdUdpSocket::Send(const uint8_t* buffer, size_t length) {
  if (!mOpen) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(mDestPort);
  AddressToInAddr(mDestAddress, &to.sin_addr);
  ssize_t n;
  do {
    n = ::sendto(mFd, buffer, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  return n >= 0 && static_cast<size_t>(n) == length;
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
    pollfd pfd{mFd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<DWORD>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return TUdpReceive::Failed;
    }
    if (ready == 0) {
      if (left == 0 || GetTickCount() - start >= timeOutMs) return TUdpReceive::TimedOut;
      continue;  // poll's clock and the tick counter may disagree by a tick
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC: the full length of a datagram longer than the buffer, not the part stored.
    const ssize_t n = ::recvfrom(mFd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return TUdpReceive::Failed;
    }
    length = static_cast<size_t>(n);
    sourceAddress = AddressFromInAddr(&from.sin_addr);
    if (sourcePort) *sourcePort = ntohs(from.sin_port);
    mLastSource = sourceAddress;
    return TUdpReceive::Datagram;
  }
}
