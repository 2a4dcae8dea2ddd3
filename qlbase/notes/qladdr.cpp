// QLBASE - base library of the Quillon mail system.
#include "qlbase/notes/qladdr.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/nick/nickdb.h"
#include "qlbase/nick/ntk.h"
#include "qlbase/object/list.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"

// Implements mail addresses whose texts can be filled on demand from a nickname store. The tie to
// a nickname is a pair, handle and database, set by the two find methods or by the setters;
// without both halves an address is plain. Reads through the tie first check that the database
// object is live, then take its lock for the scope and then check the handle, because a nickname
// can go between two calls. Expanding a list gathers its member words under the lock, releases it
// and resolves each word as a fresh address, recursing into lists. Copies share the tie, while the
// pipe form leaves it out.
QL_DEFINE_CLASS(QLADDR, QLOBJ, M_QLADDR, 1, 0)
QL_BIND_CLASS(QLADDR);

// ---------------------------------------------------------------------------
// The nickname databases as this class sees them.

namespace {

constexpr ULONG kLockForever = 0xFFFFFFFF;

// The store of a database the address may still use, or 0: a pointer that
// no longer names a live database is not followed.
HNF StoreOf(NICKDB* database) noexcept {
  // The order matters: the live check comes before somIsA, since that call already goes through
  // the object and must not be made on a pointer to a destroyed one.
  if (database == nullptr || !ObjModelIsLive(database) ||
      !database->somIsA(NICKDB::ClassObject())) {
    return 0;
  }
  return database->NickDBQueryHNF();
}

// Holds the database's lock for a scope; a database that is gone is not
// touched.
class DatabaseBracket {
 public:
  // The database is remembered only if its lock was really taken, so the destructor cannot release
  // a lock this scope does not hold.
  explicit DatabaseBracket(NICKDB* database) noexcept
      : database_(StoreOf(database) != 0 && database->NickDBLockDatabase(kLockForever) == 0
                      ? database
                      : nullptr) {}
  ~DatabaseBracket() {
    if (database_ != nullptr) (void)database_->NickDBUnlockDatabase();
  }
  // A copy would unlock the same database a second time when it goes out of scope.
  DatabaseBracket(const DatabaseBracket&) = delete;
  DatabaseBracket& operator=(const DatabaseBracket&) = delete;

