// QLBASE - base library of the Quillon mail system.
#include "qlbase/pipe/pipebuf.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlbase/core/mem.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "testutil/testutil.h"

// A memory pipe that counts the slots it overrides and records the sizes
// of its raw writes; it does not declare the fast path its own.
class COUNTPIPE : public PIPEMEM {
  QL_CLASS(COUNTPIPE, M_PIPE)

  // clang-format off
  ULONG PipeWriteULONG(ULONG v, ULONG* d) noexcept override { return ++typedWrites, PIPEMEM::PipeWriteULONG(v, d); }
  ULONG PipeReadULONG(ULONG* v, ULONG* d) noexcept override { return ++typedReads, PIPEMEM::PipeReadULONG(v, d); }
  ULONG PipeWriteSHORT(SHORT v, ULONG* d) noexcept override { return ++typedWrites, PIPEMEM::PipeWriteSHORT(v, d); }
  ULONG PipeReadSHORT(SHORT* v, ULONG* d) noexcept override { return ++typedReads, PIPEMEM::PipeReadSHORT(v, d); }
  // clang-format on
  ULONG PipeWrite(const void* buffer, ULONG count, ULONG* done) noexcept override {
    rawWrites.push_back(count);
    return PIPEMEM::PipeWrite(buffer, count, done);
  }

  int typedWrites = 0;
  int typedReads = 0;
  std::vector<ULONG> rawWrites;

 protected:
  COUNTPIPE() noexcept = default;
  ~COUNTPIPE() override = default;
};

QL_DEFINE_CLASS_EX(COUNTPIPE, PIPEMEM, M_PIPE, 1, 0, extern "C")

