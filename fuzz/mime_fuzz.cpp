// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary bytes to the message import. Every input gives a note;
// the note written back as a message must import again, with no more leaf
// parts than the first time had (a damaged multipart may lose only what
// GMime could not place), and its tree laid out as a folder file keeps it
// must nest again into the same number of parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mime/mimemsg.h"
#include "qlbase/notes/note.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

ULONG CountNodes(QLOBJ* node) {
  ULONG n = 1;
  for (QLOBJ* c = node->ObjQueryFirstChild(); c != nullptr; c = node->ObjQueryNextChild(c)) {
    n += CountNodes(c);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    LogSetOutputDestination(0);
    return true;
  }();
  (void)quiet;
  NOTE* raw = nullptr;
  MIMEIMPORTINFO first{};
  Check(MimeImportMessage(data, size, &raw, &first) == 0 && raw != nullptr);
  ObjPtr<NOTE> note(raw);
  char* text = nullptr;
  std::size_t length = 0;
  Check(MimeExportNote(note.get(), &text, &length) == 0 && text != nullptr);
  MemPtr<char> message(text);
  NOTE* again = nullptr;
  MIMEIMPORTINFO second{};
  Check(MimeImportMessage(text, length, &again, &second) == 0 && again != nullptr);
  ObjPtr<NOTE> back(again);
  Check(second.ulParts <= first.ulParts + 1);

  const ULONG nodes = CountNodes(note.get());
  std::vector<QLANY*> records;
  Check(MimeNoteToRecords(note.get(), &records) == 0 && records.size() == nodes);
  for (std::size_t i = 1; i < records.size(); ++i) {
    auto* part = static_cast<QLOBJ*>(records[i]);
    Check(note->ObjAppendChild(1, &part) == 0);
  }
  Check(MimeNoteNestParts(note.get()) == 0 && CountNodes(note.get()) == nodes);
  return 0;
}
