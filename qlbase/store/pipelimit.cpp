// QLBASE - base library of the Quillon mail system.
#include "qlbase/store/pipelimit.h"

#include "qlbase/core/log.h"

// Lets a limited number of bytes through by handing out slices of the inner pipe's own read
// window. PipeBufReceiveBuffer refills that window once it is empty, cuts the slice to what the
// limit still allows and moves the inner start past it. PipeLimitSetLimit moves the start back
// over undelivered bytes and begins a new count.
QL_DEFINE_CLASS_EX(PIPELIMIT, PIPEBUF, M_PIPE, 1, 0, static)

PIPELIMIT::PIPELIMIT() noexcept { PipeBufUseFastPath(); }

PIPELIMIT::~PIPELIMIT() = default;

PIPELIMIT* PIPELIMIT::PipeLimitCreate(PIPEBUF* inner) noexcept {
  static SOMClass* const registered = PIPELIMITNewClass(1, 0);
  if (registered == nullptr || inner == nullptr) return nullptr;
  auto* pipe = ObjNew<PIPELIMIT>();
  if (pipe != nullptr) pipe->pInner = inner;
  return pipe;
}

ULONG PIPELIMIT::PipeLimitSetLimit(ULONG limit) noexcept {
  BYTE* next = _get_pNextRead();
  BYTE* end = _get_pEndReadBuffer();
  // The undelivered bytes lie just before the inner window's start: the
  // inner pipe is refilled only once this window is empty.
  if (next != end) (void)pInner->PipeBufSetReadBuffer(next, pInner->_get_pEndReadBuffer());
  (void)PipeBufSetReadBuffer(nullptr, nullptr);
  ulLimit = limit;
  ulTaken = 0;
  return 0;
}

ULONG PIPELIMIT::PipeLimitQueryUsed() const noexcept {
  // With 100 bytes taken and 30 of them still in this window, 70 have been read.
  return ulTaken - static_cast<ULONG>(_get_pEndReadBuffer() - _get_pNextRead());
}

ULONG PIPELIMIT::PipeBufReceiveBuffer() noexcept {
  if (ulTaken >= ulLimit) {
    QL_LOG(4, "PipeRead (PipeLimit): more than %u bytes, rc=%x", ulLimit,
           PIPELIMIT_ERROR_TOO_LARGE);
    return PIPELIMIT_ERROR_TOO_LARGE;
  }
  if (pInner->_get_pNextRead() == pInner->_get_pEndReadBuffer()) {
    const ULONG rc = pInner->PipeBufReceiveBuffer();
    if (rc != 0) return rc;
  }
  BYTE* next = pInner->_get_pNextRead();
  BYTE* end = pInner->_get_pEndReadBuffer();
  auto take = static_cast<ULONG>(end - next);
  // With limit 100, 80 taken and 50 waiting, 20 pass and 30 stay in the inner window.
  if (take > ulLimit - ulTaken) take = ulLimit - ulTaken;
  ulTaken += take;
  (void)pInner->PipeBufSetReadBuffer(next + take, end);
  return PipeBufSetReadBuffer(next, next + take);
}

ULONG PIPELIMIT::PipeBufSendBuffer(const void* /*data*/, ULONG /*count*/, ULONG* done) noexcept {
  *done = 0;
  return ERROR_INVALID_FUNCTION;
}
