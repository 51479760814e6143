#include "foundation/MemRecordList.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "foundation/MemCompare.h"
#include "foundation/MemFilter.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace travo {

namespace {

constexpr const char* SInvalidIndexFieldNames = "Invalid IndexFieldNames format!";
constexpr const char* SFieldNotFound = "Field %s not found";
constexpr const char* STooManyRecords = "Too many records: the record count is limited to %s";
constexpr const char* SNoCurrentItem = "No current record";

constexpr int32_t kMaxRecordCount = std::numeric_limits<int32_t>::max();

// The unit-wide generation counter: every InitData of unshared data takes the next value, so a
// bookmark of an older content is told apart. Kept in 32 bits as bookmarks carry it; the
// arithmetic is unsigned so that wrapping is defined (bookmarks also carry the item serial).
std::atomic<uint32_t> GDataGeneration{1};

int32_t NextDataGeneration() {
  return static_cast<int32_t>(GDataGeneration.fetch_add(1, std::memory_order_relaxed) + 1);
}

bool IsDataField(const TFieldDesc& fd) {
  return fd.FieldKind != fkCalculated && !fd.HasParent;
}

// The blob a blob field of a record holds (nullptr when none, or a heap value).
TBlob* RecordBlob(const TFieldDesc& fd, uint8_t* record) {
  if (IsHeapValueCell(record + fd.DataOffset)) return nullptr;
  void* handle;
  std::memcpy(&handle, record + fd.DataOffset, sizeof handle);
  return static_cast<TBlob*>(static_cast<TSharedObject*>(handle));
}

void StoreBlob(const TFieldDesc& fd, uint8_t* record, TBlob* blob) {
  void* handle = blob != nullptr ? blob->GetHandle() : nullptr;
  std::memcpy(record + fd.DataOffset, &handle, sizeof handle);
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool IsSeparator(TLexemCode code, const std::string& lexem) {
  return code == lxSymbol && (lexem == ";" || lexem == ",");
}

// Owns a cache node until it is linked (linked nodes are freed by FreeCacheItem).
using TCacheItemPtr = std::unique_ptr<TCacheItem>;

TCacheItemPtr NewCacheItem(TItemHeader* item) {
  TCacheItemPtr node = std::make_unique<TCacheItem>();
  node->Item = item;
  return node;
}

// A record buffer owned for the length of one operation.
class TTempRecord {
 public:
  explicit TTempRecord(const TData& data) : FRecord(data.AllocRecBuf()) {}
  ~TTempRecord() { TData::FreeRecBuf(FRecord); }
  TTempRecord(const TTempRecord&) = delete;
  TTempRecord& operator=(const TTempRecord&) = delete;
  uint8_t* get() const { return FRecord; }

 private:
  uint8_t* FRecord;
};

}  // namespace

// Creation and lifecycle ----------------------------------------------------------------------

TMemData::~TMemData() {
  // TData's destructor runs its own operations only: free the items here, while ours dispatch.
  try {
    Close();
  } catch (...) {
  }
}

void TMemData::Init() {
  TData::Init();
  InitData();
}

void TMemData::InitData() {
  TData::InitData();
  FirstItem = nullptr;
  LastItem = nullptr;
  CurrentItem = nullptr;
  CacheFirst = nullptr;
  CacheLast = nullptr;
  KeepOrigOrder = false;
  if (!IsShared()) {
    // The block manager's free list is already empty here: FreeData gave every block back, and a
    // new manager has none. Dropping a free list that still holds items would corrupt it.
    DataGeneration = NextDataGeneration();
    FFreedBlocksAtGeneration = BlockManager ? BlockManager->FreedBlockCount() : 0;
  }
}

void TMemData::FreeData() {
  if (IsShared()) {
    InitData();
    return;
  }
  if (BlockManager && (FirstItem != nullptr || CacheFirst != nullptr)) {
    if (HasComplexFields) {
      const bool largeBuffers = StringHeap && StringHeap->HasLargeBuffers();
      bool otherComplex = false;
      for (const auto& fd : *FieldDescs)
        if (fd && IsDataField(*fd) && fd->IsComplex && fd->DataType != dkExtVarChar &&
            fd->DataType != dkExtWVarChar && fd->DataType != dkExtVarBytes)
          otherComplex = true;
      // Without large buffers the heap goes at once; its values then need no release one by one.
      if (!largeBuffers && StringHeap) StringHeap->Clear();
      if (largeBuffers || otherComplex) {
        for (TItemHeader* item = FirstItem; item != nullptr; item = item->Next)
          FreeComplexFields(ItemRecord(item), true);
        for (TCacheItem* node = CacheFirst; node != nullptr; node = node->NextItem)
          if (node->Item->Rollback != nullptr)
            FreeComplexFields(ItemRecord(node->Item->Rollback), true);
      }
    }
    while (CacheFirst != nullptr) {
      TCacheItem* node = CacheFirst;
      CacheFirst = node->NextItem;
      FreeCacheItem(node);
    }
    CacheLast = nullptr;
  }
  if (StringHeap) StringHeap->Clear();
  if (BlockManager) BlockManager->FreeAllBlocks();
  InitData();
}

void TMemData::CreateInternals() {
  TData::CreateInternals();
  SortColumns = std::make_shared<TSortColumns>();
  BlockManager = std::make_shared<TBlockManager>();
}

void TMemData::FreeInternals() {
  if (!IsShared()) {
    SortColumns.reset();
    BlockManager.reset();
  }
  TData::FreeInternals();
}

void TMemData::SyncWithParent() {
  if (auto* parent = dynamic_cast<TMemData*>(Parent)) {
    KeepOrigOrder = parent->KeepOrigOrder;
    FirstItem = parent->FirstItem;
    LastItem = parent->LastItem;
    // The pending changes are the parent's too; its nodes come and go with its edits and commits.
    CacheFirst = parent->CacheFirst;
    CacheLast = parent->CacheLast;
    // Record numbers are Order + RecNoOffset: the items' numbering is the parent's.
    RecNoOffset = parent->RecNoOffset;
    // The parent may have deleted the record this data stood on, and even handed its item out
    // again for another record: the serial taken when the item became current tells.
    if (CurrentItem != nullptr) {
      const bool live = CurrentItem == FCurrentTracked
                            ? BlockManager->IsItemLive(CurrentItem, FCurrentSerial)
                            : IsItemInUse(CurrentItem);
      if (!live) CurrentItem = nullptr;
    }
  }
  TData::SyncWithParent();
}

void TMemData::InternalInitFields() {
  TData::InternalInitFields();
  // Items already cut keep their size; a layout change needs the list emptied first.
  TRAVO_ASSERT(BlockManager->FirstBlock == nullptr || BlockManager->RecordSize == RecordSize);
  BlockManager->RecordSize = RecordSize;
  ParseIndexFieldNames();
}

void TMemData::ClearFields() {
  FreeScratchBuffers();
  // A dependent's sort columns are its parent's.
  if (!IsShared() && SortColumns) SortColumns->Clear();
  TData::ClearFields();
}

void TMemData::Reopen() {
  TData::Reopen();
  if (!GetFilterText().empty()) FilterUpdated();
  if (SortColumns && SortColumns->Count() > 0) SortItems();
}

void TMemData::ShareData(TData* parent) {
  TData::ShareData(parent);
  if (parent == nullptr || Parent != parent) return;
  auto* memParent = dynamic_cast<TMemData*>(parent);
  TRAVO_ASSERT_MSG(memParent != nullptr, "The parent of a record list must be a record list");
  BlockManager = memParent->BlockManager;
  FirstItem = memParent->FirstItem;
  LastItem = memParent->LastItem;
  CacheFirst = memParent->CacheFirst;
  CacheLast = memParent->CacheLast;
  SortColumns = memParent->SortColumns;
  IndexFieldNames = memParent->IndexFieldNames;
  KeepOrigOrder = memParent->KeepOrigOrder;
  CurrentItem = nullptr;
  Active = true;
}

void TMemData::UnshareData() {
  Active = false;
  TData::UnshareData();
  // The parent's items are no longer ours to see.
  FirstItem = nullptr;
  LastItem = nullptr;
  CurrentItem = nullptr;
  CacheFirst = nullptr;
  CacheLast = nullptr;
}

// Items -----------------------------------------------------------------------------------------

void TMemData::InitItem(TItemHeader* item) {
  item->Rollback = nullptr;
  item->Status = isUnmodified;
  item->UpdateResult = urNone;
  item->FilterResult = fsNotChecked;
  item->Order = 0;
  item->OrigOrder = 0;
}

TItemHeader* TMemData::NewItem() {
  TItemHeader* item = BlockManager->AllocItem();
  item->Prior = nullptr;
  item->Next = nullptr;
  try {
    InitItem(item);
  } catch (...) {
    BlockManager->FreeItem(item);
    throw;
  }
  return item;
}

void TMemData::ReleaseItem(TItemHeader* item) {
  if (item == nullptr) return;
  FreeComplexFields(ItemRecord(item), true);
  BlockManager->FreeItem(item);
}

TItemHeader* TMemData::InsertItem() {
  if (GetEof()) return AppendItem();
  if (GetBof()) CurrentItem = FirstItem;
  // No current item in a list that has items: nothing to insert before, so it goes last.
  if (CurrentItem == nullptr && FirstItem != nullptr) return AppendItem();
  TItemHeader* item = NewItem();
  if (CurrentItem != nullptr) {
    item->Next = CurrentItem;
    item->Prior = CurrentItem->Prior;
    if (item->Prior != nullptr) item->Prior->Next = item;
    CurrentItem->Prior = item;
    if (FirstItem == CurrentItem) FirstItem = item;
  } else {
    FirstItem = item;
  }
  if (LastItem == nullptr) LastItem = item;
  return item;
}

TItemHeader* TMemData::AppendItem() {
  if (LastItem != nullptr && LastItem->Order == kMaxRecordCount)
    throw Exception(Format(STooManyRecords, {std::to_string(kMaxRecordCount)}));
  TItemHeader* item = NewItem();
  if (LastItem == nullptr) {
    item->Order = 1;
    FirstItem = item;
  } else {
    item->Order = LastItem->Order + 1;
    item->Prior = LastItem;
    LastItem->Next = item;
  }
  LastItem = item;
  return item;
}

void TMemData::DeleteItem(TItemHeader* item) {
  if (item == nullptr) return;
  // A pending change must not outlive its item: a node would point at freed memory.
  if (item->Status != isUnmodified && CacheFirst != nullptr) RemoveCacheItem(item);
  if (item == FirstItem && item == LastItem) {
    FirstItem = nullptr;
    LastItem = nullptr;
    CurrentItem = nullptr;
    Bof = true;
    Eof = true;
  } else if (item == FirstItem) {
    FirstItem = item->Next;
    FirstItem->Prior = nullptr;
    if (CurrentItem == item) CurrentItem = FirstItem;
  } else if (item == LastItem) {
    LastItem = item->Prior;
    LastItem->Next = nullptr;
    if (CurrentItem == item) CurrentItem = LastItem;
  } else {
    if (CurrentItem == item) CurrentItem = item->Next;
    item->Prior->Next = item->Next;
    item->Next->Prior = item->Prior;
  }
  if (item->Rollback != nullptr) {
    ReleaseItem(item->Rollback);
    item->Rollback = nullptr;
  }
  ReleaseItem(item);
}

bool TMemData::SetCurrentItem(TItemHeader* item) {
  if (item == nullptr || item->Flag != ItemFlagUsed) return false;
  CurrentItem = item;
  TrackCurrentItem();
  Bof = false;
  Eof = false;
  return true;
}

void TMemData::TrackCurrentItem() {
  FCurrentTracked = CurrentItem;
  FCurrentSerial = CurrentItem != nullptr ? CurrentItem->Serial : 0;
}

bool TMemData::IsItemLive(const TItemHeader* item, uint64_t serial) const {
  if (item == nullptr || !BlockManager) return false;
  // While no block was given back in this generation, an item pointer of this generation still
  // points into allocated memory; its Flag and Serial then tell a reused item.
  if (!IsShared() && BlockManager->FreedBlockCount() == FFreedBlocksAtGeneration)
    return item->Flag == ItemFlagUsed && (serial == 0 || item->Serial == serial);
  return BlockManager->IsItemLive(item, serial);
}

bool TMemData::IsItemInUse(const TItemHeader* item) const {
  if (item == nullptr || !BlockManager) return false;
  const auto address = reinterpret_cast<uintptr_t>(item);
  const size_t itemSize = BlockManager->ItemSize();
  for (TBlockHeader* block = BlockManager->FirstBlock; block != nullptr; block = block->Next) {
    const auto first = reinterpret_cast<uintptr_t>(BlockManager->BlockItem(block, 0));
    const uintptr_t end = first + static_cast<uintptr_t>(block->ItemCount) * itemSize;
    if (address < first || address >= end) continue;
    return (address - first) % itemSize == 0 && item->Flag == ItemFlagUsed;
  }
  return false;
}

void TMemData::IncRecordCount() {
  if (RecordCount >= kMaxRecordCount)
    throw Exception(Format(STooManyRecords, {std::to_string(kMaxRecordCount)}));
  ++RecordCount;
}

uint8_t* TMemData::ScratchBuffer(int index) {
  std::vector<uint8_t>& buffer = FScratch[index];
  const size_t size = static_cast<size_t>(std::max(RecordSize, 0)) +
                      static_cast<size_t>(std::max(CalcRecordSize, 0));
  if (buffer.size() != size) buffer.assign(std::max<size_t>(size, 1), 0);
  return buffer.data();
}

void TMemData::FreeScratchBuffers() {
  for (auto& buffer : FScratch) std::vector<uint8_t>().swap(buffer);
}

// Filtering -------------------------------------------------------------------------------------

bool TMemData::IsItemFiltered(TItemHeader* item) {
  if (item == nullptr) return true;
  if (item->FilterResult != fsNotChecked && !NoFilterCache) return item->FilterResult == fsOmitted;
  if (CachedUpdates && (FilterItemTypes & (1u << item->Status)) == 0) return true;

  const bool hasExpression = Filter && Filter->HasTree();
  bool pass = true;
  if (OnFilterRecord || OnPreFilter || hasExpression || OnPostFilter) {
    FilterRecord = ItemRecord(item);
    if (CalcRecordSize > 0) {
      bool usesCalc = OnFilterRecord || OnPreFilter;
      if (!usesCalc && hasExpression) {
        auto* condition = dynamic_cast<TCondition*>(Filter.get());
        usesCalc =
            condition != nullptr && condition->Root != nullptr && condition->Root->UsesCalcFields;
      }
      if (usesCalc) {
        uint8_t* buffer = ScratchBuffer(0);
        if (OnCalcFields) {
          OnCalcFields(buffer, FilterRecord);
        } else {
          MaterializeHeapValues(FilterRecord);  // the copy borrows the item's objects
          std::memcpy(buffer, FilterRecord, static_cast<size_t>(RecordSize));
        }
        FilterRecord = buffer;
      }
    }
    pass = (!OnFilterRecord || OnFilterRecord(FilterRecord)) &&
           (!OnPreFilter || OnPreFilter(FilterRecord)) &&
           (!hasExpression || EvaluateFilter(*this)) &&
           (!OnPostFilter || OnPostFilter(FilterRecord));
  }
  if (!NoFilterCache) item->FilterResult = pass ? fsNotOmitted : fsOmitted;
  return !pass;
}

void TMemData::FilterUpdated() {
  for (TItemHeader* item = FirstItem; item != nullptr; item = item->Next)
    item->FilterResult = fsNotChecked;
  RenumberItems(nullptr, 2);
  Eof = GetRecordCount() == 0;
}

void TMemData::SetFilterItemTypes(TItemTypes value) {
  if (value == FilterItemTypes) return;
  FilterItemTypes = value;
  if (Active) FilterUpdated();
}

void TMemData::SetFilterRecord(uint8_t* record) {
  if (record != nullptr)
    FilterRecord = record;
  else
    FilterRecord = CurrentItem != nullptr ? ItemRecord(CurrentItem) : nullptr;
}

// Numbering -------------------------------------------------------------------------------------

void TMemData::RenumberItems(TItemHeader* item, int change) {
  if (item == nullptr && change != 2) {
    NotifyDependents();
    return;
  }
  int32_t n;
  if (change == 2) {
    item = FirstItem;
    n = 1;
  } else if (item->Next != nullptr) {
    n = item->Next->Order;
  } else if (item->Prior != nullptr) {
    n = item->Prior->Order;
  } else {
    item->Order = IsItemFiltered(item) ? 0 : 1;
    RecNoOffset = 0;
    return;
  }
  const bool saveOrig = change == 2 && !KeepOrigOrder;
  int32_t visible = 0;
  if (change == 2 || (static_cast<int64_t>(RecordCount) + RecNoOffset) / 2 < n) {
    int32_t number = 1;
    TItemHeader* before = item != nullptr ? item->Prior : nullptr;
    while (before != nullptr && IsItemFiltered(before)) before = before->Prior;
    if (before != nullptr)
      number = before->Order + 1;
    else
      RecNoOffset = 0;
    for (TItemHeader* p = item; p != nullptr; p = p->Next) {
      if (saveOrig) p->OrigOrder = p->Order;
      if (IsItemFiltered(p)) {
        p->Order = 0;
      } else {
        p->Order = number++;
        ++visible;
      }
    }
    if (saveOrig) KeepOrigOrder = true;
  } else {
    int32_t number;
    TItemHeader* after = item->Next;
    while (after != nullptr && IsItemFiltered(after)) after = after->Next;
    if (after != nullptr) {
      number = after->Order - 1;
      if (change == 1)
        --RecNoOffset;
      else if (change == 0 && !IsItemFiltered(item))
        ++RecNoOffset;
    } else {
      number = RecordCount;
      RecNoOffset = 0;
    }
    for (TItemHeader* p = item; p != nullptr; p = p->Prior) {
      if (IsItemFiltered(p))
        p->Order = 0;
      else
        p->Order = number--;
    }
  }
  if (change == 2) RecordCount = visible;
  NotifyDependents();
}

void TMemData::RenumberFrom(TItemHeader* item, bool noCount, bool backward) {
  if (item == nullptr) return;
  if (!backward) {
    int32_t number = 1;
    TItemHeader* before = item->Prior;
    while (before != nullptr && IsItemFiltered(before)) before = before->Prior;
    if (before != nullptr) number = before->Order + 1;
    for (TItemHeader* p = item; p != nullptr; p = p->Next) {
      if (IsItemFiltered(p)) continue;
      if (!noCount) IncRecordCount();
      p->Order = number++;
    }
  } else {
    int32_t number = item->Order;
    for (TItemHeader* p = item; p != nullptr; p = p->Prior) {
      if (IsItemFiltered(p)) continue;
      p->Order = number--;
    }
  }
}

void TMemData::UpdateCalcFields(TItemHeader* fromItem, TItemHeader* toItem) {
  if (!OnCalcFields || CalcRecordSize > 0) return;
  TItemHeader* last = toItem != nullptr ? toItem : LastItem;
  for (TItemHeader* p = fromItem != nullptr ? fromItem : FirstItem; p != nullptr; p = p->Next) {
    OnCalcFields(ItemRecord(p), nullptr);
    if (p == last) break;
  }
}

// Navigation ------------------------------------------------------------------------------------

void TMemData::SetToBegin() {
  CurrentItem = nullptr;
  Bof = true;
  if (FirstItem != nullptr) Eof = false;
}

void TMemData::SetToEnd() {
  CurrentItem = nullptr;
  Eof = true;
  if (FirstItem != nullptr) Bof = false;
}

void TMemData::GetNextRecord(uint8_t* record) {
  StepToVisible(record, false);
}

void TMemData::GetPriorRecord(uint8_t* record) {
  StepToVisible(record, true);
}

void TMemData::StepToVisible(uint8_t* record, bool backward) {
  if (backward ? GetBof() : GetEof()) return;
  TItemHeader* TItemHeader::*step = backward ? &TItemHeader::Prior : &TItemHeader::Next;
  TItemHeader* first = backward ? LastItem : FirstItem;  // where a walk from the far end starts
  TItemHeader* item;
  if (backward ? GetEof() : GetBof()) {
    (backward ? Eof : Bof) = false;
    item = first;
  } else {
    item = CurrentItem != nullptr ? CurrentItem->*step : first;
  }
  while (item != nullptr && IsItemFiltered(item)) item = item->*step;
  if (item == nullptr) {
    CurrentItem = nullptr;
    (backward ? Bof : Eof) = true;
    return;
  }
  CurrentItem = item;
  TrackCurrentItem();
  if (record != nullptr) GetRecord(record);
}

void TMemData::MaterializeHeapValues(uint8_t* record) {
  if (!HasBlobFields) return;
  for (const auto& fd : *FieldDescs)
    if (fd && IsDataField(*fd) && fd->IsBlob) MaterializeHeapValue(record + fd->DataOffset);
}

void TMemData::CopyItemRecord(TItemHeader* item, uint8_t* record) {
  // A copy borrows the item's blob objects (an editor changes them in place, the item keeping
  // the reference): a heap value is made into its object in the item first, so that the item
  // and every copy hold the same one.
  MaterializeHeapValues(ItemRecord(item));
  BlockManager->GetRecord(item, record);
}

void TMemData::GetRecord(uint8_t* record) {
  if (GetEof() || GetBof()) return;
  // PostRecord copies the record it is about to replace, which may be one the filter hides (a
  // posted record stays current when the filter hides it): moving on would replace another.
  if (Posting && CurrentItem != nullptr) {
    CopyItemRecord(CurrentItem, record);
    return;
  }
  if (CurrentItem == nullptr || IsItemFiltered(CurrentItem)) {
    GetNextRecord(record);
    return;
  }
  CopyItemRecord(CurrentItem, record);
}

void TMemData::PutRecord(uint8_t* record) {
  TRAVO_ASSERT_MSG(CurrentItem != nullptr, SNoCurrentItem);
  CurrentItem->FilterResult = fsNotChecked;
  BlockManager->PutRecord(CurrentItem, record);
}

int32_t TMemData::GetRecNo() const {
  return CurrentItem != nullptr ? CurrentItem->Order + RecNoOffset : 0;
}

void TMemData::SetRecNo(int32_t recNo) {
  if (FirstItem == nullptr || recNo <= 0) return;
  TItemHeader* last = LastItem;
  while (last != nullptr && IsItemFiltered(last)) last = last->Prior;
  if (last == nullptr) return;
  TItemHeader* start = CurrentItem != nullptr ? CurrentItem : FirstItem;
  const int64_t rL = static_cast<int64_t>(last->Order) + RecNoOffset;
  const int64_t rS = static_cast<int64_t>(start->Order) + RecNoOffset;
  const int64_t dL = std::llabs(rL - recNo);
  const int64_t dS = std::llabs(rS - recNo);
  TItemHeader* item;
  bool forward;
  if (dL > recNo && dS > recNo) {
    item = FirstItem;
    forward = true;
  } else if (dL < dS) {
    item = last;
    forward = rL < recNo;
  } else {
    item = start;
    forward = rS < recNo;
  }
  while (item != nullptr) {
    if (!IsItemFiltered(item) && static_cast<int64_t>(item->Order) + RecNoOffset == recNo) {
      CurrentItem = item;
      TrackCurrentItem();
      return;
    }
    if (forward) {
      if (item->Next == nullptr && !FetchMore(false)) return;
      item = item->Next;
    } else {
      item = item->Prior;
    }
  }
}

bool TMemData::FetchMore(bool backward) {
  (void)backward;
  return false;
}

// Bookmarks -------------------------------------------------------------------------------------

void TMemData::GetBookmark(TItemBookmark* bookmark) {
  if (bookmark == nullptr) return;
  bookmark->Generation = DataGeneration;
  bookmark->Item = CurrentItem;
  bookmark->RecNo = CurrentItem != nullptr ? GetRecNo() : -1;
  bookmark->Serial = CurrentItem != nullptr ? CurrentItem->Serial : 0;
}

void TMemData::SetToBookmark(const TItemBookmark* bookmark) {
  // The remembered item is used only while it is the same allocation: a deleted record's item
  // may be freed or reused for another record, and then the record number decides.
  if (bookmark != nullptr && bookmark->Generation == DataGeneration && bookmark->Item != nullptr &&
      IsItemLive(bookmark->Item, bookmark->Serial) && SetCurrentItem(bookmark->Item))
    return;
  TData::SetToBookmark(bookmark);
}

bool TMemData::BookmarkValid(const TItemBookmark* bookmark) {
  if (bookmark == nullptr) return false;
  const bool current = bookmark->Generation == DataGeneration && bookmark->Item != nullptr;
  const bool live = current && IsItemLive(bookmark->Item, bookmark->Serial);
  // A bookmark of this generation whose record is gone names nothing any more.
  if (current && !live) return false;
  bool valid = bookmark->RecNo != -1 && bookmark->RecNo <= RecordCount;
  if (!valid && live) valid = bookmark->Item->Order != -1 && bookmark->Item->Order <= RecordCount;
  if (valid && live && IsFiltered() && IsItemFiltered(bookmark->Item)) valid = false;
  return valid;
}

int32_t TMemData::CompareBookmarks(const TItemBookmark* bookmark1, const TItemBookmark* bookmark2) {
  if (bookmark1 != nullptr && bookmark2 != nullptr && bookmark1->Generation == DataGeneration &&
      bookmark2->Generation == DataGeneration && bookmark1->Item != nullptr &&
      bookmark2->Item != nullptr) {
    if (bookmark1->Item == bookmark2->Item && bookmark1->Serial == bookmark2->Serial) return 0;
    if (IsItemLive(bookmark1->Item, bookmark1->Serial) &&
        IsItemLive(bookmark2->Item, bookmark2->Serial)) {
      const int32_t o1 = bookmark1->Item->Order;
      const int32_t o2 = bookmark2->Item->Order;
      return o1 < o2 ? -1 : (o1 > o2 ? 1 : 0);
    }
  }
  return TData::CompareBookmarks(bookmark1, bookmark2);
}

// Sorting ---------------------------------------------------------------------------------------

void TMemData::InitSortColumn(TSortColumn& column) {
  column.Descending = false;
  column.SortKind = skCaseSensitive;
}

void TMemData::SetIndexFieldNames(const std::string& value) {
  if (value == IndexFieldNames) return;
  IndexFieldNames = value;
  if (Active) {
    ParseIndexFieldNames();
    SortItems();
  } else if (Prepared) {
    ParseIndexFieldNames();
  }
}

void TMemData::ParseIndexFieldNames() {
  FreeScratchBuffers();
  SortColumns->Clear();
  size_t begin = 0;
  size_t end = IndexFieldNames.size();
  while (begin < end && static_cast<unsigned char>(IndexFieldNames[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(IndexFieldNames[end - 1]) <= 32) --end;
  if (begin == end) return;
  CheckIndexFieldNames();

  auto parser = TParser::Create<TBoolParser>(IndexFieldNames);
  parser->OmitBlank = true;
  parser->KeepQuotes = true;
  std::string lexem;
  TLexemCode code = parser->GetNext(lexem);
  while (code != lxEndOfText) {
    std::string name;
    if (code == lxIdentifier || code == lxNumber || code == lxString) {
      name = lexem;
    } else if (code == lxbLeftBracket) {
      // Blanks and quote characters inside brackets belong to the name.
      parser->OmitBlank = false;
      parser->InBrackets = true;
      code = parser->GetNext(lexem);
      while (code != lxEndOfText && code != lxbRightBracket) {
        name += lexem;
        code = parser->GetNext(lexem);
      }
      parser->OmitBlank = true;
      parser->InBrackets = false;
    } else if (IsSeparator(code, lexem)) {
      code = parser->GetNext(lexem);
      continue;
    } else {
      throw Exception(SInvalidIndexFieldNames);
    }

    TFieldDesc* fd = FindField(name);
    if (fd == nullptr) {
      const bool singleQuoted = name.size() > 2 && name.front() == '\'' && name.back() == '\'';
      const bool doubleQuoted = name.size() >= 2 && name.front() == '"' && name.back() == '"';
      if (singleQuoted || doubleQuoted) fd = FindField(name.substr(1, name.size() - 2));
    }
    if (fd == nullptr) throw Exception(Format(SFieldNotFound, {name}));
    auto column = std::make_unique<TSortColumn>();
    column->FieldDesc = fd;
    InitSortColumn(*column);
    TSortColumn* added = column.get();
    SortColumns->Add(std::move(column));

    bool haveDirection = false;
    bool haveKind = false;
    code = parser->GetNext(lexem);
    while (code != lxEndOfText && !IsSeparator(code, lexem)) {
      if (code != lxIdentifier) throw Exception(SInvalidIndexFieldNames);
      const std::string word = UpperAscii(lexem);
      if (word == "DESC" || word == "ASC") {
        if (haveDirection) throw Exception(SInvalidIndexFieldNames);
        haveDirection = true;
        added->Descending = word == "DESC";
      } else if (word == "CIS" || word == "CS" || word == "BIN") {
        if (haveKind) throw Exception(SInvalidIndexFieldNames);
        haveKind = true;
        added->SortKind =
            word == "CIS" ? skCaseInsensitive : (word == "BIN" ? skBinary : skCaseSensitive);
      } else {
        throw Exception(SInvalidIndexFieldNames);
      }
      code = parser->GetNext(lexem);
    }
  }
}

int32_t TMemData::CompareRecords(uint8_t* record1, uint8_t* record2) {
  uint8_t* calc1 = nullptr;
  uint8_t* calc2 = nullptr;
  for (const auto& column : *SortColumns) {
    const TFieldDesc& fd = *column->FieldDesc;
    uint8_t* a = record1;
    uint8_t* b = record2;
    if (fd.FieldKind == fkCalculated) {
      if (calc1 == nullptr) {
        calc1 = ScratchBuffer(0);
        calc2 = ScratchBuffer(1);
        if (OnCalcFields) {
          OnCalcFields(calc1, record1);
          OnCalcFields(calc2, record2);
        } else {
          // The copies borrow the items' objects.
          MaterializeHeapValues(record1);
          MaterializeHeapValues(record2);
          std::memcpy(calc1, record1, static_cast<size_t>(RecordSize));
          std::memcpy(calc2, record2, static_cast<size_t>(RecordSize));
        }
      }
      a = calc1;
      b = calc2;
    }
    int32_t r = CompareFields(*this, a, b, fd, GetSortOptions(*column), false);
    if (column->Descending) r = r > 0 ? -1 : (r < 0 ? 1 : 0);
    if (r != 0) return r;
  }
  return 0;
}

int32_t TMemData::CompareOrigOrder(TItemHeader* item1, TItemHeader* item2) {
  const int32_t a = item1->OrigOrder;
  const int32_t b = item2->OrigOrder;
  if (b > a) return a > 0 ? -1 : 1;
  if (b < a) return b > 0 ? 1 : -1;
  return 0;
}

void TMemData::SwapItems(TItemHeader* item1, TItemHeader* item2) {
  if (item1 == item2) return;
  TItemHeader* prior1 = item1->Prior;
  TItemHeader* next2 = item2->Next;
  if (item1->Next == item2) {
    if (prior1 != nullptr) prior1->Next = item2;
    item2->Prior = prior1;
    item2->Next = item1;
    item1->Prior = item2;
    item1->Next = next2;
    if (next2 != nullptr) next2->Prior = item1;
  } else {
    TItemHeader* next1 = item1->Next;
    TItemHeader* prior2 = item2->Prior;
    item2->Prior = prior1;
    item2->Next = next1;
    if (prior1 != nullptr) prior1->Next = item2;
    next1->Prior = item2;
    item1->Prior = prior2;
    item1->Next = next2;
    prior2->Next = item1;
    if (next2 != nullptr) next2->Prior = item1;
  }
  if (FirstItem == item1) FirstItem = item2;
  if (LastItem == item2) LastItem = item1;
}

void TMemData::SortRun(TItemCompare compare) {
  // The items go into an array of pointers, which a merge sort orders; the list is relinked only
  // once the sort has succeeded, so a failing comparison leaves it as it was. Equal keys keep
  // their order in the list (a stable sort), so the result does not depend on pivot choices.
  std::vector<TItemHeader*> items;
  for (TItemHeader* item = FirstItem; item != nullptr; item = item->Next) items.push_back(item);
  const size_t n = items.size();
  auto less = [this, compare](TItemHeader* a, TItemHeader* b) {
    return (this->*compare)(a, b) < 0;
  };

  // Records are scattered over the blocks, so a comparison mostly waits for memory: the merge
  // fetches the records it compares next ahead of time. The first sort column decides the bytes.
  size_t valueOffset = 0;
  size_t indicatorOffset = 0;
  if (SortColumns->Count() > 0) {
    const TFieldDesc& fd = *(*SortColumns)[0]->FieldDesc;
    if (fd.FieldKind != fkCalculated && !fd.HasParent) {
      valueOffset = static_cast<size_t>(fd.DataOffset);
      indicatorOffset = static_cast<size_t>(DataSize + fd.FieldNo - 1);
    }
  }
  auto prefetch = [&](TItemHeader* item) {
    const uint8_t* record = ItemRecord(item);
    __builtin_prefetch(item);
    __builtin_prefetch(record + valueOffset);
    __builtin_prefetch(record + indicatorOffset);
  };

  // Runs of kRun items by insertion sort, then bottom-up merges between two arrays.
  constexpr size_t kRun = 8;
  for (size_t lo = 0; lo < n; lo += kRun) {
    const size_t hi = std::min(lo + kRun, n);
    for (size_t i = lo + 1; i < hi; ++i) {
      TItemHeader* item = items[i];
      size_t j = i;
      for (; j > lo && less(item, items[j - 1]); --j) items[j] = items[j - 1];
      items[j] = item;
    }
  }
  std::vector<TItemHeader*> merged(n);
  constexpr size_t kAhead = 2;
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (i + kAhead < mid) prefetch(items[i + kAhead]);
        if (j + kAhead < hi) prefetch(items[j + kAhead]);
        // Stable: the right item goes first only when strictly less.
        if (less(items[j], items[i]))
          merged[k++] = items[j++];
        else
          merged[k++] = items[i++];
      }
      while (i < mid) merged[k++] = items[i++];
      while (j < hi) merged[k++] = items[j++];
    }
    items.swap(merged);
  }

