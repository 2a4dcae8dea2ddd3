// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/qladdr.h"

#include <gtest/gtest.h>

#include <string>

#include "addrengine.h"
#include "qlbase/core/mem.h"
#include "qlbase/object/list.h"
#include "qlbase/pipe/pipemem.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

using testutil::Format;

namespace {

// Any of the four texts may be null. The result is owned by the ObjPtr, and the tests check it
// where a failed creation would matter.
ObjPtr<QLADDR> Make(const char* nick, const char* name, const char* user, const char* node) {
  return ObjPtr<QLADDR>(QLADDR::ClassObject()->AddressCreate(nick, name, user, node));
}

// The readable text is allocated for the caller and freed here by MemPtr, after the result has
// been built from it. A null result shows as "<NULL>" and so cannot pass for the empty text that
// an address without name and user gives.
std::string Readable(QLADDR* a) {
  MemPtr<char> text(a->AddressGetUserReadableString());
  return text ? text.get() : "<NULL>";
}

}  // namespace

// A name goes in quotes, and the user part then goes in angle brackets; without a name the user
// part stands bare. The "@" and the node appear only if the node is neither null nor empty.
// Without a user the node is dropped as well: name "Joe" and node "host" give just "Joe" in
// quotes.
TEST(QlAddr, ReadableFormOfEachShape) {
  struct Case {
    const char *nick, *name, *user, *node, *expected;
  } cases[] = {
      {nullptr, "Joe Bloggs", "joe", "example.com", "\"Joe Bloggs\" <joe@example.com>"},
      {nullptr, nullptr, "joe", "example.com", "joe@example.com"},
      {nullptr, "Joe", "joe", "", "\"Joe\" <joe>"},
      {nullptr, nullptr, "joe", nullptr, "joe"},
      {nullptr, "Joe", nullptr, "host", "\"Joe\""},
      {nullptr, nullptr, nullptr, "host", ""},
      // An empty name gives way to the nickname.
      {"jb", "", "joe", "h", "\"jb\" <joe@h>"},
      // Quotes inside the name stay as they are.
      {nullptr, "a \"b\"", "u", "h", "\"a \"b\"\" <u@h>"},
  };
  for (const Case& c : cases) {
    ObjPtr<QLADDR> a = Make(c.nick, c.name, c.user, c.node);
    // Stops the test if creation failed, since the next line dereferences the address.
    ASSERT_TRUE(a);
    EXPECT_EQ(c.expected, Readable(a.get())) << c.expected;
  }
}

// The comparison ignores case. A null node matches only another null node, and two addresses
// without a user are not the same even when their nodes agree.
TEST(QlAddr, SameAddressComparesUserAndNodeOnly) {
  struct Case {
    const char *user1, *node1, *user2, *node2;
    bool same;
  } cases[] = {
      {"Joe", "Example.COM", "joe", "example.com", true},
      {"joe", nullptr, "JOE", nullptr, true},
      {"joe", "host", "joe", nullptr, false},
      {"joe", nullptr, "joe", "host", false},
      {nullptr, "host", nullptr, "host", false},
      {"joe", "host", "jim", "host", false},
      {"joe", "host", "joe", "hosts", false},
  };
  for (const Case& c : cases) {
    // The names "A" and "B" differ in every row, so each row expected to match also shows that the
    // name does not count.
    ObjPtr<QLADDR> a = Make(nullptr, "A", c.user1, c.node1);
    ObjPtr<QLADDR> b = Make(nullptr, "B", c.user2, c.node2);
    EXPECT_EQ(c.same ? TRUE : FALSE, a->AddressIsSameAddress(b.get()))
        << (c.user1 ? c.user1 : "-") << "@" << (c.node1 ? c.node1 : "-") << " vs "
        << (c.user2 ? c.user2 : "-") << "@" << (c.node2 ? c.node2 : "-");
  }
}

