// The bytes on the RS-485 line (docs/rs485-line-protocol.md): a transparent stream in which DLE
// (0x10) escapes. Terminal bytes travel as they are, a DLE doubled; a frame is DLE STX, its body
// with every DLE doubled, DLE ETX. Body: address, kind, sequence, header check, payload, CRC-32
// (little-endian, over address to payload). TLineDecoder takes the stream byte by byte on either
// end of the line and tells terminal bytes, whole frames and broken frames apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace line485 {

constexpr uint8_t DLE = 0x10, STX = 0x02, ETX = 0x03;

// Frame kinds.
constexpr uint8_t kRequest = 'Q';       // driver -> module: one DNC block
constexpr uint8_t kAnswer = 'A';        // module -> driver: the answer to it
constexpr uint8_t kAck = 0x06;          // a request taken (module) or an answer taken (driver)
constexpr uint8_t kNak = 0x15;          // a request that arrived broken
constexpr uint8_t kDncMode = 'D';       // driver -> all: DNC mode, modules keep their terminals quiet
constexpr uint8_t kTerminalMode = 'T';  // driver -> all: terminal mode, the addressed module's terminal on the line

constexpr uint8_t kBroadcast = 0;   // address of the mode frames
constexpr uint8_t kFirstModule = 2;  // bus address = axis + 2

constexpr size_t kHeadSize = 4;     // address, kind, sequence, header check
constexpr size_t kCrcSize = 4;
constexpr size_t kMaxPayload = 256;
constexpr size_t kMaxBody = kHeadSize + kMaxPayload + kCrcSize;

// Request payload: DNC type, driver flag, then the request data from SubType on.
constexpr size_t kRequestHead = 2;
// Answer payload: status, answering axis, DNC type, then (status 0 only) the answer data.
constexpr size_t kAnswerHead = 3;

struct TFrame {
  uint8_t address = 0;
  uint8_t kind = 0;
  uint8_t sequence = 0;
  std::vector<uint8_t> payload;
};

uint32_t Crc32(const uint8_t* data, size_t count);
uint8_t HeaderCheck(uint8_t address, uint8_t kind, uint8_t sequence);

// Appends the frame as it goes on the line; the payload must be within kMaxPayload.
void AppendFrame(std::vector<uint8_t>& line, const TFrame& frame);
std::vector<uint8_t> EncodeFrame(const TFrame& frame);
// Appends terminal bytes as they go on the line.
void AppendTerminal(std::vector<uint8_t>& line, const uint8_t* data, size_t count);

// Receive states, as the driver trace shows them (RxSwitch).
enum class TRxState : uint8_t { Stream = 0, StreamDle = 1, Body = 2, BodyDle = 3 };

enum class TRxError : uint8_t {
  None,
  BadEscape,    // DLE followed by a byte that means nothing there
  TooLong,      // a body beyond kMaxBody
  TooShort,     // a body without room for head and CRC
  HeaderCheck,  // the head does not match its check: nothing in it can be trusted
  Crc,          // a sound head, a body that does not match its CRC
  Broken,       // a new frame began before the last one ended, or the line paused inside one
};

struct TRxResult {
  enum Kind : uint8_t { Nothing, TerminalByte, Frame, Error } kind = Nothing;
  uint8_t byte = 0;          // TerminalByte
  TRxError error = TRxError::None;
  TRxState errorState = TRxState::Stream;  // Error: the state the decoder was in
  TFrame frame;              // Frame; for a Crc error its head (address, kind, sequence)
};

class TLineDecoder {
 public:
  TRxResult Feed(uint8_t byte);
  TRxState State() const { return mState; }
  bool InFrame() const { return mState == TRxState::Body || mState == TRxState::BodyDle; }
  // Drops an unfinished frame (the line paused inside it); the bytes it held.
  size_t Abandon();

 private:
  TRxResult EndFrame();
  TRxResult Fail(TRxError error, TRxState state);

  TRxState mState = TRxState::Stream;
  bool mDiscard = false;  // the frame broke: its bytes go until its DLE ETX
  std::vector<uint8_t> mBody;
};

}  // namespace line485
