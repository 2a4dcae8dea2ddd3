// QLBASE - base library of the Quillon mail system.
#include "qlbase/session/mengine.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "qlbase/object/startup.h"
#include "qlbase/platform/msgbox.h"
#include "qlbase/session/session.h"
#include "qlbase/util/datetime.h"
#include "testutil/testutil.h"

namespace {

// Stand-ins for the client and server variants of the note class.
class CNOTE : public QLANY {
  QL_CLASS(CNOTE, M_QLANY)

 protected:
  CNOTE() noexcept = default;
  ~CNOTE() override = default;
};
// ObjectClassTable calls CNOTENewClass(1, 0), with the same 1 and 0 as given here, before it lets
// the engine fill its table of classes.
QL_DEFINE_CLASS_EX(CNOTE, QLANY, M_QLANY, 1, 0, static)

class SNOTE : public QLANY {
  QL_CLASS(SNOTE, M_QLANY)

 protected:
  SNOTE() noexcept = default;
  ~SNOTE() override = default;
};
// The counterpart that MailEngineInitObjClass(TRUE) must pick for OBJTYPE_NOTE, where FALSE picks
// CNOTE. The two need distinct names and class objects, or the test could not tell which one was
// chosen.
QL_DEFINE_CLASS_EX(SNOTE, QLANY, M_QLANY, 1, 0, static)

using Entries = std::vector<std::pair<std::string, std::string>>;

// Two sessions, two providers (the second replaces the first), a transient
// session, a time zone.
constexpr const char* kProfile =
    "// A client profile\n"
    ":SESSION name=Inbox server=HOST1 userid=joe password=secret\n"
    "         root='/var/mail' pipeclass=PIPEMEM.\n"
    ":PROVIDER name=first.   // replaced below\n"
    ":SESSION name='Local mail' retrycount=5.\n"
    ":session name=Scratch persistence=TRANSIENT.\n"
    ":provider name=second.\n"
    ":timezone hours=1 minutes=0\n"
    "          summermonth=3.\n"
    ":access rule='a  b'.\n";

// What kProfile must look like once loaded: tag names in upper case, comments gone, line breaks
// and the blanks after them folded into one blank, but the two blanks inside 'a  b' kept. The
// second PROVIDER stands at index 1, where the first one was. The order matters beyond the
// comparison: the save test erases entries 3 and 1 by position.
const Entries kLoaded = {
    {"SESSION",
     ":SESSION name=Inbox server=HOST1 userid=joe password=secret root='/var/mail' "
     "pipeclass=PIPEMEM."},
    {"PROVIDER", ":PROVIDER name=second."},
    {"SESSION", ":SESSION name='Local mail' retrycount=5."},
    {"SESSION", ":SESSION name=Scratch persistence=TRANSIENT."},
    {"TIMEZONE", ":TIMEZONE hours=1 minutes=0 summermonth=3."},
    {"ACCESS", ":ACCESS rule='a  b'."},
};

// Expects text with bare LF line ends. Text that already has CR LF would come out with two CRs
// before each LF.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the caller loads it. An existing file is truncated and keeps its inode and permissions, which
  // the tests on modes and links build on.
  std::ofstream(path, std::ios::binary) << text;
}

// Copies the engine's profile list, in list order, into plain strings. The copy stays valid after
// MailEngineUnloadProfile, so a test can compare the entries of two successive loads.
Entries EntriesOf(const MENGINE* engine) {
  Entries out;
  for (LISTITEM* item = engine->MailEngineQueryProfileList()->ListQueryFirstItem(); item != nullptr;
       item = item->ListItemQueryNext()) {
    // The cast is unchecked: it relies on the profile list holding AVPSTR items, with the tag name
    // as attribute and the whole normalized tag as value.
    auto* pair = static_cast<AVPSTR*>(item);
    out.emplace_back(pair->AvpQueryAttr(), pair->AvpStrQueryValue());
  }
  return out;
}

// Gives each test a fresh engine and a directory of its own. Tests write a file with Profile(),
// load it by the path returned and look at the result through EntriesOf().
class MailEngine : public ::testing::Test {
 protected:
  void SetUp() override { engine_.reset(ObjNew<MENGINE>()); }
  // Some tests point the two global engine pointers at engine_. They are cleared here, before the
  // fixture's members are destroyed, so that no later test finds a pointer to a dead engine.
  void TearDown() override {
    pClientMailEngine = nullptr;
    pServerMailEngine = nullptr;
  }
  // Called again with the same name, it overwrites the same file. The engine does not reread a
  // path it has already loaded, so a loop that reuses the default name has to unload before each
  // load.
  std::string Profile(const std::string& text, const char* name = "quillon.pro") {
    const std::string path = dir_.File(name);
    WriteFile(path, text);
    return path;
  }

  // Declared before engine_ and so destroyed after it: the engine goes while its files still
  // exist.
  testutil::TempDir dir_;
  ObjPtr<MENGINE> engine_;
};

TEST_F(MailEngine, LoadKeepsEveryTagOnceAndCrLfReadsLikeLf) {
  for (const std::string& text : {std::string(kProfile), WithCrLf(kProfile)}) {
    SCOPED_TRACE(text.find('\r') != std::string::npos ? "CR LF" : "LF");
    // Both passes use the same path, so without this the second load would be skipped and the CR
    // LF text not read at all. In the first pass it shows that unloading with nothing loaded also
    // returns 0.
    ASSERT_RC(0, engine_->MailEngineUnloadProfile());
    const std::string path = Profile(text);
    ASSERT_RC(0, engine_->MailEngineLoadProfile(path.c_str()));
    EXPECT_EQ(kLoaded, EntriesOf(engine_.get()));
    EXPECT_STREQ(path.c_str(), engine_->MailEngineQueryProfile());
  }
}

