// Module nodes: UDP sockets on loopback addresses in front of the simulated module bus. The
// datagrams are read and built by the server's codec (udp/udp_datagram.h); what a node answers,
// and which faults it injects, is decided here.

#include "sim/module_node.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

std::string Endpoint(const TUdpEndpoint& e) { return FormatIpAddress(e.address) + ":" + std::to_string(e.port); }

// Trailing zeros (the padding of routing requests) are counted, not printed.
std::string Hex(std::span<const uint8_t> bytes) {
  // Zeros are trimmed only past the first 16 bytes: a 20-byte datagram ending in four zeros prints
  // 16 bytes and "+ 4 zero bytes", while a short one prints in full.
  size_t shown = bytes.size();
  while (shown > 16 && bytes[shown - 1] == 0) --shown;
  std::string s;
  // " xx" plus the terminating zero fills the four bytes.
  char b[4];
  for (size_t i = 0; i < shown; ++i) {
    std::snprintf(b, sizeof b, " %02x", bytes[i]);
    s += b;
  }
  if (shown < bytes.size()) s += " + " + std::to_string(bytes.size() - shown) + " zero bytes";
  return s;
}

// Binds a UDP socket to address:port; false with the reason on failure. No address reuse: a
// second simulator on the same address must fail, not share the datagrams.
bool BindUdp(TUdpSocket& socket, uint32_t address, uint16_t port, std::string& error) {
  // Create and Bind return an errno value, 0 on success, which is why it goes to strerror.
  if (const int e = socket.Create()) {
    error = std::string("socket: ") + std::strerror(e);
    return false;
  }
  if (const int e = socket.Bind(address, port)) {
    error = "bind " + FormatIpAddress(address) + ":" + std::to_string(port) + ": " + std::strerror(e);
    return false;
  }
  return true;
}

}  // namespace

// Texts for the codec's decode errors, shown after "ignored:" in the node log.
const char* RequestErrorText(TUdpRequestError e) {
  switch (e) {
    case TUdpRequestError::None:
      return "ok";
    case TUdpRequestError::BadTag:
      return "does not start with 00 7a";
    case TUdpRequestError::BadLength:
      return "wrong length for its type";
    case TUdpRequestError::BadByte3:
      return "block byte 3 is not 1";
    case TUdpRequestError::UnknownType:
      return "unknown DNC type";
  }
  return "?";
}

// ---- TSimUdpNode --------------------------------------------------------------------------------

TSimUdpNode::TSimUdpNode(TSimModuleBus& bus, uint32_t address, uint16_t port)
    : mBus(bus), mAddress(address), mPort(port), mForeignAddress(address ^ 0x0100) {}

TSimUdpNode::~TSimUdpNode() { Stop(); }

std::string TSimUdpNode::Name() const {
  return FormatIpAddress(mAddress) + ":" + std::to_string(mPort);
}

bool TSimUdpNode::Start(std::string& error) {
  // A running node is left as it is, so Start twice is harmless.
  if (Running()) return true;
  // The answering and the foreign address must both be loopback; the error names the own address
  // when it fails, otherwise the foreign one.
  if (!IsLoopbackAddress(mAddress) || !IsLoopbackAddress(mForeignAddress)) {
    error = "not a loopback address: " +
            FormatIpAddress(IsLoopbackAddress(mAddress) ? mForeignAddress : mAddress);
    return false;
  }
  if (!BindUdp(mSocket, mAddress, mPort, error)) return false;
  // Read back after binding, so a node asked for port 0 reports the port it got in Name().
  mPort = mSocket.LocalPort();
  // Any port will do for the foreign socket: the server checks the source address only.
  mWake = std::make_unique<TWakeEvent>();
  // On failure of the foreign bind or the wake event, Stop closes the main socket already bound,
  // leaving the node as before Start.
  if (!BindUdp(mForeignSocket, mForeignAddress, 0, error) || mWake->Fd() < 0) {
    if (mWake->Fd() < 0) error = std::string("eventfd: ") + std::strerror(errno);
    Stop();
    return false;
  }
  {
    std::lock_guard lock(mMutex);
    // The request counter starts again with each Start, so dropEvery counts from the first request
    // after it.
    mRequestCounter = 0;
  }
  mStop = false;
  mThread = std::thread([this] { Run(); });
  return true;
}

