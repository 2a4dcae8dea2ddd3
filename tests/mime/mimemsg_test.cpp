// QLBASE - base library of the Quillon mail system.
#include "qlbase/mime/mimemsg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qlbase/core/mem.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/notes/qladdr.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/util/datetime.h"
#include "describe.h"
#include "testutil/testutil.h"

namespace {

using mimetest::Describe;
using mimetest::Printable;
using testutil::LogCapture;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QLBASE_MIME_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}


struct Imported {
  ObjPtr<NOTE> note;
  MIMEIMPORTINFO info{};
};

Imported Import(const std::string& bytes) {
  Imported r;
  NOTE* note = nullptr;
  EXPECT_RC(0, MimeImportMessage(bytes.data(), bytes.size(), &note, &r.info));
  r.note.reset(note);
  return r;
}

std::string Export(NOTE* note) {
  char* text = nullptr;
  std::size_t size = 0;
  EXPECT_RC(0, MimeExportNote(note, &text, &size));
  MemPtr<char> owned(text);
  return text != nullptr ? std::string(text, size) : std::string();
}

// The code page of the tests' processes is 850: the decoded names and
// subjects below are in 850 (0x82 is e acute, 0x85 a grave, 0x8A e grave,
// 0x94 o umlaut).
TEST(MimeImport, FieldsOfEachMessage) {
  struct Case {
    const char* file;
    const char* expected;  // lines that Describe must hold, in order
  } cases[] = {
      {"plain.eml",
       "list 1: Joe Bloggs | joe | example.com\n"
       "list 2: Ann | ann | example.org\n"
       "list 2: (null) | bob | example.net\n"
       "list 3: (null) | carol | example.com\n"
       "string 6: Lunch\n"
       "string 9: plain.1@example.com\n"
       "date 3: 2003-07-01 10:52:37 zone -120\n"
       "date 12: 2003-07-01 10:52:37 zone -120\n"
       "header X-Mailer: test\n"
       "part text/plain id=(null) comment=(null) encoding=7bit\n"
       "  part text/plain id=(null) comment=(null) encoding=7bit\n"
       "    27 bytes: Shall we meet at noon?\\x0AJoe\\x0A\n"},
      {"encoded.eml",
       "list 1: Andr\\x82 Pirard | pirard | example.be\n"
       "list 2: K\\x94nig | koenig | example.de\n"
       "list 2: Last, First | lf | example.com\n"
       "string 6: Caf\\x82 au lait, tr\\x8As bon\n"
       "string 9: enc.1@example.be\n"
       "date 3: 2003-07-04 09:30:00 zone 0\n"},
      {"nested.eml",
       "list 1: Joe | joe | example.com\n"
       "list 2: (null) | ann | example.org\n"
       "list 4: (null) | secret | example.net\n"
       "list 5: Joe Desk | desk | example.com\n"
       "string 6: Report and pictures\n"
       "string 7: <alt.1@example.org>\n"
       "string 8: <plain.1@example.com> <alt.1@example.org>\n"
       "string 9: nested.1@example.com\n"
       "header Content-Type: multipart/mixed; boundary=outer\n"
       "part multipart/mixed id=(null) comment=(null) encoding=7bit\n"
       "  part multipart/alternative id=(null) comment=(null) encoding=7bit\n"
       "    Content-Type: multipart/alternative; boundary=inner\n"
       "    part text/plain id=(null) comment=(null) encoding=7bit\n"
       "      23 bytes: The report is attached.\n"
       "    part text/enriched id=(null) comment=(null) encoding=7bit\n"
       "  part application/octet-stream id=data@example.com comment=Every byte value "
       "encoding=base64\n"
       "    Content-Type: application/octet-stream; name=data.bin\n"
       "    Content-Disposition: attachment; filename=data.bin\n"
       "    1024 bytes: \\x00\\x01\\x02\\x03"},
      {"forwarded.eml",
       "part multipart/mixed id=(null) comment=(null) encoding=7bit\n"
       "  part text/plain id=(null) comment=(null) encoding=7bit\n"
       "    10 bytes: See below.\n"
       "  part message/rfc822 id=(null) comment=(null) encoding=(null)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Imported m = Import(Fixture(c.file));
    ASSERT_TRUE(m.note);
    const std::string got = Describe(m.note.get());
    // Each expected line, in order.
    std::istringstream lines(c.expected);
    std::size_t at = 0;
    for (std::string line; std::getline(lines, line);) {
      const std::size_t found = got.find(line, at);
      EXPECT_NE(std::string::npos, found) << "missing: " << line << "\nin:\n" << got;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(0U, m.info.ulDamage) << got;
  }
}

// A parameter whose name is no token (GMime's writer never ends on one) is
// dropped and counted as damage, and the note goes out and comes back.
TEST(MimeImport, AParameterNameThatIsNoneIsDropped) {
  const std::string message =
      "From: joe@example.com\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary\xff\xff\xff\xff=\"x\"; boundary=\"b\"\n\n"
      "--b\nContent-Type: text/plain; charset=us-ascii; \xfe\xfe=1\n\nbody\n--b--\n";
  LogCapture log;
  const Imported m = Import(message);
  ASSERT_TRUE(m.note);
  EXPECT_LE(1U, m.info.ulDamage);
  EXPECT_TRUE(log.Contains(4, "a parameter name that is none")) << log.Last();
  const std::string out = Export(m.note.get());
  EXPECT_EQ(std::string::npos, out.find('\xff'));
  const Imported back = Import(out);
  ASSERT_TRUE(back.note);
  EXPECT_EQ(Describe(m.note.get()), Describe(back.note.get())) << out;
}

// The embedded message is kept whole: its own headers are in the part's bytes.
TEST(MimeImport, AForwardedMessageIsOnePart) {
  const Imported m = Import(Fixture("forwarded.eml"));
  ASSERT_TRUE(m.note);
  EXPECT_EQ(2U, m.info.ulParts);
  QLOBJ* second = m.note->ObjQueryNextChild(m.note->ObjQueryFirstChild());
  ASSERT_NE(nullptr, second);
  ULONG size = 0;
  void* data = nullptr;
  (void)static_cast<NPDATA*>(second)->NpDataQueryData(&size, &data);
  const std::string bytes(static_cast<const char*>(data), size);
  EXPECT_NE(std::string::npos, bytes.find("Subject: Lunch")) << bytes;
  EXPECT_NE(std::string::npos, bytes.find("Shall we meet at noon?")) << bytes;
  EXPECT_EQ(nullptr, second->ObjQueryFirstChild());
}

// A text keeps the bytes of its own charset, named in its Content-Type.
TEST(MimeImport, TextsKeepTheirCharset) {
  struct Case {
    const char* file;
    const char* type;
    const char* bytes;
  } cases[] = {
      {"encoded.eml", "text/plain; charset=iso-8859-1", "Voil\xe0 le caf\xe9.\n"},
      {"eightbit.eml", "text/plain; charset=x-unknown-set", "Voil\xe0 \xff\xfe bytes.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Imported m = Import(Fixture(c.file));
    ASSERT_TRUE(m.note);
    auto* part = static_cast<NPDATA*>(m.note->ObjQueryFirstChild());
    ASSERT_NE(nullptr, part);
    auto* pair = static_cast<AVPSTR*>(part->NpHeaderListQueryFirstItem(0));
    ASSERT_NE(nullptr, pair);
    EXPECT_STREQ("Content-Type", pair->AvpQueryAttr());
    EXPECT_STREQ(c.type, pair->AvpStrQueryValue());
    EXPECT_STREQ("8bit", part->NpHeaderQueryString(NPHEADER_STRING_ENCODING));
    ULONG size = 0;
    void* data = nullptr;
    (void)part->NpDataQueryData(&size, &data);
    EXPECT_EQ(std::string(c.bytes), std::string(static_cast<const char*>(data), size));
  }
}

TEST(MimeImport, FoldedHeadersAreUnfolded) {
  const Imported m = Import(Fixture("folded.eml"));
  ASSERT_TRUE(m.note);
  const std::string got = Describe(m.note.get());
  EXPECT_NE(std::string::npos, got.find("list 1: Joe Bloggs | joe | example.com\n")) << got;
  EXPECT_NE(std::string::npos, got.find("list 2: (null) | bob | example.net\n")) << got;
  EXPECT_NE(std::string::npos, got.find("string 6: A subject that goes on over two lines\n"))
      << got;
  EXPECT_NE(std::string::npos, got.find("date 3: 2003-07-05 10:00:00 zone 0\n")) << got;
  EXPECT_NE(std::string::npos, got.find("header X-Long: one  two\n")) << got;
}

// Damage is imported as far as it goes, logged, and counted; nothing is
// dropped.
TEST(MimeImport, DamagedMessagesAreImportedAsFarAsTheyGo) {
  {
    LogCapture log;
    const Imported m = Import(Fixture("brokenboundary.eml"));
    ASSERT_TRUE(m.note);
    EXPECT_EQ(2U, m.info.ulParts);
    EXPECT_LE(1U, m.info.ulDamage);
    const std::string bytes = Fixture("brokenboundary.eml");
    EXPECT_EQ(static_cast<long long>(bytes.size()), m.info.llFirstDamage);
    EXPECT_TRUE(log.Contains(4, "MimeImportMessage: damaged message, a message cut short at byte " +
                                    std::to_string(bytes.size())))
        << log.Last();
    const std::string got = Describe(m.note.get());
    EXPECT_NE(std::string::npos, got.find("the closing boundary never comes")) << got;
  }
  {
    LogCapture log;
    const std::string bytes = Fixture("noheaders.eml");
    const Imported m = Import(bytes);
    ASSERT_TRUE(m.note);
    EXPECT_EQ(1U, m.info.ulParts);
    EXPECT_EQ(bytes.size(), m.info.ulBytes);
    EXPECT_LE(1U, m.info.ulDamage);
    EXPECT_TRUE(log.Contains(4, "MimeImportMessage: damaged message")) << log.Last();
  }
}

TEST(MimeImport, AMessageWithoutDateGetsTheTimeOfTheImport) {
  DATETIME before{};
  ASSERT_RC(0, DateTimeQueryCurrentDateTime(&before));
  const Imported m = Import(Fixture("nodate.eml"));
  ASSERT_TRUE(m.note);
  DATETIME first{};
  ASSERT_RC(0, m.note->NoteQueryDateTime(NOTE_DATETIME_FIRST, &first));
  EXPECT_EQ(before.year, first.year);
  EXPECT_EQ(0, first.hundredths);
}

TEST(MimeImport, BadArgumentsAreRefused) {
  LogCapture log;
  NOTE* note = reinterpret_cast<NOTE*>(1);
  EXPECT_RC(MIME_ERR_PARAMETER, MimeImportMessage(nullptr, 10, &note, nullptr));
  EXPECT_EQ(nullptr, note);
  EXPECT_RC(MIME_ERR_PARAMETER, MimeImportMessage("x", 1, nullptr, nullptr));
  EXPECT_TRUE(log.Contains(5, "MimeImportMessage: no bytes or no place for the note"));
  char* text = nullptr;
  EXPECT_RC(MIME_ERR_PARAMETER, MimeExportNote(nullptr, &text, nullptr));
  EXPECT_TRUE(log.Contains(5, "MimeExportNote: no note or no place for the text"));
}

// Import, export, import: the same note, field by field and byte for byte.
TEST(MimeRoundTrip, EveryFixtureComesBackAsTheSameNote) {
  for (const char* file :
       {"plain.eml", "alternative.eml", "nested.eml", "encoded.eml", "eightbit.eml", "folded.eml",
        "nodate.eml", "brokenboundary.eml", "fromline.eml", "forwarded.eml", "noheaders.eml"}) {
    SCOPED_TRACE(file);
    LogCapture quiet;
    const Imported first = Import(Fixture(file));
    ASSERT_TRUE(first.note);
    const std::string message = Export(first.note.get());
    ASSERT_FALSE(message.empty());
    const Imported second = Import(message);
    ASSERT_TRUE(second.note);
    EXPECT_EQ(Describe(first.note.get()), Describe(second.note.get())) << message;
    EXPECT_EQ(0U, second.info.ulDamage) << message;
  }
}

TEST(MimeExport, NonAsciiTextsBecomeEncodedWordsAndPartsGetAFittingEncoding) {
  const Imported m = Import(Fixture("encoded.eml"));
  ASSERT_TRUE(m.note);
  const std::string message = Export(m.note.get());
  EXPECT_NE(std::string::npos, message.find("Subject: =?")) << message;
  EXPECT_NE(std::string::npos, message.find("Date: Fri, 04 Jul 2003 09:30:00")) << message;
  for (unsigned char c : message.substr(0, message.find("\n\n"))) {
    ASSERT_LT(c, 0x80) << "8-bit byte in the headers:\n" << message;
  }
  // A part that asked for 7bit but holds 8-bit bytes goes out in an encoding
  // that carries them.
  auto* part = static_cast<NPDATA*>(m.note->ObjQueryFirstChild());
  ASSERT_NE(nullptr, part);
  ASSERT_RC(0, part->NpHeaderSetString(NPHEADER_STRING_ENCODING, "7bit"));
  const std::string again = Export(m.note.get());
  EXPECT_EQ(std::string::npos, again.find("Content-Transfer-Encoding: 7bit")) << again;
  EXPECT_NE(std::string::npos, again.find("Content-Transfer-Encoding: quoted-printable")) << again;
}

// A part held in a file goes out with the file's bytes, read through the
// part's own storage operations.
TEST(MimeExport, APartHeldInAFile) {
  const Imported m = Import(Fixture("plain.eml"));
  ASSERT_TRUE(m.note);
  auto* part = static_cast<NPDATA*>(m.note->ObjQueryFirstChild());
  ASSERT_NE(nullptr, part);
  ASSERT_RC(0, part->NpDataSaveDataToTempFile());
  ASSERT_EQ(NPDATA_FORMAT_FILE, part->NpDataQueryDataFormat());
  // A plain part leaves its file behind when it goes.
  const std::string file = static_cast<const char*>(part->_get_pData());
  const Imported back = Import(Export(m.note.get()));
  (void)std::remove(file.c_str());
  ASSERT_TRUE(back.note);
  EXPECT_NE(std::string::npos, Describe(back.note.get()).find("27 bytes: Shall we meet at noon?"))
      << Describe(back.note.get());
}

// A part whose own lines start with its multipart's delimiter would end
// there on reading; the export writes a boundary of its own instead, both
// where it writes the entities itself and where GMime's objects do (a kept
// message). The damaged form was found by fuzzing: a header cut at a NUL
// byte took an inner multipart's boundary away.
TEST(MimeExport, APartHoldingItsDelimiterGetsANewBoundary) {
  for (const char* fixture : {"nested.eml", "forwarded.eml"}) {
    SCOPED_TRACE(fixture);
    const Imported m = Import(Fixture(fixture));
    ASSERT_TRUE(m.note);
    QLOBJ* leaf = m.note->ObjQueryFirstChild();
    while (leaf != nullptr && leaf->ObjQueryFirstChild() != nullptr) leaf = leaf->ObjQueryFirstChild();
    ASSERT_TRUE(ObjIsA(leaf, NPDATA::ClassObject()));
    auto* first = static_cast<NPDATA*>(leaf);
    const std::string exported = Export(m.note.get());
    const std::size_t at = exported.find("boundary=");
    ASSERT_NE(std::string::npos, at) << exported;
    std::string kept = exported.substr(at + 9, exported.find_first_of(";\n", at) - at - 9);
    if (!kept.empty() && kept.front() == '"') kept = kept.substr(1, kept.size() - 2);
    const std::string body = "one\n--" + kept + "\ntwo\n";
    char* block = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(body.size() + 1)));
    ASSERT_NE(nullptr, block);
    std::memcpy(block, body.c_str(), body.size() + 1);
    ASSERT_RC(0, first->NpDataSetData(static_cast<ULONG>(body.size()), block));
    const std::string again = Export(m.note.get());
    const Imported back = Import(again);
    ASSERT_TRUE(back.note);
    EXPECT_EQ(m.info.ulParts, back.info.ulParts) << again;
    EXPECT_NE(std::string::npos, Describe(back.note.get()).find(Printable(body.data(), body.size()))) << again;
  }
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A 10 MiB attachment of every byte value comes back byte for byte. On the
// way in it is held in a temporary file, which goes with its note; a note
// whose part is held so goes out and comes back the same.
TEST(MimeRoundTrip, ALargeBinaryAttachment) {
  std::string bytes(10u << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7) ^ (i >> 11));
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  ASSERT_TRUE(note);
  ASSERT_RC(0, note->NpHeaderSetString(NPHEADER_STRING_TYPE, "multipart"));
  ASSERT_RC(0, note->NpHeaderSetString(NPHEADER_STRING_SUBTYPE, "mixed"));
  QLOBJ* child = ObjNew<NPDATA>();
  ASSERT_RC(0, note->ObjAppendChild(1, &child));
  auto* part = static_cast<NPDATA*>(child);
  ASSERT_RC(0, part->NpHeaderSetString(NPHEADER_STRING_TYPE, "application"));
  ASSERT_RC(0, part->NpHeaderSetString(NPHEADER_STRING_SUBTYPE, "octet-stream"));
  auto* block = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(bytes.size() + 1)));
  ASSERT_NE(nullptr, block);
  std::memcpy(block, bytes.data(), bytes.size());
  block[bytes.size()] = '\0';
  ASSERT_RC(0, part->NpDataSetData(static_cast<ULONG>(bytes.size()), block));
  const std::string message = Export(note.get());
  EXPECT_NE(std::string::npos, message.find("Content-Transfer-Encoding: base64")) << message.substr(0, 600);

  Imported back = Import(message);
  ASSERT_TRUE(back.note);
  auto* got = static_cast<NPDATA*>(back.note->ObjQueryFirstChild());
  ASSERT_NE(nullptr, got);
  ASSERT_EQ(NPDATA_FORMAT_FILE, got->NpDataQueryDataFormat());
  ULONG size = 0;
  void* name = nullptr;
  (void)got->NpDataQueryData(&size, &name);
  ASSERT_NE(nullptr, name);
  const std::string file = static_cast<const char*>(name);
  EXPECT_EQ(bytes.size(), size);
  struct stat st {};
  ASSERT_EQ(0, ::lstat(file.c_str(), &st)) << file;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600U, st.st_mode & 0777);
  const std::string held = mimetest::PartBytes(got);
  ASSERT_EQ(bytes.size(), held.size());
  EXPECT_TRUE(held == bytes);

  // Out of the file and in again: the same note, the same bytes.
  const Imported again = Import(Export(back.note.get()));
  ASSERT_TRUE(again.note);
  EXPECT_EQ(Describe(back.note.get()), Describe(again.note.get()));
  auto* third = static_cast<NPDATA*>(again.note->ObjQueryFirstChild());
  ASSERT_NE(nullptr, third);
  EXPECT_TRUE(mimetest::PartBytes(third) == bytes);

  back.note.reset();
  EXPECT_FALSE(Exists(file)) << file << " outlived its note";
}

