// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/note.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "notes_util.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/index.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "qlbase/util/datetime.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

using testutil::Bytes;
using testutil::LogCapture;

// An index entry that records what the note tells it, on top of keeping it.
class TESTNOTEINDEX : public INDEX {
  QL_CLASS(TESTNOTEINDEX, M_INDEX)

 public:
  ULONG IndexSetNoteFlags(ULONG flags) noexcept override {
    calls.push_back("flags " + std::to_string(flags));
    return INDEX::IndexSetNoteFlags(flags);
  }
  ULONG IndexSetDateTime(UCHAR iDateTime, const DATETIME* dt) noexcept override {
    calls.push_back("date " + std::to_string(iDateTime) + " " + std::to_string(dt->year));
    return INDEX::IndexSetDateTime(iDateTime, dt);
  }
  ULONG IndexSetPtr(USHORT iPtr, const char* text) noexcept override {
    calls.push_back("ptr " + std::to_string(iPtr) + " " + (text != nullptr ? text : "null"));
    return INDEX::IndexSetPtr(iPtr, text);
  }
  ULONG IndexSetType(ULONG type) noexcept override {
    calls.push_back("type " + std::to_string(type));
    return INDEX::IndexSetType(type);
  }
  LONG IndexSetItemCount(LONG count) noexcept override {
    calls.push_back("count " + std::to_string(count));
    return INDEX::IndexSetItemCount(count);
  }
  ULONG IndexQueryNoteFlags() const noexcept override { return entryFlags; }

  std::vector<std::string> calls;
  ULONG entryFlags = 0;

 protected:
  TESTNOTEINDEX() noexcept = default;
  ~TESTNOTEINDEX() override = default;
};
QL_DEFINE_CLASS_EX(TESTNOTEINDEX, INDEX, M_INDEX, 1, 0, extern "C")

