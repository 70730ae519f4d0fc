// TControlSocket: the socket thread, the hand-over of each request to the main thread, and the
// requests themselves.

#include "core/control_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/server_metrics.h"
#include "platform/object_names.h"

namespace {

using Clock = std::chrono::steady_clock;

// A value must not end its answer line early.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string JoinKinds(const std::vector<std::string>& kinds) {
  std::string text;
  for (const std::string& k : kinds) text += (text.empty() ? "" : ", ") + k;
  return text;
}

}  // namespace

std::string ControlRuntimeDirectory() { return RuntimeDirectory(); }

std::string ControlSocketPath(const std::string& serverName) { return RuntimeSocketPath(serverName + ".ctl"); }

// ---- the requests -------------------------------------------------------------------------------

std::vector<std::string> ExecuteControlRequest(TMainFormBase& form, TMainFormView& view, const std::string& line) {
  const std::vector<std::string> w = Words(line);
  // The transport's own requests first: it may answer a request of the base in its own way.
  if (std::vector<std::string> answer; !w.empty() && form.ControlRequest(w, answer)) return answer;
  TDncServer* server = form.Server();
  if (w.size() == 1 && w[0] == "state") {
    return {"server: " + OneLine(server ? server->GetServerName() : ""), "state: " + OneLine(form.StateText()),
            "status: " + OneLine(view.LastStatusText()),
            std::string("statistics: ") + (form.StatisticsAvailable() ? "enabled" : "disabled")};
  }
  if (w.size() == 1 && w[0] == "metrics") {
    std::vector<std::string> lines;
    const std::string text = MetricsText(form);
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  if (w.size() == 1 && w[0] == "stat") {
    // Only what the window would offer: no statistics while its button is disabled.
    KD_DNC_STAT_PARS s;
    if (!server || !form.StatisticsAvailable() || !server->GetStatistic(s)) return {"error: no statistics"};
    return {"commands: " + std::to_string(s.Commands), "repeats: " + std::to_string(s.Repeats),
            "errors: " + std::to_string(s.Errors)};
  }
  if (!w.empty() && w[0] == "trace") {
    if (w.size() == 1) {
      const std::string kind = form.ActiveTraceKind();
      return {"trace: " + (kind.empty() ? std::string("off") : OneLine(kind))};
    }
    if (w[1] == "start" && w.size() <= 3) {
      const std::vector<std::string> kinds = form.TraceKinds();
      if (kinds.empty()) return {"error: no trace"};
      const std::string kind = w.size() == 3 ? w[2] : kinds.front();
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
        return {"error: unknown trace kind, kinds: " + JoinKinds(kinds)};
      }
      if (form.StartTraceKind(kind)) return {"ok"};
      const std::string why = form.TraceFailure(kind);
      return {"error: trace not started" + (why.empty() ? std::string() : ": " + OneLine(why))};
    }
    if (w[1] == "stop" && w.size() == 2) return {form.StopTraceKind() ? "ok" : "error: trace not stopped"};
  }
  if (w.size() == 1 && w[0] == "help") {
    std::vector<std::string> help = {
        "state               server name, server state, status text, statistics enabled or disabled",
        "stat                counters of commands, repeats and errors",
        "metrics             the statistics in the Prometheus text format",
        "trace               the running trace's kind, or off",
        "trace start [KIND]  start a trace; kinds: " + JoinKinds(form.TraceKinds()),
        "trace stop          stop the trace"};
    for (std::string& l : form.ControlRequestHelp()) help.push_back(std::move(l));
    help.push_back("help                this list");
    return help;
  }
  return {"error: unknown request"};
}

// ---- the socket ---------------------------------------------------------------------------------

// The hand-over between the socket thread and the main thread. Requests still queued in the main
// thread keep it alive after the socket is gone.
struct TControlSocket::TShared {
  std::mutex lock;
  std::condition_variable cv;
  bool stopping = false;
  uint64_t lastId = 0;
  uint64_t waiting = 0;  // the request the socket thread waits for; 0: none
  bool claimed = false;  // the main thread has begun it
  bool done = false;
  std::vector<std::string> answer;
};

