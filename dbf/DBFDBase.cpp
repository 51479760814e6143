#include "dbf/DBFDBase.h"

#include <algorithm>
#include <bit>
#include <chrono>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <thread>
#include <typeinfo>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFHiPerSix.h"
#include "dbf/DBFIndexJournal.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMdx.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "platform/CodePages.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Unicode.h"

namespace travo {

namespace {

// Messages.
constexpr const char* SUnknownDBFFormat = "Unknown DBFFormat %s";
constexpr const char* SInvalidTableHeader = "Invalid table header";
constexpr const char* SInvalidHeaderSize = "Invalid header size (%d): %s";
constexpr const char* SInvalidRecordSize = "Invalid record size (%d): %s";
constexpr const char* SFieldOutsideRecord = "Field \"%s\" does not fit the record size %d (%s).";
constexpr const char* SFieldWithoutRoom =
    "The field \"%s\" has no room for a value in the record (%s).";
constexpr const char* SErrorReaded = "error: readed %d";
constexpr const char* STypeNotAllowed =
    "Type \"%s\" of the field \"%s\" is not allowed for a table of type %s (%s).";
constexpr const char* SWrongSize = "Field \"%s\" of type \"%s\" has a wrong size %d (%s).";
constexpr const char* SNotImplemented = "Type %s not implemented yet\r\n%s";
constexpr const char* SUnknownTypeFile = "Unknown type %s\r\n%s";
constexpr const char* SUnknownType = "Unknown type %s";
constexpr const char* SErrorReadingHeader =
    "Error reading file header: %s\r\nFile size: %d, readed: %d";
constexpr const char* SSeekError = "DBFData seek error";
constexpr const char* SWritten = "Written %d bytes instead of %d";
constexpr const char* SRead = "Read %d bytes instead of %d";
constexpr const char* SCannotDelete = "Cannot delete file, error \"%s\"";
constexpr const char* SDataTypeMismatch = "Data type mismatch in field %s";
constexpr const char* SInvalidData = "Invalid data for the field \"%s\".\r\n%s";
constexpr const char* SUnknownAction = "Unknown action %d";
constexpr const char* SFieldNotFound = "Field %s not found";
constexpr const char* SRecordNotFound = "Record is not found";
constexpr const char* SNotSupported = "Operation is not supported by the database";
constexpr const char* SNoMemoFile = "The table has no memo file for the field \"%s\".\r\n%s";
constexpr const char* SMemoFileMissing =
    "The value of the memo field \"%s\" cannot be written: the memo file is missing.\r\n%s";
constexpr const char* SNumberTooWide =
    "Value %s does not fit the field \"%s\" (width %d, %d decimals)";
constexpr const char* SInvalidNumber = "Invalid number \"%s\" for the field \"%s\"";
constexpr const char* SInvalidDate = "Invalid date \"%s\" for the field \"%s\"";
constexpr const char* SInvalidLogical = "Invalid logical value \"%s\" for the field \"%s\"";
constexpr const char* STextNotInCodePage =
    "The text for the field \"%s\" has characters its code page cannot hold";
constexpr const char* SMemoBlockTooWide = "Memo block %d does not fit the field \"%s\"";
constexpr const char* STooManyRecords = "Too many records in the table %s";
constexpr const char* SStructureChanged =
    "The structure of the table changed while it was open: %s";
constexpr const char* SNewTypeNotAllowed =
    "Type \"%s\" of the field \"%s\" is not allowed for a table of type %s. %s";
constexpr const char* SUnknownFieldLength = "Unknown field length for field %s of type %s. %s";
constexpr const char* SUnknownFieldLength7 = "Unknown field length for field %s type %s";
constexpr const char* SIndexFileMissing =
    "The index file %s of the table %s is missing: writing the table would leave it stale "
    "(with IgnoreIndexErrors the table is written without it)";
constexpr const char* SIndexNotWritable =
    "The production index of the table %s cannot be kept up to date: its format is not supported";
constexpr const char* SInvalidInteger = "Value %s does not fit the integer field \"%s\"";
constexpr const char* SAutoincExhausted =
    "The autoincrement values of the field \"%s\" are exhausted";
constexpr const char* SInvalidFieldProperty = "Invalid field property %d: %s";
constexpr const char* SPropsNotSupported = "Not supported: types memo, binary, blob in props %s";
constexpr const char* SUnknownPropType = "Unknown prop type %d";
constexpr const char* SDuplicateFieldName = "Duplicate field name \"%s\" (%s)";
constexpr const char* SNameNotInCodePage =
    "The field name \"%s\" has characters the code page of the table cannot hold (%s)";
constexpr const char* SEmptyFieldName = "Field %d has no name (%s)";
constexpr const char* SDecimalsTooMany =
    "The field \"%s\" of width %d cannot have %d decimals (%s)";

// Messages are filled with the runtime's Format (the class has a field named Format).
std::string Msg(std::string_view format, std::initializer_list<FormatArg> args) {
  return travo::Format(format, args);
}

// Trimming of field bytes: blanks, control characters and zero bytes at either end.
bool IsTrimByte(uint8_t b) {
  return b <= ' ';
}

// dBase fills a number field with asterisks when the value did not fit: no value is known.
bool IsOverflowMark(std::string_view s) {
  return !s.empty() && s.find_first_not_of('*') == std::string_view::npos;
}

std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsTrimByte(static_cast<uint8_t>(s[b]))) ++b;
  while (e > b && IsTrimByte(static_cast<uint8_t>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string AsciiCase(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// An integer text: optional sign, then digits only.
bool ParseInt64(std::string_view s, int64_t& value) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool IsIntegerText(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number with '.' (never the locale); a finite value only.
bool ParseDouble(std::string_view s, double& value) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  // from_chars also accepts "inf", "nan" and hexadecimal-free forms; only digits are wanted.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+'))
      return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(value);
}

// An integer, or a floating-point number without fraction, within [lo, hi].
bool ParseWholeNumber(std::string_view s, int64_t lo, int64_t hi, int64_t& value) {
  if (ParseInt64(s, value)) return value >= lo && value <= hi;
  double d;
  if (!ParseDouble(s, d) || d != std::trunc(d)) return false;
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) return false;
  value = static_cast<int64_t>(d);
  return true;
}

std::string ShortestFixedText(double x) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Trailing fraction zeros (and a bare '.') go; "-0" becomes "0".
std::string TrimFraction(std::string s) {
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

// The Variant of a cell value, also when only the typed field was filled.
Variant ValueVariant(const TVirtualValue& v) {
  if (!v.Value.IsEmpty()) return v.Value;
  switch (v.ValueType) {
    case vtInteger:
      return Variant(static_cast<int64_t>(v.Int64Value));
    case vtFloat:
      return Variant(v.DoubleValue);
    case vtAnsiText:
      return Variant(v.AnsiValue);
    case vtWideText:
      return Variant(v.WideValue);
    default:
      return v.Value;
  }
}

bool IsTextKind(uint8_t valueType) {
  return valueType >= vtText && valueType <= vtWideText;
}

// The UTF-8 text of a text value (ValueType 3-5).
std::string ValueText(const TVirtualValue& v) {
  if (v.ValueType == vtAnsiText && v.Value.IsEmpty()) return v.AnsiValue;
  if (v.ValueType == vtWideText && v.Value.IsEmpty()) return UTF16ToUTF8(v.WideValue);
  return VarToStr(v.Value);
}

// The text of a text value held as 8-bit text, without a copy; nullptr for other values.
const std::string* PlainTextOf(const TVirtualValue& v) {
  if (v.ValueType == vtAnsiText && v.Value.IsEmpty()) return &v.AnsiValue;
  if ((v.ValueType == vtText || v.ValueType == vtAnsiText) && v.Value.VType() == varString)
    return &v.Value.StrRef();
  return nullptr;
}

TBlob* BlobOf(const Variant& value) {
  if (value.VType() != varByRef) return nullptr;
  return dynamic_cast<TBlob*>(TSharedObject::FromVariant(value));
}

// Releases the blob a memo read left in a Variant when the scope ends.
class BlobValueGuard {
 public:
  explicit BlobValueGuard(Variant& v) : v_(v) {}
  ~BlobValueGuard() { TDBFDBase::ReleaseBlobValue(v_); }
  BlobValueGuard(const BlobValueGuard&) = delete;
  BlobValueGuard& operator=(const BlobValueGuard&) = delete;

 private:
  Variant& v_;
};

// Expressions work on plain values: a memo's blob becomes its text, or its bytes for a binary
// memo. A blob the table read for the expression is released; one a caller handed in stays the
// caller's.
void MemoToExpressionValue(Variant& value, bool binary, bool owned) {
  const TBlob* blob = BlobOf(value);
  if (blob == nullptr) return;
  auto plainValue = [blob, binary] {
    return binary ? VarArrayFromBytes(blob->GetAsBytes()) : Variant(blob->GetAsString());
  };
  if (!owned) {
    value = plainValue();
    return;
  }
  Variant plain;
  {
    BlobValueGuard release(value);  // also when reading the blob fails
    plain = plainValue();
  }
  value = std::move(plain);
}

// Text of raw field bytes: the table's encoding, or UTF-8 with bytes that are not valid UTF-8
// read as code page 1252.
std::string DecodeText(const travo::Encoding* encoding, std::span<const uint8_t> bytes) {
  if (encoding != nullptr) return encoding->GetString(bytes);
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (IsValidUTF8(s)) return std::string(s);
  return travo::Encoding::GetEncoding(1252)->GetString(bytes);
}

// The text of a varString Variant that no other Variant shares, for reuse as the buffer of the
// next value read into it; nullptr otherwise. The string was made as a mutable object by the
// Variant, so writing to it is sound while this Variant alone holds it.
std::string* OwnedTextBuffer(Variant& value) {
  if (value.VType() != varString || value.CustomData().use_count() != 1) return nullptr;
  // StrRef's string, without its checks: a varString Variant holds its text behind FHeap.
  return static_cast<std::string*>(value.CustomData().get());
}

// Classes put in place of a format's own class (tests); empty entries take the format's class.
std::array<TDBFClass, DBFFormatCount>& ClassOverrides() {
  static std::array<TDBFClass, DBFFormatCount> overrides{};
  return overrides;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Format detection and the class factory

TDBFFormat DetectFormat(const std::string& fileName, TDBFFormat requested) {
  if (requested != dfAuto) return requested;
  // The header as the last committed transaction left it.
  RecoverRollbackJournal(fileName);
  TFileStream stream(fileName, fmOpenRead | fmShareDenyNone);
  uint8_t head[32];
  int64_t n = stream.Read(head, sizeof head);
  if (n < static_cast<int64_t>(sizeof head)) throw Exception(SInvalidTableHeader);
  int32_t headerSize = LoadLE16(head + 8);
  if (headerSize < 32 || headerSize > stream.Size())
    throw Exception(Msg(SInvalidHeaderSize, {headerSize, fileName}));
  uint8_t b = head[0];
  // HiPer-Six writes 0x65, with memo 0xED; 0xE5 is met in files of other writers.
  if (b == 0xE5 || b == 0x65 || b == 0xED) return dfHiPerSix;
  if ((b & 0x7F) == 0x75) return IsCodebaseLayout(stream) ? dfCodebase : dfFoxPro2;
  if (b >= 0x30 && b <= 0x3F) return dfVisualFoxPro;
  if ((b & 0x07) == 4) return dfdBaseVII;
  if ((b & 0x08) != 0) return dfdBaseV;
  if ((b & 0x03) == 3) return dfdBaseIII;
  throw Exception(SInvalidTableHeader);
}

bool IsCodebaseLayout(TStream& stream) {
  uint8_t head[32];
  if (stream.Seek(0, soBeginning) != 0 || stream.Read(head, sizeof head) < 32) return false;
  const int64_t headerSize = std::min<int64_t>(LoadLE16(head + 8), stream.Size());
  const int64_t recordSize = LoadLE16(head + 10);
  int64_t narrow = 0, wide = 0;
  int fields = 0;
  uint32_t firstOffset = 0;
  uint8_t d[32];
  for (int64_t at = 32; at + 32 <= headerSize; at += 32) {
    if (stream.Seek(at, soBeginning) != at || stream.Read(d, sizeof d) < 32) break;
    if (d[0] == DBFDescriptorTerminator) break;
    if (fields++ == 0) firstOffset = LoadLE32(d + 12);
    narrow += d[16];
    wide += d[16] + (d[11] == 'C' ? d[17] << 8 : 0);
  }
  return fields > 0 && firstOffset == 0 && (recordSize == narrow || recordSize == wide);
}

TDBFClass TDBFDBase::GetDBFClass(TDBFFormat format) {
  if (format == dfAuto || format >= DBFFormatCount)
    throw Exception(Msg(SUnknownDBFFormat, {GetEnumName(format)}));
  if (TDBFClass cls = ClassOverrides()[format]) return cls;
  switch (format) {
    case dfdBaseIII:
      return &TDBFDBase::Create;
    // dBase IV tables are opened as dBase V (the dBase IV class is only a base class).
    case dfdBaseIV:
    case dfdBaseV:
      return &TDBFDBaseV::Create;
    case dfdBaseVII:
      return &TDBFDBaseVII::Create;
    case dfFoxPro2:
      return &CreateDBFFoxPro;
    case dfVisualFoxPro:
      return &CreateDBFVisualFoxPro;
    case dfHiPerSix:
      return &TDBFHiPerSix::Create;
    case dfCodebase:
      return &CreateDBFCodebase;
    case dfClipper:
      return &TDBFClipper::Create;
    default:
      break;
  }
  throw Exception(Msg(SUnknownDBFFormat, {GetEnumName(format)}));
}

void TDBFDBase::RegisterDBFClass(TDBFFormat format, TDBFClass cls) {
  TRAVO_ASSERT(format != dfAuto && format < DBFFormatCount);
  ClassOverrides()[format] = cls;
}

std::unique_ptr<TDBFDBase> TDBFDBase::Create(const std::string& folder,
                                             const std::string& tableName,
                                             TDBFFormat headerFormat) {
  return std::make_unique<TDBFDBase>(folder, tableName, headerFormat);
}

std::string TDBFDBase::MakeFileName(const std::string& folder, const std::string& tableName) {
  CheckTableNameInsideFolder(tableName);
  std::string prefix = IncludeTrailingPathDelimiter(folder);
  if (!ExtractFileExt(tableName).empty()) return ResolveFileNameIgnoringCase(prefix + tableName);
  std::string found =
      FindFileIgnoringCase(folder.empty() ? std::string(".") : folder, tableName + ".dbf");
  if (!found.empty()) return prefix + found;
  // A new file: lower-case extension unless the whole name is upper case.
  bool hasLower =
      std::any_of(tableName.begin(), tableName.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  bool hasUpper =
      std::any_of(tableName.begin(), tableName.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return prefix + tableName + (hasUpper && !hasLower ? ".DBF" : ".dbf");
}

TDBFDBase::TDBFDBase(const std::string& folder, const std::string& tableName,
                     TDBFFormat headerFormat)
    : HeaderFormat(headerFormat) {
  FormatSettings.DateSeparator = '-';
  FormatSettings.TimeSeparator = ':';
  FormatSettings.ShortDateFormat = "yyyy-mm-dd";
  FormatSettings.LongDateFormat = "yyyy-mm-dd";
  FormatSettings.ShortTimeFormat = "hh:mm:ss";
  FormatSettings.LongTimeFormat = "hh:mm:ss";
  Format = dfdBaseIII;
  FileName = MakeFileName(folder, tableName);
  Alias = ExtractFileNameWithoutExt(FileName);
  Calculator = CreateDBFExpressionCalculator();
}

TDBFDBase::~TDBFDBase() {
  Calculator.reset();
  try {
    WritePendingHeader();
  } catch (...) {
    // Nothing may fail here: the appends stay uncounted, as after a failure part-way.
  }
  HeaderPending = DescriptorsPending = false;
  AppendBuffer.clear();
  if (MemoFile) MemoFile->CloseFile();
  CloseFiles();
  // What the object wrote stays, as its count does: nobody can roll it back any more. Only a
  // rollback that failed half-way leaves its journal, for the next opening to finish.
  if (RollbackJournal && RollbackJournal->Active() && JournalRollback != 1)
    RollbackJournal->Remove();
}

// ---------------------------------------------------------------------------------------------
// Virtual operations: base behaviour

void TDBFDBase::SetMemoBlock(int field, int32_t block, int32_t /*length*/) {
  CheckField(field);
  int32_t size = FieldSizes[field];
  uint8_t* p = FieldData(field);
  std::memset(p, ' ', static_cast<size_t>(size));
  if (block <= 0) return;
  std::string text = std::to_string(block);
  if (static_cast<int32_t>(text.size()) > size)
    throw Exception(Msg(SMemoBlockTooWide, {block, GetFieldName(field)}));
  std::memcpy(p + size - static_cast<int32_t>(text.size()), text.data(), text.size());
}

bool TDBFDBase::IsNullFlagsField(int /*field*/) {
  return false;
}
bool TDBFDBase::IsTypeAllowed(char letter) {
  return DBFIsTypeAllowed(dfdBaseIII, letter);
}
bool TDBFDBase::IsNullableType(char /*letter*/, uint8_t /*flags*/) {
  return AllFieldsAsNullable;
}
bool TDBFDBase::IsIndexableType(char letter) {
  return DBFIsIndexableType(dfdBaseIII, letter);
}
void TDBFDBase::AdjustFieldType(uint8_t* /*descriptor*/, TColumnInfo& /*column*/,
                                char& /*letter*/) {}

void TDBFDBase::SetIndexFlag(uint8_t* descriptor, uint8_t constraintKind) {
  descriptor[31] =
      (constraintKind == ctPrimaryKey && (Format == dfdBaseIV || Format == dfdBaseV)) ? 1 : 0;
}

void TDBFDBase::SetHasMemo(bool flag) {
  if (flag)
    Header[0] = static_cast<uint8_t>(Header[0] | 0x80);
  else
    Header[0] = static_cast<uint8_t>(Header[0] & 0x7F);
}

void TDBFDBase::OpenIndex() {}

TDBFMemoFormat TDBFDBase::GetMemoFileClass() {
  return mfdBaseIII;
}
TDBFIndexFileClass TDBFDBase::GetIndexFileClass() {
  return nullptr;
}

bool TDBFDBase::HasValue(const TVirtualValue& value) {
  if (value.ValueType == vtNull) return false;
  // ValueVariant's answer without the copy: a typed field alone is a value of its kind.
  if (!value.Value.IsEmpty()) return !value.Value.IsNull();
  switch (value.ValueType) {
    case vtInteger:
    case vtFloat:
    case vtAnsiText:
    case vtWideText:
      return true;
    default:
      return false;
  }
}

std::string TDBFDBase::GetMemoFileExt() {
  return ".DBT";
}
std::string TDBFDBase::GetIndexFileExt() {
  return std::string();
}

char TDBFDBase::GetFieldType(int field) {
  return static_cast<char>(ReadFieldDescriptor(field)[11]);
}
int32_t TDBFDBase::GetFieldSize(int field) {
  std::span<const uint8_t> d = ReadFieldDescriptor(field);
  if (HasWideCharLength(field)) return d[16] | (d[17] << 8);
  return d[16];
}
uint8_t TDBFDBase::GetFieldDecimals(int field) {
  if (HasWideCharLength(field)) return 0;
  return ReadFieldDescriptor(field)[17];
}
uint8_t TDBFDBase::GetFieldFlags(int /*field*/) {
  return 0;
}
bool TDBFDBase::IsFieldNullable(int /*field*/) {
  return AllFieldsAsNullable;
}
bool TDBFDBase::IsMemoType(char letter) {
  return DBFIsMemoType(dfdBaseIII, letter);
}

std::string TDBFDBase::GetFieldName(int field) {
  return DecodeFieldName(ReadName10(ReadFieldDescriptor(field).first(11)));
}

std::string TDBFDBase::DecodeFieldName(std::string_view stored) const {
  if (IsValidUTF8(stored)) return std::string(stored);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
  const travo::Encoding* encoding =
      Encoding != nullptr ? Encoding : travo::Encoding::GetEncoding(1252);
  return encoding->GetString(bytes);
}

std::string TDBFDBase::EncodeFieldName(const std::string& name, size_t maxBytes) const {
  std::span<const uint8_t> utf8(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  std::string asUtf8 = name.substr(0, DBFCutLength(utf8, maxBytes, nullptr));
  const bool ascii =
      std::all_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
  if (Encoding == nullptr || ascii) return asUtf8;
  // A name the code page cannot hold is refused, as text values are: stored as UTF-8 it would
  // read as other characters in every program that honours the code page.
  if (Encoding->GetString(Encoding->GetBytes(name)) != name)
    throw Exception(Msg(SNameNotInCodePage, {name, FileName}));
  TBytes bytes = Encoding->GetBytes(name);
  bytes.resize(DBFCutLength(bytes, maxBytes, Encoding));
  std::string stored(bytes.begin(), bytes.end());
  // Bytes that are valid UTF-8 would be read as UTF-8, and a name the code page cannot hold
  // would come back changed: both keep the UTF-8 form.
  if (IsValidUTF8(stored)) return asUtf8;
  const std::string back = Encoding->GetString(bytes);
  if (back.empty() || name.compare(0, back.size(), back) != 0) return asUtf8;
  return stored;
}

int32_t TDBFDBase::GetNullFlagsBitCount() {
  return 0;
}
int32_t TDBFDBase::GetNullFlagsSize(int32_t /*bits*/) {
  return 0;
}

void TDBFDBase::BuildIndexKey(TBytes& key, const TVirtualValue& /*value*/, int /*field*/,
                              int /*tag*/) {
  key.clear();
}

// One upkeep for every index format (see IndexUpkeep*): the formats differ in their keys and
// pages, not in which keys a record change touches.
namespace {
int32_t CurrentRecordNumber(const TDBFDBase& table) {
  if (table.RecIndex < 0 || table.RecIndex >= INT32_MAX) RaiseListIndexError(table.RecIndex);
  return static_cast<int32_t>(table.RecIndex + 1);
}
}  // namespace

void TDBFDBase::IndexRecordAppended(const TVirtualValues& /*values*/) {
  IndexUpkeepAppend(*this, CurrentRecordNumber(*this));
}

void TDBFDBase::IndexRecordUpdated(const TBytes& oldRecord, const TVirtualValues& /*values*/) {
  IndexUpkeepUpdate(*this, CurrentRecordNumber(*this), oldRecord);
}

void TDBFDBase::IndexRecordDeleted(bool deleted) {
  IndexUpkeepSetDeleted(*this, CurrentRecordNumber(*this), deleted);
}

void TDBFDBase::IndexRecordRestored(const TBytes& currentRecord, const TBytes& restoredRecord) {
  IndexUpkeepRestore(*this, CurrentRecordNumber(*this), currentRecord, restoredRecord);
}

void TDBFDBase::InitNewRecord() {
  std::fill(RecordBuffer.begin(), RecordBuffer.end(), static_cast<uint8_t>(' '));
  for (int i = 0; i < FieldCount; ++i) {
    char letter = GetFieldType(i);
    int32_t size = FieldSizes[i];
    bool binary = false;
    switch (letter) {
      case 'I':
      case '+':
      case 'O':
      case '@':
      case 'T':
      case 'Y':
      case '0':
        binary = true;
        break;
      case 'B':
        binary = Format == dfVisualFoxPro;
        break;
      case 'G':
      case 'M':
      case 'W':
        binary = size == 4;  // a binary memo block number
        break;
      default:
        break;
    }
    if (binary) std::memset(FieldData(i), 0, static_cast<size_t>(size));
  }
}

// ---------------------------------------------------------------------------------------------
// Opening

uint16_t TDBFDBase::GetFileMode(bool readOnly) const {
  uint16_t access = (readOnly && ConnectMode != cmExclusive) ? fmOpenRead : fmOpenReadWrite;
  // Shared: a writer keeps other writers out and lets readers in; a reader keeps nobody out.
  uint16_t share = access == fmOpenRead ? fmShareDenyNone : fmShareDenyWrite;
  if (ConnectMode == cmExclusive) share = fmShareExclusive;
  if (ConnectMode == cmUnsafe) share = fmShareDenyNone;
  return static_cast<uint16_t>(access | share);
}

uint16_t TDBFDBase::GetIndexFileMode(bool readOnly) const {
  // A writer changes several nodes for one key: a search between those writes could take the
  // half-changed tree for a damaged one, or miss keys. A reader that finds a writer at the
  // index reads the table without it (OpenIndexChecked).
  if (readOnly && ConnectMode == cmShared) return fmOpenRead | fmShareDenyWrite;
  return GetFileMode(readOnly);
}

void TDBFDBase::ReadHeader() {
  TRAVO_ASSERT_MSG(Stream != nullptr, "ReadHeader without an open stream");
  // The header in memory is newer than the file's while appends left it pending.
  WritePendingHeader();
  Header.fill(0);
  if (Stream->Seek(0, soBeginning) != 0) throw Exception(SSeekError);
  int64_t n = Stream->Read(Header.data(), HeaderLength);
  if (n < 32) throw Exception(Msg(SErrorReadingHeader, {FileName, Stream->Size(), n}));
  SelectEncoding(std::span<const uint8_t>(Header.data(), static_cast<size_t>(n)));
  HasMemo = (Header[0] & 0x80) != 0 ||
            ((Format == dfFoxPro2 || Format == dfVisualFoxPro || Format == dfCodebase) &&
             (Header[28] & 0x02) != 0);
}

void TDBFDBase::SelectEncoding(std::span<const uint8_t> header) {
  Encoding = nullptr;
  if (!UseFileCodepage) return;
  uint32_t cp = 0;
  if (CodePage != dpDefault && CodePage < DBFCodePageCount) {
    cp = DBFWindowsCodePages[CodePage];
  } else {
    cp = DBFHeaderCodePage(HeaderFormat, header);
    // dBase VII driver names of the "DBWIN" family carry no code page number, yet such tables
    // hold Windows ANSI text for dBase and every other program that honours the name. The
    // driver byte, which new tables also record, then names it; without it text would be
    // stored as UTF-8 under an ANSI driver name.
    if (cp == 0 && HeaderFormat == dfdBaseVII) cp = DBFHeaderCodePage(dfdBaseIII, header);
  }
  if (cp != 0) Encoding = travo::Encoding::GetEncoding(cp);
}

void TDBFDBase::CheckFieldDescriptor(int field, char letter, int32_t size) {
  std::string name = GetFieldName(field);
  auto notAllowed = [&](char l) {
    return Exception(
        Msg(STypeNotAllowed, {std::string(1, l), name, GetEnumName(Format), FileName}));
  };
  if (letter == 0) throw notAllowed('0');
  if (!IsTypeAllowed(letter) && !IgnoreMetadataErrors) throw notAllowed(letter);
  const bool ignore = IgnoreMetadataErrors;
  bool ok = true;
  switch (letter) {
    case 'C':
    case 'Q':
    case 'V':
      ok = (size >= 1 && size <= 254) || (ignore && (size == 0 || size == 255)) ||
           (HasWideCharLength(field) && size >= 256);
      break;
    case 'F':
    case 'N':
      ok = (size >= 1 && size <= 32) || (ignore && (size == 0 || size > 32));
      break;
    case '@':
    case 'D':
    case 'T':
    case 'Y':
      ok = size == 8 || (ignore && size > 8);
      break;
    case 'B':
      ok = Format == dfVisualFoxPro ? (size == 8 || (ignore && size > 8)) : size >= 1;
      break;
    case 'I':
    case '+':
      ok = size == 4 || (ignore && size > 4);
      break;
    case 'L':
      ok = size == 1 || (ignore && size > 1);
      break;
    case 'O':
      ok = size == 8;  // always decoded as eight bytes
      break;
    case 'G':
    case 'M':
    case 'W':
      ok = size >= 1;
      break;
    case '0':
      ok = size >= 1;
      if (ok) NullFlagsFieldIndex = field;
      break;
    case 'P':
      throw Exception(Msg(SNotImplemented, {std::string(1, letter), FileName}));
    default:
      throw Exception(Msg(SUnknownTypeFile, {std::string(1, letter), FileName}));
  }
  if (!ok) throw Exception(Msg(SWrongSize, {name, std::string(1, letter), size, FileName}));
}

void TDBFDBase::RecoverJournal() {
  if (RollbackJournal && RollbackJournal->Active()) return;  // our own transaction's
  RecoverRollbackJournal(FileName);
}

void TDBFDBase::Open() {
  if (Stream || Parked) CloseFiles();
  RecoverJournal();
  Stream = OpenTableStream(GetFileMode(true));
  // The structure is read with the file open; it is closed again in every case.
  struct CloseGuard {
    std::unique_ptr<TStream>& s;
    ~CloseGuard() { s.reset(); }
  } guard{Stream};

  ReadHeader();
  Descriptors.clear();
  FieldCount = 0;
  FieldOffsets.clear();
  FieldSizes.clear();
  NumericAlignments.clear();
  LogicalFormats.clear();
  KeyFields.clear();
  WideCharLengths.clear();
  NullFlagsFieldIndex = -1;
  MemoFileMissing = false;
  RecIndex = -1;

  const int64_t fileSize = Stream->Size();
  const int32_t headerSize = GetHeaderSize();
  const int32_t recordSize = GetRecordSize();
  if (headerSize < HeaderLength || headerSize > fileSize)
    throw Exception(Msg(SInvalidHeaderSize, {headerSize, FileName}));
  if (recordSize == 0) {
    if (IgnoreBrokenTables) return;
    throw Exception(Msg(SInvalidRecordSize, {recordSize, FileName}));
  }
  RecordBuffer.assign(static_cast<size_t>(recordSize), ' ');

  int64_t pos = HeaderLength;
  if (Stream->Seek(pos, soBeginning) != pos) throw Exception(SSeekError);
  bool terminated = false;
  while (pos + DescriptorSize <= headerSize) {
    size_t at = Descriptors.size();
    Descriptors.resize(at + static_cast<size_t>(DescriptorSize));
    int64_t n = Stream->Read(&Descriptors[at], DescriptorSize);
    if (n >= 1 && Descriptors[at] == DBFDescriptorTerminator) {
      Descriptors.resize(at);
      pos += 1;
      terminated = true;
      break;
    }
    if (n < DescriptorSize) {
      Descriptors.resize(at);
      throw Exception(Msg(SErrorReaded, {n}));
    }
    ++FieldCount;
    pos += DescriptorSize;
  }
  if (!terminated && pos < headerSize) {
    // A terminator in the last bytes before the data, with no room for another descriptor.
    uint8_t b = 0;
    Stream->Seek(pos, soBeginning);
    if (Stream->Read(&b, 1) == 1 && b == DBFDescriptorTerminator) ++pos;
  }

  FieldOffsets.resize(FieldCount);
  FieldSizes.resize(FieldCount);
  NumericAlignments.assign(FieldCount, naRight);
  LogicalFormats.assign(FieldCount, lfUnknown);
  KeyFields.assign(FieldCount, false);
  WideCharLengths.assign(FieldCount, false);

  const bool level7 = HeaderFormat == dfdBaseVII && DescriptorSize >= 48;
  int64_t offset = DeletedFlagByte ? 1 : 0;
  // FoxPro 2 and Clipper keep the length of a C field longer than 255 bytes in bytes 16 (low)
  // and 17 (high). Byte 17 is taken so only when the lengths read that way add up to the
  // header's record size and the one-byte lengths do not: a decimal count left in a C field by
  // some other writer never moves the fields.
  if (!level7 && DescriptorSize >= 32 && AllowsWideCharLength()) {
    int64_t narrow = offset, wide = offset;
    bool any = false;
    for (int i = 0; i < FieldCount; ++i) {
      const uint8_t* d = &Descriptors[static_cast<size_t>(i) * DescriptorSize];
      narrow += d[16];
      wide += d[16];
      if (d[11] == 'C' && d[17] != 0) {
        wide += d[17] << 8;
        any = true;
      }
    }
    if (any && wide == recordSize && narrow != recordSize) {
      for (int i = 0; i < FieldCount; ++i) {
        const uint8_t* d = &Descriptors[static_cast<size_t>(i) * DescriptorSize];
        WideCharLengths[i] = d[11] == 'C' && d[17] != 0;
      }
    }
  }
  for (int i = 0; i < FieldCount; ++i) {
    const uint8_t* d = &Descriptors[static_cast<size_t>(i) * DescriptorSize];
    FieldOffsets[i] = static_cast<int32_t>(offset);
    FieldSizes[i] = level7 ? d[33] : d[16];
    if (WideCharLengths[i]) FieldSizes[i] |= d[17] << 8;
    char letter = static_cast<char>(level7 ? d[32] : d[11]);
    CheckFieldDescriptor(i, letter, FieldSizes[i]);
    // Every field must lie inside the record the header declares. Some writers make the record
    // a byte short; with IgnoreMetadataErrors such a field is read as far as the record goes.
    if (offset + FieldSizes[i] > recordSize) {
      if (!IgnoreMetadataErrors || offset > recordSize)
        throw Exception(Msg(SFieldOutsideRecord, {GetFieldName(i), recordSize, FileName}));
      FieldSizes[i] = static_cast<int32_t>(recordSize - offset);
    }
    offset += FieldSizes[i];
  }
  DataOffset = pos;
  RecoverInterruptedAppends(GetFileMode(true));
}

void TDBFDBase::RecoverInterruptedAppends(uint16_t mode) {
  const int64_t recordSize = static_cast<int64_t>(RecordBuffer.size());
  // Writers that take no share modes (cmUnsafe) cannot be told from a writer that died.
  if (!Stream || recordSize <= 0 || ConnectMode == cmUnsafe) return;
  // The end of the counted records when more follows them than the end byte: a record (its
  // deletion byte first), or whole records where records have no deletion byte. Other bytes
  // after the data (padding some writers leave) are not ours to cut.
  auto uncountedTail = [&](TStream& file, int64_t& end) {
    uint8_t count[4];
    if (file.Seek(4, soBeginning) != 4 || file.Read(count, 4) != 4) return false;
    end = GetHeaderSize() + static_cast<int64_t>(LoadLE32(count)) * recordSize;
    const int64_t size = file.Size();
    if (size <= end + 1) return false;
    if (!DeletedFlagByte) return size - end >= recordSize;
    uint8_t flag = 0;
    return file.Seek(end, soBeginning) == end && file.Read(&flag, 1) == 1 &&
           (flag == DBFLiveFlag || flag == DBFDeletedFlag);
  };
  int64_t end = 0;
  if (!uncountedTail(*Stream, end)) return;
  // A writer of another process may be between its records and its count: only a table
  // nobody else has open is repaired. (Our own stream's share mode would refuse the exclusive
  // one: it is opened again afterwards.) Asked first, so that the exclusive opening, which
  // keeps others out while it lasts, is tried only where it can succeed.
  if (auto* file = dynamic_cast<TFileStream*>(Stream.get());
      file != nullptr && IsFileHeldByOthers(file->Handle()))
    return;
  Stream.reset();
  std::vector<int32_t> unordered = std::move(CheckedUnorderedTags);
  CheckedUnorderedTags.clear();
  const bool readOnly = OpenReadOnly;
  const uint8_t indexKind = NativeIndexKind;
  OpenReadOnly = false;  // the index is opened for the rebuild
  try {
    Stream = std::make_unique<TFileStream>(FileName, fmOpenReadWrite | fmShareExclusive);
    // The header and the records are the ones the exclusive stream sees.
    if (uncountedTail(*Stream, end) && Stream->Seek(0, soBeginning) == 0 &&
        Stream->Read(Header.data(), HeaderLength) == HeaderLength) {
      // The keys of the uncounted records, and whatever a node split left half written, go
      // with the tags built again from the counted records. The walk that checks a tag's pages
      // would refuse a half-written file: the tags' definitions are all that is read of it.
      if ((Header[28] & 0x01) != 0 &&
          FileExists(CompanionFileName(FileName, GetIndexFileExt()))) {
        SkipIndexCheck = true;
        OpenIndex();
        SkipIndexCheck = false;
        if (IndexFile && (NativeIndexKind == 1 || NativeIndexKind == 2)) {
          RebuildIndex();
          if (IndexFile->Stream) IndexFile->Stream->Flush();
        }
        IndexFile.reset();
      }
      // The index no longer names them: the records go, the end byte after the counted ones.
      Stream->SetSize(end);
      const uint8_t eof = DBFEndOfData;
      if (Stream->Seek(end, soBeginning) == end) Stream->Write(&eof, 1);
    }
  } catch (const Exception&) {
    // Someone else has the table open, or its index cannot be built again: the records past the
    // count stay (the index may still name them) and the table reads as before, by its count.
  }
  IndexFile.reset();
  NativeIndexKind = indexKind;
  SkipIndexCheck = false;
  OpenReadOnly = readOnly;
  CheckedUnorderedTags = std::move(unordered);
  CheckedIndexName.clear();
  RecIndex = -1;
  Stream.reset();
  Stream = OpenTableStream(mode);
}

std::unique_ptr<TFileStream> TDBFDBase::OpenTableStream(uint16_t mode) const {
  // A shared reader keeps nobody out and is kept out only while another connection holds the
  // table alone for a moment (repairing what a dead writer left): it waits that out.
  const bool sharedReader = (mode & 0x0003) == fmOpenRead && (mode & 0x00F0) == fmShareDenyNone;
  for (int attempt = 0;; ++attempt) {
    try {
      return std::make_unique<TFileStream>(FileName, mode);
    } catch (const EFOpenError& e) {
      if (!sharedReader || attempt >= 200 ||
          e.Message.find(kSharingViolationMessage) == std::string::npos)
        throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void TDBFDBase::DropUncountedTail(int64_t pos, int64_t sizeBefore) {
  try {
    if (!Stream) return;
    if (sizeBefore <= pos + 1) Stream->SetSize(std::max<int64_t>(sizeBefore, pos));
    if (sizeBefore > pos) {
      const uint8_t eof = DBFEndOfData;
      if (Stream->Seek(pos, soBeginning) == pos) Stream->Write(&eof, 1);
    }
  } catch (const Exception&) {
  }
}

bool TDBFDBase::HasMemoFields() {
  for (int i = 0; i < FieldCount; ++i)
    if (IsMemoReference(i)) return true;
  return false;
}

bool TDBFDBase::IsMemoReference(int field) {
  const char letter = GetFieldType(field);
  if (!IsMemoReferenceLetter(letter)) return false;
  // Visual FoxPro: memo fields of other widths hold their value in the record.
  if (Format == dfVisualFoxPro) return FieldSizes[field] == 4 || FieldSizes[field] == 10;
  return true;
}

bool TDBFDBase::IsMemoReferenceUnavailable(int field) {
  return MemoFileMissing && IsMemoReference(field);
}

void TDBFDBase::RaiseMemoFileMissing(int field) {
  throw Exception(Msg(SMemoFileMissing, {GetFieldName(field),
                                         CompanionFileName(FileName, GetMemoFileExt())}));
}

void TDBFDBase::OpenMemo() {
  if (MemoFile) return;
  MemoFileMissing = false;
  // Called before every change: a table without memo fields looks for no file.
  if (!HasMemo && !HasMemoFields()) return;
  const std::string name = CompanionFileName(FileName, GetMemoFileExt());
  if (!HasMemo) {
    // Some writers (the Python dbf package among them) leave the header's memo flag unset on
    // tables with memo fields: the memo file beside the table is used all the same.
    if (!HasMemoFields()) return;
    if (!FileExists(name)) {
      MemoFileMissing = IgnoreMetadataErrors;
      return;
    }
  } else if (IgnoreMetadataErrors && !FileExists(name)) {
    // Without the option opening the file below names the missing file.
    MemoFileMissing = true;
    return;
  }
  TDBFMemoSettings settings;
  settings.TextEncoding = Encoding;
  settings.OpenMode = GetFileMode(OpenReadOnly);
  settings.IgnoreDataErrors = IgnoreDataErrors;
  auto memo = TDBFMemoFile::Create(GetMemoFileClass(), settings, name, false);
  memo->OpenFile();
  MemoFile = std::move(memo);
}

void TDBFDBase::OpenIndexChecked() {
  KeyFields.resize(FieldCount, false);
  if (IndexFile) return;
  // Called before every change: a table whose header claims no production index (every
  // OpenIndex opens one only with that flag) looks for no file.
  if ((Header[28] & 0x01) == 0) {
    CheckedIndexName.clear();
    return;
  }
  // An index file found whole at its last opening and not changed since is not walked again:
  // the walk reads the whole file, and a query that reopens the table would pay it every time.
  const std::string indexName = CompanionFileName(FileName, GetIndexFileExt());
  const TFileStamp before = FileStampOf(indexName);
  SkipIndexCheck = before.Size >= 0 && indexName == CheckedIndexName && before == CheckedIndex;
  IndexLeftToWriter = false;
  try {
    OpenIndex();
  } catch (const Exception& e) {
    SkipIndexCheck = false;
    CheckedIndexName.clear();
    // A shared reader beside a writer that is changing the index reads the table without it
    // (the next opening tries the index again).
    const bool writerAtIndex = OpenReadOnly && ConnectMode == cmShared &&
                               dynamic_cast<const EFOpenError*>(&e) != nullptr &&
                               e.Message.find(kSharingViolationMessage) != std::string::npos;
    if (!IgnoreIndexErrors && !writerAtIndex) throw;
    IndexFile.reset();
    IndexLeftToWriter = writerAtIndex;
    if (writerAtIndex) return;
  }
  const bool checked = !SkipIndexCheck;
  SkipIndexCheck = false;
  if (IndexFile && !IsFileStampRacy(before) && FileStampOf(indexName) == before) {
    if (checked) CheckedUnorderedTags = IndexFile->UnorderedTags;
    CheckedIndexName = indexName;
    CheckedIndex = before;
  } else {
    CheckedIndexName.clear();
  }
  AttachIndexJournal(false);  // an index opened again inside a transaction stays journaled
}

bool TDBFDBase::OpenFile(bool readOnly, bool flag) {
  if (Stream && ConnectMode != cmExclusive) {
    if (readOnly == OpenReadOnly && flag == OpenFlag) return true;
    // Inside a transaction a read-write stream also serves reads: closing it would let another
    // writer in between the changes the transaction may still roll back.
    if (readOnly && !OpenReadOnly && flag == OpenFlag && InTransaction) return true;
    CloseFiles();
  }
  if (!Stream && Parked && ResumeParkedFiles(readOnly, flag)) return true;
  Parked.reset();
  OpenReadOnly = readOnly;
  OpenFlag = flag;
  const bool opening = !Stream;
  try {
    if (opening) {
      // Another process may have died inside a transaction since the table was opened.
      RecoverJournal();
      Stream = OpenTableStream(GetFileMode(readOnly));
      ReadHeader();
      // Open sized the record buffer and the field offsets from the header it read; a header
      // that now declares another record size belongs to another structure.
      if (FieldCount > 0 && GetRecordSize() != static_cast<int32_t>(RecordBuffer.size()))
        throw Exception(Msg(SStructureChanged, {FileName}));
      // A writer may have died since the table was last opened.
      RecoverInterruptedAppends(GetFileMode(readOnly));
    }
    OpenMemo();
    OpenIndexChecked();
  } catch (...) {
    // Half-open files would make the next OpenFile with the same flags report success.
    if (opening) CloseFiles();
    throw;
  }
  RememberOpenedStreams();
  return true;
}

void TDBFDBase::CloseFiles() {
  Parked.reset();
  WritePendingHeader();
  IndexFile.reset();
  MemoFile.reset();
  Stream.reset();
}

std::array<TStream*, 3> TDBFDBase::OpenStreams() const {
  return {Stream.get(), MemoFile ? MemoFile->Stream() : nullptr,
          IndexFile ? IndexFile->Stream.get() : nullptr};
}

void TDBFDBase::RememberOpenedStreams() {
  const std::array<TStream*, 3> streams = OpenStreams();
  for (size_t i = 0; i < streams.size(); ++i)
    OpenedChangeStamps[i] = streams[i] ? streams[i]->ChangeStamp() : 0;
}

void TDBFDBase::ParkFiles() {
  Parked.reset();
  // Only a shared connection outside a transaction, with nothing held back and its memo and
  // index open where the header names them (not left to a writer), is idle with its files.
  if (!Stream || ConnectMode != cmShared || InTransaction || IndexLeftToWriter ||
      (RollbackJournal && RollbackJournal->Active()) || IndexJournal ||
      (!MemoFile && (HasMemo || MemoFileMissing || HasMemoFields())) ||
      (!IndexFile && (Header[28] & 0x01) != 0) ||
      TParkedFiles::Count.load() >= TParkedFiles::kMaxTables) {
    CloseFiles();
    return;
  }
  WritePendingHeader();
  auto parked = std::make_unique<TParkedFiles>();
  const std::array<TStream*, 3> streams = OpenStreams();
  std::array<TFileStream*, 3> files{};
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i] == nullptr) continue;
    files[i] = dynamic_cast<TFileStream*>(streams[i]);
    bool usable = files[i] != nullptr;
    if (usable) {
      parked->Names[i] = files[i]->FileName();
      TFileStamp& stamp = parked->Stamps[i];
      stamp = FileStampOfHandle(files[i]->Handle());
      usable = stamp.Size >= 0;
      if (usable && IsFileStampRacy(stamp))
        usable = !OpenReadOnly && files[i]->ChangeStamp() != OpenedChangeStamps[i] &&
                 SealFileStamp(files[i]->Handle(), stamp);
    }
    if (!usable) {
      CloseFiles();
      return;
    }
  }
  for (TFileStream* file : files)
    if (file) file->ReleaseShareMode();
  parked->ReadOnly = OpenReadOnly;
  parked->Flag = OpenFlag;
  parked->Stream = std::move(Stream);
  parked->MemoFile = std::move(MemoFile);
  parked->IndexFile = std::move(IndexFile);
  Parked = std::move(parked);
  // Records read ahead are read again: another writer may change them in place meanwhile.
  ScanBlockStamp = 0;
  ScanLastIndex = -2;
}

bool TDBFDBase::ResumeParkedFiles(bool readOnly, bool flag) {
  std::unique_ptr<TParkedFiles> parked = std::move(Parked);  // closed unless taken up
  // Inside a transaction a read-write stream also serves reads (as in OpenFile).
  const bool served = parked->ReadOnly == readOnly || (readOnly && InTransaction);
  if (!served || parked->Flag != flag) return false;
  try {
    // The share modes first, so that no writer can come between the check and the use. The
    // files under their names must be the ones kept, as they were: a writer that died inside
    // a transaction changed some, and its journal is seen to by the fresh opening.
    const std::array<TStream*, 3> streams = {
        parked->Stream.get(), parked->MemoFile ? parked->MemoFile->Stream() : nullptr,
        parked->IndexFile ? parked->IndexFile->Stream.get() : nullptr};
    for (TStream* stream : streams)
      if (stream && static_cast<TFileStream*>(stream)->RetakeShareMode() != 0) return false;
    for (size_t i = 0; i < streams.size(); ++i)
      if (streams[i] && !(FileStampOf(parked->Names[i]) == parked->Stamps[i])) return false;
  } catch (const Exception&) {
    return false;  // a stream a forked process cannot use: opened afresh
  }
  OpenReadOnly = parked->ReadOnly;
  OpenFlag = flag;
  Stream = std::move(parked->Stream);
  MemoFile = std::move(parked->MemoFile);
  IndexFile = std::move(parked->IndexFile);
  IndexLeftToWriter = false;
  AttachIndexJournal(false);
  RememberOpenedStreams();
  return true;
}

TStream* TDBFDBase::GetStream() {
  FlushAppends();
  if (MemoFile) MemoFile->FlushTail();
  return Stream.get();
}

std::unique_ptr<TStream> TDBFDBase::SetStream(std::unique_ptr<TStream> stream) {
  WritePendingHeader();
  std::swap(Stream, stream);
  return stream;
}

void TDBFDBase::WriteHeader() {
  TRAVO_ASSERT(Stream != nullptr);
  // The records and memo values the count takes in are in the files before it.
  FlushAppends();
  if (MemoFile) MemoFile->FlushTail();
  if (Stream->Seek(0, soBeginning) < 0) throw Exception(SSeekError);
  int64_t n = Stream->Write(Header.data(), HeaderLength);
  if (n != HeaderLength) throw Exception(Msg(SWritten, {n, HeaderLength}));
  HeaderPending = false;
  PendingFileSize = -1;
}

bool TDBFDBase::HoldsFileAlone() const {
  return InTransaction && ConnectMode != cmUnsafe && Stream != nullptr &&
         !(OpenReadOnly && ConnectMode != cmExclusive);
}

bool TDBFDBase::IsHeaderPending() const {
  return HeaderPending || DescriptorsPending || !AppendBuffer.empty() ||
         (MemoFile && MemoFile->HeaderPending()) || IndexPagesHeld;
}

void TDBFDBase::WritePendingHeader() {
  // The memo values and the counters before the count of the records that use them.
  if (MemoFile) MemoFile->EndHeldWrites();
  if (!Stream) return;
  FlushAppends();
  // The index pages the statement changed, after the records they name.
  if (IndexPagesHeld) {
    if (IndexFile) IndexFile->WriteDirtyPages();
    IndexPagesHeld = false;
  }
  if (DescriptorsPending) {
    for (int i = 0; i < FieldCount; ++i)
      if (IsAutoIncrementField(i)) WriteDescriptor(i);
    DescriptorsPending = false;
  }
  if (HeaderPending) WriteHeader();
}

// Held appends are written in pieces of about this size.
constexpr size_t kAppendBufferBytes = 64 * 1024;

void TDBFDBase::BufferAppendedRecord(int64_t pos) {
  const size_t size = RecordBuffer.size();
  // Only a record that goes where the end byte of the ones held stands joins them.
  if (!AppendBuffer.empty() &&
      pos != AppendBufferStart + static_cast<int64_t>(AppendBuffer.size()) - 1)
    FlushAppends();
  if (AppendBuffer.empty()) {
    AppendBuffer.reserve(kAppendBufferBytes + size + 1);
    AppendBufferStart = pos;
  } else {
    AppendBuffer.pop_back();  // the end byte gives way to the record
  }
  AppendBuffer.insert(AppendBuffer.end(), RecordBuffer.begin(), RecordBuffer.end());
  AppendBuffer.push_back(DBFEndOfData);
  if (AppendBuffer.size() >= kAppendBufferBytes) FlushAppends();
}

void TDBFDBase::FlushAppends() {
  if (AppendBuffer.empty()) return;
  const int64_t bytes = static_cast<int64_t>(AppendBuffer.size());
  try {
    if (!Stream || Stream->Seek(AppendBufferStart, soBeginning) != AppendBufferStart)
      throw Exception(SSeekError);
    const int64_t n = Stream->Write(AppendBuffer.data(), bytes);
    if (n != bytes) throw Exception(Msg(SWritten, {n, bytes}));
  } catch (...) {
    // The records held never reached the file whole: they are not counted.
    const int64_t size = static_cast<int64_t>(RecordBuffer.size());
    const int64_t first = size > 0 ? (AppendBufferStart - GetHeaderSize()) / size : 0;
    if (GetRecordCount() > first) SetRecordCount(std::max<int64_t>(first, 0));
    AppendBuffer.clear();
    PendingFileSize = -1;
    // A rollback still finds the file as this object left it and cuts it back.
    if (UndoFileSize >= 0 && Stream) {
      try {
        UndoFileSizeAfter = Stream->Size();
      } catch (...) {
      }
    }
    throw;
  }
  AppendBuffer.clear();
}

void TDBFDBase::WriteAppendedRecord(int64_t pos) {
  const size_t size = RecordBuffer.size();
  AppendImage.resize(size + 1);  // keeps its capacity from one append to the next
  std::memcpy(AppendImage.data(), RecordBuffer.data(), size);
  AppendImage[size] = DBFEndOfData;
  if (Stream->Seek(pos, soBeginning) != pos) throw Exception(SSeekError);
  const int64_t n = Stream->Write(AppendImage.data(), static_cast<int64_t>(size + 1));
  if (n != static_cast<int64_t>(size + 1))
    throw Exception(Msg(SWritten, {n, static_cast<int64_t>(size + 1)}));
}

void TDBFDBase::WriteDescriptor(int field) {
  CheckField(field);
  TRAVO_ASSERT(Stream != nullptr);
  int64_t pos = HeaderLength + static_cast<int64_t>(field) * DescriptorSize;
  if (Stream->Seek(pos, soBeginning) < 1) throw Exception(SSeekError);
  int64_t n =
      Stream->Write(&Descriptors[static_cast<size_t>(field) * DescriptorSize], DescriptorSize);
  if (n != DescriptorSize) throw Exception(Msg(SWritten, {n, DescriptorSize}));
}

void TDBFDBase::DeleteFileIfExists(const std::string& fileName) {
  int error = 0;
  if (!DeleteFile(fileName, &error) && error != ENOENT)
    throw Exception(Msg(SCannotDelete, {SysErrorMessage(error)}));
}

// ---------------------------------------------------------------------------------------------
// Structure

int TDBFDBase::IndexOfField(std::string_view name) {
  for (int i = 0; i < FieldCount; ++i)
    if (EqualsIgnoringAsciiCase(GetFieldName(i), name)) return i;
  const int longNames = std::min<int>(FieldCount, static_cast<int>(LongFieldNames.size()));
  for (int i = 0; i < longNames; ++i)
    if (EqualsIgnoringAsciiCase(LongFieldNames[i], name)) return i;
  return -1;
}

int64_t TDBFDBase::GetRecordCount() const {
  return LoadLE32(Header.data() + 4);
}

void TDBFDBase::SetRecordCount(int64_t count) {
  if (count < 0 || count > std::numeric_limits<uint32_t>::max())
    throw Exception(Msg(STooManyRecords, {FileName}));
  StoreLE32(Header.data() + 4, static_cast<uint32_t>(count));
}

int32_t TDBFDBase::GetHeaderSize() const {
  return LoadLE16(Header.data() + 8);
}
int32_t TDBFDBase::GetRecordSize() const {
  return LoadLE16(Header.data() + 10);
}

std::span<const uint8_t> TDBFDBase::ReadFieldDescriptor(int field) const {
  CheckField(field);
  return std::span<const uint8_t>(&Descriptors[static_cast<size_t>(field) * DescriptorSize],
                                  static_cast<size_t>(DescriptorSize));
}

bool TDBFDBase::HasWideCharLength(int field) const {
  return field >= 0 && static_cast<size_t>(field) < WideCharLengths.size() &&
         WideCharLengths[static_cast<size_t>(field)];
}

bool TDBFDBase::AllowsWideCharLength() const {
  // Clipper writes dBase III version bytes, so its files are met as dBase III tables too;
  // HiPer-Six and Codebase tables come from the same programs.
  switch (Format) {
    case dfdBaseIII:
    case dfClipper:
    case dfFoxPro2:
    case dfCodebase:
    case dfHiPerSix:
      return true;
    default:
      return false;
  }
}

bool TDBFDBase::IsKeyField(int field) const {
  return field >= 0 && static_cast<size_t>(field) < KeyFields.size() && KeyFields[field];
}

TDBFDataType TDBFDBase::GetDataType(int field) {
  return DBFLetterToDataType(GetFieldType(field), Format);
}

void TDBFDBase::CheckField(int field) const {
  if (field < 0 || field >= FieldCount || static_cast<size_t>(field) >= FieldSizes.size())
    RaiseListIndexError(field);
}

bool TDBFDBase::ReadWithoutRoom(Variant& value, int field) {
  CheckField(field);
  if (FieldSizes[field] > 0) return false;
  value = Variant::Null();
  return true;
}

void TDBFDBase::RaiseWithoutRoom(int field) {
  throw Exception(Msg(SFieldWithoutRoom, {GetFieldName(field), FileName}));
}

bool TDBFDBase::WithoutRoom(int field, const TVirtualValue& value) {
  CheckField(field);
  if (FieldSizes[field] > 0) return false;
  if (HasValue(value)) RaiseWithoutRoom(field);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Field values: reading

uint8_t TDBFDBase::GetValueKind(const Variant& value) {
  if (value.VType() == (varArray | varByte)) return vtBytes;
  switch (value.VType()) {
    case varEmpty:
    case varNull:
      return vtNull;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
    case varBoolean:
      return vtInteger;
    case varSingle:
    case varDouble:
    case varCurrency:
    case varDate:
      return vtFloat;
    case varOleStr:
    case varString:
    case varUString:
      return vtText;
    case varByRef:
      return vtBytes;
    default:
      return vtNull;
  }
}

bool TDBFDBase::IsFieldFilledWith(int field, uint8_t byte, bool zeroDiffers) {
  CheckField(field);
  const uint8_t* p = FieldData(field);
  for (int32_t i = 0; i < FieldSizes[field]; ++i) {
    if (p[i] == byte) continue;
    if (!zeroDiffers && p[i] == 0) continue;
    return false;
  }
  return true;
}

bool TDBFDBase::IsFieldNull(int field) {
  CheckField(field);
  const int32_t size = FieldSizes[field];
  if (size == 0) return true;
  const uint8_t* p = FieldData(field);
  char letter = GetFieldType(field);
  switch (letter) {
    case 'C':
      return IsFieldFilledWith(field, ' ', true);
    case 'D':
      return p[0] == ' ' ||
             (size >= 8 && std::memcmp(p, "00000000", 8) == 0);  // other writers' empty date
    case 'L':
      return p[0] == ' ' || p[0] == '?';
    case 'F':
    case 'N':
      if (p[0] == '*' && IsOverflowMark(TrimView(std::string_view(reinterpret_cast<const char*>(p),
                                                                  static_cast<size_t>(size))))) {
        return true;
      }
    {
      // Null only when no digit is there: a number may sit anywhere in the field (" 108581   "
      // in a left-aligned field is still a number). A number ending before the field's last
      // byte teaches the field the left alignment that writes then keep.
      std::string_view text(reinterpret_cast<const char*>(p), static_cast<size_t>(size));
      if (TrimView(text).empty()) return true;
      if (p[size - 1] == ' ' && p[0] != ' ') NumericAlignments[field] = naLeft;
      return false;
    }
    case 'B':
    case 'G':
    case 'M':
    case 'W': {
      if (IsMemoReferenceUnavailable(field)) return true;
      std::string_view text(reinterpret_cast<const char*>(p), static_cast<size_t>(size));
      if (TrimView(text).empty()) return true;
      if (size == 10) {
        // Untrimmed: leading blanks are accepted, trailing ones are not.
        size_t b = 0;
        while (b < text.size() && text[b] == ' ') ++b;
        int64_t block;
        return !ParseInt64(text.substr(b), block) || block < 1;
      }
      return false;
    }
    default:
      // A letter only IgnoreMetadataErrors let through: its values cannot be read.
      if (IgnoreDataErrors) return true;
      throw Exception(Msg(SUnknownType, {std::string(1, letter)}));
  }
}

bool TDBFDBase::CanFieldReadNull(int field) {
  CheckField(field);
  return true;  // every letter here has a blank form, and a damaged field reads as blank
}

std::string TDBFDBase::GetFieldTextN(int field, int32_t length) {
  CheckField(field);
  size_t n = static_cast<size_t>(std::clamp<int32_t>(length, 0, FieldSizes[field]));
  const uint8_t* p = FieldData(field);
  while (n > 0 && IsTrimByte(p[n - 1])) --n;
  return DecodeText(Encoding, std::span<const uint8_t>(p, n));
}

std::string TDBFDBase::GetFieldTextPadded(int field) {
  CheckField(field);
  return DecodeText(Encoding, std::span<const uint8_t>(FieldData(field),
                                                      static_cast<size_t>(FieldSizes[field])));
}

std::string TDBFDBase::GetFieldText(int field) {
  CheckField(field);
  return GetFieldTextN(field, FieldSizes[field]);
}

namespace {
// The usual number text, an optional '-', at most 15 digits and a '.' between two of them,
// decoded exactly: both the digits and the power of ten are exact doubles, so their quotient is
// the correctly rounded value that the general parser gives too. False for any other text.
bool ParsePlainDecimal(std::string_view s, double& value) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) ++i;
  int64_t digits = 0;
  int count = 0, scale = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (++count > 15) return false;
      digits = digits * 10 + (c - '0');
      if (point) ++scale;
    } else if (c == '.' && !point && count > 0 && i + 1 < s.size()) {
      point = true;
    } else {
      return false;
    }
  }
  if (count == 0) return false;
  value = static_cast<double>(digits) / kPowers[scale];
  if (negative) value = -value;
  return true;
}
}  // namespace

double TDBFDBase::GetFieldFloat(int field, bool quiet) {
  CheckField(field);
  std::string_view raw(reinterpret_cast<const char*>(FieldData(field)),
                       static_cast<size_t>(FieldSizes[field]));
  const std::string_view trimmed = TrimView(raw);
  if (trimmed.empty()) return 0.0;
  if (double plain; ParsePlainDecimal(trimmed, plain)) return plain;
  if (EqualsIgnoringAsciiCase(trimmed, "OUT")) return 0.0;
  // The text is copied to put '.' in place of the separator: on the stack for every usual size.
  char local[64];
  std::string heap;
  char* text = local;
  if (trimmed.size() > sizeof local) {
    heap.assign(trimmed);
    text = heap.data();
  } else {
    std::memcpy(local, trimmed.data(), trimmed.size());
  }
  const std::string_view view(text, trimmed.size());
  const size_t sep = view.find_first_of(",.");
  if (sep != std::string_view::npos) text[sep] = '.';
  double value = 0.0;
  if (ParseDouble(view, value)) return value;
  if (quiet || IgnoreDataErrors) return 0.0;
  RaiseInvalidData(field);
}

void TDBFDBase::ReadDate(Variant& value, int field) {
  const int32_t size = FieldSizes[field];
  if (size >= 8) {
    // The usual form, eight digits of a valid date, straight from the bytes; everything else
    // takes the general path below.
    const uint8_t* p = FieldData(field);
    bool digits = true;
    for (int i = 0; i < 8; ++i) digits = digits && static_cast<uint8_t>(p[i] - '0') <= 9;
    if (digits) {
      auto number = [p](int from, int count) {
        int n = 0;
        for (int i = from; i < from + count; ++i) n = n * 10 + (p[i] - '0');
        return n;
      };
      const int y = number(0, 4), m = number(4, 2), d = number(6, 2);
      TDateTime date = 0;
      if (y != 0 && m >= 1 && m <= 12 && d >= 1 && d <= 31 && TryEncodeDate(y, m, d, date)) {
        value = Variant::FromDate(date);
        return;
      }
    }
  }
  std::string_view raw(reinterpret_cast<const char*>(FieldData(field)),
                       static_cast<size_t>(std::min<int32_t>(8, size)));
  std::string_view text = TrimView(raw);
  // Blank, and the all-zero form other writers use for an empty date, are no date.
  if (text.empty() || text == "00000000") {
    value = Variant::Null();
    return;
  }
  auto part = [&](size_t from, size_t count, int64_t& out) {
    if (from >= text.size()) return false;
    return ParseWholeNumber(TrimView(text.substr(from, count)), -32768, 32767, out);
  };
  int64_t y = 0, m = 0, d = 0;
  if (part(0, 4, y) && part(4, 2, m) && part(6, 2, d) && y != 0 && m >= 1 && m <= 12 && d >= 1 &&
      d <= 31) {
    TDateTime date = 0;
    if (TryEncodeDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), date)) {
      value = Variant::FromDate(date);
      return;
    }
    // A day past the end of its month.
    if (IgnoreDataErrors) {
      value = Variant::FromDate(0);
      return;
    }
    throw EConvertError(Msg(SInvalidData, {GetFieldName(field), FileName}));
  }
  if (IgnoreDataErrors) {
    value = Variant::FromDate(0);
    return;
  }
  RaiseInvalidData(field);
}

void TDBFDBase::ReadNumber(Variant& value, int field) {
  std::string_view raw(reinterpret_cast<const char*>(FieldData(field)),
                       static_cast<size_t>(FieldSizes[field]));
  std::string_view text = TrimView(raw);
  if (text.empty() || IsOverflowMark(text)) {
    value = Variant::Null();
    return;
  }
  // Whole numbers of fields without decimals keep every digit (beyond 2^53 a double would not).
  // A '.' makes ParseInt64 fail whatever the decimals, so they are looked up only without one.
  int64_t whole;
  const bool point = text.find('.') != std::string_view::npos;
  if (!point && GetFieldDecimals(field) == 0 && ParseInt64(text, whole)) {
    value = Variant(whole);
    return;
  }
  // The usual text straight away; N and F fields read every other text through the general
  // parser of GetFieldFloat (whose first step is this one).
  if (double plain; ParsePlainDecimal(text, plain)) {
    value = Variant(plain);
    return;
  }
  value = Variant(GetFieldFloat(field, false));
}

int32_t TDBFDBase::GetMemoBlock(int field, int32_t& length) {
  CheckField(field);
  length = -1;
  std::string_view raw(reinterpret_cast<const char*>(FieldData(field)),
                       static_cast<size_t>(FieldSizes[field]));
  std::string_view text = TrimView(raw);
  if (text.empty()) return 0;
  int64_t block = 0;
  if (!ParseWholeNumber(text, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max(), block))
    RaiseInvalidData(field);
  return block > 0 ? static_cast<int32_t>(block) : 0;
}

void TDBFDBase::ReadMemoReference(Variant& value, int field, bool asBinary) {
  std::string_view raw(reinterpret_cast<const char*>(FieldData(field)),
                       static_cast<size_t>(FieldSizes[field]));
  std::string_view text = TrimView(raw);
  if (text.empty()) return;
  int64_t block = 0;
  if (!ParseWholeNumber(text, std::numeric_limits<int32_t>::min(),
                        std::numeric_limits<int32_t>::max(), block)) {
    if (IgnoreDataErrors) return;
    RaiseInvalidData(field);
  }
  if (block > 0) ReadMemoValue(value, field, static_cast<int32_t>(block), -1, false, asBinary);
}

bool TDBFDBase::IsReadableText(int field) {
  return field >= 0 && field < FieldCount && static_cast<size_t>(field) < FieldSizes.size() &&
         FieldSizes[field] > 0 && GetFieldType(field) == 'C';
}

bool TDBFDBase::DecodeTextInto(std::span<const uint8_t> bytes, std::string& out) {
  if (TextConverterEncoding != Encoding || !TextConverterChecked) {
    // The converter the encoding itself decodes with: the ANSI encodings (the system's, and
    // ASCII's by name) use the system code page's, a code-page encoding its own number's.
    TextConverterEncoding = Encoding;
    TextConverterChecked = true;
    TextConverter = nullptr;
    if (Encoding != nullptr) {
      const std::type_info& type = typeid(*Encoding);
      if (type == typeid(CodePageEncoding))
        TextConverter = FindCodePage(static_cast<const CodePageEncoding*>(Encoding)->CodePage());
      else if (type == typeid(ANSIEncoding) || type == typeid(ASCIIEncoding))
        TextConverter = FindCodePage(GetACP());
    }
    // Whether the converter gives ASCII back as it is (single-byte pages nearly always do).
    TextConverterKeepsAscii = false;
    if (TextConverter != nullptr) {
      uint8_t ascii[128];
      for (int b = 0; b < 128; ++b) ascii[b] = static_cast<uint8_t>(b);
      std::string decoded;
      TextConverter->AppendUTF8(std::span<const uint8_t>(ascii, 128), decoded);
      TextConverterKeepsAscii = decoded.size() == 128 && std::memcmp(decoded.data(), ascii, 128) == 0;
    }
  }
  out.clear();
  if (TextConverter != nullptr) {
    if (TextConverterKeepsAscii) {
      uint8_t high = 0;
      for (const uint8_t b : bytes) high |= b;
      if (high < 0x80) {
        out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
      }
    }
    TextConverter->AppendUTF8(bytes, out);
    return true;
  }
  if (Encoding != nullptr) return false;
  // No encoding: well-formed UTF-8 as it is; anything else takes DecodeText's code page 1252.
  const std::string_view plain(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!IsValidUTF8(plain)) return false;
  out.assign(plain);
  return true;
}

void TDBFDBase::ReadTextValue(Variant& value, int field) {
  // GetFieldText's bytes: trailing blanks, control characters and zero bytes cut.
  const uint8_t* p = FieldData(field);
  size_t n = static_cast<size_t>(FieldSizes[field]);
  while (n > 0 && IsTrimByte(p[n - 1])) --n;
  SetDecodedText(value, std::span<const uint8_t>(p, n));
}

void TDBFDBase::SetDecodedText(Variant& value, std::span<const uint8_t> bytes) {
  // A scan reads each field into the same Variant again and again: its text buffer is reused
  // when no other Variant shares it, else the text goes into a new one.
  if (std::string* text = OwnedTextBuffer(value)) {
    if (DecodeTextInto(bytes, *text)) return;
  } else if (std::string fresh; DecodeTextInto(bytes, fresh)) {
    value = Variant(std::move(fresh));
    return;
  }
  value.Clear();
  value = Variant(DecodeText(Encoding, bytes));
}

void TDBFDBase::ReadFieldValue(Variant& value, int field) {
  if (IsReadableText(field)) {
    ReadTextValue(value, field);
    return;
  }
  value.Clear();
  if (ReadWithoutRoom(value, field)) return;
  char letter = GetFieldType(field);
  switch (letter) {
    case 'C':
      value = Variant(GetFieldText(field));
      return;
    case 'D':
      ReadDate(value, field);
      return;
    case 'F':
    case 'N':
      ReadNumber(value, field);
      return;
    case 'L': {
      uint8_t b = FieldSizes[field] > 0 ? FieldData(field)[0] : static_cast<uint8_t>(' ');
      if (b == ' ' || b == '?') {
        value = Variant::Null();
        return;
      }
      bool flag = false;
      if (ParseLogical(field, b, flag)) {
        value = Variant(flag);
        return;
      }
      if (IgnoreDataErrors) return;
      RaiseInvalidData(field);
    }
    case 'B':
    case 'G':
    case 'M':
    case 'W':
      ReadMemoReference(value, field, letter != 'M');
      return;
    default:
      if (IgnoreDataErrors) return;  // the value stays empty, as for other unreadable values
      throw Exception(Msg(SUnknownType, {std::string(1, letter)}));
  }
}

bool TDBFDBase::ReadsPlainLetters() { return true; }

namespace {
// Eight bytes at once, in file order in the low byte first.
inline uint64_t Load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The bytes above ' ' (those TrimView keeps) marked by their high bit; no carry crosses bytes.
inline uint64_t AboveBlank(uint64_t v) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
  return (((v & kLow7) + 0x5F5F5F5F5F5F5F5Full) | v) & kHigh;
}

// The length of p[0 .. n) without its trailing trim bytes (IsTrimByte), eight bytes a step.
[[gnu::always_inline]] inline size_t TrimmedLength(const uint8_t* p, size_t n) {
  while (n >= 8) {
    const uint64_t keep = AboveBlank(Load8(p + n - 8));
    if (keep != 0) return n - 8 + static_cast<size_t>((63 - __builtin_clzll(keep)) >> 3) + 1;
    n -= 8;
  }
  while (n > 0 && IsTrimByte(p[n - 1])) --n;
  return n;
}

// Whether the bytes hold no byte above 0x7F, eight a step.
[[gnu::always_inline]] inline bool IsAsciiBytes(const uint8_t* p, size_t n) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    high |= v;
  }
  for (; i < n; ++i) high |= p[i];
  return (high & 0x8080808080808080ull) == 0;
}

constexpr int32_t kDaysBeforeMonth[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
constexpr int8_t kDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Eight digits YYYYMMDD of a valid date as TryEncodeDate gives it; false for anything else.
[[gnu::always_inline]] inline bool DecodeDigitDate(const uint8_t* p, TDateTime& date) {
  const uint64_t v = Load8(p);
  constexpr uint64_t kNibbleHigh = 0xF0F0F0F0F0F0F0F0ull, kZeros = 0x3030303030303030ull;
  if ((((v & kNibbleHigh) ^ kZeros) | (((v + 0x0606060606060606ull) & kNibbleHigh) ^ kZeros)) != 0)
    return false;
  const uint64_t digits = v - kZeros;
  // Pairs of digits: the first of each pair in the even bytes.
  const uint64_t pairs = ((digits * 10) + (digits >> 8)) & 0x00FF00FF00FF00FFull;
  const uint32_t year =
      static_cast<uint32_t>(pairs & 0xFF) * 100 + static_cast<uint32_t>((pairs >> 16) & 0xFF);
  const uint32_t month = static_cast<uint32_t>((pairs >> 32) & 0xFF);
  const uint32_t day = static_cast<uint32_t>(pairs >> 48);
  if ((year == 0) | (month - 1 > 11) | (day == 0)) return false;
  // Years divisible by 100 are leap years only when divisible by 400.
  const uint32_t century = year / 100;
  const bool wholeCentury = year == century * 100;
  const bool leap = ((year & 3) == 0) & (!wholeCentury | ((century & 3) == 0));
  if (day > static_cast<uint32_t>(kDaysInMonth[month]) + ((month == 2) & leap)) return false;
  // The days of the years before: y / 400 is (y / 100) / 4.
  const uint32_t y = year - 1;
  const uint32_t hundreds = century - (wholeCentury ? 1 : 0);  // y / 100
  const int32_t days = static_cast<int32_t>(y * 365 + (y >> 2) - hundreds + (hundreds >> 2)) +
                       kDaysBeforeMonth[leap ? 1 : 0][month] + static_cast<int32_t>(day);
  date = static_cast<TDateTime>(days - DateDelta);
  return true;
}

constexpr double kDecimalScales[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Eight digit values (0-9, one a byte, the most significant first in memory) as a number.
inline uint64_t EightDigits(uint64_t v) {
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
}

// An L field's byte: what ReadFieldValue makes of it. Values from kLogicalFalse on are a
// boolean (the low bit) and its style (kLogicalNo and up: Y N).
enum : uint8_t {
  kLogicalInvalid,
  kLogicalNull,
  kLogicalFalse,
  kLogicalTrue,
  kLogicalNo,
  kLogicalYes,
};
constexpr std::array<uint8_t, 256> kLogicalBytes = [] {
  std::array<uint8_t, 256> bytes{};
  bytes[' '] = bytes['?'] = kLogicalNull;
  bytes['T'] = bytes['t'] = kLogicalTrue;
  bytes['F'] = bytes['f'] = kLogicalFalse;
  bytes['Y'] = bytes['y'] = kLogicalYes;
  bytes['N'] = bytes['n'] = kLogicalNo;
  return bytes;
}();

// Copies n bytes (n >= 1) that do not overlap, the usual short lengths without a call.
[[gnu::always_inline]] inline void CopyShort(char* to, const uint8_t* from, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(to, from, n);
      return;
    }
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else {
    to[0] = static_cast<char>(from[0]);
    to[n / 2] = static_cast<char>(from[n / 2]);
    to[n - 1] = static_cast<char>(from[n - 1]);
  }
}

// Text into a string that held the field's text before, in place where it has the room: the
// length set by the inline members (erase to shorten, push_back to grow a little), then the
// bytes copied over.
[[gnu::always_inline]] inline void AssignText(std::string& text, const uint8_t* p, size_t n) {
  const size_t size = text.size();
  if (n <= size) {
    text.erase(n);
  } else if (n - size <= 4 && n <= text.capacity()) {
    do text.push_back(' ');
    while (text.size() < n);
  } else {
    text.clear();
    text.append(reinterpret_cast<const char*>(p), n);
    return;
  }
  if (n != 0) CopyShort(text.data(), p, n);
}

#if defined(__SSE2__)
__extension__ typedef unsigned __int128 TUInt128;

inline uint32_t ByteMask(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }

inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The lanes holding a byte above ' ' (those TrimView keeps): the others saturate to zero
// when ' ' is taken off.
inline uint32_t KeptLanes(__m128i b) {
  const __m128i blank =
      _mm_cmpeq_epi8(_mm_subs_epu8(b, _mm_set1_epi8(' ')), _mm_setzero_si128());
  return ~ByteMask(blank) & 0xFFFFu;
}

// The lanes holding a digit, and the digit values (b - '0') in every lane.
inline uint32_t DigitLanes(__m128i b, __m128i& values, __m128i& isDigit) {
  values = _mm_sub_epi8(b, _mm_set1_epi8('0'));
  isDigit = _mm_cmplt_epi8(_mm_xor_si128(values, _mm_set1_epi8(static_cast<char>(0x80))),
                           _mm_set1_epi8(static_cast<char>(10 ^ 0x80)));
  return ByteMask(isDigit);
}

// The usual number text of a field of 1 to 16 bytes whose 16 bytes from p may be read: trim
// bytes around an optional '-', 1 to 15 digits, and at most one '.' with a digit on each side.
// Returns 1 with the digits and where the point was, 0 for no text, -1 for any other text.
[[gnu::always_inline]] inline int ParseShortNumber(const uint8_t* p, int width, bool& negative, bool& point,
                            int64_t& digits, int& scale) {
  const __m128i b = Load16(p);
  const uint32_t lanes = (1u << width) - 1;
  const uint32_t text = KeptLanes(b) & lanes;
  if (text == 0) return 0;
  const int first = __builtin_ctz(text), last = 31 - __builtin_clz(text);
  __m128i values, isDigit;
  const uint32_t digitLanes = DigitLanes(b, values, isDigit);
  const uint32_t span = ((2u << last) - 1) & ~((1u << first) - 1);
  negative = p[first] == '-';
  const uint32_t body = negative ? span & ~(1u << first) : span;
  const uint32_t numeral = digitLanes & body;
  const uint32_t dots = ByteMask(_mm_cmpeq_epi8(b, _mm_set1_epi8('.'))) & body;
  if ((body & ~(numeral | dots)) != 0 || (dots & (dots - 1)) != 0) return -1;
  if (numeral == 0 || numeral == 0xFFFF) return -1;  // no digit, or more than 15
  // The digit values of the text's lanes alone, as a 16-digit number ending in lane `last`.
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i inText = _mm_and_si128(_mm_cmpgt_epi8(index, _mm_set1_epi8(static_cast<char>(first - 1))),
                                       _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(last + 1))));
  const __m128i kept = _mm_and_si128(values, _mm_and_si128(isDigit, inText));
  TUInt128 x =
      (static_cast<TUInt128>(static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(kept, kept)))) << 64) |
      static_cast<uint64_t>(_mm_cvtsi128_si64(kept));
  point = dots != 0;
  scale = 0;
  if (point) {
    const int at = __builtin_ctz(dots);
    if ((numeral & ((1u << at) - 1)) == 0 || at == last) return -1;
    scale = last - at;
    // The digits before the point move up into its lane.
    const TUInt128 before = (static_cast<TUInt128>(1) << (8 * at)) - 1;
    x = ((x & before) << 8) | (x & ~before);
  }
  x <<= 8 * (15 - last);
  digits = static_cast<int64_t>(EightDigits(static_cast<uint64_t>(x)) * 100000000ull +
                                EightDigits(static_cast<uint64_t>(x >> 64)));
  return 1;
}

