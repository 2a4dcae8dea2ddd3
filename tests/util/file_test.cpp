// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "qlbase/core/mem.h"
#include "qlbase/platform/fileio.h"
#include "testutil/testutil.h"

using testutil::LogCapture;
using testutil::ReadFileText;
using testutil::TempDir;

namespace {

// The temporary stream is flushed and closed at the end of the statement, so the bytes are on disk
// when Put returns. The string is written by its length, so zero bytes inside it reach the file.
// Existing content is truncated first.
void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a symbolic link counts as itself even when its target is gone. The tests that
// delete or replace links depend on this.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Takes ownership of a text returned by the library and copies it before the MemPtr releases it.
// NULL turns into "(null)", so a comparison fails readably instead of crashing, and the search
// table can name that result as its expected value.
std::string Str(char* text) {
  MemPtr<char> owned(text);
  return owned ? std::string(owned.get()) : std::string("(null)");
}

// Runs the test in another current directory.
class InDirectory {
 public:
  // The old directory is read before the change, since it cannot be found out afterwards. Declare
  // the object after the TempDir it enters: locals are destroyed in reverse order, so the process
  // then leaves the directory before the TempDir object ends.
  explicit InDirectory(const std::string& dir) {
    char old[4096];
    if (getcwd(old, sizeof old) != nullptr) old_ = old;
    EXPECT_EQ(0, chdir(dir.c_str()));
  }
  ~InDirectory() { (void)chdir(old_.c_str()); }
  // A copy would change the directory back a second time, at the end of its own life.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::string old_;
};

// Sets or removes environment variables for the life of the object.
class Env {
 public:
  // A NULL value removes the variable. The old state is stored before the change, and the object
  // is returned so that calls can be chained.
  Env& Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied at once, because setenv and unsetenv may invalidate the pointer from
    // getenv. The flag tells a variable that was unset from one that was set but empty.
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
    return *this;
  }
  ~Env() {
    // Undone backwards, because a name can be set twice. If TMP goes from "old" to "dir" and is
    // then removed, the saved values are "old" and "dir". Restoring "dir" first and "old" last
    // ends at "old"; the other order would leave "dir" behind.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had)
        setenv(it->name.c_str(), it->value.c_str(), 1);
      else
        unsetenv(it->name.c_str());
    }
  }

 private:
  // One entry for each call of Set, not for each name; value has no meaning when had is false.
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// Sleeps between retries are counted instead of slept.
std::vector<ULONG> g_sleeps;
// The list is global because the hook is a lambda without captures and has no object to write to.
// Two of these objects must not overlap, as each clears the list when it starts and removes the
// hook when it ends.
class CountSleeps {
 public:
  CountSleeps() {
    g_sleeps.clear();
    FsTestSetSleepRoutine([](ULONG ms) { g_sleeps.push_back(ms); });
  }
  ~CountSleeps() {
    FsTestSetSleepRoutine(nullptr);
    // Faults a test did not use up are cancelled here, also when an ASSERT leaves the test early.
    // Otherwise the next test's unlink or rename would fail for no visible reason.
    FsTestInjectFault(FsFault::kUnlink, 0, 0);
    FsTestInjectFault(FsFault::kRename, 0, 0);
  }
  CountSleeps(const CountSleeps&) = delete;
  CountSleeps& operator=(const CountSleeps&) = delete;
};

// Counts lines, not occurrences: a line that holds the text twice adds one. The severity must
// match exactly, which lets the tests tell the line for each try (4) from the final one (5).
int CountContaining(const LogCapture& log, ULONG severity, const std::string& text) {
  int n = 0;
  for (const auto& l : log.lines()) {
    if (l.severity == severity && LogCapture::Message(l.text).find(text) != std::string::npos) ++n;
  }
  return n;
}

// ---- Name splitting ---------------------------------------------------------

