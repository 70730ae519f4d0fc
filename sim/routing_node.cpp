// The routing computer: reads the 256-byte routing request with the server's codec and forwards
// it by the CNC and axis numbers it carries.

#include "sim/routing_node.h"

TSimRoutingNode::~TSimRoutingNode() { Stop(); }

bool TSimRoutingNode::Decode(std::span<const uint8_t> datagram, TUdpRequest& request,
                             std::string& why) {
  const TUdpRequestError e = DecodeRoutingRequest(datagram, request);
  if (e != TUdpRequestError::None) {
    why = RequestErrorText(e);
    return false;
  }
  // A module that is missing is not behind this router at all; an absent one is merely silent.
  if (!mBus.Find(request.params.Cnc, request.params.Axis)) {
    why = "no module " + FormatModuleName(ModuleNumberOf(request.params.Cnc, request.params.Axis));
    return false;
  }
  return true;
}
