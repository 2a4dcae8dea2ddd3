// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/npdata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qlbase/core/log.h"
#include "qlbase/notes/npdatatest.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"
#include "qlbase/pipe/pipef.h"
#include "qlbase/platform/fileio.h"

QL_DEFINE_CLASS(NPDATA, NPHEADER, M_QLANY, 1, 0)
QL_BIND_CLASS(NPDATA);

namespace {

std::atomic<char* (*)()> g_tempNameRoutine{nullptr};

// Names passed over before NpDataSaveDataToTempFile gives up.
constexpr int kTempNameTries = 64;

// Data read from a pipe is taken in pieces no larger than this, so that a
// forged size costs no more memory than the bytes that really arrive.
constexpr ULONG kReadPiece = 1U << 20;

inline const char* OrNull(const char* text) noexcept { return text != nullptr ? text : "null"; }

// The kind of file (lstat's mode, links not followed) that name is, when it
// lies directly in the temporary directory; 0 elsewhere or if it is not
// there. A part removes by itself only a regular file there, and never
// writes through a link there.
mode_t ModeInTemp(const char* name) noexcept {
  MemPtr<char> full(FileGetFullName(name));
  if (!full || !FileIsTempFile(full.get())) return 0;
  struct stat st {};
  return lstat(full.get(), &st) == 0 ? st.st_mode : 0;
}

// Writes length bytes to a descriptor; 0 or the errno of the failure.
int WriteAll(int fd, const BYTE* data, ULONG length) noexcept {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data += n;
    length -= static_cast<ULONG>(n);
  }
  return 0;
}

}  // namespace

#if QLBASE_TEST_HOOKS
void NpDataTestSetTempNameRoutine(char* (*routine)()) noexcept { g_tempNameRoutine.store(routine); }
#endif

NPDATA::NPDATA() noexcept = default;
NPDATA::~NPDATA() = default;

// ---------------------------------------------------------------------------
// Raw fields and simple operations

QLANY* NPDATA::_get_pAvpProfile() const noexcept { return pAvpProfile; }
void NPDATA::_set_pAvpProfile(QLANY* profile) noexcept { pAvpProfile = profile; }
ULONG NPDATA::_get_ulFormat() const noexcept { return ulFormat; }
void NPDATA::_set_ulFormat(ULONG format) noexcept { ulFormat = format; }
ULONG NPDATA::_get_ulDataSize() const noexcept { return ulDataSize; }
void NPDATA::_set_ulDataSize(ULONG size) noexcept { ulDataSize = size; }
void* NPDATA::_get_pData() const noexcept { return pData.get(); }

void NPDATA::_set_pData(void* data) noexcept {
  (void)pData.release();
  pData.reset(static_cast<BYTE*>(data));
}

ULONG NPDATA::NpDataSetExternal(ULONG value) noexcept {
  ulExternal = value;
  return 0;
}

ULONG NPDATA::NpDataQueryExternal() const noexcept { return ulExternal; }

ULONG NPDATA::NpDataSetType(const char* type) noexcept {
  return NpHeaderSetString(NPHEADER_STRING_TYPE, type);
}
const char* NPDATA::NpDataQueryType() noexcept { return NpHeaderQueryString(NPHEADER_STRING_TYPE); }
ULONG NPDATA::NpDataSetSubType(const char* subType) noexcept {
  return NpHeaderSetString(NPHEADER_STRING_SUBTYPE, subType);
}
const char* NPDATA::NpDataQuerySubType() noexcept {
  return NpHeaderQueryString(NPHEADER_STRING_SUBTYPE);
}
ULONG NPDATA::NpDataSetContentID(const char* contentID) noexcept {
  return NpHeaderSetString(NPHEADER_STRING_CONTENTID, contentID);
}
const char* NPDATA::NpDataQueryContentID() noexcept {
  return NpHeaderQueryString(NPHEADER_STRING_CONTENTID);
}
ULONG NPDATA::NpDataSetComment(const char* comment) noexcept {
  return NpHeaderSetString(NPHEADER_STRING_COMMENT, comment);
}
const char* NPDATA::NpDataQueryComment() noexcept {
  return NpHeaderQueryString(NPHEADER_STRING_COMMENT);
}

