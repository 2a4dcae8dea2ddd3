// QLBASE - base library of the Quillon mail system.
#include "describe.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/notes/qladdr.h"
#include "qlbase/object/avpstr.h"

namespace mimetest {

// Works on a counted range, so zero bytes inside the data are shown as \x00 and do not end it. A
// newline becomes \x0A, which keeps a value on one line of a description.
std::string Printable(const void* data, std::size_t size) {
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      out.push_back(static_cast<char>(p[i]));
    } else {
      // An escape takes four characters and the zero byte, so eight are enough.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
      out += hex;
    }
  }
  return out;
}

std::string PartBytes(NPDATA* part) {
  ULONG size = 0;
  void* data = nullptr;
  (void)part->NpDataQueryData(&size, &data);
  // The format decides what the query above returned: outside the file format the data are the
  // bytes themselves, in it they are the file's name.
  if (part->NpDataQueryDataFormat() != NPDATA_FORMAT_FILE) {
    return data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string();
  }
  const auto* name = static_cast<const char*>(data);
  std::string bytes;
  ULONG storage = 0;
  (void)part->NpDataAttachPersistentStorage(&storage);
  // Puts the file's size in place of the one from the first query. If this or the open fails, the
  // result stays empty.
  if (part->NpDataQuerySize(storage, name, &size) == 0) {
    const FILEHANDLE file = part->NpDataOpen(storage, name, "rb");
    if (file != NPDATA_NO_FILE) {
      bytes.resize(size);
      for (ULONG at = 0; at < size;) {
        // Asks for a full chunk, or for what is left: with one and a half chunks to read, the
        // second call asks for half a chunk.
        const ULONG chunk = size - at < NPDATA_CHUNK ? size - at : NPDATA_CHUNK;
        const LONG got = part->NpDataRead(storage, file, bytes.data() + at, chunk, FALSE);
        // An end or an error before the expected size keeps just the bytes that came. Without the
        // break the loop would not advance.
        if (got <= 0) {
          bytes.resize(at);
          break;
        }
        // Moves on by what was read, not by what was asked for, so a short read leaves no gap.
        at += static_cast<ULONG>(got);
      }
      (void)part->NpDataClose(storage, file);
    }
  }
  (void)part->NpDataDetachPersistentStorage(storage);
  return bytes;
}

namespace {

// A missing text shows as "(null)" and an empty one as nothing, so the two differ in a comparison.
std::string Text(const char* t) {
  return t != nullptr ? Printable(t, std::strlen(t)) : "(null)";
}

// Prints the node, then its children one level deeper in their stored order, so a change in the
// nesting or the order of parts changes the text.
void DescribeNode(NPHEADER* node, int depth, std::ostringstream& s) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  s << indent << "part " << Text(node->NpHeaderQueryString(0)) << "/"
    << Text(node->NpHeaderQueryString(1)) << " id=" << Text(node->NpHeaderQueryString(2))
    << " comment=" << Text(node->NpHeaderQueryString(3))
    << " encoding=" << Text(node->NpHeaderQueryString(4)) << "\n";
  // Depth 0 is the note itself, whose pairs Describe has already printed as "header" lines.
  if (depth > 0) {
    for (LISTITEM* i = node->NpHeaderListQueryFirstItem(0); i != nullptr;
         i = node->NpHeaderListQueryNextItem(0, i)) {
      auto* pair = static_cast<AVPSTR*>(i);
      s << indent << "  " << Text(pair->AvpQueryAttr()) << ": " << Text(pair->AvpStrQueryValue())
        << "\n";
    }
  }
  if (ObjIsA(node, NPDATA::ClassObject()) != FALSE) {
    const std::string bytes = PartBytes(static_cast<NPDATA*>(node));
    const std::size_t size = bytes.size();
    // The size counts the whole content while the text stops after 80 bytes: a part of 100 bytes
    // prints "100 bytes:", its first 80 and "...".
    s << indent << "  " << size << " bytes: "
      << Printable(bytes.data(), size < 80 ? size : 80) << (size > 80 ? "..." : "") << "\n";
  }
  for (QLOBJ* c = node->ObjQueryFirstChild(); c != nullptr; c = node->ObjQueryNextChild(c)) {
    DescribeNode(static_cast<NPHEADER*>(c), depth + 1, s);
  }
}

}  // namespace

std::string Describe(NOTE* note) {
  std::ostringstream s;
  // Lists 1 to 7 are read as addresses. List 0 holds attribute pairs, another item type, and has
  // its own loop below.
  for (ULONG list = 1; list <= 7; ++list) {
    for (LISTITEM* i = note->NpHeaderListQueryFirstItem(list); i != nullptr;
         i = note->NpHeaderListQueryNextItem(list, i)) {
      auto* a = static_cast<QLADDR*>(i);
      s << "list " << list << ": " << Text(a->AddressQueryName()) << " | "
        << Text(a->AddressQueryUserID()) << " | " << Text(a->AddressQueryNode()) << "\n";
    }
  }
  // A string that is not set gives no line, an empty one gives a line without text. Strings 0 to 4
  // come from DescribeNode.
  for (ULONG id = 6; id <= 11; ++id) {
    if (const char* t = note->NpHeaderQueryString(id); t != nullptr) {
      s << "string " << id << ": " << Text(t) << "\n";
    }
  }
  for (UCHAR which : {NOTE_DATETIME_FIRST, NOTE_DATETIME_SECOND}) {
    // Zeroed first because the query's code is ignored: if it fills nothing in, the line shows
    // zeros and not leftover stack contents.
    DATETIME d{};
    (void)note->NoteQueryDateTime(which, &d);
    char line[64];
    std::snprintf(line, sizeof line, "date %d: %04d-%02d-%02d %02d:%02d:%02d zone %d\n", which,
                  d.year, d.month, d.day, d.hours, d.minutes, d.seconds, d.timezone);
    s << line;
  }
  for (LISTITEM* i = note->NpHeaderListQueryFirstItem(0); i != nullptr;
       i = note->NpHeaderListQueryNextItem(0, i)) {
    auto* pair = static_cast<AVPSTR*>(i);
    s << "header " << Text(pair->AvpQueryAttr()) << ": " << Text(pair->AvpStrQueryValue())
      << "\n";
  }
  DescribeNode(note, 0, s);
  return s.str();
}


}  // namespace mimetest
