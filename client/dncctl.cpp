// dncctl: talk to a DNC server from a shell.
//   dncctl [-s SERVER] [-t MS] [-c CNC] [-a AXIS] [--json] COMMAND ARGS...
// COMMAND is raw, list, info, mode, handle, term, dump, sysload, trace, status, stat, metrics, or a
// server's own request (checksum, debug, ports, port, rescan, device, log); Usage()
// lists them. Answers are shown in the words of the DNC trace (TDncTraceLog::FormatEntry) and
// decoded. status, stat and trace (but for a plain "trace start") go to the server's control
// socket instead of its command channel (client/dncctl_control.h).
// The global options may also follow the command. Text from servers is shown in UTF-8
// (dncctl::ServerText). Under --json every outcome, failures too, is one JSON object per line on
// standard output.
// Exit codes: 0 answer with status Ok, 1 answer with another status (or an operating mode read
// outside 0..4), 2 usage (also a file that sysload cannot load), 3 no server, 4 no answer in
// time, 5 other failure. A control socket's error answer gives 1.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/dnc_client.hpp"
#include "client/dncctl_args.h"
#include "client/dncctl_control.h"
#include "client/dncctl_output.h"
#include "client/dncctl_records.h"
#include "client/dncctl_transfer.h"
#include "core/control_socket.h"
#include "core/dnc_server.h"
#include "core/dnc_tables.h"
#include "core/dnc_trace_log.h"
#include "platform/event_loop.h"
#include "platform/file_io.h"
#include "platform/object_names.h"
#include "platform/option_parser.h"
#include "platform/registry.h"
#include "platform/registry_settings.h"
#include "platform/shared_memory.h"

