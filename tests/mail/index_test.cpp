// QLBASE - base library of the Quillon mail system.
#include "qlbase/mail/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/util/utilsys.h"
#include "testutil/objstream.h"
#include "testutil/testpipes.h"
#include "testutil/testutil.h"

namespace {

using testutil::Bytes;
using testutil::Format;
using testutil::LogCapture;
using testutil::ToHex;

using Index = ObjPtr<INDEX>;

// The returned pointer owns the entry and frees it when the test ends. The entry has no record
// yet, so queries give zero or NULL until a setter creates one. A test that hands the entry to a
// parent, or has it destroyed by ObjClose, must call release() first.
Index NewIndex() { return Index(INDEX::ClassObject()->IndexCreate()); }

// Without a name the entry's name stays unset and is stored with offset 0. That differs from
// ObjSetName(nullptr), which stores an empty string. The checks are the EXPECT kind because
// gtest's fatal assertions return from the function without a value, which a function with a
// result can't do.
Index Entry(ULONG type, const char* name = nullptr) {
  Index e = NewIndex();
  EXPECT_RC(0, e->IndexSetType(type));
  if (name != nullptr) {
    EXPECT_RC(0, e->ObjSetName(name));
  }
  return e;
}

// Gives the bytes of the record alone. testutil::PipeForm gives the whole object, which also holds
// the part of the base, the data size and the MIME types.
Bytes Stored(INDEX* index) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  EXPECT_RC(0, index->IndexWriteToPipe(pipe.get()));
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  const auto* p = static_cast<const unsigned char*>(block);
  Bytes bytes(p, p + size);
  // PipeMemGetWriteBuffer leaves the block with the caller, so it is freed here, and only after
  // its bytes have been copied out.
  MemFreeMem(__FILE__, __LINE__, block);
  return bytes;
}

// Reads one stored record from exactly these bytes (an exact heap copy, so
// a read past them is caught by the address sanitizer).
ULONG Load(INDEX* index, const Bytes& bytes, std::size_t* consumed = nullptr) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(bytes.data(), static_cast<ULONG>(bytes.size()));
  // The result is kept and not checked here, because many tests expect a code other than 0:
  // ERROR_INDEX_NOT_CURRENT for an old version that was read well, or an error for a cut or
  // damaged record.
  const ULONG rc = index->IndexReadFromPipe(pipe.get());
  if (consumed != nullptr) {
    *consumed = static_cast<std::size_t>(pipe->_get_pNextRead() - pipe->_get_pReadBuffer());
  }
  return rc;
}

// The four bytes are produced by shifts, so the result doesn't depend on the byte order of the
// machine. 0x5A becomes 00 00 00 5A when big-endian (shifts 24, 16, 8, 0) and 5A 00 00 00
// otherwise (shifts 0, 8, 16, 24).
void Put32(Bytes* out, ULONG v, bool bigEndian) {
  for (int i = 0; i < 4; ++i) {
    out->push_back(static_cast<unsigned char>(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i)));
  }
}
void Put16(Bytes* out, USHORT v, bool bigEndian) {
  out->push_back(static_cast<unsigned char>(bigEndian ? v >> 8 : v));
  out->push_back(static_cast<unsigned char>(bigEndian ? v : v >> 8));
}

// The content of one record, independent of any version; Build turns it into bytes. Left as it is,
// it describes an entry of type 0 with zero date-times and no texts.
struct Fields {
  ULONG type = 0;
  LONG count = 0;
  ULONG readonly = 0;
  ULONG flags = 0;
  DATETIME first{};
  DATETIME second{};
  // In the order of the string area: name, pointer 4, pointers 0 to 3,
  // view settings, pointers 5 and 6.
  std::vector<std::string> pieces = std::vector<std::string>(9);
  // Kept apart from the pieces because an empty text is not the same as a missing one: a present
  // empty text takes one zero byte and gets an offset, a missing one takes nothing and keeps
  // offset 0.
  std::vector<bool> present = std::vector<bool>(9, false);
};

