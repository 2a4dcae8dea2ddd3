// QLBASE - base library of the Quillon mail system.
//
// NETXLAT: translation between the ISO 8859 character sets of the network
// and the PC code pages, over iconv. Called by the library's conversion, it
// converts between that conversion's own source and target; called by
// anybody else, between the set's character set and the code page of the
// process (ulCp). A character the other side lacks becomes a question mark.
// Texts keep their length in every single-byte pair; a conversion that
// would need more room than the text had fails. Safe from any thread.
#include "qlbase/core/log.h"
#include "qlbase/object/startup.h"
#include "qlbase/platform/codepage.h"
#include "qlbase/util/utilcp.h"

namespace {

// The ISO 8859 code page of a set number; 0 for a set the module does not
// know.
ULONG SetCodePage(ULONG set) noexcept {
  switch (set) {
    case 1:
      return 819;
    case 2:
      return 912;
    case 5:   // for 866
    case 15:  // for 855
      return 915;
    case 6:
      return 1089;
    case 8:
      return 916;
    default:
      return 0;
  }
}

ULONG Translate(const char* entry, bool toNet, const char* text, ULONG length, char* out,
                ULONG* outLength, ULONG set) noexcept {
  QL_LOG(1, "%s: set %u, %u bytes", entry, set, length);
  ULONG rc = 0;
  const ULONG net = SetCodePage(set);
  if (text == nullptr || out == nullptr || outLength == nullptr || net == 0) {
    rc = ERROR_INVALID_PARAMETER;
  } else {
    ULONG source = toNet ? ulCp : net;
    ULONG target = toNet ? net : ulCp;
    (void)UtilQueryConversion(&source, &target);
    std::size_t written = 0;
    rc = CodePageTranslate(source, target, text, length, out, length, &written);
    *outLength = static_cast<ULONG>(written);
  }
  QL_LOG(2, "%s: rc=%d", entry, static_cast<int>(rc));
  return rc;
}

}  // namespace

QLBASE_MODULE_ENTRY ULONG wnlNet2Ascii(const char* text, ULONG length, char* out, ULONG* outLength,
                                       ULONG set) noexcept {
  return Translate("wnlNet2Ascii", false, text, length, out, outLength, set);
}

QLBASE_MODULE_ENTRY ULONG wnlAscii2Net(const char* text, ULONG length, char* out, ULONG* outLength,
                                       ULONG set) noexcept {
  return Translate("wnlAscii2Net", true, text, length, out, outLength, set);
}
