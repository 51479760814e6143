/*
 * Implements the Python connection type: the slots, methods and attributes Python sees, and the
 * C++ state behind them. Creation gives the Python object a fresh state; initialisation replaces
 * it, applies the connection text, then pooling, then opens, in that order because the text
 * carries the pooling options. Methods reach the state through ConnectionOf or OpenConnectionOf,
 * and C++ exceptions become Python errors in PythonEntry or Method. Cursors share the state's
 * statement cache, generation counter and registry. Closing ends the cursors first, then the
 * cached statements, the transaction and the framework connection.
 */
#include "python/Python_Connection.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/SysUtils.h"
#include "provider/DBFConnection.h"
#include "python/Python_ConnectionPool.h"
#include "python/Python_ConnectionString.h"
#include "python/Python_Cursor.h"
#include "python/Python_Errors.h"
#include "python/Python_Module.h"
#include "python/Python_ModuleInfo.h"
#include "python/Python_TypeCast.h"

namespace travo {

namespace {

constexpr const char* SConnectionClosed = "connection is closed";
constexpr const char* SNoArguments = "no arguments specified";
constexpr const char* SIncorrectArgCount = "incorrect number of arguments";
constexpr const char* SInvalidParamTypeText = "invalid param type";
constexpr const char* SAutocommitNotSupported = "autocommit is not supported";

// An unchecked cast, valid because the struct begins with PyObject_HEAD. The caller must know the
// type already; ConnectionOf is the checked way in.
TPyConnectionObject* AsConnection(PyObject* self) {
  return reinterpret_cast<TPyConnectionObject*>(self);
}

// Reads a Boolean value the way the connection's keys do: the value's text, with a default when
// it is no Boolean.
bool BooleanOf(const Variant& value, bool fallback) {
  if (VarIsNull(value) || VarIsEmpty(value)) return fallback;
  // Text that does not read as a Boolean raises no error: autocommit given as "maybe" ends up as
  // its default, true.
  try {
    return value.AsBoolean();
  } catch (const std::exception&) {
    return fallback;
  }
}

void SetConnectString(PyObject* self, const std::string& text) {
  // The new buffer is allocated before the old one is freed, so running out of memory leaves the
  // earlier text in place. The extra byte holds the terminating zero that the connectstring member
  // and repr rely on.
  char* copy = static_cast<char*>(PyMem_Malloc(text.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  PyMem_Free(AsConnection(self)->ConnectString);
  AsConnection(self)->ConnectString = copy;
}

std::unique_ptr<TPythonTravoConnectionStringBuilder> TextBuilder() {
  // Only the quoting rule is used; the values go nowhere.
  return TConnectionStringBuilder::Create<TPythonTravoConnectionStringBuilder>(
      [](int32_t) { return Variant::Null(); }, [](int32_t, const Variant&) {});
}

// Needs a current module type, as it dereferences the pointer directly.
TPythonConnectionType& ConnectionHolder() { return CurrentModuleType()->ConnectionType(); }

// Frees the object behind a connection object (closing it first when it is still open).
void FreeConnectionObject(PyObject* self) {
  // The pointer moves to a local owner and the field is cleared before anything closes. Code that
  // runs during the close therefore sees a closed connection, and the state is destroyed even when
  // Close throws.
  std::unique_ptr<TPythonConnection> connection(AsConnection(self)->Connection);
  AsConnection(self)->Connection = nullptr;
  if (connection) {
    connection->SetPythonObject(nullptr);
    connection->Close();
  }
}

// The state is created here as well as in __init__, so an object whose __init__ never ran still
// has one, merely not open. tp_alloc zero-fills the object, so if NewObject throws, deallocation
// finds null pointers and has nothing to close.
PyObject* ConnectionNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyRef self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() {
    std::unique_ptr<TPythonConnection> connection = ConnectionHolder().NewObject();
    connection->SetPythonObject(self.Get());
    AsConnection(self.Get())->Connection = connection.release();
    return self.Release();
  });
}

// Returns 0 on success and -1 with a Python error set. If Connect fails, the new state and text
// stay on the object, so it reports connected=False and methods that need an open connection raise
// InterfaceError.
int ConnectionInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return PythonEntry(ModuleErrorHandler(), -1, [&]() {
    const Py_ssize_t positional = (args && args != Py_None) ? PyTuple_GET_SIZE(args) : 0;
    const Py_ssize_t keywords = (kwargs && kwargs != Py_None) ? PyDict_GET_SIZE(kwargs) : 0;
    if (positional == 0 && keywords == 0) throw EPythonRaise("ProgrammingError", SNoArguments);
    if (positional > 1) throw EPythonRaise("ProgrammingError", SIncorrectArgCount);
    // cached_statements sizes the connection's statement cache; it is no connection text.
    int32_t cacheSize = 128;
    // Declared outside the branch because kwargs may come to point at the dictionary it owns,
    // which must live until the text is built.
    PyRef otherKwargs;
    if (keywords > 0) {
      if (PyObject* size = PyDict_GetItemString(kwargs, "cached_statements")) {
        // Accepts integers and objects with __index__; a float such as 10.0 is refused with
        // TypeError.
        PyRef index = Check(PyNumber_Index(size));
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(index.Get(), &overflow);
        // Both tests are needed because the width of long differs by platform: 2147483648 sets the
        // overflow flag where long has 32 bits and fails the INT32_MAX comparison where it has 64.
        if (overflow || value > INT32_MAX || value < INT32_MIN) {
          PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
          throw EPythonError();
        }
        // As in sqlite3, whose cache is an lru_cache: a negative size keeps no statement.
        cacheSize = static_cast<int32_t>(std::max(value, 0L));
        // The key is removed from a copy, so the dictionary passed in stays unchanged.
        otherKwargs = Check(PyDict_Copy(kwargs));
        if (PyDict_DelItemString(otherKwargs.Get(), "cached_statements") < 0) throw EPythonError();
        kwargs = otherKwargs.Get();
      }
    }
    // Built before the old state is freed: an argument that cannot be turned into text raises here
    // and leaves an earlier connection open.
    const std::string text = ConnectionTextFromArgs(args, kwargs, *TextBuilder());
    // A second __init__ starts over: what the first one opened is closed and freed.
    FreeConnectionObject(self);
    std::unique_ptr<TPythonConnection> owned = ConnectionHolder().NewObject();
    TPythonConnection& connection = *owned;
    connection.SetPythonObject(self);
    // From here the Python object owns the state, so an exception in the steps below does not leak
    // it.
    AsConnection(self)->Connection = owned.release();
    SetConnectString(self, text);
    connection.SetStatementCacheSize(cacheSize);
    // Must come before ApplyPooling: parsing the text stores the pool id and the disable flag
    // through SetProp, and ApplyPooling reads both.
    connection.SetConnectionString(text);
    connection.ApplyPooling();
    connection.Connect();
    return 0;
  });
}

void ConnectionDealloc(PyObject* self) {
  if (AsConnection(self)->Connection) {
    // Closing must not lose an exception being raised, and nobody can be told of a failure
    // while the object goes away.
    TPendingError pending;
    PythonEntry(ModuleErrorHandler(), 0, [&]() {
      FreeConnectionObject(self);
      return 0;
    });
    // Still within the scope of pending, so an error found here comes from the close. Writing it
    // as unraisable also clears it.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
  }
  PyMem_Free(AsConnection(self)->ConnectString);
  AsConnection(self)->ConnectString = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject* ConnectionRepr(PyObject* self) {
  // Reads the fields directly, so repr also works on a closed or uninitialised object. The text
  // outlives close(); a null or empty one shows the placeholder.
  const char* text = AsConnection(self)->ConnectString;
  const TPythonConnection* connection = AsConnection(self)->Connection;
  return PyUnicode_FromFormat("<connection object at %p; connectstring=\"%s\", connected=%s>", self,
                              text && *text ? text : "<unintialized>",
                              connection && connection->IsOpen() ? "True" : "False");
}

// The closure is the exception class that InitType registered for this attribute. A getter must
// return a new reference, hence Py_NewRef.
PyObject* ExceptionClassAttribute(PyObject*, void* closure) {
  return Py_NewRef(static_cast<PyObject*>(closure));
}

// Methods --------------------------------------------------------------------------------------

template <class F>
PyObject* Method(PyObject* self, F&& body) noexcept {
  // C++ exceptions must not reach the interpreter's C code, so each is converted here. A body that
  // returns null with a Python error already set, as ConnectionCursor does on bad arguments,
  // passes through unchanged.
  try {
    return body();
  } catch (...) {
    // The connection's handler as it is now: Python code the body ran may have closed the
    // connection or initialised it anew.
    TPythonConnection* connection = ConnectionOf(self);
    (connection ? connection->ErrorHandler() : ModuleErrorHandler()).RaiseCurrentException();
    return nullptr;
  }
}

PyObject* ConnectionClose(PyObject* self, PyObject*) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    // Tests for a state, not for an open connection: an object whose Connect failed can still be
    // closed once, while a second close() raises InterfaceError.
    if (!ConnectionOf(self)) throw EPythonRaise("InterfaceError", SConnectionClosed);
    FreeConnectionObject(self);
    Py_RETURN_NONE;
  });
}

