#include "foundation/MemData.h"

#include "foundation/CLRClasses.h"
#include "foundation/CRTimeStamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RecordTestData.h"
#include "platform/Endian.h"
#include "platform/FMTBcd.h"
#include "platform/Unicode.h"

namespace travo {
namespace {

// A filter condition that accepts any text but "bad".
class TFakeFilter : public TDataFilter {
 public:
  const std::string& GetText() const override { return FText; }
  void SetText(const std::string& text) override { FText = text; }
  void Parse() override {
    if (FText == "bad") throw Exception("Illegal filter expression");
    FTree = true;
  }
  void Clear() override { FTree = false; }
  bool HasTree() const override { return FTree; }

 private:
  std::string FText;
  bool FTree = false;
};

// A record data over a field list and one "current" record, as a record set would build it.
class TTestData : public TFieldDefData<TData> {
 public:
  explicit TTestData(std::vector<FieldDef> defs = {}) : TFieldDefData(std::move(defs)) {}
  ~TTestData() override {
    try {
      Close();
    } catch (...) {
    }
    if (Current) FreeRecBuf(Current);
  }

  void InternalOpen(bool disableInitFields) override {
    ++OpenCalls;
    if (FailOpen) throw Exception("cannot open");
    // A dependent works on its parent's descriptors and layout.
    if (!disableInitFields && !IsShared()) InitFields();
  }
  void InternalClose() override { ++CloseCalls; }
  void FreeData() override {
    ++FreeDataCalls;
    TData::FreeData();
  }
  std::unique_ptr<TDataFilter> CreateFilter() override { return std::make_unique<TFakeFilter>(); }

  // The current record: a plain copy out and in, as the record list does.
  void GetRecord(uint8_t* record) override { std::memcpy(record, Current, RecordSize); }
  void UpdateRecord(uint8_t* record) override {
    PostingSeen = Posting;
    if (FailUpdate) throw Exception("update failed");
    std::memcpy(Current, record, RecordSize);
  }

  TFieldDesc& F(const char* name) {
    TFieldDesc* fd = FindField(name);
    EXPECT_NE(fd, nullptr) << name;
    return *fd;
  }

  uint8_t* Current = nullptr;
  int OpenCalls = 0;
  int CloseCalls = 0;
  int FreeDataCalls = 0;
  bool FailOpen = false;
  bool FailUpdate = false;
  bool PostingSeen = false;
};

// A record buffer released at the end of the scope.
struct Rec {
  explicit Rec(const TData& data) : P(data.AllocRecBuf()) {}
  ~Rec() { TData::FreeRecBuf(P); }
  Rec(const Rec&) = delete;
  Rec& operator=(const Rec&) = delete;
  uint8_t* P;
};

std::unique_ptr<TTestData> OpenData(std::vector<FieldDef> defs) {
  auto data = CreateData<TTestData>(std::move(defs));
  data->Open();
  return data;
}

// ------------------------------------------------------------------------------------------------
// Data kinds and descriptors

TEST(MemDataKinds, BufferSizesAndLengthWords) {
  const TDataClass& c = TDataClass::Base();
  struct Case {
    TDataKind kind;
    int32_t length;
    int32_t size;
    bool valueLen;
  } cases[] = {
      {dkVarChar, 10, 13, true},    {dkExtVarChar, 10, 10, true}, {dkWVarChar, 10, 24, true},
      {dkExtWVarChar, 5, 10, true}, {dkChar, 10, 8, true},        {dkWChar, 10, 8, true},
      {dkTinyInt, 0, 2, false},     {dkSmallInt, 0, 2, false},    {dkInteger, 0, 4, false},
      {dkBigInt, 0, 8, false},      {dkByte, 0, 2, false},        {dkWord, 0, 2, false},
      {dkLongWord, 0, 4, false},    {dkUBigInt, 0, 8, false},     {dkReal, 0, 4, false},
      {dkFloat, 0, 8, false},       {dkExtended, 0, 8, false},    {dkMoney, 0, 8, false},
      {dkBCD, 0, 8, false},         {dkFMTBCD, 0, 34, false},     {dkDate, 0, 8, false},
      {dkTime, 0, 8, false},        {dkDateTime, 0, 8, false},    {dkTimeStamp, 0, 16, false},
      {dkTimeStampOffset, 0, 20, false}, {dkBoolean, 0, 2, false}, {dkBytes, 10, 12, true},
      {dkVarBytes, 10, 12, true},   {dkExtBytes, 10, 8, false},   {dkExtVarBytes, 10, 10, true},
      {dkBlob, 0, 8, false},        {dkText, 0, 8, false},        {dkWText, 0, 8, false},
      {dkVariant, 0, 8, false},     {dkObject, 0, 8, false},      {36, 0, 8, false},
      {dkArray, 0, 8, false},       {dkGuid, 0, 41, true},        {dkGuid, 99, 41, true},
      {dkXml, 0, 8, false},         {dkTimeRecord, 0, 12, false}, {dkTimeStampTime, 0, 16, false},
      {999, 7, 8, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.GetBufferSize(k.kind, k.length), k.size) << k.kind;
    EXPECT_EQ(c.HasValueLen(k.kind), k.valueLen) << k.kind;
  }
  EXPECT_STREQ(DataKindTypeName(dkFloat), "FLOAT");
  EXPECT_STREQ(DataKindTypeName(dkFloat, true), "NUMERIC");
  EXPECT_STREQ(DataKindTypeName(dkExtBytes), "BLOB");
  EXPECT_STREQ(DataKindTypeName(36), "BLOB");
  EXPECT_EQ(c.GetArrayElementName(3), "[3]");
}

// A record-set class that counts dkObject as an object kind.
class TObjectClass : public TDataClass {
 public:
  bool IsObjectDataType(TDataKind kind) const override { return kind == dkObject; }
};

TEST(MemDataKinds, SetDataTypeAsksTheDescriptorsClass) {
  struct Case {
    TDataKind kind;
    bool blob, object, shared, complex, valueLen;
  } cases[] = {
      {dkWText, true, false, true, true, false},
      {dkExtBytes, false, false, false, false, false},
      {dkExtVarChar, false, false, false, true, true},
      {dkVariant, false, false, false, true, false},
      {dkExtVarBytes, false, false, false, true, true},
      {dkObject, false, false, false, false, false},
  };
  for (const auto& k : cases) {
    TFieldDesc fd(TDataClass::Base());
    fd.SetDataType(k.kind);
    EXPECT_EQ(fd.IsBlob, k.blob) << k.kind;
    EXPECT_EQ(fd.IsObject, k.object) << k.kind;
    EXPECT_EQ(fd.IsSharedObject, k.shared) << k.kind;
    EXPECT_EQ(fd.IsComplex, k.complex) << k.kind;
    EXPECT_EQ(fd.HasValueLen, k.valueLen) << k.kind;
  }
  // The widened class makes dkObject a shared, complex kind: the predicates build on each other.
  static const TObjectClass objectClass;
  TFieldDesc wide(objectClass);
  wide.SetDataType(dkObject);
  EXPECT_TRUE(wide.IsObject);
  EXPECT_TRUE(wide.IsSharedObject);
  EXPECT_TRUE(wide.IsComplex);

  // Assign keeps the copy's class and bookkeeping, copies the source's flags unchanged.
  TFieldDesc copy(TDataClass::Base());
  copy.CalcFieldNo = 7;
  copy.IsKey = true;
  wide.Name = "Obj";
  wide.ActualName = "OBJ";
  wide.Length = 5;
  wide.Scale = 2;
  wide.Size = 8;
  wide.Offset = 10;
  wide.DataOffset = 10;
  wide.Required = true;
  wide.FieldNo = 4;
  wide.ReadOnly = true;
  wide.SubDataType = dkTime;
  copy.Assign(wide);
  EXPECT_EQ(copy.DataClass, &TDataClass::Base());
  EXPECT_TRUE(copy.IsObject && copy.IsSharedObject && copy.IsComplex);
  EXPECT_EQ(copy.Name, "Obj");
  EXPECT_EQ(copy.ActualName, "OBJ");
  EXPECT_EQ(copy.DataType, dkObject);
  EXPECT_EQ(copy.SubDataType, dkTime);
  EXPECT_EQ(copy.Length, 5);
  EXPECT_EQ(copy.Scale, 2);
  EXPECT_EQ(copy.Offset, 10);
  EXPECT_EQ(copy.FieldNo, 4);
  EXPECT_TRUE(copy.Required);
  EXPECT_FALSE(copy.ReadOnly);
  EXPECT_TRUE(copy.IsKey);
  EXPECT_EQ(copy.CalcFieldNo, 7);
  EXPECT_TRUE(copy.KeyEligible);
}

TEST(MemDataFieldDescs, FindFieldByNameFirstThenActualName) {
  TFieldDescs list;
  auto add = [&](const char* name, const char* actual, bool attribute) {
    auto fd = std::make_unique<TFieldDesc>(TDataClass::Base());
    fd->Name = name;
    fd->ActualName = actual;
    fd->HasParent = attribute;
    TFieldDesc* raw = fd.get();
    list.Add(std::move(fd));
    return raw;
  };
  TFieldDesc* id1 = add("ID_1", "ID", false);
  TFieldDesc* id = add("ID", "ID", false);
  TFieldDesc* attr = add("Street", "STREET", true);
  TFieldDesc* town = add("City", "TOWN", false);
  EXPECT_EQ(list.FindField("id"), id);
  EXPECT_EQ(list.FindField("Id_1"), id1);
  EXPECT_EQ(list.FindField("street"), attr);  // attributes only in the second pass
  EXPECT_EQ(list.FindField("town"), town);
  EXPECT_EQ(list.FindField("nothing"), nullptr);
  EXPECT_EQ(list.Items(1), id);

  TFieldDescs other;
  auto a = std::make_unique<TFieldDesc>(TDataClass::Base());
  a->Name = "X";
  a->ActualName = "ID";
  TFieldDesc* first = a.get();
  other.Add(std::move(a));
  auto b = std::make_unique<TFieldDesc>(TDataClass::Base());
  b->Name = "Y";
  b->ActualName = "ID";
  other.Add(std::move(b));
  EXPECT_EQ(other.FindField("ID"), first);
  // Locale comparison ignoring case also folds non-ASCII letters.
  first->Name = "\xC3\x89t\xC3\xA9";  // Été
  EXPECT_EQ(other.FindField("\xC3\xA9T\xC3\x89"), first);
}

// ------------------------------------------------------------------------------------------------
// Layout

TEST(MemDataLayout, OffsetsPaddingAndIndicators) {
  struct Case {
    std::vector<FieldDef> fields;
    std::vector<int32_t> offsets, dataOffsets;
    int32_t dataSize, recordSize;
  } cases[] = {
      {{{"I", dkInteger}, {"V", dkVarChar, 5}, {"W", dkWVarChar, 3}},
       {0, 4, 12}, {0, 6, 14}, 22, 26},
      {{{"B", dkByte}, {"V", dkVarChar, 0}, {"W", dkWVarChar, 1}}, {0, 2, 6}, {0, 4, 8}, 12, 16},
      {{}, {}, {}, 0, 0},
      {{{"S", dkSmallInt}}, {0}, {0}, 2, 4},  // 2 + 1 indicator, padded to even
      {{{"G", dkGuid, 38}, {"D", dkDate}, {"X", dkExtVarChar, 10}},
       {0, 41, 49}, {2, 41, 51}, 59, 62},
  };
  for (const auto& c : cases) {
    auto data = OpenData(c.fields);
    ASSERT_EQ(data->FieldDescs->Count(), static_cast<int>(c.offsets.size()));
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(data->FieldDescs->Items(static_cast<int>(i))->Offset, c.offsets[i]) << i;
      EXPECT_EQ(data->FieldDescs->Items(static_cast<int>(i))->DataOffset, c.dataOffsets[i]) << i;
    }
    EXPECT_EQ(data->DataSize, c.dataSize);
    EXPECT_EQ(data->RecordSize, c.recordSize);
    EXPECT_EQ(data->CalcRecordSize, 0);
  }

