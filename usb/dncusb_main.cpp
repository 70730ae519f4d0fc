// dncusb: the DNC server for a CNC behind the USB-to-serial converter.
//   dncusb [-l=EXT] [-i] [--headless] [--help] [--version]
// With a display it shows its main window (the trace menu with the log file's categories), without
// one (or with --headless, or when it was built without windows) it runs as a service: the state
// of the converter goes to the status lines on standard error, the control socket answers
// "rescan", "device" and "log" besides the requests every server knows. "-i" registers the server
// and ends.

#include <memory>
#include <optional>
#include <string>

#include "core/program_main.h"
#include "usb/usb_main_form.h"
#if DNC_WITH_GUI
#include "core/qt/run_form.h"
#include "usb/qt/usb_menus.h"
#endif

int main(int argc, char** argv) {
  const TProgramSpec spec{"dncusb", "The DNC server for a CNC behind the USB-to-serial converter.", {}};
  // Before anything is created or registered: a stray --help must not start a server.
  if (const std::optional<int> exit = ParseProgramOptions(argc, argv, spec)) return *exit;
  auto make = [](TMainFormView& view, TCommandLine commandLine, std::string programPath) {
    return std::make_unique<TUsbMainForm>(view, std::move(commandLine), std::move(programPath));
  };
#if DNC_WITH_GUI
  TProgramForms<TUsbMainForm> forms;
  forms.make = make;
  forms.extendWindow = [](TMainFormWindow& window, TUsbMainForm& form) { InstallUsbMenus(window, form); };
  return RunServerProgram(argc, argv, forms);
#else
  return RunProgram(argc, argv, make, TWindowMode{});
#endif
}
