// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/msgbox.h"

#include <mutex>

#include "qlbase/platform/window.h"

namespace {
std::mutex g_mutex;
MSGBOXFN g_routine = nullptr;  // under g_mutex
void* g_context = nullptr;     // under g_mutex
}  // namespace

void WinSetMessageBoxRoutine(MSGBOXFN routine, void* context) noexcept {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_routine = routine;
  g_context = context;
}

ULONG WinMessageBox(const char* text, const char* title, ULONG style) noexcept {
  if (WinIsPMApp() == FALSE) return 0;
  MSGBOXFN routine = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    routine = g_routine;
    context = g_context;
  }
  // Called without the lock: a box is modal and may take its time.
  return routine != nullptr ? routine(text, title, style, context) : 0;
}
