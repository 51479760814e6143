#include "python/Python_Cursor.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <sqlite3.h>
#include <utility>

#include "platform/Locale.h"
#include "platform/TextUtils.h"
#include "provider/DBFConnection.h"
#include "python/Python_Connection.h"
#include "python/Python_Description.h"
#include "python/Python_Module.h"
#include "python/Python_ModuleInfo.h"
#include "python/Python_TypeCast.h"
#include "sqlite/LiteClassesVirtual.h"
#include "sqlite/LiteParserVirtual.h"

namespace travo {

const char* const PythonCursorStateNames[8] = {"NEW",       "PREPARED", "PARAMETERS SET",
                                               "EXECUTED",  "FETCHING", "FETCHED",
                                               "CLOSING",   "CLOSED"};

namespace {

constexpr const char* SCursorClosed = "the cursor already closed";
constexpr const char* SConnectionClosed = "connection is closed";
constexpr const char* SRecursiveUse = "Recursive use of cursors not allowed.";
constexpr const char* SNamedCursor = "named cursor can not be executed more than once";
constexpr const char* SNoRows = "the cursor does not return rows";
constexpr const char* SNotExecuted = "cannot fetch from a cursor which is not executed yet";
constexpr const char* SNoQuery = "no query specified";
constexpr const char* SInvalidQuery = "invalid query specified";
constexpr const char* SNoProcedure = "no procedure specified";
constexpr const char* SInvalidProcedure = "invalid procedure specified";
constexpr const char* SEmptyQuery = "cannot execute a cursor with an empty query";
constexpr const char* SOneStatement = "You can only execute one statement at a time.";
constexpr const char* SInvalidScrollMode = "invalid scroll mode";
constexpr const char* SInvalidScrollValue = "invalid scroll value";

TPyCursorObject* AsCursor(PyObject* self) { return reinterpret_cast<TPyCursorObject*>(self); }

// Whether a statement opens a transaction with autocommit off: as in sqlite3, one that changes
// rows (INSERT, UPDATE, DELETE, REPLACE). Queries, table maintenance (refused inside a
// transaction) and SQLite's own statements (PRAGMA, ATTACH, ...) open none.
std::string FirstWord(const std::string& sql) {
  auto parser = TParser::Create<TLiteParser>(sql);
  parser->OmitComment = true;
  std::string lexem;
  parser->GetNext(lexem);
  return AsciiUpperCase(lexem);
}

bool OpensTransaction(const std::string& sql) {
  const std::string word = FirstWord(sql);
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

// Whether a statement leaves the schema as it was, so that statements prepared before it stand:
// queries and row changes. Any other (CREATE, DROP, ALTER, table maintenance, ATTACH, PRAGMA,
// transaction control, ...) makes the connection's statements be prepared again.
bool KeepsSchema(const std::string& sql) {
  const std::string word = FirstWord(sql);
  return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" ||
         word == "REPLACE" || word == "WITH" || word == "VALUES";
}

// Characters below 33 are trimmed from both ends of a statement text.
std::string Trimmed(std::string_view text) { return std::string(TrimBlanks(text)); }

// The statement text of a str (or, where allowed, bytes as UTF-8); false when it is neither.
bool StatementText(PyObject* object, bool bytesAllowed, std::string& text) {
  if (PyUnicode_Check(object)) {
    text = Trimmed(PyText(object));
    return true;
  }
  if (bytesAllowed && PyBytes_Check(object)) {
    text = Trimmed(std::string_view(PyBytes_AS_STRING(object),
                                    static_cast<size_t>(PyBytes_GET_SIZE(object))));
    return true;
  }
  return false;
}

// How often SQLite has prepared the record set's statement again by itself, for a schema changed
// under it (by another connection too); -1 where that cannot be asked.
int PreparedAgainCount(TCRRecordSet& recordSet) {
  auto* command = dynamic_cast<TSQLiteCommand*>(recordSet.GetCommand());
  if (command == nullptr || command->Statement() == nullptr ||
      command->SQLiteConnection() == nullptr || !command->SQLiteConnection()->GetAPI().Direct)
    return -1;
  return sqlite3_stmt_status(command->Statement(), SQLITE_STMTSTATUS_REPREPARE, 0);
}

// Whether a result column of the record set's statement is computed (no column of a table): only
// such a column can be a parameter, whose type comes from the value bound. True where that
// cannot be asked.
bool HasComputedColumns(TCRRecordSet& recordSet) {
  auto* command = dynamic_cast<TSQLiteCommand*>(recordSet.GetCommand());
  if (command == nullptr || command->Statement() == nullptr ||
      command->SQLiteConnection() == nullptr)
    return true;
  TSQLite3API& api = command->SQLiteConnection()->GetAPI();
  if (api.sqlite3_column_count == nullptr || api.sqlite3_column_table_name == nullptr) return true;
  const int count = api.sqlite3_column_count(command->Statement());
  for (int i = 0; i < count; ++i)
    if (api.sqlite3_column_table_name(command->Statement(), i) == nullptr) return true;
  return false;
}

// The cursor behind a cursor object, closed or not; the Python object lives until it is
// deallocated, and so does this.
TPythonCursor& CursorOf(PyObject* self) {
  TPythonCursor* cursor = AsCursor(self)->Cursor;
  if (!cursor) throw EPythonRaise("InterfaceError", SCursorClosed);
  return *cursor;
}

bool IsClosed(PyObject* self) {
  const TPythonCursor* cursor = AsCursor(self)->Cursor;
  return AsCursor(self)->Closed || !cursor || cursor->State() >= psClosing;
}

// Marks the cursor busy for a call that may run Python code, and keeps the cursor and
// connection objects alive until it ends, whatever that code drops.
class TCursorCall {
 public:
  TCursorCall(PyObject* self, TPythonCursor& cursor)
      : FSelf(PyRef::Borrow(self)),
        FConnection(PyRef::Borrow(AsCursor(self)->Connection)),
        FCursor(cursor) {
    FCursor.BeginCall();
  }
  ~TCursorCall() { FCursor.EndCall(); }
  TCursorCall(const TCursorCall&) = delete;
  TCursorCall& operator=(const TCursorCall&) = delete;

 private:
  PyRef FSelf;
  PyRef FConnection;
  TPythonCursor& FCursor;
};

template <class R, class F>
R Entry(PyObject* self, R failValue, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    // The cursor's handler as it is now: Python code the body ran may have replaced the state
    // behind the object (a second __init__).
    TPythonCursor* cursor = AsCursor(self)->Cursor;
    (cursor ? cursor->ErrorHandler() : ModuleErrorHandler()).RaiseCurrentException();
    return failValue;
  }
}

void SetDescription(PyObject* self, PyRef description) {
  PyObject* old = AsCursor(self)->Description;
  AsCursor(self)->Description = description ? description.Release() : Py_NewRef(Py_None);
  Py_XDECREF(old);
}

void FreeCursorObject(PyObject* self) {
  std::unique_ptr<TPythonCursor> cursor(AsCursor(self)->Cursor);
  AsCursor(self)->Cursor = nullptr;
  if (cursor) {
    cursor->SetPythonObject(nullptr);
    cursor->Close();
  }
}

// Type slots -----------------------------------------------------------------------------------

PyObject* CursorNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  AsCursor(self)->Description = Py_NewRef(Py_None);
  AsCursor(self)->ArraySize = 1;
  return self;
}

int CursorInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return PythonEntry(ModuleErrorHandler(), -1, [&]() {
    static const char* keywords[] = {"conn", "name", nullptr};
    PyObject* conn = nullptr;
    PyObject* nameObject = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|O", const_cast<char**>(keywords),
                                     CurrentModuleType()->ConnectionType().Type(), &conn,
                                     &nameObject))
      return -1;
    std::string name;
    if (PyUnicode_Check(nameObject)) {
      name = PyText(nameObject);
    } else if (PyBytes_Check(nameObject)) {
      name.assign(PyBytes_AS_STRING(nameObject), static_cast<size_t>(PyBytes_GET_SIZE(nameObject)));
    }
    TPythonConnection& connection = OpenConnectionOf(conn);
    // A second __init__ starts over, but not under a call still running on the cursor.
    if (AsCursor(self)->Cursor && AsCursor(self)->Cursor->Busy())
      throw EPythonRaise("ProgrammingError", SRecursiveUse);
    FreeCursorObject(self);
    SetDescription(self, PyRef());
    PyObject* oldConnection = AsCursor(self)->Connection;
    AsCursor(self)->Connection = Py_NewRef(conn);
    Py_XDECREF(oldConnection);
    AsCursor(self)->ArraySize = 1;
    AsCursor(self)->Closed = 0;
    std::unique_ptr<TPythonCursor> cursor =
        CurrentModuleType()->CursorType().NewObject(*CurrentModule());
    cursor->SetPythonObject(self);
    cursor->Init(connection, std::move(name));
    AsCursor(self)->Cursor = cursor.release();
    return 0;
  });
}

