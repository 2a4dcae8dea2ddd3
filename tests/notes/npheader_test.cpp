// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/npheader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "notes_util.h"
#include "qlbase/notes/note.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/pipe/pipemem.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

using testutil::Bytes;
using testutil::LogCapture;

namespace {

using notetest::New;
using notetest::Pair;

// Reads a pipe form back into obj; the read's code.
ULONG ReadForm(QLANY* obj, Bytes bytes, ULONG* mode = nullptr) {
  // The bytes parameter is this function's own copy and lives until the return, so the buffer
  // handed to the pipe stays valid for the whole read.
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  // The read needs a place to store the mode it finds. A caller that does not ask for it gets this
  // local one instead.
  ULONG m = 0;
  const ULONG rc = obj->ObjReadFromPipe(pipe.get(), mode != nullptr ? mode : &m);
  return rc;
}

// Makes a null text comparable and printable, since building a std::string from null is undefined.
// A cleared string thus shows as "(null)", which differs from an empty one.
std::string Str(const char* s) { return s != nullptr ? s : "(null)"; }

// The defaults matter to the tests below: a value such as "text" or "7bit" found after a read or a
// copy means the field was never replaced.
TEST(NpHeader, StartsAsPlainSevenBitTextWithAnEmptyHeaderList) {
  auto h = New<NPHEADER>();
  EXPECT_EQ(OBJTYPE_NPHEADER, h->ObjQueryObjType());
  EXPECT_EQ("text", Str(h->NpHeaderQueryString(0)));
  EXPECT_EQ("plain", Str(h->NpHeaderQueryString(1)));
  EXPECT_EQ(nullptr, h->NpHeaderQueryString(2));
  EXPECT_EQ(nullptr, h->NpHeaderQueryString(3));
  EXPECT_EQ("7bit", Str(h->NpHeaderQueryString(4)));
  // An empty header still owns a list object. The list pointer is null only after ObjUpdate has
  // taken the list away.
  ASSERT_NE(nullptr, h->NpHeaderListQueryList(0));
  EXPECT_TRUE(ObjIsA(h->NpHeaderListQueryList(0), AVPLIST::ClassObject()));
  EXPECT_EQ(0u, h->NpHeaderListQueryItemCount(0));
}

// Which selectors each class answers: the part header lists 0 and strings 0
// to 4, the note adds lists 1 to 7 and strings 6 to 11; 5 is nobody's.
TEST(NpHeader, SelectorsBelongToTheirClass) {
  // Both objects are called through NPHEADER pointers, so the note's wider ranges show only if its
  // own versions of the methods are reached.
  auto h = New<NPHEADER>();
  auto n = New<NOTE>();
  // The two objects serve all rows, so a valid list row must leave its list empty again. The count
  // of 1 expected after the append depends on that.
  const struct {
    NPHEADER* obj;
    ULONG id;
    bool list;  // a list id, else a string id
    bool valid;
  } cases[] = {
      {h.get(), 0, true, true},    {n.get(), 0, true, true},   {h.get(), 1, true, false},
      {n.get(), 1, true, true},    {n.get(), 7, true, true},   {n.get(), 8, true, false},
      {h.get(), 4, false, true},   {h.get(), 5, false, false}, {n.get(), 5, false, false},
      {h.get(), 6, false, false},  {n.get(), 6, false, true},  {n.get(), 11, false, true},
      {n.get(), 12, false, false}, {n.get(), 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.obj->somGetClassName()) + (c.list ? " list " : " string ") +
                 std::to_string(c.id));
    // A new capture for each row keeps a message logged by an earlier row from satisfying this
    // one's checks.
    LogCapture log;
    if (c.list) {
      AVPSTR* item = Pair("a", "b");
      const ULONG rc = c.obj->NpHeaderListAppendItem(c.id, item);
      if (c.valid) {
        EXPECT_RC(0, rc);
        EXPECT_EQ(item, c.obj->NpHeaderListQueryFirstItem(c.id));
        EXPECT_EQ(item, c.obj->NpHeaderListQueryLastItem(c.id));
        EXPECT_EQ(1u, c.obj->NpHeaderListQueryItemCount(c.id));
        // Delete, unlike Remove, also disposes of the item, so no somFree follows here.
        EXPECT_RC(0, c.obj->NpHeaderListDeleteItem(c.id, item));
      } else {
        // A refused append does not take the item over. It still belongs to the caller, who has to
        // free it.
        EXPECT_RC(0xE0000600, rc);
        item->somFree();
        EXPECT_TRUE(log.Contains(5, "NpHeaderListAppendItem: Invalid ulListID rc=E0000600"));
        // The item is null as well, yet the code is the one for a bad list id: the id is judged
        // before the item.
        EXPECT_RC(0xE0000600, c.obj->NpHeaderListRemoveItem(c.id, nullptr));
        EXPECT_RC(0xE0000600, c.obj->NpHeaderListDeleteItem(c.id, nullptr));
        // The queries have no return code to report a bad id with. They answer null or 0, and the
        // reason appears in the log alone.
        EXPECT_EQ(nullptr, c.obj->NpHeaderListQueryFirstItem(c.id));
        EXPECT_EQ(nullptr, c.obj->NpHeaderListQueryNextItem(c.id, nullptr));
        EXPECT_EQ(0u, c.obj->NpHeaderListQueryItemCount(c.id));
        EXPECT_EQ(nullptr, c.obj->NpHeaderListQueryList(c.id));
        EXPECT_TRUE(log.Contains(5, "NpHeaderListQueryItemCount: Invalid ulListID rc=E0000600"));
        EXPECT_TRUE(log.Contains(5, "NpHeaderListQueryList: Invalid ulListID rc=E0000600"));
      }
    } else {
      const ULONG rc = c.obj->NpHeaderSetString(c.id, "value");
      if (c.valid) {
        EXPECT_RC(0, rc);
        EXPECT_EQ("value", Str(c.obj->NpHeaderQueryString(c.id)));
      } else {
        EXPECT_RC(0xE0000601, rc);
        // Null alone does not tell a bad id from a cleared string, because a valid id whose text
        // was cleared gives null too. The logged message makes the difference.
        EXPECT_EQ(nullptr, c.obj->NpHeaderQueryString(c.id));
        EXPECT_TRUE(log.Contains(5, "NpHeaderSetString: Invalid ulStringID rc=E0000601"));
        EXPECT_TRUE(log.Contains(5, "NpHeaderQueryString: Invalid ulStringID rc=E0000601"));
      }
    }
  }
}

