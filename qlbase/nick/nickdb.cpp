// QLBASE - base library of the Quillon mail system.
#include "qlbase/nick/nickdb.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/index.h"
#include "qlbase/object/startup.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"
#include "qlbase/session/mengine.h"
#include "qlbase/util/datetime.h"
#include "qlbase/util/sem.h"

// Keeps nickname databases: each one wraps a store of nicknames and tags reached through hnfNames
// and adds what clients sharing it need, which is logon records, locks on single nicknames and
// change messages to their windows. A change to an existing nickname runs through ChangeLocked,
// which takes hmtxObject, refuses a nickname locked by another logon id, calls the store and then
// posts the event. The events go out while hmtxObject is held, and NickDBNotify requests it again,
// so the code relies on a semaphore that its owning thread may request repeatedly. Nicknames also
// travel as text dumps, through a pipe and into memory copies, and these end in NtkCreateNick or
// NtkReplaceTags. A separate process-wide list under g_listMutex lets callers walk the databases
// that exist.
QL_DEFINE_CLASS(NICKDB, QLOBJ, M_NICKDB, 1, 0)
QL_BIND_CLASS(NICKDB);

namespace {

// Widens a 32-bit handle or id to pointer size, so that it can be logged with %p.
void* HandleArg(ULONG h) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(h)); }

// The class-wide list. One for NICKDB and every class derived from it, so
// it cannot live in a class object of its own.
std::mutex g_listMutex;
// Head of the list, in order of creation, since NickDBAddNickDB appends at the end. The head and
// the pNext links are read and changed under g_listMutex.
NICKDBPOS* pFirstNickDB = nullptr;

// The index entries of this library, as NickDBCreate makes them by default.
QLOBJ* CreateIndexEntry(SOMClass* indexClass) noexcept {
  // The cast below is valid for a class object derived from INDEX; another class gives NULL, which
  // NickDBCreate reports as a missing index entry.
  if (!indexClass->somDescendedFrom(INDEX::ClassObject())) return nullptr;
  return static_cast<M_INDEX*>(indexClass)->IndexCreate();
}
// Casts without a check, as does SetIndexDateTime: the entry handed in comes from CreateIndexEntry
// of the same table, which makes INDEX objects.
ULONG SetIndexType(QLOBJ* entry, ULONG type) noexcept {
  return static_cast<INDEX*>(entry)->IndexSetType(type);
}
ULONG SetIndexDateTime(QLOBJ* entry, UCHAR selector, const DATETIME* dateTime) noexcept {
  return static_cast<INDEX*>(entry)->IndexSetDateTime(selector, dateTime);
}
// Checks the class first, unlike its neighbours, because NickDBCreate also passes the parent's
// parent, which need not be an INDEX. Such an object has no item count to adjust and gives 0.
LONG AdjustIndexItemCount(QLOBJ* entry, LONG delta) noexcept {
  return ObjIsA(entry, INDEX::ClassObject())
             ? static_cast<INDEX*>(entry)->IndexAdjustItemCount(delta)
             : 0;
}
// The members are matched by position, so their order must follow the fields of NICKDBINDEXOPS.
constexpr NICKDBINDEXOPS kIndexOps = {&CreateIndexEntry, &SetIndexType, &SetIndexDateTime,
                                      &AdjustIndexItemCount};

// Atomic, so that NickDBSetIndexOps can swap the table while another thread is inside
// NickDBCreate. A table put here must outlive the creations that have loaded it.
std::atomic<const NICKDBINDEXOPS*> g_indexOps{&kIndexOps};

// The memory is raw as far as this function goes: no constructor runs, so callers fill in the
// fields before the record is linked. NULL when there is no memory.
template <class Record>
Record* NewRecord() noexcept {
  return static_cast<Record*>(MemAllocMem(__FILE__, __LINE__, sizeof(Record)));
}

// Appends rec to the doubly linked list that starts at *first.
template <class Record>
void AppendRecord(Record** first, Record* rec) noexcept {
  // Both links are set here, so the caller need not clear them, and the record must not be in a
  // list already.
  rec->pNext = nullptr;
  rec->pPrev = nullptr;
  if (*first == nullptr) {
    *first = rec;
    return;
  }
  // The walk to the end keeps the records in the order they were added, which is also the order in
  // which NickDBNotify posts to subscribers.
  Record* last = *first;
  while (last->pNext != nullptr) last = last->pNext;
  last->pNext = rec;
  rec->pPrev = last;
}

// Takes rec out of the list and frees it. A caller walking the list must therefore read pNext, and
// whatever else it still needs from the record, before the call.
template <class Record>
void UnlinkRecord(Record** first, Record* rec) noexcept {
  if (rec->pPrev != nullptr) rec->pPrev->pNext = rec->pNext;
  if (rec->pNext != nullptr) rec->pNext->pPrev = rec->pPrev;
  // When rec was the first record, its successor becomes the head; for a list of one that is NULL,
  // which ends the destructor's loops.
  if (*first == rec) *first = rec->pNext;
  MemFreeMem(__FILE__, __LINE__, rec);
}

// A name and a value as a tag record takes them, else a severity-5 line.
bool CheckTag(const char* op, const char* name, std::size_t nameLength, const char* value,
              std::size_t valueLength) noexcept {
  // The lengths are tested before the content, because FillTag copies exactly these numbers of
  // bytes into the fixed fields of NTKTAG.
  if (nameLength > NTK_NAME_MAX || valueLength > NTK_VALUE_MAX) {
    QL_LOG(5, "%s: tag name of %u or value of %u characters is too long", op,
           static_cast<unsigned>(nameLength), static_cast<unsigned>(valueLength));
    return false;
  }
  // A dump ends a name at its first '.' and a value at its line feed, so either character in the
  // wrong place would make the nickname's dump read back differently. A '.' in a value is allowed:
  // "MAIL.a.b" has the name "MAIL" and the value "a.b".
  if (std::memchr(name, '.', nameLength) != nullptr ||
      std::memchr(value, '\n', valueLength) != nullptr) {
    QL_LOG(5, "%s: tag name with '.' or value with a line feed", op);
    return false;
  }
  return true;
}

