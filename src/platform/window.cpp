// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/window.h"

#include <atomic>

namespace {
std::atomic<BOOL> g_pmApp{FALSE};
std::atomic<HAB> g_hab{0};
}  // namespace

void WinSetPMApp(HAB hab) noexcept {
  g_hab.store(hab);
  g_pmApp.store(TRUE);
}

BOOL WinIsPMApp() noexcept { return g_pmApp.load(); }

HAB WinQueryAnchorBlock() noexcept { return g_hab.load(); }

// There is no window back end yet, so a window is never created, even in a
// PM application; the logging service then reports the destination failed.
BOOL WinLogWindowCreate() noexcept { return FALSE; }

void WinLogWindowDestroy() noexcept {}

BOOL WinLogWindowExists() noexcept { return FALSE; }

BOOL WinLogWindowAddLine(const char* /*line*/) noexcept { return FALSE; }
