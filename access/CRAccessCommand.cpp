/*
 * Holds the values bound to SQL parameters and turns a caller's SQL into text the engine can
 * execute, singly or in batches. A TParamDesc keeps one value in Value, or from two rows up an
 * array in FValues, with reference counts on the objects inside. SetSQL runs ParseSQL, which
 * replaces markers by '?', records their positions in ParamsInfo and detects the statement type.
 * ExecuteBatch checks that type and the row count, then runs the rows through a second command,
 * BatchCommand, inside a transaction or savepoint where one is needed. Parameter values must be
 * set before ExecuteBatch, which reads its row limit from the first parameter.
 */
#include "access/CRAccess.h"

#include <cinttypes>
#include <cstdio>

#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"

namespace travo {

// =============================================================================================
// Parameters

namespace {

bool IsBlobKind(TDataKind kind) {
  return kind == dkBlob || kind == dkText || kind == dkWText || kind == dkObject;
}

// Returns the object without taking a reference, and null for a Variant of another type.
TSharedObject* ElementObject(const Variant& v) {
  return v.VType() == varByRef ? static_cast<TSharedObject*>(v.RefPointer()) : nullptr;
}

}  // namespace

// An exception leaving a destructor would end the program, so failures during release are
// swallowed here.
TParamDesc::~TParamDesc() {
  try {
    FreeBlobs();
    FreeValues();
  } catch (...) {
  }
}

// Row 0 passes even when ValueCount is 0 or 1, because it then stands for the single Value. With
// ValueCount 3, rows 0 to 2 pass and 3 throws.
void TParamDesc::CheckRow(int row) const {
  if (row < 0 || (row > 0 && row >= ValueCount)) throw ERangeError(SArrayIndexOutOfRange);
}

// Returns the slot to write to. Detach must run before the reference is taken, since it replaces
// the array. The row is not checked here, so callers run CheckRow first.
Variant& TParamDesc::Element(int row) {
  if (ValueCount < 2 || !FValues) return Value;
  Detach();
  return (*FValues)[static_cast<size_t>(row)];
}

void TParamDesc::ReleaseElementObject(Variant& element) {
  if (TSharedObject* obj = ElementObject(element)) obj->Release();
  element.Clear();
}

void TParamDesc::Detach() {
  if (!FBorrowed || !FValues) return;
  // Writing through the parameter never changes the caller's array: the parameter takes its own
  // copy first, holding a reference of its own on every shared object in it.
  auto copy = std::make_shared<TParamValues>(*FValues);
  // These references balance the Release calls made later on the copied slots; without them the
  // caller's objects would be released too early.
  for (const Variant& element : *copy)
    if (TSharedObject* obj = ElementObject(element)) obj->AddRef();
  FValues = std::move(copy);
  FBorrowed = false;
}

void TParamDesc::AllocValues() {
  FBorrowed = false;
  if (ValueCount >= 2) FValues = std::make_shared<TParamValues>(static_cast<size_t>(ValueCount));
}

// FreeBlobs has to run while FValues and FBorrowed are still set, because they tell it whose
// objects may be released. ValueCount stays as it was, so a caller that goes on using the
// parameter sets it or calls AllocValues next.
void TParamDesc::FreeValues() {
  FreeBlobs();
  if (FValues) {
    FValues.reset();  // drops this parameter's share only
    FBorrowed = false;
    Value.Clear();
  }
}

// An empty blob counts as null, and so does an object that is not a TBlob. With fewer than two
// rows the row number is ignored and the single value's state is returned.
bool TParamDesc::GetItemNull(int row) const {
  if (ValueCount < 2 || !FValues) return GetNull();
  const Variant& element = (*FValues).at(static_cast<size_t>(row));
  if (IsBlobDataType()) {
    if (TSharedObject* obj = ElementObject(element)) {
      auto* blob = dynamic_cast<TBlob*>(obj);
      return blob == nullptr || blob->IsEmpty();
    }
  }
  return VarIsEmpty(element) || VarIsNull(element);
}

void TParamDesc::SetItemNull(int row, bool value) {
  if (!value) return;
  if (ValueCount < 2 || !FValues) {
    SetNull(true);
    return;
  }
  CheckRow(row);
  Variant& element = Element(row);
  if (IsBlobDataType()) {
    ReleaseElementObject(element);
    element = Variant::Null();
  } else {
    element = Variant::Null();
  }
}

TSharedObject* TParamDesc::GetItemObject(int row) const {
  return ElementObject(GetItemPtr(row));
}

// Stores the object with a reference of its own for the slot. Setting the object that is already
// there returns early, since releasing it first could destroy it before AddRef.
void TParamDesc::SetItemObject(int row, TSharedObject* obj) {
  CheckRow(row);
  Variant& element = Element(row);
  if (ElementObject(element) == obj && obj != nullptr) return;
  // A blob made by AllocBlobs for the single value is counted by BlobObject, while Value carries a
  // bare pointer. Resetting BlobObject gives back that reference, so a Release through the slot
  // would be one too many.
  if (&element == &Value && BlobObject && ElementObject(element) == BlobObject.get()) {
    BlobObject.Reset();
    element.Clear();
  } else {
    ReleaseElementObject(element);
  }
  if (obj == nullptr) {
    element = Variant::Null();
    return;
  }
  obj->AddRef();
  element = Variant::FromRef(varByRef, obj);
}

Variant TParamDesc::GetItemValue(int row) const { return GetItemPtr(row); }

// The null flag is taken from the value as passed, because an encrypted null may no longer look
// null. IsNull describes the single value; with more rows GetItemNull looks at the elements.
void TParamDesc::SetItemValue(int row, const Variant& value) {
  CheckRow(row);
  Variant& element = Element(row);
  if (&element != &Value) ReleaseElementObject(element);
  element = OnEncrypt ? OnEncrypt(value) : value;
  if (ValueCount <= 1) IsNull = VarIsEmpty(value) || VarIsNull(value);
}

void TParamDesc::SetItemText(int row, std::string_view text) {
  if (OnEncrypt) {
    SetItemValue(row, Variant(text));
    return;
  }
  CheckRow(row);
  Variant& element = Element(row);
  // Batches put text of similar length in the same slot row after row: the previous row's buffer
  // takes it without an allocation when no other Variant holds it.
  if (element.VType() == varString && element.CustomData().use_count() == 1) {
    const_cast<std::string&>(element.StrRef()).assign(text.data(), text.size());
  } else {
    if (&element != &Value) ReleaseElementObject(element);
    element = Variant(text);
  }
  if (ValueCount <= 1) IsNull = false;
}

void TParamDesc::SetItemInt64(int row, int64_t value) {
  if (OnEncrypt) {
    SetItemValue(row, Variant(value));
    return;
  }
  CheckRow(row);
  Variant& element = Element(row);
  if (&element != &Value) ReleaseElementObject(element);
  element.SetInt64(value);
  if (ValueCount <= 1) IsNull = false;
}

void TParamDesc::SetItemDouble(int row, double value) {
  if (OnEncrypt) {
    SetItemValue(row, Variant(value));
    return;
  }
  CheckRow(row);
  Variant& element = Element(row);
  if (&element != &Value) ReleaseElementObject(element);
  element.SetDouble(value);
  if (ValueCount <= 1) IsNull = false;
}

// Copies the description and the null flag but not Value, ValueCount or the array, so values have
// to be set separately.
void TParamDesc::Assign(const TParamDesc& source) {
  Name = source.Name;
  DataType = source.DataType;
  SubDataType = source.SubDataType;
  ParamType = source.ParamType;
  Size = source.Size;
  IsNull = source.IsNull;
  Flag1 = source.Flag1;
  ConvertEOL = source.ConvertEOL;
  Flag3 = source.Flag3;
}

void TParamDesc::Clear() {
  if (ValueCount > 1) SetValueCount(1);
  if (BlobObject) {
    if (ElementObject(Value) == BlobObject.get()) Value.Clear();
    BlobObject.Reset();
  }
}

int32_t TParamDesc::GetMaxStringSize(TCRConnection* connection) const {
  Variant v;
  connection->GetProp(pkMaxStringSize, v);
  return v.AsInteger();
}

// FreeBlobs runs before DataType changes because it acts on blob kinds alone: under a new non-blob
// type the old objects would stay unreleased. Multi-row storage is rebuilt, so the type has to be
// set before the values.
void TParamDesc::SetDataType(TDataKind value) {
  if (value == DataType) return;
  FreeBlobs();
  DataType = value;
  if (ValueCount > 1) {
    FreeValues();
    AllocValues();
  }
}

// A changed count discards the array even when it grows: going from 10 to 20 rows gives 20 new
// slots. Setting the current count again keeps the values.
void TParamDesc::SetValueCount(int32_t value) {
  if (value == ValueCount) return;
  FreeValues();
  ValueCount = value;
  AllocValues();
}

void TParamDesc::SetSize(int32_t value) {
  if (value == Size) return;
  if (ValueCount > 1) FreeValues();
  Size = value;
  if (ValueCount > 1) AllocValues();
}

void TParamDesc::SetValue(const Variant& value) {
  if (const TVarArray* array = value.IsArray() ? value.Array() : nullptr) {
    // A variant array of per-row values: the parameter gets its own copy of the elements.
    auto values = std::make_shared<TParamValues>();
    values->reserve(array->ElementCount());
    for (size_t i = 0; i < array->ElementCount(); ++i) values->push_back(array->Get(i));
    // SetValueArray marks the copy as borrowed, so its objects are not released here and the first
    // write goes through Detach.
    SetValueArray(std::move(values));
    return;
  }
  Value = OnEncrypt ? OnEncrypt(value) : value;
  IsNull = VarIsEmpty(value) || VarIsNull(value);
}

// Shares the given array without copying it. FBorrowed keeps FreeBlobs away from its objects and
// makes the first write take a copy. The row count comes from the array; a null pointer gives 0
// rows.
void TParamDesc::SetValueArray(TParamValuesPtr values) {
  FreeValues();
  ValueCount = values ? static_cast<int32_t>(values->size()) : 0;
  FValues = std::move(values);
  FBorrowed = true;
  IsNull = false;
}

const Variant& TParamDesc::GetItemPtr(int row) const {
  CheckRow(row);
  if (ValueCount < 2 || !FValues) return Value;
  return (*FValues)[static_cast<size_t>(row)];
}

void TParamDesc::AllocBlobs() {
  if (!IsBlobDataType()) return;
  if (ValueCount >= 2 && FValues) {
    for (int row = 0; row < ValueCount; ++row) {
      if (GetItemObject(row) != nullptr) continue;
      TRefPtr<TBlob> blob = TBlob::Create(DataType == dkWText);
      // SetItemObject takes a reference for the slot and the local pointer gives up its own at the
      // end of the pass, which leaves the slot as the owner.
      SetItemObject(row, blob.get());
    }
  } else if (!BlobObject) {
    // For a single value BlobObject owns the blob and Value holds an uncounted pointer to it,
    // which is why the two are cleared together elsewhere.
    BlobObject = TBlob::Create(DataType == dkWText);
    SetObject(BlobObject.get());
  }
}

void TParamDesc::FreeBlobs() {
  if (!IsBlobDataType()) return;
  // The objects of a borrowed array are the caller's.
  if (FValues && !FBorrowed) {
    for (Variant& element : *FValues)
      if (ElementObject(element) != nullptr) {
        ReleaseElementObject(element);
        element = Variant::Null();
      }
  }
  if (BlobObject) {
    if (ElementObject(Value) == BlobObject.get()) Value.Clear();
    BlobObject.Reset();
  }
}

bool TParamDesc::IsBlobDataType() const { return IsBlobKind(DataType); }

TSharedObject* TParamDesc::GetObject() const { return ElementObject(Value); }

// Takes no reference: the caller, or BlobObject for a blob made by AllocBlobs, has to keep the
// object alive.
void TParamDesc::SetObject(TSharedObject* obj) {
  Value = obj != nullptr ? Variant::FromRef(varByRef, obj) : Variant();
}

// An object in Value stays in place, and IsNull alone records the change. Value itself is
// rewritten for a single row that holds no object.
void TParamDesc::SetNull(bool value) {
  IsNull = value;
  if (GetObject() == nullptr && ValueCount == 1) {
    if (value)
      Value = Variant::Null();
    else
      Value.Clear();
  }
}

// Returns the first match, so of two parameters with the same name the earlier one is found; -1
// means there is none.
int TParamDescs::FindParamIndex(std::string_view name) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(GetItem(i)->Name, name)) return i;
  return -1;
}

