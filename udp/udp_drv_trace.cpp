#include "udp/udp_drv_trace.h"

#include <algorithm>
#include <cstdarg>

namespace {

void AppendFormat(std::string& line, const char* format, ...) __attribute__((format(printf, 2, 3)));

void AppendFormat(std::string& line, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  if (static_cast<size_t>(n) < sizeof text) {
    line.append(text, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  line += big;
}

}  // namespace

UdpDrvTrace::UdpDrvTrace(std::string directory, TickSource ticks)
    : mDirectory(std::move(directory)), mTicks(ticks) {}

UdpDrvTrace::~UdpDrvTrace() { StopTrace(); }

DWORD UdpDrvTrace::Now() const { return mTicks ? mTicks() : GetTickCount(); }

std::string UdpDrvTrace::FileName() const {
  if (mDirectory.empty()) return kUdpTraceFileName;
  return mDirectory.back() == '/' ? mDirectory + kUdpTraceFileName : mDirectory + "/" + kUdpTraceFileName;
}

bool UdpDrvTrace::StartTrace() {
  std::lock_guard<std::mutex> guard(mLock);
  if (mpFile) std::fclose(mpFile);
  mpFile = std::fopen(FileName().c_str(), "we");
  mStartTick = Now();
  return mpFile != nullptr;
}

void UdpDrvTrace::StopTrace() {
  std::lock_guard<std::mutex> guard(mLock);
  if (mpFile) std::fclose(mpFile);
  mpFile = nullptr;
}

bool UdpDrvTrace::TraceActive() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mpFile != nullptr;
}

uint32_t UdpDrvTrace::CycleCount() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mCycCnt;
}

void UdpDrvTrace::IncCycCnt() {
  std::lock_guard<std::mutex> guard(mLock);
  if (mpFile) ++mCycCnt;
}

void UdpDrvTrace::AppendTimeStamp(std::string& line) const {
  const DWORD elapsed = Now() - mStartTick;
  AppendFormat(line, "%4lu.%02lu %lu: ", static_cast<unsigned long>(elapsed / 1000),
               static_cast<unsigned long>((elapsed % 1000) / 10), static_cast<unsigned long>(mCycCnt));
}

void UdpDrvTrace::AppendBytes(std::string& line, const uint8_t* data, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  count = std::min(count, kTraceBytesMax);
  for (size_t i = 0; i < count; ++i) {
    line += kHex[data[i] >> 4];
    line += kHex[data[i] & 0x0F];
    line += ' ';
  }
}

void UdpDrvTrace::Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), mpFile);
  std::fflush(mpFile);  // the file stays readable while the server runs
}

void UdpDrvTrace::TimeStamp() {
  std::lock_guard<std::mutex> guard(mLock);
  if (!mpFile) return;
  std::string line;
  AppendTimeStamp(line);
  Write(line);
}

void UdpDrvTrace::PrintBytes(const uint8_t* data, size_t count) {
  std::lock_guard<std::mutex> guard(mLock);
  if (!mpFile || !data) return;
  std::string line;
  AppendBytes(line, data, count);
  Write(line);
}

void UdpDrvTrace::TraceStr(const char* text) {
  std::lock_guard<std::mutex> guard(mLock);
  if (!mpFile) return;
  std::string line;
  AppendTimeStamp(line);
  AppendFormat(line, "%s\n", text ? text : "");
  Write(line);
}

void UdpDrvTrace::TraceModuleError(unsigned moduleNumber) {
  std::lock_guard<std::mutex> guard(mLock);
  if (!mpFile) return;
  std::string line;
  AppendTimeStamp(line);
  AppendFormat(line, "Das Modul mit der Nummer %u ist nicht in der Hostliste eingetragen !\n", moduleNumber);
  Write(line);
}

void UdpDrvTrace::DataLine(const char* prefix, const char* address, int count, const uint8_t* data) {
  std::lock_guard<std::mutex> guard(mLock);
  if (!mpFile) return;
  std::string line;
  AppendTimeStamp(line);
  line += prefix;
  AppendFormat(line, "IP=%s ; Anz=%i ; Daten = ", address ? address : "", count);
  if (data && count > 0) AppendBytes(line, data, static_cast<size_t>(count));
  line += '\n';
  Write(line);
}

void UdpDrvTrace::Kommando(const char* address, int count, const uint8_t* data) {
  DataLine("Dnc-Kommando : ", address, count, data);
}

void UdpDrvTrace::ResponseReceived(const char* address, int count, int expectedCount, const uint8_t* data) {
  DataLine(count == expectedCount ? "DNC Antwort empfangen : " : "Antwort mit falscher L\xC3\xA4nge ! ", address,
           count, data);
}

void UdpDrvTrace::WrongResponseReceiced(const char* address, int count, const uint8_t* data) {
  DataLine("Unerwartetet UDP Packet empfangen : ", address, count, data);
}
