// QLBASE - base library of the Quillon mail system.
#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "object/startup.h"

namespace {

TEST(CodePage, CharsetNames) {
  struct Case {
    const char* charset;
    ULONG cp;
  };
  const Case cases[] = {{"UTF-8", 1208}, {"utf-8", 1208},         {"ISO-8859-1", 819},
                        {"ANSI_X3.4-1968", 819}, {"IBM850", 850}, {"CP437", 437},
                        {"KLINGON", 0},  {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset ? c.charset : "(null)");
    EXPECT_EQ(c.cp, CodePageFromCharset(c.charset));
  }
}

TEST(CodePage, EnvironmentOverridesTheLocale) {
  // The test runner sets QLBASE_CODEPAGE=850; the library read it at load.
  EXPECT_EQ(850U, ulCp);
  setenv("QLBASE_CODEPAGE", "437", 1);
  EXPECT_EQ(437U, CodePageQueryProcess());
  setenv("QLBASE_CODEPAGE", "junk", 1);
  unsetenv("LC_ALL");
  setenv("LC_CTYPE", "C", 1);
  EXPECT_EQ(819U, CodePageQueryProcess());
  setenv("QLBASE_CODEPAGE", "850", 1);
}

}  // namespace
