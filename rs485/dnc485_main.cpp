// dnc485: the DNC server for servo axes on an RS-485 line, driven by the driver kddnccom
// (service KD_485Com).
//   dnc485 [-l=EXT] [-i] [--headless] [--help] [--version]
// It runs as a service (no window yet). "-i" installs the driver's service, registers the server
// and says where the port is chosen, then ends.

#include <memory>
#include <optional>
#include <string>

#include "core/program_main.h"
#include "rs485/rs485_main_form.h"

int main(int argc, char** argv) {
  const TProgramSpec spec{"dnc485", "The DNC server for servo axes on an RS-485 line, through the driver kddnccom.",
                          {}};
  // Before anything is created or registered: a stray --help must not start a server.
  if (const std::optional<int> exit = ParseProgramOptions(argc, argv, spec)) return *exit;
  auto make = [](TMainFormView& view, TCommandLine commandLine, std::string programPath) {
    return std::make_unique<TRs485MainForm>(view, std::move(commandLine), std::move(programPath));
  };
  return RunProgram(argc, argv, make, TWindowMode{});
}
