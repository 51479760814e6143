// The DBF vocabulary seen from SQL: the DBF type codes 501-552 with their names in the
// process-wide catalogue of database types, and the DBF function library registered as SQL
// functions on a connection, where the DBF functions replace SQLite's functions of the same name
// and argument count (UPPER, SUBSTR, TRIM ...).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "dbf/DBFFunction.h"
#include "sqlite/LiteFunctionVirtual.h"

namespace travo {

class TSQLite3API;

// Adds the DBF type names to the catalogue of database types; a code already there keeps its
// entry. Also run once when the library loads.
void RegisterDBFDataTypes();

// SQLite's own scalar functions, called on a private in-memory database of the same engine: once
// a connection defines a function of a name and argument count, that connection no longer offers
// SQLite's function of that name and count, yet the calls the replacing function does not take
// must still get SQLite's answer.
class TSQLiteBuiltins {
 public:
  TSQLiteBuiltins() = default;
  // Finalizes the statements and closes the database.
  ~TSQLiteBuiltins();
  TSQLiteBuiltins(const TSQLiteBuiltins&) = delete;
  TSQLiteBuiltins& operator=(const TSQLiteBuiltins&) = delete;
  // Calls SQLite's function `name` with the arguments as they are and sets its result, or its
  // error, on `context`. False (nothing set) when SQLite has no such function of that count.
  bool Call(TSQLite3API& api, sqlite3_context* context, const std::string& name, int argc,
            sqlite3_value** argv);

 private:
  // The prepared call, nullptr when SQLite has no such function.
  sqlite3_stmt* Statement(TSQLite3API& api, const std::string& name, int argc);
  TSQLite3API* FAPI = nullptr;  // the engine FDatabase was opened with; not owned
  sqlite3* FDatabase = nullptr;
  std::map<std::pair<std::string, int>, sqlite3_stmt*> FStatements;
};

// One DBF function under one name and argument count. Each call looks the signature up again by
// the arguments' kinds, so one SQL function serves every signature of its name and count.
class TDBFFunctionDesc : public TLiteFunctionDesc {
 public:
  // `functions` answers FSIZE's column lookups; nullptr when there is none (FSIZE then gives 0).
  // `library` tells a DBF function from a mathematical one (which only replaces SQLite's);
  // `builtins` answers the calls neither takes.
  TDBFFunctionDesc(TSQLiteConnectionLink* connection, std::string name, int32_t argCount,
                   TLiteScalarFunc method, TDBFFunctionConnection* functions, bool library,
                   TSQLiteBuiltins* builtins);

  // Arguments as Variants, the signature found by their kinds and evaluated, the result back to
  // SQLite. Where SQLite has a function of this name and count, a call goes to it unless every
  // argument is of a storage class the xBase (or mathematical) function takes: numbers for
  // numbers, 32-bit integers for ordinals, text for text and dates, anything where it takes
  // anything (NULL suits all), and a few numbers whose exact answer only SQLite's gives. Other
  // arguments no signature takes (and any blob) go to SQLite's function, else to the
  // descriptor's method: the function this one replaced ("Invalid arguments for function %s"
  // when there is none). RECNO(), DELETED(), STRIPF() and FSIZE(column) need a
  // current record, which a SQL function call has not: they raise an error that says
  // what to use instead (rowid for RECNO()).
  void DoFunc(sqlite3_context* context, int argc, sqlite3_value** argv) override;

 private:
  // Whether the arguments suit the function rather than SQLite's (see DoFunc).
  bool TakesArguments(TSQLite3API& api, int argc, sqlite3_value** argv) const;

  TDBFFunctionConnection* FFunctions;  // not owned
  const char* FRefusal;                // the error of a function SQL cannot call, else nullptr
  bool FLibrary;                       // a DBF function, else a mathematical one
  TSQLiteBuiltins* FBuiltins;          // the manager's; not owned
};

// The function manager of a DBF connection: its descriptors evaluate the DBF library, and the
// mathematical functions answer the calls SQLite's own functions of their names would not.
class TDBFFunctionManager : public TSQLiteFunctionManager {
 public:
  TDBFFunctionManager(TSQLiteConnectionLink* connection, TDBFFunctionConnection* functions);

  std::unique_ptr<TCustomLiteFunctionDesc> CreateFunctionDesc(std::string name, int32_t argCount,
                                                              TLiteScalarFunc method) override;

 private:
  TDBFFunctionConnection* FFunctions;  // not owned
  // Outlives the descriptors' calls: they end before the manager does.
  std::unique_ptr<TSQLiteBuiltins> FBuiltins = std::make_unique<TSQLiteBuiltins>();
};

// Registers every signature of the DBF function table, in order, through the manager (one SQL
// function per name and argument count; a later signature replaces the registration of an
// earlier one of the same name and count). The DBF connection calls it on every connect, after
// the virtual connection has connected.
void RegisterDBFFunctions(TDBFFunctionManager& manager);

}  // namespace travo