  // Indicator bytes follow the data area, one per field.
  auto data = OpenData({{"I", dkInteger}, {"V", dkVarChar, 5}, {"W", dkWVarChar, 3}});
  Rec r(*data);
  std::memset(r.P, 0xAA, data->RecordSize);
  data->InitRecord(r.P);  // no complex fields: only the marks are written
  EXPECT_EQ(r.P[0], 0xAA);
  EXPECT_EQ(r.P[22], 1);
  EXPECT_EQ(r.P[23], 1);
  EXPECT_EQ(r.P[24], 1);
  EXPECT_EQ(r.P[25], 0xAA);
  int32_t v = 7;
  data->PutField(data->F("V"), r.P, "ab", 2, false, false);
  EXPECT_EQ(r.P[23], 0);
  EXPECT_EQ(r.P[22], 1);
  data->PutField(data->F("I"), r.P, &v, 4, false, false);
  EXPECT_EQ(r.P[22], 0);
}

TEST(MemDataLayout, CalculatedArea) {
  auto data = OpenData({{"A", dkInteger},
                        {"C1", dkByte, 0, fkCalculated},
                        {"B", dkVarChar, 2},
                        {"C2", dkWVarChar, 2, fkCalculated}});
  // Data: A at 0, B at 4 (5 bytes) -> 9; 4 indicators -> 13 -> RecordSize 14.
  EXPECT_EQ(data->DataSize, 9);
  EXPECT_EQ(data->RecordSize, 14);
  const TFieldDesc& c1 = data->F("C1");
  const TFieldDesc& c2 = data->F("C2");
  EXPECT_EQ(c1.Offset, 14);
  EXPECT_EQ(c1.CalcFieldNo, 1);
  EXPECT_EQ(c2.Offset, 16);  // 14 + 2 is even already
  EXPECT_EQ(c2.DataOffset, 18);
  EXPECT_EQ(c2.CalcFieldNo, 2);
  EXPECT_EQ(data->CalcDataSize, 2 + 8);
  EXPECT_EQ(data->CalcRecordSize, 12);
  EXPECT_EQ(data->F("A").CalcFieldNo, -1);

  // The calculated indicator sits after the calculated data.
  std::vector<uint8_t> buf(data->RecordSize + data->CalcRecordSize, 0);
  data->SetNull(c2, buf.data(), true);
  EXPECT_EQ(buf[14 + 10 + 1], 1);
  EXPECT_TRUE(data->GetNull(c2, buf.data()));
  EXPECT_FALSE(data->GetNull(c1, buf.data()));

  // An odd calculated area is padded.
  auto odd = OpenData({{"A", dkInteger}, {"C", dkVarChar, 1, fkCalculated}});
  EXPECT_EQ(odd->CalcDataSize, 4);
  EXPECT_EQ(odd->CalcRecordSize, 6);
}

TEST(MemDataLayout, NamesMadeUnique) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"A", "a", "B"}, {"A", "a_1", "B"}},
      {{"a", "a_1", "A"}, {"a", "a_1", "A_2"}},
      {{"ID", "id", "Id"}, {"ID", "id_1", "Id_2"}},
      {{"", "x", ""}, {"_0", "x", "_1"}},
      {{"b", "a", "B", "A"}, {"b", "a", "B_1", "A_1"}},
      {{"\xC3\xA9", "\xC3\xA9", "\xC3\x89"}, {"\xC3\xA9", "\xC3\xA9_1", "\xC3\x89_2"}},
  };
  for (const auto& c : cases) {
    std::vector<FieldDef> defs;
    for (const auto& n : c.in) defs.push_back({n, dkInteger});
    auto data = OpenData(defs);
    for (size_t i = 0; i < c.out.size(); ++i)
      EXPECT_EQ(data->FieldDescs->Items(static_cast<int>(i))->Name, c.out[i]) << c.in[i];
  }
}

// ------------------------------------------------------------------------------------------------
// Lifecycle

TEST(MemDataLifecycle, OpenCloseAndFailures) {
  auto data = CreateData<TTestData>(std::vector<FieldDef>{{"A", dkInteger}, {"B", dkBlob}});
  EXPECT_TRUE(data->Bof && data->Eof && data->AutoFieldDescs);
  int changed = 0;
  data->OnFieldDescsChanged = [&] { ++changed; };
  data->Open();
  EXPECT_TRUE(data->Active);
  EXPECT_TRUE(data->HasBlobFields);
  EXPECT_TRUE(data->HasComplexFields);
  EXPECT_EQ(changed, 1);  // once after the layout, not for the clear inside InitFieldDescs
  data->Open();           // already active: nothing
  EXPECT_EQ(data->OpenCalls, 1);
  data->Close();
  EXPECT_FALSE(data->Active);
  EXPECT_EQ(data->CloseCalls, 1);
  EXPECT_EQ(data->FieldDescs->Count(), 0);  // not prepared: descriptors dropped
  EXPECT_EQ(changed, 2);
  const int freed = data->FreeDataCalls;
  data->Close();  // closed already: the final steps still run
  EXPECT_EQ(data->CloseCalls, 1);
  EXPECT_EQ(data->FreeDataCalls, freed + 1);

  // A prepared data keeps its layout across Close and Open; UnPrepare drops it.
  data->Prepare();
  data->Open();
  data->Close();
  EXPECT_EQ(data->FieldDescs->Count(), 2);
  data->UnPrepare();
  EXPECT_EQ(data->FieldDescs->Count(), 0);

  // The source fails to open: inactive, data freed, the source is not closed.
  data->FailOpen = true;
  const int closes = data->CloseCalls;
  EXPECT_THROW(data->Open(), Exception);
  EXPECT_FALSE(data->Active);
  EXPECT_EQ(data->CloseCalls, closes);
  data->FailOpen = false;

  // The filter fails to parse after the source opened: the source is closed again.
  data->SetFilterText("bad");
  try {
    data->Open();
    FAIL() << "expected the filter error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Illegal filter expression");
  }
  EXPECT_FALSE(data->Active);
  EXPECT_EQ(data->CloseCalls, closes + 1);
  data->SetFilterText("A > 1");
  EXPECT_FALSE(data->IsFiltered());
  data->Open();
  EXPECT_TRUE(data->IsFiltered());
  EXPECT_EQ(data->GetFilterText(), "A > 1");
  data->Close();
  EXPECT_FALSE(data->IsFiltered());
}

TEST(MemDataLifecycle, AbstractOperationsAndBaseAnswers) {
  auto data = CreateData<TData>();
  EXPECT_THROW(data->GetNextRecord(nullptr), EAbstractError);
  EXPECT_THROW(data->DeleteRecord(), EAbstractError);
  data->SetFilterText("x");  // kept as text; parsed when the data opens
  EXPECT_EQ(data->GetFilterText(), "x");
  EXPECT_EQ(data->GetRecNo(), -1);
  data->SetToEnd();
  EXPECT_TRUE(data->GetEof());
  EXPECT_FALSE(data->GetBof());

  TItemBookmark b3, b7, none;
  b3.RecNo = 3;
  b7.RecNo = 7;
  struct Case {
    const TItemBookmark* a;
    const TItemBookmark* b;
    int32_t want;
  } cases[] = {{nullptr, nullptr, 0}, {nullptr, &b3, 1}, {&b3, nullptr, -1},
               {&b3, &b7, -1},        {&b7, &b3, 1},     {&b3, &b3, 0}};
  for (const auto& c : cases) EXPECT_EQ(data->CompareBookmarks(c.a, c.b), c.want);
  EXPECT_FALSE(data->BookmarkValid(&none));
  EXPECT_FALSE(data->BookmarkValid(nullptr));
  EXPECT_TRUE(data->BookmarkValid(&b3));
  data->GetBookmark(&b3);
  EXPECT_EQ(b3.RecNo, -1);

  TSortColumn column;
  EXPECT_EQ(data->GetSortOptions(column), 0);
  column.SortKind = skCaseInsensitive;
  EXPECT_EQ(data->GetSortOptions(column), coCaseInsensitive);
  column.SortKind = skBinary;
  EXPECT_EQ(data->GetSortOptions(column), coOrdinal);

  TUpdateRecAction action = urFail;
  data->OnApplyRecord = [](TUpdateRecKind kind, TUpdateRecAction& a, bool last) {
    a = (kind == ukDelete && last) ? urApplied : urSkip;
  };
  data->DoApplyRecord(ukDelete, action, true);
  EXPECT_EQ(action, urApplied);
}

