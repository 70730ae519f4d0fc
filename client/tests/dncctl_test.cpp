// dncctl as a program: raw records, the server list and exit codes against the echo server; the
// decoded commands against simulated axes (dncsim). Expected texts follow the trace format
// (docs/trace-format.md) and the layout of the simulated axes (sim/axis_module.h): name
// "SIM AXIS", Typ 1, Ver 0x00010000, Date 0, operating mode 1 at start, erased memory reads 0xff.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/dnc_client.h"
#include "platform/tests/test_support.h"
#include "platform/win32.h"

namespace {

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string TempPath(const std::string& tag) {
  // The process id and a counter shared by all calls keep names distinct between test processes
  // running at once and between calls in one process.
  static int counter = 0;
  return (std::filesystem::temp_directory_path() /
          ("dncctl-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + tag))
      .string();
}

struct CtlRun {
  // -1 when popen fails or dncctl did not exit normally.
  int code;
  std::string out;
  std::string err;
};

// Runs dncctl with the arguments (through the shell) and `input` on its stdin.
CtlRun RunDncctl(const std::string& args, const std::string& input = "") {
  // Input reaches stdin from one temporary file, and stderr goes to another that is read after the
  // run, while stdout comes through the pipe, so the two output streams stay apart. The command
  // line goes through the shell, so args are shell words; tests rely on this for quoting and for
  // printf substitutions.
  const std::string in = TempPath("in"), err = TempPath("err");
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = BuiltProgram("dncctl") + " " + args + " <" + in + " 2>" + err;
  CtlRun r{-1, "", ""};
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    // pclose returns the wait status, and only a normal exit yields a code.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.err = Slurp(err);
  std::filesystem::remove(in);
  std::filesystem::remove(err);
  return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small JSON reader for the tests: checks that a text is one valid JSON value and gives the
// members of an object as their JSON texts (strings decoded).
class Json {
 public:
  // The members of the object that is the whole text; nullopt if the text is not valid JSON.
  static std::optional<std::map<std::string, std::string>> Object(const std::string& text) {
    // Succeeds only if the text is one object with nothing but white space around it; a top-level
    // array or number is refused. Members of nested objects are not collected, and a repeated key
    // keeps its last value.
    Json j(text);
    std::map<std::string, std::string> members;
    j.Blank();
    if (!j.ParseObject(&members)) return std::nullopt;
    j.Blank();
    if (j.mPos != text.size()) return std::nullopt;
    return members;
  }

 private:
  explicit Json(const std::string& t) : mText(t) {}
  void Blank() {
    while (mPos < mText.size() && std::isspace(static_cast<unsigned char>(mText[mPos]))) ++mPos;
  }
  // Eat skips white space first, so its callers need not.
  bool Eat(char c) {
    Blank();
    if (mPos < mText.size() && mText[mPos] == c) {
      ++mPos;
      return true;
    }
    return false;
  }
  bool ParseString(std::string* out) {
    if (!Eat('"')) return false;
    std::string s;
    while (mPos < mText.size()) {
      const char c = mText[mPos++];
      if (c == '"') {
        if (out) *out = s;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        s += c;
        continue;
      }
      if (mPos >= mText.size()) return false;
      const char e = mText[mPos++];
      // The two strings run in parallel: the escape letter at position k stands for the character
      // at position k of meant.
      const std::string simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
      if (const size_t k = simple.find(e); k != std::string::npos) {
        s += meant[k];
      } else if (e == 'u' && mPos + 4 <= mText.size()) {
        const std::string hex = mText.substr(mPos, 4);
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        const unsigned long cp = std::stoul(hex, nullptr, 16);
        if (cp > 0xFF) return false;  // enough for what dncctl writes
        s += static_cast<char>(cp);
        mPos += 4;
      } else {
        return false;
      }
    }
    return false;
  }
  // Strings come back decoded. Every other value comes back as its exact source text, so a number
  // keeps its spelling ("-2.5e+3" stays that), and an array or object is checked but kept raw.
  bool ParseValue(std::string* out) {
    Blank();
    const size_t start = mPos;
    if (mPos >= mText.size()) return false;
    const char c = mText[mPos];
    bool ok;
    if (c == '"') return ParseString(out);
    if (c == '{') ok = ParseObject(nullptr);
    else if (c == '[') ok = ParseArray();
    else if (mText.compare(mPos, 4, "true") == 0 || mText.compare(mPos, 4, "null") == 0) ok = (mPos += 4, true);
    else if (mText.compare(mPos, 5, "false") == 0) ok = (mPos += 5, true);
    else ok = ParseNumber();
    if (ok && out) *out = mText.substr(start, mPos - start);
    return ok;
  }
  // Follows the JSON number grammar: an optional minus, then digits with no leading zero unless
  // the zero stands alone (01 is refused), a fraction with at least one digit, and an exponent
  // with an optional sign and at least one digit. Text such as "nan" fails because no digit is
  // found.
  bool ParseNumber() {
    const size_t start = mPos;
    if (mPos < mText.size() && mText[mPos] == '-') ++mPos;
    const size_t digits = mPos;
    while (mPos < mText.size() && std::isdigit(static_cast<unsigned char>(mText[mPos]))) ++mPos;
    // mText[digits] is read only when at least one digit was found, since || stops at the first
    // test that holds.
    if (mPos == digits || (mText[digits] == '0' && mPos - digits > 1)) return false;
    if (mPos < mText.size() && mText[mPos] == '.') {
      const size_t frac = ++mPos;
      while (mPos < mText.size() && std::isdigit(static_cast<unsigned char>(mText[mPos]))) ++mPos;
      if (mPos == frac) return false;
    }
    if (mPos < mText.size() && (mText[mPos] == 'e' || mText[mPos] == 'E')) {
      ++mPos;
      if (mPos < mText.size() && (mText[mPos] == '+' || mText[mPos] == '-')) ++mPos;
      const size_t exp = mPos;
      while (mPos < mText.size() && std::isdigit(static_cast<unsigned char>(mText[mPos]))) ++mPos;
      if (mPos == exp) return false;
    }
    return mPos > start;
  }
  bool ParseArray() {
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    do {
      if (!ParseValue(nullptr)) return false;
    } while (Eat(','));
    return Eat(']');
  }
  // Each member value goes through ParseValue, which passes null for nested objects, so only the
  // top level is collected. A trailing comma fails because ParseString then finds no opening
  // quote.
  bool ParseObject(std::map<std::string, std::string>* members) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    do {
      std::string key, value;
      Blank();
      if (!ParseString(&key) || !Eat(':') || !ParseValue(&value)) return false;
      if (members) (*members)[key] = value;
    } while (Eat(','));
    return Eat('}');
  }

  // A reference: the text must outlive the reader, which Object ensures by using the reader only
  // within the call.
  const std::string& mText;
  size_t mPos = 0;
};

// Each line of the output as one JSON object.
std::vector<std::map<std::string, std::string>> JsonLines(const std::string& out) {
  // Splits the output at each '\n' and parses every line as one object. A final line without a
  // newline is parsed too, and output ending in '\n' adds no empty last line. A line that is not
  // an object fails the test, but the other lines are still returned.
  std::vector<std::map<std::string, std::string>> objects;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl - pos);
    const auto o = Json::Object(line);
    EXPECT_TRUE(o.has_value()) << "not a JSON object: " << line;
    if (o) objects.push_back(*o);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return objects;
}

TEST(DncctlJsonReader, TellsValidFromInvalid) {
  // Checks the reader itself before the tests rely on it: string members are decoded and numbers
  // kept as written. Each bad text breaks one rule: incomplete input, a trailing comma, a leading
  // zero, a raw newline inside a string, text after the object, an unquoted key, nan.
  auto o = Json::Object(R"({"a":1,"b":"x\"\u00e9","c":[1,{"d":null}],"e":-2.5e+3,"f":true})");
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["a"], "1");
  EXPECT_EQ((*o)["b"], "x\"\xe9");
  EXPECT_EQ((*o)["e"], "-2.5e+3");
  for (const char* bad : {"", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\":01}", "{\"a\":\"\n\"}", "{\"a\":1} x", "{a:1}",
                          "{\"a\":nan}"}) {
    EXPECT_FALSE(Json::Object(bad)) << bad;
  }
}

