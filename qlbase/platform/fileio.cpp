// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/fileio.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Gives the library its file access on Linux: opens with share modes built from record locks,
// complete reads and writes, status, copy and rename, directory searches, paths and sleeping.
// Failures come back either as -1 with errno set or as an error code made by FsCodeFromErrno and
// FsCodeForPath. Streams and searches are handed out as numbers from two process-wide
// HandleTables, each guarded by its own mutex. A search starts with FsFindFirst or FsFindOpenAt,
// is read with FsFindNext and ends with FsFindClose, which frees it. Test builds can make chosen
// calls fail and replace the sleep.
static_assert(FS_CWD == AT_FDCWD, "FS_CWD stands for AT_FDCWD");

namespace {

// ---- Test doubles ----------------------------------------------------------
// Only a library built for the test suite has them; elsewhere the checks
// fold away.

#if QLBASE_TEST_HOOKS
struct Fault {
  // Number of calls still to fail; 0 leaves the operation alone.
  std::atomic<ULONG> count{0};
  std::atomic<int> err{0};
};
// Indexed by the numeric value of FsFault, so its enumerators have to stay below 4.
Fault g_faults[4];
std::atomic<void (*)(ULONG)> g_sleepRoutine{nullptr};
#endif

// TRUE (errno set) if the test asked this call to fail.
bool Injected([[maybe_unused]] FsFault op) noexcept {
#if QLBASE_TEST_HOOKS
  Fault& f = g_faults[static_cast<int>(op)];
  ULONG n = f.count.load(std::memory_order_relaxed);
  while (n != 0) {
    // Takes one failure off the count atomically, so a count of 2 fails exactly two calls even
    // when threads race. On a lost race n is reloaded and the loop tests it again.
    if (f.count.compare_exchange_weak(n, n - 1)) {
      errno = f.err.load();
      return true;
    }
  }
#endif
  return false;
}

// ---- Share modes -----------------------------------------------------------

// The marker bytes lie far beyond any data, where no program of ours or of
// anybody else puts a lock of its own.
constexpr off_t kMarkerBase = 0x7FFFFFFFFFFFFF00LL;
// One byte for each fact about an open: it reads, it writes, it denies reading, it denies writing.
// An open marks the bytes that apply to it and looks for the opposing ones.
constexpr off_t kOpenRead = kMarkerBase + 0;
constexpr off_t kOpenWrite = kMarkerBase + 1;
constexpr off_t kDenyRead = kMarkerBase + 2;
constexpr off_t kDenyWrite = kMarkerBase + 3;

// Puts a shared lock on one marker byte. Being a read lock, it can be held by many opens at once,
// and it needs a descriptor that is open for reading. The lock belongs to the open file
// description, not to the process, so two opens within one process see each other too. The braces
// also zero l_pid, which the F_OFD commands require.
bool TakeMarker(int fd, off_t at) noexcept {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// TRUE if another open of the file holds the marker.
bool MarkerHeldByOthers(int fd, off_t at) noexcept {
  struct flock fl {};
  // Asks about a write lock without taking it, because that conflicts with the read lock of any
  // other open. Locks of this same open do not conflict with the question, so its own markers are
  // not reported.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;  // no locks on this file system
  // The kernel sets l_type to F_UNLCK when nothing stands in the way, else it describes the
  // conflicting lock.
  return fl.l_type != F_UNLCK;
}

// FALSE (errno EBUSY) if the share modes of this open and the others clash.
// On a file system without locks the markers cannot be taken or asked for,
// and the open goes on as the system allows it.
bool ApplyShareMode(int fd, bool read, bool write, bool denyRead, bool denyWrite,
                    bool canMark) noexcept {
  // Markers are set before the others are looked for. Of two opens racing each other at least one
  // then sees the other; with the order reversed both could find nothing and both succeed. Without
  // canMark the open still respects the markers of others but leaves none itself.
  if (canMark) {
    if (read) (void)TakeMarker(fd, kOpenRead);
    if (write) (void)TakeMarker(fd, kOpenWrite);
    if (denyRead) (void)TakeMarker(fd, kDenyRead);
    if (denyWrite) (void)TakeMarker(fd, kDenyWrite);
  }
  // Each side is checked against its opposite. If A denies writing and B opens for writing, B
  // finds kDenyWrite held and fails; if B was there first, A finds kOpenWrite held and fails.
  const bool clash = (read && MarkerHeldByOthers(fd, kDenyRead)) ||
                     (write && MarkerHeldByOthers(fd, kDenyWrite)) ||
                     (denyRead && MarkerHeldByOthers(fd, kOpenRead)) ||
                     (denyWrite && MarkerHeldByOthers(fd, kOpenWrite));
  if (clash) {
    errno = EBUSY;
    return false;
  }
  return true;
}

// ---- Tables ----------------------------------------------------------------

// A handle is (generation << 16) | (slot + 1): it stays positive, is never 0
// and names nothing once its slot has been reused.
template <class T>
class HandleTable {
 public:
  // Reuses the first free slot and grows the table only when there is none. Returns -1 when the
  // table is full or memory runs out. The value is stored as it is and stays the caller's to free.
  LONG Add(T value) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t slot = 0;
    for (; slot < slots_.size(); ++slot) {
      if (!slots_[slot].used) break;
    }
    if (slot == slots_.size()) {
      if (slots_.size() >= kMaxSlots) return -1;
      try {
        slots_.emplace_back();
      } catch (...) {
        return -1;
      }
    }
    Slot& s = slots_[slot];
    s.used = true;
    // Counts 1, 2 and so on to 0x7FFF and then 1 again, so it fits the 15 bits above the slot
    // number and is never 0.
    s.generation = s.generation % 0x7FFF + 1;
    s.value = value;
    // Slot 0 gives 0x10001 on its first use and 0x20001 on its second, so the first handle no
    // longer matches. The largest value is 0x7FFFFFFF.
    return static_cast<LONG>((static_cast<ULONG>(s.generation) << 16) | (slot + 1));
  }

  // The slot's value; false for an unknown handle.
  bool Get(LONG handle, T* value) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    Slot* s = Find(handle);
    if (s == nullptr) return false;
    *value = s->value;
    return true;
  }