TEST(MemDataLifecycle, SharingWithDependents) {
  auto parent = OpenData({{"A", dkInteger}, {"T", dkExtVarChar, 10}});
  parent->RecordCount = 5;
  auto child = CreateData<TTestData>();
  child->ShareData(parent.get());
  EXPECT_TRUE(child->IsShared());
  EXPECT_EQ(child->FieldDescs, parent->FieldDescs);
  EXPECT_EQ(child->StringHeap, parent->StringHeap);
  EXPECT_EQ(child->RecordSize, parent->RecordSize);
  EXPECT_EQ(child->RecordCount, 5);
  child->Open();  // the dependent opens on the parent's layout
  EXPECT_TRUE(child->Active);
  parent->RecordCount = 9;
  parent->Eof = false;
  parent->NotifyDependents();
  EXPECT_EQ(child->RecordCount, 9);
  EXPECT_FALSE(child->Eof);

  // Complex-value bookkeeping belongs to the parent: the dependent's whole-record forms do nothing.
  Rec r(*parent);
  parent->InitRecord(r.P);
  parent->PutField(parent->F("T"), r.P, "abc", 3, false, false);
  void* buf;
  std::memcpy(&buf, r.P + parent->F("T").DataOffset, sizeof buf);
  child->AddRefComplexFields(r.P, true);
  child->FreeComplexFields(r.P, true);
  EXPECT_EQ(TStringHeap::BufRefCount(buf), 1);
  parent->FreeComplexFields(r.P, true);

  // The parent's Close closes the dependent, which then has its own empty internals.
  parent->Close();
  EXPECT_FALSE(child->Active);
  EXPECT_FALSE(child->IsShared());
  EXPECT_NE(child->FieldDescs, parent->FieldDescs);
  EXPECT_EQ(child->FieldDescs->Count(), 0);

  // A dependent with OnParentClose is notified instead of closed.
  parent->Open();
  auto notified = CreateData<TTestData>();
  notified->ShareData(parent.get());
  notified->Open();
  int calls = 0;
  notified->OnParentClose = [&] { ++calls; };
  parent->Close();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(notified->Active);
  // Destroying the parent first detaches the dependent it only notified.
  parent.reset();
  EXPECT_FALSE(notified->IsShared());
  notified.reset();

  // A dependent destroyed before its parent leaves the parent's list.
  auto p2 = OpenData({{"A", dkInteger}});
  {
    auto c2 = CreateData<TTestData>();
    c2->ShareData(p2.get());
  }
  EXPECT_TRUE(p2->Dependents->empty());
  // Closing a shared dependent that never opened must not empty the parent's descriptors nor
  // drop the parent's parsed filter.
  p2->SetFilterText("A > 0");
  auto c3 = CreateData<TTestData>();
  c3->ShareData(p2.get());
  c3->SetFilterText("ignored");  // shared data keeps its parent's filter
  EXPECT_EQ(c3->GetFilterText(), "A > 0");
  c3->Close();
  EXPECT_EQ(p2->FieldDescs->Count(), 1);
  EXPECT_TRUE(p2->Filter->HasTree());
  EXPECT_TRUE(c3->IsFiltered());
}

// ------------------------------------------------------------------------------------------------
// External forms

TEST(MemDataValues, DateConversions) {
  const TDataClass& c = TDataClass::Base();
  auto read = [&](double stored, TDateConvertMode mode, uint8_t* out) {
    uint8_t in[8];
    StoreLEDouble(in, stored);
    c.GetDateFromBuf(in, out, false, mode);
  };
  struct Case {
    double stored;
    int32_t day, ms;
    double dateTimeMs;
  } cases[] = {
      {1.5, DateDelta + 1, 43200000, (DateDelta + 1) * 86400000.0 + 43200000},
      {-0.25, DateDelta, 21600000, DateDelta * 86400000.0 + 21600000},
      {-1.25, DateDelta - 1, 21600000, (DateDelta - 1) * 86400000.0 + 21600000},
      {0, DateDelta, 0, DateDelta * 86400000.0},
      // x * 86400000 falls just below the millisecond: rounded, not cut.
      {45292 + 45296789 / 86400000.0, DateDelta + 45292, 45296789,
       (DateDelta + 45292) * 86400000.0 + 45296789},
  };
  for (const auto& k : cases) {
    uint8_t day[8], ms[8], dt[8];
    read(k.stored, dcmDate, day);
    EXPECT_EQ(static_cast<int32_t>(LoadLE32(day)), k.day) << k.stored;
    read(k.stored, dcmTime, ms);
    EXPECT_EQ(static_cast<int32_t>(LoadLE32(ms)), k.ms) << k.stored;
    read(k.stored, dcmDateTime, dt);
    EXPECT_EQ(LoadLEDouble(dt), k.dateTimeMs) << k.stored;
  }
  // Writing the external forms back.
  auto write = [&](const void* in, TDateConvertMode mode) {
    uint8_t out[8];
    c.PutDateToBuf(out, in, false, mode);
    return LoadLEDouble(out);
  };
  uint8_t buf[8];
  StoreLE32(buf, DateDelta + 1);
  EXPECT_EQ(write(buf, dcmDate), 1.0);
  StoreLE32(buf, 43200000);
  EXPECT_EQ(write(buf, dcmTime), 0.5);
  StoreLEDouble(buf, (DateDelta + 1) * 86400000.0 + 43200000);
  EXPECT_EQ(write(buf, dcmDateTime), 1.5);
  StoreLEDouble(buf, 1000.0);  // day 0: not a valid timestamp
  EXPECT_THROW(write(buf, dcmDateTime), EConvertError);
  StoreLEDouble(buf, 1e300);
  EXPECT_THROW(write(buf, dcmDateTime), EConvertError);
  StoreLEDouble(buf, 1e300);  // a stored value far outside the calendar
  uint8_t out[8];
  EXPECT_THROW(c.GetDateFromBuf(buf, out, false, dcmDate), EConvertError);
}

TEST(MemDataValues, ExpandCRLFAndRoundToScale) {
  const char src[] = {'a', '\n', 'b', '\r', '\n', 'c'};
  char dest[16];
  std::memset(dest, 'x', sizeof dest);
  EXPECT_EQ(TData::ExpandCRLF(src, 6, dest, 10), 7);
  EXPECT_EQ(std::string(dest, 8), std::string("a\r\nb\r\nc\0", 8));
  std::memset(dest, 'x', sizeof dest);
  EXPECT_EQ(TData::ExpandCRLF(src, 6, dest, 2), 2);
  EXPECT_EQ(std::string(dest, 3), std::string("a\r\0", 3));
  const char withNul[] = {'a', '\0', 'b'};
  EXPECT_EQ(TData::ExpandCRLF(withNul, 3, dest, 10), 1);
  const char16_t wsrc[] = {u'x', u'\n', u'\r', u'y'};
  char16_t wdest[10];
  EXPECT_EQ(TData::ExpandCRLFW(wsrc, 4, wdest, 9), 5);
  EXPECT_EQ(std::u16string(wdest, 6), std::u16string(u"x\r\n\ry\0", 6));

  struct Case {
    double in;
    int32_t scale;
    double out;
  } cases[] = {{1.125, 2, 1.13}, {-1.125, 2, -1.13}, {2.5, 1, 2.5},   {1e20, 2, 1e20},
               {1.77, 0, 1.77},  {0.0, 3, 0.0},      {1.0 / 3, 3, 0.333}};
  for (const auto& k : cases) EXPECT_EQ(TData::RoundToScale(k.in, k.scale), k.out) << k.in;
  EXPECT_TRUE(std::isnan(TData::RoundToScale(NAN, 2)));
}

