// QLBASE - base library of the Quillon mail system.
//
// Pipes for tests. TRICKLEPIPE is a buffered pipe whose windows hold one byte
// each, so every value crosses a window boundary; it can also fail its writes
// once a byte limit is reached, with a chosen code.
#ifndef QLBASE_TESTS_TESTUTIL_TESTPIPES_H_
#define QLBASE_TESTS_TESTUTIL_TESTPIPES_H_

#include <vector>

#include "qlbase/pipe/pipebuf.h"

class TRICKLEPIPE : public PIPEBUF {
  QL_CLASS(TRICKLEPIPE, M_PIPE)

  void SetInput(std::vector<unsigned char> bytes) { input_ = std::move(bytes), pos_ = 0; }
  // Writes fail with rc once limit bytes have been taken.
  void SetWriteLimit(std::size_t limit, ULONG rc) { limit_ = limit, failRc_ = rc; }
  const std::vector<unsigned char>& output() const { return output_; }

  ULONG PipeBufReceiveBuffer() noexcept override;
  ULONG PipeBufSendBuffer(const void* data, ULONG count, ULONG* done) noexcept override;

 protected:
  TRICKLEPIPE() noexcept = default;
  ~TRICKLEPIPE() override = default;

 private:
  std::vector<unsigned char> input_;
  std::size_t pos_ = 0;
  std::vector<unsigned char> output_;
  unsigned char window_ = 0;
  std::size_t limit_ = static_cast<std::size_t>(-1);
  ULONG failRc_ = 0;
};

#endif  // QLBASE_TESTS_TESTUTIL_TESTPIPES_H_