void CursorDealloc(PyObject* self) {
  if (AsCursor(self)->Cursor) {
    TPendingError pending;
    PythonEntry(ModuleErrorHandler(), 0, [&]() {
      FreeCursorObject(self);
      return 0;
    });
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
  }
  Py_CLEAR(AsCursor(self)->Description);
  // Last: this may free the connection object.
  Py_CLEAR(AsCursor(self)->Connection);
  Py_TYPE(self)->tp_free(self);
}

PyObject* CursorRepr(PyObject* self) {
  const TPythonCursor* cursor = AsCursor(self)->Cursor;
  const TPythonCursorState state = cursor ? cursor->State() : psClosed;
  return PyUnicode_FromFormat("<cursor object at %p; cursor state: %s>", self,
                              PythonCursorStateNames[state]);
}

PyObject* CursorIter(PyObject* self) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() {
    CursorOf(self).CheckState(coFetch);
    return Py_NewRef(self);
  });
}

PyObject* CursorIterNext(PyObject* self) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    TPythonCursor& cursor = CursorOf(self);
    cursor.CheckState(coFetch);
    TCursorCall call(self, cursor);
    PyRef row = cursor.Fetch(fmOne, 1);
    if (row.Get() == Py_None) return nullptr;  // the end: no error set
    return row.Release();
  });
}

