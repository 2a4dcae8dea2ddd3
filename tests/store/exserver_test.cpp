// QLBASE - base library of the Quillon mail system.
//
// The server's side of the exchange, fed bytes in memory: a logon, notes
// with and without answers, requests; what a peer sends past a bound ends
// its connection before it is buffered; refusals slow the next answer.
#include "qlbase/store/exserver.h"

#include <gtest/gtest.h>

#include "qlbase/mail/index.h"
#include "qlbase/mail/logon.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/store/exchange.h"
#include "qlbase/store/pipelimit.h"
#include "storenotes.h"
#include "testutil/testutil.h"

namespace {

using storetest::Bytes;

Bytes Logon(const char* id, const char* password, ULONG flags) {
  ObjPtr<LOGON> logon(LOGON::ClassObject()->LogonCreate("Inbox", id, password, flags));
  return storetest::Records({logon.get()});
}

Bytes Reply(const char* name, ULONG value) {
  ObjPtr<AVPULONG> reply(AVPULONG::ClassObject()->AvpUlongCreate(name, value));
  return storetest::Records({reply.get()});
}

Bytes Request() {
  ObjPtr<QLANY> folder(static_cast<QLANY*>(ObjModelFindClass("FOLDER")->somNew()));
  return storetest::Records({folder.get()});
}

class ExServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_RC(0, store_.FolderStoreOpen(dir_.File("inbox.qlf").c_str(), 0));
    server_.ExServerAddUser("alice", "secret");
    server_.ExServerSetDelay(0, 0);
  }
  // Serves the bytes as one connection; what the server answered is left
  // in answer_ (the pipe carries both ways).
  EXSERVERRESULT Serve(const Bytes& in) {
    ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
    (void)pipe->PipeMemSetReadBuffer(in.data(), static_cast<ULONG>(in.size()));
    EXSERVERRESULT result;
    server_.ExServerServe(pipe.get(), "test peer", &result);
    void* block = nullptr;
    ULONG size = 0;
    (void)pipe->PipeMemGetWriteBuffer(&block, &size);
    answer_.assign(static_cast<BYTE*>(block), static_cast<BYTE*>(block) + size);
    MemFreeMem(__FILE__, __LINE__, block);
    return result;
  }

  storetest::Engine engine_;
  testutil::TempDir dir_;
  FOLDERSTORE store_;
  EXSERVER server_{&store_};
  Bytes answer_;
};

// Without answers a note is whole when the next note or the request
// follows; the request is answered with every index entry and the count.
TEST_F(ExServerTest, NotesAreStoredAndTheRequestAnswered) {
  Bytes in = Logon("alice", "secret", 0);
  storetest::Append(&in, storetest::Records(storetest::MakeNote(1, 0)));
  storetest::Append(&in, storetest::Records(storetest::MailNote()));
  storetest::Append(&in, Request());
  const EXSERVERRESULT r = Serve(in);
  EXPECT_EQ(ExServerEnd::kClosed, r.end);
  EXPECT_EQ(2u, r.ulStored);
  EXPECT_EQ("alice", r.userID);

  ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
  (void)out->PipeMemSetReadBuffer(answer_.data(), static_cast<ULONG>(answer_.size()));
  ULONG value = 99;
  ASSERT_RC(0, ExchangeReadReply(out.get(), EXCHANGE_LOGON_REPLY, &value));
  EXPECT_EQ(0u, value);
  ObjPtr<QLOBJ> into(ObjNew<QLOBJ>());
  ULONG rc = 0;
  for (int i = 0; i < 2; ++i) {
    ObjPtr<QLANY> obj(ExchangeReadRecord(out.get(), &rc));
    ASSERT_NE(nullptr, obj) << rc;
    ASSERT_EQ(OBJTYPE_INDEX, obj->ObjQueryObjType());
    if (i == 1) {
      auto* mail = static_cast<INDEX*>(obj.get());
      EXPECT_STREQ("mail 1", mail->ObjQueryName());
      EXPECT_EQ(2, mail->IndexQueryItemCount());
      EXPECT_STREQ("Minutes of the meeting", mail->IndexQueryPtr(2));
      ASSERT_NE(nullptr, mail->IndexQueryPtr(0));
      EXPECT_NE(nullptr, std::strstr(mail->IndexQueryPtr(0), "ann"));
      ASSERT_NE(nullptr, mail->IndexQueryPtr(1));
      EXPECT_NE(nullptr, std::strstr(mail->IndexQueryPtr(1), "bob"));
    }
  }
  ASSERT_RC(0, ExchangeReadReply(out.get(), EXCHANGE_FOLDER_REPLY, &value));
  EXPECT_EQ(2u, value);
}

