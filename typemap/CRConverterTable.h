// The built-in converter pairs: the 756 (stored kind, mapped kind) rows that every converter
// manager registers, each with its converter both ways and its size procedures.
// BuiltInConverterRows(), declared in CRDataTypeMap.h, hands them out in registration order.
#pragma once

#include <cstddef>

namespace travo {

// Number of built-in rows; no (source, destination) pair occurs twice.
constexpr size_t BuiltInConverterRowCount = 756;

}  // namespace travo
