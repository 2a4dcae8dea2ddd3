// QLBASE - base library of the Quillon mail system.
//
// QLOBJ is the base of every object of the mail store that clients show and
// servers keep (folders, index entries, notes and their parts, addresses,
// users, logons, nickname databases). It adds to a list item a place in a
// tree (a parent, not owned, and an ordered child list that the object owns),
// an identity in the store (a handle and a parent handle, each with the
// cookie that stands for it on a pipe), a name and a physical name, the
// session it belongs to, a pipe form that carries that state between client
// and server, commands still to run, event items other threads wait on, an
// extended-information block of named binary items, the bookkeeping of a
// client's view, a modified flag and an open count.
//
// Client and server modules derive their own variants and replace the
// lifecycle and store operations, whose defaults here do next to nothing;
// the mail engine's class table decides which variant a process builds when
// it reads an object from a pipe.
//
// Destroying an object destroys its subtree; an object destroyed on its own
// first leaves its parent's child list. Texts returned by queries are the
// object's own, valid until the next change. Handles never travel on a pipe:
// only cookies do, and a handle is derived from its cookie when first asked
// for.
//
// ulSelf names an object across a round trip through a server. Addresses
// are 64 bits here and ulSelf is 32 bits on the wire, so in a client process
// each object gets a 32-bit identity from the object model's live-object
// table at construction (ObjModelBindIdentity), and a value read from a pipe
// is kept only if it names a live QLOBJ of this process; a forged or stale
// value becomes 0. A server keeps the client's value as it came.
//
// No locks: one object tree must not be changed from two threads at once.
// Other threads wait for an object through its event items.
#ifndef QLBASE_MAIL_QLOBJ_H_
#define QLBASE_MAIL_QLOBJ_H_

#include "qlbase/core/mem.h"
#include "qlbase/object/list.h"
#include "qlbase/object/listitem.h"
#include "qlbase/object/ptr.h"
#include "qlbase/platform/msgqueue.h"

class INDEX;
class SESSION;

inline constexpr ULONG ERROR_OBJ_READONLY = 0xE0000301;  // the object (or an ancestor) is readonly
// A child that the tree cannot take: the object itself or one of its
// ancestors, or a child still linked under a parent. Beside the list codes
// of ERROR_LIST_NO_ITEM and its neighbours, which the child operations also
// return.
inline constexpr ULONG ERROR_OBJ_INVALID_CHILD = 0xE00000C3;

// Command bits of ulNextCmd; ObjProcessNextCmd runs them in the order Create,
// Save, Send, Close. Other bits are carried without interpretation.
inline constexpr ULONG OBJCMD_CLOSE = 0x00000010;
inline constexpr ULONG OBJCMD_CREATE = 0x00000020;
inline constexpr ULONG OBJCMD_SAVE = 0x00000080;
inline constexpr ULONG OBJCMD_SEND = 0x00000800;
// Pending command bit of ulPendingCmd: only cleared and logged.
inline constexpr ULONG OBJCMD_PRINT = 0x00001000;

// Extended-information block: a ULONG total (host byte order) of the bytes
// of items that follow, then the items packed without padding: 8 identifier
// bytes, a ULONG data length n, n data bytes. One Mem block of total + 4
// bytes. An item is addressed by its first byte.
inline constexpr ULONG EXTINFO_ID_SIZE = 8;
inline constexpr ULONG EXTINFO_ITEM_HEAD = 12;  // identifier and length
inline constexpr ULONG EXTINFO_TOTAL_SIZE = 4;

class QLBASE_EXPORT QLOBJ : public LISTITEM {
  QL_CLASS(QLOBJ, M_QLANY)

  // --- Tree. The child operations pass on the codes of the list
  // operations; a child whose link failed keeps its parent, and the rest of
  // the array is still processed. Results are those of the last child.
  // The insert and append operations refuse (ERROR_OBJ_INVALID_CHILD,
  // severity 5, the child left as it was and still the caller's) the
  // object itself, an ancestor of it, and a child still linked under a
  // parent: a tree that holds itself is destroyed without end, and a child
  // linked twice orphans its later siblings. A child removed with
  // ObjRemoveChild is free again, although it still names its parent.

