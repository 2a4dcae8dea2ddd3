// QLBASE - base library of the Quillon mail system.
#include "qlbase/session/mengine.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "qlbase/core/log.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/qlany.h"
#include "qlbase/object/startup.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/platform/fileio.h"
#include "qlbase/platform/msgbox.h"
#include "qlbase/util/datetime.h"
#include "qlbase/util/strgml.h"

QL_DEFINE_CLASS(MENGINE, SOMObject, SOMClass, 1, 0)
QL_BIND_CLASS(MENGINE);

namespace {

// String table ids of the profile texts.
constexpr ULONG kTextLoadBox = 0;
constexpr ULONG kTextBoxTitle = 1;
constexpr ULONG kTextSaveBox = 2;
constexpr ULONG kTextClientHeader = 3;
constexpr ULONG kTextServerHeader = 11;
constexpr ULONG kTextCommon = 19;
constexpr ULONG kTextClosing = 29;
constexpr ULONG kHeaderLines = 8;
constexpr ULONG kCommonLines = 10;

// Tags that may occur any number of times; every other tag occurs once.
constexpr const char* kRepeatableTags[] = {"session", "access", "server", "objhandler", "profile"};

bool IsRepeatable(const char* name) {
  for (const char* tag : kRepeatableTags) {
    if (strcasecmp(name, tag) == 0) return true;
  }
  return false;
}

// A name is a path when it holds a directory separator: "/" here, ":" and "\"
// in the names of the old platform. Other names are searched for.
char* ResolveProfileName(const char* name) noexcept {
  if (std::strpbrk(name, ":\\/") != nullptr) return MemStrDupMem(__FILE__, __LINE__, name);
  return FileSearchFile(name, FILE_SEARCH_DATA);
}

// The same profile: the same name, or two names of one file. Case counts,
// as it does in Linux file names.
bool SameProfile(const char* recorded, const char* path) noexcept {
  return std::strcmp(recorded, path) == 0 || FileQueryEqualNames(recorded, path) != FALSE;
}

// Linux opens a directory for reading, and reading it then fails at once:
// without this test a directory would load as an empty profile.
bool IsDirectory(const char* path) noexcept {
  try {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
  } catch (...) {
    return false;  // no memory for the path
  }
}

// The file a saved profile replaces: a symbolic link is followed, so that
// the rename puts the new profile where the link points and the link stays.
std::string SaveTarget(const char* name) {
  namespace fs = std::filesystem;
  fs::path path(name);
  std::error_code ec;
  // As many links as the system itself follows in one name.
  for (int links = 0; links < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++links) {
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path.string();
}

// The warning box of the profile functions (shown in a windowed process
// only); the text's "%s" stands for the name.
void ShowProfileBox(ULONG textId, const char* name) noexcept {
  const char* format = QlbaseQueryText(textId);
  const char* title = QlbaseQueryText(kTextBoxTitle);
  if (format == nullptr) return;
  std::string text;
  try {
    text = format;
    const std::size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, name);
  } catch (...) {
    return;
  }
  (void)WinMessageBox(text.c_str(), title != nullptr ? title : "",
                      MSGBOX_OK | MSGBOX_WARNING | MSGBOX_MOVEABLE);
}

// The tag name of a normalised tag: after the colon, up to a blank or the
// final full stop (":PROVIDER." names PROVIDER, as ":PROVIDER x=1." does).
std::string TagName(const char* tag) {
  const char* start = tag + 1;
  return std::string(start, std::strcspn(start, " ."));
}

// Profiles written on the old platform end their lines with CR LF. Outside
// quotes the tag reader makes any line end a blank; inside a quoted value
// spanning lines the CR stays, so it is dropped here to read the value as a
// LF file gives it.
void DropCarriageReturns(char* tag) noexcept {
  char* out = tag;
  for (const char* in = tag; *in != '\0'; ++in) {
    if (in[0] == '\r' && in[1] == '\n') continue;
    *out++ = *in;
  }
  *out = '\0';
}

// A tag ends at its first full stop outside quotes, so an unquoted value
// holding one (server=h.example.com) ends the tag inside the value: the
// session gets "h" and the rest is read as comment. The syntax stays as it
// always was; the attribute so cut is named here, empty when the tag ended
// as meant. raw is the tag as read, next the byte that follows it in the
// file (-1 at its end).
std::string CutAttribute(const char* raw, int next) {
  const std::size_t length = std::strlen(raw);
  if (length < 2 || raw[length - 1] != '.') return {};
  // What may follow a tag: a blank, a line end, the next tag or a comment.
  if (next < 0 || next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == ':' ||
      next == '/' || next == '\0') {
    return {};
  }
  const std::string body(raw, length - 1);
  const std::size_t blank = body.find_last_of(' ');
  const std::string last = blank == std::string::npos ? body : body.substr(blank + 1);
  const std::size_t equals = last.find('=');
  if (equals == std::string::npos || equals == 0 ||
      last.find_first_of("'\"") != std::string::npos) {
    return {};
  }
  return last.substr(0, equals);
}

// The byte after the tag just read, left in the file for the next read.
int PeekByte(FILEHANDLE file) noexcept {
  char c = 0;
  if (FileRead(file, &c, 1, FALSE) != 1) return -1;
  (void)FilePosition(file, -1, 1);
  return static_cast<unsigned char>(c);
}

}  // namespace

