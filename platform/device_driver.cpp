// TDeviceDriver: the poll loop of a driver process over its device socket, its connections, its
// own descriptors and the stop signals; requests checked, dispatched and answered one by one.

#include "platform/device_driver.h"

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using devreq::TOp;
// Pending connections the listener queues; AcceptAll empties the queue every round the listener is
// ready.
constexpr int kBacklog = 16;

}  // namespace

TDeviceDriver::TDeviceDriver(std::string deviceName, TDeviceDriverOptions options)
    : mName(std::move(deviceName)), mOptions(options) {}

TDeviceDriver::~TDeviceDriver() {
  // Closed directly rather than through Drop, so OnClose is not called for connections still open
  // at destruction.
  for (TClient& c : mClients) CloseConnection(c.fd);
}

// A second handler for the same code replaces the first, as Watch does for the same descriptor.
void TDeviceDriver::OnControl(DWORD code, TDeviceHandler handler) { mControls[code] = std::move(handler); }
void TDeviceDriver::OnRead(TDeviceHandler handler) { mRead = std::move(handler); }
void TDeviceDriver::OnWrite(TDeviceHandler handler) { mWrite = std::move(handler); }
void TDeviceDriver::Watch(int fd, std::function<void()> ready) { mWatches[fd] = std::move(ready); }
void TDeviceDriver::Unwatch(int fd) { mWatches.erase(fd); }

bool TDeviceDriver::Open(std::string& error) {
  if (!devreq::ValidDeviceName(mName)) {
    error = "not a device name: " + mName;
    return false;
  }
  // Before any signal can come: SIGTERM is an orderly end, taken by the loop.
  BlockStopSignals();
  mStopSignals = std::make_unique<TStopSignals>();
  // A packet socket keeps each request one message, which Serve relies on when it decodes one recv
  // as one whole request.
  return mListener.Open(devreq::DeviceSocketPath(mName), mOptions.dirMode, mOptions.socketMode, kBacklog, error,
                        TLocalSocketKind::Packet);
}

void TDeviceDriver::Stop() {
  // The wake event makes a blocked poll return, so the flag is seen at the top of the next round.
  mStop = true;
  mWake.Signal();
}

size_t TDeviceDriver::OpenCount() const {
  size_t n = 0;
  for (const TClient& c : mClients) n += c.open ? 1 : 0;
  return n;
}

