// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/sem.h"

#include <cstdio>
#include <cstring>

#include "qlbase/core/log.h"
#include "qlbase/platform/semshm.h"
#include "qlbase/platform/thread.h"

namespace {

// Wraps the platform's mutex and event semaphore calls, handing back the platform's code and
// logging failures in one form. Creating and opening go through ByName, which builds the prefixed
// name in a SemName on the stack and runs the platform call it is given as a lambda; the other
// functions take a handle and call straight through. No state is kept between calls, so the
// lifetime of a handle is the caller's matter. SemCloseMutexSem alone needs several platform calls
// in a fixed order: it takes a busy mutex over, empties its ownership count and then closes again.
constexpr char kPrefix[] = "\\SEM32\\";
constexpr ULONG kForcedCloseWait = 5000;  // ms a close waits to take a mutex over

// The platform name of a semaphore: the prefix and the caller's name in a
// buffer of 260 bytes. NULL stays NULL.
class SemName {
 public:
  explicit SemName(const char* name) noexcept : pszName_(name) {
    if (name == nullptr) return;
    // The check must come before the copies, which have no bound of their own: 7 prefix
    // characters, 252 of the name and the terminator fill the 260 bytes exactly.
    if (std::strlen(name) > SEM_RELATIVE_NAME_MAX) {
      bTooLong_ = true;
      return;
    }
    std::strcpy(szFull_, kPrefix);
    std::strcat(szFull_, name);
  }
  // For a too-long name this is an empty string, not NULL, so callers test TooLong first.
  const char* Full() const noexcept { return pszName_ != nullptr ? szFull_ : nullptr; }
  bool TooLong() const noexcept { return bTooLong_; }

  // The name as failure messages show it.
  const char* Shown() noexcept {
    if (pszName_ == nullptr) return "(null)";
    // Filled only on demand, which is why this method is not const; the result lives as long as
    // the object.
    if (bTooLong_) std::snprintf(szShown_, sizeof szShown_, "%s%s", kPrefix, pszName_);
    return bTooLong_ ? szShown_ : szFull_;
  }

 private:
  const char* pszName_;  // not owned: the caller's relative name
  bool bTooLong_ = false;
  char szFull_[SEM_NAME_MAX + 1] = {};
  char szShown_[320] = {};  // a too-long name, cut for the log
};

// A create or open by name: the platform call gets the prefixed name (NULL
// for an unnamed semaphore); a name too long for it fails before the call.
template <class Call>
ULONG ByName(const char* function, const char* verb, const char* name, Call call) noexcept {
  SemName n(name);
  // When the name is too long the platform call is not made, so the caller's handle is left
  // unwritten.
  const ULONG rc = n.TooLong() ? ERROR_FILENAME_EXCED_RANGE : call(n.Full());
  if (rc != 0) {
    QL_LOG(5, "%s (OS2): %s of semaphore %s failed; rc=%d", function, verb, n.Shown(), rc);
  }
  return rc;
}

}  // namespace

ULONG SemCreateMutexSem(const char* name, HMTX* mutex, ULONG flags, BOOL initial) noexcept {
  // Capturing by reference is enough here, since ByName runs the lambda before it returns.
  return ByName("SemCreateMutexSem", "create", name,
                [&](const char* full) { return MutexSemCreate(full, mutex, flags, initial); });
}

ULONG SemOpenMutexSem(const char* name, HMTX* mutex) noexcept {
  return ByName("SemOpenMutexSem", "open", name,
                [&](const char* full) { return MutexSemOpen(full, mutex); });
}

