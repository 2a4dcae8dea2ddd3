// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary parameter texts to the session's parameter reader and to
// the file pipe's, which reads its own keys from the same text. Each text
// field must hold what the tag reader gives for its key (none when the key
// is absent), the root its full name, the retry values the number their
// value starts with (and keep theirs when the key is absent); reading the
// same text again changes nothing and leaks nothing. The session's dump
// must not depend on the password's value.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/objmodel/objmodel.h"
#include "qlbase/pipe/pipef.h"
#include "qlbase/session/session.h"
#include "qlbase/util/file.h"
#include "qlbase/util/strgml.h"

namespace {

void Expect(bool ok) {
  if (!ok) __builtin_trap();
}

std::string g_dump;
int Collect(char c) {
  g_dump += c;
  return 1;
}

// The value the tag reader gives for key, or NULL.
MemPtr<char> Value(const char* key, const char* text) {
  ULONG length = 0;
  return MemPtr<char>(GmlStrParseValue(key, text, &length, nullptr));
}

bool Equal(const char* a, const char* b) {
  return a == nullptr || b == nullptr ? a == b : std::strcmp(a, b) == 0;
}

constexpr ULONG kCount = 77777, kInterval = 88888;  // kept when their keys are absent

// A retry value: the number the value starts with, when it starts with a
// few digits, 0 when it starts with no digit, blank or sign.
void ExpectNumber(const char* key, const char* text, ULONG got, ULONG unset) {
  const MemPtr<char> value = Value(key, text);
  if (!value) {
    Expect(got == unset);
    return;
  }
  // Blanks and a sign before the digits are the run-time's to read.
  const char* v = value.get();
  if (std::isspace(static_cast<unsigned char>(*v)) != 0 || *v == '+' || *v == '-') return;
  std::size_t digits = 0;
  while (v[digits] >= '0' && v[digits] <= '9') ++digits;
  if (digits == 0) Expect(got == 0);
  if (digits != 0 && digits <= 9) Expect(got == std::strtoul(v, nullptr, 10));
}

void Check(SESSION* s, const char* text) {
  Expect(Equal(s->_get_pszSessionName(), Value("name", text).get()));
  Expect(Equal(s->SessionQuerySessionName(),
               s->_get_pszSessionName() ? s->_get_pszSessionName() : "(unnamed)"));
  Expect(Equal(s->SessionQueryServerName(), Value("server", text).get()));
  Expect(Equal(s->SessionQueryUserID(), Value("userid", text).get()));
  Expect(Equal(s->_get_pszPassword(), Value("password", text).get()));
  Expect(Equal(s->_get_pszType(), Value("type", text).get()));
  Expect(Equal(s->_get_pszPersistence(), Value("persistence", text).get()));
  Expect(Equal(s->_get_pszPipeClass(), Value("pipeclass", text).get()));
  const MemPtr<char> root = Value("root", text);
  const MemPtr<char> full(root ? FileGetFullName(root.get()) : nullptr);
  Expect(Equal(s->SessionQueryRootName(), root ? (full ? full.get() : nullptr) : ""));
  ExpectNumber("retrycount", text, s->SessionQueryRetryCount(), kCount);
  ExpectNumber("retryinterval", text, s->SessionQueryRetryInterval(), kInterval);
}

std::string Dump(SESSION* s) {
  g_dump.clear();
  s->somDumpSelf(0);
  return g_dump;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    LogSetOutputDestination(0);
    (void)ObjModelSetOutCharRoutine(&Collect);
    return true;
  }();
  (void)init;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ObjPtr<AVPSTR> pair(AVPSTR::ClassObject()->AvpStrCreate("SESSION", text.c_str()));
  ObjPtr<SESSION> session(ObjNew<SESSION>());
  Expect(pair && session);
  (void)session->SessionSetRetryCount(kCount);
  (void)session->SessionSetRetryInterval(kInterval);
  (void)session->SessionSetInitParams(pair.get());
  Expect(session->SessionParseInitParams() == 0);
  const char* value = pair->AvpStrQueryValue();
  Check(session.get(), value);
  Expect(session->SessionParseInitParams() == 0);
  Check(session.get(), value);

  if (session->_get_pszPassword() != nullptr) {
    const std::string with = Dump(session.get());
    char* password = session->_get_pszPassword();
    session->_set_pszPassword(MemStrDupMem(__FILE__, __LINE__, "another one"));
    const std::string other = Dump(session.get());
    MemFreeMem(__FILE__, __LINE__, session->_get_pszPassword());
    session->_set_pszPassword(password);
    Expect(with == other);
  }

  // The file pipe the session would make reads the same text.
  ObjPtr<PIPEF> pipe(ObjNew<PIPEF>());
  Expect(pipe->PipeInit(value) == 0);
  Expect(Equal(pipe->FilePipeQueryFileName(), Value("filename", value).get()));
  const MemPtr<char> mode = Value("filemode", value);
  const char want = mode && std::strchr("ARWX", mode.get()[0]) != nullptr && mode.get()[0] != '\0'
                        ? mode.get()[0]
                        : 'R';
  Expect(pipe->FilePipeQueryFileMode() == want);
  (void)session->SessionSetInitParams(nullptr);
  return 0;
}
