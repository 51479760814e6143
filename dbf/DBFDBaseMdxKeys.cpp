// The keys of MDX index tags (dBase IV, V and VII tables).

#include "dbf/DBFDBaseIV.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBaseInternal.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMdx.h"
#include "dbf/DBFParser.h"
#include "foundation/CLRClasses.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace travo {

using namespace dbf_internal;

// ---------------------------------------------------------------------------------------------
// MDX index keys and their upkeep (dBase IV, V and VII)

namespace {

constexpr const char* SWrongValueType = "Wrong ValueType %d";
constexpr const char* SUnknownFType = "Unknown fType %s";

// The date of a key given as text: '-' removed, then yyyymmdd.
TDateTime KeyTextToDate(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != '-') s.push_back(c);
  auto number = [&](size_t from, size_t count) {
    if (s.size() < from + count) throw EConvertError(Msg("'%s' is not a valid date", {text}));
    int value = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (s[i] < '0' || s[i] > '9') throw EConvertError(Msg("'%s' is not a valid date", {text}));
      value = value * 10 + (s[i] - '0');
    }
    return value;
  };
  TDateTime date = 0;
  if (!TryEncodeDate(number(0, 4), number(4, 2), number(6, 2), date))
    throw EConvertError(Msg("'%s' is not a valid date", {text}));
  return date;
}


}  // namespace

void TDBFDBaseIV::BuildIndexKey(TBytes& key, const TVirtualValue& value, int field, int tag) {
  TRAVO_ASSERT(IndexFile != nullptr);
  // A negative field: the key of the whole current record.
  Variant r = CalculateMdxKey(tag, field >= 0 ? &value : nullptr, field);
  MakeIndexKey(key, r, tag);
}

void TDBFDBaseIV::BuildFieldIndexKey(TBytes& key, Variant& value, int field, int tag) {
  TRAVO_ASSERT(IndexFile != nullptr);
  if (CopyAsciiTextKey(key, field, tag) || DigitsToNumberKey(key, field, tag)) return;
  ReadKeyFieldValue(value, field, nullptr);
  MakeIndexKey(key, value, tag);
}

bool TDBFDBaseIV::CopyAsciiTextKey(TBytes& key, int field, int tag) {
  if (IndexFile->GetTagKeyType(tag) != 'C' || GetFieldType(field) != 'C' ||
      (GetFieldFlags(field) & (DBFFieldBinary | DBFFieldNullable)) != 0)
    return false;
  const size_t size = static_cast<size_t>(FieldSizes[field]);
  const uint8_t* bytes = FieldData(field);
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] >= 0x80) return false;
  if (!KeepsAscii()) return false;
  // Decoded and encoded again, ASCII comes back as the same bytes, and no character straddles
  // the cut.
  const size_t length = static_cast<size_t>(IndexFile->GetTagKeyLength(tag));
  key.assign(length, static_cast<uint8_t>(' '));
  std::memcpy(key.data(), bytes, std::min(size, length));
  return true;
}

bool TDBFDBaseIV::DigitsToNumberKey(TBytes& key, int field, int tag) {
  const char letter = GetFieldType(field);
  if ((letter != 'N' && letter != 'F') || IndexFile->GetTagKeyType(tag) != 'N' ||
      (GetFieldFlags(field) & DBFFieldNullable) != 0)
    return false;
  const size_t size = static_cast<size_t>(FieldSizes[field]);
  const uint8_t* p = FieldData(field);
  size_t i = 0;
  while (i < size && p[i] == ' ') ++i;
  const bool negative = i < size && p[i] == '-';
  if (negative) ++i;
  auto digitsFrom = [&](size_t from) {
    size_t end = from;
    while (end < size && p[end] >= '0' && p[end] <= '9') ++end;
    return end;
  };
  const size_t integerEnd = digitsFrom(i);
  size_t end = integerEnd, fractionEnd = integerEnd;
  if (end < size && p[end] == '.') {
    fractionEnd = digitsFrom(end + 1);
    if (fractionEnd == end + 1) return false;  // "12.": the parsers decide
    end = fractionEnd;
  }
  // Right-aligned only: a number ending before the field's last byte teaches the field its
  // alignment as it is read (IsFieldNull), which the general path does.
  if (integerEnd == i || end != size) return false;
  // The general path reads the text as a whole number or a double (exactly: ParsePlainDecimal)
  // and encodes that: up to 15 digits the double's shortest digits are the text's own, so the
  // key is the same.
  const size_t fractionDigits = fractionEnd > integerEnd ? fractionEnd - integerEnd - 1 : 0;
  if (integerEnd - i + fractionDigits > 15) return false;
  auto text = [p](size_t from, size_t to) {
    return std::string_view(reinterpret_cast<const char*>(p) + from, to - from);
  };
  key.assign(12, 0);
  TMDXFile::DecimalDigitsToKey(
      negative, text(i, integerEnd),
      fractionEnd > integerEnd ? text(integerEnd + 1, fractionEnd) : std::string_view(),
      key.data());
  return true;
}