TEST(MemDataValues, TextCutsAndTrims) {
  auto data = OpenData({{"V", dkVarChar, 3},
                        {"W", dkWVarChar, 3},
                        {"X", dkExtVarChar, 4},
                        {"Y", dkExtWVarChar, 2},
                        {"F", dkVarChar, 6, fkData, 0, {}, true}});
  Rec r(*data);
  data->InitRecord(r.P);
  alignas(8) uint8_t out[64];
  uint16_t len = 0;
  bool isNull = true;
  struct Case {
    const char* field;
    std::string in;
    std::string want;  // UTF-8
  } cases[] = {
      {"V", "abcdef", "abc"},
      {"V", "a\xC3\xA9z", "a\xC3\xA9"},      // e-acute fits exactly
      {"V", "ab\xC3\xA9", "ab"},             // a cut inside e-acute keeps whole characters
      {"X", "\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC"},  // euro signs in a 4-byte heap field
      {"W", "ab\xF0\x9F\x98\x80", "ab"},     // no lone high surrogate at the end
      {"W", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {"Y", "\xF0\x9F\x98\x80z", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const TFieldDesc& fd = data->F(c.field);
    if (fd.DataType == dkWVarChar || fd.DataType == dkExtWVarChar) {
      std::u16string w = UTF8ToUTF16(c.in);
      data->PutField(fd, r.P, w.data(), static_cast<uint16_t>(w.size()), false, false);
      data->GetField(fd, r.P, out, len, false, isNull);
      std::u16string got(len, u'\0');
      std::memcpy(got.data(), out, 2u * len);
      EXPECT_EQ(UTF16ToUTF8(got), c.want) << c.in;
      EXPECT_EQ(LoadLE16(out + 2 * len), 0);
    } else {
      data->PutField(fd, r.P, c.in.data(), static_cast<uint16_t>(c.in.size()), false, false);
      data->GetField(fd, r.P, out, len, false, isNull);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), c.want) << c.in;
      EXPECT_EQ(out[len], 0);
    }
    EXPECT_FALSE(isNull);
    Variant v;
    data->GetFieldAsVariant(fd, r.P, v);
    EXPECT_EQ(v.AsString(), c.want);
  }

  // Trailing blanks: TrimVarChar for variable text, TrimFixedChar for fixed text.
  const TFieldDesc& v = data->F("V");
  const TFieldDesc& f = data->F("F");
  data->PutField(v, r.P, "ab ", 3, false, false);
  data->PutField(f, r.P, "cd  ", 4, false, false);
  data->GetField(v, r.P, out, len, false, isNull);
  EXPECT_EQ(len, 3);
  data->SetTrimVarChar(true);
  data->GetField(v, r.P, out, len, false, isNull);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "ab");
  data->GetField(f, r.P, out, len, false, isNull);
  EXPECT_EQ(len, 4);  // fixed text follows the other switch
  Variant value;
  data->GetFieldAsVariant(f, r.P, value);
  EXPECT_EQ(value.AsString(), "cd  ");
  data->SetTrimFixedChar(true);
  data->GetFieldAsVariant(f, r.P, value);
  EXPECT_EQ(value.AsString(), "cd");
  data->PutField(f, r.P, "   ", 3, false, false);
  data->GetFieldAsVariant(f, r.P, value);
  EXPECT_EQ(value.VType(), varString);
  EXPECT_EQ(value.AsString(), "");
  data->FreeComplexFields(r.P, true);
}

