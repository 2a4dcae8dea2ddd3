// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/dbcs.h"

#if QLBASE_TEST_HOOKS
#include "qlbase/core/memtest.h"
#endif

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"

namespace {

// Lead-byte ranges as the platform's double-byte environment has always
// reported them. glibc's converters accept a narrower set for 949 (not the
// user rows C9 and FE) and 950 (A1 to F9 only); the wider ranges are kept, as
// a lead byte of a user-defined character must still take its trail along.
struct CodePageRanges {
  ULONG codePage;
  BYTE ranges[6];
};
constexpr BYTE kNoRanges[2] = {0, 0};
constexpr CodePageRanges kRanges[] = {
    {932, {0x81, 0x9F, 0xE0, 0xFC, 0, 0}}, {942, {0x81, 0x9F, 0xE0, 0xFC, 0, 0}},
    {943, {0x81, 0x9F, 0xE0, 0xFC, 0, 0}}, {936, {0x81, 0xFE, 0, 0, 0, 0}},
    {1381, {0x81, 0xFE, 0, 0, 0, 0}},      {1386, {0x81, 0xFE, 0, 0, 0, 0}},
    {949, {0x81, 0xFE, 0, 0, 0, 0}},       {950, {0x81, 0xFE, 0, 0, 0, 0}},
};

BYTE g_lead[256] = {};
BYTE g_leadHigh[128] = {};
BOOL g_hasLead = FALSE;
ULONG g_codePage = 0;
std::atomic<DbcsCodePageQuery> g_query{nullptr};

inline bool IsLead(unsigned char b) noexcept { return g_lead[b] != 0; }
inline unsigned char U(char c) noexcept { return static_cast<unsigned char>(c); }
inline unsigned char Lower(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
inline unsigned char Upper(unsigned char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// A character argument split into its bytes.
struct Char {
  unsigned char b[2];
  bool two;
};
Char FromCode(USHORT ch) noexcept {
  const auto hi = static_cast<unsigned char>(ch >> 8);
  const auto lo = static_cast<unsigned char>(ch & 0xFF);
  if (hi != 0 && IsLead(hi)) return {{hi, lo}, true};
  return {{lo, 0}, false};
}
USHORT CodeOf(const char* ch) noexcept {
  if (ch == nullptr) return 0;
  if (IsLead(U(ch[0])) && ch[1] != '\0') return static_cast<USHORT>(U(ch[0]) << 8 | U(ch[1]));
  return U(ch[0]);
}
char FillOf(const char* fill, char otherwise = ' ') noexcept {
  return fill != nullptr ? *fill : otherwise;
}
void SetFlag(BOOL* flag, bool value) noexcept {
  if (flag != nullptr) *flag = value ? TRUE : FALSE;
}

// The width of the character at s[i] in a text (terminated): 2 for a lead
// byte with a trail, else 1.
inline std::size_t Width(const unsigned char* s, std::size_t i) noexcept {
  return IsLead(s[i]) && s[i + 1] != 0 ? 2 : 1;
}
// The width of the character at s[i] in an area of n bytes: 2 for a lead byte
// (even one at n - 1, which a limit cuts), else 1. Never reads past n.
inline std::size_t AreaWidth(const unsigned char* s, std::size_t i) noexcept {
  return IsLead(s[i]) ? 2 : 1;
}

// Whether the byte at n - 1 of an area starts a two-byte character, that is
// whether n cuts one.
bool CutAt(const unsigned char* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    const std::size_t w = AreaWidth(s, i);
    if (i + w > n) return true;
    i += w;
  }
  return false;
}

void* MemCopy(void* dst, const void* src, std::size_t n, char fill, BOOL* filled, bool move) {
  if (n == 0) {
    SetFlag(filled, false);
    return dst;
  }
  const bool cut = CutAt(static_cast<const unsigned char*>(src), n);
  if (move) {
    std::memmove(dst, src, n);
  } else {
    std::memcpy(dst, src, n);
  }
  if (cut) static_cast<char*>(dst)[n - 1] = fill;
  SetFlag(filled, cut);
  return dst;
}

void* MemCcpy(void* dst, const void* src, USHORT code, std::size_t n, char fill, BOOL* filled) {
  const Char c = FromCode(code);
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  SetFlag(filled, false);
  std::size_t i = 0;
  while (i < n) {
    if (IsLead(s[i])) {
      if (i + 1 >= n) {
        d[i] = static_cast<unsigned char>(fill);
        SetFlag(filled, true);
        return nullptr;
      }
      d[i] = s[i];
      d[i + 1] = s[i + 1];
      i += 2;
      if (c.two && s[i - 2] == c.b[0] && s[i - 1] == c.b[1]) return d + i;
    } else {
      d[i] = s[i];
      ++i;
      if (!c.two && s[i - 1] == c.b[0]) return d + i;
    }
  }
  return nullptr;
}

void* MemSet(void* buf, USHORT code, std::size_t n, char fill) {
  const Char c = FromCode(code);
  auto* d = static_cast<unsigned char*>(buf);
  if (!c.two) {
    std::memset(d, c.b[0], n);
    return buf;
  }
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) {
    d[i] = c.b[0];
    d[i + 1] = c.b[1];
  }
  if (i < n) d[i] = static_cast<unsigned char>(fill);
  return buf;
}

// A byte that is not a lead byte ends a character whatever its role (a
// one-byte character or a trail), so the place after it starts one. Within a
// run of lead-byte values after such a place, roles alternate: lead, trail,
// lead ... This lets a search jump to a candidate and check it by counting
// the lead-byte values just before it, instead of walking from the start.
bool StartsCharacter(const unsigned char* text, const unsigned char* p) noexcept {
  std::size_t run = 0;
  while (p > text && IsLead(p[-1])) {
    --p;
    ++run;
  }
  return run % 2 == 0;
}

char* StrChr(const char* text, USHORT code, bool last) {
  const Char c = FromCode(code);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  if (!g_hasLead || (!c.two && !IsLead(c.b[0]))) {
    // A one-byte character that is no lead byte: the standard search finds
    // the candidates, which must start a character.
    if (!last) {
      for (const char* p = std::strchr(text, c.b[0]); p != nullptr;
           p = std::strchr(p + 1, c.b[0])) {
        if (c.b[0] == 0 || !g_hasLead ||
            StartsCharacter(s, reinterpret_cast<const unsigned char*>(p))) {
          return const_cast<char*>(p);
        }
      }
      return nullptr;
    }
    const std::size_t len = std::strlen(text);
    if (c.b[0] == 0) return const_cast<char*>(text + len);
    for (const void* p = memrchr(text, c.b[0], len); p != nullptr;
         p = memrchr(text, c.b[0], static_cast<std::size_t>(static_cast<const char*>(p) - text))) {
      if (!g_hasLead || StartsCharacter(s, static_cast<const unsigned char*>(p))) {
        return static_cast<char*>(const_cast<void*>(p));
      }
    }
    return nullptr;
  }
  const unsigned char* found = nullptr;
  std::size_t i = 0;
  for (; s[i] != 0; i += Width(s, i)) {
    const bool match =
        c.two ? s[i] == c.b[0] && s[i + 1] == c.b[1] : s[i] == c.b[0] && Width(s, i) == 1;
    if (match) {
      found = s + i;
      if (!last) break;
    }
  }
  return reinterpret_cast<char*>(const_cast<unsigned char*>(found));
}

// Compares at most n bytes (SIZE_MAX: to the terminator) of two texts,
// folding one-byte characters.
int CompareFolded(const unsigned char* a, const unsigned char* b, std::size_t n, bool texts) {
  std::size_t i = 0;
  while (i < n) {
    if (IsLead(a[i]) && i + 1 < n && (!texts || a[i + 1] != 0)) {
      for (int k = 0; k < 2; ++k, ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
      }
      continue;
    }
    const unsigned char x = IsLead(a[i]) ? a[i] : Lower(a[i]);
    const unsigned char y = IsLead(a[i]) ? b[i] : Lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (texts && a[i] == 0) return 0;
    ++i;
  }
  return 0;
}

char* Fold(char* text, bool upper) {
  auto* s = reinterpret_cast<unsigned char*>(text);
  std::size_t i = 0;
  while (s[i] != 0) {
    const std::size_t w = Width(s, i);
    if (w == 1) s[i] = upper ? Upper(s[i]) : Lower(s[i]);
    i += w;
  }
  return text;
}

// The characters of a set: one-byte characters, lead and trail maps and the
// list of two-byte characters.
class CharSet {
 public:
  explicit CharSet(const char* set) noexcept : set_(reinterpret_cast<const unsigned char*>(set)) {
    std::size_t i = 0;
    while (set_[i] != 0) {
      const std::size_t w = Width(set_, i);
      if (w == 1) {
        Mark(single_, set_[i]);
      } else {
        Mark(lead_, set_[i]);
        Mark(trail_, set_[i + 1]);
      }
      i += w;
    }
  }
  // Whether the character of width w at s is in the set.
  bool Has(const unsigned char* s, std::size_t w) const noexcept {
    if (w == 1) return Marked(single_, s[0]);
    if (!Marked(lead_, s[0]) || !Marked(trail_, s[1])) return false;
    // The two-byte characters are listed in the set text itself.
    std::size_t i = 0;
    while (set_[i] != 0) {
      const std::size_t v = Width(set_, i);
      if (v == 2 && set_[i] == s[0] && set_[i + 1] == s[1]) return true;
      i += v;
    }
    return false;
  }

