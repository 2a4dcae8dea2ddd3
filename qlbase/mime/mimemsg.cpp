// QLBASE - base library of the Quillon mail system.
#include "qlbase/mime/mimemsg.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/mail/qlobj.h"
#include "qlbase/mime/mimedata.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/notes/qladdr.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/util/datetime.h"
#include "qlbase/util/utilcp.h"

namespace {

constexpr ULONG kUtf8 = 1208;
// Outside text quoted in a log line is cut here.
constexpr int kQuoted = 200;

void InitGMime() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// A GObject reference released at the end of its scope.
template <class T>
class Ref {
 public:
  explicit Ref(T* object = nullptr) noexcept : p_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_ != nullptr) g_object_unref(p_);
  }
  T* get() const noexcept { return p_; }
  T* release() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_;
};

struct GFreeDeleter {
  void operator()(char* p) const noexcept { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// ---- Code pages ----

// A Mem copy of a decoded UTF-8 text in the process's code page, unfolded
// (a fold's line end dropped, its blank kept); NULL for NULL or "".
MemPtr<char> Local(const char* utf8) noexcept {
  if (utf8 == nullptr || *utf8 == '\0') return MemPtr<char>();
  std::string line;
  try {
    for (const char* p = utf8; *p != '\0'; ++p) {
      if (*p != '\r' && *p != '\n') line.push_back(*p);
    }
  } catch (...) {
    return MemPtr<char>();
  }
  if (ulCp == kUtf8) return MemPtr<char>(MemStrDupMem(__FILE__, __LINE__, line.c_str()));
  return MemPtr<char>(UtilCodePageConvert(kUtf8, ulCp, line.c_str()));
}

// A text of the process's code page in UTF-8 ("" for NULL).
std::string Utf8(const char* local) {
  if (local == nullptr) return std::string();
  if (ulCp == kUtf8) return std::string(local);
  MemPtr<char> converted(UtilCodePageConvert(ulCp, kUtf8, local));
  return converted ? std::string(converted.get()) : std::string(local);
}

bool IsContentHeader(const char* name) noexcept {
  return name != nullptr && strncasecmp(name, "Content-", 8) == 0;
}

bool Is(const char* a, const char* b) noexcept {
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

// A header value on one line: line ends dropped, blanks around it trimmed.
std::string Unfold(const char* raw) {
  std::string out;
  if (raw == nullptr) return out;
  for (const char* p = raw; *p != '\0'; ++p) {
    if (*p != '\r' && *p != '\n') out.push_back(*p);
  }
  const std::size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const std::size_t last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

// A parameter name of RFC 2045: printable ASCII but blanks and tspecials.
bool IsToken(const char* name) noexcept {
  if (name == nullptr || *name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
  }
  return true;
}

// Takes out the parameters whose names are none: GMime's writer does not
// end on some of them (a name of 0xFF bytes made it allocate gigabytes).
// The number taken out.
int DropBadParameters(GMimeParamList* list) noexcept {
  if (list == nullptr) return 0;
  int dropped = 0;
  for (int i = g_mime_param_list_length(list) - 1; i >= 0; --i) {
    if (!IsToken(g_mime_param_get_name(g_mime_param_list_get_parameter_at(list, i)))) {
      (void)g_mime_param_list_remove_at(list, i);
      ++dropped;
    }
  }
  return dropped;
}

// The note's address lists and the headers they stand for.
constexpr struct {
  ULONG list;
  GMimeAddressType type;
} kAddressLists[] = {{1, GMIME_ADDRESS_TYPE_FROM},     {2, GMIME_ADDRESS_TYPE_TO},
                     {3, GMIME_ADDRESS_TYPE_CC},       {4, GMIME_ADDRESS_TYPE_BCC},
                     {5, GMIME_ADDRESS_TYPE_REPLY_TO}, {6, GMIME_ADDRESS_TYPE_SENDER}};
// The names GMime writes those headers with, in the same order.
constexpr const char* kAddressHeaders[] = {"From", "To", "Cc", "Bcc", "Reply-To", "Sender"};

// ---- Import ----

DATETIME FromGDateTime(GDateTime* t) noexcept {
  DATETIME d{};
  d.year = static_cast<USHORT>(g_date_time_get_year(t));
  d.month = static_cast<UCHAR>(g_date_time_get_month(t));
  d.day = static_cast<UCHAR>(g_date_time_get_day_of_month(t));
  d.hours = static_cast<UCHAR>(g_date_time_get_hour(t));
  d.minutes = static_cast<UCHAR>(g_date_time_get_minute(t));
  d.seconds = static_cast<UCHAR>(g_date_time_get_second(t));
  d.hundredths = 0;
  d.timezone = static_cast<SHORT>(-g_date_time_get_utc_offset(t) / G_TIME_SPAN_MINUTE);
  d.weekday = static_cast<UCHAR>(g_date_time_get_day_of_week(t) % 7);
  return d;
}

// Text travels with CRLF line ends and is written back with the local LF:
// holding it with LF keeps a note the same after a round trip.
void ToLocalLineEnds(GByteArray* bytes) noexcept {
  if (bytes == nullptr) return;
  guint out = 0;
  for (guint i = 0; i < bytes->len; ++i) {
    if (bytes->data[i] == '\r' && i + 1 < bytes->len && bytes->data[i + 1] == '\n') continue;
    bytes->data[out++] = bytes->data[i];
  }
  g_byte_array_set_size(bytes, out);
}

const char* WarningText(GMimeParserWarning code) noexcept {
  switch (code) {
    case GMIME_WARN_DUPLICATED_HEADER: return "a header given twice";
    case GMIME_WARN_DUPLICATED_PARAMETER: return "a parameter given twice";
    case GMIME_WARN_UNENCODED_8BIT_HEADER: return "8-bit text in a header";
    case GMIME_WARN_INVALID_CONTENT_TYPE: return "a content type that cannot be read";
    case GMIME_WARN_INVALID_RFC2047_HEADER_VALUE: return "an encoded word that cannot be read";
    case GMIME_WARN_MALFORMED_MULTIPART: return "a multipart without its closing boundary";
    case GMIME_WARN_TRUNCATED_MESSAGE: return "a message cut short";
    case GMIME_WARN_MALFORMED_MESSAGE: return "a message that cannot be read";
    case GMIME_CRIT_INVALID_HEADER_NAME: return "a header name that is none";
    case GMIME_CRIT_CONFLICTING_HEADER: return "headers that contradict each other";
    case GMIME_CRIT_CONFLICTING_PARAMETER: return "parameters that contradict each other";
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY: return "a multipart without a boundary";
    case GMIME_WARN_INVALID_PARAMETER: return "a parameter that cannot be read";
    case GMIME_WARN_INVALID_ADDRESS_LIST: return "an address list that cannot be read";
    case GMIME_CRIT_NESTING_OVERFLOW: return "parts nested too deep";
    case GMIME_WARN_PART_WITHOUT_CONTENT: return "a part without content";
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT: return "a part without headers or content";
  }
  return "a problem of its own";
}

// The warnings that only say a message is not written as it should be, but
// is read as its writer meant it, are not damage.
bool IsDamage(GMimeParserWarning code) noexcept {
  return code != GMIME_WARN_DUPLICATED_HEADER && code != GMIME_WARN_UNENCODED_8BIT_HEADER &&
         code != GMIME_WARN_INVALID_RFC2047_HEADER_VALUE && code != GMIME_WARN_PART_WITHOUT_CONTENT;
}

// The encoding the part had where it still carries the bytes; otherwise
// 7bit for short ASCII lines, quoted-printable for text that is mostly
// ASCII, base64 for the rest.
GMimeContentEncoding ChooseEncoding(const char* type, const unsigned char* data,
                                     std::size_t size, const char* wanted) {
  std::size_t high = 0, line = 0, longest = 0;
  bool nul = false, bareCr = false;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    if (c == '\n') {
      longest = line > longest ? line : longest;
      line = 0;
      continue;
    }
    ++line;
    if (c >= 0x80) ++high;
    if (c == 0) nul = true;
    if (c == '\r' && (i + 1 == size || data[i + 1] != '\n')) bareCr = true;
  }
  longest = line > longest ? line : longest;
  const bool lines = longest <= 998 && !nul && !bareCr;
  const GMimeContentEncoding asked =
      wanted != nullptr ? g_mime_content_encoding_from_string(wanted) : GMIME_CONTENT_ENCODING_DEFAULT;
  switch (asked) {
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
    case GMIME_CONTENT_ENCODING_UUENCODE:
    case GMIME_CONTENT_ENCODING_BINARY:
      return asked;  // carries any bytes
    case GMIME_CONTENT_ENCODING_8BIT:
      if (lines) return asked;
      break;
    default:
      if (lines && high == 0) return GMIME_CONTENT_ENCODING_7BIT;
      break;
  }
  const bool text = Is(type, "text") || type == nullptr;
  return text && !nul && high * 6 < size ? GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE
                                         : GMIME_CONTENT_ENCODING_BASE64;
}

// ---- Leaves too large for memory ----

// A stream the import may let go of early (Ref keeps its object to the end).
struct Unref {
  void operator()(GMimeStream* stream) const noexcept { g_object_unref(stream); }
};
using StreamPtr = std::unique_ptr<GMimeStream, Unref>;

// What ChooseEncoding looks at, gathered over bytes that come in pieces: a
// leaf held in a file is never in memory whole. Chooses as ChooseEncoding
// does for a part that named no encoding.
class ByteTally {
 public:
  void Add(const unsigned char* data, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char c = data[i];
      if (cr_ && c != '\n') bareCr_ = true;
      cr_ = c == '\r';
      if (c == '\n') {
        longest_ = line_ > longest_ ? line_ : longest_;
        line_ = 0;
        continue;
      }
      ++line_;
      if (c >= 0x80) ++high_;
      if (c == 0) nul_ = true;
    }
    size_ += size;
  }

  GMimeContentEncoding Choose(const char* type) const noexcept {
    const std::size_t longest = line_ > longest_ ? line_ : longest_;
    const bool lines = longest <= 998 && !nul_ && !bareCr_ && !cr_;
    if (lines && high_ == 0) return GMIME_CONTENT_ENCODING_7BIT;
    const bool text = Is(type, "text") || type == nullptr;
    return text && !nul_ && high_ * 6 < size_ ? GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE
                                              : GMIME_CONTENT_ENCODING_BASE64;
  }

 private:
  std::size_t size_ = 0, high_ = 0, line_ = 0, longest_ = 0;
  bool nul_ = false, bareCr_ = false, cr_ = false;
};

bool WriteAt(int fd, const char* data, std::size_t size, off_t at) noexcept {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

// One pass over a leaf GMime has decoded into a file: a text's CRLF line
// ends become LF in place (as ToLocalLineEnds does in memory: a CR before
// anything but LF stays), the bytes are tallied where an encoding is to be
// chosen, and *size becomes the file's final length. false on a failed read
// or write (errno says why).
bool FinishFile(int fd, bool text, ByteTally* tally, std::size_t* size) noexcept {
  if (!text && tally == nullptr) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    *size = static_cast<std::size_t>(st.st_size);
    return true;
  }
  constexpr std::size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> in(new (std::nothrow) char[kChunk]);
  std::unique_ptr<char[]> out(new (std::nothrow) char[kChunk + 1]);
  if (!in || !out) {
    errno = ENOMEM;
    return false;
  }
  off_t done = 0, written = 0;
  bool cr = false;  // a CR held back at the end of the last chunk
  for (;;) {
    const ssize_t n = pread(fd, in.get(), kChunk, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    std::size_t length = 0;
    if (n == 0) {
      if (cr) out[length++] = '\r';
    } else if (text) {
      for (ssize_t i = 0; i < n; ++i) {
        const char c = in[i];
        if (cr && c != '\n') out[length++] = '\r';
        cr = c == '\r';
        if (!cr) out[length++] = c;
      }
    } else {
      std::memcpy(out.get(), in.get(), static_cast<std::size_t>(n));
      length = static_cast<std::size_t>(n);
    }
    if (tally != nullptr) tally->Add(reinterpret_cast<const unsigned char*>(out.get()), length);
    // Never ahead of the reading: what is written is at most what was read.
    if (length != 0 && text && !WriteAt(fd, out.get(), length, written)) return false;
    written += static_cast<off_t>(length);
    if (n == 0) break;
    done += n;
  }
  if (written != done && ftruncate(fd, written) != 0) return false;
  *size = static_cast<std::size_t>(written);
  return true;
}

// A leaf's bytes on their way into a part: in memory, or in a temporary
// file that the part will own.
struct LeafBytes {
  LeafBytes() = default;
  LeafBytes(const LeafBytes&) = delete;
  LeafBytes& operator=(const LeafBytes&) = delete;
  // A file no part took is nobody's.
  ~LeafBytes() {
    if (file) (void)::unlink(file.get());
  }

  GByteArray* memory = nullptr;  // of `stream`, when in memory
  StreamPtr stream;
  MemPtr<char> file;             // the file's name, when in a file
  std::size_t size = 0;
  GMimeContentEncoding chosen = GMIME_CONTENT_ENCODING_DEFAULT;  // for a file, when asked
};

// Bytes read whole from a file of at most MIME_PART_IN_MEMORY bytes.
bool LoadSmallFile(int fd, std::size_t size, LeafBytes* bytes) noexcept {
  StreamPtr stream(g_mime_stream_mem_new());
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  g_byte_array_set_size(array, static_cast<guint>(size));
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = pread(fd, array->data + at, size - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  bytes->memory = array;
  bytes->size = size;
  bytes->stream = std::move(stream);
  return true;
}

// The estimated size of an entity as GMime writes it: what its leaves'
// content streams hold, headers aside; -1 when a stream does not know.
gint64 WrittenSize(GMimeObject* object) noexcept {
  if (GMIME_IS_MULTIPART(object)) {
    gint64 sum = 0;
    const int count = g_mime_multipart_get_count(GMIME_MULTIPART(object));
    for (int i = 0; i < count; ++i) {
      const gint64 one = WrittenSize(g_mime_multipart_get_part(GMIME_MULTIPART(object), i));
      if (one < 0) return -1;
      sum += one;
    }
    return sum;
  }
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    return message != nullptr ? WrittenSize(GMIME_OBJECT(message)) : 0;
  }
  if (GMIME_IS_MESSAGE(object)) {
    GMimeObject* body = g_mime_message_get_mime_part(GMIME_MESSAGE(object));
    return body != nullptr ? WrittenSize(body) : 0;
  }
  if (GMIME_IS_PART(object)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content == nullptr) return 0;
    GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
    return stream != nullptr ? g_mime_stream_length(stream) : 0;
  }
  return 0;
}

class Importer {
 public:
  explicit Importer(MIMEIMPORTINFO* info) noexcept : info_(info) {
    *info_ = MIMEIMPORTINFO{0, -1, 0, 0};
  }

  static void OnWarning(gint64 offset, GMimeParserWarning code, const gchar* item,
                        gpointer self) {
    static_cast<Importer*>(self)->Warn(offset, code, item);
  }

  // Parses the stream (read from its start) as one message.
  ULONG Import(GMimeStream* stream, NOTE** out) noexcept {
    const gint64 length = g_mime_stream_length(stream);
    size_ = length > 0 ? static_cast<std::size_t>(length) : 0;
    // A stream over part of a file counts from that part's start.
    base_ = g_mime_stream_tell(stream) > 0 ? g_mime_stream_tell(stream) : 0;
    GMimeParserOptions* options = g_mime_parser_options_new();
    g_mime_parser_options_set_warning_callback(options, &Importer::OnWarning, this);
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
    ObjPtr<NOTE> note(ObjNew<NOTE>());
    ULONG rc = note ? 0 : MIME_ERR_MEMORY;
    if (rc == 0 && message) rc = FromMessage(message.get(), note.get());
    if (rc == 0 && !message) {
      // No header could be read: the bytes are still the user's mail.
      Damaged(0, "no message headers", nullptr);
      rc = AddLeaf(note.get(), "text", "plain", stream);
    }
    g_mime_parser_options_free(options);
    if (rc != 0) {
      QL_LOG(5, "MimeImportMessage: the note could not be built, rc=0x%X", rc);
      return rc;
    }
    *out = note.release();
    return 0;
  }

 private:
  void Warn(gint64 offset, GMimeParserWarning code, const gchar* item) {
    // GMime knows no offset for what it meets at the end of the bytes.
    offset = offset < 0 ? static_cast<gint64>(size_) : offset - base_;
    if (IsDamage(code)) {
      Damaged(offset, WarningText(code), item);
    } else {
      QL_LOG(3, "MimeImportMessage: %s at byte %lld", WarningText(code),
             static_cast<long long>(offset));
    }
  }

  void Damaged(long long offset, const char* what, const char* item) {
    if (info_->ulDamage++ == 0) info_->llFirstDamage = offset;
    if (item != nullptr) {
      QL_LOG(4, "MimeImportMessage: damaged message, %s at byte %lld: '%.*s'", what, offset,
             kQuoted, item);
    } else {
      QL_LOG(4, "MimeImportMessage: damaged message, %s at byte %lld", what, offset);
    }
  }

  ULONG SetString(NPHEADER* node, ULONG id, const char* text) noexcept {
    const ULONG rc = node->NpHeaderSetString(id, text);
    return rc == 0 ? 0 : MIME_ERR_MEMORY;
  }

  ULONG AddPair(NPHEADER* node, const char* name, const std::string& value) noexcept {
    AVPSTR* pair = AVPSTR::ClassObject()->AvpStrCreate(name, value.c_str());
    if (pair == nullptr) return MIME_ERR_MEMORY;
    if (node->NpHeaderListAppendItem(NPHEADER_LIST_HEADERS, pair) != 0) {
      pair->somFree();
      return MIME_ERR_MEMORY;
    }
    return 0;
  }

  ULONG AddAddresses(NOTE* note, ULONG list, InternetAddressList* addresses) noexcept {
    if (addresses == nullptr) return 0;
    const int count = internet_address_list_length(addresses);
    for (int i = 0; i < count; ++i) {
      InternetAddress* ia = internet_address_list_get_address(addresses, i);
      if (INTERNET_ADDRESS_IS_GROUP(ia)) {
        const ULONG rc = AddAddresses(
            note, list, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)));
        if (rc != 0) return rc;
        continue;
      }
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
      std::string user = addr != nullptr ? addr : "";
      std::string node;
      const std::size_t at = user.rfind('@');
      const bool hasNode = at != std::string::npos;
      if (hasNode) {
        node = user.substr(at + 1);
        user.resize(at);
      }
      MemPtr<char> name(Local(internet_address_get_name(ia)));
      QLADDR* address = QLADDR::ClassObject()->AddressCreate(
          nullptr, name.get(), user.empty() ? nullptr : user.c_str(),
          hasNode && !node.empty() ? node.c_str() : nullptr);
      if (address == nullptr) return MIME_ERR_MEMORY;
      if (note->NpHeaderListAppendItem(list, address) != 0) {
        address->somFree();
        return MIME_ERR_MEMORY;
      }
    }
    return 0;
  }

