// QLBASE - base library of the Quillon mail system.
#include "qlbase/mail/qlobj.h"

#include <cstdint>
#include <cstring>

#include "qlbase/core/log.h"
#include "qlbase/mail/index.h"
#include "qlbase/object/ptr.h"
#include "qlbase/object/startup.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"
#include "qlbase/platform/task.h"
#include "qlbase/session/session.h"
#include "qlbase/util/sem.h"
#include "qlbase/util/utilsys.h"

// Implements the common base of the mail objects: a tree node that owns its children, event items,
// view and packed block of extended information. Children are linked through a list created on
// demand, and each object also keeps a parent pointer with the parent's handle. Handles and
// cookies are two forms of one reference, converted into each other when needed. Callers leave
// command bits on an object, and the process methods take them off one per call. The pipe methods
// must read and write the fields in the same order. Many operations merely return a default
// result.
QL_DEFINE_CLASS(QLOBJ, LISTITEM, M_QLANY, 1, 0)
QL_BIND_CLASS(QLOBJ);

namespace {

// Extended-information blocks are packed, so every ULONG in them is read
// and written byte by byte.
inline ULONG LoadUlong(const BYTE* p) noexcept {
  // The copy through memcpy is needed because an item may have data of any length, so the length
  // field of the next one can start at any address.
  ULONG v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreUlong(BYTE* p, ULONG v) noexcept { std::memcpy(p, &v, sizeof v); }

// The bytes of items in a block that really hold whole items: a block handed
// in from outside may announce more than its items cover.
ULONG ExtInfoExtent(const BYTE* block) noexcept {
  if (block == nullptr) return 0;
  // The total counts the bytes of the items without itself, so positions start at 0 right behind
  // it.
  const ULONG total = LoadUlong(block);
  ULONG pos = 0;
  // pos stays at or below total, so neither subtraction can wrap. Example with item heads of H
  // bytes, a total of 2H + 10 and a first item with 6 data bytes: pos moves to H + 6 and H + 4
  // bytes remain. A second item that claims 5 data bytes ends the walk, and H + 6 is returned.
  while (total - pos >= EXTINFO_ITEM_HEAD) {
    const ULONG n = LoadUlong(block + EXTINFO_TOTAL_SIZE + pos + EXTINFO_ID_SIZE);
    if (n > total - pos - EXTINFO_ITEM_HEAD) break;
    pos += EXTINFO_ITEM_HEAD + n;
  }
  return pos;
}

// Calls fn(offset, item, n) for each whole item of the block, in order,
// until fn returns false.
template <class Fn>
void ForEachExtInfoItem(BYTE* block, Fn fn) noexcept {
  // The extent is taken once, before the first call, so fn must leave the block in place. The
  // offset handed to fn counts from the first item, not from the start of the block.
  const ULONG extent = ExtInfoExtent(block);
  for (ULONG pos = 0; pos < extent;) {
    BYTE* item = block + EXTINFO_TOTAL_SIZE + pos;
    const ULONG n = LoadUlong(item + EXTINFO_ID_SIZE);
    if (!fn(pos, item, n)) return;
    pos += EXTINFO_ITEM_HEAD + n;
  }
}

// The type names of the mail object dump; the root class's table differs
// (it names every code, and misspells the address book).
const char* MailTypeName(USHORT type) noexcept {
  switch (type) {
    case OBJTYPE_QLOBJ:
      return "OBJTYPE_QLOBJ";
    case OBJTYPE_USER:
      return "OBJTYPE_USER";
    case OBJTYPE_LOGON:
      return "OBJTYPE_LOGON";
    case OBJTYPE_INDEX:
      return "OBJTYPE_INDEX";
    case OBJTYPE_FOLDER:
      return "OBJTYPE_FOLDER";
    case OBJTYPE_NPHEADER:
      return "OBJTYPE_NPHEADER";
    case OBJTYPE_NOTE:
      return "OBJTYPE_NOTE";
    case OBJTYPE_NPDATA:
      return "OBJTYPE_NPDATA";
    case OBJTYPE_ADDRBOOK:
      return "OBJTYPE_ADDRBOOK";
    case OBJTYPE_ADDRLIST:
      return "OBJTYPE_ADDRLIST";
    case OBJTYPE_NICKDB:
      return "OBJTYPE_NICKDB";
    // Codes without a case above end here; the result is a constant text in every case and is not
    // to be freed.
    default:
      return "unknown";
  }
}

// The step through uintptr_t widens the value first, as a pointer may have more bits than a ULONG.
inline void* HandleAsPointer(ULONG handle) noexcept {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
}

// Reverses what ObjCreateEventSem stores: the item's pointer value is the semaphore handle itself,
// not an address. The qualified call goes straight to PTR's own version without virtual dispatch.
inline HEV EventOf(const PTR* item) noexcept {
  return static_cast<HEV>(reinterpret_cast<std::uintptr_t>(item->PTR::PtrQueryObject()));
}

// The semaphore of an event item that may be going away on another thread:
// read while its storage cannot be freed, without a virtual call.
BOOL ReadEventOfLiveItem(const LISTITEM* item, HEV* event) noexcept {
  // Carries the result out of the callback, which receives a bare context pointer and captures
  // nothing. The starting values stand when the callback finds no PTR or is not run.
  struct Context {
    HEV event = 0;
    BOOL isItem = FALSE;
  } ctx;
  const BOOL live = ObjModelReadLive(
      item,
      [](const void* p, void* context) {
        auto* c = static_cast<Context*>(context);
        const auto* obj = static_cast<const SOMObject*>(p);
        // The address may by now belong to a live object of another class, so the class is tested
        // before the cast.
        if (obj->somIsA(PTR::ClassObject())) {
          c->isItem = TRUE;
          c->event = EventOf(static_cast<const PTR*>(obj));
        }
      },
      &ctx);
  *event = ctx.event;
  // Being alive is not enough, the object must also be a PTR. In the FALSE case *event is 0.
  return live && ctx.isItem ? TRUE : FALSE;
}

// A released waiter may not have left the semaphore yet when it is closed;
// the platform refuses the close until it has.
constexpr int kCloseRetries = 200;

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

QLOBJ::QLOBJ() noexcept {
  // The identity bound here is of the kind that ObjReadFromPipe looks up again with
  // ObjModelFindIdentity. Without a mail engine ulSelf keeps its initial value.
  if (pClientMailEngine != nullptr) ulSelf = ObjModelBindIdentity(this);
}

// Created at the first need, so an object that never gets children carries no list. NULL means
// that memory ran out; the next call tries again.
LIST* QLOBJ::ChildList() noexcept {
  if (!pChildList) {
    pChildList.reset(ObjNew<LIST>());
    if (!pChildList) {
      QL_LOG(5, "QLOBJ: could not create the child list of object %p", static_cast<void*>(this));
    }
  }
  return pChildList.get();
}

// Same scheme as ChildList, but reachable from const queries, so the field is filled in even on a
// const object.
LIST* QLOBJ::EventList() const noexcept {
  if (!pEventSemList) {
    pEventSemList.reset(ObjNew<LIST>());
    if (!pEventSemList) {
      QL_LOG(5, "QLOBJ: could not create the event list of object %p",
             static_cast<const void*>(this));
    }
  }
  return pEventSemList.get();
}

QLOBJ::~QLOBJ() {
  // Other threads get the processor once per burst of destructions, not
  // once per object: a note with its parts and addresses is one burst.
  (void)ThreadYieldOncePerTick();
  // The view goes first, so that its destructor still finds the children, the name and the parent
  // of this object in place.
  pObjView.reset();
  if (pChildList) {
    // The list stays set while its items go: each child leaves it on its
    // way out.
    (void)pChildList->ListDeleteAllItems();
    pChildList.reset();
  }
  // The parent pointer is not owned and may be left over from an earlier link, so the class test
  // comes before the first call through it.
  if (ObjIsA(pObjParent, QLOBJ::ClassObject())) {
    QLOBJ* self = this;
    // Through the parent's own operations: a variant that replaces them
    // sees the child go. A parent in its own destruction is a QLOBJ again
    // by then.
    for (QLOBJ* c = pObjParent->ObjQueryFirstChild(); c != nullptr;
         c = pObjParent->ObjQueryNextChild(c)) {
      // The walk must stop after the removal, since this object's links no longer lead through the
      // parent's list. An object that was taken out earlier is simply not found, and nothing
      // happens.
      if (c == this) {
        (void)pObjParent->ObjRemoveChild(1, &self);
        break;
      }
    }
  }
  // What follows releases the owned fields. pObjParent and pViewPtr are borrowed and are just
  // cleared.
  pObjParent = nullptr;
  pEventSemList.reset();
  pszName.reset();
  pExtInfo.reset();
  pszPhysicalName.reset();
  pViewPtr = nullptr;
  ulSelf = 0;
}

// ---------------------------------------------------------------------------
// Tree

ULONG QLOBJ::ObjSetParent(QLOBJ* parent) noexcept {
  // Sets the pointer and the handle fields but does not touch the parent's child list; linking is
  // left to the insert and append methods.
  pObjParent = parent;
  if (parent == nullptr) {
    ulParentHandle = 0;
    ulParentHandleCookie = 0;
    return 0;
  }
  // An index entry refers to its parent directly, while other types take over what the parent
  // itself refers to. Under a parent with handle 7 and parent handle 3, an index entry gets 7 and
  // any other object gets 3.
  if (ObjQueryObjType() == OBJTYPE_INDEX) {
    ulParentHandle = parent->ObjQueryHandle();
    ulParentHandleCookie = parent->ObjQueryHandleCookie();
  } else {
    ulParentHandle = parent->ObjQueryParentHandle();
    ulParentHandleCookie = parent->ObjQueryParentHandleCookie();
  }
  // The fallback replaces the handle alone; the cookie stays 0. Without a session the handle taken
  // from the parent is kept.
  if (ulParentHandleCookie == 0) {
    QL_LOG(4,
           "ObjSetParent: no parent handle cookie found set parent handle to rootfolder handle "
           "of the given session");
    if (pSession != nullptr) ulParentHandle = pSession->SessionQueryRootHandle();
  }
  return 0;
}

QLOBJ* QLOBJ::ObjQueryParent() const noexcept { return pObjParent; }

// A removed child keeps its parent pointer and its own links, so neither
// tells alone whether it is still in a list. An item is in one exactly when
// its predecessor points back at it, or, without a predecessor, when it is
// the list's first item. The pointers are only followed to live objects.
QLOBJ* QLOBJ::LinkedParent(const QLOBJ* object) noexcept {
  QLOBJ* parent = object->pObjParent;
  if (!ObjIsA(parent, QLOBJ::ClassObject())) return nullptr;
  const LISTITEM* prev = object->_get_pliPrev();
  if (prev == nullptr) {
    return parent->pChildList && parent->pChildList->ListQueryFirstItem() == object ? parent
                                                                                    : nullptr;
  }
  // A left-over link fails this test: once an object is removed from between P and N, it may still
  // point at P, but P now points at N.
  return ObjIsA(prev, LISTITEM::ClassObject()) && prev->_get_pliNext() == object ? parent : nullptr;
}

ULONG QLOBJ::CheckNewChild(const char* function, const QLOBJ* child) const noexcept {
  if (child == nullptr) return 0;
  // Up through the real links only. Two walkers, one twice as fast, so that
  // a chain already bent into a ring by hand still ends.
  const QLOBJ* slow = this;
  // Trace for an object C under B under A, with A as the new child: fast starts at C, steps to B
  // and then to A while slow steps to B, and the next round finds A and refuses it. Without this
  // check the tree would become a ring, and walks over parents or children would not end.
  for (const QLOBJ* fast = this; fast != nullptr;) {
    if (fast == child) {
      QL_LOG(5, "%s: self=%p, child %p is the object itself or one of its ancestors", function,
             static_cast<const void*>(this), static_cast<const void*>(child));
      return ERROR_OBJ_INVALID_CHILD;
    }
    fast = LinkedParent(fast);
    // Back to the top of the loop, which reports a match or ends at the root. Without this test
    // the second step could jump over the child unseen.
    if (fast == nullptr || fast == child) continue;
    fast = LinkedParent(fast);
    slow = LinkedParent(slow);
    // The walkers meet only in a ring. By then fast has passed every object that can be reached
    // from here, so the child is not among them and the search can stop.
    if (fast != nullptr && fast == slow) break;
  }
  // An item has a single pair of links. Putting a child that is still linked into a second list
  // would overwrite them and break the first list, so it has to be removed from its parent
  // beforehand.
  if (const QLOBJ* parent = LinkedParent(child); parent != nullptr) {
    QL_LOG(5, "%s: self=%p, child %p is already a child of %p", function,
           static_cast<const void*>(this), static_cast<const void*>(child),
           static_cast<const void*>(parent));
    return ERROR_OBJ_INVALID_CHILD;
  }
  return 0;
}

ULONG QLOBJ::ObjInsertChild(ULONG count, QLOBJ* const* children) noexcept {
  // The lambda uses pChildList without a check, so the list must exist by the time LinkChildren
  // calls it. The same holds for the two methods below.
  return LinkChildren("ObjInsertChild", count, children,
                      [&](QLOBJ* c) { return pChildList->ListInsertItem(c); });
}

ULONG QLOBJ::ObjInsertChildAt(USHORT position, LISTITEM* reference, ULONG count,
                              QLOBJ* const* children) noexcept {
  return LinkChildren("ObjInsertChildAt", count, children, [&](QLOBJ* c) {
    return pChildList->ListInsertItemAt(position, reference, c);
  });
}

ULONG QLOBJ::ObjAppendChild(ULONG count, QLOBJ* const* children) noexcept {
  return LinkChildren("ObjAppendChild", count, children,
                      [&](QLOBJ* c) { return pChildList->ListAppendItem(c); });
}

ULONG QLOBJ::ObjDeleteChild(ULONG count, QLOBJ* const* children) noexcept {
  // Each round replaces the result of the one before, so the caller learns how the last child
  // went. A count of 0 gives 0.
  ULONG rc = 0;
  for (ULONG i = 0; i < count; ++i) {
    // An object that never had children answers as an empty list does.
    LIST* list = ChildList();
    rc = list != nullptr ? list->ListDeleteItem(children[i]) : ERROR_LIST_ITEM_NOT_FOUND;
  }
  return rc;
}

ULONG QLOBJ::ObjDeleteAllChildren() noexcept {
  // Does not create a list just to empty it; without one there is nothing to delete and the result
  // is 0.
  return pChildList ? pChildList->ListDeleteAllItems() : 0;
}

ULONG QLOBJ::ObjRemoveChild(ULONG count, QLOBJ* const* children) noexcept {
  ULONG rc = 0;
  for (ULONG i = 0; i < count; ++i) {
    LIST* list = ChildList();
    // Unlinks the child without freeing it, which is why a child's destructor can call this on the
    // parent with itself as the argument. The result is that of the last child, as in
    // ObjDeleteChild.
    rc = list != nullptr ? list->ListRemoveItem(children[i]) : ERROR_LIST_ITEM_NOT_FOUND;
  }
  return rc;
}

// Only QLOBJs are ever linked into the child list.
QLOBJ* QLOBJ::ObjQueryFirstChild() const noexcept {
  return pChildList ? static_cast<QLOBJ*>(pChildList->ListQueryFirstItem()) : nullptr;
}

QLOBJ* QLOBJ::ObjQueryLastChild() const noexcept {
  return pChildList ? static_cast<QLOBJ*>(pChildList->ListQueryLastItem()) : nullptr;
}

QLOBJ* QLOBJ::ObjQueryNextChild(const QLOBJ* child) const noexcept {
  // Follows the child's own link and does not ask this object whether the child is its own. A loop
  // that may free the child has to fetch the next one first.
  return child != nullptr ? static_cast<QLOBJ*>(child->_get_pliNext()) : nullptr;
}

QLOBJ* QLOBJ::ObjQueryPreviousChild(const QLOBJ* child) const noexcept {
  return child != nullptr ? static_cast<QLOBJ*>(child->_get_pliPrev()) : nullptr;
}

LISTITEM* QLOBJ::ObjQueryNextSibling() const noexcept { return ListItemQueryNext(); }
LISTITEM* QLOBJ::ObjQueryPreviousSibling() const noexcept { return ListItemQueryPrevious(); }

ULONG QLOBJ::ObjQueryChildCount() const noexcept {
  return pChildList ? pChildList->ListQueryItemCount() : 0;
}

INDEX* QLOBJ::ObjCreateIndex() noexcept { return nullptr; }

// ---------------------------------------------------------------------------
// Session, handles, cookies and names

SESSION* QLOBJ::ObjSetSession(SESSION* session) noexcept {
  // The session is borrowed: the old one is handed back and not released here.
  SESSION* previous = pSession;
  pSession = session;
  return previous;
}

SESSION* QLOBJ::ObjQuerySession() const noexcept { return pSession; }

ULONG QLOBJ::ObjSetHandle(ULONG handle) noexcept {
  ulHandle = handle;
  // Setting a handle also overwrites the cookie with one derived from it. Code that has both
  // values must therefore set the cookie last, as ObjUpdate does.
  ulHandleCookie = UtilGetCookieFromHandle(handle, 0);
  return 0;
}

ULONG QLOBJ::ObjQueryHandle() noexcept {
  // A handle of 0 counts as not known yet. It is worked out from the cookie at the first query and
  // then kept, which is why this query is not const.
  if (ulHandle == 0 && ulHandleCookie != 0) ulHandle = UtilGetHandleFromCookie(ulHandleCookie, 0);
  return ulHandle;
}

ULONG QLOBJ::ObjSetParentHandle(ULONG handle) noexcept {
  ulParentHandle = handle;
  ulParentHandleCookie = UtilGetCookieFromHandle(handle, 0);
  return 0;
}

ULONG QLOBJ::ObjQueryParentHandle() noexcept {
  if (ulParentHandle == 0 && ulParentHandleCookie != 0) {
    ulParentHandle = UtilGetHandleFromCookie(ulParentHandleCookie, 0);
  }
  return ulParentHandle;
}

// A handle that is already held stays, and ObjQueryHandle goes on returning it; the cookie is
// turned into a handle just while ulHandle is 0.
ULONG QLOBJ::ObjSetHandleCookie(ULONG cookie) noexcept {
  ulHandleCookie = cookie;
  return 0;
}

ULONG QLOBJ::ObjQueryHandleCookie() const noexcept { return ulHandleCookie; }

ULONG QLOBJ::ObjSetParentHandleCookie(ULONG cookie) noexcept {
  ulParentHandleCookie = cookie;
  return 0;
}

ULONG QLOBJ::ObjQueryParentHandleCookie() const noexcept { return ulParentHandleCookie; }

// Looks at the direct children, not further down. A cookie of 0 finds the first child that has no
// cookie.
QLOBJ* QLOBJ::ObjQueryChildFromHandleCookie(ULONG cookie) const noexcept {
  for (QLOBJ* c = ObjQueryFirstChild(); c != nullptr; c = ObjQueryNextChild(c)) {
    if (c->ObjQueryHandleCookie() == cookie) return c;
  }
  return nullptr;
}

ULONG QLOBJ::ObjSetName(const char* name) noexcept {
  // The copy is made before the old name is released. So the old name survives a shortage of
  // memory, and the object's own name may be passed in. NULL clears the name.
  char* copy = nullptr;
  if (name != nullptr) {
    copy = MemStrDupMem(__FILE__, __LINE__, name);
    if (copy == nullptr) {
      QL_LOG(5, "ObjSetName: no memory for the name of object %p", static_cast<void*>(this));
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  pszName.reset(copy);
  return 0;
}

const char* QLOBJ::ObjQueryName() const noexcept { return pszName.get(); }

// ---------------------------------------------------------------------------
// Commands

ULONG QLOBJ::ObjSetNextCmd(ULONG commands) noexcept {
  // Replaces all the bits. To add a command, the caller has to combine it with the result of
  // ObjQueryNextCmd.
  ulNextCmd = commands;
  return 0;
}

ULONG QLOBJ::ObjQueryNextCmd() const noexcept { return ulNextCmd; }

ULONG QLOBJ::ObjProcessNextCmd() noexcept {
  void* self = static_cast<void*>(this);
  // Takes one command per call, in the fixed order create, save, send, close. With the create and
  // send bits set, the first call creates and the second sends, provided the operations set no
  // bits of their own. The results of the operations are dropped; the caller sees just the bits
  // that are left.
  if ((ulNextCmd & OBJCMD_CREATE) != 0) {
    // Cleared before the operation runs, so a command that the operation sets again is kept and
    // shows up in the returned value.
    ulNextCmd &= ~OBJCMD_CREATE;
    QL_LOG(3, "ObjProcessNextCmd: Create command found, somSelf=%p", self);
    (void)ObjServerCreate();
  } else if ((ulNextCmd & OBJCMD_SAVE) != 0) {
    ulNextCmd &= ~OBJCMD_SAVE;
    QL_LOG(3, "ObjProcessNextCmd: Save command found, somSelf=%p", self);
    (void)ObjServerSave();
  } else if ((ulNextCmd & OBJCMD_SEND) != 0) {
    ulNextCmd &= ~OBJCMD_SEND;
    QL_LOG(3, "ObjProcessNextCmd: Send command found, somSelf=%p", self);
    (void)ObjServerSend();
  } else if ((ulNextCmd & OBJCMD_CLOSE) != 0) {
    ulNextCmd &= ~OBJCMD_CLOSE;
    QL_LOG(3, "ObjProcessNextCmd: Close command found, somSelf=%p", self);
    (void)ObjServerClose();
  } else if (ulNextCmd != 0) {
    // Reached when none of the four known bits is set. These bits stay, so a caller that repeats
    // the call until it returns 0 must not rely on them going away.
    QL_LOG(4, "ObjProcessNextCmd: There are more commands on the stack. somSelf=%p, NextCmd=0x%X",
           self, ulNextCmd);
  }
  return ulNextCmd;
}

ULONG QLOBJ::ObjSetPendingCmd(ULONG commands) noexcept {
  ulPendingCmd = commands;
  return 0;
}

ULONG QLOBJ::ObjQueryPendingCmd() const noexcept { return ulPendingCmd; }

ULONG QLOBJ::ObjSetPendingParam(ULONG param) noexcept {
  ulPendingParam = param;
  return 0;
}

ULONG QLOBJ::ObjQueryPendingParam() const noexcept { return ulPendingParam; }

ULONG QLOBJ::ObjProcessPendingCmd() noexcept {
  void* self = static_cast<void*>(this);
  // Takes off the print bit and reports what remains, for the caller to act on. Other bits are
  // logged and stay set.
  if ((ulPendingCmd & OBJCMD_PRINT) != 0) {
    ulPendingCmd &= ~OBJCMD_PRINT;
    QL_LOG(3, "ObjProcessPendingCmd: Print command found, somSelf=%p", self);
  } else if (ulPendingCmd != 0) {
    QL_LOG(4,
           "ObjProcessPendingCmd: There are more commands on the stack. somSelf=%p, "
           "PendingCmd=0x%X",
           self, ulPendingCmd);
  }
  return ulPendingCmd;
}

// ---------------------------------------------------------------------------
// Event items

PTR* QLOBJ::ObjCreateEventSem() noexcept {
  HEV event = 0;
  const ULONG rc = SemCreateEventSem(nullptr, &event, 0, FALSE);
  if (rc != 0) {
    QL_LOG(5, "ObjCreateEventSem: SemCreateEventSem failed, rc=%d", static_cast<int>(rc));
    return nullptr;
  }
  // The handle itself becomes the item's pointer value, and EventOf turns it back. There is no
  // memory behind that pointer.
  PTR* item = PTR::ClassObject()->PtrCreate(HandleAsPointer(event));
  LIST* events = EventList();
  if (item == nullptr || events == nullptr) {
    QL_LOG(5, "ObjCreateEventSem: could not create event item");
    if (item != nullptr) item->somFree();
    // Nobody could ever wait on it or close it.
    (void)SemCloseEventSem(event);
    return nullptr;
  }
  (void)events->ListAppendItem(item);
  // The event list holds the item from here on. The caller gets a borrowed pointer, to be passed
  // to the wait, remove and delete methods, which check that it is still alive.
  return item;
}

ULONG QLOBJ::ObjRemoveEventSem(LISTITEM* pEventItem) noexcept {
  HEV event = 0;
  // The pointer may be stale if another thread has deleted the item, so it is not followed
  // directly. A missing item counts as success.
  if (!ReadEventOfLiveItem(pEventItem, &event)) {
    QL_LOG(4, "ObjRemoveEventSem: pEventItem is not an object, assume event has already occured");
    return 0;
  }
  // Taken out of the list before the post, so a thread released by the post no longer finds it
  // there. Unlike ObjDeleteEventSem, this method does not close the semaphore.
  if (pEventSemList) (void)pEventSemList->ListRemoveItem(pEventItem);
  const ULONG rc = SemPostEventSem(event);
  if (rc != 0 && rc != ERROR_ALREADY_POSTED) {
    QL_LOG(5, "ObjRemoveEventSem: SemPostEventSem failed, rc=%d", static_cast<int>(rc));
  }
  // ERROR_ALREADY_POSTED is not logged, but it does reach the caller, so a result other than 0
  // need not mean a failure.
  return rc;
}

ULONG QLOBJ::ObjDeleteEventSem(LISTITEM* pEventItem) noexcept {
  HEV event = 0;
  if (!ReadEventOfLiveItem(pEventItem, &event)) return 0;
  // Post first: a thread still waiting is released before the semaphore goes.
  ULONG rc = SemPostEventSem(event);
  if (rc != 0 && rc != ERROR_ALREADY_POSTED) {
    QL_LOG(5, "ObjDeleteEventSem: SemPostEventSem failed, rc=%d", static_cast<int>(rc));
  }
  rc = SemCloseEventSem(event);
  // ERROR_SEM_BUSY is the one result worth another try. With the first attempt above, that makes
  // up to 201 closes with a UtilDelay(1) before each repeat; other errors end the loop at once.
  for (int i = 0; rc == ERROR_SEM_BUSY && i < kCloseRetries; ++i) {
    (void)UtilDelay(1);
    rc = SemCloseEventSem(event);
  }
  if (rc != 0) {
    QL_LOG(5, "ObjDeleteEventSem: SemCloseEventSem failed, rc=%d", static_cast<int>(rc));
  }
  // The item goes last, after its semaphore. Failures of the post and the close are just logged;
  // the caller gets the result of the list.
  return pEventSemList ? pEventSemList->ListDeleteItem(pEventItem) : ERROR_LIST_ITEM_NOT_FOUND;
}

LIST* QLOBJ::ObjQueryEventSemList() const noexcept { return EventList(); }

ULONG QLOBJ::ObjWaitEventSem(LISTITEM* pEventItem, ULONG timeout) noexcept {
  HEV event = 0;
  if (ReadEventOfLiveItem(pEventItem, &event)) {
    // The wait works with the handle read before and does not keep the item alive, so another
    // thread can delete the item in the meantime. The check below sorts out that case.
    const ULONG rc = SemWaitEventSem(event, timeout);
    // Deleted while this thread was on its way to the wait: the item was
    // posted before its semaphore was closed.
    if (rc != ERROR_INVALID_HANDLE || ObjModelIsLive(pEventItem)) return rc;
  }
  QL_LOG(4, "ObjWaitEventSem: pEventItem is not an object, assume event has already occured");
  return 0;
}

// ---------------------------------------------------------------------------
// Views

ULONG QLOBJ::ObjCreateView(void* /*arg*/) noexcept { return 0; }
SOMClass* QLOBJ::ObjQueryViewClass() noexcept { return nullptr; }

SOMObject* QLOBJ::ObjSetViewObj(SOMObject* view) noexcept {
  // release gives the old view to the caller without destroying it, and the caller then owns it.
  // The new view belongs to this object and goes with it in the destructor.
  SOMObject* previous = pObjView.release();
  pObjView.reset(view);
  return previous;
}

SOMObject* QLOBJ::ObjQueryViewObj() const noexcept { return pObjView.get(); }

HWND QLOBJ::ObjSetViewHwnd(HWND hwnd) noexcept {
  const HWND previous = hwndView;
  hwndView = hwnd;
  return previous;
}

HWND QLOBJ::ObjQueryViewHwnd() const noexcept { return hwndView; }

// Unlike the view object, this pointer is not owned; the destructor clears it without freeing
// anything.
void* QLOBJ::ObjSetViewPtr(void* ptr) noexcept {
  void* previous = pViewPtr;
  pViewPtr = ptr;
  return previous;
}

void* QLOBJ::ObjQueryViewPtr() const noexcept { return pViewPtr; }

// ---------------------------------------------------------------------------
// Modified flag, open count, updates

BOOL QLOBJ::ObjSetModified(BOOL modified) noexcept {
  // Clearing the flag is possible on any object. Setting it needs an object that is not read-only,
  // and ObjQueryReadonly also counts the parents.
  if (modified == FALSE || ObjQueryReadonly() == 0) {
    bModified = modified;
    return TRUE;
  }
  QL_LOG(4, "ObjSetModified: object %p is readonly", static_cast<void*>(this));
  return FALSE;
}

BOOL QLOBJ::ObjQueryModified() const noexcept { return bModified; }

LONG QLOBJ::ObjSetOpenCount(LONG count) noexcept {
  // The count is stored as given, without the limits that ObjAdjustOpenCount keeps.
  const LONG previous = lOpenCount;
  lOpenCount = count;
  return previous;
}

LONG QLOBJ::ObjAdjustOpenCount(LONG delta) noexcept {
  // In 64 bits: a count near the limits must not wrap into a wrong sign.
  std::int64_t count = static_cast<std::int64_t>(lOpenCount) + delta;
  // Examples: a count of 1 with a delta of -3 gives -2 and is raised to 0 with a log line;
  // INT32_MAX with a delta of 1 is held at INT32_MAX without one.
  if (count < 0) {
    count = 0;
    QL_LOG(4, "ObjAdjustOpenCount: open count cannot be decreased below zero");
  } else if (count > INT32_MAX) {
    count = INT32_MAX;
  }
  lOpenCount = static_cast<LONG>(count);
  return lOpenCount;
}

LONG QLOBJ::ObjQueryOpenCount() const noexcept { return lOpenCount; }

// The handle is set before the cookie because ObjSetHandle puts a derived cookie in its place. The
// read-only flag taken over is the one the source reports, which may come from one of its parents.
ULONG QLOBJ::ObjUpdate(QLOBJ* source) noexcept {
  // Taking over its own block would first release it.
  if (source == nullptr || source == this) return 0;
  (void)ObjSetReadonly(source->ObjQueryReadonly());
  (void)ObjSetName(source->ObjQueryName());
  (void)ObjSetHandle(source->ObjQueryHandle());
  (void)ObjSetHandleCookie(source->ObjQueryHandleCookie());
  // The block moves over instead of being copied: the source is left without one, and this
  // object's old block is freed. If the source had none, this object has none afterwards either.
  pExtInfo.reset(source->ObjSetExtInfo(nullptr));
  return 0;
}

// Hands over the fields as they stand, without resolving a cookie first, so the handle passed on
// may be 0 beside a valid cookie. Each handle goes before its cookie, since setting a handle also
// sets the cookie.
ULONG QLOBJ::ObjUpdateIndex(INDEX* entry) noexcept {
  if (entry == nullptr) return 0;
  (void)entry->ObjSetName(pszName.get());
  (void)entry->ObjSetReadonly(ObjQueryReadonly());
  (void)entry->ObjSetHandle(ulHandle);
  (void)entry->ObjSetHandleCookie(ulHandleCookie);
  (void)entry->ObjSetParentHandle(ulParentHandle);
  (void)entry->ObjSetParentHandleCookie(ulParentHandleCookie);
  return 0;
}

QLOBJ* QLOBJ::ObjQueryDefaultFolder(void* /*arg*/) noexcept { return nullptr; }

// ---------------------------------------------------------------------------
// Lifecycle defaults

ULONG QLOBJ::ObjOpen(void*, void*, void*) noexcept { return 0; }
ULONG QLOBJ::ObjOpenOK() noexcept { return 0; }
ULONG QLOBJ::ObjOpenFailed(ULONG) noexcept { return 0; }
ULONG QLOBJ::ObjClose(void*, void*, void*) noexcept { return 0; }
ULONG QLOBJ::ObjCloseOK() noexcept { return 0; }
ULONG QLOBJ::ObjCloseFailed(ULONG) noexcept { return 0; }
ULONG QLOBJ::ObjCreate(void*) noexcept { return 0; }
ULONG QLOBJ::ObjCreateOK() noexcept { return 0; }
ULONG QLOBJ::ObjCreateFailed(ULONG) noexcept { return 0; }
ULONG QLOBJ::ObjDelete(void*) noexcept { return 0; }
ULONG QLOBJ::ObjDeleteOK() noexcept { return 0; }
ULONG QLOBJ::ObjDeleteFailed(ULONG) noexcept { return 0; }

ULONG QLOBJ::ObjSave(void*) noexcept {
  // The value 1 refuses the save here, while ObjServerMove refuses any value other than 0.
  if (ObjQueryReadonly() != 1) return 0;
  QL_LOG(4, "ObjSave: object %p is readonly", static_cast<void*>(this));
  return ERROR_OBJ_READONLY;
}

ULONG QLOBJ::ObjSaveOK() noexcept { return 0; }
ULONG QLOBJ::ObjSaveFailed(ULONG) noexcept { return 0; }
ULONG QLOBJ::ObjCopy(void*, void*, void*, void*) noexcept { return 0; }
ULONG QLOBJ::ObjCopyOK() noexcept { return 0; }
ULONG QLOBJ::ObjCopyFailed(ULONG) noexcept { return 0; }
ULONG QLOBJ::ObjMove(void*, void*, void*) noexcept { return 0; }
ULONG QLOBJ::ObjMoveOK() noexcept { return 0; }
ULONG QLOBJ::ObjMoveFailed(ULONG) noexcept { return 0; }
// Changes the name held in memory. The one failure possible here is the shortage of memory that
// ObjSetName reports.
ULONG QLOBJ::ObjRename(void*, const char* newName) noexcept { return ObjSetName(newName); }
ULONG QLOBJ::ObjRenameOK() noexcept { return 0; }
ULONG QLOBJ::ObjRenameFailed(ULONG) noexcept { return 0; }

ULONG QLOBJ::ObjRemove() noexcept {
  // The object frees itself, so neither this method nor its caller may touch it afterwards. The
  // destructor takes it out of its parent's list.
  somFree();
  return 0;
}

ULONG QLOBJ::ObjSend() noexcept { return 0; }
ULONG QLOBJ::ObjSendOK() noexcept { return 0; }
ULONG QLOBJ::ObjSendFailed(ULONG) noexcept { return 0; }
ULONG QLOBJ::ObjServerOpen() noexcept { return ObjServerReadExtInfo(); }

ULONG QLOBJ::ObjServerClose() noexcept {
  // Goes down the whole subtree. The link to the next child is read after the close of the current
  // one, so closing must not free or unlink a child.
  for (QLOBJ* c = ObjQueryFirstChild(); c != nullptr; c = ObjQueryNextChild(c)) {
    (void)c->ObjServerClose();
  }
  return 0;
}

// The default result is 1, unlike the 0 of the operations around it. ObjProcessNextCmd ignores it.
ULONG QLOBJ::ObjServerCreate() noexcept { return 1; }

ULONG QLOBJ::ObjServerDelete() noexcept {
  if (ObjQueryReadonly() != 1) return 0;
  QL_LOG(4, "ObjServerDelete: object %p is readonly", static_cast<void*>(this));
  return ERROR_OBJ_READONLY;
}

ULONG QLOBJ::ObjServerSave() noexcept {
  // Refused before the modified flag is touched, so a read-only object keeps the flag as it was.
  if (ObjQueryReadonly() == 1) {
    QL_LOG(4, "ObjServerSave: object %p is readonly", static_cast<void*>(this));
    return ERROR_OBJ_READONLY;
  }
  (void)ObjSetModified(FALSE);
  return 0;
}

ULONG QLOBJ::ObjServerCopy(void*, void*) noexcept { return 0; }

ULONG QLOBJ::ObjServerMove(void*) noexcept {
  if (ObjQueryReadonly() == 0) return 0;
  QL_LOG(4, "ObjServerMove: object %p is readonly", static_cast<void*>(this));
  return ERROR_OBJ_READONLY;
}

ULONG QLOBJ::ObjServerRename(void*) noexcept { return 0; }
ULONG QLOBJ::ObjServerRemove() noexcept { return 0; }
ULONG QLOBJ::ObjServerSend() noexcept { return 0; }
ULONG QLOBJ::ObjViewLockUpdate(void*) noexcept { return 0; }

// ---------------------------------------------------------------------------
// Extended information

BYTE* QLOBJ::ObjAddExtInfoItem(const void* id, ULONG length, const void* data) noexcept {
  // The new block is built beside the old one, without the items it
  // replaces, so the old block stays as it was when memory runs out.
  ULONG kept = 0;
  // First pass, which just measures; the second pass copies with the same test, so both must agree
  // on which items stay. Example with heads of H bytes, items A of 4 and B of 6 data bytes, and a
  // new A of 10: kept becomes H + 6, and the new block holds B, then A, with a total of 2H + 16.
  ForEachExtInfoItem(pExtInfo.get(), [&](ULONG, BYTE* item, ULONG n) {
    if (std::memcmp(item, id, EXTINFO_ID_SIZE) != 0) kept += EXTINFO_ITEM_HEAD + n;
    return true;
  });
  // Added up in 64 bits, because a large length would wrap a ULONG and lead to a block too small
  // for the copies below.
  const std::uint64_t size = std::uint64_t{EXTINFO_TOTAL_SIZE} + kept + EXTINFO_ITEM_HEAD + length;
  BYTE* block = size <= 0xFFFFFFFFU
                    ? static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(size)))
                    : nullptr;
  if (block == nullptr) {
    QL_LOG(5, "ObjAddExtInfoItem: no memory for an item of %u bytes, object %p", length,
           static_cast<void*>(this));
    return nullptr;
  }
  ULONG pos = 0;
  ForEachExtInfoItem(pExtInfo.get(), [&](ULONG, BYTE* item, ULONG n) {
    if (std::memcmp(item, id, EXTINFO_ID_SIZE) != 0) {
      std::memcpy(block + EXTINFO_TOTAL_SIZE + pos, item, EXTINFO_ITEM_HEAD + n);
      pos += EXTINFO_ITEM_HEAD + n;
    }
    return true;
  });
  BYTE* item = block + EXTINFO_TOTAL_SIZE + pos;
  std::memcpy(item, id, EXTINFO_ID_SIZE);
  StoreUlong(item + EXTINFO_ID_SIZE, length);
  if (length != 0) {
    // Without data the item is zeroed, so a caller can reserve the room and fill it through the
    // returned pointer.
    if (data != nullptr) {
      std::memcpy(item + EXTINFO_ITEM_HEAD, data, length);
    } else {
      std::memset(item + EXTINFO_ITEM_HEAD, 0, length);
    }
  }
  // The total leaves out its own field and covers whole items alone; stray bytes after the last
  // whole item of the old block are not taken along.
  StoreUlong(block, pos + EXTINFO_ITEM_HEAD + length);
  // The old block is freed after the last read, so id and data may point into it. The returned
  // pointer leads into the new block and is good until that block is replaced or its items move.
  pExtInfo.reset(block);
  return item;
}

ULONG QLOBJ::ObjDeleteExtInfoItem(const void* id) noexcept {
  BYTE* block = pExtInfo.get();
  if (block == nullptr) return 1;
  const ULONG extent = ExtInfoExtent(block);
  BYTE* items = block + EXTINFO_TOTAL_SIZE;
  ULONG kept = 0;  // bytes of items kept so far, moved down to the start
  bool dropped = false;
  // Closes the gaps in place in one pass. With items A, B and C of 4, 6 and 2 data bytes and heads
  // of H, deleting B moves C from 2H + 10 down to H + 4, and the total goes from 3H + 12 to 2H +
  // 6. Further items with the same id are dropped as well.
  for (ULONG pos = 0; pos < extent;) {
    // Read at pos, which no move has overwritten yet, because kept does not get ahead of pos.
    const ULONG size = EXTINFO_ITEM_HEAD + LoadUlong(items + pos + EXTINFO_ID_SIZE);
    if (std::memcmp(items + pos, id, EXTINFO_ID_SIZE) == 0) {
      dropped = true;
    } else {
      // memmove, because a long item moved down by a short gap overlaps its old place.
      if (kept != pos) std::memmove(items + kept, items + pos, size);
      kept += size;
    }
    pos += size;
  }
  // Nothing has moved in this case, as kept and pos were equal throughout. The result 1 means that
  // no item had this id.
  if (!dropped) return 1;
  // Bytes past the whole items (of a block handed in) follow the kept ones.
  const ULONG total = LoadUlong(block);
  if (total != extent) std::memmove(items + kept, items + extent, total - extent);
  // The allocation keeps its size; only the total shrinks, by the bytes dropped. Pointers to items
  // behind the first dropped one no longer fit.
  StoreUlong(block, total - (extent - kept));
  return 0;
}

BYTE* QLOBJ::ObjFindExtInfoItem(const void* id) const noexcept {
  BYTE* found = nullptr;
  // Stops at the first match. The result points at the head of the item, so its data starts
  // EXTINFO_ITEM_HEAD bytes further on; NULL when no item has the id.
  ForEachExtInfoItem(pExtInfo.get(), [&](ULONG, BYTE* item, ULONG) {
    if (std::memcmp(item, id, EXTINFO_ID_SIZE) != 0) return true;
    found = item;
    return false;
  });
  return found;
}

ULONG QLOBJ::ObjServerReadExtInfo() noexcept { return 0; }
ULONG QLOBJ::ObjServerWriteExtInfo() noexcept { return 0; }

BYTE* QLOBJ::ObjSetExtInfo(BYTE* block) noexcept {
  // The old block passes to the caller, who has to free it, and the new one passes to this object.
  // It must come from the same allocator as the blocks made here, since pExtInfo frees them alike.
  BYTE* previous = pExtInfo.release();
  pExtInfo.reset(block);
  return previous;
}

BYTE* QLOBJ::ObjQueryExtInfo() const noexcept { return pExtInfo.get(); }

// ---------------------------------------------------------------------------
// Accessors

ULONG QLOBJ::_get_ulSelf() const noexcept { return ulSelf; }
void QLOBJ::_set_ulSelf(ULONG self) noexcept { ulSelf = self; }
const char* QLOBJ::_get_pszPhysicalName() const noexcept { return pszPhysicalName.get(); }
// Takes over the pointer without copying the text, so the name must be a heap text that the caller
// no longer frees.
void QLOBJ::_set_pszPhysicalName(char* name) noexcept {
  (void)pszPhysicalName.release();
  pszPhysicalName.reset(name);
}

// ---------------------------------------------------------------------------
// Replaced operations of the bases

QLANY* QLOBJ::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  QLANY* result = LISTITEM::ObjMemoryCopy(deep, target);
  // A target that is no mail object has none of these fields.
  if (result == nullptr || !result->somIsA(QLOBJ::ClassObject())) return result;
  auto* copy = static_cast<QLOBJ*>(result);
  if (copy != this) {
    copy->ulSelf = ulSelf;
    // This class's own name field: a subclass that keeps its name elsewhere
    // copies that itself, and its name must not be overwritten from here.
    (void)copy->QLOBJ::ObjSetName(pszName.get());
    copy->pSession = pSession;
    // A copy made into a new object gets no handle cookie, since it does not yet stand for the
    // stored object of the original. A given target takes the cookie over.
    if (target != nullptr) copy->ulHandleCookie = ulHandleCookie;
    copy->ulParentHandleCookie = ulParentHandleCookie;
    copy->ulNextCmd = ulNextCmd;
    copy->ulPendingCmd = ulPendingCmd;
    copy->ulPendingParam = ulPendingParam;
    if (pExtInfo) {
      // Everything the total announces is copied, including bytes after the last whole item, so
      // the block must really be that long. When memory runs out the copy goes on without these
      // items and the shortage is logged.
      const ULONG size = EXTINFO_TOTAL_SIZE + LoadUlong(pExtInfo.get());
      auto* block = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, size));
      if (block != nullptr) {
        std::memcpy(block, pExtInfo.get(), size);
        copy->pExtInfo.reset(block);
      } else {
        QL_LOG(5, "ObjMemoryCopy: no memory for the extended information of object %p",
               static_cast<void*>(this));
      }
    }
  }
  // A new copy starts as modified, unless it reports itself read-only, in which case
  // ObjSetModified refuses.
  if (target == nullptr) (void)copy->ObjSetModified(TRUE);
  // Copying into itself would append to the list being walked.
  if (deep && copy != this) {
    // The children are copied into new objects and appended after those the target may already
    // have. A child whose copy fails is left out, and the rest go on.
    for (QLOBJ* c = ObjQueryFirstChild(); c != nullptr; c = ObjQueryNextChild(c)) {
      QLANY* childCopy = c->ObjMemoryCopy(deep, nullptr);
      if (childCopy == nullptr) continue;
      auto* child = static_cast<QLOBJ*>(childCopy);
      // On success the copy's child list owns the new child. If it was refused nobody else holds
      // it, so it is freed here.
      if (copy->ObjAppendChild(1, &child) != 0) child->somFree();
    }
  }
  return copy;
}