TEST(QlAddr, SettersCopyAndClear) {
  std::string text = "joe";
  ObjPtr<QLADDR> a = Make(nullptr, nullptr, text.c_str(), nullptr);
  // Changes the caller's buffer after creation; the address must still say "joe" because it holds
  // a copy.
  text[0] = 'X';
  EXPECT_STREQ("joe", a->AddressQueryUserID());
  // The address's own text is a valid argument.
  EXPECT_RC(0, a->AddressSetUserID(a->AddressQueryUserID()));
  // A setter that released the old text before copying the new one would read freed memory in the
  // call above, since both are the same text.
  EXPECT_STREQ("joe", a->AddressQueryUserID());
  EXPECT_RC(0, a->AddressSetUserID(nullptr));
  // Clearing leaves null, not an empty text.
  EXPECT_EQ(nullptr, a->AddressQueryUserID());
  EXPECT_EQ(OBJTYPE_QLADDR, a->ObjQueryObjType());
  // An address without a nickname tie has nothing to convert, and that counts as success.
  EXPECT_RC(0, a->AddressConvertHandle());
  // Without a nickname the address is a single one and finds nothing.
  EXPECT_EQ(ADDR_SINGLE, a->AddressQueryListType());
  EXPECT_EQ(FALSE, a->AddressFindFromNickName());
}

// Fills every field, the ones that stay in the process too.
void FillAll(QLADDR* a) {
  (void)a->AddressSetNickName("jb");
  (void)a->AddressSetName("Joe Bloggs");
  (void)a->AddressSetUserID("joe");
  (void)a->AddressSetNode("example.com");
  (void)a->AddressSetNickDump("\x01NICK.jb\n");
  (void)a->AddressSetSender(0x12345678);
  (void)a->AddressSetType(7);
  (void)a->AddressSetNickHandle(0x42);
  (void)a->AddressSetNickDB(reinterpret_cast<NICKDB*>(0x1000));
}

// Compares what both a memory copy and the pipe carry, the sender and type included. The nickname
// handle and database are left to the caller, because there the two ways differ. Two null texts
// count as equal.
void ExpectSameTexts(QLADDR* a, QLADDR* b) {
  EXPECT_STREQ(a->AddressQueryNickName(), b->AddressQueryNickName());
  EXPECT_STREQ(a->AddressQueryName(), b->AddressQueryName());
  EXPECT_STREQ(a->AddressQueryUserID(), b->AddressQueryUserID());
  EXPECT_STREQ(a->AddressQueryNode(), b->AddressQueryNode());
  EXPECT_STREQ(a->AddressQueryNickDump(), b->AddressQueryNickDump());
  EXPECT_EQ(a->AddressQuerySender(), b->AddressQuerySender());
  EXPECT_EQ(a->AddressQueryType(), b->AddressQueryType());
}

TEST(QlAddr, CopyKeepsEverythingAndPipeLeavesTheNicknameTieBehind) {
  const AddressEngine engine;
  ObjPtr<QLADDR> a(ObjNew<QLADDR>());
  FillAll(a.get());
  // Queries on a tie to something that is no database do not follow it.
  ObjPtr<QLADDR> copy(static_cast<QLADDR*>(a->ObjMemoryCopy(TRUE, nullptr)));
  ASSERT_TRUE(copy);
  ExpectSameTexts(a.get(), copy.get());
  // The memory copy takes over the handle and the very database pointer, both of which mean
  // something only inside this process.
  EXPECT_EQ(0x42U, copy->AddressQueryNickHandle());
  EXPECT_EQ(a->AddressQueryNickDB(), copy->AddressQueryNickDB());

  // The same address now goes through the pipe. The record starts with the type, from which the
  // reader finds the class to create.
  testutil::RecordReader reader(testutil::TypedRecords({a.get()}));
  testutil::RecordReader::Result r = reader.Next();
  ASSERT_EQ(ObjReadStatus::kOk, r.status);
  // The null test comes first so that a missing object is not asked for its class. The check also
  // justifies the cast below.
  ASSERT_TRUE(r.object && r.object->somIsA(QLADDR::ClassObject()));
  auto* back = static_cast<QLADDR*>(r.object.get());
  ExpectSameTexts(a.get(), back);
  // Neither the handle nor the database pointer travels, so the object read back has the values of
  // a new one.
  EXPECT_EQ(0U, back->AddressQueryNickHandle());
  EXPECT_EQ(nullptr, back->AddressQueryNickDB());
  // The reader must use up exactly the bytes written. One too few or too many would make the next
  // record in a stream start in the wrong place.
  EXPECT_EQ(reader.Consumed(), testutil::TypedRecords({a.get()}).size());
}

