// QLBASE - base library of the Quillon mail system.
#include "qlbase/pipe/pipemem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil/testpipes.h"
#include "testutil/testutil.h"

using testutil::Hex;
using testutil::ToHex;

namespace {

// A block taken from a pipe together with its duty to be freed, which MemPtr carries out. The size
// counts the bytes written, not the bytes allocated.
struct Block {
  MemPtr<unsigned char> data;
  ULONG size = 0;
};

// Takes the written bytes out of the pipe. The block now belongs to the caller, and the pipe is
// left without one, so a later write starts again from empty.
Block Take(PIPEMEM* pipe) {
  void* block = nullptr;
  Block b;
  EXPECT_RC(0, pipe->PipeMemGetWriteBuffer(&block, &b.size));
  b.data.reset(static_cast<unsigned char*>(block));
  return b;
}

// Four bytes cost a whole increment of 1024, yet the block taken has size 4. Numbers are stored
// high byte first.
TEST(PipeMem, FirstWriteAllocatesOneIncrement) {
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  ULONG done = 0;
  ASSERT_RC(0, p->PipeWriteULONG(5, &done));
  EXPECT_EQ(4U, done);
  EXPECT_EQ(1024U, p->_get_ulMemAllocated());
  Block b = Take(p.get());
  EXPECT_EQ(4U, b.size);
  EXPECT_EQ("00 00 00 05", ToHex(b.data.get(), 4));
  EXPECT_EQ(0U, p->_get_ulMemAllocated());
  EXPECT_EQ(nullptr, p->_get_pWriteBuffer());
}

TEST(PipeMem, GrowthByIncrement) {
  struct Case {
    ULONG increment;
    ULONG allocatedAfterWrite;
    ULONG allocatedAtTake;
  };
  // With 100, the write ends exactly at the block's end; the flush of the
  // take grows it once more.
  const Case cases[] = {{1024, 3072, 3072}, {100, 3000, 3100}};
  const std::vector<unsigned char> data(3000, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.increment);
    ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
    p->PipeMemSetWriteIncrement(c.increment);
    ULONG done = 0;
    ASSERT_RC(0, p->PipeWrite(data.data(), 3000, &done));
    EXPECT_EQ(3000U, done);
    EXPECT_EQ(c.allocatedAfterWrite, p->_get_ulMemAllocated());
    // Flushed explicitly, because the take resets the allocated size to 0 and the growth could not
    // be seen afterwards.
    ASSERT_RC(0, p->PipeFlush());
    EXPECT_EQ(c.allocatedAtTake, p->_get_ulMemAllocated());
    Block b = Take(p.get());
    EXPECT_EQ(3000U, b.size);
    EXPECT_EQ(data, std::vector<unsigned char>(b.data.get(), b.data.get() + b.size));
  }
}

TEST(PipeMem, ZeroIncrementIsRefused) {
  testutil::LogCapture log;
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  // A step of 0 could never make room. The call still returns 0, so the old increment of 1024 and
  // the log entry are the signs of the refusal.
  EXPECT_RC(0, p->PipeMemSetWriteIncrement(0));
  EXPECT_EQ(1024U, p->_get_ulMemIncrement());
  EXPECT_TRUE(log.Contains(4, "increment 0 refused"));
}

TEST(PipeMem, TakeOfUnwrittenPipeGivesEmptyBlock) {
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  Block b = Take(p.get());
  EXPECT_NE(nullptr, b.data);  // allocated by the flush; the caller frees it
  EXPECT_EQ(0U, b.size);
  // The pipe can be written again from empty.
  ULONG done = 0;
  ASSERT_RC(0, p->PipeWriteUSHORT(0x0102, &done));
  Block c = Take(p.get());
  EXPECT_EQ("01 02", ToHex(c.data.get(), c.size));
}

TEST(PipeMem, OutOfMemoryKeepsTheData) {
  testutil::LogCapture log;
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  p->PipeMemSetWriteIncrement(8);
  ULONG done = 0;
  // Fills the block of 8 exactly. The next write therefore has to grow it at once and runs into
  // the allocation failure set up below.
  ASSERT_RC(0, p->PipeWrite("12345678", 8, &done));
  MemTestFailAfter(1);
  EXPECT_RC(ERROR_NOT_ENOUGH_MEMORY, p->PipeWrite("abcd", 4, &done));
  // Ends the simulated failure, so the same write can be repeated. It succeeds and continues right
  // after the first 8 bytes.
  MemTestFailAfter(0);
  EXPECT_EQ(0U, done);
  EXPECT_TRUE(log.Contains(5, "could not grow"));
  // The block's length never exceeds the block.
  ASSERT_RC(0, p->PipeWrite("abcd", 4, &done));
  Block b = Take(p.get());
  EXPECT_EQ("12345678abcd", std::string(reinterpret_cast<char*>(b.data.get()), b.size));
}

