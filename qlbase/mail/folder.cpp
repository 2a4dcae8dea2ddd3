// QLBASE - base library of the Quillon mail system.
#include "qlbase/mail/folder.h"

#include "qlbase/mail/index.h"
#include "qlbase/objmodel/binding.h"

// Gives containers their way of passing changes upwards: QLOBJ applies a new session or modified
// flag to the folder itself, then the parent gets the same call and, if it is a FOLDER too,
// repeats the step. The remaining overrides hand over to QLOBJ or return a fixed answer, so the
// creation options stay in this object alone.
QL_DEFINE_CLASS(FOLDER, QLOBJ, M_QLANY, 1, 0)
QL_BIND_CLASS(FOLDER);

FOLDER::FOLDER() noexcept = default;
FOLDER::~FOLDER() = default;

ULONG FOLDER::FolderSetCreationOptions(ULONG options) noexcept {
  flCreationOptions = options;
  return 0;
}

ULONG FOLDER::FolderQueryCreationOptions() const noexcept { return flCreationOptions; }

ULONG FOLDER::FolderSort(void* /*arg*/) noexcept { return 1; }

INDEX* FOLDER::ObjCreateIndex() noexcept { return nullptr; }

SESSION* FOLDER::ObjSetSession(SESSION* session) noexcept {
  SESSION* previous = QLOBJ::ObjSetSession(session);
  // The parent's previous session is dropped; the caller gets back only this folder's.
  if (QLOBJ* parent = ObjQueryParent(); parent != nullptr) (void)parent->ObjSetSession(session);
  return previous;
}

QLANY* FOLDER::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  return QLOBJ::ObjMemoryCopy(deep, target);
}

BOOL FOLDER::ObjSetModified(BOOL modified) noexcept {
  const BOOL stored = QLOBJ::ObjSetModified(modified);
  // A FALSE from the base ends the walk here, so no container above sees the change.
  if (stored != FALSE) {
    if (QLOBJ* parent = ObjQueryParent(); parent != nullptr) (void)parent->ObjSetModified(modified);
  }
  return stored;
}

ULONG FOLDER::ObjUpdate(QLOBJ* source) noexcept { return QLOBJ::ObjUpdate(source); }

ULONG FOLDER::ObjUpdateIndex(INDEX* entry) noexcept { return QLOBJ::ObjUpdateIndex(entry); }

USHORT FOLDER::ObjQueryObjType() const noexcept { return OBJTYPE_FOLDER; }

ULONG FOLDER::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  return QLOBJ::ObjWriteToPipe(pipe, ulMode);
}

ULONG FOLDER::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  return QLOBJ::ObjReadFromPipe(pipe, pulMode);
}
