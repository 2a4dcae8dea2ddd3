// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/strgml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qlbase/core/mem.h"
#include "qlbase/util/file.h"
#include "testutil/testutil.h"

using testutil::LogCapture;
using testutil::TempDir;

namespace {

// Writes bytes to a file and opens it for reading.
class TagFile {
 public:
  // The bytes are written in binary mode so that line ends such as \r\n and bytes such as 0xFF
  // reach the reader exactly as the test wrote them.
  explicit TagFile(const std::string& bytes) {
    path_ = dir_.File("tags.pro");
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before FileOpen below opens it for reading.
    std::ofstream(path_, std::ios::binary) << bytes;
    handle_ = FileOpen(path_.c_str(), "rb");
  }
  ~TagFile() {
    // The destructor body runs before the members are destroyed, so the handle is closed while
    // dir_ and its file still exist.
    if (handle_ != FILEHANDLE_NONE) (void)FileClose(handle_);
  }
  // A copy would hold the same handle, and both objects would then close it.
  TagFile(const TagFile&) = delete;
  TagFile& operator=(const TagFile&) = delete;
  FILEHANDLE handle() const { return handle_; }

  // Every tag up to the first nonzero result, which goes to *last.
  std::vector<std::string> ReadAll(ULONG size, ULONG* last) {
    std::vector<std::string> tags;
    // The vector starts zeroed, so buffer[0] can be tested below even if the first call writes
    // nothing. The size must be at least 1 for that test.
    std::vector<char> buffer(size);
    // The limit of 100 calls ends the loop even if the reader never reports an end; *last is then
    // 0, which the table does not accept.
    for (int i = 0; i < 100; ++i) {
      *last = GmlStrGetNextTag(handle_, size, buffer.data());
      if (*last != 0) {
        // A call may fail and still leave the text it had read. For ":a x=1\xFFy=2." that gives
        // "!:a x=1", and the loop stops there, so what follows the 0xFF is not asked for.
        if (buffer[0] != '\0') tags.push_back(std::string("!") + buffer.data());
        break;
      }
      tags.emplace_back(buffer.data());
    }
    return tags;
  }