// ---- against the echo server -------------------------------------------------------------------

class Dncctl : public ::testing::Test {
 protected:
  void SetUp() override {
    // ns is declared before server_, so the test namespace exists before the server starts and is
    // destroyed only after it. dncsim runs in echo mode under the name KD_CTL_SERVER, and the loop
    // waits up to 1000 × 10 ms until a client sees it alive.
    ASSERT_TRUE(server_.Start(BuiltProgram("dncsim"), {"--echo", "-s", "KD_CTL_SERVER", "-n", "2"}, log_));
    for (int t = 0; t < 1000 && !dnc_client_server_alive("KD_CTL_SERVER"); ++t) Sleep(10);
    ASSERT_TRUE(dnc_client_server_alive("KD_CTL_SERVER"));
    // The server registers itself just after it starts serving.
    for (int t = 0; t < 1000 && RunDncctl("list").out.find("KD_CTL_SERVER") == std::string::npos; ++t) Sleep(10);
  }
  void TearDown() override {
    // Stops with SIGTERM, waiting up to 5000 ms.
    server_.Stop(SIGTERM, 5000);
    std::filesystem::remove(log_);
  }
  ScopedTestNamespace ns;
  std::string log_ = TempPath("server.log");
  TestProgram server_;
};

TEST_F(Dncctl, RawPrintsTheAnswerWithItsStatusName) {
  // The echo server inverts bytes 2..279: 01 → fe, 03 → fc, zero padding → ff.
  CtlRun r = RunDncctl("-s KD_CTL_SERVER raw 05 00 01 03");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "status: Ok (0)");
  EXPECT_NE(r.out.find("000: 05 00 fe fc ff ff ff ff ff ff ff ff ff ff ff ff\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("272: ff ff ff ff ff ff ff ff\n"), std::string::npos) << r.out;

  // A colon inside a hex word is accepted as a separator. The JSON answer holds all 280 bytes as
  // 560 hex digits: 8 for 05 00 fe fc, and 276 × 2 for the inverted padding.
  CtlRun j = RunDncctl("-s KD_CTL_SERVER --json raw 0500:0103");
  EXPECT_EQ(j.code, 0);
  std::string expectAnswer = "0500fefc" + std::string(276 * 2, 'f');
  EXPECT_EQ(j.out, "{\"server\":\"KD_CTL_SERVER\",\"status\":0,\"status_name\":\"Ok\",\"answer\":\"" + expectAnswer + "\"}\n");
}

// Exit 2 is for usage errors: no command, an unknown one, raw without bytes, a non-hex digit, an
// odd number of digits, 281 bytes (one more than a record) and a time-out of 0. Exit 3 means the
// named server was not found.
TEST_F(Dncctl, ExitCodesTellUsageAndMissingServer) {
  struct Case {
    std::string args;
    int code;
  } cases[] = {
      {"", 2},
      {"bogus", 2},
      {"-s KD_CTL_SERVER raw", 2},
      {"-s KD_CTL_SERVER raw 0g", 2},
      {"-s KD_CTL_SERVER raw 050", 2},
      {"-s KD_CTL_SERVER raw " + std::string(281 * 2, '0'), 2},
      {"-t 0 -s KD_CTL_SERVER raw 05", 2},
      {"-s KD_NO_SUCH_SERVER raw 05", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(RunDncctl(c.args).code, c.code);
  }
}

TEST_F(Dncctl, ListShowsRegisteredServersAndWhetherTheyServe) {
  CtlRun r = RunDncctl("list");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("KD_CTL_SERVER"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" serving "), std::string::npos) << r.out;
  // JSON: one object per server and line.
  CtlRun j = RunDncctl("--json list");
  EXPECT_EQ(j.code, 0);
  const auto servers = JsonLines(j.out);
  // Every line of output must be a JSON object, so the number of parsed objects equals the number
  // of newlines.
  ASSERT_EQ(servers.size(), static_cast<size_t>(std::count(j.out.begin(), j.out.end(), '\n'))) << j.out;
  const auto ours = std::find_if(servers.begin(), servers.end(),
                                 [](auto o) { return o["server"] == "KD_CTL_SERVER"; });
  ASSERT_NE(ours, servers.end()) << j.out;
  auto o = *ours;
  EXPECT_EQ(o["serving"], "true");
  EXPECT_NE(o["program"].find("dncsim"), std::string::npos) << o["program"];
  // TearDown stops the server and removes the log, but the registry entry stays, so list now
  // reports the server as not serving.
  TearDown();
  CtlRun after = RunDncctl("list");
  EXPECT_NE(after.out.find("not serving"), std::string::npos) << after.out;
}

// ---- against simulated axes --------------------------------------------------------------------

class DncctlSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // dncsim runs with the axes given by --axes and writes its trace to trace_, which the trace
    // tests read. The tests below find axes 1..3 on CNC 1 and treat axis 9 and CNC 2 as absent.
    ASSERT_TRUE(server_.Start(BuiltProgram("dncsim"),
                              {"-s", "KD_CTL_SIM", "-n", "4", "--axes", "1:1-3", "--mode-pause", "0", "--trace", trace_},
                              log_));
    for (int t = 0; t < 1000 && !dnc_client_server_alive("KD_CTL_SIM"); ++t) Sleep(10);
    ASSERT_TRUE(dnc_client_server_alive("KD_CTL_SIM"));
  }
  void TearDown() override {
    // Stops the server first, then removes every file the test made, the trace and the log.
    StopServer(SIGTERM);
    for (const std::string& f : files_) std::filesystem::remove(f);
    std::filesystem::remove(trace_);
    std::filesystem::remove(log_);
  }
  void StopServer(int sig) { server_.Stop(sig, 5000); }
  // Every command addresses the simulated server. -s is the first word, so a later -s in args
  // would replace it.
  static CtlRun Ctl(const std::string& args, const std::string& input = "") {
    return RunDncctl("-s KD_CTL_SIM " + args, input);
  }
  // A file with the given bytes, removed after the test.
  std::string File(const std::vector<uint8_t>& bytes) {
    // The file is written at once and listed for removal in TearDown.
    files_.push_back(TempPath("file"));
    std::ofstream(files_.back(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return files_.back();
  }
  std::string NewPath() {
    // Only a name is reserved and no file is created, so a test can check whether dncctl wrote
    // one.
    files_.push_back(TempPath("out"));
    return files_.back();
  }

  ScopedTestNamespace ns;
  std::string trace_ = TempPath("trace");
  std::vector<std::string> files_;
  std::string log_ = TempPath("server.log");
  TestProgram server_;
};

// 300 bytes (i * 7 + 3) mod 256: two blocks, the second one short.
std::vector<uint8_t> Pattern300() {
  // 300 bytes take one block of 256 and one of 44.
  std::vector<uint8_t> v(300);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (uint8_t x : bytes) {
    // Two lowercase digits per byte, the way dncctl writes its hex.
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

TEST_F(DncctlSim, InfoShowsTheTraceEntryAndTheDecodedFields) {
  // The plain output is the status line, then the trace entry of the exchange, then one line per
  // decoded field. The trace prints Ver without leading zeros (0x10000), while the decoded line
  // pads it to 8 digits; JSON gives the numbers in decimal, Ver as 65536.
  CtlRun r = Ctl("info");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "status: Ok (0)\n"
            "DNC-Command  : C:01 A:01 LeseInfo  Status:Ok A:01 Typ:0x01 Mode:1 Ver:0x10000 Date:0x0000 Name:SIM AXIS\n"
            "Typ: 0x01\n"
            "Mode: 1\n"
            "Ver: 0x00010000\n"
            "Date: 0x00000000\n"
            "Name: SIM AXIS\n");

  // Axis numbers in hex; the answering axis shows as A: again.
  r = Ctl("-a 0x02 info");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.out, "DNC-Command  : C:01 A:02 LeseInfo  Status:Ok A:02 Typ:0x01")) << r.out;

  // Without an axis: the status, the entry without answer fields, no decoded fields, exit 1.
  struct Case {
    const char* args;
    const char* entry;
  } absent[] = {
      {"-a 9 info", "DNC-Command  : C:01 A:09 LeseInfo  Status:IllAxis \n"},
      {"-c 2 info", "DNC-Command  : C:02 A:01 LeseInfo  Status:IllAxis \n"},
  };
  // An absent axis or CNC answers IllAxis. The result is exit 1, an entry without answer fields
  // (it ends with a blank after the status) and no decoded fields.
  for (const Case& c : absent) {
    r = Ctl(c.args);
    EXPECT_EQ(r.code, 1) << c.args;
    EXPECT_EQ(r.out, std::string("status: IllAxis (3)\n") + c.entry) << c.args;
  }

  r = Ctl("--json info");
  EXPECT_EQ(r.code, 0);
  const auto objects = JsonLines(r.out);
  ASSERT_EQ(objects.size(), 1u) << r.out;
  auto o = objects[0];
  EXPECT_EQ(o["command"], "info");
  EXPECT_EQ(o["server"], "KD_CTL_SIM");
  EXPECT_EQ(o["status"], "0");
  EXPECT_EQ(o["status_name"], "Ok");
  EXPECT_EQ(o["trace"],
            "DNC-Command  : C:01 A:01 LeseInfo  Status:Ok A:01 Typ:0x01 Mode:1 Ver:0x10000 Date:0x0000 Name:SIM AXIS");
  EXPECT_EQ(o["typ"], "1");
  EXPECT_EQ(o["mode"], "1");
  EXPECT_EQ(o["ver"], "65536");
  EXPECT_EQ(o["date"], "0");
  EXPECT_EQ(o["name"], "SIM AXIS");

  r = Ctl("--json -a 9 info");
  EXPECT_EQ(r.code, 1);
  o = JsonLines(r.out).at(0);
  EXPECT_EQ(o["status"], "3");
  EXPECT_EQ(o["status_name"], "IllAxis");
  EXPECT_EQ(o.count("name"), 0u) << "no decoded fields without an answer";
}

