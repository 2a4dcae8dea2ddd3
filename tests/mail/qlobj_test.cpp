// QLBASE - base library of the Quillon mail system.
#include "qlbase/mail/qlobj.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/core/mem.h"
#include "qlbase/mail/index.h"
#include "qlbase/object/ptr.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "qlbase/session/session.h"
#include "qlbase/util/sem.h"
#include "testutil/objstream.h"
#include "testutil/testpipes.h"
#include "testutil/testutil.h"

using testutil::Bytes;
using testutil::Format;
using testutil::Hex;
using testutil::LogCapture;
using testutil::ToHex;

// Stand-ins for the mail classes still to come: the type code is all the
// base class looks at.
class TESTINDEX : public QLOBJ {
  QL_CLASS(TESTINDEX, M_QLANY)
  USHORT ObjQueryObjType() const noexcept override { return OBJTYPE_INDEX; }

 protected:
  // With constructor and destructor protected, test code cannot put such an object on the stack or
  // delete it directly. It is made with ObjNew and ends through ObjPtr, somFree or its parent.
  TESTINDEX() noexcept = default;
  ~TESTINDEX() override = default;
};
QL_DEFINE_CLASS_EX(TESTINDEX, QLOBJ, M_QLANY, 1, 0, extern "C")

// Counts its lifecycle calls, so the command tests see what ran.
class COUNTINGOBJ : public QLOBJ {
  QL_CLASS(COUNTINGOBJ, M_QLANY)
  ULONG ObjServerCreate() noexcept override {
    // Each override notes its name before it calls the base, so calls lists the operations in the
    // order they were entered. The trailing blank belongs to the expected strings.
    calls += "create ";
    // Taken on entry, so a test can tell whether the create bit was already cleared when the
    // operation began.
    seen = ObjQueryNextCmd();
    return QLOBJ::ObjServerCreate();
  }
  ULONG ObjServerSave() noexcept override {
    calls += "save ";
    return QLOBJ::ObjServerSave();
  }
  ULONG ObjServerSend() noexcept override {
    calls += "send ";
    return QLOBJ::ObjServerSend();
  }
  ULONG ObjServerClose() noexcept override {
    calls += "close ";
    return QLOBJ::ObjServerClose();
  }
  ULONG ObjRemoveChild(ULONG count, QLOBJ* const* children) noexcept override {
    calls += "remove ";
    // The base still does the unlinking. An override that did not pass the call on would leave a
    // destroyed child in the list.
    return QLOBJ::ObjRemoveChild(count, children);
  }
  std::string calls;
  ULONG seen = 0;  // the command bits when ObjServerCreate ran

 protected:
  COUNTINGOBJ() noexcept = default;
  ~COUNTINGOBJ() override = default;
};
QL_DEFINE_CLASS_EX(COUNTINGOBJ, QLOBJ, M_QLANY, 1, 0, extern "C")

namespace {

using Obj = ObjPtr<QLOBJ>;

// Makes an object owned by the returned pointer. Without a name the setter is not called at all,
// so the object keeps the null name it was created with.
Obj New(const char* name = nullptr) {
  Obj o(ObjNew<QLOBJ>());
  if (name != nullptr) {
    EXPECT_RC(0, o->ObjSetName(name));
  }
  return o;
}

// A new object that the caller hands to a parent.
QLOBJ* Child(const char* name) { return New(name).release(); }

// Collects names from head to tail by the same calls that callers use to walk a tree, so it checks
// the links as well as the order. An unnamed child appears as "(null)", since a null pointer
// cannot become a std::string.
std::vector<std::string> ChildNames(const QLOBJ* parent) {
  std::vector<std::string> names;
  for (QLOBJ* c = parent->ObjQueryFirstChild(); c != nullptr; c = parent->ObjQueryNextChild(c)) {
    names.push_back(c->ObjQueryName() != nullptr ? c->ObjQueryName() : "(null)");
  }
  return names;
}

// Makes the process a client (or a server) for the test's lifetime.
class EngineScope {
 public:
  // The global pointer only borrows the engine; engine_ owns it. Objects made before the scope
  // begins do not see this engine, which some tests depend on.
  explicit EngineScope(bool client) : engine_(ObjNew<MENGINE>()) {
    (client ? pClientMailEngine : pServerMailEngine) = engine_.get();
  }
  // Runs before engine_ is destroyed, so the globals do not point at a dead engine. It clears both
  // pointers, whichever one was set, so two scopes must not overlap.
  ~EngineScope() { pClientMailEngine = pServerMailEngine = nullptr; }
  MENGINE* get() { return engine_.get(); }

 private:
  ObjPtr<MENGINE> engine_;
};

// Item identifiers are exactly eight bytes with no terminating zero. The two differ only in the
// last byte, so a comparison that stops short would mix them up.
const BYTE kIdA[8] = {'I', 'D', 'E', 'N', 'T', '0', '0', '1'};
const BYTE kIdB[8] = {'I', 'D', 'E', 'N', 'T', '0', '0', '2'};

// Reads the count at the start of the extended information, which is in host order and does not
// include its own four bytes. An item takes 8 bytes of identifier, 4 of length and its data, so
// "abc" adds 15. The object must have a block, because the pointer is not checked.
ULONG Total(const QLOBJ* o) {
  ULONG total = 0;
  std::memcpy(&total, o->ObjQueryExtInfo(), sizeof total);
  return total;
}

// Reads one record that begins with a type code, so the reader has to choose the class itself. The
// pipe gets a pointer into bytes, which outlives it here. The caller owns the result, which can be
// null.
ObjPtr<QLANY> ReadTyped(const Bytes& bytes, ULONG* mode = nullptr) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  ULONG m = 0;
  ObjPtr<QLANY> obj(QLANY::ClassObject()->ObjReadObjectFromPipe(pipe.get(), &m));
  if (mode != nullptr) *mode = m;
  return obj;
}

// Reads a bare pipe form into obj; the code of the read.
ULONG ReadForm(QLOBJ* obj, const Bytes& bytes, ULONG* mode = nullptr) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  ULONG m = 0;
  // The form carries no type code, so the caller supplies the object. This lets tests fill that
  // object beforehand and see which fields a read replaces and which it keeps.
  const ULONG rc = obj->ObjReadFromPipe(pipe.get(), &m);
  if (mode != nullptr) *mode = m;
  return rc;
}

// ---------------------------------------------------------------------------
// Tree

TEST(QlobjTree, InsertReversesAppendKeepsOrderInsertAtPlaces) {
  Obj parent = New("parent");
  QLOBJ* abc[] = {Child("A"), Child("B"), Child("C")};
  // Each child goes to the head in turn: A, then B before A, then C before B, which gives C, B, A.
  EXPECT_RC(0, parent->ObjInsertChild(3, abc));
  EXPECT_EQ((std::vector<std::string>{"C", "B", "A"}), ChildNames(parent.get()));
  QLOBJ* de[] = {Child("D"), Child("E")};
  EXPECT_RC(0, parent->ObjAppendChild(2, de));
  EXPECT_EQ((std::vector<std::string>{"C", "B", "A", "D", "E"}), ChildNames(parent.get()));
  QLOBJ* f[] = {Child("F")};
  // The place is given by an existing child: F goes directly behind B, in the middle of the list,
  // so links on both sides have to be mended. The sibling checks below look at exactly that spot.
  EXPECT_RC(0, parent->ObjInsertChildAt(LIST_INSERT_AFTER, abc[1], 1, f));
  EXPECT_EQ((std::vector<std::string>{"C", "B", "F", "A", "D", "E"}), ChildNames(parent.get()));
  for (QLOBJ* c : {abc[0], abc[1], abc[2], de[0], de[1], f[0]}) {
    EXPECT_EQ(parent.get(), c->ObjQueryParent());
  }
  EXPECT_EQ(6U, parent->ObjQueryChildCount());
  EXPECT_EQ(abc[2], parent->ObjQueryFirstChild());
  EXPECT_EQ(de[1], parent->ObjQueryLastChild());
  EXPECT_EQ(f[0], parent->ObjQueryNextChild(abc[1]));
  EXPECT_EQ(abc[1], parent->ObjQueryPreviousChild(f[0]));
  // The walk ends with null after the last child; the loop in ChildNames relies on this.
  EXPECT_EQ(nullptr, parent->ObjQueryNextChild(de[1]));
  EXPECT_EQ(f[0], abc[1]->ObjQueryNextSibling());
  EXPECT_EQ(abc[2], abc[1]->ObjQueryPreviousSibling());
}

TEST(QlobjTree, AFailedLinkLeavesTheChildAloneAndTheRestIsStillLinked) {
  Obj parent = New("parent");
  QLOBJ* b = Child("B");
  // The null entry comes first, so B is linked only if the operation goes on after a failure.
  QLOBJ* children[] = {nullptr, b};
  LogCapture log;
  EXPECT_RC(0, parent->ObjAppendChild(2, children));  // the last child's code
  EXPECT_EQ(1U, parent->ObjQueryChildCount());
  Obj fresh = New("fresh");
  QLOBJ* bad[] = {fresh.get(), nullptr};
  // Action 9 is invalid in both calls, but with a null child the missing item is reported first.
  // With a real child the action is the error.
  EXPECT_RC(ERROR_LIST_NO_ITEM, parent->ObjInsertChildAt(9, nullptr, 1, bad + 1));
  EXPECT_RC(ERROR_LIST_INVALID_ACTION, parent->ObjInsertChildAt(9, nullptr, 1, bad));
  EXPECT_EQ(1U, parent->ObjQueryChildCount());
  // A refused child is not taken over. Here fresh is still owned by its ObjPtr, and a link left
  // behind would have it destroyed twice.
  EXPECT_EQ(nullptr, fresh->ObjQueryParent());
  EXPECT_RC(0, parent->ObjAppendChild(0, nullptr));
}