// Methods --------------------------------------------------------------------------------------

PyObject* RunExecute(PyObject* self, const std::string& text, bool isProc, PyObject* parameters,
                     bool many) {
  TPythonCursor& cursor = CursorOf(self);
  cursor.CheckState(coExecute);
  // A text of several statements would run all but the last out of the cursor's sight: it is
  // refused before any of them runs.
  if (!isProc && LiteHasSeveralStatements(text))
    throw EPythonRaise("ProgrammingError", SOneStatement);
  SetDescription(self, PyRef());
  PyRef description;
  PyRef result;
  {
    TCursorCall call(self, cursor);
    result = cursor.Execute(text, isProc, parameters, many, description);
  }
  SetDescription(self, std::move(description));
  if (isProc) return result.Release();
  return Py_NewRef(self);
}

// execute and callproc: the text, then one parameters object, or the rest as a tuple.
PyObject* ExecuteWithArgs(PyObject* self, PyObject* args, bool isProc) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  CursorOf(self).CheckState(coExecute);
  if (count == 0) throw EPythonRaise("ProgrammingError", isProc ? SNoProcedure : SNoQuery);
  std::string text;
  if (!StatementText(PyTuple_GET_ITEM(args, 0), false, text) || text.empty())
    throw EPythonRaise("ProgrammingError", isProc ? SInvalidProcedure : SInvalidQuery);
  PyRef parameters;
  if (count == 2) {
    parameters = PyRef::Borrow(PyTuple_GET_ITEM(args, 1));
  } else if (count > 2) {
    parameters = Check(PyTuple_GetSlice(args, 1, count));
  }
  return RunExecute(self, text, isProc, parameters.Get(), false);
}

PyObject* CursorExecute(PyObject* self, PyObject* args) {
  return Entry(self, static_cast<PyObject*>(nullptr),
               [&]() { return ExecuteWithArgs(self, args, false); });
}

PyObject* CursorCallProc(PyObject* self, PyObject* args) {
  return Entry(self, static_cast<PyObject*>(nullptr),
               [&]() { return ExecuteWithArgs(self, args, true); });
}

PyObject* CursorExecuteMany(PyObject* self, PyObject* args) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    PyObject* operation = nullptr;
    PyObject* rows = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &operation, &rows)) return nullptr;
    CursorOf(self).CheckState(coExecute);
    std::string text;
    if (!StatementText(operation, true, text) || text.empty())
      throw EPythonRaise("ProgrammingError", SEmptyQuery);
    return RunExecute(self, text, false, rows, true);
  });
}

PyObject* CursorClose(PyObject* self, PyObject*) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    TPythonCursor& cursor = CursorOf(self);
    cursor.CheckState(coClose);
    cursor.Close();
    AsCursor(self)->Closed = 1;
    Py_RETURN_NONE;
  });
}

PyObject* CursorFetchOne(PyObject* self, PyObject*) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() {
    TPythonCursor& cursor = CursorOf(self);
    cursor.CheckState(coFetch);
    TCursorCall call(self, cursor);
    return cursor.Fetch(fmOne, 1).Release();
  });
}

PyObject* CursorFetchMany(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    static const char* keywords[] = {"size", nullptr};
    int size = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i", const_cast<char**>(keywords), &size))
      return nullptr;
    TPythonCursor& cursor = CursorOf(self);
    cursor.CheckState(coFetch);
    if (size == 0) {
      if (AsCursor(self)->ArraySize <= 0) AsCursor(self)->ArraySize = 1;
      size = AsCursor(self)->ArraySize;
    }
    if (size <= 0) size = 1;
    TCursorCall call(self, cursor);
    return cursor.Fetch(fmMany, size).Release();
  });
}

PyObject* CursorFetchAll(PyObject* self, PyObject*) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() {
    TPythonCursor& cursor = CursorOf(self);
    cursor.CheckState(coFetch);
    TCursorCall call(self, cursor);
    return cursor.Fetch(fmAll, 0).Release();
  });
}

PyObject* CursorNext(PyObject* self, PyObject*) {
  PyObject* row = CursorIterNext(self);
  if (row || PyErr_Occurred()) return row;  // a state or fetch error stands as it is
  PyErr_SetObject(PyExc_StopIteration, self);
  return nullptr;
}

PyObject* CursorScroll(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    static const char* keywords[] = {"value", "mode", nullptr};
    int value = 0;
    const char* mode = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|s", const_cast<char**>(keywords), &value,
                                     &mode))
      return nullptr;
    TPythonCursor& cursor = CursorOf(self);
    cursor.CheckState(coFetch);
    bool absolute = false;
    if (mode && SameText(mode, "absolute")) {
      absolute = true;
    } else if (mode && !SameText(mode, "relative")) {
      throw EPythonRaise("ProgrammingError", SInvalidScrollMode);
    }
    if (!cursor.Scroll(value, absolute)) {
      PyErr_SetString(PyExc_IndexError, SInvalidScrollValue);
      return nullptr;
    }
    return Py_NewRef(self);
  });
}

