/*
 * Builds the importable travo module: PyInit_travo hands a factory to CreatePythonModule, which
 * creates the process-wide module type on first use, readies its Python types and then creates a
 * module object for that import. The module functions run inside PythonEntry and reach the types
 * through CurrentModuleType, so they depend on that singleton being set. The module type and the
 * list of live module objects are shared state; the interpreter's free callback removes list
 * entries and, with the last one, the pool managers. Order matters: Init, converter registration,
 * InitTypes, Create, and only then entry in the list.
 */
#include "python/Python_Module.h"

#include <cmath>

#include "access/CRConnectionPool.h"
#include "foundation/DBFDataTypes.h"
#include "foundation/VirtualValues.h"
#include "python/Python_Binary.h"
#include "python/Python_Connection.h"
#include "python/Python_ConnectionPool.h"
#include "python/Python_Cursor.h"
#include "python/Python_DataConverters.h"
#include "python/Python_DateTime.h"
#include "python/Python_DbTypes.h"
#include "python/Python_Description.h"
#include "python/Python_Errors.h"
#include "python/Python_LocalTime.h"
#include "typemap/CRDataTypeMap.h"
#include "virtual/VirtualDataTypeMap.h"

namespace travo {

namespace {

// Shared by SplitSeconds and LocalTimeOfTicks, so a NaN, infinite or too large number gives the
// same ProgrammingError text for seconds and for ticks.
constexpr const char* SInvalidFloatOperation = "Invalid floating point operation";

// A function-local static is built on first call, so the import does not depend on the order in
// which other static objects are initialized. It holds null until CreatePythonModule stores a
// fully initialized module type.
std::unique_ptr<TPythonModuleType>& ModuleTypeSingleton() {
  static std::unique_ptr<TPythonModuleType> singleton;
  return singleton;
}

// Every module object whose Python module is alive, the current one last. More than one exists
// only when sub-interpreters import the module.
std::vector<std::unique_ptr<TPythonModule>>& ModuleObjects() {
  static std::vector<std::unique_ptr<TPythonModule>> objects;
  return objects;
}

// Called by the interpreter through m_free when a Python module is deallocated. The C++ object is
// found by the address of its module. When nothing matches, as for a module whose creation failed
// before it was listed, the call does nothing and the pools stay.
void FreeModuleObject(void* pythonModule) {
  auto& objects = ModuleObjects();
  for (auto it = objects.begin(); it != objects.end(); ++it)
    if ((*it)->PythonObject() == pythonModule) {
      // Destroys the TPythonModule together with its references to Python objects, so this has to
      // happen while the interpreter still works.
      objects.erase(it);
      // The pool managers serve every module object; the last one takes them along, stopping
      // and joining their validation threads.
      if (objects.empty()) FreePoolManagerList();
      // The erase invalidated the iterator, so the loop must not go on.
      return;
    }
}

// At interpreter exit the validation threads stop and are joined, and idle pooled connections
// close, before the process's own exit handlers and static destructors run. Nothing of this
// touches the interpreter, which is already finalized then.
void FreePoolsAtExit() { FreePoolManagerList(); }

// Registers the handler once per process, however many module objects are created. The flag is set
// only after success, so an import that failed here tries again next time.
void RegisterExitHandler() {
  static bool registered = false;
  if (registered) return;
  if (Py_AtExit(FreePoolsAtExit) < 0) throw Exception("cannot register the exit handler");
  registered = true;
}

// Turns a null DateTimeCAPI into an ImportError, so the constructor functions below can use the
// result without a check of their own.
TPythonDateTime_CAPI& DateTimeTypes() {
  TPythonDateTime_CAPI* access = DateTimeCAPI();
  if (!access) throw EPythonRaise("ImportError", "the datetime module is not available");
  return *access;
}

// Seconds as whole seconds and microseconds rounded to the nearest (ties to even).
void SplitSeconds(double seconds, int& whole, int& micro) {
  // The range check comes before the cast, because converting a double that does not fit an int is
  // undefined. A NaN would pass the size comparison, so it is caught by isfinite.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 2147483647.0)
    throw EPythonRaise("ProgrammingError", SInvalidFloatOperation);
  // Floor keeps the fraction from being negative: 12.5 gives 12 and 500000, while -0.25 gives -1
  // and 750000. The -1 is then refused by the datetime constructor with a ValueError.
  const double s = std::floor(seconds);
  whole = static_cast<int>(s);
  micro = static_cast<int>(std::nearbyint((seconds - s) * 1000000.0));
}

// The local date and time of a tick count, and its microseconds.
TCivilTime LocalTimeOfTicks(double ticks, int& micro) {
  // The fraction is measured from the floored second, before the zone shift, so it is not negative
  // for moments before 1970 either. Ticks of -0.25 give second -1 and 750000 microseconds, which
  // is 23:59:59.75 on 1969-12-31 where the offset is zero.
  int64_t seconds = 0;
  if (!FloorTicks(ticks, seconds)) throw EPythonRaise("ProgrammingError", SInvalidFloatOperation);
  micro = static_cast<int>(std::nearbyint((ticks - static_cast<double>(seconds)) * 1000000.0));
  return CivilFromSeconds(UTCToLocal(seconds));
}

// Module functions --------------------------------------------------------------------------

PyObject* ModuleConnect(PyObject*, PyObject* args, PyObject* kwargs) {
  // Calls the connection type with the arguments unchanged, so connect(...) and a direct call of
  // the type take the same parameters. kwargs is null when no keywords were given, which
  // PyObject_Call accepts.
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() {
    PyObject* type = CurrentModuleType()->ConnectionType().TypeObject();
    return PyObject_Call(type, args, kwargs);
  });
}

// A nullptr from the argument parser already carries the interpreter's TypeError. The ranges are
// left to datetime.date, so month 13 raises its ValueError.
PyObject* ModuleDate(PyObject*, PyObject* args) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    int year = 0, month = 0, day = 0;
    if (!PyArg_ParseTuple(args, "iii", &year, &month, &day)) return nullptr;
    return PyObject_CallFunction(DateTimeTypes().Date.Get(), "iii", year, month, day);
  });
}

