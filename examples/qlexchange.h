// QLBASE - base library of the Quillon mail system.
//
// The client of the example server: its variants, its engine and the
// session worker that carries the notes. The records and the exchange
// itself are the library's (<qlbase/store/exchange.h>).
#ifndef QLBASE_EXAMPLES_QLEXCHANGE_H_
#define QLBASE_EXAMPLES_QLEXCHANGE_H_

#include <qlbase/core/mem.h>
#include <qlbase/mail/index.h>

#include <cstdio>
#include <vector>

namespace qlex {

struct ClientResult {
  ULONG rc = 0;                      // the first failure; 0 when all went well
  ULONG sent = 0;                    // notes written whole
  std::vector<ObjPtr<INDEX>> index;  // the server's answer to the last request
};

// Sets up the client's mail engine (its variants and class table), loads
// profile and runs a session from its :SESSION tag: logs on with the tag's
// userid and password, sends the notes (with their parts) of the stream
// file (none when file is NULL) through the session's worker and asks for
// the folder's index. Once per process.
void ClientRun(const char* profile, const char* file, ClientResult* result) noexcept;

// One line per index entry: number, name, part count, subject.
void PrintIndex(const std::vector<ObjPtr<INDEX>>& index, std::FILE* out) noexcept;

}  // namespace qlex

#endif  // QLBASE_EXAMPLES_QLEXCHANGE_H_
