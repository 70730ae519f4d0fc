// TPBusClass1CifdevServer: the class-1 exchange of dncpbus1 (TPBusClass1Exchange) over the
// device library. Where the way to the card shows: the cyclic exchange is asked for with
// DevGetInfo, a request or confirmation that does not get through is traced by SendRequest and
// ReceiveConfirmation alone, the length line is its own, and there is no bus-reset question.
#pragma once

#include "pbus/pbus_cifdev_base_server.h"
#include "pbus/pbus_class1_server.h"

extern template class TPBusClass1Exchange<TPBusCifdevBaseServer>;

class TPBusClass1CifdevServer : public TPBusClass1Exchange<TPBusCifdevBaseServer> {
 public:
  TPBusClass1CifdevServer(const char* programFileName, const char* dncTraceFileName, const TCifDeviceLibrary& library,
                          uint16_t boardNumber, uint16_t slotCount = kPBusServerSlots);

 protected:
  // DevGetInfo's cyclic state: 0 while it runs, else 8 (also when the call fails).
  uint8_t CyclicChannelState() override;
};
