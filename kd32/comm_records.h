// The serial-port records of the Win32 comm calls (DCB, COMMTIMEOUTS, COMSTAT, COMMPROP,
// COMMCONFIG) as client programs pass them: byte-exact little-endian layouts, decoded into and
// encoded from plain structs here and nowhere else. Also the parser of BuildCommDCB's text.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace kd32 {

constexpr DWORD kDcbSize = 28;
constexpr DWORD kCommTimeoutsSize = 20;
constexpr DWORD kComStatSize = 12;
constexpr DWORD kCommPropSize = 64;
constexpr DWORD kCommConfigSize = 52;

// DCB values.
constexpr uint8_t NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
constexpr uint8_t ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;
constexpr uint8_t DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2;
constexpr uint8_t RTS_CONTROL_DISABLE = 0, RTS_CONTROL_ENABLE = 1, RTS_CONTROL_HANDSHAKE = 2,
                  RTS_CONTROL_TOGGLE = 3;

struct TDcb {
  DWORD BaudRate = 0;
  bool fBinary = true;
  bool fParity = false;
  bool fOutxCtsFlow = false;
  bool fOutxDsrFlow = false;
  uint8_t fDtrControl = DTR_CONTROL_ENABLE;
  bool fDsrSensitivity = false;
  bool fTXContinueOnXoff = false;
  bool fOutX = false;
  bool fInX = false;
  bool fErrorChar = false;
  bool fNull = false;
  uint8_t fRtsControl = RTS_CONTROL_ENABLE;
  bool fAbortOnError = false;
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  uint8_t ByteSize = 8;
  uint8_t Parity = NOPARITY;
  uint8_t StopBits = ONESTOPBIT;
  char XonChar = 0x11;
  char XoffChar = 0x13;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  bool operator==(const TDcb&) const = default;
};

struct TCommTimeouts {
  DWORD ReadIntervalTimeout = 0;
  DWORD ReadTotalTimeoutMultiplier = 0;
  DWORD ReadTotalTimeoutConstant = 0;
  DWORD WriteTotalTimeoutMultiplier = 0;
  DWORD WriteTotalTimeoutConstant = 0;
  bool operator==(const TCommTimeouts&) const = default;
};

struct TComStat {
  bool fCtsHold = false;
  bool fDsrHold = false;
  bool fRlsdHold = false;
  bool fXoffHold = false;
  bool fXoffSent = false;
  bool fEof = false;
  bool fTxim = false;
  DWORD cbInQue = 0;
  DWORD cbOutQue = 0;
};

struct TCommProp {
  uint16_t wPacketLength = kCommPropSize;
  uint16_t wPacketVersion = 2;
  DWORD dwServiceMask = 0;
  DWORD dwMaxTxQueue = 0;
  DWORD dwMaxRxQueue = 0;
  DWORD dwMaxBaud = 0;
  DWORD dwProvSubType = 0;
  DWORD dwProvCapabilities = 0;
  DWORD dwSettableParams = 0;
  DWORD dwSettableBaud = 0;
  uint16_t wSettableData = 0;
  uint16_t wSettableStopParity = 0;
  DWORD dwCurrentTxQueue = 0;
  DWORD dwCurrentRxQueue = 0;
};

struct TCommConfig {
  DWORD dwSize = kCommConfigSize;
  uint16_t wVersion = 1;
  TDcb dcb;
  DWORD dwProviderSubType = 0;
  DWORD dwProviderOffset = 0;
  DWORD dwProviderSize = 0;
};

TDcb DecodeDcb(const uint8_t* p);
void EncodeDcb(const TDcb& d, uint8_t* p);
TCommTimeouts DecodeCommTimeouts(const uint8_t* p);
void EncodeCommTimeouts(const TCommTimeouts& t, uint8_t* p);
void EncodeComStat(const TComStat& s, uint8_t* p);
void EncodeCommProp(const TCommProp& c, uint8_t* p);
TCommConfig DecodeCommConfig(const uint8_t* p);
void EncodeCommConfig(const TCommConfig& c, uint8_t* p);

// Applies a device-control text to dcb: "baud=1200 parity=N data=8 stop=1 ..." or the older
// "1200,n,8,1[,x|p]", either after an optional "COMn:". Only the fields the text names change
// (and fBinary is set), except as the older form defines. False, dcb untouched, on any error.
bool BuildDcb(const char* text, TDcb* dcb);

}  // namespace kd32