// Sixteen digit values (0-9, one a byte, the most significant in lane 0) as a number: pairs,
// then groups of four, then of eight, each step one multiply-add across the lanes.
inline int64_t SixteenDigits(__m128i digits) {
  const __m128i tens = _mm_and_si128(digits, _mm_set1_epi16(0x00FF));
  const __m128i ones = _mm_srli_epi16(digits, 8);
  const __m128i pairs = _mm_add_epi16(_mm_mullo_epi16(tens, _mm_set1_epi16(10)), ones);
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));  // 100, 1
  const __m128i eights =
      _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));  // 10000, 1
  const uint64_t both = static_cast<uint64_t>(_mm_cvtsi128_si64(eights));
  return static_cast<int64_t>((both & 0xFFFFFFFFu) * 100000000u + (both >> 32));
}

// ParseShortNumber for the usual right-aligned text: the field is the last `width` (1 to 16)
// lanes of the 16 bytes from `window`, and its text ends in its last byte (any other text,
// left-aligned text too, gives -1).
[[gnu::always_inline]] inline int ParseRightAlignedNumber(const uint8_t* window, int width,
                                                         bool& negative, bool& point,
                                                         int64_t& digits, int& scale) {
  const __m128i b = Load16(window);
  const uint32_t lanes = (0xFFFFu << (16 - width)) & 0xFFFFu;
  const uint32_t text = KeptLanes(b) & lanes;
  if (text == 0) return 0;
  if ((text & 0x8000u) == 0) return -1;
  const int first = __builtin_ctz(text);
  __m128i values, isDigit;
  const uint32_t digitLanes = DigitLanes(b, values, isDigit);
  negative = window[first] == '-';
  const uint32_t body = (0xFFFFu << first) & ~(static_cast<uint32_t>(negative) << first) & 0xFFFFu;
  const uint32_t numeral = digitLanes & body;
  const uint32_t dots = ByteMask(_mm_cmpeq_epi8(b, _mm_set1_epi8('.'))) & body;
  if ((body & ~(numeral | dots)) != 0 || (dots & (dots - 1)) != 0) return -1;
  if (numeral == 0 || numeral == 0xFFFF) return -1;  // no digit, or more than 15
  // The digit values from lane `first` on (the lanes before it hold no digit of this field).
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i kept = _mm_and_si128(
      _mm_and_si128(values, isDigit),
      _mm_cmpgt_epi8(index, _mm_set1_epi8(static_cast<char>(first - 1))));
  point = dots != 0;
  scale = 0;
  if (point) {
    const int at = __builtin_ctz(dots);
    if ((numeral & ((1u << at) - 1)) == 0 || at == 15) return -1;
    scale = 15 - at;
    // The digits before the point move up one lane, onto it.
    const __m128i upTo = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(at + 1)));
    kept = _mm_or_si128(_mm_and_si128(upTo, _mm_slli_si128(kept, 1)), _mm_andnot_si128(upTo, kept));
  }
  digits = SixteenDigits(kept);
  return 1;
}
#endif

