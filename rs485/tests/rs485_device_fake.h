// A hand-driven RS-485 device for T485Server's tests: it keeps every control code and terminal
// write, answers the configuration, statistics and trace codes from its fields, lets the test
// decide each DNC exchange, and hands out terminal bytes the test (or its reaction to a write)
// queued. The tests' clock: GetTickCount reads gNow, Sleep advances it and is recorded.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "rs485/dnc_com_device.h"
#include "rs485/dnc_com_requests.h"
#include "rs485/driver_config.h"

namespace rs485test {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (uint8_t v : b) {
    std::snprintf(x, sizeof x, "%02x ", v);
    s += x;
  }
  return s;
}

inline DWORD gNow = 50000;
inline std::vector<DWORD> gSleeps;
inline const TClockHook kClock{[]() -> DWORD { return gNow; },
                               [](DWORD ms) {
                                 gSleeps.push_back(ms);
                                 gNow += ms;
                               }};

struct TRequest {
  uint32_t code;
  Bytes in;
};

struct TDeviceState {
  std::vector<TRequest> requests;
  Bytes config = Bytes(kDriverConfigSize, 0);
  DWORD getConfigError = ERROR_SUCCESS, setConfigError = ERROR_SUCCESS;
  // One DNC exchange: the block in place; ERROR_SUCCESS for an answer. Default: answered as sent.
  std::function<DWORD(Bytes& block)> exchange;
  Bytes statistics = Bytes(kDncComStatisticsSize, 0);
  Bytes recording;
  std::vector<Bytes> writes;
  std::deque<uint8_t> terminal;  // bytes for ReadFile
  // What the far end answers to a write (put into `terminal`).
  std::function<Bytes(const Bytes& written)> onWrite;
  size_t reads = 0;
  DWORD streamError = ERROR_SUCCESS;  // makes reads and writes fail
  bool chattering = false;            // every read finds one more byte of noise

  std::vector<Bytes> Blocks() const {
    std::vector<Bytes> b;
    for (const TRequest& r : requests) {
      if (r.code == kDncComExchange) b.push_back(r.in);
    }
    return b;
  }
  size_t Count(uint32_t code) const {
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [code](const TRequest& r) { return r.code == code; }));
  }
};

class TFakeDevice : public TDncComDevice {
 public:
  explicit TFakeDevice(std::shared_ptr<TDeviceState> s) : mS(std::move(s)) {}

  bool Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity, uint32_t& returned,
               DWORD& error) override {
    const auto* bytes = static_cast<const uint8_t*>(in);
    mS->requests.push_back({code, Bytes(bytes, bytes + inLength)});
    returned = 0;
    error = ERROR_SUCCESS;
    Bytes answer;
    switch (code) {
      case kDncComGetConfig: error = mS->getConfigError; answer = mS->config; break;
      case kDncComSetConfig:
        error = inLength == kDriverConfigSize ? mS->setConfigError : ERROR_INVALID_PARAMETER;
        if (error == ERROR_SUCCESS) mS->config.assign(bytes, bytes + inLength);
        break;
      case kDncComExchange: {
        answer.assign(bytes, bytes + inLength);
        if (mS->exchange) error = mS->exchange(answer);
        break;
      }
      case kDncComStatistics: answer = mS->statistics; break;
      case kDncComReadTrace: answer = mS->recording; break;
      default: break;
    }
    // A failed exchange may have written into the caller's block all the same.
    if (error != ERROR_SUCCESS && code == kDncComExchange) std::memcpy(out, answer.data(), std::min<size_t>(answer.size(), outCapacity));
    if (error != ERROR_SUCCESS) return false;
    returned = static_cast<uint32_t>(std::min<size_t>(answer.size(), outCapacity));
    if (returned) std::memcpy(out, answer.data(), returned);
    return true;
  }

  bool Read(void* buffer, uint32_t toRead, uint32_t& read, DWORD& error) override {
    ++mS->reads;
    read = 0;
    error = mS->streamError;
    if (error != ERROR_SUCCESS) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    if (mS->chattering && toRead != 0) mS->terminal.push_back(0x55);
    while (read < toRead && !mS->terminal.empty()) {
      out[read++] = mS->terminal.front();
      mS->terminal.pop_front();
    }
    return true;
  }

  bool Write(const void* data, uint32_t toWrite, uint32_t& written, DWORD& error) override {
    written = 0;
    error = mS->streamError;
    if (error != ERROR_SUCCESS) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const Bytes w(bytes, bytes + toWrite);
    mS->writes.push_back(w);
    if (mS->onWrite) {
      for (uint8_t b : mS->onWrite(w)) mS->terminal.push_back(b);
    }
    written = toWrite;
    return true;
  }

 private:
  std::shared_ptr<TDeviceState> mS;
};

// Opens the fake device on `state`, and records the device name asked for.
inline TDncComOpener FakeOpener(std::shared_ptr<TDeviceState> state, std::string* name = nullptr) {
  return [state, name](const std::string& n, DWORD&) -> std::unique_ptr<TDncComDevice> {
    if (name) *name = n;
    return std::make_unique<TFakeDevice>(state);
  };
}

}  // namespace rs485test
