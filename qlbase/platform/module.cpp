// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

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

// The folder of the library file itself, with its trailing slash; empty
// when it cannot be found.
std::string LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModuleLoad), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::string path(info.dli_fname);
  const std::size_t slash = path.rfind('/');
  path.resize(slash == std::string::npos ? 0 : slash + 1);
  return path;
}

#if QLBASE_TEST_HOOKS
std::atomic<bool> g_builtInSearch{true};
#endif

// The directories searched after those of QLBASE_MODULE_PATH, found from
// where the library lies, so that neither an installation nor a build tree
// needs the variable: "qlbase" beside the library (<libdir>/qlbase, where
// modules install), and, when the library lies in its build tree (the
// folder above holds the build's CMakeCache.txt), that build's "modules"
// folder. Found once: the library does not move while it is loaded, and the
// list outlives every static destructor that might still load a module.
const std::vector<std::string>& BuiltInDirectories() noexcept {
  static const std::vector<std::string>* const dirs = []() noexcept {
    auto* found = new (std::nothrow) std::vector<std::string>();
    if (found == nullptr) return found;
    try {
      const std::string folder = LibraryFolder();
      if (folder.empty()) return found;
      found->push_back(folder + "qlbase");
      // The folder above the library's ("/x/build/qlbase/" -> "/x/build/").
      const std::size_t slash = folder.size() >= 2 ? folder.rfind('/', folder.size() - 2) : 0;
      const std::string build = folder.substr(0, slash + 1);
      if (slash != std::string::npos && access((build + "CMakeCache.txt").c_str(), F_OK) == 0) {
        found->push_back(build + "modules");
      }
    } catch (...) {
      found->clear();
    }
    return found;
  }();
  static const std::vector<std::string> kNone;
#if QLBASE_TEST_HOOKS
  if (!g_builtInSearch.load(std::memory_order_relaxed)) return kNone;
#endif
  return dirs != nullptr ? *dirs : kNone;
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
  for (const std::string& dir : BuiltInDirectories()) {
    if (void* h = TryDirectory(dir, name)) return h;
  }
  return nullptr;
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
  const std::vector<std::string>& dirs = BuiltInDirectories();
  if (index - n >= dirs.size()) return nullptr;
  try {
    t_directory = dirs[index - n];
  } catch (...) {
    return nullptr;
  }
  return t_directory.c_str();
}

#if QLBASE_TEST_HOOKS
void ModuleTestSetBuiltInSearch(BOOL search) noexcept {
  g_builtInSearch.store(search != FALSE, std::memory_order_relaxed);
}
#endif

void* ModuleQuerySymbol(void* module, const char* symbol) noexcept {
  if (module == nullptr || symbol == nullptr) return nullptr;
  return dlsym(module, symbol);
}
