#include "typemap/CRDataTypeMap.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "foundation/DBFDataTypes.h"
#include "foundation/MemBlob.h"
#include "foundation/MemHeap.h"
#include "foundation/VirtualValues.h"
#include "platform/Locale.h"
#include "platform/Unicode.h"

namespace travo {

// ---------------------------------------------------------------------------------------------
// Conversion contract

const std::array<std::string_view, ConvertStatusCount> ConvertStatusMessages = {
    "",
    "Binary value is too long: %s",
    "String value is too long: %s",
    "Date or time value was truncated: %s",
    "Fractional part was truncated: %s",
    "Invalid binary value: %s",
    "Invalid blob value: %s",
    "Value can't be converted: %s",
    "%s has invalid scale",
    "Value is too long: %s",
    "Value is out of range: %s",
    "%s is an invalid boolean value",
    "%s is an invalid GUID value",
    "%s is an invalid Interval value",
    "%s is an invalid date or time value",
    "%s is an invalid SQLTimeStamp value",
    "%s is an invalid integer value",
    "%s is an invalid numeric value",
};

std::string_view ConvertStatusMessage(TConvertStatus status) {
  if (status >= ConvertStatusCount) return {};
  return ConvertStatusMessages[status];
}

std::string FormatConvertStatusMessage(TConvertStatus status, std::string_view valueText) {
  std::string_view message = ConvertStatusMessage(status);
  std::string result(message);
  // The value's text goes in literally: it may hold '%' and must not be read as a directive.
  size_t pos = result.find("%s");
  if (pos != std::string::npos) result.replace(pos, 2, valueText);
  return result;
}

namespace TSizeConverters {
int32_t SameLength(int32_t value) { return value; }
int32_t CharsToBytes(int32_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) * 2u);
}
// A negative length is not a length: 0 rather than the huge value an unsigned shift would give.
int32_t BytesToChars(int32_t value) { return value < 0 ? 0 : value >> 1; }
int32_t ZeroLength(int32_t) { return 0; }
int32_t GuidTextLength(int32_t) { return 38; }
}  // namespace TSizeConverters

// ---------------------------------------------------------------------------------------------
// Result writers

namespace {

int32_t MeasureAnsi(const void* source) {
  return static_cast<int32_t>(std::strlen(static_cast<const char*>(source)));
}

int32_t MeasureWide(const void* source) {
  const uint8_t* p = static_cast<const uint8_t*>(source);
  int32_t n = 0;
  for (;; ++n) {
    uint16_t unit;
    std::memcpy(&unit, p + static_cast<size_t>(n) * 2, 2);
    if (unit == 0) return n;
  }
}

uint16_t WideUnitAt(const uint8_t* p, int32_t index) {
  uint16_t unit;
  std::memcpy(&unit, p + static_cast<size_t>(index) * 2, 2);
  return unit;
}

// How many of the `available` 8-bit units at src to keep in a cut to `room` units without ending
// inside a UTF-8 character.
int32_t AnsiCutLength(const uint8_t* src, int32_t available, int32_t room) {
  if (room >= available) return available;
  std::string_view text(reinterpret_cast<const char*>(src), static_cast<size_t>(available));
  return static_cast<int32_t>(UTF8CutLength(text, static_cast<size_t>(room)));
}

// The same for UTF-16: never between the two halves of a surrogate pair.
int32_t WideCutLength(const uint8_t* src, int32_t available, int32_t room) {
  if (room >= available) return available;
  if (room > 0) {
    uint16_t last = WideUnitAt(src, room - 1);
    uint16_t next = WideUnitAt(src, room);
    if (last >= 0xD800 && last <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) return room - 1;
  }
  return room;
}

// Steps 1-3 shared by the text and byte writers: measure (text only), take offsets off, compare.
// Returns false when the writer must return at once (truncated without IgnoreErrors).
bool PrepareCopy(int32_t sourceOffset, int32_t& sourceLength, int32_t destOffset,
                 int32_t& destLength, bool ignoreErrors, TConvertStatus truncStatus,
                 TConvertStatus& status) {
  sourceLength -= sourceOffset;
  destLength -= destOffset;
  if (sourceLength <= destLength) {
    destLength = sourceLength;
    status = csSuccess;
    return true;
  }
  status = truncStatus;
  return ignoreErrors;
}

enum THeapForm : uint8_t { hfAnsi, hfWide, hfBytes, hfVarBytes };

TConvertStatus CopyToHeap(THeapForm form, TStringHeap* heap, const void* source,
                          int32_t sourceOffset, int32_t& sourceLength, void* destCell,
                          int32_t destOffset, int32_t& destLength, bool ignoreErrors) {
  const bool text = form == hfAnsi || form == hfWide;
  if (text && sourceLength < 0)
    sourceLength = form == hfAnsi ? MeasureAnsi(source) : MeasureWide(source);
  if (form == hfVarBytes) {
    // The count word holds at most 65535: never promise more room than that.
    int32_t maxRoom = std::max<int32_t>(0, 65535 - destOffset) + destOffset;
    destLength = std::min(destLength, maxRoom);
  }
  TConvertStatus status;
  if (!PrepareCopy(sourceOffset, sourceLength, destOffset, destLength, ignoreErrors,
                   text ? csStringTruncated : csBinaryTruncated, status))
    return status;
  if (destLength < 0 || destOffset < 0 || (form == hfVarBytes && destOffset > 65535)) {
    // Nothing to write (an offset past the value's end, or past what the count word counts).
    destLength += destOffset;
    return status;
  }
  TRAVO_ASSERT(heap != nullptr);

  const int32_t unit = form == hfWide ? 2 : 1;
  const uint8_t* src = static_cast<const uint8_t*>(source) + static_cast<size_t>(sourceOffset) * unit;
  int32_t count = destLength;
  if (status != csSuccess && form == hfAnsi) count = AnsiCutLength(src, sourceLength, count);
  if (status != csSuccess && form == hfWide) count = WideCutLength(src, sourceLength, count);

  const int32_t header = form == hfVarBytes ? 2 : 0;
  const int64_t units = static_cast<int64_t>(destOffset) + count;
  const int64_t size = form == hfWide ? (units + 1) * 2 : units + 1 + (form == hfVarBytes ? 1 : 0);
  TRAVO_ASSERT(size <= INT32_MAX);
  uint8_t* buf = static_cast<uint8_t*>(heap->NewBuf(static_cast<int32_t>(size)));

  // The units before DestOffset come from the old buffer when it has them, else they are zero.
  const size_t prefixBytes = static_cast<size_t>(destOffset) * unit;
  size_t kept = 0;
  void* old = LoadCellPointer(destCell);
  if (old != nullptr && prefixBytes > 0) {
    int32_t oldCapacity = TStringHeap::BufCapacity(old) - header;
    kept = std::min(prefixBytes, static_cast<size_t>(std::max(0, oldCapacity)));
    std::memcpy(buf + header, static_cast<const uint8_t*>(old) + header, kept);
  }
  std::memset(buf + header + kept, 0, prefixBytes - kept);
  std::memcpy(buf + header + prefixBytes, src, static_cast<size_t>(count) * unit);
  // The closing NUL of text, the spare byte of dkExtBytes.
  if (form != hfVarBytes) std::memset(buf + header + static_cast<size_t>(units) * unit, 0, unit);
  if (form == hfVarBytes) {
    uint16_t word = static_cast<uint16_t>(units);
    std::memcpy(buf, &word, 2);
  }
  if (old != nullptr) heap->DisposeBuf(old);
  StoreCellPointer(destCell, buf);
  destLength = static_cast<int32_t>(units);
  return status;
}

}  // namespace