  // Gives the value back and frees the slot under one lock, so of two callers with the same handle
  // just one receives it and can dispose of it.
  bool Remove(LONG handle, T* value) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    Slot* s = Find(handle);
    if (s == nullptr) return false;
    *value = s->value;
    s->used = false;
    s->value = T{};
    return true;
  }

 private:
  // The slot number plus one has to fit in the low 16 bits of a handle.
  static constexpr std::size_t kMaxSlots = 0xFFFF;
  struct Slot {
    bool used = false;
    unsigned generation = 0;  // 1..0x7FFF once used
    T value{};
  };

  // Call with mutex_ held; the pointer is good only until it is released, since Add may move the
  // vector.
  Slot* Find(LONG handle) noexcept {
    if (handle <= 0) return nullptr;
    const auto h = static_cast<ULONG>(handle);
    const std::size_t slot = (h & 0xFFFF) - 1;
    // A low half of 0 would make the slot wrap around, so it is refused before the vector is
    // touched.
    if ((h & 0xFFFF) == 0 || slot >= slots_.size()) return nullptr;
    Slot& s = slots_[slot];
    if (!s.used || s.generation != (h >> 16)) return nullptr;
    return &s;
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;  // GUARDED_BY(mutex_)
};

HandleTable<std::FILE*>& Streams() {
  static HandleTable<std::FILE*> table;
  return table;
}

struct Search {
  DIR* dir = nullptr;
  std::string glob;    // wild-card part of the pattern; empty: every name
  ULONG mask = 0;      // attributes an entry may have
  bool follow = true;  // links count as what they point to
  bool all = false;    // every entry but "." and ".."
};

HandleTable<Search*>& Searches() {
  static HandleTable<Search*> table;
  return table;
}

// ---- Status ----------------------------------------------------------------

