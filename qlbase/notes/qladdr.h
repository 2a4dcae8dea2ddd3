// QLBASE - base library of the Quillon mail system.
//
// QLADDR is one address of a note: a display name, a user id and a node (the
// parts before and after the "@"), optionally tied to a nickname of a
// nickname database. An address tied to a nickname fills its nickname, name,
// user id and node from the nickname's tags the first time each is asked for
// and keeps what it found, so a note can carry just a nickname and still show
// and send a full address. A nickname may stand for a distribution list
// (a "LIST" tag, or an "X-LIST" tag for an extended one) whose member words
// expand into plain addresses.
//
// Texts are the address's own copies; queries return them, valid until they
// change. The database is referenced, never owned: an address whose
// nickname has gone behaves as a plain one. Lookups walk the databases of
// the nickname database class in their order. Nothing here logs or fails
// loudly: a lookup that finds nothing answers FALSE.
//
// No locks of its own; store accesses are bracketed by the database's lock.
#ifndef QLBASE_NOTES_QLADDR_H_
#define QLBASE_NOTES_QLADDR_H_

#include "qlbase/core/memsmalltext.h"
#include "qlbase/mail/qlobj.h"

class LIST;
class NICKDB;
class QLADDR;

// The list type of an address (AddressQueryListType).
inline constexpr USHORT ADDR_SINGLE = 0;    // a single address
inline constexpr USHORT ADDR_DISTLIST = 1;  // a distribution list ("LIST")
inline constexpr USHORT ADDR_EXTLIST = 2;   // an extended distribution list ("X-LIST")

// How deeply distribution lists may nest inside each other when they are
// expanded; a list below this depth is left out.
inline constexpr ULONG ADDR_EXPAND_DEPTH_MAX = 16;

class QLBASE_EXPORT M_QLADDR : public M_QLANY {
 public:
  using M_QLANY::M_QLANY;

  // A new address of the class this is called on with copies of the values
  // given (NULL leaves a field empty); NULL if it could not be made.
  virtual QLADDR* AddressCreate(const char* nickName, const char* name, const char* userID,
                                const char* node) noexcept;
};

class QLBASE_EXPORT QLADDR : public QLOBJ {
  QL_CLASS(QLADDR, M_QLADDR)

  // The setters of texts keep a copy (NULL clears); all setters return 0.
  virtual ULONG AddressSetNickHandle(ULONG handle) noexcept;
  virtual ULONG AddressQueryNickHandle() const noexcept;
  virtual ULONG AddressSetNickDB(NICKDB* database) noexcept;
  virtual NICKDB* AddressQueryNickDB() const noexcept;
  virtual ULONG AddressSetNickName(const char* nickName) noexcept;
  // The nickname's first tag when the field is empty and the address is tied.
  virtual const char* AddressQueryNickName() noexcept;
  virtual ULONG AddressSetName(const char* name) noexcept;
  // The "NAME" tag when the field is empty and the address is tied.
  virtual const char* AddressQueryName() noexcept;
  virtual ULONG AddressSetUserID(const char* userID) noexcept;
  // The "USERID" tag when the field is empty and the address is tied.
  virtual const char* AddressQueryUserID() noexcept;
  virtual ULONG AddressSetNode(const char* node) noexcept;
  // The "NODE" tag when the field is empty and the address is tied.
  virtual const char* AddressQueryNode() noexcept;
  virtual ULONG AddressSetNickDump(const char* dump) noexcept;
  virtual const char* AddressQueryNickDump() const noexcept;
  // A new Mem text the caller frees: "name" <user@node>, user@node, "name",
  // or the name alone for a list; NULL if memory ran out.
  virtual char* AddressGetUserReadableString() noexcept;
  virtual ULONG AddressQuerySender() const noexcept;
  virtual ULONG AddressSetSender(ULONG sender) noexcept;
  // ADDR_SINGLE, ADDR_DISTLIST or ADDR_EXTLIST; asks the store every time.
  virtual USHORT AddressQueryListType() noexcept;
  // User ids equal regardless of case, and nodes too (both absent counts as
  // equal). Addresses without a user id are never the same.
  virtual BOOL AddressIsSameAddress(QLADDR* other) noexcept;
  // Ties the address to the first database that knows its nickname; the
  // nickname is cleared when none does.
  virtual BOOL AddressFindFromNickName() noexcept;
  // Ties the address to the first nickname with its user id and node. A user
  // id or node too long for a tag value finds nothing.
  virtual BOOL AddressFindFromAddress() noexcept;
  // Appends a copy of a single address to target, or the members of a list,
  // lists among them expanded in turn (extended ones only with bExtended).
  // Each list is expanded once per call and no deeper than
  // ADDR_EXPAND_DEPTH_MAX. 0; 1 for a NULL target.
  virtual ULONG AddressExpandDistList(LIST* target, BOOL bExtended) noexcept;
  virtual ULONG AddressConvertHandle() noexcept;
  virtual USHORT AddressQueryType() const noexcept;
  virtual ULONG AddressSetType(USHORT type) noexcept;

  // A copy shares the nickname handle and database; no lookup takes place.
  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  // With ulMode 0 the five texts, the sender and the type follow the mail
  // object part; the nickname handle and database stay in this process.
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;
  void somDumpSelf(LONG level) noexcept override;
  void somDumpSelfInt(LONG level) noexcept override;

 protected:
  QLADDR() noexcept;
  ~QLADDR() override;

 private:
  struct Expansion;
  void ExpandInto(LIST* target, BOOL bExtended, Expansion* expansion, ULONG depth) noexcept;
  const char* ResolveField(MemSmallText* field, const char* tagName) noexcept;

  ULONG hNick = 0;            // nickname handle in pNickDB's store; 0: none
  NICKDB* pNickDB = nullptr;  // not owned
  MemSmallText pszNickName;   // owned; NULL if none
  MemSmallText pszAddrName;   // owned; the display name
  MemSmallText pszUserID;     // owned
  MemSmallText pszNode;       // owned
  MemSmallText pszNickDump;   // owned; a nickname dump carried along
  ULONG ulSender = 0;         // the client's mark
  USHORT usType = 0;          // address type, from the nickname's "TYPE" tag
};

QL_DECLARE_NEWCLASS(QLADDR);

#endif  // QLBASE_NOTES_QLADDR_H_