// A tree that holds itself recursed without end when destroyed, and a
// child linked a second time orphaned its later siblings: the three
// linking operations refuse both, and leave everything as it was.
TEST(QlobjTree, ATreeNeverTakesItselfOrAChildLinkedElsewhere) {
  using Link = ULONG (*)(QLOBJ*, QLOBJ*);  // (parent, child)
  // Lambdas without captures convert to plain function pointers, so the same refusals can be run
  // through all three linking operations.
  const struct {
    const char* name;
    Link link;
  } links[] = {
      {"ObjAppendChild", [](QLOBJ* p, QLOBJ* c) { return p->ObjAppendChild(1, &c); }},
      {"ObjInsertChild", [](QLOBJ* p, QLOBJ* c) { return p->ObjInsertChild(1, &c); }},
      {"ObjInsertChildAt",
       [](QLOBJ* p, QLOBJ* c) { return p->ObjInsertChildAt(LIST_INSERT_AFTER, nullptr, 1, &c); }},
  };
  // Each operation gets new trees, because the moves at the end of the loop body change their
  // shape.
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    // root - mid - leaf, and other - (a, b, c)
    Obj root = New("root");
    QLOBJ* mid = Child("mid");
    QLOBJ* leaf = Child("leaf");
    ASSERT_RC(0, root->ObjAppendChild(1, &mid));
    ASSERT_RC(0, mid->ObjAppendChild(1, &leaf));
    Obj other = New("other");
    QLOBJ* abc[] = {Child("a"), Child("b"), Child("c")};
    ASSERT_RC(0, other->ObjAppendChild(3, abc));
    // The first four rows would close a loop, the last four would put one child in two places. In
    // the first two rows the child also has a parent already, yet the ancestor message is
    // expected, so that reason is reported in preference. The root has no parent, and only a walk
    // up from the leaf can find it.
    const struct {
      const char* what;
      QLOBJ* parent;
      QLOBJ* child;
      const char* line;
    } refused[] = {
        {"itself", leaf, leaf, "is the object itself or one of its ancestors"},
        {"its parent", leaf, mid, "is the object itself or one of its ancestors"},
        {"the root", leaf, root.get(), "is the object itself or one of its ancestors"},
        {"a root to itself", root.get(), root.get(),
         "is the object itself or one of its ancestors"},
        {"another's first child", leaf, abc[0], "is already a child of"},
        {"another's middle child", root.get(), abc[1], "is already a child of"},
        {"another's last child", mid, abc[2], "is already a child of"},
        {"its own child again", other.get(), abc[1], "is already a child of"},
    };
    for (const auto& r : refused) {
      SCOPED_TRACE(r.what);
      LogCapture log;
      // One child per call, so the returned code belongs to that child and is not hidden by a
      // later success.
      EXPECT_RC(ERROR_OBJ_INVALID_CHILD, l.link(r.parent, r.child));
      EXPECT_TRUE(log.Contains(5, std::string(l.name) + ": self=")) << log.Last();
      EXPECT_TRUE(log.Contains(5, r.line)) << log.Last();
      // Both trees must look as they did before the attempt. The next row depends on this too,
      // since all rows share them.
      EXPECT_EQ((std::vector<std::string>{"mid"}), ChildNames(root.get()));
      EXPECT_EQ((std::vector<std::string>{"leaf"}), ChildNames(mid));
      EXPECT_EQ(0U, leaf->ObjQueryChildCount());
      EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), ChildNames(other.get()));
      for (QLOBJ* c : abc) EXPECT_EQ(other.get(), c->ObjQueryParent());
      EXPECT_EQ(mid, leaf->ObjQueryParent());
    }
    // A removed child still names its old parent but is free: it goes
    // elsewhere, and its old parent may even go below it.
    ASSERT_RC(0, other->ObjRemoveChild(1, abc + 1));
    // The parent pointer of b still names other at this point, so the refusal cannot rest on that
    // pointer alone; it has to take into account whether b is still held there.
    EXPECT_RC(0, l.link(leaf, abc[1]));
    EXPECT_EQ(leaf, abc[1]->ObjQueryParent());
    ASSERT_RC(0, root->ObjRemoveChild(1, &mid));
    // Removing mid hands it back to the caller, so it needs an owner again. From here on freed
    // keeps mid and leaf alive.
    Obj freed(mid);
    // With mid removed, root is no longer above leaf and may go below it. The shape is now mid -
    // leaf - (b, root).
    EXPECT_RC(0, l.link(leaf, root.get()));
    // Without the release root would be destroyed twice, by its ObjPtr and with the subtree of
    // freed.
    QLOBJ* oldRoot = root.release();  // the subtree of mid owns it now
    EXPECT_EQ(2U, leaf->ObjQueryChildCount());
    EXPECT_EQ(leaf, oldRoot->ObjQueryParent());
    // The rest of an array is still linked after a refused child.
    QLOBJ* mixed[] = {leaf, Child("fresh")};
    LogCapture log;
    // leaf is refused because mid holds it, and "fresh" is linked. The call returns the code of
    // the last child, so the refusal does not show in it. The list lacks b because b was moved
    // under leaf above.
    EXPECT_RC(0, other->ObjAppendChild(2, mixed));
    EXPECT_EQ((std::vector<std::string>{"a", "c", "fresh"}), ChildNames(other.get()));
  }
}

TEST(QlobjTree, RemoveKeepsTheParentPointerDeleteDestroys) {
  Obj parent = New("parent");
  QLOBJ* kids[] = {Child("A"), Child("B"), Child("C")};
  ASSERT_RC(0, parent->ObjAppendChild(3, kids));
  // Counted after the children are linked, so the list object is included and later differences
  // come from destroyed children alone.
  const ULONG live = ObjModelQueryLiveCount();
  EXPECT_RC(0, parent->ObjRemoveChild(1, kids));
  // A removed child belongs to the caller again; without this owner A would leak.
  Obj a(kids[0]);
  EXPECT_EQ(parent.get(), a->ObjQueryParent());
  EXPECT_EQ((std::vector<std::string>{"B", "C"}), ChildNames(parent.get()));
  LogCapture log;
  // A still points to this parent but is no longer in its list, so a second removal finds nothing.
  EXPECT_RC(ERROR_LIST_ITEM_NOT_FOUND, parent->ObjRemoveChild(1, kids));
  EXPECT_RC(0, parent->ObjDeleteChild(1, kids + 1));
  EXPECT_EQ(live - 1, ObjModelQueryLiveCount());  // B, which never had a list
  EXPECT_RC(0, parent->ObjDeleteAllChildren());
  EXPECT_EQ(0U, parent->ObjQueryChildCount());
  // A still names its old parent, which no longer holds it: destroying A
  // must leave the parent's list alone.
  a.reset();
  EXPECT_EQ(0U, parent->ObjQueryChildCount());
}

// The child and event lists are made when first needed; an object without
// them answers every list operation as one with empty lists does.
TEST(QlobjTree, ListsAreMadeWhenFirstNeeded) {
  const ULONG before = ObjModelQueryLiveCount();
  Obj o = New("o");
  // One new live object and no more: neither list exists yet.
  EXPECT_EQ(before + 1, ObjModelQueryLiveCount());
  EXPECT_EQ(0U, o->ObjQueryChildCount());
  EXPECT_EQ(nullptr, o->ObjQueryFirstChild());
  EXPECT_EQ(nullptr, o->ObjQueryLastChild());
  EXPECT_RC(0, o->ObjDeleteAllChildren());
  Obj stranger = New("stranger");
  QLOBJ* s = stranger.get();
  {
    LogCapture log;
    // The object has no child list at this point, but the codes and the log lines below are those
    // of an empty list, so callers need not care which case they have.
    EXPECT_RC(ERROR_LIST_ITEM_NOT_FOUND, o->ObjRemoveChild(1, &s));
    EXPECT_RC(ERROR_LIST_ITEM_NOT_FOUND, o->ObjDeleteChild(1, &s));
    EXPECT_TRUE(log.Contains(4, "ListRemoveItem: Invalid Listitem"));
    EXPECT_TRUE(log.Contains(4, "ListDeleteItem: Invalid Listitem"));
  }
  // The failed calls must not have touched the stranger, neither its parent pointer nor its life.
  EXPECT_EQ(nullptr, s->ObjQueryParent());
  QLOBJ* kid = Child("kid");
  ASSERT_RC(0, o->ObjAppendChild(1, &kid));
  EXPECT_EQ(o.get(), kid->ObjQueryParent());
  EXPECT_EQ(1U, o->ObjQueryChildCount());
  // Asking for the event list creates it; the second query below returns the same list and not
  // another new one.
  LIST* events = o->ObjQueryEventSemList();
  ASSERT_NE(nullptr, events);
  EXPECT_EQ(0U, events->ListQueryItemCount());
  EXPECT_EQ(events, o->ObjQueryEventSemList());
  PTR* item = o->ObjCreateEventSem();
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(item, events->ListQueryFirstItem());
  EXPECT_RC(0, o->ObjDeleteEventSem(item));
  o.reset();
  stranger.reset();
  // Both lists, the event item and the child went with their object, so the count is back where it
  // began.
  EXPECT_EQ(before, ObjModelQueryLiveCount());
}

TEST(QlobjTree, DestroyingAnObjectDestroysItsSubtree) {
  const ULONG before = ObjModelQueryLiveCount();
  {
    Obj root = New("root");
    for (int i = 0; i < 3; ++i) {
      QLOBJ* c = Child("c");
      QLOBJ* grandchildren[] = {Child("g1"), Child("g2")};
      ASSERT_RC(0, c->ObjAppendChild(2, grandchildren));
      ASSERT_RC(0, root->ObjAppendChild(1, &c));
    }
    // Only the four objects with children have a list; none has an event list.
    EXPECT_EQ(before + 10 + 4, ObjModelQueryLiveCount());
  }
  EXPECT_EQ(before, ObjModelQueryLiveCount());
}

