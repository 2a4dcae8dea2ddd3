// QLBASE - base library of the Quillon mail system.
//
// FOLDER is the base of every container of the mail store: folders, and
// through the note part header also notes and note parts. It adds creation
// options and a sort hook, and passes changes of its session and of its
// modified flag on to its parent, so that a change deep in a note reaches
// the containers above it: the session up to the first ancestor that is no
// folder, the modified flag through every folder up to the first ancestor
// that is no folder (an index entry keeps it) or that refuses it.
//
// No locks, like every mail object.
#ifndef QLBASE_MAIL_FOLDER_H_
#define QLBASE_MAIL_FOLDER_H_

#include "qlbase/mail/qlobj.h"

class QLBASE_EXPORT FOLDER : public QLOBJ {
  QL_CLASS(FOLDER, M_QLANY)

  // Always 0.
  virtual ULONG FolderSetCreationOptions(ULONG options) noexcept;
  virtual ULONG FolderQueryCreationOptions() const noexcept;
  // The base sorts nothing and returns 1; the client and server folders
  // replace it.
  virtual ULONG FolderSort(void* arg) noexcept;

  INDEX* ObjCreateIndex() noexcept override;
  // Also sets the session on the parent; returns the previous session.
  SESSION* ObjSetSession(SESSION* session) noexcept override;
  // The creation options are neither copied nor written to the pipe.
  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;
  // When stored, also sets the flag on the parent.
  BOOL ObjSetModified(BOOL modified) noexcept override;
  ULONG ObjUpdate(QLOBJ* source) noexcept override;
  ULONG ObjUpdateIndex(INDEX* entry) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;

 protected:
  FOLDER() noexcept;
  ~FOLDER() override;

 private:
  ULONG flCreationOptions = 0;
};

QL_DECLARE_NEWCLASS(FOLDER);

#endif  // QLBASE_MAIL_FOLDER_H_
