// The UDP exchange. Foreign datagrams must stay harmless: only an answer from the right address
// with the right sequence number is copied into the client's block (receiving straight into the
// block would let any stray datagram overwrite it), a datagram too short to carry a sequence
// number counts as stray, an empty datagram is a datagram and not a time-out, and one longer than
// the receive buffer is judged by its full length.

#include "udp/udp_server.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/registry.h"

namespace {

std::atomic<uint8_t> gSequence{1};

std::string DirectoryOf(const char* programFileName) {
  if (!programFileName) return std::string();
  const std::string path = programFileName;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Values of another type than the one expected are passed over, so a mistyped value leaves the
// default instead of stopping the server.
bool QueryString(HKEY key, const char* name, std::string& text) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::vector<uint8_t> data(size + 1, 0);
  DWORD got = size;
  if (RegQueryValueExA(key, name, nullptr, &type, data.data(), &got) != ERROR_SUCCESS) return false;
  text.assign(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), got));
  return true;
}

bool QueryDword(HKEY key, const char* name, uint32_t& value) {
  DWORD type = 0, size = 4;
  uint8_t data[4] = {};
  if (RegQueryValueExA(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) return false;
  if (type != REG_DWORD || size != 4) return false;
  value = dnc::GetU32(data);
  return true;
}

LONG SetString(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

LONG SetDword(HKEY key, const char* name, uint32_t value) {
  uint8_t data[4];
  dnc::PutU32(data, value);
  return RegSetValueExA(key, name, 0, REG_DWORD, data, 4);
}

uint64_t PackRouting(bool mode, uint32_t address, uint16_t port) {
  return static_cast<uint64_t>(address) | (static_cast<uint64_t>(port) << 32) |
         (static_cast<uint64_t>(mode ? 1 : 0) << 48);
}

}  // namespace

uint8_t TUdpServer::SequenceNumber() { return gSequence.load(); }

TUdpServer::TUdpServer(const char* programFileName, const char* registryKey,
                       const char* dncTraceFileName, const TUdpLinkOptions& link)
    : TFieldBusServer(kUdpServerName, kUdpServerSlots, programFileName, dncTraceFileName),
      mProgramDirectory(DirectoryOf(programFileName)),
      mRegistryKey(registryKey && registryKey[0] ? registryKey : std::string(kServerKeyBase) + kUdpServerName),
      mModulePort(link.ModulePort),
      mUdpTrace(mProgramDirectory) {
  mpSocket = link.Socket ? link.Socket() : std::make_unique<TKdUdpSocket>(link.LocalPort, link.LocalAddress);
  mHostFileName = mProgramDirectory + kDefaultHostFileName;
  SetRouting({false, kLoopbackAddress, kDefaultRoutingPort});
  ReadRegistry();
  try {
    mpModuleList.store(new TModuleDataBase(mHostFileName.c_str(), mLoadResult));
  } catch (...) {
    mLoadResult = LOAD_EXCEPTION;  // no list: every command then ends with Undef
  }
}

TUdpServer::~TUdpServer() {
  mpSocket.reset();
  delete mpModuleList.exchange(nullptr);
  mUdpTraceOn.store(false);
  mUdpTrace.StopTrace();
}

int16_t TUdpServer::Init() {
  const int16_t result = TFieldBusServer::Init();
  if (result != INIT_OK) return result;
  if (mLoadResult == LOAD_OK) return INIT_OK;
  return static_cast<int16_t>(kInitLoadResultBase + mLoadResult);
}

TUdpServer::TRouting TUdpServer::Routing() const {
  const uint64_t v = mRouting.load();
  return {((v >> 48) & 1) != 0, static_cast<uint32_t>(v), static_cast<uint16_t>(v >> 32)};
}

void TUdpServer::SetRouting(const TRouting& r) { mRouting.store(PackRouting(r.Mode, r.Address, r.Port)); }

uint32_t TUdpServer::GetRoutingAddress() const { return Routing().Address; }
bool TUdpServer::GetRoutingMode() const { return Routing().Mode; }
uint16_t TUdpServer::GetRoutingPort() const { return Routing().Port; }

void TUdpServer::GetRoutingSettings(bool& routingMode, std::string& routingAddressText,
                                    uint16_t& routingPort) const {
  const TRouting r = Routing();
  routingMode = r.Mode;
  routingAddressText = mRoutingAddressText;
  routingPort = r.Port;
}

void TUdpServer::ReadRegistry() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, mRegistryKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  TRouting routing = Routing();
  std::string text;
  uint32_t value = 0;
  if (QueryString(key, kRegHostFileName, text)) mHostFileName = text;
  if (QueryDword(key, kRegDncTimeOut, value)) mDncTimeOut = value;
  if (QueryDword(key, kRegEnableRoutingMode, value)) routing.Mode = value != 0;
  if (QueryString(key, kRegRoutingDestIp, text)) {
    mRoutingAddressText = text;
    uint32_t address = 0;
    if (LookupHostAddress(text, address)) routing.Address = address;
  }
  if (QueryDword(key, kRegRoutingDestPort, value)) routing.Port = static_cast<uint16_t>(value);
  RegCloseKey(key);
  SetRouting(routing);
}

