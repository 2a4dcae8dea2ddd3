// QLBASE - base library of the Quillon mail system.
#include "qlbase/mime/mailbox.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "describe.h"
#include "heappeak.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "testutil/testutil.h"

namespace {

using mimetest::Describe;
using testutil::LogCapture;
using testutil::TempDir;

// What an import delivered. The three vectors run in parallel: index i is the same message in
// notes, offsets and names. The notes belong to this struct and go with it.
struct Read {
  std::vector<ObjPtr<NOTE>> notes;
  std::vector<unsigned long long> offsets;
  std::vector<std::string> names;
  ULONG damaged = 0;
};

// The import's callback for tests that want the whole mailbox. The user pointer has to be a Read;
// returning 0 asks for the next message.
ULONG Collect(MAILBOXITEM* item, void* user) {
  auto* r = static_cast<Read*>(user);
  // The callback owns the note it is given. Here the ObjPtr takes it over; the callbacks further
  // down call somFree themselves.
  r->notes.emplace_back(item->note);
  r->offsets.push_back(item->ullOffset);
  // A source without names still adds an entry, which keeps the indexes in step.
  r->names.push_back(item->pszName != nullptr ? item->pszName : "");
  // Counts damaged messages, not the damages in them.
  if (item->info.ulDamage != 0) ++r->damaged;
  return 0;
}

// Kind 0 leaves it to the import to find out what the source is. A failure is recorded and the
// messages collected until then are returned, so callers assert the count before they index.
Read ReadAll(const std::string& source, ULONG kind = 0) {
  Read r;
  EXPECT_RC(0, MailboxImport(source.c_str(), kind, &Collect, &r));
  return r;
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the file is
// complete when the function returns. Binary mode keeps the line ends as given.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string Fixture(const std::string& name) {
  return testutil::ReadFileText(std::string(QLBASE_MIME_FIXTURES) + "/" + name);
}

// Looks at the first child alone, which is the whole body for a message with one part. The marker
// text keeps a note without parts apart from one with an empty body.
std::string FirstBody(NOTE* note) {
  auto* part = static_cast<NPDATA*>(note->ObjQueryFirstChild());
  if (part == nullptr) return "(no part)";
  return mimetest::PartBytes(part);
}

// The temporary directory of the test's own, for as long as it lives: the
// files an import leaves there can be counted.
class OwnTemp {
 public:
  // The old value is copied, as setenv may invalidate the pointer getenv returned. The variable
  // holds for the whole process, so an object of this class has to end before the directory around
  // it does: declare it after its TempDir.
  explicit OwnTemp(const std::string& dir) : dir_(dir) {
    if (const char* old = std::getenv("TMP"); old != nullptr) {
      old_ = old;
      had_ = true;
    }
    ::mkdir(dir.c_str(), 0700);
    ::setenv("TMP", dir.c_str(), 1);
  }
  // An unset variable is removed again, not set to an empty text; had_ tells the two cases apart.
  ~OwnTemp() {
    if (had_) {
      ::setenv("TMP", old_.c_str(), 1);
    } else {
      ::unsetenv("TMP");
    }
  }
  // Counts the entries whose names do not begin with a dot, which leaves out "." and "..". A
  // directory that cannot be opened counts as 0.
  int Files() const {
    int n = 0;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  }