namespace {

using notetest::New;
using notetest::Pair;

DATETIME Date(USHORT year, UCHAR day = 1) {
  DATETIME dt{};
  dt.hours = 12;
  dt.day = day;
  dt.month = 6;
  dt.year = year;
  dt.timezone = -60;
  dt.weekday = 3;
  return dt;
}

std::string Str(const char* s) { return s != nullptr ? s : "(null)"; }

// A note hung below a recording index entry; the entry owns it.
struct Stored {
  ObjPtr<TESTNOTEINDEX> entry{ObjNew<TESTNOTEINDEX>()};
  NOTE* note = ObjNew<NOTE>();
  Stored() {
    QLOBJ* child = note;
    EXPECT_RC(0, entry->ObjAppendChild(1, &child));
    entry->calls.clear();
  }
};

TEST(NoteDateTime, SelectorsPickOneOrBothDateTimes) {
  auto n = New<NOTE>();
  const DATETIME a = Date(2001), b = Date(2002);
  EXPECT_RC(0, n->NoteSetDateTime(0x03, &a));
  EXPECT_RC(0, n->NoteSetDateTime(0x0C, &b));
  DATETIME out{};
  EXPECT_RC(0, n->NoteQueryDateTime(0x05, &out));  // 0x03 wins
  EXPECT_EQ(2001, out.year);
  EXPECT_RC(0, n->NoteQueryDateTime(0x08, &out));
  EXPECT_EQ(2002, out.year);

  const DATETIME c = Date(2003);
  EXPECT_RC(0, n->NoteSetDateTime(0x10, &c));  // neither group: nothing
  EXPECT_RC(0, n->NoteQueryDateTime(0x01, &out));
  EXPECT_EQ(2001, out.year);
  EXPECT_RC(0, n->NoteSetDateTime(0x05, &c));  // both
  EXPECT_RC(0, n->NoteQueryDateTime(0x01, &out));
  EXPECT_EQ(2003, out.year);
  EXPECT_RC(0, n->NoteQueryDateTime(0x04, &out));
  EXPECT_EQ(2003, out.year);

  LogCapture log;
  EXPECT_RC(1, n->NoteSetDateTime(0x03, nullptr));
  EXPECT_TRUE(log.Contains(5, "NoteSetDateTime: invalid pDateTime"));
  EXPECT_RC(2, n->NoteQueryDateTime(0x00, nullptr));  // the null record fails first
  EXPECT_TRUE(log.Contains(5, "NoteQueryDateTime: invalid pDateTime"));
  EXPECT_RC(1, n->NoteQueryDateTime(0x30, &out));
  EXPECT_TRUE(log.Contains(5, "NoteQueryDateTime: invalid iDateTime"));
}

TEST(NoteDateTime, ANewNoteCarriesTheTimeOfItsMaking) {
  DATETIME now{};
  ASSERT_RC(0, DateTimeQueryCurrentDateTime(&now));
  auto n = New<NOTE>();
  DATETIME first{}, second{};
  EXPECT_RC(0, n->NoteQueryDateTime(0x01, &first));
  EXPECT_RC(0, n->NoteQueryDateTime(0x04, &second));
  EXPECT_EQ(now.year, first.year);
  EXPECT_EQ(0, std::memcmp(&first, &second, sizeof first));
  EXPECT_EQ(1, n->NoteQueryAddressFormat());
  EXPECT_EQ(0u, n->NoteQueryNoteFlags());
}

TEST(NoteIndex, FlagsAndDateTimesWriteThroughToTheEntry) {
  Stored s;
  EXPECT_RC(0, s.note->NoteSetNoteFlags(0x31));
  const DATETIME d = Date(1999);
  EXPECT_RC(0, s.note->NoteSetDateTime(0x0F, &d));
  EXPECT_EQ((std::vector<std::string>{"flags 49", "date 1 1999", "date 4 1999"}), s.entry->calls);
  EXPECT_EQ(s.entry.get(), s.note->ObjQueryParent());
  // Without an entry nothing is reached, and nothing fails.
  auto loose = New<NOTE>();
  EXPECT_RC(0, loose->NoteSetNoteFlags(1));
  EXPECT_EQ(nullptr, loose->NoteQueryFolder());
}

TEST(NoteIndex, OnlyTheFirstItemOfListOneOrTwoRefreshesItsPointer) {
  Stored s;
  EXPECT_RC(0, s.note->NpHeaderListAppendItem(2, Pair("a", nullptr)));
  EXPECT_RC(0, s.note->NpHeaderListAppendItem(2, Pair("b", nullptr)));
  EXPECT_RC(0, s.note->NpHeaderListAppendItem(1, Pair("c", nullptr)));
  EXPECT_RC(0, s.note->NpHeaderListAppendItem(3, Pair("d", nullptr)));
  // Items without a readable address form give the entry no text.
  EXPECT_EQ((std::vector<std::string>{"ptr 1 null", "ptr 0 null"}), s.entry->calls);
  s.entry->calls.clear();
  EXPECT_RC(0, s.note->NpHeaderListDeleteItem(2, s.note->NpHeaderListQueryFirstItem(2)));
  EXPECT_TRUE(s.entry->calls.empty());
  EXPECT_EQ(1u, s.note->NpHeaderListQueryItemCount(2));
}

// The index type follows the flags; the rest of the entry follows the note.
TEST(NoteIndex, UpdateIndexWritesTheWholeEntry) {
  const struct {
    ULONG flags;
    ULONG type;
  } cases[] = {{0x00000001, 4}, {0x02000001, 16}, {0x00000010, 2},
               {0x00000020, 2}, {0x02000000, 1},  {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    Stored s;
    auto* part = ObjNew<NPDATA>();
    ASSERT_RC(0, s.note->ObjAppendChild(1, reinterpret_cast<QLOBJ* const*>(&part)));
    (void)s.note->NoteSetNoteFlags(c.flags);
    const DATETIME a = Date(2010), b = Date(2011);
    (void)s.note->NoteSetDateTime(0x01, &a);
    (void)s.note->NoteSetDateTime(0x04, &b);
    (void)s.note->NpHeaderSetString(6, "Subject line");
    (void)s.note->NpHeaderSetString(9, "Size");
    s.entry->calls.clear();
    EXPECT_RC(0, s.note->ObjUpdateIndex(s.entry.get()));
    EXPECT_EQ(
        (std::vector<std::string>{"type " + std::to_string(c.type), "count 1", "date 1 2010",
                                  "date 4 2011", "flags " + std::to_string(c.flags), "ptr 0 null",
                                  "ptr 1 null", "ptr 2 Subject line", "ptr 3 Size"}),
        s.entry->calls);
  }
  LogCapture log;
  auto n = New<NOTE>();
  EXPECT_RC(0, n->ObjUpdateIndex(nullptr));
  EXPECT_TRUE(log.Contains(4, "ObjUpdateIndex (Note): NULL index"));
}

// The same through a plain index entry: what the note writes is what the
// entry then answers.
TEST(NoteIndex, AnIndexEntryAnswersWhatTheNoteWrote) {
  auto entry = New<INDEX>();
  ASSERT_RC(0, entry->IndexSetType(1));  // a note entry
  QLOBJ* child = ObjNew<NOTE>();
  ASSERT_RC(0, entry->ObjAppendChild(1, &child));
  auto* note = static_cast<NOTE*>(child);
  EXPECT_RC(0, note->NoteSetNoteFlags(0x02000001));
  EXPECT_EQ(0x02000001u, entry->IndexQueryNoteFlags());
  const DATETIME second = Date(2030, 9);
  EXPECT_RC(0, note->NoteSetDateTime(0x0C, &second));
  (void)note->NpHeaderSetString(6, "Subject");
  (void)note->NpHeaderSetString(9, "Size");
  QLOBJ* part = ObjNew<NPDATA>();
  ASSERT_RC(0, note->ObjAppendChild(1, &part));
  EXPECT_RC(0, note->ObjUpdateIndex(entry.get()));
  EXPECT_EQ(16u, entry->IndexQueryType());
  EXPECT_EQ(1, entry->IndexQueryItemCount());
  EXPECT_EQ("Subject", Str(entry->IndexQueryPtr(2)));
  EXPECT_EQ("Size", Str(entry->IndexQueryPtr(3)));
  DATETIME got{};
  EXPECT_RC(0, entry->IndexQueryDateTime(0x0C, &got));
  EXPECT_EQ(0, std::memcmp(&second, &got, sizeof got));
}

TEST(NoteIndex, AFolderIsTheEntrysParent) {
  auto folder = New<FOLDER>();
  INDEX* entry = ObjNew<INDEX>();
  ASSERT_RC(0, folder->ObjAppendChild(1, reinterpret_cast<QLOBJ* const*>(&entry)));
  NOTE* note = ObjNew<NOTE>();
  ASSERT_RC(0, entry->ObjAppendChild(1, reinterpret_cast<QLOBJ* const*>(&note)));
  EXPECT_EQ(folder.get(), note->NoteQueryFolder());
  EXPECT_EQ(nullptr, note->ObjCreateIndex());
}

ObjPtr<NOTE> Sample() {
  auto n = New<NOTE>();
  (void)n->ObjSetName("note");
  (void)n->NoteSetNoteFlags(0x02000031);
  (void)n->NoteSetAddressFormat(7);
  const DATETIME a = Date(2020, 2), b = Date(2021, 3);
  (void)n->NoteSetDateTime(0x01, &a);
  (void)n->NoteSetDateTime(0x04, &b);
  (void)n->NpHeaderSetString(0, "multipart");
  (void)n->NpHeaderListAppendItem(0, Pair("X-Mailer", "Quillon"));
  for (ULONG id = 1; id <= 7; ++id) {
    (void)n->NpHeaderListAppendItem(id, Pair("list", std::to_string(id).c_str()));
  }
  (void)n->NpHeaderListAppendItem(7, AVPULONG::ClassObject()->AvpUlongCreate("n", 9));
  for (ULONG id = 6; id <= 11; ++id) {
    (void)n->NpHeaderSetString(id, id == 8 ? nullptr : ("string " + std::to_string(id)).c_str());
  }
  return n;
}

void ExpectSameNote(NOTE* a, NOTE* b) {
  EXPECT_EQ(a->NoteQueryNoteFlags(), b->NoteQueryNoteFlags());
  EXPECT_EQ(a->NoteQueryAddressFormat(), b->NoteQueryAddressFormat());
  DATETIME x{}, y{};
  for (UCHAR sel : {UCHAR{0x01}, UCHAR{0x04}}) {
    (void)a->NoteQueryDateTime(sel, &x);
    (void)b->NoteQueryDateTime(sel, &y);
    EXPECT_EQ(0, std::memcmp(&x, &y, sizeof x)) << int(sel);
  }
  for (ULONG id = 0; id <= 11; ++id) {
    if (id == 5) continue;
    EXPECT_EQ(Str(a->NpHeaderQueryString(id)), Str(b->NpHeaderQueryString(id))) << id;
  }
  for (ULONG id = 0; id <= 7; ++id) {
    ASSERT_EQ(a->NpHeaderListQueryItemCount(id), b->NpHeaderListQueryItemCount(id)) << id;
    for (LISTITEM *p = a->NpHeaderListQueryFirstItem(id), *q = b->NpHeaderListQueryFirstItem(id);
         p != nullptr;
         p = a->NpHeaderListQueryNextItem(id, p), q = b->NpHeaderListQueryNextItem(id, q)) {
      EXPECT_NE(p, q);
      EXPECT_EQ(p->ObjQueryObjType(), q->ObjQueryObjType());
      EXPECT_EQ(std::string(static_cast<AVP*>(p)->AvpQueryAttr()),
                static_cast<AVP*>(q)->AvpQueryAttr());
    }
  }
}

TEST(NotePipe, RoundTripCarriesEveryFieldAndAnyListItem) {
  auto n = Sample();
  auto back = New<NOTE>();
  const Bytes form = testutil::PipeForm(n.get());
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  Bytes copy = form;
  (void)pipe->PipeMemSetReadBuffer(copy.data(), static_cast<ULONG>(copy.size()));
  ULONG mode = 0;
  ASSERT_RC(0, back->ObjReadFromPipe(pipe.get(), &mode));
  ExpectSameNote(n.get(), back.get());
  EXPECT_EQ(testutil::ToHex(form), testutil::ToHex(testutil::PipeForm(back.get())));
}

// The note's fields follow the part header's in their order.
TEST(NotePipe, FieldsFollowTheHeaderPartInOrder) {
  auto n = Sample();
  ObjPtr<PIPEMEM> p(ObjNew<PIPEMEM>());
  ULONG done = 0;
  ASSERT_RC(0, n->NPHEADER::ObjWriteToPipe(p.get(), 0));
  ASSERT_RC(0, p->PipeWriteULONG(0x02000031, &done));
  for (ULONG id = 1; id <= 7; ++id) {
    ASSERT_RC(0, n->NpHeaderListQueryList(id)->ObjWriteToPipe(p.get(), 0));
  }
  ASSERT_RC(0, p->PipeWriteUSHORT(7, &done));
  DATETIME a{}, b{};
  (void)n->NoteQueryDateTime(0x01, &a);
  (void)n->NoteQueryDateTime(0x04, &b);
  ASSERT_RC(0, p->PipeWriteDATETIME(&a, &done));
  ASSERT_RC(0, p->PipeWriteDATETIME(&b, &done));
  for (ULONG id = 6; id <= 11; ++id) ASSERT_RC(0, p->PipeWriteLString(n->NpHeaderQueryString(id)));
  void* block = nullptr;
  ULONG size = 0;
  (void)p->PipeMemGetWriteBuffer(&block, &size);
  MemPtr<BYTE> owned(static_cast<BYTE*>(block));
  EXPECT_EQ(testutil::ToHex(owned.get(), size), testutil::ToHex(testutil::PipeForm(n.get())));
}

TEST(NotePipe, AnotherModeLeavesTheNoteAsConstructed) {
  auto n = Sample();
  Bytes form = testutil::PipeForm(n.get(), 1);
  auto back = New<NOTE>();
  (void)back->NoteSetAddressFormat(3);
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  (void)pipe->PipeMemSetReadBuffer(form.data(), static_cast<ULONG>(form.size()));
  ULONG mode = 0;
  ASSERT_RC(0, back->ObjReadFromPipe(pipe.get(), &mode));
  EXPECT_EQ(1u, mode);
  EXPECT_EQ(0u, back->NoteQueryNoteFlags());
  EXPECT_EQ(3, back->NoteQueryAddressFormat());
  EXPECT_EQ(0u, back->NpHeaderListQueryItemCount(1));
  EXPECT_EQ(nullptr, back->NpHeaderQueryString(6));
  EXPECT_EQ("text", Str(back->NpHeaderQueryString(0)));
  EXPECT_EQ(pipe->_get_pEndReadBuffer(), pipe->_get_pNextRead());
}

TEST(NoteCopy, ACopyHasItsOwnListsAndStringsAndFeedsItsEntry) {
  auto n = Sample();
  ObjPtr<QLANY> any(n->ObjMemoryCopy(FALSE, nullptr));
  ASSERT_TRUE(ObjIsA(any.get(), NOTE::ClassObject()));
  auto* copy = static_cast<NOTE*>(any.get());
  ExpectSameNote(n.get(), copy);
  EXPECT_NE(n->NpHeaderQueryString(6), copy->NpHeaderQueryString(6));

  Stored s;
  ASSERT_EQ(s.note, n->ObjMemoryCopy(FALSE, s.note));
  EXPECT_EQ((std::vector<std::string>{"date 1 2020", "date 4 2021"}), s.entry->calls);
}

TEST(NoteUpdate, TakesTheSourceButKeepsFormatAndTheEntrysFlagBits) {
  Stored s;
  (void)s.note->NoteSetAddressFormat(2);
  s.entry->entryFlags = 0x0100000F;
  auto source = Sample();  // flags 0x02000031
  const std::string longText(300, 's');
  ASSERT_RC(0, source->NpHeaderSetString(8, longText.c_str()));
  LIST* list3 = source->NpHeaderListQueryList(3);
  const std::string string7 = Str(source->NpHeaderQueryString(7));
  const char* string8 = source->NpHeaderQueryString(8);
  EXPECT_RC(0, s.note->ObjUpdate(source.get()));
  EXPECT_EQ(0x0100000Fu, s.note->NoteQueryNoteFlags());
  EXPECT_EQ(2, s.note->NoteQueryAddressFormat());
  EXPECT_EQ(list3, s.note->NpHeaderListQueryList(3));
  EXPECT_EQ(string7, Str(s.note->NpHeaderQueryString(7)));
  EXPECT_EQ(string8, s.note->NpHeaderQueryString(8));  // a long text changes hands as it is
  DATETIME d{};
  (void)s.note->NoteQueryDateTime(0x04, &d);
  EXPECT_EQ(2021, d.year);
  LogCapture quiet(6);
  EXPECT_EQ(nullptr, source->NpHeaderListQueryList(3));
  EXPECT_EQ(nullptr, source->NpHeaderQueryString(7));

  // Without an entry every bit comes from the source.
  auto loose = New<NOTE>();
  EXPECT_RC(0, loose->ObjUpdate(Sample().get()));
  EXPECT_EQ(0x02000031u, loose->NoteQueryNoteFlags());
  s.entry->entryFlags = 0xFFFFFFFF;
  auto high = New<NOTE>();
  (void)high->NoteSetNoteFlags(0x80000000);
  EXPECT_RC(0, s.note->ObjUpdate(high.get()));
  EXPECT_EQ(0x80000000u | 0x0300003Fu, s.note->NoteQueryNoteFlags());
}

TEST(NoteSensitivity, TagWordsMapToTheirValues) {
  M_NOTE* meta = NOTE::ClassObject();
  ASSERT_RC(0, meta->NoteParseSensitivityTag(
                   ":SENSITIVITY none=normal personal='own, mine' private=secret,,x, "
                   "confidential='top ,'."));
  AVPLIST* list = meta->NoteQuerySensitivityList();
  ASSERT_NE(nullptr, list);
  std::vector<std::string> got;
  for (LISTITEM* i = list->ListQueryFirstItem(); i != nullptr; i = list->ListQueryNextItem(i)) {
    auto* p = static_cast<AVPULONG*>(i);
    got.push_back(std::string("[") + p->AvpQueryAttr() +
                  "]=" + std::to_string(p->AvpUlongQueryValue()));
  }
  EXPECT_EQ((std::vector<std::string>{"[normal]=0", "[own]=256", "[mine]=256", "[secret]=512",
                                      "[]=512", "[x]=512", "[top ]=1024"}),
            got);
  EXPECT_RC(0, meta->NoteParseSensitivityTag(nullptr));
  EXPECT_EQ(nullptr, meta->NoteQuerySensitivityList());
}

// ---------------------------------------------------------------------------
// A note with its parts on a stream: the note's record, then each part's.

struct Engine {
  ObjPtr<MENGINE> engine{ObjNew<MENGINE>()};
  Engine() {
    (void)engine->MailEngineSetObjClass(OBJTYPE_NOTE, NOTE::ClassObject());
    (void)engine->MailEngineSetObjClass(OBJTYPE_NPDATA, NPDATA::ClassObject());
    pServerMailEngine = engine.get();
  }
  ~Engine() { pServerMailEngine = nullptr; }
};

Bytes NoteStream(NOTE* note) {
  std::vector<QLANY*> all{note};
  for (QLOBJ* c = note->ObjQueryFirstChild(); c != nullptr; c = note->ObjQueryNextChild(c)) {
    all.push_back(c);
  }
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  for (QLANY* obj : all) {
    EXPECT_RC(0, obj->ObjWriteTypeToPipe(pipe.get()));
    EXPECT_RC(0, obj->ObjWriteToPipe(pipe.get(), 0));
  }
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  MemPtr<BYTE> owned(static_cast<BYTE*>(block));
  return Bytes(owned.get(), owned.get() + size);
}

// Reads the note and the parts that follow it; only parts read whole are
// linked. *whole tells whether everything arrived.
ObjPtr<NOTE> ReadNoteStream(Bytes bytes, bool* whole) {
  const std::size_t total = bytes.size();
  testutil::RecordReader reader(std::move(bytes));
  auto first = reader.Next();
  *whole = first.status == ObjReadStatus::kOk;
  if (!ObjIsA(first.object.get(), NOTE::ClassObject())) {
    *whole = false;
    return nullptr;
  }
  ObjPtr<NOTE> note(static_cast<NOTE*>(first.object.release()));
  while (reader.Consumed() < total) {
    auto part = reader.Next();
    if (part.status != ObjReadStatus::kOk || !ObjIsA(part.object.get(), NPHEADER::ClassObject())) {
      *whole = false;
      break;
    }
    QLOBJ* child = static_cast<QLOBJ*>(part.object.release());
    EXPECT_RC(0, note->ObjAppendChild(1, &child));
  }
  return note;
}

TEST(NoteStream, PartsInMemoryAndInAFileComeBackInMemory) {
  Engine engine;
  testutil::TempDir dir;
  const std::string path = dir.File("body.bin");
  std::string fileBytes(40000, '\0');
  for (std::size_t i = 0; i < fileBytes.size(); ++i) fileBytes[i] = static_cast<char>(i * 7);
  ASSERT_RC(0, FileWriteMemoryToFile(path.c_str(), fileBytes.data(),
                                     static_cast<ULONG>(fileBytes.size()), TRUE));

  auto note = Sample();
  auto* inMemory = ObjNew<NPDATA>();
  const char kText[] = "Hello, world!\r\n";
  auto* buffer = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, sizeof kText));
  std::memcpy(buffer, kText, sizeof kText);
  (void)inMemory->NpDataSetData(sizeof kText - 1, buffer);
  auto* inFile = ObjNew<NPDATA>();
  (void)inFile->NpDataSetType("application");
  (void)inFile->NpDataSetSubType("octet-stream");
  (void)inFile->NpDataSetDataFormat(NPDATA_FORMAT_FILE);
  (void)inFile->NpDataSetData(0, MemStrDupMem(__FILE__, __LINE__, path.c_str()));
  QLOBJ* parts[] = {inMemory, inFile};
  ASSERT_RC(0, note->ObjAppendChild(2, parts));

