// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/startup.h"

#include "qlbase/core/charstr.h"
#include "qlbase/core/dbcs.h"
#include "qlbase/core/log.h"
#include "qlbase/core/loghook.h"
#include "qlbase/core/mem.h"
#include "qlbase/object/avplist.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/object/list.h"
#include "qlbase/object/listitem.h"
#include "qlbase/object/ptr.h"
#include "qlbase/object/qlany.h"
#include "qlbase/object/ring.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"
#include "qlbase/pipe/pipef.h"
#include "qlbase/pipe/pipemem.h"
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

// The session, mail, nickname and notes layers sit above this one; their
// registration functions are reached by declaration only, so that no header
// of them is included here.
QL_DECLARE_NEWCLASS(MENGINE);
QL_DECLARE_NEWCLASS(SESSION);
QL_DECLARE_NEWCLASS(QLOBJ);
QL_DECLARE_NEWCLASS(INDEX);
QL_DECLARE_NEWCLASS(FOLDER);
QL_DECLARE_NEWCLASS(NPHEADER);
QL_DECLARE_NEWCLASS(NOTE);
QL_DECLARE_NEWCLASS(NPDATA);
QL_DECLARE_NEWCLASS(NICKDB);
QL_DECLARE_NEWCLASS(QLADDR);
QL_DECLARE_NEWCLASS(ADDRLIST);
QL_DECLARE_NEWCLASS(USER);
QL_DECLARE_NEWCLASS(LOGON);

using NewClassFn = SOMClass* (*)(ULONG, ULONG) noexcept;
struct Binding {
  const char* name;
  NewClassFn newClass;
};

// The binding order of the library's classes. It is part of the library's
// contract with its modules: keep it, and add each class at its place.
// One class a line, so that each class added is one line of change.
// clang-format off
constexpr Binding kBindings[] = {
    {"QLANY", &QLANYNewClass},
    {"LISTITEM", &LISTITEMNewClass},
    {"PTR", &PTRNewClass},
    {"LIST", &LISTNewClass},
    {"RING", &RINGNewClass},
    {"AVP", &AVPNewClass},
    {"AVPSTR", &AVPSTRNewClass},
    {"AVPULONG", &AVPULONGNewClass},
    {"AVPLIST", &AVPLISTNewClass},
    {"MENGINE", &MENGINENewClass},
    {"SESSION", &SESSIONNewClass},
    {"PIPE", &PIPENewClass},
    {"PIPEBUF", &PIPEBUFNewClass},
    {"PIPEMEM", &PIPEMEMNewClass},
    {"PIPEF", &PIPEFNewClass},
    {"QLOBJ", &QLOBJNewClass},
    {"INDEX", &INDEXNewClass},
    {"FOLDER", &FOLDERNewClass},
    {"NPHEADER", &NPHEADERNewClass},
    {"NOTE", &NOTENewClass},
    {"NPDATA", &NPDATANewClass},
    {"NICKDB", &NICKDBNewClass},
    {"QLADDR", &QLADDRNewClass},
    {"ADDRLIST", &ADDRLISTNewClass},
    {"USER", &USERNewClass},
    {"LOGON", &LOGONNewClass},
};
// clang-format on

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
  for (const Binding& b : kBindings) last = b.newClass(major, minor);
  return last;
}

const char* QlbaseQueryBindingName(ULONG index) noexcept {
  return index < sizeof kBindings / sizeof kBindings[0] ? kBindings[index].name : nullptr;
}
