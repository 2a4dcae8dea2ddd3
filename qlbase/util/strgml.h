// QLBASE - base library of the Quillon mail system.
//
// GML tag strings: the small tag language of profiles, time-zone settings
// and the initialisation strings of sessions and file pipes. A tag is a
// colon, a tag name, attributes name=value and a full stop:
//
//   :SESSION name='Local mail' server=HOST1 retrycount=5.
//
// This family reads the next tag from a file, normalises it, looks up, scans
// and changes attribute values, quotes and unquotes, writes a tag in an
// aligned layout, appends within bounds, and scrambles texts.
//
// An attribute string is the attribute part alone ("name='Local mail'
// server=HOST1"); the lookups take it or a whole normalised tag. A value is
// quoted with ' or " (a doubled quote stands for one, blanks and full stops
// belong to it) or unquoted (it runs to the next single blank, full stop or
// the end; two blanks stand for one blank of the value). A name is found at
// the start or right after a blank, followed directly by "="; the lookups
// step over values, so a name inside a value is never found.
//
// The lookups fold the name asked for to lower case: in the caller's buffer
// when it is writable (char*), in a copy of their own when it is a constant.
//
// Results: 0 success; GMLSTR_NO_TAG (0xE0000060) no further tag before the
// end of the input; GMLSTR_BUFFER_TOO_SMALL (0xE0000061) the buffer is too
// small for the tag. Returned char* texts that are not the caller's buffer
// are new Mem texts that the caller frees with MemFreeMem.
//
// Threads: no state; any thread, one caller per buffer.
#ifndef QLBASE_UTIL_STRGML_H_
#define QLBASE_UTIL_STRGML_H_

#include "qlbase/core/qltypes.h"
#include "qlbase/util/file.h"

inline constexpr ULONG GMLSTR_NO_TAG = 0xE0000060;  // end of the input
inline constexpr ULONG GMLSTR_BUFFER_TOO_SMALL =
    0xE0000061;  // under 4 bytes, or a cut quoted value

// The longest value GmlStrParseValue returns without a caller's buffer.
inline constexpr ULONG GMLSTR_VALUE_MAX = 32000;

// Reads the next tag from the file into buffer (size bytes, at least 4): line
// ends become blanks, runs of blanks one blank, "//" comments are dropped,
// quoted values are taken as they are, and the tag ends after its full stop.
// The buffer always ends up terminated. At the end of the file inside a tag
// that tag is the result (0) and the next call gives GMLSTR_NO_TAG. A byte
// 0xFF ends the input. GMLSTR_BUFFER_TOO_SMALL for a quoted value that does
// not fit, the buffer holding the tag up to the cut.
[[nodiscard]] QLBASE_EXPORT ULONG GmlStrGetNextTag(FILEHANDLE file, ULONG size,
                                                   char* buffer) noexcept;

// Rewrites a tag in place into its normalised form: ":" + tag name in upper
// case + for each attribute a blank, its name in lower case and "=" + value
// if it has one + ".". size is the size of the buffer that holds text: the
// normalised form can be longer than the text (a blank after a closing quote,
// the final full stop), and attributes that would not fit are dropped. TRUE
// when the text was normalised to its end; FALSE when it is not a tag (it is
// left unchanged) or its last attribute was incomplete, or did not fit, and
// was dropped.
QLBASE_EXPORT BOOL GmlStrNormalize(char* text, ULONG size) noexcept;

// The value of attribute name in string, copied without its quotes (a
// doubled quote as one). With buffer and *length nonzero the value goes into
// buffer (*length bytes, the value cut to *length - 1 characters); without a
// buffer (or with *length 0 and no buffer) into a new Mem text of at most
// 32000 bytes. *length becomes the value's length + 1. NULL, *length 0 and an
// empty buffer for a missing or empty value; NULL also for a buffer with
// *length 0.
QLBASE_EXPORT char* GmlStrParseValue(char* name, const char* string, ULONG* length,
                                     char* buffer) noexcept;