  TItemHeader* prior = nullptr;
  for (TItemHeader* item : items) {
    item->Prior = prior;
    if (prior != nullptr) prior->Next = item;
    prior = item;
  }
  if (prior != nullptr) prior->Next = nullptr;
  FirstItem = items.empty() ? nullptr : items.front();
  LastItem = prior;
}

void TMemData::SortItems() {
  if ((SortColumns->Count() == 0 && !KeepOrigOrder) || FirstItem == nullptr) return;
  if (SortColumns->Count() > 0) {
    SortRun(&TMemData::CompareItems);
    RenumberItems(nullptr, 2);
  } else {
    SortRun(&TMemData::CompareOrigOrder);
    KeepOrigOrder = true;  // the insertion order must not be overwritten by this renumbering
    RenumberItems(nullptr, 2);
    KeepOrigOrder = false;
  }
}

void TMemData::MoveCurrentBySort(int32_t direction) {
  TItemHeader* item = CurrentItem;
  if (direction == 0 || item == nullptr) return;
  if (direction > 0) {
    while (item->Next != nullptr && CompareItems(item, item->Next) > 0) SwapItems(item, item->Next);
  } else {
    while (item->Prior != nullptr && CompareItems(item, item->Prior) < 0)
      SwapItems(item->Prior, item);
  }
}

