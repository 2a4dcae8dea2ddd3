// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/file.h"

#include <strings.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "qlbase/core/cstr.h"
#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/platform/fileio.h"

namespace {

// Step by which WithMoreHandles asks FsRaiseHandleLimit to raise the limit, once for each call
// that ran short.
constexpr ULONG kHandleIncrement = 20;
// DeleteAt waits only between tries, so six tries mean five waits of 2000 ms: a file that stays
// busy holds the caller for about ten seconds.
constexpr int kDeleteTries = 6;
constexpr ULONG kDeleteWaitMs = 2000;
constexpr int kMaxTreeDepth = 512;         // deeper trees are left, not overrun the stack
constexpr ULONG kMaxUniqueTries = 100000;  // a file system that claims every name ends here
// Longest name FileMakeUniqueName gives an entry, counting the base name, the full stop and the
// extension together.
constexpr std::size_t kMaxEntryName = FS_MAXNAME - 1;

// LastSep accepts both characters, but FullName splits on "/" alone: there a backslash inside a
// path is part of a name and counts only when it is the last character.
bool IsSep(char c) { return c == '/' || c == '\\'; }

// The last "/" or "\" of path, or NULL.
const char* LastSep(const char* path) {
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (IsSep(*p)) last = p;
  }
  return last;
}

// The run-time's text for an errno value, safe in every thread.
const char* ErrText(int err) {
  // strerrordesc_np returns constant text and fills no shared buffer; it gives NULL for a number
  // it does not know, which the next line replaces.
  const char* text = strerrordesc_np(err);
  return text != nullptr ? text : "unknown error";
}

// __FILE__ and __LINE__ expand here, so every name copied through Dup is passed on with this one
// position. The result can be NULL, and callers test for it.
char* Dup(const std::string& s) { return MemStrDupMem(__FILE__, __LINE__, s.c_str()); }

// The temporary directory: TMP, else TMPDIR; NULL when neither is set.
const char* TempDirectory() {
  // A TMP that is set but empty still counts as set: TMPDIR is looked at only when TMP does not
  // exist at all.
  const char* tmp = std::getenv("TMP");
  if (tmp == nullptr) tmp = std::getenv("TMPDIR");
  return tmp;
}

// Repeats a call that failed for want of file handles once, after raising
// the limit. openShared selects FileOpenShared's own message.
template <class Call>
int WithMoreHandles(Call call, bool openShared) {
  // The call must return a negative number and set errno on failure. It may run twice, so it must
  // be repeatable from the start.
  int r = call();
  // EMFILE is the limit of this process, ENFILE that of the whole system. Any other failure goes
  // back to the caller untouched, with errno as the call left it.
  if (r < 0 && (errno == EMFILE || errno == ENFILE)) {
    ULONG current = 0;
    const BOOL raised = FsRaiseHandleLimit(kHandleIncrement, &current);
    if (openShared) {
      QL_LOG(6, "FileOpenShared: Requested %ld more file handles; current=%ld",
             static_cast<long>(kHandleIncrement), static_cast<long>(current));
    } else {
      QL_LOG(6, "FileErrCheck: Requested %d more file handles; current=%d",
             static_cast<int>(kHandleIncrement), static_cast<int>(current));
    }
    // Raising the limit and logging may have changed errno. If the limit could not be raised, r is
    // still the first failure and the caller reads EMFILE, even where the first error was ENFILE;
    // a second call sets its own errno.
    errno = EMFILE;
    if (raised) r = call();
  }
  return r;
}