PyObject* ConnectionCursor(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Method(self, [&]() -> PyObject* {
    static const char* keywords[] = {"name", nullptr};
    PyObject* name = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(keywords), &name))
      return nullptr;
    // Called for its check alone, so that no cursor is created on a closed connection.
    OpenConnectionOf(self);
    return PyObject_CallFunctionObjArgs(CurrentModuleType()->CursorType().TypeObject(), self,
                                        name, nullptr);
  });
}

PyObject* ConnectionCommit(PyObject* self, PyObject*) {
  return Method(self, [&]() -> PyObject* {
    TPythonConnection& connection = OpenConnectionOf(self);
    // Without an open transaction commit() does nothing and raises nothing, but a closed
    // connection has already raised above.
    if (connection.InTransaction()) connection.Commit();
    Py_RETURN_NONE;
  });
}

PyObject* ConnectionRollback(PyObject* self, PyObject*) {
  return Method(self, [&]() -> PyObject* {
    TPythonConnection& connection = OpenConnectionOf(self);
    if (connection.InTransaction()) connection.Rollback();
    Py_RETURN_NONE;
  });
}

PyObject* ConnectionAddTypeCast(PyObject* self, PyObject* args) {
  return Method(self, [&]() -> PyObject* {
    TPythonConnection& connection = OpenConnectionOf(self);
    AddTypeCastFromArgs(connection, *CurrentModule(), args);
    Py_RETURN_NONE;
  });
}

