// dncvarnet: the DNC server for servo axes behind the Varnet bus masters of a plug-in card.
//   dncvarnet [-l=EXT] [-i] [--headless] [--help] [--version]
// With a display it shows its main window, without one (or with --headless, or when it was built
// without windows) it runs as a service. "-i" runs the card configuration dialog (as a service:
// installs the memory driver's service, registers the server and says where the settings live),
// then ends.

#include <memory>
#include <optional>
#include <string>

#include "core/program_main.h"
#include "varnet/varnet_main_form.h"
#if DNC_WITH_GUI
#include "core/qt/run_form.h"
#include "varnet/qt/config2_dialog.h"
#endif

int main(int argc, char** argv) {
  const TProgramSpec spec{"dncvarnet", "The DNC server for servo axes behind the Varnet bus masters of a plug-in card.",
                          {}};
  // Before anything is created or registered: a stray --help must not start a server.
  if (const std::optional<int> exit = ParseProgramOptions(argc, argv, spec)) return *exit;
  auto make = [](TMainFormView& view, TCommandLine commandLine, std::string programPath) {
    return std::make_unique<TVarnetMainForm>(view, std::move(commandLine), std::move(programPath));
  };
#if DNC_WITH_GUI
  TProgramForms<TVarnetMainForm> forms;
  forms.make = make;
  // The dialogs before the form starts, so that "-i" shows the configuration dialog; the service
  // mode has none and keeps the text that tells where the settings live.
  forms.prepareWindow = [](TMainFormWindow& window, TVarnetMainForm& form) { InstallVarnetDialogs(window, form); };
  forms.extendWindow = [](TMainFormWindow& window, TVarnetMainForm& form) { InstallVarnetMenus(window, form); };
  return RunServerProgram(argc, argv, forms);
#else
  return RunProgram(argc, argv, make, TWindowMode{});
#endif
}