std::string Base64(const std::string& bytes) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto at = [&](std::size_t k) {
      return k < bytes.size() ? static_cast<unsigned>(static_cast<unsigned char>(bytes[k])) : 0U;
    };
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    line += kB64[v >> 18 & 63];
    line += kB64[v >> 12 & 63];
    line += i + 1 < bytes.size() ? kB64[v >> 6 & 63] : '=';
    line += i + 2 < bytes.size() ? kB64[v & 63] : '=';
    if (line.size() == 76) {
      out += line + "\n";
      line.clear();
    }
  }
  return out + line + "\n";
}

std::string Repeat(const std::string& unit, std::size_t atLeast) {
  std::string out;
  while (out.size() < atLeast) out += unit;
  return out;
}

// CRLF becomes LF; a CR before anything else stays.
std::string LocalLineEnds(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += in[i];
  }
  return out;
}

std::string OnePart(const std::string& headers, const std::string& body) {
  return "From: joe@example.com\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
         "--b\n" + headers + "\n" + body + "\n--b--\n";
}

// A leaf up to the limit is held in memory, a larger one in a file of its
// own; either way the part holds the decoded bytes, and a part that named
// no encoding gets the one its bytes need, as in memory.
TEST(MimeImport, LargeLeavesAreHeldInFilesSmallOnesInMemory) {
  const std::size_t limit = MIME_PART_IN_MEMORY;
  std::string binary(limit + 1, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 13 + (i >> 9));
  // CR LF pairs, bare CRs, CR CR LF, and a CR at the very end, across
  // every chunk boundary a reader may use.
  const std::string crs = Repeat("ab\r\ncd\rx\r\r\nend\n", limit * 5 / 4) + "\r";
  const std::string lines = Repeat("A line of plain ASCII text.\n", limit + 100);
  const std::string oneLine = std::string(limit + 100, 'y') + "\n";
  const std::string nuls = Repeat(std::string("x\0\x80y\n", 5), limit + 100);
  const struct Case {
    const char* name;
    std::string message;
    std::string bytes;  // what the part must hold
    ULONG format;
    const char* encoding;
  } cases[] = {
      {"base64 of exactly the limit",
       OnePart("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n",
               Base64(binary.substr(0, limit))),
       binary.substr(0, limit), NPDATA_FORMAT_MEMORY, "base64"},
      {"base64 of one byte more",
       OnePart("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n",
               Base64(binary)),
       binary, NPDATA_FORMAT_FILE, "base64"},
      {"a text's line ends",
       OnePart("Content-Type: text/plain\nContent-Transfer-Encoding: base64\n", Base64(crs)),
       LocalLineEnds(crs), NPDATA_FORMAT_FILE, "base64"},
      {"no encoding named, short ASCII lines",
       OnePart("Content-Type: text/plain\n", lines), lines, NPDATA_FORMAT_FILE, "7bit"},
      {"no encoding named, a line too long",
       OnePart("Content-Type: text/plain\n", oneLine), oneLine, NPDATA_FORMAT_FILE,
       "quoted-printable"},
      {"no encoding named, NULs and 8-bit bytes",
       OnePart("Content-Type: application/octet-stream\n", nuls), nuls, NPDATA_FORMAT_FILE,
       "base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Imported m = Import(c.message);
    ASSERT_TRUE(m.note);
    auto* part = static_cast<NPDATA*>(m.note->ObjQueryFirstChild());
    ASSERT_NE(nullptr, part);
    EXPECT_EQ(c.format, part->NpDataQueryDataFormat());
    const std::string held = mimetest::PartBytes(part);
    EXPECT_EQ(c.bytes.size(), held.size());
    EXPECT_TRUE(c.bytes == held);
    EXPECT_STREQ(c.encoding, part->NpHeaderQueryString(NPHEADER_STRING_ENCODING));
    EXPECT_EQ(c.bytes.size(), m.info.ulBytes);
    EXPECT_EQ(0U, m.info.ulDamage);
  }
}

// An embedded message with a large attachment is kept whole in a file; read
// back, its attachment is the one sent.
TEST(MimeImport, ALargeForwardedMessageIsHeldInAFile) {
  std::string binary(2u << 20, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + (i >> 10));
  const std::string inner =
      OnePart("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n",
              Base64(binary));
  const Imported m = Import(OnePart("Content-Type: message/rfc822\n", inner));
  ASSERT_TRUE(m.note);
  auto* part = static_cast<NPDATA*>(m.note->ObjQueryFirstChild());
  ASSERT_NE(nullptr, part);
  EXPECT_STREQ("message", part->NpHeaderQueryString(NPHEADER_STRING_TYPE));
  EXPECT_EQ(NPDATA_FORMAT_FILE, part->NpDataQueryDataFormat());
  const Imported embedded = Import(mimetest::PartBytes(part));
  ASSERT_TRUE(embedded.note);
  auto* attachment = static_cast<NPDATA*>(embedded.note->ObjQueryFirstChild());
  ASSERT_NE(nullptr, attachment);
  EXPECT_TRUE(mimetest::PartBytes(attachment) == binary);
}

// The temporary directory of a test's choosing, for as long as it lives.
class ScopedTmp {
 public:
  explicit ScopedTmp(const std::string& dir) {
    if (const char* old = std::getenv("TMP"); old != nullptr) old_ = old, had_ = true;
    ::setenv("TMP", dir.c_str(), 1);
  }
  ~ScopedTmp() { had_ ? (void)::setenv("TMP", old_.c_str(), 1) : (void)::unsetenv("TMP"); }

 private:
  std::string old_;
  bool had_ = false;
};

const std::string& LargeMessage() {
  static const std::string message = [] {
    std::string bytes(MIME_PART_IN_MEMORY * 3 / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i ^ (i >> 8));
    return OnePart("Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n",
                   Base64(bytes));
  }();
  return message;
}

// The part's file is the part's: it goes when the data is replaced, stays
// when the part is handed its own name back, and a copy of the part is in
// memory and outlives it.
TEST(MimeData, ThePartsFileGoesWithItsData) {
  Imported m = Import(LargeMessage());
  ASSERT_TRUE(m.note);
  auto* part = static_cast<NPDATA*>(m.note->ObjQueryFirstChild());
  ASSERT_NE(nullptr, part);
  ASSERT_EQ(NPDATA_FORMAT_FILE, part->NpDataQueryDataFormat());
  ULONG size = 0;
  void* name = nullptr;
  (void)part->NpDataQueryData(&size, &name);
  const std::string file = static_cast<const char*>(name);
  const std::string bytes = mimetest::PartBytes(part);

  ASSERT_RC(0, part->NpDataSetData(size, name));  // its own name: the file stays
  EXPECT_TRUE(Exists(file));
  ObjPtr<NPDATA> copy(static_cast<NPDATA*>(part->ObjMemoryCopy(TRUE, nullptr)));
  ASSERT_TRUE(copy);
  EXPECT_EQ(NPDATA_FORMAT_MEMORY, copy->NpDataQueryDataFormat());

  auto* block = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, 4));
  std::memcpy(block, "new", 4);
  ASSERT_RC(0, part->NpDataSetDataFormat(NPDATA_FORMAT_MEMORY));
  ASSERT_RC(0, part->NpDataSetData(3, block));
  EXPECT_FALSE(Exists(file)) << file;
  EXPECT_EQ("new", mimetest::PartBytes(part));
  m.note.reset();
  EXPECT_TRUE(mimetest::PartBytes(copy.get()) == bytes);
}

