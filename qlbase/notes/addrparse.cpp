// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/addrparse.h"

#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/index.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/qladdr.h"
#include "qlbase/object/startup.h"
#include "qlbase/session/mengine.h"

namespace {

constexpr long kNone = -1;
// A header of thousands of bad entries would otherwise fill the log with
// one line each; the first few say what is wrong.
constexpr int kRepeatedLines = 8;

bool IsBlankOrTab(char c) noexcept { return c == ' ' || c == '\t'; }
char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The characters that start a name outside a name and an address.
constexpr bool StartsName(char c) noexcept {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  for (const char* p = "!#$%&'*+-/=?^_{}~`|"; *p != '\0'; ++p) {
    if (*p == c) return true;
  }
  return false;
}

// What each byte can mean to the two scans, so that a run of bytes that
// mean nothing to them is passed over with one test a byte.
constexpr unsigned char kEnd = 1;        // the end of the text
constexpr unsigned char kQuote = 2;      // '"'
constexpr unsigned char kBracket = 4;    // '(' and ')', the comments
constexpr unsigned char kSeparator = 8;  // ':' '<' '@' ' ' '>' ',' outside quotes
constexpr unsigned char kPrefix = 16;    // a letter that may begin "bcc:", "cc:" or "to:"
constexpr unsigned char kName = 32;      // StartsName
struct CharClasses {
  unsigned char of[256] = {};
  constexpr CharClasses() {
    for (int c = 0; c < 256; ++c) {
      const char ch = static_cast<char>(c);
      unsigned char k = 0;
      if (ch == '\0') k |= kEnd;
      if (ch == '"') k |= kQuote;
      if (ch == '(' || ch == ')') k |= kBracket;
      if (ch == ':' || ch == '<' || ch == '@' || ch == ' ' || ch == '>' || ch == ',')
        k |= kSeparator;
      if (ch == 'b' || ch == 'B' || ch == 'c' || ch == 'C' || ch == 't' || ch == 'T') k |= kPrefix;
      if (StartsName(ch)) k |= kName;
      of[c] = k;
    }
  }
};
constexpr CharClasses kClasses;
inline unsigned char ClassOf(char c) noexcept { return kClasses.of[static_cast<unsigned char>(c)]; }

// The class of the addresses made: the engine's for addresses, else QLADDR.
M_QLADDR* AddressClass() noexcept {
  MENGINE* engine = pClientMailEngine != nullptr ? pClientMailEngine : pServerMailEngine;
  SOMClass* cls = engine != nullptr ? engine->MailEngineQueryObjClass(OBJTYPE_QLADDR) : nullptr;
  if (cls == nullptr || !cls->somDescendedFrom(QLADDR::ClassObject())) return QLADDR::ClassObject();
  return static_cast<M_QLADDR*>(cls);
}

// Appends the address to the note's list; 0, or the list's code.
ULONG FileInNote(NOTE* note, ULONG list, QLADDR* address) noexcept {
  return note->NpHeaderListAppendItem(list, address);
}

// The index entries' correspondent: the first address of the text, parsed
// into a note of its own.
BOOL FirstAddress(const char* text, USHORT addressList, char** name, char** userID,
                  char** node) noexcept {
  *name = *userID = *node = nullptr;
  ObjPtr<NOTE> note(ObjNew<NOTE>());
  if (!note) return FALSE;
  (void)AddressParseRFC822(note.get(), addressList, text);
  LISTITEM* item = note->NpHeaderListQueryFirstItem(addressList);
  if (item == nullptr || !item->somIsA(QLADDR::ClassObject())) return FALSE;
  auto* first = static_cast<QLADDR*>(item);
  auto dup = [](const char* s) {
    return s != nullptr ? MemStrDupMem(__FILE__, __LINE__, s) : nullptr;
  };
  *name = dup(first->AddressQueryName());
  *userID = dup(first->AddressQueryUserID());
  *node = dup(first->AddressQueryNode());
  return TRUE;
}

__attribute__((constructor)) void InstallFirstAddress() {
  (void)IndexSetFirstAddressRoutine(&FirstAddress);
}

#if defined(__SSE2__)
// Sixteen bytes at once: which of them are the byte b.
inline unsigned Equal(__m128i v, char b) noexcept {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(b))));
}
constexpr long kBlock = 16;
// A block of the text as a mask of the bytes StripComments stops at.
inline unsigned CommentStops(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return Equal(v, '"') | Equal(v, '(') | Equal(v, ')');
}
// A block of the copy as a mask of its bytes that are not Plain, exact for
// the first kPlainSpan of them (the rest lack the three bytes ahead that
// decide a prefix or a repair).
constexpr long kPlainSpan = kBlock - 3;
inline unsigned NotPlain(const char* w, bool quoted) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // A-Z as a-z, and some others
  const unsigned colon = Equal(v, ':');
  const unsigned prefix = (Equal(folded, 'b') | Equal(folded, 'c') | Equal(folded, 't')) &
                          ((colon >> 2) | (colon >> 3));
  unsigned m = Equal(v, '"') | prefix;
  if (!quoted) {
    const unsigned blank = Equal(v, ' ');
    const unsigned repair =
        blank & (Equal(folded, 'a') >> 1) & (Equal(folded, 't') >> 2) & (blank >> 3);
    m |= colon | Equal(v, '<') | Equal(v, '@') | Equal(v, '>') | Equal(v, ',') | repair;
  }
  return m & ((1U << kPlainSpan) - 1);
}
#endif