// Cached updates --------------------------------------------------------------------------------

void TMemData::AddCacheItem(TCacheItem* node) {
  node->NextItem = nullptr;
  if (CacheLast != nullptr)
    CacheLast->NextItem = node;
  else
    CacheFirst = node;
  CacheLast = node;
}

TCacheItem* TMemData::FindCacheItem(const TItemHeader* item) const {
  for (TCacheItem* node = CacheFirst; node != nullptr; node = node->NextItem)
    if (node->Item == item) return node;
  return nullptr;
}

void TMemData::RemoveCacheItem(TItemHeader* item) {
  TCacheItem* prior = nullptr;
  for (TCacheItem* node = CacheFirst; node != nullptr; prior = node, node = node->NextItem) {
    if (node->Item != item) continue;
    if (prior != nullptr)
      prior->NextItem = node->NextItem;
    else
      CacheFirst = node->NextItem;
    if (CacheLast == node) CacheLast = prior;
    FreeCacheItem(node);
    return;
  }
}

void TMemData::FreeCacheItem(TCacheItem* node) {
  TCacheItemPtr owned(node);
  ++FCacheRemovals;
  if (node->ApplyCopy != nullptr) {
    ReleaseItem(node->ApplyCopy);
    node->ApplyCopy = nullptr;
  }
}

