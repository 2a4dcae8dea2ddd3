// QLBASE - base library of the Quillon mail system.
//
// The File services: finding files, their attributes, temporary and unique
// names, deleting (with retries) and deleting whole trees, renaming, moving
// and copying, loading a file into memory and writing memory to a file,
// locating the program, searching along the search paths, splitting path
// names, and buffered streams. Every module of the mail system goes through
// them for its files.
//
// What the names mean on Linux:
//   - "/" separates directories. Where these functions take a path apart
//     (base names, path names, full names, trailing delimiters) a "\" counts
//     as a separator too, so names written by older parts of the system
//     still split where they always did.
//   - There are no drive letters. FileQueryCurrentPath gives the current
//     directory ("/home/mail"); FileQueryFileSystem tests the current
//     directory whatever the drive letter; FileMakeUniqueName uses the
//     directory it is given, or the current one, and tests that directory for
//     long names. A base name still drops a leading "X:".
//   - The search lists PATH, DPATH, LIBPATH, HELP and BOOKSHELF are
//     colon-separated. The temporary directory is TMP, or TMPDIR when TMP is
//     not set.
//   - Share modes hold among the processes that use this library; the file
//     layer (platform/fileio.h) says how.
//   - Paths may be as long as the system allows (4095 characters); only
//     FileQueryCurrentPath keeps its caller's buffer of 263 bytes.
//   - File names are case-sensitive, so FileQueryEqualNames compares them as
//     they are; two names of the same file (links, case-insensitive file
//     systems) count as equal too.
//
// Nothing here runs a program or a shell, and a name opens or changes only the
// file it names: FileDelete never removes a directory, FileRename never
// replaces an existing file, FileCopy replaces the target's name instead of
// writing through it, and FileDeleteDirectoryTree never follows a symbolic
// link out of the tree.
//
// Texts returned as char* are new Mem texts that the caller frees with
// MemFreeMem; const char* results point into the argument. A stream is a
// FILEHANDLE, FILEHANDLE_NONE (-1) when there is none.
//
// Threads: the functions keep no state of their own and may be called from
// any thread. Two threads that make temporary or unique names in the same
// directory at the same time may get the same name, since a name is chosen by
// testing for existence and not reserved.
#ifndef QLBASE_UTIL_FILE_H_
#define QLBASE_UTIL_FILE_H_

#include "qlbase/core/qltypes.h"
#include "qlbase/platform/systypes.h"

using FILEHANDLE = LONG;
inline constexpr FILEHANDLE FILEHANDLE_NONE = -1;

// Codes of the whole-file functions (0xE0000 + n, not 0xE0000000 + n).
inline constexpr ULONG FILE_ERR_NO_MEMORY = 0xE0080;    // the buffer could not be allocated
inline constexpr ULONG FILE_ERR_MISSING_ARG = 0xE0081;  // a missing argument
inline constexpr ULONG FILE_ERR_OPEN = 0xE0082;         // the file failed to open
inline constexpr ULONG FILE_ERR_SIZE = 0xE0083;         // the file's size was not readable

// Search kinds of FileSearchFile (after the current and the program's
// directory): 0 PATH; 1 LIBPATH; 2 and 3 HELP, BOOKSHELF, PATH, DPATH; 4 DPATH,
// PATH (data files); 5 and above nothing more.
inline constexpr ULONG FILE_SEARCH_PROGRAM = 0;
inline constexpr ULONG FILE_SEARCH_LIBRARY = 1;
inline constexpr ULONG FILE_SEARCH_HELP = 2;
inline constexpr ULONG FILE_SEARCH_BOOK = 3;
inline constexpr ULONG FILE_SEARCH_DATA = 4;

// Levels of FileQueryPathInfo and FileSetPathInfo.
inline constexpr ULONG FILE_INFO_STANDARD = 1;  // a FILEINFO
inline constexpr ULONG FILE_INFO_FULLNAME = 5;  // the full name (query only)

// The standard path information: the file layer's status record.
using FILEINFO = FSSTATUS;

