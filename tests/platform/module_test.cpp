// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/module.h"

#include <gtest/gtest.h>

namespace {

TEST(Module, NamesArePlainIdentifiers) {
  struct Case {
    const char* name;
    BOOL valid;
  };
  const Case cases[] = {
      {"ADDRBOOK", TRUE},  {"Pipe_Tcp2", TRUE}, {"", FALSE},       {nullptr, FALSE},
      {"../x", FALSE},     {"a/b", FALSE},      {"x.so", FALSE},   {"NET XLAT", FALSE},
      {"a\\b", FALSE},     {"\xC3\xA4", FALSE},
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

}  // namespace
