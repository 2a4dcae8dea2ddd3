// QLBASE - base library of the Quillon mail system.
//
// The exchange of a mail server and its clients, on a session's pipe. Both
// ends speak typed records (a type code, then the object's pipe form):
//
//   client                               server
//   LOGON (user id, password, flags) ->
//                                   <-   AVPULONG "LOGON": 0, EXCHANGE_REFUSED,
//                                        or EXCHANGE_BUSY (the connection
//                                        then ends)
//   NOTE, then each part of it
//   (NPHEADER or NPDATA records),
//   with the flag EXCHANGE_LOGON_ACK
//   then AVPULONG "NOTE": the number
//   of part records                  ->   the note is stored once it is whole:
//                                        with the flag at its "NOTE" record,
//                                   <-   which is answered AVPULONG "NOTE": 0
//                                        once it is durable, else the code;
//                                        without it when the next NOTE, the
//                                        FOLDER request or the end follows
//   FOLDER (the request)            ->
//                                   <-   one INDEX record per note held,
//                                        then AVPULONG "FOLDER": the count
//   ... more notes and requests, or the end of the connection.
//
// A record that is not whole, a part without a note or a record of any
// other kind ends that connection: the note it belonged to is not stored.
// The answer to a request comes after every note sent before it is on
// disk. The server side is EXSERVER (store/exserver.h); the functions here
// are the records and the client's side.
//
// Functions, not objects: every one works on the pipe it is given, which
// one thread uses at a time.
#ifndef QLBASE_STORE_EXCHANGE_H_
#define QLBASE_STORE_EXCHANGE_H_

#include "qlbase/mail/qlobj.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/session/mengine.h"

inline constexpr ULONG EXCHANGE_REFUSED = 5;             // the logon's answer when refused
inline constexpr ULONG EXCHANGE_PROTOCOL_ERROR = 13;     // an answer the exchange does not allow
inline constexpr ULONG EXCHANGE_END_OF_DATA = 38;        // the peer closed
inline constexpr ULONG EXCHANGE_BUSY = 0xE0000B11;       // the logon's answer: too many clients
inline constexpr ULONG EXCHANGE_LOGON_ACK = 0x00000001;  // LOGON flag: each note is answered
inline constexpr const char* EXCHANGE_LOGON_REPLY = "LOGON";
inline constexpr const char* EXCHANGE_FOLDER_REPLY = "FOLDER";
inline constexpr const char* EXCHANGE_NOTE_REPLY = "NOTE";

// A record that belongs to the note before it.
QLBASE_EXPORT BOOL ExchangeIsPart(const QLANY* obj) noexcept;
// Writes obj as one typed record.
[[nodiscard]] QLBASE_EXPORT ULONG ExchangeWriteRecord(PIPE* pipe, QLANY* obj) noexcept;
// Reads one typed record: the object, or NULL with *rc set
// (EXCHANGE_END_OF_DATA when the stream ended cleanly between records,
// another code when a record was not whole). An object read only in part
// is freed.
QLBASE_EXPORT QLANY* ExchangeReadRecord(PIPE* pipe, ULONG* rc) noexcept;
// Writes AVPULONG name = value.
[[nodiscard]] QLBASE_EXPORT ULONG ExchangeWriteReply(PIPE* pipe, const char* name,
                                                     ULONG value) noexcept;
// Reads an AVPULONG answer of that name into *value;
// EXCHANGE_PROTOCOL_ERROR for any other record.
[[nodiscard]] QLBASE_EXPORT ULONG ExchangeReadReply(PIPE* pipe, const char* name,
                                                    ULONG* value) noexcept;
// Gives every type code of the engine's class table that has no class
// (no variant was registered) its base class, so that every record a note
// carries (addresses, parts) can be read. Always 0.
QLBASE_EXPORT ULONG ExchangeSetDefaultClasses(MENGINE* engine) noexcept;

// The client's side. Logs on and reads the answer: 0, EXCHANGE_REFUSED,
// EXCHANGE_BUSY, or the pipe's code.
[[nodiscard]] QLBASE_EXPORT ULONG ExchangeLogon(PIPE* pipe, const char* name, const char* userID,
                                                const char* password, ULONG flags) noexcept;
// Writes a note's records (records[0] the NOTE); with ack, also the "NOTE"
// record that closes it. Nothing is flushed.
[[nodiscard]] QLBASE_EXPORT ULONG ExchangeSendNote(PIPE* pipe, QLANY* const* records, ULONG count,
                                                   BOOL ack) noexcept;
// Reads the server's answer to one note sent with ack: its code (0 when
// durable), or the pipe's code, or EXCHANGE_PROTOCOL_ERROR.
[[nodiscard]] QLBASE_EXPORT ULONG ExchangeReadNoteReply(PIPE* pipe) noexcept;
// Asks for the folder's index; each entry becomes a child of into (in the
// order the server sent them) and *count their number.
[[nodiscard]] QLBASE_EXPORT ULONG ExchangeRequestIndex(PIPE* pipe, QLOBJ* into,
                                                       ULONG* count) noexcept;
// Sends each note of a stream file with the part records that follow it;
// records of other kinds are passed over, and a damaged record ends the
// file (the note it belongs to is not sent: the code is ERROR_INVALID_DATA).
// With ack, each note is answered, and *sent counts the notes the server
// confirmed, at most window of them unanswered at a time; without it, the
// notes written whole. A failed answer ends the sending with its code.
[[nodiscard]] QLBASE_EXPORT ULONG ExchangeSendStream(PIPE* pipe, const char* file, BOOL ack,
                                                     ULONG window, ULONG* sent) noexcept;

#endif  // QLBASE_STORE_EXCHANGE_H_
