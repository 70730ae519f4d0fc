// dncudp: the DNC server for servo-axis modules reached by UDP datagrams.
//   dncudp [-l=EXT] [-i] [--bind=ADDRESS]
// --bind puts the server's socket on one local address instead of all of them, so that the
// module node simulator can use other loopback addresses of the same machine.

#include <cstdio>
#include <cstring>
#include <string>

#include "core/headless_view.h"
#include "core/text_file_location.h"
#include "udp/module_data_base.h"
#include "udp/udp_main_form.h"

int main(int argc, char** argv) {
  TUdpLinkOptions link;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--bind=", 7) == 0) {
      if (!ParseIpAddress(argv[i] + 7, link.LocalAddress)) {
        std::fprintf(stderr, "dncudp: --bind needs a dotted-quad address, not '%s'\n", argv[i] + 7);
        return 2;
      }
    }
  }
  THeadlessView view("dncudp");
  TUdpMainForm form(view, TCommandLine(argc, argv), ProgramPath(), link);
  return RunHeadless(form, view);
}