// Without a temporary directory that takes files, a large part costs
// memory, not the part: it is held in memory, and that is logged.
TEST(MimeData, WithoutATemporaryDirectoryALargePartStaysInMemory) {
  testutil::TempDir dir;
  ScopedTmp tmp(dir.File("missing"));
  LogCapture log;
  const Imported m = Import(LargeMessage());
  ASSERT_TRUE(m.note);
  auto* part = static_cast<NPDATA*>(m.note->ObjQueryFirstChild());
  ASSERT_NE(nullptr, part);
  EXPECT_EQ(NPDATA_FORMAT_MEMORY, part->NpDataQueryDataFormat());
  EXPECT_EQ(MIME_PART_IN_MEMORY * 3 / 2, mimetest::PartBytes(part).size());
  EXPECT_TRUE(log.Contains(5, "MimeDataMakeTempFile: no temporary file could be created"))
      << log.Last();
  EXPECT_TRUE(log.Contains(4, "it is held in memory")) << log.Last();
}

// A message in a file is read from the file as from memory.
TEST(MimeImport, AFileIsReadAsItsBytesAre) {
  for (const char* file : {"plain.eml", "nested.eml", "brokenboundary.eml", "noheaders.eml"}) {
    SCOPED_TRACE(file);
    LogCapture quiet;
    const Imported bytes = Import(Fixture(file));
    NOTE* note = nullptr;
    MIMEIMPORTINFO info{};
    ASSERT_RC(0, MimeImportFile((std::string(QLBASE_MIME_FIXTURES) + "/" + file).c_str(), &note,
                                &info));
    ObjPtr<NOTE> fromFile(note);
    EXPECT_EQ(Describe(bytes.note.get()), Describe(fromFile.get()));
    EXPECT_EQ(bytes.info.ulDamage, info.ulDamage);
    EXPECT_EQ(bytes.info.llFirstDamage, info.llFirstDamage);
  }
  LogCapture log;
  NOTE* note = reinterpret_cast<NOTE*>(1);
  EXPECT_RC(MIME_ERR_READ, MimeImportFile("/nonexistent/message.eml", &note, nullptr));
  EXPECT_EQ(nullptr, note);
  EXPECT_TRUE(log.Contains(5, "MimeImportFile: '/nonexistent/message.eml' cannot be read"));
}