// Takes seconds as a float and splits them, since datetime.time wants whole seconds and
// microseconds apart: Time(9, 30, 15.25) becomes time(9, 30, 15, 250000).
PyObject* ModuleTime(PyObject*, PyObject* args) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    int hour = 0, minute = 0;
    double seconds = 0;
    PyObject* tzinfo = nullptr;
    if (!PyArg_ParseTuple(args, "iid|O", &hour, &minute, &seconds, &tzinfo)) return nullptr;
    int s = 0, us = 0;
    SplitSeconds(seconds, s, us);
    PyObject* time = DateTimeTypes().Time.Get();
    // An omitted tzinfo is a null pointer, which the "O" format would reject as an error, so that
    // case needs the call without it. An explicit None is passed on like any other object.
    if (tzinfo) return PyObject_CallFunction(time, "iiiiO", hour, minute, s, us, tzinfo);
    return PyObject_CallFunction(time, "iiii", hour, minute, s, us);
  });
}

PyObject* ModuleTimestamp(PyObject*, PyObject* args) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double seconds = 0;
    PyObject* tzinfo = nullptr;
    // Everything after the date is optional and keeps its zero, so Timestamp(2024, 5, 17) is
    // midnight of that day.
    if (!PyArg_ParseTuple(args, "iii|iidO", &year, &month, &day, &hour, &minute, &seconds,
                          &tzinfo))
      return nullptr;
    int s = 0, us = 0;
    SplitSeconds(seconds, s, us);
    PyObject* datetime = DateTimeTypes().DateTime.Get();
    if (tzinfo)
      return PyObject_CallFunction(datetime, "iiiiiiiO", year, month, day, hour, minute, s, us,
                                   tzinfo);
    return PyObject_CallFunction(datetime, "iiiiiii", year, month, day, hour, minute, s, us);
  });
}

// Only the local date is used; the time of day and the microseconds are dropped.
PyObject* ModuleDateFromTicks(PyObject*, PyObject* args) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    double ticks = 0;
    if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
    int us = 0;
    const TCivilTime t = LocalTimeOfTicks(ticks, us);
    // The year is 64 bits wide and is passed as "L" at full width. A year beyond what datetime
    // supports thus makes the constructor raise, where a narrowing cast could have turned it into
    // a plausible wrong year.
    return PyObject_CallFunction(DateTimeTypes().Date.Get(), "Lii", static_cast<long long>(t.Year),
                                 t.Month, t.Day);
  });
}

