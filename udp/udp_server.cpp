// The UDP exchange. Foreign datagrams must stay harmless: only an answer from the right address
// with the right sequence number is copied into the client's block (receiving straight into the
// block would let any stray datagram overwrite it), a datagram too short to carry a sequence
// number counts as stray, an empty datagram is a datagram and not a time-out, and one longer than
// the receive buffer is judged by its full length.

#include "udp/udp_server.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "platform/file_io.h"
#include "platform/registry.h"
#include "platform/registry_settings.h"

namespace {

// The sequence counter shared by every server object in the program run; it starts at 1, and
// DNC_Command stores its successor through a uint8_t cast, so 255 is followed by 0.
std::atomic<uint8_t> gSequence{1};

// Keeps the path up to and including the last '/', so a file name can be appended directly, e.g.
// "/opt/dnc/dncudp" gives "/opt/dnc/"; a null path or one without '/' gives an empty string.
std::string DirectoryOf(const char* programFileName) {
  if (!programFileName) return std::string();
  const std::string path = programFileName;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Address in bits 0..31, port in bits 32..47, mode in bit 48, the layout Routing() unpacks; e.g.
// mode on, port 0x1234, address 0x7F000001 gives 0x000112347F000001.
uint64_t PackRouting(bool mode, uint32_t address, uint16_t port) {
  return static_cast<uint64_t>(address) | (static_cast<uint64_t>(port) << 32) |
         (static_cast<uint64_t>(mode ? 1 : 0) << 48);
}

}  // namespace

// DNC_Command advances the counter once per command, after all its attempts, so every repeat of
// one command carries the same number.
uint8_t TUdpServer::SequenceNumber() { return gSequence.load(); }

TUdpServer::TUdpServer(const char* programFileName, const char* registryKey,
                       const char* dncTraceFileName, const TUdpLinkOptions& link)
    : TFieldBusServer(kUdpServerName, kUdpServerSlots, programFileName, dncTraceFileName),
      mProgramDirectory(DirectoryOf(programFileName)),
      mRegistryKey(registryKey && registryKey[0] ? registryKey : std::string(kServerKeyBase) + kUdpServerName),
      mModulePort(link.ModulePort),
      mUdpTrace(programFileName ? TraceFileDirectory(programFileName) : std::string()) {
  mpSocket = link.Socket ? link.Socket() : std::make_unique<TKdUdpSocket>(link.LocalPort, link.LocalAddress);
  mHostFileName = mProgramDirectory + kDefaultHostFileName;
  // The defaults go in before ReadRegistry, which starts from Routing() and replaces only the
  // values it finds.
  SetRouting({false, kLoopbackAddress, kDefaultRoutingPort});
  ReadRegistry();
  try {
    // The list is built after ReadRegistry, so it loads the host file the registry names; its
    // constructor fills mLoadResult.
    mpModuleList.store(new TModuleDataBase(mHostFileName.c_str(), mLoadResult));
    mLoadFailedSection = mpModuleList.load()->GetFailedSection();
  } catch (...) {
    mLoadResult = LOAD_EXCEPTION;  // no list: every command then ends with Undef
  }
}

namespace {
// The error_code overload makes a filesystem error count as a missing file instead of throwing; an
// empty name is never looked up.
bool FileExists(const std::string& name) {
  std::error_code error;
  return !name.empty() && std::filesystem::exists(name, error);
}
}  // namespace

TUdpServer::~TUdpServer() {
  mpSocket.reset();
  // exchange nulls the shared pointer before the list is deleted.
  delete mpModuleList.exchange(nullptr);
  mUdpTraceOn.store(false);
  mUdpTrace.StopTrace();
}

int16_t TUdpServer::Init() {
  const int16_t result = TFieldBusServer::Init();
  if (result != INIT_OK) return result;
  // Settings first: a key that cannot be read leaves every other value at its default.
  if (!mSettingsError.empty()) return kInitSettingsUnreadable;
  // A failed load result n gives 10 + n, e.g. 3 gives 13; the checks run in order and the first
  // failure decides.
  if (mLoadResult != LOAD_OK) return static_cast<int16_t>(kInitLoadResultBase + mLoadResult);
  // A missing file loads as an empty list: every command would end with IllAxis.
  if (!Routing().Mode && !FileExists(mHostFileName)) return kInitNoHostFile;
  // Only an open error counts here; a null socket passes Init and is caught by DNC_Command.
  if (mpSocket && !mpSocket->OpenError().empty()) return kInitSocketFailed;
  return INIT_OK;
}

// Gathers every failure Init checks, not just the first, joined as "A; B"; the missing-file reason
// appears only after a good load, because a failed load already names the file. Nothing failed
// gives an empty string.
std::string TUdpServer::InitFailureReason() const {
  std::vector<std::string> reasons;
  if (!mSettingsError.empty()) reasons.push_back(mSettingsError);
  if (mLoadResult != LOAD_OK) {
    reasons.push_back("host file " + mHostFileName + " does not load: " + ModuleLoadResultText(mLoadResult) +
                      (mLoadFailedSection.empty() ? std::string() : " (section [" + mLoadFailedSection + "])"));
  } else if (!Routing().Mode && !FileExists(mHostFileName)) {
    reasons.push_back("host file " + mHostFileName + " does not exist (registry value " + kRegHostFileName +
                      " under HKLM\\" + mRegistryKey + ")");
  }
  if (mpSocket && !mpSocket->OpenError().empty()) reasons.push_back(mpSocket->OpenError());
  std::string text;
  for (const std::string& r : reasons) text += (text.empty() ? "" : "; ") + r;
  return text;
}

// One atomic load, so mode, address and port all come from the same SetRouting.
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
  // The address text as stored, not the resolved address, so the dialog shows what was entered.
  routingAddressText = mRoutingAddressText;
  routingPort = r.Port;
}

