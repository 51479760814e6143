// The in-memory record list: TMemData keeps every fetched or inserted row of a record set as an
// item of a doubly linked list (items cut from blocks by TBlockManager), with navigation, record
// numbers, bookmarks, per-item filter caching, sorting by IndexFieldNames, cached updates and
// record editing. Every record set of the system derives from it.
//
// Items are linked, never moved: inserting, deleting and sorting only relink them. Record numbers
// are the items' Order plus RecNoOffset, so a single change renumbers only the shorter side.
//
// References held by record buffers (heap buffers, blobs, variant objects) follow one protocol:
// - GetRecord, GetOldRecord and the apply buffers are plain copies: the caller's buffer borrows
//   the item's references and must not release them.
// - InsertRecord, AppendRecord and PutRecord move the buffer's references into the item; the
//   caller frees the raw buffer only (on failure the references stay the caller's).
// - An editor copies the current record with GetRecord and gives the copy its own non-blob values
//   with CopyComplexFields(copy, copy, false); a blob stays the item's object and is edited in
//   place (its rollback copy keeps the old contents). PostRecord (TData::PostRecord around
//   UpdateRecord) then moves the copy's references into the item and releases the replaced
//   non-blob values; CancelRecord cancels the blobs and releases the copy's non-blob values.
//   A post that fails (a filter or sort event raising) leaves the item as it was, so the editor
//   cancels as after any failed post.
// - With cached updates a rollback item holds its own references (a blob edited in place is
//   split: the rollback record gets a blob of its own with the old contents).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CRTypes.h"
#include "foundation/MemData.h"
#include "foundation/MemHeap.h"

namespace travo {

// One node of the cached-updates list, in the order the items were first changed.
struct TCacheItem {
  TItemHeader* Item = nullptr;       // the changed item
  TItemHeader* ApplyCopy = nullptr;  // rollback record as it was before the last apply, or nullptr
  TCacheItem* NextItem = nullptr;
};

using TSortColumns = TCRObjectList<TSortColumn>;

class TMemData : public TData {
 public:
  TMemData() = default;
  // Closes while this class's overrides still dispatch, so the items and their values are freed.
  ~TMemData() override;

  // Second construction phase: TData::Init (CreateInternals), then InitData.
  void Init() override;

  // ---- virtual operations introduced here ----
  virtual void InitItem(TItemHeader* item);
  // Unlinks an item, releases its values (and its rollback item) and frees it. RecordCount and
  // numbering are the caller's.
  virtual void DeleteItem(TItemHeader* item);
  virtual void CheckIndexFieldNames() {}
  virtual void InitSortColumn(TSortColumn& column);
  // Asks the source for more rows; the list itself has none and answers false.
  virtual bool FetchMore(bool backward);
  virtual void SetIndexFieldNames(const std::string& value);
  virtual void SortItems();

  // ---- overrides of TData ----
  void InitData() override;
  void FreeData() override;
  void CreateInternals() override;
  void FreeInternals() override;
  void SyncWithParent() override;
  bool GetEof() const override { return Eof && CurrentItem == nullptr; }
  bool GetBof() const override { return Bof && CurrentItem == nullptr; }
  int32_t GetRecNo() const override;
  void SetRecNo(int32_t recNo) override;
  bool GetUpdatesPending() const override;
  void SetFilterItemTypes(TItemTypes value) override;
  void Reopen() override;
  void ShareData(TData* parent) override;
  void UnshareData() override;
  void InternalInitFields() override;
  void ClearFields() override;
  void GetRecord(uint8_t* record) override;
  void GetNextRecord(uint8_t* record) override;
  void GetPriorRecord(uint8_t* record) override;
  void PutRecord(uint8_t* record) override;
  void AppendRecord(uint8_t* record) override;
  void InsertRecord(uint8_t* record) override;
  void UpdateRecord(uint8_t* record) override;
  void DeleteRecord() override;
  void PostRecord(uint8_t* record) override;
  void SetToBegin() override;
  void SetToEnd() override;
  void GetBookmark(TItemBookmark* bookmark) override;
  void SetToBookmark(const TItemBookmark* bookmark) override;
  bool BookmarkValid(const TItemBookmark* bookmark) override;
  int32_t CompareBookmarks(const TItemBookmark* bookmark1, const TItemBookmark* bookmark2) override;
  TItemStatus GetUpdateStatus() override;
  TUpdateRecAction GetUpdateResult() override;
  bool GetModifiedPending() override;
  void SetApplyBuffers(uint8_t* newRecord, uint8_t* oldRecord) override;
  void ApplyUpdates(TUpdateRecKinds kinds) override;
  void CommitUpdates() override;
  void CancelUpdates() override;
  void RestoreUpdates() override;
  void RevertRecord() override;
  void GetOldRecord(uint8_t* record) override;
  void FilterUpdated() override;
  void SetFilterRecord(uint8_t* record) override;

  // ---- list operations used by the record sets ----
  TItemHeader* GetCurrentItem() const { return CurrentItem; }
  // Makes an item in use current (Bof and Eof false); false and no change for a free item.
  bool SetCurrentItem(TItemHeader* item);
  // True when the item is hidden (filter events, filter expression, cached-update statuses).
  bool IsItemFiltered(TItemHeader* item);
  // Restores the Order invariant after a change at item: change 0 the item was inserted or
  // changed, 1 an item next to it was deleted, 2 renumber everything (item ignored).
  void RenumberItems(TItemHeader* item, int change);
  // Numbers a run of items just linked by a fetch (forward from item, or backward).
  void RenumberFrom(TItemHeader* item, bool noCount, bool backward);
  // OnCalcFields over the items from fromItem (nullptr: the first) to toItem (nullptr: the last).
  void UpdateCalcFields(TItemHeader* fromItem, TItemHeader* toItem);
  // Drops the current record from memory without applying anything.
  void RemoveRecord();
  // A new item before the current one (at the end at Eof); Order left 0 for the caller.
  TItemHeader* InsertItem();
  // A new item after the last one, numbered one past it.
  TItemHeader* AppendItem();
  // The record part of an item.
  static uint8_t* ItemRecord(TItemHeader* item) { return TBlockManager::GetRecordPtr(item); }

