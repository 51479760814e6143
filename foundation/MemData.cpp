/*
 * Lays out fixed-size record buffers for a data set and moves field values between those buffers
 * and the form callers use. A record holds its data area, then one null mark per field, then the
 * calculated fields with marks of their own, and the layout methods fill in the offsets that the
 * value methods rely on. Short values lie in the record itself, while long strings, byte values,
 * variants and blobs leave an 8-byte reference in their slot, so copying or dropping a record also
 * means copying, sharing or releasing what its slots refer to. A data object can instead join a
 * parent and use the parent's descriptors, string heap and filter, and opening, closing and
 * destruction keep the two in step. Init must run before Open, and descriptors must be laid out
 * before a record is touched.
 */
#include "foundation/MemData.h"

#include "foundation/MemCompare.h"
#include "foundation/MemFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "foundation/CLRClasses.h"
#include "foundation/CRFunctions.h"
#include "foundation/MemDataInternal.h"
#include "foundation/MemUtils.h"
#include "platform/Endian.h"
#include "platform/FMTBcd.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"

namespace travo {

using namespace memdata_internal;

static_assert(sizeof(void*) == 8, "record slots keep object addresses in 8 bytes");

namespace {
int32_t ExpandCRLFBytesW(const uint8_t* source, int32_t sourceLength, uint8_t* dest,
                         int32_t capacity);
}  // namespace

// Data kinds -----------------------------------------------------------------------------------

const char* DataKindTypeName(TDataKind kind, bool hasScale) {
  // Several kinds give BLOB, as does every code not listed, so a name cannot be mapped back to one
  // kind. The scale changes the answer for dkFloat alone.
  switch (kind) {
    case dkVarChar: return "VARCHAR";
    case dkExtVarChar: return "EXTVARCHAR";
    case dkWVarChar: return "WVARCHAR";
    case dkExtWVarChar: return "EXTWVARCHAR";
    case dkChar: return "CHAR";
    case dkWChar: return "WCHAR";
    case dkTinyInt: return "TINYINT";
    case dkSmallInt: return "SMALLINT";
    case dkInteger: return "INTEGER";
    case dkBigInt: return "BIGINT";
    case dkByte: return "BYTE";
    case dkWord: return "WORD";
    case dkLongWord: return "LONGWORD";
    case dkUBigInt: return "UBIGINT";
    case dkReal: return "REAL";
    case dkFloat: return hasScale ? "NUMERIC" : "FLOAT";
    case dkExtended: return "EXTENDED";
    case dkMoney: return "MONEY";
    case dkBCD: return "BCD";
    case dkFMTBCD: return "FMTBCD";
    case dkDate: return "DATE";
    case dkTime: return "TIME";
    case dkDateTime: return "DATETIME";
    case dkTimeStamp: return "TIMESTAMP";
    case dkTimeStampOffset: return "TIMESTAMPOFFSET";
    case dkBoolean: return "BOOLEAN";
    case dkBytes: return "BYTES";
    case dkVarBytes: return "VARBYTES";
    case dkExtBytes: return "BLOB";
    case dkExtVarBytes: return "EXTVARBYTES";
    case dkBlob: return "BLOB";
    case dkText: return "TEXT";
    case dkWText: return "WTEXT";
    case dkVariant: return "BLOB";
    case dkObject: return "OBJECT";
    case dkArray: return "ARRAY";
    case dkATable: return "ATABLE";
    case dkGuid: return "GUID";
    case dkCursor: return "CURSOR";
    case dkXml: return "XML";
    default: return "BLOB";
  }
}

// Class-level operations -----------------------------------------------------------------------

const TDataClass& TDataClass::Base() {
  // Built on the first call and then shared by every caller, so descriptors can keep its address
  // for the life of the program.
  static const TDataClass instance;
  return instance;
}

bool TDataClass::IsBlobDataType(TDataKind kind) const { return IsBlobKind(kind); }

// No kind is an object kind here, so IsSharedObjectDataType comes down to the blob kinds.
bool TDataClass::IsObjectDataType(TDataKind /*kind*/) const { return false; }

bool TDataClass::IsSharedObjectDataType(TDataKind kind) const {
  return IsBlobDataType(kind) || IsObjectDataType(kind);
}

// A complex kind keeps a reference in its slot instead of the value: a heap buffer, a variant
// object or a shared object. Records with such fields need their references counted when they are
// copied or freed.
bool TDataClass::IsComplexDataType(TDataKind kind) const {
  return IsHeapKind(kind) || kind == dkVariant || IsSharedObjectDataType(kind);
}

// These kinds carry a 16-bit length word in front of the value, and InitRecordLayout puts
// DataOffset two bytes past Offset for them. The range test depends on the order of the
// enumeration: a kind inserted between dkVarChar and dkWChar would gain a length word.
bool TDataClass::HasValueLen(TDataKind kind) const {
  return (kind >= dkVarChar && kind <= dkWChar) || kind == dkBytes || kind == dkVarBytes ||
         kind == dkExtVarBytes || kind == dkGuid;
}

// Sizes include the length word and the terminator. A VARCHAR of 20 takes 2 + 20 + 1 = 23 bytes, a
// WVARCHAR of 10 takes 2 + 20 + 2 = 24, and BYTES of 10 takes 12, having no terminator. The Ext
// kinds take 10: the length word and an 8-byte pointer, whatever the declared length.
int32_t TDataClass::GetBufferSize(TDataKind kind, int32_t length) const {
  switch (kind) {
    case dkVarChar: return length + 3;
    case dkWVarChar: return 2 * length + 4;
    case dkExtVarChar:
    case dkExtWVarChar:
    case dkExtVarBytes: return 10;
    case dkTinyInt:
    case dkSmallInt:
    case dkByte:
    case dkWord:
    case dkBoolean: return 2;
    case dkInteger:
    case dkLongWord:
    case dkReal: return 4;
    case dkFMTBCD: return 34;
    case dkTimeStamp: return 16;
    case dkTimeStampOffset: return 20;
    case dkBytes:
    case dkVarBytes: return length + 2;
    case dkGuid: return 41;
    case dkTimeRecord: return 12;
    case dkTimeStampTime: return 16;
    default: return 8;  // 8-byte values, references and every unlisted code
  }
}

// Index 3 gives "[3]". GetChildFieldPath joins an array and its element without a dot, so a name
// of this form reads as an ordinary subscript there.
std::string TDataClass::GetArrayElementName(int32_t index) const {
  return "[" + std::to_string(index) + "]";
}

// Turns a count of days with a fraction into the form the mode asks for. The mode also decides how
// much of dest is written: 8 bytes for a date with time or a plain copy, 4 bytes for a date or a
// time alone.
void TDataClass::GetDateFromBuf(const void* source, void* dest, bool /*hasParent*/,
                                TDateConvertMode mode) const {
  if (mode == dcmCopy) {
    std::memcpy(dest, source, 8);
    return;
  }
  // Other modes leave dest as it was, whereas PutDateToBuf stores a zero for them.
  if (mode != dcmDateTime && mode != dcmTime && mode != dcmDate) return;
  const double x = LoadLEDouble(source);
  double d = x * static_cast<double>(MSecsPerDay);
  // The integer conversion below truncates, so half a millisecond is added away from zero to round
  // to the nearest one on both sides of zero.
  d = d < 0 ? d - 0.5 : d + 0.5;
  // Day numbers must fit 32 bits; this also keeps the Int64 conversion defined.
  if (!std::isfinite(d) || std::fabs(d) >= 2147483647.0 * static_cast<double>(MSecsPerDay))
    throw EConvertError(Format(SInvalidDateTimeValue, {FloatToStr(x)}));
  const int64_t t = static_cast<int64_t>(d);
  // The fraction counts forward from midnight even when the day number is negative, so its sign is
  // dropped. For -1.25, t is -108000000: the time becomes 21600000, which is six hours, and the
  // date becomes DateDelta - 1.
  const int64_t time = (t < 0 ? -t : t) % MSecsPerDay;
  const int64_t date = DateDelta + t / MSecsPerDay;
  switch (mode) {
    case dcmDateTime:
      StoreLEDouble(dest, static_cast<double>(date * MSecsPerDay + time));
      break;
    case dcmTime:
      StoreLE32(dest, static_cast<uint32_t>(static_cast<int32_t>(time)));
      break;
    default:
      // The earlier check bounds the day number before DateDelta is added, so the sum can still
      // leave the 32-bit range and is tested again.
      if (date > std::numeric_limits<int32_t>::max() || date < std::numeric_limits<int32_t>::min())
        throw EConvertError(Format(SInvalidDateTimeValue, {FloatToStr(x)}));
      StoreLE32(dest, static_cast<uint32_t>(static_cast<int32_t>(date)));
      break;
  }
}

// The reverse of GetDateFromBuf: dest receives 8 bytes in every mode, while source holds 4 bytes
// for a date or a time alone and 8 otherwise.
void TDataClass::PutDateToBuf(void* dest, const void* source, bool /*hasParent*/,
                              TDateConvertMode mode) const {
  double x = 0;
  switch (mode) {
    case dcmDateTime: {
      const double msValue = LoadLEDouble(source);
      // Beyond these bounds the day number would not fit the timestamp's 32 bits.
      if (!(std::fabs(msValue) < 2147483647.0 * static_cast<double>(MSecsPerDay)))
        throw EConvertError(Format(SInvalidDateTimeValue, {FloatToStr(msValue)}));
      const int64_t ms = static_cast<int64_t>(msValue);
      // Splits the milliseconds into whole days and the rest: 129600000 gives day 1 and 43200000,
      // which is noon. The day number already contains DateDelta, because GetDateFromBuf added it.
      const int64_t date = ms / MSecsPerDay;
      const int64_t time = ms - date * MSecsPerDay;
      x = TimeStampToDateTime(TTimeStamp{static_cast<int32_t>(time), static_cast<int32_t>(date)});
      break;
    }
    case dcmCopy:
      std::memcpy(dest, source, 8);
      return;
    case dcmTime:
      // A time alone is put on day DateDelta, the day GetDateFromBuf gives for a day count of
      // zero, so that the result is just the fraction: 43200000 becomes 0.5.
      x = TimeStampToDateTime(
          TTimeStamp{static_cast<int32_t>(LoadLE32(source)), DateDelta});
      break;
    case dcmDate:
      x = TimeStampToDateTime(TTimeStamp{0, static_cast<int32_t>(LoadLE32(source))});
      break;
    default:
      x = 0;
      break;
  }
  StoreLEDouble(dest, x);
}

// Field descriptors ----------------------------------------------------------------------------

TFieldDesc::TFieldDesc(const TDataClass& dataClass) : DataClass(&dataClass) {}

// The flags are cached answers of the data class. Assigning DataType by itself would leave them
// describing the old kind, and the layout, the null handling and the release of references all
// read the flags.
void TFieldDesc::SetDataType(TDataKind kind) {
  DataType = kind;
  IsBlob = DataClass->IsBlobDataType(kind);
  IsObject = DataClass->IsObjectDataType(kind);
  IsSharedObject = DataClass->IsSharedObjectDataType(kind);
  IsComplex = DataClass->IsComplexDataType(kind);
  HasValueLen = DataClass->HasValueLen(kind);
}

// The offsets come along with the type, so the copy addresses the same bytes of a record as the
// source. DataClass stays this descriptor's own.
void TFieldDesc::Assign(const TFieldDesc& source) {
  Name = source.Name;
  ActualName = source.ActualName;
  SetDataType(source.DataType);
  SetSubDataType(source.SubDataType);
  Length = source.Length;
  Scale = source.Scale;
  Size = source.Size;
  Offset = source.Offset;
  DataOffset = source.DataOffset;
  Required = source.Required;
  FieldNo = source.FieldNo;
  // The source's flags as it holds them, whatever this descriptor's class would answer.
  IsBlob = source.IsBlob;
  IsObject = source.IsObject;
  IsSharedObject = source.IsSharedObject;
  IsComplex = source.IsComplex;
  HasValueLen = source.HasValueLen;
}

TFieldDesc* TFieldDescs::Items(int index) const { return GetItem(index); }

// Searches twice, ignoring case. Names of top-level fields are tried first, and only then
// attribute names and actual names, so a field named "ID" wins over an earlier one that merely has
// "ID" as its ActualName. The result belongs to the list and is null when nothing matches.
TFieldDesc* TFieldDescs::FindField(std::string_view name) const {
  for (const auto& fd : *this)
    if (fd && !fd->HasParent && LocaleCompareUTF8(fd->Name, name, true) == 0) return fd.get();
  for (const auto& fd : *this) {
    if (!fd) continue;
    if ((fd->HasParent && LocaleCompareUTF8(fd->Name, name, true) == 0) ||
        LocaleCompareUTF8(fd->ActualName, name, true) == 0)
      return fd.get();
  }
  return nullptr;
}

// TData: creation and lifecycle --------------------------------------------------------------

TData::TData() = default;

// A repeated call does nothing, so descriptors and a heap already in use are not replaced by new
// ones.
void TData::Init() {
  if (FInitialized) return;
  FInitialized = true;
  CreateInternals();
}

TData::~TData() {
  // Virtual calls here run this class's operations: descendants close themselves first.
  try {
    // An exception leaving a destructor ends the program, so each step that may throw has its own
    // handler and a failure in one does not skip the next.
    Close();
  } catch (...) {
  }
  // Dependents that were only notified (OnParentClose) still hold this data's objects through
  // their shared references; detach them so that none keeps a pointer to this object.
  if (Dependents) {
    // Works on a copy because UnshareData removes the dependent from the very list being walked.
    std::vector<TData*> remaining = *Dependents;
    for (TData* dependent : remaining) {
      try {
        dependent->UnshareData();
      } catch (...) {
      }
    }
  }
  // A dependent that was never opened is still listed by its parent.
  if (Parent != nullptr) {
    try {
      UnshareData();
    } catch (...) {
    }
  }
  try {
    ClearFields();
  } catch (...) {
  }
  FreeInternals();
}

// Bof and Eof both true stand for an empty set. SetToBegin and SetToEnd each leave just one of
// them true.
void TData::InitData() {
  Bof = true;
  Eof = true;
  RecordCount = 0;
  RecNoOffset = 0;
}

void TData::FreeData() { InitData(); }

// Held by shared pointers because ShareData gives the same objects to dependents. The filter
// starts out absent and is made by SetFilterText when first needed.
void TData::CreateInternals() {
  FieldDescs = std::make_shared<TFieldDescs>();
  StringHeap = std::make_shared<TStringHeap>();
  Filter.reset();
}

// While shared, the objects are the parent's and are left for UnshareData to let go.
void TData::FreeInternals() {
  if (IsShared()) return;
  FieldDescs.reset();
  StringHeap.reset();
  Filter.reset();
}

// Takes the position and the count from the parent, then passes them on, so a chain of dependents
// is brought up to date from the top down.
void TData::SyncWithParent() {
  if (Parent != nullptr) {
    Bof = Parent->Bof;
    Eof = Parent->Eof;
    RecordCount = Parent->RecordCount;
  }
  NotifyDependents();
}

void TData::NotifyDependents() {
  if (!Dependents) return;
  // The size is read again on each pass, so the walk stays within the list if a dependent leaves
  // during the call.
  for (size_t i = 0; i < Dependents->size(); ++i) (*Dependents)[i]->SyncWithParent();
}

// Every descriptor counts, including fields that store nothing in the data area.
int32_t TData::GetIndicatorSize() const {
  return (FieldDescs ? FieldDescs->Count() : 0) * GetIndicatorItemSize();
}

namespace {

// Record layouts are summed in 64 bits: a record (with its calculated area) past the Int32 range
// would wrap to a size smaller than its fields.
constexpr int64_t kMaxRecordBytes = 0x7FFFFFF0;

// Has to run before a sum is narrowed to 32 bits. The layout loops call it after each field, which
// is why the next field's offset can be cast without a check.
void CheckLayoutSize(int64_t size) {
  if (size > kMaxRecordBytes)
    throw Exception(Format("Record size %s exceeds the limit of %s bytes",
                           {std::to_string(size), std::to_string(kMaxRecordBytes)}));
}

}  // namespace

// Places the data fields one after another from offset 0, with the null marks behind them. A
// VARCHAR of 23 bytes lies at 0 with its text at 2. A WVARCHAR of 24 bytes would then start at 23,
// is moved to 24 and has its text at 26, and the next field starts at 48.
void TData::InitRecordLayout() {
  int64_t dataSize = 0;
  for (const auto& fd : *FieldDescs) {
    if (!fd || !IsDataField(*fd)) continue;
    TRAVO_ASSERT(fd->Size >= 0);
    int32_t pad = 0;
    fd->Offset = static_cast<int32_t>(dataSize);
    // Only dkWVarChar is moved to an even offset. Other kinds may start at an odd address, so
    // their cells are read through memcpy or the Load and Store helpers and not through typed
    // pointers.
    if (fd->DataType == dkWVarChar && (fd->Offset & 1) != 0) {
      ++fd->Offset;
      pad = 1;
    }
    fd->DataOffset = fd->HasValueLen ? fd->Offset + 2 : fd->Offset;
    dataSize += static_cast<int64_t>(fd->Size) + pad;
    CheckLayoutSize(dataSize);
  }
  int64_t recordSize = GetIndicatorSize() + dataSize;
  // An even size lets the calculated area begin at an even offset of the record.
  if ((recordSize & 1) != 0) ++recordSize;
  CheckLayoutSize(recordSize);
  DataSize = static_cast<int32_t>(dataSize);
  RecordSize = static_cast<int32_t>(recordSize);
}

// Places the calculated fields behind the record proper, so RecordSize must be final before this
// runs. Offsets still count from the start of the record: with a RecordSize of 52, the first
// calculated field lies at 52.
void TData::InitCalcLayout() {
  int64_t calcDataSize = 0;
  int32_t count = 0;
  for (const auto& fd : *FieldDescs) {
    if (!fd || fd->FieldKind != fkCalculated) continue;
    TRAVO_ASSERT(fd->Size >= 0);
    int32_t pad = 0;
    fd->Offset = static_cast<int32_t>(RecordSize + calcDataSize);
    if (fd->DataType == dkWVarChar && (fd->Offset & 1) != 0) {
      ++fd->Offset;
      pad = 1;
    }
    fd->DataOffset = fd->HasValueLen ? fd->Offset + 2 : fd->Offset;
    calcDataSize += static_cast<int64_t>(fd->Size) + pad;
    CheckLayoutSize(RecordSize + calcDataSize);
    // Calculated fields have their own numbering from 1, which IndicatorPtr uses to find their
    // marks behind the calculated data.
    fd->CalcFieldNo = ++count;
  }
  int64_t calcRecordSize = static_cast<int64_t>(count) * GetIndicatorItemSize() + calcDataSize;
  if (calcRecordSize > 0 && (calcRecordSize & 1) != 0) ++calcRecordSize;
  CheckLayoutSize(RecordSize + calcRecordSize);
  CalcDataSize = static_cast<int32_t>(calcDataSize);
  CalcRecordSize = static_cast<int32_t>(calcRecordSize);
}

// Rebuilds the descriptors only when they are generated. Descriptors supplied by the user are
// kept, and just the two summary flags are worked out again.
void TData::InitFieldDescs() {
  if (AutoFieldDescs) {
    // ClearFields would call the handler with an empty list. It is set aside meanwhile and put
    // back even on failure, and InternalInitFields calls it once the new layout is complete.
    std::function<void()> saved = std::move(OnFieldDescsChanged);
    OnFieldDescsChanged = nullptr;
    try {
      ClearFields();
    } catch (...) {
      OnFieldDescsChanged = std::move(saved);
      throw;
    }
    OnFieldDescsChanged = std::move(saved);
    InternalInitFieldDescs();
    MakeNamesUnique();
  }
  // These flags let the walks over complex and blob fields return at once for records without any,
  // so they must be refreshed whenever the descriptors change.
  HasBlobFields = false;
  HasComplexFields = false;
  for (const auto& fd : *FieldDescs) {
    if (!fd) continue;
    HasBlobFields = HasBlobFields || fd->IsBlob;
    HasComplexFields = HasComplexFields || fd->IsComplex;
  }
}

void MakeUniqueNames(std::vector<TUniqueName>& names,
                     const std::function<bool(std::string_view name)>& taken) {
  // Sort by name ignoring case (locale order), ties by Order.
  std::stable_sort(names.begin(), names.end(), [](const TUniqueName& a, const TUniqueName& b) {
    int r = LocaleCompareUTF8(*a.Name, *b.Name, true);
    if (r != 0) return r < 0;
    // The field with the lowest Order comes first in its group and is the one that keeps its name.
    return a.Order < b.Order;
  });
  // Equal names are neighbours after the sort.
  std::vector<bool> clash(names.size(), false);
  // Clashes are recorded before any renaming, because a renamed field no longer equals its
  // neighbour.
  for (size_t i = 1; i < names.size(); ++i) {
    if (LocaleCompareUTF8(*names[i - 1].Name, *names[i].Name, true) == 0) {
      clash[i - 1] = true;
      clash[i] = true;
    }
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (clash[i] && names[i].Clash != nullptr) *names[i].Clash = true;
  // Counts within the current group. Three fields named ID become ID, ID_1 and ID_2. A field
  // without a name is renamed even when it is alone, the first one becoming "_0".
  int n = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string& name = *names[i].Name;
    if (!clash[i] && !name.empty()) {
      n = 0;
      continue;
    }
    // Once n is above 1 the previous field has been renamed, so its suffix is cut off before
    // comparing. With ID_1 as the previous name and n at 2, two characters go and "ID" is left,
    // which shows that the group continues.
    if (n > 1) {
      // Still the group of the previous name? It is the group's name plus "_<n-1>".
      const std::string& prior = *names[i - 1].Name;
      const size_t suffix = 1 + std::to_string(n - 1).size();
      std::string rest =
          prior.size() >= suffix ? prior.substr(0, prior.size() - suffix) : std::string();
      // The same comparison as the sort, so that groups split where the sort put them.
      if (LocaleCompareUTF8(rest, name, true) != 0) n = 0;
    }
    if (n == 0 && !name.empty()) {
      n = 1;
      continue;
    }
    std::string candidate = name + "_" + std::to_string(n);
    // The suffixed name may already belong to another field. If ID_1 exists, the second ID becomes
    // ID_2, and the next one continues from 3.
    while (taken(candidate)) {
      ++n;
      candidate = name + "_" + std::to_string(n);
    }
    name = candidate;
    ++n;
  }
}

// Attributes of object fields are left out, since they are reached through their parent. The
// entries point at the descriptors' own names, so renaming happens in place and FindField already
// sees the names given so far.
void TData::MakeNamesUnique() {
  std::vector<TUniqueName> names;
  for (const auto& fd : *FieldDescs)
    if (fd && fd->ParentField == nullptr)
      names.push_back({&fd->Name, fd->FieldNo, &fd->NameClash});
  MakeUniqueNames(names,
                  [this](std::string_view name) { return FieldDescs->FindField(name) != nullptr; });
}

// The order matters: descriptors come first, the calculated area needs the finished RecordSize,
// and the handler runs last so that it sees final offsets.
void TData::InternalInitFields() {
  InitFieldDescs();
  InitRecordLayout();
  InitCalcLayout();
  if (OnFieldDescsChanged) OnFieldDescsChanged();
}

void TData::ClearFields() {
  // A dependent sees its parent's descriptors and must not empty them.
  if (IsShared() || !FieldDescs) return;
  FieldDescs->Clear();
  if (OnFieldDescsChanged) OnFieldDescsChanged();
}

std::unique_ptr<TFieldDesc> TData::NewFieldDesc(const TDataClass& dataClass) const {
  return std::make_unique<TFieldDesc>(dataClass);
}

void TData::Prepare() {
  InternalPrepare();
  // Set only after InternalPrepare has returned, so a failed preparation does not count as one.
  Prepared = true;
}

// Generated descriptors go together with the preparation that produced them, while user-supplied
// ones stay.
void TData::UnPrepare() {
  if (!Prepared) return;
  Prepared = false;
  if (AutoFieldDescs) ClearFields();
  InternalUnPrepare();
}

void TData::Reopen() {
  Close();
  Open();
}

void TData::Open() {
  TRAVO_ASSERT_MSG(FInitialized, "TData opened before Init (create it with CreateData)");
  if (Active) return;
  InitData();
  bool opened = false;
  try {
    // Active is set only at the very end, so a failure anywhere in here leaves the object closed.
    InternalOpen(false);
    // Separates the two ways to fail: if parsing the filter throws, the finished open has to be
    // undone, but if InternalOpen itself throws, InternalClose is not called.
    opened = true;
    // A dependent reads its parent's filter, which the parent parses.
    if (Filter && !IsShared() && !Filter->GetText().empty()) Filter->Parse();
  } catch (...) {
    // The first failure is the one reported; cleaning up must not replace it.
    try {
      if (opened) InternalClose();
    } catch (...) {
    }
    try {
      FreeData();
      if (Filter && !IsShared()) Filter->Clear();
    } catch (...) {
    }
    throw;
  }
  Active = true;
}

// Completes the clean-up even when a step throws and reports the failure at the end. On inactive
// data it still resets the position, the filter and any generated descriptors.
void TData::Close() {
  std::exception_ptr failure;
  try {
    if (Active) {
      // Dependents go first, because they read this object's records through the shared heap and
      // descriptors.
      CloseDependents();
      if (IsShared())
        UnshareData();
      else
        InternalClose();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  Active = false;
  FreeData();
  // Prepared data keeps its descriptors, so it can be opened again without preparing.
  if (AutoFieldDescs && !Prepared) ClearFields();
  if (Filter && !IsShared()) Filter->Clear();
  if (failure) std::rethrow_exception(failure);
}

void TData::CloseDependents() {
  if (!Dependents || Dependents->empty()) return;
  // The mutex is recursive because a dependent's Close or its callback may come back here on the
  // same thread.
  if (!DependentsLock) DependentsLock = std::make_unique<std::recursive_mutex>();
  std::lock_guard<std::recursive_mutex> guard(*DependentsLock);
  // A dependent's Close unshares it, which takes it out of the list: walk by index from the end.
  for (size_t i = Dependents->size(); i-- > 0;) {
    // One callback may take several dependents out of the list, so the index can lie past the end
    // by now.
    if (i >= Dependents->size()) continue;
    TData* dependent = (*Dependents)[i];
    // A dependent with this callback is told instead of closed. It may stay listed, which is why
    // the destructor goes through the remaining ones.
    if (dependent->OnParentClose)
      dependent->OnParentClose();
    else
      dependent->Close();
  }
}

// The descriptors, heap and filter are the parent's own objects, but sizes, flags and position are
// copies made now. SyncWithParent later refreshes only Bof, Eof and RecordCount. A null parent
// just ends any sharing.
void TData::ShareData(TData* parent) {
  Close();
  // Closing unshares only active data; leave any former parent before joining another.
  if (IsShared()) UnshareData();
  if (parent == nullptr) return;
  try {
    // Runs while Parent is still unset, so this object's own descriptors and heap are released
    // before the parent's take their place.
    FreeInternals();
    FieldDescs = parent->FieldDescs;
    StringHeap = parent->StringHeap;
    Filter = parent->Filter;
    Prepared = parent->Prepared;
    HasBlobFields = parent->HasBlobFields;
    HasComplexFields = parent->HasComplexFields;
    DataSize = parent->DataSize;
    RecordSize = parent->RecordSize;
    CalcDataSize = parent->CalcDataSize;
    CalcRecordSize = parent->CalcRecordSize;
    RecNoOffset = parent->RecNoOffset;
    RecordCount = parent->RecordCount;
    Bof = parent->Bof;
    Eof = parent->Eof;
    // Set before the list is touched, so that UnshareData in the handler can undo a join that
    // stopped halfway. Removing an object that is not listed yet does no harm.
    Parent = parent;
    if (!parent->Dependents) parent->Dependents = std::make_unique<std::vector<TData*>>();
    parent->Dependents->push_back(this);
  } catch (...) {
    UnshareData();
    throw;
  }
}

// Also works without a parent. Resetting the pointers only gives up this object's references, and
// new empty internals follow so that the object can be opened on its own.
void TData::UnshareData() {
  if (Parent != nullptr && Parent->Dependents) {
    auto& list = *Parent->Dependents;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  Parent = nullptr;
  FieldDescs.reset();
  StringHeap.reset();
  Filter.reset();
  CreateInternals();
}

// Events and simple operations -------------------------------------------------------------------

void TData::DoApplyInsert(uint8_t* record) {
  if (OnApplyInsert) OnApplyInsert(record);
}

void TData::DoApplyDelete() {
  if (OnApplyDelete) OnApplyDelete();
}

void TData::DoApplyUpdate(uint8_t* record) {
  if (OnApplyUpdate) OnApplyUpdate(record);
}

void TData::DoAfterRevertRecord() {
  if (OnAfterRevertRecord) OnAfterRevertRecord();
}

void TData::DoAfterApplyUpdates() {
  if (OnAfterApplyUpdates) OnAfterApplyUpdates();
}

void TData::DoBeforeCancelUpdates() {
  if (OnBeforeCancelUpdates) OnBeforeCancelUpdates();
}

// The action is passed by reference: the handler answers through it, and without a handler it
// keeps the value the caller set.
void TData::DoApplyRecord(TUpdateRecKind kind, TUpdateRecAction& action, bool lastOfKind) {
  if (OnApplyRecord) OnApplyRecord(kind, action, lastOfKind);
}

int32_t TData::CompareFieldValue(const void* value1, int32_t length1, TDataKind kind1,
                                 const void* value2, int32_t length2, TDataKind kind2,
                                 bool hasParent, bool fixed, TCompareOptions options) {
  return CompareDataFieldValue(*this, value1, length1, kind1, value2, length2, kind2, hasParent,
                               fixed, options);
}

std::unique_ptr<TDataFilter> TData::CreateFilter() { return CreateDataFilter(this); }

// Ignored on a dependent, whose filter is the parent's. On open data the text is parsed at once,
// otherwise Open does it.
void TData::SetFilterText(const std::string& text) {
  if (IsShared()) return;
  if (!Filter) Filter = CreateFilter();
  Filter->SetText(text);
  if (Active) Filter->Parse();
}

std::string TData::GetFilterText() const { return Filter ? Filter->GetText() : std::string(); }

// Tells whether filtering is in force, without looking at any record. Cached updates alone are
// enough, while filter text without a parsed tree does not count.
bool TData::IsFiltered() const {
  return CachedUpdates || static_cast<bool>(OnFilterRecord) || static_cast<bool>(OnPreFilter) ||
         (Filter && Filter->HasTree());
}

TCompareOptions TData::GetSortOptions(const TSortColumn& sortColumn) const {
  switch (sortColumn.SortKind) {
    case skCaseInsensitive: return coCaseInsensitive;
    case skBinary: return coOrdinal;
    default: return 0;
  }
}

// The base class has no record storage, so these operations raise an error here. PostRecord is
// built on GetRecord and UpdateRecord and needs a class that provides both.
void TData::GetRecord(uint8_t*) { RaiseAbstractError(); }
void TData::GetNextRecord(uint8_t*) { RaiseAbstractError(); }
void TData::GetPriorRecord(uint8_t*) { RaiseAbstractError(); }
void TData::PutRecord(uint8_t*) { RaiseAbstractError(); }
void TData::AppendRecord(uint8_t*) { RaiseAbstractError(); }
void TData::InsertRecord(uint8_t*) { RaiseAbstractError(); }
void TData::UpdateRecord(uint8_t*) { RaiseAbstractError(); }
void TData::DeleteRecord() { RaiseAbstractError(); }

void TData::SetToBegin() {
  Bof = true;
  Eof = false;
}

void TData::SetToEnd() {
  Eof = true;
  Bof = false;
}

void TData::GetBookmark(TItemBookmark* bookmark) {
  if (bookmark != nullptr) bookmark->RecNo = GetRecNo();
}

void TData::SetToBookmark(const TItemBookmark* bookmark) {
  if (bookmark != nullptr && bookmark->RecNo != -1) SetRecNo(bookmark->RecNo);
}

// Tests only that the bookmark holds a position, with -1 meaning none. Whether that record still
// exists is not checked.
bool TData::BookmarkValid(const TItemBookmark* bookmark) {
  return bookmark != nullptr && bookmark->RecNo != -1;
}

// A missing bookmark sorts after any present one, and two missing ones are equal. Record numbers 3
// and 7 give -1.
int32_t TData::CompareBookmarks(const TItemBookmark* bookmark1, const TItemBookmark* bookmark2) {
  if (bookmark1 == nullptr && bookmark2 == nullptr) return 0;
  if (bookmark1 == nullptr) return 1;
  if (bookmark2 == nullptr) return -1;
  if (bookmark1->RecNo < bookmark2->RecNo) return -1;
  return bookmark1->RecNo > bookmark2->RecNo ? 1 : 0;
}

// Holds RecordSize bytes, with at least one for an empty layout. Calculated fields lie beyond
// RecordSize, so their offsets must not be used on this buffer.
uint8_t* TData::AllocRecBuf() const {
  return static_cast<uint8_t*>(Marshal::AllocBuffer(static_cast<size_t>(std::max(RecordSize, 1))));
}

void TData::FreeRecBuf(uint8_t* record) { Marshal::FreeBuffer(record); }


// Field values: null indicators ------------------------------------------------------------------

uint8_t* TData::IndicatorPtr(const TFieldDesc& fieldDesc, uint8_t* record) const {
  // Attributes have no mark in the record. Callers must test HasParent before following the
  // result.
  if (fieldDesc.HasParent) return nullptr;
  if (fieldDesc.FieldKind == fkCalculated) {
    TRAVO_ASSERT(fieldDesc.CalcFieldNo >= 1);
    return record + RecordSize + CalcDataSize + fieldDesc.CalcFieldNo - 1;
  }
  TRAVO_ASSERT(fieldDesc.FieldNo >= 1);
  // Marks are one byte each, right behind the data. With a DataSize of 48, field number 3 has its
  // mark at offset 50.
  return record + DataSize + fieldDesc.FieldNo - 1;
}

// Not a pure read: for blob fields it can correct the mark in the record and can therefore write
// to it.
bool TData::GetNull(const TFieldDesc& fieldDesc, uint8_t* record) {
  bool isNull;
  // Only the value 1 means null. The same byte carries other states, such as kIndicatorWideReal,
  // and those have a value.
  if (fieldDesc.HasParent)
    isNull = GetChildFieldIsNull(fieldDesc, record);
  else
    isNull = *IndicatorPtr(fieldDesc, record) == 1;
  if (!isNull || !fieldDesc.IsBlob) return isNull;
  // A blob marked null that holds data is not null: its mark is stale.
  TBlob* blob = nullptr;
  if (fieldDesc.HasParent) {
    TChildValue child(*this, fieldDesc, record);
    if (child.Ptr != nullptr) blob = LoadPtr<TBlob>(child.Ptr);
  } else {
    const uint8_t* cell = record + fieldDesc.DataOffset;
    if (IsHeapValueCell(cell)) {
      // A cell with the tag alone and one with zero bytes both count as empty here, so the null
      // mark stands.
      if (HeapValueOfCell(cell).empty()) return true;
      SetNull(fieldDesc, record, false);
      return false;
    }
    blob = LoadPtr<TBlob>(cell);
  }
  if (blob != nullptr && blob->GetSize() != 0) {
    SetNull(fieldDesc, record, false);
    return false;
  }
  return true;
}

// Sets or clears the mark. For an attribute, null is passed to its container as a null value.
void TData::SetNull(const TFieldDesc& fieldDesc, uint8_t* record, bool isNull) {
  if (fieldDesc.HasParent) {
    // Clearing an attribute's mark has nothing to store: its value lives in the container.
    if (isNull) PutChildFieldValue(fieldDesc, record, nullptr, 0);
    return;
  }
  *IndicatorPtr(fieldDesc, record) = isNull ? 1 : 0;
  // The content must go with the mark. GetNull takes a blob that holds data as not null, so a mark
  // set alone would be undone at the next read.
  if (isNull && fieldDesc.IsBlob) {
    uint8_t* cell = record + fieldDesc.DataOffset;
    if (IsHeapValueCell(cell)) {
      // The value goes; the cell keeps the NULL tag, as a blob object would stay, emptied.
      FreeComplexField(record, fieldDesc);
      StoreHeapValue(cell, nullptr, 0);
      return;
    }
    TBlob* blob = LoadPtr<TBlob>(cell);
    if (blob != nullptr) blob->Clear();
  }
}

// Field values: external forms ----------------------------------------------------------------

void TData::GetField(const TFieldDesc& fieldDesc, uint8_t* record, void* dest, uint16_t& length,
                     bool mapped, bool& isNull) {
  // Without dest only the null state is reported. For wide text the length counts UTF-16 units,
  // not bytes.
  length = 0;
  isNull = GetNull(fieldDesc, record);
  if (dest == nullptr) return;
  // A null blob goes on, because its caller still needs the object reference to write into. Other
  // kinds have nothing to give when null and leave dest untouched.
  if (isNull && (!fieldDesc.IsComplex || IsHeapKind(fieldDesc.DataType) ||
                 fieldDesc.DataType == dkVariant))
    return;
  if (!fieldDesc.HasParent) {
    if (fieldDesc.HasValueLen) length = LoadLE16(record + fieldDesc.Offset);
    // The caller gets the blob object's reference.
    if (fieldDesc.IsBlob) MaterializeHeapValue(record + fieldDesc.DataOffset);
    const uint8_t* cell = record + fieldDesc.DataOffset;
    uint8_t nearest[8];
    // This mark says that the cell holds a double in place of an integer: 1e20 goes out as
    // INT64_MAX and -1e20 as INT64_MIN.
    if (*IndicatorPtr(fieldDesc, record) == kIndicatorWideReal) {
      // The external forms hold 64-bit integers: a number beyond them is given as the nearest.
      StoreLE64(nearest, LoadLEDouble(cell) < 0 ? static_cast<uint64_t>(INT64_MIN)
                                                : static_cast<uint64_t>(INT64_MAX));
      cell = nearest;
    }
    GetFieldData(fieldDesc, cell, length, dest, mapped);
  } else {
    TChildValue child(*this, fieldDesc, record);
    length = child.Length;
    isNull = child.IsNull;
    if (child.Ptr != nullptr) GetFieldData(fieldDesc, child.Ptr, length, dest, mapped);
  }
  if (isNull || length == 0) return;
  const bool trim = fieldDesc.Fixed ? TrimFixedChar : TrimVarChar;
  switch (fieldDesc.GetDataType()) {
    case dkVarChar:
    case dkExtVarChar:
      // The value was written with a NUL after it, so the trim has room for its terminator.
      if (trim) length = static_cast<uint16_t>(TrimRightBufA(static_cast<char*>(dest), length));
      break;
    case dkWVarChar:
    case dkExtWVarChar:
      // Read as bytes: the caller's buffer need not be aligned for UTF-16. A NUL follows the
      // value, so writing one at the new end stays inside it.
      if (trim) {
        const int32_t n = TrimmedLengthW(static_cast<uint8_t*>(dest), length);
        if (n < length) StoreLE16(static_cast<uint8_t*>(dest) + 2 * n, 0);
        length = static_cast<uint16_t>(n);
      }
      break;
    case dkBytes: {
      const uint16_t full = fieldDesc.GetLength();
      // Fills dest to the declared length, which must fit in it: 4 bytes in a field of 10 clear
      // positions 4 to 9, while the reported length stays 4.
      if (length < full) std::memset(static_cast<uint8_t*>(dest) + length, 0, full - length);
      break;
    }
    default:
      break;
  }
}

// Writes the external form, which often differs from the stored one: text gets a terminator,
// 32-bit unsigned and single-precision numbers are widened to 8 bytes, and variable bytes get a
// 16-bit length in front. For text, dest needs room for the terminator beyond the length or
// capacity.
void TData::GetFieldData(const TFieldDesc& fieldDesc, const uint8_t* valuePtr, uint16_t& length,
                         void* dest, bool /*mapped*/) {
  auto* out = static_cast<uint8_t*>(dest);
  switch (fieldDesc.DataType) {
    case dkVarChar:
    case dkExtVarChar: {
      const auto* text =
          reinterpret_cast<const char*>(VarValueBytes(fieldDesc, valuePtr, length));
      if (GetConvertEOL()) {
        // Expansion can lengthen the text, so it is limited by the declared length. "a\nb" comes
        // out as 4 characters in a field of 10, but as "a\r\n" in a field of 3. Without a declared
        // length, the stored length is the limit.
        const int32_t capacity = fieldDesc.Length > 0 ? fieldDesc.Length : length;
        length = static_cast<uint16_t>(
            ExpandCRLF(text, length, reinterpret_cast<char*>(out), capacity));
      } else {
        if (length > 0) std::memcpy(out, text, length);
        out[length] = 0;
      }
      break;
    }
    case dkWVarChar:
    case dkExtWVarChar: {
      const uint8_t* text = VarValueBytes(fieldDesc, valuePtr, length);
      if (GetConvertEOL()) {
        // UTF-16 source and destination may be unaligned: expanded byte-wise, in place.
        const int32_t capacity = fieldDesc.Length > 0 ? fieldDesc.Length : length;
        length = static_cast<uint16_t>(ExpandCRLFBytesW(text, length, out, capacity));
      } else {
        if (length > 0) std::memcpy(out, text, 2u * length);
        out[2u * length] = 0;
        out[2u * length + 1] = 0;
      }
      break;
    }
    case dkLongWord:
      // Widened without a sign: 4294967295 stays positive in the 64-bit form.
      StoreLE64(out, LoadLE32(valuePtr));
      break;
    case dkReal: {
      float single;
      std::memcpy(&single, valuePtr, sizeof single);
      StoreLEDouble(out, static_cast<double>(single));
      break;
    }
    case dkFMTBCD:
      std::memcpy(out, valuePtr, 34);
      break;
    case dkDate:
    case dkTime:
    case dkDateTime:
      GetDateFromBuf(valuePtr, out, fieldDesc.HasParent, DateModeOf(fieldDesc.DataType));
      break;
    case dkBytes:
      length = std::min<uint16_t>(length, fieldDesc.Length);
      if (length > 0) std::memcpy(out, valuePtr, length);
      break;
    case dkVarBytes:
    case dkExtVarBytes: {
      const uint8_t* bytes = VarValueBytes(fieldDesc, valuePtr, length);
      StoreLE16(out, length);
      if (length > 0) std::memcpy(out + 2, bytes, length);
      break;
    }
    // The value is assigned, so dest must already hold a constructed Variant, not raw memory. An
    // empty slot gives a default one.
    case dkVariant: {
      // The external form is a Variant object at dest.
      auto* object = LoadPtr<TVariantObject>(valuePtr);
      *static_cast<Variant*>(dest) = object != nullptr ? object->Value : Variant();
      break;
    }
    case dkGuid:
      length = std::min<uint16_t>(length, GuidTextLength);
      if (length > 0) std::memcpy(out, valuePtr, length);
      out[length] = 0;
      break;
    default:
      std::memcpy(out, valuePtr, PlainValueBytes(fieldDesc));
      break;
  }
}

// The base class maps nothing and leaves all the output arguments as GetMappedFieldInfo set them.
uint8_t* TData::GetMappedFieldData(const TFieldDesc& /*fieldDesc*/, uint8_t* valuePtr,
                                   uint16_t& /*length*/, TDataKind& /*kind*/, bool& /*hasParent*/,
                                   bool& /*isFixed*/, bool& /*stored*/) {
  return valuePtr;
}

void TData::GetMappedFieldInfo(const TFieldDesc& fieldDesc, uint8_t* record, uint8_t*& valuePtr,
                               uint16_t& length, TDataKind& kind, bool& hasParent, bool& isFixed,
                               bool& stored, bool& isNull) {
  // Gives access to the value where it lies, without a copy, so valuePtr is good only as long as
  // the record or the container stays unchanged.
  kind = fieldDesc.DataType;
  hasParent = fieldDesc.HasParent;
  isFixed = fieldDesc.Fixed;
  stored = true;
  length = 0;
  valuePtr = nullptr;
  isNull = GetNull(fieldDesc, record);
  // Only null heap values end here without a pointer. Other null fields may still return the
  // address of their cell, so callers must look at isNull before reading it.
  if (isNull && fieldDesc.IsComplex && IsHeapKind(fieldDesc.DataType)) return;
  if (!fieldDesc.HasParent) {
    if (fieldDesc.HasValueLen) length = LoadLE16(record + fieldDesc.Offset);
    valuePtr = GetMappedFieldData(fieldDesc, record + fieldDesc.DataOffset, length, kind, hasParent,
                                  isFixed, stored);
  } else {
    GetChildFieldValue(fieldDesc, record, valuePtr, length, isNull, stored);
  }
}

// A null value becomes a null mark. Otherwise the value is written first, then the mark is cleared
// and the change recorded, so an exception during the write leaves both as they were.
void TData::PutField(const TFieldDesc& fieldDesc, uint8_t* record, const void* value,
                     uint16_t length, bool mapped, bool noRound) {
  if (value == nullptr) {
    SetNull(fieldDesc, record, true);
    SetFieldChanged(fieldDesc, record, true);
    return;
  }
  if (fieldDesc.HasParent) {
    PutChildFieldValue(fieldDesc, record, value, length);
    return;
  }
  if (fieldDesc.IsBlob) MaterializeHeapValue(record + fieldDesc.DataOffset);  // written in place
  PutFieldData(fieldDesc, record + fieldDesc.DataOffset,
               fieldDesc.HasValueLen ? record + fieldDesc.Offset : nullptr, value, length, mapped,
               noRound);
  SetNull(fieldDesc, record, false);
  SetFieldChanged(fieldDesc, record, true);
}

// An empty heap means that pointers still standing in record slots refer to buffers that are gone
// and must not be released.
bool TData::HeapHoldsValues() const { return StringHeap && !StringHeap->Empty(); }

// Stores the new buffer and gives up the old one. releaseOld has to be worked out before newBuf is
// allocated, since that allocation makes an empty heap look filled.
void TData::ReplaceHeapBuf(uint8_t* slot, void* newBuf, bool releaseOld) {
  // The new buffer is made before the old one goes: the value may have come from the old one.
  void* old = LoadPtr(slot);
  StorePtr(slot, newBuf);
  if (old != nullptr && releaseOld) StringHeap->DisposeBuf(old);
}

void TData::PutFieldData(const TFieldDesc& fieldDesc, uint8_t* valuePtr, uint8_t* lengthPtr,
                         const void* value, uint16_t length, bool /*mapped*/, bool noRound) {
  const auto* in = static_cast<const uint8_t*>(value);
  // Fields without a length word pass no lengthPtr, and storing the length then does nothing.
  auto storeLength = [lengthPtr](int32_t n) {
    if (lengthPtr != nullptr) StoreLE16(lengthPtr, static_cast<uint16_t>(n));
  };
  switch (fieldDesc.DataType) {
    case dkReal: {
      const float single = static_cast<float>(LoadLEDouble(in));
      std::memcpy(valuePtr, &single, sizeof single);
      break;
    }
    case dkFloat: {
      const double d = LoadLEDouble(in);
      // With noRound the value is kept exactly as given, otherwise it is rounded to the field's
      // scale.
      StoreLEDouble(valuePtr, noRound ? d : RoundToScale(d, fieldDesc.Scale));
      break;
    }
    case dkDate:
    case dkTime:
    case dkDateTime:
      PutDateToBuf(valuePtr, in, fieldDesc.HasParent, DateModeOf(fieldDesc.DataType));
      break;
    case dkVariant: {
      auto* object = LoadPtr<TVariantObject>(valuePtr);
      // The object is made on the first write, and the slot owns its one reference. Later writes
      // reuse it, so every holder of the object sees the new value.
      if (object == nullptr) {
        object = NewVariantObject();
        StorePtr(valuePtr, object);
      }
      object->Value = *static_cast<const Variant*>(value);
      break;
    }
    case dkVarChar: {
      const auto* text = reinterpret_cast<const char*>(in);
      const int32_t n = CutUTF8(text, length, fieldDesc.Length);
      // memmove allows the value to overlap the cell it is written to.
      if (n > 0) std::memmove(valuePtr, text, static_cast<size_t>(n));
      // Fits because the slot reserves a byte for it: with a declared length of 20 this is at most
      // byte 22 of a 23-byte slot.
      valuePtr[n] = 0;
      storeLength(n);
      break;
    }
    case dkExtVarChar: {
      const auto* text = reinterpret_cast<const char*>(in);
      const int32_t n = CutUTF8(text, length, HeapLimit(fieldDesc.Length));
      // Read before AllocStr runs. Afterwards the heap is no longer empty, and a dangling pointer
      // left in the slot would be released as if it were live.
      const bool releaseOld = HeapHoldsValues();
      ReplaceHeapBuf(valuePtr, StringHeap->AllocStr(text, n), releaseOld);
      storeLength(n);
      break;
    }
    case dkWVarChar:
    case dkExtWVarChar: {
      const int32_t limit =
          fieldDesc.DataType == dkWVarChar ? fieldDesc.Length : HeapLimit(fieldDesc.Length);
      const int32_t n = CutUTF16Bytes(in, length, limit);
      if (fieldDesc.DataType == dkWVarChar) {
        if (n > 0) std::memmove(valuePtr, in, 2u * static_cast<size_t>(n));
        StoreLE16(valuePtr + 2 * n, 0);
      } else {
        const bool releaseOld = HeapHoldsValues();
        // n counts UTF-16 units, so the buffer takes two bytes for each and two for the
        // terminator: 5 units need 12 bytes. The length word stores the 5.
        auto* buf = static_cast<uint8_t*>(StringHeap->NewBuf(2 * n + 2));
        if (n > 0) std::memcpy(buf, in, 2u * static_cast<size_t>(n));
        StoreLE16(buf + 2 * n, 0);
        ReplaceHeapBuf(valuePtr, buf, releaseOld);
      }
      storeLength(n);
      break;
    }
    case dkBytes: {
      const int32_t n = std::min<int32_t>(length, fieldDesc.Length);
      if (n > 0) std::memmove(valuePtr, in, static_cast<size_t>(n));
      storeLength(n);
      break;
    }
    case dkVarBytes:
    case dkExtVarBytes: {
      const bool heap = fieldDesc.DataType == dkExtVarBytes;
      if (in == nullptr) {
        if (heap) ReplaceHeapBuf(valuePtr, nullptr, HeapHoldsValues());
        storeLength(0);
        break;
      }
      const int32_t limit = heap ? HeapLimit(fieldDesc.Length) : fieldDesc.Length;
      // The external form begins with its own 16-bit length, as GetFieldData writes it, so the
      // length argument is not used here.
      const int32_t n = std::min<int32_t>(LoadLE16(in), limit);
      if (heap) {
        const bool releaseOld = HeapHoldsValues();
        void* buf = StringHeap->NewBuf(n);
        if (n > 0) std::memcpy(buf, in + 2, static_cast<size_t>(n));
        ReplaceHeapBuf(valuePtr, buf, releaseOld);
      } else if (n > 0) {
        std::memmove(valuePtr, in + 2, static_cast<size_t>(n));
      }
      storeLength(n);
      break;
    }
    case dkGuid: {
      // Limited by the input, the field and the fixed text length, so that the terminator still
      // lands inside the slot.
      const int32_t n = std::min<int32_t>({length, fieldDesc.Length, GuidTextLength});
      if (n > 0) std::memmove(valuePtr, in, static_cast<size_t>(n));
      valuePtr[n] = 0;
      storeLength(n);
      break;
    }
    default:
      std::memmove(valuePtr, in, PlainValueBytes(fieldDesc));
      break;
  }
}

// Turns lone line feeds into CR LF, keeps existing pairs and stops at a NUL. dest needs capacity +
// 1 bytes, as the terminator comes on top. Returns the number of bytes written before it.
int32_t TData::ExpandCRLF(const char* source, int32_t sourceLength, char* dest, int32_t capacity) {
  int32_t w = 0;
  // Counts even what it does not store, so a pair begun at the last free place takes w one past
  // capacity until it is limited below. "ab\n" with a capacity of 3 gives "ab\r".
  auto put = [&](char c) {
    if (w < capacity) dest[w] = c;
    ++w;
  };
  int32_t i = 0;
  for (; i < sourceLength && w < capacity; ++i) {
    const char c = source[i];
    if (c == '\0') break;
    // Takes both characters at once, otherwise the line feed would be expanded again on the next
    // pass.
    if (c == '\r' && i + 1 < sourceLength && source[i + 1] == '\n') {
      put('\r');
      put('\n');
      ++i;
    } else if (c == '\n') {
      put('\r');
      put('\n');
    } else {
      put(c);
    }
  }
  w = std::min(w, std::max(capacity, 0));
  // A cut at capacity that falls inside a UTF-8 character drops the part of it written.
  auto continuation = [](char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; };
  // A continuation byte as the next unread one shows that the cut split a character. For "aé" with
  // a capacity of 2, the lead byte of é is written last, needs 2 bytes and has 1, so w goes back
  // to 1 and "a" remains.
  if (i < sourceLength && continuation(source[i])) {
    int32_t lead = w - 1;
    while (lead >= 0 && w - lead <= 4 && continuation(dest[lead])) --lead;
    if (lead >= 0) {
      const uint8_t b = static_cast<uint8_t>(dest[lead]);
      const int32_t needed = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
      // A character that is complete is kept, even when stray continuation bytes follow it in the
      // source.
      if (w - lead < needed) w = lead;
    }
  }
  dest[w] = 0;
  return w;
}

namespace {

// ExpandCRLFW on UTF-16 held as little-endian bytes at any alignment: record slots and callers'
// buffers are read and written in place, without a copy per value.
int32_t ExpandCRLFBytesW(const uint8_t* source, int32_t sourceLength, uint8_t* dest,
                         int32_t capacity) {
  // Same counting as in ExpandCRLF, with w and capacity in UTF-16 units, so dest needs 2 *
  // (capacity + 1) bytes.
  int32_t w = 0;
  auto put = [&](uint16_t c) {
    if (w < capacity) StoreLE16(dest + 2 * w, c);
    ++w;
  };
  auto at = [source](int32_t i) { return LoadLE16(source + 2 * i); };
  int32_t i = 0;
  for (; i < sourceLength && w < capacity; ++i) {
    const uint16_t c = at(i);
    if (c == 0) break;
    if (c == u'\r' && i + 1 < sourceLength && at(i + 1) == u'\n') {
      put(u'\r');
      put(u'\n');
      ++i;
    } else if (c == u'\n') {
      put(u'\r');
      put(u'\n');
    } else {
      put(c);
    }
  }
  w = std::min(w, std::max(capacity, 0));
  // A cut at capacity never keeps the first half of a surrogate pair.
  if (w > 0 && i < sourceLength) {
    const uint16_t last = LoadLE16(dest + 2 * (w - 1));
    const uint16_t next = at(i);
    // With a capacity of 2, "a" followed by D83D DE00 is cut after D83D. The next unit completes
    // the pair, so w drops to 1. An unpaired half in the source is left as it is.
    if (last >= 0xD800 && last <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) --w;
  }
  StoreLE16(dest + 2 * w, 0);
  return w;
}

}  // namespace

int32_t TData::ExpandCRLFW(const char16_t* source, int32_t sourceLength, char16_t* dest,
                           int32_t capacity) {
  return ExpandCRLFBytesW(reinterpret_cast<const uint8_t*>(source), sourceLength,
                          reinterpret_cast<uint8_t*>(dest), capacity);
}

double TData::RoundToScale(double value, int32_t scale) {
  if (scale <= 0 || std::fpclassify(value) != FP_NORMAL || std::ilogb(value) >= 50) return value;
  const double factor = Power10(static_cast<uint32_t>(scale));
  const double t = value * factor;
  // A value that already fits the scale is returned as it came, so the division cannot alter its
  // last bits.
  if (t == std::trunc(t)) return value;
  return std::trunc(std::signbit(value) ? t - 0.5 : t + 0.5) / factor;
}

// Attributes of object fields ------------------------------------------------------------------

std::string TData::GetChildFieldPath(const TFieldDesc& fieldDesc,
                                     const TFieldDesc*& topField) const {
  // Builds the path from the attribute upwards and stops at the first ancestor without a parent,
  // which becomes topField and is not part of the path. City inside Address inside the field
  // Person gives "Address.City", and an element "[2]" of the array Phones gives "Phones[2]".
  std::string path = fieldDesc.Name;
  const TFieldDesc* ancestor = fieldDesc.ParentField;
  while (ancestor != nullptr && ancestor->HasParent) {
    path = ancestor->DataType == dkArray ? ancestor->Name + path : ancestor->Name + "." + path;
    ancestor = ancestor->ParentField;
  }
  topField = ancestor;
  return path;
}

// Finds the object in the top field's slot. An empty slot, or an object that is no container,
// gives null, which readers treat as a null value. The container is only borrowed.
TAttributeContainer* TData::GetAttributeContainer(const TFieldDesc& fieldDesc, uint8_t* record,
                                                  std::string& path) const {
  const TFieldDesc* top = nullptr;
  path = GetChildFieldPath(fieldDesc, top);
  if (top == nullptr) return nullptr;
  auto* object = LoadPtr<TSharedObject>(record + top->DataOffset);
  return dynamic_cast<TAttributeContainer*>(object);
}

void TData::GetChildFieldValue(const TFieldDesc& fieldDesc, uint8_t* record, uint8_t*& valuePtr,
                               uint16_t& length, bool& isNull, bool& stored) {
  std::string path;
  TAttributeContainer* container = GetAttributeContainer(fieldDesc, record, path);
  if (container == nullptr) {
    isNull = true;
    stored = true;
    valuePtr = nullptr;
    length = 0;
    return;
  }
  container->GetAttributeValue(path, valuePtr, length, isNull, stored);
}

bool TData::GetChildFieldIsNull(const TFieldDesc& fieldDesc, uint8_t* record) {
  std::string path;
  TAttributeContainer* container = GetAttributeContainer(fieldDesc, record, path);
  return container == nullptr || container->GetAttributeIsNull(path);
}

void TData::PutChildFieldValue(const TFieldDesc& fieldDesc, uint8_t* record, const void* value,
                               uint16_t length) {
  std::string path;
  TAttributeContainer* container = GetAttributeContainer(fieldDesc, record, path);
  // Without a container in the top field there is nowhere to store the value, and nothing is
  // written.
  if (container != nullptr) container->SetAttributeValue(path, value, length);
}


// Complex values -------------------------------------------------------------------------------

void TData::CreateComplexFields(uint8_t* record, bool withBlobs) {
  // A dependent does not own the values in the records, so creating, adding references and freeing
  // are all skipped for it.
  if (!HasComplexFields || IsShared()) return;
  for (const auto& fd : *FieldDescs)
    if (fd && HasComplexSlot(*fd, withBlobs)) CreateComplexField(record, *fd);
}

// Overwrites the slot without looking at it, so the slot must not own anything yet.
void TData::CreateComplexField(uint8_t* record, const TFieldDesc& fieldDesc) {
  uint8_t* slot = record + fieldDesc.DataOffset;
  switch (fieldDesc.DataType) {
    case dkExtVarChar:
    case dkExtWVarChar:
    case dkExtVarBytes:
      StorePtr(slot, nullptr);
      break;
    case dkBlob:
    case dkText:
    case dkWText: {
      TRefPtr<TCompressedBlob> blob = MakeShared<TCompressedBlob>(false);
      if (fieldDesc.DataType == dkWText) blob->SetIsUnicode(true);
      blob->EnableCache();
      SetBlob(fieldDesc, record, blob.Detach());  // the slot owns the reference
      break;
    }
    case dkVariant:
      StorePtr(slot, NewVariantObject());
      break;
    default:
      break;
  }
}

// Follows a plain byte copy of a record: both copies then refer to the same values, and each needs
// its own reference so that either can be freed. With createMissing, empty object slots get new
// objects.
void TData::AddRefComplexFields(uint8_t* record, bool createMissing) {
  if (!HasComplexFields || IsShared()) return;
  for (const auto& fd : *FieldDescs) {
    if (!fd || !IsDataField(*fd) || !fd->IsComplex) continue;
    uint8_t* slot = record + fd->DataOffset;
    if (IsHeapKind(fd->DataType)) {
      // A buffer whose reference word is full is copied rather than raising halfway through
      // the record, which would leave the earlier fields with a reference the caller never gets.
      if (void* buf = LoadPtr(slot)) StorePtr(slot, StringHeap->ShareBuf(buf));
      continue;
    }
    if (IsHeapValueCell(slot)) {
      // The tag bit marks a blob cell that holds a heap buffer instead of an object. It is taken
      // off to reach the buffer and put back afterwards. The tag alone means NULL and has nothing
      // to count.
      const uintptr_t bits = LoadCellBits(slot) & ~HeapValueTag;
      if (bits != 0) {
        void* shared = StringHeap->ShareBuf(reinterpret_cast<void*>(bits));
        const uintptr_t tagged = reinterpret_cast<uintptr_t>(shared) | HeapValueTag;
        std::memcpy(slot, &tagged, sizeof tagged);
      }
      continue;
    }
    auto* object = LoadPtr<TSharedObject>(slot);
    if (object == nullptr) {
      if (createMissing) CreateComplexField(record, *fd);
    } else {
      object->AddRef();
    }
  }
}

void TData::FreeComplexFields(uint8_t* record, bool withBlobs) {
  if (!HasComplexFields || IsShared()) return;
  for (const auto& fd : *FieldDescs)
    if (fd && HasComplexSlot(*fd, withBlobs)) FreeComplexField(record, *fd);
}

// Gives up the slot's one reference. If others still hold the value, the slot keeps its address,
// so the record must not be freed a second time or used for that value again.
void TData::FreeComplexField(uint8_t* record, const TFieldDesc& fieldDesc) {
  uint8_t* slot = record + fieldDesc.DataOffset;
  const bool heapValue = IsHeapValueCell(slot);
  if (heapValue || IsHeapKind(fieldDesc.DataType)) {
    void* buf = reinterpret_cast<void*>(LoadCellBits(slot) & ~HeapValueTag);
    if (buf == nullptr) {
      if (heapValue) StorePtr(slot, nullptr);  // the NULL tag holds no buffer
      return;
    }
    // After a heap Clear the stored pointers are dangling and must not be touched.
    if (!StringHeap || StringHeap->Empty()) return;
    // Read before the buffer is given up, since its count may no longer exist afterwards.
    const bool last = TStringHeap::BufRefCount(buf) == 1;
    StringHeap->DisposeBuf(buf);
    if (last) StorePtr(slot, nullptr);
    return;
  }
  if (IsBlobKind(fieldDesc.DataType) || fieldDesc.DataType == dkVariant ||
      fieldDesc.IsSharedObject) {
    auto* object = LoadPtr<TSharedObject>(slot);
    if (object == nullptr) return;
    // Taken before Release, which may destroy the object.
    const bool last = object->RefCount() == 1;
    object->Release();
    if (last) StorePtr(slot, nullptr);
  }
}

// Gives dest its own copies of heap values and variants. Heap slots of dest are overwritten
// without being released, so they must not own a buffer beforehand.
void TData::CopyComplexFields(const uint8_t* source, uint8_t* dest, bool withBlobs) {
  if (!HasComplexFields) return;
  for (const auto& fd : *FieldDescs)
    if (fd && HasComplexSlot(*fd, withBlobs)) CopyComplexField(source, dest, *fd);
}

void TData::CopyComplexField(const uint8_t* source, uint8_t* dest, const TFieldDesc& fieldDesc) {
  const uint8_t* sourceSlot = source + fieldDesc.DataOffset;
  uint8_t* destSlot = dest + fieldDesc.DataOffset;
  switch (fieldDesc.DataType) {
    case dkExtVarChar:
    case dkExtWVarChar:
    case dkExtVarBytes: {
      const uint16_t n = LoadLE16(source + fieldDesc.Offset);
      const void* buf = LoadPtr(sourceSlot);
      if (buf == nullptr) {
        StoreLE16(dest + fieldDesc.Offset, 0);
        StorePtr(destSlot, nullptr);
        break;
      }
      int32_t size = n;
      // The terminator is copied along with the text: 5 characters take 6 bytes, 5 wide ones take
      // 12, and 5 plain bytes take just 5.
      if (fieldDesc.DataType == dkExtVarChar) size = n + 1;
      if (fieldDesc.DataType == dkExtWVarChar) size = 2 * (n + 1);
      void* copy = StringHeap->NewBuf(size);
      if (size > 0) std::memcpy(copy, buf, static_cast<size_t>(size));
      StoreLE16(dest + fieldDesc.Offset, n);
      StorePtr(destSlot, copy);
      break;
    }
    case dkVariant: {
      auto* from = LoadPtr<TVariantObject>(sourceSlot);
      auto* to = LoadPtr<TVariantObject>(destSlot);
      // The value is assigned to an existing object, so dest must have been through
      // CreateComplexFields first.
      TRAVO_ASSERT(from != nullptr && to != nullptr);
      to->Value = from->Value;
      break;
    }
    default:
      break;  // blobs are shared by reference (AddRefComplexFields)
  }
}

void TData::InitRecord(uint8_t* record) {
  // Clearing comes first because SetNull looks into blob slots and would follow whatever bytes
  // stood there. References still in the record are lost without release, so it must not own any.
  if (HasComplexFields) std::memset(record, 0, static_cast<size_t>(RecordSize));
  for (const auto& fd : *FieldDescs)
    if (fd && IsDataField(*fd)) SetNull(*fd, record, true);
}

// Stores the edited record over the current one, then makes its blob changes final and releases
// the values it replaced.
void TData::PostRecord(uint8_t* record) {
  TRecBufHolder temporary(AllocRecBuf());
  // The destructor resets the flag, so it is cleared even when UpdateRecord throws.
  struct PostingFlag {
    bool& flag;
    explicit PostingFlag(bool& f) : flag(f) { flag = true; }
    ~PostingFlag() { flag = false; }
  } posting(Posting);
  // The copy takes over the references of the current record (a plain copy); UpdateRecord
  // overwrites the current record, and the old non-blob values are released from the copy.
  GetRecord(temporary.get());
  UpdateRecord(record);
  if (HasBlobFields) {
    for (const auto& fd : *FieldDescs) {
      if (!fd || !IsDataField(*fd) || !fd->IsBlob) continue;
      // Empty slots and heap values give null here and are skipped.
      if (auto* blob = dynamic_cast<TBlob*>(GetSharedObject(*fd, record))) blob->Commit();
    }
  }
  FreeComplexFields(temporary.get(), false);
}

// Blobs undo their changes in place and keep their references, while the strings, byte values and
// variants of the edit buffer are released.
void TData::CancelRecord(uint8_t* record) {
  if (HasBlobFields) {
    for (const auto& fd : *FieldDescs) {
      if (!fd || !IsDataField(*fd) || !fd->IsBlob) continue;
      if (auto* blob = dynamic_cast<TBlob*>(GetSharedObject(*fd, record))) blob->Cancel();
    }
  }
  FreeComplexFields(record, false);
}

// The result is borrowed: no reference is added, so the caller must not release it.
TSharedObject* TData::GetSharedObject(const TFieldDesc& fieldDesc, uint8_t* record) {
  if (!fieldDesc.HasParent) {
    // A heap value is no object: nothing to commit or cancel.
    const uint8_t* cell = record + fieldDesc.DataOffset;
    return IsHeapValueCell(cell) ? nullptr : LoadPtr<TSharedObject>(cell);
  }
  TChildValue child(*this, fieldDesc, record);
  return child.Ptr != nullptr ? LoadPtr<TSharedObject>(child.Ptr) : nullptr;
}

// The caller takes over the single reference of the new object.
TVariantObject* TData::NewVariantObject() { return MakeShared<TVariantObject>().Detach(); }

TBlob* TData::NewCompressedBlob() { return MakeShared<TCompressedBlob>(false).Detach(); }

// Returns the slot's own object, borrowed, after turning a heap value into one. It ignores the
// null mark, but an empty slot raises an assertion.
TBlob* TData::GetBlob(const TFieldDesc& fieldDesc, uint8_t* record) {
  if (!fieldDesc.IsBlob) throw Exception(SFieldIsNotBlob);
  TBlob* blob = nullptr;
  if (!fieldDesc.HasParent && fieldDesc.IsComplex) {
    // A field of its own place holds the reference itself (SetBlob), null or not: what
    // GetField copies out of it, read where it lies.
    MaterializeHeapValue(record + fieldDesc.DataOffset);
    blob = LoadPtr<TBlob>(record + fieldDesc.DataOffset);
  } else {
    // Starts as zero, so if GetField writes nothing, the blob reads as null and the assertion
    // below reports it.
    uint8_t reference[8] = {};
    uint16_t length = 0;
    bool isNull = false;
    GetField(fieldDesc, record, reference, length, false, isNull);
    blob = LoadPtr<TBlob>(reference);
  }
  if (blob == nullptr)
    RaiseAssertion(Format(SObjectForFieldNil, {fieldDesc.Name, fieldDesc.FieldNo - 1}).c_str(),
                   __FILE__, __LINE__);
  return blob;
}

// Stores a blob value as one heap buffer, a 32-bit count followed by the bytes, so 3 bytes take 7.
// Null bytes store the tag alone, which means NULL, while a count of 0 with a valid pointer is an
// empty value. The old content of the cell is not released. When the size would not fit 32 bits,
// it returns false and leaves the cell alone.
bool TData::StoreHeapValue(uint8_t* cell, const void* bytes, size_t count) {
  uintptr_t bits = HeapValueTag;
  if (bytes != nullptr) {
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - sizeof(uint32_t))
      return false;
    const auto n = static_cast<uint32_t>(count);
    auto* buf = static_cast<uint8_t*>(StringHeap->NewBuf(static_cast<int32_t>(sizeof n + n)));
    std::memcpy(buf, &n, sizeof n);
    if (n > 0) std::memcpy(buf + sizeof n, bytes, n);
    // The tag shares the word with the address, so heap buffers must be aligned well enough to
    // leave that bit clear.
    bits |= reinterpret_cast<uintptr_t>(buf);
  }
  std::memcpy(cell, &bits, sizeof bits);
  return true;
}

// Replaces a tagged heap value by a blob object for callers that need one to read or edit. Other
// cells are left alone, so repeated calls cost little.
void TData::MaterializeHeapValue(uint8_t* cell) {
  const uintptr_t bits = LoadCellBits(cell);
  if ((bits & HeapValueTag) == 0) return;
  // The object a fetched record's blob field holds (CreateComplexField), with the value.
  TRefPtr<TCompressedBlob> blob = MakeShared<TCompressedBlob>(false);
  blob->EnableCache();
  // With the tag alone there are no bytes to take over, and the new blob is left empty.
  if (bits != HeapValueTag) {
    const std::string_view bytes = HeapValueOfCell(cell);
    if (!bytes.empty()) {
      PBlobPiece piece = TBlob::AllocPiece(static_cast<int32_t>(bytes.size()));
      std::memcpy(BlobPieceData(piece), bytes.data(), bytes.size());
      piece->Used = static_cast<int32_t>(bytes.size());
      blob->AppendPiece(piece);
    }
    blob->GetData()->IsNull = false;
    // Comes after the copy, because the bytes are read straight from this buffer.
    if (StringHeap && !StringHeap->Empty())
      StringHeap->DisposeBuf(reinterpret_cast<void*>(bits & ~HeapValueTag));
  }
  StorePtr(cell, blob.Detach());
}

// Overwrites the slot without releasing what it held, so callers must deal with the old reference
// first. A null blob empties the slot.
void TData::SetBlob(const TFieldDesc& fieldDesc, uint8_t* record, TBlob* blob) {
  if (!fieldDesc.IsBlob) throw Exception(SFieldIsNotBlob);
  void* handle = blob != nullptr ? blob->GetHandle() : nullptr;
  StorePtr(record + fieldDesc.DataOffset, handle);
}

int32_t TData::GetBlobSize(const TFieldDesc& fieldDesc, uint8_t* record, bool fromRollback,
                           bool asWide) {
  // Tested first, so a field that is null and has no object gives 0 instead of the assertion in
  // GetBlob.
  if (GetNull(fieldDesc, record)) return 0;
  TBlob* blob = GetBlob(fieldDesc, record);
  TRollbackView view(blob, fromRollback);
  uint32_t size;
  // The stored size is right when the text is wanted as it is kept, otherwise the size after
  // conversion is asked for.
  if (blob->IsUnicode() == asWide)
    size = blob->GetSize();
  else
    size = asWide ? blob->GetWideSize() : blob->GetAnsiSize();
  // Sizes are unsigned inside the blob: 3000000000 is reported as 2147483647 instead of turning
  // negative.
  return static_cast<int32_t>(std::min<uint32_t>(size, std::numeric_limits<int32_t>::max()));
}

namespace {
// Kept inside a function so that the hook exists whenever it is first used, even during the
// start-up of other static objects.
std::function<void()>& EnterHook() {
  static std::function<void()> hook;
  return hook;
}
std::function<void()>& LeaveHook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

// Replaces both hooks together. An empty function switches the matching call off.
void SetConnectHooks(std::function<void()> enter, std::function<void()> leave) {
  EnterHook() = std::move(enter);
  LeaveHook() = std::move(leave);
}

void CallEnterHook() {
  if (EnterHook()) EnterHook()();
}

void CallLeaveHook() {
  if (LeaveHook()) LeaveHook()();
}

}  // namespace travo
