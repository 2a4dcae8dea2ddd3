// A client module as it would be built against the installed library.
#include <qlbase/qlbase.h>

#include <cstdio>
#include <cstring>

#include "util/file.h"

int main() {
  if (ConsumerOwnFileHeader() != 42) return 1;
  AVPSTR* avp = ObjNew<AVPSTR>();
  if (avp == nullptr) return 2;
  avp->somFree();
  char path[] = "dir/name.ext";
  if (std::strcmp(FileQueryBaseName(path), "name.ext") != 0) return 3;
  HEV ev = 0;
  if (SemCreateEventSem(nullptr, &ev, 0, FALSE) != 0 || SemCloseEventSem(ev) != 0) return 4;
  if (QLBASE_SOMInitModule(1, 0) == nullptr) return 5;
  std::puts("consumer ok");
  return 0;
}