  // ---- sorting ----
  const std::string& GetIndexFieldNames() const { return IndexFieldNames; }
  // Rebuilds SortColumns from IndexFieldNames.
  void ParseIndexFieldNames();
  int32_t CompareRecords(uint8_t* record1, uint8_t* record2);
  int32_t CompareItems(TItemHeader* item1, TItemHeader* item2) {
    return CompareRecords(ItemRecord(item1), ItemRecord(item2));
  }
  // Moves the current item step by step to its sort position: forward for direction > 0,
  // backward for direction < 0.
  void MoveCurrentBySort(int32_t direction);

  // ---- cached updates ----
  void AddCacheItem(TCacheItem* node);
  // Unlinks and frees the node of an item (nothing when it has none).
  void RemoveCacheItem(TItemHeader* item);
  void FreeCacheItem(TCacheItem* node);
  // The node of an item, nullptr when it has none.
  TCacheItem* FindCacheItem(const TItemHeader* item) const;

  // ---- fields ----
  TCacheItem* CacheFirst = nullptr;
  TCacheItem* CacheLast = nullptr;
  int32_t DataGeneration = 0;
  // Owned, or the parent's while shared.
  std::shared_ptr<TSortColumns> SortColumns;
  std::string IndexFieldNames;
  bool KeepOrigOrder = false;
  TItemHeader* FirstItem = nullptr;
  TItemHeader* LastItem = nullptr;
  TItemHeader* CurrentItem = nullptr;
  // Owned, or the parent's while shared.
  std::shared_ptr<TBlockManager> BlockManager;

 protected:
  // A fresh item from the block manager, passed to InitItem.
  TItemHeader* NewItem();
  // Releases an item that is in no list: its values (with blobs), then the item itself.
  void ReleaseItem(TItemHeader* item);
  void InternalInsertRecord(uint8_t* record);
  // Puts an item back as it was before its pending change; RecordCount follows what that shows or
  // hides, and with renumber the numbering too (CancelUpdates renumbers once, at its end).
  void RevertItem(TItemHeader* item, bool renumber);
  // Puts the rollback record back into the item; true when sorting moved the item.
  bool RevertItemChange(TItemHeader* item);
  // Exchanges the positions of two items, item1 before item2.
  void SwapItems(TItemHeader* item1, TItemHeader* item2);
  using TItemCompare = int32_t (TMemData::*)(TItemHeader*, TItemHeader*);
  // Orders the whole list by compare, moving no record data.
  void SortRun(TItemCompare compare);
  int32_t CompareOrigOrder(TItemHeader* item1, TItemHeader* item2);
  // Whether an item remembered with its serial is still the same item in use. Never reads memory
  // that was given back.
  bool IsItemLive(const TItemHeader* item, uint64_t serial) const;
  // Whether an item in use of this data's blocks lies at that address (one walk over the blocks,
  // never reading memory that was given back).
  bool IsItemInUse(const TItemHeader* item) const;
  // One more visible record; raises when the 32-bit count would overflow.
  void IncRecordCount();
  // Counts an item in or out (and renumbers) when a change of its record made it visible or
  // hidden; wasVisible is its visibility as counted before the change. Without renumber only
  // RecordCount follows.
  void FollowVisibility(TItemHeader* item, bool wasVisible, bool renumber = true);
  // Moves to the next (or prior) visible item and reads its record when record is given; past the
  // last one there is no current item and Eof (Bof) is set.
  void StepToVisible(uint8_t* record, bool backward);
  // The item's record copied out (BlockManager->GetRecord), its heap values made objects first.
  void CopyItemRecord(TItemHeader* item, uint8_t* record);
  // The record's heap-held blob values made into their objects (see HeapValueTag).
  void MaterializeHeapValues(uint8_t* record);
  // Remembers the serial of the item that navigation just made current (nullptr included).
  void TrackCurrentItem();
  // Scratch buffer 0 or 1 of RecordSize + CalcRecordSize bytes, allocated on demand.
  uint8_t* ScratchBuffer(int index);
  void FreeScratchBuffers();

 private:
  std::vector<uint8_t> FScratch[2];
  // Block frees seen by the block manager when the generation started: while unchanged, every
  // item pointer of this generation still points into allocated memory.
  uint64_t FFreedBlocksAtGeneration = 0;
  // Bumped whenever a cache node is freed, so that ApplyUpdates notices nodes an event removed.
  uint64_t FCacheRemovals = 0;
  // The item navigation last made current and its serial: a dependent tells by them whether its
  // parent freed that item, or freed it and handed it out again for another record.
  const TItemHeader* FCurrentTracked = nullptr;
  uint64_t FCurrentSerial = 0;
  // The record filter event PostRecord holds back while UpdateRecord stores the record, for the
  // re-test at the end of UpdateRecord; nullptr outside PostRecord.
  std::function<bool(uint8_t*)>* FPostFilterEvent = nullptr;
};

}  // namespace travo
