// QLBASE - base library of the Quillon mail system.
#include "qlbase/store/exserver.h"

#include <cstring>
#include <thread>

#include "qlbase/core/log.h"
#include "qlbase/mail/logon.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/store/exchange.h"
#include "qlbase/store/pipelimit.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPeers = 4096;  // peers whose refusals are remembered
constexpr auto kForget = std::chrono::minutes(15);  // a peer quiet this long starts afresh

// Equal texts, in a time that depends only on their lengths, so that the
// time of a refusal tells nothing about how much of a password was right.
bool SameSecret(const std::string& a, const std::string& b) noexcept {
  unsigned diff = a.size() != b.size() ? 1U : 0U;
  // Differences are gathered with OR and the loop has no early exit. b is repeated to fill the
  // length of a: "abab" against "ab" finds no differing byte, and only the length test above makes
  // them unequal. An empty b is compared as zeros, which also avoids a remainder by 0.
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^
            static_cast<unsigned char>(b.empty() ? '\0' : b[i % b.size()]);
  }
  return diff == 0;
}

// The attribute may be NULL, so it is tested before strcmp sees it.
bool IsReply(const QLANY* obj, const char* name) noexcept {
  if (obj->ObjQueryObjType() != OBJTYPE_AVPULONG) return false;
  const char* attr = static_cast<const AVPULONG*>(obj)->AvpQueryAttr();
  return attr != nullptr && std::strcmp(attr, name) == 0;
}

// Ends a read through the limited pipe: the bytes it holds go back to the
// connection's pipe.
void GiveBack(PIPELIMIT* in) noexcept { (void)in->PipeLimitSetLimit(0); }

}  // namespace

EXSERVER::EXSERVER(FOLDERSTORE* store) noexcept : pStore(store) {}

// The list is changed without a lock, while Allows reads it from the connections' threads; users
// have to be added before serving starts. A NULL id is kept as an empty one, which Allows turns
// down.
void EXSERVER::ExServerAddUser(const char* userID, const char* password) noexcept {
  users_.push_back({userID != nullptr ? userID : "", password != nullptr ? password : ""});
}

void EXSERVER::ExServerSetLimits(ULONG logonMax, ULONG noteMax) noexcept {
  if (logonMax != 0) ulLogonMax = logonMax;
  if (noteMax != 0) ulNoteMax = noteMax;
}

void EXSERVER::ExServerSetDelay(ULONG baseMs, ULONG maxMs) noexcept {
  ulDelay = baseMs;
  // The maximum is never below the base: 500 and 100 give 500 for both.
  ulDelayMax = maxMs < baseMs ? baseMs : maxMs;
}

bool EXSERVER::Allows(const char* id, const char* password) const noexcept {
  const std::string wantedId = id != nullptr ? id : "";
  const std::string given = password != nullptr ? password : "";
  bool allowed = false;
  // Every user is looked at, matching or not.
  for (const User& user : users_) {
    // Both comparisons are made before they are combined; written inside the && below, a wrong id
    // would skip the password and show in the time taken.
    const bool sameId = SameSecret(user.id, wantedId);
    const bool samePassword = SameSecret(user.password, given);
    allowed |= !wantedId.empty() && sameId && samePassword;
  }
  return allowed;
}

ULONG EXSERVER::Refused(const std::string& peer) noexcept {
  const std::lock_guard<std::mutex> hold(lock_);
  const Clock::time_point now = Clock::now();
  // Quiet entries are swept only when a peer not yet held would push the map past kMaxPeers; a
  // peer already in it adds nothing.
  if (failures_.size() >= kMaxPeers && failures_.find(peer) == failures_.end()) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      it = now - it->second.last > kForget ? failures_.erase(it) : std::next(it);
    }
    // Still full: the peer held longest loses its count, not the new one.
    if (failures_.size() >= kMaxPeers) failures_.erase(failures_.begin());
  }
  Failures& f = failures_[peer];
  // The sweep runs only on a full map, so an old entry can still be here; its count starts over.
  if (f.count != 0 && now - f.last > kForget) f.count = 0;
  ++f.count;
  f.last = now;
  unsigned long long delay = ulDelay;
  // Doubles once for each failure after the first. With the default 250 and 8000 ms, the first
  // refusal waits 250, the third 1000, and the sixth and later ones 8000. Stopping at the maximum
  // also keeps the product from growing with the count.
  for (ULONG i = 1; i < f.count && delay < ulDelayMax; ++i) delay *= 2;
  return static_cast<ULONG>(delay < ulDelayMax ? delay : ulDelayMax);
}

