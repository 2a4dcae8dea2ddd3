// QLBASE - base library of the Quillon mail system.
//
// MENGINE is the object a mail client or server keeps once per process for
// its configuration and its class choices: the profile (a file of tags, kept
// as one AVPSTR per tag, named after the tag in upper case, whose value is
// the normalised tag), the list of the process's sessions, a progress
// callback, an active flag and a count of running operations, and the table
// of the classes the process builds for each kind of mail object. The
// hosting program stores its engine in pClientMailEngine or
// pServerMailEngine (object/startup.h); the library never sets them, and
// where it needs an engine it takes the client's if set, else the server's.
//
// Profiles on Linux: a name holding "/" (or ":" or "\", as the names of the
// old platform did) is a path; other names are searched for as data files.
// Files with CR LF line ends read as LF files do. Saving writes a new file
// beside the old one and renames it over, so that a failed write never costs
// the old profile; a name that is a symbolic link saves into the file the
// link points at.
//
// The engine owns its profile list and its session list. It takes no lock:
// the hosting program calls it from one thread at a time.
#ifndef QLBASE_SESSION_MENGINE_H_
#define QLBASE_SESSION_MENGINE_H_

#include "qlbase/core/mem.h"
#include "qlbase/core/qltypes.h"
#include "qlbase/object/avplist.h"
#include "qlbase/object/list.h"
#include "qlbase/objmodel/objmodel.h"
#include "qlbase/session/session.h"
#include "qlbase/util/file.h"

inline constexpr ULONG MENGINE_ERR_NO_PROFILE = 0xE0000A01;    // name missing or not found
inline constexpr ULONG MENGINE_ERR_PROFILE_OPEN = 0xE0000A02;  // file not openable (or writable)

// The tag buffer of the profile reader; a longer tag ends the reading.
inline constexpr ULONG MENGINE_TAG_BUFFER = 1024;
// Columns of the attribute names and of the "=" in a saved profile.
inline constexpr ULONG MENGINE_NAME_COLUMN = 15;
inline constexpr ULONG MENGINE_VALUE_COLUMN = 32;

class QLBASE_EXPORT MENGINE : public SOMObject {
  QL_CLASS(MENGINE, SOMClass)

  // Returns the previous flag.
  virtual BOOL MailEngineSetActive(BOOL active) noexcept;
  virtual BOOL MailEngineQueryActive() const noexcept;
  // Reads the profile's tags into the profile list, after the entries it
  // already holds (single tags replace theirs). A profile whose path is the
  // one recorded is not read again: 0. MENGINE_ERR_NO_PROFILE for no name or
  // a name not found; MENGINE_ERR_PROFILE_OPEN when it does not open (the
  // path is recorded all the same). Damaged tags end the reading: 0.
  [[nodiscard]] virtual ULONG MailEngineLoadProfile(const char* name) noexcept;
  // Forgets the path and destroys the entries. Always 0.
  virtual ULONG MailEngineUnloadProfile() noexcept;
  // Writes the header, the entries except providers and transient sessions,
  // and the closing line. MENGINE_ERR_NO_PROFILE for no name,
  // MENGINE_ERR_PROFILE_OPEN for a profile we may not write, or one that
  // could not be created or written. The new profile replaces the old one
  // by a rename once it is complete, so a failed write leaves the old one as
  // it was; it keeps the old one's permissions, owner and group (a new
  // profile is 0600: it holds passwords). A profile that a rename would
  // change (hard links, an owner we cannot give back, not a plain file), or
  // whose directory takes no new file, is written in place.
  [[nodiscard]] virtual ULONG MailEngineSaveProfile(const char* name) noexcept;
  virtual ULONG MailEngineProcessProfile() noexcept;
  virtual const char* MailEngineQueryProfile() const noexcept;
  virtual AVPLIST* MailEngineQueryProfileList() const noexcept;
  virtual LIST* MailEngineQuerySessionList() const noexcept;
  virtual ULONG MailEngineSetProgressMethod(PFNPROGRESS progress, ULONG hwnd, ULONG msg) noexcept;
  // Fills message, window, callback in that order, stopping at the first
  // NULL output: 1 then, else 0.
  virtual ULONG MailEngineQueryProgressMethod(PFNPROGRESS* progress, ULONG* hwnd,
                                              ULONG* msg) const noexcept;
  // Takes the client or server classes among those registered (no module is
  // loaded; a class not registered gives NULL) and the base USER class.
  virtual ULONG MailEngineInitObjClass(BOOL server) noexcept;
  // Codes outside the table are ignored. Always 0.
  virtual ULONG MailEngineSetObjClass(USHORT type, SOMClass* cls) noexcept;
  // NULL for codes outside the table.
  virtual SOMClass* MailEngineQueryObjClass(USHORT type) const noexcept;
  virtual ULONG MailEngineGetAccessRule(ULONG arg1) noexcept;
  virtual ULONG MailEngineSetAccessRule(ULONG arg1, ULONG arg2) noexcept;
  virtual ULONG MailEngineGetProfileTag(ULONG arg1) noexcept;
  virtual ULONG MailEngineGetProfileAttr(ULONG arg1, ULONG arg2) noexcept;
  virtual ULONG MailEngineQueryActiveOperations() const noexcept;
  // Counts up when starting, else down, but not below 0; the new count.
  virtual ULONG MailEngineSetActiveOperation(BOOL starting) noexcept;

 protected:
  MENGINE() noexcept;
  ~MENGINE() override;

 private:
  SOMClass** MailEngineClassSlot(USHORT type) noexcept;
  void MailEngineAddTag(const char* tag) noexcept;
  ULONG MailEngineWriteProfile(FILEHANDLE file) const noexcept;

  BOOL bActive = FALSE;               // MailEngineSetActive
  MemPtr<char> pszProfile;            // path of the profile last loaded or saved
  ObjPtr<AVPLIST> pProfileList;       // one AVPSTR per profile tag
  ObjPtr<LIST> pSessionList;          // the engine users' sessions
  PFNPROGRESS pfnProgress = nullptr;  // progress callback
  ULONG hwndProgress = 0;             // first value for the callback
  ULONG msgProgress = 0;              // second value for the callback
  ULONG ulActiveOperations = 0;       // running operations
  SOMClass* pIndexClass = nullptr;    // OBJTYPE_INDEX; not owned
  SOMClass* pFolderClass = nullptr;   // OBJTYPE_FOLDER
  SOMClass* pNoteClass = nullptr;     // OBJTYPE_NOTE
  SOMClass* pNpDataClass = nullptr;   // OBJTYPE_NPDATA
  SOMClass* pUserClass = nullptr;     // OBJTYPE_USER
  SOMClass* pAddressClass = nullptr;  // OBJTYPE_QLADDR
  SOMClass* pNickDBClass = nullptr;   // OBJTYPE_NICKDB
};

QL_DECLARE_NEWCLASS(MENGINE);

#endif  // QLBASE_SESSION_MENGINE_H_
