// Encodings shared by the DBF table, memo and index files: translations between language-driver
// bytes, driver names and code pages; byte-order and sortable forms of integers, doubles and
// timestamps (unsigned byte order of the stored bytes equals numeric order); Julian-day values
// of dates; the bytes of a cell value in a text or byte field; fixed-width name readers.
//
// "Stored" values are byte sequences in a file, a record or a key, never host integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "dbf/DBFConsts.h"
#include "foundation/VirtualValues.h"
#include "platform/Types.h"

namespace travo {

class Encoding;

// Code pages and language drivers -----------------------------------------------------------------

// The driver of a header's driver byte: 0x03 and 0x58 both give dpWesternEuropeanANSI, 0x6A and
// 0x86 both dpGreekDOS; a byte no driver has (0 included) gives dpDefault.
TDBFCodePage DriverIdToCodePage(uint8_t driverId);

// The driver name a new dBase VII (or FoxPro) header records: "FOX" + suffix + ("WIN" or the
// code-page number) for FoxPro 2 and Visual FoxPro, "DB" + ("WIN" or the number) + suffix for
// every other format; "WIN" stands for code pages 1250..1257. dpDefault gives "DBWINUS0".
std::string CodePageToDriverName(TDBFCodePage codePage, TDBFFormat format);

// The Windows code page a dBase VII driver name names, 0 when it names none: the name must
// begin with "DB" (any case); then "WIN" followed by a number, or a leading run of digits.
// "DBWIN..." names written by this engine carry no number and give 0.
uint32_t DriverNameToCodePage(std::string_view driverName);

// The Windows code page a table header names (0 = none): a dBase VII header (headerFormat
// dfdBaseVII) by the driver name in bytes 32-62, any other by the driver byte at 29. A header
// too short to hold the whole field gives 0.
uint32_t DBFHeaderCodePage(TDBFFormat headerFormat, std::span<const uint8_t> header);

// Byte order and sortable forms -------------------------------------------------------------------

uint16_t Swap16(uint16_t value);
uint32_t Swap32(uint32_t value);
uint64_t Swap64(uint64_t value);

// The big-endian bytes of x with its top bit inverted (0 gives 80 00 00 00); -2147483648 raises
// "Integer value $80000000 not allowed", its four zero bytes being the field never written.
void EncodeSortableInt32(int32_t value, void* dest);
// Top bit inverted and stored big-endian for every value (0 gives 80 00 00 00).
void EncodeSortableInt32Raw(int32_t value, void* dest);
// Four zero bytes (a field never written) give 0.
int32_t DecodeSortableInt32(const void* src);

// Big-endian with the top bit inverted.
void EncodeSortableInt64(int64_t value, void* dest);
int64_t DecodeSortableInt64(const void* src);

// Non-negative doubles get their sign bit inverted, negative ones all bits; stored big-endian.
// -0.0 is stored as +0.0 (80 00 .. 00) so that equal numbers share one key; every NaN is stored
// as one pattern that sorts below -infinity and reads back as NaN. Eight zero bytes read as 0.0.
void EncodeSortableDouble(double value, void* dest);
double DecodeSortableDouble(const void* src);

// dBase VII timestamps: the double of milliseconds counted so that 0001-01-01 00:00 is
// 86,400,000, big-endian. Every date-time, 0.0 (1899-12-30 00:00) included, gives a non-zero
// pattern, so eight zero bytes stay the absent value; they read as 0.0. Date-times outside
// 0001-01-01 .. 9999-12-31 (or NaN) and stored values outside that range raise EConvertError.
void EncodeSortableTimeStamp(TDateTime value, void* dest);
TDateTime DecodeSortableTimeStamp(const void* src);

// Julian days -------------------------------------------------------------------------------------

// The serial of 0001-01-01 and the first serial after 9999-12-31.
constexpr double DBFMinDateTime = -693593.0;
constexpr double DBFMaxDateTimeLimit = 2958466.0;
// Julian Day Number of the serial date 0 (1899-12-30).
constexpr int32_t JulianDayOfSerialZero = 2415019;

// The whole seconds of a Visual FoxPro date-time's milliseconds of the day (below 86,400,000),
// rounded to the nearest as Visual FoxPro keeps them. A carry moves julianDay to the next day,
// except on the last day a date-time holds: 9999-12-31 23:59:59.5 and later read 23:59:59.
int64_t RoundDateTimeSeconds(int64_t& julianDay, uint32_t msecs);

// The Julian Day Number of a proleptic Gregorian date (no validation).
int32_t DateToJulianDay(int year, int month, int day);
// The date of a Julian Day Number; false for a number outside 0001-01-01 .. 9999-12-31.
bool TryJulianDayToDate(int64_t julianDay, int& year, int& month, int& day);
// The Julian Day Number of a date-time's date plus its time of day as the fraction
// (2000-01-01 00:00 gives 2451545.0). Date-times outside the date range raise EConvertError.
double DateTimeToJulian(TDateTime value);
// The date-time at midnight of a Julian Day Number; a number outside the date range raises
// EConvertError.
TDateTime JulianDayToDateTime(int64_t julianDay);

// Cell values as field bytes ---------------------------------------------------------------------

// The bytes of a text or byte value: ValueType 3 the Variant's 8-bit (UTF-8) text as it is; 4
// AnsiValue as it is; 5 WideValue encoded by the encoding (UTF-8 when none); 6 the bytes of the
// TBlob the Variant refers to (type 0x4000) or of a byte array (type 0x2011), any other Variant
// raising "Unknown v_type %d"; every other ValueType raises "Unknown ValueType %d".
TBytes ValueToBytes(const TVirtualValue& value, const Encoding* encoding);
// The length of ValueToBytes(value, encoding), with the same errors.
int64_t GetValueSize(const TVirtualValue& value, const Encoding* encoding = nullptr);

// The length of the longest prefix of at most maxBytes bytes that ends at a character boundary
// of the encoding (UTF-8 when none): where text must be cut to fit a field.
size_t DBFCutLength(std::span<const uint8_t> bytes, size_t maxBytes, const Encoding* encoding);

// Whether text in the encoding keeps ASCII as it is: true for none (UTF-8) and for the
// single-byte pages that read and write 0x00-0x7F unchanged, so that ASCII text is stored as
// its own bytes. Callers keep the answer per encoding.
bool DBFEncodingKeepsAscii(const Encoding* encoding);
// True when every byte of the text is below 0x80.
bool DBFIsAsciiText(std::string_view text);

// Decimal text of numbers ------------------------------------------------------------------------

// Fixed-point text of x with `decimals` digits after a '.', rounded as the xBase programs round
// numbers: as decimals, halves away from zero, on x's 15 significant digits (2.5 gives 3, 1.005
// gives 1.01 although the double lies a little below the half). An integer part of more than 15
// digits is written as the double's exact value.
std::string DBFFixedText(double x, int decimals);

// x rounded to `places` decimals as DBFFixedText rounds it: `digits` is the magnitude in units of
// 10^-places ("0" for zero). When the position lies beyond x's 15 significant digits there is
// nothing to round: with `pad` the digits are extended with zeros (for a value below 10^15),
// otherwise the result is false.
bool RoundDecimalDigits(double x, int64_t places, std::string& digits, bool pad = false);

// Fixed-width names ------------------------------------------------------------------------------
// The bytes up to the first zero byte, at most 10, 31 or 32 of them; the tag-name forms start
// 4 bytes into the record. The bytes are returned as stored; a field shorter than the width is
// read as far as it goes.

std::string ReadName10(std::span<const uint8_t> field);
std::string ReadName31(std::span<const uint8_t> field);
std::string ReadTagName10(std::span<const uint8_t> record);
std::string ReadTagName32(std::span<const uint8_t> record);

}  // namespace travo
