// dncctl's output forms: JSON objects and strings, hex strings and dump lines, terminal text with
// its control bytes escaped, and the progress lines of a system load.
#include "client/dncctl_output.h"

#include <cinttypes>

#include "platform/registry_format.h"

namespace dncctl {

std::string ServerText(std::string_view bytes) { return regformat::RepairUtf8(bytes); }

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (char ch : ServerText(s)) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\u%04x", unsigned{c});
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

void JsonObject::Key(std::string_view key) {
  // No comma before the first member, so an object with nothing added prints as {}.
  if (!mBody.empty()) mBody += ',';
  mBody += JsonString(key);
  mBody += ':';
}

// Keys are not checked against earlier ones; adding a key twice writes it twice in the text.
JsonObject& JsonObject::Str(std::string_view key, std::string_view value) {
  Key(key);
  mBody += JsonString(value);
  return *this;
}

JsonObject& JsonObject::Num(std::string_view key, uint64_t value) {
  Key(key);
  mBody += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
  Key(key);
  mBody += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  mBody += json;
  return *this;
}

// The bytes are written as decimal numbers, not as a string: {1, 200} gives [1,200].
JsonObject& JsonObject::NumList(std::string_view key, std::span<const uint8_t> values) {
  Key(key);
  mBody += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) mBody += ',';
    mBody += std::to_string(values[i]);
  }
  mBody += ']';
  return *this;
}

JsonObject& JsonObject::Append(const JsonObject& other) {
  // A comma only when both sides have members, so appending an empty object, or onto one, never
  // leaves a stray comma.
  if (!mBody.empty() && !other.mBody.empty()) mBody += ',';
  mBody += other.mBody;
  return *this;
}

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first: 0xA5 gives "a5".
    s += kHex[b >> 4];
    s += kHex[b & 0x0F];
  }
  return s;
}

std::vector<std::string> HexDumpLines(uint64_t address, std::span<const uint8_t> bytes) {
  constexpr size_t kPerLine = 16;
  std::vector<std::string> lines;
  char buf[24];
  for (size_t at = 0; at < bytes.size(); at += kPerLine) {
    // At least eight hex digits, more for larger addresses; 16 digits, the colon and the
    // terminating 0 still fit in buf.
    std::snprintf(buf, sizeof buf, "%08" PRIx64 ":", address + at);
    std::string line = buf;
    std::string text;
    // The inner loop always runs to a full 16 slots; a missing byte takes three spaces, the width
    // of " %02x", so the "  |" column stays in place. For 20 bytes at 0x1000 the second line
    // starts "00001010:" with 4 bytes and 12 padded slots. An empty span yields no lines.
    for (size_t i = at; i < at + kPerLine; ++i) {
      if (i < bytes.size()) {
        std::snprintf(buf, sizeof buf, " %02x", unsigned{bytes[i]});
        line += buf;
        // Only printable ASCII shows in the text column; every other byte, including UTF-8 parts,
        // shows as '.'.
        text += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
      } else {
        line += "   ";
      }
    }
    lines.push_back(line + "  |" + text + "|");
  }
  return lines;
}

std::string EscapeText(std::string_view s) {
  const std::string text = ServerText(s);
  std::string out;
  char buf[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", unsigned{c});
      out += buf;
    } else if (c == 0xC2 && next >= 0x80 && next < 0xA0) {  // a C1 control, in UTF-8
      std::snprintf(buf, sizeof buf, "\\u%04x", next);
      out += buf;
      ++i;
    } else {
      out += ch;
    }
  }
  return out;
}

Printed FormatFailure(const Failure& f, bool json) {
  Printed p;
  p.code = f.exit;
  // In JSON form the report goes to standard output, while the plain form below goes to standard
  // error; the exit code is set the same way for both.
  if (json) {
    JsonObject o;
    if (!f.server.empty()) o.Str("server", f.server);
    if (!f.command.empty()) o.Str("command", f.command);
    o.Str("error", f.error);
    if (!f.detail.empty()) o.Str("detail", f.detail);
    if (!f.hint.empty()) o.Str("hint", f.hint);
    // "error" is written even when empty and "exit" always comes last.
    p.out = o.Num("exit", static_cast<uint64_t>(f.exit)).Text() + "\n";
    return p;
  }
  p.err = "dncctl: " + (f.server.empty() ? std::string() : ServerText(f.server) + ": ") + f.error;
  if (!f.detail.empty()) p.err += " (" + ServerText(f.detail) + ")";
  p.err += "\n";
  if (!f.hint.empty()) p.err += "dncctl: hint: " + ServerText(f.hint) + "\n";
  if (f.usage) p.err += "try 'dncctl --help'\n";
  return p;
}