USHORT QLOBJ::ObjQueryObjType() const noexcept { return OBJTYPE_QLOBJ; }

BOOL QLOBJ::ObjQueryReadonly() const noexcept {
  // The object's own flag wins if set; otherwise the question goes up the parents until one is
  // read-only or there is none left. So a note with its own flag at 0 under a read-only folder
  // reports read-only, and the save and modify checks follow.
  const BOOL own = LISTITEM::ObjQueryReadonly();
  if (own != 0 || pObjParent == nullptr) return own;
  return pObjParent->ObjQueryReadonly();
}

ULONG QLOBJ::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  ULONG rc = LISTITEM::ObjWriteToPipe(pipe, ulMode);
  if (rc != 0) return rc;
  ULONG done = 0;
  // The mode goes out first because the reader needs it to know whether a name follows; mode 1
  // leaves the name out. From here on the order must match ObjReadFromPipe field by field, as
  // nothing in the stream names the fields. Handles are not sent, only their cookies.
  if ((rc = PipeFormWriteULONG(pipe, ulMode, &done)) != 0) return rc;
  if (ulMode != 1 && (rc = PipeFormWriteLString(pipe, pszName.get())) != 0) return rc;
  if ((rc = PipeFormWriteLString(pipe, pszPhysicalName.get())) != 0) return rc;
  if ((rc = PipeFormWriteULONG(pipe, ulHandleCookie, &done)) != 0) return rc;
  if ((rc = PipeFormWriteULONG(pipe, ulParentHandleCookie, &done)) != 0) return rc;
  if ((rc = PipeFormWriteULONG(pipe, ulNextCmd, &done)) != 0) return rc;
  if ((rc = PipeFormWriteULONG(pipe, ulPendingCmd, &done)) != 0) return rc;
  if ((rc = PipeFormWriteULONG(pipe, ulPendingParam, &done)) != 0) return rc;
  if ((rc = PipeFormWriteULONG(pipe, ulSelf, &done)) != 0) return rc;
  // Only whole items go out, so the total written always matches them.
  const ULONG extent = ExtInfoExtent(pExtInfo.get());
  if ((rc = PipeFormWriteULONG(pipe, extent, &done)) != 0) return rc;
  // The id goes out as raw bytes, but the length goes through PipeFormWriteULONG like the other
  // numbers, so the block cannot be written in one piece. The first error ends the walk and stays
  // in rc.
  ForEachExtInfoItem(pExtInfo.get(), [&](ULONG, BYTE* item, ULONG n) {
    rc = pipe->PipeWrite(item, EXTINFO_ID_SIZE, &done);
    if (rc == 0) rc = PipeFormWriteULONG(pipe, n, &done);
    if (rc == 0 && n != 0) rc = pipe->PipeWrite(item + EXTINFO_ITEM_HEAD, n, &done);
    return rc == 0;
  });
  return rc;
}