PyObject* CursorSetInputSizes(PyObject* self, PyObject* args) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    TPythonCursor& cursor = CursorOf(self);
    cursor.CheckState(coInputSizes);
    cursor.Values().SetInputSizes(args);
    Py_RETURN_NONE;
  });
}

PyObject* CursorSetOutputSize(PyObject* self, PyObject* args) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    int size = 0, column = 0;
    if (!PyArg_ParseTuple(args, "i|i", &size, &column)) return nullptr;
    CursorOf(self).CheckState(coInputSizes);
    Py_RETURN_NONE;
  });
}

PyObject* CursorAddTypeCast(PyObject* self, PyObject* args) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    TPythonCursor& cursor = CursorOf(self);
    if (IsClosed(self)) throw EPythonRaise("InterfaceError", SCursorClosed);
    TCursorCall call(self, cursor);  // classifying the columns may run their code
    AddTypeCastFromArgs(cursor, *CurrentModule(), args);
    Py_RETURN_NONE;
  });
}

PyObject* CursorClearTypeCast(PyObject* self, PyObject*) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    TPythonCursor& cursor = CursorOf(self);
    if (IsClosed(self)) throw EPythonRaise("InterfaceError", SCursorClosed);
    cursor.ClearTypeCast();
    Py_RETURN_NONE;
  });
}

// Attributes -----------------------------------------------------------------------------------

PyObject* GetConnection(PyObject* self, void*) {
  PyObject* connection = AsCursor(self)->Connection;
  return Py_NewRef(connection ? connection : Py_None);
}

PyObject* GetRowNumber(PyObject* self, void*) {
  if (IsClosed(self)) Py_RETURN_NONE;
  const TPythonCursor& cursor = *AsCursor(self)->Cursor;
  if (cursor.State() == psNew) Py_RETURN_NONE;
  return PyLong_FromLong(cursor.State() >= psFetching ? cursor.RowNumber() : 0);
}

PyObject* GetRowCount(PyObject* self, void*) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() {
    if (IsClosed(self)) return PyLong_FromLong(-1);
    return PyLong_FromLong(AsCursor(self)->Cursor->GetRowCount());
  });
}

PyObject* GetLastRowId(PyObject* self, void*) {
  return Entry(self, static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    if (IsClosed(self) || AsCursor(self)->Cursor->State() == psNew) Py_RETURN_NONE;
    return AsCursor(self)->Cursor->GetLastRowId().Release();
  });
}

template <class F>
PyCFunction AsCFunction(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

bool IsDescribedAsText(TDataKind kind) {
  return (kind >= dkVarChar && kind <= dkWChar) || kind == dkBytes || kind == dkExtBytes ||
         kind == dkGuid;
}

}  // namespace

// TPythonCursor ---------------------------------------------------------------------------------

TPythonCursor::TPythonCursor(const TPythonModule& module) : FModule(module), FValues(module) {}

TPythonCursor::~TPythonCursor() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report.
  }
}

void TPythonCursor::Init(TPythonConnection& connection, std::string name) {
  FName = std::move(name);
  FConnection = &connection;
  FRecordSet = NewRecordSet();
  FRecordSet->SetConnection(connection.Connection());
  SetRecordSetOptions();
  FRules = connection.Connection()->CreateMapRules();
  FRowCount = -1;
  FRowCountKnown = false;
  FRowNumber = 0;
  connection.RegisterCursor(this);
  FState = psNew;
}

std::unique_ptr<TCRRecordSet> TPythonCursor::NewRecordSet() {
  return FConnection->Connection()->NewRecordSet();
}

void TPythonCursor::SetRecordSetOptions() {
  // Every row is read when a query runs; strings are kept in their own buffers.
  FRecordSet->SetTrimFixedChar(true);
  FRecordSet->SetProp(pkStringsInline, Variant(false));
  FRecordSet->SetProp(pkKeepLongStrings, Variant(true));
  FRecordSet->SetProp(pkFetchAll, Variant(true));
  // Every statement that returns rows is opened right after it is described.
  FRecordSet->SetProp(pkDetectTypesOnExecute, Variant(true));
  // Expression values keep SQLite's storage class, as Python's sqlite3 gives them.
  FRecordSet->SetProp(pkValuesAsStored, Variant(true));
}

void TPythonCursor::FillDescription(const TCRFieldDesc& field, PyObject* description) {
  TDescriptionValues values;
  values.Name = field.Name;
  values.TypeCode = field.DBType;
  const TDataKind kind = field.DataType;
  // The declared length: the buffer length of 8-bit text is a multiple of it.
  if (IsDescribedAsText(kind))
    values.DisplaySize = field.DBLength > 0 ? field.DBLength : field.Length;
  if (kind == dkBCD || kind == dkFMTBCD) {
    values.Precision = field.Length;
    values.Scale = field.Scale;
  }
  values.InternalSize = field.Size;
  values.NullOk = !field.Required;
  TPythonDescriptionType::Fill(description, values);
}

PyRef TPythonCursor::GetLastRowId() { return PyRef::Borrow(Py_None); }