TParamDesc* TParamDescs::FindParam(std::string_view name) const {
  int i = FindParamIndex(name);
  return i >= 0 ? GetItem(i) : nullptr;
}

// =============================================================================================
// Commands

namespace {
class TBaseCommandClass final : public TCRCommandClass {};
}  // namespace

const TCRCommandClass& TCRCommandClass::Base() {
  static TBaseCommandClass instance;
  return instance;
}

std::unique_ptr<TCRCommand> TCRCommandClass::NewCommand() const { RaiseAbstractError(); }

std::unique_ptr<TSQLInfo> TCRCommandClass::NewSQLInfo() const {
  return std::make_unique<TSQLInfo>(GetParserClass());
}

TSQLParserClass TCRCommandClass::GetParserClass() const {
  RaiseAssertion(SMustBeOverrided, "CRAccess", __LINE__);
}

std::unique_ptr<TParamDesc> TCRCommandClass::NewParamDesc() const {
  return std::make_unique<TParamDesc>();
}

std::unique_ptr<TCRMapRules> TCRCommandClass::NewMapRules() const {
  return std::make_unique<TCRMapRules>();
}

TCRCommand::~TCRCommand() = default;

void TCRCommand::EnsureBatchCommand() {
  if (BatchCommand) return;
  TRAVO_ASSERT(Connection != nullptr);
  BatchCommand = Connection->GetCommandClass().NewCommand();
  BatchCommand->ParentCommand = this;
  BatchCommand->SetConnection(Connection);
  // With VerbatimSQL on, SetSQL takes the text from GetBatchSQL as it is, so the '?' markers in it
  // are not parsed a second time.
  BatchCommand->SetProp(pkVerbatimSQL, true);
  BatchCommand->TrimFixedChar = TrimFixedChar;
}

