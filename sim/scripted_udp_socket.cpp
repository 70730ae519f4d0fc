// TSimScriptedUdpSocket: stands in for the UDP server's socket; it records what the server sends
// and answers each receive from its script, so tests and the fuzzer need no network.

#include "sim/scripted_udp_socket.h"

#include <algorithm>
#include <cstring>

bool TSimScriptedUdpSocket::SetDestination(uint32_t address, uint16_t port) {
  mAddress = address;
  mPort = port;
  return true;
}

bool TSimScriptedUdpSocket::Send(const uint8_t* buffer, size_t length) {
  if (mSendsFail) return false;
  mSent.push_back(TSimSentDatagram{mAddress, mPort, std::vector<uint8_t>(buffer, buffer + length)});
  return true;
}

TUdpReceive TSimScriptedUdpSocket::Receive(uint8_t* buffer, size_t capacity, size_t& length,
                                           uint32_t /*timeOutMs*/, uint32_t& sourceAddress,
                                           uint16_t* sourcePort) {
  length = 0;
  if (mScript.empty()) return TUdpReceive::TimedOut;
  TSimScriptedReceive next = std::move(mScript.front());
  mScript.pop_front();
  if (next.fails) return TUdpReceive::Failed;
  // As a datagram socket does: the buffer takes what fits, the length tells the whole.
  if (!next.bytes.empty()) std::memcpy(buffer, next.bytes.data(), std::min(capacity, next.bytes.size()));
  length = next.bytes.size();
  sourceAddress = next.source;
  if (sourcePort) *sourcePort = 0;
  return TUdpReceive::Datagram;
}

void TSimScriptedUdpSocket::Reset() {
  mScript.clear();
  mSent.clear();
  mSendsFail = false;
}
