// TRemoteTerminal: the UDP service's requests, one answer each.

#include "usb/remote_terminal.h"

#include <algorithm>
#include <chrono>

using namespace usbsvc;

TRemoteTerminal::TRemoteTerminal(uint32_t address, uint16_t port, uint32_t answerWaitMs)
    : mAddress(address), mPort(port), mAnswerWaitMs(answerWaitMs) {}

// The answer socket's system-chosen port is sent in each request as the reply port. If it fails,
// the stream socket is not opened.
int TRemoteTerminal::Open(uint16_t streamPort) {
  if (const int e = mAnswers.Open(0, 0)) return e;
  return mStream.Open(0, streamPort);
}

int TRemoteTerminal::Login() { return ServerMessage(kCmdLogin, nullptr); }
int TRemoteTerminal::Logout() { return ServerMessage(kCmdLogout, nullptr); }
int TRemoteTerminal::Ping(std::string& identity) { return ServerMessage(kCmdPing, &identity); }

int TRemoteTerminal::ServerMessage(int32_t command, std::string* identity) {
  uint8_t request[kServerMessageSize] = {};
  // Each new request takes the next OkCnt. Exchange resends the same bytes, so retries keep it,
  // and late answers to older requests fail the match.
  EncodeServerMessage({mAnswers.LocalPort(), kMsgServer, mOkCnt++, command}, nullptr, request);
  std::vector<uint8_t> answer;
  if (!Exchange(request, sizeof request, kServerMessageSize, answer)) return kNoAnswer;
  // Exchange only accepts answers of exactly kServerMessageSize, so the span covers the whole
  // answer.
  if (identity) *identity = DecodeIdentity(std::span<const uint8_t, kServerMessageSize>(answer.data(), kServerMessageSize));
  return kOk;
}

int TRemoteTerminal::Start() {
  TTerminalRequest request;
  request.header.command = kTermStart;
  // The stream port tells the server where to send the converter's blocks.
  request.streamPort = mStream.LocalPort();
  return TerminalMessage(request);
}

int TRemoteTerminal::Stop() {
  TTerminalRequest request;
  request.header.command = kTermStop;
  return TerminalMessage(request);
}

int TRemoteTerminal::Write(const uint8_t* chars, size_t count) {
  // For example, 500 characters go as 240, 240 and 20. The loop stops at the first result other
  // than ok, after earlier parts were already sent. Count 0 still sends one empty write.
  do {
    const size_t n = std::min(count, kTerminalCharsMax);
    TTerminalRequest request;
    request.header.command = kTermWrite;
    request.count = static_cast<uint8_t>(n);
    request.chars = chars;
    const int result = TerminalMessage(request);
    if (result != kResultOk) return result;
    chars += n;
    count -= n;
  } while (count > 0);
  return kResultOk;
}

int TRemoteTerminal::TerminalMessage(TTerminalRequest& request) {
  request.header.replyPort = mAnswers.LocalPort();
  request.header.msgType = kMsgTerminal;
  request.header.okCnt = mOkCnt++;
  uint8_t bytes[kTerminalMessageSize];
  EncodeTerminalRequest(request, bytes);
  std::vector<uint8_t> answer;
  if (!Exchange(bytes, sizeof bytes, kTerminalAnswerSize, answer)) return kNoAnswer;
  TTerminalAnswer decoded;
  DecodeTerminalAnswer(answer, decoded);
  return decoded.result;
}

bool TRemoteTerminal::Exchange(const uint8_t* request, size_t length, size_t answerSize, std::vector<uint8_t>& answer) {
  THeader sent;
  // The request is decoded again to get the fields an answer must echo.
  DecodeHeader(std::span<const uint8_t>(request, length), sent);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A send error ends the exchange at once, without further attempts.
    if (mAnswers.SendTo(request, length, mAddress, mPort) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mAnswerWaitMs);
    for (;;) {
      // The time left is recomputed on each pass, so ignored datagrams do not extend the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !mAnswers.WaitReadable(static_cast<int>(left.count()))) break;
      // The buffer is one byte larger than a terminal answer, so an oversized datagram fails the
      // size match instead of fitting.
      uint8_t buffer[kTerminalAnswerSize + 1];
      size_t n = 0;
      uint32_t from = 0;
      uint16_t port = 0;
      // A failed receive is skipped and the wait goes on.
      if (mAnswers.ReceiveFrom(buffer, sizeof buffer, n, from, port) != 0) continue;
      THeader got;
      // An answer to an earlier try of another request, or from someone else: not this one.
      if (from != mAddress || n != answerSize || !DecodeHeader(std::span<const uint8_t>(buffer, n), got) ||
          got.okCnt != sent.okCnt || got.command != sent.command || got.msgType != sent.msgType) {
        continue;
      }
      answer.assign(buffer, buffer + n);
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> TRemoteTerminal::ReceiveStream(int waitMs) {
  if (!mStream.WaitReadable(waitMs)) return {};
  uint8_t buffer[4096];
  size_t n = 0;
  uint32_t from = 0;
  uint16_t port = 0;
  // Blocks from any other address, and receive errors, give an empty result.
  if (mStream.ReceiveFrom(buffer, sizeof buffer, n, from, port) != 0 || from != mAddress) return {};
  return std::vector<uint8_t>(buffer, buffer + std::min(n, sizeof buffer));
}
