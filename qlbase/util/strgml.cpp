// QLBASE - base library of the Quillon mail system.
#include "qlbase/util/strgml.h"

#include <cstring>
#include <string>

#include "qlbase/core/cstr.h"
#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"

namespace {

// Where needle (lower case) first occurs in text from position from on,
// ignoring case.
std::size_t CaseFind(const std::string& text, const char* needle, std::size_t from) {
  // Reads tags such as ":USER id='a' sex='m'." from files, normalises, searches, edits and prints
  // them, and adds a few string helpers. GmlStrGetNextTag cuts one raw tag out of a file, and
  // GmlStrNormalize brings it to the form the search code needs: attribute names in lower case,
  // directly followed by "=". The Parse, Scan and Change functions share FindAttr and WalkValue,
  // so they agree on where a value ends; on a tag not normalised they miss names in upper case or
  // set apart from "=". No state is kept between calls. Tags quoted in log lines pass through
  // TagExcerpt, which hides password values.
  const std::size_t n = std::strlen(needle);
  // Adding n to i, rather than subtracting it from the size, keeps the unsigned sum from wrapping
  // when the text is shorter than the needle.
  for (std::size_t i = from; i + n <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < n && (text[i + k] | 0x20) == needle[k]) ++k;
    if (k == n) return i;
  }
  return std::string::npos;
}

// Replaces, in place, the value of every password attribute of a tag text
// (any case; a quoted value with its quotes and doubled quotes, an unquoted
// one up to the next blank or the tag's final full stop) by the fixed text
// '********', which tells nothing of the password, not even its length.
void HidePasswords(std::string& text) {
  constexpr char kHidden[] = "'********'";
  for (std::size_t at = 0; (at = CaseFind(text, "password", at)) != std::string::npos; at += 8) {
    // The name must start after a blank or the tag's colon, so "oldpassword=" is passed over; the
    // test for "=" below does the same for "password2=".
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != ':') continue;
    std::size_t i = at + 8;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t value = i;
    const char quote = i < text.size() && (text[i] == '\'' || text[i] == '"') ? text[i] : '\0';
    if (quote != '\0') {
      // Up to the closing quote, a doubled quote being part of the value; a
      // value never closed runs to the end.
      for (++i; i < text.size(); ++i) {
        if (text[i] != quote) continue;
        if (i + 1 < text.size() && text[i + 1] == quote) {
          ++i;
          continue;
        }
        ++i;
        break;
      }
    } else {
      // A full stop inside the value, as in a.b, belongs to it; one at the end of the text or
      // before a blank closes it.
      while (i < text.size() && text[i] != ' ' &&
             !(text[i] == '.' && (i + 1 == text.size() || text[i + 1] == ' '))) {
        ++i;
      }
    }
    if (i == value) continue;
    text.replace(value, i - value, kHidden);
    // The replacement is 10 characters long, so this sets at to value + 2, and the loop's own step
    // of 8 resumes the search right behind it.
    at = value + sizeof kHidden - 1 - 8;
  }
}

// A tag quoted in a log line: its first 50 characters, with the value of any
// password attribute blanked out, since a profile's session tags carry the
// user's password and a log file is read by more people than the profile.
std::string TagExcerpt(const char* tag) {
  if (tag == nullptr) return "(null)";
  // Cutting comes before hiding: a quoted value that loses its closing quote at character 50
  // counts as unclosed and is hidden to the end.
  std::string text(tag, strnlen(tag, 50));
  HidePasswords(text);
  return text;
}

