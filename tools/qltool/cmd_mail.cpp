// QLBASE - base library of the Quillon mail system.
//
// qltool import, export and folder: standard mail into a folder file of the
// store and out of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qlbase/mail/index.h"
#include "qlbase/mime/mailbox.h"
#include "qlbase/mime/mimemsg.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/object/startup.h"
#include "qlbase/session/mengine.h"
#include "qlbase/store/exchange.h"
#include "qlbase/store/folderstore.h"
#include "qltool.h"

namespace qltool {
namespace {

const char* KindName(ULONG kind) {
  switch (kind) {
    case MAILBOX_MBOX: return "mbox";
    case MAILBOX_MAILDIR: return "Maildir";
    default: return "message";
  }
}

// A line that rewrites itself on a terminal, and says nothing elsewhere.
class Progress {
 public:
  // The total must be in the same unit as the done value given to Update: import counts bytes of
  // the source, export counts notes. Whether stderr is a terminal is asked once, here.
  explicit Progress(const char* verb, unsigned long long total)
      : verb_(verb), total_(total), shown_(isatty(STDERR_FILENO) != 0) {}
  void Update(unsigned long long done, ULONG messages) {
    // Redraws at every 64th message and once done reaches the total, so a long run is not slowed
    // by terminal output. With a total of 0, done < total_ is never true and every message
    // redraws.
    if (!shown_ || (messages % 64 != 0 && done < total_)) return;
    constexpr int kWidth = 30;
    // Multiplying before dividing keeps the fraction: 50 of 200 gives 30 * 50 / 200 = 7 marks. A
    // total of 0 leaves the bar empty, and only the message count moves.
    const int filled = total_ != 0 ? static_cast<int>(kWidth * done / total_) : 0;
    std::fprintf(stderr, "\r%s [%-*.*s] %lu messages", verb_, kWidth, filled,
                 "==============================", static_cast<unsigned long>(messages));
    std::fflush(stderr);
  }
  void Done() {
    // Erases the progress line, so that what is printed next starts on an empty one.
    if (shown_) std::fprintf(stderr, "\r\033[K");
  }

 private:
  const char* verb_;
  unsigned long long total_;
  bool shown_;
};

// On import, bytes adds up the sizes of the source items; on export, the data sizes of the leaf
// parts. Only import fills the damaged list.
struct Summary {
  ULONG messages = 0;
  ULONG parts = 0;
  unsigned long long bytes = 0;
  std::vector<std::string> damaged;  // where each damaged message lies
};

void PrintSummary(const char* verb, const Summary& s) {
  std::printf("%s %lu messages, %lu parts, %llu bytes; %zu damaged\n", verb,
              static_cast<unsigned long>(s.messages), static_cast<unsigned long>(s.parts),
              s.bytes, s.damaged.size());
  for (const std::string& d : s.damaged) std::printf("  damaged: %s\n", d.c_str());
}

// Reaches Take through the untyped user pointer of MailboxImport. The store and the progress line
// are borrowed from CmdImport, which keeps both alive during the call.
struct ImportState {
  FOLDERSTORE* store;
  Summary summary;
  Progress* progress;
  ULONG rc = 0;
};

// Called back by MailboxImport with one message at a time: counts it, notes any damage, turns its
// note into records and appends these to the store. The message is counted first, so the summary
// also includes one whose conversion or append fails.
ULONG Take(MAILBOXITEM* item, void* user) {
  auto* state = static_cast<ImportState*>(user);
  ++state->summary.messages;
  state->summary.parts += item->info.ulParts;
  state->summary.bytes += item->size;
  // Damage does not stop the import: the place is remembered for the summary and the message is
  // stored like the others.
  if (item->info.ulDamage != 0) {
    char where[512];
    // An item with a name is reported by that name, one without by its byte offset in the source.
    // A text too long for the buffer is cut, not overrun.
    if (item->pszName != nullptr) {
      std::snprintf(where, sizeof where, "message %lu, %s, byte %lld of it",
                    static_cast<unsigned long>(state->summary.messages), item->pszName,
                    item->info.llFirstDamage);
    } else {
      std::snprintf(where, sizeof where, "message %lu at byte %llu, byte %lld of it",
                    static_cast<unsigned long>(state->summary.messages), item->ullOffset,
                    item->info.llFirstDamage);
    }
    state->summary.damaged.emplace_back(where);
  }
  std::vector<QLANY*> records;
  ULONG rc = MimeNoteToRecords(item->note, &records);
  if (rc != 0) {
    item->note->somFree();
    return rc;
  }
  rc = state->store->FolderStoreAppend(records.data(), static_cast<ULONG>(records.size()));
  // Progress is the end of this item in the source: an item of 500 bytes at offset 1000 reports
  // 1500.
  state->progress->Update(item->ullOffset + item->size, state->summary.messages);
  return rc;
}

// Gives 0 for a directory, such as a Maildir, and for a path that stat cannot read; Progress takes
// that as an unknown total.
unsigned long long SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
             ? static_cast<unsigned long long>(st.st_size)
             : 0;
}

// The leaf parts of a note's tree and their bytes.
void CountParts(QLOBJ* node, Summary* s) {
  // A child with children of its own is only descended into, never counted, so containers add
  // nothing. The type check must come before the cast to NPDATA.
  for (QLOBJ* c = node->ObjQueryFirstChild(); c != nullptr; c = node->ObjQueryNextChild(c)) {
    if (c->ObjQueryFirstChild() != nullptr) {
      CountParts(c, s);
    } else if (ObjIsA(c, NPDATA::ClassObject()) != FALSE) {
      ULONG size = 0;
      void* data = nullptr;
      (void)static_cast<NPDATA*>(c)->NpDataQueryData(&size, &data);
      ++s->parts;
      s->bytes += size;
    }
  }
}

}  // namespace