namespace TDataConverters {

TConvertStatus CopyAnsiChars(const void* Source, int32_t SourceOffset, int32_t& SourceLength,
                             void* Dest, int32_t DestOffset, int32_t& DestLength,
                             bool IgnoreErrors) {
  if (SourceLength < 0) SourceLength = MeasureAnsi(Source);
  TConvertStatus status;
  if (!PrepareCopy(SourceOffset, SourceLength, DestOffset, DestLength, IgnoreErrors,
                   csStringTruncated, status))
    return status;
  if (DestLength >= 0 && DestOffset >= 0) {
    const uint8_t* src = static_cast<const uint8_t*>(Source) + SourceOffset;
    uint8_t* dst = static_cast<uint8_t*>(Dest) + DestOffset;
    int32_t count = status == csSuccess ? DestLength : AnsiCutLength(src, SourceLength, DestLength);
    std::memcpy(dst, src, static_cast<size_t>(count));
    // The NUL, and zeros over the room a cut character left, so no stale byte follows the text.
    std::memset(dst + count, 0, static_cast<size_t>(DestLength - count) + 1);
    DestLength = count;
  }
  DestLength += DestOffset;
  return status;
}

TConvertStatus CopyWideChars(const void* Source, int32_t SourceOffset, int32_t& SourceLength,
                             void* Dest, int32_t DestOffset, int32_t& DestLength,
                             bool IgnoreErrors) {
  if (SourceLength < 0) SourceLength = MeasureWide(Source);
  TConvertStatus status;
  if (!PrepareCopy(SourceOffset, SourceLength, DestOffset, DestLength, IgnoreErrors,
                   csStringTruncated, status))
    return status;
  if (DestLength >= 0 && DestOffset >= 0) {
    const uint8_t* src = static_cast<const uint8_t*>(Source) + static_cast<size_t>(SourceOffset) * 2;
    uint8_t* dst = static_cast<uint8_t*>(Dest) + static_cast<size_t>(DestOffset) * 2;
    int32_t count = status == csSuccess ? DestLength : WideCutLength(src, SourceLength, DestLength);
    std::memcpy(dst, src, static_cast<size_t>(count) * 2);
    std::memset(dst + static_cast<size_t>(count) * 2, 0,
                (static_cast<size_t>(DestLength - count) + 1) * 2);
    DestLength = count;
  }
  DestLength += DestOffset;
  return status;
}

TConvertStatus CopyAnsiCharsToHeap(TStringHeap* StringHeap, const void* Source,
                                   int32_t SourceOffset, int32_t& SourceLength, void* DestCell,
                                   int32_t DestOffset, int32_t& DestLength, bool IgnoreErrors) {
  return CopyToHeap(hfAnsi, StringHeap, Source, SourceOffset, SourceLength, DestCell, DestOffset,
                    DestLength, IgnoreErrors);
}

TConvertStatus CopyWideCharsToHeap(TStringHeap* StringHeap, const void* Source,
                                   int32_t SourceOffset, int32_t& SourceLength, void* DestCell,
                                   int32_t DestOffset, int32_t& DestLength, bool IgnoreErrors) {
  return CopyToHeap(hfWide, StringHeap, Source, SourceOffset, SourceLength, DestCell, DestOffset,
                    DestLength, IgnoreErrors);
}

TConvertStatus CopyBytesToHeap(TStringHeap* StringHeap, const void* Source, int32_t SourceOffset,
                               int32_t& SourceLength, void* DestCell, int32_t DestOffset,
                               int32_t& DestLength, bool IgnoreErrors) {
  return CopyToHeap(hfBytes, StringHeap, Source, SourceOffset, SourceLength, DestCell, DestOffset,
                    DestLength, IgnoreErrors);
}

TConvertStatus CopyVarBytesToHeap(TStringHeap* StringHeap, const void* Source,
                                  int32_t SourceOffset, int32_t& SourceLength, void* DestCell,
                                  int32_t DestOffset, int32_t& DestLength, bool IgnoreErrors) {
  return CopyToHeap(hfVarBytes, StringHeap, Source, SourceOffset, SourceLength, DestCell,
                    DestOffset, DestLength, IgnoreErrors);
}

TConvertStatus CopyBytesToBlob(const void* Source, int32_t SourceOffset, int32_t& SourceLength,
                               void* BlobCell, int32_t DestOffset, int32_t& DestLength,
                               bool IgnoreErrors) {
  SourceLength -= SourceOffset;
  if (DestLength > 0) DestLength -= DestOffset;
  TConvertStatus status = csSuccess;
  if (DestLength > 0 && DestLength < SourceLength) {
    status = csBinaryTruncated;
    if (!IgnoreErrors) return status;
  } else {
    DestLength = SourceLength;
  }
  TBlob* blob = static_cast<TBlob*>(LoadCellPointer(BlobCell));
  TRAVO_ASSERT_MSG(blob != nullptr, "Blob cell without a blob");
  blob->EnableCache();
  if (DestOffset == 0) blob->Clear();
  if (DestLength > 0 && DestOffset >= 0)
    blob->Write(static_cast<uint32_t>(DestOffset), static_cast<uint32_t>(DestLength),
                static_cast<const uint8_t*>(Source) + SourceOffset);
  DestLength += DestOffset;
  return status;
}

}  // namespace TDataConverters