  ULONG FromMessage(GMimeMessage* message, NOTE* note) noexcept {
    for (const auto& l : kAddressLists) {
      if (ULONG rc = AddAddresses(note, l.list, g_mime_message_get_addresses(message, l.type));
          rc != 0) {
        return rc;
      }
    }
    GMimeObject* object = GMIME_OBJECT(message);
    MemPtr<char> subject(Local(g_mime_message_get_subject(message)));
    ULONG rc = SetString(note, 6, subject.get());
    if (rc == 0) rc = SetString(note, 9, g_mime_message_get_message_id(message));
    const char* inReplyTo = g_mime_object_get_header(object, "In-Reply-To");
    if (rc == 0 && inReplyTo != nullptr) rc = SetString(note, 7, Unfold(inReplyTo).c_str());
    const char* references = g_mime_object_get_header(object, "References");
    if (rc == 0 && references != nullptr) rc = SetString(note, 8, Unfold(references).c_str());
    if (rc != 0) return rc;

    // Whole seconds: a note written out and read back keeps its date-times.
    DATETIME now{};
    (void)DateTimeQueryCurrentDateTime(&now);
    now.hundredths = 0;
    DATETIME sent = now;
    if (const char* date = g_mime_object_get_header(object, "Date"); date != nullptr) {
      if (DateTimeFromRFC822(date, &sent) != 0) {
        // The library reads the forms a client writes; GMime reads the rest
        // of what the RFCs allow (no seconds, obsolete zones).
        sent = now;
        if (GDateTime* parsed = g_mime_message_get_date(message); parsed != nullptr) {
          sent = FromGDateTime(parsed);
          QL_LOG(3, "MimeImportMessage: the date '%.*s' was read by GMime", kQuoted, date);
        } else {
          QL_LOG(4, "MimeImportMessage: the date '%.*s' cannot be read; the time of the import "
                    "stands for it", kQuoted, date);
        }
      }
    }
    (void)note->NoteSetDateTime(NOTE_DATETIME_FIRST, &sent);
    (void)note->NoteSetDateTime(NOTE_DATETIME_SECOND, &sent);

    // The message's own headers; the mapped ones are fields of the note, the
    // content headers belong to its top entity.
    static constexpr const char* kMapped[] = {
        "From", "Sender", "Reply-To", "To", "Cc", "Bcc", "Subject", "Date",
        "Message-Id", "In-Reply-To", "References", "MIME-Version"};
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
      const char* name = g_mime_header_get_name(header);
      if (name == nullptr || IsContentHeader(name)) continue;
      bool mapped = false;
      for (const char* m : kMapped) mapped = mapped || Is(name, m);
      if (mapped) continue;
      if (ULONG r = AddPair(note, name, Unfold(g_mime_header_get_raw_value(header))); r != 0) {
        return r;
      }
    }