// The date is dropped, so ticks whose year datetime could not hold still give a time. With a zero
// zone offset, 3661.5 becomes 01:01:01.500000.
PyObject* ModuleTimeFromTicks(PyObject*, PyObject* args) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    double ticks = 0;
    if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
    int us = 0;
    const TCivilTime t = LocalTimeOfTicks(ticks, us);
    return PyObject_CallFunction(DateTimeTypes().Time.Get(), "iiii", t.Hour, t.Minute, t.Second,
                                 us);
  });
}

// The result is a naive datetime in local time: the offset has been added to the value and no
// tzinfo is attached.
PyObject* ModuleTimestampFromTicks(PyObject*, PyObject* args) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    double ticks = 0;
    if (!PyArg_ParseTuple(args, "d", &ticks)) return nullptr;
    int us = 0;
    const TCivilTime t = LocalTimeOfTicks(ticks, us);
    return PyObject_CallFunction(DateTimeTypes().DateTime.Get(), "Liiiiii",
                                 static_cast<long long>(t.Year), t.Month, t.Day, t.Hour, t.Minute,
                                 t.Second, us);
  });
}

// Registered without METH_KEYWORDS, so there are no keywords to forward; the binary type itself
// checks the number and kind of arguments.
PyObject* ModuleBinary(PyObject*, PyObject* args) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() {
    return PyObject_Call(CurrentModuleType()->BinaryType().TypeObject(), args, nullptr);
  });
}

// A function wrapped here must be registered with METH_KEYWORDS. Without that flag the interpreter
// would call it with two arguments and the third would be garbage.
template <class F>
PyCFunction AsCFunction(F function) {
  // Functions taking keywords are registered with METH_KEYWORDS, which the interpreter calls
  // with three arguments; the table's field has the two-argument type.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

// TPythonModuleType ---------------------------------------------------------------------------

TPythonModuleType::TPythonModuleType() = default;
// Defined here and not in the header, where the holder classes are only declared: unique_ptr needs
// the complete types to delete them.
TPythonModuleType::~TPythonModuleType() = default;

// The create methods from here on are the points where a derived module type substitutes its own
// classes; Init and CreatePythonModule call them virtually.
std::unique_ptr<TPythonModuleInfo> TPythonModuleType::CreateModuleInfo() const {
  return std::make_unique<TPythonModuleInfo>();
}

// The module object keeps a reference to this module type, so the type has to outlive it.
std::unique_ptr<TPythonModule> TPythonModuleType::CreateModuleObject() {
  return std::make_unique<TPythonModule>(*this);
}

std::unique_ptr<TPythonConnectionType> TPythonModuleType::CreateConnectionType() {
  return std::make_unique<TPythonConnectionType>(this);
}

std::unique_ptr<TPythonCursorType> TPythonModuleType::CreateCursorType() {
  return std::make_unique<TPythonCursorType>(this);
}

// With nullptr, CreatePythonModule skips the registration of the time converters.
TConverterManager* TPythonModuleType::GetProviderConverterManager() const { return nullptr; }

// Kept apart from the constructor because virtual calls made there would not reach the derived
// class. It creates only the holders; the Python types are readied later by InitTypes. The module
// information comes first and the definition last, because InitModuleDef reads the names from it.
void TPythonModuleType::Init() {
  FModuleInfo = CreateModuleInfo();
  FErrorType = std::make_unique<TPythonErrorType>(this);
  FConnectionType = CreateConnectionType();
  FCursorType = CreateCursorType();
  FDescriptionType = std::make_unique<TPythonDescriptionType>(this);
  FBinaryType = std::make_unique<TPythonBinaryType>(this);
  FDbTypesType = std::make_unique<TPythonDbTypesType>(this);
  FPoolType = std::make_unique<TPythonConnectionPoolType>(this);
  FPoolingType = std::make_unique<TPythonConnectionPoolingType>(this);
  InitModuleDef();
}

void TPythonModuleType::InitModuleDef() {
  AddMethod("connect", AsCFunction(ModuleConnect), METH_VARARGS | METH_KEYWORDS,
            PythonDocString(pdConnect));
  AddMethod("Date", ModuleDate, METH_VARARGS, PythonDocString(pdDate));
  AddMethod("Time", ModuleTime, METH_VARARGS, PythonDocString(pdTime));
  AddMethod("Timestamp", ModuleTimestamp, METH_VARARGS, PythonDocString(pdTimestamp));
  AddMethod("DateFromTicks", ModuleDateFromTicks, METH_VARARGS, PythonDocString(pdDateFromTicks));
  AddMethod("TimeFromTicks", ModuleTimeFromTicks, METH_VARARGS, PythonDocString(pdTimeFromTicks));
  AddMethod("TimestampFromTicks", ModuleTimestampFromTicks, METH_VARARGS,
            PythonDocString(pdTimestampFromTicks));
  AddMethod("Binary", ModuleBinary, METH_VARARGS, PythonDocString(pdBinary));

  constexpr const char* SModuleNameMissing =
      "the TPythonModuleInfo.GetModuleName method must be overriden";
  // Name and documentation are kept in members because the module definition stores bare char
  // pointers to them, which must stay valid as long as the definition is in use.
  FModuleName = FModuleInfo->GetModuleName();
  if (FModuleName.empty() || PythonDocString(pdModule).empty() ||
      PythonDocString(pdConnect).empty())
    throw Exception(SModuleNameMissing);
  // Composed only after the checks above, so a missing name or text stops the import before the
  // definition is filled.
  FModuleDoc = ComposeModuleDocString(*FModuleInfo);

  // What PyModuleDef_HEAD_INIT gives: a zeroed base with one reference.
  FModuleDef = PyModuleDef{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&FModuleDef.m_base), 1);
  FModuleDef.m_name = FModuleName.c_str();
  FModuleDef.m_doc = FModuleDoc.c_str();
  FModuleDef.m_size = -1;  // no per-interpreter state
  // Taken after the last AddMethod, so the table is complete when the definition receives it.
  FModuleDef.m_methods = Methods();
  // Links the lifetime of the Python module to its C++ object: deallocating the first erases the
  // second from the list.
  FModuleDef.m_free = FreeModuleObject;
}

