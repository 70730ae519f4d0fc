/* Client side of the shared-memory command channel: hand a 280-byte command record to a server
 * by the server's name and get the answered record back. Plain C, so that C, C++ and Python
 * (ctypes, libdncclient.so) can use it. One DncClient may be shared by many threads; many
 * processes may use the same server at once.
 *
 *   DncClient* c;
 *   if (dnc_client_open("KD_UDP_DNC_SERVER", &c) == DNC_CLIENT_OK) {
 *     uint8_t rec[280] = {5, 0, ...}, answer[280];
 *     int rc = dnc_client_submit(c, rec, answer, 3000);
 *     dnc_client_close(c);
 *   }
 */
#ifndef DNC_CLIENT_H
#define DNC_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Only these functions are exported from libdncclient.so. */
#if defined(__GNUC__)
#define DNC_CLIENT_API __attribute__((visibility("default")))
#else
#define DNC_CLIENT_API
#endif

#define DNC_RECORD_SIZE 280

enum DncClientResult {
  DNC_CLIENT_OK = 0,
  DNC_CLIENT_NO_SERVER = -1,   /* no server of that name is serving (slot count 0 or no list) */
  DNC_CLIENT_TIMEOUT = -2,     /* no answer in time; the command was given up */
  DNC_CLIENT_ERROR = -3,       /* a system call failed (see dnc_client_last_error) */
  DNC_CLIENT_BAD_ARGUMENT = -4
};

typedef struct DncClient DncClient;

/* Opens the four objects of the server. */
DNC_CLIENT_API int dnc_client_open(const char* server_name, DncClient** client);
DNC_CLIENT_API void dnc_client_close(DncClient* client);

/* Slot count the server announces; 0 when it has shut down. */
DNC_CLIENT_API uint16_t dnc_client_slot_count(DncClient* client);

/* Submits `record` and waits at most timeout_ms (0xFFFFFFFF: no limit) for the answer, which is
 * copied to `answer` (may be the same buffer). The answer's status byte is record offset 1. */
DNC_CLIENT_API int dnc_client_submit(DncClient* client, const uint8_t* record, uint8_t* answer, uint32_t timeout_ms);

/* Text of a DncClientResult. */
DNC_CLIENT_API const char* dnc_client_result_text(int result);

/* System error code of the last failed call in this thread. */
DNC_CLIENT_API uint32_t dnc_client_last_error(void);

/* 1 if a server of that name is serving now, else 0. */
DNC_CLIENT_API int dnc_client_server_alive(const char* server_name);

#ifdef __cplusplus
}
#endif

#endif /* DNC_CLIENT_H */
