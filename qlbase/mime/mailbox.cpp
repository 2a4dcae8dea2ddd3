// QLBASE - base library of the Quillon mail system.
#include "qlbase/mime/mailbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mime/mimedata.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/qladdr.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/util/file.h"

struct MAILBOXOUT {
  ULONG kind = 0;
  int fd = -1;              // mbox and .eml
  std::string dir;          // Maildir
  std::string path;
  ULONG written = 0;
  ULONG failed = 0;         // the first failure's code
};

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A line ">...>From " of mboxrd quoting (any number of ">", at least one).
bool IsQuotedFrom(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == '>') ++i;
  return i > 0 && StartsWith(line.substr(i), "From ");
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Maildir's flags as the header lines that mbox keeps them in.
void AddFlags(NOTE* note, const char* flags) {
  if (flags == nullptr || *flags == '\0') return;
  std::string status, xstatus;
  for (const char* f = flags; *f != '\0'; ++f) {
    switch (*f) {
      case 'S': status = "RO"; break;
      case 'R': xstatus += 'A'; break;
      case 'F': xstatus += 'F'; break;
      case 'D': xstatus += 'T'; break;
      case 'T': xstatus += 'D'; break;
      case 'P': xstatus += 'P'; break;
      default: break;
    }
  }
  std::sort(xstatus.begin(), xstatus.end());
  for (const auto& [header, value] : {std::pair<const char*, std::string*>{"Status", &status},
                                      {"X-Status", &xstatus}}) {
    if (value->empty()) continue;
    AVPSTR* pair = AVPSTR::ClassObject()->AvpStrCreate(header, value->c_str());
    if (pair != nullptr && note->NpHeaderListAppendItem(NPHEADER_LIST_HEADERS, pair) != 0) {
      pair->somFree();
    }
  }
}

// One message to the callback: size bytes, in memory (bytes) or as the
// whole of a file (path).
ULONG Deliver(MAILBOXFN fn, void* user, const char* bytes, const char* path, std::size_t size,
              unsigned long long offset, const char* name, const char* flags) {
  MAILBOXITEM item{};
  item.ullOffset = offset;
  item.pszName = name;
  item.size = size;
  NOTE* note = nullptr;
  const ULONG rc = path != nullptr ? MimeImportFile(path, &note, &item.info)
                                   : MimeImportMessage(bytes, size, &note, &item.info);
  if (rc != 0) return rc;
  AddFlags(note, flags);
  item.note = note;
  return fn(&item, user);
}

// One message to the callback that is size bytes of the mbox from first.
ULONG DeliverRange(MAILBOXFN fn, void* user, const char* path, unsigned long long first,
                   std::size_t size, unsigned long long offset) {
  MAILBOXITEM item{};
  item.ullOffset = offset;
  item.size = size;
  NOTE* note = nullptr;
  if (ULONG rc = MimeImportFileRange(path, first, size, &note, &item.info); rc != 0) return rc;
  item.note = note;
  return fn(&item, user);
}

// The size of a regular file, or false.
bool FileSize(const std::string& path, std::size_t* size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<std::size_t>(st.st_size);
  return true;
}

// One message of an mbox as it is gathered: in memory while it is small.
// Past MIME_PART_IN_MEMORY it is never whole in memory: while its bytes are
// still those of the mbox (no quoted line dropped a ">"), it is imported
// from its place in the mbox; otherwise it is spilled into a temporary
// file of its own. A spill that cannot be made keeps the message in memory.
class Gathered {
 public:
  Gathered(const char* path, int source) : path_(path), source_(source) {}
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  ~Gathered() { Clear(); }

  // size bytes that stand for the mbox's bytes from at on (or, after a
  // quote was dropped, no longer do).
  void Append(const char* data, std::size_t size, unsigned long long at) {
    if (size == 0) return;
    if (size_ == 0) {
      first_ = at;
    } else if (at != first_ + size_) {
      if (ranged_) Unrange();
      inPlace_ = false;
    }
    if (size >= 2) {
      tail_[0] = data[size - 2];
    } else {
      tail_[0] = tail_[1];
    }
    tail_[1] = data[size - 1];
    size_ += size;
    if (ranged_) return;
    bytes_.append(data, size);
    if (fd_ >= 0) {
      if (bytes_.size() >= kChunk) Flush();
    } else if (size_ > MIME_PART_IN_MEMORY && !spillFailed_) {
      if (inPlace_) {
        ranged_ = true;
        Release();
      } else {
        Spill();
      }
    }
  }