// A stored record written by hand in the layout of the version: 2.1 and
// 2.0 big-endian with a code page, 1.x least significant byte first; 2.0
// and 1.x with the 80-byte fixed part.
Bytes Build(UCHAR major, UCHAR minor, const Fields& f, ULONG codePage = 850) {
  const bool be = major == 2;
  // Only 2.1 has the two extra offset fields, for pointers 5 and 6, which make its fixed part 8
  // bytes longer.
  const bool wide = major == 2 && minor != 0;
  // In version 2 these bytes include the code page: 4 + 76 = 80, or 4 + 84 = 88. A 1.x record has
  // no code page, so only 76 fixed bytes follow its size field although the size still counts 80.
  // The stream is therefore size + 8 bytes long in version 2 and size + 4 in version 1.
  const ULONG fixed = wide ? 88 : 80;
  ULONG offsets[9] = {};
  ULONG size = fixed;
  Bytes strings;
  // Offsets count from the start of the fixed part, so the first piece present lies at 80 or 88.
  // NoteFields in version 2.1 gives name 88, pointer 0 at 93, pointer 1 at 106, pointer 2 at 129,
  // view settings 137, pointer 5 at 141, pointer 6 at 145 and a total size of 150.
  for (int p = 0; p < 9; ++p) {
    if (!f.present[p]) continue;
    // The older layouts have no offset fields for pointers 5 and 6, so their texts must not reach
    // the string area or the size either.
    if (!wide && p >= 7) continue;
    offsets[p] = size;
    strings.insert(strings.end(), f.pieces[p].begin(), f.pieces[p].end());
    // The view settings may contain zero bytes and have a length field of their own, so no
    // terminator is added and none is counted in the size.
    if (p != 6) strings.push_back(0);
    size += static_cast<ULONG>(f.pieces[p].size() + (p != 6 ? 1 : 0));
  }
  // The identifier is written byte by byte and has no byte order. Its third byte is 0x80 in the
  // big-endian versions and 0 in version 1.
  Bytes out = {major, minor, static_cast<unsigned char>(be ? 0x80 : 0), 0};
  Put32(&out, size, be);
  if (major == 2) Put32(&out, codePage, true);
  Put32(&out, 1, be);
  Put32(&out, f.type, be);
  Put32(&out, static_cast<ULONG>(f.count), be);
  Put32(&out, offsets[0], be);
  Put32(&out, offsets[1], be);
  for (const DATETIME& d : {f.first, f.second}) {
    // The single-byte members are the same in every version; only the year and the time zone, two
    // bytes each, depend on the byte order. One date-time takes 6 + 2 + 2 + 2 = 12 bytes.
    out.insert(out.end(), {d.hours, d.minutes, d.seconds, d.hundredths, d.day, d.month});
    Put16(&out, d.year, be);
    Put16(&out, static_cast<USHORT>(d.timezone), be);
    out.insert(out.end(), {d.weekday, d.filler});
  }
  Put32(&out, f.readonly, be);
  Put32(&out, f.flags, be);
  // Pieces 2 to 5 are pointers 0 to 3. The name and pointer 4 (pieces 0 and 1) have their offsets
  // before the date-times, so the order of the fields is not one plain run over the pieces.
  for (int p = 2; p <= 5; ++p) Put32(&out, offsets[p], be);
  // The length of the view settings comes before their offset and is 0 when they are missing.
  Put32(&out, f.present[6] ? static_cast<ULONG>(f.pieces[6].size()) : 0, be);
  Put32(&out, offsets[6], be);
  if (wide) {
    Put32(&out, offsets[7], be);
    Put32(&out, offsets[8], be);
  }
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

// Hex digits in any grouping, as ToHex prints bytes.
std::string Digits(const std::string& digits) {
  // Blanks are dropped first and pairs are formed afterwards, so the grouping of the input doesn't
  // matter: "02018000 0000005a" becomes "02 01 80 00 00 00 00 5A". The number of digits has to be
  // even, or the last group holds a single digit.
  std::string packed;
  for (const char c : digits) {
    if (c != ' ') packed.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  std::string out;
  for (std::size_t i = 0; i < packed.size(); i += 2) {
    if (i != 0) out.push_back(' ');
    out += packed.substr(i, 2);
  }
  return out;
}

// A missing text must be told apart from an empty one, and a std::string can't be built from a
// null pointer.
std::string Text(const char* p) { return p != nullptr ? p : "(null)"; }

// Every field and piece of a record, for comparing records as a whole.
std::string Describe(const INDEXENTRY* e) {
  if (e == nullptr) return "no record";
  // ulSize and ulFormat are left out on purpose of the comparison: a packed record and an unpacked
  // one with the same content describe alike, which the test over all stored versions depends on.
  std::string s = Format("type=%#x count=%d ro=%u flags=%#x", e->ulType, e->lItemCount,
                         e->fReadonly, e->flNoteFlags);
  for (const DATETIME& d : {e->dtFirst, e->dtSecond}) {
    // The date-times are compared as raw bytes, the weekday and the filler included, so a reader
    // that fails to carry those over is noticed too.
    s += " dt=" + ToHex(&d, sizeof d);
  }
  for (const char* t : {e->pszEntryName, e->pszPtr4, e->pszPtr0, e->pszPtr1, e->pszPtr2, e->pszPtr3,
                        e->pszPtr5, e->pszPtr6}) {
    s += " '" + Text(t) + "'";
  }
  s += " view=" + (e->pViewSettings != nullptr ? ToHex(e->pViewSettings, e->ulViewSettingsLength)
                                               : std::string("(null)"));
  return s;
}

// The members not set here (hundredths, weekday, filler) stay zero, so two values made from the
// same arguments are equal byte for byte and can be compared with memcmp.
DATETIME Dt(USHORT year, UCHAR month, UCHAR day, UCHAR h, UCHAR m, UCHAR s, SHORT zone = 0) {
  DATETIME d{};
  d.year = year, d.month = month, d.day = day, d.hours = h, d.minutes = m, d.seconds = s;
  d.timezone = zone;
  return d;
}

// The address parser's stand-in: "Name <user@node.domain>".
BOOL FirstAddress(const char* text, USHORT /*list*/, char** name, char** userID,
                  char** node) noexcept {
  std::string t = text;
  const std::size_t lt = t.find('<'), at = t.find('@'), gt = t.find('>');
  // Returns before any output is touched, so the caller's name, user ID and node stay as they were
  // when the text holds no address.
  if (lt == std::string::npos || at == std::string::npos || gt == std::string::npos) return FALSE;
  if (lt > 0) *name = MemStrDupMem(__FILE__, __LINE__, t.substr(0, lt - 1).c_str());
  *userID = MemStrDupMem(__FILE__, __LINE__, t.substr(lt + 1, at - lt - 1).c_str());
  *node = MemStrDupMem(__FILE__, __LINE__, t.substr(at + 1, gt - at - 1).c_str());
  return TRUE;
}

// Installs FirstAddress for as long as the object lives. The routine is shared by all entries, so
// the previous one is put back at the end of the scope, also when a fatal assertion leaves the
// test early; otherwise later tests would derive correspondents by this parser.
class AddressRoutine {
 public:
  AddressRoutine() : previous_(IndexSetFirstAddressRoutine(&FirstAddress)) {}
  ~AddressRoutine() { (void)IndexSetFirstAddressRoutine(previous_); }

 private:
  IndexFirstAddressFn previous_;
};

// ---------------------------------------------------------------------------
// The record

TEST(IndexRecord, CreateIndexEntryGivesAnEmptyUnpackedRecordOfAtLeastTheHead) {
  // Sizes 0 and 1 are below the head and are raised to it, the head size itself is the boundary,
  // and 200 is above it with 8-byte pointers, where the head is 72 + 88 = 160 bytes.
  for (const ULONG asked : {0U, 1U, INDEXENTRY_HEAD_SIZE, 200U}) {
    MemPtr<INDEXENTRY> e(IndexCreateIndexEntry(nullptr, asked));
    ASSERT_TRUE(e);
    const ULONG expected = asked < INDEXENTRY_HEAD_SIZE ? INDEXENTRY_HEAD_SIZE : asked;
    EXPECT_EQ(expected, e->ulSize);
    EXPECT_EQ(INDEX_FORMAT_UNPACKED, e->ulFormat);
    const auto* bytes = reinterpret_cast<const unsigned char*>(e.get());
    // The loop starts behind the pointer slots and the 8 bytes of size and format, which hold the
    // values just checked. Everything from there to the end must be zero.
    for (ULONG i = INDEXENTRY_SLOTS_SIZE + 8; i < expected; ++i) ASSERT_EQ(0, bytes[i]) << i;
  }
  // Only the slots depend on the pointer width.
  EXPECT_EQ(9 * sizeof(void*), INDEXENTRY_SLOTS_SIZE);
  // These 88 bytes match the fixed part of the stored form in version 2.1. An offset from the
  // stream therefore finds its text in a packed record at the slots' size plus that offset.
  EXPECT_EQ(INDEXENTRY_SLOTS_SIZE + 88, INDEXENTRY_HEAD_SIZE);
}

TEST(IndexRecord, SettersCreateTheRecordAndQueriesWithoutOneGiveZero) {
  Index e = NewIndex();
  // Checked again in effect by the queries that follow: they return zero or NULL and must not
  // create a record as a side effect, whereas IndexSetItemCount does create one.
  EXPECT_EQ(nullptr, e->_get_pIndexEntry());
  EXPECT_EQ(0U, e->IndexQueryType());
  EXPECT_EQ(0, e->IndexQueryItemCount());
  EXPECT_EQ(nullptr, e->ObjQueryName());
  EXPECT_EQ(7, e->IndexSetItemCount(7));
  ASSERT_NE(nullptr, e->_get_pIndexEntry());
  EXPECT_EQ(9, e->IndexAdjustItemCount(2));
  // 9 - 10 would be -1; the count stops at 0, and the adjusted value is also the return value.
  EXPECT_EQ(0, e->IndexAdjustItemCount(-10));
  EXPECT_EQ(0, e->IndexQueryItemCount());
}

TEST(IndexRecord, NameIsKeptInTheRecordAndNullBecomesEmpty) {
  Index e = NewIndex();
  EXPECT_RC(0, e->ObjSetName(nullptr));
  EXPECT_STREQ("", e->ObjQueryName());
  EXPECT_RC(0, e->ObjSetName("Inbox"));
  EXPECT_STREQ("Inbox", e->_get_pIndexEntry()->pszEntryName);
  // The name of the base stays unused, so the base's pipe part has none.
  Index other = NewIndex();
  Bytes a = testutil::PipeForm(e.get()), b = testutil::PipeForm(other.get());
  // ToHex prints two digits and a blank for each byte, so 24 characters are the first 8 bytes.
  // They have to be equal although only one of the two entries has a name.
  EXPECT_EQ(ToHex(b).substr(0, 24), ToHex(a).substr(0, 24));
}

TEST(IndexRecord, DateTimesBySelector) {
  Index e = NewIndex();
  const DATETIME d = Dt(1996, 5, 17, 10, 20, 30);
  LogCapture log;
  EXPECT_RC(1, e->IndexSetDateTime(INDEX_DT_FIRST, nullptr));
  EXPECT_TRUE(log.Contains(5, "IndexSetDateTime: invalid pDateTime"));
  DATETIME out{};
  // Return code 3 also shows that the refused set before it created no record: a null date-time is
  // rejected before anything is changed.
  EXPECT_RC(3, e->IndexQueryDateTime(INDEX_DT_SECOND, &out));
  EXPECT_TRUE(log.Contains(5, "IndexQueryDateTime: no index entry"));
  // The selector works as a mask. 0x04 reaches the second date-time and leaves the first at zero,
  // while 0x0F further down sets both. 0x10 lies outside the mask and is refused by the query.
  EXPECT_RC(0, e->IndexSetDateTime(0x04, &d));
  EXPECT_EQ(0, std::memcmp(&d, &e->_get_pIndexEntry()->dtSecond, sizeof d));
  EXPECT_EQ(0, e->_get_pIndexEntry()->dtFirst.year);
  EXPECT_RC(0, e->IndexSetDateTime(0x0F, &d));
  EXPECT_EQ(1996, e->_get_pIndexEntry()->dtFirst.year);
  log.Clear();
  EXPECT_RC(1, e->IndexQueryDateTime(0x10, &out));
  EXPECT_TRUE(log.Contains(5, "IndexQueryDateTime: invalid iDateTime")) << log.Last();
  EXPECT_RC(2, e->IndexQueryDateTime(INDEX_DT_FIRST, nullptr));
  EXPECT_TRUE(log.Contains(5, "IndexQueryDateTime: invalid pDateTime")) << log.Last();
  EXPECT_RC(0, e->IndexQueryDateTime(INDEX_DT_SECOND, &out));
  EXPECT_EQ(0, std::memcmp(&d, &out, sizeof d));
}

TEST(IndexRecord, NoteFlagsAndDataSize) {
  Index folder = Entry(0x00010000);
  LogCapture log;
  // Note flags exist for notes only. The set is refused with 2, and the query gives 0 and logs the
  // type, so a 0 from it doesn't by itself mean that a note has no flags.
  EXPECT_RC(2, folder->IndexSetNoteFlags(1));
  EXPECT_TRUE(log.Contains(5, "IndexSetNoteFlags: not a note index entry"));
  EXPECT_EQ(0U, folder->IndexQueryNoteFlags());
  EXPECT_TRUE(log.Contains(5, "IndexQueryNoteFlags: not a note index entry (type=0x10000)"));
  Index note = Entry(0x01);
  EXPECT_RC(0, note->IndexSetNoteFlags(0x123));
  EXPECT_EQ(0x123U, note->IndexQueryNoteFlags());

  // Only the exact value -1 is corrected to 0, with return code 1 and a line of severity 4. Other
  // negative values are kept, as -2 shows.
  EXPECT_RC(0, note->IndexSetDataSize(-2));
  EXPECT_EQ(-2, note->IndexQueryDataSize());
  EXPECT_RC(1, note->IndexSetDataSize(-1));
  EXPECT_EQ(0, note->IndexQueryDataSize());
  EXPECT_TRUE(log.Contains(4, "IndexSetDataSize: Setting to 0 rather than -1"));
}

TEST(IndexRecord, ChangingTypeOneToTwoCountsDownTheEntryTwoLevelsUp) {
  Index top = Entry(0x00010000);
  QLOBJ* middle = ObjNew<QLOBJ>();
  ASSERT_RC(0, top->ObjAppendChild(1, &middle));
  // The entry goes into the tree, so its smart pointer has to let go of it; the raw pointer stays
  // usable for as long as top lives.
  INDEX* leaf = NewIndex().release();
  QLOBJ* leafObj = leaf;
  ASSERT_RC(0, middle->ObjAppendChild(1, &leafObj));
  (void)top->IndexSetDataSize(3);
  // The type must be 1 before it is set to 2, because the count of the entry two levels up (leaf,
  // middle, top) changes on exactly that step: 3 becomes 2. Setting 2 on an entry that is already
  // 2 leaves it alone.
  ASSERT_RC(0, leaf->IndexSetType(1));
  EXPECT_RC(0, leaf->IndexSetType(2));
  EXPECT_EQ(2, top->IndexQueryDataSize());
  // Only the change from 1 to 2 counts.
  EXPECT_RC(0, leaf->IndexSetType(2));
  EXPECT_EQ(2, top->IndexQueryDataSize());
  (void)top->IndexSetDataSize(0);
  ASSERT_RC(0, leaf->IndexSetType(1));
  LogCapture log;
  // The count is 0 here, so the countdown asks for -1, which IndexSetDataSize turns into 0 with a
  // warning. The change of type itself still succeeds.
  EXPECT_RC(0, leaf->IndexSetType(2));
  EXPECT_EQ(0, top->IndexQueryDataSize());
  EXPECT_TRUE(log.Contains(4, "IndexSetDataSize: Setting to 0 rather than -1"));
}

TEST(IndexRecord, MimeTypesAreCopies) {
  Index e = NewIndex();
  char type[] = "text";
  EXPECT_RC(0, e->IndexSetMIMEType(type));
  EXPECT_RC(0, e->IndexSetMIMESubType("plain"));
  // Changes the caller's array after the call; the entry must still say "text", which proves that
  // it holds a copy.
  type[0] = 'n';
  EXPECT_STREQ("text", e->IndexQueryMIMEType());
  EXPECT_RC(0, e->IndexSetMIMEType(nullptr));
  EXPECT_EQ(nullptr, e->IndexQueryMIMEType());
  EXPECT_STREQ("plain", e->IndexQueryMIMESubType());
}

// ---------------------------------------------------------------------------
// Text pointers

TEST(IndexPtr, WhichPointersEachKindOfEntryHas) {
  // One row says what a kind of entry does with one pointer number. A return code of 3 means that
  // the kind has pointers but not this one, 2 that texts can't be set on this kind at all.
  struct Case {
    ULONG type;
    USHORT iPtr;
    ULONG setRc;
    const char* setLine;    // severity 5, "%p" for the entry; NULL: none
    const char* queryLine;  // likewise for the query, which then gives NULL
  };
  // The texts are compared as they are logged, so the spelling matters: the set prints the type as
  // 0X10000 with a capital X, the query as 0x10000.
  const Case cases[] = {
      {0x01, 0, 0, nullptr, nullptr},
      {0x01, 6, 0, nullptr, nullptr},
      {0x01, 7, 3, "IndexSetPtr: self=%p, invalid note iPtr=7",
       "IndexQueryPtr: self=%p, invalid note iPtr=7"},
      {0x0100, 3, 0, nullptr, nullptr},
      {0x0100, 0, 3, "IndexSetPtr: self=%p, invalid note part iPtr=0",
       "IndexQueryPtr: self=%p, invalid note part iPtr=0"},
      {0x00010000, 4, 2, "IndexSetPtr: self=%p, not a note or note part index entry (type=0X10000)",
       nullptr},
      {0x00010000, 0, 2, "IndexSetPtr: self=%p, not a note or note part index entry (type=0X10000)",
       "IndexQueryPtr: self=%p, invalid folder iPtr=0"},
      {0x0F000000, 4, 2,
       "IndexSetPtr: self=%p, not a note or note part index entry (type=0XF000000)",
       "IndexQueryPtr: self=%p, not a note, note part or folder index entry (type=0xf000000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("type %#x iPtr %d", c.type, c.iPtr));
    Index e = Entry(c.type);
    // The texts name the entry by its address.
    auto named = [&e](const char* text) {
      std::string line = text;
      // Each text given has to contain "%p". Without it find returns npos and replace throws
      // std::out_of_range.
      return line.replace(line.find("%p"), 2, Format("%p", static_cast<void*>(e.get())));
    };
    LogCapture log;
    EXPECT_RC(c.setRc, e->IndexSetPtr(c.iPtr, "x"));
    if (c.setLine != nullptr) {
      EXPECT_TRUE(log.Contains(5, named(c.setLine))) << log.Last();
    }
    // Cleared so that the line logged by the set can't stand in for the one expected from the
    // query.
    log.Clear();
    const char* got = e->IndexQueryPtr(c.iPtr);
    if (c.queryLine != nullptr) {
      EXPECT_EQ(nullptr, got);
      EXPECT_TRUE(log.Contains(5, named(c.queryLine))) << log.Last();
    } else if (c.setRc == 0) {
      // Read back only where the set was accepted, since a refused set leaves no text to compare.
      EXPECT_STREQ("x", got);
    }
  }
  Index none = NewIndex();
  LogCapture log;
  EXPECT_EQ(nullptr, none->IndexQueryPtr(0));
  EXPECT_TRUE(log.Contains(5, "IndexQueryPtr: no index entry"));
}

TEST(IndexPtr, NodeIsCutAtItsFirstFullStopAndTextsAreCopies) {
  Index e = Entry(0x01);
  EXPECT_RC(0, e->IndexSetPtr(6, "host.example.org"));
  EXPECT_STREQ("host", e->IndexQueryPtr(6));
  std::string subject = "Hello";
  EXPECT_RC(0, e->IndexSetPtr(2, subject.c_str()));
  // The caller's string changes after the call and the entry's text must not. The next call passes
  // the entry its own text, so the setter has to make the copy before it frees the old one.
  subject[0] = 'J';
  EXPECT_STREQ("Hello", e->IndexQueryPtr(2));
  // The entry's own text is a valid argument.
  EXPECT_RC(0, e->IndexSetPtr(2, e->IndexQueryPtr(2)));
  EXPECT_STREQ("Hello", e->IndexQueryPtr(2));
  EXPECT_RC(0, e->IndexSetPtr(2, nullptr));
  EXPECT_EQ(nullptr, e->IndexQueryPtr(2));
}

TEST(IndexPtr, CorrespondentComesFromRecipientsOrSenderByTheFlags) {
  // The routine must be in place before the texts are set, because the correspondent is derived
  // inside IndexSetPtr and not when it is queried.
  AddressRoutine routine;
  // Flags 0 (or bit 0): pointer 1, the recipients, names the correspondent.
  Index e = Entry(0x01);
  // With flags 0 the sender doesn't count, so pointer 5 is still NULL after this call.
  EXPECT_RC(0, e->IndexSetPtr(0, "Sender <s@from.example>"));
  EXPECT_EQ(nullptr, e->IndexQueryPtr(5));
  EXPECT_RC(0, e->IndexSetPtr(1, "Ann Other <ann@node.example.org>"));
  EXPECT_STREQ("Ann Other", e->IndexQueryPtr(5));
  // The parser returns "node.example.org"; the entry cuts it at the first full stop, as it does
  // when pointer 6 is set directly.
  EXPECT_STREQ("node", e->IndexQueryPtr(6));
  // Without a name the user ID; no address leaves the old values.
  EXPECT_RC(0, e->IndexSetPtr(1, "<bob@other>"));
  EXPECT_STREQ("bob", e->IndexQueryPtr(5));
  EXPECT_STREQ("other", e->IndexQueryPtr(6));
  EXPECT_RC(0, e->IndexSetPtr(1, "no address here"));
  EXPECT_STREQ("bob", e->IndexQueryPtr(5));
  // Other flags: pointer 0, the sender.
  Index sent = Entry(0x01);
  // The flags have to be set before the texts: they decide, at the moment a text is set, whether
  // pointer 0 or pointer 1 gives the correspondent.
  ASSERT_RC(0, sent->IndexSetNoteFlags(0x02));
  EXPECT_RC(0, sent->IndexSetPtr(1, "To <t@to.example>"));
  EXPECT_EQ(nullptr, sent->IndexQueryPtr(5));
  EXPECT_RC(0, sent->IndexSetPtr(0, "From <f@from.example>"));
  EXPECT_STREQ("From", sent->IndexQueryPtr(5));
  EXPECT_STREQ("from", sent->IndexQueryPtr(6));
}

TEST(IndexPtr, ViewSettingsAreTakenAsTheyAre) {
  Index e = Entry(0x01);
  // The entry keeps this very block and does not copy it, as the comparison of the addresses below
  // shows. It must therefore come from MemAllocMem, and the test must not free it.
  auto* block = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, 3));
  // The zero byte in the middle shows that the length given counts and that the block is not
  // treated as a text.
  std::memcpy(block, "\x01\x00\x02", 3);
  EXPECT_RC(0, e->IndexSetViewSettings(block, 3));
  BYTE* got = nullptr;
  ULONG length = 0;
  EXPECT_RC(0, e->IndexQueryViewSettings(&got, &length));
  EXPECT_EQ(block, got);
  EXPECT_EQ(3U, length);
  LogCapture log;
  EXPECT_RC(2, e->IndexQueryViewSettings(nullptr, &length));
  EXPECT_TRUE(log.Contains(5, "IndexQueryViewSettings: invalid parameters")) << log.Last();
  Index none = NewIndex();
  EXPECT_RC(1, none->IndexQueryViewSettings(&got, &length));
  EXPECT_TRUE(log.Contains(5, "IndexQueryViewSettings: no index entry")) << log.Last();
  EXPECT_EQ(0U, none->IndexQueryNoteFlags());
  EXPECT_TRUE(log.Contains(5, "IndexQueryNoteFlags: no index entry")) << log.Last();
}

// ---------------------------------------------------------------------------
// The stored form

TEST(IndexStored, FolderEntryWithAOneLetterName) {
  Index e = Entry(0x00010000, "A");
  const Bytes bytes = Stored(e.get());
  // 98 = 8 + 90: the identifier and the size field are not counted in the size, which is 88 for
  // the fixed part and 2 for "A" with its zero byte.
  ASSERT_EQ(98U, bytes.size());
  // Identifier, size 90, code page, format, type, item count, name offset
  // 88, pointer 4 offset, two date-times, readonly flag, 36 zero bytes in
  // place of the note fields, the letter.
  const std::string expected = "02018000 0000005a" + Format("%08x", ulCp) +
                               "00000001 00010000 00000000 00000058 00000000" +
                               std::string(48, '0') + "00000000" + std::string(72, '0') + "4100";
  // The code page in the expected bytes is the process's own, so the test holds under any. The 48
  // zero digits are two date-times of 12 bytes; the 72 are 36 bytes: flags 4, pointers 0 to 3 16,
  // view length and offset 8, pointers 5 and 6 8.
  EXPECT_EQ(Digits(expected), ToHex(bytes));
}

TEST(IndexStored, EntryWithoutRecordIsItsIdentifierAndZero) {
  Index e = NewIndex();
  const Bytes bytes = Stored(e.get());
  EXPECT_EQ(Digits("02018000 00000000"), ToHex(bytes));
  Index back = Entry(0x01, "old");
  // A size of zero ends the record: no code page follows and the read succeeds. The target held a
  // record before, which has to be gone afterwards and not merely left unchanged.
  EXPECT_RC(0, Load(back.get(), bytes));
  EXPECT_EQ(nullptr, back->_get_pIndexEntry());
}

TEST(IndexStored, OffsetsFollowTheOrderOfTheStringArea) {
  Index e = Entry(0x01);
  ASSERT_RC(0, e->IndexSetPtr(0, "ab"));
  ASSERT_RC(0, e->IndexSetPtr(6, "n"));
  const Bytes b = Stored(e.get());
  auto at = [&](std::size_t off) {
    // The bytes are widened to ULONG before the shift; as int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return (ULONG{b[off]} << 24) | (ULONG{b[off + 1]} << 16) | (ULONG{b[off + 2]} << 8) |
           b[off + 3];
  };
  // Offsets in the stream are 8 bytes on from the fixed part (identifier
  // and code page come first).
  EXPECT_EQ(88U + 3 + 2, at(4));  // size
  EXPECT_EQ(0U, at(8 + 16));      // name
  EXPECT_EQ(88U, at(8 + 56));     // pointer 0
  EXPECT_EQ(0U, at(8 + 60));
  EXPECT_EQ(0U, at(8 + 80));   // pointer 5
  EXPECT_EQ(91U, at(8 + 84));  // pointer 6
  // "ab" and "n" with their zero bytes are 3 + 2 = 5 bytes, the whole string area. Pointer 0
  // starts at 88 and pointer 6 at 88 + 3 = 91; missing texts keep offset 0 and take no room.
  EXPECT_EQ(Digits("6162006e00"), ToHex(Bytes(b.end() - 5, b.end())));
}

// A note and a folder entry, as each version stores them.
Fields NoteFields() {
  Fields f;
  f.type = 0x01;
  f.count = 3;
  f.flags = 0x01;
  f.first = Dt(1996, 5, 17, 10, 20, 30);
  f.second = Dt(1996, 5, 18, 11, 0, 0, -60);
  const char* texts[9] = {"note",    nullptr, "Sender <s@x>",     "Ann <ann@host.example>",
                          "Subject", nullptr, "\x01\x02\x00\x03", "Ann",
                          "host"};
  for (int p = 0; p < 9; ++p) {
    if (texts[p] == nullptr) continue;
    f.present[p] = true;
    // The view settings are given with their length of 4, because the zero byte in their middle
    // would end them early as a C string.
    f.pieces[p] = p == 6 ? std::string(texts[p], 4) : texts[p];
  }
  return f;
}

TEST(IndexStored, EveryVersionReadUnpacksToTheSameEntry) {
  AddressRoutine routine;
  Fields folder;
  folder.type = 0x00010000;
  folder.count = 12;
  folder.readonly = 1;
  folder.first = Dt(2001, 1, 2, 3, 4, 5, 120);
  folder.present[0] = folder.present[1] = true;
  folder.pieces[0] = "Archive";
  folder.pieces[1] = "ARCHIVE.FLD";
  for (const Fields& f : {NoteFields(), folder}) {
    SCOPED_TRACE(Format("type %#x", f.type));
    Index current = NewIndex();
    // Written in the process's own code page, so no text is converted and the record can be
    // compared byte for byte when it is stored again.
    ASSERT_RC(0, Load(current.get(), Build(2, 1, f, ulCp)));
    const std::string expected = Describe(current->_get_pIndexEntry());
    // What the library writes reads back the same.
    Index again = NewIndex();
    EXPECT_RC(0, Load(again.get(), Stored(current.get())));
    EXPECT_EQ(expected, Describe(again->_get_pIndexEntry()));
    EXPECT_EQ(ToHex(Build(2, 1, f, ulCp)), ToHex(Stored(current.get())));
    for (const UCHAR major : {1, 2}) {
      const UCHAR minor = 0;
      SCOPED_TRACE(Format("version %u.%u", major, minor));
      Index old = NewIndex();
      const Bytes stored = Build(major, minor, f);
      // This code doesn't mean failure: the record has been loaded and is compared below. It only
      // says that the stored form was not the current one.
      EXPECT_RC(ERROR_INDEX_NOT_CURRENT, Load(old.get(), stored));
      EXPECT_EQ(expected, Describe(old->_get_pIndexEntry()));
      // The four bytes are put together with the least significant first, which is right for
      // version 1; for version 2.0 the value comes out reversed and is swapped in the next
      // statement.
      const ULONG storedSize = stored[4] | (stored[5] << 8) | (stored[6] << 16) | (stored[7] << 24);
      // The unpacked layout has the 8 bytes for the offsets of pointers 5 and 6 that the 80-byte
      // fixed part lacks. For the folder the texts take 8 + 12 = 20 bytes, so a stored size of 100
      // becomes 108.
      EXPECT_EQ((major == 1 ? storedSize : UtilLswap(storedSize)) + 8,
                old->_get_pIndexEntry()->ulSize);
      // A note's correspondent was derived, which unpacked the record.
      EXPECT_EQ(f.type == 0x01 ? INDEX_FORMAT_UNPACKED : INDEX_FORMAT_PACKED,
                old->_get_pIndexEntry()->ulFormat);
    }
  }
}

TEST(IndexStored, OldVersionsCountAsSuccessInTheObjectsPipeForm) {
  Index e = Entry(0x00010000, "F");
  (void)e->IndexSetDataSize(77);
  (void)e->IndexSetMIMEType("text");
  Bytes form = testutil::PipeForm(e.get());
  // Taken from the same entry as the whole form, so these bytes occur in it unchanged and can be
  // found by a plain search.
  const Bytes current = Stored(e.get());
  // Replace the stored record by its version 1 form.
  Fields f;
  f.type = 0x00010000;
  f.present[0] = true;
  f.pieces[0] = "F";
  const Bytes old = Build(1, 5, f);
  auto at = std::search(form.begin(), form.end(), current.begin(), current.end());
  ASSERT_NE(form.end(), at);
  // The two forms differ in length, so the old bytes are removed and the new ones inserted, not
  // overwritten. The position must have been found first: erasing from end() is undefined.
  at = form.erase(at, at + static_cast<long>(current.size()));
  form.insert(at, old.begin(), old.end());
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(form.data(), static_cast<ULONG>(form.size()));
  Index back = NewIndex();
  ULONG mode = 0;
  // IndexReadFromPipe alone would return ERROR_INDEX_NOT_CURRENT for this record. The object's
  // reader turns that into 0 and goes on, so the data size and the MIME type arrive as well.
  EXPECT_RC(0, back->ObjReadFromPipe(pipe.get(), &mode));
  EXPECT_STREQ("F", back->ObjQueryName());
  EXPECT_EQ(77, back->IndexQueryDataSize());
  EXPECT_STREQ("text", back->IndexQueryMIMEType());
  EXPECT_EQ(nullptr, back->IndexQueryMIMESubType());
}

// A conversion used to be cut at the stored length: a UTF-8 reader got
// "caf" and half a character, or lost the letters after a converted one.
// Every converted text is kept whole; where its length changed the record
// is unpacked. The other texts, and a record that needs no conversion, are
// written back byte for byte.
TEST(IndexStored, TextsOfAnotherCodePageArriveWholeInTheProcesssCodePage) {
  // A text in the code page of the stream and the bytes it must have in the code page of the
  // process. Whether the two lengths are equal decides if the record can stay packed.
  struct Case {
    ULONG stream, process;
    std::string stored, expected;
  };
  const Case cases[] = {
      {850, 1208, "caf\x82", "caf\xC3\xA9"},
      {850, 1208, "x\x82y", "x\xC3\xA9y"},
      {819, 1208, "na\xEFve", "na\xC3\xAFve"},
      {1208, 819, "M\xC3\xBCller", "M\xFCller"},  // shorter: not padded either
      {819, 850, "M\xFCller", "M\x81ller"},       // the same length: stays packed
      {850, 1208, "Archive", "Archive"},          // nothing to convert
      {850, 850, "M\x81ller", "M\x81ller"},
  };
  // ulCp is global and this test changes it. The destructor puts it back even if a fatal assertion
  // leaves the test early, so later tests don't run under a foreign code page.
  struct RestoreCp {
    ULONG cp = ulCp;
    ~RestoreCp() { ulCp = cp; }
  } restore;
  for (const Case& c : cases) {
    for (const bool note : {false, true}) {
      SCOPED_TRACE(Format("%u to %u, %s, ", c.stream, c.process, note ? "note" : "folder") +
                   c.stored);
      // The text goes in as the name, or as a note's sender among the
      // other note fields (view settings with a zero byte included).
      Fields f;
      if (note) {
        f = NoteFields();
        f.pieces[2] = c.stored + " <s@x>";
      } else {
        f.type = 0x00010000;
        f.present[0] = f.present[1] = true;
        f.pieces[0] = c.stored;
        // A second text behind the name in the string area. It shows whether a name that grew or
        // shrank has damaged its neighbour or its offset.
        f.pieces[1] = "x";
      }
      const int piece = note ? 2 : 0;
      // Must be set before the load, since the texts are converted while the record is being read.
      ulCp = c.process;
      Index e = NewIndex();
      ASSERT_RC(0, Load(e.get(), Build(2, 1, f, c.stream)));
      const INDEXENTRY* r = e->_get_pIndexEntry();
      const char* text = note ? r->pszPtr0 : r->pszEntryName;
      const std::string want = c.expected + (note ? " <s@x>" : "");
      EXPECT_EQ(ToHex(want.data(), want.size()), ToHex(text, std::strlen(text)));
      const bool sameLength = c.expected.size() == c.stored.size();
      // "caf" and one letter grows from 4 to 5 bytes in UTF-8 and no longer fits its place in the
      // block, so the record is unpacked. From 819 to 850 "M\xFCller" keeps its 6 bytes and is
      // replaced in place.
      EXPECT_EQ(sameLength ? INDEX_FORMAT_PACKED : INDEX_FORMAT_UNPACKED, r->ulFormat);
      if (sameLength) {
        EXPECT_EQ(static_cast<ULONG>(Build(2, 1, f).size()) - 8, r->ulSize);
      }
      // Written back: the converted text whole, everything else as stored.
      Fields back = f;
      back.pieces[piece] = want;
      // Compares the complete stream, so the offsets, the size and the code page field have to
      // match the converted text too.
      EXPECT_EQ(ToHex(Build(2, 1, back, c.process)), ToHex(Stored(e.get())));
    }
  }
}

TEST(IndexStored, UnknownVersionsLeaveNoRecord) {
  Fields f = NoteFields();
  LogCapture log;
  Index e = Entry(0x01, "old");
  Bytes three = Build(2, 1, f);
  three[0] = 3;
  // An unknown major version is refused altogether, and the record the entry held before is
  // dropped as well.
  EXPECT_RC(ERROR_INDEX_NOT_CURRENT, Load(e.get(), three));
  EXPECT_EQ(nullptr, e->_get_pIndexEntry());
  EXPECT_TRUE(log.Contains(5, "IndexReadFromPipe: version unknown; major version from file=3"));

  // A minor version this reader does not know: pointers 5 and 6 are not
  // followed, even when their fields point outside the record.
  Bytes later = Build(2, 1, f);
  later[1] = 7;
  const std::size_t p5 = 8 + 80;
  // Fills both offset fields with 0xFFFFFFFF. Had the reader followed them, the record would have
  // been refused with ERROR_INVALID_DATA.
  for (std::size_t i = p5; i < p5 + 8; ++i) later[i] = 0xFF;
  AddressRoutine routine;
  // An unknown minor version of major version 2 is still read, with the same return code as an old
  // version. Pointer 5 then comes from the recipients, which is why the address routine is
  // installed above.
  EXPECT_RC(ERROR_INDEX_NOT_CURRENT, Load(e.get(), later));
  ASSERT_NE(nullptr, e->_get_pIndexEntry());
  EXPECT_STREQ("note", e->ObjQueryName());
  EXPECT_STREQ("Ann", e->IndexQueryPtr(5));  // derived again
}

TEST(IndexStored, EndOfDataInTheIdentifierIsNotLogged) {
  Index e = NewIndex();
  LogCapture log;
  // Two of the four identifier bytes. An end of data here gives ERROR_HANDLE_EOF without a log
  // line; from the size field on, a cut stream is logged.
  EXPECT_RC(ERROR_HANDLE_EOF, Load(e.get(), Bytes{2, 1}));
  EXPECT_TRUE(log.lines().empty()) << log.Last();
}

TEST(IndexStored, ACutStreamNamesThePieceThatIsMissingAndLeavesNoRecord) {
  const Bytes current = Build(2, 1, NoteFields());
  const Bytes old = Build(1, 0, NoteFields());
  struct Case {
    const Bytes* stream;
    std::size_t keep;
    const char* line;
  };
  // The lengths to keep follow the layout: identifier up to byte 4, size up to 8, then in version
  // 2 the code page up to 12, then the data. Version 1 has no code page, so cutting at 8 already
  // misses data. Each field is cut once at its start and once inside, and the data also one byte
  // before its end.
  const Case cases[] = {
      {&current, 4, "IndexReadFromPipe: could not read index entry size, rc=38"},
      {&current, 6, "IndexReadFromPipe: could not read index entry size, rc=38"},
      {&current, 8, "IndexReadFromPipe: could not read codepage, rc=38"},
      {&current, 10, "IndexReadFromPipe: could not read codepage, rc=38"},
      {&current, 12, "IndexReadFromPipe: could not read data, rc=38"},
      {&current, 60, "IndexReadFromPipe: could not read data, rc=38"},
      {&current, current.size() - 1, "IndexReadFromPipe: could not read data, rc=38"},
      {&old, 6, "IndexReadFromPipe: could not read index entry size, rc=38"},
      {&old, 8, "IndexReadFromPipe: could not read data, rc=38"},
      {&old, old.size() - 1, "IndexReadFromPipe: could not read data, rc=38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("version %u, %zu bytes", (*c.stream)[0], c.keep));
    Index e = Entry(0x01, "old");
    LogCapture log;
    EXPECT_RC(ERROR_HANDLE_EOF,
              Load(e.get(), Bytes(c.stream->begin(), c.stream->begin() + c.keep)));
    EXPECT_EQ(nullptr, e->_get_pIndexEntry());
    EXPECT_TRUE(log.Contains(5, c.line)) << log.Last();
  }
}

TEST(IndexStored, WriteFailuresOfTheIdentifierAndTheSizeAreLogged) {
  Index e = Entry(0x00010000, "A");
  struct Case {
    std::size_t limit;
    const char* line;  // NULL: the rows after the size are not logged
  };
  // The record takes 98 bytes. Limits 0 and 2 fail in the identifier, 6 in the size field, 20
  // behind the size, and 97 lacks just the last byte.
  const Case cases[] = {
      {0, "IndexWriteToPipe: could not write index id"},
      {2, "IndexWriteToPipe: could not write index id"},
      {6, "IndexWriteToPipe: could not index entry size"},
      {20, nullptr},
      {97, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    ObjPtr<TRICKLEPIPE> pipe(ObjNew<TRICKLEPIPE>());
    // The pipe takes as many bytes as the limit allows and then fails with 112. IndexWriteToPipe
    // has to pass that code on unchanged, whether or not it logs a line.
    pipe->SetWriteLimit(c.limit, 112);
    LogCapture log;
    EXPECT_RC(112, e->IndexWriteToPipe(pipe.get()));
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(5, c.line)) << log.Last();
    } else {
      EXPECT_TRUE(log.lines().empty()) << log.Last();
    }
  }
}

TEST(IndexStored, RecordsThatPointOutsideThemselvesAreRefused) {
  const Bytes good = Build(2, 1, NoteFields());
  // Stream offsets: the size at 4; a field of the fixed part at 8 + its
  // offset, behind the code page.
  auto set32 = [](Bytes b, std::size_t at, ULONG v) {
    // The bytes arrive by value, so each case damages its own copy and the good record stays as it
    // was for the next one.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    return b;
  };
  // The size is 150 here. As an offset it names the first byte behind the record, the smallest
  // value that has to be refused.
  const ULONG size = static_cast<ULONG>(good.size() - 8);
  Bytes unterminated = good;
  unterminated.back() = 'x';  // the last text (pointer 6) runs to the end
  struct Case {
    const char* what;
    Bytes bytes;
    ULONG rc;
  };
  // Offsets are checked against the size, not against the pipe: view settings at 137 with length
  // 100 would end at 237, past 150. The short size, 40, is below the 88 of the fixed part. A size
  // of 151 asks for one byte more than the stream has, so that case ends as end of data and not as
  // invalid data.
  const Case cases[] = {
      {"name offset at the end", set32(good, 8 + 16, size), ERROR_INVALID_DATA},
      {"name offset far past the end", set32(good, 8 + 16, 0xFFFFFFF8), ERROR_INVALID_DATA},
      {"offset into the fixed part", set32(good, 8 + 60, 8), ERROR_INVALID_DATA},
      {"view settings longer than the record", set32(good, 8 + 72, 100), ERROR_INVALID_DATA},
      {"last text without its zero byte", unterminated, ERROR_INVALID_DATA},
      {"size shorter than the fixed part", set32(Bytes(good.begin(), good.begin() + 8 + 88), 4, 40),
       ERROR_INVALID_DATA},
      {"size past the data", set32(good, 4, size + 1), ERROR_HANDLE_EOF},
      {"size huge", set32(good, 4, 0xFFFFFFF0), ERROR_HANDLE_EOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Index e = Entry(0x01, "old");
    LogCapture log;
    EXPECT_RC(c.rc, Load(e.get(), c.bytes));
    EXPECT_EQ(nullptr, e->_get_pIndexEntry());
    bool logged = false;
    // Any line of severity 5 will do; the test doesn't fix the wording for these refusals.
    for (const auto& l : log.lines()) logged |= l.severity == 5;
    EXPECT_TRUE(logged);
  }
  // Version 1: the size is least significant byte first, and a short size
  // is refused before any subtraction.
  Bytes tiny = {1, 0, 0, 0, 3, 0, 0, 0};
  Index e = NewIndex();
  // A version 1 size counts 4 bytes more than the data that follows it, so a size of 3 minus 4
  // would wrap round to a huge unsigned number.
  EXPECT_RC(ERROR_INVALID_DATA, Load(e.get(), tiny));
}

TEST(IndexStored, RefusedRecordsAreReadWholeSoTheNextOneFollows) {
  Fields f;
  f.type = 0x00010000;
  f.present[0] = true;
  f.pieces[0] = "ok";
  Bytes bad = Build(2, 1, f);
  // The lowest byte of the big-endian name offset: 88 (0x58) becomes 127, while the record is 88 +
  // 3 = 91 bytes long.
  bad[8 + 16 + 3] = 0x7F;  // name offset 127, past the end
  const Bytes next = Build(2, 1, f);
  const Bytes both = testutil::Cat({bad, next});
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(both.data(), static_cast<ULONG>(both.size()));
  Index e = NewIndex();
  EXPECT_RC(ERROR_INVALID_DATA, e->IndexReadFromPipe(pipe.get()));
  // Succeeds only if the refused record was read to its end, so that the pipe stands at the
  // identifier of the second one.
  EXPECT_RC(0, e->IndexReadFromPipe(pipe.get()));
  EXPECT_STREQ("ok", e->ObjQueryName());
}

TEST(IndexStored, PackedRecordsUnpackOnTheFirstChangeOfAText) {
  Index e = NewIndex();
  ASSERT_RC(0, Load(e.get(), Build(2, 1, NoteFields())));
  INDEXENTRY* packed = e->_get_pIndexEntry();
  ASSERT_EQ(INDEX_FORMAT_PACKED, packed->ulFormat);
  const auto* block = reinterpret_cast<const char*>(packed);
  EXPECT_GE(packed->pszPtr2, block);  // inside the block
  // The texts of a packed record lie inside its single block, where a longer one has no room. The
  // record is therefore unpacked first, and the other texts and the view settings have to survive
  // that. The pointer fetched above may be stale from here on, so the record is asked for again.
  EXPECT_RC(0, e->IndexSetPtr(2, "New subject"));
  EXPECT_EQ(INDEX_FORMAT_UNPACKED, e->_get_pIndexEntry()->ulFormat);
  EXPECT_STREQ("note", e->ObjQueryName());
  EXPECT_STREQ("Ann", e->IndexQueryPtr(5));
  BYTE* view = nullptr;
  ULONG length = 0;
  ASSERT_RC(0, e->IndexQueryViewSettings(&view, &length));
  EXPECT_EQ(Digits("01020003"), ToHex(view, length));
  // Unpacking twice is harmless and returns 0; without a record the result is 1.
  EXPECT_RC(0, IndexUnpackData(e.get()));  // already unpacked
  Index none = NewIndex();
  EXPECT_RC(1, IndexUnpackData(none.get()));
}

TEST(IndexStored, ARefusedPointerStillUnpacksANoteOrNotePartEntry) {
  for (const ULONG type : {0x01U, 0x0100U}) {
    SCOPED_TRACE(Format("type %#x", type));
    Fields f = NoteFields();
    f.type = type;
    Index e = NewIndex();
    ASSERT_RC(0, Load(e.get(), Build(2, 1, f)));
    ASSERT_EQ(INDEX_FORMAT_PACKED, e->_get_pIndexEntry()->ulFormat);
    // Pointer 9 is refused, yet the record has been unpacked: that happens before the number is
    // checked. Pointers taken from the packed record can't be relied on even after a failed set.
    EXPECT_RC(3, e->IndexSetPtr(9, "x"));
    EXPECT_EQ(INDEX_FORMAT_UNPACKED, e->_get_pIndexEntry()->ulFormat);
    EXPECT_STREQ("note", e->ObjQueryName());
  }
}

// ---------------------------------------------------------------------------
// Records in a caller's memory

TEST(IndexEntryCopy, WriteToEntryAppendsTextsThatFitBehindTheHead) {
  Index e = Entry(0x01, "abc");
  ASSERT_RC(0, e->IndexSetPtr(0, "from"));
  ASSERT_RC(0, e->IndexSetPtr(6, "node"));
  ASSERT_RC(0, e->IndexSetPtr(5, "who"));
  // Filled with 0xAA so that a write into the buffer can be told from bytes left alone.
  std::vector<unsigned char> buffer(INDEXENTRY_HEAD_SIZE + 64, 0xAA);
  auto* b = reinterpret_cast<INDEXENTRY*>(buffer.data());
  EXPECT_EQ(FALSE, e->IndexWriteToEntry(b, INDEXENTRY_HEAD_SIZE));
  EXPECT_EQ(0xAA, buffer[0]);  // nothing written
  // The result is no plain success flag. It is TRUE here, where texts had to be left out, and
  // FALSE further down, where all of them fit; it is also FALSE when there is room for the head
  // only and nothing is written. "abc" needs 4 bytes and 4 are left, which is not enough, as a
  // text has to be smaller than the room.
  EXPECT_EQ(TRUE, e->IndexWriteToEntry(b, INDEXENTRY_HEAD_SIZE + 4));
  EXPECT_EQ(nullptr, b->pszEntryName);  // a text must be smaller than the room left
  EXPECT_EQ(INDEXENTRY_HEAD_SIZE, b->ulSize);
  EXPECT_EQ(FALSE, e->IndexWriteToEntry(b, INDEXENTRY_HEAD_SIZE + 64));
  EXPECT_STREQ("abc", b->pszEntryName);
  EXPECT_STREQ("from", b->pszPtr0);
  EXPECT_STREQ("who", b->pszPtr5);
  // The node goes in before the name of the correspondent.
  EXPECT_LT(b->pszPtr6, b->pszPtr5);
  // The texts with their zero bytes: "abc" 4, "from" 5, "node" 5, "who" 4.
  EXPECT_EQ(INDEXENTRY_HEAD_SIZE + 4 + 5 + 5 + 4, b->ulSize);
  EXPECT_EQ(INDEX_FORMAT_UNPACKED | 1, b->ulFormat);
  EXPECT_EQ(0U, b->ulNameOffset);
}

TEST(IndexEntryCopy, SetFromEntryTakesAPackedCopyAndChecksItsOffsets) {
  std::vector<unsigned char> raw(INDEXENTRY_HEAD_SIZE + 8, 0);
  auto* r = reinterpret_cast<INDEXENTRY*>(raw.data());
  r->ulSize = static_cast<ULONG>(raw.size());
  r->ulType = 0x00010000;
  // Counted from behind the pointer slots, so 88 is the first byte after the head, where the text
  // is placed next.
  r->ulNameOffset = 88;
  std::memcpy(raw.data() + INDEXENTRY_HEAD_SIZE, "Folder", 7);
  Index e = NewIndex();
  EXPECT_RC(0, e->IndexSetFromEntry(r));
  ASSERT_NE(nullptr, e->_get_pIndexEntry());
  EXPECT_EQ(INDEX_FORMAT_PACKED, e->_get_pIndexEntry()->ulFormat);
  // The size is worked out anew: 88 and the 7 bytes of "Folder" with its zero byte. The slots and
  // the spare eighth byte counted in the caller's ulSize are not part of it.
  EXPECT_EQ(88U + 7, e->_get_pIndexEntry()->ulSize);
  raw[INDEXENTRY_HEAD_SIZE] = 'X';
  EXPECT_STREQ("Folder", e->ObjQueryName());
  // A text that runs past the record is refused.
  std::memcpy(raw.data() + INDEXENTRY_HEAD_SIZE, "12345678", 8);
  LogCapture log;
  // Eight letters fill the room completely and leave none for the zero byte. The refused call also
  // drops the record taken before.
  EXPECT_RC(ERROR_INVALID_DATA, e->IndexSetFromEntry(r));
  EXPECT_EQ(nullptr, e->_get_pIndexEntry());
  r->ulNameOffset = 200;
  EXPECT_RC(ERROR_INVALID_DATA, e->IndexSetFromEntry(r));
}

// ---------------------------------------------------------------------------
// Comparing

LONG CompareBy(const INDEX* a, const INDEX* b, std::initializer_list<INDEXSORTKEY> keys) {
  const std::vector<INDEXSORTKEY> k(keys);
  // The specification only points at the keys, so the vector has to live until the comparison has
  // returned.
  const INDEXSORT sort{static_cast<ULONG>(k.size()), k.data()};
  return a->IndexCompare(b, &sort);
}

TEST(IndexCompare, KeysFactorsAndTheFirstKeyThatDecides) {
  Index a = Entry(0x01, "zeta"), b = Entry(0x01, "alpha");
  (void)a->IndexSetItemCount(5);
  (void)b->IndexSetItemCount(3);
  EXPECT_EQ(-1, CompareBy(a.get(), b.get(), {{INDEXKEY_ITEM_COUNT, -1}}));
  EXPECT_EQ(1, CompareBy(a.get(), b.get(), {{INDEXKEY_ITEM_COUNT, 1}}));
  EXPECT_EQ(0, CompareBy(a.get(), b.get(), {{INDEXKEY_NAME, 1}}));  // notes have no name order
  EXPECT_EQ(0, CompareBy(a.get(), b.get(), {}));
  EXPECT_EQ(0, CompareBy(a.get(), b.get(), {{0, 1}, {17, 1}}));
  (void)a->IndexSetPtr(2, "subject");
  (void)b->IndexSetPtr(2, "SUBJECT");
  // Subjects that differ only in case tie, so the second key decides. 5 against 3 gives 1, and 1
  // times the factor -2 is -2: the factor scales the result and doesn't only give its sign.
  EXPECT_EQ(-2, CompareBy(a.get(), b.get(), {{INDEXKEY_PTR2, 1}, {INDEXKEY_ITEM_COUNT, -2}}));
  (void)b->IndexSetPtr(2, nullptr);  // NULL counts as ""
  EXPECT_EQ(1, CompareBy(a.get(), b.get(), {{INDEXKEY_PTR2, 1}}));

  Index f1 = Entry(0x00010000, "beta"), f2 = Entry(0x00020000, "Alpha");
  EXPECT_EQ(1, CompareBy(f1.get(), f2.get(), {{INDEXKEY_NAME, 1}}));
  // Notes before folders by kind: 0xFF against 0xFF0000.
  EXPECT_EQ(-1, CompareBy(a.get(), f1.get(), {{INDEXKEY_KIND, 1}}));
  Index none = NewIndex();
  // An entry without a record ties with any other here, although the item counts would differ if
  // the missing one were read as 0.
  EXPECT_EQ(0, CompareBy(a.get(), none.get(), {{INDEXKEY_ITEM_COUNT, 1}}));
}

TEST(IndexCompare, DatesAndTimesOfBothDateTimes) {
  Index a = Entry(0x01), b = Entry(0x01);
  DATETIME da = Dt(1996, 5, 17, 23, 0, 0), db = Dt(1996, 5, 18, 1, 0, 0);
  (void)a->IndexSetDateTime(0x0F, &da);
  (void)b->IndexSetDateTime(0x0F, &db);
  // 17 May 23:00 against 18 May 01:00: the earlier date has the later time, so the date keys and
  // the time keys must give opposite signs.
  EXPECT_EQ(-1, CompareBy(a.get(), b.get(), {{INDEXKEY_FIRST_DATE, 1}}));
  EXPECT_EQ(1, CompareBy(a.get(), b.get(), {{INDEXKEY_FIRST_TIME, 1}}));
  EXPECT_EQ(-1, CompareBy(a.get(), b.get(), {{INDEXKEY_SECOND_DATE, 1}}));
  EXPECT_EQ(1, CompareBy(a.get(), b.get(), {{INDEXKEY_SECOND_TIME, 1}}));
  // In different zones both are first brought to local time: 23:00 at
  // 120 minutes west is 01:00 at Greenwich the next day.
  da.timezone = 120;
  db.timezone = 0;
  db.hours = 1;
  (void)a->IndexSetDateTime(0x0C, &da);
  (void)b->IndexSetDateTime(0x0C, &db);
  EXPECT_EQ(0, CompareBy(a.get(), b.get(), {{INDEXKEY_SECOND_DATE, 1}, {INDEXKEY_SECOND_TIME, 1}}));
}

// A folder whose entries tie often on every key, so that the later keys of a
// sort decide: notes, note parts, folders and other kinds; texts missing,
// differing only in case or set on entries that do not use them; date-times
// in three time zones; entries without a record and a NULL slot.
std::vector<Index> MixedFolder() {
  static const ULONG kTypes[] = {0x01,       0x0101,     0x0100,     0x00010000,
                                 0x00020000, 0x00400000, 0x01000000, 0x80000000};
  static const char* const kTexts[] = {nullptr, "", "abc", "ABC", "Abd", "b"};
  static const SHORT kZones[] = {0, 120, -60};
  std::vector<Index> folder;
  unsigned seed = 7;
  // A small generator with a fixed start value, so a failing order can be repeated. The unsigned
  // arithmetic wraps by definition, and the upper bits are used because the low ones of such a
  // generator repeat quickly.
  auto next = [&seed](unsigned n) { return (seed = seed * 1103515245u + 12345u) / 65536u % n; };
  LogCapture quiet;  // texts set on entries that have no such text are refused
  for (int i = 0; i < 64; ++i) {
    // Entries 5, 18, 31, 44 and 57 get no record.
    if (i % 13 == 5) {
      folder.push_back(NewIndex());  // no record
      continue;
    }
    Index e = Entry(kTypes[next(8)], kTexts[next(6)]);
    (void)e->IndexSetItemCount(next(3) == 0 ? -1 : static_cast<LONG>(next(3)));
    (void)e->IndexSetNoteFlags(next(0x80000) & 0x0007070F);
    // The small ranges make ties frequent, and hours 0 and 23 combined with the zones move some
    // values to the neighbouring day when they are brought to local time.
    DATETIME d = Dt(static_cast<USHORT>(1996 + next(2)), 5, static_cast<UCHAR>(17 + next(2)),
                    static_cast<UCHAR>(next(2) * 23), 0, 0, kZones[next(3)]);
    (void)e->IndexSetDateTime(INDEX_DT_FIRST, &d);
    d.timezone = kZones[next(3)];
    d.hours = static_cast<UCHAR>(next(3));
    (void)e->IndexSetDateTime(INDEX_DT_SECOND, &d);
    for (USHORT p : {2, 3, 5, 6}) (void)e->IndexSetPtr(p, kTexts[next(6)]);
    folder.push_back(std::move(e));
  }
  return folder;
}

// IndexSortEntries reads each first key once; the order must still be the
// one a stable sort through IndexCompare gives, comparison for comparison.
TEST(IndexSortEntries, OrdersAsAStableSortByIndexCompare) {
  // The folder owns the entries; the vectors below hold plain pointers to them, so it has to
  // outlive every sort.
  const std::vector<Index> folder = MixedFolder();
  std::vector<INDEX*> entries;
  for (const Index& e : folder) entries.push_back(e.get());
  entries.insert(entries.begin() + 9, nullptr);
  std::vector<std::vector<INDEXSORTKEY>> sorts;
  for (UCHAR key = INDEXKEY_KIND; key <= INDEXKEY_PTR6; ++key) {
    sorts.push_back({{key, 1}});
    // The single-key sort leaves ties in their old order and shows stability; this one reverses
    // the first key and lets two later keys settle the ties.
    sorts.push_back({{key, -1}, {INDEXKEY_NAME, 1}, {INDEXKEY_ITEM_COUNT, -1}});
  }
  sorts.push_back({{0, 1}, {17, 1}, {INDEXKEY_ITEM_COUNT, 1}, {INDEXKEY_PTR2, -1}});
  sorts.push_back({{INDEXKEY_FLAGS_LOW, 0}, {INDEXKEY_ITEM_COUNT, 1}});  // a factor of 0 ties
  sorts.push_back({{INDEXKEY_SECOND_DATE, -2}, {INDEXKEY_SECOND_TIME, 3}, {INDEXKEY_PTR6, 1}});
  sorts.push_back({{0, 1}, {200, -1}});
  sorts.push_back({});
  for (const std::vector<INDEXSORTKEY>& keys : sorts) {
    const INDEXSORT sort{static_cast<ULONG>(keys.size()), keys.data()};
    std::vector<INDEX*> expected = entries;
    std::stable_sort(expected.begin(), expected.end(), [&](const INDEX* a, const INDEX* b) {
      // A NULL slot counts as equal to everything, and it must be tested first because
      // IndexCompare is called on the entry.
      return a != nullptr && b != nullptr && a->IndexCompare(b, &sort) < 0;
    });
    std::vector<INDEX*> sorted = entries;
    // Both sorts start from a fresh copy of the same order. The pointers are then compared one by
    // one, so equal entries that have changed places count as an error too.
    EXPECT_RC(0, IndexSortEntries(sorted.data(), static_cast<ULONG>(sorted.size()), &sort));
    // The key and the factor are widened to int, since a character type would be printed as a
    // character and not as a number.
    EXPECT_TRUE(sorted == expected) << "first key " << (keys.empty() ? 0 : int{keys[0].ucKey})
                                    << " factor " << (keys.empty() ? 0 : int{keys[0].cFactor});
  }
}

TEST(IndexSortEntries, RefusesAMissingSpecificationAndLeavesTheOrder) {
  Index a = Entry(0x01), b = Entry(0x01);
  (void)a->IndexSetItemCount(2);
  // The counts are 2 and 0, the wrong way round for an ascending sort. An unchanged order after
  // the refused calls can thus be told from a sorted one.
  std::vector<INDEX*> entries = {a.get(), b.get()};
  const INDEXSORTKEY key = {INDEXKEY_ITEM_COUNT, 1};
  const INDEXSORT noKeys = {1, nullptr};
  {
    LogCapture log;
    EXPECT_RC(ERROR_INVALID_PARAMETER, IndexSortEntries(entries.data(), 2, nullptr));
    EXPECT_RC(ERROR_INVALID_PARAMETER, IndexSortEntries(entries.data(), 2, &noKeys));
    const INDEXSORT sort = {1, &key};
    EXPECT_RC(ERROR_INVALID_PARAMETER, IndexSortEntries(nullptr, 2, &sort));
    EXPECT_TRUE(log.Contains(5, "IndexSortEntries: no entries or no sort specification"));
    // With a count of 0 the missing array is accepted, as there is nothing to sort.
    EXPECT_RC(0, IndexSortEntries(nullptr, 0, &sort));
  }
  EXPECT_EQ(a.get(), entries[0]);
  const INDEXSORT sort = {1, &key};
  EXPECT_RC(0, IndexSortEntries(entries.data(), 2, &sort));
  EXPECT_EQ(b.get(), entries[0]);
}

// ---------------------------------------------------------------------------
// The object

TEST(IndexObject, CopyGetsItsOwnTextsAndViewSettings) {
  Index e = Entry(0x01, "orig");
  (void)e->IndexSetPtr(2, "subject");
  auto* view = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, 2));
  view[0] = 7, view[1] = 8;
  (void)e->IndexSetViewSettings(view, 2);
  (void)e->IndexSetDataSize(42);
  (void)e->IndexSetMIMESubType("plain");
  Index copy(static_cast<INDEX*>(e->ObjMemoryCopy(FALSE, nullptr)));
  ASSERT_TRUE(copy);
  EXPECT_EQ(Describe(e->_get_pIndexEntry()), Describe(copy->_get_pIndexEntry()));
  // Equal content at different addresses: the texts were duplicated, not shared.
  EXPECT_NE(e->IndexQueryPtr(2), copy->IndexQueryPtr(2));
  EXPECT_EQ(42, copy->IndexQueryDataSize());
  EXPECT_STREQ("plain", copy->IndexQueryMIMESubType());
  // A copy of an entry without a record has none either.
  Index empty = NewIndex();
  Index emptyCopy(static_cast<INDEX*>(empty->ObjMemoryCopy(FALSE, nullptr)));
  EXPECT_EQ(nullptr, emptyCopy->_get_pIndexEntry());
}

