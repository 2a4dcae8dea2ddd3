// QLBASE - base library of the Quillon mail system.
//
// Notes as texts, for tests that compare two notes field by field.
#ifndef QLBASE_TESTS_MIME_DESCRIBE_H_
#define QLBASE_TESTS_MIME_DESCRIBE_H_

#include <cstddef>
#include <string>

class NOTE;

namespace mimetest {

// Bytes as a test can read them: printable ASCII as it is, the rest as \xNN.
std::string Printable(const void* data, std::size_t size);
// Every field of a note and its parts, one a line.
std::string Describe(NOTE* note);

}  // namespace mimetest

#endif  // QLBASE_TESTS_MIME_DESCRIBE_H_
