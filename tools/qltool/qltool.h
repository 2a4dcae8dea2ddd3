// QLBASE - base library of the Quillon mail system.
//
// qltool, the command-line tool of the library: one function per command.
// Exit codes follow the GNU conventions: 0 success, 1 a failure (in the data,
// or one the library reports, whose last error line main then adds), 2 a
// usage error. Data goes to standard output, diagnostics to standard error.
#ifndef QLBASE_TOOLS_QLTOOL_QLTOOL_H_
#define QLBASE_TOOLS_QLTOOL_QLTOOL_H_

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "qlbase/objmodel/objmodel.h"

class MENGINE;
class QLANY;

namespace qltool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The arguments of one command, taken apart by ParseArgs.
struct Args {
  std::vector<std::string> operands;
  std::map<std::string, std::string> options;  // each option given, with its value ("" for none)
  bool Has(const std::string& option) const { return options.count(option) != 0; }
};

// Takes a command's arguments apart: options (an entry "--rewrite OUT" takes
// a value, "--offsets" none) may stand anywhere; every other argument that
// starts with "-" (but "-" alone, standard input) is an unknown option; the
// operands must be as many as named, a last name ending in "..." taking one
// or more. kExitOk, or kExitUsage after a message that names the argument
// at fault (UsageError).
int ParseArgs(const char* command, const std::vector<std::string>& args,
              std::initializer_list<const char*> options,
              std::initializer_list<const char*> operands, Args* out);

// A usage error of a command: "qltool COMMAND: " and the message on standard
// error, then the command's synopsis. Returns kExitUsage.
int UsageError(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads a whole file, or standard input for "-". False with a message on
// standard error if it cannot be read.
bool ReadInput(const std::string& name, std::vector<unsigned char>* bytes);

// A new engine whose class table holds the library's base mail classes,
// installed as the process's server engine for as long as it lives, so that
// no command leaves pServerMailEngine naming a destroyed engine. With
// everyClass, every type code a note carries gets its class too. False when
// memory ran out.
class BaseEngine {
 public:
  explicit BaseEngine(bool everyClass = false);
  ~BaseEngine();
  BaseEngine(const BaseEngine&) = delete;
  BaseEngine& operator=(const BaseEngine&) = delete;
  explicit operator bool() const { return static_cast<bool>(engine_); }

 private:
  ObjPtr<MENGINE> engine_;
};

// Reads the typed records of a stream through a base engine and hands each
// complete object to each; stops at the first record it cannot read
// completely, naming its offset on standard error. kExitOk, or kExitFailure
// for such a record.
int ReadRecords(const std::vector<unsigned char>& bytes, const std::function<void(QLANY*)>& each);

int CmdDump(const std::vector<std::string>& args);
int CmdCheck(const std::vector<std::string>& args);
int CmdConvert(const std::vector<std::string>& args);
int CmdTags(const std::vector<std::string>& args);
int CmdDate(const std::vector<std::string>& args);
int CmdLog(const std::vector<std::string>& args);
int CmdProfile(const std::vector<std::string>& args);
int CmdNick(const std::vector<std::string>& args);

// Reads the tags of a file as the profile loader does, naming on standard
// error each tag it would take damaged; prints the tags normalised when
// print is set. kExitOk, or kExitFailure for damage or a file not read.
int ScanTags(const std::string& name, bool print);
// A tag as the tools show it: every password value replaced by '********',
// by the library's one routine for that.
std::string ShownTag(const char* tag);
int CmdClasses(const std::vector<std::string>& args);
int CmdIndex(const std::vector<std::string>& args);
int CmdMime(const std::vector<std::string>& args);
int CmdAddress(const std::vector<std::string>& args);
// Client of the example server (examples/qlexchange.h).
int CmdSend(const std::vector<std::string>& args);
int CmdList(const std::vector<std::string>& args);
// Mail in and out of folder files (built with the message library).
int CmdImport(const std::vector<std::string>& args);
int CmdExport(const std::vector<std::string>& args);
int CmdFolder(const std::vector<std::string>& args);

}  // namespace qltool

#endif  // QLBASE_TOOLS_QLTOOL_QLTOOL_H_