// DateTimeSetTimeZone finds the TIMEZONE entry of an engine's profile.
TEST_F(MailEngine, TheTimeZoneTagSetsTheProcessZone) {
  EXPECT_RC(1, DateTimeSetTimeZone(engine_.get()));  // no profile yet
  ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(":TIMEZONE hours=-5.\n").c_str()));
  ASSERT_RC(0, DateTimeSetTimeZone(engine_.get()));
  DATETIME now{};
  ASSERT_RC(0, DateTimeQueryCurrentDateTime(&now));
  // The field counts minutes west of UTC, so the sign turns round: hours=-5 gives 5 * 60 = 300.
  EXPECT_EQ(300, now.timezone);
  // The zone belongs to the process, not to the engine. Left set, it would reach tests that run
  // later in the same process.
  DateTimeResetTimeZone();
}

// A quoted value over two lines reads the same with either line end.
TEST_F(MailEngine, QuotedValuesOverLinesReadTheSameWithCrLf) {
  const std::string text = ":ACCESS rule='first\nsecond' x=1.\n:B.\n";
  ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(text, "lf.pro").c_str()));
  const Entries lf = EntriesOf(engine_.get());
  ASSERT_RC(0, engine_->MailEngineUnloadProfile());
  ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(WithCrLf(text), "crlf.pro").c_str()));
  EXPECT_EQ(lf, EntriesOf(engine_.get()));
  // Equal lists could both be wrong in the same way, for instance both empty. Two entries show
  // that the line break inside the quotes neither ended the ACCESS tag nor swallowed the :B tag
  // after it.
  EXPECT_EQ(2U, lf.size());
}

// The entries are in the form SessionCreate takes.
TEST_F(MailEngine, SessionEntriesMakeSessions) {
  const std::string path = Profile(kProfile);
  ASSERT_RC(0, engine_->MailEngineLoadProfile(path.c_str()));
  // The profile has three SESSION entries. The lookup yields the first of them, Inbox, as the name
  // checked below confirms.
  auto* entry =
      static_cast<AVPSTR*>(engine_->MailEngineQueryProfileList()->ListFindAttr("SESSION"));
  ObjPtr<SESSION> session(SESSION::ClassObject()->SessionCreate(entry));
  ASSERT_TRUE(session);
  EXPECT_STREQ("Inbox", session->SessionQuerySessionName());
  // The entry text still has the quotes of root='/var/mail'; they are taken off when the session
  // is made from it.
  EXPECT_STREQ("/var/mail", session->SessionQueryRootName());
  EXPECT_NE(nullptr, session->SessionQueryPipe());
}

TEST_F(MailEngine, LoadingAddsToTheEntriesAlreadyThere) {
  const std::string first = Profile(":SESSION name=a.\n:PROVIDER name=p1.\n", "a.pro");
  const std::string second = Profile(":SESSION name=b.\n:PROVIDER name=p2.\n", "b.pro");
  ASSERT_RC(0, engine_->MailEngineLoadProfile(first.c_str()));
  ASSERT_RC(0, engine_->MailEngineLoadProfile(second.c_str()));
  // The second file's PROVIDER takes over the place of the first one's instead of going to the
  // end, so p2 stands between the two sessions. SESSION may repeat and is appended.
  EXPECT_EQ((Entries{{"SESSION", ":SESSION name=a."},
                     {"PROVIDER", ":PROVIDER name=p2."},
                     {"SESSION", ":SESSION name=b."}}),
            EntriesOf(engine_.get()));
}

// Five tag names repeat (in any case); every other name, even one that
// starts like them, is a single tag that its last occurrence sets.
TEST_F(MailEngine, RepeatableAndSingleTags) {
  struct Case {
    const char* name;  // as written in the file
    const char* entry;
    bool repeats;
  };
  const Case cases[] = {
      {"session", "SESSION", true},    {"Access", "ACCESS", true},
      {"SERVER", "SERVER", true},      {"objHandler", "OBJHANDLER", true},
      {"profile", "PROFILE", true},    {"provider", "PROVIDER", false},
      {"sessions", "SESSIONS", false}, {"serv", "SERV", false},
      {"profiles", "PROFILES", false}, {"timezone", "TIMEZONE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_RC(0, engine_->MailEngineUnloadProfile());
    // The tag is written twice with different values. For "session" both entries must stay, n=1
    // before n=2; for "sessions" just ":SESSIONS n=2." is left. "serv" and "sessions" are there
    // because a comparison by prefix, in either direction, would take them for SERVER and SESSION.
    const std::string text = std::string(":") + c.name + " n=1.\n:" + c.name + " n=2.\n";
    ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(text).c_str()));
    const std::string first = std::string(":") + c.entry + " n=1.";
    const std::string second = std::string(":") + c.entry + " n=2.";
    Entries expected{{c.entry, first}, {c.entry, second}};
    if (!c.repeats) expected.erase(expected.begin());
    EXPECT_EQ(expected, EntriesOf(engine_.get()));
  }
}

// A single tag without attributes is the same tag as one with them.
TEST_F(MailEngine, TagNamesEndBeforeTheFullStop) {
  // If the full stop were taken as part of the name, "PROVIDER." and "PROVIDER" would count as two
  // tags and both would stay in the list.
  const std::string path = Profile(":PROVIDER.\n:provider name=x.\n:TIMEZONE.\n");
  ASSERT_RC(0, engine_->MailEngineLoadProfile(path.c_str()));
  EXPECT_EQ((Entries{{"PROVIDER", ":PROVIDER name=x."}, {"TIMEZONE", ":TIMEZONE."}}),
            EntriesOf(engine_.get()));
}

