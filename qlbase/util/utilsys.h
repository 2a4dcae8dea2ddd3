// QLBASE - base library of the Quillon mail system.
//
// Small system services that the rest of the system reaches through one
// place: a beep, a sleep, a one-shot timer, thread priority, starting and
// ending threads, handles and the cookies that stand for them on pipes, and
// byte swapping. Platform codes are returned unchanged, and every failure is
// logged at severity 5. Safe from any thread.
#ifndef QLBASE_UTIL_UTILSYS_H_
#define QLBASE_UTIL_UTILSYS_H_

#include "qlbase/core/qltypes.h"
#include "qlbase/platform/systypes.h"

// Stack kinds of UtilStartTask.
inline constexpr ULONG UTIL_STACK_LARGE = 0;   // 2 MB
inline constexpr ULONG UTIL_STACK_SMALL = 1;   // 8 KB
inline constexpr ULONG UTIL_STACK_MEDIUM = 2;  // 32 KB (any other kind too)

// Rings the terminal bell (BEL on standard error, when that is a
// terminal) and returns after the duration. ERROR_INVALID_FREQUENCY for a
// frequency outside 37 to 32767 Hz.
QLBASE_EXPORT ULONG UtilBeep(ULONG frequency, ULONG milliseconds) noexcept;
// Suspends the calling thread; 0 gives up the rest of its time slice.
QLBASE_EXPORT ULONG UtilDelay(ULONG milliseconds) noexcept;
// Posts the event semaphore once after the delay. The timer holds on to the
// semaphore, so the caller may close its handle at once.
QLBASE_EXPORT ULONG UtilTimer(ULONG milliseconds, HEV event, HTIMER* timer) noexcept;
// 0 raises the calling thread's priority by 31 levels within its class, 1
// lowers it by 31; any other level changes nothing.
QLBASE_EXPORT ULONG UtilSetPriority(USHORT level) noexcept;
// Starts a thread running fn(arg) with the stack of the kind (see above;
// the thread's thread-local storage comes on top, and the system's minimum
// stack is the least it gets). Returns the new thread's ordinal, or -1.
QLBASE_EXPORT LONG UtilStartTask(TASKFN fn, void* arg, ULONG stackKind) noexcept;
// Ends the calling thread. Not noexcept: the thread's stack is unwound on
// the way out, through every frame up to its start.
[[noreturn]] QLBASE_EXPORT void UtilExitTask();

// A cookie is numerically equal to the handle it stands for; the second
// values are ignored.
QLBASE_EXPORT ULONG UtilGetCookieFromHandle(ULONG handle, ULONG unused) noexcept;
QLBASE_EXPORT ULONG UtilGetHandleFromCookie(ULONG cookie, ULONG unused) noexcept;
// Releasing a cookie needs nothing: always 0.
QLBASE_EXPORT ULONG UtilEatCookie(ULONG cookie, ULONG unused) noexcept;

QLBASE_EXPORT USHORT UtilBswap(USHORT value) noexcept;
QLBASE_EXPORT ULONG UtilLswap(ULONG value) noexcept;

#endif  // QLBASE_UTIL_UTILSYS_H_