struct TControlSocket::TClient {
  int fd;
  std::string in;
  Clock::time_point deadline;
  bool eof = false;
};

TControlSocket::TControlSocket(TMainFormBase& form, TMainFormView& view, TControlTimeouts timeouts)
    : mForm(form), mView(view), mTimeouts(timeouts), mShared(std::make_shared<TShared>()) {}

TControlSocket::~TControlSocket() {
  {
    std::lock_guard<std::mutex> g(mShared->lock);
    mShared->stopping = true;
  }
  mShared->cv.notify_all();
  if (mWake) mWake->Signal();
  mListener.Shutdown();
  if (mThread.joinable()) mThread.join();
  // The listener removes the socket file if it is still ours when it goes.
}

bool TControlSocket::Open(const std::string& serverName, std::string& error) {
  if (mListener.Fd() >= 0) {
    error = "already open";
    return false;
  }
  mWake = std::make_unique<TWakeEvent>();
  if (mWake->Fd() < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  if (!mListener.Open(ControlSocketPath(serverName), kDirMode, kSocketMode, static_cast<int>(kMaxClients), error)) {
    return false;
  }
  mThread = std::thread([this] { Run(); });
  return true;
}

std::vector<std::string> TControlSocket::Execute(const std::string& line) {
  const std::shared_ptr<TShared> shared = mShared;
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(shared->lock);
    id = ++shared->lastId;
    shared->waiting = id;
    shared->claimed = shared->done = false;
    shared->answer.clear();
  }
  TMainFormBase* form = &mForm;
  TMainFormView* view = &mView;
  mView.RunInMainThread([shared, id, form, view, line] {
    {
      std::lock_guard<std::mutex> g(shared->lock);
      // Given up on (answered "busy") or stopping: a late request must not act any more.
      if (shared->stopping || shared->waiting != id) return;
      shared->claimed = true;
    }
    shared->cv.notify_all();
    std::vector<std::string> answer;
    try {
      answer = ExecuteControlRequest(*form, *view, line);
    } catch (...) {
      answer = {"error: request failed"};
    }
    {
      std::lock_guard<std::mutex> g(shared->lock);
      shared->answer = std::move(answer);
      shared->done = true;
    }
    shared->cv.notify_all();
  });

  std::unique_lock<std::mutex> lk(shared->lock);
  shared->cv.wait_for(lk, std::chrono::milliseconds(mTimeouts.mainThreadMs),
                      [&] { return shared->claimed || shared->done || shared->stopping; });
  if (!shared->claimed && !shared->stopping) {
    shared->waiting = 0;
    return {"error: busy"};
  }
  // Once begun, the request runs to its end; its answer tells what it did.
  shared->cv.wait(lk, [&] { return shared->done || shared->stopping; });
  shared->waiting = 0;
  if (!shared->done) return {};
  return std::move(shared->answer);
}

bool TControlSocket::Send(int fd, const std::string& text) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(mTimeouts.sendMs);
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = SendSome(fd, text.data() + sent, text.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    TWaitFd w[2] = {{fd, true}, {mWake->Fd(), false}};
    if (WaitFds(w, 2, static_cast<int>(left)) < 0) return false;
    if (w[1].ready) return false;  // stopping
  }
  return true;
}

void TControlSocket::Drop(std::vector<TClient>& clients, size_t i) {
  CloseConnection(clients[i].fd);
  clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
}

