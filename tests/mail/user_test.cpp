// QLBASE - base library of the Quillon mail system.
#include "qlbase/mail/user.h"

#include <gtest/gtest.h>

#include <string>

#include "qlbase/mail/logon.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

namespace {

using testutil::Bytes;
using testutil::ToHex;

// The bytes an LString of text takes: length with the zero byte, code
// page, the text and its zero byte.
std::string LStringHex(const std::string& text) {
  // The count includes the closing zero byte, so "Ann" gives 4.
  const ULONG n = static_cast<ULONG>(text.size()) + 1;
  Bytes b;
  // Length first, then the code page, the order in which the pipe form holds them. With the text
  // this makes 4 + 4 + 4 = 12 bytes for "Ann".
  for (const ULONG v : {n, ulCp}) {
    // The shifts run 24, 16, 8, 0, so the high byte goes first whatever the host's byte order: 4
    // becomes 00 00 00 04.
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return ToHex(b);
}

// The last bytes of form as hex.
std::string TailHex(const Bytes& form, std::size_t n) {
  // A form shorter than n would put the start of the range before its first byte. The marker text
  // makes the comparison fail instead.
  return form.size() < n ? std::string("(short)") : ToHex(Bytes(form.end() - n, form.end()));
}

// Lets an object of either class under test load itself from a form, through a memory pipe, and
// hands back the read's own code so that a test can expect success or an error.
template <class T>
ULONG ReadForm(T* into, const Bytes& form) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(form.data(), static_cast<ULONG>(form.size()));
  ULONG mode = 0;
  return into->ObjReadFromPipe(pipe.get(), &mode);
}

TEST(User, CreateKeepsCopiesAndSettersReturnTheStoredText) {
  std::string name = "Ann";
  ObjPtr<USER> user(USER::ClassObject()->UserCreate(name.c_str(), "ann", "secret"));
  ASSERT_TRUE(user);
  // Changes the caller's buffer after the create. A user that had kept the pointer would now
  // answer "Xnn".
  name[0] = 'X';
  EXPECT_STREQ("Ann", user->UserQueryName());
  EXPECT_STREQ("ann", user->UserQueryID());
  EXPECT_STREQ("secret", user->UserQueryPassWord());
  EXPECT_EQ(user->UserQueryID(), user->UserSetID("bob"));
  EXPECT_STREQ("bob", user->UserQueryID());
  EXPECT_EQ(nullptr, user->UserSetPassWord(nullptr));
  EXPECT_EQ(OBJTYPE_USER, user->ObjQueryObjType());
}

TEST(User, PipeFormCarriesTheThreeTextsForEveryMode) {
  ObjPtr<USER> user(USER::ClassObject()->UserCreate("Ann", "ann", nullptr));
  for (const ULONG mode : {0U, 1U, 7U}) {
    // The last 28 bytes are compared: 12 for each of the two names and 4 for the password. What
    // stands before them in the form is not checked here.
    const Bytes form = testutil::PipeForm(user.get(), mode);
    // Name, user ID, and the NULL password as a ULONG 0 in the third place.
    EXPECT_EQ(LStringHex("Ann") + " " + LStringHex("ann") + " 00 00 00 00",
              TailHex(form, 2 * 12 + 4));
    // The target starts with other texts, so a field that the read leaves alone shows up. The NULL
    // password has to replace "z" too.
    ObjPtr<USER> back(USER::ClassObject()->UserCreate("x", "y", "z"));
    EXPECT_RC(0, ReadForm(back.get(), form));
    EXPECT_STREQ("ann", back->UserQueryID());
    EXPECT_EQ(nullptr, back->UserQueryPassWord());
    // The name is in the form for mode 1 as well, as the tail above shows, but what the read makes
    // of it is not checked in that mode.
    if (mode != 1) {
      EXPECT_STREQ("Ann", back->UserQueryName());
    }
  }
  // A cut form ends the read with the pipe's code.
  Bytes form = testutil::PipeForm(user.get());
  // Takes two bytes off the end, which leaves half of the ULONG that stands for the NULL password.
  form.resize(form.size() - 2);
  ObjPtr<USER> back(ObjNew<USER>());
  EXPECT_RC(ERROR_HANDLE_EOF, ReadForm(back.get(), form));
}

TEST(User, TypedRecordsOfUsersComeThroughTheEngineAndLogonsByName) {
  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  // USER is the one class registered here. The LOGON record further down has to find its class
  // without this step.
  ASSERT_RC(0, engine->MailEngineSetObjClass(OBJTYPE_USER, USER::ClassObject()));
  pServerMailEngine = engine.get();
  ObjPtr<USER> user(USER::ClassObject()->UserCreate("Ann", "ann", "pw"));
  ObjPtr<LOGON> logon(LOGON::ClassObject()->LogonCreate("Bob", "bob", "pw2", 0x81));
  // The reader gives the records back in the order of this list, the user first.
  testutil::RecordReader reader(testutil::TypedRecords({user.get(), logon.get()}));
  testutil::RecordReader::Result u = reader.Next();
  testutil::RecordReader::Result l = reader.Next();
  // Reset before the assertions that follow: a failing ASSERT leaves the test at once, and the
  // global would then still point at this test's engine.
  pServerMailEngine = nullptr;
  ASSERT_EQ(ObjReadStatus::kOk, u.status);
  ASSERT_TRUE(ObjIsA(u.object.get(), USER::ClassObject()));
  EXPECT_STREQ("pw", static_cast<USER*>(u.object.get())->UserQueryPassWord());
  ASSERT_EQ(ObjReadStatus::kOk, l.status);
  ASSERT_TRUE(ObjIsA(l.object.get(), LOGON::ClassObject()));
  // Both classes carry a name, an ID and a password, yet a LOGON is no USER, so the class has to
  // be checked before a cast.
  EXPECT_FALSE(ObjIsA(l.object.get(), USER::ClassObject()));
  EXPECT_EQ(0x81U, static_cast<LOGON*>(l.object.get())->LogonQueryFlags());
  EXPECT_STREQ("bob", static_cast<LOGON*>(l.object.get())->LogonQueryID());
}

TEST(Logon, FlagsAndPipeForm) {
  ObjPtr<LOGON> logon(LOGON::ClassObject()->LogonCreate("Bob", nullptr, "pw", 3));
  ASSERT_TRUE(logon);
  // Replaces the 3 given at creation, so the 55 at the end of the form below proves that the
  // setter's value is the one written.
  EXPECT_EQ(0x55U, logon->LogonSetFlags(0x55));
  EXPECT_EQ(0x55U, logon->LogonQueryFlags());
  EXPECT_EQ(OBJTYPE_LOGON, logon->ObjQueryObjType());
  // The tail is 31 bytes: 12 for "Bob", 4 for the NULL ID, 11 for "pw" and 4 for the flags.
  const Bytes form = testutil::PipeForm(logon.get());
  // Name, the NULL user ID, password, then the flag word.
  EXPECT_EQ(LStringHex("Bob") + " 00 00 00 00 " + LStringHex("pw") + " 00 00 00 55",
            TailHex(form, 12 + 4 + 11 + 4));
  ObjPtr<LOGON> back(ObjNew<LOGON>());
  EXPECT_RC(0, ReadForm(back.get(), form));
  EXPECT_STREQ("Bob", back->LogonQueryName());
  EXPECT_EQ(nullptr, back->LogonQueryID());
  EXPECT_STREQ("pw", back->LogonQueryPassWord());
  EXPECT_EQ(0x55U, back->LogonQueryFlags());
  // Without the flag word the read fails.
  Bytes cut(form.begin(), form.end() - 1);
  // One byte is gone, so three of the flag word's four are left. The object still holds values
  // from the read before, which is why the code alone is checked.
  EXPECT_RC(ERROR_HANDLE_EOF, ReadForm(back.get(), cut));
}

}  // namespace
