// QLBASE - base library of the Quillon mail system.
//
// The file layer of the platform: the raw calls under the File services
// (util/file.h). It opens files with the system's open flags, share modes and
// permissions, keeps the tables of open streams and of directory searches,
// maps errno values onto the platform codes the mail system has always
// returned, raises the handle limit and sleeps between retries. Everything
// that needs <fcntl.h>, <dirent.h> or <sys/stat.h> lives here.
//
// How the open flags, share modes and permissions map onto Linux:
//
//   Open flags (the values callers pass):
//     FILE_OPEN_RDONLY 0x0004  O_RDONLY
//     FILE_OPEN_WRONLY 0x0001  O_WRONLY; opened O_RDWR when the file is also
//                              readable, so that the share locks below can be
//                              taken (the stream made on it still only writes)
//     FILE_OPEN_RDWR   0x0002  O_RDWR
//     FILE_OPEN_APPEND 0x0008  O_APPEND
//     FILE_OPEN_CREAT  0x0100  O_CREAT
//     FILE_OPEN_TRUNC  0x0200  the file is emptied with ftruncate, but only
//                              after the share check passed: an open that is
//                              refused never destroys the data of the file
//     FILE_OPEN_EXCL   0x0400  O_EXCL
//     FILE_OPEN_TEXT   0x4000  nothing: Linux streams do no line-end conversion,
//     FILE_OPEN_BINARY 0x8000  so text and binary files are the same
//   Every descriptor is opened O_CLOEXEC | O_NOCTTY.
//
//   Share modes: Linux has none, so they are kept among the users of this
//   library with advisory open-file-description locks (fcntl F_OFD_SETLK),
//   shared read locks on four marker bytes far beyond any file data:
//     base + 0  the file is open for reading      base + 2  reading is denied
//     base + 1  the file is open for writing      base + 3  writing is denied
//   An open first takes the markers of its own access and of what it denies,
//   then asks (F_OFD_GETLK) whether anybody else holds a marker that forbids
//   it: a reader checks "reading is denied", a writer "writing is denied", a
//   denier of reading "open for reading" and a denier of writing "open for
//   writing". Because the markers are taken before the check, two conflicting
//   opens racing each other cannot both succeed. A refused open fails with
//   errno EBUSY (platform code 32, sharing violation). The locks go away with
//   the last descriptor of the open, so a crashed process holds nothing.
//   Processes that do not use this library are not bound by the markers, and
//   a write-only open of a file that cannot be read takes no markers of its
//   own (locks of the read kind need a readable descriptor), though it still
//   respects those of others.
//     FILE_SHARE_DENYRW    0x10  denies reading and writing
//     FILE_SHARE_DENYWRITE 0x20  denies writing
//     FILE_SHARE_DENYREAD  0x30  denies reading
//     FILE_SHARE_DENYNONE  0x40  denies nothing
//   Only regular files take part; directories, devices and pipes ignore the
//   share mode.
//
//   Permissions of a created file: FILE_PERM_WRITE (0x0080) gives 0666, a
//   permission without it (FILE_PERM_READ, 0x0100, alone) gives 0444, a file
//   without write permission being what a read-only file is; 0 gives 0666.
//   The process's umask applies as always.
//
// File attributes as the search and path information functions report them:
// 0x01 read-only (no write permission bit set), 0x02 hidden (a name starting
// with a full stop, other than "." and ".."), 0x10 directory. There are no
// system or archive files.
//
// Thread rule: every function may be called from any thread; the tables are
// guarded by their own locks.
#ifndef QLBASE_PLATFORM_FILEIO_H_
#define QLBASE_PLATFORM_FILEIO_H_

#include <cstdint>
#include <cstdio>

#include "qlbase/core/qltypes.h"
#include "qlbase/platform/systypes.h"

// The longest path the layer builds or accepts, terminator included (the
// system's PATH_MAX).
inline constexpr ULONG FS_MAXPATH = 4096;
// The longest name of one directory entry, terminator included.
inline constexpr ULONG FS_MAXNAME = 256;
// Stands for the current directory where a directory descriptor is asked.
inline constexpr int FS_CWD = -100;