// Runs again on the next import when an earlier attempt threw, as the ready flag is set only at
// the very end.
void TPythonModuleType::InitTypes() {
  auto ready = [](bool ok, const char* message) {
    if (ok) return;
    // The interpreter's own reason says more than the message alone.
    std::string text = message;
    // The result reads like "cursor type object initialization failed: reason"; without a pending
    // reason the message stands alone.
    const std::string reason = TakeErrorText();
    if (!reason.empty()) text += ": " + reason;
    throw Exception(text);
  };
  // The error classes go first because the connection type receives them in the next step.
  ready(FErrorType->InitType(), "Error type object initialization failed");
  ready(FConnectionType->InitType(*FErrorType), "connection type object initialization failed");
  ready(FCursorType->InitType(), "cursor type object initialization failed");
  ready(FDescriptionType->InitType(), "description type object initialization failed");
  ready(FBinaryType->InitType(), "binary type object initialization failed");
  ready(FDbTypesType->InitType(), "typecast type object initialization failed");
  ready(FPoolType->InitType(), "connection_pool type object initialization failed");
  ready(FPoolingType->InitType(), "connection_pool type object initialization failed");
  FTypesReady = true;
}

// Init calls this before it creates any type holder, so the product's name and texts are in place
// when the definition is built.
std::unique_ptr<TPythonModuleInfo> TPythonTravoModuleType::CreateModuleInfo() const {
  return std::make_unique<TPythonTravoModuleInfo>();
}

std::unique_ptr<TPythonModule> TPythonTravoModuleType::CreateModuleObject() {
  return std::make_unique<TPythonTravoModule>(*this);
}

std::unique_ptr<TPythonConnectionType> TPythonTravoModuleType::CreateConnectionType() {
  return std::make_unique<TPythonTravoConnectionType>(this);
}

std::unique_ptr<TPythonCursorType> TPythonTravoModuleType::CreateCursorType() {
  return std::make_unique<TPythonTravoCursorType>(this);
}

TConverterManager* TPythonTravoModuleType::GetProviderConverterManager() const {
  // The DBF provider's record sets convert through the virtual engine's converters.
  return &VirtualConverterManager();
}

// TPythonModule -------------------------------------------------------------------------------