// The lengths must have been checked beforehand, as nothing here limits the copies.
void FillTag(NTKTAG* record, const char* name, std::size_t nameLength, const char* value,
             std::size_t valueLength) noexcept {
  // The zero fill supplies the end of both strings, since the two copies below bring no zero byte
  // along.
  std::memset(record, 0, sizeof *record);
  std::memcpy(record->szName, name, nameLength);
  std::memcpy(record->szValue, value, valueLength);
}

// Reads the entries of a dump into records (room for NTK_TAGS_MAX) and
// their number into *count; every counted entry must be in form. Only the
// counted entries are read: the reader stops at the last one's line feed, so
// a dump handed over without its closing zero byte is never read past.
ULONG ReadDump(const char* op, const char* dump, NTKTAG* records, ULONG* count) noexcept {
  *count = 0;
  if (dump == nullptr) {
    QL_LOG(5, "%s: no dump", op);
    return ERROR_INVALID_PARAMETER;
  }
  // Read as unsigned, so that a first byte of 0x80 or above is a large count and not a negative
  // one.
  const ULONG entries = static_cast<unsigned char>(dump[0]);
  if (entries == 0) {
    QL_LOG(5, "%s: dump without tags", op);
    return NICKDB_BAD_DUMP;
  }
  // Refused before the loop, since records has room for NTK_TAGS_MAX entries.
  if (entries > NTK_TAGS_MAX) {
    QL_LOG(5, "%s: dump of %u tags, more than %u", op, static_cast<unsigned>(entries),
           static_cast<unsigned>(NTK_TAGS_MAX));
    return NICKDB_TOO_MANY_TAGS;
  }
  const char* p = dump + 1;
  for (ULONG i = 0; i < entries; ++i) {
    // For the entry "NICK.bob\n", nameLength is 4, value starts at offset 5 and valueLength is 3,
    // so p moves on by 9 to the next entry. The search also stops at a line feed, so an entry
    // without a '.' cannot borrow one from the entry after it.
    const std::size_t nameLength = std::strcspn(p, ".\n");
    // The value is looked for only past a ".": never past the zero byte.
    const char* value = p[nameLength] == '.' ? p + nameLength + 1 : p + nameLength;
    const std::size_t valueLength = std::strcspn(value, "\n");
    // Covers both ways an entry can fail: "bob\n" has no '.', and "NICK.bob" followed by the zero
    // byte has no line feed. *count is still 0 then, although earlier records may be filled.
    if (p[nameLength] != '.' || value[valueLength] != '\n') {
      QL_LOG(5, "%s: dump entry %u of %u is cut short", op, static_cast<unsigned>(i + 1),
             static_cast<unsigned>(entries));
      return NICKDB_BAD_DUMP;
    }
    if (!CheckTag(op, p, nameLength, value, valueLength)) return NICKDB_BAD_DUMP;
    FillTag(&records[i], p, nameLength, value, valueLength);
    p = value + valueLength + 1;
  }
  *count = entries;
  return 0;
}

}  // namespace

// Returns the table that was in use, so that a caller can put it back later. With NULL set,
// NickDBCreate makes no index entry and returns NULL.
const NICKDBINDEXOPS* NickDBSetIndexOps(const NICKDBINDEXOPS* ops) noexcept {
  return g_indexOps.exchange(ops);
}

// ---------------------------------------------------------------------------
// M_NICKDB

NICKDB* M_NICKDB::NickDBCreate(const char* name, QLOBJ* parent, SESSION* session,
                               ULONG options) noexcept {
  QL_LOG(6, "NickDBCreate: self=%p, name=%s, pParent=%p, pSession=%p, Options=%d",
         static_cast<void*>(this), name != nullptr ? name : "nil", static_cast<void*>(parent),
         static_cast<void*>(session), static_cast<int>(options));
  // A session given by the caller wins; otherwise the new objects join the parent's session. With
  // neither, session stays NULL.
  if (session == nullptr && parent != nullptr) session = parent->ObjQuerySession();
  // The mail engine, where there is one, decides which class the index entries get. Without an
  // engine or an answer from it, the class is looked up by name.
  SOMClass* indexClass = pClientMailEngine != nullptr
                             ? pClientMailEngine->MailEngineQueryObjClass(OBJTYPE_INDEX)
                             : nullptr;
  if (indexClass == nullptr) indexClass = ObjModelFindClass("CINDEX");
  // Loaded once, so that one creation uses the same table throughout even if NickDBSetIndexOps
  // runs meanwhile.
  const NICKDBINDEXOPS* ops = g_indexOps.load();

  NICKDB* database = nullptr;
  QLOBJ* entry = ops != nullptr && indexClass != nullptr && parent != nullptr
                     ? ops->pfnCreate(indexClass)
                     : nullptr;
  if (entry != nullptr) {
    DATETIME now{};
    (void)DateTimeQueryCurrentDateTime(&now);
    (void)ops->pfnSetType(entry, NICKDB_INDEX_TYPE);
    (void)entry->ObjSetName(name);
    (void)ops->pfnSetDateTime(entry, 2, &now);
    (void)ops->pfnSetDateTime(entry, 8, &now);
    (void)entry->ObjSetSession(session);
    // The entry joins the parent before the database is made. If the parent refuses it, it still
    // belongs to this function and is freed; once appended, it must not be freed here.
    if (parent->ObjAppendChild(1, &entry) != 0) {
      entry->somFree();
      entry = nullptr;
    } else {
      (void)ops->pfnAdjustItemCount(entry, 1);
    }
  }
  // Reached for a missing parent, index class or table as well as for a failed create or append,
  // hence the values in the log line.
  if (entry == nullptr) {
    QL_LOG(5, "NickDBCreate: no index entry for %s under %p (index class %p)",
           name != nullptr ? name : "nil", static_cast<void*>(parent),
           static_cast<void*>(indexClass));
  } else if (somDescendedFrom(NICKDB::ClassObject())) {
    // somNew makes an instance of this very class object, which may be a derived class. The test
    // above ensures that the result can be treated as a NICKDB.
    database = static_cast<NICKDB*>(somNew());
  }
  if (database != nullptr) {
    QLOBJ* child = database;
    (void)database->ObjSetName(name);
    (void)database->ObjSetSession(session);
    // The database hangs below its index entry, which in turn hangs below parent. A database that
    // the entry refuses is freed, and its destructor takes it off the process-wide list again.
    if (entry->ObjAppendChild(1, &child) != 0) {
      database->somFree();
      database = nullptr;
    } else {
      (void)database->ObjCreate(reinterpret_cast<void*>(1));
      // The new entry's own count was raised by 1 for the database it holds. This raises the count
      // one level above parent, where there is such an object.
      if (parent->ObjQueryParent() != nullptr) {
        (void)ops->pfnAdjustItemCount(parent->ObjQueryParent(), 1);
      }
    }
  }
  QL_LOG(6, "NickDBCreate: pNickDB=%p", static_cast<void*>(database));
  return database;
}

