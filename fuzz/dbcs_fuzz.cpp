// QLBASE - base library of the Quillon mail system.
//
// Drives the double-byte functions on arbitrary bytes in the double-byte code
// pages and checks them against a plain walk of the text. Areas with a limit
// are heap blocks of exactly that size, so the sanitizer sees any byte read
// or written past a limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qlbase/core/dbcs.h"

namespace {

constexpr ULONG kCodePages[] = {932, 936, 949, 950};

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Lead(unsigned char b) { return DbcsQueryLeadTable()[b] != 0; }

// Roles in a text: 0 single, 1 lead, 2 trail.
std::vector<int> Roles(const unsigned char* s, std::size_t len) {
  std::vector<int> roles(len, 0);
  for (std::size_t i = 0; i < len;) {
    if (Lead(s[i]) && i + 1 < len) {
      roles[i] = 1;
      roles[i + 1] = 2;
      i += 2;
    } else {
      ++i;
    }
  }
  return roles;
}

// Bytes of whole characters of an area of n bytes (a lead byte counts two).
std::size_t Fit(const unsigned char* s, std::size_t n, bool stopAtZero) {
  std::size_t i = 0;
  while (i < n && !(stopAtZero && s[i] == 0)) {
    const std::size_t w = Lead(s[i]) && !(stopAtZero && i + 1 < n && s[i + 1] == 0) ? 2 : 1;
    if (i + w > n) break;
    i += w;
  }
  return i;
}

struct Block {  // a heap area of exactly n bytes
  explicit Block(const unsigned char* data, std::size_t n)
      : p(static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n))) {
    if (n != 0) std::memcpy(p, data, n);
  }
  ~Block() { std::free(p); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  unsigned char* p;
};

void Texts(const unsigned char* data, std::size_t size, USHORT ch, std::size_t n) {
  // The text ends at the first zero byte of the input, or its end.
  std::vector<unsigned char> buf(data, data + size);
  buf.push_back(0);
  char* text = reinterpret_cast<char*>(buf.data());
  const std::size_t len = std::strlen(text);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const std::vector<int> roles = Roles(s, len);

  std::size_t chars = 0;
  std::size_t runs = 0;
  for (std::size_t i = 0; i < len; ++i) {
    // A lead byte cut by the terminator is still reported as a lead byte.
    const int role = roles[i] == 0 && i + 1 == len && Lead(s[i]) ? 1 : roles[i];
    Check(getctype(text, static_cast<ULONG>(i)) == role);
    const std::size_t start = roles[i] == 2 ? i - 1 : i;
    Check(FirstByte(text, text + i) == text + start);
    if (roles[i] != 2) {
      ++chars;
      if (roles[i] == 1 && (i < 2 || roles[i - 1] != 2)) ++runs;
      Check(NextChar(text + i) == text + i + (roles[i] == 1 ? 2 : 1));
    }
  }
  Check(mc_strlen(text) == chars);
  Check(StrlenSoSi(text) == len + 2 * runs);
  const bool dangling = len != 0 && roles[len - 1] == 0 && Lead(s[len - 1]);
  ULONG pos = 0;
  Check(dbcsvld(text, &pos, FALSE) == (dangling ? 0 : 1));
  if (dangling) Check(pos == len);

  // First and last character equal to ch, from the walk.
  const bool two = (ch >> 8) != 0 && Lead(static_cast<unsigned char>(ch >> 8));
  const char* first = nullptr;
  const char* last = nullptr;
  for (std::size_t i = 0; i < len; ++i) {
    if (roles[i] == 2) continue;
    const bool match = two ? roles[i] == 1 && s[i] == (ch >> 8) && s[i + 1] == (ch & 0xFF)
                           : roles[i] == 0 && s[i] == (ch & 0xFF);
    if (match) {
      if (first == nullptr) first = text + i;
      last = text + i;
    }
  }
  if (!two && (ch & 0xFF) == 0) first = last = text + len;
  Check(mc_strchr(text, ch) == first);
  Check(mc_strrchr(text, ch) == last);

  // A pattern that starts inside the text matches only at a character start.
  if (len > 2) {
    const char* hit = mc_strstr(text, text + len / 2);
    Check(hit == nullptr || roles[static_cast<std::size_t>(hit - text)] != 2);
  }
  for (char* t = mc_strtok(text, ",;"); t != nullptr; t = mc_strtok(nullptr, ",;")) {
    Check(roles[static_cast<std::size_t>(t - text)] != 2);
  }

  // SplitLine into a target of exactly n + 1 bytes.
  std::vector<unsigned char> again(data, data + size);
  again.push_back(0);
  const char* src = reinterpret_cast<const char*>(again.data());
  const std::vector<unsigned char> zeros(n + 1, 0);
  Block target(zeros.data(), n + 1);
  const char* rest = SplitLine(src, reinterpret_cast<char*>(target.p), static_cast<ULONG>(n));
  const std::size_t copied = std::strlen(reinterpret_cast<char*>(target.p));
  Check(copied == Fit(again.data(), n, true));
  Check(rest == (copied == len ? nullptr : src + copied));
}

