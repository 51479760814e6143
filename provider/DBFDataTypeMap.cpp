#include "provider/DBFDataTypeMap.h"

#include <limits>

#include "dbf/DBFConsts.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesVirtual.h"
#include "typemap/CRDataTypeMap.h"

namespace travo {

namespace {

// The DBF type names in their registration order: code, name, length and scale allowed.
constexpr TDBTypeInfoRow kDBFTypeNames[] = {
    {dbfChar, "Char", true, false},        {dbfVarChar, "VarChar", true, false},
    {dbfMemo, "Memo", false, false},       {dbfAutoincrement, "Autoincrement", false, false},
    {dbfLogical, "Logical", false, false}, {dbfInteger, "Integer", false, false},
    {dbfFloat, "Float", false, false},     {dbfDouble, "Double", false, false},
    {dbfCurrency, "Currency", false, false}, {dbfNumeric, "Numeric", true, true},
    {dbfDate, "Date", false, false},       {dbfTime, "Time", false, false},
    {dbfVarBinary, "VarBinary", true, false}, {dbfBlob, "Blob", false, false},
};

const bool kRegisteredAtLoad = (RegisterDBFDataTypes(), true);

// Whether the DBF function table has a signature of this name and argument count.
bool IsDBFFunction(std::string_view name, int32_t argCount) {
  const TDBFFunctions& library = DBFFunctions();
  for (int32_t i = 0; i < library.Count(); ++i) {
    const TDBFFunctionInfo& info = library.Items(i);
    if (info.ArgCount == argCount && SameText(info.Name, name)) return true;
  }
  return false;
}

// The refusal of a DBF function that needs the current record of a table, called from SQL:
// a SQL function call has none (a query may read several tables, or none). nullptr for the
// other functions.
const char* NoCurrentRecordMessage(std::string_view name, size_t argCount) {
  if (argCount == 0 && SameText(name, "RECNO"))
    return "RECNO() has no current record in SQL: use rowid instead";
  if (argCount == 0 && SameText(name, "DELETED"))
    return "DELETED() has no current record in SQL: SQL reads no deleted records";
  if (argCount == 0 && SameText(name, "STRIPF"))
    return "STRIPF() has no current record in SQL: select the column instead";
  if (argCount == 1 && SameText(name, "FSIZE"))
    return "FSIZE(column) has no current table in SQL: use FSIZE(column, table) instead";
  return nullptr;
}

// The mathematical functions that a SQLite function of the same name may stand behind.
bool IsMathFunction(const TLiteScalarFunc& method) {
  using TFunc = void (*)(const TLiteFunctionArgs&, Variant&);
  const TFunc* target = method.target<TFunc>();
  if (target == nullptr) return false;
  using namespace LiteMathFunctions;
  static constexpr TFunc kMath[] = {Cos,   Sin,     Tan,   Cot,  Acos,  Asin, Atan, Atan2,
                                    Degrees, Radians, Truncate, Round, Ceiling, Floor, Mod,
                                    Power, Sqrt,  Sign,  Rand, Exp,   Log,  Log10};
  for (TFunc f : kMath)
    if (*target == f) return true;
  return false;
}

// Whether a SQL value is of a kind the xBase argument type takes: SQL holds numbers as INTEGER or
// REAL and dates as TEXT; an ordinal is a 32-bit integer; NULL suits every type.
bool SuitsArgumentType(TSQLite3API& api, sqlite3_value* value, TDBFArgumentType type) {
  const int storageClass = api.sqlite3_value_type(value);
  if (storageClass == SQLITE_NULL) return true;
  switch (type) {
    case atOrdinal: {
      if (storageClass != SQLITE_INTEGER) return false;
      const int64_t i = api.sqlite3_value_int64(value);
      return i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max();
    }
    case atNumeric:
    case atBoolean:
      return storageClass == SQLITE_INTEGER || storageClass == SQLITE_FLOAT;
    case atString:
    case atDate:
      return storageClass == SQLITE_TEXT;
    case atAny:
      return true;
  }
  return false;
}

// Numbers whose answer is SQLite's although the xBase or mathematical function takes their kind:
// where SQLite's answer is exact and the xBase one could not be (an integer made whole, a real
// beyond the 64-bit integers, the smallest integer's absolute value), LOG of a number that has
// none (SQLite gives NULL), LOG10 (the same function, SQLite's rounding of its last digit) and
// SUBSTR with a negative count.
bool LeftToSQLite(TSQLite3API& api, std::string_view name, int argc, sqlite3_value** argv) {
  if (argc == 0) return false;
  sqlite3_value* x = argv[0];
  const int storageClass = api.sqlite3_value_type(x);
  const bool wholeFunction =
      SameText(name, "CEIL") || SameText(name, "CEILING") || SameText(name, "FLOOR");
  if (wholeFunction && argc == 1 && storageClass == SQLITE_INTEGER) return true;
  if ((wholeFunction || SameText(name, "ROUND")) && storageClass == SQLITE_FLOAT) {
    const double d = api.sqlite3_value_double(x);
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return true;
  }
  if (SameText(name, "ABS") && storageClass == SQLITE_INTEGER &&
      api.sqlite3_value_int64(x) == std::numeric_limits<int64_t>::min())
    return true;
  if (SameText(name, "LOG10")) return true;
  if (SameText(name, "LOG") && argc == 1 &&
      (storageClass == SQLITE_INTEGER || storageClass == SQLITE_FLOAT) &&
      api.sqlite3_value_double(x) <= 0.0)
    return true;
  if (SameText(name, "SUBSTR") && argc == 3 && api.sqlite3_value_type(argv[2]) == SQLITE_INTEGER &&
      api.sqlite3_value_int64(argv[2]) < 0)
    return true;
  return false;
}

}  // namespace

// TSQLiteBuiltins -------------------------------------------------------------------------------

TSQLiteBuiltins::~TSQLiteBuiltins() {
  if (FAPI == nullptr) return;
  for (auto& [key, statement] : FStatements)
    if (statement != nullptr) FAPI->sqlite3_finalize(statement);
  if (FDatabase != nullptr) FAPI->sqlite3_close(FDatabase);
}

sqlite3_stmt* TSQLiteBuiltins::Statement(TSQLite3API& api, const std::string& name, int argc) {
  auto key = std::make_pair(name, argc);
  if (auto found = FStatements.find(key); found != FStatements.end()) return found->second;
  if (FDatabase == nullptr) {
    if (FAPI != nullptr && FAPI != &api) return nullptr;  // another engine's: never mixed
    sqlite3* db = nullptr;
    const int rc = api.sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                       nullptr);
    FAPI = &api;
    if (rc != SQLITE_OK) {
      std::string message = db != nullptr ? api.sqlite3_errmsg(db) : "out of memory";
      if (db != nullptr) api.sqlite3_close(db);
      throw Exception("Cannot open the database of SQLite's own functions: " + message);
    }
    FDatabase = db;
  }
  if (FAPI != &api) return nullptr;
  std::string sql = "SELECT \"" + name + "\"(";
  for (int i = 1; i <= argc; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  sql += ")";
  sqlite3_stmt* statement = nullptr;
  // A name SQLite has no function of, or not with this count, fails to prepare: none.
  if (api.sqlite3_prepare_v2(FDatabase, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    statement = nullptr;
  FStatements.emplace(std::move(key), statement);
  return statement;
}

bool TSQLiteBuiltins::Call(TSQLite3API& api, sqlite3_context* context, const std::string& name,
                           int argc, sqlite3_value** argv) {
  sqlite3_stmt* statement = Statement(api, name, argc);
  if (statement == nullptr) return false;
  for (int i = 0; i < argc; ++i) {
    sqlite3_value* v = argv[i];
    switch (api.sqlite3_value_type(v)) {
      case SQLITE_INTEGER:
        api.sqlite3_bind_int64(statement, i + 1, api.sqlite3_value_int64(v));
        break;
      case SQLITE_FLOAT:
        api.sqlite3_bind_double(statement, i + 1, api.sqlite3_value_double(v));
        break;
      case SQLITE_TEXT: {
        const unsigned char* text = api.sqlite3_value_text(v);
        api.sqlite3_bind_text(statement, i + 1, reinterpret_cast<const char*>(text),
                              api.sqlite3_value_bytes(v), SQLITE_TRANSIENT);
        break;
      }
      case SQLITE_BLOB: {
        const void* data = api.sqlite3_value_blob(v);
        const int bytes = api.sqlite3_value_bytes(v);
        if (data == nullptr)
          api.sqlite3_bind_zeroblob(statement, i + 1, 0);
        else
          api.sqlite3_bind_blob(statement, i + 1, data, bytes, SQLITE_TRANSIENT);
        break;
      }
      default:
        api.sqlite3_bind_null(statement, i + 1);
        break;
    }
  }
  const int rc = api.sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    api.sqlite3_result_value(context, api.sqlite3_column_value(statement, 0));
    api.sqlite3_reset(statement);
  } else {
    api.sqlite3_reset(statement);  // the step's error, as SQLite's function raised it
    api.sqlite3_result_error(context, api.sqlite3_errmsg(FDatabase), -1);
  }
  return true;
}

void RegisterDBFDataTypes() { DBTypeInfos().AddRows(kDBFTypeNames); }

// TDBFFunctionDesc ------------------------------------------------------------------------------

TDBFFunctionDesc::TDBFFunctionDesc(TSQLiteConnectionLink* connection, std::string name,
                                   int32_t argCount, TLiteScalarFunc method,
                                   TDBFFunctionConnection* functions, bool library,
                                   TSQLiteBuiltins* builtins)
    : TLiteFunctionDesc(connection, std::move(name), argCount, std::move(method)),
      FFunctions(functions),
      FRefusal(library ? NoCurrentRecordMessage(GetName(), static_cast<size_t>(argCount))
                       : nullptr),
      FLibrary(library),
      FBuiltins(builtins) {}

bool TDBFFunctionDesc::TakesArguments(TSQLite3API& api, int argc, sqlite3_value** argv) const {
  if (LeftToSQLite(api, GetName(), argc, argv)) return false;
  if (!FLibrary) {
    for (int i = 0; i < argc; ++i)
      if (!SuitsArgumentType(api, argv[i], atNumeric)) return false;
    return true;
  }
  const TDBFFunctions& library = DBFFunctions();
  for (int32_t k = 0; k < library.Count(); ++k) {
    const TDBFFunctionInfo& info = library.Items(k);
    if (info.ArgCount != argc || !SameText(info.Name, GetName())) continue;
    bool suits = true;
    for (int i = 0; i < argc && suits; ++i)
      suits = SuitsArgumentType(api, argv[i], info.ArgTypes[static_cast<size_t>(i)]);
    if (suits) return true;
  }
  return false;
}

void TDBFFunctionDesc::DoFunc(sqlite3_context* context, int argc, sqlite3_value** argv) {
  (void)kRegisteredAtLoad;
  if (FRefusal != nullptr) throw Exception(FRefusal);
  TSQLite3API& api = GetConnection()->GetAPI();
  if (!TakesArguments(api, argc, argv) &&
      FBuiltins->Call(api, context, GetName(), argc, argv))
    return;
  TLiteFunctionArgs args;
  GetArgs(context, args, argc, argv);
  Variant result = Variant::Null();
  if (FLibrary) {
    const TDBFFunctions& library = DBFFunctions();
    // xBase has no blobs: a blob argument always goes to SQLite's function.
    bool blob = false;
    for (const Variant& a : args) blob = blob || VarIsArray(a);
    const TDBFFunctionInfo* info = blob ? nullptr : library.Find(GetName(), args);
    if (info != nullptr) {
      library.Evaluate(FFunctions, *info, args, result);
      SetResult(context, result);
      return;
    }
    if (FBuiltins->Call(api, context, GetName(), argc, argv)) return;
  }
  ScalarFunc(args, result);  // the function replaced, or the error
  SetResult(context, result);
}

// TDBFFunctionManager ---------------------------------------------------------------------------

TDBFFunctionManager::TDBFFunctionManager(TSQLiteConnectionLink* connection,
                                         TDBFFunctionConnection* functions)
    : TSQLiteFunctionManager(connection), FFunctions(functions) {}

std::unique_ptr<TCustomLiteFunctionDesc> TDBFFunctionManager::CreateFunctionDesc(
    std::string name, int32_t argCount, TLiteScalarFunc method) {
  // Only the DBF functions evaluate the library; the mathematical functions leave SQLite's
  // functions of their names the arguments that are no numbers; others are plain functions.
  const bool library = IsDBFFunction(name, argCount);
  if (!library && !IsMathFunction(method))
    return TSQLiteFunctionManager::CreateFunctionDesc(std::move(name), argCount,
                                                      std::move(method));
  return std::make_unique<TDBFFunctionDesc>(FConnection, std::move(name), argCount,
                                            std::move(method), FFunctions, library,
                                            FBuiltins.get());
}

void RegisterDBFFunctions(TDBFFunctionManager& manager) {
  const TDBFFunctions& library = DBFFunctions();
  for (int32_t i = 0; i < library.Count(); ++i) {
    const TDBFFunctionInfo& info = library.Items(i);
    // The calls neither the DBF function nor SQLite's function of its name takes go to the
    // function it replaces: one already registered under this name and count (a mathematical
    // function, or the fallback of an earlier signature), else none and the call fails.
    TLiteScalarFunc fallback;
    if (auto* existing =
            dynamic_cast<TLiteFunctionDesc*>(manager.FindFunction(info.Name, info.ArgCount)))
      fallback = existing->ScalarFunc;
    if (!fallback) {
      std::string name = info.Name;
      fallback = [name](const TLiteFunctionArgs&, Variant&) {
        throw Exception(Format(SDBFInvalidFunctionArgs, {name}));
      };
    }
    manager.RegisterFunction(info.Name, info.ArgCount, std::move(fallback));
  }
}

}  // namespace travo