void TPythonCursor::Close() {
  if (FState >= psClosing) return;
  FState = psClosing;
  if (!FClosedMessage) FClosedMessage = SCursorClosed;
  // A statement no call runs stays prepared for the connection's other cursors; a closing
  // connection empties its cache anyway.
  if (!FBusy && FClosedMessage != SConnectionClosed) {
    try {
      ParkStatement(false);
    } catch (...) {
      // The statement is finalized below instead.
    }
  }
  if (FConnection) FConnection->UnregisterCursor(this);
  FConnection = nullptr;
  if (FBusy) {
    // A call on the cursor ran the Python code that closes it: the statement ends now, while
    // its connection is there, but the record set and the bound values the call still refers
    // to stay until the call ends (EndCall). The call stops at its next check.
    FValues.Abandon(FClosedMessage);
    FState = psClosed;
    UndoChunks();
    if (FRecordSet) {
      try {
        FRecordSet->Close();
        FRecordSet->UnPrepare();
      } catch (...) {
        FRecordSet->SetConnection(nullptr);
        throw;
      }
      FRecordSet->SetConnection(nullptr);
    }
    return;
  }
  std::unique_ptr<TCRRecordSet> recordSet = std::move(FRecordSet);
  FValues.ClearParams();
  FValues.ResetFetchPlan();
  FState = psClosed;
  if (recordSet) {
    recordSet->Close();
    recordSet->UnPrepare();
  }
}

void TPythonCursor::UndoChunks() noexcept {
  TCRTransaction* transaction = FChunkTransaction;
  FChunkTransaction = nullptr;
  if (!transaction) return;
  try {
    if (transaction->GetInTransaction()) {
      if (!FChunkSavepoint.empty())
        transaction->RollbackToSavepoint(FChunkSavepoint);
      else
        transaction->Rollback();
    }
  } catch (...) {
    // The error that stopped the chunks says more.
  }
}

void TPythonCursor::CloseWithConnection() {
  if (FState < psClosing) FClosedMessage = SConnectionClosed;
  Close();
}

void TPythonCursor::BeginCall() {
  if (FBusy) throw EPythonRaise("ProgrammingError", SRecursiveUse);
  FBusy = true;
}

void TPythonCursor::EndCall() {
  FBusy = false;
  if (FState < psClosing) return;
  // Closed while the call ran: what the call used goes now.
  std::unique_ptr<TCRRecordSet> recordSet = std::move(FRecordSet);
  FValues.ClearParams();
  FValues.ResetFetchPlan();
  FValues.Abandon(nullptr);
}

void TPythonCursor::CheckOpen() const {
  if (FState >= psClosing)
    throw EPythonRaise("InterfaceError", FClosedMessage ? FClosedMessage : SCursorClosed);
}

void TPythonCursor::AddTypeCast(int32_t dbType, uint16_t dataKind, int32_t size) {
  AddTypeCastRule(*FRules, dbType, dataKind, size);
  FRulesChanged = true;
}

void TPythonCursor::AddTypeCast(const std::string& fieldName, uint16_t dataKind, int32_t size) {
  AddTypeCastRule(*FRules, fieldName, dataKind, size);
  FRulesChanged = true;
}

void TPythonCursor::ClearTypeCast() {
  FRules->Clear();
  FRulesChanged = true;
}

void TPythonCursor::ApplyTypeCasts() {
  TCRMapRules& target = *FRecordSet->MapRules;
  target.Clear();
  for (const TCRMapRules* rules : {FRules.get(), &FConnection->ConnectionMapRules()})
    for (int i = 0; i < rules->Count(); ++i) {
      const TCRMapRule& r = *rules->Items(i);
      target.AddRule(r.FieldName, r.DBType, r.DBLengthMin, r.DBLengthMax, r.DBScaleMin,
                     r.DBScaleMax, r.FieldType, r.FieldLength, r.FieldScale, r.IgnoreErrors,
                     r.Format);
    }
}

void TPythonCursor::CheckState(TPythonCursorOperation operation) {
  if (FState >= psClosing) throw EPythonRaise("InterfaceError", SCursorClosed);
  if (FBusy && operation != coClose) throw EPythonRaise("ProgrammingError", SRecursiveUse);
  if (operation == coExecute && !FName.empty() && FState >= psExecuted)
    throw EPythonRaise("ProgrammingError", SNamedCursor);
  if (operation == coFetch) {
    if (FState < psExecuted) throw EPythonRaise("ProgrammingError", SNotExecuted);
    if (!ReturnsRows()) throw EPythonRaise("ProgrammingError", SNoRows);
  }
}

bool TPythonCursor::ReturnsRows() {
  if (!FRecordSet || FSQL.empty()) return false;
  if (FRecordSet->HasResultSet()) return true;
  const TSQLStatementType type = FRecordSet->GetCommand()->StatementType;
  return type == stSelect || type == stOtherQuery || type == stSelectNoFrom;
}