void TCRCommand::InternalExecuteBatch(int iters, int offset) {
  TRAVO_ASSERT(BatchCommand != nullptr);
  // SetSQL resets BatchIters to 1 and BatchOffset to 0, so both have to be assigned after it.
  BatchCommand->SetSQL(GetBatchSQL(iters, offset));
  BatchCommand->BatchIters = iters;
  BatchCommand->BatchOffset = offset;
  BatchCommand->BatchProcessedRows = 0;
  BatchCommand->Execute();
}

void TCRCommand::Unprepare() {
  SetCursorState(cuInactive);
  if (BatchCommand && BatchCommand->GetPrepared()) BatchCommand->Unprepare();
}

bool TCRCommand::GetPrepared() const { RaiseAbstractError(); }
void TCRCommand::Execute() { RaiseAbstractError(); }
TCommandCursorState TCRCommand::GetCursorState() const { RaiseAbstractError(); }
void TCRCommand::SetCursorState(TCommandCursorState) { RaiseAbstractError(); }
void TCRCommand::CreateProcCall(const std::string&) { RaiseAbstractError(); }

// The object's address keeps the names of commands that are alive at the same time apart. Address
// 0x7F10 gives SAVEPOINT_BU_0000000000007F10.
std::string TCRCommand::BatchSavepointName() const {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%016" PRIX64,
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
  return std::string("SAVEPOINT_BU_") + hex;
}

