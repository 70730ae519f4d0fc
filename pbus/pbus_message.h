// The PBus message of the Profibus card's mailboxes: an 8-byte header (receiver, sender, data
// length ln, message number, answered command, error byte, command, extension) and up to 255 data
// bytes. Read and write telegrams carry an 8-byte extended header (XHdr) and, when writing, the
// DNC block: a 4-byte head and the request payload from the DNC parameters' SubType on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/dnc_record.h"

// The card's DP-RAM, offsets from its start: the device mailbox (host to card), the host
// mailbox (card to host), and the two flag bytes, read together as one 16-bit word.
constexpr uint16_t kDeviceMailbox = 0x1C00;
constexpr uint16_t kHostMailbox = 0x1D40;
constexpr uint16_t kHostMailboxData = 0x1D48;
constexpr uint16_t kDeviceFlags = 0x1FFE;  // written by the card
constexpr uint16_t kHostFlags = 0x1FFF;    // written by the host
constexpr uint32_t kPBusDpRamSize = 0x2000;

// Flag bits. A mailbox's bit is toggled by its writer to announce a message and by its reader
// to hand the mailbox back: the device mailbox is free while bit 1 of both bytes is equal, a
// message waits in the host mailbox while bit 0 differs.
constexpr uint8_t kHostMailboxBit = 0x01;
constexpr uint8_t kDeviceMailboxBit = 0x02;
constexpr uint8_t kCyclicChannelBit = 0x20;  // device flags: cyclic exchange running
constexpr uint8_t kBusResetBit = 0x40;       // host flags: bus reset request

constexpr size_t kPBusHeaderSize = 8;
constexpr size_t kPBusMaxData = 255;
constexpr size_t kPBusMessageSize = kPBusHeaderSize + kPBusMaxData;

// Header offsets.
constexpr size_t kPBusReceiver = 0;
constexpr size_t kPBusSender = 1;
constexpr size_t kPBusLn = 2;
constexpr size_t kPBusNumber = 3;
constexpr size_t kPBusAnswer = 4;
constexpr size_t kPBusError = 5;
constexpr size_t kPBusCommand = 6;
constexpr size_t kPBusExtension = 7;

// Every request goes from the host application to the card's Profibus task.
constexpr uint8_t kPBusProfibusTask = 3;
constexpr uint8_t kPBusHostApplication = 0x10;

// Command codes.
constexpr uint8_t kMsac1ReadWrite = 0x11;
constexpr uint8_t kMsac2mInitiate = 0x20;
constexpr uint8_t kMsac2mReadWrite = 0x21;
constexpr uint8_t kMsac2mClose = 0x2E;
constexpr uint8_t kMsac2mAbort = 0x2F;

// Error bytes of a confirmation that the trace names.
constexpr uint8_t kPBusConAd = 0x36;
constexpr uint8_t kPBusConNeg = 0xFF;
// Class 1: the error a read or write meets while the station is out of the cyclic exchange; a
// bus reset may bring it back.
constexpr uint8_t kPBusNoDataExchange = 0x83;

// The extended header of read and write telegrams (data bytes 0..7).
constexpr size_t kXHdrSize = 8;
constexpr size_t kXHdrStation = 0;
constexpr size_t kXHdrIndex = 2;   // u16
constexpr size_t kXHdrLength = 5;  // L: DNC block length
constexpr size_t kXHdrSlot = 6;
constexpr size_t kXHdrDirection = 7;
constexpr uint16_t kXHdrWriteIndex = 0x5F;
constexpr uint16_t kXHdrReadIndex = 0x5E;
constexpr uint8_t kXHdrSlotValue = 10;
constexpr uint8_t kXHdrWrite = 2;
constexpr uint8_t kXHdrRead = 1;

// The DNC block's head: bus address (Axis + 2), 1, DNC type, sequence byte.
constexpr size_t kDncBlockHeaderSize = 4;
// Profibus station = Axis + 3; the DNC block's bus address = Axis + 2.
constexpr uint8_t kStationOffset = 3;
constexpr uint8_t kBusAddressOffset = 2;

struct TPBusMessage {
  uint8_t Bytes[kPBusMessageSize] = {};

  uint8_t Ln() const { return Bytes[kPBusLn]; }
  uint8_t Command() const { return Bytes[kPBusCommand]; }
  uint8_t Answer() const { return Bytes[kPBusAnswer]; }
  uint8_t Error() const { return Bytes[kPBusError]; }
  uint8_t* Data() { return Bytes + kPBusHeaderSize; }
  const uint8_t* Data() const { return Bytes + kPBusHeaderSize; }
  // Header and data as the mailbox holds them.
  size_t Size() const { return kPBusHeaderSize + Ln(); }
};

// A request's header: receiver 3, sender 0x10, ln, number, answer 0, error 0, command, extension 0.
void SetPBusRequestHeader(TPBusMessage& msg, uint8_t command, uint8_t ln, uint8_t number);

// The write telegram of a DNC command: XHdr (index 0x5F, L = request length + 4, write) and the
// DNC block; ln = L + 8. False, with msg untouched, for a DNC type without a request length.
bool BuildPBusWriteRequest(TPBusMessage& msg, uint8_t command, uint8_t number, const TJ5_DRV_DNC_PARAMS& params,
                           uint8_t sequence);
// The read telegram: the XHdr alone (index 0x5E, L = response length + 4, read); ln = 8. False for
// a DNC type without a response length.
bool BuildPBusReadRequest(TPBusMessage& msg, uint8_t command, uint8_t number, const TJ5_DRV_DNC_PARAMS& params);
// A DNC block's payload of `length` bytes into the parameters from SubType on (SubType, Count,
// Data...); what does not fit Data is left out.
void PutDncPayload(TJ5_DRV_DNC_PARAMS& params, const uint8_t* payload, size_t length);
