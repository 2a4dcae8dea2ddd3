// QLBASE - base library of the Quillon mail system.
//
// The test suite's look into the live-object table, to prove that objects
// are not leaked. Only a library built with QLBASE_TEST_HOOKS has it; the
// header is not installed.
#ifndef QLBASE_OBJMODEL_OBJTEST_H_
#define QLBASE_OBJMODEL_OBJTEST_H_

#include "qlbase/core/qltypes.h"

// The number of objects in the live-object table.
QLBASE_EXPORT ULONG ObjModelQueryLiveCount() noexcept;

#endif  // QLBASE_OBJMODEL_OBJTEST_H_