// ---- Finding files ----------------------------------------------------------

// Starts a search (pattern: a directory and shell wild cards, "dir/*.txt";
// "*.*" matches every name) and reports the first entry. attributes says
// which kinds of entry may be reported besides plain files: FILE_ATTR_HIDDEN
// (names starting with "."), FILE_ATTR_DIRECTORY ("." and ".." included).
// With name and *nameSize: a name that does not fit gets its first
// *nameSize - 1 characters and the result 111; otherwise *nameSize becomes the
// name's length plus one. *isDirectory (may be NULL) tells directories. 3 for
// a missing pattern or directory, 6 for a missing handle, 18 when nothing
// matches (no search stays open then).
[[nodiscard]] QLBASE_EXPORT ULONG FileFindFirst(const char* pattern, ULONG* handle,
                                                ULONG attributes, ULONG* nameSize, char* name,
                                                BOOL* isDirectory) noexcept;
// The next entry, as FileFindFirst; 18 at the end, 6 for an unknown handle.
[[nodiscard]] QLBASE_EXPORT ULONG FileFindNext(ULONG handle, ULONG* nameSize, char* name,
                                               BOOL* isDirectory) noexcept;
// 6 for handle 0 or any other unknown handle.
QLBASE_EXPORT ULONG FileFindClose(ULONG handle) noexcept;

// ---- Attributes and information ----------------------------------------------

// 1 if the name is taken (a file, a directory, a symbolic link), else 0.
QLBASE_EXPORT BOOL FileQueryExist(const char* path) noexcept;
// Level 1 fills a FILEINFO, level 5 the full name (FileGetFullName) as a text;
// 111 when the buffer is too small, 124 for another level.
[[nodiscard]] QLBASE_EXPORT ULONG FileQueryPathInfo(const char* path, ULONG level, void* buffer,
                                                    ULONG size) noexcept;
// Level 1 sets the times of a FILEINFO (0 keeps a time) and its read-only
// attribute; options are ignored. 124 for another level.
[[nodiscard]] QLBASE_EXPORT ULONG FileSetPathInfo(const char* path, ULONG level, const void* buffer,
                                                  ULONG size, ULONG options) noexcept;
// 1 if the file has no write permission at all, 0 if it has or on error.
QLBASE_EXPORT BOOL FileQueryReadonly(const char* path) noexcept;
// Clears every write permission bit, or gives the owner write permission back.
QLBASE_EXPORT ULONG FileSetReadonly(const char* path, BOOL readonly) noexcept;
// The size of a regular file (0 for a directory or device); 0xE0081 for a
// missing argument, 0xE0083 when the size cannot be read or does not fit in
// 32 bits.
[[nodiscard]] QLBASE_EXPORT ULONG FileQuerySize(const char* path, ULONG* size) noexcept;
// Whether the current directory (the drive letter does not matter on Linux)
// can hold files with long names: 1 long names, 0 only names of eight and
// three characters, -1 no file can be created there. A test file is created
// and removed again; a file of the test name that exists already is left
// alone and counts as proof.
QLBASE_EXPORT LONG FileQueryFileSystem(char drive) noexcept;
// 0 for a directory, 1 for a file, otherwise the platform's code (2, 3, ...).
QLBASE_EXPORT ULONG FileTestPath(const char* path) noexcept;
// 1 if both name the same file: equal full names, or two names of one file.
QLBASE_EXPORT BOOL FileQueryEqualNames(const char* name1, const char* name2) noexcept;
// 1 if the file lies directly in the temporary directory (TMP, else TMPDIR).
QLBASE_EXPORT BOOL FileIsTempFile(const char* path) noexcept;
// The current directory into a buffer of 263 bytes; an empty text, with a log
// line, when it is longer than the buffer. Returns the buffer.
QLBASE_EXPORT char* FileQueryCurrentPath(char* buffer) noexcept;
inline constexpr ULONG FILE_CURRENT_PATH_SIZE = 263;

// ---- Names ----------------------------------------------------------------

