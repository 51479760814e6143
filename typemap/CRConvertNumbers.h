// Numeric value converters: from the integer kinds, the floating-point kinds, the decimal kinds
// (Currency amounts of dkBCD and TBcd records of dkFMTBCD) and Boolean to every other number kind,
// Boolean, the text and memo kinds, the byte kinds, blobs and variants; and the decimal helpers
// that every converter into a decimal kind shares (CurrencyToText, BcdToCurrency, FitBcd).
//
// Every converter keeps the contract of CRDataTypeMap.h: it returns a status instead of raising
// for a bad value, leaves the destination untouched on failure unless IgnoreConvertErrors is set,
// and then writes a substitute: the nearest value of the destination's range (values beyond the
// 64-bit range included), text or bytes cut to the room, the largest value of a decimal precision.
// Number texts carry no group separators, no plus sign and no blanks; their decimal separator is
// that of DefaultFormatSettings() at the time of the call.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Types.h"
#include "typemap/CRDataTypeMap.h"

namespace travo {
namespace TDataConverters {

// ---------------------------------------------------------------------------------------------
// Decimal helpers

// The text of a Currency amount: the whole units, then the separator and one to four fraction
// digits without trailing zeros (15000 gives "1.5", -123 gives "-0.0123", 120000 gives "12").
std::string CurrencyToText(int64_t Value);

// A TBcd as a Currency amount fitted to a dkBCD destination of the given precision and scale.
// More than four significant fraction digits: csFractionTruncated (with IgnoreErrors the value is
// cut toward zero to four places); beyond the 64-bit range: csValueOutOfRange (with IgnoreErrors
// the limit by sign); with Precision > 0 or Scale > 0 and Scale in 0..3, digits beyond Scale:
// csInvalidValueScale (with IgnoreErrors cut toward zero). Dest is written only on success or
// with IgnoreErrors.
TConvertStatus BcdToCurrency(const TBcd& Bcd, int64_t& Dest, int32_t Precision, int32_t Scale,
                             bool IgnoreErrors);

// A TBcd fitted to a dkFMTBCD destination of the given precision and scale (a negative value, or
// both 0, switches a test off; both <= 0 copies the record unchanged). More significant fraction
// digits than Scale: csInvalidValueScale (with IgnoreErrors the value is cut toward zero and
// re-packed with Scale places); more significant digits than Precision: csValueOutOfRange (with
// IgnoreErrors all nines of that precision and scale with the value's sign, or for Precision 0
// the zero of precision 8 and 2 places). Dest is written only on success or with IgnoreErrors.
TConvertStatus FitBcd(const TBcd& Bcd, TBcd& Dest, int32_t Precision, int32_t Scale,
                      bool IgnoreErrors);

// The number text of a floating-point value: "Nan", "+Inf", "-Inf", "0" for either zero;
// otherwise the value rounded to Digits significant digits (15 for doubles, 10 for singles),
// positional for a decimal exponent of -5 up to Digits - 1, else "<d>[.<digits>]E<exp>".
// IsSingle: the value is a widened single, rounded once to 10 digits.
std::string FloatToNumberText(double Value, bool IsSingle);

// The memo step shared by the text sources: Length characters (bytes for an 8-bit memo, UTF-16
// units for a wide one) written into the TBlob held at info.Dest from info.SourceOffset on, at
// info.DestOffset, with info.DestLength > 0 as the limit (csStringTruncated when it is too
// small). A missing blob, or a non-empty blob of the other text form, is an assertion failure.
TConvertStatus CopyTextToMemo(TConvertInfo& info, const void* Text, int32_t Length, bool Wide);

// ---------------------------------------------------------------------------------------------
// Converters. <Src>ToFloat also serves dkMoney destinations; the Float converters also serve
// dkMoney sources (except MoneyToBCD). The converters to Text, WText, ExtBytes and Blob serve as
// the PutProcs of the pairs from those kinds.

// From TinyInt to number and Boolean kinds
TConvertStatus TinyIntToByte(TConvertInfo& info);
TConvertStatus TinyIntToSmallInt(TConvertInfo& info);
TConvertStatus TinyIntToWord(TConvertInfo& info);
TConvertStatus TinyIntToInteger(TConvertInfo& info);
TConvertStatus TinyIntToLongWord(TConvertInfo& info);
TConvertStatus TinyIntToBigInt(TConvertInfo& info);
TConvertStatus TinyIntToUBigInt(TConvertInfo& info);
TConvertStatus TinyIntToReal(TConvertInfo& info);
TConvertStatus TinyIntToFloat(TConvertInfo& info);
TConvertStatus TinyIntToExtended(TConvertInfo& info);
TConvertStatus TinyIntToBCD(TConvertInfo& info);
TConvertStatus TinyIntToFMTBCD(TConvertInfo& info);
TConvertStatus TinyIntToBoolean(TConvertInfo& info);

// From Byte to number and Boolean kinds
TConvertStatus ByteToTinyInt(TConvertInfo& info);
TConvertStatus ByteToSmallInt(TConvertInfo& info);
TConvertStatus ByteToWord(TConvertInfo& info);
TConvertStatus ByteToInteger(TConvertInfo& info);
TConvertStatus ByteToLongWord(TConvertInfo& info);
TConvertStatus ByteToBigInt(TConvertInfo& info);
TConvertStatus ByteToUBigInt(TConvertInfo& info);
TConvertStatus ByteToReal(TConvertInfo& info);
TConvertStatus ByteToFloat(TConvertInfo& info);
TConvertStatus ByteToExtended(TConvertInfo& info);
TConvertStatus ByteToBCD(TConvertInfo& info);
TConvertStatus ByteToFMTBCD(TConvertInfo& info);
TConvertStatus ByteToBoolean(TConvertInfo& info);

// From SmallInt to number and Boolean kinds
TConvertStatus SmallIntToTinyInt(TConvertInfo& info);
TConvertStatus SmallIntToByte(TConvertInfo& info);
TConvertStatus SmallIntToWord(TConvertInfo& info);
TConvertStatus SmallIntToInteger(TConvertInfo& info);
TConvertStatus SmallIntToLongWord(TConvertInfo& info);
TConvertStatus SmallIntToBigInt(TConvertInfo& info);
TConvertStatus SmallIntToUBigInt(TConvertInfo& info);
TConvertStatus SmallIntToReal(TConvertInfo& info);
TConvertStatus SmallIntToFloat(TConvertInfo& info);
TConvertStatus SmallIntToExtended(TConvertInfo& info);
TConvertStatus SmallIntToBCD(TConvertInfo& info);
TConvertStatus SmallIntToFMTBCD(TConvertInfo& info);
TConvertStatus SmallIntToBoolean(TConvertInfo& info);

// From Word to number and Boolean kinds
TConvertStatus WordToTinyInt(TConvertInfo& info);
TConvertStatus WordToByte(TConvertInfo& info);
TConvertStatus WordToSmallInt(TConvertInfo& info);
TConvertStatus WordToInteger(TConvertInfo& info);
TConvertStatus WordToLongWord(TConvertInfo& info);
TConvertStatus WordToBigInt(TConvertInfo& info);
TConvertStatus WordToUBigInt(TConvertInfo& info);
TConvertStatus WordToReal(TConvertInfo& info);
TConvertStatus WordToFloat(TConvertInfo& info);
TConvertStatus WordToExtended(TConvertInfo& info);
TConvertStatus WordToBCD(TConvertInfo& info);
TConvertStatus WordToFMTBCD(TConvertInfo& info);
TConvertStatus WordToBoolean(TConvertInfo& info);

// From Integer to number and Boolean kinds
TConvertStatus IntegerToTinyInt(TConvertInfo& info);
TConvertStatus IntegerToByte(TConvertInfo& info);
TConvertStatus IntegerToSmallInt(TConvertInfo& info);
TConvertStatus IntegerToWord(TConvertInfo& info);
TConvertStatus IntegerToLongWord(TConvertInfo& info);
TConvertStatus IntegerToBigInt(TConvertInfo& info);
TConvertStatus IntegerToUBigInt(TConvertInfo& info);
TConvertStatus IntegerToReal(TConvertInfo& info);
TConvertStatus IntegerToFloat(TConvertInfo& info);
TConvertStatus IntegerToExtended(TConvertInfo& info);
TConvertStatus IntegerToBCD(TConvertInfo& info);
TConvertStatus IntegerToFMTBCD(TConvertInfo& info);
TConvertStatus IntegerToBoolean(TConvertInfo& info);

// From LongWord to number and Boolean kinds
TConvertStatus LongWordToTinyInt(TConvertInfo& info);
TConvertStatus LongWordToByte(TConvertInfo& info);
TConvertStatus LongWordToSmallInt(TConvertInfo& info);
TConvertStatus LongWordToWord(TConvertInfo& info);
TConvertStatus LongWordToInteger(TConvertInfo& info);
TConvertStatus LongWordToBigInt(TConvertInfo& info);
TConvertStatus LongWordToUBigInt(TConvertInfo& info);
TConvertStatus LongWordToReal(TConvertInfo& info);
TConvertStatus LongWordToFloat(TConvertInfo& info);
TConvertStatus LongWordToExtended(TConvertInfo& info);
TConvertStatus LongWordToBCD(TConvertInfo& info);
TConvertStatus LongWordToFMTBCD(TConvertInfo& info);
TConvertStatus LongWordToBoolean(TConvertInfo& info);

// From BigInt to number and Boolean kinds
TConvertStatus BigIntToTinyInt(TConvertInfo& info);
TConvertStatus BigIntToByte(TConvertInfo& info);
TConvertStatus BigIntToSmallInt(TConvertInfo& info);
TConvertStatus BigIntToWord(TConvertInfo& info);
TConvertStatus BigIntToInteger(TConvertInfo& info);
TConvertStatus BigIntToLongWord(TConvertInfo& info);
TConvertStatus BigIntToUBigInt(TConvertInfo& info);
TConvertStatus BigIntToReal(TConvertInfo& info);
TConvertStatus BigIntToFloat(TConvertInfo& info);
TConvertStatus BigIntToExtended(TConvertInfo& info);
TConvertStatus BigIntToBCD(TConvertInfo& info);
TConvertStatus BigIntToFMTBCD(TConvertInfo& info);
TConvertStatus BigIntToBoolean(TConvertInfo& info);

// From UBigInt to number and Boolean kinds
TConvertStatus UBigIntToTinyInt(TConvertInfo& info);
TConvertStatus UBigIntToByte(TConvertInfo& info);
TConvertStatus UBigIntToSmallInt(TConvertInfo& info);
TConvertStatus UBigIntToWord(TConvertInfo& info);
TConvertStatus UBigIntToInteger(TConvertInfo& info);
TConvertStatus UBigIntToLongWord(TConvertInfo& info);
TConvertStatus UBigIntToBigInt(TConvertInfo& info);
TConvertStatus UBigIntToReal(TConvertInfo& info);
TConvertStatus UBigIntToFloat(TConvertInfo& info);
TConvertStatus UBigIntToExtended(TConvertInfo& info);
TConvertStatus UBigIntToBCD(TConvertInfo& info);
TConvertStatus UBigIntToFMTBCD(TConvertInfo& info);
TConvertStatus UBigIntToBoolean(TConvertInfo& info);

// From TinyInt to text, byte, blob and variant kinds
TConvertStatus TinyIntToVarChar(TConvertInfo& info);
TConvertStatus TinyIntToWVarChar(TConvertInfo& info);
TConvertStatus TinyIntToExtVarChar(TConvertInfo& info);
TConvertStatus TinyIntToExtWVarChar(TConvertInfo& info);
TConvertStatus TinyIntToText(TConvertInfo& info);
TConvertStatus TinyIntToWText(TConvertInfo& info);
TConvertStatus TinyIntToBytes(TConvertInfo& info);
TConvertStatus TinyIntToVarBytes(TConvertInfo& info);
TConvertStatus TinyIntToExtBytes(TConvertInfo& info);
TConvertStatus TinyIntToExtVarBytes(TConvertInfo& info);
TConvertStatus TinyIntToBlob(TConvertInfo& info);
TConvertStatus TinyIntToVariant(TConvertInfo& info);

// From Byte to text, byte, blob and variant kinds
TConvertStatus ByteToVarChar(TConvertInfo& info);
TConvertStatus ByteToWVarChar(TConvertInfo& info);
TConvertStatus ByteToExtVarChar(TConvertInfo& info);
TConvertStatus ByteToExtWVarChar(TConvertInfo& info);
TConvertStatus ByteToText(TConvertInfo& info);
TConvertStatus ByteToWText(TConvertInfo& info);
TConvertStatus ByteToBytes(TConvertInfo& info);
TConvertStatus ByteToVarBytes(TConvertInfo& info);
TConvertStatus ByteToExtBytes(TConvertInfo& info);
TConvertStatus ByteToExtVarBytes(TConvertInfo& info);
TConvertStatus ByteToBlob(TConvertInfo& info);
TConvertStatus ByteToVariant(TConvertInfo& info);

// From SmallInt to text, byte, blob and variant kinds
TConvertStatus SmallIntToVarChar(TConvertInfo& info);
TConvertStatus SmallIntToWVarChar(TConvertInfo& info);
TConvertStatus SmallIntToExtVarChar(TConvertInfo& info);
TConvertStatus SmallIntToExtWVarChar(TConvertInfo& info);
TConvertStatus SmallIntToText(TConvertInfo& info);
TConvertStatus SmallIntToWText(TConvertInfo& info);
TConvertStatus SmallIntToBytes(TConvertInfo& info);
TConvertStatus SmallIntToVarBytes(TConvertInfo& info);
TConvertStatus SmallIntToExtBytes(TConvertInfo& info);
TConvertStatus SmallIntToExtVarBytes(TConvertInfo& info);
TConvertStatus SmallIntToBlob(TConvertInfo& info);
TConvertStatus SmallIntToVariant(TConvertInfo& info);

// From Word to text, byte, blob and variant kinds
TConvertStatus WordToVarChar(TConvertInfo& info);
TConvertStatus WordToWVarChar(TConvertInfo& info);
TConvertStatus WordToExtVarChar(TConvertInfo& info);
TConvertStatus WordToExtWVarChar(TConvertInfo& info);
TConvertStatus WordToText(TConvertInfo& info);
TConvertStatus WordToWText(TConvertInfo& info);
TConvertStatus WordToBytes(TConvertInfo& info);
TConvertStatus WordToVarBytes(TConvertInfo& info);
TConvertStatus WordToExtBytes(TConvertInfo& info);
TConvertStatus WordToExtVarBytes(TConvertInfo& info);
TConvertStatus WordToBlob(TConvertInfo& info);
TConvertStatus WordToVariant(TConvertInfo& info);

// From Integer to text, byte, blob and variant kinds
TConvertStatus IntegerToVarChar(TConvertInfo& info);
TConvertStatus IntegerToWVarChar(TConvertInfo& info);
TConvertStatus IntegerToExtVarChar(TConvertInfo& info);
TConvertStatus IntegerToExtWVarChar(TConvertInfo& info);
TConvertStatus IntegerToText(TConvertInfo& info);
TConvertStatus IntegerToWText(TConvertInfo& info);
TConvertStatus IntegerToBytes(TConvertInfo& info);
TConvertStatus IntegerToVarBytes(TConvertInfo& info);
TConvertStatus IntegerToExtBytes(TConvertInfo& info);
TConvertStatus IntegerToExtVarBytes(TConvertInfo& info);
TConvertStatus IntegerToBlob(TConvertInfo& info);
TConvertStatus IntegerToVariant(TConvertInfo& info);

// From LongWord to text, byte, blob and variant kinds
TConvertStatus LongWordToVarChar(TConvertInfo& info);
TConvertStatus LongWordToWVarChar(TConvertInfo& info);
TConvertStatus LongWordToExtVarChar(TConvertInfo& info);
TConvertStatus LongWordToExtWVarChar(TConvertInfo& info);
TConvertStatus LongWordToText(TConvertInfo& info);
TConvertStatus LongWordToWText(TConvertInfo& info);
TConvertStatus LongWordToBytes(TConvertInfo& info);
TConvertStatus LongWordToVarBytes(TConvertInfo& info);
TConvertStatus LongWordToExtBytes(TConvertInfo& info);
TConvertStatus LongWordToExtVarBytes(TConvertInfo& info);
TConvertStatus LongWordToBlob(TConvertInfo& info);
TConvertStatus LongWordToVariant(TConvertInfo& info);

// From BigInt to text, byte, blob and variant kinds
TConvertStatus BigIntToVarChar(TConvertInfo& info);
TConvertStatus BigIntToWVarChar(TConvertInfo& info);
TConvertStatus BigIntToExtVarChar(TConvertInfo& info);
TConvertStatus BigIntToExtWVarChar(TConvertInfo& info);
TConvertStatus BigIntToText(TConvertInfo& info);
TConvertStatus BigIntToWText(TConvertInfo& info);
TConvertStatus BigIntToBytes(TConvertInfo& info);
TConvertStatus BigIntToVarBytes(TConvertInfo& info);
TConvertStatus BigIntToExtBytes(TConvertInfo& info);
TConvertStatus BigIntToExtVarBytes(TConvertInfo& info);
TConvertStatus BigIntToBlob(TConvertInfo& info);
TConvertStatus BigIntToVariant(TConvertInfo& info);

// From UBigInt to text, byte, blob and variant kinds
TConvertStatus UBigIntToVarChar(TConvertInfo& info);
TConvertStatus UBigIntToWVarChar(TConvertInfo& info);
TConvertStatus UBigIntToExtVarChar(TConvertInfo& info);
TConvertStatus UBigIntToExtWVarChar(TConvertInfo& info);
TConvertStatus UBigIntToText(TConvertInfo& info);
TConvertStatus UBigIntToWText(TConvertInfo& info);
TConvertStatus UBigIntToBytes(TConvertInfo& info);
TConvertStatus UBigIntToVarBytes(TConvertInfo& info);
TConvertStatus UBigIntToExtBytes(TConvertInfo& info);
TConvertStatus UBigIntToExtVarBytes(TConvertInfo& info);
TConvertStatus UBigIntToBlob(TConvertInfo& info);
TConvertStatus UBigIntToVariant(TConvertInfo& info);

// From Real
TConvertStatus RealToTinyInt(TConvertInfo& info);
TConvertStatus RealToByte(TConvertInfo& info);
TConvertStatus RealToSmallInt(TConvertInfo& info);
TConvertStatus RealToWord(TConvertInfo& info);
TConvertStatus RealToInteger(TConvertInfo& info);
TConvertStatus RealToLongWord(TConvertInfo& info);
TConvertStatus RealToBigInt(TConvertInfo& info);
TConvertStatus RealToUBigInt(TConvertInfo& info);
TConvertStatus RealToFloat(TConvertInfo& info);
TConvertStatus RealToExtended(TConvertInfo& info);
TConvertStatus RealToBCD(TConvertInfo& info);
TConvertStatus RealToFMTBCD(TConvertInfo& info);
TConvertStatus RealToBoolean(TConvertInfo& info);
TConvertStatus RealToVarChar(TConvertInfo& info);
TConvertStatus RealToWVarChar(TConvertInfo& info);
TConvertStatus RealToExtVarChar(TConvertInfo& info);
TConvertStatus RealToExtWVarChar(TConvertInfo& info);
TConvertStatus RealToText(TConvertInfo& info);
TConvertStatus RealToWText(TConvertInfo& info);
TConvertStatus RealToBytes(TConvertInfo& info);
TConvertStatus RealToVarBytes(TConvertInfo& info);
TConvertStatus RealToExtBytes(TConvertInfo& info);
TConvertStatus RealToExtVarBytes(TConvertInfo& info);
TConvertStatus RealToBlob(TConvertInfo& info);
TConvertStatus RealToVariant(TConvertInfo& info);

// From Float
TConvertStatus FloatToTinyInt(TConvertInfo& info);
TConvertStatus FloatToByte(TConvertInfo& info);
TConvertStatus FloatToSmallInt(TConvertInfo& info);
TConvertStatus FloatToWord(TConvertInfo& info);
TConvertStatus FloatToInteger(TConvertInfo& info);
TConvertStatus FloatToLongWord(TConvertInfo& info);
TConvertStatus FloatToBigInt(TConvertInfo& info);
TConvertStatus FloatToUBigInt(TConvertInfo& info);
TConvertStatus FloatToReal(TConvertInfo& info);
TConvertStatus FloatToExtended(TConvertInfo& info);
TConvertStatus FloatToBCD(TConvertInfo& info);
TConvertStatus FloatToFMTBCD(TConvertInfo& info);
TConvertStatus FloatToBoolean(TConvertInfo& info);
TConvertStatus FloatToVarChar(TConvertInfo& info);
TConvertStatus FloatToWVarChar(TConvertInfo& info);
TConvertStatus FloatToExtVarChar(TConvertInfo& info);
TConvertStatus FloatToExtWVarChar(TConvertInfo& info);
TConvertStatus FloatToText(TConvertInfo& info);
TConvertStatus FloatToWText(TConvertInfo& info);
TConvertStatus FloatToBytes(TConvertInfo& info);
TConvertStatus FloatToVarBytes(TConvertInfo& info);
TConvertStatus FloatToExtBytes(TConvertInfo& info);
TConvertStatus FloatToExtVarBytes(TConvertInfo& info);
TConvertStatus FloatToBlob(TConvertInfo& info);
TConvertStatus FloatToVariant(TConvertInfo& info);

// From Extended
TConvertStatus ExtendedToTinyInt(TConvertInfo& info);
TConvertStatus ExtendedToByte(TConvertInfo& info);
TConvertStatus ExtendedToSmallInt(TConvertInfo& info);
TConvertStatus ExtendedToWord(TConvertInfo& info);
TConvertStatus ExtendedToInteger(TConvertInfo& info);
TConvertStatus ExtendedToLongWord(TConvertInfo& info);
TConvertStatus ExtendedToBigInt(TConvertInfo& info);
TConvertStatus ExtendedToUBigInt(TConvertInfo& info);
TConvertStatus ExtendedToReal(TConvertInfo& info);
TConvertStatus ExtendedToFloat(TConvertInfo& info);
TConvertStatus ExtendedToBCD(TConvertInfo& info);
TConvertStatus ExtendedToFMTBCD(TConvertInfo& info);
TConvertStatus ExtendedToBoolean(TConvertInfo& info);
TConvertStatus ExtendedToVarChar(TConvertInfo& info);
TConvertStatus ExtendedToWVarChar(TConvertInfo& info);
TConvertStatus ExtendedToExtVarChar(TConvertInfo& info);
TConvertStatus ExtendedToExtWVarChar(TConvertInfo& info);
TConvertStatus ExtendedToText(TConvertInfo& info);
TConvertStatus ExtendedToWText(TConvertInfo& info);
TConvertStatus ExtendedToBytes(TConvertInfo& info);
TConvertStatus ExtendedToVarBytes(TConvertInfo& info);
TConvertStatus ExtendedToExtBytes(TConvertInfo& info);
TConvertStatus ExtendedToExtVarBytes(TConvertInfo& info);
TConvertStatus ExtendedToBlob(TConvertInfo& info);
TConvertStatus ExtendedToVariant(TConvertInfo& info);

// Money to BCD (tolerant fraction test); Float <-> Money byte copy
TConvertStatus MoneyToBCD(TConvertInfo& info);
TConvertStatus CopyFloat8(TConvertInfo& info);

// From BCD
TConvertStatus BCDToTinyInt(TConvertInfo& info);
TConvertStatus BCDToByte(TConvertInfo& info);
TConvertStatus BCDToSmallInt(TConvertInfo& info);
TConvertStatus BCDToWord(TConvertInfo& info);
TConvertStatus BCDToInteger(TConvertInfo& info);
TConvertStatus BCDToLongWord(TConvertInfo& info);
TConvertStatus BCDToBigInt(TConvertInfo& info);
TConvertStatus BCDToUBigInt(TConvertInfo& info);
TConvertStatus BCDToReal(TConvertInfo& info);
TConvertStatus BCDToFloat(TConvertInfo& info);
TConvertStatus BCDToExtended(TConvertInfo& info);
TConvertStatus BCDToBCD(TConvertInfo& info);
TConvertStatus BCDToFMTBCD(TConvertInfo& info);
TConvertStatus BCDToBoolean(TConvertInfo& info);
TConvertStatus BCDToVarChar(TConvertInfo& info);
TConvertStatus BCDToWVarChar(TConvertInfo& info);
TConvertStatus BCDToExtVarChar(TConvertInfo& info);
TConvertStatus BCDToExtWVarChar(TConvertInfo& info);
TConvertStatus BCDToText(TConvertInfo& info);
TConvertStatus BCDToWText(TConvertInfo& info);
TConvertStatus BCDToBytes(TConvertInfo& info);
TConvertStatus BCDToVarBytes(TConvertInfo& info);
TConvertStatus BCDToExtBytes(TConvertInfo& info);
TConvertStatus BCDToExtVarBytes(TConvertInfo& info);
TConvertStatus BCDToBlob(TConvertInfo& info);
TConvertStatus BCDToVariant(TConvertInfo& info);

// From FMTBCD
TConvertStatus FMTBCDToTinyInt(TConvertInfo& info);
TConvertStatus FMTBCDToByte(TConvertInfo& info);
TConvertStatus FMTBCDToSmallInt(TConvertInfo& info);
TConvertStatus FMTBCDToWord(TConvertInfo& info);
TConvertStatus FMTBCDToInteger(TConvertInfo& info);
TConvertStatus FMTBCDToLongWord(TConvertInfo& info);
TConvertStatus FMTBCDToBigInt(TConvertInfo& info);
TConvertStatus FMTBCDToUBigInt(TConvertInfo& info);
TConvertStatus FMTBCDToReal(TConvertInfo& info);
TConvertStatus FMTBCDToFloat(TConvertInfo& info);
TConvertStatus FMTBCDToExtended(TConvertInfo& info);
TConvertStatus FMTBCDToBCD(TConvertInfo& info);
TConvertStatus FMTBCDToFMTBCD(TConvertInfo& info);
TConvertStatus FMTBCDToBoolean(TConvertInfo& info);
TConvertStatus FMTBCDToVarChar(TConvertInfo& info);
TConvertStatus FMTBCDToWVarChar(TConvertInfo& info);
TConvertStatus FMTBCDToExtVarChar(TConvertInfo& info);
TConvertStatus FMTBCDToExtWVarChar(TConvertInfo& info);
TConvertStatus FMTBCDToText(TConvertInfo& info);
TConvertStatus FMTBCDToWText(TConvertInfo& info);
TConvertStatus FMTBCDToBytes(TConvertInfo& info);
TConvertStatus FMTBCDToVarBytes(TConvertInfo& info);
TConvertStatus FMTBCDToExtBytes(TConvertInfo& info);
TConvertStatus FMTBCDToExtVarBytes(TConvertInfo& info);
TConvertStatus FMTBCDToBlob(TConvertInfo& info);
TConvertStatus FMTBCDToVariant(TConvertInfo& info);

// From Boolean
TConvertStatus BooleanToTinyInt(TConvertInfo& info);
TConvertStatus BooleanToByte(TConvertInfo& info);
TConvertStatus BooleanToSmallInt(TConvertInfo& info);
TConvertStatus BooleanToWord(TConvertInfo& info);
TConvertStatus BooleanToInteger(TConvertInfo& info);
TConvertStatus BooleanToLongWord(TConvertInfo& info);
TConvertStatus BooleanToBigInt(TConvertInfo& info);
TConvertStatus BooleanToUBigInt(TConvertInfo& info);
TConvertStatus BooleanToReal(TConvertInfo& info);
TConvertStatus BooleanToFloat(TConvertInfo& info);
TConvertStatus BooleanToExtended(TConvertInfo& info);
TConvertStatus BooleanToBCD(TConvertInfo& info);
TConvertStatus BooleanToFMTBCD(TConvertInfo& info);
TConvertStatus BooleanToVarChar(TConvertInfo& info);
TConvertStatus BooleanToWVarChar(TConvertInfo& info);
TConvertStatus BooleanToExtVarChar(TConvertInfo& info);
TConvertStatus BooleanToExtWVarChar(TConvertInfo& info);
TConvertStatus BooleanToText(TConvertInfo& info);
TConvertStatus BooleanToWText(TConvertInfo& info);
TConvertStatus BooleanToBytes(TConvertInfo& info);
TConvertStatus BooleanToVarBytes(TConvertInfo& info);
TConvertStatus BooleanToExtBytes(TConvertInfo& info);
TConvertStatus BooleanToExtVarBytes(TConvertInfo& info);
TConvertStatus BooleanToBlob(TConvertInfo& info);
TConvertStatus BooleanToVariant(TConvertInfo& info);

}  // namespace TDataConverters
}  // namespace travo