// NULL when no database exists. The position is the starting point for NickDBQueryNextNickDB.
NICKDBPOS* M_NICKDB::NickDBQueryFirstNickDB() noexcept {
  const std::lock_guard<std::mutex> guard(g_listMutex);
  return pFirstNickDB;
}

// The position must still be in the list, as NickDBRemoveNickDB frees it when its database goes.
// NULL is accepted and gives NULL, like the end of the list.
NICKDBPOS* M_NICKDB::NickDBQueryNextNickDB(NICKDBPOS* position) noexcept {
  const std::lock_guard<std::mutex> guard(g_listMutex);
  return position != nullptr ? position->pNext : nullptr;
}

NICKDBPOS* M_NICKDB::NickDBAddNickDB(NICKDB* database) noexcept {
  // Allocated before the lock is taken, so that the list is held just for the linking.
  auto* pos = NewRecord<NICKDBPOS>();
  if (pos == nullptr) {
    QL_LOG(5, "NickDBAddNickDB: no memory for the position of %p", static_cast<void*>(database));
    return nullptr;
  }
  pos->pNickDB = database;
  pos->pNext = nullptr;
  const std::lock_guard<std::mutex> guard(g_listMutex);
  // link points at the pointer to change, first the head and then each pNext, so an empty list
  // needs no case of its own.
  NICKDBPOS** link = &pFirstNickDB;
  while (*link != nullptr) link = &(*link)->pNext;
  *link = pos;
  return pos;
}

// Frees the position along with unlinking it. FALSE means that the database was not listed, for
// example because NickDBAddNickDB had no memory for it.
BOOL M_NICKDB::NickDBRemoveNickDB(NICKDB* database) noexcept {
  const std::lock_guard<std::mutex> guard(g_listMutex);
  for (NICKDBPOS** link = &pFirstNickDB; *link != nullptr; link = &(*link)->pNext) {
    if ((*link)->pNickDB == database) {
      NICKDBPOS* pos = *link;
      *link = pos->pNext;
      MemFreeMem(__FILE__, __LINE__, pos);
      return TRUE;
    }
  }
  return FALSE;
}

// ---------------------------------------------------------------------------
// NICKDB

// Holds hmtxObject for one operation. op starts the log lines of a failed
// request ("NickDBLockNick", "NickDBLogon:").
class NICKDB::ObjectLock {
 public:
  // The constructor does not throw or retry: callers must test rc() and leave before touching the
  // lists if it is not 0.
  ObjectLock(HMTX mutex, const char* op) noexcept : mutex_(mutex) {
    rc_ = SemRequestMutexSem(mutex, NICKDB_MUTEX_TIMEOUT);
    if (rc_ == ERROR_TIMEOUT) {
      QL_LOG(4, "%s SemRequestMutexSem on %p timed out.", op, HandleArg(mutex));
      // The owner is asked for after the timeout and serves the log alone. It may have changed by
      // then, and the zeros stay if the query fails.
      ULONG pid = 0;
      ULONG tid = 0;
      ULONG count = 0;
      (void)SemQueryMutexSem(mutex, &pid, &tid, &count);
      QL_LOG(4, "%s Mutex owned by %p/%p, count=%d", op, HandleArg(pid), HandleArg(tid),
             static_cast<int>(count));
    } else if (rc_ != 0) {
      QL_LOG(5, "%s SemRequestMutexSem on %p error %d.", op, HandleArg(mutex),
             static_cast<int>(rc_));
    }
  }
  ~ObjectLock() {
    // Released just when the request succeeded; after a timeout the semaphore belongs to another
    // thread.
    if (rc_ == 0) (void)SemReleaseMutexSem(mutex_);
  }
  // A copy would release the same request twice.
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;
  ULONG rc() const noexcept { return rc_; }

 private:
  HMTX mutex_;
  ULONG rc_;
};

// The database enters the process-wide list last, after its name set and semaphores have been set
// up, so that a walker finds it with these handles in place. A name set that cannot be made leaves
// hnfNames at 0, which the destructor tests.
NICKDB::NICKDB() noexcept {
  if (NtkCreateNames(&hnfNames, 1) != 0) hnfNames = 0;
  (void)SemCreateMutexSem(nullptr, &hmtxObject, 0, FALSE);
  (void)SemCreateMutexSem(nullptr, &hmtxDatabase, 0, FALSE);
  (void)ClassObject()->NickDBAddNickDB(this);
}

