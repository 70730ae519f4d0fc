// RunProgram: mode choice and the service mode's run of a server program; the window mode is
// the caller's.

#include "core/program_main.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/about_box.h"
#include "core/headless_view.h"
#include "core/text_file_location.h"
#include "platform/event_loop.h"
#include "platform/option_parser.h"

namespace {
// A word belongs to the program itself when it starts with "--" (this includes "--headless") or is
// exactly "-h". Single-dash start-up words such as "-l=EXT" or "-i" do not match, so they are left
// to TCommandLine.
bool OwnWord(const char* word) { return std::strncmp(word, "--", 2) == 0 || std::strcmp(word, "-h") == 0; }
}  // namespace

// This keeps argv's pointers in order and leaves out the program's own words. For example, "prog
// -l=eng --headless -i" becomes "prog -l=eng -i".
TCommandLine ProgramOptions(int argc, const char* const* argv) {
  std::vector<const char*> args;
  for (int i = 0; i < argc; ++i) {
    // The i > 0 test keeps argv[0], the program path, even if it happens to start with "--".
    if (i > 0 && OwnWord(argv[i])) continue;
    args.push_back(argv[i]);
  }
  return TCommandLine(static_cast<int>(args.size()), args.data());
}

void PrintProgramUsage(FILE* out, const TProgramSpec& spec) {
  std::fprintf(out,
               "usage: %s [-l=EXT] [-s=...] [-d=...] [-i] [--headless]%s [--help] [--version]\n"
               "%s\n"
               "  -l=EXT, -s=, -d=, -i  start-up options, as in every installation (-i: driver set-up, then end)\n"
               "  --headless            run as a service without a window (also when no display is set)\n",
               spec.name.c_str(),
               [&] {
                 // Each spec option adds a bracketed item to the usage line. "--bind" with value
                 // name "ADDRESS" gives " [--bind=ADDRESS]", and a flag with no value name gives "
                 // [--flag]". The returned string is a temporary that lives to the end of the
                 // fprintf call, so its c_str() stays valid.
                 std::string more;
                 for (const TProgramOption& o : spec.options) {
                   more += " [" + o.name + (o.valueName.empty() ? "" : "=" + o.valueName) + "]";
                 }
                 return more;
               }().c_str(),
               spec.summary.c_str());
  for (const TProgramOption& o : spec.options) {
    // "%-21s" plus the following space pads the option column to 22 characters, the same width as
    // the fixed help lines.
    const std::string left = o.name + (o.valueName.empty() ? "" : "=" + o.valueName);
    std::fprintf(out, "  %-21s %s\n", left.c_str(), o.help.c_str());
  }
  std::fprintf(out,
               "  --help, -h            this text\n"
               "  --version             the program's version\n");
}

// "-h" is rewritten as "--help" for the parser. When argc is 0, the spec's name stands in for
// argv[0].
std::optional<int> ParseProgramOptions(int argc, char** argv, const TProgramSpec& spec) {
  // Only the program's own words go to the parser; the start-up words stay TCommandLine's.
  std::vector<std::string> own = {argc > 0 ? argv[0] : spec.name};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0) own.emplace_back("--help");
    else if (OwnWord(argv[i])) own.emplace_back(argv[i]);
  }
  // words points into the strings held by own. It is built only after own is complete, so no
  // reallocation can leave a pointer dangling.
  std::vector<char*> words;
  for (std::string& w : own) words.push_back(w.data());
  TOptionParser parser(spec.name);
  bool headless = false, version = false;
  parser.Flag("--headless", headless);
  parser.Flag("--version", version);
  // values[i] receives the value of spec.options[i]; both use the same index.
  std::vector<std::string> values(spec.options.size());
  for (size_t i = 0; i < spec.options.size(); ++i) parser.Value(spec.options[i].name, values[i]);
  const std::optional<int> exit =
      parser.ParseOrExit(static_cast<int>(words.size()), words.data(), [&](FILE* f) { PrintProgramUsage(f, spec); });
  if (exit) return exit;
  if (version) {
    const TProgramVersion v = CompiledProgramVersion();
    // The major and minor numbers are the high and low halves of fileVersionMS. The third number
    // is the low half of fileVersionLS, and VersionDateText turns the high half into the text in
    // parentheses. For example, fileVersionMS 0x00020003 prints "2.3".
    std::printf("%s %u.%u.%u (%s)\n", spec.name.c_str(), v.fileVersionMS >> 16, v.fileVersionMS & 0xFFFF,
                v.fileVersionLS & 0xFFFF, VersionDateText(static_cast<uint16_t>(v.fileVersionLS >> 16)).c_str());
    return 0;
  }
  // A target is written only when its option appeared on the command line, so a default already
  // stored in *value survives when the option is absent. An option without a target pointer is
  // parsed but not stored.
  for (size_t i = 0; i < spec.options.size(); ++i) {
    if (spec.options[i].value && parser.App().count(spec.options[i].name) > 0) *spec.options[i].value = values[i];
  }
  return std::nullopt;
}

// "/usr/bin/dncudp" gives "dncudp". A path without a slash is returned whole, and a path ending in
// a slash gives an empty name.
std::string ProgramName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only an exact "--headless" counts; a form such as "--headless=1" does not.
bool HeadlessRequested(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kHeadlessOption) == 0) return true;
  }
  return false;
}

bool DisplayAvailable() {
  // A variable that is set but empty counts as unset.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

namespace {

// The view is named after the program file. A factory that returns no form ends the program with
// exit code 1; otherwise RunHeadless's result is the exit code.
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
  // The path falls back to argv[0] when ProgramPath finds none.
  if (path.empty() && argc > 0) path = argv[0];
  // The window mode needs a run function, no "--headless", and a reachable display. Only after
  // those checks pass is the optional availability hook asked.
  const bool window = windowMode.run && !HeadlessRequested(argc, argv) && DisplayAvailable() &&
                      (!windowMode.available || windowMode.available());
  if (!window) return RunHeadlessMode(argc, argv, path, formFactory);
  return windowMode.run(argc, argv, path);
}
