// QLBASE - base library of the Quillon mail system.
#include "logline.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace qltool {

LogLine ParseLogLine(std::string_view line) {
  LogLine p;
  // "MM/DD-hh:mm:ss:hh " is fixed: 18 characters, then the bracket.
  static constexpr char kShape[] = "dd/dd-dd:dd:dd:dd [";
  if (line.size() < sizeof kShape - 1) return p;
  for (std::size_t i = 0; i < sizeof kShape - 1; ++i) {
    if (kShape[i] == 'd' ? !IsDigit(line[i]) : line[i] != kShape[i]) return p;
  }
  // The name is right-aligned and never cut, so it may be long and hold
  // anything; the bracket closes at the first "] " after ":" and a number.
  std::size_t close = std::string_view::npos;
  for (std::size_t at = line.find("] ", 19); at != std::string_view::npos;
       at = line.find("] ", at + 1)) {
    std::size_t i = at;
    while (i > 19 && IsDigit(line[i - 1])) --i;
    if (i == at) continue;
    while (i > 19 && line[i - 1] == ' ') --i;
    if (i > 19 && line[i - 1] == ':') {
      close = at;
      break;
    }
  }
  if (close == std::string_view::npos) return p;
  std::size_t i = close + 2;
  while (i < line.size() && line[i] == ' ') ++i;
  const std::size_t digits = i;
  while (i < line.size() && IsDigit(line[i])) ++i;
  if (i == digits || i + 2 > line.size() || line[i] != ' ') return p;
  const char letter = line[i + 1];
  if (i + 2 < line.size() && line[i + 2] != ' ') return p;
  static constexpr std::string_view kLetters = "DCIWEO";
  static constexpr int kSeverities[] = {0, 1, 3, 4, 5, 6};
  if (letter == '?') {
    p.severity = 7;  // above the letter table
  } else if (std::size_t k = kLetters.find(letter); k != std::string_view::npos) {
    p.severity = kSeverities[k];
  } else {
    return p;
  }
  if (letter == 'C') {
    const std::size_t text = line.find_first_not_of(' ', i + 3);
    if (text != std::string_view::npos && line.substr(text, 2) == "<-") p.severity = 2;
  }
  p.letterAt = i + 1;
  return p;
}

}  // namespace qltool
