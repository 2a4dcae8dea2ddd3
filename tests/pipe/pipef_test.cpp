// QLBASE - base library of the Quillon mail system.
#include "qlbase/pipe/pipef.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qlbase/object/avpstr.h"
#include "qlbase/object/qlany.h"
#include "qlbase/platform/fileio.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

// A file pipe that records the size of every block it hands to the file.
class COUNTPIPEF : public PIPEF {
  QL_CLASS(COUNTPIPEF, M_PIPE)
  ULONG PipeBufSendBuffer(const void* data, ULONG count, ULONG* done) noexcept override {
    // An empty call is passed on but not recorded, so writes lists the blocks that carried bytes,
    // in the order they were sent.
    if (data != nullptr && count != 0) writes.push_back(count);
    // The block is recorded before the base class tries to send it, so a block whose send fails
    // counts as handed over too. EveryWriteAfterAFailedOneFails depends on this.
    return PIPEF::PipeBufSendBuffer(data, count, done);
  }
  ULONG PipeBufReceiveBuffer() noexcept override {
    // Counted before the base call, so a receive that finds the end of the file counts as well as
    // one that brings data.
    ++receives;
    return PIPEF::PipeBufReceiveBuffer();
  }
  std::vector<ULONG> writes;
  int receives = 0;

 protected:
  COUNTPIPEF() noexcept = default;
  ~COUNTPIPEF() override = default;
};
QL_DEFINE_CLASS_EX(COUNTPIPEF, PIPEF, M_PIPE, 1, 0, extern "C")

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;

// The stream is a temporary: it is destroyed at the end of the statement, which flushes and closes
// the file, so the bytes are there when the caller opens the path. An existing file is truncated
// first.
void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const std::string& path) {
  const std::string text = testutil::ReadFileText(path);
  return Bytes(text.begin(), text.end());
}

// Makes a counting pipe on the path and opens it. The name and the mode must be set before
// PipeOpen, which uses both.
ObjPtr<COUNTPIPEF> Open(const std::string& path, char mode) {
  ObjPtr<COUNTPIPEF> pipe(ObjNew<COUNTPIPEF>());
  (void)pipe->FilePipeSetFileName(path.c_str());
  (void)pipe->FilePipeSetFileMode(mode);
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
  // returns the pipe. After a failed open the test goes on with an unopened pipe.
  EXPECT_RC(0, pipe->PipeOpen());
  return pipe;
}

// Lists the names in a directory, so that a test can compare the whole list and notice a helper
// file that a rewrite left behind.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // A directory iterator gives names in no fixed order; sorting makes the comparison with a
  // literal list stable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PipeF, ObjectsWrittenToAFileReadBackTheSame) {
  testutil::TempDir dir;
  const std::string path = dir.File("stream.dat");
  // The second object has an empty value, so a text of length zero also goes through the file and
  // back.
  ObjPtr<AVPSTR> a(AVPSTR::ClassObject()->AvpStrCreate("name", "value"));
  ObjPtr<AVPSTR> b(AVPSTR::ClassObject()->AvpStrCreate("other", ""));
  {
    ObjPtr<PIPE> pipe(
        PIPEF::ClassObject()->PipeCreate(("filemode=W filename='" + path + "'").c_str()));
    ASSERT_NE(nullptr, pipe);
    ASSERT_RC(0, pipe->PipeOpen());
    for (QLANY* obj : {static_cast<QLANY*>(a.get()), static_cast<QLANY*>(b.get())}) {
      // The type goes out before the object's own data, because the reader below is not told which
      // class comes next and has to learn it from the stream.
      ASSERT_RC(0, obj->ObjWriteTypeToPipe(pipe.get()));
      ASSERT_RC(0, obj->ObjWriteToPipe(pipe.get(), 0));
    }
    ULONG done = 0;
    // A plain number after the last object: it reads back correctly only if the object reads
    // consumed exactly their own bytes.
    ASSERT_RC(0, pipe->PipeWriteULONG(0xDEADBEEF, &done));
    // The close must come before the file is read back, as bytes still waiting in the pipe's
    // buffer reach the file with it.
    ASSERT_RC(0, pipe->PipeClose());
  }
  // The same bytes as a memory pipe makes.
  const Bytes expected = testutil::TypedRecords({a.get(), b.get()});
  Bytes file = ReadBytes(path);
  // The extra 4 bytes are the ULONG written after the two objects; the memory pipe's records do
  // not contain it.
  ASSERT_EQ(expected.size() + 4, file.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin()));

  // No filemode is given here: a new pipe starts in mode 'R', which is what the read needs.
  ObjPtr<PIPEF> in(ObjNew<PIPEF>());
  ASSERT_RC(0, in->PipeInit(("filename='" + path + "'").c_str()));
  ASSERT_RC(0, in->PipeOpen());
  for (const char* value : {"value", ""}) {
    ULONG mode = 0;
    ObjPtr<QLANY> obj(QLANY::ClassObject()->ObjReadObjectFromPipe(in.get(), &mode));
    ASSERT_NE(nullptr, obj);
    ASSERT_TRUE(ObjIsA(obj.get(), AVPSTR::ClassObject()));
    EXPECT_STREQ(value, static_cast<AVPSTR*>(obj.get())->AvpStrQueryValue());
  }
  ULONG value = 0;
  ULONG done = 0;
  EXPECT_RC(0, in->PipeReadULONG(&value, &done));
  EXPECT_EQ(0xDEADBEEFU, value);
  // The stream is used up exactly, so this read gets no byte at all and reports the end with a
  // count of 0.
  EXPECT_RC(ERROR_HANDLE_EOF, in->PipeReadULONG(&value, &done));
  EXPECT_EQ(0U, done);
  EXPECT_RC(0, in->PipeClose());
}

