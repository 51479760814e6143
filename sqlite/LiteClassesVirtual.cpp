#include "sqlite/LiteClassesVirtual.h"

#include <cmath>
#include <cstdlib>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteErrorVirtual.h"
#include "sqlite/LiteTextConvert.h"

namespace travo {

namespace {

constexpr const char* SCannotConvertType = "Cannot convert type";

// The TBlob a by-reference Variant (0x4000) carries; raises for another object, nullptr for
// every other Variant.
TBlob* BlobOf(const Variant& value) {
  if (value.VType() != varByRef) return nullptr;
  TSharedObject* object = TSharedObject::FromVariant(value);
  auto* blob = dynamic_cast<TBlob*>(object);
  if (!blob) throw Exception(SCannotConvertType);
  return blob;
}

// "+05:30" for an offset in minutes; "" for 0.
std::string ZoneText(int32_t minutes) {
  if (minutes == 0) return std::string();
  int32_t magnitude = std::abs(minutes);
  std::string text = minutes < 0 ? "-" : "+";
  auto two = [&text](int32_t v) {
    text += static_cast<char>('0' + v / 10 % 10);
    text += static_cast<char>('0' + v % 10);
  };
  two(magnitude / 60);
  text += ':';
  two(magnitude % 60);
  return text;
}

// Milliseconds as a fraction of `digits` digits (cut, never rounded into the next second).
uint32_t ScaleMilliseconds(int ms, uint16_t digits) {
  uint32_t value = static_cast<uint32_t>(ms);
  for (int d = digits; d > 3; --d) value *= 10;
  for (int d = digits; d < 3; ++d) value /= 10;
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection link

bool TSQLiteConnectionLink::GetConnected() const { return GetAPI().DatabaseHandle != nullptr; }

void TSQLiteConnectionLink::Check(int resultCode) {
  if (resultCode != SQLITE_OK) RaiseSQLiteError(GetAPI(), resultCode);
}

std::string TSQLiteConnectionLink::EncodeStringEx(std::string_view s, bool unicode) {
  return unicode ? SanitizeUTF8(s) : std::string(s);
}

std::string TSQLiteConnectionLink::EncodeWideStringEx(std::u16string_view w, bool /*unicode*/) {
  return UTF16ToUTF8(w);
}

TSQLiteHandleConnection::TSQLiteHandleConnection(TSQLite3API& api) : FAPI(api) {}

TSQLiteHandleConnection::~TSQLiteHandleConnection() = default;

TSQLiteTypes& TSQLiteHandleConnection::GetTypes() {
  if (!FTypes) FTypes = std::make_unique<TSQLiteTypes>(this);
  return *FTypes;
}

// ---------------------------------------------------------------------------------------------
// Value converter

int TSQLiteTypes::GetStorageClass(TDataKind dataType, bool& isDateTime) const {
  isDateTime = false;
  switch (dataType) {
    case dkTinyInt:
    case dkSmallInt:
    case dkInteger:
    case dkBigInt:
    case dkByte:
    case dkWord:
    case dkLongWord:
    case dkBoolean:
      return scInteger;
    case dkReal:
    case dkFloat:
    case dkExtended:
    case dkMoney:
    case dkBCD:
    case dkFMTBCD:
      return scFloat;
    case dkDate:
    case dkTime:
    case dkDateTime:
    case dkTimeStamp:
      isDateTime = true;
      return scText;
    case dkBytes:
    case dkVarBytes:
    case dkBlob:
      return scBlob;
    default:  // dkUBigInt (beyond SQLite's integers), dkTimeStampOffset, texts, unknown kinds
      return scText;
  }
}

TDataKind TSQLiteTypes::VarTypeToDataType(TVarType varType) const {
  switch (varType) {
    case varSmallint:
      return dkSmallInt;
    case varInteger:
      return dkInteger;
    case varSingle:
    case varDouble:
      return dkFloat;
    case varCurrency:
      return dkMoney;
    case varDate:
      return dkDateTime;
    case varBoolean:
      return dkBoolean;
    case varShortInt:
    case varByte:
      return dkTinyInt;
    case varWord:
      return dkWord;
    case varLongWord:
      return dkLongWord;
    case varInt64:
      return dkBigInt;
    case 0x0101:
      return dkBytes;
    case varArray | varByte:
    case varByRef:
      return dkVarBytes;
    default:
      return dkUnknown;
  }
}

void TSQLiteTypes::DateTimeToText(std::string& text, const Variant& value, TDataKind dataType,
                                  uint16_t fractionDigits) const {
  switch (dataType) {
    case dkDate:
      text = FormatDateTime("yyyy-mm-dd", value.AsDateTime());
      return;
    case dkTime:
    case dkDateTime: {
      TDateTime dt = value.AsDateTime();
      text = FormatDateTime(dataType == dkTime ? "hh':'nn':'ss" : "yyyy-mm-dd hh':'nn':'ss", dt);
      if (fractionDigits > 0) {
        int h, m, s, ms;
        DecodeTime(dt, h, m, s, ms);
        text += LiteTextConvert::FormatFraction(ScaleMilliseconds(ms, fractionDigits),
                                                fractionDigits);
      }
      return;
    }
    case dkTimeStamp: {
      TSQLTimeStamp ts = VarToSQLTimeStamp(value);
      TSQLTimeStamp whole = ts;
      whole.Fractions = 0;
      text = SQLTimeStampToStr("yyyy-mm-dd hh':'nn':'ss", whole) +
             LiteTextConvert::FormatFraction(ts.Fractions, LiteTextConvert::FractionDigits);
      return;
    }
    case dkTimeStampOffset: {
      TSQLTimeStampOffset ts = VarToSQLTimeStampOffset(value);
      TSQLTimeStamp whole{ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, 0};
      text = SQLTimeStampToStr("yyyy-mm-dd hh':'nn':'ss", whole) +
             LiteTextConvert::FormatFraction(ts.Fractions, LiteTextConvert::FractionDigits);
      // The zone from the offset in minutes: the record keeps the sign of offsets below one
      // hour in its minute field.
      std::string zone = ZoneText(SQLTimeStampOffsetMinutes(ts));
      if (!zone.empty()) text += ' ' + zone;
      return;
    }
    default:
      text = VarToStr(value);
  }
}

void TSQLiteTypes::VariantToBytes(TBytes& bytes, const Variant& value,
                                  sqlite3_destructor_type& destructor) const {
  if (value.VType() == (varArray | varByte)) {
    bytes = VarArrayToBytes(value);
    destructor = SQLITE_TRANSIENT;
    return;
  }
  if (TBlob* blob = BlobOf(value)) {
    blob->Pack(0);
    bytes = blob->GetAsBytes();
    destructor = SQLITE_STATIC;
    return;
  }
  std::string text = VarToStr(value);
  bytes.assign(text.begin(), text.end());
  destructor = SQLITE_TRANSIENT;
}

void TSQLiteTypes::VariantToText(std::string& text, const Variant& value) const {
  if (FConnection->GetUseUnicode()) {
    TBlob* blob = BlobOf(value);
    text = FConnection->EncodeWideString(blob ? blob->GetAsWideString() : VarToWideStr(value));
  } else {
    TBlob* blob = BlobOf(value);
    text = FConnection->EncodeString(blob ? blob->GetAsAnsiString() : VarToStr(value));
  }
}

}  // namespace travo