PyObject* ConnectionClearTypeCast(PyObject* self, PyObject*) {
  return Method(self, [&]() -> PyObject* {
    OpenConnectionOf(self).ClearTypeCast();
    Py_RETURN_NONE;
  });
}

// Attributes -----------------------------------------------------------------------------------

PyObject* GetAutocommit(PyObject* self, void*) {
  // Like the other getters here, this returns None on a closed connection instead of raising; the
  // setter raises.
  TPythonConnection* connection = ConnectionOf(self);
  if (!connection) Py_RETURN_NONE;
  return PyBool_FromLong(connection->Autocommit());
}

int SetAutocommit(PyObject* self, PyObject* value, void*) {
  return PythonEntry(ModuleErrorHandler(), -1, [&]() {
    TPythonConnection& connection = OpenConnectionOf(self);
    // Python passes null when the attribute is deleted. Just True and False are accepted, so
    // assigning 1 raises ProgrammingError.
    if (!value || !PyBool_Check(value))
      throw EPythonRaise("ProgrammingError", SInvalidParamTypeText);
    if (!connection.IsAutocommitSupported())
      throw EPythonRaise("NotSupportedError", SAutocommitNotSupported);
    connection.SetAutoCommit(value == Py_True);
    return 0;
  });
}

// The id is the address of the framework connection, not of the Python object, so it shows which
// connection a pool handed out.
PyObject* GetId(PyObject* self, void*) {
  TPythonConnection* connection = ConnectionOf(self);
  if (!connection || !connection->Connection()) Py_RETURN_NONE;
  return PyLong_FromVoidPtr(connection->Connection());
}

PyObject* GetPooled(PyObject* self, void*) {
  TPythonConnection* connection = ConnectionOf(self);
  if (!connection) Py_RETURN_NONE;
  return PyBool_FromLong(connection->Pooled());
}

PyObject* GetPoolId(PyObject* self, void*) {
  TPythonConnection* connection = ConnectionOf(self);
  if (!connection) Py_RETURN_NONE;
  // The id requested through the connection text, or 0 by default; ApplyPooling reads it and does
  // not change it.
  return PyLong_FromLong(connection->PoolId());
}