namespace {

using dncctl::Failure;
using dncctl::JsonObject;
using dncctl::Record;

// Every path through main returns one of these codes. Report::Print gives kExitOk only for status
// ST_OK and kExitStatus for any other status. ClientFailure maps a time-out to kExitTimeOut and
// other client errors to kExitFailure. The code for a missing server is set by
// dncctl::AbsenceFailure.
constexpr int kExitOk = 0, kExitStatus = 1, kExitUsage = 2, kExitNoServer = 3, kExitTimeOut = 4, kExitFailure = 5;

// Interactive terminal: Terminal In is polled this often while nothing is typed.
constexpr int kTermPollMs = 100;
// After the end of input, at most this many Terminal In polls fetch what the axis still prints.
constexpr int kTermDrainPolls = 100;
// Typed lines go to the axis terminal with a carriage return, the line end of CNC terminals.
constexpr const char* kTermLineEnd = "\r";

// Filled by ParseGlobalOptions and only read after that. Report and Session keep references to it,
// so it must outlive both, as main's local does.
struct Options {
  std::string server = "KD_UDP_DNC_SERVER";
  // Replaced only by a -t value in 1..0xFFFFFFFE (GlobalOptions::ApplyTo), so the client library's
  // no-limit value 0xFFFFFFFF cannot be given from the command line.
  uint32_t timeoutMs = 5000;
  bool json = false;
  // CNC and axis bytes put into every record built by the dncctl record helpers; -c and -a
  // overwrite them only when given.
  dncctl::Target target;
  std::string command;  // the first word after the options
};

// Written to standard output for -h/--help (exit 0), and to standard error after a parse failure,
// a missing command or an unknown command in the human form.
void Usage(FILE* f) {
  std::fprintf(f,
               "usage: dncctl [-s SERVER] [-t TIMEOUT_MS] [-c CNC] [-a AXIS] [--json] COMMAND [ARGS]\n"
               "commands:\n"
               "  info                       axis information (Typ, Mode, Ver, Date, Name)\n"
               "  mode get                   operating mode of the axis\n"
               "  mode set N                 set the operating mode, N = 0..4\n"
               "  handle get HI [HSI] [--index N] [--width 1|4|8]\n"
               "  handle set HI [HSI] VALUE [--index N] [--width 1|4|8]\n"
               "                             read or write a handle value (width 4 by default;\n"
               "                             width 8 values are floating point)\n"
               "  term out TEXT...           send text to the axis terminal (words joined by blanks)\n"
               "  term in                    fetch what the axis terminal printed\n"
               "  term                       interactive: send each stdin line with CR, print what\n"
               "                             the axis prints, until end of input (Ctrl-D)\n"
               "  dump read ADDRESS COUNT [--out FILE]\n"
               "                             read system memory; hex dump, or the raw bytes to FILE\n"
               "  sysload FILE [--address ADR] [--axes A,B,...] [--reset]\n"
               "                             load FILE as system blocks (progress on stderr)\n"
               "  status                     server state, last status text, statistics enabled or not\n"
               "  stat                       the server's counters of commands, repeats and errors\n"
               "  metrics                    the server's statistics in the Prometheus text format\n"
               "  stat card | stat clear     dncvarnet: the card's four counters (commands, telegrams,\n"
               "                             repeats, errors), or clear them\n"
               "  trace                      the running trace's kind, or off\n"
               "  trace start [KIND]         start a trace (KIND: dnc, or a kind of the server's own);\n"
               "                             without KIND a server without control socket gets the\n"
               "                             StartTrace command\n"
               "  trace stop                 stop the trace\n"
               "  trace mode [errors-only | ITEM on|off]\n"
               "                             dncvarnet: the DNC trace's mode bits (ITEM: time-stamps,\n"
               "                             read, write, repeats), used at the next trace start;\n"
               "                             dncpbus2: trace mode errors-only on|off, what the\n"
               "                             Profibus trace writes\n"
               "  checksum [on|off]          dncvarnet: the checksum option of the DP-RAM cards\n"
               "  debug [start|stop]         dncvarnet: the PCI card driver's debug recording\n"
               "  ports                      dnc485: the serial ports the RS-485 driver can take\n"
               "  port bind PORT|release     dnc485: move the driver to PORT (number, path) or off its port\n"
               "  rescan                     dncusb: search the USB bus for the converter now\n"
               "  device                     dncusb: the converter's state and serial text\n"
               "  log [CATEGORY on|off]      dncusb: the log file's categories (thread, timestamp,\n"
               "                             init-exit, client-server, server-device, details, terror)\n"
               "  raw HEX...                 submit a 280-byte record given as hex bytes (missing bytes\n"
               "                             are 0), e.g. dncctl raw 05 00 00 01 03 00 04 00 00 01\n"
               "  list                       registered servers and whether each is serving\n"
               "options (before or after the command; '--' ends them):\n"
               "  -s, --server NAME    server name (default KD_UDP_DNC_SERVER)\n"
               "  -t, --timeout MS     time to wait for each answer (default 5000)\n"
               "  -c, --cnc N          CNC number (default 1)\n"
               "  -a, --axis N         axis number (default 1)\n"
               "  -j, --json           print one JSON object per command, for scripts (failures too,\n"
               "                       {\"error\":...,\"exit\":N}, on standard output)\n"
               "Numbers are decimal or 0x hex.\n"
               "status, stat, metrics and trace use the server's control socket in $DNC_RUNTIME_DIR\n"
               "(default /run/dnc-server).\n"
               "exit codes: 0 Ok, 1 status not Ok or an error answer, 2 usage, 3 no server, 4 no answer\n"
               "in time, 5 other\n");
}

// Prints a failure (standard error, or one JSON object on standard output); its exit code.
int Fail(const Options& o, const Failure& f) {
  // FormatFailure decides the text and the code. Standard output is written and flushed before
  // standard error, so a JSON line is out before any error text that follows it.
  const dncctl::Printed p = dncctl::FormatFailure(f, o.json);
  std::fputs(p.out.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(p.err.c_str(), stderr);
  return p.code;
}

// A failure of the command itself, before or after anything was sent.
int CommandFailure(const Options& o, const std::string& error, int exit) {
  // Unlike ClientFailure's, this failure names no server, and the caller chooses the exit code.
  Failure f;
  f.command = o.command;
  f.error = error;
  f.exit = exit;
  return Fail(o, f);
}

int UsageError(const Options& o, const std::string& message) {
  // The usage flag marks the failure as a usage error for FormatFailure; the exit code is always
  // kExitUsage.
  Failure f;
  f.command = o.command;
  f.error = message;
  f.exit = kExitUsage;
  f.usage = true;
  return Fail(o, f);
}

// The object-name prefix, runtime directory and registry root this process uses, so an absence
// report can tell where it looked.
dncctl::Lookup WhereDncctlLooks() { return {ObjectPrefix(), RuntimeDirectory(), RegistryRoot()}; }

// A server counts as registered when its key opens read-only. kServerKeyBase ends with a separator
// (List strips it), so the name is appended directly.
bool Registered(const std::string& server) {
  TRegistrySettings reg;
  return reg.OpenKeyReadOnly(std::string(kServerKeyBase) + server) == ERROR_SUCCESS;
}

// No server reached: which of the three cases it is, told with where dncctl looked.
Failure Absent(const Options& o, const std::string& command, const std::string& detail, bool serving) {
  // serving is true only when the caller has already found the slot count alive (PrintControl);
  // then only the control socket was missing. Otherwise the registry tells a registered server
  // that is not serving from one that was never registered.
  const dncctl::Absence why = serving               ? dncctl::Absence::NoControlSocket
                              : Registered(o.server) ? dncctl::Absence::NotServing
                                                     : dncctl::Absence::NotRegistered;
  return dncctl::AbsenceFailure(why, o.server, command, detail, WhereDncctlLooks());
}

// Hex digits from all words; spaces, ':' and '-' separate nothing. False on a bad digit.
bool ParseHex(const std::vector<std::string>& words, std::vector<uint8_t>& out, std::string& error) {
  // Digits from all words are joined before they are paired, so the words "0" "5" give the single
  // byte 0x05 and "050" "0" give 0x05 0x00. ':', '-' and ',' are skipped rather than used as byte
  // boundaries.
  std::string digits;
  for (const auto& w : words) {
    for (char ch : w) {
      if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
      else if (ch != ':' && ch != '-' && ch != ',') {
        error = std::string("not a hex digit: '") + ch + "'";
        return false;
      }
    }
  }
  // An odd digit count is refused, not padded, because a lone digit could belong to either of two
  // bytes.
  if (digits.size() % 2) {
    error = "odd number of hex digits";
    return false;
  }
  // At most DNC_RECORD_SIZE bytes (560 digits); fewer are allowed, and Raw fills the rest of the
  // record with zeros.
  if (digits.size() / 2 > DNC_RECORD_SIZE) {
    error = "more than 280 bytes";
    return false;
  }
  // Each pair holds only hex digits, so stoul always parses it. For example, the digits "0a1F"
  // give 0x0a and 0x1f.
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return true;
}

// rc is a DncClientResult other than OK. NO_SERVER goes to Absent with serving false, so the
// registry decides between "not serving" and "not registered". A time-out exits 4, and every other
// code exits 5 with the library's text.
int ClientFailure(int rc, const Options& o, const std::string& command) {
  if (rc == DNC_CLIENT_NO_SERVER) return Fail(o, Absent(o, command, "", false));
  Failure f;
  f.server = o.server;
  f.command = command;
  f.error = dnc_client_result_text(rc);
  f.exit = rc == DNC_CLIENT_TIMEOUT ? kExitTimeOut : kExitFailure;
  return Fail(o, f);
}

// The status name, then the number in parentheses, e.g. "<name> (3)" for status 3.
std::string StatusText(uint8_t status) {
  return std::string(dnc::StatusName(status)) + " (" + std::to_string(status) + ")";
}

// The trace entry of a command and its answer, as the server's trace would write it (an axis
// name in it read as ServerText).
std::string TraceEntry(const Record& sent, const Record& answer) {
  // The answer is copied into a TJ5_DRIVER_CMD because FormatEntry takes the answer in that form
  // but the sent command as raw bytes.
  TJ5_DRIVER_CMD a;
  std::memcpy(&a, answer.data(), sizeof a);
  return dncctl::ServerText(TDncTraceLog::FormatEntry(sent.data(), a, 0));
}

// Zero-padded lower-case hex with a 0x prefix; digits is a minimum width, not a limit. For
// example, Hex0(0x1f, 8) gives "0x0000001f".
std::string Hex0(uint64_t v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

// What one command prints, collected while it runs: trace entries and decoded fields, for the
// human form and the JSON form alike.
class Report {
 public:
  // Keeps a reference to the Options, so a Report must not outlive them; each command makes one
  // and prints it once.
  Report(const Options& o, std::string command) : mOptions(o), mCommand(std::move(command)) {}
  // The trace text is formatted at once, so later changes to the records do not change it.
  void Entry(const Record& sent, const Record& answer) { mEntries.push_back(TraceEntry(sent, answer)); }
  void Line(std::string text) { mLines.push_back(std::move(text)); }
  JsonObject& Json() { return mJson; }

  // Prints everything; the exit code that goes with the status.
  int Print(uint8_t status) {
    if (mOptions.json) {
      JsonObject head;
      head.Str("server", mOptions.server).Str("command", mCommand);
      head.Num("cnc", mOptions.target.cnc).Num("axis", mOptions.target.axis);
      head.Num("status", status).Str("status_name", dnc::StatusName(status));
      if (!mEntries.empty()) {
        std::string trace;
        for (const std::string& e : mEntries) {
          if (!trace.empty()) trace += '\n';
          // Trailing line ends are cut before the entries are joined with single '\n'. For
          // example, "abc\n\n" becomes "abc". An entry made only of line ends becomes empty,
          // because npos + 1 wraps to 0.
          trace += e.substr(0, e.find_last_not_of('\n') + 1);
        }
        head.Str("trace", trace);
      }
      std::printf("%s\n", head.Append(mJson).Text().c_str());
    } else {
      std::printf("status: %s\n", StatusText(status).c_str());
      for (const std::string& e : mEntries) std::fputs(e.c_str(), stdout);
      for (const std::string& l : mLines) std::printf("%s\n", l.c_str());
    }
    std::fflush(stdout);
    // The code depends only on the status; callers such as Mode may override it after printing.
    return status == ST_OK ? kExitOk : kExitStatus;
  }

 private:
  const Options& mOptions;
  std::string mCommand;
  std::vector<std::string> mEntries;
  std::vector<std::string> mLines;
  JsonObject mJson;
};

// The client library tells a stopped server before it hands a command over; a server that stops
// or dies while a command waits for its answer shows as a time-out. This looks again.
bool ServerStopped(const std::string& name) {
  // A time-out does not tell whether the server went away, so the slot count is checked first.
  if (!dnc_client_server_alive(name.c_str())) return true;  // no list, or a slot count of 0
  // The mapping is named after the server plus kMapSuffix. If it cannot be opened, or the process
  // that created it is gone, the server counts as stopped even though its slot count was never
  // cleared.
  TSharedMemory map((name + kMapSuffix).c_str());
  return !map.OpenFileMappingA() || !map.CreatorAlive();  // died without clearing the count
}

// The client is opened lazily on the first record, so commands that use only the control socket
// never open it. One Session per run serves every record of a multi-record command through
// Submitter().
class Session {
 public:
  explicit Session(const Options& o) : mOptions(o) {}
  int Open() { return mClient.Open(mOptions.server); }
  int Submit(Record& r) {
    if (!mClient.IsOpen()) {
      // On a failed open, the open's result (e.g. NO_SERVER) is returned as it is, with no record
      // sent.
      if (const int rc = Open(); rc != DNC_CLIENT_OK) return rc;
    }
    const int rc = mClient.Submit(r, mOptions.timeoutMs);
    // A time-out from a server found stopped becomes NO_SERVER, so ClientFailure reports an
    // absence (exit 3) instead of a time-out (exit 4).
    return rc == DNC_CLIENT_TIMEOUT && ServerStopped(mOptions.server) ? DNC_CLIENT_NO_SERVER : rc;
  }
  dncctl::Submitter Submitter() {
    // The callable captures this, so it must not be kept past the Session it came from.
    return [this](Record& r) { return Submit(r); };
  }

 private:
  const Options& mOptions;
  dnc::Client mClient;
};

// Sends one record; on success `answer` holds the answer and the result is -1, else the exit code
// of the client failure, which has been reported.
int Exchange(Session& s, const Options& o, const std::string& command, const Record& sent, Record& answer) {
  // The answer starts as a copy of the sent record because Client::Submit replaces the record in
  // place with the answer.
  answer = sent;
  const int rc = s.Submit(answer);
  // -1 is used for success because every exit code is 0 or more; callers test e >= 0 and return e.
  return rc == DNC_CLIENT_OK ? -1 : ClientFailure(rc, o, command);
}

// ---- info, mode ---------------------------------------------------------------------------------

int Info(Session& s, const Options& o, const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError(o, "info takes no arguments");
  const Record sent = dncctl::InfoRecord(o.target);
  Record ans;
  if (int e = Exchange(s, o, "info", sent, ans); e >= 0) return e;
  Report r(o, "info");
  r.Entry(sent, ans);
  // The decoded fields are added only on ST_OK; any other status prints just the status and the
  // trace entry.
  if (dncctl::Status(ans) == ST_OK) {
    const dncctl::InfoAnswer info = dncctl::DecodeInfo(ans);
    r.Line("Typ: " + Hex0(info.typ, 2));
    r.Line("Mode: " + std::to_string(info.mode));
    r.Line("Ver: " + Hex0(info.ver, 8));
    r.Line("Date: " + Hex0(info.date, 8));
    r.Line("Name: " + dncctl::EscapeText(info.name));
    r.Json().Num("typ", info.typ).Num("mode", info.mode).Num("ver", info.ver).Num("date", info.date);
    r.Json().Str("name", info.name);
  }
  return r.Print(dncctl::Status(ans));
}

int Mode(Session& s, const Options& o, const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "get") {
    const Record sent = dncctl::ModeGetRecord(o.target);
    Record ans;
    if (int e = Exchange(s, o, "mode get", sent, ans); e >= 0) return e;
    Report r(o, "mode get");
    r.Entry(sent, ans);
    const uint8_t status = dncctl::Status(ans);
    if (status != ST_OK) return r.Print(status);
    const uint8_t mode = dncctl::DecodeMode(ans);
    // The mode is printed even when dnc::IsValidBetriebsart refuses it. With status Ok the JSON
    // still comes out, but the exit code becomes kExitStatus.
    const bool valid = dnc::IsValidBetriebsart(mode);
    r.Line("mode: " + std::to_string(mode) + (valid ? "" : " (not an operating mode)"));
    r.Json().Num("mode", mode).Bool("valid", valid);
    const int code = r.Print(status);
    return valid ? code : kExitStatus;  // a mode above 4 counts as a failed read
  }
  if (args.size() == 2 && args[0] == "set") {
    // ParseNumber gives nothing for text that is not a number or is above kLastBetriebsart, which
    // turns into a usage error before anything is sent.
    const auto mode = dncctl::ParseNumber(args[1], kLastBetriebsart);
    if (!mode) return UsageError(o, "mode set: '" + args[1] + "' is not an operating mode 0..4");
    const Record sent = dncctl::ModeSetRecord(o.target, static_cast<uint8_t>(*mode));
    Record ans;
    if (int e = Exchange(s, o, "mode set", sent, ans); e >= 0) return e;
    Report r(o, "mode set");
    r.Entry(sent, ans);
    // Set reports the mode it sent, whatever the answer's status was.
    r.Line("mode: " + std::to_string(*mode));
    r.Json().Num("mode", *mode);
    return r.Print(dncctl::Status(ans));
  }
  return UsageError(o, "mode needs 'get' or 'set N'");
}

// ---- status, stat, trace: the control socket ------------------------------------------------------

int PrintControl(const Options& o, const std::string& command, const dncctl::ControlReply& reply) {
  Failure absent;
  // Only a NoServer reply becomes an absence. Whether the slot count is alive decides between a
  // missing control socket and a server that is not serving.
  if (reply.result == dncctl::ControlResult::NoServer) {
    absent = Absent(o, command, reply.error, dnc_client_server_alive(o.server.c_str()) != 0);
  }
  // FormatControlReply makes the text and the exit code. For results other than NoServer, absent
  // stays default-constructed.
  const dncctl::ControlOutput out = dncctl::FormatControlReply(o.server, command, reply, o.json, absent);
  std::fputs(out.out.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(out.err.c_str(), stderr);
  return out.code;
}

int Control(const Options& o, const std::string& command, const std::string& request) {
  // The socket path comes from the server name, and the -t time-out bounds the wait for the reply.
  return PrintControl(o, command, dncctl::AskControl(ControlSocketPath(o.server), request, o.timeoutMs));
}

int ServerStatus(Session&, const Options& o, const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError(o, "status takes no arguments");
  // The shell command "status" is sent to the socket as the request "state".
  return Control(o, "status", "state");
}

int ServerMetrics(Session&, const Options& o, const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError(o, "metrics takes no arguments");
  return Control(o, "metrics", "metrics");
}

int ServerStat(Session&, const Options& o, const std::vector<std::string>& args) {
  if (args.empty()) return Control(o, "stat", "stat");
  // "card" and "clear" are forwarded word for word; any other argument is a usage error and
  // nothing is sent.
  if (args.size() == 1 && (args[0] == "card" || args[0] == "clear")) return Control(o, "stat " + args[0], "stat " + args[0]);
  return UsageError(o, "stat takes nothing, 'card' or 'clear'");
}

// A word of a request line that the server's own requests take: letters, digits, '_' and '-'.
std::string RequestLine(const std::string& command, const std::vector<std::string>& args) {
  // Words are joined with single blanks as given. For example, ("port", {"bind", "2"}) gives "port
  // bind 2".
  std::string line = command;
  for (const std::string& a : args) line += " " + a;
  return line;
}

// The requests a server's window adds (dncvarnet: the checksum option and the PCI card driver's
// debug recording): the state, or one of two switches.
int Switch(const Options& o, const std::string& command, const std::vector<std::string>& args, const char* on,
           const char* off) {
  // Without arguments the bare command name asks for the state; with one of the two switch words
  // the request is "command word", e.g. "debug start".
  if (args.empty()) return Control(o, command, command);
  if (args.size() == 1 && (args[0] == on || args[0] == off)) {
    return Control(o, command + " " + args[0], command + " " + args[0]);
  }
  return UsageError(o, command + " needs nothing, '" + on + "' or '" + off + "'");
}

int Checksum(Session&, const Options& o, const std::vector<std::string>& args) {
  return Switch(o, "checksum", args, "on", "off");
}

int Debug(Session&, const Options& o, const std::vector<std::string>& args) {
  return Switch(o, "debug", args, "start", "stop");
}

int Ports(Session&, const Options& o, const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError(o, "ports takes no arguments");
  return Control(o, "ports", "ports");
}

int Port(Session&, const Options& o, const std::vector<std::string>& args) {
  if ((args.size() == 2 && args[0] == "bind") || (args.size() == 1 && args[0] == "release")) {
    // The name shown is "port bind" or "port release", but the request carries the port word too,
    // e.g. "port bind /dev/ttyS1".
    return Control(o, "port " + args[0], RequestLine("port", args));
  }
  return UsageError(o, "port needs 'bind PORT' or 'release'");
}

// dncusb's requests: a search of the USB bus, the converter's state, the log file's categories.
int Rescan(Session&, const Options& o, const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError(o, "rescan takes no arguments");
  return Control(o, "rescan", "rescan");
}

int Device(Session&, const Options& o, const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError(o, "device takes no arguments");
  return Control(o, "device", "device");
}

int Log(Session&, const Options& o, const std::vector<std::string>& args) {
  if (args.empty()) return Control(o, "log", "log");
  // Categories are checked with IsTraceKind, the same test that trace mode items get; the name
  // shown is "log" for both forms.
  if (args.size() == 2 && dncctl::IsTraceKind(args[0]) && (args[1] == "on" || args[1] == "off")) {
    return Control(o, "log", RequestLine("log", args));
  }
  return UsageError(o, "log needs nothing or 'CATEGORY on|off'");
}

int Trace(Session& s, const Options& o, const std::vector<std::string>& args) {
  // A bare trace asks the socket for the running kind. "mode" is tested before start and stop, so
  // every argument count after "mode" is either accepted or refused here.
  if (args.empty()) return Control(o, "trace", "trace");
  if (args[0] == "mode") {
    const bool item = args.size() == 3 && dncctl::IsTraceKind(args[1]) && (args[2] == "on" || args[2] == "off");
    // Accepted: "trace mode" alone, "trace mode errors-only", or "trace mode ITEM on|off", where
    // ITEM passes IsTraceKind.
    if (args.size() == 1 || (args.size() == 2 && args[1] == "errors-only") || item) {
      return Control(o, "trace mode", RequestLine("trace", args));
    }
    return UsageError(o, "trace mode needs nothing, 'errors-only' or 'ITEM on|off'");
  }
  if (args.size() == 1 && args[0] == "stop") return Control(o, "trace stop", "trace stop");
  // After mode and stop, only "start" or "start KIND" is left.
  if (args[0] != "start" || args.size() > 2) return UsageError(o, "trace needs nothing, 'start [KIND]' or 'stop'");
  if (args.size() == 2) {
    if (!dncctl::IsTraceKind(args[1])) return UsageError(o, "trace start: '" + args[1] + "' is not a trace kind");
    return Control(o, "trace start", "trace start " + args[1]);
  }
  // Servers without a control socket still start their DNC trace on the channel's command.
  const dncctl::ControlReply reply = dncctl::AskControl(ControlSocketPath(o.server), "trace start", o.timeoutMs);
  if (reply.result != dncctl::ControlResult::NoServer) return PrintControl(o, "trace start", reply);
  Record ans;
  // No trace entry: the trace has no text of its own for this command.
  if (int e = Exchange(s, o, "trace start", dncctl::StartTraceRecord(), ans); e >= 0) return e;
  // The Report has no entries, so only the status is printed.
  return Report(o, "trace start").Print(dncctl::Status(ans));
}

// ---- handle ------------------------------------------------------------------------------------

int Handle(Session& s, const Options& o, const std::vector<std::string>& words) {
  // The subcommand word is checked first, because it decides how many positional words follow.
  if (words.empty() || (words[0] != "get" && words[0] != "set")) return UsageError(o, "handle needs 'get' or 'set'");
  const bool set = words[0] == "set";
  dncctl::CommandArgs args;
  std::string error;
  // --index and --width take values, and no flags are allowed. The remaining words are HI, an
  // optional HSI and, for set, the value.
  if (!dncctl::SplitCommandArgs(std::vector<std::string>(words.begin() + 1, words.end()), {"index", "width"}, {}, args,
                                error)) {
    return UsageError(o, "handle: " + error);
  }
  const std::vector<std::string>& pos = args.positional;
  // set needs one more positional word for VALUE, so get takes 1 or 2 words and set 2 or 3. For
  // example, "handle set 10 3 42" gives hi 10, hsi 3 and value 42.
  const size_t minimum = set ? 2 : 1;
  if (pos.size() < minimum || pos.size() > minimum + 1) {
    return UsageError(o, set ? "usage: handle set HI [HSI] VALUE" : "usage: handle get HI [HSI]");
  }
  dncctl::HandleRef h;
  const auto hi = dncctl::ParseNumber(pos[0], 255);
  if (!hi) return UsageError(o, "handle: HI '" + pos[0] + "' is not 0..255");
  h.hi = static_cast<uint8_t>(*hi);
  // HSI is present only when the count is minimum + 1; otherwise h.hsi keeps HandleRef's default.
  if (pos.size() == minimum + 1) {
    const auto hsi = dncctl::ParseNumber(pos[1], 127);
    if (!hsi) return UsageError(o, "handle: HSI '" + pos[1] + "' is not 0..127");
    h.hsi = static_cast<uint8_t>(*hsi);
  }
  if (auto it = args.values.find("index"); it != args.values.end()) {
    const auto index = dncctl::ParseNumber(it->second, 0xFFFF);
    if (!index) return UsageError(o, "handle: index '" + it->second + "' is not 0..65535");
    h.index = static_cast<uint16_t>(*index);
  }
  if (auto it = args.values.find("width"); it != args.values.end()) {
    // ParseNumber caps the width at 8, and IsHandleWidth then refuses values in between such as 2
    // or 5.
    const auto width = dncctl::ParseNumber(it->second, 8);
    if (!width || !dncctl::IsHandleWidth(*width)) return UsageError(o, "handle: width must be 1, 4 or 8");
    h.width = static_cast<uint8_t>(*width);
  }
  Record sent;
  if (set) {
    // The value is always the last positional word, with or without an HSI.
    const std::string& text = pos.back();
    // The value is parsed for the chosen width; the width defaults to 4 unless --width was given.
    const auto value = dncctl::ParseHandleValue(text, h.width);
    if (!value) {
      return UsageError(o, "handle set: '" + text + "' does not fit width " + std::to_string(h.width) +
                        (h.width == 8 ? " (a number)" : h.width == 4 ? " (0..4294967295)" : " (0..255)"));
    }
    sent = dncctl::HandleSetRecord(o.target, h, *value);
  } else {
    sent = dncctl::HandleGetRecord(o.target, h);
  }
  const std::string command = set ? "handle set" : "handle get";
  Record ans;
  if (int e = Exchange(s, o, command, sent, ans); e >= 0) return e;
  Report r(o, command);
  r.Entry(sent, ans);
  r.Json().Num("hi", h.hi).Num("hsi", h.hsi).Num("index", h.index).Num("width", h.width);
  // A set reports the value it sent; a get the value that came back.
  if (set || dncctl::Status(ans) == ST_OK) {
    const dncctl::HandleValue v = dncctl::DecodeHandleValue(set ? sent : ans);
    r.Line("value: " + dncctl::FormatHandleValue(v, h.width));
    r.Json().Raw("value", dncctl::HandleValueJson(v, h.width));
  }
  return r.Print(dncctl::Status(ans));
}

// ---- terminal ----------------------------------------------------------------------------------

std::string Join(const std::vector<std::string>& words, size_t from) {
  // Joins words from index from with single blanks. For example, {"out", "a", "b"} from 1 gives "a
  // b".
  std::string s;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) s += ' ';
    s += words[i];
  }
  return s;
}

// The human form gets the count, and the escaped text only when there is any. The JSON form always
// gets the count, the raw text and its hex.
void AddReceived(Report& r, const std::string& bytes) {
  r.Line("received: " + std::to_string(bytes.size()));
  if (!bytes.empty()) r.Line("text: " + dncctl::EscapeText(bytes));
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  r.Json().Num("received", bytes.size()).Str("text", bytes).Str("hex", dncctl::HexString({p, bytes.size()}));
}

// The interactive terminal. Returns an exit code.
int TermInteractive(Session& s, const Options& o) {
  // Connect first, so that a missing server is told before anything is typed.
  if (int rc = s.Open(); rc != DNC_CLIENT_OK) return ClientFailure(rc, o, "term");
  // The banner goes to standard error and only when standard input is a terminal, so piped input
  // runs without it.
  if (IsTerminal(kStandardInput)) {
    std::fprintf(stderr, "dncctl: terminal of CNC %u axis %u on %s; lines are sent with CR, Ctrl-D ends\n",
                 unsigned{o.target.cnc}, unsigned{o.target.axis}, o.server.c_str());
  }
  // In the JSON form the failing status has already been printed as an object, so only the human
  // form adds a line on standard error.
  auto statusFailure = [&](const char* what, uint8_t status) {
    if (!o.json) std::fprintf(stderr, "dncctl: %s: %s\n", what, StatusText(status).c_str());
    return kExitStatus;
  };
  auto sendLine = [&](const std::string& line) {
    // Each line is sent with kTermLineEnd appended; the line's own '\n' was removed by the
    // splitting loop.
    const dncctl::TextResult t = dncctl::SendTerminalText(o.target, line + kTermLineEnd, s.Submitter());
    if (t.client != DNC_CLIENT_OK) return ClientFailure(t.client, o, "term");
    if (o.json) {
      Report r(o, "term out");
      r.Json().Num("sent", t.sent);
      r.Print(t.status);
    }
    // -1 means go on; any other value is the exit code that ends the session.
    return t.status == ST_OK ? -1 : statusFailure("Terminal Out", t.status);
  };
  // One Terminal In; prints what came. -1 to go on, else an exit code.
  auto fetch = [&](size_t& received) {
    const Record sent = dncctl::TermInRecord(o.target);
    Record ans;
    if (int e = Exchange(s, o, "term", sent, ans); e >= 0) return e;
    const uint8_t status = dncctl::Status(ans);
    // The answer's bytes are used only on ST_OK; a failed poll counts as 0 bytes received.
    const std::string bytes = status == ST_OK ? dncctl::TermInBytes(ans) : std::string();
    received = bytes.size();
    // In JSON, a poll that is Ok and empty prints nothing, so an idle terminal does not put out an
    // object every kTermPollMs.
    if (o.json && (status != ST_OK || !bytes.empty())) {
      Report r(o, "term in");
      AddReceived(r, bytes);
      r.Print(status);
    } else if (!bytes.empty()) {
      // The axis text is written as it comes, with no line end added, so output split over several
      // polls joins up.
      const std::string text = dncctl::ServerText(bytes);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
    return status == ST_OK ? -1 : statusFailure("Terminal In", status);
  };

  std::string pending;
  bool eof = false;
  int drainPolls = 0;
  // Each pass waits up to kTermPollMs for input, sends every complete line, then does one Terminal
  // In. While input is open, the axis is polled about every 100 ms when idle and right after each
  // chunk read.
  for (;;) {
    if (!eof) {
      TWaitFd input{kStandardInput};
      const int n = WaitFds(&input, 1, kTermPollMs);
      // A failed wait is treated as the end of input, so the loop moves on to draining rather than
      // spinning.
      if (n < 0) eof = true;
      if (n > 0) {
        char buf[512];
        const long k = ReadSome(kStandardInput, buf, sizeof buf);
        // A read of 0 or fewer bytes ends input, because a ready descriptor that yields nothing
        // has reached its end.
        if (k > 0) pending.append(buf, static_cast<size_t>(k));
        else eof = true;  // the end of input, or it cannot be read
      }
      // Lines are cut at '\n' and a trailing '\r' is dropped, so CRLF input is not sent with two
      // carriage returns.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (int e = sendLine(line); e >= 0) return e;
      }
      // A last line without '\n' is still sent once, at the end of input.
      if (eof && !pending.empty()) {
        if (int e = sendLine(pending); e >= 0) return e;
        pending.clear();
      }
    }
    size_t received = 0;
    if (int e = fetch(received); e >= 0) return e;
    // At the end of input, keep fetching while the axis still has something to say.
    if (eof && (received == 0 || ++drainPolls >= kTermDrainPolls)) return kExitOk;
  }
}

int Term(Session& s, const Options& o, const std::vector<std::string>& args) {
  if (args.empty()) return TermInteractive(s, o);
  if (args[0] == "out") {
    // "--" before the text: words that look like options are sent too.
    const size_t from = args.size() > 1 && args[1] == "--" ? 2 : 1;
    if (args.size() <= from) return UsageError(o, "usage: term out TEXT...");
    const std::string text = Join(args, from);
    const dncctl::TextResult t = dncctl::SendTerminalText(o.target, text, s.Submitter());
    if (t.client != DNC_CLIENT_OK) return ClientFailure(t.client, o, "term out");
    Report r(o, "term out");
    // One trace entry per record that SendTerminalText exchanged.
    for (const dncctl::Exchanged& x : t.records) r.Entry(x.sent, x.answer);
    r.Line("sent: " + std::to_string(t.sent));
    r.Json().Num("sent", t.sent).Num("length", text.size());
    return r.Print(t.status);
  }
  if (args[0] == "in") {
    if (args.size() != 1) return UsageError(o, "term in takes no arguments");
    const Record sent = dncctl::TermInRecord(o.target);
    Record ans;
    if (int e = Exchange(s, o, "term in", sent, ans); e >= 0) return e;
    Report r(o, "term in");
    r.Entry(sent, ans);
    if (dncctl::Status(ans) == ST_OK) AddReceived(r, dncctl::TermInBytes(ans));
    return r.Print(dncctl::Status(ans));
  }
  return UsageError(o, "term needs 'out TEXT', 'in' or nothing (interactive)");
}

// ---- dump, sysload -----------------------------------------------------------------------------

int Dump(Session& s, const Options& o, const std::vector<std::string>& words) {
  dncctl::CommandArgs args;
  std::string error;
  if (!dncctl::SplitCommandArgs(words, {"out"}, {}, args, error)) return UsageError(o, "dump: " + error);
  const std::vector<std::string>& pos = args.positional;
  if (pos.size() != 3 || pos[0] != "read") return UsageError(o, "usage: dump read ADDRESS COUNT [--out FILE]");
  // The count limit is the room left to the end of the 32-bit space. For example, address
  // 0xFFFFFF00 leaves 256 bytes, so COUNT 257 is refused.
  const auto address = dncctl::ParseNumber(pos[1], 0xFFFFFFFFu);
  if (!address) return UsageError(o, "dump: ADDRESS '" + pos[1] + "' is not 0..0xffffffff");
  const uint64_t room = 0x100000000ull - *address;
  const auto count = dncctl::ParseNumber(pos[2], room);
  // A count of 0 is refused as a usage error, like one beyond the room.
  if (!count || *count == 0) {
    return UsageError(o, "dump: COUNT '" + pos[2] + "' is not 1.." + std::to_string(room) + " from that address");
  }
  const auto out = args.values.find("out");

  // On a failed status, bytes holds what was read before the failing GetSysBlock, and
  // failedAddress names where it failed.
  const dncctl::ReadResult read =
      dncctl::ReadSysMemory(o.target, static_cast<uint32_t>(*address), *count, s.Submitter());
  if (read.client != DNC_CLIENT_OK) return ClientFailure(read.client, o, "dump read");
  const std::vector<uint8_t>& bytes = read.bytes;
  const uint8_t status = read.status;
  const uint64_t failedAt = read.failedAddress;

  Report r(o, "dump read");
  r.Json().Num("address", *address).Num("count", *count).Num("read", bytes.size());
  if (status != ST_OK) {
    r.Line("read: " + std::to_string(bytes.size()) + " of " + std::to_string(*count) + " bytes, GetSysBlock at " +
           Hex0(failedAt, 8) + " failed");
    r.Json().Num("failed_address", failedAt);
  }
  // A file is written only when every byte was read; a short file would pass for a whole one.
  if (out != args.values.end() && status == ST_OK) {
    // Replaced whole: a reader never sees half a dump, and a failed write leaves the old file.
    TReplaceOptions keep;
    keep.keepMode = true;  // as writing over it would
    const int err = ReplaceFileAtomically(
        out->second, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), keep);
    if (err != 0) {
      return CommandFailure(o, "dump: cannot write '" + out->second + "': " + std::strerror(err), kExitFailure);
    }
    r.Line("wrote " + std::to_string(bytes.size()) + " bytes to " + out->second);
    r.Json().Str("file", out->second);
  } else {
    // The dump lines are numbered from the requested address, not from 0.
    for (std::string& line : dncctl::HexDumpLines(*address, bytes)) r.Line(std::move(line));
    r.Json().Str("hex", dncctl::HexString(bytes));
  }
  return r.Print(status);
}

