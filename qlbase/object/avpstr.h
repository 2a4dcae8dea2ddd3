// QLBASE - base library of the Quillon mail system.
//
// AVPSTR is the attribute-value pair with a text value: session parameters
// and profile entries. The pair keeps its own copies of name and value;
// queries return them, valid until they are changed or the pair is
// destroyed.
//
// One thread at a time; no locks.
#ifndef QLBASE_OBJECT_AVPSTR_H_
#define QLBASE_OBJECT_AVPSTR_H_

#include "qlbase/object/avp.h"

class AVPSTR;

class QLBASE_EXPORT M_AVPSTR : public M_AVP {
 public:
  using M_AVP::M_AVP;

  // A new pair of the class this is called on with copies of name and value
  // (NULL stays NULL); NULL with a severity-5 line if it or a copy could not
  // be made.
  virtual AVPSTR* AvpStrCreate(const char* name, const char* value) noexcept;
};

class QLBASE_EXPORT AVPSTR : public AVP {
  QL_CLASS(AVPSTR, M_AVPSTR)

  // Sets name and value; returns the pair itself. A copy that cannot be made
  // leaves the old text (with a severity-5 line).
  virtual AVPSTR* AvpStrInitialize(const char* name, const char* value) noexcept;
  virtual const char* AvpStrQueryValue() const noexcept;
  // The pair's own value is a valid argument. 0, or ERROR_NOT_ENOUGH_MEMORY
  // with the old value kept.
  virtual ULONG AvpStrSetValue(const char* value) noexcept;

  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;
  void somDumpSelf(LONG level) noexcept override;
  void somDumpSelfInt(LONG level) noexcept override;

 protected:
  AVPSTR() noexcept;
  ~AVPSTR() override;

 private:
  MemSmallText pszValue;  // owned text or NULL: the value
};

QL_DECLARE_NEWCLASS(AVPSTR);

#endif  // QLBASE_OBJECT_AVPSTR_H_
