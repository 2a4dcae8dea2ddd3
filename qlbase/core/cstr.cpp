// QLBASE - base library of the Quillon mail system.
#include "qlbase/core/cstr.h"

#include <cctype>
#include <cstring>

const char* CStrBaseName(const char* path) noexcept {
  if (path == nullptr) return "";
  const char* base = path;
  // The cast matters: isalpha is undefined for the negative values a plain char may hold.
  if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') base = path + 2;
  for (const char* p = base; *p != '\0'; ++p) {
    // A trailing separator leaves base on the terminator, so "a/b/" gives "".
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

char* CStrMaxCat(char* buffer, const char* text, std::size_t size) noexcept {
  if (buffer == nullptr || size == 0) return buffer;
  const std::size_t len = strnlen(buffer, size);
  if (text != nullptr && len + 1 < size) {
    // With size 8 and 5 bytes in use, at most 2 are taken, leaving one for the terminator.
    const std::size_t n = strnlen(text, size - len - 1);
    std::memcpy(buffer + len, text, n);
    buffer[len + n] = '\0';
  }
  // Ends a buffer that came in without a terminator (len == size), at the cost of its last byte.
  buffer[size - 1] = '\0';
  return buffer;
}
