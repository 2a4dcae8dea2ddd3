// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlbase/core/mem.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "testutil/objstream.h"
#include "testutil/testpipes.h"
#include "testutil/testutil.h"

using testutil::Bytes;
using testutil::Hex;
using testutil::LogCapture;
using testutil::ToHex;

// An item that takes itself out of its list while it is destroyed, as mail
// objects leave their parent's child list.
class LEAVINGITEM : public LISTITEM {
  QL_CLASS(LEAVINGITEM, M_QLANY)
  LIST* pOwner = nullptr;

 protected:
  LEAVINGITEM() noexcept = default;
  ~LEAVINGITEM() override {
    // The destructor body runs before the LISTITEM base is destroyed, so the item's links are
    // still usable while the list unlinks it. Return codes are OR-ed together, so one failed
    // removal leaves ulLeaveRc nonzero for the whole run. An item whose pOwner was never set skips
    // the list.
    if (pOwner != nullptr) ulLeaveRc |= pOwner->ListRemoveItem(this);
    ++cLeft;
  }

 public:
  // Both results live in the class because the items are gone by the time a test reads them. All
  // instances share them, so a test has to reset them before each run.
  static inline ULONG ulLeaveRc = 0;
  static inline int cLeft = 0;
};
QL_DEFINE_CLASS_EX(LEAVINGITEM, LISTITEM, M_QLANY, 1, 0, extern "C")