// ---------------------------------------------------------------------------------------------
// Exceptions

EDataMappingError::EDataMappingError(std::string_view fieldName, TConvertStatus status,
                                     std::string_view valueText)
    : EDataTypeMappingError(MakeMessage(fieldName, status, valueText)) {}

std::string EDataMappingError::MakeMessage(std::string_view fieldName, TConvertStatus status,
                                           std::string_view valueText) {
  std::string message = "Field: ";
  message += fieldName;
  message += ". ";
  message += FormatConvertStatusMessage(status, valueText);
  return message;
}

// ---------------------------------------------------------------------------------------------
// Converter entries and dictionaries

namespace {
const char* const kCapacityOutOfBounds = "List capacity out of bounds";
const char* const kDuplicates = "List does not allow duplicates";

bool InRange(int32_t value, int32_t minimum, int32_t maximum) {
  if (value == -1) return true;
  return (minimum == -1 || minimum <= value) && (maximum == -1 || maximum >= value);
}
}  // namespace

TFetchConverter::TFetchConverter(uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax,
                                 int32_t DBScaleMin, int32_t DBScaleMax, TDataKind DataType,
                                 TDataKind DestDataType, TConvertProc GetProc,
                                 TConvertProc PutProc)
    : DBType(DBType), DBLengthMin(DBLengthMin), DBLengthMax(DBLengthMax), DBScaleMin(DBScaleMin),
      DBScaleMax(DBScaleMax), DataType(DataType), DestDataType(DestDataType), GetProc(GetProc),
      PutProc(PutProc) {}

TOnDemandConverter::TOnDemandConverter(TDataKind SourceType, TDataKind DestType,
                                       TConvertProc GetProc, TConvertProc PutProc,
                                       TSizeConvertProc LengthProc, TSizeConvertProc ScaleProc)
    : SourceType(SourceType), DestType(DestType), LengthProc(LengthProc), ScaleProc(ScaleProc),
      GetProc(GetProc), PutProc(PutProc) {}

int32_t ConverterHashCode(uint16_t k1, uint16_t k2) {
  uint32_t a = k1, b = k2;
  uint32_t h = (a == 0 && b == 0) ? 42u : (a ^ b) ^ (b << 3) ^ (a << 6) ^ (b << 9) ^ (a << 12);
  const uint32_t mask = 0x7FFFFFFFu;
  return static_cast<int32_t>(((h & mask) + 1u) & mask);
}

template <class TEntry>
TConverterDictionary<TEntry>::TConverterDictionary(int32_t capacity) {
  if (capacity < 0) throw EDataTypeMappingError(kCapacityOutOfBounds);
  SetCapacity(capacity);
}

