// QLBASE - base library of the Quillon mail system.
#include "qlbase/mail/mimetype.h"

#include <strings.h>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"

namespace {

// Maps MIME type and subtype names to content codes, local and transfer encodings and file
// extensions, and codes back to names. The forward functions share one table: FindType picks a
// type row, FindSubtype a row below it, and a name that is not found falls back to a default of
// the type or of the function. IndexCode2TypeSubType has a table of its own, so a new subtype
// needs an entry in both to convert both ways. The encoding and extension functions return what
// MemStrDupMem gives, the reverse lookup pointers to static text.
struct Subtype {
  const char* names[2];  // any of them matches; the second may be NULL
  // The top four bits are the same for all subtypes of a type (0x5400 and 0x5300 are both image);
  // IndexCode2TypeSubType finds the type by them.
  USHORT code;
  // This and transfer may be NULL only where the type sets localByType or transferByType;
  // otherwise the value reaches a %s of the log and Copy.
  const char* local;     // used where the local encoding depends on the subtype
  const char* transfer;  // likewise the transfer encoding
  const char* ext;
  const char* match;     // how the code and extension lines name the match
  const char* extMatch;  // how the extension line names it, if not as match
  bool knownTransfer;    // FALSE: the transfer line calls it unknown
};

struct Type {
  const char* name;
  const Subtype* subtypes;
  // Must equal the length of the subtypes array. FindSubtype stops here, so a row added without
  // raising the count is never found, and a count too large reads past the array.
  int count;
  // For any other subtype.
  const char* otherLocal;
  // Also used for a known subtype whose knownTransfer is FALSE, as with text/X-header.
  const char* otherTransfer;
  const char* otherExt;
  // When set, the subtype is not looked up at all, so an unknown one gets the same answer:
  // image/jpeg gives "binary" just as image/gif does.
  bool localByType;     // the local encoding is otherLocal for every subtype
  bool transferByType;  // likewise the transfer encoding
};

constexpr Subtype kText[] = {
    {{"plain", nullptr}, 0x2100, "7bit", "7bit", "TXT", "text/plain", nullptr, true},
    {{"enriched", "richtext"},
     0x2200,
     "7bit",
     "quoted-printable",
     "TXT",
     "text/enriched",
     nullptr,
     true},
    {{"X-header", nullptr}, 0x2300, "7bit", "7bit", "TXT", "text/X-header", nullptr, false},
};
constexpr Subtype kImage[] = {
    {{"x-os2-bmp", "BMP"}, 0x5400, nullptr, nullptr, "BMP", "image/X-OS2-BMP", nullptr, true},
    {{"gif", nullptr}, 0x5300, nullptr, nullptr, "GIF", "image/GIF", nullptr, true},
};
constexpr Subtype kAudio[] = {
    {{"basic", nullptr}, 0x6100, nullptr, nullptr, "AUD", "audio/basic", nullptr, true},
    {{"x-midi", "MIDI"}, 0x6200, nullptr, nullptr, "MID", "audio/X-MIDI", nullptr, true},
    {{"x-wave", "WAVE"}, 0x6300, nullptr, nullptr, "WAV", "audio/X-WAVE", nullptr, true},
    {{"x-pcm", "PCM"}, 0x6400, nullptr, nullptr, "PCM", "audio/X-PCM", nullptr, true},
};
constexpr Subtype kVideo[] = {
    {{"X-AVS", nullptr}, 0x7200, nullptr, nullptr, "AVS", "video/X-AVS", nullptr, true},
    {{"X-AVI", "X-QLB"}, 0x7300, nullptr, nullptr, "AVI", "video/X-AVI", nullptr, true},
    {{"mpeg", nullptr}, 0x7100, nullptr, nullptr, "MPG", "video/mpeg", nullptr, true},
};
constexpr Subtype kMessage[] = {
    {{"rfc822", nullptr}, 0x4100, nullptr, nullptr, "TXT", "message/RFC822", nullptr, true},
    {{"external-body", nullptr},
     0x4300,
     nullptr,
     nullptr,
     "EXT",
     "message/external-body",
     nullptr,
     true},
};
constexpr Subtype kApplication[] = {
    {{"octet-stream", nullptr},
     0x8100,
     "binary",
     "base64",
     "BIN",
     "application/octet-stream",
     nullptr,
     true},
    {{"postscript", nullptr},
     0x8300,
     "7bit",
     "quoted-printable",
     "PS",
     "application/postscript",
     "application/ps",
     true},
};

// In the order of testing.
constexpr Type kTypes[] = {
    {"text", kText, 3, "7bit", "7bit", "TXT", true, false},
    {"image", kImage, 2, "binary", "base64", "IMG", true, true},
    {"audio", kAudio, 4, "binary", "base64", "BIN", true, true},
    {"video", kVideo, 3, "binary", "base64", "BIN", true, true},
    {"message", kMessage, 2, "7bit", "7bit", "TXT", true, true},
    {"application", kApplication, 2, "unknown", "base64", "BIN", false, false},
};

constexpr const char kUnknown[] = "unknown";

// Passing NULL to a %s conversion is undefined, and both names may come in as NULL.
inline const char* Show(const char* text) noexcept { return text != nullptr ? text : "(null)"; }

// NULL matches nothing, not even another NULL, so a missing subtype does not hit the rows whose
// second name is NULL. Case is ignored: "GIF" finds "gif".
inline bool Same(const char* a, const char* b) noexcept {
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

const Type* FindType(const char* type) noexcept {
  for (const Type& t : kTypes) {
    if (Same(type, t.name)) return &t;
  }
  return nullptr;
}

// t must not be NULL; each caller deals with an unknown type before it comes here.
const Subtype* FindSubtype(const Type* t, const char* subtype) noexcept {
  for (int i = 0; i < t->count; ++i) {
    const Subtype& s = t->subtypes[i];
    if (Same(subtype, s.names[0]) || Same(subtype, s.names[1])) return &s;
  }
  return nullptr;
}

// The file and line passed on are those of this helper, whichever function asked for the text.
char* Copy(const char* text) noexcept { return MemStrDupMem(__FILE__, __LINE__, text); }

}  // namespace

// Either name of a row gives the same code: "TEXT" with "RichText" finds the enriched row and
// returns 0x2200. A NULL type counts as an unknown type, a NULL subtype as an unknown subtype.
USHORT IndexTypeSubType2Code(const char* type, const char* subtype) noexcept {
  QL_LOG(3, "IndexTypeSubType2Code: Type='%s', SubType='%s'", Show(type), Show(subtype));
  USHORT code = CONTENT_CODE_OTHER_TYPE;
  // t stays in scope in the else branches, so FindSubtype runs only with a type that was found.
  // The initial code survives only when there is none.
  if (const Type* t = FindType(type); t == nullptr) {
    QL_LOG(4, "IndexTypeSubType2Code: unknown content type=%s", Show(type));
  } else if (const Subtype* s = FindSubtype(t, subtype); s == nullptr) {
    QL_LOG(4, "IndexTypeSubType2Code: unknown %s content subtype=%s", t->name, Show(subtype));
    code = CONTENT_CODE_OTHER_SUBTYPE;
  } else {
    // The header subtype is carried but not understood.
    if (s->knownTransfer) {
      QL_LOG(3, "IndexTypeSubType2Code: %s part", s->match);
    } else {
      QL_LOG(4, "IndexTypeSubType2Code: %s part", s->match);
    }
    code = s->code;
  }
  QL_LOG(3, "IndexTypeSubType2Code: rc=%#X", static_cast<unsigned>(code));
  return code;
}

char* IndexTypeSubType2LocalEncoding(const char* type, const char* subtype) noexcept {
  const Type* t = FindType(type);
  if (t == nullptr) {
    QL_LOG(4, "IndexTypeSubType2LocalEncoding: unknown content type=%s, content sub type=%s",
           Show(type), Show(subtype));
    return Copy(kUnknown);
  }
  if (t->localByType) {
    QL_LOG(3, "IndexTypeSubType2LocalEncoding: %s; local encoding=%s", t->name, t->otherLocal);
    return Copy(t->otherLocal);
  }
  // Only application gets this far, as the other types set localByType: octet-stream gives
  // "binary", postscript "7bit", and any other subtype "unknown".
  const Subtype* s = FindSubtype(t, subtype);
  if (s == nullptr) {
    QL_LOG(4, "IndexTypeSubType2LocalEncoding: unknown %s sub type=%s", t->name, Show(subtype));
    return Copy(t->otherLocal);
  }
  QL_LOG(3, "IndexTypeSubType2LocalEncoding: %s; local encoding=%s", s->match, s->local);
  return Copy(s->local);
}

// An unknown type gives "7bit", but an unknown application subtype gives "base64" from its type
// row. Only text and application depend on the subtype: text/enriched gives "quoted-printable",
// text/plain "7bit".
char* IndexTypeSubType2TransferEncoding(const char* type, const char* subtype) noexcept {
  const Type* t = FindType(type);
  if (t == nullptr) {
    QL_LOG(4, "IndexTypeSubType2TransferEncoding: unknown content type=%s", Show(type));
    return Copy("7bit");
  }
  if (t->transferByType) {
    QL_LOG(3, "IndexTypeSubType2TransferEncoding: %s; transfer encoding=%s", t->name,
           t->otherTransfer);
    return Copy(t->otherTransfer);
  }
  const Subtype* s = FindSubtype(t, subtype);
  // The NULL test must come first, because the second test reads the row.
  if (s == nullptr || !s->knownTransfer) {
    QL_LOG(4,
           "IndexTypeSubType2TransferEncoding: unknown %s content subtype=%s; using transfer "
           "encoding=%s",
           t->name, Show(subtype), t->otherTransfer);
    return Copy(t->otherTransfer);
  }
  QL_LOG(3, "IndexTypeSubType2TransferEncoding: %s; transfer encoding=%s", s->match, s->transfer);
  return Copy(s->transfer);
}

// There is no shortcut by type here; the subtype is always looked up first. So image/gif gives
// "GIF", while image/png, which has no row, gives the type's "IMG".
char* IndexTypeSubType2Ext(const char* type, const char* subtype) noexcept {
  const Type* t = FindType(type);
  if (t == nullptr) {
    QL_LOG(4, "IndexTypeSubType2Ext: unknown content type=%s, content sub type=%s; using ext=%s",
           Show(type), Show(subtype), "BIN");
    return Copy("BIN");
  }
  const Subtype* s = FindSubtype(t, subtype);
  if (s == nullptr) {
    QL_LOG(4, "IndexTypeSubType2Ext: unknown %s content subtype=%s; using ext=%s", t->name,
           Show(subtype), t->otherExt);
    return Copy(t->otherExt);
  }
  QL_LOG(3, "IndexTypeSubType2Ext: %s; ext=%s", s->extMatch != nullptr ? s->extMatch : s->match,
         s->ext);
  return Copy(s->ext);
}

// Returns FALSE when the type was found and TRUE when it was not, even if the subtype stays
// "unknown": 0x2400 gives "text", "unknown" and FALSE. A second name does not come back:
// "richtext" became 0x2200, which reads as "enriched".
BOOL IndexCode2TypeSubType(ULONG code, const char** type, const char** subtype) noexcept {
  struct Reverse {
    ULONG code;
    const char* subtype;
  };
  struct Group {
    ULONG group;
    const char* type;
    Reverse subtypes[4];
  };
  // Groups with fewer than four subtypes leave zeroed places with a NULL subtype, which the loop
  // below skips. A fifth subtype needs a larger array in Group.
  static constexpr Group kGroups[] = {
      {0x2000, "text", {{0x2100, "plain"}, {0x2200, "enriched"}, {0x2300, "X-header"}}},
      {0x4000, "message", {{0x4100, "rfc822"}, {0x4200, "partial"}, {0x4300, "external-body"}}},
      {0x5000, "image", {{0x5400, "x-os2-bmp"}, {0x5300, "gif"}, {0x5100, "jpeg"}}},
      {0x6000,
       "audio",
       {{0x6100, "basic"}, {0x6200, "x-midi"}, {0x6300, "x-wave"}, {0x6400, "x-pcm"}}},
      {0x7000, "video", {{0x7200, "X-AVS"}, {0x7300, "X-AVI"}, {0x7100, "mpeg"}}},
      {0x8000, "application", {{0x8100, "octet-stream"}, {0x8300, "postscript"}}},
  };
  QL_LOG(3, "IndexCode2TypeSubType: Code=%#X", code);
  const char* t = kUnknown;
  const char* s = kUnknown;
  // Drops the top bit before comparing, so 0x80002100 reads as 0x2100. The other high bits stay
  // and prevent a subtype match: 0x12100 gives "text" with "unknown".
  code &= 0x7FFFFFFF;
  BOOL rc = TRUE;
  for (const Group& g : kGroups) {
    if ((code & 0xF000) != g.group) continue;
    t = g.type;
    rc = FALSE;
    for (const Reverse& r : g.subtypes) {
      // The whole code must match, not just its upper byte: 0x2101 is text, but its subtype stays
      // "unknown".
      if (r.subtype != nullptr && r.code == code) s = r.subtype;
    }
  }
  // Either result may be declined with NULL. Both are set even when TRUE is returned, then to
  // "unknown".
  if (type != nullptr) *type = t;
  if (subtype != nullptr) *subtype = s;
  QL_LOG(3, "IndexCode2TypeSubType: Type='%s', SubType='%s', rc=%d", t, s, static_cast<int>(rc));
  return rc;
}