void TCRCommand::ExecuteBatch(int iters, int offset) {
  if (!IsDMLStatement()) throw Exception(SNotAllowableForBulk);
  // The sum is taken in 64 bits so that it cannot overflow an int. With 100 values, offset 90 and
  // iters 10 pass, while iters 11 gives 101 and throws.
  if (Params.Count() > 0 &&
      static_cast<int64_t>(offset) + iters > Params.GetItem(0)->GetValueCount())
    throw Exception(SInvalidBatchParamsCount);
  EnsureBatchCommand();
  TRAVO_ASSERT(Connection != nullptr);
  TCRTransaction* transaction = Connection->GetInternalTransaction();
  const bool wasActive = transaction->GetInTransaction();
  // Held on every path while the batch runs inside a transaction someone else opened.
  std::unique_lock<std::recursive_mutex> lock;
  if (wasActive) lock = std::unique_lock<std::recursive_mutex>(transaction->GetLock());
  std::string savepoint;
  bool startedHere = false;
  const int perExecution = GetBatchIters(iters);
  try {
    // When GetBatchIters returns something other than iters, the batch is wrapped even if
    // UseTransactionForBatch says no, so that a failure part-way can be undone as a whole.
    if ((UseTransactionForBatch() || perExecution != iters) && !wasActive) {
      transaction->StartTransaction();
      startedHere = true;
    }
    // Inside the caller's transaction a savepoint takes the place of StartTransaction, so a failed
    // batch can be undone without losing the caller's earlier work.
    if ((UseSavepointForBatch() || perExecution != iters) && wasActive &&
        transaction->GetInTransaction()) {
      savepoint = BatchSavepointName();
      transaction->Savepoint(savepoint);
    }
    InternalExecuteBatch(iters, offset);
    if (transaction->GetInTransaction() && !wasActive) transaction->Commit();
  } catch (...) {
    // Undo exactly what this batch opened: its savepoint, or the transaction it started. A
    // transaction that was running before the batch stays open.
    try {
      // The failure may have ended the transaction already, and then there is nothing to roll
      // back. An error from the rollback itself is swallowed below, so that the original one
      // reaches the caller.
      if (transaction->GetInTransaction()) {
        if (!savepoint.empty())
          transaction->RollbackToSavepoint(savepoint);
        else if (startedHere && !wasActive)
          transaction->Rollback();
      }
    } catch (...) {
    }
    if (OnAfterExecute) OnAfterExecute(false);
    throw;
  }
  if (lock.owns_lock()) lock.unlock();
  if (OnAfterExecute) OnAfterExecute(true);
}

