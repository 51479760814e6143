/*
 * Exercises an in-memory, doubly linked list of records: moving through it, record numbers,
 * bookmarks, filters, sorting, updates held back until applied, reference counts, lists sharing a
 * parent's records, and reopening. The tests fill a TTestList through Append or Insert, change it,
 * and usually finish with Ids, which walks the visible records both ways and has ExpectConsistent
 * check links, numbers and count. Rows can also arrive from Pending, a block at a time through
 * FetchMore, or from SourceRows when the list opens. A record buffer built outside the list owns
 * its blob and heap values until an insert or post takes them over, so each helper has to follow
 * that handover.
 */
#include "foundation/MemRecordList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RecordTestData.h"
#include "foundation/MemBlob.h"
#include "foundation/MemFilter.h"
#include "platform/Exceptions.h"

namespace travo {
namespace {

// A field value to store: name and Variant (Null() for null).
using Values = std::vector<std::pair<const char*, Variant>>;

// A record list over a fixed field list, with a queue of rows its FetchMore hands out in blocks
// of two, as a cursor-backed record set does, and a source whose rows every open fetches.
class TTestList : public TFieldDefData<TMemData> {
 public:
  explicit TTestList(std::vector<FieldDef> defs) : TFieldDefData(std::move(defs)) {}
  // Closes here, while the TTestList part still exists, because virtual calls made later from a
  // base destructor would no longer reach this class's overrides. An exception must not leave a
  // destructor, since that would end the program, so it is swallowed.
  ~TTestList() override {
    try {
      Close();
    } catch (...) {
    }
  }

  // A list that shares a parent's data sets up no fields and loads no rows, as its records are the
  // parent's. With no source rows it returns early, so RenumberFrom is not handed a null item.
  void InternalOpen(bool disableInitFields) override {
    if (!disableInitFields && !IsShared()) InitFields();
    if (IsShared() || SourceRows.empty()) return;
    TItemHeader* first = nullptr;
    for (int32_t id : SourceRows) {
      TItemHeader* item = AppendRow(id);
      if (first == nullptr) first = item;
    }
    // AppendRow leaves its items unnumbered, so one call after the loop numbers the whole run,
    // starting from the first new item.
    RenumberFrom(first, false, false);
  }
  std::unique_ptr<TDataFilter> CreateFilter() override { return CreateDataFilter(this); }

  // Hands out rows from the front of Pending and returns false once none are left. Five pending
  // rows come as 2, 2 and 1, and the fourth call returns false. New rows go to the end of the list
  // whichever direction is asked for.
  bool FetchMore(bool backward) override {
    (void)backward;
    // Counted before the check for an empty queue, so a call that brings no rows counts as well.
    ++FetchCalls;
    if (Pending.empty()) return false;
    TItemHeader* first = nullptr;
    for (int n = 0; n < 2 && !Pending.empty(); ++n) {
      TItemHeader* item = AppendRow(Pending.front());
      Pending.pop_front();
      if (first == nullptr) first = item;
    }
    RenumberFrom(first, false, false);
    return true;
  }

  // A fetched row: a new last item holding only an ID, numbered by the caller.
  TItemHeader* AppendRow(int32_t id) {
    // The record is initialised before the ID is written, which leaves the other fields null. The
    // field is looked up by name, so a list that fetches rows needs an integer field called ID.
    TItemHeader* item = AppendItem();
    uint8_t* record = ItemRecord(item);
    InitRecord(record);
    PutField(*FindField("ID"), record, &id, 0, false, false);
    return item;
  }

  // Rows still to be fetched, by ID. Tests may refill it after it ran dry, and the next FetchMore
  // then delivers again.
  std::deque<int32_t> Pending;
  int FetchCalls = 0;
  std::vector<int32_t> SourceRows;  // fetched by every open
};

// The default fields cover the different kinds of storage. In particular the record holds only a
// pointer for TXT, to a counted heap buffer, and for MEMO, to a blob object, which is what the
// reference tests look at.
std::vector<FieldDef> MixedFields() {
  return {{"ID", dkInteger},         {"NAME", dkVarChar, 20}, {"WNAME", dkWVarChar, 10},
          {"TXT", dkExtVarChar, 40}, {"PRICE", dkFloat},      {"BIG", dkBigInt},
          {"D", dkDateTime},         {"FLAG", dkBoolean},     {"MEMO", dkText}};
}

// The list opens empty, because SourceRows has nothing in it yet. A test that wants rows loaded by
// the open creates the list itself and sets SourceRows before calling Open.
std::unique_ptr<TTestList> OpenList(std::vector<FieldDef> specs = MixedFields()) {
  auto data = CreateData<TTestList>(std::move(specs));
  data->Open();
  return data;
}

// A new record buffer with the values given (other fields null); the list takes over its
// references when it is inserted.
class NewRecord {
 public:
  // The complex fields are created before the loop, as the blob branch writes straight into the
  // object GetBlob returns. A null value is skipped, so the field stays as InitRecord left it.
  NewRecord(TData& data, const Values& values) : FRecord(data.AllocRecBuf()) {
    data.InitRecord(FRecord);
    data.CreateComplexFields(FRecord, true);
    for (const auto& [name, value] : values) {
      TFieldDesc* fd = data.FindField(name);
      EXPECT_NE(fd, nullptr) << name;
      if (value.IsNull()) continue;
      if (fd->IsBlob)
        data.GetBlob(*fd, FRecord)->SetAsString(value.AsString());
      else
        data.PutFieldAsVariant(*fd, FRecord, value);
      // The blob branch writes to the blob object and not to the record, so the field is marked as
      // not null here for both branches.
      data.SetNull(*fd, FRecord, false);
    }
  }
  // Gives back only the buffer and not the values its fields point to. After a successful insert
  // those belong to the list; after a failed one the caller has to release them first, as Append
  // does.
  ~NewRecord() { TData::FreeRecBuf(FRecord); }
  uint8_t* get() const { return FRecord; }

 private:
  uint8_t* FRecord;
};

// The list takes the record's values only when the insert succeeds.
void Append(TMemData& data, const Values& values) {
  NewRecord record(data, values);
  try {
    data.AppendRecord(record.get());
  } catch (...) {
    // The blob and heap references must go before the unwinding destroys the NewRecord, since that
    // frees the buffer holding the pointers. The exception is then passed on so that a test can
    // expect it.
    data.FreeComplexFields(record.get(), true);
    throw;
  }
}

// Puts the record in front of the current one, at the start when at Bof and at the end when at
// Eof, and the new record becomes current. In a sorted list it moves on to the place its key gives
// it.
void Insert(TMemData& data, const Values& values) {
  NewRecord record(data, values);
  data.InsertRecord(record.get());
}

void AppendIds(TMemData& data, std::initializer_list<int32_t> ids) {
  for (int32_t id : ids) Append(data, {{"ID", Variant(id)}});
}

// A field of the item's record as a Variant (Null for null).
Variant ItemValue(TMemData& data, TItemHeader* item, const char* name) {
  Variant v;
  data.GetFieldAsVariant(*data.FindField(name), TMemData::ItemRecord(item), v);
  return v;
}

Variant CurrentValue(TMemData& data, const char* name) {
  EXPECT_NE(data.CurrentItem, nullptr);
  return ItemValue(data, data.CurrentItem, name);
}

// The list's links, numbering and count agree: the visible items carry consecutive record
// numbers 1..RecordCount in list order.
void ExpectConsistent(TMemData& data) {
  // An item stores its number relative to the list: record number = Order + RecNoOffset. With an
  // offset of 1, an item with Order 2 is record 3. Hidden items are passed over without checking
  // their Order, but their links and flag must still be right.
  int32_t visible = 0;
  TItemHeader* prior = nullptr;
  for (TItemHeader* item = data.FirstItem; item != nullptr; item = item->Next) {
    EXPECT_EQ(item->Prior, prior);
    EXPECT_EQ(item->Flag, ItemFlagUsed);
    if (!data.IsItemFiltered(item)) {
      ++visible;
      EXPECT_EQ(item->Order + data.RecNoOffset, visible) << "record " << visible;
    }
    prior = item;
  }
  EXPECT_EQ(data.LastItem, prior);
  EXPECT_EQ(data.RecordCount, visible);
}

// The IDs of the visible records walking forward (and, checked, the same walking backward).
std::vector<int32_t> Ids(TMemData& data) {
  std::vector<int32_t> forward, backward;
  // A null ID is recorded as -1, so it shows up in the comparison as a value of its own.
  auto id = [&](std::vector<int32_t>& out) {
    Variant v = CurrentValue(data, "ID");
    out.push_back(v.IsNull() ? -1 : v.AsInteger());
  };
  // SetToBegin stands before the first record, so one step forward comes before the first Eof
  // test; on an empty list that step ends the loop at once. The backward walk leaves the list at
  // Bof, so a test that needs a position must set it again after calling Ids.
  data.SetToBegin();
  for (data.GetNextRecord(nullptr); !data.GetEof(); data.GetNextRecord(nullptr)) id(forward);
  data.SetToEnd();
  for (data.GetPriorRecord(nullptr); !data.GetBof(); data.GetPriorRecord(nullptr)) id(backward);
  std::vector<int32_t> reversed(backward.rbegin(), backward.rend());
  EXPECT_EQ(forward, reversed);
  ExpectConsistent(data);
  return forward;
}

void GoToId(TMemData& data, int32_t id) {
  // Walks only the visible records, so a record hidden by a filter or by its status is not found.
  // Tests that need a hidden one show all item types first or follow the item links instead.
  data.SetToBegin();
  for (data.GetNextRecord(nullptr); !data.GetEof(); data.GetNextRecord(nullptr))
    if (CurrentValue(data, "ID").AsInteger() == id) return;
  ADD_FAILURE() << "no record " << id;
}

// Navigation and record numbers ---------------------------------------------------------------

TEST(MemRecordListNavigation, EmptyList) {
  auto data = OpenList();
  // With no records, the start is also the end. Asking for record 1 finds nothing, leaves no
  // current item, and the record number reads as 0.
  data->SetToBegin();
  EXPECT_TRUE(data->GetEof());
  data->GetNextRecord(nullptr);
  EXPECT_TRUE(data->GetEof());
  EXPECT_EQ(data->CurrentItem, nullptr);
  data->SetRecNo(1);
  EXPECT_EQ(data->CurrentItem, nullptr);
  EXPECT_EQ(data->GetRecNo(), 0);
  EXPECT_EQ(data->GetRecordCount(), 0);
}

TEST(MemRecordListNavigation, TypedRecordsReadBackInBothDirections) {
  auto data = OpenList();
  // The first record fills every field, with a BIG value that does not fit in 32 bits. The second
  // sets only its ID, so its other fields must read as null and not pick up anything from its
  // neighbour.
  Append(*data, {{"ID", Variant(1)},
                 {"NAME", Variant("one")},
                 {"WNAME", Variant(u"eins")},
                 {"TXT", Variant("heap text")},
                 {"PRICE", Variant(1.5)},
                 {"BIG", Variant(10000000000LL)},
                 {"D", Variant::FromDate(45000.25)},
                 {"FLAG", Variant(true)},
                 {"MEMO", Variant("memo one")}});
  Append(*data, {{"ID", Variant(2)}});
  Append(*data, {{"ID", Variant(3)}, {"NAME", Variant("three")}});
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3}));

  data->SetRecNo(1);
  EXPECT_EQ(CurrentValue(*data, "NAME").AsString(), "one");
  EXPECT_EQ(CurrentValue(*data, "WNAME").AsString(), "eins");
  EXPECT_EQ(CurrentValue(*data, "TXT").AsString(), "heap text");
  EXPECT_DOUBLE_EQ(CurrentValue(*data, "PRICE").AsDouble(), 1.5);
  EXPECT_EQ(CurrentValue(*data, "BIG").AsInt64(), 10000000000LL);
  EXPECT_DOUBLE_EQ(CurrentValue(*data, "D").AsDouble(), 45000.25);
  EXPECT_TRUE(CurrentValue(*data, "FLAG").AsBoolean());
  EXPECT_EQ(data->GetBlob(*data->FindField("MEMO"), TMemData::ItemRecord(data->CurrentItem))
                ->GetAsString(),
            "memo one");
  data->SetRecNo(2);
  EXPECT_TRUE(CurrentValue(*data, "NAME").IsNull());
  EXPECT_TRUE(CurrentValue(*data, "TXT").IsNull());

  // GetRecord copies the current record; at Bof it reads nothing.
  uint8_t* buffer = data->AllocRecBuf();
  data->SetRecNo(3);
  // The buffer takes no references of its own, as CopyComplexFields is not called on it, so
  // FreeRecBuf alone is enough to release it at the end.
  data->GetRecord(buffer);
  Variant v;
  data->GetFieldAsVariant(*data->FindField("NAME"), buffer, v);
  EXPECT_EQ(v.AsString(), "three");
  data->SetToBegin();
  EXPECT_TRUE(data->GetBof());
  data->GetPriorRecord(nullptr);
  EXPECT_TRUE(data->GetBof());
  TData::FreeRecBuf(buffer);
}

