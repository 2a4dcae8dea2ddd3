// QLBASE - base library of the Quillon mail system.
//
// PIPEF is the file pipe: a buffered pipe whose transport is a file, so that
// objects written to it go to a file and a file written that way is read
// back through it. It reads the file in blocks sized by the file (at least
// 1024 bytes, at most 50000) and writes it in blocks of 4096 bytes. It
// remembers whether the read buffer still holds the file's first block, so a
// rewind or a position query within that block costs no file access.
//
// Open modes ("R" read, "W" write a new file, "X" read and write, "A"
// append; the lower-case forms open the file in binary mode, which is the
// same on Linux). The file is opened shared: deny none for reading, deny
// write for the writing modes.
//
// Mode "W" never destroys an existing file before the new one is complete:
// the data goes to a new file beside it, which the close renames over the old
// one only when every write and the close succeeded; otherwise the new file
// is removed and the close reports the failure. The old name stays held,
// deny write, while the pipe writes. The new file gets the old one's owner,
// group and permission bits as soon as it is made, so the rename changes
// only the bytes. A file that the rename would change in more than its bytes
// is written in place instead: one with more than one link (the other names
// would keep the old bytes), one whose owner or group cannot be given to the
// new file, a name that is a symbolic link or not a regular file, a file in
// a directory where no new file can be made, and a pipe given a handle.
// Modes "X" and "A" change the file in place by their nature, so a failure
// part-way leaves the part written.
//
// Failed writes. The first write that fails is remembered: every later write
// fails with the same code without reaching the file, and the close reports
// it too, also when only the close's flush met it (data that a write handed
// to the stream is not on the file until then). Codes are the platform's
// (112 for a full disk), never the run-time's -1.
//
// A pipe is used by one thread at a time; it has no locks.
#ifndef QLBASE_PIPE_PIPEF_H_
#define QLBASE_PIPE_PIPEF_H_

#include "qlbase/core/mem.h"
#include "qlbase/pipe/pipebuf.h"
#include "qlbase/util/file.h"

inline constexpr ULONG PIPEF_READ_BUF_MAX = 50000;  // largest read block
inline constexpr ULONG PIPEF_READ_BUF_MIN = 1024;   // smallest read block
inline constexpr ULONG PIPEF_WRITE_BUF = 4096;      // write block

class QLBASE_EXPORT PIPEF : public PIPEBUF {
  QL_CLASS(PIPEF, M_PIPE)

  // Slot 1. Keeps a copy (NULL stays NULL); always 0.
  virtual ULONG FilePipeSetFileName(const char* name) noexcept;
  virtual const char* FilePipeQueryFileName() const noexcept;
  // Closes an open file first, then reads and writes file (which the pipe now
  // owns and closes) from empty windows.
  virtual ULONG FilePipeSetFileHandle(FILEHANDLE file) noexcept;
  virtual FILEHANDLE FilePipeQueryFileHandle() const noexcept;
  // "A", "R", "W", "X" and their lower-case forms; anything else sets "R".
  virtual ULONG FilePipeSetFileMode(char mode) noexcept;
  virtual char FilePipeQueryFileMode() const noexcept;
  // Back to the start; without touching the file while the read buffer still
  // holds the first block. Always 0.
  virtual ULONG FilePipeRewind() noexcept;
  // The file offset of the next byte to be read (0 before the first read);
  // also after a position and for a handle that was not at the start.
  virtual LONG FilePipeQueryPosition() noexcept;
  // Only origin 0 (from the start); any other origin returns 1 and changes
  // nothing. Flushes pending writes first. 0, the flush's failure (the
  // file is not positioned then) or the position's.
  virtual ULONG FilePipeSetPosition(LONG offset, ULONG origin) noexcept;