 private:
  static void Mark(std::uint32_t* map, unsigned char b) noexcept { map[b >> 5] |= 1U << (b & 31); }
  static bool Marked(const std::uint32_t* map, unsigned char b) noexcept {
    return (map[b >> 5] >> (b & 31) & 1U) != 0;
  }
  const unsigned char* set_;
  std::uint32_t single_[8] = {};
  std::uint32_t lead_[8] = {};
  std::uint32_t trail_[8] = {};
};

// Length of the leading part of text whose characters are (in) or are not
// (!in) in the set.
std::size_t Span(const char* text, const char* set, bool in) {
  const CharSet cs(set);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (s[i] != 0) {
    const std::size_t w = Width(s, i);
    if (cs.Has(s + i, w) != in) break;
    i += w;
  }
  return i;
}

char* StrNcat(char* dst, const char* src, std::size_t n, char fill, BOOL* filled, bool over) {
  auto* d = reinterpret_cast<unsigned char*>(dst + std::strlen(dst));
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  SetFlag(filled, false);
  std::size_t i = 0;
  while (i < n && s[i] != 0) {
    if (!IsLead(s[i])) {
      d[i] = s[i];
      ++i;
      continue;
    }
    if (i + 1 < n) {
      // A lead byte without its trail is half a character: it is not
      // appended, so the text never ends with one.
      if (s[i + 1] == 0) break;
      d[i] = s[i];
      d[i + 1] = s[i + 1];
      i += 2;
      continue;
    }
    // The last allowed byte is a lead byte.
    if (over) {
      if (s[i + 1] == 0) break;
      d[i] = s[i];
      d[i + 1] = s[i + 1];
      i += 2;
    } else {
      d[i] = static_cast<unsigned char>(fill);
      if (fill != '\0') ++i;
    }
    SetFlag(filled, true);
    break;
  }
  d[i] = 0;
  return dst;
}

// mc_strncpy and ms_strncpy. The old destination text is tracked as it is
// overwritten: oldNext is where its next character starts, and its bytes are
// read before they are overwritten.
char* StrNcpy(char* dst, const char* src, std::size_t n, char fill, ULONG* outcome, bool over) {
  auto* d = reinterpret_cast<unsigned char*>(dst);
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  const auto f = static_cast<unsigned char>(fill);
  auto finish = [&](ULONG result) {
    if (outcome != nullptr) *outcome = result;
    return dst;
  };
  if (n == 0) return finish(MS_SOURCE_ENDED);
  std::size_t oldNext = 0;
  bool oldEnded = false;
  auto consume = [&](std::size_t end) {  // the old characters starting before end
    while (!oldEnded && oldNext < end) {
      if (d[oldNext] == 0) {
        oldEnded = true;
        break;
      }
      oldNext += Width(d, oldNext);
    }
  };
  // 0 single, 1 lead, 2 trail, -1 past the old text; after consume(p).
  auto roleAt = [&](std::size_t p) -> int {
    if (oldEnded) return -1;
    if (oldNext > p) return 2;
    if (d[p] == 0) return -1;
    return Width(d, p) == 2 ? 1 : 0;
  };
  // A lead byte at the last allowed place counts as two bytes: s[n] is read
  // only when over allows the copy to go past n.
  auto srcTwo = [&](std::size_t p) {
    return IsLead(s[p]) && ((p + 1 >= n && !over) || s[p + 1] != 0);
  };

  std::size_t i = 0;
  while (s[i] != 0) {
    consume(i);
    const int role = roleAt(i);
    if (role < 0) break;
    const std::size_t rem = n - i;
    const bool two = srcTwo(i);
    if (two && (rem == 2 || (rem == 1 && over))) {
      consume(i + 1);
      const bool repair = roleAt(i + 1) == 1;  // an old character starts at i + 1
      d[i] = s[i];
      d[i + 1] = s[i + 1];
      ULONG result = MS_LIMIT_IN_OLD | (rem == 1 ? MS_OVER : 0);
      if (repair) {
        d[i + 2] = f;
        result |= MS_FILLED_OLD;
      }
      return finish(result);
    }
    if (rem == 1) {
      if (!two) {
        d[i] = s[i];
        if (role != 1) return finish(MS_LIMIT_IN_OLD);
        d[i + 1] = f;  // the old trail lost its lead byte
        return finish(MS_LIMIT_IN_OLD | MS_FILLED_OLD);
      }
      if (role != 2) return finish(MS_LIMIT_IN_OLD | MS_NOT_COPIED);
      d[i] = f;  // an old trail whose lead byte was overwritten
      return finish(MS_LIMIT_IN_OLD | MS_FILLED_SOURCE);
    }
    const std::size_t w = two ? 2 : 1;
    consume(i + w);
    d[i] = s[i];
    if (w == 2) d[i + 1] = s[i + 1];
    i += w;
  }
  while (i < n) {
    if (s[i] == 0) {
      std::memset(d + i, 0, n - i);
      return finish(MS_SOURCE_ENDED);
    }
    const bool two = srcTwo(i);
    if (two && n - i == 1) {
      if (!over) {
        d[i] = f;
        return finish(MS_LIMIT_AFTER | MS_FILLED_SOURCE);
      }
      d[i] = s[i];
      d[i + 1] = s[i + 1];
      return finish(MS_LIMIT_AFTER | MS_OVER);
    }
    d[i] = s[i];
    if (two) d[i + 1] = s[i + 1];
    i += two ? 2 : 1;
  }
  return finish(MS_LIMIT_AFTER);
}

char* StrNset(char* text, USHORT code, std::size_t n, char fill, BOOL* filled) {
  auto* t = reinterpret_cast<unsigned char*>(text);
  std::size_t len = 0;
  while (len < n && t[len] != 0) ++len;
  // Does the new part end inside an old two-byte character?
  bool cutOld = false;
  for (std::size_t i = 0; i < len;) {
    const std::size_t w = Width(t, i);
    if (i + w > len) cutOld = true;
    i += w;
  }
  const Char c = FromCode(code);
  bool usedFill = false;
  if (c.two) {
    std::size_t i = 0;
    for (; i + 1 < len; i += 2) {
      t[i] = c.b[0];
      t[i + 1] = c.b[1];
    }
    if (i < len) {
      t[i] = static_cast<unsigned char>(fill);
      usedFill = true;
    }
  } else {
    std::memset(t, c.b[0], len);
  }
  if (cutOld) {
    t[len] = static_cast<unsigned char>(fill);
    usedFill = true;
  }
  SetFlag(filled, usedFill);
  return text;
}

// The tokeniser's entries: one per thread, in thread-local storage, so that
// an entry goes away with its thread. The lock guards the count of entries,
// taken when a thread makes its entry and when the entry is freed.
struct TokenEntry {
  char* position;  // where the next call without a text goes on; NULL: none
};
std::mutex* g_tokenLock = nullptr;  // made by initdbcs, never freed
std::atomic<bool> g_failLock{false};
ULONG g_tokenEntries = 0;  // guarded by g_tokenLock

bool LockTokens() noexcept {
  if (g_tokenLock == nullptr || g_failLock.load()) return false;
  try {
    g_tokenLock->lock();
  } catch (...) {
    return false;
  }
  return true;
}

struct TokenHolder {
  TokenEntry* entry = nullptr;
  TokenHolder() = default;
  TokenHolder(const TokenHolder&) = delete;
  TokenHolder& operator=(const TokenHolder&) = delete;
  ~TokenHolder() {
    if (entry == nullptr) return;
    MemFreeMem(__FILE__, __LINE__, entry);
    if (LockTokens()) {
      --g_tokenEntries;
      g_tokenLock->unlock();
    }
  }
};
thread_local TokenHolder t_token;

TokenEntry* ThreadEntry() noexcept {
  if (t_token.entry != nullptr) return t_token.entry;
  if (!LockTokens()) {
    QL_LOG(5, "mc_strtok: run-time error R6017 - unexpected multithread lock error");
    return nullptr;
  }
  auto* entry = static_cast<TokenEntry*>(MemAllocMem(__FILE__, __LINE__, sizeof(TokenEntry)));
  if (entry != nullptr) {
    entry->position = nullptr;
    ++g_tokenEntries;
  }
  g_tokenLock->unlock();
  if (entry == nullptr) {
    QL_LOG(5, "mc_strtok: no memory for the entry of this thread");
    return nullptr;
  }
  t_token.entry = entry;
  return entry;
}

}  // namespace