TEST(PipeF, SmallFileIsOneBlockAndRewindsWithoutTheFile) {
  testutil::TempDir dir;
  const std::string path = dir.File("small");
  WriteBytes(path, Bytes(300, 'x'));
  ObjPtr<COUNTPIPEF> pipe = Open(path, 'r');
  BYTE buf[300];
  ULONG done = 0;
  EXPECT_EQ(0, pipe->FilePipeQueryPosition());
  // The 300 bytes fit in one receive into a buffer of 1024. State 1 then says that the block held
  // is the file's first, which is what lets the rewind below stay in memory.
  ASSERT_RC(0, pipe->PipeRead(buf, 300, &done));
  EXPECT_EQ(1024U, pipe->_get_ulReadBufSize());
  EXPECT_EQ(300U, pipe->_get_ulReadCount());
  EXPECT_EQ(1, pipe->_get_usReadState());
  EXPECT_EQ(300, pipe->FilePipeQueryPosition());
  // Rewinding within the first block costs no receive.
  EXPECT_RC(0, pipe->FilePipeRewind());
  EXPECT_EQ(0, pipe->FilePipeQueryPosition());
  ASSERT_RC(0, pipe->PipeRead(buf, 300, &done));
  EXPECT_EQ(1, pipe->receives);
  // Reading on meets the end: state 2, and the rewind goes to the file.
  EXPECT_RC(ERROR_HANDLE_EOF, pipe->PipeRead(buf, 1, &done));
  EXPECT_EQ(2, pipe->_get_usReadState());
  EXPECT_RC(0, pipe->FilePipeRewind());
  EXPECT_EQ(0, pipe->_get_usReadState());
  EXPECT_EQ(0, pipe->FilePipeQueryPosition());
  ASSERT_RC(0, pipe->PipeRead(buf, 10, &done));
  // Three receives in all: the first block, the one that met the end, and the block read again
  // after the second rewind.
  EXPECT_EQ(3, pipe->receives);
  EXPECT_EQ(10, pipe->FilePipeQueryPosition());
}

TEST(PipeF, LargeFileIsReadInBlocksOf50000) {
  testutil::TempDir dir;
  const std::string path = dir.File("large");
  Bytes data(120000);
  // The pattern repeats after 256 bytes, and 50000 is not a multiple of 256 (it leaves 80), so a
  // block delivered twice or out of place would show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  WriteBytes(path, data);
  ObjPtr<COUNTPIPEF> pipe = Open(path, 'R');
  Bytes got(data.size());
  ULONG done = 0;
  // One byte more than a block holds, so the read has to cross into the second block: the state
  // becomes 2 and the position is 50001, although 100000 bytes have been fetched.
  ASSERT_RC(0, pipe->PipeRead(got.data(), 50001, &done));
  EXPECT_EQ(50000U, pipe->_get_ulReadBufSize());
  EXPECT_EQ(2, pipe->_get_usReadState());
  EXPECT_EQ(50001, pipe->FilePipeQueryPosition());
  // The remaining 69999 bytes are 49999 from the second block and 20000 from the third, which
  // makes three receives with a last count of 20000.
  ASSERT_RC(0, pipe->PipeRead(got.data() + 50001, 69999, &done));
  EXPECT_EQ(3, pipe->receives);
  EXPECT_EQ(20000U, pipe->_get_ulReadCount());
  EXPECT_EQ(data, got);
  // The first block is no longer in the buffer, so this rewind has to go back to the file; state 0
  // means that no block is held.
  EXPECT_RC(0, pipe->FilePipeRewind());
  EXPECT_EQ(0, pipe->_get_usReadState());
  BYTE first = 0;
  ASSERT_RC(0, pipe->PipeRead(&first, 1, &done));
  EXPECT_EQ(data[0], first);
}