  // Takes filename and filemode (upper-case modes only) from a tag text.
  ULONG PipeInit(const char* params) noexcept override;
  ULONG PipeMake() noexcept override;
  ULONG PipeConnect() noexcept override;
  ULONG PipeDisConnect() noexcept override;
  // 1 (with a severity-4 line) if the file could not be opened.
  ULONG PipeOpen() noexcept override;
  // Flushes and closes the file: the first failed write's code (the flush's
  // included), else the close's. A mode "W" rewrite that failed keeps the
  // old file.
  ULONG PipeClose() noexcept override;
  ULONG PipeBufReceiveBuffer() noexcept override;
  ULONG PipeBufSendBuffer(const void* data, ULONG count, ULONG* done) noexcept override;

  USHORT _get_usReadState() const noexcept { return usReadState; }
  ULONG _get_ulReadCount() const noexcept { return ulReadCount; }
  ULONG _get_ulReadBufSize() const noexcept { return ulReadBufSize; }
  ULONG _get_ulReadBufMax() const noexcept { return ulReadBufMax; }
  ULONG _get_ulReadBufMin() const noexcept { return ulReadBufMin; }
  ULONG _get_ulWriteBufSize() const noexcept { return ulWriteBufSize; }
  void _set_ulReadBufMax(ULONG v) noexcept { ulReadBufMax = v; }
  void _set_ulReadBufMin(ULONG v) noexcept { ulReadBufMin = v; }
  void _set_ulWriteBufSize(ULONG v) noexcept { ulWriteBufSize = v != 0 ? v : 1; }

 protected:
  PIPEF() noexcept;
  ~PIPEF() override;

 private:
  // Opens a mode "W" file as a new file beside the old one.
  ULONG OpenReplacement(ULONG flags, ULONG share, ULONG permission) noexcept;
  // Opens name itself, to be written in place.
  ULONG OpenInPlace(const char* name, ULONG flags, ULONG share, ULONG permission) noexcept;
  // Whether the new file can stand for the held one: TRUE once it has the
  // old file's owner, group and permission bits; FALSE for a file with more
  // than one link or an owner that cannot be given to the new file.
  BOOL TakeOverIdentity(FILEHANDLE held, FILEHANDLE fresh) noexcept;
  // Renames the new file over the old one, or removes it after a failure.
  ULONG FinishReplacement(ULONG rc) noexcept;
  // Remembers the first failed write; returns the code in force.
  ULONG NoteWriteError(ULONG rc) noexcept;
  void EmptyWindows() noexcept;

  FILEHANDLE hFile = FILEHANDLE_NONE;       // the open file; owned
  MemPtr<char> pszFileName;                 // the file's name
  char chFileMode = 'R';                    // open mode
  USHORT usReadState = 0;                   // 0 start not held, 1 first block held, 2 later
  ULONG ulReadCount = 0;                    // bytes of the last block read
  LONG lReadBase = 0;                       // file offset of the read buffer's first byte
  MemPtr<BYTE> pReadBuf;                    // read buffer
  ULONG ulReadBufSize = 0;                  // fixed at the first block read
  ULONG ulReadBufMax = PIPEF_READ_BUF_MAX;  // largest read buffer
  ULONG ulReadBufMin = PIPEF_READ_BUF_MIN;  // smallest read buffer
  MemPtr<BYTE> pWriteBuf;                   // write buffer
  ULONG ulWriteBufSize = PIPEF_WRITE_BUF;   // its size
  // The rewrite of mode "W": the new file's name, the old name held open,
  // whether the open created the old name; and the first failed write, which
  // every later write and the close return.
  MemPtr<char> pszNewName;
  FILEHANDLE hHeld = FILEHANDLE_NONE;
  BOOL bCreatedName = FALSE;
  ULONG ulWriteError = 0;
  // The stream buffer of a writing file, kept until destruction: the stream
  // may be closed only after the pipe is done with it.
  MemPtr<char> pStreamBuf;
};

QL_DECLARE_NEWCLASS(PIPEF);

#endif  // QLBASE_PIPE_PIPEF_H_
