// QLBASE - base library of the Quillon mail system.
//
// Tag records and search keys for the store's tests, zero-padded as a
// caller's records are; texts longer than the field are cut, unterminated.
#ifndef QLBASE_TESTS_NICK_NTKRECORDS_H_
#define QLBASE_TESTS_NICK_NTKRECORDS_H_

#include <algorithm>
#include <cstring>
#include <string>

#include "qlbase/core/log.h"
#include "qlbase/nick/ntk.h"

namespace testutil {

inline NTKTAG Tag(const std::string& name, const std::string& value) {
  NTKTAG t;
  std::memset(&t, 0, sizeof t);
  std::memcpy(t.szName, name.data(), std::min(name.size(), sizeof t.szName));
  std::memcpy(t.szValue, value.data(), std::min(value.size(), sizeof t.szValue));
  return t;
}

inline NTKSEARCHKEY Key(USHORT mode, const std::string& name, const std::string& value = "") {
  NTKSEARCHKEY k;
  std::memset(&k, 0, sizeof k);
  k.usMode = mode;
  k.tag = Tag(name, value);
  return k;
}

// Quiets the lines that racing threads are bound to cause (invalid handles,
// refused locks) while it lives.
class QuietLog {
 public:
  QuietLog() : old_(LogSetSeverityLevel(6)) {}
  ~QuietLog() { LogSetSeverityLevel(old_); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  ULONG old_;
};

}  // namespace testutil

#endif  // QLBASE_TESTS_NICK_NTKRECORDS_H_
