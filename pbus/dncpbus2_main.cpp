// dncpbus2: the DNC server for servo axes on Profibus DP, reached as a class-2 master over one
// acyclic connection per axis through the DP-RAM mailboxes of a Profibus master card.
//   dncpbus2 [-l=EXT] [-i] [--headless] [--help] [--version]
// With a display it shows its main window, without one (or with --headless, or when it was built
// without windows) it runs as a service. It reaches the card through the device library when
// UseCifdev is set and the library loads, else through the DP-RAM. "-i" runs the configuration
// dialog (as a service: installs the memory driver's service, registers the server and says
// where the settings live), then ends.

#include "pbus/pbus_class2_server.h"
#include "pbus/pbus_program.h"

int main(int argc, char** argv) {
  const TPBusProgramKind kind{kPBusClass2ServerName, "TracePBus2.TXT", TPBusClass::Class2};
  return RunPBusProgram(argc, argv, "dncpbus2",
                        "The DNC server for servo axes on Profibus DP, as class-2 master through the card's DP-RAM or "
                        "device library.",
                        kind);
}
