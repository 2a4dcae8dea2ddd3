// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/codepage.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

struct CharsetNumber {
  const char* name;
  ULONG codePage;
};

// Names as glibc's nl_langinfo(CODESET) and iconv spell them.
constexpr CharsetNumber kCharsets[] = {
    {"UTF-8", 1208},     {"UTF8", 1208},       {"ANSI_X3.4-1968", 819},
    {"ASCII", 819},      {"US-ASCII", 819},    {"ISO-8859-1", 819},
    {"ISO8859-1", 819},  {"ISO-8859-2", 912},  {"ISO8859-2", 912},
    {"ISO-8859-5", 915}, {"ISO8859-5", 915},   {"ISO-8859-6", 1089},
    {"ISO8859-6", 1089}, {"ISO-8859-7", 813},  {"ISO8859-7", 813},
    {"ISO-8859-8", 916}, {"ISO8859-8", 916},   {"ISO-8859-9", 920},
    {"ISO8859-9", 920},  {"ISO-8859-15", 923}, {"ISO8859-15", 923},
    {"IBM437", 437},     {"CP437", 437},       {"IBM850", 850},
    {"CP850", 850},      {"IBM852", 852},      {"CP852", 852},
    {"IBM855", 855},     {"CP855", 855},       {"IBM857", 857},
    {"CP857", 857},      {"IBM860", 860},      {"CP860", 860},
    {"IBM861", 861},     {"CP861", 861},       {"IBM862", 862},
    {"CP862", 862},      {"IBM863", 863},      {"CP863", 863},
    {"IBM864", 864},     {"CP864", 864},       {"IBM865", 865},
    {"CP865", 865},      {"IBM866", 866},      {"CP866", 866},
    {"IBM869", 869},     {"CP869", 869},       {"KOI8-R", 878},
    {"CP1250", 1250},    {"CP1251", 1251},     {"CP1252", 1252},
    {"SHIFT_JIS", 932},  {"SJIS", 932},        {"CP932", 932},
    {"EUC-JP", 954},     {"GBK", 936},         {"CP936", 936},
    {"GB2312", 1381},    {"EUC-CN", 1381},     {"GB18030", 1386},
    {"EUC-KR", 970},     {"CP949", 949},       {"UHC", 949},
    {"BIG5", 950},       {"CP950", 950},       {"BIG5-HKSCS", 950},
};

}  // namespace

ULONG CodePageFromCharset(const char* charset) noexcept {
  if (charset == nullptr) return 0;
  for (const CharsetNumber& c : kCharsets) {
    if (strcasecmp(c.name, charset) == 0) return c.codePage;
  }
  return 0;
}

ULONG CodePageQueryProcess() noexcept {
  if (const char* forced = std::getenv("QLBASE_CODEPAGE"); forced != nullptr && *forced != '\0') {
    char* end = nullptr;
    const unsigned long cp = std::strtoul(forced, &end, 10);
    if (end != nullptr && *end == '\0' && cp > 0 && cp <= 0xFFFFFFFFUL) {
      return static_cast<ULONG>(cp);
    }
  }
  // The locale the environment asks for, without changing the process's own.
  ULONG cp = 0;
  if (locale_t loc = newlocale(LC_CTYPE_MASK, "", nullptr); loc != nullptr) {
    cp = CodePageFromCharset(nl_langinfo_l(CODESET, loc));
    freelocale(loc);
  }
  return cp != 0 ? cp : 819;
}

namespace {

struct IconvName {
  ULONG codePage;
  const char* name;
};

// Code pages whose iconv name is not "IBM" + the number.
constexpr IconvName kIconvNames[] = {
    {813, "ISO-8859-7"}, {819, "ISO-8859-1"}, {878, "KOI8-R"},      {912, "ISO-8859-2"},
    {915, "ISO-8859-5"}, {916, "ISO-8859-8"}, {920, "ISO-8859-9"},  {923, "ISO-8859-15"},
    {932, "CP932"},      {936, "GBK"},        {949, "CP949"},       {950, "BIG5"},
    {954, "EUC-JP"},     {970, "EUC-KR"},     {1089, "ISO-8859-6"}, {1208, "UTF-8"},
    {1250, "CP1250"},    {1251, "CP1251"},    {1252, "CP1252"},     {1381, "EUC-CN"},
    {1386, "GB18030"},
};

constexpr const char kUnicode[] = "UTF-32LE";
const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// Descriptors of one thread: iconv_t carries conversion state, so a thread
// never shares one. Every conversion goes through UTF-32, which tells a
// byte the source does not define from a character the target lacks.
class IconvCache {
 public:
  IconvCache() = default;
  IconvCache(const IconvCache&) = delete;
  IconvCache& operator=(const IconvCache&) = delete;
  ~IconvCache() {
    for (Slot& s : slots_) {
      if (s.used != 0 && s.cd != kNoDescriptor) iconv_close(s.cd);
    }
  }

