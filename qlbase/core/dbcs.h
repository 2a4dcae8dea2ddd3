// QLBASE - base library of the Quillon mail system.
//
// Double-byte character functions. In a double-byte code page certain byte
// values are lead bytes that always start a two-byte character whose second
// byte (the trail byte) may take any value, also one that looks like a letter
// or a delimiter. These functions walk texts from their start, character by
// character, so that each byte's role is known: they never cut a two-byte
// character in half, never match inside one and never fold the case of its
// bytes. Without lead bytes (a single-byte code page) every function gives
// the result of its standard string or memory twin.
//
// Characters. The mc_ functions take a character as a 16-bit value: the lead
// byte in the high half and the trail byte in the low half, or a one-byte
// character in the low half (the high half then not a lead byte). The ms_
// functions take a pointer to the character's one or two bytes; a NULL
// pointer stands for the character 0.
//
// Fill. When a length limit falls between the two bytes of a character that
// is copied or set, the lead byte that would be left alone becomes a fill
// byte: a blank in the mc_ functions; in the ms_ functions the byte the fill
// pointer points to (a blank for NULL, 0 in ms_strncat), and they report it in
// their out flag.
//
// Limits. A function with a length limit n reads and writes the bytes of its
// areas below n only, also when a lead byte is the last byte before the
// limit: such a lead byte counts as the start of a two-byte character that
// does not fit. Two exceptions are part of the contract: mc_strncpy and the
// strnset pair repair the old destination text by blanking the trail byte of
// an old character whose lead byte they overwrote, which may lie at n (it
// belongs to the text the destination already holds); and the ms_ forms with
// over TRUE copy a two-byte character that starts at the last allowed byte
// whole, one byte past n.
//
// Lead-byte tables. One table for the process, chosen by its code page at
// start-up (initdbcs) from a static table of ranges: 932 (and 942, 943),
// 936 (and 1381, 1386), 949 and 950 have lead bytes, every other code page
// none. The tables are written at start-up and read without locks; switching
// code pages later (DbcsSetCodePage) is for single-threaded programs and
// tests. Case folding is that of ASCII, whatever the locale.
//
// The tokeniser mc_strtok keeps its saved position per thread; a thread's
// entry is freed when the thread ends. Every other function keeps no state.
#ifndef QLBASE_CORE_DBCS_H_
#define QLBASE_CORE_DBCS_H_

#include <cstddef>

#include "qlbase/core/qltypes.h"

// ---- Tables -------------------------------------------------------------------

// The code page the process runs in, asked by initdbcs. Installed by the
// library's start-up; without it initdbcs finds no double-byte ranges.
using DbcsCodePageQuery = ULONG (*)() noexcept;
QLBASE_EXPORT void DbcsSetCodePageQuery(DbcsCodePageQuery query) noexcept;

// Creates the tokeniser's lock and loads the lead-byte table of the process's
// code page. TRUE if that code page has double-byte ranges.
QLBASE_EXPORT BOOL initdbcs() noexcept;
// Loads the lead-byte table of a code page; TRUE if it has double-byte ranges.
QLBASE_EXPORT BOOL DbcsSetCodePage(ULONG codePage) noexcept;
// The code page whose table is loaded (0 before initdbcs).
QLBASE_EXPORT ULONG DbcsQueryCodePage() noexcept;
// The static lead-byte ranges of a code page: pairs of first and last byte,
// ending with a pair of zeros (just the zeros for a single-byte code page).
QLBASE_EXPORT const BYTE* DbcsQueryLeadRanges(ULONG codePage) noexcept;
// 256 entries, 1 for a lead byte of the loaded code page.
QLBASE_EXPORT const BYTE* DbcsQueryLeadTable() noexcept;
// The same entries for the byte values 128 to 255.
QLBASE_EXPORT const BYTE* DbcsQueryLeadTableHigh() noexcept;
// TRUE if the loaded code page has any lead byte.
QLBASE_EXPORT BOOL DbcsQueryHasLeadBytes() noexcept;

// ---- Texts and characters -----------------------------------------------------

