// The parsed form of a table definition (CREATE TABLE, ALTER TABLE, CREATE/DROP INDEX): filled by
// the SQLite table parser and the table-maintenance statements, read by the DBF table classes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/VirtualValues.h"

namespace travo {

// One column of a constraint or index.
struct TIndexColumnInfo {
  int32_t ColumnIndex = 0;  // 0-based position in TTableMembers::Columns
  uint8_t Descending = 0;   // DESC followed the column name
};

// Constraint kinds of TConstraintInfo::Kind.
enum TConstraintKind : uint8_t { ctPrimaryKey, ctUnique, ctCheck, ctForeignKey };

// One column of a table definition.
struct TColumnInfo {
  std::string Name;      // unquoted
  std::string DataType;  // declared type words joined by blanks, size part removed; may be empty
  uint16_t DBType = vqUndeclared;  // virtual type code, used when DataType is empty
  uint8_t AutoIncrement = 0;       // AUTOINCREMENT, or a single-column INTEGER primary key
  std::string DefaultValue;        // the lexem after DEFAULT, quotes kept
  int32_t Length = -1;             // first number of the size part; below 1 when none
  int32_t Scale = -1;              // second number of the size part; below 0 when none
  uint8_t NotNull = 0;             // NOT NULL was given
};

// One constraint: kind, generated name and the columns it covers.
struct TConstraintInfo {
  uint8_t Kind = ctPrimaryKey;  // ctPrimaryKey, ctUnique, ctCheck, ctForeignKey
  std::string Name;
  std::vector<TIndexColumnInfo> Columns;
};

// The parsed column list: columns in declaration order, then the constraints.
struct TTableMembers {
  std::vector<TColumnInfo> Columns;
  std::vector<TConstraintInfo> Constraints;
};

}  // namespace travo
