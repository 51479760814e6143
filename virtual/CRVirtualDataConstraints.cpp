// A plan's terms: their values given the column's kind, and whether a record satisfies them.
#include <cmath>
#include <string>

#include "foundation/CRTimeStamp.h"
#include "platform/Exceptions.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "sqlite/LiteTextConvert.h"
#include "virtual/CRVirtualData.h"
#include "virtual/CRVirtualDataInternal.h"

namespace travo {

using namespace virtual_internal;

namespace {

bool TryParseBoolean(std::string_view text, bool& value) {
  if (SameText(text, "true")) return value = true, true;
  if (SameText(text, "false")) return value = false, true;
  double number = 0;
  if (TryParseDouble(text, number)) return value = number != 0, true;
  return false;
}

}  // namespace

void TVirtualData::PrepareConstraint(TVirtualConstraint& c) {
  if (c.LocalIndex < 0 || c.LocalIndex >= static_cast<int32_t>(LocalIndexes.size()) ||
      !c.Index) {
    c.LocalIndex = -1;
    c.Index.reset();
    return;
  }
  TVirtualLocalIndex& index = *c.Index;
  for (size_t i = 0; i < c.Items.size(); ++i) {
    TVirtualConstraintItem& item = c.Items[i];
    if (item.FieldIndex < 0 || item.FieldIndex >= static_cast<int32_t>(Fields.size())) continue;
    int32_t k = index.GetKeyField(Fields[static_cast<size_t>(item.FieldIndex)].FieldNo);
    TVirtualValue& v = item.Value;
    if (index.IsIntegerKey(k)) {
      item.KeyTyped = v.ValueType == vtInteger;
      int64_t number = 0;
      if (!item.KeyTyped && IsTextType(v.ValueType) && TryParseInt64(TextOf(v), number)) {
        v.SetInt64(number);
        item.KeyTyped = true;
      }
    } else if (index.IsFloatKey(k) || index.IsDateTimeKey(k)) {
      item.KeyTyped = v.ValueType == vtFloat;
      if (item.KeyTyped) continue;
      if (v.ValueType == vtInteger) {
        v.SetDouble(static_cast<double>(v.Int64Value));
        item.KeyTyped = true;
      } else if (IsTextType(v.ValueType)) {
        std::string text = TextOf(v);
        double number = 0;
        bool ok = false;
        if (index.IsDateTimeKey(k)) {
          try {
            number = VirtualStrToDateTime(Fields[static_cast<size_t>(item.FieldIndex)].DataType,
                                          text);
            ok = true;
          } catch (const EConvertError&) {
          }
        } else {
          ok = TryParseDouble(text, number);
        }
        if (ok) {
          v.SetDouble(number);
          item.KeyTyped = true;
        }
      }
    } else if (index.IsAnsiStringKey(k) || index.IsWideStringKey(k)) {
      item.KeyTyped = v.ValueType == vtAnsiText || v.ValueType == vtWideText;
    }
  }
  // The key term's value did not take the key's type: the index cannot answer it (an integer
  // key compared with text that is no number sorts below it in SQL), so every record is read and
  // every term checked.
  const TVirtualConstraintItem& key = c.Items[static_cast<size_t>(c.KeyItem)];
  int32_t keyField = index.GetKeyField(Fields[static_cast<size_t>(key.FieldIndex)].FieldNo);
  if (!index.IsIntegerKey(keyField) && !index.IsFloatKey(keyField) &&
      !index.IsDateTimeKey(keyField) && !index.IsAnsiStringKey(keyField) &&
      !index.IsWideStringKey(keyField)) {
    // A key of no kind the index compares (blobs): every record is read instead.
    c.LocalIndex = -1;
    c.Index.reset();
    return;
  }
  if (key.KeyTyped || key.Value.ValueType == vtNull) return;
  // The key term's value is given the key's type here, once, so that the search and the steps
  // after it compare alike. A value that does not take the column's kind (text that is no number
  // against a number key, which sorts above every number in SQL) cannot be searched for: every
  // record is read and every term checked instead.
  Variant converted;
  TVirtualConstraintItem& k = c.Items[static_cast<size_t>(c.KeyItem)];
  bool blobOnText = k.Value.ValueType == vtBytes && IsTextKind(GetFieldType(k.FieldIndex));
  if (blobOnText || !ConvertConstraintValue(k.FieldIndex, k.Value, converted) ||
      converted.IsNull()) {
    c.LocalIndex = -1;
    c.Index.reset();
    return;
  }
  switch (converted.VType()) {
    case varInt64: case varInteger: case varSmallint: case varShortInt: case varByte:
    case varWord: case varLongWord: case varBoolean:
      k.Value.SetInt64(converted.AsInt64());
      break;
    case varDouble: case varSingle: case varCurrency: case varDate:
      k.Value.SetDouble(converted.AsDouble());
      break;
    case varUString: case varOleStr:
      k.Value.SetWideText(converted.AsUString());
      break;
    case varString:
      k.Value.SetAnsiText(converted.AsString());
      break;
    default:
      c.LocalIndex = -1;
      c.Index.reset();
      return;
  }
  k.KeyTyped = true;
}

bool TVirtualData::MatchConstraintItem(const TVirtualConstraintItem& item) {
  const TVirtualValue& v = item.Value;
  if (v.ValueType == vtNull) {
    if (item.Operation == voIsNull) return IsFieldNull(item.FieldIndex);
    if (item.Operation == voIsNotNull) return !IsFieldNull(item.FieldIndex);
    return false;
  }
  if (item.Operation == voIsNull) return IsFieldNull(item.FieldIndex);
  if (item.Operation == voIsNotNull) return !IsFieldNull(item.FieldIndex);
  if (item.Comparable && item.KeyTyped) {
    if (v.ValueType == vtInteger) return MatchFieldInt64(item.FieldIndex, item.Operation,
                                                         v.Int64Value);
    if (v.ValueType == vtFloat) return MatchFieldDouble(item.FieldIndex, item.Operation,
                                                        v.DoubleValue);
    return MatchFieldValue(item.FieldIndex, item.Operation, v.Value, item.Collation);
  }
  if (item.ConvertedOk)
    return MatchFieldValue(item.FieldIndex, item.Operation, item.Converted, item.Collation);
  // The value does not take the column's kind (text that is no number against a number
  // column): in SQL such a value sorts above every number, so the field is below it.
  if (IsFieldNull(item.FieldIndex)) return false;
  return VirtualSatisfies(item.Operation, -1);
}

bool TVirtualData::IsTermExact(const TVirtualConstraintItem& item) const {
  if (item.Operation == voIsNull || item.Operation == voIsNotNull) return true;
  if (item.FieldIndex < 0 || item.FieldIndex >= static_cast<int32_t>(Fields.size())) return false;
  const TVirtualValue& v = item.Value;
  if (v.ValueType == vtNull) return true;  // nothing compares with NULL, here as in SQL
  const TVirtualFieldDesc& field = Fields[static_cast<size_t>(item.FieldIndex)];
  // Whole numbers a double holds exactly: the source may compare numbers as doubles.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  auto exactInteger = [&] {
    return v.ValueType == vtInteger && v.Int64Value >= -9007199254740992LL &&
           v.Int64Value <= 9007199254740992LL;
  };
  auto exactReal = [&] {
    return v.ValueType == vtFloat && std::isfinite(v.DoubleValue) &&
           std::fabs(v.DoubleValue) <= kExact;
  };
  // A field of more than 15 digits may hold numbers a double rounds.
  const bool fieldFitsDouble = field.Length == 0 || field.Length <= 15;
  switch (field.DataType) {
    case dkVarChar: case dkExtVarChar: case dkChar: case dkText:
    case dkWVarChar: case dkExtWVarChar: case dkWChar: case dkWText:
      // Only text: a number takes the column's text affinity when it is a literal, but SQLite
      // also hands over the value of another column the WHERE clause fixes (x = 1.5 AND
      // name >= x gives name >= 1.5), and that comparison applies the other column's numeric
      // affinity instead. Which of the two a number came from is not told, so SQLite decides.
      return IsTextType(v.ValueType);
    case dkTinyInt: case dkSmallInt: case dkInteger: case dkBigInt: case dkByte: case dkWord:
    case dkLongWord: case dkUBigInt: case dkReal: case dkFloat: case dkExtended: case dkBCD:
    case dkFMTBCD:
      // Text is left to SQL: its rules for text that looks like a number are its own.
      return fieldFitsDouble && (exactInteger() || exactReal());
    case dkMoney: {
      // Currency holds four decimals within +-922337203685477: other values are rounded or
      // refused by the conversion.
      double d = v.ValueType == vtInteger ? static_cast<double>(v.Int64Value)
                 : v.ValueType == vtFloat ? v.DoubleValue
                                          : std::nan("");
      return std::isfinite(d) && std::fabs(d) < 922337203685477.0 &&
             std::nearbyint(d * 10000.0) == d * 10000.0 && (exactInteger() || exactReal());
    }
    case dkBoolean:
      // SQL reads a logical as 0 or 1: only those equal it, and text never does.
      if (item.Operation != voEQ && item.Operation != voNE) return false;
      if (v.ValueType == vtInteger) return v.Int64Value == 0 || v.Int64Value == 1;
      if (v.ValueType == vtFloat) return v.DoubleValue == 0.0 || v.DoubleValue == 1.0;
      return false;
    case dkDate: case dkDateTime: {
      // SQL compares the column's text: only a complete text of that very form ("yyyy-mm-dd",
      // "yyyy-mm-dd hh:nn:ss") orders as the date it names. Numbers are never equal to text.
      // A column that shows a fraction of a second shows it after that text, and only where
      // the value has one: it orders after the whole second there too.
      if (!IsTextType(v.ValueType) || item.Collation == vcOther) return false;
      const std::string text = TextOf(v);
      const size_t size = field.DataType == dkDate ? 10 : 19;
      if (text.size() != size) return false;
      for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        const bool separator = i == 4 || i == 7 || i == 10 || i == 13 || i == 16;
        const char expected = i == 10 ? ' ' : (i == 13 || i == 16) ? ':' : '-';
        if (separator ? c != expected : (c < '0' || c > '9')) return false;
      }
      auto number = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
      TDateTime date{};
      if (!TryEncodeDate(number(0, 4), number(5, 2), number(8, 2), date)) return false;
      if (size == 19 && (number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 59))
        return false;
      return true;
    }
    default:
      return false;
  }
}