TEST_F(DncctlSim, ModeSetThenGet) {
  // The set entry shows the four data bytes with the mode first, and the get entry shows them
  // after the status as answer bytes. The last line prints the mode that was set or read.
  CtlRun r = Ctl("mode set 3");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "status: Ok (0)\n"
            "DNC-Command  : C:01 A:01 LadeFunktion F_Set_Betriebsart Anz:1 03 00 00 00  Status:Ok A:01 \n"
            "mode: 3\n");
  r = Ctl("mode get");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "status: Ok (0)\n"
            "DNC-Command  : C:01 A:01 LeseStatus S_Get_Betriebsart Anz:1  Status:Ok A:01 03 00 00 00 \n"
            "mode: 3\n");
  // Only the addressed axis changed.
  r = Ctl("-j -a 2 mode get");
  EXPECT_EQ(r.code, 0);
  auto o = JsonLines(r.out).at(0);
  EXPECT_EQ(o["mode"], "1");
  EXPECT_EQ(o["axis"], "2");
  EXPECT_EQ(o["valid"], "true");

  // The mode is accepted in hex too: 0x0 sets mode 0, and a later plain get confirms it.
  r = Ctl("-j mode set 0x0");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(JsonLines(r.out).at(0)["mode"], "0");
  EXPECT_TRUE(Has(Ctl("mode get").out, "\nmode: 0\n"));

  // On an absent axis the set fails with IllAxis and exit 1.
  r = Ctl("-a 9 mode set 1");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.out, "status: IllAxis (3)\n")) << r.out;
}

