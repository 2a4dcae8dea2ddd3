// QLBASE - base library of the Quillon mail system.
//
// A module named like a class that it does not provide: loading the class
// "NOENTRY" must fail cleanly.
#include "qlbase/core/qltypes.h"

QLBASE_MODULE_ENTRY int NoEntryPresent() { return 1; }