// Copies text into out without its comments. False for a ")" that closes
// nothing, or a comment or quoted string still open at the end.
// end is the end of text. A block is copied whole into out, which stays
// behind text: it never writes past the stripped text's room.
bool StripComments(const char* text, const char* end, char* out, long* length) noexcept {
  bool quoted = false;
  long depth = 0;
  char* o = out;
  const char* p = text;
  for (;;) {
#if defined(__SSE2__)
    // Whole blocks, as far as the next stop; the bytes after it are copied
    // too and overwritten later.
    while (end - p >= kBlock) {
      const unsigned m = CommentStops(p);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      const long k = m != 0 ? __builtin_ctz(m) : kBlock;
      o += k;
      p += k;
      if (m != 0) break;
    }
#endif
    (void)end;
    while ((ClassOf(*p) & (kEnd | kQuote | kBracket)) == 0) *o++ = *p++;
    const char c = *p;
    if (c == '\0') break;
    ++p;
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ')') {
      *o = '\0';
      return false;
    } else if (!quoted) {
      // A comment, nested ones within it, quotes and all.
      for (depth = 1; depth > 0 && *p != '\0'; ++p) {
        if (*p == '(') {
          ++depth;
        } else if (*p == ')') {
          --depth;
        }
      }
      continue;
    }
    *o++ = c;
  }
  *o = '\0';
  *length = o - out;
  return !quoted && depth == 0;
}

// The scan of the working copy. Pieces (name, user id, node) are cut out
// by zeros written into the copy. Each piece remembers where its text ends
// once that has been looked up, so that no step searches the copy again
// from a piece's start: the scan stays linear whatever the text.
class Scanner {
 public:
  Scanner(char* copy, long length, char* scratch, const char* text, NOTE* note, ULONG list) noexcept
      : w_(copy), n_(length), scratch_(scratch), text_(text), note_(note), list_(list) {}

  void Run() noexcept;
  ULONG Count() const noexcept { return count_; }
  QLADDR* Result() const noexcept { return result_; }

 private:
  struct Piece {
    long start = kNone;
    long end = kNone;       // the first zero from start, kNone: not known
    long scanFrom = kNone;  // where the search for it goes on
    // The zero a strip wrote after the text, the blank or tab it replaced
    // and where the text ended before the strip.
    long stripCut = kNone;
    char stripChar = '\0';
    long stripFrom = kNone;
    bool Set() const noexcept { return start != kNone; }
  };

