#include "dbf/DBFFoxPro.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "dbf/DBFCdx.h"
#include "dbf/DBFCodecs.h"
#include "dbf/DBFDescriptor.h"
#include "dbf/DBFFieldTypes.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "foundation/TableMembers.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/TextUtils.h"

namespace travo {

namespace {

constexpr const char* SNotImplementedType = "Type %s not implemented yet";
constexpr const char* SUnknownFieldLength = "Unknown field length for field %s type %s";
constexpr const char* SFieldLengthOutOfRange = "Field length %d of the field \"%s\" is out of range";
constexpr const char* SDataTypeMismatch = "Data type mismatch in field %s";
constexpr const char* SValueOutOfRange = "Value %s is out of range for the field \"%s\"";
constexpr const char* SAutoincOverflow = "The autoincrement counter of the field \"%s\" overflows";
constexpr const char* SMemoBlockTooWide = "Memo block %d does not fit the field \"%s\"";
constexpr const char* SIndexFileMissing =
    "The index file %s of the table %s is missing: writing the table would leave it stale "
    "(with IgnoreIndexErrors the table is written without it)";
constexpr const char* SNoIndexSupport =
    "The compound index of the table cannot be maintained: %s";

// Descriptor bytes of Visual FoxPro.
constexpr int kFlagsByte = 18;
constexpr int kCounterByte = 19;
constexpr int kStepByte = 23;

std::string Msg(std::string_view format, std::initializer_list<FormatArg> args) {
  return travo::Format(format, args);
}

std::string Letter(char c) { return std::string(1, c); }

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::vector<std::string> CdxTagExpressions(TDBFIndexFile& index) {
  std::vector<std::string> list;
  index.GetTagExpressions(list);
  return list;
}

void BuildCdxKey(TDBFDBase& table, TBytes& key, const TVirtualValue& value, int field, int tag);
void EncodeCdxKey(TDBFDBase& table, TBytes& key, const Variant& r, int tag);

TFoxProIndexSupport& IndexSupport() {
  static TFoxProIndexSupport support{&TCDXFile::CreateFor, &CdxTagExpressions, &BuildCdxKey,
                                     &EncodeCdxKey};
  return support;
}

// The Variant of a cell value, also when only the typed field was filled.
Variant ValueOf(const TVirtualValue& v) {
  if (!v.Value.IsEmpty()) return v.Value;
  switch (v.ValueType) {
    case vtInteger: return Variant(static_cast<int64_t>(v.Int64Value));
    case vtFloat: return Variant(v.DoubleValue);
    case vtAnsiText: return Variant(v.AnsiValue);
    case vtWideText: return Variant(v.WideValue);
    default: return v.Value;
  }
}

std::string TextOf(const TVirtualValue& v) {
  if (v.ValueType == vtAnsiText && v.Value.IsEmpty()) return v.AnsiValue;
  return VarToStr(ValueOf(v));
}

bool IsBlankText(const TVirtualValue& v) {
  return (v.ValueType == vtText || v.ValueType == vtAnsiText || v.ValueType == vtWideText) &&
         TrimBlanks(TextOf(v)).empty();
}

// The number of an integer value held as a 64-bit integer (or in the typed field alone), as
// AsInt64 gives it; false for every other kind, which takes the general conversion.
bool PlainInt64(const TVirtualValue& v, int64_t& n) {
  if (v.ValueType != vtInteger) return false;
  if (v.Value.IsEmpty()) {
    n = v.Int64Value;
    return true;
  }
  if (v.Value.VType() != varInt64) return false;
  n = v.Value.RawInt64();
  return true;
}

// The same for a float value held as a double.
bool PlainDouble(const TVirtualValue& v, double& x) {
  if (v.ValueType != vtFloat) return false;
  if (v.Value.IsEmpty()) {
    x = v.DoubleValue;
    return true;
  }
  if (v.Value.VType() != varDouble) return false;
  x = v.Value.RawDouble();
  return true;
}

// The Julian day of day number 0 (the day before 0001-01-01).
constexpr int32_t kJulianDayBeforeDayOne = 1721425;

// A finite decimal number written with '.', digits only (no "inf", "nan" or hexadecimal).
bool ParseDecimal(std::string_view s, double& value) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+'))
      return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(value);
}

bool ParseInteger(std::string_view s, int64_t& value) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Decimal text to ten-thousandths exactly: more than four fraction digits are rounded as
// decimals, halves away from zero, as numbers with more decimals than their field are.
bool ParseCurrencyText(std::string_view s, int64_t& raw) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return false;
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || !digits(frac)) return false;
  // Magnitudes are built negative so that the lowest currency value fits too.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  auto push = [&](int digit) {
    if (acc < (kMin + digit) / 10) return false;
    acc = acc * 10 - digit;
    return true;
  };
  for (char c : whole)
    if (!push(c - '0')) return false;
  for (size_t i = 0; i < 4; ++i)
    if (!push(i < frac.size() ? frac[i] - '0' : 0)) return false;
  if (frac.size() > 4 && frac[4] >= '5') {
    if (acc == kMin) return false;
    acc -= 1;  // one more ten-thousandth of magnitude
  }
  if (!negative) {
    if (acc == kMin) return false;
    acc = -acc;
  }
  raw = acc;
  return true;
}

// A double to ten-thousandths, rounded as decimals with halves away from zero (1.00005 gives
// 1.0001 although the double lies a little below the half); false outside the currency range.
bool DoubleToCurrency(double x, int64_t& raw) {
  if (!std::isfinite(x)) return false;
  return ParseCurrencyText(DBFFixedText(x, 4), raw);
}

// Compound index keys ------------------------------------------------------------------------

constexpr const char* SUnknownKeyValueType = "Unknown ValueType %d";
constexpr const char* SUnknownVType = "Unknown v_type %d";
constexpr const char* SUnknownFType = "Unknown fType %s";