// The platform code for an errno value (ENOENT 2, ENOTDIR 3, EMFILE 4,
// EACCES 5, EBADF 6, ENOMEM 8, EBUSY 32, EEXIST 80, ENOSPC 112, ...; 31 for
// anything without a code of its own).
QLBASE_EXPORT ULONG FsCodeFromErrno(int err) noexcept;
// As FsCodeFromErrno, but ENOENT becomes 3 (path not found) when the
// directory part of path does not exist either.
QLBASE_EXPORT ULONG FsCodeForPath(int err, const char* path) noexcept;

// Opens path as the comment above describes. Returns a descriptor or -1 with
// errno set (EINVAL for flags without an access mode or an unknown share
// mode, EBUSY when a share mode forbids the open).
QLBASE_EXPORT int FsOpen(const char* path, ULONG flags, ULONG share, ULONG permission) noexcept;
QLBASE_EXPORT int FsClose(int fd) noexcept;

// Raises the soft limit of open descriptors by more (not above the hard
// limit). TRUE if it was raised; *current receives the limit now in force.
QLBASE_EXPORT BOOL FsRaiseHandleLimit(ULONG more, ULONG* current) noexcept;

// The table of open streams. A handle is a positive number that names one
// stream until it is removed; a handle that was removed, or never given, finds
// nothing, so a stale or forged handle fails cleanly instead of reaching
// another file. Returns -1 (errno EMFILE) when the table is full.
QLBASE_EXPORT LONG FsStreamAdd(std::FILE* stream) noexcept;
// The stream of a handle, or NULL.
QLBASE_EXPORT std::FILE* FsStreamGet(LONG handle) noexcept;
// Takes the stream out of the table and returns it (the caller closes it), or
// NULL.
QLBASE_EXPORT std::FILE* FsStreamRemove(LONG handle) noexcept;

// 0 or the platform code (2, 3, ...); relative to dirFd (FS_CWD for the
// current directory).
QLBASE_EXPORT ULONG FsQueryStatus(int dirFd, const char* path, BOOL noFollow,
                                  FSSTATUS* status) noexcept;
// TRUE if the name is taken by anything, a dangling symbolic link included.
QLBASE_EXPORT BOOL FsExists(int dirFd, const char* path) noexcept;
// TRUE if both names reach the same file (following symbolic links).
QLBASE_EXPORT BOOL FsSameFile(const char* path1, const char* path2) noexcept;
// Sets the times (a value of 0 keeps a time) of the file path names.
QLBASE_EXPORT ULONG FsSetTimes(const char* path, std::int64_t modified,
                               std::int64_t accessed) noexcept;
// Sets or clears the read-only attribute: clearing all write permission bits,
// or giving the owner write permission back. Other permission bits stay.
QLBASE_EXPORT ULONG FsSetReadonly(const char* path, BOOL readonly) noexcept;

// Size of the file open as fd; 0 or the platform code. Only regular files
// have a size (6 for anything else).
QLBASE_EXPORT ULONG FsQueryOpenSize(int fd, std::uint64_t* size) noexcept;
// Makes fd wait on reads and writes again after an open with FILE_OPEN_NOWAIT.
QLBASE_EXPORT void FsSetBlocking(int fd) noexcept;
// Reads or writes exactly count bytes unless the file ends or fails; *done
// receives the bytes moved. 0 or the platform code.
QLBASE_EXPORT ULONG FsReadAll(int fd, void* buffer, std::uint64_t count,
                              std::uint64_t* done) noexcept;
QLBASE_EXPORT ULONG FsWriteAll(int fd, const void* data, std::uint64_t count) noexcept;
QLBASE_EXPORT ULONG FsTruncate(int fd, std::uint64_t size) noexcept;

