// QLBASE - base library of the Quillon mail system.
//
// qltool: looks into the library's streams and files from the shell.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qltool.h"

namespace {

// Drives the tool from one table, which serves the help texts, the usage errors and the dispatch
// alike. main first applies the general options, takes the next word as the command, and hands the
// words after it to that entry's run function, whose result becomes the exit status. The commands
// call back into ParseArgs and ReadInput here, which print their own messages, so a caller just
// passes the failure on. The library's last error is cleared before a command runs and shown if it
// returns kExitFailure.
struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  const char* details;  // what "qltool CMD --help" adds to the summary
  // Gets the words after the command name, in which --help can no longer occur.
  int (*run)(const std::vector<std::string>& args);
};

// Help lists the entries in this order. No text may be null, since each is printed with %s;
// details may be empty, but otherwise must end its own last line. An entry left out by the #if is
// absent from both help and dispatch.
constexpr Command kCommands[] = {
    {"dump", "dump [--offsets] FILE",
     "print the dump of every typed record of a stream ('-' reads stdin)",
     "  --offsets   print one line per record instead: its offset, type code and\n"
     "              size, and no heap addresses, so two dumps can be compared\n",
     &qltool::CmdDump},
    {"check", "check FILE", "read every record of a stream, write it back and compare the bytes",
     "Exits 1 naming the first offset at which the written bytes differ. Texts\n"
     "come back in the code page of this process (QLBASE_CODEPAGE sets it), so a\n"
     "stream compares equal in the code page it was written in.\n",
     &qltool::CmdCheck},
    {"convert", "convert [--lossy] FROM TO",
     "convert stdin from code page FROM to TO (850, 437, IBM850, ISO-8859-1, ...)",
     "  -l          list the code pages qltool knows by name, and exit\n"
     "  --lossy     accept characters the target lacks; without it, a conversion\n"
     "              that put a \"?\" in their place exits 1 naming their count\n",
     &qltool::CmdConvert},
    {"tags", "tags FILE", "print every tag of a profile normalised, one a line ('-' reads stdin)",
     "A tag the profile loader would take damaged is named with its line on\n"
     "standard error, and the exit status is 1.\n",
     &qltool::CmdTags},
    {"date", "date TEXT...", "read each text as a mail date: record, RFC 822 form, local time",
     "Exits 1 if any text is not a date. The local time is that of TZ.\n", &qltool::CmdDate},
    {"log", "log FILE [OPTION]...", "show a log file as the log window does (--level N, --follow)",
     "  --level N   show only lines of severity N or above (as the window's level)\n"
     "  --follow    wait for new lines, also across the file being recreated\n",
     &qltool::CmdLog},
    {"profile", "profile FILE [--rewrite OUT] [--client|--server]",
     "load a profile through the mail engine and print its entries; --rewrite saves it",
     "Damaged tags are named on standard error with exit status 1.\n", &qltool::CmdProfile},
    {"classes", "classes", "list the registered classes, then the class modules on the module path",
     "", &qltool::CmdClasses},
    {"index", "index FILE", "print each stored index record, or each note's index entry in a folder file",
     "Damaged records are named with their offset, and the exit status is 1.\n", &qltool::CmdIndex},
    {"mime", "mime TYPE/SUBTYPE | CODE",
     "print the content code, encodings and extension of a type, or the type of a code", "",
     &qltool::CmdMime},
    {"nick", "nick FILE", "print the nicknames of every nickname database of a stream, with tags",
     "One line a nickname: its text, then each tag as NAME=value, tab-separated.\n",
     &qltool::CmdNick},
    {"address", "address [--to|--cc|--bcc] TEXT...",
     "parse each text as an address header and print every address it gives",
     "Each address is shown with its list, name, user id, node and readable\n"
     "form. Without an option the addresses go to list 1; --to, --cc and --bcc\n"
     "send them to lists 2, 3 and 4, as those headers do.\n",
     &qltool::CmdAddress},
    {"send", "send PROFILE FILE", "send the notes of a stream to the server of a client profile",
     "The profile's :SESSION tag names the server, userid and password. Prints the\n"
     "folder's index as the server answers; exits 1 if the exchange failed.\n",
     &qltool::CmdSend},
    {"list", "list PROFILE",
     "print the folder's index as the server of a client profile answers it",
     "Exits 1 if the exchange failed.\n", &qltool::CmdList},
#if QLTOOL_WITH_MIME
    {"import", "import SOURCE FOLDERFILE",
     "import the messages of an .eml file, an mbox or a Maildir into a folder file",
     "Each message becomes a note appended to the folder file (created 0600 if new),\n"
     "which is flushed to disk at the end. A damaged message is imported as far as\n"
     "it goes and named in the summary; exits 1 if a message could not be stored.\n",
     &qltool::CmdImport},
    {"export", "export FOLDERFILE TARGET",
     "write the notes of a folder file as an .eml file, an mbox or a Maildir",
     "A TARGET that is a directory or ends in / is a Maildir, one ending in .eml a\n"
     "single message, anything else an mbox (appended to).\n",
     &qltool::CmdExport},
    {"folder", "folder FOLDERFILE",
     "print a folder file's index: number, sender, date, subject, part count", "",
     &qltool::CmdFolder},
#endif
};

