// TDeviceDriver: the driver process's side of a device. It listens on the device's packet socket,
// takes the open of each connection (refusing a second one when the device allows no sharing),
// decodes every request, hands it to the handler the driver registered for its control code (or
// for reads and writes) and sends the reply. A driver program is its handlers and a Run() call:
//
//   TDeviceDriver driver("KD_Varnet");
//   driver.OnControl(0x80022014, [&](TDeviceCall& call) { ...; return ERROR_SUCCESS; });
//   if (!driver.Open(error)) ...;
//   return driver.Run();   // until SIGTERM or SIGINT
//
// One thread, one poll loop over all connections; a handler runs to its end before the next
// request is read, so handlers need no locks. A handler that must wait for something (a line, a
// card) returns kReplyLater and answers with Complete once it has it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_request.h"
#include "platform/event_loop.h"
#include "platform/local_socket.h"
#include "platform/win32.h"

// One request as a handler sees it, and what it answers.
struct TDeviceCall {
  uint64_t client = 0;    // the connection, never reused within a run
  devreq::TOp op = devreq::TOp::Control;
  DWORD code = 0;          // control code
  std::vector<uint8_t> in;  // input (Control) or the bytes to write (Write)
  uint32_t outCapacity = 0;  // what the caller can take (Control, Read)
  std::vector<uint8_t> out;  // the answer: more than outCapacity gives ERROR_MORE_DATA, cut
  uint32_t written = 0;      // Write: bytes taken (preset to all of them)
  uint32_t sequence = 0;     // the request's, echoed in the reply
};

// A handler's result: a Win32 error code (ERROR_SUCCESS), or kReplyLater.
using TDeviceHandler = std::function<DWORD(TDeviceCall& call)>;
constexpr DWORD kReplyLater = 0xFFFFFFFFu;

struct TDeviceDriverOptions {
  bool exclusive = false;  // a second open while one is open: ERROR_ACCESS_DENIED
  size_t maxClients = 16;  // connections beyond this are closed at once
  unsigned socketMode = 0660;
  unsigned dirMode = 0770;
};

class TDeviceDriver {
 public:
  explicit TDeviceDriver(std::string deviceName, TDeviceDriverOptions options = {});
  ~TDeviceDriver();
  TDeviceDriver(const TDeviceDriver&) = delete;
  TDeviceDriver& operator=(const TDeviceDriver&) = delete;

  void OnControl(DWORD code, TDeviceHandler handler);
  void OnRead(TDeviceHandler handler);
  void OnWrite(TDeviceHandler handler);
  // Called for each connection when its open succeeds and when it goes (closed by the program,
  // or the program died); per-connection state lives and dies with these.
  void OnOpen(std::function<void(uint64_t client)> handler) { mOnOpen = std::move(handler); }
  void OnClose(std::function<void(uint64_t client)> handler) { mOnClose = std::move(handler); }
  // A descriptor of the driver's own (a line, a timer) watched by the loop; ready is called when
  // it is readable.
  void Watch(int fd, std::function<void()> ready);
  void Unwatch(int fd);
  // Called from the loop at least every intervalMs while it runs (the watchdog's ping: a handler
  // that hangs stops it). 0 removes it.
  void Tick(uint32_t intervalMs, std::function<void()> tick);

  // Listens at the device's socket. False with a message when it cannot (another driver serves
  // the device already, the directory cannot be used).
  bool Open(std::string& error);
  const std::string& Path() const { return mListener.Path(); }
  const std::string& DeviceName() const { return mName; }

  // Serves until SIGTERM or SIGINT (blocked here, taken as input) or Stop; 0 after an orderly
  // end, 1 when the loop could not wait.
  int Run();
  // From any thread or a handler: Run returns after the current round.
  void Stop();

  // The answer to a call a handler deferred; false when its connection has gone meanwhile.
  bool Complete(const TDeviceCall& call, DWORD error);
  size_t OpenCount() const;

 private:
  struct TClient {
    uint64_t id = 0;
    int fd = -1;
    bool open = false;
  };

  void AcceptAll();
  // Reads and answers what one connection sent; false when it is to be closed.
  bool Serve(TClient& client);
  bool Dispatch(TClient& client, devreq::TRequest& request);
  bool Reply(int fd, const TDeviceCall& call, DWORD error);
  void Drop(size_t index);
  TClient* FindClient(uint64_t id);

  std::string mName;
  TDeviceDriverOptions mOptions;
  TLocalListener mListener;
  TWakeEvent mWake;
  std::unique_ptr<TStopSignals> mStopSignals;
  bool mStop = false;
  uint64_t mNextClient = 1;
  std::vector<TClient> mClients;
  std::map<DWORD, TDeviceHandler> mControls;
  TDeviceHandler mRead, mWrite;
  std::function<void(uint64_t)> mOnOpen, mOnClose;
  std::map<int, std::function<void()>> mWatches;
  uint32_t mTickMs = 0;
  std::function<void()> mTick;
  std::vector<uint8_t> mReceived;
};

// The command line of a driver program, "PROGRAM [DEVICE]": nullopt and the device's name in
// `name` (the one given, else defaultName) when the driver is to run; else the exit code after the
// usage: 0 for -h or --help (usage on stdout), 2 for more than one word (usage on stderr).
std::optional<int> DriverDeviceName(int argc, char** argv, const char* defaultName,
                                    const std::function<void(FILE*)>& usage, std::string& name);