// directory (NULL: the temporary directory, else the current one) + "QX" +
// minutes, seconds and hundredths of now + "." + extension (".TMP" for NULL
// or ""); while that name is taken, the last character of the time stamp
// (the one before the full stop that starts the extension, even when the
// extension holds full stops of its own) runs through "A" to "Z". NULL when all are taken, when the
// directory is too long, or when the extension holds a "/" (it would lead out of the directory).
QLBASE_EXPORT char* FileMakeTempName(const char* directory, const char* extension) noexcept;
// A name in directory (NULL: the current one) made of the letters and digits
// of wanted, at most eight in upper case with short names (or when the
// directory holds only short names), then "." + extension if given; a taken
// name gets a counter written over its last characters (REPORT, REPOR0 ...
// REPOR9, REPO10). Without a usable wanted name, FileMakeTempName. When the
// counter is wider than the name, the counter is the name. A long name is cut
// so that the whole entry fits the 255 bytes a directory entry holds.
QLBASE_EXPORT char* FileMakeUniqueName(const char* directory, const char* wanted,
                                       const char* extension, BOOL shortNames) noexcept;
// The absolute path of path with "." and ".." resolved as text (symbolic
// links are not resolved, and the file need not exist); a final "/" or "\"
// is kept. NULL for NULL or "" and when the current directory is unknown.
// The caller's text is never changed.
QLBASE_EXPORT char* FileGetFullName(const char* path) noexcept;
// The part after the last "/" or "\" (or after a leading "X:"); "" for NULL.
QLBASE_EXPORT const char* FileQueryBaseName(const char* path) noexcept;
// The part before the last "/" or "\", or a copy when there is none.
QLBASE_EXPORT char* FileGetPathName(const char* path) noexcept;
// The part before the last full stop anywhere in the path, or a copy.
QLBASE_EXPORT char* FileGetNameWithoutExt(const char* path) noexcept;
// The part after the last full stop anywhere in the path ("/a.b/file" gives
// "b/file"), or NULL.
QLBASE_EXPORT const char* FileQueryExtension(const char* path) noexcept;
// Returns path unchanged.
QLBASE_EXPORT const char* FileTruncateTrailingDelimiter(const char* path) noexcept;
// The directory of the running program, else of this library's file; NULL if
// neither is known.
QLBASE_EXPORT char* FileGetExePath() noexcept;
// The full path of the first file of that name in the current directory, the
// program's directory, then the directories of the kind's search lists. An
// absolute name is only tested for itself. Directories are not found.
QLBASE_EXPORT char* FileSearchFile(const char* name, ULONG kind) noexcept;

// ---- Changing the file system ------------------------------------------------

// Creates the directory and any missing parents; 0 if it exists already; 2
// for a network path ("\\server..."). Otherwise the platform's code.
[[nodiscard]] QLBASE_EXPORT ULONG FileMakePath(const char* directory) noexcept;
// Removes a file name (never a directory; a symbolic link itself, not its
// target), trying up to six times two seconds apart while the file is still
// there and not read-only. 0, or the last failure's code.
QLBASE_EXPORT ULONG FileDelete(const char* path) noexcept;
// Deletes the directory with everything in it, depth first, going on past
// failures. Symbolic links inside are removed, never followed; a directory
// argument that is a symbolic link is not entered. 3 for a missing directory
// (nothing is logged); otherwise the code of removing the directory itself.
[[nodiscard]] QLBASE_EXPORT ULONG FileDeleteDirectoryTree(const char* directory) noexcept;
// Renames; an existing newName makes it fail (80). 1 for a missing name.
[[nodiscard]] QLBASE_EXPORT ULONG FileRename(const char* oldName, const char* newName,
                                             ULONG ignored) noexcept;
// Renames, else (another file system, an existing target) copies with
// replacement and deletes the source; 0 once the copy is made, whatever the
// delete. 1 for a missing name.
[[nodiscard]] QLBASE_EXPORT ULONG FileMove(const char* oldName, const char* newName,
                                           ULONG ignored) noexcept;