void PrintHelp() {
  std::printf(
      "Usage: qltool [OPTION]... COMMAND [ARG]...\n"
      "Look into the streams and files of the Quillon mail system.\n\n"
      "Commands:\n");
  for (const Command& c : kCommands) {
    // A synopsis too long for its column gets a line of its own.
    if (std::strlen(c.synopsis) > 26) {
      // The empty string padded to 26 puts the summary in the same column as on the short lines:
      // two blanks, 26 characters, one blank.
      std::printf("  %s\n  %-26s %s\n", c.synopsis, "", c.summary);
    } else {
      std::printf("  %-26s %s\n", c.synopsis, c.summary);
    }
  }
  std::printf(
      "\nOptions:\n"
      "  --log FILE     write the library's log lines to FILE\n"
      "  --level N      log severity level (1 to 7, default 4)\n"
      "  --help         display this help and exit\n"
      "  --version      output version information and exit\n\n"
      "'qltool COMMAND --help' describes one command.\n"
      "Exit status: 0 success, 1 failure (damaged or unconvertible data, or a failure\n"
      "the library reports: its last error line follows), 2 usage error.\n");
}

// The summary's first letter is raised and a full stop added, so "check FILE" shows "Read every
// record of a stream, ...". A summary in the table must therefore not be empty or end in a stop of
// its own.
void PrintCommandHelp(const Command& c) {
  std::printf("Usage: qltool %s\n%c%s.\n\n%s", c.synopsis, std::toupper(c.summary[0]),
              c.summary + 1, c.details);
}

// For errors before a command is known, hence the hint at the general help. The attribute has the
// compiler check the arguments against the format. Returning the status lets a caller report and
// leave in one statement.
__attribute__((format(printf, 1, 2))) int ToolUsageError(const char* format, ...) {
  std::fprintf(stderr, "qltool: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\nTry 'qltool --help'.\n");
  return qltool::kExitUsage;
}

// A command that failed because of the library says what the library said:
// the log is off in qltool, but its last error line is kept.
void PrintLibraryError() {
  char text[LOG_LINE_MAX + 1];
  // A result of 0 prints nothing, so a command that failed for a reason of its own adds no empty
  // line.
  if (LogQueryLastError(text, sizeof text) != 0) {
    std::fprintf(stderr, "qltool: library error: %s\n", text);
  }
}