ULONG EXSERVER::ExServerQueryDelay(const char* peer) noexcept {
  const std::lock_guard<std::mutex> hold(lock_);
  const auto it = failures_.find(peer != nullptr ? peer : "");
  if (it == failures_.end() || Clock::now() - it->second.last > kForget) return ulDelay;
  unsigned long long delay = ulDelay;
  // Starts at 0, where Refused starts at 1, because this looks one refusal ahead: after two
  // failures it gives 1000 ms, just what the third will wait.
  for (ULONG i = 0; i < it->second.count && delay < ulDelayMax; ++i) delay *= 2;
  return static_cast<ULONG>(delay < ulDelayMax ? delay : ulDelayMax);
}

BOOL EXSERVER::ExServerLogOn(PIPEBUF* pipe, const char* peer, EXSERVERRESULT* result) noexcept {
  *result = EXSERVERRESULT{};
  ObjPtr<PIPELIMIT> in(PIPELIMIT::PipeLimitCreate(pipe));
  if (!in) {
    result->end = ExServerEnd::kNoLogon;
    result->rc = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
  (void)in->PipeLimitSetLimit(ulLogonMax);
  ULONG rc = 0;
  ObjPtr<QLANY> first(ExchangeReadRecord(in.get(), &rc));
  // Given back at once, before any return: ExServerRun puts a limited pipe of its own on the same
  // connection, and bytes read ahead of the logon would be missing there.
  GiveBack(in.get());
  if (!first || first->ObjQueryObjType() != OBJTYPE_LOGON) {
    result->end = rc == PIPELIMIT_ERROR_TOO_LARGE ? ExServerEnd::kTooLarge : ExServerEnd::kNoLogon;
    // A whole record of the wrong type leaves rc at 0, so it needs a code of its own.
    result->rc = first ? EXCHANGE_PROTOCOL_ERROR : rc;
    if (first) result->usType = first->ObjQueryObjType();
    QL_LOG(4, "ExServerLogOn: the peer %s sent no logon, rc=%x", peer != nullptr ? peer : "",
           result->rc);
    return FALSE;
  }
  const auto* logon = static_cast<const LOGON*>(first.get());
  result->userID = logon->LogonQueryID() != nullptr ? logon->LogonQueryID() : "";
  result->ulFlags = logon->LogonQueryFlags();
  const std::string who = peer != nullptr ? peer : "";
  if (!Allows(logon->LogonQueryID(), logon->LogonQueryPassWord())) {
    const ULONG delay = Refused(who);
    QL_LOG(4, "ExServerLogOn: logon of '%s' from %s refused; its next answer waits %u ms",
           result->userID.c_str(), who.c_str(), delay);
    // Refused has let go of lock_ by now, so the wait holds up this connection's thread and not
    // the logons of other peers.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (ExchangeWriteReply(pipe, EXCHANGE_LOGON_REPLY, EXCHANGE_REFUSED) == 0) {
      (void)pipe->PipeFlush();
    }
    // The end is kRefused whether or not the answer could be written.
    result->end = ExServerEnd::kRefused;
    result->rc = EXCHANGE_REFUSED;
    return FALSE;
  }
  {
    // The block ends the lock before the reply is written, so that a slow peer does not keep
    // others from lock_.
    const std::lock_guard<std::mutex> hold(lock_);
    failures_.erase(who);
  }
  rc = ExchangeWriteReply(pipe, EXCHANGE_LOGON_REPLY, 0);
  if (rc == 0) rc = pipe->PipeFlush();
  if (rc != 0) {
    result->end = ExServerEnd::kReplyFailed;
    result->rc = rc;
    return FALSE;
  }
  return TRUE;
}

