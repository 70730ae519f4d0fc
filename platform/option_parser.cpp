// The tools' option parser on top of CLI11 (see the header): option kinds every program uses and
// CLI11's parse errors turned into the messages of the programs.
#include "platform/option_parser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A lone "-" counts as an ordinary word.
bool IsOptionWord(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

std::string Unrecognized(const std::string& w) {
  // For example, "--rounds=5" gives "unrecognized option '--rounds'", and "-xyz" gives "invalid
  // option -- 'x'".
  if (w.rfind("--", 0) == 0) return "unrecognized option '" + w.substr(0, w.find('=')) + "'";
  return "invalid option -- '" + w.substr(1, 1) + "'";
}

}  // namespace

TOptionParser::TOptionParser(std::string program) : mProgram(std::move(program)) {
  // With no argument, set_help_flag removes CLI11's own help, so -h/--help is only recorded in
  // mHelp.
  mApp.set_help_flag();
  mApp.add_flag("-h,--help", mHelp);
}

CLI::Option* TOptionParser::Value(const std::string& names, std::string& out) {
  // TakeLast means "--n 1 --n 2" leaves "2".
  return mApp.add_option(names, out)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* TOptionParser::Values(const std::string& names, std::vector<std::string>& out) {
  // Each occurrence takes exactly one value, so in "--x a b" the word b is not taken by --x.
  return mApp.add_option(names, out)->allow_extra_args(false);
}

CLI::Option* TOptionParser::Flag(const std::string& names, bool& out) { return mApp.add_flag(names, out); }

bool TOptionParser::Parse(int argc, char** argv) {
  try {
    mApp.parse(argc, argv);
    // With StopAtCommand CLI11 hands on "--" and an unknown option as if they were the command.
    mRest = mApp.remaining();
    // The "--" is tested first, so it is dropped and never reported as an unrecognized option.
    if (!mRest.empty() && mRest.front() == "--") mRest.erase(mRest.begin());
    else if (!mKeepOthers && !mRest.empty() && IsOptionWord(mRest.front())) mError = Unrecognized(mRest.front());
    if (mError.empty()) return true;
  } catch (const CLI::ExtrasError&) {
    const std::vector<std::string> extra = mApp.remaining();
    // For an extra plain word mError stays empty, so Report prints nothing while Parse still
    // returns false.
    mError = !extra.empty() && IsOptionWord(extra.front()) ? Unrecognized(extra.front()) : "";
  } catch (const CLI::ArgumentMismatch& e) {
    // "--name: 1 required TEXT missing": the option that came without its value.
    const std::string what = e.what();
    // For example, "-r: 1 required TEXT missing" gives "-r" and then "option requires an argument
    // -- 'r'".
    const std::string name = what.substr(0, what.find(':'));
    mMissing = name;
    mError = name.rfind("--", 0) == 0 ? "option '" + name + "' requires an argument"
                                      : "option requires an argument -- '" + name.substr(1) + "'";
  } catch (const CLI::ParseError& e) {
    // Any other parse error keeps CLI11's own text.
    mError = e.what();
  }
  return false;
}

std::optional<int> TOptionParser::ParseOrExit(int argc, char** argv, const std::function<void(FILE*)>& usage) {
  if (!Parse(argc, argv)) {
    Report(stderr);
    usage(stderr);
    return 2;
  }
  if (mHelp) {
    usage(stdout);
    return 0;
  }
  return std::nullopt;
}

int TOptionParser::Refuse(const std::string& what, const std::function<void(FILE*)>& usage) const {
  std::fprintf(stderr, "%s: %s\n", mProgram.c_str(), what.c_str());
  usage(stderr);
  return 2;
}

void TOptionParser::Report(FILE* f) const {
  if (!mError.empty()) std::fprintf(f, "%s: %s\n", mProgram.c_str(), mError.c_str());
}

std::vector<const CLI::Option*> TOptionParser::GivenInOrder() const {
  const std::vector<CLI::Option*>& order = mApp.parse_order();
  // parse_order lists an option once for each time it was given.
  return {order.begin(), order.end()};
}

bool ParseNumberInRange(const std::string& text, long min, long max, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes decimal, 0x hexadecimal and leading-0 octal, so "010" gives 8 and "0x10" gives
  // 16.
  const long v = std::strtol(text.c_str(), &end, 0);
  // errno catches overflow, and *end rejects trailing text such as "12abc". On any failure out is
  // left unchanged.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}
