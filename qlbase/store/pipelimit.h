// QLBASE - base library of the Quillon mail system.
//
// PIPELIMIT reads from another buffered pipe and lets at most a set number
// of bytes through until the limit is set again: a reader of records from
// a peer that is not yet trusted, or of a note of bounded size, stops with
// PIPELIMIT_ERROR_TOO_LARGE where a forged length would otherwise make it
// take in whatever the peer sends. The bytes pass by the inner pipe's own
// window; none is copied. Writes are not carried (1): write to the inner
// pipe.
//
// The inner pipe is not owned and must outlive this one; while this pipe
// reads, nobody else reads the inner one. One thread at a time.
#ifndef QLBASE_STORE_PIPELIMIT_H_
#define QLBASE_STORE_PIPELIMIT_H_

#include "qlbase/pipe/pipebuf.h"

inline constexpr ULONG PIPELIMIT_ERROR_TOO_LARGE = 0xE0000B10;  // more bytes than the limit allows

class QLBASE_EXPORT PIPELIMIT final : public PIPEBUF {
  QL_CLASS(PIPELIMIT, M_PIPE)

  // A new pipe over inner (not owned) with no limit; NULL without memory.
  static PIPELIMIT* PipeLimitCreate(PIPEBUF* inner) noexcept;
  // From here on at most limit bytes may be read. Bytes this pipe has taken
  // from the inner pipe but not yet delivered go back to it first, so they
  // count against the new limit.
  ULONG PipeLimitSetLimit(ULONG limit) noexcept;
  // Bytes read since the limit was set.
  ULONG PipeLimitQueryUsed() const noexcept;

  ULONG PipeBufReceiveBuffer() noexcept override;
  ULONG PipeBufSendBuffer(const void* data, ULONG count, ULONG* done) noexcept override;

 protected:
  PIPELIMIT() noexcept;
  ~PIPELIMIT() override;

 private:
  PIPEBUF* pInner = nullptr;  // not owned
  ULONG ulLimit = 0xFFFFFFFFU;  // bytes that may be taken since the limit was set
  ULONG ulTaken = 0;            // bytes taken from the inner window since then
};

#endif  // QLBASE_STORE_PIPELIMIT_H_
