// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/objmodel/objmodel.h"
#include "testutil/testutil.h"

using testutil::LogCapture;

namespace {

// Checks the logging service through the lines it produces: layout, severity filter, indentation,
// destinations, length limits and the last error kept for the process. LogCapture collects the
// lines in memory and takes the severity level to start with, while the file tests read the log
// back from disk. Nesting depth and last error live in the service and not in a test, so tests
// that change the depth bring it back and those on the last error clear it first.
std::string Msg(const std::string& line) { return LogCapture::Message(line); }

TEST(Log, LineHeadHasFixedFormat) {
  LogCapture log(1);
  ASSERT_TRUE(LogWriteString("C:\\SRC\\QLBASE\\LIST.C", 42, 4, nullptr, "hello"));
  ASSERT_EQ(1U, log.lines().size());
  // "MM/DD-hh:mm:ss:hh [      LIST.C:  42]  t W hello"
  static const std::regex kHead(
      R"(^\d\d/\d\d-\d\d:\d\d:\d\d:\d\d \[    LIST\.C:  42\] [ \d]\d W hello$)");
  // The base name is right-aligned in 10 columns and the line number in 4, so LIST.C gets four
  // blanks in front.
  EXPECT_TRUE(std::regex_match(log.Last(), kHead)) << log.Last();
}

TEST(Log, BaseNameOfSourcePaths) {
  struct Case {
    const char* source;
    const char* bracket;
  };
  const Case cases[] = {
      {"LIST", "[      LIST:   7]"},
      {"D:LIST", "[      LIST:   7]"},
      {"src/object/list.cpp", "[  list.cpp:   7]"},
      {"C:\\A\\B\\QLANY.CPP", "[ QLANY.CPP:   7]"},
      {"twelve_chars", "[twelve_chars:   7]"},  // not cut, the bracket widens
      {nullptr, "[          :   7]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source ? c.source : "(null)");
    LogCapture log(1);
    LogWriteString(c.source, 7, 5, nullptr, "x");
    ASSERT_EQ(1U, log.lines().size());
    // Date and time take 17 characters and a blank follows, so the bracket opens at offset 18.
    EXPECT_EQ(18U, log.Last().find(c.bracket)) << log.Last();
  }
}

TEST(Log, SeverityLettersAndFilter) {
  LogCapture log(1);
  for (ULONG s = 1; s <= 6; ++s) LogWriteString("f", 1, s, nullptr, "m");
  std::string letters;
  // From the bracket's end, five characters lead to the letter: two for the bracket and its blank,
  // two for the number column and one more blank.
  for (const auto& l : log.lines()) letters += l.text[l.text.find("] ") + 5];
  EXPECT_EQ("CCIWEO", letters);

  // Level 7 lies above the highest severity, so it switches off all lines.
  LogSetSeverityLevel(7);
  for (ULONG s = 0; s <= 6; ++s) EXPECT_EQ(FALSE, CheckSeverity(s));
  log.Clear();
  EXPECT_TRUE(LogWriteString("f", 1, 6, nullptr, "m"));  // filtered lines succeed
  EXPECT_TRUE(log.lines().empty());
}

TEST(Log, LevelZeroSetsThreeAndReturnsPrevious) {
  LogCapture log(5);
  EXPECT_EQ(5U, LogSetSeverityLevel(0));
  EXPECT_EQ(3U, LogQuerySeverityLevel());
  // The level itself still passes the filter; only lower severities are dropped.
  EXPECT_EQ(TRUE, CheckSeverity(3));
  EXPECT_EQ(FALSE, CheckSeverity(2));
}

TEST(Log, EntryAndExitTracesIndent) {
  LogCapture log(1);
  const LONG depth0 = LogQueryNestingDepth();
  LogWriteString("f", 1, 1, "Fn", "enter");
  LogWriteString("f", 1, 3, nullptr, "inside");
  LogWriteString("f", 1, 2, "Fn", "rc=0");
  ASSERT_EQ(3U, log.lines().size());
  // The entry line is written before the depth goes up and the exit line after it has come down,
  // so both stand in the same column and only the line between them is indented by two blanks.
  EXPECT_EQ("->Fn: enter", Msg(log.lines()[0].text));
  EXPECT_EQ("  inside", Msg(log.lines()[1].text));
  EXPECT_EQ("<-Fn: rc=0", Msg(log.lines()[2].text));
  EXPECT_EQ(depth0, LogQueryNestingDepth());
}

TEST(Log, FilteredTracesLeaveDepthAlone) {
  LogCapture log(4);
  // Severity 1 is filtered at level 4. If such an entry raised the depth, changing the level
  // between entry and exit would leave the indentation wrong for good.
  const LONG depth0 = LogQueryNestingDepth();
  LogWriteString("f", 1, 1, nullptr, "enter");
  LogWriteString("f", 1, 1, nullptr, "enter");
  EXPECT_EQ(depth0, LogQueryNestingDepth());
  EXPECT_TRUE(log.lines().empty());
}

TEST(Log, IndentStopsAt126AndNegativeDepthHasNone) {
  LogCapture log(1);
  // Two blanks for each step would make 140 here; the indent stops at 126, which is reached at
  // depth 63.
  for (int i = 0; i < 70; ++i) LogWriteString("f", 1, 1, nullptr, "e");
  log.Clear();
  LogWriteString("f", 1, 3, nullptr, "deep");
  EXPECT_EQ(std::string(126, ' ') + "deep", Msg(log.Last()));
  // Five more exits than entries bring the depth to -5, which must give no indent at all.
  for (int i = 0; i < 75; ++i) LogWriteString("f", 1, 2, nullptr, "x");
  log.Clear();
  LogWriteString("f", 1, 3, nullptr, "flat");
  EXPECT_EQ("flat", Msg(log.Last()));
  for (int i = 0; i < 5; ++i) LogWriteString("f", 1, 1, nullptr, "e");  // back to depth 0
  // The test counts from depth 0, so this also fails if an earlier test left the depth unbalanced.
  EXPECT_EQ(0, LogQueryNestingDepth());
}

TEST(Log, NameAndNullMessage) {
  LogCapture log(1);
  LogWriteString("f", 1, 5, "ListInsertItem", "New Listitem missing");
  // A missing message still produces a line, with the name and its separator.
  LogWriteString("f", 1, 5, "Name", nullptr);
  LogWriteString("f", 1, 5, nullptr, nullptr);
  EXPECT_EQ("ListInsertItem: New Listitem missing", Msg(log.lines()[0].text));
  EXPECT_EQ("Name: ", Msg(log.lines()[1].text));
  EXPECT_EQ("", Msg(log.lines()[2].text));
}

TEST(Log, MessageIsNeverAFormat) {
  LogCapture log(1);
  // Were this text used as a format, %n would make the formatter write through an argument that
  // does not exist.
  LogWriteString("f", 1, 5, nullptr, "%s%n%d");
  EXPECT_EQ("%s%n%d", Msg(log.Last()));
}

TEST(Log, PrintfPatternAndLongMessagesAreCut) {
  LogCapture log(1);
  ASSERT_TRUE(CheckSeverity(5));
  // xprintf only prepares the text and returns its length; LogWritePrintf then writes it. Asking
  // CheckSeverity first saves the formatting when the line would be filtered.
  EXPECT_EQ(8, xprintf("rc=%d %s", 5, "abc"));
  LogWritePrintf("f", 1, 5);
  EXPECT_EQ("rc=5 abc", Msg(log.Last()));

  const std::string big(5000, 'x');
  // Returns the length kept after the cut, not the 5000 characters that were asked for, as
  // snprintf would.
  EXPECT_EQ(3980, xprintf("%s", big.c_str()));
  LogWritePrintf("f", 1, 5);
  EXPECT_EQ(std::string(3980, 'x'), Msg(log.Last()));
  // The name can push a line past its limit: it is cut at 4255 characters.
  const std::string name(4000, 'n');
  LogWriteString("f", 1, 5, name.c_str(), big.c_str());
  EXPECT_EQ(4255U, log.Last().size());
}

TEST(Log, TimeStampLabels) {
  struct Case {
    ULONG type;
    const char* label;
  };
  // Types other than 1 and 2 fall back to the stamp label. The labels are all 7 characters wide,
  // which the pattern relies on.
  const Case cases[] = {{1, "Start: "}, {2, "Stop : "}, {0, "Stamp: "}, {7, "Stamp: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    LogCapture log(1);
    xprintf("job %u", c.type);
    LogWriteTimePrintf("f", 1, 5, c.type);
    static const std::regex kStamp(R"(^\d\d:\d\d:\d\d\.\d\d (.{7})job \d$)");
    std::smatch m;
    const std::string msg = Msg(log.Last());
    ASSERT_TRUE(std::regex_match(msg, m, kStamp)) << msg;
    EXPECT_EQ(c.label, m[1].str());
  }
}

TEST(Log, FileDestinationAppendsAndClears) {
  testutil::TempDir dir;
  LogCapture log(1);
  const std::string file = dir.File("trace.log");
  LogSetFileName(file.c_str());
  EXPECT_EQ(file, LogQueryFileName());
  EXPECT_TRUE(LogWriteString("f", 1, 5, nullptr, "one"));
  EXPECT_TRUE(LogWriteString("f", 1, 5, nullptr, "two"));
  const std::string text = testutil::ReadFileText(file);
  // Two line ends show that the second write appended to the file and did not replace it.
  EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n'));
  EXPECT_NE(std::string::npos, text.find("E one\n"));
  // Null stands for the file name set before; the call reports FALSE once that file is gone.
  EXPECT_TRUE(LogClearLogFile(nullptr));
  EXPECT_FALSE(LogClearLogFile(nullptr));  // nothing left to delete

  // The directory does not exist, so the file cannot be opened and the failure reaches the caller.
  LogSetFileName(dir.File("no/such/dir/x.log").c_str());
  EXPECT_FALSE(LogWriteString("f", 1, 5, nullptr, "lost"));
}

// DEBUG.LOG lies in the start directory, which others may write to: a link
// planted under that name must not be appended through. A name the program
// chose is followed, link or not.
TEST(Log, ALinkUnderTheDefaultNameIsRefused) {
  testutil::TempDir dir;
  const std::string target = dir.File("target");
  // Runs in a child process because the change of directory would otherwise stay in force for the
  // tests that follow.
  const int rc = testutil::RunInChild([&] {
    LogCapture log(1);
    CHILD_CHECK(1, chdir(dir.path().c_str()) == 0);
    CHILD_CHECK(2, symlink("target", "DEBUG.LOG") == 0);
    LogSetFileName("DEBUG.LOG");
    CHILD_CHECK(3, !LogWriteString("f", 1, 5, nullptr, "through the link"));
    // Removes the link and not its target, so the next write can create a real file under the
    // default name.
    CHILD_CHECK(4, unlink("DEBUG.LOG") == 0);
    CHILD_CHECK(5, LogWriteString("f", 1, 5, nullptr, "into the file"));
    CHILD_CHECK(6, symlink("target", "chosen.log") == 0);
    LogSetFileName("chosen.log");
    CHILD_CHECK(7, LogWriteString("f", 1, 5, nullptr, "chosen"));
    return 0;
  });
  EXPECT_EQ(0, rc);
  const std::string written = testutil::ReadFileText(target);
  // The child wrote to the target only through the chosen name, so that line alone may be in it.
  EXPECT_EQ(std::string::npos, written.find("through the link")) << written;
  EXPECT_NE(std::string::npos, written.find("E chosen\n")) << written;
  EXPECT_NE(std::string::npos,
            testutil::ReadFileText(dir.File("DEBUG.LOG")).find("E into the file"));
}

TEST(Log, FileNameKeeps259Characters) {
  LogCapture log(1);
  const std::string name(300, 'a');
  // The call succeeds although 41 of the 300 characters are dropped.
  EXPECT_TRUE(LogSetFileName(name.c_str()));
  EXPECT_EQ(std::string(259, 'a'), LogQueryFileName());
}

TEST(Log, WindowDestinationWithoutWindowFails) {
  LogCapture log(1);
  EXPECT_FALSE(LogSetOutputDestination(LOG_DEST_PM));
  EXPECT_EQ(LOG_DEST_PM, LogQueryOutputDestination());  // stored nevertheless
  EXPECT_FALSE(LogWriteString("f", 1, 5, nullptr, "m"));
  // A filtered line counts as written, so it succeeds even though the destination cannot take any.
  EXPECT_TRUE(LogWriteString("f", 1, 0, nullptr, "filtered"));
  EXPECT_TRUE(LogSetOutputDestination(LOG_DEST_FILE));
  EXPECT_TRUE(LogWriteString("f", 1, 5, nullptr, "m"));
}

TEST(Log, DestinationZeroWritesNothing) {
  LogCapture log(1);
  LogSetOutputDestination(0);
  const LONG depth0 = LogQueryNestingDepth();
  EXPECT_TRUE(LogWriteString("f", 1, 1, nullptr, "m"));
  EXPECT_TRUE(log.lines().empty());
  // The entry trace reached no destination, so the depth did not move either.
  EXPECT_EQ(depth0, LogQueryNestingDepth());
}

TEST(Log, ObjectModelOutputIsCutIntoPieces) {
  LogCapture log(1);
  const std::string text(500, 'q');
  for (char c : text) EXPECT_EQ(1, mySOMOutCharRoutine(c));
  // Characters are collected until a piece of 215 is full: 500 give two such pieces of severity 3
  // at once and leave 70, which wait for the line end and then go out with severity 5.
  ASSERT_EQ(2U, log.lines().size());
  for (const auto& l : log.lines()) {
    EXPECT_EQ(3U, l.severity);
    EXPECT_EQ(" ->: " + std::string(215, 'q'), Msg(l.text));
  }
  mySOMOutCharRoutine('\n');
  ASSERT_EQ(3U, log.lines().size());
  EXPECT_EQ(5U, log.lines()[2].severity);
  EXPECT_EQ("SOM: " + std::string(70, 'q'), Msg(log.lines()[2].text));
}

TEST(Log, DumpsReachTheLogThroughTheSink) {
  LogCapture log(1);
  const ObjOutCharRoutine old = ObjModelSetOutCharRoutine(&mySOMOutCharRoutine);
  // The line end sends the collected text off and is not part of the message.
  ObjModelPrintf("dump %d\n", 7);
  ObjModelSetOutCharRoutine(old);
  EXPECT_TRUE(log.Contains(5, "SOM: dump 7"));
}

TEST(Log, ConcurrentThreadsKeepTheirOwnMessages) {
  testutil::TempDir dir;
  LogCapture log(1);
  LogSetLineRoutine(nullptr, nullptr);  // the capture vector is not thread-safe
  LogSetFileName(dir.File("mt.log").c_str());
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (CheckSeverity(5)) {
          xprintf("thread %d line %d", t, i);
          // Gives the other threads a chance to run between preparing and writing a message. If
          // they shared one buffer, the line written here could be theirs.
          std::this_thread::yield();
          LogWritePrintf("mt.cpp", 1, 5);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = testutil::ReadFileText(dir.File("mt.log"));
  // Holds the line number expected next from each thread. Lines of different threads may
  // interleave freely, but those of one thread must keep their order.
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0;
  int lines = 0;
  static const std::regex kLine(R"(.* E thread (\d) line (\d+))");
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // A line without its end at the close of the file would mean that a write was cut short.
    ASSERT_NE(std::string::npos, end);
    std::smatch m;
    const std::string line = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    const int t = std::stoi(m[1].str());
    EXPECT_EQ(next[t], std::stoi(m[2].str()));  // none lost, none repeated
    next[t] = std::stoi(m[2].str()) + 1;
    ++lines;
    start = end + 1;
  }
  // Catches lines missing at the end of a thread's sequence, which the check of the order cannot
  // see.
  EXPECT_EQ(kThreads * kLines, lines);
}

// The last error line is kept whatever the destinations, so that a program
// with the log off can still say why a call failed.
TEST(Log, LastErrorIsKeptWithEveryDestinationOff) {
  LogCapture log(1);
  LogSetOutputDestination(0);
  LogClearLastError();
  // Starts with some text to show that the query stores an empty string when there is no error.
  char buffer[64] = "untouched";
  EXPECT_EQ(0U, LogQueryLastError(buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
  QL_LOG(5, "FileOpen: '%s' rc=%d", "a.txt", 2);
  EXPECT_EQ(22U, LogQueryLastError(buffer, sizeof buffer));
  EXPECT_STREQ("FileOpen: 'a.txt' rc=2", buffer);
  // Lines of every other severity leave it alone; a later error replaces it.
  for (ULONG severity : {1U, 3U, 4U, 6U}) LogWriteString("f", 1, severity, "other", "line");
  EXPECT_EQ(22U, LogQueryLastError(buffer, sizeof buffer));
  EXPECT_TRUE(LogWriteString("f", 1, 5, "SOM", "dump"));
  // The kept text includes the name and its separator: "SOM: dump" has 9 characters.
  EXPECT_EQ(9U, LogQueryLastError(buffer, sizeof buffer));
  EXPECT_STREQ("SOM: dump", buffer);
  EXPECT_TRUE(log.lines().empty());
  LogClearLastError();
  EXPECT_EQ(0U, LogQueryLastError(buffer, sizeof buffer));
}

TEST(Log, LastErrorIsCutToTheCallersBuffer) {
  LogCapture log(1);
  LogClearLastError();
  LogWriteString("f", 1, 5, nullptr, "0123456789");
  char small[5] = "xxxx";
  // Returns the full length, 10, although only 4 characters and the terminator fit. A caller can
  // tell from a result not below its buffer size that the text was cut.
  EXPECT_EQ(10U, LogQueryLastError(small, sizeof small));
  EXPECT_STREQ("0123", small);
  EXPECT_EQ(10U, LogQueryLastError(small, 0));  // nothing written for size 0
  EXPECT_STREQ("0123", small);
  EXPECT_EQ(10U, LogQueryLastError(nullptr, 0));
  // A filtered error line is not an error the process saw.
  LogSetSeverityLevel(6);
  LogWriteString("f", 1, 5, nullptr, "filtered");
  EXPECT_EQ(10U, LogQueryLastError(nullptr, 0));
  LogClearLastError();
}

// Another thread's error is the process's last error; the text is never a
// mix of two messages.
TEST(Log, LastErrorOfAnotherThreadIsWhole) {
  LogCapture log(1);
  LogSetLineRoutine(nullptr, nullptr);  // the capture vector is not thread-safe
  LogSetOutputDestination(0);
  LogClearLastError();
  constexpr int kLines = 2000;
  // The texts differ in both letter and length, so any mix of the two matches neither.
  const std::string a(300, 'a'), b(200, 'b');
  std::thread writerA([&] {
    for (int i = 0; i < kLines; ++i) LogWriteString("f", 1, 5, nullptr, a.c_str());
  });
  std::thread writerB([&] {
    for (int i = 0; i < kLines; ++i) LogWriteString("f", 1, 5, nullptr, b.c_str());
  });
  for (int i = 0; i < kLines; ++i) {
    char buffer[512];
    const ULONG length = LogQueryLastError(buffer, sizeof buffer);
    const std::string text(buffer);
    // Length 0 is allowed because the reader may be faster than the first write.
    ASSERT_TRUE(length == 0 || text == a || text == b) << text;
  }
  writerA.join();
  writerB.join();
  char buffer[512];
  LogQueryLastError(buffer, sizeof buffer);
  // Both writers have finished, so an error must be there now and the empty case no longer counts.
  EXPECT_TRUE(buffer == a || buffer == b);
  LogClearLastError();
}

}  // namespace