void TSimUdpNode::Stop() {
  if (mThread.joinable()) {
    // mStop is set before the signal so that the woken thread sees it; the join comes before the
    // sockets close, so Run never reads a closed descriptor, and answers still waiting in mDelayed
    // are discarded.
    mStop = true;
    mWake->Signal();
    mThread.join();
  }
  mSocket.Close();
  mForeignSocket.Close();
  mWake.reset();
  mDelayed.clear();
}

void TSimUdpNode::SetFaults(const TSimNodeFaults& faults) {
  std::lock_guard lock(mMutex);
  mFaults = faults;
  // Each node its own sequence from the same seed; xorshift needs a state other than 0.
  mRandomState = (uint64_t{faults.randomSeed} * 0x9E3779B97F4A7C15ull) ^ mAddress;
  if (mRandomState == 0) mRandomState = 1;
}

TSimNodeFaults TSimUdpNode::Faults() const {
  std::lock_guard lock(mMutex);
  return mFaults;
}

TSimNodeStats TSimUdpNode::Stats() const {
  std::lock_guard lock(mMutex);
  return mStats;
}

void TSimUdpNode::Log(const std::string& line) const {
  if (mLog) mLog(Name() + " " + line);
}

// A count of 0 means off; kSimFaultAlways fires every time and is never lowered; any other count
// fires that many times and then stops.
bool TSimUdpNode::Consume(uint32_t& count) {
  if (count == 0) return false;
  if (count != kSimFaultAlways) --count;
  return true;
}