// Values of another type than the one expected are passed over, so a mistyped value leaves the
// default instead of stopping the server.
void TUdpServer::ReadRegistry() {
  TRegistrySettings reg;
  if (const LONG rc = reg.OpenKeyReadOnly(mRegistryKey); rc != ERROR_SUCCESS) {
    // No key yet is a fresh installation with defaults; any other failure is not.
    if (rc != ERROR_FILE_NOT_FOUND) {
      mSettingsError = "the settings under HKLM\\" + mRegistryKey + " cannot be read: " + RegErrorText(rc) +
                       " (registry store " + RegistryRoot() + ")";
    }
    return;
  }
  // Starting from the current routing means a missing or mistyped value keeps what the constructor
  // set.
  TRouting routing = Routing();
  std::string text;
  uint32_t value = 0;
  if (reg.ReadStringValue(kRegHostFileName, text)) mHostFileName = text;
  if (reg.ReadDwordValue(kRegDncTimeOut, value)) mDncTimeOut = value;
  if (reg.ReadDwordValue(kRegEnableRoutingMode, value)) routing.Mode = value != 0;
  if (reg.ReadStringValue(kRegRoutingDestIp, text)) {
    mRoutingAddressText = text;
    uint32_t address = 0;
    // A text that does not resolve is still kept for the dialog, while the numeric address stays
    // as it was.
    if (LookupHostAddress(text, address)) routing.Address = address;
  }
  // Only the low 16 bits are kept: a DWORD of 70000 becomes port 4464.
  if (reg.ReadDwordValue(kRegRoutingDestPort, value)) routing.Port = static_cast<uint16_t>(value);
  SetRouting(routing);
}

void TUdpServer::SaveRegistry(bool routingMode, uint16_t routingPort) {
  // Mode, address and port go live together, once the address is resolved.
  TRouting routing{routingMode, kLoopbackAddress, routingPort};
  // A text that does not resolve routes to loopback.
  if (!LookupHostAddress(mRoutingAddressText, routing.Address)) routing.Address = kLoopbackAddress;
  SetRouting(routing);
  TRegistrySettings reg;
  // The new routing is already live here, so a key that cannot be opened still changes the running
  // routing, though nothing reaches the registry.
  if (reg.OpenKey(mRegistryKey, true) != ERROR_SUCCESS) return;
  // This writes the current mHostFileName; ApplySettings writes its new name afterwards with
  // WriteHostFileName.
  reg.WriteString(kRegHostFileName, mHostFileName);
  reg.WriteDword(kRegDncTimeOut, mDncTimeOut);
  reg.WriteDword(kRegEnableRoutingMode, routing.Mode ? 1 : 0);
  reg.WriteString(kRegRoutingDestIp, mRoutingAddressText);
  reg.WriteDword(kRegRoutingDestPort, routing.Port);
}