// Relies on ulFlags as ExServerLogOn left it in *result; the flag decides whether a note is closed
// by its "NOTE" record or by whatever follows it.
void EXSERVER::ExServerRun(PIPEBUF* pipe, EXSERVERRESULT* result) noexcept {
  const bool ack = (result->ulFlags & EXCHANGE_LOGON_ACK) != 0;
  ObjPtr<PIPELIMIT> in(PIPELIMIT::PipeLimitCreate(pipe));
  if (!in) {
    result->end = ExServerEnd::kNotWhole;
    result->rc = ERROR_NOT_ENOUGH_MEMORY;
    return;
  }
  std::vector<ObjPtr<QLANY>> note;
  ULONG noteBytes = 0;
  const auto end = [&](ExServerEnd how, ULONG rc) {
    result->end = how;
    result->rc = rc;
  };
  // Files the collected note, if there is one, and leaves note empty whatever the outcome. With no
  // note open it returns 0, so callers need not ask first.
  const auto storeNote = [&]() -> ULONG {
    if (note.empty()) return 0;
    std::vector<QLANY*> records;
    records.reserve(note.size());
    // The store takes the objects over and frees them itself when the append fails; keeping them
    // in the ObjPtr as well would free them twice.
    for (auto& obj : note) records.push_back(obj.release());
    note.clear();
    const ULONG rc = pStore->FolderStoreAppend(records.data(), static_cast<ULONG>(records.size()));
    if (rc == 0) ++result->ulStored;
    return rc;
  };
  for (;;) {
    (void)in->PipeLimitSetLimit(ulNoteMax);
    ULONG rc = 0;
    ObjPtr<QLANY> obj(ExchangeReadRecord(in.get(), &rc));
    if (!obj) {
      if (rc == PIPELIMIT_ERROR_TOO_LARGE) {
        end(ExServerEnd::kTooLarge, rc);
      } else if (rc != EXCHANGE_END_OF_DATA) {
        // The note the record belonged to is dropped: it never came whole.
        end(ExServerEnd::kNotWhole, rc);
      } else if (!ack && (rc = storeNote()) != 0) {
        end(ExServerEnd::kStoreFailed, rc);
      } else {
        // With ack, a note whose "NOTE" record never came is dropped here without being stored,
        // though the connection still counts as closed normally.
        end(ExServerEnd::kClosed, 0);
      }
      break;
    }
    const ULONG used = in->PipeLimitQueryUsed();
    const USHORT type = obj->ObjQueryObjType();
    if (type == OBJTYPE_NOTE && (!ack || note.empty())) {
      // Without ack this NOTE is what ends the one before it, which is stored before the byte
      // count and the list are reused.
      if ((rc = storeNote()) != 0) {
        end(ExServerEnd::kStoreFailed, rc);
        break;
      }
      noteBytes = used;
      note.push_back(std::move(obj));
    } else if (ExchangeIsPart(obj.get()) != FALSE && !note.empty()) {
      noteBytes += used;
      // The pipe's limit holds for a single record, so the sum is checked here: under a 16 MiB
      // bound, a NOTE of 10 MiB and a part of 7 MiB each pass, but not together.
      if (noteBytes > ulNoteMax) {
        QL_LOG(4, "ExServerRun: a note of more than %u bytes, rc=%x", ulNoteMax,
               PIPELIMIT_ERROR_TOO_LARGE);
        end(ExServerEnd::kTooLarge, PIPELIMIT_ERROR_TOO_LARGE);
        break;
      }
      note.push_back(std::move(obj));
    } else if (ack && !note.empty() && IsReply(obj.get(), EXCHANGE_NOTE_REPLY) &&
               static_cast<AVPULONG*>(obj.get())->AvpUlongQueryValue() == note.size() - 1) {
      // The answer goes out only after the append has returned. A store failure does not end the
      // connection in this mode: its code becomes the answer, and the client may send on.
      rc = storeNote();
      ULONG replyRc = ExchangeWriteReply(pipe, EXCHANGE_NOTE_REPLY, rc);
      if (replyRc == 0) replyRc = pipe->PipeFlush();
      if (replyRc != 0) {
        end(ExServerEnd::kReplyFailed, replyRc);
        break;
      }
    } else if (type == OBJTYPE_FOLDER && (!ack || note.empty())) {
      // Without ack a note may still be open; it is stored first so that the index lists it.
      if ((rc = storeNote()) != 0) {
        end(ExServerEnd::kStoreFailed, rc);
        break;
      }
      // The records are made under the store's lock and sent after it, so
      // that a slow client holds no other.
      ObjPtr<PIPEMEM> records(ObjNew<PIPEMEM>());
      ULONG count = 0;
      rc = records ? pStore->FolderStoreWriteIndex(records.get(), &count) : ERROR_NOT_ENOUGH_MEMORY;
      // The count goes into the same memory pipe after the entries it counts, so the client
      // receives it last and can check it against what came.
      if (rc == 0) rc = ExchangeWriteReply(records.get(), EXCHANGE_FOLDER_REPLY, count);
      void* block = nullptr;
      ULONG size = 0;
      if (rc == 0) (void)records->PipeMemGetWriteBuffer(&block, &size);
      // Takes over the block got from the memory pipe, so it is freed on every way out of this
      // branch.
      const MemPtr<BYTE> bytes(static_cast<BYTE*>(block));
      ULONG done = 0;
      if (rc == 0) rc = pipe->PipeWrite(block, size, &done);
      if (rc == 0) rc = pipe->PipeFlush();
      if (rc != 0) {
        end(ExServerEnd::kReplyFailed, rc);
        break;
      }
    } else {
      QL_LOG(5, "ExServerRun: a record of type %u out of place, rc=%d", type,
             EXCHANGE_PROTOCOL_ERROR);
      // The type code is kept for the host, as the return code alone is the same for any misplaced
      // record.
      result->usType = type;
      end(ExServerEnd::kOutOfPlace, EXCHANGE_PROTOCOL_ERROR);
      break;
    }
  }
  // Every break from the loop leads here, so bytes read ahead return to the connection's pipe
  // before the limited pipe goes away.
  GiveBack(in.get());
}

void EXSERVER::ExServerServe(PIPEBUF* pipe, const char* peer, EXSERVERRESULT* result) noexcept {
  if (ExServerLogOn(pipe, peer, result) != FALSE) ExServerRun(pipe, result);
}
