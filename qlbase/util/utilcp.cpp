// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/utilcp.h"

#include <strings.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/platform/codepage.h"
#include "qlbase/platform/module.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using Table = std::array<BYTE, 256>;

// Code page 850 to ISO 8859-1: every character that Latin-1 has goes to
// itself; the 32 it lacks (box drawing, blocks, dotless i, the florin, the
// double underline) take the 32 control codes 0x80 to 0x9F, so that the way
// back restores every byte.
constexpr Table k850To819 = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x9F,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0x9B, 0x9C, 0x9D, 0x90, 0x97, 0xC1, 0xC2, 0xC0, 0xA9, 0x87, 0x80, 0x83, 0x85, 0xA2, 0xA5, 0x93,
    0x94, 0x99, 0x98, 0x96, 0x91, 0x9A, 0xE3, 0xC3, 0x84, 0x82, 0x89, 0x88, 0x86, 0x81, 0x8A, 0xA4,
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x9E, 0xCD, 0xCE, 0xCF, 0x95, 0x92, 0x8D, 0x8C, 0xA6, 0xCC, 0x8B,
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4,
    0xAD, 0xB1, 0x8F, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0x8E, 0xA0,
};

constexpr bool IsPermutation(const Table& t) {
  std::array<bool, 256> seen{};
  for (BYTE b : t) {
    if (seen[b]) return false;
    seen[b] = true;
  }
  return true;
}

constexpr Table Inverse(const Table& t) {
  Table r{};
  for (int i = 0; i < 256; ++i) r[t[i]] = static_cast<BYTE>(i);
  return r;
}

constexpr Table Patched(Table t, std::initializer_list<std::pair<BYTE, BYTE>> changes) {
  for (const auto& [from, to] : changes) t[from] = to;
  return t;
}

constexpr Table k819To850 = Inverse(k850To819);

// Code page 437 differs from 850 where 850 gave up graphics for letters:
// cent and yen sit where 850 has o and O with stroke, and 0xBD and 0xBE
// are box drawing in 437 (they go where 850's o and O with stroke went).
// 437's pilcrow and section sign (0xF4 and 0xF5) go to 0x14 and 0x15, the
// control codes whose glyphs they are in 437, so those two bytes do not
// come back from a round trip; that is how the tables have always been.
constexpr Table k437To819 =
    Patched(k850To819,
            {{0x9B, 0xA2}, {0x9D, 0xA5}, {0xBD, 0xF8}, {0xBE, 0xD8}, {0xF4, 0x14}, {0xF5, 0x15}});
constexpr Table k819To437 =
    Patched(k819To850,
            {{0xA2, 0x9B}, {0xA5, 0x9D}, {0xA7, 0x15}, {0xB6, 0x14}, {0xD8, 0xBE}, {0xF8, 0xBD}});

static_assert(IsPermutation(k850To819), "850 to 819 must be lossless");
static_assert(Inverse(k819To850) == k850To819, "819 to 850 is the way back");
static_assert(k850To819[0] == 0 && k437To819[0] == 0 && k819To850[0] == 0 && k819To437[0] == 0,
              "the terminator is translated with the text");

constexpr bool KeepsAscii(const Table& t) {
  for (int b = 0; b < 0x80; ++b) {
    if (t[b] != b) return false;
  }
  return true;
}
static_assert(KeepsAscii(k850To819) && KeepsAscii(k437To819) && KeepsAscii(k819To850) &&
                  KeepsAscii(k819To437),
              "ASCII is itself in every built-in table");

// Mail is mostly ASCII, which every built-in table keeps, so a block of it
// is copied whole and only the other bytes are looked up.
void TranslateByBuiltInTable(const Table& table, const BYTE* in, BYTE* out,
                             std::size_t size) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; size - i >= 16; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (_mm_movemask_epi8(block) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), block);
      continue;
    }
    for (std::size_t k = i; k < i + 16; ++k) out[k] = table[in[k]];
  }
#else
  // A word at a time where the vector unit is not known to be there.
  for (; size - i >= 8; i += 8) {
    std::uint64_t block;
    std::memcpy(&block, in + i, 8);
    if ((block & 0x8080808080808080ULL) == 0) {
      std::memcpy(out + i, &block, 8);
      continue;
    }
    for (std::size_t k = i; k < i + 8; ++k) out[k] = table[in[k]];
  }
#endif
  for (; i < size; ++i) out[i] = table[in[i]];
}

// 1004 is a Latin-1 code page treated like 819 (iconv's IBM1004 differs
// from it on the control codes 0x80 to 0x9F).
ULONG Latin1As819(ULONG cp) noexcept { return cp == 1004 ? 819 : cp; }

const Table* BuiltInTable(ULONG source, ULONG target) noexcept {
  if (target == 819) {
    if (source == 850) return &k850To819;
    if (source == 437) return &k437To819;
  } else if (source == 819) {
    if (target == 850) return &k819To850;
    if (target == 437) return &k819To437;
  }
  return nullptr;
}

