// QLBASE - base library of the Quillon mail system.
#include "qlbase/store/folderstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "qlbase/core/log.h"
#include "qlbase/mail/index.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "qlbase/store/exchange.h"

struct FOLDERSTORE::Pending {
  QLANY* const* records = nullptr;  // not owned until filed
  ULONG count = 0;
  BYTE* data = nullptr;             // the note's bytes, owned by the caller's frame
  ULONG size = 0;
  ULONG rc = 0;
  bool taken = false;     // in a batch being written
  bool done = false;      // answered
  std::condition_variable wake;  // done, or this caller is to write the next batch
};

namespace {

// The system's error as a code: a full disk keeps its own, anything else
// is a general failure with errno in the log line.
ULONG FileCode(int err) noexcept {
  if (err == ENOSPC || err == EDQUOT) return ERROR_DISK_FULL;
  if (err == EACCES || err == EPERM) return ERROR_ACCESS_DENIED;
  if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
  if (err == EFBIG) return ERROR_DISK_FULL;
  return ERROR_GEN_FAILURE;
}

// The class the process's engine builds for the code, else the base class.
SOMClass* ClassFor(USHORT type, const char* base) noexcept {
  MENGINE* engine = pServerMailEngine != nullptr ? pServerMailEngine : pClientMailEngine;
  SOMClass* cls = engine != nullptr ? engine->MailEngineQueryObjClass(type) : nullptr;
  return cls != nullptr ? cls : ObjModelFindClass(base);
}

// Whether a whole NOTE record starts at data: what a note after a damaged
// one would look like.
bool NoteStartsAt(const BYTE* data, ULONG size) noexcept {
  if (size < 2 || data[0] != 0 || data[1] != OBJTYPE_NOTE) return false;
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  if (!pipe) return false;
  (void)pipe->PipeMemSetReadBuffer(data, size);
  ULONG rc = 0;
  ObjPtr<QLANY> obj(ExchangeReadRecord(pipe.get(), &rc));
  return obj != nullptr && obj->ObjQueryObjType() == OBJTYPE_NOTE;
}

void SyncDirectoryOf(const char* path) noexcept {
  const char* slash = std::strrchr(path, '/');
  const std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    QL_LOG(4, "FolderStoreOpen: the directory '%s' could not be flushed (errno %d)", dir.c_str(),
           errno);
  }
  if (fd >= 0) close(fd);
}

ULONG WriteRecord(PIPE* pipe, QLANY* obj) noexcept {
  ULONG rc = obj->ObjWriteTypeToPipe(pipe);
  if (rc == 0) rc = obj->ObjWriteToPipe(pipe, 0);
  return rc;
}

}  // namespace

FOLDERSTORE::FOLDERSTORE() noexcept = default;

FOLDERSTORE::~FOLDERSTORE() { (void)FolderStoreClose(); }