namespace {

// The typed-object reader sits below this layer; it asks through this
// routine for the class that the process's engine has for a mail code.
SOMClass* EngineClassForReader(USHORT type, BOOL* pbEngine) noexcept {
  MENGINE* engine = pClientMailEngine != nullptr ? pClientMailEngine : pServerMailEngine;
  *pbEngine = engine != nullptr ? TRUE : FALSE;
  return engine != nullptr ? engine->MailEngineQueryObjClass(type) : nullptr;
}

// DateTimeSetTimeZone sits below this layer too; it reads the TIMEZONE
// entry of an engine's profile list through this routine.
const char* ZoneTagOfEngine(MENGINE* engine) noexcept {
  const AVPLIST* list = engine != nullptr ? engine->MailEngineQueryProfileList() : nullptr;
  AVP* entry = list != nullptr ? list->ListFindAttr("TIMEZONE") : nullptr;
  if (!ObjIsA(entry, AVPSTR::ClassObject())) return nullptr;
  return static_cast<AVPSTR*>(entry)->AvpStrQueryValue();
}

}  // namespace

MENGINE::MENGINE() noexcept : pProfileList(ObjNew<AVPLIST>()), pSessionList(ObjNew<LIST>()) {
  // An engine exists from now on: let the reader find the classes it holds.
  (void)ObjSetEngineClassLookup(&EngineClassForReader);
  DateTimeSetZoneTagRoutine(&ZoneTagOfEngine);
  if (!pProfileList || !pSessionList) {
    QL_LOG(5, "MENGINE: no memory for the profile or session list");
  }
}

MENGINE::~MENGINE() = default;

BOOL MENGINE::MailEngineSetActive(BOOL active) noexcept {
  const BOOL previous = bActive;
  bActive = active;
  return previous;
}

BOOL MENGINE::MailEngineQueryActive() const noexcept { return bActive; }

void MENGINE::MailEngineAddTag(const char* tag) noexcept {
  std::string name;
  try {
    name = TagName(tag);
  } catch (...) {
    return;
  }
  if (name.empty() || !pProfileList) return;
  if (!IsRepeatable(name.c_str())) {
    AVP* entry = pProfileList->ListFindAttr(name.c_str());
    if (entry != nullptr && ObjIsA(entry, AVPSTR::ClassObject()) != FALSE) {
      (void)static_cast<AVPSTR*>(entry)->AvpStrSetValue(tag);
      return;
    }
  }
  // An entry that cannot be made is left out; AvpStrCreate has logged it.
  AVPSTR* entry = AVPSTR::ClassObject()->AvpStrCreate(name.c_str(), tag);
  if (entry != nullptr) (void)pProfileList->ListAppendItem(entry);
}

