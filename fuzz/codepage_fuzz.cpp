// QLBASE - base library of the Quillon mail system.
//
// Converts arbitrary bytes between UTF-8 and single-byte pages through the
// library (its tables) and through glibc iconv one character at a time by
// the library's rule (a byte the source does not define, a cut-off
// sequence and a character the target lacks each become a question mark),
// and requires the same bytes. The first byte picks the pair, the rest is
// the text.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qlbase/platform/codepage.h"

namespace {

struct Pair {
  ULONG from;
  ULONG to;
};

constexpr Pair kPairs[] = {{1208, 850}, {850, 1208},  {1208, 1252}, {1252, 1208}, {1208, 864},
                           {864, 1208}, {1208, 1047}, {1047, 1208}, {850, 932},   {1208, 866}};

std::string Glibc(ULONG from, ULONG to, const std::string& in) {
  char fromName[32];
  char toName[32];
  CodePageCharsetName(from, fromName, sizeof fromName);
  CodePageCharsetName(to, toName, sizeof toName);
  iconv_t dec = iconv_open("UTF-32LE", fromName);
  iconv_t enc = iconv_open(toName, "UTF-32LE");
  if (dec == reinterpret_cast<iconv_t>(-1) || enc == reinterpret_cast<iconv_t>(-1)) std::abort();
  std::string out;
  std::size_t at = 0;
  while (at < in.size()) {
    char* ip = const_cast<char*>(in.data() + at);
    std::size_t il = in.size() - at < 4 ? in.size() - at : 4;
    char32_t c = 0;
    char* cp = reinterpret_cast<char*>(&c);
    std::size_t cl = sizeof c;
    iconv(dec, &ip, &il, &cp, &cl);
    if (cl == 0) {
      at = static_cast<std::size_t>(ip - in.data());
    } else {
      c = U'?';
      ++at;
    }
    for (char32_t put : {c, U'?'}) {
      char bytes[16];
      char* op = bytes;
      std::size_t ol = sizeof bytes;
      char* up = reinterpret_cast<char*>(&put);
      std::size_t ul = sizeof put;
      if (iconv(enc, &up, &ul, &op, &ol) != static_cast<std::size_t>(-1)) {
        iconv(enc, nullptr, nullptr, &op, &ol);
        out.append(bytes, sizeof bytes - ol);
        break;
      }
    }
  }
  iconv_close(dec);
  iconv_close(enc);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Pair pair = kPairs[data[0] % (sizeof kPairs / sizeof kPairs[0])];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t room = CodePageTranslateRoom(pair.from, pair.to, text.data(), text.size());
  std::string out(room, '\0');
  std::size_t written = 0;
  if (CodePageTranslate(pair.from, pair.to, text.data(), text.size(), out.data(), out.size(),
                        &written) != 0) {
    std::abort();  // a known pair never fails on its data, with the room it asked for
  }
  out.resize(written);
  if (out != Glibc(pair.from, pair.to, text)) std::abort();
  return 0;
}
