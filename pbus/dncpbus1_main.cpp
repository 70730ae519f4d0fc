// dncpbus1: the DNC server for servo axes on Profibus DP, reached with class-1 reads and writes on
// the cyclic exchange that the Profibus master card runs, through the card's DP-RAM mailboxes.
//   dncpbus1 [-l=EXT] [-i] [--headless] [--help] [--version]
// With a display it shows its main window, without one (or with --headless, or when it was built
// without windows) it runs as a service. It reaches the card through the device library when
// UseCifdev is set and the library loads, else through the DP-RAM. "-i" runs the configuration
// dialog (as a service: installs the memory driver's service, registers the server and says
// where the settings live), then ends.

#include "pbus/pbus_class1_server.h"
#include "pbus/pbus_program.h"

int main(int argc, char** argv) {
  const TPBusProgramKind kind{kPBusClass1ServerName, "TracePBus1.TXT", TPBusClass::Class1};
  return RunPBusProgram(argc, argv, "dncpbus1",
                        "The DNC server for servo axes on Profibus DP, with class-1 services through the card's DP-RAM "
                        "or device library.",
                        kind);
}
