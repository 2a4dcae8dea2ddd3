// QLBASE - base library of the Quillon mail system.
//
// PIPE is the abstract serialisation channel: every object writes itself to a
// pipe and reads itself back from one, and sessions exchange objects with
// their peers through pipes. This class fixes the byte format of every value
// on the wire (integers big-endian, texts with their length and code page);
// concrete pipes supply only the raw transport. Pipe classes of other modules
// are found by name at run time through M_PIPE::PipeLoadClass.
//
// Result codes are the transport's: 0 success, 38 end of data, 8 out of
// memory, 1 not supported by this kind of pipe; 13 for a malformed record.
// Byte-count arguments receive the bytes actually moved and must not be NULL.
//
// A pipe is used by one thread at a time; it has no locks.
#ifndef QLBASE_PIPE_PIPE_H_
#define QLBASE_PIPE_PIPE_H_

#include "qlbase/core/charstr.h"
#include "qlbase/core/qltypes.h"
#include "qlbase/objmodel/objmodel.h"

class M_PIPE;
class PIPEBUF;

class QLBASE_EXPORT PIPE : public SOMObject {
  QL_CLASS(PIPE, M_PIPE)

  // Slot 1. Keeps a copy of params (NULL stays NULL). Always 0.
  virtual ULONG PipeSetInitParams(const char* params) noexcept;
  // The kept copy, owned by the pipe.
  virtual const char* PipeQueryInitParams() const noexcept;
  virtual ULONG PipeInit(const char* params) noexcept;
  virtual ULONG PipeMake() noexcept;
  virtual ULONG PipeConnect() noexcept;
  virtual ULONG PipeDisConnect() noexcept;
  virtual ULONG PipeOpen() noexcept;
  // Base: PipeFlush.
  virtual ULONG PipeClose() noexcept;
  virtual ULONG PipeFlush() noexcept;
  // Slot 10. Raw read of exactly count bytes unless the transport fails.
  [[nodiscard]] virtual ULONG PipeRead(void* buffer, ULONG count, ULONG* done) noexcept;
  [[nodiscard]] virtual ULONG PipeWrite(const void* buffer, ULONG count, ULONG* done) noexcept;
  // Frees the text *text holds (NULL or a Mem text) and reads a new one,
  // converted into this process's code page. On failure *text is NULL.
  [[nodiscard]] virtual ULONG PipeReadLString(char** text) noexcept;
  [[nodiscard]] virtual ULONG PipeWriteLString(const char* text) noexcept;
  // Frees the record *record holds and reads one, as it stands. A record
  // whose size and capacity disagree is refused with 13.
  [[nodiscard]] virtual ULONG PipeReadCSString(CSSTRING** record) noexcept;
  [[nodiscard]] virtual ULONG PipeWriteCSString(const CSSTRING* record) noexcept;
  // Slots 16 to 25: typed values, big-endian on the wire.
  [[nodiscard]] virtual ULONG PipeReadULONG(ULONG* value, ULONG* done) noexcept;
  [[nodiscard]] virtual ULONG PipeWriteULONG(ULONG value, ULONG* done) noexcept;
  [[nodiscard]] virtual ULONG PipeReadUSHORT(USHORT* value, ULONG* done) noexcept;
  [[nodiscard]] virtual ULONG PipeWriteUSHORT(USHORT value, ULONG* done) noexcept;
  [[nodiscard]] virtual ULONG PipeReadLONG(LONG* value, ULONG* done) noexcept;
  [[nodiscard]] virtual ULONG PipeWriteLONG(LONG value, ULONG* done) noexcept;
  [[nodiscard]] virtual ULONG PipeReadSHORT(SHORT* value, ULONG* done) noexcept;
  [[nodiscard]] virtual ULONG PipeWriteSHORT(SHORT value, ULONG* done) noexcept;
  [[nodiscard]] virtual ULONG PipeReadDATETIME(DATETIME* value, ULONG* done) noexcept;
  [[nodiscard]] virtual ULONG PipeWriteDATETIME(const DATETIME* value, ULONG* done) noexcept;
  // Slots 26 and 27: block hooks for pipe classes that carry blocks.
  virtual ULONG PipeReadBlock(ULONG block, ULONG* result) noexcept;
  virtual ULONG PipeWriteBlock(ULONG arg1, ULONG arg2, ULONG arg3) noexcept;

 private:
  // Slots 28 and 29 are reserved, so that the later slots keep their place.
  virtual void PipeReserved28() noexcept {}
  virtual void PipeReserved29() noexcept {}

 public:
  // Slot 30. Base: PipeReadBlock.
  virtual ULONG PipeReadNextBlock(ULONG block, ULONG* result) noexcept;
  virtual ULONG PipeReadAnyBlock(ULONG block, ULONG* result) noexcept;
  virtual ULONG PipeCreateWriteConnection() noexcept;
  // Slot 33. Reads one CR LF terminated line, without adding a terminator.
  [[nodiscard]] virtual ULONG PipeReadLine(char* buffer, ULONG size, ULONG* done) noexcept;
  virtual ULONG PipeSetWriteConnection(ULONG connection, USHORT number) noexcept;
  virtual ULONG PipeQueryReadConnection(ULONG* connection, USHORT* number) noexcept;

  // The buffered pipe this is, or NULL: pipe forms take the buffered fast
  // path through it (see pipebuf.h) without a type test per value.
  PIPEBUF* PipeQueryBuffered() const noexcept { return pBuffered; }

 protected:
  PIPE() noexcept;
  ~PIPE() override;

 private:
  template <class T>
  ULONG ReadInteger(T* value, ULONG* done) noexcept;
  template <class T>
  ULONG WriteInteger(T value, ULONG* done) noexcept;

  friend class PIPEBUF;
  char* pszInitParams = nullptr;  // owned Mem text or NULL
  PIPEBUF* pBuffered = nullptr;   // this, when it is a PIPEBUF
};

class QLBASE_EXPORT M_PIPE : public SOMClass {
 public:
  using SOMClass::SOMClass;

  // The registered pipe class of that name, else one loaded from the module
  // named like it; NULL (with a severity-5 line) if there is none or the
  // class found is not a pipe class.
  virtual M_PIPE* PipeLoadClass(const char* className) noexcept;
  // A new pipe of the class this is called on, initialised with params
  // (PipeInit's code is not examined); NULL if none could be made.
  virtual PIPE* PipeCreate(const char* params) noexcept;
  virtual BOOL PipeHasSettingsDialog() noexcept;
  virtual ULONG PipeDisplaySettingsDialog(ULONG arg1, ULONG arg2, ULONG arg3, ULONG arg4) noexcept;
};

QL_DECLARE_NEWCLASS(PIPE);

#endif  // QLBASE_PIPE_PIPE_H_