template <class F>
PyCFunction AsCFunction(F function) {
  // The step through void (*)() makes the conversion between unlike function types explicit. The
  // method must be registered with METH_KEYWORDS, which makes Python call it with its real three
  // parameters.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

// The type check accepts Python subclasses too. The result is not owned and dies when the
// connection is closed or initialised again, so look it up anew after running Python code.
TPythonConnection* ConnectionOf(PyObject* connection) {
  TPythonModuleType* moduleType = CurrentModuleType();
  if (!connection || !moduleType ||
      !PyObject_TypeCheck(connection, moduleType->ConnectionType().Type()))
    return nullptr;
  return AsConnection(connection)->Connection;
}

// No state and a state that is not connected give the same InterfaceError, so callers need no test
// of their own.
TPythonConnection& OpenConnectionOf(PyObject* connection) {
  TPythonConnection* result = ConnectionOf(connection);
  if (!result || !result->IsOpen()) throw EPythonRaise("InterfaceError", SConnectionClosed);
  return *result;
}

// TPythonConnection ----------------------------------------------------------------------------

TPythonConnection::TPythonConnection() = default;

// After an explicit Close this finds no cursors and no framework connection, and does next to
// nothing. Virtual calls made from here, such as Rollback, resolve to this class and not to a
// derived one.
TPythonConnection::~TPythonConnection() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; close() reports what closing raises.
  }
}

// Kept out of the constructor because virtual calls there would not reach a derived class's
// choices. It must run before the connection text is read or set, since those methods use FBuilder
// without a check.
void TPythonConnection::Init() {
  FConnection = NewConnection();
  FBuilder = NewConnectionStringBuilder();
}

std::unique_ptr<TCRConnection> TPythonConnection::NewConnection() const {
  return CreateConnection<TCRConnection>();
}

std::unique_ptr<TPythonConnectionStringBuilder> TPythonConnection::NewConnectionStringBuilder() {
  // The callbacks capture this, so the builder must not outlive the connection object.
  return TConnectionStringBuilder::Create<TPythonConnectionStringBuilder>(
      [this](int32_t code) { return GetProp(code); },
      [this](int32_t code, const Variant& value) { SetProp(code, value); });
}

Variant TPythonConnection::GetProp(int32_t code) {
  switch (code) {
    // Booleans are returned as the texts True and False, which is also what str() gives for a
    // Python bool passed as a keyword.
    case pkAutocommit: return Variant(std::string(FAutocommit ? "True" : "False"));
    case pkDisablePooling: return Variant(std::string(FDisablePooling ? "True" : "False"));
    case pkPoolId: return Variant(FPoolId);
    default: {
      Variant value;
      if (FConnection) FConnection->GetProp(code, value);
      return value;
    }
  }
}

void TPythonConnection::SetProp(int32_t code, const Variant& value) {
  switch (code) {
    case pkAutocommit:
      // Goes through SetAutoCommit, not straight to the field, so turning autocommit on this way
      // also commits an open transaction. An empty value means on, whereas for pkDisablePooling
      // below it means false.
      SetAutoCommit(BooleanOf(value, true));
      return;
    case pkDisablePooling:
      FDisablePooling = BooleanOf(value, false);
      return;
    case pkPoolId:
      FPoolId = value.AsInteger();
      return;
    default:
      if (FConnection) FConnection->SetProp(code, value);
  }
}

std::string TPythonConnection::GetConnectionString() { return FBuilder->GetConnectionString(); }

void TPythonConnection::SetConnectionString(const std::string& text) {
  FBuilder->SetConnectionString(text);
}

// Answers false without a framework connection, so it can be called at any stage; the methods that
// start, commit or roll back need one.
bool TPythonConnection::InTransaction() {
  if (!FConnection) return false;
  TCRTransaction* transaction = FConnection->GetInternalTransaction();
  // Whoever opened it: the connection (autocommit off) or a BEGIN or SAVEPOINT statement.
  return transaction && transaction->GetInTransaction();
}

void TPythonConnection::StartTransaction() {
  FConnection->GetInternalTransaction()->StartTransaction();
}

// Prepared statements are dropped before the transaction ends, not after. If the commit then
// fails, the cost is only that statements are prepared again.
void TPythonConnection::Commit() {
  InvalidateStatements();
  FConnection->GetInternalTransaction()->Commit();
}

void TPythonConnection::Rollback() {
  InvalidateStatements();
  FConnection->GetInternalTransaction()->Rollback();
}