  void Start(Piece* p, long at) noexcept { *p = Piece{at, kNone, at}; }
  static void Clear(Piece* p) noexcept { *p = Piece{}; }
  long EndOf(Piece* p) noexcept {
    if (p->end == kNone) p->end = p->scanFrom + static_cast<long>(std::strlen(w_ + p->scanFrom));
    return p->end;
  }
  const char* Text(Piece* p) noexcept {
    (void)EndOf(p);
    return w_ + p->start;
  }
  const char* TextOrNull(const Piece& p) const noexcept {
    return p.Set() ? w_ + p.start : "(null)";
  }
  // Writes a zero at pos, ending every piece whose text held it.
  void Cut(long pos) noexcept {
    w_[pos] = '\0';
    for (Piece* p : {&n_piece_, &u_, &h_}) {
      if (p->Set() && p->end != kNone && p->start <= pos && pos < p->end) p->end = pos;
    }
  }
  // Puts an "@" back where a zero was; a piece that ended there goes on,
  // with the blanks a strip took off its end before that "@", so that the
  // user id keeps everything before the next "@".
  void Uncut(long pos) noexcept {
    w_[pos] = '@';
    for (Piece* p : {&n_piece_, &u_, &h_}) {
      if (!p->Set()) continue;
      if (p->stripFrom == pos && p->end == p->stripCut) {
        w_[p->stripCut] = p->stripChar;
      } else if (p->end != pos) {
        continue;
      }
      p->end = kNone;
      p->scanFrom = pos + 1;
      p->stripCut = p->stripFrom = kNone;
    }
  }
  // Removes surrounding blanks and tabs, as GmlStrStripSpaces does, but by
  // moving the start rather than the text: the blanks stay in place for a
  // repair that puts an "@" back after them. A name that is also the user
  // id is stripped with it.
  void Strip(Piece* p) noexcept {
    const bool sameAsName = p != &n_piece_ && n_piece_.Set() && n_piece_.start == p->start;
    const long e = EndOf(p);
    long a = p->start;
    while (a < e && IsBlankOrTab(w_[a])) ++a;
    long b = e;
    while (b > a && IsBlankOrTab(w_[b - 1])) --b;
    p->start = a;
    if (b < e) {
      p->stripChar = w_[b];
      Cut(b);
      p->stripCut = b;
      p->stripFrom = e;
    }
    if (sameAsName) n_piece_ = *p;
  }
  // An "@" at i of the copy; rest is where the text goes on.
  void At(long i, long rest) noexcept;
  void Finish() noexcept;
  void File(QLADDR* address) noexcept;

  char* w_;
  long n_;
  char* scratch_;  // room for one cleaned name
  const char* text_;
  NOTE* note_;
  ULONG list_;
  M_QLADDR* class_ = AddressClass();

  Piece n_piece_, u_, h_;
  bool quoted_ = false, nameOpen_ = false, inAddress_ = false, atSeen_ = false;
  ULONG prefix_ = 0;  // 0: none seen
  int atLines_ = 0, repairLines_ = 0, emptyLines_ = 0;
  ULONG count_ = 0;
  QLADDR* result_ = nullptr;
};

void Scanner::At(long i, long rest) noexcept {
  Cut(i);
  if (atSeen_) {
    if (atLines_++ < kRepeatedLines) {
      // The node runs on to the end of the text at this point.
      std::string node;
      try {
        node.assign(w_ + h_.start).append("@").append(w_ + rest);
      } catch (...) {
        node.clear();
      }
      QL_LOG(4, "AddressParseRFC822: Bad e-Mail Address, more than one @ sign '%s@%s'",
             TextOrNull(u_), node.c_str());
    }
    Uncut(h_.start - 1);
  } else {
    atSeen_ = true;
  }
  Start(&h_, i + 1);
  inAddress_ = true;
  if (!u_.Set()) u_ = n_piece_;
  if (u_.Set()) Strip(&u_);
}

// Whether the character at r of the text means nothing to the scan but
// perhaps the start of a name: no quote, no separator outside quotes, no
// blank that begins " at ", no letter that begins "bcc:", "cc:" or "to:".
// Only what lies ahead of r is read, which the scan has not changed yet.
inline bool Plain(const char* w, long n, long r, bool quoted) noexcept {
  const char c = w[r];
  const unsigned char k = ClassOf(c);
  if ((k & (kQuote | kSeparator | kPrefix)) == 0) return true;
  if ((k & kQuote) != 0) return false;
  if ((k & kPrefix) != 0) return !(r + 2 < n && w[r + 2] == ':') && !(r + 3 < n && w[r + 3] == ':');
  if (quoted) return true;
  return c == ' ' &&
         !(r + 3 < n && Lower(w[r + 1]) == 'a' && Lower(w[r + 2]) == 't' && w[r + 3] == ' ');
}