TEST(MemRecordListNavigation, SetRecNoFromEveryStartingPoint) {
  auto data = OpenList();
  for (int32_t i = 1; i <= 60; ++i) AppendIds(*data, {i});
  // The pairs cover a start with no current record, short steps both ways, jumps across the whole
  // list from 60 to 1 and from 1 to 60, a step to the same record, and 61, which is one past the
  // end.
  struct Case {
    int32_t start;  // 0: no current item
    int32_t target;
  } cases[] = {{0, 1}, {0, 60}, {0, 31}, {10, 12}, {50, 3}, {60, 1}, {1, 60}, {30, 30}, {5, 61}};
  for (const auto& c : cases) {
    if (c.start == 0)
      data->SetToBegin();
    else
      data->SetRecNo(c.start);
    // A number that does not exist must leave the position alone, including the case of no current
    // item, so the item is remembered before the move.
    TItemHeader* before = data->CurrentItem;
    data->SetRecNo(c.target);
    if (c.target > 60) {
      EXPECT_EQ(data->CurrentItem, before) << "not found: unchanged";
    } else {
      EXPECT_EQ(data->GetRecNo(), c.target);
      EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), c.target);
    }
  }
  data->SetRecNo(17);
  // Numbers below 1 are ignored in the same way: the list stays on record 17.
  data->SetRecNo(0);
  data->SetRecNo(-4);
  EXPECT_EQ(data->GetRecNo(), 17);
}

TEST(MemRecordListNavigation, InsertBeforeSecondRenumbersBackwardDeleteFirstResetsOffset) {
  auto data = OpenList();
  AppendIds(*data, {1, 2, 3, 4, 5});
  data->SetRecNo(2);
  Insert(*data, {{"ID", Variant(15)}});
  // The insert went in front of record 2, and the shift shows up in the offset. Record 1 now has
  // Order 0 and the new record Order 1, while ID 2 has Order 2, which with the offset makes it
  // record 3.
  EXPECT_EQ(data->RecNoOffset, 1);
  EXPECT_EQ(data->GetRecNo(), 2);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 15, 2, 3, 4, 5}));

  data->SetRecNo(1);
  // With the first record gone, 15 becomes record 1 and stays current, and the offset returns to
  // 0.
  data->DeleteRecord();
  EXPECT_EQ(data->RecNoOffset, 0);
  EXPECT_EQ(data->GetRecNo(), 1);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 15);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{15, 2, 3, 4, 5}));

  // Inserting at Bof puts the record first, at Eof last; deletes in the long half walk back.
  data->SetToBegin();
  Insert(*data, {{"ID", Variant(0)}});
  data->SetToEnd();
  Insert(*data, {{"ID", Variant(9)}});
  for (int32_t i = 100; i < 140; ++i) AppendIds(*data, {i});
  // The list is now 0, 15, 2, 3, 4, 5, 9 followed by 100 to 139, which makes 47 records. Record 4
  // is ID 3, so deleting it makes ID 4 current and leaves 46.
  data->SetRecNo(4);
  data->DeleteRecord();
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 4);
  std::vector<int32_t> ids = Ids(*data);
  EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 6),
            (std::vector<int32_t>{0, 15, 2, 4, 5, 9}));
  EXPECT_EQ(data->GetRecordCount(), 46);
}

TEST(MemRecordListNavigation, FetchMoreWhileWalkingAndBeforeDeletingTheLastHeldRecord) {
  auto data = OpenList();
  AppendIds(*data, {1, 2});
  data->Pending = {3, 4, 5, 6, 7};
  // Only two records are held, so reaching number 6 takes at least two fetches: 3 and 4, then 5
  // and 6.
  data->SetRecNo(6);
  EXPECT_EQ(data->GetRecNo(), 6);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 6);
  data->SetRecNo(20);  // not found: keeps fetching until the source is exhausted
  EXPECT_TRUE(data->Pending.empty());
  EXPECT_EQ(data->GetRecNo(), 6);
  ExpectConsistent(*data);

  data->Pending = {8};
  data->SetRecNo(7);
  // Read after SetRecNo, because moving may fetch too, and only the fetch made by the delete is to
  // be counted.
  const int fetchesBefore = data->FetchCalls;
  data->DeleteRecord();  // the last held record: the next rows come first and take its place
  EXPECT_EQ(data->FetchCalls, fetchesBefore + 1);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 8);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 8}));
}

TEST(MemRecordListNavigation, ApplyEventFailureLeavesTheListUnchanged) {
  auto data = OpenList();
  AppendIds(*data, {1, 2, 3});
  // Both events refuse the change by throwing. The list must then look as if nothing was tried: no
  // fourth record and no gap at record 2. Append releases the TXT value of the refused record
  // itself.
  data->OnApplyInsert = [](uint8_t*) { throw Exception("insert refused"); };
  data->OnApplyDelete = [] { throw Exception("delete refused"); };
  EXPECT_THROW(Append(*data, {{"ID", Variant(4)}, {"TXT", Variant("x")}}), Exception);
  data->SetRecNo(2);
  EXPECT_THROW(data->DeleteRecord(), Exception);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3}));
}

TEST(MemRecordListNavigation, RecordCountOverflowIsRefused) {
  auto data = OpenList();
  AppendIds(*data, {1});
  // Sets the count by hand to the largest 32-bit value, so that one more record would overflow it.
  // First and last item being the same shows that no second item was linked in before the refusal.
  data->RecordCount = std::numeric_limits<int32_t>::max();
  EXPECT_THROW(Append(*data, {{"ID", Variant(2)}}), Exception);
  EXPECT_EQ(data->FirstItem, data->LastItem);
  // The real count is put back before Ids, which compares RecordCount with the number of visible
  // items.
  data->RecordCount = 1;
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1}));
}

// Bookmarks -------------------------------------------------------------------------------------

TEST(MemRecordListBookmarks, LandOnTheirRecordAfterOtherChanges) {
  auto data = OpenList();
  AppendIds(*data, {1, 2, 3, 4, 5});
  TItemBookmark b3;
  data->SetRecNo(3);
  data->GetBookmark(&b3);
  EXPECT_EQ(b3.RecNo, 3);
  data->SetRecNo(1);
  data->DeleteRecord();
  // After the delete ID 2 is current, so 7 goes in front of it and the list reads 7, 2, 3, 4, 5.
  // The bookmark must still lead to the record with ID 3, although its neighbours have changed.
  Insert(*data, {{"ID", Variant(7)}});
  data->SetToEnd();
  EXPECT_TRUE(data->BookmarkValid(&b3));
  data->SetToBookmark(&b3);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 3);
}

TEST(MemRecordListBookmarks, ReusedItemIsNotTakenForTheBookmarkedRecord) {
  auto data = OpenList();
  AppendIds(*data, {1, 2, 3, 4, 5});
  TItemBookmark b2;
  data->SetRecNo(2);
  data->GetBookmark(&b2);
  data->DeleteRecord();
  data->SetToEnd();
  // The list is 1, 3, 4, 5 before this insert, and the new record 6 takes over the item that ID 2
  // had. The bookmark's item pointer therefore leads to a live item again, but one with a
  // different record, so comparing pointers cannot be enough.
  Insert(*data, {{"ID", Variant(6)}});
  ASSERT_EQ(data->CurrentItem, b2.Item) << "the freed item is handed out again";
  EXPECT_FALSE(data->BookmarkValid(&b2));
  data->SetToBookmark(&b2);  // by record number, not by the reused item
  // The bookmark was taken at number 2, and after the delete that number belongs to ID 3.
  EXPECT_EQ(data->GetRecNo(), 2);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 3);
}

TEST(MemRecordListBookmarks, BookmarkOfADeletedRecordNeverReadsFreedMemory) {
  auto data = OpenList();
  for (int32_t i = 1; i <= 60; ++i) AppendIds(*data, {i});
  TItemBookmark gone, kept;
  data->SetRecNo(2);
  data->GetBookmark(&gone);
  data->SetRecNo(55);
  data->GetBookmark(&kept);
  // Deleting the first 30 records gives whole blocks back, the bookmarked item's among them.
  data->SetRecNo(1);
  // Deletes at record 1 each time, as the following record becomes current and takes number 1. IDs
  // 31 to 60 are left, so the record of `gone` no longer exists while that of `kept` does.
  for (int i = 0; i < 30; ++i) data->DeleteRecord();
  // And new records may reuse freed items.
  for (int32_t i = 100; i < 110; ++i) Insert(*data, {{"ID", Variant(i)}});
  ExpectConsistent(*data);

  EXPECT_FALSE(data->BookmarkValid(&gone));
  data->SetToBookmark(&gone);  // falls back to its record number
  EXPECT_EQ(data->GetRecNo(), 2);
  EXPECT_NE(data->CurrentItem, gone.Item);
  // Comparing must not follow the item pointer of `gone`, whose memory may have been given back.
  // Only a result other than "equal" is asked for here.
  EXPECT_NE(data->CompareBookmarks(&gone, &kept), 0);
  data->SetToBookmark(&kept);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 55);
}

