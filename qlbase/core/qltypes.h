// QLBASE - base library of the Quillon mail system.
//
// The fixed-width types of the library's interfaces. Every Quillon module was
// written against 32-bit "long" types, and the pipe wire format, the stored
// index entries and the result codes are all 32 bits wide, so ULONG is
// uint32_t here whatever the width of the C++ "long" of the machine.
#ifndef QLBASE_CORE_QLTYPES_H_
#define QLBASE_CORE_QLTYPES_H_

#include <cstdint>

#define QLBASE_EXPORT __attribute__((visibility("default")))

// Module entry points must stay visible in every build flavour (a static
// build would otherwise hide them from dlsym).
#define QLBASE_MODULE_ENTRY extern "C" __attribute__((visibility("default")))

using ULONG = std::uint32_t;
using LONG = std::int32_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using UCHAR = std::uint8_t;
using BYTE = std::uint8_t;
using BOOL = std::uint32_t;  // four bytes: several booleans travel as ULONGs
using PSZ = char*;
using PCSZ = const char*;

#ifndef TRUE
#define TRUE 1U
#endif
#ifndef FALSE
#define FALSE 0U
#endif

// The 12-byte date and time record. Its layout is part of the pipe format
// and of stored index entries; only year and time zone change byte order on
// the wire.
struct DATETIME {
  UCHAR hours;       // 0..23
  UCHAR minutes;     // 0..59
  UCHAR seconds;     // 0..59
  UCHAR hundredths;  // 0..99; 255 marks a guessed date-time
  UCHAR day;         // 1..31
  UCHAR month;       // 1..12
  USHORT year;       // full year
  SHORT timezone;    // minutes west of Greenwich
  UCHAR weekday;     // 0 = Sunday
  UCHAR filler;      // carried unchanged
};
static_assert(sizeof(DATETIME) == 12, "DATETIME is a 12-byte wire record");

// Platform result codes that pass through the library unchanged.
inline constexpr ULONG NO_ERROR = 0;
inline constexpr ULONG ERROR_INVALID_FUNCTION = 1;   // not supported by this kind of object
inline constexpr ULONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr ULONG ERROR_PATH_NOT_FOUND = 3;
inline constexpr ULONG ERROR_TOO_MANY_OPEN_FILES = 4;     // no descriptor left
inline constexpr ULONG ERROR_ACCESS_DENIED = 5;
inline constexpr ULONG ERROR_INVALID_HANDLE = 6;
inline constexpr ULONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr ULONG ERROR_INVALID_DATA = 13;      // a stream or record is malformed
inline constexpr ULONG ERROR_NOT_SAME_DEVICE = 17;
inline constexpr ULONG ERROR_NO_MORE_FILES = 18;
inline constexpr ULONG ERROR_WRITE_PROTECT = 19;
inline constexpr ULONG ERROR_GEN_FAILURE = 31;       // any other failure of the system
inline constexpr ULONG ERROR_SHARING_VIOLATION = 32;
inline constexpr ULONG ERROR_HANDLE_EOF = 38;        // end of data
inline constexpr ULONG ERROR_FILE_EXISTS = 80;
inline constexpr ULONG ERROR_INVALID_PARAMETER = 87;
inline constexpr ULONG ERROR_BUFFER_OVERFLOW = 111;       // the output did not fit
inline constexpr ULONG ERROR_DISK_FULL = 112;
inline constexpr ULONG ERROR_INVALID_NAME = 123;
inline constexpr ULONG ERROR_INVALID_LEVEL = 124;
inline constexpr ULONG ERROR_DIR_NOT_EMPTY = 145;
inline constexpr ULONG ERROR_FILENAME_EXCED_RANGE = 206;  // a name too long
inline constexpr ULONG ERROR_TIMEOUT = 640;               // a time-out passed

#endif  // QLBASE_CORE_QLTYPES_H_