void TUdpServer::SaveRegistry(bool routingMode, uint16_t routingPort) {
  // Mode, address and port go live together, once the address is resolved.
  TRouting routing{routingMode, kLoopbackAddress, routingPort};
  if (!LookupHostAddress(mRoutingAddressText, routing.Address)) routing.Address = kLoopbackAddress;
  SetRouting(routing);
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, mRegistryKey.c_str(), &key) != ERROR_SUCCESS) return;
  SetString(key, kRegHostFileName, mHostFileName);
  SetDword(key, kRegDncTimeOut, mDncTimeOut);
  SetDword(key, kRegEnableRoutingMode, routing.Mode ? 1 : 0);
  SetString(key, kRegRoutingDestIp, mRoutingAddressText);
  SetDword(key, kRegRoutingDestPort, routing.Port);
  RegCloseKey(key);
}

bool TUdpServer::WriteHostFileName(const std::string& name) {
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, mRegistryKey.c_str(), &key) != ERROR_SUCCESS) return false;
  const bool ok = SetString(key, kRegHostFileName, name) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool TUdpServer::ApplySettings(const char* hostFileName, bool routingMode, const char* routingAddressText,
                               uint16_t routingPort) {
  const std::string newHostFile = hostFileName ? hostFileName : "";
  mRoutingAddressText = routingAddressText ? routingAddressText : "";
  RgisterServer();
  SaveRegistry(routingMode, routingPort);
  const bool written = WriteHostFileName(newHostFile);
  mHostFileName = newHostFile;
  int loadResult = LOAD_OK;
  if (TModuleDataBase* list = mpModuleList.load()) {
    loadResult = list->LoadHostFile(newHostFile.c_str());
  } else {
    try {
      mpModuleList.store(new TModuleDataBase(newHostFile.c_str(), loadResult));
    } catch (...) {
      loadResult = LOAD_EXCEPTION;
    }
  }
  return written && loadResult == LOAD_OK;
}

bool TUdpServer::StartUdpTrace() {
  const bool started = mUdpTrace.StartTrace();
  mUdpTraceOn.store(started);
  return started;
}

void TUdpServer::StopUdpTrace() {
  mUdpTraceOn.store(false);
  mUdpTrace.StopTrace();
}

