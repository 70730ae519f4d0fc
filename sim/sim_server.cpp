// TSimServer: an in-process server whose link is the simulated module bus; each DNC command goes
// to the addressed axis and its status comes back, counted as a real transport would.

#include "sim/sim_server.h"

uint8_t TSimServer::DNC_Command(TJ5_DRV_DNC_PARAMS& params) {
  Commands.fetch_add(1, std::memory_order_relaxed);
  TSimAnswer answer = mBus.Execute(params);
  for (uint32_t i = 0; i < mRepeatsPerTimeOut && answer.status == ST_TIME_OUT; ++i) {
    Repeats.fetch_add(1, std::memory_order_relaxed);
    answer = mBus.Execute(params);
  }
  if (answer.status != ST_OK) Errors.fetch_add(1, std::memory_order_relaxed);
  return answer.status;
}

void TSimServer::WaitAfterModeChange() { Sleep(mModeChangePauseMs); }
