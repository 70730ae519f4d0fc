// The Ethernet side of the UDP server, simulated: module nodes and the routing computer.
//
// TSimModuleNode is one node of servo-axis modules as the UDP server reaches it: a UDP socket on
// a loopback address (127.x.y.z), port 31232 by default, that answers standard-format datagrams
// for the modules it holds by Id (module address byte = Id + 2). The modules themselves live on a
// TSimModuleBus keyed by (CNC, axis), shared with the routing computer (routing_node.h), so one
// simulated axis is reachable both ways.
//
// TSimUdpNode is what both share: the socket, the thread that serves it, and fault injection.
// Requests that are malformed or for no module here get no answer, as on a real wire; so does a
// module that times out or is absent (TSimAxisConfig). A module that refuses a command (any other
// status) reports no answer data, so the answer is the head alone: the datagram has no status
// byte, and the server sees a wrong length unless the type's answer carries no data anyway.
//
// Addresses are IPv4 as in the host list: first dotted-quad field in the lowest byte.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "platform/udp_socket.h"
#include "sim/module_bus.h"
#include "udp/ipv4_address.h"
#include "udp/module_data_base.h"
#include "udp/udp_datagram.h"

// A per-answer fault count that never runs out.
constexpr uint32_t kSimFaultAlways = UINT32_MAX;

// Fault knobs of one node; they apply to well-formed requests for a module of the node. Counts
// of "next N" count down as they strike; kSimFaultAlways keeps them on.
struct TSimNodeFaults {
  uint32_t dropEvery = 0;      // every Nth request is lost (0: off); counts from Start
  uint32_t dropNext = 0;       // the next N requests are lost
  bool dropAnswers = false;    // lost requests reach the module, only their answers are lost
  uint32_t delayMs = 0;        // answers leave this much later; the node keeps serving meanwhile
  uint32_t duplicates = 0;     // extra copies of every answer, sent right after it
  uint32_t wrongSequence = 0;  // next N answers carry the sequence byte with bit 7 flipped
  uint32_t wrongLength = 0;    // next N answers carry lengthDelta more data bytes (at least 0)
  int lengthDelta = -1;
  uint32_t foreignSource = 0;  // next N answers leave from the node's foreign address
  // Wrong-sequence and foreign answers come as strays before the right answer instead of
  // replacing it: the server has to skip them and keep waiting.
  bool strayFirst = false;
  bool typeBit7 = false;  // answers carry the DNC type with bit 7 set
  // Random faults for long runs: this share of requests (0..100 %) meets one fault drawn at
  // random: request lost, answer lost, answer late (1..randomDelayMs), 1..3 copies, a stray with
  // a wrong sequence or from the foreign address before the answer, or a wrong length instead of
  // it. Drawn from randomSeed, so that a run can be repeated.
  uint32_t randomPercent = 0;
  uint32_t randomDelayMs = 0;
  uint32_t randomSeed = 1;
};

struct TSimNodeStats {
  uint64_t received = 0;  // datagrams read
  uint64_t ignored = 0;   // malformed, or for no module here: not answered
  uint64_t requests = 0;  // well-formed requests for a module here
  uint64_t dropped = 0;   // requests or answers lost by the drop faults
  uint64_t silent = 0;    // the module did not answer (its time-out faults, or absent)
  uint64_t sent = 0;      // datagrams sent: answers, copies and strays
  uint64_t sendErrors = 0;
  uint64_t randomFaults = 0;  // requests that met a random fault
};

class TSimUdpNode {
 public:
  using LogSink = std::function<void(const std::string& line)>;

  TSimUdpNode(TSimModuleBus& bus, uint32_t address, uint16_t port);
  virtual ~TSimUdpNode();
  TSimUdpNode(const TSimUdpNode&) = delete;
  TSimUdpNode& operator=(const TSimUdpNode&) = delete;

  // Binds the socket and the foreign socket and starts serving. Both addresses must be loopback
  // addresses. Port 0 takes a port the system chooses (tests). False with a reason. A server on
  // the same host shares port 31232 only if its own socket is bound to an address of its own
  // (127.0.0.1), not to the wildcard address.
  bool Start(std::string& error);
  // Stops serving; answers still waiting for their delay are discarded. Derived classes call it
  // in their destructors, since the thread uses their Decode.
  void Stop();
  bool Running() const { return mThread.joinable(); }

  uint32_t Address() const { return mAddress; }
  // The bound port once started, else the one asked for.
  uint16_t Port() const { return mPort; }
  // "127.0.0.2:31232"
  std::string Name() const;

  // The address that "foreign" answers leave from; by default the node address with bit 0 of
  // its second field flipped (127.0.0.2 -> 127.1.0.2). Set it before Start.
  void SetForeignAddress(uint32_t address) { mForeignAddress = address; }
  uint32_t ForeignAddress() const { return mForeignAddress; }

  void SetFaults(const TSimNodeFaults& faults);
  TSimNodeFaults Faults() const;
  TSimNodeStats Stats() const;

