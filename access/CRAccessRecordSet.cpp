/*
 * Runs an SQL command and turns its result into a linked list of in-memory records, then maps
 * fields to other types and works out key and updatable fields. Opening executes Command and
 * describes the fields; FetchMore then drives Fetch, which fills one block and links its items
 * behind LastItem, or replaces the whole list in forward-only mode. The command's cursor state,
 * together with Eof, Canceled and LastBlockShort, decides whether more rows are read and counted.
 * Mapping chosen in InitFieldDescs is applied later, value by value, in GetFieldData and
 * PutFieldData. Key and data field lists are cached, so whatever changes the fields or the
 * updating table must drop them.
 */
#include "access/CRAccess.h"

#include <algorithm>
#include <cstring>

#include "foundation/CLRClasses.h"
#include "platform/Endian.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"

namespace travo {

// =============================================================================================
// Record sets: field descriptors

const uint8_t* DateTimeToInternal(const TData& data, const uint8_t* value, TDataKind kind,
                                  bool convert, uint8_t (&scratch)[8]) {
  // Returns the caller's own pointer for kinds other than date and time, and scratch for those
  // three. PutFieldData relies on that difference to tell whether a value must be written back, so
  // scratch has to outlive the result.
  TDateConvertMode mode;
  switch (kind) {
    case dkDate: mode = dcmDate; break;
    case dkTime: mode = dcmTime; break;
    case dkDateTime: mode = dcmDateTime; break;
    default: return value;
  }
  // With convert false the zeroed scratch serves as an empty target for a converter to write into;
  // otherwise it receives the value read from the record.
  std::memset(scratch, 0, sizeof scratch);
  if (convert) data.GetDateFromBuf(value, scratch, false, mode);
  return scratch;
}

// Counterpart of DateTimeToInternal. Kinds other than the three date and time kinds leave value
// untouched, so callers may call it without checking the kind.
void InternalToDateTime(const TData& data, const uint8_t* buffer, uint8_t* value, TDataKind kind) {
  switch (kind) {
    case dkDate: data.PutDateToBuf(value, buffer, false, dcmDate); break;
    case dkTime: data.PutDateToBuf(value, buffer, false, dcmTime); break;
    case dkDateTime: data.PutDateToBuf(value, buffer, false, dcmDateTime); break;
    default: break;
  }
}

// The mapped length counts only while a Converter is set. A field can have a MapRule without a
// converter, and then its own length and type stay in force.
uint16_t TCRFieldDesc::GetLength() const {
  return Converter != nullptr ? static_cast<uint16_t>(MapLength) : Length;
}

TDataKind TCRFieldDesc::GetDataType() const {
  return Converter != nullptr ? Converter->DestType : DataType;
}

// The source must be a TCRFieldDesc too, because the base part is copied first and the mapping
// data is then read through the cast pointer.
void TCRFieldDesc::Assign(const TFieldDesc& source) {
  TFieldDesc::Assign(source);
  const auto* src = dynamic_cast<const TCRFieldDesc*>(&source);
  TRAVO_ASSERT(src != nullptr);
  DBType = src->DBType;
  DBLength = src->DBLength;
  DBScale = src->DBScale;
  MapRule = src->MapRule;
  // Takes the effective length: the source's MapLength if it has a converter, otherwise its plain
  // Length.
  MapLength = src->GetLength();
  MapScale = src->MapScale;
  MapHasValueLen = src->MapHasValueLen;
  Converter = src->Converter;
}

// Keeps two texts, one quoted regardless and one quoted only when the name needs it, each built on
// first request. ActualName must be final before the first call, since neither text is rebuilt
// here, and a different sqlInfo passed later has no effect.
const std::string& TCRFieldDesc::GetQuotedName(const TSQLInfo& sqlInfo, bool force) {
  if (force) {
    if (!FForcedQuotedNameSet) {
      FForcedQuotedName = sqlInfo.QuoteName(ActualName);
      FForcedQuotedNameSet = true;
    }
    return FForcedQuotedName;
  }
  if (!FQuotedNameSet) {
    FQuotedName = sqlInfo.QuotesNeeded(ActualName) ? sqlInfo.QuoteName(ActualName) : ActualName;
    FQuotedNameSet = true;
  }
  return FQuotedName;
}

// =============================================================================================
// Record sets: open, fetch and close

TCRRecordSet::~TCRRecordSet() {
  // A destructor must not let an exception out, so a failing Close is swallowed. Command and
  // TablesInfo are released only afterwards, because closing may still use them.
  try {
    Close();
  } catch (...) {
  }
  FreeFetchBuffer();
  Command.reset();
  TablesInfo.reset();
}

void TCRRecordSet::Init() {
  TMemData::Init();
  // CreateCommand has to leave Command set: the next two lines ask its class for the table info
  // class and the map rules. The base version only raises, so a descendant must override it.
  CreateCommand();
  TablesInfo = std::make_unique<TCRTablesInfo>(Command->CommandClass().GetTableInfoClass());
  MapRules = Command->CommandClass().NewMapRules();
  KeepLongStrings = true;
  StringsInline = true;
  Prop87 = true;
}

void TCRRecordSet::CreateCommand() { RaiseAbstractError(); }

void TCRRecordSet::SetCommand(std::unique_ptr<TCRCommand> command) { Command = std::move(command); }

TCRConnection* TCRRecordSet::GetConnection() const {
  return Command ? Command->GetConnection() : nullptr;
}

void TCRRecordSet::SetConnection(TCRConnection* connection) { Command->SetConnection(connection); }

void TCRRecordSet::SetSQL(const std::string& sql) { Command->SetSQL(sql); }

bool TCRRecordSet::CommandHasResultSet() { return Command->CommandResultKind == rkResultSet; }

// Clearing the pointer makes repeated calls harmless and tells Fetch to allocate a new buffer
// before it next fills a newly allocated block.
void TCRRecordSet::FreeFetchBuffer() {
  if (FetchBuffer != nullptr) Marshal::FreeBuffer(FetchBuffer);
  FetchBuffer = nullptr;
  FetchBufferSize = 0;
}

// The base version delivers no rows, which Fetch treats as the end of the data.
void TCRRecordSet::FetchBlock(TBlockHeader*, int32_t& rowsFetched) { rowsFetched = 0; }

void TCRRecordSet::SetTrimFixedChar(bool value) {
  TMemData::SetTrimFixedChar(value);
  Command->TrimFixedChar = value;
}

void TCRRecordSet::InternalPrepare() { Command->Prepare(); }
void TCRRecordSet::InternalUnPrepare() { Command->Unprepare(); }

// Prepared is set here only for a command that returns a result set, after its fields are
// described. ExecuteAndOpen then normally skips describing them again.
void TCRRecordSet::Prepare() {
  if (Prepared) return;
  try {
    TMemData::Prepare();
    if (CommandHasResultSet()) {
      InternalInitFields();
      Prepared = true;
    }
  } catch (...) {
    Prepared = false;
    // A second failure while undoing the preparation is dropped, so that the rethrow below still
    // reports the first error.
    try {
      InternalUnPrepare();
    } catch (...) {
    }
    throw;
  }
}

// TablesInfo is emptied on both paths, so table entries from the old statement do not survive a
// failed unprepare.
void TCRRecordSet::UnPrepare() {
  try {
    TMemData::UnPrepare();
  } catch (...) {
    TablesInfo->Clear();
    throw;
  }
  TablesInfo->Clear();
}

void TCRRecordSet::InternalOpen(bool reopen) {
  // These flags must be reset before executing, because ExecuteAndOpen already fetches: a leftover
  // Canceled would raise in CheckFetchCanceled, and a leftover LastBlockShort would keep new rows
  // out of RecordCount.
  Canceled = false;
  LastBlockShort = false;
  Eof = false;
  ExecuteAndOpen(reopen);
}

void TCRRecordSet::ExecuteAndOpen(bool reopen) {
  ExecuteCommand(Command->BatchIters, Command->BatchOffset);
  // Fields are described on a first open, or on a reopen that asks for it, and then only if
  // Prepare has not done so already or NeedInitFieldsOnOpen demands it.
  if ((!reopen || ReinitFieldsOnReopen()) && (!Prepared || NeedInitFieldsOnOpen()))
    InternalInitFields();
  // An updating table named before the statement's tables were known is resolved now.
  if (UpdatingTableIndex < 0 && !UpdatingTable.empty()) ResolveUpdatingTable();
  // Either every block is read now, or just the first, leaving the rest to GetNextRecord.
  if (FetchAllFlag)
    FetchAll();
  else
    FetchMore(false);
}

void TCRRecordSet::ExecuteCommand(int iters, int offset) {
  try {
    // A plain execution needs one iteration from offset 0 and a first parameter holding at most
    // one value; only that parameter is inspected. For example, iters 1 with three values in the
    // first parameter goes to ExecuteBatch.
    if (iters == 1 && offset == 0 &&
        (Command->Params.Count() == 0 || Command->Params.GetItem(0)->GetValueCount() <= 1)) {
      Command->SetProp(pkBatchIters, int32_t{1});
      Command->SetProp(pkBatchOffset, int32_t{0});
      Command->Execute();
    } else {
      Command->ExecuteBatch(iters, offset);
    }
  } catch (...) {
    // A cancel request belongs to one execution, so it is cleared on failure as well as on success
    // and cannot stop the fetch that follows.
    Canceled = false;
    throw;
  }
  Canceled = false;
}

void TCRRecordSet::InternalClose() {
  LastBlockShort = false;
  FreeFetchBuffer();
}

void TCRRecordSet::FetchAll() {
  while (FetchMore(false)) {
  }
}

void TCRRecordSet::CheckFetchCanceled(bool& cancel) {
  // The base version never sets cancel to true: it either raises or lets the fetch go on. An
  // override can set it to skip the fetch quietly, in which case FetchMore returns false.
  if (Canceled) throw Exception(SFetchCanceled);
  cancel = false;
}

// Reads one more block and returns whether it brought rows.
bool TCRRecordSet::FetchMore(bool backward) {
  std::unique_lock<std::recursive_mutex> lock;
  // The lock is declared at function level, so it is held for the whole fetch, not just this
  // branch. It is recursive, so the same thread may enter again while it holds it.
  if (Dependents && !Dependents->empty()) {
    if (!DependentsLock) DependentsLock = std::make_unique<std::recursive_mutex>();
    lock = std::unique_lock<std::recursive_mutex>(*DependentsLock);
  }
  // A shared record set has no cursor of its own to advance; the parent fetches under the parent's
  // lock. Without a usable parent the answer is simply that no rows came.
  if (IsShared()) {
    auto* parent = dynamic_cast<TMemData*>(Parent);
    if (parent == nullptr) return false;
    if (!parent->DependentsLock) parent->DependentsLock = std::make_unique<std::recursive_mutex>();
    std::lock_guard<std::recursive_mutex> parentLock(*parent->DependentsLock);
    return parent->FetchMore(backward);
  }
  bool result = false;
  const TCommandCursorState state = Command->GetCursorState();
  // A cursor that is inactive or already fetched to the end is left alone, and DoAfterFetch does
  // not run then.
  if (state != cuInactive && state != cuFetched) {
    try {
      bool cancel = false;
      CheckFetchCanceled(cancel);
      if (!cancel) {
        try {
          result = Fetch();
        } catch (...) {
          // After a failed read the set counts as being at its end, so GetNextRecord's first check
          // stops a caller from running into the same error again.
          Eof = true;
          throw;
        }
      }
    } catch (...) {
      // DoAfterFetch runs after success and failure alike, so anything paired with the start of a
      // fetch is closed either way.
      DoAfterFetch();
      throw;
    }
    DoAfterFetch();
  }
  if (Command->GetCursorState() == cuFetched && UnprepareAfterFetch()) {
    // The result kind is carried across the unprepare, because CommandHasResultSet must still
    // answer for this statement while its rows are in memory.
    const TCommandResultKind kind = Command->CommandResultKind;
    InternalUnPrepare();
    Command->CommandResultKind = kind;
    Prepared = false;
  }
  return result;
}

void TCRRecordSet::ReleaseBlockValues(TBlockHeader* block, int used) {
  // Without complex fields the records own nothing outside the block, so there is nothing to
  // release.
  if (!HasComplexFields) return;
  for (int i = 0; i < used; ++i) FreeComplexFields(BlockRecord(block, i), true);
}

// Zeroes the eight-byte pointer slot of each complex field in every record of the block.
// Calculated fields and fields with a parent are passed over.
void TCRRecordSet::ClearComplexFieldPointers(TBlockHeader* block) {
  if (!HasComplexFields) return;
  static constexpr uint8_t zero[8] = {};
  // The slots are found once for the block, not once per record (a record of very many heap
  // fields is walked field by field).
  constexpr int MaxSlots = 64;
  int32_t slots[MaxSlots];
  int count = 0;
  for (const auto& fd : *FieldDescs) {
    if (!fd || !fd->IsComplex || fd->FieldKind == fkCalculated || fd->HasParent) continue;
    // A 65th slot does not fit, so the count becomes -1 and the loop below goes back to walking
    // the descriptors for each record. With 64 or fewer the slot array is enough.
    if (count == MaxSlots) {
      count = -1;
      break;
    }
    slots[count++] = fd->DataOffset;
  }
  for (int i = 0; i < block->ItemCount; ++i) {
    uint8_t* record = BlockRecord(block, i);
    if (count >= 0) {
      for (int k = 0; k < count; ++k) std::memcpy(record + slots[k], zero, sizeof zero);
      continue;
    }
    for (const auto& fd : *FieldDescs) {
      if (!fd || !fd->IsComplex || fd->FieldKind == fkCalculated || fd->HasParent) continue;
      std::memcpy(record + fd->DataOffset, zero, sizeof zero);
    }
  }
}

// Reads a single block. It returns true only if rows were linked; false covers a refused fetch, an
// empty one and an error that HandleFetchError accepted.
bool TCRRecordSet::Fetch() {
  if (Command->GetCursorState() < cuFetching) Command->SetCursorState(cuFetching);
  if (!CanFetchBlock()) return false;
  TBlockHeader* block = nullptr;
  // Forward-only sets refill their first block instead of allocating another, so every pointer to
  // an earlier item becomes stale after the next fetch.
  const bool reuse = BlockManager->FirstBlock != nullptr && (UniDirectional || ReusesFetchBlock());
  TItemHeader* savedFirst = FirstItem;
  TItemHeader* savedLast = LastItem;
  // Read before the block is taken, since in reuse mode LastItem lies inside the very block about
  // to be overwritten. Numbering continues from here.
  const int32_t lastOrder = LastItem != nullptr ? LastItem->Order : 0;
  if (reuse) {
    block = BlockManager->FirstBlock;
    for (int i = 0; i < block->ItemCount; ++i) {
      TItemHeader* item = BlockManager->BlockItem(block, i);
      // The old rows' complex values must be freed before their slots are zeroed below, or the
      // last pointers to them would be lost.
      if (item->Flag == ItemFlagUsed && HasComplexFields)
        FreeComplexFields(TBlockManager::GetRecordPtr(item), true);
    }
    BlockManager->TakeBlock(block);
  } else {
    BlockManager->AllocBlock(block, static_cast<uint16_t>(FetchRows));
    if (FetchBuffer == nullptr) AllocFetchBuffer();
  }
  // From here the block's items are this fetch's alone; the list may still point into a reused
  // block, and is relinked or emptied below.
  int32_t rows = 0;
  try {
    // Must precede FetchBlock. If the provider stops halfway, the release in the handler then
    // finds zero in the slots it never reached, not leftover bytes.
    ClearComplexFieldPointers(block);
    FetchBlock(block, rows);
  } catch (const std::exception& e) {
    // All items are released, not just the first rows, because the count of rows written is not
    // reliable after an exception.
    ReleaseBlockValues(block, block->ItemCount);
    BlockManager->FreeBlock(block);
    if (reuse) {
      // The reused block held the whole list.
      InitData();
    } else {
      // A newly allocated block was never linked, so the earlier list is still good; restoring
      // both ends puts it back as it was.
      FirstItem = savedFirst;
      LastItem = savedLast;
      if (FirstItem) FirstItem->Prior = nullptr;
      if (LastItem) LastItem->Next = nullptr;
    }
    // HandleFetchError decides the outcome: true turns the error into an ordinary end of fetch,
    // false passes the original exception on.
    if (!HandleFetchError(e)) throw;
    return false;
  }
  RowsFetched = rows;
  if (rows > 0) {
    LinkFetchedBlock(block, rows, lastOrder);
    AfterFetchBlock(block);
    const TCommandCursorState state = Command->GetCursorState();
    // If the cursor finished with this block, no later fetch needs the buffer. Otherwise it is
    // kept for the next one.
    if (state == cuInactive || state == cuFetched) FreeFetchBuffer();
    return true;
  }
  ReleaseBlockValues(block, block->ItemCount);
  BlockManager->FreeBlock(block);
  if (reuse) {
    // The freed block held every item, so the list and the current position must not keep pointing
    // into it.
    FirstItem = nullptr;
    LastItem = nullptr;
    CurrentItem = nullptr;
  }
  FreeFetchBuffer();
  AfterEmptyFetch();
  if (BlockManager->FirstBlock == nullptr) InitData();
  return false;
}

// Turns the first count items into list members, numbered from lastOrder + 1. With lastOrder 25
// and three rows they get orders 26, 27 and 28. Fetch calls it only with count above zero, which
// the writes through FirstItem and LastItem depend on.
void TCRRecordSet::LinkFetchedBlock(TBlockHeader* block, int32_t count, int32_t lastOrder) {
  const int capacity = block->ItemCount;
  const bool forwardOnly = UniDirectional || ReusesFetchBlock();
  const bool wasEmpty = FirstItem == nullptr;
  // Free items of a short block give back whatever the provider wrote into them.
  for (int i = count; i < capacity; ++i)
    if (HasComplexFields) FreeComplexFields(BlockRecord(block, i), true);
  BlockManager->ClaimBlockItems(block, count);
  // In forward-only mode the old LastItem is in the reused block, so the chain starts afresh
  // rather than linking an item to itself or its neighbours.
  TItemHeader* prev = (forwardOnly || wasEmpty) ? nullptr : LastItem;
  int32_t order = lastOrder;
  TItemHeader* first = nullptr;
  for (int i = 0; i < capacity; ++i) {
    TItemHeader* item = BlockManager->BlockItem(block, i);
    // Items beyond the rows received stay out of the list and get only neutral state, so no old
    // status or rollback link remains on them.
    if (i >= count) {
      item->Rollback = nullptr;
      item->Status = isUnmodified;
      item->UpdateResult = urNone;
      continue;
    }
    InitItem(item);
    item->Prior = prev;
    item->Next = nullptr;
    if (prev) prev->Next = item;
    item->Order = ++order;
    if (first == nullptr) first = item;
    prev = item;
  }
  if (forwardOnly || wasEmpty) FirstItem = first;
  LastItem = prev;
  FirstItem->Prior = nullptr;
  LastItem->Next = nullptr;
  // Calculated fields are worked out for the new rows only, and only once both ends of the list
  // are properly closed.
  if (OnCalcFields) UpdateCalcFields(first, LastItem);
  AccountFetchedBlock(block, count);
  // Set after AccountFetchedBlock, so the short block itself is still counted. With a capacity of
  // 25, blocks of 25 and 10 rows give a RecordCount of 35, and blocks after that add nothing.
  if (count < capacity) LastBlockShort = true;
}

// Under a filter without fetch-all the raw row count would be wrong, since some rows may be
// hidden, so the items are renumbered from the block's first one instead.
void TCRRecordSet::AccountFetchedBlock(TBlockHeader* block, int32_t count) {
  if (IsFiltered() && !FetchAllFlag)
    RenumberFrom(BlockManager->BlockItem(block, 0), false, false);
  else if (!LastBlockShort)
    RecordCount += count;
}

// Moves to the next record that passes the filter, fetching blocks as needed. At the end it sets
// Eof, clears CurrentItem and leaves record unwritten. A null record moves the position without
// copying data.
void TCRRecordSet::GetNextRecord(uint8_t* record) {
  if (GetEof()) return;
  const bool forwardOnly = UniDirectional || ReusesFetchBlock();
  TItemHeader* item;
  if (FirstItem == nullptr) {
    if (!FetchMore(false)) {
      Eof = true;
      CurrentItem = nullptr;
      return;
    }
    item = FirstItem;
  } else if (CurrentItem == nullptr) {
    item = FirstItem;
  } else {
    item = CurrentItem->Next;
  }
  for (;;) {
    // This is a loop because a block may consist wholly of filtered-out rows, after which the walk
    // runs off the list again and another block is needed.
    while (item == nullptr) {
      TItemHeader* last = LastItem;
      if (!FetchMore(false)) {
        Eof = true;
        CurrentItem = nullptr;
        return;
      }
      if (forwardOnly) {
        FirstItem->Prior = nullptr;
        LastItem->Next = nullptr;
      }
      // forwardOnly is tested first because last may then point into overwritten memory and must
      // not be read. Otherwise the old last item's Next now leads to the first new row.
      item = (forwardOnly || last == nullptr || last->Next == nullptr) ? FirstItem : last->Next;
    }
    if (!IsItemFiltered(item)) break;
    item = item->Next;
  }
  Bof = false;
  Eof = false;
  CurrentItem = item;
  TrackCurrentItem();
  if (record != nullptr) GetRecord(record);
}

void TCRRecordSet::GetPriorRecord(uint8_t* record) {
  // Earlier rows of a forward-only set may already be overwritten, so stepping back lands before
  // the first record instead of searching the list.
  if (UniDirectional || ReusesFetchBlock()) {
    Bof = true;
    CurrentItem = nullptr;
    return;
  }
  TMemData::GetPriorRecord(record);
}

void TCRRecordSet::DeleteRecord() {
  if (!(UniDirectional || ReusesFetchBlock())) {
    TMemData::DeleteRecord();
    return;
  }
  // The deletion is applied before the list changes, so an exception there leaves the current item
  // in place.
  DoApplyDelete();
  if (CurrentItem == nullptr) return;
  const int32_t k = CurrentItem->Order;
  if (CurrentItem == LastItem) {
    // Fetch numbers new rows from LastItem's order, so lowering it lets the next block start at
    // the deleted row's number. Deleting item 5 sets it to 4, and the next row fetched gets order
    // 5.
    CurrentItem->Order = k - 1;
    FetchMore(false);
    CurrentItem = FirstItem;
  } else {
    RemoveRecord();
    // When a single item remains after the removal, it takes over the deleted row's number.
    if (CurrentItem != nullptr && FirstItem == LastItem) CurrentItem->Order = k;
  }
}

void TCRRecordSet::SortItems() {
  // Sorting, or keeping the original order, works on rows in memory, so all of them must be there
  // first; rows fetched later would simply be appended.
  if ((SortColumns && SortColumns->Count() > 0) || KeepOrigOrder) FetchAll();
  TMemData::SortItems();
}

void TCRRecordSet::FilterUpdated() {
  const TCommandCursorState state = Command->GetCursorState();
  const bool more = state != cuInactive && state < cuFetched;
  const bool wasEof = Eof;
  TMemData::FilterUpdated();
  // Refiltering may find no visible row in memory while the server still has some. Eof therefore
  // stays set only if it was set before, the base left it set and the cursor has nothing more to
  // deliver.
  Eof = Eof && wasEof && !more;
}

void TCRRecordSet::CheckIndexFieldNames() {
  if (UniDirectional) throw Exception(SIndexFieldNamesUni);
}

void TCRRecordSet::InitSortColumn(TSortColumn& column) {
  TMemData::InitSortColumn(column);
  if (TCRConnection* connection = GetConnection())
    column.SortKind = static_cast<TSortKind>(connection->DefaultSortType);
}

// Runs the statement again, keeping the preparation. The cursor state is wound back first, since
// FetchMore would refuse to read from a cursor still marked as fetched, and the old rows go before
// new ones arrive. A shared set does nothing.
void TCRRecordSet::Reopen() {
  if (IsShared()) return;
  if (Command->GetCursorState() > cuPrepared) Command->SetCursorState(cuPrepared);
  FreeData();
  InitData();
  InternalOpen(true);
  if (!GetFilterText().empty()) FilterUpdated();
}

bool TCRRecordSet::GetConvertEOL() const {
  TCRConnection* connection = GetConnection();
  return connection != nullptr && connection->ConvertEOL;
}

std::unique_ptr<TFieldDesc> TCRRecordSet::NewFieldDesc(const TDataClass& dataClass) const {
  return std::make_unique<TCRFieldDesc>(dataClass);
}

bool TCRRecordSet::SetProp(int code, const Variant& value) {
  switch (code) {
    case pkUniDirectional:
      UniDirectional = value.AsBoolean();
      // Fetch-all and forward-only exclude each other, and forward-only wins in either order: it
      // clears the flag here, and pkFetchAll cannot set it afterwards.
      if (UniDirectional) FetchAllFlag = false;
      return true;
    case pkFetchRows: {
      // A block's item count is 16 bits wide; 0 would end every read at once.
      const int32_t rows = value.AsInteger();
      if (rows < 1 || rows > 65535) throw Exception(SInvalidFetchRows);
      // A buffer already allocated is dropped when the row count changes, because Fetch does not
      // allocate another while one exists.
      if (rows != FetchRows) {
        FreeFetchBuffer();
        FetchRows = rows;
      }
      return true;
    }
    case pkFetchAll:
      if (!FetchAllLocked) FetchAllFlag = value.AsBoolean() && !UniDirectional;
      return true;
    case pkKeepLongStrings: KeepLongStrings = value.AsBoolean(); return true;
    case pkStringsInline: StringsInline = value.AsBoolean(); return true;
    case pkIndexFieldNames: SetIndexFieldNames(value.AsString()); return true;
    case 30: Prop30 = value.AsBoolean(); return true;
    case pkFetchAllLocked: FetchAllLocked = value.AsBoolean(); return true;
    case pkExtendedFieldsInfo: ExtendedFieldsInfo = value.AsBoolean(); return true;
    case 38: Prop38 = value.AsBoolean(); return true;
    case 39: Prop39 = static_cast<uint8_t>(value.AsInteger() & 0xFF); return true;
    case 41: return true;
    case pkEncryptedFields: EncryptedFields = value.AsString(); return true;
    case 81: Prop81 = value.AsBoolean(); return true;
    case 82: Prop82 = value.AsBoolean(); return true;
    case pkKeyFields:
      KeyFields = value.AsString();
      // Only the key lists depend on KeyFields; the data field lists remain valid.
      FKeyFieldsValid[0] = FKeyFieldsValid[1] = false;
      return true;
    case pkUpdatingTable:
      UpdatingTable = value.AsString();
      ForgetFieldCaches();
      IdentityField = nullptr;
      // Minus one marks the table as unresolved. An active set resolves it at once, while a closed
      // one leaves that to ExecuteAndOpen.
      UpdatingTableIndex = -1;
      if (Active) ResolveUpdatingTable();
      return true;
    case 86: Prop86 = value.AsString(); return true;
    case 87: Prop87 = value.AsBoolean(); return true;
    case pkTrackChangedFields: TrackChangedFields = value.AsBoolean(); return true;
    default:
      RaiseUnknownProp(code);
  }
}

// Reads back only some of the codes that SetProp accepts; others, pkFetchRows among them, end in
// RaiseUnknownProp.
bool TCRRecordSet::GetProp(int code, Variant& value) {
  value.Clear();
  switch (code) {
    case pkFetchAll: value = FetchAllFlag; return true;
    case 30: value = Prop30; return true;
    case pkExtendedFieldsInfo: value = ExtendedFieldsInfo; return true;
    case 38: value = Prop38; return true;
    case 39: value = static_cast<int32_t>(Prop39); return true;
    case 81: value = Prop81; return true;
    case 82: value = Prop82; return true;
    case pkKeyFields: value = KeyFields; return true;
    case pkTrackChangedFields: value = TrackChangedFields; return true;
    default:
      RaiseUnknownProp(code);
  }
}

// =============================================================================================
// Record sets: type mapping and key fields

void TCRRecordSet::ForgetFieldCaches() {
  FKeyFieldsValid[0] = FKeyFieldsValid[1] = false;
  FDataFieldsValid[0] = FDataFieldsValid[1] = false;
}

// Call order matters: the pointers are dropped before the base destroys the descriptors they refer
// to.
void TCRRecordSet::ClearFields() {
  // The cached lists and the identity field point at the descriptors that go now.
  ForgetFieldCaches();
  IdentityField = nullptr;
  TMemData::ClearFields();
}

// Chooses the mapping for each field once its descriptor exists. Every field is reset first, so a
// mapping from an earlier run cannot linger when rules were removed or disabled.
void TCRRecordSet::InitFieldDescs() {
  TMemData::InitFieldDescs();
  ForgetFieldCaches();
  TCRConnection* connection = GetConnection();
  const bool anyRules =
      MapRules->Count() > 0 ||
      (connection && connection->MapRules && connection->MapRules->Count() > 0);
  for (const auto& fd : *FieldDescs) {
    auto* field = static_cast<TCRFieldDesc*>(fd.get());
    field->MapRule = nullptr;
    field->Converter = nullptr;
    // The record set's own Enabled switch also governs rules that come from the connection.
    if (!MapRules->Enabled || !anyRules) continue;
    TCRMapRule* rule = nullptr;
    TOnDemandConverter* converter = GetFieldMapRule(*field, rule);
    if (rule == nullptr) continue;
    // A field that already has the wanted type and size needs no conversion; -1 in a rule means
    // any size. A dkVarChar rule with length 50 is met by a dkVarChar field of length 50, but not
    // by one of length 20.
    bool satisfied = field->DataType == rule->FieldType;
    if (satisfied) {
      switch (field->DataType) {
        case dkVarChar: case dkExtVarChar: case dkWVarChar: case dkExtWVarChar:
        case dkBytes: case dkVarBytes: case dkExtVarBytes:
          satisfied = rule->FieldLength == -1 || rule->FieldLength == field->Length;
          break;
        case dkBCD: case dkFMTBCD:
          satisfied = (rule->FieldLength == -1 || rule->FieldLength == field->Length) &&
                      (rule->FieldScale == -1 || rule->FieldScale == field->Scale);
          break;
        default:
          break;
      }
    }
    if (satisfied) continue;
    field->MapRule = rule;
    // The rule is remembered even without an on-demand converter, but the field then keeps
    // reporting its own type and length.
    if (converter == nullptr) continue;
    field->Converter = converter;
    field->MapHasValueLen = HasValueLen(converter->DestType);
    // The rule's own length comes first, then the converter's calculation. Failing both, kinds
    // with a value length get 32 and others keep the field's length.
    if (rule->FieldLength >= 0)
      field->MapLength = rule->FieldLength;
    else if (converter->LengthProc)
      field->MapLength = converter->LengthProc(field->Length);
    else
      field->MapLength = field->MapHasValueLen ? 32 : field->Length;
    if (rule->FieldScale >= 0)
      field->MapScale = rule->FieldScale;
    else if (converter->ScaleProc)
      field->MapScale = converter->ScaleProc(field->Scale);
    else
      field->MapScale = field->Scale;
  }
  DetectIdentityField();
}

TOnDemandConverter* TCRRecordSet::GetFieldMapRule(const TCRFieldDesc& fieldDesc,
                                                  TCRMapRule*& rule) {
  return MapFieldDataType(fieldDesc.Name, fieldDesc.DataType, fieldDesc.DBType, fieldDesc.DBLength,
                          fieldDesc.DBScale, rule);
}

TOnDemandConverter* TCRRecordSet::MapFieldDataType(const std::string& name, TDataKind dataType,
                                                   uint16_t dbType, int32_t dbLength,
                                                   int32_t dbScale, TCRMapRule*& rule) {
  TCRConnection* connection = GetConnection();
  TCRMapRules* connRules = connection ? connection->MapRules.get() : nullptr;
  // A rule on a field name beats one on a database type, and within each kind the record set's
  // rules beat the connection's. So a name rule on the connection still wins over a type rule on
  // the record set.
  rule = MapRules->FindRuleByFieldName(name, dbType, dbLength, dbScale);
  if (!rule && connRules) rule = connRules->FindRuleByFieldName(name, dbType, dbLength, dbScale);
  if (!rule) rule = MapRules->FindRuleByDBType(dbType, dbLength, dbScale);
  if (!rule && connRules) rule = connRules->FindRuleByDBType(dbType, dbLength, dbScale);
  if (!rule) return nullptr;
  // A rule asking for what the field already is gets dropped by setting rule to null, with the
  // inline and extended string kinds counted as equal. A non-null rule with a null result means a
  // rule applies but no converter was found.
  const bool sameType = rule->FieldType == dataType ||
                        (rule->FieldType == dkVarChar && dataType == dkExtVarChar) ||
                        (rule->FieldType == dkWVarChar && dataType == dkExtWVarChar);
  if (sameType && (rule->FieldLength == -1 || rule->FieldLength == dbLength) &&
      (rule->FieldScale == -1 || rule->FieldScale == dbScale)) {
    rule = nullptr;
    return nullptr;
  }
  // The variable byte kinds are looked up under their plain counterparts; the descriptor's own
  // type is not changed.
  TDataKind source = dataType;
  if (source == dkVarBytes) source = dkBytes;
  if (source == dkExtVarBytes) source = dkExtBytes;
  return MapRules->GetConverterManager()->FindOnDemandConverter(source, rule->FieldType);
}

// Searches in the same order as MapFieldDataType, but returns a converter for use during the fetch
// and does not discard rules that match the field's type.
TFetchConverter* TCRRecordSet::FindFieldMapRule(const std::string& name, uint16_t dbType,
                                                int32_t dbLength, int32_t dbScale) {
  TCRConnection* connection = GetConnection();
  TCRMapRules* connRules = connection ? connection->MapRules.get() : nullptr;
  TCRMapRule* rule = MapRules->FindRuleByFieldName(name, dbType, dbLength, dbScale);
  if (!rule && connRules) rule = connRules->FindRuleByFieldName(name, dbType, dbLength, dbScale);
  if (!rule) rule = MapRules->FindRuleByDBType(dbType, dbLength, dbScale);
  if (!rule && connRules) rule = connRules->FindRuleByDBType(dbType, dbLength, dbScale);
  if (!rule) return nullptr;
  return MapRules->GetConverterManager()->FindFetchConverter(dbType, dbLength, dbScale,
                                                             rule->FieldType);
}

TConvertInfo& TCRRecordSet::MappingInfo(const TCRFieldDesc& field) {
  // One conversion record is shared by all mapped reads and writes of this set, so the caller must
  // fill in the remaining members and use the results before the next call. The field must have a
  // MapRule.
  TConvertInfo& info = FConvertInfo;
  info.StringHeap = StringHeap.get();
  info.SourceOffset = 0;
  info.DestOffset = 0;
  info.IgnoreConvertErrors = field.MapRule->IgnoreErrors;
  // Assigned only when it differs, so a run of values from one field does not rewrite the format
  // each time.
  if (info.Format != field.MapRule->Format) info.Format = field.MapRule->Format;
  return info;
}

void TCRRecordSet::GetFieldData(const TFieldDesc& fieldDesc, const uint8_t* valuePtr,
                                uint16_t& length, void* dest, bool mapped) {
  const auto& field = static_cast<const TCRFieldDesc&>(fieldDesc);
  if (!mapped || field.Converter == nullptr) {
    TMemData::GetFieldData(fieldDesc, valuePtr, length, dest, mapped);
    return;
  }
  uint8_t scratch[8];
  const uint8_t* source = DateTimeToInternal(*this, valuePtr, field.DataType, true, scratch);
  TConvertInfo& info = MappingInfo(field);
  info.Source = source;
  // length goes in as the stored length, and on return holds the converted length, or 0 for kinds
  // without one.
  info.SourceLength = HasValueLen(field.DataType) ? length : field.Length;
  info.SourceScale = field.Scale;
  info.Dest = dest;
  info.DestLength = field.GetLength();
  info.DestScale = field.MapScale;
  const TConvertStatus status = field.Converter->GetProc(info);
  // With IgnoreErrors set a failed conversion counts as done, and the caller gets whatever the
  // converter left in dest.
  if (status == csSuccess || field.MapRule->IgnoreErrors) {
    length = field.MapHasValueLen ? static_cast<uint16_t>(info.DestLength) : 0;
    return;
  }
  // Saved because length is zeroed before the error is raised, while the message still needs the
  // stored value at its real size.
  const uint16_t storedLength = length;
  length = 0;
  Variant v;
  GetDataAsVariant(valuePtr, storedLength, field.DataType, field.SubDataType, field.HasParent,
                   field.Fixed, v, false);
  throw EDataMappingError(field.Name, status, VarToStr(v));
}

// Returns the mapped value in a newly allocated buffer rather than a pointer into the record. On
// success it is not freed here, so it passes to the caller, with stored set to false to mark the
// difference.
uint8_t* TCRRecordSet::GetMappedFieldData(const TFieldDesc& fieldDesc, uint8_t* valuePtr,
                                          uint16_t& length, TDataKind& kind, bool& hasParent,
                                          bool& isFixed, bool& stored) {
  const auto* field = dynamic_cast<const TCRFieldDesc*>(&fieldDesc);
  if (field == nullptr || field->Converter == nullptr)
    return TMemData::GetMappedFieldData(fieldDesc, valuePtr, length, kind, hasParent, isFixed,
                                        stored);
  const TDataKind mappedKind = field->Converter->DestType;
  // At least eight bytes are needed because eight are copied out below whatever the kind, and
  // eight spare bytes follow. A four-byte kind thus gets 16 bytes.
  const int64_t size = std::max<int64_t>(GetBufferSize(mappedKind, field->MapLength), 8) + 8;
  auto* buffer = static_cast<uint8_t*>(Marshal::AllocBuffer(size));
  std::memset(buffer, 0, static_cast<size_t>(size));
  // A rule converts from the blob object, never from a heap value.
  if (fieldDesc.IsBlob && !fieldDesc.HasParent) MaterializeHeapValue(valuePtr);
  try {
    GetFieldData(fieldDesc, valuePtr, length, buffer, true);
  } catch (...) {
    Marshal::FreeBuffer(buffer);
    throw;
  }
  // Date and time values come out in their external forms; the caller reads stored forms.
  uint8_t external[8];
  std::memcpy(external, buffer, sizeof external);
  InternalToDateTime(*this, external, buffer, mappedKind);
  kind = mappedKind;
  hasParent = false;
  stored = false;
  return buffer;
}

void TCRRecordSet::PutFieldData(const TFieldDesc& fieldDesc, uint8_t* valuePtr,
                                uint8_t* lengthPtr, const void* value, uint16_t length,
                                bool mapped, bool noRound) {
  const auto& field = static_cast<const TCRFieldDesc&>(fieldDesc);
  if (!mapped || field.Converter == nullptr) {
    TMemData::PutFieldData(fieldDesc, valuePtr, lengthPtr, value, length, mapped, noRound);
    return;
  }
  uint8_t scratch[8];
  // Date and time kinds are converted into scratch, since the record's stored form differs from
  // what the converter writes; other kinds go straight into the record.
  auto* target =
      const_cast<uint8_t*>(DateTimeToInternal(*this, valuePtr, field.DataType, false, scratch));
  TConvertInfo& info = MappingInfo(field);
  info.Source = value;
  info.SourceLength = field.MapHasValueLen ? length : field.GetLength();
  info.SourceScale = field.MapScale;
  info.Dest = target;
  info.DestLength = field.Length;
  info.DestScale = field.Scale;
  const TConvertStatus status = field.Converter->PutProc(info);
  if (status != csSuccess && !field.MapRule->IgnoreErrors) {
    Variant v;
    GetDataAsVariant(static_cast<const uint8_t*>(value), length,
                     TData::PlainKind(field.Converter->DestType),
                     field.SubDataType, false, false, v, false);
    // Raised before the length and any date value are stored. The message shows the value the
    // caller supplied, not what the record held.
    throw EDataMappingError(field.Name, status, VarToStr(v));
  }
  if (lengthPtr != nullptr && HasValueLen(field.DataType))
    StoreLE16(lengthPtr, static_cast<uint16_t>(info.DestLength));
  // True only for date and time kinds, whose result is still in scratch and has to be put into the
  // record.
  if (target != valuePtr) InternalToDateTime(*this, target, valuePtr, field.DataType);
}

void TCRRecordSet::InitRecordLayout() {
  TMemData::InitRecordLayout();
  // Zero means that records have no changed-field bits, and the methods below test for it.
  ChangedFieldsOffset = 0;
  if (!TrackChangedFields || FieldDescs->Count() == 0) return;
  // One bit per field is placed behind the data and the indicators, and the record size is rounded
  // up to even. With DataSize 40, 5 indicator bytes and 9 fields, the bits start at 45 and take (9
  // - 1) / 8 + 1 = 2 bytes, so 47 becomes 48.
  ChangedFieldsOffset = DataSize + GetIndicatorSize();
  int32_t size = ChangedFieldsOffset + (FieldDescs->Count() - 1) / 8 + 1;
  if ((size & 1) != 0) ++size;
  RecordSize = size;
}

bool TCRRecordSet::GetFieldChanged(const TFieldDesc& fieldDesc, uint8_t* record) {
  if (!TrackChangedFields || ChangedFieldsOffset == 0 || fieldDesc.FieldNo == 0) return false;
  // Field numbers start at 1. Field 10 gives bit 9, which is mask 2 in the second byte.
  const int bit = fieldDesc.FieldNo - 1;
  return (record[ChangedFieldsOffset + bit / 8] & (1u << (bit % 8))) != 0;
}

void TCRRecordSet::SetFieldChanged(const TFieldDesc& fieldDesc, uint8_t* record, bool changed) {
  if (!TrackChangedFields || ChangedFieldsOffset == 0 || fieldDesc.FieldNo == 0) return;
  const int bit = fieldDesc.FieldNo - 1;
  uint8_t& byte = record[ChangedFieldsOffset + bit / 8];
  if (changed)
    byte = static_cast<uint8_t>(byte | (1u << (bit % 8)));
  else
    byte = static_cast<uint8_t>(byte & ~(1u << (bit % 8)));
}

void TCRRecordSet::InitRecord(uint8_t* record) {
  TMemData::InitRecord(record);
  // A new record starts with no field marked as changed; the byte count must match the one in
  // InitRecordLayout.
  if (TrackChangedFields && ChangedFieldsOffset > 0)
    std::memset(record + ChangedFieldsOffset, 0,
                static_cast<size_t>((FieldDescs->Count() - 1) / 8 + 1));
}

TCRTableInfo* TCRRecordSet::GetUpdatingTableInfo() const {
  if (!TablesInfo || TablesInfo->Count() == 0 || UpdatingTableIndex < 0 ||
      UpdatingTableIndex >= TablesInfo->Count())
    return nullptr;
  return TablesInfo->GetItem(UpdatingTableIndex);
}

// Turns the UpdatingTable name into an index in TablesInfo. An empty name selects the first table,
// if there is one.
void TCRRecordSet::ResolveUpdatingTable() {
  const std::string name = Command->GetSQLInfo().NormalizeName(UpdatingTable);
  if (TablesInfo->Count() > 0) {
    int index = 0;
    if (!name.empty()) {
      // The table name is tried before the alias, and FindUpdatingTableIndex has the last word. An
      // unknown name raises before the index changes.
      index = TablesInfo->IndexByName(name);
      if (index < 0) index = TablesInfo->IndexByAlias(name);
      if (index < 0) index = FindUpdatingTableIndex(name);
      if (index < 0) throw Exception(Format(SWrongUpdatingTable, {name}));
    }
    UpdatingTableIndex = index;
  } else if (!name.empty()) {
    // With no tables known from the statement, the given name becomes the sole entry.
    TCRTableInfo* info = TablesInfo->Add();
    info->SetTableName(name);
    UpdatingTableIndex = 0;
  }
  // Key lists, data lists and the identity field all depend on which table is updated, so they are
  // renewed together.
  ForgetFieldCaches();
  DetectIdentityField();
}

void TCRRecordSet::DetectIdentityField() {
  IdentityField = nullptr;
  TCRTableInfo* table = GetUpdatingTableInfo();
  if (table == nullptr) return;
  for (const auto& fd : *FieldDescs) {
    auto* field = static_cast<TCRFieldDesc*>(fd.get());
    if (field->FieldKind == fkCalculated || field->HasParent) continue;
    // The first auto-increment field that belongs to the updating table wins. One from a joined
    // table is passed over.
    if (field->IsAutoIncrement && field->TableInfo == table) {
      IdentityField = field;
      return;
    }
  }
}

// Explicit KeyFields come first, then the identity field, then the names from KeyFieldsSource. The
// cache slot follows UseAlternateKeyFields, not flag itself.
void TCRRecordSet::GetKeyFields(TFieldDescList& list, bool flag) {
  const int cache = UseAlternateKeyFields(flag) ? 1 : 0;
  if (FKeyFieldsValid[cache]) {
    list = FKeyFields[cache];
    return;
  }
  list.clear();
  if (!KeyFields.empty()) {
    TSQLInfo& info = Command->GetSQLInfo();
    // Positions count from 1, and ExtractFieldName moves pos past each name, which ends the loop.
    size_t pos = 1;
    while (pos <= KeyFields.size()) {
      std::string name = ExtractFieldName(KeyFields, pos);
      if (name.empty()) continue;
      name = info.NormalizeName(name, false, true);
      auto* field = static_cast<TCRFieldDesc*>(FindField(name));
      if (field == nullptr) throw Exception(Format(SKeyFieldNotFound, {name}));
      list.push_back(field);
    }
  } else if (IdentityField != nullptr) {
    list.push_back(IdentityField);
  } else {
    GetKeyFieldDescs(list);
  }
  FKeyFields[cache] = list;
  // Marked valid last, so an unknown key field that raises above does not leave a half-built list
  // in use.
  FKeyFieldsValid[cache] = true;
}

void TCRRecordSet::GetKeyFieldDescs(TFieldDescList& list) {
  list.clear();
  TCRTableInfo* table = GetUpdatingTableInfo();
  // Without a key-fields source the list stays empty, and a caller that needs keys reports it.
  if (table == nullptr || !KeyFieldsSource) return;
  const std::string names = KeyFieldsSource(table->GetTableName());
  TSQLInfo& info = Command->GetSQLInfo();
  size_t pos = 1;
  while (pos <= names.size()) {
    std::string name = ExtractFieldName(names, pos);
    if (name.empty()) continue;
    // A name with no matching field in the result is skipped, whereas GetKeyFields raises for one
    // listed in KeyFields.
    if (auto* field = static_cast<TCRFieldDesc*>(FindField(info.NormalizeName(name, false, true))))
      list.push_back(field);
  }
}

void TCRRecordSet::CollectDataFieldDescs(TFieldDescList& list, bool forAllTables) {
  list.clear();
  TCRTableInfo* table = GetUpdatingTableInfo();
  for (const auto& fd : *FieldDescs) {
    auto* field = static_cast<TCRFieldDesc*>(fd.get());
    if (field->FieldKind == fkCalculated || field->HasParent) continue;
    // With no updating table, table is null, so only fields that have no table of their own match.
    if (!forAllTables && field->TableInfo != table) continue;
    if (field == IdentityField && !IdentityFieldIsUpdatable()) continue;
    list.push_back(field);
  }
}

void TCRRecordSet::GetDataFields(TFieldDescList& list, bool forAllTables) {
  const int cache = forAllTables ? 1 : 0;
  if (!FDataFieldsValid[cache]) {
    CollectDataFieldDescs(FDataFields[cache], forAllTables);
    FDataFieldsValid[cache] = true;
  }
  list = FDataFields[cache];
}

// The one flag serves both calls: it helps choose the key list and, for the data fields, asks for
// those of all tables.
void TCRRecordSet::GetKeyAndDataFields(TFieldDescList (&lists)[2], bool flag) {
  GetKeyFields(lists[0], flag);
  GetDataFields(lists[1], flag);
}

std::unique_ptr<TCRRecordSet> CreateRecordSetFor(TCRConnection& connection) {
  auto recordSet = connection.NewRecordSet();
  // The connection is passed on to the record set's command, so that command must already exist at
  // this point.
  recordSet->SetConnection(&connection);
  return recordSet;
}

}  // namespace travo