Failure AbsenceFailure(Absence why, const std::string& server, const std::string& command, const std::string& detail,
                       const Lookup& where) {
  Failure f;
  f.server = server;
  f.command = command;
  // Exit code 3 is kControlExitNoServer in dncctl_control.h.
  f.exit = 3;
  // A client and a server that disagree on these see nothing of each other.
  const std::string seen = "object prefix '" + where.objectPrefix + "' (DNC_OBJECT_PREFIX), runtime directory " +
                           where.runtimeDir + " (DNC_RUNTIME_DIR)";
  // Joins the caller's detail behind the fixed text with "; ", or gives the fixed text alone when
  // there is none.
  const auto also = [&](std::string text) { return detail.empty() ? text : text + "; " + detail; };
  switch (why) {
    case Absence::NotRegistered:
      f.error = "no server of this name is registered";
      // The caller's detail is taken as it is, and if empty FormatFailure leaves the member out.
      f.detail = detail;
      f.hint = "dncctl looks in the registry " + where.registryRoot + " (DNC_REGISTRY_ROOT) with " + seen +
               "; 'dncctl list' shows the registered servers";
      break;
    case Absence::NotServing:
      f.error = "server not serving";
      f.detail = also("registered, but its command list is not open");
      f.hint = "start the server; it must run with the same " + seen;
      break;
    case Absence::NoControlSocket:
      f.error = "server has no control socket";
      f.detail = also("it serves commands");
      f.hint = "status, stat and trace need a server program that opens one (dncsim has none), with the same " + seen;
      break;
  }
  return f;
}

Progress::Progress(FILE* out, std::string label, uint64_t total, bool terminal)
    : mOut(out), mLabel(std::move(label)), mTotal(total), mTerminal(terminal) {}

void Progress::Update(uint64_t done) {
  // A total of 0 draws nothing, which also keeps the divisions below from dividing by zero.
  if (mTotal == 0) return;
  if (done > mTotal) done = mTotal;
  // For 512 of 2048 bytes: 25%, and on a terminal 512 * 40 / 2048 = 10 '#' followed by 30 spaces.
  const int percent = static_cast<int>(done * 100 / mTotal);
  if (mTerminal) {
    // The '\r' in the format returns to the line's start, so each draw overwrites the previous
    // one.
    if (percent == mLastPercent) return;  // a redraw per block would flood a slow terminal
    constexpr int kWidth = 40;
    const int filled = static_cast<int>(done * kWidth / mTotal);
    std::fprintf(mOut, "\r%s [%s%s] %3d%% %" PRIu64 "/%" PRIu64 " bytes", mLabel.c_str(),
                 std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(kWidth - filled), ' ').c_str(), percent, done, mTotal);
    mDrawn = true;
  } else {
    const int tenth = static_cast<int>(done * 10 / mTotal);
    // mLastTenth starts at 0, so the first line comes at 10% and nothing at 0; a jump from 10% to
    // 50% prints a single line.
    if (tenth <= mLastTenth) return;
    mLastTenth = tenth;
    std::fprintf(mOut, "%s: %d%% (%" PRIu64 "/%" PRIu64 " bytes)\n", mLabel.c_str(), percent, done, mTotal);
  }
  mLastPercent = percent;
  std::fflush(mOut);
}

void Progress::Finish() {
  // A newline only after a bar was drawn, so the next output starts on a fresh line; resetting
  // mDrawn makes a second Finish print nothing.
  if (mTerminal && mDrawn) {
    std::fputc('\n', mOut);
    std::fflush(mOut);
  }
  mDrawn = false;
}

}  // namespace dncctl
