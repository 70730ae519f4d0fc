// The metrics text of a server program and its HTTP endpoint: what the statistics window, the
// status line and the trace menu show, in the Prometheus text exposition format.

#include "core/server_metrics.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/cmd_list.h"
#include "core/dnc_tables.h"
#include "core/main_form_base.h"
#include "platform/http_endpoint.h"
#include "platform/registry_settings.h"

namespace {

// Accumulates the exposition text. Family writes the HELP and TYPE lines and must come before that
// name's samples. Sample writes "name{labels} value", and its labels arrive already formatted, so
// Sample("dnc_slots", 8) gives "dnc_slots 8".
class TMetricsWriter {
 public:
  void Family(const char* name, const char* type, const std::string& help) {
    mText += std::string("# HELP ") + name + " " + EscapeHelpText(help) + "\n";
    mText += std::string("# TYPE ") + name + " " + type + "\n";
  }
  void Sample(const char* name, uint64_t value, const std::string& labels = std::string()) {
    mText.append(name);
    // Empty labels leave out the braces entirely.
    if (!labels.empty()) mText.append("{").append(labels).append("}");
    mText.append(" ").append(std::to_string(value)).append("\n");
  }
  const std::string& Text() const { return mText; }

 private:
  std::string mText;
};

// Gives name="value" with the value escaped, e.g. Label("kind", "udp") gives kind="udp".
std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

// Returns nullptr for any state outside the four, but MetricsText only passes those four.
const char* SlotStateName(uint8_t state) {
  switch (state) {
    case CMD_SUBMITTED: return "submitted";
    case CMD_IN_PROGRESS: return "in_progress";
    case CMD_ANSWERED: return "answered";
    case CMD_ABANDONED: return "abandoned";
    default: return nullptr;
  }
}

}  // namespace

// Label values escape backslash, double quote and newline, so a"b becomes a\"b.
std::string EscapeLabelValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Help text escapes only backslash and newline, and quotes stay as they are.
std::string EscapeHelpText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The whole text is rebuilt from the form on each call. With no server, the server label is empty
// and dnc_link_up is 0.
std::string MetricsText(const TMainFormBase& form) {
  TMetricsWriter w;
  TDncServer* server = form.Server();
  const std::string program = std::filesystem::path(form.ProgramPathName()).filename().string();
  w.Family("dnc_server_info", "gauge", "The server program and the name clients reach it by.");
  w.Sample("dnc_server_info", 1,
           Label("server", server ? server->GetServerName() : "") + "," + Label("program", program));
  w.Family("dnc_link_up", "gauge", "1 while the server serves: command list open and link up.");
  // The value is 1 only when there is a server and the form's init result is 0.
  w.Sample("dnc_link_up", server && form.InitResult() == 0 ? 1 : 0);
  w.Family("dnc_server_thread_running", "gauge", "1 while the server thread takes commands.");
  w.Sample("dnc_server_thread_running", form.ThreadRunning() ? 1 : 0);

  KD_DNC_STAT_PARS stat;
  // The counter families appear only when the statistic could be read, so a failed read leaves
  // them out rather than writing zeros.
  if (server && form.StatisticsAvailable() && server->GetStatistic(stat)) {
    w.Family("dnc_commands_total", "counter", "DNC commands the link carried.");
    w.Sample("dnc_commands_total", stat.Commands);
    w.Family("dnc_repeats_total", "counter", "Transfers the link repeated.");
    w.Sample("dnc_repeats_total", stat.Repeats);
    w.Family("dnc_errors_total", "counter", "DNC commands that failed on the link.");
    w.Sample("dnc_errors_total", stat.Errors);
  }

  if (const TServerThread* thread = form.ServerThread()) {
    const TServerThread::TAnswerCounts counts = thread->AnswerCounts();
    w.Family("dnc_answers_total", "counter", "Command records answered, by status code.");
    // There is one sample for each code from 0 to kLastStatusCode, then one more for the counts at
    // index kLastStatusCode + 1, labelled "other" with an empty code. AnswerCounts therefore needs
    // at least kLastStatusCode + 2 entries.
    for (uint8_t code = 0; code <= kLastStatusCode; ++code) {
      w.Sample("dnc_answers_total", counts[code],
               Label("status", dnc::StatusName(code)) + "," + Label("code", std::to_string(code)));
    }
    w.Sample("dnc_answers_total", counts[kLastStatusCode + 1], Label("status", "other") + "," + Label("code", ""));
  }

  const std::vector<std::string> kinds = form.TraceKinds();
  const std::string active = form.ActiveTraceKind();
  w.Family("dnc_trace_active", "gauge", "1 for the trace that runs, by kind.");
  // The active kind gets 1 and every other listed kind gets 0. An active kind missing from the
  // list appears nowhere.
  for (const std::string& kind : kinds) w.Sample("dnc_trace_active", kind == active ? 1 : 0, Label("kind", kind));

  if (server && server->IsInitialised()) {
    uint8_t* list = server->GetViewPortCmdList();
    const uint16_t slots = server->GetSlotCount();
    w.Family("dnc_slots", "gauge", "Slots of the command list.");
    w.Sample("dnc_slots", slots);
    // dnc_slots is written even when the list pointer is null, but the per-state counts need the
    // list.
    if (list) {
      // Indexed by state, so states above CMD_ABANDONED are skipped. Only CMD_SUBMITTED through
      // CMD_ABANDONED are written.
      uint64_t used[CMD_ABANDONED + 1] = {};
      for (uint16_t i = 0; i < slots; ++i) {
        const uint8_t state = dnc::LoadSlotState(SlotPtr(list, i));
        if (state <= CMD_ABANDONED) ++used[state];
      }
      w.Family("dnc_slots_used", "gauge", "Slots of the command list in use, by state.");
      for (uint8_t state = CMD_SUBMITTED; state <= CMD_ABANDONED; ++state) {
        w.Sample("dnc_slots_used", used[state], Label("state", SlotStateName(state)));
      }
    }
  }
  return w.Text();
}