bool TMemData::GetUpdatesPending() const {
  for (TCacheItem* node = CacheFirst; node != nullptr; node = node->NextItem)
    if (node->Item->UpdateResult != urApplied) return true;
  return false;
}

bool TMemData::GetModifiedPending() {
  for (TCacheItem* node = CacheFirst; node != nullptr; node = node->NextItem) {
    const TItemHeader* item = node->Item;
    if ((item->Status == isUpdated || item->Status == isDeleted) && item->UpdateResult != urApplied)
      return true;
  }
  return false;
}

TItemStatus TMemData::GetUpdateStatus() {
  return CurrentItem != nullptr ? static_cast<TItemStatus>(CurrentItem->Status) : isUnmodified;
}

TUpdateRecAction TMemData::GetUpdateResult() {
  return CurrentItem != nullptr ? static_cast<TUpdateRecAction>(CurrentItem->UpdateResult) : urNone;
}

void TMemData::SetApplyBuffers(uint8_t* newRecord, uint8_t* oldRecord) {
  ApplyNewRecord = newRecord;
  ApplyOldRecord = oldRecord;
}

void TMemData::GetOldRecord(uint8_t* record) {
  if (GetEof() || GetBof()) return;
  if (CurrentItem == nullptr || IsItemFiltered(CurrentItem)) GetNextRecord(record);
  if (CurrentItem == nullptr) return;
  TItemHeader* source = CurrentItem->Rollback != nullptr ? CurrentItem->Rollback : CurrentItem;
  CopyItemRecord(source, record);
}