// With answers each note is closed by its "NOTE" record and answered once
// it is stored; a note left open at the end is not stored, and a closing
// record with the wrong part count ends the connection.
TEST_F(ExServerTest, NotesWithAnswersAreEachAnswered) {
  Bytes in = Logon("alice", "secret", EXCHANGE_LOGON_ACK);
  for (int i = 0; i < 3; ++i) {
    storetest::Append(&in, storetest::Records(storetest::MakeNote(2, i)));
    storetest::Append(&in, Reply(EXCHANGE_NOTE_REPLY, 1));
  }
  storetest::Append(&in, storetest::Records(storetest::MakeNote(2, 3)));
  EXSERVERRESULT r = Serve(in);
  EXPECT_EQ(ExServerEnd::kClosed, r.end);
  EXPECT_EQ(3u, r.ulStored);
  Bytes expected = Reply(EXCHANGE_LOGON_REPLY, 0);
  for (int i = 0; i < 3; ++i) storetest::Append(&expected, Reply(EXCHANGE_NOTE_REPLY, 0));
  EXPECT_EQ(expected, answer_);
  EXPECT_EQ(3u, store_.FolderStoreQueryCount());

  Bytes wrong = Logon("alice", "secret", EXCHANGE_LOGON_ACK);
  storetest::Append(&wrong, storetest::Records(storetest::MakeNote(2, 4)));
  storetest::Append(&wrong, Reply(EXCHANGE_NOTE_REPLY, 2));
  r = Serve(wrong);
  EXPECT_EQ(ExServerEnd::kOutOfPlace, r.end);
  EXPECT_EQ(OBJTYPE_AVPULONG, r.usType);
  EXPECT_EQ(3u, store_.FolderStoreQueryCount());
}