bool IsLatin1PcPage(ULONG cp) noexcept {
  return cp == 437 || cp == 850 || cp == 860 || cp == 861 || cp == 863 || cp == 865;
}

struct Translation {
  bool toNet;  // wnlAscii2Net, else wnlNet2Ascii
  ULONG set;   // 0: the text is copied as it is
};

// The module's direction and set for a pair; false when it has none.
// One line per row of the table.
// clang-format off
bool ChooseSet(ULONG source, ULONG target, Translation* t) noexcept {
  switch (target) {
    case 437: case 850: case 860: case 861: case 863: case 865: *t = {false, 1}; return true;
    case 852: *t = {false, 2}; return true;
    case 855: *t = {false, 15}; return true;
    case 856: case 862: *t = {false, 8}; return true;
    case 864: *t = {false, 6}; return true;
    case 866: *t = {false, 5}; return true;
    case 819: case 1004: *t = {true, IsLatin1PcPage(source) ? 1U : 0U}; return true;
    case 912: *t = {true, 2}; return true;
    case 915:
      if (source == 855) *t = {true, 15};
      else if (source == 866) *t = {true, 5};
      else return false;
      return true;
    case 916: *t = {true, 8}; return true;
    case 1089: *t = {true, 6}; return true;
    default: return false;
  }
}
// clang-format on

// Looked up on the first conversion through the module and kept; two
// threads that race here store the same addresses.
std::atomic<NETXLATFN> g_net2Ascii{nullptr};
std::atomic<NETXLATFN> g_ascii2Net{nullptr};

bool FindModule() noexcept {
  if (g_net2Ascii.load(std::memory_order_acquire) != nullptr) return true;
  void* module = ModuleLoad(NETXLAT_MODULE);
  auto* net2Ascii = reinterpret_cast<NETXLATFN>(ModuleQuerySymbol(module, NETXLAT_NET2ASCII));
  auto* ascii2Net = reinterpret_cast<NETXLATFN>(ModuleQuerySymbol(module, NETXLAT_ASCII2NET));
  if (net2Ascii == nullptr || ascii2Net == nullptr) return false;
  g_ascii2Net.store(ascii2Net, std::memory_order_release);
  g_net2Ascii.store(net2Ascii, std::memory_order_release);
  return true;
}

// The conversion this thread has handed to the module, for the module to
// ask (UtilQueryConversion).
struct Conversion {
  bool bActive = false;
  ULONG ulSource = 0;
  ULONG ulTarget = 0;
};
thread_local Conversion t_conversion;

void LogNoConversion(ULONG source, ULONG target) noexcept {
  QL_LOG(5, "UtilCodePageConvert: no conversion from code page %u to %u", source, target);
}

// A new text block of size bytes, or NULL with the log line.
MemPtr<char> NewText(ULONG size) noexcept {
  MemPtr<char> text(static_cast<char*>(MemAllocMem(__FILE__, __LINE__, size)));
  if (!text) QL_LOG(5, "UtilCodePageConvert: out of memory for %u bytes", size);
  return text;
}

char* ConvertWithModule(ULONG source, ULONG target, const char* text, ULONG length,
                        MemPtr<char> result) noexcept {
  Translation t{};
  if (!ChooseSet(source, target, &t)) {
    LogNoConversion(source, target);
    return nullptr;
  }
  if (t.set == 0) {
    std::memcpy(result.get(), text, length + 1);
    return result.release();
  }
  if (!FindModule()) {
    QL_LOG(5, "UtilCodePageConvert: module %s or its entry points %s and %s not found",
           NETXLAT_MODULE, NETXLAT_NET2ASCII, NETXLAT_ASCII2NET);
    return nullptr;
  }
  const NETXLATFN fn = t.toNet ? g_ascii2Net.load(std::memory_order_acquire)
                               : g_net2Ascii.load(std::memory_order_acquire);
  ULONG written = 0;
  t_conversion = {true, source, target};
  ULONG rc = fn(text, length, result.get(), &written, t.set);
  t_conversion = {};
  if (rc == 0 && written > length) rc = ERROR_BUFFER_OVERFLOW;
  if (rc != 0) {
    QL_LOG(5, "UtilCodePageConvert: %s with set %u failed from code page %u to %u; rc=%d",
           t.toNet ? NETXLAT_ASCII2NET : NETXLAT_NET2ASCII, t.set, source, target,
           static_cast<int>(rc));
    return nullptr;
  }
  result.get()[written] = '\0';
  return result.release();
}