  bool Empty() const { return size_ == 0; }

  // The empty line before the next "From " line is the mbox's, not the
  // message's.
  void DropMboxBlank() {
    if (size_ < 2 || tail_[0] != '\n' || tail_[1] != '\n') return;
    --size_;
    if (!bytes_.empty()) {
      bytes_.pop_back();
    } else if (fd_ >= 0) {
      written_ = size_;
      if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) failed_ = errno;
    }
  }

  ULONG Hand(MAILBOXFN fn, void* user, unsigned long long offset) {
    if (fd_ >= 0) Flush();
    if (failed_ != 0) {
      QL_LOG(5, "MailboxImport: the message at byte %llu of '%s' could not be gathered in '%s': "
                "%s, rc=0x%X", offset, path_, name_ ? name_.get() : "memory",
             std::strerror(failed_), MAILBOX_ERR_READ);
      Clear();
      return MAILBOX_ERR_READ;
    }
    ULONG rc = 0;
    if (ranged_) {
      rc = DeliverRange(fn, user, path_, first_, size_, offset);
    } else {
      rc = Deliver(fn, user, bytes_.data(), fd_ >= 0 ? name_.get() : nullptr, size_, offset,
                   nullptr, nullptr);
    }
    Clear();
    return rc;
  }

  void Clear() {
    if (fd_ >= 0) {
      ::close(fd_);
      (void)::unlink(name_.get());
      fd_ = -1;
      name_.reset();
    }
    bytes_.clear();
    size_ = written_ = 0;
    first_ = 0;
    failed_ = 0;
    spillFailed_ = ranged_ = false;
    inPlace_ = true;
    tail_[0] = tail_[1] = '\0';
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  // What grew to hold the message in memory is not needed for the rest.
  void Release() {
    bytes_.clear();
    bytes_.shrink_to_fit();
  }

  void Spill() {
    name_.reset(MIMEDATA::MimeDataMakeTempFile(&fd_));
    if (!name_) {
      spillFailed_ = true;
      QL_LOG(4, "MailboxImport: a large message is held in memory, no file could take it");
      return;
    }
    Flush();
    Release();
    bytes_.reserve(kChunk);
  }

  // A message read in place that is no longer the mbox's bytes: what it
  // holds so far is copied from the mbox into its spill file (or, with no
  // file to be had, into memory).
  void Unrange() {
    ranged_ = false;
    name_.reset(MIMEDATA::MimeDataMakeTempFile(&fd_));
    if (!name_) {
      spillFailed_ = true;
      QL_LOG(4, "MailboxImport: a large message is held in memory, no file could take it");
    }
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    for (std::size_t at = 0; at < size_ && failed_ == 0;) {
      const std::size_t want = size_ - at < kChunk ? size_ - at : kChunk;
      const ssize_t n = ::pread(source_, chunk.get(), want, static_cast<off_t>(first_ + at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = n < 0 ? errno : EIO;
        break;
      }
      if (fd_ < 0) {
        bytes_.append(chunk.get(), static_cast<std::size_t>(n));
      } else if (!WriteAll(fd_, chunk.get(), static_cast<std::size_t>(n))) {
        failed_ = errno != 0 ? errno : EIO;
      }
      at += static_cast<std::size_t>(n);
    }
    if (fd_ >= 0) written_ = size_;
  }

  void Flush() {
    if (failed_ == 0 && !WriteAll(fd_, bytes_.data(), bytes_.size())) failed_ = errno != 0 ? errno : EIO;
    written_ += bytes_.size();
    bytes_.clear();
  }

  const char* path_;              // the mbox
  int source_;                    // open on it, for reading in place
  std::string bytes_;             // the message, or what is not yet in the file
  std::size_t size_ = 0;          // of the whole message
  std::size_t written_ = 0;       // to the file
  unsigned long long first_ = 0;  // the mbox's offset of the message's first byte
  bool inPlace_ = true;           // the message's bytes are the mbox's from first_ on
  bool ranged_ = false;           // large, and read from the mbox in place
  int fd_ = -1;                   // the spill file
  MemPtr<char> name_;
  int failed_ = 0;                // errno of a failed write to it
  bool spillFailed_ = false;
  char tail_[2] = {};             // the message's last two bytes
};

// mbox: messages begin at a line "From " at the start or after an empty
// line; a line ">From ", ">>From ", ... loses one ">". The file is read in
// chunks and each line only looked at as far as it decides that: a line of
// any length costs no more memory than the message it is in.
ULONG ImportMbox(const char* path, MAILBOXFN fn, void* user) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QL_LOG(5, "MailboxImport: '%s' cannot be read: %s, rc=0x%X", path, std::strerror(errno),
           MAILBOX_ERR_READ);
    return MAILBOX_ERR_READ;
  }
  static constexpr char kFrom[] = "From ";
  constexpr std::size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  Gathered message(path, fd);
  unsigned long long offset = 0;     // of the next byte read
  unsigned long long lineStart = 0;  // of the line being read
  unsigned long long start = 0;      // of the message being gathered
  bool inMessage = false;
  bool afterBlank = true;  // the file's start counts as one
  // The line being read: undecided while its start may still be "From " or
  // ">...>From " (quotes: the ">" seen, matched: the letters of "From "),
  // then passed on (or skipped, a "From " line) to its end.
  enum { kHead, kPass, kSkip } state = kHead;
  std::size_t quotes = 0, matched = 0, length = 0;
  bool firstCr = false;
  const auto head = [&](std::size_t dropQuote) {
    for (std::size_t q = dropQuote; q < quotes; ++q) message.Append(">", 1, lineStart + q);
    message.Append(kFrom, matched, lineStart + quotes);
  };
  ULONG rc = 0;
  const auto finish = [&]() -> ULONG {
    if (!inMessage && message.Empty()) return 0;
    if (!inMessage) {
      QL_LOG(4, "MailboxImport: '%s' has text before its first \"From \" line; it is kept as a "
                "message", path);
    }
    message.DropMboxBlank();
    return message.Hand(fn, user, start);
  };
  bool readFailed = false;
  while (rc == 0) {
    const ssize_t n = ::read(fd, buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readFailed = true;
      break;
    }
    if (n == 0) break;
    const char* p = buffer.get();
    const char* end = p + n;
    while (p < end && rc == 0) {
      if (state != kHead) {
        const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* stop = nl != nullptr ? nl + 1 : end;
        if (state == kPass) message.Append(p, static_cast<std::size_t>(stop - p), offset);
        length += static_cast<std::size_t>(stop - p);
        offset += static_cast<unsigned long long>(stop - p);
        p = stop;
        if (nl != nullptr) {
          afterBlank = length == 1 || (length == 2 && firstCr);
          state = kHead;
          quotes = matched = length = 0;
          lineStart = offset;
        }
        continue;
      }
      const char c = *p;
      if (length == 0) firstCr = c == '\r';
      if (matched == 0 && c == '>') {
        ++quotes;
      } else if (c == kFrom[matched]) {
        if (++matched == 5) {
          if (quotes == 0 && afterBlank) {
            if ((rc = finish()) != 0) break;
            inMessage = true;
            start = lineStart;
            state = kSkip;
          } else {
            head(quotes > 0 ? 1 : 0);
            state = kPass;
          }
        }
      } else {
        // Decided: an ordinary line. The byte is passed on with the rest.
        head(0);
        state = kPass;
        continue;
      }
      ++length;
      ++offset;
      ++p;
    }
  }
  ::close(fd);
  if (rc == 0 && readFailed) {
    QL_LOG(5, "MailboxImport: reading '%s' failed at byte %llu, rc=0x%X", path, offset,
           MAILBOX_ERR_READ);
    rc = MAILBOX_ERR_READ;
  }
  if (rc == 0) {
    if (state == kHead) head(0);  // a last line without its line end
    rc = finish();
  }
  return rc;
}

