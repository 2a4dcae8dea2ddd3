// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/logwnd.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "qlbase/core/log.h"

namespace {

constexpr WINMENUITEM kMenu[] = {
    {IDM_LOGFILE, 0, WMI_SUBMENU, 0, "~LogFile"},
    {IDM_CLEAR, IDM_LOGFILE, 0, 0, "~Clear"},
    {0, IDM_LOGFILE, WMI_SEPARATOR, 0, nullptr},
    {IDM_LEVEL, IDM_LOGFILE, WMI_SUBMENU, 0, "~Level"},
    {IDM_LEVEL_CONTROL, IDM_LEVEL, 0, 0, "~Control Flow"},
    {IDM_LEVEL_INFO, IDM_LEVEL, 0, 0, "~Info"},
    {IDM_LEVEL_WARNING, IDM_LEVEL, 0, 0, "~Warning"},
    {IDM_LEVEL_ERROR, IDM_LEVEL, 0, 0, "~Error"},
    {IDM_LEVEL_OUTPUT, IDM_LEVEL, 0, 0, "~Output"},
    {IDM_DESTINATION, IDM_LOGFILE, WMI_SUBMENU, 0, "~Destination"},
    {IDM_DEST_FILE, IDM_DESTINATION, WMI_CHECKABLE, 0, "~File"},
    {IDM_DEST_STDOUT, IDM_DESTINATION, WMI_CHECKABLE, 0, "~StdOut"},
    // The window is its own destination: while it is shown the bit is on,
    // and switching it off is done by closing the window.
    {IDM_DEST_PM, IDM_DESTINATION, WMI_CHECKABLE, WMA_CHECKED | WMA_DISABLED, "~PM"},
    {0, IDM_LOGFILE, WMI_SEPARATOR, 0, nullptr},
    {IDM_EXIT, IDM_LOGFILE, 0, 0, "E~xit\tAlt+F4"},
    {IDM_HELP, 0, WMI_SUBMENU, 0, "~Help"},
    {IDM_HELP_EXTENDED, IDM_HELP, 0, WMA_DISABLED, "~Extended help..."},
    {0, IDM_HELP, WMI_SEPARATOR, 0, nullptr},
    {IDM_HELP_PRODUCT, IDM_HELP, 0, WMA_DISABLED, "~Product Information"},
};

constexpr WINACCEL kAccel[] = {
    {WKF_ALT, WK_F4, IDM_EXIT},
    {0, WK_F3, IDM_EXIT},
};

constexpr WINFRAMEDESC kFrame = {"LogFile Window", kMenu, sizeof kMenu / sizeof kMenu[0], kAccel,
                                 sizeof kAccel / sizeof kAccel[0]};

// The level items and the severity level each one sets.
struct LevelItem {
  USHORT id;
  ULONG level;
};
constexpr LevelItem kLevels[] = {
    {IDM_LEVEL_CONTROL, 1}, {IDM_LEVEL_INFO, 3},   {IDM_LEVEL_WARNING, 4},
    {IDM_LEVEL_ERROR, 5},   {IDM_LEVEL_OUTPUT, 6},
};

struct DestItem {
  USHORT id;
  ULONG bit;
};
constexpr DestItem kDests[] = {
    {IDM_DEST_FILE, LOG_DEST_FILE},
    {IDM_DEST_STDOUT, LOG_DEST_STDOUT},
    {IDM_DEST_PM, LOG_DEST_PM},
};

// Window-thread state.
LONG g_lLines = 0;        // lines in the list
LONG g_lVisible = 0;      // lines that fit in the list's height
LONG g_lCharHeight = 10;  // height of one line in pixels

std::atomic<HWND> g_hwndLog{0};  // the log window's frame, 0 for none

// What the window layer keeps of a flood, and the line that counts the rest,
// fit in the window at once.
static_assert(WIN_POSTED_TEXTS_MAX + 1 < LOGWND_CAPACITY,
              "the kept lines and their count fit in the window");

void AddLine(WINBACKEND* backEnd, const char* text) {
  if (++g_lLines == LOGWND_CAPACITY) {
    g_lLines -= LOGWND_DROP;
    for (LONG i = 0; i < LOGWND_DROP; ++i) backEnd->ListDeleteItem(0);
  }
  backEnd->ListInsertItem(text);
  // Keep the newest line on the last visible row.
  backEnd->ListSetTopIndex(std::max<LONG>(0, g_lLines - g_lVisible));
}

void InitMenu(WINBACKEND* backEnd, USHORT id) {
  if (id == IDM_LEVEL) {
    // The current level cannot be chosen again.
    const ULONG level = LogQuerySeverityLevel();
    for (const LevelItem& item : kLevels) backEnd->MenuSetItemAttr(item.id, WMA_DISABLED, FALSE);
    for (const LevelItem& item : kLevels) {
      if (item.level == level) backEnd->MenuSetItemAttr(item.id, WMA_DISABLED, TRUE);
    }
  } else if (id == IDM_DESTINATION) {
    const ULONG destination = LogQueryOutputDestination();
    for (const DestItem& item : kDests) {
      backEnd->MenuSetItemAttr(item.id, WMA_CHECKED, (destination & item.bit) != 0 ? TRUE : FALSE);
    }
  }
}

void Command(HWND hwnd, WINBACKEND* backEnd, USHORT id) {
  for (const LevelItem& item : kLevels) {
    if (item.id == id) {
      LogSetSeverityLevel(item.level);
      return;
    }
  }
  for (const DestItem& item : kDests) {
    if (item.id == id) {
      LogSetOutputDestination(LogQueryOutputDestination() ^ item.bit);
      return;
    }
  }
  if (id == IDM_CLEAR) {
    backEnd->ListDeleteAll();
    g_lLines = 0;
  } else if (id == IDM_EXIT) {
    WinPostMsg(hwnd, WM_CLOSE, 0, 0);
  }
}

struct CreateCall {
  WINBACKEND* backEnd;
  BOOL bOk;
};

void CreateOnWindowThread(void* context) {
  auto* call = static_cast<CreateCall*>(context);
  if (g_hwndLog.load() != 0) {
    call->bOk = TRUE;
    return;
  }
  const HWND hwnd = WinCreateStdWindow(&kFrame, &LogFileWndProc);
  if (hwnd == 0) {
    QL_LOG(5, "WinLogWindowCreate: the log window could not be created");
    return;
  }
  g_hwndLog.store(hwnd);
  LONG cx = 0;
  LONG cy = 0;
  call->backEnd->QueryScreenSize(&cx, &cy);
  // The upper right sixth of the screen (origin at the lower left).
  WinSetWindowPos(hwnd, 2 * (cx / 3), cy / 2, cx / 3, cy / 2);
  call->bOk = TRUE;
}

void DestroyOnWindowThread(void* /*context*/) {
  const HWND hwnd = g_hwndLog.exchange(0);
  if (hwnd != 0) WinDestroyWindow(hwnd);
}

}  // namespace

