// Run-time loading: a library the loader finds by name, one it does not find, and exports that
// are and are not there.

#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DynamicLibrary, FoundByNameAndItsExportsCallable) {
  std::string error;
  auto lib = TDynamicLibrary::Load("libm.so.6", error);
  ASSERT_NE(lib, nullptr) << error;
  using Fn = double (*)(double);
  auto squareRoot = reinterpret_cast<Fn>(lib->Symbol("sqrt"));
  ASSERT_NE(squareRoot, nullptr);
  EXPECT_EQ(squareRoot(49.0), 7.0);
  EXPECT_EQ(lib->Symbol("no_such_export_here"), nullptr);
  EXPECT_EQ(lib->Name(), "libm.so.6");
}

TEST(DynamicLibrary, MissingLibraryGivesNullAndTheReason) {
  for (const char* name : {"libno-such-library-here.so", "/nonexistent/dir/libx.so"}) {
    std::string error;
    EXPECT_EQ(TDynamicLibrary::Load(name, error), nullptr) << name;
    EXPECT_NE(error.find(name), std::string::npos) << error;
  }
}

}  // namespace