TEST(MemRecordListBookmarks, CompareValidityAndGenerations) {
  auto data = OpenList();
  AppendIds(*data, {1, 2, 3, 4});
  TItemBookmark b2, b4, none;
  data->SetRecNo(2);
  data->GetBookmark(&b2);
  data->SetRecNo(4);
  data->GetBookmark(&b4);
  data->SetToBegin();
  // A bookmark taken at the start, with no current record, has number -1 and no item, and is never
  // valid.
  data->GetBookmark(&none);
  EXPECT_EQ(none.RecNo, -1);
  EXPECT_EQ(none.Item, nullptr);
  // A null bookmark sorts after a real one, and two null ones are equal. Otherwise the order of
  // the records decides, so number 2 against number 4 gives -1.
  struct Case {
    const TItemBookmark* a;
    const TItemBookmark* b;
    int32_t want;
  } cases[] = {{nullptr, nullptr, 0}, {nullptr, &b2, 1}, {&b2, nullptr, -1},
               {&b2, &b4, -1},        {&b4, &b2, 1},     {&b2, &b2, 0}};
  for (const auto& c : cases) EXPECT_EQ(data->CompareBookmarks(c.a, c.b), c.want);
  EXPECT_TRUE(data->BookmarkValid(&b4));
  EXPECT_FALSE(data->BookmarkValid(&none));

  // A filter that hides the record makes its bookmark invalid.
  data->OnFilterRecord = [&](uint8_t* record) {
    Variant v;
    data->GetFieldAsVariant(*data->FindField("ID"), record, v);
    return v.AsInteger() != 4;
  };
  // Whether an item passes the filter is cached, so FilterUpdated has to follow each change of the
  // event for the result to take effect.
  data->FilterUpdated();
  EXPECT_FALSE(data->BookmarkValid(&b4));
  data->OnFilterRecord = nullptr;
  data->FilterUpdated();

  // After Close and Open the old bookmark goes by its record number only.
  data->Close();
  data->Open();
  AppendIds(*data, {10, 20, 30});
  // The new generation tells the list that the bookmark's item pointer belongs to contents that
  // are gone. Its number 2 still counts and now leads to ID 20.
  EXPECT_NE(b2.Generation, data->DataGeneration);
  data->SetToBookmark(&b2);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 20);
}

// Filtering -------------------------------------------------------------------------------------

TEST(MemRecordListFilter, EventsAndExpressionHideRecords) {
  auto data = OpenList();
  for (int32_t i = 1; i <= 6; ++i) AppendIds(*data, {i});
  int calls = 0;
  data->OnFilterRecord = [&](uint8_t* record) {
    ++calls;
    Variant v;
    data->GetFieldAsVariant(*data->FindField("ID"), record, v);
    return v.AsInteger() % 2 == 1;
  };
  data->FilterUpdated();
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 3, 5}));
  // The first walk may still have called the event, but the second must add no calls. With
  // NoFilterCache set the event is asked again, so the counter has to rise.
  const int afterFirstWalk = calls;
  Ids(*data);
  EXPECT_EQ(calls, afterFirstWalk) << "results are cached per item";
  data->NoFilterCache = true;
  Ids(*data);
  EXPECT_GT(calls, afterFirstWalk);
  data->NoFilterCache = false;

  // The expression and the event must both accept a record: of 3, 4, 5 and 6 the event lets
  // through only the odd ones, which leaves 3 and 5. Without the event the expression alone
  // decides.
  data->SetFilterText("ID > 2");
  data->FilterUpdated();
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{3, 5}));
  data->OnFilterRecord = nullptr;
  data->FilterUpdated();
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{3, 4, 5, 6}));
  data->SetFilterText("");
  data->FilterUpdated();
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(MemRecordListFilter, OnlyItemHiddenKeepsOrderZero) {
  auto data = OpenList();
  AppendIds(*data, {1});
  data->OnFilterRecord = [](uint8_t*) { return false; };
  data->FilterUpdated();
  EXPECT_EQ(data->FirstItem->Order, 0);
  EXPECT_EQ(data->GetRecordCount(), 0);
  EXPECT_TRUE(data->Eof);
  // Renumbering directly, with nothing but a hidden item in the list, must neither give that item
  // a number nor count it.
  data->RenumberItems(data->FirstItem, 0);
  EXPECT_EQ(data->FirstItem->Order, 0);
  EXPECT_EQ(data->GetRecordCount(), 0);
}

TEST(MemRecordListFilter, PostedRecordHiddenByEventAndExpressionIsCountedOutOnce) {
  auto data = OpenList();
  AppendIds(*data, {1, 2, 3});
  data->SetFilterText("ID < 50");
  data->OnFilterRecord = [&](uint8_t* record) {
    Variant v;
    data->GetFieldAsVariant(*data->FindField("ID"), record, v);
    return v.AsInteger() < 50;
  };
  data->FilterUpdated();
  data->SetRecNo(2);
  uint8_t* edit = data->AllocRecBuf();
  data->GetRecord(edit);
  // GetRecord copies the pointers of heap values as they stand. This call gives the buffer heap
  // values of its own, which PostRecord can then hand to the item without both sides claiming the
  // same reference.
  data->CopyComplexFields(edit, edit, false);
  const int32_t id = 99;
  data->PutField(*data->FindField("ID"), edit, &id, 0, false, false);
  data->PostRecord(edit);
  TData::FreeRecBuf(edit);
  // ID 99 fails both the expression and the event. Counting it out once takes the count from 3 to
  // 2; counting it out for each test would give 1.
  EXPECT_EQ(data->GetRecordCount(), 2);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 99) << "the hidden record stays current";
  // Posting the hidden record again replaces that record, not the next one.
  edit = data->AllocRecBuf();
  data->GetRecord(edit);  // moves on: the current record is hidden
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 3);
  // Navigation skips the hidden record, so it is reached through the links of the first item.
  TItemHeader* hidden = data->FirstItem->Next;
  ASSERT_TRUE(data->SetCurrentItem(hidden));
  // Copies the bytes directly, because GetRecord would move on from a hidden record, as it did
  // above. The copy it left in the buffer can simply be overwritten, since it took no references.
  std::memcpy(edit, TMemData::ItemRecord(hidden), static_cast<size_t>(data->RecordSize));
  data->CopyComplexFields(edit, edit, false);
  const int32_t id2 = 98;
  data->PutField(*data->FindField("ID"), edit, &id2, 0, false, false);
  data->PostRecord(edit);
  TData::FreeRecBuf(edit);
  // The record was hidden before and stays hidden, so the count must not drop a second time.
  EXPECT_EQ(data->GetRecordCount(), 2);
  EXPECT_EQ(ItemValue(*data, hidden, "ID").AsInteger(), 98);
  data->FilterUpdated();
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 3}));
}

// Edits an item's ID through PostRecord, standing on the item even when the filter hides it.
void EditItem(TMemData& data, TItemHeader* item, int32_t id) {
  // A failed ASSERT returns from this helper only, and the calling test goes on. On success the
  // item is current, and it stays so after the post even if its new ID hides it.
  ASSERT_TRUE(data.SetCurrentItem(item));
  uint8_t* record = data.AllocRecBuf();
  std::memcpy(record, TMemData::ItemRecord(item), static_cast<size_t>(data.RecordSize));
  data.CopyComplexFields(record, record, false);
  data.PutField(*data.FindField("ID"), record, &id, 0, false, false);
  data.PostRecord(record);
  TData::FreeRecBuf(record);
}

TEST(MemRecordListFilter, UpdatesCountRecordsInAndOutAsTheyShowAndHide) {
  for (const bool cached : {false, true}) {
    for (const bool withEvent : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cached " << cached << ", event " << withEvent);
      auto data = OpenList();
      AppendIds(*data, {1, 2, 3, 4, 5, 6});
      data->CachedUpdates = cached;
      data->SetFilterText("ID < 50");
      if (withEvent) {
        data->OnFilterRecord = [&](uint8_t* record) {
          Variant v;
          data->GetFieldAsVariant(*data->FindField("ID"), record, v);
          return v.AsInteger() != 44;
        };
      }
      data->FilterUpdated();
      // The items are collected through the links while they still hold 1 to 6. The list is
      // unsorted, so edits move nothing, and index i keeps meaning the record that began as ID i +
      // 1, whether hidden or not.
      std::vector<TItemHeader*> items;
      for (TItemHeader* p = data->FirstItem; p != nullptr; p = p->Next) items.push_back(p);
      // 44 passes the expression; the event hides it.
      auto with44 = [&](std::vector<int32_t> ids) {
        if (!withEvent) ids.push_back(44);
        return ids;
      };
      // Each step builds on the one before. When item 1 gets ID 2 back, item 0 still holds 93 and
      // is hidden, so ID 2 becomes record 1 of {2, 3, 4, 5}. Setting item 5 to 44 then gives five
      // records without the event, and still four with it.
      struct Step {
        size_t index;
        int32_t id;
        std::vector<int32_t> want;
      } steps[] = {
          {1, 91, {1, 3, 4, 5, 6}},  // a middle record hides
          {1, 92, {1, 3, 4, 5, 6}},  // hidden stays hidden: not counted out twice
          {0, 93, {3, 4, 5, 6}},     // the first
          {5, 94, {3, 4, 5}},        // the last
          {1, 2, {2, 3, 4, 5}},      // shows again in its place
          {5, 44, with44({2, 3, 4, 5})},
          {0, 1, with44({1, 2, 3, 4, 5})},
          {5, 6, {1, 2, 3, 4, 5, 6}},
      };
      for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "item " << step.index << " to " << step.id);
        TItemHeader* item = items[step.index];
        ASSERT_TRUE(data->SetCurrentItem(item));
        // Read before the edit, because posting can change both the visibility and the number.
        const bool wasVisible = !data->IsItemFiltered(item);
        const int32_t recNoBefore = data->GetRecNo();
        EditItem(*data, item, step.id);
        EXPECT_EQ(data->CurrentItem, item);
        EXPECT_EQ(data->GetRecordCount(), static_cast<int32_t>(step.want.size()));
        ExpectConsistent(*data);
        if (data->IsItemFiltered(item)) {
          if (wasVisible) {
            // When item 1 changes from 2 to 91, it still reports number 2, although ID 3 has moved
            // up and is record 2 as well.
            EXPECT_EQ(data->GetRecNo(), recNoBefore)
                << "a record hidden by its edit keeps its number";
          }
        } else {
          // A visible record's number is its place in the wanted list, counted from 1.
          const auto at = std::find(step.want.begin(), step.want.end(), step.id);
          EXPECT_EQ(data->GetRecNo(), at - step.want.begin() + 1);
        }
        EXPECT_EQ(Ids(*data), step.want);
      }
      if (cached) {
        // The last steps brought back the IDs 1 to 6, but by then items 0, 1 and 5 hold pending
        // updates. Cancelling puts their old records back and must arrive at the same list.
        data->CancelUpdates();
        EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
      }
    }
  }
}

