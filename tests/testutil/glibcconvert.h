// QLBASE - base library of the Quillon mail system.
//
// The conversion of a text by glibc iconv alone, one character at a time,
// by the rule of the library: a byte the source does not define (or a
// cut-off sequence) and a character the target lacks each become a question
// mark of the target. Tests and fuzz targets hold the library's converter
// against it.
#ifndef QLBASE_TESTS_TESTUTIL_GLIBCCONVERT_H_
#define QLBASE_TESTS_TESTUTIL_GLIBCCONVERT_H_

#include <iconv.h>

#include <string>

#include "qlbase/platform/codepage.h"

namespace testutil {

// "(unknown page)" when iconv knows one of the pages not.
inline std::string GlibcConvert(ULONG from, ULONG to, const std::string& in) {
  char fromName[32];
  char toName[32];
  if (!CodePageCharsetName(from, fromName, sizeof fromName) ||
      !CodePageCharsetName(to, toName, sizeof toName)) {
    return "(unknown page)";
  }
  const auto none = reinterpret_cast<iconv_t>(-1);
  iconv_t dec = iconv_open("UTF-32LE", fromName);
  iconv_t enc = iconv_open(toName, "UTF-32LE");
  std::string out = "(unknown page)";
  if (dec != none && enc != none) {
    out.clear();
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
  }
  if (dec != none) iconv_close(dec);
  if (enc != none) iconv_close(enc);
  return out;
}

}  // namespace testutil

#endif  // QLBASE_TESTS_TESTUTIL_GLIBCCONVERT_H_
