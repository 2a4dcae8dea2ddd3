// QLBASE - base library of the Quillon mail system.
//
// Mailboxes in and out: a single message (.eml), an mbox file and a Maildir
// directory, each message a note (mime/mimemsg.h).
//
// mbox. A message starts at a line "From " at the start of the file or after
// an empty line. Reading undoes the quoting of mboxrd (a line ">From ",
// ">>From ", ... loses one ">"), which also reads mboxo as well as it can
// be read; writing quotes as mboxrd does (every such line gains one ">"),
// so a body line that begins with "From " or ">From " comes back as it was.
// The "From " line gets the first sender's address (or MAILER-DAEMON) and
// the note's date in the form of asctime.
//
// Maildir. Messages are the files of new/ and cur/, in the order of their
// names; a file of cur/ carries flags after ":2," in its name. A note has
// no flags of its own for them, so they travel as the header lines mbox
// uses: S as "Status: RO", R as "X-Status: A", F as X-Status F, D (draft)
// as X-Status T, T (trashed) as X-Status D, P as X-Status P. Writing a
// Maildir turns those lines back into flags: a message with flags goes to
// cur/, one without to new/, each written to tmp/, flushed to disk and then
// renamed, as Maildir readers expect.
//
// Memory. One message is held at a time, however large the mailbox, and
// never a large one whole: an mbox is read in chunks, and a message that
// passes MIME_PART_IN_MEMORY is parsed from its place in the mbox, or, once
// a quote of it has been undone, from a temporary file of its own (removed
// once it is imported); a Maildir file or an .eml file is parsed from the
// file itself. Large parts are held in files (mime/mimemsg.h).
//
// Threads: the functions share nothing; an output is used by one thread.
#ifndef QLBASE_MIME_MAILBOX_H_
#define QLBASE_MIME_MAILBOX_H_

#include <cstddef>

#include "qlbase/core/qltypes.h"
#include "qlbase/mime/mimemsg.h"

class NOTE;

inline constexpr ULONG MAILBOX_EML = 1;
inline constexpr ULONG MAILBOX_MBOX = 2;
inline constexpr ULONG MAILBOX_MAILDIR = 3;

inline constexpr ULONG MAILBOX_ERR_KIND = 0xE0000C10;   // a source or target of no known kind
inline constexpr ULONG MAILBOX_ERR_READ = 0xE0000C11;   // a source cannot be read
inline constexpr ULONG MAILBOX_ERR_WRITE = 0xE0000C12;  // a target cannot be written
inline constexpr ULONG MAILBOX_ERR_FULL = 0xE0000C13;   // a second message for an .eml file

// What one message of a source was.
struct MAILBOXITEM {
  NOTE* note;                   // the caller's from the callback on
  unsigned long long ullOffset; // mbox: byte offset of its "From " line; else 0
  const char* pszName;          // Maildir: the file's name; else NULL
  std::size_t size;             // bytes of the message
  MIMEIMPORTINFO info;          // what the import met
};

// Called once per message, in order; a result other than 0 ends the reading
// with that code.
using MAILBOXFN = ULONG (*)(MAILBOXITEM* item, void* user);

// The kind of a source: a directory is a Maildir, a file whose first line
// starts with "From " an mbox, any other file one message. 0, or the
// system's code (severity 5) when it cannot be looked at.
QLBASE_EXPORT ULONG MailboxQuerySourceKind(const char* path, ULONG* kind) noexcept;
// The kind of a target: an existing directory, or a name ending in "/", is
// a Maildir; a name ending in ".eml" one message; anything else an mbox.
QLBASE_EXPORT ULONG MailboxQueryTargetKind(const char* path) noexcept;

// Reads every message of a source of the given kind (0: MailboxQuerySourceKind)
// and hands each to fn as a new note. 0; the read's code; or fn's.
QLBASE_EXPORT ULONG MailboxImport(const char* source, ULONG kind, MAILBOXFN fn,
                                  void* user) noexcept;

struct MAILBOXOUT;  // an open target

// Opens a target of the given kind (0: MailboxQueryTargetKind): an mbox is
// created (0600) or appended to, a Maildir and its three folders are made
// as needed, an .eml file is created anew. 0, or MAILBOX_ERR_WRITE (severity 5).
QLBASE_EXPORT ULONG MailboxOpenOutput(const char* target, ULONG kind, MAILBOXOUT** out) noexcept;
// Writes one note as a message. 0; MIME_ERR_*, MAILBOX_ERR_WRITE or
// MAILBOX_ERR_FULL (severity 5).
QLBASE_EXPORT ULONG MailboxWriteNote(MAILBOXOUT* out, NOTE* note) noexcept;
// Flushes what was written to the disk and closes. 0, or MAILBOX_ERR_WRITE
// when a write or the flush failed (severity 5): then not every message is
// known to be there.
QLBASE_EXPORT ULONG MailboxCloseOutput(MAILBOXOUT* out) noexcept;

#endif  // QLBASE_MIME_MAILBOX_H_