 private:
  std::string dir_;
  std::string old_;
  bool had_ = false;
};

// mboxrd: each quoted line loses one ">"; an unquoted "From " inside a
// paragraph is text, not a new message.
TEST(MailboxMbox, ReadsMessagesAndUndoesTheQuoting) {
  TempDir dir;
  const std::string first =
      "From joe@example.com Tue Jul  1 10:52:37 2003\n"
      "From: joe@example.com\n"
      "Subject: one\n"
      "\n"
      ">From the start.\n"
      ">>From twice.\n"
      "text\n"
      "From inside a paragraph\n"
      "\n";
  const std::string second =
      "From ann@example.org Wed Jul  2 08:00:00 2003\n"
      "From: ann@example.org\n"
      "Subject: two\n"
      "\n"
      "last\n";
  WriteText(dir.File("box"), first + second);
  ULONG kind = 0;
  ASSERT_RC(0, MailboxQuerySourceKind(dir.File("box").c_str(), &kind));
  EXPECT_EQ(MAILBOX_MBOX, kind);
  const Read r = ReadAll(dir.File("box"));
  ASSERT_EQ(2U, r.notes.size());
  // An offset is that of the message's "From " line, so the second message starts right after the
  // first one's bytes.
  EXPECT_EQ((std::vector<unsigned long long>{0, first.size()}), r.offsets);
  EXPECT_STREQ("one", r.notes[0]->NpHeaderQueryString(6));
  // The blank line that ends the first message separates it from the next and is not part of the
  // body. ">>From twice." keeps one of its two marks.
  EXPECT_EQ("From the start.\n>From twice.\ntext\nFrom inside a paragraph\n", FirstBody(r.notes[0].get()));
  EXPECT_EQ("last\n", FirstBody(r.notes[1].get()));
}

// Written and read back, a note is the same; its "From " lines are quoted in
// the file and come back unquoted.
TEST(MailboxMbox, WrittenNotesReadBackTheSame) {
  TempDir dir;
  std::vector<std::string> before;
  {
    MAILBOXOUT* out = nullptr;
    ASSERT_RC(0, MailboxOpenOutput(dir.File("out.mbox").c_str(), 0, &out));
    for (const char* file : {"fromline.eml", "nested.eml", "forwarded.eml"}) {
      LogCapture quiet;
      Read one = ReadAll(std::string(QLBASE_MIME_FIXTURES) + "/" + file, MAILBOX_EML);
      ASSERT_EQ(1U, one.notes.size());
      // Described before the write, so the comparison at the end would also show a note that
      // writing had changed.
      before.push_back(Describe(one.notes[0].get()));
      ASSERT_RC(0, MailboxWriteNote(out, one.notes[0].get()));
    }
    // The file is read as text and as a mailbox below, so the output has to be closed first.
    ASSERT_RC(0, MailboxCloseOutput(out));
  }
  const std::string text = testutil::ReadFileText(dir.File("out.mbox"));
  // Position 0 means that the separator line opens the file; finding it further down would not do.
  EXPECT_EQ(0U, text.find("From joe@example.com Mon Jul  7 10:00:00 2003\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\n>From here on, a line begins with From.\n"));
  // A line already quoted in the message gets a second mark. Without it, reading would strip the
  // message's own ">".
  EXPECT_NE(std::string::npos, text.find("\n>>From this one too, already quoted once.\n"));
  struct stat st {};
  ASSERT_EQ(0, ::stat(dir.File("out.mbox").c_str(), &st));
  // The mask drops the file type bits. What is left has to be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(0600U, st.st_mode & 0777);
  LogCapture quiet;
  const Read r = ReadAll(dir.File("out.mbox"));
  // Has to hold before the loop, which indexes the notes by the length of the other vector.
  ASSERT_EQ(before.size(), r.notes.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], Describe(r.notes[i].get()));
}

// Maildir flags travel as the mbox status lines and come back as flags.
TEST(MailboxMaildir, FlagsAndTheFoldersOfNewAndCur) {
  TempDir dir;
  const std::string box = dir.File("Maildir");
  ASSERT_EQ(0, ::mkdir(box.c_str(), 0700));
  for (const char* sub : {"/new", "/cur", "/tmp"}) ASSERT_EQ(0, ::mkdir((box + sub).c_str(), 0700));
  // In the usual mbox letters S becomes R, R becomes A and F stays F; O marks a message that is no
  // longer new. So FRS in cur is expected as "Status: RO" and "X-Status: AF".
  WriteText(box + "/cur/1000.M1P1.host:2,FRS", Fixture("plain.eml"));
  WriteText(box + "/new/1001.M1P1.host", Fixture("nodate.eml"));
  const Read r = ReadAll(box);
  ASSERT_EQ(2U, r.notes.size());
  EXPECT_EQ("cur/1000.M1P1.host:2,FRS", r.names[0]);
  const std::string flagged = Describe(r.notes[0].get());
  EXPECT_NE(std::string::npos, flagged.find("header Status: RO\nheader X-Status: AF\n")) << flagged;
  // A message in new without flags gets neither header.
  EXPECT_EQ(std::string::npos, Describe(r.notes[1].get()).find("Status"));

  // The directory does not exist yet, so the closing slash is what makes this target a Maildir.
  const std::string copy = dir.File("Copy") + "/";
  EXPECT_EQ(MAILBOX_MAILDIR, MailboxQueryTargetKind(copy.c_str()));
  MAILBOXOUT* out = nullptr;
  ASSERT_RC(0, MailboxOpenOutput(copy.c_str(), 0, &out));
  for (const auto& note : r.notes) ASSERT_RC(0, MailboxWriteNote(out, note.get()));
  ASSERT_RC(0, MailboxCloseOutput(out));
  const Read back = ReadAll(dir.File("Copy"));
  ASSERT_EQ(2U, back.notes.size());
  // rfind with position 0 tests for a prefix. The folder and the flags have to survive the copy;
  // the file name between them may differ.
  EXPECT_EQ(0U, back.names[0].rfind("cur/", 0)) << back.names[0];
  EXPECT_EQ(":2,FRS", back.names[0].substr(back.names[0].size() - 6));
  EXPECT_EQ(0U, back.names[1].rfind("new/", 0)) << back.names[1];
  EXPECT_EQ(flagged, Describe(back.notes[0].get()));
  EXPECT_EQ(Describe(r.notes[1].get()), Describe(back.notes[1].get()));
}

