// QLBASE - base library of the Quillon mail system.
//
// A client variant of a mail class, as a client program derives one: it
// reports the folder type code, so the mail engine's class table picks it
// for code 13 once MailEngineInitObjClass has found it registered by name,
// and it replaces two lifecycle operations.
#include "qlbase/mail/qlobj.h"

inline constexpr ULONG CFOLDER_SAVED = 0x5AFE;  // what its ObjSave returns

class CFOLDER final : public QLOBJ {
  QL_CLASS(CFOLDER, M_QLANY)

  USHORT ObjQueryObjType() const noexcept override { return OBJTYPE_FOLDER; }
  // The client creates folders in its store: success instead of the base's 1.
  ULONG ObjServerCreate() noexcept override { return 0; }
  ULONG ObjSave(void* /*arg*/) noexcept override { return CFOLDER_SAVED; }

 protected:
  CFOLDER() noexcept = default;
  ~CFOLDER() override = default;
};

QL_DEFINE_CLASS(CFOLDER, QLOBJ, M_QLANY, 1, 0)
