// QLBASE - base library of the Quillon mail system.
//
// The object model runtime: class objects, the class registry, the table of
// live objects and the character sink of diagnostic dumps.
//
// Every library class is a C++ class whose operations are virtual member
// functions, and every class has one class object (an instance of its
// metaclass, named M_ + the class name) that knows the class's name, version
// and parent and makes zero-filled, constructed instances of it. A class
// object made for a subclass in another module is a different class object of
// the same metaclass, so class-level operations such as PtrCreate build
// whatever class they are called on.
//
// Objects made by a class object are entered in the live-object table; the
// table answers the validity test of ObjIsA for any pointer value, freed or
// foreign, without reading the memory it points to. Objects are destroyed
// with somFree (or an ObjPtr), never with delete.
//
// Threads: class objects and the registry may be used from any thread; the
// live-object table is sharded so that threads creating and destroying
// objects do not serialise on one lock.
#ifndef QLBASE_OBJMODEL_OBJMODEL_H_
#define QLBASE_OBJMODEL_OBJMODEL_H_

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "qlbase/core/qltypes.h"

class SOMClass;

// Destroys the object p designates and frees its storage, like somFree, but
// consults the live-object table before it touches p at all: a pointer that
// is not a live object (NULL, freed, foreign) is only logged.
QLBASE_EXPORT void ObjModelFree(void* p) noexcept;

// Placement-constructs a T in zero-filled storage; befriended by each class
// so that constructors can stay protected.
template <class T>
struct ObjFactory {
  static_assert(alignof(T) <= alignof(std::max_align_t), "object storage comes from calloc");
  static class SOMObject* Create(void* storage) noexcept { return ::new (storage) T(); }
};

// Root of every class of the object model.
class QLBASE_EXPORT SOMObject {
 public:
  using MetaClass = SOMClass;

  SOMObject(const SOMObject&) = delete;  // identity is the address in the live table
  SOMObject& operator=(const SOMObject&) = delete;

  static SOMClass* ClassObject() noexcept;

  SOMClass* somGetClass() const noexcept { return pClass_; }
  const char* somGetClassName() const noexcept;
  // TRUE if the object's class is cls or derives from it.
  BOOL somIsA(const SOMClass* cls) const noexcept;

  // Diagnostic dumps through the dump sink; level L starts with 2L blanks.
  virtual void somDumpSelf(LONG level) noexcept;
  virtual void somDumpSelfInt(LONG level) noexcept;
  // Called by somFree before the object is destroyed, while it is still of
  // its most derived class: the place for clean-up that must reach the
  // overrides of subclasses, which a destructor no longer can.
  virtual void somUninit() noexcept;

  // Destroys the object and frees its storage. Ignored (with a log line) for
  // a pointer that is not a live object, so a double destruction is caught.
  void somFree() noexcept;

 protected:
  SOMObject() noexcept = default;
  virtual ~SOMObject();

 private:
  friend class SOMClass;
  friend void ObjModelFree(void* p) noexcept;
  SOMClass* pClass_ = nullptr;  // set by the class object after construction
};

// A class object. Metaclasses derive from it and add class-level operations.
class QLBASE_EXPORT SOMClass {
 public:
  using Factory = SOMObject* (*)(void* storage) noexcept;

  SOMClass(const char* name, const char* metaName, SOMClass* parent, ULONG major, ULONG minor,
           std::size_t instanceSize, Factory factory) noexcept;
  SOMClass(const SOMClass&) = delete;
  SOMClass& operator=(const SOMClass&) = delete;
  virtual ~SOMClass();

  const char* somGetName() const noexcept { return pszName_; }
  const char* somGetMetaName() const noexcept { return pszMetaName_; }
  SOMClass* somGetParent() const noexcept { return pParent_; }
  ULONG somGetMajorVersion() const noexcept { return ulMajor_; }
  ULONG somGetMinorVersion() const noexcept { return ulMinor_; }
  std::size_t somGetInstanceSize() const noexcept { return cbInstance_; }
  BOOL somDescendedFrom(const SOMClass* ancestor) const noexcept;
  // TRUE if a request for (major, minor) accepts this class: a non-zero
  // major must match, and the class's minor must be at least the requested.
  BOOL somCheckVersion(ULONG major, ULONG minor) const noexcept;

  // A new zero-filled, constructed, live instance; NULL if memory ran out or
  // the class cannot be instantiated.
  SOMObject* somNew() noexcept;

 private:
  const char* pszName_;      // static text: the class name
  const char* pszMetaName_;  // static text: the metaclass name
  SOMClass* pParent_;        // not owned; NULL for the root
  ULONG ulMajor_;            // version of the class
  ULONG ulMinor_;
  std::size_t cbInstance_;  // bytes of one instance
  Factory pfnFactory_;      // NULL for classes that cannot be instantiated
};

// Owning pointer for objects: destroys with ObjModelFree.
struct ObjDeleter {
  void operator()(SOMObject* p) const noexcept {
    if (p != nullptr) ObjModelFree(p);
  }
};
template <class T>
using ObjPtr = std::unique_ptr<T, ObjDeleter>;

// A new instance of exactly class T (T must declare its own class object).
template <class T>
T* ObjNew() noexcept {
  return static_cast<T*>(T::ClassObject()->somNew());
}

