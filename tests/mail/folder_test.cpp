// QLBASE - base library of the Quillon mail system.
#include "qlbase/mail/folder.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "qlbase/mail/index.h"
#include "qlbase/pipe/pipemem.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

namespace {

// Hands back the child so that a tree can be built top down, one call per level. The pointer
// returned is a plain one: the tests keep just the root in an ObjPtr. A failed append is reported
// but does not stop the test.
QLOBJ* Append(QLOBJ* parent, QLOBJ* child) {
  EXPECT_RC(0, parent->ObjAppendChild(1, &child));
  return child;
}

// Turns a number into a session pointer that can be stored and compared but must not be
// dereferenced, as no object lies behind it.
SESSION* FakeSession(std::uintptr_t v) { return reinterpret_cast<SESSION*>(v); }

TEST(Folder, CreationOptionsSortAndType) {
  ObjPtr<FOLDER> f(ObjNew<FOLDER>());
  EXPECT_EQ(0U, f->FolderQueryCreationOptions());
  EXPECT_RC(0, f->FolderSetCreationOptions(0x42));
  EXPECT_EQ(0x42U, f->FolderQueryCreationOptions());
  EXPECT_RC(1, f->FolderSort(nullptr));
  EXPECT_EQ(nullptr, f->ObjCreateIndex());
  EXPECT_EQ(OBJTYPE_FOLDER, f->ObjQueryObjType());
}

TEST(Folder, CreationOptionsNeitherCopyNorTravel) {
  ObjPtr<FOLDER> f(ObjNew<FOLDER>());
  (void)f->ObjSetName("Inbox");
  (void)f->FolderSetCreationOptions(7);
  ObjPtr<FOLDER> copy(static_cast<FOLDER*>(f->ObjMemoryCopy(FALSE, nullptr)));
  ASSERT_TRUE(copy);
  EXPECT_STREQ("Inbox", copy->ObjQueryName());
  // The source holds 7, yet the copy reads 0 like a new folder, while the name did come across.
  EXPECT_EQ(0U, copy->FolderQueryCreationOptions());
  // The pipe form is the base's alone.
  ObjPtr<QLOBJ> plain(ObjNew<QLOBJ>());
  (void)plain->ObjSetName("Inbox");
  const testutil::Bytes form = testutil::PipeForm(f.get());
  // Equal bytes although f has its options set to 7: a field that FOLDER added to the pipe form
  // would fail here.
  EXPECT_EQ(testutil::PipeForm(plain.get()), form);
  ObjPtr<FOLDER> back(ObjNew<FOLDER>());
  (void)back->FolderSetCreationOptions(5);
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(form.data(), static_cast<ULONG>(form.size()));
  ULONG mode = 0;
  EXPECT_RC(0, back->ObjReadFromPipe(pipe.get(), &mode));
  EXPECT_STREQ("Inbox", back->ObjQueryName());
  // 5 was set before the read and differs from both the sender's 7 and the initial 0, so it shows
  // that reading neither loads nor resets the options.
  EXPECT_EQ(5U, back->FolderQueryCreationOptions());
}

// folder > index entry > note > note part data, the notes layer's classes
// played by folders.
struct Tree {
  // The members are initialised in the order declared and each appends to the one before, so they
  // must not be reordered.
  ObjPtr<FOLDER> folder{ObjNew<FOLDER>()};
  QLOBJ* entry = Append(folder.get(), ObjNew<INDEX>());
  QLOBJ* note = Append(entry, ObjNew<FOLDER>());
  QLOBJ* data = Append(note, ObjNew<FOLDER>());
};

TEST(Folder, ModifiedClimbsThroughFoldersAndStopsAtTheIndexEntry) {
  Tree t;
  EXPECT_EQ(TRUE, t.data->ObjSetModified(TRUE));
  EXPECT_EQ(TRUE, t.note->ObjQueryModified());
  EXPECT_EQ(TRUE, t.entry->ObjQueryModified());
  EXPECT_EQ(FALSE, t.folder->ObjQueryModified());
  // Clearing spreads the same way.
  (void)t.folder->ObjSetModified(TRUE);
  // The folder was marked by itself just before, so its mark still standing afterwards shows that
  // the clearing, too, ends at the entry.
  EXPECT_EQ(TRUE, t.data->ObjSetModified(FALSE));
  EXPECT_EQ(FALSE, t.note->ObjQueryModified());
  EXPECT_EQ(FALSE, t.entry->ObjQueryModified());
  EXPECT_EQ(TRUE, t.folder->ObjQueryModified());
}

// Readonly inherited from the parent, or the folder's own under a writable
// parent: either way the folder refuses the mark and nothing above it gets it.
TEST(Folder, ModifiedIsRefusedByAReadonlyFolder) {
  for (const bool ownFlag : {false, true}) {
    SCOPED_TRACE(ownFlag ? "own readonly flag" : "readonly parent");
    ObjPtr<FOLDER> top(ObjNew<FOLDER>());
    QLOBJ* sub = Append(top.get(), ObjNew<FOLDER>());
    (void)(ownFlag ? sub : top.get())->ObjSetReadonly(TRUE);
    testutil::LogCapture log;
    EXPECT_EQ(FALSE, sub->ObjSetModified(TRUE));
    EXPECT_EQ(FALSE, sub->ObjQueryModified());
    EXPECT_EQ(FALSE, top->ObjQueryModified());
  }
}

TEST(Folder, SessionClimbsToTheFirstAncestorThatIsNoFolder) {
  ObjPtr<QLOBJ> above(ObjNew<QLOBJ>());
  QLOBJ* root = Append(above.get(), ObjNew<QLOBJ>());
  QLOBJ* a = Append(root, ObjNew<FOLDER>());
  QLOBJ* b = Append(a, ObjNew<FOLDER>());
  (void)b->ObjSetSession(FakeSession(0x10));
  // Setting returns the session held before, here 0x10, and the new 0x20 then replaces it up to
  // root, the first plain QLOBJ. The object above root is there to show that the climb ends.
  EXPECT_EQ(FakeSession(0x10), b->ObjSetSession(FakeSession(0x20)));
  EXPECT_EQ(FakeSession(0x20), a->ObjQuerySession());
  EXPECT_EQ(FakeSession(0x20), root->ObjQuerySession());
  EXPECT_EQ(nullptr, above->ObjQuerySession());
}

}  // namespace