ULONG ImportMaildir(const char* path, MAILBOXFN fn, void* user) {
  std::vector<std::string> names;  // "new/NAME" or "cur/NAME"
  bool any = false;
  for (const char* sub : {"cur", "new"}) {
    const std::string dir = std::string(path) + "/" + sub;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    any = true;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      names.push_back(std::string(sub) + "/" + e->d_name);
    }
    ::closedir(d);
  }
  if (!any) {
    QL_LOG(5, "MailboxImport: '%s' is no Maildir (neither cur nor new can be read), rc=0x%X",
           path, MAILBOX_ERR_READ);
    return MAILBOX_ERR_READ;
  }
  // In the order of their names, which begin with the time of delivery.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.compare(4, std::string::npos, b, 4, std::string::npos) < 0;
  });
  for (const std::string& name : names) {
    const std::string full = std::string(path) + "/" + name;
    std::size_t size = 0;
    errno = 0;
    if (!FileSize(full, &size)) {
      QL_LOG(4, "MailboxImport: '%s' cannot be read: %s; it is left out", full.c_str(),
             errno != 0 ? std::strerror(errno) : "no regular file");
      continue;
    }
    const std::size_t info = name.find(":2,");
    const std::string flags =
        StartsWith(name, "cur/") && info != std::string::npos ? name.substr(info + 3) : "";
    const ULONG rc =
        Deliver(fn, user, nullptr, full.c_str(), size, 0, name.c_str(), flags.c_str());
    if (rc == MIME_ERR_READ) {
      QL_LOG(4, "MailboxImport: '%s' is left out", full.c_str());
      continue;
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// The "From " line of an mbox: the sender's address and the date in the
// form of asctime.
std::string FromLine(NOTE* note) {
  std::string sender = "MAILER-DAEMON";
  if (LISTITEM* first = note->NpHeaderListQueryFirstItem(1);
      first != nullptr && ObjIsA(first, QLADDR::ClassObject()) != FALSE) {
    auto* a = static_cast<QLADDR*>(first);
    if (const char* user = a->AddressQueryUserID(); user != nullptr && *user != '\0') {
      sender = user;
      if (const char* node = a->AddressQueryNode(); node != nullptr && *node != '\0') {
        sender += '@';
        sender += node;
      }
      // An address with blanks would end the field early.
      std::replace(sender.begin(), sender.end(), ' ', '_');
    }
  }
  DATETIME d{};
  (void)note->NoteQueryDateTime(NOTE_DATETIME_FIRST, &d);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char date[64];
  std::snprintf(date, sizeof date, "%s %s %2d %02d:%02d:%02d %04d", kDays[d.weekday % 7],
                kMonths[d.month >= 1 && d.month <= 12 ? d.month - 1 : 0], d.day, d.hours,
                d.minutes, d.seconds, d.year);
  return "From " + sender + " " + date + "\n";
}

// Maildir's flags from the mbox status lines of a message's header, which
// are taken out of it.
std::string TakeFlags(std::string* message) {
  std::string flags;
  const std::size_t end = message->find("\n\n");
  std::size_t at = 0;
  std::string out;
  const std::size_t limit = end == std::string::npos ? message->size() : end + 1;
  while (at < limit) {
    std::size_t next = message->find('\n', at);
    next = next == std::string::npos || next >= limit ? limit : next + 1;
    const std::string_view line(message->data() + at, next - at);
    if (StartsWith(line, "Status:")) {
      if (line.find('R') != std::string_view::npos) flags += 'S';
    } else if (StartsWith(line, "X-Status:")) {
      for (char c : line.substr(9)) {
        if (c == 'A') flags += 'R';
        if (c == 'F') flags += 'F';
        if (c == 'T') flags += 'D';
        if (c == 'D') flags += 'T';
        if (c == 'P') flags += 'P';
      }
    } else {
      out.append(line);
    }
    at = next;
  }
  out.append(*message, limit, std::string::npos);
  *message = std::move(out);
  std::sort(flags.begin(), flags.end());
  flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
  return flags;
}

// A name that sorts in the order of writing (the reader takes names in
// order): seconds, then microseconds and a counter of the same width.
std::string UniqueName() {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char host[256] = "localhost";
  (void)gethostname(host, sizeof host - 1);
  std::string h;
  for (const char* p = host; *p != '\0'; ++p) {
    if (*p == '/') {
      h += "\\057";
    } else if (*p == ':') {
      h += "\\072";
    } else {
      h += *p;
    }
  }
  char name[128];
  std::snprintf(name, sizeof name, "%lld.M%06ldP%dQ%06u.", static_cast<long long>(now.tv_sec),
                now.tv_nsec / 1000, static_cast<int>(getpid()), counter.fetch_add(1));
  return name + h;
}

bool SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

ULONG Failed(MAILBOXOUT* out, const char* what, const std::string& path) {
  QL_LOG(5, "MailboxWriteNote: %s '%s' failed: %s, rc=0x%X", what, path.c_str(),
         std::strerror(errno), MAILBOX_ERR_WRITE);
  if (out->failed == 0) out->failed = MAILBOX_ERR_WRITE;
  return MAILBOX_ERR_WRITE;
}

}  // namespace

ULONG MailboxQuerySourceKind(const char* path, ULONG* kind) noexcept {
  if (path == nullptr || kind == nullptr) return MAILBOX_ERR_KIND;
  struct stat st {};
  if (::stat(path, &st) != 0) {
    const ULONG rc = MAILBOX_ERR_READ;
    QL_LOG(5, "MailboxQuerySourceKind: '%s': %s, rc=0x%X", path, std::strerror(errno), rc);
    return rc;
  }
  if (S_ISDIR(st.st_mode)) {
    *kind = MAILBOX_MAILDIR;
    return 0;
  }
  char head[5] = {};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QL_LOG(5, "MailboxQuerySourceKind: '%s': %s, rc=0x%X", path, std::strerror(errno),
           MAILBOX_ERR_READ);
    return MAILBOX_ERR_READ;
  }
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  *kind = n == 5 && std::memcmp(head, "From ", 5) == 0 ? MAILBOX_MBOX : MAILBOX_EML;
  return 0;
}