// ---- Tables -------------------------------------------------------------------

void DbcsSetCodePageQuery(DbcsCodePageQuery query) noexcept { g_query.store(query); }

BOOL initdbcs() noexcept {
  if (g_tokenLock == nullptr) g_tokenLock = new (std::nothrow) std::mutex;
  if (g_tokenLock == nullptr) QL_LOG(5, "initdbcs: the tokeniser's lock could not be made");
  const DbcsCodePageQuery query = g_query.load();
  return DbcsSetCodePage(query != nullptr ? query() : 0);
}

const BYTE* DbcsQueryLeadRanges(ULONG codePage) noexcept {
  for (const CodePageRanges& r : kRanges) {
    if (r.codePage == codePage) return r.ranges;
  }
  return kNoRanges;
}

BOOL DbcsSetCodePage(ULONG codePage) noexcept {
  std::memset(g_lead, 0, sizeof g_lead);
  const BYTE* r = DbcsQueryLeadRanges(codePage);
  BOOL any = FALSE;
  for (; r[0] != 0 || r[1] != 0; r += 2) {
    for (unsigned b = r[0]; b <= r[1]; ++b) g_lead[b] = 1;
    any = TRUE;
  }
  std::memcpy(g_leadHigh, g_lead + 128, sizeof g_leadHigh);
  g_hasLead = any;
  g_codePage = codePage;
  return any;
}

