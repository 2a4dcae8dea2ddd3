// QLBASE - base library of the Quillon mail system.
//
// Memory functions of the library. Objects and texts made by the library are
// freed by other modules, and the other way round, so all of them come from
// one heap, the C run-time heap, which every module of the process shares: a
// block from any allocating function here, from the object model or from a
// module's own malloc may be freed by any freeing function. The file and
// line arguments identify the call for tracing and are not stored.
//
// Threads: the heap serialises its own use; every function may be called
// from any thread. MemReplaceSOMMemMgt is called once, before objects exist.
#ifndef QLBASE_CORE_MEM_H_
#define QLBASE_CORE_MEM_H_

#include <cstddef>
#include <memory>

#include "qlbase/core/qltypes.h"

// A new block of size bytes, or NULL.
QLBASE_EXPORT void* MemAllocMem(const char* file, ULONG line, ULONG size) noexcept;
// A new zero-filled block of count x size bytes, or NULL (also when the
// product does not fit in 32 bits).
QLBASE_EXPORT void* MemCallocMem(const char* file, ULONG line, ULONG count, ULONG size) noexcept;
// The block resized (contents kept), or NULL with the block unchanged.
QLBASE_EXPORT void* MemReallocMem(const char* file, ULONG line, void* block, ULONG size) noexcept;
// A new copy of text; NULL for NULL or when memory ran out.
QLBASE_EXPORT char* MemStrDupMem(const char* file, ULONG line, const char* text) noexcept;
// Frees a block of any of the Mem functions; NULL is ignored.
QLBASE_EXPORT void MemFreeMem(const char* file, ULONG line, void* block) noexcept;
// Bytes of a Mem block that may be used, at least the size it was asked
// for; 0 for NULL. For callers that refill a block in place.
QLBASE_EXPORT ULONG MemQueryUsableSize(const void* block) noexcept;
// Returns the heap's free memory to the system, the large blocks that the
// calling thread kept for reuse included; 0.
QLBASE_EXPORT ULONG MemCompactMem(const char* file, ULONG line) noexcept;
// 0: the run-time heap has no check of its own to run.
QLBASE_EXPORT ULONG MemTestMem(const char* file, ULONG line) noexcept;

// The object model's memory routines: every object and buffer of the object
// model is allocated, resized and freed through these. They start as the C
// run-time's, which is the library's heap already.
using SOMMallocRoutine = void* (*)(ULONG size) noexcept;
using SOMCallocRoutine = void* (*)(ULONG count, ULONG size) noexcept;
using SOMReallocRoutine = void* (*)(void* block, ULONG size) noexcept;
using SOMFreeRoutine = void (*)(void* block) noexcept;
QLBASE_EXPORT extern SOMMallocRoutine SOMMalloc;
QLBASE_EXPORT extern SOMCallocRoutine SOMCalloc;
QLBASE_EXPORT extern SOMReallocRoutine SOMRealloc;
QLBASE_EXPORT extern SOMFreeRoutine SOMFree;

// Installs the four MemCSOM routines as the object model's; returns its
// argument.
QLBASE_EXPORT void* MemReplaceSOMMemMgt(void* any) noexcept;
QLBASE_EXPORT void* MemCSOMMalloc(ULONG size) noexcept;
QLBASE_EXPORT void* MemCSOMCalloc(ULONG count, ULONG size) noexcept;
QLBASE_EXPORT void* MemCSOMRealloc(void* block, ULONG size) noexcept;
QLBASE_EXPORT void MemCSOMFree(void* block) noexcept;
// The same through the tracing family, named "SOM" line 0. MemMySOMCalloc
// zero-fills and MemMySOMFree frees, like their MemCSOM twins.
QLBASE_EXPORT void* MemMySOMMalloc(ULONG size) noexcept;
QLBASE_EXPORT void* MemMySOMCalloc(ULONG count, ULONG size) noexcept;
QLBASE_EXPORT void* MemMySOMRealloc(void* block, ULONG size) noexcept;
QLBASE_EXPORT void MemMySOMFree(void* block) noexcept;

// Owning pointer to a Mem block or text.
struct MemDeleter {
  void operator()(void* p) const noexcept { MemFreeMem(__FILE__, __LINE__, p); }
};
template <class T>
using MemPtr = std::unique_ptr<T, MemDeleter>;

#endif  // QLBASE_CORE_MEM_H_