void TMemData::ApplyUpdates(TUpdateRecKinds kinds) {
  if (!CachedUpdates) return;
  TItemHeader* savedItem = CurrentItem;
  const uint64_t savedSerial = savedItem != nullptr ? savedItem->Serial : 0;
  // Apply buffers the owner did not set are provided here for the length of the walk.
  std::unique_ptr<TTempRecord> ownNew, ownOld;
  uint8_t* newBuffer = ApplyNewRecord;
  uint8_t* oldBuffer = ApplyOldRecord;
  if (newBuffer == nullptr) {
    ownNew = std::make_unique<TTempRecord>(*this);
    newBuffer = ownNew->get();
  }
  if (oldBuffer == nullptr) {
    ownOld = std::make_unique<TTempRecord>(*this);
    oldBuffer = ownOld->get();
  }
  const bool sorted = SortColumns && SortColumns->Count() > 0;

  // The last node of each status, for lastOfKind; found again when an event removed nodes.
  TCacheItem* lastOfStatus[4] = {};
  uint64_t lastScan = FCacheRemovals - 1;
  auto isLastOfKind = [&](TCacheItem* node) {
    if (lastScan != FCacheRemovals) {
      std::fill(std::begin(lastOfStatus), std::end(lastOfStatus), nullptr);
      for (TCacheItem* n = CacheFirst; n != nullptr; n = n->NextItem)
        lastOfStatus[n->Item->Status & 3] = n;
      lastScan = FCacheRemovals;
    }
    return lastOfStatus[node->Item->Status & 3] == node;
  };
  auto inList = [&](const TCacheItem* wanted) {
    for (TCacheItem* n = CacheFirst; n != nullptr; n = n->NextItem)
      if (n == wanted) return true;
    return false;
  };

  UpdatesApplying = true;
  bool moved = false;
  TCacheItem* runStart = nullptr;  // first node of the open suspended run
  TCacheItem* node = CacheFirst;
  try {
    while (node != nullptr) {
      TItemHeader* item = node->Item;
      if (item->UpdateResult == urApplied) {
        node = node->NextItem;
        continue;
      }
      TCacheItem* next = node->NextItem;
      CurrentItem = item;
      TUpdateRecAction action = urFail;
      const uint64_t removalsBefore = FCacheRemovals;
      bool removed = false;
      auto eventRemoved = [&] { return FCacheRemovals != removalsBefore && !inList(node); };
      switch (item->Status) {
        case isAppended:
          if ((kinds & (1u << ukInsert)) != 0) {
            CopyItemRecord(item, newBuffer);
            CopyItemRecord(item, oldBuffer);
            DoApplyRecord(ukInsert, action, isLastOfKind(node));
            if ((removed = eventRemoved())) break;
            const int32_t direction = sorted ? CompareRecords(newBuffer, ItemRecord(item)) : 0;
            BlockManager->PutRecord(item, newBuffer);
            if (direction != 0) {
              CurrentItem = item;
              MoveCurrentBySort(direction);
              moved = true;
            }
          }
          break;
        case isUpdated:
          if ((kinds & (1u << ukModify)) != 0) {
            TRAVO_ASSERT(item->Rollback != nullptr);
            CopyItemRecord(item, newBuffer);
            CopyItemRecord(item->Rollback, oldBuffer);
            DoApplyRecord(ukModify, action, isLastOfKind(node));
            if ((removed = eventRemoved())) break;
            if (action == urSkip) break;
            const int32_t direction = sorted ? CompareRecords(newBuffer, ItemRecord(item)) : 0;
            BlockManager->PutRecord(item, newBuffer);
            if (node->ApplyCopy == nullptr) {
              TItemHeader* copy = NewItem();
              BlockManager->CopyRecord(item->Rollback, copy);
              AddRefComplexFields(ItemRecord(copy), false);
              node->ApplyCopy = copy;
            }
            FreeComplexFields(ItemRecord(item->Rollback), true);
            BlockManager->CopyRecord(item, item->Rollback);
            AddRefComplexFields(ItemRecord(item->Rollback), false);
            if (direction != 0) {
              CurrentItem = item;
              MoveCurrentBySort(direction);
              moved = true;
            }
          }
          break;
        case isDeleted:
          if ((kinds & (1u << ukDelete)) != 0) {
            CopyItemRecord(item, newBuffer);
            CopyItemRecord(item, oldBuffer);
            DoApplyRecord(ukDelete, action, isLastOfKind(node));
            removed = eventRemoved();
          }
          break;
        default:
          TRAVO_ASSERT_MSG(false, "An unmodified record in the cached-updates list");
      }

      if (removed) {
        // The event reverted the record: nothing is recorded for it. Nodes it removed besides
        // cannot be continued from; the walk then ends.
        if (runStart != nullptr && !inList(runStart)) runStart = nullptr;
        if (next != nullptr && !inList(next)) break;
        node = next;
        continue;
      }
      if (action != urSuspended && runStart != nullptr) {
        for (TCacheItem* n = runStart; n != nullptr && n != node; n = n->NextItem)
          if (n->Item->UpdateResult == urSuspended) n->Item->UpdateResult = action;
      }
      item->UpdateResult = action;
      if (action == urSuspended) {
        if (runStart == nullptr) runStart = node;
      } else if (action == urRetry) {
        if (runStart != nullptr) node = runStart;
        continue;  // the run's first node, or this node again
      } else {
        runStart = nullptr;
      }
      node = next;
    }
  } catch (...) {
    UpdatesApplying = false;
    throw;
  }

  if (OnApplyRecordsEnd) OnApplyRecordsEnd();
  UpdatesApplying = false;
  if (savedItem == nullptr || IsItemLive(savedItem, savedSerial)) CurrentItem = savedItem;
  if (moved) RenumberItems(nullptr, 2);
  DoAfterApplyUpdates();
}

