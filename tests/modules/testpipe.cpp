// QLBASE - base library of the Quillon mail system.
//
// A pipe class of another module, found by PipeLoadClass("TESTPIPE"): a
// memory pipe that remembers its initialisation text.
#include "qlbase/pipe/pipemem.h"

class TESTPIPE final : public PIPEMEM {
  QL_CLASS(TESTPIPE, M_PIPE)

  ULONG PipeInit(const char* params) noexcept override { return PipeSetInitParams(params); }

 protected:
  TESTPIPE() noexcept = default;
  ~TESTPIPE() override = default;
};

QL_DEFINE_CLASS(TESTPIPE, PIPEMEM, M_PIPE, 1, 0)
