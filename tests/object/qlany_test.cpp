// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/qlany.h"

#include <gtest/gtest.h>

#include <string>

#include "qlbase/object/list.h"
#include "qlbase/pipe/pipemem.h"
#include "testutil/testutil.h"

using testutil::Hex;
using testutil::ToHex;

namespace {

// Writes objects as typed records into a memory pipe and hands the bytes out.
struct Stream {
  ObjPtr<PIPEMEM> pipe{ObjNew<PIPEMEM>()};
  // The type code has to come first, as the reader picks the class by it. ASSERT_RC leaves only
  // this function when it fails; the calling test goes on.
  void Put(QLANY* obj) {
    ASSERT_RC(0, obj->ObjWriteTypeToPipe(pipe.get()));
    ASSERT_RC(0, obj->ObjWriteToPipe(pipe.get(), 0));
  }
  std::vector<unsigned char> Take() {
    void* block = nullptr;
    ULONG size = 0;
    (void)pipe->PipeMemGetWriteBuffer(&block, &size);
    MemPtr<unsigned char> owned(static_cast<unsigned char*>(block));
    // The vector is filled with a copy before MemPtr frees the block, so the bytes outlive it.
    return {owned.get(), owned.get() + size};
  }
};

// Reads typed records from bytes.
struct Reader {
  // The pipe is pointed at the buffer of the bytes member, which has to stay unchanged while the
  // pipe reads. Both members are already built when this body runs.
  explicit Reader(std::vector<unsigned char> b) : bytes(std::move(b)) {
    (void)pipe->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  }
  // Passes on the object and, if wanted, the status. The return code and the type are dropped, so
  // a test that needs them calls ObjReadObjectFromPipeEx itself.
  ObjPtr<QLANY> Next(ObjReadStatus* status = nullptr) {
    ULONG mode = 0, rc = 0;
    USHORT type = 0;
    ObjReadStatus s{};
    ObjPtr<QLANY> obj(
        QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe.get(), &mode, &s, &rc, &type));
    if (status) *status = s;
    return obj;
  }
  // The pipe's read position is an address within bytes, so the difference to the start is the
  // number of bytes taken.
  ULONG Consumed() const { return static_cast<ULONG>(pipe->_get_pNextRead() - bytes.data()); }
  std::vector<unsigned char> bytes;
  ObjPtr<PIPEMEM> pipe{ObjNew<PIPEMEM>()};
};

TEST(Qlany, FreshObjectAnswersItsBasics) {
  ObjPtr<QLANY> obj(ObjNew<QLANY>());
  EXPECT_EQ(OBJTYPE_QLANY, obj->ObjQueryObjType());
  EXPECT_EQ(0U, obj->ObjQueryClientID());
  EXPECT_EQ(FALSE, obj->ObjQueryReadonly());
  // The setter returns the value it replaces, here the 0 of a fresh object.
  EXPECT_EQ(0U, obj->ObjSetClientID(77));
  EXPECT_EQ(77U, obj->ObjQueryClientID());
}

TEST(Qlany, ReadonlyFlagLogsWhenSet) {
  testutil::LogCapture log;
  ObjPtr<QLANY> obj(ObjNew<QLANY>());
  EXPECT_EQ(FALSE, obj->ObjSetReadonly(TRUE));
  // The return value is the former flag. Setting a flag that is already set logs again, which is
  // why two lines are expected.
  EXPECT_EQ(TRUE, obj->ObjSetReadonly(TRUE));
  ASSERT_EQ(2U, log.lines().size());
  char expected[96];
  std::snprintf(expected, sizeof expected, "ObjSetReadonly: Object %p (type 1) is readonly",
                static_cast<void*>(obj.get()));
  EXPECT_EQ(expected, testutil::LogCapture::Message(log.Last()));
  EXPECT_EQ(3U, log.lines()[1].severity);
  EXPECT_EQ(TRUE, obj->ObjSetReadonly(FALSE));
  EXPECT_EQ(2U, log.lines().size());  // clearing writes nothing
}

TEST(Qlany, TypedRecordRoundTripIsSixBytes) {
  for (BOOL flag : {FALSE, TRUE}) {
    SCOPED_TRACE(flag);
    ObjPtr<QLANY> obj(ObjNew<QLANY>());
    // A client ID other than zero is needed to show that it is missing from the bytes and comes
    // back as 0.
    obj->ObjSetClientID(9);
    obj->ObjSetReadonly(flag);
    Stream out;
    out.Put(obj.get());
    const auto bytes = out.Take();
    EXPECT_EQ(flag ? "00 01 00 00 00 01" : "00 01 00 00 00 00", ToHex(bytes));
    Reader in(bytes);
    ObjReadStatus status{};
    ObjPtr<QLANY> back = in.Next(&status);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(ObjReadStatus::kOk, status);
    EXPECT_NE(obj.get(), back.get());
    EXPECT_EQ(QLANY::ClassObject(), back->somGetClass());
    EXPECT_EQ(flag, back->ObjQueryReadonly());
    EXPECT_EQ(0U, back->ObjQueryClientID());  // the client ID never travels
  }
}