// Removes a file name (never a directory) relative to dirFd; 0 or -1 with
// errno set. A symbolic link is removed itself, its target stays.
QLBASE_EXPORT int FsUnlink(int dirFd, const char* path) noexcept;
// Removes an empty directory relative to dirFd; 0 or -1 with errno set.
QLBASE_EXPORT int FsRemoveDir(int dirFd, const char* path) noexcept;
// Creates a directory (0777 less the umask); 0 or -1 with errno set.
QLBASE_EXPORT int FsMakeDir(const char* path) noexcept;
// Renames; with noReplace an existing target makes it fail with EEXIST.
// 0 or -1 with errno set.
QLBASE_EXPORT int FsRename(const char* oldPath, const char* newPath, BOOL noReplace) noexcept;
// Copies the regular file oldPath to newPath, replacing newPath as a whole:
// the data goes to a new file in newPath's directory that is then renamed
// over it, so a failed copy leaves the old target as it was, and a target
// that is a symbolic link is replaced, its target left alone. The permission
// bits and times come with the data. 0 or -1 with errno set.
QLBASE_EXPORT int FsCopyFile(const char* oldPath, const char* newPath) noexcept;

// The current directory into buffer (size bytes); FALSE with errno set.
QLBASE_EXPORT BOOL FsQueryCurrentDir(char* buffer, ULONG size) noexcept;
// The full path of the running program into buffer; FALSE if unknown.
QLBASE_EXPORT BOOL FsQueryProgramPath(char* buffer, ULONG size) noexcept;
// The full path of the file of this library itself: 0; 2 when the loader does
// not know the library; 111 when its file name is unknown or too long.
QLBASE_EXPORT ULONG FsQueryLibraryPath(char* buffer, ULONG size) noexcept;

// One entry of a directory search.
struct FSFINDENTRY {
  char achName[FS_MAXNAME];  // the entry's name, without directory
  ULONG attrFile;            // FILE_ATTR_* bits
  BOOL bLink;                // a symbolic link (only searches that do not follow links)
};
// Starts a search for the entries of the directory part of pattern whose
// names match its last part (shell wild cards; "*.*" matches every name)
// and whose hidden and directory attributes are among those of mask.
// Symbolic links count as what they point to. On success *handle names the
// search and entry holds the first match; 3 for a missing directory, 18 when
// nothing matches (no handle is left open then).
QLBASE_EXPORT ULONG FsFindFirst(const char* pattern, ULONG mask, ULONG* handle,
                                FSFINDENTRY* entry) noexcept;
// Opens a search of every entry of the directory name inside the directory
// dirFd (FS_CWD for the current one), "." and ".." excepted, hidden entries
// and directories included; FsFindNext gives the entries. A symbolic link is
// never followed: the open of name refuses one (code 5), and links inside are
// reported as links with the attributes of the link itself. *dirOut receives
// a descriptor of the directory, valid until FsFindClose, for the calls on its
// entries that take a directory descriptor. 0 or the platform code.
QLBASE_EXPORT ULONG FsFindOpenAt(int dirFd, const char* name, ULONG* handle, int* dirOut) noexcept;
// The next entry; 18 at the end, 6 for an unknown handle.
QLBASE_EXPORT ULONG FsFindNext(ULONG handle, FSFINDENTRY* entry) noexcept;
// 6 for an unknown handle (0 included).
QLBASE_EXPORT ULONG FsFindClose(ULONG handle) noexcept;

// Sleeps between retries.
QLBASE_EXPORT void FsSleep(ULONG milliseconds) noexcept;

// Test doubles: make the next count calls of one operation fail with err, and
// replace the sleep between retries by a routine of the test's (NULL puts
// real sleeping back). Only in a library built with QLBASE_TEST_HOOKS.
enum class FsFault { kUnlink, kRename, kOpen, kRemoveDir };
QLBASE_EXPORT void FsTestInjectFault(FsFault op, ULONG count, int err) noexcept;
QLBASE_EXPORT void FsTestSetSleepRoutine(void (*routine)(ULONG milliseconds)) noexcept;

#endif  // QLBASE_PLATFORM_FILEIO_H_