void TVirtualData::ConvertConstraintValues(TVirtualConstraint& constraint) {
  for (TVirtualConstraintItem& item : constraint.Items) {
    item.Converted.Clear();
    item.ConvertedOk = false;
    if (item.FieldIndex < 0 || item.Value.ValueType == vtNull) continue;
    // A blob is never equal to text in SQL (it sorts above it), so it is not read as text here.
    if (item.Value.ValueType == vtBytes && IsTextKind(GetFieldType(item.FieldIndex))) continue;
    item.ConvertedOk = ConvertConstraintValue(item.FieldIndex, item.Value, item.Converted);
  }
}

bool TVirtualData::ConvertConstraintValue(int32_t fieldIndex, const TVirtualValue& v,
                                          Variant& r) {
  r = Variant::Null();
  uint16_t kind = Fields.at(static_cast<size_t>(fieldIndex)).DataType;
  const uint8_t t = v.ValueType;
  if (t == vtNull && kind != dkBCD && kind != dkFMTBCD) return true;
  auto text = [&]() -> std::string {
    switch (t) {
      case vtInteger: return std::to_string(v.Int64Value);
      // SQLite's text of a REAL, so that the text column compares what SQLite compares.
      case vtFloat: return VirtualRealToText(v.DoubleValue);
      case vtBytes: return BytesOf(v.Value);
      default: return TextOf(v);
    }
  };
  switch (kind) {
    case dkVarChar: case dkExtVarChar: case dkChar: case dkText:
      r = Variant(text());
      return true;
    case dkWVarChar: case dkExtWVarChar: case dkWChar: case dkWText:
      r = Variant::FromUString(UTF8ToUTF16(text()));
      return true;
    case dkTinyInt: case dkSmallInt: case dkInteger: case dkBigInt: case dkByte: case dkWord:
    case dkLongWord: case dkUBigInt: {
      if (t == vtInteger) return r = Variant(static_cast<long long>(v.Int64Value)), true;
      if (t == vtFloat) return r = Variant(v.DoubleValue), true;
      if (t == vtBytes) return false;
      // Text that reads as a number compares as that number (SQL's numeric affinity).
      std::string s = TextOf(v);
      int64_t i = 0;
      double d = 0;
      if (TryParseInt64(s, i)) return r = Variant(static_cast<long long>(i)), true;
      if (TryParseDouble(s, d)) return r = Variant(d), true;
      return false;
    }
    case dkReal: case dkFloat: case dkExtended: {
      if (t == vtInteger) return r = Variant(static_cast<double>(v.Int64Value)), true;
      if (t == vtFloat) return r = Variant(v.DoubleValue), true;
      if (t == vtBytes) return false;
      double d = 0;
      if (!TryParseDouble(TextOf(v), d)) return false;
      r = Variant(d);
      return true;
    }
    case dkMoney: {
      Currency c{};
      if (t == vtInteger) return TryDoubleToCurr(static_cast<double>(v.Int64Value), c) &&
                                 (r = Variant(c), true);
      if (t == vtFloat) return TryDoubleToCurr(v.DoubleValue, c) && (r = Variant(c), true);
      if (t == vtBytes) return false;
      double d = 0;
      if (!TryParseDouble(TextOf(v), d) || !TryDoubleToCurr(d, c)) return false;
      r = Variant(c);
      return true;
    }
    case dkBCD: case dkFMTBCD: {
      if (t == vtNull) return true;
      if (t == vtInteger) return r = Variant(static_cast<double>(v.Int64Value)), true;
      if (t == vtFloat) return r = Variant(v.DoubleValue), true;
      double d = 0;
      if (!TryParseDouble(IsTextType(t) ? TextOf(v) : std::string(), d)) return false;
      r = Variant(d);
      return true;
    }
    case dkDate: case dkTime: case dkDateTime:
      if (t == vtInteger) return r = Variant::FromDate(static_cast<double>(v.Int64Value)), true;
      if (t == vtFloat) return r = Variant::FromDate(v.DoubleValue), true;
      if (!IsTextType(t)) return true;
      try {
        r = Variant::FromDate(VirtualStrToDateTime(kind, TextOf(v)));
      } catch (const EConvertError&) {
        return false;
      }
      return true;
    case dkTimeStampOffset:
      if (!IsTextType(t)) return true;
      try {
        TSQLTimeStampOffset ts{};
        LiteTextConvert::TextToTimeStampOffset(ts, TextOf(v), '-', ':', "yyyy-mm-dd",
                                               "hh:nn:ss");
        r = VarSQLTimeStampOffsetCreate(ts);
      } catch (const EConvertError&) {
        return false;
      }
      return true;
    case dkBoolean: {
      if (t == vtInteger) return r = Variant(v.Int64Value != 0), true;
      if (t == vtFloat) return r = Variant(v.DoubleValue != 0), true;
      if (t == vtBytes) return true;
      bool b = false;
      if (!TryParseBoolean(TextOf(v), b)) return false;
      r = Variant(b);
      return true;
    }
    case dkBytes: case dkBlob:
      if (t == vtBytes) {
        // As a byte array: a blob held by reference lives only as long as the value.
        std::string b = BytesOf(v.Value);
        r = VarArrayFromBytes({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
        return true;
      }
      if (IsTextType(t)) {
        std::string s = TextOf(v);
        r = VarArrayFromBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
      }
      return true;
    default:
      return true;
  }
}

}  // namespace travo
