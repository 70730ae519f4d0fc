// dncudp: the DNC server for servo-axis modules reached by UDP datagrams.
//   dncudp [-l=EXT] [-i] [--headless] [--bind=ADDRESS] [--help] [--version]
// With a display it shows its main window, without one (or with --headless, or when it was
// built without windows) it runs as a service. --bind puts the server's socket on one local
// address instead of all of them, so that the module node simulator can use other loopback
// addresses of the same machine.

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/program_main.h"
#include "udp/module_data_base.h"
#include "udp/odbc_database.h"
#include "udp/udp_main_form.h"
#if DNC_WITH_GUI
#include "core/qt/run_form.h"
#include "udp/qt/config_udp_dialog.h"
#include "core/qt/trace_menu.h"
#endif

int main(int argc, char** argv) {
  std::string bind;
  const TProgramSpec spec{"dncudp", "The DNC server for servo-axis modules reached by UDP datagrams.",
                          {{"--bind", "ADDRESS", "the server's socket on this local address only (default: all)", &bind}}};
  // Before anything is created or registered: a stray --help must not start a server.
  if (const std::optional<int> exit = ParseProgramOptions(argc, argv, spec)) return *exit;
  TUdpLinkOptions link;
  if (!bind.empty() && !ParseIpAddress(bind, link.LocalAddress)) {
    std::fprintf(stderr, "dncudp: --bind needs a dotted-quad address, not '%s'\n", bind.c_str());
    PrintProgramUsage(stderr, spec);
    return 2;
  }
  // The module database import of the configuration dialog reads ODBC data sources.
  static TOdbcDatabaseEngine database;
  auto make = [link](TMainFormView& view, TCommandLine commandLine, std::string programPath) {
    auto form = std::make_unique<TUdpMainForm>(view, std::move(commandLine), std::move(programPath), link);
    form->SetDatabaseEngine(&database);
    return form;
  };
#if DNC_WITH_GUI
  TProgramForms<TUdpMainForm> forms;
  forms.make = make;
  // Before the form starts, so that "-i" shows the dialog too. The service mode has no window and
  // keeps the text that tells where the settings live.
  forms.prepareWindow = [](TMainFormWindow& window, TUdpMainForm& form) { InstallUdpConfigDialog(window, form); };
  forms.extendWindow = [](TMainFormWindow& window, TUdpMainForm& form) { InstallTraceMenu(window, form); };
  return RunServerProgram(argc, argv, forms);
#else
  return RunProgram(argc, argv, make, TWindowMode{});
#endif
}