// The external forms of every inline kind, written with PutField and read back with GetField.
TEST(MemDataValues, ExternalFormsOfEveryKind) {
  auto data = OpenData({{"TI", dkTinyInt},   {"SI", dkSmallInt}, {"IN", dkInteger},
                        {"BI", dkBigInt},    {"BY", dkByte},     {"WO", dkWord},
                        {"LW", dkLongWord},  {"UB", dkUBigInt},  {"RE", dkReal},
                        {"FL", dkFloat, 0, fkData, 2},           {"EX", dkExtended},
                        {"BC", dkBCD},       {"FB", dkFMTBCD},   {"DA", dkDate},
                        {"TM", dkTime},      {"DT", dkDateTime}, {"BO", dkBoolean},
                        {"BT", dkBytes, 4},  {"VB", dkVarBytes, 3}, {"GU", dkGuid, 38},
                        {"XB", dkExtVarBytes, 0}, {"CH", dkChar, 10}, {"AF", dkInteger}});
  Rec r(*data);
  data->InitRecord(r.P);
  alignas(8) uint8_t in[64], out[64];
  uint16_t len;
  bool isNull;
  auto roundTrip = [&](const char* name, const void* value, uint16_t length, size_t outBytes) {
    const TFieldDesc& fd = data->F(name);
    data->PutField(fd, r.P, value, length, false, false);
    std::memset(out, 0xCC, sizeof out);
    data->GetField(fd, r.P, out, len, false, isNull);
    EXPECT_FALSE(isNull) << name;
    return std::vector<uint8_t>(out, out + outBytes);
  };
  auto bytes = [](const void* p, size_t n) {
    return std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };

  int64_t i64 = -1234567890123LL;
  EXPECT_EQ(roundTrip("BI", &i64, 0, 8), bytes(&i64, 8));
  uint16_t ti = 0xFF;  // -1 in the first byte
  EXPECT_EQ(roundTrip("TI", &ti, 0, 2), bytes(&ti, 2));
  int32_t i32 = -77;
  EXPECT_EQ(roundTrip("IN", &i32, 0, 4), bytes(&i32, 4));
  uint32_t lw = 0xFFFFFFF0u;
  int64_t lwOut = 0xFFFFFFF0LL;  // read as a zero-extended Int64
  EXPECT_EQ(roundTrip("LW", &lw, 0, 8), bytes(&lwOut, 8));
  double d = 1.5;
  EXPECT_EQ(roundTrip("RE", &d, 0, 8), bytes(&d, 8));
  d = 1.125;
  double rounded = 1.13;
  EXPECT_EQ(roundTrip("FL", &d, 0, 8), bytes(&rounded, 8));
  data->PutField(data->F("FL"), r.P, &d, 0, false, true);  // noRound
  data->GetField(data->F("FL"), r.P, out, len, false, isNull);
  EXPECT_EQ(LoadLEDouble(out), 1.125);
  EXPECT_EQ(roundTrip("EX", &d, 0, 8), bytes(&d, 8));
  int64_t cur = 15000;  // 1.5 as Currency
  EXPECT_EQ(roundTrip("BC", &cur, 0, 8), bytes(&cur, 8));
  TBcd bcd = StrToBcd("-12.345");
  EXPECT_EQ(roundTrip("FB", &bcd, 0, 34), bytes(&bcd, 34));
  int32_t day = DateDelta + 45000;
  EXPECT_EQ(roundTrip("DA", &day, 0, 4), bytes(&day, 4));
  int32_t ms = 3723004;
  EXPECT_EQ(roundTrip("TM", &ms, 0, 4), bytes(&ms, 4));
  double dtms = (DateDelta + 45000.0) * 86400000.0 + 3723004.0;
  EXPECT_EQ(roundTrip("DT", &dtms, 0, 8), bytes(&dtms, 8));
  uint16_t bo = 1;
  EXPECT_EQ(roundTrip("BO", &bo, 0, 2), bytes(&bo, 2));

  // dkBytes: cut on write, zero-filled to the field length on read.
  const uint8_t two[] = {9, 8};
  EXPECT_EQ(roundTrip("BT", two, 2, 4), (std::vector<uint8_t>{9, 8, 0, 0}));
  EXPECT_EQ(len, 2);
  const uint8_t six[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(roundTrip("BT", six, 6, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(len, 4);

  // Variable bytes: a UInt16 length, then the bytes; cut to the field length.
  StoreLE16(in, 5);
  std::memcpy(in + 2, six, 5);
  EXPECT_EQ(roundTrip("VB", in, 0, 5), (std::vector<uint8_t>{3, 0, 1, 2, 3}));
  EXPECT_EQ(roundTrip("XB", in, 0, 7), (std::vector<uint8_t>{5, 0, 1, 2, 3, 4, 5}));
  data->PutField(data->F("VB"), r.P, in, 0, false, false);
  data->PutFieldData(data->F("VB"), r.P + data->F("VB").DataOffset, r.P + data->F("VB").Offset,
                     nullptr, 0, false, false);
  EXPECT_EQ(LoadLE16(r.P + data->F("VB").Offset), 0);

  const char guid[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  EXPECT_EQ(roundTrip("GU", guid, 38, 39), bytes(guid, 39));

  // A kind without a storage rule of its own moves its slot's bytes after the length word and
  // nothing beyond them.
  int32_t after = 99;
  data->PutField(data->F("AF"), r.P, &after, 4, false, false);
  const char eight[] = "abcdefgh";
  EXPECT_EQ(roundTrip("CH", eight, 0, 7), bytes("abcdef\xCC", 7));
  EXPECT_EQ(static_cast<int32_t>(LoadLE32(r.P + data->F("AF").DataOffset)), 99);

  // A null field leaves dest untouched and length 0.
  data->PutField(data->F("IN"), r.P, nullptr, 0, false, false);
  std::memset(out, 0xCC, 8);
  data->GetField(data->F("IN"), r.P, out, len, false, isNull);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(out[0], 0xCC);
  data->FreeComplexFields(r.P, true);
}

// ------------------------------------------------------------------------------------------------
// Variants

TEST(MemDataVariants, ReadAndWriteEveryKind) {
  auto data = OpenData({{"TI", dkTinyInt},   {"SI", dkSmallInt}, {"IN", dkInteger},
                        {"BI", dkBigInt},    {"BY", dkByte},     {"WO", dkWord},
                        {"LW", dkLongWord},  {"UB", dkUBigInt},  {"RE", dkReal},
                        {"FL", dkFloat, 0, fkData, 2},           {"MO", dkMoney},
                        {"BC", dkBCD},       {"FB", dkFMTBCD},   {"DA", dkDate},
                        {"TM", dkTime},      {"DT", dkDateTime}, {"BO", dkBoolean},
                        {"BT", dkBytes, 4},  {"VB", dkVarBytes, 4}, {"XB", dkExtVarBytes, 8},
                        {"GU", dkGuid, 38},  {"V", dkVarChar, 10}, {"W", dkWVarChar, 10},
                        {"X", dkExtVarChar, 10}, {"Y", dkExtWVarChar, 10}, {"VA", dkVariant},
                        {"BL", dkBlob},      {"TX", dkText},     {"WT", dkWText},
                        {"TS", dkTimeStamp}, {"TO", dkTimeStampOffset}});
  Rec r(*data);
  data->InitRecord(r.P);
  data->CreateComplexFields(r.P, true);
  struct Case {
    const char* field;
    Variant in;
    TVarType type;  // read back
    Variant want;
  } cases[] = {
      {"TI", Variant(int32_t(-1)), varShortInt, Variant(int8_t(-1))},
      {"SI", Variant("-300"), varSmallint, Variant(int16_t(-300))},
      {"IN", Variant("12"), varInteger, Variant(int32_t(12))},
      {"IN", Variant(7.0), varInteger, Variant(int32_t(7))},
      {"BI", Variant("10000000000"), varInt64, Variant(10000000000LL)},
      {"BY", Variant(int32_t(200)), varByte, Variant(uint8_t(200))},
      {"WO", Variant(int32_t(65535)), varWord, Variant(uint16_t(65535))},
      {"LW", Variant("4000000000"), varLongWord, Variant(uint32_t(4000000000u))},
      {"LW", Variant(4000000000LL), varLongWord, Variant(uint32_t(4000000000u))},
      {"UB", Variant(18446744073709551615ULL), varUInt64, Variant(18446744073709551615ULL)},
      {"UB", Variant("9223372036854775808"), varUInt64, Variant(9223372036854775808ULL)},
      {"RE", Variant(int32_t(3)), varDouble, Variant(3.0)},
      {"FL", Variant(1.125), varDouble, Variant(1.13)},
      {"FL", Variant(int32_t(7)), varDouble, Variant(7.0)},
      {"FL", Variant("1.125"), varDouble, Variant(1.13)},
      {"MO", Variant(Currency::FromRaw(12345)), varDouble, Variant(1.2345)},
      {"BC", Variant(1.5), varCurrency, Variant(Currency::FromRaw(15000))},
      {"DA", Variant::FromDate(45292.5), varDate, Variant::FromDate(45292.0)},
      {"TM", Variant::FromDate(0.25), varDate, Variant::FromDate(0.25)},
      {"DT", Variant::FromDate(45292.75), varDate, Variant::FromDate(45292.75)},
      {"BO", Variant(true), varBoolean, Variant(true)},
      {"BO", Variant(int32_t(2)), varBoolean, Variant(true)},
      {"BO", Variant(int32_t(65536)), varBoolean, Variant(true)},
      {"BO", Variant("False"), varBoolean, Variant(false)},
      {"V", Variant(u"h\u00E9llo"), varString, Variant("h\xC3\xA9llo")},
      {"W", Variant("h\xC3\xA9llo"), varOleStr, Variant(u"h\u00E9llo")},
      {"X", Variant(int32_t(42)), varString, Variant("42")},
      {"Y", Variant("abc"), varOleStr, Variant(u"abc")},
      {"GU", Variant("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), varString,
       Variant("{6F9619FF-8B86-D011-B42D-00C04FC964FF}")},
      {"VA", Variant("anything"), varString, Variant("anything")},
      {"TX", Variant("memo"), varString, Variant("memo")},
      {"WT", Variant("wide \xC3\xA9"), varOleStr, Variant(u"wide \u00E9")},
  };
  for (const auto& c : cases) {
    const TFieldDesc& fd = data->F(c.field);
    data->PutFieldAsVariant(fd, r.P, c.in);
    Variant got;
    data->GetFieldAsVariant(fd, r.P, got);
    EXPECT_EQ(got.VType(), c.type) << c.field;
    EXPECT_TRUE(VarSameValue(got, c.want)) << c.field << " got " << VarToStr(got);
    // Null and Empty make the field null, and it reads back as Null.
    data->PutFieldAsVariant(fd, r.P, Variant::Null());
    EXPECT_TRUE(data->GetNull(fd, r.P)) << c.field;
    data->GetFieldAsVariant(fd, r.P, got);
    EXPECT_TRUE(VarIsNull(got)) << c.field;
  }

  // A TinyInt of -1 fills its 2-byte slot with $FFFF.
  data->PutFieldAsVariant(data->F("TI"), r.P, Variant(int32_t(-1)));
  EXPECT_EQ(LoadLE16(r.P + data->F("TI").DataOffset), 0xFFFF);
  // noRound stores 1.125 unchanged.
  data->PutFieldAsVariant(data->F("FL"), r.P, Variant(1.125), true);
  EXPECT_EQ(LoadLEDouble(r.P + data->F("FL").DataOffset), 1.125);
  // A Date field keeps the time it was given, and reads without it.
  data->PutFieldAsVariant(data->F("DA"), r.P, Variant::FromDate(45292.5));
  EXPECT_EQ(LoadLEDouble(r.P + data->F("DA").DataOffset), 45292.5);
  // DateTime reads back rounded to the millisecond.
  data->PutFieldAsVariant(data->F("DT"), r.P, Variant::FromDate(1.0 + 1.0 / 86400000 / 3));
  Variant got;
  data->GetFieldAsVariant(data->F("DT"), r.P, got);
  EXPECT_EQ(got.AsDateTime(), 1.0);
  // FMTBCD and bytes.
  data->PutFieldAsVariant(data->F("FB"), r.P, Variant("-12.50"));
  data->GetFieldAsVariant(data->F("FB"), r.P, got);
  EXPECT_TRUE(VarIsFMTBcd(got));
  EXPECT_EQ(BcdCompare(VarToBcd(got), StrToBcd("-12.5")), 0);
  const uint8_t raw[] = {1, 2, 3};
  for (const char* name : {"BT", "VB", "XB", "BL"}) {
    data->PutFieldAsVariant(data->F(name), r.P, VarArrayFromBytes(raw));
    data->GetFieldAsVariant(data->F(name), r.P, got);
    EXPECT_EQ(got.VType(), varArray | varByte) << name;
    EXPECT_EQ(VarArrayToBytes(got), TBytes(raw, raw + 3)) << name;
  }
  // Timestamps: the 16-byte record; an offset field keeps its whole 20-byte record.
  TSQLTimeStamp ts;
  ts.Year = 2024;
  ts.Month = 1;
  ts.Day = 2;
  ts.Hour = 13;
  ts.Minute = 14;
  ts.Second = 15;
  ts.Fractions = 250000;
  data->PutFieldAsVariant(data->F("TS"), r.P, VarSQLTimeStampCreate(ts));
  data->GetFieldAsVariant(data->F("TS"), r.P, got);
  EXPECT_EQ(got.VType(), VarSQLTimeStamp());
  EXPECT_TRUE(VarToSQLTimeStamp(got) == ts);
  const uint8_t* slot = r.P + data->F("TS").DataOffset;
  EXPECT_EQ(LoadLE16(slot), 2024);
  EXPECT_EQ(LoadLE32(slot + 12), 250000u);
  TSQLTimeStampOffset tso{2024, 1, 2, 13, 14, 15, 250000, -5, 30};
  data->PutFieldAsVariant(data->F("TO"), r.P, VarSQLTimeStampOffsetCreate(tso));
  EXPECT_EQ(static_cast<int16_t>(LoadLE16(r.P + data->F("TO").DataOffset + 16)), -5);
  data->GetFieldAsVariant(data->F("TO"), r.P, got);
  EXPECT_EQ(got.VType(), VarSQLTimeStampOffset());
  EXPECT_TRUE(VarToSQLTimeStampOffset(got) == tso);
  // A plain timestamp written into an offset field is taken as UTC: no zone of the previous
  // value stays behind.
  data->PutFieldAsVariant(data->F("TO"), r.P, VarSQLTimeStampCreate(ts));
  data->GetFieldAsVariant(data->F("TO"), r.P, got);
  const TSQLTimeStampOffset utc = VarToSQLTimeStampOffset(got);
  EXPECT_EQ(utc.Hour, 13);
  EXPECT_EQ(utc.TimeZoneHour, 0);
  EXPECT_EQ(utc.TimeZoneMinute, 0);
  // An empty GUID reads as the nil GUID text.
  data->PutFieldAsVariant(data->F("GU"), r.P, Variant(""));
  data->GetFieldAsVariant(data->F("GU"), r.P, got);
  EXPECT_EQ(got.AsString(), "{00000000-0000-0000-0000-000000000000}");
  data->FreeComplexFields(r.P, true);
}

TEST(MemDataVariants, Refusals) {
  auto data = OpenData({{"IN", dkInteger}, {"SI", dkSmallInt}, {"VB", dkVarBytes, 4},
                        {"XB", dkExtVarBytes, 4}, {"FL", dkFloat}, {"TI", dkTinyInt},
                        {"LW", dkLongWord}, {"OB", dkObject}, {"U", 36}, {"UB", dkUBigInt}});
  Rec r(*data);
  data->InitRecord(r.P);
  auto put = [&](const char* name, const Variant& v) {
    data->PutFieldAsVariant(data->F(name), r.P, v);
  };
  auto message = [&](const char* name, const Variant& v) -> std::string {
    try {
      put(name, v);
    } catch (const Exception& e) {
      return e.Message;
    }
    return "no error";
  };
  EXPECT_EQ(message("IN", Variant::FromDate(1.0)), "Cannot convert type");
  EXPECT_EQ(message("FL", Variant(true)), "Cannot convert type");
  EXPECT_EQ(message("OB", Variant(int32_t(1))), "Cannot convert type");
  EXPECT_TRUE(data->GetNull(data->F("IN"), r.P));  // a failed write leaves the null mark
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_NE(message("VB", VarArrayFromBytes(five)).find("Invalid data size"), std::string::npos);
  EXPECT_NE(message("XB", VarArrayFromBytes(five)).find("Invalid data size"), std::string::npos);
  EXPECT_NE(message("VB", Variant("abc")).find("Invalid VType"), std::string::npos);
  EXPECT_THROW(put("VB", Variant("abc")), EAssertionFailed);
  // Values that do not fit a kind are refused, never cut to their low bits.
  EXPECT_THROW(put("SI", Variant(int32_t(70000))), EConvertError);
  EXPECT_THROW(put("TI", Variant(int32_t(200))), EConvertError);
  EXPECT_THROW(put("LW", Variant(int32_t(-1))), EConvertError);
  EXPECT_THROW(put("UB", Variant(int32_t(-1))), EConvertError);
  EXPECT_THROW(put("UB", Variant("-5")), EConvertError);
  EXPECT_THROW(put("IN", Variant("10000000000")), EConvertError);
  EXPECT_THROW(put("IN", Variant("twelve")), EConvertError);
  // Reading a kind without a Variant form.
  Variant v;
  uint8_t slot[8] = {};
  try {
    data->GetDataAsVariant(slot, 0, 36, 0, false, false, v, false);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "Cannot convert type 36");
  }
}

// ------------------------------------------------------------------------------------------------
// Complex values

void* HeapPtr(const TData& data, const TFieldDesc& fd, const uint8_t* record) {
  void* p;
  std::memcpy(&p, record + fd.DataOffset, sizeof p);
  (void)data;
  return p;
}

TSharedObject* ObjectPtr(const TFieldDesc& fd, const uint8_t* record) {
  TSharedObject* p;
  std::memcpy(&p, record + fd.DataOffset, sizeof p);
  return p;
}

TEST(MemDataComplex, HeapValuesAreReferencedCopiedAndFreed) {
  auto data = OpenData({{"A", dkInteger}, {"X", dkExtVarChar, 20}, {"Y", dkExtWVarChar, 20},
                        {"B", dkExtVarBytes, 20}});
  const TFieldDesc& x = data->F("X");
  const TFieldDesc& y = data->F("Y");
  const TFieldDesc& b = data->F("B");
  Rec r1(*data), r2(*data), r3(*data);
  std::memset(r1.P, 0x5A, data->RecordSize);
  data->InitRecord(r1.P);  // complex fields: zeroed first, so the references are nil
  EXPECT_EQ(HeapPtr(*data, x, r1.P), nullptr);
  data->PutField(x, r1.P, "hello", 5, false, false);
  data->PutField(y, r1.P, u"abc", 3, false, false);
  uint8_t bytes[] = {3, 0, 7, 8, 9};
  data->PutField(b, r1.P, bytes, 0, false, false);
  void* hx = HeapPtr(*data, x, r1.P);
  EXPECT_EQ(TStringHeap::BufRefCount(hx), 1);

  // A second record shares the buffers by reference.
  std::memcpy(r2.P, r1.P, data->RecordSize);
  data->AddRefComplexFields(r2.P, false);
  EXPECT_EQ(TStringHeap::BufRefCount(hx), 2);
  data->FreeComplexField(r2.P, x);
  EXPECT_EQ(HeapPtr(*data, x, r2.P), hx);  // not the last reference: the slot keeps it
  EXPECT_EQ(TStringHeap::BufRefCount(hx), 1);
  data->FreeComplexField(r2.P, y);
  data->FreeComplexField(r2.P, b);

  // A deep copy gets buffers of its own: 3 UTF-16 characters and the NUL are 8 bytes.
  std::memcpy(r3.P, r1.P, data->RecordSize);
  data->CopyComplexFields(r1.P, r3.P, true);
  void* hy = HeapPtr(*data, y, r3.P);
  EXPECT_NE(hy, HeapPtr(*data, y, r1.P));
  EXPECT_EQ(TStringHeap::BufCapacity(hy), 8);
  EXPECT_EQ(std::memcmp(hy, u"abc", 8), 0);
  alignas(8) uint8_t out[64];
  uint16_t len;
  bool isNull;
  data->GetField(b, r3.P, out, len, false, isNull);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), std::vector<uint8_t>(bytes, bytes + 5));
  data->GetField(x, r3.P, out, len, false, isNull);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "hello");

  // Replacing a value releases the old buffer; writing from the field's own buffer is safe.
  data->PutField(x, r3.P, HeapPtr(*data, x, r3.P), 4, false, false);
  data->GetField(x, r3.P, out, len, false, isNull);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "hell");

  // A null heap value copies as nil with length 0.
  data->PutField(x, r1.P, nullptr, 0, false, false);
  data->FreeComplexField(r1.P, x);
  EXPECT_EQ(HeapPtr(*data, x, r1.P), nullptr);
  std::memcpy(r2.P, r1.P, data->RecordSize);
  data->CopyComplexField(r1.P, r2.P, x);
  EXPECT_EQ(HeapPtr(*data, x, r2.P), nullptr);
  EXPECT_EQ(LoadLE16(r2.P + x.Offset), 0);
  // A null heap value reads as null with nothing written.
  out[0] = 0xCC;
  data->GetField(x, r1.P, out, len, false, isNull);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(out[0], 0xCC);

  data->FreeComplexFields(r1.P, true);
  data->FreeComplexFields(r3.P, true);
}

