// QLBASE - base library of the Quillon mail system.
//
// qltool, the command-line tool of the library: one function per command.
// Exit codes follow the GNU conventions: 0 success, 1 a failure in the data,
// 2 a usage error. Data goes to standard output, diagnostics to standard error.
#ifndef QLBASE_TOOLS_QLTOOL_QLTOOL_H_
#define QLBASE_TOOLS_QLTOOL_QLTOOL_H_

#include <functional>
#include <string>
#include <vector>

#include "qlbase/objmodel/objmodel.h"

class MENGINE;
class QLANY;

namespace qltool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Reads a whole file, or standard input for "-". False with a message on
// standard error if it cannot be read.
bool ReadInput(const std::string& name, std::vector<unsigned char>* bytes);

// A new engine whose class table holds the library's base mail classes,
// installed as the process's server engine (the caller clears
// pServerMailEngine before the engine goes). NULL if memory ran out.
ObjPtr<MENGINE> MakeBaseEngine();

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

}  // namespace qltool

#endif  // QLBASE_TOOLS_QLTOOL_QLTOOL_H_
