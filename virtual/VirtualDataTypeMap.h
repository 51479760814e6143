// The virtual engine's side of the data-type mapping: the virtual type code of a declared column
// type (the names the virtual tables declare their columns with) or of a storage class, the
// record-buffer kind of each code and back, the converter registry with the fetch rules of the
// virtual codes, and the mapping rules of the virtual engine's commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sqlite/LiteDataTypeMap.h"

namespace travo {

// The type a column of the type name is declared with to SQLite. NUMERIC and MONEY columns hold
// reals: " REAL" gives them SQLite's REAL affinity, so that a value SQLite stores itself (an
// automatic index, a materialized subquery, a temporary table) keeps the real it reads as, where
// NUMERIC affinity would make 10.0 the integer 10. The type map reads the declared names back as
// the numeric and currency codes.
std::string DeclaredTypeName(std::string typeName);

// The SQLite registry with the fetch rules of the virtual codes 5001-5040 added.
class TVirtualConverterManager : public TLiteConverterManager {
 public:
  TVirtualConverterManager();

  uint16_t GetProviderCode() const override;  // 5000

  // The name is compared whole, exactly and case-sensitively (the caller upper-cases it);
  // integerAsBigInt is not used. Names matching no rule give vqUnknown.
  uint16_t GetDBTypeByName(std::string_view typeName, bool integerAsBigInt) const override;
  // 1 integer, 2 float, 3 text, 4 blob, 5 null; any other value is an assertion failure.
  uint16_t GetDBTypeByStorageClass(int storageClass, bool integerAsBigInt) const override;

  // The record-buffer kind of a virtual code (0 for vqNumeric, whose kind the record set chooses,
  // and for codes without a kind).
  static uint16_t GetDataKind(uint16_t code);
  // The virtual code whose kind is `kind`; vqUnknown for kinds no code stands for.
  static uint16_t GetTypeCodeOfDataKind(uint16_t kind);
};

// The process-wide virtual registry, built on first use.
TVirtualConverterManager& VirtualConverterManager();

// The mapping rules of the virtual engine's commands.
class TVirtualMapRules : public TCRMapRules {
 public:
  TConverterManager* GetConverterManager() const override;
};

// Adds the catalogue names of the virtual codes (no length, no scale) to the process-wide
// catalogue; codes already present keep their entries.
void RegisterVirtualDataTypes();

}  // namespace travo
