// QLBASE - base library of the Quillon mail system.
//
// Memory functions of the library. Objects and texts made by the library are
// freed by other modules, and the other way round, so all of them come from
// one heap, the C run-time heap. The file and line arguments identify the
// call for tracing and are not stored.
#ifndef QLBASE_CORE_MEM_H_
#define QLBASE_CORE_MEM_H_

#include <cstddef>
#include <memory>

#include "qlbase/core/qltypes.h"

// A new block of size bytes, or NULL.
QLBASE_EXPORT void* MemAllocMem(const char* file, ULONG line, ULONG size) noexcept;
// The block resized (contents kept), or NULL with the block unchanged.
QLBASE_EXPORT void* MemReallocMem(const char* file, ULONG line, void* block, ULONG size) noexcept;
// A new copy of text; NULL for NULL or when memory ran out.
QLBASE_EXPORT char* MemStrDupMem(const char* file, ULONG line, const char* text) noexcept;
// Frees a block of any of the Mem functions; NULL is ignored.
QLBASE_EXPORT void MemFreeMem(const char* file, ULONG line, void* block) noexcept;

// Owning pointer to a Mem block or text.
struct MemDeleter {
  void operator()(void* p) const noexcept { MemFreeMem(__FILE__, __LINE__, p); }
};
template <class T>
using MemPtr = std::unique_ptr<T, MemDeleter>;

#endif  // QLBASE_CORE_MEM_H_
