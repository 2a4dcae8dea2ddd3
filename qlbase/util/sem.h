// QLBASE - base library of the Quillon mail system.
//
// The semaphores of the mail system: mutex semaphores (owned per thread,
// counted, only the owner releases) and event semaphores (manual reset with
// a post count). A named semaphore is known to the platform as "\SEM32\"
// followed by the caller's relative name, so every module shares one name
// space; named ones are shared between processes, unnamed ones are private
// to the process unless created with DC_SEM_SHARED, and then other
// processes open them with their handle.
//
// Every function returns the platform's code unchanged (0 for success) and
// writes a severity-5 log line for every failure, except 299 (already
// posted) and 300 (already reset), which callers usually treat as success.
// Relative names longer than 252 characters fail with
// ERROR_FILENAME_EXCED_RANGE. Time-outs are milliseconds,
// SEM_INDEFINITE_WAIT waits for ever, 0 returns at once; a time-out gives
// ERROR_TIMEOUT (640). Safe from any thread.
#ifndef QLBASE_UTIL_SEM_H_
#define QLBASE_UTIL_SEM_H_

#include "qlbase/core/qltypes.h"
#include "qlbase/platform/systypes.h"

inline constexpr ULONG SEM_RELATIVE_NAME_MAX = 252;  // characters after "\SEM32\"

// name NULL: unnamed. initial: owned by the calling thread when nonzero.
QLBASE_EXPORT ULONG SemCreateMutexSem(const char* name, HMTX* mutex, ULONG flags,
                                      BOOL initial) noexcept;
// name NULL: opens the shared unnamed mutex whose handle *mutex holds.
QLBASE_EXPORT ULONG SemOpenMutexSem(const char* name, HMTX* mutex) noexcept;
// A mutex that is busy (owned by a thread of this process, or waited on) is
// closed anyway: if another thread owns it, this waits up to 5000 ms to take
// it over, then releases every level of ownership and closes it. The result
// is that of the last step taken: ERROR_TIMEOUT if the owner kept it,
// ERROR_SEM_BUSY if threads still queue on it.
QLBASE_EXPORT ULONG SemCloseMutexSem(HMTX mutex) noexcept;
// The owner's process id, thread ordinal and request count (all 0 when
// unowned). For the library's own diagnostics: not exported.
ULONG SemQueryMutexSem(HMTX mutex, ULONG* pid, ULONG* tid, ULONG* count) noexcept;
QLBASE_EXPORT ULONG SemRequestMutexSem(HMTX mutex, ULONG timeout) noexcept;
QLBASE_EXPORT ULONG SemReleaseMutexSem(HMTX mutex) noexcept;

// initial: posted when nonzero.
QLBASE_EXPORT ULONG SemCreateEventSem(const char* name, HEV* event, ULONG flags,
                                      BOOL initial) noexcept;
QLBASE_EXPORT ULONG SemOpenEventSem(const char* name, HEV* event) noexcept;
QLBASE_EXPORT ULONG SemCloseEventSem(HEV event) noexcept;
QLBASE_EXPORT ULONG SemQueryEventSem(HEV event, ULONG* count) noexcept;
// Posting a posted event counts it again and returns 299, unlogged.
QLBASE_EXPORT ULONG SemPostEventSem(HEV event) noexcept;
// *count receives the post count the event had; 300 (unlogged) when it was
// not posted.
QLBASE_EXPORT ULONG SemResetEventSem(HEV event, ULONG* count) noexcept;
QLBASE_EXPORT ULONG SemWaitEventSem(HEV event, ULONG timeout) noexcept;

#endif  // QLBASE_UTIL_SEM_H_
