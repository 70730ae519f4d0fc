// The program's side of a device: the connection to the driver process, one request and its
// reply at a time per handle, each within the handle's time limit.

#include "platform/device_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_request.h"
#include "platform/kernel_object_internal.h"
#include "platform/local_socket.h"

struct DeviceLink {
  int fd = -1;
  DWORD access = 0;
  DWORD timeoutMs = kDefaultDeviceTimeoutMs;
  bool failed = false;
  uint32_t sequence = 0;
  std::mutex lock;  // one request at a time: the main thread may ask while the server thread works
  std::vector<uint8_t> received;  // room for the largest reply and one byte more, made once

  ~DeviceLink() { CloseConnection(fd); }
  // Blocking, with the time limit on every send and receive.
  bool ApplyTimeout() {
    const timeval limit{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
  }
};

namespace {

using Clock = std::chrono::steady_clock;
using devreq::TOp;

constexpr char kDevicePrefix[] = "\\\\.\\";

DWORD TimeoutFromEnvironment() {
  const char* s = std::getenv("DNC_DEVICE_TIMEOUT_MS");
  if (!s || !*s) return kDefaultDeviceTimeoutMs;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  return (*end == '\0' && v > 0 && v <= 3600000) ? static_cast<DWORD>(v) : kDefaultDeviceTimeoutMs;
}

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events or the deadline passes: 1 ready (also error or hang-up),
// 0 time-out, -1 failure.
int WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, MsLeft(deadline));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

DWORD ConnectionError(int e) {
  return (e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ECONNREFUSED) ? ERROR_DEVICE_NOT_CONNECTED
                                                                              : ErrnoToWin32(e);
}

// One request and its reply. 0, or the error that failed the exchange (the caller marks the link).
// The socket blocks with the time limit as its send and receive time-outs: one system call each
// way, as a plain blocking exchange costs.
DWORD Exchange(DeviceLink& link, devreq::TRequest& request, devreq::TReply& reply) {
  request.sequence = ++link.sequence;
  const std::vector<uint8_t> bytes = devreq::EncodeRequest(request);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(link.timeoutMs);
  for (;;) {
    const ssize_t n = send(link.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(bytes.size())) break;
    if (n >= 0) return ERROR_GEN_FAILURE;  // a packet socket sends all or nothing
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ERROR_SEM_TIMEOUT;
    if (errno != EINTR) return ConnectionError(errno);
    if (WaitReady(link.fd, POLLOUT, deadline) == 0) return ERROR_SEM_TIMEOUT;
  }
  std::vector<uint8_t>& buffer = link.received;
  if (buffer.empty()) buffer.resize(devreq::kMaxMessage + 1);
  for (;;) {
    // MSG_TRUNC: the length of the whole message, so that one beyond the buffer is seen as such.
    const ssize_t n = recv(link.fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n == 0) return ERROR_DEVICE_NOT_CONNECTED;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ERROR_SEM_TIMEOUT;
      if (errno != EINTR) return ConnectionError(errno);
      // Interrupted: the rest of the time limit, then the next receive finds the reply waiting.
      if (WaitReady(link.fd, POLLIN, deadline) == 0) return ERROR_SEM_TIMEOUT;
      continue;
    }
    if (static_cast<size_t>(n) > devreq::kMaxMessage) return ERROR_GEN_FAILURE;
    if (devreq::DecodeReply(buffer.data(), static_cast<size_t>(n), reply) != devreq::TCheck::Ok ||
        devreq::MatchReply(request, reply) != devreq::TCheck::Ok) {
      return ERROR_GEN_FAILURE;
    }
    return ERROR_SUCCESS;
  }
}

// A request on an open handle: the link's lock, the failed state, the exchange. On success the
// driver's own error code is left in reply.error.
bool Request(DeviceLink& link, devreq::TRequest& request, devreq::TReply& reply) {
  std::lock_guard<std::mutex> guard(link.lock);
  if (link.failed) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return false;
  }
  const DWORD e = Exchange(link, request, reply);
  if (e != ERROR_SUCCESS) {
    // A late answer must not be taken for the next request's: the connection is done with.
    link.failed = true;
    shutdown(link.fd, SHUT_RDWR);
    SetLastError(e);
    return false;
  }
  return true;
}

DeviceLink* LinkOf(HANDLE h) {
  KernelObject* o = CheckHandle(h, ObjectKind::Device);
  return o ? o->device.get() : nullptr;
}