// Before the logon a record may not pass the logon bound, after it a note
// may not pass the note bound: a forged length ends the connection at the
// bound, however much follows.
TEST_F(ExServerTest, RecordsPastTheirBoundEndTheConnection) {
  server_.ExServerSetLimits(1024, 4096);
  Bytes forged = Logon("alice", "secret", 0);
  // The user id's length made huge, then plenty of bytes.
  forged[forged.size() - 4 - 7 - 8 - 8 - 6 - 8 - 4] = 0x7F;
  forged.resize(forged.size() + 100000, 'x');
  EXSERVERRESULT r = Serve(forged);
  EXPECT_EQ(ExServerEnd::kTooLarge, r.end) << static_cast<int>(r.end) << " rc " << r.rc;
  EXPECT_RC(PIPELIMIT_ERROR_TOO_LARGE, r.rc);
  EXPECT_TRUE(answer_.empty());

  struct Case {
    const char* what;
    ULONG partSize;
    int parts;
    ExServerEnd end;
  };
  const Case cases[] = {
      {"a note within the bound", 1000, 3, ExServerEnd::kClosed},
      {"one part past the bound", 5000, 1, ExServerEnd::kTooLarge},
      {"parts past the bound together", 1500, 3, ExServerEnd::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes in = Logon("alice", "secret", 0);
    storetest::Note note = storetest::MakeNote(3, 0);
    note.records.pop_back();
    for (int p = 0; p < c.parts; ++p) note.records.emplace_back(storetest::Part(c.partSize, p));
    storetest::Append(&in, storetest::Records(note));
    const ULONG before = store_.FolderStoreQueryCount();
    r = Serve(in);
    EXPECT_EQ(c.end, r.end);
    EXPECT_EQ(before + (c.end == ExServerEnd::kClosed ? 1 : 0), store_.FolderStoreQueryCount());
  }
}

// Each refusal in a row from one peer doubles the wait of its next answer
// up to the maximum; the line says who and how long, never the password; a
// logon that passes clears the count. Another peer is not slowed.
TEST_F(ExServerTest, RefusalsSlowTheNextAnswerOfThatPeer) {
  server_.ExServerSetDelay(1, 8);
  testutil::LogCapture log;
  const ULONG expected[] = {2, 4, 8, 8};
  for (ULONG wait : expected) {
    const EXSERVERRESULT r = Serve(Logon("alice", "guess-word", 0));
    EXPECT_EQ(ExServerEnd::kRefused, r.end);
    EXPECT_EQ(wait, server_.ExServerQueryDelay("test peer"));
  }
  EXPECT_EQ(Reply(EXCHANGE_LOGON_REPLY, EXCHANGE_REFUSED), answer_);
  EXPECT_TRUE(log.Contains(4, "logon of 'alice' from test peer refused; its next answer waits 8 ms"))
      << log.Last();
  for (const auto& line : log.lines()) EXPECT_EQ(std::string::npos, line.text.find("guess-word"));
  EXPECT_EQ(1u, server_.ExServerQueryDelay("another peer"));
  EXPECT_EQ(ExServerEnd::kClosed, Serve(Logon("alice", "secret", 0)).end);
  EXPECT_EQ(1u, server_.ExServerQueryDelay("test peer"));
  // No user id and no password is no user.
  EXPECT_EQ(ExServerEnd::kRefused, Serve(Logon("", "", 0)).end);
}

// What is not a logon, or a record out of place, ends the connection.
TEST_F(ExServerTest, RecordsOutOfPlaceEndTheConnection) {
  const Bytes note = storetest::Records(storetest::MakeNote(4, 0));
  EXPECT_EQ(ExServerEnd::kNoLogon, Serve(note).end);
  EXPECT_EQ(ExServerEnd::kNoLogon, Serve(Bytes{0x00}).end);
  EXPECT_EQ(ExServerEnd::kNoLogon, Serve(Bytes()).end);
  Bytes in = Logon("alice", "secret", 0);
  storetest::Append(&in, Logon("alice", "secret", 0));
  const EXSERVERRESULT r = Serve(in);
  EXPECT_EQ(ExServerEnd::kOutOfPlace, r.end);
  EXPECT_EQ(OBJTYPE_LOGON, r.usType);
  Bytes cut = Logon("alice", "secret", 0);
  storetest::Append(&cut, note);
  cut.resize(cut.size() - 3);
  EXPECT_EQ(ExServerEnd::kNotWhole, Serve(cut).end);
  EXPECT_EQ(0u, store_.FolderStoreQueryCount());
}

// The limited pipe gives back what it holds beyond the record it was set
// for: the next record reads on from there.
TEST(PipeLimit, BytesBeyondTheLimitGoBackToTheInnerPipe) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ObjPtr<PIPEMEM> inner(ObjNew<PIPEMEM>());
  (void)inner->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  ObjPtr<PIPELIMIT> limit(PIPELIMIT::PipeLimitCreate(inner.get()));
  ASSERT_NE(nullptr, limit);
  (void)limit->PipeLimitSetLimit(4);
  BYTE got[8] = {};
  ULONG done = 0;
  EXPECT_RC(0, limit->PipeRead(got, 3, &done));
  EXPECT_EQ(3u, limit->PipeLimitQueryUsed());
  EXPECT_RC(PIPELIMIT_ERROR_TOO_LARGE, limit->PipeRead(got, 2, &done));
  (void)limit->PipeLimitSetLimit(100);
  EXPECT_RC(0, limit->PipeRead(got, 6, &done));
  EXPECT_EQ(5, got[0]);
  EXPECT_EQ(10, got[5]);
  (void)limit->PipeLimitSetLimit(0);
  EXPECT_EQ(inner->_get_pNextRead(), inner->_get_pEndReadBuffer());
}

}  // namespace
