// QLBASE - base library of the Quillon mail system.
#include "qlbase/objmodel/objmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/object/qlany.h"
#include "qlbase/pipe/pipemem.h"
#include "testutil/testutil.h"

namespace {

// A class with a field of every kind the factory must leave zero.
class ZEROCHECK final : public QLANY {
  QL_CLASS(ZEROCHECK, M_QLANY)

  ULONG Sum() const noexcept { return a + b + static_cast<ULONG>(p != nullptr); }
  // Counts destructor runs outside the instance, so a test can still read it after the object is
  // freed. It is never reset; tests compare it with a value taken beforehand.
  static int destroyed;

 protected:
  // With constructor and destructor protected, no test can put a ZEROCHECK on the stack or delete
  // it; instances come from ObjNew and end in somFree.
  ZEROCHECK() noexcept = default;
  ~ZEROCHECK() override { ++destroyed; }

 private:
  ULONG a = 0;
  ULONG b = 0;
  void* p = nullptr;
};
int ZEROCHECK::destroyed = 0;
// The 2 and 3 are the major and minor version, and the requests in the version test below are
// chosen around them.
QL_DEFINE_CLASS_EX(ZEROCHECK, QLANY, M_QLANY, 2, 3, extern "C")

std::string g_sink;
int CollectChar(char c) {
  g_sink.push_back(c);
  return 1;
}

TEST(ObjModel, ClassObjectKnowsNameVersionParentAndMeta) {
  SOMClass* cls = ZEROCHECK::ClassObject();
  EXPECT_STREQ("ZEROCHECK", cls->somGetName());
  EXPECT_STREQ("M_QLANY", cls->somGetMetaName());
  EXPECT_EQ(QLANY::ClassObject(), cls->somGetParent());
  EXPECT_EQ(SOMObject::ClassObject(), QLANY::ClassObject()->somGetParent());
  EXPECT_EQ(2U, cls->somGetMajorVersion());
  EXPECT_EQ(3U, cls->somGetMinorVersion());
  EXPECT_TRUE(cls->somDescendedFrom(QLANY::ClassObject()));
  EXPECT_FALSE(QLANY::ClassObject()->somDescendedFrom(cls));
  EXPECT_FALSE(cls->somDescendedFrom(PIPE::ClassObject()));
}

TEST(ObjModel, NewInstanceIsConstructedLiveAndOfItsClass) {
  const ULONG live0 = ObjModelQueryLiveCount();
  ZEROCHECK* obj = ObjNew<ZEROCHECK>();
  ASSERT_NE(nullptr, obj);
  EXPECT_EQ(0U, obj->Sum());
  EXPECT_EQ(QLANY_OBJ_MARKER, obj->_get_ulObjMarker());
  EXPECT_EQ(ZEROCHECK::ClassObject(), obj->somGetClass());
  EXPECT_STREQ("ZEROCHECK", obj->somGetClassName());
  EXPECT_TRUE(ObjModelIsLive(obj));
  EXPECT_EQ(live0 + 1, ObjModelQueryLiveCount());
  const int destroyed0 = ZEROCHECK::destroyed;
  obj->somFree();
  EXPECT_EQ(destroyed0 + 1, ZEROCHECK::destroyed);
  EXPECT_EQ(live0, ObjModelQueryLiveCount());
}

TEST(ObjModel, FreeingTwiceIsCaughtAndLogged) {
  testutil::LogCapture log;
  ZEROCHECK* obj = ObjNew<ZEROCHECK>();
  const void* addr = obj;
  const int destroyed0 = ZEROCHECK::destroyed;
  obj->somFree();
  EXPECT_FALSE(ObjModelIsLive(addr));
  // The storage may be reused already; the table alone decides.
  EXPECT_EQ(FALSE, ObjIsA(addr, nullptr));
  // The table is consulted before the object is touched.
  ObjModelFree(obj);
  // One run, not two: the second free stops at the table lookup and never reaches the destructor.
  EXPECT_EQ(destroyed0 + 1, ZEROCHECK::destroyed);
  EXPECT_TRUE(log.Contains(5, "is not a live object"));
}

TEST(ObjModel, LiveTableSurvivesManyObjects) {
  std::vector<ObjPtr<QLANY>> objs;
  for (int i = 0; i < 20000; ++i) objs.emplace_back(ObjNew<QLANY>());
  for (const auto& o : objs) ASSERT_TRUE(ObjModelIsLive(o.get()));
  // Freeing every second object leaves gaps among the live entries; the lookups that follow show
  // that an erased entry does not hide a remaining one.
  for (std::size_t i = 0; i < objs.size(); i += 2) objs[i].reset();
  for (std::size_t i = 0; i < objs.size(); ++i) {
    if (i % 2 == 1) {
      ASSERT_TRUE(ObjModelIsLive(objs[i].get()));
    }
  }
}

TEST(ObjModel, IdentitiesNameLiveObjectsOnly) {
  std::vector<ObjPtr<QLANY>> objs;
  std::vector<ULONG> ids;
  for (int i = 0; i < 5000; ++i) {
    objs.emplace_back(ObjNew<QLANY>());
    ids.push_back(ObjModelBindIdentity(objs.back().get()));
    ASSERT_NE(0U, ids.back());
    ASSERT_EQ(ids.back(), ObjModelBindIdentity(objs.back().get()));  // the same, asked again
  }
  // The copy is sorted so that a duplicate would stand next to its twin. ids itself keeps its
  // order, since ids[i] has to go on matching objs[i].
  std::vector<ULONG> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
  for (std::size_t i = 0; i < objs.size(); ++i)
    ASSERT_EQ(objs[i].get(), ObjModelFindIdentity(ids[i]));
  // Freed objects leave their identity; a new object at a freed address
  // gets a new one.
  for (std::size_t i = 0; i < objs.size(); i += 2) objs[i].reset();
  for (std::size_t i = 0; i < objs.size(); ++i) {
    ASSERT_EQ(i % 2 == 0 ? nullptr : objs[i].get(), ObjModelFindIdentity(ids[i]));
  }
  // This object may land on an address freed above. Its identity is compared with all 5000 earlier
  // ones, so one given out before must not come back even though its object is gone.
  ObjPtr<QLANY> again(ObjNew<QLANY>());
  const ULONG fresh = ObjModelBindIdentity(again.get());
  EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), fresh));
  EXPECT_EQ(nullptr, ObjModelFindIdentity(0));
  EXPECT_EQ(0U, ObjModelBindIdentity(nullptr));
}