ULONG FOLDERSTORE::MakeFolder() noexcept {
  if (pFolder) return 0;
  SOMClass* cls = ClassFor(OBJTYPE_FOLDER, "FOLDER");
  pFolder.reset(cls != nullptr ? static_cast<QLOBJ*>(cls->somNew()) : nullptr);
  if (!pFolder) {
    QL_LOG(5, "FolderStore: no folder object, rc=%d", ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

void FOLDERSTORE::File(QLANY* const* records, ULONG count) noexcept {
  auto* head = static_cast<QLOBJ*>(records[0]);
  SOMClass* cls = ClassFor(OBJTYPE_INDEX, "INDEX");
  QLOBJ* entry = cls != nullptr ? static_cast<QLOBJ*>(cls->somNew()) : nullptr;
  if (entry == nullptr || pFolder->ObjAppendChild(1, &entry) != 0) {
    // The note is in the file and comes back at the next open.
    QL_LOG(5, "FolderStore: no index entry for a note, rc=%d", ERROR_NOT_ENOUGH_MEMORY);
    if (entry != nullptr) entry->somFree();
    for (ULONG i = 0; i < count; ++i) records[i]->somFree();
    return;
  }
  auto* index = static_cast<INDEX*>(entry);
  (void)index->IndexSetType(INDEXTYPE_NOTE);
  (void)index->ObjSetName(head->ObjQueryName());
  (void)index->ObjAppendChild(1, &head);
  for (ULONG i = 1; i < count; ++i) {
    auto* part = static_cast<QLOBJ*>(records[i]);
    (void)head->ObjAppendChild(1, &part);
  }
  (void)head->ObjUpdateIndex(index);
}

ULONG FOLDERSTORE::FolderStoreLoad(const BYTE* data, ULONG size, ULONG* whole) noexcept {
  *whole = 0;
  const std::lock_guard<std::mutex> hold(folderLock_);
  ULONG rc = MakeFolder();
  if (rc != 0) return rc;
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  if (!pipe) return ERROR_NOT_ENOUGH_MEMORY;
  (void)pipe->PipeMemSetReadBuffer(data, size);
  std::vector<QLANY*> note;
  const auto fileNote = [&] {
    if (!note.empty()) File(note.data(), static_cast<ULONG>(note.size()));
    note.clear();
  };
  ULONG noteStart = 0;
  for (;;) {
    const auto at = static_cast<ULONG>(pipe->_get_pNextRead() - pipe->_get_pReadBuffer());
    if (pipe->_get_pNextRead() == pipe->_get_pEndReadBuffer()) {
      fileNote();
      *whole = size;
      return 0;
    }
    QLANY* obj = ExchangeReadRecord(pipe.get(), &rc);
    const bool atEnd = pipe->_get_pNextRead() == pipe->_get_pEndReadBuffer();
    if (obj != nullptr && obj->ObjQueryObjType() == OBJTYPE_NOTE) {
      fileNote();
      *whole = at;
      noteStart = at;
      note.push_back(obj);
      continue;
    }
    if (obj != nullptr && ExchangeIsPart(obj) && !note.empty()) {
      note.push_back(obj);
      continue;
    }
    if (obj != nullptr) obj->somFree();
    // Only a part cut short belongs to the note before it; any other record
    // starts after that note, which therefore ended whole.
    const bool partCut = obj == nullptr && size - at >= 2 && data[at] == 0 &&
                         (data[at + 1] == OBJTYPE_NPHEADER || data[at + 1] == OBJTYPE_NPDATA);
    if (!partCut) fileNote();
    const ULONG from = note.empty() ? at : noteStart;
    // A record that ran into the end of the data is the tail of a note cut
    // short, unless a whole note starts after its start: then the length
    // that swallowed the rest was damage, and cutting would lose that note.
    bool cut = obj == nullptr && atEnd;
    for (ULONG k = from + 1; cut && k + 2 <= size; ++k) {
      if (NoteStartsAt(data + k, size - k)) cut = false;
    }
    for (QLANY* part : note) part->somFree();
    note.clear();
    *whole = from;
    if (cut) return 0;
    QL_LOG(5, "FolderStoreLoad: the record at offset %u is damaged or out of place, rc=%x", at,
           obj != nullptr ? ERROR_INVALID_DATA : rc);
    return FOLDERSTORE_ERROR_DAMAGED;
  }
}

ULONG FOLDERSTORE::FolderStoreOpen(const char* path, ULONG flags) noexcept {
  (void)FolderStoreClose();
  const bool readonly = (flags & FOLDERSTORE_READONLY) != 0;
  int file = readonly ? open(path, O_RDONLY | O_CLOEXEC) : open(path, O_RDWR | O_CLOEXEC);
  if (file < 0 && !readonly && errno == ENOENT) {
    file = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A new file's name must be on the disk before its first note is
    // confirmed: the directory is flushed too.
    if (file >= 0) SyncDirectoryOf(path);
  }
  if (file < 0) {
    const int err = errno;
    if (readonly && err == ENOENT) {
      const std::lock_guard<std::mutex> hold(folderLock_);
      return MakeFolder();
    }
    QL_LOG(5, "FolderStoreOpen: cannot open '%s' (errno %d), rc=%d", path, err, FileCode(err));
    return FileCode(err);
  }
  if (flock(file, (readonly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    close(file);
    QL_LOG(5, "FolderStoreOpen: '%s' is in use by another process, rc=%x", path,
           FOLDERSTORE_ERROR_LOCKED);
    return FOLDERSTORE_ERROR_LOCKED;
  }
  struct stat st {};
  ULONG rc = fstat(file, &st) == 0 ? 0 : FileCode(errno);
  if (rc == 0 && static_cast<unsigned long long>(st.st_size) > 0xFFFFFFF0ULL) {
    QL_LOG(5, "FolderStoreOpen: '%s' is larger than a folder may be, rc=%d", path,
           ERROR_INVALID_DATA);
    rc = ERROR_INVALID_DATA;
  }
  const auto size = static_cast<ULONG>(rc == 0 ? st.st_size : 0);
  MemPtr<BYTE> bytes(static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, size != 0 ? size : 1)));
  if (rc == 0 && !bytes) rc = ERROR_NOT_ENOUGH_MEMORY;
  for (ULONG got = 0; rc == 0 && got < size;) {
    const ssize_t n = pread(file, bytes.get() + got, size - got, got);
    if (n > 0) {
      got += static_cast<ULONG>(n);
    } else if (n == 0 || errno != EINTR) {
      rc = n == 0 ? ERROR_INVALID_DATA : FileCode(errno);
      QL_LOG(5, "FolderStoreOpen: cannot read '%s', rc=%d", path, rc);
    }
  }
  ULONG whole = 0;
  if (rc == 0) rc = FolderStoreLoad(bytes.get(), size, &whole);
  if (rc == FOLDERSTORE_ERROR_DAMAGED) {
    QL_LOG(5, "FolderStoreOpen: '%s' is damaged after its note at offset %u; refused", path,
           whole);
  }
  if (rc == 0 && whole < size) {
    QL_LOG(4, "FolderStoreOpen: '%s' ends in a note cut short; cut back from %u to %u bytes",
           path, size, whole);
    if (!readonly && (ftruncate(file, whole) != 0 || fdatasync(file) != 0)) {
      rc = FileCode(errno);
      QL_LOG(5, "FolderStoreOpen: cannot cut '%s' back, rc=%d", path, rc);
    }
  }
  const std::lock_guard<std::mutex> hold(lock_);
  if (rc != 0) {
    close(file);
    const std::lock_guard<std::mutex> holdFolder(folderLock_);
    pFolder.reset();
    return rc;
  }
  pszPath.reset(static_cast<char*>(MemAllocMem(__FILE__, __LINE__, std::strlen(path) + 1)));
  if (pszPath) std::memcpy(pszPath.get(), path, std::strlen(path) + 1);
  ulSize = whole;
  bBroken = FALSE;
  bNoFlush = (flags & FOLDERSTORE_NOFLUSH) != 0 ? TRUE : FALSE;
  if (readonly) {
    close(file);
  } else {
    fd = file;
  }
  return 0;
}

ULONG FOLDERSTORE::WriteBatch(const std::vector<Pending*>& batch, ULONG start) noexcept {
  ULONG rc = 0;
  int err = 0;
  unsigned long long end = start;
  for (const Pending* p : batch) end += p->size;
  if (end > 0xFFFFFFF0ULL) {
    QL_LOG(5, "FolderStoreAppend: the folder file would grow past its limit, rc=%d",
           ERROR_DISK_FULL);
    return ERROR_DISK_FULL;
  }
  // The notes go out in pieces of at most IOV_MAX, each written until it
  // is all there or the system refuses.
  std::vector<iovec> iov;
  iov.reserve(batch.size());
  for (const Pending* p : batch) iov.push_back({p->data, p->size});
  off_t at = start;
  std::size_t first = 0;
  while (rc == 0 && first < iov.size()) {
    const int n = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t wrote = pwritev(fd, &iov[first], n, at);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      err = errno;
      rc = FileCode(err);
      break;
    }
    if (wrote == 0) {
      err = ENOSPC;
      rc = ERROR_DISK_FULL;
      break;
    }
    at += wrote;
    auto left = static_cast<std::size_t>(wrote);
    while (left > 0 && first < iov.size()) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<BYTE*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  if (rc == 0 && bNoFlush == FALSE) {
    ++ulFlushes;
    if (fdatasync(fd) != 0) {
      err = errno;
      rc = FileCode(err);
    }
  }
  if (rc == 0) return 0;
  QL_LOG(5, "FolderStoreAppend: writing %u notes to '%s' failed (errno %d), rc=%d",
         static_cast<ULONG>(batch.size()), pszPath ? pszPath.get() : "", err, rc);
  // What reached the file of these notes must go: after it the next note
  // would follow a partial one.
  if (ftruncate(fd, start) != 0 || fdatasync(fd) != 0) {
    bBroken = TRUE;
    QL_LOG(5, "FolderStoreAppend: '%s' cannot be cut back to %u bytes (errno %d); no more notes "
           "are taken, rc=%x", pszPath ? pszPath.get() : "", start, errno, FOLDERSTORE_ERROR_BROKEN);
  }
  return rc;
}

ULONG FOLDERSTORE::FolderStoreAppend(QLANY* const* records, ULONG count) noexcept {
  const auto drop = [&] {
    for (ULONG i = 0; i < count; ++i) {
      if (records[i] != nullptr) records[i]->somFree();
    }
  };
  if (count == 0 || records[0] == nullptr || records[0]->ObjQueryObjType() != OBJTYPE_NOTE) {
    QL_LOG(5, "FolderStoreAppend: an append must start with a note, rc=%x",
           FOLDERSTORE_ERROR_NOT_NOTE);
    drop();
    return FOLDERSTORE_ERROR_NOT_NOTE;
  }
  // The bytes are made before the queue is joined, so that the writer of a
  // batch only writes.
  ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
  ULONG rc = out ? 0 : ERROR_NOT_ENOUGH_MEMORY;
  if (out) (void)out->PipeMemSetWriteIncrement(4096);
  for (ULONG i = 0; rc == 0 && i < count; ++i) {
    if (i > 0 && (records[i] == nullptr || !ExchangeIsPart(records[i]))) {
      rc = FOLDERSTORE_ERROR_NOT_NOTE;
      QL_LOG(5, "FolderStoreAppend: record %u of a note is no part, rc=%x", i, rc);
    } else {
      rc = WriteRecord(out.get(), records[i]);
    }
  }
  void* block = nullptr;
  ULONG size = 0;
  if (rc == 0) (void)out->PipeMemGetWriteBuffer(&block, &size);
  MemPtr<BYTE> bytes(static_cast<BYTE*>(block));
  if (rc != 0) {
    QL_LOG(5, "FolderStoreAppend: the note could not be serialised, rc=%x", rc);
    drop();
    return rc;
  }
  Pending mine;
  mine.records = records;
  mine.count = count;
  mine.data = bytes.get();
  mine.size = size;
  std::unique_lock<std::mutex> hold(lock_);
  // An open file always has its folder.
  if (fd < 0 || bBroken) {
    rc = fd < 0 ? FOLDERSTORE_ERROR_NOT_OPEN : FOLDERSTORE_ERROR_BROKEN;
    QL_LOG(5, "FolderStoreAppend: the folder takes no notes, rc=%x", rc);
    hold.unlock();
    drop();
    return rc;
  }
  queue_.push_back(&mine);
  // Each caller sleeps on its own condition: only the one that is to write
  // next and the ones whose notes are durable are woken, not every caller
  // at every batch.
  while (!mine.done) {
    if (bWriting || mine.taken) {
      mine.wake.wait(hold);
      continue;
    }
    // This thread writes what has queued up, its own note among it.
    std::vector<Pending*> batch;
    batch.swap(queue_);
    for (Pending* p : batch) p->taken = true;
    bWriting = TRUE;
    const unsigned long long ticket = ullBatches++;
    const ULONG start = ulSize;
    const BOOL broken = bBroken;
    hold.unlock();
    const ULONG batchRc = broken ? FOLDERSTORE_ERROR_BROKEN : WriteBatch(batch, start);
    hold.lock();
    if (batchRc == 0) {
      for (const Pending* p : batch) ulSize += p->size;
    }
    // The next batch may be written while this one is filed; the folder
    // takes the batches in the order of the file.
    bWriting = FALSE;
    if (!queue_.empty()) queue_.front()->wake.notify_one();
    filed_.wait(hold, [&] { return ullFiled == ticket; });
    // The callers hear of their notes while the batch is still being filed:
    // whoever looks into the folder after that waits for the folder's lock,
    // taken here first, so that the notes are there when they look.
    std::unique_lock<std::mutex> holdFolder(folderLock_);
    // The objects themselves: a caller's array goes with its caller.
    std::vector<std::vector<QLANY*>> toFile;
    for (Pending* p : batch) {
      if (batchRc == 0) toFile.emplace_back(p->records, p->records + p->count);
      p->rc = batchRc;
      p->done = true;
      if (p != &mine) p->wake.notify_one();
    }
    hold.unlock();
    for (const std::vector<QLANY*>& note : toFile) {
      File(note.data(), static_cast<ULONG>(note.size()));
    }
    holdFolder.unlock();
    hold.lock();
    ++ullFiled;
    filed_.notify_all();
  }
  hold.unlock();
  if (mine.rc != 0) drop();
  return mine.rc;
}

ULONG FOLDERSTORE::FolderStoreQueryCount() noexcept {
  const std::lock_guard<std::mutex> hold(folderLock_);
  return pFolder ? pFolder->ObjQueryChildCount() : 0;
}

ULONG FOLDERSTORE::FolderStoreWriteIndex(PIPE* pipe, ULONG* count) noexcept {
  *count = 0;
  const std::lock_guard<std::mutex> hold(folderLock_);
  if (!pFolder) return 0;
  for (QLOBJ* entry = pFolder->ObjQueryFirstChild(); entry != nullptr;
       entry = pFolder->ObjQueryNextChild(entry)) {
    const ULONG rc = WriteRecord(pipe, entry);
    if (rc != 0) return rc;
    ++*count;
  }
  return 0;
}

QLOBJ* FOLDERSTORE::FolderStoreQueryFolder() noexcept {
  const std::lock_guard<std::mutex> hold(folderLock_);
  return pFolder.get();
}

ULONG FOLDERSTORE::FolderStoreQuerySize() noexcept {
  const std::lock_guard<std::mutex> hold(lock_);
  return ulSize;
}

ULONG FOLDERSTORE::FolderStoreQueryFlushCount() noexcept {
  const std::lock_guard<std::mutex> hold(lock_);
  return ulFlushes;
}

ULONG FOLDERSTORE::FolderStoreClose() noexcept {
  std::unique_lock<std::mutex> hold(lock_);
  // A batch under way finishes first: its callers wait for its answer.
  while (bWriting || !queue_.empty() || ullFiled != ullBatches) filed_.wait(hold);
  ULONG rc = 0;
  if (fd >= 0 && bNoFlush != FALSE && fdatasync(fd) != 0) {
    rc = FileCode(errno);
    QL_LOG(5, "FolderStoreClose: flushing '%s' failed, rc=%d", pszPath ? pszPath.get() : "", rc);
  }
  if (fd >= 0 && close(fd) != 0) {
    rc = FileCode(errno);
    QL_LOG(5, "FolderStoreClose: closing '%s' failed, rc=%d", pszPath ? pszPath.get() : "", rc);
  }
  fd = -1;
  {
    const std::lock_guard<std::mutex> holdFolder(folderLock_);
    pFolder.reset();
  }
  pszPath.reset();
  ulSize = 0;
  bBroken = FALSE;
  return rc;
}