constexpr ULONG kScrambleOffset = 32;  // key byte 32 (a blank) moves nothing
constexpr std::size_t kStackCopy = 1024;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsNameChar(char c) { return IsAlnum(c) || c == '_'; }
bool IsQuote(char c) { return c == '\'' || c == '"'; }
bool IsBlankOrLineEnd(char c) { return c == ' ' || c == '\r' || c == '\n'; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds a caller's name in place, writing only the letters that change: a
// name that is already lower case may sit in read-only memory.
void FoldInPlace(char* name) {
  for (char* p = name; *p != '\0'; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = Lower(*p);
  }
}

// Walks the value that starts at p (right after "="), handing each of its
// characters to emit (a doubled quote as one) until emit returns false.
// Returns the position after the value, its closing quote included.
template <class Emit>
const char* WalkValue(const char* p, Emit&& emit) {
  if (IsQuote(*p)) {
    const char q = *p++;
    for (;;) {
      const char c = *p;
      if (c == '\0') return p;
      // An unclosed value runs to the end, less the full stop ending a tag.
      if (c == '.' && p[1] == '\0') return p;
      if (c == q) {
        // A quote followed by another of its kind stands for one character: 'O''Brien' gives the 7
        // characters O'Brien.
        if (p[1] != q) return p + 1;
        if (!emit(q)) return p;
        p += 2;
        continue;
      }
      if (!emit(c)) return p;
      ++p;
    }
  }
  for (;;) {
    const char c = *p;
    if (c == '\0' || c == '.') return p;
    if (c == ' ') {
      // In an unquoted value a single blank ends it and two blanks stand for one, so a=x  y yields
      // "x y".
      if (p[1] != ' ') return p;
      if (!emit(' ')) return p;
      p += 2;
      continue;
    }
    if (!emit(c)) return p;
    ++p;
  }
}

struct Attr {
  const char* name;   // where the attribute's name starts
  const char* value;  // right after its "="
};

// Finds the attribute in s: its name at the start or after a blank, followed
// directly by "=". The values of other attributes are stepped over, so text
// inside a value is never taken for an attribute.
bool FindAttr(const char* s, const char* name, std::size_t nameLen, Attr* found) {
  const char* p = s;
  while (*p != '\0') {
    // At any other position the characters belong to a longer word, so a name is not matched in
    // its middle.
    if (p == s || p[-1] == ' ') {
      const char* q = p;
      while (IsNameChar(*q)) ++q;
      if (q > p && *q == '=') {
        // Lengths are compared first, so "id" does not match "idx". The comparison is exact, which
        // is why the public functions fold the name to lower case beforehand.
        if (static_cast<std::size_t>(q - p) == nameLen && std::memcmp(p, name, nameLen) == 0) {
          found->name = p;
          found->value = q + 1;
          return true;
        }
        // WalkValue returns at least the position after "=", so the search always moves on.
        p = WalkValue(q + 1, [](char) { return true; });
        continue;
      }
    }
    ++p;
  }
  return false;
}

// The lower-case copy of a constant name; false when memory runs out.
bool FoldCopy(const char* name, std::string* out) {
  // The callers are noexcept, so an exception from the string must end here and become a plain
  // false.
  try {
    out->assign(name);
  } catch (...) {
    return false;
  }
  for (char& c : *out) c = Lower(c);
  return true;
}

// Copies a value out with doubled quotes and blanks reduced to one, in two walks: the first
// counts, the second writes. On entry *length is the buffer's size; on success it becomes the
// bytes used, terminator included. Without a buffer the result is allocated and belongs to the
// caller.
char* ParseValueCore(const char* name, const char* string, ULONG* length, char* buffer) {
  const ULONG given = length != nullptr ? *length : 0;
  auto setLength = [&](ULONG n) {
    if (length != nullptr) *length = n;
  };
  // The size of a given buffer is unknown here, so nothing is written to it and *length stays as
  // it was.
  if (buffer != nullptr && given == 0) return nullptr;
  const ULONG limit = buffer == nullptr || given == 0 ? GMLSTR_VALUE_MAX : given;
  auto absent = [&]() -> char* {
    setLength(0);
    if (buffer != nullptr) buffer[0] = '\0';
    return nullptr;
  };
  if (name == nullptr || name[0] == '\0' || string == nullptr || string[0] == '\0') return absent();
  Attr attr{};
  if (!FindAttr(string, name, std::strlen(name), &attr)) return absent();

  const char* start = attr.value;
  ULONG count = 0;
  (void)WalkValue(start, [&](char) {
    // One byte is kept for the terminator: with a 4-byte buffer the value 'abcdef' gives count 3,
    // the text "abc" and a length of 4.
    if (count + 1 >= limit) return false;
    ++count;
    return true;
  });
  // An empty value, as in a='', is reported just like a missing attribute.
  if (count == 0) return absent();
  char* out = buffer;
  if (out == nullptr) {
    out = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, count + 1));
    if (out == nullptr) {
      QL_LOG(5, "GmlStrParseValue: no memory for the value of '%.50s' (%u bytes)", name, count + 1);
      setLength(0);
      return nullptr;
    }
  }
  ULONG n = 0;
  (void)WalkValue(start, [&](char c) {
    // Stopping at count cuts the value at the same place as the first walk, so the writes stay
    // within count + 1 bytes.
    if (n == count) return false;
    out[n++] = c;
    return true;
  });
  out[n] = '\0';
  setLength(n + 1);
  return out;
}

