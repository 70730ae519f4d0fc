// TEchoServer: a server whose commands are answered at once, without a link. Every record comes
// back with status Ok and its parameter bytes inverted, so a client can tell its own answer from
// anybody else's. Used by the channel tests, the benchmark and the first demo.
#pragma once

#include <atomic>

#include "core/dnc_server.h"

class TEchoServer : public TDncServer {
 public:
  TEchoServer(const char* name, uint16_t slots, const char* programPath, uint32_t delayMs = 0)
      : TDncServer(name, slots, programPath), mDelayMs(delayMs) {}

  void ExecuteCommand(TJ5_DRIVER_CMD& cmd) override;
  bool GetStatistic(KD_DNC_STAT_PARS& stat) override;

 private:
  uint32_t mDelayMs;
  std::atomic<uint32_t> mCommands{0};
};
