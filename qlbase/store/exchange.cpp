// QLBASE - base library of the Quillon mail system.
#include "qlbase/store/exchange.h"

#include <cstring>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/mail/logon.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipef.h"

// Speaks the typed records of the mail exchange over a pipe and drives the client's half of the
// conversation. The record functions write a type code with the object's form and read it back;
// the reply functions wrap an AVPULONG in such a record, and the logon, note, index and stream
// functions build on these. A request has to be flushed before its answer is read, or both ends
// may wait for each other. ExchangeSendStream sends and confirms notes through ExchangeSendNote
// and ExchangeReadNoteReply, with ExchangeIsPart telling which records stay with a note.
BOOL ExchangeIsPart(const QLANY* obj) noexcept {
  const USHORT type = obj->ObjQueryObjType();
  return type == OBJTYPE_NPHEADER || type == OBJTYPE_NPDATA ? TRUE : FALSE;
}

ULONG ExchangeWriteRecord(PIPE* pipe, QLANY* obj) noexcept {
  ULONG rc = obj->ObjWriteTypeToPipe(pipe);
  if (rc == 0) rc = obj->ObjWriteToPipe(pipe, 0);
  return rc;
}

// The object returned belongs to the caller, who frees it with somFree or holds it in an ObjPtr.
QLANY* ExchangeReadRecord(PIPE* pipe, ULONG* rc) noexcept {
  ULONG mode = 0;
  ObjReadStatus status = ObjReadStatus::kOk;
  USHORT type = 0;
  *rc = 0;
  QLANY* obj = QLANY::ClassObject()->ObjReadObjectFromPipeEx(pipe, &mode, &status, rc, &type);
  if (status == ObjReadStatus::kOk && obj != nullptr) return obj;
  if (obj != nullptr) obj->somFree();
  // Only an end between records is the clean end; inside one it is damage.
  if (status != ObjReadStatus::kNoType && (*rc == 0 || *rc == EXCHANGE_END_OF_DATA)) {
    *rc = ERROR_INVALID_DATA;
  }
  // NULL must come with a code other than 0: ExchangeReadReply returns *rc as its own result, and
  // a 0 there would pass for an answer while *value was never set.
  if (*rc == 0) *rc = ERROR_INVALID_DATA;
  return nullptr;
}

ULONG ExchangeWriteReply(PIPE* pipe, const char* name, ULONG value) noexcept {
  ObjPtr<AVPULONG> reply(AVPULONG::ClassObject()->AvpUlongCreate(name, value));
  return reply ? ExchangeWriteRecord(pipe, reply.get()) : ERROR_NOT_ENOUGH_MEMORY;
}

// *value is written only on success, so a caller must look at the return code first.
ULONG ExchangeReadReply(PIPE* pipe, const char* name, ULONG* value) noexcept {
  ULONG rc = 0;
  ObjPtr<QLANY> obj(ExchangeReadRecord(pipe, &rc));
  if (!obj) return rc;
  // The cast comes before the type is known; the test below checks the type code first, and its
  // short circuit keeps reply unused for a record of another class.
  const auto* reply = static_cast<const AVPULONG*>(obj.get());
  if (obj->ObjQueryObjType() != OBJTYPE_AVPULONG || reply->AvpQueryAttr() == nullptr ||
      std::strcmp(reply->AvpQueryAttr(), name) != 0) {
    QL_LOG(5, "ExchangeReadReply: a record of type %u where the answer %s belongs, rc=%d",
           obj->ObjQueryObjType(), name, EXCHANGE_PROTOCOL_ERROR);
    return EXCHANGE_PROTOCOL_ERROR;
  }
  *value = reply->AvpUlongQueryValue();
  return 0;
}

ULONG ExchangeSetDefaultClasses(MENGINE* engine) noexcept {
  static constexpr struct {
    USHORT type;
    const char* base;
  } kBases[] = {
      {OBJTYPE_QLADDR, "QLADDR"}, {OBJTYPE_USER, "USER"},     {OBJTYPE_INDEX, "INDEX"},
      {OBJTYPE_FOLDER, "FOLDER"}, {OBJTYPE_NOTE, "NOTE"},     {OBJTYPE_NPDATA, "NPDATA"},
      {OBJTYPE_NICKDB, "NICKDB"},
  };
  for (const auto& b : kBases) {
    // Only empty places are filled, so a variant registered earlier keeps its type code.
    if (engine->MailEngineQueryObjClass(b.type) == nullptr) {
      (void)engine->MailEngineSetObjClass(b.type, ObjModelFindClass(b.base));
    }
  }
  return 0;
}