namespace {

std::string Take(PIPEMEM* pipe) {
  void* block = nullptr;
  ULONG size = 0;
  EXPECT_RC(0, pipe->PipeMemGetWriteBuffer(&block, &size));
  MemPtr<char> owned(static_cast<char*>(block));
  return std::string(owned.get(), size);
}

TEST(PipeBufFastPath, AnOverriddenSlotIsCalledForEveryValue) {
  ObjPtr<COUNTPIPE> p(ObjNew<COUNTPIPE>());
  ULONG done = 0;
  for (ULONG i = 0; i < 1000; ++i) {
    ASSERT_RC(0, p->PipeBufWriteULONG(i, &done));
    ASSERT_RC(0, p->PipeBufWriteSHORT(static_cast<SHORT>(-i), &done));
  }
  EXPECT_EQ(2000, p->typedWrites);
  const std::string block = Take(p.get());
  ASSERT_EQ(6000U, block.size());
  p->PipeMemSetReadBuffer(block.data(), static_cast<ULONG>(block.size()));
  for (ULONG i = 0; i < 1000; ++i) {
    ULONG value = 0;
    SHORT small = 0;
    ASSERT_RC(0, p->PipeBufReadULONG(&value, &done));
    ASSERT_RC(0, p->PipeBufReadSHORT(&small, &done));
    ASSERT_EQ(i, value);
    ASSERT_EQ(static_cast<SHORT>(-i), small);
  }
  EXPECT_EQ(2000, p->typedReads);
}

// Texts that fit the window and texts that do not: an override of PipeWrite
// sees the bytes of each of them, whichever way it is written.
TEST(PipeBufFastPath, AnOverriddenPipeWriteSeesEveryText) {
  ObjPtr<COUNTPIPE> counted(ObjNew<COUNTPIPE>());
  ObjPtr<PIPEMEM> plain(ObjNew<PIPEMEM>());
  counted->PipeMemSetWriteIncrement(100);
  plain->PipeMemSetWriteIncrement(100);
  std::vector<ULONG> expected;
  for (std::size_t length : {0, 5, 40, 91, 92, 150, 1000}) {
    const std::string text(length, 't');
    ASSERT_RC(0, counted->PipeWriteLString(text.c_str()));
    ASSERT_RC(0, counted->PipeBufWriteLString(text.c_str()));
    ASSERT_RC(0, plain->PipeWriteLString(text.c_str()));
    ASSERT_RC(0, plain->PipeBufWriteLString(text.c_str()));
    expected.insert(expected.end(), 2, static_cast<ULONG>(length + 1));
  }
  EXPECT_EQ(expected, counted->rawWrites);
  EXPECT_EQ(Take(plain.get()), Take(counted.get()));
}

// The same values through the slots and through the fast path, on pipes
// whose windows are always nearly full, give the same bytes and read back.
TEST(PipeBufFastPath, GivesTheBytesOfTheSlots) {
  struct Pipe {
    ObjPtr<PIPEMEM> pipe;
    bool fast;
  };
  Pipe pipes[] = {{ObjPtr<PIPEMEM>(ObjNew<PIPEMEM>()), false},
                  {ObjPtr<PIPEMEM>(ObjNew<PIPEMEM>()), true},
                  {ObjPtr<PIPEMEM>(ObjNew<COUNTPIPE>()), true}};
  const std::string text(37, 'x');
  std::string blocks[3];
  for (int k = 0; k < 3; ++k) {
    PIPEMEM* p = pipes[k].pipe.get();
    PIPE* slots = p;
    p->PipeMemSetWriteIncrement(7);
    ULONG done = 0;
    for (ULONG i = 0; i < 50; ++i) {
      if (pipes[k].fast) {
        ASSERT_RC(0, p->PipeBufWriteULONG(0x01020304U + i, &done));
        ASSERT_RC(0, p->PipeBufWriteUSHORT(static_cast<USHORT>(i), &done));
        ASSERT_RC(0, p->PipeBufWriteLONG(-static_cast<LONG>(i), &done));
        ASSERT_RC(0, p->PipeBufWriteLString(i % 5 == 0 ? nullptr : text.c_str() + i % 37));
      } else {
        ASSERT_RC(0, slots->PipeWriteULONG(0x01020304U + i, &done));
        ASSERT_RC(0, slots->PipeWriteUSHORT(static_cast<USHORT>(i), &done));
        ASSERT_RC(0, slots->PipeWriteLONG(-static_cast<LONG>(i), &done));
        ASSERT_RC(0, slots->PipeWriteLString(i % 5 == 0 ? nullptr : text.c_str() + i % 37));
      }
    }
    blocks[k] = Take(p);
  }
  EXPECT_EQ(blocks[0], blocks[1]);
  EXPECT_EQ(blocks[0], blocks[2]);
  PIPEMEM* p = pipes[1].pipe.get();
  p->PipeMemSetReadBuffer(blocks[0].data(), static_cast<ULONG>(blocks[0].size()));
  ULONG done = 0;
  for (ULONG i = 0; i < 50; ++i) {
    ULONG u = 0;
    USHORT us = 0;
    LONG l = 0;
    char* t = nullptr;
    ASSERT_RC(0, p->PipeBufReadULONG(&u, &done));
    ASSERT_RC(0, p->PipeBufReadUSHORT(&us, &done));
    ASSERT_RC(0, p->PipeBufReadLONG(&l, &done));
    ASSERT_RC(0, p->PipeReadLString(&t));
    MemPtr<char> owned(t);
    EXPECT_EQ(0x01020304U + i, u);
    EXPECT_EQ(i, us);
    EXPECT_EQ(-static_cast<LONG>(i), l);
    EXPECT_EQ(i % 5 == 0, t == nullptr);
  }
  // Past the end: what was left, and the end code, as the slot gives them.
  SHORT last = 0;
  EXPECT_RC(ERROR_HANDLE_EOF, p->PipeBufReadSHORT(&last, &done));
  EXPECT_EQ(0U, done);
}

// The fast path reads a text in 16-byte pieces: a text that ends where
// its page ends, before a page that cannot be read, and windows that end
// just before, at and after a text's end.
TEST(PipeBufFastPath, TextsAtTheEndOfAPageAndOfTheWindow) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, map);
  auto* bytes = static_cast<char*>(map);
  ASSERT_EQ(0, mprotect(bytes + page, page, PROT_NONE));
  for (std::size_t length : {0, 1, 15, 16, 17, 40, 100, 127, 128, 129, 300}) {
    char* text = bytes + page - length - 1;
    std::memset(text, 'p', length);
    text[length] = '\0';
    const auto tight = static_cast<ULONG>(length + 7);
    for (ULONG increment : {tight, tight + 1, tight + 2, tight + 3, 4096U}) {
      SCOPED_TRACE(std::to_string(length) + " in windows of " + std::to_string(increment));
      ObjPtr<PIPEMEM> fast(ObjNew<PIPEMEM>());
      ObjPtr<COUNTPIPE> slots(ObjNew<COUNTPIPE>());
      fast->PipeMemSetWriteIncrement(increment);
      slots->PipeMemSetWriteIncrement(increment);
      ULONG done = 0;
      for (PIPEMEM* p : {static_cast<PIPEMEM*>(fast.get()), static_cast<PIPEMEM*>(slots.get())}) {
        ASSERT_RC(0, p->PipeBufWriteUSHORT(7, &done));  // the next text starts inside a window
        ASSERT_RC(0, p->PipeBufWriteLString(text));
        ASSERT_RC(0, p->PipeBufWriteLString(text));
      }
      EXPECT_EQ(Take(slots.get()), Take(fast.get()));
    }
  }
  munmap(map, 2 * page);
}

