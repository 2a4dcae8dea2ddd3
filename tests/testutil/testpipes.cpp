// QLBASE - base library of the Quillon mail system.
#include "testutil/testpipes.h"

// Serves reads from input_ in place and gathers writes in output_, reusing window_ after each
// send.
QL_DEFINE_CLASS_EX(TRICKLEPIPE, PIPEBUF, M_PIPE, 1, 0, extern "C")

ULONG TRICKLEPIPE::PipeBufReceiveBuffer() noexcept {
  if (pos_ >= input_.size()) return ERROR_HANDLE_EOF;
  BYTE* p = &input_[pos_++];
  return PipeBufSetReadBuffer(p, p + 1);
}

ULONG TRICKLEPIPE::PipeBufSendBuffer(const void* data, ULONG count, ULONG* done) noexcept {
  *done = 0;
  if (data != nullptr) {
    const auto* b = static_cast<const unsigned char*>(data);
    output_.insert(output_.end(), b, b + count);
    *done = count;
  }
  // The byte is stored before the limit is checked: with limit 3, the third is kept and failRc_
  // returned.
  if (output_.size() >= limit_) return failRc_;
  return PipeBufSetWriteBuffer(&window_, &window_ + 1);
}