TEST_F(DncctlSim, HandleValuesOfEachWidthComeBackAsSet) {
  struct Case {
    std::string set, get, value, setEntry, getEntry;
  } cases[] = {
      {"handle set 17 0xCAFE0042 --index 3", "handle get 17 --index 3", "3405643842",
       "SetHandleVal : C:01 A:01 HI:17 HSI:0 Index: 3 Wert : 3405643842 Status:Ok\n",
       "GetHandleVal : C:01 A:01 HI:17 HSI:0 Index: 3  Status:Ok Wert : 3405643842\n"},
      {"handle set 18 2.5 --width 8", "handle get 18 --width 8", "2.5",
       "SetHandleVal : C:01 A:01 HI:18 HSI:0 Index: 0 Wert : 2.5 Status:Ok\n",
       "GetHandleVal : C:01 A:01 HI:18 HSI:0 Index: 0  Status:Ok Wert : 2.5\n"},
      // A negative value needs no quoting; the index in hex.
      {"handle set 19 -0.125 --width=8 --index 0x10", "handle get 19 --index=16 --width 8", "-0.125",
       "SetHandleVal : C:01 A:01 HI:19 HSI:0 Index: 16 Wert : -0.125 Status:Ok\n",
       "GetHandleVal : C:01 A:01 HI:19 HSI:0 Index: 16  Status:Ok Wert : -0.125\n"},
      // HSI 5 goes into the high byte of the handle word; the trace shows only its bit 7.
      {"handle set 20 5 200 --width 1", "handle get 20 5 --width 1", "200",
       "SetHandleVal : C:01 A:01 HI:20 HSI:0 Index: 0 Wert : 200 Status:Ok\n",
       "GetHandleVal : C:01 A:01 HI:20 HSI:0 Index: 0  Status:Ok Wert : 200\n"},
  };
  // Each value is written with set and read back with a get of the same width and index. Without
  // --width the width is 4, which holds the first case's 0xCAFE0042; --width 8 stores a double.
  // --index is taken in both the "--index 3" and the "--index=16" forms, in hex or in decimal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    CtlRun r = Ctl(c.set);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "status: Ok (0)\n" + c.setEntry + "value: " + c.value + "\n");
    r = Ctl(c.get);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "status: Ok (0)\n" + c.getEntry + "value: " + c.value + "\n");
  }
  // Sub-index 5 is a handle of its own: handle 20 without it was never written.
  EXPECT_TRUE(Has(Ctl("handle get 20 --width 1").out, "\nvalue: 0\n"));

  // JSON gives value, width and hi as numbers.
  CtlRun r = Ctl("--json handle get 18 --width 8");
  EXPECT_EQ(r.code, 0);
  auto o = JsonLines(r.out).at(0);
  EXPECT_EQ(o["value"], "2.5");
  EXPECT_EQ(o["width"], "8");
  EXPECT_EQ(o["hi"], "18");
  EXPECT_EQ(o["status_name"], "Ok");
}

TEST_F(DncctlSim, TerminalOutCountsWhatWasSentAndTerminalInWhatCame) {
  // The entry lists the sent bytes in hex, and sent counts the bytes the server took.
  CtlRun r = Ctl("term out hello");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "status: Ok (0)\nTerminal Out : C:01 A:01 Anz.:5 68 65 6c 6c 6f  Status:Ok\nsent: 5\n");

  // Words are joined by one blank.
  r = Ctl("--json term out a b");
  // The words "a" and "b" become "a b", three bytes.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(JsonLines(r.out).at(0)["sent"], "3");

  // 600 bytes take three records of 272, 272 and 56.
  r = Ctl("term out " + std::string(600, 'x'));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.out, "\nsent: 600\n")) << r.out;
  // Counts entries of both sizes: 272 appears twice and 56 once.
  size_t records = 0;
  for (const char* count : {"Anz.:272 ", "Anz.:56 "}) {
    for (size_t at = r.out.find(count); at != std::string::npos; at = r.out.find(count, at + 1)) ++records;
  }
  EXPECT_EQ(records, 3u);

  // A simulated axis starts with its prompt "C1A2> " (43 31 41 32 3e 20), then has nothing more.
  r = Ctl("-a 2 term in");
  // The first read on axis 2 returns its 6-byte prompt. A second read finds nothing: received is
  // 0, and the plain output then has no text line and an entry without a count.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "status: Ok (0)\nTerminal In  : Status:Ok C:01 A:02 Anz.:6 43 31 41 32 3e 20 \nreceived: 6\ntext: C1A2> \n");
  r = Ctl("-j -a 2 term in");
  auto o = JsonLines(r.out).at(0);
  EXPECT_EQ(o["received"], "0");
  EXPECT_EQ(o["text"], "");
  r = Ctl("-a 2 term in");
  EXPECT_EQ(r.out, "status: Ok (0)\nTerminal In  : Status:Ok \nreceived: 0\n");

  // What term out sent comes back as the axis's echo.
  EXPECT_EQ(Ctl("-a 3 term out G0 X10").code, 0);
  r = Ctl("-a 3 term in");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.out, "\nreceived: 12\ntext: C1A3> G0 X10\n")) << r.out;

  r = Ctl("-a 9 term out hello");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.out, "status: IllAxis (3)\n")) << r.out;
}

