// QLBASE - base library of the Quillon mail system.
//
// How the library's own classes come to be registered at load. Each class
// binds itself in its source file with QL_BIND_CLASS, next to its
// QL_DEFINE_CLASS; the binding is a constant record in a section of the
// library, so no layer names a class of a layer above it and no
// initialisation order is involved. Start-up holds only the binding order
// (by name) and registers the bound classes in it. Not installed: modules
// register their classes through their own NameNewClass entries.
#ifndef QLBASE_OBJMODEL_BINDING_H_
#define QLBASE_OBJMODEL_BINDING_H_

#include <cstring>

#include "qlbase/core/qltypes.h"

class SOMClass;

// Its size is its alignment on every target, so that the records of all
// object files lie in the section without gaps.
struct alignas(16) ObjModelBinding {
  const char* name;
  SOMClass* (*newClass)(ULONG major, ULONG minor) noexcept;
};

static_assert(sizeof(ObjModelBinding) == alignof(ObjModelBinding));

// The linker gathers the records of every object file into one array and
// names its bounds.
extern "C" __attribute__((visibility("hidden"))) const ObjModelBinding __start_qlbase_bindings[];
extern "C" __attribute__((visibility("hidden"))) const ObjModelBinding __stop_qlbase_bindings[];

// Binds the class Name, whose registration function is NameNewClass.
// clang-format off
#define QL_BIND_CLASS(Name)                                             \
  [[gnu::used, gnu::section("qlbase_bindings")]] constinit const        \
      ObjModelBinding kBinding##Name = {#Name, &Name##NewClass}
// clang-format on

// The bound classes, in no particular order.
inline const ObjModelBinding* ObjModelBindingsBegin() noexcept { return __start_qlbase_bindings; }
inline const ObjModelBinding* ObjModelBindingsEnd() noexcept { return __stop_qlbase_bindings; }

// The binding of the class of that name, or NULL.
inline const ObjModelBinding* ObjModelFindBinding(const char* name) noexcept {
  for (const ObjModelBinding* b = ObjModelBindingsBegin(); b != ObjModelBindingsEnd(); ++b) {
    if (std::strcmp(b->name, name) == 0) return b;
  }
  return nullptr;
}

#endif  // QLBASE_OBJMODEL_BINDING_H_
