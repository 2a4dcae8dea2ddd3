// QLBASE - base library of the Quillon mail system.
//
// Loading of shared modules by name: class modules (a module named like the
// class it defines) and the optional translation module. Names come from
// profiles and streams, so only plain names are accepted and only the
// directories of the module path are searched: a name can never select a
// path of its own.
//
// Module path: the directories of QLBASE_MODULE_PATH (colon-separated), then
// the installed module directory, "qlbase" beside the library file (so
// <libdir>/qlbase), then, for a library in its build tree, the build's
// "modules" folder. The variable only adds places. A module NAME is the file
// NAME.so.
// Modules stay loaded for the life of the process.
#ifndef QLBASE_PLATFORM_MODULE_H_
#define QLBASE_PLATFORM_MODULE_H_

#include "qlbase/core/qltypes.h"

// TRUE for 1 to 64 characters of letters, digits and underscores.
QLBASE_EXPORT BOOL ModuleIsValidName(const char* name) noexcept;
// The handle of the loaded module, or NULL when the name is not valid or no
// directory of the module path holds a loadable NAME.so.
QLBASE_EXPORT void* ModuleLoad(const char* name) noexcept;
// The index-th directory of the module path (0 first), searched in this
// order; NULL past the last. The text stays valid until the next call of the
// same thread.
QLBASE_EXPORT const char* ModuleQueryDirectory(ULONG index) noexcept;
// The address of an exported symbol of a loaded module, or NULL.
QLBASE_EXPORT void* ModuleQuerySymbol(void* module, const char* symbol) noexcept;

// Switches the search of the directories found from the library's own place
// off (FALSE) and on again, so that a test can see a module missing that its
// build tree holds. Only in a library built with QLBASE_TEST_HOOKS.
QLBASE_EXPORT void ModuleTestSetBuiltInSearch(BOOL search) noexcept;

#endif  // QLBASE_PLATFORM_MODULE_H_