  // kNoDescriptor if iconv does not know the code page; remembered too, so
  // a stream full of unknown numbers costs one failed open per number.
  iconv_t Get(ULONG codePage, bool decode) noexcept {
    ++clock_;
    Slot* victim = &slots_[0];
    for (Slot& s : slots_) {
      if (s.used != 0 && s.codePage == codePage && s.decode == decode) {
        s.used = clock_;
        return s.cd;
      }
      if (s.used < victim->used) victim = &s;
    }
    if (victim->used != 0 && victim->cd != kNoDescriptor) iconv_close(victim->cd);
    char name[32];
    iconv_t cd = kNoDescriptor;
    if (CodePageCharsetName(codePage, name, sizeof name)) {
      cd = decode ? iconv_open(kUnicode, name) : iconv_open(name, kUnicode);
    }
    *victim = Slot{codePage, decode, cd, clock_};
    return cd;
  }

 private:
  struct Slot {
    ULONG codePage;
    bool decode;  // code page to UTF-32, else UTF-32 to code page
    iconv_t cd;
    ULONG used;  // 0: free; else the clock of the last use
  };
  Slot slots_[16] = {};
  ULONG clock_ = 0;
};

thread_local IconvCache t_iconv;

// Encodes a question mark into the target; false if it does not fit.
bool PutSubstitute(iconv_t enc, char** out, std::size_t* left) noexcept {
  char32_t q = U'?';
  char* in = reinterpret_cast<char*>(&q);
  std::size_t inLeft = sizeof q;
  return iconv(enc, &in, &inLeft, out, left) != static_cast<std::size_t>(-1) || errno != E2BIG;
}

// One character into the target; one the target lacks becomes its question
// mark. False if the output does not fit.
bool EncodeOne(iconv_t enc, char32_t c, char** out, std::size_t* left) noexcept {
  char* in = reinterpret_cast<char*>(&c);
  std::size_t inLeft = sizeof c;
  if (iconv(enc, &in, &inLeft, out, left) != static_cast<std::size_t>(-1)) return true;
  return errno != E2BIG && PutSubstitute(enc, out, left);
}

// Source bytes handed to the decoder per call. It converts what it is
// offered as far as the room allows and then throws the rest of its work
// away, so offering a whole text with room for a few hundred characters
// would convert the text again and again.
constexpr std::size_t kChunk = 256;

// The general conversion, through UTF-32, for every pair without a table.
ULONG IconvTranslate(iconv_t dec, iconv_t enc, const char* in, std::size_t inLength, char* out,
                     std::size_t outSize, std::size_t* outLength) noexcept {
  iconv(dec, nullptr, nullptr, nullptr, nullptr);
  iconv(enc, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(in);  // iconv's interface; it does not write there
  std::size_t srcLeft = inLength;
  char* dst = out;
  std::size_t dstLeft = outSize;
  char32_t wide[kChunk];
  while (srcLeft > 0) {
    const std::size_t offered = srcLeft < kChunk ? srcLeft : kChunk;
    std::size_t chunkLeft = offered;
    char* w = reinterpret_cast<char*>(wide);
    std::size_t wLeft = sizeof wide;
    const bool failed = iconv(dec, &src, &chunkLeft, &w, &wLeft) == static_cast<std::size_t>(-1);
    const int error = errno;
    srcLeft -= offered - chunkLeft;
    // EILSEQ: a byte the source does not define; EINVAL at the end of the
    // text: a sequence cut off. Either stands for one unknown character.
    // EINVAL inside the text means only that the chunk ended inside a
    // character, which the next call starts with.
    const bool unknown =
        error == EILSEQ || (error == EINVAL && (chunkLeft == srcLeft || chunkLeft == offered));
    if (failed && unknown && wLeft >= sizeof(char32_t)) {
      *reinterpret_cast<char32_t*>(w) = U'?';
      w += sizeof(char32_t);
      ++src;
      --srcLeft;
    }
    char* u = reinterpret_cast<char*>(wide);
    std::size_t uLeft = static_cast<std::size_t>(w - u);
    while (uLeft > 0) {
      if (iconv(enc, &u, &uLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) return ERROR_BUFFER_OVERFLOW;
      // The target lacks this character.
      if (!PutSubstitute(enc, &dst, &dstLeft)) return ERROR_BUFFER_OVERFLOW;
      u += sizeof(char32_t);
      uLeft -= sizeof(char32_t);
    }
  }
  if (iconv(enc, nullptr, nullptr, &dst, &dstLeft) == static_cast<std::size_t>(-1)) {
    return ERROR_BUFFER_OVERFLOW;
  }
  *outLength = static_cast<std::size_t>(dst - out);
  return 0;
}

// The pairs the system meets almost always have a single-byte side, and for
// those iconv's work can be done once: a table, filled by iconv itself, of
// what each source byte becomes (single-byte sources, whatever the target),
// or of the byte each character becomes (UTF-8 into a single-byte target).
// A table gives exactly what the general conversion gives; one that would
// not (a stateful target, a byte that is more than one character) is not
// made. Tables are made once for the process and never changed or freed.
enum class PairKind : BYTE {
  kIconv,     // no table: every text goes through iconv
  kBytes,     // single-byte source: length and bytes of each source byte
  kFromUtf8,  // UTF-8 into a single-byte target: the byte of each character
};

// A two-byte UTF-8 form, its lead byte lowest, by its lead's five bits and
// its second byte's six.
constexpr std::uint32_t TwoByteIndex(std::uint32_t form) noexcept { return form & 0x3F1F; }
constexpr std::size_t kTwoByteEntries = 0x3F20;

// Entries of the character lookup: 0 for none, else kFound | the byte.
constexpr USHORT kFound = 0x100;

struct PairTable {
  ULONG from;
  ULONG to;
  PairKind kind;
  bool asciiSame;  // bytes and characters 0 to 127 map to themselves
  BYTE maxLength;  // kBytes: most target bytes of one source byte
  // kBytes: per source byte its target bytes (up to four) in the first four
  // bytes as they lie in memory, and their number in the last byte.
  std::uint64_t code[256];
  // kFromUtf8: characters of the basic plane by their high byte: the offset
  // of their 256 entries in pages, where the first 256 entries, all empty,
  // stand for the high bytes without a character. A character without an
  // entry, and one beyond the plane, goes to iconv alone.
  ULONG pageOf[256];
  std::unique_ptr<USHORT[]> pages;
  // kFromUtf8: the byte of each two-byte form, found by the form's own bits
  // (TwoByteIndex), so that a letter needs no arithmetic; 0 where pages
  // must be asked.
  std::unique_ptr<BYTE[]> twoByte;
};

BYTE CodeLength(std::uint64_t code) noexcept {
  unsigned char bytes[8];
  std::memcpy(bytes, &code, 8);
  return bytes[7];
}

// One byte through the decoder; false if the page is not single-byte there.
bool DecodeByte(iconv_t dec, unsigned char byte, char32_t* c) noexcept {
  iconv(dec, nullptr, nullptr, nullptr, nullptr);
  char in = static_cast<char>(byte);
  char* ip = &in;
  std::size_t il = 1;
  char32_t wide[2];
  char* wp = reinterpret_cast<char*>(wide);
  std::size_t wl = sizeof wide;
  if (iconv(dec, &ip, &il, &wp, &wl) == static_cast<std::size_t>(-1)) {
    if (errno != EILSEQ) return false;  // EINVAL: the first byte of a longer character
    *c = U'?';
    return true;
  }
  if (wl != sizeof wide - sizeof(char32_t)) return false;  // no character, or more than one
  *c = wide[0];
  return true;
}

// One character from the initial state, as the general conversion writes
// it; false if its bytes depend on a state (the encoder's reset writes
// something) or are more than four.
bool EncodeAlone(iconv_t enc, char32_t c, char out[4], BYTE* length) noexcept {
  iconv(enc, nullptr, nullptr, nullptr, nullptr);
  char buffer[16];
  char* op = buffer;
  std::size_t ol = sizeof buffer;
  if (!EncodeOne(enc, c, &op, &ol)) return false;
  const std::size_t n = sizeof buffer - ol;
  if (iconv(enc, nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1)) return false;
  if (sizeof buffer - ol != n || n == 0 || n > 4) return false;
  std::memcpy(out, buffer, n);
  *length = static_cast<BYTE>(n);
  return true;
}

bool FillBytes(PairTable* t, iconv_t dec, iconv_t enc) noexcept {
  t->asciiSame = true;
  for (int b = 0; b < 256; ++b) {
    char32_t c = 0;
    unsigned char bytes[8] = {};
    if (!DecodeByte(dec, static_cast<unsigned char>(b), &c)) return false;
    if (!EncodeAlone(enc, c, reinterpret_cast<char*>(bytes), &bytes[7])) return false;
    std::memcpy(&t->code[b], bytes, 8);
    if (bytes[7] > t->maxLength) t->maxLength = bytes[7];
    if (b < 128 && (bytes[7] != 1 || bytes[0] != b)) t->asciiSame = false;
  }
  return true;
}

std::size_t PutUtf8(char32_t c, char* out) noexcept {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

bool FillFromUtf8(PairTable* t, iconv_t targetDec, iconv_t enc) noexcept {
  char32_t chars[257];
  std::size_t count = 0;
  for (int b = 0; b < 256; ++b) {
    char32_t c = 0;
    if (!DecodeByte(targetDec, static_cast<unsigned char>(b), &c)) return false;
    chars[count++] = c;
  }
  chars[count++] = U'?';  // what an invalid sequence stands for
  ULONG pageCount = 1;    // the empty page
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t page = chars[i] >> 8;
    if (chars[i] < 0x10000 && t->pageOf[page] == 0) t->pageOf[page] = 256 * pageCount++;
  }
  t->pages.reset(new (std::nothrow) USHORT[pageCount * 256]());
  if (!t->pages) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t c = chars[i];
    if (c >= 0x10000) continue;
    char out[4];
    BYTE length = 0;
    // The encoder decides, not the inverse of the decoder: where two bytes
    // decode to one character, it picks the byte.
    if (!EncodeAlone(enc, c, out, &length)) return false;
    if (length != 1) return false;  // the target is not single-byte after all
    t->pages[t->pageOf[c >> 8] + (c & 0xFF)] =
        static_cast<USHORT>(kFound | static_cast<unsigned char>(out[0]));
  }
  t->asciiSame = true;
  for (char32_t c = 0; c < 128; ++c) {
    if (t->pages[t->pageOf[0] + c] != (kFound | c)) t->asciiSame = false;
  }
  t->twoByte.reset(new (std::nothrow) BYTE[kTwoByteEntries]());
  if (!t->twoByte) return false;
  for (char32_t c = 0x80; c < 0x800; ++c) {
    const USHORT entry = t->pages[t->pageOf[c >> 8] + (c & 0xFF)];
    const auto form = static_cast<std::uint32_t>(0x80C0 | (c & 0x3F) << 8 | c >> 6);
    t->twoByte[TwoByteIndex(form)] = static_cast<BYTE>(entry & 0xFF);
  }
  return true;
}

// The length of the valid UTF-8 sequence at in (left bytes available) and
// its character; 0 for an invalid or cut-off sequence. Valid means what
// glibc's decoder accepts: the shortest form, no surrogates, at most
// U+10FFFF.
std::size_t DecodeUtf8(const unsigned char* in, std::size_t left, char32_t* c) noexcept {
  const unsigned lead = in[0];
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    *c = lead;
    return 1;
  }
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead < 0xF0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead < 0xF5) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((in[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (in[i] & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *c = value;
  return length;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Copies the ASCII at src into dst a block at a time and returns how many
// bytes of it there were, up to kAsciiBlock: the first block is stored
// whole, whatever follows the run, so the caller must have kAsciiBlock
// bytes of input and of output left.
#if defined(__SSE2__)
constexpr std::ptrdiff_t kAsciiBlock = 16;
inline std::size_t CopyAsciiBlock(const unsigned char* src, char* dst) noexcept {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), block);
  const auto high = static_cast<unsigned>(_mm_movemask_epi8(block));
  return high != 0 ? static_cast<std::size_t>(std::countr_zero(high)) : 16;
}
#else
// A word at a time where the vector unit is not known to be there.
constexpr std::ptrdiff_t kAsciiBlock = 8;
inline std::size_t CopyAsciiBlock(const unsigned char* src, char* dst) noexcept {
  std::uint64_t block;
  std::memcpy(&block, src, 8);
  std::memcpy(dst, &block, 8);
  const std::uint64_t high = block & kHighBits;
  if (high == 0) return 8;
  if constexpr (std::endian::native == std::endian::big) {
    return static_cast<std::size_t>(std::countl_zero(high)) / 8;
  }
  return static_cast<std::size_t>(std::countr_zero(high)) / 8;
}
#endif

// The first four bytes at src as a number, the first byte lowest.
inline std::uint32_t LoadFour(const unsigned char* src) noexcept {
  std::uint32_t four;
  std::memcpy(&four, src, 4);
  if constexpr (std::endian::native == std::endian::big) four = __builtin_bswap32(four);
  return four;
}

// The table loops write from dst up to dstEnd and return the end of what
// they wrote, or NULL when it would not fit.
char* TranslateBytes(const PairTable& t, const unsigned char* src, const unsigned char* end,
                     char* dst, char* const dstEnd) noexcept {
  if (t.maxLength == 1) {
    if (dstEnd - dst < end - src) return nullptr;
    // A block of ASCII that the pair keeps is copied whole.
    while (t.asciiSame && end - src >= kAsciiBlock) {
      if (CopyAsciiBlock(src, dst) == static_cast<std::size_t>(kAsciiBlock)) {
        src += kAsciiBlock;
        dst += kAsciiBlock;
        continue;
      }
      for (const unsigned char* const block = src + kAsciiBlock; src < block;) {
        *dst++ = static_cast<char>(t.code[*src++]);
      }
    }
    while (src < end) *dst++ = static_cast<char>(t.code[*src++]);
    return dst;
  }
  // Eight source bytes at a time, taken from a register: a store through
  // dst might otherwise alias the source and force every byte to be read
  // again. Each byte stores eight bytes and keeps its own: no branch on the
  // length.
  const std::ptrdiff_t roomForEight = 8 * t.maxLength + 8;
  while (end - src >= 8 && dstEnd - dst >= roomForEight) {
    std::uint64_t eight;
    std::memcpy(&eight, src, 8);
    src += 8;
    if (t.asciiSame && (eight & kHighBits) == 0) {
      std::memcpy(dst, &eight, 8);
      dst += 8;
      continue;
    }
    for (int k = 0; k < 8; ++k) {
      const std::uint64_t code = t.code[(eight >> (8 * k)) & 0xFF];
      std::memcpy(dst, &code, 8);
      dst += CodeLength(code);
    }
  }
  for (; src < end; ++src) {
    const std::uint64_t code = t.code[*src];
    const BYTE n = CodeLength(code);
    if (dstEnd - dst >= 8) {
      std::memcpy(dst, &code, 8);
    } else {
      if (dstEnd - dst < n) return nullptr;
      const auto* bytes = reinterpret_cast<const char*>(&code);
      for (BYTE k = 0; k < n; ++k) dst[k] = bytes[k];
    }
    dst += n;
  }
  return dst;
}

class FromUtf8 {
 public:
  FromUtf8(const PairTable& t, char* dstEnd) noexcept : t_(t), dstEnd_(dstEnd) {}

  // The byte of c into dst: the table's, else the encoder's (or its
  // question mark). The end of what was written, or NULL when it does not
  // fit. Pointers go in and out by value, so that the loops keep theirs in
  // registers.
  char* Put(char32_t c, char* dst) noexcept {
    const USHORT entry = c < 0x10000 ? t_.pages[t_.pageOf[c >> 8] + (c & 0xFF)] : 0;
    if (entry != 0 && dst != dstEnd_) {
      *dst++ = static_cast<char>(entry & 0xFF);
      return dst;
    }
    return PutByEncoder(c, dst);
  }

  // A character the table lacks, out of the loops' way.
  __attribute__((noinline)) char* PutByEncoder(char32_t c, char* dst) noexcept {
    if (enc_ == kNoDescriptor) {
      enc_ = t_iconv.Get(t_.to, false);
      if (enc_ != kNoDescriptor) iconv(enc_, nullptr, nullptr, nullptr, nullptr);
    }
    std::size_t left = static_cast<std::size_t>(dstEnd_ - dst);
    if (enc_ != kNoDescriptor) return EncodeOne(enc_, c, &dst, &left) ? dst : nullptr;
    if (const USHORT q = t_.pages[t_.pageOf[0] + U'?']; q != 0) {
      // This thread could not open the encoder the table was made with:
      // the character counts as one the target lacks.
      if (left == 0) return nullptr;
      *dst++ = static_cast<char>(q & 0xFF);
    }
    return dst;
  }

  // One character at src, the general way, with the bytes it took.
  __attribute__((noinline)) char* PutOne(const unsigned char* src, const unsigned char* end,
                                         std::size_t* n, char* dst) noexcept {
    char32_t c = U'?';
    *n = DecodeUtf8(src, static_cast<std::size_t>(end - src), &c);
    if (*n == 0) {
      c = U'?';  // an invalid byte stands for one unknown character
      *n = 1;
    }
    return Put(c, dst);
  }

 private:
  const PairTable& t_;
  char* const dstEnd_;
  iconv_t enc_ = kNoDescriptor;  // opened for the first character without an entry
};

char* TranslateFromUtf8(const PairTable& t, const unsigned char* src, const unsigned char* end,
                        char* dst, char* const dstEnd) noexcept {
  FromUtf8 put(t, dstEnd);
  const USHORT* const pages = t.pages.get();
  const BYTE* const twoByte = t.twoByte.get();
  // Every character takes at least one byte and the table gives it one, so
  // with as much room as text left no store of the loop below is checked:
  // it reads at most four bytes ahead, and an ASCII block only where a
  // whole block of text is left. A character the table lacks is encoded by
  // iconv, which might write more, so the room is looked at again then.
  if (t.asciiSame && dstEnd - dst >= end - src) {
    while (end - src >= 4) {
      const std::uint32_t four = LoadFour(src);
      const std::uint32_t lead = four & 0xFF;
      if (lead < 0x80) {
        // A letter or two of ASCII between others (mixed text) is copied
        // alone: the branch is foreseen, where the length of a run found
        // in a block would hold up the next character until it is known.
        if ((four & 0x80808080U) != 0 || end - src < kAsciiBlock) {
          *dst++ = static_cast<char>(lead);
          ++src;
          continue;
        }
        // A longer run a block at a time.
        std::size_t n = CopyAsciiBlock(src, dst);
        src += n;
        dst += n;
        while (n == static_cast<std::size_t>(kAsciiBlock) && end - src >= kAsciiBlock) {
          n = CopyAsciiBlock(src, dst);
          src += n;
          dst += n;
        }
        continue;
      }
      // The two- and three-byte forms of the letters and signs of the
      // single-byte pages, written out; every other case the general way.
      char32_t c = 0;
      if (lead - 0xC2 < 0x1E && (four & 0xC000) == 0x8000) {
        if (const BYTE b = twoByte[TwoByteIndex(four)]; b != 0) {
          *dst++ = static_cast<char>(b);
          src += 2;
          continue;
        }
        c = (lead & 0x1F) << 6 | (four >> 8 & 0x3F);
        src += 2;
      } else if (lead - 0xE1 < 0x0F && lead != 0xED && (four & 0xC0C000) == 0x808000) {
        c = (lead & 0x0F) << 12 | (four >> 2 & 0xFC0) | (four >> 16 & 0x3F);
        src += 3;
      } else {
        std::size_t n = 0;
        dst = put.PutOne(src, end, &n, dst);
        if (dst == nullptr) return nullptr;
        src += n;
        if (dstEnd - dst < end - src) break;
        continue;
      }
      if (const USHORT entry = pages[t.pageOf[c >> 8] + (c & 0xFF)]; entry != 0) {
        *dst++ = static_cast<char>(entry & 0xFF);
        continue;
      }
      dst = put.PutByEncoder(c, dst);
      if (dst == nullptr) return nullptr;
      if (dstEnd - dst < end - src) break;
    }
  }
  // The end of the text, and all of it when the room is short or ASCII is
  // not itself in the target.
  while (src < end) {
    const unsigned lead = *src;
    if (lead < 0x80 && t.asciiSame) {
      if (dst == dstEnd) return nullptr;
      *dst++ = static_cast<char>(lead);
      ++src;
      continue;
    }
    const auto rest = static_cast<std::size_t>(end - src);
    char32_t c = 0;
    if (lead - 0xC2 < 0x1E && rest >= 2 && (src[1] & 0xC0) == 0x80) {
      c = (lead & 0x1F) << 6 | (src[1] & 0x3F);
      src += 2;
    } else if (lead - 0xE1 < 0x0F && lead != 0xED && rest >= 3 && (src[1] & 0xC0) == 0x80 &&
               (src[2] & 0xC0) == 0x80) {
      c = (lead & 0x0F) << 12 | (src[1] & 0x3F) << 6 | (src[2] & 0x3F);
      src += 3;
    } else {
      std::size_t n = 0;
      dst = put.PutOne(src, end, &n, dst);
      if (dst == nullptr) return nullptr;
      src += n;
      continue;
    }
    dst = put.Put(c, dst);
    if (dst == nullptr) return nullptr;
  }
  return dst;
}

ULONG TranslateByTable(const PairTable& t, const char* in, std::size_t inLength, char* out,
                       std::size_t outSize, std::size_t* outLength) noexcept {
  const auto* src = reinterpret_cast<const unsigned char*>(in);
  char* const end = t.kind == PairKind::kBytes
                        ? TranslateBytes(t, src, src + inLength, out, out + outSize)
                        : TranslateFromUtf8(t, src, src + inLength, out, out + outSize);
  if (end == nullptr) return ERROR_BUFFER_OVERFLOW;
  *outLength = static_cast<std::size_t>(end - out);
  return 0;
}

// A table is kept only if it converts every byte value, and every character
// of the target, exactly as the general conversion does.
bool AgreesWithIconv(const PairTable& t, iconv_t dec, iconv_t enc) noexcept {
  char sample[256 * 4 + 16];
  std::size_t sampleLength = 0;
  if (t.kind == PairKind::kBytes) {
    for (int b = 0; b < 256; ++b) sample[sampleLength++] = static_cast<char>(b);
  } else {
    for (int page = 0; page < 256; ++page) {
      if (t.pageOf[page] == 0) continue;
      for (int low = 0; low < 256 && sampleLength + 4 <= 256 * 4; ++low) {
        if (t.pages[t.pageOf[page] + low] != 0) {
          sampleLength += PutUtf8(static_cast<char32_t>(page << 8 | low), sample + sampleLength);
        }
      }
    }
    for (const char bad : {'\xC3', 'a', '\xFF', '\x80'}) sample[sampleLength++] = bad;
  }
  char expected[sizeof sample * 4];
  char got[sizeof sample * 4];
  std::size_t expectedLength = 0;
  std::size_t gotLength = 0;
  if (IconvTranslate(dec, enc, sample, sampleLength, expected, sizeof expected, &expectedLength) !=
          0 ||
      TranslateByTable(t, sample, sampleLength, got, sizeof got, &gotLength) != 0) {
    return false;
  }
  return expectedLength == gotLength && std::memcmp(expected, got, gotLength) == 0;
}

constexpr std::size_t kMaxPairTables = 64;
constexpr ULONG kUtf8 = 1208;

// Readers look tables up without a lock: a slot is filled before the count
// that makes it visible is raised, and never changed after.
std::mutex g_pairMutex;
std::atomic<const PairTable*> g_pairs[kMaxPairTables];
std::atomic<std::size_t> g_pairCount{0};
// The last table this thread used, found without a search (and, with the
// initial-exec model, without a call to find the thread's storage).
__attribute__((tls_model("initial-exec"))) thread_local const PairTable* t_lastPair = nullptr;

const PairTable* LookUpPairTable(ULONG from, ULONG to) noexcept {
  if (const PairTable* last = t_lastPair; last != nullptr && last->from == from && last->to == to) {
    return last;
  }
  const std::size_t count = g_pairCount.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    const PairTable* t = g_pairs[i].load(std::memory_order_relaxed);
    if (t->from == from && t->to == to) {
      t_lastPair = t;
      return t;
    }
  }
  return nullptr;
}

// The table of a pair, made on its first conversion; NULL when the process
// keeps no more tables.
const PairTable* MakePairTable(ULONG from, ULONG to, iconv_t dec, iconv_t enc) noexcept {
  std::lock_guard<std::mutex> guard(g_pairMutex);
  if (const PairTable* made = LookUpPairTable(from, to); made != nullptr) return made;
  const std::size_t count = g_pairCount.load(std::memory_order_relaxed);
  if (count >= kMaxPairTables) return nullptr;
  std::unique_ptr<PairTable> t(new (std::nothrow) PairTable{});
  if (!t) return nullptr;
  t->from = from;
  t->to = to;
  bool filled = false;
  if (from == kUtf8) {
    iconv_t targetDec = to != kUtf8 ? t_iconv.Get(to, true) : kNoDescriptor;
    t->kind = PairKind::kFromUtf8;
    filled = targetDec != kNoDescriptor && FillFromUtf8(t.get(), targetDec, enc);
  } else {
    t->kind = PairKind::kBytes;
    filled = FillBytes(t.get(), dec, enc);
  }
  if (!filled || !AgreesWithIconv(*t, dec, enc)) {
    t->kind = PairKind::kIconv;
    t->pages.reset();
    t->twoByte.reset();
  }
  g_pairs[count].store(t.release(), std::memory_order_relaxed);
  g_pairCount.store(count + 1, std::memory_order_release);
  return g_pairs[count].load(std::memory_order_relaxed);
}

// The pair's table (made if need be) or NULL, and the descriptors when the
// pair has no table. ERROR_INVALID_PARAMETER if iconv knows a page not.
__attribute__((noinline)) ULONG FindPairSlowly(ULONG from, ULONG to, const PairTable** table,
                                               iconv_t* dec, iconv_t* enc) noexcept {
  *table = LookUpPairTable(from, to);
  if (*table != nullptr && (*table)->kind != PairKind::kIconv) return 0;
  *dec = t_iconv.Get(from, true);
  *enc = t_iconv.Get(to, false);
  if (*dec == kNoDescriptor || *enc == kNoDescriptor) return ERROR_INVALID_PARAMETER;
  if (*table == nullptr) *table = MakePairTable(from, to, *dec, *enc);
  // A table made just now may have cost the descriptors their slots.
  if (*table == nullptr || (*table)->kind == PairKind::kIconv) {
    *dec = t_iconv.Get(from, true);
    *enc = t_iconv.Get(to, false);
    *table = nullptr;
  }
  return 0;
}

// The same, the pair of this thread's last conversion found inline: a
// short text costs little more than its bytes.
inline ULONG FindPair(ULONG from, ULONG to, const PairTable** table, iconv_t* dec,
                      iconv_t* enc) noexcept {
  if (const PairTable* last = t_lastPair; last != nullptr && last->from == from &&
                                          last->to == to && last->kind != PairKind::kIconv) {
    *table = last;
    return 0;
  }
  return FindPairSlowly(from, to, table, dec, enc);
}

}  // namespace

BOOL CodePageCharsetName(ULONG codePage, char* buffer, std::size_t size) noexcept {
  if (codePage == 0 || buffer == nullptr || size == 0) return FALSE;
  for (const IconvName& n : kIconvNames) {
    if (n.codePage == codePage) {
      return std::snprintf(buffer, size, "%s", n.name) < static_cast<int>(size) ? TRUE : FALSE;
    }
  }
  return std::snprintf(buffer, size, "IBM%u", codePage) < static_cast<int>(size) ? TRUE : FALSE;
}

std::size_t CodePageTranslateRoom(ULONG fromCodePage, ULONG toCodePage, const char* in,
                                  std::size_t inLength) noexcept {
  const PairTable* t = nullptr;
  iconv_t dec = kNoDescriptor;
  iconv_t enc = kNoDescriptor;
  if (FindPair(fromCodePage, toCodePage, &t, &dec, &enc) != 0 || t == nullptr) {
    return 4 * inLength + 16;
  }
  if (t->kind == PairKind::kFromUtf8 || t->maxLength == 1) return inLength;
  // Counting first costs less than a block sized for the longest case,
  // which is mostly untouched memory the system must still map.
  const auto* src = reinterpret_cast<const unsigned char*>(in);
  std::size_t room = 0;
  for (std::size_t i = 0; i < inLength; ++i) room += CodeLength(t->code[src[i]]);
  return room;
}

ULONG CodePageTranslate(ULONG fromCodePage, ULONG toCodePage, const char* in, std::size_t inLength,
                        char* out, std::size_t outSize, std::size_t* outLength) noexcept {
  *outLength = 0;
  const PairTable* t = nullptr;
  iconv_t dec = kNoDescriptor;
  iconv_t enc = kNoDescriptor;
  if (const ULONG rc = FindPair(fromCodePage, toCodePage, &t, &dec, &enc); rc != 0) return rc;
  if (t != nullptr) return TranslateByTable(*t, in, inLength, out, outSize, outLength);
  return IconvTranslate(dec, enc, in, inLength, out, outSize, outLength);
}
