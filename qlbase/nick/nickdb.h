// QLBASE - base library of the Quillon mail system.
//
// NICKDB is the mail object that wraps one nickname store and lets several
// clients of one process share it. It keeps a register of logged-on clients,
// each named by a 16-bit logon id and optionally owning a window that gets
// change notifications (message NICKDB_WM_NOTIFY, posted, never sent); locks
// on single nicknames that keep other clients from changing a nickname one
// client is editing; a text form of a nickname (its dump) for transport; and
// a pipe form that carries the whole store. The class keeps a process-wide
// list of its databases, which address lookups walk.
//
// Dump: byte 0 is the tag count; then for each tag in order its name, ".",
// its value and a line feed; then a zero byte. The first entry is the first
// tag, which carries the nickname.
//
// Threads: hmtxObject (recursive, 5000 ms) guards the subscriber and lock
// lists and serialises the changing operations, which check the lock first.
// Creating nicknames, dumps, the pipe form and the copy do not take it: the
// store keeps itself consistent, and they read or change it in single store
// steps. A request of hmtxObject that fails is logged and the operation
// returns the request's code (ERROR_TIMEOUT after 5000 ms), touching nothing.
//
// Outside input (dumps, pipe streams) is checked whole before anything
// changes: more than 33 tags on a nickname, a name over 32 or a value over
// 255 bytes, a name with "." or a value with a line feed, an entry or a
// count running past the bytes present give a code and a severity-5 line,
// and the store stays as it was.
#ifndef QLBASE_NICK_NICKDB_H_
#define QLBASE_NICK_NICKDB_H_

#include "qlbase/mail/qlobj.h"
#include "qlbase/nick/ntk.h"
#include "qlbase/platform/systypes.h"

class NICKDB;
class SESSION;

// Result codes.
inline constexpr ULONG NICKDB_NO_MEMORY = 0xE0000183;         // a record or tag buffer
inline constexpr ULONG NICKDB_LOGGED_ON = 0xE000018B;         // the logon id is logged on already
inline constexpr ULONG NICKDB_LOCKED = 0xE000018C;            // locked by another logon id
inline constexpr ULONG NICKDB_NOT_LOCKED = 0xE000018D;        // NickDBUnlockNick: no lock
inline constexpr ULONG NICKDB_NOT_LOGGED_ON = 0xE000018E;     // the logon id is not logged on
inline constexpr ULONG NICKDB_ALREADY_LOCKED = 0xE000018F;    // the caller holds the lock already
inline constexpr ULONG NICKDB_BAD_DUMP = ERROR_INVALID_DATA;  // a dump or stream out of form
inline constexpr ULONG NICKDB_TOO_MANY_TAGS =
    ERROR_BUFFER_OVERFLOW;  // more than the transfer buffer's 33 tags

// The notification: first parameter low word the event, high word the logon
// id that caused it; second parameter the nickname.
inline constexpr ULONG NICKDB_WM_NOTIFY = 0x1E10;
inline constexpr USHORT NICKDB_EVENT_CREATE = 1;   // a nickname or tag created
inline constexpr USHORT NICKDB_EVENT_DESTROY = 2;  // a nickname or tag destroyed
inline constexpr USHORT NICKDB_EVENT_CHANGE = 4;   // a tag or the whole nickname changed
inline constexpr USHORT NICKDB_EVENT_LOCK = 8;
inline constexpr USHORT NICKDB_EVENT_UNLOCK = 16;
inline constexpr USHORT NICKDB_EVENT_GONE = 32;  // lock gone with its owner, or database destroyed

inline constexpr ULONG NICKDB_MUTEX_TIMEOUT = 5000;  // ms
inline constexpr ULONG NICKDB_INDEX_TYPE = 0x0F000000;
// The transfer buffer of the pipe form and the copy: 33 tag records.
inline constexpr ULONG NICKDB_TRANSFER_SIZE = NTK_TAGS_MAX * sizeof(NTKTAG);
static_assert(NICKDB_TRANSFER_SIZE == 9537);

inline constexpr MPARAM NickDBNotifyParam(USHORT event, USHORT logonID) noexcept {
  return static_cast<MPARAM>(static_cast<ULONG>(logonID) << 16 | event);
}

