// TDBFDBase: column changes (ADD, DROP and ALTER COLUMN). The table is written again in the new
// layout, with its memo and index files, aside in a work folder and put in place as the other
// maintenance operations are (see DBFDBaseMaintenance.cpp).

#include "dbf/DBFDBase.h"

// The unlink of a copied index file that keeps no tag.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DBFCodecs.h"
#include "dbf/DBFDBaseInternal.h"
#include "dbf/DBFDBaseMaintenanceInternal.h"
#include "dbf/DBFDescriptor.h"
#include "dbf/DBFFieldTypes.h"
#include "dbf/DBFIndexes.h"
#include "dbf/DBFParser.h"
#include "foundation/CLRClasses.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "platform/Threads.h"

namespace travo {

using namespace dbf_internal;

namespace {

constexpr const char* SContainerColumns =
    "The columns of %s cannot be changed: its database container names its fields";
constexpr const char* SColumnCount = "Error: Members.Columns length %d isntead of 1";
constexpr const char* SVfpMemoSize = "Memo field size in VFP must be 4";
constexpr const char* SHiPerSixMemoSize = "Memo field size in HiPerSix must be 10";
constexpr const char* STagUsesColumn =
    "The column %s is used by the index tag %s: drop the tag before changing the column's type";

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


}  // namespace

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
};

// RestructureTable's plan: the new layout, and which companion files are worked on as copies.
struct TDBFDBase::TRestructure {
  TBytes Descriptors;         // the new layout: the user fields, then any null-flags field
  std::vector<int> Sources;   // per new field: the old field, -1 new, -2 rebuilt from the bits
  int UserCount = 0;
  int NewCount = 0;
  std::vector<int32_t> NewSizes;
  int64_t RecordSize = 0;
  bool NewHasMemo = false;
  TBytes Tail;                // what follows the descriptor terminator, kept as it is
  int64_t NewHeaderSize = 0;
  std::string TempTable;
  bool ShadowMemo = false;    // the new table has a memo file of its own
  bool IndexOpen = false;
  bool ShadowIndex = false;   // the index is copied for the new table
  bool CreateIndex = false;   // the index file is created for the new table
  bool IndexAfter = false;    // the table has an index once done
  std::string TempIndex;
  std::array<uint8_t, DBFHeaderSizeMax> FinalHeader{};
  std::array<uint8_t, DBFHeaderSizeMax> ShadowHeader{};
};

void TDBFDBase::RestructureTable(TColumnChange& change) {
  // The long names a database container gives the fields (and the tag expressions use) are
  // matched to the fields by position and count: a new layout would lose them, leaving tags
  // that name no field, and the container is not rewritten here.
  if (!LongFieldNames.empty()) throw Exception(Msg(SContainerColumns, {FileName}));
  // The index is copied or built again over the new layout: a tag this system does not keep
  // would come out stale or rebuilt in an order its program does not read.
  if (IndexFile && NativeIndexKind != niNone)
    IndexFile->CheckTagsRebuildable();
  TRestructure plan;
  PlanNewLayout(change, plan);

  TFileSwap swap(FileName);
  plan.TempTable = swap.TableName();
  PlanNewMemoFile(change, plan, swap);
  CheckConvertedTags(change, plan);
  PlanNewIndexFile(change, plan, swap);
  PlanNewHeaders(plan);
  WriteNewHeaderArea(plan);

  std::unique_ptr<TDBFDBase> shadow = OpenNewLayout(change, plan);
  const int64_t written = CopyRecordsToNewLayout(change, plan, *shadow);
  FinishNewTable(change, plan, *shadow, written);
  shadow.reset();
  swap.Replace(plan.TempTable, FileName);
  PutRestructuredInPlace(swap, plan.IndexAfter);
}