TEST(MemDataComplex, BlobsAndVariantObjects) {
  auto data = OpenData({{"M", dkText}, {"W", dkWText}, {"V", dkVariant}, {"I", dkInteger}});
  const TFieldDesc& m = data->F("M");
  const TFieldDesc& w = data->F("W");
  const TFieldDesc& v = data->F("V");
  Rec r1(*data), r2(*data);
  data->InitRecord(r1.P);
  data->CreateComplexFields(r1.P, false);  // without blobs
  EXPECT_EQ(ObjectPtr(m, r1.P), nullptr);
  EXPECT_NE(ObjectPtr(v, r1.P), nullptr);
  data->CreateComplexField(r1.P, m);
  data->CreateComplexField(r1.P, w);
  TBlob* blob = data->GetBlob(m, r1.P);
  EXPECT_TRUE(blob->Cached());
  EXPECT_TRUE(data->GetBlob(w, r1.P)->IsUnicode());
  EXPECT_EQ(blob->RefCount(), 1);

  data->PutFieldAsVariant(m, r1.P, Variant("memo text"));
  EXPECT_EQ(data->GetBlobSize(m, r1.P, false, false), 9);
  EXPECT_EQ(data->GetBlobSize(m, r1.P, false, true), 18);
  EXPECT_EQ(data->GetBlobSize(m, r1.P, true, false), 0);  // the rollback copy was empty
  Variant got;
  data->GetFieldAsVariant(m, r1.P, got, true);
  EXPECT_TRUE(VarIsNull(got));  // the value before the edit
  data->GetFieldAsVariant(m, r1.P, got);
  EXPECT_EQ(got.AsString(), "memo text");

  // A blob whose null mark is set but which holds data is not null; the mark is cleared.
  *(r1.P + data->DataSize + m.FieldNo - 1) = 1;
  EXPECT_FALSE(data->GetNull(m, r1.P));
  EXPECT_EQ(*(r1.P + data->DataSize + m.FieldNo - 1), 0);
  // Setting it null clears the blob.
  data->SetNull(m, r1.P, true);
  EXPECT_EQ(blob->GetSize(), 0u);
  EXPECT_TRUE(data->GetNull(m, r1.P));
  EXPECT_EQ(data->GetBlobSize(m, r1.P, false, false), 0);
  data->PutFieldAsVariant(m, r1.P, Variant("again"));
  data->PutFieldAsVariant(v, r1.P, Variant(int32_t(5)));

  // Records share blobs by reference; variant objects are deep-copied.
  std::memcpy(r2.P, r1.P, data->RecordSize);
  data->AddRefComplexFields(r2.P, false);
  EXPECT_EQ(blob->RefCount(), 2);
  auto* vo1 = static_cast<TVariantObject*>(ObjectPtr(v, r1.P));
  EXPECT_EQ(vo1->RefCount(), 2);
  data->FreeComplexField(r2.P, v);  // drop the shared variant reference, make a copy instead
  EXPECT_EQ(ObjectPtr(v, r2.P), vo1);
  data->CreateComplexField(r2.P, v);
  data->CopyComplexField(r1.P, r2.P, v);
  EXPECT_NE(ObjectPtr(v, r2.P), vo1);
  data->GetFieldAsVariant(v, r2.P, got);
  EXPECT_EQ(got.AsInteger(), 5);
  Variant external;
  uint16_t len;
  bool isNull;
  data->GetField(v, r2.P, &external, len, false, isNull);  // the external form is a Variant
  EXPECT_EQ(external.AsInteger(), 5);
  const Variant six(int32_t(6));
  data->PutField(v, r2.P, &six, 0, false, false);
  data->GetFieldAsVariant(v, r2.P, got);
  EXPECT_EQ(got.AsInteger(), 6);

  // Releasing: the first release keeps the slot (someone else holds the blob), the last clears it.
  data->FreeComplexFields(r2.P, true);
  EXPECT_EQ(blob->RefCount(), 1);
  EXPECT_EQ(ObjectPtr(m, r2.P), blob);
  // AddRef with createMissing fills nil object slots with new objects.
  std::memset(r2.P, 0, data->RecordSize);
  data->AddRefComplexFields(r2.P, true);
  EXPECT_NE(ObjectPtr(v, r2.P), nullptr);
  EXPECT_NE(ObjectPtr(m, r2.P), nullptr);
  data->FreeComplexFields(r2.P, true);
  EXPECT_EQ(ObjectPtr(v, r2.P), nullptr);
  EXPECT_EQ(ObjectPtr(m, r2.P), nullptr);
  std::memset(r2.P, 0, data->RecordSize);
  data->AddRefComplexFields(r2.P, false);
  EXPECT_EQ(ObjectPtr(v, r2.P), nullptr);

  // Blob access errors.
  try {
    data->GetBlob(data->F("I"), r1.P);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Field is not BLOB");
  }
  EXPECT_THROW(data->GetBlob(m, r2.P), EAssertionFailed);
  try {
    data->GetBlob(m, r2.P);
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message.find("Object for field M (0) = nil"), std::string::npos);
  }
  data->FreeComplexFields(r1.P, true);
  EXPECT_EQ(ObjectPtr(m, r1.P), nullptr);
}