// The whole file, or false with errno set.
bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::string text;
  if (const int e = ReadWholeFile(path, text)) {
    // The code returned by ReadWholeFile is put into errno, so the caller can pass it to strerror.
    errno = e;
    return false;
  }
  bytes.assign(text.begin(), text.end());
  return true;
}

int Sysload(Session& s, const Options& o, const std::vector<std::string>& words) {
  dncctl::CommandArgs args;
  std::string error;
  if (!dncctl::SplitCommandArgs(words, {"address", "axes"}, {"reset"}, args, error)) {
    return UsageError(o, "sysload: " + error);
  }
  if (args.positional.size() != 1) return UsageError(o, "usage: sysload FILE [--address ADR] [--axes A,B,...] [--reset]");
  const std::string& path = args.positional[0];
  // Without --address, the image is loaded at 0.
  uint64_t address = 0;
  if (auto it = args.values.find("address"); it != args.values.end()) {
    const auto a = dncctl::ParseNumber(it->second, 0xFFFFFFFFu);
    if (!a) return UsageError(o, "sysload: address '" + it->second + "' is not 0..0xffffffff");
    address = *a;
  }
  std::vector<uint8_t> axes;
  if (auto it = args.values.find("axes"); it != args.values.end()) {
    const auto list = dncctl::ParseAxisList(it->second);
    if (!list) return UsageError(o, "sysload: axes '" + it->second + "' is not a list of axis numbers like 1,2,3");
    axes = *list;
  }
  const bool reset = args.flags.count("reset") > 0;

  std::vector<uint8_t> image;
  if (!ReadFile(path, image)) {
    return CommandFailure(o, "sysload: cannot read '" + path + "': " + std::strerror(errno), kExitUsage);
  }
  // An empty file is refused as a usage error (exit 2) before anything is sent.
  if (image.empty()) return CommandFailure(o, "sysload: '" + path + "' is empty, nothing to load", kExitUsage);
  // The image must fit below 2^32. For example, address 0xFFFFF000 leaves 4096 bytes, so an
  // 8192-byte file is refused.
  if (image.size() > 0x100000000ull - address) {
    return CommandFailure(o,
                          "sysload: " + std::to_string(image.size()) + " bytes at " + Hex0(address, 8) +
                              " run past the end of the 32-bit address space",
                          kExitUsage);
  }

  // Progress is told the total size and whether standard error is a terminal; the callback updates
  // it with the bytes sent so far.
  dncctl::Progress progress(stderr, "sysload", image.size(), isatty(STDERR_FILENO));
  const dncctl::SysLoadResult load = dncctl::RunSysLoad(o.target, image, static_cast<uint32_t>(address), axes, reset,
                                                        s.Submitter(), [&](size_t sent) { progress.Update(sent); });
  // Finish runs before any failure or report is printed, so the progress output does not run into
  // them.
  progress.Finish();
  if (load.client != DNC_CLIENT_OK) return ClientFailure(load.client, o, "sysload");
  // The per-axis answers in load.list give the axes that failed.
  const std::vector<uint8_t> failed = dncctl::FailedAxes(load.list);

  Report r(o, "sysload");
  for (const dncctl::Exchanged& x : load.steps) r.Entry(x.sent, x.answer);
  r.Line("sent: " + std::to_string(load.sent) + " of " + std::to_string(image.size()) + " bytes in " +
         std::to_string(load.blocks) + " blocks from " + Hex0(address, 8));
  if (load.blockStatus != ST_OK) {
    r.Line("SendSysBlock at " + Hex0(load.failedAddress, 8) + ": " + StatusText(load.blockStatus));
  }
  std::string failedText;
  for (uint8_t a : failed) failedText += (failedText.empty() ? "" : " ") + std::to_string(a);
  r.Line("failed axes: " + (failed.empty() ? std::string("none") : failedText));

  r.Json().Str("file", path).Num("address", address).Num("size", image.size()).Num("sent", load.sent);
  r.Json().Num("blocks", load.blocks).Bool("reset", reset).NumList("axes", axes);
  r.Json().Num("init_status", load.initStatus).Num("start_status", load.startStatus).Num("exit_status", load.exitStatus);
  if (load.blockStatus != ST_OK) {
    r.Json().Num("block_status", load.blockStatus).Num("failed_address", load.failedAddress);
  }
  r.Json().NumList("failed_axes", failed);
  // The exit code follows load.status; blockStatus and the axis list are only reported.
  return r.Print(load.status);
}