void TDBFDBase::PlanNewLayout(const TColumnChange& change, TRestructure& plan) {
  const bool level7 = IsLevel7Layout();
  const size_t ds = static_cast<size_t>(DescriptorSize);
  plan.UserCount = static_cast<int>(change.Descriptors.size() / ds);
  TRAVO_ASSERT(change.Sources.size() == static_cast<size_t>(plan.UserCount));

  // The header area as the file holds it; what follows the descriptor terminator (the FoxPro
  // backlink, the dBase VII field properties) is kept as it is.
  const int32_t oldHeaderSize = GetHeaderSize();
  TBytes area = ReadLeadingBytes(*Stream, oldHeaderSize);
  if (DataOffset >= HeaderLength && DataOffset <= oldHeaderSize)
    plan.Tail.assign(area.begin() + DataOffset, area.end());
  if (change.Dropped >= 0) {
    // dBase VII field properties name their fields by number: those of the dropped field and
    // of the fields after it would describe other fields.
    if (HasFieldPropertiesFrom(change.Dropped)) throw Exception(SNotSupported);
  }

  plan.Descriptors = change.Descriptors;
  plan.Sources = change.Sources;
  AddNewNullFlagsDescriptor(plan);
  TBytes& descriptors = plan.Descriptors;
  plan.NewCount = static_cast<int>(descriptors.size() / ds);

  // Offsets and the record size. FoxPro keeps each field's offset in descriptor bytes 12-15:
  // those are moved along where the file keeps them.
  const bool foxOffsets = KeepsFieldOffsets();
  int64_t offset = DeletedFlagByte ? 1 : 0;
  plan.NewSizes.assign(static_cast<size_t>(plan.NewCount), 0);
  for (int j = 0; j < plan.NewCount; ++j) {
    const TDBFDescriptor d(&descriptors[static_cast<size_t>(j) * ds], level7);
    const int src = plan.Sources[static_cast<size_t>(j)];
    int32_t size = d.Length();
    if (src >= 0 && j != change.Converted && HasWideCharLength(src)) size |= d.HighLength() << 8;
    plan.NewSizes[static_cast<size_t>(j)] = size;
    if (!level7 && foxOffsets) {
      const bool kept = src >= 0 && d.Offset() == static_cast<uint32_t>(FieldOffsets[src]);
      if (AlwaysWritesFieldOffsets() || src < 0 || kept) d.SetOffset(static_cast<uint32_t>(offset));
    }
    const char letter = d.Letter();
    if (IsMemoType(letter)) plan.NewHasMemo = true;
    offset += size;
  }
  if (offset > 0xFFFF) throw Exception(Msg(SInvalidRecordSize, {offset, FileName}));
  plan.RecordSize = offset;
  plan.NewHeaderSize = HeaderLength + static_cast<int64_t>(descriptors.size()) + 1 +
                       static_cast<int64_t>(plan.Tail.size());
  if (plan.NewHeaderSize > 0xFFFF)
    throw Exception(Msg(SInvalidHeaderSize, {plan.NewHeaderSize, FileName}));
}

void TDBFDBase::AddNewNullFlagsDescriptor(TRestructure& plan) {
  // Visual FoxPro: the null-flags field, last, sized for the bits of the new layout.
  if (!HasNullFlags()) return;
  const size_t ds = static_cast<size_t>(DescriptorSize);
  TDBFFieldBitCounter bits;
  for (int j = 0; j < plan.UserCount; ++j) {
    const TDBFConstDescriptor d(&plan.Descriptors[static_cast<size_t>(j) * ds], false);
    bits.Next(d.Letter(), d.Flags());
  }
  const int32_t need = GetNullFlagsSize(bits.Used());
  if (need <= 0) return;
  TBytes bytes(ds, 0);
  const TDBFDescriptor d(bytes.data(), false);
  if (NullFlagsFieldIndex >= 0) {
    std::span<const uint8_t> old = ReadFieldDescriptor(NullFlagsFieldIndex);
    std::copy(old.begin(), old.end(), bytes.begin());
  } else {
    const std::string name = "_NullFlags";
    std::memcpy(bytes.data(), name.data(), name.size());
    d.SetLetter(DBFNullFlagsLetter);
    d.SetFlags(DBFFieldSystem | DBFFieldBinary);
  }
  d.SetLength(static_cast<uint8_t>(need));
  plan.Descriptors.insert(plan.Descriptors.end(), bytes.begin(), bytes.end());
  plan.Sources.push_back(-2);  // rebuilt from the bits, never copied
}