void TMemData::CommitUpdates() {
  if (GetUpdatesPending()) ApplyUpdates(7);
  UpdatesApplying = true;
  TCacheItem* prior = nullptr;
  TCacheItem* node = CacheFirst;
  while (node != nullptr) {
    TCacheItem* next = node->NextItem;
    TItemHeader* item = node->Item;
    if (item->UpdateResult != urApplied) {
      prior = node;
      node = next;
      continue;
    }
    if (item->Rollback != nullptr) {
      ReleaseItem(item->Rollback);
      item->Rollback = nullptr;
    }
    if (prior != nullptr)
      prior->NextItem = next;
    else
      CacheFirst = next;
    const bool deleted = item->Status == isDeleted;
    item->Status = isUnmodified;
    item->UpdateResult = urNone;
    if (deleted) DeleteItem(item);
    FreeCacheItem(node);
    node = next;
  }
  CacheLast = prior;
  UpdatesApplying = false;
  // Deleted items and cache nodes are gone: dependents must not keep pointers to them.
  NotifyDependents();
}

void TMemData::RestoreUpdates() {
  if (!CachedUpdates) return;
  for (TCacheItem* node = CacheFirst; node != nullptr; node = node->NextItem) {
    TItemHeader* item = node->Item;
    if (node->ApplyCopy != nullptr) {
      TRAVO_ASSERT(item->Rollback != nullptr);
      FreeComplexFields(ItemRecord(item->Rollback), true);
      // The copy's references move to the rollback record.
      BlockManager->CopyRecord(node->ApplyCopy, item->Rollback);
      BlockManager->FreeItem(node->ApplyCopy);
      node->ApplyCopy = nullptr;
    }
    item->UpdateResult = urNone;
  }
}