NICKDB::~NICKDB() {
  // Out of the list first, so that no lookup finds a database half gone.
  (void)ClassObject()->NickDBRemoveNickDB(this);
  // Waits without limit, so that an operation still running under either semaphore ends before the
  // records are freed. The results are kept because a request that failed must not be released
  // below.
  const bool haveObject = SemRequestMutexSem(hmtxObject, SEM_INDEFINITE_WAIT) == 0;
  const bool haveDatabase = SemRequestMutexSem(hmtxDatabase, SEM_INDEFINITE_WAIT) == 0;
  while (pFirstLock != nullptr) UnlinkRecord(&pFirstLock, pFirstLock);
  // Subscribers with a live window are told that the database is gone, whatever events they
  // subscribed to; the nickname and the logon id in the message are 0. The window is read before
  // the record is freed.
  while (pFirstSubscriber != nullptr) {
    const HWND hwnd = pFirstSubscriber->hwndNotify;
    if (hwnd != 0 && MsgWindowQueryQueue(hwnd) != 0) {
      (void)MsgWindowPost(hwnd, NICKDB_WM_NOTIFY, NickDBNotifyParam(NICKDB_EVENT_GONE, 0), 0);
    }
    UnlinkRecord(&pFirstSubscriber, pFirstSubscriber);
  }
  if (hnfNames != 0) (void)NtkDestroyNames(hnfNames);
  // Both semaphores are released, in the reverse of the order they were taken, before they are
  // closed.
  if (haveDatabase) (void)SemReleaseMutexSem(hmtxDatabase);
  if (haveObject) (void)SemReleaseMutexSem(hmtxObject);
  if (hmtxDatabase != 0) (void)SemCloseMutexSem(hmtxDatabase);
  if (hmtxObject != 0) (void)SemCloseMutexSem(hmtxObject);
}

HNF NICKDB::_get_hnfNames() const noexcept { return hnfNames; }
HMTX NICKDB::_get_hmtxObject() const noexcept { return hmtxObject; }
HMTX NICKDB::_get_hmtxDatabase() const noexcept { return hmtxDatabase; }
NICKDBSUBSCRIBER* NICKDB::_get_pFirstSubscriber() const noexcept { return pFirstSubscriber; }
NICKDBLOCK* NICKDB::_get_pFirstLock() const noexcept { return pFirstLock; }
void NICKDB::_set_hnfNames(HNF hnf) noexcept { hnfNames = hnf; }
void NICKDB::_set_hmtxObject(HMTX mutex) noexcept { hmtxObject = mutex; }
void NICKDB::_set_hmtxDatabase(HMTX mutex) noexcept { hmtxDatabase = mutex; }
void NICKDB::_set_pFirstSubscriber(NICKDBSUBSCRIBER* subscriber) noexcept {
  pFirstSubscriber = subscriber;
}
void NICKDB::_set_pFirstLock(NICKDBLOCK* lock) noexcept { pFirstLock = lock; }

HNF NICKDB::NickDBQueryHNF() const noexcept { return hnfNames; }

// The destructor destroys the set it finds in hnfNames, so the handle given here passes to the
// database. The set held before is not destroyed by this call.
ULONG NICKDB::NickDBSetHNF(HNF hnf) noexcept {
  hnfNames = hnf;
  return 0;
}

// The caller holds hmtxObject and uses the record no longer than that, since NickDBLogoff frees
// it. One match is enough, as NickDBLogon refuses a logon id that is present already.
NICKDBSUBSCRIBER* NICKDB::FindSubscriber(USHORT logonID) const noexcept {
  NICKDBSUBSCRIBER* s = pFirstSubscriber;
  while (s != nullptr && s->usLogonID != logonID) s = s->pNext;
  return s;
}

// Needs hmtxObject held, like FindSubscriber. A nickname has at most one lock, because
// NickDBLockNick refuses a second.
NICKDBLOCK* NICKDB::FindLock(HNICK nick) const noexcept {
  NICKDBLOCK* l = pFirstLock;
  while (l != nullptr && l->hNick != nick) l = l->pNext;
  return l;
}

void NICKDB::UnlinkLock(NICKDBLOCK* lock) noexcept { UnlinkRecord(&pFirstLock, lock); }

// A new subscriber starts with no window and no events, so it receives no change messages until
// both NickDBSetNotifyWindow and NickDBSetSubscribe have been called.
ULONG NICKDB::NickDBLogon(USHORT logonID) noexcept {
  // Made before the lock is requested, so each refusal below has to free it.
  auto* rec = NewRecord<NICKDBSUBSCRIBER>();
  if (rec == nullptr) {
    QL_LOG(5, "NickDBLogon: no memory for logon id %u", static_cast<unsigned>(logonID));
    return NICKDB_NO_MEMORY;
  }
  *rec = NICKDBSUBSCRIBER{logonID, 0, 0, nullptr, nullptr};
  const ObjectLock lock(hmtxObject, "NickDBLogon:");
  if (lock.rc() != 0) {
    MemFreeMem(__FILE__, __LINE__, rec);
    return lock.rc();
  }
  if (FindSubscriber(logonID) != nullptr) {
    MemFreeMem(__FILE__, __LINE__, rec);
    QL_LOG(4, "NickDBLogon: logon id %u is logged on already", static_cast<unsigned>(logonID));
    return NICKDB_LOGGED_ON;
  }
  AppendRecord(&pFirstSubscriber, rec);
  return 0;
}

// Drops the client's nickname locks before its logon record, so that no lock stays behind under a
// logon id that can no longer release it.
ULONG NICKDB::NickDBLogoff(USHORT logonID) noexcept {
  const ObjectLock lock(hmtxObject, "NickDBLogoff:");
  if (lock.rc() != 0) return lock.rc();
  NICKDBSUBSCRIBER* rec = FindSubscriber(logonID);
  if (rec == nullptr) {
    QL_LOG(4, "NickDBLogoff: logon id %u is not logged on", static_cast<unsigned>(logonID));
    return NICKDB_NOT_LOGGED_ON;
  }
  for (NICKDBLOCK* l = pFirstLock; l != nullptr;) {
    // UnlinkLock frees the record, so the successor and the nickname are read first.
    NICKDBLOCK* const next = l->pNext;
    if (l->usLogonID == logonID) {
      const HNICK nick = l->hNick;
      UnlinkLock(l);
      (void)NickDBNotify(nick, NICKDB_EVENT_UNLOCK, logonID);
      (void)NickDBNotify(nick, NICKDB_EVENT_GONE, logonID);
    }
    l = next;
  }
  // Comes after the lock events, so the client that logs off is still a subscriber when they are
  // posted and can receive them itself.
  UnlinkRecord(&pFirstSubscriber, rec);
  return 0;
}