TEST(PipeMem, ReadsPastTheEnd) {
  const auto bytes = Hex("AA BB");
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  p->PipeMemSetReadBuffer(bytes.data(), 2);
  ULONG value = 0, done = 0;
  // A read that cannot be completed still consumes what is there: the count is 2 here and 0 on the
  // next call, with the end reported both times.
  EXPECT_RC(ERROR_HANDLE_EOF, p->PipeReadULONG(&value, &done));
  EXPECT_EQ(2U, done);
  EXPECT_RC(ERROR_HANDLE_EOF, p->PipeReadULONG(&value, &done));
  EXPECT_EQ(0U, done);
}

// The negative value is stored as 0xCFC7, with its top bit set, so the read must restore the sign.
TEST(PipeMem, ShortRoundTrip) {
  ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
  ULONG done = 0;
  ASSERT_RC(0, out->PipeWriteSHORT(-12345, &done));
  Block b = Take(out.get());
  ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
  in->PipeMemSetReadBuffer(b.data.get(), b.size);
  SHORT s = 0;
  ASSERT_RC(0, in->PipeReadSHORT(&s, &done));
  EXPECT_EQ(-12345, s);
}

TEST(PipeMem, CloseForgetsTheReadWindow) {
  const auto bytes = Hex("00 00 00 01");
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  p->PipeMemSetReadBuffer(bytes.data(), 4);
  EXPECT_RC(0, p->PipeClose());  // no write window: nothing to flush
  EXPECT_EQ(nullptr, p->_get_pReadBuffer());
  ULONG v = 0, done = 0;
  // The four bytes were never read, but after the close the pipe has no window and reports the end
  // at once.
  EXPECT_RC(ERROR_HANDLE_EOF, p->PipeReadULONG(&v, &done));
}

// Init and open succeed although there is nothing to do, so code written for any pipe can call
// them. Operations with no meaning in memory return ERROR_INVALID_FUNCTION.
TEST(PipeMem, UnsupportedOperations) {
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  ULONG r = 0;
  EXPECT_RC(0, p->PipeInit("anything"));
  EXPECT_RC(0, p->PipeOpen());
  EXPECT_RC(ERROR_INVALID_FUNCTION, p->PipeMake());
  EXPECT_RC(ERROR_INVALID_FUNCTION, p->PipeConnect());
  EXPECT_RC(ERROR_INVALID_FUNCTION, p->PipeDisConnect());
  EXPECT_RC(ERROR_INVALID_FUNCTION, p->PipeReadBlock(0, &r));
  EXPECT_RC(ERROR_INVALID_FUNCTION, p->PipeReadNextBlock(0, &r));
  EXPECT_RC(ERROR_INVALID_FUNCTION, p->PipeReadAnyBlock(0, &r));
  EXPECT_RC(ERROR_INVALID_FUNCTION, p->PipeWriteBlock(0, 0, 0));
}

// Line reads over a b CR c d CR LF e, on whole and on one-byte windows.
TEST(PipeBufLine, EndsOnlyAtCrLf) {
  // The expected result of one PipeReadLine call: its code and the bytes it delivered, as hex.
  struct Call {
    ULONG rc;
    const char* line;
  };
  struct Case {
    ULONG size;
    std::vector<Call> calls;
  };
  // With size 10 the first call stops after CR LF, having 7 bytes; the lone CR in the middle does
  // not end it. The second call finds 65 and then the end, and still delivers that byte.
  const Case cases[] = {
      {10, {{0, "61 62 0D 63 64 0D 0A"}, {ERROR_HANDLE_EOF, "65"}}},
      {6, {{0, "61 62 0D 63 64 0D"}, {ERROR_HANDLE_EOF, "0A 65"}}},
      // A new call does not remember the CR: its LF is plain data.
      {3, {{0, "61 62 0D"}, {0, "63 64 0D"}, {ERROR_HANDLE_EOF, "0A 65"}}},
  };
  const auto input = Hex("61 62 0D 63 64 0D 0A 65");
  for (const Case& c : cases) {
    // The one-byte windows put CR and LF into different windows, so the line end must be
    // recognised across a refill.
    for (bool trickle : {false, true}) {
      SCOPED_TRACE(testing::Message() << "size " << c.size << (trickle ? " trickle" : " memory"));
      ObjPtr<PIPEMEM> mem(ObjNew<PIPEMEM>());
      ObjPtr<TRICKLEPIPE> tp(ObjNew<TRICKLEPIPE>());
      PIPE* p = mem.get();
      if (trickle) {
        tp->SetInput(input);
        p = tp.get();
      } else {
        mem->PipeMemSetReadBuffer(input.data(), static_cast<ULONG>(input.size()));
      }
      for (const Call& call : c.calls) {
        char buf[16] = {};
        ULONG done = 0;
        EXPECT_RC(call.rc, p->PipeReadLine(buf, c.size, &done));
        EXPECT_EQ(call.line, ToHex(buf, done));
      }
    }
  }
}

