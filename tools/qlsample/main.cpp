// QLBASE - base library of the Quillon mail system.
//
// qlsample FILE: writes the sample stream that qltool's "run" example dumps,
// through the library's own serialisation.
#include <cstdio>

#include "qlbase/core/log.h"
#include "qlbase/nick/nickdb.h"
#include "qlbase/object/avplist.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/object/list.h"
#include "qlbase/object/qlany.h"
#include "qlbase/pipe/pipemem.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: qlsample FILE\n");
    return 2;
  }
  LogSetOutputDestination(0);
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  ULONG rc = pipe ? 0 : 8;
  auto put = [&](QLANY* obj) {
    if (rc == 0) rc = obj->ObjWriteTypeToPipe(pipe.get());
    if (rc == 0) rc = obj->ObjWriteToPipe(pipe.get(), 0);
  };

  ObjPtr<QLANY> plain(ObjNew<QLANY>());
  ObjPtr<QLANY> readonly(ObjNew<QLANY>());
  if (plain && readonly) {
    readonly->ObjSetReadonly(TRUE);
    put(plain.get());
    put(readonly.get());
  } else {
    rc = 8;
  }

  // Session parameters as they travel: an attribute list of text pairs.
  ObjPtr<AVPLIST> params(ObjNew<AVPLIST>());
  const char* const kParams[][2] = {
      {"PipeClass", "PIPEF"}, {"PipeParams", "/var/spool/quillon/in"}, {"User", "postmaster"}};
  for (const auto& p : kParams) {
    AVPSTR* pair = params ? AVPSTR::ClassObject()->AvpStrCreate(p[0], p[1]) : nullptr;
    if (pair == nullptr || params->ListInsertItemAt(LIST_INSERT_SORTED, nullptr, pair) != 0) {
      rc = 8;
    }
  }
  // A plain list holding a number pair and a bare item.
  ObjPtr<LIST> list(ObjNew<LIST>());
  AVPULONG* number = AVPULONG::ClassObject()->AvpUlongCreate("Timeout", 60000);
  LISTITEM* item = ObjNew<LISTITEM>();
  if (!list || number == nullptr || item == nullptr || list->ListAppendItem(number) != 0 ||
      list->ListAppendItem(item) != 0) {
    rc = 8;
  }
  if (params && list) {
    put(params.get());
    put(list.get());
  }

  // A nickname database: a person and a distribution list naming them.
  ObjPtr<NICKDB> nicks(ObjNew<NICKDB>());
  auto tag = [](const char* name, const char* value) {
    NTKTAG t{};
    std::snprintf(t.szName, sizeof t.szName, "%s", name);
    std::snprintf(t.szValue, sizeof t.szValue, "%s", value);
    return t;
  };
  const NTKTAG person[] = {tag("NICK", "jdoe"), tag("NAME", "Jane Doe"), tag("USERID", "jdoe"),
                           tag("NODE", "mail.example.org")};
  const NTKTAG team[] = {tag("NICK", "team"), tag("LIST", "jdoe"), tag("NAME", "The Quillon team")};
  HNICK nick = 0;
  if (!nicks || nicks->ObjSetName("Addresses") != 0 ||
      nicks->NickDBCreateNick(0, person, 4, &nick) != 0 ||
      nicks->NickDBCreateNick(0, team, 3, &nick) != 0) {
    rc = 8;
  } else {
    put(nicks.get());
  }

  void* block = nullptr;
  ULONG size = 0;
  if (rc == 0) (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  FILE* f = rc == 0 ? std::fopen(argv[1], "wb") : nullptr;
  const bool ok = f != nullptr && std::fwrite(block, 1, size, f) == size && std::fclose(f) == 0;
  MemFreeMem(__FILE__, __LINE__, block);
  if (!ok) {
    std::fprintf(stderr, "qlsample: could not write %s (rc=%u)\n", argv[1], rc);
    return 1;
  }
  return 0;
}
