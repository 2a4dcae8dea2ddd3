// QLBASE - base library of the Quillon mail system.
//
// The nickname store. A store holds nicknames in the order they were
// created; a nickname holds an ordered list of one to 33 tags, each a name of
// at most 32 characters and a value of at most 255, and its first tag carries
// the nickname itself as value. Nicknames of one store have distinct texts,
// and finding one by its text costs a hash probe, not a walk. Names and
// values are compared byte for byte.
//
// Handles are 32-bit values that are never 0. They are checked on every
// call: a handle of a destroyed store, nickname or tag, of another kind, or
// one never handed out gives NTK_INVALID_HANDLE (or 0 from the functions
// that return handles) and a log line, never an access to freed memory. A
// slot's handle changes each time the slot is reused, so an old handle stays
// invalid until its slot has been given out 1023 times more; a store gives
// freed slots out again oldest first, so that takes long.
//
// Threads: every function may be called from any thread. Each store has a
// reader-writer lock that each call holds for its whole duration, so a call
// sees the store before or after any other call, never halfway. A sequence
// of calls is not atomic: a handle found by one call may be destroyed by
// another thread before the next; NtkCopyNames and NtkReplaceTags give the
// larger atomic steps a caller needs for a whole store or a whole nickname.
//
// Failures are logged before they are returned; bad records and counts at
// severity 5.
#ifndef QLBASE_NICK_NTK_H_
#define QLBASE_NICK_NTK_H_

#include <string>
#include <vector>

#include "qlbase/core/qltypes.h"

using HNF = ULONG;    // store handle
using HNICK = ULONG;  // nickname handle
using HTAG = ULONG;   // tag handle

inline constexpr ULONG NTK_NAME_MAX = 32;    // characters of a tag name
inline constexpr ULONG NTK_VALUE_MAX = 255;  // characters of a tag value
inline constexpr ULONG NTK_TAGS_MAX = 33;    // tags of one nickname, its first one included

// A tag record as callers pass it in and get it back. Both texts are
// zero-terminated; a name may not contain "." and a value may not contain a
// line feed, since nickname dumps separate them with these.
struct NTKTAG {
  char szName[NTK_NAME_MAX + 1];    // tag name
  char szValue[NTK_VALUE_MAX + 1];  // tag value
};
static_assert(sizeof(NTKTAG) == 289, "a tag record is 33 + 256 bytes");

inline constexpr USHORT NTK_MATCH_VALUE = 1;  // search mode: name and value must match
inline constexpr USHORT NTK_MATCH_NAME = 3;   // search mode: name must match, any value

struct NTKSEARCHKEY {
  USHORT usMode;  // NTK_MATCH_VALUE or NTK_MATCH_NAME; any other mode matches nothing
  NTKTAG tag;     // what to match
  UCHAR ucPad;    // unused
};
static_assert(sizeof(NTKSEARCHKEY) == 292, "a search key is 292 bytes");

struct NTKNAMESINFO {
  USHORT usNickCount;  // nicknames; 0xFFFF for 0xFFFF or more
  USHORT usReserved;   // 0
  ULONG ulNickCount;   // nicknames, not cut
  ULONG ulTagCount;    // tags of all nicknames
};

// Result codes of the store.
inline constexpr ULONG NTK_NO_HANDLE_LEFT =
    ERROR_TOO_MANY_OPEN_FILES;                               // 4: store or slot space used up
inline constexpr ULONG NTK_FIRST_TAG = ERROR_ACCESS_DENIED;  // 5: the first tag cannot be destroyed
inline constexpr ULONG NTK_INVALID_HANDLE =
    ERROR_INVALID_HANDLE;  // 6: no such store, nickname or tag
inline constexpr ULONG NTK_NO_MEMORY = ERROR_NOT_ENOUGH_MEMORY;  // 8
inline constexpr ULONG NTK_INVALID_RECORD =
    ERROR_INVALID_DATA;  // 13: a text too long, "." or line feed
inline constexpr ULONG NTK_DUPLICATE_NICK = ERROR_FILE_EXISTS;  // 80: the store has that nickname
inline constexpr ULONG NTK_INVALID_PARAMETER =
    ERROR_INVALID_PARAMETER;                                       // 87: a null pointer, no records
inline constexpr ULONG NTK_TOO_MANY_TAGS = ERROR_BUFFER_OVERFLOW;  // 111: more than 33 tags

// A new empty store in *hnf (0 on failure). flags is kept for the callers'
// sake, which always pass 1; it changes nothing.
QLBASE_EXPORT ULONG NtkCreateNames(HNF* hnf, ULONG flags) noexcept;
// Destroys the store with all its nicknames and tags; their handles become
// invalid at once, also for threads that are waiting on the store.
QLBASE_EXPORT ULONG NtkDestroyNames(HNF hnf) noexcept;

