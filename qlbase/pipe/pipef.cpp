// QLBASE - base library of the Quillon mail system.
#include "qlbase/pipe/pipef.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "qlbase/core/log.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/platform/fileio.h"
#include "qlbase/util/strgml.h"

QL_DEFINE_CLASS(PIPEF, PIPEBUF, M_PIPE, 1, 0)
QL_BIND_CLASS(PIPEF);

namespace {

struct ModeFlags {
  ULONG flags;
  ULONG share;
  ULONG permission;
};

ModeFlags FlagsOf(char mode) noexcept {
  constexpr ULONG kReadWrite = FILE_PERM_READ | FILE_PERM_WRITE;
  ModeFlags m{FILE_OPEN_RDONLY, FILE_SHARE_DENYNONE, 0};
  switch (mode) {
    case 'W':
    case 'w':
      m = {FILE_OPEN_WRONLY | FILE_OPEN_CREAT | FILE_OPEN_TRUNC, FILE_SHARE_DENYWRITE, kReadWrite};
      break;
    case 'X':
    case 'x':
      m = {FILE_OPEN_RDWR | FILE_OPEN_CREAT, FILE_SHARE_DENYWRITE, kReadWrite};
      break;
    case 'A':
    case 'a':
      m = {FILE_OPEN_WRONLY | FILE_OPEN_CREAT | FILE_OPEN_APPEND, FILE_SHARE_DENYWRITE, kReadWrite};
      break;
    default:
      break;
  }
  if (mode >= 'a' && mode <= 'z') m.flags |= FILE_OPEN_BINARY;
  return m;
}

constexpr ULONG kWriteStreamBuffer = 64 * 1024;

// The platform code of a failed run-time call: errno's, or, when the
// run-time left errno alone, a general failure (never the run-time's -1).
ULONG CodeOfErrno() noexcept {
  const int err = errno;
  return err != 0 ? FsCodeFromErrno(err) : ERROR_GEN_FAILURE;
}

bool IsMode(char mode) noexcept {
  switch (mode) {
    case 'A':
    case 'R':
    case 'W':
    case 'X':
    case 'a':
    case 'r':
    case 'w':
    case 'x':
      return true;
    default:
      return false;
  }
}

}  // namespace

// The file pipe moves data only through its buffer hooks: the typed values may
// take the fast path.
PIPEF::PIPEF() noexcept { PipeBufUseFastPath(); }

PIPEF::~PIPEF() {
  // Closed before the name goes: a rewrite still needs the name to finish.
  if (hFile != FILEHANDLE_NONE) (void)PipeClose();
  pszFileName.reset();
  pReadBuf.reset();
  pWriteBuf.reset();
}

void PIPEF::EmptyWindows() noexcept {
  (void)PipeBufSetReadBuffer(nullptr, nullptr);
  (void)PipeBufSetWriteBuffer(nullptr, nullptr);
}

ULONG PIPEF::FilePipeSetFileName(const char* name) noexcept {
  pszFileName.reset(MemStrDupMem(__FILE__, __LINE__, name));
  if (name != nullptr && pszFileName == nullptr) {
    QL_LOG(5, "FilePipeSetFileName: out of memory");
  }
  return 0;
}

const char* PIPEF::FilePipeQueryFileName() const noexcept { return pszFileName.get(); }

ULONG PIPEF::FilePipeSetFileHandle(FILEHANDLE file) noexcept {
  if (hFile != FILEHANDLE_NONE) (void)PipeClose();
  hFile = file;
  ulWriteError = 0;
  usReadState = 0;
  EmptyWindows();
  return 0;
}

FILEHANDLE PIPEF::FilePipeQueryFileHandle() const noexcept { return hFile; }

ULONG PIPEF::FilePipeSetFileMode(char mode) noexcept {
  chFileMode = IsMode(mode) ? mode : 'R';
  return 0;
}

char PIPEF::FilePipeQueryFileMode() const noexcept { return chFileMode; }

// Without a read buffer nothing was read, so the file is at its start,
// unless the pipe was positioned elsewhere (read state 2).
ULONG PIPEF::FilePipeRewind() noexcept {
  if (pReadBuf == nullptr && usReadState != 2) return 0;
  // Only a first block read from the file's start is the start of the file.
  if (usReadState == 1 && lReadBase == 0) {
    (void)PipeBufSetReadBuffer(pReadBuf.get(), pReadBuf.get() + ulReadCount);
    return 0;
  }
  (void)FileRewind(hFile);
  (void)PipeBufSetReadBuffer(nullptr, nullptr);
  usReadState = 0;
  return 0;
}

