// QLBASE - base library of the Quillon mail system.
//
// PTR is a list item that carries an arbitrary pointer, so that things that
// are not list items (semaphore handles, foreign objects) can be kept in a
// list or ring. The pointer is not owned and never dereferenced: destroying
// the item leaves the thing alone, and only the root part travels on a pipe,
// never the pointer. A PTR reports the type code of a plain list item, so it
// comes back from a pipe as a LISTITEM.
//
// One thread at a time; no locks.
#ifndef QLBASE_OBJECT_PTR_H_
#define QLBASE_OBJECT_PTR_H_

#include "qlbase/object/listitem.h"

class PTR;

class QLBASE_EXPORT M_PTR : public M_QLANY {
 public:
  using M_QLANY::M_QLANY;

  // A new item of the class this is called on, carrying object; NULL (with a
  // severity-5 line) if none could be made.
  virtual PTR* PtrCreate(void* object) noexcept;
};

class QLBASE_EXPORT PTR : public LISTITEM {
  QL_CLASS(PTR, M_PTR)

  // Always 0.
  virtual ULONG PtrSetObject(void* object) noexcept;
  virtual void* PtrQueryObject() const noexcept;

 protected:
  PTR() noexcept;
  ~PTR() override;

 private:
  void* pObject = nullptr;  // not owned, never dereferenced
};

QL_DECLARE_NEWCLASS(PTR);

#endif  // QLBASE_OBJECT_PTR_H_
