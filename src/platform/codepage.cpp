// QLBASE - base library of the Quillon mail system.
#include "qlbase/platform/codepage.h"

#include <langinfo.h>
#include <locale.h>
#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct CharsetNumber {
  const char* name;
  ULONG codePage;
};

// Names as glibc's nl_langinfo(CODESET) and iconv spell them.
constexpr CharsetNumber kCharsets[] = {
    {"UTF-8", 1208},       {"UTF8", 1208},         {"ANSI_X3.4-1968", 819},
    {"ASCII", 819},        {"US-ASCII", 819},      {"ISO-8859-1", 819},
    {"ISO8859-1", 819},    {"ISO-8859-2", 912},    {"ISO8859-2", 912},
    {"ISO-8859-5", 915},   {"ISO8859-5", 915},     {"ISO-8859-6", 1089},
    {"ISO8859-6", 1089},   {"ISO-8859-7", 813},    {"ISO8859-7", 813},
    {"ISO-8859-8", 916},   {"ISO8859-8", 916},     {"ISO-8859-9", 920},
    {"ISO8859-9", 920},    {"ISO-8859-15", 923},   {"ISO8859-15", 923},
    {"IBM437", 437},       {"CP437", 437},         {"IBM850", 850},
    {"CP850", 850},        {"IBM852", 852},        {"CP852", 852},
    {"IBM855", 855},       {"CP855", 855},         {"IBM857", 857},
    {"CP857", 857},        {"IBM860", 860},        {"CP860", 860},
    {"IBM861", 861},       {"CP861", 861},         {"IBM862", 862},
    {"CP862", 862},        {"IBM863", 863},        {"CP863", 863},
    {"IBM864", 864},       {"CP864", 864},         {"IBM865", 865},
    {"CP865", 865},        {"IBM866", 866},        {"CP866", 866},
    {"IBM869", 869},       {"CP869", 869},         {"KOI8-R", 878},
    {"CP1250", 1250},      {"CP1251", 1251},       {"CP1252", 1252},
    {"SHIFT_JIS", 932},    {"SJIS", 932},          {"CP932", 932},
    {"EUC-JP", 954},       {"GBK", 936},           {"CP936", 936},
    {"GB2312", 1381},      {"EUC-CN", 1381},       {"GB18030", 1386},
    {"EUC-KR", 970},       {"CP949", 949},         {"UHC", 949},
    {"BIG5", 950},         {"CP950", 950},         {"BIG5-HKSCS", 950},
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
    {813, "ISO-8859-7"},  {819, "ISO-8859-1"},  {878, "KOI8-R"},     {912, "ISO-8859-2"},
    {915, "ISO-8859-5"},  {916, "ISO-8859-8"},  {920, "ISO-8859-9"}, {923, "ISO-8859-15"},
    {932, "CP932"},       {936, "GBK"},         {949, "CP949"},      {950, "BIG5"},
    {954, "EUC-JP"},      {970, "EUC-KR"},      {1089, "ISO-8859-6"}, {1208, "UTF-8"},
    {1250, "CP1250"},     {1251, "CP1251"},     {1252, "CP1252"},    {1381, "EUC-CN"},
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
    ULONG used;   // 0: free; else the clock of the last use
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

// Single-byte pairs, which are almost all the system meets, convert by a
// table that iconv fills once, one byte at a time: the same mapping as
// converting a whole text, without iconv's costly path for each character
// the target lacks. Process-wide and never changed once made; pairs beyond
// the limit convert through iconv each time.
struct PairTable {
  ULONG from;
  ULONG to;
  bool single;          // both pages single-byte and stateless: map is valid
  unsigned char map[256];
};

constexpr std::size_t kMaxPairTables = 64;
std::mutex g_pairMutex;
std::vector<std::unique_ptr<PairTable>> g_pairs;  // GUARDED_BY(g_pairMutex)

// One byte through both descriptors; false if the pair is not single-byte.
bool MapByte(iconv_t dec, iconv_t enc, unsigned char byte, unsigned char* mapped) noexcept {
  iconv(dec, nullptr, nullptr, nullptr, nullptr);
  iconv(enc, nullptr, nullptr, nullptr, nullptr);
  char in = static_cast<char>(byte);
  char* ip = &in;
  std::size_t il = 1;
  char32_t wide[2];
  char* wp = reinterpret_cast<char*>(wide);
  std::size_t wl = sizeof wide;
  if (iconv(dec, &ip, &il, &wp, &wl) == static_cast<std::size_t>(-1)) {
    if (errno != EILSEQ) return false;  // EINVAL: the first byte of a longer character
    wide[0] = U'?';
  } else if (wl != sizeof wide - sizeof(char32_t)) {
    return false;  // no character, or more than one, for a byte
  }
  char out[8];
  char* op = out;
  std::size_t ol = sizeof out;
  char* up = reinterpret_cast<char*>(wide);
  std::size_t ul = sizeof(char32_t);
  if (iconv(enc, &up, &ul, &op, &ol) == static_cast<std::size_t>(-1)) {
    if (errno != EILSEQ || !PutSubstitute(enc, &op, &ol)) return false;
  }
  if (iconv(enc, nullptr, nullptr, &op, &ol) == static_cast<std::size_t>(-1)) return false;
  if (op != out + 1) return false;
  *mapped = static_cast<unsigned char>(out[0]);
  return true;
}

// The table of a pair, or NULL if it has none.
const PairTable* FindPairTable(ULONG from, ULONG to, iconv_t dec, iconv_t enc) noexcept {
  std::lock_guard<std::mutex> guard(g_pairMutex);
  for (const auto& t : g_pairs) {
    if (t->from == from && t->to == to) return t->single ? t.get() : nullptr;
  }
  if (g_pairs.size() >= kMaxPairTables) return nullptr;
  auto table = std::unique_ptr<PairTable>(new (std::nothrow) PairTable{from, to, true, {}});
  if (!table) return nullptr;
  for (int b = 0; b < 256 && table->single; ++b) {
    table->single = MapByte(dec, enc, static_cast<unsigned char>(b), &table->map[b]);
  }
  const PairTable* found = table->single ? table.get() : nullptr;
  try {
    g_pairs.push_back(std::move(table));
  } catch (...) {
    return nullptr;
  }
  return found;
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

ULONG CodePageTranslate(ULONG fromCodePage, ULONG toCodePage, const char* in,
                        std::size_t inLength, char* out, std::size_t outSize,
                        std::size_t* outLength) noexcept {
  *outLength = 0;
  iconv_t dec = t_iconv.Get(fromCodePage, true);
  iconv_t enc = t_iconv.Get(toCodePage, false);
  if (dec == kNoDescriptor || enc == kNoDescriptor) return ERROR_INVALID_PARAMETER;
  if (const PairTable* t = FindPairTable(fromCodePage, toCodePage, dec, enc); t != nullptr) {
    if (outSize < inLength) return ERROR_BUFFER_OVERFLOW;
    const auto* src = reinterpret_cast<const unsigned char*>(in);
    auto* dst = reinterpret_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < inLength; ++i) dst[i] = t->map[src[i]];
    *outLength = inLength;
    return 0;
  }
  iconv(dec, nullptr, nullptr, nullptr, nullptr);
  iconv(enc, nullptr, nullptr, nullptr, nullptr);
  char* src = const_cast<char*>(in);  // iconv's interface; it does not write there
  std::size_t srcLeft = inLength;
  char* dst = out;
  std::size_t dstLeft = outSize;
  char32_t wide[256];
  while (srcLeft > 0) {
    char* w = reinterpret_cast<char*>(wide);
    std::size_t wLeft = sizeof wide;
    if (iconv(dec, &src, &srcLeft, &w, &wLeft) == static_cast<std::size_t>(-1) && errno != E2BIG &&
        wLeft >= sizeof(char32_t)) {
      // EILSEQ or EINVAL: a byte the source does not define, or a sequence
      // cut off at the end. It stands for one unknown character.
      *reinterpret_cast<char32_t*>(w) = U'?';
      w += sizeof(char32_t);
      wLeft -= sizeof(char32_t);
      ++src;
      --srcLeft;
    }
    char* u = reinterpret_cast<char*>(wide);
    std::size_t uLeft = sizeof wide - wLeft;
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
