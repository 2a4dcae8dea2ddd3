// QLBASE - base library of the Quillon mail system.
//
// qltool index: reads a file of stored index records, one after the other,
// and prints each field by field with the version it was stored in. A
// record that cannot be read is named with its offset and ends the run
// (exit 1): after it the next record cannot be found. A folder store's
// file (its notes' typed records) is loaded as the store loads it, and the
// index entry of each note is printed the same way.
#include <cstdio>

#include "qlbase/mail/index.h"
#include "qlbase/object/qlany.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "qlbase/store/folderstore.h"
#include "qltool.h"

namespace {

const char* KindOf(ULONG type) {
  if ((type & INDEXTYPE_NOTE) != 0) return "note";
  if ((type & INDEXTYPE_NOTEPART) != 0) return "note part";
  if ((type & INDEXTYPE_FOLDER) != 0) return "folder";
  return type == INDEXTYPE_NICKDB ? "nickname database" : "other";
}

void PrintText(const char* label, const char* text) {
  if (text != nullptr) {
    std::printf("  %-14s: '%s'\n", label, text);
  } else {
    std::printf("  %-14s: (null)\n", label);
  }
}

void PrintDateTime(const char* label, const DATETIME& d) {
  std::printf("  %-14s: %04u-%02u-%02u %02u:%02u:%02u.%02u zone %d weekday %u\n", label, d.year,
              d.month, d.day, d.hours, d.minutes, d.seconds, d.hundredths, d.timezone, d.weekday);
}

void PrintRecord(const INDEXENTRY* e) {
  std::printf("  %-14s: %u\n", "size", e->ulSize);
  std::printf("  %-14s: %u\n", "format", e->ulFormat);
  std::printf("  %-14s: %#010x (%s)\n", "type", e->ulType, KindOf(e->ulType));
  std::printf("  %-14s: %d\n", "item count", e->lItemCount);
  PrintDateTime("first", e->dtFirst);
  PrintDateTime("second", e->dtSecond);
  std::printf("  %-14s: %u\n", "readonly", e->fReadonly);
  std::printf("  %-14s: %#x\n", "note flags", e->flNoteFlags);
  PrintText("name", e->pszEntryName);
  const char* const texts[] = {e->pszPtr0, e->pszPtr1, e->pszPtr2, e->pszPtr3,
                               e->pszPtr4, e->pszPtr5, e->pszPtr6};
  for (int i = 0; i < 7; ++i) {
    char label[16];
    std::snprintf(label, sizeof label, "pointer %d", i);
    PrintText(label, texts[i]);
  }
  std::printf("  %-14s: %u bytes\n", "view settings",
              e->pViewSettings != nullptr ? e->ulViewSettingsLength : 0);
}

// A folder file: the entries its notes give, as a store loads them.
int FolderIndex(const std::vector<unsigned char>& bytes) {
  const qltool::BaseEngine engine;
  FOLDERSTORE store;
  ULONG whole = 0;
  const ULONG rc = engine ? store.FolderStoreLoad(bytes.data(), static_cast<ULONG>(bytes.size()),
                                                  &whole)
                          : ERROR_NOT_ENOUGH_MEMORY;
  QLOBJ* folder = store.FolderStoreQueryFolder();
  unsigned long n = 0;
  for (QLOBJ* entry = folder != nullptr ? folder->ObjQueryFirstChild() : nullptr; entry != nullptr;
       entry = folder->ObjQueryNextChild(entry)) {
    const auto* index = static_cast<const INDEX*>(entry);
    std::printf("note %lu: index entry\n", ++n);
    if (const INDEXENTRY* e = index->_get_pIndexEntry(); e != nullptr) {
      PrintRecord(e);
    } else {
      std::printf("  no record\n");
    }
  }
  if (rc != 0) {
    std::fprintf(stderr, "qltool: offset %u: damaged folder file (rc=0x%X)\n", whole, rc);
    return qltool::kExitFailure;
  }
  if (whole < bytes.size()) {
    std::fprintf(stderr, "qltool: offset %u: the last note is cut short\n", whole);
    return qltool::kExitFailure;
  }
  return qltool::kExitOk;
}

}  // namespace

int qltool::CmdIndex(const std::vector<std::string>& args) {
  Args a;
  if (int st = ParseArgs("index", args, {}, {"FILE"}, &a); st != kExitOk) return st;
  std::vector<unsigned char> bytes;
  if (!ReadInput(a.operands[0], &bytes)) return kExitFailure;
  // A folder file starts with a note's type code; index records with
  // their version, never 0.
  if (bytes.size() >= 2 && bytes[0] == 0 && bytes[1] == OBJTYPE_NOTE) return FolderIndex(bytes);
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  ObjPtr<INDEX> index(ObjNew<INDEX>());
  if (!pipe || !index) {
    std::fprintf(stderr, "qltool: out of memory\n");
    return kExitFailure;
  }
  (void)pipe->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  const BYTE* start = pipe->_get_pReadBuffer();
  for (unsigned long n = 1; pipe->_get_pNextRead() != pipe->_get_pEndReadBuffer(); ++n) {
    const BYTE* at = pipe->_get_pNextRead();
    const auto offset = static_cast<unsigned long>(at - start);
    const auto left = static_cast<std::size_t>(pipe->_get_pEndReadBuffer() - at);
    const ULONG rc = index->IndexReadFromPipe(pipe.get());
    if (left >= 4 && at[0] != 1 && at[0] != 2) {
      std::fprintf(stderr, "qltool: offset %lu: index record of unknown version %u.%u\n", offset,
                   at[0], at[1]);
      return kExitFailure;
    }
    if (rc != 0 && rc != ERROR_INDEX_NOT_CURRENT) {
      std::fprintf(stderr, "qltool: offset %lu: damaged index record (rc=0x%X)\n", offset, rc);
      return kExitFailure;
    }
    std::printf("record %lu at offset %lu: version %u.%u", n, offset, at[0], at[1]);
    // Version 2 records name the code page their texts were written in.
    if (at[0] == 2 && left >= 12 && index->_get_pIndexEntry() != nullptr) {
      std::printf(", code page %u",
                  (ULONG{at[8]} << 24) | (ULONG{at[9]} << 16) | (ULONG{at[10]} << 8) | at[11]);
    }
    std::printf("\n");
    if (const INDEXENTRY* e = index->_get_pIndexEntry(); e != nullptr) {
      PrintRecord(e);
    } else {
      std::printf("  no record\n");
    }
  }
  return kExitOk;
}