ULONG MENGINE::MailEngineLoadProfile(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') {
    QL_LOG(4, "MailEngineLoadProfile: profile name missing");
    return MENGINE_ERR_NO_PROFILE;
  }
  MemPtr<char> path(ResolveProfileName(name));
  if (!path) {
    QL_LOG(4, "MailEngineLoadProfile: profile name missing");
    return MENGINE_ERR_NO_PROFILE;
  }
  if (pszProfile && SameProfile(pszProfile.get(), path.get())) return 0;
  // Recorded before the open, and kept if the open fails.
  pszProfile = std::move(path);
  FILEHANDLE file = FileOpen(pszProfile.get(), "rb");
  if (file != FILEHANDLE_NONE && IsDirectory(pszProfile.get())) {
    (void)FileClose(file);
    file = FILEHANDLE_NONE;
  }
  if (file == FILEHANDLE_NONE) {
    ShowProfileBox(kTextLoadBox, name);
    QL_LOG(4, "MailEngineLoadProfile: profile '%s' not found", name);
    return MENGINE_ERR_PROFILE_OPEN;
  }
  char buffer[MENGINE_TAG_BUFFER];
  ULONG number = 0;
  while (GmlStrGetNextTag(file, sizeof buffer, buffer) == 0) {
    ++number;
    // A tag that filled the buffer without its full stop was cut: what
    // follows of it is no tag, so the reading ends here.
    const std::size_t length = std::strlen(buffer);
    if (length == sizeof buffer - 1 && buffer[length - 1] != '.') {
      QL_LOG(4, "MailEngineLoadProfile: tag %lu of '%s' is longer than %lu bytes; reading ends",
             static_cast<unsigned long>(number), name,
             static_cast<unsigned long>(sizeof buffer - 1));
      break;
    }
    try {
      const std::string cut = CutAttribute(buffer, PeekByte(file));
      if (!cut.empty()) {
        // Only names: the value may be a password.
        QL_LOG(4,
               "MailEngineLoadProfile: tag %lu (%s) of '%s' ends at a full stop inside the "
               "unquoted value of %s; quote the value to keep what follows",
               static_cast<unsigned long>(number), TagName(buffer).c_str(), name, cut.c_str());
      }
    } catch (...) {
      // No memory for the check: the tag is taken as read, as always.
    }
    DropCarriageReturns(buffer);
    if (GmlStrNormalize(buffer, sizeof buffer) == FALSE) {
      QL_LOG(4,
             "MailEngineLoadProfile: tag %lu of '%s': its last attribute is incomplete and "
             "dropped",
             static_cast<unsigned long>(number), name);
    }
    MailEngineAddTag(buffer);
  }
  (void)FileClose(file);
  return 0;
}

ULONG MENGINE::MailEngineUnloadProfile() noexcept {
  pszProfile.reset();
  if (pProfileList) (void)pProfileList->ListDeleteAllItems();
  return 0;
}

ULONG MENGINE::MailEngineWriteProfile(FILEHANDLE file) const noexcept {
  ULONG failed = 0;
  const auto line = [&](ULONG id) {
    const char* text = QlbaseQueryText(id);
    if (text != nullptr) failed |= FileWrite(file, text, static_cast<ULONG>(std::strlen(text)));
  };
  const ULONG header = pClientMailEngine != nullptr ? kTextClientHeader : kTextServerHeader;
  for (ULONG i = 0; i < kHeaderLines; ++i) line(header + i);
  for (ULONG i = 0; i < kCommonLines; ++i) line(kTextCommon + i);
  for (LISTITEM* item = pProfileList ? pProfileList->ListQueryFirstItem() : nullptr;
       item != nullptr; item = item->ListItemQueryNext()) {
    if (ObjIsA(item, AVPSTR::ClassObject()) == FALSE) continue;
    const char* value = static_cast<AVPSTR*>(item)->AvpStrQueryValue();
    if (value == nullptr || strncasecmp(value, ":PROVIDER", 9) == 0) continue;
    if (strncasecmp(value, ":SESSION", 8) == 0) {
      ULONG length = 0;
      MemPtr<char> persistence(GmlStrParseValue("persistence", value, &length, nullptr));
      if (persistence && strcasecmp(persistence.get(), "transient") == 0) continue;
    }
    failed |= GmlStrWriteTag(file, value, MENGINE_NAME_COLUMN, MENGINE_VALUE_COLUMN);
  }
  line(kTextClosing);
  if (FileFlush(file) != 0 || FileError(file) != 0) failed = 1;
  return failed;
}

