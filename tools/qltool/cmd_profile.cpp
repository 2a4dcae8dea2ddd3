// QLBASE - base library of the Quillon mail system.
//
// qltool profile: loads a profile through the mail engine and prints its
// entries, one a line: the entry's name (the tag name), a blank, and the
// normalised tag, with every password value shown as '********'. --rewrite
// OUT saves the entries as the engine writes profiles, under the client
// header (--client, the default) or the server header (--server). Damaged
// tags are named on standard error (passwords hidden there too) and make the
// exit status 1, as qltool tags does.
#include <cstdio>
#include <cstring>
#include <string>

#include "qlbase/object/avpstr.h"
#include "qlbase/object/startup.h"
#include "qlbase/session/mengine.h"
#include "qltool.h"

namespace {

void PrintEntry(const char* name, const char* tag) {
  std::printf("%s %s\n", name != nullptr ? name : "", qltool::ShownTag(tag).c_str());
}

}  // namespace

int qltool::CmdProfile(const std::vector<std::string>& args) {
  Args a;
  if (int st = ParseArgs("profile", args, {"--rewrite OUT", "--client", "--server"}, {"FILE"}, &a);
      st != kExitOk) {
    return st;
  }
  // A process is a client or a server, never both.
  if (a.Has("--client") && a.Has("--server")) {
    return UsageError("profile", "options '--client' and '--server' exclude each other");
  }
  const std::string& file = a.operands[0];
  const std::string rewrite = a.Has("--rewrite") ? a.options["--rewrite"] : std::string();
  if (a.Has("--rewrite") && rewrite.empty()) {
    return UsageError("profile", "option '--rewrite' needs a file name");
  }
  const bool server = a.Has("--server");
  int status = ScanTags(file, false);
  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  if (!engine) {
    std::fprintf(stderr, "qltool: no memory for the mail engine\n");
    return kExitFailure;
  }
  (server ? pServerMailEngine : pClientMailEngine) = engine.get();
  // The file named, not one of that name on the data search path.
  const std::string path = file.find('/') == std::string::npos ? "./" + file : file;
  ULONG rc = engine->MailEngineLoadProfile(path.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "qltool: %s: the profile could not be loaded (rc=0x%X)\n", file.c_str(),
                 rc);
    status = kExitFailure;
  } else {
    for (LISTITEM* item = engine->MailEngineQueryProfileList()->ListQueryFirstItem();
         item != nullptr; item = item->ListItemQueryNext()) {
      auto* entry = static_cast<AVPSTR*>(item);
      if (entry->AvpStrQueryValue() != nullptr) {
        PrintEntry(entry->AvpQueryAttr(), entry->AvpStrQueryValue());
      }
    }
    if (!rewrite.empty()) {
      rc = engine->MailEngineSaveProfile(rewrite.c_str());
      if (rc != 0) {
        std::fprintf(stderr, "qltool: %s: the profile could not be written (rc=0x%X)\n",
                     rewrite.c_str(), rc);
        status = kExitFailure;
      }
    }
  }
  pClientMailEngine = nullptr;
  pServerMailEngine = nullptr;
  return status;
}
