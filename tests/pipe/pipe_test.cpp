// QLBASE - base library of the Quillon mail system.
#include "qlbase/pipe/pipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "testutil/testpipes.h"
#include "testutil/testutil.h"

using testutil::Hex;
using testutil::ToHex;

namespace {

// Moves what was written to a memory pipe into a vector. The call's return code is dropped; block
// and size start as null and 0, so a call that sets neither gives an empty vector, which the
// comparison in the calling test then reports.
std::vector<unsigned char> Take(PIPEMEM* pipe) {
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  // The block is the caller's to free. The holder lets go of it only after the returned vector has
  // copied the bytes.
  MemPtr<unsigned char> owned(static_cast<unsigned char*>(block));
  return {owned.get(), owned.get() + size};
}

// The wire vectors, each written through a memory pipe and through a pipe
// whose windows hold one byte, so that every value crosses a boundary.
struct WireCase {
  const char* name;
  // Takes the base class, so that one entry can write to both PIPEMEM and TRICKLEPIPE, and hands
  // back the pipe's own return code.
  std::function<ULONG(PIPE*)> write;
  const char* bytes;
};

// Date behind the DATETIME vector in kWire and the read test. The two-byte fields show the byte
// order: year 1999 is 07 CF, and timezone -60 is FF C4 in two's complement. Changing a value here
// means changing both hex strings.
DATETIME SampleDate() {
  DATETIME dt{};
  dt.hours = 14;
  dt.minutes = 5;
  dt.seconds = 9;
  dt.hundredths = 50;
  dt.day = 31;
  dt.month = 12;
  dt.year = 1999;
  dt.timezone = -60;
  dt.weekday = 5;
  // Not zero, so that the tests notice if the filler byte is dropped or cleared on the way; it is
  // the last byte, AB, of the vector.
  dt.filler = 0xAB;
  return dt;
}

// A text goes out as a length that counts its zero byte, the code page, then the bytes: "ab" gives
// 3, 850 (00 00 03 52), 61 62 00. NULL is a length of 0 with nothing after it, which keeps it
// distinct from the empty text, whose length is 1.
const WireCase kWire[] = {
    {"ULONG", [](PIPE* p) { ULONG d; return p->PipeWriteULONG(0x01020304, &d); }, "01 02 03 04"},
    {"LONG", [](PIPE* p) { ULONG d; return p->PipeWriteLONG(-2, &d); }, "FF FF FF FE"},
    {"USHORT", [](PIPE* p) { ULONG d; return p->PipeWriteUSHORT(0xA1B2, &d); }, "A1 B2"},
    {"SHORT", [](PIPE* p) { ULONG d; return p->PipeWriteSHORT(-2, &d); }, "FF FE"},
    {"DATETIME",
     [](PIPE* p) {
       ULONG d;
       const DATETIME dt = SampleDate();
       return p->PipeWriteDATETIME(&dt, &d);
     },
     "0E 05 09 32 1F 0C 07 CF FF C4 05 AB"},
    {"LString NULL", [](PIPE* p) { return p->PipeWriteLString(nullptr); }, "00 00 00 00"},
    {"LString empty", [](PIPE* p) { return p->PipeWriteLString(""); }, "00 00 00 01 00 00 03 52 00"},
    {"LString ab", [](PIPE* p) { return p->PipeWriteLString("ab"); },
     "00 00 00 03 00 00 03 52 61 62 00"},
    {"CSString NULL", [](PIPE* p) { return p->PipeWriteCSString(nullptr); }, "00 00 00 00"},
};

TEST(PipeWire, PrimitivesAreBigEndianByteForByte) {
  ASSERT_EQ(850U, ulCp);  // the vectors carry code page 850 (00 00 03 52)
  for (const WireCase& c : kWire) {
    SCOPED_TRACE(c.name);
    ObjPtr<PIPEMEM> mem(ObjNew<PIPEMEM>());
    ASSERT_RC(0, c.write(mem.get()));
    EXPECT_EQ(c.bytes, ToHex(Take(mem.get())));

    ObjPtr<TRICKLEPIPE> trickle(ObjNew<TRICKLEPIPE>());
    ASSERT_RC(0, c.write(trickle.get()));
    // Bytes may still be waiting in the window, so the flush has to come before output() is
    // compared.
    ASSERT_RC(0, trickle->PipeFlush());
    EXPECT_EQ(c.bytes, ToHex(trickle->output()));
  }
}

TEST(PipeWire, TypedValuesReadBack) {
  ObjPtr<TRICKLEPIPE> p(ObjNew<TRICKLEPIPE>());
  // The number and date vectors of kWire back to back, 4 + 4 + 2 + 2 + 12 = 24 bytes. The reads
  // below must keep this order and use up all of them, since the last one expects the end of data.
  p->SetInput(Hex("01 02 03 04 FF FF FF FE A1 B2 FF FE 0E 05 09 32 1F 0C 07 CF FF C4 05 AB"));
  ULONG d = 0, ul = 0;
  LONG l = 0;
  USHORT us = 0;
  SHORT s = 0;
  DATETIME dt{};
  ASSERT_RC(0, p->PipeReadULONG(&ul, &d));
  EXPECT_EQ(0x01020304U, ul);
  ASSERT_RC(0, p->PipeReadLONG(&l, &d));
  EXPECT_EQ(-2, l);
  ASSERT_RC(0, p->PipeReadUSHORT(&us, &d));
  EXPECT_EQ(0xA1B2, us);
  ASSERT_RC(0, p->PipeReadSHORT(&s, &d));
  EXPECT_EQ(-2, s);
  ASSERT_RC(0, p->PipeReadDATETIME(&dt, &d));
  // Eight single bytes plus the two-byte year and timezone. The count is that of the last read
  // alone, not a running total.
  EXPECT_EQ(12U, d);
  const DATETIME want = SampleDate();
  EXPECT_EQ(0, std::memcmp(&want, &dt, sizeof dt));
  EXPECT_RC(ERROR_HANDLE_EOF, p->PipeReadULONG(&ul, &d));
  // A read that fails at the end sets the count to 0 and does not leave the 12 of the read before.
  EXPECT_EQ(0U, d);
}

// One variable goes through all four reads, so each read also has to deal with the text left by
// the one before. The final failure leaves NULL, so nothing remains to be freed here.
TEST(PipeLString, NullEmptyAndTextReadBack) {
  ObjPtr<TRICKLEPIPE> p(ObjNew<TRICKLEPIPE>());
  p->SetInput(Hex("00 00 00 00  00 00 00 01 00 00 03 52 00  00 00 00 03 00 00 03 52 61 62 00"));
  // Must come from the library's heap, because the read frees it; a literal would not do.
  char* text = MemStrDupMem(__FILE__, __LINE__, "old");  // freed by the read
  ASSERT_RC(0, p->PipeReadLString(&text));
  EXPECT_EQ(nullptr, text);
  ASSERT_RC(0, p->PipeReadLString(&text));
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("", text);
  ASSERT_RC(0, p->PipeReadLString(&text));
  EXPECT_STREQ("ab", text);
  EXPECT_RC(ERROR_HANDLE_EOF, p->PipeReadLString(&text));
  EXPECT_EQ(nullptr, text);  // freed, also when the read then fails
}

TEST(PipeLString, FailuresNeverLeaveAPartialText) {
  const char* cuts[] = {
      "00 00",                              // in the length
      "00 00 00 05 00 00",                  // in the code page
      "00 00 00 05 00 00 03 52 61 62",      // in the text
  };
  for (const char* cut : cuts) {
    SCOPED_TRACE(cut);
    // Declared before the pipe and so destroyed after it: the bytes stay valid for as long as the
    // pipe can read them.
    auto bytes = Hex(cut);
    ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
    p->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
    char* text = MemStrDupMem(__FILE__, __LINE__, "old");
    EXPECT_RC(ERROR_HANDLE_EOF, p->PipeReadLString(&text));
    EXPECT_EQ(nullptr, text);
  }
}

// The length 3 covers just "abc" with no zero byte, so the reader has to add one of its own, which
// takes a fourth byte of storage.
TEST(PipeLString, UnterminatedTextStaysInsideItsBlock) {
  auto bytes = Hex("00 00 00 03 00 00 03 52 61 62 63");
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  p->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  char* text = nullptr;
  ASSERT_RC(0, p->PipeReadLString(&text));
  MemPtr<char> owned(text);
  EXPECT_STREQ("abc", text);
}

// A forged length must cost no more than the bytes that really arrive.
TEST(PipeLString, ForgedLengthsFailQuicklyAndCheaply) {
  // The lengths claim up to 0xFFFFFFFF bytes while one to three follow. At that highest value,
  // adding one for a zero byte would wrap a ULONG to 0.
  for (const char* rec : {"FF FF FF FE 00 00 03 52 61 62 00", "7F FF FF FF 00 00 03 52 00",
                          "FF FF FF FF 00 00 03 52 61"}) {
    SCOPED_TRACE(rec);
    auto bytes = Hex(rec);
    ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
    p->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
    char* text = nullptr;
    MemTestFailAfter(0);
    // Any error code will do here; what counts is that the read fails and leaves no text.
    EXPECT_NE(0U, p->PipeReadLString(&text));
    EXPECT_EQ(nullptr, text);
  }
}

TEST(PipeLString, LongTextArrivesWholeInPieces) {
  const std::string big(300000, 'z');
  ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
  ASSERT_RC(0, out->PipeWriteLString(big.c_str()));
  auto bytes = Take(out.get());
  ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
  in->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  char* text = nullptr;
  ASSERT_RC(0, in->PipeReadLString(&text));
  MemPtr<char> owned(text);
  EXPECT_EQ(big, text);
}

// The reader's code page for one test; the library's is restored after.
class ReaderCodePage {
 public:
  // The old page is saved in the initializer, before the body overwrites the global. Since the
  // destructor restores it, a test that leaves its scope early still hands on the right page.
  explicit ReaderCodePage(ULONG cp) : old_(ulCp) { ulCp = cp; }
  ~ReaderCodePage() { ulCp = old_; }
  // A copy would restore the page a second time, possibly after another reader had set its own.
  ReaderCodePage(const ReaderCodePage&) = delete;
  ReaderCodePage& operator=(const ReaderCodePage&) = delete;

