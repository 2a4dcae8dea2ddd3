// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary attribute strings and names to the attribute lookup, the
// attribute changer and the quoting functions. The first byte gives the
// length of the name (0 to 15 bytes), the second the size of the caller's
// value buffer; the rest is the string.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/util/strgml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    LogSetOutputDestination(0);
    return true;
  }();
  (void)init;
  if (size < 2) return 0;
  const std::size_t nameLen = data[0] % 16;
  const ULONG valueSize = data[1] % 64;
  data += 2;
  size -= 2;
  if (nameLen > size) return 0;
  std::string name(reinterpret_cast<const char*>(data), nameLen);
  name.resize(std::strlen(name.c_str()));
  const std::string string(reinterpret_cast<const char*>(data + nameLen), size - nameLen);
  const char* s = string.c_str();
  const std::size_t sLen = std::strlen(s);

  ULONG length = 0;
  MemPtr<char> value(GmlStrParseValue(name.c_str(), s, &length, nullptr));
  if (value && (length != std::strlen(value.get()) + 1 || length > GMLSTR_VALUE_MAX)) {
    __builtin_trap();
  }
  if (!value && length != 0) __builtin_trap();

  std::vector<char> buffer(valueSize == 0 ? 1 : valueSize);
  length = valueSize;
  char* inBuffer = GmlStrParseValue(name.c_str(), s, &length, valueSize ? buffer.data() : nullptr);
  if (valueSize == 0)
    MemFreeMem(__FILE__, __LINE__, inBuffer);
  else if (inBuffer != nullptr && std::strlen(inBuffer) >= valueSize)
    __builtin_trap();

  const char* start = nullptr;
  const char* scanned = GmlStrScanValue(name.c_str(), s, &length, &start);
  if (scanned != start) __builtin_trap();
  if (scanned != nullptr && (scanned < s || scanned + length > s + sLen)) __builtin_trap();

  MemPtr<char> changed(GmlStrChangeAttr(name.c_str(), s, "new 'v' \"x\""));
  MemPtr<char> removed(GmlStrChangeAttr(name.c_str(), s, nullptr));
  if (changed && changed.get()[std::strlen(changed.get()) - 1] != '.') __builtin_trap();

  ULONG quotedSize = 0;
  MemPtr<char> quoted(GmlStrAddQuotes(nullptr, s, &quotedSize));
  if (quoted) {
    std::string copy(quoted.get());
    GmlStrStripQuotes(copy.data());
    if (std::strcmp(copy.c_str(), s) != 0) __builtin_trap();
  }
  return 0;
}
