// QLBASE - base library of the Quillon mail system.
//
// Our small window layer, as far as the log window needs one: the PM
// application flag with its anchor block, one frame window with a menu bar
// and a list, messages to its window procedure, and a back end that draws it.
//
// The library links no toolkit. The back end is either installed by the
// process (WinSetBackEnd: a program with a toolkit of its own, or a test) or
// loaded by name from the module path the first time a window is created.
//
// Threads: the back end owns one window thread (its toolkit's loop). The
// window procedure and every drawing call run there. WinPostMsg may be
// called from any thread; it queues the message and returns at once, and the
// queue is delivered in the order of posting. The queue is the window
// thread's message queue (msgqueue.h), made with the window, and the window
// handle is a window handle of that queue. Posted texts are bounded there:
// of more than WIN_POSTED_TEXTS_MAX waiting, the oldest are dropped, and the
// window procedure hears how many in one WM_TEXTSDROPPED before the next
// message. Creation and destruction run on the window thread too, and their
// callers wait for them.
#ifndef QLBASE_PLATFORM_WINDOW_H_
#define QLBASE_PLATFORM_WINDOW_H_

#include <cstdint>

#include "qlbase/core/qltypes.h"

using HAB = ULONG;               // anchor block handle
using HWND = ULONG;              // window handle; 0 is no window
using MPARAM = std::uintptr_t;   // message parameter: a pointer or a number
using MRESULT = std::uintptr_t;  // message result
using PFNWP = MRESULT (*)(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept;

inline MPARAM MPFROMP(const void* p) noexcept { return reinterpret_cast<MPARAM>(p); }
inline MPARAM MPFROMSHORT(USHORT s) noexcept { return s; }
inline MPARAM MPFROM2SHORT(USHORT s1, USHORT s2) noexcept {
  return static_cast<MPARAM>(s1) | (static_cast<MPARAM>(s2) << 16);
}
inline USHORT SHORT1FROMMP(MPARAM mp) noexcept { return static_cast<USHORT>(mp & 0xFFFF); }
inline USHORT SHORT2FROMMP(MPARAM mp) noexcept { return static_cast<USHORT>((mp >> 16) & 0xFFFF); }
inline const void* PVOIDFROMMP(MPARAM mp) noexcept { return reinterpret_cast<const void*>(mp); }

// Messages of the layer. The numbers are ours; only private messages of a
// window class (from WM_USER on) are fixed by their users.
inline constexpr ULONG WM_CREATE = 0x0001;    // window created; a non-zero result aborts it
inline constexpr ULONG WM_DESTROY = 0x0002;   // window about to go
inline constexpr ULONG WM_SIZE = 0x0003;      // mp2: new client width, height (MPFROM2SHORT)
inline constexpr ULONG WM_COMMAND = 0x0004;   // mp1: item id (MPFROMSHORT)
inline constexpr ULONG WM_CLOSE = 0x0005;     // close requested (system menu, Alt+F4, Exit)
inline constexpr ULONG WM_INITMENU = 0x0006;  // mp1: id of the submenu about to open
// mp1: posted texts dropped, oldest first, since the last one (the window
// thread did not keep up)
inline constexpr ULONG WM_TEXTSDROPPED = 0x0007;
inline constexpr ULONG WM_USER = 0x1000;

// Menu item styles (fixed at creation) and attributes (changeable).
inline constexpr USHORT WMI_SUBMENU = 0x0001;    // holds the items whose parent it is
inline constexpr USHORT WMI_SEPARATOR = 0x0002;  // a line; no id, no text
inline constexpr USHORT WMI_CHECKABLE = 0x0004;  // can show a check mark
inline constexpr USHORT WMA_CHECKED = 0x0001;
inline constexpr USHORT WMA_DISABLED = 0x0002;

// Accelerator keys and their modifier flags.
inline constexpr USHORT WK_F3 = 3;
inline constexpr USHORT WK_F4 = 4;
inline constexpr USHORT WKF_ALT = 0x0001;

// One item of a frame's menu, in display order. An item belongs to the menu
// bar (usParent 0) or to the submenu item whose id is usParent. In the text
// "~" marks the mnemonic letter and a tab starts the shortcut shown at the
// right.
struct WINMENUITEM {
  USHORT usId;          // command id; 0 for a separator
  USHORT usParent;      // owning submenu item; 0 for the menu bar
  USHORT fsStyle;       // WMI_*
  USHORT fsAttr;        // WMA_* at creation
  const char* pszText;  // NULL for a separator
};

struct WINACCEL {
  USHORT fsModifiers;  // WKF_*
  USHORT usKey;        // WK_*
  USHORT usCmd;        // item id sent as WM_COMMAND
};

struct WINFRAMEDESC {
  const char* pszTitle;
  const WINMENUITEM* pMenu;
  ULONG cMenu;
  const WINACCEL* pAccel;
  ULONG cAccel;
};

// What the layer needs of a toolkit. Start, Invoke and Post may be called on
// any thread; every other operation only on the window thread, for the one
// window of the process. Coordinates are in pixels with the origin at the
// lower left of the screen, as the window procedures expect.
class WINBACKEND {
 public:
  virtual ~WINBACKEND() = default;
  // Connects to the display and starts the window thread if needed. FALSE
  // when there is no display.
  virtual BOOL Start() noexcept = 0;
  // Runs fn on the window thread and returns when it has run (at once when
  // called on the window thread).
  virtual void Invoke(void (*fn)(void*), void* context) noexcept = 0;
  // Has fn run on the window thread soon; returns at once.
  virtual void Post(void (*fn)(void*), void* context) noexcept = 0;

  // A hidden frame with title, menu and accelerators and an empty client,
  // whose events go to hwnd (WinSendMsg). FALSE if it could not be made.
  virtual BOOL FrameCreate(HWND hwnd, const WINFRAMEDESC* desc) noexcept = 0;
  virtual void FrameDestroy() noexcept = 0;
  // Places the frame, shows and activates it and puts it on top.
  virtual void FrameSetPos(LONG x, LONG y, LONG cx, LONG cy) noexcept = 0;
  virtual void QueryScreenSize(LONG* cx, LONG* cy) noexcept = 0;

  // The client's list: created at size 0 with the font named "size.face".
  virtual BOOL ListCreate(USHORT id, const char* pszFont) noexcept = 0;
  virtual void ListSetSize(LONG cx, LONG cy) noexcept = 0;
  // Height of one list line in pixels (the font's maximum extent).
  virtual LONG ListQueryCharHeight() noexcept = 0;
  virtual void ListInsertItem(const char* text) noexcept = 0;  // at the end
  virtual void ListDeleteItem(LONG index) noexcept = 0;
  virtual void ListDeleteAll() noexcept = 0;
  // Scrolls so that the item of this index is the first one shown.
  virtual void ListSetTopIndex(LONG index) noexcept = 0;

  virtual void MenuSetItemAttr(USHORT id, USHORT fsAttr, BOOL on) noexcept = 0;
};

// Loaded when no back end is installed: NAME.so on the module path, whose
// entry NAME + "QueryBackEnd" returns the back end.
inline constexpr const char WIN_BACKEND_MODULE[] = "QLWINGTK";
using PFNWINQUERYBACKEND = WINBACKEND* (*)();

// Marks the process as a PM application; only such a process gets a log
// window, so this is also where the log window becomes the log's window
// destination.
QLBASE_EXPORT void WinSetPMApp(HAB hab) noexcept;
QLBASE_EXPORT BOOL WinIsPMApp() noexcept;
QLBASE_EXPORT HAB WinQueryAnchorBlock() noexcept;

// Installs the back end (not owned; it must outlive every window), or NULL
// to load the module again on the next creation. Only while no window exists.
QLBASE_EXPORT void WinSetBackEnd(WINBACKEND* backEnd) noexcept;

// Calls the window procedure on the calling thread (the window thread); 0
// if hwnd is not the window.
QLBASE_EXPORT MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept;
// Queues a message for the window thread. FALSE if hwnd is not the window.
QLBASE_EXPORT BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept;
// What a window procedure returns for a message it leaves alone.
QLBASE_EXPORT MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept;
// The back end of the window, for its window procedure; NULL without one.
QLBASE_EXPORT WINBACKEND* WinQueryBackEnd() noexcept;

// Window-thread operations of the one window of the process. CreateStdWindow
// makes the window thread's message queue (0 if the thread has one of its
// own already), the frame, sends WM_CREATE to proc and returns the new
// handle, or 0 (frame not made, or WM_CREATE refused it). DestroyWindow sends
// WM_DESTROY, removes the frame and destroys the queue with the messages
// still queued for it.
QLBASE_EXPORT HWND WinCreateStdWindow(const WINFRAMEDESC* desc, PFNWP proc) noexcept;
QLBASE_EXPORT BOOL WinDestroyWindow(HWND hwnd) noexcept;
QLBASE_EXPORT BOOL WinIsWindow(HWND hwnd) noexcept;
QLBASE_EXPORT BOOL WinSetWindowPos(HWND hwnd, LONG x, LONG y, LONG cx, LONG cy) noexcept;

// Any thread: the window back end, started (loaded from the module path if
// none is installed). NULL, with a log line, if there is none or no display.
QLBASE_EXPORT WINBACKEND* WinStartBackEnd() noexcept;

// The most posted texts that wait for the window thread: a window shows a
// few hundred lines, and a thread that stalls must not grow the process
// without bound while the lines come.
inline constexpr ULONG WIN_POSTED_TEXTS_MAX = 400;

// Queues a message whose mp1 is a copy of text, valid while the window
// procedure handles it. FALSE if hwnd is not the window. Of the texts
// waiting, the newest WIN_POSTED_TEXTS_MAX are kept.
QLBASE_EXPORT BOOL WinPostMsgText(HWND hwnd, ULONG msg, const char* text, MPARAM mp2) noexcept;

#endif  // QLBASE_PLATFORM_WINDOW_H_