TEST(Qlany, ReaderCodesWithoutClassConsumeOnlyTheCode) {
  // 0, RING (20), a mail-engine code without an engine (11), and unknown codes.
  struct Case {
    const char* rec;
    const char* says;
  };
  // The first two bytes are the code: 0x14 is 20, 0x0B is 11, and 0x16 is 22, one past the last
  // code that has a name. The four zero bytes behind it would be the root part.
  const Case cases[] = {
      {"00 00 00 00 00 00", "no class for type code 0 (OBJTYPE_UNKNOWN)"},
      {"00 14 00 00 00 00", "no class for type code 20 (OBJTYPE_RING)"},
      {"00 0B 00 00 00 00", "no mail engine for type code 11 (OBJTYPE_USER)"},
      {"00 16 00 00 00 00", "no class for type code 22 (unknown)"},
      {"FF FF 00 00 00 00", "no class for type code 65535 (unknown)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rec);
    testutil::LogCapture log;
    Reader in(Hex(c.rec));
    ObjReadStatus status{};
    EXPECT_EQ(nullptr, in.Next(&status));
    EXPECT_EQ(ObjReadStatus::kNoClass, status);
    // Without a class, nothing can tell how long the record is, so the pipe is left right behind
    // the two-byte code.
    EXPECT_EQ(2U, in.Consumed());
    EXPECT_TRUE(log.Contains(5, c.says)) << log.Last();
  }
}

TEST(Qlany, ReaderBuildsTheContainerClasses) {
  struct Case {
    const char* rec;
    const char* cls;
  };
  // Each is a complete record of its class. LISTITEM and PTR add nothing to the code and the root
  // part, which makes 6 bytes; LIST adds a four-byte count, 10 in all; AVPSTR adds two empty
  // strings of four bytes each, 14 in all.
  const Case cases[] = {
      {"00 02 00 00 00 00 00 00 00 00", "LIST"},
      {"00 03 00 00 00 00", "LISTITEM"},
      {"00 04 00 00 00 00 00 00 00 00", "AVPLIST"},
      {"00 05 00 00 00 00 00 00 00 00", "AVP"},
      {"00 06 00 00 00 00", "PTR"},
      {"00 07 00 00 00 00 00 00 00 00 00 00 00 00", "AVPSTR"},
      {"00 08 00 00 00 00 00 00 00 00 00 00 00 07", "AVPULONG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rec);
    Reader in(Hex(c.rec));
    ObjReadStatus status{};
    ObjPtr<QLANY> obj = in.Next(&status);
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(ObjReadStatus::kOk, status);
    EXPECT_STREQ(c.cls, obj->somGetClassName());
    EXPECT_EQ(in.bytes.size(), in.Consumed());
  }
}

// n list records, each the only item of the one before.
std::vector<unsigned char> NestedLists(std::size_t n) {
  std::vector<unsigned char> bytes;
  bytes.reserve(n * 10);
  for (std::size_t i = 0; i < n; ++i) {
    // Each list but the innermost announces one item, so for n = 2 the counts are 1 and 0. A
    // record is 10 bytes, and the nesting comes just from one record following the other.
    const unsigned char count = i + 1 < n ? 1 : 0;
    bytes.insert(bytes.end(), {0, 2, 0, 0, 0, 0, 0, 0, 0, count});
  }
  return bytes;
}

// Records nested without end must not recurse without limit.
TEST(Qlany, ReaderEndsRecordsNestedTooDeeply) {
  // The count is compared again after the inner block, when the readers and objects are gone.
  // Lists built on the way down and then refused must not be left over.
  const ULONG before = ObjModelQueryLiveCount();
  {
    testutil::LogCapture log;
    // A hundred thousand levels are 1,000,000 bytes, a hundred times the limit of 1000 levels.
    Reader in(NestedLists(100000));
    ULONG mode = 0, rc = 0;
    USHORT type = 0;
    ObjReadStatus status{};
    ObjPtr<QLANY> obj(
        QLANY::ClassObject()->ObjReadObjectFromPipeEx(in.pipe.get(), &mode, &status, &rc, &type));
    EXPECT_EQ(ObjReadStatus::kTooDeep, status);
    EXPECT_RC(ERROR_INVALID_DATA, rc);
    EXPECT_EQ(OBJTYPE_LIST, type);
    ASSERT_NE(nullptr, obj);
    // The outermost list is handed back, but empty: a list is not a list item, so no parent keeps
    // the one read inside it.
    EXPECT_EQ(0U, static_cast<LIST*>(obj.get())->ListQueryItemCount());
    // With the limit of 1000, that is 10,000 bytes.
    EXPECT_EQ(OBJ_READ_MAX_DEPTH * 10, in.Consumed());  // the record past the limit stays unread
    ASSERT_EQ(1U, log.lines().size());                  // once, not once per enclosing list
    EXPECT_EQ(5U, log.lines()[0].severity);
    EXPECT_EQ("ObjReadObjectFromPipe: Records nested deeper than 1000 levels, read ended",
              testutil::LogCapture::Message(log.Last()));
    // The reader starts afresh for the next record.
    Reader next(Hex("00 01 00 00 00 00"));
    ObjPtr<QLANY> plain = next.Next(&status);
    // The nesting depth has to be back at its start after a read that was broken off; otherwise
    // even this plain record would be refused.
    EXPECT_EQ(ObjReadStatus::kOk, status);
  }
  EXPECT_EQ(before, ObjModelQueryLiveCount());
}

TEST(Qlany, NestingLimitIsExact) {
  struct Case {
    std::size_t depth;
    ObjReadStatus status;
  };
  // Nested lists read to any depth up to the limit; each inner one is then
  // refused by its parent, since a list is not a list item.
  const Case cases[] = {
      {2, ObjReadStatus::kDamaged},
      {OBJ_READ_MAX_DEPTH, ObjReadStatus::kDamaged},
      {OBJ_READ_MAX_DEPTH + 1, ObjReadStatus::kTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    // 1000 levels still reach the innermost list and fail just because of the refusals on the way
    // back. One level more ends with kTooDeep.
    Reader in(NestedLists(c.depth));
    ObjReadStatus status{};
    ObjPtr<QLANY> obj = in.Next(&status);
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(c.status, status);
  }
}

TEST(Qlany, DamageDoesNotOutliveItsRecord) {
  // A list whose item is missing, then a good record.
  Reader in(Hex("00 02 00 00 00 00 00 00 00 01 00 63 00 01 00 00 00 00"));
  ObjReadStatus status{};
  ObjPtr<QLANY> list = in.Next(&status);
  EXPECT_EQ(ObjReadStatus::kDamaged, status);
  // The first read takes 12 bytes: the list's 10 and the two of code 99, which has no class. The
  // pipe then stands at the good record, whose status must not carry over the damage.
  ObjPtr<QLANY> plain = in.Next(&status);
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(ObjReadStatus::kOk, status);
}

TEST(Qlany, ShortRecords) {
  {
    Reader in(Hex("00"));
    ObjReadStatus status{};
    // One byte is too short for a type code, so there is no class to build from and no object.
    EXPECT_EQ(nullptr, in.Next(&status));
    EXPECT_EQ(ObjReadStatus::kNoType, status);
    USHORT type = 0;
    Reader again(Hex("00"));
    // Callers must check the return code before they use the type, because the 1 stored on failure
    // is also the valid code of a QLANY.
    EXPECT_RC(ERROR_HANDLE_EOF, QLANY::ClassObject()->ObjReadTypeFromPipe(again.pipe.get(), &type));
    EXPECT_EQ(OBJTYPE_QLANY, type);  // a failed read stores 1
  }
  {
    // A cut pipe form still gives the object, as every reader has relied on.
    Reader in(Hex("00 01 00 00"));
    ObjReadStatus status{};
    ObjPtr<QLANY> obj = in.Next(&status);
    ASSERT_NE(nullptr, obj);
    // kIncomplete marks a record whose own part was cut, while kDamaged is what a list reports for
    // trouble with its items.
    EXPECT_EQ(ObjReadStatus::kIncomplete, status);
    Reader plain(Hex("00 01 00 00"));
    ULONG mode = 0;
    // This call has no status to fill in, so its caller gets the object without learning that it
    // was cut.
    ObjPtr<QLANY> viaSlot(QLANY::ClassObject()->ObjReadObjectFromPipe(plain.pipe.get(), &mode));
    EXPECT_NE(nullptr, viaSlot);
  }
}

TEST(Qlany, AddressBookComesFromItsOwnModule) {
  // 0x11 is type code 17. The root part sets the readonly flag, and the class reads four bytes of
  // its own, which makes the 10 bytes consumed.
  Reader in(Hex("00 11 00 00 00 01 00 00 00 2A"));
  ObjReadStatus status{};
  ObjPtr<QLANY> book = in.Next(&status);
  ASSERT_NE(nullptr, book) << "ADDRBOOK.so not found on QLBASE_MODULE_PATH";
  EXPECT_EQ(ObjReadStatus::kOk, status);
  EXPECT_STREQ("ADDRBOOK", book->somGetClassName());
  EXPECT_EQ(OBJTYPE_ADDRBOOK, book->ObjQueryObjType());
  EXPECT_EQ(TRUE, book->ObjQueryReadonly());
  EXPECT_EQ(10U, in.Consumed());
}

TEST(Qlany, MemoryCopy) {
  ObjPtr<QLANY> obj(ObjNew<QLANY>());
  ObjPtr<QLANY> target(ObjNew<QLANY>());
  obj->ObjSetReadonly(TRUE);
  EXPECT_EQ(target.get(), obj->ObjMemoryCopy(TRUE, target.get()));
  ObjPtr<QLANY> fresh(obj->ObjMemoryCopy(FALSE, nullptr));
  ASSERT_NE(nullptr, fresh);
  EXPECT_NE(obj.get(), fresh.get());
  EXPECT_EQ(obj->somGetClass(), fresh->somGetClass());
  // A new copy starts with the flag clear, although the source is readonly.
  EXPECT_EQ(FALSE, fresh->ObjQueryReadonly());
}

TEST(Qlany, IsA) {
  ObjPtr<QLANY> obj(ObjNew<QLANY>());
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  int notAnObject = 0;
  // Null, the address of a local int and 0x10, which is no object's address, must all be answered
  // with FALSE and not with a crash.
  EXPECT_EQ(FALSE, ObjIsA(nullptr, nullptr));
  EXPECT_EQ(FALSE, ObjIsA(&notAnObject, nullptr));
  EXPECT_EQ(FALSE, ObjIsA(reinterpret_cast<void*>(0x10), QLANY::ClassObject()));
  // A null class stands for any class, so the question is just whether this is a live object.
  EXPECT_EQ(TRUE, ObjIsA(obj.get(), nullptr));
  EXPECT_EQ(TRUE, ObjIsA(obj.get(), QLANY::ClassObject()));
  // The two classes belong to separate trees: a PIPEMEM is a PIPE but not a QLANY, and a QLANY is
  // not a PIPE.
  EXPECT_EQ(FALSE, ObjIsA(obj.get(), PIPE::ClassObject()));
  EXPECT_EQ(TRUE, ObjIsA(pipe.get(), PIPE::ClassObject()));
  EXPECT_EQ(FALSE, ObjIsA(pipe.get(), QLANY::ClassObject()));
}

// The output routine is a plain function that gets one character at a time and no context, so the
// text has to be gathered in a global. A test clears it before it dumps.
std::string g_dump;
int DumpChar(char c) {
  g_dump.push_back(c);
  return 1;
}

TEST(Qlany, DumpLine) {
  ObjPtr<QLANY> obj(ObjNew<QLANY>());
  g_dump.clear();
  // The routine is a shared setting. The old one is put back straight after the dump, before the
  // comparison, so that later tests do not write into g_dump.
  const ObjOutCharRoutine old = ObjModelSetOutCharRoutine(&DumpChar);
  obj->somDumpSelf(1);
  ObjModelSetOutCharRoutine(old);
  char expected[96];
  // Level 1 gives two spaces of indent. Just the opening line is expected, as somDumpSelf prints
  // no closing brace here.
  std::snprintf(expected, sizeof expected, "  { --- OBJTYPE_QLANY(QLANY): %p\n",
                static_cast<void*>(obj.get()));
  EXPECT_EQ(expected, g_dump);
}

TEST(Qlany, TypeNames) {
  // Code 0 has a name although the reader has no class for it; names and classes are looked up
  // separately. The named codes end at 21.
  EXPECT_STREQ("OBJTYPE_UNKNOWN", ObjQueryTypeName(0));
  EXPECT_STREQ("OBJTYPE_NOTE", ObjQueryTypeName(15));
  EXPECT_STREQ("OBJTYPE_ADDREBOOK", ObjQueryTypeName(17));
  EXPECT_STREQ("OBJTYPE_LOGON", ObjQueryTypeName(21));
  EXPECT_STREQ("unknown", ObjQueryTypeName(22));
}

}  // namespace