// Putting back an edited record's old values (RevertRecord, CancelUpdates) or deleting it counts
// it in or out once, whichever way its visibility turns, and keeps the numbering right.
TEST(MemRecordListFilter, RevertsCountRecordsInAndOutAsTheyShowAndHide) {
  // The item types are a mask with one bit for each status. The first mask shows only updated
  // records, the second the default ones without the updated.
  constexpr TItemTypes kOnlyUpdated = 1u << isUpdated;
  constexpr TItemTypes kNoUpdated = DefaultItemTypes & ~(1u << isUpdated);
  // `start` gives the IDs as appended, `edited` the visible IDs after item `index` gets `id`, and
  // `reverted` those after the old record is back. With only updated records shown, 1, 2, 3 begins
  // with nothing visible; editing 2 to 22 shows just 22, and reverting it hides that again.
  struct Case {
    const char* name;
    std::vector<int32_t> start;  // the filter is "ID < 50"; the event hides 44
    bool event;
    TItemTypes types;
    bool sorted;  // by ID
    size_t index;
    int32_t id;
    std::vector<int32_t> edited, reverted;
  } cases[] = {
      {"values hide, revert shows",
       {1, 2, 3, 4, 5, 6},
       false,
       DefaultItemTypes,
       false,
       1,
       91,
       {1, 3, 4, 5, 6},
       {1, 2, 3, 4, 5, 6}},
      {"values show, revert hides",
       {1, 2, 3, 95, 5, 6},
       false,
       DefaultItemTypes,
       false,
       3,
       4,
       {1, 2, 3, 4, 5, 6},
       {1, 2, 3, 5, 6}},
      {"hidden stays hidden", {1, 95, 3}, false, DefaultItemTypes, false, 1, 92, {1, 3}, {1, 3}},
      {"shown stays shown",
       {1, 2, 3},
       false,
       DefaultItemTypes,
       false,
       2,
       33,
       {1, 2, 33},
       {1, 2, 3}},
      {"event hides, revert shows",
       {1, 2, 3},
       true,
       DefaultItemTypes,
       false,
       0,
       44,
       {2, 3},
       {1, 2, 3}},
      {"event hid it, revert hides",
       {1, 44, 3},
       true,
       DefaultItemTypes,
       false,
       1,
       2,
       {1, 2, 3},
       {1, 3}},
      {"status hides, revert shows", {1, 2, 3}, false, kNoUpdated, false, 2, 33, {1, 2}, {1, 2, 3}},
      {"status shows, revert hides", {1, 2, 3}, false, kOnlyUpdated, false, 1, 22, {22}, {}},
      {"sorted, moves back",
       {1, 2, 3, 4},
       false,
       DefaultItemTypes,
       true,
       0,
       10,
       {2, 3, 4, 10},
       {1, 2, 3, 4}},
      {"sorted, hidden moves back",
       {1, 2, 3, 4},
       false,
       DefaultItemTypes,
       true,
       3,
       90,
       {1, 2, 3},
       {1, 2, 3, 4}},
      {"sorted, shown moves back and hides",
       {1, 2, 95, 4},
       false,
       DefaultItemTypes,
       true,
       3,
       0,
       {0, 1, 2, 4},
       {1, 2, 4}},
  };
  // Three ways back to the old record: reverting just that one, cancelling all updates, or
  // deleting the edited record first and then cancelling.
  enum How { hRevert, hCancel, hDelete };
  for (const auto& c : cases) {
    for (const How how : {hRevert, hCancel, hDelete}) {
      SCOPED_TRACE(testing::Message() << c.name << ", how " << how);
      auto data = OpenList();
      for (int32_t id : c.start) Append(*data, {{"ID", Variant(id)}});
      if (c.sorted) data->SetIndexFieldNames("ID");
      // Switched on after the rows are in, so they count as unmodified and the edit below is the
      // only pending change.
      data->CachedUpdates = true;
      data->SetFilterText("ID < 50");
      if (c.event) {
        data->OnFilterRecord = [&](uint8_t* record) {
          Variant v;
          data->GetFieldAsVariant(*data->FindField("ID"), record, v);
          return v.AsInteger() != 44;
        };
      }
      data->SetFilterItemTypes(c.types);
      data->FilterUpdated();
      TItemHeader* item = data->FirstItem;
      // The index counts items by their links, hidden ones included, and in a sorted list it
      // counts in sort order. {1, 2, 95, 4} is sorted to 1, 2, 4, 95, so index 3 is the record
      // with 95.
      for (size_t i = 0; i < c.index; ++i) item = item->Next;
      const int32_t oldId = ItemValue(*data, item, "ID").AsInteger();

      EditItem(*data, item, c.id);
      EXPECT_EQ(Ids(*data), c.edited);
      // Ids has left the list at Bof, so the item is made current again. It may be hidden at this
      // point, which navigation by record number could not reach.
      ASSERT_TRUE(data->SetCurrentItem(item));
      const bool wasVisible = !data->IsItemFiltered(item);
      const int32_t recNoBefore = data->GetRecNo();
      std::vector<int32_t> want = c.reverted;
      switch (how) {
        case hRevert:
          data->RevertRecord();
          EXPECT_EQ(data->CurrentItem, item);
          EXPECT_EQ(ItemValue(*data, item, "ID").AsInteger(), oldId);
          EXPECT_EQ(data->GetRecordCount(), static_cast<int32_t>(want.size()));
          ExpectConsistent(*data);
          if (!data->IsItemFiltered(item)) {
            const auto at = std::find(want.begin(), want.end(), oldId);
            EXPECT_EQ(data->GetRecNo(), at - want.begin() + 1);
          } else if (wasVisible && !c.sorted) {
            // (one that sorting moved away has no number where it now stands)
            EXPECT_EQ(data->GetRecNo(), recNoBefore) << "a record hidden by its revert keeps "
                                                        "its number";
          }
          break;
        case hCancel:
          data->CancelUpdates();
          break;
        case hDelete:
          data->DeleteRecord();
          EXPECT_EQ(data->IsItemFiltered(item), true);
          // A cached delete hides the record whichever values it has, so the visible list is the
          // reverted one without the old ID. If the old values were hidden anyway, nothing is
          // erased here.
          want.erase(std::remove(want.begin(), want.end(), oldId), want.end());
          EXPECT_EQ(data->GetRecordCount(), static_cast<int32_t>(want.size()));
          ExpectConsistent(*data);
          EXPECT_EQ(Ids(*data), want);
          // Undoes both the delete and the edit before it, so the list must match the plain
          // revert.
          data->CancelUpdates();
          want = c.reverted;
          break;
      }
      EXPECT_EQ(data->GetRecordCount(), static_cast<int32_t>(want.size()));
      EXPECT_EQ(Ids(*data), want);
      // Whichever way was taken, no cache node may be left behind for the undone change.
      EXPECT_EQ(data->CacheFirst, nullptr);
    }
  }
}

// A current record its edit hid was counted out then: deleting it counts nothing out again.
TEST(MemRecordListFilter, DeletingARecordItsEditHidCountsItOutOnce) {
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(testing::Message() << "cached " << cached);
    auto data = OpenList();
    AppendIds(*data, {1, 2, 3, 4});
    data->CachedUpdates = cached;
    data->SetFilterText("ID < 50");
    data->FilterUpdated();
    // The edit hides the second record, which takes the count from 4 to 3. That record stays
    // current, so the DeleteRecord below acts on the hidden one.
    EditItem(*data, data->FirstItem->Next, 92);
    ASSERT_EQ(data->GetRecordCount(), 3);
    data->DeleteRecord();
    EXPECT_EQ(data->GetRecordCount(), 3);
    EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 3, 4}));
    if (cached) {
      data->CancelUpdates();
      EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3, 4}));
    }
  }
}

// Sorting ---------------------------------------------------------------------------------------

std::unique_ptr<TTestList> SortList() {
  // Two of the names need care in a sort specification: "Order Date" contains a space, and a bare
  // "Date" is refused, so both are written in brackets.
  auto data = OpenList({{"ID", dkInteger},
                        {"Name", dkVarChar, 20},
                        {"Age", dkInteger},
                        {"Order Date", dkDateTime},
                        {"Date", dkInteger},
                        {"T", dkExtVarChar, 20}});
  // The rows hold a null name, a null age, equal names and ages, and "Apple" beside "apple", so
  // that ties, nulls and letter case each affect the order.
  struct Row {
    int32_t id;
    const char* name;  // nullptr: null
    std::optional<int32_t> age;
  } rows[] = {{1, "banana", 30},           {2, "Apple", 20}, {3, nullptr, 40}, {4, "apple", 30},
              {5, "Cherry", std::nullopt}, {6, "banana", 10}};
  for (const auto& r : rows) {
    // Date falls as the ID rises, from 9 for ID 1 down to 4 for ID 6, so sorting by Date must turn
    // the IDs round.
    Values values{{"ID", Variant(r.id)},
                  {"Date", Variant(10 - r.id)},
                  {"Order Date", Variant::FromDate(40000.0 + (r.id * 7) % 5)}};
    if (r.name) values.push_back({"Name", Variant(r.name)});
    if (r.name) values.push_back({"T", Variant(r.name)});
    if (r.age) values.push_back({"Age", Variant(*r.age)});
    Append(*data, values);
  }
  return data;
}

