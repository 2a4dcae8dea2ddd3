// QLBASE - base library of the Quillon mail system.
//
// A session class of another module, found by SessionLoadClass("TESTSESSION"):
// it requires the memory pipe.
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/session.h"

class M_TESTSESSION : public M_SESSION {
 public:
  using M_SESSION::M_SESSION;
  M_PIPE* SessionQueryRequiredPipe() noexcept override { return PIPEMEM::ClassObject(); }
};

class TESTSESSION final : public SESSION {
  QL_CLASS(TESTSESSION, M_TESTSESSION)

  ULONG SessionLogon(ULONG /*arg1*/, ULONG /*arg2*/) noexcept override { return 0; }

 protected:
  TESTSESSION() noexcept = default;
  ~TESTSESSION() override = default;
};

QL_DEFINE_CLASS(TESTSESSION, SESSION, M_TESTSESSION, 1, 0)