Variant TDBFDBaseIV::CalculateMdxKey(int tag, const TVirtualValue* value, int field) {
  TRAVO_ASSERT(Calculator != nullptr);
  TDBFExpression& root = Calculator->Calculate(
      this, IndexFile->GetTagExpression(tag), value, field,
      [this](Variant& r, const TVirtualValue* v, int32_t keyField, std::string_view name) {
        GetIndexFieldValue(r, v, keyField, name);
      });
  return root.Result;
}

void TDBFDBaseIV::MakeIndexKey(TBytes& key, const Variant& r, int tag) {
  const int32_t length = IndexFile->GetTagKeyLength(tag);
  TRAVO_ASSERT(length > 0);
  key.assign(static_cast<size_t>(length), 0);
  char type = IndexFile->GetTagKeyType(tag);
  if (type == 0) {
    const uint8_t kind = GetValueKind(r);
    type = kind == vtText ? 'C' : (r.VType() == varDate ? 'D' : 'N');
    IndexFile->SetTagKeyType(tag, type);
  }
  EncodeIndexKey(key, r, type);
}

void TDBFDBaseIV::EncodeIndexKey(TBytes& key, const Variant& r, char keyType) {
  const bool isNull = r.IsNull() || r.IsEmpty();
  // The kind of the expression's result decides how it is read (a text, a number, a date).
  const uint8_t kind = isNull ? vtNull : GetValueKind(r);
  switch (keyType) {
    case 'C': {
      std::fill(key.begin(), key.end(), static_cast<uint8_t>(' '));
      if (isNull) return;
      // In the table's code page, as other programs build the keys of the same tag; cut at a
      // character boundary.
      const std::string text = VarToStr(r);
      TBytes bytes =
          Encoding != nullptr ? Encoding->GetBytes(text) : TBytes(text.begin(), text.end());
      const size_t n = DBFCutLength(bytes, key.size(), Encoding);
      std::memcpy(key.data(), bytes.data(), n);
      return;
    }
    case 'N': {
      key.assign(12, 0);
      switch (kind) {
        case vtNull:
          key[0] = 0x34;
          key[1] = 0x01;
          return;
        case vtInteger:
          TMDXFile::IntegerToKey(r.AsInt64(), key.data());
          return;
        case vtFloat:
          TMDXFile::DoubleToKey(r.AsDouble(), key.data());
          return;
        case vtText: {
          std::string text = VarToStr(r);
          if (text.size() > 255) text.resize(255);
          TMDXFile::NumberTextToKey(text, key.data());
          return;
        }
        default:
          throw Exception(Msg(SWrongValueType, {kind}));
      }
    }
    case 'D': {
      if (isNull) return;
      const TDateTime date = kind == vtText ? KeyTextToDate(VarToStr(r)) : VarToDateTime(r);
      const double julian = DateTimeToJulian(date);
      uint64_t bits;
      std::memcpy(&bits, &julian, sizeof bits);
      if (key.size() >= 8) StoreLE64(key.data(), bits);
      return;
    }
    default:
      throw Exception(Msg(SUnknownFType, {std::string(1, keyType)}));
  }
}

void TDBFDBaseVII::EncodeIndexKey(TBytes& key, const Variant& r, char keyType) {
  const bool isNull = r.IsNull() || r.IsEmpty();
  switch (keyType) {
    case '+':
    case 'I':
      if (!isNull && key.size() >= 4) EncodeSortableInt32(r.AsInteger(), key.data());
      return;
    case '@':
      if (!isNull && key.size() >= 8) {
        const TDateTime t =
            GetValueKind(r) == vtText ? StrToDateTimeDef(VarToStr(r)) : VarToDateTime(r);
        EncodeSortableTimeStamp(t, key.data());
      }
      return;
    case 'O':
      if (!isNull && key.size() >= 8) EncodeSortableDouble(r.AsDouble(), key.data());
      return;
    default:
      TDBFDBaseIV::EncodeIndexKey(key, r, keyType);
  }
}

}  // namespace travo
