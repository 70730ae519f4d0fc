// The whole of a server program's main() without any window toolkit: picks the mode, builds the
// transport's form through the factory and runs it to its orderly end. A program built with
// windows passes its window mode; without one (a build without the GUI, no display, or
// "--headless") the form runs as a service and logs what the window would show.
#pragma once

#include <functional>
#include <memory>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/main_form_base.h"

// Builds the transport's form on the given view. The command line holds the program's options
// ("--headless" taken out); programPath is the running program's absolute path.
using TMainFormFactory =
    std::function<std::unique_ptr<TMainFormBase>(TMainFormView& view, TCommandLine commandLine, std::string programPath)>;

// A program's window mode: whether it can show its window now, and the run of it (exit code).
struct TWindowMode {
  std::function<bool()> available;
  std::function<int(int argc, char** argv, const std::string& programPath)> run;
};

// Returns the program's exit code: 0 after an orderly end, also after "-i"; 1 when the form could
// not start (no language file) or the factory made none. SIGTERM and SIGINT stop either mode in
// order. windowMode may be empty: the program then always runs as a service.
int RunProgram(int argc, char** argv, const TMainFormFactory& formFactory, const TWindowMode& windowMode);

// A server program's own options: every word beginning with "--" (and "-h"). The other words
// are the start-up options of the language-file and server settings, read by TCommandLine as
// they always were.
struct TProgramOption {
  std::string name;       // "--bind"
  std::string valueName;  // "ADDRESS"; empty for a flag
  std::string help;
  std::string* value = nullptr;  // set when given (a flag: "1")
};
struct TProgramSpec {
  std::string name;     // "dncudp"
  std::string summary;  // one line on what the program is
  std::vector<TProgramOption> options;  // besides --help, --version and --headless
};
// Parses the program's own options before anything is created: nullopt to go on; otherwise the
// exit code, after the help or version (0) or an error with the usage line (2).
std::optional<int> ParseProgramOptions(int argc, char** argv, const TProgramSpec& spec);
void PrintProgramUsage(FILE* out, const TProgramSpec& spec);

constexpr const char* kHeadlessOption = "--headless";
bool HeadlessRequested(int argc, const char* const* argv);
// A display counts as reachable when $DISPLAY, $WAYLAND_DISPLAY or $QT_QPA_PLATFORM is set.
bool DisplayAvailable();
// The options as TCommandLine is to read them: without the program's own ("--..." and "-h"),
// which would take its words.
TCommandLine ProgramOptions(int argc, const char* const* argv);
// The last part of a program path.
std::string ProgramName(const std::string& path);
