// QLBASE - base library of the Quillon mail system.
//
// qltool classes: the classes registered in this process, in registration
// order, with version and parent; then the class modules on the module path
// (a module NAME.so that exports NAMENewClass), the first of a name only, as
// the library would load it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "qlbase/objmodel/objmodel.h"
#include "qltool.h"

int qltool::CmdClasses(const std::vector<std::string>& args) {
  Args a;
  if (int st = ParseArgs("classes", args, {}, {}, &a); st != kExitOk) return st;
  for (ULONG i = 0; i < ObjModelQueryClassCount(); ++i) {
    const SOMClass* cls = ObjModelFindClass(ObjModelQueryClassName(i));
    if (cls == nullptr) continue;
    const SOMClass* parent = cls->somGetParent();
    std::printf("%-10s %u.%u %s\n", cls->somGetName(), cls->somGetMajorVersion(),
                cls->somGetMinorVersion(), parent != nullptr ? parent->somGetName() : "-");
  }
  std::set<std::string> seen;
  bool first = true;
  for (ULONG d = 0; const char* dir = ObjModelQueryModuleDirectory(d); ++d) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const std::filesystem::path& p = entry.path();
      if (p.extension() != ".so") continue;
      const std::string name = p.stem().string();
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (!seen.insert(name).second) continue;
      if (ObjModelQueryClassModule(name.c_str()) == FALSE) continue;
      if (first) std::printf("\n");
      first = false;
      std::printf("module %-10s %s/%s.so\n", name.c_str(), dir, name.c_str());
    }
  }
  return kExitOk;
}