// One logged-on client.
struct NICKDBSUBSCRIBER {
  USHORT usLogonID;
  USHORT fsEvents;  // events wanted; 0 at logon
  HWND hwndNotify;  // 0: none
  NICKDBSUBSCRIBER* pPrev;
  NICKDBSUBSCRIBER* pNext;
};

// One locked nickname.
struct NICKDBLOCK {
  HNICK hNick;
  USHORT usLogonID;  // the owner
  NICKDBLOCK* pPrev;
  NICKDBLOCK* pNext;
};

// A place in the class-wide list; the database is its first member.
struct NICKDBPOS {
  NICKDB* pNickDB;
  NICKDBPOS* pNext;
};

// How NickDBCreate makes the index entry a new database hangs below: by
// default through INDEX (the class the engine names for index entries, or
// CINDEX); a program or test may put in its own. Without them (or with no
// index class in the process) NickDBCreate makes nothing and returns NULL.
struct NICKDBINDEXOPS {
  QLOBJ* (*pfnCreate)(SOMClass* indexClass) noexcept;
  ULONG (*pfnSetType)(QLOBJ* entry, ULONG type) noexcept;
  ULONG (*pfnSetDateTime)(QLOBJ* entry, UCHAR selector, const DATETIME* dateTime) noexcept;
  // Ignores objects that are no index entry.
  LONG (*pfnAdjustItemCount)(QLOBJ* entry, LONG delta) noexcept;
};
// Returns the previous table; NULL removes it. The table must outlive its use.
QLBASE_EXPORT const NICKDBINDEXOPS* NickDBSetIndexOps(const NICKDBINDEXOPS* ops) noexcept;

class QLBASE_EXPORT M_NICKDB : public M_QLANY {
 public:
  using M_QLANY::M_QLANY;

  // A new index entry (type 0x0F000000, named, dated now) appended to
  // parent and a new database of this class below it, created with
  // ObjCreate(1); NULL if either could not be made. session NULL: the
  // parent's. options are logged only.
  virtual NICKDB* NickDBCreate(const char* name, QLOBJ* parent, SESSION* session,
                               ULONG options) noexcept;
  // The class-wide list, in construction order. One list for the class and
  // every class derived from it; the calls are safe from any thread, but a
  // position is valid only while its database lives.
  virtual NICKDBPOS* NickDBQueryFirstNickDB() noexcept;
  // NULL for NULL.
  virtual NICKDBPOS* NickDBQueryNextNickDB(NICKDBPOS* position) noexcept;
  // Appends a position; NULL if it could not be allocated.
  virtual NICKDBPOS* NickDBAddNickDB(NICKDB* database) noexcept;
  // Unlinks and frees the database's position; nonzero if it had one.
  virtual BOOL NickDBRemoveNickDB(NICKDB* database) noexcept;
};

class QLBASE_EXPORT NICKDB : public QLOBJ {
  QL_CLASS(NICKDB, M_NICKDB)

  // Raw accessors: no copy, no free, no lock.
  virtual HNF _get_hnfNames() const noexcept;
  virtual HMTX _get_hmtxObject() const noexcept;
  virtual HMTX _get_hmtxDatabase() const noexcept;
  virtual NICKDBSUBSCRIBER* _get_pFirstSubscriber() const noexcept;
  virtual NICKDBLOCK* _get_pFirstLock() const noexcept;
  virtual void _set_hnfNames(HNF hnf) noexcept;
  virtual void _set_hmtxObject(HMTX mutex) noexcept;
  virtual void _set_hmtxDatabase(HMTX mutex) noexcept;
  virtual void _set_pFirstSubscriber(NICKDBSUBSCRIBER* subscriber) noexcept;
  virtual void _set_pFirstLock(NICKDBLOCK* lock) noexcept;