// Posting and cancelling an edit: the current record owns its references; the edit buffer is a
// copy that took references of its own (AddRefComplexFields) before it was changed.
TEST(MemDataComplex, PostAndCancelRecord) {
  auto data = OpenData({{"X", dkExtVarChar, 20}, {"M", dkText}});
  const TFieldDesc& x = data->F("X");
  const TFieldDesc& m = data->F("M");
  data->Current = data->AllocRecBuf();
  data->InitRecord(data->Current);
  data->CreateComplexFields(data->Current, true);
  data->PutField(x, data->Current, "old", 3, false, false);
  data->PutFieldAsVariant(m, data->Current, Variant("old memo"));
  TBlob* blob = data->GetBlob(m, data->Current);
  blob->Commit();
  void* oldBuf = HeapPtr(*data, x, data->Current);

  auto edit = [&](Rec& e) {
    data->GetRecord(e.P);
    data->AddRefComplexFields(e.P, false);
    data->PutField(x, e.P, "new", 3, false, false);
    data->PutFieldAsVariant(m, e.P, Variant("new memo"));
  };

  {  // Cancel: the blob gets its old contents back and the edit's own buffer goes.
    Rec e(*data);
    edit(e);
    EXPECT_EQ(TStringHeap::BufRefCount(oldBuf), 1);
    EXPECT_EQ(blob->RefCount(), 2);
    data->CancelRecord(e.P);
    EXPECT_EQ(blob->GetAsString(), "old memo");
    EXPECT_FALSE(blob->CanRollback());
    data->FreeComplexField(e.P, m);  // the edit's blob reference
    EXPECT_EQ(blob->RefCount(), 1);
  }
  {  // A failed update resets Posting and leaves the blob uncommitted.
    Rec e(*data);
    edit(e);
    data->FailUpdate = true;
    EXPECT_THROW(data->PostRecord(e.P), Exception);
    EXPECT_FALSE(data->Posting);
    EXPECT_TRUE(blob->CanRollback());
    data->FailUpdate = false;
    data->CancelRecord(e.P);
    data->FreeComplexField(e.P, m);
  }
  {  // Post: the current record takes the edit's buffer, the old one is released, blobs commit.
    Rec e(*data);
    edit(e);
    void* newBuf = HeapPtr(*data, x, e.P);
    data->PostRecord(e.P);
    EXPECT_TRUE(data->PostingSeen);
    EXPECT_FALSE(data->Posting);
    EXPECT_EQ(HeapPtr(*data, x, data->Current), newBuf);
    EXPECT_EQ(TStringHeap::BufRefCount(newBuf), 1);
    EXPECT_FALSE(blob->CanRollback());
    EXPECT_EQ(blob->GetAsString(), "new memo");
    EXPECT_EQ(blob->RefCount(), 2);  // the current record and the edit buffer
    data->FreeComplexField(e.P, m);
  }
  data->FreeComplexFields(data->Current, true);
}

// ------------------------------------------------------------------------------------------------
// Overrides: converted (mapped) values, expanded line breaks, attributes of object fields

// Hands out field "M" converted into a temporary buffer, as a record set with type mapping does.
class TMappedData : public TTestData {
 public:
  using TTestData::TTestData;
  uint8_t* GetMappedFieldData(const TFieldDesc& fieldDesc, uint8_t* valuePtr, uint16_t& length,
                              TDataKind& kind, bool& hasParent, bool& isFixed,
                              bool& stored) override {
    if (fieldDesc.Name != "M") return valuePtr;
    static const char text[] = "converted ";
    auto* buf = static_cast<uint8_t*>(Marshal::AllocBuffer(sizeof text));
    std::memcpy(buf, text, sizeof text);
    length = sizeof text - 1;
    kind = dkExtVarChar;
    isFixed = true;
    (void)hasParent;
    stored = false;
    return buf;
  }
  bool GetConvertEOL() const override { return ConvertEOL; }
  bool ConvertEOL = false;
};

TEST(MemDataOverrides, MappedValuesAreReadAndReleased) {
  auto data = CreateData<TMappedData>(
      std::vector<FieldDef>{{"M", dkExtVarChar, 20}, {"N", dkExtVarChar, 20}});
  data->Open();
  Rec r(*data);
  data->InitRecord(r.P);
  data->PutField(data->F("M"), r.P, "stored", 6, false, false);
  data->PutField(data->F("N"), r.P, "plain", 5, false, false);
  Variant v;
  // The converted value is read as inline text (plain kinds) and its buffer released.
  data->GetMappedFieldAsVariant(data->F("M"), r.P, v, false, true);
  EXPECT_EQ(v.AsString(), "converted ");
  data->SetTrimFixedChar(true);  // the override says the converted value is fixed text
  data->GetMappedFieldAsVariant(data->F("M"), r.P, v, false, true);
  EXPECT_EQ(v.AsString(), "converted");
  data->GetMappedDataAsVariant(data->F("M"), r.P + data->F("M").DataOffset, 6, v, false, true);
  EXPECT_EQ(v.AsString(), "converted");
  // A stored heap value keeps its kind: the slot holds the buffer pointer.
  data->GetMappedFieldAsVariant(data->F("N"), r.P, v, false, true);
  EXPECT_EQ(v.AsString(), "plain");
  data->PutField(data->F("N"), r.P, nullptr, 0, false, false);
  data->GetMappedFieldAsVariant(data->F("N"), r.P, v, false, true);
  EXPECT_TRUE(VarIsNull(v));
  data->FreeComplexFields(r.P, true);
}

TEST(MemDataOverrides, ConvertEOLExpandsLineBreaksWithinTheFieldLength) {
  auto data = CreateData<TMappedData>(
      std::vector<FieldDef>{{"V", dkVarChar, 10}, {"S", dkVarChar, 4}, {"W", dkWVarChar, 10}});
  data->Open();
  data->ConvertEOL = true;
  Rec r(*data);
  data->InitRecord(r.P);
  alignas(8) uint8_t out[64];
  uint16_t len;
  bool isNull;
  data->PutField(data->F("V"), r.P, "a\nb\r\nc", 6, false, false);
  data->GetField(data->F("V"), r.P, out, len, false, isNull);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len + 1), std::string("a\r\nb\r\nc\0", 8));
  data->PutField(data->F("S"), r.P, "a\nbc", 4, false, false);
  data->GetField(data->F("S"), r.P, out, len, false, isNull);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "a\r\nb");
  data->PutField(data->F("W"), r.P, u"x\ny", 3, false, false);
  data->GetField(data->F("W"), r.P, out, len, false, isNull);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(std::memcmp(out, u"x\r\ny", 10), 0);
}

// Attributes answered by path from a map.
class TTestContainer : public TAttributeContainer {
 public:
  void GetAttributeValue(const std::string& path, uint8_t*& valuePtr, uint16_t& length,
                         bool& isNull, bool& stored) override {
    auto it = Values.find(path);
    isNull = it == Values.end();
    stored = true;
    valuePtr = isNull ? nullptr : reinterpret_cast<uint8_t*>(it->second.data());
    length = isNull ? 0 : static_cast<uint16_t>(it->second.size());
  }
  void SetAttributeValue(const std::string& path, const void* value, uint16_t length) override {
    if (value == nullptr)
      Values.erase(path);
    else
      Values[path].assign(static_cast<const char*>(value), length);
  }
  bool GetAttributeIsNull(const std::string& path) override { return Values.count(path) == 0; }
  std::map<std::string, std::string> Values;
};

TEST(MemDataOverrides, AttributesOfObjectFields) {
  auto data = OpenData({{"O", dkObject},
                        {"Street", dkVarChar, 20, fkData, 0, {}, false, "O"},
                        {"Arr", dkArray, 0, fkData, 0, {}, false, "O"},
                        {"[0]", dkVarChar, 20, fkData, 0, {}, false, "Arr"},
                        {"Addr", dkObject, 0, fkData, 0, {}, false, "O"},
                        {"Zip", dkVarChar, 20, fkData, 0, {}, false, "Addr"},
                        {"I", dkInteger}});
  // Attributes have no slot of their own but an indicator each.
  EXPECT_EQ(data->DataSize, 8 + 4);
  EXPECT_EQ(data->RecordSize, 12 + 7 + 1);
  const TFieldDesc* top = nullptr;
  EXPECT_EQ(data->GetChildFieldPath(data->F("[0]"), top), "Arr[0]");
  EXPECT_EQ(top, &data->F("O"));
  EXPECT_EQ(data->GetChildFieldPath(data->F("Zip"), top), "Addr.Zip");

  Rec r(*data);
  data->InitRecord(r.P);
  const TFieldDesc& street = data->F("Street");
  // Without a container every attribute is null.
  std::memset(r.P + data->F("O").DataOffset, 0, 8);
  EXPECT_TRUE(data->GetNull(street, r.P));
  TRefPtr<TTestContainer> container = MakeShared<TTestContainer>();
  TSharedObject* handle = container.get();
  std::memcpy(r.P + data->F("O").DataOffset, &handle, sizeof handle);
  EXPECT_TRUE(data->GetNull(street, r.P));
  data->PutField(street, r.P, "Main St", 7, false, false);
  data->PutField(data->F("Zip"), r.P, "12345", 5, false, false);
  EXPECT_EQ(container->Values["Street"], "Main St");
  EXPECT_EQ(container->Values["Addr.Zip"], "12345");
  EXPECT_FALSE(data->GetNull(street, r.P));
  alignas(8) uint8_t out[64];
  uint16_t len;
  bool isNull;
  data->GetField(street, r.P, out, len, false, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "Main St");
  Variant v;
  data->GetFieldAsVariant(data->F("Zip"), r.P, v);
  EXPECT_EQ(v.AsString(), "12345");
  data->PutField(street, r.P, nullptr, 0, false, false);
  EXPECT_TRUE(data->GetNull(street, r.P));
  data->GetFieldAsVariant(street, r.P, v);
  EXPECT_TRUE(VarIsNull(v));
}