// 1 if the text ends with a complete character. Otherwise 0, *position is the
// 1-based place of the lead byte that has no trail byte and, with cut, the
// text is ended there (the lead byte becomes the terminator).
QLBASE_EXPORT int dbcsvld(char* text, ULONG* position, BOOL cut) noexcept;
// The start of the character that contains the byte at p (p inside text).
QLBASE_EXPORT char* FirstByte(const char* text, const char* p) noexcept;
// 0 a one-byte character, 1 a lead byte (also one without its trail before
// the terminator), 2 a trail byte at that offset; 0 for an offset at or past
// the terminator.
QLBASE_EXPORT int getctype(const char* text, ULONG offset) noexcept;
// TRUE if the text holds no lead byte.
QLBASE_EXPORT BOOL IsSbcsStr(const char* text) noexcept;
// The start of the next character; p itself at the terminator.
QLBASE_EXPORT char* NextChar(const char* p) noexcept;
// The start of the character before p; text when p is not after text.
QLBASE_EXPORT char* PrevChar(const char* text, const char* p) noexcept;
// Copies at most n bytes of source into target (n + 1 bytes), never cutting a
// character, and terminates it. The rest of source, or NULL when all of it
// was copied.
QLBASE_EXPORT const char* SplitLine(const char* source, char* target, ULONG n) noexcept;
// The length with every run of two-byte characters enclosed in a shift-out
// and a shift-in byte: the length + 2 x the number of runs.
QLBASE_EXPORT ULONG StrlenSoSi(const char* text) noexcept;
// The number of characters (one- and two-byte) of the text; a lead byte just
// before the terminator counts as one.
QLBASE_EXPORT std::size_t mc_strlen(const char* text) noexcept;

// ---- The mc_ family ---------------------------------------------------------------

// Copies up to n bytes, stopping after ch: the place after it in dst, or NULL
// if ch did not come (a two-byte character cut by n then ends in a blank).
QLBASE_EXPORT void* mc_memccpy(void* dst, const void* src, USHORT ch, std::size_t n) noexcept;
// The first ch within n bytes, or NULL; a search for a one-byte character
// stops at a two-byte character that reaches the end of the range.
QLBASE_EXPORT void* mc_memchr(const void* buf, USHORT ch, std::size_t n) noexcept;
// Copies n bytes; a two-byte character cut by n leaves a blank as last byte.
QLBASE_EXPORT void* mc_memcpy(void* dst, const void* src, std::size_t n) noexcept;
// Compares n bytes ignoring the case of one-byte characters: -1, 0 or 1.
QLBASE_EXPORT int mc_memicmp(const void* a, const void* b, std::size_t n) noexcept;
// mc_memcpy for overlapping areas.
QLBASE_EXPORT void* mc_memmove(void* dst, const void* src, std::size_t n) noexcept;
// Fills n bytes with ch; a two-byte ch n / 2 times, a blank last when n is odd.
QLBASE_EXPORT void* mc_memset(void* buf, USHORT ch, std::size_t n) noexcept;
// The first (last) ch, or NULL; for ch 0 the terminator.
QLBASE_EXPORT char* mc_strchr(const char* text, USHORT ch) noexcept;
QLBASE_EXPORT char* mc_strrchr(const char* text, USHORT ch) noexcept;
// Compare ignoring the case of one-byte characters: -1, 0 or 1; strnicmp
// compares at most n bytes (0 for n 0).
QLBASE_EXPORT int mc_stricmp(const char* a, const char* b) noexcept;
QLBASE_EXPORT int mc_strnicmp(const char* a, const char* b, std::size_t n) noexcept;
// Fold the one-byte characters in place; return text.
QLBASE_EXPORT char* mc_strlwr(char* text) noexcept;
QLBASE_EXPORT char* mc_strupr(char* text) noexcept;
// Appends at most n bytes of src and terminates; a two-byte character that
// would straddle n is left out.
QLBASE_EXPORT char* mc_strncat(char* dst, const char* src, std::size_t n) noexcept;
// strncpy (at most n bytes, zeros after the end of src) over the text dst
// already holds, keeping both texts whole at the limit: a two-byte source
// character that does not fit is not copied (a blank after the old text has
// ended), and an old character that lost its lead byte gets a blank trail.
QLBASE_EXPORT char* mc_strncpy(char* dst, const char* src, std::size_t n) noexcept;
// Sets at most n bytes of the text (never past its end) to ch; an old
// two-byte character whose lead byte was overwritten gets a blank trail.
QLBASE_EXPORT char* mc_strnset(char* text, USHORT ch, std::size_t n) noexcept;
QLBASE_EXPORT char* mc_strset(char* text, USHORT ch) noexcept;
// Reverses the characters in place; a two-byte character keeps its order.
QLBASE_EXPORT char* mc_strrev(char* text) noexcept;
// The first occurrence of pattern starting at a character start, or NULL.
QLBASE_EXPORT char* mc_strstr(const char* text, const char* pattern) noexcept;
// As the standard functions, with a set of one- and two-byte characters; a
// two-byte character matches only an identical two-byte character of the set.
QLBASE_EXPORT std::size_t mc_strcspn(const char* text, const char* set) noexcept;
QLBASE_EXPORT std::size_t mc_strspn(const char* text, const char* set) noexcept;
QLBASE_EXPORT char* mc_strpbrk(const char* text, const char* set) noexcept;
// strtok with one- and two-byte delimiters and a saved position per thread.
// NULL (with a severity-5 line) also when the thread's entry cannot be had:
// its lock failed or its memory ran out.
QLBASE_EXPORT char* mc_strtok(char* text, const char* delimiters) noexcept;

