// The main() of both Profibus programs: their options, then the window (with a display) or the
// service mode (with "--headless", without a display, or in a build without windows), with the
// form of the program's kind.
#pragma once

#include "pbus/pbus_main_form.h"

// summary: the program's one line for --help. Returns the exit code.
int RunPBusProgram(int argc, char** argv, const char* programName, const char* summary, const TPBusProgramKind& kind);