ULONG QLOBJ::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ULONG rc = LISTITEM::ObjReadFromPipe(pipe, pulMode);
  if (rc != 0) return rc;
  ULONG done = 0;
  ULONG mode = 0;
  if ((rc = PipeFormReadULONG(pipe, &mode, &done)) != 0) return rc;
  if (pulMode != nullptr) *pulMode = mode;
  if (mode != 1) {
    // The old text is lent to the read by address, and whatever pointer comes back is taken again
    // before rc is looked at. An early return between the two would lose the text.
    char* name = pszName.release();
    rc = PipeFormReadLString(pipe, &name);
    pszName.reset(name);
    if (rc != 0) return rc;
  }
  char* physical = pszPhysicalName.release();
  rc = PipeFormReadLString(pipe, &physical);
  pszPhysicalName.reset(physical);
  if (rc != 0) return rc;
  // These reads go straight into the fields, so after a failure the object holds a mix of new and
  // old values.
  if ((rc = PipeFormReadULONG(pipe, &ulHandleCookie, &done)) != 0) return rc;
  if ((rc = PipeFormReadULONG(pipe, &ulParentHandleCookie, &done)) != 0) return rc;
  if ((rc = PipeFormReadULONG(pipe, &ulNextCmd, &done)) != 0) return rc;
  if ((rc = PipeFormReadULONG(pipe, &ulPendingCmd, &done)) != 0) return rc;
  if ((rc = PipeFormReadULONG(pipe, &ulPendingParam, &done)) != 0) return rc;
  if ((rc = PipeFormReadULONG(pipe, &ulSelf, &done)) != 0) return rc;
  // The number came from the stream and may mean nothing in this process. Where a mail engine
  // exists it is kept just if it leads to a live QLOBJ; without an engine it stays as received.
  if (pClientMailEngine != nullptr && !ObjIsA(ObjModelFindIdentity(ulSelf), QLOBJ::ClassObject())) {
    ulSelf = 0;
  }
  return ReadExtInfo(pipe);
}

