// QLBASE - base library of the Quillon mail system.
//
// The exchange of the example server and client, built only on the
// installed interface. Both ends speak typed records (a type code, then the
// object's pipe form) over the session's pipe:
//
//   client                               server
//   LOGON (user id, password)       ->
//                                   <-   AVPULONG "LOGON": 0, or 5 refused
//                                        (the connection then ends)
//   NOTE, then each part of it
//   (NPHEADER or NPDATA records),
//   any number of notes             ->   each note is stored once it is
//                                        whole: when the next NOTE, the
//                                        FOLDER request or the end follows
//   FOLDER (the request)            ->
//                                   <-   one INDEX record per note held,
//                                        then AVPULONG "FOLDER": the count
//   ... more notes and requests, or the end of the connection.
//
// A record that is not whole, a part without a note or a record of any
// other kind ends that connection: the note it belonged to is not stored.
// Notes are stored in the order they are made whole; the answer to a
// request comes after every note sent before it is on disk.
//
// The client side lives here so that qltool speaks the same exchange.
#ifndef QLBASE_EXAMPLES_QLEXCHANGE_H_
#define QLBASE_EXAMPLES_QLEXCHANGE_H_

#include <qlbase/core/mem.h>
#include <qlbase/mail/index.h>
#include <qlbase/object/qlany.h>
#include <qlbase/pipe/pipe.h>

#include <cstdio>
#include <vector>

namespace qlex {

inline constexpr ULONG kRefused = 5;         // the logon's answer when refused
inline constexpr ULONG kProtocolError = 13;  // an answer the exchange does not allow
inline constexpr ULONG kEndOfData = 38;      // the peer closed
inline constexpr const char* kLogonReply = "LOGON";
inline constexpr const char* kFolderReply = "FOLDER";

// A record that belongs to the note before it.
inline bool IsPart(const QLANY* obj) noexcept {
  const USHORT type = obj->ObjQueryObjType();
  return type == OBJTYPE_NPHEADER || type == OBJTYPE_NPDATA;
}

// Writes obj as one typed record.
ULONG WriteRecord(PIPE* pipe, QLANY* obj) noexcept;
// Reads one typed record: the object, or NULL with *rc set (kEndOfData
// when the stream ended cleanly between records, another code when a
// record was not whole). An object that was read only in part is freed.
QLANY* ReadRecord(PIPE* pipe, ULONG* rc) noexcept;
// Reads an AVPULONG answer of that name into *value; kProtocolError for any
// other record.
ULONG ReadReply(PIPE* pipe, const char* name, ULONG* value) noexcept;

struct ClientResult {
  ULONG rc = 0;                      // the first failure; 0 when all went well
  ULONG sent = 0;                    // notes written whole
  std::vector<ObjPtr<INDEX>> index;  // the server's answer to the last request
};

// Sets up the client's mail engine (its variants and class table), loads
// profile and runs a session from its :SESSION tag: logs on with the tag's
// userid and password, sends the notes (with their parts) of the stream
// file (none when file is NULL) through the session's worker and asks for
// the folder's index. Once per process.
void ClientRun(const char* profile, const char* file, ClientResult* result) noexcept;

// One line per index entry: number, name, part count, subject.
void PrintIndex(const std::vector<ObjPtr<INDEX>>& index, std::FILE* out) noexcept;

}  // namespace qlex

#endif  // QLBASE_EXAMPLES_QLEXCHANGE_H_
