// dncctl's side of a server's control socket (core/control_socket.h): one request line out, the
// answer's lines back, and what status, stat and trace print of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/dncctl_output.h"

namespace dncctl {

enum class ControlResult { Answered, NoServer, TimeOut, Failure };

struct ControlReply {
  ControlResult result = ControlResult::Failure;
  std::vector<std::string> lines;  // the answer without its final empty line
  std::string error;               // why there is no answer
};

// Sends request (one line, without its '\n') to the socket at path and waits up to timeoutMs for
// the whole answer. No socket file, or one nobody listens on: NoServer; also a server that
// closes the connection without answering (it is stopping).
ControlReply AskControl(const std::string& path, const std::string& request, uint32_t timeoutMs);

// Exit codes of dncctl that a control command can end with.
enum ControlExit : int { kControlExitOk = 0, kControlExitError = 1, kControlExitNoServer = 3,
                         kControlExitTimeOut = 4, kControlExitFailure = 5 };

using ControlOutput = Printed;

// What dncctl prints of a reply, for the server's name and the command ("status", "stat",
// "trace", "trace start", "trace stop"). Human form: the answer's lines as they came, their text
// read as ServerText. JSON: one object with "server" and "command", each "key: value" line as a
// member ("status" as "status_text", the counters as numbers), "ok" as "result":"ok". An error
// answer or a failure is reported as FormatFailure does; no server at all as `absent` says
// (AbsenceFailure: the caller knows whether the name is registered and serving). An
// "error: busy" answer (the server's main thread did not take the request in time) ends like a
// time-out.
ControlOutput FormatControlReply(const std::string& server, const std::string& command, const ControlReply& reply,
                                 bool json, const Failure& absent);

// A trace kind as the request line may carry it: letters, digits, '_' and '-'.
bool IsTraceKind(const std::string& kind);

}  // namespace dncctl
