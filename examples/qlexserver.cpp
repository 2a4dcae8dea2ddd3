// QLBASE - base library of the Quillon mail system.
//
// qlexserver: a small mail server on the library's installed interface. It
// loads its profile, listens on the pipe of the profile's :SESSION tag, and
// runs a session worker thread per connection that speaks the exchange of
// qlexchange.h: a logon checked against the profile's :ACCESS tags, then
// notes, which it stores in a folder kept on disk through the file pipe,
// and requests, which it answers with the folder's index entries.
//
//   qlexserver PROFILE [CONNECTIONS]   stop after CONNECTIONS (0: never)
//
// The profile, for example:
//   :SESSION name=Server pipeclass=PIPESOCK address='/tmp/ql.sock' timeout=10000.
//   :ACCESS  userid=alice password=secret.        (one tag per user)
//   :FOLDER  name=Inbox file='/tmp/inbox.qlf'.
//
// The folder file holds each note as its typed records, appended once the
// note is whole; at start-up the server reads it back. A file that ends in
// a note cut short (the server was stopped while writing it) is cut back
// to its last whole note: that note was never confirmed to its client.
//
// Passwords are compared in constant time and never written to a log line
// or to the output. A client that stops mid-record holds its worker only
// until the pipe's timeout= runs out.
#include <qlbase/core/log.h>
#include <qlbase/mail/folder.h>
#include <qlbase/mail/index.h>
#include <qlbase/mail/logon.h>
#include <qlbase/notes/note.h>
#include <qlbase/object/avpstr.h>
#include <qlbase/object/avpulong.h>
#include <qlbase/object/startup.h>
#include <qlbase/pipe/pipef.h>
#include <qlbase/pipe/pipemem.h>
#include <qlbase/session/mengine.h>
#include <qlbase/session/session.h>
#include <qlbase/util/strgml.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qlexchange.h"

namespace {

// The server's variants of the folder and the note.
class SFOLDER : public FOLDER {
  QL_CLASS(SFOLDER, M_QLANY)

 protected:
  SFOLDER() noexcept = default;
  ~SFOLDER() override = default;
};
QL_DEFINE_CLASS_EX(SFOLDER, FOLDER, M_QLANY, 1, 0, static)

class SNOTE : public NOTE {
  QL_CLASS(SNOTE, M_NOTE)

 protected:
  SNOTE() noexcept = default;
  ~SNOTE() override = default;
};
QL_DEFINE_CLASS_EX(SNOTE, NOTE, M_NOTE, 1, 0, static)

constexpr ULONG kTimeout = 640;  // no peer came in time; wait again

std::mutex outputLock;  // one line at a time from the workers

__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
  const std::lock_guard<std::mutex> hold(outputLock);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

using Note = std::vector<ObjPtr<QLANY>>;  // a note record, then its parts

// A value of a profile tag as a std::string ("" when absent).
std::string TagValue(const char* tag, const char* name) {
  ULONG length = 0;
  MemPtr<char> value(GmlStrParseValue(name, tag, &length, nullptr));
  return value ? std::string(value.get()) : std::string();
}

// The values of the profile's entries of that tag name.
std::vector<std::string> ProfileTags(MENGINE* engine, const char* name) {
  std::vector<std::string> tags;
  for (LISTITEM* item = engine->MailEngineQueryProfileList()->ListQueryFirstItem(); item != nullptr;
       item = item->ListItemQueryNext()) {
    auto* tag = static_cast<AVPSTR*>(item);
    if (std::strcmp(tag->AvpQueryAttr(), name) == 0 && tag->AvpStrQueryValue() != nullptr) {
      tags.emplace_back(tag->AvpStrQueryValue());
    }
  }
  return tags;
}

// Equal texts, in a time that depends only on their lengths, so that the
// time of a refusal tells nothing about how much of a password was right.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned diff = a.size() != b.size() ? 1U : 0U;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^
            static_cast<unsigned char>(b.empty() ? '\0' : b[i % b.size()]);
  }
  return diff == 0;
}

class Access {
 public:
  explicit Access(MENGINE* engine) : tags_(ProfileTags(engine, "ACCESS")) {}
  // Every tag is looked at, matching or not.
  bool Allows(const LOGON* logon) const {
    const std::string id = logon->LogonQueryID() != nullptr ? logon->LogonQueryID() : "";
    const std::string password =
        logon->LogonQueryPassWord() != nullptr ? logon->LogonQueryPassWord() : "";
    bool allowed = false;
    for (const std::string& tag : tags_) {
      const bool sameId = SameSecret(TagValue(tag.c_str(), "userid"), id);
      const bool samePassword = SameSecret(TagValue(tag.c_str(), "password"), password);
      allowed |= !id.empty() && sameId && samePassword;
    }
    return allowed;
  }