TEST_F(DncctlSim, InteractiveTerminalSendsLinesUntilEndOfInput) {
  // The last line has no line end; it is sent all the same, each line with CR (0d).
  ASSERT_EQ(Ctl("trace start").code, 0);
  // "ab\ncd" goes in on stdin. Each line is sent with CR appended, 3 bytes each, and what the axis
  // prints comes back as term in objects whose texts are joined here.
  CtlRun r = Ctl("--json term", "ab\ncd");
  EXPECT_EQ(r.code, 0);
  size_t sentLines = 0;
  std::string printed;
  for (auto o : JsonLines(r.out)) {
    EXPECT_EQ(o["status_name"], "Ok");
    if (o["command"] == "term out") {
      EXPECT_EQ(o["sent"], "3");
      ++sentLines;
    } else {
      EXPECT_EQ(o["command"], "term in");
      printed += o["text"];
    }
  }
  EXPECT_EQ(sentLines, 2u) << r.out;
  // The axis's prompt, and each line echoed with its line end and a new prompt.
  EXPECT_EQ(printed, "C1A1> ab\r\nC1A1> cd\r\nC1A1> ");
  const std::string trace = Slurp(trace_);
  EXPECT_TRUE(Has(trace, "Terminal Out : C:01 A:01 Anz.:3 61 62 0d  Status:Ok\n")) << trace;
  EXPECT_TRUE(Has(trace, "Terminal Out : C:01 A:01 Anz.:3 63 64 0d  Status:Ok\n")) << trace;
  // What the axis prints, as it came: the echo of the line and the next prompt.
  r = Ctl("term", "hello\r\n");
  // Without --json the interactive terminal writes the axis's text raw. Axis 1's prompt was
  // already read in the previous run, so the output starts with the echo.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "hello\r\nC1A1> ");

  // The failing Terminal Out is reported on stderr, with exit 1.
  r = Ctl("-a 9 term", "x\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "Terminal Out: IllAxis (3)")) << r.err;
}

// Text an axis hands over is in the server's code page, Windows-1252; dncctl shows it in UTF-8.
// The bytes C4 D6 DC DF E4 F6 FC are ÄÖÜßäöü, U+00C4 U+00D6 U+00DC U+00DF U+00E4 U+00F6 U+00FC,
// in UTF-8 C3 84, C3 96, C3 9C, C3 9F, C3 A4, C3 B6, C3 BC.
TEST_F(DncctlSim, TerminalTextInTheCodePageIsShownInUtf8) {
  // The arguments pass through the shell, which expands the printf of octal escapes into the seven
  // code-page bytes listed above, as one quoted word.
  const std::string umlauts = "\"$(printf '\\304\\326\\334\\337\\344\\366\\374')\"";  // the shell makes the bytes
  const std::string utf8 = "\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F\xC3\xA4\xC3\xB6\xC3\xBC";

  ASSERT_EQ(Ctl("term out " + umlauts).code, 0);
  CtlRun r = Ctl("term in");
  EXPECT_EQ(r.code, 0);
  // received counts the bytes as they came: 6 prompt bytes plus 7 code-page bytes make 13, though
  // the UTF-8 text is longer.
  EXPECT_TRUE(Has(r.out, "\nreceived: 13\ntext: C1A1> " + utf8 + "\n")) << r.out;

  ASSERT_EQ(Ctl("-a 2 term out " + umlauts).code, 0);
  r = Ctl("--json -a 2 term in");
  ASSERT_EQ(r.code, 0);
  auto o = JsonLines(r.out).at(0);
  EXPECT_EQ(o["text"], "C1A2> " + utf8);
  EXPECT_EQ(o["hex"], "433141323e20c4d6dcdfe4f6fc") << "the bytes as they came";

  // The interactive terminal writes what the axis prints in UTF-8 too.
  r = Ctl("-a 3 term", "\xC4\xD6\xDC\xDF\xE4\xF6\xFC\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "C1A3> " + utf8 + "\r\nC1A3> ");
}

// Three reasons for reaching no server, each told apart, with where dncctl looked.
TEST_F(DncctlSim, NoServerIsToldInThreeWays) {
  // The server registers itself just after it starts serving.
  for (int t = 0; t < 1000 && !Has(RunDncctl("list").out, "KD_CTL_SIM"); ++t) Sleep(10);
  // Without DNC_RUNTIME_DIR, dncctl uses /run/dnc-server, which the expected texts must match. The
  // prefix and the registry directory come from the test namespace.
  const char* runtime = std::getenv("DNC_RUNTIME_DIR");
  const std::string prefix = ns.Prefix(), run = runtime ? runtime : "/run/dnc-server";
  const std::string where =
      "object prefix '" + prefix + "' (DNC_OBJECT_PREFIX), runtime directory " + run + " (DNC_RUNTIME_DIR)";
  const std::string lookedIn = "dncctl looks in the registry " + ns.RegistryDir() + " (DNC_REGISTRY_ROOT) with " +
                               where + "; 'dncctl list' shows the registered servers";
  // The control socket path dncctl reports: runtime directory, prefix, server name and ".ctl".
  const std::string socket = run + "/" + prefix + ".KD_CTL_SIM.ctl";
  const std::string noSocketHint =
      "status, stat and trace need a server program that opens one (dncsim has none), with the same " + where;
  // The cases run in order. The last one stops the server, which the first two still need running.
  struct Case {
    std::string args;
    bool stopped;  // the server stopped before
    std::string err;
    std::string error, detail, hint;  // the JSON form
  } cases[] = {
      {"-s KD_NEVER_REGISTERED info", false,
       "dncctl: KD_NEVER_REGISTERED: no server of this name is registered\ndncctl: hint: " + lookedIn + "\n",
       "no server of this name is registered", "", lookedIn},
      {"-s KD_CTL_SIM stat", false,
       "dncctl: KD_CTL_SIM: server has no control socket (it serves commands; no control socket at " + socket +
           ")\ndncctl: hint: " + noSocketHint + "\n",
       "server has no control socket", "it serves commands; no control socket at " + socket, noSocketHint},
      {"-s KD_CTL_SIM info", true,
       "dncctl: KD_CTL_SIM: server not serving (registered, but its command list is not open)\ndncctl: hint: start the "
       "server; it must run with the same " + where + "\n",
       "server not serving", "registered, but its command list is not open",
       "start the server; it must run with the same " + where},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    if (c.stopped) StopServer(SIGTERM);
    // In the plain form stdout stays empty, the message and the hint go to stderr, and the exit is
    // 3. The same command with --json appended must put everything into one object on stdout; a
    // detail the object leaves out reads as "" through the map's operator[].
    CtlRun r = RunDncctl(c.args);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    r = RunDncctl(c.args + " --json");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "");
    const auto objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    auto o = objects[0];
    EXPECT_EQ(o["error"], c.error);
    EXPECT_EQ(o["detail"], c.detail);
    EXPECT_EQ(o["hint"], c.hint);
    EXPECT_EQ(o["exit"], "3");
  }
}

// The global options may follow the command; a later one replaces an earlier one.
TEST_F(DncctlSim, GlobalOptionsAfterTheCommand) {
  // --json after the command still applies.
  CtlRun r = Ctl("info --json");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(JsonLines(r.out).at(0)["name"], "SIM AXIS");

  // -a after the command addresses axis 2.
  EXPECT_EQ(Ctl("mode set 3 -a 2").code, 0);
  const struct {
    std::string args;
    std::string mode;
  } modes[] = {
      {"mode get -a 2", "3"},  {"mode get --axis=2", "3"}, {"mode get -a2 --cnc 1", "3"},
      {"-a 2 mode get -a 1", "1"},  // the later one counts
      {"mode get", "1"},
  };
  // "-a2" with its value attached, "--axis=2" and "--cnc 1" are taken after the command as well.
  // With -a given twice the later one counts, and without -a axis 1 is used.
  for (const auto& m : modes) {
    SCOPED_TRACE(m.args);
    r = Ctl(m.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "\nmode: " + m.mode + "\n")) << r.out;
  }
  // A server name after the command; options of the command and negative values stay its own.
  EXPECT_EQ(RunDncctl("-s KD_NOT_THIS info -s KD_CTL_SIM -t 2000").code, 0);
  // "-2.5" stays the handle value, not an option, while "-a 2" after it still selects axis 2.
  EXPECT_EQ(Ctl("handle set 18 -2.5 --width 8 -a 2").code, 0);
  r = Ctl("handle get 18 -a 2 --width 8 -j");
  EXPECT_EQ(JsonLines(r.out).at(0)["value"], "-2.5");
  // After "--" every word is the command's: term out sends them.
  r = Ctl("term out -- -a 2");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.out, "\nsent: 4\n")) << r.out;
  // Refused after the command as before it.
  for (const std::string& args : {std::string("info -a"), std::string("info -t 0"), std::string("info -c 256")}) {
    SCOPED_TRACE(args);
    r = Ctl(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

// Under --json a failure is one JSON object on standard output too, with the same exit code.
TEST_F(DncctlSim, JsonFailures) {
  const struct {
    std::string args;
    int code;
    std::string json;
  } cases[] = {
      {"--json info extra", 2, R"({"command":"info","error":"info takes no arguments","exit":2})"},
      {"info extra --json", 2, R"({"command":"info","error":"info takes no arguments","exit":2})"},
      {"-j mode set 9", 2, R"({"command":"mode","error":"mode set: '9' is not an operating mode 0..4","exit":2})"},
      {"--json bogus", 2, R"({"command":"bogus","error":"unknown command 'bogus'","exit":2})"},
      {"--json", 2, R"({"error":"no command","exit":2})"},
      {"--json --frobnicate info", 2, R"({"error":"unrecognized option '--frobnicate'","exit":2})"},
      {"--json -t 0 info", 2, R"({"command":"info","error":"bad time-out '0'","exit":2})"},
      {"info -a 300 --json", 2, R"j({"command":"info","error":"bad axis number '300' (0..255)","exit":2})j"},
      {"--json sysload /nonexistent/dncctl-image", 2,
       R"({"command":"sysload","error":"sysload: cannot read '/nonexistent/dncctl-image': No such file or directory","exit":2})"},
  };
  // Each usage error under --json gives exactly one line on stdout and nothing on stderr. The
  // command member appears only once a command word has been read: --frobnicate before info leaves
  // it out, while a bad time-out still names info. A sysload file that cannot be read is a usage
  // error as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    CtlRun r = Ctl(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.json + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DncctlSim, InteractiveTerminalEndsWhenTheServerStops) {
  // Runs once per signal. The first round stops the server, so the second starts it again through
  // SetUp when Pid() no longer reports a running process.
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    if (server_.Pid() <= 0) SetUp();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string program = BuiltProgram("dncctl");
    // stdin stays open: only the server going away can end it.
    pid_t pid = ForkChild([&] {
      dup2(fds[0], STDIN_FILENO);
      close(fds[0]);
      close(fds[1]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execl(program.c_str(), program.c_str(), "-s", "KD_CTL_SIM", "-t", "1000", "term", static_cast<char*>(nullptr));
      return 127;
    });
    close(fds[0]);
    // The 300 ms give the terminal time to connect before the server stops. dncctl must then exit
    // with 3 within 10 s, both after an orderly SIGTERM stop and after SIGKILL.
    Sleep(300);
    StopServer(sig);
    EXPECT_EQ(WaitChild(pid, 10000), 3);
    close(fds[1]);
  }
}

TEST_F(DncctlSim, SysloadThenDumpReadGivesTheFileBack) {
  const std::vector<uint8_t> image = Pattern300();
  const std::string file = File(image);
  CtlRun r = Ctl("sysload " + file + " --address 0x1000");
  // The trace shows only the control steps, not the blocks. The sent bytes, the block count and
  // the start address follow, and "failed axes: none" because no list was given.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "status: Ok (0)\n"
            "InitSysLoad  : C:01 A:01 Anz-Liste:0  Status:Ok\n"
            "StartSysLoad : C:01 A:01  Status:Ok\n"
            "ExitSysLoad  : C:01 A:01 Reset:0  Status:Ok  Anz-Liste:0 \n"
            "sent: 300 of 300 bytes in 2 blocks from 0x00001000\n"
            "failed axes: none\n");
  // stderr is no terminal: a line per tenth, 256 of 300 bytes being 85 %.
  EXPECT_EQ(r.err, "sysload: 85% (256/300 bytes)\nsysload: 100% (300/300 bytes)\n");

  // The first and last line of the dump; bytes (i * 7 + 3) mod 256.
  r = Ctl("dump read 0x1000 300");
  // A plain dump shows 16 bytes per line after the address, plus a character column; the first
  // line holds the bytes 3, 10, 17 and so on, in hex. The last line, at 0x1120, holds 300 - 288 =
  // 12 bytes and is padded with 4 × 3 blanks.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n', 16) + 1),
            "status: Ok (0)\n00001000: 03 0a 11 18 1f 26 2d 34 3b 42 49 50 57 5e 65 6c  |.....&-4;BIPW^el|\n");
  EXPECT_TRUE(Has(r.out, "\n00001120: e3 ea f1 f8 ff 06 0d 14 1b 22 29 30" + std::string(4 * 3, ' ') +
                             "  |.........\")0|\n"))
      << r.out;

  // All of it, in three records: in JSON and as a file.
  r = Ctl("--json dump read 4096 300");
  // JSON gives the address in decimal (0x1000 = 4096) and the whole range as hex.
  auto o = JsonLines(r.out).at(0);
  EXPECT_EQ(o["hex"], HexOf(image));
  EXPECT_EQ(o["address"], "4096");
  EXPECT_EQ(o["read"], "300");
  const std::string out = NewPath();
  // With --out the bytes go to the file, and stdout only reports the count.
  r = Ctl("dump read 0x1000 300 --out " + out);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "status: Ok (0)\nwrote 300 bytes to " + out + "\n");
  EXPECT_EQ(Slurp(out), std::string(image.begin(), image.end()));

  // Behind the file: erased memory. Read across a piece border (256) too.
  r = Ctl("dump read 0x112c 4");
  EXPECT_EQ(r.out, "status: Ok (0)\n0000112c: ff ff ff ff" + std::string(12 * 3, ' ') + "  |....|\n");
  // 600 bytes from 0xF00 cover 256 erased bytes, the 300 bytes of the image at offset 0x100, and
  // 44 erased bytes after it, crossing the 256-byte piece borders.
  r = Ctl("--json dump read 0xf00 600");
  std::vector<uint8_t> around(600, 0xFF);
  std::copy(image.begin(), image.end(), around.begin() + 0x100);
  EXPECT_EQ(JsonLines(r.out).at(0)["hex"], HexOf(around));

  // A failed read writes no file.
  const std::string none = NewPath();
  // IllAxis on the first piece gives exit 1 and a report naming the failing GetSysBlock address,
  // and no file is created.
  r = Ctl("-a 9 dump read 0x1000 16 --out " + none);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "status: IllAxis (3)\nread: 0 of 16 bytes, GetSysBlock at 0x00001000 failed\n");
  EXPECT_FALSE(std::filesystem::exists(none));
}

