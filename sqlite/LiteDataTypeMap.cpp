/*
 * Decides how SQLite columns reach the record buffer and converts between date-times and the
 * numbers SQLite may hold for them. A column gets its type code from its declared name or from the
 * storage class of a value, and the fetch rules built in the manager's constructor say which
 * buffer kinds that type can be fetched as and which kind the value is read in. The converters
 * registered there treat integers as Unix seconds and floats as Julian days, and both go through
 * Unix seconds. One manager instance, built on first use, serves every TLiteMapRules.
 */
#include "sqlite/LiteDataTypeMap.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "platform/SysUtils.h"

namespace travo {

namespace {

// A name shorter than the prefix is no special case: substr clamps the length, so the comparison
// is simply unequal.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Unix seconds as a date-time; false when outside the date-time range.
bool UnixSecondsToDateTime(double seconds, TDateTime& value) {
  if (!std::isfinite(seconds)) return false;
  try {
    value = UnixToDateTime(seconds);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

// Rounds to the nearest whole second, halves away from zero: 1.5 gives 2 and -1.5 gives -2.
bool DateTimeToUnixSeconds(TDateTime value, int64_t& seconds) {
  if (!std::isfinite(value)) return false;
  try {
    double unix = std::round(DateTimeToUnix(value));
    // The bounds lie just inside the 64-bit range (about 9.22e18), so the cast below is always
    // defined. Written as a negated test, it also turns away NaN.
    if (!(unix >= -9.2e18 && unix <= 9.2e18)) return false;
    seconds = static_cast<int64_t>(unix);
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

// Copies bytes rather than casting the pointer, so the value may sit at any offset of the buffer,
// aligned or not. T must have exactly the width of the stored value.
template <class T>
T LoadValue(const TConvertInfo& info) {
  T value;
  std::memcpy(&value, static_cast<const char*>(info.Source) + info.SourceOffset, sizeof value);
  return value;
}

template <class T>
void StoreValue(TConvertInfo& info, T value) {
  std::memcpy(static_cast<char*>(info.Dest) + info.DestOffset, &value, sizeof value);
}

// Common ending of the converters that produce a date-time. A failure is reported in the status
// even when errors are ignored; IgnoreConvertErrors only decides whether the destination is zeroed
// or left untouched.
TConvertStatus PutDateTime(TConvertInfo& info, bool ok, TDateTime value) {
  if (!ok) {
    if (info.IgnoreConvertErrors) StoreValue<double>(info, 0);
    return csInvalidDateTimeValue;
  }
  StoreValue<double>(info, value);
  return csSuccess;
}

// Julian days begin at noon, so midnight of 1970-01-01 falls on a half.
constexpr double kUnixEpochJulianDay = 2440587.5;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Converters

namespace TLiteDataConverters {

// The integer counts seconds since 1970-01-01: 86400 becomes 1970-01-02 00:00.
TConvertStatus IntegerToDateTime(TConvertInfo& info) {
  TDateTime value = 0;
  bool ok = UnixSecondsToDateTime(LoadValue<int32_t>(info), value);
  return PutDateTime(info, ok, value);
}

TConvertStatus BigIntToDateTime(TConvertInfo& info) {
  TDateTime value = 0;
  bool ok = UnixSecondsToDateTime(static_cast<double>(LoadValue<int64_t>(info)), value);
  return PutDateTime(info, ok, value);
}

// Julian day 2440588.0 is 0.5 days past the epoch, hence 43200 seconds, hence 1970-01-01 12:00. A
// NaN or infinite input stays non-finite through the arithmetic and is refused by the helper.
TConvertStatus FloatToDateTime(TConvertInfo& info) {
  double julian = LoadValue<double>(info);
  TDateTime value = 0;
  bool ok = UnixSecondsToDateTime((julian - kUnixEpochJulianDay) * SecsPerDay, value);
  return PutDateTime(info, ok, value);
}

// Has two distinct failures: a value that is no valid date-time (0 when errors are ignored) and a
// valid moment too far away for 32 bits (the nearest limit when errors are ignored).
TConvertStatus DateTimeToInteger(TConvertInfo& info) {
  int64_t seconds = 0;
  if (!DateTimeToUnixSeconds(LoadValue<double>(info), seconds)) {
    if (info.IgnoreConvertErrors) StoreValue<int32_t>(info, 0);
    return csInvalidDateTimeValue;
  }
  // The destination holds 32 bits: a moment beyond them does not fit.
  if (seconds < std::numeric_limits<int32_t>::min() ||
      seconds > std::numeric_limits<int32_t>::max()) {
    // The value is already known to be out of range, so its sign alone picks the limit. 2038-01-19
    // 03:14:08 is 2147483648 seconds and is stored as 2147483647.
    if (info.IgnoreConvertErrors)
      StoreValue<int32_t>(info, seconds < 0 ? std::numeric_limits<int32_t>::min()
                                            : std::numeric_limits<int32_t>::max());
    return csValueOverflow;
  }
  StoreValue<int32_t>(info, static_cast<int32_t>(seconds));
  return csSuccess;
}

TConvertStatus DateTimeToBigInt(TConvertInfo& info) {
  int64_t seconds = 0;
  if (!DateTimeToUnixSeconds(LoadValue<double>(info), seconds)) {
    if (info.IgnoreConvertErrors) StoreValue<int64_t>(info, 0);
    return csInvalidDateTimeValue;
  }
  StoreValue<int64_t>(info, seconds);
  return csSuccess;
}

// Unlike the integer forms, the result is not rounded to whole seconds. 1970-01-01 12:00 gives
// 43200 / 86400 + 2440587.5 = 2440588.0.
TConvertStatus DateTimeToFloat(TConvertInfo& info) {
  TDateTime value = LoadValue<double>(info);
  if (!std::isfinite(value)) {
    if (info.IgnoreConvertErrors) StoreValue<double>(info, 0);
    return csInvalidDateTimeValue;
  }
  try {
    // Through the Unix form, so that dates before 1899-12-30 (whose serial counts the time of
    // day backwards) come out right.
    StoreValue<double>(info, DateTimeToUnix(value) / SecsPerDay + kUnixEpochJulianDay);
  } catch (const EConvertError&) {
    if (info.IgnoreConvertErrors) StoreValue<double>(info, 0);
    return csInvalidDateTimeValue;
  }
  return csSuccess;
}

}  // namespace TLiteDataConverters

// ---------------------------------------------------------------------------------------------
// Registry

TLiteConverterManager::TLiteConverterManager() {
  // In a pair the first kind is the one fetched and the second the kind the value is read in.
  AddFetchRules({ltBLOB, ltCLOB}, {dkText, dkWText, {dkVarChar, dkText}, {dkWVarChar, dkWText}});

  // The four numbers are a lower and upper bound for length or precision, then for scale; -1
  // leaves a bound open. Up to 65535 characters stay in the character kinds, longer columns are
  // read as text.
  AddFetchRules({ltChar}, -1, 65535, -1, -1, {dkVarChar, {dkChar, dkVarChar}, dkWVarChar,
                {dkWChar, dkWVarChar}});
  AddFetchRules({ltChar}, 65536, -1, -1, -1, {{dkVarChar, dkText}, {dkChar, dkText},
                {dkWVarChar, dkWText}, {dkWChar, dkWText}});
  AddFetchRules({ltVarChar}, -1, 65535, -1, -1, {dkVarChar, dkWVarChar});
  AddFetchRules({ltVarChar}, 65536, -1, -1, -1, {{dkVarChar, dkText}, {dkWVarChar, dkWText}});

  AddFetchRules({ltText}, {dkText, dkWText, {dkVarChar, dkText}, {dkWVarChar, dkWText}, dkUnknown,
                {dkBoolean, dkText}, dkTinyInt, dkSmallInt, dkWord, dkInteger, dkLongWord, dkBigInt,
                dkBCD, dkFMTBCD, dkFloat, dkMoney, dkDate, dkTime, dkDateTime, dkBytes,
                dkVarBytes});

  // The integer families differ only in the kind their value is read in.
  const std::initializer_list<TFetchRule> tail = {{dkMoney, dkFloat}, dkVarChar, dkWVarChar, dkText,
                                                  dkWText, dkBlob};
  // small: the source kind of the 8-bit kinds, mid: of the 16-bit ones, full: of the 32-bit ones.
  auto integers = [&](std::initializer_list<uint16_t> types, TDataKind small, TDataKind mid,
                      TDataKind full) {
    // Both 64-bit kinds are read as dkBigInt in every family, the unsigned one included.
    AddFetchRules(types, {{dkTinyInt, small}, {dkByte, small}, {dkSmallInt, mid}, {dkWord, mid},
                  {dkInteger, full}, {dkLongWord, full}, {dkBigInt, dkBigInt},
                  {dkUBigInt, dkBigInt}});
    AddFetchRules(types, tail);
  };
  integers({ltInteger, ltInt, ltMediumInt}, dkInteger, dkInteger, dkInteger);
  integers({ltTinyInt}, dkTinyInt, dkSmallInt, dkInteger);
  integers({ltInt2, ltSmallInt}, dkSmallInt, dkSmallInt, dkInteger);
  integers({ltBigInt, ltUnsignedBigInt, ltInt8, ltInt64}, dkBigInt, dkBigInt, dkBigInt);

  const std::initializer_list<uint16_t> decimals = {ltNumeric, ltDecimal, ltNumber};
  // Precision picks the narrowest integer that holds all the digits: 4 digits (9999) fit 16 bits,
  // 9 digits (999999999) fit 32, and 10 or more take 64. These three sets apply only at scale 0.
  AddFetchRules(decimals, 1, 4, 0, 0, {{dkTinyInt, dkSmallInt}, {dkSmallInt, dkSmallInt},
                {dkWord, dkSmallInt}, {dkInteger, dkInteger}, {dkLongWord, dkInteger},
                {dkBigInt, dkBigInt}, {dkUBigInt, dkBigInt}});
  AddFetchRules(decimals, 5, 9, 0, 0, {{dkTinyInt, dkInteger}, {dkSmallInt, dkInteger},
                {dkWord, dkInteger}, {dkInteger, dkInteger}, {dkLongWord, dkInteger},
                {dkBigInt, dkBigInt}, {dkUBigInt, dkBigInt}});
  AddFetchRules(decimals, 10, -1, 0, 0, {{dkTinyInt, dkBigInt}, {dkSmallInt, dkBigInt},
                {dkWord, dkBigInt}, {dkInteger, dkBigInt}, {dkLongWord, dkBigInt},
                {dkBigInt, dkBigInt}, {dkUBigInt, dkBigInt}});
  // With any decimal places the integer kinds are not offered.
  AddFetchRules(decimals, -1, -1, 1, -1, {dkFloat, dkMoney, dkBCD, dkFMTBCD});
  AddFetchRules(decimals, {dkText, dkWText, dkBlob});

  AddFetchRules({ltBinary, ltVarBinary}, {dkVarChar, dkWVarChar, dkText, dkWText, dkBlob});
  AddFetchRules({ltDate, ltTime}, {dkDateTime, dkText, dkWText, dkBlob});
  AddFetchRules({ltDateTime}, {dkTime, dkDate, dkText, dkWText, dkBlob});
  AddFetchRules({ltTimestamp, ltTimestampTZ}, {dkTime, dkDate, dkDateTime, dkFloat, dkExtended,
                dkText, dkWText, dkBlob});
  AddFetchRules({ltGUID}, {{dkVarChar, dkGuid}, {dkWVarChar, dkGuid}, {dkText, dkGuid},
                {dkWText, dkGuid}, {dkBlob, dkGuid}});
  // Names that are not recognised and NULL values end up with this type, so its list is the
  // broadest.
  AddFetchRules({ltUnknown}, {dkUnknown, {dkBoolean, dkWord}, dkText, dkWText, dkBlob,
                {dkVarChar, dkText}, {dkWVarChar, dkWText}, {dkTinyInt, dkInteger},
                {dkSmallInt, dkInteger}, {dkWord, dkInteger}, dkInteger, {dkLongWord, dkInteger},
                dkBigInt, {dkUBigInt, dkBigInt}, dkBCD, dkFMTBCD, dkFloat, dkMoney, dkDate, dkTime,
                dkDateTime, dkBytes, dkVarBytes, dkExtended});

  // Each registration takes the converter for reading first and the one for writing back second.
  AddOnDemandConverter(dkInteger, dkDateTime, TLiteDataConverters::IntegerToDateTime,
                       TLiteDataConverters::DateTimeToInteger);
  AddOnDemandConverter(dkBigInt, dkDateTime, TLiteDataConverters::BigIntToDateTime,
                       TLiteDataConverters::DateTimeToBigInt);
  AddOnDemandConverter(dkFloat, dkDateTime, TLiteDataConverters::FloatToDateTime,
                       TLiteDataConverters::DateTimeToFloat);
}

uint16_t TLiteConverterManager::GetProviderCode() const { return 600; }

// Tests run from specific to general and the first match wins, so their order matters. Matching is
// case-sensitive against upper-case names, and the exact tests need the name without a length:
// "DECIMAL" matches, "DECIMAL(10,2)" would fall through to ltUnknown.
uint16_t TLiteConverterManager::GetDBTypeByName(std::string_view n, bool integerAsBigInt) const {
  if (n == "NULL") return ltUnknown;
  if (n == "INT2" || StartsWith(n, "SMALLINT") || StartsWith(n, "SMALL INT")) return ltSmallInt;
  if (StartsWith(n, "TINYINT") || StartsWith(n, "TINY INT")) return ltTinyInt;
  if (StartsWith(n, "BIGINT") || StartsWith(n, "BIG INT")) return ltBigInt;
  if (StartsWith(n, "UNSIGNED BIGINT") || StartsWith(n, "UNSIGNED BIG INT") || n == "INT8" ||
      n == "INT64")
    return ltUnsignedBigInt;
  // The flag widens only the exact name INTEGER; INT keeps its own type.
  if (n == "INTEGER") return integerAsBigInt ? ltBigInt : ltInteger;
  if (n == "INT") return ltInt;
  if (StartsWith(n, "MEDIUMINT") || StartsWith(n, "MEDIUM INT")) return ltMediumInt;
  // Must follow the specific integer names, which contain INT too. It also precedes the float
  // tests, so "FLOATING POINT" becomes ltInt, as in SQLite's own affinity rules.
  if (Contains(n, "INT")) return ltInt;
  // Has to come before the CHAR test, which every VARCHAR name would also satisfy.
  if (Contains(n, "VARCHAR")) return ltVarChar;
  if (Contains(n, "CHAR")) return ltChar;
  if (Contains(n, "TEXT")) return ltText;
  if (StartsWith(n, "CLOB")) return ltCLOB;
  if (Contains(n, "BLOB")) return ltBLOB;
  if (Contains(n, "FLOA")) return ltFloat;
  if (Contains(n, "REAL")) return ltReal;
  if (Contains(n, "DOUB")) return ltDouble;
  if (n == "NUMERIC") return ltNumeric;
  if (n == "DECIMAL") return ltDecimal;
  if (n == "NUMBER") return ltNumber;
  if (n == "MONEY" || n == "CURRENCY") return ltMoney;
  if (StartsWith(n, "BOOL")) return ltBool;
  if (n == "BINARY") return ltBinary;
  if (n == "VARBINARY") return ltVarBinary;
  if (n == "DATE") return ltDate;
  if (n == "TIME") return ltTime;
  if (n == "DATETIME") return ltDateTime;
  if (n == "TIMESTAMP") return ltTimestamp;
  if (n == "TIMESTAMPTZ") return ltTimestampTZ;
  if (n == "BIT") return ltBit;
  if (n == "GUID") return ltGUID;
  return ltUnknown;
}

// Used with a value's actual class rather than a declaration; the flag acts as it does for the
// name INTEGER.
uint16_t TLiteConverterManager::GetDBTypeByStorageClass(int storageClass,
                                                        bool integerAsBigInt) const {
  switch (storageClass) {
    case 1:  // SQLITE_INTEGER
      return integerAsBigInt ? ltBigInt : ltInteger;
    case 2:  // SQLITE_FLOAT
      return ltFloat;
    case 3:  // SQLITE_TEXT
      return ltText;
    case 4:  // SQLITE_BLOB
      return ltBLOB;
    case 5:  // SQLITE_NULL
      return ltUnknown;
    default:
      TRAVO_ASSERT_MSG(false, "Unknown SQLite storage class");
      return ltUnknown;
  }
}

// A function-local static is built on the first call, and the language makes that initialisation
// thread-safe.
TLiteConverterManager& LiteConverterManager() {
  static TLiteConverterManager manager;
  return manager;
}

// The pointer refers to the shared static manager, so the caller must not delete it.
TConverterManager* TLiteMapRules::GetConverterManager() const { return &LiteConverterManager(); }

// The manager's constructor adds rules and converters but not these type rows; they are added by
// this call.
void RegisterLiteDataTypes() { DBTypeInfos().AddRows(LiteDBTypeInfoRows()); }

}  // namespace travo