// A file only read has no stream buffer that reads ahead of the blocks: each
// block is one read of the system, and the file's own offset stays where
// the pipe's blocks end.
TEST(PipeF, AReadFileIsReadAheadOnlyByTheBlocks) {
  testutil::TempDir dir;
  const std::string path = dir.File("large");
  Bytes data(120000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13);
  WriteBytes(path, data);
  ObjPtr<COUNTPIPEF> pipe = Open(path, 'R');
  // The test goes below the pipe to the system's descriptor. An lseek of 0 from SEEK_CUR moves
  // nothing and returns the offset up to which the system has been read.
  std::FILE* stream = FsStreamGet(pipe->FilePipeQueryFileHandle());
  ASSERT_NE(nullptr, stream);
  const int fd = fileno(stream);
  Bytes got(data.size());
  ULONG done = 0;
  // Ten bytes are asked for but a whole block is fetched. A stream with a read-ahead buffer of its
  // own could leave the offset somewhere other than 50000.
  ASSERT_RC(0, pipe->PipeRead(got.data(), 10, &done));
  EXPECT_EQ(50000, lseek(fd, 0, SEEK_CUR));
  // Bytes 10 to 50009 need the second block, so the system's offset is 100000 while the pipe's own
  // position, checked next, counts just the 50010 bytes handed to the caller.
  ASSERT_RC(0, pipe->PipeRead(got.data() + 10, 50000, &done));
  EXPECT_EQ(100000, lseek(fd, 0, SEEK_CUR));
  EXPECT_EQ(50010, pipe->FilePipeQueryPosition());
  ASSERT_RC(0, pipe->PipeRead(got.data() + 50010, 69990, &done));
  EXPECT_EQ(data, got);
  EXPECT_RC(ERROR_HANDLE_EOF, pipe->PipeRead(got.data(), 1, &done));
}

// The pipe cuts one long write into blocks of its buffer's size: 10000 = 4096 + 4096 + 1808. The
// partial last block goes out by the close at the latest.
TEST(PipeF, WritesGoOutIn4096ByteBlocks) {
  testutil::TempDir dir;
  const std::string path = dir.File("out");
  ObjPtr<COUNTPIPEF> pipe = Open(path, 'w');
  const Bytes data(10000, 'a');
  ULONG done = 0;
  ASSERT_RC(0, pipe->PipeWrite(data.data(), 10000, &done));
  ASSERT_RC(0, pipe->PipeClose());
  EXPECT_EQ((std::vector<ULONG>{4096, 4096, 1808}), pipe->writes);
  EXPECT_EQ(data, ReadBytes(path));
}

TEST(PipeF, ModesAndParameters) {
  ObjPtr<PIPEF> pipe(ObjNew<PIPEF>());
  EXPECT_EQ('R', pipe->FilePipeQueryFileMode());
  {
    testutil::LogCapture log;
    // PipeInit refuses the lower-case letter that FilePipeSetFileMode accepts below. It logs this,
    // keeps the mode as it was and still returns 0, so a caller cannot tell from the code. The
    // quotes keep the blank in the name.
    EXPECT_RC(0, pipe->PipeInit("filename=\"a b.dat\" filemode=w"));
    EXPECT_TRUE(log.Contains(5, "PipeInit (PipeF): invalid FileMode 'w'"));
  }
  EXPECT_EQ('R', pipe->FilePipeQueryFileMode());
  EXPECT_STREQ("a b.dat", pipe->FilePipeQueryFileName());
  // A word is accepted and stored as its letter 'A'. The string names no file, and the name from
  // the earlier PipeInit is dropped rather than kept.
  EXPECT_RC(0, pipe->PipeInit("filemode=Append"));
  EXPECT_EQ('A', pipe->FilePipeQueryFileMode());
  EXPECT_EQ(nullptr, pipe->FilePipeQueryFileName());
  // The setter keeps the letter as given, in either case; the query does not fold it to upper
  // case.
  for (char c : {'A', 'R', 'W', 'X', 'a', 'r', 'w', 'x'}) {
    (void)pipe->FilePipeSetFileMode(c);
    EXPECT_EQ(c, pipe->FilePipeQueryFileMode());
  }
  (void)pipe->FilePipeSetFileMode('q');
  // The mode before was 'x', so 'R' is what an unknown letter falls back to, not a value left
  // over.
  EXPECT_EQ('R', pipe->FilePipeQueryFileMode());
  EXPECT_RC(0, pipe->PipeInit(nullptr));
  EXPECT_RC(0, pipe->PipeMake());
  EXPECT_RC(0, pipe->PipeConnect());
  EXPECT_RC(0, pipe->PipeDisConnect());
  EXPECT_EQ(PIPEF::ClassObject(), PIPE::ClassObject()->PipeLoadClass("PIPEF"));
}

TEST(PipeF, PositionsOnlyFromTheStart) {
  testutil::TempDir dir;
  const std::string path = dir.File("pos");
  WriteBytes(path, Bytes{'a', 'b', 'c', 'd', 'e'});
  ObjPtr<COUNTPIPEF> pipe = Open(path, 'R');
  // The second argument is the origin. Only 0, the file's start, is tried with success here; 1 is
  // refused with code 1, and the next call shows the pipe still usable.
  EXPECT_RC(1, pipe->FilePipeSetPosition(1, 1));
  EXPECT_RC(0, pipe->FilePipeSetPosition(3, 0));
  BYTE b = 0;
  ULONG done = 0;
  ASSERT_RC(0, pipe->PipeRead(&b, 1, &done));
  EXPECT_EQ('d', b);
}