// ---- raw, list ---------------------------------------------------------------------------------

int Raw(Session& s, const Options& o, const std::vector<std::string>& args) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (args.empty()) return UsageError(o, "raw needs at least the command byte");
  if (!ParseHex(args, bytes, error)) return UsageError(o, "raw: " + error);
  // The brace init zero-fills the record, so bytes beyond those given are 0. ParseHex has capped
  // the count at DNC_RECORD_SIZE, so the memcpy stays inside the record.
  Record sent{};
  std::memcpy(sent.data(), bytes.data(), bytes.size());
  Record rec;
  if (int e = Exchange(s, o, "raw", sent, rec); e >= 0) return e;
  // Offset 1 of the answer is the status byte.
  uint8_t status = rec[1];
  if (o.json) {
    std::printf("%s\n", JsonObject()
                            .Str("server", o.server)
                            .Num("status", status)
                            .Str("status_name", dnc::StatusName(status))
                            .Str("answer", dncctl::HexString(rec))
                            .Text()
                            .c_str());
  } else {
    std::printf("status: %s\n", StatusText(status).c_str());
    // 16 bytes per line with a three-digit decimal offset ("000:", "016:", ...). 280 bytes give 18
    // lines, and the last holds 8.
    for (size_t off = 0; off < rec.size(); off += 16) {
      std::printf("%03zu:", off);
      for (size_t i = off; i < off + 16 && i < rec.size(); ++i) std::printf(" %02x", rec[i]);
      std::printf("\n");
    }
  }
  return status == ST_OK ? kExitOk : kExitStatus;
}