ULONG MENGINE::MailEngineSaveProfile(const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') {
    QL_LOG(4, "MailEngineSaveProfile: profile name missing");
    return MENGINE_ERR_NO_PROFILE;
  }
  const auto refuse = [&]() {
    ShowProfileBox(kTextSaveBox, name);
    QL_LOG(4, "MailEngineSaveProfile: profile could not be opened for saving");
    return MENGINE_ERR_PROFILE_OPEN;
  };
  std::string target;
  std::string temporary;
  try {
    target = SaveTarget(name);
    temporary = target + ".new";
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  // The rename below needs only the directory's permission: a profile we
  // may not write (a read-only one, or one of a read-only file system) is
  // refused here, as an open for writing would refuse it.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return refuse();

  // The new profile goes into a file beside the old one and replaces it by
  // a rename only once it is complete: a write that fails half-way (a full
  // disk) leaves the old profile as it was. It is made with the old file's
  // permissions, or 0600 for a new profile, from the start: it holds the
  // passwords, also when a save is cut short and leaves it behind.
  const mode_t mode = exists ? (old.st_mode & 07777) : 0600;
  bool inPlace = exists && (!S_ISREG(old.st_mode) || old.st_nlink != 1);
  FILEHANDLE file = FILEHANDLE_NONE;
  if (!inPlace) {
    // A name left over from an earlier save, or planted there, is removed (a
    // link itself, never its target) and the file made anew, so the
    // profile's passwords are never written through somebody else's link.
    (void)::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
      // A directory that takes no new file: the profile is written in place,
      // as the file pipe does.
      if (!exists) return refuse();
      inPlace = true;
    } else {
      // The umask may have narrowed the mode; the owner and group are kept
      // where that is allowed, or else the file is written in place.
      bool kept = ::fchmod(fd, mode) == 0;
      if (kept && exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        kept = ::fchown(fd, old.st_uid, old.st_gid) == 0;
      }
      std::FILE* stream = kept ? ::fdopen(fd, "w") : nullptr;
      if (stream == nullptr) {
        (void)::close(fd);
      } else {
        file = FsStreamAdd(stream);
        if (file == FILEHANDLE_NONE) (void)std::fclose(stream);
      }
      if (file == FILEHANDLE_NONE) {
        (void)::unlink(temporary.c_str());
        if (!exists) return refuse();
        inPlace = true;
      }
    }
  }
  if (inPlace) {
    QL_LOG(4, "MailEngineSaveProfile: no new file beside '%s', writing it in place", name);
    file = FileOpen(target.c_str(), "w");
    if (file == FILEHANDLE_NONE) return refuse();
  }
  const ULONG failed = MailEngineWriteProfile(file);
  const int closed = FileClose(file);
  bool written = failed == 0 && closed == 0;
  if (!inPlace) {
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) written = false;
    if (!written) (void)FileDelete(temporary.c_str());
  }
  ULONG rc = 0;
  if (!written) {
    ShowProfileBox(kTextSaveBox, name);
    if (inPlace) {
      QL_LOG(4, "MailEngineSaveProfile: profile '%s' could not be written", name);
    } else {
      QL_LOG(4, "MailEngineSaveProfile: profile '%s' could not be written; the old one is kept",
             name);
    }
    rc = MENGINE_ERR_PROFILE_OPEN;
  }
  pszProfile.reset(ResolveProfileName(name));
  return rc;
}