TEST(MemRecordListSort, IndexFieldNamesGrammar) {
  auto data = SortList();
  // Columns are separated by commas or semicolons and empty parts are skipped; names may stand in
  // brackets or quotes, and options come in any order and letter case. `columns` also applies to a
  // refused text: those read before the error stay, so "Name foo" leaves 1 while "Date" leaves 0.
  struct Case {
    const char* spec;
    const char* error;  // nullptr: accepted
    int columns;
  } cases[] = {
      {"Name; Age DESC", nullptr, 2},
      {"Name,Age DESC CIS", nullptr, 2},
      {"Age DESC, Name BIN;", nullptr, 2},
      {"  ;Name;;  ", nullptr, 1},
      {"[Order Date] DESC", nullptr, 1},
      {"'Name' cis desc", nullptr, 1},
      {"\"Age\"", nullptr, 1},
      {"[Date]", nullptr, 1},
      {"   ", nullptr, 0},
      {"Name DESC ASC", "Invalid IndexFieldNames format!", 1},
      {"Name CIS BIN", "Invalid IndexFieldNames format!", 1},
      {"Name foo", "Invalid IndexFieldNames format!", 1},
      {"Date", "Invalid IndexFieldNames format!", 0},
      {"Age; = Name", "Invalid IndexFieldNames format!", 1},
      {"Nmae", "Field Nmae not found", 0},
      {"Age, [No Such]", "Field No Such not found", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    if (c.error == nullptr) {
      data->SetIndexFieldNames(c.spec);
    } else {
      try {
        data->SetIndexFieldNames(c.spec);
        ADD_FAILURE() << "accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message, c.error);
      }
    }
    EXPECT_EQ(data->SortColumns->Count(), c.columns);
  }
  data->SetIndexFieldNames("Name,Age DESC CIS");
  // This reference is used again after the next SetIndexFieldNames, so the list must keep the same
  // SortColumns object and only change what it holds.
  const TSortColumns& columns = *data->SortColumns;
  EXPECT_EQ(columns[0]->FieldDesc, data->FindField("Name"));
  EXPECT_FALSE(columns[0]->Descending);
  EXPECT_EQ(columns[0]->SortKind, skCaseSensitive);
  EXPECT_TRUE(columns[1]->Descending);
  EXPECT_EQ(columns[1]->SortKind, skCaseInsensitive);
  data->SetIndexFieldNames("[Order Date] DESC");
  EXPECT_EQ(columns[0]->FieldDesc, data->FindField("Order Date"));
}

TEST(MemRecordListSort, OrdersByKindDirectionAndNulls) {
  // For "Age" the keys run null (5), 10 (6), 20 (2), 30 (1 and 4) and 40 (3). IDs 1 and 4 are
  // equal there and stay in list order unless a second column decides between them.
  struct Case {
    const char* spec;
    std::vector<int32_t> ids;
  } cases[] = {
      // Nulls first ascending, last descending.
      // Equal keys keep their order in the list.
      {"Age", {5, 6, 2, 1, 4, 3}},
      {"Name CIS", {3, 2, 4, 1, 6, 5}},
      {"Age; ID", {5, 6, 2, 1, 4, 3}},
      {"Age DESC; ID", {3, 1, 4, 2, 6, 5}},
      {"Age; ID DESC", {5, 6, 2, 4, 1, 3}},
      // Locale order: lower case before upper case of the same letter.
      {"Name; ID", {3, 4, 2, 1, 6, 5}},
      {"Name DESC, ID", {5, 1, 6, 2, 4, 3}},
      // Byte order: upper case letters before lower case.
      {"Name BIN", {3, 2, 5, 4, 1, 6}},
      {"T BIN; Age", {3, 2, 5, 4, 6, 1}},
      {"Name CIS; Age DESC; ID", {3, 4, 2, 1, 6, 5}},
      {"Name CIS DESC; Age", {5, 6, 1, 2, 4, 3}},
      {"[Date]", {6, 5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    // A fresh list for each case, so that equal keys fall back on the order 1 to 6 and not on
    // whatever the case before left.
    auto data = SortList();
    data->SetIndexFieldNames(c.spec);
    EXPECT_EQ(Ids(*data), c.ids);
  }
}

TEST(MemRecordListSort, LargeListsSortLikeAStableReference) {
  auto data = OpenList({{"ID", dkInteger}, {"K", dkInteger}});
  std::vector<std::pair<int32_t, int32_t>> rows;
  // A fixed seed gives the same rows in every run, and the unsigned arithmetic wraps around
  // without undefined behaviour. 3000 rows share at most 500 keys, so many of them tie on K and
  // are ordered by ID.
  uint32_t seed = 12345;
  for (int32_t i = 1; i <= 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int32_t k = static_cast<int32_t>((seed >> 8) % 500);
    rows.push_back({k, i});
    Append(*data, {{"ID", Variant(i)}, {"K", Variant(k)}});
  }
  data->SetIndexFieldNames("K; ID DESC");
  // The IDs are all different, so K with ID descending leaves no two rows equal. A plain std::sort
  // therefore has just one possible result to compare with.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  std::vector<int32_t> want;
  for (const auto& r : rows) want.push_back(r.second);
  EXPECT_EQ(Ids(*data), want);

  // Sorted and reverse-sorted input, and all keys equal.
  data->SetIndexFieldNames("ID");
  std::vector<int32_t> ascending = Ids(*data);
  EXPECT_TRUE(std::is_sorted(ascending.begin(), ascending.end()));
  // The list is already in ascending order at this point, so the sort has to turn its input round
  // completely.
  data->SetIndexFieldNames("ID DESC");
  std::vector<int32_t> descending = Ids(*data);
  EXPECT_TRUE(std::is_sorted(descending.rbegin(), descending.rend()));
  EXPECT_EQ(descending.size(), 3000u);
}

TEST(MemRecordListSort, ClearingRestoresInsertionOrderAndLaterInsertsFollow) {
  auto data = SortList();
  data->SetIndexFieldNames("Age DESC");
  // Age 25 belongs between 30 and 20, so the sorted list takes the new record after ID 4. It was
  // added last all the same, and once the sort is cleared it stands at the end.
  Append(*data, {{"ID", Variant(7)}, {"Age", Variant(25)}});
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{3, 1, 4, 7, 2, 6, 5}));
  data->SetIndexFieldNames(" ");
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(data->KeepOrigOrder);
}

TEST(MemRecordListSort, EditsKeepTheSortOrder) {
  auto data = OpenList({{"ID", dkInteger}, {"K", dkInteger}, {"X", dkInteger}});
  data->SetIndexFieldNames("K");
  // Inserting into an empty sorted list puts the item first.
  Append(*data, {{"ID", Variant(1)}, {"K", Variant(50)}});
  // The keys are 20, 30, 40 and 50. ID 5 has the same key as ID 1, which is already in the list,
  // and goes behind it.
  for (int32_t i = 2; i <= 5; ++i) Append(*data, {{"ID", Variant(i)}, {"K", Variant(i * 10)}});
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{2, 3, 4, 1, 5}));
  // Inserted before the first record, a record with a higher key moves forward past lower ones.
  data->SetRecNo(1);
  // Key 45 has to pass 20, 30 and 40, so the record ends up as number 4 and stays current there.
  Insert(*data, {{"ID", Variant(6)}, {"K", Variant(45)}});
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 6);
  EXPECT_EQ(data->GetRecNo(), 4);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{2, 3, 4, 6, 1, 5}));

  // The three fields are plain integers held in the record, so this edit needs no
  // CopyComplexFields before posting.
  auto edit = [&](int32_t id, const char* field, int32_t value) {
    GoToId(*data, id);
    uint8_t* record = data->AllocRecBuf();
    data->GetRecord(record);
    data->PutField(*data->FindField(field), record, &value, 0, false, false);
    data->PostRecord(record);
    TData::FreeRecBuf(record);
  };
  // Only a non-sort field: nothing moves or renumbers.
  std::vector<int32_t> orders;
  for (TItemHeader* p = data->FirstItem; p; p = p->Next) orders.push_back(p->Order);
  // The offset is compared along with the Order values, since a record's number depends on both
  // and a renumbering might change only one of them.
  const int32_t offset = data->RecNoOffset;
  edit(4, "X", 7);
  std::vector<int32_t> after;
  for (TItemHeader* p = data->FirstItem; p; p = p->Next) after.push_back(p->Order);
  EXPECT_EQ(after, orders);
  EXPECT_EQ(data->RecNoOffset, offset);
  // A sort field: the record moves to its place and stays current.
  edit(2, "K", 60);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 2);
  // With key 60 the record moves from the front to behind both records with key 50, which makes it
  // the last of six.
  EXPECT_EQ(data->GetRecNo(), 6);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{3, 4, 6, 1, 5, 2}));
}

TEST(MemRecordListSort, CalculatedFieldsAreComputedIntoScratchBuffers) {
  auto data = OpenList({{"ID", dkInteger}, {"NEG", dkInteger, 0, fkCalculated}});
  ASSERT_GT(data->CalcRecordSize, 0);
  const TFieldDesc& id = *data->FindField("ID");
  const TFieldDesc& neg = *data->FindField("NEG");
  int calcCalls = 0;
  data->OnCalcFields = [&](uint8_t* dest, uint8_t* source) {
    ++calcCalls;
    // The whole stored record is copied first, because the sort also reads ID from the calculated
    // buffer. Only then is NEG filled in.
    std::memcpy(dest, source, static_cast<size_t>(data->RecordSize));
    Variant v;
    data->GetFieldAsVariant(id, source, v);
    const int32_t value = -v.AsInteger();
    data->PutField(neg, dest, &value, 0, false, false);
  };
  AppendIds(*data, {3, 1, 4, 1, 5, 9, 2, 6});
  data->SetIndexFieldNames("NEG; ID");
  // NEG is the negative ID, so ascending NEG means descending ID: -9 comes first. The two records
  // with ID 1 tie on both columns.
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{9, 6, 5, 4, 3, 2, 1, 1}));
  EXPECT_GT(calcCalls, 0);

  // The filter events read the calculated fields as well.
  data->OnFilterRecord = [&](uint8_t* record) {
    Variant v;
    data->GetFieldAsVariant(neg, record, v);
    return v.AsInteger() < -3;
  };
  data->FilterUpdated();
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{9, 6, 5, 4}));
}

// Cached updates --------------------------------------------------------------------------------

std::unique_ptr<TTestList> CachedList(std::initializer_list<int32_t> ids) {
  auto data = OpenList();
  for (int32_t id : ids)
    Append(*data, {{"ID", Variant(id)}, {"TXT", Variant("t" + std::to_string(id))}});
  // Set only after the rows are in, so that they are unmodified and just the changes made by the
  // test become pending. The TXT values t1, t2 and so on let a test recognise old contents.
  data->CachedUpdates = true;
  return data;
}

// Edits the current record's ID (and optionally TXT) through PostRecord.
void EditCurrent(TMemData& data, int32_t id, const char* txt = nullptr) {
  // Needs a visible current record, as GetRecord moves on from a hidden one; EditItem serves for
  // those. The heap values are copied before TXT is replaced, so that the replacement gives up the
  // buffer's own value and not the item's.
  uint8_t* record = data.AllocRecBuf();
  data.GetRecord(record);
  data.CopyComplexFields(record, record, false);
  data.PutField(*data.FindField("ID"), record, &id, 0, false, false);
  if (txt) data.PutFieldAsVariant(*data.FindField("TXT"), record, Variant(txt));
  data.PostRecord(record);
  TData::FreeRecBuf(record);
}

// Follows the links and not the navigation, so records hidden by a cached delete are listed with
// their status too.
std::vector<std::pair<int32_t, int>> Statuses(TMemData& data) {
  std::vector<std::pair<int32_t, int>> out;
  for (TItemHeader* p = data.FirstItem; p; p = p->Next)
    out.push_back({ItemValue(data, p, "ID").AsInteger(), p->Status});
  return out;
}

TEST(MemRecordListCachedUpdates, EditsStayPendingAndRevert) {
  auto data = CachedList({1, 2, 3, 4});
  data->SetRecNo(2);
  EditCurrent(*data, 20, "changed");
  EditCurrent(*data, 21, "changed again");  // the first rollback copy is kept
  data->SetRecNo(3);
  data->DeleteRecord();  // stays, hidden
  Append(*data, {{"ID", Variant(5)}});
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 21, 4, 5}));
  EXPECT_EQ(
      Statuses(*data),
      (std::vector<std::pair<int32_t, int>>{
          {1, isUnmodified}, {21, isUpdated}, {3, isDeleted}, {4, isUnmodified}, {5, isAppended}}));
  EXPECT_TRUE(data->GetUpdatesPending());
  EXPECT_TRUE(data->GetModifiedPending());

  uint8_t* old = data->AllocRecBuf();
  GoToId(*data, 21);
  // The old record must be the one from before the first edit, with "t2". If the second edit had
  // replaced the rollback copy, it would read "changed" here.
  data->GetOldRecord(old);
  Variant v;
  data->GetFieldAsVariant(*data->FindField("TXT"), old, v);
  EXPECT_EQ(v.AsString(), "t2");
  TData::FreeRecBuf(old);
  data->RevertRecord();
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 2);
  EXPECT_EQ(CurrentValue(*data, "TXT").AsString(), "t2");
  EXPECT_EQ(data->GetUpdateStatus(), isUnmodified);

  // Deleting an unapplied insert removes it and its node.
  GoToId(*data, 5);
  data->DeleteRecord();
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 4}));
  // With 5 gone the last item is 4, which was never changed, so no cache node may belong to it.
  EXPECT_EQ(data->FindCacheItem(data->LastItem), nullptr);

  // Showing deleted records.
  data->SetFilterItemTypes(AllItemTypes);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3, 4}));
  data->SetFilterItemTypes(DefaultItemTypes);

  // Reverting the deleted record shows it again; reverting an insert removes it.
  data->SetFilterItemTypes(AllItemTypes);
  GoToId(*data, 3);
  // The default types hide the deleted record again while it is current, so the revert below works
  // on a hidden record and has to bring it back into the count.
  data->SetFilterItemTypes(DefaultItemTypes);
  data->RevertRecord();
  Append(*data, {{"ID", Variant(6)}});
  // The appended record is current, so this reverts the insert of 6. With the earlier reverts
  // undone as well, no cache node should remain.
  data->RevertRecord();
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(data->CacheFirst, nullptr);
  EXPECT_FALSE(data->GetUpdatesPending());
}

TEST(MemRecordListCachedUpdates, UpdateHiddenByItsNewStatusIsCountedOut) {
  auto data = CachedList({1, 2, 3, 4});
  data->SetFilterItemTypes(DefaultItemTypes & ~(1u << isUpdated));
  data->SetRecNo(2);
  // ID 20 would pass any test of values here. It is the change of status to isUpdated that hides
  // the record, so posting has to check the status after setting it.
  EditCurrent(*data, 20);
  EXPECT_EQ(data->GetRecordCount(), 3);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 3, 4}));
  data->SetFilterItemTypes(DefaultItemTypes);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 20, 3, 4}));
}