int CmdImport(const std::vector<std::string>& args) {
  Args a;
  if (int rc = ParseArgs("import", args, {}, {"SOURCE", "FOLDERFILE"}, &a); rc != kExitOk) {
    return rc;
  }
  const std::string& source = a.operands[0];
  const std::string& folder = a.operands[1];
  ULONG kind = 0;
  // Settled before the folder file is opened, so an unreadable source leaves that file untouched.
  if (MailboxQuerySourceKind(source.c_str(), &kind) != 0) {
    std::fprintf(stderr, "qltool import: %s cannot be read\n", source.c_str());
    return kExitFailure;
  }
  // Every class a note carries, for the records of a folder file.
  const BaseEngine engine(true);
  // Declared after the engine and therefore destroyed before it, while the engine still exists.
  FOLDERSTORE store;
  // Flushed once, by the close: an import that fails half-way is run again.
  if (ULONG rc = store.FolderStoreOpen(folder.c_str(), FOLDERSTORE_NOFLUSH); rc != 0) {
    std::fprintf(stderr, "qltool import: the folder file %s cannot be opened, rc=0x%X\n",
                 folder.c_str(), rc);
    return kExitFailure;
  }
  Progress progress("importing", SizeOf(source));
  ImportState state{&store, {}, &progress};
  const ULONG rc = MailboxImport(source.c_str(), kind, &Take, &state);
  progress.Done();
  // Closed explicitly because the one flush happens here, and a failure of it shows only in this
  // return code.
  const ULONG closed = store.FolderStoreClose();
  PrintSummary("imported", state.summary);
  if (rc != 0 || closed != 0) {
    // The import's own error is reported ahead of one from the close.
    std::fprintf(stderr, "qltool import: the %s %s was not imported whole, rc=0x%X\n",
                 KindName(kind), source.c_str(), rc != 0 ? rc : closed);
    return kExitFailure;
  }
  return kExitOk;
}

