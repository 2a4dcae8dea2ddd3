// QLBASE - base library of the Quillon mail system.
//
// qlsample STREAM [FOLDER]: writes the sample stream that ./run.sh dumps,
// and a folder's index file for qltool index (the stored index records of
// the sample's note, a subfolder and the nickname database, as a folder
// keeps them), both through the library's own serialisation.
#include <cstdio>
#include <cstring>

#include "qlbase/core/log.h"
#include "qlbase/mail/index.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/nick/nickdb.h"
#include "qlbase/object/avplist.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/object/list.h"
#include "qlbase/object/qlany.h"
#include "qlbase/pipe/pipemem.h"

namespace {

// Writes what the pipe holds to name; false if it could not.
bool Save(PIPEMEM* pipe, const char* name) {
  void* block = nullptr;
  ULONG size = 0;
  if (pipe->PipeMemGetWriteBuffer(&block, &size) != 0) return false;
  FILE* f = std::fopen(name, "wb");
  const bool ok = f != nullptr && std::fwrite(block, 1, size, f) == size;
  const bool closed = f != nullptr && std::fclose(f) == 0;
  MemFreeMem(__FILE__, __LINE__, block);
  return ok && closed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "Usage: qlsample STREAM [FOLDER]\n");
    return 2;
  }
  LogSetOutputDestination(0);
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  ObjPtr<PIPEMEM> folder(ObjNew<PIPEMEM>());
  ULONG rc = pipe && folder ? 0 : 8;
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

  // A note with two parts, one held in memory and one in a temporary file:
  // the note's record, then each part's. Both parts travel as bytes.
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  NPDATA* text = ObjNew<NPDATA>();
  NPDATA* file = ObjNew<NPDATA>();
  if (note && text != nullptr && file != nullptr) {
    (void)note->ObjSetName("Sample note");
    (void)note->NpHeaderSetString(NPHEADER_STRING_TYPE, "multipart");
    (void)note->NpHeaderSetString(NPHEADER_STRING_SUBTYPE, "mixed");
    (void)note->NpHeaderSetString(6, "Two parts");
    (void)note->NoteSetNoteFlags(NOTE_FLAG_NOTE);
    // A fixed date keeps the sample the same from build to build.
    const DATETIME when = {10, 30, 0, 0, 24, 12, 2026, -60, 4, 0};
    (void)note->NoteSetDateTime(NOTE_DATETIME_FIRST | NOTE_DATETIME_SECOND, &when);
    AVPSTR* mailer = AVPSTR::ClassObject()->AvpStrCreate("X-Mailer", "Quillon");
    if (mailer == nullptr || note->NpHeaderListAppendItem(NPHEADER_LIST_HEADERS, mailer) != 0) {
      rc = 8;
    }
    static const char kBody[] = "Hello from the sample note.\r\n";
    void* body = MemAllocMem(__FILE__, __LINE__, sizeof kBody);
    if (body != nullptr) std::memcpy(body, kBody, sizeof kBody);
    (void)text->NpDataSetData(body != nullptr ? sizeof kBody - 1 : 0, body);
    (void)file->NpDataSetType("application");
    (void)file->NpDataSetSubType("octet-stream");
    (void)file->NpDataSetComment("bytes 0 to 255, twice");
    void* bytes = MemAllocMem(__FILE__, __LINE__, 513);
    if (bytes != nullptr) {
      for (int i = 0; i < 512; ++i) static_cast<BYTE*>(bytes)[i] = static_cast<BYTE>(i);
    }
    (void)file->NpDataSetData(bytes != nullptr ? 512 : 0, bytes);
    if (file->NpDataSaveDataToTempFile() != 0) rc = 1;
    QLOBJ* parts[] = {text, file};
    if (note->ObjAppendChild(2, parts) != 0) rc = 8;
    put(note.get());
    put(text);
    put(file);
    // The note's entry in its folder, as the note keeps it current, with
    // its sender and recipients; the correspondent (pointers 5 and 6) comes
    // from the recipients, as for every note of this kind.
    ObjPtr<INDEX> entry(INDEX::ClassObject()->IndexCreate());
    if (!entry || note->ObjUpdateIndex(entry.get()) != 0 ||
        entry->IndexSetPtr(0, "Jane Doe <jdoe@mail.example.org>") != 0 ||
        entry->IndexSetPtr(1, "The Quillon team <team@mail.example.org>") != 0 ||
        entry->IndexSetDataSize(29 + 512) != 0 || entry->IndexWriteToPipe(folder.get()) != 0) {
      rc = 8;
    }
    // The part removes its temporary file when its data goes; without a
    // temporary directory the file was made in the current one, and goes
    // here.
    MemPtr<char> name(file->NpDataQueryDataFormat() == NPDATA_FORMAT_FILE
                          ? MemStrDupMem(__FILE__, __LINE__, static_cast<char*>(file->_get_pData()))
                          : nullptr);
    (void)file->NpDataSetData(0, nullptr);
    if (name && FileQueryExist(name.get())) (void)FileDelete(name.get());
  } else {
    rc = 8;
    if (text != nullptr) text->somFree();
    if (file != nullptr) file->somFree();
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

  // The folder's other entries: a subfolder holding one item, and the
  // nickname database.
  const struct {
    ULONG type;
    const char* name;
    LONG items;
  } kEntries[] = {{0x00010000, "Drafts", 1}, {INDEXTYPE_NICKDB, "Addresses", 2}};
  for (const auto& e : kEntries) {
    ObjPtr<INDEX> entry(INDEX::ClassObject()->IndexCreate());
    if (!entry || entry->IndexSetType(e.type) != 0 || entry->ObjSetName(e.name) != 0) {
      rc = 8;
      continue;
    }
    (void)entry->IndexSetItemCount(e.items);
    if (entry->IndexWriteToPipe(folder.get()) != 0) rc = 8;
  }

  for (int i = 1; i < argc; ++i) {
    if (rc != 0 || !Save(i == 1 ? pipe.get() : folder.get(), argv[i])) {
      std::fprintf(stderr, "qlsample: could not write %s (rc=0x%X)\n", argv[i], rc);
      return 1;
    }
  }
  return 0;
}
