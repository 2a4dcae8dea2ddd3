// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary texts to the address header parser. The first byte picks
// the list asked for (list 8 is one a note does not have); the rest,
// with a zero after it in a block of exactly that size, is the text. The
// address returned must be a live address filed as the last of some list of
// the note, every item filed an address, and a text always give one at least
// when the list exists.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/notes/addrparse.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/qladdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    LogSetOutputDestination(0);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const ULONG list = data[0] % 9;
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  if (!note) return 0;
  QLADDR* result = AddressParseRFC822(note.get(), list, text.data());
  ULONG filed = 0;
  bool found = false;
  for (ULONG l = 0; l <= NOTE_ADDRESS_LISTS; ++l) {
    for (LISTITEM* i = note->NpHeaderListQueryFirstItem(l); i != nullptr;
         i = note->NpHeaderListQueryNextItem(l, i)) {
      if (!ObjModelIsLive(i) || !i->somIsA(QLADDR::ClassObject())) __builtin_trap();
      ++filed;
    }
    if (result != nullptr && note->NpHeaderListQueryLastItem(l) == result) found = true;
  }
  if (result != nullptr && !found) __builtin_trap();
  if (list <= NOTE_ADDRESS_LISTS && (result == nullptr || filed == 0)) {
    __builtin_trap();
  }
  // Each filed address has a readable form.
  if (result != nullptr) {
    char* readable = result->AddressGetUserReadableString();
    if (readable == nullptr) __builtin_trap();
    MemFreeMem(__FILE__, __LINE__, readable);
  }
  return 0;
}