TEST_F(DncctlSim, SysloadWithAnAxisListReportsTheAxesThatFailed) {
  const std::vector<uint8_t> image = Pattern300();
  const std::string file = File(image);
  // Axis 9 does not exist: the list marks it, the status stays Ok.
  CtlRun r = Ctl("sysload " + file + " --axes 1,2,9 --address 0x2000");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "status: Ok (0)\n"
            "InitSysLoad  : C:01 A:01 Anz-Liste:3 01 02 09  Status:Ok\n"
            "StartSysLoad : C:01 A:01  Status:Ok\n"
            "ExitSysLoad  : C:01 A:01 Reset:0  Status:Ok  Anz-Liste:3 01 02 89 \n"
            "sent: 300 of 300 bytes in 2 blocks from 0x00002000\n"
            "failed axes: 9\n");
  // Axes of the list got the blocks, axis 3 did not.
  for (int axis : {1, 2, 3}) {
    r = Ctl("--json -a " + std::to_string(axis) + " dump read 0x2000 300");
    const std::string want = axis == 3 ? HexOf(std::vector<uint8_t>(300, 0xFF)) : HexOf(image);
    EXPECT_EQ(JsonLines(r.out).at(0)["hex"], want) << "axis " << axis;
  }

  // JSON gives axes and failed_axes as arrays, and trace as the three entries joined by newlines
  // with no final one. Without --address the load starts at 0, so the image at 0x2000 is left
  // alone.
  r = Ctl("--json sysload " + file + " --axes 2,9");
  EXPECT_EQ(r.code, 0);
  auto objects = JsonLines(r.out);
  ASSERT_EQ(objects.size(), 1u);
  auto o = objects[0];
  EXPECT_EQ(o["command"], "sysload");
  EXPECT_EQ(o["status"], "0");
  EXPECT_EQ(o["status_name"], "Ok");
  EXPECT_EQ(o["axes"], "[2,9]");
  EXPECT_EQ(o["failed_axes"], "[9]");
  EXPECT_EQ(o["sent"], "300");
  EXPECT_EQ(o["blocks"], "2");
  EXPECT_EQ(o["trace"], "InitSysLoad  : C:01 A:01 Anz-Liste:2 02 09  Status:Ok\n"
            "StartSysLoad : C:01 A:01  Status:Ok\n"
                        "ExitSysLoad  : C:01 A:01 Reset:0  Status:Ok  Anz-Liste:2 02 89 ");
}