void TPythonCursor::ParkStatement(bool keepRecordSet) {
  if (!FRecordSet || !FConnection) return;
  const bool parkable = !FSQL.empty() && FPreparedGeneration == FConnection->StatementGeneration() &&
                        !FRulesChanged && !FOwnRules && (!ReturnsRows() || FPreparedAgain >= 0) &&
                        FConnection->StatementCacheSize() > 0 && FConnection->IsOpen();
  if (!parkable) return;
  FRecordSet->Close();
  TPythonConnection::TCachedStatement statement;
  statement.SQL = std::move(FSQL);
  statement.RecordSet = std::move(FRecordSet);
  statement.Generation = FPreparedGeneration;
  statement.KeepsSchema = FKeepsSchema;
  statement.PreparedAgain = FPreparedAgain;
  statement.ComputedColumns = FComputedColumns;
  FSQL.clear();
  if (keepRecordSet) {
    FRecordSet = NewRecordSet();
    FRecordSet->SetConnection(FConnection->Connection());
    SetRecordSetOptions();
  }
  FConnection->ParkStatement(std::move(statement));
}

void TPythonCursor::Prepare(const std::string& text, bool shared) {
  // The prepared statement runs again while its text stays and nothing the connection did since
  // (a schema change, a transaction's end, new type-cast rules) could make its form stale; SQLite
  // itself prepares it again when the schema changed under it.
  const uint64_t generation = FConnection->StatementGeneration();
  // A query is also prepared afresh where SQLite cannot tell whether it prepared it again.
  FReused = text == FSQL && generation == FPreparedGeneration && !FRulesChanged &&
            (!ReturnsRows() || FPreparedAgain >= 0);
  if (!FReused && text != FSQL && shared) {
    // Another text: this cursor's statement waits in the connection's cache for its next use,
    // and the new text may be waiting there, prepared by any cursor of the connection (the
    // cache holds none an open cursor still reads from). Statements the cursor's own rules
    // shaped are neither parked nor taken.
    FValues.ResetFetchPlan();
    TPythonConnection::TCachedStatement cached;
    const bool ownRules = FRules->Count() > 0;
    const bool found = !ownRules && FConnection->TakeStatement(text, cached);
    ParkStatement(true);
    if (found) {
      FRecordSet = std::move(cached.RecordSet);
      FSQL = std::move(cached.SQL);
      FPreparedGeneration = cached.Generation;
      FKeepsSchema = cached.KeepsSchema;
      FRulesChanged = false;
      FOwnRules = false;
      FPreparedAgain = cached.PreparedAgain;
      FComputedColumns = cached.ComputedColumns;
      FReused = true;
    }
  }
  if (!FReused) {
    FRecordSet->Close();
    FRecordSet->UnPrepare();
    FSQL.clear();
    ApplyTypeCasts();
    FRecordSet->SetSQL(text);
    FRecordSet->Prepare();
    FSQL = text;
    FPreparedGeneration = generation;
    FKeepsSchema = KeepsSchema(text);
    FRulesChanged = false;
    FOwnRules = FRules->Count() > 0;
    FPreparedAgain = PreparedAgainCount(*FRecordSet);
    FComputedColumns = HasComputedColumns(*FRecordSet);
  } else if (ReturnsRows()) {
    FRecordSet->Close();
  }
  FState = psPrepared;
}

PyRef TPythonCursor::Execute(const std::string& text, bool isProc, PyObject* parameters, bool many,
                             PyRef& description) {
  // Whatever fails from here on leaves no result of an earlier statement behind.
  FValues.ResetFetchPlan();
  FState = psPrepared;
  FRowCount = -1;
  FRowCountKnown = false;
  FRowNumber = 0;
  std::string sql = text;
  if (isProc) {
    TCRCommand& command = *FRecordSet->GetCommand();
    command.CreateProcCall(text);
    sql = command.GetSQL();
  }
  // The call of a procedure was set up on the cursor's own command.
  Prepare(sql, !isProc);
  // Whatever its outcome, a statement that may change the schema leaves the connection's
  // prepared statements to be prepared again.
  struct TSchemaGuard {
    TPythonCursor& Cursor;
    ~TSchemaGuard() {
      if (!Cursor.FKeepsSchema && Cursor.FConnection) Cursor.FConnection->InvalidateStatements();
    }
  } schemaGuard{*this};
  // With autocommit off every statement that changes rows runs in a transaction, also when
  // its prepared form is reused: a rollback must undo it.
  if (!ReturnsRows() && OpensTransaction(sql)) FConnection->BeforeStatement();
  TCRCommand& command = *FRecordSet->GetCommand();
  auto run = [&] {
    if (parameters) {
      FValues.BindParameters(command, parameters, many);
    } else {
      FValues.CheckNoParameters(command);
    }
    CheckOpen();
    ExecuteCommand();
  };
  run();
  if (ReturnsRows() && PreparedAgainCount(*FRecordSet) != FPreparedAgain) {
    // SQLite met a schema changed under the query (another connection's change, or a table
    // registered anew for the structure its file has now) and prepared it again: its columns
    // are described afresh, and it runs again with them.
    FSQL.clear();
    Prepare(sql, false);
    run();
  }
  if (ReturnsRows()) description = BuildDescription();
  PyRef result = isProc ? FValues.ParamsToPython(command) : PyRef();
  CheckOpen();
  return result;
}