bool TMemData::RevertItemChange(TItemHeader* item) {
  TItemHeader* rollback = item->Rollback;
  TRAVO_ASSERT(rollback != nullptr);
  uint8_t* record = ItemRecord(item);
  uint8_t* old = ItemRecord(rollback);
  if (HasBlobFields) {
    // A blob object outlives the revert (editors may hold it): it takes the old contents, and the
    // rollback record's own blob goes.
    for (const auto& fd : *FieldDescs) {
      if (!fd || !IsDataField(*fd) || !fd->IsBlob) continue;
      TBlob* current = RecordBlob(*fd, record);
      // The old value as an object the current one can take the contents of.
      if (current != nullptr) MaterializeHeapValue(old + fd->DataOffset);
      TBlob* previous = RecordBlob(*fd, old);
      if (current == previous || current == nullptr || previous == nullptr) continue;
      current->AddRef();
      current->SetData(previous->GetData());
      StoreBlob(*fd, old, current);
      previous->Release();
    }
  }
  const int32_t direction =
      SortColumns && SortColumns->Count() > 0 ? CompareRecords(old, record) : 0;
  FreeComplexFields(record, true);
  BlockManager->CopyRecord(rollback, item);  // the rollback's references move with the record
  BlockManager->FreeItem(rollback);
  item->Rollback = nullptr;
  if (direction == 0) return false;
  TItemHeader* saved = CurrentItem;
  CurrentItem = item;
  MoveCurrentBySort(direction);
  CurrentItem = saved;
  return true;
}

void TMemData::RevertItem(TItemHeader* item, bool renumber) {
  // Visibility as counted, taken before the old values and status come back: either may show or
  // hide the record (filter, filter event, FilterItemTypes).
  const bool wasVisible = !IsItemFiltered(item);
  bool moved = false;
  switch (item->Status) {
    case isUpdated:
      moved = RevertItemChange(item);
      break;
    case isAppended: {
      TItemHeader* neighbour = item->Next != nullptr ? item->Next : item->Prior;
      item->Status = isUnmodified;  // its node is the caller's
      DeleteItem(item);
      if (wasVisible) --RecordCount;
      if (renumber) {
        if (wasVisible)
          RenumberItems(neighbour, 1);
        else
          NotifyDependents();  // shared data must let go of the item
      }
      DoAfterRevertRecord();
      return;
    }
    default:
      break;
  }
  item->Status = isUnmodified;
  item->UpdateResult = urNone;
  item->FilterResult = fsNotChecked;
  FollowVisibility(item, wasVisible, renumber && !moved);
  if (renumber && moved) RenumberItems(nullptr, 2);
  DoAfterRevertRecord();
}

void TMemData::RevertRecord() {
  if (CurrentItem == nullptr) return;
  TCacheItem* prior = nullptr;
  TCacheItem* node = CacheFirst;
  while (node != nullptr && node->Item != CurrentItem) {
    prior = node;
    node = node->NextItem;
  }
  if (node == nullptr) return;
  if (prior != nullptr)
    prior->NextItem = node->NextItem;
  else
    CacheFirst = node->NextItem;
  if (CacheLast == node) CacheLast = prior;
  try {
    RevertItem(node->Item, true);
  } catch (...) {
    FreeCacheItem(node);
    throw;
  }
  FreeCacheItem(node);
}

void TMemData::CancelUpdates() {
  if (CacheFirst != nullptr) DoBeforeCancelUpdates();
  while (CacheFirst != nullptr) {
    TCacheItem* node = CacheFirst;
    CacheFirst = node->NextItem;
    if (CacheFirst == nullptr) CacheLast = nullptr;
    try {
      RevertItem(node->Item, false);  // one renumbering for all, below
    } catch (...) {
      FreeCacheItem(node);
      throw;
    }
    FreeCacheItem(node);
  }
  CacheLast = nullptr;
  RenumberItems(nullptr, 2);
}

// Editing ---------------------------------------------------------------------------------------

void TMemData::InternalInsertRecord(uint8_t* record) {
  if (RecordCount >= kMaxRecordCount)
    throw Exception(Format(STooManyRecords, {std::to_string(kMaxRecordCount)}));
  TItemHeader* oldCurrent = CurrentItem;
  TItemHeader* item = InsertItem();
  CurrentItem = item;
  bool counted = false;
  try {
    PutRecord(record);
    if (HasBlobFields) {
      for (const auto& fd : *FieldDescs) {
        if (!fd || !IsDataField(*fd) || !fd->IsBlob) continue;
        if (auto* blob = dynamic_cast<TBlob*>(GetSharedObject(*fd, record))) blob->Commit();
      }
    }
    if (SortColumns && SortColumns->Count() > 0) {
      const int32_t direction =
          oldCurrent != nullptr ? CompareRecords(record, ItemRecord(oldCurrent)) : -1;
      MoveCurrentBySort(direction);
    }
    if (CachedUpdates && !LocalUpdate) {
      item->Status = isAppended;
      item->UpdateResult = urNone;
    }
    if (!IsItemFiltered(item)) {
      IncRecordCount();
      counted = true;
    }
    RenumberItems(item, 0);
  } catch (...) {
    // A filter or sort event failed: the insert did not happen and the record's references stay
    // the caller's, so the item leaves the list without releasing them.
    if (item->Prior != nullptr)
      item->Prior->Next = item->Next;
    else
      FirstItem = item->Next;
    if (item->Next != nullptr)
      item->Next->Prior = item->Prior;
    else
      LastItem = item->Prior;
    BlockManager->FreeItem(item);
    CurrentItem = oldCurrent;
    if (counted) {
      --RecordCount;
      try {
        RenumberItems(nullptr, 2);
      } catch (...) {
      }
    }
    throw;
  }
}

void TMemData::InsertRecord(uint8_t* record) {
  // Refused before the source sees the record.
  if (RecordCount >= kMaxRecordCount)
    throw Exception(Format(STooManyRecords, {std::to_string(kMaxRecordCount)}));
  if (!CachedUpdates) DoApplyInsert(record);
  const bool recorded = CachedUpdates && !LocalUpdate;
  TCacheItemPtr node = recorded ? NewCacheItem(nullptr) : nullptr;
  InternalInsertRecord(record);
  if (node) {
    node->Item = CurrentItem;
    AddCacheItem(node.release());
  }
}

void TMemData::AppendRecord(uint8_t* record) {
  SetToEnd();
  InsertRecord(record);
}