 private:
  NICKDB* database_;
};

// Calls fn(database, store) for each database of the class-wide list that
// has a store, in order, until fn returns true.
template <class Fn>
void ForEachNickDB(Fn fn) noexcept {
  // The walk itself takes no lock; a callback that reads the store sets up its own
  // DatabaseBracket. Databases without a usable store are passed over and do not end the walk.
  M_NICKDB* cls = NICKDB::ClassObject();
  for (NICKDBPOS* pos = cls->NickDBQueryFirstNickDB(); pos != nullptr;
       pos = cls->NickDBQueryNextNickDB(pos)) {
    NICKDB* database = pos->pNickDB;
    const HNF store = StoreOf(database);
    if (store != 0 && fn(database, store)) return;
  }
}

// A search key on the tag name alone.
NTKSEARCHKEY NameKey(const char* tagName) noexcept {
  NTKSEARCHKEY key{};
  key.usMode = NTK_MATCH_NAME;
  std::strncpy(key.tag.szName, tagName, NTK_NAME_MAX);
  return key;
}

// The value of the nickname's first tag with that name, or false.
bool FindTagValue(HNICK nick, const char* tagName, NTKTAG* record) noexcept {
  const NTKSEARCHKEY key = NameKey(tagName);
  const HTAG tag = NtkSearchTag(nick, 0, &key);
  return tag != 0 && NtkQueryTagInfo(tag, record) == 0;
}

// Folds only the letters A to Z, so the result does not depend on the locale: "Bob" equals "bob",
// but accented letters must match byte for byte. If one text is shorter, its zero differs from the
// other's character and the loop ends there, before reading past either end. Neither argument may
// be NULL.
bool SameText(const char* a, const char* b) noexcept {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// Replaces an owned text by a copy of text (NULL clears); a copy that
// cannot be made clears it too. The address's own text is a valid argument.
void ReplaceText(MemSmallText* field, const char* text) noexcept {
  // Covers a text that came from this field's own query, which is already in place, and also NULL
  // for an empty field, where there is nothing to clear.
  if (text == field->get()) return;
  if (field->Set(text) != 0) field->Reset();
}

}  // namespace

// ---------------------------------------------------------------------------
// M_QLADDR

QLADDR* M_QLADDR::AddressCreate(const char* nickName, const char* name, const char* userID,
                                const char* node) noexcept {
  // somNew makes an object of whatever class this is called on, so the cast below is valid only if
  // that class descends from QLADDR. The setters return 0 even when a copy fails; such a failure
  // shows up as an empty field in the new address.
  if (!somDescendedFrom(QLADDR::ClassObject())) return nullptr;
  auto* address = static_cast<QLADDR*>(somNew());
  if (address == nullptr) return nullptr;
  if (nickName != nullptr) (void)address->AddressSetNickName(nickName);
  if (name != nullptr) (void)address->AddressSetName(name);
  if (userID != nullptr) (void)address->AddressSetUserID(userID);
  if (node != nullptr) (void)address->AddressSetNode(node);
  return address;
}

// ---------------------------------------------------------------------------
// QLADDR

QLADDR::QLADDR() noexcept = default;

// The tie is just dropped: the database belongs to someone else and is not touched here. The texts
// free themselves as members.
QLADDR::~QLADDR() {
  hNick = 0;
  pNickDB = nullptr;
}

// The handle has a meaning only in the store of pNickDB, so the two belong together. Texts already
// filled from an earlier nickname stay as they are when the tie changes.
ULONG QLADDR::AddressSetNickHandle(ULONG handle) noexcept {
  hNick = handle;
  return 0;
}
ULONG QLADDR::AddressQueryNickHandle() const noexcept { return hNick; }
ULONG QLADDR::AddressSetNickDB(NICKDB* database) noexcept {
  pNickDB = database;
  return 0;
}
NICKDB* QLADDR::AddressQueryNickDB() const noexcept { return pNickDB; }

ULONG QLADDR::AddressSetNickName(const char* nickName) noexcept {
  ReplaceText(&pszNickName, nickName);
  return 0;
}
const char* QLADDR::AddressQueryNickName() noexcept { return ResolveField(&pszNickName, nullptr); }
ULONG QLADDR::AddressSetName(const char* name) noexcept {
  ReplaceText(&pszAddrName, name);
  return 0;
}
const char* QLADDR::AddressQueryName() noexcept { return ResolveField(&pszAddrName, "NAME"); }
ULONG QLADDR::AddressSetUserID(const char* userID) noexcept {
  ReplaceText(&pszUserID, userID);
  return 0;
}
const char* QLADDR::AddressQueryUserID() noexcept { return ResolveField(&pszUserID, "USERID"); }
ULONG QLADDR::AddressSetNode(const char* node) noexcept {
  ReplaceText(&pszNode, node);
  return 0;
}
const char* QLADDR::AddressQueryNode() noexcept { return ResolveField(&pszNode, "NODE"); }
ULONG QLADDR::AddressSetNickDump(const char* dump) noexcept {
  ReplaceText(&pszNickDump, dump);
  return 0;
}
const char* QLADDR::AddressQueryNickDump() const noexcept { return pszNickDump.get(); }

// Fills an empty field once from the tied nickname: its first tag for the
// nickname itself (tagName NULL), else the named tag.
const char* QLADDR::ResolveField(MemSmallText* field, const char* tagName) noexcept {
  // A text that is already there wins over the nickname's tag, so an explicitly set name is not
  // overwritten. A miss is not remembered: the field stays empty and the next query asks the store
  // again.
  if (*field || hNick == 0 || pNickDB == nullptr) return field->get();
  const HNF store = StoreOf(pNickDB);
  if (store == 0) return nullptr;
  const DatabaseBracket bracket(pNickDB);
  // Checked under the lock, because the nickname may have been deleted since the handle was
  // stored.
  if (!NtkIsNickValid(store, hNick)) return nullptr;
  NTKTAG record{};
  bool found = false;
  if (tagName == nullptr) {
    // Asks for one record, the first tag; the count must still be 1 afterwards for the record to
    // be used.
    USHORT count = 1;
    found = NtkQueryNickInfo(hNick, &record, &count) == 0 && count == 1;
  } else {
    found = FindTagValue(hNick, tagName, &record);
  }
  // The record lives on the stack, so its value has to be copied into the field before a pointer
  // can be returned.
  if (found) ReplaceText(field, record.szValue);
  return field->get();
}

char* QLADDR::AddressGetUserReadableString() noexcept {
  // An empty display name counts as missing and the nickname takes its place. Each query may fill
  // its own field but leaves the others alone, so the pointers collected here stay valid until the
  // text is built.
  const char* name = AddressQueryName();
  if (name == nullptr || *name == '\0') name = AddressQueryNickName();
  if (AddressQueryListType() != ADDR_SINGLE) {
    return name != nullptr ? MemStrDupMem(__FILE__, __LINE__, name) : nullptr;
  }
  // An empty nickname would otherwise produce a pair of quotes with nothing between them.
  if (name != nullptr && *name == '\0') name = nullptr;
  const char* user = AddressQueryUserID();
  const char* node = AddressQueryNode();
  if (node != nullptr && *node == '\0') node = nullptr;
  const std::size_t nameLen = name != nullptr ? std::strlen(name) : 0;
  const std::size_t userLen = user != nullptr ? std::strlen(user) : 0;
  const std::size_t nodeLen = node != nullptr ? std::strlen(node) : 0;
  // Exactly the room the form takes: quotes around the name, " <" and ">"
  // around the address after a name, "@" before a node, and the zero.
  std::size_t size = 1;
  // For name Ann, user ann and node hub: 1 for the zero, 3 + 2 for the quoted name, then 3 + (3 +
  // 1) + 3 for the address, 16 in all. The writing below tests the same conditions, and the two
  // must change together. A node without a user id is neither counted nor written.
  if (name != nullptr) size += nameLen + 2;
  if (user != nullptr) {
    size += userLen + (node != nullptr ? nodeLen + 1 : 0) + (name != nullptr ? 3 : 0);
  }
  // The allocator takes a ULONG; a larger size would be cut down by the cast and the copies would
  // run past the block.
  if (size > 0xFFFFFFFFu) return nullptr;
  auto* text = static_cast<char*>(MemAllocMem(__FILE__, __LINE__, static_cast<ULONG>(size)));
  if (text == nullptr) return nullptr;
  char* p = text;
  // Copies without a terminator and moves p on; the zero is written once at the end.
  auto put = [&p](const char* s, std::size_t n) {
    std::memcpy(p, s, n);
    p += n;
  };
  if (name != nullptr) {
    *p++ = '"';
    put(name, nameLen);
    *p++ = '"';
  }
  if (user != nullptr) {
    if (name != nullptr) put(" <", 2);
    put(user, userLen);
    if (node != nullptr) {
      *p++ = '@';
      put(node, nodeLen);
    }
    if (name != nullptr) *p++ = '>';
  }
  *p = '\0';
  return text;
}

ULONG QLADDR::AddressQuerySender() const noexcept { return ulSender; }
ULONG QLADDR::AddressSetSender(ULONG sender) noexcept {
  ulSender = sender;
  return 0;
}

// A tie that no longer leads to a valid nickname makes the address single, not an error.
USHORT QLADDR::AddressQueryListType() noexcept {
  if (hNick == 0 || pNickDB == nullptr) return ADDR_SINGLE;
  const HNF store = StoreOf(pNickDB);
  if (store == 0) return ADDR_SINGLE;
  const DatabaseBracket bracket(pNickDB);
  if (!NtkIsNickValid(store, hNick)) return ADDR_SINGLE;
  NTKTAG record{};
  // The extended tag is tested first, so a nickname that carries both tags counts as an extended
  // list.
  if (FindTagValue(hNick, "X-LIST", &record)) return ADDR_EXTLIST;
  if (FindTagValue(hNick, "LIST", &record)) return ADDR_DISTLIST;
  return ADDR_SINGLE;
}

// Not a pure comparison: the queries can fill empty fields of both addresses from their nicknames.
BOOL QLADDR::AddressIsSameAddress(QLADDR* other) noexcept {
  if (other == nullptr) return FALSE;
  const char* user = AddressQueryUserID();
  const char* otherUser = other->AddressQueryUserID();
  if (user == nullptr || otherUser == nullptr || !SameText(user, otherUser)) return FALSE;
  const char* node = AddressQueryNode();
  const char* otherNode = other->AddressQueryNode();
  // At least one pointer is NULL here, so they are equal only if both are: ann without a node
  // differs from ann at hub.
  if (node == nullptr || otherNode == nullptr) return node == otherNode ? TRUE : FALSE;
  return SameText(node, otherNode) ? TRUE : FALSE;
}

BOOL QLADDR::AddressFindFromNickName() noexcept {
  // An existing tie is accepted as it is; whether its nickname still exists is not asked here.
  if (hNick != 0 && pNickDB != nullptr) return TRUE;
  const char* nick = AddressQueryNickName();
  if (nick == nullptr) return FALSE;
  ForEachNickDB([&](NICKDB* database, HNF store) {
    const DatabaseBracket bracket(database);
    const HNICK found = NtkSearchNick(store, nick);
    if (found == 0) return false;
    hNick = found;
    pNickDB = database;
    NTKTAG record{};
    // Read as a decimal number: "12" gives 12, text without leading digits gives 0, and the cast
    // keeps the low 16 bits, so "65537" gives 1. Without the tag the type set earlier stays.
    if (FindTagValue(found, "TYPE", &record)) {
      usType = static_cast<USHORT>(std::strtoul(record.szValue, nullptr, 10));
    }
    return true;
  });
  if (hNick == 0 || pNickDB == nullptr) {
    // This frees the text that nick points to, so a caller that still needs the word must hold its
    // own copy, as ExpandInto does.
    pszNickName.Reset();
    return FALSE;
  }
  return TRUE;
}

BOOL QLADDR::AddressFindFromAddress() noexcept {
  if (hNick != 0 && pNickDB != nullptr) return TRUE;
  const char* user = AddressQueryUserID();
  const char* node = AddressQueryNode();
  if (user == nullptr) user = "";
  if (node == nullptr) node = "";
  // A value longer than a tag can hold matches no tag.
  if (std::strlen(user) > NTK_VALUE_MAX || std::strlen(node) > NTK_VALUE_MAX) return FALSE;
  // The length test above is what permits the unbounded strcpy calls that fill these keys.
  NTKSEARCHKEY keys[2] = {};
  keys[0].usMode = NTK_MATCH_VALUE;
  std::strcpy(keys[0].tag.szName, "USERID");
  std::strcpy(keys[0].tag.szValue, user);
  keys[1].usMode = NTK_MATCH_VALUE;
  std::strcpy(keys[1].tag.szName, "NODE");
  std::strcpy(keys[1].tag.szValue, node);
  BOOL found = FALSE;
  ForEachNickDB([&](NICKDB* database, HNF store) {
    const DatabaseBracket bracket(database);
    const HNICK nick = NtkSearchNickWithTags(store, 0, keys, 2);
    if (nick == 0) return false;
    NTKTAG first{};
    USHORT count = 1;
    // The nickname found replaces one set earlier; if its first tag cannot be read, the old text
    // stays and the address is tied all the same. Unlike the search by nickname, this one leaves
    // usType alone.
    if (NtkQueryNickInfo(nick, &first, &count) == 0 && count == 1) {
      ReplaceText(&pszNickName, first.szValue);
    }
    pNickDB = database;
    hNick = nick;
    found = TRUE;
    return true;
  });
  return found;
}

// The lists already expanded in one expansion, so that a list that holds
// itself, directly or through others, is expanded once.
struct QLADDR::Expansion {
  // Database and handle together form the key, since a handle identifies a nickname only within
  // its own store. One set serves the whole recursion: if A holds B and C and both hold D, the
  // members of D are added once.
  std::set<std::pair<const void*, ULONG>> seen;
};

// The result reports only a missing target. Members that cannot be created or appended are left
// out and the call still returns 0.
ULONG QLADDR::AddressExpandDistList(LIST* target, BOOL bExtended) noexcept {
  if (target == nullptr) return 1;
  Expansion expansion;
  ExpandInto(target, bExtended, &expansion, 0);
  return 0;
}

// Works on this address at the given depth, 0 for the one the caller asked about. Target owns an
// item once ListAppendItem returns 0; until then it has to be freed here.
void QLADDR::ExpandInto(LIST* target, BOOL bExtended, Expansion* expansion, ULONG depth) noexcept {
  const USHORT type = AddressQueryListType();
  auto appendCopy = [&] {
    QLANY* copy = ObjMemoryCopy(TRUE, nullptr);
    if (copy != nullptr && target->ListAppendItem(static_cast<LISTITEM*>(copy)) != 0) {
      copy->somFree();
    }
  };
  // An extended list that is not to be opened goes in as one entry, just like a single address.
  if (type == ADDR_SINGLE || (type == ADDR_EXTLIST && !bExtended)) {
    appendCopy();
    return;
  }
  // The member words, taken out under the lock; they are resolved after it,
  // since that walks every database again.
  std::vector<std::string> words;
  {
    // The lock was released after the list type was read, so store and handle are checked again;
    // if the nickname has gone meanwhile, the address is added as a plain one.
    const HNF store = StoreOf(pNickDB);
    const DatabaseBracket bracket(pNickDB);
    if (store == 0 || !NtkIsNickValid(store, hNick)) {
      appendCopy();
      return;
    }
    // The insertion allocates, and an exception leaving this noexcept method would end the
    // process. On failure the list is left out.
    try {
      if (!expansion->seen.insert({pNickDB, hNick}).second) return;
    } catch (...) {
      return;
    }
    // With a limit of 16, lists at depths 0 to 15 are expanded and one at depth 16 is not.
    if (depth >= ADDR_EXPAND_DEPTH_MAX) {
      QL_LOG(4,
             "AddressExpandDistList: distribution list '%s' nested deeper than %u lists, left out",
             pszNickName ? pszNickName.get() : "(null)", static_cast<unsigned>(depth));
      return;
    }
    const NTKSEARCHKEY key = NameKey(type == ADDR_EXTLIST ? "X-LIST" : "LIST");
    // A nickname may carry several tags of this name; passing the last one found continues the
    // search after it.
    for (HTAG tag = NtkSearchTag(hNick, 0, &key); tag != 0; tag = NtkSearchTag(hNick, tag, &key)) {
      NTKTAG record{};
      if (NtkQueryTagInfo(tag, &record) != 0) continue;
      const char* p = record.szValue;
      // If memory runs out, the search for tags ends and the words collected so far are still
      // used.
      try {
        while (*p != '\0') {
          while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
          const char* start = p;
          while (*p != '\0' && *p != ' ' && !(*p >= '\t' && *p <= '\r')) ++p;
          // Blanks at the end of the value leave start equal to p, which must not become an empty
          // member. The value "ann  bob@hub" gives the two words ann and bob@hub.
          if (p > start) words.emplace_back(start, p);
        }
      } catch (...) {
        break;
      }
    }
  }
  // Members are made by the class of this object, so expanding an address of a subclass yields
  // members of that subclass.
  M_QLADDR* cls = static_cast<M_QLADDR*>(somGetClass());
  for (const std::string& word : words) {
    QLADDR* member = cls->AddressCreate(word.c_str(), nullptr, nullptr, nullptr);
    if (member == nullptr) continue;
    if (!member->AddressFindFromNickName()) {
      // The failed search has cleared the nickname, so the word is now read as an address: bob@hub
      // is split at the first "@" into user id bob and node hub.
      const std::size_t at = word.find('@');
      if (at != std::string::npos) {
        (void)member->AddressSetUserID(word.substr(0, at).c_str());
        (void)member->AddressSetNode(word.c_str() + at + 1);
      } else {
        (void)member->AddressSetUserID(word.c_str());
      }
    }
    const USHORT memberType = member->AddressQueryListType();
    if (memberType == ADDR_DISTLIST || (memberType == ADDR_EXTLIST && bExtended)) {
      // The member served only to reach its list; the recursion appends other objects, so it is
      // freed afterwards.
      member->ExpandInto(target, bExtended, expansion, depth + 1);
      member->somFree();
    } else if (target->ListAppendItem(member) != 0) {
      // A single member goes into target itself, without a copy, and is freed only if target
      // refused it.
      member->somFree();
    }
  }
}

ULONG QLADDR::AddressConvertHandle() noexcept { return 0; }
USHORT QLADDR::AddressQueryType() const noexcept { return usType; }
ULONG QLADDR::AddressSetType(USHORT type) noexcept {
  usType = type;
  return 0;
}

QLANY* QLADDR::ObjMemoryCopy(BOOL deep, QLANY* target) noexcept {
  QLANY* result = QLOBJ::ObjMemoryCopy(deep, target);
  // Skips the field copy when the result is this very object or a target that is not an address;
  // such a target gets just the inherited part. Below, the fields are read directly because the
  // queries could start a store lookup.
  if (result == nullptr || result == this || !result->somIsA(QLADDR::ClassObject())) return result;
  auto* copy = static_cast<QLADDR*>(result);
  (void)copy->AddressSetNickHandle(hNick);
  (void)copy->AddressSetNickDB(pNickDB);
  (void)copy->AddressSetNickName(pszNickName.get());
  (void)copy->AddressSetName(pszAddrName.get());
  (void)copy->AddressSetUserID(pszUserID.get());
  (void)copy->AddressSetNode(pszNode.get());
  (void)copy->AddressSetNickDump(pszNickDump.get());
  (void)copy->AddressSetSender(ulSender);
  (void)copy->AddressSetType(usType);
  return copy;
}

USHORT QLADDR::ObjQueryObjType() const noexcept { return OBJTYPE_QLADDR; }

// The order of the fields is the format: five texts, sender, type, exactly as ObjReadFromPipe
// takes them. Any other mode than 0 ends after the inherited part.
ULONG QLADDR::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  ULONG rc = QLOBJ::ObjWriteToPipe(pipe, ulMode);
  if (rc != 0 || ulMode != 0) return rc;
  ULONG done = 0;
  for (const MemSmallText* text :
       {&pszNickName, &pszAddrName, &pszUserID, &pszNode, &pszNickDump}) {
    if ((rc = PipeFormWriteLString(pipe, text->get())) != 0) return rc;
  }
  if ((rc = PipeFormWriteULONG(pipe, ulSender, &done)) != 0) return rc;
  return PipeFormWriteUSHORT(pipe, usType, &done);
}