  // Sets the parent and takes over the parent handle and cookie: an index
  // entry takes the parent's own handle, anything else the parent's parent
  // handle. With no cookie found the handle becomes the session's root
  // handle (severity 4). Always 0.
  virtual ULONG ObjSetParent(QLOBJ* parent) noexcept;
  virtual QLOBJ* ObjQueryParent() const noexcept;
  // Each child in turn goes to the head, so the array ends up reversed.
  virtual ULONG ObjInsertChild(ULONG count, QLOBJ* const* children) noexcept;
  virtual ULONG ObjInsertChildAt(USHORT position, LISTITEM* reference, ULONG count,
                                 QLOBJ* const* children) noexcept;
  virtual ULONG ObjAppendChild(ULONG count, QLOBJ* const* children) noexcept;
  // Unlinks and destroys each child.
  virtual ULONG ObjDeleteChild(ULONG count, QLOBJ* const* children) noexcept;
  virtual ULONG ObjDeleteAllChildren() noexcept;
  // Unlinks each child, which the caller then owns; the child keeps its
  // parent pointer.
  virtual ULONG ObjRemoveChild(ULONG count, QLOBJ* const* children) noexcept;
  virtual QLOBJ* ObjQueryFirstChild() const noexcept;
  virtual QLOBJ* ObjQueryLastChild() const noexcept;
  virtual QLOBJ* ObjQueryNextChild(const QLOBJ* child) const noexcept;
  virtual QLOBJ* ObjQueryPreviousChild(const QLOBJ* child) const noexcept;
  // Neighbours in whatever list the object is linked into.
  virtual LISTITEM* ObjQueryNextSibling() const noexcept;
  virtual LISTITEM* ObjQueryPreviousSibling() const noexcept;
  virtual ULONG ObjQueryChildCount() const noexcept;

  // An index entry for the object; the base makes none (NULL).
  virtual INDEX* ObjCreateIndex() noexcept;

  // --- Session, handles, cookies and names.
  // Returns the previous session; the session is not owned.
  virtual SESSION* ObjSetSession(SESSION* session) noexcept;
  virtual SESSION* ObjQuerySession() const noexcept;
  // Sets the handle and the cookie that stands for it. Always 0.
  virtual ULONG ObjSetHandle(ULONG handle) noexcept;
  // With no handle but a cookie, first derives the handle from the cookie
  // and keeps it.
  virtual ULONG ObjQueryHandle() noexcept;
  virtual ULONG ObjSetParentHandle(ULONG handle) noexcept;
  virtual ULONG ObjQueryParentHandle() noexcept;
  // Sets the cookie only; a handle already known stays. Always 0.
  virtual ULONG ObjSetHandleCookie(ULONG cookie) noexcept;
  virtual ULONG ObjQueryHandleCookie() const noexcept;
  virtual ULONG ObjSetParentHandleCookie(ULONG cookie) noexcept;
  virtual ULONG ObjQueryParentHandleCookie() const noexcept;
  // The first child from the head with that handle cookie, or NULL.
  virtual QLOBJ* ObjQueryChildFromHandleCookie(ULONG cookie) const noexcept;
  // Keeps a copy (NULL stays NULL); 0, or ERROR_NOT_ENOUGH_MEMORY with the
  // old name kept.
  virtual ULONG ObjSetName(const char* name) noexcept;
  virtual const char* ObjQueryName() const noexcept;