TPythonModule::TPythonModule(TPythonModuleType& moduleType) : FModuleType(moduleType) {}

// Like the module type's destructor, this needs the complete datetime and array classes, which the
// header only declares.
TPythonModule::~TPythonModule() = default;

// Sets up the pool manager list and the exit handler before any Python object exists, so a failure
// there leaves no module to undo. The object is not in the module list yet; CreatePythonModule
// adds it after this returns.
void TPythonModule::Create() {
  InitPoolManagerList();
  RegisterExitHandler();
  CreateModule();
  try {
    // Without datetime no date or time could be built: a failed import fails the module's.
    FDateTime = std::make_unique<TPythonDateTime_CAPI>();
    FArray = std::make_unique<TPythonArray_CAPI>();
  } catch (...) {
    // The pointer is read before it is cleared, and cleared before the reference is dropped.
    // Deallocation calls FreeModuleObject, which then finds no entry and leaves this object to the
    // unique_ptr in CreatePythonModule.
    PyObject* module = PythonObject();
    SetPythonObject(nullptr);
    Py_DECREF(module);
    throw;
  }
}

// Without codes, AddDbTypes still creates all five objects, each with an empty dictionary.
std::vector<uint16_t> TPythonModule::GetDbTypeCodes(int) const { return {}; }

TPythonParamStyle TPythonModule::GetParamStyle() const { return psNamed; }

TDataKind TPythonModule::GetTimeDataType() const { return dkTime; }

// The subkind is ignored here and matters only to overrides. The mapping is not reversible: a
// dkSmallInt is delivered as ptLong, and a ptLong parameter is bound as dkBigInt.
TPythonType TPythonModule::DataTypeToPythonType(TDataKind kind, TDataKind) const {
  switch (kind) {
    case dkVarChar: case dkExtVarChar: case dkWVarChar: case dkExtWVarChar: case dkChar:
    case dkWChar: case dkText: case dkWText: case dkGuid:
      return ptUnicode;
    case dkTinyInt: case dkSmallInt: case dkInteger: case dkBigInt: case dkByte: case dkWord:
    case dkLongWord: case dkUBigInt:
      return ptLong;
    // Money and the BCD kinds share ptFloat with the binary reals.
    case dkReal: case dkFloat: case dkExtended: case dkMoney: case dkBCD: case dkFMTBCD:
      return ptFloat;
    case dkDate:
      return ptDate;
    case dkTime: case dkTimeRecord: case dkTimeStampTime:
      return ptTime;
    case dkDateTime: case dkTimeStamp: case dkTimeStampOffset:
      return ptDateTime;
    case dkBoolean:
      return ptBool;
    case dkBytes: case dkVarBytes: case dkExtBytes: case dkExtVarBytes:
      return ptBytes;
    // Blobs stay apart from the other byte kinds, and ptBinary is bound back as dkBlob whatever
    // its size.
    case dkBlob:
      return ptBinary;
    // Kinds not listed above, including new ones, end up here and are delivered as None until a
    // case is added.
    default:
      return ptUnknown;
  }
}

// The size decides only for text and bytes: a largest value of 65535 is still bound as dkVarChar
// or dkBytes, and 65536 moves it to dkText or dkBlob.
TDataKind TPythonModule::PythonTypeToDataType(TPythonType kind, int64_t size) const {
  switch (kind) {
    case ptLong: return dkBigInt;
    case ptFloat: return dkFloat;
    case ptUnicode: return size <= 65535 ? dkVarChar : dkText;
    // Like text, a value beyond what a length word holds goes as a blob: it is never cut.
    case ptBytes: return size <= 65535 ? dkBytes : dkBlob;
    case ptBinary: return dkBlob;
    case ptDate: return dkDate;
    // Asked through the virtual method, so a derived module changes how time parameters are bound
    // without overriding this whole table.
    case ptTime: return GetTimeDataType();
    case ptDateTime: return dkTimeStamp;
    case ptBool: return dkBoolean;
    default: return dkUnknown;
  }
}

// PyModule_AddObjectRef takes its own reference, so the module type keeps its classes. Each module
// object receives the same class objects, in the order in which they were created.
void TPythonModule::AddExceptions() {
  const TPythonErrorType& errors = FModuleType.ErrorType();
  for (int i = 0; i < errors.ClassCount(); ++i)
    CheckStatus(PyModule_AddObjectRef(PythonObject(), errors.ClassNameAt(i).c_str(),
                                      errors.ClassAt(i)));
}

