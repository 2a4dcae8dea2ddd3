// QLBASE - base library of the Quillon mail system.
//
// EXSERVER is the server's side of the exchange (store/exchange.h) for one
// folder store: it checks logons against the users it was given, takes
// notes into the store and answers requests with the store's index. The
// hosting program accepts the connections and runs each in a thread of
// its own; ExServerServe runs one to its end.
//
// Limits. Before a logon succeeds, no record may be larger than the logon
// bound (64 KiB unless set); after it, no note (its records together) may
// be larger than the note bound [16 MiB]. A peer that passes a bound ends
// its connection: what it sent is never buffered past the bound. How long
// a peer may take is the business of the pipe (its time-out) and of the
// host (a deadline on the logon).
//
// Failed logons. Each refusal of a peer (as the host names it: an address,
// a user) makes that peer wait longer for its next answer: the base delay
// doubled per failure in a row, up to the maximum delay; a success clears
// it. Refusals are logged at severity 4 with the user id and the peer,
// never the password. Passwords are compared in a time that does not
// depend on how much of them was right.
//
// Threads. ExServerServe may run on many threads at once; the users and
// limits are set before the first connection and only read afterwards.
#ifndef QLBASE_STORE_EXSERVER_H_
#define QLBASE_STORE_EXSERVER_H_

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qlbase/pipe/pipebuf.h"
#include "qlbase/store/folderstore.h"

inline constexpr ULONG EXSERVER_DEFAULT_LOGON_MAX = 65536;            // bytes of a record before logon
inline constexpr ULONG EXSERVER_DEFAULT_NOTE_MAX = 16 * 1024 * 1024;  // bytes of a note after it
inline constexpr ULONG EXSERVER_DEFAULT_DELAY = 250;                  // ms after a first refusal
inline constexpr ULONG EXSERVER_DEFAULT_DELAY_MAX = 8000;             // ms at most

// How a connection ended.
enum class ExServerEnd {
  kClosed,      // the peer closed between records
  kNoLogon,     // the first record was no logon, or not whole
  kRefused,     // the logon was refused
  kNotWhole,    // a record was not whole (rc says why: a time-out, the peer gone ...)
  kOutOfPlace,  // a record of a kind the exchange does not allow there (usType)
  kTooLarge,    // a record or note larger than its bound
  kStoreFailed, // the store could not take a note, without ack the connection ends
  kReplyFailed, // an answer could not be written
};

struct EXSERVERRESULT {
  ExServerEnd end = ExServerEnd::kClosed;
  ULONG rc = 0;       // the code that ended it
  USHORT usType = 0;  // kOutOfPlace: the type code
  ULONG ulStored = 0; // notes stored
  ULONG ulFlags = 0;  // the logon's flags
  std::string userID; // the user id of the logon, also a refused one
};

class QLBASE_EXPORT EXSERVER {
 public:
  explicit EXSERVER(FOLDERSTORE* store) noexcept;  // not owned
  EXSERVER(const EXSERVER&) = delete;
  EXSERVER& operator=(const EXSERVER&) = delete;

  // A user that may log on; an empty user id never may.
  void ExServerAddUser(const char* userID, const char* password) noexcept;
  // 0 leaves a bound as it is.
  void ExServerSetLimits(ULONG logonMax, ULONG noteMax) noexcept;
  // 0 and 0 answer refusals at once.
  void ExServerSetDelay(ULONG baseMs, ULONG maxMs) noexcept;

  // Reads the logon and answers it; *result says how it went. TRUE when the
  // peer may go on.
  BOOL ExServerLogOn(PIPEBUF* pipe, const char* peer, EXSERVERRESULT* result) noexcept;
  // Serves a peer that has logged on until its connection ends.
  void ExServerRun(PIPEBUF* pipe, EXSERVERRESULT* result) noexcept;
  // Both; the pipe is the connection's (PIPESOCK, or a PIPEMEM of bytes).
  void ExServerServe(PIPEBUF* pipe, const char* peer, EXSERVERRESULT* result) noexcept;
  // The delay the next refusal of peer would wait, in ms.
  ULONG ExServerQueryDelay(const char* peer) noexcept;

 private:
  struct User {
    std::string id;
    std::string password;
  };
  struct Failures {
    ULONG count = 0;
    std::chrono::steady_clock::time_point last;
  };

  bool Allows(const char* id, const char* password) const noexcept;
  // Counts a refusal of peer; the delay its answer waits.
  ULONG Refused(const std::string& peer) noexcept;

  FOLDERSTORE* pStore;  // not owned
  std::vector<User> users_;
  ULONG ulLogonMax = EXSERVER_DEFAULT_LOGON_MAX;
  ULONG ulNoteMax = EXSERVER_DEFAULT_NOTE_MAX;
  ULONG ulDelay = EXSERVER_DEFAULT_DELAY;
  ULONG ulDelayMax = EXSERVER_DEFAULT_DELAY_MAX;
  std::mutex lock_;                       // failures_
  std::map<std::string, Failures> failures_;  // refusals in a row per peer
};

#endif  // QLBASE_STORE_EXSERVER_H_