TEST(QlobjTree, AChildDestroyedAloneLeavesItsParentsList) {
  Obj parent = New("parent");
  QLOBJ* kids[] = {Child("A"), Child("B"), Child("C")};
  ASSERT_RC(0, parent->ObjAppendChild(3, kids));
  // The child is destroyed directly while its parent still holds it. It has to take itself out of
  // the list first, or the walk in ChildNames would step on a dead object.
  kids[1]->somFree();
  EXPECT_EQ((std::vector<std::string>{"A", "C"}), ChildNames(parent.get()));
  EXPECT_EQ(kids[2], parent->ObjQueryNextChild(kids[0]));
  kids[0]->somFree();
  kids[2]->somFree();
  // Even after the last child has gone this way, the parent answers like one that has no children.
  EXPECT_EQ(nullptr, parent->ObjQueryFirstChild());
  EXPECT_EQ(0U, parent->ObjQueryChildCount());
}

TEST(QlobjTree, AChildDestroyedAloneLeavesThroughItsParentsRemoveChild) {
  ObjPtr<COUNTINGOBJ> parent(ObjNew<COUNTINGOBJ>());
  QLOBJ* kids[] = {Child("A"), Child("B")};
  ASSERT_RC(0, parent->ObjAppendChild(2, kids));
  // The dying child leaves by calling its parent's ObjRemoveChild and does not edit the list
  // behind its back, so a class that overrides the method learns of the loss.
  kids[1]->somFree();
  EXPECT_EQ("remove ", parent->calls);
  EXPECT_EQ((std::vector<std::string>{"A"}), ChildNames(parent.get()));
}

TEST(QlobjTree, ChildFromHandleCookieFindsTheFirstFromTheHead) {
  Obj parent = New("parent");
  QLOBJ* kids[] = {Child("A"), Child("B"), Child("C")};
  // B and C share a cookie on purpose, so the result shows which end the search starts from.
  kids[1]->ObjSetHandleCookie(0x55);
  kids[2]->ObjSetHandleCookie(0x55);
  ASSERT_RC(0, parent->ObjAppendChild(3, kids));
  EXPECT_EQ(kids[1], parent->ObjQueryChildFromHandleCookie(0x55));
  // Zero gets no special treatment: A has no cookie set, so it matches a search for 0.
  EXPECT_EQ(kids[0], parent->ObjQueryChildFromHandleCookie(0));
  EXPECT_EQ(nullptr, parent->ObjQueryChildFromHandleCookie(0x56));
}

// ---------------------------------------------------------------------------
// Handles, cookies, parent handles

TEST(QlobjHandles, HandleIsDerivedFromTheCookieOnceAndKept) {
  Obj o = New();
  // Setting the handle sets the cookie as well, while setting the cookie alone leaves a known
  // handle as it is. The order of the two calls therefore matters.
  EXPECT_RC(0, o->ObjSetHandle(0x1234));
  EXPECT_EQ(0x1234U, o->ObjQueryHandleCookie());  // cookies equal their handles here
  EXPECT_RC(0, o->ObjSetHandleCookie(0x99));
  EXPECT_EQ(0x1234U, o->ObjQueryHandle());  // a known handle is not derived again
  EXPECT_EQ(0x99U, o->ObjQueryHandleCookie());

  // A handle derived from the cookie is stored: a later cookie changes it no more.
  Obj d = New();
  EXPECT_RC(0, d->ObjSetHandleCookie(0x66));
  EXPECT_EQ(0x66U, d->ObjQueryHandle());
  EXPECT_RC(0, d->ObjSetHandleCookie(0x67));
  EXPECT_EQ(0x66U, d->ObjQueryHandle());

  Obj p = New();
  // The parent handle follows the same rule: the first query derives 0x77 and stores it, so the
  // later 0x78 changes just the cookie.
  EXPECT_RC(0, p->ObjSetParentHandleCookie(0x77));
  EXPECT_EQ(0x77U, p->ObjQueryParentHandle());
  EXPECT_RC(0, p->ObjSetParentHandleCookie(0x78));
  EXPECT_EQ(0x77U, p->ObjQueryParentHandle());
  // An explicit handle replaces the stored one and the cookie with it.
  EXPECT_RC(0, p->ObjSetParentHandle(0x5));
  EXPECT_EQ(0x5U, p->ObjQueryParentHandleCookie());
}

// Linking a child copies a handle from the parent, and which one depends on the child's type code.
// The entry reports OBJTYPE_INDEX and gets the folder's own handle, 0x100; the plain child gets
// the folder's parent handle, 0x10.
TEST(QlobjHandles, IndexEntriesTakeTheParentsHandleOthersItsParentHandle) {
  Obj folder = New("folder");
  folder->ObjSetHandle(0x100);
  folder->ObjSetParentHandle(0x10);
  QLOBJ* entry = ObjNew<TESTINDEX>();
  QLOBJ* plain = Child("plain");
  ASSERT_RC(0, folder->ObjAppendChild(1, &entry));
  ASSERT_RC(0, folder->ObjAppendChild(1, &plain));
  EXPECT_EQ(0x100U, entry->ObjQueryParentHandle());
  EXPECT_EQ(0x100U, entry->ObjQueryParentHandleCookie());
  EXPECT_EQ(0x10U, plain->ObjQueryParentHandle());
  EXPECT_EQ(0x10U, plain->ObjQueryParentHandleCookie());
  // A note under the entry takes the entry's parent handle: the folder's.
  QLOBJ* note = Child("note");
  ASSERT_RC(0, entry->ObjAppendChild(1, &note));
  EXPECT_EQ(0x100U, note->ObjQueryParentHandle());
  EXPECT_EQ(0x100U, note->ObjQueryParentHandleCookie());
  // No parent: both cleared.
  EXPECT_RC(0, note->ObjSetParent(nullptr));
  EXPECT_EQ(0U, note->ObjQueryParentHandle());
  EXPECT_EQ(0U, note->ObjQueryParentHandleCookie());
}

TEST(QlobjHandles, NoParentCookieGivesTheSessionsRootHandleAndLogsEveryTime) {
  Obj folder = New("folder");
  folder->ObjSetHandle(0x100);  // no parent handle: its cookie is 0
  Obj child = New("child");
  LogCapture log;
  EXPECT_RC(0, child->ObjSetParent(folder.get()));
  // The fallback needs a session, and without one the child is left with the 0 taken from the
  // folder. Linking still succeeds.
  EXPECT_EQ(0U, child->ObjQueryParentHandle());  // no session: as taken from the parent
  ObjPtr<SESSION> session(ObjNew<SESSION>());
  ASSERT_NE(nullptr, session);
  session->SessionSetRootHandle(0x4242);
  EXPECT_EQ(nullptr, child->ObjSetSession(session.get()));
  EXPECT_EQ(session.get(), child->ObjQuerySession());
  // The handle is worked out when the parent is set, so ObjSetParent runs again now that the
  // session is known.
  EXPECT_RC(0, child->ObjSetParent(folder.get()));
  // Only the handle comes from the session's root folder. The cookie stays 0, so the two differ
  // afterwards.
  EXPECT_EQ(0x4242U, child->ObjQueryParentHandle());
  EXPECT_EQ(0U, child->ObjQueryParentHandleCookie());
  int lines = 0;
  for (const auto& l : log.lines()) {
    lines += l.severity == 4 && LogCapture::Message(l.text) ==
                                    "ObjSetParent: no parent handle cookie found set parent "
                                    "handle to rootfolder handle of the given session";
  }
  // One line for each ObjSetParent call, so the missing cookie is also reported when there is no
  // session to supply a handle.
  EXPECT_EQ(2, lines);
}

TEST(QlobjHandles, NamesAreCopiesAndNullStaysNull) {
  Obj o = New();
  EXPECT_EQ(nullptr, o->ObjQueryName());
  char text[] = "Inbox";
  EXPECT_RC(0, o->ObjSetName(text));
  // Changes the caller's buffer after the call; the stored name must not follow, which proves that
  // it is a copy.
  text[0] = 'X';
  EXPECT_STREQ("Inbox", o->ObjQueryName());
  // The argument points into the name being replaced. The setter has to copy it before it frees
  // the old text, or it would read freed memory.
  EXPECT_RC(0, o->ObjSetName(o->ObjQueryName()));  // its own name
  EXPECT_STREQ("Inbox", o->ObjQueryName());
  EXPECT_RC(0, o->ObjSetName(nullptr));
  EXPECT_EQ(nullptr, o->ObjQueryName());
  // This raw setter is handed a block allocated beforehand, unlike ObjSetName, which copies a text
  // given to it.
  o->_set_pszPhysicalName(MemStrDupMem(__FILE__, __LINE__, "/var/mail/inbox"));
  EXPECT_STREQ("/var/mail/inbox", o->_get_pszPhysicalName());
}

TEST(QlobjHandles, ANameThatCannotBeCopiedKeepsTheOldOne) {
  Obj o = New("old");
  LogCapture log;
  // Makes the allocation for the new name fail. The call with 0 switches this off again before the
  // checks and later tests allocate.
  MemTestFailAfter(1);
  EXPECT_RC(ERROR_NOT_ENOUGH_MEMORY, o->ObjSetName("new"));
  MemTestFailAfter(0);
  // The old name survives only if the copy is made before the old text is freed.
  EXPECT_STREQ("old", o->ObjQueryName());
  EXPECT_TRUE(log.Contains(5, "ObjSetName")) << log.Last();
}

// ---------------------------------------------------------------------------
// Readonly