// The total and the item lengths come from the stream: the block grows with
// the bytes that really arrive, and no item may reach past the total.
ULONG QLOBJ::ReadExtInfo(PIPE* pipe) noexcept {
  ULONG done = 0;
  ULONG total = 0;
  ULONG rc = PipeFormReadULONG(pipe, &total, &done);
  if (rc != 0 || total == 0) return rc;
  // Leaves room for the total field, so that the sizes computed in reserve cannot wrap.
  if (total > 0xFFFFFFFFU - EXTINFO_TOTAL_SIZE) {
    QL_LOG(5, "ObjReadFromPipe: extended information of %u bytes is too large", total);
    return ERROR_INVALID_DATA;
  }
  constexpr ULONG kPiece = 64 * 1024;
  MemPtr<BYTE> block;
  ULONG capacity = 0;  // bytes of items the block has room for
  ULONG have = 0;      // bytes of whole items read
  // Makes room for need bytes of items, growing at least by half.
  auto reserve = [&](ULONG need) -> bool {
    // The test of block matters for reserve(0), which must allocate the total field even though no
    // room for items is asked for.
    if (need <= capacity && block) return true;
    // Example with one item of 200000 bytes and a head of H: the first call asks for H + 65536,
    // the next grows to H + 131072, and the last is cut to the total of H + 200000. Should the sum
    // wrap, it comes out below need and is raised to it.
    ULONG grown = capacity + capacity / 2;
    if (grown < need) grown = need;
    if (grown > total) grown = total;
    void* bigger = MemReallocMem(__FILE__, __LINE__, block.get(), EXTINFO_TOTAL_SIZE + grown);
    // The old block is still held by block in this case, so the items read so far are not lost.
    if (bigger == nullptr) return false;
    (void)block.release();
    // The old pointer was given up just before, because the reallocation has already dealt with it
    // and a plain reset would free it a second time.
    block.reset(static_cast<BYTE*>(bigger));
    capacity = grown;
    return true;
  };
  while (rc == 0 && have < total) {
    // Keeps the subtraction below from wrapping: at least a whole head is known to fit when the
    // item length is compared.
    if (total - have < EXTINFO_ITEM_HEAD) {
      QL_LOG(5, "ObjReadFromPipe: extended information: %u bytes left of %u, too few for an item",
             total - have, total);
      rc = ERROR_INVALID_DATA;
      break;
    }
    BYTE head[EXTINFO_ITEM_HEAD];
    if ((rc = pipe->PipeRead(head, EXTINFO_ID_SIZE, &done)) != 0) break;
    ULONG n = 0;
    if ((rc = PipeFormReadULONG(pipe, &n, &done)) != 0) break;
    if (n > total - have - EXTINFO_ITEM_HEAD) {
      QL_LOG(5,
             "ObjReadFromPipe: extended information item of %u bytes runs past the total of %u "
             "bytes",
             n, total);
      rc = ERROR_INVALID_DATA;
      break;
    }
    StoreUlong(head + EXTINFO_ID_SIZE, n);
    // Reserves the head and at most one piece, so a huge length in the stream costs little memory
    // until its bytes arrive.
    if (!reserve(have + EXTINFO_ITEM_HEAD + (n < kPiece ? n : kPiece))) {
      rc = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    std::memcpy(block.get() + EXTINFO_TOTAL_SIZE + have, head, EXTINFO_ITEM_HEAD);
    ULONG got = 0;  // data bytes of this item read
    while (got < n) {
      const ULONG piece = n - got < kPiece ? n - got : kPiece;
      const ULONG at = have + EXTINFO_ITEM_HEAD + got;
      if (!reserve(at + piece)) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
        break;
      }
      // at is an offset and not a pointer, because reserve may have moved the block.
      if ((rc = pipe->PipeRead(block.get() + EXTINFO_TOTAL_SIZE + at, piece, &done)) != 0) break;
      got += piece;
    }
    if (rc != 0) break;
    // Moves on after the last data byte has arrived. An item that broke off earlier is therefore
    // not counted, though part of it lies in the block.
    have += EXTINFO_ITEM_HEAD + n;
  }
  if (rc == ERROR_NOT_ENOUGH_MEMORY) {
    QL_LOG(5, "ObjReadFromPipe: no memory for extended information of %u bytes", total);
  }
  // A block cut short keeps the items that arrived whole, and says so in
  // its total.
  if (!block && !reserve(0)) return rc != 0 ? rc : ERROR_NOT_ENOUGH_MEMORY;
  StoreUlong(block.get(), have);
  // Replaces the old block after an error too: if the third item breaks off, the object holds the
  // first two and the caller still gets the error.
  pExtInfo = std::move(block);
  return rc;
}

