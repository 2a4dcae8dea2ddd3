// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/avplist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlbase/object/avpstr.h"
#include "qlbase/object/avpulong.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

using testutil::LogCapture;

namespace {

// Returns a pair that nobody owns yet. A successful insertion gives it to the list; otherwise the
// caller has to hold it.
AVPSTR* Pair(const char* name, const char* value = nullptr) {
  return AVPSTR::ClassObject()->AvpStrCreate(name, value);
}

// Names in list order; "-" for a nameless pair.
std::vector<std::string> Names(const AVPLIST* list) {
  // Each item is cast to AVP without a check, so this may be used only on lists that hold nothing
  // but pairs.
  std::vector<std::string> out;
  for (LISTITEM* p = list->ListQueryFirstItem(); p != nullptr; p = p->_get_pliNext()) {
    const char* name = static_cast<AVP*>(p)->AvpQueryAttr();
    out.push_back(name != nullptr ? name : "-");
  }
  return out;
}

// Sorted insertion places each new pair behind those with a smaller or equal name. With b, a, c, a
// the second "a" goes behind the first and before "b".
TEST(AvpList, SortedInsertion) {
  struct Case {
    std::vector<const char*> in;  // NULL for a nameless pair
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"b", "a", "c", "a"}, {"a", "a", "b", "c"}},
      {{"name", "Name", "NAME"}, {"NAME", "Name", "name"}},  // byte order, case-sensitive
      {{"b", nullptr, "a", nullptr}, {"-", "-", "a", "b"}},   // nameless pairs sort first
      {{"\xE4", "z", "a"}, {"a", "z", "\xE4"}},               // bytes compare unsigned
      {{"ab", "a", "abc", ""}, {"", "a", "ab", "abc"}},
  };
  for (const Case& c : cases) {
    ObjPtr<AVPLIST> list(ObjNew<AVPLIST>());
    std::vector<AVP*> made;
    for (const char* name : c.in) {
      // The value is the running number of the pair. The list owns the pair once it is inserted;
      // the vector only keeps the pointer.
      made.push_back(Pair(name, std::to_string(made.size()).c_str()));
      EXPECT_RC(0, list->ListInsertItemAt(LIST_INSERT_SORTED, nullptr, made.back()));
    }
    EXPECT_EQ(c.out, Names(list.get()));
    EXPECT_EQ(c.in.size(), list->ListQueryItemCount());
  }
  // Equal names keep the order in which they came.
  ObjPtr<AVPLIST> list(ObjNew<AVPLIST>());
  AVPSTR* first = Pair("a", "1");
  AVPSTR* second = Pair("a", "2");
  // A braced list is evaluated from left to right, and the pairs go in as b, a1, c, a2. The
  // expected result is a1, a2, b, c.
  for (AVPSTR* p : {Pair("b"), first, Pair("c"), second}) {
    (void)list->ListInsertItemAt(LIST_INSERT_SORTED, nullptr, p);
  }
  EXPECT_EQ(first, list->ListQueryFirstItem());
  EXPECT_EQ(second, first->_get_pliNext());
  // The backward link is checked as well, since an insertion in the middle has to mend both
  // directions.
  EXPECT_EQ(first, second->_get_pliPrev());
}

TEST(AvpList, OtherPositionCodes) {
  ObjPtr<AVPLIST> list(ObjNew<AVPLIST>());
  AVPSTR* m = Pair("m");
  (void)list->ListAppendItem(m);
  // "z" goes to the front although it would sort last: only LIST_INSERT_SORTED looks at names.
  EXPECT_RC(0, list->ListInsertItemAt(LIST_INSERT_FIRST, nullptr, Pair("z")));
  EXPECT_RC(0, list->ListInsertItemAt(LIST_INSERT_AFTER, m, Pair("a")));
  EXPECT_EQ((std::vector<std::string>{"z", "m", "a"}), Names(list.get()));
  // Held by an ObjPtr because the insertion below is refused, and a refused item stays with the
  // caller.
  ObjPtr<AVPSTR> x(Pair("x"));
  LogCapture log;
  EXPECT_RC(ERROR_LIST_INVALID_ACTION, list->ListInsertItemAt(5, nullptr, x.get()));
  EXPECT_RC(ERROR_LIST_NO_ITEM, list->ListInsertItemAt(LIST_INSERT_SORTED, nullptr, nullptr));
  // Neither refused call may have changed the list.
  EXPECT_EQ(3U, list->ListQueryItemCount());
  // One line for each refusal, in the order of the calls. The assertion also guards the two
  // indexed accesses that follow.
  ASSERT_EQ(2U, log.lines().size());
  EXPECT_EQ("ListInsertItemAt (AVP): Invalid Action specified",
            LogCapture::Message(log.lines()[0].text));
  EXPECT_EQ("ListInsertItemAt: New Listitem missing", LogCapture::Message(log.lines()[1].text));
}