// The trimmed length of a text field (TrimmedLength) and whether it holds a byte above 0x7F:
// such a byte is never trimmed, so the whole field answers for the trimmed text as well.
// `window` says which 16 bytes around a field of up to 16 bytes the record holds.
[[gnu::always_inline]] inline size_t ScanText(const uint8_t* p, size_t size, uint8_t window,
                                              bool& ascii) {
#if defined(__SSE2__)
  if (size > 16) {
    uint32_t high = 0;
    size_t n = 0;
    for (size_t i = 0; i + 16 < size; i += 16) {
      const __m128i b = Load16(p + i);
      const uint32_t kept = KeptLanes(b);
      high |= ByteMask(b);
      if (kept != 0) n = i + 32 - static_cast<size_t>(__builtin_clz(kept));
    }
    const __m128i b = Load16(p + size - 16);
    const uint32_t kept = KeptLanes(b);
    high |= ByteMask(b);
    if (kept != 0) n = size - 16 + 32 - static_cast<size_t>(__builtin_clz(kept));
    ascii = high == 0;
    return n;
  }
  if (window != 0) {
    // Front: the field in the first `size` lanes; back: in the last ones, moved down.
    const bool front = window == 1;
    const __m128i b = Load16(front ? p : p + size - 16);
    const unsigned shift = front ? 0 : static_cast<unsigned>(16 - size);
    const uint32_t lanes = (1u << size) - 1;
    const uint32_t kept = (KeptLanes(b) >> shift) & lanes;
    ascii = ((ByteMask(b) >> shift) & lanes) == 0;
    return kept == 0 ? 0 : 32 - static_cast<size_t>(__builtin_clz(kept));
  }
#else
  (void)window;
#endif
  const size_t n = TrimmedLength(p, size);
  ascii = IsAsciiBytes(p, n);
  return n;
}
}  // namespace

bool TDBFDBase::PlanPlainLetter(int field, TReadStep& step) {
  switch (GetFieldType(field)) {
    case 'C':
      step.Kind = rkText;
      return true;
    case 'N':
    case 'F':
      step.Kind = rkNumber;
      step.Whole = GetFieldDecimals(field) == 0;
      return true;
    case 'D':
      step.Kind = rkDate;
      return true;
    case 'L':
      step.Kind = rkLogical;
      return true;
    default:
      return false;
  }
}

bool TDBFDBase::PlanFieldRead(int field, TReadStep& step) {
  return ReadsPlainLetters() && !IsNullFlagsField(field) && PlanPlainLetter(field, step);
}

[[gnu::always_inline]] inline void TDBFDBase::UpdateReadPlan() {
  // The steps come from the descriptors (and their layout): an unchanged copy of them and of
  // the record size keeps the plan valid, whatever reopened or rebuilt the table in between.
  if (ReadPlan.size() == static_cast<size_t>(FieldCount) &&
      ReadPlanDescriptorSize == DescriptorSize && ReadPlanRecordSize == RecordBuffer.size() &&
      ReadPlanDescriptors.size() == Descriptors.size() &&
      (Descriptors.empty() ||
       std::memcmp(ReadPlanDescriptors.data(), Descriptors.data(), Descriptors.size()) == 0))
    return;
  MakeReadPlan();
}

void TDBFDBase::MakeReadPlan() {
  ReadPlan.assign(static_cast<size_t>(std::max(FieldCount, 0)), TReadStep());
  ReadPlanNullBits = false;
  ReadPlanDescriptors.clear();
  ReadPlanDescriptorSize = 0;
  for (int field = 0; field < FieldCount; ++field) {
    if (static_cast<size_t>(field) >= FieldSizes.size() ||
        static_cast<size_t>(field) >= NumericAlignments.size() ||
        static_cast<size_t>(field) >= LogicalFormats.size())
      continue;
    const int32_t size = FieldSizes[static_cast<size_t>(field)];
    const int32_t offset = FieldOffsets[static_cast<size_t>(field)];
    if (size <= 0 || offset < 0 || static_cast<size_t>(offset) + static_cast<size_t>(size) > RecordBuffer.size())
      continue;
    TReadStep step;
    if (!PlanFieldRead(field, step)) continue;
    step.Offset = offset;
    step.Size = size;
    step.Loadable16 = static_cast<size_t>(offset) + 16 <= RecordBuffer.size();
    // Numbers are read from the 16 bytes that end with the field where the record holds them.
    step.Window = size <= 16 && offset + size >= 16 ? 2 : step.Loadable16 ? 1 : 0;
    if (step.NullMask != 0 && (step.NullByte < 0 || static_cast<size_t>(step.NullByte) >= RecordBuffer.size()))
      continue;
    ReadPlan[static_cast<size_t>(field)] = step;
    if (step.NullMask != 0) ReadPlanNullBits = true;
  }
  ReadPlanDescriptors = Descriptors;
  ReadPlanDescriptorSize = DescriptorSize;
  ReadPlanRecordSize = RecordBuffer.size();
}

void TDBFDBase::ReadPlannedNumber(Variant& value, int field, const TReadStep& step,
                                  const uint8_t* p) {
  const int32_t size = step.Size;
#if defined(__SSE2__)
  if (size <= 16) {
    uint8_t copy[16];
    const uint8_t* at = p;
    if (!step.Loadable16) {
      std::memcpy(copy, p, static_cast<size_t>(size));
      at = copy;
    }
    bool negative = false, point = false;
    int64_t digits = 0;
    int scale = 0;
    const int parsed = ParseShortNumber(at, size, negative, point, digits, scale);
    if (parsed == 0) {
      value.SetNull();
      return;
    }
    if (parsed > 0) {
      if (p[size - 1] == ' ' && p[0] != ' ') NumericAlignments[static_cast<size_t>(field)] = naLeft;
      if (!point && step.Whole) {
        value.SetInt64(negative ? -digits : digits);
        return;
      }
      const double real = static_cast<double>(digits) / kDecimalScales[scale];
      value.SetDouble(negative ? -real : real);
      return;
    }
  }
#endif
  const std::string_view text =
      TrimView(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(size)));
  if (text.empty() || (p[0] == '*' && IsOverflowMark(text))) {
    value.SetNull();
    return;
  }
  if (p[size - 1] == ' ' && p[0] != ' ') NumericAlignments[static_cast<size_t>(field)] = naLeft;
  // The usual text in one pass: what ReadNumber makes of it (ParseInt64 without a '.' in a
  // field without decimals, else ParsePlainDecimal); any other text takes ReadNumber.
  const size_t n = text.size();
  const bool negative = text[0] == '-';
  size_t i = negative ? 1 : 0;
  int64_t digits = 0;
  int count = 0, scale = 0;
  bool point = false;
  for (; i < n; ++i) {
    const char c = text[i];
    if (static_cast<uint8_t>(c - '0') <= 9) {
      if (++count > 15) break;
      digits = digits * 10 + (c - '0');
      scale += point ? 1 : 0;
    } else if (c == '.' && !point && count > 0 && i + 1 < n) {
      point = true;
    } else {
      break;
    }
  }
  if (i < n || count == 0) {
    value.Clear();
    ReadNumber(value, field);
    return;
  }
  if (!point && step.Whole) {
    value.SetInt64(negative ? -digits : digits);
    return;
  }
  const double real = static_cast<double>(digits) / kDecimalScales[scale];
  value.SetDouble(negative ? -real : real);
}

void TDBFDBase::ReadPlannedDateTime(Variant& value, int field, const uint8_t* p) {
  // What the Visual FoxPro reader makes of a T field (Julian day, milliseconds, rounded to
  // whole seconds); anything out of the usual takes that reader.
  const int32_t day = static_cast<int32_t>(LoadLE32(p));
  const uint32_t msecs = LoadLE32(p + 4);
  if (day == 0 && msecs == 0) {
    value.SetNull();
    return;
  }
  constexpr int64_t kFirst = JulianDayOfSerialZero + static_cast<int64_t>(DBFMinDateTime);
  constexpr int64_t kLast = JulianDayOfSerialZero + static_cast<int64_t>(DBFMaxDateTimeLimit) - 1;
  if (msecs < static_cast<uint32_t>(MSecsPerDay)) {
    int64_t seconds = (static_cast<int64_t>(msecs) + 500) / 1000;
    int64_t julian = day;
    if (seconds >= SecsPerDay) {
      seconds -= SecsPerDay;
      ++julian;
    }
    if (julian == 0 || (julian >= kFirst && julian <= kLast)) {
      const TDateTime date =
          julian == 0 ? 0.0 : static_cast<TDateTime>(julian - JulianDayOfSerialZero);
      const TDateTime time = static_cast<double>(seconds) / SecsPerDay;
      value.SetDate(ComposeDateTime(date, time));
      return;
    }
  }
  ReadFieldValue(value, field);
}

// A text field's value from its bytes at p: ReadTextValue's text, or Null for a blank field.
[[gnu::always_inline]] inline void TDBFDBase::ReadPlannedText(Variant& value, int field,
                                                              const TReadStep& step,
                                                              const uint8_t* p) {
  bool ascii;
  const size_t n = ScanText(p, static_cast<size_t>(step.Size), step.Window, ascii);
  if (n == 0 && step.BlankIsNull && IsFieldFilledWith(field, ' ', true)) {
    value.SetNull();
    return;
  }
  // ASCII where the encoding keeps it as it is (UTF-8 too): the bytes themselves.
  if (ascii && TextConverterChecked && TextConverterEncoding == Encoding &&
      (TextConverterKeepsAscii || Encoding == nullptr)) {
    if (std::string* text = OwnedTextBuffer(value)) {
      AssignText(*text, p, n);
      return;
    }
  }
  SetDecodedText(value, std::span<const uint8_t>(p, n));
}

namespace {
// The field-by-field readers, for the fields the plan leaves to them.
[[gnu::noinline]] void ReadUnplannedValue(TDBFDBase& table, Variant& value, int field) {
  if (table.IsNullFlagsField(field) || table.IsFieldNull(field)) {
    value = Variant::Null();
    return;
  }
  table.ReadFieldValue(value, field);
}
}  // namespace

template <bool NullBits>
[[gnu::always_inline]] inline void TDBFDBase::ReadPlannedValue(Variant& value, int field,
                                                               const TReadStep& step) {
  const uint8_t* record = RecordBuffer.data();
  if (NullBits && step.NullMask != 0 && (record[step.NullByte] & step.NullMask) != 0) {
    value.SetNull();
    return;
  }
  const uint8_t* p = record + step.Offset;
  switch (step.Kind) {
    case rkGeneral:
      ReadUnplannedValue(*this, value, field);
      return;
    case rkNull:
      value.SetNull();
      return;
    case rkText:
      ReadPlannedText(value, field, step, p);
      return;
    case rkNumber: {
#if defined(__SSE2__)
      // The usual right-aligned text straight from the record; ReadPlannedNumber has every
      // other case.
      if (step.Window == 2) {
        bool negative = false, point = false;
        int64_t digits = 0;
        int scale = 0;
        const int parsed =
            ParseRightAlignedNumber(p + step.Size - 16, step.Size, negative, point, digits, scale);
        if (parsed == 0) {
          value.SetNull();
          return;
        }
        if (parsed > 0) {
          if (!point && step.Whole) {
            value.SetInt64(negative ? -digits : digits);
          } else {
            const double real = static_cast<double>(digits) / kDecimalScales[scale];
            value.SetDouble(negative ? -real : real);
          }
          return;
        }
      }
#endif
      ReadPlannedNumber(value, field, step, p);
      return;
    }
    case rkDate: {
      TDateTime date;
      if (step.Size >= 8 && DecodeDigitDate(p, date)) {
        value.SetDate(date);
        return;
      }
      if (p[0] == ' ' || (step.Size >= 8 && std::memcmp(p, "00000000", 8) == 0)) {
        value.SetNull();
        return;
      }
      value.Clear();
      ReadDate(value, field);
      return;
    }
    case rkLogical: {
      const uint8_t code = kLogicalBytes[p[0]];
      if (code >= kLogicalFalse) {
        TLogicalFieldFormat& learned = LogicalFormats[static_cast<size_t>(field)];
        if (learned == lfUnknown) learned = code >= kLogicalNo ? lfYesNo : lfTrueFalse;
        value.SetBoolean((code & 1) != 0);
        return;
      }
      if (code == kLogicalNull) {
        value.SetNull();
        return;
      }
      value.Clear();
      if (IgnoreDataErrors) return;
      RaiseInvalidData(field);
    }
    case rkInteger:
      value.SetInteger(static_cast<int32_t>(LoadLE32(p)));
      return;
    case rkDouble:
      value.SetDouble(LoadLEDouble(p));
      return;
    case rkCurrency:
      value.SetCurrency(Currency::FromRaw(static_cast<int64_t>(LoadLE64(p))));
      return;
    case rkDateTime:
      ReadPlannedDateTime(value, field, p);
      return;
    case rkMemoBlock: {
      const int32_t block = static_cast<int32_t>(LoadLE32(p));
      if (block <= 0 || IsMemoReferenceUnavailable(field)) {
        value.SetNull();
        return;
      }
      value.Clear();
      ReadMemoValue(value, field, block, -1, false, step.Binary);
      return;
    }
    default:
      __builtin_unreachable();  // every kind is handled above
  }
}

void TDBFDBase::ReadFieldValues(std::span<Variant> values) {
  UpdateReadPlan();
  const size_t planned = std::min(values.size(), ReadPlan.size());
  const TReadStep* steps = ReadPlan.data();
  if (ReadPlanNullBits) {
    for (size_t k = 0; k < planned; ++k)
      ReadPlannedValue<true>(values[k], static_cast<int>(k), steps[k]);
  } else {
    for (size_t k = 0; k < planned; ++k)
      ReadPlannedValue<false>(values[k], static_cast<int>(k), steps[k]);
  }
  for (size_t k = planned; k < values.size(); ++k)
    ReadUnplannedValue(*this, values[k], static_cast<int>(k));
}

void TDBFDBase::ReadFieldValues(std::span<const int> fields, std::span<Variant> values) {
  if (fields.size() != values.size()) RaiseListIndexError(static_cast<int>(values.size()));
  UpdateReadPlan();
  for (size_t k = 0; k < values.size(); ++k) {
    const int field = fields[k];
    if (static_cast<size_t>(static_cast<unsigned>(field)) >= ReadPlan.size()) {
      ReadUnplannedValue(*this, values[k], field);
      continue;
    }
    ReadPlannedValue<true>(values[k], field, ReadPlan[static_cast<size_t>(field)]);
  }
}

TRefPtr<TBlob> TDBFDBase::ReusableMemoBlob(int field) {
  if (field < 0 || field >= FieldCount) return TBlob::Create(false);
  if (MemoBlobs.size() != static_cast<size_t>(FieldCount)) {
    MemoBlobs.clear();
    MemoBlobs.resize(static_cast<size_t>(FieldCount));
  }
  TRefPtr<TBlob>& kept = MemoBlobs[static_cast<size_t>(field)];
  // Only a blob nobody else holds, in the state a read leaves a new one in, with contents it
  // shares with no other blob, is refilled; any other is left to its holders.
  constexpr int64_t kKeptBytes = 1 << 20;
  if (kept && kept->RefCount() == 1 && kept->GetData()->RefCount() == 1 && kept->Cached() &&
      !kept->CanRollback() && !kept->IsUnicode()) {
    TCRBlobData& data = *kept->GetData();
    int64_t capacity = 0;
    int pieces = 0;
    for (PBlobPiece piece = data.FirstPiece; piece; piece = piece->Next) {
      capacity += piece->Size;
      ++pieces;
    }
    if (capacity <= kKeptBytes) {
      if (pieces > 1) {
        // One piece for the longest value so far, so that values are never split.
        data.Truncate(0);
        int32_t size = 64;
        while (size < capacity) size *= 2;
        data.AppendPiece(TBlob::AllocPiece(size));
      }
      if (data.FirstPiece) data.FirstPiece->Used = 0;
      data.IsNull = true;
      return kept;
    }
  }
  kept = TBlob::Create(false);
  return kept;
}

void TDBFDBase::ReadMemoValue(Variant& value, int field, int32_t block, int32_t size,
                              bool fromRecord, bool asBinary) {
  CheckField(field);
  TRefPtr<TBlob> blob;
  if (fromRecord) {
    blob = TBlob::Create(false);
    uint32_t count = static_cast<uint32_t>(std::clamp<int32_t>(size, 0, FieldSizes[field]));
    if (asBinary) {
      blob->Write(0, count, FieldData(field));
    } else {
      // Text kept in the record leaves as UTF-8, like the text of a memo file.
      const std::string text = GetFieldTextN(field, static_cast<int32_t>(count));
      blob->Write(0, static_cast<uint32_t>(text.size()), text.data());
    }
    blob->EnableCache();
  } else {
    if (!MemoFile) {
      if (MemoFileMissing) {
        value = Variant::Null();
        return;
      }
      if (IgnoreDataErrors) return;
      throw Exception(Msg(SNoMemoFile, {GetFieldName(field), FileName}));
    }
    blob = ReusableMemoBlob(field);
    if (blob->Cached())
      MemoFile->ReadValueInto(*blob->GetData(), block, size, asBinary);  // a blob handed out again
    else
      MemoFile->ReadValue(*blob, block, size, asBinary);
  }
  value.Clear();
  blob.Detach()->ToVariant(value);
}

void TDBFDBase::ReleaseBlobValue(Variant& value) {
  if (value.VType() == varByRef) {
    if (TSharedObject* obj = TSharedObject::FromVariant(value)) obj->Release();
  }
  value.Clear();
}

int32_t TDBFDBase::CopyBlobToField(int field, const TBlob& blob) {
  CheckField(field);
  uint32_t count = std::min<uint32_t>(blob.GetSize(), static_cast<uint32_t>(FieldSizes[field]));
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = blob.Read(done, count - done, FieldData(field) + done);
    if (n == 0) break;
    done += n;
  }
  return static_cast<int32_t>(done);
}

bool TDBFDBase::ParseLogical(int field, uint8_t byte, bool& value) {
  CheckField(field);
  if (byte == ' ') return true;
  // Every writer's letters are read whatever the field learned; the learned style is only the
  // one later writes use. Lower-case letters come from other writers' tables, and other
  // readers (dbfread, the dbf package) take them as logicals too.
  TLogicalFieldFormat style = lfUnknown;
  switch (byte) {
    case 'T':
    case 't':
      value = true;
      style = lfTrueFalse;
      break;
    case 'F':
    case 'f':
      value = false;
      style = lfTrueFalse;
      break;
    case 'Y':
    case 'y':
      value = true;
      style = lfYesNo;
      break;
    case 'N':
    case 'n':
      value = false;
      style = lfYesNo;
      break;
    default:
      value = false;
      return false;
  }
  if (LogicalFormats[field] == lfUnknown) LogicalFormats[field] = style;
  return true;
}

TDateTime TDBFDBase::StrToDateTimeDef(std::string_view text) {
  std::string s(TrimView(text));
  // ISO 8601 joins date and time with 'T'.
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  TDateTime value = 0;
  if (TryStrToDateTime(s, value, FormatSettings)) return value;
  return 0;
}

void TDBFDBase::GetKeyFieldValue(Variant& value, const TVirtualValue* keyedValue, int keyField,
                                 std::string_view fieldName) {
  int index = IndexOfField(fieldName);
  if (index < 0) throw Exception(Msg(SFieldNotFound, {fieldName}));
  if (index == keyField) {
    if (keyedValue != nullptr)
      ReadKeyFieldValue(value, index, keyedValue);
    else
      value = Variant::Null();
  } else if (keyField < 0) {
    value = Variant::Null();
  } else {
    ReadKeyFieldValue(value, index, nullptr);
  }
}

