// QLBASE - base library of the Quillon mail system.
//
// Notes as texts, for tests that compare two notes field by field.
#ifndef QLBASE_TESTS_MIME_DESCRIBE_H_
#define QLBASE_TESTS_MIME_DESCRIBE_H_

#include <cstddef>
#include <string>

class NOTE;
class NPDATA;

namespace mimetest {

// Bytes as a test can read them: printable ASCII as it is, the rest as \xNN.
std::string Printable(const void* data, std::size_t size);
// All of a part's bytes, in memory or in a file (read through the part's
// storage operations, as its pipe form reads them).
std::string PartBytes(NPDATA* part);
// Every field of a note and its parts, one a line.
std::string Describe(NOTE* note);

}  // namespace mimetest

#endif  // QLBASE_TESTS_MIME_DESCRIBE_H_
