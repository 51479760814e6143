#include "foundation/VirtualValues.h"

#include <cmath>

#include "foundation/MemData.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"

namespace travo {

// TVirtualValue --------------------------------------------------------------------------------

void TVirtualValue::SetNull() {
  ValueType = vtNull;
  Value = Variant::Null();
  ValueObject.Reset();
}

void TVirtualValue::SetInt64(int64_t value) {
  ValueType = vtInteger;
  Int64Value = value;
  Value = Variant(static_cast<long long>(value));
  ValueObject.Reset();
}

void TVirtualValue::SetBoolean(bool value) {
  ValueType = vtInteger;
  Int64Value = value ? 1 : 0;
  Value = Variant(value);
  ValueObject.Reset();
}

void TVirtualValue::SetDouble(double value) {
  ValueType = vtFloat;
  DoubleValue = value;
  Value = Variant(value);
  ValueObject.Reset();
}

void TVirtualValue::SetText(std::string value) {
  ValueType = vtText;
  Value = Variant(std::move(value));
  ValueObject.Reset();
}

void TVirtualValue::SetAnsiText(std::string value) {
  ValueType = vtAnsiText;
  Value = Variant(value);
  AnsiValue = std::move(value);
  ValueObject.Reset();
}

void TVirtualValue::SetWideText(std::u16string value) {
  ValueType = vtWideText;
  Value = Variant(value);
  WideValue = std::move(value);
  ValueObject.Reset();
}

void TVirtualValue::SetBlob(TRefPtr<TBlob> blob) {
  ValueType = vtBytes;
  Value = Variant();
  if (blob) blob->ToVariant(Value);
  ValueObject = std::move(blob);
}

void TVirtualValue::SetBytes(std::span<const uint8_t> bytes) {
  ValueType = vtBytes;
  Value = VarArrayFromBytes(bytes);
  ValueObject.Reset();
}

// VirtualStrToDateTime ----------------------------------------------------------------------------

namespace {

const TFormatSettings& FixedDateTimeSettings() {
  static const TFormatSettings settings = [] {
    TFormatSettings s;
    s.DateSeparator = '-';
    s.TimeSeparator = ':';
    s.ShortDateFormat = "yyyy-mm-dd";
    s.ShortTimeFormat = "hh:nn:ss";
    s.LongTimeFormat = "hh:nn:ss";
    return s;
  }();
  return settings;
}

// A date with an optional time, or a time alone.
bool TryRead(std::string_view text, const TFormatSettings& settings, TDateTime& value) {
  return TryStrToDateTime(text, value, settings) || TryStrToTime(text, value, settings);
}

}  // namespace

TDateTime VirtualStrToDateTime(uint16_t kind, std::string_view text) {
  TDateTime value = 0.0;
  if (!TryRead(text, FixedDateTimeSettings(), value) &&
      !TryRead(text, DefaultFormatSettings(), value)) {
    const char* message = kind == dkDate   ? "'%s' is not a valid date"
                          : kind == dkTime ? "'%s' is not a valid time"
                                           : "'%s' is not a valid date and time";
    throw EConvertError(Format(message, {text}));
  }
  if (kind == dkDate) return std::trunc(value);
  if (kind == dkTime) return std::fabs(value - std::trunc(value));
  return value;
}

}  // namespace travo