TEST(ObjModel, ReadLiveRunsOnlyForLiveObjects) {
  ObjPtr<QLANY> obj(ObjNew<QLANY>());
  int calls = 0;
  auto count = [](const void*, void* c) { ++*static_cast<int*>(c); };
  EXPECT_EQ(TRUE, ObjModelReadLive(obj.get(), count, &calls));
  // release() takes the object out of the ObjPtr, which would otherwise free it a second time.
  QLANY* gone = obj.release();
  gone->somFree();
  EXPECT_EQ(FALSE, ObjModelReadLive(gone, count, &calls));
  EXPECT_EQ(FALSE, ObjModelReadLive(nullptr, count, &calls));
  // Only the first of the three calls ran the callback; a freed or null address returns FALSE
  // without calling it.
  EXPECT_EQ(1, calls);
}

TEST(ObjModel, ThreadsCreateAndDestroyConcurrently) {
  const ULONG live0 = ObjModelQueryLiveCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int round = 0; round < 50; ++round) {
        std::vector<ObjPtr<QLANY>> objs;
        for (int i = 0; i < 200; ++i) objs.emplace_back(ObjNew<QLANY>());
        for (const auto& o : objs) ASSERT_TRUE(ObjIsA(o.get(), QLANY::ClassObject()));
      }
    });
  }
  // The count is compared only once every thread has ended; by then the 4 x 50 x 200 = 40000
  // objects are all freed, since each round's vector goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(live0, ObjModelQueryLiveCount());
}

// Lookups take no lock while other threads insert, erase and regrow the
// same shards: every answer must still be exact. Checkers hold live objects
// (always live), pointers that are no objects (never live: inside an
// object, a plain heap block, the stack) and objects they have just freed
// (no longer live); churners fill and empty their shards meanwhile, so the
// arrays grow and their tombstones are swept under the readers' feet.
TEST(ObjModel, LookupsStayExactWhileOtherThreadsChangeTheTable) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Threads 0 to 2 are the churners and 3 to 5 the checkers; the joins at the end rely on this
  // order.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&stop] {
      std::vector<ObjPtr<QLANY>> objs;
      while (!stop.load()) {
        for (int i = 0; i < 3000; ++i) objs.emplace_back(ObjNew<QLANY>());
        for (std::size_t i = 0; i < objs.size(); i += 2) objs[i].reset();
        objs.clear();
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&wrong] {
      std::vector<ObjPtr<QLANY>> held;
      for (int i = 0; i < 64; ++i) held.emplace_back(ObjNew<QLANY>());
      std::vector<std::unique_ptr<long[]>> plain;
      for (int i = 0; i < 64; ++i) plain.emplace_back(new long[6]);
      const int onStack = 0;
      for (int round = 0; round < 300; ++round) {
        for (const auto& o : held) {
          if (!ObjModelIsLive(o.get())) ++wrong;
          // An address 8 bytes into a live object: only the exact start address counts as live.
          if (ObjModelIsLive(reinterpret_cast<const char*>(o.get()) + 8)) ++wrong;
        }
        for (const auto& b : plain) {
          if (ObjModelIsLive(b.get())) ++wrong;
        }
        if (ObjModelIsLive(&onStack)) ++wrong;
        QLANY* gone = ObjNew<QLANY>();
        if (!ObjModelIsLive(gone)) ++wrong;
        gone->somFree();
        if (ObjModelIsLive(gone)) ++wrong;
      }
    });
  }
  // The checkers do a fixed 300 rounds and are joined first, so the churners are not told to stop
  // while lookups still go on. The churners loop until stop is set; joining them before that would
  // wait forever.
  for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
  stop = true;
  for (std::size_t t = 0; t < 3; ++t) threads[t].join();
  EXPECT_EQ(0, wrong.load());
}

