// The class-1 server over the device library: the shared exchange, the cyclic state from the
// library's info area, the library variant's texts.

#include "pbus/pbus_class1_cifdev_server.h"

namespace {

// The write is checked like the read: a write the card refused is not a command done.
constexpr TPBusClass1Variant kCifdevVariant = {
    {"KommandoBlockSenden", nullptr, nullptr},
    {"AntwortBlockEmpfangen", nullptr, nullptr},
    "AntwortBlockEmpfangen : %i bytes received, but %i bytes expected !"};

}  // namespace

TPBusClass1CifdevServer::TPBusClass1CifdevServer(const char* programFileName, const char* dncTraceFileName,
                                                 const TCifDeviceLibrary& library, uint16_t boardNumber,
                                                 uint16_t slotCount)
    : TPBusClass1Exchange(kCifdevVariant, programFileName, dncTraceFileName, library, boardNumber, slotCount) {}

uint8_t TPBusClass1CifdevServer::CyclicChannelState() {
  uint8_t state[kCifCyclicStateSize] = {};
  const bool running = Fn().DevGetInfo(BoardNumber(), kCifInfoCyclicState, sizeof state, state) == kCifOk &&
                       state[0] == kCifCyclicRunning;
  return running ? ST_OK : ST_DEVICE_NOK;
}