    GMimeObject* body = g_mime_message_get_mime_part(message);
    if (body == nullptr) return 0;  // headers alone: a note without parts
    if (GMIME_IS_MULTIPART(body)) return FromMultipart(GMIME_MULTIPART(body), note);
    // One leaf: the note is typed as it, and the leaf is its only part.
    GMimeContentType* type = g_mime_object_get_content_type(body);
    rc = SetString(note, NPHEADER_STRING_TYPE, g_mime_content_type_get_media_type(type));
    if (rc == 0) rc = SetString(note, NPHEADER_STRING_SUBTYPE, g_mime_content_type_get_media_subtype(type));
    if (rc == 0) rc = FromLeaf(body, note);
    return rc;
  }

  // Strings 0 to 4 and the header pairs of one entity.
  ULONG ContentHeaders(GMimeObject* object, NPHEADER* node) noexcept {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    ULONG rc = SetString(node, NPHEADER_STRING_TYPE, g_mime_content_type_get_media_type(type));
    if (rc == 0) {
      rc = SetString(node, NPHEADER_STRING_SUBTYPE, g_mime_content_type_get_media_subtype(type));
    }
    if (rc == 0) rc = SetString(node, NPHEADER_STRING_CONTENTID, g_mime_object_get_content_id(object));
    if (rc == 0) {
      MemPtr<char> description(Local(g_mime_object_get_header(object, "Content-Description")));
      rc = SetString(node, NPHEADER_STRING_COMMENT, description.get());
    }
    if (rc == 0 && GMIME_IS_PART(object)) {
      const GMimeContentEncoding encoding = g_mime_part_get_content_encoding(GMIME_PART(object));
      if (encoding != GMIME_CONTENT_ENCODING_DEFAULT) {
        rc = SetString(node, NPHEADER_STRING_ENCODING, g_mime_content_encoding_to_string(encoding));
      }
    }
    if (rc != 0) return rc;
    int dropped = DropBadParameters(g_mime_content_type_get_parameters(type));
    if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(object); d != nullptr) {
      dropped += DropBadParameters(g_mime_content_disposition_get_parameters(d));
    }
    if (dropped != 0) Damaged(static_cast<long long>(size_), "a parameter name that is none", nullptr);
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
      const char* name = g_mime_header_get_name(header);
      if (name == nullptr || Is(name, "Content-Transfer-Encoding") || Is(name, "Content-Id") ||
          Is(name, "Content-Description") || Is(name, "MIME-Version")) {
        continue;
      }
      std::string value;
      if (Is(name, "Content-Type")) {
        // As GMime writes it, so that a note written and read back keeps it.
        GText text(g_mime_content_type_encode(type, nullptr));
        value = Unfold(text.get());
        if (value.find(';') == std::string::npos) continue;  // nothing beyond the strings
      } else if (Is(name, "Content-Disposition")) {
        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
        if (disposition == nullptr) continue;
        GText text(g_mime_content_disposition_encode(disposition, nullptr));
        value = Unfold(text.get());
      } else if (!GMIME_IS_MESSAGE(object)) {
        value = Unfold(g_mime_header_get_raw_value(header));
      } else {
        continue;
      }
      if (ULONG r = AddPair(node, g_mime_header_get_name(header), value); r != 0) return r;
    }
    return 0;
  }

  ULONG FromMultipart(GMimeMultipart* multipart, NPHEADER* node) noexcept {
    if (ULONG rc = ContentHeaders(GMIME_OBJECT(multipart), node); rc != 0) return rc;
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      GMimeObject* sub = g_mime_multipart_get_part(multipart, i);
      ULONG rc = 0;
      if (GMIME_IS_MULTIPART(sub)) {
        QLOBJ* child = ObjNew<NPHEADER>();
        if (child == nullptr) return MIME_ERR_MEMORY;
        if (node->ObjAppendChild(1, &child) != 0) {
          child->somFree();
          return MIME_ERR_MEMORY;
        }
        rc = FromMultipart(GMIME_MULTIPART(sub), static_cast<NPHEADER*>(child));
      } else {
        rc = FromLeaf(sub, node);
      }
      if (rc != 0) return rc;
    }
    return 0;
  }

  // A leaf (a part or an embedded message) as a new NPDATA below parent.
  ULONG FromLeaf(GMimeObject* object, NPHEADER* parent) noexcept {
    GMimeMessage* embedded = GMIME_IS_MESSAGE_PART(object)
                                 ? g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))
                                 : nullptr;
    GMimeDataWrapper* content =
        GMIME_IS_PART(object) ? g_mime_part_get_content(GMIME_PART(object)) : nullptr;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const bool text = GMIME_IS_PART(object) && g_mime_content_type_is_type(type, "text", "*");
    // None named: the one the part will be written with.
    const bool choose = GMIME_IS_PART(object) && g_mime_part_get_content_encoding(GMIME_PART(object)) ==
                                                      GMIME_CONTENT_ENCODING_DEFAULT;
    const auto write = [&](GMimeStream* to) {
      if (embedded != nullptr) {
        (void)g_mime_object_write_to_stream(GMIME_OBJECT(embedded), nullptr, to);
      } else if (content != nullptr) {
        (void)g_mime_data_wrapper_write_to_stream(content, to);
      }
      return g_mime_stream_flush(to) == 0;
    };
    // Decoding never makes a part larger than its encoded form; an embedded
    // message is written with its headers and boundaries, so half the limit
    // leaves room for them.
    gint64 estimate = 0;
    gint64 limit = static_cast<gint64>(MIME_PART_IN_MEMORY);
    if (embedded != nullptr) {
      estimate = WrittenSize(GMIME_OBJECT(embedded));
      limit /= 2;
    } else if (content != nullptr) {
      GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
      estimate = encoded != nullptr ? g_mime_stream_length(encoded) : 0;
    }
    LeafBytes bytes;
    if (ULONG rc = TakeBytes(write, estimate < 0 || estimate > limit, text,
                             choose ? g_mime_content_type_get_media_type(type) : nullptr, choose,
                             &bytes);
        rc != 0) {
      return rc;
    }
    NPDATA* data = nullptr;
    if (ULONG rc = NewPart(parent, bytes, &data); rc != 0) return rc;
    if (ULONG rc = ContentHeaders(object, data); rc != 0) return rc;
    if (GMIME_IS_MESSAGE_PART(object)) {
      (void)data->NpHeaderSetString(NPHEADER_STRING_ENCODING, nullptr);
    } else if (choose) {
      if (ULONG rc = SetString(data, NPHEADER_STRING_ENCODING,
                               g_mime_content_encoding_to_string(bytes.chosen));
          rc != 0) {
        return rc;
      }
    }
    return SetBytes(data, &bytes);
  }

  // The bytes of the whole source as one text/plain part.
  ULONG AddLeaf(NOTE* note, const char* type, const char* subtype, GMimeStream* source) noexcept {
    const auto write = [&](GMimeStream* to) {
      return g_mime_stream_reset(source) == 0 && g_mime_stream_write_to_stream(source, to) >= 0 &&
             g_mime_stream_flush(to) == 0;
    };
    LeafBytes bytes;
    if (ULONG rc = TakeBytes(write, size_ > MIME_PART_IN_MEMORY, false, type, true, &bytes);
        rc != 0) {
      return rc;
    }
    NPDATA* part = nullptr;
    ULONG rc = NewPart(note, bytes, &part);
    if (rc == 0) rc = SetString(part, NPHEADER_STRING_TYPE, type);
    if (rc == 0) rc = SetString(part, NPHEADER_STRING_SUBTYPE, subtype);
    if (rc == 0) {
      rc = SetString(part, NPHEADER_STRING_ENCODING, g_mime_content_encoding_to_string(bytes.chosen));
    }
    if (rc == 0) rc = SetBytes(part, &bytes);
    return rc;
  }

  // Has write put a leaf's decoded bytes into *bytes: into memory, or, when
  // large (a leaf that may pass MIME_PART_IN_MEMORY), straight into a
  // temporary file. Either way the bytes end up where their final size
  // says: a file that came out small is read back, memory that came out
  // large goes to a file. type: chooses the encoding (choose). A file that
  // cannot be made or written costs memory, not the part: the bytes are
  // decoded into memory instead.
  template <class Write>
  ULONG TakeBytes(const Write& write, bool large, bool text, const char* type, bool choose,
                  LeafBytes* bytes) noexcept {
    if (large && ToFile(write, text, type, choose, bytes)) return 0;
    bytes->stream.reset(g_mime_stream_mem_new());
    (void)write(bytes->stream.get());
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(bytes->stream.get()));
    if (array == nullptr) return MIME_ERR_MEMORY;
    if (text) ToLocalLineEnds(array);
    if (choose) bytes->chosen = ChooseEncoding(type, array->data, array->len, nullptr);
    if (array->len > MIME_PART_IN_MEMORY && SpillToFile(array, bytes)) return 0;
    bytes->memory = array;
    bytes->size = array->len;
    return 0;
  }

  template <class Write>
  bool ToFile(const Write& write, bool text, const char* type, bool choose,
              LeafBytes* bytes) noexcept {
    int fd = -1;
    MemPtr<char> name(MIMEDATA::MimeDataMakeTempFile(&fd));
    if (!name) {
      QL_LOG(4, "MimeImportMessage: no file could take a large part; it is held in memory");
      return false;
    }
    FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
      ::close(fd);
      return Unwritten(name.get(), errno);
    }
    StreamPtr stream(g_mime_stream_file_new(file));  // closes the file
    ByteTally tally;
    std::size_t size = 0;
    errno = 0;
    if (!write(stream.get()) ||
        !FinishFile(fileno(file), text, choose ? &tally : nullptr, &size)) {
      const int err = errno;
      stream.reset();
      return Unwritten(name.get(), err);
    }
    if (choose) bytes->chosen = tally.Choose(type);
    if (size <= MIME_PART_IN_MEMORY) {
      const bool loaded = LoadSmallFile(fileno(file), size, bytes);
      const int err = errno;
      stream.reset();
      (void)::unlink(name.get());
      if (!loaded) QL_LOG(4, "MimeImportMessage: a part's file '%s' could not be read back, err=%d", name.get(), err);
      return loaded;
    }
    bytes->file = std::move(name);
    bytes->size = size;
    return true;
  }

  // Bytes that came out larger in memory than they looked (an embedded
  // message's headers) go to a file after all.
  static bool SpillToFile(GByteArray* array, LeafBytes* bytes) noexcept {
    int fd = -1;
    MemPtr<char> name(MIMEDATA::MimeDataMakeTempFile(&fd));
    if (!name) return false;
    const bool ok = WriteAt(fd, reinterpret_cast<const char*>(array->data), array->len, 0);
    const int err = errno;
    ::close(fd);
    if (!ok) return Unwritten(name.get(), err);
    bytes->file = std::move(name);
    bytes->size = array->len;
    bytes->stream.reset();
    return true;
  }

  static bool Unwritten(const char* name, int err) noexcept {
    (void)::unlink(name);
    QL_LOG(4, "MimeImportMessage: a large part could not be written to '%s' (%s); it is held in "
              "memory", name, std::strerror(err));
    return false;
  }

  // A new part below parent for the bytes: a MIMEDATA for bytes in a file.
  ULONG NewPart(NPHEADER* parent, const LeafBytes& bytes, NPDATA** part) noexcept {
    QLOBJ* child = bytes.file ? static_cast<QLOBJ*>(ObjNew<MIMEDATA>())
                              : static_cast<QLOBJ*>(ObjNew<NPDATA>());
    if (child == nullptr) return MIME_ERR_MEMORY;
    if (parent->ObjAppendChild(1, &child) != 0) {
      child->somFree();
      return MIME_ERR_MEMORY;
    }
    *part = static_cast<NPDATA*>(child);
    return 0;
  }

  ULONG SetBytes(NPDATA* part, LeafBytes* bytes) noexcept {
    if (bytes->size >= 0xFFFFFFFFU) return MIME_ERR_MEMORY;
    const auto size = static_cast<ULONG>(bytes->size);
    if (bytes->file) {
      if (static_cast<MIMEDATA*>(part)->MimeDataTakeFile(size, bytes->file.get()) != 0) {
        return MIME_ERR_MEMORY;
      }
      (void)bytes->file.release();
    } else {
      auto* block = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, size + 1));
      if (block == nullptr) return MIME_ERR_MEMORY;
      if (size != 0) std::memcpy(block, bytes->memory->data, size);
      block[size] = '\0';
      (void)part->NpDataSetData(size, block);
    }
    ++info_->ulParts;
    info_->ulBytes += size;
    return 0;
  }

  MIMEIMPORTINFO* info_;
  std::size_t size_ = 0;
  gint64 base_ = 0;
};

