// QLBASE - base library of the Quillon mail system.
//
// Converts arbitrary bytes between UTF-8 and single-byte pages through the
// library (its tables) and through glibc iconv one character at a time by
// the library's rule (a byte the source does not define, a cut-off
// sequence and a character the target lacks each become a question mark),
// and requires the same bytes. The first byte picks the pair, the rest is
// the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qlbase/platform/codepage.h"
#include "testutil/glibcconvert.h"

namespace {

struct Pair {
  ULONG from;
  ULONG to;
};

constexpr Pair kPairs[] = {{1208, 850}, {850, 1208},  {1208, 1252}, {1252, 1208}, {1208, 864},
                           {864, 1208}, {1208, 1047}, {1047, 1208}, {850, 932},   {1208, 866}};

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
  if (out != testutil::GlibcConvert(pair.from, pair.to, text)) std::abort();
  return 0;
}