TEST(PipeBufLine, AFullBufferRightAfterCrLeavesTheLf) {
  const auto input = Hex("61 0D 0A 62 0D 0A");
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  p->PipeMemSetReadBuffer(input.data(), static_cast<ULONG>(input.size()));
  char buf[8];
  ULONG done = 0;
  ASSERT_RC(0, p->PipeReadLine(buf, 2, &done));
  EXPECT_EQ("61 0D", ToHex(buf, done));
  // The LF left over comes first and does not end the line, as no CR came before it in this call.
  // The line runs on to the next CR LF.
  ASSERT_RC(0, p->PipeReadLine(buf, 8, &done));
  EXPECT_EQ("0A 62 0D 0A", ToHex(buf, done));
}

TEST(PipeBuf, LongWriteThroughOneByteWindows) {
  ObjPtr<TRICKLEPIPE> p(ObjNew<TRICKLEPIPE>());
  const std::string text = "a text of some length";
  ULONG done = 0;
  // The text is far longer than a window, so the write has to send again and again before it can
  // go on.
  ASSERT_RC(0, p->PipeWrite(text.data(), static_cast<ULONG>(text.size()), &done));
  EXPECT_EQ(text.size(), done);
  ASSERT_RC(0, p->PipeClose());  // close flushes
  EXPECT_EQ(text, std::string(p->output().begin(), p->output().end()));
}

TEST(PipeBuf, FailedSendCountsWhatFitted) {
  ObjPtr<TRICKLEPIPE> p(ObjNew<TRICKLEPIPE>());
  // Sending fails with 112 after three bytes, and the write must return that code unchanged.
  p->SetWriteLimit(3, 112);
  ULONG done = 0;
  EXPECT_RC(112, p->PipeWrite("abcdef", 6, &done));
  EXPECT_EQ(3U, done);  // the bytes that went into windows before the send failed
}

// Below 64 KiB a block grows by the increment; from there on it at least
// doubles, so a long stream costs a few moves and keeps its bytes.
TEST(PipeMem, LongStreamsGrowGeometrically) {
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  std::vector<unsigned char> data(64 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  ULONG done = 0;
  // One byte short of 64 KiB, so the block reaches its 64th step without being full.
  ASSERT_RC(0, p->PipeWrite(data.data(), static_cast<ULONG>(data.size()) - 1, &done));
  EXPECT_EQ(64U * 1024, p->_get_ulMemAllocated());  // 64 steps of 1024
  ASSERT_RC(0, p->PipeWrite(data.data() + data.size() - 1, 1, &done));
  // The byte before filled the 64 KiB exactly; this one needs new room and makes the block double
  // to 128 KiB.
  ASSERT_RC(0, p->PipeWrite(data.data(), 1, &done));
  EXPECT_EQ(128U * 1024, p->_get_ulMemAllocated());
  // Sixteen MiB more in one write: the block stays within twice the stream.
  std::vector<unsigned char> more(16U << 20);
  for (std::size_t i = 0; i < more.size(); ++i) more[i] = static_cast<unsigned char>(i * 13);
  ASSERT_RC(0, p->PipeWrite(more.data(), static_cast<ULONG>(more.size()), &done));
  const ULONG total = static_cast<ULONG>(data.size() + 1 + more.size());
  EXPECT_GE(p->_get_ulMemAllocated(), total);
  EXPECT_LE(p->_get_ulMemAllocated(), 2 * total);
  Block b = Take(p.get());
  ASSERT_EQ(total, b.size);
  EXPECT_EQ(0, std::memcmp(b.data.get(), data.data(), data.size()));
  // The single byte lies at index 65536, between the two long runs, which shows that no move lost
  // or shifted anything at the seam.
  EXPECT_EQ(data[0], b.data.get()[data.size()]);
  EXPECT_EQ(0, std::memcmp(b.data.get() + data.size() + 1, more.data(), more.size()));
}

}  // namespace