ULONG DbcsQueryCodePage() noexcept { return g_codePage; }
const BYTE* DbcsQueryLeadTable() noexcept { return g_lead; }
const BYTE* DbcsQueryLeadTableHigh() noexcept { return g_leadHigh; }
BOOL DbcsQueryHasLeadBytes() noexcept { return g_hasLead; }

// ---- Texts and characters -----------------------------------------------------

int dbcsvld(char* text, ULONG* position, BOOL cut) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (s[i] != 0) {
    if (IsLead(s[i]) && s[i + 1] == 0) {
      if (position != nullptr) *position = static_cast<ULONG>(i + 1);
      if (cut) text[i] = '\0';
      return 0;
    }
    i += Width(s, i);
  }
  return 1;
}

char* FirstByte(const char* text, const char* p) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const auto target = static_cast<std::size_t>(p - text);
  std::size_t i = 0;
  while (s[i] != 0) {
    const std::size_t w = Width(s, i);
    if (i + w > target) break;
    i += w;
  }
  return const_cast<char*>(text + (i <= target ? i : target));
}

int getctype(const char* text, ULONG offset) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (s[i] != 0) {
    const std::size_t w = Width(s, i);
    // A lead byte just before the terminator is still a lead byte, the one
    // dbcsvld reports as lacking its trail.
    if (i == offset) return IsLead(s[i]) ? 1 : 0;
    if (w == 2 && i + 1 == offset) return 2;
    i += w;
  }
  return 0;
}

