// The SQLite side of the data-type mapping: the SQLite type code of a declared column type or a
// storage class, the SQLite converter registry with its fetch rules (which record-buffer kinds a
// column of each SQLite type may be mapped to, and in which kind its value is read first), the
// converters between SQLite's numeric date forms and date-times, and the mapping rules of SQLite
// commands.
#pragma once

#include <cstdint>
#include <string_view>

#include "typemap/CRDataTypeMap.h"

namespace travo {

// The SQLite converter registry. Fetch rules whose field kind differs from their source kind
// keep the field kind in DataType (the key a mapping asks for) and the source kind, in which the
// record set reads the stored value before the on-demand converter makes the field value, in
// DestDataType.
class TLiteConverterManager : public TConverterManager {
 public:
  // The framework's pairs, then the SQLite fetch rules and the three numeric date converters.
  TLiteConverterManager();

  uint16_t GetProviderCode() const override;  // 600

  // The code of a declared type name, passed upper-cased and without its size part; the tests
  // are exact and case-sensitive. Names matching no rule give ltUnknown.
  virtual uint16_t GetDBTypeByName(std::string_view typeName, bool integerAsBigInt) const;
  // The code of a storage class 1-5 (any other value is an assertion failure).
  virtual uint16_t GetDBTypeByStorageClass(int storageClass, bool integerAsBigInt) const;
};

// The process-wide SQLite registry, built on first use.
TLiteConverterManager& LiteConverterManager();

// The mapping rules of SQLite commands and connections.
class TLiteMapRules : public TCRMapRules {
 public:
  TConverterManager* GetConverterManager() const override;
};

// Adds the SQLite codes 601-633 with their names to the process-wide catalogue (codes already
// present keep their entries).
void RegisterLiteDataTypes();

// Converters between SQLite's numeric date forms and dkDateTime values (a date-time serial in a
// double). Unix seconds count from 1970-01-01 00:00 UTC with no local-time adjustment; Julian day
// numbers follow the astronomical rule (2440587.5 is 1970-01-01 00:00). A value outside the
// date-time range gives csInvalidDateTimeValue, a date-time whose Unix seconds do not fit a
// 32-bit destination csValueOverflow.
namespace TLiteDataConverters {
TConvertStatus IntegerToDateTime(TConvertInfo& info);  // int32 Unix seconds -> date-time
TConvertStatus BigIntToDateTime(TConvertInfo& info);   // int64 Unix seconds -> date-time
TConvertStatus FloatToDateTime(TConvertInfo& info);    // double Julian day -> date-time
TConvertStatus DateTimeToInteger(TConvertInfo& info);  // date-time -> int32 Unix seconds
TConvertStatus DateTimeToBigInt(TConvertInfo& info);   // date-time -> int64 Unix seconds
TConvertStatus DateTimeToFloat(TConvertInfo& info);    // date-time -> double Julian day
}  // namespace TLiteDataConverters

}  // namespace travo