// Forgets what was known about the previous statement. Verbatim SQL, or SQL without markers, stays
// stNotDetected until IsDMLStatement needs the type.
void TCRCommand::SetSQL(const std::string& sql) {
  StatementType = stNotDetected;
  BatchIters = 1;
  BatchOffset = 0;
  UserSQL = sql;
  NativeSQL = VerbatimSQL ? sql : ParseSQL(sql, &Params, "");
}

// Without a connection a private TSQLInfo is created once and kept, so SQL can be parsed before a
// connection is assigned.
TSQLInfo& TCRCommand::GetSQLInfo() {
  if (Connection) return Connection->GetSQLInfo();
  if (!OwnSQLInfo) OwnSQLInfo = CreateSQLInfo();
  return *OwnSQLInfo;
}

void TCRCommand::AddParamInfo(const std::string& name, int32_t startPosition, int32_t endPosition,
                              TParamDesc* param) {
  TDAParamInfo* info = ParamsInfo.Add();
  info->ParamName = name;
  info->StartPosition = startPosition;
  info->EndPosition = endPosition;
  info->ParamRef = param;
}

TParamDesc* TCRCommand::AddParam() {
  auto param = CommandClass().NewParamDesc();
  param->Owner = this;
  TParamDesc* raw = param.get();
  Params.Add(std::move(param));
  return raw;
}