void TDBFDBase::PlanNewMemoFile(const TColumnChange& change, TRestructure& plan,
                                TFileSwap& swap) {
  // The memo file: kept as it is unless values are written into it; a new one for the first
  // memo field; none once the last memo field is gone.
  const std::string memoName = CompanionFileName(FileName, GetMemoFileExt());
  const size_t ds = static_cast<size_t>(DescriptorSize);
  const int conv = change.Converted;
  const bool intoMemo =
      conv >= 0 &&
      IsMemoType(TDBFConstDescriptor(&plan.Descriptors[static_cast<size_t>(conv) * ds],
                                     IsLevel7Layout())
                     .Letter()) &&
      !IsMemoReference(plan.Sources[static_cast<size_t>(conv)]);
  std::string tempMemo;
  if (!plan.NewHasMemo) {
    if (MemoFile || FileExists(memoName)) swap.Remove(MemoFile ? MemoFile->FileName() : memoName);
  } else if (!MemoFile) {
    tempMemo = swap.CompanionName(GetMemoFileExt());
    TDBFMemoSettings settings;
    settings.TextEncoding = Encoding;
    settings.OpenMode = fmOpenReadWrite | fmShareExclusive;
    settings.IgnoreDataErrors = IgnoreDataErrors;
    TDBFMemoFile::Create(GetMemoFileClass(), settings, tempMemo, true)->Flush();
    swap.Replace(tempMemo, memoName);
    plan.ShadowMemo = true;
  } else if (intoMemo) {
    tempMemo = swap.CompanionName(GetMemoFileExt());
    MemoFile->Flush();
    CopyFileContents(MemoFile->FileName(), tempMemo);
    swap.Replace(tempMemo, MemoFile->FileName());
    plan.ShadowMemo = true;
  }
}

void TDBFDBase::CheckConvertedTags(const TColumnChange& change, TRestructure& plan) {
  TDBFIndexFileClass indexClass = GetIndexFileClass();
  plan.IndexOpen = IndexFile && NativeIndexKind != niNone && indexClass != nullptr;
  if (!change.Tags.empty() && !plan.IndexOpen && indexClass != nullptr &&
      ProductionIndexKind() != 0 && (Header[DBFHeaderTableFlags] & DBFTableHasIndex) != 0)
    throw Exception(Msg(SIndexNotOpen, {FileName}));
  // A tag keeps its key type, length and null flag when it is emptied and filled again: a
  // column whose letter, size, decimals or flags change would give it keys of another layout.
  if (!plan.IndexOpen || change.Converted < 0) return;
  const int src = plan.Sources[static_cast<size_t>(change.Converted)];
  const uint8_t* before = ReadFieldDescriptor(src).data();
  const uint8_t* after =
      &plan.Descriptors[static_cast<size_t>(change.Converted) * DescriptorSize];
  const int layout[] = {11, 16, 17, 18};
  const int layout7[] = {32, 33, 34, 35};
  const bool level7 = IsLevel7Layout();
  bool same = true;
  for (int i = 0; i < 4; ++i) {
    const int at = level7 ? layout7[i] : layout[i];
    same = same && before[at] == after[at];
  }
  if (same) return;
  const std::string name = GetFieldName(src);
  const std::string upper = AsciiCase(name, true);
  const int32_t parsed = std::min<int32_t>(IndexFile->GetTagCount(),
                                           static_cast<int32_t>(IndexFile->Expressions.size()));
  for (int32_t t = 0; t < parsed; ++t)
    if (IndexFile->GetTagExpression(t).UsesField(upper))
      throw Exception(Msg(STagUsesColumn, {name, IndexFile->GetTagName(t)}));
}