void TMemData::UpdateRecord(uint8_t* record) {
  TRAVO_ASSERT_MSG(CurrentItem != nullptr, SNoCurrentItem);
  TItemHeader* item = CurrentItem;
  // Visibility as counted, taken before the status changes (FilterItemTypes may hide the new one).
  const bool wasVisible = !IsItemFiltered(item);
  // What a failure below puts back: the item's record, status and pending-change bookkeeping.
  // The caller then still owns the references of its record (and releases them), and the item
  // its own.
  const uint8_t oldStatus = item->Status;
  const uint8_t oldResult = item->UpdateResult;
  bool addedNode = false;
  bool newRollback = false;
  bool recorded = false;
  if (!CachedUpdates) DoApplyUpdate(record);
  TTempRecord saved(*this);
  CopyItemRecord(item, saved.get());
  bool stored = false;
  try {
    if (CachedUpdates && !LocalUpdate) {
      if (item->Status == isUnmodified) {
        AddCacheItem(NewCacheItem(item).release());
        addedNode = true;
      }
      if (!(item->Status == isAppended && item->UpdateResult != urApplied)) {
        recorded = true;
        item->Status = isUpdated;
        if (item->Rollback == nullptr) {
          TItemHeader* rollback = NewItem();
          BlockManager->CopyRecord(item, rollback);
          AddRefComplexFields(ItemRecord(rollback), false);
          item->Rollback = rollback;
          newRollback = true;
        }
      }
      item->UpdateResult = urNone;
    }
    Posting = false;
    const int32_t direction =
        SortColumns && SortColumns->Count() > 0 ? CompareRecords(record, ItemRecord(item)) : 0;
    PutRecord(record);
    stored = true;
    if (direction != 0) {
      MoveCurrentBySort(direction);
      RenumberItems(nullptr, 2);
    } else {
      FollowVisibility(item, wasVisible);
    }
    if (FPostFilterEvent != nullptr && *FPostFilterEvent) {
      // PostRecord's re-test with the record filter event, made here while a failure of the
      // event can still be undone.
      const bool visibleNow = !IsItemFiltered(item);
      std::swap(OnFilterRecord, *FPostFilterEvent);
      struct SwapBack {
        std::function<bool(uint8_t*)>& a;
        std::function<bool(uint8_t*)>& b;
        ~SwapBack() { std::swap(a, b); }
      } swapBack{OnFilterRecord, *FPostFilterEvent};
      item->FilterResult = fsNotChecked;
      FollowVisibility(item, visibleNow);
    }
  } catch (...) {
    if (stored) BlockManager->PutRecord(item, saved.get());
    item->FilterResult = fsNotChecked;
    if (newRollback) {
      ReleaseItem(item->Rollback);
      item->Rollback = nullptr;
    }
    if (addedNode) RemoveCacheItem(item);
    Posting = false;
    item->Status = oldStatus;
    item->UpdateResult = oldResult;
    if (stored) {
      try {
        RenumberItems(nullptr, 2);
      } catch (...) {
      }
    }
    throw;
  }
  if (recorded && HasBlobFields) {
    // A blob edited in place holds the values from before the edit as its rollback copy; the
    // rollback record keeps them in a blob of its own. Done once the update stands: a failed
    // update leaves the blob's rollback copy for the editor's cancel.
    uint8_t* old = ItemRecord(item->Rollback);
    for (const auto& fd : *FieldDescs) {
      if (!fd || !IsDataField(*fd) || !fd->IsBlob) continue;
      TBlob* blob = RecordBlob(*fd, old);
      if (blob == nullptr || !blob->CanRollback() || blob != RecordBlob(*fd, saved.get())) continue;
      TRefPtr<TBlob> copy = MakeShared<TBlob>(blob->IsUnicode());
      copy->SetData(blob->GetRollbackData());
      StoreBlob(*fd, old, copy.Detach());
      blob->Commit();
      blob->Release();
    }
  }
}

void TMemData::FollowVisibility(TItemHeader* item, bool wasVisible, bool renumber) {
  const bool visible = !IsItemFiltered(item);
  if (visible == wasVisible) return;
  if (visible) {
    // Counted in and numbered as an inserted record would be.
    IncRecordCount();
    if (renumber) RenumberItems(item, 0);
    return;
  }
  // Counted out once, and the records after it move up. The item keeps its record number while
  // it stays current; numbering skips hidden items, so its Order misleads no one.
  --RecordCount;
  if (!renumber) return;
  const int64_t recNo = static_cast<int64_t>(item->Order) + RecNoOffset;
  RenumberItems(item, 1);
  item->Order = static_cast<int32_t>(recNo - RecNoOffset);
}

void TMemData::DeleteRecord() {
  TRAVO_ASSERT_MSG(CurrentItem != nullptr, SNoCurrentItem);
  if (CurrentItem->Next == nullptr) FetchMore(false);
  if (!CachedUpdates) {
    CheckFetched(ItemRecord(CurrentItem), nullptr);
    DoApplyDelete();
    RemoveRecord();
    return;
  }
  if (LocalUpdate) {
    RemoveRecord();
    return;
  }
  TItemHeader* item = CurrentItem;
  // Visibility as counted: a record its edit hid was counted out already.
  const bool wasVisible = !IsItemFiltered(item);
  bool removed = false;
  switch (item->Status) {
    case isDeleted:
      return;
    case isUnmodified:
      AddCacheItem(NewCacheItem(item).release());
      item->Status = isDeleted;
      item->UpdateResult = urNone;
      break;
    default:
      if (item->Status == isAppended && item->UpdateResult != urApplied) {
        RemoveCacheItem(item);
        item->Status = isUnmodified;
        DeleteItem(item);
        removed = true;
      } else {
        TItemHeader* prior = item->Prior;
        TItemHeader* next = item->Next;
        if (item->Status == isUpdated) RevertItemChange(item);
        item->Status = isDeleted;
        item->UpdateResult = urNone;
        item->Order = 0;
        if (next != nullptr)
          CurrentItem = next->Prior != nullptr ? next->Prior : FirstItem;
        else
          CurrentItem = prior != nullptr && prior->Next != nullptr ? prior->Next : LastItem;
      }
      break;
  }
  // The deleted item may have moved away from the current position by its revert.
  if (!removed) item->FilterResult = fsNotChecked;
  if (CurrentItem != nullptr) CurrentItem->FilterResult = fsNotChecked;
  if (!removed && !IsItemFiltered(item)) {
    // Deleted records are shown: it stays counted, perhaps at another sort position.
    RenumberItems(nullptr, 2);
  } else if (wasVisible) {
    --RecordCount;
    RenumberItems(CurrentItem, 1);
  } else {
    NotifyDependents();
  }
}

void TMemData::RemoveRecord() {
  TRAVO_ASSERT_MSG(CurrentItem != nullptr, SNoCurrentItem);
  if (CachedUpdates && FindCacheItem(CurrentItem) != nullptr) {
    const bool appended = CurrentItem->Status == isAppended;
    RevertRecord();  // counts and numbers what it shows, hides or (an insert) removes
    if (appended) return;
  }
  // Only a counted record is counted out: a current record its edit hid was counted out then.
  const bool visible = !IsItemFiltered(CurrentItem);
  DeleteItem(CurrentItem);
  if (visible) {
    --RecordCount;
    RenumberItems(CurrentItem, 1);
  } else {
    NotifyDependents();
  }
}

void TMemData::PostRecord(uint8_t* record) {
  // The record filter event is off while the record is stored; UpdateRecord then re-tests the
  // record with it (FPostFilterEvent), where a failure of the event still undoes the update.
  std::function<bool(uint8_t*)> filterEvent = std::move(OnFilterRecord);
  OnFilterRecord = nullptr;
  FPostFilterEvent = &filterEvent;
  try {
    TData::PostRecord(record);
  } catch (...) {
    FPostFilterEvent = nullptr;
    OnFilterRecord = std::move(filterEvent);
    throw;
  }
  FPostFilterEvent = nullptr;
  OnFilterRecord = std::move(filterEvent);
}

}  // namespace travo