// Copies a regular file, replacing an existing target (see the file comment).
// 1 for a missing name.
[[nodiscard]] QLBASE_EXPORT ULONG FileCopy(const char* oldName, const char* newName,
                                           ULONG ignored) noexcept;

// ---- Whole files --------------------------------------------------------------

// Reads a regular file into memory. With *buffer NULL a Mem block of the
// file's size + 1 is allocated (the caller frees it) and *length becomes the
// size; with a caller's block of *length + 1 bytes, at most *length bytes are
// read and *length becomes the count. A zero byte follows the data. On a read
// error an allocated block is freed again and *buffer is NULL. 0 or the read's
// code; 0xE0081 missing argument, 0xE0082 open failed, 0xE0083 no size,
// 0xE0080 out of memory.
[[nodiscard]] QLBASE_EXPORT ULONG FileLoadIntoMemory(const char* path, void** buffer,
                                                     ULONG* length) noexcept;
// Writes length bytes as the whole file, denying all sharing while it writes;
// an existing file is replaced with replace set, else left alone (0xE0082). A
// length of 0 for a file that does not exist does nothing. 0, the write's
// code, 0xE0081 for a missing argument, 0xE0082 when the open failed.
[[nodiscard]] QLBASE_EXPORT ULONG FileWriteMemoryToFile(const char* path, const void* buffer,
                                                        ULONG length, BOOL replace) noexcept;

// ---- Streams ----------------------------------------------------------------

// Opens with a run-time mode text: "r", "w", "a", each optionally with "+",
// then "b" or "t" (the same on Linux) and "x" (fail if the file exists).
// Shares with everybody. FILEHANDLE_NONE on failure.
[[nodiscard]] QLBASE_EXPORT FILEHANDLE FileOpen(const char* path, const char* mode) noexcept;
// Opens with open flags, a share mode and a permission for a created file
// (FILE_OPEN_*, FILE_SHARE_*, FILE_PERM_* of platform/fileio.h). The stream
// mode follows the flags: read only "r"; write only "w" with truncate,
// otherwise "a" (every write appends); read and write "w+" with truncate,
// "a+" with append, otherwise "r+". FILEHANDLE_NONE on failure, also when a
// share mode forbids the open (errno EBUSY).
[[nodiscard]] QLBASE_EXPORT FILEHANDLE FileOpenShared(const char* path, ULONG flags, ULONG share,
                                                      ULONG permission) noexcept;
// Closes and forgets the handle; the run-time result (0, or -1 also for an
// unknown handle).
QLBASE_EXPORT int FileClose(FILEHANDLE file) noexcept;
// With line set: one line of at most length - 1 bytes, its line end kept and
// a zero byte after it; returns its length (bytes, zero bytes inside
// included), 0 at the end of the file. Without: up to length bytes, the count,
// or -1 when fewer came and the stream's error indicator is set. -1 on error
// and for an unknown handle.
[[nodiscard]] QLBASE_EXPORT LONG FileRead(FILEHANDLE file, void* buffer, ULONG length,
                                          BOOL line) noexcept;
// 0 when all bytes were written, 1 otherwise.
[[nodiscard]] QLBASE_EXPORT ULONG FileWrite(FILEHANDLE file, const void* data,
                                            ULONG length) noexcept;
// origin 0 start, 1 current position, 2 end; 0 or -1.
QLBASE_EXPORT int FilePosition(FILEHANDLE file, LONG offset, ULONG origin) noexcept;
// Back to the start, error indicator cleared; 0 (-1 for an unknown handle).
QLBASE_EXPORT int FileRewind(FILEHANDLE file) noexcept;
QLBASE_EXPORT int FileFlush(FILEHANDLE file) noexcept;
// The stream's error indicator; 0 for FILEHANDLE_NONE and unknown handles.
QLBASE_EXPORT int FileError(FILEHANDLE file) noexcept;
// The stream's current position, for the library's file pipe; -1 on error.
QLBASE_EXPORT LONG FileQueryPosition(FILEHANDLE file) noexcept;

#endif  // QLBASE_UTIL_FILE_H_