template <class TEntry>
void TConverterDictionary<TEntry>::SetCapacity(int32_t capacity) {
  if (capacity == TableLength()) return;
  if (capacity < FCount) throw EDataTypeMappingError(kCapacityOutOfBounds);
  if (capacity == 0) {
    Clear();
    return;
  }
  int64_t length = 4;
  while (length < capacity) length *= 2;
  if (length / 2 + length / 4 < capacity) length *= 2;
  if (length > (int64_t{1} << 30)) throw EDataTypeMappingError(kCapacityOutOfBounds);
  Rehash(static_cast<int32_t>(length));
}

template <class TEntry>
void TConverterDictionary<TEntry>::Grow() {
  int32_t length = TableLength();
  if (length >= (1 << 30)) throw EDataTypeMappingError(kCapacityOutOfBounds);
  Rehash(length == 0 ? 4 : length * 2);
}

template <class TEntry>
void TConverterDictionary<TEntry>::Rehash(int32_t newLength) {
  std::vector<TConverterDictionaryItem<TEntry>> old = std::move(FItems);
  FItems = std::vector<TConverterDictionaryItem<TEntry>>(static_cast<size_t>(newLength));
  FGrowThreshold = static_cast<int32_t>(static_cast<uint32_t>(newLength) >> 1);
  // Walk the old table from just after an empty slot, so that a run of slots that wraps past
  // the table's end is moved in probe order: entries of one key pair then keep their order
  // (overlapping fetch ranges resolve to the first registered entry after any rehash).
  const size_t oldLength = old.size();
  size_t start = 0;
  while (start < oldLength && old[start].HashCode != 0) ++start;
  for (size_t n = 0; n < oldLength; ++n) {
    auto& item = old[(start + 1 + n) % oldLength];
    if (item.HashCode == 0) continue;
    auto& slot = FItems[static_cast<size_t>(FindEmptySlot(item.HashCode))];
    slot.HashCode = item.HashCode;
    slot.Converter = std::move(item.Converter);
  }
}

template <class TEntry>
int32_t TConverterDictionary<TEntry>::FindEmptySlot(int32_t hashCode) const {
  const int32_t mask = TableLength() - 1;
  int32_t slot = hashCode & mask;
  while (FItems[static_cast<size_t>(slot)].HashCode != 0) slot = (slot + 1) & mask;
  return slot;
}

template <class TEntry>
void TConverterDictionary<TEntry>::Clear() {
  FItems.clear();
  FItems.shrink_to_fit();
  FCount = 0;
  FGrowThreshold = 0;
}

template <class TEntry>
TEntry* TConverterDictionary<TEntry>::Store(int32_t index, int32_t hashCode,
                                            std::unique_ptr<TEntry> entry) {
  auto& slot = FItems[static_cast<size_t>(~index)];
  slot.HashCode = hashCode;
  slot.Converter = std::move(entry);
  ++FCount;
  return slot.Converter.get();
}

template class TConverterDictionary<TFetchConverter>;
template class TConverterDictionary<TOnDemandConverter>;

// Walks the probe of hashCode; returns the first slot for which matches(entry) holds, else the
// complement of the empty slot that ended the walk (INT32_MIN without slots).
template <class TEntry, class TMatch>
static int32_t Probe(const std::vector<TConverterDictionaryItem<TEntry>>& items, int32_t hashCode,
                     TMatch matches) {
  if (items.empty()) return INT32_MIN;
  const int32_t mask = static_cast<int32_t>(items.size()) - 1;
  int32_t slot = hashCode & mask;
  for (;;) {
    const auto& item = items[static_cast<size_t>(slot)];
    if (item.HashCode == 0) return ~slot;
    if (item.HashCode == hashCode && matches(*item.Converter)) return slot;
    slot = (slot + 1) & mask;
  }
}

TFetchConverter* TFetchConverterDictionary::Add(std::unique_ptr<TFetchConverter> entry) {
  TRAVO_ASSERT(entry != nullptr);
  if (FCount >= FGrowThreshold) Grow();
  const TFetchConverter& e = *entry;
  int32_t index = IndexOfKey(e.DBType, e.DBLengthMin, e.DBLengthMax, e.DBScaleMin, e.DBScaleMax,
                             e.DataType);
  if (index >= 0) throw EDataTypeMappingError(kDuplicates);
  return Store(index, ConverterHashCode(e.DBType, e.DataType), std::move(entry));
}

int32_t TFetchConverterDictionary::IndexOfKey(uint16_t DBType, int32_t DBLengthMin,
                                              int32_t DBLengthMax, int32_t DBScaleMin,
                                              int32_t DBScaleMax, TDataKind DataType) const {
  return Probe(FItems, ConverterHashCode(DBType, DataType), [&](const TFetchConverter& e) {
    return e.DBType == DBType && e.DataType == DataType && e.DBLengthMin == DBLengthMin &&
           e.DBLengthMax == DBLengthMax && e.DBScaleMin == DBScaleMin && e.DBScaleMax == DBScaleMax;
  });
}

int32_t TFetchConverterDictionary::IndexOfMatch(uint16_t DBType, int32_t DBLength, int32_t DBScale,
                                                TDataKind DataType) const {
  return Probe(FItems, ConverterHashCode(DBType, DataType), [&](const TFetchConverter& e) {
    return e.DBType == DBType && e.DataType == DataType &&
           InRange(DBLength, e.DBLengthMin, e.DBLengthMax) &&
           InRange(DBScale, e.DBScaleMin, e.DBScaleMax);
  });
}

