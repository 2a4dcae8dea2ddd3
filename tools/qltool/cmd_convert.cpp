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
#include "qltool.h"
#include "qlbase/util/utilcp.h"

namespace {

bool ParseCodePage(const std::string& text, ULONG* cp) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value == 0 || value > 0xFFFFFFFFULL) return false;
  *cp = static_cast<ULONG>(value);
  return true;
}

// Writes the conversion of one text; false if it cannot be converted.
bool ConvertText(ULONG from, ULONG to, const char* text) {
  MemPtr<char> converted(UtilCodePageConvert(from, to, text));
  if (!converted) return false;
  std::fwrite(converted.get(), 1, std::strlen(converted.get()), stdout);
  return true;
}

int CannotConvert(ULONG from, ULONG to) {
  std::fprintf(stderr, "qltool: cannot convert from code page %u to %u\n", from, to);
  return qltool::kExitFailure;
}

}  // namespace

int qltool::CmdConvert(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "Usage: qltool convert FROM TO\n");
    return kExitUsage;
  }
  ULONG from = 0, to = 0;
  for (int i = 0; i < 2; ++i) {
    if (!ParseCodePage(args[i], i == 0 ? &from : &to)) {
      std::fprintf(stderr, "qltool: '%s' is not a code page number\n", args[i].c_str());
      return kExitUsage;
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
  for (;;) {
    if (!ConvertText(from, to, text)) return CannotConvert(from, to);
    text += std::strlen(text);
    if (text == end) break;
    std::fputc('\0', stdout);
    ++text;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "qltool: write error: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  return kExitOk;
}