// Finds a value without copying it: the result points into the caller's string, past an opening
// quote, and has no terminator of its own. It is valid only as long as that string. Both outputs
// are cleared first, so each failing return leaves them at 0 and NULL.
const char* ScanValueCore(const char* name, const char* string, ULONG* length, const char** start) {
  if (length != nullptr) *length = 0;
  if (start != nullptr) *start = nullptr;
  if (name == nullptr || name[0] == '\0' || string == nullptr) return nullptr;
  Attr attr{};
  if (!FindAttr(string, name, std::strlen(name), &attr)) return nullptr;
  ULONG count = 0;
  (void)WalkValue(attr.value, [&](char) {
    ++count;
    return true;
  });
  if (count == 0) return nullptr;
  const char* value = IsQuote(*attr.value) ? attr.value + 1 : attr.value;
  if (length != nullptr) *length = count;
  if (start != nullptr) *start = value;
  return value;
}

// Builds the changed tag as a new string and leaves the given one alone. A value replaces or adds
// the attribute, and NULL removes it; removing one that is not there gives a plain copy. NULL as a
// result means that memory ran out.
char* ChangeAttrCore(const char* name, const char* string, const char* value) {
  std::size_t end = std::strlen(string);
  // The result ends in exactly one full stop when it carries a value.
  const std::size_t body = end > 0 && string[end - 1] == '.' ? end - 1 : end;
  try {
    std::string result;
    Attr attr{};
    MemPtr<char> quoted;
    if (value != nullptr) {
      ULONG size = 0;
      // The new value is quoted anew, so quotes inside it cannot end it early, and an old unquoted
      // value becomes a quoted one.
      quoted.reset(GmlStrAddQuotes(nullptr, value, &size));
      if (!quoted) return nullptr;
    }
    if (FindAttr(string, name, std::strlen(name), &attr)) {
      const char* after = WalkValue(attr.value, [](char) { return true; });
      const auto afterAt = static_cast<std::size_t>(after - string);
      if (value != nullptr) {
        result.assign(string, static_cast<std::size_t>(attr.value - string));
        result.append(quoted.get());
        if (afterAt < body) result.append(string + afterAt, body - afterAt);
        result.push_back('.');
      } else {
        std::size_t from = static_cast<std::size_t>(attr.name - string);
        // The blank before the name goes too: ":user a='1' b='2'." without a becomes ":user
        // b='2'." with one blank left.
        if (from > 0 && string[from - 1] == ' ') --from;
        result.assign(string, from);
        result.append(string + afterAt);
      }
    } else if (value != nullptr) {
      // The old full stop is left off and written again behind the new attribute: ":user a='1'."
      // with b set to 2 becomes ":user a='1' b='2'.".
      result.assign(string, body);
      result.append(" ").append(name).append("=").append(quoted.get()).append(".");
    } else {
      result.assign(string);
    }
    // The caller gets a copy from the library's own allocator, since the local string ends with
    // this function.
    return MemStrDupMem(__FILE__, __LINE__, result.c_str());
  } catch (...) {
    return nullptr;
  }
}

char* ChangeAttrChecked(const char* name, const char* string, const char* value) {
  if (name == nullptr || name[0] == '\0' || string == nullptr || string[0] == '\0') {
    QL_LOG(4, "GmlStrChangeAttr: attribute name or string missing");
    return nullptr;
  }
  for (const char* p = name; *p != '\0'; ++p) {
    if (!IsNameChar(*p)) {
      // A blank, "=" or quote in a name would write attributes of its own.
      QL_LOG(5, "GmlStrChangeAttr: invalid attribute name '%.50s'", name);
      return nullptr;
    }
  }
  char* result = ChangeAttrCore(name, string, value);
  if (result == nullptr) {
    QL_LOG(5, "GmlStrChangeAttr: out of memory changing '%.50s'", name);
  }
  return result;
}