void Scanner::Run() noexcept {
  // r is the next character of the text, i its place in the copy: a repair
  // takes four characters and leaves one, so the copy falls behind the text
  // without ever moving what follows.
  long i = 0;
  for (long r = 0; r < n_; ++i) {
    if (Plain(w_, n_, r, quoted_)) {
      // A run of characters that at most start a name, moved in locals:
      // a store into the copy may alias every member.
      char* const w = w_;
      const long n = n_;
      const bool quoted = quoted_;
      bool canStart = !nameOpen_ && !inAddress_;
      long at = i;
      for (;;) {
#if defined(__SSE2__)
        // Past a name's start, whole spans that are Plain are passed over;
        // they move only where a repair has put the copy behind.
        if (!canStart && n - r >= kBlock) {
          const unsigned m = NotPlain(w + r, quoted);
          const long k = m != 0 ? __builtin_ctz(m) : kPlainSpan;
          if (k > 0) {  // always: the byte at r is Plain
            if (at != r) std::memmove(w + at, w + r, static_cast<std::size_t>(k));
            at += k;
            r += k;
            if (m != 0 || !Plain(w, n, r, quoted)) break;
            continue;
          }
        }
#endif
        const char d = w[r];
        if (canStart && (ClassOf(d) & kName) != 0) {
          Start(&n_piece_, at);
          nameOpen_ = true;
          canStart = false;
        }
        w[at++] = d;
        if (++r == n || !Plain(w, n, r, quoted)) break;
      }
      i = at - 1;
      continue;
    }
    const char c = w_[r];
    w_[i] = c;
    auto ahead = [&](long k) { return r + k < n_ ? Lower(w_[r + k]) : '\0'; };
    auto take = [&](long k) {
      for (long j = 1; j < k; ++j) w_[i + j] = w_[r + j];
      i += k - 1;
      r += k;
    };
    if (c == '"') {
      if (quoted_) {
        Cut(i);
        nameOpen_ = false;
      } else {
        Start(&n_piece_, i + 1);
        nameOpen_ = true;
      }
      quoted_ = !quoted_;
      ++r;
      continue;
    }
    if (!quoted_) {
      switch (c) {
        case ':':
          Clear(&n_piece_);
          ++r;
          continue;
        case '<':
          Start(&u_, i + 1);
          if (nameOpen_) {
            Cut(i);
            if (n_piece_.Set()) Strip(&n_piece_);
            nameOpen_ = false;
          }
          inAddress_ = true;
          ++r;
          continue;
        case '@':
          ++r;
          At(i, r);
          continue;
        case ' ':
          if (ahead(1) == 'a' && ahead(2) == 't' && ahead(3) == ' ') {
            if (repairLines_++ < kRepeatedLines) {
              QL_LOG(4,
                     "AddressParseRFC822: Bad e-Mail Address, contains ' at ' instead of '@': '%s'",
                     text_);
            }
            w_[i] = '@';
            r += 4;
            At(i, r);
            continue;
          }
          ++r;
          continue;
        case '>':
          Cut(i);
          if (h_.Set()) Strip(&h_);
          inAddress_ = false;
          atSeen_ = false;
          ++r;
          continue;
        case ',':
          if (n_piece_.Set() || u_.Set()) {
            Cut(i);
            Finish();
          } else if (emptyLines_++ < kRepeatedLines) {
            QL_LOG(5, "AddressParseRFC822: invalid address no name or user id found");
          }
          ++r;
          continue;
        default:
          break;
      }
    }
    const char l = Lower(c);
    if (l == 'b' && ahead(1) == 'c' && ahead(2) == 'c' && ahead(3) == ':') {
      prefix_ = ADDRPARSE_LIST_BCC;
      take(4);
      continue;
    }
    if (l == 'c' && ahead(1) == 'c' && ahead(2) == ':') {
      prefix_ = ADDRPARSE_LIST_CC;
      take(3);
      continue;
    }
    if (l == 't' && ahead(1) == 'o' && ahead(2) == ':') {
      prefix_ = ADDRPARSE_LIST_TO;
      take(3);
      continue;
    }
    if (!nameOpen_ && !inAddress_ && StartsName(c)) {
      Start(&n_piece_, i);
      nameOpen_ = true;
    }
    ++r;
  }
  w_[i] = '\0';
  if (n_piece_.Set() || u_.Set()) Finish();
}

