// QLBASE - base library of the Quillon mail system.
//
// qltool as a user runs it: exit codes, standard output and standard error.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/mail/folder.h"
#include "qlbase/mail/index.h"
#include "qlbase/mail/logon.h"
#include "qlbase/mail/user.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/pipe/pipef.h"
#include "store/storenotes.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

namespace {

// Runs the qltool program through a shell and judges it by what a user would see: exit status,
// standard output and standard error, gathered in one ToolRun per run. A test hands Qltool its
// arguments, input bytes and environment, and compares the result with literal text; files it
// needs live in a TempDir that is removed when the test ends. Across the commands status 0 means
// success, 1 that the work failed or the data was damaged, and 2 that the command line was wrong.
// The log tests also write real log files from this process, and Follower keeps one qltool running
// while new lines arrive.
struct ToolRun {
  // Stays -1 when popen fails or the shell does not exit normally, so a run that never took place
  // matches none of the statuses 0, 1 and 2 that the tests expect.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs qltool with the arguments and the bytes as standard input; env is
// put before the command (VAR=value ...).
ToolRun Qltool(const std::string& args, const std::vector<unsigned char>& input = {},
               const std::string& env = "") {
  // Holds the input and error files of this one run. It is removed on return, which is why the
  // error text has to be read into r first.
  testutil::TempDir dir;
  const std::string in = dir.File("in"), err = dir.File("err");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it. With no input the file is still created, empty, so a command
  // that reads standard input meets the end at once.
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()),
             static_cast<std::streamsize>(input.size()));
  // The shell splits args, so a test puts its own quotes around an argument with blanks, as the
  // date and address tests do. Since env stands first, both VAR=value and a prefix command such as
  // "env -u NAME" work, and neither changes the environment of the test process.
  const std::string cmd =
      env + " " + std::string(QLTOOL_PATH) + " " + args + " <" + in + " 2>" + err;
  ToolRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Called after the output has been read to its end: pclose closes the pipe, and a child still
  // writing would then be stopped by SIGPIPE and lose its own exit status.
  const int st = pclose(p);
  // This is the status of the shell, which passes on that of qltool. A program that could not be
  // found therefore shows as 127, not as -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = testutil::ReadFileText(err);
  return r;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search goes on one character after each hit, so overlapping hits count: "aa" is found
  // twice in "aaa". The tests use texts that cannot overlap themselves.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Qltool, HelpAndVersion) {
  ToolRun help = Qltool("--help");
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.out.find("Usage: qltool"));
  EXPECT_NE(std::string::npos, help.out.find("dump [--offsets] FILE"));
  EXPECT_NE(std::string::npos, help.out.find("check FILE"));
  EXPECT_NE(std::string::npos, help.out.find("convert [--lossy] FROM TO"));
  EXPECT_NE(std::string::npos, help.out.find("tags FILE"));
  EXPECT_NE(std::string::npos, help.out.find("log FILE"));
  EXPECT_NE(std::string::npos, help.out.find("profile FILE [--rewrite OUT] [--client|--server]"));
  ToolRun version = Qltool("--version");
  EXPECT_EQ(0, version.status);
  // Comparing the position with 0 demands that the output begins with the text; comparing with
  // npos, as above, accepts it anywhere. The tests below use both forms in this sense.
  EXPECT_EQ(0U, version.out.find("qltool (QLBASE) "));
}