TEST(FileNames, BaseNames) {
  // A slash, a backslash and a drive letter with its colon all end the directory part, and the
  // last of them counts: "a\b/c" gives "c". "1:x" stays whole, since a digit is no drive letter.
  struct Case {
    const char* path;
    const char* base;
  };
  const Case cases[] = {
      {"LIST", "LIST"},
      {"D:LIST", "LIST"},
      {"C:\\A\\B\\QLANY.CPP", "QLANY.CPP"},
      {"src/util/file.cpp", "file.cpp"},
      {"a\\b/c", "c"},
      {"dir/", ""},
      {"/", ""},
      {"", ""},
      {"1:x", "1:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* base = FileQueryBaseName(c.path);
    EXPECT_STREQ(c.base, base);
    // Compares addresses, not text. The result is a part of the caller's string, so it must not be
    // freed and lives no longer than the argument.
    EXPECT_GE(base, c.path);  // points into the argument
  }
  LogCapture log(5);
  EXPECT_STREQ("", FileQueryBaseName(nullptr));
  EXPECT_EQ("FileQueryBaseName: NULL name", LogCapture::Message(log.Last()));
}

TEST(FileNames, PathNamesExtensions) {
  // The path name ends before the last separator, and a name without one comes back whole. The
  // extension is split at the dot without regard to separators, so "/a.b/file" gives "/a" and
  // "b/file". Callers that need the extension of the last component have to cut the directory off
  // first.
  struct Case {
    const char* path;
    const char* pathName;
    const char* withoutExt;
    const char* extension;  // NULL: none
  };
  const Case cases[] = {
      {"/var/mail/in.box", "/var/mail", "/var/mail/in", "box"},
      {"C:\\A.B\\FILE", "C:\\A.B", "C:\\A", "B\\FILE"},
      {"/a.b/file", "/a.b", "/a", "b/file"},
      {"plain", "plain", "plain", nullptr},
      {"/top", "", "/top", nullptr},
      {"dir\\x.", "dir", "dir\\x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.pathName, Str(FileGetPathName(c.path)));
    EXPECT_EQ(c.withoutExt, Str(FileGetNameWithoutExt(c.path)));
    const char* ext = FileQueryExtension(c.path);
    // No dot gives NULL, while a dot at the very end, as in "dir\x.", gives an empty extension.
    // The two results must stay distinct.
    if (c.extension == nullptr)
      EXPECT_EQ(nullptr, ext);
    else
      EXPECT_STREQ(c.extension, ext);
  }
  EXPECT_EQ(nullptr, FileGetPathName(nullptr));
  EXPECT_EQ(nullptr, FileGetNameWithoutExt(nullptr));
  EXPECT_EQ(nullptr, FileQueryExtension(nullptr));
  const char* p = "a/b/";
  // Both sides are pointers, so this checks that the argument itself comes back and not a copy of
  // it.
  EXPECT_EQ(p, FileTruncateTrailingDelimiter(p));
}

TEST(FileNames, FullNames) {
  TempDir dir;
  InDirectory in(dir.path());
  char cwd[4096];
  // The expected names are built on what getcwd reports, not on dir.path(), because the temporary
  // directory may be reached through a symbolic link that getcwd resolves.
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  const std::string here = cwd;
  struct Case {
    const char* path;
    std::string full;
  };
  // The name is resolved as text; the components need not exist. In "/a//b/./c/.." the double
  // slash shrinks to one, "." drops out and ".." takes "c" away, which leaves "/a/b". At the root
  // ".." has nothing to remove. A trailing separator is kept as it was written.
  const Case cases[] = {
      {"x", here + "/x"},
      {"./a/../b", here + "/b"},
      {"sub/", here + "/sub/"},
      {"sub\\", here + "/sub\\"},
      {"/a//b/./c/..", "/a/b"},
      {"/../..", "/"},
      {"/", "/"},
      {"/tmp/", "/tmp/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string arg = c.path;
    EXPECT_EQ(c.full, Str(FileGetFullName(arg.c_str())));
    EXPECT_EQ(c.path, arg);  // the caller's text is left alone
  }
  EXPECT_EQ(nullptr, FileGetFullName(nullptr));
  LogCapture log(5);
  // An empty name is not treated like NULL: it goes as far as the path query and fails there with
  // a logged code.
  EXPECT_EQ(nullptr, FileGetFullName(""));
  EXPECT_TRUE(log.Contains(5, "FileGetFullName: DosQueryPathInfo rc="));

  char buffer[FILE_CURRENT_PATH_SIZE];
  // The result is compared as text with getcwd, so the caller's buffer has to hold the unshortened
  // directory.
  EXPECT_STREQ(cwd, FileQueryCurrentPath(buffer));
}

TEST(FileNames, EqualNames) {
  TempDir dir;
  InDirectory in(dir.path());
  Put("a", "x");
  // The hard and the symbolic link share no text with "a", so these pairs can only be found equal
  // by asking the file system about the files. A comparison of full names alone would fail here.
  ASSERT_EQ(0, link("a", "hard"));
  ASSERT_EQ(0, symlink("a", "soft"));
  EXPECT_EQ(TRUE, FileQueryEqualNames("a", "./a"));
  EXPECT_EQ(TRUE, FileQueryEqualNames("a", (dir.path() + "/a").c_str()));
  EXPECT_EQ(TRUE, FileQueryEqualNames("a", "hard"));
  EXPECT_EQ(TRUE, FileQueryEqualNames("a", "soft"));
  EXPECT_EQ(TRUE, FileQueryEqualNames("new/x", "new/./x"));  // need not exist
  EXPECT_EQ(FALSE, FileQueryEqualNames("a", "A"));           // Linux names keep their case
  EXPECT_EQ(FALSE, FileQueryEqualNames("a", "b"));

  LogCapture log(5);
  // The placeholder and the empty name are ordinary input and are refused without a log line,
  // unlike NULL below. The log is checked in between, because the NULL call adds to it.
  EXPECT_EQ(FALSE, FileQueryEqualNames("<NONE>", "<none>"));
  EXPECT_EQ(FALSE, FileQueryEqualNames("", "a"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(FALSE, FileQueryEqualNames(nullptr, "a"));
  EXPECT_EQ("FileQueryEqualNames: NULL filename; name1=(null), name2=a",
            LogCapture::Message(log.Last()));
}

TEST(FileNames, TempFilesLieInTmp) {
  TempDir dir;
  const std::string sub = dir.File("sub");
  ASSERT_EQ(0, mkdir(sub.c_str(), 0777));
  {
    Env env;
    // The file is not created, so the answer rests on its name: the directory part has to be the
    // TMP directory itself. A file one level deeper or a bare name does not count.
    env.Set("TMP", dir.path().c_str());
    EXPECT_EQ(TRUE, FileIsTempFile(dir.File("QX123456.TMP").c_str()));
    EXPECT_EQ(FALSE, FileIsTempFile((sub + "/x").c_str()));
    EXPECT_EQ(FALSE, FileIsTempFile("QX123456.TMP"));
    EXPECT_EQ(FALSE, FileIsTempFile(nullptr));
  }
  {
    Env env;
    // TMPDIR takes over when TMP is not set. Its trailing slash must not spoil the comparison with
    // the file's directory.
    env.Set("TMP", nullptr).Set("TMPDIR", (dir.path() + "/").c_str());
    EXPECT_EQ(TRUE, FileIsTempFile(dir.File("x").c_str()));
  }
  {
    Env env;
    // With neither variable there is no temporary directory to compare with, so the answer is
    // FALSE.
    env.Set("TMP", nullptr).Set("TMPDIR", nullptr);
    EXPECT_EQ(FALSE, FileIsTempFile(dir.File("x").c_str()));
  }
}

// ---- Temporary and unique names -----------------------------------------------

// Every temporary name that FileMakeTempName could pick in dir during the
// next few seconds, with each letter of the sixth place or without.
void TakeTempNames(const std::string& dir, bool digits, const std::string& letters) {
  // The names carry the minute and second, so the set begins at the current second and covers
  // four. The caller has to ask for its name within that time, or it meets seconds whose names are
  // still free.
  timeval tv{};
  gettimeofday(&tv, nullptr);
  for (time_t t = tv.tv_sec; t < tv.tv_sec + 4; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    for (int h = 0; h < 100; ++h) {
      char stamp[16];
      // Eight characters: "QX" and two digits each for minute, second and h. At 05 minutes 07
      // seconds with h = 30 this is QX050730.
      std::snprintf(stamp, sizeof stamp, "QX%02d%02d%02d", tm.tm_min, tm.tm_sec, h);
      if (digits) Put(dir + "/" + stamp + ".TMP", "");
      // A letter replaces the last digit, so ten values of h would give the same name. One of each
      // ten is enough: QX050730 becomes QX05073A, and h from 31 to 39 would only repeat it.
      if (h % 10 != 0) continue;
      for (char l : letters) {
        std::string name = stamp;
        name.back() = l;
        Put(dir + "/" + name + ".TMP", "");
      }
    }
  }
}

TEST(FileMakeTempName, PatternAndLetters) {
  TempDir dir;
  const std::string d = dir.path();
  // The semicolon is what remains when a directory is cut from a search list; it must not become
  // part of the name.
  const std::string first = Str(FileMakeTempName((d + ";").c_str(), nullptr));
  // One slash, "QX", six digits and ".TMP" make 13 characters after the directory. The digits
  // therefore begin at offset 3 and the extension at offset 9.
  ASSERT_EQ(d.size() + 13, first.size()) << first;
  EXPECT_EQ(d + "/QX", first.substr(0, d.size() + 3));
  for (std::size_t i = d.size() + 3; i < d.size() + 9; ++i) EXPECT_TRUE(std::isdigit(first[i]));
  EXPECT_EQ(".TMP", first.substr(first.size() - 4));
  EXPECT_EQ(".txt", Str(FileMakeTempName(d.c_str(), "txt")).substr(d.size() + 9));

  // With every digit name taken for the coming seconds, the next name has to fall back to a
  // letter, beginning with A. An empty extension counts as none, so ".TMP" is used.
  TakeTempNames(d, true, "");
  std::string name = Str(FileMakeTempName(d.c_str(), ""));
  EXPECT_EQ("A.TMP", name.substr(name.size() - 5)) << name;
  // This call adds only the names with A. It relies on the digit names from the first call, so all
  // steps have to finish within the seconds which that call covered.
  TakeTempNames(d, false, "A");
  name = Str(FileMakeTempName(d.c_str(), nullptr));
  EXPECT_EQ("B.TMP", name.substr(name.size() - 5)) << name;
  // Now the digits and the whole alphabet are used up. The function must give up with NULL rather
  // than return the name of an existing file.
  TakeTempNames(d, false, "BCDEFGHIJKLMNOPQRSTUVWXYZ");
  LogCapture log(4);
  EXPECT_EQ(nullptr, FileMakeTempName(d.c_str(), nullptr));
  EXPECT_TRUE(log.Contains(4, "FileMakeTempName"));
}

TEST(FileMakeTempName, DirectoryFromTheEnvironment) {
  TempDir dir;
  Env env;
  // A NULL directory means the one from TMP.
  env.Set("TMP", dir.path().c_str());
  EXPECT_EQ(dir.path() + "/QX",
            Str(FileMakeTempName(nullptr, nullptr)).substr(0, dir.path().size() + 3));
  // Without TMP and TMPDIR the name has no directory part, so it is relative to the current
  // directory.
  env.Set("TMP", nullptr).Set("TMPDIR", nullptr);
  EXPECT_EQ("QX", Str(FileMakeTempName(nullptr, nullptr)).substr(0, 2));
}

TEST(FileMakeTempName, RefusesWhatLeadsElsewhere) {
  LogCapture log(4);
  // The extension becomes part of the path, so separators in it could lead out of the directory
  // that was asked for. It is refused, not shortened.
  EXPECT_EQ(nullptr, FileMakeTempName("/tmp", "x/../../etc/passwd"));
  EXPECT_EQ(nullptr, FileMakeTempName(std::string(5000, 'd').c_str(), nullptr));
  EXPECT_TRUE(log.Contains(4, "FileMakeTempName: out of tmp file space"));
}

TEST(FileMakeUniqueName, NamesFromTheWantedName) {
  TempDir dir;
  const std::string d = dir.path() + "/";
  // TRUE asks for a short name: letters and digits are kept, put in capitals and cut at eight. "my
  // report 1995" becomes MYREPORT1995 and then MYREPORT.
  EXPECT_EQ(d + "MYREPORT",
            Str(FileMakeUniqueName(dir.path().c_str(), "my report 1995", nullptr, TRUE)));
  Put(d + "MYREPORT.TXT", "");
  // MYREPORT.TXT is taken, so the counter 0 overwrites the last of the eight characters instead of
  // making the name longer. The directory already ends in a slash and must not get a second one.
  EXPECT_EQ(d + "MYREPOR0.TXT",
            Str(FileMakeUniqueName((d).c_str(), "my report 1995", "TXT", TRUE)));
  // Long names keep every letter and digit, and their case.
  EXPECT_EQ(d + "myreport1995.txt",
            Str(FileMakeUniqueName(dir.path().c_str(), "my report 1995", "txt", FALSE)));

  Put(d + "REPORT.TXT", "");
  // REPORT and REPOR0 to REPOR9 are all taken. The counter 10 needs two places, so it overwrites
  // "RT" and gives REPO10.
  for (int i = 0; i < 10; ++i) Put(d + "REPOR" + std::to_string(i) + ".TXT", "");
  EXPECT_EQ(d + "REPO10.TXT", Str(FileMakeUniqueName(dir.path().c_str(), "report", "TXT", TRUE)));
  // A counter wider than the name takes its place.
  Put(d + "A", "");
  // "A" has one character, and the counters 0 to 9, which would replace it, are taken as well. 10
  // is longer than the name, so nothing of "A" remains.
  for (int i = 0; i < 10; ++i) Put(d + std::to_string(i), "");
  EXPECT_EQ(d + "10", Str(FileMakeUniqueName(dir.path().c_str(), "a", nullptr, TRUE)));
  // Nothing usable in the wanted name: a temporary name.
  EXPECT_EQ(
      d + "QX",
      Str(FileMakeUniqueName(dir.path().c_str(), "--", nullptr, TRUE)).substr(0, d.size() + 2));
  // A missing wanted name leads to the same fallback. The directory string ends in a slash here,
  // so ".TMP" starts 8 characters later: "QX" and six digits.
  EXPECT_EQ(
      ".TMP",
      Str(FileMakeUniqueName(dir.path().c_str(), nullptr, nullptr, TRUE)).substr(d.size() + 8));
  // A long name stays within one directory entry.
  const std::string longName =
      Str(FileMakeUniqueName(dir.path().c_str(), std::string(400, 'w').c_str(), "eml", FALSE));
  // 255 bytes is the usual Linux limit for one name. The extension stays whole, so 251 letters and
  // ".eml" fill it exactly.
  EXPECT_EQ(255U, longName.size() - d.size());
  EXPECT_EQ(nullptr, FileMakeUniqueName(dir.path().c_str(), "x", "../x", FALSE));
  // A directory that does not exist yet cannot be probed, and keeps the long
  // names asked for.
  EXPECT_EQ(d + "later/myreport1995.txt",
            Str(FileMakeUniqueName((d + "later").c_str(), "my report 1995", "txt", FALSE)));
}

// The library finds out by trial whether a directory takes long names. These checks make sure that
// the trial leaves the directory as it was. A NULL directory stands for the current one.
TEST(FileMakeUniqueName, ProbesTheDirectoryWithoutHarm) {
  TempDir dir;
  InDirectory in(dir.path());
  EXPECT_EQ(dir.path() + "/mixedCase",
            Str(FileMakeUniqueName(nullptr, "mixed-Case", nullptr, FALSE)));
  EXPECT_EQ(1, FileQueryFileSystem('C'));
  // No test file is left behind, and one that was there already keeps its data.
  EXPECT_FALSE(Exists("This.is.just.to.test.long.file.names!"));
  EXPECT_FALSE(Exists("TESTFAT.$$$"));
  // The probe's own file name is now occupied by real data. A probe that created, truncated or
  // removed it without looking would destroy that data.
  Put("This.is.just.to.test.long.file.names!", "keep me");
  EXPECT_EQ(1, FileQueryFileSystem('D'));
  EXPECT_EQ("keep me", ReadFileText("This.is.just.to.test.long.file.names!"));
}

// ---- Deleting -------------------------------------------------------------------

TEST(FileDelete, RemovesFilesAndLinksOnly) {
  TempDir dir;
  const std::string file = dir.File("f"), target = dir.File("target"), link = dir.File("link");
  Put(file, "x");
  Put(target, "keep");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  // Replaces the waiting between tries, so an unexpected retry shows up in g_sleeps at once and
  // does not slow the test down.
  CountSleeps sleeps;
  EXPECT_RC(0, FileDelete(file.c_str()));
  EXPECT_FALSE(Exists(file));
  EXPECT_RC(0, FileDelete(link.c_str()));
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ("keep", ReadFileText(target));

  LogCapture log(3);
  EXPECT_RC(ERROR_FILE_NOT_FOUND, FileDelete(file.c_str()));  // gone: one try, no wait
  EXPECT_TRUE(g_sleeps.empty());
  // A file that is already gone returns its code to the caller but is not reported as an error.
  EXPECT_EQ(0, CountContaining(log, 5, "FileDelete"));

  const std::string sub = dir.File("sub");
  ASSERT_EQ(0, mkdir(sub.c_str(), 0777));
  // The code is left open, because what unlink reports for a directory differs between systems.
  // What matters is that the call fails and the directory stays.
  EXPECT_NE(0U, FileDelete(sub.c_str()));
  EXPECT_TRUE(Exists(sub));  // never removes a directory

  log.Clear();
  EXPECT_RC(1, FileDelete(nullptr));
  EXPECT_TRUE(log.Contains(5, "FileDelete: can't remove file (null)"));
}

TEST(FileDelete, RetriesTwoSecondsApart) {
  TempDir dir;
  const std::string file = dir.File("busy");
  Put(file, "x");
  CountSleeps sleeps;
  LogCapture log(4);
  // The first two unlink calls fail with EBUSY and the third goes through: three tries with two
  // waits of 2000 ms between them.
  FsTestInjectFault(FsFault::kUnlink, 2, EBUSY);
  EXPECT_RC(0, FileDelete(file.c_str()));
  EXPECT_FALSE(Exists(file));
  EXPECT_EQ((std::vector<ULONG>{2000, 2000}), g_sleeps);
  // Each failed try logs both codes: 32 is ERROR_SHARING_VIOLATION, to which EBUSY is mapped, and
  // 16 is EBUSY itself on Linux.
  EXPECT_EQ(1, CountContaining(log, 4, ", try 1, rc=32, err=16 ("));
  EXPECT_EQ(1, CountContaining(log, 4, ", try 2, "));
  EXPECT_EQ(0, CountContaining(log, 5, "FileDelete"));

  Put(file, "x");
  log.Clear();
  // The list still holds the two waits from above; without this the count below would be 7 instead
  // of 5.
  g_sleeps.clear();
  // More faults than there are tries, so no try can succeed. The four that remain are cancelled
  // when the CountSleeps object ends.
  FsTestInjectFault(FsFault::kUnlink, 10, EBUSY);
  EXPECT_RC(ERROR_SHARING_VIOLATION, FileDelete(file.c_str()));
  EXPECT_TRUE(Exists(file));
  EXPECT_EQ(5U, g_sleeps.size());  // six tries, no wait after the last
  EXPECT_EQ(6, CountContaining(log, 4, "FileDelete: can't remove file"));
  // Giving up adds one line of severity 5 to the six of severity 4, so a lasting failure is
  // reported once and not for each try.
  EXPECT_EQ(1, CountContaining(log, 5, "FileDelete: can't remove file"));
}

// Only what may pass is tried again; everything else fails at once with the
// final line, without a wait.
TEST(FileDelete, RetriesOnlyErrorsThatMayClear) {
  // Busy, interrupted and "try again" can pass by themselves. Missing rights, a directory, an
  // overlong name or a read-only file system will not change within seconds, so waiting for them
  // would just delay the caller.
  struct Case {
    int err;
    size_t sleeps;
  } const cases[] = {{EBUSY, 5}, {EINTR, 5},  {EAGAIN, 5},       {EACCES, 0},
                     {EPERM, 0}, {EISDIR, 0}, {ENAMETOOLONG, 0}, {EROFS, 0}};
  TempDir dir;
  const std::string file = dir.File("f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Put(file, "x");
    // Made anew in each round, so that the waits of the previous error code are not counted again.
    CountSleeps sleeps;
    LogCapture log(4);
    FsTestInjectFault(FsFault::kUnlink, 10, c.err);
    EXPECT_NE(0U, FileDelete(file.c_str()));
    FsTestInjectFault(FsFault::kUnlink, 0, 0);
    EXPECT_EQ(c.sleeps, g_sleeps.size());
    // An error that is not retried skips the line of severity 4 altogether, and the final line is
    // its only trace. With five waits there are six tries and so six lines.
    EXPECT_EQ(c.sleeps == 0 ? 0 : 6, CountContaining(log, 4, "FileDelete: can't remove file"));
    EXPECT_EQ(1, CountContaining(log, 5, "FileDelete: can't remove file"));
  }
}

TEST(FileDelete, DirectoryAsLogFileFailsAtOnce) {
  TempDir dir;
  const std::string sub = dir.File("sub");
  ASSERT_EQ(0, mkdir(sub.c_str(), 0777));
  CountSleeps sleeps;
  LogCapture log(4);
  // Clearing a log file goes through FileDelete, as the logged line shows. A directory given by
  // mistake must fail there without using up the ten seconds of retries.
  EXPECT_EQ(FALSE, LogClearLogFile(sub.c_str()));
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(1, CountContaining(log, 5, "FileDelete: can't remove file"));
}

TEST(FileDelete, ReadonlyFileStopsAfterTheFirstFailure) {
  TempDir dir;
  const std::string file = dir.File("ro");
  Put(file, "x");
  ASSERT_RC(0, FileSetReadonly(file.c_str(), TRUE));
  EXPECT_EQ(TRUE, FileQueryReadonly(file.c_str()));
  CountSleeps sleeps;
  LogCapture log(4);
  // The fault is needed because Linux asks for write permission on the directory, not on the file,
  // when a name is removed. A read-only file alone would not make unlink fail.
  FsTestInjectFault(FsFault::kUnlink, 10, EACCES);
  EXPECT_RC(ERROR_ACCESS_DENIED, FileDelete(file.c_str()));
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(0, CountContaining(log, 4, "FileDelete"));
  EXPECT_EQ(1, CountContaining(log, 5, "FileDelete: can't remove file"));
  // Nine of the ten faults are still pending and would make the next delete fail too.
  FsTestInjectFault(FsFault::kUnlink, 0, 0);
  // On Linux read-only files can be removed.
  EXPECT_RC(0, FileDelete(file.c_str()));
}

TEST(FileDeleteDirectoryTree, DeletesTheTreeAndNothingOutside) {
  TempDir dir;
  const std::string outside = dir.File("outside");
  ASSERT_EQ(0, mkdir(outside.c_str(), 0777));
  Put(outside + "/precious", "keep");
  const std::string tree = dir.File("tree");
  ASSERT_EQ(0, FileMakePath((tree + "/a/b/c").c_str()));
  Put(tree + "/top.txt", "1");
  Put(tree + "/.hidden", "2");
  Put(tree + "/a/b/c/deep", "3");
  Put(tree + "/a/ro", "4");
  ASSERT_EQ(0, chmod((tree + "/a/ro").c_str(), 0444));
  // Three ways lead from the tree to the outside: a link to a directory, a link to a file and a
  // second name of the same file. Just the names inside the tree may go; following the first link
  // would delete "precious".
  ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/a/dirlink").c_str()));
  ASSERT_EQ(0, symlink((outside + "/precious").c_str(), (tree + "/filelink").c_str()));
  ASSERT_EQ(0, link((outside + "/precious").c_str(), (tree + "/a/hardlink").c_str()));

  LogCapture log(4);
  // The trailing slash must not matter. The hidden and the read-only file have to go too, or their
  // directories could not be removed.
  EXPECT_RC(0, FileDeleteDirectoryTree((tree + "/").c_str()));
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ("keep", ReadFileText(outside + "/precious"));
  struct stat st {};
  ASSERT_EQ(0, stat((outside + "/precious").c_str(), &st));
  // The count was 2 while the hard link existed. Back at 1, it shows that the name in the tree was
  // removed and the file itself was left alone.
  EXPECT_EQ(1U, st.st_nlink);
  EXPECT_TRUE(log.lines().empty()) << log.Last();
}

TEST(FileDeleteDirectoryTree, NeverEntersALinkedDirectory) {
  TempDir dir;
  const std::string outside = dir.File("outside");
  ASSERT_EQ(0, mkdir(outside.c_str(), 0777));
  Put(outside + "/precious", "keep");
  const std::string link = dir.File("link");
  ASSERT_EQ(0, symlink(outside.c_str(), link.c_str()));
  LogCapture log(5);
  EXPECT_NE(0U, FileDeleteDirectoryTree(link.c_str()));
  // With a slash at the end, the system follows the link by itself and sees a plain directory. The
  // function therefore has to notice the link in this spelling as well.
  EXPECT_NE(0U, FileDeleteDirectoryTree((link + "/").c_str()));
  EXPECT_EQ("keep", ReadFileText(outside + "/precious"));
  EXPECT_TRUE(Exists(link));
  EXPECT_TRUE(log.Contains(5, "FileDeleteDirectoryTree: DosFindFirst error"));
}

TEST(FileDeleteDirectoryTree, MissingDirectoryAndFailures) {
  TempDir dir;
  LogCapture log(1);
  // A missing directory gives its code and no log line, whether the last part or a parent is
  // absent.
  EXPECT_RC(ERROR_PATH_NOT_FOUND, FileDeleteDirectoryTree(dir.File("missing").c_str()));
  EXPECT_RC(ERROR_PATH_NOT_FOUND, FileDeleteDirectoryTree(dir.File("missing/deeper").c_str()));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_RC(1, FileDeleteDirectoryTree(nullptr));

  // A file that will not go keeps its directory, and the walk goes on past it.
  const std::string tree = dir.File("tree");
  ASSERT_EQ(0, FileMakePath((tree + "/sub").c_str()));
  Put(tree + "/sub/one", "x");
  Put(tree + "/two", "y");
  CountSleeps sleeps;
  log.Clear();
  // Six faults use up the six tries for whichever file the walk meets first. The seventh unlink
  // works, so the other file is deleted.
  FsTestInjectFault(FsFault::kUnlink, 6, EBUSY);  // all tries of the first file
  EXPECT_RC(ERROR_DIR_NOT_EMPTY, FileDeleteDirectoryTree(tree.c_str()));
  // The order in which a directory is read is not fixed, so either file may be the one that stays.
  // Adding the two results checks that exactly one did.
  EXPECT_EQ(1, Exists(tree + "/sub/one") + Exists(tree + "/two"));
  // 32 is the code of the file that failed. It appears in the log only, while the caller gets the
  // code for the directory that could not be emptied.
  EXPECT_TRUE(log.Contains(5, "FileDeleteDirectoryTree: error code 32 deleting '"));
  EXPECT_TRUE(log.Contains(5, "FileDeleteDirectoryTree: DosDeleteDir error on "));
}

// ---- Renaming, moving, copying -------------------------------------------------

TEST(FileRename, NeverReplacesATarget) {
  TempDir dir;
  const std::string a = dir.File("a"), b = dir.File("b"), c = dir.File("c");
  Put(a, "A");
  Put(b, "B");
  LogCapture log(4);
  // POSIX rename replaces an existing target without asking, so the library has to refuse this
  // itself.
  EXPECT_RC(ERROR_FILE_EXISTS, FileRename(a.c_str(), b.c_str(), 0));
  EXPECT_EQ("B", ReadFileText(b));
  EXPECT_TRUE(log.Contains(4, "FileRename: can't rename file "));
  EXPECT_RC(0, FileRename(a.c_str(), c.c_str(), 0));
  EXPECT_EQ("A", ReadFileText(c));
  EXPECT_FALSE(Exists(a));
  // The file "a" is now called "c", so the source is missing here.
  EXPECT_RC(ERROR_FILE_NOT_FOUND, FileRename(a.c_str(), dir.File("d").c_str(), 0));
  EXPECT_RC(1, FileRename(nullptr, c.c_str(), 0));
  EXPECT_RC(1, FileRename(c.c_str(), nullptr, 0));
}

TEST(FileMove, RenamesOrCopiesAndDeletes) {
  TempDir dir;
  const std::string a = dir.File("a"), b = dir.File("b");
  Put(a, "A");
  Put(b, "old");
  // FileRename would refuse because "b" exists. FileMove differs on purpose and leaves a single
  // file with the new content.
  EXPECT_RC(0, FileMove(a.c_str(), b.c_str(), 0));  // the copy replaces the target
  EXPECT_EQ("A", ReadFileText(b));
  EXPECT_FALSE(Exists(a));

  // Across file systems the rename fails; the copy and delete do the move.
  CountSleeps sleeps;
  // One fault is enough: EXDEV is what rename gives between two file systems. The second object of
  // this kind would be hard to set up in a test, so the error is simulated.
  FsTestInjectFault(FsFault::kRename, 1, EXDEV);
  EXPECT_RC(0, FileMove(b.c_str(), a.c_str(), 0));
  EXPECT_EQ("A", ReadFileText(a));
  EXPECT_FALSE(Exists(b));

  // Another spelling of the same file. Copying it and then deleting the source would lose it, so
  // the names have to be recognised as equal first.
  EXPECT_RC(0, FileMove(a.c_str(), (dir.path() + "/./a").c_str(), 0));  // onto itself
  EXPECT_EQ("A", ReadFileText(a));

  LogCapture log(4);
  EXPECT_RC(ERROR_FILE_NOT_FOUND, FileMove(b.c_str(), a.c_str(), 0));
  EXPECT_TRUE(log.Contains(4, "FileMove: can't move file "));
  EXPECT_RC(1, FileMove(nullptr, a.c_str(), 0));
}

TEST(FileCopy, ReplacesTheTargetsName) {
  TempDir dir;
  const std::string a = dir.File("a"), b = dir.File("b"), outside = dir.File("outside");
  Put(a, "content");
  // A mode that differs from the usual default, so the check below shows that the permissions come
  // from the source.
  ASSERT_EQ(0, chmod(a.c_str(), 0640));
  EXPECT_RC(0, FileCopy(a.c_str(), b.c_str(), 0));
  EXPECT_EQ("content", ReadFileText(b));
  struct stat st {};
  ASSERT_EQ(0, stat(b.c_str(), &st));
  EXPECT_EQ(0640U, st.st_mode & 0777);
  // The old text is longer than the new one; if the target were overwritten without being
  // shortened, its end would remain visible.
  Put(b, "older and longer");
  EXPECT_RC(0, FileCopy(a.c_str(), b.c_str(), 0));
  EXPECT_EQ("content", ReadFileText(b));
  // Copying a file onto itself succeeds and must not empty it, which would happen if the target
  // were truncated before the source is read.
  EXPECT_RC(0, FileCopy(a.c_str(), a.c_str(), 0));
  EXPECT_EQ("content", ReadFileText(a));

  // A target that is a link: the link is replaced, what it points to stays.
  Put(outside, "keep");
  const std::string link = dir.File("link");
  ASSERT_EQ(0, symlink(outside.c_str(), link.c_str()));
  EXPECT_RC(0, FileCopy(a.c_str(), link.c_str(), 0));
  EXPECT_EQ("keep", ReadFileText(outside));
  EXPECT_EQ("content", ReadFileText(link));

  LogCapture log(4);
  // A directory cannot be copied as a file, and "c" must not come into being; the listing below
  // would show it.
  EXPECT_RC(ERROR_ACCESS_DENIED, FileCopy(dir.path().c_str(), dir.File("c").c_str(), 0));
  EXPECT_RC(ERROR_FILE_NOT_FOUND, FileCopy(dir.File("none").c_str(), b.c_str(), 0));
  EXPECT_TRUE(log.Contains(4, "FileCopy: can't copy file "));
  EXPECT_RC(1, FileCopy(a.c_str(), nullptr, 0));
  // Nothing half-made is left in the directory.
  std::vector<std::string> names;
  ULONG h = 0;
  char name[256];
  ULONG size = sizeof name;
  // Hidden names are included, so a leftover work file whose name starts with a dot would be found
  // as well.
  ULONG rc = FileFindFirst((dir.path() + "/*").c_str(), &h, FILE_ATTR_HIDDEN, &size, name, nullptr);
  while (rc == 0) {
    names.emplace_back(name);
    // The size is both input and output: the call leaves the length of the found name in it.
    // Without the reset, a short name would make the buffer look too small for the next one.
    size = sizeof name;
    rc = FileFindNext(h, &size, name, nullptr);
  }
  (void)FileFindClose(h);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "link", "outside"}), names);
}

TEST(FileMakePath, CreatesMissingParents) {
  TempDir dir;
  const std::string a = dir.File("A");
  ASSERT_EQ(0, mkdir(a.c_str(), 0777));
  // Both "B" and "C" are missing, so the parent has to be made first.
  EXPECT_RC(0, FileMakePath((a + "/B/C").c_str()));
  EXPECT_EQ(0U, FileTestPath((a + "/B").c_str()));
  EXPECT_EQ(0U, FileTestPath((a + "/B/C").c_str()));
  // A path that exists already counts as success, so callers need not test for it.
  EXPECT_RC(0, FileMakePath((a + "/B/C").c_str()));
  EXPECT_RC(0, FileMakePath((a + "/D/").c_str()));
  EXPECT_EQ(0U, FileTestPath((a + "/D").c_str()));
  // A server name in the \\server\share form has no counterpart here and is refused, not created
  // as a local directory.
  EXPECT_RC(ERROR_FILE_NOT_FOUND, FileMakePath("\\\\server\\share\\dir"));
  Put(a + "/file", "x");
  LogCapture log(4);
  // A plain file stands where a parent directory is needed. It must make the call fail and not be
  // replaced.
  EXPECT_NE(0U, FileMakePath((a + "/file/sub").c_str()));
  EXPECT_TRUE(log.Contains(4, "FileMakePath"));
}

// ---- Attributes and information --------------------------------------------------

TEST(FileInfo, ExistenceSizesAndKinds) {
  TempDir dir;
  const std::string f = dir.File("f");
  Put(f, "12345");
  EXPECT_EQ(TRUE, FileQueryExist(f.c_str()));
  EXPECT_EQ(TRUE, FileQueryExist(dir.path().c_str()));
  EXPECT_EQ(FALSE, FileQueryExist(dir.File("none").c_str()));
  EXPECT_EQ(FALSE, FileQueryExist(nullptr));
  ULONG size = 0;
  EXPECT_RC(0, FileQuerySize(f.c_str(), &size));
  EXPECT_EQ(5U, size);
  // The result does not say why the size could not be found; a missing file gives the same
  // FILE_ERR_SIZE as other objects without one.
  EXPECT_RC(FILE_ERR_SIZE, FileQuerySize(dir.File("none").c_str(), &size));
  EXPECT_RC(FILE_ERR_MISSING_ARG, FileQuerySize(nullptr, &size));
  EXPECT_RC(FILE_ERR_MISSING_ARG, FileQuerySize(f.c_str(), nullptr));

  // 0 means a directory and 1 something else that exists. Other values are error codes:
  // ERROR_FILE_NOT_FOUND when the last part is missing, ERROR_PATH_NOT_FOUND when a directory
  // before it is.
  EXPECT_EQ(0U, FileTestPath(dir.path().c_str()));
  EXPECT_EQ(1U, FileTestPath(f.c_str()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, FileTestPath(dir.File("none").c_str()));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, FileTestPath(dir.File("none/x").c_str()));

  EXPECT_EQ(FALSE, FileQueryReadonly(f.c_str()));
  EXPECT_RC(0, FileSetReadonly(f.c_str(), TRUE));
  EXPECT_EQ(TRUE, FileQueryReadonly(f.c_str()));
  EXPECT_RC(0, FileSetReadonly(f.c_str(), FALSE));
  EXPECT_EQ(FALSE, FileQueryReadonly(f.c_str()));
  // A missing file counts as not read-only, so FALSE does not prove that the file exists.
  EXPECT_EQ(FALSE, FileQueryReadonly(dir.File("none").c_str()));
}

TEST(FileInfo, PathInformationLevels) {
  TempDir dir;
  const std::string f = dir.File("f");
  Put(f, "abc");
  FILEINFO info{};
  ASSERT_RC(0, FileQueryPathInfo(f.c_str(), FILE_INFO_STANDARD, &info, sizeof info));
  EXPECT_EQ(3U, info.ullSize);
  EXPECT_EQ(0U, info.attrFile);
  info.llModified = 1000000000;
  info.llAccessed = 0;
  info.attrFile = FILE_ATTR_READONLY;
  ASSERT_RC(0, FileSetPathInfo(f.c_str(), FILE_INFO_STANDARD, &info, sizeof info, 0));
  // Read back into a fresh structure, so the values set above cannot be mistaken for values from
  // the file.
  FILEINFO again{};
  ASSERT_RC(0, FileQueryPathInfo(f.c_str(), FILE_INFO_STANDARD, &again, sizeof again));
  EXPECT_EQ(1000000000, again.llModified);
  EXPECT_EQ(FILE_ATTR_READONLY, again.attrFile);

  char full[512];
  ASSERT_RC(0, FileQueryPathInfo(f.c_str(), FILE_INFO_FULLNAME, full, sizeof full));
  EXPECT_EQ(f, full);
  LogCapture log(4);
  // Four bytes cannot hold the full name. The call has to report that instead of returning a cut
  // name as a success.
  EXPECT_RC(ERROR_BUFFER_OVERFLOW, FileQueryPathInfo(f.c_str(), FILE_INFO_FULLNAME, full, 4));
  EXPECT_RC(ERROR_BUFFER_OVERFLOW, FileQueryPathInfo(f.c_str(), FILE_INFO_STANDARD, &info, 8));
  // Levels outside the supported ones are refused in both directions, whatever the size of the
  // buffer.
  EXPECT_RC(ERROR_INVALID_LEVEL, FileQueryPathInfo(f.c_str(), 2, &info, sizeof info));
  EXPECT_RC(ERROR_INVALID_LEVEL, FileSetPathInfo(f.c_str(), 5, &info, sizeof info, 0));
  EXPECT_RC(ERROR_FILE_NOT_FOUND,
            FileQueryPathInfo(dir.File("none").c_str(), FILE_INFO_STANDARD, &info, sizeof info));
}

TEST(FileFind, PatternsAttributesAndNameBuffers) {
  TempDir dir;
  Put(dir.File("a.txt"), "");
  Put(dir.File("b.txt"), "");
  Put(dir.File("README"), "");
  Put(dir.File(".hidden"), "");
  ASSERT_EQ(0, mkdir(dir.File("sub").c_str(), 0777));
  // Runs one whole search and returns the sorted names, since the order of a directory is not
  // fixed. A "/" is added to directories so that the expected lists also check the isDir result.
  auto names = [&](const std::string& pattern, ULONG mask) {
    std::vector<std::string> found;
    ULONG h = 0;
    char name[256];
    ULONG size = sizeof name;
    BOOL isDir = FALSE;
    ULONG rc = FileFindFirst((dir.path() + "/" + pattern).c_str(), &h, mask, &size, name, &isDir);
    while (rc == 0) {
      found.push_back(std::string(name) + (isDir ? "/" : ""));
      size = sizeof name;
      rc = FileFindNext(h, &size, name, &isDir);
    }
    EXPECT_RC(ERROR_NO_MORE_FILES, rc);
    // A search that matches nothing may leave no handle, and closing 0 is an error, as checked
    // further down.
    if (h != 0) {
      EXPECT_RC(0, FileFindClose(h));
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"a.txt", "b.txt"}), names("*.txt", 0));
  // As in DOS, "*.*" also matches names without a dot, such as README. The hidden file and the
  // directory need their own bits in the mask.
  EXPECT_EQ((V{"README", "a.txt", "b.txt"}), names("*.*", 0));
  EXPECT_EQ((V{".hidden", "README", "a.txt", "b.txt"}), names("*", FILE_ATTR_HIDDEN));
  // The attribute bits add to the ordinary files and do not select. With the directory bit "." and
  // ".." appear too, so a caller that walks a tree has to skip them.
  EXPECT_EQ((V{"../", "./", "README", "a.txt", "b.txt", "sub/"}), names("*", FILE_ATTR_DIRECTORY));
  EXPECT_EQ(V{}, names("*.none", 0));

  ULONG h = 0;
  char name[8];
  // Five letters and the ending zero fit into 6 bytes, so "READM" comes back with the overflow
  // error. The search is open all the same, and its handle still has to be closed.
  ULONG size = 6;  // "README" needs 7
  EXPECT_RC(ERROR_BUFFER_OVERFLOW,
            FileFindFirst((dir.path() + "/README").c_str(), &h, 0, &size, name, nullptr));
  EXPECT_STREQ("READM", name);
  EXPECT_RC(0, FileFindClose(h));
  size = 7;
  EXPECT_RC(0, FileFindFirst((dir.path() + "/README").c_str(), &h, 0, &size, name, nullptr));
  // The returned size counts the ending zero: six letters and one byte.
  EXPECT_EQ(7U, size);
  EXPECT_RC(0, FileFindClose(h));

  LogCapture log(4);
  EXPECT_RC(ERROR_PATH_NOT_FOUND, FileFindFirst(nullptr, &h, 0, nullptr, nullptr, nullptr));
  EXPECT_RC(ERROR_INVALID_HANDLE, FileFindFirst("*", nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_RC(ERROR_PATH_NOT_FOUND,
            FileFindFirst(dir.File("none/*").c_str(), &h, 0, nullptr, nullptr, nullptr));
  EXPECT_RC(ERROR_INVALID_HANDLE, FileFindClose(0));
  EXPECT_RC(ERROR_INVALID_HANDLE, FileFindClose(h));  // closed already
  EXPECT_RC(ERROR_INVALID_HANDLE, FileFindNext(12345, nullptr, nullptr, nullptr));
}

// ---- Searching ------------------------------------------------------------------

TEST(FileSearchFile, CurrentDirectoryFirstThenTheLists) {
  TempDir dir;
  const std::string here = dir.File("here"), data = dir.File("data"), path = dir.File("path");
  for (const std::string& d : {here, data, path}) ASSERT_EQ(0, mkdir(d.c_str(), 0777));
  Put(here + "/both.pro", "");
  Put(data + "/both.pro", "");
  Put(data + "/data.pro", "");
  Put(path + "/tool", "");
  ASSERT_EQ(0, mkdir((data + "/adir").c_str(), 0777));
  InDirectory in(here);
  Env env;
  // The list holds a missing directory and an empty entry, and the search has to go past both to
  // reach the third. A search that stops at the first bad entry would not find data.pro.
  env.Set("DPATH", ("/nonexistent::" + data).c_str()).Set("PATH", path.c_str());
  // Removed so that settings of the machine running the test cannot add places to search.
  env.Set("HELP", nullptr).Set("BOOKSHELF", nullptr).Set("LIBPATH", nullptr);
  struct Case {
    const char* name;
    ULONG kind;
    std::string found;  // "(null)": not found
  };
  // The kind selects the lists. Data searches find files through DPATH and also through PATH,
  // program searches do not use DPATH, and kind 5 uses none of these lists. "both.pro" exists
  // twice and shows that the current directory wins. Directories such as "adir" are no match.
  const Case cases[] = {
      {"both.pro", FILE_SEARCH_DATA, here + "/both.pro"},
      {"data.pro", FILE_SEARCH_DATA, data + "/data.pro"},
      {"data.pro", FILE_SEARCH_PROGRAM, "(null)"},
      {"data.pro", FILE_SEARCH_HELP, data + "/data.pro"},
      {"tool", FILE_SEARCH_PROGRAM, path + "/tool"},
      {"tool", FILE_SEARCH_DATA, path + "/tool"},
      {"tool", FILE_SEARCH_LIBRARY, "(null)"},
      {"tool", 5, "(null)"},
      {"adir", FILE_SEARCH_DATA, "(null)"},
      {"../data/data.pro", FILE_SEARCH_PROGRAM, data + "/data.pro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
    EXPECT_EQ(c.found, Str(FileSearchFile(c.name, c.kind)));
  }
  // A full name is found directly, so even a kind without lists succeeds.
  EXPECT_EQ(data + "/data.pro", Str(FileSearchFile((data + "/data.pro").c_str(), 5)));
  EXPECT_EQ(nullptr, FileSearchFile(nullptr, 0));
  EXPECT_EQ(nullptr, FileSearchFile("", 0));
}

TEST(FileSearchFile, ProgramDirectory) {
  char exe[4096];
  // readlink does not write an ending zero, so one byte is held back for the one added below.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string expected(exe);
  expected.erase(expected.rfind('/'));
  EXPECT_EQ(expected, Str(FileGetExePath()));
  // Skips the directory and the slash after it, which leaves the bare name of the test program.
  const std::string self = std::string(exe).substr(expected.size() + 1);
  TempDir dir;
  // The current directory is empty and kind 5 uses no list, so the program's own directory is the
  // one place left where the file can be found.
  InDirectory in(dir.path());
  EXPECT_EQ(exe, Str(FileSearchFile(self.c_str(), 5)));
}

// ---- Whole files ----------------------------------------------------------------

TEST(FileLoadIntoMemory, WholeFileOrCallersBuffer) {
  TempDir dir;
  const std::string f = dir.File("f");
  // The length is given because the text would otherwise end at the zero byte inside it.
  Put(f, std::string("line\0two", 8));
  void* buffer = nullptr;
  ULONG length = 0;
  // A NULL buffer asks the function to allocate one, which then belongs to the caller.
  ASSERT_RC(0, FileLoadIntoMemory(f.c_str(), &buffer, &length));
  MemPtr<char> owned(static_cast<char*>(buffer));
  EXPECT_EQ(8U, length);
  // Compares nine bytes for a length of eight: a zero byte is added after the data and is not
  // counted, so text files can be used as strings.
  EXPECT_EQ(0, std::memcmp(buffer, "line\0two\0", 9));

  char mine[6];
  std::memset(mine, '#', sizeof mine);
  // A pointer that is not NULL is taken as the caller's buffer, and length says how many bytes to
  // read. The ending zero comes on top, so length = 4 needs five bytes. Byte 5 keeps its '#',
  // which shows that nothing is written beyond that.
  void* p = mine;
  length = 4;
  ASSERT_RC(0, FileLoadIntoMemory(f.c_str(), &p, &length));
  EXPECT_EQ(4U, length);
  EXPECT_STREQ("line", mine);
  EXPECT_EQ('#', mine[5]);

  Put(dir.File("empty"), "");
  // Has to be reset, or the old pointer would be taken for a buffer supplied by the caller.
  buffer = nullptr;
  ASSERT_RC(0, FileLoadIntoMemory(dir.File("empty").c_str(), &buffer, &length));
  MemPtr<char> empty(static_cast<char*>(buffer));
  EXPECT_EQ(0U, length);
  // An empty file still gives a real buffer with just the ending zero, not NULL.
  EXPECT_STREQ("", empty.get());
}

TEST(FileLoadIntoMemory, Failures) {
  TempDir dir;
  const std::string f = dir.File("f");
  Put(f, "data");
  void* buffer = nullptr;
  ULONG length = 0;
  LogCapture log(4);
  EXPECT_RC(FILE_ERR_MISSING_ARG, FileLoadIntoMemory(nullptr, &buffer, &length));
  EXPECT_RC(FILE_ERR_MISSING_ARG, FileLoadIntoMemory(f.c_str(), nullptr, &length));
  EXPECT_RC(FILE_ERR_MISSING_ARG, FileLoadIntoMemory(f.c_str(), &buffer, nullptr));
  EXPECT_RC(FILE_ERR_OPEN, FileLoadIntoMemory(dir.File("none").c_str(), &buffer, &length));
  EXPECT_TRUE(log.Contains(4, "FileLoadIntoMemory: Open error 2 (No such file or directory)"));
  // A directory can be opened for reading on Linux, so it has to be turned away by the size check
  // and not by the open.
  EXPECT_RC(FILE_ERR_SIZE, FileLoadIntoMemory(dir.path().c_str(), &buffer, &length));
  // A pipe has no size and must not hold the caller up.
  const std::string fifo = dir.File("fifo");
  // Opening a pipe for reading normally blocks until someone writes to it. Nobody does here, so an
  // ordinary open would hang the test.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  EXPECT_RC(FILE_ERR_SIZE, FileLoadIntoMemory(fifo.c_str(), &buffer, &length));
  MemTestFailAfter(1);
  EXPECT_RC(FILE_ERR_NO_MEMORY, FileLoadIntoMemory(f.c_str(), &buffer, &length));
  // Switched off again right after the call, so that later allocations are not affected.
  MemTestFailAfter(0);
  // None of the failed calls may leave a pointer behind, because the caller would try to free it.
  EXPECT_EQ(nullptr, buffer);
}

TEST(FileWriteMemoryToFile, CreatesReplacesOrLeavesAlone) {
  TempDir dir;
  const std::string f = dir.File("f");
  EXPECT_RC(0, FileWriteMemoryToFile(f.c_str(), "first", 5, FALSE));
  EXPECT_EQ("first", ReadFileText(f));
  LogCapture log(4);
  // FALSE means that an existing file is not touched; the call fails at the open.
  EXPECT_RC(FILE_ERR_OPEN, FileWriteMemoryToFile(f.c_str(), "second", 6, FALSE));
  EXPECT_EQ("first", ReadFileText(f));
  // Shorter than "first", so leftover bytes would show if the file were not truncated.
  EXPECT_RC(0, FileWriteMemoryToFile(f.c_str(), "2nd", 3, TRUE));
  EXPECT_EQ("2nd", ReadFileText(f));
  EXPECT_RC(0, FileWriteMemoryToFile(f.c_str(), "", 0, TRUE));
  EXPECT_EQ("", ReadFileText(f));
  // No data and length zero is a success that does nothing, not even create the file. An empty
  // text with length zero, as above, does empty the file. NULL with a length is an error.
  EXPECT_RC(0, FileWriteMemoryToFile(dir.File("never").c_str(), nullptr, 0, TRUE));
  EXPECT_FALSE(Exists(dir.File("never")));
  EXPECT_RC(FILE_ERR_MISSING_ARG, FileWriteMemoryToFile(f.c_str(), nullptr, 3, TRUE));
  EXPECT_RC(FILE_ERR_MISSING_ARG, FileWriteMemoryToFile(nullptr, "x", 1, TRUE));
}

// ---- Streams and share modes ------------------------------------------------------

TEST(FileStreams, ModesFollowTheOpenFlags) {
  TempDir dir;
  const std::string f = dir.File("f");
  struct Case {
    ULONG flags;
    const char* after;  // the file "abc" after writing "x"
  };
  const Case cases[] = {
      {FILE_OPEN_WRONLY, "abcx"},                                  // "a": every write appends
      {FILE_OPEN_WRONLY | FILE_OPEN_TRUNC, "x"},                   // "w"
      {FILE_OPEN_RDWR, "xbc"},                                     // "r+"
      {FILE_OPEN_RDWR | FILE_OPEN_APPEND, "abcx"},                 // "a+"
      {FILE_OPEN_RDWR | FILE_OPEN_TRUNC | FILE_OPEN_BINARY, "x"},  // "w+"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Written anew in each round, since the round before changed it. The result then shows where
    // the mode puts the "x": at the end, over the first byte, or into an emptied file.
    Put(f, "abc");
    FILEHANDLE h = FileOpenShared(f.c_str(), c.flags, FILE_SHARE_DENYWRITE, 0);
    ASSERT_NE(FILEHANDLE_NONE, h);
    EXPECT_RC(0, FileWrite(h, "x", 1));
    EXPECT_EQ(0, FileClose(h));
    EXPECT_EQ(c.after, ReadFileText(f));
  }
  LogCapture log(4);
  // Refused although the file exists: creating makes no sense without write access. The next call
  // fails because 0x55 is no known share mode.
  EXPECT_EQ(FILEHANDLE_NONE, FileOpenShared(f.c_str(), FILE_OPEN_CREAT, FILE_SHARE_DENYNONE, 0));
  EXPECT_EQ(FILEHANDLE_NONE, FileOpenShared(f.c_str(), FILE_OPEN_RDONLY, 0x55, 0));
  EXPECT_EQ(FILEHANDLE_NONE,
            FileOpenShared(dir.File("none").c_str(), FILE_OPEN_RDONLY, FILE_SHARE_DENYNONE, 0));
  EXPECT_TRUE(log.Contains(4, "FileOpenShare: errno = 2"));

  const std::string created = dir.File("created");
  // The permission applies to later opens. This handle may write although the new file is
  // read-only from the start.
  FILEHANDLE h = FileOpenShared(created.c_str(), FILE_OPEN_WRONLY | FILE_OPEN_CREAT,
                                FILE_SHARE_DENYWRITE, FILE_PERM_READ);
  ASSERT_NE(FILEHANDLE_NONE, h);
  EXPECT_EQ(0, FileClose(h));
  EXPECT_EQ(TRUE, FileQueryReadonly(created.c_str()));
}

TEST(FileStreams, ShareModesAmongOpens) {
  TempDir dir;
  const std::string f = dir.File("shared");
  constexpr ULONG R = FILE_OPEN_RDONLY, W = FILE_OPEN_WRONLY, RW = FILE_OPEN_RDWR;
  struct Case {
    ULONG flags1, share1, flags2, share2;
    bool allowed;
  };
  // Two tests must both pass: the first share mode must permit the second access, and the second
  // share mode must permit the access the first already has. In the seventh row the first open
  // denies nothing but is writing, so a second open that denies writing is refused. Denying reads
  // does not disturb a pure writer.
  const Case cases[] = {
      {R, FILE_SHARE_DENYNONE, R, FILE_SHARE_DENYNONE, true},
      {W, FILE_SHARE_DENYWRITE, R, FILE_SHARE_DENYNONE, true},
      {W, FILE_SHARE_DENYWRITE, W, FILE_SHARE_DENYNONE, false},
      {W, FILE_SHARE_DENYWRITE, RW, FILE_SHARE_DENYNONE, false},
      {R, FILE_SHARE_DENYWRITE, W, FILE_SHARE_DENYNONE, false},
      {R, FILE_SHARE_DENYNONE, R, FILE_SHARE_DENYWRITE, true},
      {W, FILE_SHARE_DENYNONE, R, FILE_SHARE_DENYWRITE, false},
      {W, FILE_SHARE_DENYNONE, W, FILE_SHARE_DENYNONE, true},
      {R, FILE_SHARE_DENYRW, R, FILE_SHARE_DENYNONE, false},
      {R, FILE_SHARE_DENYREAD, W, FILE_SHARE_DENYNONE, true},
      {R, FILE_SHARE_DENYREAD, R, FILE_SHARE_DENYNONE, false},
      {R, FILE_SHARE_DENYNONE, W, FILE_SHARE_DENYREAD, false},
      {RW, FILE_SHARE_DENYRW, W, FILE_SHARE_DENYRW, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.flags1 << "/" << c.share1 << " then " << c.flags2 << "/" << c.share2);
    Put(f, "data");
    FILEHANDLE first = FileOpenShared(f.c_str(), c.flags1, c.share1, 0);
    ASSERT_NE(FILEHANDLE_NONE, first);
    FILEHANDLE second = FileOpenShared(f.c_str(), c.flags2, c.share2, 0);
    EXPECT_EQ(c.allowed, second != FILEHANDLE_NONE);
    if (second != FILEHANDLE_NONE) {
      EXPECT_EQ(0, FileClose(second));
    } else {
      // Read right after the failed open, before another call can change errno. EBUSY tells a
      // sharing conflict from a missing file or missing rights.
      EXPECT_EQ(EBUSY, errno);
    }
    // The share has to end with the handle, or the repeated open below would be refused as well.
    EXPECT_EQ(0, FileClose(first));
    // Once the first is closed the second may open.
    second = FileOpenShared(f.c_str(), c.flags2, c.share2, 0);
    EXPECT_NE(FILEHANDLE_NONE, second);
    (void)FileClose(second);
  }
}

TEST(FileStreams, RefusedTruncatingOpenKeepsTheData) {
  TempDir dir;
  const std::string f = dir.File("f");
  Put(f, "precious");
  FILEHANDLE reader = FileOpenShared(f.c_str(), FILE_OPEN_RDONLY, FILE_SHARE_DENYWRITE, 0);
  ASSERT_NE(FILEHANDLE_NONE, reader);
  // The file must not be emptied before the share check has passed. Truncating as part of the open
  // would destroy the text even though the caller gets no handle.
  EXPECT_EQ(FILEHANDLE_NONE,
            FileOpenShared(f.c_str(), FILE_OPEN_WRONLY | FILE_OPEN_CREAT | FILE_OPEN_TRUNC,
                           FILE_SHARE_DENYWRITE, FILE_PERM_READ | FILE_PERM_WRITE));
  EXPECT_RC(FILE_ERR_OPEN, FileWriteMemoryToFile(f.c_str(), "x", 1, TRUE));
  EXPECT_EQ("precious", ReadFileText(f));
  EXPECT_EQ(0, FileClose(reader));
}

TEST(FileStreams, ShareModesHoldAcrossProcesses) {
  TempDir dir;
  const std::string f = dir.File("f");
  Put(f, "data");
  // The child reports through "ready" that it holds the file, and waits on "done" until the parent
  // has finished its checks. This fixes the order without sleeping.
  int ready[2], done[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(done));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FILEHANDLE h = FileOpenShared(f.c_str(), FILE_OPEN_WRONLY, FILE_SHARE_DENYWRITE, 0);
    char c = h != FILEHANDLE_NONE ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    // Leaves without running destructors, so the child does not clean up the parent's temporary
    // directory or go on with other tests. The handle is not closed by hand either; its share has
    // to end with the process.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has tried its open. Without this the parent could open the file first.
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  FILEHANDLE reader = FileOpenShared(f.c_str(), FILE_OPEN_RDONLY, FILE_SHARE_DENYNONE, 0);
  EXPECT_NE(FILEHANDLE_NONE, reader);
  (void)FileClose(reader);
  // The child denies writing, which the reader above did not need but this open does.
  EXPECT_EQ(FILEHANDLE_NONE, FileOpenShared(f.c_str(), FILE_OPEN_RDWR, FILE_SHARE_DENYNONE, 0));
  ASSERT_EQ(1, write(done[1], "x", 1));
  int status = 0;
  // The child's share is certain to be gone only when the process has ended, so the last open has
  // to wait for that.
  waitpid(child, &status, 0);
  FILEHANDLE writer = FileOpenShared(f.c_str(), FILE_OPEN_RDWR, FILE_SHARE_DENYNONE, 0);
  EXPECT_NE(FILEHANDLE_NONE, writer);
  (void)FileClose(writer);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(FileStreams, MoreHandlesWhenTheyRunOut) {
  TempDir dir;
  const std::string f = dir.File("f");
  Put(f, "x");
  struct rlimit saved {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  // The library has to raise the limit twice, from 64 to 104, which a low hard limit would not
  // allow.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 200) GTEST_SKIP() << "hard limit too low";
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> fds;
  // Duplicates descriptor 0 until the system refuses, so that no handle is free. The descriptors
  // are kept, as they have to be closed at the end.
  auto fill = [&] {
    for (int fd = dup(0); fd >= 0; fd = dup(0)) fds.push_back(fd);
  };
  fill();
  LogCapture log(1);
  // No descriptor is left, so the open works only if the library raises the limit and tries again:
  // 64 + 20 = 84.
  FILEHANDLE h = FileOpenShared(f.c_str(), FILE_OPEN_RDONLY, FILE_SHARE_DENYNONE, 0);
  EXPECT_NE(FILEHANDLE_NONE, h);
  EXPECT_TRUE(log.Contains(6, "FileOpenShared: Requested 20 more file handles; current=84"))
      << log.Last();
  (void)FileClose(h);
  // Uses up the handles gained by the first increase, so that loading a file has to ask for more:
  // 84 + 20 = 104.
  fill();
  void* buffer = nullptr;
  ULONG length = 0;
  EXPECT_RC(0, FileLoadIntoMemory(f.c_str(), &buffer, &length));
  MemFreeMem(__FILE__, __LINE__, buffer);
  EXPECT_TRUE(log.Contains(6, "FileErrCheck: Requested 20 more file handles; current=104"));
  // Closed before the old limit comes back, so that the following tests start with free handles.
  for (int fd : fds) close(fd);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
}

TEST(FileStreams, ReadsLinesAndBytes) {
  TempDir dir;
  const std::string f = dir.File("lines");
  // 24 bytes in four lines: 4, 5, 12 and 3. The zero byte in the second line makes the explicit
  // length necessary.
  Put(f, std::string("one\ntw\0o\nlonger line\nend", 24));
  FILEHANDLE h = FileOpen(f.c_str(), "rb");
  ASSERT_NE(FILEHANDLE_NONE, h);
  char buffer[8];
  EXPECT_EQ(4, FileRead(h, buffer, sizeof buffer, TRUE));
  EXPECT_STREQ("one\n", buffer);
  EXPECT_EQ(5, FileRead(h, buffer, sizeof buffer, TRUE));  // the zero byte counts
  EXPECT_EQ(0, std::memcmp(buffer, "tw\0o\n", 6));
  // Eight bytes hold seven characters and the ending zero. The rest of the line is not lost: the
  // next call returns "line\n", and 7 + 5 makes up the 12 bytes.
  EXPECT_EQ(7, FileRead(h, buffer, sizeof buffer, TRUE));  // cut at length - 1
  EXPECT_STREQ("longer ", buffer);
  EXPECT_EQ(5, FileRead(h, buffer, sizeof buffer, TRUE));
  EXPECT_STREQ("line\n", buffer);
  EXPECT_EQ(3, FileRead(h, buffer, sizeof buffer, TRUE));
  EXPECT_STREQ("end", buffer);
  EXPECT_EQ(0, FileRead(h, buffer, sizeof buffer, TRUE));
  EXPECT_EQ(24, FileQueryPosition(h));

  EXPECT_EQ(0, FileRewind(h));
  // With FALSE the bytes are read as they are and fill all 8 places, so there is no ending zero
  // and the buffer must not be used as a string.
  EXPECT_EQ(8, FileRead(h, buffer, 8, FALSE));
  // Origin 2 counts from the end: 24 - 3 = 21, where "end" begins.
  EXPECT_EQ(0, FilePosition(h, -3, 2));
  EXPECT_EQ(3, FileRead(h, buffer, 8, FALSE));
  EXPECT_EQ(0, std::memcmp(buffer, "end", 3));
  EXPECT_EQ(0, FileRead(h, buffer, 8, FALSE));
  // Reaching the end gives a count of 0 and is not an error.
  EXPECT_EQ(0, FileError(h));
  EXPECT_EQ(-1, FilePosition(h, 0, 3));
  EXPECT_EQ(0, FileFlush(h));
  EXPECT_EQ(0, FileClose(h));

  LogCapture log(4);
  // The handle is stale now. Each function has to recognise this and return its own error value,
  // since using the closed stream would be undefined.
  EXPECT_EQ(-1, FileRead(h, buffer, 8, FALSE));  // closed
  EXPECT_EQ(1U, FileWrite(h, "x", 1));
  EXPECT_EQ(-1, FileClose(h));
  EXPECT_EQ(0, FileError(FILEHANDLE_NONE));
  EXPECT_EQ(-1, FileClose(FILEHANDLE_NONE));
  EXPECT_EQ(-1, FileRead(0, buffer, 8, TRUE));
  EXPECT_TRUE(log.Contains(4, "FileRead: invalid file handle"));
}

TEST(FileStreams, OpenModeTexts) {
  TempDir dir;
  const std::string f = dir.File("f");
  FILEHANDLE h = FileOpen(f.c_str(), "w");
  ASSERT_NE(FILEHANDLE_NONE, h);
  EXPECT_RC(0, FileWrite(h, "abc", 3));
  EXPECT_EQ(0, FileClose(h));
  // The "t" for text has no effect on the data here; "a" keeps "abc" and adds to it.
  h = FileOpen(f.c_str(), "at");
  EXPECT_RC(0, FileWrite(h, "d", 1));
  EXPECT_EQ(0, FileClose(h));
  EXPECT_EQ("abcd", ReadFileText(f));
  EXPECT_EQ(FILEHANDLE_NONE, FileOpen(f.c_str(), "wx"));
  LogCapture log(4);
  EXPECT_EQ(FILEHANDLE_NONE, FileOpen(f.c_str(), "q"));
  // The whole mode text is checked, so a valid first letter does not excuse what follows it.
  EXPECT_EQ(FILEHANDLE_NONE, FileOpen(f.c_str(), "r;rm -rf /"));
  EXPECT_EQ(FILEHANDLE_NONE, FileOpen(nullptr, "r"));
  EXPECT_EQ(FILEHANDLE_NONE, FileOpen(dir.File("none").c_str(), "r"));
  EXPECT_TRUE(log.Contains(4, "FileOpen: invalid mode"));
  // None of the refused opens may have emptied or changed the file.
  EXPECT_EQ("abcd", ReadFileText(f));
}

}  // namespace
