// CUdpServerThread: the service's datagrams and what each does to the converter's terminal.

#include "usb/udp_server_thread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <sstream>

#include "usb/usb_server.h"

using namespace usbsvc;

namespace {

// Reverses the four bytes: a value read as 0x0100A8C0 comes out as 0xC0A80001, the order the
// networks are stored in.
uint32_t HostOrder(uint32_t networkOrder) { return __builtin_bswap32(networkOrder); }

bool ParseDottedQuad(const std::string& text, uint32_t& hostOrder) {
  unsigned a, b, c, d;
  char extra;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  hostOrder = (a << 24) | (b << 16) | (c << 8) | d;
  return true;
}

}  // namespace

bool TUdpServiceNetworks::Parse(const std::string& text) {
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::istringstream in(spaced);
  // Entries collect here and replace mNetworks only once all of them have parsed, so a failing
  // entry leaves the old list; text with no entries yields an empty list, which serves every
  // sender.
  std::vector<TNetwork> networks;
  for (std::string entry; in >> entry;) {
    const size_t slash = entry.find('/');
    uint32_t address = 0;
    // Without a slash, find returns npos and substr takes the whole entry.
    if (!ParseDottedQuad(entry.substr(0, slash), address)) return false;
    unsigned bits = 32;
    if (slash != std::string::npos) {
      const std::string prefix = entry.substr(slash + 1);
      char* end = nullptr;
      const unsigned long n = std::strtoul(prefix.c_str(), &end, 10);
      // An empty prefix, trailing characters or more than 32 bits refuse the whole text.
      if (prefix.empty() || *end != '\0' || n > 32) return false;
      bits = static_cast<unsigned>(n);
    }
    // Shifting a 32-bit value by 32 is undefined, so a /0 prefix gets its zero mask directly; /24
    // gives 0xFFFFFF00.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    networks.push_back({address & mask, mask});
  }
  mNetworks = std::move(networks);
  return true;
}

bool TUdpServiceNetworks::Serves(uint32_t address) const {
  if (mNetworks.empty()) return true;
  // Incoming addresses are in network order while the list holds host order.
  const uint32_t host = HostOrder(address);
  return std::any_of(mNetworks.begin(), mNetworks.end(),
                     [host](const TNetwork& n) { return (host & n.mask) == n.address; });
}

CUdpServerThread::CUdpServerThread(uint16_t port, const char* identity, TUsbServer& server, CLofileBase* log,
                                   uint32_t bindAddress, TUdpServiceNetworks networks)
    : CUdpReceiveThread(port, kReceiveWaitMs, log, bindAddress), mServer(server), mNetworks(std::move(networks)) {
  // strncpy copies at most kIdentitySize bytes, and mIdentity has one zeroed byte more, so the
  // text stays terminated even when it is cut.
  if (identity) std::strncpy(mIdentity, identity, kIdentitySize);
  // Called last, so the loop cannot reach DataReceived before mServer, mNetworks and mIdentity are
  // set.
  Resume();
}

CUdpServerThread::~CUdpServerThread() {
  // The loop is stopped here, while this class's members still exist; the base destructor would
  // stop it only after they were destroyed, while DataReceived might still be using them.
  Terminate();
  WaitFor();
  // The reader must not send the stream through a service that is gone.
  mServer.SetTerminalDestination(0, 0, nullptr);
}

void CUdpServerThread::DataReceived(const uint8_t* data, size_t length, uint16_t sourcePort, uint32_t sourceAddress) {
  // The network filter runs before anything is decoded, and a dropped datagram gets no answer.
  if (!mNetworks.Serves(sourceAddress)) {
    if (InitExit()) {
      mpLog->ipPrintf(sourceAddress, "UDP-Telegramm von Port 0x%04x aus einem nicht bedienten Netz verworfen.",
                      sourcePort);
    }
    return;
  }
  THeader header;
  // Fails only below kMinRequestSize (10) bytes; the exact length for each message type is checked
  // further on.
  if (!DecodeHeader(std::span<const uint8_t>(data, length), header)) {
    mpLog->ipPrintf(sourceAddress, "UDP-Telegramm mit falscher Länge %u von Port 0x%04x empfangen.",
                    static_cast<unsigned>(length), sourcePort);
    return;
  }
  switch (header.msgType) {
    case kMsgServer: ServerMessage(header, length, sourcePort, sourceAddress); break;
    case kMsgTerminal: TerminalMessage(data, length, sourcePort, sourceAddress); break;
    default:
      mpLog->ipPrintf(sourceAddress, "UDP-Telegramm mit falschem MsgType %i von Port 0x%04x empfangen.",
                      static_cast<int>(header.msgType), sourcePort);
  }
}

