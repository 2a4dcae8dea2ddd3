// QLBASE - base library of the Quillon mail system.
//
// ADDRLIST is a list of QLADDR addresses: the address lists of a note. It
// adds clean-up (duplicates, empty entries, lists or plain addresses out)
// and the expansion of the distribution lists it holds. It travels and
// reports its type as a plain list does.
//
// One thread at a time, or under the owner's lock.
#ifndef QLBASE_NOTES_ADDRLIST_H_
#define QLBASE_NOTES_ADDRLIST_H_

#include "qlbase/object/list.h"

// Flags of AddressCleanList; the first that applies to an item deletes it.
inline constexpr UCHAR ADDRCLEAN_DUPLICATES = 0x01;  // a repeated address or list
inline constexpr UCHAR ADDRCLEAN_EMPTY = 0x02;       // a single address without user id
inline constexpr UCHAR ADDRCLEAN_LISTS = 0x04;       // every distribution list
inline constexpr UCHAR ADDRCLEAN_SINGLES = 0x08;     // every single address

class QLBASE_EXPORT ADDRLIST : public LIST {
  QL_CLASS(ADDRLIST, M_QLANY)

  // Walks the list once, deleting (and destroying) the items the flags
  // select; the first occurrence of a repeated address stays. Items that
  // are no addresses are left alone. Always 0.
  virtual ULONG AddressCleanList(UCHAR flags) noexcept;
  // Without bExtended, nothing happens unless the list holds a distribution
  // list (1); the single addresses before the first one lose their nickname
  // handle. Then every item is expanded into target in order: single
  // addresses copied, lists replaced by their members. 0; 2 for a NULL
  // target.
  virtual ULONG AddressExpandList(LIST* target, BOOL bExtended) noexcept;

 protected:
  ADDRLIST() noexcept;
  ~ADDRLIST() override;
};

QL_DECLARE_NEWCLASS(ADDRLIST);

#endif  // QLBASE_NOTES_ADDRLIST_H_