QLOBJ* NPDATA::NpDataQueryNoteObj() const noexcept {
  for (QLOBJ* p = ObjQueryParent(); p != nullptr; p = p->ObjQueryParent()) {
    if (p->ObjQueryObjType() == OBJTYPE_NOTE) return p;
  }
  return nullptr;
}

const char* NPDATA::FileName() const noexcept {
  return ulFormat == NPDATA_FORMAT_FILE ? reinterpret_cast<const char*>(pData.get()) : nullptr;
}

ULONG NPDATA::LoadFrom(const char* fileName) noexcept {
  void* buffer = nullptr;
  ULONG size = 0;
  const ULONG rc = FileLoadIntoMemory(fileName, &buffer, &size);
  pData.reset(static_cast<BYTE*>(buffer));
  ulDataSize = buffer != nullptr ? size : 0;
  return rc;
}

ULONG NPDATA::NpDataLoadData(const char* fileName) noexcept {
  // The name may be the part's own file name: the old data goes only once
  // the load has ended (LoadFrom replaces it, by nothing on a failure).
  const ULONG rc = LoadFrom(fileName);
  ulFormat = NPDATA_FORMAT_MEMORY;
  (void)ObjSetModified(TRUE);
  return rc;
}

ULONG NPDATA::NpDataSaveData(const char* fileName, BOOL replace) noexcept {
  if (fileName != nullptr && S_ISLNK(ModeInTemp(fileName))) {
    // Anyone may plant a link in the temporary directory: the data is never
    // written through one.
    QL_LOG(5, "NpDataSaveData: '%s' is a symbolic link in the temporary directory, not written",
           fileName);
    return ERROR_ACCESS_DENIED;
  }
  if (replace == FALSE || fileName == nullptr || (pData == nullptr && ulDataSize != 0) ||
      !FsExists(FS_CWD, fileName)) {
    // Nothing to lose: a new file is created, never through a name taken
    // meanwhile.
    return FileWriteMemoryToFile(fileName, pData.get(), ulDataSize, FALSE);
  }
  // An existing file is replaced only once the new bytes are all written:
  // the file pipe's rewrite writes a new file beside it, which takes the old
  // file's owner and mode and is renamed over it (or writes in place where
  // a new file could not stand for it).
  ObjPtr<PIPEF> pipe(ObjNew<PIPEF>());
  if (!pipe) {
    QL_LOG(5, "NpDataSaveData: no memory for a file pipe to '%s'", fileName);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  (void)pipe->FilePipeSetFileName(fileName);
  (void)pipe->FilePipeSetFileMode('w');
  // An open that fails gives the code a failed open of a save has always
  // given.
  ULONG rc = pipe->PipeOpen() == 0 ? 0 : FILE_ERR_OPEN;
  if (rc == 0) {
    ULONG done = 0;
    const ULONG written = ulDataSize != 0 ? pipe->PipeWrite(pData.get(), ulDataSize, &done) : 0;
    rc = pipe->PipeClose();
    if (rc == 0) rc = written;
  }
  if (rc != 0) {
    QL_LOG(5, "NpDataSaveData: '%s' not replaced, rc=%d", fileName, static_cast<int>(rc));
  }
  return rc;
}

ULONG NPDATA::NpDataSetData(ULONG size, void* data) noexcept {
  const char* old = FileName();
  if (old != nullptr && S_ISREG(ModeInTemp(old)) &&
      (data == nullptr || !FileQueryEqualNames(old, static_cast<const char*>(data)))) {
    QL_LOG(3, "NpDataSetData: Removing temporary file <%s>", old);
    if (FileQueryExist(old)) (void)FileDelete(old);
  }
  // Handing the part its own buffer back (to change only the size) must not
  // free it.
  if (data != pData.get()) pData.reset(static_cast<BYTE*>(data));
  ulDataSize = size;
  return 0;
}

void* NPDATA::NpDataQueryData(ULONG* size, void** data) const noexcept {
  if (size != nullptr) *size = ulDataSize;
  if (data != nullptr) *data = pData.get();
  return pData.get();
}

ULONG NPDATA::NpDataSetDataFormat(ULONG format) noexcept {
  ulFormat = format;
  return 0;
}

ULONG NPDATA::NpDataQueryDataFormat() const noexcept { return ulFormat; }

// ---------------------------------------------------------------------------
// Storage operations

ULONG NPDATA::NpDataAttachPersistentStorage(ULONG* hStorage) noexcept {
  if (hStorage != nullptr) *hStorage = 0;
  return 0;
}

ULONG NPDATA::NpDataDetachPersistentStorage(ULONG /*hStorage*/) noexcept { return 0; }

FILEHANDLE NPDATA::NpDataOpen(ULONG /*hStorage*/, const char* fileName, const char* mode) noexcept {
  const FILEHANDLE file = FileOpen(fileName, mode);
  return file == FILEHANDLE_NONE ? NPDATA_NO_FILE : file;
}

LONG NPDATA::NpDataClose(ULONG /*hStorage*/, FILEHANDLE file) noexcept { return FileClose(file); }

LONG NPDATA::NpDataRead(ULONG /*hStorage*/, FILEHANDLE file, void* buffer, ULONG length,
                        BOOL line) noexcept {
  return FileRead(file, buffer, length, line);
}

ULONG NPDATA::NpDataLoadIntoMemory(ULONG /*hStorage*/, const char* fileName, void** buffer,
                                   ULONG* size) noexcept {
  return FileLoadIntoMemory(fileName, buffer, size);
}

ULONG NPDATA::NpDataQuerySize(ULONG /*hStorage*/, const char* fileName, ULONG* size) noexcept {
  return FileQuerySize(fileName, size);
}

// ---------------------------------------------------------------------------
// Temporary files

ULONG NPDATA::NpDataSaveDataToTempFile() noexcept {
  if (ulFormat != NPDATA_FORMAT_MEMORY) {
    QL_LOG(5, "NpDataSaveDataToTempFile: the data of part %p is not in memory",
           static_cast<void*>(this));
    return ERROR_INVALID_FUNCTION;
  }
  char* (*const routine)() = g_tempNameRoutine.load();
  int err = EEXIST;
  for (int i = 0; i < kTempNameTries && err == EEXIST; ++i) {
    MemPtr<char> name(routine != nullptr ? routine() : FileMakeTempName(nullptr, nullptr));
    if (!name) break;
    // A name planted in the temporary directory, as a link or a file, is
    // never written through: the open fails and the next name is tried.
    const int fd = open(name.get(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = errno;
      continue;
    }
    err = WriteAll(fd, pData.get(), ulDataSize);
    if (close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      (void)unlink(name.get());
      QL_LOG(5, "NpDataSaveDataToTempFile: write error %d (%s) on '%s'", err, std::strerror(err),
             name.get());
      return FsCodeFromErrno(err);
    }
    pData.reset(reinterpret_cast<BYTE*>(name.release()));
    ulFormat = NPDATA_FORMAT_FILE;
    return 0;
  }
  QL_LOG(5, "NpDataSaveDataToTempFile: no temporary file could be created, err=%d (%s)", err,
         std::strerror(err));
  return err == EEXIST ? ERROR_FILE_EXISTS : FsCodeFromErrno(err);
}

// ---------------------------------------------------------------------------
// Replaced operations

INDEX* NPDATA::ObjCreateIndex() noexcept { return nullptr; }

BOOL NPDATA::ObjSetModified(BOOL modified) noexcept {
  if (modified != FALSE && ObjQueryModified() != FALSE) return 1;
  const BOOL rc = NPHEADER::ObjSetModified(modified);
  if (rc != FALSE && modified != FALSE) {
    if (QLOBJ* note = NpDataQueryNoteObj()) (void)note->ObjSetModified(TRUE);
  }
  return rc;
}

QLANY* NPDATA::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  if (ulFormat != NPDATA_FORMAT_FILE && ulDataSize != 0 && pData == nullptr) {
    // A size without data (NpDataSetData with a size and NULL): there are no
    // bytes to copy. The write refuses the same state; no copy is made and
    // a target is left as it was.
    QL_LOG(5, "ObjMemoryCopy (NpData): part %p announces %u bytes but holds none, rc=%d",
           static_cast<void*>(this), ulDataSize, static_cast<int>(ERROR_INVALID_DATA));
    return nullptr;
  }
  QLANY* result = NPHEADER::ObjMemoryCopy(deep, target);
  if (result == nullptr || result == this || !result->somIsA(NPDATA::ClassObject())) return result;
  auto* copy = static_cast<NPDATA*>(result);

  copy->pAvpProfile = pAvpProfile;
  copy->ulExternal = ulExternal;
  if (ulFormat == NPDATA_FORMAT_FILE) {
    copy->ulFormat = NPDATA_FORMAT_MEMORY;
    copy->pData.reset();
    copy->ulDataSize = 0;
    (void)copy->LoadFrom(FileName());
    return copy;
  }
  copy->ulFormat = ulFormat;
  copy->ulDataSize = ulDataSize;
  copy->pData.reset();
  if (ulDataSize == 0) return copy;
  auto* buffer = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, ulDataSize + 1));
  if (buffer == nullptr) {
    QL_LOG(5, "ObjMemoryCopy (NpData): Out of memory");
    copy->ulDataSize = 0;
    return copy;
  }
  std::memcpy(buffer, pData.get(), ulDataSize);
  buffer[ulDataSize] = 0;
  copy->pData.reset(buffer);
  return copy;
}

