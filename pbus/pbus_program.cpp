// RunPBusProgram: options first (a stray --help must not start a server), then the form of the
// program's kind in its window or in the service mode.

#include "pbus/pbus_program.h"

#include <optional>

#include "core/program_main.h"
#if DNC_WITH_GUI
#include "core/qt/run_form.h"
#include "pbus/qt/config_combi_window.h"
#endif

int RunPBusProgram(int argc, char** argv, const char* programName, const char* summary, const TPBusProgramKind& kind) {
  const TProgramSpec spec{programName, summary, {}};
  if (const std::optional<int> exit = ParseProgramOptions(argc, argv, spec)) return *exit;
  auto make = [&kind](TMainFormView& view, TCommandLine commandLine, std::string programPath) {
    return std::make_unique<TPBusMainForm>(view, std::move(commandLine), std::move(programPath), kind);
  };
#if DNC_WITH_GUI
  TProgramForms<TPBusMainForm> forms;
  forms.make = make;
  // The dialogs before the form starts, so that "-i" shows the configuration dialog; the service
  // mode has none and keeps the text that tells where the settings live.
  forms.prepareWindow = [](TMainFormWindow& window, TPBusMainForm& form) { InstallPBusDialogs(window, form); };
  forms.extendWindow = [](TMainFormWindow& window, TPBusMainForm& form) { InstallPBusMenus(window, form); };
  return RunServerProgram(argc, argv, forms);
#else
  return RunProgram(argc, argv, make, TWindowMode{});
#endif
}