ULONG NICKDB::NickDBLockDatabase(ULONG) noexcept { return 0; }
ULONG NICKDB::NickDBUnlockDatabase() noexcept { return 0; }

// A lock is exclusive and not counted: a second request by its holder gives NICKDB_ALREADY_LOCKED
// and adds nothing, so one NickDBUnlockNick releases it. Another client gets NICKDB_LOCKED at
// once, without waiting for the holder.
ULONG NICKDB::NickDBLockNick(USHORT logonID, HNICK nick) noexcept {
  const ObjectLock lock(hmtxObject, "NickDBLockNick");
  if (lock.rc() != 0) return lock.rc();
  if (const NICKDBLOCK* held = FindLock(nick); held != nullptr) {
    const bool own = held->usLogonID == logonID;
    QL_LOG(4, "NickDBLockNick: nickname %08x is locked by logon id %u already",
           static_cast<unsigned>(nick), static_cast<unsigned>(held->usLogonID));
    return own ? NICKDB_ALREADY_LOCKED : NICKDB_LOCKED;
  }
  auto* rec = NewRecord<NICKDBLOCK>();
  if (rec == nullptr) {
    QL_LOG(5, "NickDBLockNick: no memory for the lock of %08x", static_cast<unsigned>(nick));
    return NICKDB_NO_MEMORY;
  }
  *rec = NICKDBLOCK{nick, logonID, nullptr, nullptr};
  AppendRecord(&pFirstLock, rec);
  (void)NickDBNotify(nick, NICKDB_EVENT_LOCK, logonID);
  return 0;
}

ULONG NICKDB::NickDBUnlockNick(USHORT logonID, HNICK nick) noexcept {
  const ObjectLock lock(hmtxObject, "NickDBUnlockNick");
  if (lock.rc() != 0) return lock.rc();
  NICKDBLOCK* held = FindLock(nick);
  if (held == nullptr) {
    QL_LOG(4, "NickDBUnlockNick: nickname %08x is not locked", static_cast<unsigned>(nick));
    return NICKDB_NOT_LOCKED;
  }
  // A lock can be released here just by the logon id that took it; NICKDB_LOCKED tells the caller
  // that somebody else holds it.
  if (held->usLogonID != logonID) {
    QL_LOG(4, "NickDBUnlockNick: nickname %08x is locked by logon id %u",
           static_cast<unsigned>(nick), static_cast<unsigned>(held->usLogonID));
    return NICKDB_LOCKED;
  }
  UnlinkLock(held);
  (void)NickDBNotify(nick, NICKDB_EVENT_UNLOCK, logonID);
  return 0;
}

// Posts the event to each subscriber whose fsEvents shares a bit with it and whose window still
// has a queue. Results of single posts are dropped, so one unreachable window does not keep the
// message from the others; an error means that hmtxObject was not obtained.
ULONG NICKDB::NickDBNotify(HNICK nick, USHORT event, USHORT logonID) noexcept {
  const ObjectLock lock(hmtxObject, "NickDBNotify");
  if (lock.rc() != 0) return lock.rc();
  for (const NICKDBSUBSCRIBER* s = pFirstSubscriber; s != nullptr; s = s->pNext) {
    // A window that has gone is no failure of the change.
    if ((s->fsEvents & event) == 0 || s->hwndNotify == 0 ||
        MsgWindowQueryQueue(s->hwndNotify) == 0) {
      continue;
    }
    (void)MsgWindowPost(s->hwndNotify, NICKDB_WM_NOTIFY, NickDBNotifyParam(event, logonID), nick);
  }
  return 0;
}

// Runs use on the logon id's record while hmtxObject is held. The record may be freed by a logoff
// once the lock is gone, so use must not keep the pointer.
template <class Use>
ULONG NICKDB::OnSubscriber(const char* op, USHORT logonID, Use use) noexcept {
  const ObjectLock lock(hmtxObject, op);
  if (lock.rc() != 0) return lock.rc();
  NICKDBSUBSCRIBER* rec = FindSubscriber(logonID);
  if (rec == nullptr) {
    QL_LOG(4, "%s: logon id %u is not logged on", op, static_cast<unsigned>(logonID));
    return NICKDB_NOT_LOGGED_ON;
  }
  use(rec);
  return 0;
}

ULONG NICKDB::NickDBSetNotifyWindow(USHORT logonID, HWND hwnd) noexcept {
  return OnSubscriber("NickDBSetNotifyWindow", logonID,
                      [hwnd](NICKDBSUBSCRIBER* rec) { rec->hwndNotify = hwnd; });
}

// 0 stands for an unknown logon id, a subscriber without a window and a failed lock request alike.
HWND NICKDB::NickDBQueryNotifyWindow(USHORT logonID) noexcept {
  const ObjectLock lock(hmtxObject, "NickDBQueryNotifyWindow");
  if (lock.rc() != 0) return 0;
  const NICKDBSUBSCRIBER* rec = FindSubscriber(logonID);
  return rec != nullptr ? rec->hwndNotify : 0;
}

ULONG NICKDB::NickDBSetSubscribe(USHORT logonID, USHORT mask, USHORT bits) noexcept {
  return OnSubscriber("NickDBSetSubscribe", logonID, [mask, bits](NICKDBSUBSCRIBER* rec) {
    // Clears the bits in mask, then sets those in bits: with fsEvents 0x0005, mask 0x0004 and bits
    // 0x0002 the result is 0x0003. A mask of 0xFFFF replaces the whole set, a mask of 0 just adds.
    // Bits outside mask are set too.
    rec->fsEvents = static_cast<USHORT>((rec->fsEvents & ~mask) | bits);
  });
}