TEST(QlobjReadonly, AReadonlyAncestorMakesTheSubtreeReadonly) {
  Obj root = New("root");
  QLOBJ* mid = Child("mid");
  QLOBJ* leaf = Child("leaf");
  ASSERT_RC(0, root->ObjAppendChild(1, &mid));
  ASSERT_RC(0, mid->ObjAppendChild(1, &leaf));
  EXPECT_EQ(0U, leaf->ObjQueryReadonly());
  LogCapture log;
  root->ObjSetReadonly(3);
  // leaf and mid have no flag of their own, so the query walks up to the root and returns its
  // value, 3, unchanged.
  EXPECT_EQ(3U, leaf->ObjQueryReadonly());
  mid->ObjSetReadonly(1);
  EXPECT_EQ(1U, leaf->ObjQueryReadonly());  // the nearest non-zero flag
  // The refusal comes from the inherited flag, as leaf itself has none. FALSE means the change was
  // not accepted; it is not the old value, as the last check of this test shows by expecting TRUE
  // for a flag that was already clear.
  EXPECT_EQ(FALSE, leaf->ObjSetModified(TRUE));
  EXPECT_EQ(FALSE, leaf->ObjQueryModified());
  EXPECT_TRUE(
      log.Contains(4, Format("ObjSetModified: object %p is readonly", static_cast<void*>(leaf))));
  // Clearing the modified flag is allowed even under a readonly ancestor.
  EXPECT_EQ(TRUE, leaf->ObjSetModified(FALSE));
}

// Pins a difference between the defaults that callers may depend on: with the flag at 2 an object
// can still be saved and deleted, but not moved. Testing for "non-zero" in all four would change
// that.
TEST(QlobjReadonly, TheDefaultsTestTheFlagAsTheyAlwaysHave) {
  struct Case {
    BOOL readonly;
    ULONG save, serverDelete, serverSave, serverMove;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {1, ERROR_OBJ_READONLY, ERROR_OBJ_READONLY, ERROR_OBJ_READONLY, ERROR_OBJ_READONLY},
      // Save and delete refuse only the value 1; move refuses any.
      {2, 0, 0, 0, ERROR_OBJ_READONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readonly);
    // A new object for each row, so that no operation in one row can affect the next.
    Obj o = New();
    o->ObjSetReadonly(c.readonly);
    LogCapture log;
    EXPECT_RC(c.save, o->ObjSave(nullptr));
    EXPECT_RC(c.serverDelete, o->ObjServerDelete());
    EXPECT_RC(c.serverSave, o->ObjServerSave());
    EXPECT_RC(c.serverMove, o->ObjServerMove(nullptr));
    if (c.readonly == 1) {
      EXPECT_TRUE(log.Contains(4, "ObjSave: object")) << log.Last();
    }
  }
}

// ---------------------------------------------------------------------------
// Commands

TEST(QlobjCommands, OneCommandPerCallInTheFixedOrder) {
  ObjPtr<COUNTINGOBJ> o(ObjNew<COUNTINGOBJ>());
  // 0x8B0 is 0x800 + 0x80 + 0x20 + 0x10. The calls clear 0x20 (create), 0x80 (save), 0x800 (send)
  // and 0x10 (close) in that order, leaving 0x890, 0x810, 0x010 and 0. The order is fixed in the
  // method and does not follow the size of the bits.
  o->ObjSetNextCmd(0x8B0);
  LogCapture log(3);
  EXPECT_EQ(0x890U, o->ObjProcessNextCmd());
  EXPECT_EQ(0x890U, o->seen);  // the bit is cleared before the operation runs
  EXPECT_TRUE(log.Contains(3, Format("ObjProcessNextCmd: Create command found, somSelf=%p",
                                     static_cast<void*>(o.get()))));
  EXPECT_EQ(0x810U, o->ObjProcessNextCmd());
  EXPECT_EQ(0x010U, o->ObjProcessNextCmd());
  EXPECT_EQ(0U, o->ObjProcessNextCmd());
  EXPECT_EQ("create save send close ", o->calls);
  log.Clear();
  // With no bits left the call does nothing and logs nothing, so it can be repeated without
  // filling the log.
  EXPECT_EQ(0U, o->ObjProcessNextCmd());
  EXPECT_TRUE(log.lines().empty());

  // This bit starts no operation here. It stays set and is reported at severity 4, so a loop that
  // runs until the result is 0 would not end on it.
  o->ObjSetNextCmd(0x40);
  EXPECT_EQ(0x40U, o->ObjProcessNextCmd());
  EXPECT_TRUE(log.Contains(4, Format("ObjProcessNextCmd: There are more commands on the stack. "
                                     "somSelf=%p, NextCmd=0x40",
                                     static_cast<void*>(o.get()))));
}

TEST(QlobjCommands, PendingPrintIsOnlyClearedAndLogged) {
  Obj o = New();
  // 0x1000 is the print bit and gets cleared; 0x1 has no handler here and stays, which the second
  // call reports.
  o->ObjSetPendingCmd(0x1001);
  o->ObjSetPendingParam(42);
  LogCapture log(3);
  EXPECT_EQ(0x1U, o->ObjProcessPendingCmd());
  EXPECT_TRUE(log.Contains(3, "Print command found"));
  EXPECT_EQ(0x1U, o->ObjProcessPendingCmd());
  EXPECT_TRUE(log.Contains(4, Format("ObjProcessPendingCmd: There are more commands on the "
                                     "stack. somSelf=%p, PendingCmd=0x1",
                                     static_cast<void*>(o.get()))));
  // Processing a command leaves its parameter in place.
  EXPECT_EQ(42U, o->ObjQueryPendingParam());
  EXPECT_EQ(0x1U, o->ObjQueryPendingCmd());
}

// ---------------------------------------------------------------------------
// Event items

TEST(QlobjEvents, CreateWaitRemoveDelete) {
  Obj o = New();
  PTR* a = o->ObjCreateEventSem();
  PTR* b = o->ObjCreateEventSem();
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(2U, o->ObjQueryEventSemList()->ListQueryItemCount());
  EXPECT_EQ(a, o->ObjQueryEventSemList()->ListQueryFirstItem());
  {
    LogCapture quiet;
    EXPECT_RC(ERROR_TIMEOUT, o->ObjWaitEventSem(a, 0));  // created unposted
  }
  // Removed: posted, unlinked, alive; the caller owns it.
  EXPECT_RC(0, o->ObjRemoveEventSem(a));
  EXPECT_EQ(1U, o->ObjQueryEventSemList()->ListQueryItemCount());
  EXPECT_RC(0, o->ObjWaitEventSem(a, 0));
  // The item stores the semaphore handle in its object pointer. After a removal the caller has to
  // close that handle and free the item, as the next lines do; deleting does both itself.
  const HEV hev = static_cast<HEV>(reinterpret_cast<std::uintptr_t>(a->PtrQueryObject()));
  EXPECT_RC(0, SemCloseEventSem(hev));
  a->somFree();
  // Deleted: gone, and waiting on it counts as the event having happened.
  EXPECT_RC(0, o->ObjDeleteEventSem(b));
  EXPECT_EQ(0U, o->ObjQueryEventSemList()->ListQueryItemCount());
  LogCapture log;
  // The pointer is stale by now. The wait must notice this before it uses the item; otherwise an
  // indefinite wait could hang here.
  EXPECT_RC(0, o->ObjWaitEventSem(b, SEM_INDEFINITE_WAIT));
  EXPECT_TRUE(log.Contains(4,
                           "ObjWaitEventSem: pEventItem is not an object, assume event has "
                           "already occured"));
  // Deleting an item that is already gone, or null, succeeds. An item that still lives but belongs
  // to another object is an error, as the next test shows.
  EXPECT_RC(0, o->ObjDeleteEventSem(b));
  EXPECT_RC(0, o->ObjDeleteEventSem(nullptr));
}

TEST(QlobjEvents, DeletingAnItemOfAnotherObjectPostsClosesAndSaysNotFound) {
  Obj owner = New();
  Obj other = New();
  PTR* item = owner->ObjCreateEventSem();
  ASSERT_NE(nullptr, item);
  const HEV hev = static_cast<HEV>(reinterpret_cast<std::uintptr_t>(item->PtrQueryObject()));
  LogCapture log;
  // The code says that the item was not found here, but the event has been posted and its
  // semaphore closed by then. The item itself stays in its owner's list.
  EXPECT_RC(ERROR_LIST_ITEM_NOT_FOUND, other->ObjDeleteEventSem(item));
  EXPECT_RC(ERROR_INVALID_HANDLE, SemPostEventSem(hev));  // closed
  EXPECT_EQ(1U, owner->ObjQueryEventSemList()->ListQueryItemCount());
}

TEST(QlobjEvents, DestroyingTheObjectDestroysItemsButNotTheirSemaphores) {
  HEV hev = 0;
  {
    Obj o = New();
    PTR* item = o->ObjCreateEventSem();
    ASSERT_NE(nullptr, item);
    // The handle is copied out because the item dies with the object at the end of this block.
    hev = static_cast<HEV>(reinterpret_cast<std::uintptr_t>(item->PtrQueryObject()));
  }
  // The semaphore still accepts a post, so destroying the object did not close it. Whoever holds
  // the handle has to, which is why the test closes it next.
  EXPECT_RC(0, SemPostEventSem(hev));
  EXPECT_RC(0, SemCloseEventSem(hev));
}

// One thread waits on an item while another deletes it; the waiter is
// released whether it got to the semaphore before the delete or after. The
// wait is bounded and the first round that fails ends the test, so a delete
// that releases no one fails in seconds instead of hanging the suite.
TEST(QlobjEvents, AWaiterIsReleasedByADeleteOnAnotherThread) {
  for (int round = 0; round < 20; ++round) {
    Obj o = New();
    PTR* item = o->ObjCreateEventSem();
    ASSERT_NE(nullptr, item);
    std::atomic<bool> started{false};
    // Starts with a value that is not a success code, so a wait that stored no result could not
    // pass for one.
    std::atomic<ULONG> rc{0xFFFFFFFFU};
    LogCapture quiet;
    std::thread waiter([&] {
      started = true;
      rc = o->ObjWaitEventSem(item, 20000);
    });
    while (!started) std::this_thread::yield();
    // In even rounds the pause gives the waiter time to reach the semaphore. In odd rounds the
    // delete follows at once and may come first, so both orders get a chance.
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An expectation and not an assertion: returning from the test before the join would destroy a
    // running std::thread, which ends the process.
    EXPECT_RC(0, o->ObjDeleteEventSem(item));
    // After the join rc is final and nobody uses the object any more, so the assertion below may
    // leave the test.
    waiter.join();
    ASSERT_RC(0, rc.load()) << "round " << round;
    EXPECT_EQ(0U, o->ObjQueryEventSemList()->ListQueryItemCount());
  }
}

