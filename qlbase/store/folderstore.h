// QLBASE - base library of the Quillon mail system.
//
// FOLDERSTORE keeps a folder of notes in one file: each note as its typed
// records (the NOTE record, then the records of its parts), one note after
// the other, and in memory a FOLDER object with an index entry per note,
// the note below its entry and the parts below the note. A server, a tool
// that lists a folder and an import or export share it.
//
// Durability. FolderStoreAppend returns 0 only once the note is whole in
// the file and the file's data has been flushed to the disk (fdatasync).
// Notes appended by several threads at once are written and flushed
// together (group commit): one thread writes the notes that queued while
// the disk was busy, all in one flush, and each caller is answered when its
// own note is durable. A failed write or flush cuts the file back to the
// end of the last whole note before the callers hear of it, so the file
// never holds a partial note followed by others. If even that cut fails,
// the store takes no more notes (FOLDERSTORE_ERROR_BROKEN) until it is
// opened again.
//
// Loading. A note whose records end before the end of the file is whole.
// At open, a file that ends inside a note (the writer stopped while
// writing it, before it was confirmed) is cut back to its last whole note.
// Anything else that cannot be read, or a note that ends in a damaged
// record with further notes after it, is refused with a log line and
// FOLDERSTORE_ERROR_DAMAGED; the file is left as it is, for a person to
// look at. A note cut exactly between two of its records cannot be told
// from a whole one: it was never confirmed, and it loads as it stands.
//
// The file is created with mode 0600 and locked for the process that opens
// it for writing, so two servers cannot append to one folder.
//
// Threads. Every operation may be called from any thread; the store has
// one lock for the folder and one queue for the writes. The objects below
// the folder belong to the store: FolderStoreQueryFolder is for a caller
// that runs alone (a tool, a test).
#ifndef QLBASE_STORE_FOLDERSTORE_H_
#define QLBASE_STORE_FOLDERSTORE_H_

#include <condition_variable>
#include <mutex>
#include <vector>

#include "qlbase/core/mem.h"
#include "qlbase/mail/qlobj.h"
#include "qlbase/pipe/pipe.h"

inline constexpr ULONG FOLDERSTORE_ERROR_DAMAGED = 0xE0000B01;  // the file is damaged before its end
inline constexpr ULONG FOLDERSTORE_ERROR_BROKEN = 0xE0000B02;   // a failed append could not be undone
inline constexpr ULONG FOLDERSTORE_ERROR_LOCKED = 0xE0000B03;   // another process writes the file
inline constexpr ULONG FOLDERSTORE_ERROR_NOT_OPEN = 0xE0000B04; // no file is open for writing
inline constexpr ULONG FOLDERSTORE_ERROR_NOT_NOTE = 0xE0000B05; // an append that starts with no NOTE

// FolderStoreOpen flags.
inline constexpr ULONG FOLDERSTORE_READONLY = 0x0001;  // load only: no create, no cut, no appends
// Appends are not flushed: for a scratch folder whose loss costs nothing
// (a test, an import that is flushed once at its end by closing).
inline constexpr ULONG FOLDERSTORE_NOFLUSH = 0x0002;

class QLBASE_EXPORT FOLDERSTORE {
 public:
  FOLDERSTORE() noexcept;
  ~FOLDERSTORE();
  FOLDERSTORE(const FOLDERSTORE&) = delete;
  FOLDERSTORE& operator=(const FOLDERSTORE&) = delete;

  // Opens the file (creating it, 0600, unless readonly) and loads its
  // notes into a new folder; a file that is not there is an empty folder
  // for a readonly open too. The classes come from the process's mail
  // engine, as for every record read. 0, or the code of what failed (an
  // open or read of the file, FOLDERSTORE_ERROR_LOCKED,
  // FOLDERSTORE_ERROR_DAMAGED); after a failure nothing is open.
  [[nodiscard]] ULONG FolderStoreOpen(const char* path, ULONG flags) noexcept;
  // Loads the notes of a folder file's bytes into the folder, after those
  // it holds, without a file. *whole is the offset just past the last
  // whole note. 0 when every byte belongs to a whole note or the last one
  // is only cut short (then *whole < size), else FOLDERSTORE_ERROR_DAMAGED
  // (the notes before the damage are loaded).
  [[nodiscard]] ULONG FolderStoreLoad(const BYTE* data, ULONG size, ULONG* whole) noexcept;
  // Appends one note, records[0] the NOTE and the rest its parts, and files
  // it below a new index entry once it is durable. The store takes the
  // objects whatever the result, and destroys them when they are not filed.
  // 0, or the code of the failed serialisation, write or flush (the file is
  // then as it was before), FOLDERSTORE_ERROR_NOT_NOTE, _NOT_OPEN, _BROKEN.
  [[nodiscard]] ULONG FolderStoreAppend(QLANY* const* records, ULONG count) noexcept;
  // Notes held.
  ULONG FolderStoreQueryCount() noexcept;
  // Writes each index entry as a typed record, in the folder's order, and
  // sets *count to their number; stops at the first failure of the pipe.
  [[nodiscard]] ULONG FolderStoreWriteIndex(PIPE* pipe, ULONG* count) noexcept;
  // The folder and everything below it (owned by the store); NULL before
  // the first open or load.
  QLOBJ* FolderStoreQueryFolder() noexcept;
  // The bytes the file holds (the end of its last whole note).
  ULONG FolderStoreQuerySize() noexcept;
  // Flushes the file has had since it was opened; notes per flush tell how
  // well group commit batches.
  ULONG FolderStoreQueryFlushCount() noexcept;
  // Closes the file and forgets the folder; a file opened with
  // FOLDERSTORE_NOFLUSH is flushed first. 0, or the code of the flush or
  // the close.
  ULONG FolderStoreClose() noexcept;

 private:
  struct Pending;  // one queued append

  ULONG MakeFolder() noexcept;
  // Files a note (records[0] the NOTE) below a new index entry; the lock is
  // held by the caller (folderLock_). The objects are the folder's
  // afterwards, or destroyed.
  void File(QLANY* const* records, ULONG count) noexcept;
  // Writes and flushes the queued appends at the file's end; cuts back on
  // failure. Called by one thread at a time, without the lock.
  ULONG WriteBatch(const std::vector<Pending*>& batch, ULONG start) noexcept;

  std::mutex lock_;                   // the queue and the state below, but the folder
  std::condition_variable filed_;     // a batch was filed
  std::mutex folderLock_;             // pFolder and everything below it; after lock_
  MemPtr<char> pszPath;               // owned; the file's name
  int fd = -1;                        // the file; -1 when none is open for writing
  ObjPtr<QLOBJ> pFolder;              // the folder and its notes
  unsigned long long ullBatches = 0;  // batches taken from the queue
  unsigned long long ullFiled = 0;    // batches filed into the folder, in order
  ULONG ulSize = 0;                   // the end of the last whole note in the file
  ULONG ulFlushes = 0;                // fdatasync calls made
  BOOL bBroken = FALSE;               // a failed append could not be cut back
  BOOL bWriting = FALSE;              // a thread is writing a batch
  BOOL bNoFlush = FALSE;              // FOLDERSTORE_NOFLUSH: appends are not flushed
  std::vector<Pending*> queue_;       // appends waiting for the next batch
};

#endif  // QLBASE_STORE_FOLDERSTORE_H_
