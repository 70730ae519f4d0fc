// RunPBusProgram: options first (a stray --help must not start a server), then the form of the
// program's kind in the service mode.

#include "pbus/pbus_program.h"

#include <optional>

#include "core/program_main.h"

int RunPBusProgram(int argc, char** argv, const char* programName, const char* summary, const TPBusProgramKind& kind) {
  const TProgramSpec spec{programName, summary, {}};
  if (const std::optional<int> exit = ParseProgramOptions(argc, argv, spec)) return *exit;
  auto make = [&kind](TMainFormView& view, TCommandLine commandLine, std::string programPath) {
    return std::make_unique<TPBusMainForm>(view, std::move(commandLine), std::move(programPath), kind);
  };
  return RunProgram(argc, argv, make, TWindowMode{});
}
