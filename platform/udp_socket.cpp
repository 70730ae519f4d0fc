// TUdpSocket over the BSD socket calls, and the address conversions, byte by byte so that the
// host's own byte order never matters.

#include "platform/udp_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace {
sockaddr_in SocketAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  AddressToInAddr(address, &sa.sin_addr);
  return sa;
}
}  // namespace

// The first byte read becomes the lowest 8 bits, so the bytes 192, 168, 0, 1 give 0x0100A8C0
// whatever the host's byte order. memcpy reads the four bytes without needing them to be aligned.
uint32_t AddressFromInAddr(const void* inAddr) {
  uint8_t b[4];
  std::memcpy(b, inAddr, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// This is the inverse of AddressFromInAddr: the lowest byte is written first, so a round trip
// gives back the same u32.
void AddressToInAddr(uint32_t address, void* inAddr) {
  const uint8_t b[4] = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                        static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
  std::memcpy(inAddr, b, 4);
}

// `address` is left untouched whenever this returns false. The hints ask for IPv4 datagram entries
// only, and the first AF_INET entry that has an address is the one taken.
bool LookupHostAddress(const std::string& name, uint32_t& address) {
  if (name.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  // When getaddrinfo fails, no list is handed back, so there is nothing to free on this path.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  bool found = false;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      address = AddressFromInAddr(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
      found = true;
      break;
    }
  }
  freeaddrinfo(list);
  return found;
}

// The old descriptor is closed first, so calling Create again does not leak it. On failure mFd
// stays -1 and errno is returned. SOCK_CLOEXEC keeps the socket out of programs that are started
// with exec.
int TUdpSocket::Create(bool blockingSend) {
  Close();
  mFd = ::socket(AF_INET, SOCK_DGRAM | (blockingSend ? 0 : SOCK_NONBLOCK) | SOCK_CLOEXEC, 0);
  return mFd < 0 ? errno : 0;
}

int TUdpSocket::Bind(uint32_t address, uint16_t port) {
  if (mFd < 0) return EBADF;
  const sockaddr_in sa = SocketAddress(address, port);
  // A failed bind closes the socket, so the caller must call Create again before a retry.
  if (::bind(mFd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    Close();
    return e;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // For port 0 the kernel picks a free port, and getsockname reports it. If getsockname fails, the
  // requested port is kept.
  mPort = ::getsockname(mFd, reinterpret_cast<sockaddr*>(&bound), &len) == 0 ? ntohs(bound.sin_port) : port;
  return 0;
}

void TUdpSocket::Close() {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
}

int TUdpSocket::SendTo(const uint8_t* data, size_t length, uint32_t address, uint16_t port) {
  if (mFd < 0) return EBADF;
  const sockaddr_in to = SocketAddress(address, port);
  ssize_t n;
  // The send is retried when a signal interrupts it. Any other error is returned as it is.
  do {
    n = ::sendto(mFd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  return static_cast<size_t>(n) == length ? 0 : EMSGSIZE;
}

int TUdpSocket::ReceiveFrom(uint8_t* buffer, size_t capacity, size_t& length, uint32_t& address, uint16_t& port) {
  // length is set to 0 before any early return, so callers see 0 on every error.
  length = 0;
  if (mFd < 0) return EBADF;
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ssize_t n;
  do {
    // MSG_TRUNC: the full length of a datagram longer than the buffer, not the part stored.
    n = ::recvfrom(mFd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
  } while (n < 0 && errno == EINTR);
  // EWOULDBLOCK is reported as EAGAIN, so callers only test one value. MSG_DONTWAIT keeps the
  // receive from waiting even on a socket made with blocking sends.
  if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
  length = static_cast<size_t>(n);
  address = AddressFromInAddr(&from.sin_addr);
  port = ntohs(from.sin_port);
  return 0;
}

bool TUdpSocket::WaitReadable(int timeoutMs) const {
  pollfd p{mFd, POLLIN, 0};
  int rc;
  // After EINTR, poll is restarted with the full timeout again. With mFd at -1, poll ignores the
  // entry, so the result is false.
  while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  return rc > 0 && (p.revents & POLLIN);
}

namespace {

// The kernel prints an IPv4 address as the 32-bit word of its four bytes in host order: on a
// little-endian machine that is the u32 form used here.
bool Conflicts(const std::string& local, uint32_t address, bool v6) {
  if (!v6) {
    const uint32_t bound = static_cast<uint32_t>(std::strtoul(local.c_str(), nullptr, 16));
    // Either side on the any address (0) conflicts with every address. Otherwise only an exact
    // match conflicts.
    return address == 0 || bound == 0 || bound == address;
  }
  if (local == std::string(32, '0')) return true;  // [::] takes IPv4 too, unless IPV6_V6ONLY
  // ::ffff:a.b.c.d
  if (local.size() == 32 && local.compare(0, 24, "0000000000000000FFFF0000") == 0) {
    // Takes the last 8 hex digits, the embedded IPv4 word, and compares it the same way as the
    // IPv4 table.
    const uint32_t bound = static_cast<uint32_t>(std::strtoul(local.c_str() + 24, nullptr, 16));
    return address == 0 || bound == 0 || bound == address;
  }
  return false;
}

// Socket inodes of the table lines on `port` (hex after the colon) that conflict with address.
void CollectUdpInodes(const char* table, bool v6, uint16_t port, uint32_t address, std::set<std::string>& inodes) {
  // If the table cannot be opened, getline fails at once and no inode is added.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // A line with fewer than ten fields is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    // The port is hex, so "1F90" gives 8080. The whole remainder must parse, and lines whose inode
    // is "0" are ignored.
    const unsigned long localPort = std::strtoul(local.c_str() + colon + 1, &end, 16);
    if (*end != '\0' || localPort != port || inode == "0") continue;
    if (Conflicts(local.substr(0, colon), address, v6)) inodes.insert(inode);
  }
}

std::string ProcessName(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  // Gives "?" when the comm file is missing or empty.
  return name.empty() ? "?" : name;
}

}  // namespace

std::string UdpPortHolders(uint16_t port, uint32_t address) {
  std::set<std::string> inodes;
  CollectUdpInodes("/proc/net/udp", false, port, address, inodes);
  CollectUdpInodes("/proc/net/udp6", true, port, address, inodes);
  // With no conflicting socket there is nothing to look up, so /proc is never scanned.
  if (inodes.empty()) return std::string();
  std::vector<std::string> holders;
  std::set<std::string> seen;  // a socket may be shared by several processes
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const std::string pid = entry->d_name;
      // Only all-digit entries of /proc are process directories.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string fdDir = "/proc/" + pid + "/fd";
      DIR* fds = opendir(fdDir.c_str());
      if (!fds) continue;  // gone, or another user's
      bool holds = false;
      while (dirent* fd = readdir(fds)) {
        char target[64];
        // The buffer keeps one byte back for the terminator written below.
        const ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const std::string link = target;
        if (link.size() <= 9 || link.compare(0, 8, "socket:[") != 0) continue;
        // Strips the link down to the inode number: "socket:[12345]" gives "12345". The size check
        // above makes sure there is at least one character between the brackets.
        const std::string inode = link.substr(8, link.size() - 9);
        if (inodes.count(inode) != 0) {
          holds = true;
          seen.insert(inode);
        }
      }
      closedir(fds);
      // A process is listed once, even when it holds several of the matching sockets.
      if (holds) holders.push_back(ProcessName(pid) + " (pid " + pid + ")");
    }
    closedir(proc);
  }
  // An inode that no readable fd directory showed belongs to a process whose fds could not be
  // read.
  if (seen.size() < inodes.size()) holders.push_back("another user");
  std::string text;
  for (const std::string& h : holders) text += (text.empty() ? "" : ", ") + h;
  return text;
}
