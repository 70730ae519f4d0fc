// TEchoServer: a server without a link that answers every record at once with status Ok and its
// parameter bytes inverted, for the channel tests, the benchmark and the demo.

#include "sim/echo_server.h"

void TEchoServer::ExecuteCommand(TJ5_DRIVER_CMD& cmd) {
  if (mDelayMs) Sleep(mDelayMs);
  for (uint8_t& b : cmd.Params) b = static_cast<uint8_t>(~b);
  cmd.Status = ST_OK;
  ++mCommands;
}

bool TEchoServer::GetStatistic(KD_DNC_STAT_PARS& stat) {
  stat = KD_DNC_STAT_PARS{};
  stat.Commands = mCommands;
  return true;
}
