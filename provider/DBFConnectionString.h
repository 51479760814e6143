// The connection-string keys of the DBF provider: the folder and the table options of a DBF
// connection. The binding's builder chains this one, so these keys are tried after its own.
#pragma once

#include <cstdint>

#include "access/CRConnectionString.h"
#include "dbf/DBFConsts.h"

namespace travo {

// Property codes of the DBF connection the keys are applied with (pkDatabase is the framework's).
constexpr int32_t pkDBFFormat = 2003;
constexpr int32_t pkCodePage = 2004;
constexpr int32_t pkConnectMode = 2005;
constexpr int32_t pkIndexOnReading = 2006;
constexpr int32_t pkIgnoreDataErrors = 2008;
constexpr int32_t pkIgnoreMetadataErrors = 2009;
constexpr int32_t pkIdentifierCase = 2010;
constexpr int32_t pkAllFieldsAsNullable = 2011;
constexpr int32_t pkIgnoreIndexErrors = 2012;
constexpr int32_t pkIgnoreBrokenTables = 2013;
constexpr int32_t pkUseFileCodepage = 2014;

// The value names of the DBF option enumerations, as the keys accept and write them.
const TEnumTypeInfo& DBFFormatTypeInfo();
const TEnumTypeInfo& DBFCodePageTypeInfo();
const TEnumTypeInfo& DBFConnectModeTypeInfo();
const TEnumTypeInfo& DBFIndexKindTypeInfo();
const TEnumTypeInfo& DBFIdentifierCaseTypeInfo();

// Twelve keys, all in group 2, each with one alias. Enumeration values are read with or without
// their prefix ("Auto" or "dfAuto") and written without it; a name the enumeration does not know
// gives the key's default.
class TDBFConnectionStringBuilder : public TCRConnectionStringBuilder {
 public:
  using TCRConnectionStringBuilder::TCRConnectionStringBuilder;
  void InitParams() override;
};

}  // namespace travo