ULONG MailboxQueryTargetKind(const char* path) noexcept {
  if (path == nullptr || *path == '\0') return MAILBOX_MBOX;
  const std::string_view p(path);
  struct stat st {};
  if (p.back() == '/' || (::stat(path, &st) == 0 && S_ISDIR(st.st_mode))) return MAILBOX_MAILDIR;
  if (p.size() > 4 && strcasecmp(path + p.size() - 4, ".eml") == 0) return MAILBOX_EML;
  return MAILBOX_MBOX;
}

ULONG MailboxImport(const char* source, ULONG kind, MAILBOXFN fn, void* user) noexcept {
  if (source == nullptr || fn == nullptr) {
    QL_LOG(5, "MailboxImport: no source or no callback, rc=0x%X", MAILBOX_ERR_KIND);
    return MAILBOX_ERR_KIND;
  }
  if (kind == 0) {
    if (ULONG rc = MailboxQuerySourceKind(source, &kind); rc != 0) return rc;
  }
  try {
    switch (kind) {
      case MAILBOX_MBOX:
        return ImportMbox(source, fn, user);
      case MAILBOX_MAILDIR:
        return ImportMaildir(source, fn, user);
      case MAILBOX_EML: {
        std::size_t size = 0;
        const ULONG rc = FileSize(source, &size)
                             ? Deliver(fn, user, nullptr, source, size, 0, nullptr, nullptr)
                             : MIME_ERR_READ;
        if (rc == MIME_ERR_READ) {
          QL_LOG(5, "MailboxImport: '%s' cannot be read, rc=0x%X", source, MAILBOX_ERR_READ);
          return MAILBOX_ERR_READ;
        }
        return rc;
      }
      default:
        QL_LOG(5, "MailboxImport: no mailbox of kind %lu, rc=0x%X", static_cast<unsigned long>(kind),
               MAILBOX_ERR_KIND);
        return MAILBOX_ERR_KIND;
    }
  } catch (...) {
    QL_LOG(5, "MailboxImport: no memory for a message of '%s', rc=0x%X", source, MIME_ERR_MEMORY);
    return MIME_ERR_MEMORY;
  }
}