// Texts read out of the window give what the slot gives: the same text,
// code and position, whether the text lies whole in the window, is cut
// short by the end of the data, comes in another code page or is NULL.
TEST(PipeBufFastPath, TextsReadOutOfTheWindowAreThoseOfTheSlot) {
  auto record = [](ULONG length, ULONG codePage, const std::string& bytes) {
    std::string r(8, '\0');
    for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(length >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>(codePage >> (24 - 8 * i));
    return length == 0 ? r.substr(0, 4) : r + bytes;
  };
  const std::string marker("\x00\x00\x00\x2A", 4);  // a ULONG 42 after the text
  struct Case {
    const char* what;
    std::string stream;
  };
  const Case cases[] = {
      {"NULL", record(0, 0, "") + marker},
      {"empty", record(1, ulCp, std::string(1, '\0')) + marker},
      {"short", record(6, ulCp, std::string("hello\0", 6)) + marker},
      {"long", record(301, ulCp, std::string(300, 'L') + '\0') + marker},
      {"no zero byte", record(3, ulCp, "abc") + marker},
      {"other code page", record(4, 437, std::string("\x9b\x81x\0", 4)) + marker},
      {"cut short", record(50, ulCp, "only this")},
      {"length cut short", std::string("\x00\x00", 2)},
  };
  for (const Case& c : cases) {
    for (const char* old : {static_cast<const char*>(nullptr), "an old text the read replaces"}) {
      SCOPED_TRACE(std::string(c.what) + (old != nullptr ? " over a text" : " over NULL"));
      ObjPtr<PIPEMEM> fast(ObjNew<PIPEMEM>());
      ObjPtr<COUNTPIPE> slots(ObjNew<COUNTPIPE>());
      std::string got[2];
      ULONG rc[2] = {0, 0};
      ULONG after[2] = {0, 0};
      int k = 0;
      for (PIPEMEM* p : {static_cast<PIPEMEM*>(fast.get()), static_cast<PIPEMEM*>(slots.get())}) {
        p->PipeMemSetReadBuffer(c.stream.data(), static_cast<ULONG>(c.stream.size()));
        char* text = old != nullptr ? MemStrDupMem(__FILE__, __LINE__, old) : nullptr;
        rc[k] = p->PipeBufReadLString(&text);
        got[k] = text == nullptr ? "(null)" : text;
        MemFreeMem(__FILE__, __LINE__, text);
        ULONG done = 0;
        if (rc[k] == 0) {
          EXPECT_RC(0, p->PipeBufReadULONG(&after[k], &done));
        }
        ++k;
      }
      EXPECT_EQ(rc[1], rc[0]);
      EXPECT_EQ(got[1], got[0]);
      EXPECT_EQ(after[1], after[0]);
    }
  }
}

// NULL and empty texts written from every position of a window, with room
// for none, part or all of their bytes, are the slots' bytes: a NULL text
// is a zero length alone, an empty one a length of 1, the code page and its
// zero byte. Read back from every position, into no storage and into an
// old text, they are what the slot reads.
TEST(PipeBufFastPath, NullAndEmptyTextsAreTheSlotsInEveryWindowPosition) {
  auto big = [](ULONG v) {
    std::string r(4, '\0');
    for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(v >> (24 - 8 * i));
    return r;
  };
  const std::string empty = big(1) + big(ulCp) + std::string(1, '\0');
  const char* const texts[] = {nullptr, "", nullptr, nullptr, "", ""};
  for (ULONG lead = 0; lead < 10; ++lead) {
    const std::string leading(lead, 'a');
    const std::string expected = leading + big(0) + empty + big(0) + big(0) + empty + empty;
    for (ULONG increment : {1U, 3U, 4U, 5U, 8U, 9U, 13U, 4096U}) {
      SCOPED_TRACE(std::to_string(lead) + " bytes before, windows of " + std::to_string(increment));
      ObjPtr<PIPEMEM> fast(ObjNew<PIPEMEM>());
      ObjPtr<COUNTPIPE> slots(ObjNew<COUNTPIPE>());
      std::string blocks[2];
      int k = 0;
      for (PIPEMEM* p : {static_cast<PIPEMEM*>(fast.get()), static_cast<PIPEMEM*>(slots.get())}) {
        p->PipeMemSetWriteIncrement(increment);
        ULONG done = 0;
        ASSERT_RC(0, p->PipeWrite(leading.data(), lead, &done));
        if (k == 1) slots->rawWrites.clear();
        for (const char* t : texts) ASSERT_RC(0, p->PipeBufWriteLString(t));
        blocks[k++] = Take(p);
      }
      EXPECT_EQ(expected, blocks[0]);
      EXPECT_EQ(expected, blocks[1]);
      // COUNTPIPE's PipeWrite saw a NULL text's length whole and each empty
      // text's zero byte, as the slot writes them.
      EXPECT_EQ((std::vector<ULONG>{4, 1, 4, 4, 1, 1}), slots->rawWrites);
    }
    for (const char* old : {static_cast<const char*>(nullptr), "old"}) {
      SCOPED_TRACE(std::to_string(lead) +
                   (old != nullptr ? " bytes before, over a text" : " bytes before, over NULL"));
      ObjPtr<PIPEMEM> fast(ObjNew<PIPEMEM>());
      ObjPtr<COUNTPIPE> slots(ObjNew<COUNTPIPE>());
      for (PIPEMEM* p : {static_cast<PIPEMEM*>(fast.get()), static_cast<PIPEMEM*>(slots.get())}) {
        p->PipeMemSetReadBuffer(expected.data(), static_cast<ULONG>(expected.size()));
        std::string skipped(lead, '\0');
        ULONG done = 0;
        ASSERT_RC(0, p->PipeRead(skipped.data(), lead, &done));
        for (const char* t : texts) {
          char* text = old != nullptr ? MemStrDupMem(__FILE__, __LINE__, old) : nullptr;
          ASSERT_RC(0, p->PipeBufReadLString(&text));
          MemPtr<char> owned(text);
          if (t == nullptr) {
            EXPECT_EQ(nullptr, text);
          } else {
            ASSERT_NE(nullptr, text);
            EXPECT_STREQ("", text);
          }
        }
        BYTE rest = 0;
        EXPECT_RC(ERROR_HANDLE_EOF, p->PipeRead(&rest, 1, &done));
      }
    }
  }
}

// A text read into a holder is the text the slot reads, with the same code
// and position after it, from every state the holder may be in: NULL, a
// text inside it, a heap text. Those that fit inside the holder (with a
// zero of their own or the one added) are copied there.
TEST(PipeBufFastPath, ATextReadIntoAHolderIsTheSlotsText) {
  auto record = [](ULONG length, ULONG codePage, const std::string& bytes) {
    std::string r(8, '\0');
    for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(length >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>(codePage >> (24 - 8 * i));
    return length == 0 ? r.substr(0, 4) : r + bytes;
  };
  const std::string marker("\x00\x00\x00\x2A", 4);
  const std::size_t full = MemSmallText::kInline;  // bytes inside, the zero included
  const std::string fits(full - 1, 'f'), over(full, 'o');
  struct Case {
    const char* what;
    std::string stream;
    bool inside;  // the text read lies inside the holder
  };
  const Case cases[] = {
      {"NULL", record(0, 0, "") + marker, false},
      {"empty", record(1, ulCp, std::string(1, '\0')) + marker, true},
      {"short", record(6, ulCp, std::string("hello\0", 6)) + marker, true},
      {"fills the holder", record(full, ulCp, fits + '\0') + marker, true},
      {"one byte over", record(full + 1, ulCp, over + '\0') + marker, false},
      {"fills it with the zero added", record(full - 1, ulCp, fits) + marker, true},
      {"over it with the zero added", record(full, ulCp, over) + marker, false},
      {"long", record(301, ulCp, std::string(300, 'L') + '\0') + marker, false},
      {"other code page", record(4, 437, std::string("\x9b\x81x\0", 4)) + marker, false},
      {"cut short", record(50, ulCp, "only this"), false},
      {"length cut short", std::string("\x00\x00", 2), false},
  };
  const char* const olds[] = {nullptr, "inside", "an old text on the heap, longer than any holder"};
  for (const Case& c : cases) {
    for (const char* old : olds) {
      SCOPED_TRACE(std::string(c.what) + " over " + (old != nullptr ? old : "NULL"));
      ObjPtr<COUNTPIPE> slots(ObjNew<COUNTPIPE>());
      slots->PipeMemSetReadBuffer(c.stream.data(), static_cast<ULONG>(c.stream.size()));
      char* expected = MemStrDupMem(__FILE__, __LINE__, "an old text the read replaces");
      const ULONG expectedRc = slots->PipeBufReadLString(&expected);
      const std::string want = expected == nullptr ? "(null)" : expected;
      MemFreeMem(__FILE__, __LINE__, expected);
      ULONG wantAfter = 0, done = 0;
      if (expectedRc == 0) {
        ASSERT_RC(0, slots->PipeBufReadULONG(&wantAfter, &done));
      }

      ObjPtr<PIPEMEM> fast(ObjNew<PIPEMEM>());
      ObjPtr<COUNTPIPE> slots2(ObjNew<COUNTPIPE>());
      for (PIPEMEM* p : {static_cast<PIPEMEM*>(fast.get()), static_cast<PIPEMEM*>(slots2.get())}) {
        p->PipeMemSetReadBuffer(c.stream.data(), static_cast<ULONG>(c.stream.size()));
        MemSmallText text;
        ASSERT_RC(0, text.Set(old));
        EXPECT_RC(expectedRc, PipeFormReadText(p, &text));
        EXPECT_EQ(want, text.get() == nullptr ? "(null)" : text.get());
        if (p == fast.get() && expectedRc == 0) {
          const auto* at = reinterpret_cast<const char*>(&text);
          EXPECT_EQ(c.inside, text.get() >= at && text.get() < at + sizeof text);
        }
        ULONG after = 0;
        if (expectedRc == 0) {
          EXPECT_RC(0, p->PipeBufReadULONG(&after, &done));
          EXPECT_EQ(wantAfter, after);
        }
      }
    }
  }
}

// Reading into a variable whose storage is large enough keeps the storage;
// a longer text gets storage of its own size.
TEST(PipeBufFastPath, ATextIsReadIntoTheOldStorageWhenItFits) {
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  for (const char* t :
       {"a text of some length", "short", "a much longer text than any before it"}) {
    ASSERT_RC(0, p->PipeBufWriteLString(t));
  }
  const std::string block = Take(p.get());
  p->PipeMemSetReadBuffer(block.data(), static_cast<ULONG>(block.size()));
  char* text = nullptr;
  ASSERT_RC(0, p->PipeBufReadLString(&text));
  EXPECT_STREQ("a text of some length", text);
  const char* storage = text;
  ASSERT_RC(0, p->PipeBufReadLString(&text));
  EXPECT_STREQ("short", text);
  EXPECT_EQ(storage, text);
  ASSERT_RC(0, p->PipeBufReadLString(&text));
  EXPECT_STREQ("a much longer text than any before it", text);
  EXPECT_GE(MemQueryUsableSize(text), std::strlen(text) + 1);
  MemFreeMem(__FILE__, __LINE__, text);
}

// The old storage is reused as far as the heap says it reaches, whatever
// text it held; a text of any short length lands there whole and exactly
// (ASan holds the storage to the size asked for).
TEST(PipeBufFastPath, ATextFillsTheOldStorageToItsSize) {
  for (ULONG chars = 0; chars <= 40; ++chars) {
    for (const bool zero : {true, false}) {
      SCOPED_TRACE(testing::Message() << chars << " characters" << (zero ? "" : ", no zero byte"));
      std::string body(chars, '\0');
      for (ULONG i = 0; i < chars; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
      const std::string sent = zero ? body + '\0' : body;
      if (sent.empty()) continue;
      ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
      std::string stream(8, '\0');
      const ULONG header[2] = {wire::ToBig(static_cast<ULONG>(sent.size())), wire::ToBig(ulCp)};
      std::memcpy(stream.data(), header, sizeof header);
      stream += sent;
      stream += "\x01\x02\x03\x04";
      p->PipeMemSetReadBuffer(stream.data(), static_cast<ULONG>(stream.size()));
      // Storage of exactly the text and its zero byte, holding an empty text.
      auto* text = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, chars + 1));
      ASSERT_NE(nullptr, text);
      text[0] = '\0';
      const char* storage = text;
      ASSERT_RC(0, p->PipeBufReadLString(&text));
      EXPECT_EQ(storage, text);
      EXPECT_EQ(body, std::string(text));
      ULONG after = 0;
      ULONG done = 0;
      EXPECT_RC(0, p->PipeBufReadULONG(&after, &done));
      EXPECT_EQ(0x01020304U, after);
      MemFreeMem(__FILE__, __LINE__, text);
    }
  }
}

}  // namespace

// A text is found and copied whole from every alignment, at every length
// around the words it is scanned by and past the part scanned without a call,
// and only when it fits with its zero: a room one byte short takes nothing.
// Zero-like bytes (0x80, 0x01, 0xFF) around the end do not end the text.
TEST(PipeBufFastPath, ATextIsCopiedWholeFromEveryAlignment) {
  alignas(16) char source[192];
  BYTE out[192];
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length <= 170; ++length) {
      std::memset(source, 'z', sizeof source);
      char* text = source + offset;
      for (std::size_t i = 0; i < length; ++i) text[i] = "\x80\x01\xFFq"[i % 4];
      text[length] = '\0';
      SCOPED_TRACE(std::to_string(length) + " bytes at offset " + std::to_string(offset));
      EXPECT_EQ(0U, wire::CopyText(out, length, text));
      std::memset(out, 0, sizeof out);
      ASSERT_EQ(length + 1, wire::CopyText(out, length + 1, text));
      EXPECT_EQ(0, std::memcmp(out, text, length + 1));
      EXPECT_EQ(length + 1, wire::CopyText(out, sizeof out - offset, text));
    }
  }
}