// These options stand before the command and concern qltool's own log. Their level runs from 1 to
// 7, while the log command's --level, tested further down, also takes 0.
TEST(Qltool, OptionErrorsExitTwoWithAMessage) {
  struct Case {
    const char* args;
    const char* message;
  } const cases[] = {
      {"--log", "option '--log' needs a value"},
      {"--level", "option '--level' needs a value"},
      {"--level abc dump -", "--level: 'abc' is not a level from 1 to 7"},
      {"--level 9 dump -", "--level: '9' is not a level from 1 to 7"},
      {"--level 0 dump -", "--level: '0' is not a level from 1 to 7"},
      {"--log /nonexistent/dir/x.log dump -", "--log: /nonexistent/dir/x.log: No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The input is a sound record of six bytes, so where dump is named nothing but the option can
    // cause the failure, and the empty output shows that the dump was not started.
    ToolRun r = Qltool(c.args, testutil::Hex("00 01 00 00 00 00"));
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
  }
}

TEST(Qltool, EachCommandHasItsHelp) {
  for (const char* cmd : {"dump", "check", "convert", "tags"}) {
    SCOPED_TRACE(cmd);
    ToolRun r = Qltool(std::string(cmd) + " --help");
    EXPECT_EQ(0, r.status);
    // The text must be the first thing printed and must carry the command's own name, so the
    // general help would not pass.
    EXPECT_EQ(0U, r.out.find(std::string("Usage: qltool ") + cmd)) << r.out;
    EXPECT_TRUE(r.err.empty());
  }
}

// A usage error names the argument at fault, and the synopsis follows.
TEST(Qltool, UsageErrorsNameTheBadArgument) {
  struct Case {
    const char* args;
    const char* message;
  } const cases[] = {
      {"dump", "qltool dump: missing FILE\nUsage: qltool dump [--offsets] FILE\n"},
      {"dump a b", "qltool dump: unexpected argument 'b'\n"},
      {"dump --offset a", "qltool dump: unknown option '--offset'\n"},
      {"send p", "qltool send: missing FILE\n"},
      {"list", "qltool list: missing PROFILE\n"},
      {"convert 850", "qltool convert: missing TO\n"},
      {"convert x 819", "qltool convert: FROM: 'x' is not a code page number"},
      {"profile a --rewrite", "qltool profile: option '--rewrite' needs a value (OUT)\n"},
      {"profile a --client --server",
       "qltool profile: options '--client' and '--server' exclude each other\n"},
      {"log a --level 8", "qltool log: --level: '8' is not a level from 0 to 7\n"},
      {"log a --bogus", "qltool log: unknown option '--bogus'\n"},
      {"address --to --bcc x", "qltool address: options '--bcc' and '--to' exclude each other\n"},
      {"address --to", "qltool address: missing TEXT\n"},
      {"mime 12ab", "qltool mime: '12ab' is neither TYPE/SUBTYPE nor a code\n"},
      {"classes extra", "qltool classes: unexpected argument 'extra'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = Qltool(c.args);
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    // The newline in front is part of the check: the synopsis has to start a line of its own after
    // the message, and a synopsis printed without any message would not match.
    EXPECT_NE(std::string::npos, r.err.find("\nUsage: qltool ")) << r.err;
  }
}

TEST(Qltool, UsageErrorsExitTwo) {
  // The empty string runs qltool with no arguments at all. A named file such as "a" need not
  // exist: a file that cannot be read gives 1 elsewhere, so 2 shows that the arguments are judged
  // before the file is opened.
  const char* const cases[] = {
      "",        "frobnicate",      "--bogus dump -",  "dump",          "tags", "tags a b", "log",
      "log a b", "log a --level 8", "log a --level x", "log a --bogus",
  };
  for (const char* args : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(2, Qltool(args).status);
  }
}

TEST(Qltool, DumpsOneRootObject) {
  // The smallest record: the type code 00 01 in two bytes, high byte first, then four bytes of
  // object data. The checks below stop at "0x" because the address after it changes from run to
  // run.
  ToolRun r = Qltool("dump -", testutil::Hex("00 01 00 00 00 01"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0U, r.out.find("{ --- OBJTYPE_QLANY(QLANY): 0x")) << r.out;
  EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '{'));
  EXPECT_TRUE(r.err.empty());
}

TEST(Qltool, DamagedStreamsNameTheOffset) {
  struct Case {
    const char* bytes;
    const char* message;
  };
  // Offsets count bytes from 0 and name the start of the record at fault. A sound six-byte record
  // in front moves the fault to offset 6, where 00 63 reads as type code 99. In the list case the
  // offset is that of the list, not of the item missing inside it.
  const Case cases[] = {
      {"00 01 00 00 00 00 00 63 00 00 00 00", "offset 6: unknown type code 99"},
      {"00 01 00 00 00 00 00", "offset 6: truncated record (incomplete type code)"},
      {"00 01 00 00", "offset 0: truncated record of type code 1"},
      {"00 14 00 00 00 00",
       "offset 0: type code 20 (OBJTYPE_RING) is known, but no class for it is loaded"},
      // A list of two items whose second is missing, after a good record.
      {"00 01 00 00 00 00 00 02 00 00 00 00 00 00 00 02 00 03 00 00 00 00",
       "offset 6: damaged record of type code 2 (OBJTYPE_LIST)"},
      // An attribute list whose item is a root object, not a list item.
      {"00 04 00 00 00 00 00 00 00 01 00 01 00 00 00 00",
       "offset 0: damaged record of type code 4 (OBJTYPE_AVPLIST)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ToolRun r = Qltool("dump -", testutil::Hex(c.bytes));
    // Damaged data gives 1, which keeps it apart from the 2 of a wrong command line.
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
  }
}

TEST(Qltool, DumpsAnAttributeListWithItsPairs) {
  // An AVPLIST of three AVPSTR pairs a=1, b=2, c=3 (code page 850).
  std::string hex = "00 04 00 00 00 00 00 00 00 03";
  for (const char* pair : {"61 00 00 00 00 02 00 00 03 52 31", "62 00 00 00 00 02 00 00 03 52 32",
                           "63 00 00 00 00 02 00 00 03 52 33"}) {
    // One pair is the type code 00 07, four bytes of object data, then the name and the value as
    // texts. A text is its length with the closing zero, its code page and its bytes: 00 00 00 02,
    // 00 00 03 52 (850), 61 00 is "a". The final 00 added here closes the value.
    hex += std::string(" 00 07 00 00 00 00 00 00 00 02 00 00 03 52 ") + pair + " 00";
  }
  ToolRun r = Qltool("dump -", testutil::Hex(hex.c_str()));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0U, r.out.find("{ AVPLIST: self=0x")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  The List has 3 item(s).\n"));
  // The newline and two blanks belong to the search, so a pair counts when it is indented inside
  // the list and not when it is printed as a root object.
  EXPECT_EQ(3, Count(r.out, "\n  { AVPSTR: 0x"));
  for (const char* line :
       {"    Attribute: a\n    //--- AVPSTR instance data:\n    Value    : 1\n",
        "    Attribute: b\n    //--- AVPSTR instance data:\n    Value    : 2\n",
        "    Attribute: c\n    //--- AVPSTR instance data:\n    Value    : 3\n"}) {
    EXPECT_NE(std::string::npos, r.out.find(line)) << line;
  }
  EXPECT_NE(std::string::npos, r.out.find("  //--- AVPLIST instance data: (none)\n}\n"));
  EXPECT_TRUE(r.err.empty());
}

// The length in front of the extended information must match its items: each is an eight-byte
// name, a four-byte length and the data. Here that is 8+4+3 and 8+4+2, 29 bytes together, written
// as 00 00 00 1D. Adding or changing an item means changing this length too.
TEST(Qltool, DumpsAMailObjectWithItsExtendedInformation) {
  // A QLOBJ named Inbox, cookies 0x11 and 0x22, two extended-information items.
  ToolRun r = Qltool(
      "dump -",
      testutil::Hex("00 09 00 00 00 00 00 00 00 00 00 00 00 06 00 00 03 52 49 6E 62 6F 78 00 "
                    "00 00 00 00 00 00 00 11 00 00 00 22 00 00 00 00 00 00 00 00 00 00 00 00 "
                    "00 00 00 00 00 00 00 1D "
                    "49 44 45 4E 54 30 30 31 00 00 00 03 61 62 63 "
                    "49 44 45 4E 54 30 30 32 00 00 00 02 78 79"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0U, r.out.find("{ --- OBJTYPE_QLOBJ (QLOBJ): 0x")) << r.out;
  // The two cookies have different values so that a dump which swapped them would fail.
  for (const char* line : {"  //-- QLOBJ instance data:\n", "  Name              : 'Inbox'\n",
                           "  HandleCookie      : 0x11\n", "  ParentHandleCookie: 0x22\n",
                           "  { -- children: (0)\n  }\n}\n"}) {
    EXPECT_NE(std::string::npos, r.out.find(line)) << line;
  }
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(Qltool, DumpsAFileWrittenByTheFilePipe) {
  testutil::TempDir dir;
  const std::string path = dir.File("stream.qls");
  {
    ObjPtr<PIPEF> pipe(ObjNew<PIPEF>());
    (void)pipe->FilePipeSetFileName(path.c_str());
    (void)pipe->FilePipeSetFileMode('w');
    // File name and mode are set before this call, because opening is what uses them. ASSERT ends
    // the test here, since writing to a pipe that did not open would only produce misleading
    // failures later.
    ASSERT_RC(0, pipe->PipeOpen());
    for (const char* value : {"first", "second"}) {
      ObjPtr<AVPSTR> pair(AVPSTR::ClassObject()->AvpStrCreate("key", value));
      // The type code goes out first and the object's data second. A reader needs the code to know
      // which class the following bytes belong to, so the two calls must stay in this order for
      // each pair.
      ASSERT_RC(0, pair->ObjWriteTypeToPipe(pipe.get()));
      ASSERT_RC(0, pair->ObjWriteToPipe(pipe.get(), 0));
    }
    // Closed before qltool is started, so that the program reads a finished file and not one that
    // is still being written.
    ASSERT_RC(0, pipe->PipeClose());
  }
  ToolRun r = Qltool("dump " + path);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(2, Count(r.out, "{ AVPSTR: 0x"));
  EXPECT_NE(std::string::npos, r.out.find("Value    : first\n"));
  EXPECT_NE(std::string::npos, r.out.find("Value    : second\n"));
}

TEST(QltoolClasses, RegisteredClassesThenClassModules) {
  ToolRun r = Qltool("classes", {}, std::string("QLBASE_MODULE_PATH=") + TEST_MODULE_DIR);
  EXPECT_EQ(0, r.status) << r.err;
  // A line gives the class, its version and its parent, and the root class shows "-" for the
  // parent. The order is part of the check, with each parent listed before the class derived from
  // it.
  EXPECT_EQ(0U, r.out.find("SOMObject  1.4 -\nQLANY      1.0 SOMObject\nLISTITEM   1.0 QLANY\n"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("PIPEMEM    1.0 PIPEBUF\nPIPEF      1.0 PIPEBUF\n"));
  // Class modules only: NETXLAT, NOENTRY and MEMTEXT define no class.
  const std::string modules = r.out.substr(r.out.find("\n\n") + 2);
  EXPECT_NE(std::string::npos,
            modules.find(std::string("module ADDRBOOK   ") + TEST_MODULE_DIR + "/ADDRBOOK.so\n"))
      << modules;
  EXPECT_NE(std::string::npos,
            modules.find(std::string("module TESTPIPE   ") + TEST_MODULE_DIR + "/TESTPIPE.so\n"))
      << modules;
  for (const char* none : {"NOENTRY", "MEMTEXT", "NETXLAT"}) {
    // Searched in the module part alone, as the claim is about the modules listed and not about
    // the class names above them.
    EXPECT_EQ(std::string::npos, modules.find(none)) << none;
  }
  EXPECT_EQ(2, Qltool("classes extra").status);
}

TEST(Qltool, RefusesListsNestedTooDeeply) {
  std::vector<unsigned char> bytes;
  // Each ten-byte record is a list with a count of 1 whose single item is the next record, so the
  // nesting grows by one per round. The input is a million bytes and its innermost list has no
  // item.
  for (int i = 0; i < 100000; ++i) bytes.insert(bytes.end(), {0, 2, 0, 0, 0, 0, 0, 0, 0, 1});
  ToolRun r = Qltool("dump -", bytes);
  EXPECT_EQ(1, r.status);
  // The limit has to be met long before the missing innermost item could be noticed, and the
  // message names the outermost list at offset 0.
  EXPECT_NE(std::string::npos,
            r.err.find("offset 0: record of type code 2 (OBJTYPE_LIST) nests records deeper "
                       "than 1000 levels"))
      << r.err;
}

TEST(Qltool, UnreadableFilesGiveTheSystemsReason) {
  ToolRun missing = Qltool("dump /nonexistent/stream");
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("/nonexistent/stream: No such file or directory"))
      << missing.err;
  testutil::TempDir dir;
  // A directory can be opened for reading on Linux and fails only when it is read, so this covers
  // the read error, where the run above covers the failed open.
  ToolRun directory = Qltool("check " + dir.path());
  EXPECT_EQ(1, directory.status);
  EXPECT_NE(std::string::npos, directory.err.find("Is a directory")) << directory.err;
}

// Offsets, type codes and sizes, and nothing that changes from run to run.
TEST(Qltool, DumpOffsetsOfTheSampleAreTheSameEveryTime) {
  const std::string args = std::string("dump --offsets ") + QLSAMPLE_PATH;
  ToolRun first = Qltool(args), second = Qltool(args);
  EXPECT_EQ(0, first.status) << first.err;
  EXPECT_EQ(first.out, second.out);
  // Object addresses are printed with 0x elsewhere and differ between runs; their absence is what
  // makes the two outputs comparable.
  EXPECT_EQ(std::string::npos, first.out.find("0x"));
  EXPECT_EQ(0U, first.out.find("offset 0: type code 1 (OBJTYPE_QLANY), 6 bytes\n")) << first.out;
  EXPECT_NE(std::string::npos, first.out.find("offset 12: type code 4 (OBJTYPE_AVPLIST), "));
}

TEST(Qltool, CheckWritesEveryRecordBack) {
  // The sample holds its texts in the code page of the build's locale, and
  // texts come back in the process's: check it as the build wrote it.
  ToolRun sample = Qltool(std::string("check ") + QLSAMPLE_PATH, {}, "env -u QLBASE_CODEPAGE");
  EXPECT_EQ(0, sample.status) << sample.err;
  // The whole output is compared, including the number of records, so a record added to the sample
  // has to be counted here as well.
  EXPECT_EQ("8 records, every one written back byte for byte\n", sample.out);
  // A text of code page 437 comes back in the process's 850: the first
  // differing byte is the code page of the attribute name.
  ToolRun cp437 = Qltool("check -", testutil::Hex("00 07 00 00 00 00 00 00 00 02 00 00 01 B5 61 "
                                                  "00 00 00 00 02 00 00 01 B5 62 00"));
  // Worked through: the type code, the object data and the text length fill bytes 0 to 9, and the
  // code page stands in bytes 10 to 13. 437 is 00 00 01 B5 and 850 is 00 00 03 52, so bytes 10 and
  // 11 agree and offset 12 is the first to differ.
  EXPECT_EQ(1, cp437.status);
  EXPECT_NE(std::string::npos,
            cp437.err.find("offset 12: the record written back differs from the stream"))
      << cp437.err;
  // A damaged record is named as dump names it.
  ToolRun cut = Qltool("check -", testutil::Hex("00 01 00 00"));
  EXPECT_EQ(1, cut.status);
  EXPECT_NE(std::string::npos, cut.err.find("offset 0: truncated record of type code 1"));
}

TEST(Qltool, BundledSampleDumps) {
  ToolRun r = Qltool(std::string("dump ") + QLSAMPLE_PATH);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("OBJTYPE_QLANY"));
  // The counts are tied to the contents of the sample. A list or pair added there changes them,
  // also when it sits inside another record.
  EXPECT_EQ(1, Count(r.out, "{ AVPLIST: self="));
  EXPECT_EQ(3, Count(r.out, "{ AVPSTR: "));
  EXPECT_NE(std::string::npos, r.out.find("Attribute: PipeClass\n"));
  EXPECT_NE(std::string::npos, r.out.find("{ LIST: self="));
  EXPECT_NE(std::string::npos, r.out.find("Attribute: Timeout\n"));
  // The note and its two parts, one of them written from a file.
  EXPECT_EQ(1, Count(r.out, "{ --- OBJTYPE_NOTE (NOTE): "));
  EXPECT_EQ(2, Count(r.out, "{ --- OBJTYPE_NPDATA (NPDATA): "));
  // The preview of the data stops after 24 bytes in both forms: 24 characters of the 29-byte text,
  // and 00 to 17 hexadecimal of the 512 bytes. The dots then mark that more follows.
  EXPECT_NE(
      std::string::npos,
      r.out.find("Note 'Sample note': 2 parts\n"
                 "  Content-Type: multipart/mixed\n"
                 "  Content-Transfer-Encoding: 7bit\n"
                 "  X-Mailer: Quillon\n"
                 "  String 6: Two parts\n"
                 "  Child 1, data: 29 bytes\n"
                 "    Content-Type: text/plain\n"
                 "    Content-Transfer-Encoding: 7bit\n"
                 "    Data: \"Hello from the sample no\" ...\n"
                 "  Child 2, data: 512 bytes\n"
                 "    Content-Type: application/octet-stream\n"
                 "    Content-Transfer-Encoding: 7bit\n"
                 "    Content-Description: bytes 0 to 255, twice\n"
                 "    Data: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 "
                 "16 17 ...\n"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("{ --- OBJTYPE_NICKDB (NICKDB): "));
}

// A part cut short after its note is named by its own offset, and the note
// is not shown as if it were whole.
TEST(Qltool, ANoteWithADamagedPartFails) {
  std::ifstream in(QLSAMPLE_PATH, std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being read as the
  // declaration of a function. The stream-buffer iterators take the bytes as they are, whereas
  // formatted reading would skip white space.
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  // Cut inside the file part, the last record before the nickname database.
  const std::string offsets = Qltool(std::string("dump --offsets ") + QLSAMPLE_PATH).out;
  const std::size_t line = offsets.find("OBJTYPE_NICKDB");
  ASSERT_NE(std::string::npos, line) << offsets;
  // Goes back from the type name to the "offset " that starts the same line and steps over its
  // seven characters. On the next line stoul stops at the colon, so "offset 12: type code 4" would
  // give 12.
  const std::size_t at = offsets.rfind("offset ", line) + 7;
  const std::size_t nickdb = std::stoul(offsets.substr(at));
  // The subtraction below is unsigned and would wrap to a huge size for a smaller offset. Taking
  // 100 bytes off reaches into the data of the file part, which is 512 bytes long, and not past
  // its start.
  ASSERT_GT(nickdb, 100u);
  bytes.resize(nickdb - 100);
  ToolRun r = Qltool("dump -", bytes);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("truncated record of type code 16 (OBJTYPE_NPDATA)"))
      << r.err;
  // The parts follow their note in the stream, so the note must not be printed before they have
  // been read in full.
  EXPECT_EQ(std::string::npos, r.out.find("Note 'Sample note'"));
}

TEST(QltoolNick, PrintsEveryNicknameWithItsTags) {
  ToolRun r = Qltool(std::string("nick ") + QLSAMPLE_PATH);
  EXPECT_EQ(0, r.status) << r.err;
  // The nickname is itself a tag, NICK, and stands in front without a name; the others follow as
  // NAME=value with tabs between them. The "jdoe" entry therefore has four tags, of which three
  // are written out by name.
  EXPECT_EQ(
      "jdoe\tNAME=Jane Doe\tUSERID=jdoe\tNODE=mail.example.org\n"
      "team\tLIST=jdoe\tNAME=The Quillon team\n",
      r.out);
  EXPECT_EQ(2, Qltool("nick").status);
  std::ifstream sample(QLSAMPLE_PATH, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(sample)),
                                   std::istreambuf_iterator<char>());
  bytes.resize(bytes.size() - 3);  // the last nickname's last value cut short
  ToolRun cut = Qltool("nick -", bytes);
  EXPECT_EQ(1, cut.status);
  EXPECT_NE(std::string::npos, cut.err.find("OBJTYPE_NICKDB")) << cut.err;
  // The first nickname is intact in the cut data, yet nothing is printed: the database counts as
  // one record and is shown whole or not at all.
  EXPECT_EQ("", cut.out);
}

// The sample's nickname database (its last record), its first nickname's
// tag count raised from 4 to 34, one more than a nickname may have. Built
// from the sample, not in this process: nickname handles travel as they
// are, and a store made here would move the handles of later reads.
std::vector<unsigned char> NickDBWithTooManyTags() {
  std::ifstream sample(QLSAMPLE_PATH, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(sample)),
                                   std::istreambuf_iterator<char>());
  // Type code 19, which is 13 hexadecimal, followed by the four bytes of object data that open the
  // record.
  const std::vector<unsigned char> record = testutil::Hex("00 13 00 00 00 00");
  // The last match is taken because the database is the last record, so the same six bytes
  // occurring earlier in the sample do no harm.
  const auto at = std::find_end(bytes.begin(), bytes.end(), record.begin(), record.end());
  // An empty result stands for "pattern not found", here and below. The test asserts that it is
  // not empty, so a changed sample shows up as that and not as a puzzling message from qltool.
  if (at == bytes.end()) return {};
  std::vector<unsigned char> db(at, bytes.end());
  // The count, then the first tag's name "NICK" as a text of five bytes.
  const std::vector<unsigned char> count = testutil::Hex("00 04 00 00 00 05");
  // The tag count alone, 00 04, could occur in many places. Together with the length of the text
  // after it, "NICK" and its closing zero, the pattern picks out the first nickname's count.
  const auto tags = std::search(db.begin(), db.end(), count.begin(), count.end());
  if (tags == db.end()) return {};
  // The low byte of the two-byte count: 22 hexadecimal is 34, one above the limit of 33. No other
  // byte changes, so the rest of the record stays in step.
  tags[1] = 0x22;
  return db;
}

TEST(QltoolNick, ARecordWithTooManyTagsIsNamedForIt) {
  // The stream begins with the database itself, which is why the message names offset 0 and not
  // the record's place in the sample.
  const std::vector<unsigned char> bytes = NickDBWithTooManyTags();
  ASSERT_FALSE(bytes.empty());
  for (const char* command : {"nick -", "dump -"}) {
    SCOPED_TRACE(command);
    ToolRun r = Qltool(command, bytes);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("qltool: offset 0: record of type code 19 (OBJTYPE_NICKDB) refused: a "
                         "nickname has more than 33 tags, rc=0x6F\n"))
        << r.err;
    // The record does hold fewer tags than its count now claims. It must still be refused for the
    // count and not be reported as data that ended too soon.
    EXPECT_EQ(std::string::npos, r.err.find("truncated")) << r.err;
  }
}

// Keeps zero bytes that are in s, since a std::string knows its length. A literal passed directly
// ends at its first zero byte, so bytes with zeros are written with testutil::Hex instead.
std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(QltoolConvert, RoundTripKeepsEveryByte) {
  std::vector<unsigned char> all;
  // Byte 0 is left out; it has its own case in the next test. The remaining 255 values cover the
  // whole of both single-byte code pages.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<unsigned char>(b));
  ToolRun there = Qltool("convert 850 819", all);
  ASSERT_EQ(0, there.status) << there.err;
  // One byte out for each byte in. The way back can restore the input only if no two bytes were
  // mapped to the same one, which the final comparison shows.
  ASSERT_EQ(255U, there.out.size());
  ToolRun back = Qltool("convert 819 850", Bytes(there.out));
  ASSERT_EQ(0, back.status) << back.err;
  EXPECT_EQ(all, Bytes(back.out));
}

TEST(QltoolConvert, TablesIconvAndZeroBytes) {
  struct Case {
    const char* args;
    const char* in;
    const char* out;
  };
  // In the second case 82 is e acute and E1 is sharp s in code page 850. Each becomes two bytes in
  // 1208, which is UTF-8, so four bytes of input give six. The last case shows that empty input is
  // a success with empty output.
  const Case cases[] = {
      {"convert 437 819", "9B", "A2"},
      {"convert 850 1208", "63 82 00 E1", "63 C3 A9 00 C3 9F"},  // zero bytes pass through
      {"convert 850 819", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = Qltool(c.args, testutil::Hex(c.in));
    EXPECT_EQ(0, r.status) << r.err;
    // Compared as hexadecimal text with an explicit size, so a zero byte does not end the
    // comparison and a failure can be read.
    EXPECT_EQ(c.out, testutil::ToHex(r.out.data(), r.out.size()));
  }
}

TEST(QltoolConvert, UnconvertibleAndBadArguments) {
  // The pair of code pages has to be refused even when there is nothing to convert, so the check
  // cannot depend on reaching a character that fails.
  for (const std::vector<unsigned char>& input : {testutil::Hex("61"), testutil::Hex("")}) {
    ToolRun r = Qltool("convert 850 99999", input);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(std::string::npos, r.err.find("cannot convert from code page 850 to 99999")) << r.err;
  }
  // These are wrong as arguments, hence 2: too few, too many, no number, negative, zero, and a
  // number too large for a code page. 99999 above is a well-formed number that merely has no
  // conversion, hence 1.
  for (const char* args : {"convert", "convert 850", "convert 850 819 437", "convert x 819",
                           "convert 850 -1", "convert 0 819", "convert 850 99999999999"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(2, Qltool(args).status);
  }
}

// A process that finds the translation module at start-up converts through
// it alone: what Latin-1 lacks becomes '?' instead of a control code.
TEST(QltoolConvert, TranslationModuleOnTheModulePath) {
  const auto input = testutil::Hex("81 B3");
  ToolRun tables = Qltool("convert 850 819", input);
  // Byte 81 is u umlaut in both runs. B3 is a box line that Latin-1 lacks: the tables give it the
  // control code 90, which keeps a round trip possible, while the module run below gives 3F, a
  // question mark.
  EXPECT_EQ("FC 90", testutil::ToHex(tables.out.data(), tables.out.size()));
  const std::string env = std::string("QLBASE_CODEPAGE=850 QLBASE_MODULE_PATH=") + NETXLAT_DIR;
  ToolRun module = Qltool("convert --lossy 850 819", input, env);
  EXPECT_EQ(0, module.status) << module.err;
  EXPECT_EQ("FC 3F", testutil::ToHex(module.out.data(), module.out.size()));
  // Without --lossy the same output comes with a count and exit status 1.
  ToolRun strict = Qltool("convert 850 819", input, env);
  EXPECT_EQ(1, strict.status);
  EXPECT_EQ("FC 3F", testutil::ToHex(strict.out.data(), strict.out.size()));
  EXPECT_NE(std::string::npos, strict.err.find("1 character(s) of code page 850")) << strict.err;
}

// The module converts what the command names, not from the locale's code
// page: under a UTF-8 locale 850's e acute still becomes 819's, and three
// bytes stay three.
TEST(QltoolConvert, TheModuleGetsTheCommandsSourceAndTarget) {
  // 1208 differs from both code pages named in the commands. If the module took the process's code
  // page for either side, 82 would not come out as the single byte E9.
  const std::string env = std::string("QLBASE_CODEPAGE=1208 QLBASE_MODULE_PATH=") + NETXLAT_DIR;
  ToolRun r = Qltool("convert 850 819", testutil::Hex("61 82 7A"), env);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("61 E9 7A", testutil::ToHex(r.out.data(), r.out.size()));
  ToolRun back = Qltool("convert 819 850", testutil::Hex("E9"), env);
  EXPECT_EQ("82", testutil::ToHex(back.out.data(), back.out.size()));
}

TEST(QltoolConvert, CharsetNamesListAndLossyCount) {
  // A code page may be given by its charset name instead of its number, and upper or lower case is
  // accepted: these two stand for 850 and 819.
  ToolRun named = Qltool("convert IBM850 iso-8859-1", testutil::Hex("81"));
  EXPECT_EQ(0, named.status) << named.err;
  EXPECT_EQ("FC", testutil::ToHex(named.out.data(), named.out.size()));
  ToolRun list = Qltool("convert -l");
  EXPECT_EQ(0, list.status);
  EXPECT_NE(std::string::npos, list.out.find("850   IBM850\n")) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("1208  UTF-8\n")) << list.out;
  // Two box characters that 1252 lacks; a "?" of the input is not counted.
  ToolRun lossy = Qltool("convert 850 1252", Bytes("?\xB0\xB1"));
  EXPECT_EQ(1, lossy.status);
  // The first question mark is the input's own and the other two are substitutes. The output is
  // complete although the status is 1, which reports the loss and not a run broken off.
  EXPECT_EQ("???", lossy.out);
  EXPECT_NE(std::string::npos, lossy.err.find("2 character(s)")) << lossy.err;
  // An unknown name cannot be turned into a code page at all and counts as a wrong argument,
  // unlike the unknown number 99999, which gives 1.
  EXPECT_EQ(2, Qltool("convert NO-SUCH-SET 819").status);
}

TEST(QltoolTags, PrintsEachTagOfAProfileNormalised) {
  ToolRun r = Qltool(std::string("tags ") + QLPROFILE_PATH);
  EXPECT_EQ(0, r.status) << r.err;
  // The expected form has one tag to a line, the tag name in capitals, one blank between
  // attributes and a closing dot. Inside quotes nothing is touched: the dot, the double blank and
  // the // of the last rule survive.
  EXPECT_EQ(
      ":SESSION name='Local mail' server=HOST1 userid=mailer password='********' "
      "pipeclass=PIPEF filename='/var/spool/quillon/local.q' retrycount=5.\n"
      ":PROVIDER name=first.\n"
      ":PROVIDER name=second.\n"
      ":TIMEZONE hours=1 minutes=0 summermonth=2 summerday=0 summerwhich=5 standardmonth=9 "
      "standardday=0 standardwhich=5.\n"
      ":ACCESS rule='a.b  c: // not a comment'.\n",
      r.out);
  EXPECT_EQ("", r.err);
}

TEST(QltoolTags, ReadsStandardInput) {
  // A line break with a carriage return inside the second tag counts as a blank. The value 2 keeps
  // its quotes and the value 1 gets none, so quoting follows the input and not the kind of value.
  const std::string text = ":a x=1.\r\n:b\r\n y='2'.";
  ToolRun r = Qltool("tags -", std::vector<unsigned char>(text.begin(), text.end()));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(":A x=1.\n:B y='2'.\n", r.out);
}

// Passwords reach neither output, in the one fixed form that shows neither
// length nor quoting; a damaged tag named on standard error is no exception.
TEST(QltoolTags, PasswordsAreHiddenOnBothOutputs) {
  // Three ways for a password to slip through: a plain value, a double-quoted one that contains an
  // apostrophe, and an unclosed quote after an attribute name in capitals.
  const std::string text =
      ":SESSION name=a password=hush.\n:SESSION password=\"it's\" x=1.\n"
      ":SESSION name=b PASSWORD='never seen";
  ToolRun r = Qltool("tags -", std::vector<unsigned char>(text.begin(), text.end()));
  EXPECT_EQ(1, r.status);
  // The two complete tags are still printed although the third makes the run fail.
  EXPECT_EQ(":SESSION name=a password='********'.\n:SESSION password='********' x=1.\n", r.out);
  EXPECT_NE(std::string::npos, r.err.find("tag 3 is cut off by the end of the file: :SESSION "
                                          "name=b PASSWORD='********'"))
      << r.err;
  // Both outputs are searched as one text, so a secret is found wherever it was printed. The
  // search is for the bare words, which also catches one shown with other quotes.
  for (const char* secret : {"hush", "it's", "never seen"}) {
    EXPECT_EQ(std::string::npos, (r.out + r.err).find(secret)) << secret;
  }
  testutil::TempDir dir;
  std::ofstream(dir.File("cut.pro")) << text;
  // The profile command prints the same text in its own way, so the masking has to be proved for
  // it separately.
  ToolRun profile = Qltool("profile " + dir.File("cut.pro"));
  EXPECT_EQ(1, profile.status);
  EXPECT_NE(std::string::npos, profile.err.find("PASSWORD='********'")) << profile.err;
  for (const char* secret : {"hush", "it's", "never seen"}) {
    EXPECT_EQ(std::string::npos, (profile.out + profile.err).find(secret)) << secret;
  }
}

TEST(QltoolTags, NamesTagsTheLoaderWouldTakeDamaged) {
  struct Case {
    std::string text;
    // Null leaves the output unchecked, as for the tag with a 2000-byte value that is cut. An
    // empty string is a real expectation: nothing may be printed.
    const char* out;
    // Empty means that standard error must be empty; any other text only has to occur in it.
    const char* err;
    int status;
  };
  // In the second case the colon inside the comment opens no tag, so ":b" is tag 2, and its line
  // is 4 because the comment and the empty line count. An incomplete attribute is dropped with a
  // message but leaves the status at 0, unlike a tag that is cut.
  const Case cases[] = {
      {":a x=1. :b v='never closed", ":A x=1.\n",
       "line 1: tag 2 is cut off by the end of the file: :b v='never closed", 1},
      {":a x=1.\n// a comment: not a tag\n\n  :b v='never closed", ":A x=1.\n",
       "line 4: tag 2 is cut off", 1},
      {":a v='" + std::string(2000, 'x') + "'. :b.", "",
       "tag 1 has a quoted value too long for 1024 bytes", 1},
      {":a x=" + std::string(2000, 'x') + ". :b.", nullptr,
       "tag 1 is longer than 1023 bytes and is cut", 1},
      {":a x=1 flag. :b.", ":A x=1.\n:B.\n", "tag 1: its last attribute is incomplete and dropped",
       0},
      {"no tags here", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    ToolRun r = Qltool("tags -", std::vector<unsigned char>(c.text.begin(), c.text.end()));
    EXPECT_EQ(c.status, r.status);
    if (c.out != nullptr) {
      EXPECT_EQ(c.out, r.out);
    }
    // Needs its own branch, because a search for an empty text succeeds in any string and would
    // accept every message.
    if (c.err[0] == '\0') {
      EXPECT_EQ("", r.err);
    } else {
      EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
  }
  ToolRun missing = Qltool("tags /nonexistent/profile.pro");
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("/nonexistent/profile.pro"));
}

TEST(QltoolDate, RecordRfc822FormAndLocalTime) {
  // TZ is set for the run, so the two local lines do not depend on the machine that runs the test.
  ToolRun r = Qltool("date 'Mon, 02 Jan 1995 10:30:00 +0100'", {}, "TZ=UTC0");
  EXPECT_EQ(0, r.status) << r.err;
  // The zone counts minutes with the opposite sign of the text: +0100 is stored as -60. For the
  // local lines, 10:30 at +0100 is 09:30 in the zone TZ names. The hundredths of a second are 00,
  // as the text has none.
  EXPECT_EQ(
      "text:     Mon, 02 Jan 1995 10:30:00 +0100\n"
      "record:   1995-01-02 10:30:00.00 zone -60 weekday 1 (Mon) certain\n"
      "rfc822:   Mon, 02 Jan 1995 10:30:00 +0100\n"
      "local:    1995-01-02 09:30:00.00 zone 0 weekday 1 (Mon) certain\n"
      "local822: Mon, 02 Jan 1995 09:30:00 +0000\n",
      r.out);

  // One hour east without summer time: the day after 28 February.
  ToolRun leap = Qltool("date 'Sun, 28 Feb 2100 23:30:00 +0000' 'Mon, 28 Feb 2000 23:30:00 +0000'",
                        {}, "TZ=CET-1");
  EXPECT_EQ(0, leap.status) << leap.err;
  // TZ=CET-1 lies one hour east, since the sign in TZ is reversed, so 23:30 becomes 00:30 of the
  // next day. 2100 is divisible by 100 but not by 400 and has no 29 February; 2000 is divisible by
  // 400 and has one.
  EXPECT_NE(std::string::npos, leap.out.find("local822: Mon, 01 Mar 2100 00:30:00 +0100\n"))
      << leap.out;
  EXPECT_NE(std::string::npos, leap.out.find("local822: Tue, 29 Feb 2000 00:30:00 +0100\n"))
      << leap.out;
}

TEST(QltoolDate, TextsThatAreNoDateFail) {
  ToolRun r = Qltool("date '12/25/1995 01:00:00 PM' 'Mon, 02 Foo 1995 10:30:00 GMT'");
  EXPECT_EQ(1, r.status);
  // 01:00 PM is read as 13:00. The record is printed although the other text on the same command
  // line is no date, and that one alone makes the status 1.
  EXPECT_NE(std::string::npos, r.out.find("record:   1995-12-25 13:00:00.00")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" guessed\n")) << r.out;
  EXPECT_NE(std::string::npos, r.err.find("not a date: Mon, 02 Foo 1995 10:30:00 GMT")) << r.err;
  EXPECT_EQ(2, Qltool("date").status);
}

// Lines as the logging service writes them, at every severity in turn. The
// D lines (severity 0, which no level lets through) are made by hand.
std::string WriteLogFile(const testutil::TempDir& dir, int count) {
  const std::string name = dir.File("DEBUG.LOG");
  {
    // Level 1 lets severities 1 to 6 through. The capture lives in its own block: its destructor
    // restores the earlier log file name, undoing the change on the next line, before the finished
    // file is read.
    testutil::LogCapture capture(1);
    LogSetFileName(name.c_str());
    for (int i = 0; i < count; ++i) {
      // The number at the end of a message gives its severity back as number % 7. The patch below
      // and the order check in the Level5 test both read this number, so the message has to end
      // with it.
      const ULONG severity = static_cast<ULONG>(i % 7);
      const std::string text = "message " + std::to_string(i);
      LogWriteString("dir\\source.cpp", static_cast<ULONG>(i), severity == 0 ? 3 : severity,
                     nullptr, text.c_str());
    }
  }
  std::string text = testutil::ReadFileText(name), out;
  // Walks the text line by line. A piece without a closing newline would be left out.
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (std::stoi(line.substr(line.rfind(' ') + 1)) % 7 == 0) line[line.find("] ") + 5] = 'D';
    out += line + "\n";
  }
  std::ofstream(name, std::ios::binary) << out;
  return name;
}

TEST(QltoolLog, Level5ShowsOnlyErrorAndOutputLines) {
  testutil::TempDir dir;
  const std::string name = WriteLogFile(dir, 1000);
  ToolRun r = Qltool("log " + name + " --level 5");
  EXPECT_EQ(0, r.status) << r.err;
  int lines = 0;
  // Below the first possible number, 0, so the first line passes the check for rising order
  // whichever it is.
  int previous = -1;
  for (std::size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const std::string line = r.out.substr(start, nl - start);
    const char letter = line[line.find("] ") + 5];
    EXPECT_TRUE(letter == 'E' || letter == 'O') << line;
    const int number = std::stoi(line.substr(line.rfind(' ') + 1));
    EXPECT_GT(number, previous) << "newest last";
    previous = number;
    ++lines;
  }
  // 1000 lines are 142 full rounds of seven and six more, numbered 994 to 999 with severities 0 to
  // 5. Severity 5 thus occurs 143 times and severity 6 only 142 times.
  EXPECT_EQ(143 + 142, lines);  // severities 5 and 6 of every seven
  EXPECT_EQ(std::string::npos, r.out.find('\033')) << "no colours into a pipe";
  // Without a level every line shows, unchanged.
  EXPECT_EQ(testutil::ReadFileText(name), Qltool("log " + name).out);
}

TEST(QltoolLog, FiltersBySeverityLetterAndPassesOtherLinesThrough) {
  const std::string head = "12/23-17:06:05:40 [  file.cpp:  12]  3 ";
  struct Case {
    std::string line;
    // The highest --level at which the line is still printed. At level 5, for example, the values
    // 5, 6 and 7 show and 4 does not.
    int lowestLevelShown;  // 8: shown at every level
  };
  // The head has to be recognised exactly. The file name "we]ird] name.cpp" contains "] " itself,
  // so the first such pair does not always end the head. Lines that only resemble a log line, with
  // no line number or no blank after the letter, must not be filtered.
  const Case cases[] = {
      {head + "D dump", 0},
      {head + "C ->Enter", 1},
      {head + "C   <-Exit rc=0", 2},  // an exit is a C line of severity 2
      {head + "I info", 3},
      {head + "W warning", 4},
      {head + "E error", 5},
      {head + "O output", 6},
      {head + "? above the table", 7},
      {head + "E ", 5},  // no message
      {"12/23-17:06:05:40 [a very long name.cpp:9999] 12 W wide bracket", 4},
      {"12/23-17:06:05:40 [we]ird] name.cpp:   1]  1 E bracket in the name", 5},
      {head + "X not a letter of the table", 8},
      {head + "EE no blank after the letter", 8},
      {"12/23-17:06 cut", 8},
      {"plain text", 8},
      {"", 8},
      {"12/23-17:06:05:40 [  file.cpp:    ]  3 E no line number", 8},
  };
  testutil::TempDir dir;
  std::string file;
  for (const Case& c : cases) file += c.line + "\n";
  std::ofstream(dir.File("log"), std::ios::binary) << file;
  for (int level = 0; level <= 7; ++level) {
    SCOPED_TRACE(level);
    std::string expected;
    for (const Case& c : cases) {
      // Builds the expected text in the order of the file, so a line printed out of place fails as
      // surely as one missing. The empty line counts as well and must come through as an empty
      // line.
      if (c.lowestLevelShown == 8 || c.lowestLevelShown >= level) expected += c.line + "\n";
    }
    EXPECT_EQ(expected, Qltool("log " + dir.File("log") + " --level " + std::to_string(level)).out);
  }
}

// Log lines carry outside text (whole header lines): a control character
// must reach the terminal as text, not as a command, also in colour.
TEST(QltoolLog, ControlCharactersAreShownEscaped) {
  const std::string head = "12/23-17:06:05:40 [  file.cpp:  12]  3 E ";
  // The literal is split after \x9B because a hexadecimal escape takes in every hexadecimal digit
  // that follows, and the 2 of "2J" would become part of it.
  const std::string text = head + "Subject: \033]0;owned\007\033[2J\x7F\x01\n" + head +
                           "C1 \xC2\x9B"
                           "2J, tab\tand caf\xC3\xA9 stay\n" +
                           "plain \033[1m\n";
  // The bytes C2 9B are the UTF-8 form of a control character and are escaped one by one, while C3
  // A9, a letter, and the tab stay. The last line has no log head and is escaped too.
  const std::string expected = head + "Subject: \\x1B]0;owned\\x07\\x1B[2J\\x7F\\x01\n" + head +
                               "C1 \\xC2\\x9B2J, tab\tand caf\xC3\xA9 stay\n" + "plain \\x1B[1m\n";
  testutil::TempDir dir;
  std::ofstream(dir.File("log"), std::ios::binary) << text;
  ToolRun r = Qltool("log " + dir.File("log"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(expected, r.out);
}

TEST(QltoolLog, MissingFileAndLastLineWithoutNewline) {
  ToolRun missing = Qltool("log /nonexistent/DEBUG.LOG");
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("/nonexistent/DEBUG.LOG"));
  const std::string text = "a\nb";  // the last line without its newline
  // The output ends with a newline that the input lacks; the last line must be neither dropped nor
  // left open.
  EXPECT_EQ("a\nb\n", Qltool("log -", std::vector<unsigned char>(text.begin(), text.end())).out);
}

// qltool log --follow in a child process, its standard output on a pipe.
class Follower {
 public:
  // If pipe fails, both members keep -1: poll ignores a negative descriptor, so WaitFor runs into
  // its deadline and returns false, and the destructor has nothing to stop or close.
  explicit Follower(const std::string& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Makes the pipe the child's standard output. Both original descriptors can then be closed,
      // as the copy keeps the write end open.
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      const std::string cmd = std::string(QLTOOL_PATH) + " " + args;
      // The leading "exec" makes the shell replace itself with qltool. pid_ is then the process of
      // qltool, and the signal sent by the destructor reaches it and not a shell in front of it.
      execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
      // Reached only if the shell could not be started. _exit leaves without running the exit
      // handlers and stream buffers that the child inherited from the test process.
      _exit(127);
    }
    // While this process held the write end open, read would never report the end of the output
    // after the child is gone.
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Follower() {
    // Guards against -1 after a failed pipe or fork: kill with -1 would signal every process this
    // user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits for the child to be gone, which also clears its entry from the process table. After
      // this nothing reads the log any more, and the test may remove its directory.
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Reads until the output holds text, for at most ten seconds.
  bool WaitFor(const std::string& text) {
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 100 milliseconds at a time, so the deadline is looked at regularly even when
      // no output comes. A timeout and an interrupted call are treated alike: try again.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      // The end of the output means that the child has ended, so waiting for the rest of the time
      // would be pointless.
      if (n <= 0) return false;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

TEST(QltoolLog, FollowWaitsForLinesAcrossARecreatedFile) {
  // The order of declarations matters at the end of the test: follow is destroyed first and stops
  // the child, then capture restores the log settings, and the directory goes last.
  testutil::TempDir dir;
  const std::string name = dir.File("DEBUG.LOG");
  testutil::LogCapture capture(1);
  // Must come after the capture is created, because the capture sets up a log file of its own.
  LogSetFileName(name.c_str());
  // The file does not exist yet: the first line creates it.
  Follower follow("log " + name + " --follow --level 5");
  // Nothing waits for the child to be ready, so this line may be written before or after qltool
  // first looks for the file. It has to be shown in both cases.
  LogWriteString("f.cpp", 1, 5, nullptr, "first");
  ASSERT_TRUE(follow.WaitFor("E first\n")) << follow.out();
  // Each line opens and closes the file; a filtered one never shows.
  LogWriteString("f.cpp", 2, 3, nullptr, "info, filtered");
  // Written after the filtered line on purpose: once "second" has arrived, the line before it has
  // been passed over and is not just late.
  LogWriteString("f.cpp", 3, 6, nullptr, "second");
  ASSERT_TRUE(follow.WaitFor("O second\n")) << follow.out();
  // Cleared: deleted, and created again by the next line.
  ASSERT_TRUE(LogClearLogFile(nullptr));
  LogWriteString("f.cpp", 4, 5, nullptr, "after clearing");
  ASSERT_TRUE(follow.WaitFor("E after clearing\n")) << follow.out();
  // Moved away and replaced by a shorter file at once.
  ASSERT_EQ(0, rename(name.c_str(), dir.File("old").c_str()));
  // The log now goes to a new file under the old name. A follower that went on reading the file it
  // had open would wait in vain, since that one has become "old".
  LogWriteString("f.cpp", 5, 5, nullptr, "new");
  ASSERT_TRUE(follow.WaitFor("E new\n")) << follow.out();
  EXPECT_EQ(std::string::npos, follow.out().find("filtered"));
  // Four lines in all: first, second, after clearing and new. A line repeated after one of the
  // file changes would raise the count.
  EXPECT_EQ(4, Count(follow.out(), "\n"));
}

// Two sessions, two providers and a transient session.
constexpr const char* kSessionsProfile =
    "// sessions\n"
    ":SESSION name=Inbox server=HOST1 userid=joe password=secret pipeclass=PIPEMEM.\n"
    ":PROVIDER name=first.\n"
    ":session name='Local mail'\n"
    "         retrycount=5.\n"
    ":SESSION name=Scratch persistence=transient.\n"
    ":provider name=second.\n";

TEST(QltoolProfile, PrintsEachEntryOnceAndRewritesTheLastingSessions) {
  testutil::TempDir dir;
  const std::string in = dir.File("in.pro"), out = dir.File("out.pro");
  std::ofstream(in) << kSessionsProfile;
  ToolRun r = Qltool("profile " + in + " --rewrite " + out);
  EXPECT_EQ(0, r.status) << r.err;
  // The later PROVIDER replaces the earlier one but keeps its place in the order, between the two
  // sessions. The tag written in lower case and spread over two lines comes out in the same form
  // as the others.
  EXPECT_EQ(
      "SESSION :SESSION name=Inbox server=HOST1 userid=joe password='********' "
      "pipeclass=PIPEMEM.\n"
      "PROVIDER :PROVIDER name=second.\n"
      "SESSION :SESSION name='Local mail' retrycount=5.\n"
      "SESSION :SESSION name=Scratch persistence=transient.\n",
      r.out);
  EXPECT_EQ("", r.err);
  const std::string text = testutil::ReadFileText(out);
  EXPECT_EQ(
      0U,
      text.find("//----------------------------------------------------------------------------\n"
                "// Quillon Mail Configuration File\n"));
  EXPECT_NE(std::string::npos, text.find(":SESSION       name             = Inbox\n"
                                         "               server           = HOST1\n"));
  EXPECT_NE(std::string::npos, text.find(":SESSION       name             = 'Local mail'\n"
                                         "               retrycount       = 5\n"
                                         "               .\n"));
  // Only lasting sessions are written. The provider and the session marked persistence=transient
  // appear in the printed list above but must not reach the new file.
  EXPECT_EQ(std::string::npos, text.find("PROVIDER"));
  EXPECT_EQ(std::string::npos, text.find("Scratch"));
  // The closing line has to start exactly 79 bytes before the end, so nothing may follow it.
  EXPECT_EQ(text.size() - 79, text.find("//---end of file ---"));

  // Reads the rewritten file back, which shows that its column layout is still a valid profile and
  // that both sessions kept their attributes. With --server the second rewrite gets the other
  // title.
  ToolRun again = Qltool("profile " + out + " --server --rewrite " + dir.File("server.pro"));
  EXPECT_EQ(0, again.status) << again.err;
  EXPECT_EQ(
      "SESSION :SESSION name=Inbox server=HOST1 userid=joe password='********' "
      "pipeclass=PIPEMEM.\n"
      "SESSION :SESSION name='Local mail' retrycount=5.\n",
      again.out);
  EXPECT_NE(std::string::npos, testutil::ReadFileText(dir.File("server.pro"))
                                   .find("// Quillon Mail Server Configuration File\n"));
}

// Every password value is hidden, also a second one in the same tag and one
// whose quotes hold a doubled quote; names that only end in password are not.
TEST(QltoolProfile, HidesEveryPasswordValue) {
  testutil::TempDir dir;
  const std::string in = dir.File("pw.pro");
  // Taking the first half of the doubled quote as the end would leave "s one" readable in the
  // output. "mypassword" has to stay visible, which shows that the whole attribute name is
  // compared.
  std::ofstream(in) << ":SESSION password='it''s one' name=a password=two mypassword=x.";
  ToolRun r = Qltool("profile " + in);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("SESSION :SESSION password='********' name=a password='********' mypassword=x.\n",
            r.out);
}

TEST(QltoolProfile, DamageAndFailures) {
  testutil::TempDir dir;
  const std::string in = dir.File("cut.pro");
  std::ofstream(in) << ":SESSION name=a. :b v='never closed";
  ToolRun cut = Qltool("profile " + in);
  EXPECT_EQ(1, cut.status);
  EXPECT_EQ("SESSION :SESSION name=a.\n", cut.out);
  EXPECT_NE(std::string::npos, cut.err.find("tag 2 is cut off by the end of the file")) << cut.err;

  ToolRun missing = Qltool("profile " + dir.File("missing.pro"));
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("missing.pro")) << missing.err;

  const std::string good = dir.File("good.pro");
  std::ofstream(good) << ":SESSION name=a.";
  // The directories in this path do not exist, so reading the profile succeeds and only the
  // writing fails.
  ToolRun unwritable = Qltool("profile " + good + " --rewrite " + dir.File("no/dir/x.pro"));
  EXPECT_EQ(1, unwritable.status);
  EXPECT_NE(std::string::npos, unwritable.err.find("could not be written")) << unwritable.err;

  EXPECT_EQ(2, Qltool("profile").status);
  EXPECT_EQ(2, Qltool("profile a b").status);
  EXPECT_EQ(2, Qltool("profile a --bogus").status);
}

}  // namespace

namespace {

// A folder entry named "A" in version 2.1, and the same in version 1.0.
std::vector<unsigned char> FolderRecord21() {
  // High byte first: version 2.1, then the length 5A, 90 bytes after the first eight, so 98 in
  // all. Code page 850 follows at byte 8, the type 00 01 00 00 at byte 16, the item count 2 at
  // byte 20 and the name offset 58 at byte 24.
  std::string hex =
      "02 01 80 00 00 00 00 5A 00 00 03 52 00 00 00 01 00 01 00 00 00 00 00 02"
      " 00 00 00 58 00 00 00 00";
  // Sixty-four zero bytes bring the record from 32 to 96 bytes. The name offset, 88, is counted
  // from byte 8, so the name "A" must start at exactly 96; another number of zeros here calls for
  // another length and offset above.
  for (int i = 0; i < 24 + 4 + 36; ++i) hex += " 00";
  return testutil::Hex((hex + " 41 00").c_str());
}
std::vector<unsigned char> FolderRecord10() {
  // The older layout has the low byte first and no code page. The length 52, at byte 4, is 82 and
  // counts from there, giving 86 bytes. The type is again 0x00010000, the item count is 0, and the
  // name offset 50 is 80.
  std::string hex =
      "01 00 00 00 52 00 00 00 01 00 00 00 00 00 01 00 00 00 00 00 50 00 00 00"
      " 00 00 00 00";
  // Fifty-six zero bytes after the first 28 reach byte 84, which is the name offset 80 counted
  // from byte 4. The name is "B", so the test can tell the two records apart.
  for (int i = 0; i < 24 + 4 + 28; ++i) hex += " 00";
  return testutil::Hex((hex + " 42 00").c_str());
}

TEST(QltoolIndex, PrintsEachRecordWithItsVersion) {
  std::vector<unsigned char> bytes = FolderRecord21();
  const std::vector<unsigned char> old = FolderRecord10();
  bytes.insert(bytes.end(), old.begin(), old.end());
  ToolRun r = Qltool("index -", bytes);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("record 1 at offset 0: version 2.1, code page 850\n"))
      << r.out;
  // The second record starts where the first ends, at 98, so the offset also checks the length
  // computed for the first. Records of both versions may follow each other in one stream.
  EXPECT_NE(std::string::npos, r.out.find("record 2 at offset 98: version 1.0\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  type          : 0x00010000 (folder)\n"));
  EXPECT_NE(std::string::npos, r.out.find("  name          : 'A'\n"));
  EXPECT_NE(std::string::npos, r.out.find("  name          : 'B'\n"));
  EXPECT_NE(std::string::npos, r.out.find("  item count    : 2\n"));
  EXPECT_EQ(2, Count(r.out, "  pointer 4     : (null)\n"));
}

TEST(QltoolIndex, DamagedRecordsNameTheirOffset) {
  std::vector<unsigned char> bytes = FolderRecord21();
  std::vector<unsigned char> bad = FolderRecord21();
  // The low byte of the name offset: 70 is 112, and 112 counted from byte 8 is 120, beyond the 98
  // bytes of the record.
  bad[27] = 0x70;  // the name offset points past the record
  bytes.insert(bytes.end(), bad.begin(), bad.end());
  ToolRun r = Qltool("index -", bytes);
  EXPECT_EQ(1, r.status);
  // The sound record in front is still printed; reading stops at the damage and not before it.
  EXPECT_NE(std::string::npos, r.out.find("record 1 at offset 0"));
  EXPECT_NE(std::string::npos, r.err.find("qltool: offset 98: damaged index record (rc=0xD)"))
      << r.err;
  bytes = FolderRecord21();
  // The first byte is the main version number. The second keeps its 1, hence "3.1" in the message.
  bytes[0] = 3;
  r = Qltool("index -", bytes);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("qltool: offset 0: index record of unknown version 3.1"))
      << r.err;
  // Forty of 98 bytes remain, and the line below puts the version back, so the only fault left is
  // the missing data. It has another result code, 0x26, than the bad offset above with 0xD.
  bytes.resize(40);
  bytes[0] = 2;
  r = Qltool("index -", bytes);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("offset 0: damaged index record (rc=0x26)")) << r.err;
  EXPECT_EQ(2, Qltool("index").status);
}

// The folder file the build writes: the sample note's entry, kept current by
// the note, a subfolder and the nickname database, all in the current version.
TEST(QltoolIndex, TheBundledFolderFileListsItsEntries) {
  ToolRun r = Qltool(std::string("index ") + QLFOLDER_PATH);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  // One entry each for the note, the subfolder and the nickname database. The search text covers
  // the version, so an entry written in the older layout would not be counted.
  EXPECT_EQ(3, Count(r.out, ": version 2.1, code page "));
  EXPECT_EQ(0U, r.out.find("record 1 at offset 0: version 2.1")) << r.out;
  for (const char* line : {
           "  type          : 0x00000004 (note)\n  item count    : 2\n"
           "  first         : 2026-12-24 10:30:00.00 zone -60 weekday 4\n",
           "  name          : 'Sample note'\n",
           "  pointer 2     : 'Two parts'\n",
           // The correspondent, derived from the recipients.
           "  pointer 5     : 'The Quillon team'\n  pointer 6     : 'mail'\n",
           "  type          : 0x00010000 (folder)\n  item count    : 1\n",
           "  name          : 'Drafts'\n",
           "  type          : 0x0f000000 (nickname database)\n  item count    : 2\n",
           "  name          : 'Addresses'\n",
       }) {
    EXPECT_NE(std::string::npos, r.out.find(line)) << line << r.out;
  }
}

// A folder store's file is read as the store reads it: the index entry of
// each note, and a note cut short at the end named with its offset.
TEST(QltoolIndex, PrintsTheEntryOfEachNoteOfAFolderFile) {
  std::vector<unsigned char> bytes = storetest::Records(storetest::MakeNote(1, 0, 10));
  const std::vector<unsigned char> mail = storetest::Records(storetest::MailNote());
  // The size of the first note's records is the offset at which the second note begins. The
  // message about the cut note is compared with it further down.
  const std::size_t first = bytes.size();
  bytes.insert(bytes.end(), mail.begin(), mail.end());
  ToolRun r = Qltool("index -", bytes);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("note 1: index entry\n  size")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  name          : 'note 1.0'\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("note 2: index entry\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  name          : 'mail 1'\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("  pointer 2     : 'Minutes of the meeting'\n")) << r.out;
  // Five bytes off the end damage the second note and leave the first as it was, so one entry must
  // still be printed.
  bytes.resize(bytes.size() - 5);
  r = Qltool("index -", bytes);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1, Count(r.out, ": index entry\n")) << r.out;
  EXPECT_NE(std::string::npos,
            r.err.find("qltool: offset " + std::to_string(first) + ": the last note is cut short"))
      << r.err;
}

TEST(Qltool, DumpsIndexEntriesFoldersUsersAndLogons) {
  ObjPtr<INDEX> entry(INDEX::ClassObject()->IndexCreate());
  (void)entry->IndexSetItemCount(3);
  ObjPtr<FOLDER> folder(ObjNew<FOLDER>());
  ObjPtr<USER> user(USER::ClassObject()->UserCreate("Ann", "ann", nullptr));
  ObjPtr<LOGON> logon(LOGON::ClassObject()->LogonCreate("Bob", "bob", "pw", 1));
  // The four objects are made in this process and written one after another with their type codes.
  // qltool has to find the class of each from that code alone.
  ToolRun r = Qltool("dump -",
                     testutil::TypedRecords({entry.get(), folder.get(), user.get(), logon.get()}));
  EXPECT_EQ(0, r.status) << r.err;
  for (const char* line : {"{ --- OBJTYPE_INDEX (INDEX): ", "  Item Count   : '3'\n",
                           "{ --- OBJTYPE_FOLDER (FOLDER): ", "{ --- OBJTYPE_USER (USER): ",
                           "{ --- OBJTYPE_LOGON (LOGON): "}) {
    EXPECT_NE(std::string::npos, r.out.find(line)) << line << r.out;
  }
}

TEST(QltoolMime, TypeToCodeEncodingsAndExtensionAndBack) {
  ToolRun r = Qltool("mime text/plain");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "code              : 0x2100\n"
      "local encoding    : 7bit\n"
      "transfer encoding : 7bit\n"
      "extension         : TXT\n",
      r.out);
  // The type is matched without regard to upper and lower case.
  r = Qltool("mime IMAGE/GIF");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0U, r.out.find("code              : 0x5300\n")) << r.out;
  r = Qltool("mime 0x5100");
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("image/jpeg\n", r.out);
  // A well-formed code that stands for no type still prints a text but exits with 1, so a script
  // can tell it from a real answer. "12ab" below is neither form and gives 2.
  r = Qltool("mime 0x9100");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("unknown/unknown\n", r.out);
  EXPECT_EQ(2, Qltool("mime 12ab").status);
  EXPECT_EQ(2, Qltool("mime").status);
}

}  // namespace