// A list with a nameless pair, "key", "Key" and "key" again, one of them with a number as its
// value. The list owns the items; the plain pointers serve to recognize them and are valid only
// while their items are in it.
struct Sample {
  ObjPtr<AVPLIST> list{ObjNew<AVPLIST>()};
  AVP* nameless = Pair(nullptr, "n");
  AVP* first = Pair("key", "1");
  AVP* other = AVPULONG::ClassObject()->AvpUlongCreate("Key", 2);
  AVP* second = Pair("key", "3");
  Sample() {
    for (AVP* p : {nameless, first, other, second}) (void)list->ListAppendItem(p);
  }
};

TEST(AvpList, Lookups) {
  Sample s;
  // Two pairs are called "key", and the first in list order is found.
  EXPECT_EQ(s.first, s.list->ListFindAttr("key"));
  EXPECT_EQ(s.other, s.list->ListFindAttr("Key"));
  EXPECT_EQ(nullptr, s.list->ListFindAttr("KEY"));
  EXPECT_EQ(nullptr, s.list->ListFindAttr(""));       // a nameless pair matches nothing
  EXPECT_EQ(s.nameless, s.list->ListFindAttr(nullptr));  // NULL: the first item
  // The search begins behind the given item, so passing the last hit steps on to the next one
  // instead of finding the same pair again.
  EXPECT_EQ(s.second, s.list->ListFindNextAttr(s.first, "key"));
  EXPECT_EQ(nullptr, s.list->ListFindNextAttr(s.second, "key"));
  // A null start searches from the head of the list, which lets a loop over all matches begin
  // without a special case.
  EXPECT_EQ(s.first, s.list->ListFindNextAttr(nullptr, "key"));
  EXPECT_EQ(s.other, s.list->ListFindNextAttr(s.first, nullptr));  // simply the next
  EXPECT_EQ(nullptr, s.list->ListFindNextAttr(s.second, nullptr));
}

TEST(AvpList, LookupsPassOverItemsThatAreNotPairs) {
  Sample s;
  (void)s.list->ListInsertItem(ObjNew<LISTITEM>());
  (void)s.list->ListInsertItemAt(LIST_INSERT_AFTER, s.first, ObjNew<LISTITEM>());
  // With a null name the answer is the first pair, not simply the first item: a caller treats the
  // result as an AVP, so a plain LISTITEM must not be returned.
  EXPECT_EQ(s.nameless, s.list->ListFindAttr(nullptr));
  // The plain item put in right behind the first "key" is stepped over.
  EXPECT_EQ(s.other, s.list->ListFindNextAttr(s.first, nullptr));
  EXPECT_EQ(s.second, s.list->ListFindNextAttr(s.first, "key"));
  // Sorting treats them like nameless pairs.
  ObjPtr<AVPLIST> list(ObjNew<AVPLIST>());
  LISTITEM* item = ObjNew<LISTITEM>();
  AVP* b = Pair("b");
  (void)list->ListAppendItem(item);
  (void)list->ListAppendItem(b);
  AVP* nameless = Pair(nullptr);
  AVP* a = Pair("a");
  // The nameless pair ranks equal to the plain item and came later, so it goes behind it. Then "a"
  // goes behind both and before "b", giving item, nameless, a, b.
  EXPECT_RC(0, list->ListInsertItemAt(LIST_INSERT_SORTED, nullptr, nameless));
  EXPECT_RC(0, list->ListInsertItemAt(LIST_INSERT_SORTED, nullptr, a));
  EXPECT_EQ(item, list->ListQueryFirstItem());
  EXPECT_EQ(nameless, item->_get_pliNext());
  EXPECT_EQ(a, nameless->_get_pliNext());
  EXPECT_EQ(b, a->_get_pliNext());
}

