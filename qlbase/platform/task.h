// QLBASE - base library of the Quillon mail system.
//
// Threads, sleeping, thread priority and the speaker, as the system's
// utilities need them from the platform. Every function may be called from
// any thread.
#ifndef QLBASE_PLATFORM_TASK_H_
#define QLBASE_PLATFORM_TASK_H_

#include <cstddef>

#include "qlbase/core/qltypes.h"
#include "qlbase/platform/systypes.h"

// Starts a detached thread running fn(arg) with at least stackSize bytes of
// stack for fn itself. glibc takes a thread's static thread-local storage
// out of its stack and refuses stacks below its minimum, so the size given
// to the thread is stackSize plus that storage, and never below the
// minimum; *granted receives it. *ordinal receives the new thread's ordinal
// (ThreadQueryOrdinal in that thread) before this returns.
QLBASE_EXPORT ULONG ThreadStart(TASKFN fn, void* arg, std::size_t stackSize, ULONG* ordinal,
                                std::size_t* granted) noexcept;
// Ends the calling thread; its thread-local objects and the C++ objects of
// its stack are destroyed on the way out, so callers between here and the
// thread's start must let the unwinding through (not noexcept).
[[noreturn]] QLBASE_EXPORT void ThreadExit();
// The calling thread's stack: its whole size, and the bytes left below the
// caller's frame.
QLBASE_EXPORT void ThreadQueryStack(std::size_t* size, std::size_t* left) noexcept;

// Suspends the calling thread; 0 gives up the rest of its time slice.
QLBASE_EXPORT ULONG ThreadSleep(ULONG milliseconds) noexcept;

// Gives up the rest of the time slice unless the calling thread already did
// so through this call within the current tick of the coarse monotonic
// clock; TRUE if it yielded. For work that comes in bursts (the destruction
// of a tree of objects): other threads get the processor around every
// burst, and the burst does not pay a system call for each of its steps.
QLBASE_EXPORT BOOL ThreadYieldOncePerTick() noexcept;

// Moves the calling thread's priority by delta levels of 32 within its
// class (positive raises). On Linux the levels are spread over the nice
// values -20 to 19 of the thread, and the move stops where the process's
// limits stop it (an unprivileged thread cannot regain priority it gave
// away), which is no error.
QLBASE_EXPORT ULONG ThreadAdjustPriority(LONG delta) noexcept;

// Sounds the terminal's bell (BEL on standard error when that is a
// terminal; a PC speaker is not assumed) and waits for the duration, as a
// beep always has.
QLBASE_EXPORT ULONG SpeakerBeep(ULONG frequency, ULONG milliseconds) noexcept;

#endif  // QLBASE_PLATFORM_TASK_H_
