// THttpEndpoint over libmicrohttpd: one polling thread, a few connections, GET and HEAD only.

#include "platform/http_endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace {

// Only the address of first is used. Any non-null value in *state marks a request whose first call
// has been seen, and first itself is never read or written.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t* uploadSize, void** state) {
  static int first;
  // The first call announces the request; its body (a GET has none) would follow in more calls.
  if (*state == nullptr) {
    *state = &first;
    return MHD_YES;
  }
  THttpAnswer answer;
  // Body bytes that arrive are consumed unread by zeroing the count. The answer is queued only on
  // the last call, when no body bytes are pending.
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    answer.status = 405;
    answer.body = "only GET\n";
  } else {
    // cls is the endpoint's mHandler, passed to MHD_start_daemon. A null url reaches the handler
    // as an empty path.
    answer = (*static_cast<THttpEndpoint::THandler*>(cls))(url ? url : "");
  }
  MHD_Response* response =
      MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
  if (answer.status == 405) MHD_add_response_header(response, "Allow", "GET, HEAD");
  const MHD_Result r = MHD_queue_response(connection, answer.status, response);
  // The queued response holds its own reference, so releasing this one does not cancel it.
  MHD_destroy_response(response);
  return r;
}

}  // namespace

THttpEndpoint::~THttpEndpoint() { Close(); }

void THttpEndpoint::Close() {
  if (mpDaemon) MHD_stop_daemon(static_cast<MHD_Daemon*>(mpDaemon));
  mpDaemon = nullptr;
  mPort = 0;
}

bool THttpEndpoint::Open(const std::string& address, uint16_t port, THandler handler, std::string& error) {
  // Stopping an earlier daemon first means its thread can no longer call mHandler while the
  // handler is replaced below.
  Close();
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return false;
  }
  mHandler = std::move(handler);
  // Cleared so that a start that fails without setting errno reports no stale error text.
  errno = 0;
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, port, nullptr, nullptr, &Answer, &mHandler,
      MHD_OPTION_SOCK_ADDR, &where, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleSeconds, MHD_OPTION_END);
  if (!daemon) {
    const int e = errno;
    error = "cannot listen at " + address + ":" + std::to_string(port) + (e ? std::string(": ") + std::strerror(e) : "");
    return false;
  }
  mpDaemon = daemon;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  // With port 0 the system picks the port. The bound port is read back so that Port() reports it,
  // with the requested port used when the query fails.
  mPort = info ? info->port : port;
  return true;
}
