// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qlbase/core/log.h"

BOOL ModuleIsValidName(const char* name) noexcept {
  if (name == nullptr) return FALSE;
  const std::size_t len = std::strlen(name);
  if (len == 0 || len > 64) return FALSE;
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return FALSE;
  }
  return TRUE;
}

namespace {

void* TryDirectory(std::string_view dir, const char* name) noexcept {
  if (dir.empty()) return nullptr;
  std::string path;
  try {
    path.assign(dir);
    if (path.back() != '/') path.push_back('/');
    path.append(name).append(".so");
  } catch (...) {
    return nullptr;
  }
  if (access(path.c_str(), F_OK) != 0) return nullptr;
  // A file that is there but does not load is worth a line: a missing class
  // is expected, a broken module is not.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    QL_LOG(4, "ModuleLoad: '%s' could not be loaded: %s", path.c_str(), why ? why : "?");
  }
  return handle;
}

// The installed module directory: "qlbase" beside the library itself, so an
// installation can be moved as a whole.
std::string InstalledModuleDirectory() noexcept {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModuleLoad), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  try {
    std::string path(info.dli_fname);
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash + 1);
    return path + "qlbase";
  } catch (...) {
    return {};
  }
}

}  // namespace

void* ModuleLoad(const char* name) noexcept {
  if (!ModuleIsValidName(name)) return nullptr;
  if (const char* env = std::getenv("QLBASE_MODULE_PATH"); env != nullptr) {
    std::string_view rest(env);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (void* h = TryDirectory(dir, name)) return h;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return TryDirectory(InstalledModuleDirectory(), name);
}

const char* ModuleQueryDirectory(ULONG index) noexcept {
  thread_local std::string t_directory;
  ULONG n = 0;
  if (const char* env = std::getenv("QLBASE_MODULE_PATH"); env != nullptr) {
    std::string_view rest(env);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && n++ == index) {
        try {
          t_directory.assign(dir);
        } catch (...) {
          return nullptr;
        }
        return t_directory.c_str();
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (n != index) return nullptr;
  t_directory = InstalledModuleDirectory();
  return t_directory.empty() ? nullptr : t_directory.c_str();
}

void* ModuleQuerySymbol(void* module, const char* symbol) noexcept {
  if (module == nullptr || symbol == nullptr) return nullptr;
  return dlsym(module, symbol);
}
