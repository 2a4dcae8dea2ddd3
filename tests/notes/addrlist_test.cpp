// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/addrlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addrengine.h"
#include "qlbase/notes/qladdr.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

namespace {

// A list of single addresses, "user@node" or "user" each; "" for one
// without user id, "@node" for one whose user id is empty.
ObjPtr<ADDRLIST> ListOf(std::initializer_list<const char*> addresses) {
  ObjPtr<ADDRLIST> list(ObjNew<ADDRLIST>());
  for (const char* text : addresses) {
    const std::string s = text;
    const std::size_t at = s.find('@');
    QLADDR* a = QLADDR::ClassObject()->AddressCreate(
        nullptr, nullptr, s.empty() ? nullptr : s.substr(0, at).c_str(),
        at == std::string::npos ? nullptr : s.c_str() + at + 1);
    EXPECT_RC(0, list->ListAppendItem(a));
  }
  return list;
}

std::vector<std::string> Users(LIST* list) {
  std::vector<std::string> users;
  for (LISTITEM* i = list->ListQueryFirstItem(); i != nullptr; i = i->_get_pliNext()) {
    const char* u = static_cast<QLADDR*>(i)->AddressQueryUserID();
    users.emplace_back(u != nullptr ? u : "(null)");
  }
  return users;
}

}  // namespace

TEST(AddrList, CleanListByFlags) {
  struct Case {
    UCHAR flags;
    std::vector<std::string> expected;
  } cases[] = {
      // The first of a repeated address stays, whatever the case.
      {0x01, {"joe", "(null)", "Joe", "ann", "(null)", ""}},
      // Without a user id, null or empty.
      {0x02, {"joe", "Joe", "ann", "JOE"}},
      {0x03, {"joe", "Joe", "ann"}},
      // Lists out: there are none, so nothing goes.
      {0x04, {"joe", "(null)", "Joe", "ann", "JOE", "(null)", ""}},
      {0x0A, {}},
      {0x00, {"joe", "(null)", "Joe", "ann", "JOE", "(null)", ""}},
  };
  for (const Case& c : cases) {
    ObjPtr<ADDRLIST> list = ListOf({"joe@host", "", "Joe@Other", "ann@host", "JOE@HOST", "", "@host"});
    EXPECT_RC(0, list->AddressCleanList(c.flags));
    EXPECT_EQ(c.expected, Users(list.get())) << "flags " << int{c.flags};
    EXPECT_EQ(c.expected.size(), list->ListQueryItemCount());
  }
}

TEST(AddrList, ExpandPlainAddressesFindsNothingAndDropsTheirHandles) {
  ObjPtr<ADDRLIST> list = ListOf({"joe@host", "ann"});
  for (LISTITEM* i = list->ListQueryFirstItem(); i != nullptr; i = i->_get_pliNext()) {
    (void)static_cast<QLADDR*>(i)->AddressSetNickHandle(9);
  }
  ObjPtr<LIST> target(ObjNew<LIST>());
  EXPECT_RC(1, list->AddressExpandList(target.get(), FALSE));
  EXPECT_EQ(0U, target->ListQueryItemCount());
  for (LISTITEM* i = list->ListQueryFirstItem(); i != nullptr; i = i->_get_pliNext()) {
    EXPECT_EQ(0U, static_cast<QLADDR*>(i)->AddressQueryNickHandle());
  }
  EXPECT_RC(2, list->AddressExpandList(nullptr, FALSE));
  // With the flag every item is expanded: single addresses are copied.
  EXPECT_RC(0, list->AddressExpandList(target.get(), TRUE));
  EXPECT_EQ((std::vector<std::string>{"joe", "ann"}), Users(target.get()));
  EXPECT_EQ(2U, list->ListQueryItemCount());
  // Expanding a list into itself copies each item once.
  EXPECT_RC(0, list->AddressExpandList(list.get(), TRUE));
  EXPECT_EQ((std::vector<std::string>{"joe", "ann", "joe", "ann"}), Users(list.get()));
}

TEST(AddrList, TravelsAsAPlainListOfAddresses) {
  const AddressEngine engine;
  ObjPtr<ADDRLIST> list = ListOf({"joe@host", "ann"});
  EXPECT_EQ(OBJTYPE_LIST, list->ObjQueryObjType());
  testutil::RecordReader reader(testutil::TypedRecords({list.get()}));
  testutil::RecordReader::Result r = reader.Next();
  ASSERT_EQ(ObjReadStatus::kOk, r.status);
  ASSERT_TRUE(r.object->somIsA(LIST::ClassObject()));
  EXPECT_EQ((std::vector<std::string>{"joe", "ann"}), Users(static_cast<LIST*>(r.object.get())));
}
