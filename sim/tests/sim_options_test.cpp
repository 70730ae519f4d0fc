// The simulators' command lines: a value their own checks refuse ends the program with exit code
// 2, a line naming the program and the fault, and the usage; nothing is simulated.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/tests/process_harness.h"
#include "platform/tests/test_support.h"

namespace {

TEST(SimOptions, RefusedValuesEndWithTheFaultAndTheUsage) {
  ScopedTestNamespace ns;
  const std::string window = "/dev/shm/" + ns.Prefix() + "-options-window";
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string fault;  // after "PROGRAM: "
  } cases[] = {
      {"dncpbussim", {"--window", window, "--class", "3"}, "--class is 1 or 2, not '3'"},
      {"dncpbussim", {"--axes", "1:1"}, "--window FILE is needed"},
      {"dncvarnetsim", {"--window", window, "--cnc", "256"}, "--cnc needs a number 0..255, not '256'"},
      {"dnc485sim", {"--axes", "x"}, "--axes: not a list of CNC:AXIS or CNC:FIRST-LAST"},
  };
  int run = 0;
  for (const auto& c : cases) {
    const std::string program = BuiltProgram(c.program);
    const std::string log = testing::TempDir() + ns.Prefix() + "-options-" + std::to_string(++run) + ".log";
    std::string out;
    EXPECT_EQ(RunToEnd(program, c.args, log, 10000, out), 2) << c.program << ": " << out;
    EXPECT_EQ(out.rfind(program + ": " + c.fault + "\n", 0), 0u) << out;
    EXPECT_NE(out.find("\nusage: " + program + " "), std::string::npos) << out;
    std::remove(log.c_str());
  }
}

}  // namespace
