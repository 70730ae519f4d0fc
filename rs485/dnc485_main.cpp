// dnc485: the DNC server for servo axes on an RS-485 line, driven by the driver kddnccom
// (service KD_485Com).
//   dnc485 [-l=EXT] [-i] [--headless] [--help] [--version]
// With a display it shows its main window, without one (or with --headless, or when it was built
// without windows) it runs as a service. "-i" shows the port dialog (as a service: installs the
// driver's service, registers the server and says where the port is chosen), then ends.

#include <memory>
#include <optional>
#include <string>

#include "core/program_main.h"
#include "rs485/rs485_main_form.h"
#if DNC_WITH_GUI
#include "core/qt/run_form.h"
#include "rs485/qt/rs485_window.h"
#endif

int main(int argc, char** argv) {
  const TProgramSpec spec{"dnc485", "The DNC server for servo axes on an RS-485 line, through the driver kddnccom.",
                          {}};
  // Before anything is created or registered: a stray --help must not start a server.
  if (const std::optional<int> exit = ParseProgramOptions(argc, argv, spec)) return *exit;
  auto make = [](TMainFormView& view, TCommandLine commandLine, std::string programPath) {
    return std::make_unique<TRs485MainForm>(view, std::move(commandLine), std::move(programPath));
  };
#if DNC_WITH_GUI
  TProgramForms<TRs485MainForm> forms;
  forms.make = make;
  forms.prepareWindow = [](TMainFormWindow& window, TRs485MainForm& form) { InstallRs485Dialogs(window, form); };
  forms.extendWindow = [](TMainFormWindow& window, TRs485MainForm& form) { InstallRs485Menus(window, form); };
  return RunServerProgram(argc, argv, forms);
#else
  return RunProgram(argc, argv, make, TWindowMode{});
#endif
}