// A full stop in an unquoted value ends the tag there, as it always has;
// the loader says so, naming the tag and the attribute, and never the value
// (it may be a password).
TEST_F(MailEngine, AFullStopInAnUnquotedValueIsReported) {
  struct Case {
    const char* text;
    const char* warning;  // NULL: none
    Entries entries;
  };
  // What follows the early full stop lies outside any tag and is dropped: "server=h.example.com
  // userid=joe." leaves "server=h.", and "y=1.5." leaves "y=1.". The warning counts tags from 1
  // and gives the name as written, hence "tag 1 (session)" in lower case. No warning is due when
  // the stop is inside quotes, when a line end, a comment, another tag or the end of the file
  // follows it, or when the tag has no attributes, as in ":B.next".
  const Case cases[] = {
      {":SESSION name=Inbox server=h.example.com userid=joe.\n",
       "quillon.pro' ends at a full stop inside the unquoted value of server; quote the value "
       "to keep what follows",
       {{"SESSION", ":SESSION name=Inbox server=h."}}},
      {":session password=abc.def userid=joe.",
       "tag 1 (session) of '",
       {{"SESSION", ":SESSION password=abc."}}},
      {":A x=1.\n:B y=1.5.\n", "tag 2 (B) of '", {{"A", ":A x=1."}, {"B", ":B y=1."}}},
      // Tags that end where they were meant to.
      {":SESSION server='h.example.com'.\n:B.",
       nullptr,
       {{"SESSION", ":SESSION server='h.example.com'."}, {"B", ":B."}}},
      {":A x=1.   // comment\n:B y=2.:C z=3.// c\n:D w=4.",
       nullptr,
       {{"A", ":A x=1."}, {"B", ":B y=2."}, {"C", ":C z=3."}, {"D", ":D w=4."}}},
      {":A x=1.\r\n:B.next", nullptr, {{"A", ":A x=1."}, {"B", ":B."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_RC(0, engine_->MailEngineUnloadProfile());
    // A new capture for each case, so that a warning caused by an earlier text cannot satisfy this
    // one.
    testutil::LogCapture log(4);
    ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(c.text).c_str()));
    EXPECT_EQ(c.entries, EntriesOf(engine_.get()));
    // The general wording is searched for first, so that the cases without a warning prove that
    // none was given. The case's own text then checks the tag and attribute named.
    const bool warned = log.Contains(4, "ends at a full stop inside the unquoted value");
    EXPECT_EQ(c.warning != nullptr, warned) << log.Last();
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.Contains(4, c.warning)) << log.Last();
    }
    // "def" is the part of password=abc.def behind the full stop, the piece a careless message
    // would be most likely to quote.
    for (const testutil::LogLine& line : log.lines()) {
      EXPECT_EQ(std::string::npos, line.text.find("def")) << line.text;
    }
  }
}

