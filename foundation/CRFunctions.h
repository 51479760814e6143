// Stateless helpers used by every unit: powers of ten, packed-decimal digit counts and re-packing,
// GUID text, substring search, dequoting, UTF-8/UTF-16 conversion, byte swapping, character sets,
// pointer offsets, the class test, tick intervals and the local time-zone offset.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/CodePages.h"
#include "platform/Types.h"
#include "platform/Variant.h"

namespace travo {

// Numbers --------------------------------------------------------------------------------------

// 1e0 .. 1e18.
extern const std::array<double, 19> Power10Table;

// 10^n; saturates at infinity instead of looping on for huge n.
double Power10(uint32_t n);

// A packed decimal record is well-formed when Precision <= 64 and its places do not exceed its
// Precision. The digit functions below read only digits inside Precision (at most 64).

// Digits from the first non-zero digit to the last, both included (1200 gives 2, 0.05 gives 1,
// zero gives 0).
int32_t BcdSignificantDigits(const TBcd& b);
// Fraction digits up to the last non-zero one (12.340 gives 2); 0 when places exceed Precision.
int32_t BcdScale(const TBcd& b);
// Every fraction digit is zero.
bool BcdFractionIsZero(const TBcd& b);
// `in` re-packed for the given precision and places, the decimal point kept in place: fraction
// digits beyond `places` and integer digits beyond the new room are dropped (never rounded).
// False when a dropped digit was non-zero. False with `out` untouched when the request or `in`
// is not well-formed (precision above 64, places negative or above precision).
bool NormalizeBcd(const TBcd& in, TBcd& out, int32_t precision, int32_t places);

// Strings ----------------------------------------------------------------------------------------

// 1-based position of the first occurrence of subStr in s starting at or after offset; 0 when
// none, when subStr is empty or when offset is below 1.
int32_t PosEx(std::string_view subStr, std::string_view s, int32_t offset = 1);

// The quoted text at the start of s without its quotes (a doubled quote standing for one): a text
// without quotes and a text whose opening quote is not closed come back unchanged; a quoted text
// followed by more characters gives the quoted part.
std::string Dequote(std::string_view s, char quote);

// s := count copies of ch (nothing for count <= 0).
void FillStr(std::string& s, char ch, int32_t count);

// A set of 8-bit characters.
using TCharSet = std::bitset<256>;
TCharSet MakeCharSet(std::string_view chars);
inline bool IsCharInSet(char ch, const TCharSet& set) {
  return set.test(static_cast<unsigned char>(ch));
}

// The braced GUID text of 38 characters ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, hex digits of
// either case); false and g unchanged for any other text.
bool TryStrToGUID(std::string_view s, TGUID& g);

// Unicode and bytes ------------------------------------------------------------------------------

// UTF-16 to UTF-8 and back; ill-formed input becomes U+FFFD.
std::string WideStringToUTF8(std::u16string_view w);
std::u16string UTF8ToWideString(std::string_view s);

// Bytes at the end of the buffer that begin a UTF-8 sequence without finishing it (0 when the
// buffer ends on a complete character, or when len <= 0).
int32_t IncompleteUTF8TailLength(const void* buf, int32_t len);

// Swaps the two bytes of every 16-bit unit (byteCount / 2 units; an odd last byte stays).
void SwapWordBytes(void* p, uint32_t byteCount);
void SwapWordBytesTo(const void* source, void* dest, uint32_t byteCount);

// The converter of the system ANSI code page (1252), made on first use.
const CodePageConverter& AnsiTEncoding();

// Memory and classes -----------------------------------------------------------------------------

inline void* PtrOffset(void* p, int32_t offset) { return static_cast<uint8_t*>(p) + offset; }
inline const void* PtrOffset(const void* p, int32_t offset) {
  return static_cast<const uint8_t*>(p) + offset;
}

// The class test: obj is an instance of AClass or of a descendant (nullptr gives false). This is
// a dynamic_cast, so a class only passes as what it really is: IsClass<TSharedObject>(obj).
template <class AClass, class T>
bool IsClass(const T* obj) {
  return dynamic_cast<const AClass*>(obj) != nullptr;
}
template <class AClass, class T>
bool IsClassByType(const T* obj) {
  return IsClass<AClass>(obj);
}

// Time -------------------------------------------------------------------------------------------

// finish - start modulo 2^32 (a finish below start is one wrap of the counter).
inline uint32_t GetTickInterval(uint32_t start, uint32_t finish) { return finish - start; }
inline uint64_t GetTickInterval64(uint64_t start, uint64_t finish) { return finish - start; }

// Minutes to add to UTC to get local time now (the daylight offset while daylight time is in
// force); the time-zone rules are read again on every call. Never fails.
int32_t GetLocalTimeZoneOffset();

// Variants ---------------------------------------------------------------------------------------

// A variant array of the element type with the bound pairs (low, high, low, high, ...); elements
// are zero. Bounds the variant support rejects raise its EVariantArrayCreateError.
Variant VarArrayCreateBounds(std::span<const int32_t> bounds, TVarType varType);

}  // namespace travo