// A container that answers each read with a copy of its own (not the stored value).
class TCopyingContainer : public TTestContainer {
 public:
  void GetAttributeValue(const std::string& path, uint8_t*& valuePtr, uint16_t& length,
                         bool& isNull, bool& stored) override {
    TTestContainer::GetAttributeValue(path, valuePtr, length, isNull, stored);
    if (valuePtr == nullptr) return;
    auto* copy = static_cast<uint8_t*>(Marshal::AllocBuffer(length + 1));
    std::memcpy(copy, valuePtr, length);
    copy[length] = 0;
    valuePtr = copy;
    stored = false;
  }
};

TEST(MemDataOverrides, AttributeValuesReadFromCopiesAndWrittenInPlace) {
  auto data = OpenData({{"O", dkObject}, {"Street", dkVarChar, 20, fkData, 0, {}, false, "O"}});
  const TFieldDesc& street = data->F("Street");
  Rec r(*data);
  data->InitRecord(r.P);
  TRefPtr<TCopyingContainer> copying = MakeShared<TCopyingContainer>();
  TSharedObject* handle = copying.get();
  std::memcpy(r.P + data->F("O").DataOffset, &handle, sizeof handle);
  copying->Values["Street"] = "Elm";
  Variant v;
  data->GetFieldAsVariant(street, r.P, v);
  EXPECT_EQ(v.AsString(), "Elm");
  EXPECT_FALSE(data->GetNull(street, r.P));

  // A stored value is written where the container keeps it.
  TRefPtr<TTestContainer> container = MakeShared<TTestContainer>();
  handle = container.get();
  std::memcpy(r.P + data->F("O").DataOffset, &handle, sizeof handle);
  container->Values["Street"] = std::string(32, '.');
  data->PutFieldAsVariant(street, r.P, Variant("Oak"));
  EXPECT_EQ(std::string(container->Values["Street"].c_str()), "Oak");
  data->GetFieldAsVariant(street, r.P, v);
  EXPECT_EQ(v.AsString().substr(0, 3), "Oak");
}

}  // namespace
}  // namespace travo

namespace travo {
namespace {

// Reference counts and slot bounds on the less travelled paths.

TEST(MemDataRarePaths, SharingARecordWhoseBufferCountIsFullCopiesInsteadOfRaising) {
  auto data = OpenData({{"X", dkExtVarChar, 20}, {"Y", dkExtVarChar, 20}});
  const TFieldDesc& x = data->F("X");
  const TFieldDesc& y = data->F("Y");
  Rec r1(*data), r2(*data);
  data->InitRecord(r1.P);
  data->PutField(x, r1.P, "first", 5, false, false);
  data->PutField(y, r1.P, "full", 4, false, false);
  void* full = HeapPtr(*data, y, r1.P);
  while (TStringHeap::BufRefWord(full) < HeapRefMax) data->StringHeap->AddRefStr(full);
  const int32_t fullRefs = TStringHeap::BufRefCount(full);

  // Every field gets its reference, or none does: a raise after X would leave X with one the
  // copy never releases.
  std::memcpy(r2.P, r1.P, data->RecordSize);
  ASSERT_NO_THROW(data->AddRefComplexFields(r2.P, false));
  EXPECT_EQ(TStringHeap::BufRefCount(HeapPtr(*data, x, r1.P)), 2);
  void* copy = HeapPtr(*data, y, r2.P);
  EXPECT_NE(copy, full);
  EXPECT_EQ(TStringHeap::BufRefCount(copy), 1);
  EXPECT_EQ(TStringHeap::BufRefCount(full), fullRefs);
  Variant v;
  data->GetFieldAsVariant(y, r2.P, v);
  EXPECT_EQ(v.AsString(), "full");
  data->FreeComplexFields(r2.P, true);
  while (TStringHeap::BufRefCount(full) > 1) data->StringHeap->DisposeBuf(full);
  data->FreeComplexFields(r1.P, true);
}

TEST(MemDataRarePaths, WritingOverAStalePointerAfterAHeapClearLeavesItAlone) {
  auto data = OpenData({{"X", dkExtVarChar, 20}, {"B", dkExtVarBytes, 20}});
  // A record filled before the heap was cleared holds pointers that no longer belong to it;
  // here they point at a buffer-like block the heap must not touch.
  alignas(8) uint8_t stale[32] = {};
  int32_t capacity = 8;
  uint16_t word = HeapRefBase + 1;
  std::memcpy(stale + 2, &capacity, 4);
  std::memcpy(stale + 6, &word, 2);
  uint8_t snapshot[32];
  std::memcpy(snapshot, stale, sizeof stale);
  void* stalePtr = stale + 8;
  Rec r(*data);
  data->InitRecord(r.P);
  data->StringHeap->Clear();
  ASSERT_TRUE(data->StringHeap->Empty());

  for (const char* name : {"X", "B"}) {
    SCOPED_TRACE(name);
    const TFieldDesc& fd = data->F(name);
    std::memcpy(r.P + fd.DataOffset, &stalePtr, sizeof stalePtr);
    if (fd.DataType == dkExtVarChar)
      data->PutFieldAsVariant(fd, r.P, Variant("new"));
    else
      data->PutFieldAsVariant(fd, r.P, VarArrayFromBytes(std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(std::memcmp(stale, snapshot, sizeof stale), 0);
    data->StringHeap->Clear();  // the new value goes with the heap; the next field starts alike
  }
}

TEST(MemDataRarePaths, InlineValuesNeverReadPastTheirSlot) {
  auto data = OpenData({{"S", dkVarChar, 4}, {"W", dkWVarChar, 3}, {"V", dkVarBytes, 2}});
  Rec r(*data);
  data->InitRecord(r.P);
  data->PutFieldAsVariant(data->F("S"), r.P, Variant("abcd"));
  data->PutFieldAsVariant(data->F("W"), r.P, Variant("xyz"));
  data->PutFieldAsVariant(data->F("V"), r.P, VarArrayFromBytes(std::vector<uint8_t>{7, 8}));
  // A length word larger than the field (a reader's bad count) is held to the slot.
  for (const char* name : {"S", "W", "V"}) StoreLE16(r.P + data->F(name).Offset, 0xFFF0);
  Variant v;
  data->GetFieldAsVariant(data->F("S"), r.P, v);
  EXPECT_EQ(v.AsString(), "abcd");
  data->GetFieldAsVariant(data->F("W"), r.P, v);
  EXPECT_EQ(v.AsString(), "xyz");
  data->GetFieldAsVariant(data->F("V"), r.P, v);
  EXPECT_EQ(VarArrayBytes(v).size(), 2u);
}

TEST(MemDataRarePaths, HeapValuesNeverOverrunTheCallersBuffer) {
  auto data = OpenData({{"X", dkExtVarChar, 4}});
  const TFieldDesc& x = data->F("X");
  Rec r(*data);
  data->InitRecord(r.P);
  data->PutFieldAsVariant(x, r.P, Variant("abcd"));
  StoreLE16(r.P + x.Offset, 0x0100);  // a length word beyond the value
  // The external form takes Length + 1 bytes; the guard bytes behind it stay untouched.
  uint8_t out[5 + 16];
  std::memset(out, 0xEE, sizeof out);
  uint16_t len = 0;
  bool isNull = true;
  data->GetField(x, r.P, out, len, false, isNull);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "abcd");
  for (size_t i = 5; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE) << i;
  data->FreeComplexFields(r.P, true);
}

TEST(MemDataRarePaths, LineBreakExpansionNeverCutsACharacter) {
  // "a", LF, "é" (2 bytes): with room for 4 the expansion a CR LF leaves room for half of é.
  const char src[] = {'a', '\n', '\xC3', '\xA9'};
  char dest[8];
  EXPECT_EQ(TData::ExpandCRLF(src, 4, dest, 4), 3);
  EXPECT_EQ(std::string(dest, 4), std::string("a\r\n\0", 4));
  EXPECT_EQ(TData::ExpandCRLF(src, 4, dest, 5), 5);
  // A 3-byte character cut after its lead byte and after its second byte.
  const char euro[] = {'\n', '\xE2', '\x82', '\xAC'};
  EXPECT_EQ(TData::ExpandCRLF(euro, 4, dest, 3), 2);
  EXPECT_EQ(TData::ExpandCRLF(euro, 4, dest, 4), 2);
  EXPECT_EQ(TData::ExpandCRLF(euro, 4, dest, 5), 5);
  // UTF-16: a surrogate pair is kept whole or dropped whole.
  const char16_t wsrc[] = {u'\n', 0xD83D, 0xDE00};
  char16_t wdest[8];
  EXPECT_EQ(TData::ExpandCRLFW(wsrc, 3, wdest, 3), 2);
  EXPECT_EQ(wdest[2], 0);
  EXPECT_EQ(TData::ExpandCRLFW(wsrc, 3, wdest, 4), 4);
}

TEST(MemDataRarePaths, RecordLayoutPastTheInt32RangeIsRefused) {
  // 33,000 UTF-16 fields of 65,535 characters need about 4.3 GB per record: summed in 32 bits
  // the size wraps to a small one and every write would run past the buffer.
  std::vector<FieldDef> defs;
  for (int i = 0; i < 33000; ++i) defs.push_back({"W" + std::to_string(i), dkWVarChar, 65535});
  auto data = CreateData<TTestData>(defs);
  EXPECT_THROW(data->Open(), Exception);
  EXPECT_FALSE(data->Active);
  // Calculated fields past the range likewise.
  std::vector<FieldDef> calc = {{"A", dkInteger}};
  for (int i = 0; i < 33000; ++i)
    calc.push_back({.Name = "C" + std::to_string(i), .Kind = dkWVarChar, .Length = 65535,
                    .FieldKind = fkCalculated});
  auto withCalc = CreateData<TTestData>(calc);
  EXPECT_THROW(withCalc->Open(), Exception);
}

}  // namespace
}  // namespace travo