TEST(Mailbox, KindsOfTargetsAndSources) {
  TempDir dir;
  // A target is judged by its path: an existing directory or a closing slash gives a Maildir, the
  // .eml ending in either case a single message, and other names an mbox.
  const struct {
    std::string path;
    ULONG kind;
  } targets[] = {{dir.path(), MAILBOX_MAILDIR},
                 {dir.File("new/"), MAILBOX_MAILDIR},
                 {dir.File("one.eml"), MAILBOX_EML},
                 {dir.File("One.EML"), MAILBOX_EML},
                 {dir.File("inbox"), MAILBOX_MBOX}};
  for (const auto& t : targets) EXPECT_EQ(t.kind, MailboxQueryTargetKind(t.path.c_str())) << t.path;
  // A source is judged by its content: this name has no ending, and as a target it would be an
  // mbox, yet the mail in it makes it a single message.
  WriteText(dir.File("msg"), Fixture("plain.eml"));
  ULONG kind = 0;
  ASSERT_RC(0, MailboxQuerySourceKind(dir.File("msg").c_str(), &kind));
  EXPECT_EQ(MAILBOX_EML, kind);
  LogCapture log;
  EXPECT_RC(MAILBOX_ERR_READ, MailboxQuerySourceKind(dir.File("missing").c_str(), &kind));
  Read r;
  // The kind is given here, so the error comes from the import and not from finding out the kind.
  EXPECT_RC(MAILBOX_ERR_READ, MailboxImport(dir.File("missing").c_str(), MAILBOX_MBOX, &Collect, &r));
  // The directory exists but has no new or cur in it, which is reported with the same code and a
  // line in the log.
  EXPECT_RC(MAILBOX_ERR_READ, MailboxImport(dir.path().c_str(), MAILBOX_MAILDIR, &Collect, &r));
  EXPECT_TRUE(log.Contains(5, "is no Maildir"));
}

TEST(Mailbox, AnEmlFileTakesOneMessage) {
  TempDir dir;
  const Read r = ReadAll(std::string(QLBASE_MIME_FIXTURES) + "/plain.eml", MAILBOX_EML);
  ASSERT_EQ(1U, r.notes.size());
  MAILBOXOUT* out = nullptr;
  ASSERT_RC(0, MailboxOpenOutput(dir.File("a.eml").c_str(), 0, &out));
  ASSERT_RC(0, MailboxWriteNote(out, r.notes[0].get()));
  LogCapture log;
  // The second note is refused, and the file still closes well and holds the first one unchanged,
  // as the rest of the test shows.
  EXPECT_RC(MAILBOX_ERR_FULL, MailboxWriteNote(out, r.notes[0].get()));
  EXPECT_RC(0, MailboxCloseOutput(out));
  const Read back = ReadAll(dir.File("a.eml"));
  ASSERT_EQ(1U, back.notes.size());
  EXPECT_EQ(Describe(r.notes[0].get()), Describe(back.notes[0].get()));
}

// What the callback returns ends the reading.
TEST(Mailbox, TheCallbacksCodeEndsTheReading) {
  TempDir dir;
  WriteText(dir.File("box"), "From a\n\nx\n\nFrom b\n\ny\n");
  int calls = 0;
  // A lambda without captures converts to the plain function pointer the import takes, so the
  // counter travels through the user pointer.
  const auto stop = [](MAILBOXITEM* item, void* user) -> ULONG {
    item->note->somFree();
    ++*static_cast<int*>(user);
    // Any code but 0 would do; this one has to come back from the import unchanged.
    return 77;
  };
  EXPECT_RC(77, MailboxImport(dir.File("box").c_str(), 0, stop, &calls));
  // The box holds two messages, so a single call shows that the second was not delivered.
  EXPECT_EQ(1, calls);
}