void TPythonCursor::ExecuteCommand() {
  FRowCount = -1;
  FRowCountKnown = false;
  FRowNumber = 0;
  TCRCommand& command = *FRecordSet->GetCommand();
  const int64_t rows = FValues.RowCount();
  auto rowsAffected = [&]() -> int64_t {
    Variant value;
    if (!command.GetProp(pkRowsAffected, value) || VarIsNull(value) || VarIsEmpty(value)) return 0;
    return value.AsInt64();
  };
  int64_t affected = 0;
  if (ReturnsRows()) {
    FValues.PutParams(*FRecordSet, 0, false);
    if (command.Params.Count() > 0 && FComputedColumns) {
      // The columns were described when the statement was prepared, before it had values: a
      // column that is only a parameter takes its type from the value now bound.
      FRecordSet->ClearFields();
      FRecordSet->InternalInitFields();
    }
    FRecordSet->Open();
  } else if (rows >= 2 && FValues.ChunkRows(0) == rows && command.IsDMLStatement()) {
    FValues.PutParams(*FRecordSet, 0, true);
    FRecordSet->ExecuteCommand(static_cast<int>(rows), 0);
    affected = rowsAffected();
  } else if (rows >= 2 && command.IsDMLStatement()) {
    affected = ExecuteChunks(rows, rowsAffected);
  } else {
    // executemany with no rows runs nothing.
    for (int64_t i = 0; i < rows; ++i) {
      if (!FValues.IsRowBound(i)) FValues.BindRows(command, i, FValues.ChunkRows(i));
      FValues.PutParams(*FRecordSet, i, false);
      FRecordSet->ExecuteCommand(1, 0);
      affected += rowsAffected();
    }
  }
  if (!ReturnsRows()) {
    FRowCount = static_cast<int32_t>(std::min<int64_t>(affected, INT32_MAX));
    FRowCountKnown = true;
  }
  FState = psExecuted;
}

template <class F>
int64_t TPythonCursor::ExecuteChunks(int64_t rows, F&& rowsAffected) {
  // The rows run a chunk at a time, so that only one chunk's values are held; together they are
  // still one statement: a failing chunk undoes the chunks before it, inside a transaction of
  // their own or back to a savepoint of the transaction already running.
  TCRCommand& command = *FRecordSet->GetCommand();
  // The transaction a batch of the command opens or marks a savepoint in.
  TCRConnection* connection = command.GetConnection();
  if (!connection) throw Exception("the statement has no connection");
  TCRTransaction& transaction = *connection->GetInternalTransaction();
  const bool wasActive = transaction.GetInTransaction();
  std::string savepoint;
  if (wasActive) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%016" PRIX64,
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
    savepoint = std::string("SAVEPOINT_PY_") + hex;
    transaction.Savepoint(savepoint);
  } else {
    transaction.StartTransaction();
  }
  // A close that a value's code makes while the chunks run undoes them through these.
  FChunkTransaction = &transaction;
  FChunkSavepoint = savepoint;
  int64_t affected = 0;
  try {
    for (int64_t first = 0, count = 0; first < rows; first += count) {
      count = FValues.ChunkRows(first);
      if (first > 0) FValues.BindRows(command, first, count);
      FValues.PutParams(*FRecordSet, first, true);
      FRecordSet->ExecuteCommand(static_cast<int>(count), 0);
      affected += rowsAffected();
    }
    if (wasActive)
      transaction.ReleaseSavepoint(savepoint);
    else
      transaction.Commit();
    FChunkTransaction = nullptr;
  } catch (...) {
    // Nothing to do when a close undid them already (its connection may be gone by now).
    UndoChunks();
    throw;
  }
  return affected;
}

PyRef TPythonCursor::BuildDescription() {
  const int count = FRecordSet->FieldDescs->Count();
  PyRef tuple = Check(PyTuple_New(count));
  PyObject* type = FModule.ModuleType().DescriptionType().TypeObject();
  for (int i = 0; i < count; ++i) {
    PyRef item = Check(PyObject_CallNoArgs(type));
    CheckOpen();  // the call may have collected garbage, and a finalizer closed the cursor
    FillDescription(*FRecordSet->CRField(i), item.Get());
    PyTuple_SET_ITEM(tuple.Get(), i, item.Release());
  }
  return tuple;
}

PyRef TPythonCursor::Fetch(TPythonFetchMode mode, int32_t count) {
  PyRef rows = FValues.Fetch(*FRecordSet, mode, count, FRowNumber);
  CheckOpen();
  FState = FRecordSet->GetEof() ? psFetched : psFetching;
  return rows;
}

int32_t TPythonCursor::GetRowCount() {
  if (FState >= psExecuted && FState < psClosing && ReturnsRows() && !FRowCountKnown) {
    // Every row was read when the statement ran.
    FRowCount = FRecordSet->GetRecordCount();
    FRowCountKnown = true;
  }
  return FRowCount;
}