  bool whole = false;
  auto back = ReadNoteStream(NoteStream(note.get()), &whole);
  ASSERT_TRUE(whole);
  ExpectSameNote(note.get(), back.get());
  ASSERT_EQ(2u, back->ObjQueryChildCount());
  auto* p1 = static_cast<NPDATA*>(back->ObjQueryFirstChild());
  auto* p2 = static_cast<NPDATA*>(back->ObjQueryNextChild(p1));
  for (NPDATA* p : {p1, p2}) {
    EXPECT_EQ(NPDATA_FORMAT_MEMORY, p->NpDataQueryDataFormat());
    EXPECT_EQ(back.get(), p->ObjQueryParent());
  }
  ULONG size = 0;
  void* data = nullptr;
  (void)p1->NpDataQueryData(&size, &data);
  EXPECT_EQ(std::string(kText), std::string(static_cast<char*>(data), size));
  (void)p2->NpDataQueryData(&size, &data);
  EXPECT_EQ(fileBytes, std::string(static_cast<char*>(data), size));
  EXPECT_EQ("octet-stream", Str(p2->NpDataQuerySubType()));
  // What came back writes the same stream again, now all in memory.
  EXPECT_EQ(testutil::ToHex(NoteStream(note.get())), testutil::ToHex(NoteStream(back.get())));
}