TEST(IndexObject, UpdateTakesOverTheRecordAndTheDataSizeUnlessKept) {
  // The two types differ only in bit 0x00100000. With that bit set in the source the target keeps
  // its own data size, 1; without it the 9 of the source is taken over.
  for (const ULONG type : {0x00010000U, 0x00110000U}) {
    Index target = Entry(0x01, "mine");
    (void)target->IndexSetDataSize(1);
    Index source = Entry(type, "theirs");
    (void)source->IndexSetDataSize(9);
    INDEXENTRY* record = source->_get_pIndexEntry();
    EXPECT_RC(0, target->ObjUpdate(source.get()));
    // The record itself moves to the target, address and all, and the source is left without one.
    // A pointer to the source's record stays valid but now belongs to the target.
    EXPECT_EQ(record, target->_get_pIndexEntry());
    EXPECT_EQ(nullptr, source->_get_pIndexEntry());
    EXPECT_EQ(type == 0x00010000U ? 9 : 1, target->IndexQueryDataSize());
  }
}

// Counts its closes.
class CLOSINGOBJ : public QLOBJ {
  QL_CLASS(CLOSINGOBJ, M_QLANY)

 public:
  // Static, so that the count can still be read after ObjClose has destroyed the entry that held
  // the object. Each case sets it back to 0 before closing.
  static int closes;
  ULONG ObjClose(void*, void*, void*) noexcept override {
    ++closes;
    return 0;
  }