// The normalised tag goes into the caller's buffer as it is made; a part
// (the tag name, one attribute) counts only once it is complete and the
// final full stop still fits after it.
class TagWriter {
 public:
  TagWriter(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

  void Put(char c) {
    if (full_) return;
    // The last byte is reserved for the terminator. Once full_ is set it stays set, so later
    // characters cannot slip in behind a gap.
    if (w_ + 1 >= capacity_) {
      full_ = true;
      return;
    }
    out_[w_++] = c;
  }
  bool full() const { return full_; }
  bool Commit() {
    // A part needs two more bytes, for the full stop and the terminator, unless it ends in a full
    // stop itself: with a capacity of 10, a part may end at 8 but not at 9 without one.
    if (!full_ && ((w_ > 0 && out_[w_ - 1] == '.') || w_ + 2 <= capacity_)) {
      good_ = w_;
      return true;
    }
    full_ = true;
    return false;
  }
  void Rollback() { w_ = good_; }
  void Finish() {
    // This needs no check of its own as long as w_ stands at the end of a committed part, for
    // which Commit has kept the room.
    if (w_ == 0 || out_[w_ - 1] != '.') out_[w_++] = '.';
    out_[w_] = '\0';
  }

 private:
  char* out_;             // the caller's buffer
  std::size_t capacity_;  // its size
  std::size_t w_ = 0;     // next byte to write
  std::size_t good_ = 0;  // end of the last complete part
  bool full_ = false;     // a part did not fit
};

// Normalises in into w; false when even the tag name does not fit.
bool NormalizeInto(const char* in, TagWriter& w, BOOL* result) {
  // The input must not share memory with the writer's buffer, and its first character after blanks
  // and line ends must be the colon; GmlStrNormalize sees to both.
  std::size_t r = 0;
  auto skip = [&] {
    while (IsBlankOrLineEnd(in[r])) ++r;
  };
  skip();
  ++r;  // the colon
  w.Put(':');
  while (IsNameChar(in[r])) w.Put(Upper(in[r++]));
  if (!w.Commit()) return false;
  *result = TRUE;
  for (;;) {
    skip();
    char c = in[r];
    if (c == '\0' || c == '.') break;
    // A character that can start neither a name nor a value is dropped, and the scan goes on with
    // the next one.
    if (!IsNameChar(c) && c != '=') {
      ++r;
      continue;
    }
    w.Put(' ');
    while (IsNameChar(in[r])) w.Put(Lower(in[r++]));
    skip();
    c = in[r];
    if (c == '\0' || c == '.') {
      // A bare name at the very end is taken back: ":user id='a' x." becomes ":USER id='a'." and
      // the result is FALSE.
      w.Rollback();
      *result = FALSE;
      break;
    }
    if (c != '=') {
      // An attribute without a value; the next one follows.
      if (!w.Commit()) break;
      continue;
    }
    w.Put('=');
    ++r;
    skip();
    c = in[r];
    if (c == '\0' || c == '.') {
      // The same goes for a name whose value is missing at the end: ":user id=." becomes ":USER.".
      w.Rollback();
      *result = FALSE;
      break;
    }
    if (IsQuote(c)) {
      const char q = c;
      w.Put(q);
      ++r;
      while (!w.full()) {
        c = in[r];
        if (c == '\0' || c == '\n') break;
        if (c == q) {
          if (in[r + 1] != q) break;
          w.Put(q);
          // Doubled quotes stay doubled, because the result is still tag text that WalkValue will
          // read later.
          w.Put(q);
          r += 2;
          continue;
        }
        w.Put(c);
        ++r;
      }
      // Written even when the input never closed the value, so the output can outgrow the input:
      // the 7 characters :a b='x become the 9 of :A b='x'.
      w.Put(q);
      if (in[r] == q) ++r;
    } else {
      while (!w.full()) {
        c = in[r];
        if (c == '\0' || c == '\n') break;
        if (c == ' ') {
          if (in[r + 1] != ' ') break;
          w.Put(' ');
          w.Put(' ');
          r += 2;
          continue;
        }
        w.Put(c);
        ++r;
      }
    }
    if (!w.Commit()) break;
    if (in[r] == '\0') break;
  }
  if (w.full()) {
    // The attribute that did not fit is removed as a whole, so the tag ends after its last
    // complete part.
    w.Rollback();
    *result = FALSE;
  }
  w.Finish();
  return true;
}

// Writes tags and remembers the first failure.
class TagOutput {
 public:
  explicit TagOutput(FILEHANDLE file) : file_(file) {}
  void Put(const char* data, std::size_t n) {
    // After the first failure nothing more is written, so callers can put out a whole tag and ask
    // failed() at the end.
    if (!failed_ && n > 0 && FileWrite(file_, data, static_cast<ULONG>(n)) != 0) failed_ = true;
  }
  void Put(char c) { Put(&c, 1); }
  void Blanks(long n) {
    static const char kBlanks[] = "                                ";
    // A zero or negative count writes nothing, which lets callers pass a plain column difference.
    // Larger counts go out in pieces: 70 blanks as 32, 32 and 6.
    while (n > 0 && !failed_) {
      const long k = n < 32 ? n : 32;
      Put(kBlanks, static_cast<std::size_t>(k));
      n -= k;
    }
  }
  bool failed() const { return failed_; }