 private:
  std::vector<std::string> tags_;
};

// The folder: an index entry per note, the note below it, the parts below
// the note; on disk, the notes' records one after the other.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {
    SOMClass* cls = pServerMailEngine->MailEngineQueryObjClass(OBJTYPE_FOLDER);
    folder_.reset(cls != nullptr ? static_cast<QLOBJ*>(cls->somNew()) : nullptr);
  }

  // Reads the notes of the folder file back; a file that is not there yet
  // is an empty folder.
  ULONG Load() {
    if (!folder_) return 8;
    if (access(path_.c_str(), F_OK) != 0) return 0;
    ObjPtr<PIPEF> in(ObjNew<PIPEF>());
    if (!in) return 8;
    (void)in->FilePipeSetFileName(path_.c_str());
    (void)in->FilePipeSetFileMode('R');
    if (in->PipeOpen() != 0) return 110;
    Note note;
    LONG whole = 0;  // the end of the last whole note
    ULONG rc = 0;
    for (;;) {
      const LONG at = in->FilePipeQueryPosition();
      ObjPtr<QLANY> obj(qlex::ReadRecord(in.get(), &rc));
      if (!obj) break;
      if (obj->ObjQueryObjType() == OBJTYPE_NOTE) {
        if (!note.empty()) File(&note);
        whole = at;
        note.push_back(std::move(obj));
      } else if (qlex::IsPart(obj.get()) && !note.empty()) {
        note.push_back(std::move(obj));
      } else {
        rc = ERROR_INVALID_DATA;
        break;
      }
    }
    (void)in->PipeClose();
    if (rc == qlex::kEndOfData) {
      if (!note.empty()) File(&note);
      return 0;
    }
    QL_LOG(4, "qlexserver: the folder file '%s' ends in a damaged note (rc=0x%X); cut back to %ld",
           path_.c_str(), rc, static_cast<long>(whole));
    return truncate(path_.c_str(), whole) == 0 ? 0 : 29;  // ERROR_WRITE_FAULT
  }

  // Appends the note to the folder file, then files it.
  ULONG Add(Note* note) {
    const std::lock_guard<std::mutex> hold(lock_);
    ObjPtr<PIPEF> out(ObjNew<PIPEF>());
    if (!out) return 8;
    (void)out->FilePipeSetFileName(path_.c_str());
    (void)out->FilePipeSetFileMode('A');
    ULONG rc = out->PipeOpen() != 0 ? 110 : 0;
    for (std::size_t i = 0; rc == 0 && i < note->size(); ++i) {
      rc = qlex::WriteRecord(out.get(), (*note)[i].get());
    }
    const ULONG closeRc = out->PipeClose();
    if (rc == 0) rc = closeRc;
    if (rc != 0) {
      QL_LOG(4, "qlexserver: a note could not be written to '%s', rc=0x%X", path_.c_str(), rc);
      return rc;
    }
    File(note);
    return 0;
  }

  ULONG Count() {
    const std::lock_guard<std::mutex> hold(lock_);
    return folder_ ? folder_->ObjQueryChildCount() : 0;
  }

  // Writes the index entries and their count; the records are made under
  // the lock and sent after it, so that a slow client holds no other.
  ULONG Answer(PIPE* pipe) {
    ObjPtr<PIPEMEM> records(ObjNew<PIPEMEM>());
    if (!records) return 8;
    ULONG rc = 0;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ULONG count = 0;
      for (QLOBJ* entry = folder_->ObjQueryFirstChild(); entry != nullptr && rc == 0;
           entry = folder_->ObjQueryNextChild(entry), ++count) {
        rc = qlex::WriteRecord(records.get(), entry);
      }
      ObjPtr<AVPULONG> total(AVPULONG::ClassObject()->AvpUlongCreate(qlex::kFolderReply, count));
      if (rc == 0) rc = total ? qlex::WriteRecord(records.get(), total.get()) : 8;
    }
    void* block = nullptr;
    ULONG size = 0;
    if (rc == 0) (void)records->PipeMemGetWriteBuffer(&block, &size);
    ULONG done = 0;
    if (rc == 0) rc = pipe->PipeWrite(block, size, &done);
    if (rc == 0) rc = pipe->PipeFlush();
    MemFreeMem(__FILE__, __LINE__, block);
    return rc;
  }

 private:
  // Hangs the note below a new index entry of the folder, its parts below
  // it, and lets the note describe itself in the entry.
  void File(Note* note) {
    auto* head = static_cast<NOTE*>((*note)[0].get());
    SOMClass* cls = pServerMailEngine->MailEngineQueryObjClass(OBJTYPE_INDEX);
    QLOBJ* entry = cls != nullptr ? static_cast<QLOBJ*>(cls->somNew()) : nullptr;
    if (entry == nullptr || folder_->ObjAppendChild(1, &entry) != 0) {
      QL_LOG(5, "qlexserver: no index entry for a note");
      if (entry != nullptr) entry->somFree();
      note->clear();
      return;
    }
    auto* index = static_cast<INDEX*>(entry);
    (void)index->IndexSetType(INDEXTYPE_NOTE);
    (void)index->ObjSetName(head->ObjQueryName());
    QLOBJ* child = static_cast<QLOBJ*>((*note)[0].release());
    (void)index->ObjAppendChild(1, &child);
    for (std::size_t i = 1; i < note->size(); ++i) {
      QLOBJ* part = static_cast<QLOBJ*>((*note)[i].release());
      (void)head->ObjAppendChild(1, &part);
    }
    (void)head->ObjUpdateIndex(index);
    note->clear();
  }

  const std::string path_;
  std::mutex lock_;
  ObjPtr<QLOBJ> folder_;
};

