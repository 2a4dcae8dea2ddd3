// QLBASE - base library of the Quillon mail system.
//
// Our stand-in for the window system as the logging service needs it: the
// PM application flag with its anchor block, and the log window that shows
// log lines. A window can exist only in a process that declared itself a PM
// application; until a window back end is present, creating one fails, which
// is how the logging service answers a window destination without a window.
#ifndef QLBASE_PLATFORM_WINDOW_H_
#define QLBASE_PLATFORM_WINDOW_H_

#include "qlbase/core/qltypes.h"

using HAB = ULONG;  // anchor block handle

QLBASE_EXPORT void WinSetPMApp(HAB hab) noexcept;
QLBASE_EXPORT BOOL WinIsPMApp() noexcept;
QLBASE_EXPORT HAB WinQueryAnchorBlock() noexcept;

// TRUE if the log window now exists.
QLBASE_EXPORT BOOL WinLogWindowCreate() noexcept;
QLBASE_EXPORT void WinLogWindowDestroy() noexcept;
QLBASE_EXPORT BOOL WinLogWindowExists() noexcept;
// Hands one line to the window, synchronously; FALSE if there is no window.
QLBASE_EXPORT BOOL WinLogWindowAddLine(const char* line) noexcept;

#endif  // QLBASE_PLATFORM_WINDOW_H_
