// Fuzz target: the PCI card driver's debug records as TDebugTrace writes them. The input is the
// maximum of events per file (byte 0, taken as 1..8) and then records, each a u16 length and that
// many bytes; the first starts the recording, the others are added. Each record lies in a buffer
// of exactly its size, so a read past it is seen. Checks: the recording starts exactly when the
// first record holds its head; each file holds the header, then only event lines (a time, " : ",
// a text without zero bytes), overrun lines and at its end the lines-reached text, and as many of
// them as the event walk over the records gives: events end at a length of 0, below the 14-byte
// head or past the record's end; the count starts again at 0 with the event that switches files,
// and the overrun text follows each added record whose lost-events word is not 0. Every event
// text, on the event's bytes alone, holds no line end or zero byte.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/byte_order.h"
#include "varnet/debug_trace.h"
#include "varnet/pci_requests.h"

namespace {

TraceTime FixedTime() { return TraceTime{1, 2, 2003, 4, 5, 6, 7}; }

constexpr const char* kOverrunLine = "Buffer overrun ! There are lost events !!!";
constexpr const char* kReachedEnd = " Lines reached. Closing debug File. \n.";

struct Model {
  uint32_t max = 1;
  int file = 1;
  uint32_t count = 0;
  size_t events[2] = {0, 0};
  size_t overruns[2] = {0, 0};
  bool reached[2] = {false, false};
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  lines.push_back(text.substr(from));
  return lines;
}

// "%8.5lf": optional spaces and sign, digits, a point and five digits.
bool IsTime(const std::string& s) {
  size_t i = s.find_first_not_of(' ');
  if (i == std::string::npos) return false;
  if (s[i] == '-') ++i;
  const size_t point = s.find('.', i);
  if (point == std::string::npos || point == i || s.size() - point != 6) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (k != point && (s[k] < '0' || s[k] > '9')) return false;
  return true;
}

void CheckEventText(const uint8_t* event, size_t length) {
  auto exact = std::make_unique<uint8_t[]>(length);
  std::memcpy(exact.get(), event, length);
  const std::string text = TDebugTrace::EventText(exact.get(), length);
  FUZZ_CHECK(text.find('\n') == std::string::npos);
  FUZZ_CHECK(text.find('\0') == std::string::npos);
}

// The walk of one record, as the model sees it.
void Walk(Model& m, const uint8_t* r, size_t size, bool added) {
  if (size < kDebugRecordHeadSize) return;
  for (size_t at = kDebugRecordHeadSize; at + 2 <= size;) {
    const uint16_t length = dnc::GetU16(r + at);
    if (length < kDebugEventHeadSize || length > size - at) break;
    CheckEventText(r + at, length);
    if (++m.count > m.max) {
      m.reached[m.file - 1] = true;
      m.file = 3 - m.file;
      m.count = 0;
      m.events[m.file - 1] = m.overruns[m.file - 1] = 0;
      m.reached[m.file - 1] = false;
    }
    ++m.events[m.file - 1];
    at += length;
  }
  if (added && dnc::GetU32(r) != 0) ++m.overruns[m.file - 1];
}

void CheckFile(const std::string& text, const std::string& header, size_t events, size_t overruns, bool reached) {
  FUZZ_CHECK(text.compare(0, header.size(), header) == 0);
  std::string body = text.substr(header.size());
  const size_t end = body.rfind(kReachedEnd);
  FUZZ_CHECK(reached == (end != std::string::npos && end + std::strlen(kReachedEnd) == body.size()));
  if (reached) {
    const size_t lineStart = body.rfind('\n', end) == std::string::npos ? 0 : body.rfind('\n', end) + 1;
    char* digitsEnd = nullptr;
    const unsigned long n = std::strtoul(body.c_str() + lineStart, &digitsEnd, 10);
    FUZZ_CHECK(digitsEnd == body.c_str() + end && n > 0);
    body.resize(lineStart);
  }
  size_t eventLines = 0, overrunLines = 0;
  const std::vector<std::string> lines = Lines(body);
  FUZZ_CHECK(lines.back().empty());  // every line ends
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    if (line == kOverrunLine) {
      ++overrunLines;
      continue;
    }
    const size_t sep = line.find(" : ");
    FUZZ_CHECK(sep != std::string::npos && IsTime(line.substr(0, sep)));
    FUZZ_CHECK(line.find('\0') == std::string::npos);
    ++eventLines;
  }
  FUZZ_CHECK(eventLines == events);
  FUZZ_CHECK(overrunLines == overruns);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Model m;
  m.max = data[0] % 8 + 1;
  std::vector<std::unique_ptr<uint8_t[]>> records;
  std::vector<size_t> sizes;
  for (size_t at = 1; at + 2 <= size;) {
    const size_t length = std::min<size_t>(dnc::GetU16(data + at), size - at - 2);
    auto record = std::make_unique<uint8_t[]>(length ? length : 1);
    if (length) std::memcpy(record.get(), data + at + 2, length);
    records.push_back(std::move(record));
    sizes.push_back(length);
    at += 2 + length;
  }
  if (records.empty()) return 0;

  const std::string dir = ScratchDir() + "/";
  TDebugTrace trace(m.max, dir, FixedTime);
  const bool started = trace.Start(records[0].get(), sizes[0]);
  FUZZ_CHECK(started == (sizes[0] >= kDebugRecordHeadSize));
  FUZZ_CHECK(trace.Recording() == started);
  Walk(m, records[0].get(), sizes[0], false);
  for (size_t i = 1; i < records.size(); ++i) {
    trace.Add(records[i].get(), sizes[i]);
    if (started) Walk(m, records[i].get(), sizes[i], true);
  }
  trace.Stop();
  FUZZ_CHECK(!trace.Recording());
  if (!started) return 0;

  const std::string first = ReadWholeFile(trace.FileName(1));
  const size_t headerEnd = first.find("\n\n");
  FUZZ_CHECK(headerEnd != std::string::npos);
  const std::string header = first.substr(0, headerEnd + 2);
  FUZZ_CHECK(header.rfind("01.02.2003 04:05:06,07 Start of debug record.\nTimestamps are in seconds ; "
                          "time resolution = ",
                          0) == 0);
  CheckFile(first, header, m.events[0], m.overruns[0], m.reached[0]);
  const bool secondUsed = m.reached[0] || m.reached[1] || m.file == 2;
  if (secondUsed) CheckFile(ReadWholeFile(trace.FileName(2)), header, m.events[1], m.overruns[1], m.reached[1]);
  return 0;
}
