/* A C program on the installed client library: sends one DNC-Command record to a server and
 * prints the answer's status. Built against the installed files:
 *   cc dnc_echo_example.c $(pkg-config --cflags --libs dncclient) -o dnc_echo_example
 *   ./dnc_echo_example KD_UDP_DNC_SERVER
 */
#include <dnc_client.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* server = argc > 1 ? argv[1] : "KD_UDP_DNC_SERVER";
  DncClient* client = NULL;
  int rc = dnc_client_open(server, &client);
  if (rc != DNC_CLIENT_OK) {
    fprintf(stderr, "%s: %s\n", server, dnc_client_result_text(rc));
    return 1;
  }
  uint8_t record[DNC_RECORD_SIZE], answer[DNC_RECORD_SIZE];
  memset(record, 0, sizeof record);
  record[0] = 5;    /* DNC-Command */
  record[1] = 0xFF; /* the server sets the status */
  for (int i = 2; i < DNC_RECORD_SIZE; ++i) record[i] = (uint8_t)i;
  rc = dnc_client_submit(client, record, answer, 3000);
  dnc_client_close(client);
  if (rc != DNC_CLIENT_OK) {
    fprintf(stderr, "%s: %s\n", server, dnc_client_result_text(rc));
    return 1;
  }
  printf("status %u, answer bytes 2..4: %02x %02x %02x\n", answer[1], answer[2], answer[3], answer[4]);
  return 0;
}