int List(const Options& o) {
  // The base key is opened without its trailing separator, and each server's subkey is then named
  // with one.
  std::string base(kServerKeyBase);
  base.pop_back();  // no trailing backslash for the key itself
  std::vector<std::pair<std::string, std::string>> servers;
  TRegistrySettings reg;
  std::vector<std::string> names;
  // A missing base key, or names that cannot be read, leave the list empty.
  if (reg.OpenKeyReadOnly(base) == ERROR_SUCCESS && reg.GetKeyNames(names) == ERROR_SUCCESS) {
    for (const std::string& name : names) {
      TRegistrySettings sub;
      std::string exe;
      // The program stays empty when the subkey cannot be opened or has no ServerExeName.
      if (sub.OpenKeyReadOnly(base + "\\" + name) == ERROR_SUCCESS) sub.ReadStringValue("ServerExeName", exe);
      servers.emplace_back(name, exe);
    }
  }
  // JSON: one object per server and line, like every other command's output.
  for (const auto& [name, program] : servers) {
    // Each listed server is checked for a live slot count at the moment of listing.
    const bool alive = dnc_client_server_alive(name.c_str()) != 0;
    if (o.json) {
      std::printf("%s\n", JsonObject().Str("server", name).Str("program", program).Bool("serving", alive).Text().c_str());
    } else {
      std::printf("%-28s %-11s %s\n", dncctl::ServerText(name).c_str(), alive ? "serving" : "not serving",
                  dncctl::ServerText(program).c_str());
    }
  }
  // The JSON form prints nothing at all for an empty list, so scripts get no line to parse.
  if (!o.json && servers.empty()) std::printf("no servers registered\n");
  // list always exits 0, even with no servers.
  return kExitOk;
}

