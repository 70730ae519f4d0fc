// dncpbus2: the DNC server for servo axes on Profibus DP, reached as a class-2 master over one
// acyclic connection per axis through the DP-RAM mailboxes of a Profibus master card.
//   dncpbus2 [-l=EXT] [-i] [--headless] [--help] [--version]
// It runs as a service (no window yet). "-i" installs the memory driver's service, registers the
// server and says where the settings live, then ends.

#include <memory>

#include "pbus/pbus_class2_server.h"
#include "pbus/pbus_program.h"

int main(int argc, char** argv) {
  const TPBusProgramKind kind{
      kPBusClass2ServerName, "TracePBus2.TXT", [](const char* programPath, const char* logFile, TVarnetLink link) {
        return std::make_unique<TPBusClass2Server>(programPath, logFile, std::move(link));
      }};
  return RunPBusProgram(argc, argv, "dncpbus2",
                        "The DNC server for servo axes on Profibus DP, as class-2 master through the card's DP-RAM.",
                        kind);
}
