// The datagrams of the USB server's UDP service for remote terminals: the request header, the
// server messages (login, logout, ping with the server's identity text) and the terminal messages
// (start and stop of the stream, read, write), with their answers. Little-endian throughout;
// every field is encoded and decoded here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace usbsvc {

constexpr uint16_t kServicePort = 0x3602;

constexpr size_t kMinRequestSize = 10;       // reply port, MsgType, OkCnt
constexpr size_t kHeaderSize = 14;           // and the command
constexpr size_t kServerMessageSize = 142;   // request and answer alike
constexpr size_t kTerminalMessageSize = 259;
constexpr size_t kTerminalAnswerSize = 260;
constexpr size_t kIdentitySize = 128;        // at offset 14 of a ping's answer
constexpr size_t kTerminalCharsMax = 240;    // a write's characters, a read's answer

enum : int32_t { kMsgTerminal = 1, kMsgServer = 2 };
enum : int32_t { kCmdLogin = 1, kCmdLogout = 2, kCmdPing = 127 };
enum : int32_t { kTermStart = 0, kTermStop = 1, kTermRead = 2, kTermWrite = 3 };
enum : uint8_t { kResultOk = 0, kResultWriteFailed = 2, kResultNoConverter = 7 };

struct THeader {
  uint16_t replyPort = 0;
  int32_t msgType = 0;
  uint32_t okCnt = 0;
  int32_t command = 0;
};

// The header of a request of at least kMinRequestSize bytes; the command is 0 when the datagram
// is too short to hold it.
bool DecodeHeader(std::span<const uint8_t> datagram, THeader& header);
void EncodeHeader(const THeader& header, uint8_t* out);

// A server message or its answer (kServerMessageSize bytes). identity: a ping's text, cut to
// kIdentitySize bytes, NUL-padded; null leaves bytes 14.. as they are in out.
void EncodeServerMessage(const THeader& header, const char* identity, uint8_t* out);
// The identity text of a ping's answer (up to the first NUL or all 128 bytes).
std::string DecodeIdentity(std::span<const uint8_t, kServerMessageSize> answer);

// A terminal request (kTerminalMessageSize bytes, zero-filled). Start carries the stream port at
// offset 18; write the character count at 18 and the characters from 19.
struct TTerminalRequest {
  THeader header;
  int32_t parameter = 0;
  uint16_t streamPort = 0;   // start
  uint8_t count = 0;         // write: as the count byte says, up to 255
  const uint8_t* chars = nullptr;
};
void EncodeTerminalRequest(const TTerminalRequest& request, uint8_t* out);
// parameter, stream port and write count of a terminal message; chars points into the datagram.
void DecodeTerminalRequest(std::span<const uint8_t, kTerminalMessageSize> datagram, TTerminalRequest& request);

// A terminal answer (kTerminalAnswerSize bytes).
struct TTerminalAnswer {
  THeader header;
  int32_t parameter = 0;
  uint8_t result = 0;
  uint8_t readCount = 0;
  uint8_t chars[kTerminalCharsMax] = {};
};
void EncodeTerminalAnswer(const TTerminalAnswer& answer, uint8_t* out);
bool DecodeTerminalAnswer(std::span<const uint8_t> datagram, TTerminalAnswer& answer);

}  // namespace usbsvc