// The global options, as one parser takes them: before the command, and again after it.
struct GlobalOptions {
  // Raw texts, parsed only in ApplyTo, so a bad number is reported with its own message.
  std::string server, timeout, cnc, axis;
  bool json = false;
  // Handles kept only to ask, through count(), whether each option was given.
  CLI::Option *s, *t, *c, *a, *j;

  explicit GlobalOptions(TOptionParser& cl)
      : s(cl.Value("-s,--server", server)),
        t(cl.Value("-t,--timeout", timeout)),
        c(cl.Value("-c,--cnc", cnc)),
        a(cl.Value("-a,--axis", axis)),
        j(cl.Flag("-j,--json", json)) {}

  // The options given into o; an exit code on a bad number.
  std::optional<int> ApplyTo(Options& o) const {
    if (s->count() > 0) o.server = server;
    if (t->count() > 0) {
      // 0 is refused as well as anything above 0xFFFFFFFE.
      const auto v = dncctl::ParseNumber(timeout, 0xFFFFFFFEu);  // 0xFFFFFFFF would mean "no limit"
      if (!v || *v == 0) return CommandFailure(o, "bad time-out '" + timeout + "'", kExitUsage);
      o.timeoutMs = static_cast<uint32_t>(*v);
    }
    // The byte is left unchanged when its option was not given; otherwise it must parse as 0..255.
    const auto byte = [](const CLI::Option* opt, const std::string& text, uint8_t& out) {
      if (opt->count() == 0) return true;
      const auto v = dncctl::ParseNumber(text, 255);
      if (v) out = static_cast<uint8_t>(*v);
      return v.has_value();
    };
    if (!byte(c, cnc, o.target.cnc)) {
      return CommandFailure(o, "bad CNC number '" + cnc + "' (0..255)", kExitUsage);
    }
    if (!byte(a, axis, o.target.axis)) {
      return CommandFailure(o, "bad axis number '" + axis + "' (0..255)", kExitUsage);
    }
    return std::nullopt;
  }
};