// One request per client and round: a client with many lines cannot starve the others. False
// when stopping; more tells whether a client has another request waiting already.
bool TControlSocket::ServeRound(std::vector<TClient>& clients, bool& more) {
  more = false;
  for (size_t i = 0; i < clients.size();) {
    TClient& c = clients[i];
    size_t nl = c.in.find('\n');
    if (nl == std::string::npos && c.eof && !c.in.empty()) {
      c.in += '\n';  // the last request of a client that closed its end without a line end
      nl = c.in.size() - 1;
    }
    bool keep = true;
    if ((nl == std::string::npos && c.in.size() > kMaxLine) || (nl != std::string::npos && nl > kMaxLine)) {
      Send(c.fd, "error: line too long\n\n");  // no telling where the next request begins
      keep = false;
    } else if (nl != std::string::npos) {
      const std::string line = c.in.substr(0, nl);
      c.in.erase(0, nl + 1);
      const std::vector<std::string> answer = Execute(line);
      if (answer.empty()) return false;
      std::string text;
      for (const std::string& l : answer) text += l + '\n';
      keep = Send(c.fd, text + '\n');
      c.deadline = Clock::now() + std::chrono::milliseconds(mTimeouts.idleMs);
      more = more || c.in.find('\n') != std::string::npos || c.eof;  // an ended client is dropped next round
    } else if (c.eof) {
      keep = false;
    }
    if (keep) ++i;
    else Drop(clients, i);
  }
  return true;
}

// Waits for the stop, a new connection, more input or the first idle deadline, and reads what
// came. False when stopping.
bool TControlSocket::WaitAndRead(std::vector<TClient>& clients, bool more, bool& accept) {
  std::vector<TWaitFd> fds = {{mWake->Fd()}, {clients.size() < kMaxClients ? mListener.Fd() : -1}};
  int timeout = more ? 0 : -1;
  const Clock::time_point now = Clock::now();
  for (const TClient& c : clients) {
    // A client with a request waiting is not read further: the kernel holds the rest back.
    const bool hasLine = c.in.find('\n') != std::string::npos;
    fds.push_back({(c.eof || hasLine) ? -1 : c.fd});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
    if (!hasLine && (timeout < 0 || left < timeout)) timeout = static_cast<int>(std::max<int64_t>(left, 0));
  }
  accept = false;
  if (WaitFds(fds.data(), static_cast<int>(fds.size()), timeout) < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of memory: try again
    return true;
  }
  if (fds[0].ready) return false;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (fds[i + 2].fd < 0 || !fds[i + 2].ready) continue;
    char buf[512];
    const ssize_t n = ReceiveSome(clients[i].fd, buf, sizeof buf);
    if (n > 0) clients[i].in.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EAGAIN) clients[i].eof = true;
  }
  const Clock::time_point later = Clock::now();
  for (size_t i = 0; i < clients.size();) {
    // A silent client is closed once its time is up; the others are served meanwhile.
    if (!clients[i].eof && clients[i].in.find('\n') == std::string::npos && later >= clients[i].deadline) {
      Drop(clients, i);
    } else {
      ++i;
    }
  }
  accept = fds[1].fd >= 0 && fds[1].ready;
  return true;
}

void TControlSocket::AcceptClients(std::vector<TClient>& clients) {
  while (clients.size() < kMaxClients) {
    const int fd = mListener.Accept();
    if (fd < 0) {
      // Out of descriptors: the connection stays queued; do not spin on it meanwhile.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    clients.push_back({fd, std::string(), Clock::now() + std::chrono::milliseconds(mTimeouts.idleMs)});
  }
}

void TControlSocket::Run() {
  std::vector<TClient> clients;
  for (;;) {
    bool more = false, accept = false;
    if (!ServeRound(clients, more) || !WaitAndRead(clients, more, accept)) break;
    if (accept) AcceptClients(clients);
    std::lock_guard<std::mutex> g(mShared->lock);
    if (mShared->stopping) break;
  }
  while (!clients.empty()) Drop(clients, clients.size() - 1);
}

std::unique_ptr<TControlSocket> OpenControlSocket(TMainFormBase& form, TMainFormView& view) {
  if (!form.Server()) return nullptr;
  std::string program = std::filesystem::path(form.ProgramPathName()).filename().string();
  if (program.empty()) program = "dnc-server";
  auto control = std::make_unique<TControlSocket>(form, view);
  std::string error;
  if (!control->Open(form.Server()->GetServerName(), error)) {
    std::fprintf(stderr, "%s: control: not available: %s\n", program.c_str(), error.c_str());
    std::fflush(stderr);
    return nullptr;
  }
  std::fprintf(stderr, "%s: control: %s\n", program.c_str(), control->Path().c_str());
  std::fflush(stderr);
  return control;
}