ULONG ExchangeLogon(PIPE* pipe, const char* name, const char* userID, const char* password,
                    ULONG flags) noexcept {
  ObjPtr<LOGON> logon(LOGON::ClassObject()->LogonCreate(name, userID, password, flags));
  if (!logon) return ERROR_NOT_ENOUGH_MEMORY;
  ULONG rc = ExchangeWriteRecord(pipe, logon.get());
  // The server answers only once it has read the LOGON, which may still sit in the pipe's buffer
  // until this flush.
  if (rc == 0) rc = pipe->PipeFlush();
  ULONG answer = 0;
  if (rc == 0) rc = ExchangeReadReply(pipe, EXCHANGE_LOGON_REPLY, &answer);
  if (rc != 0) {
    QL_LOG(5, "ExchangeLogon: no answer to the logon, rc=%x", rc);
    return rc;
  }
  if (answer == EXCHANGE_BUSY) {
    QL_LOG(5, "ExchangeLogon: the server serves as many clients as it may, rc=%x", answer);
    return EXCHANGE_BUSY;
  }
  // Whatever other code the server sent, the caller gets one result: an answer of 7 comes back as
  // EXCHANGE_REFUSED, 5.
  if (answer != 0) {
    QL_LOG(5, "ExchangeLogon: the server refused the logon of '%s', rc=%d",
           userID != nullptr ? userID : "", EXCHANGE_REFUSED);
    return EXCHANGE_REFUSED;
  }
  return 0;
}

ULONG ExchangeSendNote(PIPE* pipe, QLANY* const* records, ULONG count, BOOL ack) noexcept {
  ULONG rc = 0;
  for (ULONG i = 0; rc == 0 && i < count; ++i) rc = ExchangeWriteRecord(pipe, records[i]);
  // The closing record counts the parts without the NOTE itself: three records give 2, which the
  // server compares with what it collected. count must therefore be at least 1.
  if (rc == 0 && ack != FALSE) rc = ExchangeWriteReply(pipe, EXCHANGE_NOTE_REPLY, count - 1);
  return rc;
}

ULONG ExchangeReadNoteReply(PIPE* pipe) noexcept {
  ULONG answer = 0;
  const ULONG rc = ExchangeReadReply(pipe, EXCHANGE_NOTE_REPLY, &answer);
  if (rc != 0) return rc;
  if (answer != 0) QL_LOG(5, "ExchangeReadNoteReply: the server did not store a note, rc=%x", answer);
  return answer;
}

// On failure the entries already appended stay children of into, and *count may be above 0; only a
// return of 0 means the index is complete.
ULONG ExchangeRequestIndex(PIPE* pipe, QLOBJ* into, ULONG* count) noexcept {
  *count = 0;
  SOMClass* folderClass = nullptr;
  if (MENGINE* engine = pClientMailEngine != nullptr ? pClientMailEngine : pServerMailEngine) {
    folderClass = engine->MailEngineQueryObjClass(OBJTYPE_FOLDER);
  }
  // Without an engine, or with no class set for the code, the base class still makes a request, as
  // only its record matters here.
  if (folderClass == nullptr) folderClass = ObjModelFindClass("FOLDER");
  ObjPtr<QLANY> request(folderClass != nullptr ? static_cast<QLANY*>(folderClass->somNew())
                                               : nullptr);
  if (!request) return ERROR_NOT_ENOUGH_MEMORY;
  ULONG rc = ExchangeWriteRecord(pipe, request.get());
  if (rc == 0) rc = pipe->PipeFlush();
  while (rc == 0) {
    ObjPtr<QLANY> obj(ExchangeReadRecord(pipe, &rc));
    if (!obj) break;
    if (obj->ObjQueryObjType() == OBJTYPE_INDEX) {
      // Ownership leaves the ObjPtr before the append, because into owns the entry once that
      // succeeds; when it fails, the entry is freed by hand.
      auto* entry = static_cast<QLOBJ*>(obj.release());
      if (into->ObjAppendChild(1, &entry) != 0) {
        entry->somFree();
        rc = ERROR_NOT_ENOUGH_MEMORY;
      }
      ++*count;
      continue;
    }
    const auto* total = static_cast<const AVPULONG*>(obj.get());
    // The closing record must name the folder reply and agree with the entries received: after
    // three INDEX records a total of 2 is a protocol error, so a lost entry does not go unnoticed.
    if (obj->ObjQueryObjType() != OBJTYPE_AVPULONG || total->AvpQueryAttr() == nullptr ||
        std::strcmp(total->AvpQueryAttr(), EXCHANGE_FOLDER_REPLY) != 0 ||
        total->AvpUlongQueryValue() != *count) {
      rc = EXCHANGE_PROTOCOL_ERROR;
    }
    break;
  }
  if (rc != 0) QL_LOG(5, "ExchangeRequestIndex: the folder's index did not come, rc=%x", rc);
  return rc;
}

