// QLBASE - base library of the Quillon mail system.
//
// Byte-order helpers of the pipe wire format: integers travel big-endian,
// the header of a charset string record little-endian.
#ifndef QLBASE_PIPE_WIRE_H_
#define QLBASE_PIPE_WIRE_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "qlbase/core/charstr.h"
#include "qlbase/core/qltypes.h"

namespace wire {

template <class T>
constexpr T ByteSwap(T v) noexcept {
  static_assert(std::is_integral_v<T> && (sizeof(T) == 2 || sizeof(T) == 4));
  using U = std::make_unsigned_t<T>;
  const U u = static_cast<U>(v);
  if constexpr (sizeof(T) == 2) {
    return static_cast<T>(static_cast<U>(__builtin_bswap16(u)));
  } else {
    return static_cast<T>(static_cast<U>(__builtin_bswap32(u)));
  }
}

template <class T>
constexpr T ToBig(T v) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return ByteSwap(v);
  } else {
    return v;
  }
}

template <class T>
constexpr T FromBig(T v) noexcept {
  return ToBig(v);
}

template <class T>
constexpr T ToLittle(T v) noexcept {
  if constexpr (std::endian::native == std::endian::big) {
    return ByteSwap(v);
  } else {
    return v;
  }
}

// A value at any address of a byte window, stored and loaded as its own
// type rather than as bytes: the compiler then knows that the access does
// not change the pipe's window pointers and keeps them in registers.
template <class T>
struct Unaligned {
  typedef T type __attribute__((aligned(1)));
};

template <class T>
inline void StoreBig(BYTE* at, T value) noexcept {
  static_assert(alignof(typename Unaligned<T>::type) == 1);
  *reinterpret_cast<typename Unaligned<T>::type*>(at) = ToBig(value);
}

template <class T>
inline T LoadBig(const BYTE* at) noexcept {
  return FromBig(static_cast<T>(*reinterpret_cast<const typename Unaligned<T>::type*>(at)));
}

// The offset of the first zero byte in the first room bytes of text, or
// room when there is none. Only the text's own bytes are read: a scan by
// aligned blocks would read bytes of neighbouring blocks, which the
// language does not allow and the sanitizers rightly report.
inline std::size_t FindTextEnd(const char* text, std::size_t room) noexcept {
  const void* found = std::memchr(text, '\0', room);
  return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - text) : room;
}

// Copies count bytes, like memcpy, without a call for up to 64 of them: two
// moves of 4, 8, 16 or 32 bytes that overlap in the middle. Most texts of
// mail objects are that short, and a call per text costs more than the copy.
inline void CopyBytes(void* out, const void* in, std::size_t count) noexcept {
  auto* d = static_cast<BYTE*>(out);
  const auto* s = static_cast<const BYTE*>(in);
  const auto pair = [d, s, count](auto word) noexcept {
    decltype(word) head;
    decltype(word) tail;
    std::memcpy(&head, s, sizeof head);
    std::memcpy(&tail, s + count - sizeof tail, sizeof tail);
    std::memcpy(d, &head, sizeof head);
    std::memcpy(d + count - sizeof tail, &tail, sizeof tail);
  };
  if (count > 64) {
    std::memcpy(d, s, count);
  } else if (count >= 32) {
    struct Block32 {
      std::uint64_t word[4];
    };
    pair(Block32{});
  } else if (count >= 16) {
    struct Block16 {
      std::uint64_t low, high;
    };
    pair(Block16{});
  } else if (count >= 8) {
    pair(std::uint64_t{0});
  } else if (count >= 4) {
    pair(std::uint32_t{0});
  } else {
    for (std::size_t i = 0; i < count; ++i) d[i] = s[i];
  }
}

// Copies text with its terminator to out if both fit in room bytes and
// returns their count, else 0. The end is looked for no further than room
// bytes (give or take the rest of an aligned word), so a text longer than
// the window is not read to its end here.
inline std::size_t CopyText(BYTE* out, std::size_t room, const char* text) noexcept {
  const std::size_t end = FindTextEnd(text, room);
  if (end >= room) return 0;
  CopyBytes(out, text, end + 1);
  return end + 1;
}

// Defines the read and write slots of an integer type of a pipe class
// through the class's member templates read(value, done) and write(value,
// done).
#define QL_PIPE_INTEGER_SLOTS(Class, Type, read, write)                                        \
  ULONG Class::PipeRead##Type(Type* value, ULONG* done) noexcept { return read(value, done); } \
  ULONG Class::PipeWrite##Type(Type value, ULONG* done) noexcept { return write(value, done); }

// Turns the header of a received record into host order, in place.
inline void CsRecordFromWire(CSSTRING* r) noexcept {
  r->ulLength = ToLittle(r->ulLength);
  r->ulCapacity = ToLittle(r->ulCapacity);
  r->ulPosition = ToLittle(r->ulPosition);
  r->ulCodePage = ToLittle(r->ulCodePage);
}

// The 16 header bytes of a record as they go on the wire.
inline void CsHeaderToWire(const CSSTRING* r, BYTE out[CSSTRING_HEADER]) noexcept {
  const ULONG fields[4] = {ToLittle(r->ulLength), ToLittle(r->ulCapacity), ToLittle(r->ulPosition),
                           ToLittle(r->ulCodePage)};
  std::memcpy(out, fields, sizeof fields);
}

}  // namespace wire

#endif  // QLBASE_PIPE_WIRE_H_