// The first block read after a positioning is not the file's first block:
// the position counts from where the pipe was put, and a rewind goes back
// to the file's start, not to that block's; also when nothing was read
// before the positioning.
TEST(PipeF, ABlockReadAfterAPositioningIsNotTheFirstBlock) {
  testutil::TempDir dir;
  const std::string path = dir.File("pos");
  WriteBytes(path, Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g'});
  for (const bool readFirst : {true, false}) {
    // Start, middle and end of a file of 7 bytes. Offset 7 is a valid position although nothing
    // can be read there.
    for (const LONG offset : {0, 3, 7}) {
      SCOPED_TRACE(testing::Message() << offset << (readFirst ? " after a read" : ""));
      ObjPtr<COUNTPIPEF> pipe = Open(path, 'R');
      BYTE b[2] = {};
      ULONG done = 0;
      if (readFirst) {
        ASSERT_RC(0, pipe->PipeRead(b, 1, &done));
      }
      EXPECT_RC(0, pipe->FilePipeSetPosition(offset, 0));
      EXPECT_EQ(offset, pipe->FilePipeQueryPosition());
      // With no block read yet, the rewind must still undo the positioning: the read gives 'a',
      // not the byte at the offset. The pipe is then positioned again for the common checks.
      if (!readFirst) {
        EXPECT_RC(0, pipe->FilePipeRewind());
        EXPECT_EQ(0, pipe->FilePipeQueryPosition());
        ASSERT_RC(0, pipe->PipeRead(b, 1, &done));
        EXPECT_EQ('a', b[0]);
        EXPECT_RC(0, pipe->FilePipeSetPosition(offset, 0));
      }
      EXPECT_EQ(offset, pipe->FilePipeQueryPosition());
      // Two bytes are left at offsets up to 5. At 3 the read gives 'd' and 'e' and the position
      // becomes 5; at 7 it gives nothing, reports the end, and the position stays 7.
      const ULONG want = offset <= 5 ? 2 : 0;
      EXPECT_RC(want == 2 ? 0 : ERROR_HANDLE_EOF, pipe->PipeRead(b, 2, &done));
      EXPECT_EQ(want, done);
      EXPECT_EQ(offset + static_cast<LONG>(want), pipe->FilePipeQueryPosition());
      EXPECT_RC(0, pipe->FilePipeRewind());
      EXPECT_EQ(0, pipe->FilePipeQueryPosition());
      ASSERT_RC(0, pipe->PipeRead(b, 2, &done));
      EXPECT_EQ('a', b[0]);
      EXPECT_EQ('b', b[1]);
      EXPECT_EQ(2, pipe->FilePipeQueryPosition());
    }
  }
}

// A new pipe is in mode 'R', so opening a missing file fails. The handle must then be
// FILEHANDLE_NONE, which lets the later close return 0 without logging an invalid handle.
TEST(PipeF, FailedOpenLeavesNoHandleToClose) {
  testutil::TempDir dir;
  ObjPtr<PIPEF> pipe(ObjNew<PIPEF>());
  (void)pipe->FilePipeSetFileName(dir.File("missing").c_str());
  testutil::LogCapture log;
  EXPECT_RC(1, pipe->PipeOpen());
  EXPECT_TRUE(log.Contains(4, "PipeOpen (PipeF): FileOpenShared failed"));
  EXPECT_EQ(FILEHANDLE_NONE, pipe->FilePipeQueryFileHandle());
  log.Clear();
  EXPECT_RC(0, pipe->PipeClose());
  EXPECT_FALSE(log.Contains(4, "invalid file handle"));
}

TEST(PipeF, TruncatedOrDamagedFilesEndWithACode) {
  testutil::TempDir dir;
  ObjPtr<AVPSTR> a(AVPSTR::ClassObject()->AvpStrCreate("name", "a longer value"));
  const Bytes whole = testutil::TypedRecords({a.get()});
  Bytes damaged = whole;
  damaged[6] = 0x7F;  // a text length far beyond the file
  // Four kinds of input: the last 3 bytes cut off, a single byte, a length field that points past
  // the end, and an empty file.
  const std::vector<Bytes> inputs = {Bytes(whole.begin(), whole.end() - 3),
                                     Bytes(whole.begin(), whole.begin() + 1), damaged, Bytes{}};
  for (const Bytes& input : inputs) {
    SCOPED_TRACE(input.size());
    const std::string path = dir.File("t");
    WriteBytes(path, input);
    ObjPtr<COUNTPIPEF> pipe = Open(path, 'R');
    ULONG mode = 0;
    ObjReadStatus status = ObjReadStatus::kOk;
    ULONG rc = 0;
    USHORT type = 0;
    ObjPtr<QLANY> obj(
        QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe.get(), &mode, &status, &rc, &type));
    EXPECT_NE(ObjReadStatus::kOk, status);
    // For the empty file just the status is checked, not the code.
    if (!input.empty()) {
      EXPECT_RC(ERROR_HANDLE_EOF, rc);
    }
    // A bound on the receives: a false length must not make the reader ask the file again and
    // again after its end.
    EXPECT_LE(pipe->receives, 4);
  }
}

