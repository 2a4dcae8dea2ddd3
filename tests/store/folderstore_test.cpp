// QLBASE - base library of the Quillon mail system.
//
// The folder store: notes appended are in the file byte for byte and come
// back at the next open; a file cut short at its end loses only the note
// cut short, other damage is refused and left as it is; a failed append
// leaves the file as it was; appends from many threads share flushes.
#include "qlbase/store/folderstore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <set>
#include <cstdio>
#include <thread>

#include "qlbase/mail/index.h"
#include "qlbase/store/exchange.h"
#include "storenotes.h"
#include "testutil/testutil.h"

namespace {

using storetest::Bytes;

Bytes ReadFile(const std::string& path) {
  const std::string text = testutil::ReadFileText(path);
  return Bytes(text.begin(), text.end());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
  ASSERT_EQ(0, std::fclose(f));
}

ULONG AppendNote(FOLDERSTORE* store, storetest::Note note) {
  std::vector<QLANY*> raw = note.Release();
  return store->FolderStoreAppend(raw.data(), static_cast<ULONG>(raw.size()));
}

class FolderStoreTest : public ::testing::Test {
 protected:
  storetest::Engine engine_;
  testutil::TempDir dir_;
  const std::string path_ = dir_.File("inbox.qlf");
};

// What is appended is in the file as the notes' records, one after the
// other; a new store reads back each note below its index entry, with the
// index describing it.
TEST_F(FolderStoreTest, AppendedNotesAreInTheFileAndComeBack) {
  Bytes expected;
  {
    FOLDERSTORE store;
    ASSERT_RC(0, store.FolderStoreOpen(path_.c_str(), 0));
    for (int i = 0; i < 3; ++i) {
      storetest::Append(&expected, storetest::Records(storetest::MakeNote(1, i)));
      ASSERT_RC(0, AppendNote(&store, storetest::MakeNote(1, i)));
    }
    storetest::Append(&expected, storetest::Records(storetest::MailNote()));
    ASSERT_RC(0, AppendNote(&store, storetest::MailNote()));
    EXPECT_EQ(4u, store.FolderStoreQueryCount());
    EXPECT_EQ(expected.size(), store.FolderStoreQuerySize());
  }
  EXPECT_EQ(expected, ReadFile(path_));

  FOLDERSTORE again;
  ASSERT_RC(0, again.FolderStoreOpen(path_.c_str(), FOLDERSTORE_READONLY));
  ASSERT_EQ(4u, again.FolderStoreQueryCount());
  QLOBJ* entry = again.FolderStoreQueryFolder()->ObjQueryFirstChild();
  for (int i = 0; i < 3; ++i, entry = again.FolderStoreQueryFolder()->ObjQueryNextChild(entry)) {
    auto* index = static_cast<INDEX*>(entry);
    EXPECT_STREQ(("note 1." + std::to_string(i)).c_str(), index->ObjQueryName());
    EXPECT_STREQ(("subject " + std::to_string(i)).c_str(), index->IndexQueryPtr(2));
    EXPECT_EQ(1, index->IndexQueryItemCount());
  }
  auto* mail = static_cast<INDEX*>(entry);
  EXPECT_EQ(2, mail->IndexQueryItemCount());
  auto* note = static_cast<NOTE*>(mail->ObjQueryFirstChild());
  ASSERT_NE(nullptr, note);
  EXPECT_EQ(2u, note->NpHeaderListQueryItemCount(2));
  EXPECT_EQ(1u, note->NpHeaderListQueryItemCount(4));
  // The store holds what it reads back: written again it gives the bytes.
  std::vector<QLANY*> records{note};
  for (QLOBJ* part = note->ObjQueryFirstChild(); part != nullptr; part = note->ObjQueryNextChild(part)) {
    records.push_back(part);
  }
  EXPECT_EQ(storetest::Records(storetest::MailNote()), storetest::Records(records));
}

// Every cut inside the last note is cut back to the note before; a cut
// between notes loses nothing.
TEST_F(FolderStoreTest, AFileCutInsideItsLastNoteLosesOnlyThatNote) {
  const Bytes first = storetest::Records(storetest::MakeNote(2, 0));
  const Bytes last = storetest::Records(storetest::MailNote());
  Bytes file = first;
  storetest::Append(&file, last);
  std::set<std::size_t> starts;  // where each record of the last note starts
  {
    storetest::Note mail = storetest::MailNote();
    std::size_t at = 0;
    for (auto& record : mail.records) {
      starts.insert(at);
      at += storetest::Records({record.get()}).size();
    }
  }
  for (std::size_t cut = 0; cut <= last.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Bytes bytes(file.begin(), file.begin() + static_cast<long>(first.size() + cut));
    FOLDERSTORE store;
    ULONG whole = 0;
    ASSERT_RC(0, store.FolderStoreLoad(bytes.data(), static_cast<ULONG>(bytes.size()), &whole));
    // A cut at a record boundary inside the note, or one byte after it
    // (half a type code), cannot be told from a whole note with fewer
    // parts.
    std::size_t keep = 0;
    if (cut == last.size() || (cut > 0 && starts.count(cut) != 0)) keep = cut;
    if (cut > 1 && starts.count(cut - 1) != 0) keep = cut - 1;
    EXPECT_EQ(first.size() + keep, whole);
    EXPECT_EQ(keep != 0 ? 2u : 1u, store.FolderStoreQueryCount());
  }
  // At open the file itself is cut back, and appending goes on from there.
  Bytes cutFile(file.begin(), file.end() - 7);
  WriteFile(path_, cutFile);
  {
    testutil::LogCapture log;
    FOLDERSTORE store;
    ASSERT_RC(0, store.FolderStoreOpen(path_.c_str(), 0));
    EXPECT_TRUE(log.Contains(4, "ends in a note cut short")) << log.Last();
    EXPECT_EQ(1u, store.FolderStoreQueryCount());
    ASSERT_RC(0, AppendNote(&store, storetest::MakeNote(2, 1)));
  }
  Bytes expected = first;
  storetest::Append(&expected, storetest::Records(storetest::MakeNote(2, 1)));
  EXPECT_EQ(expected, ReadFile(path_));
}

// Damage before the end is refused, and the file is left for a person to
// look at: a length that swallows the notes after it, a record of a kind a
// folder does not hold, a part with no note, bytes that are no record.
TEST_F(FolderStoreTest, DamageBeforeTheEndIsRefusedAndTheFileLeftAlone) {
  const Bytes a = storetest::Records(storetest::MakeNote(3, 0, 50));
  const Bytes b = storetest::Records(storetest::MakeNote(3, 1, 50));
  const Bytes c = storetest::Records(storetest::MakeNote(3, 2, 50));
  Bytes good = a;
  storetest::Append(&good, b);
  storetest::Append(&good, c);
  ObjPtr<QLANY> logon(static_cast<QLANY*>(ObjModelFindClass("USER")->somNew()));
  const Bytes user = storetest::Records({logon.get()});
  storetest::Note second = storetest::MakeNote(3, 1, 50);
  const Bytes part = storetest::Records({second.records[1].get()});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  {
    // The part's data length of the first note made huge: its read runs to
    // the end, past two whole notes.
    Bytes swallow = good;
    const std::size_t at = a.size() - 50 - 4;  // the ULONG before the 50 data bytes
    swallow[at] = 0x7F;
    cases.push_back({"a length that swallows the rest", swallow});
  }
  {
    Bytes middle = a;
    storetest::Append(&middle, user);
    storetest::Append(&middle, b);
    cases.push_back({"a user record between notes", middle});
  }
  {
    Bytes orphan = part;
    storetest::Append(&orphan, good);
    cases.push_back({"a part before any note", orphan});
  }
  {
    Bytes junk = a;
    storetest::Append(&junk, Bytes{0x00, 0x63, 1, 2, 3});
    storetest::Append(&junk, b);
    cases.push_back({"an unknown type code", junk});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WriteFile(path_, k.bytes);
    testutil::LogCapture log;
    FOLDERSTORE store;
    EXPECT_RC(FOLDERSTORE_ERROR_DAMAGED, store.FolderStoreOpen(path_.c_str(), 0));
    EXPECT_TRUE(log.Contains(5, "refused")) << log.Last();
    EXPECT_EQ(k.bytes, ReadFile(path_));
    EXPECT_RC(FOLDERSTORE_ERROR_NOT_OPEN, AppendNote(&store, storetest::MakeNote(3, 9)));
  }
}

// A write that the system refuses half-way (the file may grow no further)
// leaves the file at its last whole note, the caller hears of it, and the
// next note that fits goes after the last whole one.
TEST_F(FolderStoreTest, AFailedAppendLeavesTheFileAsItWas) {
  const int code = testutil::RunInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    FOLDERSTORE store;
    CHILD_CHECK(1, store.FolderStoreOpen(path_.c_str(), 0) == 0);
    CHILD_CHECK(2, AppendNote(&store, storetest::MakeNote(4, 0, 100)) == 0);
    const ULONG before = store.FolderStoreQuerySize();
    rlimit limit{before + 2000, RLIM_INFINITY};
    CHILD_CHECK(3, setrlimit(RLIMIT_FSIZE, &limit) == 0);
    CHILD_CHECK(4, AppendNote(&store, storetest::MakeNote(4, 1, 5000)) == ERROR_DISK_FULL);
    struct stat st {};
    CHILD_CHECK(5, stat(path_.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(before));
    CHILD_CHECK(6, store.FolderStoreQueryCount() == 1);
    CHILD_CHECK(7, AppendNote(&store, storetest::MakeNote(4, 2, 100)) == 0);
    return 0;
  });
  ASSERT_EQ(0, code);
  Bytes expected = storetest::Records(storetest::MakeNote(4, 0, 100));
  storetest::Append(&expected, storetest::Records(storetest::MakeNote(4, 2, 100)));
  EXPECT_EQ(expected, ReadFile(path_));
  FOLDERSTORE again;
  ASSERT_RC(0, again.FolderStoreOpen(path_.c_str(), 0));
  EXPECT_EQ(2u, again.FolderStoreQueryCount());
}

