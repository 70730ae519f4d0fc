// dncterm: a remote terminal on the CNC behind dncusb, through the server's UDP service.
//   dncterm [--host HOST] [--port N] [--stream-port N] [--send TEXT] [--for SECONDS] [--timeout MS]
// It logs in, pings (the server's identity goes to standard error), starts the terminal stream and
// shows the CNC's output on standard output as it comes. Typed characters go to the CNC; Ctrl-]
// or the end of the input ends the session, which stops the stream and logs out. --send TEXT
// ("\r", "\n", "\\" and "\xHH" escapes) sends the text once the stream runs, --for SECONDS ends the
// session after that time without reading the input. The start is repeated every second, so a
// converter that was unplugged and plugged in again streams on.
// Exit codes: 0 done, 1 the text could not be sent, 2 usage, 4 no answer from the server, 5 other.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/console_input.h"
#include "platform/event_loop.h"
#include "platform/option_parser.h"
#include "platform/udp_socket.h"
#include "usb/remote_terminal.h"

namespace {

constexpr uint8_t kQuitKey = 0x1D;  // Ctrl-]
constexpr int kRestartMs = 1000;

void Usage(FILE* f) {
  std::fputs("usage: dncterm [--host HOST] [--port N] [--stream-port N] [--send TEXT] [--for SECONDS] [--timeout MS]\n"
             "  a remote terminal on the CNC behind dncusb (its UDP service, port 13826 by default);\n"
             "  Ctrl-] ends an interactive session\n",
             f);
}

bool Unescape(const std::string& text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        const std::string hex = text.substr(i + 1, 2);
        char* end = nullptr;
        const long v = std::strtol(hex.c_str(), &end, 16);
        if (hex.size() != 2 || *end != '\0') return false;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port = "13826", streamPort = "0", send, seconds, timeout = "1000";
  TOptionParser options("dncterm");
  options.Value("--host", host);
  options.Value("--port", port);
  options.Value("--stream-port", streamPort);
  options.Value("--send", send);
  options.Value("--for", seconds);
  options.Value("--timeout", timeout);
  if (const std::optional<int> exit = options.ParseOrExit(argc, argv, Usage)) return *exit;
  long servicePort = 0, ownPort = 0, runFor = -1, waitMs = 0;
  std::string text;
  if (!ParseNumberInRange(port, 1, 0xFFFF, servicePort) || !ParseNumberInRange(streamPort, 0, 0xFFFF, ownPort) ||
      !ParseNumberInRange(timeout, 1, 60000, waitMs) || (!seconds.empty() && !ParseNumberInRange(seconds, 0, 86400, runFor)) ||
      !Unescape(send, text)) {
    std::fprintf(stderr, "dncterm: bad option value\n");
    Usage(stderr);
    return 2;
  }
  uint32_t address = 0;
  if (!LookupHostAddress(host, address)) {
    std::fprintf(stderr, "dncterm: unknown host '%s'\n", host.c_str());
    return 2;
  }

  BlockStopSignals();
  TStopSignals stop;
  TRemoteTerminal terminal(address, static_cast<uint16_t>(servicePort), static_cast<uint32_t>(waitMs));
  if (const int e = terminal.Open(static_cast<uint16_t>(ownPort))) {
    std::fprintf(stderr, "dncterm: no socket: error %i\n", e);
    return 5;
  }
  if (terminal.Login() != TRemoteTerminal::kOk) {
    std::fprintf(stderr, "dncterm: no answer from %s port %ld\n", host.c_str(), servicePort);
    return 4;
  }
  std::string identity;
  if (terminal.Ping(identity) == TRemoteTerminal::kOk) std::fprintf(stderr, "server: %s\n", identity.c_str());

  const bool interactive = runFor < 0;
  TRawConsoleInput raw;  // the CNC's line ends as they come
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(runFor < 0 ? 0 : runFor);
  auto nextStart = Clock::now();
  int shown = -2;  // the last start result shown
  bool sent = text.empty();
  bool inputOpen = interactive;
  int code = 0;
  for (;;) {
    const auto now = Clock::now();
    if (!interactive && now >= end) break;
    if (now >= nextStart) {
      const int result = terminal.Start();
      if (result != shown) {
        shown = result;
        std::fprintf(stderr, result == 0 ? "terminal: streaming\r\n"
                             : result == 7 ? "terminal: no converter attached\r\n"
                                           : "terminal: no answer\r\n");
      }
      if (result == 0 && !sent) {
        sent = terminal.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()) == 0;
        if (sent) std::fprintf(stderr, "terminal: %zu characters sent\r\n", text.size());
      }
      nextStart = now + std::chrono::milliseconds(kRestartMs);
    }
    auto until = nextStart;
    if (!interactive && end < until) until = end;
    const int waitFor = static_cast<int>(
        std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
    TWaitFd fds[3] = {{terminal.StreamFd()}, {stop.Fd()}, {inputOpen ? TRawConsoleInput::Fd() : -1}};
    if (WaitFds(fds, 3, waitFor) <= 0) continue;
    if (fds[1].ready && stop.Take()) break;
    if (fds[0].ready) {
      const std::vector<uint8_t> block = terminal.ReceiveStream(0);
      if (!block.empty()) {
        std::fwrite(block.data(), 1, block.size(), stdout);
        std::fflush(stdout);
      }
    }
    if (fds[2].ready) {
      uint8_t typed[256];
      const long n = TRawConsoleInput::Read(typed, sizeof typed);
      if (n <= 0) break;
      size_t count = static_cast<size_t>(n);
      bool quit = false;
      for (size_t i = 0; i < count; ++i) {
        if (typed[i] == kQuitKey) {
          count = i;
          quit = true;
        }
      }
      if (count > 0 && terminal.Write(typed, count) != 0) std::fprintf(stderr, "terminal: not written\r\n");
      if (quit) break;
    }
  }
  terminal.Stop();
  terminal.Logout();
  if (!sent) {
    std::fprintf(stderr, "dncterm: the text could not be sent\n");
    code = 1;
  }
  return code;
}