// ---------------------------------------------------------------------------
// Extended information

TEST(QlobjExtInfo, AddReplaceFindDelete) {
  Obj o = New();
  EXPECT_EQ(nullptr, o->ObjFindExtInfoItem(kIdA));
  // Both an object without a block and a block without the identifier give 1, so callers see no
  // difference between them.
  EXPECT_RC(1, o->ObjDeleteExtInfoItem(kIdA));  // no block
  BYTE* a = o->ObjAddExtInfoItem(kIdA, 3, "abc");
  ASSERT_NE(nullptr, a);
  BYTE* b = o->ObjAddExtInfoItem(kIdB, 5, "12345");
  ASSERT_NE(nullptr, b);
  // 8 + 4 + 3 = 15 for A and 8 + 4 + 5 = 17 for B make 32. B therefore starts 4 + 15 = 19 bytes
  // into the block, and its data follows 12 bytes later.
  EXPECT_EQ(32U, Total(o.get()));
  EXPECT_EQ(0, std::memcmp(o->ObjQueryExtInfo() + 4, kIdA, 8));
  EXPECT_EQ(o->ObjQueryExtInfo() + 4 + 15, o->ObjFindExtInfoItem(kIdB));
  EXPECT_EQ(0, std::memcmp(o->ObjFindExtInfoItem(kIdB) + 12, "12345", 5));

  // The whole block, 4 bytes of total and 32 of items, is kept to show that a delete which finds
  // nothing changes no byte.
  const Bytes before(o->ObjQueryExtInfo(), o->ObjQueryExtInfo() + 36);
  const BYTE kIdC[8] = {'C'};
  EXPECT_RC(1, o->ObjDeleteExtInfoItem(kIdC));
  EXPECT_EQ(before, Bytes(o->ObjQueryExtInfo(), o->ObjQueryExtInfo() + 36));

  EXPECT_RC(0, o->ObjDeleteExtInfoItem(kIdA));
  EXPECT_EQ(17U, Total(o.get()));
  // B has moved down to the place of A directly behind the total, so item pointers obtained before
  // a delete must not be used afterwards.
  EXPECT_EQ(o->ObjQueryExtInfo() + 4, o->ObjFindExtInfoItem(kIdB));
  EXPECT_EQ(0, std::memcmp(o->ObjQueryExtInfo() + 4 + 12, "12345", 5));
}

TEST(QlobjExtInfo, AddingAnIdentifierPresentTwiceLeavesOneAtTheEnd) {
  Obj o = New();
  // A block with A twice, then B, as a peer may send it.
  const Bytes block =
      Hex("2D 00 00 00 "                                    // total 45, host order
          "49 44 45 4E 54 30 30 31 01 00 00 00 61 "         // A "a"
          "49 44 45 4E 54 30 30 32 02 00 00 00 62 62 "      // B "bb"
          "49 44 45 4E 54 30 30 31 03 00 00 00 63 63 63");  // A "ccc"
  auto* mem = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, 49));
  std::memcpy(mem, block.data(), block.size());
  EXPECT_EQ(nullptr, o->ObjSetExtInfo(mem));
  BYTE* item = o->ObjAddExtInfoItem(kIdA, 2, "zz");
  ASSERT_NE(nullptr, item);
  // What remains is B and the new A, each 8 + 4 + 2 = 14 bytes. The sum, 28, is the 1C at the
  // start of the expected bytes, and B now comes first.
  EXPECT_EQ(14U + 14U, Total(o.get()));
  EXPECT_EQ(ToHex(Hex("1C 00 00 00 "
                      "49 44 45 4E 54 30 30 32 02 00 00 00 62 62 "
                      "49 44 45 4E 54 30 30 31 02 00 00 00 7A 7A")),
            ToHex(o->ObjQueryExtInfo(), 32));
  EXPECT_EQ(o->ObjQueryExtInfo() + 4 + 14, item);
  EXPECT_RC(0, o->ObjDeleteExtInfoItem(kIdA));
  // One delete was enough to remove A, so no second copy had been left behind by the add.
  EXPECT_RC(1, o->ObjDeleteExtInfoItem(kIdA));
  EXPECT_EQ(14U, Total(o.get()));
}

TEST(QlobjExtInfo, OutOfMemoryLeavesTheOldBlockIntact) {
  Obj o = New();
  ASSERT_NE(nullptr, o->ObjAddExtInfoItem(kIdA, 3, "abc"));
  BYTE* old = o->ObjQueryExtInfo();
  const Bytes before(old, old + 19);
  LogCapture log;
  // The replacement "wxyz" is longer than "abc", and the allocation for it fails. The old item may
  // be given up only once the new block exists; otherwise a failed add would lose data.
  MemTestFailAfter(1);
  EXPECT_EQ(nullptr, o->ObjAddExtInfoItem(kIdA, 4, "wxyz"));
  MemTestFailAfter(0);
  // The same block at the same address, with all 4 + 15 = 19 bytes as they were.
  EXPECT_EQ(old, o->ObjQueryExtInfo());
  EXPECT_EQ(before, Bytes(old, old + 19));
  EXPECT_TRUE(log.Contains(5, "ObjAddExtInfoItem")) << log.Last();
}

// ---------------------------------------------------------------------------
// Modified flag, open count, updates

TEST(QlobjState, OpenCountNeverGoesBelowZeroButIsSetAsGiven) {
  Obj o = New();
  LogCapture log;
  EXPECT_EQ(0, o->ObjAdjustOpenCount(-1));
  EXPECT_TRUE(log.Contains(4, "ObjAdjustOpenCount: open count cannot be decreased below zero"));
  EXPECT_EQ(2, o->ObjAdjustOpenCount(2));
  // ObjSetOpenCount returns the previous count, whereas ObjAdjustOpenCount returns the new one.
  // Setting stores even a negative value as it is.
  EXPECT_EQ(2, o->ObjSetOpenCount(-5));
  EXPECT_EQ(-5, o->ObjQueryOpenCount());
  // -5 + 3 would be -2, so the count is raised to zero.
  EXPECT_EQ(0, o->ObjAdjustOpenCount(3));
  EXPECT_EQ(0, o->ObjSetOpenCount(0x7FFFFFFF));
  EXPECT_EQ(0x7FFFFFFF, o->ObjAdjustOpenCount(1));  // no wrap into a negative count
}

TEST(QlobjState, UpdateTakesTheSourcesBlockItselfAndLeavesTheRest) {
  Obj target = New("target");
  target->ObjSetParentHandle(0x9);
  target->ObjSetNextCmd(0x20);
  ASSERT_NE(nullptr, target->ObjAddExtInfoItem(kIdB, 1, "t"));
  Obj source = New("source");
  source->ObjSetHandleCookie(0x44);
  ASSERT_NE(nullptr, source->ObjAddExtInfoItem(kIdA, 3, "abc"));
  BYTE* block = source->ObjQueryExtInfo();
  LogCapture log;
  source->ObjSetReadonly(1);
  EXPECT_RC(0, target->ObjUpdate(source.get()));
  // The block changes hands and is not copied: the target now has the very pointer the source had,
  // and the source has none. If both kept it, it would be freed twice. The target's own item "t"
  // is gone with its old block.
  EXPECT_EQ(block, target->ObjQueryExtInfo());
  EXPECT_EQ(nullptr, source->ObjQueryExtInfo());
  EXPECT_STREQ("source", target->ObjQueryName());
  EXPECT_EQ(0x44U, target->ObjQueryHandle());
  EXPECT_EQ(0x44U, target->ObjQueryHandleCookie());
  EXPECT_EQ(1U, target->ObjQueryReadonly());
  // The parent handle and the command bits are not part of an update, so work queued on the target
  // is not lost.
  EXPECT_EQ(0x9U, target->ObjQueryParentHandle());
  EXPECT_EQ(0x20U, target->ObjQueryNextCmd());
  EXPECT_RC(0, target->ObjUpdate(nullptr));
  // Updating an object from itself must do nothing, because moving the block would otherwise take
  // it away from its only owner.
  EXPECT_RC(0, target->ObjUpdate(target.get()));
  EXPECT_EQ(block, target->ObjQueryExtInfo());
}

TEST(QlobjState, UpdateIndexWritesTheStoredIdentity) {
  Obj o = New("note");
  o->ObjSetHandleCookie(0x31);  // stored handle stays 0
  o->ObjSetParentHandle(0x40);
  // Must follow ObjSetParentHandle, which sets the cookie too. In the other order both would be
  // 0x40 and the test could not tell them apart.
  o->ObjSetParentHandleCookie(0x41);
  ObjPtr<INDEX> entry(ObjNew<INDEX>());
  // Gives the entry a handle of its own, so the check for 0x31 below fails if the old value
  // survives the update.
  entry->ObjSetHandle(0x99);
  EXPECT_RC(0, o->ObjUpdateIndex(entry.get()));
  EXPECT_STREQ("note", entry->ObjQueryName());
  EXPECT_EQ(0x31U, entry->ObjQueryHandleCookie());
  EXPECT_EQ(0x31U, entry->ObjQueryHandle());  // handle 0 stored, so derived from the cookie
  EXPECT_EQ(0x40U, entry->ObjQueryParentHandle());
  EXPECT_EQ(0x41U, entry->ObjQueryParentHandleCookie());
  EXPECT_RC(0, o->ObjUpdateIndex(nullptr));
}