// Takes the first record, which must be a logon the profile allows, and
// answers it.
bool LogOn(PIPE* pipe, const Access& access, SESSION* session, ULONG number) {
  ULONG rc = 0;
  ObjPtr<QLANY> first(qlex::ReadRecord(pipe, &rc));
  if (!first || first->ObjQueryObjType() != OBJTYPE_LOGON) {
    Say("connection %u: no logon, ended\n", number);
    QL_LOG(4, "qlexserver: connection %u sent no logon (rc=0x%X)", number, rc);
    return false;
  }
  const auto* logon = static_cast<LOGON*>(first.get());
  const bool allowed = access.Allows(logon);
  ObjPtr<AVPULONG> answer(
      AVPULONG::ClassObject()->AvpUlongCreate(qlex::kLogonReply, allowed ? 0 : qlex::kRefused));
  if (answer && qlex::WriteRecord(pipe, answer.get()) == 0) (void)pipe->PipeFlush();
  const char* id = logon->LogonQueryID() != nullptr ? logon->LogonQueryID() : "";
  if (!allowed) {
    Say("connection %u: logon of '%s' refused\n", number, id);
    QL_LOG(4, "qlexserver: connection %u: logon of '%s' refused", number, id);
    return false;
  }
  (void)session->SessionSetUserID(id);
  (void)session->SessionSetSessionStatus(SESSION_STATUS_LOGGED_ON);
  return true;
}

// One connection: the session and its pipe belong to this thread.
void Serve(Store* store, const Access* access, ObjPtr<SESSION> session, ULONG number) {
  PIPE* pipe = session->SessionQueryPipe();
  ULONG stored = 0;
  if (LogOn(pipe, *access, session.get(), number)) {
    Note note;
    ULONG rc = 0;
    const auto storeNote = [&] {
      if (note.empty()) return true;
      rc = store->Add(&note);
      note.clear();
      if (rc == 0) ++stored;
      return rc == 0;
    };
    for (;;) {
      ObjPtr<QLANY> obj(qlex::ReadRecord(pipe, &rc));
      if (!obj) {
        if (rc == qlex::kEndOfData && storeNote()) {
          Say("connection %u: %u notes stored, closed\n", number, stored);
        } else {
          // The note the record belonged to is dropped: it never came whole.
          Say("connection %u: %u notes stored, then a record not whole (rc=0x%X), ended\n", number,
              stored, rc);
          QL_LOG(5, "qlexserver: connection %u ended on a damaged record, rc=0x%X", number, rc);
        }
        break;
      }
      const USHORT type = obj->ObjQueryObjType();
      if (type == OBJTYPE_NOTE) {
        if (!storeNote()) break;
        note.push_back(std::move(obj));
      } else if (qlex::IsPart(obj.get()) && !note.empty()) {
        note.push_back(std::move(obj));
      } else if (type == OBJTYPE_FOLDER) {
        if (!storeNote() || (rc = store->Answer(pipe)) != 0) break;
      } else {
        Say("connection %u: a record of type %u out of place, ended\n", number, type);
        QL_LOG(5, "qlexserver: connection %u sent a record of type %u out of place", number, type);
        break;
      }
    }
  }
  (void)session->SessionSetSessionStatus(SESSION_STATUS_CLOSING);
  (void)pipe->PipeClose();
}

