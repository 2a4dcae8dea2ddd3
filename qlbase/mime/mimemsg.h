// QLBASE - base library of the Quillon mail system.
//
// Standard messages (RFC 5322 with MIME) to notes and back. The parsing and
// the writing of the MIME structure are GMime's; this family maps what GMime
// reads onto the mail objects and back. It lives in a library of its own,
// libqlbase-mime, so that the base library never links GMime.
//
// How a message becomes a NOTE:
//   address lists  1 From (its first address is the index entry's sender,
//                    text pointer 0), 2 To (pointer 1), 3 Cc, 4 Bcc,
//                    5 Reply-To, 6 Sender; 7 stays empty
//   strings        6 Subject (the index entry's subject, text pointer 2),
//                  7 In-Reply-To, 8 References,
//                  9 Message-ID without its angle brackets (text pointer 3),
//                  10 and 11 stay empty
//   date-times     both: the Date header (DateTimeFromRFC822); a store
//                  that receives the note may set the second to its own
//                  time. A message without a Date gets the time of the
//                  import, in whole seconds.
//   header list    every other header of the message, in order, as AVPSTR
//                  pairs (name as written, value unfolded); a part's own
//                  header lines go to the part's list the same way
//   content        the note is the message's top entity: a multipart's
//                  parts are its children (NPHEADER for a nested multipart,
//                  NPDATA for a leaf); a message of one leaf has that leaf as
//                  its only child. Each node's strings 0 to 4 hold type,
//                  subtype, content id (without brackets), description and
//                  the transfer encoding the part had. A "Content-Type" pair
//                  keeps the type's parameters (charset, name, boundary, ...)
//                  as GMime writes them, a "Content-Disposition" pair the
//                  disposition.
//   bytes          each leaf part's bytes, transfer-decoded (base64,
//                  quoted-printable, uuencode); a text keeps its own charset
//                  (named in its Content-Type pair), so its bytes are the
//                  message's. A message/rfc822 part is kept whole, as one
//                  NPDATA holding the embedded message's bytes. A leaf of
//                  up to MIME_PART_IN_MEMORY bytes is held in memory; a
//                  larger one is decoded by GMime straight into a temporary
//                  file, and its part (a MIMEDATA, still an NPDATA) is held
//                  in that file (format 1), which goes when the part's data
//                  is replaced or the part is destroyed. Its bytes are read
//                  through the part's storage operations, as for any part
//                  held in a file; the pipe form sends them as in-memory
//                  bytes, so a folder or a peer sees an NPDATA as ever.
// Display names, subjects and descriptions are decoded (encoded words,
// RFC 2047) and converted to the process's code page; user id and node are
// the address's parts around its last "@".
//
// Writing a note back gives: its address lists and strings as the headers
// above, texts that are not ASCII as encoded words in UTF-8, Date in RFC 5322
// form from the first date-time, the header list, and the parts with a
// transfer encoding that suits their bytes (the one the part had, where it
// still does). Importing an exported note gives the same note.
//
// Content codes: a leaf's type and subtype are spelled as the message gives
// them, so the content type table (IndexTypeSubType2Code) gives each part its
// code.
//
// Safe from any thread; each call works on its own objects.
#ifndef QLBASE_MIME_MIMEMSG_H_
#define QLBASE_MIME_MIMEMSG_H_

#include <cstddef>
#include <vector>

#include "qlbase/core/qltypes.h"

class NOTE;
class QLANY;

// Codes of the family.
inline constexpr ULONG MIME_ERR_PARAMETER = 0xE0000C00;  // no bytes, no note or no output
inline constexpr ULONG MIME_ERR_MEMORY = 0xE0000C01;     // an object or a copy could not be made
inline constexpr ULONG MIME_ERR_WRITE = 0xE0000C02;      // GMime could not write the message
inline constexpr ULONG MIME_ERR_READ = 0xE0000C03;       // a message's file cannot be read

// The largest leaf, in decoded bytes, that an import holds in memory; a
// larger one is held in a temporary file of its own. 1 MiB: an ordinary
// text or picture stays in memory, where it is quickest, while a large
// attachment never sits whole in memory, and memory stays bounded by about
// this size per part however large a message is.
inline constexpr std::size_t MIME_PART_IN_MEMORY = std::size_t{1} << 20;

// What an import met: the damage GMime reported, with the offset of the
// first.
struct MIMEIMPORTINFO {
  ULONG ulDamage;         // number of problems reported (0: a clean message)
  long long llFirstDamage;  // byte offset of the first, or -1
  ULONG ulParts;          // leaf parts imported
  ULONG ulBytes;          // bytes of those parts, decoded
};

// Parses size bytes as one message and builds a new NOTE from it (*note; the
// caller frees it with somFree). A damaged message is imported as far as it
// goes: each problem is logged at severity 4 and counted in *info (may be
// NULL), and bytes that hold no message at all become a note with one
// text/plain part holding them. 0; MIME_ERR_PARAMETER or MIME_ERR_MEMORY
// (severity 5) with *note NULL.
QLBASE_EXPORT ULONG MimeImportMessage(const void* data, std::size_t size, NOTE** note,
                                      MIMEIMPORTINFO* info) noexcept;

// As MimeImportMessage, for the message that is the whole of a file. The
// file is read through a stream and its leaves decoded from it, so the
// message is never whole in memory. MIME_ERR_READ (severity 5) when the
// file cannot be opened.
QLBASE_EXPORT ULONG MimeImportFile(const char* path, NOTE** note, MIMEIMPORTINFO* info) noexcept;
// As MimeImportFile, for the message that is size bytes of the file from
// offset (a message inside an mbox). Damage is counted from the message's
// first byte.
QLBASE_EXPORT ULONG MimeImportFileRange(const char* path, unsigned long long offset,
                                        unsigned long long size, NOTE** note,
                                        MIMEIMPORTINFO* info) noexcept;

// Writes the note as a message into a new Mem block (*text, freed with
// MemFreeMem; *size its length, not counting the zero byte that follows).
// 0; MIME_ERR_PARAMETER, MIME_ERR_MEMORY or MIME_ERR_WRITE (severity 5)
// with *text NULL.
QLBASE_EXPORT ULONG MimeExportNote(NOTE* note, char** text, std::size_t* size) noexcept;

// A folder file (store/folderstore.h) keeps a note as its record followed
// by the records of its parts, all of them below the note. A nested
// multipart keeps its shape through a mark on each part: an item of
// extended information, MIME_PART_OF, holding the place (4 bytes, little
// endian) of the part's parent among the records, 0 for the note.
inline constexpr BYTE MIME_PART_OF[8] = {'Q', 'L', 'P', 'A', 'R', 'T', 'O', 'F'};

// Lays a note's tree out as a folder file keeps it: *records gets the note
// and then every part, each before its own parts, each marked. The parts
// leave the note's tree; all records belong to the caller (the store takes
// them). 0, or MIME_ERR_PARAMETER / MIME_ERR_MEMORY (severity 5) with the
// note as it was.
QLBASE_EXPORT ULONG MimeNoteToRecords(NOTE* note, std::vector<QLANY*>* records) noexcept;
// Puts the parts that lie directly below a note back into their tree by
// their marks and takes the marks off; a part without a valid mark stays
// below the note. 0, or MIME_ERR_PARAMETER (severity 5).
QLBASE_EXPORT ULONG MimeNoteNestParts(NOTE* note) noexcept;

#endif  // QLBASE_MIME_MIMEMSG_H_