TEST_F(DncctlSim, SysloadLeavesTheAxisInTheModeItsResetAsksFor) {
  const std::string file = File(Pattern300());
  struct Case {
    const char* flags;
    const char* mode;
    const char* exitEntry;
  } cases[] = {
      {"--reset", "0", "ExitSysLoad  : C:01 A:01 Reset:2  Status:Ok  Anz-Liste:0 \n"},
      {"", "1", "ExitSysLoad  : C:01 A:01 Reset:0  Status:Ok  Anz-Liste:0 \n"},
  };
  // The cases run in order. After --reset (Reset:2 in the entry) the axis reports mode 0, and the
  // plain sysload that follows leaves it in mode 1, so the 0 from the reset does not persist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    CtlRun r = Ctl(std::string("sysload ") + c.flags + " " + file);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(Has(r.out, c.exitEntry)) << r.out;
    EXPECT_TRUE(Has(Ctl("mode get").out, std::string("\nmode: ") + c.mode + "\n"));
  }

  // An axis that does not answer: InitSysLoad times out, no block, ExitSysLoad still sent.
  CtlRun r = Ctl("-a 9 sysload " + file);
  // Exit 1 with status TimeOut, and "from 0x00000000" because no address was given.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "status: TimeOut (4)\n"
            "InitSysLoad  : C:01 A:09 Anz-Liste:0  Status:TimeOut\n"
            "ExitSysLoad  : C:01 A:09 Reset:0  Status:TimeOut \n"
            "sent: 0 of 300 bytes in 0 blocks from 0x00000000\n"
            "failed axes: none\n");
}