TEST(ObjModel, RegistryFindsByNameAndChecksVersions) {
  // Version 2.3 satisfies a request for 2.1: the major must match and the minor be at least the
  // one asked for. A request for 0, 0 is accepted as well.
  EXPECT_EQ(ZEROCHECK::ClassObject(), ZEROCHECKNewClass(2, 1));
  EXPECT_EQ(ZEROCHECK::ClassObject(), ObjModelFindClass("ZEROCHECK"));
  EXPECT_EQ(ZEROCHECK::ClassObject(), ZEROCHECKNewClass(0, 0));  // again: harmless
  {
    testutil::LogCapture log;
    EXPECT_EQ(nullptr, ZEROCHECKNewClass(1, 0));  // major differs
    EXPECT_EQ(nullptr, ZEROCHECKNewClass(2, 4));  // minor too new
    EXPECT_TRUE(log.Contains(5, "does not satisfy version"));
  }
  EXPECT_EQ(nullptr, ObjModelFindClass("NOSUCHCLASS"));
  EXPECT_EQ(nullptr, ObjModelFindClass(nullptr));
}

TEST(ObjModel, ParentsAreRegisteredFirst) {
  // Stands for not found: if QLANY were missing from the registry, the comparison below would
  // fail.
  ULONG qlany = ~0U;
  ULONG self = ~0U;
  // Makes sure ZEROCHECK is in the registry when this test runs on its own.
  ZEROCHECKNewClass(0, 0);
  for (ULONG i = 0; i < ObjModelQueryClassCount(); ++i) {
    const std::string name = ObjModelQueryClassName(i);
    if (name == "QLANY") qlany = i;
    if (name == "ZEROCHECK") self = i;
  }
  EXPECT_LT(qlany, self);
  EXPECT_STREQ("SOMObject", ObjModelQueryClassName(0));
  EXPECT_EQ(nullptr, ObjModelQueryClassName(ObjModelQueryClassCount()));
}

TEST(ObjModel, MissingClassLoadsFromItsModule) {
  SOMClass* cls = ObjModelLoadClass("TESTPIPE", 0, 0);
  ASSERT_NE(nullptr, cls) << "TESTPIPE.so not on QLBASE_MODULE_PATH";
  EXPECT_STREQ("TESTPIPE", cls->somGetName());
  // The parent is the very PIPEMEM class object that this program uses, not a second copy; through
  // it the instance below also counts as a PIPE.
  EXPECT_EQ(PIPEMEM::ClassObject(), cls->somGetParent());
  EXPECT_EQ(cls, ObjModelFindClass("TESTPIPE"));
  ObjPtr<SOMObject> obj(cls->somNew());
  EXPECT_TRUE(obj->somIsA(PIPE::ClassObject()));
}

TEST(ObjModel, LoadingRefusesWhatIsNotAClassModule) {
  // TESTPIPE loads by its plain name in the test above, yet is refused when the name carries a
  // path.
  const char* names[] = {"NOENTRY", "NOSUCHMODULE", "../modules/TESTPIPE", "/tmp/x", "", nullptr};
  for (const char* n : names) {
    SCOPED_TRACE(n ? n : "(null)");
    EXPECT_EQ(nullptr, ObjModelLoadClass(n, 0, 0));
  }
}

TEST(ObjModel, DumpSinkCanBeReplaced) {
  g_sink.clear();
  const ObjOutCharRoutine old = ObjModelSetOutCharRoutine(&CollectChar);
  ObjModelPrefixLevel(2);
  ObjModelPrintf("x=%d|", 5);
  ObjModelPrintf("%s", std::string(2000, 'y').c_str());  // longer than the local buffer
  // The old sink goes back before the checks, so that later dumps do not end up in g_sink.
  ObjModelSetOutCharRoutine(old);
  // Level 2 gives four spaces; with x=5| and 2000 times y the sink holds 2008 characters, none cut
  // off.
  EXPECT_EQ("    x=5|" + std::string(2000, 'y'), g_sink);
  EXPECT_EQ(old, ObjModelQueryOutCharRoutine());
}

}  // namespace
