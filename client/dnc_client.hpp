// C++ face of the client library: an RAII connection that submits records.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "dnc_client.h"

namespace dnc {

using Record = std::array<uint8_t, DNC_RECORD_SIZE>;

class Client {
 public:
  Client() = default;
  explicit Client(const std::string& serverName) { Open(serverName); }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& o) noexcept : mName(std::move(o.mName)), mClient(std::exchange(o.mClient, nullptr)) {}

  // DNC_CLIENT_OK or DNC_CLIENT_NO_SERVER.
  int Open(const std::string& serverName) {
    Close();
    mName = serverName;
    return dnc_client_open(serverName.c_str(), &mClient);
  }
  void Close() {
    if (mClient) dnc_client_close(mClient);
    mClient = nullptr;
  }
  bool IsOpen() const { return mClient != nullptr; }
  uint16_t SlotCount() const { return mClient ? dnc_client_slot_count(mClient) : 0; }

  // Submits the record and replaces it by the answer. A server that went away or was restarted
  // is opened again once.
  int Submit(Record& record, uint32_t timeoutMs) {
    if (!mClient || SlotCount() == 0) {
      if (Open(mName) != DNC_CLIENT_OK) return DNC_CLIENT_NO_SERVER;
    }
    int rc = dnc_client_submit(mClient, record.data(), record.data(), timeoutMs);
    if (rc == DNC_CLIENT_NO_SERVER && Open(mName) == DNC_CLIENT_OK) {
      rc = dnc_client_submit(mClient, record.data(), record.data(), timeoutMs);
    }
    return rc;
  }

 private:
  std::string mName;
  DncClient* mClient = nullptr;
};

}  // namespace dnc
