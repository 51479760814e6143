// The DBF column type codes (501-552): the DBF engine gives each field letter one of them, and the
// type catalogue lists them beside the SQLite and virtual-layer codes.
#pragma once

#include <cstdint>

namespace travo {

// The type code under which the rest of the system knows a DBF column. 506 has no letter and
// no name; where it is met it is a date-time code mapping to dkTimeStamp.
enum TDBFDataType : uint16_t {
  dbfChar = 501,
  dbfMemo = 502,
  dbfNumeric = 503,
  dbfDate = 504,
  dbfTime = 505,
  dbfLogical = 507,
  dbfFloat = 508,
  dbfDouble = 509,
  dbfInteger = 510,
  dbfBlob = 511,
  dbfVarBinary = 512,
  dbfVarChar = 513,
  dbfCurrency = 551,
  dbfAutoincrement = 552
};

constexpr uint16_t dbfTimeStamp506 = 506;

}  // namespace travo