// Reverted inserts and deletes renumber the records around them at once, hidden ones included.
TEST(MemRecordListCachedUpdates, RevertedInsertsAndDeletesKeepCountAndNumbers) {
  auto data = CachedList({1, 2, 3, 4});
  data->SetFilterText("ID < 50");
  data->FilterUpdated();
  // Inserting 7 at record 2 gives 1, 7, 2, 3, 4. Reverting it removes the item and makes the
  // record behind it, ID 2, current as number 2. Reverting a delete keeps the same item, which
  // takes its old number back.
  struct Step {
    int32_t insertId;  // 0: delete the record at recNo instead
    int32_t recNo;
    std::vector<int32_t> changed;
    int32_t revertedRecNo;  // the current record number after the revert
  } steps[] = {
      {95, 2, {1, 2, 3, 4}, 2},  // a hidden insert: nothing to count out
      {7, 2, {1, 7, 2, 3, 4}, 2},
      {0, 3, {1, 2, 4}, 3},
      {0, 1, {2, 3, 4}, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << "insert " << step.insertId << " at " << step.recNo);
    data->SetRecNo(step.recNo);
    // Remembered before the delete, because the list moves on from a deleted record. After an
    // insert the new record's item is taken instead.
    TItemHeader* item = data->CurrentItem;
    if (step.insertId != 0) {
      Insert(*data, {{"ID", Variant(step.insertId)}});
      item = data->CurrentItem;
    } else {
      data->DeleteRecord();
    }
    EXPECT_EQ(Ids(*data), step.changed);
    ASSERT_TRUE(data->SetCurrentItem(item));
    data->RevertRecord();
    EXPECT_EQ(data->GetRecordCount(), 4);
    ExpectConsistent(*data);
    EXPECT_EQ(data->GetRecNo(), step.revertedRecNo);
    EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(data->CacheFirst, nullptr);
  }
}

TEST(MemRecordListCachedUpdates, ApplyCommitAndRestore) {
  auto data = CachedList({1, 2, 3});
  data->SetRecNo(1);
  EditCurrent(*data, 10);
  data->SetRecNo(2);
  data->DeleteRecord();
  Append(*data, {{"ID", Variant(4)}});
  std::vector<std::pair<TUpdateRecKind, bool>> seen;
  data->OnApplyRecord = [&](TUpdateRecKind kind, TUpdateRecAction& action, bool last) {
    seen.push_back({kind, last});
    action = urApplied;
  };

  // Only inserts requested: the rest stay urFail.
  data->ApplyUpdates(1u << ukInsert);
  EXPECT_EQ(seen, (std::vector<std::pair<TUpdateRecKind, bool>>{{ukInsert, true}}));
  // The links are followed because the middle item, ID 2, is deleted and hidden from navigation.
  TItemHeader* i10 = data->FirstItem;
  TItemHeader* i2 = i10->Next;
  TItemHeader* i4 = data->LastItem;
  EXPECT_EQ(i10->UpdateResult, urFail);
  EXPECT_EQ(i2->UpdateResult, urFail);
  EXPECT_EQ(i4->UpdateResult, urApplied);
  EXPECT_TRUE(data->GetUpdatesPending());

  // Apply everything, then the transaction fails: RestoreUpdates makes it pending again, and a
  // revert still brings back the values from before the first change.
  seen.clear();
  data->ApplyUpdates(7);
  // Only the update and the delete are offered this time, as the insert was applied by the call
  // before and is not sent again.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_FALSE(data->GetUpdatesPending());
  data->RestoreUpdates();
  EXPECT_TRUE(data->GetUpdatesPending());
  data->SetRecNo(1);
  // Takes the update out of the pending changes, which leaves just the delete and the insert for
  // the commit.
  data->RevertRecord();
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 1);

  // Commit: applied nodes go, an applied delete leaves the list, the unapplied revert is gone.
  data->OnApplyRecord = [&](TUpdateRecKind kind, TUpdateRecAction& action, bool) {
    action = kind == ukDelete ? urApplied : urFail;
  };
  // CommitUpdates offers the two pending changes to the event itself. The delete is applied, so
  // item 2 leaves the list; the insert fails and keeps the only cache node, which is why first and
  // last are the same.
  data->CommitUpdates();
  EXPECT_EQ(Statuses(*data), (std::vector<std::pair<int32_t, int>>{
                                 {1, isUnmodified}, {3, isUnmodified}, {4, isAppended}}));
  EXPECT_NE(data->CacheFirst, nullptr);
  EXPECT_EQ(data->CacheFirst, data->CacheLast);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 3, 4}));
}

TEST(MemRecordListCachedUpdates, SuspendedRunsAndRetry) {
  // A suspended record waits for the next definite answer and shares it. In the second case the
  // fourth answer is a retry, so all four records are asked again, making 8 calls. In the third,
  // record 2 is retried and skipped, and the abort for record 4 also covers the suspended record
  // 3.
  struct Case {
    std::vector<TUpdateRecAction> answers;  // in call order
    std::vector<TUpdateRecAction> results;  // UpdateResult of the four items
    int calls;
  } cases[] = {
      {{urSuspended, urSuspended, urSuspended, urApplied},
       {urApplied, urApplied, urApplied, urApplied},
       4},
      {{urSuspended, urSuspended, urSuspended, urRetry, urApplied, urApplied, urApplied, urApplied},
       {urApplied, urApplied, urApplied, urApplied},
       8},
      {{urApplied, urRetry, urSkip, urSuspended, urAbort},
       {urApplied, urSkip, urAbort, urAbort},
       5},
  };
  for (const auto& c : cases) {
    auto data = CachedList({1, 2, 3, 4});
    for (int32_t id = 1; id <= 4; ++id) {
      data->SetRecNo(id);
      EditCurrent(*data, id * 10);
    }
    size_t call = 0;
    data->OnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) {
      // A call beyond the listed answers gets urFail, so a walk that asks too often shows up in
      // both the call count and the results.
      action = call < c.answers.size() ? c.answers[call] : urFail;
      ++call;
    };
    bool ended = false;
    data->OnApplyRecordsEnd = [&] { ended = true; };
    data->SetRecNo(2);
    TItemHeader* current = data->CurrentItem;
    data->ApplyUpdates(7);
    EXPECT_EQ(static_cast<int>(call), c.calls);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(data->UpdatesApplying);
    // ApplyUpdates makes each record current while its event runs, so it has to return to the
    // record it started from.
    EXPECT_EQ(data->CurrentItem, current);
    std::vector<TUpdateRecAction> results;
    for (TItemHeader* p = data->FirstItem; p; p = p->Next)
      results.push_back(static_cast<TUpdateRecAction>(p->UpdateResult));
    EXPECT_EQ(results, c.results);
  }
}

TEST(MemRecordListCachedUpdates, ApplyFailureAndEventThatReverts) {
  auto data = CachedList({1, 2, 3});
  for (int32_t id = 1; id <= 3; ++id) {
    data->SetRecNo(id);
    EditCurrent(*data, id * 10);
  }
  data->OnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) {
    // The event finds its record through CurrentItem, and the IDs it sees are the edited ones, 10,
    // 20 and 30.
    if (ItemValue(*data, data->CurrentItem, "ID").AsInteger() == 20)
      throw Exception("apply failed");
    action = urApplied;
  };
  EXPECT_THROW(data->ApplyUpdates(7), Exception);
  EXPECT_FALSE(data->UpdatesApplying);
  // After a failure the list stays on the record that caused it, and does not go back to where it
  // started. The result of the record before it is kept, and the failing one has none.
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 20);
  EXPECT_EQ(data->CurrentItem->UpdateResult, urNone);
  EXPECT_EQ(data->FirstItem->UpdateResult, urApplied);

  // An event that reverts its record: nothing is recorded for it, the walk goes on.
  data->OnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) {
    if (ItemValue(*data, data->CurrentItem, "ID").AsInteger() == 20) {
      // The revert takes away the pending change the walk is busy with, so the walk must neither
      // use it afterwards nor store a result in it.
      data->RevertRecord();
      return;
    }
    action = urApplied;
  };
  data->ApplyUpdates(7);
  EXPECT_EQ(Statuses(*data), (std::vector<std::pair<int32_t, int>>{
                                 {10, isUpdated}, {2, isUnmodified}, {30, isUpdated}}));
  // The two remaining records still have the status isUpdated, but they count as applied and so
  // are no longer pending. The commit then clears their cache nodes.
  EXPECT_FALSE(data->GetUpdatesPending());
  data->CommitUpdates();
  EXPECT_EQ(data->CacheFirst, nullptr);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{10, 2, 30}));
}

TEST(MemRecordListCachedUpdates, CancelOnASortedListRestoresPositionsAndCount) {
  auto data = CachedList({1, 2, 3, 4, 5});
  data->SetIndexFieldNames("ID");
  data->SetRecNo(1);
  EditCurrent(*data, 9);  // moves last
  data->SetRecNo(1);
  data->DeleteRecord();  // 2 hidden
  // Editing 1 to 9 moved it to the end and made 2 the first record, which was then deleted. The
  // new 0 sorts to the front, so the cancel has to undo a move, a delete and an insert together.
  Append(*data, {{"ID", Variant(0)}});
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{0, 3, 4, 5, 9}));
  bool before = false;
  data->OnBeforeCancelUpdates = [&] { before = true; };
  data->CancelUpdates();
  EXPECT_TRUE(before);
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(data->CacheFirst, nullptr);
  EXPECT_EQ(data->CacheLast, nullptr);
}

TEST(MemRecordListCachedUpdates, LocalUpdateChangesMemoryOnly) {
  auto data = CachedList({1, 2, 3});
  // LocalUpdate takes precedence over CachedUpdates, which CachedList has switched on: the edit,
  // the delete and the insert take effect at once, leave no cache node and set no status.
  data->LocalUpdate = true;
  data->SetRecNo(2);
  EditCurrent(*data, 20);
  data->DeleteRecord();
  Append(*data, {{"ID", Variant(4)}});
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(data->CacheFirst, nullptr);
  for (TItemHeader* p = data->FirstItem; p; p = p->Next) EXPECT_EQ(p->Status, isUnmodified);
}

// References of shared values -------------------------------------------------------------------

// Counts the references of the blob and the heap buffer a field pair holds in an item.
struct Refs {
  TBlob* Blob;
  int32_t BlobRefs;
  void* Text;
  int32_t TextRefs;
};

Refs ItemRefs(TMemData& data, TItemHeader* item) {
  // Reads the pointers held in the record at each field's DataOffset and takes no references, so
  // the counts are not disturbed and the pointers last only as long as their holders. MEMO must
  // hold a blob object or nothing, and not a heap value cell. An empty field gives a null pointer
  // and a count of 0.
  uint8_t* record = TMemData::ItemRecord(item);
  const TFieldDesc& memo = *data.FindField("MEMO");
  const TFieldDesc& txt = *data.FindField("TXT");
  Refs r{};
  std::memcpy(&r.Blob, record + memo.DataOffset, sizeof r.Blob);
  std::memcpy(&r.Text, record + txt.DataOffset, sizeof r.Text);
  r.BlobRefs = r.Blob ? r.Blob->RefCount() : 0;
  r.TextRefs = r.Text ? TStringHeap::BufRefCount(r.Text) : 0;
  return r;
}

