// TFieldBusServer: the executor shared by the transports whose only primitive is the DNC
// telegram. It decodes every client command into DNC commands (terminal I/O, handles, operating
// mode handshakes and system loading with axis lists and flash waits), keeps the statistics the
// transport counts and feeds the DNC trace. A transport implements DNC_Command and little else.
#pragma once

#include <atomic>
#include <string>
#include <cstdint>
#include <vector>

#include "core/dnc_server.h"

class TDncTraceLog;

class TFieldBusServer : public TDncServer {
 public:
  TFieldBusServer(const char* serverName, uint16_t slotCount, const char* programPath,
                  const char* traceFileName);
  ~TFieldBusServer() override;

  void ExecuteCommand(TJ5_DRIVER_CMD& cmd) override;
  bool GetStatistic(KD_DNC_STAT_PARS& stat) override;
  bool StartTrace(uint32_t mode) override;  // replaces a running trace (which writes its end line)
  bool StopTrace() override;
  // Called once after at least one axis was switched into the system-loader mode.
  virtual void WaitAfterModeChange();

  bool IsTraceActive() const { return mpTrace != nullptr; }
  // Why the last StartTrace failed: the trace file and the reason; empty after a start that worked.
  std::string TraceFailure() const { return mTraceFailure; }
  // The stored axis list of a running system load (bit 7 of an entry: that axis failed).
  const std::vector<uint8_t>& AxisList() const { return mAxisList; }

  static constexpr uint32_t kStartTraceMode = 0xFFFF;
  static constexpr uint32_t kModeChangePauseMs = 2000;
  static constexpr uint32_t kFlashTimeOutMs = 5000;
  static constexpr uint32_t kEmptyTerminalPauseMs = 50;
  static constexpr size_t kSysChunk = 128;
  static constexpr uint16_t kTerminalHandle = 124;
  static constexpr uint8_t kAxisFailed = 0x80;

 protected:
  // Counted by the transport's DNC_Command; read without a lock (independent 32-bit values).
  std::atomic<uint32_t> Commands{0};
  std::atomic<uint32_t> Repeats{0};
  std::atomic<uint32_t> Errors{0};

  // The DNC trace while it runs, for a transport's own link-error lines; null otherwise. Only on
  // the server thread, or under the server's Lock.
  TDncTraceLog* DncTrace() const { return mpTrace; }

 private:
  uint8_t Dispatch(TJ5_DRIVER_CMD& cmd);
  uint8_t TerminalIn(TJ5_DRIVER_CMD& cmd);
  uint8_t TerminalOut(TJ5_DRIVER_CMD& cmd, bool stopAtZero);
  uint8_t InitSysLoad(TJ5_DRIVER_CMD& cmd);
  uint8_t ExitSysLoad(TJ5_DRIVER_CMD& cmd);
  uint8_t SendSysBlock(TJ5_DRIVER_CMD& cmd);
  uint8_t GetSysBlock(TJ5_DRIVER_CMD& cmd);
  uint8_t ClearSysBlock(TJ5_DRIVER_CMD& cmd);
  uint8_t WriteSysChunk(uint8_t cnc, uint8_t axis, uint32_t address, const uint8_t* data, uint8_t count);
  uint8_t FlashWait(uint8_t cnc, uint8_t axis);
  // Runs op on every list entry not yet failed; marks the entry failed when op returns non-zero.
  template <class Op>
  void ForEachLiveAxis(Op op);

  std::vector<uint8_t> mAxisList;  // empty = no list
  TDncTraceLog* mpTrace = nullptr;
  uint8_t mLastCommand[kDriverCmdSize] = {};
  char* mpTraceFileName = nullptr;
  std::string mTraceFailure;
};