ULONG SemCloseMutexSem(HMTX mutex) noexcept {
  ULONG rc = MutexSemClose(mutex);
  if (rc == ERROR_SEM_BUSY) {
    const ULONG pid = ProcessQueryId();
    const ULONG tid = ThreadQueryOrdinal();
    ULONG ownerPid = 0, ownerTid = 0, count = 0;
    rc = MutexSemQuery(mutex, &ownerPid, &ownerTid, &count);
    // An unowned mutex that is merely waited on reports owner 0/0, so it also takes this path and
    // is requested first.
    if (rc == 0 && (ownerPid != pid || ownerTid != tid)) {
      rc = MutexSemRequest(mutex, kForcedCloseWait);
      // A dead owner's mutex is ours all the same.
      if (rc == ERROR_SEM_OWNER_DIED) rc = 0;
    }
    // The first query may describe the former owner. Asking again gives the count this thread now
    // has to release.
    if (rc == 0) rc = MutexSemQuery(mutex, &ownerPid, &ownerTid, &count);
    if (rc == 0) {
      // A mutex requested three times needs three releases. Their results are dropped because the
      // close that follows reports whether the mutex could go.
      for (ULONG i = 0; i < count; ++i) (void)MutexSemRelease(mutex);
      rc = MutexSemClose(mutex);
    }
  }
  if (rc != 0) {
    QL_LOG(5, "SemCloseMutexSem (OS2): close of semaphore %#X failed; rc=%d", mutex, rc);
  }
  return rc;
}

ULONG SemQueryMutexSem(HMTX mutex, ULONG* pid, ULONG* tid, ULONG* count) noexcept {
  const ULONG rc = MutexSemQuery(mutex, pid, tid, count);
  if (rc != 0) {
    QL_LOG(5, "SemQueryMutexSem (OS2): query of semaphore %#X failed; rc=%d", mutex, rc);
  }
  return rc;
}

ULONG SemRequestMutexSem(HMTX mutex, ULONG timeout) noexcept {
  const ULONG rc = MutexSemRequest(mutex, timeout);
  if (rc != 0) {
    QL_LOG(5, "SemRequestMutexSem (OS2): request of semaphore %#X failed; rc=%d", mutex, rc);
  }
  return rc;
}

ULONG SemReleaseMutexSem(HMTX mutex) noexcept {
  const ULONG rc = MutexSemRelease(mutex);
  if (rc != 0) {
    QL_LOG(5, "SemReleaseMutexSem (OS2): release of semaphore %#X failed; rc=%d", mutex, rc);
  }
  return rc;
}

ULONG SemCreateEventSem(const char* name, HEV* event, ULONG flags, BOOL initial) noexcept {
  return ByName("SemCreateEventSem", "create", name,
                [&](const char* full) { return EventSemCreate(full, event, flags, initial); });
}

ULONG SemOpenEventSem(const char* name, HEV* event) noexcept {
  return ByName("SemOpenEventSem", "open", name,
                [&](const char* full) { return EventSemOpen(full, event); });
}

ULONG SemCloseEventSem(HEV event) noexcept {
  const ULONG rc = EventSemClose(event);
  if (rc != 0) {
    QL_LOG(5, "SemCloseEventSem (OS2): close of semaphore %#X failed; rc=%d", event, rc);
  }
  return rc;
}

ULONG SemQueryEventSem(HEV event, ULONG* count) noexcept {
  const ULONG rc = EventSemQuery(event, count);
  if (rc != 0) {
    QL_LOG(5, "SemQueryEventSem (OS2): query of semaphore %#X failed; rc=%d", event, rc);
  }
  return rc;
}

ULONG SemPostEventSem(HEV event) noexcept {
  const ULONG rc = EventSemPost(event);
  // The code still goes back to the caller; just the log line is left out.
  if (rc != 0 && rc != ERROR_ALREADY_POSTED) {
    QL_LOG(5, "SemPostEventSem (OS2): post of semaphore %#X failed; rc=%d", event, rc);
  }
  return rc;
}

ULONG SemResetEventSem(HEV event, ULONG* count) noexcept {
  const ULONG rc = EventSemReset(event, count);
  if (rc != 0 && rc != ERROR_ALREADY_RESET) {
    QL_LOG(5, "SemResetEventSem (OS2): reset of semaphore %#X failed; rc=%d", event, rc);
  }
  return rc;
}

ULONG SemWaitEventSem(HEV event, ULONG timeout) noexcept {
  const ULONG rc = EventSemWait(event, timeout);
  // A time-out counts as a failure here, so polling with a short timeout writes a log line each
  // time it expires.
  if (rc != 0) {
    QL_LOG(5, "SemWaitEventSem (OS2): wait for semaphore %#X failed; rc=%d", event, rc);
  }
  return rc;
}
