// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/startup.h"

#include <cstring>

#include "qlbase/core/charstr.h"
#include "qlbase/core/dbcs.h"
#include "qlbase/core/log.h"
#include "qlbase/core/loghook.h"
#include "qlbase/core/mem.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/platform/codepage.h"
#include "qlbase/platform/logwnd.h"
#include "qlbase/platform/module.h"
#include "qlbase/platform/thread.h"
#include "qlbase/platform/window.h"
#include "qlbase/util/file.h"

ULONG ulCp = 0;
ULONG ulCpConv = FALSE;
MENGINE* pClientMailEngine = nullptr;
MENGINE* pServerMailEngine = nullptr;

namespace {

// The library's string table. Ids 0 to 2 are the profile loader's messages,
// 3 to 29 the comment lines that head a saved profile.
constexpr const char* kTexts[QLBASE_TEXT_COUNT] = {
    "Profile '%s' not found, loading canceled!",
    "Logon Warning",
    "Profile '%s' could not be opened for saving!",
    "//----------------------------------------------------------------------------\n",
    "// Quillon Mail Configuration File\n",
    "// ===================================\n",
    "//\n",
    "// Many features of Quillon are user configurable.  All features which are\n",
    "// specific for a given Quillon client are collected in this profile. This\n",
    "// file can be edited with any regular editor.  However it is more conveniently\n",
    "// accessed through the settings notebooks in Quillon itself.\n",
    "//----------------------------------------------------------------------------\n",
    "// Quillon Mail Server Configuration File\n",
    "// ==========================================\n",
    "//\n",
    "// Many features of Quillon are user configurable.  All features which are\n",
    "// specific for a given Quillon server are collected in this profile. This\n",
    "// file can be edited with any regular editor.  However it is more conveniently\n",
    "// accessed through the settings notebooks in Quillon itself.\n",
    "//\n",
    "// Comments (like this one) are according to C++ conventions preceeded by a\n",
    "// double forward slash '//'.  The double forward slash and anything after it\n",
    "// on the given line is then ignored by Quillon.\n",
    "// Note: comments are not preserved when the configuration file is changed\n",
    "//       through the settings notebooks from within Quillon.\n",
    "// Note: changes made directly in this file do not take effect until Quillon\n",
    "//       is logged off and on again with this profile.  Most changes made\n",
    "//       through the settings notebooks however take effect immediately.\n",
    "//----------------------------------------------------------------------------\n",
    "//---end of file -------------------------------------------------------------\n",
};

char* g_texts[QLBASE_TEXT_COUNT] = {};

// The binding order of the library's classes. It is part of the library's
// contract with its modules: keep it, and add each class at its place. Only
// names: each class binds itself in its own source (QL_BIND_CLASS), so that
// start-up knows nothing of the layers above it.
// One class a line, so that each class added is one line of change.
// clang-format off
constexpr const char* kBindingOrder[] = {
    "QLANY",
    "LISTITEM",
    "PTR",
    "LIST",
    "RING",
    "AVP",
    "AVPSTR",
    "AVPULONG",
    "AVPLIST",
    "MENGINE",
    "SESSION",
    "PIPE",
    "PIPEBUF",
    "PIPEMEM",
    "PIPEF",
    "QLOBJ",
    "INDEX",
    "FOLDER",
    "NPHEADER",
    "NOTE",
    "NPDATA",
    "NICKDB",
    "QLADDR",
    "ADDRLIST",
    "USER",
    "LOGON",
};
// clang-format on
constexpr ULONG kBindingCount = sizeof kBindingOrder / sizeof kBindingOrder[0];

// The log sits below every other layer and reaches these through the table.
constexpr LOGSERVICES kLogServices = {&ThreadQueryOrdinal, &WinLogWindowCreate,
                                      &WinLogWindowDestroy, &WinLogWindowAddLine, &FileDelete};

__attribute__((constructor)) void QlbaseLoad() {
  // The loading thread is thread 1 in log lines.
  (void)ThreadQueryOrdinal();
  LogSetServices(&kLogServices);
  for (ULONG id = 0; id < QLBASE_TEXT_COUNT; ++id) {
    g_texts[id] = MemStrDupMem(__FILE__, __LINE__, kTexts[id]);
  }
  DbcsSetCodePageQuery(&CodePageQueryProcess);
  CsSetTranslateRoutine(&CodePageTranslate);
  (void)initdbcs();
  ulCp = CodePageQueryProcess();
  ulCpConv = ModuleLoad("NETXLAT") != nullptr ? TRUE : FALSE;
  (void)QLBASE_SOMInitModule(1, 0);
}

__attribute__((destructor)) void QlbaseUnload() {
  for (char*& text : g_texts) {
    MemFreeMem(__FILE__, __LINE__, text);
    text = nullptr;
  }
}

}  // namespace

const char* QlbaseQueryText(ULONG id) noexcept {
  return id < QLBASE_TEXT_COUNT ? g_texts[id] : nullptr;
}

ULONG ProgramIsPMApp(ULONG hab) noexcept {
  WinSetPMApp(hab);
  return 0;
}

SOMClass* QLBASE_SOMInitModule(ULONG major, ULONG minor) noexcept {
  SOMClass* last = nullptr;
  for (const char* name : kBindingOrder) {
    if (const ObjModelBinding* b = ObjModelFindBinding(name)) last = b->newClass(major, minor);
  }
  // A class bound but left out of the order still gets registered, after
  // the others, where the start-up test sees it out of place.
  for (const ObjModelBinding* b = ObjModelBindingsBegin(); b != ObjModelBindingsEnd(); ++b) {
    bool ordered = false;
    for (const char* name : kBindingOrder) ordered = ordered || std::strcmp(name, b->name) == 0;
    if (!ordered) last = b->newClass(major, minor);
  }
  return last;
}

const char* QlbaseQueryBindingName(ULONG index) noexcept {
  for (ULONG i = 0; i < kBindingCount; ++i) {
    if (ObjModelFindBinding(kBindingOrder[i]) == nullptr) continue;
    if (index-- == 0) return kBindingOrder[i];
  }
  return nullptr;
}
