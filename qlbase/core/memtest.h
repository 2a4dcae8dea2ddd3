// QLBASE - base library of the Quillon mail system.
//
// The test suite's hooks into the core: failing allocations on demand, and
// a failing lock for the double-byte tokeniser. Only a library built with QLBASE_TEST_HOOKS has it; the header is
// not installed.
#ifndef QLBASE_CORE_MEMTEST_H_
#define QLBASE_CORE_MEMTEST_H_

#include "qlbase/core/qltypes.h"

// The n-th allocation from now (1 = the next) fails, and every one after it
// until the hook is reset with 0.
QLBASE_EXPORT void MemTestFailAfter(ULONG n) noexcept;

// While set, taking the double-byte tokeniser's lock fails.
QLBASE_EXPORT void DbcsTestFailLock(BOOL fail) noexcept;

#endif  // QLBASE_CORE_MEMTEST_H_