TFetchConverter* TFetchConverterDictionary::Find(uint16_t DBType, int32_t DBLength,
                                                 int32_t DBScale, TDataKind DataType) const {
  int32_t index = IndexOfMatch(DBType, DBLength, DBScale, DataType);
  return index >= 0 ? FItems[static_cast<size_t>(index)].Converter.get() : nullptr;
}

TOnDemandConverter* TOnDemandConverterDictionary::Add(std::unique_ptr<TOnDemandConverter> entry) {
  TRAVO_ASSERT(entry != nullptr);
  if (FCount >= FGrowThreshold) Grow();
  int32_t index = IndexOfKey(entry->SourceType, entry->DestType);
  if (index >= 0) throw EDataTypeMappingError(kDuplicates);
  int32_t hash = ConverterHashCode(entry->SourceType, entry->DestType);
  return Store(index, hash, std::move(entry));
}

int32_t TOnDemandConverterDictionary::IndexOfKey(TDataKind SourceType, TDataKind DestType) const {
  return Probe(FItems, ConverterHashCode(SourceType, DestType), [&](const TOnDemandConverter& e) {
    return e.SourceType == SourceType && e.DestType == DestType;
  });
}

TOnDemandConverter* TOnDemandConverterDictionary::Find(TDataKind SourceType,
                                                       TDataKind DestType) const {
  int32_t index = IndexOfKey(SourceType, DestType);
  return index >= 0 ? FItems[static_cast<size_t>(index)].Converter.get() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Converter manager

TConverterManager::TConverterManager(std::span<const TBuiltInConverterRow> rows) {
  for (const TBuiltInConverterRow& row : rows)
    AddOnDemandConverter(row.SourceType, row.DestType, row.GetProc, row.PutProc, row.LengthProc,
                         row.ScaleProc);
}

TConverterManager::~TConverterManager() = default;

TFetchConverter* TConverterManager::AddFetchConverter(std::unique_ptr<TFetchConverter> entry) {
  return FFetchConverters.Add(std::move(entry));
}

TFetchConverter* TConverterManager::AddFetchConverter(uint16_t DBType, TDataKind DataType) {
  return AddFetchConverter(DBType, -1, -1, -1, -1, DataType, DataType, nullptr, nullptr);
}

TFetchConverter* TConverterManager::AddFetchConverter(uint16_t DBType, TDataKind DataType,
                                                      TDataKind DestDataType, TConvertProc GetProc,
                                                      TConvertProc PutProc) {
  return AddFetchConverter(DBType, -1, -1, -1, -1, DataType, DestDataType, GetProc, PutProc);
}

TFetchConverter* TConverterManager::AddFetchConverter(uint16_t DBType, int32_t DBLengthMin,
                                                      int32_t DBLengthMax, int32_t DBScaleMin,
                                                      int32_t DBScaleMax, TDataKind DataType) {
  return AddFetchConverter(DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, DataType,
                           DataType, nullptr, nullptr);
}

TFetchConverter* TConverterManager::AddFetchConverter(uint16_t DBType, int32_t DBLengthMin,
                                                      int32_t DBLengthMax, int32_t DBScaleMin,
                                                      int32_t DBScaleMax, TDataKind DataType,
                                                      TDataKind DestDataType, TConvertProc GetProc,
                                                      TConvertProc PutProc) {
  return FFetchConverters.Add(std::make_unique<TFetchConverter>(
      DBType, DBLengthMin, DBLengthMax, DBScaleMin, DBScaleMax, DataType, DestDataType, GetProc,
      PutProc));
}

void TConverterManager::AddFetchRules(std::initializer_list<uint16_t> types, int32_t lengthMin,
                                      int32_t lengthMax, int32_t scaleMin, int32_t scaleMax,
                                      std::initializer_list<TFetchRule> rules) {
  for (uint16_t type : types)
    for (const TFetchRule& rule : rules)
      AddFetchConverter(type, lengthMin, lengthMax, scaleMin, scaleMax, rule.Field, rule.Source,
                        nullptr, nullptr);
}

void TConverterManager::AddFetchRules(std::initializer_list<uint16_t> types,
                                      std::initializer_list<TFetchRule> rules) {
  AddFetchRules(types, -1, -1, -1, -1, rules);
}

void TConverterManager::ClearFetchConverters() { FFetchConverters.Clear(); }

TOnDemandConverter* TConverterManager::AddOnDemandConverter(
    std::unique_ptr<TOnDemandConverter> entry) {
  return FOnDemandConverters.Add(std::move(entry));
}

TOnDemandConverter* TConverterManager::AddOnDemandConverter(TDataKind SourceType,
                                                            TDataKind DestType,
                                                            TConvertProc GetProc,
                                                            TConvertProc PutProc,
                                                            TSizeConvertProc LengthProc,
                                                            TSizeConvertProc ScaleProc) {
  return FOnDemandConverters.Add(std::make_unique<TOnDemandConverter>(
      SourceType, DestType, GetProc, PutProc, LengthProc, ScaleProc));
}

void TConverterManager::ClearOnDemandConverters() { FOnDemandConverters.Clear(); }

std::string TConverterManager::GetDateFormat() const { return {}; }
std::string TConverterManager::GetTimeFormat() const { return {}; }
std::string TConverterManager::GetDateTimeFormat() const { return {}; }
uint16_t TConverterManager::GetProviderCode() const { return 0; }

// ---------------------------------------------------------------------------------------------
// Database type catalogue

namespace {

// Character, numeric and binary columns of a DBF table have a declared length; numeric ones also
// a count of decimals.
constexpr TDBTypeInfoRow kDBFRows[] = {
    {dbfChar, "Char", true, false},
    {dbfMemo, "Memo", false, false},
    {dbfNumeric, "Numeric", true, true},
    {dbfDate, "Date", false, false},
    {dbfTime, "Time", false, false},
    {dbfLogical, "Logical", false, false},
    {dbfFloat, "Float", true, true},
    {dbfDouble, "Double", false, false},
    {dbfInteger, "Integer", false, false},
    {dbfBlob, "Blob", false, false},
    {dbfVarBinary, "VarBinary", true, false},
    {dbfVarChar, "VarChar", true, false},
    {dbfCurrency, "Currency", false, false},
    {dbfAutoincrement, "Autoincrement", false, false},
};

constexpr TDBTypeInfoRow kLiteRows[] = {
    {ltInteger, "Integer", false, false},
    {ltReal, "Real", false, false},
    {ltText, "Text", false, false},
    {ltBLOB, "BLOB", false, false},
    {ltUnknown, "Unknown", false, false},
    {ltTinyInt, "TinyInt", false, false},
    {ltInt2, "Int2", false, false},
    {ltSmallInt, "SmallInt", false, false},
    {ltInt, "Int", false, false},
    {ltMediumInt, "MediumInt", false, false},
    {ltBigInt, "BigInt", false, false},
    {ltUnsignedBigInt, "Unsigned BigInt", false, false},
    {ltInt8, "Int8", false, false},
    {ltInt64, "Int64", false, false},
    {ltChar, "Char", true, false},
    {ltVarChar, "VarChar", true, false},
    {ltCLOB, "CLOB", false, false},
    {ltFloat, "Float", false, false},
    {ltDouble, "Double", false, false},
    {ltNumeric, "Numeric", true, true},
    {ltDecimal, "Decimal", true, true},
    {ltNumber, "Number", true, true},
    {ltMoney, "Money", false, false},
    {ltBool, "Bool", false, false},
    {ltBinary, "Binary", true, false},
    {ltVarBinary, "VarBinary", true, false},
    {ltDate, "Date", false, false},
    {ltTime, "Time", false, false},
    {ltDateTime, "DateTime", false, false},
    {ltTimestamp, "Timestamp", false, false},
    {ltBit, "Bit", false, false},
    {ltTimestampTZ, "Timestamp with time zone", false, false},
    {ltGUID, "GUID", false, false},
};

constexpr TDBTypeInfoRow kVirtualRows[] = {
    {vqString, "String", false, false},
    {vqWideString, "WideString", false, false},
    {vqChar, "Char", false, false},
    {vqWideChar, "WideChar", false, false},
    {vqTinyInt, "TinyInt", false, false},
    {vqByte, "Byte", false, false},
    {vqSmallInt, "SmallInt", false, false},
    {vqInteger, "Integer", false, false},
    {vqWord, "Word", false, false},
    {vqLongWord, "LongWord", false, false},
    {vqInt64, "Int64", false, false},
    {vqUInt64, "UInt64", false, false},
    {vqSingle, "Single", false, false},
    {vqFloat, "Float", false, false},
    {vqExtended, "Extended", false, false},
    {vqCurrency, "Currency", false, false},
    {vqNumeric, "Numeric", false, false},
    {vqBCD, "BCD", false, false},
    {vqFmtBCD, "FmtBCD", false, false},
    {vqDate, "Date", false, false},
    {vqTime, "Time", false, false},
    {vqDateTime, "DateTime", false, false},
    {vqTimestamp, "Timestamp", false, false},
    {vqTimestampOffset, "TimestampOffset", false, false},
    {vqBoolean, "Boolean", false, false},
    {vqBytes, "Bytes", false, false},
    {vqVarBytes, "VarBytes", false, false},
    {vqExtVarBytes, "ExtVarBytes", false, false},
    {vqBLOB, "BLOB", false, false},
    {vqMemo, "Memo", false, false},
    {vqWideMemo, "WideMemo", false, false},
    {vqObject, "Object", false, false},
    {vqArray, "Array", false, false},
    {vqTable, "Table", false, false},
    {vqGUID, "GUID", false, false},
    {vqCursor, "Cursor", false, false},
    {vqXML, "XML", false, false},
};

}  // namespace

std::span<const TDBTypeInfoRow> DBFDBTypeInfoRows() { return kDBFRows; }
std::span<const TDBTypeInfoRow> LiteDBTypeInfoRows() { return kLiteRows; }
std::span<const TDBTypeInfoRow> VirtualDBTypeInfoRows() { return kVirtualRows; }

TDBTypeInfo* TDBTypeInfos::Add(uint16_t DBType, std::string_view TypeName, bool LengthAllowed,
                               bool ScaleAllowed) {
  if (DBType == 0) return nullptr;
  if (TDBTypeInfo* existing = FindTypeInfo(DBType)) return existing;
  auto info = std::make_unique<TDBTypeInfo>(DBType, std::string(TypeName), LengthAllowed,
                                            ScaleAllowed);
  TDBTypeInfo* raw = info.get();
  FByCode.emplace(DBType, raw);
  try {
    FList.Add(std::move(info));
  } catch (...) {
    FByCode.erase(DBType);
    throw;
  }
  return raw;
}

void TDBTypeInfos::AddRows(std::span<const TDBTypeInfoRow> rows) {
  for (const TDBTypeInfoRow& row : rows)
    Add(row.DBType, row.TypeName, row.LengthAllowed, row.ScaleAllowed);
}

TDBTypeInfo* TDBTypeInfos::FindTypeInfo(uint16_t DBType) const {
  auto it = FByCode.find(DBType);
  return it == FByCode.end() ? nullptr : it->second;
}

TDBTypeInfo* TDBTypeInfos::FindTypeInfoByName(std::string_view typeName, uint16_t codeMin,
                                               uint16_t codeMax) const {
  for (int i = 0; i < FList.Count(); ++i) {
    TDBTypeInfo* info = FList.GetItem(i);
    if (info->DBType >= codeMin && info->DBType <= codeMax && SameText(info->TypeName, typeName))
      return info;
  }
  return nullptr;
}

std::unique_ptr<EInvalidDBTypeMapping> TDBTypeInfos::CheckDBTypeMapping(
    uint16_t DBType, int32_t DBLengthMin, int32_t DBLengthMax, int32_t DBScaleMin,
    int32_t DBScaleMax, bool RequireDBType) const {
  if (DBType == 0) {
    if (RequireDBType)
      return std::make_unique<EInvalidDBTypeMapping>("Database type is not defined");
    return nullptr;
  }
  const TDBTypeInfo* info = FindTypeInfo(DBType);
  if (info == nullptr)
    return std::make_unique<EInvalidDBTypeMapping>("Unsupported database type: " +
                                                   std::to_string(DBType));
  if (!info->LengthAllowed && (DBLengthMin != -1 || DBLengthMax != -1))
    return std::make_unique<EInvalidDBTypeMapping>("Length can't be specified for the \"" +
                                                   info->TypeName + "\" database type");
  if (!info->ScaleAllowed && (DBScaleMin != -1 || DBScaleMax != -1))
    return std::make_unique<EInvalidDBTypeMapping>("Scale can't be specified for the \"" +
                                                   info->TypeName + "\" database type");
  return nullptr;
}

namespace {

std::mutex gStateMutex;
std::unique_ptr<TDBTypeInfos> gDBTypeInfos;
std::unique_ptr<TFormatSettings> gInternalFormatSettings;

// Caller holds gStateMutex.
void BuildDBTypeInfos() {
  auto infos = std::make_unique<TDBTypeInfos>();
  infos->AddRows(kDBFRows);
  infos->AddRows(kLiteRows);
  infos->AddRows(kVirtualRows);
  gDBTypeInfos = std::move(infos);
}

// Every field empty or zero, then the date and time essentials of the process settings.
void BuildInternalFormatSettings() {
  auto settings = std::make_unique<TFormatSettings>();
  TFormatSettings& s = *settings;
  s.DecimalSeparator = s.ThousandSeparator = s.DateSeparator = s.TimeSeparator = '\0';
  s.ListSeparator = '\0';
  s.ShortDateFormat.clear();
  s.LongDateFormat.clear();
  s.ShortTimeFormat.clear();
  s.LongTimeFormat.clear();
  s.TimeAMString.clear();
  s.TimePMString.clear();
  s.CurrencyString.clear();
  s.CurrencyFormat = s.NegCurrFormat = s.CurrencyDecimals = 0;
  for (auto& name : s.ShortMonthNames) name.clear();
  for (auto& name : s.LongMonthNames) name.clear();
  for (auto& name : s.ShortDayNames) name.clear();
  for (auto& name : s.LongDayNames) name.clear();
  s.TwoDigitYearCenturyWindow = 0;

  const TFormatSettings& process = DefaultFormatSettings();
  s.ShortDateFormat = process.ShortDateFormat;
  s.LongTimeFormat = process.LongTimeFormat;
  s.DateSeparator = process.DateSeparator;
  s.TimeSeparator = process.TimeSeparator;
  s.DecimalSeparator = process.DecimalSeparator;
  s.TimeAMString = process.TimeAMString;
  s.TimePMString = process.TimePMString;
  gInternalFormatSettings = std::move(settings);
}

}  // namespace

TDBTypeInfos& DBTypeInfos() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  if (!gDBTypeInfos) BuildDBTypeInfos();
  return *gDBTypeInfos;
}

