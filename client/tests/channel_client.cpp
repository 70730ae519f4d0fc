// A client program for the multi-process channel tests.
//   channel_client SERVER ID COUNT [TIMEOUT_MS]   submit COUNT records, check every answer
//   channel_client SERVER hold-mutex              take "_ALLOC_CMD" and wait to be killed
//   channel_client SERVER hold-unit               take "_ALLOC_CMD" and a "_CMD_FREE" unit under it,
//                                                 then wait to be killed
// Exit code 0 if every answer was this client's own (parameters inverted, status Ok).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/dnc_client.h"
#include "core/dnc_server.h"
#include "platform/waitable_object.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string server = argv[1];
  if (std::strcmp(argv[2], "hold-mutex") == 0 || std::strcmp(argv[2], "hold-unit") == 0) {
    TMutex m((server + kAllocSuffix).c_str());
    if (!m.Open(MUTEX_ALL_ACCESS) || WaitForSingleObject(m, 5000) != WAIT_OBJECT_0) return 3;
    TSemaphore free((server + kFreeSuffix).c_str());
    if (std::strcmp(argv[2], "hold-unit") == 0 &&
        (!free.Open(SEMAPHORE_ALL_ACCESS) || WaitForSingleObject(free, 0) != WAIT_OBJECT_0)) {
      return 3;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    pause();
    return 0;
  }
  if (argc < 4) return 2;
  uint32_t id = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  long count = std::strtol(argv[3], nullptr, 10);
  uint32_t timeout = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 10000;
  DncClient* c = nullptr;
  if (dnc_client_open(server.c_str(), &c) != DNC_CLIENT_OK) return 4;
  int bad = 0, failed = 0;
  for (long i = 0; i < count; ++i) {
    uint8_t rec[DNC_RECORD_SIZE], answer[DNC_RECORD_SIZE];
    std::memset(rec, 0, sizeof rec);
    rec[0] = 5;
    dnc::PutU32(rec + 2, id);
    dnc::PutU32(rec + 6, static_cast<uint32_t>(i));
    for (size_t k = 10; k < DNC_RECORD_SIZE; ++k) rec[k] = static_cast<uint8_t>(id * 31 + i + k);
    int rc = dnc_client_submit(c, rec, answer, timeout);
    if (rc != DNC_CLIENT_OK) {
      ++failed;
      continue;
    }
    bool mine = answer[0] == 5 && answer[1] == 0;
    for (size_t k = 2; k < DNC_RECORD_SIZE && mine; ++k) mine = answer[k] == static_cast<uint8_t>(~rec[k]);
    if (!mine) ++bad;
  }
  dnc_client_close(c);
  std::printf("client %u: %ld commands, %d failed, %d wrong answers\n", id, count, failed, bad);
  return (bad || failed) ? 1 : 0;
}