  virtual HNF NickDBQueryHNF() const noexcept;
  // The database then owns the store and destroys it with itself; a store
  // it held before is left to the caller.
  virtual ULONG NickDBSetHNF(HNF hnf) noexcept;
  virtual ULONG NickDBLogon(USHORT logonID) noexcept;
  // Releases the id's locks (events 16 and 32 for each) and its record.
  virtual ULONG NickDBLogoff(USHORT logonID) noexcept;
  // Brackets for store reads; they do nothing.
  virtual ULONG NickDBLockDatabase(ULONG timeout) noexcept;
  virtual ULONG NickDBUnlockDatabase() noexcept;
  virtual ULONG NickDBLockNick(USHORT logonID, HNICK nick) noexcept;
  virtual ULONG NickDBUnlockNick(USHORT logonID, HNICK nick) noexcept;
  // Posts to every subscriber window whose events share a bit with event;
  // windows that are gone are skipped.
  virtual ULONG NickDBNotify(HNICK nick, USHORT event, USHORT logonID) noexcept;
  virtual ULONG NickDBSetNotifyWindow(USHORT logonID, HWND hwnd) noexcept;
  // 0 also for an id not logged on.
  virtual HWND NickDBQueryNotifyWindow(USHORT logonID) noexcept;
  // The events become (events without mask) or bits.
  virtual ULONG NickDBSetSubscribe(USHORT logonID, USHORT mask, USHORT bits) noexcept;
  virtual ULONG NickDBQuerySubscribe(USHORT logonID, USHORT* events) noexcept;
  // The owner's logon id, 0 if not locked.
  virtual USHORT NickDBIsNickLocked(HNICK nick) noexcept;
  // The changing operations: the store's code, or NICKDB_LOCKED when
  // another logon id holds the nickname's lock.
  virtual ULONG NickDBCreateNick(USHORT logonID, const NTKTAG* tags, ULONG count,
                                 HNICK* nick) noexcept;
  // Also releases the caller's lock on it.
  virtual ULONG NickDBDestroyNick(USHORT logonID, HNICK nick) noexcept;
  virtual ULONG NickDBChangeTag(USHORT logonID, HTAG* tag, const NTKTAG* record) noexcept;
  virtual ULONG NickDBCreateTag(USHORT logonID, HNICK nick, HTAG* tag,
                                const NTKTAG* record) noexcept;
  virtual ULONG NickDBDestroyTag(USHORT logonID, HTAG tag) noexcept;
  // Replaces every tag but the first by the dump's entries after its first,
  // in one store step: a dump out of form or a store refusal leaves the
  // nickname as it was and is returned.
  virtual ULONG NickDBChangeNick(USHORT logonID, HNICK nick, const char* dump) noexcept;
  // A new Mem text that the caller frees, or NULL.
  virtual char* NickDBDumpNick(HNICK nick) noexcept;
  // *nick 0 on failure. Both dump readers read the entries that the count
  // byte names and nothing after them.
  virtual ULONG NickDBCreateNickFromDump(USHORT logonID, const char* dump, HNICK* nick) noexcept;

  ULONG ObjUpdate(QLOBJ* source) noexcept override;
  ULONG ObjUpdateIndex(INDEX* entry) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  // Write mode 0 adds the whole store, in one store step.
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  // Mode 0: the stream's nicknames are checked whole, then added to the
  // store, each with the writer's handle as user value; a nickname the
  // store refuses (a duplicate) is left out.
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;
  // The store is always copied, whatever deep says, and added to a target's.
  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;

 protected:
  NICKDB() noexcept;
  ~NICKDB() override;

 private:
  class ObjectLock;
  // The caller holds hmtxObject.
  NICKDBSUBSCRIBER* FindSubscriber(USHORT logonID) const noexcept;
  NICKDBLOCK* FindLock(HNICK nick) const noexcept;
  void UnlinkLock(NICKDBLOCK* lock) noexcept;
  // Runs use on the id's record under hmtxObject; NICKDB_NOT_LOGGED_ON
  // without one.
  template <class Use>
  ULONG OnSubscriber(const char* op, USHORT logonID, Use use) noexcept;
  // Runs change under hmtxObject when no other logon id holds the lock of
  // nick (tag nonzero: of the tag's owner); notifies event on success.
  template <class Change>
  ULONG ChangeLocked(const char* op, USHORT logonID, HNICK nick, HTAG tag, USHORT event,
                     Change change) noexcept;
  ULONG AddNicks(const std::vector<NTKNICKCOPY>& nicks, const char* op) noexcept;

  HNF hnfNames = 0;
  HMTX hmtxObject = 0;
  HMTX hmtxDatabase = 0;
  NICKDBSUBSCRIBER* pFirstSubscriber = nullptr;  // owned records
  NICKDBLOCK* pFirstLock = nullptr;              // owned records
};

QL_DECLARE_NEWCLASS(NICKDB);

#endif  // QLBASE_NICK_NICKDB_H_