QLBASE_EXPORT char* GmlStrParseValue(const char* name, const char* string, ULONG* length,
                                     char* buffer) noexcept;

// Where the value of attribute name starts inside string (after an opening
// quote), also in *start; *length receives its length with each doubled quote
// counted once. NULL and 0 for a missing or empty value.
QLBASE_EXPORT const char* GmlStrScanValue(char* name, const char* string, ULONG* length,
                                          const char** start) noexcept;
QLBASE_EXPORT const char* GmlStrScanValue(const char* name, const char* string, ULONG* length,
                                          const char** start) noexcept;

// A new Mem text: string with the attribute set to value (quoted), added at
// the end when missing, or removed for a NULL value; a result with a value
// ends in one full stop. string itself is never changed. NULL for a missing
// or empty name or string, for a name that is not letters, digits and
// underscores, and when memory runs out.
QLBASE_EXPORT char* GmlStrChangeAttr(char* name, const char* string, const char* value) noexcept;
QLBASE_EXPORT char* GmlStrChangeAttr(const char* name, const char* string,
                                     const char* value) noexcept;

// text between quotes: single quotes when it holds none, else double quotes
// with each double quote inside doubled. With a buffer, *size is its size and
// the text is cut to fit (never between the two quotes of a doubled one);
// without one a Mem block is allocated and *size becomes its size. NULL for a
// missing text, a buffer under 3 bytes, or no memory (*size 0 then).
QLBASE_EXPORT char* GmlStrAddQuotes(char* buffer, const char* text, ULONG* size) noexcept;

// Removes the quotes of a quoted text in place, a doubled quote becoming one;
// anything after the closing quote goes too. A text without a leading quote
// is returned unchanged.
QLBASE_EXPORT char* GmlStrStripQuotes(char* text) noexcept;

// Writes a normalised tag one attribute a line, the names from nameColumn,
// the "=" in valueColumn (the profile writer uses 15 and 32). 0 written (also
// for a NULL tag), nonzero when a write failed; the file then holds part of
// the tag.
[[nodiscard]] QLBASE_EXPORT ULONG GmlStrWriteTag(FILEHANDLE file, const char* tag, ULONG nameColumn,
                                                 ULONG valueColumn) noexcept;

// Removes leading and trailing blanks and tabs in place; NULL (and a warning)
// for NULL.
QLBASE_EXPORT char* GmlStrStripSpaces(char* text) noexcept;

// Appends ch when the text is shorter than maxLength (the buffer holds
// maxLength + 1 bytes) and returns the new end; otherwise returns where
// counting stopped.
QLBASE_EXPORT char* GmlStrnAddChar(char* buffer, char ch, ULONG maxLength) noexcept;

// Appends as much of text as fits into a buffer of size bytes and keeps its
// last byte zero. Returns buffer.
QLBASE_EXPORT char* GmlStrMaxCat(char* buffer, const char* text, ULONG size) noexcept;

// Scramble and unscramble in place with a key (used cyclically). This only
// keeps texts such as passwords in profiles from being read at a glance: it is
// not encryption, and anybody with the library can undo it. Byte mode
// (byteMode nonzero) combines each of the first length bytes with the key by
// exclusive or. Text mode moves each printable character (32 to 127) within
// those 96 codes by an amount taken from the key and leaves the others;
// length 0 means the text's length. 0 done, 1 missing text or key.
QLBASE_EXPORT ULONG GmlStrEncrypt(char* text, const char* key, ULONG length,
                                  BOOL byteMode) noexcept;
QLBASE_EXPORT ULONG GmlStrDecrypt(char* text, const char* key, ULONG length,
                                  BOOL byteMode) noexcept;

// A copy of a tag text (or an attribute list) with the value of every
// password attribute replaced by the fixed text '********' (quotes
// included, whatever the value's length and quoting), for dumps, log lines
// and tools; the caller frees it with MemFreeMem. NULL for NULL, or when
// memory ran out (logged).
QLBASE_EXPORT char* GmlStrHidePasswords(const char* text) noexcept;

#endif  // QLBASE_UTIL_STRGML_H_