ULONG ExchangeSendStream(PIPE* pipe, const char* file, BOOL ack, ULONG window,
                         ULONG* sent) noexcept {
  *sent = 0;
  ObjPtr<PIPEF> in(ObjNew<PIPEF>());
  if (!in) return ERROR_NOT_ENOUGH_MEMORY;
  (void)in->FilePipeSetFileName(file);
  (void)in->FilePipeSetFileMode('r');
  if (in->PipeOpen() != 0) {
    QL_LOG(5, "ExchangeSendStream: cannot open '%s', rc=%d", file, 110);
    return 110;  // ERROR_OPEN_FAILED
  }
  if (window == 0) window = 1;
  std::vector<ObjPtr<QLANY>> note;
  ULONG open = 0;  // notes sent and not yet answered
  ULONG rc = 0;
  // Takes the answer to one outstanding note. The flush comes first because the note may still be
  // buffered here, and open goes down even on failure, since that note is no longer waited for.
  const auto answer = [&] {
    ULONG result = pipe->PipeFlush();
    if (result == 0) result = ExchangeReadNoteReply(pipe);
    if (result == 0) ++*sent;
    --open;
    return result;
  };
  const auto send = [&] {
    if (note.empty()) return 0UL;
    std::vector<QLANY*> records;
    for (auto& obj : note) records.push_back(obj.get());
    ULONG result = ExchangeSendNote(pipe, records.data(), static_cast<ULONG>(records.size()), ack);
    // The records were only lent to ExchangeSendNote; clearing frees them and makes room for the
    // next note.
    note.clear();
    if (result != 0) return static_cast<unsigned long>(result);
    if (ack == FALSE) {
      ++*sent;
      return 0UL;
    }
    ++open;
    // With a window of 2 the first note leaves open at 1 and goes on; the second makes it 2, so
    // one answer is read and open falls back to 1.
    return static_cast<unsigned long>(open >= window ? answer() : 0);
  };
  ULONG readRc = 0;
  for (;;) {
    ObjPtr<QLANY> obj(ExchangeReadRecord(in.get(), &readRc));
    if (!obj) break;
    // A note's end shows only when the next NOTE arrives, so the one collected so far is sent here
    // before the new one is begun.
    if (obj->ObjQueryObjType() == OBJTYPE_NOTE) {
      rc = static_cast<ULONG>(send());
      if (rc != 0) break;
      note.push_back(std::move(obj));
    } else if (ExchangeIsPart(obj.get()) != FALSE && !note.empty()) {
      note.push_back(std::move(obj));
    }
  }
  // rc is tested first because a failed send leaves the loop with readRc still 0, which is no
  // damage in the file.
  if (rc == 0 && readRc != EXCHANGE_END_OF_DATA) {
    QL_LOG(5, "ExchangeSendStream: '%s' holds a damaged record, rc=%d", file, readRc);
    note.clear();
    rc = ERROR_INVALID_DATA;
  }
  // The last note has no NOTE after it to trigger its sending.
  if (rc == 0) rc = static_cast<ULONG>(send());
  // Notes sent before a damaged record still have answers due; reading them keeps *sent right, and
  // the damage code stands unless an answer fails.
  while (open > 0 && (rc == 0 || rc == ERROR_INVALID_DATA)) {
    const ULONG result = answer();
    if (result != 0) {
      rc = result;
      break;
    }
  }
  (void)in->PipeClose();
  return rc;
}