LONG PIPEF::FilePipeQueryPosition() noexcept {
  if (pReadBuf == nullptr && usReadState != 2) return 0;
  // Positioned and nothing read since: the file itself says where it is.
  if (usReadState == 0 || _get_pReadBuffer() == nullptr) return FileQueryPosition(hFile);
  return lReadBase + static_cast<LONG>(_get_pNextRead() - _get_pReadBuffer());
}

ULONG PIPEF::FilePipeSetPosition(LONG offset, ULONG origin) noexcept {
  if (origin != 0) return ERROR_INVALID_FUNCTION;
  // Only a block read from the start is the file's first block: one read
  // from elsewhere, taken for it, gave positions counted from the wrong
  // place and a rewind to that block instead of the file's start. From any
  // other place the pipe counts as past its first block, with no block yet.
  usReadState = offset == 0 ? 0 : 2;
  ulReadCount = 0;
  (void)PipeBufSetReadBuffer(nullptr, nullptr);
  if (_get_pWriteBuffer() != nullptr || ulWriteError != 0) {
    ULONG rc = PipeFlush();
    // The stream's own buffer too: a write it cannot make must not pass
    // unseen under the move.
    if (rc == 0 && _get_pWriteBuffer() != nullptr) {
      errno = 0;
      if (FileFlush(hFile) != 0) {
        rc = NoteWriteError(CodeOfErrno());
        QL_LOG(5, "FilePipeSetPosition (PipeF): FileFlush rc=%d", static_cast<int>(rc));
      }
    }
    if (rc != 0) return rc;
  }
  errno = 0;
  if (FilePosition(hFile, offset, 0) != 0) {
    const ULONG rc = CodeOfErrno();
    QL_LOG(5, "FilePipeSetPosition (PipeF): FilePosition to %ld rc=%d", static_cast<long>(offset),
           static_cast<int>(rc));
    return rc;
  }
  return 0;
}

ULONG PIPEF::PipeInit(const char* params) noexcept {
  pszFileName.reset();
  chFileMode = 'R';
  if (params == nullptr) return 0;
  ULONG length = 0;
  pszFileName.reset(GmlStrParseValue("filename", params, &length, nullptr));
  length = 0;
  const MemPtr<char> mode(GmlStrParseValue("filemode", params, &length, nullptr));
  if (mode != nullptr) {
    const char c = mode.get()[0];
    if (c == 'A' || c == 'R' || c == 'W' || c == 'X') {
      chFileMode = c;
    } else {
      QL_LOG(5, "PipeInit (PipeF): invalid FileMode '%c'", c);
    }
  }
  return 0;
}

ULONG PIPEF::PipeMake() noexcept { return 0; }
ULONG PIPEF::PipeConnect() noexcept { return 0; }
ULONG PIPEF::PipeDisConnect() noexcept { return 0; }

ULONG PIPEF::OpenReplacement(ULONG flags, ULONG share, ULONG permission) noexcept {
  const std::string name(pszFileName.get());
  const std::size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  // Hold the old name, deny write, as the plain open would; it is not emptied.
  const FILEHANDLE held =
      FileOpenShared(name.c_str(), (flags & ~FILE_OPEN_TRUNC), share, permission);
  if (held == FILEHANDLE_NONE) return ERROR_INVALID_FUNCTION;
  // A name that exists already is taken by the exclusive open: try another.
  for (int attempt = 0; attempt < 8; ++attempt) {
    MemPtr<char> fresh(FileMakeTempName(dir.c_str(), "NEW"));
    if (fresh == nullptr) break;
    const FILEHANDLE h =
        FileOpenShared(fresh.get(), (flags & ~FILE_OPEN_TRUNC) | FILE_OPEN_EXCL, share, permission);
    if (h == FILEHANDLE_NONE) continue;
    if (TakeOverIdentity(held, h) != FALSE) {
      hFile = h;
      hHeld = held;
      pszNewName = std::move(fresh);
      return 0;
    }
    (void)FileClose(h);
    (void)FsUnlink(FS_CWD, fresh.get());
    (void)FileClose(held);
    QL_LOG(3, "PipeOpen (PipeF): a new file cannot stand for '%s', writing it in place",
           name.c_str());
    return OpenInPlace(name.c_str(), flags, share, permission);
  }
  // No new file can be made beside it (a directory without write
  // permission): the file is written in place, as it always was.
  (void)FileClose(held);
  QL_LOG(4, "PipeOpen (PipeF): no new file beside '%s', writing it in place", name.c_str());
  return OpenInPlace(name.c_str(), flags, share, permission);
}

ULONG PIPEF::OpenInPlace(const char* name, ULONG flags, ULONG share, ULONG permission) noexcept {
  hFile = FileOpenShared(name, flags, share, permission);
  if (hFile == FILEHANDLE_NONE && bCreatedName != FALSE) (void)FsUnlink(FS_CWD, name);
  bCreatedName = FALSE;
  return hFile != FILEHANDLE_NONE ? 0 : ERROR_INVALID_FUNCTION;
}