// Storage for a class object that is never destroyed: objects may outlive
// static destruction at exit, and their class must stay valid for them.
template <class T>
class ObjNoDestructor {
 public:
  template <class... Args>
  explicit ObjNoDestructor(Args&&... args) noexcept {
    ::new (static_cast<void*>(storage_)) T(static_cast<Args&&>(args)...);
  }
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// Declares the class object of a class; put first in the class body.
#define QL_CLASS(Name, Meta)           \
 public:                               \
  using MetaClass = Meta;              \
  static Meta* ClassObject() noexcept; \
                                       \
 private:                              \
  template <class>                     \
  friend struct ::ObjFactory;          \
                                       \
 public:

// Defines the class object and the class's registration function NameNewClass
// (major, minor), which registers the parent classes first and returns the
// class object, or NULL when the version cannot be satisfied.
#define QL_DEFINE_CLASS_EX(Name, Parent, Meta, Major, Minor, Export)                    \
  static_assert(std::is_base_of_v<Parent::MetaClass, Meta>,                             \
                "a metaclass derives from the metaclass of the parent class");          \
  Meta* Name::ClassObject() noexcept {                                                  \
    static ObjNoDestructor<Meta> cls(#Name, #Meta, Parent::ClassObject(), Major, Minor, \
                                     sizeof(Name), &ObjFactory<Name>::Create);          \
    return cls.get();                                                                   \
  }                                                                                     \
  Export SOMClass* Name##NewClass(ULONG major, ULONG minor) noexcept {                  \
    return ObjModelRegisterClass(Name::ClassObject(), major, minor);                    \
  }

#define QL_DEFINE_CLASS(Name, Parent, Meta, Major, Minor) \
  QL_DEFINE_CLASS_EX(Name, Parent, Meta, Major, Minor, QLBASE_MODULE_ENTRY)

// Declares the registration function of a class in its header.
#define QL_DECLARE_NEWCLASS(Name) \
  QLBASE_MODULE_ENTRY SOMClass* Name##NewClass(ULONG major, ULONG minor) noexcept

// Registry.
// Registers cls (and, first, its parents) under its name. Registering a class
// again is harmless. Returns cls, or NULL if the version does not satisfy the
// request or another class object already holds the name.
QLBASE_EXPORT SOMClass* ObjModelRegisterClass(SOMClass* cls, ULONG major, ULONG minor) noexcept;
// The registered class of that name, or NULL.
QLBASE_EXPORT SOMClass* ObjModelFindClass(const char* name) noexcept;
// The registered class of that name; if there is none, loads the module named
// like the class from the module path and calls its NameNewClass entry.
// NULL if the class cannot be found.
QLBASE_EXPORT SOMClass* ObjModelLoadClass(const char* name, ULONG major, ULONG minor) noexcept;
// Number of registered classes and the name of the n-th in registration order.
QLBASE_EXPORT ULONG ObjModelQueryClassCount() noexcept;
QLBASE_EXPORT const char* ObjModelQueryClassName(ULONG index) noexcept;
// The index-th directory of the module path (0 first), in the order
// ObjModelLoadClass searches them: the directories of QLBASE_MODULE_PATH,
// then the installed module directory (and, for a library in its build
// tree, the build's modules folder). NULL past the last. The text stays
// valid until the next call of the same thread.
QLBASE_EXPORT const char* ObjModelQueryModuleDirectory(ULONG index) noexcept;
// TRUE when the module path holds a class module of that name: NAME.so
// loads and exports NAMENewClass. The entry is not called.
QLBASE_EXPORT BOOL ObjModelQueryClassModule(const char* name) noexcept;

// Live-object table.
QLBASE_EXPORT BOOL ObjModelIsLive(const void* p) noexcept;
// Calls read(p, context) if p is a live object whose destruction has not
// begun, while its storage cannot be freed, and returns TRUE; FALSE (read
// not called) otherwise. For a thread that takes a value out of an object
// another thread may be destroying: read sees the object whole, and must not
// call the live-object functions.
QLBASE_EXPORT BOOL ObjModelReadLive(const void* p, void (*read)(const void* p, void* context),
                                    void* context) noexcept;

// 32-bit identities, for peers that carry an object's name in 32 bits where
// addresses are wider. The identity of p (made at the first call; it may be
// asked for during construction) names p until p is destroyed, and is not
// handed out again while p lives nor for a long time after: each of the
// table's 64 shards counts through 2^26 identities before it wraps, and
// skips any still bound. 0 if memory ran out.
QLBASE_EXPORT ULONG ObjModelBindIdentity(const void* p) noexcept;
// The live object the identity names, or NULL (0, an identity never made,
// one whose object is gone or not yet fully made).
QLBASE_EXPORT SOMObject* ObjModelFindIdentity(ULONG id) noexcept;

// Dump sink. The character routine receives every character of a dump;
// setting NULL restores the default, which writes to standard output.
using ObjOutCharRoutine = int (*)(char ch);
// Returns the previous routine.
QLBASE_EXPORT ObjOutCharRoutine ObjModelSetOutCharRoutine(ObjOutCharRoutine routine) noexcept;
QLBASE_EXPORT ObjOutCharRoutine ObjModelQueryOutCharRoutine() noexcept;
// Formats like printf and passes the result to the character routine.
QLBASE_EXPORT int ObjModelPrintf(const char* format, ...) noexcept
    __attribute__((format(printf, 1, 2)));
// Writes 2 * level blanks.
QLBASE_EXPORT void ObjModelPrefixLevel(LONG level) noexcept;
// One line of a dump: 2 * level blanks, then the formatted text (which
// carries its own newline).
QLBASE_EXPORT int ObjModelDumpLine(LONG level, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

#endif  // QLBASE_OBJMODEL_OBJMODEL_H_