// The pointer leads into the static table and stays valid; a name not found gives null, which the
// caller must test.
const Command* FindCommand(const char* name) {
  for (const Command& c : kCommands) {
    if (std::strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

}  // namespace

// The format carries no line end, as one is added before the usage line. A command name that is
// not in the table still works: the bare name then stands in for the synopsis.
int qltool::UsageError(const char* command, const char* format, ...) {
  std::fprintf(stderr, "qltool %s: ", command);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  const Command* c = FindCommand(command);
  std::fprintf(stderr, "\nUsage: qltool %s\nTry 'qltool %s --help'.\n",
               c != nullptr ? c->synopsis : command, command);
  return kExitUsage;
}

// Sorts the words into options and operands, which may come in any order, then checks the operand
// count. An option is described as "--client" or, if it takes a value, as "--rewrite OUT". On any
// result but kExitOk the message is already printed and out may be partly filled.
int qltool::ParseArgs(const char* command, const std::vector<std::string>& args,
                      std::initializer_list<const char*> options,
                      std::initializer_list<const char*> operands, Args* out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-", which names standard input, and an empty word count as operands; anything longer
    // that starts with "-" must be a known option.
    if (a.size() < 2 || a[0] != '-') {
      out->operands.push_back(a);
      continue;
    }
    const char* known = nullptr;
    for (const char* o : options) {
      // The name ends at the blank or at the end of the text: "--rewrite OUT" gives 9. The whole
      // word must match, so neither "--rew" nor "--rewrite=x" is accepted.
      const std::size_t length = std::strcspn(o, " ");
      if (a.size() == length && a.compare(0, length, o, length) == 0) known = o;
    }
    if (known == nullptr) return UsageError(command, "unknown option '%s'", a.c_str());
    std::string value;
    if (std::strchr(known, ' ') != nullptr) {
      if (i + 1 == args.size()) {
        return UsageError(command, "option '%s' needs a value (%s)", a.c_str(),
                          std::strchr(known, ' ') + 1);
      }
      // The next word is the value whatever it looks like, even if it starts with "-"; the
      // increment keeps the loop from reading it again.
      value = args[++i];
    }
    // An option without a value is stored with an empty one, so its presence is what tells. If an
    // option is repeated, the last value stays.
    out->options[a] = value;
  }
  const std::size_t named = operands.size();
  // "..." in the last description allows further operands but still asks for one. Testing named
  // first keeps end() - 1 off an empty list.
  const bool more = named > 0 && std::strstr(*(operands.end() - 1), "...") != nullptr;
  if (out->operands.size() < named) {
    // The count given is also the index of the first one missing: for PROFILE and FILE with one
    // operand, index 1 names FILE.
    std::string missing = *(operands.begin() + static_cast<long>(out->operands.size()));
    if (more && missing.size() > 3 && missing.compare(missing.size() - 3, 3, "...") == 0) {
      // "TEXT..." is reported as "missing TEXT".
      missing.resize(missing.size() - 3);
    }
    return UsageError(command, "missing %s", missing.c_str());
  }
  if (!more && out->operands.size() > named) {
    return UsageError(command, "unexpected argument '%s'", out->operands[named].c_str());
  }
  return kExitOk;
}

int main(int argc, char** argv) {
  // The library logs to DEBUG.LOG by default; a tool must not drop files
  // into the user's directory unless asked to.
  LogSetOutputDestination(0);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
  // Options act at once, in order, up to the first word that is not one. In "--level 2 log --level
  // 5 FILE" the first level goes to the library, the second to the command.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help") {
      PrintHelp();
      return qltool::kExitOk;
    }
    if (a == "--version") {
      std::printf("qltool (QLBASE) %s\n", QLBASE_VERSION_TEXT);
      return qltool::kExitOk;
    }
    if (a == "--log" || a == "--level") {
      if (i + 1 == args.size()) return ToolUsageError("option '%s' needs a value", a.c_str());
      const std::string& value = args[++i];
      if (a == "--log") {
        // Refuse a log file that cannot be written before any work is done.
        FILE* probe = std::fopen(value.c_str(), "a");
        // Append mode creates a missing file but keeps the content of an existing one.
        if (probe == nullptr) {
          std::fprintf(stderr, "qltool: --log: %s: %s\n", value.c_str(), std::strerror(errno));
          return qltool::kExitUsage;
        }
        std::fclose(probe);
        // The name is set before file output is turned on; the other way round, the default name
        // would be in force in between.
        LogSetFileName(value.c_str());
        LogSetOutputDestination(LOG_DEST_FILE);
      } else {
        // Exactly one digit is accepted, so "07" and "10" are refused and the subtraction below
        // gives 1 to 7.
        if (value.size() != 1 || value[0] < '1' || value[0] > '7') {
          return ToolUsageError("--level: '%s' is not a level from 1 to 7", value.c_str());
        }
        LogSetSeverityLevel(static_cast<ULONG>(value[0] - '0'));
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && a != "-") {
      std::fprintf(stderr, "qltool: unknown option '%s'\nTry 'qltool --help'.\n", a.c_str());
      return qltool::kExitUsage;
    }
    break;
  }
  if (i == args.size()) {
    std::fprintf(stderr, "qltool: missing command\nTry 'qltool --help'.\n");
    return qltool::kExitUsage;
  }
  for (const Command& c : kCommands) {
    if (args[i] != c.name) continue;
    // With i on the command, the copy starts one further: "--level 2 tags x" has i at 2 and leaves
    // "x".
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    // --help wins wherever it stands, even where an option would take it as its value.
    for (const std::string& r : rest) {
      if (r == "--help") {
        PrintCommandHelp(c);
        return qltool::kExitOk;
      }
    }
    // Start-up's lines are not the command's.
    LogClearLastError();
    const int status = c.run(rest);
    // Usage errors return another status and have explained themselves already.
    if (status == qltool::kExitFailure) PrintLibraryError();
    return status;
  }
  std::fprintf(stderr, "qltool: unknown command '%s'\nTry 'qltool --help'.\n", args[i].c_str());
  return qltool::kExitUsage;
}

// Appends to bytes without clearing it; after a read error it still holds what came before, so
// callers must go by the result.
bool qltool::ReadInput(const std::string& name, std::vector<unsigned char>* bytes) {
  FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "qltool: %s: %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  unsigned char chunk[65536];
  std::size_t n = 0;
  // fread gives 0 both at the end and on an error; ferror below tells them apart.
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes->insert(bytes->end(), chunk, chunk + n);
  // Saved at once, because later calls may change errno.
  const int err = errno;
  const bool ok = std::ferror(f) == 0;
  if (!ok) std::fprintf(stderr, "qltool: %s: %s\n", name.c_str(), std::strerror(err));
  // Standard input was not opened here and is left open.
  if (f != stdin) std::fclose(f);
  return ok;
}
