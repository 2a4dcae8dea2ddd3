// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

TEST(Module, NamesArePlainIdentifiers) {
  struct Case {
    const char* name;
    BOOL valid;
  };
  const Case cases[] = {
      {"ADDRBOOK", TRUE}, {"Pipe_Tcp2", TRUE}, {"", FALSE},     {nullptr, FALSE},
      {"../x", FALSE},    {"a/b", FALSE},      {"x.so", FALSE}, {"NET XLAT", FALSE},
      {"a\\b", FALSE},    {"\xC3\xA4", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(c.valid, ModuleIsValidName(c.name));
  }
  EXPECT_EQ(FALSE, ModuleIsValidName(std::string(65, 'A').c_str()));
  EXPECT_EQ(TRUE, ModuleIsValidName(std::string(64, 'A').c_str()));
}

TEST(Module, LoadsFromTheModulePathOnly) {
  void* h = ModuleLoad("ADDRBOOK");
  ASSERT_NE(nullptr, h);
  EXPECT_NE(nullptr, ModuleQuerySymbol(h, "ADDRBOOKNewClass"));
  EXPECT_EQ(nullptr, ModuleQuerySymbol(h, "NoSuchSymbol"));
  EXPECT_EQ(nullptr, ModuleLoad("libc"));  // not in a module directory
  EXPECT_EQ(nullptr, ModuleQuerySymbol(nullptr, "x"));
}

// The directories searched, in order.
std::vector<std::string> Directories() {
  std::vector<std::string> dirs;
  for (ULONG i = 0; const char* dir = ModuleQueryDirectory(i); ++i) dirs.emplace_back(dir);
  return dirs;
}

bool SameDirectory(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

// A library in its build tree finds the build's modules without the
// variable, after the variable's directories and the installed module
// directory beside the library.
TEST(Module, ABuildTreeLibraryFindsTheBuildsModules) {
  const char* env = std::getenv("QLBASE_MODULE_PATH");
  ASSERT_NE(nullptr, env);
  const std::vector<std::string> dirs = Directories();
  ASSERT_EQ(3U, dirs.size());
  EXPECT_EQ(env, dirs[0]);
  EXPECT_EQ(std::string(QLBASE_LIBRARY_DIR) + "/qlbase",
            std::filesystem::path(dirs[1]).lexically_normal().string());
  EXPECT_TRUE(SameDirectory(QLBASE_BUILD_MODULE_DIR, dirs[2])) << dirs[2];
  EXPECT_EQ(nullptr, ModuleQueryDirectory(3));

  // PIPESOCK lies in the build's modules folder only, not on the variable.
  EXPECT_NE(nullptr, ModuleLoad("PIPESOCK"));
  ModuleTestSetBuiltInSearch(FALSE);
  EXPECT_EQ(1U, Directories().size());
  EXPECT_EQ(nullptr, ModuleLoad("PIPESOCK"));
  EXPECT_NE(nullptr, ModuleLoad("ADDRBOOK"));  // the variable still counts
  ModuleTestSetBuiltInSearch(TRUE);
  EXPECT_EQ(3U, Directories().size());
}

}  // namespace
