// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/npdata.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "notes_util.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/index.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdatatest.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/platform/fileio.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

using testutil::Bytes;
using testutil::LogCapture;

// A part whose storage operations say when they run; it can also shrink its
// file right after opening it, as another process might.
class TRACEDNPDATA : public NPDATA {
  QL_CLASS(TRACEDNPDATA, M_QLANY)

 public:
  // Each override logs its step before handing on to NPDATA, so the log shows the order of calls
  // even when the base call fails. The entries end in a space except "detach", which closes a
  // write; the whole log can then be compared with one string such as "attach size load detach".
  ULONG NpDataAttachPersistentStorage(ULONG* h) noexcept override {
    calls += "attach ";
    return NPDATA::NpDataAttachPersistentStorage(h);
  }
  ULONG NpDataDetachPersistentStorage(ULONG h) noexcept override {
    calls += "detach";
    return NPDATA::NpDataDetachPersistentStorage(h);
  }
  // The file is cut after the base class has opened it. A writer that asked for the size first,
  // then holds a size larger than what is left to read.
  FILEHANDLE NpDataOpen(ULONG h, const char* name, const char* mode) noexcept override {
    calls += std::string("open(") + mode + ") ";
    const FILEHANDLE f = NPDATA::NpDataOpen(h, name, mode);
    // A negative shrinkTo means the file is left alone; 0 is a real value and empties it.
    if (shrinkTo >= 0) (void)truncate(name, shrinkTo);
    return f;
  }
  LONG NpDataClose(ULONG h, FILEHANDLE f) noexcept override {
    calls += "close ";
    return NPDATA::NpDataClose(h, f);
  }
  // Logs the number of bytes asked for, not the number received, so the chunk size shows up in the
  // expected strings.
  LONG NpDataRead(ULONG h, FILEHANDLE f, void* b, ULONG n, BOOL line) noexcept override {
    calls += "read(" + std::to_string(n) + ") ";
    return NPDATA::NpDataRead(h, f, b, n, line);
  }
  ULONG NpDataLoadIntoMemory(ULONG h, const char* name, void** b, ULONG* n) noexcept override {
    calls += "load ";
    return NPDATA::NpDataLoadIntoMemory(h, name, b, n);
  }
  ULONG NpDataQuerySize(ULONG h, const char* name, ULONG* n) noexcept override {
    calls += "size ";
    return NPDATA::NpDataQuerySize(h, name, n);
  }
  // The steps run so far, joined in order. It is not cleared between operations, so a test uses a
  // new part for each write it wants to compare.
  std::string calls;
  long shrinkTo = -1;

 protected:
  // Protected, like the destructor, so a test cannot put one on the stack; the tests get theirs
  // from New().
  TRACEDNPDATA() noexcept = default;
  ~TRACEDNPDATA() override = default;
};
QL_DEFINE_CLASS_EX(TRACEDNPDATA, NPDATA, M_QLANY, 1, 0, extern "C")

namespace {

using notetest::New;
// Returns a block from the library's allocator, because the tests pass it to NpDataSetData and do
// not free it themselves. The extra zero byte is not counted in the size the tests announce.
void* MemCopy(const std::string& bytes) {
  auto* p =
      static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(bytes.size() + 1)));
  std::memcpy(p, bytes.data(), bytes.size());
  p[bytes.size()] = '\0';
  return p;
}

// Bytes that show a misplaced chunk. The low byte of i * 31 alone repeats every 256 bytes; the XOR
// with i >> 8 makes neighbouring blocks differ: byte 0 is 0, while byte 256 is 0x1F00 ^ 1, which
// is stored as 1. A shorter pattern is a prefix of a longer one, which the buffer test with
// Pattern(3) relies on.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31) ^ (i >> 8));
  return s;
}

// Replaces a file that is already there; the shrink test depends on this when it writes the same
// path a second time.
void WriteFile(const std::string& path, const std::string& bytes) {
  ASSERT_RC(
      0, FileWriteMemoryToFile(path.c_str(), bytes.data(), static_cast<ULONG>(bytes.size()), TRUE));
}

// Makes a part file-backed. In this format the data pointer holds a zero-terminated file name and
// the size given is 0. The name is copied into library memory since the part keeps the pointer,
// not the caller's string.
void HoldFile(NPDATA* part, const std::string& path) {
  (void)part->NpDataSetDataFormat(NPDATA_FORMAT_FILE);
  (void)part->NpDataSetData(0, MemStrDupMem(__FILE__, __LINE__, path.c_str()));
}

// Uses the queried size rather than the terminator, so zero bytes inside the data are kept. A part
// without data gives an empty string.
std::string DataOf(NPDATA* part) {
  ULONG size = 0;
  void* data = nullptr;
  (void)part->NpDataQueryData(&size, &data);
  return data != nullptr ? std::string(static_cast<char*>(data), size) : std::string();
}

// The data part of a pipe form: what follows the part header's fields.
Bytes DataForm(NPDATA* part, ULONG* rc) {
  // The part is written twice, once in full and once by its base class alone. The header's length
  // is thus measured instead of assumed, and what remains after it is the data part.
  ObjPtr<PIPEMEM> all(ObjNew<PIPEMEM>());
  ObjPtr<PIPEMEM> head(ObjNew<PIPEMEM>());
  *rc = part->ObjWriteToPipe(all.get(), 0);
  // The qualified name bypasses the virtual call, so just the header fields are written and a
  // traced part logs nothing for this second write.
  EXPECT_RC(0, part->NPHEADER::ObjWriteToPipe(head.get(), 0));
  void* a = nullptr;
  void* h = nullptr;
  ULONG na = 0, nh = 0;
  (void)all->PipeMemGetWriteBuffer(&a, &na);
  (void)head->PipeMemGetWriteBuffer(&h, &nh);
  // The buffers fetched from the pipes belong to this function, and MemPtr frees them when it
  // returns.
  MemPtr<BYTE> ownA(static_cast<BYTE*>(a)), ownH(static_cast<BYTE*>(h));
  EXPECT_GE(na, nh);
  // The full form has to begin with exactly the header's bytes; otherwise cutting at nh would
  // split it in the wrong place.
  EXPECT_EQ(0, std::memcmp(a, h, nh));
  return Bytes(ownA.get() + nh, ownA.get() + na);
}