 private:
  FILEHANDLE file_;
  bool failed_ = false;
};

}  // namespace

ULONG GmlStrGetNextTag(FILEHANDLE file, ULONG size, char* buffer) noexcept {
  // Four bytes hold the shortest tag: the colon, one character, the full stop and the terminator.
  if (buffer == nullptr || size < 4) {
    QL_LOG(4, "GmlStrGetNextTag: buffer of %u bytes is too small", buffer != nullptr ? size : 0U);
    return GMLSTR_BUFFER_TOO_SMALL;
  }
  char c = 0;
  auto next = [&] { return FileRead(file, &c, 1, FALSE) == 1; };
  auto skipLine = [&] {
    do {
      if (!next()) return false;
    } while (c != '\r' && c != '\n' && c != '\0');
    return true;
  };

  // Find the colon; "//" comments may hide colons.
  for (;;) {
    if (!next()) {
      buffer[0] = '\0';
      return GMLSTR_NO_TAG;
    }
    // A single slash is no comment. The character after it falls through to the colon test, so
    // "/:" still starts a tag.
    if (c == '/') {
      if (!next()) {
        buffer[0] = '\0';
        return GMLSTR_NO_TAG;
      }
      if (c == '/') {
        if (!skipLine()) {
          buffer[0] = '\0';
          return GMLSTR_NO_TAG;
        }
        continue;
      }
    }
    if (c == ':') break;
  }
  buffer[0] = ':';
  // Characters between the colon and the first letter or digit are skipped, blanks and line ends
  // among them.
  do {
    if (!next()) {
      buffer[0] = '\0';
      return GMLSTR_NO_TAG;
    }
  } while (!IsAlnum(c));
  buffer[1] = c;

  ULONG pos = 2;
  ULONG rc = NO_ERROR;
  const ULONG end = size - 1;  // room for the terminator
  while (pos < end) {
    if (!next()) break;
    if (c == '\r' || c == '\n' || c == ' ') {
      // Outside quotes a run of blanks and line ends shrinks to one blank, so a tag spread over
      // several lines comes out as one.
      if (buffer[pos - 1] != ' ') buffer[pos++] = ' ';
      continue;
    }
    // Inside quotes everything is copied as it is, so a full stop or "//" there ends nothing. A
    // doubled quote needs no case of its own: it closes one quoted run and opens the next.
    if (IsQuote(c)) {
      const char q = c;
      buffer[pos++] = c;
      for (;;) {
        if (pos >= end) {
          rc = GMLSTR_BUFFER_TOO_SMALL;
          break;
        }
        if (!next()) {
          rc = GMLSTR_NO_TAG;
          break;
        }
        buffer[pos++] = c;
        if (c == q) break;
      }
      if (rc != NO_ERROR) break;
      continue;
    }
    if (c == '.') {
      buffer[pos++] = c;
      break;
    }
    if (c == '/' && buffer[pos - 1] == '/') {
      // The first slash is already in the buffer when the second shows that a comment begins, so
      // it is taken back before the line is skipped.
      --pos;
      if (!skipLine()) break;
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xFF) {
      rc = GMLSTR_NO_TAG;
      break;
    }
    buffer[pos++] = c;
  }
  buffer[pos] = '\0';
  if (rc == GMLSTR_BUFFER_TOO_SMALL) {
    QL_LOG(4, "GmlStrGetNextTag: quoted value longer than the buffer of %u bytes in '%s'", size,
           TagExcerpt(buffer).c_str());
  } else if (rc == GMLSTR_NO_TAG) {
    QL_LOG(4, "GmlStrGetNextTag: input ends inside the tag '%s'", TagExcerpt(buffer).c_str());
  }
  return rc;
}

