#include "client/dncctl_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/dncctl_output.h"

namespace dncctl {

namespace {

using Clock = std::chrono::steady_clock;

// Far more than any answer; a peer that sends without end is not a control socket.
constexpr size_t kMaxAnswer = 65536;

int LeftMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Waits for events on fd until the deadline; false when the time is up.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, LeftMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call reports the error
  }
}

ControlReply Fail(ControlResult result, std::string error) {
  ControlReply r;
  r.result = result;
  r.error = std::move(error);
  return r;
}

bool IsCounter(const std::string& key) { return key == "commands" || key == "repeats" || key == "errors"; }

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

ControlReply AskControl(const std::string& path, const std::string& request, uint32_t timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(ControlResult::Failure, "socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(ControlResult::Failure, std::string("socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  // A full queue refuses with EAGAIN: the server is busy with other clients, so try again.
  while (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) {
      return Fail(ControlResult::NoServer, (errno == ENOENT ? "no control socket at " : "nobody listens at ") + path);
    }
    if (errno != EAGAIN && errno != EINTR) {
      return Fail(ControlResult::Failure, "cannot connect to " + path + ": " + std::strerror(errno));
    }
    if (LeftMs(deadline) == 0) return Fail(ControlResult::TimeOut, "no answer in time");
    poll(nullptr, 0, 10);
  }

  const std::string line = request + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!WaitFor(fd, POLLOUT, deadline)) return Fail(ControlResult::TimeOut, "no answer in time");
    } else if (errno == EPIPE || errno == ECONNRESET) {
      return Fail(ControlResult::NoServer, "the server closed the connection");
    } else {
      return Fail(ControlResult::Failure, std::string("send: ") + std::strerror(errno));
    }
  }

  std::string in;
  size_t end;
  while ((end = in.find("\n\n")) == std::string::npos) {
    if (in.size() > kMaxAnswer) return Fail(ControlResult::Failure, "answer too long");
    if (!WaitFor(fd, POLLIN, deadline)) return Fail(ControlResult::TimeOut, "no answer in time");
    char buf[1024];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      return Fail(ControlResult::NoServer, "the server closed the connection without an answer");
    } else if (errno != EAGAIN && errno != EINTR) {
      return Fail(ControlResult::Failure, std::string("recv: ") + std::strerror(errno));
    }
  }
  ControlReply r;
  r.result = ControlResult::Answered;
  for (size_t pos = 0; pos < end + 1;) {
    const size_t nl = in.find('\n', pos);
    r.lines.push_back(in.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return r;
}

ControlOutput FormatControlReply(const std::string& server, const std::string& command, const ControlReply& reply,
                                 bool json) {
  ControlOutput o;
  JsonObject head;
  head.Str("server", server).Str("command", command);
  std::string error;
  if (reply.result == ControlResult::NoServer) {
    o.code = kControlExitNoServer;
    error = "server not serving";
    o.err = "dncctl: " + server + ": server not serving (" + reply.error + ")\n";
  } else if (reply.result == ControlResult::TimeOut) {
    o.code = kControlExitTimeOut;
    error = "no answer in time";
  } else if (reply.result == ControlResult::Failure) {
    o.code = kControlExitFailure;
    error = reply.error;
  } else if (!reply.lines.empty() && reply.lines[0].rfind("error: ", 0) == 0) {
    error = reply.lines[0].substr(7);
    o.code = error == "busy" ? kControlExitTimeOut : kControlExitError;
  }
  if (o.code != kControlExitOk) {
    if (json) {
      o.out = head.Str("error", error).Text() + "\n";
      o.err.clear();
    } else if (o.err.empty()) {
      o.err = "dncctl: " + server + ": " + error + "\n";
    }
    return o;
  }
  for (const std::string& line : reply.lines) {
    if (!json) {
      o.out += line + "\n";
      continue;
    }
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      if (line == "ok") head.Str("result", "ok");
      continue;
    }
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "server") continue;  // the head has it
    if (IsCounter(key) && AllDigits(value)) head.Num(key, std::stoull(value));
    else head.Str(key == "status" ? "status_text" : key, value);
  }
  if (json) o.out = head.Text() + "\n";
  return o;
}

bool IsTraceKind(const std::string& kind) {
  if (kind.empty() || kind.size() > 32) return false;
  for (char c : kind) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace dncctl
