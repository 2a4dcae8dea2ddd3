// QLBASE - base library of the Quillon mail system.
#include "qlbase/mail/mimetype.h"

#include <gtest/gtest.h>

#include <string>

#include "qlbase/core/mem.h"
#include "testutil/testutil.h"

namespace {

using testutil::LogCapture;

// Takes ownership of the text a lookup returns, so the tests can call the lookups inside an
// expectation without leaking. The std::string result is copied before owned frees the text. A
// null result becomes "(no text)", which shows up as an ordinary mismatch instead of building a
// std::string from null.
std::string Take(char* text) {
  const MemPtr<char> owned(text);
  return owned ? owned.get() : "(no text)";
}

// One input pair with the answers expected from the four forward lookups. Both type and subtype
// may be null, so code that prints a row has to guard against that.
struct Row {
  const char* type;
  const char* subtype;
  USHORT code;
  const char* local;
  const char* transfer;
  const char* ext;
};

// The forward table, one row per listed subtype, a row for another
// subtype of each type, and rows that show the case rules.
constexpr Row kForward[] = {
    {"text", "plain", 0x2100, "7bit", "7bit", "TXT"},
    {"TEXT", "PLAIN", 0x2100, "7bit", "7bit", "TXT"},
    {"text", "enriched", 0x2200, "7bit", "quoted-printable", "TXT"},
    {"text", "richtext", 0x2200, "7bit", "quoted-printable", "TXT"},
    {"text", "x-header", 0x2300, "7bit", "7bit", "TXT"},
    {"text", "html", 0x0F00, "7bit", "7bit", "TXT"},
    {"image", "x-os2-bmp", 0x5400, "binary", "base64", "BMP"},
    {"image", "bmp", 0x5400, "binary", "base64", "BMP"},
    {"IMAGE", "GIF", 0x5300, "binary", "base64", "GIF"},
    {"image", "jpeg", 0x0F00, "binary", "base64", "IMG"},
    {"audio", "basic", 0x6100, "binary", "base64", "AUD"},
    {"audio", "MIDI", 0x6200, "binary", "base64", "MID"},
    {"audio", "x-midi", 0x6200, "binary", "base64", "MID"},
    {"audio", "WAVE", 0x6300, "binary", "base64", "WAV"},
    {"audio", "x-pcm", 0x6400, "binary", "base64", "PCM"},
    {"audio", "mp3", 0x0F00, "binary", "base64", "BIN"},
    {"video", "X-AVS", 0x7200, "binary", "base64", "AVS"},
    {"video", "X-QLB", 0x7300, "binary", "base64", "AVI"},
    {"video", "x-avi", 0x7300, "binary", "base64", "AVI"},
    {"video", "mpeg", 0x7100, "binary", "base64", "MPG"},
    {"video", "quicktime", 0x0F00, "binary", "base64", "BIN"},
    {"message", "rfc822", 0x4100, "7bit", "7bit", "TXT"},
    {"message", "external-body", 0x4300, "7bit", "7bit", "EXT"},
    {"message", "partial", 0x0F00, "7bit", "7bit", "TXT"},
    {"application", "octet-stream", 0x8100, "binary", "base64", "BIN"},
    {"application", "postscript", 0x8300, "7bit", "quoted-printable", "PS"},
    {"application", "zip", 0x0F00, "unknown", "base64", "BIN"},
    {"model", "vrml", 0xF000, "unknown", "7bit", "BIN"},
    {"textual", "plain", 0xF000, "unknown", "7bit", "BIN"},
    // Texts that are not there match nothing.
    {nullptr, "plain", 0xF000, "unknown", "7bit", "BIN"},
    {"text", nullptr, 0x0F00, "7bit", "7bit", "TXT"},
    {"application", nullptr, 0x0F00, "unknown", "base64", "BIN"},
};

// Runs the four lookups separately on each row, because they can disagree about what is known:
// application/zip has no local encoding but still gets base64 for transfer. A known type with an
// unlisted subtype gives 0x0F00, an unknown type 0xF000. "textual" falls in the second group,
// which shows that the whole word must match and not just its beginning.
TEST(MimeType, ForwardTable) {
  for (const Row& r : kForward) {
    // A std::string must not be built from a null pointer, so the rows without a type or subtype
    // need this substitute.
    SCOPED_TRACE(std::string(r.type ? r.type : "(null)") + "/" +
                 (r.subtype ? r.subtype : "(null)"));
    EXPECT_EQ(r.code, IndexTypeSubType2Code(r.type, r.subtype));
    // Take returns a std::string, so this and the next two checks compare characters and not
    // addresses.
    EXPECT_EQ(r.local, Take(IndexTypeSubType2LocalEncoding(r.type, r.subtype)));
    EXPECT_EQ(r.transfer, Take(IndexTypeSubType2TransferEncoding(r.type, r.subtype)));
    EXPECT_EQ(r.ext, Take(IndexTypeSubType2Ext(r.type, r.subtype)));
  }
}

// Pins how a code is split. 0x2101 still gives "text", but its subtype is unknown, so the family
// comes from the upper part while the low byte counts for the subtype. 0x80002100 reads as 0x2100,
// so bits above the low 16 are ignored. Some codes have names here although the forward lookup
// does not yield them: 0x5100 gives image/jpeg, but image/jpeg maps forward to 0x0F00.
TEST(MimeType, ReverseTable) {
  struct Case {
    // Wider than the USHORT in Row, so that a row can carry bits above the low 16.
    ULONG code;
    const char* type;
    const char* subtype;
    // FALSE is success. An unknown subtype in a known family still counts as success, as 0x5200
    // shows; TRUE means that the family itself is unknown.
    BOOL rc;
  };
  const Case cases[] = {
      {0x2100, "text", "plain", FALSE},
      {0x2200, "text", "enriched", FALSE},
      {0x2101, "text", "unknown", FALSE},
      {0x80002100, "text", "plain", FALSE},
      {0x2300, "text", "X-header", FALSE},
      {0x4100, "message", "rfc822", FALSE},
      {0x4200, "message", "partial", FALSE},
      {0x4300, "message", "external-body", FALSE},
      {0x5400, "image", "x-os2-bmp", FALSE},
      {0x5300, "image", "gif", FALSE},
      {0x5100, "image", "jpeg", FALSE},
      {0x5200, "image", "unknown", FALSE},
      {0x6100, "audio", "basic", FALSE},
      {0x6200, "audio", "x-midi", FALSE},
      {0x6300, "audio", "x-wave", FALSE},
      {0x6400, "audio", "x-pcm", FALSE},
      {0x7200, "video", "X-AVS", FALSE},
      {0x7300, "video", "X-AVI", FALSE},
      {0x7100, "video", "mpeg", FALSE},
      {0x8100, "application", "octet-stream", FALSE},
      {0x8300, "application", "postscript", FALSE},
      {0x8F00, "application", "unknown", FALSE},
      {0x0F00, "unknown", "unknown", TRUE},
      {0xF000, "unknown", "unknown", TRUE},
      {0x9100, "unknown", "unknown", TRUE},
      {0x1100, "unknown", "unknown", TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Both pointers start as null, so a call that leaves one unset fails the text comparison
    // below. The texts come back as const pointers and the test does not free them, unlike the
    // results that go through Take.
    const char* type = nullptr;
    const char* subtype = nullptr;
    EXPECT_EQ(c.rc, IndexCode2TypeSubType(c.code, &type, &subtype));
    // Checked for failing codes too: with rc TRUE both texts must still be set, to "unknown".
    EXPECT_STREQ(c.type, type);
    EXPECT_STREQ(c.subtype, subtype);
  }
}

// Goes from name to code, back to a name, and to a code again. The code has to survive, not the
// spelling: image/bmp gives 0x5400, which comes back as image/x-os2-bmp, and that gives 0x5400
// again.
TEST(MimeType, EveryForwardCodeGoesBackToTheFirstSubtypeOfItsRow) {
  for (const Row& r : kForward) {
    // These two codes stand for "not known" and have no way back: ReverseTable expects TRUE and
    // "unknown" for both.
    if (r.code == 0x0F00 || r.code == 0xF000) continue;
    const char* type = nullptr;
    const char* subtype = nullptr;
    // An assertion and not an expectation, because the next line uses both texts and a failed
    // lookup must not get that far.
    ASSERT_EQ(FALSE, IndexCode2TypeSubType(r.code, &type, &subtype));
    EXPECT_EQ(IndexTypeSubType2Code(type, subtype), r.code) << type << "/" << subtype;
  }
}

// The line each function writes for a listed subtype: the match as the
// code, the encodings and the extension name it, at its severity.
TEST(MimeType, EveryListedSubtypeIsNamedInTheLinesOfEachFunction) {
  // One expected log line without its function name; the loop puts the name in front, so the same
  // row layout serves all four functions.
  struct Line {
    ULONG severity;
    const char* text;
  };
  struct Case {
    const char* type;
    const char* subtype;
    // In these rows the encoding lines name just the type for image, audio, video and message,
    // where the subtype makes no difference. For application they name the subtype too, since
    // postscript and octet-stream get different encodings.
    Line code, local, transfer, ext;
  };
  // The lines show the table's spelling and not the caller's: richtext is logged as text/enriched,
  // BMP as X-OS2-BMP and PCM as X-PCM. X-header is the odd row: its code line has severity 4
  // although the subtype is matched, and its transfer line calls it unknown, while its local and
  // extension lines stay at 3.
  const Case cases[] = {
      {"text",
       "plain",
       {3, "text/plain part"},
       {3, "text; local encoding=7bit"},
       {3, "text/plain; transfer encoding=7bit"},
       {3, "text/plain; ext=TXT"}},
      {"text",
       "richtext",
       {3, "text/enriched part"},
       {3, "text; local encoding=7bit"},
       {3, "text/enriched; transfer encoding=quoted-printable"},
       {3, "text/enriched; ext=TXT"}},
      {"text",
       "X-header",
       {4, "text/X-header part"},
       {3, "text; local encoding=7bit"},
       {4, "unknown text content subtype=X-header; using transfer encoding=7bit"},
       {3, "text/X-header; ext=TXT"}},
      {"image",
       "BMP",
       {3, "image/X-OS2-BMP part"},
       {3, "image; local encoding=binary"},
       {3, "image; transfer encoding=base64"},
       {3, "image/X-OS2-BMP; ext=BMP"}},
      {"image",
       "gif",
       {3, "image/GIF part"},
       {3, "image; local encoding=binary"},
       {3, "image; transfer encoding=base64"},
       {3, "image/GIF; ext=GIF"}},
      {"audio",
       "basic",
       {3, "audio/basic part"},
       {3, "audio; local encoding=binary"},
       {3, "audio; transfer encoding=base64"},
       {3, "audio/basic; ext=AUD"}},
      {"audio",
       "x-midi",
       {3, "audio/X-MIDI part"},
       {3, "audio; local encoding=binary"},
       {3, "audio; transfer encoding=base64"},
       {3, "audio/X-MIDI; ext=MID"}},
      {"audio",
       "x-wave",
       {3, "audio/X-WAVE part"},
       {3, "audio; local encoding=binary"},
       {3, "audio; transfer encoding=base64"},
       {3, "audio/X-WAVE; ext=WAV"}},
      {"audio",
       "PCM",
       {3, "audio/X-PCM part"},
       {3, "audio; local encoding=binary"},
       {3, "audio; transfer encoding=base64"},
       {3, "audio/X-PCM; ext=PCM"}},
      {"video",
       "X-AVS",
       {3, "video/X-AVS part"},
       {3, "video; local encoding=binary"},
       {3, "video; transfer encoding=base64"},
       {3, "video/X-AVS; ext=AVS"}},
      {"video",
       "X-AVI",
       {3, "video/X-AVI part"},
       {3, "video; local encoding=binary"},
       {3, "video; transfer encoding=base64"},
       {3, "video/X-AVI; ext=AVI"}},
      {"video",
       "mpeg",
       {3, "video/mpeg part"},
       {3, "video; local encoding=binary"},
       {3, "video; transfer encoding=base64"},
       {3, "video/mpeg; ext=MPG"}},
      {"message",
       "rfc822",
       {3, "message/RFC822 part"},
       {3, "message; local encoding=7bit"},
       {3, "message; transfer encoding=7bit"},
       {3, "message/RFC822; ext=TXT"}},
      {"message",
       "external-body",
       {3, "message/external-body part"},
       {3, "message; local encoding=7bit"},
       {3, "message; transfer encoding=7bit"},
       {3, "message/external-body; ext=EXT"}},
      {"application",
       "octet-stream",
       {3, "application/octet-stream part"},
       {3, "application/octet-stream; local encoding=binary"},
       {3, "application/octet-stream; transfer encoding=base64"},
       {3, "application/octet-stream; ext=BIN"}},
      {"application",
       "postscript",
       {3, "application/postscript part"},
       {3, "application/postscript; local encoding=7bit"},
       {3, "application/postscript; transfer encoding=quoted-printable"},
       {3, "application/ps; ext=PS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.subtype);
    // A new capture for each row, so that a line logged for an earlier row cannot satisfy this
    // one. Within a row the function name in front of the text keeps the four calls apart.
    LogCapture log;
    (void)IndexTypeSubType2Code(c.type, c.subtype);
    EXPECT_TRUE(log.Contains(c.code.severity, std::string("IndexTypeSubType2Code: ") + c.code.text))
        << log.Last();
    (void)Take(IndexTypeSubType2LocalEncoding(c.type, c.subtype));
    EXPECT_TRUE(log.Contains(c.local.severity,
                             std::string("IndexTypeSubType2LocalEncoding: ") + c.local.text))
        << log.Last();
    (void)Take(IndexTypeSubType2TransferEncoding(c.type, c.subtype));
    EXPECT_TRUE(log.Contains(c.transfer.severity,
                             std::string("IndexTypeSubType2TransferEncoding: ") + c.transfer.text))
        << log.Last();
    (void)Take(IndexTypeSubType2Ext(c.type, c.subtype));
    EXPECT_TRUE(log.Contains(c.ext.severity, std::string("IndexTypeSubType2Ext: ") + c.ext.text))
        << log.Last();
  }
}

// Checks complete lines for chosen inputs: the trace of the arguments, the line for a match or an
// unknown part, and the result. The captured lines are cleared between functions, so each group is
// judged by its own calls.
TEST(MimeType, LogLinesNameTheMatchOrWhatIsUnknown) {
  LogCapture log;
  (void)IndexTypeSubType2Code("text", nullptr);
  // This one call is expected to write three lines: its arguments at severity 3, the unknown
  // subtype at 4 and the result at 3. A missing subtype is printed as "(null)".
  EXPECT_TRUE(log.Contains(3, "IndexTypeSubType2Code: Type='text', SubType='(null)'"));
  EXPECT_TRUE(log.Contains(4, "IndexTypeSubType2Code: unknown text content subtype=(null)"));
  // The code is printed in upper-case hex without leading zeros, so 0x0F00 appears as 0XF00.
  EXPECT_TRUE(log.Contains(3, "IndexTypeSubType2Code: rc=0XF00"));
  log.Clear();
  (void)IndexTypeSubType2Code("text", "x-header");
  EXPECT_TRUE(log.Contains(4, "IndexTypeSubType2Code: text/X-header part"));
  (void)IndexTypeSubType2Code("message", "RFC822");
  EXPECT_TRUE(log.Contains(3, "IndexTypeSubType2Code: message/RFC822 part"));
  (void)IndexTypeSubType2Code("model", "x");
  EXPECT_TRUE(log.Contains(4, "IndexTypeSubType2Code: unknown content type=model"));
  log.Clear();
  (void)Take(IndexTypeSubType2LocalEncoding("image", "gif"));
  EXPECT_TRUE(log.Contains(3, "IndexTypeSubType2LocalEncoding: image; local encoding=binary"));
  (void)Take(IndexTypeSubType2LocalEncoding("application", "postscript"));
  EXPECT_TRUE(log.Contains(
      3, "IndexTypeSubType2LocalEncoding: application/postscript; local encoding=7bit"));
  (void)Take(IndexTypeSubType2LocalEncoding("application", "zip"));
  // No fallback is named here because there is none: the local encoding of application/zip is the
  // text "unknown". The transfer line for the same input further down does name its fallback,
  // base64.
  EXPECT_TRUE(log.Contains(4, "IndexTypeSubType2LocalEncoding: unknown application sub type=zip"));
  (void)Take(IndexTypeSubType2LocalEncoding("model", "x"));
  EXPECT_TRUE(log.Contains(
      4, "IndexTypeSubType2LocalEncoding: unknown content type=model, content sub type=x"));
  log.Clear();
  (void)Take(IndexTypeSubType2TransferEncoding("text", "x-header"));
  // The unknown line repeats the subtype as the caller wrote it, here in lower case; the table
  // test above passes "X-header" and expects that spelling back.
  EXPECT_TRUE(log.Contains(4,
                           "IndexTypeSubType2TransferEncoding: unknown text content "
                           "subtype=x-header; using transfer encoding=7bit"));
  (void)Take(IndexTypeSubType2TransferEncoding("text", "enriched"));
  EXPECT_TRUE(log.Contains(
      3, "IndexTypeSubType2TransferEncoding: text/enriched; transfer encoding=quoted-printable"));
  (void)Take(IndexTypeSubType2TransferEncoding("video", "mpeg"));
  EXPECT_TRUE(
      log.Contains(3, "IndexTypeSubType2TransferEncoding: video; transfer encoding=base64"));
  (void)Take(IndexTypeSubType2TransferEncoding("application", "zip"));
  EXPECT_TRUE(log.Contains(4,
                           "IndexTypeSubType2TransferEncoding: unknown application content "
                           "subtype=zip; using transfer encoding=base64"));
  log.Clear();
  (void)Take(IndexTypeSubType2Ext("application", "postscript"));
  // The extension lookup names this match application/ps, whereas the other lookups write
  // application/postscript. Anything that searches the log has to allow for both.
  EXPECT_TRUE(log.Contains(3, "IndexTypeSubType2Ext: application/ps; ext=PS"));
  (void)Take(IndexTypeSubType2Ext("image", "jpeg"));
  // jpeg is not listed for extensions, so the fallback for images, IMG, is used and the line has
  // severity 4.
  EXPECT_TRUE(
      log.Contains(4, "IndexTypeSubType2Ext: unknown image content subtype=jpeg; using ext=IMG"));
  (void)Take(IndexTypeSubType2Ext("model", "x"));
  EXPECT_TRUE(log.Contains(
      4, "IndexTypeSubType2Ext: unknown content type=model, content sub type=x; using ext=BIN"));
  log.Clear();
  const char* type = nullptr;
  const char* subtype = nullptr;
  (void)IndexCode2TypeSubType(0x5100, &type, &subtype);
  EXPECT_TRUE(log.Contains(3, "IndexCode2TypeSubType: Code=0X5100"));
  // The reverse lookup logs its outputs after they are set; rc=0 is FALSE, the value for success.
  EXPECT_TRUE(log.Contains(3, "IndexCode2TypeSubType: Type='image', SubType='jpeg', rc=0"));
}

}  // namespace