BOOL PIPEF::TakeOverIdentity(FILEHANDLE held, FILEHANDLE fresh) noexcept {
  std::FILE* oldStream = FsStreamGet(held);
  std::FILE* newStream = FsStreamGet(fresh);
  if (oldStream == nullptr || newStream == nullptr) return FALSE;
  const int newFd = fileno(newStream);
  struct stat was {};
  struct stat now {};
  if (fstat(fileno(oldStream), &was) != 0 || fstat(newFd, &now) != 0) return FALSE;
  // A rename would leave the other names of the file with the old bytes.
  if (was.st_nlink > 1) return FALSE;
  if ((was.st_uid != now.st_uid || was.st_gid != now.st_gid) &&
      fchown(newFd, was.st_uid, was.st_gid) != 0) {
    return FALSE;
  }
  // After the owner: a change of owner clears the set-id bits. A private
  // file stays private also while the new one is written.
  return fchmod(newFd, was.st_mode & 07777) == 0 ? TRUE : FALSE;
}

ULONG PIPEF::PipeOpen() noexcept {
  // An open file would otherwise stay open, unreachable, and share the
  // stream buffer with the new one.
  if (hFile != FILEHANDLE_NONE) (void)PipeClose();
  const ModeFlags m = FlagsOf(chFileMode);
  ulWriteError = 0;
  bCreatedName = FALSE;
  hFile = FILEHANDLE_NONE;
  ULONG rc = ERROR_INVALID_FUNCTION;
  if (pszFileName != nullptr) {
    FSSTATUS st{};
    const bool exists = FsQueryStatus(FS_CWD, pszFileName.get(), TRUE, &st) == NO_ERROR;
    const bool rewrite = (chFileMode == 'W' || chFileMode == 'w') &&
                         (!exists || (st.bRegular != FALSE && st.bLink == FALSE));
    if (rewrite) {
      bCreatedName = exists ? FALSE : TRUE;
      rc = OpenReplacement(m.flags, m.share, m.permission);
    } else {
      hFile = FileOpenShared(pszFileName.get(), m.flags, m.share, m.permission);
      rc = hFile != FILEHANDLE_NONE ? 0 : ERROR_INVALID_FUNCTION;
    }
  }
  usReadState = 0;
  EmptyWindows();
  if (rc != 0) {
    hFile = FILEHANDLE_NONE;
    QL_LOG(4, "PipeOpen (PipeF): FileOpenShared failed");
    return ERROR_INVALID_FUNCTION;
  }
  // The 4096-byte blocks reach the system gathered in larger writes. A file
  // only read has no stream buffer at all: a block then is one read of the
  // system straight into the read buffer, where a stream buffer would take
  // the block's last part with a second read and copy it once more.
  if (m.flags & FILE_OPEN_WRONLY) {
    if (pStreamBuf == nullptr) {
      pStreamBuf.reset(static_cast<char*>(MemAllocMem(__FILE__, __LINE__, kWriteStreamBuffer)));
    }
    std::FILE* stream = FsStreamGet(hFile);
    if (stream != nullptr && pStreamBuf != nullptr) {
      (void)std::setvbuf(stream, pStreamBuf.get(), _IOFBF, kWriteStreamBuffer);
    }
  } else if (chFileMode == 'R' || chFileMode == 'r') {
    if (std::FILE* stream = FsStreamGet(hFile); stream != nullptr) {
      (void)std::setvbuf(stream, nullptr, _IONBF, 0);
    }
  }
  return 0;
}

ULONG PIPEF::FinishReplacement(ULONG rc) noexcept {
  const char* newName = pszNewName.get();
  const char* name = pszFileName.get();
  if (rc == 0 && ulWriteError != 0) rc = ulWriteError;
  if (rc == 0 && FsRename(newName, name, FALSE) != 0) {
    rc = FsCodeFromErrno(errno);
    QL_LOG(5, "PipeClose (PipeF): rename to '%s' rc=%d", name, static_cast<int>(rc));
  }
  if (rc != 0) {
    (void)FsUnlink(FS_CWD, newName);
    if (bCreatedName != FALSE) (void)FsUnlink(FS_CWD, name);
    QL_LOG(5, "PipeClose (PipeF): '%s' kept as it was, its new contents are incomplete rc=%d", name,
           static_cast<int>(rc));
  }
  (void)FileClose(hHeld);
  hHeld = FILEHANDLE_NONE;
  pszNewName.reset();
  return rc;
}