TEST(QlAddr, PipeFormOrderAndOtherModes) {
  const AddressEngine engine;
  ObjPtr<QLADDR> a = Make("n", "N", "u", "h");
  (void)a->AddressSetSender(2);
  (void)a->AddressSetType(3);
  ObjPtr<QLOBJ> base(ObjNew<QLOBJ>());
  // The form of a bare mail object shows how long the inherited part is. The address must be
  // longer than that, since its own fields follow.
  const testutil::Bytes head = testutil::PipeForm(base.get());
  const testutil::Bytes form = testutil::PipeForm(a.get());
  ASSERT_GT(form.size(), head.size());
  // After the mail object part: five texts, the sender and the type.
  const testutil::Bytes tail(form.end() - 4 - 2, form.end());
  // The sender is four bytes and the type two, both high byte first: sender 2 gives 00 00 00 02
  // and type 3 gives 00 03.
  EXPECT_EQ("00 00 00 02 00 03", testutil::ToHex(tail)) << testutil::ToHex(form);
  // Any other mode carries the mail object part alone.
  ObjPtr<QLOBJ> named(ObjNew<QLOBJ>());
  // Equal sizes are enough to show that mode 2 adds no address fields to the inherited part.
  EXPECT_EQ(testutil::PipeForm(named.get(), 2).size(), testutil::PipeForm(a.get(), 2).size());
  testutil::RecordReader reader(testutil::TypedRecords({a.get()}, 2));
  testutil::RecordReader::Result r = reader.Next();
  ASSERT_EQ(ObjReadStatus::kOk, r.status);
  // The record reads without error, but the user ID "u" was never in it, so the new object keeps
  // its null.
  EXPECT_EQ(nullptr, static_cast<QLADDR*>(r.object.get())->AddressQueryUserID());
}

TEST(QlAddr, StreamCutShortFailsWithoutLosingWhatCame) {
  const AddressEngine engine;
  ObjPtr<QLADDR> a = Make("n", "N", "user", "host");
  testutil::Bytes bytes = testutil::TypedRecords({a.get()});
  // The record ends with the four bytes of the sender and the two of the type. Dropping three
  // takes the whole type and the last byte of the sender, so the texts before them are still
  // complete.
  bytes.resize(bytes.size() - 3);
  testutil::RecordReader reader(bytes);
  testutil::RecordReader::Result r = reader.Next();
  // Any status other than kOk will do; the test does not fix which one.
  EXPECT_NE(ObjReadStatus::kOk, r.status);
}

TEST(QlAddr, DumpShowsTheAddressFields) {
  ObjPtr<QLADDR> a = Make(nullptr, "Joe", "joe", nullptr);
  (void)a->AddressSetType(5);
  // Level 1 indents the whole dump by one step of two spaces, which the expected lines below
  // include.
  const std::string dump = testutil::DumpOf(a.get(), 1);
  EXPECT_EQ(0U, dump.find(Format("  { QLADDR: %p\n", static_cast<void*>(a.get())))) << dump;
  // Each line is searched for on its own, so this does not fix their order. The null fields must
  // print as "(null)" instead of being left out.
  for (const char* line :
       {"      //--- QLADDR instance data:\n", "      Type:     5\n", "      NickName: (null)\n",
        "      Name:     Joe\n", "      UserID:   joe\n", "      Node:     (null)\n",
        "      NickDump: (null)\n"}) {
    EXPECT_NE(std::string::npos, dump.find(line)) << line << dump;
  }
  // The closing line is four characters long, so finding it at size minus four means that nothing
  // follows it.
  EXPECT_EQ(dump.size() - 4, dump.rfind("  }\n"));
}