// ---- Rewriting an existing file ---------------------------------------------------

TEST(PipeFRewrite, ReplacesTheFileKeepingItsPermissions) {
  testutil::TempDir dir;
  const std::string path = dir.File("data");
  WriteBytes(path, Bytes{'o', 'l', 'd'});
  // A mode other than the usual default for new files, so that a replacement which did not copy
  // the permissions would be noticed.
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
  ObjPtr<COUNTPIPEF> pipe = Open(path, 'W');
  // While it writes, the old contents are still there and the name is held.
  EXPECT_EQ((Bytes{'o', 'l', 'd'}), ReadBytes(path));
  {
    testutil::LogCapture log;
    ObjPtr<PIPEF> second(ObjNew<PIPEF>());
    (void)second->FilePipeSetFileName(path.c_str());
    (void)second->FilePipeSetFileMode('W');
    // The first pipe holds the name until its close, so a second writer is turned away at the open
    // instead of competing for the result.
    EXPECT_RC(1, second->PipeOpen());
  }
  ULONG done = 0;
  ASSERT_RC(0, pipe->PipeWriteULONG(0x01020304, &done));
  // The close is the step that puts the new contents under the name; until then readers see the
  // old file.
  ASSERT_RC(0, pipe->PipeClose());
  EXPECT_EQ((Bytes{1, 2, 3, 4}), ReadBytes(path));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600U, st.st_mode & 0777);
  EXPECT_EQ((std::vector<std::string>{"data"}), Entries(dir.path()));
}

// Covers a name that exists and one that does not. After a failed close the first must have its
// old bytes and the second must not exist.
TEST(PipeFRewrite, AFailedWriteKeepsTheOldFile) {
  testutil::TempDir dir;
  const std::string path = dir.File("data");
  const std::string fresh = dir.File("fresh");
  WriteBytes(path, Bytes(100, 'o'));
  // In a child whose files may not grow beyond 8192 bytes.
  const int rc = testutil::RunInChild([&] {
    // Going over the size limit raises SIGXFSZ, which ends the process by default. Ignored, the
    // write fails with an error code instead, and that is what the pipe has to handle.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8192, 8192};
    CHILD_CHECK(1, setrlimit(RLIMIT_FSIZE, &limit) == 0);
    for (const std::string& name : {path, fresh}) {
      ObjPtr<PIPEF> pipe(ObjNew<PIPEF>());
      (void)pipe->FilePipeSetFileName(name.c_str());
      (void)pipe->FilePipeSetFileMode('w');
      CHILD_CHECK(2, pipe->PipeOpen() == 0);
      // 20000 bytes pass the limit of 8192. The result of the write is not checked, since the
      // failure may surface there or later; the close has to report it in either case.
      const Bytes data(20000, 'n');
      ULONG done = 0;
      (void)pipe->PipeWrite(data.data(), 20000, &done);
      CHILD_CHECK(3, pipe->PipeClose() != 0);
    }
    return 0;
  });
  ASSERT_EQ(0, rc);
  EXPECT_EQ(Bytes(100, 'o'), ReadBytes(path));
  // Neither the new file nor a name the open created is left behind.
  EXPECT_EQ((std::vector<std::string>{"data"}), Entries(dir.path()));
}

// The rewrite must act on the file the link leads to. Replacing the name itself would turn the
// link into a plain file and leave the target with its old bytes.
TEST(PipeFRewrite, ASymbolicLinkIsWrittenThrough) {
  testutil::TempDir dir;
  const std::string target = dir.File("target");
  const std::string link = dir.File("link");
  WriteBytes(target, Bytes{'o', 'l', 'd'});
  fs::create_symlink(target, link);
  ObjPtr<COUNTPIPEF> pipe = Open(link, 'W');
  ULONG done = 0;
  ASSERT_RC(0, pipe->PipeWriteUSHORT(0x4142, &done));
  ASSERT_RC(0, pipe->PipeClose());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ((Bytes{'A', 'B'}), ReadBytes(target));
}

TEST(PipeFRewrite, ADirectoryWithoutRoomForANewFileIsWrittenInPlace) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any directory";
  testutil::TempDir dir;
  const std::string path = dir.File("data");
  WriteBytes(path, Bytes{'o', 'l', 'd'});
  // Without write permission on the directory no new file can be created beside the old one, but
  // the old one can still be opened for writing, so the rewrite has that way left.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0500));
  ObjPtr<COUNTPIPEF> pipe = Open(path, 'W');
  ULONG done = 0;
  ASSERT_RC(0, pipe->PipeWriteUSHORT(0x4142, &done));
  EXPECT_RC(0, pipe->PipeClose());
  EXPECT_EQ((Bytes{'A', 'B'}), ReadBytes(path));
  // Gives the write permission back, without which the file in the directory could not be removed.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0700));
}

