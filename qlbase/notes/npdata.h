// QLBASE - base library of the Quillon mail system.
//
// NPDATA is a leaf of a message tree: a part that carries the bytes of one
// body part, with the content headers of a part header. The bytes are held
// in memory (format 0: a buffer the part owns, followed by a zero byte) or
// in a file (format 1: the part owns the file's name, not the file). On a
// pipe a part always travels as in-memory bytes, and a part read from a pipe
// is always in memory.
//
// Every file access on the way from a file-backed part to a pipe goes
// through the storage operations (attach, query size, open or load, read,
// close, detach, in that order). Here they are thin calls of the file
// services and the storage handle is always 0; a derived class may keep the
// data of its parts in a store of its own by replacing them. Files of more
// than NPDATA_CHUNK bytes are streamed through one buffer of that size,
// never loaded whole.
//
// Temporary files: a part whose file lies directly in the temporary
// directory removes that file when its data is replaced. Only a regular file
// there is removed, never a symbolic link's target or a file elsewhere.
// The temporary files the part writes itself are created new, for the
// owner only, and never through a name that is already taken.
//
// No locks: one thread at a time.
#ifndef QLBASE_NOTES_NPDATA_H_
#define QLBASE_NOTES_NPDATA_H_

#include "qlbase/notes/npheader.h"
#include "qlbase/util/file.h"

inline constexpr ULONG NPDATA_FORMAT_MEMORY = 0;
inline constexpr ULONG NPDATA_FORMAT_FILE = 1;
// The largest file loaded whole for a pipe, and the size of the chunks of
// larger ones.
inline constexpr ULONG NPDATA_CHUNK = 32000;
// A file handle of the storage operations that stands for a failed open.
inline constexpr FILEHANDLE NPDATA_NO_FILE = static_cast<FILEHANDLE>(0xFFFFFFFF);

class QLBASE_EXPORT NPDATA : public NPHEADER {
  QL_CLASS(NPDATA, M_QLANY)

  // Raw fields: no copy, no free. The data given to _set_pData is a Mem
  // block (or file name) the part owns from then on; the old one is not
  // freed.
  virtual QLANY* _get_pAvpProfile() const noexcept;
  virtual void _set_pAvpProfile(QLANY* profile) noexcept;
  virtual ULONG _get_ulFormat() const noexcept;
  virtual void _set_ulFormat(ULONG format) noexcept;
  virtual ULONG _get_ulDataSize() const noexcept;
  virtual void _set_ulDataSize(ULONG size) noexcept;
  virtual void* _get_pData() const noexcept;
  virtual void _set_pData(void* data) noexcept;

  // A value of the client's, copied with the part, never serialised.
  virtual ULONG NpDataSetExternal(ULONG value) noexcept;
  virtual ULONG NpDataQueryExternal() const noexcept;
  // The header strings 0 to 3 by name.
  virtual ULONG NpDataSetType(const char* type) noexcept;
  virtual const char* NpDataQueryType() noexcept;
  virtual ULONG NpDataSetSubType(const char* subType) noexcept;
  virtual const char* NpDataQuerySubType() noexcept;
  virtual ULONG NpDataSetContentID(const char* contentID) noexcept;
  virtual const char* NpDataQueryContentID() noexcept;
  virtual ULONG NpDataSetComment(const char* comment) noexcept;
  virtual const char* NpDataQueryComment() noexcept;
  // The nearest ancestor that is a note, or NULL.
  virtual QLOBJ* NpDataQueryNoteObj() const noexcept;
  // Replaces the data by the file's contents; the part is in memory
  // afterwards whatever the outcome, and marked modified. The load's code.
  virtual ULONG NpDataLoadData(const char* fileName) noexcept;
  // Writes the in-memory data as the whole file (replace: an existing file
  // is replaced, else left alone). An existing file is replaced as the file
  // pipe's mode "W" rewrites one: the old bytes stay whole until all of the
  // new ones are written. A name in the temporary directory that is a
  // symbolic link is refused (ERROR_ACCESS_DENIED, severity 5). The write's
  // code.
  virtual ULONG NpDataSaveData(const char* fileName, BOOL replace) noexcept;
  // Takes ownership of data (a Mem block, or a Mem file name in format 1).
  // A temporary file the part held is removed unless data names it. The
  // format stays. Always 0.
  virtual ULONG NpDataSetData(ULONG size, void* data) noexcept;
  // The part keeps ownership; returns the data.
  virtual void* NpDataQueryData(ULONG* size, void** data) const noexcept;
  // Stores the format without converting the data. Always 0.
  virtual ULONG NpDataSetDataFormat(ULONG format) noexcept;
  virtual ULONG NpDataQueryDataFormat() const noexcept;