TEST(AvpList, DeleteByName) {
  Sample s;
  LogCapture log;
  EXPECT_RC(0, s.list->ListDeleteAttrFromList("key"));
  // The deleted pair was freed, not just unlinked. The old pointer is only asked whether it is
  // still an object; the test does not use it otherwise.
  EXPECT_FALSE(ObjIsA(s.first, nullptr));
  // One call deletes one match, so the second "key" is still there.
  EXPECT_EQ(s.second, s.list->ListFindAttr("key"));
  EXPECT_RC(ERROR_LIST_ITEM_NOT_FOUND, s.list->ListDeleteAttrFromList("missing"));
  EXPECT_TRUE(log.lines().empty());  // a name that is not there is no error worth a line
  // A null name selects the first item, here the nameless pair, as it does in ListFindAttr. After
  // that "Key" heads the list.
  EXPECT_RC(0, s.list->ListDeleteAttrFromList(nullptr));  // the first item
  EXPECT_EQ(s.other, s.list->ListQueryFirstItem());
  EXPECT_RC(0, s.list->ListDeleteAllItems());
  // An empty list has no first item, which gives the same code as a name that is not there.
  EXPECT_RC(ERROR_LIST_ITEM_NOT_FOUND, s.list->ListDeleteAttrFromList(nullptr));
}

TEST(AvpList, ThreePairsTravelAsAList) {
  ObjPtr<AVPLIST> list(ObjNew<AVPLIST>());
  for (const char* n : {"host", "port", "user"}) (void)list->ListAppendItem(Pair(n, n));
  const auto bytes = testutil::TypedRecords({list.get()});
  // The list's part: type 4, readonly, count 3; then three typed AVPSTR records.
  EXPECT_EQ("00 04 00 00 00 00 00 00 00 03 00 07", testutil::ToHex(bytes.data(), 12));
  // The list's part takes 2 + 4 + 4 = 10 bytes. Each pair takes 2 for the type, 4 for the flag and
  // 13 for each of two texts: length 4, code page 4, and four letters with the closing zero. That
  // makes 10 + 3 * 32 = 106.
  ASSERT_EQ(10U + 3 * (2 + 4 + 13 + 13), bytes.size());
  // In mode 1 the record ends after the type and the flag; neither the count nor the pairs are
  // written.
  EXPECT_EQ("00 04 00 00 00 00", testutil::ToHex(testutil::TypedRecords({list.get()}, 1)));
  testutil::RecordReader in(bytes);
  auto r = in.Next();
  ASSERT_EQ(ObjReadStatus::kOk, r.status);
  ASSERT_EQ(AVPLIST::ClassObject(), r.object->somGetClass());
  auto* back = static_cast<AVPLIST*>(r.object.get());
  // The pairs come back in the order in which they were written; reading does not sort them.
  EXPECT_EQ((std::vector<std::string>{"host", "port", "user"}), Names(back));
  ASSERT_NE(nullptr, back->ListFindAttr("port"));
  EXPECT_STREQ("port", static_cast<AVPSTR*>(back->ListFindAttr("port"))->AvpStrQueryValue());
}

TEST(AvpList, DeepCopyCopiesEveryPair) {
  Sample s;
  ObjPtr<AVPLIST> copy(static_cast<AVPLIST*>(s.list->ObjMemoryCopy(TRUE, nullptr)));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(AVPLIST::ClassObject(), copy->somGetClass());
  // The order is kept as well, including the nameless pair at the front.
  EXPECT_EQ(Names(s.list.get()), Names(copy.get()));
  AVP* key = copy->ListFindAttr("Key");
  ASSERT_NE(nullptr, key);
  // The copy holds a pair of its own, so changing or freeing the original's does not reach it.
  EXPECT_NE(s.other, key);
  // The copied pair is an AVPULONG again: each item is copied as its own class, which is what
  // makes this cast valid.
  EXPECT_EQ(2U, static_cast<AVPULONG*>(key)->AvpUlongQueryValue());
}

TEST(AvpList, Dump) {
  ObjPtr<AVPLIST> list(ObjNew<AVPLIST>());
  AVPSTR* pair = Pair("a", "b");
  (void)list->ListAppendItem(pair);
  // The single pair is both first and last, so its address is expected three times: as pliFirst,
  // as pliLast and in its own heading.
  const void* p = pair;
  // The items stand inside the LIST section, one level deeper, and before the closing AVPLIST
  // section, which has no fields to show.
  EXPECT_EQ(testutil::Format("{ AVPLIST: self=%p\n"
                             "  //--- LIST instance data:\n"
                             "  The List has 1 item(s).\n"
                             "  pliFirst: %p\n"
                             "  pliLast : %p\n"
                             "  { AVPSTR: %p\n"
                             "    //--- LISTITEM instance data:\n"
                             "    pliNext: (nil)\n"
                             "    pliPrev: (nil)\n"
                             "    //--- AVP instance data:\n"
                             "    Attribute: a\n"
                             "    //--- AVPSTR instance data:\n"
                             "    Value    : b\n"
                             "  }\n"
                             "  //--- AVPLIST instance data: (none)\n"
                             "}\n",
                             static_cast<void*>(list.get()), p, p, p),
            testutil::DumpOf(list.get()));
}

}  // namespace