// ---- Export ----

class Exporter {
 public:
  // The message's own header block, as GMime writes a message built from
  // the note: its standard headers in their standard order (Date, From,
  // Reply-To, Subject, Sender, To, Cc), then the others as they are set,
  // MIME-Version last. Each value is encoded and folded by GMime's own
  // formatter for that header; only the building of a message object per
  // note, with its change events and its header list, is left out.
  void Headers(NOTE* note, GString* out) {
    std::string lists[std::size(kAddressLists)];
    for (std::size_t i = 0; i < std::size(kAddressLists); ++i) {
      lists[i] = Addresses(note, kAddressLists[i].list, kAddressHeaders[i]);
    }
    auto list = [&](GMimeAddressType type) -> const std::string& {
      for (std::size_t i = 0; i < std::size(kAddressLists); ++i) {
        if (kAddressLists[i].type == type) return lists[i];
      }
      return lists[0];
    };
    DATETIME sent{};
    if (note->NoteQueryDateTime(NOTE_DATETIME_FIRST, &sent) == 0) {
      char* text = nullptr;
      if (DateTimeToRFC822(&sent, &text, nullptr) == 0 && text != nullptr) {
        // Our own RFC 5322 form: plain ASCII, short, nothing to encode or fold.
        Raw(out, "Date", text);
        MemFreeMem(__FILE__, __LINE__, text);
      }
    }
    g_string_append(out, list(GMIME_ADDRESS_TYPE_FROM).c_str());
    g_string_append(out, list(GMIME_ADDRESS_TYPE_REPLY_TO).c_str());
    if (const char* subject = note->NpHeaderQueryString(6); subject != nullptr) {
      Formatted(out, "Subject", Utf8(subject).c_str(), "utf-8");
    }
    g_string_append(out, list(GMIME_ADDRESS_TYPE_SENDER).c_str());
    g_string_append(out, list(GMIME_ADDRESS_TYPE_TO).c_str());
    g_string_append(out, list(GMIME_ADDRESS_TYPE_CC).c_str());
    g_string_append(out, list(GMIME_ADDRESS_TYPE_BCC).c_str());
    if (const char* id = note->NpHeaderQueryString(9); id != nullptr) {
      Formatted(out, "Message-Id", ("<" + std::string(id) + ">").c_str(), nullptr);
    }
    if (const char* v = note->NpHeaderQueryString(7); v != nullptr) Raw(out, "In-Reply-To", v);
    if (const char* v = note->NpHeaderQueryString(8); v != nullptr) Raw(out, "References", v);
    bool version = false;
    ForEachPair(note, [&](const char* name, const char* value) {
      if (IsContentHeader(name)) return;
      version = version || Is(name, "MIME-Version");
      Raw(out, name, value);
    });
    if (!version) Raw(out, "MIME-Version", "1.0");
  }

