// QLBASE - base library of the Quillon mail system.
//
// For programs of the build tree (tests, benchmarks) that use the socket pipe
// before it is installed: puts the module's build folder at the head of the
// module path and loads the class, once per process. Installed programs need
// none of this: the module directory beside the library is searched anyway.
#ifndef QLBASE_MODULES_PIPESOCK_PIPESOCKLOAD_H_
#define QLBASE_MODULES_PIPESOCK_PIPESOCKLOAD_H_

#include <cstdlib>
#include <string>

#include "qlbase/pipe/pipe.h"

// The PIPESOCK class found in dir (or elsewhere on the module path), or NULL.
inline M_PIPE* PipeSockLoadFrom(const char* dir) {
  static M_PIPE* const cls = [dir] {
    const char* old = std::getenv("QLBASE_MODULE_PATH");
    std::string path = dir;
    if (old != nullptr) path.append(":").append(old);
    setenv("QLBASE_MODULE_PATH", path.c_str(), 1);
    return PIPE::ClassObject()->PipeLoadClass("PIPESOCK");
  }();
  return cls;
}

#endif  // QLBASE_MODULES_PIPESOCK_PIPESOCKLOAD_H_