const TFormatSettings& InternalFormatSettings() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  if (!gInternalFormatSettings) BuildInternalFormatSettings();
  return *gInternalFormatSettings;
}

void InitializeDataTypeMap() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  BuildInternalFormatSettings();
  if (!gDBTypeInfos) BuildDBTypeInfos();
}

void FinalizeDataTypeMap() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  gDBTypeInfos.reset();
  gInternalFormatSettings.reset();
}

// ---------------------------------------------------------------------------------------------
// Mapping rules

void TMapRule::AssignTo(TMapRule& dest) const {
  if (&dest == this) return;
  dest.FieldName = FieldName;
  dest.DBType = DBType;
  dest.DBLengthMin = DBLengthMin;
  dest.DBLengthMax = DBLengthMax;
  dest.DBScaleMin = DBScaleMin;
  dest.DBScaleMax = DBScaleMax;
  dest.FieldLength = FieldLength;
  dest.FieldScale = FieldScale;
  dest.Format = Format;
  dest.IgnoreErrors = IgnoreErrors;
}

void TCRMapRule::AssignTo(TMapRule& dest) const {
  TMapRule::AssignTo(dest);
  if (auto* crDest = dynamic_cast<TCRMapRule*>(&dest)) crDest->FieldType = FieldType;
}

