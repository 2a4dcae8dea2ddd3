// QLBASE - base library of the Quillon mail system.
//
// qltool address: parses each text as an address header into a note, as a
// received message's header would be, and prints every address filed: its
// list, name, user id, node and readable form. --to, --cc and --bcc parse
// into the list of that header instead of list 1.
#include <cstdio>
#include <cstring>

#include "qlbase/core/mem.h"
#include "qlbase/notes/addrparse.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/qladdr.h"
#include "qltool.h"

namespace {

const char* Shown(const char* text) { return text != nullptr ? text : "(null)"; }

}  // namespace

int qltool::CmdAddress(const std::vector<std::string>& args) {
  Args given;
  if (int st = ParseArgs("address", args, {"--to", "--cc", "--bcc"}, {"TEXT..."}, &given);
      st != kExitOk) {
    return st;
  }
  if (given.options.size() > 1) {
    return UsageError("address", "options '%s' and '%s' exclude each other",
                      given.options.begin()->first.c_str(), given.options.rbegin()->first.c_str());
  }
  const ULONG list = given.Has("--to")    ? ADDRPARSE_LIST_TO
                     : given.Has("--cc")  ? ADDRPARSE_LIST_CC
                     : given.Has("--bcc") ? ADDRPARSE_LIST_BCC
                                          : 1;
  for (const std::string& text : given.operands) {
    ObjPtr<NOTE> note(ObjNew<NOTE>());
    if (!note) {
      std::fprintf(stderr, "qltool: out of memory\n");
      return kExitFailure;
    }
    (void)AddressParseRFC822(note.get(), list, text.c_str());
    std::printf("text:       %s\n", text.c_str());
    unsigned n = 0;
    for (ULONG l = 1; l <= NOTE_ADDRESS_LISTS; ++l) {
      for (LISTITEM* i = note->NpHeaderListQueryFirstItem(l); i != nullptr;
           i = note->NpHeaderListQueryNextItem(l, i)) {
        auto* a = static_cast<QLADDR*>(i);
        const MemPtr<char> readable(a->AddressGetUserReadableString());
        std::printf("address %u:  list %u\n", ++n, static_cast<unsigned>(l));
        std::printf("  name:     %s\n", Shown(a->AddressQueryName()));
        std::printf("  user id:  %s\n", Shown(a->AddressQueryUserID()));
        std::printf("  node:     %s\n", Shown(a->AddressQueryNode()));
        std::printf("  readable: %s\n", Shown(readable.get()));
      }
    }
  }
  return kExitOk;
}