  // One line per datagram in and out and per decision; called on the node's thread. Set it
  // before Start.
  void SetLog(LogSink sink) { mLog = std::move(sink); }

 protected:
  // Turns one datagram into a telegram for the bus; false with the reason leaves it unanswered.
  // The request's address byte comes back as the answer's first byte, so that the server hands
  // back what it sent.
  virtual bool Decode(std::span<const uint8_t> datagram, TUdpRequest& request,
                      std::string& why) = 0;

  TSimModuleBus& mBus;
  mutable std::mutex mMutex;  // faults, stats and what derived classes keep

 private:
  using Clock = std::chrono::steady_clock;
  struct TOutgoing {
    TUdpEndpoint to;
    std::vector<uint8_t> bytes;
    bool foreign;
  };

  enum class TRandomFault { None, DropRequest, DropAnswer, Delay, Duplicate, StraySequence, StrayForeign, WrongLength };

  void Run();
  // Under mMutex.
  uint64_t NextRandom();
  TRandomFault DrawRandomFault();
  // The faults a request meets, drawn when it arrives.
  struct TDrawnFaults {
    TRandomFault random = TRandomFault::None;
    bool drop = false;        // the request or its answer is lost
    bool dropAnswer = false;  // only the answer: the module executes the request
  };

  void Handle(std::span<const uint8_t> datagram, const TUdpEndpoint& from);
  // Under mMutex. Counts a well-formed request and draws its faults; true when the request is
  // lost before it reaches the module.
  bool DrawRequestFaults(TDrawnFaults& drawn);
  // Under mMutex. The datagrams that answer a request, with the delay they leave after; false
  // when the module stays silent or the answer is lost.
  bool BuildAnswers(TUdpRequest& request, const TSimAnswer& answer, const TDrawnFaults& drawn,
                    const TUdpEndpoint& from, std::vector<TOutgoing>& out, uint32_t& delayMs);
  // Under mMutex. The answer data length after the wrong-length faults.
  size_t FaultyAnswerLength(size_t length, TRandomFault random);
  void Send(const TOutgoing& out);
  void Log(const std::string& line) const;
  static bool Consume(uint32_t& count);

  uint32_t mAddress;
  uint16_t mPort;
  uint32_t mForeignAddress;
  TUdpSocket mSocket;
  TUdpSocket mForeignSocket;
  std::unique_ptr<TWakeEvent> mWake;
  std::atomic<bool> mStop{false};
  std::thread mThread;
  LogSink mLog;
  TSimNodeFaults mFaults;
  TSimNodeStats mStats;
  uint64_t mRequestCounter = 0;
  uint64_t mRandomState = 1;  // xorshift state of the random faults
  std::multimap<Clock::time_point, TOutgoing> mDelayed;  // node thread only; FIFO per due time
};

// One module of a node: its Id and where it sits on the bus.
struct TSimNodeModule {
  uint8_t id;
  uint8_t cnc;
  uint8_t axis;
};

class TSimModuleNode : public TSimUdpNode {
 public:
  TSimModuleNode(TSimModuleBus& bus, uint32_t address, uint16_t port = kDncUdpPort)
      : TSimUdpNode(bus, address, port) {}
  ~TSimModuleNode() override;

  // The module at Id answers as (cnc, axis) of the bus. False when the Id's address byte is
  // taken already: the first module keeps it.
  bool AddModule(uint8_t id, uint8_t cnc, uint8_t axis);
  std::vector<TSimNodeModule> Modules() const;  // in address-byte order

 protected:
  bool Decode(std::span<const uint8_t> datagram, TUdpRequest& request,
              std::string& why) override;

 private:
  std::map<uint8_t, TSimNodeModule> mByAddress;  // module address byte (Id + 2) -> module
};

// Why a malformed request is left unanswered, for the node's log.
const char* RequestErrorText(TUdpRequestError e);

// ---- configuration from the host list -----------------------------------------------------------

struct TSimNodePlan {
  uint32_t address;
  std::vector<TSimNodeModule> modules;  // in host-list order
};

// What a host list asks for: a node per loopback address, and every module on the bus.
struct TSimHostPlan {
  std::vector<TSimNodePlan> nodes;  // in order of first appearance in the list
  // Module numbers of the list, first occurrence of each, in list order. All go on the bus, so
  // the routing computer reaches those of non-loopback nodes too.
  std::vector<uint16_t> modules;
  std::vector<TModuleHostEntry> notLoopback;  // no node is made for these: routing only
  // Entries the server never reaches there: a module number listed before (the server's lookup
  // takes the first), or an Id already taken at the same address by another module.
  std::vector<TModuleHostEntry> shadowed;
};

TSimHostPlan PlanHostList(const TModuleDataBase& list);

// Adds every module of the plan to the bus (an existing one stays as it is) and makes one node
// per planned address on the given port, not yet started.
std::vector<std::unique_ptr<TSimModuleNode>> CreateModuleNodes(const TSimHostPlan& plan,
                                                               TSimModuleBus& bus,
                                                               uint16_t port = kDncUdpPort);
