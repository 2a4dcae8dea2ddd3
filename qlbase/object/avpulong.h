// QLBASE - base library of the Quillon mail system.
//
// AVPULONG is the attribute-value pair with an unsigned 32-bit value. It
// keeps its own copy of the name.
//
// One thread at a time; no locks.
#ifndef QLBASE_OBJECT_AVPULONG_H_
#define QLBASE_OBJECT_AVPULONG_H_

#include "qlbase/object/avp.h"

class AVPULONG;

class QLBASE_EXPORT M_AVPULONG : public M_AVP {
 public:
  using M_AVP::M_AVP;

  // A new pair of the class this is called on; NULL with a severity-5 line
  // if it or the copy of its name could not be made.
  virtual AVPULONG* AvpUlongCreate(const char* name, ULONG value) noexcept;
};

class QLBASE_EXPORT AVPULONG : public AVP {
  QL_CLASS(AVPULONG, M_AVPULONG)

  // Returns the pair itself.
  virtual AVPULONG* AvpUlongInitialize(const char* name, ULONG value) noexcept;
  virtual ULONG AvpUlongQueryValue() const noexcept;
  // Always 0.
  virtual ULONG AvpUlongSetValue(ULONG value) noexcept;

  QLANY* ObjMemoryCopy(BOOL deep, QLANY* target) noexcept override;
  USHORT ObjQueryObjType() const noexcept override;
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;
  void somDumpSelf(LONG level) noexcept override;
  void somDumpSelfInt(LONG level) noexcept override;

 protected:
  AVPULONG() noexcept;
  ~AVPULONG() override;

 private:
  ULONG ulValue = 0;  // the value
};

QL_DECLARE_NEWCLASS(AVPULONG);

#endif  // QLBASE_OBJECT_AVPULONG_H_
