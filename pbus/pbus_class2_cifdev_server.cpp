// The class-2 server over the device library: the shared exchange with its own answer-wait lines.

#include "pbus/pbus_class2_cifdev_server.h"

namespace {

// The wait's lines name ReceiveConfirmation. The last field being false means a command refused
// with status 7 (the board is not ready) does not count as an error in DNC_Command.
constexpr TPBusClass2Variant kCifdevVariant = {
    "ReceiveConfirmation : MSAC2M_Close empfangen ! Verbindung wurde geschlossen.",
    "ReceiveConfirmation : Unerwarteten MSAC2M_Close empfangen ! Verbindung wurde geschlossen.",
    "ReceiveConfirmation : MSAC2M_Abort empfangen !",
    "ReceiveConfirmation : MSAC2M_Abort empfangen :",
    "ReceiveConfirmation : TimeOut !",
    false};

}  // namespace

// The library and board number are passed on after the variant, unchanged, toward
// TPBusCifdevBaseServer.
TPBusClass2CifdevServer::TPBusClass2CifdevServer(const char* programFileName, const char* dncTraceFileName,
                                                 const TCifDeviceLibrary& library, uint16_t boardNumber,
                                                 uint16_t slotCount)
    : TPBusClass2Exchange(kCifdevVariant, programFileName, dncTraceFileName, library, boardNumber, slotCount) {}
