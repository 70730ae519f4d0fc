// dncusb: the DNC server for a CNC behind the USB-to-serial converter.
//   dncusb [-l=EXT] [-i] [--headless] [--help] [--version]
// It runs as a service (the window comes later): the state of the converter goes to the status
// lines on standard error, the control socket answers "rescan" (search the bus again) and
// "device" besides the requests every server knows. "-i" registers the server and ends.

#include <memory>
#include <optional>
#include <string>

#include "core/program_main.h"
#include "usb/usb_main_form.h"

int main(int argc, char** argv) {
  const TProgramSpec spec{"dncusb", "The DNC server for a CNC behind the USB-to-serial converter.", {}};
  // Before anything is created or registered: a stray --help must not start a server.
  if (const std::optional<int> exit = ParseProgramOptions(argc, argv, spec)) return *exit;
  auto make = [](TMainFormView& view, TCommandLine commandLine, std::string programPath) {
    return std::make_unique<TUsbMainForm>(view, std::move(commandLine), std::move(programPath));
  };
  return RunProgram(argc, argv, make, TWindowMode{});
}
