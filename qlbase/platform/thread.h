// QLBASE - base library of the Quillon mail system.
//
// Thread identity: every thread that uses the library gets a small ordinal
// number within its process, as log lines and task handles show it. The
// thread that loads the library is 1; others are numbered as they first ask.
#ifndef QLBASE_PLATFORM_THREAD_H_
#define QLBASE_PLATFORM_THREAD_H_

#include "qlbase/core/qltypes.h"

QLBASE_EXPORT ULONG ThreadQueryOrdinal() noexcept;
// The id of the calling process.
QLBASE_EXPORT ULONG ProcessQueryId() noexcept;

#endif  // QLBASE_PLATFORM_THREAD_H_