BOOL GmlStrNormalize(char* text, ULONG size) noexcept {
  if (text == nullptr) return FALSE;
  const char* p = text;
  while (IsBlankOrLineEnd(*p)) ++p;
  if (*p != ':') return FALSE;

  const std::size_t len = std::strlen(text);
  // The text itself proves that len + 1 bytes exist, so a smaller size is raised to that. The text
  // ":a" needs a size of at least 4, since ":A." is one character longer.
  const std::size_t capacity = size > len + 1 ? size : len + 1;
  // The normalised form is written over the text, so it is read from a copy.
  char local[kStackCopy];
  MemPtr<char> heap;
  char* copy = local;
  // Tags of up to 1023 characters are copied on the stack; longer ones need an allocation, and the
  // text is unchanged if that fails.
  if (len + 1 > sizeof local) {
    heap.reset(static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(len + 1))));
    if (!heap) {
      QL_LOG(5, "GmlStrNormalize: no memory for a tag of %lu bytes",
             static_cast<unsigned long>(len + 1));
      return FALSE;
    }
    copy = heap.get();
  }
  std::memcpy(copy, text, len + 1);

  TagWriter w(text, capacity);
  BOOL result = FALSE;
  if (!NormalizeInto(copy, w, &result)) {
    // The writer has already written over the start of the text, so the original is put back.
    std::memcpy(text, copy, len + 1);
    QL_LOG(4, "GmlStrNormalize: tag name does not fit in %u bytes", size);
    return FALSE;
  }
  return result;
}

char* GmlStrParseValue(char* name, const char* string, ULONG* length, char* buffer) noexcept {
  // This overload changes the caller's name to lower case for good; the one for constant names
  // works on a copy.
  if (name != nullptr) FoldInPlace(name);
  return ParseValueCore(name, string, length, buffer);
}

char* GmlStrParseValue(const char* name, const char* string, ULONG* length, char* buffer) noexcept {
  std::string folded;
  if (name != nullptr && !FoldCopy(name, &folded)) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  return ParseValueCore(name != nullptr ? folded.c_str() : nullptr, string, length, buffer);
}

const char* GmlStrScanValue(char* name, const char* string, ULONG* length,
                            const char** start) noexcept {
  if (name != nullptr) FoldInPlace(name);
  return ScanValueCore(name, string, length, start);
}

const char* GmlStrScanValue(const char* name, const char* string, ULONG* length,
                            const char** start) noexcept {
  std::string folded;
  // The outputs are cleared here as well, because ScanValueCore, which does it otherwise, is not
  // reached.
  if (name != nullptr && !FoldCopy(name, &folded)) {
    if (length != nullptr) *length = 0;
    if (start != nullptr) *start = nullptr;
    return nullptr;
  }
  return ScanValueCore(name != nullptr ? folded.c_str() : nullptr, string, length, start);
}

char* GmlStrChangeAttr(char* name, const char* string, const char* value) noexcept {
  if (name != nullptr) FoldInPlace(name);
  return ChangeAttrChecked(name, string, value);
}

char* GmlStrChangeAttr(const char* name, const char* string, const char* value) noexcept {
  std::string folded;
  if (name != nullptr && !FoldCopy(name, &folded)) return nullptr;
  return ChangeAttrChecked(name != nullptr ? folded.c_str() : nullptr, string, value);
}

char* GmlStrAddQuotes(char* buffer, const char* text, ULONG* size) noexcept {
  // A buffer must hold at least two quotes and the terminator. With no buffer, size is an output
  // and may be NULL.
  if (text == nullptr || (buffer != nullptr && (size == nullptr || *size < 3))) {
    QL_LOG(4, "GmlStrAddQuotes: %s", text == nullptr ? "text missing" : "buffer too small");
    return nullptr;
  }
  std::size_t singles = 0, doubles = 0, len = 0;
  for (const char* p = text; *p != '\0'; ++p, ++len) {
    if (*p == '\'') ++singles;
    if (*p == '"') ++doubles;
  }
  // Single quotes are used unless the text contains one; then double quotes are used, and just the
  // double quotes in the text need doubling. So it's becomes "it's" without a change inside.
  const char quote = singles == 0 ? '\'' : '"';
  const std::size_t doubled = singles == 0 ? 0 : doubles;
  std::size_t capacity = 0;
  char* out = buffer;
  if (out == nullptr) {
    // Text, doubled quotes, two enclosing quotes and the terminator: it's takes 4 + 0 + 3 = 7
    // bytes.
    capacity = len + doubled + 3;
    out = capacity <= 0xFFFFFFFFU
              ? static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(capacity)))
              : nullptr;
    if (out == nullptr) {
      if (size != nullptr) *size = 0;
      QL_LOG(5, "GmlStrAddQuotes: no memory for %lu bytes", static_cast<unsigned long>(capacity));
      return nullptr;
    }
    if (size != nullptr) *size = static_cast<ULONG>(capacity);
  } else {
    capacity = *size;
  }
  std::size_t w = 0;
  out[w++] = quote;
  for (const char* p = text; *p != '\0'; ++p) {
    if (quote == '"' && *p == '"') {
      // Both halves of a doubled quote must fit, or neither is written; half a pair would read as
      // the closing quote.
      if (w + 2 > capacity - 2) break;
      out[w++] = '"';
      out[w++] = '"';
    } else {
      // Two bytes stay free for the closing quote and the terminator. A 6-byte buffer turns hello
      // into 'hel' and cuts the rest without an error.
      if (w + 1 > capacity - 2) break;
      out[w++] = *p;
    }
  }
  out[w++] = quote;
  out[w] = '\0';
  return out;
}