 private:
  ULONG old_;
};

// Reads a single text and returns it as a string, with "(null)" standing for NULL, from which no
// std::string may be built. The vector is taken by value, so it lives until the pipe is gone.
std::string ReadOneLString(std::vector<unsigned char> bytes) {
  ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
  in->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  char* text = nullptr;
  // EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
  // returns a string.
  EXPECT_RC(0, in->PipeReadLString(&text));
  MemPtr<char> owned(text);
  return text != nullptr ? std::string(text) : std::string("(null)");
}

TEST(PipeLString, TextArrivesInTheReadersCodePage) {
  ASSERT_EQ(850U, ulCp);
  ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
  ASSERT_RC(0, out->PipeWriteLString("5\xBD M\x81ller \xBE"));  // cent, u umlaut, yen in 850
  const auto bytes = Take(out.get());
  // Eleven characters and the zero byte make 0C; the page is the writer's. The bytes are not
  // converted on writing, so the same block can be read under three different pages below.
  EXPECT_EQ("00 00 00 0C 00 00 03 52", ToHex(bytes.data(), 8));
  {
    // The block ends this reader's life before the next one starts, so the last check runs under
    // 850 again.
    ReaderCodePage reader(437);
    EXPECT_EQ("5\x9B M\x81ller \x9D", ReadOneLString(bytes));
  }
  {
    ReaderCodePage reader(819);
    EXPECT_EQ("5\xA2 M\xFCller \xA5", ReadOneLString(bytes));
  }
  EXPECT_EQ("5\xBD M\x81ller \xBE", ReadOneLString(bytes));  // same page: as written
}

TEST(PipeLString, TextWithoutConversionIsKeptAsItCame) {
  // Has to exist before the read, or the message would not be captured. The page in the record, 00
  // 01 86 9F, is 99999.
  testutil::LogCapture log;
  // Written by a process whose code page nobody knows.
  EXPECT_EQ("ab\xB3", ReadOneLString(Hex("00 00 00 04 00 01 86 9F 61 62 B3 00")));
  EXPECT_TRUE(log.Contains(
      4, "PipeReadLString: no conversion from code page 99999 to 850; text kept unconverted"))
      << log.Last();
}

// Builds a record in page 850. The text must not be longer than the capacity, which is not checked
// here.
MemPtr<CSSTRING> MakeRecord(ULONG capacity, const char* text) {
  MemPtr<CSSTRING> r(
      static_cast<CSSTRING*>(MemAllocMem(__FILE__, __LINE__, capacity + CSSTRING_OVERHEAD)));
  // Supplies the zero after the text, which the memcpy below leaves out, and gives the unused
  // bytes a known value, so that whole records can be compared.
  std::memset(r.get(), 0, capacity + CSSTRING_OVERHEAD);
  r->ulCapacity = capacity;
  r->ulLength = static_cast<ULONG>(std::strlen(text));
  r->ulCodePage = 850;
  std::memcpy(r->szText, text, r->ulLength);
  return r;
}

TEST(PipeCSString, RecordTravelsAsItLies) {
  auto rec = MakeRecord(10, "hello");
  ObjPtr<PIPEMEM> out(ObjNew<PIPEMEM>());
  ASSERT_RC(0, out->PipeWriteCSString(rec.get()));
  auto bytes = Take(out.get());
  ASSERT_EQ(4U + 30U, bytes.size());  // capacity 10 takes 4 + 30 bytes whatever its length
  // The size in front is big-endian: 1E is 30, capacity 10 plus 20 of overhead. The record behind
  // it keeps the memory order of its fields, low byte first, so this vector holds for a
  // little-endian machine.
  EXPECT_EQ("00 00 00 1E 05 00 00 00 0A 00 00 00 00 00 00 00 52 03 00 00 68 65 6C 6C 6F",
            ToHex(bytes.data(), 25));

  ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
  in->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  // Released from its holder, since two owners would free it twice; the record that comes back
  // gets a new holder.
  CSSTRING* back = MakeRecord(1, "x").release();  // freed by the read
  ASSERT_RC(0, in->PipeReadCSString(&back));
  MemPtr<CSSTRING> owned(back);
  // All 30 bytes, the unused ones after the text included.
  EXPECT_EQ(0, std::memcmp(rec.get(), back, 30));
}

// Each record breaks one rule. Size 15 is 21, which is right for capacity 1 with its 20 bytes of
// overhead, so a record claiming capacity 100 would need 120. Every refusal leaves NULL and logs
// exactly one line.
TEST(PipeCSString, InconsistentRecordsAreRefused) {
  const char* records[] = {
      "00 00 00 05 01 02 03 04 05",  // smaller than a header
      // size 21 (capacity 1) but the record claims capacity 100
      "00 00 00 15  00 00 00 00 64 00 00 00 00 00 00 00 52 03 00 00  00 00 00 00 00",
      // length 9 beyond capacity 1
      "00 00 00 15  09 00 00 00 01 00 00 00 00 00 00 00 52 03 00 00  00 00 00 00 00",
      // position beyond capacity 1
      "00 00 00 15  00 00 00 00 01 00 00 00 07 00 00 00 52 03 00 00  00 00 00 00 00",
      // length 1, but no terminator after the text
      "00 00 00 15  01 00 00 00 01 00 00 00 00 00 00 00 52 03 00 00  41 41 41 41 41",
  };
  for (const char* r : records) {
    SCOPED_TRACE(r);
    testutil::LogCapture log;
    auto bytes = Hex(r);
    ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
    in->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
    CSSTRING* rec = nullptr;
    EXPECT_RC(ERROR_INVALID_DATA, in->PipeReadCSString(&rec));
    EXPECT_EQ(nullptr, rec);
    EXPECT_EQ(1U, log.lines().size());
  }
}

// A huge size is not itself invalid data: only four bytes follow it, so the read reports the end
// of data.
TEST(PipeCSString, ForgedSizeEndsAtTheEndOfData) {
  auto bytes = Hex("FF FF FF F0 00 00 00 00");
  ObjPtr<PIPEMEM> in(ObjNew<PIPEMEM>());
  in->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  CSSTRING* rec = nullptr;
  EXPECT_RC(ERROR_HANDLE_EOF, in->PipeReadCSString(&rec));
  EXPECT_EQ(nullptr, rec);
}

TEST(PipeBase, HooksAnswerTheirDefaults) {
  ObjPtr<PIPEBUF> p(ObjNew<PIPEBUF>());  // PIPE itself has no transport: use its first subclass
  // Preset to 7, and set again before each call, so that a 0 afterwards proves the hook wrote it.
  ULONG result = 7, conn = 7;
  USHORT number = 7;
  EXPECT_RC(0, p->PipeReadBlock(1, &result));
  EXPECT_EQ(0U, result);
  result = 7;
  EXPECT_RC(0, p->PipeReadNextBlock(1, &result));
  EXPECT_EQ(0U, result);
  result = 7;
  EXPECT_RC(0, p->PipeReadAnyBlock(1, &result));
  EXPECT_EQ(0U, result);
  EXPECT_RC(ERROR_INVALID_FUNCTION, p->PipeCreateWriteConnection());
  EXPECT_RC(ERROR_INVALID_FUNCTION, p->PipeSetWriteConnection(1, 2));
  EXPECT_RC(0, p->PipeQueryReadConnection(&conn, &number));
  EXPECT_EQ(0U, conn);
  EXPECT_EQ(0U, number);
  EXPECT_EQ(FALSE, PIPE::ClassObject()->PipeHasSettingsDialog());
}

TEST(PipeBase, InitParamsAreCopied) {
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  EXPECT_EQ(nullptr, p->PipeQueryInitParams());
  std::string params = "file=x";
  EXPECT_RC(0, p->PipeSetInitParams(params.c_str()));
  params[0] = 'F';
  EXPECT_STREQ("file=x", p->PipeQueryInitParams());
  // Here the new text is the stored one, so the setter must not free the old text before it has
  // copied the new.
  EXPECT_RC(0, p->PipeSetInitParams(p->PipeQueryInitParams()));  // its own text
  EXPECT_STREQ("file=x", p->PipeQueryInitParams());
  EXPECT_RC(0, p->PipeSetInitParams(nullptr));
  EXPECT_EQ(nullptr, p->PipeQueryInitParams());
}

TEST(PipeClass, LoadAndCreateByName) {
  M_PIPE* mem = PIPE::ClassObject()->PipeLoadClass("PIPEMEM");
  // Loading by name gives the very class object that the static accessor returns, not a second
  // one.
  ASSERT_EQ(PIPEMEM::ClassObject(), mem);
  ObjPtr<PIPE> p(mem->PipeCreate("ignored"));
  ASSERT_NE(nullptr, p);
  EXPECT_STREQ("PIPEMEM", p->somGetClassName());

  // A pipe class of another module: loaded, created, and initialised.
  M_PIPE* foreign = PIPE::ClassObject()->PipeLoadClass("TESTPIPE");
  ASSERT_NE(nullptr, foreign);
  ObjPtr<PIPE> q(foreign->PipeCreate("host=example"));
  ASSERT_NE(nullptr, q);
  EXPECT_STREQ("TESTPIPE", q->somGetClassName());
  // The text given to PipeCreate arrives as the new pipe's init parameters.
  EXPECT_STREQ("host=example", q->PipeQueryInitParams());
}

TEST(PipeClass, UnknownOrForeignClassesAreNotFound) {
  // The cast gives the list a single element type; a bare nullptr would stop it from being
  // deduced.
  for (const char* name : {"NOSUCHPIPE", "QLANY", "../TESTPIPE", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? name : "(null)");
    testutil::LogCapture log;
    EXPECT_EQ(nullptr, PIPE::ClassObject()->PipeLoadClass(name));
    // ASSERT, because the next checks index the first line. Each failed lookup logs once, and a
    // NULL name is logged as (null).
    ASSERT_EQ(1U, log.lines().size());
    EXPECT_EQ(5U, log.lines()[0].severity);
    EXPECT_EQ(std::string("PipeLoadClass: class='") + (name ? name : "(null)") + "' not found!",
              testutil::LogCapture::Message(log.Last()));
  }
}

}  // namespace