// A date or date-time the key encodes as its Julian day (with the time as the fraction).
TDateTime KeyDateTime(TDBFDBase& table, const Variant& r, bool dateOnly) {
  if (!VarIsStr(r)) return r.AsDateTime();
  if (!dateOnly) return table.StrToDateTimeDef(VarToStr(r));
  std::string s;
  for (char c : VarToStr(r))
    if (c != '-') s.push_back(c);
  int y = 0, m = 0, d = 0;
  auto part = [&](size_t at, size_t n, int& out) {
    if (s.size() < at + n) return false;
    auto res = std::from_chars(s.data() + at, s.data() + at + n, out);
    return res.ec == std::errc() && res.ptr == s.data() + at + n;
  };
  if (!part(0, 4, y) || !part(4, 2, m) || !part(6, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
    throw EConvertError(Msg("'%s' is not a valid date", {VarToStr(r)}));
  return JulianDayToDateTime(DateToJulianDay(y, m, d));
}

// The key of the expression's result `r`, `keyed` / `field` the value and field BuildCdxKey
// was given (nullptr / -1: the record as it is).
void EncodeCdxKeyOf(TDBFDBase& table, TBytes& key, const Variant& r, const TVirtualValue* keyed,
                    int field, int tag) {
  TDBFIndexFile* index = table.GetIndexFile();
  const int32_t length = index->GetTagKeyLength(tag);
  TRAVO_ASSERT(length > 0);
  key.assign(static_cast<size_t>(length), 0);
  TDBFExpression& tree = index->GetTagExpression(tag);
  char type = index->GetTagKeyType(tag);
  if (type == 0) {
    type = CDXKeyTypeOfResult(r);
    if (type == 0) return;  // a null key of a tag whose type nothing has shown yet
    index->SetTagKeyType(tag, type);
  }
  // Keys over nullable fields may start with a flag byte: 0x80 for a value, 0x00 for NULL
  // followed by the blank value part (blanks for text and logicals, zeros for the rest).
  const bool nullable = index->IsTagFieldNullable(tag);
  if (nullable && r.IsNull()) {
    if (type == 'C' || type == 'L') std::fill(key.begin() + 1, key.end(), uint8_t{' '});
    return;
  }
  uint8_t* part = key.data() + (nullable ? 1 : 0);
  const size_t room = static_cast<size_t>(length - (nullable ? 1 : 0));
  auto flag = [&] {
    if (nullable) key[0] = 0x80;
  };
  // An empty text has no bytes to copy (its buffer may be null).
  auto put = [&](const void* bytes, size_t n) {
    if (n > 0 && room > 0) std::memcpy(part, bytes, std::min(n, room));
  };
  uint8_t buffer[8];
  switch (type) {
    case '+':
    case 'I':
      if (r.IsNull()) return;
      flag();
      EncodeSortableInt32Raw(r.AsInteger(), buffer);
      put(buffer, 4);
      return;
    case 'C':
    case 'V': {
      if (type == 'C') std::fill(key.begin(), key.end(), uint8_t{' '});
      if (r.IsNull()) return;
      flag();
      // Text keys hold the table's code page, cut at a character boundary, as the records do.
      const std::string text = VarToStr(r);
      TBytes bytes = table.Encoding != nullptr ? table.Encoding->GetBytes(text)
                                               : TBytes(text.begin(), text.end());
      const size_t n = DBFCutLength(bytes, room, table.Encoding);
      put(bytes.data(), n);
      return;
    }
    case 'L': {
      uint8_t c = ' ';
      if (!r.IsNull()) {
        const bool yes = r.AsBoolean();
        // The letters the key's field is written with (a single-field tag's field).
        const int logical = field >= 0 ? field : tree.FieldIndex;
        const bool yesNo = logical >= 0 &&
                           logical < static_cast<int>(table.LearnedLogicalFormats().size()) &&
                           table.LearnedLogicalFormats()[logical] == lfYesNo;
        c = yesNo ? (yes ? 'Y' : 'N') : (yes ? 'T' : 'F');
      }
      flag();
      put(&c, 1);
      return;
    }
    case 'Y': {
      if (r.IsNull()) return;
      flag();
      int64_t raw = 0;
      if ((r.VType() & varTypeMask) == varCurrency) {
        raw = r.AsCurrency().Value;
      } else if (!DoubleToCurrency(r.AsDouble(), raw)) {
        throw EConvertError(Msg(SValueOutOfRange, {VarToStr(r), table.GetFileName()}));
      }
      EncodeSortableInt64(raw, buffer);
      put(buffer, 8);
      return;
    }
    case 'B':
    case 'F':
    case 'N':
      if (r.IsNull()) return;
      flag();
      // -0.0 and +0.0 share one key (the sortable form makes them equal).
      EncodeSortableDouble(r.AsDouble(), buffer);
      put(buffer, 8);
      return;
    case 'D':
    case 'T': {
      if (r.IsNull()) return;
      const TDateTime t = KeyDateTime(table, r, type == 'D');
      flag();
      EncodeSortableDouble(DateTimeToJulian(t), buffer);
      put(buffer, 8);
      return;
    }
    case 'Q': {
      if (r.IsNull()) return;
      flag();
      if (VarIsStr(r)) {
        const std::string text = VarToStr(r);
        put(text.data(), text.size());
      } else if (r.IsArray()) {
        const TBytes bytes = VarArrayToBytes(r);
        put(bytes.data(), bytes.size());
      } else if (keyed != nullptr && keyed->ValueType != vtBytes && keyed->ValueType != vtText) {
        throw Exception(Msg(SUnknownKeyValueType, {int32_t{keyed->ValueType}}));
      } else {
        throw Exception(Msg(SUnknownVType, {int32_t{r.VType()}}));
      }
      return;
    }
    default:
      throw Exception(Msg(SUnknownFType, {Letter(type)}));
  }
}

void BuildCdxKey(TDBFDBase& table, TBytes& key, const TVirtualValue& value, int field, int tag) {
  TDBFIndexFile* index = table.GetIndexFile();
  TRAVO_ASSERT(index != nullptr);
  const TVirtualValue* keyed = field >= 0 ? &value : nullptr;
  const Variant r = table.CalculateIndexKey(index->GetTagExpression(tag), keyed, field);
  EncodeCdxKeyOf(table, key, r, keyed, field, tag);
}

void EncodeCdxKey(TDBFDBase& table, TBytes& key, const Variant& r, int tag) {
  TRAVO_ASSERT(table.GetIndexFile() != nullptr);
  EncodeCdxKeyOf(table, key, r, nullptr, -1, tag);
}

// The container file the table's header links to, resolved beside the table (whether or not it
// is there); empty when the header links none.
std::string ContainerFileOf(TDBFDBase& table, TStream* stream) {
  if (!stream) return {};
  const int64_t terminator = 32 + int64_t{32} * table.GetFieldCount();
  const int64_t headerSize = table.GetHeaderSize();
  if (headerSize <= terminator + 1) return {};
  std::string link(static_cast<size_t>(std::min<int64_t>(headerSize - terminator - 1, 263)), '\0');
  if (stream->Seek(terminator + 1, soBeginning) != terminator + 1 ||
      stream->Read(link.data(), static_cast<int64_t>(link.size())) !=
          static_cast<int64_t>(link.size()))
    return {};
  link.resize(std::min(link.find('\0'), link.size()));
  link = std::string(TrimBlanks(link));
  if (link.empty()) return {};
  for (char& c : link)
    if (c == '\\') c = '/';
  const std::string folder = ExtractFilePath(table.GetFileName());
  return ResolveFileNameIgnoringCase(folder + link);
}

// The long names a Visual FoxPro database container gives the table's fields. The table's
// header names the container (the backlink after the field descriptors); the container is a
// Visual FoxPro table with one "Table" record per table and one "Field" record per field,
// in field order, under its table. Used only when every short name is the long one cut to 10
// characters (or its first 9 with a digit that made it unique): anything else is left alone.
// `containerFile` is the container (ContainerFileOf); none read, none given.
std::vector<std::string> ContainerFieldNames(TDBFDBase& table,
                                             const std::string& containerFile) {
  std::vector<std::string> names;
  if (containerFile.empty() || !FileExists(containerFile)) return names;
  try {
    auto container = TDBFDBase::GetDBFClass(dfVisualFoxPro)(
        ExtractFilePath(containerFile), ExtractFileName(containerFile), dfVisualFoxPro);
    container->IgnoreIndexErrors = true;
    container->IgnoreMetadataErrors = true;  // its memo file is a ".DCT", not needed here
    container->CodePage = table.CodePage;
    container->Open();
    container->OpenFile(true, false);
    const int id = container->IndexOfField("OBJECTID");
    const int parent = container->IndexOfField("PARENTID");
    const int type = container->IndexOfField("OBJECTTYPE");
    const int name = container->IndexOfField("OBJECTNAME");
    if (id < 0 || parent < 0 || type < 0 || name < 0) return names;
    const std::string self = ExtractFileNameWithoutExt(table.GetFileName());
    Variant v;
    struct TTableFields {
      int64_t Id;
      std::string Name;
      std::vector<std::string> Fields;
    };
    std::vector<TTableFields> tables;
    for (container->First(); !container->Eof(); container->Next()) {
      if (!container->ReadRecord() || container->IsDeleted()) continue;
      const std::string kind(TrimBlanks(container->GetFieldText(type)));
      if (kind == "Table") {
        container->ReadFieldValue(v, id);
        tables.push_back({v.AsInt64(), std::string(TrimBlanks(container->GetFieldText(name))), {}});
      } else if (kind == "Field") {
        container->ReadFieldValue(v, parent);
        const int64_t owner = v.AsInt64();
        for (TTableFields& t : tables)
          if (t.Id == owner) t.Fields.emplace_back(TrimBlanks(container->GetFieldText(name)));
      }
    }
    // The container's table with these fields; among several, the one named like the file
    // (a blank in the file name is an underscore in the container).
    int userFields = 0;
    for (int i = 0; i < table.GetFieldCount(); ++i)
      if (!table.IsNullFlagsField(i)) ++userFields;
    auto fits = [&](const std::vector<std::string>& fields) {
      if (static_cast<int>(fields.size()) != userFields) return false;
      for (int i = 0; i < userFields; ++i) {
        const std::string shortName = Upper(table.GetFieldName(i));
        const std::string longName = Upper(fields[static_cast<size_t>(i)]);
        if (shortName == longName.substr(0, 10)) continue;
        if (shortName.size() == 10 && longName.size() > 10 &&
            shortName.substr(0, 9) == longName.substr(0, 9))
          continue;
        return false;
      }
      return true;
    };
    auto sameName = [&](std::string a) {
      std::string b = self;
      for (char& c : a)
        if (c == '_') c = ' ';
      for (char& c : b)
        if (c == '_') c = ' ';
      return SameFileNameIgnoringCase(a, b);
    };
    const TTableFields* match = nullptr;
    int candidates = 0;
    for (const TTableFields& t : tables) {
      if (!fits(t.Fields)) continue;
      ++candidates;
      if (match == nullptr || sameName(t.Name)) match = &t;
    }
    if (match != nullptr && (candidates == 1 || sameName(match->Name))) names = match->Fields;
  } catch (const Exception&) {
    return {};
  }
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Class functions and registration

void RegisterFoxProIndexSupport(const TFoxProIndexSupport& support) { IndexSupport() = support; }
const TFoxProIndexSupport& GetFoxProIndexSupport() { return IndexSupport(); }

std::unique_ptr<TDBFDBase> CreateDBFFoxPro(const std::string& folder, const std::string& tableName,
                                           TDBFFormat headerFormat) {
  return TDBFFoxPro::Create(folder, tableName, headerFormat);
}
std::unique_ptr<TDBFDBase> CreateDBFVisualFoxPro(const std::string& folder,
                                                 const std::string& tableName,
                                                 TDBFFormat headerFormat) {
  return TDBFVisualFoxPro::Create(folder, tableName, headerFormat);
}
std::unique_ptr<TDBFDBase> CreateDBFCodebase(const std::string& folder,
                                             const std::string& tableName,
                                             TDBFFormat headerFormat) {
  return TDBFCodebase::Create(folder, tableName, headerFormat);
}

void RegisterFoxProClasses() {
  TDBFDBase::RegisterDBFClass(dfFoxPro2, &CreateDBFFoxPro);
  TDBFDBase::RegisterDBFClass(dfVisualFoxPro, &CreateDBFVisualFoxPro);
  TDBFDBase::RegisterDBFClass(dfCodebase, &CreateDBFCodebase);
}

// ---------------------------------------------------------------------------------------------
// FoxPro 2

std::unique_ptr<TDBFDBase> TDBFFoxPro::Create(const std::string& folder,
                                              const std::string& tableName,
                                              TDBFFormat headerFormat) {
  return std::make_unique<TDBFFoxPro>(folder, tableName, headerFormat);
}

TDBFFoxPro::TDBFFoxPro(const std::string& folder, const std::string& tableName,
                       TDBFFormat headerFormat)
    : TDBFDBase(folder, tableName, headerFormat) {
  Format = dfFoxPro2;
}

void TDBFFoxPro::FillFieldDescriptor(uint8_t* descriptor, TColumnInfo& column,
                                     int32_t& recordSize) {
  TRAVO_ASSERT(descriptor != nullptr);
  const int32_t offset = recordSize;
  // Memo references get the ten decimal digits FoxPro 2 and Codebase read (the base rule).
  TDBFDBase::FillFieldDescriptor(descriptor, column, recordSize);
  StoreLE32(descriptor + 12, static_cast<uint32_t>(offset));
}

bool TDBFFoxPro::IsTypeAllowed(char letter) {
  // FoxPro 2 (and Codebase, which writes FoxPro-compatible tables) has float (F) and general (G)
  // fields: tables of those programs carry them and would not open without them.
  return DBFIsTypeAllowed(dfFoxPro2, letter) || letter == 'F' || letter == 'G';
}

void TDBFFoxPro::AdjustFieldType(uint8_t* /*descriptor*/, TColumnInfo& /*column*/,
                                 char& /*letter*/) {}

void TDBFFoxPro::SetIndexFlag(uint8_t* /*descriptor*/, uint8_t /*constraintKind*/) {}

void TDBFFoxPro::SetHasMemo(bool flag) {
  // FoxPro 2 marks a table with memo file both ways: version byte 0xF5 and byte 28 bit 0x02.
  // Readers know a FoxPro table with memo by 0xF5 (the Python dbf package refuses 0x75), so the
  // version byte gets the memo bit too.
  if (flag) {
    Header[0] = static_cast<uint8_t>(Header[0] | 0x80);
    Header[28] = static_cast<uint8_t>(Header[28] | 0x02);
  } else {
    Header[0] = static_cast<uint8_t>(Header[0] & 0x7F);
    Header[28] = static_cast<uint8_t>(Header[28] & ~0x02);
  }
}

void TDBFFoxPro::OpenIndex() {
  if ((Header[28] & 0x01) == 0) return;
  NativeIndexKind = niCDX;
  const TFoxProIndexSupport& support = IndexSupport();
  if (support.FileClass == nullptr || support.TagExpressions == nullptr) {
    // Reading needs no index; writing without keeping the index would leave it stale.
    if (OpenReadOnly && ConnectMode != cmExclusive) return;
    throw Exception(Msg(SNoIndexSupport, {FileName}));
  }
  // Expressions may name fields by the long names of the table's database container.
  if (LongFieldNames.empty()) {
    ContainerFileName = ContainerFileOf(*this, Stream.get());
    LongFieldNames = ContainerFieldNames(*this, ContainerFileName);
  }
  // The file beside the table, whatever the case of its extension ("x.CDX" or "x.cdx").
  bool exists = false;
  const std::string name = IndexFileToOpen(exists);
  // A table whose index file is gone still reads; writing it would need the index.
  if (!exists) {
    if (OpenReadOnly && ConnectMode != cmExclusive) return;
    throw Exception(Msg(SIndexFileMissing, {name, FileName}));
  }
  IndexFile = TakeIndexToReread(name);  // the object kept with parked files, read again
  if (!IndexFile) IndexFile = support.FileClass(*this, name, false);
  std::vector<std::string> expressions = support.TagExpressions(*IndexFile);
  KeyFields.resize(FieldCount, false);
  for (const std::string& expression : expressions) {
    std::string key = Upper(expression);
    // The first field of the name, the one the expression reads (names may repeat).
    for (int i = 0; i < FieldCount; ++i)
      if (Upper(GetFieldName(i)) == key) {
        KeyFields[i] = true;
        break;
      }
  }
}

TDBFMemoFormat TDBFFoxPro::GetMemoFileClass() { return mfFoxPro; }
TDBFIndexFileClass TDBFFoxPro::GetIndexFileClass() { return IndexSupport().FileClass; }
std::string TDBFFoxPro::GetMemoFileExt() { return ".FPT"; }
std::string TDBFFoxPro::GetIndexFileExt() { return ".CDX"; }

bool TDBFFoxPro::IsFieldNullable(int field) {
  CheckField(field);
  return false;
}

void TDBFFoxPro::BuildIndexKey(TBytes& key, const TVirtualValue& value, int field, int tag) {
  const TFoxProIndexSupport& support = IndexSupport();
  if (support.BuildKey == nullptr) {
    key.clear();
    return;
  }
  support.BuildKey(*this, key, value, field, tag);
}

void TDBFFoxPro::BuildFieldIndexKey(TBytes& key, Variant& value, int field, int tag) {
  const TFoxProIndexSupport& support = IndexSupport();
  if (support.EncodeKey == nullptr) {
    TDBFDBase::BuildFieldIndexKey(key, value, field, tag);
    return;
  }
  ReadKeyFieldValue(value, field, nullptr);
  support.EncodeKey(*this, key, value, tag);
}

// ---------------------------------------------------------------------------------------------
// Visual FoxPro

std::unique_ptr<TDBFDBase> TDBFVisualFoxPro::Create(const std::string& folder,
                                                    const std::string& tableName,
                                                    TDBFFormat headerFormat) {
  return std::make_unique<TDBFVisualFoxPro>(folder, tableName, headerFormat);
}

TDBFVisualFoxPro::TDBFVisualFoxPro(const std::string& folder, const std::string& tableName,
                                   TDBFFormat headerFormat)
    : TDBFFoxPro(folder, tableName, headerFormat) {
  Format = dfVisualFoxPro;
}

int32_t TDBFVisualFoxPro::GetMemoBlock(int field, int32_t& length) {
  CheckField(field);
  if (FieldSizes[field] != 4) return TDBFFoxPro::GetMemoBlock(field, length);
  length = -1;
  const int32_t block = static_cast<int32_t>(LoadLE32(FieldData(field)));
  return block > 0 ? block : 0;
}

void TDBFVisualFoxPro::SetMemoBlock(int field, int32_t block, int32_t length) {
  CheckField(field);
  if (FieldSizes[field] != 4) {
    TDBFDBase::SetMemoBlock(field, block, length);
    return;
  }
  StoreLE32(FieldData(field), static_cast<uint32_t>(std::max<int32_t>(block, 0)));
}

void TDBFVisualFoxPro::SetHasMemo(bool flag) {
  if (flag)
    Header[28] = static_cast<uint8_t>(Header[28] | 0x02);
  else
    Header[28] = static_cast<uint8_t>(Header[28] & ~0x02);
}

bool TDBFVisualFoxPro::IsNullFlagsField(int field) {
  // Index 0 is a valid position too: a table may consist of nothing but hidden fields.
  return NullFlagsFieldIndex >= 0 && field == NullFlagsFieldIndex;
}

bool TDBFVisualFoxPro::ReadsPlainLetters() { return false; }

bool TDBFVisualFoxPro::PlanFieldRead(int field, TReadStep& step) {
  if (IsNullFlagsField(field)) {
    step.Kind = rkNull;
    return true;
  }
  const TDBFFieldTrait* trait = DBFFindFieldTrait(GetFieldType(field), Format);
  if (trait == nullptr) return false;
  const int32_t size = FieldSizes[field];
  // The null bit IsFieldNull asks for first; the fields it does not ask keep none.
  bool nullBit = true;
  switch (trait->ReadKind) {
    case rkText:
      step.Kind = rkText;
      step.BlankIsNull = false;
      break;
    case rkNumber:
    case rkDate:
    case rkLogical:
      if (!PlanPlainLetter(field, step)) return false;
      break;
    case rkInteger:
      if (size < 4) return false;
      step.Kind = rkInteger;
      nullBit = trait->TypeCode != dbfAutoincrement;
      break;
    case rkDouble:
      if (size != 8) return false;
      step.Kind = rkDouble;
      break;
    case rkCurrency:
    case rkDateTime:
      if (size < 8) return false;
      step.Kind = trait->ReadKind;
      break;
    case rkMemoBlock:
      if (size != 4) return false;
      step.Kind = rkMemoBlock;
      step.Binary = trait->TypeCode != dbfMemo;
      nullBit = false;
      break;
    default:
      return false;
  }
  const int32_t bitNumber = nullBit ? NullBitNumber(field) : 0;
  const int flags = NullFlagsFieldIndex;
  if (bitNumber > 0 && flags >= 0 && static_cast<size_t>(flags) < FieldSizes.size() &&
      IsNullFlagsField(flags)) {
    const int32_t bit = bitNumber - 1;
    if (bit / 8 < FieldSizes[flags]) {
      step.NullByte = FieldOffsets[flags] + bit / 8;
      step.NullMask = static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return true;
}

bool TDBFVisualFoxPro::IsAutoIncrementField(int field) {
  const char letter = GetFieldType(field);
  return letter == '+' || (letter == 'I' && (GetFieldFlags(field) & DBFFieldAutoIncrement) != 0);
}

bool TDBFVisualFoxPro::IsTypeAllowed(char letter) {
  return DBFIsTypeAllowed(dfVisualFoxPro, letter);
}

bool TDBFVisualFoxPro::IsNullableType(char letter, uint8_t flags) {
  return letter != '+' && (flags & DBFFieldNullable) != 0;
}

bool TDBFVisualFoxPro::IsIndexableType(char letter) {
  return DBFIsIndexableType(dfVisualFoxPro, letter);
}

bool TDBFVisualFoxPro::IsMemoType(char letter) { return DBFIsMemoType(dfVisualFoxPro, letter); }

void TDBFVisualFoxPro::AdjustFieldType(uint8_t* descriptor, TColumnInfo& column, char& letter) {
  if (column.DBType == vqFloat) letter = 'B';
  switch (letter) {
    case '+':
      letter = 'I';
      if (descriptor != nullptr)
        descriptor[kFlagsByte] =
            static_cast<uint8_t>(descriptor[kFlagsByte] | DBFFieldAutoIncrement);
      column.NotNull = 1;
      column.AutoIncrement = 1;
      break;
    case '0':
      column.Name = "_NullFlags";
      column.Length = GetNullFlagsSize(GetNullFlagsBitCount());
      column.NotNull = 1;
      break;
    case 'O':
      letter = 'B';
      break;
    default:
      break;
  }
}

void TDBFVisualFoxPro::FillFieldDescriptor(uint8_t* descriptor, TColumnInfo& column,
                                           int32_t& recordSize) {
  TRAVO_ASSERT(descriptor != nullptr);
  descriptor[kFlagsByte] = 0;
  // The letter: by declared type name or virtual type code, then this format's adjustments.
  char letter = ColumnTypeLetter(descriptor, column);
  descriptor[11] = static_cast<uint8_t>(letter);

  const bool nullFlags = letter == '0';
  if (!nullFlags) column.Name = Upper(column.Name);
  // Ten bytes and a terminating zero: readers stop at the first zero or the eleventh byte.
  std::memset(descriptor, 0, 11);
  const std::string name = EncodeFieldName(column.Name, 10);
  std::memcpy(descriptor, name.data(), name.size());

  // Letters of fixed width keep it whatever length was declared (INTEGER(11) is still 4 bytes):
  // any other width makes a file no reader opens.
  const TDBFFieldTrait* trait = DBFFindFieldTrait(letter, Format);
  TRAVO_ASSERT(trait != nullptr);  // ColumnTypeLetter accepted the letter
  int32_t length = 0;
  if (trait->SizeRule == srFixed) {
    length = trait->FixedSize;
  } else if (trait->MemoReference) {
    // The four-byte block number, whatever width the column declares: other widths would
    // keep the value in the record, cut to the field.
    length = 4;
  } else if (column.Length > 0) {
    length = column.Length;
  } else if (trait->DefaultLength > 0) {
    length = trait->DefaultLength;
  } else {
    throw Exception(Msg(SUnknownFieldLength, {column.Name, column.DataType}));
  }
  if (length < 1 || length > 255)
    throw Exception(Msg(SFieldLengthOutOfRange, {length, column.Name}));
  StoreLE32(descriptor + 12, static_cast<uint32_t>(recordSize));
  descriptor[16] = static_cast<uint8_t>(length);
  recordSize += length;
  const int32_t scale = column.Scale < 0 ? 0 : std::min(column.Scale, 255);
  CheckNewDecimals(column, letter, length, scale);
  descriptor[17] = static_cast<uint8_t>(scale);

  uint8_t flags = descriptor[kFlagsByte];
  if (nullFlags) flags |= DBFFieldSystem | DBFFieldBinary;
  if (column.NotNull == 0) flags |= DBFFieldNullable;
  if (trait->BinaryFlag) flags |= DBFFieldBinary;
  descriptor[kFlagsByte] = flags;

  const uint32_t start = column.AutoIncrement != 0 ? 1 : 0;
  StoreLE32(descriptor + kCounterByte, start);
  descriptor[kStepByte] = static_cast<uint8_t>(start);
  std::memset(descriptor + 24, 0, 8);
}

void TDBFVisualFoxPro::Open() {
  TDBFDBase::Open();
  NullBits.assign(static_cast<size_t>(FieldCount), 0);
  LengthBits.assign(static_cast<size_t>(FieldCount), 0);
  NumberedDescriptors.clear();
  NumberBits();
}

void TDBFVisualFoxPro::InitNewRecord() {
  // The blank record follows from the layout alone: made by the base once per layout, copied
  // for every record after.
  const size_t used =
      static_cast<size_t>(std::max(FieldCount, 0)) * static_cast<size_t>(DescriptorSize);
  const bool same =
      BlankRecord.size() == RecordBuffer.size() && BlankFormat == Format &&
      BlankFieldCount == FieldCount && BlankDescriptorSize == DescriptorSize &&
      BlankDescriptors.size() == used && Descriptors.size() >= used &&
      std::equal(BlankDescriptors.begin(), BlankDescriptors.end(), Descriptors.begin()) &&
      BlankSizes == FieldSizes && BlankOffsets == FieldOffsets;
  if (same) {
    std::memcpy(RecordBuffer.data(), BlankRecord.data(), RecordBuffer.size());
    return;
  }
  TDBFFoxPro::InitNewRecord();
  BlankRecord = RecordBuffer;
  BlankFormat = Format;
  BlankFieldCount = FieldCount;
  BlankDescriptorSize = DescriptorSize;
  BlankDescriptors.assign(Descriptors.begin(),
                          Descriptors.begin() +
                              static_cast<ptrdiff_t>(std::min(used, Descriptors.size())));
  BlankSizes = FieldSizes;
  BlankOffsets = FieldOffsets;
}

void TDBFVisualFoxPro::NumberBits() {
  const size_t used = static_cast<size_t>(FieldCount) * static_cast<size_t>(DescriptorSize);
  if (NullBits.size() == static_cast<size_t>(FieldCount) && NumberedDescriptors.size() == used &&
      Descriptors.size() >= used &&
      std::equal(NumberedDescriptors.begin(), NumberedDescriptors.end(), Descriptors.begin()))
    return;
  NullBits.assign(static_cast<size_t>(FieldCount), 0);
  LengthBits.assign(static_cast<size_t>(FieldCount), 0);
  if (Descriptors.size() < used) {
    NumberedDescriptors.clear();
    return;
  }
  TDBFFieldBitCounter counter;
  for (int i = 0; i < FieldCount; ++i) {
    const uint8_t* d = &Descriptors[static_cast<size_t>(i) * DescriptorSize];
    const TDBFFieldBits bits = counter.Next(static_cast<char>(d[11]), d[kFlagsByte]);
    LengthBits[i] = bits.Length;
    NullBits[i] = bits.Null;
  }
  NumberedDescriptors.assign(Descriptors.begin(), Descriptors.begin() + static_cast<ptrdiff_t>(used));
}

void TDBFVisualFoxPro::FieldBits(int field, int32_t& nullBit, int32_t& lengthBit) const {
  nullBit = 0;
  lengthBit = 0;
  const size_t used = static_cast<size_t>(FieldCount) * static_cast<size_t>(DescriptorSize);
  if (Descriptors.size() < used || field < 0 || field >= FieldCount) return;
  // NumberBits' count, up to this field.
  const uint8_t* own = Descriptors.data() + static_cast<size_t>(field) * DescriptorSize;
  if (!TDBFFieldBitCounter::TakesBits(static_cast<char>(own[11]), own[kFlagsByte])) return;
  TDBFFieldBitCounter counter;
  for (const uint8_t* d = Descriptors.data(); d != own; d += DescriptorSize)
    counter.Next(static_cast<char>(d[11]), d[kFlagsByte]);
  const TDBFFieldBits bits = counter.Next(static_cast<char>(own[11]), own[kFlagsByte]);
  nullBit = bits.Null;
  lengthBit = bits.Length;
}

int32_t TDBFVisualFoxPro::NullBitNumber(int field) {
  CheckField(field);
  NumberBits();
  return static_cast<size_t>(field) < NullBits.size() ? NullBits[field] : 0;
}

int32_t TDBFVisualFoxPro::LengthBitNumber(int field) {
  CheckField(field);
  NumberBits();
  return static_cast<size_t>(field) < LengthBits.size() ? LengthBits[field] : 0;
}

bool TDBFVisualFoxPro::GetNullFlagBit(int32_t bitNumber) {
  if (bitNumber <= 0 || !IsNullFlagsField(NullFlagsFieldIndex)) return false;
  const int field = NullFlagsFieldIndex;
  CheckField(field);
  const int32_t bit = bitNumber - 1;
  if (bit / 8 >= FieldSizes[field]) return false;
  return (FieldData(field)[bit / 8] & (1u << (bit % 8))) != 0;
}

void TDBFVisualFoxPro::SetNullFlagBit(int32_t bitNumber, bool flag) {
  if (bitNumber <= 0 || !IsNullFlagsField(NullFlagsFieldIndex)) return;
  const int field = NullFlagsFieldIndex;
  CheckField(field);
  const int32_t bit = bitNumber - 1;
  // A null-flags field too short for the table's bits is damaged metadata; the bit is lost
  // rather than written into the next field.
  if (bit / 8 >= FieldSizes[field]) return;
  uint8_t& byte = FieldData(field)[bit / 8];
  const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
  byte = flag ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

uint8_t TDBFVisualFoxPro::GetFieldFlags(int field) { return ReadFieldDescriptor(field)[kFlagsByte]; }

bool TDBFVisualFoxPro::IsFieldNullable(int field) {
  return (GetFieldFlags(field) & DBFFieldNullable) != 0;
}

int32_t TDBFVisualFoxPro::GetNullFlagsBitCount() {
  TDBFFieldBitCounter counter;
  const size_t size = static_cast<size_t>(DescriptorSize);
  for (size_t at = 0; at + size <= Descriptors.size(); at += size)
    counter.Next(static_cast<char>(Descriptors[at + 11]), Descriptors[at + kFlagsByte]);
  return counter.Used();
}

int32_t TDBFVisualFoxPro::GetNullFlagsSize(int32_t bits) { return bits <= 0 ? 0 : (bits + 7) / 8; }

bool TDBFVisualFoxPro::CanFieldReadNull(int field) {
  CheckField(field);
  if (FieldSizes[field] == 0) return true;
  // As IsFieldNull: these letters read as NULL blank or empty, the others by their flag only.
  switch (GetFieldType(field)) {
    case '+': case '0':
      return false;
    case 'G': case 'M': case 'W': case 'T': case 'D': case 'F': case 'L': case 'N': case 'P':
      return true;
    default:
      return IsFieldNullable(field);
  }
}

bool TDBFVisualFoxPro::IsFieldNull(int field) {
  CheckField(field);
  if (FieldSizes[field] == 0) return true;
  const char letter = GetFieldType(field);
  const int32_t size = FieldSizes[field];
  const uint8_t* p = FieldData(field);
  switch (letter) {
    case '+': case '0':
      return false;
    case 'G': case 'M': case 'W':
      if (IsMemoReferenceUnavailable(field)) return true;
      if (size == 4) return static_cast<int32_t>(LoadLE32(p)) <= 0;
      if (size == 10) return TDBFDBase::IsFieldNull(field);
      return GetNullFlagBit(NullBitNumber(field));
    case 'Q': case 'V':
      return GetNullFlagBit(NullBitNumber(field)) && size > 0 && p[size - 1] == 0;
    case 'T':
      // Eight zero bytes are the empty date-time.
      if (size >= 8 && LoadLE32(p) == 0 && LoadLE32(p + 4) == 0) return true;
      return GetNullFlagBit(NullBitNumber(field));
    case 'D': case 'F': case 'L': case 'N':
      // A blank date, number or logical has no value either (as in every other format); the
      // value read from it is null too.
      return GetNullFlagBit(NullBitNumber(field)) || TDBFDBase::IsFieldNull(field);
    case 'P':
      throw Exception(Msg(SNotImplementedType, {Letter(letter)}));
    default:
      return GetNullFlagBit(NullBitNumber(field));
  }
}

void TDBFVisualFoxPro::ReadFieldValue(Variant& value, int field) {
  if (IsReadableText(field)) {
    ReadTextValue(value, field);  // the Variant's text buffer is reused
    return;
  }
  value.Clear();
  if (ReadWithoutRoom(value, field)) return;
  const char letter = GetFieldType(field);
  const int32_t size = FieldSizes[field];
  const uint8_t* p = FieldData(field);
  switch (letter) {
    case 'I': case '+':
      if (size < 4) RaiseInvalidData(field);
      value = Variant(static_cast<int32_t>(LoadLE32(p)));
      return;
    case 'B':
      if (size != 8) RaiseInvalidData(field);
      value = Variant(LoadLEDouble(p));
      return;
    case 'Y':
      if (size < 8) RaiseInvalidData(field);
      value = Variant(Currency::FromRaw(static_cast<int64_t>(LoadLE64(p))));
      return;
    case 'T': {
      if (size < 8) RaiseInvalidData(field);
      const int32_t day = static_cast<int32_t>(LoadLE32(p));
      const uint32_t msecs = LoadLE32(p + 4);
      if (day == 0 && msecs == 0) {
        value = Variant::Null();
        return;
      }
      if (msecs >= static_cast<uint32_t>(MSecsPerDay)) {
        if (IgnoreDataErrors) return;
        RaiseInvalidData(field);
      }
      int64_t julian = day;
      const int64_t seconds = RoundDateTimeSeconds(julian, msecs);
      // Day 0 with a time is a time of day alone (on the date-time 0).
      TDateTime date = 0;
      if (julian != 0) {
        int y = 0, m = 0, d = 0;
        if (!TryJulianDayToDate(julian, y, m, d)) {
          if (IgnoreDataErrors) return;
          RaiseInvalidData(field);
        }
        date = EncodeDate(y, m, d);
      }
      TDateTime time = static_cast<double>(seconds) / SecsPerDay;
      value = Variant::FromDate(ComposeDateTime(date, time));
      return;
    }
    case 'G': case 'M': case 'W': {
      // General fields hold OLE objects: bytes, like W; M is text.
      const bool asBinary = letter != 'M';
      if (size == 4) {
        const int32_t block = static_cast<int32_t>(LoadLE32(p));
        if (block > 0) ReadMemoValue(value, field, block, -1, false, asBinary);
        return;
      }
      if (size == 10) {
        TDBFDBase::ReadFieldValue(value, field);
        return;
      }
      ReadMemoValue(value, field, 0, size, true, asBinary);
      return;
    }
    case 'Q': case 'V': {
      int32_t count = size;
      if (size > 0 && GetNullFlagBit(LengthBitNumber(field))) count = std::min<int32_t>(p[size - 1], size);
      if (letter == 'V')
        value = Variant(GetFieldText(field));
      else
        ReadMemoValue(value, field, 0, count, true, true);
      return;
    }
    case '0':
      value = VarArrayFromBytes(std::span<const uint8_t>(p, static_cast<size_t>(size)));
      return;
    case 'P':
      throw Exception(Msg(SNotImplementedType, {Letter(letter)}));
    default:
      TDBFDBase::ReadFieldValue(value, field);
      return;
  }
}

double TDBFVisualFoxPro::GetFieldFloat(int field, bool quiet) {
  CheckField(field);
  const char letter = GetFieldType(field);
  const int32_t size = FieldSizes[field];
  const uint8_t* p = FieldData(field);
  if (letter == 'B') {
    if (size != 8) {
      if (quiet || IgnoreDataErrors) return 0.0;
      RaiseInvalidData(field);
    }
    return LoadLEDouble(p);
  }
  // The other binary numbers are read as what they hold, not as text.
  if ((letter == 'I' || letter == '+') && size >= 4) return static_cast<int32_t>(LoadLE32(p));
  if (letter == 'Y' && size >= 8)
    return static_cast<double>(static_cast<int64_t>(LoadLE64(p))) / Currency::Scale;
  return TDBFDBase::GetFieldFloat(field, quiet);
}

std::string TDBFVisualFoxPro::GetFieldText(int field) {
  CheckField(field);
  const int32_t size = FieldSizes[field];
  if (GetFieldType(field) != 'V' || size <= 0) return TDBFDBase::GetFieldText(field);
  int32_t count = size;
  if (GetNullFlagBit(LengthBitNumber(field))) count = std::min<int32_t>(FieldData(field)[size - 1], size);
  return GetFieldTextN(field, count);
}

int32_t TDBFVisualFoxPro::WriteFieldData(int field, bool inRecord, bool asBinary, bool storeLength,
                                         const TVirtualValue& value) {
  int32_t count = TDBFDBase::WriteFieldData(field, inRecord, asBinary, storeLength, value);
  const int32_t size = FieldSizes[field];
  if (inRecord && storeLength && !HasValue(value) && size > 0) {
    // No value: no bytes, and the length byte says so.
    FieldData(field)[size - 1] = 0;
    count = 0;
  }
  if (DBFLengthBitLetters[static_cast<uint8_t>(GetFieldType(field))]) {
    int32_t nullBit = 0, lengthBit = 0;
    FieldBits(field, nullBit, lengthBit);
    SetNullFlagBit(lengthBit, inRecord && count < size);
  }
  return count;
}

void TDBFVisualFoxPro::WriteFieldValue(int field, TVirtualValue& value, bool appending) {
  CheckField(field);
  const int32_t size = FieldSizes[field];
  bool has = HasValue(value);
  if (size <= 0) {
    if (has) WithoutRoom(field, value);  // raises
    return;  // NULL: nothing to write
  }
  // The letter and the flags as GetFieldType and GetFieldFlags read them, in one look.
  const std::span<const uint8_t> descriptor = ReadFieldDescriptor(field);
  const char letter = static_cast<char>(descriptor[11]);
  uint8_t* p = FieldData(field);
  const uint8_t flags = descriptor[kFlagsByte];
  const bool autoinc = letter == '+' || (letter == 'I' && (flags & DBFFieldAutoIncrement) != 0);
  // The counter numbers new records only; an update keeps the stored number and its bits.
  if (autoinc && !appending) return;
  if (autoinc) CheckAutoIncrementValue(field, value, nullptr);
  if (has && !autoinc && (letter == 'I' || letter == 'B' || letter == 'Y') && IsBlankText(value)) {
    // Blank text is no number: NULL where the field has a null flag, as a blank N, F, D or L
    // field reads NULL. A binary number without one holds no blank (it would read 0): refused.
    if ((flags & DBFFieldNullable) == 0) RaiseInvalidNumber(field, TextOf(value));
    has = false;
  }
  int32_t nullBit = 0, lengthBit = 0;
  FieldBits(field, nullBit, lengthBit);
  SetNullFlagBit(nullBit, !has);

  switch (letter) {
    case 'Y':
      WriteCurrencyField(field, p, value, has);
      return;
    case 'B':
      WriteDoubleField(field, p, value, has);
      return;
    case 'T':
      WriteDateTimeField(field, p, value, has);
      return;
    case 'I': case '+':
      if (size < 4) RaiseInvalidData(field);
      if (autoinc)
        NumberAutoIncrement(field, p, value);
      else
        WriteIntegerField(field, p, value, has);
      return;
    case 'G': case 'M': case 'W':
      WriteMemoField(field, value, has, letter == 'W');
      return;
    case 'Q':
      WriteFieldData(field, true, true, true, value);
      return;
    case 'V':
      WriteFieldData(field, true, false, true, value);
      return;
    case '0':
      if (has) WriteNullFlagsBytes(field, p, value);
      return;
    case 'P':
      throw Exception(Msg(SNotImplementedType, {Letter(letter)}));
    case 'C':
      // What the base writer does for C (the field has room: checked above).
      WriteFieldData(field, true, false, false, value);
      return;
    default:
      TDBFDBase::WriteFieldValue(field, value, appending);
      return;
  }
}

void TDBFVisualFoxPro::RaiseOutOfRange(int field, const TVirtualValue& value) {
  throw EConvertError(Msg(SValueOutOfRange, {ShownText(TextOf(value)), GetFieldName(field)}));
}

void TDBFVisualFoxPro::WriteCurrencyField(int field, uint8_t* p, const TVirtualValue& value,
                                          bool has) {
  if (FieldSizes[field] < 8) RaiseInvalidData(field);
  int64_t raw = 0;
  int64_t whole = 0;
  double x = 0;
  if (has && PlainInt64(value, whole)) {
    if (whole > std::numeric_limits<int64_t>::max() / Currency::Scale ||
        whole < std::numeric_limits<int64_t>::min() / Currency::Scale)
      RaiseOutOfRange(field, value);
    raw = whole * Currency::Scale;
  } else if (has && PlainDouble(value, x)) {
    if (!DoubleToCurrency(x, raw)) RaiseOutOfRange(field, value);
  } else if (has) {
    const Variant v = ValueOf(value);
    switch (value.ValueType) {
      case vtInteger: {
        const int64_t n = WholeOfBoundInteger(v);
        if (n > std::numeric_limits<int64_t>::max() / Currency::Scale ||
            n < std::numeric_limits<int64_t>::min() / Currency::Scale)
          RaiseOutOfRange(field, value);
        raw = n * Currency::Scale;
        break;
      }
      case vtFloat:
        if (v.VType() == varDate) RaiseDataTypeMismatch(field);
        if (v.VType() == varCurrency) {
          raw = v.AsCurrency().Value;
        } else if (!DoubleToCurrency(v.AsDouble(), raw)) {
          RaiseOutOfRange(field, value);
        }
        break;
      case vtText: case vtAnsiText: case vtWideText: {
        std::string s(TrimBlanks(TextOf(value)));
        if (s.empty()) break;
        double x = 0;
        if (!ParseCurrencyText(s, raw)) {
          if (!ParseDecimal(s, x)) RaiseInvalidNumber(field, TextOf(value));
          if (!DoubleToCurrency(x, raw)) RaiseOutOfRange(field, value);
        }
        break;
      }
      default:
        RaiseDataTypeMismatch(field);
    }
  }
  StoreLE64(p, static_cast<uint64_t>(raw));
}

void TDBFVisualFoxPro::WriteDoubleField(int field, uint8_t* p, const TVirtualValue& value,
                                        bool has) {
  if (FieldSizes[field] != 8) RaiseInvalidData(field);
  double x = 0.0;
  int64_t whole = 0;
  if (has && PlainDouble(value, x)) {
    // a double as it is
  } else if (has && PlainInt64(value, whole)) {
    x = static_cast<double>(whole);
  } else if (has) {
    const Variant v = ValueOf(value);
    switch (value.ValueType) {
      case vtInteger:
        x = v.VType() == varBoolean ? (v.RawBoolean() ? 1.0 : 0.0) : v.AsDouble();
        break;
      case vtFloat:
        if (v.VType() == varDate) RaiseDataTypeMismatch(field);
        x = v.AsDouble();
        break;
      case vtText: case vtAnsiText: case vtWideText: {
        std::string s(TrimBlanks(TextOf(value)));
        if (!s.empty() && !ParseDecimal(s, x)) RaiseInvalidNumber(field, TextOf(value));
        break;
      }
      default:
        RaiseDataTypeMismatch(field);
    }
  }
  StoreLEDouble(p, x);
}

void TDBFVisualFoxPro::WriteDateTimeField(int field, uint8_t* p, const TVirtualValue& value,
                                          bool has) {
  if (FieldSizes[field] < 8) RaiseInvalidData(field);
  std::memset(p, 0, 8);
  if (!has) return;
  TDateTime dt = 0;
  switch (value.ValueType) {
    case vtFloat:
      if (value.Value.VType() == varDate) {
        dt = value.Value.RawDouble();
        break;
      }
      // Only a date value is a date-time: a plain number would become a day after 1899.
      if (ValueOf(value).VType() != varDate) RaiseDataTypeMismatch(field);
      dt = ValueOf(value).AsDouble();
      break;
    case vtText: case vtAnsiText: case vtWideText: {
      const std::string text = TextOf(value);
      if (TrimBlanks(text).empty()) return;
      dt = FieldTextToDateTime(field, text);
      break;
    }
    default:
      RaiseDataTypeMismatch(field);
  }
  if (!std::isfinite(dt) || dt < DBFMinDateTime || dt >= DBFMaxDateTimeLimit)
    RaiseInvalidData(field);
  // The day and the milliseconds of the day, rounded to whole milliseconds as
  // DecodeDateTime rounds them; day numbers count from 0001-01-01 as Julian days do.
  const TTimeStamp stamp = DateTimeToTimeStamp(dt);
  StoreLE32(p, static_cast<uint32_t>(stamp.Date + kJulianDayBeforeDayOne));
  StoreLE32(p + 4, static_cast<uint32_t>(stamp.Time));
}

void TDBFVisualFoxPro::NumberAutoIncrement(int field, uint8_t* p, TVirtualValue& value) {
  uint8_t* d = &Descriptors[static_cast<size_t>(field) * DescriptorSize];
  // Another connection may have numbered records since the descriptors were read: the
  // counter on disk is the one to continue.
  // (A held statement that already appended holds the file: its counter is the one.)
  if (Stream && !(HoldsFileAlone() && HeaderPending)) {
    const int64_t at = HeaderLength + static_cast<int64_t>(field) * DescriptorSize + kCounterByte;
    uint8_t disk[5];
    if (Stream->Seek(at, soBeginning) == at && Stream->Read(disk, sizeof disk) == 5) {
      std::memcpy(d + kCounterByte, disk, sizeof disk);
      // A failed append puts back the counter it found on disk, not an older one read
      // before the other writer's numbers: those would be handed out twice.
      const size_t saved = static_cast<size_t>(field) * DescriptorSize + kCounterByte;
      if (AppendDescriptors.size() == Descriptors.size())
        std::memcpy(&AppendDescriptors[saved], disk, sizeof disk);
    }
  }
  const int64_t next = static_cast<int32_t>(LoadLE32(d + kCounterByte));
  const int64_t after = next + d[kStepByte];
  if (after > std::numeric_limits<int32_t>::max())
    throw Exception(Msg(SAutoincOverflow, {GetFieldName(field)}));
  StoreLE32(d + kCounterByte, static_cast<uint32_t>(after));
  StoreLE32(p, static_cast<uint32_t>(static_cast<int32_t>(next)));
  value.SetInt64(next);
  SetNullFlagBit(NullBitNumber(field), false);
  if (HoldsFileAlone())
    DescriptorsPending = true;  // written with the header at the statement's end
  else
    WriteDescriptor(field);
}

void TDBFVisualFoxPro::WriteIntegerField(int field, uint8_t* p, const TVirtualValue& value,
                                         bool has) {
  int64_t n = 0;
  if (has && PlainInt64(value, n)) {
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
      RaiseOutOfRange(field, value);
  } else if (has) {
    const Variant v = ValueOf(value);
    switch (value.ValueType) {
      case vtInteger:
        n = WholeOfBoundInteger(v);
        break;
      case vtFloat: {
        const double x = DoubleOfBoundFloat(field, v);
        if (!std::isfinite(x) || x != std::trunc(x) || x < -2147483648.0 || x > 2147483647.0)
          RaiseOutOfRange(field, value);
        n = static_cast<int64_t>(x);
        break;
      }
      case vtText: case vtAnsiText: case vtWideText: {
        std::string s(TrimBlanks(TextOf(value)));
        if (s.empty()) break;
        if (!ParseInteger(s, n)) {
          double x = 0;
          if (!ParseDecimal(s, x)) RaiseInvalidNumber(field, TextOf(value));
          // A fraction, as a real would be, is out of the field's range of whole numbers.
          if (x != std::trunc(x) || x < -2147483648.0 || x > 2147483647.0)
            RaiseOutOfRange(field, value);
          n = static_cast<int64_t>(x);
        }
        break;
      }
      default:
        RaiseDataTypeMismatch(field);
    }
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
      RaiseOutOfRange(field, value);
  }
  StoreLE32(p, static_cast<uint32_t>(static_cast<int32_t>(n)));
}

void TDBFVisualFoxPro::WriteMemoField(int field, const TVirtualValue& value, bool has,
                                      bool binary) {
  const int32_t size = FieldSizes[field];
  if (!has) {
    // A reference into a missing memo file reads as NULL: writing NULL keeps it as it is.
    if (IsMemoReferenceUnavailable(field)) return;
    if (size == 4 || size == 10)
      SetMemoBlock(field, 0, 0);
    else
      WriteFieldData(field, true, true, false, value);
    return;
  }
  WriteFieldData(field, size != 4 && size != 10, binary, false, value);
}

void TDBFVisualFoxPro::WriteNullFlagsBytes(int field, uint8_t* p, const TVirtualValue& value) {
  bool isText = false;
  if (value.ValueType != vtBytes) RaiseDataTypeMismatch(field);
  TBytes bytes = ValueToFieldBytes(field, value, true, isText);
  // A null-flags field that grew keeps the old bits and gets zero bits after them.
  const size_t size = static_cast<size_t>(FieldSizes[field]);
  std::memset(p, 0, size);
  std::memcpy(p, bytes.data(), std::min(bytes.size(), size));
}

void TDBFVisualFoxPro::GetFieldDesc(int field, int32_t& counter, TVirtualFieldDesc& desc) {
  TDBFDBase::GetFieldDesc(field, counter, desc);
  const char letter = GetFieldType(field);
  if (letter == 'B' && desc.Length == 0 && desc.Scale > 0)
    desc.Length = static_cast<uint16_t>(GetFieldSize(field) + desc.Scale);
  // The bits themselves follow from the descriptors (NumberBits); the counter walks along.
  TDBFFieldBitCounter bits(counter);
  bits.Next(letter, GetFieldFlags(field));
  counter = bits.Used();
}

// ---------------------------------------------------------------------------------------------
// Codebase

std::unique_ptr<TDBFDBase> TDBFCodebase::Create(const std::string& folder,
                                                const std::string& tableName,
                                                TDBFFormat headerFormat) {
  return std::make_unique<TDBFCodebase>(folder, tableName, headerFormat);
}

TDBFCodebase::TDBFCodebase(const std::string& folder, const std::string& tableName,
                           TDBFFormat headerFormat)
    : TDBFFoxPro(folder, tableName, headerFormat) {
  // The FoxPro 2 format value stays: nothing in the files tells the two apart (same version
  // byte, memo and index files), only the missing deletion byte does.
  DeletedFlagByte = false;
}

void TDBFCodebase::SetMemoBlock(int field, int32_t block, int32_t /*length*/) {
  CheckField(field);
  const int32_t size = FieldSizes[field];
  uint8_t* p = FieldData(field);
  std::memset(p, ' ', static_cast<size_t>(size));
  std::string text = std::to_string(std::max<int32_t>(block, 0));
  if (static_cast<int32_t>(text.size()) > size)
    throw Exception(Msg(SMemoBlockTooWide, {block, GetFieldName(field)}));
  std::memcpy(p + size - static_cast<int32_t>(text.size()), text.data(), text.size());
}

bool TDBFCodebase::IsFieldNull(int field) {
  CheckField(field);
  if (GetFieldType(field) == 'M') {
    std::string_view text(reinterpret_cast<const char*>(FieldData(field)),
                          static_cast<size_t>(FieldSizes[field]));
    if (TrimBlanks(text) == "0") return true;
  }
  return TDBFDBase::IsFieldNull(field);
}

}  // namespace travo
