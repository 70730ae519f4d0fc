// dncctl's output forms: JSON objects and strings, hex strings and dump lines, terminal text with
// its control bytes escaped, and the progress lines of a system load.
#include "client/dncctl_output.h"

#include <cinttypes>

namespace dncctl {

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  char buf[8];
  for (char ch : s) {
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
        if (c < 0x20 || c >= 0x7F) {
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
  if (!mBody.empty()) mBody += ',';
  mBody += JsonString(key);
  mBody += ':';
}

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
  if (!mBody.empty() && !other.mBody.empty()) mBody += ',';
  mBody += other.mBody;
  return *this;
}

std::string HexString(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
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
    std::snprintf(buf, sizeof buf, "%08" PRIx64 ":", address + at);
    std::string line = buf;
    std::string text;
    for (size_t i = at; i < at + kPerLine; ++i) {
      if (i < bytes.size()) {
        std::snprintf(buf, sizeof buf, " %02x", unsigned{bytes[i]});
        line += buf;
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
  std::string out;
  char buf[8];
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c >= 0x20 && c < 0x7F) out += ch;
    else {
      std::snprintf(buf, sizeof buf, "\\x%02x", unsigned{c});
      out += buf;
    }
  }
  return out;
}

Progress::Progress(FILE* out, std::string label, uint64_t total, bool terminal)
    : mOut(out), mLabel(std::move(label)), mTotal(total), mTerminal(terminal) {}

void Progress::Update(uint64_t done) {
  if (mTotal == 0) return;
  if (done > mTotal) done = mTotal;
  const int percent = static_cast<int>(done * 100 / mTotal);
  if (mTerminal) {
    if (percent == mLastPercent) return;  // a redraw per block would flood a slow terminal
    constexpr int kWidth = 40;
    const int filled = static_cast<int>(done * kWidth / mTotal);
    std::fprintf(mOut, "\r%s [%s%s] %3d%% %" PRIu64 "/%" PRIu64 " bytes", mLabel.c_str(),
                 std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(kWidth - filled), ' ').c_str(), percent, done, mTotal);
    mDrawn = true;
  } else {
    const int tenth = static_cast<int>(done * 10 / mTotal);
    if (tenth <= mLastTenth) return;
    mLastTenth = tenth;
    std::fprintf(mOut, "%s: %d%% (%" PRIu64 "/%" PRIu64 " bytes)\n", mLabel.c_str(), percent, done, mTotal);
  }
  mLastPercent = percent;
  std::fflush(mOut);
}

void Progress::Finish() {
  if (mTerminal && mDrawn) {
    std::fputc('\n', mOut);
    std::fflush(mOut);
  }
  mDrawn = false;
}

}  // namespace dncctl
