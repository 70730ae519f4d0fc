// RunServerProgram: the whole of a server program's main(). It picks the mode, builds the
// transport's form through the factory and runs it to its orderly end:
//   - headless (the form runs as a service and logs what the window would show) when the option
//     "--headless" is given or no display can be reached;
//   - otherwise the Qt main window.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/command_line.h"
#include "core/main_form_base.h"

// Builds the transport's form on the given view. The command line holds the program's options
// ("--headless" taken out); programPath is the running program's absolute path.
using TMainFormFactory =
    std::function<std::unique_ptr<TMainFormBase>(TMainFormView& view, TCommandLine commandLine, std::string programPath)>;

// Returns the program's exit code: 0 after an orderly end, also after "-i"; 1 when the form could
// not start (no language file) or the factory made none. Window mode uses the running
// QApplication if there is one and creates it otherwise; message boxes are Qt boxes while the
// window runs.
int RunServerProgram(int argc, char** argv, const TMainFormFactory& formFactory);

// The same, with a step that adds a transport's own controls to the window once its form has
// started (its texts are loaded then); not called in the service mode.
class TMainFormWindow;
using TWindowExtension = std::function<void(TMainFormWindow& window, TMainFormBase& form)>;
int RunServerProgram(int argc, char** argv, const TMainFormFactory& formFactory, const TWindowExtension& extend);

constexpr const char* kHeadlessOption = "--headless";
bool HeadlessRequested(int argc, const char* const* argv);
// A display counts as reachable when $DISPLAY, $WAYLAND_DISPLAY or $QT_QPA_PLATFORM is set.
bool DisplayAvailable();