void TPythonConnection::Connect() {
  // A connection handed out by a pool is open already.
  if (!FConnection->GetConnected()) FConnection->Connect("");
  // Drops rules the framework connection may already hold, as one from a pool can, and records the
  // base count that later type casts need.
  ClearMapRules();
}

void TPythonConnection::Disconnect() {
  if (FConnection) FConnection->Disconnect();
}

// Creates the rules on first use. FConnection must exist, though it need not be open.
TCRMapRules& TPythonConnection::ConnectionMapRules() {
  if (!FConnection->MapRules) FConnection->MapRules = FConnection->CreateMapRules();
  return *FConnection->MapRules;
}

void TPythonConnection::ClearMapRules() {
  InvalidateStatements();
  TCRMapRules& rules = ConnectionMapRules();
  rules.Clear();
  // Taken right after clearing, this count marks where the user's own rules begin; AddTypeCast
  // passes it on when placing a new rule.
  FBaseRuleCount = rules.Count();
}

// Statements prepared under the old rules must not be reused, so they are invalidated before the
// rule is added.
void TPythonConnection::AddTypeCast(int32_t dbType, uint16_t dataKind, int32_t size) {
  InvalidateStatements();
  AddTypeCastRule(ConnectionMapRules(), dbType, dataKind, size);
  PlaceConnectionTypeCast(ConnectionMapRules(), FBaseRuleCount);
}

void TPythonConnection::AddTypeCast(const std::string& fieldName, uint16_t dataKind,
                                    int32_t size) {
  InvalidateStatements();
  AddTypeCastRule(ConnectionMapRules(), fieldName, dataKind, size);
  PlaceConnectionTypeCast(ConnectionMapRules(), FBaseRuleCount);
}

void TPythonConnection::ClearTypeCast() { ClearMapRules(); }

void TPythonConnection::ApplyPooling() {
  TPythonModule* module = CurrentModule();
  // With no module or with pooling off, the connection made by Init stays and FPooled keeps its
  // value.
  TPythonConnectionPooling* pooling = module ? PoolingOf(module->ConnectionPool()) : nullptr;
  if (!pooling) return;
  TPoolingRequest request;
  request.DisablePooling = FDisablePooling;
  request.PoolId = FPoolId;
  // This is the text as the builder writes it from the current properties, not the string the user
  // passed.
  request.ConnectionText = GetConnectionString();
  // The qualified name is required, since the plain one would find this member function.
  // FConnection goes in by reference so that a pooled connection can take its place.
  FPooled = travo::ApplyPooling(*pooling, request, FConnection, FPoolParameters);
}

// Turning autocommit on commits what is pending, and the flag changes last, so a failed commit
// leaves the mode off. Turning it off starts nothing; the next BeforeStatement does.
void TPythonConnection::SetAutoCommit(bool value) {
  if (value == FAutocommit) return;
  if (value && InTransaction()) Commit();
  FAutocommit = value;
}

bool TPythonConnection::IsAutocommitSupported() const { return FBuilder->IsAutocommitSupported(); }

// Once a transaction is open, later calls do nothing, so successive changes share it until
// commit() or rollback().
void TPythonConnection::BeforeStatement() {
  // With autocommit off a change opens the transaction. A statement refused inside it is undone
  // alone, by SQLite, and the transaction stays open, as in sqlite3, also when it opened it.
  if (!FAutocommit && !InTransaction()) StartTransaction();
}

// The size must not be negative: cast to size_t, -1 would be a huge limit and nothing would be
// trimmed. ConnectionInit clamps it to 0. Shrinking to 2 with five parked drops the three at the
// back.
void TPythonConnection::SetStatementCacheSize(int32_t size) {
  FStatementCacheSize = size;
  while (FStatements.size() > static_cast<size_t>(FStatementCacheSize)) FStatements.pop_back();
}

// The match is on the exact text, so a difference in spacing is a miss. A hit leaves the cache,
// which keeps two cursors from using one prepared statement at once. On false, the caller's
// statement is untouched.
bool TPythonConnection::TakeStatement(const std::string& sql, TCachedStatement& statement) {
  for (auto it = FStatements.begin(); it != FStatements.end(); ++it) {
    if (it->SQL != sql) continue;
    const bool current = it->Generation == FStatementGeneration;
    if (current) statement = std::move(*it);
    FStatements.erase(it);
    return current;
  }
  return false;
}

