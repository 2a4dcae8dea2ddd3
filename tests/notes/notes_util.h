// QLBASE - base library of the Quillon mail system.
//
// Small helpers of the note tests.
#ifndef QLBASE_TESTS_NOTES_NOTES_UTIL_H_
#define QLBASE_TESTS_NOTES_NOTES_UTIL_H_

#include "qlbase/object/avpstr.h"
#include "qlbase/objmodel/objmodel.h"

namespace notetest {

template <class T>
ObjPtr<T> New() {
  return ObjPtr<T>(ObjNew<T>());
}

inline AVPSTR* Pair(const char* name, const char* value) {
  return AVPSTR::ClassObject()->AvpStrCreate(name, value);
}

}  // namespace notetest

#endif  // QLBASE_TESTS_NOTES_NOTES_UTIL_H_