// Every allocation of the read may fail: whatever came back is a consistent
// tree, and nothing outlives it.
TEST(NoteStream, AnAllocationFailureAnywhereLeavesNoLeakAndNoHalfLinkedPart) {
  Engine engine;
  auto note = Sample();
  // Texts too long to lie inside their objects: their copies are
  // allocations that may fail too.
  const std::string longText(120, 'x');
  ASSERT_RC(0, note->NpHeaderSetString(9, longText.c_str()));
  for (int i = 0; i < 2; ++i) {
    auto* part = ObjNew<NPDATA>();
    (void)part->NpHeaderListAppendItem(0, Pair("Content-Disposition", "inline"));
    (void)part->NpHeaderListAppendItem(0, Pair(longText.c_str(), longText.c_str()));
    ASSERT_RC(0, part->NpHeaderSetString(NPHEADER_STRING_COMMENT, longText.c_str()));
    auto* buffer = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, 6));
    std::memcpy(buffer, "part!", 6);
    (void)part->NpDataSetData(5, buffer);
    QLOBJ* child = part;
    ASSERT_RC(0, note->ObjAppendChild(1, &child));
  }
  const Bytes stream = NoteStream(note.get());
  bool whole = false;
  ULONG n = 1;
  for (; !whole; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 5000u);
    const ULONG live = ObjModelQueryLiveCount();
    {
      LogCapture quiet(6);
      MemTestFailAfter(n);
      auto back = ReadNoteStream(stream, &whole);
      MemTestFailAfter(0);
      if (back) {
        ULONG linked = 0;
        for (QLOBJ* c = back->ObjQueryFirstChild(); c != nullptr; c = back->ObjQueryNextChild(c)) {
          EXPECT_EQ(back.get(), c->ObjQueryParent());
          ++linked;
        }
        EXPECT_EQ(linked, back->ObjQueryChildCount());
        if (whole) {
          EXPECT_EQ(2u, linked);
        }
      }
    }
    EXPECT_EQ(live, ObjModelQueryLiveCount());
  }
  EXPECT_GT(n, 10u);  // the read allocates at many points; each one failed once
}

}  // namespace
