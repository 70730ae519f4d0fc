// TSimScriptedUdpSocket: a stand-in for the UDP server's socket with no port behind it. It keeps
// every datagram the server sends and answers each Receive with the next entry of a script (a
// datagram from some address, or a failed receive); with the script used up, Receive reports a
// time-out at once. Tests and the fuzzer drive the server's answer checks, repeats and traces
// through it without a network and without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "udp/kd_udp_socket.h"

struct TSimScriptedReceive {
  bool fails = false;            // Receive fails instead of delivering
  uint32_t source = 0;           // sender's address, as in the host list
  std::vector<uint8_t> bytes;    // the whole datagram, which may exceed the server's buffer
};

struct TSimSentDatagram {
  uint32_t address;
  uint16_t port;
  std::vector<uint8_t> bytes;
};

class TSimScriptedUdpSocket : public TKdUdpSocket {
 public:
  TSimScriptedUdpSocket() = default;

  bool SetDestination(uint32_t address, uint16_t port) override;
  // Recorded; false (nothing recorded) while sends are set to fail.
  bool Send(const uint8_t* buffer, size_t length) override;
  TUdpReceive Receive(uint8_t* buffer, size_t capacity, size_t& length, uint32_t timeOutMs,
                      uint32_t& sourceAddress, uint16_t* sourcePort = nullptr) override;

  void Push(TSimScriptedReceive entry) { mScript.push_back(std::move(entry)); }
  size_t Pending() const { return mScript.size(); }
  void SetSendsFail(bool fail) { mSendsFail = fail; }
  const std::vector<TSimSentDatagram>& Sent() const { return mSent; }
  // Forgets the script and what was sent.
  void Reset();

 private:
  uint32_t mAddress = 0;
  uint16_t mPort = 0;
  bool mSendsFail = false;
  std::deque<TSimScriptedReceive> mScript;
  std::vector<TSimSentDatagram> mSent;
};