// Appending starts from the bytes already there: 'o' stays and 0x4142 is added as 'A', 'B', high
// byte first.
TEST(PipeFRewrite, AppendAndReadWriteChangeTheFileInPlace) {
  testutil::TempDir dir;
  const std::string path = dir.File("data");
  WriteBytes(path, Bytes{'o'});
  ObjPtr<COUNTPIPEF> pipe = Open(path, 'a');
  ULONG done = 0;
  ASSERT_RC(0, pipe->PipeWriteUSHORT(0x4142, &done));
  ASSERT_RC(0, pipe->PipeClose());
  EXPECT_EQ((Bytes{'o', 'A', 'B'}), ReadBytes(path));
}

// A handle opened by the caller can stand in for PipeOpen. The name set later serves to find the
// size, and the same pipe then reads 00 00 00 09 as 9.
TEST(PipeF, HandleGivenFromOutside) {
  testutil::TempDir dir;
  const std::string path = dir.File("h");
  WriteBytes(path, Bytes{0, 0, 0, 9});
  ObjPtr<PIPEF> pipe(ObjNew<PIPEF>());
  const FILEHANDLE h = FileOpen(path.c_str(), "rb");
  ASSERT_NE(FILEHANDLE_NONE, h);
  EXPECT_RC(0, pipe->FilePipeSetFileHandle(h));
  EXPECT_EQ(h, pipe->FilePipeQueryFileHandle());
  // Without a name there is no size, so nothing can be read.
  ULONG value = 0;
  ULONG done = 0;
  EXPECT_RC(FILE_ERR_MISSING_ARG, pipe->PipeReadULONG(&value, &done));
  (void)pipe->FilePipeSetFileName(path.c_str());
  EXPECT_RC(0, pipe->PipeReadULONG(&value, &done));
  EXPECT_EQ(9U, value);
}

// ---- Positions ----------------------------------------------------------------

// A first block that does not start at the file's start: after a position,
// and for a handle given at an offset. The query counts from the block's
// file offset, and a rewind goes back to the file's start.
TEST(PipeFPosition, ABlockThatStartsInsideTheFile) {
  testutil::TempDir dir;
  const std::string path = dir.File("pos");
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + 1);
  WriteBytes(path, data);
  struct Case {
    const char* what;
    LONG offset;
    bool byHandle;
  };
  // Two ways to the same situation: the pipe is moved by its own call, or it is given a handle
  // that was moved before.
  for (const Case& c : {Case{"position 250", 250, false}, Case{"handle at 100", 100, true}}) {
    SCOPED_TRACE(c.what);
    ObjPtr<COUNTPIPEF> pipe = Open(path, 'r');
    if (c.byHandle) {
      const FILEHANDLE h = FileOpen(path.c_str(), "rb");
      ASSERT_NE(FILEHANDLE_NONE, h);
      ASSERT_EQ(0, FilePosition(h, c.offset, 0));
      ASSERT_RC(0, pipe->FilePipeSetFileHandle(h));
    } else {
      ASSERT_RC(0, pipe->FilePipeSetPosition(c.offset, 0));
    }
    BYTE buf[10];
    ULONG done = 0;
    ASSERT_RC(0, pipe->PipeRead(buf, 10, &done));
    EXPECT_EQ(Bytes(data.begin() + c.offset, data.begin() + c.offset + 10), Bytes(buf, buf + 10));
    // A positioning counts the pipe as past its first block; a handle given
    // at an offset reads its first block there.
    EXPECT_EQ(c.byHandle ? 1 : 2, pipe->_get_usReadState());
    // 260 for the position and 110 for the handle: the start of the block in the file plus the 10
    // bytes consumed.
    EXPECT_EQ(c.offset + 10, pipe->FilePipeQueryPosition());
    EXPECT_RC(0, pipe->FilePipeRewind());
    EXPECT_EQ(0, pipe->FilePipeQueryPosition());
    ASSERT_RC(0, pipe->PipeRead(buf, 10, &done));
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 10), Bytes(buf, buf + 10));
    EXPECT_EQ(10, pipe->FilePipeQueryPosition());
  }
}

