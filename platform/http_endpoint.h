// THttpEndpoint: a small local HTTP server for monitoring (libmicrohttpd underneath). Each GET
// of a path is answered by one call of the owner's handler, on the endpoint's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct THttpAnswer {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

class THttpEndpoint {
 public:
  // path of the request ("/metrics") -> the answer. Called from the endpoint's thread.
  using THandler = std::function<THttpAnswer(const std::string& path)>;

  THttpEndpoint() = default;
  ~THttpEndpoint();  // stops the thread; no handler call runs after it
  THttpEndpoint(const THttpEndpoint&) = delete;
  THttpEndpoint& operator=(const THttpEndpoint&) = delete;

  // Listens at the IPv4 address (dotted) and port (0: one the system chooses). False with a
  // message when the address is not one or the port cannot be bound.
  bool Open(const std::string& address, uint16_t port, THandler handler, std::string& error);
  void Close();
  uint16_t Port() const { return mPort; }

  static constexpr unsigned kMaxConnections = 8;
  static constexpr unsigned kIdleSeconds = 10;

 private:
  THandler mHandler;
  void* mpDaemon = nullptr;  // struct MHD_Daemon
  uint16_t mPort = 0;
};
