// QLBASE - base library of the Quillon mail system.
//
// Mutex and event semaphores as the system has always known them, built on
// POSIX threads: recursive mutexes owned per thread with a request count,
// and manual-reset events with a post count. Handles are opaque nonzero
// 32-bit values; 0 is never a semaphore.
//
// Three kinds:
//  - private (no name, flags 0): usable in this process only;
//  - shared unnamed (no name, flags DC_SEM_SHARED): other processes open it
//    with its handle, which is the same in every process;
//  - named (a full name "\SEM32\..."): always shared, found by name.
// Shared semaphores live in POSIX shared memory objects holding robust,
// process-shared mutexes and condition variables. The object's name is
// derived from a hash of the semaphore's name and the user id
// ("/qlbase.<uid>.<hash>"), so a name can never pick a path, and users do not
// share a name space. The semaphore's own name is kept in the object and
// checked on every open. The object is removed when the last process that
// has it open closes it; a process that died with it open is noticed on the
// next create or open, so a crash leaves no name taken for good.
//
// A process that dies owning a shared mutex passes ownership to the next
// requester, which gets ERROR_SEM_OWNER_DIED (and owns the mutex).
//
// Closing is refused with ERROR_SEM_BUSY while a thread of this process owns
// the mutex or waits on the semaphore; an owner in another process does not
// stop this process from closing its handle.
//
// Every function may be called from any thread.
#ifndef QLBASE_PLATFORM_SEMSHM_H_
#define QLBASE_PLATFORM_SEMSHM_H_

#include <cstdint>

#include "qlbase/core/qltypes.h"
#include "qlbase/platform/systypes.h"

// Create: fullName NULL for an unnamed semaphore; flags 0 or DC_SEM_SHARED
// (named ones are always shared; other bits give ERROR_INVALID_PARAMETER).
// A mutex created with initial TRUE is owned once by the calling thread; an
// event created with initial TRUE is posted with a post count of 1.
// Open: by name, or with a NULL name the semaphore whose handle *handle holds
// (any of this process's, or a shared unnamed one of another process). A
// semaphore opened again in a process keeps its handle and counts the opens;
// each open needs a close.
QLBASE_EXPORT ULONG MutexSemCreate(const char* fullName, HMTX* handle, ULONG flags,
                                   BOOL initial) noexcept;
QLBASE_EXPORT ULONG MutexSemOpen(const char* fullName, HMTX* handle) noexcept;
QLBASE_EXPORT ULONG MutexSemClose(HMTX handle) noexcept;
// The owner's process id and thread ordinal and its request count; all 0
// for an unowned mutex.
QLBASE_EXPORT ULONG MutexSemQuery(HMTX handle, ULONG* pid, ULONG* tid, ULONG* count) noexcept;
QLBASE_EXPORT ULONG MutexSemRequest(HMTX handle, ULONG timeout) noexcept;
QLBASE_EXPORT ULONG MutexSemRelease(HMTX handle) noexcept;

QLBASE_EXPORT ULONG EventSemCreate(const char* fullName, HEV* handle, ULONG flags,
                                   BOOL initial) noexcept;
QLBASE_EXPORT ULONG EventSemOpen(const char* fullName, HEV* handle) noexcept;
QLBASE_EXPORT ULONG EventSemClose(HEV handle) noexcept;
QLBASE_EXPORT ULONG EventSemQuery(HEV handle, ULONG* count) noexcept;
// A post of a posted event still counts, and returns ERROR_ALREADY_POSTED.
QLBASE_EXPORT ULONG EventSemPost(HEV handle) noexcept;
// *count receives the post count it had (0 and ERROR_ALREADY_RESET when the
// event was not posted).
QLBASE_EXPORT ULONG EventSemReset(HEV handle, ULONG* count) noexcept;
// Returns at once while the event is posted; a post during the wait ends it
// even if the event is reset again before the waiter runs.
QLBASE_EXPORT ULONG EventSemWait(HEV handle, ULONG timeout) noexcept;

// Posts the event once, milliseconds from now, from a timer thread of the
// process. The timer keeps the semaphore alive: the caller may close its
// handle before the timer fires.
QLBASE_EXPORT ULONG EventSemStartTimer(ULONG milliseconds, HEV event, HTIMER* timer) noexcept;

// The name of the shared memory object behind a full semaphore name, as
// /dev/shm shows it without its leading slash (diagnostics and tests). Needs
// 64 bytes; returns the length written.
QLBASE_EXPORT ULONG SemQuerySharedObjectName(const char* fullName, char* buffer,
                                             ULONG size) noexcept;

// Test hook: the clock of every time-out, in milliseconds (NULL puts the
// monotonic clock back). Under it a wait lasts a real millisecond at a time
// before the clock is read again, so a clock that runs fast ends a long
// time-out at once. Only in a library built with QLBASE_TEST_HOOKS.
QLBASE_EXPORT void SemTestSetClock(std::uint64_t (*nowMs)()) noexcept;

#endif  // QLBASE_PLATFORM_SEMSHM_H_