// Later blocks count from where they start as well.
TEST(PipeFPosition, LaterBlocksAfterAPosition) {
  testutil::TempDir dir;
  const std::string path = dir.File("pos");
  Bytes data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  WriteBytes(path, data);
  ObjPtr<COUNTPIPEF> pipe(ObjNew<COUNTPIPEF>());
  // Small blocks, so that 1500 bytes cannot come from one. A first block of 1024 covers offsets
  // 700 to 1723, and the read ends 476 bytes into the next, at 2200.
  pipe->_set_ulReadBufMax(1024);
  (void)pipe->FilePipeSetFileName(path.c_str());
  ASSERT_RC(0, pipe->PipeOpen());
  ASSERT_RC(0, pipe->FilePipeSetPosition(700, 0));
  Bytes got(1500);
  ULONG done = 0;
  ASSERT_RC(0, pipe->PipeRead(got.data(), 1500, &done));
  EXPECT_EQ(2, pipe->_get_usReadState());
  EXPECT_EQ(2200, pipe->FilePipeQueryPosition());
  EXPECT_EQ(Bytes(data.begin() + 700, data.begin() + 2200), got);
}

// ---- Failed writes --------------------------------------------------------------

// /dev/full takes every write and fails each with ENOSPC. Sizes that the
// stream's buffer takes whole meet the failure only at the close.
TEST(PipeFWriteFailure, TheCloseReportsWhatOnlyItsFlushMet) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  struct Case {
    char mode;
    ULONG size;
  };
  // Sizes on and off the 4096-byte block limit: 69632 is 17 blocks, 65552 is 16 blocks and 16
  // bytes, and 10 never fills one.
  for (const Case& c : {Case{'A', 65552}, Case{'A', 69632}, Case{'a', 66000}, Case{'X', 4096},
                        Case{'x', 100}, Case{'W', 65552}, Case{'w', 4096}, Case{'A', 10}}) {
    SCOPED_TRACE(std::string(1, c.mode) + " " + std::to_string(c.size));
    ObjPtr<COUNTPIPEF> pipe = Open("/dev/full", c.mode);
    const Bytes data(c.size, 'f');
    ULONG done = 0;
    const ULONG written = pipe->PipeWrite(data.data(), c.size, &done);
    // Depending on mode and size the write may already see the failure or may just have been
    // buffered; both are accepted, but no other code is.
    EXPECT_TRUE(written == 0 || written == ERROR_DISK_FULL) << written;
    // Capturing starts after the write, so the last message, which must carry rc=112 (disk full),
    // comes from the close.
    testutil::LogCapture log;
    EXPECT_RC(ERROR_DISK_FULL, pipe->PipeClose());
    EXPECT_NE(nullptr, std::strstr(log.Last().c_str(), "rc=112")) << log.Last();
  }
}

TEST(PipeFWriteFailure, EveryWriteAfterAFailedOneFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (char mode : {'A', 'X', 'W'}) {
    SCOPED_TRACE(mode);
    ObjPtr<COUNTPIPEF> pipe = Open("/dev/full", mode);
    const Bytes data(200000, 'f');
    ULONG done = 0;
    EXPECT_RC(ERROR_DISK_FULL, pipe->PipeWrite(data.data(), 200000, &done));
    // The count of blocks up to and including the failed one; it has to be unchanged after the
    // calls below.
    const std::size_t sent = pipe->writes.size();
    // The failure sticks to the pipe: later writes of different kinds, a flush, a positioning and
    // the close return the same code, even for a single byte that would fit in the buffer.
    EXPECT_RC(ERROR_DISK_FULL, pipe->PipeWriteULONG(1, &done));
    EXPECT_RC(ERROR_DISK_FULL, pipe->PipeWrite(data.data(), 1, &done));
    EXPECT_RC(ERROR_DISK_FULL, pipe->PipeWriteLString("text"));
    EXPECT_RC(ERROR_DISK_FULL, pipe->PipeFlush());
    EXPECT_RC(ERROR_DISK_FULL, pipe->FilePipeSetPosition(0, 0));
    EXPECT_RC(ERROR_DISK_FULL, pipe->PipeClose());
    // Nothing more was handed to the file after the failure.
    EXPECT_EQ(sent, pipe->writes.size());
  }
}