// ---- The ms_ family ---------------------------------------------------------------

// Outcome bits of ms_strncpy.
inline constexpr ULONG MS_FILLED_SOURCE = 1;  // a two-byte source character became the fill
inline constexpr ULONG MS_OVER = 2;           // a two-byte character went one byte past n
inline constexpr ULONG MS_FILLED_OLD = 4;     // an old character's trail became the fill
inline constexpr ULONG MS_NOT_COPIED = 8;     // the limit fell on an uncopied character
inline constexpr ULONG MS_LIMIT_IN_OLD = 16;  // the limit was reached inside the old text
inline constexpr ULONG MS_LIMIT_AFTER = 32;   // the limit was reached after the old text
inline constexpr ULONG MS_SOURCE_ENDED = 64;  // the source ended within n (zeros follow)

QLBASE_EXPORT void* ms_memccpy(void* dst, const void* src, const char* ch, std::size_t n,
                               const char* fill, BOOL* filled) noexcept;
QLBASE_EXPORT void* ms_memchr(const void* buf, const char* ch, std::size_t n) noexcept;
QLBASE_EXPORT void* ms_memcpy(void* dst, const void* src, std::size_t n, const char* fill,
                              BOOL* filled) noexcept;
QLBASE_EXPORT void* ms_memmove(void* dst, const void* src, std::size_t n, const char* fill,
                               BOOL* filled) noexcept;
QLBASE_EXPORT void* ms_memset(void* buf, const char* ch, std::size_t n, const char* fill) noexcept;
QLBASE_EXPORT char* ms_strchr(const char* text, const char* ch) noexcept;
QLBASE_EXPORT char* ms_strrchr(const char* text, const char* ch) noexcept;
// With over a straddling two-byte character is copied whole (one byte past
// n), else the fill byte (0 for NULL) takes its place; *filled tells.
QLBASE_EXPORT char* ms_strncat(char* dst, const char* src, std::size_t n, const char* fill,
                               BOOL* filled, BOOL over) noexcept;
// mc_strncpy with the caller's fill byte; *outcome gets the MS_ bits (16, 32
// or 64, plus the repairs), with over a two-byte character starting at the
// last allowed byte is copied whole.
QLBASE_EXPORT char* ms_strncpy(char* dst, const char* src, std::size_t n, const char* fill,
                               ULONG* outcome, BOOL over) noexcept;
QLBASE_EXPORT char* ms_strnset(char* text, const char* ch, std::size_t n, const char* fill,
                               BOOL* filled) noexcept;
QLBASE_EXPORT char* ms_strset(char* text, const char* ch, const char* fill, BOOL* filled) noexcept;

// Threads that hold a tokeniser entry now (each is freed with its thread).
QLBASE_EXPORT ULONG DbcsQueryTokenEntries() noexcept;

#endif  // QLBASE_CORE_DBCS_H_
