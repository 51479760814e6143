#include "dbf/DBFDBase.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "dbf/DBFClipper.h"
#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBaseIV.h"
#include "dbf/DBFDBaseInternal.h"
#include "dbf/DBFDescriptor.h"
#include "dbf/DBFDigits.h"
#include "dbf/DBFFieldTypes.h"
#include "dbf/DBFFoxPro.h"
#include "dbf/DBFHiPerSix.h"
#include "dbf/DBFIndexJournal.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFMdx.h"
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
constexpr const char* SInvalidData = "Invalid data for the field \"%s\" in file %s";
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
  const std::unique_ptr<TFileStream> file = OpenTableFile(fileName, fmOpenRead | fmShareDenyNone);
  TFileStream& stream = *file;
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

std::unique_ptr<TFileStream> OpenTableFile(const std::string& fileName, uint16_t mode) {
  const bool sharedReader = (mode & 0x0003) == fmOpenRead && (mode & 0x00F0) == fmShareDenyNone;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    try {
      return std::make_unique<TFileStream>(fileName, mode);
    } catch (const EFOpenError& e) {
      if (!sharedReader || e.Message.find(kSharingViolationMessage) == std::string::npos ||
          std::chrono::steady_clock::now() >= deadline)
        throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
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
  // A table file that is a symbolic link: its target is the table, for every statement. Its
  // memo, index, journal and the work folders of its rebuilds are the target's companions, and
  // rebuilt files take the target's place, so that the link stays a link to the one table.
  if (std::string target = ResolveFileLinks(FileName); target != FileName) {
    LinkName = FileName;
    FileName = std::move(target);
  }
  Calculator = CreateDBFExpressionCalculator();
}

TDBFDBase::TParkedFiles::TParkedFiles() { ++Count; }
TDBFDBase::TParkedFiles::~TParkedFiles() { --Count; }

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

void TDBFDBase::ReleaseIndexFile() { IndexFile.reset(); }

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
  if (table.GetRecNo() < 0 || table.GetRecNo() >= INT32_MAX) RaiseListIndexError(table.GetRecNo());
  return static_cast<int32_t>(table.GetRecNo() + 1);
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

void TDBFDBase::IndexAppendUndone(const TBytes& liveRecord) {
  IndexUpkeepAppendUndone(*this, CurrentRecordNumber(*this), liveRecord);
}

void TDBFDBase::InitNewRecord() {
  std::fill(RecordBuffer.begin(), RecordBuffer.end(), static_cast<uint8_t>(' '));
  for (int i = 0; i < FieldCount; ++i) {
    char letter = GetFieldType(i);
    int32_t size = FieldSizes[i];
    const TDBFFieldTrait* trait = DBFFindFieldTrait(letter, Format);
    const bool binary = trait != nullptr && DBFBlankIsZeros(*trait, size);
    if (binary) std::memset(FieldData(i), 0, static_cast<size_t>(size));
  }
}

// ---------------------------------------------------------------------------------------------
// Structure

int TDBFDBase::IndexOfField(std::string_view name) {
  for (int i = 0; i < FieldCount; ++i)
    if (SameTextAscii(GetFieldName(i), name)) return i;
  const int longNames = std::min<int>(FieldCount, static_cast<int>(LongFieldNames.size()));
  for (int i = 0; i < longNames; ++i)
    if (SameTextAscii(LongFieldNames[i], name)) return i;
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
      if (p[0] == '*' && IsOverflowMark(TrimBlanks(std::string_view(reinterpret_cast<const char*>(p),
                                                                  static_cast<size_t>(size))))) {
        return true;
      }
    {
      // Null only when no digit is there: a number may sit anywhere in the field (" 108581   "
      // in a left-aligned field is still a number). A number ending before the field's last
      // byte teaches the field the left alignment that writes then keep.
      std::string_view text(reinterpret_cast<const char*>(p), static_cast<size_t>(size));
      if (TrimBlanks(text).empty()) return true;
      if (p[size - 1] == ' ' && p[0] != ' ') NumericAlignments[field] = naLeft;
      return false;
    }
    case 'B':
    case 'G':
    case 'M':
    case 'W': {
      if (IsMemoReferenceUnavailable(field)) return true;
      std::string_view text(reinterpret_cast<const char*>(p), static_cast<size_t>(size));
      if (TrimBlanks(text).empty()) return true;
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
  const std::string_view trimmed = TrimBlanks(raw);
  if (trimmed.empty()) return 0.0;
  if (double plain; ParsePlainDecimal(trimmed, plain)) return plain;
  if (SameTextAscii(trimmed, "OUT")) return 0.0;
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
  // The usual form, eight digits of a valid date, straight from the bytes as the column
  // reader decodes it; everything else takes the general path below.
  TDateTime digitDate = 0;
  if (size >= 8 && DecodeDigitDate(FieldData(field), digitDate)) {
    value = Variant::FromDate(digitDate);
    return;
  }
  std::string_view raw(reinterpret_cast<const char*>(FieldData(field)),
                       static_cast<size_t>(std::min<int32_t>(8, size)));
  std::string_view text = TrimBlanks(raw);
  // Blank, and the all-zero form other writers use for an empty date, are no date.
  if (text.empty() || text == "00000000") {
    value = Variant::Null();
    return;
  }
  auto part = [&](size_t from, size_t count, int64_t& out) {
    if (from >= text.size()) return false;
    return ParseWholeNumber(TrimBlanks(text.substr(from, count)), -32768, 32767, out);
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
  std::string_view text = TrimBlanks(raw);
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
  std::string_view text = TrimBlanks(raw);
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
  std::string_view text = TrimBlanks(raw);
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
  TextDecoder.Use(Encoding);
  return TextDecoder.DecodeInto(bytes, out);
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

bool TDBFDBase::PlanPlainLetter(int field, TReadStep& step) {
  const TDBFFieldTrait* trait = DBFFindFieldTrait(GetFieldType(field), Format);
  if (trait == nullptr) return false;
  switch (trait->ReadKind) {
    case rkNumber:
      step.Whole = GetFieldDecimals(field) == 0;
      [[fallthrough]];
    case rkText:
    case rkDate:
    case rkLogical:
      step.Kind = trait->ReadKind;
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

const std::vector<TDBFColumn>& TDBFDBase::ReadColumns() {
  UpdateReadPlan();
  return ReadPlan;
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

// A text field's value from its bytes at p: ReadTextValue's text, or Null for a blank field.
[[gnu::always_inline]] inline void TDBFDBase::ReadPlannedText(Variant& value,
                                                              const TReadStep& step,
                                                              const uint8_t* p) {
  bool ascii;
  const size_t n = ScanDBFText(step, p, ascii);
  if (IsDBFBlankText(step, p, n)) {
    value.SetNull();
    return;
  }
  // ASCII where the encoding keeps it as it is (UTF-8 too): the bytes themselves.
  TextDecoder.Use(Encoding);
  if (ascii && TextDecoder.KeepsAscii()) {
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
      ReadPlannedText(value, step, p);
      return;
    case rkNumber: {
      int64_t integer;
      double real;
      bool isReal;
      switch (ReadDBFNumber(step, p, NumericAlignments[static_cast<size_t>(field)], integer, real,
                            isReal)) {
        case drValue:
          if (isReal)
            value.SetDouble(real);
          else
            value.SetInt64(integer);
          return;
        case drNull:
          value.SetNull();
          return;
        default:
          value.Clear();
          ReadNumber(value, field);
          return;
      }
    }
    case rkDate: {
      TDateTime date;
      switch (ReadDBFDate(step, p, date)) {
        case drValue:
          value.SetDate(date);
          return;
        case drNull:
          value.SetNull();
          return;
        default:
          value.Clear();
          ReadDate(value, field);
          return;
      }
    }
    case rkLogical: {
      bool flag;
      switch (ReadDBFLogical(p, flag, LogicalFormats[static_cast<size_t>(field)])) {
        case drValue:
          value.SetBoolean(flag);
          return;
        case drNull:
          value.SetNull();
          return;
        default:
          value.Clear();
          if (IgnoreDataErrors) return;
          RaiseInvalidData(field);
      }
    }
    case rkInteger:
      value.SetInteger(ReadDBFInteger(p));
      return;
    case rkDouble:
      value.SetDouble(ReadDBFDouble(p));
      return;
    case rkCurrency:
      value.SetCurrency(Currency::FromRaw(ReadDBFCurrency(p)));
      return;
    case rkDateTime: {
      TDateTime date;
      switch (ReadDBFDateTime(p, date)) {
        case drValue:
          value.SetDate(date);
          return;
        case drNull:
          value.SetNull();
          return;
        default:
          // Anything out of the usual takes the Visual FoxPro reader.
          ReadFieldValue(value, field);
          return;
      }
    }
    case rkMemoBlock: {
      const int32_t block = ReadDBFMemoBlock(p);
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
    MemoFile->SetRecordStamp(Stream ? Stream->ReadStamp() : 0);
    if (blob->Cached())
      MemoFile->ReadValueInto(*blob->GetData(), block, size, asBinary);  // a blob handed out again
    else
      MemoFile->ReadValue(*blob, block, size, asBinary);
  }
  value.Clear();
  blob.Detach()->ToVariant(value);
}

bool TDBFDBase::ReadMemoText(std::string& text, int field, int32_t block) {
  CheckField(field);
  if (!MemoFile) return false;
  MemoFile->SetRecordStamp(Stream ? Stream->ReadStamp() : 0);
  MemoFile->ReadValueText(text, block, -1);
  return true;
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
  std::string s(TrimBlanks(text));
  // ISO 8601 joins date and time with 'T'.
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  TDateTime value = 0;
  if (TryStrToDateTime(s, value, FormatSettings)) return value;
  return 0;
}

TDateTime TDBFDBase::FieldTextToDateTime(int field, std::string_view text) {
  std::string s(TrimBlanks(text));
  if (s.empty()) return 0;
  // ISO 8601 joins date and time with 'T'.
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  TDateTime value = 0;
  if (TryStrToTime(s, value, FormatSettings) || !TryStrToDateTime(s, value, FormatSettings))
    throw EConvertError(Msg(SInvalidDate, {ShownText(text), GetFieldName(field)}));
  return value;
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

int64_t TDBFDBase::WholeOfBoundInteger(const Variant& v) {
  return v.VType() == varBoolean ? (v.RawBoolean() ? 1 : 0) : v.AsInt64();
}

double TDBFDBase::DoubleOfBoundFloat(int field, const Variant& v) {
  if (v.VType() == varDate) RaiseDataTypeMismatch(field);
  return v.AsDouble();
}

void TDBFDBase::RaiseInvalidData(int field) {
  throw Exception(Msg(SInvalidData, {GetFieldName(field), FileName}));
}

std::string TDBFDBase::ShownText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    if (c == '\0')
      shown += "\\x00";
    else
      shown += c;
  }
  return shown;
}

void TDBFDBase::RaiseInvalidNumber(int field, std::string_view text) {
  throw EConvertError(Msg(SInvalidNumber, {ShownText(text), GetFieldName(field)}));
}

void TDBFDBase::GetFieldDesc(int field, int32_t& /*counter*/, TVirtualFieldDesc& desc) {
  CheckField(field);
  std::string name = GetFieldName(field);
  name = CasedName(std::move(name));
  desc.Name = std::move(name);
  char letter = GetFieldType(field);
  uint8_t flags = GetFieldFlags(field);
  uint16_t subType = GetDataType(field);
  if (Format == dfVisualFoxPro && (flags & DBFFieldAutoIncrement) != 0)
    subType = dbfAutoincrement;
  desc.SubType = subType;
  const TDBFFieldTrait* trait = DBFFindFieldTrait(letter, Format);
  if (trait != nullptr && trait->ReportsLength)
    desc.Length = static_cast<uint16_t>(GetFieldSize(field));
  uint8_t decimals = GetFieldDecimals(field);
  desc.Scale = decimals;
  desc.DataType = DBFDataTypeToDataKind(subType, decimals > 0);
  desc.Indexed = subType == dbfAutoincrement || IsKeyField(field);
  // A column that can read as NULL is never NOT NULL: SQL would fold IS NULL to false.
  desc.Required =
      !(IsNullableType(letter, flags) || AllFieldsAsNullable) && !CanFieldReadNull(field);
  desc.Hidden = (flags & DBFFieldSystem) != 0;
  desc.FieldNo = field;
}

}  // namespace travo