TEST_F(MailEngine, DamagedTagsEndTheReading) {
  struct Case {
    const char* label;
    std::string text;
    Entries entries;
  };
  // Long enough to overflow the loader's tag buffer, both as a plain and as a quoted value.
  const std::string longValue(1100, 'x');
  const Case cases[] = {
      {"tag longer than the buffer",
       ":SESSION name=a.\n:SESSION value=" + longValue + ".\n:B c=d.",
       {{"SESSION", ":SESSION name=a."}}},
      {"quoted value longer than the buffer",
       ":SESSION name=a.\n:SESSION value='" + longValue + "'.\n:B c=d.",
       {{"SESSION", ":SESSION name=a."}}},
      // The reader hands over a tag cut by the end of the file as it stands.
      {"end of file inside a tag",
       ":SESSION name=a.\n:SESSION name=b",
       {{"SESSION", ":SESSION name=a."}, {"SESSION", ":SESSION name=b."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_RC(0, engine_->MailEngineUnloadProfile());
    const std::string path = Profile(c.text);
    // Damage is not an error to the caller: the load returns 0 and keeps what was read before it.
    // In the two overlong cases the damaged tag and the sound ":B c=d." after it are both lost. In
    // the third, the cut tag is kept, and its entry has the closing full stop that the file lacks.
    EXPECT_RC(0, engine_->MailEngineLoadProfile(path.c_str()));
    EXPECT_EQ(c.entries, EntriesOf(engine_.get()));
  }
}

// A bare name is looked for on the data search path; the path found is the
// profile recorded.
TEST_F(MailEngine, BareNamesAreFoundOnTheDataPath) {
  // An unusual name, so that no other file on the search path can be found in its place.
  const std::string path = Profile(":SESSION name=found.\n", "searched-7c1d.pro");
  const char* old = std::getenv("DPATH");
  // Copied, because setenv may invalidate the string that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ASSERT_EQ(0, setenv("DPATH", dir_.path().c_str(), 1));
  // The result is kept and checked after DPATH has been put back. A failing ASSERT leaves the
  // function at once and would leave the changed variable to the tests that follow.
  const ULONG rc = engine_->MailEngineLoadProfile("searched-7c1d.pro");
  // A variable that was not set has to be removed again; setting it to an empty string would not
  // be the same state.
  if (old != nullptr) {
    (void)setenv("DPATH", saved.c_str(), 1);
  } else {
    (void)unsetenv("DPATH");
  }
  ASSERT_RC(0, rc);
  EXPECT_STREQ(path.c_str(), engine_->MailEngineQueryProfile());
  EXPECT_EQ((Entries{{"SESSION", ":SESSION name=found."}}), EntriesOf(engine_.get()));
}

TEST_F(MailEngine, MissingOrUnfoundNamesAreRefused) {
  testutil::LogCapture log;
  EXPECT_RC(MENGINE_ERR_NO_PROFILE, engine_->MailEngineLoadProfile(nullptr));
  EXPECT_RC(MENGINE_ERR_NO_PROFILE, engine_->MailEngineLoadProfile(""));
  EXPECT_RC(MENGINE_ERR_NO_PROFILE, engine_->MailEngineLoadProfile("no-such-profile-9f3b.pro"));
  EXPECT_TRUE(log.Contains(4, "MailEngineLoadProfile: profile name missing"));
  // A name that is refused is not recorded. This differs from a path that was resolved but could
  // not be opened, which AFailedLoadRecordsThePath covers.
  EXPECT_EQ(nullptr, engine_->MailEngineQueryProfile());
  // With no profile recorded there is no name to fall back on, so saving without a name is refused
  // as well.
  EXPECT_RC(MENGINE_ERR_NO_PROFILE, engine_->MailEngineSaveProfile(nullptr));
  EXPECT_TRUE(log.Contains(4, "MailEngineSaveProfile: profile name missing"));
}

TEST_F(MailEngine, AProfileIsReadOnceUntilUnloaded) {
  const std::string path = Profile(":SESSION name=a.\n");
  ASSERT_RC(0, engine_->MailEngineLoadProfile(path.c_str()));
  // Changes the file behind the engine's back. The next load returns 0 but must still show the old
  // entry, which proves that the file was not read again.
  WriteFile(path, ":SESSION name=b.\n");
  ASSERT_RC(0, engine_->MailEngineLoadProfile(path.c_str()));
  EXPECT_EQ((Entries{{"SESSION", ":SESSION name=a."}}), EntriesOf(engine_.get()));
  // Another name of the same file is the same profile.
  const std::string other = dir_.path() + "/./quillon.pro";
  ASSERT_RC(0, engine_->MailEngineLoadProfile(other.c_str()));
  // SESSION may repeat, so a second reading under the other name would have added an entry and
  // made this 2.
  EXPECT_EQ(1U, EntriesOf(engine_.get()).size());
  // Unloading forgets both the entries and the path, which is what lets the changed file be read
  // by the load below.
  ASSERT_RC(0, engine_->MailEngineUnloadProfile());
  EXPECT_EQ(nullptr, engine_->MailEngineQueryProfile());
  EXPECT_TRUE(EntriesOf(engine_.get()).empty());
  ASSERT_RC(0, engine_->MailEngineLoadProfile(path.c_str()));
  EXPECT_EQ((Entries{{"SESSION", ":SESSION name=b."}}), EntriesOf(engine_.get()));
}

// Names differing in case are different files on Linux.
TEST_F(MailEngine, NamesDifferingInCaseAreDifferentProfiles) {
  const std::string lower = Profile(":SESSION name=lower.\n", "q.pro");
  const std::string upper = Profile(":SESSION name=upper.\n", "Q.pro");
  ASSERT_RC(0, engine_->MailEngineLoadProfile(lower.c_str()));
  ASSERT_RC(0, engine_->MailEngineLoadProfile(upper.c_str()));
  // If the two names were taken for one profile, the second load would be skipped and one entry
  // would be left.
  EXPECT_EQ(2U, EntriesOf(engine_.get()).size());
}

// A directory opens for reading on Linux but is no profile: it fails as a
// missing file does, rather than loading as an empty profile.
TEST_F(MailEngine, ADirectoryIsNoProfile) {
  testutil::LogCapture log;
  const std::string path = dir_.path() + "/";
  EXPECT_RC(MENGINE_ERR_PROFILE_OPEN, engine_->MailEngineLoadProfile(path.c_str()));
  EXPECT_TRUE(log.Contains(4, "MailEngineLoadProfile: profile '" + path + "' not found"));
  // The path is recorded even though the load failed, just as for a missing file.
  EXPECT_STREQ(path.c_str(), engine_->MailEngineQueryProfile());
}

TEST_F(MailEngine, AFailedLoadRecordsThePath) {
  testutil::LogCapture log;
  const std::string path = dir_.File("missing.pro");
  EXPECT_RC(MENGINE_ERR_PROFILE_OPEN, engine_->MailEngineLoadProfile(path.c_str()));
  EXPECT_TRUE(log.Contains(4, "MailEngineLoadProfile: profile '" + path + "' not found"));
  EXPECT_STREQ(path.c_str(), engine_->MailEngineQueryProfile());
  WriteFile(path, ":SESSION name=late.\n");
  // The failed attempt already recorded this path, so the load returns 0 without reading the file,
  // although it exists by now. A caller that wants to try again has to unload first, as the lines
  // below do.
  EXPECT_RC(0, engine_->MailEngineLoadProfile(path.c_str()));
  EXPECT_TRUE(EntriesOf(engine_.get()).empty());
  ASSERT_RC(0, engine_->MailEngineUnloadProfile());
  EXPECT_RC(0, engine_->MailEngineLoadProfile(path.c_str()));
  EXPECT_EQ(1U, EntriesOf(engine_.get()).size());
}

// Joins the library texts with ids first to first + count - 1. Texts(11, 8) takes 11 to 18 and
// Texts(19, 10) takes 19 to 28; the closing line of a saved file is text 29.
std::string Texts(ULONG first, ULONG count) {
  std::string out;
  for (ULONG id = first; id < first + count; ++id) out += QlbaseQueryText(id);
  return out;
}

TEST_F(MailEngine, SaveWritesHeaderLastingTagsAndClosingLine) {
  // The client header whenever the client engine is set, else the server's.
  struct Case {
    bool client;
    bool server;
    ULONG header;
  };
  // The header is eight texts long: 3 to 10 for the client, 11 to 18 for the server. The last two
  // cases fix the choice when neither or both of the globals are set.
  for (const Case c : {Case{true, false, 3}, Case{false, true, 11}, Case{false, false, 11},
                       Case{true, true, 3}}) {
    SCOPED_TRACE(std::string(c.client ? "client" : "no client") + ", " +
                 (c.server ? "server" : "no server"));
    pClientMailEngine = c.client ? engine_.get() : nullptr;
    pServerMailEngine = c.server ? engine_.get() : nullptr;
    // The save at the end of the previous pass left saved.pro recorded and entries in the list.
    // Both have to go, or this pass would add kProfile's repeatable tags a second time.
    ASSERT_RC(0, engine_->MailEngineUnloadProfile());
    ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(kProfile).c_str()));
    const std::string out = dir_.File("saved.pro");
    ASSERT_RC(0, engine_->MailEngineSaveProfile(out.c_str()));
    // Saving under a name makes that name the engine's current profile.
    EXPECT_STREQ(out.c_str(), engine_->MailEngineQueryProfile());
    const std::string text = testutil::ReadFileText(out);
    // Position 0 means that the file begins with this text, with nothing before the header.
    EXPECT_EQ(0U, text.find(Texts(c.header, 8) + Texts(19, 10) +
                            ":SESSION       name             = Inbox\n"
                            "               server           = HOST1\n"));
    const std::string closing = QlbaseQueryText(29);
    // The last occurrence of the closing line has to start exactly its own length before the end,
    // so nothing may follow it.
    EXPECT_EQ(text.size() - closing.size(), text.rfind(closing));
    EXPECT_EQ(std::string::npos, text.find("PROVIDER"));
    EXPECT_EQ(std::string::npos, text.find("Scratch"));
    EXPECT_EQ(std::string::npos, text.find('\r'));
    // The profile is built under the name with ".new" added and then renamed; none of that may be
    // left after a good save.
    EXPECT_FALSE(FileQueryExist((out + ".new").c_str()));

    // A second engine reads the saved file, which shows that the aligned layout with one attribute
    // per line comes back as the same entries.
    ObjPtr<MENGINE> again(ObjNew<MENGINE>());
    ASSERT_RC(0, again->MailEngineLoadProfile(out.c_str()));
    Entries lasting = kLoaded;
    // The higher index goes first. Erasing entry 1 before it would move the transient session from
    // 3 to 2 and take out TIMEZONE instead.
    lasting.erase(lasting.begin() + 3);  // the transient session
    lasting.erase(lasting.begin() + 1);  // the provider
    EXPECT_EQ(lasting, EntriesOf(again.get()));
  }
}

// The whole file, byte for byte: the aligned layout puts every "=" in
// column 32, a tag without attributes stays on its line, and quoted values
// keep their quotes (a doubled quote as two).
TEST_F(MailEngine, SavedFileLayout) {
  // Selects the server header, texts 11 to 18, with which the expected file begins.
  pServerMailEngine = engine_.get();
  const std::string path = Profile(
      ":session name='Local mail' server=H1 pipeclass=PIPEMEM.\n"
      ":ACCESS.\n"
      ":objhandler class=CNOTE title='it''s'.\n");
  ASSERT_RC(0, engine_->MailEngineLoadProfile(path.c_str()));
  const std::string out = dir_.File("layout.pro");
  ASSERT_RC(0, engine_->MailEngineSaveProfile(out.c_str()));
  // Counting from 0, attribute names start at 15 and "=" stands at 32. ":OBJHANDLER" has 11
  // characters and gets 4 blanks, "class" has 5 and gets 12. A tag with attributes ends with a
  // full stop on its own line, indented like the attributes. Tag names are in upper case from
  // loading; attribute names stay as written.
  const std::string expected = Texts(11, 8) + Texts(19, 10) +
                               ":SESSION       name             = 'Local mail'\n"
                               "               server           = H1\n"
                               "               pipeclass        = PIPEMEM\n"
                               "               .\n"
                               ":ACCESS.\n"
                               ":OBJHANDLER    class            = CNOTE\n"
                               "               title            = 'it''s'\n"
                               "               .\n" +
                               Texts(29, 1);
  EXPECT_EQ(expected, testutil::ReadFileText(out));
}

TEST_F(MailEngine, SaveKeepsTheOldFilesPermissions) {
  ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(kProfile).c_str()));
  // The old content is no profile at all. It does not matter, since the save takes just the
  // permissions from the file it replaces.
  const std::string out = Profile("old\n", "private.pro");
  ASSERT_EQ(0, chmod(out.c_str(), 0600));
  ASSERT_RC(0, engine_->MailEngineSaveProfile(out.c_str()));
  struct stat st {};
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_EQ(0600U, st.st_mode & 0777U);
}

