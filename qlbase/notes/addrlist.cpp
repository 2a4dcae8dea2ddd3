// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/addrlist.h"

#include "qlbase/notes/qladdr.h"
#include "qlbase/objmodel/binding.h"

// Cleans a list of addresses in place and expands its distribution lists into a target list. Both
// walks see the items through AsAddress, which gives NULL for whatever is no QLADDR, and both
// ignore the result codes of the calls made per item, so one failing item does not end the walk.
QL_DEFINE_CLASS(ADDRLIST, LIST, M_QLANY, 1, 0)
QL_BIND_CLASS(ADDRLIST);

namespace {

QLADDR* AsAddress(LISTITEM* item) noexcept {
  return item != nullptr && item->somIsA(QLADDR::ClassObject()) ? static_cast<QLADDR*>(item)
                                                                : nullptr;
}

}  // namespace

ADDRLIST::ADDRLIST() noexcept = default;
ADDRLIST::~ADDRLIST() = default;

ULONG ADDRLIST::AddressCleanList(UCHAR flags) noexcept {
  LISTITEM* next = nullptr;
  for (LISTITEM* item = ListQueryFirstItem(); item != nullptr; item = next) {
    // Read before the tests, because the item may be deleted at the end of this pass and its link
    // is gone with it.
    next = item->_get_pliNext();
    QLADDR* address = AsAddress(item);
    if (address == nullptr) continue;
    const USHORT type = address->AddressQueryListType();
    bool remove = false;
    if ((flags & ADDRCLEAN_EMPTY) != 0 && type == ADDR_SINGLE) {
      const char* user = address->AddressQueryUserID();
      remove = user == nullptr || *user == '\0';
    }
    if (!remove && (flags & ADDRCLEAN_DUPLICATES) != 0) {
      // Compares only with the items still standing before this one: of A, B, A the third finds
      // the first and goes. The cost grows with the square of the length.
      for (LISTITEM* e = ListQueryFirstItem(); e != item && !remove; e = e->_get_pliNext()) {
        QLADDR* earlier = AsAddress(e);
        if (earlier == nullptr) continue;
        const USHORT earlierType = earlier->AddressQueryListType();
        // Any type but ADDR_SINGLE counts as a list here; a list and a single address never match.
        if (type != ADDR_SINGLE) {
          remove = earlierType != ADDR_SINGLE &&
                   earlier->AddressQueryNickHandle() == address->AddressQueryNickHandle() &&
                   earlier->AddressQueryNickDB() == address->AddressQueryNickDB();
        } else {
          remove = earlierType == ADDR_SINGLE && earlier->AddressIsSameAddress(address) != FALSE;
        }
      }
    }
    // With both of these flags set every address is selected, and only items that are no addresses
    // stay.
    if (!remove && (flags & ADDRCLEAN_LISTS) != 0) remove = type != ADDR_SINGLE;
    if (!remove && (flags & ADDRCLEAN_SINGLES) != 0) remove = type == ADDR_SINGLE;
    if (remove) (void)ListDeleteItem(item);
  }
  return 0;
}

ULONG ADDRLIST::AddressExpandList(LIST* target, BOOL bExtended) noexcept {
  if (target == nullptr) return 2;
  if (!bExtended) {
    bool found = false;
    for (LISTITEM* item = ListQueryFirstItem(); item != nullptr && !found;
         item = item->_get_pliNext()) {
      QLADDR* address = AsAddress(item);
      if (address == nullptr) continue;
      const USHORT type = address->AddressQueryListType();
      // Only ADDR_DISTLIST ends this scan; another type that is not single is passed over, its
      // handle untouched.
      if (type == ADDR_DISTLIST) {
        found = true;
      } else if (type == ADDR_SINGLE) {
        (void)address->AddressSetNickHandle(0);
      }
    }
    if (!found) return 1;
  }
  // A list expanded into itself stops at its own last item, not at the
  // copies it gains.
  LISTITEM* const last = ListQueryLastItem();
  for (LISTITEM* item = ListQueryFirstItem(); item != nullptr; item = item->_get_pliNext()) {
    if (QLADDR* address = AsAddress(item)) (void)address->AddressExpandDistList(target, bExtended);
    // Tested after the expansion, so that the last item is expanded too.
    if (item == last) break;
  }
  return 0;
}
