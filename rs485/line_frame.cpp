// Encoding and decoding of the RS-485 line's byte stream: DLE transparency, frames with header
// check and CRC-32 (zlib's), the receive state machine shared by the driver and the simulated line.

#include "rs485/line_frame.h"

#include <zlib.h>

#include "platform/byte_order.h"

namespace line485 {

uint32_t Crc32(const uint8_t* data, size_t count) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(count)));
}

uint8_t HeaderCheck(uint8_t address, uint8_t kind, uint8_t sequence) {
  return static_cast<uint8_t>(~(address ^ kind ^ sequence));
}

namespace {

void AppendStuffed(std::vector<uint8_t>& line, uint8_t b) {
  if (b == DLE) line.push_back(DLE);
  line.push_back(b);
}

}  // namespace

// Builds the unescaped body first so that the CRC covers head and payload as they are, not their
// escaped form. The CRC bytes are escaped along with the rest, since any of them may be DLE. For
// example, a payload byte 0x10 goes on the line as 10 10 inside the frame.
void AppendFrame(std::vector<uint8_t>& line, const TFrame& frame) {
  std::vector<uint8_t> body{frame.address, frame.kind, frame.sequence,
                            HeaderCheck(frame.address, frame.kind, frame.sequence)};
  body.insert(body.end(), frame.payload.begin(), frame.payload.end());
  uint8_t crc[kCrcSize];
  // Written with dnc::PutU32, and EndFrame reads it back with dnc::GetU32 in the same byte order.
  dnc::PutU32(crc, Crc32(body.data(), body.size()));
  body.insert(body.end(), crc, crc + kCrcSize);
  // The start and end markers are the only unescaped DLEs of a frame, so DLE STX and DLE ETX can
  // never occur inside the escaped body.
  line.push_back(DLE);
  line.push_back(STX);
  for (uint8_t b : body) AppendStuffed(line, b);
  line.push_back(DLE);
  line.push_back(ETX);
}

std::vector<uint8_t> EncodeFrame(const TFrame& frame) {
  std::vector<uint8_t> line;
  AppendFrame(line, frame);
  return line;
}

// Terminal bytes get no markers. Doubling DLE keeps a terminal 0x10 from being read as the start
// of a frame.
void AppendTerminal(std::vector<uint8_t>& line, const uint8_t* data, size_t count) {
  for (size_t i = 0; i < count; ++i) AppendStuffed(line, data[i]);
}

namespace {

// Wraps one plain stream byte for the caller.
TRxResult Terminal(uint8_t b) {
  TRxResult r;
  r.kind = TRxResult::TerminalByte;
  r.byte = b;
  return r;
}

}  // namespace

// Only builds the result; it leaves mState alone, so every caller sets the next state itself.
// errorState is the state the error is charged to in the trace, not always mState.
TRxResult TLineDecoder::Fail(TRxError error, TRxState state) {
  TRxResult r;
  r.kind = TRxResult::Error;
  r.error = error;
  r.errorState = state;
  return r;
}

// mBody still holds the last frame after EndFrame, so the count is taken only in a frame state;
// outside one the body is still cleared and 0 is returned. A pending stream DLE is dropped too, so
// it cannot pair with the first byte after the pause.
size_t TLineDecoder::Abandon() {
  const size_t n = InFrame() ? mBody.size() : 0;
  mBody.clear();
  mDiscard = false;
  if (InFrame() || mState == TRxState::StreamDle) mState = TRxState::Stream;
  return n;
}

// Returns to Stream first, so every outcome below leaves the decoder ready for the next byte. The
// checks run in order: length, then head check, then CRC. The head reaches the result only for a
// Crc error, where it has checked, so a receiver can still match address and sequence. The
// smallest valid body has 8 bytes and gives an empty payload.
TRxResult TLineDecoder::EndFrame() {
  mState = TRxState::Stream;
  if (mBody.size() < kHeadSize + kCrcSize) return Fail(TRxError::TooShort, TRxState::BodyDle);
  const uint8_t address = mBody[0], kind = mBody[1], sequence = mBody[2];
  if (mBody[3] != HeaderCheck(address, kind, sequence)) return Fail(TRxError::HeaderCheck, TRxState::BodyDle);
  // covered is everything before the CRC. For a 12-byte body, covered is 8, the CRC sits at 8..11
  // and the payload is mBody[4..8).
  const size_t covered = mBody.size() - kCrcSize;
  TRxResult r;
  r.frame.address = address;
  r.frame.kind = kind;
  r.frame.sequence = sequence;
  if (dnc::GetU32(&mBody[covered]) != Crc32(mBody.data(), covered)) {
    r.kind = TRxResult::Error;
    r.error = TRxError::Crc;
    r.errorState = TRxState::BodyDle;
    return r;
  }
  r.kind = TRxResult::Frame;
  r.frame.payload.assign(mBody.begin() + kHeadSize, mBody.begin() + static_cast<std::ptrdiff_t>(covered));
  return r;
}

// Returns Nothing for markers and stored body bytes, TerminalByte for stream data, and Frame or
// Error when a frame ends or is found broken. A default-constructed TRxResult is Nothing.
TRxResult TLineDecoder::Feed(uint8_t b) {
  switch (mState) {
    case TRxState::Stream:
      if (b == DLE) {
        mState = TRxState::StreamDle;
        return {};
      }
      return Terminal(b);
    case TRxState::StreamDle:
      mState = TRxState::Stream;
      // A doubled DLE in the stream is one terminal 0x10.
      if (b == DLE) return Terminal(DLE);
      if (b == STX) {
        mBody.clear();
        mDiscard = false;
        mState = TRxState::Body;
        return {};
      }
      // Any other byte after a lone stream DLE is reported once and dropped; the state is already
      // back at Stream.
      return Fail(TRxError::BadEscape, TRxState::StreamDle);
    case TRxState::Body:
      if (b == DLE) {
        mState = TRxState::BodyDle;
        return {};
      }
      break;
    case TRxState::BodyDle:
      if (b == ETX) {
        // A frame already reported as broken ends silently at its DLE ETX. Only a frame that kept
        // all its bytes is checked.
        if (!mDiscard) return EndFrame();
        mDiscard = false;
        mState = TRxState::Stream;
        return {};
      }
      if (b == STX) {
        // The line lost the end of the last frame; this one starts afresh.
        const bool reported = mDiscard;
        mBody.clear();
        mDiscard = false;
        mState = TRxState::Body;
        // A broken frame that was already reported gets no second error for its lost end.
        if (reported) return {};
        return Fail(TRxError::Broken, TRxState::BodyDle);
      }
      // Every byte after a body DLE other than ETX and STX returns to Body. A second DLE is an
      // escaped 0x10 and falls through to be stored.
      mState = TRxState::Body;
      if (b != DLE) {
        // The rest of this frame is lost; it ends at its DLE ETX.
        if (mDiscard) return {};
        mDiscard = true;
        return Fail(TRxError::BadEscape, TRxState::BodyDle);
      }
      break;
  }
  // The bytes of a broken frame are dropped until its end. kMaxBody is 4 + 256 + 4 = 264, so the
  // 265th byte reports TooLong once, and mDiscard swallows the rest.
  if (mDiscard) return {};
  if (mBody.size() >= kMaxBody) {
    mDiscard = true;
    return Fail(TRxError::TooLong, TRxState::Body);
  }
  mBody.push_back(b);
  return {};
}

}  // namespace line485
