// QLBASE - base library of the Quillon mail system.
#include "qlbase/mail/user.h"

#include "qlbase/core/log.h"
#include "qlbase/objmodel/binding.h"
#include "qlbase/pipe/pipe.h"
#include "qlbase/pipe/pipebuf.h"

// Keeps three owned texts on top of the QLOBJ state and carries them over a pipe. The setters all
// go through one replace helper, and both pipe directions run the base form first and then the
// shared text helpers. Writer and reader must keep the same order of texts, since nothing here
// tags them.
QL_DEFINE_CLASS(USER, QLOBJ, M_USER, 1, 0)
QL_BIND_CLASS(USER);

const char* UserReplaceText(MemPtr<char>* field, const char* text, const char* operation) noexcept {
  char* copy = nullptr;
  // The copy is made before the field lets go of its old text, so text may point into that old
  // text. If the copy fails, the field still ends up NULL and the old text is gone.
  if (text != nullptr && (copy = MemStrDupMem(__FILE__, __LINE__, text)) == nullptr) {
    QL_LOG(5, "%s: not enough memory", operation);
  }
  field->reset(copy);
  return field->get();
}

ULONG UserWriteTexts(PIPE* pipe, const MemPtr<char>* name, const MemPtr<char>* userID,
                     const MemPtr<char>* password) noexcept {
  for (const MemPtr<char>* text : {name, userID, password}) {
    if (const ULONG rc = PipeFormWriteLString(pipe, text->get()); rc != 0) return rc;
  }
  return 0;
}

ULONG UserReadTexts(PIPE* pipe, MemPtr<char>* name, MemPtr<char>* userID,
                    MemPtr<char>* password) noexcept {
  for (MemPtr<char>* field : {name, userID, password}) {
    // The field gives up its text for the read, then takes back whatever pointer the read leaves,
    // before rc is tested. If the second text fails, the first keeps its new value and the third
    // is untouched.
    char* text = field->release();
    const ULONG rc = PipeFormReadLString(pipe, &text);
    field->reset(text);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// M_USER

USER* M_USER::UserCreate(const char* name, const char* userID, const char* password) noexcept {
  // The class check must precede the cast, as somNew builds whatever class this object stands for.
  USER* user = somDescendedFrom(USER::ClassObject()) ? static_cast<USER*>(somNew()) : nullptr;
  if (user == nullptr) {
    QL_LOG(5, "UserCreate: could not create object");
    return nullptr;
  }
  return user->UserInitialize(name, userID, password);
}

// ---------------------------------------------------------------------------
// USER

USER::USER() noexcept = default;
USER::~USER() = default;

USER* USER::UserInitialize(const char* name, const char* userID, const char* password) noexcept {
  (void)UserSetName(name);
  (void)UserSetID(userID);
  (void)UserSetPassWord(password);
  // Setter results are dropped, so a text may be NULL after a failed copy.
  return this;
}

const char* USER::UserSetName(const char* name) noexcept {
  return UserReplaceText(&pszUserName, name, "UserSetName");
}
const char* USER::UserQueryName() const noexcept { return pszUserName.get(); }
const char* USER::UserSetID(const char* userID) noexcept {
  return UserReplaceText(&pszUserID, userID, "UserSetID");
}
const char* USER::UserQueryID() const noexcept { return pszUserID.get(); }
const char* USER::UserSetPassWord(const char* password) noexcept {
  return UserReplaceText(&pszPassWord, password, "UserSetPassWord");
}
const char* USER::UserQueryPassWord() const noexcept { return pszPassWord.get(); }

USHORT USER::ObjQueryObjType() const noexcept { return OBJTYPE_USER; }

ULONG USER::ObjWriteToPipe(PIPE* pipe, ULONG ulMode) noexcept {
  const ULONG rc = QLOBJ::ObjWriteToPipe(pipe, ulMode);
  return rc != 0 ? rc : UserWriteTexts(pipe, &pszUserName, &pszUserID, &pszPassWord);
}

ULONG USER::ObjReadFromPipe(PIPE* pipe, ULONG* pulMode) noexcept {
  const ULONG rc = QLOBJ::ObjReadFromPipe(pipe, pulMode);
  return rc != 0 ? rc : UserReadTexts(pipe, &pszUserName, &pszUserID, &pszPassWord);
}
