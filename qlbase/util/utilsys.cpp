// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/utilsys.h"

#include "qlbase/core/log.h"
#include "qlbase/platform/semshm.h"
#include "qlbase/platform/task.h"

namespace {

// Thin wrappers hand beeps, sleeps, timers, priority changes and thread starts to the platform
// layer, while cookies and byte swaps are computed in place. The beep, timer and priority calls
// log a failing platform code and still return it; a failed thread start logs it and returns -1.
// No state is kept here between calls.
constexpr std::size_t StackOfKind(ULONG kind) noexcept {
  switch (kind) {
    case UTIL_STACK_LARGE:
      return 0x200000;
    case UTIL_STACK_SMALL:
      return 0x2000;
    default:
      return 0x8000;
  }
}

}  // namespace

ULONG UtilBeep(ULONG frequency, ULONG milliseconds) noexcept {
  const ULONG rc = SpeakerBeep(frequency, milliseconds);
  if (rc != 0) {
    QL_LOG(5, "UtilBeep: beep of %u Hz for %u ms failed; rc=%d", frequency, milliseconds,
           static_cast<int>(rc));
  }
  return rc;
}

ULONG UtilDelay(ULONG milliseconds) noexcept { return ThreadSleep(milliseconds); }

ULONG UtilTimer(ULONG milliseconds, HEV event, HTIMER* timer) noexcept {
  const ULONG rc = EventSemStartTimer(milliseconds, event, timer);
  if (rc != 0) {
    QL_LOG(5, "UtilTimer: timer of %u ms for semaphore %#X failed; rc=%d", milliseconds, event,
           static_cast<int>(rc));
  }
  return rc;
}

ULONG UtilSetPriority(USHORT level) noexcept {
  // Ignored levels return 0 as well, so a caller cannot tell them from a successful change.
  if (level > 1) return 0;
  const ULONG rc = ThreadAdjustPriority(level == 0 ? 31 : -31);
  if (rc != 0) {
    QL_LOG(5, "UtilSetPriority: change of priority (level %u) failed; rc=%d", level,
           static_cast<int>(rc));
  }
  return rc;
}

LONG UtilStartTask(TASKFN fn, void* arg, ULONG stackKind) noexcept {
  ULONG ordinal = 0;
  std::size_t granted = 0;
  const ULONG rc = ThreadStart(fn, arg, StackOfKind(stackKind), &ordinal, &granted);
  if (rc != 0) {
    QL_LOG(5, "UtilStartTask: thread with stack kind %u could not be started; rc=%d", stackKind,
           static_cast<int>(rc));
    // The platform code reaches only the log, because the return value has to carry the ordinal.
    return -1;
  }
  return static_cast<LONG>(ordinal);
}

void UtilExitTask() { ThreadExit(); }

ULONG UtilGetCookieFromHandle(ULONG handle, ULONG /*unused*/) noexcept { return handle; }
ULONG UtilGetHandleFromCookie(ULONG cookie, ULONG /*unused*/) noexcept { return cookie; }
ULONG UtilEatCookie(ULONG /*cookie*/, ULONG /*unused*/) noexcept { return 0; }

// The swap does not depend on the host's byte order: 0x1234 gives 0x3412, and a second call
// restores it.
USHORT UtilBswap(USHORT value) noexcept { return __builtin_bswap16(value); }
ULONG UtilLswap(ULONG value) noexcept { return __builtin_bswap32(value); }
