// The routing computer: forwards by the CNC and axis numbers the request carries.

#include "sim/routing_node.h"

TSimRoutingNode::~TSimRoutingNode() { Stop(); }

bool TSimRoutingNode::Decode(std::span<const uint8_t> datagram, TSimNodeRequest& request,
                             std::string& why) {
  const TSimRequestError e = DecodeRoutingRequest(datagram, request);
  if (e != TSimRequestError::None) {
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
