// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/window.h"

#include <atomic>
#include <mutex>
#include <string>

#include "qlbase/core/log.h"
#include "qlbase/platform/logwnd.h"
#include "qlbase/platform/module.h"
#include "qlbase/platform/msgqueue.h"

namespace {

std::atomic<BOOL> g_pmApp{FALSE};
std::atomic<HAB> g_hab{0};

// A text message travels as one message of this number (none of a window
// class's, which are below it), its mp1 pointing to a PostedText that the
// layer owns until the window procedure has had it or it is dropped.
constexpr ULONG kTextMsg = 0xFFFFFF00U;

struct PostedText {
  ULONG msg;
  MPARAM mp2;
  std::string text;
};

// The window's messages wait in the message queue of the window thread,
// which the layer creates with the window and destroys with it; the window
// handle is a window handle of that queue.
std::mutex g_mutex;
WINBACKEND* g_backEnd = nullptr;    // GUARDED_BY(g_mutex); not owned
HWND g_hwnd = 0;                    // GUARDED_BY(g_mutex); the window, 0 for none
PFNWP g_proc = nullptr;             // GUARDED_BY(g_mutex)
HMQ g_hmq = 0;                      // GUARDED_BY(g_mutex); the window thread's queue
bool g_bDrainPosted = false;        // GUARDED_BY(g_mutex); a Drain is on its way
std::atomic<ULONG> g_ulDropped{0};  // texts dropped at the bound, not yet reported

// Set while this thread holds g_mutex: a log line written meanwhile (the
// message queue logs its failures) must not come back here for the log
// window, which would wait for the mutex this thread holds.
thread_local bool t_bInLayer = false;

class LayerLock {
 public:
  LayerLock() : guard_(g_mutex) { t_bInLayer = true; }
  ~LayerLock() { t_bInLayer = false; }
  LayerLock(const LayerLock&) = delete;
  LayerLock& operator=(const LayerLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
};

// The queue's drop routine, on the thread that posts past the bound or that
// destroys the queue: it frees the text and counts it.
void DropPosted(const QMSG* m, void* /*context*/) {
  if (m->msg != kTextMsg) return;
  delete reinterpret_cast<PostedText*>(m->mp1);
  g_ulDropped.fetch_add(1);
}

// Delivers the queue on the window thread. Messages are taken one at a time,
// so a window procedure may post (or destroy its window) while it runs.
// Texts dropped at the bound are reported, in one message, before the first
// message that came after them.
void Drain(void* /*context*/) {
  for (;;) {
    QMSG m{};
    PFNWP proc = nullptr;
    ULONG dropped = 0;
    {
      LayerLock lock;
      // Taken under the lock, so that a post either finds this Drain still
      // running or schedules the next one.
      if (g_hmq == 0 || MsgQueueGet(g_hmq, &m, 0) != NO_ERROR) {
        g_bDrainPosted = false;
        return;
      }
      if (m.hwnd == g_hwnd) proc = g_proc;
      dropped = g_ulDropped.exchange(0);
    }
    PostedText* text = m.msg == kTextMsg ? reinterpret_cast<PostedText*>(m.mp1) : nullptr;
    if (proc != nullptr && dropped != 0) proc(m.hwnd, WM_TEXTSDROPPED, dropped, 0);
    if (proc != nullptr) {
      if (text != nullptr) {
        proc(m.hwnd, text->msg, MPFROMP(text->text.c_str()), text->mp2);
      } else {
        proc(m.hwnd, m.msg, m.mp1, m.mp2);
      }
    }
    delete text;
  }
}

BOOL Post(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (t_bInLayer) return FALSE;
  WINBACKEND* backEnd = nullptr;
  {
    LayerLock lock;
    if (hwnd == 0 || hwnd != g_hwnd) return FALSE;
    if (MsgWindowPost(hwnd, msg, mp1, mp2) != NO_ERROR) return FALSE;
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
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_hwnd != 0 || g_backEnd == nullptr || proc == nullptr) return 0;
    backEnd = g_backEnd;
  }
  // The window thread's queue carries the window's messages; a thread that
  // has a queue of its own keeps it to itself.
  HMQ hmq = 0;
  if (MsgQueueCreate(&hmq, &DropPosted, nullptr) != NO_ERROR) {
    QL_LOG(5, "WinCreateStdWindow: no message queue for the window thread");
    return 0;
  }
  (void)MsgQueueSetLimit(hmq, kTextMsg, WIN_POSTED_TEXTS_MAX);
  HWND hwnd = 0;
  if (MsgWindowCreate(&hwnd) != NO_ERROR || !backEnd->FrameCreate(hwnd, desc)) {
    if (hwnd != 0) (void)MsgWindowDestroy(hwnd);
    (void)MsgQueueDestroy(hmq);
    return 0;
  }
  {
    LayerLock lock;
    g_hwnd = hwnd;
    g_proc = proc;
    g_hmq = hmq;
    g_ulDropped.store(0);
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
  HMQ hmq = 0;
  {
    LayerLock lock;
    g_hwnd = 0;
    g_proc = nullptr;
    hmq = g_hmq;
    g_hmq = 0;
    // A Drain still on its way finds nothing; the next window's first post
    // schedules its own, also when the back end changes meanwhile.
    g_bDrainPosted = false;
    (void)MsgWindowDestroy(hwnd);
  }
  // The messages still queued go to the drop routine.
  (void)MsgQueueDestroy(hmq);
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
  // The layer's own number would make Drain take mp1 for a text of its own.
  if (msg == kTextMsg) return FALSE;
  return Post(hwnd, msg, mp1, mp2);
}

BOOL WinPostMsgText(HWND hwnd, ULONG msg, const char* text, MPARAM mp2) noexcept {
  if (t_bInLayer) return FALSE;
  PostedText* posted = nullptr;
  try {
    posted = new PostedText{msg, mp2, text != nullptr ? text : ""};
  } catch (...) {
    return FALSE;
  }
  if (Post(hwnd, kTextMsg, reinterpret_cast<MPARAM>(posted), 0)) return TRUE;
  delete posted;
  return FALSE;
}

MRESULT WinDefWindowProc(HWND /*hwnd*/, ULONG /*msg*/, MPARAM /*mp1*/, MPARAM /*mp2*/) noexcept {
  return 0;
}
