// RunProgram: mode choice and the service mode's run of a server program; the window mode is
// the caller's.

#include "core/program_main.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/headless_view.h"
#include "core/text_file_location.h"
#include "platform/event_loop.h"

TCommandLine ProgramOptions(int argc, const char* const* argv) {
  std::vector<const char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], kHeadlessOption) == 0) continue;
    args.push_back(argv[i]);
  }
  return TCommandLine(static_cast<int>(args.size()), args.data());
}

std::string ProgramName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool HeadlessRequested(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kHeadlessOption) == 0) return true;
  }
  return false;
}

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

namespace {

int RunHeadlessMode(int argc, char** argv, const std::string& path, const TMainFormFactory& factory) {
  THeadlessView view(ProgramName(path));
  std::unique_ptr<TMainFormBase> form = factory(view, ProgramOptions(argc, argv), path);
  if (!form) return 1;
  return RunHeadless(*form, view);
}

}  // namespace

int RunProgram(int argc, char** argv, const TMainFormFactory& formFactory, const TWindowMode& windowMode) {
  // Blocked before any thread exists (a toolkit's, the server's), so that they reach only the
  // signalfd of the mode that runs, never the default action that would end the program unordered.
  BlockStopSignals();
  std::string path = ProgramPath();
  if (path.empty() && argc > 0) path = argv[0];
  const bool window = windowMode.run && !HeadlessRequested(argc, argv) && DisplayAvailable() &&
                      (!windowMode.available || windowMode.available());
  if (!window) return RunHeadlessMode(argc, argv, path, formFactory);
  return windowMode.run(argc, argv, path);
}
