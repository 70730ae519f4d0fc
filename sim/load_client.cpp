// The checking load client: workers that submit commands through the client library and judge
// every answer by what only they wrote, and the tally files the fault tests and soak runs read.

#include "sim/load_client.h"

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "client/dnc_client.hpp"
#include "platform/byte_order.h"
#include "core/dnc_record.h"
#include "platform/win32.h"
#include "udp/module_data_base.h"

namespace {

// SetHandleVal / GetHandleVal: handle word at 4, index at 6, width at 8, value from 10 on.
dnc::Record HandleRecord(uint8_t cmd, const TLoadModule& m, uint16_t handle, uint16_t index, uint32_t value) {
  dnc::Record r{};
  r[0] = cmd;
  r[1] = 0xEE;
  r[2] = m.cnc;
  r[3] = m.axis;
  dnc::PutU16(&r[4], handle);
  dnc::PutU16(&r[6], index);
  r[8] = 4;
  dnc::PutU32(&r[10], value);
  return r;
}

// LeseStatus / S_Get_Betriebsart as a plain DNC command.
dnc::Record ModeRecord(const TLoadModule& m) {
  dnc::Record r{};
  r[0] = CMD_DNC_COMMAND;
  r[1] = 0xEE;
  const uint8_t head[] = {0, m.cnc, m.axis, 0xEE, LeseStatus, 0xEE, S_Get_Betriebsart, 1};
  std::memcpy(&r[2], head, sizeof head);
  return r;
}

bool OpenWithin(dnc::Client& client, const std::string& server, uint32_t ms) {
  const uint32_t start = GetTickCount();
  while (client.Open(server) != DNC_CLIENT_OK) {
    if (GetTickCount() - start >= ms) return false;
    Sleep(10);
  }
  return true;
}

}  // namespace

void TLoadTally::Add(const TLoadTally& t) {
  ok += t.ok;
  failed += t.failed;
  if (wrong == 0 && t.wrong != 0) firstWrong = t.firstWrong;
  wrong += t.wrong;
  noServer += t.noServer;
  timedOut += t.timedOut;
}

std::string TLoadTally::Summary() const {
  std::ostringstream s;
  s << ok << " right, " << failed << " failed, " << wrong << " wrong, " << noServer << " without server, "
    << timedOut << " timed out";
  return s.str();
}

TLoadTally RunLoadWorker(const TLoadPlan& plan) {
  const TLoadModule& m = plan.module;
  const uint16_t handle = static_cast<uint16_t>(300 + plan.index);
  const uint32_t top = uint32_t{static_cast<uint8_t>(plan.index)} << 24;
  // Per index the values the module may hold: the last one written with Ok, and every one whose
  // write failed after it (a lost answer does not mean a lost command).
  std::map<uint16_t, std::set<uint32_t>> mayHold;
  for (uint16_t i = 0; i < 4; ++i) mayHold[i] = {0};
  TLoadTally t;
  auto wrong = [&t](const std::string& what) {
    if (t.wrong++ == 0) t.firstWrong = what;
  };
  dnc::Client client;
  if (!OpenWithin(client, plan.server, plan.openMs)) {
    wrong("could not open " + plan.server);
    return t;
  }
  for (uint64_t n = 0;; ++n) {
    if (plan.commands != 0 ? n >= plan.commands
                           : plan.stopAtMs != 0 && static_cast<int32_t>(GetTickCount() - plan.stopAtMs) >= 0) {
      break;
    }
    const uint16_t index = static_cast<uint16_t>(n % 4);
    const uint32_t value = top | static_cast<uint32_t>((n + 1) & 0xFFFFFF);
    const int kind = static_cast<int>(n % 3);
    dnc::Record r = kind == 0   ? HandleRecord(CMD_SET_HANDLE_VAL, m, handle, index, value)
                    : kind == 1 ? HandleRecord(CMD_GET_HANDLE_VAL, m, handle, index, 0xEEEEEEEE)
                                : ModeRecord(m);
    const dnc::Record sent = r;
    const int rc = client.Submit(r, plan.submitMs);
    if (rc == DNC_CLIENT_NO_SERVER || (rc == DNC_CLIENT_ERROR && plan.reconnect)) {
      ++t.noServer;
      if (!plan.reconnect) break;
      if (kind == 0) mayHold[index].insert(value);  // it may or may not have been written
      client.Close();
      if (!OpenWithin(client, plan.server, plan.openMs)) {
        wrong("the server did not come back");
        break;
      }
      continue;
    }
    if (rc == DNC_CLIENT_TIMEOUT) {
      ++t.timedOut;
      if (kind == 0) mayHold[index].insert(value);
      continue;
    }
    if (rc != DNC_CLIENT_OK) {
      wrong("submit failed with " + std::to_string(rc));
      continue;
    }
    const uint8_t status = r[1];
    if (status == ST_TIME_OUT || status == ST_ILL_LEN) {
      ++t.failed;
      if (kind == 0) mayHold[index].insert(value);
      continue;
    }
    bool right = status == ST_OK && r[0] == sent[0];
    if (right && kind == 0) {
      // Nothing but the status changes.
      right = std::memcmp(&r[2], &sent[2], DNC_RECORD_SIZE - 2) == 0;
      if (right) mayHold[index] = {value};
    } else if (right && kind == 1) {
      const uint32_t got = dnc::GetU32(&r[10]);
      right = std::memcmp(&r[2], &sent[2], 8) == 0 && mayHold[index].count(got) == 1;
      if (right) mayHold[index] = {got};
    } else if (right) {
      // CNC, echoed address, answering axis, type, then sub-type 0, count 1 and mode 1.
      right = r[3] == m.cnc && r[4] == m.echo && r[5] == m.axis && r[6] == LeseStatus && r[8] == 0 && r[9] == 1 &&
              r[10] == 1;
    }
    if (right) {
      ++t.ok;
    } else {
      std::ostringstream s;
      s << "worker " << plan.index << " command " << n << " kind " << kind << ": answer";
      for (size_t i = 0; i < 24; ++i) s << ' ' << std::hex << unsigned{r[i]};
      wrong(s.str());
    }
  }
  return t;
}

bool SaveLoadTally(const std::string& file, const TLoadTally& t) {
  std::ofstream f(file);
  f << t.ok << ' ' << t.failed << ' ' << t.wrong << ' ' << t.noServer << ' ' << t.timedOut << '\n' << t.firstWrong;
  return static_cast<bool>(f);
}

bool LoadLoadTally(const std::string& file, TLoadTally& t) {
  std::ifstream f(file);
  if (!(f >> t.ok >> t.failed >> t.wrong >> t.noServer >> t.timedOut)) return false;
  f.get();
  std::getline(f, t.firstWrong, '\0');
  return true;
}

std::vector<TLoadModule> LoadModulesFromHostFile(const std::string& file) {
  int result = -1;
  TModuleDataBase list(file.c_str(), result);
  std::vector<TLoadModule> modules;
  if (result != LOAD_OK) return modules;
  for (uint16_t i = 0; i < list.GetCount(); ++i) {
    const TModuleHostEntry e = list.GetEntry(i);
    // The address byte is written out here, not taken from the codec: the client checks the
    // server's answers independently of it.
    modules.push_back({CncOfModuleNumber(e.ModuleNumber), AxisOfModuleNumber(e.ModuleNumber),
                       static_cast<uint8_t>(e.Id + 2)});
  }
  return modules;
}