void TDBFDBase::RaiseDataTypeMismatch(int field) {
  throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
}

void TDBFDBase::RaiseInvalidData(int field) {
  throw Exception(Msg(SInvalidData, {GetFieldName(field), FileName}));
}

void TDBFDBase::GetFieldDesc(int field, int32_t& /*counter*/, TVirtualFieldDesc& desc) {
  CheckField(field);
  std::string name = GetFieldName(field);
  if (IdentifierCase == icLower) name = AsciiCase(std::move(name), false);
  if (IdentifierCase == icUpper) name = AsciiCase(std::move(name), true);
  desc.Name = std::move(name);
  char letter = GetFieldType(field);
  uint8_t flags = GetFieldFlags(field);
  uint16_t subType = GetDataType(field);
  if (Format == dfVisualFoxPro && (flags & 0x08) != 0) subType = dbfAutoincrement;
  desc.SubType = subType;
  switch (letter) {
    case 'C':
    case 'F':
    case 'N':
    case 'Q':
    case 'V':
      desc.Length = static_cast<uint16_t>(GetFieldSize(field));
      break;
    default:
      break;
  }
  uint8_t decimals = GetFieldDecimals(field);
  desc.Scale = decimals;
  desc.DataType = DBFDataTypeToDataKind(subType, decimals > 0);
  desc.IsKey = IsKeyField(field);
  desc.Indexed = subType == dbfAutoincrement;
  // A column that can read as NULL is never NOT NULL: SQL would fold IS NULL to false.
  desc.Required =
      !(IsNullableType(letter, flags) || AllFieldsAsNullable) && !CanFieldReadNull(field);
  desc.Hidden = (flags & 0x01) != 0;
  desc.FieldNo = field;
}

// ---------------------------------------------------------------------------------------------
// Field values: writing

TBytes TDBFDBase::EncodeExactly(int field, const travo::Encoding* encoding,
                                const std::string& text) {
  TBytes bytes = encoding->GetBytes(text);
  // A code page writes '?' for what it cannot hold: such text is refused, never stored changed.
  if (encoding->GetString(bytes) != text)
    throw EConvertError(Msg(STextNotInCodePage, {GetFieldName(field)}));
  return bytes;
}