TEST(QltoolAddress, EachAddressWithItsListAndRepairs) {
  // The single quotes are for the shell and make two arguments. The first text tests repairs: " at
  // " for @, a comma inside a quoted name, which must not split the address, and a comment, which
  // is dropped.
  ToolRun r = Qltool(
      "address 'Joe Bloggs <joe at example.com>, \"Last, First\" <lf@host> (comment)' "
      "'a@b, Cc: c@d'");
  EXPECT_EQ(0, r.status) << r.err;
  // Addresses are numbered afresh for each text. A "Cc:" inside a text switches the list for what
  // follows it, so c@d is in list 3 while a@b stays in list 1.
  EXPECT_EQ(
      "text:       Joe Bloggs <joe at example.com>, \"Last, First\" <lf@host> (comment)\n"
      "address 1:  list 1\n"
      "  name:     Joe Bloggs\n"
      "  user id:  joe\n"
      "  node:     example.com\n"
      "  readable: \"Joe Bloggs\" <joe@example.com>\n"
      "address 2:  list 1\n"
      "  name:     Last, First\n"
      "  user id:  lf\n"
      "  node:     host\n"
      "  readable: \"Last, First\" <lf@host>\n"
      "text:       a@b, Cc: c@d\n"
      "address 1:  list 1\n"
      "  name:     (null)\n"
      "  user id:  a\n"
      "  node:     b\n"
      "  readable: a@b\n"
      "address 2:  list 3\n"
      "  name:     (null)\n"
      "  user id:  c\n"
      "  node:     d\n"
      "  readable: c@d\n",
      r.out);
  // The option chooses the list for the text, here 4. A bare user id without a node is accepted as
  // an address.
  ToolRun to = Qltool("address --bcc x");
  EXPECT_EQ(0, to.status);
  EXPECT_NE(std::string::npos, to.out.find("address 1:  list 4\n")) << to.out;
  EXPECT_EQ(2, Qltool("address").status);
  EXPECT_EQ(2, Qltool("address --bogus x").status);
}