BOOL IsSbcsStr(const char* text) noexcept {
  for (const auto* s = reinterpret_cast<const unsigned char*>(text); *s != 0; ++s) {
    if (IsLead(*s)) return FALSE;
  }
  return TRUE;
}

char* NextChar(const char* p) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  if (s[0] == 0) return const_cast<char*>(p);
  return const_cast<char*>(p + Width(s, 0));
}

char* PrevChar(const char* text, const char* p) noexcept {
  if (p <= text) return const_cast<char*>(text);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const auto target = static_cast<std::size_t>(p - text);
  std::size_t i = 0;
  std::size_t prev = 0;
  while (i < target && s[i] != 0) {
    prev = i;
    i += Width(s, i);
  }
  return const_cast<char*>(text + prev);
}

const char* SplitLine(const char* source, char* target, ULONG n) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(source);
  std::size_t i = 0;
  while (i < n && s[i] != 0) {
    const std::size_t w = i + 1 < n ? Width(s, i) : AreaWidth(s, i);
    if (i + w > n) break;
    i += w;
  }
  std::memcpy(target, source, i);
  target[i] = '\0';
  return s[i] == 0 ? nullptr : source + i;
}

ULONG StrlenSoSi(const char* text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  ULONG runs = 0;
  bool inRun = false;
  while (s[i] != 0) {
    const std::size_t w = Width(s, i);
    if (w == 2 && !inRun) ++runs;
    inRun = w == 2;
    i += w;
  }
  return static_cast<ULONG>(i) + 2 * runs;
}