// The full name without a log line; rc receives the code on failure.
bool FullName(const char* path, std::string* out, ULONG* rc) {
  *rc = NO_ERROR;
  if (path == nullptr || path[0] == '\0') {
    *rc = ERROR_FILE_NOT_FOUND;
    return false;
  }
  // The strings below can throw while callers are noexcept functions, so running out of memory has
  // to become a code here.
  try {
    std::string p(path);
    char delimiter = '\0';
    // One final separator is taken off for the walk and put back at the end as the same character.
    // The length test keeps a lone "/" from becoming an empty path.
    if (p.size() > 1 && IsSep(p.back())) {
      delimiter = p.back();
      p.pop_back();
    }
    std::string full;
    // A relative path starts from the current directory; an absolute one starts from the empty
    // string, which stands for the root during the walk.
    if (p[0] != '/') {
      char cwd[FS_MAXPATH];
      if (!FsQueryCurrentDir(cwd, sizeof cwd)) {
        *rc = FsCodeFromErrno(errno);
        return false;
      }
      full = cwd;
    }
    // Resolve "." and ".." as text: the file need not exist yet.
    std::size_t i = 0;
    // Each part is added with a "/" in front. With "/home" as current directory, "a//b/../c" grows
    // to "/home/a", skips the empty part, goes to "/home/a/b", back to "/home/a" and ends as
    // "/home/a/c". The "<=" lets the last part end at the end of the string; i then passes the
    // size and the loop stops.
    while (i <= p.size()) {
      std::size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      const std::string part = p.substr(i, j - i);
      if (part.empty() || part == ".") {
        // nothing
      } else if (part == "..") {
        // Cuts off the last part. When full is already empty there is no slash and nothing to
        // erase, so ".." at the root stays at the root.
        const std::size_t slash = full.rfind('/');
        full.erase(slash == std::string::npos ? 0 : slash);
      } else {
        full.append("/").append(part);
      }
      i = j + 1;
    }
    // Paths such as "/" or "/a/.." leave no part at all and mean the root.
    if (full.empty()) full = "/";
    // Because the delimiter returns, "/tmp" and "/tmp/" have different full names;
    // FileQueryEqualNames therefore needs its second test for such a pair.
    if (delimiter != '\0' && full != "/") full.push_back(delimiter);
    // A length equal to FS_MAXPATH is refused too, since the terminating zero needs one more byte.
    if (full.size() >= FS_MAXPATH) {
      *rc = ERROR_FILENAME_EXCED_RANGE;
      return false;
    }
    *out = std::move(full);
    return true;
  } catch (...) {
    *rc = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
}

bool IsReadonlyAt(int dirFd, const char* name) {
  FSSTATUS st{};
  // A status that cannot be read counts as not read-only, so DeleteAt then decides by the errno
  // value alone.
  return FsQueryStatus(dirFd, name, TRUE, &st) == NO_ERROR && (st.attrFile & FILE_ATTR_READONLY);
}

// Whether a failed removal may succeed when tried again: only a busy file,
// an interrupted call or one that would block. A directory, a missing path
// or a refused permission stays as it is, and waiting ten seconds for it
// helps no caller.
bool MayClear(int err) {
  return err == EBUSY || err == ETXTBSY || err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

// FileDelete's procedure for a name inside dirFd; shown is the name for the
// log lines.
ULONG DeleteAt(int dirFd, const char* name, const char* shown) {
  ULONG rc = NO_ERROR;
  int err = 0;
  // Each round removes, then decides whether another try makes sense. rc and err keep the values
  // of the last failure for the closing log line and the result.
  for (int attempt = 1; attempt <= kDeleteTries; ++attempt) {
    if (FsUnlink(dirFd, name) == 0) return NO_ERROR;
    // Saved at once, because the existence and status queries below may overwrite errno.
    err = errno;
    rc = FsCodeFromErrno(err);
    // Three reasons to stop early: the name is gone, the file is read-only, or the error is not
    // one that passes with time.
    if (!FsExists(dirFd, name) || IsReadonlyAt(dirFd, name) || !MayClear(err)) break;
    QL_LOG(4, "FileDelete: can't remove file %.50s, try %d, rc=%d, err=%d (%s)", shown, attempt,
           static_cast<int>(rc), err, ErrText(err));
    // No wait after the last try, as nothing would follow it.
    if (attempt < kDeleteTries) FsSleep(kDeleteWaitMs);
  }
  // A file that is not there is what was asked for; only one that stays is
  // worth a line.
  if (FsExists(dirFd, name)) {
    QL_LOG(5, "FileDelete: can't remove file %.50s, rc=%d, err=%d (%s)", shown,
           static_cast<int>(rc), err, ErrText(err));
  }
  // A file that was missing from the start causes no log line, but the code of the failed unlink
  // is still returned. Callers that do not mind a missing file must allow for that code.
  return rc;
}

// Empties the directory depth first, then removes it by its name in parentFd. Entries are reached
// through dirFd, the open directory, and not through a joined path; shown serves the log lines
// only. Failures below do not stop the work, and the result tells only whether this directory
// itself was removed.
ULONG DeleteTreeAt(int parentFd, const char* name, const std::string& shown, int depth) {
  ULONG handle = 0;
  int dirFd = -1;
  ULONG rc = FsFindOpenAt(parentFd, name, &handle, &dirFd);
  // A top directory that does not exist is reported without a log line. Deeper down the name came
  // from a listing just read, so there the same code is logged.
  if (rc == ERROR_PATH_NOT_FOUND && depth == 0) return rc;
  // After a failed open the code still goes on to FsRemoveDir: an empty directory can be removed
  // even when it may not be read.
  if (rc != NO_ERROR) {
    QL_LOG(5, "FileDeleteDirectoryTree: DosFindFirst error; handle=%#x, rc=%d", handle,
           static_cast<int>(rc));
  } else {
    FSFINDENTRY entry{};
    for (;;) {
      rc = FsFindNext(handle, &entry);
      // The normal end of the listing. A real error also ends the loop, but with a log line, and
      // the removal below is tried in both cases.
      if (rc == ERROR_NO_MORE_FILES) break;
      if (rc != NO_ERROR) {
        QL_LOG(5, "FileDeleteDirectoryTree: DosFindNext error; handle=%#x, rc=%d", handle,
               static_cast<int>(rc));
        break;
      }
      std::string child;
      try {
        child = shown + "/" + entry.achName;
      } catch (...) {
        // The joined name is wanted for messages alone, so when memory is short the bare entry
        // name does and the deletion goes on.
        child = entry.achName;
      }
      // A link to a directory is not entered but removed as an entry by DeleteAt; what it points
      // to, perhaps outside the tree, keeps its contents.
      if ((entry.attrFile & FILE_ATTR_DIRECTORY) != 0 && !entry.bLink) {
        // The top directory has depth 0, so the deepest one entered has depth 511. A directory
        // skipped here keeps its parents from being empty, so their removal fails and the caller
        // sees an error.
        if (depth + 1 >= kMaxTreeDepth) {
          QL_LOG(5, "FileDeleteDirectoryTree: more than %d levels below '%.50s'", kMaxTreeDepth,
                 child.c_str());
          continue;
        }
        (void)DeleteTreeAt(dirFd, entry.achName, child, depth + 1);
      } else {
        // Read-only files need no attribute reset: the permissions of a file
        // do not keep it from being removed, and changing them would change
        // every other link of the same file, inside the tree or not.
        const ULONG drc = DeleteAt(dirFd, entry.achName, child.c_str());
        // Only logged: the remaining entries are still worth removing, and a file left behind
        // shows up when the directory is removed.
        if (drc != NO_ERROR) {
          QL_LOG(5, "FileDeleteDirectoryTree: error code %d deleting '%.50s'",
                 static_cast<int>(drc), child.c_str());
        }
      }
    }
    // Closed only after the last entry, since dirFd came with this handle and the recursive calls
    // work through it. The close has its own variable, and a failure here does not change the
    // result.
    const ULONG crc = FsFindClose(handle);
    if (crc != NO_ERROR) {
      QL_LOG(5, "FileDeleteDirectoryTree: DosFindClose error; handle=%#x, rc=%d", handle,
             static_cast<int>(crc));
    }
  }
  // Overwrites any code from the listing on purpose: what counts is whether the directory is gone.
  rc = FsRemoveDir(parentFd, name) == 0 ? NO_ERROR : FsCodeFromErrno(errno);
  if (rc != NO_ERROR) {
    QL_LOG(5, "FileDeleteDirectoryTree: DosDeleteDir error on %.50s, rc=%d", shown.c_str(),
           static_cast<int>(rc));
  }
  return rc;
}

// Whether a directory can hold long names: 1, 0 or -1 as FileQueryFileSystem.
// Only a test file that this call created is removed.
LONG ProbeNames(const std::string& directory) {
  // The order matters, because the index decides the answer. The first name has several full stops
  // and far more than eight characters; the second fits the short form of eight plus three.
  static const char* const kTests[] = {"This.is.just.to.test.long.file.names!", "TESTFAT.$$$"};
  // Creating the first name gives 1, only the second gives 0, neither gives -1. The last case says
  // nothing about names: the directory may be missing or closed to writing.
  for (int i = 0; i < 2; ++i) {
    std::string name;
    try {
      name = directory;
      // An empty directory gets no "/", which would turn the test name into one in the root.
      if (!name.empty() && name.back() != '/') name.push_back('/');
      name.append(kTests[i]);
    } catch (...) {
      return -1;
    }
    const int fd = FsOpen(name.c_str(), FILE_OPEN_WRONLY | FILE_OPEN_CREAT | FILE_OPEN_EXCL,
                          FILE_SHARE_DENYNONE, FILE_PERM_READ | FILE_PERM_WRITE);
    if (fd >= 0) {
      FsClose(fd);
      (void)FsUnlink(FS_CWD, name.c_str());
      return i == 0 ? 1 : 0;
    }
    // A test file that is already there proves as much as one created now, and it is left alone
    // because this call did not make it.
    if (errno == EEXIST) return i == 0 ? 1 : 0;
  }
  return -1;
}

// Copies a file name into a caller's buffer as the find functions report it.
ULONG ReportEntry(const FSFINDENTRY& entry, ULONG* nameSize, char* name, BOOL* isDirectory) {
  // Set before the name is looked at, so the answer holds even when no name is wanted or the
  // buffer is too small.
  if (isDirectory != nullptr) *isDirectory = (entry.attrFile & FILE_ATTR_DIRECTORY) ? TRUE : FALSE;
  if (name == nullptr || nameSize == nullptr) return NO_ERROR;
  const std::size_t len = std::strlen(entry.achName);
  // On entry *nameSize is the buffer size, on success the length used with its zero. "mail.txt"
  // needs 9 bytes; a buffer of 5 receives "mail" and a zero, ERROR_BUFFER_OVERFLOW is returned and
  // *nameSize stays 5. A size of 0 writes nothing.
  if (len + 1 > *nameSize) {
    if (*nameSize > 0) {
      std::memcpy(name, entry.achName, *nameSize - 1);
      name[*nameSize - 1] = '\0';
    }
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memcpy(name, entry.achName, len + 1);
  *nameSize = static_cast<ULONG>(len + 1);
  return NO_ERROR;
}

// What the open flags ask for, reduced to the four cases from which FileOpenShared picks its
// stream mode.
enum class Access { kNone, kRead, kWrite, kReadWrite };

Access AccessOf(ULONG flags) {
  // FILE_OPEN_RDWR wins over the other two. FILE_OPEN_RDONLY and FILE_OPEN_WRONLY given together
  // also mean both directions.
  if ((flags & FILE_OPEN_RDWR) != 0) return Access::kReadWrite;
  if ((flags & FILE_OPEN_WRONLY) != 0) {
    return (flags & FILE_OPEN_RDONLY) != 0 ? Access::kReadWrite : Access::kWrite;
  }
  if ((flags & FILE_OPEN_RDONLY) != 0) return Access::kRead;
  // Read access is a bit of its own here, so flags without any access bit can be told apart;
  // FileOpenShared refuses them.
  return Access::kNone;
}

// Makes a stream on fd and enters it into the table; FILEHANDLE_NONE (and fd
// closed) on failure.
FILEHANDLE AttachStream(int fd, const char* mode, const char* who) {
  // fd belongs to this function from here on. Until fdopen succeeds it must be closed by itself;
  // afterwards the stream owns it, and fclose closes both.
  std::FILE* f = fdopen(fd, mode);
  if (f == nullptr) {
    FsClose(fd);
    QL_LOG(5, "%s: fdopen failed", who);
    return FILEHANDLE_NONE;
  }
  const FILEHANDLE h = FsStreamAdd(f);
  if (h < 0) {
    std::fclose(f);
    QL_LOG(5, "%s: no room for another stream", who);
    // Set last, because fclose and the log call may change errno and callers look at it when they
    // get FILEHANDLE_NONE.
    errno = EMFILE;
    return FILEHANDLE_NONE;
  }
  return h;
}

// Common entry of the stream functions that log a bad handle. The stream stays in the table, so
// callers must not close the pointer they get; that is FileClose's task.
std::FILE* StreamOf(FILEHANDLE file, const char* who) {
  std::FILE* f = FsStreamGet(file);
  if (f == nullptr) {
    QL_LOG(4, "%s: invalid file handle %ld", who, static_cast<long>(file));
    errno = EBADF;
  }
  return f;
}

}  // namespace

// ---- Finding files --------------------------------------------------------------

ULONG FileFindFirst(const char* pattern, ULONG* handle, ULONG attributes, ULONG* nameSize,
                    char* name, BOOL* isDirectory) noexcept {
  if (pattern == nullptr) {
    QL_LOG(4, "FileFindFirst: pattern missing, rc=%d", static_cast<int>(ERROR_PATH_NOT_FOUND));
    return ERROR_PATH_NOT_FOUND;
  }
  if (handle == nullptr) {
    QL_LOG(4, "FileFindFirst: search handle missing, rc=%d",
           static_cast<int>(ERROR_INVALID_HANDLE));
    return ERROR_INVALID_HANDLE;
  }
  FSFINDENTRY entry{};
  const ULONG rc = FsFindFirst(pattern, attributes, handle, &entry);
  if (rc != NO_ERROR) {
    // A search without a match is an ordinary result and gets level 3, while real errors get level
    // 4.
    QL_LOG(rc == ERROR_NO_MORE_FILES ? 3 : 4, "FileFindFirst: '%.50s' rc=%d", pattern,
           static_cast<int>(rc));
    return rc;
  }
  // The search is open by now. Even if the name does not fit and ERROR_BUFFER_OVERFLOW comes back,
  // the caller has a handle to end with FileFindClose.
  return ReportEntry(entry, nameSize, name, isDirectory);
}

// *nameSize must be set to the buffer size again before each call, as a success replaces it with
// the length of the name. After "a.txt" it is 6, and "letter.txt", which needs 11, would be
// reported as too long for a buffer of any real size.
ULONG FileFindNext(ULONG handle, ULONG* nameSize, char* name, BOOL* isDirectory) noexcept {
  FSFINDENTRY entry{};
  const ULONG rc = FsFindNext(handle, &entry);
  if (rc != NO_ERROR) {
    // Reaching the end of the list is how every full search finishes, so it is returned without a
    // log line.
    if (rc != ERROR_NO_MORE_FILES) {
      QL_LOG(4, "FileFindNext: handle=%#x, rc=%d", handle, static_cast<int>(rc));
    }
    return rc;
  }
  return ReportEntry(entry, nameSize, name, isDirectory);
}

ULONG FileFindClose(ULONG handle) noexcept {
  const ULONG rc = FsFindClose(handle);
  if (rc != NO_ERROR) QL_LOG(4, "FileFindClose: handle=%#x, rc=%d", handle, static_cast<int>(rc));
  return rc;
}

// ---- Attributes and information ----------------------------------------------

BOOL FileQueryExist(const char* path) noexcept { return FsExists(FS_CWD, path); }

// The level decides what buffer receives: a FILEINFO for FILE_INFO_STANDARD, a zero-terminated
// string for FILE_INFO_FULLNAME. Only the first asks about the file itself; the full name is
// worked out as text, so the file need not exist.
ULONG FileQueryPathInfo(const char* path, ULONG level, void* buffer, ULONG size) noexcept {
  if (path == nullptr || buffer == nullptr) {
    QL_LOG(4, "FileQueryPathInfo: path or buffer missing, rc=%d",
           static_cast<int>(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  ULONG rc = NO_ERROR;
  if (level == FILE_INFO_STANDARD) {
    if (size < sizeof(FILEINFO)) {
      rc = ERROR_BUFFER_OVERFLOW;
    } else {
      rc = FsQueryStatus(FS_CWD, path, FALSE, static_cast<FILEINFO*>(buffer));
    }
  } else if (level == FILE_INFO_FULLNAME) {
    std::string full;
    if (FullName(path, &full, &rc)) {
      // The zero counts as well. If the name does not fit, nothing is written, and the size that
      // would be needed is not reported.
      if (full.size() + 1 > size) {
        rc = ERROR_BUFFER_OVERFLOW;
      } else {
        std::memcpy(buffer, full.c_str(), full.size() + 1);
      }
    }
  } else {
    rc = ERROR_INVALID_LEVEL;
  }
  if (rc != NO_ERROR) {
    QL_LOG(4, "FileQueryPathInfo: '%.50s' level %u, rc=%d", path, level, static_cast<int>(rc));
  }
  return rc;
}

ULONG FileSetPathInfo(const char* path, ULONG level, const void* buffer, ULONG size,
                      ULONG /*options*/) noexcept {
  if (path == nullptr || buffer == nullptr) {
    QL_LOG(4, "FileSetPathInfo: path or buffer missing, rc=%d",
           static_cast<int>(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  ULONG rc = NO_ERROR;
  if (level != FILE_INFO_STANDARD) {
    rc = ERROR_INVALID_LEVEL;
  } else if (size < sizeof(FILEINFO)) {
    rc = ERROR_BUFFER_OVERFLOW;
  } else {
    // Only the two times and the read-only bit are taken from the caller's FILEINFO; its other
    // fields have no effect.
    const auto* info = static_cast<const FILEINFO*>(buffer);
    // Times first, then the attribute. If the times fail, the attribute is not touched; if the
    // attribute fails, the new times remain.
    rc = FsSetTimes(path, info->llModified, info->llAccessed);
    if (rc == NO_ERROR)
      rc = FsSetReadonly(path, (info->attrFile & FILE_ATTR_READONLY) ? TRUE : FALSE);
  }
  if (rc != NO_ERROR) {
    QL_LOG(4, "FileSetPathInfo: '%.50s' level %u, rc=%d", path, level, static_cast<int>(rc));
  }
  return rc;
}

// FALSE also covers a NULL path and a file whose status cannot be read, so it does not prove that
// the file exists or can be written.
BOOL FileQueryReadonly(const char* path) noexcept {
  if (path == nullptr) return FALSE;
  FSSTATUS st{};
  return FsQueryStatus(FS_CWD, path, FALSE, &st) == NO_ERROR && (st.attrFile & FILE_ATTR_READONLY)
             ? TRUE
             : FALSE;
}

ULONG FileSetReadonly(const char* path, BOOL readonly) noexcept {
  if (path == nullptr) {
    QL_LOG(4, "FileSetReadonly: NULL name, rc=%d", static_cast<int>(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  const ULONG rc = FsSetReadonly(path, readonly);
  if (rc != NO_ERROR) QL_LOG(4, "FileSetReadonly: '%.50s' rc=%d", path, static_cast<int>(rc));
  return rc;
}

// Failures come back as FILE_ERR_ values, with the system's code only in the log, and *size is
// then left as it was.
ULONG FileQuerySize(const char* path, ULONG* size) noexcept {
  if (path == nullptr || size == nullptr) {
    QL_LOG(5, "FileQuerySize: argument missing");
    return FILE_ERR_MISSING_ARG;
  }
  FSSTATUS st{};
  const ULONG rc = FsQueryStatus(FS_CWD, path, FALSE, &st);
  if (rc != NO_ERROR) {
    QL_LOG(4, "FileQuerySize: '%.50s' rc=%d", path, static_cast<int>(rc));
    return FILE_ERR_SIZE;
  }
  // 4294967295 bytes is the largest size that can be returned. One byte more would become 0 in the
  // conversion below, so it is refused.
  if (st.ullSize > 0xFFFFFFFFULL) {
    QL_LOG(5, "FileQuerySize: '%.50s' is larger than 4 GB", path);
    return FILE_ERR_SIZE;
  }
  *size = static_cast<ULONG>(st.ullSize);
  return NO_ERROR;
}

// The drive letter plays no part: the current directory is probed by creating a test file there.
// Without the right to write in it the answer is -1.
LONG FileQueryFileSystem(char /*drive*/) noexcept {
  const LONG result = ProbeNames(".");
  if (result < 0) QL_LOG(4, "FileQueryFileSystem: no file can be created in the current directory");
  return result;
}

ULONG FileTestPath(const char* path) noexcept {
  if (path == nullptr) {
    QL_LOG(4, "FileTestPath: NULL name, rc=%d", static_cast<int>(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  FSSTATUS st{};
  const ULONG rc = FsQueryStatus(FS_CWD, path, FALSE, &st);
  if (rc != NO_ERROR) {
    QL_LOG(3, "FileTestPath: '%.50s' rc=%d", path, static_cast<int>(rc));
    return rc;
  }
  // The value 0 means a directory and 1 anything else that exists; a failed query has already
  // returned its own code above.
  return (st.attrFile & FILE_ATTR_DIRECTORY) != 0 ? 0 : 1;
}

BOOL FileQueryEqualNames(const char* name1, const char* name2) noexcept {
  if (name1 == nullptr || name2 == nullptr) {
    QL_LOG(5, "FileQueryEqualNames: NULL filename; name1=%.50s, name2=%.50s",
           name1 != nullptr ? name1 : "(null)", name2 != nullptr ? name2 : "(null)");
    return FALSE;
  }
  // Both names pass through the same steps, and the index supplies the "file1" or "file2" of the
  // log line.
  const char* names[2] = {name1, name2};
  std::string full[2];
  for (int i = 0; i < 2; ++i) {
    // "<none>" is how callers write "no file"; it names nothing.
    const bool none = strcasecmp(names[i], "<none>") == 0;
    ULONG rc = ERROR_FILE_NOT_FOUND;
    if (none || !FullName(names[i], &full[i], &rc)) {
      if (names[i][0] != '\0' && !none) {
        QL_LOG(5, "FileQueryEqualNames: DosQueryPathInfo rc=%d for file%d='%.50s'",
               static_cast<int>(rc), i + 1, names[i]);
      }
      return FALSE;
    }
  }
  // The comparison as text needs no file: "a/../b.txt" and "b.txt" are equal even if neither
  // exists.
  if (full[0] == full[1]) return TRUE;
  // Two names of one file: links, or a file system that ignores case.
  return FsSameFile(full[0].c_str(), full[1].c_str());
}

// Looks only at the directory that directly holds the file. With TMP set to "/tmp", "/tmp/a" is a
// temporary file and "/tmp/x/a" is not.
BOOL FileIsTempFile(const char* path) noexcept {
  const char* tmp = TempDirectory();
  if (tmp == nullptr || path == nullptr) return FALSE;
  MemPtr<char> dir(FileGetPathName(path));
  // FileGetPathName returns the whole path when it holds no separator, so an unchanged string
  // means that there is no directory to compare.
  if (!dir || std::strcmp(dir.get(), path) == 0) return FALSE;  // no directory part
  return FileQueryEqualNames(dir.get(), tmp);
}

char* FileQueryCurrentPath(char* buffer) noexcept {
  if (buffer == nullptr) {
    QL_LOG(4, "FileQueryCurrentPath: buffer missing");
    return nullptr;
  }
  // There is no size argument: the caller's buffer must have room for FILE_CURRENT_PATH_SIZE
  // bytes.
  if (!FsQueryCurrentDir(buffer, FILE_CURRENT_PATH_SIZE)) {
    const int err = errno;
    // On failure the caller still gets its buffer back, holding an empty string. NULL comes only
    // from a NULL buffer, so callers have to test the first character.
    buffer[0] = '\0';
    QL_LOG(5, "FileQueryCurrentPath: no current directory within %u bytes, err=%d (%s)",
           FILE_CURRENT_PATH_SIZE, err, ErrText(err));
  }
  return buffer;
}

// ---- Names ----------------------------------------------------------------

char* FileMakeTempName(const char* directory, const char* extension) noexcept {
  // The extension is appended as it is; a "/" in it would move the name into another directory.
  if (extension != nullptr && std::strchr(extension, '/') != nullptr) {
    QL_LOG(5, "FileMakeTempName: extension '%.50s' holds a path", extension);
    return nullptr;
  }
  const char* dir = directory;
  // Only NULL selects the temporary directory. An empty string stays empty and gives a name
  // relative to the current directory, as does NULL when neither variable is set.
  if (dir == nullptr) dir = TempDirectory();
  if (dir == nullptr) dir = "";
  const char* ext = extension != nullptr && extension[0] != '\0' ? extension : "TMP";
  try {
    std::string name(dir);
    // Drops one ";" at the end, so that a directory written like an entry of a list, "/tmp;",
    // works as well.
    if (!name.empty() && name.back() == ';') name.pop_back();
    if (!name.empty() && name.back() != '/') name.push_back('/');
    // The 10 stands for eight characters of stamp, the full stop and the terminating zero.
    if (name.size() + 10 + std::strlen(ext) >= FS_MAXPATH) {
      QL_LOG(4, "FileMakeTempName: out of tmp file space");
      return nullptr;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    localtime_r(&tv.tv_sec, &tm);
    char stamp[16];
    // Minutes, seconds and hundredths of a second, two digits each: 12 min 5 s and 340000
    // microseconds give "QX120534". The hour is not in it, so a stamp can come back an hour later,
    // and the loop below looks for a free variant.
    std::snprintf(stamp, sizeof stamp, "QX%2.2d%2.2d%2.2d", tm.tm_min, tm.tm_sec,
                  static_cast<int>(tv.tv_usec / 10000));
    name.append(stamp);
    const std::size_t changing = name.size() - 1;  // the character before the full stop
    name.append(".").append(ext);
    // Only the last character of the stamp changes: "QX120534" is followed by "QX12053A",
    // "QX12053B" and so on to "QX12053Z". With the first name that makes 27 candidates; when "Z"
    // is taken as well, tried is 26 and the search gives up.
    for (int tried = 0; FsExists(FS_CWD, name.c_str()); ++tried) {
      if (tried == 26) {
        QL_LOG(4, "FileMakeTempName: no free name like '%.50s'", name.c_str());
        return nullptr;
      }
      char& c = name[changing];
      c = (c >= 'A' && c <= 'Y') ? static_cast<char>(c + 1) : 'A';
    }
    // No file is created; the caller receives an allocated string.
    char* result = Dup(name);
    if (result == nullptr) QL_LOG(5, "FileMakeTempName: out of memory");
    return result;
  } catch (...) {
    QL_LOG(5, "FileMakeTempName: out of memory");
    return nullptr;
  }
}

char* FileMakeUniqueName(const char* directory, const char* wanted, const char* extension,
                         BOOL shortNames) noexcept {
  const bool hasExt = extension != nullptr && extension[0] != '\0';
  // Besides a path, an extension that fills the whole entry name is refused. This keeps the
  // unsigned subtraction from kMaxEntryName further down from going below zero.
  if (hasExt &&
      (std::strchr(extension, '/') != nullptr || std::strlen(extension) >= kMaxEntryName)) {
    QL_LOG(5, "FileMakeUniqueName: extension '%.50s' is not usable", extension);
    return nullptr;
  }
  try {
    std::string dir;
    if (directory != nullptr && directory[0] != '\0') {
      dir = directory;
    } else {
      char cwd[FS_MAXPATH];
      if (!FsQueryCurrentDir(cwd, sizeof cwd)) {
        const int err = errno;
        QL_LOG(5, "FileMakeUniqueName: no current directory, err=%d (%s)", err, ErrText(err));
        return nullptr;
      }
      dir = cwd;
    }
    // The final "/" comes off for the probe and is added again afterwards, whatever form the
    // caller used. A lone "/" is kept.
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    bool shortOnly = shortNames != FALSE;
    // Only a directory known to hold short names alone forces them: one that
    // does not exist yet (or cannot be probed) keeps the long names asked for.
    if (!shortOnly && ProbeNames(dir) == 0) shortOnly = true;
    if (dir.back() != '/') dir.push_back('/');

    std::string name;
    if (wanted != nullptr) {
      for (const char* p = wanted; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // Only letters and digits survive. From "Re: Offer 7/2024" the long form is
        // "ReOffer72024", the short one "REOFFER7". The conversion to unsigned char above is
        // required, since isalnum is undefined for negative values.
        if (!std::isalnum(c)) continue;
        if (shortOnly && name.size() == 8) break;
        name.push_back(shortOnly ? static_cast<char>(std::toupper(c)) : static_cast<char>(c));
      }
    }
    // Nothing usable was wanted: NULL, an empty string or punctuation only. A name made from the
    // time takes its place.
    if (name.empty()) return FileMakeTempName(dir.c_str(), extension);

    const std::size_t extPart = hasExt ? std::strlen(extension) + 1 : 0;
    // The base name gives way, so the extension and its full stop stay whole.
    if (name.size() + extPart > kMaxEntryName) name.resize(kMaxEntryName - extPart);
    const std::string suffix = hasExt ? std::string(".") + extension : std::string();
    std::string candidate = dir + name + suffix;
    // The counter overwrites the end of the name, so its length stays the same: "LETTER", "LETTE0"
    // to "LETTE9", then "LETT10". A name no longer than the number is replaced by it: "AB", "A0"
    // to "A9", then "10". The highest number used is 99999, five digits, so a short name never
    // grows beyond eight characters.
    for (ULONG counter = 0; FsExists(FS_CWD, candidate.c_str()); ++counter) {
      if (counter == kMaxUniqueTries) {
        QL_LOG(5, "FileMakeUniqueName: no free name like '%.50s'", candidate.c_str());
        return nullptr;
      }
      const std::string digits = std::to_string(counter);
      const std::string part = digits.size() >= name.size()
                                   ? digits
                                   : name.substr(0, name.size() - digits.size()) + digits;
      candidate = dir + part + suffix;
    }
    // Tested after the search, because a number longer than the name can still lengthen the
    // candidate.
    if (candidate.size() >= FS_MAXPATH) {
      QL_LOG(5, "FileMakeUniqueName: name too long in '%.50s'", dir.c_str());
      return nullptr;
    }
    char* result = Dup(candidate);
    if (result == nullptr) QL_LOG(5, "FileMakeUniqueName: out of memory");
    return result;
  } catch (...) {
    QL_LOG(5, "FileMakeUniqueName: out of memory");
    return nullptr;
  }
}

// The result is an allocated string that belongs to the caller. The file need not exist, as
// FullName works on the text.
char* FileGetFullName(const char* path) noexcept {
  if (path == nullptr) return nullptr;
  std::string full;
  ULONG rc = NO_ERROR;
  if (!FullName(path, &full, &rc)) {
    QL_LOG(5, "FileGetFullName: DosQueryPathInfo rc=%d", static_cast<int>(rc));
    return nullptr;
  }
  char* result = Dup(full);
  if (result == nullptr) QL_LOG(5, "FileGetFullName: out of memory");
  return result;
}

// For NULL the result is an empty literal and not NULL, unlike FileQueryExtension, so it can be
// printed or compared without a test but must not be released.
const char* FileQueryBaseName(const char* path) noexcept {
  if (path == nullptr) {
    QL_LOG(5, "FileQueryBaseName: NULL name");
    return "";
  }
  return CStrBaseName(path);
}

char* FileGetPathName(const char* path) noexcept {
  if (path == nullptr) return nullptr;
  const char* sep = LastSep(path);
  // "/var/mail/a.txt" gives "/var/mail" and "/a.txt" an empty string. A path without a separator
  // is copied whole, which FileIsTempFile relies on to recognize it.
  const std::size_t n = sep != nullptr ? static_cast<std::size_t>(sep - path) : std::strlen(path);
  auto* result = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(n + 1)));
  if (result == nullptr) {
    QL_LOG(5, "FileGetPathName: out of memory");
    return nullptr;
  }
  std::memcpy(result, path, n);
  result[n] = '\0';
  return result;
}

char* FileGetNameWithoutExt(const char* path) noexcept {
  if (path == nullptr) return nullptr;
  const char* dot = std::strrchr(path, '.');
  // The directory part is kept and only the last extension goes: "/home/archive.tar.gz" becomes
  // "/home/archive.tar".
  const std::size_t n = dot != nullptr ? static_cast<std::size_t>(dot - path) : std::strlen(path);
  auto* result = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(n + 1)));
  if (result == nullptr) {
    QL_LOG(5, "FileGetNameWithoutExt: out of memory");
    return nullptr;
  }
  std::memcpy(result, path, n);
  result[n] = '\0';
  return result;
}

const char* FileQueryExtension(const char* path) noexcept {
  if (path == nullptr) return nullptr;
  const char* dot = std::strrchr(path, '.');
  // Points into the caller's string and lives no longer than it. "name." gives an empty string, a
  // path without a full stop gives NULL.
  return dot != nullptr ? dot + 1 : nullptr;
}

const char* FileTruncateTrailingDelimiter(const char* path) noexcept { return path; }

char* FileGetExePath() noexcept {
  char path[FS_MAXPATH];
  // First choice is the directory of the running program. If its path cannot be found or has no
  // "/", the directory of the library is used; running out of memory ends the function without
  // that second attempt.
  if (FsQueryProgramPath(path, sizeof path)) {
    char* slash = std::strrchr(path, '/');
    if (slash != nullptr) {
      // Cuts at the last "/" but keeps it when it is the first character: "/usr/bin/prog" becomes
      // "/usr/bin", and "/prog" becomes "/" and not an empty string.
      slash[slash == path ? 1 : 0] = '\0';
      char* result = MemStrDupMem(__FILE__, __LINE__, path);
      if (result == nullptr) QL_LOG(5, "FileGetExePath: out of memory");
      return result;
    }
  }
  QL_LOG(4, "FileGetExePath: DosGetInfoBlocks Method failed, trying to search along EXE path!");
  const ULONG rc = FsQueryLibraryPath(path, sizeof path);
  if (rc == ERROR_FILE_NOT_FOUND) {
    QL_LOG(5, "FileGetExePath: DosQueryModuleHandle for QLBASE.DLL failed rc=%d",
           static_cast<int>(rc));
    return nullptr;
  }
  // path is searched only after a successful query. A failed query and a path without "/" both
  // leave slash NULL and share the message below.
  char* slash = rc == NO_ERROR ? std::strrchr(path, '/') : nullptr;
  if (slash == nullptr) {
    QL_LOG(5, "FileGetExePath: DosQueryModuleName for QLBASE.DLL failed rc=%d",
           static_cast<int>(rc));
    return nullptr;
  }
  slash[slash == path ? 1 : 0] = '\0';
  char* result = MemStrDupMem(__FILE__, __LINE__, path);
  if (result == nullptr) QL_LOG(5, "FileGetExePath: out of memory");
  return result;
}

char* FileSearchFile(const char* name, ULONG kind) noexcept {
  if (name == nullptr) return nullptr;
  if (name[0] == '\0') {
    QL_LOG(4, "FileSearchFile: empty name");
    return nullptr;
  }
  // A file, not a directory, reached through the name as it is.
  auto isFile = [](const std::string& candidate) {
    FSSTATUS st{};
    return candidate.size() < FS_MAXPATH &&
           FsQueryStatus(FS_CWD, candidate.c_str(), FALSE, &st) == NO_ERROR &&
           (st.attrFile & FILE_ATTR_DIRECTORY) == 0;
  };
  try {
    std::string found;
    // An absolute name is tested as it stands; the program directory and the variables are for
    // relative names only.
    if (name[0] == '/') {
      if (isFile(name)) found = name;
    } else {
      auto inDirectory = [&](const std::string& dir) {
        // An empty element of a list, as in "/a::/b", is skipped and does not mean the current
        // directory.
        if (dir.empty()) return false;
        std::string candidate = dir;
        if (candidate.back() != '/') candidate.push_back('/');
        candidate.append(name);
        if (!isFile(candidate)) return false;
        found = std::move(candidate);
        return true;
      };
      // The order decides which of several files of one name wins: first the name relative to the
      // current directory, then the program's directory, then the variables for the kind.
      bool done = isFile(name);
      if (done) found = name;
      if (!done) {
        MemPtr<char> exe(FileGetExePath());
        done = exe && inDirectory(exe.get());
      }
      // The row is chosen by kind, and its variables are searched from left to right; nullptr ends
      // a row early. Rows 2 and 3 are alike.
      static const char* const kLists[][4] = {
          {"PATH", nullptr, nullptr, nullptr},    {"LIBPATH", nullptr, nullptr, nullptr},
          {"HELP", "BOOKSHELF", "PATH", "DPATH"}, {"HELP", "BOOKSHELF", "PATH", "DPATH"},
          {"DPATH", "PATH", nullptr, nullptr},
      };
      // A kind beyond the table is no error: the search then ends after the program's directory.
      if (!done && kind < sizeof kLists / sizeof kLists[0]) {
        for (const char* variable : kLists[kind]) {
          if (done || variable == nullptr) break;
          const char* value = std::getenv(variable);
          if (value == nullptr) continue;
          // Directories that cannot be reached are skipped, as the network
          // drives of old were.
          const std::string list(value);
          std::size_t i = 0;
          // Splits at ":". For "/a:/b" i goes from 0 to 3 and then to 6, past the size of 5, which
          // ends the loop; a hit ends it sooner.
          while (!done && i <= list.size()) {
            std::size_t j = list.find(':', i);
            if (j == std::string::npos) j = list.size();
            done = inDirectory(list.substr(i, j - i));
            i = j + 1;
          }
        }
      }
    }
    if (found.empty()) {
      QL_LOG(3, "FileSearchFile: '%.50s' not found (kind %u)", name, kind);
      return nullptr;
    }
    // A relative hit is made absolute, so the result stays valid when the current directory
    // changes. The caller owns the string.
    return FileGetFullName(found.c_str());
  } catch (...) {
    QL_LOG(5, "FileSearchFile: out of memory");
    return nullptr;
  }
}

// ---- Changing the file system ------------------------------------------------

ULONG FileMakePath(const char* directory) noexcept {
  if (directory == nullptr) {
    QL_LOG(4, "FileMakePath: NULL name, rc=%d", static_cast<int>(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  // The second character is read only when the first is a backslash, so an empty string is not
  // read past its end.
  if (directory[0] == '\\' && directory[1] == '\\') {
    QL_LOG(4, "FileMakePath: network path '%.50s' not supported", directory);
    return ERROR_FILE_NOT_FOUND;
  }
  try {
    std::string dir(directory);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    FSSTATUS st{};
    // An existing directory is a success, so callers need not test before they call.
    if (FsQueryStatus(FS_CWD, dir.c_str(), FALSE, &st) == NO_ERROR &&
        (st.attrFile & FILE_ATTR_DIRECTORY) != 0) {
      return NO_ERROR;
    }
    const std::size_t slash = dir.rfind('/');
    // Missing parents are made first by recursion: for "/a/b/c" the calls go down to "/a", then
    // "/a", "/a/b" and "/a/b/c" are created in that order. A name without "/" or directly below
    // the root has no parent to make and ends the recursion.
    if (slash != std::string::npos && slash != 0) {
      const std::string parent = dir.substr(0, slash);
      if (FsQueryStatus(FS_CWD, parent.c_str(), FALSE, &st) != NO_ERROR ||
          (st.attrFile & FILE_ATTR_DIRECTORY) == 0) {
        (void)FileMakePath(parent.c_str());
      }
    }
    // The result for the parent was ignored above: if it could not be made, this call fails too
    // and supplies the code for the caller.
    if (FsMakeDir(dir.c_str()) == 0) return NO_ERROR;
    const int err = errno;
    // Made by somebody else in the meantime is as good.
    if (err == EEXIST && FsQueryStatus(FS_CWD, dir.c_str(), FALSE, &st) == NO_ERROR &&
        (st.attrFile & FILE_ATTR_DIRECTORY) != 0) {
      return NO_ERROR;
    }
    const ULONG rc = FsCodeForPath(err, dir.c_str());
    QL_LOG(4, "FileMakePath: can't create %.50s, rc=%d, err=%d (%s)", dir.c_str(),
           static_cast<int>(rc), err, ErrText(err));
    return rc;
  } catch (...) {
    QL_LOG(5, "FileMakePath: out of memory");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// May block for about ten seconds while a file is busy, see DeleteAt. The path serves both as the
// name relative to the current directory and as the text for the log.
ULONG FileDelete(const char* path) noexcept {
  if (path == nullptr) {
    QL_LOG(5, "FileDelete: can't remove file %.50s, rc=%d, err=%d (%s)", "(null)", 1, EINVAL,
           ErrText(EINVAL));
    return 1;
  }
  return DeleteAt(FS_CWD, path, path);
}

ULONG FileDeleteDirectoryTree(const char* directory) noexcept {
  if (directory == nullptr) {
    QL_LOG(4, "FileDeleteDirectoryTree: NULL name");
    return 1;
  }
  try {
    // A final "/" would make the system follow a symbolic link of that name.
    std::string dir(directory);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The result speaks of the top directory only; what happened to single entries is found in the
    // log.
    return DeleteTreeAt(FS_CWD, dir.c_str(), dir, 0);
  } catch (...) {
    QL_LOG(5, "FileDeleteDirectoryTree: out of memory");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

ULONG FileRename(const char* oldName, const char* newName, ULONG /*ignored*/) noexcept {
  if (oldName == nullptr || newName == nullptr) {
    QL_LOG(4, "FileRename: can't rename file %.50s, to %.50s, rc=%d, err=%d (%s)",
           oldName != nullptr ? oldName : "(null)", newName != nullptr ? newName : "(null)", 1,
           EINVAL, ErrText(EINVAL));
    return 1;
  }
  // There is no copy step here: a rename that the system refuses is an error, while FileMove then
  // goes on to copy.
  if (FsRename(oldName, newName, TRUE) == 0) return NO_ERROR;
  const int err = errno;
  const ULONG rc = FsCodeForPath(err, oldName);
  QL_LOG(4, "FileRename: can't rename file %.50s, to %.50s, rc=%d, err=%d (%s)", oldName, newName,
         static_cast<int>(rc), err, ErrText(err));
  return rc;
}

ULONG FileMove(const char* oldName, const char* newName, ULONG /*ignored*/) noexcept {
  if (oldName == nullptr || newName == nullptr) {
    QL_LOG(4, "FileMove: can't move file %.50s, to %.50s, rc=%d, err=%d (%s)",
           oldName != nullptr ? oldName : "(null)", newName != nullptr ? newName : "(null)", 1,
           EINVAL, ErrText(EINVAL));
    return 1;
  }
  // A rename is tried first because it moves no data. The copy below is the way out when the
  // rename fails, for example between two file systems.
  if (WithMoreHandles([&] { return FsRename(oldName, newName, TRUE); }, false) == 0) {
    return NO_ERROR;
  }
  // Moving a file onto itself would copy it over itself and then delete it.
  if (FsSameFile(oldName, newName)) return NO_ERROR;
  // The original is deleted only after a complete copy. If that deletion fails, FileDelete logs
  // it, and the move still counts as done, with both files present.
  if (WithMoreHandles([&] { return FsCopyFile(oldName, newName); }, false) == 0) {
    (void)FileDelete(oldName);
    return NO_ERROR;
  }
  const int err = errno;
  const ULONG rc = FsCodeForPath(err, oldName);
  QL_LOG(4, "FileMove: can't move file %.50s, to %.50s, rc=%d, err=%d (%s)", oldName, newName,
         static_cast<int>(rc), err, ErrText(err));
  return rc;
}

ULONG FileCopy(const char* oldName, const char* newName, ULONG /*ignored*/) noexcept {
  if (oldName == nullptr || newName == nullptr) {
    QL_LOG(4, "FileCopy: can't copy file %.50s, to %.50s, rc=%d, err=%d (%s)",
           oldName != nullptr ? oldName : "(null)", newName != nullptr ? newName : "(null)", 1,
           EINVAL, ErrText(EINVAL));
    return 1;
  }
  // The copy needs file handles of its own, hence the second chance after EMFILE or ENFILE.
  if (WithMoreHandles([&] { return FsCopyFile(oldName, newName); }, false) == 0) return NO_ERROR;
  const int err = errno;
  const ULONG rc = FsCodeForPath(err, oldName);
  QL_LOG(4, "FileCopy: can't copy file %.50s, to %.50s, rc=%d, err=%d (%s)", oldName, newName,
         static_cast<int>(rc), err, ErrText(err));
  return rc;
}

// ---- Whole files --------------------------------------------------------------

ULONG FileLoadIntoMemory(const char* path, void** buffer, ULONG* length) noexcept {
  if (path == nullptr || buffer == nullptr || length == nullptr) {
    QL_LOG(5, "FileLoadIntoMemory: argument missing");
    return FILE_ERR_MISSING_ARG;
  }
  const int fd = WithMoreHandles(
      [&] {
        return FsOpen(path, FILE_OPEN_RDONLY | FILE_OPEN_NOWAIT | FILE_OPEN_SEQUENTIAL,
                      FILE_SHARE_DENYNONE, 0);
      },
      false);
  if (fd < 0) {
    const int err = errno;
    QL_LOG(4, "FileLoadIntoMemory: Open error %d (%s)", err, ErrText(err));
    return FILE_ERR_OPEN;
  }
  std::uint64_t size = 0;
  ULONG rc = FsQueryOpenSize(fd, &size);
  // The limit leaves room for the extra zero byte: size + 1 must still fit into a ULONG.
  if (rc != NO_ERROR || size >= 0xFFFFFFFFULL) {
    FsClose(fd);
    QL_LOG(5, "FileLoadIntoMemory: no usable size for '%.50s', rc=%d", path, static_cast<int>(rc));
    return FILE_ERR_SIZE;
  }
  FsSetBlocking(fd);
  // Two ways to call: with *buffer NULL the memory is allocated here and passes to the caller;
  // otherwise *length says how much data the caller's buffer takes, and it must have one byte more
  // for the zero.
  const bool allocated = *buffer == nullptr;
  std::uint64_t want = size;
  if (allocated) {
    *buffer = MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(size + 1));
    if (*buffer == nullptr) {
      FsClose(fd);
      QL_LOG(5, "FileLoadIntoMemory: no memory for %lu bytes of '%.50s'",
             static_cast<unsigned long>(size + 1), path);
      return FILE_ERR_NO_MEMORY;
    }
  } else if (*length < want) {
    // A file longer than the caller's buffer is cut without an error: with *length 100 and 250
    // bytes in the file, the first 100 are loaded and the result is NO_ERROR.
    want = *length;
  }
  std::uint64_t got = 0;
  rc = FsReadAll(fd, *buffer, want, &got);
  // got is what was really read and never more than want. The zero lets text be used as a string;
  // it is not counted in *length.
  static_cast<char*>(*buffer)[got] = '\0';
  FsClose(fd);
  if (rc != NO_ERROR) {
    QL_LOG(5, "FileLoadIntoMemory: read error on '%.50s', rc=%d", path, static_cast<int>(rc));
    // Only memory allocated here is released again. A buffer of the caller stays with the caller,
    // even if part of it has been overwritten.
    if (allocated) {
      MemFreeMem(__FILE__, __LINE__, *buffer);
      *buffer = nullptr;
    }
    *length = 0;
    return rc;
  }
  *length = static_cast<ULONG>(got);
  return NO_ERROR;
}

ULONG FileWriteMemoryToFile(const char* path, const void* buffer, ULONG length,
                            BOOL replace) noexcept {
  if (path == nullptr || (buffer == nullptr && length != 0)) {
    QL_LOG(5, "FileWriteMemoryToFile: argument missing");
    return FILE_ERR_MISSING_ARG;
  }
  // Writing nothing to a file that does not exist creates none and counts as success. If the file
  // exists, the call goes on, and with replace it is emptied.
  if (length == 0 && !FsExists(FS_CWD, path)) return NO_ERROR;
  // Without replace, FILE_OPEN_EXCL makes the open fail on an existing file, so its contents
  // cannot be overwritten.
  const ULONG flags = FILE_OPEN_WRONLY | FILE_OPEN_CREAT | FILE_OPEN_NOWAIT | FILE_OPEN_SEQUENTIAL |
                      (replace ? FILE_OPEN_TRUNC : FILE_OPEN_EXCL);
  const int fd = WithMoreHandles(
      [&] { return FsOpen(path, flags, FILE_SHARE_DENYRW, FILE_PERM_READ | FILE_PERM_WRITE); },
      false);
  if (fd < 0) {
    const int err = errno;
    QL_LOG(4, "FileWriteMemoryToFile: Open error %d (%s) for '%.50s'", err, ErrText(err), path);
    return FILE_ERR_OPEN;
  }
  FsSetBlocking(fd);
  ULONG rc = FsWriteAll(fd, buffer, length);
  // Some write errors show up only at the close, so its result counts too, but it does not hide an
  // earlier write error. The close stands first in the condition and thus runs in every case.
  if (FsClose(fd) != 0 && rc == NO_ERROR) rc = FsCodeFromErrno(errno);
  if (rc != NO_ERROR) {
    QL_LOG(5, "FileWriteMemoryToFile: write error on '%.50s', rc=%d", path, static_cast<int>(rc));
  }
  return rc;
}

// ---- Streams ----------------------------------------------------------------

FILEHANDLE FileOpen(const char* path, const char* mode) noexcept {
  if (path == nullptr || mode == nullptr) {
    QL_LOG(4, "FileOpen: name or mode missing");
    return FILEHANDLE_NONE;
  }
  ULONG flags = 0;
  bool plus = false, exclusive = false, valid = true;
  // The letters after the first may come in any order, so "rb+" and "r+b" are the same. "b" and
  // "t" are accepted without effect; any other letter ends the scan as invalid.
  for (const char* m = mode + 1; *m != '\0' && valid; ++m) {
    if (*m == '+') {
      plus = true;
    } else if (*m == 'x') {
      exclusive = true;
    } else if (*m != 'b' && *m != 't') {
      valid = false;
    }
  }
  switch (mode[0]) {
    case 'r':
      flags = plus ? FILE_OPEN_RDWR : FILE_OPEN_RDONLY;
      break;
    case 'w':
      flags = (plus ? FILE_OPEN_RDWR : FILE_OPEN_WRONLY) | FILE_OPEN_CREAT | FILE_OPEN_TRUNC;
      break;
    case 'a':
      flags = (plus ? FILE_OPEN_RDWR : FILE_OPEN_WRONLY) | FILE_OPEN_CREAT | FILE_OPEN_APPEND;
      break;
    default:
      valid = false;
      break;
  }
  if (exclusive) flags |= FILE_OPEN_EXCL;
  // "x" asks for a new file and makes no sense with "r", which creates none.
  if (!valid || (exclusive && mode[0] == 'r')) {
    QL_LOG(4, "FileOpen: invalid mode '%.10s' for '%.50s'", mode, path);
    // Set after the log call, which could otherwise replace the value the caller is to see.
    errno = EINVAL;
    return FILEHANDLE_NONE;
  }
  const int fd =
      WithMoreHandles([&] { return FsOpen(path, flags, FILE_SHARE_DENYNONE, 0); }, false);
  if (fd < 0) {
    const int err = errno;
    QL_LOG(4, "FileOpen: can't open %.50s, mode %.10s, err=%d (%s)", path, mode, err, ErrText(err));
    errno = err;
    return FILEHANDLE_NONE;
  }
  // fdopen gets only the first letter and the "+": "wb+x" becomes "w+" and "rb" becomes "r".
  // Creating, emptying and the exclusive test were done by FsOpen through the flags; fdopen itself
  // does not truncate.
  char stdioMode[3] = {mode[0], plus ? '+' : '\0', '\0'};
  return AttachStream(fd, stdioMode, "FileOpen");
}

FILEHANDLE FileOpenShared(const char* path, ULONG flags, ULONG share, ULONG permission) noexcept {
  const char* mode = nullptr;
  // fdopen needs a mode that agrees with the access of the descriptor, so the mode is derived from
  // the same flags that FsOpen receives.
  switch (AccessOf(flags)) {
    case Access::kRead:
      mode = "r";
      break;
    case Access::kWrite:
      // Without FILE_OPEN_TRUNC a write-only stream gets "a", so everything written goes to the
      // end of the file, whatever the position.
      mode = (flags & FILE_OPEN_TRUNC) ? "w" : "a";
      break;
    case Access::kReadWrite:
      // FILE_OPEN_TRUNC takes precedence over FILE_OPEN_APPEND. With neither, "r+" keeps the
      // contents and writes at the current position.
      mode = (flags & FILE_OPEN_TRUNC) ? "w+" : (flags & FILE_OPEN_APPEND) ? "a+" : "r+";
      break;
    case Access::kNone:
      break;
  }
  if (path == nullptr || mode == nullptr) {
    QL_LOG(4, "FileOpenShare: errno = %d", EINVAL);
    errno = EINVAL;
    return FILEHANDLE_NONE;
  }
  const int fd = WithMoreHandles([&] { return FsOpen(path, flags, share, permission); }, true);
  if (fd < 0) {
    const int err = errno;
    QL_LOG(4, "FileOpenShare: errno = %d", err);
    errno = err;
    return FILEHANDLE_NONE;
  }
  // Text and binary streams are the same on Linux: the mode stays "r", "w+" ...
  const FILEHANDLE h = AttachStream(fd, mode, "FileOpenShare");
  return h;
}

int FileClose(FILEHANDLE file) noexcept {
  // The handle leaves the table before the stream is closed. fclose ends the stream even when it
  // reports an error, so the handle is used up either way and a second FileClose gets EBADF.
  std::FILE* f = FsStreamRemove(file);
  if (f == nullptr) {
    QL_LOG(4, "FileClose: invalid file handle %ld", static_cast<long>(file));
    errno = EBADF;
    return -1;
  }
  const int rc = std::fclose(f);
  if (rc != 0) {
    const int err = errno;
    QL_LOG(4, "FileClose: err=%d (%s)", err, ErrText(err));
    errno = err;
  }
  return rc;
}

LONG FileRead(FILEHANDLE file, void* buffer, ULONG length, BOOL line) noexcept {
  std::FILE* f = StreamOf(file, "FileRead");
  if (f == nullptr || buffer == nullptr) return -1;
  // The count is returned as a LONG, whose negative values mean failure, so one call reads at most
  // 2147483647 bytes.
  if (length > 0x7FFFFFFFU) length = 0x7FFFFFFFU;
  auto* out = static_cast<char*>(buffer);
  if (line) {
    if (length == 0) return -1;
    // getc, not fgets: a zero byte inside a line must not shorten its length.
    ULONG n = 0;
    // The lock is held for the whole line: getc_unlocked requires it, and another thread cannot
    // take characters from the middle.
    flockfile(f);
    // Leaves room for the zero. With length 5 the line "Hello" comes as "Hell", and the next call
    // returns "o" with its line end. A length of 1 reads nothing and returns 0.
    while (n + 1 < length) {
      const int c = getc_unlocked(f);
      if (c == EOF) break;
      out[n++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    // An error after some characters does not discard them: the part read is returned as a line.
    // With nothing read, -1 means an error and 0 the end of the file.
    const bool failed = n == 0 && ferror_unlocked(f) != 0;
    funlockfile(f);
    out[n] = '\0';
    return failed ? -1 : static_cast<LONG>(n);
  }
  // Block mode adds no terminating zero and may fill the buffer completely.
  const std::size_t n = std::fread(buffer, 1, length, f);
  // A short count alone is the end of the file and is returned as it is; only together with the
  // stream's error flag does it become -1.
  if (n < length && std::ferror(f) != 0) return -1;
  return static_cast<LONG>(n);
}

ULONG FileWrite(FILEHANDLE file, const void* data, ULONG length) noexcept {
  std::FILE* f = StreamOf(file, "FileWrite");
  if (f == nullptr || (data == nullptr && length != 0)) return 1;
  // Writing nothing succeeds, but only after the handle has been checked.
  if (length == 0) return 0;
  // A result of 0 means that the stream took the data. It may still be in its buffer, so a full
  // disk can first show up in FileFlush or FileClose.
  return std::fwrite(data, 1, length, f) == length ? 0 : 1;
}

int FilePosition(FILEHANDLE file, LONG offset, ULONG origin) noexcept {
  std::FILE* f = StreamOf(file, "FilePosition");
  if (f == nullptr) return -1;
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  // origin indexes the table above: 0 counts from the start, 1 from the current position, 2 from
  // the end.
  if (origin > 2) {
    errno = EINVAL;
    return -1;
  }
  return std::fseek(f, offset, kWhence[origin]);
}

int FileRewind(FILEHANDLE file) noexcept {
  std::FILE* f = StreamOf(file, "FileRewind");
  if (f == nullptr) return -1;
  // rewind also clears the stream's error flag, so FileError must be asked before. It returns
  // nothing, which is why a valid handle gives 0.
  std::rewind(f);
  return 0;
}

int FileFlush(FILEHANDLE file) noexcept {
  std::FILE* f = StreamOf(file, "FileFlush");
  // The test for NULL matters: fflush(NULL) would flush all open output streams of the process.
  return f == nullptr ? -1 : std::fflush(f);
}

int FileError(FILEHANDLE file) noexcept {
  // Reads the table directly and not through StreamOf, so an invalid handle causes no log line
  // here. It gives 0, the same as a stream without an error.
  std::FILE* f = FsStreamGet(file);
  return f == nullptr ? 0 : std::ferror(f);
}

LONG FileQueryPosition(FILEHANDLE file) noexcept {
  std::FILE* f = StreamOf(file, "FileQueryPosition");
  if (f == nullptr) return -1;
  const long pos = std::ftell(f);
  // A position above 2147483647 does not fit the LONG result and would turn negative. A failed
  // ftell gives -1, which passes through below with the errno it set.
  if (pos > 0x7FFFFFFFL) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<LONG>(pos);
}