TEST(QlobjState, LifecycleDefaults) {
  Obj o = New("name");
  QLOBJ* kid = Child("kid");
  ASSERT_RC(0, o->ObjAppendChild(1, &kid));
  // Items in a braced list are evaluated from left to right, so all of these calls run on the one
  // object in the order shown. It outlives them all, so none of these defaults destroys it, not
  // even the deletes.
  const std::vector<std::pair<const char*, ULONG>> results = {
      {"Open", o->ObjOpen(nullptr, nullptr, nullptr)},
      {"OpenOK", o->ObjOpenOK()},
      {"OpenFailed", o->ObjOpenFailed(5)},
      {"Close", o->ObjClose(nullptr, nullptr, nullptr)},
      {"CloseOK", o->ObjCloseOK()},
      {"CloseFailed", o->ObjCloseFailed(5)},
      {"Create", o->ObjCreate(nullptr)},
      {"CreateOK", o->ObjCreateOK()},
      {"CreateFailed", o->ObjCreateFailed(5)},
      {"Delete", o->ObjDelete(nullptr)},
      {"DeleteOK", o->ObjDeleteOK()},
      {"DeleteFailed", o->ObjDeleteFailed(5)},
      {"Save", o->ObjSave(nullptr)},
      {"SaveOK", o->ObjSaveOK()},
      {"SaveFailed", o->ObjSaveFailed(5)},
      {"Copy", o->ObjCopy(nullptr, nullptr, nullptr, nullptr)},
      {"CopyOK", o->ObjCopyOK()},
      {"CopyFailed", o->ObjCopyFailed(5)},
      {"Move", o->ObjMove(nullptr, nullptr, nullptr)},
      {"MoveOK", o->ObjMoveOK()},
      {"MoveFailed", o->ObjMoveFailed(5)},
      {"RenameOK", o->ObjRenameOK()},
      {"RenameFailed", o->ObjRenameFailed(5)},
      {"Send", o->ObjSend()},
      {"SendOK", o->ObjSendOK()},
      {"SendFailed", o->ObjSendFailed(5)},
      {"ServerOpen", o->ObjServerOpen()},
      {"ServerClose", o->ObjServerClose()},
      {"ServerCreate", o->ObjServerCreate() - 1},  // 1 by default
      {"ServerCopy", o->ObjServerCopy(nullptr, nullptr)},
      {"ServerRename", o->ObjServerRename(nullptr)},
      {"ServerRemove", o->ObjServerRemove()},
      {"ServerSend", o->ObjServerSend()},
      {"ServerReadExtInfo", o->ObjServerReadExtInfo()},
      {"ServerWriteExtInfo", o->ObjServerWriteExtInfo()},
      {"ViewLockUpdate", o->ObjViewLockUpdate(nullptr)},
      {"CreateView", o->ObjCreateView(nullptr)},
  };
  for (const auto& [name, rc] : results) EXPECT_RC(0, rc) << name;
  EXPECT_EQ(nullptr, o->ObjCreateIndex());
  EXPECT_EQ(nullptr, o->ObjQueryDefaultFolder(nullptr));
  EXPECT_EQ(nullptr, o->ObjQueryViewClass());
  EXPECT_RC(0, o->ObjRename(nullptr, "renamed"));
  EXPECT_STREQ("renamed", o->ObjQueryName());
  // Marks the object so that the next call has something to clear: the default ObjServerSave
  // resets the modified flag.
  o->ObjSetModified(TRUE);
  EXPECT_RC(0, o->ObjServerSave());
  EXPECT_EQ(FALSE, o->ObjQueryModified());
  const ULONG live = ObjModelQueryLiveCount();
  // ObjRemove destroys the object, unlike the defaults above, so the ObjPtr has to let go of it
  // first.
  EXPECT_RC(0, o.release()->ObjRemove());
  EXPECT_EQ(live - 3, ObjModelQueryLiveCount());  // it with its child list, and its child
}

TEST(QlobjState, ViewsAreKeptAndTheViewObjectIsOwned) {
  Obj o = New();
  const ULONG live = ObjModelQueryLiveCount();
  // The setters return what was stored before, here nothing. The window handle below shows it with
  // values: setting 0x78 returns 0x77.
  EXPECT_EQ(nullptr, o->ObjSetViewObj(ObjNew<QLANY>()));
  EXPECT_EQ(0U, o->ObjSetViewHwnd(0x77));
  EXPECT_EQ(0x77U, o->ObjSetViewHwnd(0x78));
  EXPECT_EQ(0x78U, o->ObjQueryViewHwnd());
  int data = 0;
  // Points at a local variable, so the object may keep this pointer but must not free it; the view
  // object is the one it owns.
  EXPECT_EQ(nullptr, o->ObjSetViewPtr(&data));
  EXPECT_EQ(&data, o->ObjQueryViewPtr());
  ASSERT_NE(nullptr, o->ObjQueryViewObj());
  o.reset();
  EXPECT_EQ(live - 1, ObjModelQueryLiveCount());  // the object (its view came after)
}

// ---------------------------------------------------------------------------
// Copies

TEST(QlobjCopy, ANewCopyIsModifiedWithoutHandleATargetKeepsItsHandle) {
  Obj o = New("orig");
  o->ObjSetHandle(0x10);
  o->ObjSetParentHandle(0x20);
  o->ObjSetNextCmd(0x80);
  o->ObjSetPendingCmd(0x1000);
  o->ObjSetPendingParam(3);
  o->ObjSetOpenCount(4);
  o->_set_pszPhysicalName(MemStrDupMem(__FILE__, __LINE__, "phys"));
  ASSERT_NE(nullptr, o->ObjAddExtInfoItem(kIdA, 3, "abc"));
  // With no target a new object is made, and the caller owns it.
  Obj copy(static_cast<QLOBJ*>(o->ObjMemoryCopy(FALSE, nullptr)));
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("orig", copy->ObjQueryName());
  EXPECT_NE(o->ObjQueryName(), copy->ObjQueryName());
  EXPECT_EQ(TRUE, copy->ObjQueryModified());
  // A new copy starts without a handle or cookie of its own, but keeps the cookie of its parent,
  // its commands and their parameter.
  EXPECT_EQ(0U, copy->ObjQueryHandle());
  EXPECT_EQ(0U, copy->ObjQueryHandleCookie());
  EXPECT_EQ(0x20U, copy->ObjQueryParentHandleCookie());
  EXPECT_EQ(0x80U, copy->ObjQueryNextCmd());
  EXPECT_EQ(0x1000U, copy->ObjQueryPendingCmd());
  EXPECT_EQ(3U, copy->ObjQueryPendingParam());
  // The open count of 4 and the physical name belong to the original and are not taken along.
  EXPECT_EQ(0, copy->ObjQueryOpenCount());
  EXPECT_EQ(nullptr, copy->_get_pszPhysicalName());
  ASSERT_NE(nullptr, copy->ObjQueryExtInfo());
  // The contents match but the blocks are separate, since each object frees its own.
  EXPECT_NE(o->ObjQueryExtInfo(), copy->ObjQueryExtInfo());
  EXPECT_EQ(0, std::memcmp(o->ObjQueryExtInfo(), copy->ObjQueryExtInfo(), 19));

  Obj target = New("target");
  target->ObjSetHandle(0x99);
  // With a target its own address comes back, so the result must not be given a second owner.
  EXPECT_EQ(target.get(), o->ObjMemoryCopy(FALSE, target.get()));
  // The handle stays while the cookie is overwritten with 0x10, so the two no longer match in the
  // target. Its modified flag is not raised either, unlike that of a new copy.
  EXPECT_EQ(0x99U, target->ObjQueryHandle());
  EXPECT_EQ(0x10U, target->ObjQueryHandleCookie());
  EXPECT_EQ(FALSE, target->ObjQueryModified());
  EXPECT_STREQ("orig", target->ObjQueryName());
}

TEST(QlobjCopy, ADeepCopyCopiesTheSubtreeInOrder) {
  Obj root = New("root");
  QLOBJ* kids[] = {Child("A"), Child("B")};
  ASSERT_RC(0, root->ObjAppendChild(2, kids));
  QLOBJ* grandchild = Child("A1");
  ASSERT_RC(0, kids[0]->ObjAppendChild(1, &grandchild));
  // FALSE copies the object alone; TRUE below takes the children and their children as well.
  Obj shallow(static_cast<QLOBJ*>(root->ObjMemoryCopy(FALSE, nullptr)));
  EXPECT_EQ(0U, shallow->ObjQueryChildCount());
  Obj deep(static_cast<QLOBJ*>(root->ObjMemoryCopy(TRUE, nullptr)));
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), ChildNames(deep.get()));
  QLOBJ* a = deep->ObjQueryFirstChild();
  // The children are copies linked to the new root. Sharing them would put one child under two
  // parents.
  EXPECT_NE(kids[0], a);
  EXPECT_EQ(deep.get(), a->ObjQueryParent());
  EXPECT_EQ((std::vector<std::string>{"A1"}), ChildNames(a));
  // Into itself: nothing to append to the list being walked.
  EXPECT_EQ(root.get(), root->ObjMemoryCopy(TRUE, root.get()));
  EXPECT_EQ(2U, root->ObjQueryChildCount());
}

// An index entry keeps its name in its record, not in the name field the
// base copies: copying an entry without a record must leave the target's
// record and name alone, and give a new copy no record.
TEST(QlobjCopy, TheBaseCopiesItsOwnNameFieldNotASubclassesName) {
  ObjPtr<INDEX> source(ObjNew<INDEX>());
  ObjPtr<INDEX> target(ObjNew<INDEX>());
  ASSERT_RC(0, target->ObjSetName("kept"));
  EXPECT_EQ(target.get(), source->ObjMemoryCopy(FALSE, target.get()));
  EXPECT_STREQ("kept", target->ObjQueryName());
  ObjPtr<INDEX> copy(static_cast<INDEX*>(source->ObjMemoryCopy(FALSE, nullptr)));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(nullptr, copy->_get_pIndexEntry());
}

// ---------------------------------------------------------------------------
// Pipe form