// An mbox far larger than one message is read one message at a time: the
// process's peak memory grows by about one message, not by the mbox. (The
// sanitizers keep freed memory on purpose, so only a plain build measures.)
TEST(MailboxMbox, TenThousandMessagesOneAtATime) {
  TempDir dir;
  constexpr int kMessages = 10000;
  const std::string body(4000, 'x');
  {
    std::ofstream box(dir.File("big"), std::ios::binary);
    for (int i = 0; i < kMessages; ++i) {
      // The subject is the message's number, which lets the callback check the order without
      // keeping a list.
      box << "From a@b Tue Jul  1 10:52:37 2003\nFrom: a@b\nSubject: " << i << "\n\n";
      for (int l = 0; l < 10; ++l) box << body.substr(0, 400) << "\n";
      box << "\n";
    }
  }
  // Taken after the box is written, so the cost of making it is not part of the growth.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  struct Count {
    int messages = 0;
    int wrong = 0;
  } count;
  const auto each = [](MAILBOXITEM* item, void* user) -> ULONG {
    auto* c = static_cast<Count*>(user);
    const char* subject = item->note->NpHeaderQueryString(6);
    // The running count is the subject expected next, so a lost, doubled or swapped message counts
    // as wrong.
    if (subject == nullptr || std::to_string(c->messages) != subject) ++c->wrong;
    ++c->messages;
    // Freed at once. Keeping the notes would make the peak grow with the mbox, whatever the reader
    // does.
    item->note->somFree();
    return 0;
  };
  ASSERT_RC(0, MailboxImport(dir.File("big").c_str(), 0, each, &count));
  EXPECT_EQ(kMessages, count.messages);
  EXPECT_EQ(0, count.wrong);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Linux gives ru_maxrss in KiB, so the limit of 16 * 1024 stands for 16 MiB.
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // The mbox is 40 MiB; a few MiB of growth is the reader and GMime.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB of peak growth";
#endif
}