// Starts an edit as an editor does: a copy of the current record whose heap values are its own
// and whose blob is the item's (edited in place with a rollback copy).
uint8_t* BeginEdit(TMemData& data) {
  // The caller ends the edit with PostRecord or CancelRecord and frees the buffer with FreeRecBuf
  // in either case.
  uint8_t* record = data.AllocRecBuf();
  data.GetRecord(record);
  data.CopyComplexFields(record, record, false);
  return record;
}

TEST(MemRecordListReferences, CopyPostAndCancelKeepCountsExact) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "direct");
    auto data = OpenList();
    Append(*data,
           {{"ID", Variant(1)}, {"TXT", Variant("old text")}, {"MEMO", Variant("old memo")}});
    data->CachedUpdates = cached;
    data->SetRecNo(1);
    TItemHeader* item = data->CurrentItem;
    Refs start = ItemRefs(*data, item);
    EXPECT_EQ(start.BlobRefs, 1);
    EXPECT_EQ(start.TextRefs, 1);
    // The probe adds one reference, so from here on a count of 2 on this blob means the item and
    // the probe and nobody else.
    TRefPtr<TBlob> probe = TRefPtr<TBlob>::Retain(start.Blob);  // keeps the blob observable

    // Cancel: the blob's contents come back, the copy's heap value goes, counts are as before.
    uint8_t* edit = BeginEdit(*data);
    data->GetBlob(*data->FindField("MEMO"), edit)->SetAsString("cancelled memo");
    data->PutFieldAsVariant(*data->FindField("TXT"), edit, Variant("cancelled text"));
    data->CancelRecord(edit);
    TData::FreeRecBuf(edit);
    EXPECT_EQ(probe->GetAsString(), "old memo");
    // The item's own text buffer was not touched by the edit, so even its address must be the
    // same.
    EXPECT_EQ(ItemRefs(*data, item).Text, start.Text);
    EXPECT_EQ(ItemRefs(*data, item).TextRefs, 1);
    EXPECT_EQ(probe->RefCount(), 2);

    // Post: the item holds the new values, each once.
    edit = BeginEdit(*data);
    data->GetBlob(*data->FindField("MEMO"), edit)->SetAsString("new memo");
    data->PutFieldAsVariant(*data->FindField("TXT"), edit, Variant("new text"));
    data->PostRecord(edit);
    TData::FreeRecBuf(edit);
    Refs posted = ItemRefs(*data, item);
    // The blob was edited in place, so the item keeps the same object with new contents, while TXT
    // has a new heap buffer.
    EXPECT_EQ(posted.Blob, start.Blob);
    EXPECT_EQ(probe->RefCount(), 2);
    EXPECT_FALSE(probe->CanRollback()) << "posting commits the blob";
    EXPECT_EQ(posted.TextRefs, 1);
    EXPECT_EQ(CurrentValue(*data, "TXT").AsString(), "new text");

    if (!cached) continue;
    // The rollback record keeps the old values in its own blob and the old heap buffer.
    TItemHeader* rollback = item->Rollback;
    ASSERT_NE(rollback, nullptr);
    Refs old = ItemRefs(*data, rollback);
    // The item's blob now holds the new contents, so the old ones must lie in a separate object
    // that only the rollback record refers to.
    EXPECT_NE(old.Blob, start.Blob);
    EXPECT_EQ(old.BlobRefs, 1);
    EXPECT_EQ(old.Blob->GetAsString(), "old memo");
    EXPECT_EQ(old.TextRefs, 1);
    // Revert: the item's blob object takes the old contents, nothing is left over.
    data->RevertRecord();
    Refs reverted = ItemRefs(*data, item);
    EXPECT_EQ(reverted.Blob, start.Blob);
    EXPECT_EQ(probe->RefCount(), 2);
    EXPECT_EQ(probe->GetAsString(), "old memo");
    EXPECT_EQ(reverted.TextRefs, 1);
    EXPECT_EQ(CurrentValue(*data, "TXT").AsString(), "old text");
    EXPECT_EQ(item->Rollback, nullptr);

    // Edit, apply and commit: the rollback record's values are released with it.
    edit = BeginEdit(*data);
    data->GetBlob(*data->FindField("MEMO"), edit)->SetAsString("committed memo");
    data->PostRecord(edit);
    TData::FreeRecBuf(edit);
    TRefPtr<TBlob> oldProbe = TRefPtr<TBlob>::Retain(ItemRefs(*data, item->Rollback).Blob);
    // The references are the rollback record's and this probe's own.
    EXPECT_EQ(oldProbe->RefCount(), 2);
    data->OnApplyRecord = [](TUpdateRecKind, TUpdateRecAction& action, bool) {
      action = urApplied;
    };
    data->ApplyUpdates(7);
    // The rollback record follows the applied values; the apply copy keeps the old blob.
    EXPECT_EQ(ItemRefs(*data, item->Rollback).Blob, start.Blob);
    // The three are the item, the rollback record, which now shares the applied blob, and the
    // probe. The old blob is still held by the apply copy, so its count has not moved.
    EXPECT_EQ(probe->RefCount(), 3);
    EXPECT_EQ(oldProbe->RefCount(), 2);
    data->CommitUpdates();
    // The commit drops the rollback record and the apply copy with it, which leaves the probe as
    // the only holder of the old blob.
    EXPECT_EQ(oldProbe->RefCount(), 1);
    EXPECT_EQ(item->Rollback, nullptr);
    EXPECT_EQ(probe->RefCount(), 2);
    EXPECT_EQ(probe->GetAsString(), "committed memo");
    EXPECT_EQ(ItemRefs(*data, item).TextRefs, 1);
  }
}

TEST(MemRecordListReferences, CloseReleasesEveryValue) {
  auto data = OpenList();
  TRefPtr<TBlob> probe;
  for (int32_t i = 0; i < 40; ++i)
    Append(*data,
           {{"ID", Variant(i)}, {"TXT", Variant(std::string(3000, 'x'))}, {"MEMO", Variant("m")}});
  data->SetRecNo(7);
  probe = TRefPtr<TBlob>::Retain(ItemRefs(*data, data->CurrentItem).Blob);
  data->CachedUpdates = true;
  EditCurrent(*data, 70, "changed");
  // Only ID and TXT were edited, so the item and the rollback record hold the same blob, and the
  // probe makes three.
  EXPECT_EQ(probe->RefCount(), 3) << "an unchanged blob is shared by the rollback record";
  data->Close();
  // The probe outlives the close, so a count of 1 shows that both the item and the rollback record
  // have let go.
  EXPECT_EQ(probe->RefCount(), 1);
  EXPECT_EQ(data->FirstItem, nullptr);
  EXPECT_EQ(data->CacheFirst, nullptr);
  EXPECT_EQ(data->BlockManager->FirstBlock, nullptr);
}

// A filter event that fails on one record, as a callback raising an error does.
void FailFilterOnId(TMemData& data, int32_t badId, bool recordEvent = false) {
  // The event captures the list by reference, which holds up because the list itself stores the
  // event. It hides nothing and throws only for the one ID; a null ID passes.
  TFieldDesc* id = data.FindField("ID");
  auto event = [&data, id, badId](uint8_t* record) {
    Variant v;
    data.GetFieldAsVariant(*id, record, v);
    if (!v.IsNull() && v.AsInteger() == badId) throw Exception("filter failed");
    return true;
  };
  if (recordEvent)
    data.OnFilterRecord = event;
  else
    data.OnPreFilter = event;
}

TEST(MemRecordListReferences, FailedInsertLeavesTheRecordsValuesWithTheCaller) {
  for (bool sorted : {false, true}) {
    SCOPED_TRACE(sorted ? "sorted" : "unsorted");
    auto data = OpenList();
    if (sorted) data->SetIndexFieldNames("ID");
    AppendIds(*data, {1, 2});
    FailFilterOnId(*data, 99);
    data->SetRecNo(1);
    // Append releases the record's values itself when the insert fails.
    EXPECT_THROW(Append(*data, {{"ID", Variant(99)}, {"TXT", Variant("lost?")},
                                {"MEMO", Variant("memo")}}),
                 Exception);
    // The items are counted by their links, so an item left over from the failed insert would show
    // up even if the filter hid it.
    int items = 0;
    for (TItemHeader* p = data->FirstItem; p != nullptr; p = p->Next) ++items;
    EXPECT_EQ(items, 2);
    data->OnPreFilter = nullptr;
    EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2}));
    Append(*data, {{"ID", Variant(3)}, {"TXT", Variant("kept")}});
    data->SetRecNo(3);
    EXPECT_EQ(CurrentValue(*data, "TXT").AsString(), "kept");
    EXPECT_EQ(ItemRefs(*data, data->CurrentItem).TextRefs, 1);
    data->Close();
  }
}

TEST(MemRecordListReferences, FailedPostLeavesTheItemItsOwnValues) {
  // The two low bits of the run number switch caching and the choice of event, which gives the
  // four combinations.
  for (int run = 0; run < 4; ++run) {
    const bool cached = (run & 1) != 0;
    const bool recordEvent = (run & 2) != 0;  // the event PostRecord re-tests after the update
    SCOPED_TRACE(cached ? "cached" : "direct");
    SCOPED_TRACE(recordEvent ? "OnFilterRecord" : "OnPreFilter");
    auto data = OpenList();
    Append(*data, {{"ID", Variant(1)}, {"TXT", Variant("old text")}, {"MEMO", Variant("old")}});
    Append(*data, {{"ID", Variant(2)}});
    data->CachedUpdates = cached;
    FailFilterOnId(*data, 99, recordEvent);
    data->SetRecNo(1);
    TItemHeader* item = data->CurrentItem;
    // The address is kept as well as the text. If the item ended up with the editor's buffer, or
    // with a copy, the contents alone might not show it.
    void* oldText = ItemRefs(*data, item).Text;
    TRefPtr<TBlob> memo = TRefPtr<TBlob>::Retain(ItemRefs(*data, item).Blob);

    uint8_t* edit = BeginEdit(*data);
    const int32_t bad = 99;
    data->PutField(*data->FindField("ID"), edit, &bad, 0, false, false);
    data->PutFieldAsVariant(*data->FindField("TXT"), edit, Variant("new text"));
    data->GetBlob(*data->FindField("MEMO"), edit)->SetAsString("new");
    EXPECT_THROW(data->PostRecord(edit), Exception);
    EXPECT_FALSE(data->Posting);
    // The editor gives up its values as after any failed post; the item must not share them,
    // and the blob edited in place gets its contents back.
    data->CancelRecord(edit);
    TData::FreeRecBuf(edit);
    Refs after = ItemRefs(*data, item);
    EXPECT_EQ(after.Text, oldText);
    EXPECT_EQ(after.TextRefs, 1);
    EXPECT_EQ(memo->GetAsString(), "old");
    // The holders are the item and `memo`. A higher count would mean that the cancelled buffer or
    // a rollback record still kept a reference.
    EXPECT_EQ(memo->RefCount(), 2);
    // Nothing is pending for an update that did not happen.
    EXPECT_EQ(item->Status, isUnmodified);
    EXPECT_EQ(item->Rollback, nullptr);
    EXPECT_EQ(data->CacheFirst, nullptr);
    data->OnPreFilter = nullptr;
    data->OnFilterRecord = nullptr;
    EXPECT_EQ(ItemValue(*data, item, "TXT").AsString(), "old text");
    EXPECT_EQ(Ids(*data), (std::vector<int32_t>{1, 2}));
    // A post that succeeds afterwards keeps the counts exact.
    data->SetRecNo(1);
    edit = BeginEdit(*data);
    data->PutFieldAsVariant(*data->FindField("TXT"), edit, Variant("posted"));
    data->PostRecord(edit);
    TData::FreeRecBuf(edit);
    EXPECT_EQ(ItemRefs(*data, item).TextRefs, 1);
    EXPECT_EQ(ItemValue(*data, item, "TXT").AsString(), "posted");
    data->Close();
    // Closing releases the item's reference, so just the one held by `memo` remains.
    EXPECT_EQ(memo->RefCount(), 1);
  }
}