  // --- Commands.
  virtual ULONG ObjSetNextCmd(ULONG commands) noexcept;
  virtual ULONG ObjQueryNextCmd() const noexcept;
  // Runs the first of Create, Save, Send, Close that is set (its bit is
  // cleared before its server operation runs, whose result is not passed
  // on) and returns the bits that remain.
  virtual ULONG ObjProcessNextCmd() noexcept;
  virtual ULONG ObjSetPendingCmd(ULONG commands) noexcept;
  virtual ULONG ObjQueryPendingCmd() const noexcept;
  virtual ULONG ObjSetPendingParam(ULONG param) noexcept;
  virtual ULONG ObjQueryPendingParam() const noexcept;
  // Clears the Print bit if set; returns the bits that remain.
  virtual ULONG ObjProcessPendingCmd() noexcept;

  // --- Event items: PTRs holding an event semaphore, kept in creation
  // order. Destroying the object destroys the items, not their semaphores.
  // A new item with an unposted semaphore, or NULL (severity 5).
  virtual PTR* ObjCreateEventSem() noexcept;
  // Unlinks the item (the caller then owns it and its semaphore) and posts
  // the semaphore; the post's code.
  virtual ULONG ObjRemoveEventSem(LISTITEM* pEventItem) noexcept;
  // Posts and closes the semaphore, then unlinks and destroys the item;
  // the list's code. 0 for anything that is not a live event item.
  virtual ULONG ObjDeleteEventSem(LISTITEM* pEventItem) noexcept;
  // The event items; an empty list is made at the first ask (NULL only
  // when memory ran out).
  virtual LIST* ObjQueryEventSemList() const noexcept;
  // The wait's code; 0 at once for an item that is gone (its event counts
  // as having happened), also when it goes while this thread looks at it.
  virtual ULONG ObjWaitEventSem(LISTITEM* pEventItem, ULONG timeout) noexcept;

  // --- Views. The view object is owned; the view pointer is not. The
  // setters return the previous value, which the object no longer owns.
  virtual ULONG ObjCreateView(void* arg) noexcept;
  virtual SOMClass* ObjQueryViewClass() noexcept;
  virtual SOMObject* ObjSetViewObj(SOMObject* view) noexcept;
  virtual SOMObject* ObjQueryViewObj() const noexcept;
  virtual HWND ObjSetViewHwnd(HWND hwnd) noexcept;
  virtual HWND ObjQueryViewHwnd() const noexcept;
  virtual void* ObjSetViewPtr(void* ptr) noexcept;
  virtual void* ObjQueryViewPtr() const noexcept;

  // --- Modified flag, open count, updates.
  // TRUE if stored; FALSE (severity 4) for TRUE on a readonly object.
  virtual BOOL ObjSetModified(BOOL modified) noexcept;
  virtual BOOL ObjQueryModified() const noexcept;
  // Stored as given, negative too; returns the previous count.
  virtual LONG ObjSetOpenCount(LONG count) noexcept;
  // Never below 0 (severity 4); returns the new count.
  virtual LONG ObjAdjustOpenCount(LONG delta) noexcept;
  virtual LONG ObjQueryOpenCount() const noexcept;
  // Takes over the source's readonly flag, name, handle, cookie and its
  // extended-information block itself (the source is left with none).
  virtual ULONG ObjUpdate(QLOBJ* source) noexcept;
  // Writes the object's name, readonly flag, handles and cookies (as
  // stored) into the index entry.
  virtual ULONG ObjUpdateIndex(INDEX* entry) noexcept;
  virtual QLOBJ* ObjQueryDefaultFolder(void* arg) noexcept;