// A command line the parser refused: its report and the usage, or one JSON object.
int ParseFailure(const Options& o, const TOptionParser& cl) {
  if (!o.json) {
    cl.Report(stderr);
    Usage(stderr);
    return kExitUsage;
  }
  // An empty parser error is reported as "unexpected word".
  return CommandFailure(o, cl.Error().empty() ? "unexpected word" : cl.Error(), kExitUsage);
}

// The global options into o (before the command, and after it, where a later one replaces an
// earlier one), the command and its own words into words; an exit code when the program is to
// end at once.
std::optional<int> ParseGlobalOptions(int argc, char** argv, Options& o, std::vector<std::string>& words) {
  // StopAtCommand makes this parser stop at the first word that is not an option, which becomes
  // the command.
  TOptionParser before(argv[0]);
  before.StopAtCommand();
  const GlobalOptions first(before);
  const bool parsed = before.Parse(argc, argv);
  // json is set before the parse result is checked, so even a parse failure is reported as JSON.
  o.json = first.j->count() > 0;
  if (!parsed) return ParseFailure(o, before);
  if (before.Help()) {
    Usage(stdout);
    return kExitOk;
  }
  words = before.Remaining();
  if (words.empty()) {
    if (o.json) return UsageError(o, "no command");
    Usage(stderr);
    return kExitUsage;
  }
  o.command = words.front();

  // The same options among the command's words; the others stay, in their order.
  std::vector<char*> rest{argv[0]};
  for (size_t i = 1; i < words.size(); ++i) rest.push_back(words[i].data());
  TOptionParser after(argv[0]);
  after.KeepOtherWords();
  const GlobalOptions second(after);
  const bool parsedAfter = after.Parse(static_cast<int>(rest.size()), rest.data());
  // --json counts when it is given on either side of the command.
  o.json = o.json || second.j->count() > 0;
  if (!parsedAfter) return ParseFailure(o, after);
  if (after.Help()) {
    Usage(stdout);
    return kExitOk;
  }
  // The first parser's values are applied before the second's, so options after the command win.
  // For example, "dncctl -t 100 info -t 200" waits 200 ms. A bad value before the command is
  // reported first.
  if (auto exit = first.ApplyTo(o)) return exit;
  if (auto exit = second.ApplyTo(o)) return exit;
  // The command word goes back in front of its own words, because main splits it off again.
  std::vector<std::string> own{o.command};
  own.insert(own.end(), after.Remaining().begin(), after.Remaining().end());
  words = std::move(own);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> words;
  // Every early exit (help, usage, bad option value) has already been printed.
  if (const std::optional<int> exit = ParseGlobalOptions(argc, argv, o, words)) return *exit;
  const std::string cmd = words.front();
  const std::vector<std::string> args(words.begin() + 1, words.end());
  // list reads the registry and liveness only, so it runs without a Session.
  if (cmd == "list") return args.empty() ? List(o) : UsageError(o, "list takes no arguments");
  using Handler = std::function<int(Session&, const Options&, const std::vector<std::string>&)>;
  // Every handler gets the same Session, Options and arguments; handlers that use only the control
  // socket ignore the Session.
  static const std::map<std::string, Handler> kCommands = {
      {"raw", Raw},   {"info", Info}, {"mode", Mode},       {"handle", Handle},
      {"term", Term}, {"dump", Dump}, {"sysload", Sysload}, {"trace", Trace},
      {"status", ServerStatus}, {"stat", ServerStat}, {"metrics", ServerMetrics}, {"checksum", Checksum},
      {"debug", Debug},   {"ports", Ports}, {"port", Port},
      {"rescan", Rescan}, {"device", Device}, {"log", Log},
  };
  const auto it = kCommands.find(cmd);
  if (it == kCommands.end()) {
    if (o.json) return UsageError(o, "unknown command '" + cmd + "'");
    std::fprintf(stderr, "dncctl: unknown command '%s'\n", cmd.c_str());
    Usage(stderr);
    return kExitUsage;
  }
  // The Session is not opened here; the first record a handler sends opens it.
  Session session(o);
  return it->second(session, o, args);
}