int CmdExport(const std::vector<std::string>& args) {
  Args a;
  if (int rc = ParseArgs("export", args, {}, {"FOLDERFILE", "TARGET"}, &a); rc != kExitOk) {
    return rc;
  }
  const std::string& folder = a.operands[0];
  const std::string& target = a.operands[1];
  // Every class a note carries, for the records of a folder file.
  const BaseEngine engine(true);
  FOLDERSTORE store;
  if (ULONG rc = store.FolderStoreOpen(folder.c_str(), FOLDERSTORE_READONLY); rc != 0) {
    std::fprintf(stderr, "qltool export: the folder file %s cannot be read, rc=0x%X\n",
                 folder.c_str(), rc);
    return kExitFailure;
  }
  const ULONG kind = MailboxQueryTargetKind(target.c_str());
  MAILBOXOUT* out = nullptr;
  if (MailboxOpenOutput(target.c_str(), kind, &out) != 0) {
    std::fprintf(stderr, "qltool export: %s cannot be written\n", target.c_str());
    return kExitFailure;
  }
  QLOBJ* root = store.FolderStoreQueryFolder();
  const ULONG total = store.FolderStoreQueryCount();
  Progress progress("exporting", total);
  Summary summary;
  ULONG rc = 0;
  for (QLOBJ* entry = root != nullptr ? root->ObjQueryFirstChild() : nullptr;
       entry != nullptr && rc == 0; entry = root->ObjQueryNextChild(entry)) {
    QLOBJ* stored = entry->ObjQueryFirstChild();
    if (stored == nullptr || ObjIsA(stored, NOTE::ClassObject()) == FALSE) continue;
    // Nesting the parts rearranges the note's tree, so it is done on a copy and the loaded folder
    // stays as it was. The ObjPtr frees the copy at the end of each round.
    ObjPtr<NOTE> note(static_cast<NOTE*>(stored->ObjMemoryCopy(TRUE, nullptr)));
    if (!note) {
      rc = MIME_ERR_MEMORY;
      // Leaves the loop rather than the function, so the output is still closed and the summary
      // printed.
      break;
    }
    (void)MimeNoteNestParts(note.get());
    rc = MailboxWriteNote(out, note.get());
    ++summary.messages;
    CountParts(note.get(), &summary);
    progress.Update(summary.messages, summary.messages);
  }
  progress.Done();
  const ULONG closed = MailboxCloseOutput(out);
  PrintSummary("exported", summary);
  if (rc != 0 || closed != 0) {
    std::fprintf(stderr, "qltool export: %s was not written whole, rc=0x%X\n", target.c_str(),
                 rc != 0 ? rc : closed);
    return kExitFailure;
  }
  return kExitOk;
}

int CmdFolder(const std::vector<std::string>& args) {
  Args a;
  if (int rc = ParseArgs("folder", args, {}, {"FOLDERFILE"}, &a); rc != kExitOk) return rc;
  // Every class a note carries, for the records of a folder file.
  const BaseEngine engine(true);
  FOLDERSTORE store;
  if (ULONG rc = store.FolderStoreOpen(a.operands[0].c_str(), FOLDERSTORE_READONLY); rc != 0) {
    std::fprintf(stderr, "qltool folder: the folder file %s cannot be read, rc=0x%X\n",
                 a.operands[0].c_str(), rc);
    return kExitFailure;
  }
  QLOBJ* root = store.FolderStoreQueryFolder();
  unsigned n = 0;
  for (QLOBJ* child = root != nullptr ? root->ObjQueryFirstChild() : nullptr; child != nullptr;
       child = root->ObjQueryNextChild(child)) {
    // Children that are not index entries are skipped without using up a number, so the listing
    // stays numbered without gaps.
    if (ObjIsA(child, INDEX::ClassObject()) == FALSE) continue;
    auto* entry = static_cast<INDEX*>(child);
    const char* sender = entry->IndexQueryPtr(0);
    const char* subject = entry->IndexQueryPtr(2);
    DATETIME when{};
    // Stays empty when the entry gives no date, which leaves that column blank.
    char date[64] = "";
    if (entry->IndexQueryDateTime(INDEX_DT_FIRST, &when) == 0) {
      std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d", when.year, when.month,
                    when.day, when.hours, when.minutes);
    }
    // Missing texts print as empty strings, so each line keeps its five tab-separated columns.
    std::printf("%u\t%s\t%s\t%s\t%d parts\n", ++n, sender != nullptr ? sender : "", date,
                subject != nullptr ? subject : "", entry->IndexQueryItemCount());
  }
  return kExitOk;
}

}  // namespace qltool
