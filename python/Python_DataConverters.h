// The binding's own time-of-day kinds and their converters to and from text. Python's
// datetime.time has no date, so a time travels either as a bare time record or as a timestamp
// record whose date part is 0001-01-01; these converters let a text column be read as a time and
// a time be stored into a text parameter.
#pragma once

#include <cstdint>

#include "typemap/CRDataTypeMap.h"

namespace travo {

// dkTimeRecord (251): Hour, Minute, Second (uint16 each), two bytes of padding, Fraction (uint32,
// microseconds). dkTimeStampTime (252): a TSQLTimeStamp of which only the time fields carry the
// value. Both kinds are declared with the others in foundation/MemData.h.
constexpr int32_t TimeRecordSize = 12;

struct TTimeRecord {
  uint16_t Hour = 0, Minute = 0, Second = 0;
  uint32_t Fraction = 0;
};
// The record's bytes at p, read and written field by field.
TTimeRecord LoadTimeRecord(const void* p);
void StoreTimeRecord(void* p, const TTimeRecord& value);

namespace TPythonDataConverters {
TConvertStatus StrToTimeRecord(TConvertInfo& info);
TConvertStatus TimeRecordToStr(TConvertInfo& info);
TConvertStatus TimeStampTimeToStr(TConvertInfo& info);
TConvertStatus StrToTimeStampTime(TConvertInfo& info);
TConvertStatus TimeStampTimeToWideStr(TConvertInfo& info);
TConvertStatus WideStrToTimeStampTime(TConvertInfo& info);
// The same from the heap text kinds, whose cell holds a pointer to the text.
TConvertStatus ExtStrToTimeRecord(TConvertInfo& info);
TConvertStatus ExtStrToTimeStampTime(TConvertInfo& info);
TConvertStatus ExtWideStrToTimeStampTime(TConvertInfo& info);
}  // namespace TPythonDataConverters

class TPythonConverterManager {
 public:
  // Adds the six pairs between the time kinds and text to a provider's registry, and the reads of
  // the time kinds from heap text.
  static void RegisterConverters(TConverterManager& manager);
};

}  // namespace travo
