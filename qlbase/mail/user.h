// QLBASE - base library of the Quillon mail system.
//
// USER describes a user of the mail system by name, user ID and password
// and travels through pipes like every mail object. The password is kept
// and carried as given: protecting it on the way is the transport's task.
//
// No locks, like every mail object.
#ifndef QLBASE_MAIL_USER_H_
#define QLBASE_MAIL_USER_H_

#include "qlbase/mail/qlobj.h"

class USER;

class QLBASE_EXPORT M_USER : public M_QLANY {
 public:
  using M_QLANY::M_QLANY;

  // A new user of the class this is called on, initialised with
  // UserInitialize; NULL if it could not be made.
  virtual USER* UserCreate(const char* name, const char* userID, const char* password) noexcept;
};

class QLBASE_EXPORT USER : public QLOBJ {
  QL_CLASS(USER, M_USER)

  // The three setters in order; returns the object.
  virtual USER* UserInitialize(const char* name, const char* userID, const char* password) noexcept;
  // Each keeps a copy (NULL stays NULL) and returns the stored pointer.
  virtual const char* UserSetName(const char* name) noexcept;
  virtual const char* UserQueryName() const noexcept;
  virtual const char* UserSetID(const char* userID) noexcept;
  virtual const char* UserQueryID() const noexcept;
  virtual const char* UserSetPassWord(const char* password) noexcept;
  virtual const char* UserQueryPassWord() const noexcept;

  USHORT ObjQueryObjType() const noexcept override;
  // The QLOBJ part, then name, user ID and password, for every mode.
  [[nodiscard]] ULONG ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept override;
  [[nodiscard]] ULONG ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept override;

 protected:
  USER() noexcept;
  ~USER() override;

 private:
  MemPtr<char> pszUserName;  // owned; NULL if none
  MemPtr<char> pszUserID;    // owned; NULL if none
  MemPtr<char> pszPassWord;  // owned; NULL if none
};

QL_DECLARE_NEWCLASS(USER);

// Shared by the user and logon classes: a private copy of text (NULL stays
// NULL) replaces *field; returns the stored pointer (NULL also when memory
// ran out, with a severity-5 line naming the operation).
QLBASE_EXPORT const char* UserReplaceText(MemPtr<char>* field, const char* text,
                                          const char* operation) noexcept;
// The three texts of a user or logon as they travel: LStrings in order,
// stopping at the first failure.
[[nodiscard]] QLBASE_EXPORT ULONG UserWriteTexts(PIPE* pipe, const MemPtr<char>* name,
                                                 const MemPtr<char>* userID,
                                                 const MemPtr<char>* password) noexcept;
[[nodiscard]] QLBASE_EXPORT ULONG UserReadTexts(PIPE* pipe, MemPtr<char>* name,
                                                MemPtr<char>* userID,
                                                MemPtr<char>* password) noexcept;

#endif  // QLBASE_MAIL_USER_H_