ObjPtr<SESSION> MakeSession(AVPSTR* params) {
  return ObjPtr<SESSION>(SESSION::ClassObject()->SessionCreate(params));
}

AVPSTR* SessionTag(MENGINE* engine) {
  AVP* entry = engine->MailEngineQueryProfileList()->ListFindAttr("SESSION");
  return ObjIsA(entry, AVPSTR::ClassObject()) ? static_cast<AVPSTR*>(entry) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qlexserver PROFILE [CONNECTIONS]\n");
    return 2;
  }
  LogSetOutputDestination(0);
  const unsigned long limit = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  ObjPtr<MENGINE> engine(SFOLDERNewClass(1, 0) != nullptr && SNOTENewClass(1, 0) != nullptr
                             ? ObjNew<MENGINE>()
                             : nullptr);
  if (!engine) {
    std::fprintf(stderr, "qlexserver: no mail engine\n");
    return 1;
  }
  pServerMailEngine = engine.get();
  (void)engine->MailEngineInitObjClass(TRUE);
  // Index entries, note part data and nickname databases have no server
  // variant here.
  (void)engine->MailEngineSetObjClass(OBJTYPE_INDEX, INDEX::ClassObject());
  (void)engine->MailEngineSetObjClass(OBJTYPE_NPDATA, ObjModelFindClass("NPDATA"));
  (void)engine->MailEngineSetObjClass(OBJTYPE_NICKDB, ObjModelFindClass("NICKDB"));
  if (const ULONG rc = engine->MailEngineLoadProfile(argv[1]); rc != 0) {
    std::fprintf(stderr, "qlexserver: cannot load the profile '%s', rc=0x%X\n", argv[1], rc);
    return 1;
  }
  const std::vector<std::string> folders = ProfileTags(engine.get(), "FOLDER");
  const std::string file = folders.empty() ? std::string() : TagValue(folders[0].c_str(), "file");
  AVPSTR* params = SessionTag(engine.get());
  ObjPtr<SESSION> listening = params != nullptr ? MakeSession(params) : nullptr;
  PIPE* pipe = listening ? listening->SessionQueryPipe() : nullptr;
  if (pipe == nullptr || file.empty()) {
    std::fprintf(stderr,
                 "qlexserver: the profile needs a :SESSION tag whose pipe class loads "
                 "and a :FOLDER tag with a file\n");
    return 1;
  }
  Store store(file);
  if (const ULONG rc = store.Load(); rc != 0) {
    std::fprintf(stderr, "qlexserver: cannot read the folder file '%s', rc=0x%X\n", file.c_str(),
                 rc);
    return 1;
  }
  const Access access(engine.get());
  if (const ULONG rc = pipe->PipeMake(); rc != 0) {
    std::fprintf(stderr, "qlexserver: cannot listen, rc=0x%X\n", rc);
    return 1;
  }
  (void)listening->SessionSetSessionStatus(SESSION_STATUS_LISTENING);
  Say("listening, %u notes held\n", store.Count());
  std::vector<std::thread> workers;
  for (ULONG number = 1; limit == 0 || number <= limit;) {
    ULONG connection = 0;
    USHORT sub = 0;
    const ULONG rc = pipe->PipeQueryReadConnection(&connection, &sub);
    if (rc == kTimeout) continue;
    if (rc != 0) {
      std::fprintf(stderr, "qlexserver: accept failed, rc=0x%X\n", rc);
      break;
    }
    ObjPtr<SESSION> session = MakeSession(params);
    PIPE* peer = session ? session->SessionQueryPipe() : nullptr;
    if (peer == nullptr || peer->PipeSetWriteConnection(connection, sub) != 0) {
      std::fprintf(stderr, "qlexserver: no session for connection %u\n", number);
      continue;
    }
    workers.emplace_back(Serve, &store, &access, std::move(session), number);
    ++number;
  }
  for (auto& w : workers) w.join();
  (void)pipe->PipeClose();
  Say("stopped, %u notes held\n", store.Count());
  listening.reset();
  pServerMailEngine = nullptr;
  return 0;
}
