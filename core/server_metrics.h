// The server's statistics in the Prometheus text format, for monitoring: the transport's counters,
// the answers by status code, link, thread, trace and command-list state. The control socket
// answers "metrics" with it, and TMetricsEndpoint serves it over HTTP (docs/metrics.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TMainFormBase;
class TMainFormView;

// The exposition text of the form's server; main thread only. Never empty: without a server it
// says so (dnc_link_up 0).
std::string MetricsText(const TMainFormBase& form);

// Label values and help texts as the format escapes them.
std::string EscapeLabelValue(const std::string& value);
std::string EscapeHelpText(const std::string& text);

// Settings under the server's key: "MetricsPort" (REG_DWORD, 0 or missing: no endpoint) and
// "MetricsAddress" (REG_SZ, default 127.0.0.1: only this machine's monitoring reaches it).
struct TMetricsSettings {
  uint16_t port = 0;
  std::string address = "127.0.0.1";
};
TMetricsSettings ReadMetricsSettings(const std::string& serverName);

// A local HTTP endpoint: GET /metrics answers MetricsText, taken in the main thread.
class TMetricsEndpoint {
 public:
  TMetricsEndpoint(const TMainFormBase& form, TMainFormView& view);
  // Stops serving; call it from the main thread before the form shuts down.
  ~TMetricsEndpoint();
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  // Listens at address:port (port 0: one the system chooses). False with a message when it cannot.
  bool Open(const std::string& address, uint16_t port, std::string& error);
  uint16_t Port() const { return mPort; }

  static constexpr uint32_t kMainThreadMs = 5000;  // a scrape the main thread has not answered by then: 503

 private:
  struct TShared;
  struct TDaemon;

  const TMainFormBase& mForm;
  TMainFormView& mView;
  std::shared_ptr<TShared> mShared;
  std::unique_ptr<TDaemon> mDaemon;
  uint16_t mPort = 0;
};

// The endpoint of a started form as its settings ask for it, or null (off, no server, or it could
// not listen: the reason goes to standard error and the server runs on).
std::unique_ptr<TMetricsEndpoint> OpenMetricsEndpoint(const TMainFormBase& form, TMainFormView& view);