void TDBFDBase::PlanNewIndexFile(const TColumnChange& change, TRestructure& plan,
                                 TFileSwap& swap) {
  // The index: worked on as a copy. Tags over a dropped field go; new tags are added (the
  // index file is created for the first); tags are rebuilt when values changed.
  const std::string indexExt = GetIndexFileExt();
  TDBFIndexFileClass indexClass = GetIndexFileClass();
  const std::string indexName =
      plan.IndexOpen ? IndexFile->FileName : CompanionFileName(FileName, indexExt);
  if (plan.IndexOpen) {
    plan.TempIndex = swap.CompanionName(indexExt);
    CopyFileContents(indexName, plan.TempIndex);
    int32_t remaining = 1;
    if (change.Dropped >= 0) {
      const std::string dropped = AsciiCase(GetFieldName(change.Dropped), true);
      std::unique_ptr<TDBFIndexFile> index = indexClass(*this, plan.TempIndex, false);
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
      plan.ShadowIndex = true;
      swap.Replace(plan.TempIndex, indexName);
    } else if (!change.Tags.empty()) {
      ::unlink(plan.TempIndex.c_str());
      plan.CreateIndex = true;
      swap.Replace(plan.TempIndex, indexName);
    } else {
      swap.Remove(indexName);
    }
  } else if (!change.Tags.empty() && indexClass != nullptr && ProductionIndexKind() != 0 &&
             (Header[DBFHeaderTableFlags] & DBFTableHasIndex) == 0) {
    plan.CreateIndex = true;
    plan.TempIndex = swap.CompanionName(indexExt);
    swap.Replace(plan.TempIndex, indexName);
  }
  plan.IndexAfter = plan.ShadowIndex || plan.CreateIndex ||
                    (!plan.IndexOpen && (Header[DBFHeaderTableFlags] & DBFTableHasIndex) != 0);
}

void TDBFDBase::PlanNewHeaders(TRestructure& plan) {
  // The final header, and the one the temporary table is opened with: marks only for the
  // companions the temporary table has.
  const std::array<uint8_t, DBFHeaderSizeMax> savedHeader = Header;
  StoreLE16(Header.data() + DBFHeaderDataOffset, static_cast<uint16_t>(plan.NewHeaderSize));
  StoreLE16(Header.data() + DBFHeaderRecordSize, static_cast<uint16_t>(plan.RecordSize));
  SetHasMemo(plan.NewHasMemo);
  if (plan.IndexAfter)
    Header[DBFHeaderTableFlags] =
        static_cast<uint8_t>(Header[DBFHeaderTableFlags] | DBFTableHasIndex);
  else
    Header[DBFHeaderTableFlags] =
        static_cast<uint8_t>(Header[DBFHeaderTableFlags] & ~DBFTableHasIndex);
  plan.FinalHeader = Header;
  SetHasMemo(plan.NewHasMemo && plan.ShadowMemo);
  if (!plan.ShadowIndex)
    Header[DBFHeaderTableFlags] =
        static_cast<uint8_t>(Header[DBFHeaderTableFlags] & ~DBFTableHasIndex);
  plan.ShadowHeader = Header;
  Header = savedHeader;
}

void TDBFDBase::WriteNewHeaderArea(const TRestructure& plan) {
  TFileStream out(plan.TempTable, fmCreate | fmExclusive | fmShareExclusive);
  WriteChecked(out, plan.ShadowHeader.data(), HeaderLength);
  WriteChecked(out, plan.Descriptors.data(), static_cast<int64_t>(plan.Descriptors.size()));
  const uint8_t terminator = DBFDescriptorTerminator;
  WriteChecked(out, &terminator, 1);
  WriteChecked(out, plan.Tail.data(), static_cast<int64_t>(plan.Tail.size()));
  out.Flush();
}