std::unique_ptr<TCRMapRule> TCRMapRules::CreateMapRule() const {
  return std::make_unique<TCRMapRule>();
}

TConverterManager* TCRMapRules::GetConverterManager() const {
  RaiseAssertion("", __FILE__, __LINE__);
}

TCRMapRule* TCRMapRules::AddRule(std::string_view FieldName, uint16_t DBType, int32_t DBLengthMin,
                                 int32_t DBLengthMax, int32_t DBScaleMin, int32_t DBScaleMax,
                                 TDataKind FieldType, int32_t FieldLength, int32_t FieldScale,
                                 bool IgnoreErrors, std::string_view Format) {
  if (auto error = DBTypeInfos().CheckDBTypeMapping(DBType, DBLengthMin, DBLengthMax, DBScaleMin,
                                                    DBScaleMax, FieldName.empty()))
    throw EInvalidDBTypeMapping(*error);
  std::unique_ptr<TCRMapRule> rule = CreateMapRule();
  rule->FieldName = std::string(FieldName);
  rule->DBType = DBType;
  rule->DBLengthMin = DBLengthMin;
  rule->DBLengthMax = DBLengthMax;
  rule->DBScaleMin = DBScaleMin;
  rule->DBScaleMax = DBScaleMax;
  rule->FieldType = FieldType;
  rule->FieldLength = FieldLength;
  rule->FieldScale = FieldScale;
  rule->IgnoreErrors = IgnoreErrors;
  // The default format may ask the manager (and fail) before the rule is in the collection.
  rule->Format = DefaultFormat(*rule, Format);
  FRules.push_back(std::move(rule));
  return FRules.back().get();
}

