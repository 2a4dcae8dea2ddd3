// QLBASE - base library of the Quillon mail system.
//
// The three pair classes, AVP, AVPSTR and AVPULONG, side by side: they share
// the name part of their pipe forms, copies and dumps.
#include "qlbase/object/avp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qlbase/object/avpstr.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/object/startup.h"
#include "testutil/objstream.h"
#include "testutil/testpipes.h"
#include "testutil/testutil.h"

using testutil::Bytes;
using testutil::LogCapture;

namespace {

// A dump without its first line, which holds the address.
std::string DumpBody(SOMObject* obj) {
  // Two objects with equal contents still differ in the address on the first line. What is
  // returned starts with the newline that ends that line.
  const std::string dump = testutil::DumpOf(obj);
  return dump.substr(dump.find('\n'));
}

// AvpCreate makes an object of the class whose class object it is called on, so the result can be
// a derived pair although the return type is AVP.
TEST(Avp, CreateBuildsTheClassItIsCalledOn) {
  ObjPtr<AVP> plain(AVP::ClassObject()->AvpCreate("name"));
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(AVP::ClassObject(), plain->somGetClass());
  EXPECT_STREQ("name", plain->AvpQueryAttr());
  // Inherited by the value classes' metaclasses: a pair of that class, no value.
  ObjPtr<AVP> str(AVPSTR::ClassObject()->AvpCreate("s"));
  ASSERT_NE(nullptr, str);
  EXPECT_EQ(AVPSTR::ClassObject(), str->somGetClass());
  // The cast is valid because the class was checked just before. AvpCreate knows nothing of
  // values, so the value stays null.
  EXPECT_EQ(nullptr, static_cast<AVPSTR*>(str.get())->AvpStrQueryValue());
  // A null name is legal: it gives a nameless pair, not a failed creation.
  ObjPtr<AVP> nameless(AVP::ClassObject()->AvpCreate(nullptr));
  ASSERT_NE(nullptr, nameless);
  EXPECT_EQ(nullptr, nameless->AvpQueryAttr());
}

TEST(Avp, TextsAreThePairsOwnCopies) {
  char name[] = "name";
  char value[] = "value";
  ObjPtr<AVPSTR> pair(AVPSTR::ClassObject()->AvpStrCreate(name, value));
  ASSERT_NE(nullptr, pair);
  // The replacement texts are as long as the originals, so they fit the arrays. A pair that kept
  // the pointers would now show them.
  std::strcpy(name, "xxxx");
  std::strcpy(value, "yyyyy");
  EXPECT_STREQ("name", pair->AvpQueryAttr());
  EXPECT_STREQ("value", pair->AvpStrQueryValue());
  // Initializing a pair again replaces both texts and returns the pair itself. The null value
  // clears "value" and does not mean "leave as it is".
  EXPECT_EQ(pair.get(), pair->AvpStrInitialize("n2", nullptr));
  EXPECT_STREQ("n2", pair->AvpQueryAttr());
  EXPECT_EQ(nullptr, pair->AvpStrQueryValue());
  // The method inherited from AVP touches the name alone.
  EXPECT_EQ(pair.get(), pair->AvpInitialize(nullptr));
  EXPECT_EQ(nullptr, pair->AvpQueryAttr());
}

TEST(Avp, SettersAcceptThePairsOwnText) {
  ObjPtr<AVPSTR> pair(AVPSTR::ClassObject()->AvpStrCreate("attribute", "a value"));
  ASSERT_NE(nullptr, pair);
  // Source and destination are the same text here, so the setter has to take its copy before it
  // gives up the old one.
  EXPECT_RC(0, pair->AvpStrSetValue(pair->AvpStrQueryValue()));
  EXPECT_STREQ("a value", pair->AvpStrQueryValue());
  EXPECT_RC(0, pair->AvpSetAttr(pair->AvpQueryAttr()));
  EXPECT_STREQ("attribute", pair->AvpQueryAttr());
  // Both arguments point into the pair itself. Setting the name must not disturb the value text
  // that is still waiting to be copied.
  EXPECT_EQ(pair.get(), pair->AvpStrInitialize(pair->AvpQueryAttr(), pair->AvpStrQueryValue()));
  EXPECT_STREQ("attribute", pair->AvpQueryAttr());
  EXPECT_STREQ("a value", pair->AvpStrQueryValue());
}

TEST(Avp, OutOfMemoryKeepsTheOldText) {
  ObjPtr<AVPSTR> pair(AVPSTR::ClassObject()->AvpStrCreate("old", "old value"));
  LogCapture log;
  // Three times the inline size cannot lie inside the pair, so the setters are forced to allocate.
  // A short text would need no memory and the failure would never show.
  const std::string longer(3 * MemSmallText::kInline, 'n');
  // Makes the setter's allocation fail. It is armed anew for the second setter and turned off with
  // 0 before the results are looked at.
  MemTestFailAfter(1);
  EXPECT_RC(ERROR_NOT_ENOUGH_MEMORY, pair->AvpStrSetValue(longer.c_str()));
  MemTestFailAfter(1);
  EXPECT_RC(ERROR_NOT_ENOUGH_MEMORY, pair->AvpSetAttr(longer.c_str()));
  MemTestFailAfter(0);
  // A failed setter changes nothing: the old text is released only once the new copy exists.
  EXPECT_STREQ("old", pair->AvpQueryAttr());
  EXPECT_STREQ("old value", pair->AvpStrQueryValue());
  EXPECT_TRUE(log.Contains(5, "AvpStrSetValue: "));
  EXPECT_TRUE(log.Contains(5, "AvpSetAttr: "));
}

// A text too long to lie inside its pair: copying it takes memory.
const std::string kLong(3 * MemSmallText::kInline, 'L');

// Each creator has to report a text it cannot copy by returning null, and must not leave the
// half-built pair behind.
TEST(Avp, CreateFailsWhenTheTextsCannotBeCopied) {
  struct Case {
    const char* message;
    // Lambdas without captures convert to this plain function pointer only if their return type is
    // exactly AVP*. Those that create derived pairs therefore state it.
    AVP* (*create)();
  };
  // In the AVPSTR row the name is null and the value is long, so there it is the value's copy that
  // fails. In the other two it is the name's.
  const Case cases[] = {
      {"AvpCreate: Could not create object",
       [] { return AVP::ClassObject()->AvpCreate(kLong.c_str()); }},
      {"AvpStrCreate: Could not create object",
       []() -> AVP* { return AVPSTR::ClassObject()->AvpStrCreate(nullptr, kLong.c_str()); }},
      {"AvpUlongCreate: Could not create object",
       []() -> AVP* { return AVPULONG::ClassObject()->AvpUlongCreate(kLong.c_str(), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Counted before the attempt. An equal count afterwards proves that the object made before its
    // text failed was freed again.
    const ULONG before = ObjModelQueryLiveCount();
    LogCapture log;
    MemTestFailAfter(1);
    EXPECT_EQ(nullptr, c.create());
    // Turned off at once, so that the checks below run with memory working normally.
    MemTestFailAfter(0);
    EXPECT_EQ(before, ObjModelQueryLiveCount());
    EXPECT_TRUE(log.Contains(5, c.message)) << log.Last();
  }
}

TEST(Avp, UlongValue) {
  ObjPtr<AVPULONG> pair(AVPULONG::ClassObject()->AvpUlongCreate("n", 7));
  ASSERT_NE(nullptr, pair);
  EXPECT_EQ(7U, pair->AvpUlongQueryValue());
  // The largest 32-bit value must come back unchanged, without being taken for a sign or an error.
  EXPECT_RC(0, pair->AvpUlongSetValue(0xFFFFFFFF));
  EXPECT_EQ(0xFFFFFFFFU, pair->AvpUlongQueryValue());
  EXPECT_EQ(pair.get(), pair->AvpUlongInitialize("m", 3));
  EXPECT_STREQ("m", pair->AvpQueryAttr());
  EXPECT_EQ(3U, pair->AvpUlongQueryValue());
}

// The pipe form of each pair class, and that each reads back as it was.
TEST(Avp, PipeFormsAndRoundTrips) {
  struct Case {
    const char* what;
    ObjPtr<AVP> pair;
    // Four bytes for the readonly flag come first. A text takes four bytes of length, four of code
    // page and its characters with the closing zero: "x" takes 4 + 4 + 2 = 10 and an empty text 4
    // + 4 + 1 = 9. A null text is the length alone, 4 bytes. So x=y takes 4 + 10 + 10 = 24, and a
    // number adds 4 bytes: 4 + 10 + 4 = 18.
    std::size_t size;  // of the pipe form
    USHORT type;
  };
  Case cases[] = {
      {"AVP x", ObjPtr<AVP>(AVP::ClassObject()->AvpCreate("x")), 4 + 10, OBJTYPE_AVP},
      {"AVP nameless", ObjPtr<AVP>(AVP::ClassObject()->AvpCreate(nullptr)), 4 + 4, OBJTYPE_AVP},
      {"AVPSTR x=y", ObjPtr<AVP>(AVPSTR::ClassObject()->AvpStrCreate("x", "y")), 24,
       OBJTYPE_AVPSTR},
      {"AVPSTR x=NULL", ObjPtr<AVP>(AVPSTR::ClassObject()->AvpStrCreate("x", nullptr)), 4 + 10 + 4,
       OBJTYPE_AVPSTR},
      {"AVPSTR x=''", ObjPtr<AVP>(AVPSTR::ClassObject()->AvpStrCreate("x", "")), 4 + 10 + 9,
       OBJTYPE_AVPSTR},
      {"AVPULONG x=7", ObjPtr<AVP>(AVPULONG::ClassObject()->AvpUlongCreate("x", 7)), 18,
       OBJTYPE_AVPULONG},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(nullptr, c.pair);
    // The flag is set because a new object has it off; only a flag that is on can show that it
    // travelled.
    c.pair->ObjSetReadonly(TRUE);
    EXPECT_EQ(c.type, c.pair->ObjQueryObjType());
    EXPECT_EQ(c.size, testutil::PipeForm(c.pair.get()).size());
    testutil::RecordReader in(testutil::TypedRecords({c.pair.get()}));
    auto r = in.Next();
    ASSERT_NE(nullptr, r.object);
    EXPECT_EQ(ObjReadStatus::kOk, r.status);
    // The reader chose the class from the type in front of the form. The casts below rely on this
    // check.
    ASSERT_EQ(c.pair->somGetClass(), r.object->somGetClass());
    auto* back = static_cast<AVP*>(r.object.get());
    EXPECT_EQ(TRUE, back->ObjQueryReadonly());
    // The dump bodies can be compared as a whole because neither pair is in a list, so the links
    // print as null in both.
    EXPECT_EQ(DumpBody(c.pair.get()), DumpBody(back));
    EXPECT_STREQ(c.pair->AvpQueryAttr(), back->AvpQueryAttr());
    // The values are compared directly too, each after the type has shown which class the cast may
    // use.
    if (c.type == OBJTYPE_AVPSTR) {
      EXPECT_STREQ(static_cast<AVPSTR*>(c.pair.get())->AvpStrQueryValue(),
                   static_cast<AVPSTR*>(back)->AvpStrQueryValue());
    }
    if (c.type == OBJTYPE_AVPULONG) {
      EXPECT_EQ(7U, static_cast<AVPULONG*>(back)->AvpUlongQueryValue());
    }
  }
}

TEST(Avp, StrWireBytes) {
  ObjPtr<AVPSTR> pair(AVPSTR::ClassObject()->AvpStrCreate("x", "y"));
  // The code page is not the same in every process, so its bytes are put in at run time, high byte
  // first: 0x0352 would give "03 52".
  const std::string cp = testutil::Format("%02X %02X", (ulCp >> 8) & 0xFF, ulCp & 0xFF);
  // In order: the readonly flag in four bytes, then for each text the length 2 (one character and
  // the closing zero), the code page in four bytes, and the characters. 78 is "x" and 79 is "y".
  EXPECT_EQ("00 00 00 00 00 00 00 02 00 00 " + cp + " 78 00 00 00 00 02 00 00 " + cp + " 79 00",
            testutil::ToHex(testutil::PipeForm(pair.get())));
}

TEST(Avp, ReadReplacesTheTextsThePairHad) {
  ObjPtr<AVPSTR> source(AVPSTR::ClassObject()->AvpStrCreate("new", nullptr));
  // This is the bare form without a leading type, as the object that reads it exists already.
  const Bytes bytes = testutil::PipeForm(source.get());
  ObjPtr<AVPSTR> pair(AVPSTR::ClassObject()->AvpStrCreate("old", "old value"));
  testutil::RecordReader in(bytes);
  ULONG mode = 0;
  EXPECT_RC(0, pair->ObjReadFromPipe(in.pipe(), &mode));
  EXPECT_STREQ("new", pair->AvpQueryAttr());
  // The null value in the form has to clear the old one. Keeping "old value" would pair it with a
  // name it never belonged to.
  EXPECT_EQ(nullptr, pair->AvpStrQueryValue());
}

TEST(Avp, CutRecordKeepsWhatWasRead) {
  ObjPtr<AVPSTR> source(AVPSTR::ClassObject()->AvpStrCreate("name", "value"));
  Bytes bytes = testutil::TypedRecords({source.get()});
  // The value's text is the last thing in the record, six bytes with its closing zero. Three of
  // them are missing, while the name before it is complete.
  bytes.resize(bytes.size() - 3);
  testutil::RecordReader in(bytes);
  auto r = in.Next();
  // The object is handed back although the read failed, and the caller owns it. The status and the
  // code tell that it is not complete.
  ASSERT_NE(nullptr, r.object);
  EXPECT_EQ(ObjReadStatus::kIncomplete, r.status);
  EXPECT_RC(ERROR_HANDLE_EOF, r.rc);
  EXPECT_STREQ("name", static_cast<AVPSTR*>(r.object.get())->AvpQueryAttr());
  // A text that came only in part is not kept: the value is null, not "val".
  EXPECT_EQ(nullptr, static_cast<AVPSTR*>(r.object.get())->AvpStrQueryValue());
}

TEST(Avp, WriteStopsAtTheFirstFailure) {
  ObjPtr<AVPSTR> pair(AVPSTR::ClassObject()->AvpStrCreate("name", "value"));
  ObjPtr<TRICKLEPIPE> pipe(ObjNew<TRICKLEPIPE>());
  // The first four bytes hold the readonly flag, so the limit falls two bytes into the length of
  // the name. The pipe's own code must come back unchanged, and nothing more may be written.
  pipe->SetWriteLimit(6, ERROR_HANDLE_EOF);
  EXPECT_RC(ERROR_HANDLE_EOF, pair->ObjWriteToPipe(pipe.get(), 0));
  EXPECT_EQ(6U, pipe->output().size());
}

TEST(Avp, CopiesCarryNameAndValue) {
  ObjPtr<AVPSTR> str(AVPSTR::ClassObject()->AvpStrCreate("s", "text"));
  ObjPtr<AVPULONG> num(AVPULONG::ClassObject()->AvpUlongCreate("n", 42));
  // FALSE here and TRUE for the number below: both settings carry the name and the value.
  ObjPtr<AVPSTR> strCopy(static_cast<AVPSTR*>(str->ObjMemoryCopy(FALSE, nullptr)));
  ASSERT_NE(nullptr, strCopy);
  EXPECT_EQ(AVPSTR::ClassObject(), strCopy->somGetClass());
  EXPECT_STREQ("s", strCopy->AvpQueryAttr());
  EXPECT_STREQ("text", strCopy->AvpStrQueryValue());
  // Equal text at another address, so either pair can be changed or freed without the other.
  EXPECT_NE(str->AvpStrQueryValue(), strCopy->AvpStrQueryValue());
  ObjPtr<AVPULONG> numCopy(static_cast<AVPULONG*>(num->ObjMemoryCopy(TRUE, nullptr)));
  ASSERT_NE(nullptr, numCopy);
  EXPECT_STREQ("n", numCopy->AvpQueryAttr());
  EXPECT_EQ(42U, numCopy->AvpUlongQueryValue());
  // Into a target: the target's texts are replaced.
  ObjPtr<AVPSTR> target(AVPSTR::ClassObject()->AvpStrCreate("t", "old"));
  // With a target given, no new object is made and the target itself is returned.
  EXPECT_EQ(target.get(), str->ObjMemoryCopy(TRUE, target.get()));
  EXPECT_STREQ("s", target->AvpQueryAttr());
  EXPECT_STREQ("text", target->AvpStrQueryValue());
  // A copy that runs out of memory is no copy at all.
  ObjPtr<AVPSTR> big(AVPSTR::ClassObject()->AvpStrCreate("s", std::string(200, 'b').c_str()));
  // Taken while the source already exists, so the count can differ only by what the failed copy
  // leaves behind.
  const ULONG before = ObjModelQueryLiveCount();
  LogCapture log;
  MemTestFailAfter(1);
  // A text of 200 characters needs memory of its own. When that fails, the object made for the
  // copy is freed and the caller gets null, never a pair with its value missing.
  EXPECT_EQ(nullptr, big->ObjMemoryCopy(TRUE, nullptr));
  MemTestFailAfter(0);
  EXPECT_EQ(before, ObjModelQueryLiveCount());
}

TEST(Avp, Dumps) {
  ObjPtr<AVP> plain(AVP::ClassObject()->AvpCreate(nullptr));
  ObjPtr<AVPSTR> str(AVPSTR::ClassObject()->AvpStrCreate("name", nullptr));
  ObjPtr<AVPULONG> num(AVPULONG::ClassObject()->AvpUlongCreate("n", 0x1F));
  // Each class adds its own section after the inherited ones, so a plain pair ends with the AVP
  // part. Level 1 puts two more spaces before every line.
  EXPECT_EQ(testutil::Format("  { AVP: %p\n"
                             "    //--- LISTITEM instance data:\n"
                             "    pliNext: (nil)\n"
                             "    pliPrev: (nil)\n"
                             "    //--- AVP instance data:\n"
                             "    Attribute: (null)\n"
                             "  }\n",
                             static_cast<void*>(plain.get())),
            testutil::DumpOf(plain.get(), 1));
  EXPECT_EQ(testutil::Format("{ AVPSTR: %p\n"
                             "  //--- LISTITEM instance data:\n"
                             "  pliNext: (nil)\n"
                             "  pliPrev: (nil)\n"
                             "  //--- AVP instance data:\n"
                             "  Attribute: name\n"
                             "  //--- AVPSTR instance data:\n"
                             "  Value    : (null)\n"
                             "}\n",
                             static_cast<void*>(str.get())),
            testutil::DumpOf(str.get()));
  // The number is printed in hexadecimal without a prefix: 0x1F shows as 1F.
  EXPECT_EQ(testutil::Format("{ AVPULONG: %p\n"
                             "  //--- LISTITEM instance data:\n"
                             "  pliNext: (nil)\n"
                             "  pliPrev: (nil)\n"
                             "  //--- AVP instance data:\n"
                             "  Attribute: n\n"
                             "  //--- AVPULONG instance data:\n"
                             "  Value    : 1F\n"
                             "}\n",
                             static_cast<void*>(num.get())),
            testutil::DumpOf(num.get()));
}

// A session's parameters or a profile entry hold the user's password: the
// dump shows it as asterisks, and everything else as it is.
TEST(AvpStr, DumpHidesPasswordValues) {
  // The password contains a doubled quote, which stands for one quote inside the text. The hiding
  // must run on to the real closing quote; stopping at the first inner one would leave "s me"
  // readable.
  ObjPtr<AVPSTR> pair(AVPSTR::ClassObject()->AvpStrCreate(
      "SESSION", ":SESSION name=Inbox password='it''s me' userid=joe"));
  const std::string dump = testutil::DumpOf(pair.get());
  // The text before and after the password must be intact, which shows that the end of the quoted
  // part was found correctly.
  EXPECT_NE(std::string::npos,
            dump.find("Value    : :SESSION name=Inbox password='********' userid=joe\n"))
      << dump;
  // Only the dump is masked. The stored value keeps the password, since the pair's users still
  // need it.
  EXPECT_STREQ(":SESSION name=Inbox password='it''s me' userid=joe", pair->AvpStrQueryValue());
}

}  // namespace
