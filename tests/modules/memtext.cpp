// QLBASE - base library of the Quillon mail system.
//
// A module that allocates and frees texts with its own run-time calls, so
// that a test can hand blocks across the module boundary both ways.
#include <cstdlib>
#include <cstring>

#include "qlbase/core/qltypes.h"

QLBASE_MODULE_ENTRY char* MemTextModuleDup(const char* text) noexcept {
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

QLBASE_MODULE_ENTRY void MemTextModuleFree(void* block) noexcept { std::free(block); }
