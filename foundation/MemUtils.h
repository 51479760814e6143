// Memory and text helpers of the record store and the converters: UTF-16 lengths, trailing-blank
// trims, memory moves, locale comparison of UTF-16 text, hex text, timestamp and date-time
// encoding, and access to variant arrays.
#pragma once

#include <cstdint>
#include <string>

#include "platform/SysUtils.h"  // TryEncodeDate, TryEncodeTime
#include "platform/Types.h"
#include "platform/Variant.h"

namespace travo {

inline constexpr char HexDigitsA[] = "0123456789ABCDEF";
inline constexpr char16_t HexDigitsW[] = u"0123456789ABCDEF";

// Unicode comparison is always available on this platform; kept so that callers written for
// the 8-bit fallback still read naturally.
inline constexpr bool IsWin9x = false;

// Characters before the first zero character (0 for nullptr).
int32_t StrLenW(const char16_t* p);

// Trailing blanks and zero characters are cut from buf[0 .. len); the result is the new length.
// A zero character is written at the new end only when something was cut, so nothing is ever
// written at or beyond buf[len].
int32_t TrimRightBufA(char* buf, int32_t len);
int32_t TrimRightBufW(char16_t* buf, int32_t len);

// s := buf[0 .. len) without its trailing blanks and zero characters ("" when nothing else is
// left). len -1 means up to the first zero character.
void TrimRightStrA(std::string& s, const char* buf, int32_t len);
void TrimRightStrW(std::u16string& s, const char16_t* buf, int32_t len);

// Moves count bytes; the areas may overlap. Nothing happens for count <= 0.
void CopyBuffer(const void* source, void* dest, int32_t count);

// Two upper-case hex digits per byte, high nibble first, 2 x count characters, no terminator.
void BinToHexA(const void* buf, char* text, int32_t count);
void BinToHexW(const void* buf, char16_t* text, int32_t count);

// Decodes up to count bytes from pairs of characters, the first giving the high nibble. A pair
// with a character outside '0' .. 'f' (codes 48 .. 102) ends the decoding before that byte (so a
// zero character ends it, and the second character is not read when the first ends it); inside
// that range 0-9, A-F and a-f give their values and every other character 0. The result is the
// number of bytes written. buf may be the text's own buffer.
int32_t HexToBinA(const char* text, void* buf, int32_t count);
int32_t HexToBinW(const char16_t* text, void* buf, int32_t count);

// Locale comparison (ICU root, string sort) of UTF-16 text: -1 less, 0 equal, 1 greater. The
// counted forms compare the first count characters of each text; the others up to the zero
// character. The I forms ignore case. nullptr counts as an empty text.
int CompareTextW(const char16_t* p1, const char16_t* p2, int32_t count);
int CompareTextIW(const char16_t* p1, const char16_t* p2, int32_t count);
int CompareStrW(const char16_t* p1, const char16_t* p2);
int CompareStrIW(const char16_t* p1, const char16_t* p2);

// The date-time of a timestamp record; Time below 0 or Date below 1 raise EConvertError
// "'%d.%d' is not a valid timestamp" (Date, Time).
TDateTime TimeStampToDateTime(const TTimeStamp& ts);

// Date and time together (the time subtracted for dates before 1899-12-30); EncodeDateTime raises
// EConvertError "Invalid argument to date encode" for invalid parts.
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& value);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);

// The array of a variant array, followed through by-reference variants; anything else raises
// EVariantInvalidArgError (E_INVALIDARG). The mutable form detaches a shared array first, so
// the caller may write the elements in place.
const TVarArray* GetVarArrayData(const Variant& v);
TVarArray* GetVarArrayData(Variant& v);

}  // namespace travo
