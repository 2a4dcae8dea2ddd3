// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary bytes to the typed-object reader, the string readers and
// the line reader. The first byte picks the line buffer size. Objects read
// are written back, copied and looked into. The process is a client, so mail
// objects check the identities they read.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/folder.h"
#include "qlbase/mail/index.h"
#include "qlbase/mail/qlobj.h"
#include "qlbase/mail/user.h"
#include "qlbase/nick/nickdb.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/notes/qladdr.h"
#include "qlbase/object/avplist.h"
#include "qlbase/object/qlany.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"

namespace {

// Whatever was read must write itself, copy itself and read back from its
// own bytes without trouble, however odd its contents.
void WriteCopyAndReread(QLANY* obj) {
  ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
  ULONG rc = obj->ObjWriteTypeToPipe(out.get());
  if (rc == 0) rc = obj->ObjWriteToPipe(out.get(), 0);
  void* block = nullptr;
  ULONG written = 0;
  (void)out->PipeMemGetWriteBuffer(&block, &written);
  MemPtr<BYTE> bytes(static_cast<BYTE*>(block));
  if (rc == 0) {
    ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
    in->PipeMemSetReadBuffer(bytes.get(), written);
    ULONG mode = 0;
    ObjPtr<QLANY> again(QLANY::ClassObject()->ObjReadObjectFromPipe(in.get(), &mode));
  }
  ObjPtr<QLANY> copy(obj->ObjMemoryCopy(TRUE, nullptr));
  if (copy) copy->somDumpSelf(0);
  if (obj->somIsA(QLOBJ::ClassObject())) {
    // The block that came off the pipe must bear every item operation.
    auto* mail = static_cast<QLOBJ*>(obj);
    if (const BYTE* block = mail->ObjQueryExtInfo(); block != nullptr) {
      ULONG total = 0;
      std::memcpy(&total, block, sizeof total);
      if (total >= EXTINFO_ITEM_HEAD) {
        BYTE id[EXTINFO_ID_SIZE];
        std::memcpy(id, block + EXTINFO_TOTAL_SIZE, sizeof id);
        (void)mail->ObjFindExtInfoItem(id);
        (void)mail->ObjAddExtInfoItem(id, 3, "new");
        (void)mail->ObjDeleteExtInfoItem(id);
      }
    }
    (void)mail->ObjProcessNextCmd();
    (void)mail->ObjQueryHandle();
  }
  if (obj->somIsA(AVPLIST::ClassObject())) {
    auto* list = static_cast<AVPLIST*>(obj);
    for (AVP* pair = list->ListFindAttr(nullptr); pair != nullptr;
         pair = list->ListFindNextAttr(pair, nullptr)) {
      (void)list->ListFindAttr(pair->AvpQueryAttr());
    }
  }
}

void ReadObjects(const uint8_t* data, size_t size) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  pipe->PipeMemSetReadBuffer(data, static_cast<ULONG>(size));
  while (pipe->_get_pNextRead() != pipe->_get_pEndReadBuffer()) {
    ULONG mode = 0, rc = 0;
    USHORT type = 0;
    ObjReadStatus status{};
    ObjPtr<QLANY> obj(
        QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe.get(), &mode, &status, &rc, &type));
    // Objects cut short or damaged inside are returned too, and must hold.
    if (obj) {
      obj->somDumpSelf(0);
      WriteCopyAndReread(obj.get());
    }
    if (status != ObjReadStatus::kOk) break;
  }
}

void ReadStrings(const uint8_t* data, size_t size) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  pipe->PipeMemSetReadBuffer(data, static_cast<ULONG>(size));
  char* text = nullptr;
  CSSTRING* record = nullptr;
  for (int i = 0; i < 64; ++i) {
    const ULONG a = pipe->PipeReadLString(&text);
    const ULONG b = pipe->PipeReadCSString(&record);
    if (a != 0 && b != 0) break;
  }
  MemFreeMem(__FILE__, __LINE__, text);
  MemFreeMem(__FILE__, __LINE__, record);
}

void ReadLines(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const ULONG bufferSize = data[0] % 64 + 1;
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  pipe->PipeMemSetReadBuffer(data + 1, static_cast<ULONG>(size - 1));
  char buffer[64];
  ULONG done = 0;
  while (pipe->PipeReadLine(buffer, bufferSize, &done) == 0) {
  }
}

int Discard(char) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    LogSetOutputDestination(0);
    ObjModelSetOutCharRoutine(&Discard);
    pClientMailEngine = ObjNew<MENGINE>();  // lives as long as the process
    // Every mail class of the library, so that each kind of record is read
    // by its own class rather than stopping at an unknown type.
    static const struct {
      USHORT type;
      SOMClass* cls;
    } kClasses[] = {
        {OBJTYPE_QLADDR, QLADDR::ClassObject()}, {OBJTYPE_USER, USER::ClassObject()},
        {OBJTYPE_INDEX, INDEX::ClassObject()},   {OBJTYPE_FOLDER, FOLDER::ClassObject()},
        {OBJTYPE_NOTE, NOTE::ClassObject()},     {OBJTYPE_NPDATA, NPDATA::ClassObject()},
        {OBJTYPE_NICKDB, NICKDB::ClassObject()},
    };
    for (const auto& c : kClasses) {
      (void)pClientMailEngine->MailEngineSetObjClass(c.type, c.cls);
    }
    return true;
  }();
  (void)init;
  ReadObjects(data, size);
  ReadStrings(data, size);
  ReadLines(data, size);
  return 0;
}
