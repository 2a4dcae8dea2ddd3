// QLBASE - base library of the Quillon mail system.
//
// The types, flags and codes of the platform layer that the public function
// families carry in their signatures: the open flags, share modes,
// permissions and attributes of files and their status record, the handles
// and codes of semaphores and timers, and the thread routine. The platform
// calls themselves are internal to the library; this is all of them that a
// client or server module sees. How the file flags map onto Linux is told in
// platform/fileio.h.
#ifndef QLBASE_PLATFORM_SYSTYPES_H_
#define QLBASE_PLATFORM_SYSTYPES_H_

#include <cstdint>

#include "qlbase/core/qltypes.h"

// ---- Files ------------------------------------------------------------------

inline constexpr ULONG FILE_OPEN_WRONLY = 0x0001;
inline constexpr ULONG FILE_OPEN_RDWR = 0x0002;
inline constexpr ULONG FILE_OPEN_RDONLY = 0x0004;
inline constexpr ULONG FILE_OPEN_APPEND = 0x0008;
inline constexpr ULONG FILE_OPEN_CREAT = 0x0100;
inline constexpr ULONG FILE_OPEN_TRUNC = 0x0200;
inline constexpr ULONG FILE_OPEN_EXCL = 0x0400;
inline constexpr ULONG FILE_OPEN_TEXT = 0x4000;
inline constexpr ULONG FILE_OPEN_BINARY = 0x8000;
// Our own additions above the 16 bits of the open flags, for the library's
// internal opens: do not wait on a pipe or device while opening, and tell the
// system the file will be read or written once from start to end.
inline constexpr ULONG FILE_OPEN_NOWAIT = 0x00010000;
inline constexpr ULONG FILE_OPEN_SEQUENTIAL = 0x00020000;

inline constexpr ULONG FILE_SHARE_DENYRW = 0x10;
inline constexpr ULONG FILE_SHARE_DENYWRITE = 0x20;
inline constexpr ULONG FILE_SHARE_DENYREAD = 0x30;
inline constexpr ULONG FILE_SHARE_DENYNONE = 0x40;

inline constexpr ULONG FILE_PERM_WRITE = 0x0080;
inline constexpr ULONG FILE_PERM_READ = 0x0100;

inline constexpr ULONG FILE_ATTR_READONLY = 0x01;
inline constexpr ULONG FILE_ATTR_HIDDEN = 0x02;
inline constexpr ULONG FILE_ATTR_SYSTEM = 0x04;
inline constexpr ULONG FILE_ATTR_DIRECTORY = 0x10;
inline constexpr ULONG FILE_ATTR_ARCHIVED = 0x20;

// Status of a path, following symbolic links (lstat-like when noFollow).
struct FSSTATUS {
  std::int64_t llModified;  // last write, seconds since 1970-01-01 UTC
  std::int64_t llAccessed;  // last access, seconds since 1970-01-01 UTC
  std::int64_t llChanged;   // last status change, seconds since 1970-01-01 UTC
  std::uint64_t ullSize;    // bytes of a regular file; 0 for everything else
  std::uint64_t ullAlloc;   // bytes allocated on the disk
  ULONG attrFile;           // FILE_ATTR_* bits
  ULONG ulMode;             // the Linux permission bits (07777)
  BOOL bRegular;            // a regular file
  BOOL bLink;               // the name is a symbolic link (noFollow only)
};

// ---- Semaphores and timers --------------------------------------------------

using HMTX = ULONG;    // mutex semaphore handle
using HEV = ULONG;     // event semaphore handle
using HTIMER = ULONG;  // one-shot timer handle

inline constexpr ULONG DC_SEM_SHARED = 1;                  // attribute flag: shared unnamed
inline constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFFU;  // time-out: wait for ever
inline constexpr ULONG SEM_IMMEDIATE_RETURN = 0;           // time-out: do not wait

inline constexpr ULONG SEM_PREFIX_LENGTH = 7;  // "\SEM32\"
inline constexpr ULONG SEM_NAME_MAX = 259;     // characters of a full name, prefix included

// Platform codes of the semaphore calls, besides ERROR_INVALID_NAME (not
// "\SEM32\" and a name), ERROR_FILENAME_EXCED_RANGE (longer than 259
// characters), ERROR_TOO_MANY_OPEN_FILES and ERROR_TIMEOUT of qltypes.h.
inline constexpr ULONG ERROR_TOO_MANY_SEM_REQUESTS = 103;  // request count would pass 65535
inline constexpr ULONG ERROR_SEM_OWNER_DIED = 105;         // granted, but the owner's process died
inline constexpr ULONG ERROR_SEM_NOT_FOUND = 187;          // no semaphore of that name and kind
inline constexpr ULONG ERROR_DUPLICATE_NAME = 285;         // a semaphore of that name exists
inline constexpr ULONG ERROR_NOT_OWNER = 288;              // release by a thread that does not own
inline constexpr ULONG ERROR_TOO_MANY_OPENS = 291;         // too many processes have it open
inline constexpr ULONG ERROR_TOO_MANY_POSTS = 298;         // post count would pass 65535
inline constexpr ULONG ERROR_ALREADY_POSTED = 299;         // posted (and counted) again
inline constexpr ULONG ERROR_ALREADY_RESET = 300;          // reset an event that was not posted
inline constexpr ULONG ERROR_SEM_BUSY = 301;  // close of an owned or waited-on semaphore

// ---- Threads ----------------------------------------------------------------

inline constexpr ULONG ERROR_INVALID_FREQUENCY = 395;  // beep frequency outside 37 to 32767 Hz

using TASKFN = void (*)(void* arg);

#endif  // QLBASE_PLATFORM_SYSTYPES_H_
