// libcifdevsim.so: the card vendor's device library without hardware. It exports the library's
// functions (pbus/cif_device_api.h) with their C calling convention and runs up to four
// simulated Profibus cards behind them: each board's card keeps its mailbox firmware
// (TSimPBusCard) on a DP-RAM of its own in memory, which the library works itself with the host's
// side of the flag handshake, polling the card while a call waits. The cards answer class-2
// connections and class-1 reads and writes of the axis modules on one module bus, with the
// seeded faults of TSimPBusFaults.
//
// Its own result codes: -1 driver not open, -2 no such board, -3 board not initialised
// (DevInitBoard), -4 argument out of range (size, offset, area, mode), -17 time-out.
//
// Set-up from the environment, read when the library is loaded and at CifSimReset:
//   CIFSIM_BOARDS   present boards, e.g. "0,2" (default "0")
//   CIFSIM_AXES     axis modules as CNC:AXIS or CNC:FIRST-LAST, comma separated (default "1:1-3")
//   CIFSIM_CNC      the CNC whose modules the cards reach (default 1); station = axis + 3
//   CIFSIM_CYCLIC   0: the cyclic exchange stands still (default 1, runs)
//   CIFSIM_FAULTS   SEED:RATE, every fault kind at RATE (0..1) on every board (default none)
//   CIFSIM_FORCE    NAME=RESULT[*COUNT],...: the next COUNT calls (default: every call) of the
//                   export NAME return RESULT and do nothing, e.g. "DevGetMessage=-5*1"
//   CIFSIM_CLOCK    "polls": one millisecond per poll of a card instead of the real clock
//
// Test hooks: the exports below (looked up like the library's own, types ending in Fn).
#pragma once

#include <cstdint>

extern "C" {

// TSimPBusFaultRates as plain C.
struct TCifSimFaultRates {
  double confirmError, closeIndication, abortIndication, strayMessage, wrongLength, slowConfirmation,
      missingConfirmation, cyclicStop;
  uint32_t slowPolls, cyclicDownPolls;
};
struct TCifSimFaultCounts {
  uint32_t confirmErrors, closes, aborts, strays, wrongLengths, slow, missing, cyclicStops;
};

// Back to the start: the environment's set-up, every board closed, no faults, no forced results.
using TCifSimResetFn = void (*)();
// One millisecond per card poll (1) or the real clock (0).
using TCifSimUsePollClockFn = void (*)(int on);
using TCifSimSetBoardPresentFn = int16_t (*)(uint16_t board, int present);
using TCifSimAddAxisFn = int16_t (*)(uint8_t cnc, uint8_t axis);
using TCifSimSetCyclicRunningFn = int16_t (*)(uint16_t board, int running);
// rates null: no faults.
using TCifSimSetFaultsFn = int16_t (*)(uint16_t board, uint32_t seed, const TCifSimFaultRates* rates);
using TCifSimInjectedFn = int16_t (*)(uint16_t board, TCifSimFaultCounts* counts);
// The next count calls (0: every call) of the export name return result and do nothing.
using TCifSimForceResultFn = int16_t (*)(const char* name, int16_t result, uint32_t count);
// The next count write confirmations carry f, EC1, EC2; the next count read confirmations
// answer one byte less than asked for.
using TCifSimFailWritesFn = int16_t (*)(uint16_t board, int count, uint8_t f, uint8_t ec1, uint8_t ec2);
using TCifSimShortenReadsFn = int16_t (*)(uint16_t board, int count);
// A message of the card's own (an indication such as the close), delivered after those waiting.
using TCifSimIndicateFn = int16_t (*)(uint16_t board, const uint8_t* message);
// The requests the card took, oldest first: their number, and one of them (header and data)
// into bytes; its size, or -4.
using TCifSimRequestCountFn = uint32_t (*)(uint16_t board);
using TCifSimRequestFn = int16_t (*)(uint16_t board, uint32_t index, uint8_t* bytes, uint16_t size);
// The 16 bytes of bus input data of a module; -2 when there is none.
using TCifSimBusInDataFn = int16_t (*)(uint8_t cnc, uint8_t axis, uint8_t* bytes);
}