TEST(NpHeader, StringsAreCopiesAndNullClears) {
  auto h = New<NPHEADER>();
  char text[] = "multipart";
  EXPECT_RC(0, h->NpHeaderSetString(0, text));
  // Both words have nine letters, so the new text fits the array exactly. If the header had kept
  // the pointer, the next query would show "changed!!".
  std::strcpy(text, "changed!!");
  EXPECT_EQ("multipart", Str(h->NpHeaderQueryString(0)));
  // Null is a legal value with return code 0. It leaves the string null, not empty, and does not
  // bring the default "text" back.
  EXPECT_RC(0, h->NpHeaderSetString(0, nullptr));
  EXPECT_EQ(nullptr, h->NpHeaderQueryString(0));
}

TEST(NpHeader, RemoveHandsTheItemBack) {
  auto h = New<NPHEADER>();
  AVPSTR* a = Pair("X-A", "1");
  AVPSTR* b = Pair("X-B", "2");
  ASSERT_RC(0, h->NpHeaderListAppendItem(0, a));
  ASSERT_RC(0, h->NpHeaderListAppendItem(0, b));
  EXPECT_EQ(b, h->NpHeaderListQueryNextItem(0, a));
  // Remove only unlinks the item. The caller owns it from here on, while b stays in the list and
  // goes with the header.
  EXPECT_RC(0, h->NpHeaderListRemoveItem(0, a));
  EXPECT_EQ(1u, h->NpHeaderListQueryItemCount(0));
  EXPECT_EQ(std::string("1"), a->AvpStrQueryValue());  // still alive: ours again
  a->somFree();
}