ULONG MailboxOpenOutput(const char* target, ULONG kind, MAILBOXOUT** out) noexcept {
  if (out != nullptr) *out = nullptr;
  if (target == nullptr || out == nullptr) {
    QL_LOG(5, "MailboxOpenOutput: no target, rc=0x%X", MAILBOX_ERR_WRITE);
    return MAILBOX_ERR_WRITE;
  }
  if (kind == 0) kind = MailboxQueryTargetKind(target);
  auto* o = new (std::nothrow) MAILBOXOUT;
  if (o == nullptr) return MIME_ERR_MEMORY;
  o->kind = kind;
  o->path = target;
  if (kind == MAILBOX_MAILDIR) {
    o->dir = target;
    while (o->dir.size() > 1 && o->dir.back() == '/') o->dir.pop_back();
    for (const char* sub : {"", "/tmp", "/new", "/cur"}) {
      const std::string d = o->dir + sub;
      if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
        QL_LOG(5, "MailboxOpenOutput: the folder '%s' cannot be made: %s, rc=0x%X", d.c_str(),
               std::strerror(errno), MAILBOX_ERR_WRITE);
        delete o;
        return MAILBOX_ERR_WRITE;
      }
    }
  } else {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW |
                      (kind == MAILBOX_EML ? O_TRUNC : O_APPEND);
    o->fd = ::open(target, flags, 0600);
    if (o->fd < 0) {
      QL_LOG(5, "MailboxOpenOutput: '%s' cannot be written: %s, rc=0x%X", target,
             std::strerror(errno), MAILBOX_ERR_WRITE);
      delete o;
      return MAILBOX_ERR_WRITE;
    }
  }
  *out = o;
  return 0;
}

