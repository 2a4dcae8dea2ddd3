// QLBASE - base library of the Quillon mail system.
#include "qlbase/mime/mimedata.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlbase/core/log.h"
#include "qlbase/util/file.h"

// The class belongs to the message library, not to the base library whose
// start-up binds and registers its classes: it registers itself, with the
// first file it is made for.
QL_DEFINE_CLASS_EX(MIMEDATA, NPDATA, M_QLANY, 1, 0, static)

namespace {

// Names passed over before MimeDataMakeTempFile gives up.
constexpr int kTempNameTries = 64;

const char* TempDir() noexcept {
  const char* dir = std::getenv("TMP");
  if (dir == nullptr || *dir == '\0') dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

MIMEDATA::MIMEDATA() noexcept = default;

MIMEDATA::~MIMEDATA() { RemoveFile(); }

char* MIMEDATA::MimeDataMakeTempFile(int* fd) noexcept {
  *fd = -1;
  static std::once_flag registered;
  std::call_once(registered, [] { (void)MIMEDATANewClass(1, 0); });
  // The time stamp of a temporary name repeats every hour and within a
  // hundredth of a second: an import may hold many files at once, so the
  // extension tells the process and the file apart.
  static std::atomic<unsigned> counter{0};
  int err = EEXIST;
  for (int i = 0; i < kTempNameTries && err == EEXIST; ++i) {
    char extension[32];
    std::snprintf(extension, sizeof extension, "M%dN%u", static_cast<int>(getpid()),
                  counter.fetch_add(1, std::memory_order_relaxed));
    char* name = FileMakeTempName(TempDir(), extension);
    if (name == nullptr) {
      err = ENAMETOOLONG;
      break;
    }
    // A name planted in the temporary directory, as a link or a file, is
    // never written through: the open fails and the next name is tried.
    *fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (*fd >= 0) return name;
    err = errno;
    MemFreeMem(__FILE__, __LINE__, name);
  }
  QL_LOG(5, "MimeDataMakeTempFile: no temporary file could be created in '%s', err=%d (%s)",
         TempDir(), err, std::strerror(err));
  return nullptr;
}

ULONG MIMEDATA::MimeDataTakeFile(ULONG size, char* name) noexcept {
  // The part's own copy of the name: its data may be replaced by a name of
  // the same file, and the file must still go once it is no longer used.
  MemPtr<char> own(MemStrDupMem(__FILE__, __LINE__, name));
  if (!own) {
    QL_LOG(5, "MimeDataTakeFile: no memory for the name of '%s', rc=%d", name,
           static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  (void)NpDataSetData(0, nullptr);
  (void)NpDataSetDataFormat(NPDATA_FORMAT_FILE);
  (void)NPDATA::NpDataSetData(size, name);
  pszFile = std::move(own);
  return 0;
}

const char* MIMEDATA::MimeDataQueryFile() const noexcept { return pszFile.get(); }

ULONG MIMEDATA::NpDataSetData(ULONG size, void* data) noexcept {
  const bool same = pszFile && data != nullptr && NpDataQueryDataFormat() == NPDATA_FORMAT_FILE &&
                    std::strcmp(pszFile.get(), static_cast<const char*>(data)) == 0;
  const ULONG rc = NPDATA::NpDataSetData(size, data);
  if (!same) RemoveFile();
  return rc;
}

void MIMEDATA::RemoveFile() noexcept {
  if (!pszFile) return;
  if (unlink(pszFile.get()) != 0 && errno != ENOENT) {
    QL_LOG(4, "MIMEDATA: the temporary file '%s' could not be removed: %s", pszFile.get(),
           std::strerror(errno));
  }
  pszFile.reset();
}