// Builds a header in which every string differs from its default, string 4 being null where a new
// header has "7bit". The second pair has a null value, so absent texts are exercised inside the
// list too.
ObjPtr<NPHEADER> Sample() {
  auto h = New<NPHEADER>();
  (void)h->ObjSetName("part");
  (void)h->NpHeaderSetString(0, "multipart");
  (void)h->NpHeaderSetString(1, "mixed");
  (void)h->NpHeaderSetString(2, "<id@host>");
  (void)h->NpHeaderSetString(3, "a comment");
  (void)h->NpHeaderSetString(4, nullptr);
  (void)h->NpHeaderListAppendItem(0, Pair("X-Mailer", "Quillon"));
  (void)h->NpHeaderListAppendItem(0, Pair("X-Empty", nullptr));
  return h;
}

// The header's fields follow the inherited part in their order, each with
// its own primitive.
TEST(NpHeaderPipe, FieldsFollowTheFolderPartInOrder) {
  auto h = Sample();
  ObjPtr<PIPEMEM> expected(ObjNew<PIPEMEM>());
  // The qualified call runs the parent's version and so writes the inherited part alone. The
  // fields appended below must then make up the rest of the real form.
  ASSERT_RC(0, h->FOLDER::ObjWriteToPipe(expected.get(), 0));
  ASSERT_RC(0, expected->PipeWriteLString("multipart"));
  ASSERT_RC(0, expected->PipeWriteLString("mixed"));
  // The list stands between strings 1 and 2, so the order on the pipe is not the order of the
  // string ids.
  ASSERT_RC(0, h->NpHeaderListQueryList(0)->ObjWriteToPipe(expected.get(), 0));
  ASSERT_RC(0, expected->PipeWriteLString("<id@host>"));
  ASSERT_RC(0, expected->PipeWriteLString("a comment"));
  // A null text still takes its place in the form. Leaving it out would shift whatever a reader
  // expects after it.
  ASSERT_RC(0, expected->PipeWriteLString(nullptr));
  void* block = nullptr;
  ULONG size = 0;
  (void)expected->PipeMemGetWriteBuffer(&block, &size);
  // The block belongs to the caller once it is fetched, and MemPtr frees it at the end of the
  // test.
  MemPtr<BYTE> owned(static_cast<BYTE*>(block));
  EXPECT_EQ(testutil::ToHex(owned.get(), size), testutil::ToHex(testutil::PipeForm(h.get())));
}

TEST(NpHeaderPipe, RoundTripRestoresEveryField) {
  auto h = Sample();
  auto back = New<NPHEADER>();
  EXPECT_RC(0, ReadForm(back.get(), testutil::PipeForm(h.get())));
  // String 4 is the telling case: the target starts with "7bit", so reading the null has to clear
  // it, not skip it.
  for (ULONG id = 0; id <= 4; ++id) {
    EXPECT_EQ(Str(h->NpHeaderQueryString(id)), Str(back->NpHeaderQueryString(id))) << id;
  }
  // An assertion rather than an expectation, because the first item is dereferenced next.
  ASSERT_EQ(2u, back->NpHeaderListQueryItemCount(0));
  auto* first = static_cast<AVPSTR*>(back->NpHeaderListQueryFirstItem(0));
  EXPECT_EQ(std::string("X-Mailer"), first->AvpQueryAttr());
  EXPECT_EQ(std::string("Quillon"), first->AvpStrQueryValue());
  // Writing the copy out again and comparing the bytes covers the fields not queried above, such
  // as the null value of X-Empty.
  EXPECT_EQ(testutil::ToHex(testutil::PipeForm(h.get())),
            testutil::ToHex(testutil::PipeForm(back.get())));
}

TEST(NpHeaderPipe, AnotherModeCarriesOnlyTheInheritedPart) {
  auto h = Sample();
  const Bytes form = testutil::PipeForm(h.get(), 2);
  // The expected bytes come from the parent's writer in the same mode, so equality shows that the
  // header adds nothing of its own in mode 2.
  EXPECT_EQ(testutil::ToHex(form), testutil::ToHex([&] {
              ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
              EXPECT_RC(0, h->FOLDER::ObjWriteToPipe(p.get(), 2));
              void* block = nullptr;
              ULONG size = 0;
              (void)p->PipeMemGetWriteBuffer(&block, &size);
              MemPtr<BYTE> owned(static_cast<BYTE*>(block));
              return Bytes(owned.get(), owned.get() + size);
            }()));
  auto back = New<NPHEADER>();
  ULONG mode = 0;
  EXPECT_RC(0, ReadForm(back.get(), form, &mode));
  // The mode is carried in the form itself, and the reader learns it from there. The strings and
  // the list then keep the values of a new header.
  EXPECT_EQ(2u, mode);
  EXPECT_EQ("text", Str(back->NpHeaderQueryString(0)));
  EXPECT_EQ(0u, back->NpHeaderListQueryItemCount(0));
}