MRESULT LogFileWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept {
  WINBACKEND* backEnd = WinQueryBackEnd();
  if (backEnd == nullptr) return WinDefWindowProc(hwnd, msg, mp1, mp2);
  switch (msg) {
    case WM_CREATE:
      g_lLines = 0;
      if (!backEnd->ListCreate(IDC_LOGLIST, "10.System Monospaced")) return 1;
      return 0;
    case WM_SIZE: {
      const LONG cx = SHORT1FROMMP(mp2);
      const LONG cy = SHORT2FROMMP(mp2);
      backEnd->ListSetSize(cx, cy);
      g_lCharHeight = std::max<LONG>(1, backEnd->ListQueryCharHeight());
      // A list lower than one line still shows the newest line first.
      g_lVisible = std::max<LONG>(1, cy / g_lCharHeight);
      return 0;
    }
    case WM_LOGADDLINE:
      AddLine(backEnd, static_cast<const char*>(PVOIDFROMMP(mp1)));
      return 0;
    case WM_TEXTSDROPPED: {
      // One line stands for the lines that came faster than the window
      // thread took them; the newest of them follow it.
      char text[96];
      std::snprintf(text, sizeof text,
                    "%lu lines were dropped here: they came faster than the window could show "
                    "them",
                    static_cast<unsigned long>(mp1));
      AddLine(backEnd, text);
      return 0;
    }
    case WM_CLOSE:
      LogSetOutputDestination(LogQueryOutputDestination() & ~LOG_DEST_PM);
      // Bit 4 may have been off already; the window goes in any case.
      if (g_hwndLog.compare_exchange_strong(hwnd, 0)) WinDestroyWindow(hwnd);
      return 0;
    case WM_COMMAND:
      Command(hwnd, backEnd, SHORT1FROMMP(mp1));
      return 0;
    case WM_INITMENU:
      InitMenu(backEnd, SHORT1FROMMP(mp1));
      return 0;
    default:
      return WinDefWindowProc(hwnd, msg, mp1, mp2);
  }
}

BOOL WinLogWindowCreate() noexcept {
  if (!WinIsPMApp()) {
    QL_LOG(4, "WinLogWindowCreate: no log window in a process that is not a PM application");
    return FALSE;
  }
  CreateCall call{WinStartBackEnd(), FALSE};
  if (call.backEnd == nullptr) return FALSE;
  call.backEnd->Invoke(&CreateOnWindowThread, &call);
  return call.bOk;
}

void WinLogWindowDestroy() noexcept {
  WINBACKEND* backEnd = WinQueryBackEnd();
  if (backEnd != nullptr && g_hwndLog.load() != 0) backEnd->Invoke(&DestroyOnWindowThread, nullptr);
}

BOOL WinLogWindowExists() noexcept { return g_hwndLog.load() != 0 ? TRUE : FALSE; }

BOOL WinLogWindowAddLine(const char* line) noexcept {
  return WinPostMsgText(g_hwndLog.load(), WM_LOGADDLINE, line, 0);
}

HWND WinQueryLogWindow() noexcept { return g_hwndLog.load(); }