char* GmlStrStripQuotes(char* text) noexcept {
  if (text == nullptr || !IsQuote(text[0])) return text;
  const char q = text[0];
  // Writing starts one place behind reading and never overtakes it, so the text can be changed in
  // place.
  std::size_t r = 1, w = 0;
  bool closed = false;
  while (text[r] != '\0') {
    if (text[r] == q) {
      if (text[r + 1] == q) {
        text[w++] = q;
        r += 2;
        continue;
      }
      closed = true;
      break;
    }
    text[w++] = text[r++];
  }
  // In 'abc'' the last two quotes are taken for a doubled one and the value never closes; dropping
  // the quote just written gives abc.
  if (!closed && w > 0 && text[w - 1] == q) --w;
  text[w] = '\0';
  return text;
}

ULONG GmlStrWriteTag(FILEHANDLE file, const char* tag, ULONG nameColumn,
                     ULONG valueColumn) noexcept {
  if (tag == nullptr) return 0;
  TagOutput out(file);
  const char* blank = std::strchr(tag, ' ');
  const std::size_t nameLen =
      blank != nullptr ? static_cast<std::size_t>(blank - tag) : std::strlen(tag);
  out.Put(tag, nameLen);
  if (blank == nullptr) {
    out.Put('\n');
    return out.failed() ? 1 : 0;
  }
  const long nameCol = static_cast<long>(nameColumn);
  const long valueCol = static_cast<long>(valueColumn);
  const long tagLen = static_cast<long>(nameLen);
  out.Put(' ');
  // With nameColumn 10, ":user" and the blank take 6 places and 4 more follow, so the first
  // attribute starts in column 10.
  out.Blanks(nameCol - tagLen - 1);
  // A tag name reaching past the name column takes its room from the blanks
  // before the first "=".
  const long reduction = tagLen - nameCol - 1 > 0 ? tagLen - nameCol - 1 : 0;

  const char* p = blank;
  while (*p == ' ') ++p;
  bool first = true;
  while (*p != '\0' && !out.failed()) {
    const char* name = p;
    while (*p != '\0' && *p != '=' && *p != ' ' && *p != '.') ++p;
    if (p == name && *p != '=' && *p != '.') ++p;  // a stray character
    out.Put(name, static_cast<std::size_t>(p - name));
    if (*p == '=') {
      // Fills up to the value column: with columns 10 and 20, "id" is followed by 20 - 10 - 2 = 8
      // blanks, which puts "=" in column 20.
      out.Blanks(valueCol - nameCol - static_cast<long>(p - name) - (first ? reduction : 0));
      out.Put("= ", 2);
      ++p;
      if (IsQuote(*p)) {
        const char q = *p++;
        out.Put(q);
        while (*p != '\0') {
          if (*p == q) {
            if (p[1] != q) break;
            out.Put(p, 2);
            p += 2;
            continue;
          }
          out.Put(*p++);
        }
        // An unclosed value gets its closing quote here; the test below steps over the one in the
        // input if there is one.
        out.Put(q);
        if (*p == q) ++p;
      } else {
        const char* v = p;
        while (*p != '\0' && *p != ' ' && *p != '.') ++p;
        out.Put(v, static_cast<std::size_t>(p - v));
      }
    }
    first = false;
    out.Put('\n');
    // Indents the next line, which holds either another attribute or the final full stop.
    out.Blanks(nameCol);
    if (*p == '.') {
      out.Put(".\n", 2);
      break;
    }
    while (*p == ' ') ++p;
  }
  if (out.failed()) {
    QL_LOG(5, "GmlStrWriteTag: write failed for '%s'", TagExcerpt(tag).c_str());
    return 1;
  }
  return 0;
}