TEST(NpHeaderPipe, EveryCutOfTheFormFailsCleanly) {
  const Bytes form = testutil::PipeForm(Sample().get());
  // The cuts run from an empty buffer to one byte short of the full form, each read into a new
  // header. Which code comes back is left open as long as it is not 0.
  for (std::size_t cut = 0; cut < form.size(); ++cut) {
    auto back = New<NPHEADER>();
    LogCapture quiet(6);
    EXPECT_NE(0u, ReadForm(back.get(), Bytes(form.begin(), form.begin() + cut))) << cut;
  }
}

TEST(NpHeaderCopy, HeaderLinesAreAlwaysCopiedWhole) {
  auto h = Sample();
  auto target = New<NPHEADER>();
  (void)target->NpHeaderListAppendItem(0, Pair("Old", "gone"));
  // The FALSE argument does not make the two headers share their pairs: the target gets pairs of
  // its own. With a target given, that target is also the return value.
  ASSERT_EQ(target.get(), h->ObjMemoryCopy(FALSE, target.get()));
  // Two, not three: the target's former pair "Old" is dropped before the source's pairs come in.
  ASSERT_EQ(2u, target->NpHeaderListQueryItemCount(0));
  EXPECT_NE(h->NpHeaderListQueryFirstItem(0), target->NpHeaderListQueryFirstItem(0));
  EXPECT_EQ(std::string("X-Mailer"),
            static_cast<AVP*>(target->NpHeaderListQueryFirstItem(0))->AvpQueryAttr());
  EXPECT_EQ("multipart", Str(target->NpHeaderQueryString(0)));
  EXPECT_NE(h->NpHeaderQueryString(0), target->NpHeaderQueryString(0));
  // The source's null replaces the target's default "7bit", so a copy clears fields as well as
  // filling them.
  EXPECT_EQ(nullptr, target->NpHeaderQueryString(4));

  // Without a target the copy is a new object of the source's class, and the caller owns it.
  ObjPtr<QLANY> fresh(h->ObjMemoryCopy(FALSE, nullptr));
  ASSERT_TRUE(ObjIsA(fresh.get(), NPHEADER::ClassObject()));
  EXPECT_EQ(2u, static_cast<NPHEADER*>(fresh.get())->NpHeaderListQueryItemCount(0));
}

// A long text changes hands as it is; a short one lies inside its object
// and is moved into the target's.
TEST(NpHeaderUpdate, TakesOverStringsAndListLeavingTheSourceEmpty) {
  auto h = Sample();
  const std::string comment(200, 'c');
  ASSERT_RC(0, h->NpHeaderSetString(NPHEADER_STRING_COMMENT, comment.c_str()));
  // The pointers have to be noted before the update, because afterwards the source no longer
  // answers with them. The type is kept as a std::string since a short text does not keep its
  // address when it moves.
  LIST* list = h->NpHeaderListQueryList(0);
  const std::string type = Str(h->NpHeaderQueryString(0));
  const char* longText = h->NpHeaderQueryString(NPHEADER_STRING_COMMENT);
  auto target = New<NPHEADER>();
  EXPECT_RC(0, target->ObjUpdate(h.get()));
  EXPECT_EQ(type, Str(target->NpHeaderQueryString(0)));
  EXPECT_EQ(longText, target->NpHeaderQueryString(NPHEADER_STRING_COMMENT));  // the very text
  // The list object itself changes owner. The source must let go of it, or both headers would free
  // it.
  EXPECT_EQ(list, target->NpHeaderListQueryList(0));
  LogCapture quiet(6);
  EXPECT_EQ(nullptr, h->NpHeaderQueryString(0));
  // The source ends up with no list at all, which is not the state of a new header with its empty
  // list.
  EXPECT_EQ(nullptr, h->NpHeaderListQueryList(0));
  EXPECT_EQ("part", Str(target->ObjQueryName()));
}

}  // namespace