// In a child: the rest of the body runs as a user that permissions bind.
// Run as root, the child becomes nobody, who is given the paths first; run
// as a user, it stays that user.
bool AsUser(const std::vector<std::string>& paths) {
  if (geteuid() != 0) return true;
  constexpr uid_t kNobody = 65534;
  for (const std::string& path : paths) {
    if (chown(path.c_str(), kNobody, kNobody) != 0) return false;
  }
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// The rename needs only the directory's permission: a profile the user may
// not write is refused as an open for writing would refuse it. A writable
// profile in a directory that takes no new file is written in place.
TEST_F(MailEngine, PermissionsOfTheProfileAndItsDirectory) {
  ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(":SESSION name=new.\n").c_str()));
  // Its directory does allow new files, so a save by rename would succeed here. The refusal
  // therefore has to come from the file's own mode, 0400.
  const std::string readonly = Profile(":SESSION name=old.\n", "readonly.pro");
  ASSERT_EQ(0, chmod(readonly.c_str(), 0400));
  const std::string closed = dir_.File("closed");
  ASSERT_EQ(0, mkdir(closed.c_str(), 0700));
  const std::string inside = closed + "/inside.pro";
  WriteFile(inside, ":SESSION name=old.\n");
  ASSERT_EQ(0, chmod(inside.c_str(), 0600));
  // The inode is noted because it tells the two ways of saving apart: writing in place keeps it, a
  // rename brings in another.
  struct stat before {};
  ASSERT_EQ(0, stat(inside.c_str(), &before));
  const int rc = testutil::RunInChild([&] {
    CHILD_CHECK(1, AsUser({dir_.path(), readonly, closed, inside}));
    // The directory is closed after AsUser, when the child owns it. Mode 0500 still lets it reach
    // the files inside but not create one, so the ".new" file cannot be made.
    CHILD_CHECK(2, chmod(closed.c_str(), 0500) == 0);
    testutil::LogCapture log(4);
    CHILD_CHECK(3, engine_->MailEngineSaveProfile(readonly.c_str()) == MENGINE_ERR_PROFILE_OPEN);
    CHILD_CHECK(4,
                log.Contains(4, "MailEngineSaveProfile: profile could not be opened for saving"));
    CHILD_CHECK(5, engine_->MailEngineSaveProfile(inside.c_str()) == 0);
    CHILD_CHECK(6, log.Contains(4, "writing it in place"));
    // A new profile needs a new file, which the directory refuses.
    const std::string fresh = closed + "/fresh.pro";
    CHILD_CHECK(7, engine_->MailEngineSaveProfile(fresh.c_str()) == MENGINE_ERR_PROFILE_OPEN);
    // Opened again so that the directory can be cleared away. The parent does the same after the
    // child has ended, in case a failed check ended the child before this point.
    CHILD_CHECK(8, chmod(closed.c_str(), 0700) == 0);
    return 0;
  });
  (void)chmod(closed.c_str(), 0700);
  EXPECT_EQ(0, rc);
  // The refused save may not have touched the old content, nor left a ".new" file beside it.
  EXPECT_EQ(":SESSION name=old.\n", testutil::ReadFileText(readonly));
  EXPECT_FALSE(FileQueryExist((readonly + ".new").c_str()));
  EXPECT_NE(std::string::npos, testutil::ReadFileText(inside).find("name             = new\n"));
  struct stat after {};
  ASSERT_EQ(0, stat(inside.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "written in place";
  EXPECT_EQ(0600U, after.st_mode & 07777U);
}

// A profile holds passwords: the new file has the old one's permissions, or
// 0600 for a new profile, from its creation on, whatever the umask. A save
// killed half-way (here by the file size limit) shows what a crash leaves.
TEST_F(MailEngine, TheNewFileIsPrivateFromItsCreation) {
  ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(kProfile).c_str()));
  struct Case {
    const char* file;
    mode_t old;  // 0: no old profile
    mode_t umask;
    mode_t expected;
  };
  // The umask is chosen to show up a mode left to the system. With umask 077, creating a file with
  // 0644 would give 0600, so open.pro needs its mode set explicitly. With umask 022, a default
  // creation mode of 0666 would leave fresh.pro readable by all as 0644.
  const Case cases[] = {
      {"fresh.pro", 0, 022, 0600},
      {"group.pro", 0640, 022, 0640},
      {"open.pro", 0644, 077, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = dir_.File(c.file);
    if (c.old != 0) {
      WriteFile(out, ":SESSION name=old.\n");
      ASSERT_EQ(0, chmod(out.c_str(), c.old));
    }
    const int rc = testutil::RunInChild([&] {
      (void)umask(c.umask);
      (void)std::signal(SIGXFSZ, SIG_DFL);
      // The limit of 600 bytes is smaller than the saved profile, so the write is cut off midway.
      // With the default action restored above, SIGXFSZ then kills the process at that point.
      rlimit limit{600, 600};
      CHILD_CHECK(1, setrlimit(RLIMIT_FSIZE, &limit) == 0);
      (void)engine_->MailEngineSaveProfile(out.c_str());
      // Reached just when the save comes back instead of being killed; 2 cannot be mistaken for
      // the -1 expected below.
      return 2;
    });
    EXPECT_EQ(-1, rc) << "the save is killed by the size limit";
    struct stat st {};
    // The killed save had no chance to tidy up, so its ".new" file is still there and shows the
    // mode it had while being written.
    ASSERT_EQ(0, stat((out + ".new").c_str(), &st));
    EXPECT_EQ(c.expected, st.st_mode & 07777U);
    // A save that completes leaves the same permissions.
    ASSERT_RC(0, engine_->MailEngineSaveProfile(out.c_str()));
    ASSERT_EQ(0, stat(out.c_str(), &st));
    EXPECT_EQ(c.expected, st.st_mode & 07777U);
  }
}