// Copies the text between markers unchanged and lets HandleMarker write the replacements. "a=:id
// AND b=?" becomes "a=? AND b=?" with the names id and p1. With params null the markers are
// renamed with renamePrefix instead, and ParamsInfo stays empty.
std::string TCRCommand::ParseSQL(const std::string& sql, TParamDescs* params,
                                 const std::string& renamePrefix) {
  ParamsInfo.Clear();
  if (ScanParams && params != nullptr) params->Clear();
  if (sql.find(':') == std::string::npos && sql.find('?') == std::string::npos) return sql;
  StatementType = stUnknown;
  std::string builder;
  builder.reserve(sql.size() + sql.size() / 2);
  auto parser = CommandClass().GetParserClass()(sql);
  // Blanks must be reported, since a blank right after a marker ends an unnamed parameter.
  // Comments are skipped by the lexer, so markers inside them are not seen, but their text is
  // still copied with the slices of sql.
  parser->OmitBlank = false;
  parser->OmitComment = true;
  parser->KeepQuotes = true;
  parser->DecSeparator = '.';
  int64_t start = 0;  // 0-based start of the text not yet copied
  int count = 0;
  TLexemCode prev = lxEndOfText;
  std::string lexem;
  for (;;) {
    TLexemCode code = parser->GetNext(lexem);
    if (code == lxEndOfText) break;
    if (code == lxColon || code == lxQuestion) {
      // The marker is one character, right before the lexer's position.
      const int64_t markerPos = parser->CurrPos() - 1;
      builder.append(sql, static_cast<size_t>(start), static_cast<size_t>(markerPos - start));
      HandleMarker(*parser, code == lxColon ? ':' : '?', prev, count, builder, params,
                   renamePrefix);
      ++count;
      start = parser->CurrPos();
      prev = code;
      continue;
    }
    prev = code;
  }
  if (start < static_cast<int64_t>(sql.size())) builder.append(sql, static_cast<size_t>(start));
  // The statement type follows the same rule with and without parameter markers.
  DetectSQLTypeOf(sql);
  return builder;
}

// Decides whether the marker is a parameter. If not, the marker and the lexem read after it go
// back into the text: a second ':' is neither a name nor an end, so "x::int" passes unchanged when
// the lexer returns the colons one by one.
void TCRCommand::HandleMarker(TSQLParser& parser, char marker, TLexemCode codeBefore, int count,
                              std::string& builder, TParamDescs* params,
                              const std::string& renamePrefix) {
  std::string lexem;
  TLexemCode code = parser.GetNext(lexem);
  bool at = false;
  if (code == lxAt) {
    at = true;
    code = parser.GetNext(lexem);
  }
  const bool named = code == lxIdentifier || code == lxNumber || code >= 100;
  // ';' ends an unnamed marker like ',' and ')'. A '?' is a parameter whatever follows it: the
  // engine binds every '?' outside literals, so one left in the text would be bound to nothing.
  const bool unnamed = code == lxComma || code == lxRightParen || code == lxSemicolon ||
                       code == lxBlank || code == lxEndOfText || (marker == '?' && !named && !at);
  if ((!named && !unnamed) || IsNotParameter(code, codeBefore)) {
    builder += marker;
    if (at) builder += '@';
    builder += lexem;
    return;
  }
  std::string name;
  if (!named) {
    // count includes markers that turned out not to be parameters, so these numbers can have gaps.
    // The lexem after an unnamed marker is ordinary text and is put back for ParseSQL to copy.
    name = "p" + std::to_string(count);
    parser.Back();
  } else {
    name = at ? "@" + lexem : lexem;
    // A name may begin with digits, which arrive as a number followed by an identifier: ":1st" is
    // joined to "1st". Another kind of lexem after the number is put back.
    if (code == lxNumber) {
      std::string next;
      if (parser.GetNext(next) == lxIdentifier)
        name += next;
      else
        parser.Back();
    }
  }
  TSQLInfo& info = GetSQLInfo();
  if (name.size() >= 2 && name.front() == info.LeftQuote() && name.back() == info.RightQuote())
    name = name.substr(1, name.size() - 2);
  if (params != nullptr) {
    TParamDesc* param = nullptr;
    if (ScanParams) {
      param = AddParam();
      param->SetName(name);
    } else if (ParamsInfo.Count() < params->Count()) {
      // With ScanParams off, the caller's parameters are matched to markers by position. A marker
      // beyond the end of the list is recorded with a null param.
      param = params->GetItem(ParamsInfo.Count());
    }
    builder += '?';
    // The size after appending is the 1-based position of the '?': for "a=?" it is 3, and the end
    // position is 4.
    const auto pos = static_cast<int32_t>(builder.size());
    AddParamInfo(name, pos, pos + 1, param);
    ParamAdded(builder, parser, param);
  } else {
    builder += renamePrefix;
    builder += name;
  }
}