uint8_t TUdpServer::DNC_Command(TJ5_DRV_DNC_PARAMS& params) {
  if (!mpSocket) return ST_UNDEF;
  // The module nodes have no terminal mode to switch; the client need not know.
  if (params.Type == LadeFunktion && params.SubType == F_Set_Terminal_Mode) return ST_OK;
  Commands.fetch_add(1, std::memory_order_relaxed);

  TModuleDataBase* list = mpModuleList.load();
  if (!list) {
    if (Tracing()) mUdpTrace.TraceStr(kTraceNoModuleList);
    return ST_UNDEF;
  }
  const std::optional<size_t> expected = ExpectedAnswerSize(params.Type);
  if (!expected) {
    if (Tracing()) mUdpTrace.TraceStr(kTraceUnknownCommand);
    return ST_ILL_CMD;
  }

  const TRouting routing = Routing();
  uint32_t destination = routing.Address;
  uint16_t port = routing.Port;
  uint8_t moduleAddress = 0;
  if (!routing.Mode) {
    const uint16_t number = ModuleNumberOf(params.Cnc, params.Axis);
    uint8_t id = 0;
    if (!list->FindModule(number, destination, id)) {
      if (Tracing()) mUdpTrace.TraceModuleError(number);
      return ST_ILL_AXIS;
    }
    moduleAddress = ModuleAddressOfId(id);
    port = mModulePort;
  }

  if (Tracing()) mUdpTrace.IncCycCnt();
  mpSocket->SetDestination(destination, port);

  const uint8_t sequence = gSequence.load();
  uint8_t* block = reinterpret_cast<uint8_t*>(&params);
  size_t length;
  uint8_t repeats = kUdpRepeats;
  if (routing.Mode) {
    length = EncodeRoutingRequest(params, sequence, mSendBuffer);
  } else {
    block[blk::Axis] = moduleAddress;
    block[blk::Marker] = kRequestMarker;
    block[blk::Sequence] = sequence;
    length = EncodeStandardRequest(params, moduleAddress, sequence, mSendBuffer);
    if (params.Control == kControlNoRepeat) repeats = 0;
  }

  uint8_t result = ST_TIME_OUT;
  uint32_t attempts = 0;
  do {
    ++attempts;
    result = Attempt(params, length, destination, sequence, *expected);
  } while (result != ST_OK && attempts <= repeats);

  Repeats.fetch_add(attempts - 1, std::memory_order_relaxed);
  if (result != ST_OK) Errors.fetch_add(1, std::memory_order_relaxed);
  gSequence.store(static_cast<uint8_t>(sequence + 1));
  return result;
}

uint8_t TUdpServer::Attempt(TJ5_DRV_DNC_PARAMS& params, size_t length, uint32_t destination,
                            uint8_t sequence, size_t expected) {
  if (Tracing()) mUdpTrace.Kommando(FormatIpAddress(destination).c_str(), static_cast<int>(length), mSendBuffer);
  if (!mpSocket->Send(mSendBuffer, length)) {
    if (Tracing()) mUdpTrace.TraceStr(kTraceSendError);
    return ST_TIME_OUT;
  }
  // One deadline for the attempt: stray datagrams do not extend it.
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD elapsed = GetTickCount() - start;
    const DWORD left = elapsed >= mDncTimeOut ? 0 : mDncTimeOut - elapsed;
    size_t received = 0;
    uint32_t source = 0;
    const TUdpReceive r =
        mpSocket->Receive(mReceiveBuffer, sizeof mReceiveBuffer, received, left, source);
    if (r == TUdpReceive::Failed) {
      if (Tracing()) mUdpTrace.TraceStr(kTraceReceiveError);
      return ST_TIME_OUT;
    }
    if (r == TUdpReceive::TimedOut) {
      if (Tracing()) mUdpTrace.TraceStr(kTraceNoAnswer);
      return ST_TIME_OUT;
    }
    const size_t held = std::min(received, sizeof mReceiveBuffer);
    const std::optional<uint8_t> answerSequence = AnswerSequence(mReceiveBuffer, held);
    if (source != destination || !answerSequence || *answerSequence != sequence) {
      if (Tracing()) {
        mUdpTrace.WrongResponseReceiced(FormatIpAddress(source).c_str(), static_cast<int>(received),
                                        mReceiveBuffer);
      }
      continue;
    }
    if (Tracing()) {
      mUdpTrace.ResponseReceived(FormatIpAddress(source).c_str(), static_cast<int>(received),
                                 static_cast<int>(expected), mReceiveBuffer);
    }
    DecodeAnswer(mReceiveBuffer, held, params);
    return received == expected ? ST_OK : ST_ILL_LEN;
  }
}