// The defaults stay when the key can't be opened. A port above 65535, e.g. 70000, keeps the
// default port, and an empty address keeps the default address.
TMetricsSettings ReadMetricsSettings(const std::string& serverName) {
  TMetricsSettings settings;
  TRegistrySettings reg;
  if (reg.OpenKeyReadOnly(std::string(kServerKeyBase) + serverName) != ERROR_SUCCESS) return settings;
  uint32_t port = 0;
  if (reg.ReadDwordValue("MetricsPort", port) && port <= 0xFFFF) settings.port = static_cast<uint16_t>(port);
  std::string address;
  if (reg.ReadStringValue("MetricsAddress", address) && !address.empty()) settings.address = address;
  return settings;
}

// ---- the endpoint --------------------------------------------------------------------------------

// The hand-over of one scrape to the main thread; a scrape still queued there when the endpoint
// goes finds it stopping and does nothing.
struct TMetricsEndpoint::TShared {
  // Guards stopping as well as each scrape's done flag and text.
  std::mutex lock;
  std::condition_variable cv;
  bool stopping = false;
};

struct TMetricsEndpoint::TDaemon {
  THttpEndpoint http;
};

TMetricsEndpoint::TMetricsEndpoint(const TMainFormBase& form, TMainFormView& view)
    : mForm(form), mView(view), mShared(std::make_shared<TShared>()), mDaemon(std::make_unique<TDaemon>()) {}

// Stopping is set under the lock and the waiters are woken, so a handler still waiting answers 503
// at once. The HTTP side closes after that.
TMetricsEndpoint::~TMetricsEndpoint() {
  {
    std::lock_guard<std::mutex> g(mShared->lock);
    mShared->stopping = true;
  }
  mShared->cv.notify_all();
  mDaemon->http.Close();
}

bool TMetricsEndpoint::Open(const std::string& address, uint16_t port, std::string& error) {
  // Asks the main thread to build the text through the view and waits for the result. Any path but
  // /metrics gets a 404.
  auto handler = [this](const std::string& path) {
    THttpAnswer answer;
    if (path != "/metrics") {
      answer.status = 404;
      answer.body = "the metrics are at /metrics\n";
      return answer;
    }
    struct TScrape {
      bool done = false;
      std::string text;
    };
    // The task holds the scrape and shared state by shared_ptr, so it stays valid after a
    // timed-out handler has returned.
    auto scrape = std::make_shared<TScrape>();
    std::shared_ptr<TShared> shared = mShared;
    const TMainFormBase& form = mForm;
    mView.RunInMainThread([shared, scrape, &form] {
      {
        std::lock_guard<std::mutex> g(shared->lock);
        // Checks stopping before touching the form, which a queued task may reach after the
        // endpoint is gone.
        if (shared->stopping) return;
      }
      std::string text = MetricsText(form);
      std::lock_guard<std::mutex> g(shared->lock);
      scrape->text = std::move(text);
      scrape->done = true;
      shared->cv.notify_all();
    });
    std::unique_lock<std::mutex> g(shared->lock);
    // Waits at most kMainThreadMs. On a timeout or on stopping the answer is 503, and a late
    // result lands in a scrape that nobody reads.
    shared->cv.wait_for(g, std::chrono::milliseconds(kMainThreadMs),
                        [&] { return scrape->done || shared->stopping; });
    if (!scrape->done) {
      answer.status = 503;
      answer.body = "the server is busy\n";
      return answer;
    }
    answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
    answer.body = std::move(scrape->text);
    return answer;
  };
  if (!mDaemon->http.Open(address, port, handler, error)) return false;
  // The port is read back from the HTTP endpoint once it is open.
  mPort = mDaemon->http.Port();
  return true;
}

// Returns null when there is no server, when the port is 0 (unset or out of range), or when
// opening fails. The failure goes to stderr under the program's file name, or "dnc-server" when
// the path has none.
std::unique_ptr<TMetricsEndpoint> OpenMetricsEndpoint(const TMainFormBase& form, TMainFormView& view) {
  if (!form.Server()) return nullptr;
  const TMetricsSettings settings = ReadMetricsSettings(form.Server()->GetServerName());
  if (settings.port == 0) return nullptr;
  std::string program = std::filesystem::path(form.ProgramPathName()).filename().string();
  if (program.empty()) program = "dnc-server";
  auto endpoint = std::make_unique<TMetricsEndpoint>(form, view);
  std::string error;
  if (!endpoint->Open(settings.address, settings.port, error)) {
    std::fprintf(stderr, "%s: metrics: not available: %s\n", program.c_str(), error.c_str());
    std::fflush(stderr);
    return nullptr;
  }
  // The address is printed exactly as configured.
  std::fprintf(stderr, "%s: metrics: http://%s:%u/metrics\n", program.c_str(), settings.address.c_str(),
               static_cast<unsigned>(endpoint->Port()));
  std::fflush(stderr);
  return endpoint;
}