void TCRCommand::DetectSQLTypeOf(const std::string& sql) {
  StatementType = stUnknown;
  auto parser = CommandClass().GetParserClass()(sql);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  parser->KeepQuotes = true;
  std::string lexem;
  TLexemCode code = parser->GetNext(lexem);
  TSQLInfo& info = GetSQLInfo();
  // The scan for RETURNING is skipped where the dialect has no such clause, because the word could
  // be an ordinary name there.
  auto returningFollows = [&]() {
    if (!info.IsReturningSupported()) return false;
    return parser->ToLexem(lxReturning, false) == lxReturning;
  };
  switch (code) {
    case lxDelete: StatementType = stDelete; break;
    case lxInsert: StatementType = returningFollows() ? stInsertReturning : stInsert; break;
    case lxUpdate: StatementType = returningFollows() ? stUpdateReturning : stUpdate; break;
    case lxWith: StatementType = stSelect; break;
    case lxSelect: {
      // "SELECT a INTO t FROM b" stops at INTO, "SELECT a FROM b INTO c" needs the second scan
      // below, and "SELECT 1" has neither word and becomes stSelectNoFrom.
      TLexemCode found = parser->ToLexemOf({lxFrom, lxInto});
      if (found == lxInto)
        StatementType = stSelectInto;
      else if (found == lxFrom)
        StatementType = parser->ToLexem(lxInto, false) == lxInto ? stSelectInto : stSelect;
      else
        StatementType = stSelectNoFrom;
      break;
    }
    default:
      StatementType = info.IsRowReturningKeyword(code) ? stOtherQuery : stUnknown;
      break;
  }
}

// Depends on the enum order: the values from stInsert to stUpdateReturning must be exactly the
// kinds that ExecuteBatch may run.
bool TCRCommand::IsDMLStatement() {
  if (StatementType == stNotDetected) DetectSQLType();
  return StatementType >= stInsert && StatementType <= stUpdateReturning;
}

bool TCRCommand::SetProp(int code, const Variant& value) {
  switch (code) {
    case pkAutoTransactions: AutoCommit = value.AsBoolean(); return true;
    case pkScanParams: {
      const bool scan = value.AsBoolean();
      const bool changed = scan != ScanParams;
      ScanParams = scan;
      // Turning scanning on rebuilds Params from the SQL already set, which discards the values in
      // them. Turning it off leaves the list alone.
      if (changed && scan && !UserSQL.empty()) NativeSQL = ParseSQL(UserSQL, &Params, "");
      return true;
    }
    case pkVerbatimSQL: VerbatimSQL = value.AsBoolean(); return true;
    case pkQuoteNames: QuoteNames = value.AsBoolean(); return true;
    case pkNumericAsCurrency: NumericAsCurrency = value.AsBoolean(); return true;
    case pkNumericAsBCD: NumericAsBCD = value.AsBoolean(); return true;
    case pkBatchIters: BatchIters = value.AsInteger(); return true;
    case pkBatchOffset: BatchOffset = value.AsInteger(); return true;
    case 29: case 31: case pkBatchProcessedRows: case 89: case 92:
      return true;
    default:
      RaiseUnknownProp(code);
  }
}

bool TCRCommand::GetProp(int code, Variant& value) {
  value.Clear();
  switch (code) {
    case pkScanParams: value = ScanParams; return true;
    case pkVerbatimSQL: value = VerbatimSQL; return true;
    case pkQuoteNames: value = QuoteNames; return true;
    case pkBatchProcessedRows: value = BatchProcessedRows; return true;
    case 29: value = true; return true;
    case 32: case 40: case 92: value = false; return true;
    case 89: value = int32_t{0}; return true;
    default:
      RaiseUnknownProp(code);
  }
}

}  // namespace travo