ULONG NPDATA::ObjUpdate(QLOBJ* source) noexcept {
  ULONG rc = NPHEADER::ObjUpdate(source);
  if (source == nullptr || source == this || !source->somIsA(NPDATA::ClassObject())) return rc;
  auto* from = static_cast<NPDATA*>(source);
  if (ulFormat == NPDATA_FORMAT_MEMORY && from->ulFormat == NPDATA_FORMAT_MEMORY) {
    pData = std::move(from->pData);
    ulDataSize = from->ulDataSize;
    from->ulDataSize = 0;
  } else if (ulFormat == NPDATA_FORMAT_FILE && from->ulFormat == NPDATA_FORMAT_FILE) {
    if (FileName() != nullptr && from->FileName() != nullptr) {
      (void)FileCopy(from->FileName(), FileName(), 0);
    }
  } else if (ulFormat == NPDATA_FORMAT_MEMORY && from->ulFormat == NPDATA_FORMAT_FILE) {
    if (from->FileName() != nullptr) {
      // The target's data goes only once the new data is in memory.
      void* buffer = nullptr;
      ULONG size = 0;
      const ULONG loaded = FileLoadIntoMemory(from->FileName(), &buffer, &size);
      MemPtr<BYTE> fresh(static_cast<BYTE*>(buffer));
      if (loaded == 0) {
        ulDataSize = fresh ? size : 0;
        pData = std::move(fresh);
      } else {
        QL_LOG(5, "ObjUpdate (NpData): '%s' not loaded, the part keeps its data, rc=%d",
               from->FileName(), static_cast<int>(loaded));
        if (rc == 0) rc = loaded;
      }
    }
  } else if (ulFormat == NPDATA_FORMAT_MEMORY) {
    // Only a file-backed part holds a name: the bytes of a part in another
    // format (from a pipe, say) never name a file to load.
    QL_LOG(5, "ObjUpdate (NpData): unknown format=%d", static_cast<int>(from->ulFormat));
  } else if (ulFormat == NPDATA_FORMAT_FILE) {
    if (FileName() != nullptr && S_ISLNK(ModeInTemp(FileName()))) {
      // Anyone may plant a link in the temporary directory: the data is
      // never written through one.
      QL_LOG(5,
             "ObjUpdate (NpData): '%s' is a symbolic link in the temporary directory, not written",
             FileName());
      if (rc == 0) rc = ERROR_ACCESS_DENIED;
    } else if (FileName() != nullptr) {
      // The save replaces the file only when all of the new data is in it.
      const ULONG saved = from->NpDataSaveData(FileName(), TRUE);
      if (rc == 0) rc = saved;
    }
  } else {
    QL_LOG(5, "ObjUpdate (NpData): unknown format=%d", static_cast<int>(ulFormat));
  }
  return rc;
}

