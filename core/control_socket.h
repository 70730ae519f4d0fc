// TControlSocket: what the main window offers, reachable without one. Each server program
// listens on a local stream socket for the state and status text, the statistics and the trace
// menu's commands, so that a service engineer can watch and trace a headless server
// (dncctl status|stat|trace).
//
// Path: <runtime dir>/<object prefix>.<server name>.ctl, runtime dir $DNC_RUNTIME_DIR or
// /run/dnc-server (created 0770 when missing), socket mode 0660 like the command channel.
//
// Protocol: the client writes one request line (at most kMaxLine bytes before the '\n'); the
// server answers with lines and ends the answer with an empty line. A connection may carry
// several requests. Requests:
//   state              -> server: NAME / state: TEXT / status: TEXT / statistics: enabled|disabled
//   stat               -> commands: N / repeats: N / errors: N      (or error: no statistics)
//   metrics            -> the statistics in the Prometheus text format (core/server_metrics.h)
//   trace              -> trace: off | trace: KIND
//   trace start [KIND] -> ok | error: ...
//   trace stop         -> ok | error: ...
//   help               -> one line per request
// A transport adds its own requests through TMainFormBase::ControlRequest; they are tried first.
//   anything else      -> error: unknown request
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/main_form_base.h"
#include "platform/event_loop.h"
#include "platform/local_socket.h"

// $DNC_RUNTIME_DIR, or /run/dnc-server.
std::string ControlRuntimeDirectory();
// Where the control socket of a server lives; '/' in the name becomes '_' as for the channel.
std::string ControlSocketPath(const std::string& serverName);

// Executes one request line against the form; main thread only. The answer's lines, without the
// final empty line.
std::vector<std::string> ExecuteControlRequest(TMainFormBase& form, TMainFormView& view, const std::string& line);

struct TControlTimeouts {
  uint32_t mainThreadMs = 5000;  // a request the main thread has not taken by then: "error: busy"
  uint32_t idleMs = 10000;       // a connection without a complete request for so long is closed
  uint32_t sendMs = 1000;        // a client that does not read its answer is dropped
};

class TControlSocket {
 public:
  static constexpr size_t kMaxLine = 256;
  static constexpr size_t kMaxClients = 16;
  static constexpr unsigned kSocketMode = 0660;
  static constexpr unsigned kDirMode = 0770;

  TControlSocket(TMainFormBase& form, TMainFormView& view, TControlTimeouts timeouts = {});
  // Stops the thread and removes the socket file if it is still this socket's. Call it from the
  // main thread before the form shuts down.
  ~TControlSocket();
  TControlSocket(const TControlSocket&) = delete;
  TControlSocket& operator=(const TControlSocket&) = delete;

  // Binds the socket of the server and starts the thread. False with a message when the path
  // cannot be used, also when a live server of the same name already listens there.
  bool Open(const std::string& serverName, std::string& error);
  const std::string& Path() const { return mListener.Path(); }

 private:
  struct TShared;
  struct TClient;

  void Run();
  bool ServeRound(std::vector<TClient>& clients, bool& more);
  bool WaitAndRead(std::vector<TClient>& clients, bool more, bool& accept);
  void AcceptClients(std::vector<TClient>& clients);
  static void Drop(std::vector<TClient>& clients, size_t i);
  // The answer to one request line, executed in the main thread; empty when stopping.
  std::vector<std::string> Execute(const std::string& line);
  bool Send(int fd, const std::string& text);

  TMainFormBase& mForm;
  TMainFormView& mView;
  TControlTimeouts mTimeouts;
  std::shared_ptr<TShared> mShared;  // outlives this object in requests still queued
  TLocalListener mListener;
  std::unique_ptr<TWakeEvent> mWake;  // stop
  std::thread mThread;
};

// The control socket of a started form, or null (no server, or the socket could not be opened:
// the reason goes to standard error and the server runs on). Both the window and the headless
// mode open it after a successful Start and destroy it before Shutdown.
std::unique_ptr<TControlSocket> OpenControlSocket(TMainFormBase& form, TMainFormView& view);