  // The message's body written here, byte for byte as GMime writes the
  // entities Body builds (the round trip tests hold it to that): GMime's
  // encoders and header formatters without an object per entity, header
  // and parameter. False for a note with what only the objects write as
  // GMime does (an embedded message, a multipart without its boundary, a
  // header set twice, line ends to convert, uuencode or binary); the
  // caller then builds the objects.
  bool WriteBody(NOTE* note, std::string* out) {
    if (Is(note->NpHeaderQueryString(NPHEADER_STRING_TYPE), "multipart")) {
      return WriteEntity(note, true, false, out);
    }
    NPHEADER* leaf = FirstPart(note);
    return leaf != nullptr && WriteEntity(leaf, false, true, out);
  }

  // The top entity of the message: the note's multipart, or its one leaf.
  GMimeObject* Body(NOTE* note) noexcept {
    if (Is(note->NpHeaderQueryString(NPHEADER_STRING_TYPE), "multipart")) return Entity(note, true);
    NPHEADER* leaf = FirstPart(note);
    return leaf != nullptr ? Entity(leaf, false) : EmptyText();
  }

 private:
  // GMime writes an address with its domain in the ASCII form of IDNA,
  // looked up once per mailbox through libidn2. A domain of letters, digits,
  // hyphens and dots is its own ASCII form (the lookup gives it back, or
  // fails and GMime keeps it), so the mailbox is told so and the lookup,
  // the costliest step of writing an address, is spared.
  static void KnownAsciiDomain(InternetAddressMailbox* mailbox) noexcept {
    if (mailbox->idn_addr != nullptr || mailbox->addr == nullptr || mailbox->at <= 0) return;
    for (const char* p = mailbox->addr + mailbox->at + 1; *p != '\0'; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (!g_ascii_isalnum(c) && c != '-' && c != '.') return;
    }
    mailbox->idn_addr = g_strdup(mailbox->addr);
  }

  // The address objects of one thread, used again for every list of every
  // note: making and finalising GObjects costs more than encoding them.
  struct AddressPool {
    InternetAddressList* list = internet_address_list_new();
    std::vector<InternetAddress*> mailboxes;
    AddressPool() = default;
    AddressPool(const AddressPool&) = delete;
    AddressPool& operator=(const AddressPool&) = delete;
    ~AddressPool() {
      g_object_unref(list);
      for (InternetAddress* m : mailboxes) g_object_unref(m);
    }
  };

  // One address header as the message writes it once its list changed:
  // "Name: " and the list encoded and folded by GMime; "" for no address.
  static std::string Addresses(NOTE* note, ULONG listId, const char* name) {
    if (note->NpHeaderListQueryFirstItem(listId) == nullptr) return std::string();
    thread_local AddressPool pool;
    internet_address_list_clear(pool.list);
    std::size_t used = 0;
    for (LISTITEM* item = note->NpHeaderListQueryFirstItem(listId); item != nullptr;
         item = note->NpHeaderListQueryNextItem(listId, item)) {
      if (ObjIsA(item, QLADDR::ClassObject()) == FALSE) continue;
      auto* address = static_cast<QLADDR*>(item);
      std::string addr = address->AddressQueryUserID() != nullptr ? address->AddressQueryUserID() : "";
      if (const char* node = address->AddressQueryNode(); node != nullptr && *node != '\0') {
        addr += '@';
        addr += node;
      }
      const std::string display = Utf8(address->AddressQueryName());
      InternetAddress* mailbox = nullptr;
      if (used < pool.mailboxes.size()) {
        // The same state internet_address_mailbox_new gives a new one.
        mailbox = pool.mailboxes[used];
        internet_address_mailbox_set_addr(INTERNET_ADDRESS_MAILBOX(mailbox), addr.c_str());
        internet_address_set_name(mailbox, display.c_str());
      } else {
        mailbox = internet_address_mailbox_new(display.c_str(), addr.c_str());
        pool.mailboxes.push_back(mailbox);
      }
      ++used;
      internet_address_set_charset(mailbox, "utf-8");
      KnownAsciiDomain(INTERNET_ADDRESS_MAILBOX(mailbox));
      (void)internet_address_list_add(pool.list, mailbox);
    }
    if (used == 0) return std::string();
    GString* text = g_string_new(name);
    g_string_append(text, ": ");
    internet_address_list_encode(pool.list, nullptr, text);
    std::string header(text->str, text->len);
    g_string_free(text, TRUE);
    internet_address_list_clear(pool.list);
    return header;
  }

  // Headers of one thread kept to format values: a header formats its
  // value by its name (message ids, dates, texts with encoded words), so
  // each name gets its own, made once.
  static GMimeHeaderList* Formatters() noexcept {
    struct Holder {
      GMimeHeaderList* list = g_mime_header_list_new(nullptr);
      ~Holder() { g_object_unref(list); }
    };
    thread_local Holder holder;
    return holder.list;
  }

  // "Name:" and the value as GMime formats it for that header ("" when it
  // formats none).
  static std::string FormattedLine(const char* name, const char* value, const char* charset) {
    GMimeHeaderList* list = Formatters();
    g_mime_header_list_set(list, name, value, charset);
    GMimeHeader* header = g_mime_header_list_get_header(list, name);
    const char* raw = header != nullptr ? g_mime_header_get_raw_value(header) : nullptr;
    if (raw == nullptr) return std::string();
    return std::string(name) + ':' + raw;
  }

  static void Formatted(GString* out, const char* name, const char* value, const char* charset) {
    const std::string line = FormattedLine(name, value, charset);
    g_string_append_len(out, line.data(), static_cast<gssize>(line.size()));
  }

  // The header with its value as it stands, neither encoded nor folded.
  static void Raw(GString* out, const char* name, const char* value) {
    g_string_append(out, name);
    g_string_append(out, ": ");
    g_string_append(out, value);
    g_string_append_c(out, '\n');
  }

  template <class F>
  static void ForEachPair(NPHEADER* node, F&& f) {
    for (LISTITEM* item = node->NpHeaderListQueryFirstItem(NPHEADER_LIST_HEADERS);
         item != nullptr; item = node->NpHeaderListQueryNextItem(NPHEADER_LIST_HEADERS, item)) {
      if (ObjIsA(item, AVPSTR::ClassObject()) == FALSE) continue;
      auto* pair = static_cast<AVPSTR*>(item);
      const char* name = pair->AvpQueryAttr();
      if (name == nullptr || *name == '\0') continue;
      const char* value = pair->AvpStrQueryValue();
      f(name, value != nullptr ? value : "");
    }
  }

