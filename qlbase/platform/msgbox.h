// QLBASE - base library of the Quillon mail system.
//
// The modal warning box of the library (the profile functions show one when
// a profile cannot be read or written). Boxes exist only in a windowed
// process, one that called ProgramIsPMApp; elsewhere nothing is shown and the
// caller's log line is all there is. A windowed program installs the routine
// that puts the box on its screen; without one no box appears either.
#ifndef QLBASE_PLATFORM_MSGBOX_H_
#define QLBASE_PLATFORM_MSGBOX_H_

#include "qlbase/core/qltypes.h"

// Style bits of a box.
inline constexpr ULONG MSGBOX_OK = 0x0001;        // one OK button
inline constexpr ULONG MSGBOX_WARNING = 0x0100;   // the warning icon
inline constexpr ULONG MSGBOX_MOVEABLE = 0x1000;  // a frame the user can move

// Shows the box and returns the button chosen (the routine's own code).
using MSGBOXFN = ULONG (*)(const char* text, const char* title, ULONG style, void* context);

// NULL removes the routine.
QLBASE_EXPORT void WinSetMessageBoxRoutine(MSGBOXFN routine, void* context) noexcept;
// The routine's result; 0 when no box was shown (not a windowed process, or
// no routine installed).
QLBASE_EXPORT ULONG WinMessageBox(const char* text, const char* title, ULONG style) noexcept;

#endif  // QLBASE_PLATFORM_MSGBOX_H_