void TPythonConnection::ParkStatement(TCachedStatement statement) {
  // A statement taken in generation 7 and given back after a commit made it 8 is not kept; it is
  // destroyed with the parameter.
  if (FStatementCacheSize <= 0 || statement.Generation != FStatementGeneration) return;
  // Two cursors may each have prepared the same text. The newer one replaces the parked one, so a
  // text occurs at most once and TakeStatement can stop at its first match.
  for (auto it = FStatements.begin(); it != FStatements.end(); ++it)
    if (it->SQL == statement.SQL) {
      FStatements.erase(it);
      break;
    }
  // With size 2, parking A, B and then C leaves C, B: the newest goes to the front and A falls off
  // the back.
  FStatements.push_front(std::move(statement));
  while (FStatements.size() > static_cast<size_t>(FStatementCacheSize)) FStatements.pop_back();
}

void TPythonConnection::ClearStatements() noexcept {
  // Each record set finalizes its statement as it goes.
  FStatements.clear();
}

void TPythonConnection::RegisterCursor(TPythonCursor* cursor) {
  std::lock_guard<std::recursive_mutex> lock(FCursorsLock);
  // A cursor is listed once however often it registers, so a single unregister removes it.
  if (std::find(FCursors.begin(), FCursors.end(), cursor) == FCursors.end())
    FCursors.push_back(cursor);
}

void TPythonConnection::UnregisterCursor(TPythonCursor* cursor) {
  std::lock_guard<std::recursive_mutex> lock(FCursorsLock);
  auto it = std::find(FCursors.begin(), FCursors.end(), cursor);
  // A cursor that is not listed is ignored; Close relies on this when it unregisters one that has
  // already removed itself.
  if (it != FCursors.end()) FCursors.erase(it);
}

void TPythonConnection::Close() {
  {
    // Each cursor's close unregisters it.
    std::lock_guard<std::recursive_mutex> lock(FCursorsLock);
    // Takes the front entry afresh each round because closing a cursor changes the vector, which
    // would invalidate an iterator. The mutex is recursive since UnregisterCursor locks it again
    // on this thread.
    while (!FCursors.empty()) {
      TPythonCursor* cursor = FCursors.front();
      cursor->CloseWithConnection();
      // Guarantees progress: the entry is gone even if the cursor's close did not remove it, so
      // the loop ends.
      UnregisterCursor(cursor);
    }
  }
  // The cached record sets hold statements of the framework connection, so they must go before it
  // is returned or disconnected.
  ClearStatements();
  // A repeated Close ends here, since the first one gave FConnection away.
  if (!FConnection) return;
  try {
    if (FConnection->GetConnected() && InTransaction()) Rollback();
  } catch (...) {
    // The connection goes all the same (its destructor tells its pool); a pooled one must not
    // go back with a transaction it could not end.
    FConnection.reset();
    throw;
  }
  // Moved out first, so the object already counts as closed while the connection is handed back,
  // and an exception from Disconnect still destroys it.
  std::unique_ptr<TCRConnection> connection = std::move(FConnection);
  if (connection->Pool) {
    ReturnConnectionToPool(std::move(connection));
  } else {
    connection->Disconnect();
  }
}

// TPythonTravoConnection -----------------------------------------------------------------------

std::unique_ptr<TCRConnection> TPythonTravoConnection::NewConnection() const {
  return CreateConnection<TDBFConnection>();
}

std::unique_ptr<TPythonConnectionStringBuilder>
TPythonTravoConnection::NewConnectionStringBuilder() {
  return TConnectionStringBuilder::Create<TPythonTravoConnectionStringBuilder>(
      [this](int32_t code) { return GetProp(code); },
      [this](int32_t code, const Variant& value) { SetProp(code, value); });
}

void TPythonTravoConnection::Connect() {
  // Set at connect time, after ApplyPooling, so it applies to the connection really used, whether
  // pooled or its own.
  Connection()->SetProp(pkDBFDirect, Variant(true));
  TPythonConnection::Connect();
}

// Text of the arguments --------------------------------------------------------------------------

