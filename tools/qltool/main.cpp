// QLBASE - base library of the Quillon mail system.
//
// qltool: looks into the library's streams and files from the shell.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qltool.h"

namespace {

struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  int (*run)(const std::vector<std::string>& args);
};

constexpr Command kCommands[] = {
    {"dump", "dump FILE", "print the dump of every typed record of a stream ('-' reads stdin)",
     &qltool::CmdDump},
    {"convert", "convert FROM TO", "convert stdin from code page FROM to TO (850, 437, 819, ...)",
     &qltool::CmdConvert},
    {"tags", "tags FILE", "print every tag of a profile normalised, one a line ('-' reads stdin)",
     &qltool::CmdTags},
    {"date", "date TEXT...", "read each text as a mail date: record, RFC 822 form, local time",
     &qltool::CmdDate},
    {"log", "log FILE [OPTION]...",
     "show a log file as the log window does (--level N, --follow)", &qltool::CmdLog},
    {"profile", "profile FILE [--rewrite OUT] [--client|--server]",
     "load a profile through the mail engine and print its entries; --rewrite saves it",
     &qltool::CmdProfile},
    {"nick", "nick FILE", "print the nicknames of every nickname database of a stream, with tags",
     &qltool::CmdNick},
};

void PrintHelp() {
  std::printf(
      "Usage: qltool [OPTION]... COMMAND [ARG]...\n"
      "Look into the streams and files of the Quillon mail system.\n\n"
      "Commands:\n");
  for (const Command& c : kCommands) {
    // A synopsis too long for its column gets a line of its own.
    if (std::strlen(c.synopsis) > 22) {
      std::printf("  %s\n  %-22s %s\n", c.synopsis, "", c.summary);
    } else {
      std::printf("  %-22s %s\n", c.synopsis, c.summary);
    }
  }
  std::printf(
      "\nOptions:\n"
      "  --log FILE     write the library's log lines to FILE\n"
      "  --level N      log severity level (1 to 7, default 4)\n"
      "  --help         display this help and exit\n"
      "  --version      output version information and exit\n\n"
      "Exit status: 0 success, 1 damaged or unconvertible data, 2 usage error.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The library logs to DEBUG.LOG by default; a tool must not drop files
  // into the user's directory unless asked to.
  LogSetOutputDestination(0);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t i = 0;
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
    if ((a == "--log" || a == "--level") && i + 1 < args.size()) {
      if (a == "--log") {
        LogSetFileName(args[++i].c_str());
        LogSetOutputDestination(LOG_DEST_FILE);
      } else {
        LogSetSeverityLevel(static_cast<ULONG>(std::strtoul(args[++i].c_str(), nullptr, 10)));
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
    if (args[i] == c.name) {
      return c.run(std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()));
    }
  }
  std::fprintf(stderr, "qltool: unknown command '%s'\nTry 'qltool --help'.\n", args[i].c_str());
  return qltool::kExitUsage;
}

bool qltool::ReadInput(const std::string& name, std::vector<unsigned char>* bytes) {
  FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "qltool: %s: %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  unsigned char chunk[65536];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
  const bool ok = std::ferror(f) == 0;
  if (!ok) std::fprintf(stderr, "qltool: %s: read error\n", name.c_str());
  if (f != stdin) std::fclose(f);
  return ok;
}
