// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/window.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "qlbase/core/log.h"
#include "qlbase/platform/logwnd.h"
#include "qlbase/platform/module.h"

namespace {

std::atomic<BOOL> g_pmApp{FALSE};
std::atomic<HAB> g_hab{0};

struct PostedMsg {
  HWND hwnd;
  ULONG msg;
  MPARAM mp1;
  MPARAM mp2;
  std::string text;  // mp1 points here when bText
  bool bText;
};

std::mutex g_mutex;
WINBACKEND* g_backEnd = nullptr;  // GUARDED_BY(g_mutex); not owned
HWND g_hwnd = 0;                  // GUARDED_BY(g_mutex); the window, 0 for none
PFNWP g_proc = nullptr;           // GUARDED_BY(g_mutex)
HWND g_hwndLast = 0;              // GUARDED_BY(g_mutex); a new window never reuses a handle
std::deque<PostedMsg> g_queue;    // GUARDED_BY(g_mutex)
bool g_bDrainPosted = false;      // GUARDED_BY(g_mutex); a Drain is on its way

// Delivers the queue on the window thread. Messages are taken one at a time,
// so a window procedure may post (or destroy its window) while it runs.
void Drain(void* /*context*/) {
  for (;;) {
    PostedMsg m;
    PFNWP proc = nullptr;
    {
      std::lock_guard<std::mutex> guard(g_mutex);
      if (g_queue.empty()) {
        g_bDrainPosted = false;
        return;
      }
      m = std::move(g_queue.front());
      g_queue.pop_front();
      if (m.hwnd == g_hwnd) proc = g_proc;
    }
    if (proc != nullptr) proc(m.hwnd, m.msg, m.bText ? MPFROMP(m.text.c_str()) : m.mp1, m.mp2);
  }
}

BOOL Enqueue(PostedMsg&& m) {
  WINBACKEND* backEnd = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (m.hwnd == 0 || m.hwnd != g_hwnd) return FALSE;
    try {
      g_queue.push_back(std::move(m));
    } catch (...) {
      return FALSE;
    }
    if (!g_bDrainPosted) {
      g_bDrainPosted = true;
      backEnd = g_backEnd;
    }
  }
  // Outside the lock: the back end may run Drain at once.
  if (backEnd != nullptr) backEnd->Post(&Drain, nullptr);
  return TRUE;
}

}  // namespace

void WinSetPMApp(HAB hab) noexcept {
  g_hab.store(hab);
  g_pmApp.store(TRUE);
}

BOOL WinIsPMApp() noexcept { return g_pmApp.load(); }

HAB WinQueryAnchorBlock() noexcept { return g_hab.load(); }

void WinSetBackEnd(WINBACKEND* backEnd) noexcept {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_hwnd == 0) g_backEnd = backEnd;
}

WINBACKEND* WinQueryBackEnd() noexcept {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_backEnd;
}

WINBACKEND* WinStartBackEnd() noexcept {
  WINBACKEND* backEnd = WinQueryBackEnd();
  if (backEnd == nullptr) {
    void* module = ModuleLoad(WIN_BACKEND_MODULE);
    std::string entry = std::string(WIN_BACKEND_MODULE) + "QueryBackEnd";
    auto query = reinterpret_cast<PFNWINQUERYBACKEND>(ModuleQuerySymbol(module, entry.c_str()));
    if (query == nullptr) {
      QL_LOG(5, "WinStartBackEnd: window module '%s' not found on the module path",
             WIN_BACKEND_MODULE);
      return nullptr;
    }
    backEnd = query();
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_backEnd == nullptr) g_backEnd = backEnd;
    backEnd = g_backEnd;
  }
  if (backEnd == nullptr || !backEnd->Start()) {
    QL_LOG(5, "WinStartBackEnd: no display for the window module '%s'", WIN_BACKEND_MODULE);
    return nullptr;
  }
  return backEnd;
}

HWND WinCreateStdWindow(const WINFRAMEDESC* desc, PFNWP proc) noexcept {
  WINBACKEND* backEnd = nullptr;
  HWND hwnd = 0;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_hwnd != 0 || g_backEnd == nullptr || proc == nullptr) return 0;
    backEnd = g_backEnd;
    hwnd = ++g_hwndLast;
    if (hwnd == 0) hwnd = ++g_hwndLast;
  }
  if (!backEnd->FrameCreate(hwnd, desc)) return 0;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_hwnd = hwnd;
    g_proc = proc;
  }
  if (proc(hwnd, WM_CREATE, 0, 0) != 0) {
    WinDestroyWindow(hwnd);
    return 0;
  }
  return hwnd;
}

BOOL WinDestroyWindow(HWND hwnd) noexcept {
  WINBACKEND* backEnd = nullptr;
  PFNWP proc = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (hwnd == 0 || hwnd != g_hwnd) return FALSE;
    backEnd = g_backEnd;
    proc = g_proc;
  }
  proc(hwnd, WM_DESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_hwnd = 0;
    g_proc = nullptr;
    g_queue.clear();
  }
  backEnd->FrameDestroy();
  return TRUE;
}

BOOL WinIsWindow(HWND hwnd) noexcept {
  std::lock_guard<std::mutex> guard(g_mutex);
  return hwnd != 0 && hwnd == g_hwnd ? TRUE : FALSE;
}

BOOL WinSetWindowPos(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy) noexcept {
  WINBACKEND* backEnd = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (hwnd == 0 || hwnd != g_hwnd) return FALSE;
    backEnd = g_backEnd;
  }
  backEnd->FrameSetPos(x, y, cx, cy);
  return TRUE;
}

MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept {
  PFNWP proc = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (hwnd == 0 || hwnd != g_hwnd) return 0;
    proc = g_proc;
  }
  return proc(hwnd, msg, mp1, mp2);
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept {
  return Enqueue(PostedMsg{hwnd, msg, mp1, mp2, {}, false});
}

BOOL WinPostMsgText(HWND hwnd, ULONG msg, const char* text, MPARAM mp2) noexcept {
  PostedMsg m{hwnd, msg, 0, mp2, {}, true};
  try {
    m.text = text != nullptr ? text : "";
  } catch (...) {
    return FALSE;
  }
  return Enqueue(std::move(m));
}

MRESULT WinDefWindowProc(HWND /*hwnd*/, ULONG /*msg*/, MPARAM /*mp1*/, MPARAM /*mp2*/) noexcept {
  return 0;
}