void TSimUdpNode::Run() {
  std::array<uint8_t, 2048> buffer;
  while (!mStop) {
    // Without delayed answers the wait is endless; with some, it lasts until the earliest is due,
    // rounded up so the thread does not wake just before and spin, and never below 0.
    int timeoutMs = -1;
    if (!mDelayed.empty()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(mDelayed.begin()->first - Clock::now());
      timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int fds[2] = {mSocket.Fd(), mWake->Fd()};
    bool readable[2] = {false, false};
    WaitReadable(fds, readable, 2, timeoutMs);
    // Checked right after the wait so a Stop ends the loop before any further datagram is handled.
    if (mStop) break;
    if (readable[0]) {
      for (;;) {
        size_t n = 0;
        TUdpEndpoint from;
        // Stops when drained (EAGAIN) or at a pending error of an earlier send.
        if (mSocket.ReceiveFrom(buffer.data(), buffer.size(), n, from.address, from.port) != 0) break;
        // The length is capped at the buffer in case the reported size exceeds it.
        Handle(std::span<const uint8_t>(buffer.data(), std::min(n, buffer.size())), from);
      }
    }
    const auto now = Clock::now();
    // The earliest due answer sits at begin(), so sending stops at the first one not yet due.
    while (!mDelayed.empty() && mDelayed.begin()->first <= now) {
      Send(mDelayed.begin()->second);
      mDelayed.erase(mDelayed.begin());
    }
  }
}

void TSimUdpNode::Handle(std::span<const uint8_t> datagram, const TUdpEndpoint& from) {
  if (mLog)
    Log("<- " + Endpoint(from) + " " + std::to_string(datagram.size()) + ":" + Hex(datagram));
  TUdpRequest request;
  std::string why;
  {
    std::lock_guard lock(mMutex);
    ++mStats.received;
  }
  if (!Decode(datagram, request, why)) {
    std::lock_guard lock(mMutex);
    ++mStats.ignored;
    Log("ignored: " + why);
    return;
  }
  TDrawnFaults drawn;
  {
    std::lock_guard lock(mMutex);
    // A lost request never reaches the bus, so the module does not execute it.
    if (DrawRequestFaults(drawn)) return;
  }

  // Runs outside the node mutex; the bus takes its own lock.
  const TSimAnswer answer = mBus.Execute(request.params);

  std::vector<TOutgoing> out;
  uint32_t delayMs = 0;
  {
    std::lock_guard lock(mMutex);
    // False means nothing goes out: the module is silent or the answer was lost after the command
    // ran.
    if (!BuildAnswers(request, answer, drawn, from, out, delayMs)) return;
  }

  if (delayMs == 0) {
    for (const TOutgoing& o : out) Send(o);
  } else {
    const auto due = Clock::now() + std::chrono::milliseconds(delayMs);
    // All copies of one answer share one due time and go out from Run in order.
    for (TOutgoing& o : out) mDelayed.emplace(due, std::move(o));
  }
}

// The random fault is drawn first on every request, so the random sequence advances per request
// whatever else fires; dropNext is spent before dropEvery is looked at. With dropEvery 3, requests
// 3, 6 and 9 are lost. True only for a lost request; a lost answer still executes and is dropped
// in BuildAnswers.
bool TSimUdpNode::DrawRequestFaults(TDrawnFaults& drawn) {
  ++mStats.requests;
  ++mRequestCounter;
  drawn.random = DrawRandomFault();
  if (Consume(mFaults.dropNext))
    drawn.drop = true;
  else if (mFaults.dropEvery != 0 && mRequestCounter % mFaults.dropEvery == 0)
    drawn.drop = true;
  drawn.dropAnswer = mFaults.dropAnswers;
  if (drawn.random == TRandomFault::DropRequest || drawn.random == TRandomFault::DropAnswer) {
    drawn.drop = true;
    drawn.dropAnswer = drawn.random == TRandomFault::DropAnswer;
  }
  if (drawn.drop && !drawn.dropAnswer) {
    ++mStats.dropped;
    Log("request lost (fault)");
    return true;
  }
  return false;
}

// A set wrongLength adds lengthDelta, clamped at 0. The random fault adds or takes 1 to 3 bytes;
// if the clamp gives back the true length, as length 0 with delta -2 does, it becomes 1, so the
// length always differs.
size_t TSimUdpNode::FaultyAnswerLength(size_t length, TRandomFault random) {
  if (Consume(mFaults.wrongLength))
    return static_cast<size_t>(std::max<long>(0, static_cast<long>(length) + mFaults.lengthDelta));
  if (random != TRandomFault::WrongLength) return length;
  // 1..3 bytes more or fewer, never below 0
  const long delta = static_cast<long>(NextRandom() % 3 + 1) * (NextRandom() % 2 ? 1 : -1);
  const size_t faulty = static_cast<size_t>(std::max<long>(0, static_cast<long>(length) + delta));
  return faulty == length ? faulty + 1 : faulty;
}

bool TSimUdpNode::BuildAnswers(TUdpRequest& request, const TSimAnswer& answer,
                               const TDrawnFaults& drawn, const TUdpEndpoint& from,
                               std::vector<TOutgoing>& out, uint32_t& delayMs) {
  // Time-out and a missing module send no datagram at all, counted as silent rather than dropped.
  if (answer.status == ST_TIME_OUT || answer.status == ST_ILL_AXIS) {
    ++mStats.silent;
    Log(std::string("module does not answer (") +
        (answer.status == ST_TIME_OUT ? "time-out" : "absent") + ")");
    return false;
  }
  if (drawn.drop) {
    ++mStats.dropped;
    Log("answer lost (fault)");
    return false;
  }
  // Refusals other than these are still answered, with the module's status and data length.
  if (answer.status != ST_OK) {
    Log("module refuses with status " + std::to_string(answer.status) + ", answers " +
        std::to_string(answer.answerLength) + " data bytes");
  }
  const TRandomFault random = drawn.random;
  const size_t length = FaultyAnswerLength(answer.answerLength, random);
  // Consume runs before the random check on every answered request, so a counted fault is spent
  // even when the random fault would have caused it anyway.
  const bool wrongSequence = Consume(mFaults.wrongSequence) || random == TRandomFault::StraySequence;
  const bool foreign = Consume(mFaults.foreignSource) || random == TRandomFault::StrayForeign;
  // Random strays come before the right answer: the server must skip them.
  const bool strayFirst = mFaults.strayFirst || random == TRandomFault::StraySequence ||
                          random == TRandomFault::StrayForeign;
  // Sets bit 7 of the echoed type in the answer.
  if (mFaults.typeBit7) request.params.Type |= 0x80;
  delayMs = mFaults.delayMs;
  // Adds 1..randomDelayMs; a Delay is drawn only when randomDelayMs is set, so the modulo never
  // divides by 0.
  if (random == TRandomFault::Delay) delayMs += static_cast<uint32_t>(NextRandom() % mFaults.randomDelayMs) + 1;
  // The configured count plus 1..3 extra copies when the random fault is Duplicate.
  const uint32_t duplicates =
      mFaults.duplicates + (random == TRandomFault::Duplicate ? static_cast<uint32_t>(NextRandom() % 3) + 1 : 0);

  std::array<uint8_t, kMaxAnswerSize> bytes;
  auto make = [&](uint8_t sequence, bool fromForeign) {
    const size_t n = EncodeAnswer(request.params, request.addressByte, sequence, length, bytes);
    out.push_back({from, std::vector<uint8_t>(bytes.data(), bytes.data() + n), fromForeign});
  };
  // Flipping bit 7 gives a sequence that can never match the request's.
  const uint8_t badSequence = static_cast<uint8_t>(request.sequence ^ 0x80);
  // With a wrong sequence or foreign source the stray goes first and the right answer follows only
  // when strayFirst holds; otherwise the stray is the only answer. A foreign stray without
  // wrongSequence keeps the right sequence but leaves from the foreign socket.
  if (wrongSequence || foreign) {
    make(wrongSequence ? badSequence : request.sequence, foreign);
    if (strayFirst) make(request.sequence, false);
  } else {
    make(request.sequence, false);
  }
  // Copies of the last datagram made: the right answer when it followed a stray, otherwise the
  // stray or the single answer.
  for (uint32_t i = 0; i < duplicates; ++i) out.push_back(out.back());
  return true;
}

uint64_t TSimUdpNode::NextRandom() {
  // xorshift64: small, fast, and the same sequence for the same seed on every machine
  mRandomState ^= mRandomState << 13;
  mRandomState ^= mRandomState >> 7;
  mRandomState ^= mRandomState << 17;
  return mRandomState;
}

TSimUdpNode::TRandomFault TSimUdpNode::DrawRandomFault() {
  // With randomPercent 5, draws 0..4 of 0..99 give a fault; at 0 no random number is drawn at all.
  if (mFaults.randomPercent == 0 || NextRandom() % 100 >= mFaults.randomPercent) return TRandomFault::None;
  ++mStats.randomFaults;
  // Delays only when a longest delay is set.
  const uint64_t kinds = mFaults.randomDelayMs != 0 ? 7 : 6;
  switch (NextRandom() % kinds) {
    case 0: return TRandomFault::DropRequest;
    case 1: return TRandomFault::DropAnswer;
    case 2: return TRandomFault::Duplicate;
    case 3: return TRandomFault::StraySequence;
    case 4: return TRandomFault::StrayForeign;
    case 5: return TRandomFault::WrongLength;
    default: return TRandomFault::Delay;
  }
}

void TSimUdpNode::Send(const TOutgoing& o) {
  // Foreign answers leave from the second socket, so their source address differs from the one the
  // request went to.
  TUdpSocket& socket = o.foreign ? mForeignSocket : mSocket;
  const int error = socket.SendTo(o.bytes.data(), o.bytes.size(), o.to);
  // Statistics and log are updated under the mutex, the send itself happens outside it.
  std::lock_guard lock(mMutex);
  if (error == 0) {
    ++mStats.sent;
    if (mLog)
      Log("-> " + Endpoint(o.to) +
          (o.foreign ? " from " + FormatIpAddress(mForeignAddress) : std::string()) + " " +
          std::to_string(o.bytes.size()) + ":" + Hex(o.bytes));
  } else {
    ++mStats.sendErrors;
    Log("-> " + Endpoint(o.to) + " failed: " + std::strerror(error));
  }
}

// ---- TSimModuleNode -----------------------------------------------------------------------------

TSimModuleNode::~TSimModuleNode() { Stop(); }

// Keyed by the address byte of the Id: a second module with the same Id is refused with false, and
// bit 7 of the axis is masked off.
bool TSimModuleNode::AddModule(uint8_t id, uint8_t cnc, uint8_t axis) {
  std::lock_guard lock(mMutex);
  return mByAddress
      .emplace(ModuleAddressOfId(id), TSimNodeModule{id, cnc, static_cast<uint8_t>(axis & kAxisNumberMask)})
      .second;
}

// A copy in the map's order of address bytes, taken under the mutex.
std::vector<TSimNodeModule> TSimModuleNode::Modules() const {
  std::lock_guard lock(mMutex);
  std::vector<TSimNodeModule> v;
  for (const auto& [address, m] : mByAddress) v.push_back(m);
  return v;
}

// After the codec accepts the datagram, the address byte picks the module and its configured CNC
// and axis overwrite those in the request, so the bus executes on the module this node holds.
bool TSimModuleNode::Decode(std::span<const uint8_t> datagram, TUdpRequest& request,
                            std::string& why) {
  const TUdpRequestError e = DecodeStandardRequest(datagram, request);
  if (e != TUdpRequestError::None) {
    why = RequestErrorText(e);
    return false;
  }
  std::lock_guard lock(mMutex);
  auto it = mByAddress.find(request.addressByte);
  if (it == mByAddress.end()) {
    why = "no module at address " + std::to_string(request.addressByte) + " (Id " +
          std::to_string(IdOfModuleAddress(request.addressByte)) + ")";
    return false;
  }
  request.params.Cnc = it->second.cnc;
  request.params.Axis = it->second.axis;
  return true;
}

// ---- configuration from the host list -----------------------------------------------------------

TSimHostPlan PlanHostList(const TModuleDataBase& list) {
  // Entries are taken in file order: a repeated module number is shadowed; every first-seen number
  // goes to modules, even when not loopback; a repeated (node address, address byte) is shadowed;
  // the rest are grouped into nodes by address in order of first appearance.
  TSimHostPlan plan;
  std::set<uint16_t> numbers;
  std::set<std::pair<uint32_t, uint8_t>> addressBytes;  // (node address, Id + 2)
  for (uint16_t i = 0; i < list.GetCount(); ++i) {
    const TModuleHostEntry e = list.GetEntry(i);
    if (!numbers.insert(e.ModuleNumber).second) {
      plan.shadowed.push_back(e);
      continue;
    }
    plan.modules.push_back(e.ModuleNumber);
    if (!IsLoopbackAddress(e.IpAddress)) {
      plan.notLoopback.push_back(e);
      continue;
    }
    // The module number is already listed, so the bus gets the module even though this entry gets
    // no node.
    if (!addressBytes.emplace(e.IpAddress, ModuleAddressOfId(e.Id)).second) {
      plan.shadowed.push_back(e);
      continue;
    }
    auto node = std::find_if(plan.nodes.begin(), plan.nodes.end(),
                             [&](const TSimNodePlan& n) { return n.address == e.IpAddress; });
    if (node == plan.nodes.end())
      node = plan.nodes.insert(plan.nodes.end(), TSimNodePlan{e.IpAddress, {}});
    node->modules.push_back(
        {e.Id, CncOfModuleNumber(e.ModuleNumber), AxisOfModuleNumber(e.ModuleNumber)});
  }
  return plan;
}

std::vector<std::unique_ptr<TSimModuleNode>> CreateModuleNodes(const TSimHostPlan& plan,
                                                               TSimModuleBus& bus, uint16_t port) {
  // Every planned module is put on the bus, the not-loopback ones and those of shadowed addresses
  // too, though no node created here answers for them.
  for (uint16_t number : plan.modules)
    bus.Add(CncOfModuleNumber(number), AxisOfModuleNumber(number));
  std::vector<std::unique_ptr<TSimModuleNode>> nodes;
  for (const TSimNodePlan& p : plan.nodes) {
    // All nodes share one port and differ by address; nothing here starts them.
    auto node = std::make_unique<TSimModuleNode>(bus, p.address, port);
    for (const TSimNodeModule& m : p.modules) node->AddModule(m.id, m.cnc, m.axis);
    nodes.push_back(std::move(node));
  }
  return nodes;
}