ULONG MailboxWriteNote(MAILBOXOUT* out, NOTE* note) noexcept {
  if (out == nullptr || note == nullptr) {
    QL_LOG(5, "MailboxWriteNote: no target or no note, rc=0x%X", MIME_ERR_PARAMETER);
    return MIME_ERR_PARAMETER;
  }
  if (out->kind == MAILBOX_EML && out->written != 0) {
    QL_LOG(5, "MailboxWriteNote: '%s' holds one message, rc=0x%X", out->path.c_str(),
           MAILBOX_ERR_FULL);
    return MAILBOX_ERR_FULL;
  }
  char* text = nullptr;
  std::size_t size = 0;
  if (ULONG rc = MimeExportNote(note, &text, &size); rc != 0) return rc;
  MemPtr<char> owned(text);
  try {
    const std::string_view view(text, size);
    if (out->kind == MAILBOX_MBOX) {
      std::string block = FromLine(note);
      block.reserve(block.size() + view.size() + view.size() / 64 + 2);
      // Copied a run of lines at a time: only a line that reads as a "From "
      // line, quoted or not, gains its ">".
      std::size_t run = 0, at = 0;
      while (at < view.size()) {
        std::size_t next = view.find('\n', at);
        next = next == std::string_view::npos ? view.size() : next + 1;
        const std::string_view line = view.substr(at, next - at);
        if (StartsWith(line, "From ") || IsQuotedFrom(line)) {
          block.append(view.substr(run, at - run));
          block += '>';
          run = at;
        }
        at = next;
      }
      block.append(view.substr(run));
      if (block.back() != '\n') block += '\n';
      block += '\n';
      if (!WriteAll(out->fd, block.data(), block.size())) return Failed(out, "writing", out->path);
    } else if (out->kind == MAILBOX_EML) {
      if (!WriteAll(out->fd, view.data(), view.size())) return Failed(out, "writing", out->path);
    } else {
      std::string message(view);
      const std::string flags = TakeFlags(&message);
      const std::string name = UniqueName();
      const std::string tmp = out->dir + "/tmp/" + name;
      const std::string final = flags.empty() ? out->dir + "/new/" + name
                                              : out->dir + "/cur/" + name + ":2," + flags;
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return Failed(out, "creating", tmp);
      const bool ok = WriteAll(fd, message.data(), message.size()) && ::fsync(fd) == 0;
      ::close(fd);
      if (!ok || ::rename(tmp.c_str(), final.c_str()) != 0) {
        (void)::unlink(tmp.c_str());
        return Failed(out, "writing", final);
      }
    }
  } catch (...) {
    QL_LOG(5, "MailboxWriteNote: no memory for a message, rc=0x%X", MIME_ERR_MEMORY);
    return MIME_ERR_MEMORY;
  }
  ++out->written;
  return 0;
}

ULONG MailboxCloseOutput(MAILBOXOUT* out) noexcept {
  if (out == nullptr) return 0;
  ULONG rc = out->failed;
  if (out->fd >= 0) {
    if (::fsync(out->fd) != 0 && rc == 0) rc = Failed(out, "flushing", out->path);
    if (::close(out->fd) != 0 && rc == 0) rc = Failed(out, "closing", out->path);
  } else if (!out->dir.empty()) {
    for (const char* sub : {"/new", "/cur"}) {
      if (!SyncDir(out->dir + sub) && rc == 0) rc = Failed(out, "flushing", out->dir + sub);
    }
  }
  delete out;
  return rc;
}