Obj Sample() {
  Obj o = New("Inbox");
  // Sets cookies and not handles, so the stored handles stay 0 and a test can see whether they get
  // derived. The values differ from each other so that two swapped fields would show in the bytes.
  o->ObjSetHandleCookie(0x11);
  o->ObjSetParentHandleCookie(0x22);
  o->ObjSetNextCmd(0x20);
  o->ObjSetPendingCmd(0x1000);
  o->ObjSetPendingParam(7);
  EXPECT_NE(nullptr, o->ObjAddExtInfoItem(kIdA, 3, "abc"));
  EXPECT_NE(nullptr, o->ObjAddExtInfoItem(kIdB, 2, "xy"));
  return o;
}

// Numbers on the pipe have the high byte first, unlike the block in memory. The name's length, 6,
// counts "Inbox" and its terminating zero, and 03 52 is 850. The last total, 1D, is 29: 15 bytes
// for the first item and 14 for the second.
const char kSampleForm[] =
    "00 00 00 00 "                                // readonly
    "00 00 00 00 "                                // write mode
    "00 00 00 06 00 00 03 52 49 6E 62 6F 78 00 "  // name, code page 850
    "00 00 00 00 "                                // no physical name
    "00 00 00 11 00 00 00 22 "                    // cookies
    "00 00 00 20 00 00 10 00 00 00 00 07 "        // commands, parameter
    "00 00 00 00 "                                // ulSelf (not a client)
    "00 00 00 1D "                                // extended information total
    "49 44 45 4E 54 30 30 31 00 00 00 03 61 62 63 "
    "49 44 45 4E 54 30 30 32 00 00 00 02 78 79";

TEST(QlobjPipe, ThePipeFormByteForByteAndBack) {
  Obj o = Sample();
  const Bytes form = testutil::PipeForm(o.get());
  EXPECT_EQ(ToHex(Hex(kSampleForm)), ToHex(form));
  // A typed record reads back as a QLOBJ that writes the same bytes.
  ObjPtr<QLANY> back = ReadTyped(testutil::TypedRecords({o.get()}));
  ASSERT_NE(nullptr, back);
  EXPECT_STREQ("QLOBJ", back->somGetClassName());
  auto* q = static_cast<QLOBJ*>(back.get());
  // Comparing the bytes written again covers all travelling fields at once.
  EXPECT_EQ(ToHex(form), ToHex(testutil::PipeForm(q)));
  EXPECT_EQ(0U, q->ObjQueryChildCount());
  // Handles never travel: derived from the cookies when asked for.
  EXPECT_EQ(0x11U, q->ObjQueryHandle());
  EXPECT_EQ(0x22U, q->ObjQueryParentHandle());
  EXPECT_EQ(0x20U, q->ObjQueryNextCmd());
}

TEST(QlobjPipe, ChildrenDoNotTravel) {
  Obj o = Sample();
  QLOBJ* kid = Child("kid");
  ASSERT_RC(0, o->ObjAppendChild(1, &kid));
  // The open count and the modified flag are set to show that they leave no trace in the form
  // either.
  o->ObjSetOpenCount(3);
  o->ObjSetModified(TRUE);
  EXPECT_EQ(ToHex(Hex(kSampleForm)), ToHex(testutil::PipeForm(o.get())));
}

TEST(QlobjPipe, ModeOneLeavesTheNameOutAndIsHandedBack) {
  Obj o = Sample();
  const Bytes form = testutil::PipeForm(o.get(), 1);
  Bytes expected = Hex(kSampleForm);
  // Byte 7 is the low byte of the write mode, which follows the four bytes of the readonly flag.
  expected[7] = 1;
  // Cuts out the 14 bytes of the name: 4 of length, 4 of code page and 6 of text. Everything
  // behind it moves up.
  expected.erase(expected.begin() + 8, expected.begin() + 22);
  EXPECT_EQ(ToHex(expected), ToHex(form));
  Obj reader = New("kept");
  ULONG mode = 0;
  EXPECT_RC(0, ReadForm(reader.get(), form, &mode));
  EXPECT_EQ(1U, mode);
  // A form without a name leaves the reader's name alone and does not clear it.
  EXPECT_STREQ("kept", reader->ObjQueryName());
  EXPECT_EQ(0x11U, reader->ObjQueryHandleCookie());
}

TEST(QlobjPipe, AZeroTotalIsOneUlongAndKeepsTheReadersBlock) {
  Obj empty = New();
  Bytes form = testutil::PipeForm(empty.get());
  EXPECT_EQ("00 00 00 00", ToHex(Bytes(form.end() - 4, form.end())));
  Obj reader = New();
  ASSERT_NE(nullptr, reader->ObjAddExtInfoItem(kIdA, 1, "k"));
  BYTE* block = reader->ObjQueryExtInfo();
  EXPECT_RC(0, ReadForm(reader.get(), form));
  // The same pointer, so a total of zero means "nothing sent" and not "delete what you have".
  EXPECT_EQ(block, reader->ObjQueryExtInfo());
}

TEST(QlobjPipe, DamagedExtendedInformationIsRefusedAndKeepsWholeItems) {
  // Forty zero bytes: a missing name is a zero length alone, without code page or text. That way
  // each case needs to spell out only the extended information.
  const std::string head =
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ";  // up to the total
  struct Case {
    const char* name;
    const char* ext;
    ULONG rc;
    ULONG keptTotal;  // total of the block left in the object
    const char* says;
  };
  // In the first case the item claims 0x64 = 100 bytes of data in a total of 20. In the third, 15
  // of the 30 bytes are left after the first item, but the second needs 12 + 10 = 22, so the total
  // kept is 15. In the fourth the sizes agree and the stream is one byte short.
  const Case cases[] = {
      {"item past the total", "00 00 00 14 49 44 45 4E 54 30 30 31 00 00 00 64 61",
       ERROR_INVALID_DATA, 0, "runs past the total"},
      {"total below an item head", "00 00 00 05 01 02 03 04 05", ERROR_INVALID_DATA, 0,
       "too few for an item"},
      {"second item does not fit",
       "00 00 00 1E 49 44 45 4E 54 30 30 31 00 00 00 03 61 62 63 "
       "49 44 45 4E 54 30 30 32 00 00 00 0A 78 79",
       ERROR_INVALID_DATA, 15, "runs past the total"},
      {"stream ends inside the data",
       "00 00 00 1D 49 44 45 4E 54 30 30 31 00 00 00 03 61 62 63 "
       "49 44 45 4E 54 30 30 32 00 00 00 02 78",
       ERROR_HANDLE_EOF, 15, nullptr},
      {"huge total, ten bytes", "FF FF FF F0 49 44 45 4E 54 30 30 31 00 00", ERROR_HANDLE_EOF, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Obj o = New();
    LogCapture log;
    EXPECT_RC(c.rc, ReadForm(o.get(), Hex((head + c.ext).c_str())));
    // A failed read still leaves a block, with total 0 when no whole item arrived.
    ASSERT_NE(nullptr, o->ObjQueryExtInfo());
    EXPECT_EQ(c.keptTotal, Total(o.get()));
    if (c.says != nullptr) {
      EXPECT_TRUE(log.Contains(5, c.says)) << log.Last();
    }
    // Whatever arrived writes out consistently.
    Bytes out = testutil::PipeForm(o.get());
    Obj again = New();
    // After a refused read the object must be fit to use: its own output has to be accepted by
    // another reader.
    EXPECT_RC(0, ReadForm(again.get(), out));
  }
}

TEST(QlobjPipe, AHugeTotalCostsNoMoreMemoryThanTheStream) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits do not apply under sanitizers";
#else
  // The item claims 0xFFFFFF00 bytes, and with its 12-byte head that still fits the total of
  // 0xFFFFFFF0. The size checks therefore let it pass, and only the end of the data can stop the
  // read.
  const Bytes stream =
      Hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
          "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
          "FF FF FF F0 49 44 45 4E 54 30 30 31 FF FF FF 00 61 62");
  // With 4 GiB of address space taken away an allocation of the announced
  // total would fail with 8; the read must end at the end of the data.
  const int rc = testutil::RunInChild([&] {
    // 512 << 20 is 512 MiB. The limit holds for a whole process, so it is set in a child and not
    // in the test program itself.
    struct rlimit limit = {512UL << 20, 512UL << 20};
    CHILD_CHECK(1, setrlimit(RLIMIT_AS, &limit) == 0);
    Obj o = New();
    CHILD_CHECK(2, ReadForm(o.get(), stream) == ERROR_HANDLE_EOF);
    return 0;
  });
  EXPECT_EQ(0, rc);
#endif
}

TEST(QlobjPipe, AFailingPipeStopsAtTheFirstPrimitive) {
  Obj o = Sample();
  const Bytes full = Hex(kSampleForm);
  // The form is 83 bytes long, so the limits run from 0 to 81 in steps of 3. They fall between
  // fields as well as inside them, and each prefix is too short to be a complete form.
  for (std::size_t limit = 0; limit < full.size(); limit += 3) {
    SCOPED_TRACE(limit);
    ObjPtr<TRICKLEPIPE> pipe(ObjNew<TRICKLEPIPE>());
    // 112 is simply the code this pipe reports when the limit is reached. It has to come back
    // unchanged, which shows that the write passes on the pipe's own error.
    pipe->SetWriteLimit(limit, 112);
    EXPECT_RC(112, o->ObjWriteToPipe(pipe.get(), 0));
    // A short stream reads back with end of data and keeps what arrived.
    Obj reader = New();
    EXPECT_RC(ERROR_HANDLE_EOF, ReadForm(reader.get(), Bytes(full.begin(), full.begin() + limit)));
  }
}

// ---------------------------------------------------------------------------
// ulSelf in a client process