void CUdpServerThread::ServerMessage(const THeader& header, size_t length, uint16_t sourcePort,
                                     uint32_t sourceAddress) {
  // Exactly 142 bytes: 14 of header and 128 of identity field.
  if (length != kServerMessageSize) {
    mpLog->ipPrintf(sourceAddress, "Server Kommando mit falscher Länge %u von Port 0x%04x empfangen.",
                    static_cast<unsigned>(length), sourcePort);
    return;
  }
  // Bytes 14.. carry the identity for a ping and nothing (zeros) otherwise: no earlier answer
  // shows through.
  std::memset(mAnswer, 0, sizeof mAnswer);
  switch (header.command) {
    case kCmdLogin:
    case kCmdLogout:
      if (InitExit()) {
        mpLog->ipPrintf(sourceAddress, "Server Kommando %s von Port 0x%04x empfangen. OkCnt = %u.",
                        header.command == kCmdLogin ? "LOGIN" : "LOGOUT", sourcePort, header.okCnt);
      }
      // The answer echoes the request's header unchanged, OkCnt included.
      EncodeServerMessage(header, nullptr, mAnswer);
      break;
    case kCmdPing:
      if (ClientServerData()) {
        mpLog->ipPrintf(sourceAddress, "Server Kommando E_SERVERCMD_PING empfangen. OkCnt = %u.", header.okCnt);
      }
      EncodeServerMessage(header, mIdentity, mAnswer);
      break;
    default:
      mpLog->ipPrintf(sourceAddress, "Server Kommando vom falschen Typ %i von Port 0x%04x empfangen.",
                      static_cast<int>(header.command), sourcePort);
      // An unknown command gets no answer.
      return;
  }
  // The answer goes to the port named in the request, at the sender's address, not back to the
  // source port.
  if (SendData(mAnswer, kServerMessageSize, header.replyPort, sourceAddress)) {
    if (ClientServerData()) mpLog->ipPrintf(sourceAddress, "Server Antwort an Port 0x%04x gesendet.", header.replyPort);
  } else {
    mpLog->ipPrintf(sourceAddress, "Fehler beim Senden der Server Antwort  an Port 0x%04x.", header.replyPort);
  }
}

void CUdpServerThread::TerminalMessage(const uint8_t* data, size_t length, uint16_t sourcePort,
                                       uint32_t sourceAddress) {
  // Exactly 259 bytes: header, a 4-byte parameter, then the count byte at 18 and 240 characters
  // from 19.
  if (length != kTerminalMessageSize) {
    mpLog->ipPrintf(sourceAddress, "Terminal Kommando mit falscher Länge %u von Port 0x%04x empfangen.",
                    static_cast<unsigned>(length), sourcePort);
    return;
  }
  TTerminalRequest request;
  // request.chars points into the receive buffer and can be used only during this call.
  DecodeTerminalRequest(std::span<const uint8_t, kTerminalMessageSize>(data, kTerminalMessageSize), request);
  TTerminalAnswer answer;
  answer.header = request.header;
  answer.parameter = request.parameter;
  const uint32_t okCnt = request.header.okCnt;
  switch (request.header.command) {
    case kTermStart:
      if (ClientServerData()) {
        mpLog->ipPrintf(sourceAddress, "Terminal Start Kommando empfangen. Stream Port = 0x%04x, OkCnt = %u.",
                        request.streamPort, okCnt);
      }
      // From here on the reader sends converter output to this sender's address at the stream
      // port; a false return answers kResultNoConverter.
      answer.result =
          mServer.SetTerminalDestination(sourceAddress, request.streamPort, this) ? kResultOk : kResultNoConverter;
      break;
    case kTermStop:
      // Answered with kResultOk whether or not a stream was running.
      mServer.SetTerminalDestination(0, 0, nullptr);
      answer.result = kResultOk;
      if (ClientServerData()) mpLog->ipPrintf(sourceAddress, "Terminal Stop Kommando empfangen. OkCnt = %u.", okCnt);
      break;
    case kTermRead: {
      uint16_t count = 0;
      // count is not put into the answer: readCount stays 0, and the characters reach the client
      // through the stream.
      answer.result = mServer.ReadTerminal(count) ? kResultOk : kResultNoConverter;
      answer.readCount = 0;  // the characters go out as the stream
      if (ClientServerData()) {
        mpLog->ipPrintf(sourceAddress, "Terminal Read Kommando hat %i Zeichen gelesen. OkCnt = %u.", 0, okCnt);
      }
      break;
    }
    case kTermWrite:
      if (ClientServerData()) {
        mpLog->ipPrintf(sourceAddress, "Terminal Write Kommando mit %i Zeichen empfangen. OkCnt = %u.",
                        static_cast<int>(request.count), okCnt);
      }
      // A count beyond what the message carries is refused, not read past the datagram.
      if (request.count > kTerminalCharsMax) {
        mpLog->ipPrintf(sourceAddress, "Terminal Write Kommando mit %i Zeichen abgewiesen (max. %i).",
                        static_cast<int>(request.count), static_cast<int>(kTerminalCharsMax));
        answer.result = kResultWriteFailed;
      } else {
        // Only counts up to 240 reach WriteTerminal, so the characters end at the datagram's last
        // byte: 19 + 240 = 259.
        answer.result = mServer.WriteTerminal(request.chars, request.count) ? kResultOk : kResultWriteFailed;
      }
      break;
    default:
      mpLog->ipPrintf(sourceAddress, "Server Kommando vom falschen Typ %i von Port 0x%04x empfangen.",
                      static_cast<int>(request.header.command), sourcePort);
      return;
  }
  // mAnswer is sized for the 260-byte terminal answer, the larger of the two kinds, so server
  // answers fit as well.
  EncodeTerminalAnswer(answer, mAnswer);
  if (SendData(mAnswer, kTerminalAnswerSize, request.header.replyPort, sourceAddress)) {
    if (ClientServerData()) {
      mpLog->ipPrintf(sourceAddress, "Terminal Antwort an Port 0x%04x gesendet.", request.header.replyPort);
    }
  } else {
    mpLog->ipPrintf(sourceAddress, "Fehler beim Senden der Terminal Antwort  an Port 0x%04x.", request.header.replyPort);
  }
}
