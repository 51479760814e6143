/*
 * Declares the DBF-specific connection string parameters on top of those the base builder
 * registers. InitParams gives each parameter its name, a spaced or alternative spelling, its code,
 * its type and a typed default. Enum parameters also carry a type info object from the accessors
 * above it, built over a table of value names.
 */
#include "provider/DBFConnectionString.h"
#include "access/CRAccess.h"

#include <string>

namespace travo {

// The function-local static is built on the first call and lives until the program ends, so the
// address InitParams takes from the returned reference stays valid after registration. The four
// accessors below work the same way.
const TEnumTypeInfo& DBFFormatTypeInfo() {
  static const TEnumTypeInfo info{DBFFormatNames, 0};
  return info;
}

const TEnumTypeInfo& DBFCodePageTypeInfo() {
  static const TEnumTypeInfo info{DBFCodePageNames, 0};
  return info;
}

const TEnumTypeInfo& DBFConnectModeTypeInfo() {
  static const TEnumTypeInfo info{DBFConnectModeNames, 0};
  return info;
}

const TEnumTypeInfo& DBFIndexKindTypeInfo() {
  static const TEnumTypeInfo info{DBFIndexKindNames, 0};
  return info;
}

const TEnumTypeInfo& DBFIdentifierCaseTypeInfo() {
  static const TEnumTypeInfo info{DBFIdentifierCaseNames, 0};
  return info;
}

void TDBFConnectionStringBuilder::InitParams() {
  TCRConnectionStringBuilder::InitParams();
  // Enum defaults are stored as 32-bit integers, not as names; the enumerators reach the int
  // parameter by implicit conversion, so they must stay unscoped.
  auto ordinal = [](int value) { return Variant(int32_t{value}); };
  AddParam(2, "Database", {"Host"}, pkDatabase, cpString, Variant(std::string()));
  AddParam(2, "DBFFormat", {"DBF Format"}, pkDBFFormat, cpEnum, ordinal(dfAuto),
           &DBFFormatTypeInfo(), "df");
  AddParam(2, "CodePage", {"Code Page"}, pkCodePage, cpEnum, ordinal(dpDefault),
           &DBFCodePageTypeInfo(), "dp");
  AddParam(2, "ConnectMode", {"Connect Mode"}, pkConnectMode, cpEnum, ordinal(cmShared),
           &DBFConnectModeTypeInfo(), "cm");
  AddParam(2, "IndexOnReading", {"Index On Reading"}, pkIndexOnReading, cpEnum, ordinal(ikNative),
           &DBFIndexKindTypeInfo(), "ik");
  AddParam(2, "IgnoreDataErrors", {"Ignore Data Errors"}, pkIgnoreDataErrors, cpBoolean,
           Variant(false));
  AddParam(2, "IgnoreMetadataErrors", {"Ignore Metadata Errors"}, pkIgnoreMetadataErrors,
           cpBoolean, Variant(false));
  AddParam(2, "IgnoreBrokenTables", {"Ignore Broken Tables"}, pkIgnoreBrokenTables, cpBoolean,
           Variant(false));
  AddParam(2, "IgnoreIndexErrors", {"Ignore Index Errors"}, pkIgnoreIndexErrors, cpBoolean,
           Variant(false));
  AddParam(2, "IdentifierCase", {"Identifier Case"}, pkIdentifierCase, cpEnum,
           ordinal(icOriginal), &DBFIdentifierCaseTypeInfo(), "ic");
  AddParam(2, "AllFieldsAsNullable", {"All Fields As Nullable"}, pkAllFieldsAsNullable, cpBoolean,
           Variant(false));
  // The one boolean here that defaults to true.
  AddParam(2, "UseFileCodepage", {"Use File Code Page"}, pkUseFileCodepage, cpBoolean,
           Variant(true));
}

}  // namespace travo