void TPythonModule::AddDbTypes() {
  // The position in this array is the category number given to GetDbTypeCodes, so the order must
  // match the cases there.
  static constexpr const char* names[] = {"STRING", "BINARY", "NUMBER", "DATETIME", "ROWID"};
  for (int category = 0; category < 5; ++category) {
    PyRef values = Check(PyDict_New());
    // Fills a dictionary from type code to type name. A code listed twice simply overwrites its
    // entry.
    for (uint16_t code : GetDbTypeCodes(category)) {
      // A code without type information fails the whole import, so a code added to GetDbTypeCodes
      // must be known to DBTypeInfos.
      const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(code);
      if (!info) throw Exception("cannot find type info for " + std::to_string(code));
      PyRef key = Check(PyLong_FromLong(code));
      const std::string& typeName = info->TypeName;
      PyRef name = Check(
          PyUnicode_FromStringAndSize(typeName.data(), static_cast<Py_ssize_t>(typeName.size())));
      CheckStatus(PyDict_SetItem(values.Get(), key.Get(), name.Get()));
    }
    PyRef dbtype = Check(PyObject_CallNoArgs(FModuleType.DbTypesType().TypeObject()));
    // The dictionary is handed over here; values must not be used after this.
    TPythonDbTypesType::SetContents(dbtype.Get(), names[category], std::move(values));
    CheckStatus(PyModule_AddObjectRef(PythonObject(), names[category], dbtype.Get()));
  }
  // The type itself is published, not an instance.
  CheckStatus(
      PyModule_AddObjectRef(PythonObject(), "binary", FModuleType.BinaryType().TypeObject()));
}

void TPythonModule::AddConnectionPool() {
  // One pooling object per module object. The member holds its own reference, so ConnectionPool()
  // still returns it when a script rebinds or deletes the module attribute.
  FConnectionPool = Check(PyObject_CallNoArgs(FModuleType.PoolingType().TypeObject()));
  CheckStatus(PyModule_AddObjectRef(PythonObject(), "connection_pool", FConnectionPool.Get()));
}

void TPythonModule::CreateModule() {
  PyObject* module = PyModule_Create2(FModuleType.ModuleDef(), 1013);
  // The interpreter has already set its error when module creation returns null, so the exception
  // carries no text.
  if (!module) throw EPythonError();
  // Must precede the Add methods, which reach the module through PythonObject().
  SetPythonObject(module);
  try {
    AddExceptions();
    AddDbTypes();
    AddConnectionPool();
    CheckStatus(PyModule_AddStringConstant(module, "apilevel", "2.0"));
    CheckStatus(PyModule_AddIntConstant(module, "threadsafety", 2));
    // The enum value is the index into the name table, so the two must be kept in the same order.
    CheckStatus(PyModule_AddStringConstant(module, "paramstyle",
                                           PythonParamStyleNames[GetParamStyle()]));
    // The version string is copied into a Python object within this statement, so a temporary
    // would live long enough.
    CheckStatus(PyModule_AddStringConstant(module, "version",
                                           FModuleType.ModuleInfo().GetVersion().c_str()));
  } catch (...) {
    SetPythonObject(nullptr);
    // Unhooked first: freeing the module must not free this object while it unwinds.
    Py_DECREF(module);
    throw;
  }
}

std::vector<uint16_t> TPythonTravoModule::GetDbTypeCodes(int category) const {
  // The DBF codes of the table files, and the virtual-table codes that cursor descriptions
  // report for the same columns, so that a column's type_code is found in its group.
  switch (category) {
    case 0:
      return {dbfChar, dbfVarChar, dbfMemo, vqString, vqWideString, vqChar, vqWideChar, vqMemo,
              vqWideMemo};
    case 1:
      return {vqBytes, vqVarBytes, vqExtVarBytes, vqBLOB};
    case 2: {
      // The loop takes in every value from vqTinyInt to vqFmtBCD, both included. A constant
      // numbered between them becomes a NUMBER code automatically and then also needs type
      // information, or the import fails.
      std::vector<uint16_t> codes{dbfInteger, dbfDouble};
      for (uint16_t code = vqTinyInt; code <= vqFmtBCD; ++code) codes.push_back(code);
      return codes;
    }
    case 3:
      return {dbfDate, dbfTime, vqDate, vqTime, vqDateTime, vqTimestamp, vqTimestampOffset};
    // Category 4 lands here and gets the empty list, so ROWID matches no column type.
    default:
      return TPythonModule::GetDbTypeCodes(category);
  }
}

