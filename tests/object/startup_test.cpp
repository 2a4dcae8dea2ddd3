// QLBASE - base library of the Quillon mail system.
#include "qlbase/object/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "qlbase/object/qlany.h"
#include "qlbase/objmodel/objmodel.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/platform/window.h"
#include "qlbase/session/mengine.h"
#include "testutil/testutil.h"

namespace {

TEST(Startup, ThirtyTextsAreLoaded) {
  EXPECT_STREQ("Profile '%s' not found, loading canceled!", QlbaseQueryText(0));
  EXPECT_STREQ("Logon Warning", QlbaseQueryText(1));
  EXPECT_STREQ("// Quillon Mail Server Configuration File\n", QlbaseQueryText(12));
  EXPECT_STREQ("//---end of file -------------------------------------------------------------\n",
               QlbaseQueryText(29));
  for (ULONG id = 0; id < QLBASE_TEXT_COUNT; ++id) {
    ASSERT_NE(nullptr, QlbaseQueryText(id)) << id;
    EXPECT_LE(std::string(QlbaseQueryText(id)).size(), 255U);
  }
  EXPECT_EQ(nullptr, QlbaseQueryText(30));
}

// The library registers its classes at load in the binding order, which
// class modules rely on.
TEST(Startup, ClassesAreRegisteredInBindingOrder) {
  const std::vector<std::string> expected = {
      "QLANY",    "LISTITEM", "PTR",      "LIST",    "RING",     "AVP",     "AVPSTR",
      "AVPULONG", "AVPLIST",  "MENGINE",  "SESSION", "PIPE",     "PIPEBUF", "PIPEMEM",
      "PIPEF",    "QLOBJ",    "INDEX",    "FOLDER",  "NPHEADER", "NOTE",    "NPDATA",
      "NICKDB",   "QLADDR",   "ADDRLIST", "USER",    "LOGON"};
  std::vector<std::string> binding;
  for (ULONG i = 0; QlbaseQueryBindingName(i) != nullptr; ++i) {
    binding.push_back(QlbaseQueryBindingName(i));
  }
  EXPECT_EQ(expected, binding);
  // Registration order: the root first, then the library's classes.
  std::vector<std::string> registered;
  for (ULONG i = 1; i <= expected.size(); ++i) registered.push_back(ObjModelQueryClassName(i));
  EXPECT_STREQ("SOMObject", ObjModelQueryClassName(0));
  EXPECT_EQ(expected, registered);
  SOMClass* last = QLBASE_SOMInitModule(1, 0);
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(expected.back(), last->somGetName());
}

// What a class costs besides its own two files: its line in the binding
// order, its QL_BIND_CLASS, its type code in qlany.h with the root class's
// type name and reader entry, the mail dump's type name, its two lines in
// its folder's CMakeLists.txt and its line in qlbase.h. These tests read the
// tree and fail when any of them disagree.
class ClassLists : public ::testing::Test {
 protected:
  static std::string Source(const std::string& path) {
    return testutil::ReadFileText(std::string(QLBASE_SOURCE_DIR) + "/" + path);
  }
  static std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  }
  static std::vector<std::string> BindingOrder() {
    std::vector<std::string> names;
    for (ULONG i = 0; QlbaseQueryBindingName(i) != nullptr; ++i) {
      names.emplace_back(QlbaseQueryBindingName(i));
    }
    return names;
  }
  // The folder of qlbase/ that holds <lower-case name>.h, empty if none does.
  static std::string FolderOf(const std::string& name) {
    std::string found;
    for (const auto& dir :
         std::filesystem::directory_iterator(std::string(QLBASE_SOURCE_DIR) + "/qlbase")) {
      if (dir.is_directory() && std::filesystem::exists(dir.path() / (Lower(name) + ".h"))) {
        found = dir.path().filename().string();
      }
    }
    return found;
  }
  // Code -> the name after OBJTYPE_, as qlany.h defines them.
  static std::map<USHORT, std::string> TypeCodes() {
    std::map<USHORT, std::string> codes;
    const std::string header = Source("qlbase/object/qlany.h");
    const std::regex line(R"(inline constexpr USHORT OBJTYPE_(\w+) = (\d+);)");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), line);
         it != std::sregex_iterator(); ++it) {
      codes[static_cast<USHORT>(std::stoi((*it)[2]))] = (*it)[1];
    }
    return codes;
  }
};

// Every class the library defines binds itself and has its place in the
// order; every name of the order is a class of the library.
TEST_F(ClassLists, EveryDefinedClassIsBoundAndInTheOrder) {
  std::set<std::string> defined;
  const std::regex anyDefine(R"(\nQL_DEFINE_CLASS\((\w+),)");
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(QLBASE_SOURCE_DIR) + "/qlbase")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string text = "\n" + testutil::ReadFileText(entry.path().string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), anyDefine);
         it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1];
      defined.insert(name);
      const std::regex bound("\nQL_DEFINE_CLASS\\(" + name + ",[^\n]*\nQL_BIND_CLASS\\(" + name +
                             "\\);");
      EXPECT_TRUE(std::regex_search(text, bound))
          << entry.path() << ": QL_BIND_CLASS(" << name << ") does not follow its definition";
    }
  }
  const std::vector<std::string> order = BindingOrder();
  EXPECT_EQ(defined, std::set<std::string>(order.begin(), order.end()));
  EXPECT_EQ(order.size(), std::set<std::string>(order.begin(), order.end()).size());
}

