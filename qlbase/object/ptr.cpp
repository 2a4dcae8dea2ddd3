// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/ptr.h"

#include "qlbase/core/log.h"
#include "qlbase/objmodel/binding.h"

QL_DEFINE_CLASS(PTR, LISTITEM, M_PTR, 1, 0)
QL_BIND_CLASS(PTR);

// ---------------------------------------------------------------------------
// M_PTR

PTR* M_PTR::PtrCreate(void* object) noexcept {
  // A class object of this metaclass made for a class outside the PTR family
  // would hand out objects without the field set below.
  PTR* item = somDescendedFrom(PTR::ClassObject()) ? static_cast<PTR*>(somNew()) : nullptr;
  if (item == nullptr) {
    LogWriteString(__FILE__, __LINE__, 5, nullptr, "PtrCreate: Could not create object");
    return nullptr;
  }
  (void)item->PtrSetObject(object);
  return item;
}

// ---------------------------------------------------------------------------
// PTR

PTR::PTR() noexcept = default;
PTR::~PTR() = default;

ULONG PTR::PtrSetObject(void* object) noexcept {
  pObject = object;
  return 0;
}

void* PTR::PtrQueryObject() const noexcept { return pObject; }