std::unique_ptr<TDBFDBase> TDBFDBase::OpenNewLayout(const TColumnChange& change,
                                                    const TRestructure& plan) {
  // The records, deleted ones included, go through a table object on the new file.
  std::unique_ptr<TDBFDBase> shadow = CreateShadowTable(plan.TempTable);
  shadow->Open();
  if (!shadow->OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {plan.TempTable}));
  TRAVO_ASSERT(shadow->GetFieldCount() == plan.NewCount);
  // The new or changed field must be one every reader accepts, whatever the options say.
  for (int j = 0; j < plan.UserCount; ++j)
    if (plan.Sources[static_cast<size_t>(j)] < 0 || j == change.Converted)
      shadow->CheckNewField(j);
  shadow->KeyFields.resize(static_cast<size_t>(plan.NewCount), false);
  for (const TIndexFieldValue& tag : change.Tags)
    if (tag.FieldIndex >= 0 && tag.FieldIndex < plan.NewCount)
      shadow->KeyFields[static_cast<size_t>(tag.FieldIndex)] = change.Unique;
  if (plan.CreateIndex) {
    shadow->NewTags = change.Tags;
    shadow->IndexFile = GetIndexFileClass()(*shadow, plan.TempIndex, true);
    shadow->NativeIndexKind = ProductionIndexKind();
    shadow->IndexFile->Close();
    shadow->IndexFile->Open();
  } else if (plan.ShadowIndex && !change.Tags.empty()) {
    for (const TIndexFieldValue& tag : change.Tags) {
      const std::string fieldName = shadow->GetFieldName(tag.FieldIndex);
      shadow->IndexFile->AddTag(tag.FieldIndex, tag.TagName.empty() ? fieldName : tag.TagName,
                                fieldName);
    }
    shadow->IndexFile->Close();
    shadow->IndexFile->Open();
  }
  return shadow;
}

int64_t TDBFDBase::CopyRecordsToNewLayout(const TColumnChange& change, const TRestructure& plan,
                                          TDBFDBase& shadow) {
  const int conv = change.Converted;
  const int convSource = conv >= 0 ? plan.Sources[static_cast<size_t>(conv)] : -1;
  const bool memoToMemo = conv >= 0 && IsMemoReference(convSource) && shadow.IsMemoReference(conv);
  int64_t written = 0;
  for (First(); !Eof() && ReadRecord(); Next()) {
    shadow.InitNewRecord();
    if (DeletedFlagByte) shadow.RecordBuffer[0] = RecordBuffer[0];
    for (int j = 0; j < plan.NewCount; ++j) {
      const int src = plan.Sources[static_cast<size_t>(j)];
      if (src < 0 || j == conv) continue;
      const int32_t size = std::min(plan.NewSizes[static_cast<size_t>(j)], FieldSizes[src]);
      std::memcpy(shadow.FieldData(j), FieldData(src), static_cast<size_t>(size));
    }
    if (HasNullFlags() && shadow.HasNullFlags()) {
      for (int j = 0; j < plan.UserCount; ++j) {
        const int src = plan.Sources[static_cast<size_t>(j)];
        if (src < 0) {
          // A new column has no value in the records there are: NULL where it may be null.
          shadow.SetFieldNullFlag(j, false, true);
          continue;
        }
        if (j == conv && !memoToMemo) continue;
        shadow.SetFieldNullFlag(j, true, GetFieldNullFlag(src, true));
        shadow.SetFieldNullFlag(j, false, GetFieldNullFlag(src, false));
      }
    }
    if (conv >= 0) {
      if (memoToMemo) {
        // The memo value stays where it is: only the reference is written anew.
        int32_t block = 0, length = -1;
        if (MemoReferenceOf(*this, convSource, block, length))
          shadow.SetMemoBlock(conv, block, length);
      } else {
        ConvertFieldValue(shadow, conv, convSource);
      }
    }
    shadow.SetRecNo(RecIndex);
    shadow.WriteRecord();
    if (++written == 1) MaintenanceStep("build");
  }
  RecIndex = -1;
  return written;
}

void TDBFDBase::ConvertFieldValue(TDBFDBase& shadow, int field, int source) {
  // A field that reads as null (blank text included) stays null in the new type.
  TVirtualValue value;
  if (!IsFieldNull(source)) ReadFieldValue(value.Value, source);
  BlobValueGuard guard(value.Value);
  // Memo text goes on as text; binary memo values as bytes.
  if (TBlob* blob = BlobOf(value.Value); blob != nullptr && GetFieldType(source) == 'M') {
    TBytes bytes = blob->GetAsBytes();
    Variant text(std::string(bytes.begin(), bytes.end()));
    ReleaseBlobValue(value.Value);
    value.Value = text;
  }
  if (value.Value.IsEmpty()) value.Value = Variant::Null();
  value.ValueType = GetValueKind(value.Value);
  try {
    shadow.WriteFieldValue(field, value, true);
  } catch (const Exception&) {
    // A value the new field does not take as it is goes in as its text; a text it
    // refuses fails the change with the writer's message (nothing is stored changed).
    if (value.ValueType == vtText || value.ValueType == vtNull || value.ValueType == vtBytes)
      throw;
    std::string text = (GetFieldType(source) == 'N' || GetFieldType(source) == 'F')
                           ? std::string(TrimBlanks(GetFieldText(source)))
                           : ValueAsText(value.Value);
    TVirtualValue retry;
    retry.Value = Variant(text);
    retry.ValueType = vtText;
    shadow.WriteFieldValue(field, retry, true);
  }
}