void FillStatus(const struct stat& st, const char* name, FSSTATUS* out) noexcept {
  // Times are kept in whole seconds; the nanoseconds are dropped.
  out->llModified = st.st_mtim.tv_sec;
  out->llAccessed = st.st_atim.tv_sec;
  out->llChanged = st.st_ctim.tv_sec;
  out->bRegular = S_ISREG(st.st_mode) ? TRUE : FALSE;
  out->bLink = S_ISLNK(st.st_mode) ? TRUE : FALSE;
  out->ullSize = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 blocks are
  // 4096 bytes. For a sparse file this can be less than ullSize.
  out->ullAlloc = static_cast<std::uint64_t>(st.st_blocks) * 512U;
  out->ulMode = st.st_mode & 07777;
  ULONG attr = 0;
  if (S_ISDIR(st.st_mode)) attr |= FILE_ATTR_DIRECTORY;
  // Read-only means that nobody has a write bit: 0444 counts, 0644 does not. It describes the
  // mode, not whether this process may write.
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    attr |= FILE_ATTR_READONLY;
  }
  if (name != nullptr && name[0] == '.' && std::strcmp(name, ".") != 0 &&
      std::strcmp(name, "..") != 0) {
    attr |= FILE_ATTR_HIDDEN;
  }
  out->attrFile = attr;
}

// The name after the last slash, pointing into path; a path that ends in a slash gives an empty
// name.
const char* LastPart(const char* path) noexcept {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool ReadLink(const char* link, char* buffer, ULONG size) noexcept {
  if (size == 0) return false;
  const ssize_t n = readlink(link, buffer, size - 1);
  // readlink cuts a long target without an error and adds no terminator. A result that fills all
  // the room offered may have been cut, so it is refused: with size 16, targets of up to 14 bytes
  // pass.
  if (n <= 0 || static_cast<ULONG>(n) >= size - 1) return false;
  buffer[n] = '\0';
  return true;
}

}  // namespace

// ---- Codes -----------------------------------------------------------------