// The eight bytes ahead of the data: format, then size, each with the high byte first. A size of
// 32001 (0x7D01) becomes 00 00 7D 01.
Bytes Header(ULONG format, ULONG size) {
  return Bytes{BYTE(format >> 24), BYTE(format >> 16), BYTE(format >> 8), BYTE(format),
               BYTE(size >> 24),   BYTE(size >> 16),   BYTE(size >> 8),   BYTE(size)};
}

// Takes the form by value: the pipe reads from this function's own copy, which outlives the pipe,
// and the caller can read the same form again into another part.
ULONG ReadInto(NPDATA* part, Bytes bytes) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  ULONG mode = 0;
  return part->ObjReadFromPipe(pipe.get(), &mode);
}

TEST(NpData, StartsEmptyInMemoryWithTheHeaderDefaults) {
  auto p = New<NPDATA>();
  EXPECT_EQ(OBJTYPE_NPDATA, p->ObjQueryObjType());
  EXPECT_EQ(NPDATA_FORMAT_MEMORY, p->NpDataQueryDataFormat());
  EXPECT_EQ(0u, p->_get_ulDataSize());
  EXPECT_EQ(nullptr, p->_get_pData());
  EXPECT_EQ(nullptr, p->_get_pAvpProfile());
  EXPECT_EQ(0u, p->NpDataQueryExternal());
  EXPECT_EQ(std::string("text"), p->NpDataQueryType());
  EXPECT_EQ(std::string("plain"), p->NpDataQuerySubType());
  EXPECT_EQ(nullptr, p->NpDataQueryContentID());
  EXPECT_EQ(nullptr, p->ObjCreateIndex());
  // Comment and content id have no storage of their own here: they are read back as header strings
  // 3 and 2.
  EXPECT_RC(0, p->NpDataSetComment("c"));
  EXPECT_EQ(std::string("c"), p->NpHeaderQueryString(3));
  EXPECT_RC(0, p->NpDataSetContentID("<x>"));
  EXPECT_EQ(std::string("<x>"), p->NpHeaderQueryString(2));
}