 protected:
  CLOSINGOBJ() noexcept = default;
  ~CLOSINGOBJ() override = default;
};
int CLOSINGOBJ::closes = 0;
QL_DEFINE_CLASS_EX(CLOSINGOBJ, QLOBJ, M_QLANY, 1, 0, extern "C")

void* Flags(ULONG f) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(f)); }

TEST(IndexObject, CloseReachesTheDescribedObjectByTheFlags) {
  struct Case {
    ULONG flags;
    int closes;
  };
  // Bit 0x10 passes the close on to the child, and bit 0x20 stops that again (0x30 gives 0). Bit 2
  // makes no difference to it, alone or together with 0x10.
  for (const Case& c : {Case{0, 0}, Case{2, 0}, Case{0x10, 1}, Case{0x30, 0}, Case{0x12, 1}}) {
    Index e = Entry(0x01);
    QLOBJ* note = ObjNew<CLOSINGOBJ>();
    ASSERT_RC(0, e->ObjAppendChild(1, &note));
    CLOSINGOBJ::closes = 0;
    EXPECT_RC(0, e->ObjClose(nullptr, nullptr, Flags(c.flags)));
    EXPECT_EQ(c.closes, CLOSINGOBJ::closes) << c.flags;
  }
  // 0xFFFF also destroys the entry.
  INDEX* e = NewIndex().release();
  QLOBJ* note = ObjNew<CLOSINGOBJ>();
  ASSERT_RC(0, e->ObjAppendChild(1, &note));
  CLOSINGOBJ::closes = 0;
  EXPECT_RC(0, e->ObjClose(nullptr, nullptr, Flags(0xFFFF)));
  EXPECT_EQ(1, CLOSINGOBJ::closes);
  EXPECT_FALSE(ObjIsA(e, nullptr));
  Index open = NewIndex();
  // With no child there is nothing to open, and the call returns 1.
  EXPECT_RC(1, open->ObjOpen(nullptr, nullptr, nullptr));
}

