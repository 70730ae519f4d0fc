// The commands of dncctl that take several records: text to the terminal, reading system memory
// and the system load. They submit through a function, so that tests can play the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "client/dncctl_records.h"

namespace dncctl {

// Submits a record and replaces it by the answer; a DncClientResult.
using Submitter = std::function<int(Record&)>;

// Every record sent and its answer, in order, for the trace entries.
struct Exchanged {
  Record sent;
  Record answer;
};

// Terminal Out, one record per 272 bytes, until a status is not Ok.
struct TextResult {
  int client = 0;          // DNC_CLIENT_OK, or the failure that ended the transfer
  uint8_t status = ST_OK;  // of the last record answered
  size_t sent = 0;         // bytes the server reported as handled
  std::vector<Exchanged> records;
};
TextResult SendTerminalText(Target t, std::string_view text, const Submitter& submit);

// GetSysBlock in pieces of kSysPiece bytes until all is read or a status is not Ok.
struct ReadResult {
  int client = 0;
  uint8_t status = ST_OK;
  uint64_t failedAddress = 0;  // of the piece whose status was not Ok
  std::vector<uint8_t> bytes;  // what was read before
};
ReadResult ReadSysMemory(Target t, uint32_t address, uint64_t count, const Submitter& submit);

// InitSysLoad (with the axis list, if any), StartSysLoad after an InitSysLoad answered Ok,
// SendSysBlock per kSysPiece bytes of the image at address + offset, stopping at the first block
// whose status is not Ok, then ExitSysLoad, which is sent also after a failed InitSysLoad,
// StartSysLoad or block, so that the axes leave the system-loader mode.
// A client failure ends everything at once.
struct SysLoadResult {
  int client = 0;
  uint8_t status = ST_OK;  // the first status that was not Ok: Init-, StartSysLoad, a block, ExitSysLoad
  uint8_t initStatus = ST_OK;
  uint8_t startStatus = ST_OK;
  uint8_t blockStatus = ST_OK;
  uint8_t exitStatus = ST_OK;
  uint64_t failedAddress = 0;  // of the block whose status was not Ok
  size_t sent = 0;             // bytes of blocks answered Ok
  size_t blocks = 0;
  std::vector<uint8_t> list;  // the axis list of the ExitSysLoad answer, bit 7 = failed
  std::vector<Exchanged> steps;  // InitSysLoad, StartSysLoad (if sent) and ExitSysLoad
};
// progress(bytes sent) after each block answered Ok.
SysLoadResult RunSysLoad(Target t, std::span<const uint8_t> image, uint32_t address, std::span<const uint8_t> axes,
                         bool reset, const Submitter& submit, const std::function<void(size_t)>& progress);

}  // namespace dncctl