// Files up to one chunk go out in one load and one write, larger ones in
// chunks through one buffer; the peer always gets format 0 and the bytes.
TEST(NpDataPipe, FilesTravelAsMemoryBytesInFixedChunks) {
  testutil::TempDir dir;
  // The sizes sit on the borders of the 32000-byte chunk. 32001 needs a second read of 1 byte,
  // 64000 ends exactly on a chunk with no further read to find the end, and an empty file is
  // neither loaded nor opened.
  const struct {
    std::size_t size;
    const char* calls;
  } cases[] = {
      {32000, "attach size load detach"},
      {32001, "attach size open(rb) read(32000) read(1) close detach"},
      {64000, "attach size open(rb) read(32000) read(32000) close detach"},
      {1, "attach size load detach"},
      {0, "attach size detach"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = dir.File("f" + std::to_string(c.size));
    const std::string bytes = Pattern(c.size);
    WriteFile(path, bytes);
    auto part = New<TRACEDNPDATA>();
    HoldFile(part.get(), path);
    ULONG rc = 1;
    const Bytes form = DataForm(part.get(), &rc);
    EXPECT_RC(0, rc);
    // Two writes ran: the traced one and the header-only reference.
    EXPECT_EQ(std::string(c.calls), part->calls);
    // The form announces format 0 although the part is file-backed, so the receiver gets bytes and
    // no file name.
    Bytes expected = Header(0, static_cast<ULONG>(c.size));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_TRUE(form == expected);
    // Sending does not turn the part into a memory part.
    EXPECT_EQ(NPDATA_FORMAT_FILE, part->NpDataQueryDataFormat());
  }
}

// A file that is missing counts as empty: size 0 is announced and the write succeeds. This differs
// from a file that is there but cannot be opened, which fails the write.
TEST(NpDataPipe, AVanishedFileSendsNoBytes) {
  testutil::TempDir dir;
  auto part = New<NPDATA>();
  HoldFile(part.get(), dir.File("gone"));
  LogCapture quiet(6);
  ULONG rc = 1;
  EXPECT_TRUE(DataForm(part.get(), &rc) == Header(0, 0));
  EXPECT_RC(0, rc);
}

// The announced size is a promise to the peer: a file that shrinks while it
// is sent must end the write with a failure, never pass as a whole part.
TEST(NpDataPipe, AFileThatShrinksWhileStreamedFailsTheWrite) {
  testutil::TempDir dir;
  // Two points of failure for 70000 announced bytes. Cut to 0, the first read already finds
  // nothing; cut to 40000, the first chunk of 32000 goes out whole and the second finds at most
  // 8000.
  for (long shrinkTo : {0L, 40000L}) {
    SCOPED_TRACE(shrinkTo);
    const std::string path = dir.File("shrinks");
    // Written anew in each round, because the round before has truncated it.
    WriteFile(path, Pattern(70000));
    auto part = New<TRACEDNPDATA>();
    part->shrinkTo = shrinkTo;
    HoldFile(part.get(), path);
    LogCapture log;
    ULONG rc = 0;
    const Bytes form = DataForm(part.get(), &rc);
    EXPECT_RC(1, rc);
    EXPECT_TRUE(log.Contains(5, "ObjWriteToPipe (NPData): file '" + path + "' ended or failed"))
        << log.Last();
    // 8 bytes of format and size plus the data: the stream has to stay short of the promise and
    // must not be padded to the announced length.
    EXPECT_LT(form.size(), 8u + 70000u);
    // The failing path still closes the file and then detaches the storage, in that order.
    EXPECT_NE(std::string::npos, part->calls.find("close detach"));
  }
}

TEST(NpDataPipe, AFileThatCannotBeOpenedOrLoadedIsReported) {
  testutil::TempDir dir;
  const std::string big = dir.File("big"), small = dir.File("small");
  WriteFile(big, Pattern(40000));
  WriteFile(small, Pattern(10));
  // The size picks the path and so the message and code: 40000 bytes are above one chunk and go
  // through open, giving 1; 10 bytes are loaded at once, and the load's own code is passed on.
  const struct {
    std::string path;
    const char* says;
    ULONG rc;
  } cases[] = {
      {big, "ObjWriteToPipe (NPData): could not open file '", 1},
      {small, "ObjWriteToPipe (NPData): could not load file '", FILE_ERR_OPEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto part = New<NPDATA>();
    HoldFile(part.get(), c.path);
    LogCapture log;
    // Makes the open fail while the file stays in place, so its size can still be found and the
    // part is not taken for one whose file has vanished.
    FsTestInjectFault(FsFault::kOpen, 1, EACCES);
    ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
    EXPECT_RC(c.rc, part->ObjWriteToPipe(pipe.get(), 0));
    // Disarmed before the checks, so the fault cannot reach a later open in this or another test.
    FsTestInjectFault(FsFault::kOpen, 0, 0);
    EXPECT_TRUE(log.Contains(5, c.says + c.path + "'")) << log.Last();
  }
}

TEST(NpDataPipe, MemoryPartsRoundTripAndAnEmptyOneReadsBackAsAZeroByte) {
  // 100000 bytes are more than three file chunks, which shows that memory data of that length also
  // arrives whole.
  for (const std::string& bytes : {std::string(), std::string("x"), Pattern(100000)}) {
    SCOPED_TRACE(bytes.size());
    auto part = New<NPDATA>();
    (void)part->NpDataSetData(static_cast<ULONG>(bytes.size()),
                              bytes.empty() ? nullptr : MemCopy(bytes));
    ULONG rc = 1;
    Bytes form = DataForm(part.get(), &rc);
    ASSERT_RC(0, rc);
    Bytes expected = Header(0, static_cast<ULONG>(bytes.size()));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    EXPECT_TRUE(form == expected);
    auto back = New<NPDATA>();
    EXPECT_RC(0, ReadInto(back.get(), testutil::PipeForm(part.get())));
    EXPECT_EQ(bytes, DataOf(back.get()));
    // An empty part starts with a null pointer but comes back with a buffer: size 0 and a zero
    // byte at index 0. For other sizes too, the byte just past the data is zero, so text can be
    // used as a C string.
    ASSERT_NE(nullptr, back->_get_pData());
    EXPECT_EQ(0, static_cast<char*>(back->_get_pData())[bytes.size()]);
  }
}

TEST(NpDataPipe, AFileFormatFromAPipeIsNeverTakenForAFileName) {
  auto writer = New<NPDATA>();
  Bytes form = testutil::PipeForm(writer.get());
  // The form of an empty part ends with its 8 bytes of format and size. They are cut off and
  // replaced by a tail that announces format 1 and carries the text of a path.
  form.resize(form.size() - 8);
  const std::string name = "/etc/passwd";
  Bytes tail = Header(1, static_cast<ULONG>(name.size()));
  tail.insert(tail.end(), name.begin(), name.end());
  form.insert(form.end(), tail.begin(), tail.end());
  auto back = New<NPDATA>();
  EXPECT_RC(0, ReadInto(back.get(), form));
  // The reader ignores the announced format and keeps the text as plain memory data. If the format
  // were taken over, the part would refer to a local file chosen by whoever wrote the stream.
  EXPECT_EQ(NPDATA_FORMAT_MEMORY, back->NpDataQueryDataFormat());
  EXPECT_EQ(name, DataOf(back.get()));
}

TEST(NpDataPipe, AHugeSizeCostsNoMoreMemoryThanTheStream) {
  auto writer = New<NPDATA>();
  Bytes form = testutil::PipeForm(writer.get());
  form.resize(form.size() - 8);
  // Announces 4294967280 bytes, while just 100 follow.
  const Bytes tail = Header(0, 0xFFFFFFF0);
  form.insert(form.end(), tail.begin(), tail.end());
  form.insert(form.end(), 100, 'x');
  {
    auto back = New<NPDATA>();
    EXPECT_RC(ERROR_HANDLE_EOF, ReadInto(back.get(), form));
    // A read that ends early leaves nothing behind: neither the 100 bytes that did arrive nor the
    // announced size.
    EXPECT_EQ(0u, back->_get_ulDataSize());
    EXPECT_EQ(nullptr, back->_get_pData());
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // With the address space limited, an allocation of the announced size
  // would fail with 8.
  const int rc = testutil::RunInChild([&] {
    // 512 MiB, far below the announced size. The limit is set in a child process because it would
    // otherwise stay in force for the tests that follow. Sanitizer builds skip this half, as they
    // reserve far more address space than that for themselves.
    struct rlimit limit = {512UL << 20, 512UL << 20};
    CHILD_CHECK(1, setrlimit(RLIMIT_AS, &limit) == 0);
    auto back = New<NPDATA>();
    CHILD_CHECK(2, ReadInto(back.get(), form) == ERROR_HANDLE_EOF);
    return 0;
  });
  EXPECT_EQ(0, rc);
#endif
}

TEST(NpDataPipe, AnotherModeCarriesNoData) {
  auto part = New<TRACEDNPDATA>();
  (void)part->NpDataSetData(3, MemCopy("abc"));
  ObjPtr<PIPEMEM> a(ObjNew<PIPEMEM>()), b(ObjNew<PIPEMEM>());
  EXPECT_RC(0, part->ObjWriteToPipe(a.get(), 1));
  // With mode 1 the storage is still attached and detached, but the data is not touched in
  // between.
  EXPECT_EQ("attach detach", part->calls);
  EXPECT_RC(0, part->NPHEADER::ObjWriteToPipe(b.get(), 1));
  // Equal lengths show that not even the 8 bytes of format and size were added to the header.
  EXPECT_EQ(a->_get_ulMemUsed(), b->_get_ulMemUsed());
}

// ---------------------------------------------------------------------------
// Data in memory and in files

TEST(NpDataFiles, LoadAndSave) {
  testutil::TempDir dir;
  const std::string src = dir.File("in"), dst = dir.File("out");
  WriteFile(src, "file bytes");
  auto part = New<NPDATA>();
  // The part starts out holding a file name, so the load also has to change its format, not just
  // its bytes.
  HoldFile(part.get(), dir.File("elsewhere"));
  EXPECT_RC(0, part->NpDataLoadData(src.c_str()));
  EXPECT_EQ(NPDATA_FORMAT_MEMORY, part->NpDataQueryDataFormat());
  EXPECT_EQ("file bytes", DataOf(part.get()));
  EXPECT_TRUE(part->ObjQueryModified());
  EXPECT_RC(0, part->NpDataSaveData(dst.c_str(), FALSE));
  EXPECT_EQ("file bytes", testutil::ReadFileText(dst));
  LogCapture quiet(6);
  // FALSE refuses an existing file, here the one saved just above; TRUE replaces it.
  EXPECT_RC(FILE_ERR_OPEN, part->NpDataSaveData(dst.c_str(), FALSE));
  EXPECT_RC(0, part->NpDataSaveData(dst.c_str(), TRUE));
  // A direct load that fails leaves the part empty and in memory format; the earlier bytes are
  // gone. ObjUpdate behaves differently and keeps the target's data when its load fails.
  EXPECT_NE(0u, part->NpDataLoadData(dir.File("missing").c_str()));
  EXPECT_EQ(NPDATA_FORMAT_MEMORY, part->NpDataQueryDataFormat());
  EXPECT_EQ(0u, part->_get_ulDataSize());
}

// A file-backed part brought into memory by loading its own file: the name
// it is given is the one it holds, which must outlive the load.
TEST(NpDataFiles, LoadingThePartsOwnFileBringsItIntoMemory) {
  testutil::TempDir dir;
  const std::string path = dir.File("own");
  WriteFile(path, Pattern(5000));
  auto part = New<NPDATA>();
  HoldFile(part.get(), path);
  EXPECT_RC(0, part->NpDataLoadData(static_cast<const char*>(part->_get_pData())));
  EXPECT_EQ(NPDATA_FORMAT_MEMORY, part->NpDataQueryDataFormat());
  EXPECT_TRUE(Pattern(5000) == DataOf(part.get()));
  // Its own buffer handed back with a smaller size stays its data.
  EXPECT_RC(0, part->NpDataSetData(3, part->_get_pData()));
  EXPECT_TRUE(Pattern(3) == DataOf(part.get()));
}

// Points TMP at a fresh directory for one test.
struct TempEnv {
  testutil::TempDir tmp;
  // A second directory that TMP does not point to, for files that must not be treated as
  // temporary.
  testutil::TempDir outside;
  std::string old;
  // Tells an unset TMP from an empty one, so the destructor can unset it again instead of leaving
  // an empty value.
  bool had;
  TempEnv() {
    const char* o = std::getenv("TMP");
    had = o != nullptr;
    if (had) old = o;
    setenv("TMP", tmp.path().c_str(), 1);
  }
  // The body runs before the members are destroyed, so TMP no longer names the directory when that
  // goes away.
  ~TempEnv() {
    if (had) {
      setenv("TMP", old.c_str(), 1);
    } else {
      unsetenv("TMP");
    }
  }
};

// lstat looks at the name itself and does not follow a link: a dangling link exists, and a link
// counts separately from its target.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

TEST(NpDataFiles, ReplacingDataRemovesOnlyARealTemporaryFile) {
  TempEnv env;
  const std::string tmpFile = env.tmp.File("QX000000.TMP");
  const std::string target = env.outside.File("precious");
  const std::string link = env.tmp.File("LINK.TMP");
  const std::string outsideFile = env.outside.File("kept.TMP");
  // Begins with the temporary directory's path, but ".." leads back out to kept.TMP. A plain
  // comparison of prefixes would take it for a temporary file. The path resolves because both
  // directories share a parent.
  const std::string dotted =
      env.tmp.path() + "/../" + FileQueryBaseName(env.outside.path().c_str()) + "/kept.TMP";
  WriteFile(tmpFile, "t");
  WriteFile(target, "p");
  WriteFile(outsideFile, "k");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  // Just the first name is a regular file that really lies in TMP. The others each miss one
  // condition: a link, a file elsewhere, and a path that merely looks as if it were inside.
  const struct {
    std::string held;
    bool removed;
  } cases[] = {{tmpFile, true}, {link, false}, {outsideFile, false}, {dotted, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    auto part = New<NPDATA>();
    HoldFile(part.get(), c.held);
    LogCapture log;
    EXPECT_RC(0, part->NpDataSetData(1, MemCopy("n")));
    EXPECT_EQ(!c.removed, Exists(c.held));
    EXPECT_EQ(c.removed,
              log.Contains(3, "NpDataSetData: Removing temporary file <" + c.held + ">"));
    // Until the next line sets the memory format, the new byte "n" would count as a file name.
    EXPECT_EQ(NPDATA_FORMAT_FILE, part->NpDataQueryDataFormat());  // the format stays
    (void)part->NpDataSetDataFormat(NPDATA_FORMAT_MEMORY);
  }
  // Neither replacing the data nor destroying the part reached through the link to the file behind
  // it.
  EXPECT_TRUE(Exists(target));
  EXPECT_EQ("p", testutil::ReadFileText(target));

  // The same name given again keeps its file; a memory part never deletes.
  WriteFile(tmpFile, "t");
  auto same = New<NPDATA>();
  HoldFile(same.get(), tmpFile);
  // A second copy of the name at another address, so the part has to compare the text and not the
  // pointers. Removing the file here would leave the part with a name that leads nowhere.
  EXPECT_RC(0, same->NpDataSetData(0, MemStrDupMem(__FILE__, __LINE__, tmpFile.c_str())));
  EXPECT_TRUE(Exists(tmpFile));
  auto memory = New<NPDATA>();
  (void)memory->NpDataSetData(0, MemStrDupMem(__FILE__, __LINE__, tmpFile.c_str()));
  // The bytes happen to spell the name of a real temporary file, but in memory format they are
  // data and the file stays.
  EXPECT_RC(0, memory->NpDataSetData(0, nullptr));
  EXPECT_TRUE(Exists(tmpFile));
}

// The names NextName hands out, in order, with the index of the next one. Both are shared by the
// whole test program, so a test sets them before it installs the routine.
std::vector<std::string> g_names;
std::size_t g_next = 0;
char* NextName() {
  // Each name is a new copy from the library's allocator, as with the other strings handed to a
  // part. Null means that the list is used up.
  return g_next < g_names.size() ? MemStrDupMem(__FILE__, __LINE__, g_names[g_next++].c_str())
                                 : nullptr;
}

// A name planted in the temporary directory, a link or a file, is passed
// over: nothing is written through it.
TEST(NpDataFiles, TemporaryFilesAreNewPrivateAndNeverWrittenThroughALink) {
  TempEnv env;
  const std::string target = env.outside.File("victim");
  WriteFile(target, "untouched");
  // The first two names are taken by links, one to a real file and one to nothing; the third is
  // free and is the one that has to be chosen.
  g_names = {env.tmp.File("A.TMP"), env.tmp.File("B.TMP"), env.tmp.File("C.TMP")};
  g_next = 0;
  ASSERT_EQ(0, symlink(target.c_str(), g_names[0].c_str()));
  ASSERT_EQ(0, symlink(env.outside.File("dangling").c_str(), g_names[1].c_str()));
  NpDataTestSetTempNameRoutine(&NextName);
  auto part = New<NPDATA>();
  (void)part->NpDataSetData(5, MemCopy("bytes"));
  const ULONG rc = part->NpDataSaveDataToTempFile();
  // Taken out before the result is asserted: a failed ASSERT leaves the test at once and would
  // otherwise leave the routine installed for later tests.
  NpDataTestSetTempNameRoutine(nullptr);
  ASSERT_RC(0, rc);
  EXPECT_EQ("untouched", testutil::ReadFileText(target));
  // Opening a dangling link to create a file would make its target appear, so a missing target
  // shows that the link was not followed.
  EXPECT_FALSE(Exists(env.outside.File("dangling")));
  EXPECT_EQ(NPDATA_FORMAT_FILE, part->NpDataQueryDataFormat());
  EXPECT_EQ(g_names[2], static_cast<char*>(part->_get_pData()));
  EXPECT_EQ("bytes", testutil::ReadFileText(g_names[2]));
  struct stat st {};
  ASSERT_EQ(0, stat(g_names[2].c_str(), &st));
  // Readable and writable by the owner alone, since the file holds the contents of a mail part.
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  // Streamed like any file-backed part; replacing the data removes it.
  auto back = New<NPDATA>();
  EXPECT_RC(0, ReadInto(back.get(), testutil::PipeForm(part.get())));
  EXPECT_EQ("bytes", DataOf(back.get()));
  {
    LogCapture quiet(6);
    EXPECT_RC(0, part->NpDataSetData(0, nullptr));
  }
  EXPECT_FALSE(Exists(g_names[2]));

  // With every name taken the part stays in memory.
  g_next = 0;
  NpDataTestSetTempNameRoutine(&NextName);
  auto full = New<NPDATA>();
  (void)full->NpDataSetData(1, MemCopy("z"));
  // The two links are still there, but the third file was removed together with the first part's
  // data. Writing it again makes all three names taken, and the list has no fourth.
  WriteFile(g_names[2], "mine");
  LogCapture log;
  EXPECT_RC(ERROR_FILE_EXISTS, full->NpDataSaveDataToTempFile());
  NpDataTestSetTempNameRoutine(nullptr);
  EXPECT_EQ(NPDATA_FORMAT_MEMORY, full->NpDataQueryDataFormat());
  EXPECT_EQ("z", DataOf(full.get()));
  // The file that was in the way is neither overwritten nor removed.
  EXPECT_EQ("mine", testutil::ReadFileText(g_names[2]));
  EXPECT_TRUE(log.Contains(5, "NpDataSaveDataToTempFile: no temporary file could be created"));
}

TEST(NpDataFiles, TheFileServicesNamesWork) {
  TempEnv env;
  auto part = New<NPDATA>();
  (void)part->NpDataSetData(2, MemCopy("hi"));
  ASSERT_RC(0, part->NpDataSaveDataToTempFile());
  const std::string name = static_cast<char*>(part->_get_pData());
  EXPECT_TRUE(FileIsTempFile(name.c_str()));
  EXPECT_EQ("hi", testutil::ReadFileText(name));
  // The part is file-backed by now, so its data pointer is a name; saving it once more would write
  // that name as if it were the data.
  EXPECT_RC(ERROR_INVALID_FUNCTION, [&] {
    LogCapture quiet(6);
    return part->NpDataSaveDataToTempFile();
  }());
}

// ---------------------------------------------------------------------------
// Copies, updates and the modified flag

TEST(NpDataCopy, AFileBackedPartIsCopiedIntoMemory) {
  testutil::TempDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "from the file");
  auto part = New<NPDATA>();
  HoldFile(part.get(), path);
  auto profile = New<AVPLIST>();
  part->_set_pAvpProfile(profile.get());
  (void)part->NpDataSetExternal(42);
  ObjPtr<QLANY> any(part->ObjMemoryCopy(FALSE, nullptr));
  auto* copy = static_cast<NPDATA*>(any.get());
  EXPECT_EQ(NPDATA_FORMAT_MEMORY, copy->NpDataQueryDataFormat());
  EXPECT_EQ("from the file", DataOf(copy));
  // The copy refers to the same profile object; the profile is not duplicated, unlike the data.
  EXPECT_EQ(profile.get(), copy->_get_pAvpProfile());
  EXPECT_EQ(42u, copy->NpDataQueryExternal());
  EXPECT_EQ(NPDATA_FORMAT_FILE, part->NpDataQueryDataFormat());

  auto memory = New<NPDATA>();
  (void)memory->NpDataSetData(4, MemCopy("abcd"));
  ObjPtr<QLANY> any2(memory->ObjMemoryCopy(FALSE, nullptr));
  auto* copy2 = static_cast<NPDATA*>(any2.get());
  EXPECT_EQ("abcd", DataOf(copy2));
  // Separate buffers, so each part can replace or free its own without touching the other.
  EXPECT_NE(memory->_get_pData(), copy2->_get_pData());

  // Out of memory for the buffer: the copy comes without data.
  LogCapture log;
  auto target = New<NPDATA>();
  bool reported = false;
  // Which allocation is the one for the data buffer is not fixed here. The failure point moves on
  // by one each round until the log shows that the buffer was hit; 20 bounds the search.
  for (ULONG n = 1; n < 20 && !reported; ++n) {
    MemTestFailAfter(n);
    (void)memory->ObjMemoryCopy(FALSE, target.get());
    // Switched off before the log is searched, so the check itself cannot run into the failure.
    MemTestFailAfter(0);
    reported = log.Contains(5, "ObjMemoryCopy (NpData): Out of memory");
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(0u, target->_get_ulDataSize());
  EXPECT_EQ(nullptr, target->_get_pData());
}

// A size without data: no copy is made (the write refuses the same state),
// and a target keeps what it held.
TEST(NpDataCopy, ASizeWithoutDataIsNotCopied) {
  auto part = New<NPDATA>();
  (void)part->NpDataSetData(10, nullptr);
  auto target = New<NPDATA>();
  (void)target->NpDataSetData(4, MemCopy("mine"));
  (void)target->NpDataSetComment("target");
  LogCapture log;
  // Asked for a new object, the copy returns null rather than a part that claims 10 bytes it
  // lacks.
  EXPECT_EQ(nullptr, part->ObjMemoryCopy(FALSE, nullptr));
  EXPECT_EQ(nullptr, part->ObjMemoryCopy(TRUE, target.get()));
  EXPECT_TRUE(log.Contains(5, "ObjMemoryCopy (NpData): part"));
  EXPECT_NE(std::string::npos, log.Last().find("announces 10 bytes but holds none, rc=13"));
  EXPECT_EQ("mine", DataOf(target.get()));
  EXPECT_STREQ("target", target->NpDataQueryComment());
  ULONG rc = 0;
  (void)DataForm(part.get(), &rc);
  EXPECT_RC(ERROR_INVALID_DATA, rc);
}

TEST(NpDataUpdate, DataIsTakenOverAcrossFormats) {
  testutil::TempDir dir;
  // memory from memory: the buffer moves.
  {
    auto to = New<NPDATA>(), from = New<NPDATA>();
    (void)from->NpDataSetData(3, MemCopy("abc"));
    void* buffer = from->_get_pData();
    EXPECT_RC(0, to->ObjUpdate(from.get()));
    EXPECT_EQ(buffer, to->_get_pData());
    // The source is emptied in the same step, so the buffer has one owner and is not freed twice.
    EXPECT_EQ(0u, from->_get_ulDataSize());
    EXPECT_EQ(nullptr, from->_get_pData());
  }
  // file from file: the file is copied, names stay.
  {
    const std::string a = dir.File("a"), b = dir.File("b");
    WriteFile(a, "old");
    WriteFile(b, "new");
    auto to = New<NPDATA>(), from = New<NPDATA>();
    HoldFile(to.get(), a);
    HoldFile(from.get(), b);
    EXPECT_RC(0, to->ObjUpdate(from.get()));
    EXPECT_EQ("new", testutil::ReadFileText(a));
    // The target keeps its own file name; taking over the source's would leave two parts holding
    // one file.
    EXPECT_EQ(a, static_cast<char*>(to->_get_pData()));
  }
  // memory from file: loaded.
  {
    const std::string f = dir.File("c");
    WriteFile(f, "loaded");
    auto to = New<NPDATA>(), from = New<NPDATA>();
    HoldFile(from.get(), f);
    EXPECT_RC(0, to->ObjUpdate(from.get()));
    EXPECT_EQ(NPDATA_FORMAT_MEMORY, to->NpDataQueryDataFormat());
    EXPECT_EQ("loaded", DataOf(to.get()));
  }
  // file from memory: saved into the target's file.
  {
    const std::string f = dir.File("d");
    // The target's file does not exist yet, so the update also has to create it.
    auto to = New<NPDATA>(), from = New<NPDATA>();
    HoldFile(to.get(), f);
    (void)from->NpDataSetData(5, MemCopy("saved"));
    EXPECT_RC(0, to->ObjUpdate(from.get()));
    EXPECT_EQ("saved", testutil::ReadFileText(f));
  }
  // A source in an unknown format holds bytes, not a name to load.
  {
    const std::string f = dir.File("secret");
    WriteFile(f, "secret");
    auto to = New<NPDATA>(), from = New<NPDATA>();
    (void)from->NpDataSetDataFormat(2);
    (void)from->NpDataSetData(static_cast<ULONG>(f.size()), MemCopy(f));
    LogCapture log;
    // The update returns 0 although no data was taken over; the log line is the sign of it. The
    // bytes in the source spell a real path, and the empty result shows that this file was not
    // read.
    EXPECT_RC(0, to->ObjUpdate(from.get()));
    EXPECT_EQ("", DataOf(to.get()));
    EXPECT_TRUE(log.Contains(5, "ObjUpdate (NpData): unknown format=2"));
  }
  // unknown format.
  {
    auto to = New<NPDATA>(), from = New<NPDATA>();
    (void)to->NpDataSetDataFormat(7);
    LogCapture log;
    EXPECT_RC(0, to->ObjUpdate(from.get()));
    EXPECT_TRUE(log.Contains(5, "ObjUpdate (NpData): unknown format=7"));
  }
}

TEST(NpDataUpdate, AFileHeldInTmpIsNotWrittenThroughALinkPlantedThere) {
  TempEnv env;
  const std::string target = env.outside.File("victim");
  const std::string link = env.tmp.File("QX123456.TMP");
  WriteFile(target, "untouched");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  auto to = New<NPDATA>(), from = New<NPDATA>();
  HoldFile(to.get(), link);
  (void)from->NpDataSetData(3, MemCopy("bad"));
  LogCapture log;
  // Refused with a code, not skipped: the caller learns that its data was not saved.
  EXPECT_RC(ERROR_ACCESS_DENIED, to->ObjUpdate(from.get()));
  EXPECT_EQ("untouched", testutil::ReadFileText(target));
  EXPECT_TRUE(log.Contains(5, "is a symbolic link in the temporary directory, not written"));
}

// A save that replaces a file goes the same way: neither a link to a file
// nor a dangling one planted in TMP is written through.
TEST(NpDataFiles, ASaveIsNotWrittenThroughALinkPlantedInTmp) {
  TempEnv env;
  const std::string target = env.outside.File("victim");
  const std::string dangling = env.outside.File("dangling");
  WriteFile(target, "untouched");
  const std::string toFile = env.tmp.File("QX000001.TMP");
  const std::string toNothing = env.tmp.File("QX000002.TMP");
  ASSERT_EQ(0, symlink(target.c_str(), toFile.c_str()));
  ASSERT_EQ(0, symlink(dangling.c_str(), toNothing.c_str()));
  auto part = New<NPDATA>();
  (void)part->NpDataSetData(3, MemCopy("bad"));
  // Replacing is allowed by TRUE, yet both names are refused. The rule looks at the link and not
  // at whether its target exists.
  for (const std::string& name : {toFile, toNothing}) {
    SCOPED_TRACE(name);
    LogCapture log;
    EXPECT_RC(ERROR_ACCESS_DENIED, part->NpDataSaveData(name.c_str(), TRUE));
    EXPECT_TRUE(
        log.Contains(5, "NpDataSaveData: '" + name +
                            "' is a symbolic link in the temporary directory, not written"));
  }
  EXPECT_EQ("untouched", testutil::ReadFileText(target));
  EXPECT_FALSE(Exists(dangling));
  // A link elsewhere is the user's own choice: written through as before.
  const std::string own = env.outside.File("own-link");
  ASSERT_EQ(0, symlink(target.c_str(), own.c_str()));
  EXPECT_RC(0, part->NpDataSaveData(own.c_str(), TRUE));
  EXPECT_EQ("bad", testutil::ReadFileText(target));
}

// A save into a file-backed part's file that fails part-way (files may not
// grow beyond 100000 bytes) keeps the old file whole and is reported.
TEST(NpDataUpdate, AFailedSaveKeepsTheOldFileAndIsReported) {
  testutil::TempDir dir;
  const std::string path = dir.File("part");
  const std::string old = Pattern(1000);
  WriteFile(path, old);
  // A mode that differs from the 0600 of a temporary file, so the check at the end can tell
  // whether the replacement kept the old file's mode.
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  const int rc = testutil::RunInChild([&] {
    // By default the signal for exceeding the size limit ends the process. Ignored, it lets the
    // write fail with an error that the save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // 200000 bytes cannot be written under this limit, while 5000 can. It is set in the child so
    // that the test program itself stays unrestricted.
    const rlimit limit{100000, 100000};
    CHILD_CHECK(1, setrlimit(RLIMIT_FSIZE, &limit) == 0);
    auto to = New<NPDATA>(), from = New<NPDATA>();
    HoldFile(to.get(), path);
    (void)from->NpDataSetData(200000, MemCopy(Pattern(200000)));
    {
      LogCapture log;
      CHILD_CHECK(2, to->ObjUpdate(from.get()) == ERROR_GEN_FAILURE);
      CHILD_CHECK(3, log.Contains(5, "NpDataSaveData: '" + path + "' not replaced"));
    }
    CHILD_CHECK(4, testutil::ReadFileText(path) == old);
    // The direct save is the same.
    CHILD_CHECK(5, from->NpDataSaveData(path.c_str(), TRUE) == ERROR_GEN_FAILURE);
    CHILD_CHECK(6, testutil::ReadFileText(path) == old);
    // What fits replaces the file.
    (void)from->NpDataSetData(5000, MemCopy(Pattern(5000)));
    CHILD_CHECK(7, to->ObjUpdate(from.get()) == 0);
    return 0;
  });
  ASSERT_EQ(0, rc);
  EXPECT_EQ(Pattern(5000), testutil::ReadFileText(path));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777u);
  // No new file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename());
  }
  // Neither the failed saves nor the successful one leaves a work file in the directory.
  EXPECT_EQ((std::vector<std::string>{"part"}), names);
}

// A file that a writer holds, deny write, is not replaced under it: the
// open's code, as a save that could not open its file has always returned.
TEST(NpDataFiles, ASaveIntoAFileAWriterHoldsIsRefused) {
  testutil::TempDir dir;
  const std::string path = dir.File("held");
  WriteFile(path, "old");
  // The handle stays open with writing denied to others while the first save is tried.
  const FILEHANDLE writer =
      FileOpenShared(path.c_str(), FILE_OPEN_WRONLY | FILE_OPEN_APPEND, FILE_SHARE_DENYWRITE, 0);
  ASSERT_NE(FILEHANDLE_NONE, writer);
  auto part = New<NPDATA>();
  (void)part->NpDataSetData(3, MemCopy("new"));
  {
    LogCapture quiet(6);
    EXPECT_RC(FILE_ERR_OPEN, part->NpDataSaveData(path.c_str(), TRUE));
  }
  (void)FileClose(writer);
  EXPECT_EQ("old", testutil::ReadFileText(path));
  // Once the writer has closed, the same call succeeds. The refused save left the part's data in
  // place, so it can simply be repeated.
  EXPECT_RC(0, part->NpDataSaveData(path.c_str(), TRUE));
  EXPECT_EQ("new", testutil::ReadFileText(path));
}

// A load from the source's file that fails leaves the target's data.
TEST(NpDataUpdate, AFailedLoadKeepsTheTargetsData) {
  testutil::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.File("a directory").c_str(), 0700));
  // Two ways to fail: a name that does not exist, and one that exists but has no file contents to
  // load.
  for (const std::string& name : {dir.File("missing"), dir.File("a directory")}) {
    SCOPED_TRACE(name);
    auto to = New<NPDATA>(), from = New<NPDATA>();
    (void)to->NpDataSetData(4, MemCopy("kept"));
    HoldFile(from.get(), name);
    LogCapture log;
    EXPECT_NE(0u, to->ObjUpdate(from.get()));
    // The new data has to be loaded completely before the old is given up; otherwise a failed load
    // would cost the target its bytes.
    EXPECT_EQ("kept", DataOf(to.get()));
    EXPECT_EQ(NPDATA_FORMAT_MEMORY, to->NpDataQueryDataFormat());
    EXPECT_TRUE(
        log.Contains(5, "ObjUpdate (NpData): '" + name + "' not loaded, the part keeps its data"));
  }
}