  // Storage operations, called in the order attach, query size, open or
  // load, read, close, detach.
  virtual ULONG NpDataAttachPersistentStorage(ULONG* hStorage) noexcept;
  virtual ULONG NpDataDetachPersistentStorage(ULONG hStorage) noexcept;
  // A file handle, or NPDATA_NO_FILE.
  virtual FILEHANDLE NpDataOpen(ULONG hStorage, const char* fileName, const char* mode) noexcept;
  virtual LONG NpDataClose(ULONG hStorage, FILEHANDLE file) noexcept;
  // The bytes read, or -1.
  virtual LONG NpDataRead(ULONG hStorage, FILEHANDLE file, void* buffer, ULONG length,
                          BOOL line) noexcept;
  virtual ULONG NpDataLoadIntoMemory(ULONG hStorage, const char* fileName, void** buffer,
                                     ULONG* size) noexcept;
  virtual ULONG NpDataQuerySize(ULONG hStorage, const char* fileName, ULONG* size) noexcept;

  // Moves in-memory data into a new temporary file, which the part then
  // holds in format 1 (so that replacing the data later removes it). The
  // file is created for the owner only and never through a name that is
  // taken, a symbolic link included: a taken name is passed over for the
  // next. 0; ERROR_INVALID_FUNCTION for a part not in memory; the code of
  // the failing step otherwise, the part unchanged.
  virtual ULONG NpDataSaveDataToTempFile() noexcept;

  // A part is described by its note's index entry: it makes none.
  INDEX* ObjCreateIndex() noexcept override;
  // TRUE on a part already modified returns 1 at once; a change marked
  // also marks the part's note.
  BOOL ObjSetModified(BOOL modified) noexcept override;
  // A file-backed part is copied into memory. A part that announces data it
  // does not hold is not copied: NULL, a target untouched (severity 5,
  // rc=13).
  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;
  // Takes over the source's data, converting between the formats. A save
  // into the target's file or a load from the source's file that fails
  // leaves the target's data as it was and returns the failure.
  ULONG ObjUpdate(QLOBJ* source) noexcept override;
  ULONG ObjUpdateIndex(INDEX* entry) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  // A file that ends or fails before the size announced has gone out ends
  // the write with 1 (severity 5): the stream is then cut inside the part
  // and must not be taken as complete.
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  // The buffer grows with the bytes that really arrive; with fewer than
  // announced the read fails and the part is left without data.
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;

 protected:
  NPDATA() noexcept;
  ~NPDATA() override;

 private:
  const char* FileName() const noexcept;
  // Replaces the data by a buffer loaded from the file; the load's code.
  ULONG LoadFrom(const char* fileName) noexcept;
  ULONG WriteFileData(PIPE* pipe, ULONG hStorage) noexcept;

  QLANY* pAvpProfile = nullptr;  // the client's profile; not owned
  ULONG ulFormat = NPDATA_FORMAT_MEMORY;
  ULONG ulDataSize = 0;
  MemPtr<BYTE> pData;  // format 0: the bytes and a zero byte; format 1: the file name
  ULONG ulExternal = 0;
};

QL_DECLARE_NEWCLASS(NPDATA);

#endif  // QLBASE_NOTES_NPDATA_H_