bool TUdpServer::WriteHostFileName(const std::string& name) {
  TRegistrySettings reg;
  // True only when the key opened and the value was written.
  return reg.OpenKey(mRegistryKey, true) == ERROR_SUCCESS && reg.WriteString(kRegHostFileName, name) == ERROR_SUCCESS;
}

bool TUdpServer::ApplySettings(const char* hostFileName, bool routingMode, const char* routingAddressText,
                               uint16_t routingPort) {
  const std::string newHostFile = hostFileName ? hostFileName : "";
  // The text is set before SaveRegistry, which resolves it.
  mRoutingAddressText = routingAddressText ? routingAddressText : "";
  RgisterServer();
  SaveRegistry(routingMode, routingPort);
  // Coming after SaveRegistry, this write leaves the new name in the registry; its result alone
  // decides the written part of the return value.
  const bool written = WriteHostFileName(newHostFile);
  mHostFileName = newHostFile;
  int loadResult = LOAD_OK;
  // An existing list reloads in place from the new file; a new list is built only when none
  // exists, for instance after the constructor threw.
  if (TModuleDataBase* list = mpModuleList.load()) {
    loadResult = list->LoadHostFile(newHostFile.c_str());
  } else {
    try {
      mpModuleList.store(new TModuleDataBase(newHostFile.c_str(), loadResult));
    } catch (...) {
      loadResult = LOAD_EXCEPTION;
    }
  }
  // A failed write or load still leaves the new name in mHostFileName.
  return written && loadResult == LOAD_OK;
}

bool TUdpServer::StartUdpTrace() {
  const bool started = mUdpTrace.StartTrace();
  // The flag follows the start result, so Tracing() is true only while the trace file opened.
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
  // An unknown type is counted in Commands but not in Errors, which only failed exchanges raise.
  if (!expected) {
    if (Tracing()) mUdpTrace.TraceStr(kTraceUnknownCommand);
    return ST_ILL_CMD;
  }

  const TRouting routing = Routing();
  uint32_t destination = routing.Address;
  uint16_t port = routing.Port;
  uint8_t moduleAddress = 0;
  // Standard mode sends to the node the host list gives for the module, on the module port;
  // routing mode sends every command to the routing address and port.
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
    // Standard mode writes the module address, marker and sequence into the client's block before
    // the request is encoded.
    block[blk::Axis] = moduleAddress;
    block[blk::Marker] = kRequestMarker;
    block[blk::Sequence] = sequence;
    length = EncodeStandardRequest(params, moduleAddress, sequence, mSendBuffer);
    // Only standard mode honours the no-repeat control byte.
    if (params.Control == kControlNoRepeat) repeats = 0;
  }

  uint8_t result = ST_TIME_OUT;
  uint32_t attempts = 0;
  // With repeats at 2 the loop makes up to three attempts and stops at the first ST_OK; repeats 0
  // gives one attempt.
  do {
    ++attempts;
    result = Attempt(params, length, destination, sequence, *expected);
  } while (result != ST_OK && attempts <= repeats);

  // Counts the extra attempts: success on the third adds 2.
  Repeats.fetch_add(attempts - 1, std::memory_order_relaxed);
  if (result != ST_OK) Errors.fetch_add(1, std::memory_order_relaxed);
  // The next number is stored whether the exchange succeeded or not.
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
    // The unsigned difference stays correct across a tick counter wrap; once the deadline has
    // passed, e.g. 1200 ms elapsed against 1000, the wait passed to Receive is 0.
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
    // received can exceed the buffer; only the held bytes are inspected or decoded, but the final
    // length test uses received.
    const size_t held = std::min(received, sizeof mReceiveBuffer);
    const std::optional<uint8_t> answerSequence = AnswerSequence(mReceiveBuffer, held);
    // Wrong source, wrong sequence or no sequence at all: the datagram is traced and the wait goes
    // on with what remains of the deadline.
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
    // The answer is decoded even when its length is wrong, so the block holds it along with
    // ST_ILL_LEN.
    DecodeAnswer(mReceiveBuffer, held, params);
    // Exact equality: an answer shorter or longer than expected gives ST_ILL_LEN.
    return received == expected ? ST_OK : ST_ILL_LEN;
  }
}
