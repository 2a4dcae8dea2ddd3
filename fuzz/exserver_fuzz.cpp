// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary bytes to the server's side of the exchange as one
// connection, in memory: logon, notes, their closing records and
// requests. The first byte picks small bounds or the default ones; the
// notes go to a scratch folder file, empty for every input, so that an
// input does the same whatever ran before it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qlbase/core/log.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "qlbase/store/exchange.h"
#include "qlbase/store/exserver.h"
#include "qlbase/store/folderstore.h"

namespace {

int Discard(char) { return 1; }

struct Scratch {
  std::string dir;
  std::string path;
  FOLDERSTORE store;
  Scratch() {
    // In memory where there is a tmpfs: a flush there costs nothing.
    char shm[] = "/dev/shm/qlbase-exserver-fuzz-XXXXXX";
    char tmp[] = "/tmp/qlbase-exserver-fuzz-XXXXXX";
    const char* where = mkdtemp(shm);
    if (where == nullptr) where = mkdtemp(tmp);
    if (where == nullptr) std::abort();
    dir = where;
    path = dir + "/inbox.qlf";
    Fresh();
  }
  void Fresh() {
    (void)store.FolderStoreClose();
    (void)unlink(path.c_str());
    if (store.FolderStoreOpen(path.c_str(), FOLDERSTORE_NOFLUSH) != 0) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch* scratch = [] {
    LogSetOutputDestination(0);
    ObjModelSetOutCharRoutine(&Discard);
    pServerMailEngine = ObjNew<MENGINE>();  // lives as long as the process
    (void)ExchangeSetDefaultClasses(pServerMailEngine);
    static Scratch* made = new Scratch;  // lives as long as the process
    std::atexit([] {
      (void)made->store.FolderStoreClose();
      (void)unlink(made->path.c_str());
      (void)rmdir(made->dir.c_str());
    });
    return made;
  }();
  if (size == 0 || size > 0xFFFFFF) return 0;
  scratch->Fresh();
  EXSERVER server(&scratch->store);
  server.ExServerAddUser("alice", "secret");
  server.ExServerSetDelay(0, 0);
  if ((data[0] & 1) != 0) server.ExServerSetLimits(256, 1024);
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(data + 1, static_cast<ULONG>(size - 1));
  const ULONG before = scratch->store.FolderStoreQueryCount();
  EXSERVERRESULT result;
  server.ExServerServe(pipe.get(), "fuzz", &result);
  if (scratch->store.FolderStoreQueryCount() != before + result.ulStored) std::abort();
  // What the server answered must read as records.
  void* block = nullptr;
  ULONG written = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &written);
  MemPtr<BYTE> answer(static_cast<BYTE*>(block));
  ObjPtr<PIPEMEM> reply(ObjNew<PIPEMEM>());
  (void)reply->PipeMemSetReadBuffer(answer.get(), written);
  ULONG rc = 0;
  while (reply->_get_pNextRead() != reply->_get_pEndReadBuffer()) {
    ObjPtr<QLANY> obj(ExchangeReadRecord(reply.get(), &rc));
    if (!obj) std::abort();
  }
  return 0;
}
