// Converters whose source is a blob or memo (dkBlob, dkText, dkWText), one of the four byte kinds
// (dkBytes, dkVarBytes, dkExtBytes, dkExtVarBytes), a Variant (dkVariant) or a GUID (dkGuid), with
// the routines they share: the blob text readers, the raw-byte view of a Variant and the GUID text
// to bytes decoding.
//
// Bytes are the raw storage of a value: converted to a number, a date or a timestamp they are
// taken as that kind's little-endian in-memory form, never parsed; converted to text they are the
// characters themselves. A blob holds raw bytes (dkBlob), UTF-8 text (dkText) or UTF-16 units
// (dkWText, TBlob::IsUnicode). Every converter returns a status and, without IgnoreConvertErrors,
// leaves the destination untouched after a failure.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "typemap/CRDataTypeMap.h"

namespace travo {

class Variant;

namespace TDataConverters {

// ---------------------------------------------------------------------------------------------
// Blob text readers. Source is a cell holding a TBlob. They read from SourceOffset what fits the
// room DestLength - DestOffset (-1: no limit) into Text, then set SourceOffset to 0 and
// SourceLength to the whole remaining length (the writer that follows sees the full length and
// reports the cut itself). The result is csSuccess or csStringTruncated. An empty cell, and a blob
// of the wrong form, are assertion failures.

// 8-bit contents as they are; the blob must not be a UTF-16 blob.
TConvertStatus ReadTextBlob(const void* Source, int32_t& SourceOffset, int32_t& SourceLength,
                            int32_t DestOffset, int32_t DestLength, std::string& Text);
// UTF-16 units (positions in units; an odd last byte is never read). CheckUnicode demands a UTF-16
// blob; without it any blob is read as UTF-16 units.
TConvertStatus ReadWideTextBlob(const void* Source, int32_t& SourceOffset, int32_t& SourceLength,
                                int32_t DestOffset, int32_t DestLength, std::u16string& Text,
                                bool CheckUnicode);
// 8-bit text decoded for a UTF-16 destination: up to 3 bytes per unit of room are read; the cut
// never ends inside a UTF-8 character. SourceLength becomes the length of Text.
TConvertStatus ReadTextBlobAsWide(const void* Source, int32_t& SourceOffset, int32_t& SourceLength,
                                  int32_t DestOffset, int32_t DestLength, std::u16string& Text);
// UTF-16 text encoded as UTF-8 for an 8-bit destination (the room counts UTF-16 units and never
// ends between the halves of a surrogate pair). SourceLength becomes the length of Text in bytes.
TConvertStatus ReadWideTextBlobAsAnsi(const void* Source, int32_t& SourceOffset,
                                      int32_t& SourceLength, int32_t DestOffset, int32_t DestLength,
                                      std::string& Text, bool CheckUnicode);

// ---------------------------------------------------------------------------------------------
// From dkBlob, dkText and dkWText

// The fixed-size kinds a blob or memo converts to, as X(Kind).
// clang-format off
#define TRAVO_MEMO_VALUE_KINDS(X)                                                                  \
  X(Boolean) X(TinyInt) X(Byte) X(SmallInt) X(Word) X(Integer) X(LongWord) X(BigInt) X(UBigInt)    \
  X(Real) X(Float) X(Extended) X(BCD) X(FMTBCD) X(Date) X(Time) X(DateTime) X(TimeStamp)           \
  X(TimeStampOffset)
// clang-format on

// BlobTo<Kind>: a blob's bytes as the stored value of a fixed-size kind: an empty blob gives zero,
// a blob of exactly the value's size gives its bytes, any other size csInvalidBlobValue (with
// IgnoreConvertErrors the bytes present, the rest zero).
// TextTo<Kind>, WTextTo<Kind>: memo text read as a VarChar holding the same text would be.
// <Src>ToFloat also serves Money.
#define TRAVO_MEMO_VALUE_CONVERTERS(Dst)          \
  TConvertStatus BlobTo##Dst(TConvertInfo& info); \
  TConvertStatus TextTo##Dst(TConvertInfo& info); \
  TConvertStatus WTextTo##Dst(TConvertInfo& info);
TRAVO_MEMO_VALUE_KINDS(TRAVO_MEMO_VALUE_CONVERTERS)
#undef TRAVO_MEMO_VALUE_CONVERTERS

// A blob read as UTF-16 units (no form check).
TConvertStatus BlobToWVarChar(TConvertInfo& info);
TConvertStatus BlobToExtWVarChar(TConvertInfo& info);
// The blob's stored bytes; these also serve Text and WText sources.
TConvertStatus BlobToBytes(TConvertInfo& info);
TConvertStatus BlobToVarBytes(TConvertInfo& info);
TConvertStatus BlobToExtBytes(TConvertInfo& info);
TConvertStatus BlobToExtVarBytes(TConvertInfo& info);
// A one-dimensional byte array of the blob's bytes from SourceOffset.
TConvertStatus BlobToVariant(TConvertInfo& info);

// Memo text to the string kinds; TextToVarChar and TextToExtVarChar also serve Blob sources.
TConvertStatus TextToVarChar(TConvertInfo& info);
TConvertStatus TextToExtVarChar(TConvertInfo& info);
TConvertStatus TextToWVarChar(TConvertInfo& info);
TConvertStatus TextToExtWVarChar(TConvertInfo& info);

TConvertStatus WTextToVarChar(TConvertInfo& info);
TConvertStatus WTextToExtVarChar(TConvertInfo& info);
TConvertStatus WTextToWVarChar(TConvertInfo& info);
TConvertStatus WTextToExtWVarChar(TConvertInfo& info);

// Among Blob, Text and WText: the destination cell takes a reference of its own to the source's
// blob (releasing the blob it held). When the destination cell held a blob of the other text form
// (8-bit against UTF-16), the contents are transcoded into a new blob of the destination's form
// instead, so a WText cell never holds 8-bit text.
TConvertStatus CopyBlobRef(TConvertInfo& info);

// ---------------------------------------------------------------------------------------------
// From the byte kinds. Fixed-size destinations take exactly their size (csInvalidBinaryValue
// otherwise; with IgnoreConvertErrors the bytes present, the rest zero).

#define TRAVO_BYTE_SOURCE_CONVERTERS(Src)                    \
  TConvertStatus Src##ToBoolean(TConvertInfo& info);         \
  TConvertStatus Src##ToTinyInt(TConvertInfo& info);         \
  TConvertStatus Src##ToByte(TConvertInfo& info);            \
  TConvertStatus Src##ToSmallInt(TConvertInfo& info);        \
  TConvertStatus Src##ToWord(TConvertInfo& info);            \
  TConvertStatus Src##ToInteger(TConvertInfo& info);         \
  TConvertStatus Src##ToLongWord(TConvertInfo& info);        \
  TConvertStatus Src##ToBigInt(TConvertInfo& info);          \
  TConvertStatus Src##ToUBigInt(TConvertInfo& info);         \
  TConvertStatus Src##ToReal(TConvertInfo& info);            \
  TConvertStatus Src##ToFloat(TConvertInfo& info);           \
  TConvertStatus Src##ToExtended(TConvertInfo& info);        \
  TConvertStatus Src##ToBCD(TConvertInfo& info);             \
  TConvertStatus Src##ToFMTBCD(TConvertInfo& info);          \
  TConvertStatus Src##ToDate(TConvertInfo& info);            \
  TConvertStatus Src##ToTime(TConvertInfo& info);            \
  TConvertStatus Src##ToDateTime(TConvertInfo& info);        \
  TConvertStatus Src##ToTimeStamp(TConvertInfo& info);       \
  TConvertStatus Src##ToTimeStampOffset(TConvertInfo& info); \
  TConvertStatus Src##ToVarChar(TConvertInfo& info);         \
  TConvertStatus Src##ToExtVarChar(TConvertInfo& info);      \
  TConvertStatus Src##ToWVarChar(TConvertInfo& info);        \
  TConvertStatus Src##ToExtWVarChar(TConvertInfo& info);     \
  TConvertStatus Src##ToBytes(TConvertInfo& info);           \
  TConvertStatus Src##ToVarBytes(TConvertInfo& info);        \
  TConvertStatus Src##ToExtBytes(TConvertInfo& info);        \
  TConvertStatus Src##ToExtVarBytes(TConvertInfo& info);     \
  TConvertStatus Src##ToVariant(TConvertInfo& info);         \
  TConvertStatus Src##ToBlob(TConvertInfo& info);            \
  TConvertStatus Src##ToGuid(TConvertInfo& info);

// Src##ToFloat also serves Money, Src##ToBlob also Text and WText.
TRAVO_BYTE_SOURCE_CONVERTERS(Bytes)
TRAVO_BYTE_SOURCE_CONVERTERS(VarBytes)
TRAVO_BYTE_SOURCE_CONVERTERS(ExtBytes)
TRAVO_BYTE_SOURCE_CONVERTERS(ExtVarBytes)
#undef TRAVO_BYTE_SOURCE_CONVERTERS

// ---------------------------------------------------------------------------------------------
// From dkVariant. The value is read as the variant support reads it; a reading that fails gives
// the destination's status (csInvalidIntegerValue, csInvalidNumericValue, csInvalidBooleanValue,
// csInvalidDateTimeValue, csInvalidDataMapping). Integer destinations are range-checked on the
// whole value (csValueOutOfRange, with IgnoreConvertErrors the nearer bound).

// The raw bytes of a Variant's value in place (nothing copied): Data and Count, with scalars
// copied into Scratch. Empty and Null give no bytes and csSuccess; a value without raw bytes
// (objects, errors, arrays of Variants, the 0x0102 text form) gives none and csInvalidDataMapping.
TConvertStatus GetVariantData(const Variant& Value, const void*& Data, int32_t& Count,
                              std::array<uint8_t, 8>& Scratch);

TConvertStatus VariantToBoolean(TConvertInfo& info);
TConvertStatus VariantToTinyInt(TConvertInfo& info);
TConvertStatus VariantToByte(TConvertInfo& info);
TConvertStatus VariantToSmallInt(TConvertInfo& info);
TConvertStatus VariantToWord(TConvertInfo& info);
TConvertStatus VariantToInteger(TConvertInfo& info);
TConvertStatus VariantToLongWord(TConvertInfo& info);
TConvertStatus VariantToBigInt(TConvertInfo& info);
TConvertStatus VariantToUBigInt(TConvertInfo& info);
TConvertStatus VariantToReal(TConvertInfo& info);
TConvertStatus VariantToFloat(TConvertInfo& info);  // also Variant to Money
TConvertStatus VariantToExtended(TConvertInfo& info);
TConvertStatus VariantToBCD(TConvertInfo& info);
TConvertStatus VariantToFMTBCD(TConvertInfo& info);
TConvertStatus VariantToDate(TConvertInfo& info);
TConvertStatus VariantToTime(TConvertInfo& info);
TConvertStatus VariantToDateTime(TConvertInfo& info);
TConvertStatus VariantToVarChar(TConvertInfo& info);
TConvertStatus VariantToExtVarChar(TConvertInfo& info);
TConvertStatus VariantToWVarChar(TConvertInfo& info);
TConvertStatus VariantToExtWVarChar(TConvertInfo& info);
TConvertStatus VariantToBytes(TConvertInfo& info);
TConvertStatus VariantToVarBytes(TConvertInfo& info);
TConvertStatus VariantToExtBytes(TConvertInfo& info);
TConvertStatus VariantToExtVarBytes(TConvertInfo& info);
TConvertStatus VariantToBlob(TConvertInfo& info);

// ---------------------------------------------------------------------------------------------
// From dkGuid (38 braced characters)

// The sixteen bytes of GUID text: its 32 hex digits two by two in text order (braces and dashes
// skipped, decoding stops at the first pair that is not hex, missing bytes zero). Returns true
// when DestLength < 16: without IgnoreErrors nothing is written, with it the first DestLength
// bytes of the GUID are. The text itself is not validated.
bool GuidTextToBytes(const void* Text, int32_t TextLength, void* Dest, int32_t DestLength,
                     bool IgnoreErrors);

TConvertStatus GuidToVarChar(TConvertInfo& info);
TConvertStatus GuidToExtVarChar(TConvertInfo& info);
TConvertStatus GuidToWVarChar(TConvertInfo& info);
TConvertStatus GuidToExtWVarChar(TConvertInfo& info);
TConvertStatus GuidToBytes(TConvertInfo& info);
TConvertStatus GuidToVarBytes(TConvertInfo& info);
TConvertStatus GuidToExtBytes(TConvertInfo& info);
TConvertStatus GuidToExtVarBytes(TConvertInfo& info);

}  // namespace TDataConverters
}  // namespace travo