ULONG MENGINE::MailEngineProcessProfile() noexcept { return 0; }

const char* MENGINE::MailEngineQueryProfile() const noexcept { return pszProfile.get(); }

AVPLIST* MENGINE::MailEngineQueryProfileList() const noexcept { return pProfileList.get(); }

LIST* MENGINE::MailEngineQuerySessionList() const noexcept { return pSessionList.get(); }

ULONG MENGINE::MailEngineSetProgressMethod(PFNPROGRESS progress, ULONG hwnd, ULONG msg) noexcept {
  pfnProgress = progress;
  hwndProgress = hwnd;
  msgProgress = msg;
  return 0;
}

ULONG MENGINE::MailEngineQueryProgressMethod(PFNPROGRESS* progress, ULONG* hwnd,
                                             ULONG* msg) const noexcept {
  if (msg == nullptr) return 1;
  *msg = msgProgress;
  if (hwnd == nullptr) return 1;
  *hwnd = hwndProgress;
  if (progress == nullptr) return 1;
  *progress = pfnProgress;
  return 0;
}

ULONG MENGINE::MailEngineInitObjClass(BOOL server) noexcept {
  struct Variant {
    USHORT type;
    const char* server;
    const char* client;
  };
  static constexpr Variant kVariants[] = {
      {OBJTYPE_QLADDR, "SQLADDR", "CQLADDR"}, {OBJTYPE_INDEX, "SINDEX", "CINDEX"},
      {OBJTYPE_FOLDER, "SFOLDER", "CFOLDER"}, {OBJTYPE_NOTE, "SNOTE", "CNOTE"},
      {OBJTYPE_NPDATA, "SNPDATA", "CNPDATA"}, {OBJTYPE_NICKDB, "SNICKDB", "CNICKDB"},
  };
  for (const Variant& v : kVariants) {
    *MailEngineClassSlot(v.type) = ObjModelFindClass(server != FALSE ? v.server : v.client);
  }
  pUserClass = ObjModelFindClass("USER");
  return 0;
}

SOMClass** MENGINE::MailEngineClassSlot(USHORT type) noexcept {
  switch (type) {
    case OBJTYPE_QLADDR:
      return &pAddressClass;
    case OBJTYPE_USER:
      return &pUserClass;
    case OBJTYPE_INDEX:
      return &pIndexClass;
    case OBJTYPE_FOLDER:
      return &pFolderClass;
    case OBJTYPE_NOTE:
      return &pNoteClass;
    case OBJTYPE_NPDATA:
      return &pNpDataClass;
    case OBJTYPE_NICKDB:
      return &pNickDBClass;
    default:
      return nullptr;
  }
}

ULONG MENGINE::MailEngineSetObjClass(USHORT type, SOMClass* cls) noexcept {
  SOMClass** slot = MailEngineClassSlot(type);
  if (slot != nullptr) *slot = cls;
  return 0;
}

SOMClass* MENGINE::MailEngineQueryObjClass(USHORT type) const noexcept {
  SOMClass** slot = const_cast<MENGINE*>(this)->MailEngineClassSlot(type);
  return slot != nullptr ? *slot : nullptr;
}

ULONG MENGINE::MailEngineGetAccessRule(ULONG /*arg1*/) noexcept { return 0; }

ULONG MENGINE::MailEngineSetAccessRule(ULONG /*arg1*/, ULONG /*arg2*/) noexcept { return 1; }

ULONG MENGINE::MailEngineGetProfileTag(ULONG /*arg1*/) noexcept { return 0; }

ULONG MENGINE::MailEngineGetProfileAttr(ULONG /*arg1*/, ULONG /*arg2*/) noexcept { return 0; }

ULONG MENGINE::MailEngineQueryActiveOperations() const noexcept { return ulActiveOperations; }

ULONG MENGINE::MailEngineSetActiveOperation(BOOL starting) noexcept {
  if (starting != FALSE) {
    ++ulActiveOperations;
  } else if (ulActiveOperations != 0) {
    --ulActiveOperations;
  }
  return ulActiveOperations;
}
