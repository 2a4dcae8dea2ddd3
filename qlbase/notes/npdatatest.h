// QLBASE - base library of the Quillon mail system.
//
// Test hook of the note part data, built into the library for the tests
// only and not installed.
#ifndef QLBASE_NOTES_NPDATATEST_H_
#define QLBASE_NOTES_NPDATATEST_H_

#include "qlbase/core/qltypes.h"

// The routine names the temporary files NpDataSaveDataToTempFile tries, in
// turn (a new Mem text each call, NULL when out of names); NULL puts the
// file services' temporary names back.
QLBASE_EXPORT void NpDataTestSetTempNameRoutine(char* (*routine)()) noexcept;

#endif  // QLBASE_NOTES_NPDATATEST_H_