// ---------------------------------------------------------------------------
// Dumps

void QLOBJ::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{ --- %s (%s): %p\n", MailTypeName(ObjQueryObjType()), somGetClassName(),
                   static_cast<void*>(this));
  somDumpSelfInt(level + 1);
  ObjModelDumpLine(level + 1, "{ -- children: (%d)\n", static_cast<int>(ObjQueryChildCount()));
  // Children are indented two levels deeper than their parent, one for the object's own braces and
  // one for the list of children.
  for (QLOBJ* c = ObjQueryFirstChild(); c != nullptr; c = ObjQueryNextChild(c)) {
    c->somDumpSelf(level + 2);
  }
  ObjModelDumpLine(level + 1, "}\n");
  ObjModelDumpLine(level, "}\n");
}

void QLOBJ::somDumpSelfInt(LONG level) noexcept {
  ObjModelDumpLine(level, "//-- QLOBJ instance data:\n");
  ObjModelDumpLine(level, "Name              : '%s'\n", pszName ? pszName.get() : "(null)");
  ObjModelDumpLine(level, "bModified         : %s\n", bModified ? "TRUE" : "FALSE");
  ObjModelDumpLine(level, "bReadonly         : %s\n", ObjQueryReadonly() ? "TRUE" : "FALSE");
  ObjModelDumpLine(level, "lOpenCount        : %d\n", static_cast<int>(lOpenCount));
  // Prints the field and not ObjQueryHandle, so a dump shows a handle still unresolved as it is
  // and does not change the object. The read-only line above does include the parents.
  ObjModelDumpLine(level, "Handle            : %p\n", HandleAsPointer(ulHandle));
  ObjModelDumpLine(level, "HandleCookie      : %p\n", HandleAsPointer(ulHandleCookie));
  ObjModelDumpLine(level, "ParentHandle      : %p\n", HandleAsPointer(ulParentHandle));
  ObjModelDumpLine(level, "ParentHandleCookie: %p\n", HandleAsPointer(ulParentHandleCookie));
  ObjModelDumpLine(level, "pObjParent        : %p\n", static_cast<void*>(pObjParent));
  ObjModelDumpLine(level, "pObjView          : %p\n", static_cast<void*>(pObjView.get()));
  if (pObjView) {
    ObjModelDumpLine(level, "{ --- %s\n", pObjView->somGetClassName());
    pObjView->somDumpSelf(level + 1);
    ObjModelDumpLine(level, "}\n");
  }
}