// A small file system that fills up: every write from the first failed one
// on fails with the disk-full code, and so does the close.
TEST(PipeFWriteFailure, AFullFileSystem) {
  testutil::TempDir dir;
  const std::string mnt = dir.File("mnt");
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
  // Mounting needs privileges that a test run often lacks, so a refusal skips the test and does
  // not fail it.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "tmpfs mount refused: " << std::strerror(errno);
  }
  // Declared after dir and so destroyed before it: the file system is detached before the
  // directory that holds it goes away, also when an ASSERT leaves the test early.
  struct Unmount {
    std::string path;
    ~Unmount() { (void)umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string path = mnt + "/log";
  for (char mode : {'A', 'X', 'W'}) {
    SCOPED_TRACE(mode);
    ObjPtr<COUNTPIPEF> pipe = Open(path, mode);
    const Bytes data(1000, 'd');
    ULONG firstFailure = 0;
    int failedAt = -1;
    int sameCode = 0;
    // 784 writes of 1000 bytes are about three times what 256k holds, so the failure comes well
    // inside the loop and many writes follow it.
    for (int i = 0; i < 784; ++i) {
      ULONG done = 0;
      const ULONG rc = pipe->PipeWrite(data.data(), 1000, &done);
      if (failedAt < 0 && rc != 0) {
        firstFailure = rc;
        failedAt = i;
      } else if (failedAt >= 0 && rc == firstFailure) {
        ++sameCode;
      }
    }
    EXPECT_RC(ERROR_DISK_FULL, firstFailure);
    ASSERT_GE(failedAt, 0);
    // Every write after the first failed one must give the same code. Had write 260 failed first,
    // 784 - 260 - 1 = 523 would have to follow with it.
    EXPECT_EQ(784 - failedAt - 1, sameCode);
    EXPECT_RC(ERROR_DISK_FULL, pipe->PipeClose());
    pipe.reset();
    // A rewrite that failed leaves no name it created behind.
    EXPECT_EQ(mode == 'W' ? -1 : 0, unlink(path.c_str()));
  }
}

// ---- What a rewrite keeps -----------------------------------------------------

TEST(PipeFRewrite, TheOwnerGroupAndModeStay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  testutil::TempDir dir;
  const std::string path = dir.File("user");
  WriteBytes(path, Bytes{'o', 'l', 'd'});
  // Owner and group differ from each other and from the root user running the test, so a rewrite
  // that forgot or swapped them would be seen.
  ASSERT_EQ(0, chown(path.c_str(), 1234, 5678));
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  ObjPtr<COUNTPIPEF> pipe = Open(path, 'W');
  ULONG done = 0;
  ASSERT_RC(0, pipe->PipeWriteUSHORT(0x4142, &done));
  ASSERT_RC(0, pipe->PipeClose());
  EXPECT_EQ((Bytes{'A', 'B'}), ReadBytes(path));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(1234U, st.st_uid);
  EXPECT_EQ(5678U, st.st_gid);
  // The mask 07777 takes in the set-id and sticky bits as well, so none of them may appear through
  // the rewrite.
  EXPECT_EQ(0640U, st.st_mode & 07777);
  EXPECT_EQ((std::vector<std::string>{"user"}), Entries(dir.path()));
}

// Putting a new file under one name would leave the other name with the old bytes. Both names must
// show the new ones, and a link count of 2 shows that they still share one file.
TEST(PipeFRewrite, AHardLinkSeesTheNewBytes) {
  testutil::TempDir dir;
  const std::string path = dir.File("data");
  const std::string other = dir.File("other");
  WriteBytes(path, Bytes{'o', 'l', 'd'});
  ASSERT_EQ(0, link(path.c_str(), other.c_str()));
  ObjPtr<COUNTPIPEF> pipe = Open(path, 'W');
  ULONG done = 0;
  ASSERT_RC(0, pipe->PipeWriteUSHORT(0x4142, &done));
  ASSERT_RC(0, pipe->PipeClose());
  EXPECT_EQ((Bytes{'A', 'B'}), ReadBytes(path));
  EXPECT_EQ((Bytes{'A', 'B'}), ReadBytes(other));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(2U, st.st_nlink);
  EXPECT_EQ((std::vector<std::string>{"data", "other"}), Entries(dir.path()));
}

// A writer that may write another user's file but not give a file to that
// user writes it in place: the file stays the other user's.
TEST(PipeFRewrite, AnOwnerThatCannotBeGivenBackIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  testutil::TempDir dir;
  // Any user may create files here, so the writer is not forced to write in place by the
  // directory; what remains is the owner it cannot restore.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  const std::string path = dir.File("shared");
  WriteBytes(path, Bytes{'o', 'l', 'd'});
  ASSERT_EQ(0, chown(path.c_str(), 1234, 1234));
  ASSERT_EQ(0, chmod(path.c_str(), 0666));
  struct stat before {};
  ASSERT_EQ(0, stat(path.c_str(), &before));
  const int rc = testutil::RunInChild([&] {
    // The group must change first: once setuid has given up root, setgid would be refused. The
    // child process keeps this from affecting the other tests.
    CHILD_CHECK(1, setgid(4321) == 0 && setuid(4321) == 0);
    ObjPtr<PIPEF> pipe(ObjNew<PIPEF>());
    (void)pipe->FilePipeSetFileName(path.c_str());
    (void)pipe->FilePipeSetFileMode('W');
    CHILD_CHECK(2, pipe->PipeOpen() == 0);
    ULONG done = 0;
    CHILD_CHECK(3, pipe->PipeWriteUSHORT(0x4142, &done) == 0);
    CHILD_CHECK(4, pipe->PipeClose() == 0);
    return 0;
  });
  ASSERT_EQ(0, rc);
  EXPECT_EQ((Bytes{'A', 'B'}), ReadBytes(path));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The same inode number proves that the old file was written and not replaced by a new one.
  EXPECT_EQ(before.st_ino, st.st_ino);
  EXPECT_EQ(1234U, st.st_uid);
  EXPECT_EQ(1234U, st.st_gid);
  EXPECT_EQ((std::vector<std::string>{"shared"}), Entries(dir.path()));
}

}  // namespace