namespace {

// Returns a bare pointer that nothing here owns. The callers hand it straight to a list, which
// destroys it along with its other items.
AVPSTR* Pair(const char* name, const char* value) {
  return AVPSTR::ClassObject()->AvpStrCreate(name, value);
}

// The cap of 100 ends the walk if the links form a ring, so a broken chain shows up as a failed
// comparison and not as an endless loop. A sound list of more than 100 items would be cut as well.
std::vector<LISTITEM*> Forward(const LIST* list) {
  std::vector<LISTITEM*> out;
  for (LISTITEM* p = list->ListQueryFirstItem(); p != nullptr && out.size() < 100;
       p = p->_get_pliNext()) {
    out.push_back(p);
  }
  return out;
}

// Walks the pliPrev links from the last item and puts each one in front of those found so far, so
// the result comes out in forward order: C, then B C, then A B C. ExpectOrder can therefore
// compare both walks with the same vector.
std::vector<LISTITEM*> Backward(const LIST* list) {
  std::vector<LISTITEM*> out;
  for (LISTITEM* p = list->ListQueryLastItem(); p != nullptr && out.size() < 100;
       p = p->_get_pliPrev()) {
    out.insert(out.begin(), p);
  }
  return out;
}

// The list's order must read the same both ways and agree with its count.
void ExpectOrder(const LIST* list, const std::vector<LISTITEM*>& expected) {
  EXPECT_EQ(expected, Forward(list));
  EXPECT_EQ(expected, Backward(list));
  EXPECT_EQ(expected.size(), list->ListQueryItemCount());
  // The end items are looked at only when some are expected, since an empty list has none. Their
  // outer links must be null, or a walk would run on past the end.
  if (!expected.empty()) {
    EXPECT_EQ(nullptr, list->ListQueryFirstItem()->_get_pliPrev());
    EXPECT_EQ(nullptr, list->ListQueryLastItem()->_get_pliNext());
  }
}

// Builds a, b, c with both calls: b goes into the empty list, a is inserted before it, c is
// appended. The list owns the items, and the plain pointers stay valid only as long as the items
// do; a test that removes one has to take it over.
struct Abc {
  ObjPtr<LIST> list{ObjNew<LIST>()};
  LISTITEM* a = ObjNew<LISTITEM>();
  LISTITEM* b = ObjNew<LISTITEM>();
  LISTITEM* c = ObjNew<LISTITEM>();
  Abc() {
    (void)list->ListAppendItem(b);
    (void)list->ListInsertItem(a);
    (void)list->ListAppendItem(c);
  }
};

TEST(List, InsertAndAppendLinkBothWays) {
  Abc l;
  ExpectOrder(l.list.get(), {l.a, l.b, l.c});
  // In a one-item list the same item has to be first and last, so inserting at the front of an
  // empty list must set both ends.
  ObjPtr<LIST> one(ObjNew<LIST>());
  LISTITEM* only = ObjNew<LISTITEM>();
  EXPECT_RC(0, one->ListInsertItem(only));
  EXPECT_EQ(only, one->ListQueryFirstItem());
  EXPECT_EQ(only, one->ListQueryLastItem());
}

TEST(List, InsertItemAtPlacesByCode) {
  // The values are indexes into refs below: kNone picks slot 0, the null pointer, and kA to kC
  // pick slots 1 to 3.
  enum Ref { kNone, kA, kB, kC };
  struct Case {
    USHORT code;
    Ref ref;
    const char* order;  // X is the new item
  };
  // FIRST and LAST are given b as a reference to show that it has no influence. BEFORE without a
  // reference means the front of the list, AFTER without one means the end.
  const Case cases[] = {
      {LIST_INSERT_FIRST, kB, "XABC"},    {LIST_INSERT_LAST, kB, "ABCX"},
      {LIST_INSERT_BEFORE, kA, "XABC"},   {LIST_INSERT_BEFORE, kB, "AXBC"},
      {LIST_INSERT_BEFORE, kC, "ABXC"},   {LIST_INSERT_BEFORE, kNone, "XABC"},
      {LIST_INSERT_AFTER, kA, "AXBC"},    {LIST_INSERT_AFTER, kC, "ABCX"},
      {LIST_INSERT_AFTER, kNone, "ABCX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " -> " << c.order);
    Abc l;
    LISTITEM* x = ObjNew<LISTITEM>();
    LISTITEM* refs[] = {nullptr, l.a, l.b, l.c};
    EXPECT_RC(0, l.list->ListInsertItemAt(c.code, refs[c.ref], x));
    std::vector<LISTITEM*> expected;
    for (const char* p = c.order; *p != '\0'; ++p) {
      // A letter becomes an index by its distance from 'A' plus one, as slot 0 holds the null
      // pointer: 'A' gives 1, 'C' gives 3. "AXBC" thus expects a, x, b, c.
      expected.push_back(*p == 'X' ? x : refs[*p - 'A' + 1]);
    }
    ExpectOrder(l.list.get(), expected);
  }
}

TEST(List, InvalidPositionCodeChangesNothing) {
  // Both codes lie outside the four insert positions; the second is the largest value a USHORT can
  // hold.
  for (USHORT code : {USHORT{4}, USHORT{0xFFFF}}) {
    SCOPED_TRACE(code);
    Abc l;
    // A refused item stays with the caller, so ObjPtr destroys it here. In the tests where the
    // insert succeeds, the list takes over that duty.
    ObjPtr<LISTITEM> x(ObjNew<LISTITEM>());
    LogCapture log;
    EXPECT_RC(ERROR_LIST_INVALID_ACTION, l.list->ListInsertItemAt(code, l.b, x.get()));
    ExpectOrder(l.list.get(), {l.a, l.b, l.c});
    ASSERT_EQ(1U, log.lines().size());
    EXPECT_EQ(5U, log.lines()[0].severity);
    EXPECT_EQ("ListInsertItemAt: Invalid action specified", LogCapture::Message(log.Last()));
  }
}

TEST(List, NullItemsAreRefusedUnderTheOperationsName) {
  struct Case {
    const char* message;
    // Lambdas without a capture convert to this plain function pointer, so each row can carry its
    // own call. The list is passed in because every case works on a fresh one.
    ULONG (*op)(LIST*);
  };
  const Case cases[] = {
      {"ListInsertItem: New Listitem missing", [](LIST* l) { return l->ListInsertItem(nullptr); }},
      {"ListInsertItemAt: New Listitem missing",
       [](LIST* l) { return l->ListInsertItemAt(LIST_INSERT_AFTER, nullptr, nullptr); }},
      {"ListAppendItem: New Listitem missing", [](LIST* l) { return l->ListAppendItem(nullptr); }},
      {"ListRemoveItem: No Listitem specified", [](LIST* l) { return l->ListRemoveItem(nullptr); }},
      {"ListDeleteItem: No Listitem specified", [](LIST* l) { return l->ListDeleteItem(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Abc l;
    LogCapture log;
    EXPECT_RC(ERROR_LIST_NO_ITEM, c.op(l.list.get()));
    ExpectOrder(l.list.get(), {l.a, l.b, l.c});
    // One line per refusal: an operation that passes its work on to another must not log a second
    // time under the other's name.
    ASSERT_EQ(1U, log.lines().size());
    EXPECT_EQ(5U, log.lines()[0].severity);
    EXPECT_EQ(c.message, LogCapture::Message(log.Last()));
  }
}

TEST(List, RemoveHandsTheItemBackWithItsLinks) {
  Abc l;
  // The three removals take the three kinds of place in turn: b has neighbours on both sides, a is
  // the head, and c is by then the only item, so taking it out has to clear both ends.
  EXPECT_RC(0, l.list->ListRemoveItem(l.b));
  ExpectOrder(l.list.get(), {l.a, l.c});
  ObjPtr<LISTITEM> b(l.b);            // the caller owns it again
  EXPECT_EQ(l.c, b->_get_pliNext());  // removal does not clear the links
  EXPECT_EQ(l.a, b->_get_pliPrev());
  EXPECT_RC(0, l.list->ListRemoveItem(l.a));
  ObjPtr<LISTITEM> a(l.a);
  ExpectOrder(l.list.get(), {l.c});
  EXPECT_RC(0, l.list->ListRemoveItem(l.c));
  ObjPtr<LISTITEM> c(l.c);
  ExpectOrder(l.list.get(), {});
  EXPECT_EQ(nullptr, l.list->ListQueryFirstItem());
  EXPECT_EQ(nullptr, l.list->ListQueryLastItem());
}

TEST(List, ItemsOfAnotherListAreNotMembers) {
  Abc mine, other;
  LogCapture log;
  // other.b is a live item with both links set, so only the list it is looked up in can tell that
  // it does not belong. The refused delete must leave it alive, which the check of the other
  // list's order relies on.
  EXPECT_RC(ERROR_LIST_ITEM_NOT_FOUND, mine.list->ListRemoveItem(other.b));
  EXPECT_RC(ERROR_LIST_ITEM_NOT_FOUND, mine.list->ListDeleteItem(other.b));
  ExpectOrder(mine.list.get(), {mine.a, mine.b, mine.c});
  ExpectOrder(other.list.get(), {other.a, other.b, other.c});
  ASSERT_EQ(2U, log.lines().size());
  // An item that is not a member is logged at severity 4, while a null item is logged at 5.
  EXPECT_EQ(4U, log.lines()[0].severity);
  EXPECT_EQ(testutil::Format("ListRemoveItem: Invalid Listitem=%p (Item not in list)",
                             static_cast<void*>(other.b)),
            LogCapture::Message(log.lines()[0].text));
  EXPECT_EQ(testutil::Format("ListDeleteItem: Invalid Listitem=%p (Item not in list)",
                             static_cast<void*>(other.b)),
            LogCapture::Message(log.lines()[1].text));
}

TEST(List, DeleteDestroysTheItem) {
  Abc l;
  EXPECT_RC(0, l.list->ListDeleteItem(l.b));
  // Given a null class, ObjIsA answers whether the address holds a live object at all, so it can
  // be asked about a pointer whose object is gone.
  EXPECT_FALSE(ObjIsA(l.b, nullptr));
  ExpectOrder(l.list.get(), {l.a, l.c});
  EXPECT_RC(0, l.list->ListDeleteAllItems());
  EXPECT_FALSE(ObjIsA(l.a, nullptr));
  EXPECT_FALSE(ObjIsA(l.c, nullptr));
  ExpectOrder(l.list.get(), {});
}

TEST(List, QueriesWithoutAnItemStartAtTheEnds) {
  Abc l;
  ObjPtr<QLANY> notAnItem(ObjNew<QLANY>());
  int notAnObject = 0;
  // Null, a live object of another class and an address with no object behind it all count as no
  // item, and the query answers with the first one. A null answer therefore means that a real item
  // had no successor.
  EXPECT_EQ(l.a, l.list->ListQueryNextItem(nullptr));
  EXPECT_EQ(l.a, l.list->ListQueryNextItem(reinterpret_cast<LISTITEM*>(notAnItem.get())));
  EXPECT_EQ(l.a, l.list->ListQueryNextItem(reinterpret_cast<LISTITEM*>(&notAnObject)));
  EXPECT_EQ(l.c, l.list->ListQueryNextItem(l.b));
  EXPECT_EQ(nullptr, l.list->ListQueryNextItem(l.c));
  // The backward query mirrors this: without an item it starts at the last one, and it gives null
  // only for the first.
  EXPECT_EQ(l.c, l.list->ListQueryPreviousItem(nullptr));
  EXPECT_EQ(l.a, l.list->ListQueryPreviousItem(l.b));
  EXPECT_EQ(nullptr, l.list->ListQueryPreviousItem(l.a));
}

TEST(List, DestroyingTheListDestroysItsItems) {
  const ULONG before = ObjModelQueryLiveCount();
  LIST* list = ObjNew<LIST>();
  for (int i = 0; i < 5; ++i) (void)list->ListAppendItem(ObjNew<LISTITEM>());
  // One list and five items make six. The count covers objects from elsewhere too, so it is
  // compared with the value taken before and not with zero.
  EXPECT_EQ(before + 6, ObjModelQueryLiveCount());
  // Only the list is freed; the count can return to its old value only if the list destroys its
  // five items itself.
  list->somFree();
  EXPECT_EQ(before, ObjModelQueryLiveCount());
}

TEST(List, ItemsMayLeaveTheListWhileItIsDestroyed) {
  const ULONG before = ObjModelQueryLiveCount();
  LogCapture log;
  // The first pass frees the list with its items still in it. The second empties it with
  // ListDeleteAllItems first, so that somFree meets an empty list. Both ways have to cope with
  // items that call back.
  for (bool viaDelete : {false, true}) {
    SCOPED_TRACE(viaDelete);
    LIST* list = ObjNew<LIST>();
    for (int i = 0; i < 3; ++i) {
      LEAVINGITEM* item = ObjNew<LEAVINGITEM>();
      // With pOwner set, the item's destructor calls ListRemoveItem on the very list that is
      // destroying it. The list must therefore still be usable and must not rely on its links
      // staying as they were across the destruction of an item.
      item->pOwner = list;
      (void)list->ListAppendItem(item);
    }
    LEAVINGITEM::ulLeaveRc = 0;
    LEAVINGITEM::cLeft = 0;
    if (viaDelete) {
      EXPECT_RC(0, list->ListDeleteAllItems());
      EXPECT_EQ(0U, list->ListQueryItemCount());
      EXPECT_EQ(nullptr, list->ListQueryFirstItem());
    }
    list->somFree();
    // Three for either way: each item was destroyed once, and none was left behind by the list
    // changing during the walk.
    EXPECT_EQ(3, LEAVINGITEM::cLeft);
    EXPECT_RC(0, LEAVINGITEM::ulLeaveRc);  // each item was still a member
    EXPECT_EQ(before, ObjModelQueryLiveCount());
  }
  // The capture spans both passes. Removing a non-member would log a line, so an empty log
  // confirms what the return codes say.
  EXPECT_TRUE(log.lines().empty()) << log.Last();
}

TEST(List, DeepCopyCopiesEveryItemInOrder) {
  ObjPtr<LIST> list(ObjNew<LIST>());
  (void)list->ListAppendItem(Pair("a", "1"));
  (void)list->ListAppendItem(ObjNew<LISTITEM>());
  (void)list->ListAppendItem(Pair("c", "3"));
  // The source is made readonly to show that this does not hinder copying from it.
  list->ObjSetReadonly(TRUE);

  ObjPtr<LIST> copy(static_cast<LIST*>(list->ObjMemoryCopy(TRUE, nullptr)));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(LIST::ClassObject(), copy->somGetClass());
  const auto from = Forward(list.get()), to = Forward(copy.get());
  // The expected order is the copy's own forward walk, so this checks that the copy's backward
  // links and its count agree with its forward links.
  ExpectOrder(copy.get(), to);
  ASSERT_EQ(3U, to.size());
  for (std::size_t i = 0; i < 3; ++i) {
    // Each copied item must be another object but of the same class. The plain LISTITEM between
    // two AVPSTRs shows that the class is taken from each item and not from the first or from the
    // list.
    EXPECT_NE(from[i], to[i]);
    EXPECT_EQ(from[i]->somGetClass(), to[i]->somGetClass());
  }
  EXPECT_STREQ("c", static_cast<AVPSTR*>(to[2])->AvpQueryAttr());
  EXPECT_STREQ("3", static_cast<AVPSTR*>(to[2])->AvpStrQueryValue());
}

TEST(List, CopyIntoATarget) {
  Abc source;
  // Deep: the target's own items are replaced by copies.
  {
    // The source now gets a pair in its middle place, so that copied items can be told from the
    // plain ones the target starts with. source.b is destroyed by this and must not be used
    // afterwards.
    Abc target;
    (void)source.list->ListDeleteItem(source.b);
    (void)source.list->ListInsertItemAt(LIST_INSERT_AFTER, source.a, Pair("b", "2"));
    const ULONG before = ObjModelQueryLiveCount();
    // When a target is given, the return value is that target and not a new object.
    EXPECT_EQ(target.list.get(), source.list->ObjMemoryCopy(TRUE, target.list.get()));
    EXPECT_EQ(before, ObjModelQueryLiveCount());  // three destroyed, three made
    const auto items = Forward(target.list.get());
    ASSERT_EQ(3U, items.size());
    EXPECT_STREQ("AVPSTR", items[1]->somGetClassName());
    EXPECT_STREQ("b", static_cast<AVPSTR*>(items[1])->AvpQueryAttr());
  }
  // Shallow: no items of its own, and a target keeps what it has.
  Abc kept;
  EXPECT_EQ(kept.list.get(), source.list->ObjMemoryCopy(FALSE, kept.list.get()));
  ExpectOrder(kept.list.get(), {kept.a, kept.b, kept.c});
  ObjPtr<LIST> shallow(static_cast<LIST*>(source.list->ObjMemoryCopy(FALSE, nullptr)));
  EXPECT_EQ(0U, shallow->ListQueryItemCount());
  // Into itself: a copy must not destroy what it copies from.
  const auto own = Forward(source.list.get());
  EXPECT_EQ(source.list.get(), source.list->ObjMemoryCopy(TRUE, source.list.get()));
  // The vector holds the item pointers from before the call, so this demands the very same items
  // in the same order; equal copies would fail.
  ExpectOrder(source.list.get(), own);
}

// A list of three pairs, the wire example of the list's pipe form.
struct ThreePairs {
  ObjPtr<LIST> list{ObjNew<LIST>()};
  ThreePairs() {
    (void)list->ListAppendItem(Pair("a", "1"));
    (void)list->ListAppendItem(Pair("b", "2"));
    (void)list->ListAppendItem(Pair("c", "3"));
  }
};

// The typed record of an AVPSTR with one-letter name and value.
std::string PairRecord(char name, char value) {
  // ulCp is split into its high and low byte at run time, so the expected bytes follow whatever
  // value is in force: 850, which is 0x0352, gives 03 52.
  const unsigned cpHigh = (ulCp >> 8) & 0xFF, cpLow = ulCp & 0xFF;
  // The record is 26 bytes: 2 for type code 7, 4 for the root part, and 10 each for name and
  // value. Each of the two is a four-byte 2, two zero bytes, the two bytes of ulCp, the letter and
  // a zero byte. The write limit in WriteStopsAtTheFirstItemThatFails counts on this size.
  return testutil::Format(
      "00 07 00 00 00 00 00 00 00 02 00 00 %02X %02X %02X 00 00 00 00 02 00 00 %02X %02X %02X 00",
      cpHigh, cpLow, name, cpHigh, cpLow, value);
}

TEST(List, PipeFormByMode) {
  ThreePairs l;
  const std::string items =
      PairRecord('a', '1') + " " + PairRecord('b', '2') + " " + PairRecord('c', '3');
  // In mode 0 the four bytes of the root part are followed by a four-byte count and the items'
  // records. Modes 1 and 2 write the root part alone, without even a count.
  EXPECT_EQ("00 00 00 00 00 00 00 03 " + items, ToHex(testutil::PipeForm(l.list.get(), 0)));
  EXPECT_EQ("00 00 00 00", ToHex(testutil::PipeForm(l.list.get(), 1)));
  EXPECT_EQ("00 00 00 00", ToHex(testutil::PipeForm(l.list.get(), 2)));
}

// The empty form written without a list is the form of a new list, by mode.
TEST(List, EmptyFormIsThatOfANewList) {
  ObjPtr<LIST> fresh(ObjNew<LIST>());
  for (ULONG mode : {0U, 1U, 2U}) {
    SCOPED_TRACE(mode);
    ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
    ASSERT_RC(0, LIST::ListWriteEmptyToPipe(pipe.get(), mode));
    void* block = nullptr;
    ULONG size = 0;
    ASSERT_RC(0, pipe->PipeMemGetWriteBuffer(&block, &size));
    // The block handed out by the pipe has to be freed by the caller; MemPtr does so at the end of
    // each pass.
    MemPtr<BYTE> owned(static_cast<BYTE*>(block));
    EXPECT_EQ(ToHex(testutil::PipeForm(fresh.get(), mode)), ToHex(owned.get(), size));
  }
}

TEST(List, RoundTripKeepsClassesAndOrder) {
  ThreePairs l;
  (void)l.list->ListInsertItem(ObjNew<LISTITEM>());
  // The plain item in front makes four items of two classes, so a reader that built them all alike
  // would be noticed.
  const Bytes bytes = testutil::TypedRecords({l.list.get()});
  testutil::RecordReader in(bytes);
  auto r = in.Next();
  ASSERT_EQ(ObjReadStatus::kOk, r.status);
  ASSERT_EQ(LIST::ClassObject(), r.object->somGetClass());
  auto* back = static_cast<LIST*>(r.object.get());
  const auto items = Forward(back);
  ExpectOrder(back, items);
  ASSERT_EQ(4U, items.size());
  EXPECT_STREQ("LISTITEM", items[0]->somGetClassName());
  EXPECT_STREQ("b", static_cast<AVPSTR*>(items[2])->AvpQueryAttr());
  EXPECT_STREQ("3", static_cast<AVPSTR*>(items[3])->AvpStrQueryValue());
  // The read must end exactly behind the last record; otherwise whatever follows in the stream
  // would be read from the wrong byte.
  EXPECT_EQ(bytes.size(), in.Consumed());
}

TEST(List, ReadStopsAtTheFirstMissingItem) {
  // Count 3, two records, then a type code without a class.
  const Bytes bytes = Hex(
      ("00 02 00 00 00 00 00 00 00 03 " + PairRecord('a', '1') + " 00 03 00 00 00 00 00 63 00 00")
          .c_str());
  LogCapture log;
  testutil::RecordReader in(bytes);
  auto r = in.Next();
  ASSERT_NE(nullptr, r.object);
  EXPECT_EQ(ObjReadStatus::kDamaged, r.status);
  auto* list = static_cast<LIST*>(r.object.get());
  EXPECT_EQ(2U, list->ListQueryItemCount());
  // The reader names the code it has no class for, then the list its damage.
  ASSERT_EQ(2U, log.lines().size());
  EXPECT_EQ(5U, log.lines()[0].severity);
  EXPECT_EQ("ObjReadObjectFromPipe: no class for type code 99 (unknown), record not read",
            LogCapture::Message(log.lines()[0].text));
  EXPECT_EQ(5U, log.lines()[1].severity);
  // The second number is the place at which the loop ended, counted from one, and not the number
  // of items held: two items were kept and the third could not be read. A refused or missing item
  // is thus counted along, here and in the similar messages below.
  EXPECT_EQ("ObjReadFromPipe (List): Inconsistency: ItemCount=3, actual ItemCount=3",
            LogCapture::Message(log.Last()));
  // The list's own result is that of its own part.
  testutil::RecordReader again(bytes);
  USHORT type = 0;
  ULONG done = 0, mode = 0;
  // ObjReadFromPipe begins after the type code, so the test has to take those two bytes off the
  // pipe itself.
  ASSERT_RC(0, again.pipe()->PipeReadUSHORT(&type, &done));
  ObjPtr<LIST> plain(ObjNew<LIST>());
  EXPECT_RC(0, plain->ObjReadFromPipe(again.pipe(), &mode));
  EXPECT_EQ(2U, plain->ListQueryItemCount());
}

TEST(List, ReadRefusesRecordsThatAreNotItems) {
  // A root object and a list are objects, but not list items.
  for (const char* record : {"00 01 00 00 00 00", "00 02 00 00 00 00 00 00 00 00"}) {
    SCOPED_TRACE(record);
    // The list announces three items: a good one, the record under test and another good one. The
    // last is there to show that reading does not go on behind a refused record.
    const Bytes bytes = Hex((std::string("00 02 00 00 00 00 00 00 00 03 00 03 00 00 00 00 ") +
                             record + " 00 03 00 00 00 00")
                                .c_str());
    testutil::RecordReader in(bytes);
    const ULONG before = ObjModelQueryLiveCount();
    LogCapture log;
    auto r = in.Next();
    ASSERT_NE(nullptr, r.object);
    EXPECT_EQ(ObjReadStatus::kDamaged, r.status);
    EXPECT_RC(ERROR_INVALID_DATA, r.rc);
    EXPECT_EQ(1U, static_cast<LIST*>(r.object.get())->ListQueryItemCount());
    EXPECT_EQ(before + 2, ObjModelQueryLiveCount());  // the list and its item; the refused is gone
    // A plain item's record is 6 bytes, 2 for the type code and 4 for the root part, so exactly
    // the last one is left in the pipe.
    EXPECT_EQ(bytes.size() - 6, in.Consumed());       // the read ended after the refused record
    EXPECT_TRUE(log.Contains(5, "is not a Listitem"));
    EXPECT_TRUE(log.Contains(5, "Inconsistency: ItemCount=3, actual ItemCount=2"));
  }
}

TEST(List, ReadAppendsToTheItemsItHas) {
  Abc l;
  ThreePairs source;
  // PipeForm gives the list without a type code, which is what ObjReadFromPipe expects.
  testutil::RecordReader in(testutil::PipeForm(source.list.get()));
  ULONG mode = 0;
  EXPECT_RC(0, l.list->ObjReadFromPipe(in.pipe(), &mode));
  const auto items = Forward(l.list.get());
  // Three items of its own and three read make six. The old ones keep their places, with l.c still
  // at index 2, and the new ones follow in the order of the stream.
  ASSERT_EQ(6U, items.size());
  EXPECT_EQ(l.c, items[2]);
  EXPECT_STREQ("a", static_cast<AVPSTR*>(items[3])->AvpQueryAttr());
}

TEST(List, ReadWithAModeReadsOnlyTheRootPart) {
  ObjPtr<LIST> list(ObjNew<LIST>());
  // The first four bytes are the root part with the readonly flag set. In mode 0 the next four
  // would be the item count; here they stay unread, so 4 bytes are consumed and the list stays
  // empty.
  testutil::RecordReader in(Hex("00 00 00 01 00 00 00 03"));
  ULONG mode = 1;
  EXPECT_RC(0, list->ObjReadFromPipe(in.pipe(), &mode));
  EXPECT_EQ(TRUE, list->ObjQueryReadonly());
  EXPECT_EQ(0U, list->ListQueryItemCount());
  EXPECT_EQ(4U, in.Consumed());
}

TEST(List, ForgedCountCostsOnlyTheRecordsPresent) {
  // The count claims 4294967295 items, but only two records follow. The read has to end at the
  // first record it cannot get and must not prepare room for the announced number.
  const Bytes bytes = Hex("00 02 00 00 00 00 FF FF FF FF 00 03 00 00 00 00 00 03 00 00 00 00");
  testutil::RecordReader in(bytes);
  auto r = in.Next();
  ASSERT_NE(nullptr, r.object);
  EXPECT_EQ(ObjReadStatus::kDamaged, r.status);
  // Running out of data gives ERROR_HANDLE_EOF, whereas a record of the wrong class gives
  // ERROR_INVALID_DATA.
  EXPECT_RC(ERROR_HANDLE_EOF, r.rc);
  EXPECT_EQ(2U, static_cast<LIST*>(r.object.get())->ListQueryItemCount());
}

TEST(List, CutItemIsKeptAndReported) {
  // The second item's pipe form stops after two of its four bytes.
  testutil::RecordReader in(Hex("00 02 00 00 00 00 00 00 00 02 00 03 00 00 00 00 00 03 00 00"));
  auto r = in.Next();
  ASSERT_NE(nullptr, r.object);
  // A cut record still yields an object, unlike one without a class, so the list keeps it and
  // holds both items. Only the status shows that the data was short.
  EXPECT_EQ(ObjReadStatus::kDamaged, r.status);
  EXPECT_EQ(2U, static_cast<LIST*>(r.object.get())->ListQueryItemCount());
}

TEST(List, WriteReportsCountsThatDoNotMatch) {
  Abc l;
  // Changes the count field alone; three items remain linked. This is how the writer gets a count
  // that disagrees with the chain.
  l.list->_set_ulItems(5);
  LogCapture log;
  const Bytes bytes = testutil::PipeForm(l.list.get());
  // The announced count comes from the field, 5, while the records come from walking the links, so
  // three of them follow.
  EXPECT_EQ("00 00 00 00 00 00 00 05 00 03 00 00 00 00 00 03 00 00 00 00 00 03 00 00 00 00",
            ToHex(bytes));
  ASSERT_EQ(1U, log.lines().size());
  EXPECT_EQ("ObjWriteToPipe (List): Inconsistency: ItemCount=5, actual ItemCount=4",
            LogCapture::Message(log.Last()));
  // Puts the true count back before the list is destroyed at the end of the test.
  l.list->_set_ulItems(3);
}

TEST(List, WriteStopsAtTheFirstItemThatFails) {
  ThreePairs l;
  ObjPtr<TRICKLEPIPE> pipe(ObjNew<TRICKLEPIPE>());
  // Room for the list's part and the first record (8 + 26 bytes), not the second.
  pipe->SetWriteLimit(8 + 26 + 5, ERROR_NOT_ENOUGH_MEMORY);
  LogCapture log;
  // The limit is 39 bytes. The list's part and the first record end at 34, and the second would
  // end at 60, so it breaks off after 5 bytes. The pipe's own error code has to come out of the
  // list's write, and the message counts items from one.
  EXPECT_RC(ERROR_NOT_ENOUGH_MEMORY, l.list->ObjWriteToPipe(pipe.get(), 0));
  EXPECT_TRUE(log.Contains(5, "ObjWriteToPipe (List): Listitem 2 of 3 could not be written"));
}

TEST(List, Dump) {
  ObjPtr<LIST> empty(ObjNew<LIST>());
  // Level 1 shifts every line by two spaces compared with the default level used for the second
  // dump.
  EXPECT_EQ(testutil::Format("  { LIST: self=%p\n"
                             "    //--- LIST instance data:\n"
                             "    The List is empty.\n"
                             "    pliFirst: (nil)\n"
                             "    pliLast : (nil)\n"
                             "  } /* endLIST */\n",
                             static_cast<void*>(empty.get())),
            testutil::DumpOf(empty.get(), 1));
  ObjPtr<LIST> list(ObjNew<LIST>());
  LISTITEM* a = ObjNew<LISTITEM>();
  LISTITEM* b = ObjNew<LISTITEM>();
  (void)list->ListAppendItem(a);
  (void)list->ListAppendItem(b);
  // A %p in the format expects a void pointer, so the items are converted once here.
  const void* pa = a;
  const void* pb = b;
  // The items are dumped inside the list's braces, one level deeper. The pointers follow in that
  // order: the list, its first and last item, then a with its next link b, then b with its
  // previous link a.
  EXPECT_EQ(testutil::Format("{ LIST: self=%p\n"
                             "  //--- LIST instance data:\n"
                             "  The List has 2 item(s).\n"
                             "  pliFirst: %p\n"
                             "  pliLast : %p\n"
                             "  { LISTITEM: self=%p\n"
                             "    //--- LISTITEM instance data:\n"
                             "    pliNext: %p\n"
                             "    pliPrev: (nil)\n"
                             "  } /* endLISTITEM */\n"
                             "  { LISTITEM: self=%p\n"
                             "    //--- LISTITEM instance data:\n"
                             "    pliNext: (nil)\n"
                             "    pliPrev: %p\n"
                             "  } /* endLISTITEM */\n"
                             "} /* endLIST */\n",
                             static_cast<void*>(list.get()), pa, pb, pa, pb, pb, pa),
            testutil::DumpOf(list.get()));
}

}  // namespace
