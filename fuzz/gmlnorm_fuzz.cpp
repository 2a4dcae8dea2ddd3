// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary texts to the tag normaliser in a buffer of exactly the
// size it is told, and checks the form of what comes out: it stays inside the
// buffer, and a tag that was normalised to its end starts with ":" and ends
// with ".". A second pass must keep to the buffer too. (It need not give the
// same text: a valueless attribute followed by a dropped character survives
// the first pass but, standing last, not the second.) The first byte gives
// the room beyond the text (0 to 7 bytes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "qlbase/core/log.h"
#include "qlbase/util/strgml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    LogSetOutputDestination(0);
    return true;
  }();
  (void)init;
  if (size == 0) return 0;
  const std::size_t extra = data[0] % 8;
  const auto* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t len = strnlen(text, size - 1);
  const std::size_t bufferSize = len + 1 + extra;
  std::unique_ptr<char[]> buffer(new char[bufferSize]);
  std::memcpy(buffer.get(), text, len);
  buffer[len] = '\0';
  const BOOL result = GmlStrNormalize(buffer.get(), static_cast<ULONG>(bufferSize));
  const std::size_t out = strnlen(buffer.get(), bufferSize);
  if (out >= bufferSize) __builtin_trap();
  if (result) {
    if (buffer[0] != ':' || buffer[out - 1] != '.') __builtin_trap();
  }
  (void)GmlStrNormalize(buffer.get(), static_cast<ULONG>(bufferSize));
  if (strnlen(buffer.get(), bufferSize) >= bufferSize) __builtin_trap();
  return 0;
}
