// QLBASE - base library of the Quillon mail system.
//
// A server engine whose class table gives the base address class, so that
// addresses read from a pipe are built; installed while it lives.
#ifndef QLBASE_TESTS_NOTES_ADDRENGINE_H_
#define QLBASE_TESTS_NOTES_ADDRENGINE_H_

#include "qlbase/notes/qladdr.h"
#include "qlbase/object/startup.h"
#include "qlbase/session/mengine.h"

class AddressEngine {
 public:
  AddressEngine() {
    (void)engine_->MailEngineSetObjClass(OBJTYPE_QLADDR, QLADDR::ClassObject());
    pServerMailEngine = engine_.get();
  }
  ~AddressEngine() { pServerMailEngine = nullptr; }
  AddressEngine(const AddressEngine&) = delete;
  AddressEngine& operator=(const AddressEngine&) = delete;
  MENGINE* get() const { return engine_.get(); }

 private:
  ObjPtr<MENGINE> engine_{ObjNew<MENGINE>()};
};

#endif  // QLBASE_TESTS_NOTES_ADDRENGINE_H_