TEST(IndexObject, ReadonlyIsKeptInTheRecordAndPassedToTheNote) {
  Index e = Entry(0x01);
  QLOBJ* note = ObjNew<QLOBJ>();
  // The note has to be attached before the flag is set, since ObjSetReadonly passes the flag on to
  // the child present at that moment.
  ASSERT_RC(0, e->ObjAppendChild(1, &note));
  (void)e->ObjSetReadonly(TRUE);
  EXPECT_EQ(1U, e->_get_pIndexEntry()->fReadonly);
  EXPECT_EQ(TRUE, e->ObjQueryReadonly());
  EXPECT_EQ(TRUE, note->ObjQueryReadonly());
  (void)e->ObjSetReadonly(FALSE);
  EXPECT_EQ(FALSE, note->ObjQueryReadonly());
}

TEST(IndexObject, TypedRecordRoundTripAndDump) {
  Index e = Entry(0x01, "note");
  (void)e->IndexSetItemCount(4);
  (void)e->IndexSetPtr(3, "part");
  (void)e->IndexSetMIMEType("text");
  // This is the form of the whole object, so the test covers the part of the base and the fields
  // outside the record as well as the record.
  Bytes form = testutil::PipeForm(e.get());
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(form.data(), static_cast<ULONG>(form.size()));
  Index back = NewIndex();
  ULONG mode = 0;
  ASSERT_RC(0, back->ObjReadFromPipe(pipe.get(), &mode));
  EXPECT_EQ(Describe(e->_get_pIndexEntry()), Describe(back->_get_pIndexEntry()));
  EXPECT_STREQ("text", back->IndexQueryMIMEType());

  // At level 1 the instance lines are indented by two blanks, after the
  // lines of the base.
  const std::string dump = testutil::DumpOf(back.get(), 0);
  // The text is matched with its line ends and its two leading blanks, so a change of indentation
  // or field width fails here.
  EXPECT_NE(std::string::npos, dump.find("\n  //-- INDEX instance data:\n  Item Count   : '4'\n"))
      << dump;
  EXPECT_LT(dump.find("//-- QLOBJ instance data:"), dump.find("//-- INDEX instance data:"));
  // Without a record the line has no line end of its own.
  Index none = NewIndex();
  EXPECT_NE(std::string::npos,
            testutil::DumpOf(none.get(), 0)
                .find("\n  //-- INDEX instance data:\n  Index Entry missing !!!  { -- children"))
      << testutil::DumpOf(none.get(), 0);
}

}  // namespace
