// QLBASE - base library of the Quillon mail system.
//
// MIMEDATA is the part the import makes for a leaf too large to hold in
// memory (mime/mimemsg.h, MIME_PART_IN_MEMORY): an NPDATA in format 1 whose
// file is a temporary file the part itself created. The part owns that file,
// not only its name: the file goes when the part's data is replaced by other
// data and when the part is destroyed, wherever the temporary directory is.
// Everything else is NPDATA's: the pipe form, copies (which are in memory)
// and the storage operations through which the bytes are read.
//
// The temporary files are created new, for the owner only, and never
// through a name that is already taken (a planted file or link is passed
// over for the next name), in TMP, else TMPDIR, else /tmp.
//
// No locks: one thread at a time, as NPDATA.
#ifndef QLBASE_MIME_MIMEDATA_H_
#define QLBASE_MIME_MIMEDATA_H_

#include "qlbase/notes/npdata.h"

class MIMEDATA : public NPDATA {
  QL_CLASS(MIMEDATA, M_QLANY)

  // Creates a new, empty temporary file: its name (a Mem block, freed with
  // MemFreeMem) and, in *fd, a descriptor open for reading and writing. NULL
  // with *fd -1 when none could be made (logged at severity 5).
  static char* MimeDataMakeTempFile(int* fd) noexcept;

  // Takes name, a Mem block naming a file made by MimeDataMakeTempFile that
  // holds size bytes, as the part's data in format 1; the file is the
  // part's from then on. 0, or ERROR_NOT_ENOUGH_MEMORY (severity 5) with
  // the part and name untouched (the caller keeps both).
  ULONG MimeDataTakeFile(ULONG size, char* name) noexcept;
  // The name of the file the part owns, or NULL.
  const char* MimeDataQueryFile() const noexcept;

  // As NPDATA's; the file the part owns goes first unless data names it.
  ULONG NpDataSetData(ULONG size, void* data) noexcept override;

 protected:
  MIMEDATA() noexcept;
  ~MIMEDATA() override;

 private:
  void RemoveFile() noexcept;

  MemPtr<char> pszFile;  // the temporary file the part made; NULL once it is gone
};

#endif  // QLBASE_MIME_MIMEDATA_H_