// A rename would split hard links and, run as root, make a user's profile
// root's: such a profile keeps its owner or is written in place.
TEST_F(MailEngine, SaveKeepsHardLinksAndTheOwner) {
  ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(":SESSION name=new.\n").c_str()));
  const std::string linked = Profile(":SESSION name=old.\n", "linked.pro");
  const std::string other = dir_.File("other.pro");
  ASSERT_EQ(0, link(linked.c_str(), other.c_str()));
  ASSERT_RC(0, engine_->MailEngineSaveProfile(linked.c_str()));
  // Read through the other name of the same file. After a rename, other.pro would still hold the
  // old text and the link count below would be 1.
  EXPECT_NE(std::string::npos, testutil::ReadFileText(other).find("name             = new\n"));
  struct stat st {};
  ASSERT_EQ(0, stat(linked.c_str(), &st));
  EXPECT_EQ(2U, st.st_nlink);

  // Leaves the test here for an ordinary user; the hard link part above has been checked by then.
  if (geteuid() != 0) GTEST_SKIP() << "only root makes a file of another owner";
  const std::string users = Profile(":SESSION name=old.\n", "users.pro");
  ASSERT_EQ(0, chown(users.c_str(), 65534, 65534));
  ASSERT_EQ(0, chmod(users.c_str(), 0640));
  // Saved by root, the file must still belong to user and group 65534 with mode 0640 afterwards.
  ASSERT_RC(0, engine_->MailEngineSaveProfile(users.c_str()));
  ASSERT_EQ(0, stat(users.c_str(), &st));
  EXPECT_EQ(65534U, st.st_uid);
  EXPECT_EQ(65534U, st.st_gid);
  EXPECT_EQ(0640U, st.st_mode & 07777U);
  EXPECT_NE(std::string::npos, testutil::ReadFileText(users).find("name             = new\n"));
}