char* GmlStrStripSpaces(char* text) noexcept {
  if (text == nullptr) {
    LogWriteString(__FILE__, __LINE__, 4, "GmlStrStripSpaces", "Input String 'psz' missing");
    return nullptr;
  }
  std::size_t start = 0;
  while (text[start] == ' ' || text[start] == '\t') ++start;
  // The length is taken from start on, so a text of nothing but blanks has end equal to start and
  // becomes empty.
  std::size_t end = std::strlen(text + start) + start;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  // Source and target overlap when leading blanks are removed, so memcpy would not do.
  std::memmove(text, text + start, end - start);
  text[end - start] = '\0';
  return text;
}

char* GmlStrnAddChar(char* buffer, char ch, ULONG maxLength) noexcept {
  if (buffer == nullptr) return nullptr;
  const std::size_t n = strnlen(buffer, maxLength);
  // maxLength counts characters without the terminator, so the buffer needs maxLength + 1 bytes.
  // The result points at the new terminator, ready for the next call; a full buffer is left as it
  // is.
  if (n < maxLength) {
    buffer[n] = ch;
    buffer[n + 1] = '\0';
    return buffer + n + 1;
  }
  return buffer + n;
}

char* GmlStrMaxCat(char* buffer, const char* text, ULONG size) noexcept {
  return CStrMaxCat(buffer, text, size);
}

namespace {

ULONG Scramble(char* text, const char* key, ULONG length, BOOL byteMode, bool forward) {
  // An empty key is refused because its length of 0 would be the divisor in the key steps below.
  if (text == nullptr || key == nullptr || key[0] == '\0') return 1;
  const std::size_t keyLen = std::strlen(key);
  std::size_t k = 0;
  if (byteMode) {
    // Applying the same XOR twice restores the text, so the direction plays no part here. The
    // result can contain zero bytes, so the length must be given; 0 changes nothing.
    for (ULONG i = 0; i < length; ++i) {
      text[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^
                                  static_cast<unsigned char>(key[k]));
      k = (k + 1) % keyLen;
    }
    return 0;
  }
  const std::size_t n = length != 0 ? length : std::strlen(text);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Text mode turns the 96 codes from 32 to 127 among themselves and leaves other bytes alone.
    // No zero byte can arise, so strlen finds the same end when the text is turned back.
    if (c >= 32 && c <= 127) {
      // Adding 96 before the subtraction keeps the unsigned value from wrapping for key bytes
      // below 32. The key character "!" (33) gives a shift of 1.
      const ULONG shift = (static_cast<unsigned char>(key[k]) + 96 - kScrambleOffset) % 96;
      // With shift 1, "A" (65) goes from 33 to 34 and becomes "B"; backwards, (34 + 96 - 1) % 96
      // is 33 again. Code 127 wraps round to 32.
      const ULONG moved = forward ? (c - 32 + shift) % 96 : (c - 32 + 96 - shift) % 96;
      text[i] = static_cast<char>(32 + moved);
    }
    // The key moves on for unchanged bytes too, so both directions pair each position with the
    // same key character.
    k = (k + 1) % keyLen;
  }
  return 0;
}

}  // namespace

ULONG GmlStrEncrypt(char* text, const char* key, ULONG length, BOOL byteMode) noexcept {
  return Scramble(text, key, length, byteMode, true);
}

ULONG GmlStrDecrypt(char* text, const char* key, ULONG length, BOOL byteMode) noexcept {
  return Scramble(text, key, length, byteMode, false);
}

char* GmlStrHidePasswords(const char* text) noexcept {
  if (text == nullptr) return nullptr;
  try {
    std::string copy(text);
    // The replacement can be longer than the value it hides, so the result's size is taken after
    // this step. The caller owns the allocated copy, and the given text stays unchanged.
    HidePasswords(copy);
    char* out =
        static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(copy.size() + 1)));
    if (out == nullptr) {
      QL_LOG(5, "GmlStrHidePasswords: no memory for %lu bytes",
             static_cast<unsigned long>(copy.size() + 1));
      return nullptr;
    }
    std::memcpy(out, copy.c_str(), copy.size() + 1);
    return out;
  } catch (...) {
    QL_LOG(5, "GmlStrHidePasswords: no memory for a copy");
    return nullptr;
  }
}
