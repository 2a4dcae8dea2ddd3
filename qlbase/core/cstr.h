// QLBASE - base library of the Quillon mail system.
//
// Two text helpers at the bottom of the library, for the log and for the
// File and GmlStr families above it, which build their own functions on
// them. Neither logs nor allocates. Internal: not installed.
#ifndef QLBASE_CORE_CSTR_H_
#define QLBASE_CORE_CSTR_H_

#include <cstddef>

// The part of path after the last "/" or "\" (or after a leading "X:"); ""
// for NULL. Points into path.
const char* CStrBaseName(const char* path) noexcept;

// Appends as much of text as fits into a buffer of size bytes and keeps its
// last byte zero. Returns buffer.
char* CStrMaxCat(char* buffer, const char* text, std::size_t size) noexcept;

#endif  // QLBASE_CORE_CSTR_H_
