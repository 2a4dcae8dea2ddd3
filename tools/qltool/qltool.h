// QLBASE - base library of the Quillon mail system.
//
// qltool, the command-line tool of the library: one function per command.
// Exit codes follow the GNU conventions: 0 success, 1 a failure in the data,
// 2 a usage error. Data goes to standard output, diagnostics to standard error.
#ifndef QLBASE_TOOLS_QLTOOL_QLTOOL_H_
#define QLBASE_TOOLS_QLTOOL_QLTOOL_H_

#include <string>
#include <vector>

namespace qltool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Reads a whole file, or standard input for "-". False with a message on
// standard error if it cannot be read.
bool ReadInput(const std::string& name, std::vector<unsigned char>* bytes);

int CmdDump(const std::vector<std::string>& args);
int CmdCheck(const std::vector<std::string>& args);
int CmdConvert(const std::vector<std::string>& args);
int CmdTags(const std::vector<std::string>& args);

}  // namespace qltool

#endif  // QLBASE_TOOLS_QLTOOL_QLTOOL_H_