TEST(NpDataModified, AChangeMarksTheNoteAndTheEntryButNotTheFolder) {
  auto folder = New<FOLDER>();
  // The tree is folder, entry, note, header, part, each appended below the one before. Just the
  // folder is held by an ObjPtr; the others are raw pointers that the test does not release
  // itself.
  QLOBJ* entry = ObjNew<INDEX>();
  ASSERT_RC(0, folder->ObjAppendChild(1, &entry));
  QLOBJ* note = ObjNew<NOTE>();
  ASSERT_RC(0, entry->ObjAppendChild(1, &note));
  QLOBJ* header = ObjNew<NPHEADER>();
  ASSERT_RC(0, note->ObjAppendChild(1, &header));
  auto* part = ObjNew<NPDATA>();
  QLOBJ* child = part;
  ASSERT_RC(0, header->ObjAppendChild(1, &child));
  // The note is not the direct parent: the part finds it above the header that lies between.
  EXPECT_EQ(note, part->NpDataQueryNoteObj());
  EXPECT_EQ(TRUE, part->ObjSetModified(TRUE));
  EXPECT_TRUE(note->ObjQueryModified());
  EXPECT_TRUE(entry->ObjQueryModified());
  // The mark climbs from the part through the note to its index entry and stops there.
  EXPECT_FALSE(folder->ObjQueryModified());
  // Marked already: 1 at once, nothing above is reached.
  (void)note->ObjSetModified(FALSE);
  // The note's mark was cleared while the part's own stayed set. The call therefore returns early
  // and the note stays unmarked, so clearing a note alone does not make the next change to an
  // already marked part show up in it.
  EXPECT_EQ(1u, part->ObjSetModified(TRUE));
  EXPECT_FALSE(note->ObjQueryModified());

  // A part that hangs below nothing has no note, and the query gives null.
  auto loose = New<NPDATA>();
  EXPECT_EQ(nullptr, loose->NpDataQueryNoteObj());
}

}  // namespace