  // --- Lifecycle. Requests, their success and failure notifications and
  // the server side. Client and server variants replace them; the
  // arguments mean what those modules make them mean and the defaults
  // ignore them. Refusals of a readonly object are logged (severity 4).
  virtual ULONG ObjOpen(void* arg1, void* arg2, void* arg3) noexcept;
  virtual ULONG ObjOpenOK() noexcept;
  virtual ULONG ObjOpenFailed(ULONG rc) noexcept;
  virtual ULONG ObjClose(void* arg1, void* arg2, void* arg3) noexcept;
  virtual ULONG ObjCloseOK() noexcept;
  virtual ULONG ObjCloseFailed(ULONG rc) noexcept;
  virtual ULONG ObjCreate(void* arg) noexcept;
  virtual ULONG ObjCreateOK() noexcept;
  virtual ULONG ObjCreateFailed(ULONG rc) noexcept;
  virtual ULONG ObjDelete(void* arg) noexcept;
  virtual ULONG ObjDeleteOK() noexcept;
  virtual ULONG ObjDeleteFailed(ULONG rc) noexcept;
  // ERROR_OBJ_READONLY when ObjQueryReadonly gives exactly 1.
  virtual ULONG ObjSave(void* arg) noexcept;
  virtual ULONG ObjSaveOK() noexcept;
  virtual ULONG ObjSaveFailed(ULONG rc) noexcept;
  virtual ULONG ObjCopy(void* arg1, void* arg2, void* arg3, void* arg4) noexcept;
  virtual ULONG ObjCopyOK() noexcept;
  virtual ULONG ObjCopyFailed(ULONG rc) noexcept;
  virtual ULONG ObjMove(void* arg1, void* arg2, void* arg3) noexcept;
  virtual ULONG ObjMoveOK() noexcept;
  virtual ULONG ObjMoveFailed(ULONG rc) noexcept;
  // Sets the name from newName.
  virtual ULONG ObjRename(void* arg, const char* newName) noexcept;
  virtual ULONG ObjRenameOK() noexcept;
  virtual ULONG ObjRenameFailed(ULONG rc) noexcept;
  // Destroys the object: the caller's pointer is dead afterwards.
  virtual ULONG ObjRemove() noexcept;
  virtual ULONG ObjSend() noexcept;
  virtual ULONG ObjSendOK() noexcept;
  virtual ULONG ObjSendFailed(ULONG rc) noexcept;
  // ObjServerReadExtInfo's result.
  virtual ULONG ObjServerOpen() noexcept;
  // ObjServerClose of every child, from the head; 0.
  virtual ULONG ObjServerClose() noexcept;
  // 1: the base creates nothing in a store.
  virtual ULONG ObjServerCreate() noexcept;
  // ERROR_OBJ_READONLY when ObjQueryReadonly gives exactly 1.
  virtual ULONG ObjServerDelete() noexcept;
  // ERROR_OBJ_READONLY when ObjQueryReadonly gives exactly 1; else clears
  // the modified flag.
  virtual ULONG ObjServerSave() noexcept;
  virtual ULONG ObjServerCopy(void* arg1, void* arg2) noexcept;
  // ERROR_OBJ_READONLY for any readonly value other than 0.
  virtual ULONG ObjServerMove(void* arg) noexcept;
  virtual ULONG ObjServerRename(void* arg) noexcept;
  virtual ULONG ObjServerRemove() noexcept;
  virtual ULONG ObjServerSend() noexcept;
  virtual ULONG ObjViewLockUpdate(void* arg) noexcept;

  // --- Extended information.
  // Replaces any items with the identifier by a new last item and returns
  // its address; NULL (severity 5) if memory ran out, the old block intact.
  virtual BYTE* ObjAddExtInfoItem(const void* id, ULONG length, const void* data) noexcept;
  // 0 if items were removed, 1 if none was (or there is no block). The
  // block keeps its allocation.
  virtual ULONG ObjDeleteExtInfoItem(const void* id) noexcept;
  virtual BYTE* ObjFindExtInfoItem(const void* id) const noexcept;
  virtual ULONG ObjServerReadExtInfo() noexcept;
  virtual ULONG ObjServerWriteExtInfo() noexcept;
  // Takes the block (a Mem block or NULL); returns the previous one, which
  // the caller then owns.
  virtual BYTE* ObjSetExtInfo(BYTE* block) noexcept;
  // Still owned by the object.
  virtual BYTE* ObjQueryExtInfo() const noexcept;

