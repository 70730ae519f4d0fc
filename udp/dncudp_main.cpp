// dncudp: the DNC server for servo-axis modules reached by UDP datagrams.
//   dncudp [-l=EXT] [-i] [--headless] [--bind=ADDRESS]
// With a display it shows its main window, without one (or with --headless) it runs as a service.
// --bind puts the server's socket on one local address instead of all of them, so that the
// module node simulator can use other loopback addresses of the same machine.

#include <cstdio>
#include <cstring>
#include <string>

#include "core/qt/main_form_window.h"
#include "core/qt/run_form.h"
#include "udp/qt/config_udp_dialog.h"
#include "udp/qt/udp_trace_menu.h"
#include "udp/module_data_base.h"
#include "udp/odbc_database.h"
#include "udp/udp_main_form.h"

int main(int argc, char** argv) {
  TUdpLinkOptions link;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--bind=", 7) == 0 && !ParseIpAddress(argv[i] + 7, link.LocalAddress)) {
      std::fprintf(stderr, "dncudp: --bind needs a dotted-quad address, not '%s'\n", argv[i] + 7);
      return 2;
    }
  }
  // The module database import of the configuration dialog reads ODBC data sources.
  static TOdbcDatabaseEngine database;
  return RunServerProgram(
      argc, argv,
      [link](TMainFormView& view, TCommandLine commandLine, std::string programPath) {
        auto form = std::make_unique<TUdpMainForm>(view, std::move(commandLine), std::move(programPath), link);
        form->SetDatabaseEngine(&database);
        // Installed before the form starts, so that "-i" shows the dialog too. The service mode
        // has no window and keeps the text that tells where the settings live.
        if (auto* window = dynamic_cast<TMainFormWindow*>(&view)) InstallUdpConfigDialog(*window, *form);
        return form;
      },
      [](TMainFormWindow& window, TMainFormBase& form) {
        InstallUdpTraceMenu(window, static_cast<TUdpMainForm&>(form));
      });
}