void TDBFDBase::FinishNewTable(const TColumnChange& change, const TRestructure& plan,
                               TDBFDBase& shadow, int64_t written) {
  const int64_t end = plan.NewHeaderSize + written * plan.RecordSize;
  if (shadow.Stream->Seek(end, soBeginning) != end) throw Exception(SSeekError);
  const uint8_t eof = DBFEndOfData;
  WriteChecked(*shadow.Stream, &eof, 1);
  if (shadow.IndexFile && (plan.ShadowIndex || plan.CreateIndex) &&
      (plan.CreateIndex || change.Converted >= 0 || !change.Tags.empty())) {
    shadow.RebuildIndex();
  }
  if (shadow.IndexFile && shadow.IndexFile->Stream) shadow.IndexFile->Stream->Flush();
  if (shadow.MemoFile) shadow.MemoFile->Flush();
  // The header: final marks and the record count of the records written.
  std::array<uint8_t, DBFHeaderSizeMax> header = plan.FinalHeader;
  StoreLE32(header.data() + 4, static_cast<uint32_t>(written));
  if (shadow.Stream->Seek(0, soBeginning) != 0) throw Exception(SSeekError);
  WriteChecked(*shadow.Stream, header.data(), HeaderLength);
  shadow.Stream->Flush();
}

void TDBFDBase::PutRestructuredInPlace(TFileSwap& swap, bool indexAfter) {
  try {
    swap.Commit(KeepOnlyTableFile());
  } catch (...) {
    CloseFiles();
    ReopenRebuilt();
    throw;
  }
  CloseFiles();
  if (!indexAfter) NativeIndexKind = niNone;
  try {
    Open();  // the new structure
  } catch (const Exception&) {
    CloseFiles();  // read again by the next use
    return;
  }
  ReopenRebuilt();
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

void TDBFDBase::AddColumn(TTableMembers& members) {
  CheckSingleColumn(members);
  if (!OpenFile(false, false)) throw Exception(Msg(SCannotOpen, {FileName}));
  CheckNoPendingChanges("ALTER TABLE");
  ReadHeader();
  TColumnInfo column = members.Columns[0];
  // Visual FoxPro: the null-flags field follows the columns by itself.
  if (HasNullFlags() && AsciiCase(column.DataType, true) == "NULLFLAGS") return;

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
  const TDBFConstDescriptor desc(d.data(), level7);
  const char letter = desc.Letter();
  const int32_t length = desc.Length();
  if (IsMemoType(letter)) {
    const int32_t width = NewMemoReferenceSize();
    if (width > 0)
      TRAVO_ASSERT_MSG(length == width, width == 4 ? SVfpMemoSize : SHiPerSixMemoSize);
  }
  // The name as it will be read back must name no other field.
  const size_t nameBytes = level7 ? 32 : 11;
  std::string stored(reinterpret_cast<const char*>(d.data()), nameBytes);
  stored.resize(std::min(stored.find('\0'), level7 ? size_t{31} : size_t{10}));
  const std::string name = DecodeFieldName(stored);
  for (int i = 0; i < FieldCount; ++i)
    if (SameTextAscii(GetFieldName(i), name))
      throw Exception(Msg(SDuplicateFieldName, {name, FileName}));
  change.Descriptors.insert(change.Descriptors.end(), d.begin(), d.end());
  change.Sources.push_back(-1);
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
  if (HasNullFlags() && AsciiCase(column.DataType, true) == "NULLFLAGS") return;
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
