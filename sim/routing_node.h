// TSimRoutingNode: the routing computer of the UDP link, simulated. The server sends every
// request to it in the 256-byte routing format, which carries the client's CNC and axis numbers;
// the routing node executes it on the module of that (CNC, axis & 0x7F) on the bus and answers
// from its own address. Faults work as on a module node (module_node.h).
#pragma once

#include "sim/module_node.h"

class TSimRoutingNode : public TSimUdpNode {
 public:
  explicit TSimRoutingNode(TSimModuleBus& bus, uint16_t port = kDefaultRoutingPort,
                           uint32_t address = kLoopbackAddress)
      : TSimUdpNode(bus, address, port) {}
  ~TSimRoutingNode() override;

 protected:
  bool Decode(std::span<const uint8_t> datagram, TUdpRequest& request,
              std::string& why) override;
};
