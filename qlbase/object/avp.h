// QLBASE - base library of the Quillon mail system.
//
// AVP is the name-only attribute-value pair, the base of AVPSTR (a text
// value) and AVPULONG (a number). Pairs are list items kept in an AVPLIST,
// which finds them by name; sessions get their parameters and profiles their
// entries this way. A pair keeps its own copy of every text: the setters copy
// and free, and the queries return the pair's own text, valid until it is
// changed or the pair is destroyed.
//
// One thread at a time; no locks.
#ifndef QLBASE_OBJECT_AVP_H_
#define QLBASE_OBJECT_AVP_H_

#include "qlbase/core/memsmalltext.h"
#include "qlbase/object/listitem.h"

class AVP;

class QLBASE_EXPORT M_AVP : public M_QLANY {
 public:
  using M_QLANY::M_QLANY;

  // A new pair of the class this is called on, named name (NULL stays
  // NULL); NULL with a severity-5 line if it or its name could not be made.
  virtual AVP* AvpCreate(const char* name) noexcept;
};

class QLBASE_EXPORT AVP : public LISTITEM {
  QL_CLASS(AVP, M_AVP)

  // Replaces the name with a copy of name; returns the pair itself. If the
  // copy cannot be made the old name stays (with a severity-5 line).
  virtual AVP* AvpInitialize(const char* name) noexcept;
  virtual const char* AvpQueryAttr() const noexcept;
  // As AvpInitialize; 0, or ERROR_NOT_ENOUGH_MEMORY with the old name kept.
  virtual ULONG AvpSetAttr(const char* name) noexcept;

  // The name is copied too; NULL if that copy could not be made.
  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;
  void somDumpSelf(LONG level) noexcept override;
  void somDumpSelfInt(LONG level) noexcept override;

 protected:
  AVP() noexcept;
  ~AVP() override;

  // Replaces *text with a copy of value (NULL stays NULL); value may be
  // *text itself. 0, or ERROR_NOT_ENOUGH_MEMORY (logged under the caller's
  // name) with *text unchanged.
  static ULONG AvpReplaceText(MemSmallText* text, const char* value, const char* caller) noexcept;

 private:
  MemSmallText pszAttr;  // owned text or NULL: the attribute name
};

QL_DECLARE_NEWCLASS(AVP);

#endif  // QLBASE_OBJECT_AVP_H_