// A command that fails because of the library adds the library's own error
// line, which qltool keeps although its log is off; a command that succeeds
// adds none, and a usage error is not the library's.
TEST(QltoolLibraryError, AFailedCommandSaysWhatTheLibrarySaid) {
  testutil::TempDir dir;
  const std::string profile = dir.File("client.qlp");
  std::ofstream(profile) << ":SESSION name=Server userid=joe password=x pipeclass=NOSUCHPIPE.\n";
  const std::string pipeLine =
      "qltool: library error: PipeLoadClass: class='NOSUCHPIPE' not found!\n";
  struct Case {
    std::string args;
    const char* toolLine;  // what qltool itself says first
    std::string libraryLine;
  };
  std::vector<unsigned char> index = FolderRecord21();
  index[27] = 0x70;  // the name offset points past the record
  const std::string indexFile = dir.File("bad.idx");
  std::ofstream(indexFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(index.data()),
             static_cast<std::streamsize>(index.size()));
  // The pipe class does not exist, so list and send fail while the class is being loaded, before
  // any server could be reached. The index case brings in a library error of another kind.
  const Case cases[] = {
      {"list " + profile, "qltool: the exchange with the server failed, rc=0x57\n", pipeLine},
      {"send " + profile + " " + QLSAMPLE_PATH,
       "qltool: the exchange with the server failed, rc=0x57\n", pipeLine},
      // With the log written to a file the line is the same.
      {"--log " + dir.File("x.log") + " list " + profile,
       "qltool: the exchange with the server failed, rc=0x57\n", pipeLine},
      {"index " + indexFile, "qltool: offset 0: damaged index record (rc=0xD)\n",
       "qltool: library error: IndexReadFromPipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = Qltool(c.args);
    EXPECT_EQ(1, r.status);
    const std::size_t tool = r.err.find(c.toolLine);
    EXPECT_NE(std::string::npos, tool) << r.err;
    // The order is checked too: first what the tool says, then what the library said.
    EXPECT_LT(tool, r.err.find(c.libraryLine)) << r.err;
    EXPECT_EQ(1, Count(r.err, "library error:")) << r.err;
  }
  // Depends on the loop above, whose third case wrote this log file. There the line carries the
  // letter E in the usual log form, not the "library error" prefix.
  EXPECT_NE(std::string::npos,
            testutil::ReadFileText(dir.File("x.log")).find(" E PipeLoadClass: class='NOSUCHPIPE'"));
  ToolRun good = Qltool("index -", FolderRecord21());
  EXPECT_EQ(0, good.status);
  EXPECT_EQ("", good.err);
  ToolRun usage = Qltool("list " + profile + " extra");
  EXPECT_EQ(2, usage.status);
  EXPECT_EQ(std::string::npos, usage.err.find("library error")) << usage.err;
}

// A stream that cannot be read is the local file's fault: send names its
// record and reason and sends nothing, and never blames the server.
TEST(QltoolLibraryError, SendNamesADamagedLocalStream) {
  testutil::TempDir dir;
  const std::string profile = dir.File("client.qlp");
  std::ofstream(profile) << ":SESSION name=Server userid=joe password=x pipeclass=NOSUCHPIPE.\n";
  std::ifstream sample(QLSAMPLE_PATH, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
  const std::string cut = dir.File("cut.qls");
  // The cut has to fall inside the note, as the message expected below names type code 15. If the
  // records in front of the note in the sample change in size, 300 may need to change as well.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, 300);
  ToolRun r = Qltool("send " + profile + " " + cut);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("truncated record of type code 15 (OBJTYPE_NOTE)"))
      << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find(cut + ": the stream holds a damaged record; nothing was sent\n"))
      << r.err;
  // The profile names a pipe class that cannot be loaded, so any attempt at the exchange would
  // print the failure "with the server". Its absence shows that the stream was checked first. The
  // search is case-sensitive, so the session name "Server" would not match.
  EXPECT_EQ(std::string::npos, r.err.find("server")) << r.err;
  EXPECT_EQ("", r.out);
  ToolRun missing = Qltool("send " + profile + " " + dir.File("none.qls"));
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("none.qls: No such file or directory"))
      << missing.err;
  EXPECT_EQ(std::string::npos, missing.err.find("server")) << missing.err;
}