// Threads that append at once are each answered after their own note is
// durable; the file holds every note whole, each thread's in its order, and
// the notes shared flushes.
TEST_F(FolderStoreTest, AppendsFromManyThreadsShareFlushes) {
  constexpr int kThreads = 8;
  constexpr int kNotes = 60;
  FOLDERSTORE store;
  ASSERT_RC(0, store.FolderStoreOpen(path_.c_str(), 0));
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNotes; ++i) {
        if (AppendNote(&store, storetest::MakeNote(t, i)) != 0) ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]);
  EXPECT_EQ(static_cast<ULONG>(kThreads * kNotes), store.FolderStoreQueryCount());
  EXPECT_LT(store.FolderStoreQueryFlushCount(), static_cast<ULONG>(kThreads * kNotes));
  ASSERT_RC(0, store.FolderStoreClose());

  const Bytes file = ReadFile(path_);
  std::vector<int> next(kThreads, 0);
  std::size_t at = 0;
  while (at < file.size()) {
    int found = -1;
    Bytes note;
    for (int t = 0; t < kThreads && found < 0; ++t) {
      if (next[t] == kNotes) continue;
      note = storetest::Records(storetest::MakeNote(t, next[t]));
      if (file.size() - at >= note.size() && std::equal(note.begin(), note.end(), file.begin() + static_cast<long>(at))) {
        found = t;
      }
    }
    ASSERT_GE(found, 0) << "bytes at offset " << at << " are no thread's next note";
    at += note.size();
    ++next[found];
  }
}