void Areas(const unsigned char* data, std::size_t size, USHORT ch, std::size_t n) {
  if (n > size) n = size;
  Block a(data, n);
  Block b(data + (size - n), n);
  Block d(data, n);
  (void)mc_memchr(a.p, ch, n);
  (void)mc_memicmp(a.p, b.p, n);
  (void)mc_memccpy(d.p, a.p, ch, n);
  (void)mc_memset(d.p, ch, n);
  mc_memcpy(d.p, a.p, n);
  const std::size_t fit = Fit(a.p, n, false);
  Check(std::memcmp(d.p, a.p, fit) == 0);
  if (fit < n) Check(d.p[n - 1] == ' ');
  BOOL filled = FALSE;
  ms_memmove(d.p, a.p, n, "*", &filled);
  Check((filled != FALSE) == (fit < n));
}

// The copies over an old destination text: nothing beyond the limit and the
// old text changes, and whole characters of the source are copied.
void Copies(const unsigned char* data, std::size_t size, std::size_t n) {
  const std::size_t half = size / 2;
  std::vector<unsigned char> src(data, data + half);
  src.push_back(0);
  std::vector<unsigned char> old(data + half, data + size);
  old.push_back(0);
  const std::size_t oldLen = std::strlen(reinterpret_cast<char*>(old.data()));
  const std::size_t srcLen = std::strlen(reinterpret_cast<char*>(src.data()));
  for (int over = 0; over < 2; ++over) {
    const std::size_t room = (n > oldLen + 1 ? n : oldLen + 1) + (over ? 2 : 0) + 1;
    std::vector<unsigned char> dst(room + 8, '#');
    std::memcpy(dst.data(), old.data(), oldLen + 1);
    ULONG outcome = 0;
    ms_strncpy(reinterpret_cast<char*>(dst.data()), reinterpret_cast<char*>(src.data()), n, nullptr,
               &outcome, over);
    const std::size_t limit = n + (over ? 1 : 0);
    const std::size_t reach = limit > oldLen + 1 ? limit : oldLen + 1;
    for (std::size_t i = reach; i < dst.size(); ++i) Check(dst[i] == '#');
    const std::size_t fit = Fit(src.data(), n < srcLen ? n : srcLen, true);
    Check(std::memcmp(dst.data(), src.data(), fit) == 0);
    Check(outcome != 0);
  }
  // strncat into a destination that holds the old text.
  std::vector<unsigned char> cat(oldLen + n + 2 + 8, '#');
  std::memcpy(cat.data(), old.data(), oldLen + 1);
  mc_strncat(reinterpret_cast<char*>(cat.data()), reinterpret_cast<char*>(src.data()), n);
  const std::size_t added = std::strlen(reinterpret_cast<char*>(cat.data())) - oldLen;
  Check(added <= n);
  Check(std::memcmp(cat.data() + oldLen, src.data(), added) == 0);
  Check(added == 0 ||
        !(Roles(cat.data() + oldLen, added).back() == 0 && Lead(cat[oldLen + added - 1])));
  for (std::size_t i = oldLen + n + 1; i < cat.size(); ++i) Check(cat[i] == '#');
  // strnset never passes the text's end.
  std::vector<unsigned char> set(old);
  set.push_back('#');
  (void)mc_strnset(reinterpret_cast<char*>(set.data()), 0x8181, n);
  Check(set[oldLen] == 0 && set.back() == '#');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  (void)DbcsSetCodePage(kCodePages[data[0] % 4]);
  const std::size_t n = data[1] % 64;
  const auto ch = static_cast<USHORT>(data[2] << 8 | (size > 3 ? data[3] : 0));
  const USHORT single = data[2];
  Texts(data + 3, size - 3, ch, n);
  Texts(data + 3, size - 3, single, n);
  Areas(data + 3, size - 3, ch, n);
  Copies(data + 3, size - 3, n);
  return 0;
}