ULONG NICKDB::NickDBQuerySubscribe(USHORT logonID, USHORT* events) noexcept {
  return OnSubscriber("NickDBQuerySubscribe", logonID, [events](NICKDBSUBSCRIBER* rec) {
    if (events != nullptr) *events = rec->fsEvents;
  });
}

// Gives the holder's logon id. 0 means that there is no lock, but also that hmtxObject could not
// be obtained.
USHORT NICKDB::NickDBIsNickLocked(HNICK nick) noexcept {
  const ObjectLock lock(hmtxObject, "NickDBIsNickLocked");
  if (lock.rc() != 0) return 0;
  const NICKDBLOCK* held = FindLock(nick);
  return held != nullptr ? held->usLogonID : 0;
}

// The common path of changes to an existing nickname. The check, the change and the event happen
// under one hold of hmtxObject, so no client can lock the nickname between the check and the
// change. A caller that has a tag passes it with nick 0; otherwise tag is 0. change receives the
// caller's own lock record or NULL.
template <class Change>
ULONG NICKDB::ChangeLocked(const char* op, USHORT logonID, HNICK nick, HTAG tag, USHORT event,
                           Change change) noexcept {
  const ObjectLock lock(hmtxObject, op);
  if (lock.rc() != 0) return lock.rc();
  // A tag's owner is asked for under the lock, when no other change runs.
  if (tag != 0) nick = NtkGetNickFromTag(tag);
  NICKDBLOCK* held = FindLock(nick);
  // A nickname that nobody has locked may be changed by any logon id; the lock keeps others out
  // but is not required of the caller.
  if (held != nullptr && held->usLogonID != logonID) {
    QL_LOG(4, "%s: nickname %08x is locked by logon id %u", op, static_cast<unsigned>(nick),
           static_cast<unsigned>(held->usLogonID));
    return NICKDB_LOCKED;
  }
  const ULONG rc = change(held);
  // nick was settled before the change, which matters for NickDBDestroyTag: afterwards the tag can
  // no longer be asked for its owner. A change that fails posts nothing.
  if (rc == 0) (void)NickDBNotify(nick, event, logonID);
  return rc;
}

ULONG NICKDB::NickDBCreateNick(USHORT logonID, const NTKTAG* tags, ULONG count,
                               HNICK* nick) noexcept {
  // Does not go through ChangeLocked, since a nickname that is just being made has no lock to
  // respect.
  const ULONG rc = NtkCreateNick(hnfNames, tags, count, nick);
  if (rc == 0) (void)NickDBNotify(*nick, NICKDB_EVENT_CREATE, logonID);
  return rc;
}

ULONG NICKDB::NickDBDestroyNick(USHORT logonID, HNICK nick) noexcept {
  return ChangeLocked("NickDBDestroyNick", logonID, nick, 0, NICKDB_EVENT_DESTROY,
                      [&](NICKDBLOCK* held) {
                        // The caller's own lock goes with the nickname, without an unlock event of
                        // its own. Left in the list, it would name a nickname that no longer
                        // exists.
                        if (held != nullptr) UnlinkLock(held);
                        return NtkDestroyNick(nick);
                      });
}

ULONG NICKDB::NickDBChangeTag(USHORT logonID, HTAG* tag, const NTKTAG* record) noexcept {
  // *tag is read below to find the nickname, so a null pointer goes straight to NtkChangeTag,
  // which supplies the result; there is no lock check and no event on this path.
  if (tag == nullptr) return NtkChangeTag(tag, record);
  return ChangeLocked("NickDBChangeTag", logonID, 0, *tag, NICKDB_EVENT_CHANGE,
                      [&](NICKDBLOCK*) { return NtkChangeTag(tag, record); });
}

ULONG NICKDB::NickDBCreateTag(USHORT logonID, HNICK nick, HTAG* tag,
                              const NTKTAG* record) noexcept {
  return ChangeLocked("NickDBCreateTag", logonID, nick, 0, NICKDB_EVENT_CREATE,
                      [&](NICKDBLOCK*) { return NtkCreateTag(nick, tag, record); });
}

ULONG NICKDB::NickDBDestroyTag(USHORT logonID, HTAG tag) noexcept {
  return ChangeLocked("NickDBDestroyTag", logonID, 0, tag, NICKDB_EVENT_DESTROY,
                      [&](NICKDBLOCK*) { return NtkDestroyTag(tag); });
}

ULONG NICKDB::NickDBChangeNick(USHORT logonID, HNICK nick, const char* dump) noexcept {
  // The lock is checked before the dump is read: a nickname another client
  // holds is refused as locked, whatever the dump says.
  return ChangeLocked("NickDBChangeNick", logonID, nick, 0, NICKDB_EVENT_CHANGE, [&](NICKDBLOCK*) {
    NTKTAG records[NTK_TAGS_MAX];
    ULONG count = 0;
    // The dump is read completely before the store is called, so a bad entry at its end leaves the
    // nickname as it was.
    const ULONG rc = ReadDump("NickDBChangeNick", dump, records, &count);
    if (rc != 0) return rc;
    // The dump's first entry stands for the first tag, which stays.
    return NtkReplaceTags(nick, records + 1, count - 1);
  });
}

