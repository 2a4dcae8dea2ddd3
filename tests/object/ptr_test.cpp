// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/ptr.h"

#include <gtest/gtest.h>

#include "qlbase/object/list.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

using testutil::LogCapture;

// A pointer item of another module: PtrCreate must build it, not a PTR.
class TAGGEDPTR : public PTR {
  QL_CLASS(TAGGEDPTR, M_PTR)
 protected:
  // With a protected constructor and destructor, code outside the class can neither put an object
  // on the stack nor delete it directly.
  TAGGEDPTR() noexcept = default;
  ~TAGGEDPTR() override = default;
};
QL_DEFINE_CLASS_EX(TAGGEDPTR, PTR, M_PTR, 1, 0, extern "C")

// A class that took the pointer item's metaclass without being one.
class NOTAPTR : public LISTITEM {
  QL_CLASS(NOTAPTR, M_PTR)
 protected:
  NOTAPTR() noexcept = default;
  ~NOTAPTR() override = default;
};
QL_DEFINE_CLASS_EX(NOTAPTR, LISTITEM, M_PTR, 1, 0, extern "C")

namespace {

TEST(Ptr, CreateBuildsTheClassItIsCalledOn) {
  int thing = 0;
  ObjPtr<PTR> plain(PTR::ClassObject()->PtrCreate(&thing));
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(PTR::ClassObject(), plain->somGetClass());
  EXPECT_EQ(&thing, plain->PtrQueryObject());
  // The call is the same, but the class object differs; PtrCreate has to build from the object it
  // is called on, or the class check below would find PTR.
  ObjPtr<PTR> tagged(TAGGEDPTR::ClassObject()->PtrCreate(&thing));
  ASSERT_NE(nullptr, tagged);
  EXPECT_EQ(TAGGEDPTR::ClassObject(), tagged->somGetClass());
  EXPECT_EQ(&thing, tagged->PtrQueryObject());
  EXPECT_RC(0, tagged->PtrSetObject(nullptr));
  EXPECT_EQ(nullptr, tagged->PtrQueryObject());
}

TEST(Ptr, CreateThatCannotMakeAPtrLogs) {
  LogCapture log;
  // The metaclass gives NOTAPTR a PtrCreate, although its base is LISTITEM and not PTR. The caller
  // gets null and one log line, never an object that cannot hold the pointer.
  EXPECT_EQ(nullptr, NOTAPTR::ClassObject()->PtrCreate(nullptr));
  ASSERT_EQ(1U, log.lines().size());
  EXPECT_EQ(5U, log.lines()[0].severity);
  EXPECT_EQ("PtrCreate: Could not create object", LogCapture::Message(log.Last()));
}

TEST(Ptr, DestroyingLeavesTheThingAlone) {
  ObjPtr<QLANY> thing(ObjNew<QLANY>());
  {
    ObjPtr<LIST> list(ObjNew<LIST>());
    (void)list->ListAppendItem(PTR::ClassObject()->PtrCreate(thing.get()));
  }
  // The list and its pointer item are gone at the end of the inner block. The object pointed to
  // must still be alive, since it belongs to the ObjPtr outside.
  EXPECT_TRUE(ObjIsA(thing.get(), QLANY::ClassObject()));
}

TEST(Ptr, TravelsWithoutItsPointerAndComesBackAsAListItem) {
  int thing = 0;
  ObjPtr<PTR> ptr(PTR::ClassObject()->PtrCreate(&thing));
  ptr->ObjSetReadonly(TRUE);
  // A PTR reports the type code of a list item, 3, and its record is written under that code. The
  // six bytes hold the code and the readonly flag, and no address. The reader picks the class by
  // the code, so a plain LISTITEM comes back with the flag kept.
  EXPECT_EQ(OBJTYPE_LISTITEM, ptr->ObjQueryObjType());
  const auto bytes = testutil::TypedRecords({ptr.get()});
  EXPECT_EQ("00 03 00 00 00 01", testutil::ToHex(bytes));
  testutil::RecordReader in(bytes);
  auto r = in.Next();
  ASSERT_NE(nullptr, r.object);
  EXPECT_EQ(LISTITEM::ClassObject(), r.object->somGetClass());
  EXPECT_EQ(TRUE, r.object->ObjQueryReadonly());
}

TEST(Ptr, RecordOfThePointerCodeBuildsAPtr) {
  testutil::RecordReader in(testutil::Hex("00 06 00 00 00 00"));
  auto r = in.Next();
  ASSERT_NE(nullptr, r.object);
  EXPECT_EQ(ObjReadStatus::kOk, r.status);
  EXPECT_EQ(PTR::ClassObject(), r.object->somGetClass());
  // A record of code 6 carries no address either, so the pointer starts out null.
  EXPECT_EQ(nullptr, static_cast<PTR*>(r.object.get())->PtrQueryObject());
}

TEST(Ptr, DumpIsThatOfAListItem) {
  ObjPtr<PTR> ptr(PTR::ClassObject()->PtrCreate(nullptr));
  // The dump names LISTITEM and shows just its two links; the pointer that is held does not
  // appear.
  EXPECT_EQ(testutil::Format("{ LISTITEM: self=%p\n"
                             "  //--- LISTITEM instance data:\n"
                             "  pliNext: (nil)\n"
                             "  pliPrev: (nil)\n"
                             "} /* endLISTITEM */\n",
                             static_cast<void*>(ptr.get())),
            testutil::DumpOf(ptr.get()));
}

}  // namespace
