// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlbase/platform/window.h"

namespace {

TEST(Startup, ThirtyTextsAreLoaded) {
  EXPECT_STREQ("Profile '%s' not found, loading canceled!", QlbaseQueryText(0));
  EXPECT_STREQ("Logon Warning", QlbaseQueryText(1));
  EXPECT_STREQ("// Quillon Mail Server Configuration File\n", QlbaseQueryText(12));
  EXPECT_STREQ("//---end of file -------------------------------------------------------------\n",
               QlbaseQueryText(29));
  for (ULONG id = 0; id < QLBASE_TEXT_COUNT; ++id) {
    ASSERT_NE(nullptr, QlbaseQueryText(id)) << id;
    EXPECT_LE(std::string(QlbaseQueryText(id)).size(), 255U);
  }
  EXPECT_EQ(nullptr, QlbaseQueryText(30));
}

// The library registers its classes at load in the binding order, which
// class modules rely on.
TEST(Startup, ClassesAreRegisteredInBindingOrder) {
  const std::vector<std::string> expected = {
      "QLANY",    "LISTITEM", "PTR",      "LIST",    "RING",     "AVP",     "AVPSTR",
      "AVPULONG", "AVPLIST",  "MENGINE",  "SESSION", "PIPE",     "PIPEBUF", "PIPEMEM",
      "PIPEF",    "QLOBJ",    "INDEX",    "FOLDER",  "NPHEADER", "NOTE",    "NPDATA",
      "NICKDB",   "QLADDR",   "ADDRLIST", "USER",    "LOGON"};
  std::vector<std::string> binding;
  for (ULONG i = 0; QlbaseQueryBindingName(i) != nullptr; ++i) {
    binding.push_back(QlbaseQueryBindingName(i));
  }
  EXPECT_EQ(expected, binding);
  // Registration order: the root first, then the library's classes.
  std::vector<std::string> registered;
  for (ULONG i = 1; i <= expected.size(); ++i) registered.push_back(ObjModelQueryClassName(i));
  EXPECT_STREQ("SOMObject", ObjModelQueryClassName(0));
  EXPECT_EQ(expected, registered);
  SOMClass* last = QLBASE_SOMInitModule(1, 0);
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(expected.back(), last->somGetName());
}

TEST(Startup, ProgramIsPMAppKeepsTheAnchorBlock) {
  EXPECT_EQ(0U, ProgramIsPMApp(0x1234));
  EXPECT_EQ(TRUE, WinIsPMApp());
  EXPECT_EQ(0x1234U, WinQueryAnchorBlock());
}

TEST(Startup, EnginesStartUnset) {
  EXPECT_EQ(nullptr, pClientMailEngine);
  EXPECT_EQ(nullptr, pServerMailEngine);
  EXPECT_EQ(FALSE, ulCpConv);  // no NETXLAT on the test module path
}

}  // namespace