bool TCRMapRules::DBTypeMatches(const TMapRule& Rule, uint16_t DBType, int32_t DBLength,
                                int32_t DBScale) {
  return Rule.DBType == DBType && InRange(DBLength, Rule.DBLengthMin, Rule.DBLengthMax) &&
         InRange(DBScale, Rule.DBScaleMin, Rule.DBScaleMax);
}

TCRMapRule* TCRMapRules::FindRuleByFieldName(std::string_view FieldName, uint16_t DBType,
                                             int32_t DBLength, int32_t DBScale) const {
  std::string wanted;
  bool upperDone = false;
  for (const auto& rule : FRules) {
    if (rule->FieldName.empty()) continue;
    if (!upperDone) {
      wanted = UpperCaseUTF8(FieldName);
      upperDone = true;
    }
    if (UpperCaseUTF8(rule->FieldName) != wanted) continue;
    if (rule->DBType == 0 || DBTypeMatches(*rule, DBType, DBLength, DBScale)) return rule.get();
  }
  return nullptr;
}

TCRMapRule* TCRMapRules::FindRuleByDBType(uint16_t DBType, int32_t DBLength,
                                          int32_t DBScale) const {
  for (const auto& rule : FRules)
    if (rule->DBType != 0 && DBTypeMatches(*rule, DBType, DBLength, DBScale)) return rule.get();
  return nullptr;
}

std::string TCRMapRules::DefaultFormat(const TCRMapRule& Rule, std::string_view Format) const {
  if (!Format.empty()) return std::string(Format);
  switch (Rule.FieldType) {
    case dkDate:
      return GetConverterManager()->GetDateFormat();
    case dkTime:
      return GetConverterManager()->GetTimeFormat();
    case dkDateTime:
    case dkTimeStamp:
    case dkTimeStampOffset:
      return GetConverterManager()->GetDateTimeFormat();
    default:
      return {};
  }
}

TCRMapRule* TCRMapRules::Items(int index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return FRules[static_cast<size_t>(index)].get();
}

void TCRMapRules::Move(int fromIndex, int toIndex) {
  if (fromIndex < 0 || fromIndex >= Count()) RaiseListIndexError(fromIndex);
  if (toIndex < 0 || toIndex >= Count()) RaiseListIndexError(toIndex);
  auto first = FRules.begin();
  if (fromIndex < toIndex)
    std::rotate(first + fromIndex, first + fromIndex + 1, first + toIndex + 1);
  else if (fromIndex > toIndex)
    std::rotate(first + toIndex, first + fromIndex, first + fromIndex + 1);
}

void TCRMapRules::Assign(const TCRMapRules& source) {
  if (&source == this) return;
  std::vector<std::unique_ptr<TCRMapRule>> copies;
  copies.reserve(source.FRules.size());
  for (const auto& rule : source.FRules) {
    std::unique_ptr<TCRMapRule> copy = CreateMapRule();
    rule->AssignTo(*copy);
    copies.push_back(std::move(copy));
  }
  FRules = std::move(copies);
}

}  // namespace travo
