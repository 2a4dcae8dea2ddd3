// QLBASE - base library of the Quillon mail system.
//
// The heap bytes the whole process holds, and their peak, for tests that
// bound what an operation keeps in memory. malloc and its relatives are
// replaced in the test program and passed on to glibc; every block counts
// with its usable size, whoever allocates it (the library, GMime, GLib).
// The sanitizers bring allocators of their own: there nothing is counted
// and Counting() is false.
#ifndef QLBASE_TESTS_MIME_HEAPPEAK_H_
#define QLBASE_TESTS_MIME_HEAPPEAK_H_

#include <cstddef>

namespace mimetest {

// True where the counts below mean something.
bool Counting();
// Bytes held now.
std::size_t HeapInUse();
// The most held since the last reset; ResetHeapPeak starts again from now.
std::size_t HeapPeak();
void ResetHeapPeak();

}  // namespace mimetest

#endif  // QLBASE_TESTS_MIME_HEAPPEAK_H_