int TDeviceDriver::Run() {
  // Open was not called or failed: no listener to serve.
  if (mListener.Fd() < 0) return 1;
  std::vector<pollfd> fds;
  std::vector<uint64_t> ready;
  std::vector<int> watched;
  auto lastTick = std::chrono::steady_clock::now();
  while (!mStop) {
    if (mTick) {
      const auto now = std::chrono::steady_clock::now();
      // Checked once per round; the poll timeout equals the interval, so an idle loop still wakes
      // to run the tick.
      if (now - lastTick >= std::chrono::milliseconds(mTickMs)) {
        lastTick = now;
        mTick();
      }
    }
    fds.clear();
    // Fixed slots read back by index: 0 stop signals, 1 wake, 2 listener, then clients in mClients
    // order, then watches. Without stop signals the descriptor is -1, which poll ignores with
    // revents 0, so fds[0] never reaches the null pointer.
    fds.push_back({mStopSignals ? mStopSignals->Fd() : -1, POLLIN, 0});
    fds.push_back({mWake.Fd(), POLLIN, 0});
    fds.push_back({mListener.Fd(), POLLIN, 0});
    for (const TClient& c : mClients) fds.push_back({c.fd, POLLIN, 0});
    watched.clear();
    for (const auto& w : mWatches) {
      watched.push_back(w.first);
      fds.push_back({w.first, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), mTick ? static_cast<int>(mTickMs) : -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents && mStopSignals->Take()) break;
    // Drained so the event does not keep poll returning at once.
    if (fds[1].revents) mWake.Drain();
    // Clients by id: a handler may complete calls of others, and dropping one moves the rest.
    ready.clear();
    // Ids taken while the indexes still match fds; serving may drop connections and shift
    // mClients.
    for (size_t i = 0; i < mClients.size(); ++i) {
      if (fds[3 + i].revents) ready.push_back(mClients[i].id);
    }
    // Watches occupy the last slots, e.g. 2 clients and 1 watch give 6 slots and watchBase 5.
    const size_t watchBase = fds.size() - watched.size();
    for (uint64_t id : ready) {
      TClient* c = FindClient(id);
      if (c && !Serve(*c)) {
        for (size_t i = 0; i < mClients.size(); ++i) {
          if (mClients[i].id == id) Drop(i);  // looked up again: a handler may have dropped others
        }
      }
    }
    for (size_t i = 0; i < watched.size(); ++i) {
      if (!fds[watchBase + i].revents) continue;
      auto w = mWatches.find(watched[i]);  // a callback may have removed it
      if (w != mWatches.end()) w->second();
    }
    // Accepted last: clients appended before the scan above would have no slot in this round's
    // fds.
    if (fds[2].revents) AcceptAll();
  }
  return 0;
}

void TDeviceDriver::Tick(uint32_t intervalMs, std::function<void()> tick) {
  mTickMs = intervalMs;
  // An interval of 0 clears the callback, so poll waits without a timeout.
  mTick = intervalMs ? std::move(tick) : nullptr;
}

void TDeviceDriver::AcceptAll() {
  for (;;) {
    const int fd = mListener.Accept();
    if (fd < 0) return;  // none waits (or a failure the next round retries)
    // Over the limit: closed at once, and the loop goes on draining the queue.
    if (mClients.size() >= mOptions.maxClients) {
      CloseConnection(fd);
      continue;
    }
    // Ids count up and are never reused; the connection is not open until its Open request.
    mClients.push_back(TClient{mNextClient++, fd, false});
  }
}

void TDeviceDriver::Drop(size_t index) {
  // Copied before the erase, which would invalidate a reference; OnClose only for a connection
  // that had opened.
  const TClient c = mClients[index];
  mClients.erase(mClients.begin() + static_cast<std::ptrdiff_t>(index));
  CloseConnection(c.fd);
  if (c.open && mOnClose) mOnClose(c.id);
}

TDeviceDriver::TClient* TDeviceDriver::FindClient(uint64_t id) {
  for (TClient& c : mClients) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

bool TDeviceDriver::Serve(TClient& client) {
  // Allocated once and reused. MSG_TRUNC makes recv report the full length of a longer message, so
  // an oversized one shows as n above kMaxMessage and is refused rather than decoded cut.
  if (mReceived.empty()) mReceived.resize(devreq::kMaxMessage + 1);
  ssize_t n;
  do {
    n = recv(client.fd, mReceived.data(), mReceived.size(), MSG_DONTWAIT | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  // EAGAIN means nothing was there after all: the connection stays; any other error closes it.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;  // closed by the program, or it died
  devreq::TRequest request;
  const devreq::TCheck check = static_cast<size_t>(n) > devreq::kMaxMessage
                                   ? devreq::TCheck::TooLong
                                   : devreq::DecodeRequest(mReceived.data(), static_cast<size_t>(n), request);
  if (check != devreq::TCheck::Ok) {
    std::fprintf(stderr, "%s: request refused (%s), connection closed\n", mName.c_str(), devreq::CheckText(check));
    return false;
  }
  return Dispatch(client, request);
}

bool TDeviceDriver::Dispatch(TClient& client, devreq::TRequest& request) {
  TDeviceCall call;
  call.client = client.id;
  call.op = request.op;
  call.code = request.code;
  call.outCapacity = request.outCapacity;
  call.sequence = request.sequence;
  call.in = std::move(request.data);
  if (request.op == TOp::Open) {
    // A second Open on the same connection closes it.
    if (client.open) return false;  // opened once per connection
    // OpenCount counts only other connections, as this one is not open yet; the refused one gets
    // its reply and is then closed.
    if (mOptions.exclusive && OpenCount() > 0) {
      Reply(client.fd, call, ERROR_ACCESS_DENIED);
      return false;
    }
    client.open = true;
    if (!Reply(client.fd, call, ERROR_SUCCESS)) return false;
    if (mOnOpen) mOnOpen(client.id);
    return true;
  }
  if (!client.open) return false;  // requests before the open break the rules
  const TDeviceHandler* handler = nullptr;
  if (request.op == TOp::Control) {
    auto h = mControls.find(request.code);
    if (h != mControls.end()) handler = &h->second;
  } else {
    handler = request.op == TOp::Read ? &mRead : &mWrite;
    if (!*handler) handler = nullptr;
  }
  // Preset to all input; a handler may lower it to what it took.
  if (request.op == TOp::Write) call.written = static_cast<uint32_t>(call.in.size());
  if (!handler) return Reply(client.fd, call, ERROR_INVALID_FUNCTION);
  const uint64_t id = client.id;
  const DWORD error = (*handler)(call);
  // No reply now: the handler keeps the call and answers it later with Complete.
  if (error == kReplyLater) return true;
  TClient* still = FindClient(id);  // the handler may have completed others' calls, never dropped any
  return still && Reply(still->fd, call, error);
}

// True once the connection is found, even when its reply fails and it is dropped; false only when
// its id is gone.
bool TDeviceDriver::Complete(const TDeviceCall& call, DWORD error) {
  for (size_t i = 0; i < mClients.size(); ++i) {
    if (mClients[i].id != call.client) continue;
    if (!Reply(mClients[i].fd, call, error)) Drop(i);
    return true;
  }
  return false;
}

bool TDeviceDriver::Reply(int fd, const TDeviceCall& call, DWORD error) {
  devreq::TReply reply;
  reply.op = call.op;
  reply.sequence = call.sequence;
  reply.error = error;
  // Any other error carries no data and returns 0.
  const bool delivers = error == ERROR_SUCCESS || error == ERROR_MORE_DATA;
  if (delivers && (call.op == TOp::Control || call.op == TOp::Read)) {
    reply.data = call.out;
    // Cut to what the caller can take, e.g. 10 bytes out with capacity 4 send 4 bytes, returned 4,
    // ERROR_MORE_DATA.
    if (reply.data.size() > call.outCapacity) {
      reply.data.resize(call.outCapacity);
      reply.error = ERROR_MORE_DATA;
    }
    reply.returned = static_cast<uint32_t>(reply.data.size());
  } else if (delivers && call.op == TOp::Write) {
    // Never more than the input, even if a handler sets written higher.
    reply.returned = std::min<uint32_t>(call.written, static_cast<uint32_t>(call.in.size()));
  }
  const std::vector<uint8_t> bytes = devreq::EncodeReply(reply);
  ssize_t n;
  do {
    // MSG_NOSIGNAL avoids SIGPIPE on a closed peer, MSG_DONTWAIT keeps the loop from blocking; a
    // partial send counts as failure.
    n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // The program waits for this reply with room for it; one that cannot take it is gone.
  return n == static_cast<ssize_t>(bytes.size());
}

std::optional<int> DriverDeviceName(int argc, char** argv, const char* defaultName,
                                    const std::function<void(FILE*)>& usage, std::string& name) {
  if (argc > 2) {
    usage(stderr);
    return 2;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  // Any other single word is the name, even one starting with '-'; Open checks it with
  // ValidDeviceName.
  name = argc == 2 ? argv[1] : defaultName;
  return std::nullopt;
}