// Agrees with DataTypeToPythonType, which delivers dkTimeStampTime as ptTime, so a bound time
// comes back as a time.
TDataKind TPythonTravoModule::GetTimeDataType() const { return dkTimeStampTime; }

TPythonType TPythonTravoModule::DataTypeToPythonType(TDataKind kind, TDataKind subKind) const {
  // A timestamp column holding only a time of day, or only a date-time, says so by its subkind.
  if (kind == dkTimeStamp && subKind == dkTime) return ptTime;
  if (kind == dkTimeStamp && subKind == dkDateTime) return ptDateTime;
  // A timestamp with any other subkind reaches the generic table, which also gives ptDateTime.
  return TPythonModule::DataTypeToPythonType(kind, subKind);
}

// Factory -------------------------------------------------------------------------------------

TPythonModuleType* CurrentModuleType() { return ModuleTypeSingleton().get(); }

// The module imported last is current. With two alive, freeing the second makes the first current
// again; with none the result is nullptr.
TPythonModule* CurrentModule() {
  auto& objects = ModuleObjects();
  return objects.empty() ? nullptr : objects.back().get();
}

// Callable before the first import. The singleton is stored only after Init, so a module type
// found here already has its binary holder.
PyTypeObject* BinaryTypeObject() {
  TPythonModuleType* moduleType = CurrentModuleType();
  return moduleType ? moduleType->BinaryType().Type() : nullptr;
}

PyObject* CreatePythonModule(TPythonModuleTypeFactory factory) {
  try {
    InitializePythonBinding();
    auto& singleton = ModuleTypeSingleton();
    // The new module type stays in a local until Init and the converter registration have
    // succeeded. If either throws, it is destroyed and the next import calls the factory again.
    if (!singleton) {
      std::unique_ptr<TPythonModuleType> moduleType = factory();
      moduleType->Init();
      if (TConverterManager* manager = moduleType->GetProviderConverterManager())
        TPythonConverterManager::RegisterConverters(*manager);
      // Types once readied are kept for the life of the process, even when a later step fails.
      singleton = std::move(moduleType);
    }
    // Outside the block above, so a singleton whose types failed to ready gets another attempt
    // with the same holders.
    if (!singleton->TypesReady()) singleton->InitTypes();
    std::unique_ptr<TPythonModule> module = singleton->CreateModuleObject();
    module->Create();
    // Read before the move below empties the pointer. The caller receives the module's reference,
    // while the list owns the C++ object until FreeModuleObject erases it.
    PyObject* result = module->PythonObject();
    ModuleObjects().push_back(std::move(module));
    return result;
  } catch (const EPythonError&) {
    // An EPythonError normally means the interpreter holds the error. An ImportError passes
    // through unchanged, other errors are turned into one with the same text, and a missing one
    // gets a general message.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_ImportError, "module creation failed");
    } else if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
      try {
        const std::string text = TakeErrorText();
        PyErr_SetString(PyExc_ImportError, text.empty() ? "module creation failed" : text.c_str());
      } catch (...) {
        // If even fetching the text throws, a MemoryError is set, as the caller needs some error
        // beside the nullptr.
        PyErr_NoMemory();
      }
    }
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {
    // No C++ exception may leave this function, because its caller is the interpreter's C code.
    PyErr_SetString(PyExc_ImportError, "module creation failed");
  }
  return nullptr;
}

}  // namespace travo

// The import system looks the function up by this name, so the part after PyInit_ must equal the
// module's file name.
PyMODINIT_FUNC PyInit_travo(void) {
  return travo::CreatePythonModule(
      []() -> std::unique_ptr<travo::TPythonModuleType> {
        // The lambda captures nothing, which lets it convert to the plain function pointer the
        // factory type asks for.
        return std::make_unique<travo::TPythonTravoModuleType>();
      });
}