// Creates a nickname from count records (1 to 33), the first of which
// carries the nickname, and appends it to the store order. Every record is
// checked before anything changes: on failure nothing is created and *nick
// is 0.
QLBASE_EXPORT ULONG NtkCreateNick(HNF hnf, const NTKTAG* tags, ULONG count, HNICK* nick) noexcept;
QLBASE_EXPORT ULONG NtkDestroyNick(HNICK nick) noexcept;

// Appends a tag as the nickname's last one.
QLBASE_EXPORT ULONG NtkCreateTag(HNICK nick, HTAG* tag, const NTKTAG* record) noexcept;
// The first tag is refused (NTK_FIRST_TAG): it carries the nickname.
QLBASE_EXPORT ULONG NtkDestroyTag(HTAG tag) noexcept;
// Replaces the tag's name and value; *tag keeps its handle. Changing the
// first tag's value renames the nickname (NTK_DUPLICATE_NICK if the store
// has a nickname of that text).
QLBASE_EXPORT ULONG NtkChangeTag(HTAG* tag, const NTKTAG* record) noexcept;
// Replaces every tag but the first with count records (0 to 32) in one
// step: all records are checked first, and on failure the nickname is
// unchanged. The replaced tags' handles become invalid.
QLBASE_EXPORT ULONG NtkReplaceTags(HNICK nick, const NTKTAG* tags, ULONG count) noexcept;

// The nickname whose first tag has the value text, or 0.
QLBASE_EXPORT HNICK NtkSearchNick(HNF hnf, const char* text) noexcept;
// The first nickname after 'after' (0: from the first) in store order whose
// tags match every one of the count keys, each key by some tag; 0 if none.
QLBASE_EXPORT HNICK NtkSearchNickWithTags(HNF hnf, HNICK after, const NTKSEARCHKEY* keys,
                                          ULONG count) noexcept;
// The first of the nickname's tags after 'after' (0: from the first) that
// matches the key, or 0.
QLBASE_EXPORT HTAG NtkSearchTag(HNICK nick, HTAG after, const NTKSEARCHKEY* key) noexcept;

// Store order and tag order; 0 at either end and for an invalid handle.
QLBASE_EXPORT HNICK NtkGetFirstNick(HNF hnf) noexcept;
QLBASE_EXPORT HNICK NtkGetNextNick(HNICK nick) noexcept;
QLBASE_EXPORT HTAG NtkGetFirstTag(HNICK nick) noexcept;
QLBASE_EXPORT HTAG NtkGetLastTag(HNICK nick) noexcept;
QLBASE_EXPORT HTAG NtkGetNextTag(HTAG tag) noexcept;
QLBASE_EXPORT HTAG NtkGetPreviousTag(HTAG tag) noexcept;
QLBASE_EXPORT HNICK NtkGetNickFromTag(HTAG tag) noexcept;

QLBASE_EXPORT ULONG NtkQueryNamesInfo(HNF hnf, NTKNAMESINFO* info) noexcept;
// tags NULL: *count becomes the nickname's tag count. Otherwise the first
// min(*count, tag count) records are filled and *count becomes their number.
QLBASE_EXPORT ULONG NtkQueryNickInfo(HNICK nick, NTKTAG* tags, USHORT* count) noexcept;
// The record comes back zero-padded to its full size.
QLBASE_EXPORT ULONG NtkQueryTagInfo(HTAG tag, NTKTAG* record) noexcept;

// A 32-bit value the caller keeps with the nickname; 0 until it is set.
QLBASE_EXPORT ULONG NtkSetNickUserLong(HNICK nick, ULONG value) noexcept;
QLBASE_EXPORT ULONG NtkQueryNickUserLong(HNICK nick, ULONG* value) noexcept;

// Nonzero when the nickname exists and belongs to the store. Unlogged: a
// nickname that has gone is an answer, not a failure.
QLBASE_EXPORT BOOL NtkIsNickValid(HNF hnf, HNICK nick) noexcept;

// One nickname of a store as NtkCopyNames takes it.
struct NTKNICKCOPY {
  struct Tag {
    std::string strName;
    std::string strValue;
  };
  HNICK hNick;            // its handle in the store copied
  ULONG ulUser;           // its user value
  std::vector<Tag> tags;  // in order; the first carries the nickname
};

// Every nickname of the store in store order, taken in one step, so that a
// whole store can be written or copied while other threads change it.
QLBASE_EXPORT ULONG NtkCopyNames(HNF hnf, std::vector<NTKNICKCOPY>* nicks) noexcept;

// Checks the store's inner consistency (order, hash index, handles, counts):
// 0, or NTK_INVALID_RECORD and a severity-5 line naming the first fault.
QLBASE_EXPORT ULONG NtkCheckNames(HNF hnf) noexcept;

#endif  // QLBASE_NICK_NTK_H_