// Delivers a Control or Read reply into the caller's buffer.
BOOL Deliver(const devreq::TReply& reply, void* out, DWORD* returned) {
  if (!reply.data.empty()) std::memcpy(out, reply.data.data(), reply.data.size());
  if (returned) *returned = reply.returned;
  if (reply.error != ERROR_SUCCESS) {
    SetLastError(reply.error);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

DWORD Connect(const std::string& path, DWORD timeoutMs, int& fd) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const int e = ConnectLocal(path, fd, TLocalSocketKind::Packet);
    if (e == 0) return ERROR_SUCCESS;
    if (e == ENOENT || e == ECONNREFUSED) return ERROR_FILE_NOT_FOUND;
    if (e == EACCES || e == EPERM) return ERROR_ACCESS_DENIED;
    if (e != EAGAIN) return ErrnoToWin32(e);
    if (MsLeft(deadline) == 0) return ERROR_SEM_TIMEOUT;  // its queue stays full
    usleep(1000);
  }
}

}  // namespace

void CloseDeviceObject(KernelObject* o) { DestroyObject(o); }

HANDLE CreateFileA(const char* path, DWORD access, DWORD shareMode, void*, DWORD disposition, DWORD, HANDLE) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string_view p(path);
  if (p.substr(0, sizeof kDevicePrefix - 1) != kDevicePrefix) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  const std::string_view name = p.substr(sizeof kDevicePrefix - 1);
  if (!devreq::ValidDeviceName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto link = std::make_shared<DeviceLink>();
  link->access = access;
  link->timeoutMs = TimeoutFromEnvironment();
  const DWORD e = Connect(devreq::DeviceSocketPath(name), link->timeoutMs, link->fd);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  if (!link->ApplyTimeout()) {
    SetLastError(ErrnoToWin32(errno));
    return INVALID_HANDLE_VALUE;
  }
  devreq::TRequest request;
  request.op = TOp::Open;
  request.data = devreq::OpenData(access, shareMode);
  devreq::TReply reply;
  if (!Request(*link, request, reply)) return INVALID_HANDLE_VALUE;
  if (reply.error != ERROR_SUCCESS) {
    SetLastError(reply.error);
    return INVALID_HANDLE_VALUE;
  }
  KernelObject* o = new KernelObject;
  o->kind = ObjectKind::Device;
  o->value = NextHandleValue();
  o->device = std::move(link);
  SetLastError(ERROR_SUCCESS);
  return o;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inLength, void* out, DWORD outCapacity,
                     DWORD* returned, void* overlapped) {
  DeviceLink* link = LinkOf(device);
  if (!link) return false;
  if (returned) *returned = 0;
  if (overlapped || !returned || (inLength > 0 && !in) || (outCapacity > 0 && !out) ||
      inLength > devreq::kMaxData || outCapacity > devreq::kMaxData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const DWORD required = (code >> 14) & 3;
  if (((required & FILE_READ_ACCESS) && !(link->access & (GENERIC_READ | GENERIC_ALL))) ||
      ((required & FILE_WRITE_ACCESS) && !(link->access & (GENERIC_WRITE | GENERIC_ALL)))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  devreq::TRequest request;
  request.op = TOp::Control;
  request.code = code;
  request.outCapacity = outCapacity;
  const uint8_t* bytes = static_cast<const uint8_t*>(in);
  if (inLength > 0) request.data.assign(bytes, bytes + inLength);
  devreq::TReply reply;
  if (!Request(*link, request, reply)) return false;
  return Deliver(reply, out, returned);
}

BOOL ReadFile(HANDLE device, void* buffer, DWORD toRead, DWORD* read, void* overlapped) {
  DeviceLink* link = LinkOf(device);
  if (!link) return false;
  if (read) *read = 0;
  if (overlapped || (toRead > 0 && !buffer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!(link->access & (GENERIC_READ | GENERIC_ALL))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  devreq::TRequest request;
  request.op = TOp::Read;
  request.outCapacity = std::min<DWORD>(toRead, devreq::kMaxData);  // a larger read gets what one reply holds
  devreq::TReply reply;
  if (!Request(*link, request, reply)) return false;
  return Deliver(reply, buffer, read);
}

BOOL WriteFile(HANDLE device, const void* data, DWORD toWrite, DWORD* written, void* overlapped) {
  DeviceLink* link = LinkOf(device);
  if (!link) return false;
  if (written) *written = 0;
  if (overlapped || (toWrite > 0 && !data) || toWrite > devreq::kMaxData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!(link->access & (GENERIC_WRITE | GENERIC_ALL))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  devreq::TRequest request;
  request.op = TOp::Write;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (toWrite > 0) request.data.assign(bytes, bytes + toWrite);
  devreq::TReply reply;
  if (!Request(*link, request, reply)) return false;
  if (written) *written = reply.returned;
  SetLastError(reply.error);
  return reply.error == ERROR_SUCCESS;
}

BOOL SetDeviceTimeout(HANDLE device, DWORD milliseconds) {
  DeviceLink* link = LinkOf(device);
  if (!link) return false;
  if (milliseconds == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::lock_guard<std::mutex> guard(link->lock);
  link->timeoutMs = milliseconds;
  if (!link->ApplyTimeout()) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  return true;
}
