// dncpbus1: the DNC server for servo axes on Profibus DP, reached with class-1 reads and writes on
// the cyclic exchange that the Profibus master card runs, through the card's DP-RAM mailboxes.
//   dncpbus1 [-l=EXT] [-i] [--headless] [--help] [--version]
// It runs as a service (no window yet). "-i" installs the memory driver's service, registers the
// server and says where the settings live, then ends.

#include <memory>

#include "pbus/pbus_class1_server.h"
#include "pbus/pbus_program.h"

int main(int argc, char** argv) {
  const TPBusProgramKind kind{
      kPBusClass1ServerName, "TracePBus1.TXT", [](const char* programPath, const char* logFile, TVarnetLink link) {
        return std::make_unique<TPBusClass1Server>(programPath, logFile, std::move(link));
      }};
  return RunPBusProgram(argc, argv, "dncpbus1",
                        "The DNC server for servo axes on Profibus DP, with class-1 services through the card's DP-RAM.",
                        kind);
}
