// QLBASE - base library of the Quillon mail system.
//
// A stand-in address book class module: the typed-object reader finds the
// class "ADDRBOOK" for type code 17 by loading this module by name. Its pipe
// form is the root part and one ULONG.
#include "qlbase/object/qlany.h"
#include "qlbase/pipe/pipe.h"

class ADDRBOOK final : public QLANY {
  QL_CLASS(ADDRBOOK, M_QLANY)

  USHORT ObjQueryObjType() const noexcept override { return OBJTYPE_ADDRBOOK; }
  ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override {
    ULONG rc = QLANY::ObjWriteToPipe(pipe, ulMode);
    ULONG done = 0;
    return rc != 0 ? rc : pipe->PipeWriteULONG(ulEntries, &done);
  }
  ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override {
    ULONG rc = QLANY::ObjReadFromPipe(pipe, pulMode);
    ULONG done = 0;
    return rc != 0 ? rc : pipe->PipeReadULONG(&ulEntries, &done);
  }

 protected:
  ADDRBOOK() noexcept = default;
  ~ADDRBOOK() override = default;

 private:
  ULONG ulEntries = 0;  // number of entries
};

QL_DEFINE_CLASS(ADDRBOOK, QLANY, M_QLANY, 1, 0)