void Scanner::Finish() noexcept {
  QLADDR* address = class_->AddressCreate(nullptr, nullptr, nullptr, nullptr);
  const char* cleaned = nullptr;
  if (address != nullptr && n_piece_.Set() && n_piece_.start != u_.start) {
    // Leading blanks skipped, every backslash deleted, trailing blanks off.
    const char* p = Text(&n_piece_);
    const char* const end = w_ + n_piece_.end;
    while (*p == ' ') ++p;
    char* o = scratch_;
    if (std::memchr(p, '\\', static_cast<std::size_t>(end - p)) == nullptr) {
      std::memcpy(o, p, static_cast<std::size_t>(end - p));
      o += end - p;
    } else {
      for (; p != end; ++p) {
        if (*p != '\\') *o++ = *p;
      }
    }
    while (o > scratch_ && o[-1] == ' ') --o;
    *o = '\0';
    cleaned = scratch_;
    if (!u_.Set()) {
      (void)address->AddressSetNickName(cleaned);
      if (address->AddressFindFromNickName()) {
        File(address);
        address = nullptr;
      }
    }
    if (address != nullptr) (void)address->AddressSetName(cleaned);
  }
  if (address != nullptr) {
    (void)address->AddressSetUserID(u_.Set() ? Text(&u_) : cleaned);
    if (h_.Set()) {
      Strip(&h_);
      (void)address->AddressSetNode(Text(&h_));
    }
    File(address);
  }
  Clear(&n_piece_);
  Clear(&u_);
  Clear(&h_);
  nameOpen_ = inAddress_ = atSeen_ = false;
}

void Scanner::File(QLADDR* address) noexcept {
  ++count_;
  if (note_ == nullptr) {
    // Nothing holds the earlier addresses: only the last goes to the caller.
    if (result_ != nullptr) result_->somFree();
    result_ = address;
    return;
  }
  if (FileInNote(note_, prefix_ != 0 ? prefix_ : list_, address) != 0) {
    address->somFree();
    return;
  }
  result_ = address;
}

}  // namespace

QLADDR* AddressParseRFC822(NOTE* note, ULONG ulListID, const char* text) noexcept {
  bool parsed = false;
  QLADDR* result = nullptr;
  if (text == nullptr) {
    QL_LOG(5, "AddressParseRFC822: no address or no note specified");
  } else {
    const std::size_t size = std::strlen(text) + 1;
    // The working copy and room for one cleaned name; a header of a few
    // addresses, the common case, keeps them on the stack.
    char local[512];
    const std::size_t room = 2 * size;
    MemPtr<char> owned(
        size <= 0x7FFFFFFF && room > sizeof local
            ? static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(room)))
            : nullptr);
    char* const copy = room <= sizeof local ? local : owned.get();
    long length = 0;
    if (copy == nullptr) {
      QL_LOG(5, "AddressParseRFC822: no memory for a text of %lu bytes",
             static_cast<unsigned long>(size - 1));
    } else if (!StripComments(text, text + size - 1, copy, &length)) {
      QL_LOG(5, "AddressParseRFC822: invalid address: bad comment");
    } else if (length > 0) {
      Scanner scanner(copy, length, copy + size, text, note, ulListID);
      scanner.Run();
      parsed = scanner.Count() > 0;
      result = scanner.Result();
    }
  }
  if (parsed) return result;
  // The fallback keeps the whole text.
  QLADDR* address = AddressClass()->AddressCreate(nullptr, nullptr, text, nullptr);
  if (address == nullptr || note == nullptr) return address;
  if (FileInNote(note, ulListID, address) != 0) {
    address->somFree();
    return nullptr;
  }
  return address;
}
