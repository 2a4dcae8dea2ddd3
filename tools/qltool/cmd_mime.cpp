// QLBASE - base library of the Quillon mail system.
//
// qltool mime: the content code, local and transfer encodings and file
// extension of a MIME type and subtype, or the type and subtype of a code.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "qlbase/core/mem.h"
#include "qlbase/mail/mimetype.h"
#include "qltool.h"

// Goes by whether the operand holds a slash: with one, its two halves are looked up as names;
// without one, the whole operand must be a number and is looked up the other way. Results go to
// standard output, failures to standard error.
int qltool::CmdMime(const std::vector<std::string>& args) {
  Args a;
  if (int st = ParseArgs("mime", args, {}, {"TYPE/SUBTYPE or CODE"}, &a); st != kExitOk) return st;
  const std::string& arg = a.operands[0];
  if (const std::size_t slash = arg.find('/'); slash != std::string::npos) {
    const std::string type = arg.substr(0, slash), subtype = arg.substr(slash + 1);
    const MemPtr<char> local(IndexTypeSubType2LocalEncoding(type.c_str(), subtype.c_str()));
    const MemPtr<char> transfer(IndexTypeSubType2TransferEncoding(type.c_str(), subtype.c_str()));
    const MemPtr<char> ext(IndexTypeSubType2Ext(type.c_str(), subtype.c_str()));
    // The strings are fetched and tested before the first line is printed, so a failure here
    // leaves no half-printed list.
    if (!local || !transfer || !ext) {
      std::fprintf(stderr, "qltool: out of memory\n");
      return kExitFailure;
    }
    std::printf("code              : 0x%04X\n",
                static_cast<unsigned>(IndexTypeSubType2Code(type.c_str(), subtype.c_str())));
    std::printf("local encoding    : %s\n", local.get());
    std::printf("transfer encoding : %s\n", transfer.get());
    std::printf("extension         : %s\n", ext.get());
    return kExitOk;
  }
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose: 0x10 is 16, 010 is octal 8.
  const unsigned long code = std::strtoul(arg.c_str(), &end, 0);
  // An empty operand converts to 0 with end on its terminator, so it needs a test of its own.
  if (arg.empty() || *end != '\0' || errno != 0 || code > 0xFFFFFFFFUL || arg[0] == '-') {
    return UsageError("mime", "'%s' is neither TYPE/SUBTYPE nor a code", arg.c_str());
  }
  const char* type = nullptr;
  const char* subtype = nullptr;
  const BOOL unknown = IndexCode2TypeSubType(static_cast<ULONG>(code), &type, &subtype);
  std::printf("%s/%s\n", type, subtype);
  if (unknown != FALSE) {
    std::fprintf(stderr, "qltool: code %#lx has no known content type\n", code);
    return kExitFailure;
  }
  return kExitOk;
}