TEST_F(DncctlSim, TraceStartStartsTheServersTrace) {
  CtlRun r = Ctl("trace start");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "status: Ok (0)\n");
  // The result is not checked; the info only has to appear in the trace.
  Ctl("info");
  // The server writes its start line, then the entries of the commands that follow.
  const std::string trace = Slurp(trace_);
  EXPECT_TRUE(Has(trace, " Trace gestartet : Modus = 65535.\n")) << trace;
  EXPECT_TRUE(Has(trace, "DNC-Command  : C:01 A:01 LeseInfo  Status:Ok A:01 Typ:0x01")) << trace;
  auto o = JsonLines(Ctl("-j trace start").out).at(0);
  EXPECT_EQ(o["command"], "trace start");
  EXPECT_EQ(o["status_name"], "Ok");
}

TEST_F(DncctlSim, UsageErrorsAndFilesThatCannotBeLoaded) {
  // empty is a file with no bytes and image a valid 300-byte one, so each case fails only because
  // of its arguments.
  const std::string empty = File({});
  const std::string image = File(Pattern300());
  struct Case {
    std::string args;
    const char* why;
  } cases[] = {
      {"info extra", "info takes no arguments"},
      {"mode", "mode needs 'get' or 'set N'"},
      {"mode set", "mode needs 'get' or 'set N'"},
      {"mode set 7", "not an operating mode 0..4"},
      {"mode set -1", "not an operating mode 0..4"},
      {"mode get 1", "mode needs 'get' or 'set N'"},
      {"handle", "handle needs 'get' or 'set'"},
      {"handle get", "usage: handle get HI [HSI]"},
      {"handle get 1 2 3", "usage: handle get HI [HSI]"},
      {"handle set 1", "usage: handle set HI [HSI] VALUE"},
      {"handle get 1 --width 3", "width must be 1, 4 or 8"},
      {"handle get 1 --width", "option --width needs a value"},
      {"handle get 1 --bogus 1", "unknown option --bogus"},
      {"handle get 256", "HI '256' is not 0..255"},
      {"handle get 1 128", "HSI '128' is not 0..127"},
      {"handle get 1 --index 65536", "index '65536' is not 0..65535"},
      {"handle set 1 256 --width 1", "does not fit width 1"},
      {"handle set 1 4294967296", "does not fit width 4"},
      {"handle set 1 1.5", "does not fit width 4"},
      {"handle set 1 abc --width 8", "does not fit width 8"},
      {"term out", "usage: term out TEXT..."},
      {"term in 5", "term in takes no arguments"},
      {"term sideways", "term needs"},
      {"dump", "usage: dump read ADDRESS COUNT"},
      {"dump read 0x10", "usage: dump read ADDRESS COUNT"},
      {"dump write 0 1", "usage: dump read ADDRESS COUNT"},
      {"dump read 0 0", "COUNT '0' is not 1..4294967296"},
      {"dump read 0xffffffff 2", "COUNT '2' is not 1..1"},
      {"dump read 0x100000000 1", "ADDRESS '0x100000000' is not 0..0xffffffff"},
      {"sysload", "usage: sysload FILE"},
      {"sysload " + image + " --axes 1,,2", "is not a list of axis numbers"},
      {"sysload " + image + " --address 0x1ffffffff", "address '0x1ffffffff' is not 0..0xffffffff"},
      {"sysload " + image + " --address 0xffffff00", "run past the end of the 32-bit address space"},
      {"sysload " + empty, "is empty, nothing to load"},
      {"sysload /nonexistent/dncctl-image", "cannot read '/nonexistent/dncctl-image': No such file or directory"},
      {"sysload " + std::filesystem::temp_directory_path().string(), "Is a directory"},
      {"trace sideways", "trace needs nothing, 'start [KIND]' or 'stop'"},
      {"trace start a/b", "'a/b' is not a trace kind"},
      {"list x", "list takes no arguments"},
      {"-c 256 info", "bad CNC number '256'"},
      {"-a x info", "bad axis number 'x'"},
      {"-t 0x100000000 info", "bad time-out"},
  };
  // Each case must be refused with exit 2, its reason on stderr and nothing on stdout. The dump
  // limits follow the 32-bit address space: COUNT may reach 2^32 from address 0 but only 1 from
  // 0xffffffff, and a 300-byte image at 0xffffff00 would run past the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CtlRun r = Ctl(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(Has(r.err, c.why)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nothing of it reached the axis: it is still in mode 1.
  EXPECT_TRUE(Has(Ctl("mode get").out, "\nmode: 1\n"));
}

TEST_F(DncctlSim, WithoutTheServerEveryCommandSaysSo) {
  const std::string image = File(Pattern300());
  // The server stops but stays registered, so every command reports "server not serving" with exit
  // 3, sysload included.
  StopServer(SIGTERM);
  for (const char* args : {"info", "mode get", "mode set 1", "handle get 1", "handle set 1 2", "term out x", "term in",
                           "term", "dump read 0 16", "trace start"}) {
    SCOPED_TRACE(args);
    CtlRun r = Ctl(args);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(Has(r.err, "dncctl: KD_CTL_SIM: server not serving")) << r.err;
  }
  CtlRun r = Ctl("sysload " + image);
  EXPECT_EQ(r.code, 3);
  r = Ctl("--json info");
  EXPECT_EQ(r.code, 3);
  auto o = JsonLines(r.out).at(0);
  EXPECT_EQ(o["error"], "server not serving");
  EXPECT_EQ(o["command"], "info");
}

}  // namespace
