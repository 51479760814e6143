// The options a connection gives each of its tables.
#pragma once

#include <string>

#include "dbf/DBFConsts.h"
#include "platform/Locale.h"

namespace travo {

// One value, copied whole from the connection to each table's data source and on to the table,
// so that a key reaches every path or none; a source that must read every byte as it is (the
// maintenance statements') changes its copy by assignment. A connection key that reaches the
// tables is a member here (see CONTRIBUTING.md).
struct TDBFTableOptions {
  TDBFCodePage CodePage = dpDefault;
  TDBFConnectMode ConnectMode = cmShared;
  TDBFIndexKind IndexOnReading = ikNative;
  bool IgnoreDataErrors = false;
  bool IgnoreMetadataErrors = false;
  bool IgnoreBrokenTables = false;
  bool IgnoreIndexErrors = false;  // a failing production index is dropped
  TDBFIdentifierCase IdentifierCase = icOriginal;
  bool AllFieldsAsNullable = false;
  bool UseFileCodepage = true;

  bool operator==(const TDBFTableOptions&) const = default;

  // A name of a field or a table file in the case IdentifierCase gives names (ASCII letters
  // only: a name is matched ignoring ASCII case).
  std::string CasedName(std::string name) const {
    switch (IdentifierCase) {
      case icLower: return AsciiLowerCase(name);
      case icUpper: return AsciiUpperCase(name);
      default: return name;
    }
  }
};

}  // namespace travo