ULONG NPDATA::ObjUpdateIndex(INDEX* entry) noexcept { return NPHEADER::ObjUpdateIndex(entry); }

USHORT NPDATA::ObjQueryObjType() const noexcept { return OBJTYPE_NPDATA; }

// The data of a file-backed part as in-memory bytes: format 0, the size, the
// bytes.
ULONG NPDATA::WriteFileData(PIPE* pipe, ULONG hStorage) noexcept {
  ULONG done = 0;
  ULONG rc = PipeFormWriteULONG(pipe, NPDATA_FORMAT_MEMORY, &done);
  if (rc != 0) return rc;
  const char* name = FileName();
  ULONG size = 0;
  if (NpDataQuerySize(hStorage, name, &size) != 0) size = 0;
  if ((rc = PipeFormWriteULONG(pipe, size, &done)) != 0 || size == 0) return rc;
  if (size > NPDATA_CHUNK) {
    MemPtr<BYTE> buffer(static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, NPDATA_CHUNK)));
    if (!buffer) {
      QL_LOG(5, "ObjWriteToPipe (NPData): not enough memory to allocate temp buffer!");
      return 1;
    }
    const FILEHANDLE file = NpDataOpen(hStorage, name, "rb");
    if (file == NPDATA_NO_FILE) {
      QL_LOG(5, "ObjWriteToPipe (NPData): could not open file '%s' for reading", OrNull(name));
      return 1;
    }
    for (ULONG sent = 0; sent < size && rc == 0;) {
      const ULONG chunk = size - sent < NPDATA_CHUNK ? size - sent : NPDATA_CHUNK;
      const LONG got = NpDataRead(hStorage, file, buffer.get(), chunk, FALSE);
      if (got != static_cast<LONG>(chunk)) {
        // The peer expects every byte announced: a short part must not pass
        // for a whole one.
        QL_LOG(5,
               "ObjWriteToPipe (NPData): file '%s' ended or failed after %u of %u bytes, "
               "write ended",
               OrNull(name), sent + (got > 0 ? static_cast<ULONG>(got) : 0), size);
        rc = 1;
        break;
      }
      rc = pipe->PipeWrite(buffer.get(), chunk, &done);
      sent += chunk;
    }
    (void)NpDataClose(hStorage, file);
    return rc;
  }
  void* loaded = nullptr;
  ULONG length = 0;
  rc = NpDataLoadIntoMemory(hStorage, name, &loaded, &length);
  MemPtr<BYTE> owned(static_cast<BYTE*>(loaded));
  if (rc != 0) {
    QL_LOG(5, "ObjWriteToPipe (NPData): could not load file '%s' into memory", OrNull(name));
    return rc;
  }
  if (length < size) {
    QL_LOG(5,
           "ObjWriteToPipe (NPData): file '%s' ended or failed after %u of %u bytes, write ended",
           OrNull(name), length, size);
    return 1;
  }
  // A file that grew since its size was sent goes out as announced.
  return pipe->PipeWrite(owned.get(), size, &done);
}

