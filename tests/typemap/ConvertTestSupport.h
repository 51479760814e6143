// Helpers shared by the converter tests.
#pragma once

#include <cstdint>

#include "typemap/CRDataTypeMap.h"

namespace travo {

// The record of one converter call: source and destination with their lengths, the error mode and
// the heap the Ext kinds allocate from.
inline TConvertInfo MakeInfo(const void* source, int32_t sourceLength, void* dest,
                             int32_t destLength, bool ignore = false, TStringHeap* heap = nullptr) {
  TConvertInfo info;
  info.Source = source;
  info.SourceLength = sourceLength;
  info.Dest = dest;
  info.DestLength = destLength;
  info.IgnoreConvertErrors = ignore;
  info.StringHeap = heap;
  return info;
}

}  // namespace travo