 private:
  TempDir dir_;
  std::string path_;
  FILEHANDLE handle_ = FILEHANDLE_NONE;
};

// Normalising works in place and can lengthen the text, so extra adds room behind the copy. For
// example ":a" takes 3 bytes with its terminator, but its result ":A." takes 4.
std::string Normalized(std::string text, BOOL* result, ULONG extra = 64) {
  std::vector<char> buffer(text.size() + 1 + extra, '\0');
  std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
  *result = GmlStrNormalize(buffer.data(), static_cast<ULONG>(buffer.size()));
  // The returned string ends at the first terminator in the buffer, so leftovers of a longer input
  // behind it do not count.
  return buffer.data();
}

TEST(GmlStrGetNextTag, ReadsTagsOfAFile) {
  // A tag cut by the end of the input or by 0xFF is shown with a leading "!".
  struct Case {
    const char* file;
    std::vector<std::string> tags;
    ULONG last;
  };
  // Inside quotes, line ends, "//" and full stops are part of the value. Outside them a full stop
  // ends the tag, a line end and the blanks after it shrink to one blank, and "//" starts a
  // comment in which a colon opens no tag.
  const Case cases[] = {
      {"// header\n:session Name=Local\n   server='A B' .\n",
       {":session Name=Local server='A B' ."},
       GMLSTR_NO_TAG},
      {": x", {":x"}, GMLSTR_NO_TAG},
      {":.:  x.", {":x."}, GMLSTR_NO_TAG},
      {"// :hidden\n:a b=1.", {":a b=1."}, GMLSTR_NO_TAG},
      {"/:a.", {":a."}, GMLSTR_NO_TAG},
      {"text around: tags :a. and :b c=d. end", {":tags :a.", ":b c=d."}, GMLSTR_NO_TAG},
      {":a v='x.\n//y  z' w=1.", {":a v='x.\n//y  z' w=1."}, GMLSTR_NO_TAG},
      {":a v='it''s'.", {":a v='it''s'."}, GMLSTR_NO_TAG},
      {":a v=\"say \"\"hi\"\"\".", {":a v=\"say \"\"hi\"\"\"."}, GMLSTR_NO_TAG},
      {":a x=1 // comment: :b.\n  y=2.", {":a x=1 y=2."}, GMLSTR_NO_TAG},
      // The line end after a comment is dropped, so words meet.
      {":a x=1// c\ny=2.", {":a x=1y=2."}, GMLSTR_NO_TAG},
      {":a\r\n x=1\r\n\r\n.", {":a x=1 ."}, GMLSTR_NO_TAG},
      {":a x=1", {":a x=1"}, GMLSTR_NO_TAG},
      {":a x=1 // no line end", {":a x=1 "}, GMLSTR_NO_TAG},
      {":a x=1\xFFy=2.", {"!:a x=1"}, GMLSTR_NO_TAG},
      {":a v='never closed", {"!:a v='never closed"}, GMLSTR_NO_TAG},
      {"no tags at all // :x\n", {}, GMLSTR_NO_TAG},
      {"", {}, GMLSTR_NO_TAG},
      {":", {}, GMLSTR_NO_TAG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TagFile f(c.file);
    ULONG last = 0;
    // 256 bytes are more than any tag of the table needs, so a full buffer plays no part here.
    // This line must come before the check of last, which ReadAll sets.
    EXPECT_EQ(c.tags, f.ReadAll(256, &last));
    EXPECT_RC(c.last, last);
  }
}

// Input that ends outside quotes completes the tag with result 0. The end is reported by the next
// call, which also empties the buffer.
TEST(GmlStrGetNextTag, FileEndingInsideATagGivesItThenTheEnd) {
  TagFile f(":session name=x");
  char buffer[64];
  EXPECT_RC(0, GmlStrGetNextTag(f.handle(), sizeof buffer, buffer));
  EXPECT_STREQ(":session name=x", buffer);
  EXPECT_RC(GMLSTR_NO_TAG, GmlStrGetNextTag(f.handle(), sizeof buffer, buffer));
  EXPECT_STREQ("", buffer);
}

// A damaged session tag is quoted in the log without its password.
TEST(GmlStrGetNextTag, DamagedTagsReachTheLogWithoutTheirPassword) {
  const struct {
    const char* text;
    // The outermost quotes belong to the log message, not to the tag. In the first case the tag
    // ends at "closed", and the quote after it is the message's own.
    const char* shown;
  } cases[] = {
      {":session name=x password=hush userid='never closed",
       "':session name=x password='********' userid='never closed'"},
      {":session PASSWORD = 'a b c' x='open", "':session PASSWORD = '********' x='open'"},
      {":session password=\"it''s\" x='open", "':session password='********' x='open'"},
      {":session password='never closed", "':session password='********''"},
      {":session mypassword=seen x='open", "':session mypassword=seen x='open'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::LogCapture log(4);
    // Every text leaves a quote open, so the input ends inside a value and the call fails instead
    // of returning the tag.
    TagFile f(c.text);
    char buffer[128];
    EXPECT_RC(GMLSTR_NO_TAG, GmlStrGetNextTag(f.handle(), sizeof buffer, buffer));
    EXPECT_TRUE(log.Contains(4, std::string("input ends inside the tag ") + c.shown)) << log.Last();
  }
}

TEST(GmlStrGetNextTag, StaysInsideItsBuffer) {
  {
    // A size of 3 is refused, while the 4 bytes passed in the next block are accepted.
    TagFile f(":a.");
    char buffer[3] = {'x', 'x', 'x'};
    EXPECT_RC(GMLSTR_BUFFER_TOO_SMALL, GmlStrGetNextTag(f.handle(), 3, buffer));
  }
  {
    // A full buffer ends the tag; the rest of it is skipped up to the next colon.
    TagFile f(":abcdef x=1. :g.");
    // The array is larger than the size of 4 given to the reader. The "#" bytes behind the first
    // four show a write past that size.
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_RC(0, GmlStrGetNextTag(f.handle(), 4, buffer));
    EXPECT_STREQ(":ab", buffer);
    EXPECT_EQ('#', buffer[4]);
    EXPECT_RC(0, GmlStrGetNextTag(f.handle(), 4, buffer));
    // ":g." and its terminator fill the 4 bytes exactly, so this tag comes back whole.
    EXPECT_STREQ(":g.", buffer);
  }
  {
    LogCapture log(4);
    TagFile f(":a v='a long quoted value'.");
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // A buffer that fills up inside quotes is an error, unlike the unquoted cut above, which gives
    // 0. The 12 bytes hold the 11 characters ":a v='a lon" and the terminator.
    EXPECT_RC(GMLSTR_BUFFER_TOO_SMALL, GmlStrGetNextTag(f.handle(), 12, buffer));
    EXPECT_STREQ(":a v='a lon", buffer);
    EXPECT_EQ('#', buffer[12]);
    EXPECT_TRUE(log.Contains(4, "GmlStrGetNextTag"));
  }
}

// A bad handle gives the same result as an ordinary end of input, so a caller cannot tell the two
// apart by the result.
TEST(GmlStrGetNextTag, BadHandleIsTheEnd) {
  LogCapture log(4);
  char buffer[16];
  EXPECT_RC(GMLSTR_NO_TAG, GmlStrGetNextTag(FILEHANDLE_NONE, sizeof buffer, buffer));
  EXPECT_RC(GMLSTR_NO_TAG, GmlStrGetNextTag(12345, sizeof buffer, buffer));
}

TEST(GmlStrNormalize, Table) {
  struct Case {
    const char* in;
    const char* out;
    BOOL result;
  };
  // The tag name is folded to upper case and attribute names to lower case, while values keep
  // theirs. An unquoted value runs on over blanks up to the next name with "=": in ":a x=a  b
  // c=1." x keeps "a  b" and c starts a new attribute. Just the last full stop ends the tag, so
  // x=v.w. keeps its inner one.
  const Case cases[] = {
      {":session Name=Local server='A B' .", ":SESSION name=Local server='A B'.", TRUE},
      {"  \r\n:tz Hours=1 minutes=0.", ":TZ hours=1 minutes=0.", TRUE},
      {":Ses_1 A_B=C.", ":SES_1 a_b=C.", TRUE},
      {":A.", ":A.", TRUE},
      {":a", ":A.", TRUE},
      {":a x=1", ":A x=1.", TRUE},
      {":a flag other=1.", ":A flag other=1.", TRUE},
      {":a x='it''s' y=\"q\"\"\".", ":A x='it''s' y=\"q\"\"\".", TRUE},
      {":a x=a  b c=1.", ":A x=a  b c=1.", TRUE},
      {":a x=v.w.", ":A x=v.w.", TRUE},
      {":a x='1'y=2.", ":A x='1' y=2.", TRUE},
      {":a x = 1 .", ":A x=1.", TRUE},
      {":a ,;x=1 !y=2.", ":A x=1 y=2.", TRUE},
      {":a x='open", ":A x='open'.", TRUE},
      {":a x='line\nrest'.", ":A x='line' rest.", TRUE},
      {":a=1.", ":A =1.", TRUE},
      // The last attribute incomplete: dropped, result FALSE.
      {":a b", ":A.", FALSE},
      {":a x=1 b.", ":A x=1.", FALSE},
      {":a x=.", ":A.", FALSE},
      {":a x= ", ":A.", FALSE},
      // Not a tag: unchanged.
      {"x=1", "x=1", FALSE},
      {"", "", FALSE},
      {" a:b", " a:b", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // 2 is neither TRUE nor FALSE, so it cannot pass for a result.
    BOOL result = 2;
    EXPECT_EQ(c.out, Normalized(c.in, &result));
    EXPECT_EQ(c.result, result);
  }
}

TEST(GmlStrNormalize, NeverWritesPastItsBuffer) {
  // The normalised form can be longer than the text; what does not fit is
  // dropped a whole attribute at a time.
  struct Case {
    const char* in;
    ULONG extra;  // bytes of the buffer beyond the text and its terminator
    const char* out;
    BOOL result;
  };
  // ":a x='1'y='2'." has 14 characters, so with extra 0 the buffer has 15 bytes. The result gains
  // a blank before y and needs 16, so y is dropped whole and the result is FALSE; one more byte
  // lets it through. ":a" has no attribute to drop: if ":A." does not fit, the text stays as it
  // was.
  const Case cases[] = {
      {":a x='1'y='2'.", 0, ":A x='1'.", FALSE},
      {":a x='1'y='2'.", 1, ":A x='1' y='2'.", TRUE},
      {":a x=1 y=2", 0, ":A x=1.", FALSE},
      {":a x=1 y=2", 1, ":A x=1 y=2.", TRUE},
      {":a x='12345", 0, ":A.", FALSE},
      {":a", 0, ":a", FALSE},
      {":a", 1, ":A.", TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::size_t size = std::strlen(c.in) + 1 + c.extra;
    // Eight guard bytes follow the size that the call is told about, and the loop at the end
    // checks that they are still "#".
    std::vector<char> buffer(size + 8, '#');
    std::memcpy(buffer.data(), c.in, std::strlen(c.in) + 1);
    EXPECT_EQ(c.result, GmlStrNormalize(buffer.data(), static_cast<ULONG>(size)));
    EXPECT_STREQ(c.out, buffer.data());
    for (std::size_t i = size; i < buffer.size(); ++i) ASSERT_EQ('#', buffer[i]) << i;
  }
}

TEST(GmlStrNormalize, LongTagsAreNormalisedWhole) {
  std::string tag = ":big";
  // The values are already quoted and single blanks separate the attributes, so the result grows
  // by just the closing full stop and the 8 extra bytes are enough.
  for (int i = 0; i < 300; ++i) tag += " A" + std::to_string(i) + "='v" + std::to_string(i) + "'";
  BOOL result = FALSE;
  const std::string out = Normalized(tag, &result, 8);
  EXPECT_EQ(TRUE, result);
  EXPECT_EQ(0U, out.find(":BIG a0='v0' a1='v1'"));
  // " a299='v299'." has 13 characters, so finding it at size less 13 proves that the last
  // attribute is complete and nothing follows it.
  EXPECT_EQ(out.size() - 13, out.find(" a299='v299'."));
}

// Both GmlStrParseValue and GmlStrScanValue are run over these rows, so the two must agree on what
// counts as found.
struct LookupCase {
  const char* string;
  const char* name;
  const char* value;  // NULL: not found or empty
};

// The name asked for is folded to lower case but the string is not: "NAME" finds name=x, while "v"
// does not find V=1. Names in the string must therefore be in lower case already, as
// GmlStrNormalize leaves them. An unquoted value ends at a full stop, so v=a.b gives "a", where
// GmlStrNormalize keeps x=v.w whole.
const LookupCase kLookups[] = {
    {"a=1 ba=2", "a", "1"},
    {"a=1 ba=2", "ba", "2"},
    {"xa=1", "a", nullptr},
    {"name=x", "NAME", "x"},
    {"v='it''s'", "v", "it's"},
    {"v=\"say \"\"hi\"\"\"", "v", "say \"hi\""},
    {"v=a  b c", "v", "a b"},
    {"v='a.b'.", "v", "a.b"},
    {"v=a.b", "v", "a"},
    {"v='unclosed value.", "v", "unclosed value"},
    {"v='unclosed", "v", "unclosed"},
    {":SESSION name='Local mail' server=HOST1 retrycount=5.", "name", "Local mail"},
    {":SESSION name='Local mail' server=HOST1 retrycount=5.", "server", "HOST1"},
    {":SESSION name='Local mail' server=HOST1 retrycount=5.", "retrycount", "5"},
    {":SESSION name='Local mail' server=HOST1 retrycount=5.", "session", nullptr},
    {"v= x", "v", nullptr},
    {"v=", "v", nullptr},
    {"v=''", "v", nullptr},
    {"v x=1", "v", nullptr},
    {"V=1", "v", nullptr},
    // A name inside a value is no attribute.
    {"a='b=2 c=3' b=4", "b", "4"},
    {"a='b=2 c=3' b=4", "c", nullptr},
    {"a=1  b=2", "b", nullptr},
    {"a=x'b=1' b=2", "b", "2"},
    {"", "a", nullptr},
    {"a=1", "", nullptr},
};

TEST(GmlStrParseValue, LookupTable) {
  for (const LookupCase& c : kLookups) {
    SCOPED_TRACE(std::string(c.string) + " / " + c.name);
    // 77 is no length that a row expects, so it shows a call that leaves length unset. With no
    // buffer given, the value is allocated and MemPtr takes ownership.
    ULONG length = 77;
    MemPtr<char> value(GmlStrParseValue(c.name, c.string, &length, nullptr));
    if (c.value == nullptr) {
      EXPECT_EQ(nullptr, value.get());
      EXPECT_EQ(0U, length);
    } else {
      ASSERT_NE(nullptr, value.get());
      EXPECT_STREQ(c.value, value.get());
      // This length counts the terminator, so "1" gives 2. GmlStrScanValue gives 1 for the same
      // row.
      EXPECT_EQ(std::strlen(c.value) + 1, length);
    }
  }
}

TEST(GmlStrScanValue, PointsIntoTheString) {
  for (const LookupCase& c : kLookups) {
    SCOPED_TRACE(std::string(c.string) + " / " + c.name);
    ULONG length = 77;
    // The preset text shows that start is overwritten with null when nothing is found.
    const char* start = "unset";
    const char* value = GmlStrScanValue(c.name, c.string, &length, &start);
    EXPECT_EQ(value, start);
    if (c.value == nullptr) {
      EXPECT_EQ(nullptr, value);
      EXPECT_EQ(0U, length);
    } else {
      ASSERT_NE(nullptr, value);
      EXPECT_GE(value, c.string);
      EXPECT_LT(value, c.string + std::strlen(c.string));
      // The length is that of the value with doubled quotes counted once, although the pointer
      // leads to the text where they are still doubled.
      EXPECT_EQ(std::strlen(c.value), length);
    }
  }
  ULONG length = 0;
  const char* s = "x=1 v='it''s'";
  // s + 7 is the "i" behind the opening quote. The length is 4 for "it's", while the string holds
  // the five characters it''s there, so copying length bytes from the pointer would not give the
  // value.
  EXPECT_EQ(s + 7, GmlStrScanValue("v", s, &length, nullptr));
  EXPECT_EQ(4U, length);
}

TEST(GmlStrParseValue, CallersBufferAndName) {
  // This is an array and not a literal because the call writes the folded name back into it.
  char name[] = "NaMe";
  char buffer[4];
  ULONG length = sizeof buffer;
  EXPECT_EQ(buffer, GmlStrParseValue(name, "name=abcdef", &length, buffer));
  EXPECT_STREQ("abc", buffer);  // cut to the buffer size less one
  EXPECT_EQ(4U, length);
  EXPECT_STREQ("name", name);  // the caller's name is folded

  // length is the buffer size going in and the value's size coming out, so it has to be set again
  // before another call.
  length = sizeof buffer;
  EXPECT_EQ(nullptr, GmlStrParseValue("other", "name=abcdef", &length, buffer));
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(0U, length);

  std::strcpy(buffer, "zz");
  length = 0;
  EXPECT_EQ(nullptr, GmlStrParseValue("name", "name=abcdef", &length, buffer));
  EXPECT_STREQ("zz", buffer);  // a buffer of length 0 is not touched
}

TEST(GmlStrParseValue, AllocatedValueIsCutAt32000AndOutOfMemoryIsNull) {
  // 40000 characters exceed the limit, which includes the terminator: 31999 characters and the
  // terminator make 32000.
  const std::string big = "v=" + std::string(40000, 'x');
  ULONG length = 0;
  MemPtr<char> value(GmlStrParseValue("v", big.c_str(), &length, nullptr));
  ASSERT_NE(nullptr, value.get());
  EXPECT_EQ(31999U, std::strlen(value.get()));
  EXPECT_EQ(32000U, length);

  LogCapture log(5);
  // This makes the allocation in the next call fail, and the 0 afterwards turns that off again.
  MemTestFailAfter(1);
  length = 9;
  EXPECT_EQ(nullptr, GmlStrParseValue("v", "v=1", &length, nullptr));
  MemTestFailAfter(0);
  EXPECT_EQ(0U, length);
  EXPECT_TRUE(log.Contains(5, "GmlStrParseValue"));
}

TEST(GmlStrChangeAttr, Table) {
  struct Case {
    const char* string;
    const char* name;
    const char* value;
    const char* out;
  };
  // A new value is written in quotes even where the old one had none. A null value removes the
  // attribute, while "" sets it empty. Removal takes the blank before the name along, so "a=1
  // b=2." without b is "a=1."; a has none before it, so removing a leaves " b=2.". A result that
  // sets a value ends in a full stop even if the string had none.
  const Case cases[] = {
      {"a=1 b=2.", "b", "z", "a=1 b='z'."},
      {"a=1 b=2.", "B", "z", "a=1 b='z'."},
      {"a=1 b=2.", "b", nullptr, "a=1."},
      {"a=1 b=2.", "c", "3", "a=1 b=2 c='3'."},
      {"a=1 b=2", "c", "3", "a=1 b=2 c='3'."},
      {"a=1 b=2.", "c", nullptr, "a=1 b=2."},
      {"a=1 b=2.", "a", nullptr, " b=2."},
      {"a=1", "a", "q", "a='q'."},
      {"a='x y' b=2.", "a", "it's", "a=\"it's\" b=2."},
      {":S a='x y' b=2.", "b", "", ":S a='x y' b=''."},
      {":S a='old' b=2.", "a", "new", ":S a='new' b=2."},
      {":S a='b=1' b=2.", "b", "9", ":S a='b=1' b='9'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.string) + " / " + c.name);
    const std::string before = c.string;
    // The changed string is a new allocation that the caller frees, and the original is left as it
    // was.
    MemPtr<char> out(GmlStrChangeAttr(c.name, c.string, c.value));
    ASSERT_NE(nullptr, out.get());
    EXPECT_STREQ(c.out, out.get());
    EXPECT_EQ(before, c.string);
  }
}

TEST(GmlStrChangeAttr, RefusesMissingAndMalformedNames) {
  LogCapture log(4);
  EXPECT_EQ(nullptr, GmlStrChangeAttr("", "a=1", "x"));
  // The cast gives the null the same pointer type as the literals in the other calls.
  EXPECT_EQ(nullptr, GmlStrChangeAttr(static_cast<const char*>(nullptr), "a=1", "x"));
  EXPECT_EQ(nullptr, GmlStrChangeAttr("a", "", "x"));
  // A blank or "=" in the name would smuggle in an attribute of its own.
  EXPECT_EQ(nullptr, GmlStrChangeAttr("x=1 pipeclass", "a=1", "EVIL"));
  EXPECT_TRUE(log.Contains(5, "GmlStrChangeAttr: invalid attribute name"));
}

TEST(GmlStrAddQuotes, ChoosesTheQuoteAndDoubles) {
  struct Case {
    const char* text;
    const char* out;
  };
  // Single quotes are used unless the text contains one; then double quotes are used and those
  // inside are doubled. The last text has 8 characters, two of them double quotes, so the result
  // has 12 and the size returned is 13.
  const Case cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "\"it's \"\"x\"\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ULONG size = 0;
    MemPtr<char> out(GmlStrAddQuotes(nullptr, c.text, &size));
    ASSERT_NE(nullptr, out.get());
    EXPECT_STREQ(c.out, out.get());
    EXPECT_EQ(std::strlen(c.out) + 1, size);
  }
}

TEST(GmlStrAddQuotes, CallersBufferIsNeverOverrun) {
  struct Case {
    const char* text;
    ULONG size;
    const char* out;
  };
  // Two quotes and the terminator take 3 bytes, so size 5 leaves two for text. In the third row
  // "a" takes one of them, and the doubled quote needs two, so it is left out; size 6 has room for
  // it.
  const Case cases[] = {
      {"abcdef", 5, "'ab'"},
      {"abcdef", 3, "''"},
      {"a\"b'", 5, "\"a\""},  // the doubled quote is not split
      {"a\"b'", 6, "\"a\"\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    ULONG size = c.size;
    EXPECT_EQ(buffer, GmlStrAddQuotes(buffer, c.text, &size));
    EXPECT_STREQ(c.out, buffer);
    EXPECT_EQ('#', buffer[c.size]);
  }
  // Even an empty result needs 3 bytes, so a buffer of 2 gives null rather than a cut value.
  char small[2];
  ULONG size = sizeof small;
  EXPECT_EQ(nullptr, GmlStrAddQuotes(small, "x", &size));
}

TEST(GmlStrAddQuotes, OutOfMemory) {
  MemTestFailAfter(1);
  ULONG size = 99;
  EXPECT_EQ(nullptr, GmlStrAddQuotes(nullptr, "x", &size));
  MemTestFailAfter(0);
  EXPECT_EQ(0U, size);
}

TEST(GmlStrStripQuotes, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Quotes are undoubled only if they match the opening one, so "a''b" in double quotes keeps
  // both. In 'a''' the first two quotes after the a give one and the third closes the value. Text
  // behind the closing quote is dropped, as the y in "x"y.
  const Case cases[] = {
      {"''", ""},    {"'ab'", "ab"}, {"'it''s'", "it's"}, {"ab", "ab"},    {"'", ""},
      {"'ab", "ab"}, {"'a''", "a"},  {"'a'''", "a'"},     {"\"x\"y", "x"}, {"\"a''b\"", "a''b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    EXPECT_EQ(text.data(), GmlStrStripQuotes(text.data()));
    // The stripping is done in place and text.size() still has the old length, so the comparison
    // goes by the terminator.
    EXPECT_STREQ(c.out, text.c_str());
  }
  EXPECT_EQ(nullptr, GmlStrStripQuotes(nullptr));
}

// The bytes GmlStrWriteTag writes for a tag.
std::string Written(const char* tag, ULONG nameColumn, ULONG valueColumn, ULONG* rc) {
  TempDir dir;
  const std::string path = dir.File("out.pro");
  FILEHANDLE f = FileOpen(path.c_str(), "w");
  *rc = GmlStrWriteTag(f, tag, nameColumn, valueColumn);
  (void)FileClose(f);
  // The file is read after FileClose, so that everything written is in it, and before dir goes out
  // of scope.
  return testutil::ReadFileText(path);
}

TEST(GmlStrWriteTag, AlignsNamesAndValues) {
  struct Case {
    const char* tag;
    std::string out;
  };
  // These 15 blanks indent a continued line to the name column. On the first line ":SESSION" has 8
  // characters and 7 blanks follow; "name" and 13 blanks then make 17 more, which puts "=" at
  // column 32. A name without a value gets no "=", and the full stop has a line of its own once
  // there are attributes.
  const std::string b15(15, ' ');
  const Case cases[] = {
      {":SESSION name='Local' server=H1.",
       ":SESSION" + std::string(7, ' ') + "name" + std::string(13, ' ') + "= 'Local'\n" + b15 +
           "server" + std::string(11, ' ') + "= H1\n" + b15 + ".\n"},
      {":PROVIDER.", ":PROVIDER.\n"},
      {":A x='it''s' flag y=2.", ":A" + std::string(13, ' ') + "x" + std::string(16, ' ') +
                                     "= 'it''s'\n" + b15 + "flag\n" + b15 + "y" +
                                     std::string(16, ' ') + "= 2\n" + b15 + ".\n"},
      // A tag name past the name column: one blank, fewer blanks before "=".
      {":AVERYLONGTAGNAME17 x=1.",
       ":AVERYLONGTAGNAME17 x" + std::string(16 - 3, ' ') + "= 1\n" + b15 + ".\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ULONG rc = 9;
    EXPECT_EQ(c.out, Written(c.tag, 15, 32, &rc));
    EXPECT_RC(0, rc);
  }
  ULONG rc = 9;
  // A null tag writes nothing and still counts as success.
  EXPECT_EQ("", Written(nullptr, 15, 32, &rc));
  EXPECT_RC(0, rc);
}

TEST(GmlStrWriteTag, WrittenTagReadsBackTheSame) {
  // The tag is already in normalised form, so the round trip can be compared exactly. The reader
  // joins the lines and GmlStrNormalize removes the column padding, while the two blanks inside
  // the quoted name must survive.
  const char* tag =
      ":SESSION name='Local  mail' transient password=\"it's \"\"x\"\"\" retrycount=5.";
  ULONG rc = 0;
  const std::string text = Written(tag, 15, 32, &rc);
  ASSERT_RC(0, rc);
  TagFile f(text);
  char buffer[256];
  ASSERT_RC(0, GmlStrGetNextTag(f.handle(), sizeof buffer, buffer));
  EXPECT_EQ(TRUE, GmlStrNormalize(buffer, sizeof buffer));
  EXPECT_STREQ(tag, buffer);
}

TEST(GmlStrWriteTag, FailedWriteIsReported) {
  TempDir dir;
  const std::string path = dir.File("ro.pro");
  // The file has to exist first because it is opened for reading below, which is what makes the
  // write fail.
  std::ofstream(path) << "x";
  LogCapture log(5);
  FILEHANDLE f = FileOpen(path.c_str(), "r");
  EXPECT_NE(0U, GmlStrWriteTag(f, ":A x=1.", 15, 32));
  (void)FileClose(f);
  EXPECT_TRUE(log.Contains(5, "GmlStrWriteTag"));
}

TEST(GmlStrStripSpaces, BlanksAndTabs) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Blanks and tabs are stripped at both ends, but a line end is not: "\tx\n" becomes "x\n".
  const Case cases[] = {
      {"  \t a b \t ", "a b"}, {"   ", ""}, {"", ""}, {"x", "x"}, {"\tx\n", "x\n"}};
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_STREQ(c.out, GmlStrStripSpaces(text.data()));
  }
  LogCapture log(4);
  EXPECT_EQ(nullptr, GmlStrStripSpaces(nullptr));
  EXPECT_EQ("GmlStrStripSpaces: Input String 'psz' missing", LogCapture::Message(log.Last()));
  EXPECT_EQ(4U, log.lines().back().severity);
}

TEST(GmlStrnAddChar, AppendsBelowTheMaximum) {
  char buffer[4] = "ab";
  // The maximum of 3 counts characters without the terminator, so it suits a buffer of 4. The
  // result points at the terminator, both after an append and when the string is already full.
  EXPECT_EQ(buffer + 3, GmlStrnAddChar(buffer, 'c', 3));
  EXPECT_STREQ("abc", buffer);
  EXPECT_EQ(buffer + 3, GmlStrnAddChar(buffer, 'd', 3));
  EXPECT_STREQ("abc", buffer);
}

TEST(GmlStrMaxCat, AppendsWhatFits) {
  struct Case {
    const char* start;
    const char* text;
    ULONG size;
    const char* out;
  };
  // Here the size is that of the whole buffer, terminator included, unlike the maximum of
  // GmlStrnAddChar: size 6 holds 5 characters, so "abc" takes just "de". A null text appends
  // nothing.
  const Case cases[] = {
      {"abc", "defgh", 6, "abcde"}, {"abc", "d", 6, "abcd"},  {"abcde", "x", 6, "abcde"},
      {"", "xyz", 1, ""},           {"ab", nullptr, 6, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    std::strcpy(buffer, c.start);
    EXPECT_EQ(buffer, GmlStrMaxCat(buffer, c.text, c.size));
    EXPECT_STREQ(c.out, buffer);
    EXPECT_EQ('#', buffer[c.size]);
  }
  // A buffer without a terminator gets one in its last byte.
  char full[4] = {'a', 'b', 'c', 'd'};
  GmlStrMaxCat(full, "x", sizeof full);
  EXPECT_STREQ("abc", full);
}

TEST(GmlStrEncrypt, TextModeMovesPrintablesOnly) {
  // With the offset 32 a blank in the key moves nothing and "!" moves by one.
  char text[] = "az~\x7f\x01\xe9";
  // Characters 32 to 127 move within their own range, and 127 wraps round to 32. So "~" becomes
  // 0x7f and 0x7f becomes a blank, while 0x01 and 0xe9 stay.
  EXPECT_RC(0, GmlStrEncrypt(text, "!", 0, FALSE));
  EXPECT_STREQ("b{\x7f \x01\xe9", text);
  // The key advances over unchanged characters too.
  char two[] =
      "\x01"
      "a";
  // "!" moves by 1 and is used up on the unchanged 0x01; the second key character moves by 2 and
  // turns "a" into "c".
  EXPECT_RC(0, GmlStrEncrypt(two, "!\"", 0, FALSE));
  EXPECT_STREQ(
      "\x01"
      "c",
      two);
}

TEST(GmlStrEncrypt, DecryptRestoresEveryText) {
  std::string all;
  // The bytes start at 1 because text mode is called with length 0 and goes by the terminator.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  const char* keys[] = {"k", "secret key", "\x01\xff\x7f", " "};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    std::string text = all;
    ASSERT_RC(0, GmlStrEncrypt(text.data(), key, 0, FALSE));
    // Text mode must keep characters inside or outside the range 32 to 127. Decryption then skips
    // the same positions, stays in step with the key and meets no new terminator.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto before = static_cast<unsigned char>(all[i]);
      const auto after = static_cast<unsigned char>(text[i]);
      if (before < 32 || before > 127)
        EXPECT_EQ(before, after);
      else
        EXPECT_TRUE(after >= 32 && after <= 127);
    }
    ASSERT_RC(0, GmlStrDecrypt(text.data(), key, 0, FALSE));
    EXPECT_EQ(all, text);

    // With TRUE the length passed counts, not the terminator: the zero byte and "tail" bring the
    // 255 bytes to 260, and all of them must come back.
    std::string bytes = all + std::string(1, '\0') + "tail";
    const std::string original = bytes;
    ASSERT_RC(0, GmlStrEncrypt(bytes.data(), key, static_cast<ULONG>(bytes.size()), TRUE));
    ASSERT_RC(0, GmlStrDecrypt(bytes.data(), key, static_cast<ULONG>(bytes.size()), TRUE));
    EXPECT_EQ(original, bytes);
  }
}

TEST(GmlStrEncrypt, MissingTextOrKey) {
  char text[] = "abc";
  EXPECT_RC(1, GmlStrEncrypt(nullptr, "k", 0, FALSE));
  EXPECT_RC(1, GmlStrEncrypt(text, nullptr, 0, FALSE));
  // An empty key is refused like a missing one, and the text stays unchanged in either case.
  EXPECT_RC(1, GmlStrDecrypt(text, "", 0, TRUE));
  EXPECT_STREQ("abc", text);
}

TEST(GmlStrHidePasswords, BlanksEveryPasswordValueAndNothingElse) {
  // The whole name has to match, in any case, so mypassword and passwords keep their values, and a
  // name without a value is left alone. A full stop inside an unquoted value is hidden with it,
  // although GmlStrParseValue would end the value there; the one that ends the tag stays.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // One fixed text, which shows neither the length nor the quoting.
      {"password=hush x=1", "password='********' x=1"},
      {":S PASSWORD = 'a b' Password=\"c\"", ":S PASSWORD = '********' Password='********'"},
      {"password='it''s' x=2", "password='********' x=2"},
      {":S password=a-rather-long-secret.", ":S password='********'."},
      {"password=se.cret x=1", "password='********' x=1"},
      {"password=x password=y", "password='********' password='********'"},
      {"mypassword=seen passwords=seen", "mypassword=seen passwords=seen"},
      {"password", "password"},
      {"password=", "password="},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The masked text is a new string owned by the caller, so the input can go on being used with
    // its real value.
    MemPtr<char> out(GmlStrHidePasswords(c.in));
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ(c.out, out.get());
  }
  EXPECT_EQ(nullptr, GmlStrHidePasswords(nullptr));
}

}  // namespace
