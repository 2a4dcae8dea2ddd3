// QLBASE - base library of the Quillon mail system.
//
// The reader of the logging service's line head, for qltool log: it finds a
// line's severity letter in "MM/DD-hh:mm:ss:hh [      name:line] tt L ".
// A tool's own code, kept apart so that a fuzz target can reach it.
#ifndef QLBASE_TOOLS_QLTOOL_LOGLINE_H_
#define QLBASE_TOOLS_QLTOOL_LOGLINE_H_

#include <cstddef>
#include <string_view>

namespace qltool {

// The severity of a log line and where its letter is, or -1 for a line
// without the head. The letter C stands for both entry (1) and exit (2)
// traces; an exit shows "<-". A letter "?" (above the letter table) is 7.
struct LogLine {
  int severity = -1;
  std::size_t letterAt = 0;
};

LogLine ParseLogLine(std::string_view line);

}  // namespace qltool

#endif  // QLBASE_TOOLS_QLTOOL_LOGLINE_H_
