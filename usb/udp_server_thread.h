// CUdpServerThread: the USB server's UDP service for remote terminals. It answers the server
// messages (login, logout, ping with the identity text) and runs the CNC's serial terminal for a
// remote client: start and stop of the stream of raw converter output to the client's stream
// port, read, and write of characters to the serial line. Malformed datagrams are logged with
// their sender and never answered. Datagrams from outside the served networks are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "usb/udp_receive_thread.h"
#include "usb/udp_service_protocol.h"

class TUsbServer;

// Which senders the service serves: IPv4 networks as address and prefix length (addresses in
// network order); none listed serves every sender.
class TUdpServiceNetworks {
 public:
  // "a.b.c.d/n" or "a.b.c.d" entries separated by commas or blanks; false (and nothing served
  // changed) when an entry does not parse.
  bool Parse(const std::string& text);
  bool Serves(uint32_t address) const;
  bool Empty() const { return mNetworks.empty(); }

 private:
  struct TNetwork {
    uint32_t address;  // host order
    uint32_t mask;
  };
  std::vector<TNetwork> mNetworks;
};

class CUdpServerThread : public CUdpReceiveThread {
 public:
  static constexpr uint32_t kReceiveWaitMs = 500;

  // bindAddress 0: every address of the host. The thread runs once the socket is bound.
  CUdpServerThread(uint16_t port, const char* identity, TUsbServer& server, CLofileBase* log, uint32_t bindAddress = 0,
                   TUdpServiceNetworks networks = {});
  ~CUdpServerThread() override;

 protected:
  void DataReceived(const uint8_t* data, size_t length, uint16_t sourcePort, uint32_t sourceAddress) override;

 private:
  void ServerMessage(const usbsvc::THeader& header, size_t length, uint16_t sourcePort, uint32_t sourceAddress);
  void TerminalMessage(const uint8_t* data, size_t length, uint16_t sourcePort, uint32_t sourceAddress);
  bool ClientServerData() { return mpLog->doTrace(CLofileBase::cLogClientServerComm); }
  bool InitExit() { return mpLog->doTrace(CLofileBase::cLogInitExit); }

  TUsbServer& mServer;
  TUdpServiceNetworks mNetworks;
  char mIdentity[usbsvc::kIdentitySize + 1] = {};
  uint8_t mAnswer[usbsvc::kTerminalAnswerSize] = {};  // reused for every answer
};