// Builds the form that ReadDump takes: one byte with the number of tags, then "name.value\n" for
// each, then a zero byte. The block comes from MemAllocMem and belongs to the caller; NULL means
// that the nickname could not be queried or memory ran out.
char* NICKDB::NickDBDumpNick(HNICK nick) noexcept {
  NTKTAG records[NTK_TAGS_MAX];
  // Goes in as the room in records and comes back as the number of tags filled in.
  USHORT count = NTK_TAGS_MAX;
  if (NtkQueryNickInfo(nick, records, &count) != 0) return nullptr;
  // The 2 bytes are the count byte and the closing zero; each tag adds 2 more for '.' and the line
  // feed. One tag NICK with the value bob needs 2 + 4 + 3 + 2 = 11 bytes.
  ULONG length = 2;
  for (USHORT i = 0; i < count; ++i) {
    length +=
        static_cast<ULONG>(std::strlen(records[i].szName) + std::strlen(records[i].szValue) + 2);
  }
  auto* dump = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, length));
  if (dump == nullptr) {
    QL_LOG(5, "NickDBDumpNick: no memory for the dump of %08x", static_cast<unsigned>(nick));
    return nullptr;
  }
  char* p = dump;
  // Copies the text without its zero byte and writes the separator there instead, leaving p at the
  // next free byte. The sizes must match those summed above, as nothing here checks the room.
  auto put = [&p](const char* text, char end) {
    const std::size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    p += n;
    *p++ = end;
  };
  *p++ = static_cast<char>(count);
  for (USHORT i = 0; i < count; ++i) {
    put(records[i].szName, '.');
    put(records[i].szValue, '\n');
  }
  *p = '\0';
  return dump;
}

ULONG NICKDB::NickDBCreateNickFromDump(USHORT logonID, const char* dump, HNICK* nick) noexcept {
  // Cleared first, so that a refused dump leaves 0 and not an old handle.
  if (nick != nullptr) *nick = 0;
  NTKTAG records[NTK_TAGS_MAX];
  ULONG count = 0;
  const ULONG rc = ReadDump("NickDBCreateNickFromDump", dump, records, &count);
  if (rc != 0) return rc;
  // Passes the entries from the first on, unlike NickDBChangeNick, which skips it. The create
  // event is posted by NickDBCreateNick.
  return NickDBCreateNick(logonID, records, count, nick);
}

ULONG NICKDB::ObjUpdate(QLOBJ* source) noexcept { return QLOBJ::ObjUpdate(source); }

ULONG NICKDB::ObjUpdateIndex(INDEX* entry) noexcept { return QLOBJ::ObjUpdateIndex(entry); }

USHORT NICKDB::ObjQueryObjType() const noexcept { return OBJTYPE_NICKDB; }

// Adds copied nicknames to this database's store, for ObjReadFromPipe and ObjMemoryCopy. It works
// one nickname at a time and goes on after a refusal, so 0 does not mean that each one was taken.
// No events are posted, and the tag lengths must have been checked before.
ULONG NICKDB::AddNicks(const std::vector<NTKNICKCOPY>& nicks, const char* op) noexcept {
  NTKTAG records[NTK_TAGS_MAX];
  for (const NTKNICKCOPY& n : nicks) {
    const auto count = static_cast<ULONG>(n.tags.size());
    // The second bound keeps a list longer than NTK_TAGS_MAX from running past records; the
    // nickname is then left out below and not cut short.
    for (ULONG i = 0; i < count && i < NTK_TAGS_MAX; ++i) {
      FillTag(&records[i], n.tags[i].strName.data(), n.tags[i].strName.size(),
              n.tags[i].strValue.data(), n.tags[i].strValue.size());
    }
    HNICK nick = 0;
    // The store logs what it refuses (a nickname it holds already).
    if (count <= NTK_TAGS_MAX && NtkCreateNick(hnfNames, records, count, &nick) == 0) {
      (void)NtkSetNickUserLong(nick, n.hNick);
    } else if (count > NTK_TAGS_MAX) {
      QL_LOG(5, "%s: nickname with %u tags, more than %u, left out", op,
             static_cast<unsigned>(count), static_cast<unsigned>(NTK_TAGS_MAX));
    }
  }
  return 0;
}

ULONG NICKDB::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  ULONG rc = QLOBJ::ObjWriteToPipe(pipe, ulMode);
  // A mode other than 0 ends with what the base class wrote, and ObjReadFromPipe stops at the same
  // point. The two tests must stay in step, or the reader would take the following bytes for
  // nicknames.
  if (rc != 0 || ulMode != 0) return rc;
  (void)NickDBLockDatabase(0xFFFFFFFF);
  try {
    std::vector<NTKNICKCOPY> nicks;
    rc = NtkCopyNames(hnfNames, &nicks);
    // The count travels as a USHORT: 65535 nicknames fit, while 65536 would be written as 0 and
    // leave the reader out of step with the stream.
    if (rc == 0 && nicks.size() > 0xFFFF) {
      QL_LOG(5, "ObjWriteToPipe (NICKDB): %u nicknames do not fit the count",
             static_cast<unsigned>(nicks.size()));
      rc = ERROR_BUFFER_OVERFLOW;
    }
    ULONG done = 0;
    if (rc == 0) {
      QL_LOG(3, "ObjWriteToPipe (NICKDB): Nbr of nicknames = %d", static_cast<int>(nicks.size()));
      rc = PipeFormWriteUSHORT(pipe, static_cast<USHORT>(nicks.size()), &done);
    }
    // Each nickname is its handle as raw bytes, its number of tags as a USHORT, then name and
    // value in turn. ObjReadFromPipe reads the same sequence, so a change here needs one there.
    // The rc tests in the loops end the writing at the first failure.
    for (std::size_t n = 0; rc == 0 && n < nicks.size(); ++n) {
      const NTKNICKCOPY& nick = nicks[n];
      rc = pipe->PipeWrite(&nick.hNick, sizeof nick.hNick, &done);
      if (rc == 0) {
        QL_LOG(3, "ObjWriteToPipe (NICKDB): Nbr of tags = %d", static_cast<int>(nick.tags.size()));
        rc = PipeFormWriteUSHORT(pipe, static_cast<USHORT>(nick.tags.size()), &done);
      }
      for (std::size_t t = 0; rc == 0 && t < nick.tags.size(); ++t) {
        QL_LOG(3, "ObjWriteToPipe (NICKDB): name  = %s", nick.tags[t].strName.c_str());
        rc = PipeFormWriteLString(pipe, nick.tags[t].strName.c_str());
        if (rc != 0) break;
        QL_LOG(3, "ObjWriteToPipe (NICKDB): value = %s", nick.tags[t].strValue.c_str());
        rc = PipeFormWriteLString(pipe, nick.tags[t].strValue.c_str());
      }
    }
  } catch (const std::bad_alloc&) {
    QL_LOG(5, "ObjWriteToPipe (NICKDB): no memory for the nicknames");
    rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  (void)NickDBUnlockDatabase();
  return rc;
}

