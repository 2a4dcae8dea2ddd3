// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/objstream.h"
#include "testutil/testutil.h"

using testutil::LogCapture;

namespace {

// The items from the top along pliNext; checks on the way that every item's
// pliPrev points back and that the walk closes at the top.
std::vector<LISTITEM*> Walk(const RING* ring) {
  std::vector<LISTITEM*> out;
  LISTITEM* top = ring->RingQueryTopItem();
  if (top == nullptr) return out;
  LISTITEM* p = top;
  // The loop tests at its end because p starts out equal to top. The limit of 100 ends a walk
  // whose links never lead back to the top; the check on p after the loop then fails instead of
  // the test hanging.
  do {
    out.push_back(p);
    EXPECT_EQ(p, p->_get_pliNext()->_get_pliPrev());
    p = p->_get_pliNext();
  } while (p != top && out.size() < 100);
  EXPECT_EQ(top, p);
  EXPECT_EQ(out.size(), ring->RingQueryItemCount());
  return out;
}

// A ring whose walk from the top A is A, B, C.
struct Abc {
  // The ring owns its items once they are linked and destroys them with itself, so a, b and c stay
  // plain pointers. A test that takes one out with RingRemoveItem has to free it.
  ObjPtr<RING> ring{ObjNew<RING>()};
  LISTITEM* a = ObjNew<LISTITEM>();
  LISTITEM* b = ObjNew<LISTITEM>();
  LISTITEM* c = ObjNew<LISTITEM>();
  // Each append links the item just before the top, which is the end of the walk: A, then A B,
  // then A B C.
  Abc() {
    (void)ring->RingAppendItem(a);
    (void)ring->RingAppendItem(b);
    (void)ring->RingAppendItem(c);
  }
};

TEST(Ring, SingleItemPointsToItself) {
  for (bool append : {false, true}) {
    SCOPED_TRACE(append);
    ObjPtr<RING> ring(ObjNew<RING>());
    LISTITEM* item = ObjNew<LISTITEM>();
    EXPECT_RC(0, append ? ring->RingAppendItem(item) : ring->RingInsertItem(item));
    EXPECT_EQ(item, ring->RingQueryTopItem());
    EXPECT_EQ(item, item->_get_pliNext());
    EXPECT_EQ(item, item->_get_pliPrev());
    EXPECT_EQ(1U, ring->RingQueryItemCount());
  }
}

TEST(Ring, InsertAndAppendOrders) {
  enum Op { kInsert, kAppend };
  struct Case {
    Op op;
    const char* walk;  // from the new top; X is the new item
  };
  // For RingInsertItem, X goes between A and B, giving A X B C, and becomes the top, so the walk
  // reads X B C A. For RingAppendItem, X goes between C and A and the top stays, so it reads A B C
  // X.
  const Case cases[] = {
      {kInsert, "XBCA"},  // linked after the top, and the new top
      {kAppend, "ABCX"},  // linked before the top, which stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.walk);
    Abc r;
    LISTITEM* x = ObjNew<LISTITEM>();
    EXPECT_RC(0, c.op == kInsert ? r.ring->RingInsertItem(x) : r.ring->RingAppendItem(x));
    std::vector<LISTITEM*> expected;
    for (const char* p = c.walk; *p != '\0'; ++p) {
      expected.push_back(*p == 'X' ? x : *p == 'A' ? r.a : *p == 'B' ? r.b : r.c);
    }
    EXPECT_EQ(expected, Walk(r.ring.get()));
  }
}

TEST(Ring, RemovingTheTopMovesItForwardDeletingMovesItBack) {
  {
    Abc r;
    EXPECT_RC(0, r.ring->RingRemoveItem(r.a));
    // RingRemoveItem only unlinks the item, which then belongs to the caller; the ObjPtr frees it
    // at the end of the block.
    ObjPtr<LISTITEM> a(r.a);
    EXPECT_EQ((std::vector<LISTITEM*>{r.b, r.c}), Walk(r.ring.get()));
  }
  {
    Abc r;
    EXPECT_RC(0, r.ring->RingDeleteItem(r.a));
    // With a null class ObjIsA asks only whether the address is a live object, so it can be given
    // the pointer of an item that is already destroyed.
    EXPECT_FALSE(ObjIsA(r.a, nullptr));
    // Here the top went to A's previous item, C, and from there the walk goes on to B.
    EXPECT_EQ((std::vector<LISTITEM*>{r.c, r.b}), Walk(r.ring.get()));
  }
  {
    Abc r;  // an item that is not the top leaves the top alone
    EXPECT_RC(0, r.ring->RingDeleteItem(r.b));
    EXPECT_EQ((std::vector<LISTITEM*>{r.a, r.c}), Walk(r.ring.get()));
  }
}

TEST(Ring, RemovingTheLastItemEmptiesTheRing) {
  ObjPtr<RING> ring(ObjNew<RING>());
  LISTITEM* item = ObjNew<LISTITEM>();
  (void)ring->RingInsertItem(item);
  EXPECT_RC(0, ring->RingRemoveItem(item));
  ObjPtr<LISTITEM> owned(item);
  EXPECT_EQ(nullptr, ring->RingQueryTopItem());
  EXPECT_EQ(0U, ring->RingQueryItemCount());
  // A null item stands for the top; with no top there is no neighbour to return.
  EXPECT_EQ(nullptr, ring->RingQueryNextItem(nullptr));
  EXPECT_EQ(nullptr, ring->RingQueryPreviousItem(nullptr));
}

TEST(Ring, SetTopItem) {
  Abc r;
  EXPECT_RC(0, r.ring->RingSetTopItem(r.c));
  // Only the top moves; the links stay as they were, so the cycle A B C is read from C.
  EXPECT_EQ((std::vector<LISTITEM*>{r.c, r.a, r.b}), Walk(r.ring.get()));
}

TEST(Ring, RefusalsAndTheirLines) {
  // One ring serves the whole table, which works because a refused call leaves it as it was; the
  // loop checks that after each case.
  Abc r;
  // A live item that was never linked, so the not-found cases fail on membership alone. The ring
  // never takes it over, and the ObjPtr frees it.
  ObjPtr<LISTITEM> stranger(ObjNew<LISTITEM>());
  const void* s = stranger.get();
  struct Case {
    ULONG rc;
    ULONG severity;
    std::string message;
    ULONG (*op)(RING*, LISTITEM*);
  };
  const Case cases[] = {
      {ERROR_LIST_NO_ITEM, 5, "RingInsertItem: New Listitem missing",
       [](RING* g, LISTITEM*) { return g->RingInsertItem(nullptr); }},
      {ERROR_LIST_NO_ITEM, 5, "RingAppendItem: New Listitem missing",
       [](RING* g, LISTITEM*) { return g->RingAppendItem(nullptr); }},
      {ERROR_LIST_NO_ITEM, 5, "RingRemoveItem: No Listitem specified",
       [](RING* g, LISTITEM*) { return g->RingRemoveItem(nullptr); }},
      {ERROR_LIST_NO_ITEM, 5, "RingDeleteItem: No Listitem specified",
       [](RING* g, LISTITEM*) { return g->RingDeleteItem(nullptr); }},
      {ERROR_LIST_NO_ITEM, 5, "RingSetTopItem: No Listitem specified",
       [](RING* g, LISTITEM*) { return g->RingSetTopItem(nullptr); }},
      {ERROR_LIST_ITEM_NOT_FOUND, 4,
       testutil::Format("RingRemoveItem: Invalid Listitem=%p (Item not in ring)", s),
       [](RING* g, LISTITEM* x) { return g->RingRemoveItem(x); }},
      {ERROR_LIST_ITEM_NOT_FOUND, 4,
       testutil::Format("RingDeleteItem: Invalid Listitem=%p (Item not in ring)", s),
       [](RING* g, LISTITEM* x) { return g->RingDeleteItem(x); }},
      {ERROR_LIST_ITEM_NOT_FOUND, 4,
       testutil::Format("RingSetTopItem: Invalid Listitem=%p (Item not in ring)", s),
       [](RING* g, LISTITEM* x) { return g->RingSetTopItem(x); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    EXPECT_RC(c.rc, c.op(r.ring.get(), stranger.get()));
    EXPECT_EQ((std::vector<LISTITEM*>{r.a, r.b, r.c}), Walk(r.ring.get()));
    ASSERT_EQ(1U, log.lines().size());
    EXPECT_EQ(c.severity, log.lines()[0].severity);
    EXPECT_EQ(c.message, LogCapture::Message(log.Last()));
  }
  EXPECT_TRUE(ObjIsA(stranger.get(), nullptr));  // a refused delete destroys nothing
}

TEST(Ring, QueriesWithoutAnItemStartAfterTheTop) {
  Abc r;
  EXPECT_EQ(r.b, r.ring->RingQueryNextItem(nullptr));  // the top's next, not the top
  EXPECT_EQ(r.c, r.ring->RingQueryPreviousItem(nullptr));
  EXPECT_EQ(r.a, r.ring->RingQueryNextItem(r.c));
  EXPECT_EQ(r.c, r.ring->RingQueryPreviousItem(r.a));
}

TEST(Ring, DestroyingTheRingDestroysItsItems) {
  const ULONG before = ObjModelQueryLiveCount();
  RING* ring = ObjNew<RING>();
  for (int i = 0; i < 4; ++i) (void)ring->RingAppendItem(ObjNew<LISTITEM>());
  ring->_set_bRingTerminate(TRUE);
  EXPECT_EQ(TRUE, ring->_get_bRingTerminate());
  EXPECT_RC(0, ring->RingDeleteAllItems());
  // The four items are gone, and the one object left over is the ring itself.
  EXPECT_EQ(before + 1, ObjModelQueryLiveCount());
  EXPECT_EQ(nullptr, ring->RingQueryTopItem());
  EXPECT_EQ(0U, ring->RingQueryItemCount());
  // An emptied ring takes items again. These three are left in it, so somFree has to bring the
  // count down by four.
  for (int i = 0; i < 3; ++i) (void)ring->RingInsertItem(ObjNew<LISTITEM>());
  ring->somFree();
  EXPECT_EQ(before, ObjModelQueryLiveCount());
}

TEST(Ring, PipeFormIsTheRootPart) {
  Abc r;
  r.ring->ObjSetReadonly(TRUE);
  EXPECT_EQ(OBJTYPE_RING, r.ring->ObjQueryObjType());
  // The ring holds three items, yet only these six bytes come out: the items are not part of its
  // record.
  EXPECT_EQ("00 14 00 00 00 01", testutil::ToHex(testutil::TypedRecords({r.ring.get()})));
}

TEST(Ring, Dump) {
  // An empty ring has a line of its own in place of the item count, and a null pliTop, which glibc
  // prints as (nil).
  ObjPtr<RING> empty(ObjNew<RING>());
  EXPECT_EQ(testutil::Format("{ RING: self=%p\n"
                             "  //--- RING instance data:\n"
                             "  The List is empty.\n"
                             "  pliTop: (nil)\n"
                             "} /* endRING */\n",
                             static_cast<void*>(empty.get())),
            testutil::DumpOf(empty.get()));
  ObjPtr<RING> ring(ObjNew<RING>());
  LISTITEM* a = ObjNew<LISTITEM>();
  LISTITEM* b = ObjNew<LISTITEM>();
  (void)ring->RingAppendItem(a);
  (void)ring->RingAppendItem(b);
  const void* pa = a;
  const void* pb = b;
  // In a ring of two, each item's next and previous are the same other item, hence pb twice for A
  // and pa twice for B. The start level of 1 indents the ring by two spaces and its items by four.
  EXPECT_EQ(testutil::Format("  { RING: self=%p\n"
                             "    //--- RING instance data:\n"
                             "    The List has 2 item(s).\n"
                             "    pliTop: %p\n"
                             "    { LISTITEM: self=%p\n"
                             "      //--- LISTITEM instance data:\n"
                             "      pliNext: %p\n"
                             "      pliPrev: %p\n"
                             "    } /* endLISTITEM */\n"
                             "    { LISTITEM: self=%p\n"
                             "      //--- LISTITEM instance data:\n"
                             "      pliNext: %p\n"
                             "      pliPrev: %p\n"
                             "    } /* endLISTITEM */\n"
                             "  } /* endRING */\n",
                             static_cast<void*>(ring.get()), pa, pa, pb, pb, pb, pa, pa),
            testutil::DumpOf(ring.get(), 1));
}

}  // namespace
