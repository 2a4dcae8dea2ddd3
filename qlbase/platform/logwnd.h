// QLBASE - base library of the Quillon mail system.
//
// The log window: the log's third destination, a frame "LogFile Window" in
// the upper right of the screen with a scrolling list of the newest log lines
// and a menu to clear it, choose the severity level and switch destinations.
// Its logic is here, apart from any toolkit; the window layer's back end
// draws it.
//
// Threads: LogFileWndProc and its state belong to the window thread. Lines
// come from any thread through WinLogWindowAddLine, which only posts them.
// Of the lines waiting for a window thread that does not keep up, the
// newest WIN_POSTED_TEXTS_MAX are kept; one line in the window counts the
// others.
#ifndef QLBASE_PLATFORM_LOGWND_H_
#define QLBASE_PLATFORM_LOGWND_H_

#include "qlbase/core/qltypes.h"
#include "qlbase/platform/window.h"

inline constexpr ULONG WM_LOGADDLINE = 0x1C00;  // mp1: the line text

inline constexpr USHORT IDR_LOGFILE = 3072;  // menu, icon and accelerators of the frame
inline constexpr USHORT IDC_LOGLIST = 3073;  // the list in the client
inline constexpr USHORT IDM_LOGFILE = 3074;
inline constexpr USHORT IDM_CLEAR = 3075;
inline constexpr USHORT IDM_LEVEL = 3076;
inline constexpr USHORT IDM_LEVEL_CONTROL = 3077;  // severity level 1
inline constexpr USHORT IDM_LEVEL_INFO = 3078;     // 3
inline constexpr USHORT IDM_LEVEL_WARNING = 3079;  // 4
inline constexpr USHORT IDM_LEVEL_ERROR = 3080;    // 5
inline constexpr USHORT IDM_LEVEL_OUTPUT = 3081;   // 6
inline constexpr USHORT IDM_DESTINATION = 3082;
inline constexpr USHORT IDM_DEST_FILE = 3083;    // bit 2
inline constexpr USHORT IDM_DEST_STDOUT = 3084;  // bit 1
inline constexpr USHORT IDM_DEST_PM = 3085;      // bit 4; checked and disabled
inline constexpr USHORT IDM_EXIT = 3086;
inline constexpr USHORT IDM_HELP = 3087;
inline constexpr USHORT IDM_HELP_EXTENDED = 3088;  // disabled
inline constexpr USHORT IDM_HELP_PRODUCT = 3089;   // disabled

inline constexpr LONG LOGWND_CAPACITY = 500;  // the line that reaches it drops the oldest
inline constexpr LONG LOGWND_DROP = 100;      // lines dropped then

// The window procedure of the client class "LogFileWindow".
QLBASE_EXPORT MRESULT LogFileWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) noexcept;

// Any thread. Create is TRUE once the window exists: FALSE in a process that
// is no PM application, without a window back end or display, or when the
// frame or its list could not be made. AddLine copies the line and posts it;
// FALSE if there is no window.
QLBASE_EXPORT BOOL WinLogWindowCreate() noexcept;
QLBASE_EXPORT void WinLogWindowDestroy() noexcept;
QLBASE_EXPORT BOOL WinLogWindowExists() noexcept;
QLBASE_EXPORT BOOL WinLogWindowAddLine(const char* line) noexcept;
QLBASE_EXPORT HWND WinQueryLogWindow() noexcept;

#endif  // QLBASE_PLATFORM_LOGWND_H_
