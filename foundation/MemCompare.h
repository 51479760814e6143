// Comparison of field values of the record store: a key value of one data kind against a stored
// field value, one field in two records, and the string, byte and Variant comparisons beneath,
// steered by the TCompareOptions bits (declared with the data kinds in MemData.h).
//
// Every comparison answers negative, zero or positive as the first value (the key) is less than,
// equal to or greater than the second (the stored value); most answer exactly -1, 0 or 1.
//
// 8-bit text is UTF-8 and collates through ICU's root locale (see platform/Locale.h), so accented
// letters sort where a reader expects them; coOrdinal compares bytes / UTF-16 code units.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/MemData.h"
#include "platform/Variant.h"

namespace travo {

// String comparisons ----------------------------------------------------------------------------

// Zero-terminated 8-bit text (nullptr counts as empty): byte order with coOrdinal, else the
// locale collation (ignoring case with coCaseInsensitive). -1, 0 or 1.
int32_t CompareAnsiPChar(const char* s1, const char* s2, TCompareOptions options);
// Counted 8-bit text: with coOrdinal the bytes of the common length, then the shorter first (the
// result is not clamped); else the locale collation.
int32_t CompareAnsiStr(std::string_view s1, std::string_view s2, TCompareOptions options);
// CompareAnsiStr with the partial options: coPartialCompare answers 0 when s1 occurs in s2 (else
// 1); coPartialKey compares s1 with the start of s2 (an empty s1 takes s2's length, so an empty
// key matches only an empty value).
int32_t CompareAnsiStrEx(std::string_view s1, std::string_view s2, TCompareOptions options);
// UTF-16 text: code-unit order with coOrdinal, else the locale collation. -1, 0 or 1.
int32_t CompareWideStr(std::u16string_view s1, std::u16string_view s2, TCompareOptions options);
// s1 against the first length(s1) characters of s2 (s2 must be at least that long).
int32_t CompareWidePrefix(std::u16string_view s1, std::u16string_view s2, TCompareOptions options);
// CompareWideStr with the partial options (an empty UTF-16 key with coPartialKey matches any
// value).
int32_t CompareWideStrEx(std::u16string_view s1, std::u16string_view s2, TCompareOptions options);

// Byte values (bytes compare unsigned). coPartialCompare: 0 when value1 occurs in value2, else 1;
// coPartialKey: value1 against the start of value2 (1 when value1 is longer); otherwise the common
// length decides, then the shorter value is less.
int32_t CompareBinary(const void* value1, int32_t length1, const void* value2, int32_t length2,
                      TCompareOptions options);

// Two Variants as stored in dkVariant fields (byte arrays, numbers, texts, other types by code).
int32_t CompareVariantValues(const Variant& a, const Variant& b, TCompareOptions options);

// Field values ----------------------------------------------------------------------------------

// A key of kind1 against a stored value of kind2, both in their stored forms (TData's record
// layout): inline strings and bytes with a separate length (characters for UTF-16 kinds),
// heap kinds as the address of the slot holding the heap pointer, blobs and Variants as the
// address of the slot holding the object pointer. 8-bit keys (dkVarChar, dkGuid) are read up to
// their zero byte where the collation compares them whole, so key buffers end with one, as
// record slots do. data supplies TrimFixedChar/TrimVarChar, GetDateFromBuf and IsBlobDataType.
// Kinds without a rule fail with an assertion; values that have no text form raise
// EConvertError "Cannot convert type".
// TData::CompareFieldValue answers with this function.
int32_t CompareDataFieldValue(const TData& data, const void* value1, int32_t length1,
                              TDataKind kind1, const void* value2, int32_t length2,
                              TDataKind kind2, bool hasParent, bool fixed,
                              TCompareOptions options);

// Reads the stored value of fieldDesc from record2 (through GetMappedFieldInfo) and compares the
// key with it through data.CompareFieldValue. A null stored value compares below the key (above
// it with coNullsLast).
int32_t CompareValueWithRecord(TData& data, const void* value1, int32_t length1, TDataKind kind1,
                               const TFieldDesc& fieldDesc, uint8_t* record2,
                               TCompareOptions options, bool mapped);

// One field in two records: nulls first (last with coNullsLast), two nulls equal, else the values
// through data.CompareFieldValue. Used by sorting and record location.
int32_t CompareFields(TData& data, uint8_t* record1, uint8_t* record2,
                      const TFieldDesc& fieldDesc, TCompareOptions options, bool mapped);

}  // namespace travo