TEST_F(MailEngine, AFileThatCannotBeCreatedIsReported) {
  testutil::LogCapture log;
  // The directories on the way do not exist, and saving does not create them.
  const std::string out = dir_.File("no/such/dir/x.pro");
  EXPECT_RC(MENGINE_ERR_PROFILE_OPEN, engine_->MailEngineSaveProfile(out.c_str()));
  EXPECT_TRUE(log.Contains(4, "MailEngineSaveProfile: profile could not be opened for saving"));
}

// A profile reached through a symbolic link is saved where the link points,
// and the link stays a link.
TEST_F(MailEngine, SaveThroughASymbolicLinkUpdatesItsTarget) {
  ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(":SESSION name=new.\n").c_str()));
  const std::string target = Profile(":SESSION name=old.\n", "real.pro");
  const std::string link = dir_.File("link.pro");
  // The link's target is relative, so it counts from the directory the link is in and not from the
  // current directory of the process.
  ASSERT_EQ(0, symlink("real.pro", link.c_str()));
  ASSERT_RC(0, engine_->MailEngineSaveProfile(link.c_str()));
  struct stat st {};
  // lstat looks at the link itself, where stat would report on real.pro.
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(std::string::npos, testutil::ReadFileText(target).find("name             = new\n"));
  // The recorded name is the one the caller gave, not the target it led to.
  EXPECT_STREQ(link.c_str(), engine_->MailEngineQueryProfile());
  // Looked for beside the target, since that is the file being replaced.
  EXPECT_FALSE(FileQueryExist((target + ".new").c_str()));
}

// A link planted under the name of the new file is not written through.
TEST_F(MailEngine, ALinkInPlaceOfTheNewFileIsNotWrittenThrough) {
  ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(kProfile).c_str()));
  const std::string out = Profile("old\n", "victim.pro");
  const std::string elsewhere = Profile("untouched\n", "elsewhere.txt");
  // The name that the save uses for its new file is already taken by a link to another file.
  // Opening it plainly for writing would follow the link and overwrite elsewhere.txt.
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (out + ".new").c_str()));
  ASSERT_RC(0, engine_->MailEngineSaveProfile(out.c_str()));
  EXPECT_EQ("untouched\n", testutil::ReadFileText(elsewhere));
  EXPECT_NE(std::string::npos, testutil::ReadFileText(out).find(":SESSION"));
  struct stat st {};
  // lstat also finds a link whose target is missing, so a failure here means that the link itself
  // is gone.
  EXPECT_NE(0, lstat((out + ".new").c_str(), &st));
}

// A write that fails half-way (here: the file size limit) must leave the
// old profile as it was.
TEST_F(MailEngine, AFailedWriteKeepsTheOldProfile) {
  ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(kProfile).c_str()));
  const std::string out = Profile(":SESSION name=old.\n", "keep.pro");
  const int rc = testutil::RunInChild([&] {
    (void)std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond 600 bytes fails with an error instead of killing the
    // process, so here the save's own error path runs and has to clean up.
    rlimit limit{600, 600};
    CHILD_CHECK(1, setrlimit(RLIMIT_FSIZE, &limit) == 0);
    // A failed write gives the same code as a file that could not be opened.
    CHILD_CHECK(2, engine_->MailEngineSaveProfile(out.c_str()) == MENGINE_ERR_PROFILE_OPEN);
    return 0;
  });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(":SESSION name=old.\n", testutil::ReadFileText(out));
  EXPECT_FALSE(FileQueryExist((out + ".new").c_str()));
}

struct Box {
  std::string text;
  std::string title;
  ULONG style;
};
// Filled in the child process that the test starts, so the parent's copy stays empty and nothing
// has to be cleared.
std::vector<Box> g_boxes;

// Takes the place of a real message box: it notes what would have been shown and answers 1 at
// once, so no one has to press a button. The texts are copied, so they may go away after the call.
ULONG RecordBox(const char* text, const char* title, ULONG style, void* /*context*/) {
  g_boxes.push_back({text, title, style});
  return 1;
}

TEST_F(MailEngine, MessageBoxesOnlyInAWindowedProcess) {
  // The windowed flag cannot be taken back, so the test runs in a child.
  const int rc = testutil::RunInChild([&] {
    WinSetMessageBoxRoutine(&RecordBox, nullptr);
    const std::string missing = dir_.File("missing.pro");
    const std::string unwritable = dir_.File("no/dir/x.pro");
    CHILD_CHECK(1, engine_->MailEngineLoadProfile(missing.c_str()) == MENGINE_ERR_PROFILE_OPEN);
    CHILD_CHECK(2, engine_->MailEngineSaveProfile(unwritable.c_str()) == MENGINE_ERR_PROFILE_OPEN);
    // Both failures happened with the routine already installed. The missing boxes are therefore
    // due to the process not being a windowed one yet.
    CHILD_CHECK(3, g_boxes.empty());
    (void)ProgramIsPMApp(1);
    (void)engine_->MailEngineUnloadProfile();
    // Needs the unload just before it: the first failure recorded this path, and a second load
    // would otherwise return 0 without looking for the file, so no box would appear.
    CHILD_CHECK(4, engine_->MailEngineLoadProfile(missing.c_str()) == MENGINE_ERR_PROFILE_OPEN);
    CHILD_CHECK(5, engine_->MailEngineSaveProfile(unwritable.c_str()) == MENGINE_ERR_PROFILE_OPEN);
    // One box from the load and one from the save. The count is checked first because the lines
    // below index both.
    CHILD_CHECK(6, g_boxes.size() == 2);
    CHILD_CHECK(7, g_boxes[0].text == "Profile '" + missing + "' not found, loading canceled!");
    CHILD_CHECK(8, g_boxes[0].title == "Logon Warning");
    CHILD_CHECK(9, g_boxes[0].style == (MSGBOX_OK | MSGBOX_WARNING | MSGBOX_MOVEABLE));
    CHILD_CHECK(10,
                g_boxes[1].text == "Profile '" + unwritable + "' could not be opened for saving!");
    return 0;
  });
  EXPECT_EQ(0, rc);
}