  // The header with its value as it stands, neither encoded nor folded:
  // that is how the import read it.
  static void SetRaw(GMimeObject* object, const char* name, const char* value,
                     bool append = false) {
    if (append) {
      g_mime_object_append_header(object, name, "", nullptr);
    } else {
      g_mime_object_set_header(object, name, "", nullptr);
    }
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    GMimeHeader* header = nullptr;
    for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0 && header == nullptr; --i) {
      GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
      if (Is(g_mime_header_get_name(h), name)) header = h;
    }
    if (header != nullptr) g_mime_header_set_raw_value(header, (" " + std::string(value) + "\n").c_str());
  }

  static NPHEADER* FirstPart(NPHEADER* node) {
    for (QLOBJ* child = node->ObjQueryFirstChild(); child != nullptr;
         child = node->ObjQueryNextChild(child)) {
      if (ObjIsA(child, NPHEADER::ClassObject()) != FALSE) return static_cast<NPHEADER*>(child);
    }
    return nullptr;
  }

  // A header block as a GMime header list holds it: a header set again
  // keeps its place, a header added goes last.
  struct Lines {
    std::vector<std::pair<std::string, std::string>> lines;  // name, whole line
    void Set(const char* name, std::string line) {
      for (auto& [n, l] : lines) {
        if (Is(n.c_str(), name)) {
          l = std::move(line);
          return;
        }
      }
      lines.emplace_back(name, std::move(line));
    }
    void Add(const char* name, std::string line) { lines.emplace_back(name, std::move(line)); }
    void WriteTo(std::string* out) const {
      for (const auto& [n, l] : lines) out->append(l);
      out->push_back('\n');
    }
  };

  static std::string TypeLine(GMimeContentType* type) {
    GText value(g_mime_content_type_encode(type, nullptr));
    return std::string("Content-Type:") + (value ? value.get() : "");
  }

  // The headers ContentHeaders gives an entity made with the given type;
  // *boundary gets the boundary its Content-Type names. False where GMime's
  // objects would merge or drop headers.
  static bool EntityHeaders(NPHEADER* node, bool top, const char* initialType,
                            const char* initialSubtype, Lines* lines, std::string* boundary) {
    const char* type = node->NpHeaderQueryString(NPHEADER_STRING_TYPE);
    const char* subtype = node->NpHeaderQueryString(NPHEADER_STRING_SUBTYPE);
    {
      Ref<GMimeContentType> initial(g_mime_content_type_new(initialType, initialSubtype));
      lines->Set("Content-Type", TypeLine(initial.get()));
    }
    bool ok = true, typed = false, disposed = false;
    ForEachPair(node, [&](const char* name, const char* value) {
      if (!ok) return;
      if (Is(name, "Content-Type")) {
        if (typed) {
          ok = false;
          return;
        }
        typed = true;
        Ref<GMimeContentType> parsed(g_mime_content_type_parse(nullptr, value));
        if (!parsed) return;
        (void)DropBadParameters(g_mime_content_type_get_parameters(parsed.get()));
        if (type != nullptr) g_mime_content_type_set_media_type(parsed.get(), type);
        if (subtype != nullptr) g_mime_content_type_set_media_subtype(parsed.get(), subtype);
        lines->Set("Content-Type", TypeLine(parsed.get()));
        if (boundary != nullptr) {
          const char* b = g_mime_content_type_get_parameter(parsed.get(), "boundary");
          *boundary = b != nullptr ? b : "";
        }
      } else if (Is(name, "Content-Disposition")) {
        if (disposed) {
          ok = false;
          return;
        }
        disposed = true;
        Ref<GMimeContentDisposition> parsed(g_mime_content_disposition_parse(nullptr, value));
        if (!parsed) return;
        (void)DropBadParameters(g_mime_content_disposition_get_parameters(parsed.get()));
        GText text(g_mime_content_disposition_encode(parsed.get(), nullptr));
        lines->Set("Content-Disposition",
                   std::string("Content-Disposition:") + (text ? text.get() : ""));
      } else if (!top || IsContentHeader(name)) {
        // Set below, these would take the pair's place and drop later ones.
        if (Is(name, "Content-Id") || Is(name, "Content-Description") ||
            Is(name, "Content-Transfer-Encoding")) {
          ok = false;
          return;
        }
        lines->Add(name, std::string(name) + ": " + value + "\n");
      }
    });
    if (!ok) return false;
    if (const char* id = node->NpHeaderQueryString(NPHEADER_STRING_CONTENTID); id != nullptr) {
      lines->Set("Content-Id", FormattedLine("Content-Id", ("<" + std::string(id) + ">").c_str(), nullptr));
    }
    if (const char* d = node->NpHeaderQueryString(NPHEADER_STRING_COMMENT); d != nullptr) {
      lines->Set("Content-Description",
                 FormattedLine("Content-Description", Utf8(d).c_str(), "utf-8"));
    }
    return true;
  }

  bool WriteEntity(NPHEADER* node, bool top, bool ensureNewline, std::string* out) {
    if (!Is(node->NpHeaderQueryString(NPHEADER_STRING_TYPE), "multipart")) {
      return WriteLeaf(node, ensureNewline, out);
    }
    const char* subtype = node->NpHeaderQueryString(NPHEADER_STRING_SUBTYPE);
    Lines lines;
    std::string boundary;
    if (!EntityHeaders(node, top, "multipart", subtype != nullptr ? subtype : "mixed", &lines,
                       &boundary) ||
        boundary.empty() || DelimiterInside(node, boundary)) {
      return false;
    }
    bool any = false;
    lines.WriteTo(out);
    for (QLOBJ* child = node->ObjQueryFirstChild(); child != nullptr;
         child = node->ObjQueryNextChild(child)) {
      if (ObjIsA(child, NPHEADER::ClassObject()) == FALSE) continue;
      any = true;
      out->append("--").append(boundary).push_back('\n');
      if (!WriteEntity(static_cast<NPHEADER*>(child), false, false, out)) return false;
      out->push_back('\n');
    }
    out->append("--").append(boundary).append("--\n");
    return any;
  }

  bool WriteLeaf(NPHEADER* node, bool ensureNewline, std::string* out) {
    const char* type = node->NpHeaderQueryString(NPHEADER_STRING_TYPE);
    const char* subtype = node->NpHeaderQueryString(NPHEADER_STRING_SUBTYPE);
    if (Is(type, "message") && Is(subtype, "rfc822")) return false;
    LeafBytes bytes;
    LoadBytes(node, &bytes);
    const auto* data = static_cast<const unsigned char*>(bytes.data);
    const std::size_t size = bytes.size;
    const GMimeContentEncoding encoding =
        ChooseEncoding(type, data, size, node->NpHeaderQueryString(NPHEADER_STRING_ENCODING));
    const bool plain =
        encoding == GMIME_CONTENT_ENCODING_7BIT || encoding == GMIME_CONTENT_ENCODING_8BIT;
    if (!plain && encoding != GMIME_CONTENT_ENCODING_BASE64 &&
        encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
      return false;
    }
    // GMime writes 7bit and 8bit text through a filter that turns CRLF into
    // LF, and ends a message's only part on a line end.
    if ((plain && size != 0 && std::memchr(data, '\r', size) != nullptr) ||
        (ensureNewline && size == 0)) {
      return false;
    }
    Lines lines;
    if (!EntityHeaders(node, false, type != nullptr ? type : "text",
                       subtype != nullptr ? subtype : "plain", &lines, nullptr)) {
      return false;
    }
    lines.Set("Content-Transfer-Encoding", std::string("Content-Transfer-Encoding: ") +
                                               g_mime_content_encoding_to_string(encoding) + "\n");
    lines.WriteTo(out);
    const std::size_t at = out->size();
    if (plain) {
      out->append(reinterpret_cast<const char*>(data), size);
    } else if (size != 0) {
      // The encoder GMime's own filter runs, over the whole part at once.
      GMimeEncoding encoder;
      g_mime_encoding_init_encode(&encoder, encoding);
      out->resize(at + g_mime_encoding_outlen(&encoder, size));
      const std::size_t written = g_mime_encoding_flush(
          &encoder, reinterpret_cast<const char*>(data), size, out->data() + at);
      out->resize(at + written);
    }
    if (ensureNewline && (out->size() == at || out->back() != '\n')) out->push_back('\n');
    return true;
  }

  static GMimeObject* EmptyText() {
    GMimePart* part = g_mime_part_new_with_type("text", "plain");
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    Ref<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    return GMIME_OBJECT(part);
  }

  // The content headers of a node onto its entity.
  static void ContentHeaders(NPHEADER* node, GMimeObject* object, bool top) {
    const char* type = node->NpHeaderQueryString(NPHEADER_STRING_TYPE);
    const char* subtype = node->NpHeaderQueryString(NPHEADER_STRING_SUBTYPE);
    ForEachPair(node, [&](const char* name, const char* value) {
      if (Is(name, "Content-Type")) {
        GMimeContentType* parsed = g_mime_content_type_parse(nullptr, value);
        if (parsed == nullptr) return;
        (void)DropBadParameters(g_mime_content_type_get_parameters(parsed));
        if (type != nullptr) g_mime_content_type_set_media_type(parsed, type);
        if (subtype != nullptr) g_mime_content_type_set_media_subtype(parsed, subtype);
        g_mime_object_set_content_type(object, parsed);
        g_object_unref(parsed);
      } else if (Is(name, "Content-Disposition")) {
        GMimeContentDisposition* parsed = g_mime_content_disposition_parse(nullptr, value);
        if (parsed == nullptr) return;
        (void)DropBadParameters(g_mime_content_disposition_get_parameters(parsed));
        g_mime_object_set_content_disposition(object, parsed);
        g_object_unref(parsed);
      } else if (!top || IsContentHeader(name)) {
        SetRaw(object, name, value, true);
      }
    });
    if (const char* id = node->NpHeaderQueryString(NPHEADER_STRING_CONTENTID); id != nullptr) {
      g_mime_object_set_content_id(object, id);
    }
    if (const char* d = node->NpHeaderQueryString(NPHEADER_STRING_COMMENT); d != nullptr) {
      g_mime_object_set_header(object, "Content-Description", Utf8(d).c_str(), "utf-8");
    }
  }

  // A leaf's bytes: in memory where they are, or read from the part's file.
  struct LeafBytes {
    const void* data = nullptr;
    ULONG size = 0;
    MemPtr<char> fromFile;
  };

  static void LoadBytes(NPHEADER* node, LeafBytes* bytes) {
    ULONG size = 0;
    void* data = nullptr;
    if (ObjIsA(node, NPDATA::ClassObject()) != FALSE) {
      (void)static_cast<NPDATA*>(node)->NpDataQueryData(&size, &data);
      if (static_cast<NPDATA*>(node)->NpDataQueryDataFormat() != NPDATA_FORMAT_MEMORY) {
        data = nullptr;  // a file-backed part is read below
      }
    }
    // A part held in a file is read through its own storage operations, as
    // its pipe form is: a derived class may keep its data elsewhere.
    if (data == nullptr && ObjIsA(node, NPDATA::ClassObject()) != FALSE &&
        static_cast<NPDATA*>(node)->NpDataQueryDataFormat() == NPDATA_FORMAT_FILE) {
      auto* part = static_cast<NPDATA*>(node);
      const char* name = static_cast<const char*>(part->_get_pData());
      ULONG storage = 0;
      void* loaded = nullptr;
      size = 0;
      if (name != nullptr && part->NpDataAttachPersistentStorage(&storage) == 0) {
        if (part->NpDataLoadIntoMemory(storage, name, &loaded, &size) != 0) {
          QL_LOG(4, "MimeExportNote: the part's file '%s' cannot be read; the part goes empty",
                 name);
          loaded = nullptr;
          size = 0;
        }
        (void)part->NpDataDetachPersistentStorage(storage);
      }
      bytes->fromFile.reset(static_cast<char*>(loaded));
      data = bytes->fromFile.get();
    }
    bytes->data = data;
    bytes->size = data != nullptr ? size : 0;
  }

  // True when a line of a leaf somewhere below node starts with the
  // multipart's delimiter: written as it stands, that leaf would end at the
  // line on reading, and the rest of it would read as parts of their own
  // (a kept message, or a damaged one whose inner multipart lost its
  // boundary to a header GMime cuts short). A line merely starting with it
  // counts, since readers match delimiters by their first bytes.
  static bool DelimiterInside(NPHEADER* node, const std::string& boundary) {
    const std::string delimiter = "--" + boundary;
    for (QLOBJ* child = node->ObjQueryFirstChild(); child != nullptr;
         child = node->ObjQueryNextChild(child)) {
      if (ObjIsA(child, NPHEADER::ClassObject()) == FALSE) continue;
      auto* sub = static_cast<NPHEADER*>(child);
      if (Is(sub->NpHeaderQueryString(NPHEADER_STRING_TYPE), "multipart")) {
        if (DelimiterInside(sub, boundary)) return true;
        continue;
      }
      LeafBytes bytes;
      LoadBytes(sub, &bytes);
      const std::string_view text(static_cast<const char*>(bytes.data != nullptr ? bytes.data : ""),
                                  bytes.size);
      for (std::size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, delimiter.size(), delimiter) == 0) return true;
        at = text.find('\n', at);
        if (at == std::string_view::npos) break;
      }
    }
    return false;
  }

  GMimeObject* Leaf(NPHEADER* node) {
    LeafBytes bytes;
    LoadBytes(node, &bytes);
    const void* data = bytes.data;
    const ULONG size = bytes.size;
    const char* type = node->NpHeaderQueryString(NPHEADER_STRING_TYPE);
    const char* subtype = node->NpHeaderQueryString(NPHEADER_STRING_SUBTYPE);
    if (Is(type, "message") && Is(subtype, "rfc822")) {
      Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(
          static_cast<const char*>(data != nullptr ? data : ""), data != nullptr ? size : 0));
      Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
      Ref<GMimeMessage> embedded(g_mime_parser_construct_message(parser.get(), nullptr));
      if (embedded) {
        GMimeMessagePart* part = g_mime_message_part_new_with_message("rfc822", embedded.get());
        ContentHeaders(node, GMIME_OBJECT(part), false);
        return GMIME_OBJECT(part);
      }
    }
    GMimePart* part = g_mime_part_new_with_type(type != nullptr ? type : "text",
                                                subtype != nullptr ? subtype : "plain");
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    if (data != nullptr && size != 0) {
      (void)g_mime_stream_write(stream.get(), static_cast<const char*>(data), size);
      (void)g_mime_stream_reset(stream.get());
    }
    Ref<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    ContentHeaders(node, GMIME_OBJECT(part), false);
    g_mime_part_set_content_encoding(
        part, ChooseEncoding(type, static_cast<const unsigned char*>(data), data != nullptr ? size : 0,
                       node->NpHeaderQueryString(NPHEADER_STRING_ENCODING)));
    return GMIME_OBJECT(part);
  }

  GMimeObject* Entity(NPHEADER* node, bool top) {
    if (!Is(node->NpHeaderQueryString(NPHEADER_STRING_TYPE), "multipart")) return Leaf(node);
    const char* subtype = node->NpHeaderQueryString(NPHEADER_STRING_SUBTYPE);
    GMimeMultipart* multipart = g_mime_multipart_new_with_subtype(subtype != nullptr ? subtype : "mixed");
    ContentHeaders(node, GMIME_OBJECT(multipart), top);
    for (QLOBJ* child = node->ObjQueryFirstChild(); child != nullptr;
         child = node->ObjQueryNextChild(child)) {
      if (ObjIsA(child, NPHEADER::ClassObject()) == FALSE) continue;
      GMimeObject* sub = Entity(static_cast<NPHEADER*>(child), false);
      g_mime_multipart_add(multipart, sub);
      g_object_unref(sub);
    }
    // A kept boundary that a part's own lines would end early gives way to
    // a new one; the note's other headers stay as they were.
    if (const char* kept = g_mime_multipart_get_boundary(multipart);
        kept != nullptr && DelimiterInside(node, kept)) {
      QL_LOG(4, "MimeExportNote: a part holds the boundary '%s' of its multipart; a new one is written",
             kept);
      g_mime_multipart_set_boundary(multipart, nullptr);
    }
    return GMIME_OBJECT(multipart);
  }
};

}  // namespace

