// The main() of both Profibus programs: their options, the service mode and the form of the
// program's kind. The programs have no window yet; they always run as a service.
#pragma once

#include "pbus/pbus_main_form.h"

// summary: the program's one line for --help. Returns the exit code.
int RunPBusProgram(int argc, char** argv, const char* programName, const char* summary, const TPBusProgramKind& kind);
