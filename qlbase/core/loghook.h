// QLBASE - base library of the Quillon mail system.
//
// The log's hook into the layers above it. Internal to the library: not
// installed.
#ifndef QLBASE_CORE_LOGHOOK_H_
#define QLBASE_CORE_LOGHOOK_H_

#include "qlbase/core/qltypes.h"

// What the log takes from the layers above it, which it may not call by
// name: the thread ordinal of a line, the log window, and deleting a file as
// FileDelete does (with its retries and its own lines). The library's
// start-up installs them as it is loaded, before anything else runs; until
// then a line shows thread 0, the window destination fails and
// LogClearLogFile unlinks without retrying. The table must outlive the log.
struct LOGSERVICES {
  ULONG (*pfnThreadOrdinal)() noexcept;
  BOOL (*pfnWindowCreate)() noexcept;
  void (*pfnWindowDestroy)() noexcept;
  BOOL (*pfnWindowAddLine)(const char* line) noexcept;
  ULONG (*pfnDeleteFile)(const char* path) noexcept;
};
void LogSetServices(const LOGSERVICES* services) noexcept;

#endif  // QLBASE_CORE_LOGHOOK_H_
