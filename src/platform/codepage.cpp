// QLBASE - base library of the Quillon mail system.
#include "platform/codepage.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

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