ULONG FsCodeFromErrno(int err) noexcept {
  switch (err) {
    case 0:
      return NO_ERROR;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// ENOENT does not tell whether the file or its directory is missing, so the directory is looked up
// as well. For "a/b/c" it tests "a/b": if that is a directory the file is missing, else the path
// is. A name without a slash, or directly under the root, needs no test.
ULONG FsCodeForPath(int err, const char* path) noexcept {
  if (err != ENOENT || path == nullptr) return FsCodeFromErrno(err);
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return ERROR_FILE_NOT_FOUND;
  std::string dir(path, static_cast<std::size_t>(slash - path));
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                            : ERROR_PATH_NOT_FOUND;
}

// ---- Opening ---------------------------------------------------------------

int FsOpen(const char* path, ULONG flags, ULONG share, ULONG permission) noexcept {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  bool read = false, write = false;
  // Asking for both read-only and write-only counts as read and write.
  if ((flags & FILE_OPEN_RDWR) != 0 || ((flags & FILE_OPEN_WRONLY) && (flags & FILE_OPEN_RDONLY))) {
    read = write = true;
  } else if ((flags & FILE_OPEN_WRONLY) != 0) {
    write = true;
  } else if ((flags & FILE_OPEN_RDONLY) != 0) {
    read = true;
  } else {
    errno = EINVAL;
    return -1;
  }
  bool denyRead = false, denyWrite = false;
  switch (share) {
    case FILE_SHARE_DENYRW:
      denyRead = denyWrite = true;
      break;
    case FILE_SHARE_DENYWRITE:
      denyWrite = true;
      break;
    case FILE_SHARE_DENYREAD:
      denyRead = true;
      break;
    case FILE_SHARE_DENYNONE:
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  if (Injected(FsFault::kOpen)) return -1;

  int oflags = O_CLOEXEC | O_NOCTTY;
  if ((flags & FILE_OPEN_APPEND) != 0) oflags |= O_APPEND;
  if ((flags & FILE_OPEN_CREAT) != 0) oflags |= O_CREAT;
  if ((flags & FILE_OPEN_EXCL) != 0) oflags |= O_EXCL;
  // FsSetBlocking takes this flag off again once the file is open.
  if ((flags & FILE_OPEN_NOWAIT) != 0) oflags |= O_NONBLOCK;
  mode_t mode = 0666;
  // The mode matters only for a file the call creates, and the umask still applies. A permission
  // of 0 means the default, 0666; one without FILE_PERM_WRITE gives 0444.
  if (permission != 0 && (permission & FILE_PERM_WRITE) == 0) mode = 0444;

  int fd = -1;
  bool canMark = true;
  if (read) {
    fd = open(path, oflags | (write ? O_RDWR : O_RDONLY), mode);
  } else {
    // Write-only: a readable descriptor can carry the share markers. Pipes
    // and devices keep their own semantics of a write-only open.
    struct stat before {};
    // A path that cannot be looked up counts as plain, since the open may be about to create it.
    const bool plain = stat(path, &before) != 0 || S_ISREG(before.st_mode);
    fd = plain ? open(path, oflags | O_RDWR, mode) : -1;
    // EACCES can mean that the file may be written but not read. The second try then opens it
    // write-only, at the price of leaving no markers.
    if (fd < 0 && (!plain || errno == EACCES)) {
      fd = open(path, oflags | O_WRONLY, mode);
      canMark = false;
    }
  }
  if (fd < 0) return -1;

  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (!ApplyShareMode(fd, read, write, denyRead, denyWrite, canMark)) {
      close(fd);
      errno = EBUSY;
      return -1;
    }
    // Truncation waits until the share modes agree, which is why O_TRUNC is not among the open
    // flags: the open itself would empty a file that another open protects.
    if ((flags & FILE_OPEN_TRUNC) != 0 && write && ftruncate(fd, 0) != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
  }
  if ((flags & FILE_OPEN_SEQUENTIAL) != 0) (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// Closing the last descriptor of an open also drops its share markers; there is no separate step
// to release them.
int FsClose(int fd) noexcept { return close(fd); }

// Raises the soft limit by more, but not beyond the hard limit: with 1024 soft, 4096 hard and 5000
// more, it asks for 4096. TRUE means the limit went up, perhaps by less than was asked. The value
// in *current is read back from the system.
BOOL FsRaiseHandleLimit(ULONG more, ULONG* current) noexcept {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    if (current != nullptr) *current = 0;
    return FALSE;
  }
  const rlim_t old = rl.rlim_cur;
  rlim_t wanted = old + more;
  if (rl.rlim_max != RLIM_INFINITY && wanted > rl.rlim_max) wanted = rl.rlim_max;
  BOOL raised = FALSE;
  if (wanted > old) {
    rl.rlim_cur = wanted;
    raised = setrlimit(RLIMIT_NOFILE, &rl) == 0 ? TRUE : FALSE;
  }
  if (current != nullptr) {
    struct rlimit now {};
    (void)getrlimit(RLIMIT_NOFILE, &now);
    *current = now.rlim_cur > 0xFFFFFFFFU ? 0xFFFFFFFFU : static_cast<ULONG>(now.rlim_cur);
  }
  return raised;
}

// ---- Streams ---------------------------------------------------------------

LONG FsStreamAdd(std::FILE* stream) noexcept {
  if (stream == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const LONG h = Streams().Add(stream);
  if (h < 0) errno = EMFILE;
  return h;
}

std::FILE* FsStreamGet(LONG handle) noexcept {
  std::FILE* f = nullptr;
  return Streams().Get(handle, &f) ? f : nullptr;
}

// Takes the stream out of the table without closing it; that is left to the caller. Null for a
// handle that is not in use.
std::FILE* FsStreamRemove(LONG handle) noexcept {
  std::FILE* f = nullptr;
  return Streams().Remove(handle, &f) ? f : nullptr;
}

// ---- Status and attributes -------------------------------------------------

ULONG FsQueryStatus(int dirFd, const char* path, BOOL noFollow, FSSTATUS* status) noexcept {
  if (path == nullptr || status == nullptr) return ERROR_INVALID_PARAMETER;
  struct stat st {};
  if (fstatat(dirFd, path, &st, noFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    // FsCodeForPath resolves the directory from the current one, so it can judge only paths that
    // were resolved from there too.
    return dirFd == FS_CWD ? FsCodeForPath(errno, path) : FsCodeFromErrno(errno);
  }
  // The hidden attribute follows the name in path, even where a link leads to a file of another
  // name.
  FillStatus(st, LastPart(path), status);
  return NO_ERROR;
}

// A link counts as existing even if its target is gone. Every failure gives FALSE, also one for
// lack of permission.
BOOL FsExists(int dirFd, const char* path) noexcept {
  if (path == nullptr || path[0] == '\0') return FALSE;
  struct stat st {};
  return fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 ? TRUE : FALSE;
}

// Compares device and inode number, so hard links and symbolic links to one file count as the
// same. FALSE if either path cannot be looked up.
BOOL FsSameFile(const char* path1, const char* path2) noexcept {
  if (path1 == nullptr || path2 == nullptr) return FALSE;
  struct stat a {
  }, b{};
  return stat(path1, &a) == 0 && stat(path2, &b) == 0 && a.st_dev == b.st_dev &&
                 a.st_ino == b.st_ino
             ? TRUE
             : FALSE;
}

// A time of 0 leaves that time as it is. utimensat expects the access time first and the
// modification time second, the reverse of the parameters here.
ULONG FsSetTimes(const char* path, std::int64_t modified, std::int64_t accessed) noexcept {
  struct timespec ts[2]{};
  ts[0].tv_sec = static_cast<time_t>(accessed);
  ts[0].tv_nsec = accessed == 0 ? UTIME_OMIT : 0;
  ts[1].tv_sec = static_cast<time_t>(modified);
  ts[1].tv_nsec = modified == 0 ? UTIME_OMIT : 0;
  return utimensat(AT_FDCWD, path, ts, 0) == 0 ? NO_ERROR : FsCodeForPath(errno, path);
}

ULONG FsSetReadonly(const char* path, BOOL readonly) noexcept {
  struct stat st {};
  if (stat(path, &st) != 0) return FsCodeForPath(errno, path);
  mode_t mode = st.st_mode & 07777;
  // Setting read-only clears all write bits, while clearing it gives back only the owner's: 0664
  // becomes 0444 and then 0644.
  mode = readonly ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  return chmod(path, mode) == 0 ? NO_ERROR : FsCodeForPath(errno, path);
}

ULONG FsQueryOpenSize(int fd, std::uint64_t* size) noexcept {
  struct stat st {};
  if (fstat(fd, &st) != 0) return FsCodeFromErrno(errno);
  // Pipes, devices and directories have no useful size here and are refused; *size is then left
  // unwritten.
  if (!S_ISREG(st.st_mode)) return ERROR_INVALID_HANDLE;
  *size = static_cast<std::uint64_t>(st.st_size);
  return NO_ERROR;
}

// The flag belongs to the open file description, so the change also shows in duplicates of the
// descriptor.
void FsSetBlocking(int fd) noexcept {
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && (fl & O_NONBLOCK) != 0) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Reads on until count bytes are there or the file ends. The end is no error: the result is
// NO_ERROR with *done below count. After a failure *done holds what was read before it.
ULONG FsReadAll(int fd, void* buffer, std::uint64_t count, std::uint64_t* done) noexcept {
  auto* p = static_cast<char*>(buffer);
  std::uint64_t got = 0;
  ULONG rc = NO_ERROR;
  while (got < count) {
    // One call on Linux moves slightly less than 2 GiB at most, so the request is kept to 1 GiB
    // and the loop gathers the rest.
    const std::uint64_t want = count - got > (1U << 30) ? (1U << 30) : count - got;
    const ssize_t n = read(fd, p + got, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = FsCodeFromErrno(errno);
      break;
    }
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  if (done != nullptr) *done = got;
  return rc;
}

// Continues after short writes and interrupted calls until everything is out. On failure part of
// the data may already be written, and errno still holds the reason; FsCopyFile relies on that.
ULONG FsWriteAll(int fd, const void* data, std::uint64_t count) noexcept {
  const auto* p = static_cast<const char*>(data);
  std::uint64_t put = 0;
  while (put < count) {
    const std::uint64_t want = count - put > (1U << 30) ? (1U << 30) : count - put;
    const ssize_t n = write(fd, p + put, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FsCodeFromErrno(errno);
    }
    put += static_cast<std::uint64_t>(n);
  }
  return NO_ERROR;
}

// Also lengthens a file; the added part reads as zeros.
ULONG FsTruncate(int fd, std::uint64_t size) noexcept {
  return ftruncate(fd, static_cast<off_t>(size)) == 0 ? NO_ERROR : FsCodeFromErrno(errno);
}

// ---- Changing the file system ---------------------------------------------

int FsUnlink(int dirFd, const char* path) noexcept {
  if (Injected(FsFault::kUnlink)) return -1;
  return unlinkat(dirFd, path, 0);
}

// The directory has to be empty.
int FsRemoveDir(int dirFd, const char* path) noexcept {
  if (Injected(FsFault::kRemoveDir)) return -1;
  return unlinkat(dirFd, path, AT_REMOVEDIR);
}

int FsMakeDir(const char* path) noexcept { return mkdir(path, 0777); }

// Returns 0, or -1 with errno set. With noReplace an existing target gives EEXIST; without it the
// target is replaced.
int FsRename(const char* oldPath, const char* newPath, BOOL noReplace) noexcept {
  if (Injected(FsFault::kRename)) return -1;
  if (!noReplace) return rename(oldPath, newPath);
  if (renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the file system or the kernel does not know the request. Any other error
  // is a real answer and is passed on.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without RENAME_NOREPLACE: test first. Another process may
  // still slip a file in between; there is no better way on them.
  struct stat st {};
  // lstat rather than stat, so that a link without a target also counts as being in the way.
  if (lstat(newPath, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(oldPath, newPath);
}

// Copies into a temporary file and renames it over newPath at the end, so the target is never seen
// half written. An existing target is replaced, and on failure it stays as it was.
int FsCopyFile(const char* oldPath, const char* newPath) noexcept {
  // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer; once the source has
  // proved to be a regular file it is taken off again.
  int in = open(oldPath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (in < 0) return -1;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    close(in);
    errno = err;
    return -1;
  }
  FsSetBlocking(in);

  std::string tmp;
  try {
    const char* slash = std::strrchr(newPath, '/');
    // The temporary file goes into the directory of the target, because rename cannot cross file
    // systems. For "a/b" the prefix is "a/"; without a slash it is empty, the current directory.
    tmp.assign(newPath, slash != nullptr ? static_cast<std::size_t>(slash - newPath + 1) : 0);
    tmp.append(".qlcopy-XXXXXX");
  } catch (...) {
    close(in);
    errno = ENOMEM;
    return -1;
  }
  // mkostemp replaces the X's within tmp itself, so tmp holds the real name for the rename and the
  // unlink below.
  const int out = mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    const int err = errno;
    close(in);
    errno = err;
    return -1;
  }
  int err = 0;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(in, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    if (FsWriteAll(out, chunk, static_cast<std::uint64_t>(n)) != NO_ERROR) {
      err = errno != 0 ? errno : EIO;
      break;
    }
  }
  // mkostemp creates the file for its owner alone, so the permissions of the source are set here.
  // The mask leaves out the set-user-ID, set-group-ID and sticky bits.
  if (err == 0 && fchmod(out, st.st_mode & 0777) != 0) err = errno;
  if (err == 0) {
    // Set after the last write, which would change the modification time again. A failure here
    // does not fail the copy.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)futimens(out, times);
  }
  // A file system may report a failed write only at close, so the result counts before the rename.
  if (close(out) != 0 && err == 0) err = errno;
  close(in);
  if (err == 0 && rename(tmp.c_str(), newPath) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

// ---- Where we are ----------------------------------------------------------

BOOL FsQueryCurrentDir(char* buffer, ULONG size) noexcept {
  if (buffer == nullptr || size == 0) {
    errno = EINVAL;
    return FALSE;
  }
  if (getcwd(buffer, size) == nullptr) {
    buffer[0] = '\0';
    return FALSE;
  }
  return TRUE;
}

BOOL FsQueryProgramPath(char* buffer, ULONG size) noexcept {
  return ReadLink("/proc/self/exe", buffer, size) ? TRUE : FALSE;
}

ULONG FsQueryLibraryPath(char* buffer, ULONG size) noexcept {
  Dl_info info{};
  // Looks up the address of this very function, which gives the shared library it was loaded from,
  // or the program if it is linked in statically.
  if (dladdr(reinterpret_cast<void*>(&FsQueryLibraryPath), &info) == 0) {
    return ERROR_FILE_NOT_FOUND;
  }
  if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return ERROR_BUFFER_OVERFLOW;
  // The loader reports the name it was given; make it a full path.
  char* full = realpath(info.dli_fname, nullptr);
  if (full == nullptr) return ERROR_BUFFER_OVERFLOW;
  const std::size_t n = std::strlen(full);
  // n leaves out the terminator, so it has to be smaller than size, not equal.
  const bool fits = buffer != nullptr && n < size;
  if (fits) std::memcpy(buffer, full, n + 1);
  std::free(full);
  return fits ? NO_ERROR : ERROR_BUFFER_OVERFLOW;
}

// ---- Searches --------------------------------------------------------------

namespace {

bool Matches(const Search& s, const char* name) noexcept {
  if (s.all) return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
  // Without FNM_PERIOD a leading dot is matched by "*" too; leaving out hidden names is the task
  // of the mask in NextEntry.
  return s.glob.empty() || fnmatch(s.glob.c_str(), name, 0) == 0;
}

// The next entry of the search that passes its filter; 18 at the end.
ULONG NextEntry(Search& s, FSFINDENTRY* entry) noexcept {
  for (;;) {
    // readdir returns null both at the end and on an error and leaves errno alone at the end, so
    // it has to be cleared first to tell them apart.
    errno = 0;
    struct dirent* d = readdir(s.dir);
    if (d == nullptr) return errno == 0 ? ERROR_NO_MORE_FILES : FsCodeFromErrno(errno);
    if (!Matches(s, d->d_name)) continue;
    const std::size_t len = std::strlen(d->d_name);
    if (len >= FS_MAXNAME) continue;
    struct stat st {};
    const int dfd = dirfd(s.dir);
    // A link whose target is gone fails the first lookup when links are followed; the second then
    // reports the link itself. An entry is skipped only if that fails too.
    if (fstatat(dfd, d->d_name, &st, s.follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0 &&
        (!s.follow || fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)) {
      continue;  // gone since it was listed
    }
    FSSTATUS status{};
    FillStatus(st, d->d_name, &status);
    // Hidden entries and directories need their bit in the mask. With mask 0 both are left out;
    // with FILE_ATTR_DIRECTORY alone ".cache" is still left out because it is hidden. The
    // read-only attribute is reported but never filters.
    if (!s.all && (status.attrFile & (FILE_ATTR_HIDDEN | FILE_ATTR_DIRECTORY) & ~s.mask) != 0) {
      continue;
    }
    std::memcpy(entry->achName, d->d_name, len + 1);
    entry->attrFile = status.attrFile;
    entry->bLink = status.bLink;
    return NO_ERROR;
  }
}

// closedir also closes the descriptor beneath it, including the one that FsFindOpenAt passed to
// fdopendir.
void FreeSearch(Search* s) noexcept {
  if (s == nullptr) return;
  if (s->dir != nullptr) closedir(s->dir);
  delete s;
}

}  // namespace

// Splits the pattern at its last slash, so wild cards work in the last part only. The search
// enters the table after a first entry was found; if there is none, the result is
// ERROR_NO_MORE_FILES, *handle stays 0 and nothing needs closing.
ULONG FsFindFirst(const char* pattern, ULONG mask, ULONG* handle, FSFINDENTRY* entry) noexcept {
  if (pattern == nullptr) return ERROR_PATH_NOT_FOUND;
  if (handle == nullptr || entry == nullptr) return ERROR_INVALID_HANDLE;
  *handle = 0;
  auto* s = new (std::nothrow) Search;
  if (s == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::string dir;
  try {
    const char* slash = std::strrchr(pattern, '/');
    if (slash == nullptr) {
      dir = ".";
      s->glob = pattern;
    } else {
      dir.assign(pattern, static_cast<std::size_t>(slash - pattern));
      // For "/x*" the part before the slash is empty and means the root.
      if (dir.empty()) dir = "/";
      s->glob = slash + 1;
    }
  } catch (...) {
    delete s;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // fnmatch would demand a dot in the name; with this change "*.*" also finds "README".
  if (s->glob == "*.*") s->glob = "*";
  s->mask = mask;
  s->dir = opendir(dir.c_str());
  if (s->dir == nullptr) {
    const ULONG rc = errno == ENOENT ? ERROR_PATH_NOT_FOUND : FsCodeFromErrno(errno);
    FreeSearch(s);
    return rc;
  }
  const ULONG rc = NextEntry(*s, entry);
  if (rc != NO_ERROR) {
    FreeSearch(s);
    return rc;
  }
  const LONG h = Searches().Add(s);
  if (h < 0) {
    FreeSearch(s);
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  *handle = static_cast<ULONG>(h);
  return NO_ERROR;
}

// Opens a directory for walking a tree: it lists everything but "." and "..", and reports links as
// links. It returns no first entry; that comes from FsFindNext. The descriptor in *dirOut belongs
// to the search, serves for calls relative to the directory, and is good until FsFindClose, so the
// caller must not close it.
ULONG FsFindOpenAt(int dirFd, const char* name, ULONG* handle, int* dirOut) noexcept {
  if (name == nullptr) return ERROR_PATH_NOT_FOUND;
  if (handle == nullptr || dirOut == nullptr) return ERROR_INVALID_HANDLE;
  *handle = 0;
  *dirOut = -1;
  const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Kept because the lookup of the link below may change errno.
    const int err = errno;
    // A symbolic link is never entered, whatever it points to.
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return ERROR_ACCESS_DENIED;
    }
    return err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : FsCodeFromErrno(err);
  }
  auto* s = new (std::nothrow) Search;
  if (s == nullptr) {
    close(fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  s->dir = fdopendir(fd);
  if (s->dir == nullptr) {
    const ULONG rc = FsCodeFromErrno(errno);
    // When fdopendir fails it has not taken over the descriptor, so it is closed here by hand.
    close(fd);
    delete s;
    return rc;
  }
  s->follow = false;
  s->all = true;
  const LONG h = Searches().Add(s);
  if (h < 0) {
    FreeSearch(s);
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  *handle = static_cast<ULONG>(h);
  *dirOut = dirfd(s->dir);
  return NO_ERROR;
}

ULONG FsFindNext(ULONG handle, FSFINDENTRY* entry) noexcept {
  Search* s = nullptr;
  // Values beyond the range of a handle are refused before the cast could make them negative. The
  // table's lock is released before the entry is read, so calls on one handle must not overlap
  // with each other or with FsFindClose.
  if (handle > 0x7FFFFFFFU || !Searches().Get(static_cast<LONG>(handle), &s)) {
    return ERROR_INVALID_HANDLE;
  }
  if (entry == nullptr) return ERROR_INVALID_PARAMETER;
  return NextEntry(*s, entry);
}

ULONG FsFindClose(ULONG handle) noexcept {
  Search* s = nullptr;
  // The handle leaves the table before the search is freed, so closing it a second time gives
  // ERROR_INVALID_HANDLE.
  if (handle > 0x7FFFFFFFU || !Searches().Remove(static_cast<LONG>(handle), &s)) {
    return ERROR_INVALID_HANDLE;
  }
  FreeSearch(s);
  return NO_ERROR;
}

// ---- Time ------------------------------------------------------------------

void FsSleep(ULONG milliseconds) noexcept {
#if QLBASE_TEST_HOOKS
  if (auto routine = g_sleepRoutine.load(); routine != nullptr) {
    routine(milliseconds);
    return;
  }
#endif
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // 1500 milliseconds become 1 second and 500000000 nanoseconds, which keeps tv_nsec below the
  // limit of one second.
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the next
  // round waits only for the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

#if QLBASE_TEST_HOOKS
void FsTestInjectFault(FsFault op, ULONG count, int err) noexcept {
  Fault& f = g_faults[static_cast<int>(op)];
  // The error is stored before the count, so a call that finds a count to use up also finds the
  // error that goes with it.
  f.err.store(err);
  f.count.store(count);
}

// The routine is called in place of the wait in FsSleep; null brings the real wait back.
void FsTestSetSleepRoutine(void (*routine)(ULONG milliseconds)) noexcept {
  g_sleepRoutine.store(routine);
}
#endif