ULONG MimeImportMessage(const void* data, std::size_t size, NOTE** note,
                        MIMEIMPORTINFO* info) noexcept {
  if (note != nullptr) *note = nullptr;
  if (note == nullptr || (data == nullptr && size != 0)) {
    QL_LOG(5, "MimeImportMessage: no bytes or no place for the note, rc=0x%X", MIME_ERR_PARAMETER);
    return MIME_ERR_PARAMETER;
  }
  InitGMime();
  MIMEIMPORTINFO local{};
  Importer importer(info != nullptr ? info : &local);
  Ref<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(data != nullptr ? static_cast<const char*>(data) : "", size));
  return importer.Import(stream.get(), note);
}

namespace {

// size: the bytes from offset, or -1 for the rest of the file.
ULONG ImportFromFile(const char* path, unsigned long long offset, gint64 size, NOTE** note,
                     MIMEIMPORTINFO* info) noexcept {
  if (note != nullptr) *note = nullptr;
  if (note == nullptr || path == nullptr) {
    QL_LOG(5, "MimeImportFile: no file or no place for the note, rc=0x%X", MIME_ERR_PARAMETER);
    return MIME_ERR_PARAMETER;
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    QL_LOG(5, "MimeImportFile: '%s' cannot be read: %s, rc=0x%X", path, std::strerror(errno),
           MIME_ERR_READ);
    if (fd >= 0) ::close(fd);
    return MIME_ERR_READ;
  }
  InitGMime();
  MIMEIMPORTINFO local{};
  Importer importer(info != nullptr ? info : &local);
  // GMime reads a file stream as it parses and leaves the parts' content in
  // it: nothing is loaded whole.
  const auto start = static_cast<gint64>(offset);
  Ref<GMimeStream> stream(g_mime_stream_fs_new_with_bounds(fd, start, size < 0 ? -1 : start + size));
  return importer.Import(stream.get(), note);
}

}  // namespace