std::string ConnectionTextFromArgs(PyObject* args, PyObject* kwargs,
                                   const TConnectionStringBuilder& builder) {
  // For example, the positional text "a=1" with the keyword b=True gives "a=1;b=True".
  std::string text;
  if (args && args != Py_None && PyTuple_GET_SIZE(args) == 1) {
    const char* positional = nullptr;
    // The "s" format refuses a non-string and a string with an embedded null character, and sets
    // the Python error. The pointer belongs to the argument, so it is copied into text at once.
    if (!PyArg_ParseTuple(args, "s", &positional)) throw EPythonError();
    text = positional;
  }
  // A dictionary that held just cached_statements is empty by now and adds nothing.
  if (kwargs && kwargs != Py_None && PyDict_GET_SIZE(kwargs) > 0) {
    if (!text.empty()) text += ';';
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool first = true;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // Any object is accepted through str(), so None becomes the text "None".
      PyRef valueText = Check(PyObject_Str(value));
      if (!first) text += ';';
      first = false;
      text += PyText(key);
      text += '=';
      text += builder.QuoteValue(PyText(valueText.Get()));
    }
  }
  return text;
}

// TPythonConnectionType ------------------------------------------------------------------------

TPythonConnectionType::TPythonConnectionType(TPythonModuleType* moduleType)
    : TPythonObjectType(moduleType, "connection", PythonDocString(pdConnection)) {
  AddMethod("close", ConnectionClose, METH_NOARGS, PythonDocString(pdConnectionClose));
  AddMethod("cursor", AsCFunction(ConnectionCursor), METH_VARARGS | METH_KEYWORDS,
            PythonDocString(pdConnectionCursor));
  AddMethod("commit", ConnectionCommit, METH_NOARGS, PythonDocString(pdConnectionCommit));
  AddMethod("rollback", ConnectionRollback, METH_NOARGS, PythonDocString(pdConnectionRollback));
  AddMethod("addtypecast", ConnectionAddTypeCast, METH_VARARGS,
            PythonDocString(pdConnectionAddTypeCast));
  AddMethod("cleartypecast", ConnectionClearTypeCast, METH_NOARGS,
            PythonDocString(pdConnectionClearTypeCast));
  // Python reads the char pointer in the object directly, so it must be null or a valid terminated
  // string; null reads as None.
  AddMember("connectstring", T_STRING, offsetof(TPyConnectionObject, ConnectString), READONLY,
            PythonDocString(pdConnectionConnectString));
  AddGetSet("autocommit", GetAutocommit, SetAutocommit, PythonDocString(pdConnectionAutocommit));
  AddGetSet("id", GetId, nullptr, PythonDocString(pdConnectionId));
  AddGetSet("pooled", GetPooled, nullptr, PythonDocString(pdConnectionPooled));
  AddGetSet("pool_id", GetPoolId, nullptr, PythonDocString(pdConnectionPoolId));
}

bool TPythonConnectionType::InitType(const TPythonErrorType& errors) {
  // A second call returns before it can add the exception attributes twice.
  if (IsReady()) return true;
  // The attributes must be added before the base InitType readies the type. Each class is stored
  // as a bare closure pointer, so it must live as long as the type.
  for (int i = 0; i < errors.ClassCount(); ++i)
    AddGetSet(errors.ClassNameAt(i), ExceptionClassAttribute, nullptr, {}, errors.ClassAt(i));
  return TPythonObjectType::InitType();
}

std::unique_ptr<TPythonConnection> TPythonConnectionType::NewObject() const {
  auto connection = std::make_unique<TPythonConnection>();
  connection->Init();
  return connection;
}

// Just the created class differs from the base version; Init then picks the framework connection
// and builder through that class's virtual methods.
std::unique_ptr<TPythonConnection> TPythonTravoConnectionType::NewObject() const {
  auto connection = std::make_unique<TPythonTravoConnection>();
  connection->Init();
  return connection;
}

void TPythonConnectionType::FillType(PyTypeObject& type) {
  TPythonObjectType::FillType(type);
  // Lets Python code subclass the connection, which is why ConnectionOf uses a type check that
  // admits subclasses.
  type.tp_flags |= Py_TPFLAGS_BASETYPE;
  // tp_alloc reserves and clears this many bytes, so both fields of the struct start out null.
  type.tp_basicsize = sizeof(TPyConnectionObject);
  type.tp_new = ConnectionNew;
  type.tp_init = ConnectionInit;
  type.tp_dealloc = ConnectionDealloc;
  type.tp_repr = ConnectionRepr;
}

}  // namespace travo