// Each class of the order has its header and source in one folder, both
// listed in that folder's CMakeLists.txt, and its header in qlbase.h.
TEST_F(ClassLists, EveryClassIsBuiltInstalledAndInTheUmbrella) {
  const std::string umbrella = Source("qlbase/qlbase.h");
  for (const std::string& name : BindingOrder()) {
    SCOPED_TRACE(name);
    const std::string folder = FolderOf(name);
    ASSERT_FALSE(folder.empty()) << "no qlbase/*/" << Lower(name) << ".h";
    const std::string header = "qlbase/" + folder + "/" + Lower(name) + ".h";
    const std::string cmake = Source("qlbase/" + folder + "/CMakeLists.txt");
    EXPECT_NE(std::string::npos, cmake.find("  " + Lower(name) + ".cpp\n")) << "source not built";
    EXPECT_NE(std::string::npos, cmake.find("/" + header + "\n")) << "header not installed";
    EXPECT_NE(std::string::npos, umbrella.find("#include \"" + header + "\"\n"))
        << "not in qlbase.h";
  }
}

// The type codes of qlany.h run from 0 without a gap, the root class names
// each as qlany.h does (the address book with the dump's old spelling), and
// every object class answers its own code or, like PTR and ADDRLIST, that of
// its parent.
TEST_F(ClassLists, TypeCodesAgreeWithTheirNamesAndClasses) {
  const std::map<USHORT, std::string> codes = TypeCodes();
  ASSERT_FALSE(codes.empty());
  ASSERT_EQ(codes.size() - 1, codes.rbegin()->first);
  for (const auto& [code, name] : codes) {
    const std::string expected = name == "ADDRBOOK" ? "OBJTYPE_ADDREBOOK" : "OBJTYPE_" + name;
    EXPECT_EQ(expected, ObjQueryTypeName(code)) << code;
  }
  EXPECT_STREQ("unknown", ObjQueryTypeName(static_cast<USHORT>(codes.size())));

  for (const std::string& name : BindingOrder()) {
    SCOPED_TRACE(name);
    SOMClass* cls = ObjModelFindClass(name.c_str());
    ASSERT_NE(nullptr, cls);
    if (!cls->somDescendedFrom(QLANY::ClassObject())) continue;
    ObjPtr<QLANY> obj(static_cast<QLANY*>(cls->somNew()));
    ObjPtr<QLANY> parent(static_cast<QLANY*>(cls->somGetParent()->somNew()));
    const USHORT code = obj->ObjQueryObjType();
    ASSERT_EQ(1U, codes.count(code)) << code;
    if (codes.at(code) != name) {
      EXPECT_EQ(parent->ObjQueryObjType(), code) << "neither its own code nor its parent's";
    }
  }
}

// A typed record read back gives the class that qlany.h names for its code
// (through an engine that answers the class of that name for the codes an
// engine decides), except a ring, whose code has no class; and the mail
// object's dump names the code as qlany.h does.
TEST_F(ClassLists, TheReaderAndTheMailDumpFollowTheTypeCodes) {
  const std::map<USHORT, std::string> codes = TypeCodes();
  SOMClass* mail = ObjModelFindClass("QLOBJ");
  ASSERT_NE(nullptr, mail);
  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  for (const auto& [code, name] : codes) {
    if (SOMClass* cls = ObjModelFindClass(name.c_str())) {
      (void)engine->MailEngineSetObjClass(code, static_cast<M_QLANY*>(cls));
    }
  }
  pServerMailEngine = engine.get();
  for (const std::string& name : BindingOrder()) {
    SCOPED_TRACE(name);
    SOMClass* cls = ObjModelFindClass(name.c_str());
    if (!cls->somDescendedFrom(QLANY::ClassObject())) continue;
    ObjPtr<QLANY> obj(static_cast<QLANY*>(cls->somNew()));
    const std::string codeName = codes.at(obj->ObjQueryObjType());
    ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
    ASSERT_EQ(0U, obj->ObjWriteTypeToPipe(pipe.get()));
    ASSERT_EQ(0U, obj->ObjWriteToPipe(pipe.get(), 0));
    void* block = nullptr;
    ULONG size = 0;
    ASSERT_EQ(0U, pipe->PipeMemGetWriteBuffer(&block, &size));
    ASSERT_EQ(0U, pipe->PipeMemSetReadBuffer(block, size));
    ULONG mode = 0;
    ObjPtr<QLANY> back(QLANY::ClassObject()->ObjReadObjectFromPipe(pipe.get(), &mode));
    MemFreeMem(__FILE__, __LINE__, block);
    if (codeName == "RING") {
      EXPECT_FALSE(back);
    } else {
      EXPECT_STREQ(codeName.c_str(), back ? back->somGetClassName() : "nothing");
    }

    if (!cls->somDescendedFrom(mail)) continue;
    static std::string dump;
    dump.clear();
    const ObjOutCharRoutine old = ObjModelSetOutCharRoutine([](char ch) {
      dump.push_back(ch);
      return 1;
    });
    obj->somDumpSelf(0);
    ObjModelSetOutCharRoutine(old);
    // Some classes write a dump of their own; the mail object's names the code.
    if (dump.starts_with("{ --- ")) {
      EXPECT_EQ(0U, dump.find("{ --- OBJTYPE_" + codeName + " (" + name + "): ")) << dump;
    }
  }
  pServerMailEngine = nullptr;
}

TEST(Startup, ProgramIsPMAppKeepsTheAnchorBlock) {
  EXPECT_EQ(0U, ProgramIsPMApp(0x1234));
  EXPECT_EQ(TRUE, WinIsPMApp());
  EXPECT_EQ(0x1234U, WinQueryAnchorBlock());
}

TEST(Startup, EnginesStartUnset) {
  EXPECT_EQ(nullptr, pClientMailEngine);
  EXPECT_EQ(nullptr, pServerMailEngine);
  EXPECT_EQ(FALSE, ulCpConv);  // no NETXLAT on the test module path
}

}  // namespace