ULONG MimeImportFile(const char* path, NOTE** note, MIMEIMPORTINFO* info) noexcept {
  return ImportFromFile(path, 0, -1, note, info);
}

ULONG MimeImportFileRange(const char* path, unsigned long long offset, unsigned long long size,
                          NOTE** note, MIMEIMPORTINFO* info) noexcept {
  if (size > static_cast<unsigned long long>(G_MAXINT64) ||
      offset > static_cast<unsigned long long>(G_MAXINT64) - size) {
    if (note != nullptr) *note = nullptr;
    QL_LOG(5, "MimeImportFileRange: no such part of '%s', rc=0x%X", path != nullptr ? path : "",
           MIME_ERR_PARAMETER);
    return MIME_ERR_PARAMETER;
  }
  return ImportFromFile(path, offset, static_cast<gint64>(size), note, info);
}

namespace {

// The written message as a new Mem block for the caller.
ULONG Handed(const char* bytes, std::size_t length, char** text, std::size_t* size) noexcept {
  if (length >= 0xFFFFFFFFU) {
    QL_LOG(5, "MimeExportNote: the message is too large, rc=0x%X", MIME_ERR_MEMORY);
    return MIME_ERR_MEMORY;
  }
  auto* out = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(length + 1)));
  if (out == nullptr) {
    QL_LOG(5, "MimeExportNote: no memory for the message, rc=0x%X", MIME_ERR_MEMORY);
    return MIME_ERR_MEMORY;
  }
  if (length != 0) std::memcpy(out, bytes, length);
  out[length] = '\0';
  *text = out;
  if (size != nullptr) *size = length;
  return 0;
}

}  // namespace

ULONG MimeExportNote(NOTE* note, char** text, std::size_t* size) noexcept {
  if (text != nullptr) *text = nullptr;
  if (size != nullptr) *size = 0;
  if (note == nullptr || text == nullptr || ObjIsA(note, NOTE::ClassObject()) == FALSE) {
    QL_LOG(5, "MimeExportNote: no note or no place for the text, rc=0x%X", MIME_ERR_PARAMETER);
    return MIME_ERR_PARAMETER;
  }
  InitGMime();
  Exporter exporter;
  // One buffer per thread takes every message: it grows to the largest
  // once instead of growing anew for each.
  thread_local std::string written;
  try {
    GString* head = g_string_sized_new(1024);
    exporter.Headers(note, head);
    written.assign(head->str, head->len);
    g_string_free(head, TRUE);
    // GMime writes a message's headers through a filter that turns CRLF
    // into LF, the line end it writes.
    if (written.find('\r') != std::string::npos) {
      std::size_t out = 0;
      for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '\r' && i + 1 < written.size() && written[i + 1] == '\n') continue;
        written[out++] = written[i];
      }
      written.resize(out);
    }
    const std::size_t headers = written.size();
    if (!exporter.WriteBody(note, &written)) {
      // Written as the message writes its top entity: the entity's own
      // headers follow the message's, and its content ends on a line end.
      written.resize(headers);
      Ref<GMimeObject> body(exporter.Body(note));
      Ref<GMimeStream> stream(g_mime_stream_mem_new());
      body.get()->ensure_newline = TRUE;
      if (g_mime_object_write_to_stream(body.get(), nullptr, stream.get()) < 0) {
        QL_LOG(5, "MimeExportNote: the message could not be written, rc=0x%X", MIME_ERR_WRITE);
        return MIME_ERR_WRITE;
      }
      GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
      if (array != nullptr) written.append(reinterpret_cast<const char*>(array->data), array->len);
    }
  } catch (...) {
    QL_LOG(5, "MimeExportNote: no memory for the message, rc=0x%X", MIME_ERR_MEMORY);
    return MIME_ERR_MEMORY;
  }
  const ULONG rc = Handed(written.data(), written.size(), text, size);
  // A thread keeps no more than a common message's worth once a large one
  // went through.
  if (written.capacity() > (4U << 20)) std::string().swap(written);
  return rc;
}

ULONG MimeNoteToRecords(NOTE* note, std::vector<QLANY*>* records) noexcept {
  if (note == nullptr || records == nullptr) {
    QL_LOG(5, "MimeNoteToRecords: no note or no place for its records, rc=0x%X", MIME_ERR_PARAMETER);
    return MIME_ERR_PARAMETER;
  }
  // Each node with the place of its parent, parents first.
  std::vector<std::pair<QLOBJ*, ULONG>> order;
  try {
    order.emplace_back(note, 0);
    for (std::size_t at = 0; at < order.size(); ++at) {
      std::vector<std::pair<QLOBJ*, ULONG>> children;
      for (QLOBJ* c = order[at].first->ObjQueryFirstChild(); c != nullptr;
           c = order[at].first->ObjQueryNextChild(c)) {
        children.emplace_back(c, static_cast<ULONG>(at));
      }
      // Depth first: a part's own parts come right after it.
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(at) + 1, children.begin(),
                   children.end());
    }
    // The places are positions in the final order; fix them up.
    std::vector<ULONG> place(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (order[j].first == order[i].first->ObjQueryParent()) place[i] = static_cast<ULONG>(j);
      }
    }
    records->reserve(records->size() + order.size());
    for (std::size_t i = 1; i < order.size(); ++i) {
      BYTE mark[4] = {static_cast<BYTE>(place[i]), static_cast<BYTE>(place[i] >> 8),
                      static_cast<BYTE>(place[i] >> 16), static_cast<BYTE>(place[i] >> 24)};
      if (order[i].first->ObjAddExtInfoItem(MIME_PART_OF, sizeof mark, mark) == nullptr) {
        QL_LOG(5, "MimeNoteToRecords: no memory for a part's mark, rc=0x%X", MIME_ERR_MEMORY);
        return MIME_ERR_MEMORY;
      }
    }
    // Unlinked from the deepest up, so every parent still holds its place.
    for (std::size_t i = order.size(); i-- > 1;) {
      QLOBJ* part = order[i].first;
      (void)part->ObjQueryParent()->ObjRemoveChild(1, &part);
    }
    for (const auto& [node, parent] : order) records->push_back(node);
  } catch (...) {
    QL_LOG(5, "MimeNoteToRecords: no memory for the records, rc=0x%X", MIME_ERR_MEMORY);
    return MIME_ERR_MEMORY;
  }
  return 0;
}

ULONG MimeNoteNestParts(NOTE* note) noexcept {
  if (note == nullptr) {
    QL_LOG(5, "MimeNoteNestParts: no note, rc=0x%X", MIME_ERR_PARAMETER);
    return MIME_ERR_PARAMETER;
  }
  try {
    std::vector<QLOBJ*> records{note};
    for (QLOBJ* c = note->ObjQueryFirstChild(); c != nullptr; c = note->ObjQueryNextChild(c)) {
      records.push_back(c);
    }
    for (std::size_t i = 1; i < records.size(); ++i) {
      QLOBJ* part = records[i];
      const BYTE* item = part->ObjFindExtInfoItem(MIME_PART_OF);
      if (item == nullptr) continue;
      const BYTE* v = item + EXTINFO_ITEM_HEAD;
      ULONG length = 0;  // as the block stores it
      std::memcpy(&length, item + EXTINFO_ID_SIZE, sizeof length);
      ULONG parent = 0;
      if (length == 4) {
        parent = static_cast<ULONG>(v[0]) | static_cast<ULONG>(v[1]) << 8 |
                 static_cast<ULONG>(v[2]) << 16 | static_cast<ULONG>(v[3]) << 24;
      }
      (void)part->ObjDeleteExtInfoItem(MIME_PART_OF);
      // Only a place before the part itself: a mark never makes a cycle.
      if (parent == 0 || parent >= i) continue;
      if (note->ObjRemoveChild(1, &part) == 0 && records[parent]->ObjAppendChild(1, &part) != 0) {
        (void)note->ObjAppendChild(1, &part);
      }
    }
  } catch (...) {
    QL_LOG(5, "MimeNoteNestParts: no memory, rc=0x%X", MIME_ERR_MEMORY);
    return MIME_ERR_MEMORY;
  }
  return 0;
}
