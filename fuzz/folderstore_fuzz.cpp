// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary bytes to the folder store's loader, as the bytes of a
// folder file. Whatever it keeps must load again to the same notes, and
// the index of what it loaded must write itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qlbase/core/log.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "qlbase/store/exchange.h"
#include "qlbase/store/folderstore.h"

namespace {

int Discard(char) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    LogSetOutputDestination(0);
    ObjModelSetOutCharRoutine(&Discard);
    pServerMailEngine = ObjNew<MENGINE>();  // lives as long as the process
    (void)ExchangeSetDefaultClasses(pServerMailEngine);
    return true;
  }();
  (void)init;
  if (size > 0xFFFFFF) return 0;
  FOLDERSTORE store;
  ULONG whole = 0;
  const ULONG rc = store.FolderStoreLoad(data, static_cast<ULONG>(size), &whole);
  if (whole > size) std::abort();
  ObjPtr<PIPEMEM> index(ObjNew<PIPEMEM>());
  ULONG count = 0;
  (void)store.FolderStoreWriteIndex(index.get(), &count);
  if (count != store.FolderStoreQueryCount()) std::abort();
  // What was kept as whole notes is a folder file of its own.
  if (rc == 0) {
    FOLDERSTORE again;
    ULONG wholeAgain = 0;
    if (again.FolderStoreLoad(data, whole, &wholeAgain) != 0 || wholeAgain != whole ||
        again.FolderStoreQueryCount() != count) {
      std::abort();
    }
  }
  return 0;
}