// The result is sized for the text on the first try, so a text is
// converted once; a block far larger than the result is given back.
char* ConvertWithIconv(ULONG source, ULONG target, const char* text, ULONG length) noexcept {
  // A multi-byte target may need up to four bytes for one.
  const std::size_t most = 4 * static_cast<std::size_t>(length) + 16;
  const std::size_t room = CodePageTranslateRoom(source, target, text, length);
  // Eight bytes more, which the table loops use to store whole words up to
  // the end of the text.
  auto capacity = static_cast<ULONG>((room < most ? room : most) + 8);
  MemPtr<char> result = NewText(capacity + 1);
  if (!result) return nullptr;
  std::size_t written = 0;
  ULONG rc = CodePageTranslate(source, target, text, length, result.get(), capacity, &written);
  if (rc == ERROR_BUFFER_OVERFLOW && capacity < most) {
    capacity = static_cast<ULONG>(most);
    result = NewText(capacity + 1);
    if (!result) return nullptr;
    rc = CodePageTranslate(source, target, text, length, result.get(), capacity, &written);
  }
  if (rc != 0) {
    LogNoConversion(source, target);
    return nullptr;
  }
  result.get()[written] = '\0';
  constexpr std::size_t kSlack = 4096;
  if (capacity - written > kSlack) {
    void* smaller =
        MemReallocMem(__FILE__, __LINE__, result.get(), static_cast<ULONG>(written + 1));
    if (smaller != nullptr) {
      (void)result.release();
      result.reset(static_cast<char*>(smaller));
    }
  }
  return result.release();
}

}  // namespace

char* UtilCodePageConvert(ULONG sourceCodePage, ULONG targetCodePage, const char* text) noexcept {
  if (text == nullptr) {
    QL_LOG(5, "UtilCodePageConvert: no text to convert from code page %u to %u", sourceCodePage,
           targetCodePage);
    return nullptr;
  }
  const std::size_t size = std::strlen(text);
  // Room for the growth of a multi-byte target, in 32-bit sizes.
  if (size > 0x3FFFFFF0U) {
    QL_LOG(5, "UtilCodePageConvert: text of %zu bytes is too long", size);
    return nullptr;
  }
  const ULONG length = static_cast<ULONG>(size);
  if (ulCpConv) {
    MemPtr<char> result = NewText(length + 1);
    if (!result) return nullptr;
    return ConvertWithModule(sourceCodePage, targetCodePage, text, length, std::move(result));
  }
  const ULONG source = Latin1As819(sourceCodePage);
  const ULONG target = Latin1As819(targetCodePage);
  const Table* table = BuiltInTable(source, target);
  if (table == nullptr && source != target) return ConvertWithIconv(source, target, text, length);
  MemPtr<char> result = NewText(length + 1);
  if (!result) return nullptr;
  if (table != nullptr) {
    TranslateByBuiltInTable(*table, reinterpret_cast<const BYTE*>(text),
                            reinterpret_cast<BYTE*>(result.get()), std::size_t{length} + 1);
  } else {
    std::memcpy(result.get(), text, length + 1);
  }
  return result.release();
}

BOOL UtilQueryConversion(ULONG* sourceCodePage, ULONG* targetCodePage) noexcept {
  if (!t_conversion.bActive) return FALSE;
  if (sourceCodePage != nullptr) *sourceCodePage = t_conversion.ulSource;
  if (targetCodePage != nullptr) *targetCodePage = t_conversion.ulTarget;
  return TRUE;
}

// One line per row of the table.
// clang-format off
SHORT UtilGetNetCharset(ULONG codePage, ULONG* netCodePage, const char** charsetName) noexcept {
  ULONG net = 0;
  const char* name = nullptr;
  switch (codePage) {
    case 437: case 850: case 860: case 861: case 863: case 865: case 1004:
      net = 819, name = "ISO-8859-1";
      break;
    case 813: case 869: net = 813, name = "ISO-8859-7"; break;
    case 852: net = 912, name = "ISO-8859-2"; break;
    case 855: case 866: case 915: net = 915, name = "ISO-8859-5"; break;
    case 856: case 862: net = 916, name = "ISO-8859-8"; break;
    case 864: net = 1089, name = "ISO-8859-6"; break;
    default: return -1;
  }
  if (netCodePage != nullptr) *netCodePage = net;
  if (charsetName != nullptr) *charsetName = name;
  return 0;
}
// clang-format on

SHORT UtilGetNetCodepage(const char* charsetName, ULONG* netCodePage) noexcept {
  struct Charset {
    const char* name;
    ULONG codePage;
  };
  static constexpr Charset kCharsets[] = {
      {"ISO-8859-1", 819},  {"ISO-8859-2", 912}, {"ISO-8859-5", 915},
      {"ISO-8859-6", 1089}, {"ISO-8859-7", 813}, {"ISO-8859-8", 916},
  };
  ULONG found = 0;
  if (charsetName != nullptr) {
    for (const Charset& c : kCharsets) {
      if (strcasecmp(c.name, charsetName) == 0) found = c.codePage;
    }
  }
  if (netCodePage != nullptr) *netCodePage = found;
  return found != 0 ? 0 : 1;
}