// What a note is written as, pinned byte for byte: the headers in their
// order with encoded words and quoting, the parts with their boundaries and
// transfer encodings, the line ends between them.
TEST(MimeExport, WritesTheBytesOfAStandardMessage) {
  const struct {
    const char* file;
    const char* expected;
  } kCases[] = {
      {"alternative.eml",
       "Date: Wed, 02 Jul 2003 08:00:00 +0000\n"
       "From: Ann <ann@example.org>\n"
       "Subject: Both ways\n"
       "To: joe@example.com\n"
       "Message-Id: <alt.1@example.org>\n"
       "MIME-Version: 1.0\n"
       "Content-Type: multipart/alternative; boundary=b1\n"
       "\n"
       "--b1\n"
       "Content-Type: text/plain; charset=us-ascii\n"
       "Content-Transfer-Encoding: 7bit\n"
       "\n"
       "Plain words.\n"
       "--b1\n"
       "Content-Type: text/html; charset=utf-8\n"
       "Content-Transfer-Encoding: quoted-printable\n"
       "\n"
       "<p>Caf=C3=A9 words.</p>\n"
       "--b1--\n"},
      {"encoded.eml",
       "Date: Fri, 04 Jul 2003 09:30:00 +0000\n"
       "From: =?UTF-8?b?QW5kcsOp?= Pirard <pirard@example.be>\n"
       "Subject: =?UTF-8?B?Q2Fmw6kgYXUgbGFpdCwgdHLDqHM=?= bon\n"
       "To: =?UTF-8?b?S8O2bmln?= <koenig@example.de>, \"Last, First\" <lf@example.com>\n"
       "Message-Id: <enc.1@example.be>\n"
       "MIME-Version: 1.0\n"
       "Content-Type: text/plain; charset=iso-8859-1\n"
       "Content-Transfer-Encoding: 8bit\n"
       "\n"
       "Voil\xE0 le caf\xE9.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const Imported m = Import(Fixture(c.file));
    ASSERT_TRUE(m.note);
    EXPECT_EQ(c.expected, Export(m.note.get()));
  }
}

// Notes written one after the other each write their own addresses only,
// with or without a display name.
TEST(MimeExport, EachNoteWritesOnlyItsOwnAddresses) {
  auto make = [](std::vector<std::vector<const char*>> lists) {
    ObjPtr<NOTE> note(ObjNew<NOTE>());
    ULONG list = 1;
    for (const auto& addresses : lists) {
      for (std::size_t i = 0; i < addresses.size(); i += 3) {
        QLADDR* a = QLADDR::ClassObject()->AddressCreate(nullptr, addresses[i], addresses[i + 1],
                                                         addresses[i + 2]);
        EXPECT_NE(nullptr, a);
        EXPECT_RC(0, note->NpHeaderListAppendItem(list, a));
      }
      ++list;
    }
    return note;
  };
  ObjPtr<NOTE> named = make({{"Ann Example", "ann", "example.org"},
                             {"Bob", "bob", "example.net", "Carol", "carol", "example.com"}});
  ObjPtr<NOTE> bare = make({{nullptr, "dave", "example.org"}, {nullptr, "erin", "example.net"}});
  const std::string first = Export(named.get());
  EXPECT_NE(std::string::npos, first.find("From: Ann Example <ann@example.org>\n")) << first;
  EXPECT_NE(std::string::npos, first.find("To: Bob <bob@example.net>, Carol <carol@example.com>\n"))
      << first;
  const std::string second = Export(bare.get());
  EXPECT_NE(std::string::npos, second.find("From: dave@example.org\n")) << second;
  EXPECT_NE(std::string::npos, second.find("To: erin@example.net\n")) << second;
  EXPECT_EQ(std::string::npos, second.find("example.com")) << second;
  EXPECT_EQ(first, Export(named.get()));
}

// Threads exporting at once each get the bytes one thread alone writes.
TEST(MimeExport, ThreadsExportingAtOnceWriteTheSameBytes) {
  const std::vector<std::string> files = {"plain.eml", "alternative.eml", "nested.eml",
                                          "encoded.eml", "forwarded.eml"};
  std::vector<std::string> expected;
  for (const std::string& f : files) {
    const Imported m = Import(Fixture(f));
    ASSERT_TRUE(m.note);
    expected.push_back(Export(m.note.get()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<ObjPtr<NOTE>> notes;
      for (const std::string& f : files) {
        const std::string bytes = Fixture(f);
        NOTE* note = nullptr;
        if (MimeImportMessage(bytes.data(), bytes.size(), &note, nullptr) != 0) ++wrong;
        notes.emplace_back(note);
      }
      for (int round = 0; round < 25; ++round) {
        for (std::size_t i = 0; i < notes.size(); ++i) {
          char* text = nullptr;
          std::size_t size = 0;
          if (!notes[i] || MimeExportNote(notes[i].get(), &text, &size) != 0 ||
              std::string(text, size) != expected[i]) {
            ++wrong;
          }
          MemFreeMem(__FILE__, __LINE__, text);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

// A nested note laid out as a folder file keeps it, flat below the note,
// comes back in its shape.
TEST(MimeRecords, ANestedNoteFlattenedAndNestedAgainKeepsItsShape) {
  const Imported m = Import(Fixture("nested.eml"));
  ASSERT_TRUE(m.note);
  const std::string before = Describe(m.note.get());
  std::vector<QLANY*> records;
  ASSERT_RC(0, MimeNoteToRecords(m.note.get(), &records));
  // note, alternative (text, enriched), octet-stream, gif
  ASSERT_EQ(6U, records.size());
  EXPECT_EQ(m.note.get(), records[0]);
  EXPECT_EQ(nullptr, m.note->ObjQueryFirstChild());
  // As the store files them: every part below the note, in order.
  for (std::size_t i = 1; i < records.size(); ++i) {
    QLOBJ* part = static_cast<QLOBJ*>(records[i]);
    ASSERT_RC(0, m.note->ObjAppendChild(1, &part));
  }
  ASSERT_RC(0, MimeNoteNestParts(m.note.get()));
  EXPECT_EQ(before, Describe(m.note.get()));
  for (QLOBJ* c = m.note->ObjQueryFirstChild(); c != nullptr; c = m.note->ObjQueryNextChild(c)) {
    EXPECT_EQ(nullptr, c->ObjFindExtInfoItem(MIME_PART_OF));
  }
}

// A mark that points at the part itself or after it is no place: the part
// stays below the note.
TEST(MimeRecords, AMarkPointingForwardIsIgnored) {
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  QLOBJ* a = ObjNew<NPDATA>();
  QLOBJ* b = ObjNew<NPDATA>();
  ASSERT_RC(0, note->ObjAppendChild(1, &a));
  ASSERT_RC(0, note->ObjAppendChild(1, &b));
  const BYTE self[4] = {1, 0, 0, 0};
  const BYTE later[4] = {2, 0, 0, 0};
  ASSERT_NE(nullptr, a->ObjAddExtInfoItem(MIME_PART_OF, 4, self));
  ASSERT_NE(nullptr, b->ObjAddExtInfoItem(MIME_PART_OF, 4, later));
  ASSERT_RC(0, MimeNoteNestParts(note.get()));
  EXPECT_EQ(2U, note->ObjQueryChildCount());
  EXPECT_EQ(nullptr, a->ObjQueryFirstChild());
}

}  // namespace
