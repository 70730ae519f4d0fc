// TRemoteTerminal: the client's side of the USB server's UDP service. It logs in, pings (the
// server's identity text), starts the terminal stream to a port of its own, writes characters to
// the CNC's serial line, stops the stream and logs out. Each request waits for the answer with its
// OkCnt and is sent again when none comes. Stream blocks are the converter's raw output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/udp_socket.h"
#include "usb/udp_service_protocol.h"

class TRemoteTerminal {
 public:
  enum TResult : int { kOk = 0, kNoAnswer = -1, kSocketError = -2 };
  static constexpr int kAttempts = 3;

  // address: the server's (network order), port its service port.
  TRemoteTerminal(uint32_t address, uint16_t port, uint32_t answerWaitMs);
  // Opens the answer and the stream sockets (streamPort 0: the system chooses); 0 or the error.
  int Open(uint16_t streamPort = 0);
  uint16_t StreamPort() const { return mStream.LocalPort(); }
  int StreamFd() const { return mStream.Fd(); }

  // Server messages: kOk, or kNoAnswer after kAttempts tries.
  int Login();
  int Logout();
  int Ping(std::string& identity);
  // Terminal messages: the answer's result byte (0, 2, 7), or kNoAnswer.
  int Start();
  int Stop();
  int Write(const uint8_t* chars, size_t count);  // in messages of up to 240 characters
  // A stream block waiting now (empty when none came within waitMs).
  std::vector<uint8_t> ReceiveStream(int waitMs);

 private:
  int ServerMessage(int32_t command, std::string* identity);
  int TerminalMessage(usbsvc::TTerminalRequest& request);
  // Sends request and waits for the answer of that OkCnt and size; true with it in answer.
  bool Exchange(const uint8_t* request, size_t length, size_t answerSize, std::vector<uint8_t>& answer);

  uint32_t mAddress;
  uint16_t mPort;
  uint32_t mAnswerWaitMs;
  uint32_t mOkCnt = 1;
  TUdpSocket mAnswers;
  TUdpSocket mStream;
};