bool TPythonCursor::Scroll(int32_t value, bool absolute) {
  const int64_t target = absolute ? value : static_cast<int64_t>(FRowNumber) + value;
  if (target < 0) return false;
  if (target == 0) {
    FRecordSet->SetToBegin();
    FRowNumber = 0;
    return true;
  }
  const int32_t count = GetRowCount();
  if (target >= count) return false;
  // The record the last fetch read is the current one (-1 before the first); past the end the
  // walk back starts from the last record.
  int64_t current = FRecordSet->GetEof() ? count : static_cast<int64_t>(FRowNumber) - 1;
  const int64_t wanted = target - 1;
  for (; current < wanted; ++current) FRecordSet->GetNextRecord(nullptr);
  for (; current > wanted; --current) FRecordSet->GetPriorRecord(nullptr);
  FRowNumber = static_cast<int32_t>(target);
  return true;
}

// TPythonTravoCursor ---------------------------------------------------------------------------

std::unique_ptr<TCRRecordSet> TPythonTravoCursor::NewRecordSet() {
  std::unique_ptr<TCRRecordSet> recordSet = TPythonCursor::NewRecordSet();
  if (!dynamic_cast<TDBFDirectRecordSet*>(recordSet.get()))
    throw Exception("the connection does not make DBF record sets");
  return recordSet;
}

PyRef TPythonTravoCursor::GetLastRowId() {
  TCRRecordSet* recordSet = RecordSet();
  Variant value;
  if (!recordSet || !recordSet->GetCommand()->GetProp(pkLastInsertId, value) ||
      VarIsNull(value) || VarIsEmpty(value))
    return PyRef::Borrow(Py_None);
  return Check(PyLong_FromLongLong(value.AsInt64()));
}

// Type holders ---------------------------------------------------------------------------------

TPythonCursorType::TPythonCursorType(TPythonModuleType* moduleType)
    : TPythonObjectType(moduleType, "cursor", PythonDocString(pdCursor)) {
  AddMember("arraysize", T_INT, offsetof(TPyCursorObject, ArraySize), 0,
            PythonDocString(pdCursorArraySize));
  AddMember("description", T_OBJECT, offsetof(TPyCursorObject, Description), READONLY,
            PythonDocString(pdCursorDescription));
  AddGetSet("connection", GetConnection, nullptr, PythonDocString(pdCursorConnection));
  AddGetSet("rownumber", GetRowNumber, nullptr, PythonDocString(pdCursorRowNumber));
  AddGetSet("rowcount", GetRowCount, nullptr, PythonDocString(pdCursorRowCount));
  AddGetSet("lastrowid", GetLastRowId, nullptr, PythonDocString(pdCursorLastRowId));
}

std::unique_ptr<TPythonCursor> TPythonCursorType::NewObject(const TPythonModule& module) const {
  return std::make_unique<TPythonCursor>(module);
}

void TPythonCursorType::AddMethods() {
  AddMethod("setinputsizes", CursorSetInputSizes, METH_VARARGS,
            PythonDocString(pdCursorSetInputSizes));
  AddMethod("execute", CursorExecute, METH_VARARGS, PythonDocString(pdCursorExecute));
  AddMethod("executemany", CursorExecuteMany, METH_VARARGS, PythonDocString(pdCursorExecuteMany));
  AddMethod("close", CursorClose, METH_NOARGS, PythonDocString(pdCursorClose));
  AddMethod("fetchone", CursorFetchOne, METH_NOARGS, PythonDocString(pdCursorFetchOne));
  AddMethod("fetchmany", AsCFunction(CursorFetchMany), METH_VARARGS | METH_KEYWORDS,
            PythonDocString(pdCursorFetchMany));
  AddMethod("fetchall", CursorFetchAll, METH_NOARGS, PythonDocString(pdCursorFetchAll));
  AddMethod("next", CursorNext, METH_NOARGS, PythonDocString(pdCursorNext));
  AddMethod("scroll", AsCFunction(CursorScroll), METH_VARARGS | METH_KEYWORDS,
            PythonDocString(pdCursorScroll));
  AddMethod("setoutputsize", CursorSetOutputSize, METH_VARARGS,
            PythonDocString(pdCursorSetOutputSize));
  AddMethod("addtypecast", CursorAddTypeCast, METH_VARARGS, PythonDocString(pdCursorAddTypeCast));
  AddMethod("cleartypecast", CursorClearTypeCast, METH_NOARGS,
            PythonDocString(pdCursorClearTypeCast));
}

void TPythonCursorType::FillType(PyTypeObject& type) {
  if (!FMethodsAdded) {
    AddMethods();
    FMethodsAdded = true;
  }
  TPythonObjectType::FillType(type);
  type.tp_flags |= Py_TPFLAGS_BASETYPE;
  type.tp_basicsize = sizeof(TPyCursorObject);
  type.tp_new = CursorNew;
  type.tp_init = CursorInit;
  type.tp_dealloc = CursorDealloc;
  type.tp_repr = CursorRepr;
  type.tp_iter = CursorIter;
  type.tp_iternext = CursorIterNext;
}

std::unique_ptr<TPythonCursor> TPythonTravoCursorType::NewObject(
    const TPythonModule& module) const {
  return std::make_unique<TPythonTravoCursor>(module);
}

void TPythonTravoCursorType::AddMethods() {
  AddMethod("callproc", CursorCallProc, METH_VARARGS, PythonDocString(pdCursorCallProc));
  TPythonCursorType::AddMethods();
}

}  // namespace travo