#if QLTOOL_WITH_MIME
namespace {

// Mail in and out: an mbox imported into a folder file, listed, exported as
// an mbox and as a Maildir, each of which imports back into the same index.
TEST(QltoolMail, ImportListExportAndImportAgain) {
  testutil::TempDir dir;
  std::string mbox;
  for (const char* name : {"plain.eml", "nested.eml", "brokenboundary.eml", "fromline.eml"}) {
    const std::string message =
        testutil::ReadFileText(std::string(QLBASE_MIME_FIXTURES) + "/" + name);
    std::string quoted;
    for (std::size_t at = 0; at < message.size();) {
      std::size_t next = message.find('\n', at);
      // Each piece includes its newline, and the last one runs to the end of the message if it has
      // none. Joining the pieces therefore gives the message back unchanged, apart from the added
      // marks.
      next = next == std::string::npos ? message.size() : next + 1;
      std::string line = message.substr(at, next - at);
      // Asking rfind to start at 0 tests just the beginning of the line. In an mbox such a line
      // would be taken for the start of a new message, so it gets a ">" in front.
      if (line.rfind("From ", 0) == 0) quoted += '>';
      quoted += line;
      at = next;
    }
    // The separator line goes before each message and an empty line after it, which is the framing
    // an mbox reader splits on.
    mbox += "From sender@example.com Mon Jul  7 10:00:00 2003\n" + quoted + "\n";
  }
  std::ofstream(dir.File("in.mbox"), std::ios::binary) << mbox;
  ToolRun r = Qltool("import " + dir.File("in.mbox") + " " + dir.File("a.qlf"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0U, r.out.find("imported 4 messages, 8 parts, ")) << r.out;
  // The damaged message is the third, the one with the broken boundary. It is reported but still
  // imported, so the count stays at 4 and the status at 0.
  EXPECT_NE(std::string::npos, r.out.find("; 1 damaged\n  damaged: message 3 at byte ")) << r.out;
  // This listing is the yardstick for the rest of the test: both exports have to come back to the
  // same text.
  const ToolRun listed = Qltool("folder " + dir.File("a.qlf"));
  EXPECT_EQ(0, listed.status) << listed.err;
  EXPECT_EQ(0U, listed.out.find(
                    "1\t\"Joe Bloggs\" <joe@example.com>\t2003-07-01 08:52\tLunch\t1 parts\n"))
      << listed.out;
  EXPECT_EQ(4, Count(listed.out, " parts\n"));
  // The target decides the format: a file name gives an mbox, and the trailing slash a Maildir.
  const struct {
    const char* target;
    const char* folder;
  } targets[] = {{"out.mbox", "b.qlf"}, {"Maildir/", "c.qlf"}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.target);
    r = Qltool("export " + dir.File("a.qlf") + " " + dir.File(t.target));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0U, r.out.find("exported 4 messages, 8 parts, ")) << r.out;
    r = Qltool("import " + dir.File(t.target) + " " + dir.File(t.folder));
    EXPECT_EQ(0, r.status) << r.err;
    // The whole listing is compared, so number, sender, date, subject and count of parts all have
    // to survive the way out and in again.
    EXPECT_EQ(listed.out, Qltool("folder " + dir.File(t.folder)).out);
  }
  EXPECT_EQ(2, Qltool("import " + dir.File("in.mbox")).status);
  r = Qltool("folder " + dir.File("missing.qlf"));
  EXPECT_EQ(0, r.status) << "a folder file that is not there is an empty folder";
  EXPECT_EQ("", r.out);
}