// A message larger than one held in memory is imported from its place in
// the mbox, or, once a quote of its has been undone, from a file of its own;
// either way its quoting is undone and the blank line before the next
// message is still the mbox's.
TEST(MailboxMbox, ALargeMessageIsReadInPlaceOrSpilledWithItsQuotingUndone) {
  // Builds one body twice, as it stands in the mbox and as it should read afterwards. The two
  // differ by the quote marks alone.
  const auto body = [](bool quotes, std::size_t plainBefore) {
    std::string quoted, plain;
    while (plain.size() < plainBefore) {
      const std::string l = "Line " + std::to_string(plain.size()) + " of a long body.\n";
      plain += l;
      quoted += l;
    }
    for (std::size_t i = 0; quotes && i < 20000; ++i) {
      const std::string n = std::to_string(i);
      for (const std::string& l : {">From here " + n + "\n", ">>>From deep " + n + "\n",
                                   "From inside " + n + "\n", "plain " + n + "\n"}) {
        plain += l;
        // Adds one mark to the lines that mboxrd quotes: "From inside 5" becomes ">From inside 5"
        // and ">>>From deep 5" gets a fourth mark. The "plain" lines stay as they are.
        quoted += l[0] == '>' || l.compare(0, 5, "From ") == 0 ? ">" + l : l;
      }
    }
    return std::make_pair(quoted, plain);
  };
  const std::size_t limit = MIME_PART_IN_MEMORY;
  const struct Case {
    const char* name;
    std::pair<std::string, std::string> body;  // as in the mbox, as read
  } cases[] = {
      {"quoted from the start", body(true, 0)},
      {"quoted only past the limit", body(true, limit + 1000)},
      {"never quoted", body(false, limit + 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case gets its length from the number of rounds and not from the limit, so this
    // makes sure that it is a large message too.
    ASSERT_GT(c.body.second.size(), limit);
    TempDir dir;
    OwnTemp temp(dir.File("tmp"));
    // The last newline is the blank line before the next message. It belongs to the mbox and must
    // not turn up in the body.
    const std::string big = "From joe@example.com Tue Jul  1 10:52:37 2003\nFrom: joe@example.com\n"
                            "Subject: big\n\n" + c.body.first + "\n";
    const std::string small =
        "From ann@example.org Wed Jul  2 08:00:00 2003\nSubject: small\n\nlast\n";
    WriteText(dir.File("box"), small + "\n" + big + small);
    Read r = ReadAll(dir.File("box"));
    ASSERT_EQ(3U, r.notes.size());
    // The second message starts one byte after the first one's text because of the blank line
    // between them. The big one already contains its own.
    EXPECT_EQ((std::vector<unsigned long long>{0, small.size() + 1, small.size() + 1 + big.size()}),
              r.offsets);
    auto* part = static_cast<NPDATA*>(r.notes[1]->ObjQueryFirstChild());
    ASSERT_NE(nullptr, part);
    EXPECT_EQ(NPDATA_FORMAT_FILE, part->NpDataQueryDataFormat());
    // Compared as a bool, so that a difference does not print two bodies of this size.
    EXPECT_TRUE(c.body.second == FirstBody(r.notes[1].get())) << "the body differs";
    EXPECT_EQ("last\n", FirstBody(r.notes[0].get()));
    EXPECT_EQ("last\n", FirstBody(r.notes[2].get()));
    // Only the large part's file remains, for as long as its note.
    EXPECT_EQ(1, temp.Files());
    // Dropping the notes has to delete the part's file as well. The single file counted before
    // also shows that no spill file of the import was left behind.
    r.notes.clear();
    EXPECT_EQ(0, temp.Files());
  }
}

// Damage in a large message is counted from the message's first byte, as
// for a small one.
TEST(MailboxMbox, DamageInALargeMessageCountsFromItsStart) {
  TempDir dir;
  // The multipart has no closing "--b--" line, and its text goes over the limit by itself.
  const std::string message = "From: joe@example.com\nMIME-Version: 1.0\n"
                              "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                              "Content-Type: text/plain\n\n" +
                              std::string(MIME_PART_IN_MEMORY + 10, 'x') + "\n";
  // A small message comes first, so the large one does not begin at 0 and an offset counted from
  // the start of the mbox would differ.
  WriteText(dir.File("box"), "From a Tue Jul  1 10:52:37 2003\n\nfirst\n\n"
                             "From b Tue Jul  1 10:52:37 2003\n" + message);
  LogCapture quiet;
  NOTE* note = nullptr;
  MIMEIMPORTINFO alone{};
  // Imports the same bytes from memory, without an mbox around them, to get the offset to compare
  // with.
  ASSERT_RC(0, MimeImportMessage(message.data(), message.size(), &note, &alone));
  ObjPtr<NOTE> owned(note);
  // Without damage both sides would report the same "none" and the comparison would prove nothing.
  ASSERT_LE(1U, alone.ulDamage);
  struct Seen {
    std::vector<long long> first;
  } seen;
  const auto each = [](MAILBOXITEM* item, void* user) -> ULONG {
    static_cast<Seen*>(user)->first.push_back(item->info.llFirstDamage);
    item->note->somFree();
    return 0;
  };
  ASSERT_RC(0, MailboxImport(dir.File("box").c_str(), MAILBOX_MBOX, each, &seen));
  // -1 stands for the first message, which has no damage.
  EXPECT_EQ((std::vector<long long>{-1, alone.llFirstDamage}), seen.first);
}

// An attachment far larger than what is held in memory goes from the mbox
// into its part's file without ever being whole in memory: the heap's peak
// stays far below one attachment. (The sanitizers bring their own
// allocators, which the count cannot see.)
TEST(MailboxMbox, LargeAttachmentsStayOutOfMemory) {
  // The counters would stay at 0 and the limit on the peak would hold whatever the import did.
  if (!mimetest::Counting()) GTEST_SKIP() << "heap not counted under a sanitizer";
  TempDir dir;
  OwnTemp temp(dir.File("tmp"));
  constexpr int kMessages = 3;
  constexpr std::size_t kAttachment = 12u << 20;
  // The first term repeats after 256 bytes; the shifted one changes every 8 KiB, so blocks that
  // were swapped or repeated change the digest. The message number makes the attachments differ
  // from one another.
  const auto byteAt = [](int m, std::size_t i) {
    return static_cast<unsigned char>((i * 31 + static_cast<std::size_t>(m)) ^ (i >> 13));
  };
  // Takes the running value as an argument, so hashing in pieces gives the same result as hashing
  // the whole.
  const auto fnv = [](std::uint64_t h, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
  };
  std::vector<std::uint64_t> digests;
  {
    static constexpr char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::ofstream box(dir.File("box"), std::ios::binary);
    for (int m = 0; m < kMessages; ++m) {
      box << "From a@b Tue Jul  1 10:52:37 2003\nFrom: a@b\nSubject: " << m
          << "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
             "--b\nContent-Type: text/plain\n\nSee the attachment.\n"
             "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n";
      // Here the attachment is whole in memory, but this happens before the measuring starts, and
      // the vector is gone at the end of its round.
      std::vector<unsigned char> raw(kAttachment);
      for (std::size_t i = 0; i < kAttachment; ++i) raw[i] = byteAt(m, i);
      digests.push_back(fnv(0xcbf29ce484222325ULL, raw.data(), raw.size()));
      std::string line;
      for (std::size_t i = 0; i < kAttachment; i += 3) {
        // Packs three bytes into 24 bits and cuts them into four groups of six: "Man" is 4D 61 6E,
        // giving 19, 22, 5 and 46, or "TWFu".
        const unsigned v = raw[i] << 16 | (i + 1 < kAttachment ? raw[i + 1] : 0) << 8 |
                           (i + 2 < kAttachment ? raw[i + 2] : 0);
        line += kB64[v >> 18 & 63];
        line += kB64[v >> 12 & 63];
        line += i + 1 < kAttachment ? kB64[v >> 6 & 63] : '=';
        line += i + 2 < kAttachment ? kB64[v & 63] : '=';
        // 76 characters are 19 groups, or 57 bytes, so a line ends on a whole group.
        if (line.size() == 76) {
          box << line << "\n";
          line.clear();
        }
      }
      // The attachment makes 16777216 characters, which leaves 64 after the last full line.
      box << line << "\n--b--\n\n";
    }
  }
  struct Seen {
    std::vector<std::uint64_t> digests;
    int inFiles = 0;
  } seen;
  const auto each = [](MAILBOXITEM* item, void* user) -> ULONG {
    auto* s = static_cast<Seen*>(user);
    QLOBJ* first = item->note->ObjQueryFirstChild();
    // The first child is the short text and the second the attachment. With fewer parts the
    // pointer stays null, and the missing digest fails the comparison.
    auto* part = first != nullptr ? static_cast<NPDATA*>(item->note->ObjQueryNextChild(first)) : nullptr;
    if (part != nullptr) {
      s->inFiles += part->NpDataQueryDataFormat() == NPDATA_FORMAT_FILE;
      // Read as the pipe form reads it, in chunks, so that the check holds
      // no more than the import did.
      ULONG size = 0, storage = 0;
      void* data = nullptr;
      (void)part->NpDataQueryData(&size, &data);
      // The same start value as for the expected digests. If the file cannot be opened, this value
      // is pushed unchanged and does not match.
      std::uint64_t h = 0xcbf29ce484222325ULL;
      (void)part->NpDataAttachPersistentStorage(&storage);
      const FILEHANDLE file = part->NpDataOpen(storage, static_cast<const char*>(data), "rb");
      if (file != NPDATA_NO_FILE) {
        std::vector<unsigned char> chunk(NPDATA_CHUNK);
        for (LONG got; (got = part->NpDataRead(storage, file, chunk.data(), NPDATA_CHUNK, FALSE)) > 0;) {
          // The step of the digest above, written out again because this lambda may capture
          // nothing if it is to serve as the callback.
          for (LONG i = 0; i < got; ++i) h = (h ^ chunk[static_cast<std::size_t>(i)]) * 0x100000001b3ULL;
        }
        (void)part->NpDataClose(storage, file);
      }
      (void)part->NpDataDetachPersistentStorage(storage);
      s->digests.push_back(h);
    }
    // Frees the part and its file before the next message, so the attachments do not pile up on
    // disk.
    item->note->somFree();
    return 0;
  };
  const std::size_t before = mimetest::HeapInUse();
  // The peak starts again from what is held now. Otherwise the memory used to build the box would
  // be counted as the import's.
  mimetest::ResetHeapPeak();
  ASSERT_RC(0, MailboxImport(dir.File("box").c_str(), 0, each, &seen));
  const std::size_t peak = mimetest::HeapPeak() - before;
  EXPECT_EQ(kMessages, seen.inFiles);
  // Compares content and order at once: one digest for each message, in the order they were
  // written.
  EXPECT_EQ(digests, seen.digests);
  // One attachment is 12 MiB, its message 16 MiB; a part and a message
  // below the limit, GMime's buffers and the reader's come to a few MiB.
  EXPECT_LT(peak, std::size_t{6} << 20) << peak << " bytes at the peak";
  // The notes are gone by now, so a remaining file would be one that the import or a part had left
  // behind.
  EXPECT_EQ(0, temp.Files());
}

}  // namespace