TBytes TDBFDBase::ValueToFieldBytes(int field, const TVirtualValue& value, bool asBinary,
                                    bool& isText) {
  isText = false;
  switch (value.ValueType) {
    case vtText:
    case vtAnsiText: {
      std::string s = ValueText(value);
      isText = !asBinary;
      if (asBinary) return EncodeExactly(field, travo::Encoding::GetDefault(), s);
      if (Encoding != nullptr) return EncodeExactly(field, Encoding, s);
      return TBytes(s.begin(), s.end());
    }
    case vtWideText: {
      if (asBinary) return EncodeExactly(field, travo::Encoding::GetDefault(), ValueText(value));
      isText = true;
      std::u16string ws = value.Value.IsEmpty() ? value.WideValue : VarToWideStr(value.Value);
      std::string s = UTF16ToUTF8(ws);
      if (Encoding != nullptr) return EncodeExactly(field, Encoding, s);
      return TBytes(s.begin(), s.end());
    }
    case vtBytes: {
      const Variant& v = value.Value;
      if (v.VType() == varByRef) {
        TBlob* blob = BlobOf(v);
        if (blob == nullptr) throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
        return blob->GetAsBytes();
      }
      if (v.VType() == (varArray | varByte)) return VarArrayToBytes(v);
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
    }
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
}

bool TDBFDBase::KeepsAscii() {
  if (Encoding == nullptr) return true;  // UTF-8
  if (Encoding != AsciiCheckedEncoding) {
    AsciiTransparent = DBFEncodingKeepsAscii(Encoding);
    AsciiCheckedEncoding = Encoding;
  }
  return AsciiTransparent;
}

bool TDBFDBase::IsPlainAsciiText(const TVirtualValue& value, bool asBinary) {
  if (asBinary) return false;
  const std::string* text = PlainTextOf(value);
  return text != nullptr && DBFIsAsciiText(*text) && KeepsAscii();
}

int32_t TDBFDBase::WriteFieldData(int field, bool inRecord, bool asBinary, bool storeLength,
                                  const TVirtualValue& value) {
  CheckField(field);
  if (inRecord) {
    const int32_t size = FieldSizes[field];
    uint8_t* p = FieldData(field);
    std::memset(p, ' ', static_cast<size_t>(size));
    if (value.ValueType == vtNull) return 0;
    size_t count = 0;
    if (IsPlainAsciiText(value, asBinary)) {
      // ASCII in a page that keeps it as it is: the text's own bytes, cut anywhere.
      const std::string& text = *PlainTextOf(value);
      count = std::min(text.size(), static_cast<size_t>(size));
      if (count > 0) std::memcpy(p, text.data(), count);
      if (storeLength && static_cast<int32_t>(count) < size)
        p[size - 1] = static_cast<uint8_t>(count);
      return static_cast<int32_t>(count);
    }
    if (value.ValueType == vtBytes && value.Value.VType() == varByRef) {
      // A blob is copied piece by piece, only as far as the field goes.
      TBlob* blob = BlobOf(value.Value);
      if (blob == nullptr) throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
      count = static_cast<size_t>(CopyBlobToField(field, *blob));
      if (storeLength && static_cast<int32_t>(count) < size)
        p[size - 1] = static_cast<uint8_t>(count);
      return static_cast<int32_t>(count);
    }
    bool isText = false;
    TBytes bytes = ValueToFieldBytes(field, value, asBinary, isText);
    count = std::min(bytes.size(), static_cast<size_t>(size));
    // Text that is too long is cut after its last whole character.
    if (isText && count < bytes.size())
      count = DBFCutLength(bytes, static_cast<size_t>(size), Encoding);
    if (count > 0) std::memcpy(p, bytes.data(), count);
    if (storeLength && static_cast<int32_t>(count) < size)
      p[size - 1] = static_cast<uint8_t>(count);
    return static_cast<int32_t>(count);
  }

  // A memo value: stored only when it differs from the one the record refers to, so that an
  // update that keeps a memo does not grow the append-only memo file.
  if (!HasValue(value)) {
    // No value: nothing to store; a stored reference is blanked.
    if (!IsFieldNull(field)) SetMemoBlock(field, 0, 0);
    return 0;
  }
  // A memo holds text or bytes; numbers and dates have no memo form.
  if (!IsTextKind(value.ValueType) && value.ValueType != vtBytes) RaiseDataTypeMismatch(field);
  if (!IsFieldNull(field)) {
    Variant stored;
    bool readable = true;
    try {
      ReadFieldValue(stored, field);
    } catch (const Exception&) {
      readable = false;  // a damaged reference is simply replaced
    }
    BlobValueGuard guard(stored);
    if (readable) {
      TBlob* blob = BlobOf(stored);
      bool isText = false;
      TBytes now;
      if (asBinary || value.ValueType == vtBytes) {
        now = ValueToFieldBytes(field, value, asBinary, isText);
      } else {
        std::string s = ValueText(value);  // the stored text comes back as UTF-8
        now.assign(s.begin(), s.end());
      }
      if (blob != nullptr && blob->GetSize() == now.size()) {
        TBytes old = blob->GetAsBytes();
        if (old == now) return static_cast<int32_t>(now.size());
      }
    }
  }
  if (!MemoFile) {
    if (MemoFileMissing) RaiseMemoFileMissing(field);
    throw Exception(Msg(SNoMemoFile, {GetFieldName(field), FileName}));
  }
  if (value.ValueType != vtBytes && (asBinary || Encoding != nullptr) &&
      !IsPlainAsciiText(value, asBinary)) {
    // Text the memo's code page cannot hold is refused before anything is written.
    bool isText = false;
    ValueToFieldBytes(field, value, asBinary, isText);
  }
  int32_t block = 0;
  int32_t length = MemoFile->WriteValue(value, asBinary, block);
  SetMemoBlock(field, block, length);
  return length;
}

namespace {

constexpr double Pow10Table[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The text WriteNumber gives a finite, non-zero-signed double x in a field of `decimals`
// decimals, when x is read back from a number k / 10^decimals with a whole k of at most 50 bits:
// the shortest text that reads back as x is then that number (no other number of as few
// decimals is that close to x), so it is k's digits with the point put in and trailing
// fraction zeros left out. False when x is not such a number: the general path decides.
bool FixedNumberText(double x, int decimals, char* out, size_t& size) {
  if (decimals < 0 || decimals >= static_cast<int>(std::size(Pow10Table))) return false;
  const double scale = Pow10Table[decimals];
  const double scaled = x * scale;
  if (!(std::fabs(scaled) < 0x1p50)) return false;
  const int64_t k = std::llround(scaled);
  // Both exact below 2^53: the division rounds as reading the decimal text would.
  if (static_cast<double>(k) / scale != x) return false;
  uint64_t digits = static_cast<uint64_t>(k < 0 ? -k : k);
  int fraction = decimals;
  while (fraction > 0 && digits % 10 == 0) {
    digits /= 10;
    --fraction;
  }
  char text[24];
  char* end = text + sizeof text;
  char* p = end;
  int written = 0;
  do {
    if (written == fraction && fraction > 0) *--p = '.';
    *--p = static_cast<char>('0' + digits % 10);
    digits /= 10;
    ++written;
  } while (digits != 0 || written <= fraction);
  if (k < 0) *--p = '-';
  size = static_cast<size_t>(end - p);
  std::memcpy(out, p, size);
  return true;
}

}  // namespace

void TDBFDBase::WriteNumber(int field, const TVirtualValue& value) {
  const int32_t size = FieldSizes[field];
  const int decimals = GetFieldDecimals(field);
  uint8_t* p = FieldData(field);
  std::memset(p, ' ', static_cast<size_t>(size));
  {
    // The doubles and 64-bit integers the virtual table reads, straight to their text; what
    // does not fit the field, and every other value, takes the general path below.
    char text[32];
    size_t n = 0;
    bool done = false;
    if (value.ValueType == vtFloat && value.Value.VType() == varDouble) {
      double x = value.Value.RawDouble();
      if (std::isfinite(x)) {
        if (x == 0) x = 0;  // no "-0"
        done = FixedNumberText(x, decimals, text, n);
      }
    } else if (value.ValueType == vtInteger && value.Value.VType() == varInt64) {
      n = static_cast<size_t>(
          std::to_chars(text, text + sizeof text, value.Value.RawInt64()).ptr - text);
      done = true;
    }
    if (done && static_cast<int32_t>(n) <= size) {
      if (NumericAlignments[field] == naLeft)
        std::memcpy(p, text, n);
      else
        std::memcpy(p + size - static_cast<int32_t>(n), text, n);
      return;
    }
  }
  if (!HasValue(value)) return;
  const Variant v = ValueVariant(value);
  // The text is put together in a buffer on the stack: numbers, the common case, take no heap.
  char buf[512];
  std::string_view text;
  std::string owned;  // the text of a text value, or of a number rounded to the decimals
  bool isDouble = false;
  double x = 0;
  switch (value.ValueType) {
    case vtInteger: {
      if (v.VType() == varBoolean) {
        text = v.RawBoolean() ? "1" : "0";
        break;
      }
      const auto r = v.VType() == varUInt64 ? std::to_chars(buf, buf + sizeof buf, v.RawUInt64())
                                            : std::to_chars(buf, buf + sizeof buf, v.AsInt64());
      text = std::string_view(buf, static_cast<size_t>(r.ptr - buf));
      break;
    }
    case vtFloat:
      // A date is no number, although it travels as one.
      if (v.VType() == varDate) RaiseDataTypeMismatch(field);
      x = v.AsDouble();
      isDouble = true;
      break;
    case vtText:
    case vtAnsiText:
    case vtWideText: {
      std::string s(TrimView(ValueText(value)));
      if (s.empty()) return;
      if (IsIntegerText(s)) {
        // Whole numbers are stored digit for digit, whatever their size.
        size_t start = (s[0] == '+') ? 1 : 0;
        owned = s.substr(start);
        if (owned == "-0") owned = "0";
        text = owned;
      } else if (ParseDouble(s, x)) {
        isDouble = true;
      } else {
        throw EConvertError(Msg(SInvalidNumber, {s, GetFieldName(field)}));
      }
      break;
    }
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
  if (isDouble) {
    if (!std::isfinite(x))
      throw EConvertError(Msg(SInvalidNumber, {VarToStr(v), GetFieldName(field)}));
    if (x == 0) x = 0;  // no "-0"
    // Fixed-point text, never an exponent: the shortest text that reads back as the value,
    // rounded to the field's decimals when it has more (halves away from zero, as STR and the
    // xBase programs round); trailing fraction zeros are left out.
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    size_t n = static_cast<size_t>(r.ptr - buf);
    const std::string_view shortest(buf, n);
    const size_t dot = shortest.find('.');
    const int fraction = dot == std::string_view::npos ? 0 : static_cast<int>(n - dot - 1);
    if (fraction > decimals) {
      owned = TrimFraction(DBFFixedText(x, decimals));
      text = owned;
    } else {
      if (dot != std::string_view::npos) {
        while (n > 0 && buf[n - 1] == '0') --n;
        if (n > 0 && buf[n - 1] == '.') --n;
      }
      text = std::string_view(buf, n);
      if (text == "-0") text = "0";
    }
  }
  if (static_cast<int32_t>(text.size()) > size)
    throw EConvertError(Msg(SNumberTooWide, {isDouble ? ShortestFixedText(x) : std::string(text),
                                             GetFieldName(field), size, decimals}));
  if (NumericAlignments[field] == naLeft)
    std::memcpy(p, text.data(), text.size());
  else
    std::memcpy(p + size - static_cast<int32_t>(text.size()), text.data(), text.size());
}

void TDBFDBase::WriteDate(int field, const TVirtualValue& value) {
  const int32_t size = FieldSizes[field];
  uint8_t* p = FieldData(field);
  std::memset(p, ' ', static_cast<size_t>(size));
  if (size >= 8) {
    // yyyy-mm-dd as SQL gives dates, straight to YYYYMMDD; any other text, or a date that is
    // not in the calendar, takes the general path below (and its messages).
    const std::string* text = PlainTextOf(value);
    if (text != nullptr && text->size() == 10) {
      const char* s = text->data();
      auto digit = [&](int i) { return static_cast<unsigned>(s[i] - '0'); };
      bool digits = s[4] == '-' && s[7] == '-';
      for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) digits = digits && digit(i) <= 9;
      if (digits) {
        const int y = static_cast<int>(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3));
        const int m = static_cast<int>(digit(5) * 10 + digit(6));
        const int d = static_cast<int>(digit(8) * 10 + digit(9));
        TDateTime check;
        if (y >= 1 && TryEncodeDate(y, m, d, check)) {
          std::memcpy(p, s, 4);
          std::memcpy(p + 4, s + 5, 2);
          std::memcpy(p + 6, s + 8, 2);
          return;
        }
      }
    }
  }
  if (!HasValue(value)) return;
  if (size < 8) RaiseWithoutRoom(field);  // a date cut short would read as another date
  const Variant v = ValueVariant(value);
  int y = 0, m = 0, d = 0;
  std::string shown;  // the value as the error message shows it (text only; else made there)
  bool ok = false;
  switch (value.ValueType) {
    case vtFloat: {
      // Only a date value is a date: a plain number would become some day after 1899-12-30.
      if (v.VType() != varDate) RaiseDataTypeMismatch(field);
      double serial = v.AsDouble();
      if (std::isfinite(serial) && serial > -693594.0 && serial < 2958466.0) {
        DecodeDate(serial, y, m, d);
        ok = true;
      }
      break;
    }
    case vtText:
    case vtAnsiText:
    case vtWideText: {
      std::string s(TrimView(ValueText(value)));
      shown = s;
      if (s.empty()) return;
      auto digits = [&](size_t from, size_t count, int& out) {
        if (from + count > s.size()) return false;
        int64_t n;
        std::string_view part(s.data() + from, count);
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return false;
        if (!ParseInt64(part, n)) return false;
        out = static_cast<int>(n);
        return true;
      };
      if (s.size() == 8) {
        ok = digits(0, 4, y) && digits(4, 2, m) && digits(6, 2, d);
      } else if (s.size() >= 10 && s[4] == '-' && s[7] == '-' &&
                 (s.size() == 10 || s[10] == ' ' || s[10] == 'T')) {
        // yyyy-mm-dd, alone or as the date part of a date-time.
        ok = digits(0, 4, y) && digits(5, 2, m) && digits(8, 2, d);
      }
      break;
    }
    case vtInteger:
      break;
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
  TDateTime check;
  if (!ok || y < 1 || y > 9999 || !TryEncodeDate(y, m, d, check)) {
    if (value.ValueType != vtText && value.ValueType != vtAnsiText &&
        value.ValueType != vtWideText)
      shown = VarToStr(v);
    throw EConvertError(Msg(SInvalidDate, {shown, GetFieldName(field)}));
  }
  // YYYYMMDD, digit by digit.
  p[0] = static_cast<uint8_t>('0' + y / 1000);
  p[1] = static_cast<uint8_t>('0' + y / 100 % 10);
  p[2] = static_cast<uint8_t>('0' + y / 10 % 10);
  p[3] = static_cast<uint8_t>('0' + y % 10);
  p[4] = static_cast<uint8_t>('0' + m / 10);
  p[5] = static_cast<uint8_t>('0' + m % 10);
  p[6] = static_cast<uint8_t>('0' + d / 10);
  p[7] = static_cast<uint8_t>('0' + d % 10);
}

void TDBFDBase::WriteLogical(int field, const TVirtualValue& value) {
  uint8_t* p = FieldData(field);
  std::memset(p, ' ', static_cast<size_t>(FieldSizes[field]));
  if (!HasValue(value)) return;
  const Variant v = ValueVariant(value);
  bool flag = false;
  switch (value.ValueType) {
    case vtInteger:
      if (v.VType() == varBoolean) {
        flag = v.RawBoolean();
      } else {
        // SQL has no logical type: 1 and 0 stand for true and false, other numbers for nothing.
        const int64_t n = v.AsInt64();
        if (n != 0 && n != 1)
          throw EConvertError(Msg(SInvalidLogical, {VarToStr(v), GetFieldName(field)}));
        flag = n == 1;
      }
      break;
    case vtText:
    case vtAnsiText:
    case vtWideText: {
      std::string s = AsciiCase(std::string(TrimView(ValueText(value))), true);
      if (s == "T" || s == "TRUE" || s == "Y" || s == "YES" || s == ".T." || s == "1") {
        flag = true;
      } else if (s == "F" || s == "FALSE" || s == "N" || s == "NO" || s == ".F." || s == "0") {
        flag = false;
      } else if (s.empty()) {
        return;
      } else {
        throw EConvertError(Msg(SInvalidLogical, {ValueText(value), GetFieldName(field)}));
      }
      break;
    }
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
  if (LogicalFormats[field] == lfYesNo)
    p[0] = flag ? 'Y' : 'N';
  else
    p[0] = flag ? 'T' : 'F';
}

void TDBFDBase::WriteFieldValue(int field, TVirtualValue& value, bool /*appending*/) {
  if (WithoutRoom(field, value)) return;  // NULL: nothing to write
  char letter = GetFieldType(field);
  switch (letter) {
    case 'B':
    case 'G':
    case 'M':
    case 'W':
      if (HasValue(value))
        WriteFieldData(field, false, letter != 'M', false, value);
      else if (!IsMemoReferenceUnavailable(field))  // NULL is what such a field reads as
        SetMemoBlock(field, 0, 0);
      return;
    case 'C':
      WriteFieldData(field, true, false, false, value);
      return;
    case 'D':
      WriteDate(field, value);
      return;
    case 'F':
    case 'N':
      WriteNumber(field, value);
      return;
    case 'L':
      WriteLogical(field, value);
      return;
    default:
      throw Exception(Msg(SUnknownType, {std::string(1, letter)}));
  }
}

// ---------------------------------------------------------------------------------------------
// Records

void TDBFDBase::SeekRecord() {
  // A record held back is read and written in the file; memo values held back go first, so
  // that no record in the file refers to a value that is not.
  FlushAppends();
  if (MemoFile) MemoFile->FlushTail();
  if (!Stream) OpenFile(true, false);
  if (RecIndex == -1) return;
  if (RecIndex < 0) throw Exception(SSeekError);
  int64_t pos =
      static_cast<int64_t>(GetHeaderSize()) + RecIndex * static_cast<int64_t>(RecordBuffer.size());
  if (Stream->Seek(pos, soBeginning) < 1) throw Exception(SSeekError);
}

// The block a scan reads ahead: large enough to make the system calls few, small enough to stay
// in the caches.
constexpr int64_t kScanBlockBytes = 64 * 1024;

bool TDBFDBase::ReadRecordAhead() {
  const uint8_t* record = RecordAhead();
  if (record == nullptr) return false;
  std::memcpy(RecordBuffer.data(), record, RecordBuffer.size());
  return true;
}

const uint8_t* TDBFDBase::RecordAhead() {
  if (!Stream) return nullptr;
  FlushAppends();
  const int64_t size = static_cast<int64_t>(RecordBuffer.size());
  const int64_t pos = static_cast<int64_t>(GetHeaderSize()) + RecIndex * size;
  if (ScanBlockStamp != 0 && ScanBlockStamp == Stream->ChangeStamp() && pos >= ScanBlockStart &&
      pos - ScanBlockStart <= ScanBlockLength - size)
    return ScanBlock.data() + (pos - ScanBlockStart);
  ScanBlockStamp = 0;
  // Without sharing rules other writers may change records in place at any time: each record
  // is then read when it is asked for, as they stand at that moment. Only file streams stamp
  // every change they make.
  if (ConnectMode == cmUnsafe || dynamic_cast<TFileStream*>(Stream.get()) == nullptr)
    return nullptr;
  // Only the records the header counts, so that records appended since are never taken from
  // the block; the end and short reads are left to the record-by-record path that reports them.
  const int64_t records = std::min(GetRecordCount() - RecIndex, kScanBlockBytes / size);
  if (records < 2) return nullptr;
  if (ScanBlock.size() < static_cast<size_t>(records * size))
    ScanBlock.resize(static_cast<size_t>(kScanBlockBytes / size * size));
  const uint64_t stamp = Stream->ChangeStamp();
  if (Stream->Seek(pos, soBeginning) != pos) return nullptr;
  const int64_t n = Stream->Read(ScanBlock.data(), records * size);
  if (n < size) return nullptr;
  ScanBlockStart = pos;
  ScanBlockLength = n - n % size;
  ScanBlockStamp = stamp;
  return ScanBlock.data();
}

const uint8_t* TDBFDBase::ReadRecordInPlaceFromFile() {
  if (RecIndex < 0 || RecordBuffer.empty() || RecIndex != ScanLastIndex + 1) return nullptr;
  const uint8_t* record = RecordAhead();
  // A record the block does not hold is read by ReadRecord as the next record of a scan whose
  // block gave out: straight from the file.
  ScanLastIndex = record != nullptr ? RecIndex : -2;
  return record;
}

bool TDBFDBase::ReadRecordFromFile() {
  if (RecIndex < 0 || RecordBuffer.empty()) return false;
  // Only the next record of a scan comes from the block read ahead: a record read again, as
  // before it is changed, is read from the file.
  const bool sequential = RecIndex == ScanLastIndex + 1;
  ScanLastIndex = -2;
  if (sequential && ReadRecordAhead()) {
    ScanLastIndex = RecIndex;
    return true;
  }
  SeekRecord();
  const int64_t size = static_cast<int64_t>(RecordBuffer.size());
  const int64_t start = Stream->Position();
  int64_t n = Stream->Read(RecordBuffer.data(), size);
  if (n == size) {
    ScanLastIndex = RecIndex;
    return true;
  }
  // The data ends here: at the end byte, or at the very end of the file. A header that counts
  // more records is corrected (on disk only when the file is open for writing).
  bool atEnd = (n >= 1 && RecordBuffer[0] == DBFEndOfData) || (n == 0 && start == Stream->Size());
  if (atEnd && RecIndex < GetRecordCount()) {
    SetRecordCount(RecIndex);
    bool writable = !(OpenReadOnly && ConnectMode != cmExclusive);
    if (writable) WriteHeader();
    return false;
  }
  if (IgnoreDataErrors) {
    // A record cut off by the end of the file, or one the file does not reach: the table ends
    // at the last complete record, and the bytes read are never handed out as a record. The
    // count is corrected in memory only; reading leaves a damaged file as it is.
    const int64_t complete =
        std::max<int64_t>(0, (Stream->Size() - static_cast<int64_t>(GetHeaderSize())) / size);
    if (RecIndex < GetRecordCount()) SetRecordCount(std::min(RecIndex, complete));
    return false;
  }
  throw Exception(Msg(SRead, {n, size}));
}

void TDBFDBase::WriteRecord() {
  // A record rewritten in place is counted already: the memo header that names the blocks of
  // its new values goes before it, as outside a statement.
  if (MemoFile && MemoFile->HeaderPending()) MemoFile->EndHeldWrites();
  SeekRecord();
  const int64_t size = static_cast<int64_t>(RecordBuffer.size());
  int64_t n = Stream->Write(RecordBuffer.data(), size);
  if (n != size) throw Exception(Msg(SWritten, {n, size}));
}

int64_t TDBFDBase::ReadRecordImages(int64_t first, int64_t count, TBytes& images) {
  const int64_t size = static_cast<int64_t>(RecordBuffer.size());
  count = std::min(count, GetRecordCount() - first);
  if (first < 0 || count <= 0 || size == 0) return 0;
  FlushAppends();
  if (!Stream) return 0;
  const int64_t pos = static_cast<int64_t>(GetHeaderSize()) + first * size;
  images.resize(static_cast<size_t>(count * size));
  if (Stream->Seek(pos, soBeginning) != pos) throw Exception(SSeekError);
  return std::max<int64_t>(Stream->Read(images.data(), count * size), 0) / size;
}

bool TDBFDBase::IsDeleted() const {
  return DeletedFlagByte && !RecordBuffer.empty() && RecordBuffer[0] == DBFDeletedFlag;
}

namespace {
// Records the file sizes after a logged change, also when the change fails half-way.
class LoggedChangeScope {
 public:
  LoggedChangeScope(bool active, std::function<void()> end)
      : active_(active), end_(std::move(end)) {}
  ~LoggedChangeScope() {
    if (!active_) return;
    try {
      end_();
    } catch (...) {
    }
  }
  LoggedChangeScope(const LoggedChangeScope&) = delete;
  LoggedChangeScope& operator=(const LoggedChangeScope&) = delete;

 private:
  bool active_;
  std::function<void()> end_;
};
}  // namespace

void TDBFDBase::SetDeleted(bool flag) {
  if (!DeletedFlagByte) throw Exception(SNotSupported);
  OpenFile(false, false);
  if (!ReadRecord()) throw Exception(SRecordNotFound);
  if (InTransaction) BeginLoggedChange();
  LoggedChangeScope scope(InTransaction, [this] { EndLoggedChange(); });
  if (InTransaction) {
    // A live record deleted is recalled by the rollback; anything else gets its image back.
    if (flag && RecordBuffer[0] == DBFLiveFlag)
      LogChange(RecIndex, taDeleted, {});
    else
      LogChange(RecIndex, taUpdated, RecordBuffer);
  }
  const TBytes before = RecordBuffer;
  RecordBuffer[0] = flag ? DBFDeletedFlag : DBFLiveFlag;
  // The index first: a key it refuses (a recalled record's key in a unique tag) leaves the
  // record as it was. A flag that stays as it was changes no key.
  const bool indexOpen = IndexFile && (NativeIndexKind == 1 || NativeIndexKind == 2) &&
                         before[0] != RecordBuffer[0];
  if (indexOpen) {
    try {
      IndexRecordDeleted(flag);
    } catch (...) {
      RecordBuffer = before;
      throw;
    }
  }
  try {
    WriteRecord();
  } catch (...) {
    if (indexOpen) {
      try {
        IndexRecordRestored(RecordBuffer, before);
      } catch (const Exception&) {
      }
    }
    throw;
  }
}

void TDBFDBase::AppendRecord(TVirtualValues& values) {
  OpenFile(false, false);
  const bool held = HoldsFileAlone();
  // Appends that follow other writers' counts start from the count on disk: what earlier
  // appends left pending is written first.
  if (!held) WritePendingHeader();
  int64_t count = GetRecordCount();
  int64_t diskCount = count;
  const int64_t recordSize = static_cast<int64_t>(RecordBuffer.size());
  if (!(held && HeaderPending)) {
    // Another table object on the file (cmUnsafe) may have appended since the header was read:
    // the count on disk is the one to continue, or its records would be overwritten. (Once a
    // held statement has appended, its own count is the one: nobody else writes the file.)
    uint8_t disk[4];
    if (Stream->Seek(4, soBeginning) == 4 && Stream->Read(disk, sizeof disk) == 4)
      StoreLE32(Header.data() + 4, LoadLE32(disk));
    count = GetRecordCount();
    diskCount = count;
    // A header that counts more records than the file holds would leave a hole of garbage
    // records before the new one: the new record goes right after the last one present.
    const int64_t fileSize = Stream->Size();
    const int64_t present = recordSize > 0 ? (fileSize - GetHeaderSize()) / recordSize : 0;
    if (count > present) count = std::max<int64_t>(present, 0);
    PendingFileSize = held ? fileSize : -1;
  }
  if (count >= std::numeric_limits<uint32_t>::max())
    throw Exception(Msg(STooManyRecords, {FileName}));
  RecIndex = count;
  if (InTransaction) {
    BeginLoggedChange();
    LogAppend(RecIndex);
  }
  LoggedChangeScope scope(InTransaction, [this] { EndLoggedChange(); });
  if (held && MemoFile) MemoFile->BeginHeldWrites();
  // A new record starts blank, never from the bytes of the record read last.
  InitNewRecord();
  const int n = std::min<int>(FieldCount, static_cast<int>(values.size()));
  // Autoincrement counters advance in the descriptors while the fields are written; an append
  // that fails gives the numbers it took back.
  AppendDescriptors.assign(Descriptors.begin(), Descriptors.end());  // reuses its capacity
  try {
    for (int i = 0; i < n; ++i) WriteFieldValue(i, values[i], true);
  } catch (...) {
    RestoreDescriptors(AppendDescriptors);
    throw;
  }
  const bool indexOpen = IndexFile && (NativeIndexKind == 1 || NativeIndexKind == 2);
  // The record and the end byte first, its keys next, the count last: a process that dies in
  // between leaves at most an uncounted record and its keys, which the next opening cuts off
  // (RecoverInterruptedAppends).
  const int64_t pos = static_cast<int64_t>(GetHeaderSize()) + count * recordSize;
  if (indexOpen && held) {
    // The record joins those held back before its keys go in: whatever writes the index pages
    // held back writes the records first.
    const int64_t sizeBefore = PendingFileSize >= 0 ? PendingFileSize : Stream->Size();
    try {
      BufferAppendedRecord(pos);
    } catch (...) {
      RestoreDescriptors(AppendDescriptors);
      PendingFileSize = -1;
      throw;
    }
    try {
      IndexRecordAppended(values);
    } catch (...) {
      RestoreDescriptors(AppendDescriptors);
      // The record goes again: out of the records held back, or else out of the file.
      const size_t bytes = AppendBuffer.size();
      if (bytes > static_cast<size_t>(recordSize) &&
          AppendBufferStart + static_cast<int64_t>(bytes) - 1 - recordSize == pos) {
        AppendBuffer.resize(bytes - static_cast<size_t>(recordSize));
        AppendBuffer.back() = DBFEndOfData;
        if (AppendBuffer.size() == 1) AppendBuffer.clear();
      } else {
        AppendBuffer.clear();
        PendingFileSize = -1;
        DropUncountedTail(pos, sizeBefore);
      }
      throw;
    }
  } else if (indexOpen) {
    const int64_t sizeBefore = PendingFileSize >= 0 ? PendingFileSize : Stream->Size();
    try {
      WriteAppendedRecord(pos);
    } catch (...) {
      RestoreDescriptors(AppendDescriptors);
      PendingFileSize = -1;
      DropUncountedTail(pos, sizeBefore);
      throw;
    }
    try {
      IndexRecordAppended(values);
    } catch (...) {
      RestoreDescriptors(AppendDescriptors);
      PendingFileSize = -1;
      DropUncountedTail(pos, sizeBefore);
      throw;
    }
  }
  try {
    if (!indexOpen) {
      if (held)
        BufferAppendedRecord(pos);
      else
        WriteAppendedRecord(pos);
    }
    SetRecordCount(count + 1);
    if (held) {
      if (!HeaderPending) PendingDiskCount = diskCount;
      HeaderPending = true;
      if (PendingFileSize >= 0) PendingFileSize = std::max(PendingFileSize, pos + recordSize + 1);
    } else {
      try {
        WriteHeader();
      } catch (...) {
        SetRecordCount(count);  // the record is not counted on disk, so not here either
        throw;
      }
    }
  } catch (...) {
    PendingFileSize = -1;  // the write may have grown the file part-way
    // The keys of a record that was not added go again.
    if (indexOpen) {
      try {
        IndexRecordRestored(RecordBuffer, TBytes());
      } catch (const Exception&) {
      }
    }
    throw;
  }
}

namespace {

bool IsIntegerVariant(TVarType t) {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
    case varBoolean:
      return true;
    default:
      return false;
  }
}

bool IsNumberVariant(TVarType t) {
  return IsIntegerVariant(t) || t == varSingle || t == varDouble || t == varCurrency;
}

bool IsTextVariant(TVarType t) {
  return t == varString || t == varOleStr || t == varUString;
}

// One number held exactly: an integer, a currency amount in ten-thousandths, or a double.
struct ExactNumber {
  enum Kind : uint8_t { Integer, Unsigned, Money, Real } kind = Real;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

ExactNumber ToExactNumber(const Variant& v) {
  ExactNumber n;
  switch (v.VType()) {
    case varBoolean:
      n.kind = ExactNumber::Integer;
      n.i = v.RawBoolean() ? 1 : 0;
      break;
    case varUInt64:
      n.kind = ExactNumber::Unsigned;
      n.u = v.RawUInt64();
      break;
    case varCurrency:
      n.kind = ExactNumber::Money;
      n.i = v.AsCurrency().Value;
      break;
    case varSingle:
    case varDouble:
    case varDate:
      n.d = v.AsDouble();
      break;
    default:
      n.kind = ExactNumber::Integer;
      n.i = v.AsInt64();
      break;
  }
  if (n.kind == ExactNumber::Unsigned && n.u <= static_cast<uint64_t>(INT64_MAX)) {
    n.kind = ExactNumber::Integer;
    n.i = static_cast<int64_t>(n.u);
  }
  return n;
}

// A double that is a whole number inside the 64-bit range, as that integer.
bool WholeDouble(double d, int64_t& i) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  i = static_cast<int64_t>(d);
  return true;
}

// Numeric equality without rounding either side: 2 equals 2.0, 1.25 equals the currency 1.25,
// but no integer beyond 2^53 equals the double next to it.
bool SameNumber(const ExactNumber& a, const ExactNumber& b) {
  using K = ExactNumber;
  if (a.kind == K::Unsigned || b.kind == K::Unsigned) {
    if (a.kind == K::Unsigned && b.kind == K::Unsigned) return a.u == b.u;
    const ExactNumber& other = a.kind == K::Unsigned ? b : a;
    const uint64_t u = a.kind == K::Unsigned ? a.u : b.u;
    return other.kind == K::Real && other.d == static_cast<double>(u) &&
           static_cast<double>(u) < 18446744073709551616.0 &&
           static_cast<uint64_t>(other.d) == u;
  }
  if (a.kind == b.kind) {
    if (a.kind == K::Real) return a.d == b.d;
    return a.i == b.i;
  }
  if (a.kind == K::Real || b.kind == K::Real) {
    const ExactNumber& r = a.kind == K::Real ? a : b;
    const ExactNumber& o = a.kind == K::Real ? b : a;
    if (o.kind == K::Money)  // what the currency reads as when taken as a double
      return static_cast<double>(o.i) / Currency::Scale == r.d;
    int64_t whole = 0;
    return WholeDouble(r.d, whole) && whole == o.i;
  }
  // An integer and a currency amount.
  const int64_t money = a.kind == K::Money ? a.i : b.i;
  const int64_t whole = a.kind == K::Money ? b.i : a.i;
  return money % Currency::Scale == 0 && money / Currency::Scale == whole;
}

// A number written as text ("42", "-1.25"), as ExactNumber.
bool TextToExactNumber(std::string_view text, ExactNumber& n) {
  text = TrimView(text);
  int64_t i = 0;
  if (IsIntegerText(text) && ParseInt64(text, i)) {
    n.kind = ExactNumber::Integer;
    n.i = i;
    return true;
  }
  double d = 0;
  if (!ParseDouble(text, d)) return false;
  n.kind = ExactNumber::Real;
  n.d = d;
  return true;
}

// A date or date-time written as text the way the table writes them: "yyyymmdd", "yyyy-mm-dd",
// with " hh:mm:ss" or "Thh:mm:ss" after it.
bool TextToDateTime(std::string_view text, const TFormatSettings& settings, TDateTime& value) {
  std::string s(TrimView(text));
  if (s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return TryEncodeDate(std::stoi(s.substr(0, 4)), std::stoi(s.substr(4, 2)),
                         std::stoi(s.substr(6, 2)), value);
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  return TryStrToDateTime(s, value, settings);
}

const TFormatSettings& TableDateTimeSettings() {
  static const TFormatSettings settings = [] {
    TFormatSettings f;
    f.DateSeparator = '-';
    f.TimeSeparator = ':';
    f.ShortDateFormat = "yyyy-mm-dd";
    f.LongDateFormat = "yyyy-mm-dd";
    f.ShortTimeFormat = "hh:mm:ss";
    f.LongTimeFormat = "hh:mm:ss";
    return f;
  }();
  return settings;
}

// The bytes of a byte value (a blob or a byte array); false for anything else.
bool ValueBytes(const Variant& v, TBytes& bytes) {
  if (TBlob* blob = BlobOf(v)) {
    bytes = blob->GetAsBytes();
    return true;
  }
  if (v.VType() == (varArray | varByte)) {
    bytes = VarArrayToBytes(v);
    return true;
  }
  return false;
}

// Whether `value` is the value `stored` (a field's value as read back, NULL for no value): the
// same text, the same number whatever its kind, the same date or date-time, the same bytes. A
// value of another kind than the field holds is never the same, so that its writer judges it.
bool SameValue(const Variant& stored, const TVirtualValue& value) {
  const bool storedNull = stored.IsEmpty() || stored.IsNull();
  const Variant v = ValueVariant(value);
  const bool valueNull = value.ValueType == vtNull || v.IsEmpty() || v.IsNull();
  if (storedNull || valueNull) return storedNull && valueNull;
  const TVarType st = stored.VType();
  TBytes old;
  if (ValueBytes(stored, old)) {
    // A memo or byte value: text compares as its UTF-8 bytes, as text memos are read.
    if (IsTextKind(value.ValueType)) {
      const std::string text = ValueText(value);
      return old.size() == text.size() && std::equal(old.begin(), old.end(), text.begin(),
                                                     [](uint8_t b, char c) {
                                                       return b == static_cast<uint8_t>(c);
                                                     });
    }
    TBytes now;
    return value.ValueType == vtBytes && ValueBytes(v, now) && now == old;
  }
  if (IsTextVariant(st))
    return IsTextKind(value.ValueType) && ValueText(value) == stored.AsString();
  if (st == varDate) {
    TDateTime dt = 0;
    if (IsTextKind(value.ValueType))
      return TextToDateTime(ValueText(value), TableDateTimeSettings(), dt) &&
             dt == stored.AsDouble();
    if (value.ValueType == vtFloat) return v.AsDouble() == stored.AsDouble();
    return false;
  }
  if (st == varBoolean) {
    if (value.ValueType != vtInteger) return false;
    ExactNumber n = ToExactNumber(v);
    return n.kind == ExactNumber::Integer && (n.i == 0 || n.i == 1) &&
           (n.i == 1) == stored.RawBoolean();
  }
  if (IsNumberVariant(st)) {
    ExactNumber n;
    if (IsTextKind(value.ValueType)) {
      if (!TextToExactNumber(ValueText(value), n)) return false;
    } else if ((value.ValueType == vtInteger || value.ValueType == vtFloat) &&
               v.VType() != varDate) {
      n = ToExactNumber(v);
    } else {
      return false;
    }
    return SameNumber(ToExactNumber(stored), n);
  }
  return false;
}

}  // namespace

bool TDBFDBase::ValueChanged(const TVirtualValue& oldValue, const TVirtualValue& newValue) {
  try {
    return !SameValue(oldValue.ValueType == vtNull ? Variant::Null() : ValueVariant(oldValue),
                      newValue);
  } catch (const Exception&) {
    return true;
  }
}

bool TDBFDBase::IsAutoIncrementField(int /*field*/) {
  return false;
}

bool TDBFDBase::ReadStoredValue(int field, Variant& value) {
  value.Clear();
  try {
    if (IsFieldNull(field)) {
      value = Variant::Null();
      return true;
    }
    ReadFieldValue(value, field);
    return true;
  } catch (const Exception&) {
    ReleaseBlobValue(value);
    return false;
  }
}

void TDBFDBase::UpdateRecord(TVirtualValues& values) {
  OpenFile(false, false);
  if (!ReadRecord()) throw Exception(SRecordNotFound);
  TBytes oldRecord = RecordBuffer;
  if (InTransaction) {
    BeginLoggedChange();
    LogChange(RecIndex, taUpdated, oldRecord);
  }
  LoggedChangeScope scope(InTransaction, [this] { EndLoggedChange(); });
  const int n = std::min<int>(FieldCount, static_cast<int>(values.size()));
  // Callers hand the whole row, changed or not (SQLite does on every UPDATE). A field whose
  // value is the one stored keeps its bytes exactly: encoding it again could change them (text
  // of another code page, more decimals than the field declares, milliseconds the reading
  // rounds, bytes the code page cannot convert back).
  for (int i = 0; i < n; ++i) {
    TVirtualValue& value = values[static_cast<size_t>(i)];
    value.ChangeKind = ckNone;
    // Autoincrement numbers are given by appends only; the writers never change them.
    if (IsNullFlagsField(i) || IsAutoIncrementField(i)) continue;
    Variant stored;
    const bool readable = ReadStoredValue(i, stored);
    BlobValueGuard guard(stored);
    bool same = false;
    if (readable) {
      try {
        same = SameValue(stored, value);
      } catch (const Exception&) {
        same = false;  // a value that cannot be compared is left to its writer
      }
    }
    if (same) continue;
    value.ChangeKind = ckUpdated;
    // The old value outlives this call: a memo value is handed on as its text or bytes, not as
    // the blob released below. A stored value that cannot be read is handed on as NULL.
    if (TBlob* blob = BlobOf(stored)) {
      TBytes bytes = blob->GetAsBytes();
      value.OldValue = GetFieldType(i) == 'M' ? Variant(std::string(bytes.begin(), bytes.end()))
                                              : VarArrayFromBytes(bytes);
    } else {
      value.OldValue = readable ? stored : Variant::Null();
    }
    WriteFieldValue(i, value, false);
  }
  const bool indexOpen = IndexFile && (NativeIndexKind == 1 || NativeIndexKind == 2);
  if (indexOpen) IndexRecordUpdated(oldRecord, values);
  try {
    WriteRecord();
  } catch (...) {
    if (indexOpen) {
      try {
        IndexRecordRestored(RecordBuffer, oldRecord);
      } catch (const Exception&) {
      }
    }
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// The undo log

void TDBFDBase::BeginLoggedChange() {
  if (!RollbackJournal && ConnectMode != cmUnsafe)
    RollbackJournal = std::make_unique<TDBFRollbackJournal>(FileName);
  JournalRollback = 0;  // changes go on: a rollback that failed before is not to be finished
  AttachIndexJournal(true);  // before the change writes the index file
  if (UndoFileSize >= 0 || !Stream) return;
  WritePendingHeader();  // the snapshot is of the files as they stand
  const int32_t headerSize = GetHeaderSize();
  UndoHeaderArea.assign(static_cast<size_t>(headerSize), 0);
  Stream->Seek(0, soBeginning);
  int64_t n = Stream->Read(UndoHeaderArea.data(), headerSize);
  UndoHeaderArea.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
  UndoFileSize = Stream->Size();
  UndoFileSizeAfter = UndoFileSize;
  UndoRecordCount = GetRecordCount();
  // Appends overwrite what follows the last record (the end byte, or whatever another writer
  // left there): keep it when it is small enough to give back.
  UndoTailOffset = static_cast<int64_t>(headerSize) +
                   UndoRecordCount * static_cast<int64_t>(RecordBuffer.size());
  UndoTail.clear();
  UndoTailKept = false;
  if (UndoTailOffset <= UndoFileSize && UndoFileSize - UndoTailOffset <= 65536) {
    UndoTail.assign(static_cast<size_t>(UndoFileSize - UndoTailOffset), 0);
    Stream->Seek(UndoTailOffset, soBeginning);
    int64_t t = Stream->Read(UndoTail.data(), static_cast<int64_t>(UndoTail.size()));
    UndoTailKept = t == static_cast<int64_t>(UndoTail.size());
  }
  UndoMemoSize = -1;
  UndoMemoHeader.clear();
  if (MemoFile && MemoFile->Stream()) {
    TStream* memo = MemoFile->Stream();
    UndoMemoSize = memo->Size();
    UndoMemoSizeAfter = UndoMemoSize;
    UndoMemoHeader.assign(static_cast<size_t>(std::min<int64_t>(UndoMemoSize, 512)), 0);
    memo->Seek(0, soBeginning);
    int64_t m = memo->Read(UndoMemoHeader.data(), static_cast<int64_t>(UndoMemoHeader.size()));
    UndoMemoHeader.resize(static_cast<size_t>(std::max<int64_t>(m, 0)));
  }
  if (JournalAppends) StartJournal();
}

void TDBFDBase::StartJournal() {
  if (!RollbackJournal || RollbackJournal->Active() || UndoFileSize < 0) return;
  // The snapshot on disk before the first change: appends are cut off by the old sizes, the
  // header area gives the count and the counters back. Memo values are only ever appended; the
  // header is all they change in place.
  try {
    TDBFRollbackJournal& journal = *RollbackJournal;
    journal.DeclareFile(TDBFRollbackJournal::jfTable, FileName, UndoFileSize, false);
    journal.AddImage(TDBFRollbackJournal::jfTable, 0, UndoHeaderArea.data(),
                     static_cast<int64_t>(UndoHeaderArea.size()), false);
    if (UndoTailKept)
      journal.AddImage(TDBFRollbackJournal::jfTable, UndoTailOffset, UndoTail.data(),
                       static_cast<int64_t>(UndoTail.size()), false);
    if (UndoMemoSize >= 0) {
      journal.DeclareFile(TDBFRollbackJournal::jfMemo, MemoFile->FileName(), UndoMemoSize, false);
      journal.AddImage(TDBFRollbackJournal::jfMemo, 0, UndoMemoHeader.data(),
                       static_cast<int64_t>(UndoMemoHeader.size()), false);
    }
    journal.Flush();
  } catch (...) {
    // Nothing is changed yet: the next change starts over.
    UndoFileSize = -1;
    RollbackJournal->Remove();
    throw;
  }
  // The index file's old blocks follow before each first write of them.
  if (IndexJournal) IndexJournal->Disk = RollbackJournal.get();
}

void TDBFDBase::JournalRecord(int64_t recNo, const uint8_t* image) {
  // Records appended in the transaction go with the old size.
  if (!RollbackJournal || recNo < 0 || recNo >= UndoRecordCount) return;
  StartJournal();  // a statement that appended only so far journals from its first other change
  if (!RollbackJournal->Active() || !JournaledRecords.insert(recNo).second) return;
  const int64_t recordSize = static_cast<int64_t>(RecordBuffer.size());
  try {
    RollbackJournal->AddImage(TDBFRollbackJournal::jfTable,
                              static_cast<int64_t>(GetHeaderSize()) + recNo * recordSize, image,
                              recordSize);
  } catch (...) {
    JournaledRecords.erase(recNo);
    throw;
  }
}

void TDBFDBase::LogAppend(int64_t recNo) {
  if (!UndoLog.empty()) {
    TDBFTransactionBuffer& last = UndoLog.back();
    if (last.Action == taAppended && last.RecNo + last.Count == recNo) {
      ++last.Count;
      ++UndoLogged;
      return;
    }
  }
  UndoLog.push_back({recNo, taAppended, {}, 1});
  ++UndoLogged;
}

void TDBFDBase::LogChange(int64_t recNo, uint8_t action, TBytes data) {
  // A delete logs no image: the record buffer holds the record as it is.
  JournalRecord(recNo, data.empty() ? RecordBuffer.data() : data.data());
  UndoLog.push_back({recNo, action, std::move(data), 1});
  ++UndoLogged;
}

TDBFTransactionBuffer TDBFDBase::PopUndoRecord() {
  TRAVO_ASSERT(!UndoLog.empty());
  TDBFTransactionBuffer& last = UndoLog.back();
  --UndoLogged;
  if (last.Count > 1) {
    --last.Count;
    return {last.RecNo + last.Count, taAppended, {}, 1};
  }
  TDBFTransactionBuffer entry = std::move(last);
  UndoLog.pop_back();
  return entry;
}

void TDBFDBase::DropLoggedAppendsFrom(int64_t count) {
  size_t kept = 0;
  for (size_t i = 0; i < UndoLog.size(); ++i) {
    TDBFTransactionBuffer& entry = UndoLog[i];
    if (entry.Action == taAppended && entry.RecNo + entry.Count > count) {
      const int64_t keep = std::max<int64_t>(count - entry.RecNo, 0);
      UndoLogged -= entry.Count - keep;
      entry.Count = keep;
      if (keep == 0) continue;
    }
    if (kept != i) UndoLog[kept] = std::move(entry);
    ++kept;
  }
  UndoLog.resize(kept);
}

void TDBFDBase::EndLoggedChange() {
  if (Stream)
    UndoFileSizeAfter = HeaderPending && PendingFileSize >= 0 ? PendingFileSize : Stream->Size();
  if (MemoFile && MemoFile->Stream()) UndoMemoSizeAfter = MemoFile->CurrentFileSize();
}

void TDBFDBase::ClearUndoLog() {
  // The statement's end: its appends are counted before the log that could undo them goes, so
  // that a failure leaves the log. Where this runs while an error unwinds (a rollback that
  // failed) nothing may be raised: the appends then stay uncounted on disk.
  if (IsHeaderPending()) {
    if (std::uncaught_exceptions() == 0) {
      WritePendingHeader();
    } else {
      try {
        WritePendingHeader();
      } catch (...) {
      }
    }
  }
  ClearIndexJournal();
  // The files hold the outcome: the journal goes.
  const uint8_t rollback = JournalRollback;
  JournalRollback = 0;
  JournaledRecords.clear();
  if (RollbackJournal && RollbackJournal->Active()) {
    if (rollback == 1) {
      // A rollback that failed half-way is finished from the journal, with our files closed:
      // recovery opens them alone. Where that fails too, the next opening of the table does it.
      RollbackJournal->Close();
      try {
        CloseFiles();
        RecoverJournal();
      } catch (...) {
      }
    } else if (!RollbackJournal->Remove() && rollback == 0 && std::uncaught_exceptions() == 0) {
      // Left behind, it would undo the committed changes at the next opening.
      throw Exception(Msg("Cannot delete the rollback journal %s. %s",
                          {RollbackJournal->FileName(), SysErrorMessage(errno)}));
    }
  }
  for (auto& entry : UndoLog) TBytes().swap(entry.Data);
  UndoLog.clear();
  UndoLogged = 0;
  UndoHeaderArea.clear();
  UndoTail.clear();
  UndoTailKept = false;
  UndoFileSize = -1;
  UndoFileSizeAfter = -1;
  UndoRecordCount = 0;
  UndoMemoHeader.clear();
  UndoMemoSize = -1;
  UndoMemoSizeAfter = -1;
}

void TDBFDBase::PrepareCommit(const std::string& superJournalFileName) {
  WritePendingHeader();
  if (RollbackJournal && RollbackJournal->Active())
    RollbackJournal->NameSuperJournal(superJournalFileName);
}

void TDBFDBase::RestoreSnapshot(bool& restored) {
  restored = false;
  if (UndoFileSize < 0 || !Stream) return;
  // Only when nobody else wrote the file since our last change: same size, same record count.
  if (Stream->Size() != UndoFileSizeAfter) return;
  uint8_t head[12];
  Stream->Seek(0, soBeginning);
  if (Stream->Read(head, sizeof head) != static_cast<int64_t>(sizeof head)) return;
  // (While appends leave the count pending, the file holds the count from before them.)
  if (LoadLE32(head + 4) != (HeaderPending ? PendingDiskCount : GetRecordCount())) return;
  restored = UndoTailKept;
}

void TDBFDBase::RollbackUndoLog() {
  if (UndoLog.empty() && UndoFileSize < 0) return;
  JournalRollback = 1;
  OpenFile(false, false);
  // What appends held back goes to the files, which the undo then works on, and so do the index
  // pages held back (those a failure did not let through are forgotten: the journal gives back
  // what reached the file).
  FlushAppends();
  if (MemoFile) MemoFile->FlushTail();
  if (IndexPagesHeld && IndexFile) {
    try {
      IndexFile->WriteDirtyPages();
    } catch (const Exception&) {
    }
  }
  IndexPagesHeld = false;
  bool truncate = false;
  RestoreSnapshot(truncate);
  // The index file given back from its page images, or else repaired key by key.
  const bool indexImages = BeginIndexRollback();
  const bool indexOpen =
      !indexImages && IndexFile && (NativeIndexKind == 1 || NativeIndexKind == 2);
  // One record of an entry undone.
  auto undo = [&](const TDBFTransactionBuffer& entry, int64_t recNo) {
    // Records appended in the transaction go away with the file's old size.
    if (truncate && recNo >= UndoRecordCount) {
      if (indexOpen && entry.Action == taAppended) {
        SetRecNo(recNo);
        if (ReadRecord()) IndexRecordRestored(RecordBuffer, TBytes());
      }
      return;
    }
    // An append held back whose write failed is neither counted nor whole in the file: nothing
    // to undo there.
    if (entry.Action == taAppended && recNo >= GetRecordCount() &&
        GetHeaderSize() + (recNo + 1) * static_cast<int64_t>(RecordBuffer.size()) >
            Stream->Size())
      return;
    SetRecNo(recNo);
    if (!ReadRecord()) return;  // never written (a failed append)
    TBytes current = RecordBuffer;
    switch (entry.Action) {
      case taAppended:
        if (!DeletedFlagByte) return;
        RecordBuffer[0] = DBFDeletedFlag;
        break;
      case taUpdated:
        TRAVO_ASSERT(entry.Data.size() == RecordBuffer.size());
        RecordBuffer = entry.Data;
        break;
      case taDeleted:
        RecordBuffer[0] = DBFLiveFlag;
        break;
    }
    WriteRecord();
    // An append undone leaves a deleted record behind that was never meant to be: its keys go
    // (a unique key it took is free again), while a delete undone changes only the keys that
    // look at the deletion flag.
    if (indexOpen) IndexRecordRestored(current, entry.Action == taAppended ? TBytes() : RecordBuffer);
  };
  for (auto it = UndoLog.rbegin(); it != UndoLog.rend(); ++it) {
    const TDBFTransactionBuffer& entry = *it;
    if (entry.Action > taDeleted) throw Exception(Msg(SUnknownAction, {entry.Action}));
    // A run of appends that the old size cuts off whole needs no record read.
    if (truncate && !indexOpen && entry.RecNo >= UndoRecordCount) continue;
    for (int64_t recNo = entry.RecNo + std::max<int64_t>(entry.Count, 1) - 1;
         recNo >= entry.RecNo; --recNo)
      undo(entry, recNo);
  }
  if (truncate) {
    // The header area (record count, descriptors with their counters) and the file size as
    // they were before the first change.
    if (Stream->Seek(0, soBeginning) != 0) throw Exception(SSeekError);
    int64_t n = Stream->Write(UndoHeaderArea.data(), static_cast<int64_t>(UndoHeaderArea.size()));
    if (n != static_cast<int64_t>(UndoHeaderArea.size()))
      throw Exception(Msg(SWritten, {n, static_cast<int64_t>(UndoHeaderArea.size())}));
    Stream->SetSize(UndoFileSize);
    if (!UndoTail.empty()) {
      if (Stream->Seek(UndoTailOffset, soBeginning) != UndoTailOffset) throw Exception(SSeekError);
      int64_t t = Stream->Write(UndoTail.data(), static_cast<int64_t>(UndoTail.size()));
      if (t != static_cast<int64_t>(UndoTail.size()))
        throw Exception(Msg(SWritten, {t, static_cast<int64_t>(UndoTail.size())}));
    }
    // The header and the counters are the ones before the transaction again: nothing of the
    // appends undone is left to write.
    HeaderPending = false;
    DescriptorsPending = false;
    PendingFileSize = -1;
    std::memcpy(Header.data(), UndoHeaderArea.data(),
                std::min<size_t>(UndoHeaderArea.size(), static_cast<size_t>(HeaderLength)));
    size_t descBytes = Descriptors.size();
    if (UndoHeaderArea.size() >= static_cast<size_t>(HeaderLength) + descBytes)
      std::memcpy(Descriptors.data(), UndoHeaderArea.data() + HeaderLength, descBytes);
    UndoFileSizeAfter = UndoFileSize;
    // The memo file loses the values written since, unless someone else wrote to it.
    if (MemoFile && MemoFile->Stream() && UndoMemoSize >= 0 &&
        MemoFile->Stream()->Size() == UndoMemoSizeAfter) {
      TStream* memo = MemoFile->Stream();
      MemoFile->DropHeldWrites();  // its header image goes with the values undone
      memo->Seek(0, soBeginning);
      int64_t m = memo->Write(UndoMemoHeader.data(), static_cast<int64_t>(UndoMemoHeader.size()));
      if (m != static_cast<int64_t>(UndoMemoHeader.size()))
        throw Exception(Msg(SWritten, {m, static_cast<int64_t>(UndoMemoHeader.size())}));
      memo->SetSize(UndoMemoSize);
      MemoFile->OpenFile();
      UndoMemoSizeAfter = UndoMemoSize;
    }
  }
  // Where the files could not be cut back, the records undone stay (deleted): they are counted.
  WritePendingHeader();
  if (indexImages) EndIndexRollback();
  RecIndex = -1;
  JournalRollback = 2;
}

}  // namespace travo

// ---------------------------------------------------------------------------------------------
// Table creation and removal

namespace travo {

namespace {

uint8_t NewTableVersionByte(TDBFFormat format) {
  switch (format) {
    case dfdBaseIV:
    case dfdBaseV:
    case dfClipper:
      return 0x0B;
    case dfdBaseVII:
      return 0x04;
    case dfFoxPro2:
    case dfCodebase:
      return 0x75;
    case dfVisualFoxPro:
      return 0x30;
    case dfHiPerSix:
      return 0x65;
    default:
      return 0x03;
  }
}

}  // namespace

char TDBFDBase::ColumnTypeLetter(uint8_t* descriptor, TColumnInfo& column) {
  char letter = DBFColumnTypeLetter(column.DataType, column.DBType, column.Name);
  AdjustFieldType(descriptor, column, letter);
  if (!IsTypeAllowed(letter))
    throw Exception(Msg(SNewTypeNotAllowed,
                        {std::string(1, letter), column.Name, GetEnumName(Format), FileName}));
  return letter;
}

void TDBFDBase::FillFieldDescriptor(uint8_t* descriptor, TColumnInfo& column, int32_t& recordSize) {
  std::string name = column.Name;
  if (IdentifierCase == icLower) name = AsciiCase(std::move(name), false);
  if (IdentifierCase == icUpper) name = AsciiCase(std::move(name), true);
  // Names are read back as at most 10 bytes: a longer name written would not be found again.
  name = EncodeFieldName(name, 10);
  std::memcpy(descriptor, name.data(), name.size());
  const char letter = ColumnTypeLetter(descriptor, column);
  descriptor[11] = static_cast<uint8_t>(letter);
  int32_t length = 0;
  if (IsMemoReferenceLetter(letter)) {
    // A memo reference has the width its format reads (ten digits, or HiPer-Six's ten bytes),
    // whatever length the column declares: a narrower one could not hold the block numbers.
    length = 10;
  } else if (column.Length >= 1) {
    // A length the byte cannot hold would silently become another length.
    if (column.Length > 255)
      throw Exception(
          Msg(SWrongSize, {column.Name, std::string(1, letter), column.Length, FileName}));
    length = column.Length;
  } else {
    length = DBFDefaultLengthOf(letter);
    if (length <= 0)
      throw Exception(Msg(SUnknownFieldLength, {column.Name, column.DataType, FileName}));
  }
  descriptor[16] = static_cast<uint8_t>(length);
  recordSize += length;
  const int32_t scale = column.Scale < 0 ? 0 : column.Scale;
  if (scale > 255)
    throw Exception(Msg(SWrongSize, {column.Name, std::string(1, letter), scale, FileName}));
  CheckNewDecimals(column, letter, length, scale);
  descriptor[17] = static_cast<uint8_t>(scale);
}

void TDBFDBase::CheckNewDecimals(const TColumnInfo& column, char letter, int32_t length,
                                 int32_t scale) {
  // The decimals and their point must fit the field: N(3,5) could hold no number with a
  // fraction at all.
  if ((letter == 'N' || letter == 'F') && scale > 0 && scale >= length)
    throw Exception(Msg(SDecimalsTooMany, {column.Name, length, scale, FileName}));
}

bool TDBFDBase::IsMemoReferenceLetter(char letter) const {
  if (letter != 'B' && letter != 'G' && letter != 'M' && letter != 'W') return false;
  return !(letter == 'B' && Format == dfVisualFoxPro);  // a double there
}

void TDBFDBase::RestoreDescriptors(const TBytes& before) {
  if (before.size() != Descriptors.size()) return;
  for (int i = 0; i < FieldCount; ++i) {
    const size_t at = static_cast<size_t>(i) * DescriptorSize;
    if (at + DescriptorSize > before.size()) break;
    if (std::memcmp(&before[at], &Descriptors[at], static_cast<size_t>(DescriptorSize)) == 0)
      continue;
    std::memcpy(&Descriptors[at], &before[at], static_cast<size_t>(DescriptorSize));
    try {
      if (Stream) WriteDescriptor(i);
    } catch (const Exception&) {
      // The append's own error is the one reported.
    }
  }
}

void TDBFDBase::CheckNewField(int field) {
  struct Restore {
    bool& flag;
    bool saved;
    ~Restore() { flag = saved; }
  } restore{IgnoreMetadataErrors, IgnoreMetadataErrors};
  IgnoreMetadataErrors = false;
  CheckFieldDescriptor(field, GetFieldType(field), FieldSizes[field]);
}

void TDBFDBase::AddTagField(TIndexFieldArray& tags, int32_t field, const std::string& name) {
  for (const TIndexFieldValue& tag : tags)
    if (tag.FieldIndex == field) return;
  tags.push_back({field, AsciiCase(name, true)});
}

void TDBFDBase::CreateTable(const std::string& folder, const std::string& tableName,
                            TTableMembers& members) {
  TRAVO_ASSERT_MSG(Descriptors.empty() && FieldCount == 0, "CreateTable on an opened table");
  TRAVO_ASSERT(Stream == nullptr);

  // Header image.
  Header.fill(0);
  Header[0] = NewTableVersionByte(Format);
  int year = 0, month = 0, day = 0;
  DecodeDate(Date(), year, month, day);
  Header[1] =
      static_cast<uint8_t>(std::clamp(year - (Format == dfVisualFoxPro ? 2000 : 1900), 0, 255));
  Header[2] = static_cast<uint8_t>(month);
  Header[3] = static_cast<uint8_t>(day);
  StoreLE16(Header.data() + 8, 768);
  const TDBFCodePage codePage = CodePage < DBFCodePageCount ? CodePage : dpDefault;
  if (HeaderFormat == dfdBaseVII && HeaderLength >= 64) {
    std::string driver = CodePageToDriverName(codePage, Format);
    std::memcpy(Header.data() + 32, driver.data(), std::min<size_t>(driver.size(), 31));
  }
  // The driver byte also serves readers that do not know the dBase VII driver name.
  Header[29] = DBFDriverIds[codePage];
  // Names and values are written in the encoding the header names, as a later Open reads them.
  SelectEncoding(std::span<const uint8_t>(Header.data(), static_cast<size_t>(HeaderLength)));

  // The file name.
  std::string name = tableName;
  if (IdentifierCase == icLower) name = AsciiCase(std::move(name), false);
  if (IdentifierCase == icUpper) name = AsciiCase(std::move(name), true);
  FileName = MakeFileName(folder, name);
  Alias = ExtractFileNameWithoutExt(FileName);
  // A journal left beside the name belongs to the table there, or to none: it must not undo
  // anything in the new files.
  if (FileExists(FileName))
    RecoverJournal();
  else
    DeleteFile(TDBFRollbackJournal::NameFor(FileName));

  // Structure arrays.
  const size_t columnCount = members.Columns.size();
  if (columnCount > 65535)
    throw Exception(Msg(SInvalidHeaderSize, {static_cast<int64_t>(columnCount), FileName}));
  FieldCount = static_cast<int>(columnCount);
  FieldOffsets.assign(FieldCount, 0);
  FieldSizes.assign(FieldCount, 0);
  NumericAlignments.assign(FieldCount, naRight);
  LogicalFormats.assign(FieldCount, lfUnknown);
  KeyFields.assign(FieldCount, false);
  WideCharLengths.assign(FieldCount, false);
  NullFlagsFieldIndex = -1;
  MemoFileMissing = false;
  Descriptors.assign(static_cast<size_t>(FieldCount) * DescriptorSize, 0);
  HasMemo = false;
  NewTags.clear();

  // Primary keys: the production index exists only where the format has one and its layer is
  // available; no descriptor or header flag may claim an index that is not written.
  const bool indexFormat =
      (Format >= dfdBaseIV && Format <= dfVisualFoxPro) || Format == dfCodebase;
  const bool indexAvailable = indexFormat && GetIndexFileClass() != nullptr;
  for (const TConstraintInfo& constraint : members.Constraints) {
    for (const TIndexColumnInfo& col : constraint.Columns) {
      const int p = col.ColumnIndex;
      if (p < 0 || p >= FieldCount) RaiseListIndexError(p);
      if (indexAvailable)
        SetIndexFlag(&Descriptors[static_cast<size_t>(p) * DescriptorSize], constraint.Kind);
      if (constraint.Kind == ctPrimaryKey && indexFormat) {
        KeyFields[p] = true;
        if (indexAvailable) {
          Header[28] = static_cast<uint8_t>(Header[28] | 0x01);
          AddTagField(NewTags, p, constraint.Name);
        }
      }
    }
  }

  // Columns. Records start with the deletion byte where the format has one.
  const bool level7 = IsLevel7Layout();
  int32_t recordSize = DeletedFlagByte ? 1 : 0;
  auto addField = [&](int j, TColumnInfo& column) {
    FieldOffsets[j] = recordSize;
    NumericAlignments[j] = naRight;
    uint8_t* d = &Descriptors[static_cast<size_t>(j) * DescriptorSize];
    FillFieldDescriptor(d, column, recordSize);
    const char letter = static_cast<char>(level7 ? d[32] : d[11]);
    FieldSizes[j] = level7 ? d[33] : d[16];
    // dBase V keeps B values in the memo file too, though B is not among its memo letters.
    HasMemo = HasMemo || IsMemoType(letter) || IsMemoReferenceLetter(letter);
    CheckNewField(j);
    // Names cut to what the format keeps may collide; the second field could not be named.
    const std::string fieldName = GetFieldName(j);
    for (int k = 0; k < j; ++k)
      if (EqualsIgnoringAsciiCase(GetFieldName(k), fieldName))
        throw Exception(Msg(SDuplicateFieldName, {fieldName, FileName}));
    if (recordSize > 0xFFFF) throw Exception(Msg(SInvalidRecordSize, {recordSize, FileName}));
  };
  for (int j = 0; j < FieldCount; ++j) {
    TColumnInfo& column = members.Columns[static_cast<size_t>(j)];
    // A field without a name could never be named again (and a blank one reads as empty).
    if (TrimView(column.Name).empty()) throw Exception(Msg(SEmptyFieldName, {j + 1, FileName}));
    addField(j, column);
  }

  // Visual FoxPro keeps the null and length bits in one more, hidden field.
  if (Format == dfVisualFoxPro && GetNullFlagsBitCount() > 0) {
    TColumnInfo nullFlags;
    nullFlags.Name.clear();
    nullFlags.DataType = "NULLFLAGS";
    nullFlags.AutoIncrement = 0;
    nullFlags.Length = 0;
    nullFlags.Scale = 0;
    Descriptors.resize(Descriptors.size() + static_cast<size_t>(DescriptorSize), 0);
    FieldOffsets.push_back(0);
    FieldSizes.push_back(0);
    NumericAlignments.push_back(naRight);
    LogicalFormats.push_back(lfUnknown);
    KeyFields.push_back(false);
    WideCharLengths.push_back(false);
    ++FieldCount;
    addField(FieldCount - 1, nullFlags);
    NullFlagsFieldIndex = FieldCount - 1;
  }

  // The descriptor area: descriptors, terminator, and for FoxPro the 256-byte backlink.
  TBytes area(Descriptors);
  area.push_back(DBFDescriptorTerminator);
  if (Format == dfFoxPro2 || Format == dfVisualFoxPro || Format == dfCodebase) {
    area.resize(area.size() + 256, 0);
    if (area.size() % 8 != 0) area.resize((area.size() / 8 + 1) * 8 + 1, 0);
  }
  const int64_t headerSize = HeaderLength + static_cast<int64_t>(area.size());
  if (headerSize > 0xFFFF) throw Exception(Msg(SInvalidHeaderSize, {headerSize, FileName}));
  StoreLE16(Header.data() + 8, static_cast<uint16_t>(headerSize));
  StoreLE16(Header.data() + 10, static_cast<uint16_t>(recordSize));
  SetRecordCount(0);
  SetHasMemo(HasMemo);
  DataOffset = HeaderLength + static_cast<int64_t>(Descriptors.size()) + 1;

  if (HasMemo) {
    TDBFMemoSettings settings;
    settings.TextEncoding = Encoding;
    settings.OpenMode = GetFileMode(false);
    settings.IgnoreDataErrors = IgnoreDataErrors;
    MemoFile = TDBFMemoFile::Create(GetMemoFileClass(), settings,
                                    CompanionFileName(FileName, GetMemoFileExt()), true);
  }
  if (indexAvailable && (Header[28] & 0x01) != 0) {
    IndexFile = GetIndexFileClass()(*this, CompanionFileName(FileName, GetIndexFileExt()), true);
    NativeIndexKind = GetIndexFileExt() == ".CDX" ? 2 : 1;
  }

  // The table file replaces an existing one in one step, then stays open read-write.
  TBytes image(Header.begin(), Header.begin() + HeaderLength);
  image.insert(image.end(), area.begin(), area.end());
  image.push_back(DBFEndOfData);
  WriteFileAtomically(FileName, image);
  Stream = std::make_unique<TFileStream>(FileName, fmOpenReadWrite | fmShareExclusive);
  Stream->Seek(0, soEnd);
  OpenReadOnly = false;
  OpenFlag = false;
  RecordBuffer.assign(static_cast<size_t>(recordSize), ' ');
  RecIndex = -1;
}

void TDBFDBase::AppendRecordSet(TDBFRecordSource& source) {
  const int count = source.GetFieldCount();
  TVirtualValues values(static_cast<size_t>(std::max(count, 0)));
  RecordBuffer.assign(static_cast<size_t>(GetRecordSize()), ' ');
  source.SetToBegin();
  while (source.FetchNext()) {
    for (int b = 0; b < count; ++b) {
      TVirtualValue& v = values[static_cast<size_t>(b)];
      v = TVirtualValue();
      source.GetFieldValue(b, v.Value);
      if (v.Value.IsEmpty()) v.Value = Variant::Null();
      v.ValueType = GetValueKind(v.Value);
      if (v.ValueType == vtNull && !v.Value.IsNull()) {
        // A type the cell kinds do not name (a BCD number, say) goes in as its text, which the
        // field writers convert or refuse; it never becomes a null. VarToStr raises for a
        // value that has no text.
        v.Value = Variant(VarToStr(v.Value));
        v.ValueType = vtText;
      }
    }
    AppendRecord(values);
  }
}

void TDBFDBase::DropMemoFile() {
  const bool writable = Stream && !(OpenReadOnly && ConnectMode != cmExclusive);
  if (Stream) {
    SetHasMemo(false);
    Header[0] = static_cast<uint8_t>(Header[0] & 0x7F);
    if (Format == dfVisualFoxPro) Header[28] = static_cast<uint8_t>(Header[28] & ~0x02);
    if (writable) WriteHeader();
  }
  HasMemo = false;
  MemoFile.reset();
  DeleteFileIfExists(CompanionFileName(FileName, GetMemoFileExt()));
}

void TDBFDBase::DropIndexFile() {
  const bool writable = Stream && !(OpenReadOnly && ConnectMode != cmExclusive);
  if (Stream) {
    Header[28] = static_cast<uint8_t>(Header[28] & ~0x01);
    if (writable) WriteHeader();
  }
  IndexFile.reset();
  const std::string ext = GetIndexFileExt();
  if (!ext.empty()) DeleteFileIfExists(CompanionFileName(FileName, ext));
}

// ---------------------------------------------------------------------------------------------
// Key expressions

void TDBFDBase::MarkKeyFields(const std::vector<std::string>& expressions) {
  KeyFields.resize(FieldCount, false);
  for (const std::string& expression : expressions) {
    std::string_view text = TrimView(expression);
    // The first field of the name, the one the expression reads (names may repeat).
    for (int i = 0; i < FieldCount; ++i)
      if (EqualsIgnoringAsciiCase(GetFieldName(i), text)) {
        KeyFields[i] = true;
        break;
      }
  }
}

std::unique_ptr<TDBFExpression> TDBFDBase::ParseKeyExpression(const std::string& text) {
  std::unique_ptr<TDBFExpression> tree = TDBFExpressionParserExt::Parse(text);
  if (tree)
    TDBFExpressionParserExt::ResolveFields(
        *tree, [this](std::string_view name) { return IndexOfField(name); }, Alias);
  return tree;
}

Variant TDBFDBase::CalculateKey(TDBFExpression& tree, const TVirtualValue* value, int field) {
  TRAVO_ASSERT(Calculator != nullptr);
  TDBFExpression& root =
      Calculator->Calculate(this, tree, value, field,
                            [this](Variant& r, const TVirtualValue* v, int32_t i,
                                   std::string_view n) { GetKeyFieldValue(r, v, i, n); });
  return root.Result;
}

Variant TDBFDBase::CalculateIndexKey(TDBFExpression& tree, const TVirtualValue* value,
                                     int field) {
  TRAVO_ASSERT(Calculator != nullptr);
  TDBFExpression& root =
      Calculator->Calculate(this, tree, value, field,
                            [this](Variant& r, const TVirtualValue* v, int32_t i,
                                   std::string_view n) { GetIndexFieldValue(r, v, i, n); });
  return root.Result;
}

void TDBFDBase::GetIndexFieldValue(Variant& value, const TVirtualValue* keyedValue, int keyField,
                                   std::string_view fieldName) {
  const int i = IndexOfField(fieldName);
  if (i < 0) throw Exception(Msg(SFieldNotFound, {fieldName}));
  ReadKeyFieldValue(value, i, i == keyField ? keyedValue : nullptr);
}

void TDBFDBase::ReadKeyFieldValue(Variant& value, int field, const TVirtualValue* keyed) {
  const char letter = GetFieldType(field);
  const uint8_t flags = GetFieldFlags(field);
  // Field flags are Visual FoxPro's: 0x02 a field with a null flag of its own, 0x04 a binary C
  // field (bytes, not text). Only a set null flag makes a NULL; in every other format a blank
  // field is a value.
  const bool nullable = (flags & 0x02) != 0;
  const bool text = letter == 'C' && (flags & 0x04) == 0;
  if (keyed != nullptr) {
    if (keyed->ValueType == vtNull && nullable) {
      value = Variant::Null();
    } else if (text) {
      value = KeyedFieldText(field, *keyed);
    } else if (keyed->ValueType == vtNull) {
      BlankKeyFieldValue(value, letter);
    } else {
      value = ValueVariant(*keyed);
      MemoToExpressionValue(value, letter != 'M', false);
    }
    return;
  }
  if (nullable && IsFieldNull(field)) {
    value = Variant::Null();
  } else if (text) {
    value = Variant(GetFieldTextPadded(field));
  } else if (IsFieldNull(field)) {
    BlankKeyFieldValue(value, letter);
  } else {
    ReadFieldValue(value, field);
    MemoToExpressionValue(value, letter != 'M', true);
  }
}

void TDBFDBase::BlankKeyFieldValue(Variant& value, char letter) {
  switch (letter) {
    case 'F':
    case 'N':
      value = Variant(0.0);
      return;
    case 'M':
      value = Variant(std::string());
      return;
    default:
      // A blank date or logical: the functions over it give the blank forms (DTOS eight
      // blanks), as xBase programs do.
      value = Variant::Null();
      return;
  }
}

Variant TDBFDBase::KeyedFieldText(int field, const TVirtualValue& value) {
  const size_t size = static_cast<size_t>(FieldSizes[field]);
  if (value.ValueType == vtNull) return Variant(std::string(size, ' '));
  // A number or bytes stand for themselves: a C field stores text only.
  if (!IsTextKind(value.ValueType)) return ValueVariant(value);
  bool isText = false;
  TBytes bytes = ValueToFieldBytes(field, value, false, isText);
  if (bytes.size() > size) bytes.resize(DBFCutLength(bytes, size, Encoding));
  bytes.resize(size, ' ');
  return Variant(DecodeText(Encoding, bytes));
}

// ---------------------------------------------------------------------------------------------
// Clipper, dBase IV and dBase V

std::unique_ptr<TDBFDBase> TDBFClipper::Create(const std::string& folder,
                                               const std::string& tableName,
                                               TDBFFormat headerFormat) {
  return std::make_unique<TDBFClipper>(folder, tableName, headerFormat);
}

TDBFClipper::TDBFClipper(const std::string& folder, const std::string& tableName,
                         TDBFFormat headerFormat)
    : TDBFDBase(folder, tableName, headerFormat) {
  Format = dfClipper;
}

TDBFMemoFormat TDBFClipper::GetMemoFileClass() {
  return mfClipper;
}

std::unique_ptr<TDBFDBase> TDBFDBaseIV::Create(const std::string& folder,
                                               const std::string& tableName,
                                               TDBFFormat headerFormat) {
  return std::make_unique<TDBFDBaseIV>(folder, tableName, headerFormat);
}

TDBFDBaseIV::TDBFDBaseIV(const std::string& folder, const std::string& tableName,
                         TDBFFormat headerFormat)
    : TDBFDBase(folder, tableName, headerFormat) {
  Format = dfdBaseIV;
}

void TDBFDBaseIV::SetHasMemo(bool flag) {
  if (flag) {
    Header[0] = static_cast<uint8_t>(Header[0] | 0x88);
    return;
  }
  // 0x0B (version 3 with the dBase IV/V mark) keeps its mark: clearing it would turn the table
  // into a dBase III one for every reader.
  uint8_t b = static_cast<uint8_t>(Header[0] & 0x7F);
  if ((b & 0x07) != 0x03) b = static_cast<uint8_t>(b & 0x77);
  Header[0] = b;
}

void TDBFDBaseIV::OpenIndex() {
  if ((Header[28] & 0x01) == 0) return;
  NativeIndexKind = 1;
  TDBFIndexFileClass cls = GetIndexFileClass();
  if (cls == nullptr) {
    // Without the MDX layer a table is read without its index; writing it would leave the
    // index stale.
    if (!(OpenReadOnly && ConnectMode != cmExclusive))
      throw Exception(Msg(SIndexNotWritable, {FileName}));
    return;
  }
  // A table whose index file is gone still reads; writing it would leave the index stale.
  const std::string name = CompanionFileName(FileName, GetIndexFileExt());
  if (!FileExists(name)) {
    if (OpenReadOnly && ConnectMode != cmExclusive) return;
    throw Exception(Msg(SIndexFileMissing, {name, FileName}));
  }
  // The index class opens the file, reads its tags and reports their key expressions through
  // MarkKeyFields.
  IndexFile = cls(*this, name, false);
}

TDBFMemoFormat TDBFDBaseIV::GetMemoFileClass() {
  return mfdBaseIV;
}
TDBFIndexFileClass TDBFDBaseIV::GetIndexFileClass() {
  return &TMDXFile::CreateIndex;
}
std::string TDBFDBaseIV::GetIndexFileExt() {
  return ".MDX";
}

bool TDBFDBaseIV::CanFieldReadNull(int field) {
  CheckField(field);
  return FieldSizes[field] == 0 || GetFieldType(field) != 'O';
}

bool TDBFDBaseIV::IsFieldNull(int field) {
  CheckField(field);
  if (FieldSizes[field] == 0) return true;
  if (GetFieldType(field) == 'O') return false;
  return TDBFDBase::IsFieldNull(field);
}

void TDBFDBaseIV::ReadSortableDouble(Variant& value, int field) {
  if (FieldSizes[field] < 8) RaiseInvalidData(field);
  value = Variant(DecodeSortableDouble(FieldData(field)));
}

void TDBFDBaseIV::WriteSortableDouble(int field, const TVirtualValue& value) {
  uint8_t* p = FieldData(field);
  std::memset(p, 0, static_cast<size_t>(FieldSizes[field]));
  if (FieldSizes[field] < 8) RaiseInvalidData(field);
  if (!HasValue(value)) return;
  const Variant v = ValueVariant(value);
  double d = 0;
  switch (value.ValueType) {
    case vtInteger:
      d = v.VType() == varBoolean ? (v.RawBoolean() ? 1.0 : 0.0) : static_cast<double>(v.AsInt64());
      break;
    case vtFloat:
      if (v.VType() == varDate) RaiseDataTypeMismatch(field);
      d = v.AsDouble();
      break;
    case vtText:
    case vtAnsiText:
    case vtWideText: {
      std::string text = ValueText(value);
      std::string_view t = TrimView(text);
      if (t.empty()) return;
      if (!ParseDouble(t, d)) throw EConvertError(Msg(SInvalidNumber, {text, GetFieldName(field)}));
      break;
    }
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
  EncodeSortableDouble(d, p);
}

void TDBFDBaseIV::ReadFieldValue(Variant& value, int field) {
  if (ReadWithoutRoom(value, field)) return;
  if (GetFieldType(field) == 'O') {
    value.Clear();
    ReadSortableDouble(value, field);
    return;
  }
  TDBFDBase::ReadFieldValue(value, field);
}

void TDBFDBaseIV::WriteFieldValue(int field, TVirtualValue& value, bool appending) {
  if (WithoutRoom(field, value)) return;  // NULL: nothing to write
  if (GetFieldType(field) == 'O') {
    WriteSortableDouble(field, value);
    return;
  }
  TDBFDBase::WriteFieldValue(field, value, appending);
}

std::unique_ptr<TDBFDBase> TDBFDBaseV::Create(const std::string& folder,
                                              const std::string& tableName,
                                              TDBFFormat headerFormat) {
  return std::make_unique<TDBFDBaseV>(folder, tableName, headerFormat);
}

TDBFDBaseV::TDBFDBaseV(const std::string& folder, const std::string& tableName,
                       TDBFFormat headerFormat)
    : TDBFDBaseIV(folder, tableName, headerFormat) {
  Format = dfdBaseV;
}

bool TDBFDBaseV::IsTypeAllowed(char letter) {
  return DBFIsTypeAllowed(dfdBaseV, letter);
}
bool TDBFDBaseV::IsIndexableType(char letter) {
  return DBFIsIndexableType(dfdBaseV, letter);
}

// ---------------------------------------------------------------------------------------------
// dBase VII

std::unique_ptr<TDBFDBase> TDBFDBaseVII::Create(const std::string& folder,
                                                const std::string& tableName,
                                                TDBFFormat headerFormat) {
  return std::make_unique<TDBFDBaseVII>(folder, tableName, headerFormat);
}

TDBFDBaseVII::TDBFDBaseVII(const std::string& folder, const std::string& tableName,
                           TDBFFormat headerFormat)
    : TDBFDBaseIV(folder, tableName, headerFormat) {
  Format = dfdBaseVII;
  if (HeaderFormat == dfdBaseVII) {
    HeaderLength = 68;
    DescriptorSize = 48;
  }
}

bool TDBFDBaseVII::IsTypeAllowed(char letter) {
  return DBFIsTypeAllowed(dfdBaseVII, letter);
}

bool TDBFDBaseVII::IsNullableType(char letter, uint8_t flags) {
  if (letter == '+') return false;
  return TDBFDBaseIV::IsNullableType(letter, flags);
}

bool TDBFDBaseVII::IsIndexableType(char letter) {
  return DBFIsIndexableType(dfdBaseVII, letter);
}

bool TDBFDBaseVII::IsAutoIncrementField(int field) {
  return GetFieldType(field) == '+';
}

bool TDBFDBaseVII::IsMemoType(char letter) {
  return DBFIsMemoType(dfdBaseVII, letter);
}

void TDBFDBaseVII::FillFieldDescriptor(uint8_t* descriptor, TColumnInfo& column,
                                       int32_t& recordSize) {
  if (!IsLevel7Layout()) {
    TDBFDBaseIV::FillFieldDescriptor(descriptor, column, recordSize);
    // Only the 48-byte descriptors keep an autoincrement counter: such a column could never
    // be numbered.
    if (descriptor[11] == '+')
      throw Exception(Msg(SNewTypeNotAllowed, {"+", column.Name, GetEnumName(Format), FileName}));
    return;
  }
  // Names are read back as at most 31 bytes: that is what is written.
  std::string name = EncodeFieldName(column.Name, 31);
  std::memcpy(descriptor, name.data(), name.size());
  const char letter = ColumnTypeLetter(descriptor, column);
  descriptor[32] = static_cast<uint8_t>(letter);
  int32_t length = 0;
  if (IsMemoType(letter)) {
    length = 10;  // the width of a memo reference, whatever the column declares
  } else if (column.Length > 0 && letter != 'O') {
    if (column.Length > 255)
      throw Exception(
          Msg(SWrongSize, {column.Name, std::string(1, letter), column.Length, FileName}));
    length = column.Length;
  } else {
    length = DBFDefaultLengthOf(letter);
    if (length <= 0) throw Exception(Msg(SUnknownFieldLength7, {column.Name, column.DataType}));
  }
  descriptor[33] = static_cast<uint8_t>(length);
  recordSize += length;
  int32_t scale = (column.Scale >= 0 && letter != 'O') ? column.Scale : 0;
  if (scale > 255)
    throw Exception(Msg(SWrongSize, {column.Name, std::string(1, letter), scale, FileName}));
  CheckNewDecimals(column, letter, length, scale);
  descriptor[34] = static_cast<uint8_t>(scale);
  StoreLE32(descriptor + 42, column.AutoIncrement != 0 ? 1u : 0u);
}

void TDBFDBaseVII::SetIndexFlag(uint8_t* descriptor, uint8_t constraintKind) {
  if (!IsLevel7Layout()) {
    TDBFDBaseIV::SetIndexFlag(descriptor, constraintKind);
    return;
  }
  descriptor[37] = constraintKind == ctPrimaryKey ? 1 : 0;
}

void TDBFDBaseVII::Open() {
  TDBFDBaseIV::Open();
  PropertiesOffset = 0;
  Properties.clear();
  if (HeaderFormat != dfdBaseVII || !IsLevel7Layout()) return;
  // The properties are read now, so that the columns can be described before any OpenFile.
  Stream = OpenTableStream(GetFileMode(true));
  struct CloseGuard {
    std::unique_ptr<TStream>& s;
    ~CloseGuard() { s.reset(); }
  } guard{Stream};
  ReadProperties();
}

bool TDBFDBaseVII::OpenFile(bool readOnly, bool flag) {
  const bool wasOpen = Stream != nullptr;
  bool result = TDBFDBaseIV::OpenFile(readOnly, flag);
  // A newly opened stream may show properties another writer changed since Open.
  if (!wasOpen && Stream != nullptr) ReadProperties();
  return result;
}

void TDBFDBaseVII::ReadProperties() {
  PropertiesOffset = 0;
  Properties.clear();
  if (HeaderFormat != dfdBaseVII || !IsLevel7Layout() || !Stream) return;
  const int64_t start = DataOffset;
  const int64_t headerSize = GetHeaderSize();
  if (start + 16 >= headerSize) return;
  uint8_t head[16];
  if (Stream->Seek(start, soBeginning) != start) throw Exception(SSeekError);
  int64_t n = Stream->Read(head, sizeof head);
  if (n < static_cast<int64_t>(sizeof head)) throw Exception(Msg(SErrorReaded, {n}));
  PropertiesOffset = start;
  const int64_t fileSize = Stream->Size();
  const uint16_t count = LoadLE16(head);
  const int64_t first = start + LoadLE16(head + 2);
  auto damaged = [&](int number) {
    if (IgnoreMetadataErrors) return;
    throw Exception(Msg(SInvalidFieldProperty, {number, FileName}));
  };
  for (int i = 0; i < count; ++i) {
    const int64_t at = first + static_cast<int64_t>(i) * 15;
    if (at + 15 > fileSize) {
      damaged(i + 1);
      break;
    }
    uint8_t r[15];
    if (Stream->Seek(at, soBeginning) != at) throw Exception(SSeekError);
    n = Stream->Read(r, sizeof r);
    if (n < static_cast<int64_t>(sizeof r)) throw Exception(Msg(SErrorReaded, {n}));
    TDBFDBase7StandardDescriptor prop;
    prop.FieldNumber = LoadLE16(r + 2);
    prop.Kind = r[4];
    prop.DataType = r[5];
    prop.Standard = r[6];
    prop.DataOffset = LoadLE16(r + 11);
    prop.DataLength = LoadLE16(r + 13);
    const int64_t dataAt = start + prop.DataOffset;
    if (prop.Standard != 2 || prop.DataLength == 0 || dataAt + prop.DataLength > fileSize) {
      damaged(i + 1);
      continue;
    }
    prop.Data.assign(prop.DataLength, 0);
    if (Stream->Seek(dataAt, soBeginning) != dataAt) throw Exception(SSeekError);
    n = Stream->Read(prop.Data.data(), prop.DataLength);
    if (n < prop.DataLength) throw Exception(Msg(SErrorReaded, {n}));
    Properties.push_back(std::move(prop));
  }
}

Variant TDBFDBaseVII::ReadPropertyValue(const TDBFDBase7StandardDescriptor& prop) {
  const char letter =
      prop.DataType < DBFPropertyTypeLetters.size() ? DBFPropertyTypeLetters[prop.DataType] : '\0';
  const TBytes& data = prop.Data;
  std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
  auto needSize = [&](size_t size) {
    if (data.size() != size)
      throw Exception(Msg(SInvalidFieldProperty, {prop.FieldNumber, FileName}));
  };
  switch (letter) {
    case 'C': {
      size_t e = data.size();
      while (e > 0 && IsTrimByte(data[e - 1])) --e;
      return Variant(DecodeText(Encoding, std::span<const uint8_t>(data.data(), e)));
    }
    case 'N':
    case 'F': {
      std::string_view t = TrimView(raw);
      if (t.empty()) return Variant::Null();
      // Digits as a rule, but the bytes come from the file: they leave as UTF-8 whatever they are.
      return Variant(DecodeText(Encoding, std::span<const uint8_t>(
                                              reinterpret_cast<const uint8_t*>(t.data()), t.size())));
    }
    case 'D': {
      needSize(8);
      std::string_view t = TrimView(raw);
      if (t.empty()) return Variant::Null();
      int64_t y = 0, m = 0, d = 0;
      TDateTime date = 0;
      if (t.size() != 8 || !ParseInt64(t.substr(0, 4), y) || !ParseInt64(t.substr(4, 2), m) ||
          !ParseInt64(t.substr(6, 2), d) ||
          !TryEncodeDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), date))
        throw Exception(Msg(SInvalidFieldProperty, {prop.FieldNumber, FileName}));
      return Variant::FromDate(date);
    }
    case 'I':
      needSize(4);
      return Variant(DecodeSortableInt32(data.data()));
    case '+':
      needSize(4);
      return Variant(static_cast<int64_t>(LoadBE32(data.data()) & 0x7FFFFFFFu));
    case '@':
      needSize(8);
      return Variant::FromDate(DecodeSortableTimeStamp(data.data()));
    case 'O':
      needSize(8);
      return Variant(DecodeSortableDouble(data.data()));
    case 'L':
      if (!data.empty() && data[0] == 'T') return Variant(true);
      if (!data.empty() && data[0] == 'F') return Variant(false);
      return Variant::Null();
    case 'B':
    case 'G':
    case 'M':
    case 'W':
      throw Exception(Msg(SPropsNotSupported, {FileName}));
    default:
      throw Exception(Msg(SUnknownType, {std::string(1, letter == 0 ? '?' : letter)}));
  }
}

void TDBFDBaseVII::GetFieldDesc(int field, int32_t& counter, TVirtualFieldDesc& desc) {
  TDBFDBaseIV::GetFieldDesc(field, counter, desc);
  for (const TDBFDBase7StandardDescriptor& prop : Properties) {
    if (prop.FieldNumber != field + 1) continue;
    switch (prop.Kind) {
      case 1:
        desc.Required = !CanFieldReadNull(field);
        break;
      case 4:
        desc.DefaultValue = ReadPropertyValue(prop);
        break;
      case 2:
      case 3:
      case 6:
        break;
      default:
        if (!IgnoreMetadataErrors) throw Exception(Msg(SUnknownPropType, {prop.Kind}));
        break;
    }
  }
}

char TDBFDBaseVII::GetFieldType(int field) {
  if (!IsLevel7Layout()) return TDBFDBaseIV::GetFieldType(field);
  return static_cast<char>(ReadFieldDescriptor(field)[32]);
}

int32_t TDBFDBaseVII::GetFieldSize(int field) {
  if (!IsLevel7Layout()) return TDBFDBaseIV::GetFieldSize(field);
  return ReadFieldDescriptor(field)[33];
}

uint8_t TDBFDBaseVII::GetFieldDecimals(int field) {
  if (!IsLevel7Layout()) return TDBFDBaseIV::GetFieldDecimals(field);
  return ReadFieldDescriptor(field)[34];
}

std::string TDBFDBaseVII::GetFieldName(int field) {
  if (!IsLevel7Layout()) return TDBFDBaseIV::GetFieldName(field);
  return DecodeFieldName(ReadName31(ReadFieldDescriptor(field).first(32)));
}

bool TDBFDBaseVII::CanFieldReadNull(int field) {
  CheckField(field);
  if (FieldSizes[field] == 0) return true;
  switch (GetFieldType(field)) {
    case '+':
    case 'I':
    case 'O':
      return false;
    default:
      return TDBFDBaseIV::CanFieldReadNull(field);
  }
}

bool TDBFDBaseVII::IsFieldNull(int field) {
  CheckField(field);
  if (FieldSizes[field] == 0) return true;
  switch (GetFieldType(field)) {
    case '+':
    case 'I':
    case 'O':
      return false;
    case '@':
      return FieldSizes[field] < 8 || IsFieldFilledWith(field, 0, true);
    default:
      return TDBFDBaseIV::IsFieldNull(field);
  }
}

void TDBFDBaseVII::ReadFieldValue(Variant& value, int field) {
  value.Clear();
  if (ReadWithoutRoom(value, field)) return;
  const uint8_t* p = FieldData(field);
  switch (GetFieldType(field)) {
    case 'I':
      if (FieldSizes[field] < 4) RaiseInvalidData(field);
      value = Variant(DecodeSortableInt32(p));
      return;
    case '+':
      if (FieldSizes[field] < 4) RaiseInvalidData(field);
      value = Variant(static_cast<int64_t>(LoadBE32(p) & 0x7FFFFFFFu));
      return;
    case '@':
      // Eight zero bytes are the empty timestamp: no value, as IsFieldNull says.
      if (IsFieldNull(field)) {
        value = Variant::Null();
        return;
      }
      try {
        value = Variant::FromDate(DecodeSortableTimeStamp(p));
      } catch (const EConvertError&) {
        if (IgnoreDataErrors) {
          value = Variant::Null();
          return;
        }
        RaiseInvalidData(field);
      }
      return;
    default:
      TDBFDBaseIV::ReadFieldValue(value, field);
      return;
  }
}

TDateTime TDBFDBaseVII::ValueToTimeStamp(int field, const TVirtualValue& value) {
  const Variant v = ValueVariant(value);
  switch (value.ValueType) {
    case vtFloat:
      if (v.VType() != varDate) RaiseDataTypeMismatch(field);
      return v.AsDouble();
    case vtText:
    case vtAnsiText:
    case vtWideText: {
      const std::string text = ValueText(value);
      std::string s(TrimView(text));
      if (s.empty()) return 0;
      // ISO 8601 joins date and time with 'T'.
      if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
      TDateTime dt = 0;
      if (TryStrToDateTime(s, dt, FormatSettings)) return dt;
      throw EConvertError(Msg(SInvalidDate, {text, GetFieldName(field)}));
    }
    default:
      throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
  }
}

void TDBFDBaseVII::WriteFieldValue(int field, TVirtualValue& value, bool appending) {
  if (WithoutRoom(field, value)) return;  // NULL: nothing to write
  uint8_t* p = FieldData(field);
  const int32_t size = FieldSizes[field];
  switch (GetFieldType(field)) {
    case 'I': {
      if (size < 4) RaiseInvalidData(field);
      std::memset(p, 0, static_cast<size_t>(size));
      if (!HasValue(value)) return;
      const Variant v = ValueVariant(value);
      int64_t n = 0;
      bool ok = true;
      switch (value.ValueType) {
        case vtInteger:
          n = v.VType() == varBoolean ? (v.RawBoolean() ? 1 : 0) : v.AsInt64();
          break;
        case vtFloat: {
          if (v.VType() == varDate) RaiseDataTypeMismatch(field);
          const double d = v.AsDouble();
          ok = std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 4294967296.0;
          if (ok) n = static_cast<int64_t>(d);
          break;
        }
        case vtText:
        case vtAnsiText:
        case vtWideText: {
          std::string_view t = TrimView(ValueText(value));
          if (t.empty()) return;
          ok = ParseWholeNumber(t, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max(), n);
          break;
        }
        default:
          throw Exception(Msg(SDataTypeMismatch, {GetFieldName(field)}));
      }
      if (!ok || n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        throw EConvertError(Msg(SInvalidInteger, {VarToStr(v), GetFieldName(field)}));
      EncodeSortableInt32(static_cast<int32_t>(n), p);
      return;
    }
    case '+': {
      if (!appending) return;  // an update keeps the number given
      if (!IsLevel7Layout() || size < 4) RaiseInvalidData(field);
      uint8_t* d = &Descriptors[static_cast<size_t>(field) * DescriptorSize];
      // Another table object may have numbered records since the descriptors were read: the
      // counter on disk is the one to continue, and the one a failed append puts back.
      // (A held statement that already appended holds the file: its counter is the one.)
      if (Stream && !(HoldsFileAlone() && HeaderPending)) {
        const int64_t at = HeaderLength + static_cast<int64_t>(field) * DescriptorSize + 42;
        uint8_t disk[4];
        if (Stream->Seek(at, soBeginning) == at && Stream->Read(disk, sizeof disk) == 4) {
          std::memcpy(d + 42, disk, sizeof disk);
          const size_t saved = static_cast<size_t>(field) * DescriptorSize + 42;
          if (AppendDescriptors.size() == Descriptors.size())
            std::memcpy(&AppendDescriptors[saved], disk, sizeof disk);
        }
      }
      const uint32_t next = LoadLE32(d + 42);
      if (next > 0x7FFFFFFFu) throw Exception(Msg(SAutoincExhausted, {GetFieldName(field)}));
      StoreLE32(d + 42, next + 1);
      if (HoldsFileAlone())
        DescriptorsPending = true;  // written with the header at the statement's end
      else
        WriteDescriptor(field);
      std::memset(p, 0, static_cast<size_t>(size));
      StoreBE32(p, next | 0x80000000u);
      value.Value = Variant(static_cast<int64_t>(next));
      value.ValueType = vtInteger;
      value.Int64Value = next;
      return;
    }
    case '@': {
      if (size < 8) RaiseInvalidData(field);
      std::memset(p, 0, static_cast<size_t>(size));
      if (!HasValue(value)) return;
      // Blank text is no value: the eight zero bytes that read back as NULL.
      const bool text = value.ValueType == vtText || value.ValueType == vtAnsiText ||
                        value.ValueType == vtWideText;
      if (text && TrimView(ValueText(value)).empty()) return;
      EncodeSortableTimeStamp(ValueToTimeStamp(field, value), p);
      return;
    }
    default:
      TDBFDBaseIV::WriteFieldValue(field, value, appending);
      return;
  }
}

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

// ---------------------------------------------------------------------------------------------
// Maintenance: PACK, ZAP, REINDEX, CREATE INDEX, DROP INDEX and column changes
//
// Nothing is changed in place. The new table file, and the new memo and index files it needs,
// are written in a work folder of the operation's own beside the table,
// ".<table>.~<pid>-<start>-<n>" (the process's id and start time), locked while the process
// lives, under the names of the files they replace (some formats keep their own file name inside
// the file), and synced. A folder is never one of the folder's tables, whatever name a table is
// given. The new files are then put in place in steps that a kill at any moment leaves
// recoverable:
//   1. every file to be replaced or deleted gets a second name in the work folder (a hard link,
//      or a copy), for a failure in the process to give the old files back;
//   2. the plan (what goes where, and the header bytes written with it) is written to "~plan" in
//      the work folder, synced, under a temporary name renamed into place: from here on the
//      operation is done, whatever happens;
//   3. the new files are renamed over the old ones, the files that go are deleted, the header
//      bytes are written, and the table's folder is synced;
//   4. the plan is deleted, then the work folder.
// Opening the folder (RecoverMaintenance) finishes the work folders of processes that are gone
// (and that hold no lock on them): without a plan no file of the table was touched yet, and the
// work folder goes; with one, step 3 is done again (a new file still in the work folder is not
// in place yet; deleting a file gone and writing the same bytes again change nothing), then
// step 4, unless a file the plan names is one another program has put there since, when the
// folder is left as that program left it. A table is thus found as it was
// or as the operation left it, never with the memo or index file of the other. A failure in the
// process undoes step 3, each new file moved back into the work folder before its old file gets
// its name back, and only then deletes the plan; what cannot be undone is finished at the next
// opening instead.

// The folder sync, the hard links and the work folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "dbf/DBFIndexes.h"

namespace travo {

namespace {

constexpr const char* SCannotOpen = "Cannot open %s";
constexpr const char* SErrorRead = "error: read %d";
constexpr const char* SCannotRename = "Cannot rename file, error \"%s\"";
constexpr const char* SCannotCreateFile = "Cannot create file \"%s\". %s";
constexpr const char* SCannotFinish = "The interrupted rebuild in %s cannot be finished: %s";
constexpr const char* SCreateIndexNotSupported = "CREAETE INDEX is not supported";
constexpr const char* SColumnCount = "Error: Members.Columns length %d isntead of 1";
constexpr const char* SVfpMemoSize = "Memo field size in VFP must be 4";
constexpr const char* SHiPerSixMemoSize = "Memo field size in HiPerSix must be 10";
constexpr const char* SIndexSeveralExpressions =
    "An index over several expressions (%s) is not supported: create one index per field";
constexpr const char* STagUsesColumn =
    "The column %s is used by the index tag %s: drop the tag before changing the column's type";
constexpr const char* SIndexNotOpen =
    "The index file of %s is not open: a new index would replace its tags";
constexpr const char* SPendingChanges = "%s cannot run inside a transaction on %s";
constexpr const char* SContainerColumns =
    "The columns of %s cannot be changed: its database container names its fields";

void (*MaintenanceFaultHook)(const char*) = nullptr;

// The seam of the kill tests: TRAVO_MAINTENANCE_KILL_AT=<step>[:<n>] kills the process at the
// n-th time (the first by default) the named step is reached.
void KillPoint(const char* step) {
  static const char* const wanted = std::getenv("TRAVO_MAINTENANCE_KILL_AT");
  if (wanted == nullptr) return;
  static std::atomic<int> reached{0};
  const std::string_view text(wanted);
  const size_t colon = text.find(':');
  if (text.substr(0, colon) != step) return;
  int nth = 1;
  if (colon != std::string_view::npos)
    std::from_chars(text.data() + colon + 1, text.data() + text.size(), nth);
  if (reached.fetch_add(1) + 1 == nth) ::kill(::getpid(), SIGKILL);
}

void MaintenanceStep(const char* step) {
  KillPoint(step);
  if (MaintenanceFaultHook != nullptr) MaintenanceFaultHook(step);
}

std::atomic<uint32_t> maintenanceCounter{0};

void SyncFolderOf(const std::string& fileName) {
  const std::string folder = ExtractFileDir(fileName);
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the renames already happened; this only makes them durable sooner
  ::close(fd);
}

// A new file holding a copy of another, synced. The copy is written a small page at a time:
// the system caches what a write brings in pages as large as the write, and the copies made
// here (indexes, memos, tables) are later changed in small pieces, each of which costs several
// times as much in a large cached page.
void CopyFileContents(const std::string& source, const std::string& target) {
  TFileStream in(source, fmOpenRead | fmShareDenyNone);
  TFileStream out(target, fmCreate | fmExclusive | fmShareExclusive);
  constexpr int64_t kRead = int64_t{256} << 10, kWrite = 4096;
  const int64_t size = in.Size();
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(std::max<int64_t>(size, 1), kRead)));
  for (int64_t done = 0; done < size;) {
    const int64_t n = std::min(size - done, kRead);
    in.ReadBuffer(buffer.data(), n);
    for (int64_t at = 0; at < n; at += kWrite)
      out.WriteBuffer(buffer.data() + at, std::min(kWrite, n - at));
    done += n;
  }
  out.Flush();
}

// The first `size` bytes of a stream; fewer fail with "error: read %d".
TBytes ReadLeadingBytes(TStream& stream, int64_t size) {
  TBytes bytes(static_cast<size_t>(std::max<int64_t>(size, 0)));
  if (stream.Seek(0, soBeginning) != 0) throw Exception(SSeekError);
  const int64_t n = bytes.empty() ? 0 : stream.Read(bytes.data(), size);
  if (n != size) throw Exception(Msg(SErrorRead, {n}));
  return bytes;
}

void WriteChecked(TStream& stream, const uint8_t* data, int64_t size) {
  if (size <= 0) return;
  const int64_t n = stream.Write(data, size);
  if (n != size) throw Exception(Msg(SWritten, {n, size}));
}

// Every `from` in `text` written as `to`.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Work folders ---------------------------------------------------------------------------------

constexpr const char* kPlanFile = "~plan";
constexpr std::string_view kPlanMagic = "rebuild plan 1\n";

// When a process started (clock ticks since boot, from /proc), 0 when that cannot be read: with
// its id, it tells a process from a later one that was given the same id.
uint64_t ProcessStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view stat(text, static_cast<size_t>(n));
  // The fields after the command's name, which ends at the last ')': the start time is the
  // 20th of them (field 22 of the line).
  size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return 0;
  for (int field = 0; field < 20; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string_view::npos) return 0;
  }
  uint64_t start = 0;
  std::from_chars(stat.data() + at + 1, stat.data() + stat.size(), start);
  return start;
}

// The work folder of a maintenance operation on a table: ".<table>.~<pid>-<start>-<n>", the
// process's id and start time and a count. The table's name is there for people to read, cut
// short enough for any name to fit.
std::string WorkFolderName(const std::string& tableFileName, uint32_t n) {
  const pid_t pid = ::getpid();  // read each time: a forked child is another process
  const uint64_t started = ProcessStartTime(pid);
  std::string stem = ExtractFileNameWithoutExt(tableFileName);
  size_t cut = std::min<size_t>(stem.size(), 160);
  while (cut > 0 && cut < stem.size() && (static_cast<uint8_t>(stem[cut]) & 0xC0) == 0x80) --cut;
  stem.resize(cut);
  return ExtractFilePath(tableFileName) + "." + stem + ".~" +
         std::to_string(static_cast<long>(pid)) + "-" + std::to_string(started) + "-" +
         std::to_string(n);
}

// Whether a name is that of a work folder whose process is gone: its id free, or another
// process's. A process that may still be at work keeps its folder.
bool IsWorkFolderOfGoneProcess(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t mark = name.rfind(".~");
  if (mark == std::string_view::npos || mark == 0) return false;
  std::string_view tail = name.substr(mark + 2);
  uint64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? tail.find('-') : tail.size();
    if (end == 0 || end == std::string_view::npos || end > 20) return false;
    const auto [stop, ec] = std::from_chars(tail.data(), tail.data() + end, parts[i]);
    if (ec != std::errc() || stop != tail.data() + end) return false;
    tail.remove_prefix(i < 2 ? end + 1 : end);
  }
  if (parts[0] == 0 || parts[0] > static_cast<uint64_t>(std::numeric_limits<pid_t>::max()))
    return false;
  const pid_t pid = static_cast<pid_t>(parts[0]);
  // EPERM: a process of another user has the id.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const uint64_t started = ProcessStartTime(pid);
  return started != 0 && parts[1] != 0 && started != parts[1];
}

// A plain file name: nothing a plan names leaves the table's folder or the work folder.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// What step 3 does, as the plan file keeps it: the files by their names in the table's folder
// and in the work folder.
// Each file is named with the files (inodes) it may be: the one it was when the plan was made (0
// for none), the copy of it an undo puts back where the system makes no hard links, and the new
// file. When another program has put a file of its own in the place of one since, the folder is
// left as that program left it.
struct TRebuildPlan {
  struct Move {
    std::string Temp;    // in the work folder; empty: the target is deleted
    std::string Target;  // in the table's folder
    uint64_t Was = 0;
    uint64_t Kept = 0;
    uint64_t New = 0;
  };
  struct Patch {
    std::string Target;
    uint64_t Was = 0;
    int64_t Offset = 0;
    TBytes Bytes;
  };
  std::vector<Move> Moves;
  std::vector<Patch> Patches;

  // 'M' temp target was kept new | 'P' target was offset bytes, each field "<length>:<bytes>",
  // then 'E'.
  TBytes Encode() const {
    std::string text(kPlanMagic);
    auto field = [&](std::string_view value) {
      text += std::to_string(value.size());
      text += ':';
      text += value;
    };
    for (const Move& m : Moves) {
      text += 'M';
      field(m.Temp);
      field(m.Target);
      field(std::to_string(m.Was));
      field(std::to_string(m.Kept));
      field(std::to_string(m.New));
    }
    for (const Patch& p : Patches) {
      text += 'P';
      field(p.Target);
      field(std::to_string(p.Was));
      field(std::to_string(p.Offset));
      field(std::string_view(reinterpret_cast<const char*>(p.Bytes.data()), p.Bytes.size()));
    }
    text += 'E';
    return TBytes(text.begin(), text.end());
  }

  // False when the bytes are not a whole plan.
  bool Decode(const TBytes& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text.starts_with(kPlanMagic)) return false;
    size_t at = kPlanMagic.size();
    auto number = [](const std::string& digits, auto& value) {
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return ec == std::errc() && end == digits.data() + digits.size() && value >= 0;
    };
    auto field = [&](std::string& value) {
      const size_t colon = text.find(':', at);
      if (colon == std::string_view::npos) return false;
      size_t length = 0;
      const auto [end, ec] = std::from_chars(text.data() + at, text.data() + colon, length);
      if (ec != std::errc() || end != text.data() + colon || length > text.size() - colon - 1)
        return false;
      value.assign(text.substr(colon + 1, length));
      at = colon + 1 + length;
      return true;
    };
    while (at < text.size()) {
      const char kind = text[at++];
      if (kind == 'E') return at == text.size();
      if (kind == 'M') {
        Move m;
        std::string was, kept, made;
        if (!field(m.Temp) || !field(m.Target) || !field(was) || !field(kept) || !field(made) ||
            !number(was, m.Was) || !number(kept, m.Kept) || !number(made, m.New) ||
            !IsPlainFileName(m.Target) || !(m.Temp.empty() || IsPlainFileName(m.Temp)))
          return false;
        Moves.push_back(std::move(m));
      } else if (kind == 'P') {
        Patch p;
        std::string was, offset, data;
        if (!field(p.Target) || !field(was) || !field(offset) || !field(data) ||
            !number(was, p.Was) || !number(offset, p.Offset) || !IsPlainFileName(p.Target))
          return false;
        p.Bytes.assign(data.begin(), data.end());
        Patches.push_back(std::move(p));
      } else {
        return false;
      }
    }
    return false;
  }
};

// The inode of a file, 0 when there is none.
uint64_t FileIdentity(const std::string& fileName) {
  struct stat st {};
  return ::stat(fileName.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Writes the bytes of a patch into its file, through the stream given or one of its own.
void WritePatch(TStream* open, const std::string& fileName, int64_t offset, const TBytes& bytes) {
  std::unique_ptr<TFileStream> own;
  if (open == nullptr) {
    own = std::make_unique<TFileStream>(fileName, fmOpenReadWrite | fmShareDenyNone);
    open = own.get();
  }
  if (open->Seek(offset, soBeginning) != offset) throw Exception(SSeekError);
  WriteChecked(*open, bytes.data(), static_cast<int64_t>(bytes.size()));
  if (auto* file = dynamic_cast<TFileStream*>(open)) file->Flush();
}

void RemoveWorkFolder(const std::string& work) {
  std::error_code ec;
  std::filesystem::remove_all(work, ec);  // what stays is removed by the next opening
}

// Step 3 again, then step 4, for the work folder of a process that is gone.
void FinishWorkFolder(const std::string& work) {
  // One connection at a time finishes it; another at it already is left to it.
  struct Lock {
    int fd;
    ~Lock() {
      if (fd >= 0) ::close(fd);
    }
  } lock{::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return;
  const std::string folder = ExtractFilePath(work);
  const std::string planName = work + "/" + kPlanFile;
  if (FileExists(planName)) {
    auto fail = [&](const std::string& why) { throw Exception(Msg(SCannotFinish, {work, why})); };
    TRebuildPlan plan;
    TBytes bytes;
    {
      TFileStream in(planName, fmOpenRead | fmShareDenyNone);
      bytes = ReadLeadingBytes(in, in.Size());
    }
    if (!plan.Decode(bytes)) fail("its plan " + planName + " does not read");
    bool ours = true;
    for (const TRebuildPlan::Move& m : plan.Moves) {
      const uint64_t is = FileIdentity(folder + m.Target);
      ours = ours && (is == 0 || is == m.Was || is == m.Kept || is == m.New);
    }
    for (const TRebuildPlan::Patch& p : plan.Patches)
      ours = ours && FileIdentity(folder + p.Target) == p.Was;
    if (!ours) plan = TRebuildPlan();
    for (const TRebuildPlan::Move& m : plan.Moves) {
      const std::string target = folder + m.Target;
      if (m.Temp.empty()) {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT)
          fail(target + ": " + SysErrorMessage(errno));
        continue;
      }
      const std::string temp = work + "/" + m.Temp;
      if (FileExists(temp) && ::rename(temp.c_str(), target.c_str()) != 0)
        fail(target + ": " + SysErrorMessage(errno));
    }
    for (const TRebuildPlan::Patch& p : plan.Patches) {
      try {
        WritePatch(nullptr, folder + p.Target, p.Offset, p.Bytes);
      } catch (const Exception& e) {
        fail(e.Message);
      }
    }
    SyncFolderOf(work);
    if (::unlink(planName.c_str()) != 0 && errno != ENOENT)
      fail(planName + ": " + SysErrorMessage(errno));
  }
  RemoveWorkFolder(work);
}

// The work folder of one maintenance operation and the steps that put its files in place.
// The files in it share the table's stem, so that a table object opened on the new table finds
// the new memo and index files as its companions.
class TFileSwap {
 public:
  explicit TFileSwap(const std::string& tableFileName) {
    for (int attempt = 0;; ++attempt) {
      Work_ = WorkFolderName(tableFileName, maintenanceCounter.fetch_add(1));
      if (::mkdir(Work_.c_str(), 0777) == 0) break;
      // A name left by an earlier process of the same id: the next one is free.
      const int error = errno;
      if (error != EEXIST || attempt >= 100)
        throw EFCreateError(Msg(SCannotCreateFile, {Work_, SysErrorMessage(error)}));
    }
    // Held while the process lives: a connection whose system does not see this process (another
    // process id namespace) leaves the folder alone all the same.
    LockFd_ = ::open(Work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (LockFd_ >= 0) ::flock(LockFd_, LOCK_EX | LOCK_NB);
    std::string name = ExtractFileName(tableFileName);
    if (ExtractFileExt(name).empty()) name += ".dbf";
    TableName_ = Work_ + "/" + name;
  }
  ~TFileSwap() {
    // A plan left in place (an undo that failed) finishes the operation at the next opening.
    if (!Planned_) RemoveWorkFolder(Work_);
    if (LockFd_ >= 0) ::close(LockFd_);
  }
  TFileSwap(const TFileSwap&) = delete;
  TFileSwap& operator=(const TFileSwap&) = delete;

  // The new table file and its companions, in the work folder.
  const std::string& TableName() const { return TableName_; }
  std::string CompanionName(std::string_view extension) const {
    return CompanionFileName(TableName_, extension);
  }

  // At Commit `temp` (a file of the work folder) replaces `target` (which need not exist).
  void Replace(const std::string& temp, const std::string& target) {
    Entries_.push_back({temp, target, std::string()});
  }
  // At Commit `target` is deleted.
  void Remove(const std::string& target) { Entries_.push_back({std::string(), target, std::string()}); }
  // At Commit, once every file is in place, `bytes` are written at `offset` of `target` (through
  // `open`, the stream the table holds, when it is open).
  void Patch(const std::string& target, TStream* open, int64_t offset, TBytes bytes) {
    Patches_.push_back({target, open, offset, std::move(bytes), TBytes()});
  }

  // Puts every file in place, in order. A failure gives the files already replaced their old
  // contents back and raises "Cannot rename file, error "%s"" (or the delete message).
  void Commit() {
    for (size_t i = 0; i < Entries_.size(); ++i) {
      Entry& e = Entries_[i];
      if (!FileExists(e.Target)) continue;
      e.Backup = Work_ + "/~old" + std::to_string(i);
      if (::link(e.Target.c_str(), e.Backup.c_str()) != 0) {
        // A file system without hard links: a copy serves as well.
        const int error = errno;
        try {
          CopyFileContents(e.Target, e.Backup);
        } catch (const Exception&) {
          throw Exception(Msg(SCannotRename, {SysErrorMessage(error)}));
        }
      }
    }
    for (PatchEntry& p : Patches_) {
      std::unique_ptr<TFileStream> own;
      TStream* stream = p.Open;
      if (stream == nullptr) {
        own = std::make_unique<TFileStream>(p.Target, fmOpenRead | fmShareDenyNone);
        stream = own.get();
      }
      p.Old.resize(p.Bytes.size());
      if (stream->Seek(p.Offset, soBeginning) != p.Offset) throw Exception(SSeekError);
      const int64_t n = stream->Read(p.Old.data(), static_cast<int64_t>(p.Old.size()));
      if (n != static_cast<int64_t>(p.Old.size())) throw Exception(Msg(SErrorRead, {n}));
    }
    MaintenanceStep("backup");
    WritePlan();
    size_t placed = 0;   // the entries [0, placed) are in place
    size_t patched = 0;  // the patches [0, patched) are written
    try {
      MaintenanceStep("plan");
      for (; placed < Entries_.size(); ++placed) {
        if (placed > 0) MaintenanceStep("commit");
        const Entry& e = Entries_[placed];
        int error = 0;
        if (!e.Temp.empty()) {
          if (!ReplaceFile(e.Temp, e.Target, &error))
            throw Exception(Msg(SCannotRename, {SysErrorMessage(error)}));
        } else if (!DeleteFile(e.Target, &error) && error != ENOENT) {
          throw Exception(Msg(SCannotDelete, {SysErrorMessage(error)}));
        }
      }
      if (!Patches_.empty()) MaintenanceStep("patch");
      for (; patched < Patches_.size(); ++patched) {
        const PatchEntry& p = Patches_[patched];
        WritePatch(p.Open, p.Target, p.Offset, p.Bytes);
      }
      MaintenanceStep("placed");
    } catch (...) {
      // A patch that failed may have been written in part: its old bytes go back too.
      const size_t written = placed < Entries_.size() ? 0 : std::min(patched + 1, Patches_.size());
      if (Undo(placed, written)) DropPlan();
      throw;
    }
    SyncFolderOf(Work_);
    DropPlan();
    KillPoint("done");
  }

 private:
  struct Entry {
    std::string Temp;    // empty: the target is deleted
    std::string Target;
    std::string Backup;  // the old file under its second name; empty when there was none
  };
  struct PatchEntry {
    std::string Target;
    TStream* Open;
    int64_t Offset;
    TBytes Bytes;
    TBytes Old;  // the bytes written over, for an undo
  };

  void WritePlan() {
    TRebuildPlan plan;
    for (const Entry& e : Entries_)
      plan.Moves.push_back({e.Temp.empty() ? std::string() : ExtractFileName(e.Temp),
                            ExtractFileName(e.Target), FileIdentity(e.Target),
                            e.Backup.empty() ? 0 : FileIdentity(e.Backup),
                            e.Temp.empty() ? 0 : FileIdentity(e.Temp)});
    for (const PatchEntry& p : Patches_)
      plan.Patches.push_back({ExtractFileName(p.Target), FileIdentity(p.Target), p.Offset,
                              p.Bytes});
    const TBytes bytes = plan.Encode();
    SyncFolderOf(Work_);  // the work folder itself outlasts a power cut before its plan does
    WriteFileAtomically(Work_ + "/" + kPlanFile, bytes);
    Planned_ = true;
  }
  void DropPlan() {
    if (::unlink((Work_ + "/" + kPlanFile).c_str()) == 0 || errno == ENOENT) Planned_ = false;
    SyncFolderOf(Work_ + "/" + kPlanFile);
  }

  // Step 3 taken back as far as it went; false when some of it could not be.
  bool Undo(size_t placed, size_t patched) noexcept {
    bool undone = true;
    for (size_t i = patched; i-- > 0;) {
      const PatchEntry& p = Patches_[i];
      try {
        WritePatch(p.Open, p.Target, p.Offset, p.Old);
      } catch (...) {
        undone = false;
      }
    }
    for (size_t i = placed; i-- > 0;) {
      const Entry& e = Entries_[i];
      // The new file back in the work folder first: the plan can always put it in place again.
      if (!e.Temp.empty() && ::rename(e.Target.c_str(), e.Temp.c_str()) != 0) {
        undone = false;
        continue;
      }
      if (!e.Backup.empty() && ::rename(e.Backup.c_str(), e.Target.c_str()) != 0) undone = false;
    }
    return undone;
  }

  std::string Work_;
  std::string TableName_;
  std::vector<Entry> Entries_;
  std::vector<PatchEntry> Patches_;
  bool Planned_ = false;
  int LockFd_ = -1;
};

// A new, empty memo file with the header of an open one: block size and every other header
// byte are kept, only the next free block starts over.
std::unique_ptr<TDBFMemoFile> NewEmptyMemoLike(TDBFMemoFile& old, const std::string& fileName,
                                               const TDBFMemoSettings& settings) {
  TStream* source = old.Stream();
  TRAVO_ASSERT(source != nullptr);
  const int64_t size =
      std::min<int64_t>(source->Size(), std::max<int64_t>(512, old.BlockSize()));
  TBytes head = ReadLeadingBytes(*source, size);
  auto stream = std::make_unique<TFileStream>(fileName, fmCreate | fmExclusive | fmShareExclusive);
  WriteChecked(*stream, head.data(), static_cast<int64_t>(head.size()));
  auto memo = TDBFMemoFile::CreateOnStream(old.MemoFormat(), settings, std::move(stream),
                                           fileName, false);
  memo->OpenFile();
  memo->Clear();
  return memo;
}

bool IsIndexFormat(TDBFFormat format) {
  return (format >= dfdBaseIV && format <= dfVisualFoxPro) || format == dfCodebase;
}

uint8_t IndexKindOf(TDBFFormat format) {
  return (format == dfFoxPro2 || format == dfVisualFoxPro || format == dfCodebase) ? 2 : 1;
}

// The text a converted value is written as when the new field does not take it as it is.
std::string ValueAsText(const Variant& v) {
  switch (v.VType()) {
    case varDate: {
      const TDateTime t = VarToDateTime(v);
      const bool hasTime = t != std::floor(t);
      return FormatDateTime(hasTime ? "yyyy-mm-dd hh:nn:ss" : "yyyy-mm-dd", t);
    }
    case varBoolean:
      return v.AsBoolean() ? "T" : "F";
    default:
      return VarToStr(v);
  }
}

// The memo block a field of the current record refers to (false: none). A reference that does
// not read is skipped under IgnoreDataErrors, as reading skips it.
bool MemoReferenceOf(TDBFDBase& table, int field, int32_t& block, int32_t& length) {
  length = -1;
  try {
    block = table.GetMemoBlock(field, length);
  } catch (const Exception&) {
    if (!table.IgnoreDataErrors) throw;
    block = 0;
  }
  return block > 0;
}

}  // namespace

void TDBFDBase::SetMaintenanceFaultHook(void (*hook)(const char* step)) {
  MaintenanceFaultHook = hook;
}

void TDBFDBase::RecoverMaintenance(const std::string& folder) {
  const std::string base = folder.empty() ? std::string(".") : folder;
  std::vector<std::string> works;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code typeError;
    if (!entry.is_directory(typeError) || entry.is_symlink(typeError)) continue;
    if (!IsWorkFolderOfGoneProcess(name)) continue;
    works.push_back(IncludeTrailingPathDelimiter(base) + name);
  }
  for (const std::string& work : works) FinishWorkFolder(work);
}

void TDBFDBase::CheckNoPendingChanges(const char* statement) {
  if (!UndoLog.empty() || UndoFileSize >= 0)
    throw Exception(Msg(SPendingChanges, {statement, FileName}));
  WritePendingHeader();  // the files as they stand are the ones rebuilt
}

void TDBFDBase::MarkIndexedField(uint8_t* descriptor, uint8_t constraintKind) {
  // A field that is a key already stays one: a further tag over it takes no mark away.
  TBytes marked(descriptor, descriptor + DescriptorSize);
  SetIndexFlag(marked.data(), constraintKind);
  for (int32_t i = 0; i < DescriptorSize; ++i) descriptor[i] = static_cast<uint8_t>(descriptor[i] | marked[i]);
}

TDBFFormat TDBFDBase::GetClassFormat() const {
  return Format == dfFoxPro2 && !DeletedFlagByte ? dfCodebase : Format;
}

std::unique_ptr<TDBFDBase> TDBFDBase::CreateShadowTable(const std::string& fileName) {
  std::unique_ptr<TDBFDBase> table = GetDBFClass(GetClassFormat())(
      ExtractFileDir(fileName), ExtractFileName(fileName), HeaderFormat);
  table->CodePage = CodePage;
  table->ConnectMode = cmExclusive;
  table->IndexOnReading = IndexOnReading;
  table->IgnoreDataErrors = IgnoreDataErrors;
  table->IgnoreMetadataErrors = IgnoreMetadataErrors;
  table->IgnoreBrokenTables = IgnoreBrokenTables;
  table->IgnoreIndexErrors = false;  // the new index must be built, never skipped
  table->IdentifierCase = IdentifierCase;
  table->AllFieldsAsNullable = AllFieldsAsNullable;
  table->UseFileCodepage = UseFileCodepage;
  table->LongFieldNames = LongFieldNames;
  table->ContainerFileName = ContainerFileName;
  table->Alias = Alias;
  return table;
}

void TDBFDBase::BuildRecordIndexKey(TBytes& key, int tag) {
  key.clear();
  // One key per record, built from the whole record (field -1: every field the expression
  // names is read from the record buffer), as the record layer's upkeep builds it.
  TVirtualValue none;
  BuildIndexKey(key, none, -1, tag);
}

void TDBFDBase::RebuildIndex() {
  TRAVO_ASSERT(IndexFile != nullptr);
  IndexFile->CheckTagsRebuildable();
  IndexFile->CreateFile();
  const int32_t tags = std::min<int32_t>(IndexFile->GetTagCount(),
                                         static_cast<int32_t>(IndexFile->Expressions.size()));
  TBytes key;
  std::vector<bool> firstOnly(static_cast<size_t>(std::max(tags, 0)));
  for (int32_t t = 0; t < tags; ++t) firstOnly[t] = IndexFile->KeepsFirstOfKey(t);
  // Deleted records have their keys too, as record upkeep gives them (until PACK removes the
  // records); a tag's condition still decides. Records come in order: a tag that keeps the first
  // record of each key takes no key it holds already.
  for (First(); !Eof() && ReadRecord(); Next()) {
    for (int32_t t = 0; t < tags; ++t) {
      if (!IndexFile->IsRecordInTag(t)) continue;
      BuildRecordIndexKey(key, t);
      if (key.empty()) continue;
      if (firstOnly[t]) {
        bool found = false;
        IndexFile->SeekKey(t, key, found);
        if (found) continue;
      }
      IndexFile->InsertKey(t, static_cast<int32_t>(RecIndex + 1), key);
    }
  }
  RecIndex = -1;
}

void TDBFDBase::DropTable() {
  // The memo, index and table files go together or not at all: each is kept under a second
  // name until the last is gone, and a failure gives the ones already deleted back.
  std::vector<std::string> files{CompanionFileName(FileName, GetMemoFileExt())};
  const std::string indexExt = GetIndexFileExt();
  if (!indexExt.empty()) files.push_back(CompanionFileName(FileName, indexExt));
  files.push_back(ResolveFileNameIgnoringCase(FileName));
  // An open stream of our own would hold the files.
  CloseFiles();
  HasMemo = false;
  NativeIndexKind = 0;
  TFileSwap swap(FileName);
  for (const std::string& file : files)
    if (FileExists(file)) swap.Remove(file);
  swap.Commit();
  // A dead transaction's journal has nothing left to undo (a live one's is held: it stays).
  DeleteFile(TDBFRollbackJournal::NameFor(FileName));
}

void TDBFDBase::Reindex() {
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  if (!IndexFile || (NativeIndexKind != 1 && NativeIndexKind != 2)) return;
  TDBFIndexFileClass indexClass = GetIndexFileClass();
  if (indexClass == nullptr) return;
  IndexFile->CheckTagsRebuildable();
  ReadHeader();
  TFileSwap swap(FileName);
  const std::string indexName = IndexFile->FileName;
  const std::string temp = swap.CompanionName(GetIndexFileExt());
  CopyFileContents(indexName, temp);
  // The copy is rebuilt in the table's place, then takes the file's place.
  TDBFOwned<TDBFIndexFile> original = std::move(IndexFile);
  try {
    IndexFile = indexClass(*this, temp, false);
    RebuildIndex();
    if (IndexFile->Stream) IndexFile->Stream->Flush();
    IndexFile.reset();
  } catch (...) {
    IndexFile = std::move(original);
    throw;
  }
  original.reset();  // our own stream would hold the file
  swap.Replace(temp, indexName);
  try {
    swap.Commit();
  } catch (...) {
    OpenIndexChecked();
    throw;
  }
  OpenIndexChecked();
}

void TDBFDBase::Zap() {
  CheckNoPendingChanges("ZAP");
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  ReadHeader();
  TFileSwap swap(FileName);

  // The header area with no records; every format but Visual FoxPro ends the data with 0x1A.
  TBytes image = ReadLeadingBytes(*Stream, GetHeaderSize());
  StoreLE32(image.data() + 4, 0);
  if (Format != dfVisualFoxPro) image.push_back(DBFEndOfData);
  const std::string tempTable = swap.TableName();
  {
    TFileStream out(tempTable, fmCreate | fmExclusive | fmShareExclusive);
    WriteChecked(out, image.data(), static_cast<int64_t>(image.size()));
    out.Flush();
  }
  swap.Replace(tempTable, FileName);

  if (MemoFile) {
    TDBFMemoSettings settings = MemoFile->Settings();
    const std::string tempMemo = swap.CompanionName(GetMemoFileExt());
    std::unique_ptr<TDBFMemoFile> memo = NewEmptyMemoLike(*MemoFile, tempMemo, settings);
    memo->Flush();
    memo.reset();
    swap.Replace(tempMemo, MemoFile->FileName());
  }
  TDBFIndexFileClass indexClass = GetIndexFileClass();
  if (IndexFile && (NativeIndexKind == 1 || NativeIndexKind == 2) && indexClass != nullptr) {
    const std::string tempIndex = swap.CompanionName(GetIndexFileExt());
    CopyFileContents(IndexFile->FileName, tempIndex);
    TDBFOwned<TDBFIndexFile> index = indexClass(*this, tempIndex, false);
    index->CreateFile();
    if (index->Stream) index->Stream->Flush();
    index.reset();
    swap.Replace(tempIndex, IndexFile->FileName);
  }
  MaintenanceStep("build");

  CloseFiles();
  try {
    swap.Commit();
  } catch (...) {
    OpenFile(false, false);
    throw;
  }
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  RecIndex = -1;
}

void TDBFDBase::Pack(bool memo, bool records) {
  if (!memo && !records) memo = records = true;
  CheckNoPendingChanges("PACK");
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  ReadHeader();
  TFileSwap swap(FileName);
  const bool compact = memo && MemoFile != nullptr;
  const bool indexOpen = IndexFile && (NativeIndexKind == 1 || NativeIndexKind == 2) &&
                         GetIndexFileClass() != nullptr;
  if (records && indexOpen) IndexFile->CheckTagsRebuildable();

  // The memo file of the packed table: only the values its records refer to, each copied byte
  // for byte (with its FoxPro type word), so that no reference is left dangling. The records of
  // a memo-only PACK keep their deleted records, and those keep their values too.
  std::unique_ptr<TDBFMemoFile> newMemo;
  std::string tempMemo;
  if (compact) {
    tempMemo = swap.CompanionName(GetMemoFileExt());
    newMemo = NewEmptyMemoLike(*MemoFile, tempMemo, MemoFile->Settings());
  }
  auto* oldFox = dynamic_cast<TDBFFoxProMemo*>(MemoFile.get());
  auto* newFox = dynamic_cast<TDBFFoxProMemo*>(newMemo.get());

  TBytes area = ReadLeadingBytes(*Stream, GetHeaderSize());
  const std::string tempTable = swap.TableName();
  auto outFile = std::make_unique<TFileStream>(tempTable, fmCreate | fmExclusive | fmShareExclusive);
  TFileStream& out = *outFile;
  WriteChecked(out, area.data(), static_cast<int64_t>(area.size()));
  int64_t count = 0;
  const int64_t recordSize = static_cast<int64_t>(RecordBuffer.size());
  for (First(); !Eof() && ReadRecord(); Next()) {
    if (records && IsDeleted()) continue;
    if (compact) {
      for (int f = 0; f < FieldCount; ++f) {
        if (!IsMemoReference(f)) continue;
        int32_t block = 0, length = -1;
        if (!MemoReferenceOf(*this, f, block, length)) continue;
        TRefPtr<TBlob> blob = TBlob::Create(false);
        MemoFile->ReadValue(*blob, block, length, true);
        if (oldFox != nullptr && newFox != nullptr) newFox->SetNextTypeWord(oldFox->LastTypeWord());
        Variant value;
        blob.Detach()->ToVariant(value);
        BlobValueGuard guard(value);
        int32_t newBlock = 0;
        const int32_t written = newMemo->WriteValue(vtBytes, value, true, newBlock);
        // Only the copy's record changes: the table file is not written.
        SetMemoBlock(f, newBlock, written);
      }
    }
    WriteChecked(out, RecordBuffer.data(), recordSize);
    ++count;
    if (count == 1) MaintenanceStep("build");
  }
  RecIndex = -1;
  const uint8_t end = DBFEndOfData;
  WriteChecked(out, &end, 1);
  // The header counts the records kept.
  StoreLE32(area.data() + 4, static_cast<uint32_t>(count));
  if (out.Seek(0, soBeginning) != 0) throw Exception(SSeekError);
  WriteChecked(out, area.data(), std::min<int64_t>(HeaderLength, static_cast<int64_t>(area.size())));
  out.Flush();
  outFile.reset();
  swap.Replace(tempTable, FileName);
  if (newMemo) {
    newMemo->Flush();
    newMemo.reset();
    swap.Replace(tempMemo, MemoFile->FileName());
  }

  // Records moved: the index is rebuilt over the packed table.
  if (records && indexOpen) {
    const std::string tempIndex = swap.CompanionName(GetIndexFileExt());
    CopyFileContents(IndexFile->FileName, tempIndex);
    // Keys come from indexable fields: the table object that rebuilds the index needs no memo
    // file, and without a new one its header must not claim one until the end.
    auto writeHeader = [&](bool memoMark) {
      const std::array<uint8_t, DBFHeaderSizeMax> saved = Header;
      std::memcpy(Header.data(), area.data(), static_cast<size_t>(HeaderLength));
      if (!memoMark) SetHasMemo(false);
      TFileStream table(tempTable, fmOpenReadWrite | fmShareExclusive);
      WriteChecked(table, Header.data(), HeaderLength);
      table.Flush();
      Header = saved;
    };
    const bool hideMemo = !compact && HasMemo;
    if (hideMemo) writeHeader(false);
    std::unique_ptr<TDBFDBase> packed = CreateShadowTable(tempTable);
    packed->Open();
    packed->OpenFile(false, false);
    if (packed->IndexFile) {
      packed->RebuildIndex();
      if (packed->IndexFile->Stream) packed->IndexFile->Stream->Flush();
    }
    packed.reset();
    if (hideMemo) writeHeader(true);
    swap.Replace(tempIndex, IndexFile->FileName);
  }

  CloseFiles();
  try {
    swap.Commit();
  } catch (...) {
    OpenFile(false, false);
    throw;
  }
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
}

void TDBFDBase::CreateIndex(TTableMembers& members) {
  if (members.Columns.size() > 1) {
    std::string all;
    for (const TColumnInfo& c : members.Columns) all += (all.empty() ? "" : ", ") + c.Name;
    throw Exception(Msg(SIndexSeveralExpressions, {all}));
  }
  const std::string name = members.Columns.empty() ? std::string() : members.Columns[0].Name;
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  int field = IndexOfField(name);
  if (field < 0) field = IndexOfField(TDBFExpressionParserExt::UnqualifiedName(name, Alias));
  if (field < 0) throw Exception(Msg(SFieldNotFound, {name}));
  CheckNoPendingChanges("CREATE INDEX");
  ReadHeader();

  TBytes descriptor(ReadFieldDescriptor(field).begin(), ReadFieldDescriptor(field).end());
  TIndexFieldArray tags;
  // Every constraint names the statement's one column, whatever position it carries (the
  // statement gives the field's place in the table); one without positions still names it.
  for (const TConstraintInfo& constraint : members.Constraints) {
    MarkIndexedField(descriptor.data(), constraint.Kind);
    AddTagField(tags, field, constraint.Name);
  }
  if (tags.empty()) return;

  TDBFIndexFileClass indexClass = GetIndexFileClass();
  const bool indexOpen = IndexFile && (NativeIndexKind == 1 || NativeIndexKind == 2);
  if (!indexOpen && (!IsIndexFormat(Format) || indexClass == nullptr))
    throw Exception(SCreateIndexNotSupported);
  // The header names an index file that could not be opened (and was let go): a new file
  // would take the place of its tags.
  if (!indexOpen && (Header[28] & 0x01) != 0) throw Exception(Msg(SIndexNotOpen, {FileName}));
  if (indexClass == nullptr) throw Exception(SCreateIndexNotSupported);
  if (indexOpen) IndexFile->CheckTagsRebuildable();  // every tag is built again

  TFileSwap swap(FileName);
  const std::string indexName =
      indexOpen ? IndexFile->FileName : CompanionFileName(FileName, GetIndexFileExt());
  const std::string tempIndex = swap.CompanionName(GetIndexFileExt());
  const std::string fieldName = GetFieldName(field);
  // The index layer makes a tag over a key field unique. CREATE INDEX asks for no unique tag
  // (its constraints carry the default kind), and an earlier tag that made the field a key
  // must not make the new ones unique either.
  KeyFields.resize(FieldCount, false);
  struct KeyRestore {
    std::vector<bool>& keys;
    int field;
    bool was;
    ~KeyRestore() { keys[field] = was; }
  } restoreKey{KeyFields, field, KeyFields[field]};
  KeyFields[field] = false;
  TDBFOwned<TDBFIndexFile> original = std::move(IndexFile);
  const uint8_t kind = NativeIndexKind;
  auto giveBack = [&] {
    IndexFile = std::move(original);
    NativeIndexKind = kind;
    NewTags.clear();
  };
  try {
    if (original) {
      CopyFileContents(indexName, tempIndex);
      IndexFile = indexClass(*this, tempIndex, false);
      for (const TIndexFieldValue& tag : tags)
        IndexFile->AddTag(field, tag.TagName.empty() ? fieldName : tag.TagName, fieldName);
    } else {
      NewTags = tags;
      IndexFile = indexClass(*this, tempIndex, true);
      NativeIndexKind = IndexKindOf(Format);
    }
    IndexFile->Close();
    IndexFile->Open();
    RebuildIndex();
    if (IndexFile->Stream) IndexFile->Stream->Flush();
    IndexFile.reset();
  } catch (Exception& e) {
    giveBack();
    // The copy is this statement's own: what failed, for the user, is the index file (a full
    // disk, a file-size limit).
    ReplaceAll(e.Message, tempIndex, indexName);
    throw;
  } catch (...) {
    giveBack();
    throw;
  }
  NewTags.clear();
  original.reset();
  swap.Replace(tempIndex, indexName);
  // The header's index flag and the field's index mark go in with the index file.
  const uint8_t flags = static_cast<uint8_t>(Header[28] | 0x01);
  if (flags != Header[28]) swap.Patch(FileName, Stream.get(), 28, TBytes{flags});
  const size_t at = static_cast<size_t>(field) * DescriptorSize;
  if (!std::equal(descriptor.begin(), descriptor.end(), Descriptors.begin() + at))
    swap.Patch(FileName, Stream.get(), HeaderLength + static_cast<int64_t>(at), descriptor);
  try {
    swap.Commit();
  } catch (...) {
    NativeIndexKind = kind;
    OpenIndexChecked();
    throw;
  }
  Header[28] = flags;
  std::copy(descriptor.begin(), descriptor.end(), Descriptors.begin() + at);
  OpenIndexChecked();
}

void TDBFDBase::DropIndex(TTableMembers& members) {
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  if (!IndexFile || (NativeIndexKind != 1 && NativeIndexKind != 2)) return;
  TDBFIndexFileClass indexClass = GetIndexFileClass();
  if (indexClass == nullptr) return;
  CheckNoPendingChanges("DROP INDEX");
  TFileSwap swap(FileName);
  const std::string indexName = IndexFile->FileName;
  const std::string tempIndex = swap.CompanionName(GetIndexFileExt());
  CopyFileContents(indexName, tempIndex);
  int32_t remaining = 0;
  {
    TDBFOwned<TDBFIndexFile> index = indexClass(*this, tempIndex, false);
    for (const TConstraintInfo& constraint : members.Constraints) index->DropTag(constraint.Name);
    index->Close();
    index->Open();
    remaining = index->GetTagCount();
    if (index->Stream) index->Stream->Flush();
  }
  // The last tag gone, the file goes, and the header no longer claims it.
  const uint8_t flags = static_cast<uint8_t>(Header[28] & ~0x01);
  if (remaining < 1) {
    swap.Remove(indexName);
    if (flags != Header[28]) swap.Patch(FileName, Stream.get(), 28, TBytes{flags});
  } else {
    swap.Replace(tempIndex, indexName);
  }
  IndexFile.reset();
  try {
    swap.Commit();
  } catch (...) {
    OpenIndexChecked();
    throw;
  }
  if (remaining < 1) {
    Header[28] = flags;
    NativeIndexKind = 0;
    return;
  }
  OpenIndexChecked();
}

// ---------------------------------------------------------------------------------------------
// Column changes

// The new layout of a column change: the descriptors of the visible fields in their new order
// (the Visual FoxPro null-flags field is rebuilt after them), where each one's bytes come from,
// and what to do besides.
struct TDBFDBase::TColumnChange {
  TBytes Descriptors;        // DescriptorSize bytes per field
  std::vector<int> Sources;  // per new field: the old field, -1 for a new one
  int Converted = -1;        // the new field whose values are converted from its old field
  int Dropped = -1;          // the old field dropped
  TIndexFieldArray Tags;     // tags to add (field indexes of the new layout)
  bool Unique = false;       // the tags come from a PRIMARY KEY or UNIQUE constraint
  Variant Fill = Variant::Null();  // a new field's value in the records there are (Null: none)
};

void TDBFDBase::RestructureTable(TColumnChange& change) {
  // The long names a database container gives the fields (and the tag expressions use) are
  // matched to the fields by position and count: a new layout would lose them, leaving tags
  // that name no field, and the container is not rewritten here.
  if (!LongFieldNames.empty()) throw Exception(Msg(SContainerColumns, {FileName}));
  // The index is copied or built again over the new layout: a tag this system does not keep
  // would come out stale or rebuilt in an order its program does not read.
  if (IndexFile && (NativeIndexKind == 1 || NativeIndexKind == 2))
    IndexFile->CheckTagsRebuildable();
  const bool level7 = IsLevel7Layout();
  const size_t ds = static_cast<size_t>(DescriptorSize);
  auto* oldVfp = dynamic_cast<TDBFVisualFoxPro*>(this);
  const int userCount = static_cast<int>(change.Descriptors.size() / ds);
  TRAVO_ASSERT(change.Sources.size() == static_cast<size_t>(userCount));

  // The header area as the file holds it; what follows the descriptor terminator (the FoxPro
  // backlink, the dBase VII field properties) is kept as it is.
  const int32_t oldHeaderSize = GetHeaderSize();
  TBytes area = ReadLeadingBytes(*Stream, oldHeaderSize);
  TBytes tail;
  if (DataOffset >= HeaderLength && DataOffset <= oldHeaderSize)
    tail.assign(area.begin() + DataOffset, area.end());
  if (change.Dropped >= 0) {
    // dBase VII field properties name their fields by number: those of the dropped field and
    // of the fields after it would describe other fields.
    if (auto* vii = dynamic_cast<TDBFDBaseVII*>(this))
      for (const TDBFDBase7StandardDescriptor& prop : vii->Properties)
        if (prop.FieldNumber > change.Dropped) throw Exception(SNotSupported);
  }

  // Visual FoxPro: the null-flags field, last, sized for the bits of the new layout.
  TBytes descriptors = change.Descriptors;
  std::vector<int> sources = change.Sources;
  if (Format == dfVisualFoxPro) {
    int32_t bits = 0;
    for (int j = 0; j < userCount; ++j) {
      const uint8_t* d = &descriptors[static_cast<size_t>(j) * ds];
      if (d[11] == 'V' || d[11] == 'Q') ++bits;
      if ((d[18] & 0x02) != 0) ++bits;
    }
    const int32_t need = GetNullFlagsSize(bits);
    if (need > 0) {
      TBytes d(ds, 0);
      if (NullFlagsFieldIndex >= 0) {
        std::span<const uint8_t> old = ReadFieldDescriptor(NullFlagsFieldIndex);
        std::copy(old.begin(), old.end(), d.begin());
      } else {
        const std::string name = "_NullFlags";
        std::memcpy(d.data(), name.data(), name.size());
        d[11] = '0';
        d[18] = 0x05;  // system, binary
      }
      d[16] = static_cast<uint8_t>(need);
      descriptors.insert(descriptors.end(), d.begin(), d.end());
      sources.push_back(-2);  // rebuilt from the bits, never copied
    }
  }
  const int newCount = static_cast<int>(descriptors.size() / ds);

  // Offsets and the record size. FoxPro keeps each field's offset in descriptor bytes 12-15:
  // those are moved along where the file keeps them.
  const bool foxOffsets =
      Format == dfFoxPro2 || Format == dfVisualFoxPro || Format == dfCodebase;
  int64_t offset = DeletedFlagByte ? 1 : 0;
  std::vector<int32_t> newSizes(static_cast<size_t>(newCount));
  bool newHasMemo = false;
  for (int j = 0; j < newCount; ++j) {
    uint8_t* d = &descriptors[static_cast<size_t>(j) * ds];
    const int src = sources[static_cast<size_t>(j)];
    int32_t size = level7 ? d[33] : d[16];
    if (src >= 0 && j != change.Converted && HasWideCharLength(src)) size |= d[17] << 8;
    newSizes[static_cast<size_t>(j)] = size;
    if (!level7 && foxOffsets) {
      const bool kept = src >= 0 && LoadLE32(d + 12) == static_cast<uint32_t>(FieldOffsets[src]);
      if (Format == dfVisualFoxPro || src < 0 || kept)
        StoreLE32(d + 12, static_cast<uint32_t>(offset));
    }
    const char letter = static_cast<char>(level7 ? d[32] : d[11]);
    if (IsMemoType(letter)) newHasMemo = true;
    offset += size;
  }
  if (offset > 0xFFFF) throw Exception(Msg(SInvalidRecordSize, {offset, FileName}));
  const int64_t newHeaderSize =
      HeaderLength + static_cast<int64_t>(descriptors.size()) + 1 + static_cast<int64_t>(tail.size());
  if (newHeaderSize > 0xFFFF) throw Exception(Msg(SInvalidHeaderSize, {newHeaderSize, FileName}));

  TFileSwap swap(FileName);
  const std::string tempTable = swap.TableName();
  const std::string memoName = CompanionFileName(FileName, GetMemoFileExt());
  const std::string indexExt = GetIndexFileExt();
  TDBFIndexFileClass indexClass = GetIndexFileClass();

  // The memo file: kept as it is unless values are written into it; a new one for the first
  // memo field; none once the last memo field is gone.
  bool shadowMemo = false;
  const bool intoMemo = change.Converted >= 0 &&
                        IsMemoType(static_cast<char>(
                            descriptors[static_cast<size_t>(change.Converted) * ds + (level7 ? 32 : 11)])) &&
                        !IsMemoReference(sources[static_cast<size_t>(change.Converted)]);
  std::string tempMemo;
  if (!newHasMemo) {
    if (MemoFile || FileExists(memoName)) swap.Remove(MemoFile ? MemoFile->FileName() : memoName);
  } else if (!MemoFile) {
    tempMemo = swap.CompanionName(GetMemoFileExt());
    TDBFMemoSettings settings;
    settings.TextEncoding = Encoding;
    settings.OpenMode = fmOpenReadWrite | fmShareExclusive;
    settings.IgnoreDataErrors = IgnoreDataErrors;
    TDBFMemoFile::Create(GetMemoFileClass(), settings, tempMemo, true)->Flush();
    swap.Replace(tempMemo, memoName);
    shadowMemo = true;
  } else if (intoMemo) {
    tempMemo = swap.CompanionName(GetMemoFileExt());
    MemoFile->Flush();
    CopyFileContents(MemoFile->FileName(), tempMemo);
    swap.Replace(tempMemo, MemoFile->FileName());
    shadowMemo = true;
  }

  // The index: worked on as a copy. Tags over a dropped field go; new tags are added (the
  // index file is created for the first); tags are rebuilt when values changed.
  const bool indexOpen = IndexFile && (NativeIndexKind == 1 || NativeIndexKind == 2) &&
                         indexClass != nullptr;
  if (!change.Tags.empty() && !indexOpen && indexClass != nullptr && IsIndexFormat(Format) &&
      (Header[28] & 0x01) != 0)
    throw Exception(Msg(SIndexNotOpen, {FileName}));
  // A tag keeps its key type, length and null flag when it is emptied and filled again: a
  // column whose letter, size, decimals or flags change would give it keys of another layout.
  if (indexOpen && change.Converted >= 0) {
    const int src = sources[static_cast<size_t>(change.Converted)];
    const uint8_t* before = ReadFieldDescriptor(src).data();
    const uint8_t* after = &descriptors[static_cast<size_t>(change.Converted) * ds];
    const int layout[] = {11, 16, 17, 18};
    const int layout7[] = {32, 33, 34, 35};
    bool same = true;
    for (int i = 0; i < 4; ++i) {
      const int at = level7 ? layout7[i] : layout[i];
      same = same && before[at] == after[at];
    }
    if (!same) {
      const std::string name = GetFieldName(src);
      const std::string upper = AsciiCase(name, true);
      const int32_t parsed = std::min<int32_t>(IndexFile->GetTagCount(),
                                               static_cast<int32_t>(IndexFile->Expressions.size()));
      for (int32_t t = 0; t < parsed; ++t)
        if (IndexFile->GetTagExpression(t).UsesField(upper))
          throw Exception(Msg(STagUsesColumn, {name, IndexFile->GetTagName(t)}));
    }
  }
  bool shadowIndex = false, createIndex = false;
  std::string tempIndex;
  std::string indexName = indexOpen ? IndexFile->FileName : CompanionFileName(FileName, indexExt);
  if (indexOpen) {
    tempIndex = swap.CompanionName(indexExt);
    CopyFileContents(indexName, tempIndex);
    int32_t remaining = 1;
    if (change.Dropped >= 0) {
      const std::string dropped = AsciiCase(GetFieldName(change.Dropped), true);
      TDBFOwned<TDBFIndexFile> index = indexClass(*this, tempIndex, false);
      std::vector<std::string> names;
      const int32_t parsed = std::min<int32_t>(index->GetTagCount(),
                                               static_cast<int32_t>(index->Expressions.size()));
      for (int32_t t = parsed; t-- > 0;)
        if (index->GetTagExpression(t).UsesField(dropped)) names.push_back(index->GetTagName(t));
      for (const std::string& tag : names) index->DropTag(tag);
      index->Close();
      index->Open();
      remaining = index->GetTagCount();
      if (index->Stream) index->Stream->Flush();
    }
    if (remaining > 0) {
      shadowIndex = true;
      swap.Replace(tempIndex, indexName);
    } else if (!change.Tags.empty()) {
      ::unlink(tempIndex.c_str());
      createIndex = true;
      swap.Replace(tempIndex, indexName);
    } else {
      swap.Remove(indexName);
    }
  } else if (!change.Tags.empty() && indexClass != nullptr && IsIndexFormat(Format) &&
             (Header[28] & 0x01) == 0) {
    createIndex = true;
    tempIndex = swap.CompanionName(indexExt);
    swap.Replace(tempIndex, indexName);
  }
  const bool indexAfter = shadowIndex || createIndex || (!indexOpen && (Header[28] & 0x01) != 0);

  // The final header, and the one the temporary table is opened with: marks only for the
  // companions the temporary table has.
  const std::array<uint8_t, DBFHeaderSizeMax> savedHeader = Header;
  StoreLE16(Header.data() + 8, static_cast<uint16_t>(newHeaderSize));
  StoreLE16(Header.data() + 10, static_cast<uint16_t>(offset));
  SetHasMemo(newHasMemo);
  if (indexAfter)
    Header[28] = static_cast<uint8_t>(Header[28] | 0x01);
  else
    Header[28] = static_cast<uint8_t>(Header[28] & ~0x01);
  const std::array<uint8_t, DBFHeaderSizeMax> finalHeader = Header;
  SetHasMemo(newHasMemo && shadowMemo);
  if (!shadowIndex) Header[28] = static_cast<uint8_t>(Header[28] & ~0x01);
  const std::array<uint8_t, DBFHeaderSizeMax> shadowHeader = Header;
  Header = savedHeader;

  {
    TFileStream out(tempTable, fmCreate | fmExclusive | fmShareExclusive);
    WriteChecked(out, shadowHeader.data(), HeaderLength);
    WriteChecked(out, descriptors.data(), static_cast<int64_t>(descriptors.size()));
    const uint8_t terminator = DBFDescriptorTerminator;
    WriteChecked(out, &terminator, 1);
    WriteChecked(out, tail.data(), static_cast<int64_t>(tail.size()));
    out.Flush();
  }

  // The records, deleted ones included, through a table object on the new file.
  std::unique_ptr<TDBFDBase> shadow = CreateShadowTable(tempTable);
  shadow->Open();
  if (!shadow->OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {tempTable}));
  TRAVO_ASSERT(shadow->GetFieldCount() == newCount);
  // The new or changed field must be one every reader accepts, whatever the options say.
  for (int j = 0; j < userCount; ++j)
    if (sources[static_cast<size_t>(j)] < 0 || j == change.Converted) shadow->CheckNewField(j);
  shadow->KeyFields.resize(static_cast<size_t>(newCount), false);
  for (const TIndexFieldValue& tag : change.Tags)
    if (tag.FieldIndex >= 0 && tag.FieldIndex < newCount)
      shadow->KeyFields[static_cast<size_t>(tag.FieldIndex)] = change.Unique;
  if (createIndex) {
    shadow->NewTags = change.Tags;
    shadow->IndexFile = indexClass(*shadow, tempIndex, true);
    shadow->NativeIndexKind = IndexKindOf(Format);
    shadow->IndexFile->Close();
    shadow->IndexFile->Open();
  } else if (shadowIndex && !change.Tags.empty()) {
    for (const TIndexFieldValue& tag : change.Tags) {
      const std::string fieldName = shadow->GetFieldName(tag.FieldIndex);
      shadow->IndexFile->AddTag(tag.FieldIndex, tag.TagName.empty() ? fieldName : tag.TagName,
                                fieldName);
    }
    shadow->IndexFile->Close();
    shadow->IndexFile->Open();
  }
  auto* newVfp = dynamic_cast<TDBFVisualFoxPro*>(shadow.get());

  const int conv = change.Converted;
  const int convSource = conv >= 0 ? sources[static_cast<size_t>(conv)] : -1;
  const bool memoToMemo = conv >= 0 && IsMemoReference(convSource) && shadow->IsMemoReference(conv);
  int64_t written = 0;
  for (First(); !Eof() && ReadRecord(); Next()) {
    shadow->InitNewRecord();
    if (DeletedFlagByte) shadow->RecordBuffer[0] = RecordBuffer[0];
    for (int j = 0; j < newCount; ++j) {
      const int src = sources[static_cast<size_t>(j)];
      if (src < 0 || j == conv) continue;
      const int32_t size = std::min(newSizes[static_cast<size_t>(j)], FieldSizes[src]);
      std::memcpy(shadow->FieldData(j), FieldData(src), static_cast<size_t>(size));
    }
    if (oldVfp != nullptr && newVfp != nullptr) {
      for (int j = 0; j < userCount; ++j) {
        const int src = sources[static_cast<size_t>(j)];
        if (src < 0) {
          // A new column has no value in the records there are: NULL where it may be null.
          newVfp->SetNullFlagBit(newVfp->NullBitNumber(j), change.Fill.IsNull());
          continue;
        }
        if (j == conv && !memoToMemo) continue;
        newVfp->SetNullFlagBit(newVfp->LengthBitNumber(j),
                               oldVfp->GetNullFlagBit(oldVfp->LengthBitNumber(src)));
        newVfp->SetNullFlagBit(newVfp->NullBitNumber(j),
                               oldVfp->GetNullFlagBit(oldVfp->NullBitNumber(src)));
      }
    }
    if (!change.Fill.IsNull()) {
      // A new column's default goes into every record, as the writer stores a value.
      TVirtualValue value;
      value.Value = change.Fill;
      value.ValueType = GetValueKind(value.Value);
      for (int j = 0; j < userCount; ++j)
        if (sources[static_cast<size_t>(j)] == -1) shadow->WriteFieldValue(j, value, true);
    }
    if (conv >= 0) {
      if (memoToMemo) {
        // The memo value stays where it is: only the reference is written anew.
        int32_t block = 0, length = -1;
        if (MemoReferenceOf(*this, convSource, block, length))
          shadow->SetMemoBlock(conv, block, length);
      } else {
        // A field that reads as null (blank text included) stays null in the new type.
        TVirtualValue value;
        if (!IsFieldNull(convSource)) ReadFieldValue(value.Value, convSource);
        BlobValueGuard guard(value.Value);
        // Memo text goes on as text; binary memo values as bytes.
        if (TBlob* blob = BlobOf(value.Value); blob != nullptr && GetFieldType(convSource) == 'M') {
          TBytes bytes = blob->GetAsBytes();
          Variant text(std::string(bytes.begin(), bytes.end()));
          ReleaseBlobValue(value.Value);
          value.Value = text;
        }
        if (value.Value.IsEmpty()) value.Value = Variant::Null();
        value.ValueType = GetValueKind(value.Value);
        try {
          shadow->WriteFieldValue(conv, value, true);
        } catch (const Exception&) {
          // A value the new field does not take as it is goes in as its text; a text it
          // refuses fails the change with the writer's message (nothing is stored changed).
          if (value.ValueType == vtText || value.ValueType == vtNull || value.ValueType == vtBytes)
            throw;
          std::string text = (GetFieldType(convSource) == 'N' || GetFieldType(convSource) == 'F')
                                 ? std::string(TrimView(GetFieldText(convSource)))
                                 : ValueAsText(value.Value);
          TVirtualValue retry;
          retry.Value = Variant(text);
          retry.ValueType = vtText;
          shadow->WriteFieldValue(conv, retry, true);
        }
      }
    }
    shadow->SetRecNo(RecIndex);
    shadow->WriteRecord();
    if (++written == 1) MaintenanceStep("build");
  }
  RecIndex = -1;
  {
    const int64_t end = static_cast<int64_t>(newHeaderSize) + written * offset;
    if (shadow->Stream->Seek(end, soBeginning) != end) throw Exception(SSeekError);
    const uint8_t eof = DBFEndOfData;
    WriteChecked(*shadow->Stream, &eof, 1);
  }
  if (shadow->IndexFile && (shadowIndex || createIndex) &&
      (createIndex || conv >= 0 || !change.Tags.empty())) {
    shadow->RebuildIndex();
  }
  if (shadow->IndexFile && shadow->IndexFile->Stream) shadow->IndexFile->Stream->Flush();
  if (shadow->MemoFile) shadow->MemoFile->Flush();
  // The header: final marks and the record count of the records written.
  std::array<uint8_t, DBFHeaderSizeMax> header = finalHeader;
  StoreLE32(header.data() + 4, static_cast<uint32_t>(written));
  if (shadow->Stream->Seek(0, soBeginning) != 0) throw Exception(SSeekError);
  WriteChecked(*shadow->Stream, header.data(), HeaderLength);
  shadow->Stream->Flush();
  shadow.reset();
  swap.Replace(tempTable, FileName);

  CloseFiles();
  try {
    swap.Commit();
  } catch (...) {
    OpenFile(false, false);
    throw;
  }
  if (!indexAfter) NativeIndexKind = 0;
  Open();
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
}

namespace {

void CheckSingleColumn(const TTableMembers& members) {
  if (members.Columns.size() != 1) {
    const std::string text =
        Msg(SColumnCount, {static_cast<int64_t>(members.Columns.size())});
    RaiseAssertion(text.c_str(), __FILE__, __LINE__);
  }
}

}  // namespace

void TDBFDBase::AddColumn(TTableMembers& members, const Variant& fill) {
  CheckSingleColumn(members);
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  CheckNoPendingChanges("ALTER TABLE");
  ReadHeader();
  TColumnInfo column = members.Columns[0];
  // Visual FoxPro: the null-flags field follows the columns by itself.
  if (Format == dfVisualFoxPro && AsciiCase(column.DataType, true) == "NULLFLAGS") return;

  const size_t ds = static_cast<size_t>(DescriptorSize);
  TColumnChange change;
  for (int i = 0; i < FieldCount; ++i) {
    if (IsNullFlagsField(i)) continue;
    std::span<const uint8_t> d = ReadFieldDescriptor(i);
    change.Descriptors.insert(change.Descriptors.end(), d.begin(), d.end());
    change.Sources.push_back(i);
  }
  const int newField = static_cast<int>(change.Sources.size());
  TBytes d(ds, 0);
  // Each constraint names the one column (its position is the place the column takes).
  for (const TConstraintInfo& constraint : members.Constraints) {
    if (constraint.Kind != ctPrimaryKey && constraint.Kind != ctUnique) continue;
    SetIndexFlag(d.data(), constraint.Kind);
    AddTagField(change.Tags, newField, constraint.Name);
    change.Unique = true;
  }
  int32_t recordSize = GetRecordSize();
  FillFieldDescriptor(d.data(), column, recordSize);
  const bool level7 = IsLevel7Layout();
  const char letter = static_cast<char>(level7 ? d[32] : d[11]);
  const int32_t length = level7 ? d[33] : d[16];
  if (IsMemoType(letter)) {
    if (Format == dfVisualFoxPro) TRAVO_ASSERT_MSG(length == 4, SVfpMemoSize);
    if (Format == dfHiPerSix) TRAVO_ASSERT_MSG(length == 10, SHiPerSixMemoSize);
  }
  // The name as it will be read back must name no other field.
  const size_t nameBytes = level7 ? 32 : 11;
  std::string stored(reinterpret_cast<const char*>(d.data()), nameBytes);
  stored.resize(std::min(stored.find('\0'), level7 ? size_t{31} : size_t{10}));
  const std::string name = DecodeFieldName(stored);
  for (int i = 0; i < FieldCount; ++i)
    if (EqualsIgnoringAsciiCase(GetFieldName(i), name))
      throw Exception(Msg(SDuplicateFieldName, {name, FileName}));
  change.Descriptors.insert(change.Descriptors.end(), d.begin(), d.end());
  change.Sources.push_back(-1);
  change.Fill = fill;
  RestructureTable(change);
}

void TDBFDBase::DropColumn(TTableMembers& members) {
  CheckSingleColumn(members);
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  const std::string& name = members.Columns[0].Name;
  const int field = IndexOfField(name);
  if (field < 0 || IsNullFlagsField(field)) throw Exception(Msg(SFieldNotFound, {name}));
  CheckNoPendingChanges("ALTER TABLE");
  ReadHeader();
  TColumnChange change;
  for (int i = 0; i < FieldCount; ++i) {
    if (i == field || IsNullFlagsField(i)) continue;
    std::span<const uint8_t> d = ReadFieldDescriptor(i);
    change.Descriptors.insert(change.Descriptors.end(), d.begin(), d.end());
    change.Sources.push_back(i);
  }
  change.Dropped = field;
  RestructureTable(change);
}

void TDBFDBase::AlterColumn(TTableMembers& members) {
  CheckSingleColumn(members);
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  TColumnInfo column = members.Columns[0];
  if (Format == dfVisualFoxPro && AsciiCase(column.DataType, true) == "NULLFLAGS") return;
  const int field = IndexOfField(column.Name);
  if (field < 0 || IsNullFlagsField(field)) throw Exception(Msg(SFieldNotFound, {column.Name}));
  CheckNoPendingChanges("ALTER TABLE");
  ReadHeader();
  const size_t ds = static_cast<size_t>(DescriptorSize);
  TColumnChange change;
  for (int i = 0; i < FieldCount; ++i) {
    if (IsNullFlagsField(i)) continue;
    std::span<const uint8_t> d = ReadFieldDescriptor(i);
    if (i == field) change.Converted = static_cast<int>(change.Sources.size());
    change.Descriptors.insert(change.Descriptors.end(), d.begin(), d.end());
    change.Sources.push_back(i);
  }
  uint8_t* d = &change.Descriptors[static_cast<size_t>(change.Converted) * ds];
  // The descriptor's other bytes stay; the name is written whole.
  std::memset(d, 0, IsLevel7Layout() ? 32 : 11);
  for (const TConstraintInfo& constraint : members.Constraints) {
    if (constraint.Kind != ctPrimaryKey && constraint.Kind != ctUnique) continue;
    MarkIndexedField(d, constraint.Kind);
    AddTagField(change.Tags, change.Converted, constraint.Name);
    change.Unique = true;
  }
  int32_t recordSize = GetRecordSize();
  FillFieldDescriptor(d, column, recordSize);
  RestructureTable(change);
}

}  // namespace travo