ULONG NPDATA::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  ULONG hStorage = 0;
  (void)NpDataAttachPersistentStorage(&hStorage);
  ULONG rc = NPHEADER::ObjWriteToPipe(pipe, ulMode);
  if (rc == 0 && ulMode == 0) {
    if (ulFormat == NPDATA_FORMAT_FILE) {
      rc = WriteFileData(pipe, hStorage);
    } else {
      ULONG done = 0;
      rc = PipeFormWriteULONG(pipe, ulFormat, &done);
      if (rc == 0) rc = PipeFormWriteULONG(pipe, ulDataSize, &done);
      if (rc == 0 && ulDataSize != 0) {
        if (pData) {
          rc = pipe->PipeWrite(pData.get(), ulDataSize, &done);
        } else {
          QL_LOG(5, "ObjWriteToPipe (NPData): part %p announces %u bytes but holds none",
                 static_cast<void*>(this), ulDataSize);
          rc = ERROR_INVALID_DATA;
        }
      }
    }
  }
  (void)NpDataDetachPersistentStorage(hStorage);
  return rc;
}

ULONG NPDATA::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ULONG rc = NPHEADER::ObjReadFromPipe(pipe, pulMode);
  if (rc != 0 || (pulMode != nullptr && *pulMode != 0)) return rc;
  ULONG done = 0;
  ULONG format = 0;
  if ((rc = PipeFormReadULONG(pipe, &format, &done)) != 0) return rc;
  // Bytes from a pipe are never a file name: a part read is in memory.
  ulFormat = format == NPDATA_FORMAT_FILE ? NPDATA_FORMAT_MEMORY : format;
  ULONG size = 0;
  if ((rc = PipeFormReadULONG(pipe, &size, &done)) != 0) return rc;
  pData.reset();
  ulDataSize = 0;
  if (size > 0xFFFFFFFFU - 1) {
    QL_LOG(5, "ObjReadFromPipe (NPData): data of %u bytes is too large", size);
    return ERROR_INVALID_DATA;
  }
  // The buffer grows as the bytes arrive, so that a forged size costs no
  // more than what the stream really holds.
  MemPtr<BYTE> buffer;
  ULONG capacity = 0;
  ULONG have = 0;
  // Data that already lies whole in a buffered pipe's read window is really
  // there: its storage is made once, at its size.
  if (const PIPEBUF* b = pipe->PipeQueryBuffered();
      b != nullptr &&
      static_cast<std::size_t>(b->_get_pEndReadBuffer() - b->_get_pNextRead()) >= size) {
    buffer.reset(static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, size + 1)));
    if (!buffer) {
      QL_LOG(5, "ObjReadFromPipe (NPData): no memory for data of %u bytes", size);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    capacity = size + 1;
  }
  do {
    const ULONG want = size - have < kReadPiece ? size - have : kReadPiece;
    if (have + want + 1 > capacity) {
      ULONG grown = capacity + capacity / 2;
      if (grown < have + want + 1) grown = have + want + 1;
      if (grown > size + 1) grown = size + 1;
      void* bigger = MemReallocMem(__FILE__, __LINE__, buffer.get(), grown);
      if (bigger == nullptr) {
        QL_LOG(5, "ObjReadFromPipe (NPData): no memory for data of %u bytes", size);
        return ERROR_NOT_ENOUGH_MEMORY;
      }
      (void)buffer.release();
      buffer.reset(static_cast<BYTE*>(bigger));
      capacity = grown;
    }
    if (want != 0 && (rc = pipe->PipeRead(buffer.get() + have, want, &done)) != 0) return rc;
    have += want;
  } while (have < size);
  buffer.get()[size] = 0;
  pData = std::move(buffer);
  ulDataSize = size;
  return 0;
}