// The mode found in the pipe decides whether fields follow. It is read into a local first, so
// pulMode may be NULL. An error part way through leaves the fields read before it already
// replaced.
ULONG QLADDR::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  ULONG mode = 0;
  ULONG rc = QLOBJ::ObjReadFromPipe(pipe, &mode);
  if (pulMode != nullptr) *pulMode = mode;
  if (rc != 0 || mode != 0) return rc;
  ULONG done = 0;
  for (MemSmallText* text : {&pszNickName, &pszAddrName, &pszUserID, &pszNode, &pszNickDump}) {
    if ((rc = PipeFormReadText(pipe, text)) != 0) return rc;
  }
  if ((rc = PipeFormReadULONG(pipe, &ulSender, &done)) != 0) return rc;
  return PipeFormReadUSHORT(pipe, &usType, &done);
}

void QLADDR::somDumpSelf(LONG level) noexcept {
  ObjModelDumpLine(level, "{ QLADDR: %p\n", static_cast<void*>(this));
  QLOBJ::somDumpSelf(level + 1);
  ObjModelDumpLine(level, "}\n");
}

void QLADDR::somDumpSelfInt(LONG level) noexcept {
  QLOBJ::somDumpSelfInt(level);
  // Printing NULL through %s is undefined, hence the substitute. The dump reads the fields
  // directly, so it shows the present state and triggers no lookup.
  auto shown = [](const MemSmallText& text) { return text ? text.get() : "(null)"; };
  ObjModelDumpLine(level, "//--- QLADDR instance data:\n");
  ObjModelDumpLine(level, "Type:     %d\n", static_cast<int>(usType));
  ObjModelDumpLine(level, "NickName: %s\n", shown(pszNickName));
  ObjModelDumpLine(level, "Name:     %s\n", shown(pszAddrName));
  ObjModelDumpLine(level, "UserID:   %s\n", shown(pszUserID));
  ObjModelDumpLine(level, "Node:     %s\n", shown(pszNode));
  ObjModelDumpLine(level, "NickDump: %s\n", shown(pszNickDump));
}
