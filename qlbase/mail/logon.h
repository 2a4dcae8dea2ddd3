// QLBASE - base library of the Quillon mail system.
//
// LOGON carries the data of a logon: name, user ID, password and a flag
// word that this library carries without interpreting it.
//
// No locks, like every mail object.
#ifndef QLBASE_MAIL_LOGON_H_
#define QLBASE_MAIL_LOGON_H_

#include "qlbase/mail/qlobj.h"

class LOGON;

class QLBASE_EXPORT M_LOGON : public M_QLANY {
 public:
  using M_QLANY::M_QLANY;

  // A new logon of the class this is called on, initialised with
  // LogonInitialize; NULL if it could not be made.
  virtual LOGON* LogonCreate(const char* name, const char* userID, const char* password,
                             ULONG flags) noexcept;
};

class QLBASE_EXPORT LOGON : public QLOBJ {
  QL_CLASS(LOGON, M_LOGON)

  // The four setters in order; returns the object.
  virtual LOGON* LogonInitialize(const char* name, const char* userID, const char* password,
                                 ULONG flags) noexcept;
  // Each keeps a copy (NULL stays NULL) and returns the stored pointer.
  virtual const char* LogonSetName(const char* name) noexcept;
  virtual const char* LogonQueryName() const noexcept;
  virtual const char* LogonSetID(const char* userID) noexcept;
  virtual const char* LogonQueryID() const noexcept;
  virtual const char* LogonSetPassWord(const char* password) noexcept;
  virtual const char* LogonQueryPassWord() const noexcept;
  // Returns the value given.
  virtual ULONG LogonSetFlags(ULONG flags) noexcept;
  virtual ULONG LogonQueryFlags() const noexcept;

  USHORT ObjQueryObjType() const noexcept override;
  // The QLOBJ part, then name, user ID, password and flags, for every mode.
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;

 protected:
  LOGON() noexcept;
  ~LOGON() override;

 private:
  MemPtr<char> pszUserName;  // owned; NULL if none
  MemPtr<char> pszUserID;    // owned; NULL if none
  MemPtr<char> pszPassWord;  // owned; NULL if none
  ULONG flLogon = 0;         // not interpreted here
};

QL_DECLARE_NEWCLASS(LOGON);

#endif  // QLBASE_MAIL_LOGON_H_