namespace {

// One text of the stream; a null string reads as empty.
ULONG ReadText(PIPE* pipe, std::string* text) {
  char* raw = nullptr;
  const ULONG rc = PipeFormReadLString(pipe, &raw);
  // Takes ownership at once, so that the text is freed even if assign throws for lack of memory.
  const MemPtr<char> owned(raw);
  text->assign(raw != nullptr ? raw : "");
  return rc;
}

}  // namespace

ULONG NICKDB::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ULONG rc = QLOBJ::ObjReadFromPipe(pipe, pulMode);
  // Without pulMode the caller cannot learn the mode and no nicknames are read; the base class's
  // result is returned.
  if (rc != 0 || pulMode == nullptr || *pulMode != 0) return rc;
  try {
    // The stream is read whole before the store takes any of it.
    std::vector<NTKNICKCOPY> nicks;
    USHORT nickCount = 0;
    ULONG done = 0;
    rc = PipeFormReadUSHORT(pipe, &nickCount, &done);
    if (rc == 0) QL_LOG(3, "ObjReadFromPipe (NICKDB): Nbr of nicknames = %d", nickCount);
    for (USHORT n = 0; rc == 0 && n < nickCount; ++n) {
      NTKNICKCOPY nick{};
      USHORT tagCount = 0;
      rc = pipe->PipeRead(&nick.hNick, sizeof nick.hNick, &done);
      // A pipe may deliver fewer bytes than asked without an error, and part of a handle is
      // useless, so a short read counts as the end of the stream.
      if (rc == 0 && done != sizeof nick.hNick) rc = ERROR_HANDLE_EOF;
      if (rc == 0) rc = PipeFormReadUSHORT(pipe, &tagCount, &done);
      if (rc != 0) break;
      QL_LOG(3, "ObjReadFromPipe (NICKDB): Nbr of tags = %d", tagCount);
      // Tested before the tags are read: AddNicks takes at most NTK_TAGS_MAX, and an entry without
      // tags is treated as damage, as in ReadDump.
      if (tagCount == 0 || tagCount > NTK_TAGS_MAX) {
        QL_LOG(5, "ObjReadFromPipe (NICKDB): nickname %u of %u has %u tags (1 to %u allowed)",
               n + 1U, static_cast<unsigned>(nickCount), static_cast<unsigned>(tagCount),
               static_cast<unsigned>(NTK_TAGS_MAX));
        rc = tagCount == 0 ? NICKDB_BAD_DUMP : NICKDB_TOO_MANY_TAGS;
        break;
      }
      nick.tags.resize(tagCount);
      for (NTKNICKCOPY::Tag& tag : nick.tags) {
        rc = ReadText(pipe, &tag.strName);
        if (rc != 0) break;
        QL_LOG(3, "ObjReadFromPipe (NICKDB): name  = %s", tag.strName.c_str());
        rc = ReadText(pipe, &tag.strValue);
        if (rc != 0) break;
        QL_LOG(3, "ObjReadFromPipe (NICKDB): value = %s", tag.strValue.c_str());
        // The text comes from outside the store, so it is held to the same limits as a dump before
        // FillTag copies it into fixed fields.
        if (!CheckTag("ObjReadFromPipe (NICKDB)", tag.strName.data(), tag.strName.size(),
                      tag.strValue.data(), tag.strValue.size())) {
          rc = NICKDB_BAD_DUMP;
          break;
        }
      }
      // Also reached after a failure in the tag loop, whose break leaves just that loop. The
      // incomplete nickname does no harm: rc ends the outer loop and the list is dropped below.
      nicks.push_back(std::move(nick));
    }
    if (rc != 0) {
      QL_LOG(5, "ObjReadFromPipe (NICKDB): stream refused, no nickname taken rc=%d",
             static_cast<int>(rc));
      return rc;
    }
    return AddNicks(nicks, "ObjReadFromPipe (NICKDB)");
  } catch (const std::bad_alloc&) {
    QL_LOG(5, "ObjReadFromPipe (NICKDB): no memory for the transfer buffer");
    return ERROR_INVALID_FUNCTION;
  }
}

QLANY* NICKDB::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  QLANY* result = QLOBJ::ObjMemoryCopy(deep, target);
  // If the base class gave no copy, or one of another class, there is no name set to fill and its
  // result is passed on as it is.
  if (result == nullptr || !result->somIsA(NICKDB::ClassObject())) return result;
  auto* copy = static_cast<NICKDB*>(result);
  (void)NickDBLockDatabase(0xFFFFFFFF);
  (void)copy->NickDBLockDatabase(0xFFFFFFFF);
  ULONG rc = 0;
  try {
    std::vector<NTKNICKCOPY> nicks;
    rc = NtkCopyNames(hnfNames, &nicks);
    // Runs on the copy, so the nicknames go into the copy's own hnfNames under new handles.
    // Subscribers and nickname locks are not carried over by this step.
    if (rc == 0) rc = copy->AddNicks(nicks, "ObjMemoryCopy (NICKDB)");
  } catch (const std::bad_alloc&) {
    QL_LOG(5, "ObjMemoryCopy (NICKDB): no memory for the nicknames");
    rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  (void)copy->NickDBUnlockDatabase();
  (void)NickDBUnlockDatabase();
  // A copy made by this call is freed on failure. A target supplied by the caller is left to the
  // caller, who sees the failure as NULL.
  if (rc != 0 && target == nullptr) {
    copy->somFree();
    return nullptr;
  }
  return rc == 0 ? copy : nullptr;
}