TEST(QlobjSelf, AClientGivesEachObjectAnIdentityAndChecksWhatItReads) {
  // Made before the client engine is in place, so it gets no identity.
  Obj serverSide = New();
  EXPECT_EQ(0U, serverSide->_get_ulSelf());
  EngineScope client(true);
  Obj a = New("a");
  Obj b = New("b");
  ASSERT_NE(0U, a->_get_ulSelf());
  EXPECT_NE(a->_get_ulSelf(), b->_get_ulSelf());
  EXPECT_EQ(a.get(), ObjModelFindIdentity(a->_get_ulSelf()));
  // Round trip through a server: the value names the written object.
  const Bytes form = testutil::PipeForm(a.get());
  Obj back = New();
  EXPECT_RC(0, ReadForm(back.get(), form));
  // The reader was created in the client and had a value of its own, which the one from the form
  // replaces.
  EXPECT_EQ(a->_get_ulSelf(), back->_get_ulSelf());
  // A value naming no live object, or an object that is no QLOBJ, becomes 0.
  const ULONG stale = b->_get_ulSelf();
  // The value is saved before the object dies and names nothing afterwards.
  b.reset();
  EXPECT_EQ(nullptr, ObjModelFindIdentity(stale));
  Obj other = New();
  // Puts the stale value into an object by hand, so that a form containing it can be written.
  other->_set_ulSelf(stale);
  EXPECT_RC(0, ReadForm(back.get(), testutil::PipeForm(other.get())));
  EXPECT_EQ(0U, back->_get_ulSelf());
  ObjPtr<QLANY> notMail(ObjNew<QLANY>());
  // This identity is live, but its object is no QLOBJ. Finding an object is therefore not enough;
  // the reader has to check its class before anyone casts it.
  other->_set_ulSelf(ObjModelBindIdentity(notMail.get()));
  EXPECT_RC(0, ReadForm(back.get(), testutil::PipeForm(other.get())));
  EXPECT_EQ(0U, back->_get_ulSelf());
  other->_set_ulSelf(0x12345678);
  EXPECT_RC(0, ReadForm(back.get(), testutil::PipeForm(other.get())));
  EXPECT_EQ(0U, back->_get_ulSelf());
}

TEST(QlobjSelf, AServerKeepsTheClientsValue) {
  EngineScope server(false);
  Obj o = New();
  EXPECT_EQ(0U, o->_get_ulSelf());
  o->_set_ulSelf(0x12345678);
  Obj back = New();
  EXPECT_RC(0, ReadForm(back.get(), testutil::PipeForm(o.get())));
  // The server cannot look the number up, as it names an object in the client. Clearing it here
  // would break the way back that the client test above relies on.
  EXPECT_EQ(0x12345678U, back->_get_ulSelf());
}

// ---------------------------------------------------------------------------
// The typed-object reader and the engine's class table

// A folder record as the client variant of the test module writes it.
Bytes FolderRecord() {
  SOMClass* cls = ObjModelLoadClass("CFOLDER", 0, 0);
  EXPECT_NE(nullptr, cls);
  if (cls == nullptr) return {};
  // The class is found by name at run time, so somNew returns a general pointer that has to be
  // cast and given an owner.
  Obj folder(static_cast<QLOBJ*>(cls->somNew()));
  EXPECT_RC(0, folder->ObjSetName("Drafts"));
  return testutil::TypedRecords({folder.get()});
}

TEST(QlobjReader, TheEnginesClassTablePicksTheClientVariant) {
  const Bytes record = FolderRecord();
  // A typed record begins with its type code in two bytes, high byte first: 00 0D is 13, the code
  // of a folder.
  ASSERT_EQ("00 0D", ToHex(Bytes(record.begin(), record.begin() + 2)));
  EngineScope client(true);
  // FALSE fills the table with the client's classes; the next test passes TRUE for the server's.
  // The table must be filled before the record is read, because the reader looks the class up
  // there.
  EXPECT_RC(0, client.get()->MailEngineInitObjClass(FALSE));
  ASSERT_EQ(ObjModelFindClass("CFOLDER"), client.get()->MailEngineQueryObjClass(OBJTYPE_FOLDER));
  testutil::RecordReader in(record);
  auto r = in.Next();
  ASSERT_EQ(ObjReadStatus::kOk, r.status);
  ASSERT_STREQ("CFOLDER", r.object->somGetClassName());
  auto* folder = static_cast<QLOBJ*>(r.object.get());
  EXPECT_STREQ("Drafts", folder->ObjQueryName());
  EXPECT_RC(0, folder->ObjServerCreate());  // replaced
  // The base class returns 0 for this call, as LifecycleDefaults shows, so any other value proves
  // that the class's own method ran.
  EXPECT_RC(0x5AFE, folder->ObjSave(nullptr));
  EXPECT_RC(0, folder->ObjServerSave());  // inherited
  // The reader has to stop exactly at the end of the record, where the next one would begin.
  EXPECT_EQ(record.size(), in.Consumed());
}

TEST(QlobjReader, NoEngineOrNoClassReadsNothingAndSaysSo) {
  const Bytes record = FolderRecord();
  {
    LogCapture log;
    testutil::RecordReader in(record);
    auto r = in.Next();
    EXPECT_EQ(nullptr, r.object);
    EXPECT_EQ(ObjReadStatus::kNoClass, r.status);
    EXPECT_RC(ERROR_INVALID_DATA, r.rc);
    // Just the type code has been taken. The rest of the record is still in the stream, so a
    // caller cannot simply go on with the next record.
    EXPECT_EQ(2U, in.Consumed());
    EXPECT_TRUE(log.Contains(5,
                             "ObjReadObjectFromPipe: no mail engine for type code 13 "
                             "(OBJTYPE_FOLDER), record not read"));
  }
  // A server whose table holds no folder class.
  EngineScope server(false);
  // This time there is an engine, but its table lacks the folder. The status is the same as
  // without an engine, and only the log line tells the two apart.
  EXPECT_RC(0, server.get()->MailEngineInitObjClass(TRUE));
  LogCapture log;
  testutil::RecordReader in(record);
  auto r = in.Next();
  EXPECT_EQ(nullptr, r.object);
  EXPECT_EQ(ObjReadStatus::kNoClass, r.status);
  EXPECT_TRUE(log.Contains(5, "ObjReadObjectFromPipe: no class for type code 13 (OBJTYPE_FOLDER)"));
}

// ---------------------------------------------------------------------------
// Dumps

std::string InstanceLines(int level, QLOBJ* o, const char* name) {
  // Two blanks for each level, put in front of every line.
  const std::string pad(2 * static_cast<std::size_t>(level), ' ');
  // Turns a number into a pointer, so that %p prints it in the same way as the dump does on this
  // platform.
  auto p = [](ULONG v) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v)); };
  std::string s;
  s += pad + "//-- QLOBJ instance data:\n";
  s += pad + Format("Name              : '%s'\n", name);
  s += pad + "bModified         : FALSE\n";
  s += pad + "bReadonly         : FALSE\n";
  s += pad + "lOpenCount        : 0\n";
  // The handle is written as 0 and not asked for. ObjQueryHandle would derive it from the cookie,
  // 0x11 in Sample, and store it, and the dump made afterwards would no longer show 0.
  s += pad + Format("Handle            : %p\n", p(0));
  s += pad + Format("HandleCookie      : %p\n", p(o->ObjQueryHandleCookie()));
  s += pad + Format("ParentHandle      : %p\n", p(0));
  s += pad + Format("ParentHandleCookie: %p\n", p(o->ObjQueryParentHandleCookie()));
  s += pad + Format("pObjParent        : %p\n", static_cast<void*>(o->ObjQueryParent()));
  s += pad + Format("pObjView          : %p\n", static_cast<void*>(nullptr));
  return s;
}

TEST(QlobjDump, ByteForByte) {
  Obj o = Sample();
  // The dump covers only what is listed here: the commands and the extended information that
  // Sample sets do not appear. An object without children still gets an empty children block.
  const std::string expected =
      Format("{ --- OBJTYPE_QLOBJ (QLOBJ): %p\n", static_cast<void*>(o.get())) +
      InstanceLines(1, o.get(), "Inbox") + "  { -- children: (0)\n  }\n}\n";
  EXPECT_EQ(expected, testutil::DumpOf(o.get(), 0));
}

TEST(QlobjDump, ATreeOfThreeChildrenDumpsThemInOrder) {
  Obj root = New("root");
  QLOBJ* kids[] = {Child("one"), Child("two"), Child(nullptr)};
  ASSERT_RC(0, root->ObjAppendChild(3, kids));
  std::string expected =
      Format("  { --- OBJTYPE_QLOBJ (QLOBJ): %p\n", static_cast<void*>(root.get())) +
      InstanceLines(2, root.get(), "root") + "    { -- children: (3)\n";
  // The root is dumped at level 1, its fields and the children block at 2, each child at 3 and the
  // child's fields at 4. Each level is two blanks, hence the six in front of a child.
  for (int i = 0; i < 3; ++i) {
    expected += Format("      { --- OBJTYPE_QLOBJ (QLOBJ): %p\n", static_cast<void*>(kids[i]));
    expected += InstanceLines(4, kids[i], i == 0 ? "one" : i == 1 ? "two" : "(null)");
    expected += "        { -- children: (0)\n        }\n      }\n";
  }
  expected += "    }\n  }\n";
  EXPECT_EQ(expected, testutil::DumpOf(root.get(), 1));
}

TEST(QlobjDump, TypeNamesAndTheViewObject) {
  ObjPtr<TESTINDEX> entry(ObjNew<TESTINDEX>());
  entry->ObjSetViewObj(ObjNew<QLANY>());
  const std::string dump = testutil::DumpOf(entry.get(), 0);
  // Position 0 means that the dump starts with this line. The type name comes from the type code
  // and the name in brackets from the class, so a subclass shows both.
  EXPECT_EQ(0U, dump.find(Format("{ --- OBJTYPE_INDEX (TESTINDEX): %p\n",
                                 static_cast<void*>(entry.get()))));
  // The view object is dumped inside its owner, one level deeper, with its own heading below that.
  const std::string view = Format("  { --- QLANY\n    { --- OBJTYPE_QLANY(QLANY): %p\n",
                                  static_cast<void*>(entry->ObjQueryViewObj()));
  EXPECT_NE(std::string::npos, dump.find(view)) << dump;
}

}  // namespace
