// TPBusClass2CifdevServer: the class-2 exchange of dncpbus2 (TPBusClass2Exchange) over the
// device library. It differs from TPBusClass2Server only where the way to the card shows: the
// answer wait's lines name ReceiveConfirmation, and a command refused because the library's
// board is not ready ("Hilscher CIFDEV nicht initialisiert") counts no error.
#pragma once

#include "pbus/pbus_cifdev_base_server.h"
#include "pbus/pbus_class2_server.h"

extern template class TPBusClass2Exchange<TPBusCifdevBaseServer>;

class TPBusClass2CifdevServer : public TPBusClass2Exchange<TPBusCifdevBaseServer> {
 public:
  TPBusClass2CifdevServer(const char* programFileName, const char* dncTraceFileName, const TCifDeviceLibrary& library,
                          uint16_t boardNumber, uint16_t slotCount = kPBusServerSlots);
};