// Sharing ---------------------------------------------------------------------------------------

TEST(MemRecordListShare, DependentSeesTheParentsRecords) {
  auto parent = OpenList();
  AppendIds(*parent, {1, 2, 3});
  parent->SetIndexFieldNames("ID DESC");
  auto child = CreateData<TTestList>(MixedFields());
  // Sharing opens the dependent without loading rows of its own, and it takes over the parent's
  // sort order. The child is declared after the parent and so is destroyed, and closed, before it.
  child->ShareData(parent.get());
  EXPECT_TRUE(child->Active);
  EXPECT_EQ(child->GetIndexFieldNames(), "ID DESC");
  EXPECT_EQ(Ids(*child), (std::vector<int32_t>{3, 2, 1}));
  Append(*parent, {{"ID", Variant(4)}});
  // The new ID 4 sorts to the front under ID DESC, so the first item has changed, and the
  // dependent must see the new one.
  EXPECT_EQ(child->FirstItem, parent->FirstItem);
  EXPECT_EQ(child->GetRecordCount(), 4);
  // The parent deleting the record the dependent stands on leaves the dependent no dangling item.
  child->SetRecNo(1);
  EXPECT_EQ(CurrentValue(*child, "ID").AsInteger(), 4);
  // The first pass deletes the very record the dependent stands on, and the others empty the list.
  // The dependent must end up with no current item and a count of 0.
  for (int i = 0; i < 4; ++i) {
    parent->SetRecNo(1);
    parent->DeleteRecord();
  }
  EXPECT_EQ(child->CurrentItem, nullptr);
  EXPECT_EQ(child->GetRecordCount(), 0);
  child->Close();
  EXPECT_EQ(child->FirstItem, nullptr);
  EXPECT_TRUE(Ids(*parent).empty());
}

TEST(MemRecordListShare, DependentLetsGoOfAnItemItsParentHandedToAnotherRecord) {
  auto parent = CachedList({1, 2, 3, 4, 5});
  auto onDeleted = CreateData<TTestList>(MixedFields());
  auto onKept = CreateData<TTestList>(MixedFields());
  onDeleted->ShareData(parent.get());
  onKept->ShareData(parent.get());
  GoToId(*onDeleted, 3);
  GoToId(*onKept, 2);
  TItemHeader* item3 = onDeleted->CurrentItem;

  // The cached delete keeps the item; applying and committing it frees the item without a
  // word to the dependents, and the next insert takes the same item for another record.
  GoToId(*parent, 3);
  parent->DeleteRecord();
  // A cached delete only marks the record, so the item still exists and the dependent may stay on
  // it for now.
  EXPECT_EQ(onDeleted->CurrentItem, item3);
  parent->OnApplyRecord = [](TUpdateRecKind, TUpdateRecAction& action, bool) {
    action = urApplied;
  };
  parent->CommitUpdates();
  // Turned off so that the next insert goes in directly and has no pending change of its own.
  parent->CachedUpdates = false;
  Append(*parent, {{"ID", Variant(6)}});
  ASSERT_EQ(parent->LastItem, item3) << "the freed item is handed out again";

  // The item is alive again but holds ID 6, so the dependent must give it up and not show a record
  // it never moved to. The other dependent stands on an item that was not freed and keeps its
  // place.
  EXPECT_EQ(onDeleted->CurrentItem, nullptr);
  EXPECT_EQ(CurrentValue(*onKept, "ID").AsInteger(), 2);
  EXPECT_EQ(Ids(*onDeleted), (std::vector<int32_t>{1, 2, 4, 5, 6}));
}

TEST(MemRecordListShare, CommittingUpdatesLeavesDependentsNothingStale) {
  auto parent = CachedList({1, 2, 3});
  auto child = CreateData<TTestList>(MixedFields());
  child->ShareData(parent.get());
  // The first record is chosen for the delete so that the commit changes the parent's first item,
  // which a dependent holding its own copy of the pointer would miss.
  GoToId(*parent, 1);
  parent->DeleteRecord();
  GoToId(*parent, 2);
  EditCurrent(*parent, 20);
  // The dependent sees the parent's pending changes.
  EXPECT_EQ(child->CacheFirst, parent->CacheFirst);
  EXPECT_TRUE(child->GetUpdatesPending());
  parent->OnApplyRecord = [](TUpdateRecKind, TUpdateRecAction& action, bool) {
    action = urApplied;
  };
  // The commit frees the deleted first item and every cache node.
  parent->CommitUpdates();
  EXPECT_EQ(child->FirstItem, parent->FirstItem);
  EXPECT_EQ(child->CacheFirst, nullptr);
  EXPECT_FALSE(child->GetUpdatesPending());
  EXPECT_EQ(Ids(*child), (std::vector<int32_t>{20, 3}));
}

// Reopening -------------------------------------------------------------------------------------

TEST(MemRecordListReopen, RefetchesFiltersSortsAndRetiresOldBookmarks) {
  auto data = CreateData<TTestList>(MixedFields());
  // Set before Open, since the rows are loaded while the list opens.
  data->SourceRows = {1, 2, 3, 4, 5, 6};
  data->Open();
  data->SetFilterText("ID > 2");
  data->SetIndexFieldNames("ID DESC");
  data->FilterUpdated();
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{6, 5, 4, 3}));
  TItemBookmark first, second, none;
  data->SetRecNo(1);
  data->GetBookmark(&first);
  data->SetRecNo(2);
  data->GetBookmark(&second);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 5);
  data->SetToBegin();
  data->GetBookmark(&none);
  const int32_t oldGeneration = data->DataGeneration;

  // The source now holds other rows: the refetched list is filtered and sorted again.
  data->SourceRows = {10, 3, 7, 1, 12, 2};
  data->Reopen();
  EXPECT_NE(data->DataGeneration, oldGeneration);
  // Of the new rows 1 and 2 fail the filter, and the rest come in descending order, so number 2 is
  // now ID 10.
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{12, 10, 7, 3}));
  EXPECT_EQ(data->GetRecordCount(), 4);

  // Bookmarks of the old contents go by their record numbers only, whatever now lies at the
  // addresses of their items.
  EXPECT_TRUE(data->BookmarkValid(&second));
  data->SetToBookmark(&second);
  EXPECT_EQ(data->GetRecNo(), 2);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 10);
  // The numbers 1 and 2 decide here, as the items of both bookmarks belong to the earlier
  // contents.
  EXPECT_EQ(data->CompareBookmarks(&first, &second), -1);
  TItemBookmark now;
  data->GetBookmark(&now);
  // One bookmark is of the new contents and the other of the old. Both carry number 2, so they
  // compare as equal.
  EXPECT_EQ(data->CompareBookmarks(&now, &second), 0);
  EXPECT_FALSE(data->BookmarkValid(&none));
  data->SetToBookmark(&none);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 10) << "a bookmark of no record moves nothing";

  // Fewer rows: a bookmark past the end is refused and moves nothing.
  data->SourceRows = {1, 4};
  data->Reopen();
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{4}));
  // Only ID 4 passes the filter, so the list has one record. The bookmark with number 1 still
  // fits, while those with number 2 do not.
  EXPECT_TRUE(data->BookmarkValid(&first));
  EXPECT_FALSE(data->BookmarkValid(&second));
  EXPECT_FALSE(data->BookmarkValid(&now));
  data->SetRecNo(1);
  data->SetToBookmark(&second);
  EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 4);
  data->SetToBookmark(&first);
  EXPECT_EQ(data->GetRecNo(), 1);

  // Without filter and sort the rows come back in the source's order.
  data->SetFilterText("");
  data->SetIndexFieldNames("");
  data->SourceRows = {8, 9};
  data->Reopen();
  EXPECT_EQ(Ids(*data), (std::vector<int32_t>{8, 9}));
}

// A memo held as a heap value (as a query fetches it) through edits, posts, cancels and reverts:
// every copy of the record shares one blob object with the item, as for a blob fetched as one.
TEST(MemRecordListReferences, HeapValueMemosThroughEditsAndReverts) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "direct");
    auto data = OpenList();
    Append(*data, {{"ID", Variant(1)}, {"MEMO", Variant("placeholder")}});
    data->CachedUpdates = cached;
    data->SetRecNo(1);
    const TFieldDesc& memo = *data->FindField("MEMO");
    // The address of the memo's slot inside the item's own record, so that the test can put a heap
    // value where the blob pointer was.
    uint8_t* cell = TMemData::ItemRecord(data->CurrentItem) + memo.DataOffset;
    // Releases the blob holding the placeholder first, because overwriting the slot would
    // otherwise lose the last pointer to it. The 12 passed below is the length of "fetched memo".
    data->FreeComplexFields(TMemData::ItemRecord(data->CurrentItem), true);
    ASSERT_TRUE(data->StoreHeapValue(cell, "fetched memo", 12));
    Variant v;
    data->GetFieldAsVariant(memo, TMemData::ItemRecord(data->CurrentItem), v);
    EXPECT_EQ(v.AsString(), "fetched memo");
    // Reading the value leaves the slot as it is; it is taking a copy for an edit that turns it
    // into a blob object.
    EXPECT_TRUE(IsHeapValueCell(cell));

    // Another field edited: the copy the editor takes shares the item's blob object, made from
    // the heap value.
    EditCurrent(*data, 2);
    EXPECT_FALSE(IsHeapValueCell(TMemData::ItemRecord(data->CurrentItem) + memo.DataOffset));
    EXPECT_EQ(CurrentValue(*data, "MEMO").AsString(), "fetched memo");
    if (cached) {
      // The rollback record was made from the same memo, so the revert must bring back its text
      // along with the old ID, although the item no longer holds a heap value.
      data->RevertRecord();
      EXPECT_EQ(CurrentValue(*data, "ID").AsInteger(), 1);
      EXPECT_EQ(CurrentValue(*data, "MEMO").AsString(), "fetched memo");
    }

    // A cancelled edit of the memo leaves the value as it was.
    uint8_t* edit = BeginEdit(*data);
    data->GetBlob(memo, edit)->SetAsString("cancelled");
    data->CancelRecord(edit);
    TData::FreeRecBuf(edit);
    EXPECT_EQ(CurrentValue(*data, "MEMO").AsString(), "fetched memo");

    // The memo edited and posted; a revert gives the fetched value back.
    edit = BeginEdit(*data);
    data->GetBlob(memo, edit)->SetAsString("edited memo");
    data->PostRecord(edit);
    TData::FreeRecBuf(edit);
    EXPECT_EQ(CurrentValue(*data, "MEMO").AsString(), "edited memo");
    if (cached) {
      // The memo was changed in place in the shared blob, so the fetched text has to come from the
      // rollback record.
      data->RevertRecord();
      EXPECT_EQ(CurrentValue(*data, "MEMO").AsString(), "fetched memo");
      EXPECT_FALSE(data->GetUpdatesPending());
    }
    data->Close();
  }
}

}  // namespace
}  // namespace travo