// The folder file is the owner's alone, whatever the umask; a second
// writer is kept out while the first has it open; a reader may look.
TEST_F(FolderStoreTest, TheFileIsPrivateAndHasOneWriter) {
  const mode_t old = umask(0);
  FOLDERSTORE store;
  const ULONG rc = store.FolderStoreOpen(path_.c_str(), 0);
  umask(old);
  ASSERT_RC(0, rc);
  struct stat st {};
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_RC(0, AppendNote(&store, storetest::MakeNote(5, 0)));

  FOLDERSTORE second;
  EXPECT_RC(FOLDERSTORE_ERROR_LOCKED, second.FolderStoreOpen(path_.c_str(), 0));
  EXPECT_RC(FOLDERSTORE_ERROR_LOCKED, second.FolderStoreOpen(path_.c_str(), FOLDERSTORE_READONLY));
  ASSERT_RC(0, store.FolderStoreClose());
  ASSERT_RC(0, second.FolderStoreOpen(path_.c_str(), FOLDERSTORE_READONLY));
  EXPECT_EQ(1u, second.FolderStoreQueryCount());
  EXPECT_RC(FOLDERSTORE_ERROR_NOT_OPEN, AppendNote(&second, storetest::MakeNote(5, 1)));

  // A readonly open of a file that is not there is an empty folder, and
  // makes no file.
  FOLDERSTORE none;
  ASSERT_RC(0, none.FolderStoreOpen(dir_.File("none.qlf").c_str(), FOLDERSTORE_READONLY));
  EXPECT_EQ(0u, none.FolderStoreQueryCount());
  EXPECT_NE(0, stat(dir_.File("none.qlf").c_str(), &st));
}

// An append is a note and its parts: anything else is refused before it
// reaches the file.
TEST_F(FolderStoreTest, AnAppendThatIsNoNoteIsRefused) {
  FOLDERSTORE store;
  ASSERT_RC(0, store.FolderStoreOpen(path_.c_str(), 0));
  storetest::Note note = storetest::MakeNote(6, 0);
  std::vector<QLANY*> raw = note.Release();
  std::swap(raw[0], raw[1]);
  EXPECT_RC(FOLDERSTORE_ERROR_NOT_NOTE, store.FolderStoreAppend(raw.data(), 2));
  EXPECT_RC(FOLDERSTORE_ERROR_NOT_NOTE, store.FolderStoreAppend(nullptr, 0));
  EXPECT_EQ(0u, store.FolderStoreQuerySize());
  EXPECT_EQ(Bytes(), ReadFile(path_));
}

}  // namespace