  // Raw accessors: no copy, no free. The physical name given to the setter
  // is a Mem text the object owns from then on.
  virtual ULONG _get_ulSelf() const noexcept;
  virtual void _set_ulSelf(ULONG self) noexcept;
  virtual const char* _get_pszPhysicalName() const noexcept;
  virtual void _set_pszPhysicalName(char* name) noexcept;

  // A new copy is marked modified and has no handle; a target keeps its
  // handle and gets the handle cookie. A deep copy appends copies of the
  // children. NULL if no copy could be made.
  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  // Write mode 1 leaves the name out. Children do not travel.
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  // Stores the writer's mode in *pulMode. A block whose items do not add
  // up to its total gives ERROR_INVALID_DATA (severity 5), keeping the
  // items read whole; what was read before a failure stays in the object.
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;
  // The object's flag, else its nearest ancestor's.
  BOOL ObjQueryReadonly() const noexcept override;
  void somDumpSelf(LONG level) noexcept override;
  void somDumpSelfInt(LONG level) noexcept override;

 protected:
  QLOBJ() noexcept;
  ~QLOBJ() override;

 private:
  // Links each child with link (a list operation) and makes this object its
  // parent; the code of the last link. function names the caller in the
  // refusal's log line.
  template <class Link>
  ULONG LinkChildren(const char* function, ULONG count, QLOBJ* const* children,
                     Link link) noexcept {
    ULONG rc = 0;
    for (ULONG i = 0; i < count; ++i) {
      if (ChildList() == nullptr) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
      } else if ((rc = CheckNewChild(function, children[i])) == 0) {
        rc = link(children[i]);
      }
      if (rc == 0) (void)children[i]->ObjSetParent(this);
    }
    return rc;
  }
  // 0 when child may be linked under this object; ERROR_OBJ_INVALID_CHILD
  // (logged) when not. NULL passes: the list operation refuses it.
  ULONG CheckNewChild(const char* function, const QLOBJ* child) const noexcept;
  // The parent under whose child list object is really linked, or NULL.
  static QLOBJ* LinkedParent(const QLOBJ* object) noexcept;
  // The child and event lists are made when first needed: most objects of
  // a note (its addresses, its leaf parts) never have children or events,
  // and two lists each would be most of their allocations. NULL (logged)
  // if memory ran out.
  LIST* ChildList() noexcept;
  LIST* EventList() const noexcept;
  ULONG ReadExtInfo(PIPE* pipe) noexcept;

  ULONG ulSelf = 0;                // identity across a round trip; 0 outside a client
  MemPtr<char> pszPhysicalName;    // owned; NULL if none
  SESSION* pSession = nullptr;     // not owned
  ULONG ulHandle = 0;              // handle in the store; 0 = not known
  ULONG ulHandleCookie = 0;        // its cookie; 0 = none
  QLOBJ* pObjParent = nullptr;     // not owned; NULL for a root
  ULONG ulParentHandle = 0;        // handle of the containing store object
  ULONG ulParentHandleCookie = 0;  // its cookie; 0 = none
  ObjPtr<LIST> pChildList;         // owned; the children in order; NULL until the first
  BOOL bModified = FALSE;          // changes not yet saved
  LONG lOpenCount = 0;             // times open; never taken below 0
  MemPtr<char> pszName;            // owned; NULL if none
  ULONG ulNextCmd = 0;             // commands a server still has to run
  ULONG ulPendingCmd = 0;          // pending commands
  ULONG ulPendingParam = 0;        // parameter of the pending command
  mutable ObjPtr<LIST> pEventSemList;  // owned; the event items; NULL until the first
  MemPtr<BYTE> pExtInfo;           // owned; NULL if none
  ObjPtr<SOMObject> pObjView;      // owned; NULL if none
  HWND hwndView = 0;               // the view's window
  void* pViewPtr = nullptr;        // not owned; the view's private data
};

QL_DECLARE_NEWCLASS(QLOBJ);

#endif  // QLBASE_MAIL_QLOBJ_H_
