// dncctl's side of a server's control socket: one request, its answer lines, and how they are
// shown (text or JSON) with their exit codes.

#include "client/dncctl_control.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "client/dncctl_output.h"
#include "platform/event_loop.h"
#include "platform/local_socket.h"
#include "platform/win32.h"

namespace dncctl {

namespace {

using Clock = std::chrono::steady_clock;

// Far more than any answer; a peer that sends without end is not a control socket.
constexpr size_t kMaxAnswer = 65536;

int LeftMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A past deadline gives 0, so the wait becomes a poll. Long waits are capped at 2^30 ms to fit
  // an int.
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Waits until fd can be read (or written) or the deadline; false when the time is up.
bool WaitFor(int fd, bool forWrite, Clock::time_point deadline) {
  for (;;) {
    TWaitFd w{fd, forWrite};
    const int n = WaitFds(&w, 1, LeftMs(deadline));
    if (n != 0) return true;  // ready, or the wait failed: the next call reports the error
    // A zero result while time remains waits again with the smaller remainder.
    if (LeftMs(deadline) == 0) return false;
  }
}

ControlReply Fail(ControlResult result, std::string error) {
  ControlReply r;
  r.result = result;
  r.error = std::move(error);
  return r;
}

bool IsCounter(const std::string& key) {
  // Only these keys become JSON numbers in FormatControlReply.
  return key == "commands" || key == "repeats" || key == "errors" || key == "telegrams";
}

bool AllDigits(const std::string& s) {
  // At most 19 digits stays below 2^64, since 9999999999999999999 < 18446744073709551616, so the
  // later std::stoull cannot throw out_of_range.
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

ControlReply AskControl(const std::string& path, const std::string& request, uint32_t timeoutMs) {
  // One deadline covers the connect retries, the send and the receive, so the whole exchange takes
  // about timeoutMs at most.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = -1;
  // A full queue refuses with EAGAIN: the server is busy with other clients, so try again.
  for (;;) {
    const int e = ConnectLocal(path, fd);
    if (e == 0) break;
    if (e == ENOENT || e == ECONNREFUSED) {
      return Fail(ControlResult::NoServer, (e == ENOENT ? "no control socket at " : "nobody listens at ") + path);
    }
    if (e == ENAMETOOLONG) return Fail(ControlResult::Failure, "socket path too long: " + path);
    if (e != EAGAIN) return Fail(ControlResult::Failure, "cannot connect to " + path + ": " + std::strerror(e));
    if (LeftMs(deadline) == 0) return Fail(ControlResult::TimeOut, "no answer in time");
    // A busy server (EAGAIN) is retried every 10 ms until the deadline passes.
    Sleep(10);
  }
  // Closer closes the connection on every return path that follows a successful connect.
  struct Closer {
    int fd;
    ~Closer() { CloseConnection(fd); }
  } closer{fd};

  const std::string line = request + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = SendSome(fd, line.data() + sent, line.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n == 0 || errno == EAGAIN) {
      if (!WaitFor(fd, true, deadline)) return Fail(ControlResult::TimeOut, "no answer in time");
    } else if (errno == EPIPE || errno == ECONNRESET) {
      return Fail(ControlResult::NoServer, "the server closed the connection");
    } else {
      return Fail(ControlResult::Failure, std::string("send: ") + std::strerror(errno));
    }
  }

  std::string in;
  size_t end;
  // An answer ends at the first blank line. The size test runs before each read of at most 1024
  // bytes, so the buffer stays under kMaxAnswer + 1024 bytes.
  while ((end = in.find("\n\n")) == std::string::npos) {
    if (in.size() > kMaxAnswer) return Fail(ControlResult::Failure, "answer too long");
    if (!WaitFor(fd, false, deadline)) return Fail(ControlResult::TimeOut, "no answer in time");
    char buf[1024];
    const ssize_t n = ReceiveSome(fd, buf, sizeof buf);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      return Fail(ControlResult::NoServer, "the server closed the connection without an answer");
    } else if (errno != EAGAIN) {
      return Fail(ControlResult::Failure, std::string("recv: ") + std::strerror(errno));
    }
  }
  ControlReply r;
  r.result = ControlResult::Answered;
  // end is the index of the first '\n' of the blank line, so this splits up to it and ignores the
  // bytes after. For "ok\nx: 1\n\n", end is 7 and the lines are "ok" and "x: 1".
  for (size_t pos = 0; pos < end + 1;) {
    const size_t nl = in.find('\n', pos);
    r.lines.push_back(in.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return r;
}

ControlOutput FormatControlReply(const std::string& server, const std::string& command, const ControlReply& reply,
                                 bool json, const Failure& absent) {
  Failure f;
  f.server = server;
  f.command = command;
  f.exit = kControlExitOk;
  if (reply.result == ControlResult::NoServer) {
    // With no server, the caller's absent Failure replaces everything, including the server and
    // command fields.
    f = absent;
  } else if (reply.result == ControlResult::TimeOut) {
    f.exit = kControlExitTimeOut;
    f.error = "no answer in time";
  } else if (reply.result == ControlResult::Failure) {
    f.exit = kControlExitFailure;
    f.error = reply.error;
  } else if (!reply.lines.empty() && reply.lines[0].rfind("error: ", 0) == 0) {
    f.error = reply.lines[0].substr(7);
    // A server answer starting with "error: " becomes the error text, and "busy" is reported with
    // the timeout exit code.
    f.exit = f.error == "busy" ? kControlExitTimeOut : kControlExitError;
  }
  if (f.exit != kControlExitOk) return FormatFailure(f, json);
  ControlOutput o;
  JsonObject head;
  head.Str("server", server).Str("command", command);
  for (const std::string& line : reply.lines) {
    if (!json) {
      o.out += ServerText(line) + "\n";
      continue;
    }
    const size_t colon = line.find(": ");
    // In JSON, lines without ": " are dropped unless the line is exactly "ok".
    if (colon == std::string::npos) {
      if (line == "ok") head.Str("result", "ok");
      continue;
    }
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "server") continue;  // the head has it
    // "errors: 3" becomes the number 3, while "errors: n/a" stays a string. Any "status" key is
    // renamed "status_text".
    if (IsCounter(key) && AllDigits(value)) head.Num(key, std::stoull(value));
    else head.Str(key == "status" ? "status_text" : key, value);
  }
  if (json) o.out = head.Text() + "\n";
  return o;
}

bool IsTraceKind(const std::string& kind) {
  // A trace kind is 1 to 32 ASCII letters, digits, '_' or '-'.
  if (kind.empty() || kind.size() > 32) return false;
  for (char c : kind) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace dncctl