std::size_t mc_strlen(const char* text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t chars = 0;
  std::size_t i = 0;
  if (!g_hasLead) return std::strlen(text);
  // parity is 1 after a lead byte that starts a character; every byte is
  // looked at once, and the only chain between bytes is that one bit.
  unsigned parity = 0;
  for (; s[i] != 0; ++i) {
    const unsigned lead = g_lead[s[i]];
    const unsigned next = (parity ^ 1U) & lead;
    chars += (lead & next) | ((lead ^ 1U) & (parity ^ 1U));
    parity = next;
  }
  return chars;
}

// ---- The mc_ family ---------------------------------------------------------------

void* mc_memccpy(void* dst, const void* src, USHORT ch, std::size_t n) noexcept {
  return MemCcpy(dst, src, ch, n, ' ', nullptr);
}

void* mc_memchr(const void* buf, USHORT ch, std::size_t n) noexcept {
  const Char c = FromCode(ch);
  const auto* s = static_cast<const unsigned char*>(buf);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t w = AreaWidth(s, i);
    if (i + w > n) return nullptr;
    if (c.two ? (w == 2 && s[i] == c.b[0] && s[i + 1] == c.b[1]) : (w == 1 && s[i] == c.b[0])) {
      return const_cast<unsigned char*>(s + i);
    }
    i += w;
  }
  return nullptr;
}

void* mc_memcpy(void* dst, const void* src, std::size_t n) noexcept {
  return MemCopy(dst, src, n, ' ', nullptr, false);
}

int mc_memicmp(const void* a, const void* b, std::size_t n) noexcept {
  return CompareFolded(static_cast<const unsigned char*>(a), static_cast<const unsigned char*>(b),
                       n, false);
}

void* mc_memmove(void* dst, const void* src, std::size_t n) noexcept {
  return MemCopy(dst, src, n, ' ', nullptr, true);
}

void* mc_memset(void* buf, USHORT ch, std::size_t n) noexcept { return MemSet(buf, ch, n, ' '); }

char* mc_strchr(const char* text, USHORT ch) noexcept { return StrChr(text, ch, false); }
char* mc_strrchr(const char* text, USHORT ch) noexcept { return StrChr(text, ch, true); }

int mc_stricmp(const char* a, const char* b) noexcept {
  return CompareFolded(reinterpret_cast<const unsigned char*>(a),
                       reinterpret_cast<const unsigned char*>(b), SIZE_MAX, true);
}

int mc_strnicmp(const char* a, const char* b, std::size_t n) noexcept {
  return CompareFolded(reinterpret_cast<const unsigned char*>(a),
                       reinterpret_cast<const unsigned char*>(b), n, true);
}

char* mc_strlwr(char* text) noexcept { return Fold(text, false); }
char* mc_strupr(char* text) noexcept { return Fold(text, true); }

char* mc_strncat(char* dst, const char* src, std::size_t n) noexcept {
  return StrNcat(dst, src, n, '\0', nullptr, false);
}

char* mc_strncpy(char* dst, const char* src, std::size_t n) noexcept {
  return StrNcpy(dst, src, n, ' ', nullptr, false);
}

char* mc_strnset(char* text, USHORT ch, std::size_t n) noexcept {
  return StrNset(text, ch, n, ' ', nullptr);
}

char* mc_strset(char* text, USHORT ch) noexcept {
  return StrNset(text, ch, SIZE_MAX, ' ', nullptr);
}

char* mc_strrev(char* text) noexcept {
  auto* s = reinterpret_cast<unsigned char*>(text);
  // Swap each two-byte character first, so the whole reversal restores it.
  std::size_t i = 0;
  while (s[i] != 0) {
    const std::size_t w = Width(s, i);
    if (w == 2) {
      const unsigned char t = s[i];
      s[i] = s[i + 1];
      s[i + 1] = t;
    }
    i += w;
  }
  for (std::size_t a = 0, b = i; a + 1 < b; ++a, --b) {
    const unsigned char t = s[a];
    s[a] = s[b - 1];
    s[b - 1] = t;
  }
  return text;
}