// A large attachment passes through a temporary file on the way into the
// folder file and out again; none is left behind, and what goes out comes
// back the same.
TEST(QltoolMail, ALargeAttachmentLeavesNoTemporaryFiles) {
  testutil::TempDir dir;
  const std::string tmp = dir.File("tmp");
  ASSERT_EQ(0, ::mkdir(tmp.c_str(), 0700));
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  for (int l = 0; l < 50000; ++l) {  // 2.7 MiB of bytes
    // 76 characters are 19 groups of four, so a line decodes to 57 bytes without padding. As 13
    // has no factor in common with 64, the first 64 characters of a line are all different, and
    // the 7 shifts each line against the one before it.
    for (int i = 0; i < 76; ++i) body += kB64[(l * 7 + i * 13) % 64];
    body += '\n';
  }
  std::ofstream(dir.File("in.mbox"), std::ios::binary)
      << "From a@example.com Tue Jul  1 10:52:37 2003\nFrom: a@example.com\nSubject: big\n"
         "Date: Tue, 1 Jul 2003 10:52:37 +0200\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nSee it.\n"
         "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n"
      << body << "--b--\n";
  // Points the temporary files of the qltool runs at a directory that nothing else uses, so
  // whatever is left there came from these runs.
  const std::string env = "TMP=" + tmp;
  // Counts the entries whose names do not begin with a dot, which leaves out "." and "..". It is
  // called after the runs have ended, when the count must be 0.
  const auto files = [&] {
    int n = 0;
    if (DIR* d = ::opendir(tmp.c_str())) {
      while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  };
  ToolRun r = Qltool("import " + dir.File("in.mbox") + " " + dir.File("a.qlf"), {}, env);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0U, r.out.find("imported 1 messages, 2 parts, ")) << r.out;
  EXPECT_EQ(0, files());
  r = Qltool("export " + dir.File("a.qlf") + " " + dir.File("out.mbox"), {}, env);
  EXPECT_EQ(0, r.status) << r.err;
  // A second round trip: the exported mbox is imported into a new folder file and exported again,
  // so the two mbox files can be compared.
  r = Qltool("import " + dir.File("out.mbox") + " " + dir.File("b.qlf"), {}, env);
  EXPECT_EQ(0, r.status) << r.err;
  r = Qltool("export " + dir.File("b.qlf") + " " + dir.File("again.mbox"), {}, env);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0, files());
  const std::string out = testutil::ReadFileText(dir.File("out.mbox"));
  // Looks for the first 4000 characters with their line breaks, so the attachment has to go out
  // again as base64 in lines of 76.
  EXPECT_NE(std::string::npos, out.find(body.substr(0, 4000)));
  // Written as a plain comparison because EXPECT_EQ would print both texts on failure, and each is
  // several megabytes long.
  EXPECT_TRUE(out == testutil::ReadFileText(dir.File("again.mbox")));
}

}  // namespace
#endif
