// QLBASE - base library of the Quillon mail system.
//
// qltool convert: converts standard input from one code page to another
// with the library's conversion, as a reader of pipe texts would get them.
// Zero bytes end a text in the library, so the input is converted as the
// texts between them and the zero bytes are kept.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlbase/core/mem.h"
#include "qlbase/platform/codepage.h"
#include "qlbase/util/utilcp.h"
#include "qltool.h"

namespace {

// The code pages -l offers: those of the mail system's clients and of the
// network, and a few double-byte ones. Only those the library can convert
// here are listed.
constexpr ULONG kKnownCodePages[] = {437, 850, 852,  855,  856,  857, 860, 861, 862,
                                     863, 864, 865,  866,  869,  819, 912, 915, 1089,
                                     813, 916, 1004, 1252, 1208, 932, 936, 949, 950};

// A code page number, or a character set name as iconv spells it (any
// case: IBM850, ISO-8859-1, UTF-8).
bool ParseCodePage(const std::string& text, ULONG* cp) {
  if (text.empty() || text.size() > 40) return false;
  if (text.find_first_not_of("0123456789") != std::string::npos) {
    *cp = CodePageFromCharset(text.c_str());
    return *cp != 0;
  }
  if (text.size() > 10) return false;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value == 0 || value > 0xFFFFFFFFULL) return false;
  *cp = static_cast<ULONG>(value);
  return true;
}

std::size_t CountQuestionMarks(const char* text) {
  std::size_t n = 0;
  for (; *text != '\0'; ++text) n += *text == '?' ? 1 : 0;
  return n;
}

// Writes the conversion of one text and adds the characters that became
// "?" to *replaced; false if it cannot be converted.
bool ConvertText(ULONG from, ULONG to, const char* text, std::size_t* replaced) {
  MemPtr<char> converted(UtilCodePageConvert(from, to, text));
  if (!converted) return false;
  const std::size_t before = CountQuestionMarks(text);
  const std::size_t after = CountQuestionMarks(converted.get());
  if (after > before) *replaced += after - before;
  std::fwrite(converted.get(), 1, std::strlen(converted.get()), stdout);
  return true;
}

int CannotConvert(ULONG from, ULONG to) {
  std::fprintf(stderr, "qltool: cannot convert from code page %u to %u\n", from, to);
  return qltool::kExitFailure;
}

int ListCodePages() {
  for (ULONG cp : kKnownCodePages) {
    char name[32];
    if (!CodePageCharsetName(cp, name, sizeof name)) continue;
    if (MemPtr<char> probe(UtilCodePageConvert(cp, 1208, "")); !probe && cp != 1208) continue;
    std::printf("%-5u %s\n", cp, name);
  }
  return qltool::kExitOk;
}

}  // namespace

int qltool::CmdConvert(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-l") return ListCodePages();
  Args a;
  if (int st = ParseArgs("convert", args, {"--lossy"}, {"FROM", "TO"}, &a); st != kExitOk) {
    return st;
  }
  const bool lossy = a.Has("--lossy");
  ULONG from = 0, to = 0;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& arg = a.operands[i];
    if (!ParseCodePage(arg, i == 0 ? &from : &to)) {
      return UsageError("convert", "%s: '%s' is not a code page number or character set name",
                        i == 0 ? "FROM" : "TO", arg.c_str());
    }
  }
  std::vector<unsigned char> bytes;
  if (!ReadInput("-", &bytes)) return kExitFailure;
  bytes.push_back(0);
  // An empty text first, so that a pair without conversion fails the same
  // way for empty input.
  if (MemPtr<char> probe(UtilCodePageConvert(from, to, "")); !probe) return CannotConvert(from, to);
  const char* text = reinterpret_cast<const char*>(bytes.data());
  const char* end = text + bytes.size() - 1;
  std::size_t replaced = 0;
  for (;;) {
    if (!ConvertText(from, to, text, &replaced)) return CannotConvert(from, to);
    text += std::strlen(text);
    if (text == end) break;
    std::fputc('\0', stdout);
    ++text;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "qltool: write error: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  if (replaced != 0 && !lossy) {
    std::fprintf(stderr,
                 "qltool: %zu character(s) of code page %u have no place in code page %u and "
                 "became \"?\" (--lossy accepts that)\n",
                 replaced, from, to);
    return kExitFailure;
  }
  return kExitOk;
}