char* mc_strstr(const char* text, const char* pattern) noexcept {
  const std::size_t m = std::strlen(pattern);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  for (;;) {
    if (std::strncmp(text + i, pattern, m) == 0) return const_cast<char*>(text + i);
    if (s[i] == 0) return nullptr;
    i += Width(s, i);
  }
}

std::size_t mc_strcspn(const char* text, const char* set) noexcept {
  return Span(text, set, false);
}
std::size_t mc_strspn(const char* text, const char* set) noexcept { return Span(text, set, true); }

char* mc_strpbrk(const char* text, const char* set) noexcept {
  const std::size_t i = Span(text, set, false);
  return text[i] != '\0' ? const_cast<char*>(text + i) : nullptr;
}

char* mc_strtok(char* text, const char* delimiters) noexcept {
  TokenEntry* entry = ThreadEntry();
  if (entry == nullptr) return nullptr;
  char* p = text != nullptr ? text : entry->position;
  if (p == nullptr) return nullptr;
  const CharSet cs(delimiters);
  auto* s = reinterpret_cast<unsigned char*>(p);
  std::size_t i = 0;
  while (s[i] != 0 && cs.Has(s + i, Width(s, i))) i += Width(s, i);
  if (s[i] == 0) {
    entry->position = p + i;
    return nullptr;
  }
  const std::size_t start = i;
  while (s[i] != 0) {
    const std::size_t w = Width(s, i);
    if (cs.Has(s + i, w)) {
      s[i] = 0;
      entry->position = p + i + w;
      return p + start;
    }
    i += w;
  }
  entry->position = p + i;
  return p + start;
}

// ---- The ms_ family ---------------------------------------------------------------

void* ms_memccpy(void* dst, const void* src, const char* ch, std::size_t n, const char* fill,
                 BOOL* filled) noexcept {
  return MemCcpy(dst, src, CodeOf(ch), n, FillOf(fill), filled);
}

void* ms_memchr(const void* buf, const char* ch, std::size_t n) noexcept {
  return mc_memchr(buf, CodeOf(ch), n);
}

void* ms_memcpy(void* dst, const void* src, std::size_t n, const char* fill,
                BOOL* filled) noexcept {
  return MemCopy(dst, src, n, FillOf(fill), filled, false);
}

void* ms_memmove(void* dst, const void* src, std::size_t n, const char* fill,
                 BOOL* filled) noexcept {
  return MemCopy(dst, src, n, FillOf(fill), filled, true);
}

void* ms_memset(void* buf, const char* ch, std::size_t n, const char* fill) noexcept {
  return MemSet(buf, CodeOf(ch), n, FillOf(fill));
}

char* ms_strchr(const char* text, const char* ch) noexcept {
  return StrChr(text, CodeOf(ch), false);
}
char* ms_strrchr(const char* text, const char* ch) noexcept {
  return StrChr(text, CodeOf(ch), true);
}

char* ms_strncat(char* dst, const char* src, std::size_t n, const char* fill, BOOL* filled,
                 BOOL over) noexcept {
  return StrNcat(dst, src, n, FillOf(fill, '\0'), filled, over != FALSE);
}

char* ms_strncpy(char* dst, const char* src, std::size_t n, const char* fill, ULONG* outcome,
                 BOOL over) noexcept {
  return StrNcpy(dst, src, n, FillOf(fill), outcome, over != FALSE);
}

char* ms_strnset(char* text, const char* ch, std::size_t n, const char* fill,
                 BOOL* filled) noexcept {
  return StrNset(text, CodeOf(ch), n, FillOf(fill), filled);
}

char* ms_strset(char* text, const char* ch, const char* fill, BOOL* filled) noexcept {
  return StrNset(text, CodeOf(ch), SIZE_MAX, FillOf(fill), filled);
}

#if QLBASE_TEST_HOOKS
void DbcsTestFailLock(BOOL fail) noexcept { g_failLock.store(fail != FALSE); }
#endif

ULONG DbcsQueryTokenEntries() noexcept {
  if (!LockTokens()) return 0;
  const ULONG n = g_tokenEntries;
  g_tokenLock->unlock();
  return n;
}
