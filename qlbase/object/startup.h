// QLBASE - base library of the Quillon mail system.
//
// Library start-up and the process-wide variables. When a process loads the
// library, the start-up copies the library's thirty message texts, records
// the process code page in ulCp, tries to load the optional translation
// module NETXLAT (ulCpConv) and registers the library's classes in their
// fixed binding order. The variables are written once at load (or once by
// their owner) and read without locks afterwards.
#ifndef QLBASE_OBJECT_STARTUP_H_
#define QLBASE_OBJECT_STARTUP_H_

#include "qlbase/core/qltypes.h"
#include "qlbase/objmodel/objmodel.h"
#include "qlbase/util/utilcp.h"

class MENGINE;

// ulCp and ulCpConv, which start-up sets, are declared with the code page
// functions that read them.
// The mail engine of a client process, set by the client; NULL in a server.
QLBASE_EXPORT extern MENGINE* pClientMailEngine;
// The mail engine of a server process, set by the server.
QLBASE_EXPORT extern MENGINE* pServerMailEngine;

inline constexpr ULONG QLBASE_TEXT_COUNT = 30;

// Message text id (0 to 29) of the library's string table, or NULL for an id
// outside it or a text that could not be copied at start-up.
QLBASE_EXPORT const char* QlbaseQueryText(ULONG id) noexcept;

// Marks the process as a PM application and keeps its anchor block for the
// library's windows. Always 0.
QLBASE_EXPORT ULONG ProgramIsPMApp(ULONG hab) noexcept;

// Registers every class of the library in binding order with the requested
// version; returns the class object of the last class registered. C linkage,
// like the class entries: a loader finds it by its plain name.
QLBASE_MODULE_ENTRY SOMClass* QLBASE_SOMInitModule(ULONG major, ULONG minor) noexcept;

// The binding order: the name of the n-th class of the library, NULL past the
// end. Classes the library does not contain yet are left out.
QLBASE_EXPORT const char* QlbaseQueryBindingName(ULONG index) noexcept;

#endif  // QLBASE_OBJECT_STARTUP_H_
