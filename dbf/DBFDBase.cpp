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

#include "dbf/DBFClipper.h"
#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBaseIV.h"
#include "dbf/DBFDBaseInternal.h"
#include "dbf/DBFDescriptor.h"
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

using namespace dbf_internal;

namespace {

// Messages.
constexpr const char* SUnknownDBFFormat = "Unknown DBFFormat %s";
constexpr const char* SInvalidTableHeader = "Invalid table header";
constexpr const char* SFieldWithoutRoom =
    "The field \"%s\" has no room for a value in the record (%s).";
constexpr const char* SInvalidData = "Invalid data for the field \"%s\".\r\n%s";
constexpr const char* SMemoBlockTooWide = "Memo block %d does not fit the field \"%s\"";
constexpr const char* SNameNotInCodePage =
    "The field name \"%s\" has characters the code page of the table cannot hold (%s)";

// dBase fills a number field with asterisks when the value did not fit: no value is known.
bool IsOverflowMark(std::string_view s) {
  return !s.empty() && s.find_first_not_of('*') == std::string_view::npos;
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
  const int64_t headerSize =
      std::min<int64_t>(LoadLE16(head + DBFHeaderDataOffset), stream.Size());
  const int64_t recordSize = LoadLE16(head + DBFHeaderRecordSize);
  int64_t narrow = 0, wide = 0;
  int fields = 0;
  uint32_t firstOffset = 0;
  uint8_t d[32];
  for (int64_t at = 32; at + 32 <= headerSize; at += 32) {
    if (stream.Seek(at, soBeginning) != at || stream.Read(d, sizeof d) < 32) break;
    if (d[0] == DBFDescriptorTerminator) break;
    const TDBFConstDescriptor desc(d, false);
    if (fields++ == 0) firstOffset = desc.Offset();
    narrow += desc.Length();
    wide += desc.Length() + (desc.Letter() == 'C' ? desc.HighLength() << 8 : 0);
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
  TDBFDescriptor(descriptor, false)
      .SetIndexMark(constraintKind == ctPrimaryKey && MarksPrimaryKeyField() ? 1 : 0);
}

void TDBFDBase::SetHasMemo(bool flag) {
  if (flag)
    Header[DBFHeaderVersion] = static_cast<uint8_t>(Header[DBFHeaderVersion] | 0x80);
  else
    Header[DBFHeaderVersion] = static_cast<uint8_t>(Header[DBFHeaderVersion] & 0x7F);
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
  return TDBFConstDescriptor(ReadFieldDescriptor(field), false).Letter();
}
int32_t TDBFDBase::GetFieldSize(int field) {
  const TDBFConstDescriptor d(ReadFieldDescriptor(field), false);
  if (HasWideCharLength(field)) return d.Length() | (d.HighLength() << 8);
  return d.Length();
}
uint8_t TDBFDBase::GetFieldDecimals(int field) {
  if (HasWideCharLength(field)) return 0;
  return TDBFConstDescriptor(ReadFieldDescriptor(field), false).Decimals();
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
  return LoadLE32(Header.data() + DBFHeaderRecordCount);
}

void TDBFDBase::SetRecordCount(int64_t count) {
  if (count < 0 || count > std::numeric_limits<uint32_t>::max())
    throw Exception(Msg(STooManyRecords, {FileName}));
  StoreLE32(Header.data() + DBFHeaderRecordCount, static_cast<uint32_t>(count));
}

int32_t TDBFDBase::GetHeaderSize() const {
  return LoadLE16(Header.data() + DBFHeaderDataOffset);
}
int32_t TDBFDBase::GetRecordSize() const {
  return LoadLE16(Header.data() + DBFHeaderRecordSize);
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
  // HiPer-Six and Codebase tables come from the same programs, and FoxPro 2 does the same.
  return true;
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

}  // namespace travo