ULONG PIPEF::PipeClose() noexcept {
  // A failed flush is remembered by the send hook.
  (void)PIPEBUF::PipeClose();
  ULONG rc = 0;
  if (hFile != FILEHANDLE_NONE) {
    // What the stream still holds reaches the file here; its failure is a
    // failed write like any other.
    if (_get_pWriteBuffer() != nullptr && ulWriteError == 0) {
      errno = 0;
      if (FileFlush(hFile) != 0) {
        (void)NoteWriteError(CodeOfErrno());
        QL_LOG(5, "PipeClose (PipeF): FileFlush rc=%d", static_cast<int>(ulWriteError));
      }
    }
    errno = 0;
    if (FileClose(hFile) != 0) {
      rc = CodeOfErrno();
      QL_LOG(5, "PipeClose (PipeF): FileClose rc=%d", static_cast<int>(rc));
    }
    if (ulWriteError != 0) rc = ulWriteError;
  }
  hFile = FILEHANDLE_NONE;
  if (pszNewName != nullptr) rc = FinishReplacement(rc);
  EmptyWindows();
  return rc;
}

ULONG PIPEF::PipeBufReceiveBuffer() noexcept {
  if (ulReadBufSize == 0) {
    ULONG size = 0;
    const ULONG rc = FileQuerySize(pszFileName.get(), &size);
    if (rc != 0) return rc;
    size = size < ulReadBufMax ? size : ulReadBufMax;
    ulReadBufSize = size > ulReadBufMin ? size : ulReadBufMin;
  }
  if (pReadBuf == nullptr) {
    pReadBuf.reset(static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, ulReadBufSize)));
    if (pReadBuf == nullptr) {
      QL_LOG(5, "PipeRead (PipeF): no memory for a read buffer of %lu bytes",
             static_cast<unsigned long>(ulReadBufSize));
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  // Where the block starts: the file need not be at its start (a handle
  // given from outside, a position set).
  const LONG base = FileQueryPosition(hFile);
  lReadBase = base >= 0 ? base : usReadState != 0 ? lReadBase + static_cast<LONG>(ulReadCount) : 0;
  const LONG got = FileRead(hFile, pReadBuf.get(), ulReadBufSize, FALSE);
  if (got < 0) {
    ulReadCount = 0;
    (void)PipeBufSetReadBuffer(pReadBuf.get(), pReadBuf.get());
    QL_LOG(5, "PipeRead (PipeF): FileRead rc=%ld, requested =%ld, read=%ld", 1L,
           static_cast<long>(ulReadBufSize), -1L);
    return ERROR_INVALID_FUNCTION;
  }
  const auto count = static_cast<ULONG>(got);
  ULONG rc = count < ulReadBufSize ? ERROR_HANDLE_EOF : 0;
  (void)PipeBufSetReadBuffer(pReadBuf.get(), pReadBuf.get() + count);
  // The last part of the file comes first; the next receive then finds 38.
  if (rc == ERROR_HANDLE_EOF && count != 0) rc = 0;
  if (usReadState < 2) ++usReadState;
  ulReadCount = count;
  return rc;
}

ULONG PIPEF::NoteWriteError(ULONG rc) noexcept {
  if (ulWriteError == 0) ulWriteError = rc;
  return ulWriteError;
}

ULONG PIPEF::PipeBufSendBuffer(const void* data, ULONG count, ULONG* done) noexcept {
  *done = 0;
  // After a failed write the file has a gap: nothing more goes to it. The
  // empty window brings every later write back here.
  if (ulWriteError != 0) {
    (void)PipeBufSetWriteBuffer(nullptr, nullptr);
    return ulWriteError;
  }
  ULONG rc = 0;
  if (data != nullptr && count != 0) {
    errno = 0;
    if (FileWrite(hFile, data, count) == 0) {
      *done = count;
    } else {
      rc = NoteWriteError(CodeOfErrno());
      QL_LOG(5, "PipeWrite (PipeF): FileWrite : rc=%ld, requested=%ld, written=%ld",
             static_cast<long>(rc), static_cast<long>(count), 0L);
      (void)PipeBufSetWriteBuffer(nullptr, nullptr);
      return rc;
    }
  }
  if (pWriteBuf == nullptr) {
    pWriteBuf.reset(static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, ulWriteBufSize)));
    if (pWriteBuf == nullptr) {
      QL_LOG(5, "PipeWrite (PipeF): no memory for a write buffer of %lu bytes",
             static_cast<unsigned long>(ulWriteBufSize));
      (void)PipeBufSetWriteBuffer(nullptr, nullptr);
      return NoteWriteError(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  (void)PipeBufSetWriteBuffer(pWriteBuf.get(), pWriteBuf.get() + ulWriteBufSize);
  return rc;
}