TEST_F(MailEngine, PasswordsReachNoLogLine) {
  // The capture covers both the load and the save of a profile with password=secret, so a line
  // that quoted the tag in either step would be found.
  testutil::LogCapture log(1);
  ASSERT_RC(0, engine_->MailEngineLoadProfile(Profile(kProfile).c_str()));
  ASSERT_RC(0, engine_->MailEngineSaveProfile(dir_.File("out.pro").c_str()));
  for (const testutil::LogLine& line : log.lines()) {
    EXPECT_EQ(std::string::npos, line.text.find("secret")) << line.text;
  }
}

TEST_F(MailEngine, ObjectClassTable) {
  // The object types for which the engine keeps a class. Setting any other type returns 0 as well,
  // but is not stored, and the query then gives null.
  const USHORT table[] = {OBJTYPE_QLADDR, OBJTYPE_USER,   OBJTYPE_INDEX, OBJTYPE_FOLDER,
                          OBJTYPE_NOTE,   OBJTYPE_NPDATA, OBJTYPE_NICKDB};
  // Any class object that is not null will do; the loop just checks whether the same pointer comes
  // back.
  SOMClass* cls = QLANY::ClassObject();
  for (USHORT type = 0; type < 30; ++type) {
    EXPECT_RC(0, engine_->MailEngineSetObjClass(type, cls));
    const bool inTable = std::find(std::begin(table), std::end(table), type) != std::end(table);
    EXPECT_EQ(inTable ? cls : nullptr, engine_->MailEngineQueryObjClass(type)) << type;
  }
  EXPECT_EQ(nullptr, engine_->MailEngineQueryObjClass(OBJTYPE_NPHEADER));

  (void)CNOTENewClass(1, 0);
  (void)SNOTENewClass(1, 0);
  // Fills the table from the classes registered so far, which is why both note classes are made
  // first. It also replaces what the loop above stored: OBJTYPE_INDEX goes from cls to null.
  ASSERT_RC(0, engine_->MailEngineInitObjClass(FALSE));
  EXPECT_EQ(CNOTE::ClassObject(), engine_->MailEngineQueryObjClass(OBJTYPE_NOTE));
  // Classes not registered are not loaded: the table holds none for them.
  EXPECT_EQ(nullptr, engine_->MailEngineQueryObjClass(OBJTYPE_INDEX));
  // Compared with a lookup rather than a fixed class, so the check holds whether or not USER is
  // registered in this test program.
  EXPECT_EQ(ObjModelFindClass("USER"), engine_->MailEngineQueryObjClass(OBJTYPE_USER));
  ASSERT_RC(0, engine_->MailEngineInitObjClass(TRUE));
  EXPECT_EQ(SNOTE::ClassObject(), engine_->MailEngineQueryObjClass(OBJTYPE_NOTE));
}

// Serves just as an address to store and read back; the test does not call it.
ULONG NoProgress(ULONG, ULONG, void*, char*) { return 0; }

TEST_F(MailEngine, FlagsCountsAndProgressMethod) {
  // The result is the state before the call: FALSE on switching on, TRUE on switching off again.
  EXPECT_EQ(FALSE, engine_->MailEngineSetActive(TRUE));
  EXPECT_EQ(TRUE, engine_->MailEngineSetActive(FALSE));
  EXPECT_EQ(FALSE, engine_->MailEngineQueryActive());

  // Here the result is the count after the call. Ending an operation when none is running stays at
  // 0 instead of wrapping round; then two starts and one end give 1, 2 and 1.
  EXPECT_EQ(0U, engine_->MailEngineSetActiveOperation(FALSE));
  EXPECT_EQ(1U, engine_->MailEngineSetActiveOperation(TRUE));
  EXPECT_EQ(2U, engine_->MailEngineSetActiveOperation(TRUE));
  EXPECT_EQ(1U, engine_->MailEngineSetActiveOperation(FALSE));
  EXPECT_EQ(1U, engine_->MailEngineQueryActiveOperations());

  ASSERT_RC(0, engine_->MailEngineSetProgressMethod(&NoProgress, 0x11, 0x22));
  PFNPROGRESS progress = nullptr;
  ULONG hwnd = 0;
  ULONG msg = 0;
  // Returns 0 when every output pointer is given. With a null one it returns 1, but still fills
  // the others.
  EXPECT_EQ(0U, engine_->MailEngineQueryProgressMethod(&progress, &hwnd, &msg));
  EXPECT_EQ(&NoProgress, progress);
  // Set back to zero so that the values seen next can come only from the call that follows.
  hwnd = msg = 0;
  EXPECT_EQ(1U, engine_->MailEngineQueryProgressMethod(nullptr, &hwnd, &msg));
  EXPECT_EQ(0x11U, hwnd);
  EXPECT_EQ(0x22U, msg);
  hwnd = msg = 0;
  EXPECT_EQ(1U, engine_->MailEngineQueryProgressMethod(&progress, nullptr, &msg));
  EXPECT_EQ(0x22U, msg);
  EXPECT_EQ(0U, hwnd);

  // With no profile loaded these calls give fixed answers: 0 for processing and the queries, 1 for
  // setting an access rule.
  EXPECT_EQ(0U, engine_->MailEngineProcessProfile());
  EXPECT_EQ(0U, engine_->MailEngineGetAccessRule(1));
  EXPECT_EQ(1U, engine_->MailEngineSetAccessRule(1, 2));
  EXPECT_EQ(0U, engine_->MailEngineGetProfileTag(1));
  EXPECT_EQ(0U, engine_->MailEngineGetProfileAttr(1, 2));
  // The session list exists from the start, so callers get an empty list and not null.
  ASSERT_NE(nullptr, engine_->MailEngineQuerySessionList());
  EXPECT_EQ(0U, engine_->MailEngineQuerySessionList()->ListQueryItemCount());
}

}  // namespace
