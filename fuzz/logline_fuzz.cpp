// QLBASE - base library of the Quillon mail system.
//
// Feeds qltool log's line reader. With the first byte even, the rest is a
// line as it comes, held in a block of exactly its size so that the
// sanitizer sees any byte read past it; a line the reader takes must have
// its letter where it says, a known letter with its severity. With the first
// byte odd, the rest gives the fields of a line that the logging service
// writes (date, time, source name, source line, thread, severity, nesting
// and message, formatted as the service formats them), and the reader must
// find that line's severity and letter. Source names never hold "] ", which
// would make the head ambiguous.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "logline.h"

namespace {

void Expect(bool ok) {
  if (!ok) __builtin_trap();
}

class Fields {
 public:
  Fields(const uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  // Up to max bytes, none of them a line end or a zero byte.
  std::string Text(std::size_t max) {
    std::string s;
    while (n_ != 0 && s.size() < max) {
      const char c = static_cast<char>(Byte());
      s += c == '\n' || c == '\0' ? ' ' : c;
    }
    return s;
  }

 private:
  const uint8_t* p_;
  std::size_t n_;
};

constexpr char kLetters[] = "DCCIWEO";

void Written(const uint8_t* data, std::size_t size) {
  Fields in(data, size);
  const int month = in.Byte() % 100, day = in.Byte() % 100, hours = in.Byte() % 100;
  const int minutes = in.Byte() % 100, seconds = in.Byte() % 100, hundredths = in.Byte() % 100;
  const unsigned long sourceLine = in.Byte() << 8 | in.Byte();
  const unsigned long thread = in.Byte();
  const unsigned severity = in.Byte() % 9;
  const int depth = in.Byte() % 64;
  std::string name = in.Text(in.Byte() % 24);
  for (std::size_t at; (at = name.find("] ")) != std::string::npos;) name[at] = ')';
  const std::string message = in.Text(4096);

  const char letter = severity < sizeof kLetters - 1 ? kLetters[severity] : '?';
  char head[4256];
  const int length = std::snprintf(
      head, sizeof head, "%2.2d/%2.2d-%2.2d:%2.2d:%2.2d:%2.2d [%10s:%4lu] %2lu %c ", month, day,
      hours, minutes, seconds, hundredths, name.c_str(), sourceLine, thread, letter);
  Expect(length > 2);
  std::string line(head, static_cast<std::size_t>(length));
  // An entry line is indented like its exit line; both carry their mark.
  line.append(static_cast<std::size_t>(2 * depth), ' ');
  if (severity == 1) line += "->";
  if (severity == 2) line += "<-";
  line += message;

  const qltool::LogLine parsed = qltool::ParseLogLine(line);
  Expect(parsed.severity == (severity > 6 ? 7 : static_cast<int>(severity)));
  Expect(parsed.letterAt == static_cast<std::size_t>(length) - 2);
}

void AsItComes(const uint8_t* data, std::size_t size) {
  const std::unique_ptr<char[]> block(new char[size == 0 ? 1 : size]);
  std::copy(data, data + size, block.get());
  const std::string_view line(block.get(), size);
  const qltool::LogLine parsed = qltool::ParseLogLine(line);
  if (parsed.severity < 0) return;
  Expect(parsed.letterAt >= 2 && parsed.letterAt < size && line[parsed.letterAt - 1] == ' ');
  Expect(parsed.letterAt + 1 == size || line[parsed.letterAt + 1] == ' ');
  static constexpr std::string_view kKnown = "DCIWEO?";
  static constexpr int kSeverities[] = {0, 1, 3, 4, 5, 6, 7};
  const std::size_t k = kKnown.find(line[parsed.letterAt]);
  Expect(k != std::string_view::npos);
  Expect(parsed.severity == kSeverities[k] || (k == 1 && parsed.severity == 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) != 0) {
    Written(data + 1, size - 1);
  } else {
    AsItComes(data + 1, size - 1);
  }
  return 0;
}
