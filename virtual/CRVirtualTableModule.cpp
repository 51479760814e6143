// The SQLite side of the virtual tables: the module callbacks, one table (TSQLiteVirtualTable),
// its scans (TSQLiteVirtualTableCursor) and the tables a connection has open.

#include "virtual/CRVirtualData.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/MemBlob.h"
#include "foundation/MemData.h"
#include "platform/Exceptions.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "virtual/CRVirtualDataInternal.h"

namespace travo {

using namespace virtual_internal;

namespace {

constexpr const char* SRecordNumberChange =
    "The record number of a virtual table row cannot be set";
constexpr const char* SReplaceNotSupported =
    "OR REPLACE cannot replace a row of a DBF table (it deletes no row in the way): ";
constexpr const char* SPlanLost = "The WHERE plan of the scan is missing";

// The column a plan's text gives a rowid term.
constexpr int32_t RowidPlanField = -1;

// A rowid term of a plan: no field, an argument and an operation.
bool IsRowidTerm(const TVirtualConstraintItem& item) {
  return item.FieldIndex == NotUsedFieldIndex && item.ArgIndex > 0;
}

// Plan text carried in idxStr: "K;f,a,o,c,m;..." with K the ArgIndex of the key item (0 for
// none) and one entry per used term: column, argument position, operation, collation code, and 1
// where SQLite left the term to the cursor alone (omit). A rowid term's column is
// RowidPlanField; its arguments follow the fields' terms'.
std::string EncodePlan(const TVirtualConstraint& c) {
  int32_t keyArg = c.KeyItem >= 0 ? c.Items[static_cast<size_t>(c.KeyItem)].ArgIndex : 0;
  std::string text = std::to_string(keyArg) + ";";
  for (const TVirtualConstraintItem& item : c.Items) {
    if (IsRowidTerm(item)) {
      text += std::to_string(RowidPlanField) + "," + std::to_string(item.ArgIndex) + "," +
              std::to_string(item.Operation) + ",0,0;";
      continue;
    }
    if (item.FieldIndex == NotUsedFieldIndex) continue;
    text += std::to_string(item.FieldIndex) + "," + std::to_string(item.ArgIndex) + "," +
            std::to_string(item.Operation) + "," + std::to_string(item.Collation) + "," +
            (item.Omitted ? "1;" : "0;");
  }
  return text;
}

// The order a plan delivers its rows in rides in front of its terms as "O<field><A|D>;".
std::string EncodeOrder(int32_t field, bool descending) {
  return "O" + std::to_string(field) + (descending ? "D;" : "A;");
}

bool ReadNumber(std::string_view& text, char stop, int32_t& value);

// Takes the order off the front of a plan's text: field -1 for none.
bool DecodeOrder(std::string_view& text, int32_t& field, bool& descending) {
  field = -1;
  descending = false;
  if (text.empty() || text.front() != 'O') return true;
  size_t end = text.find(';');
  if (end == std::string_view::npos || end < 3) return false;
  const char direction = text[end - 1];
  if (direction != 'A' && direction != 'D') return false;
  auto [p, ec] = std::from_chars(text.data() + 1, text.data() + end - 1, field);
  if (ec != std::errc() || p != text.data() + end - 1 || field < 0) return false;
  descending = direction == 'D';
  text.remove_prefix(end + 1);
  return true;
}

bool ReadNumber(std::string_view& text, char stop, int32_t& value) {
  size_t end = text.find(stop);
  if (end == std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + end, value);
  if (ec != std::errc() || p != text.data() + end) return false;
  text.remove_prefix(end + 1);
  return true;
}

const char* CollationNameOf(uint8_t code) {
  return code == vcNoCase ? "NOCASE" : code == vcRTrim ? "RTRIM" : "BINARY";
}

// The kinds whose cells Column gives SQLite as NULL, an integer or a real, never as text or a
// blob (TSQLiteVirtualTableCursor::NumberCell).
bool IsNumberKind(uint16_t kind) {
  switch (kind) {
    case dkTinyInt: case dkSmallInt: case dkInteger: case dkBigInt: case dkByte: case dkWord:
    case dkLongWord: case dkUBigInt: case dkReal: case dkFloat: case dkExtended: case dkMoney:
    case dkBCD: case dkFMTBCD: case dkBoolean:
      return true;
    default:
      return false;
  }
}

// The kinds Column gives SQLite as reals.
bool IsRealKind(uint16_t kind) {
  return kind == dkReal || kind == dkFloat || kind == dkExtended || kind == dkMoney ||
         kind == dkBCD || kind == dkFMTBCD;
}

// The integer kinds Column reads straight from the record (ResultNumber).
bool IsWideIntegerKind(uint16_t kind) {
  return kind == dkInteger || kind == dkBigInt || kind == dkLongWord || kind == dkUBigInt;
}

// The number a Variant of a numeric kind (IsNumberKind) gives SQLite: true with `real`, false
// with `integer`.
bool VariantNumber(uint16_t kind, const Variant& v, int64_t& integer, double& real) {
  switch (kind) {
    case dkTinyInt: case dkSmallInt: integer = v.AsSmallInt(); return false;
    case dkInteger: integer = v.AsInteger(); return false;
    case dkByte: integer = v.AsByte(); return false;
    case dkWord: integer = v.AsWord(); return false;
    case dkBoolean: integer = v.AsBoolean() ? 1 : 0; return false;
    case dkBigInt: case dkLongWord: case dkUBigInt:
      return VirtualWideIntegerNumber(v, integer, real);
    default: real = v.AsDouble(); return true;
  }
}

// Whether SQLite gives a column of the declared type INTEGER, REAL or NUMERIC affinity, by
// SQLite's own reading of the type: "INT" anywhere makes INTEGER; else "CHAR", "CLOB" or "TEXT"
// make TEXT, "BLOB" BLOB unless TEXT came first, "REAL", "FLOA" or "DOUB" REAL if nothing came
// first; nothing of these, NUMERIC. No type at all is BLOB.
bool HasNumericAffinity(std::string_view decl) {
  enum { aNumeric, aText, aBlob, aReal } affinity = aNumeric;
  if (decl.empty()) return false;
  uint32_t h = 0;
  for (char ch : decl) {
    h = (h << 8) + static_cast<uint8_t>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (h == 0x63686172 || h == 0x636C6F62 || h == 0x74657874) {  // char clob text
      affinity = aText;
    } else if (h == 0x626C6F62) {  // blob
      if (affinity == aNumeric || affinity == aReal) affinity = aBlob;
    } else if (h == 0x7265616C || h == 0x666C6F61 || h == 0x646F7562) {  // real floa doub
      if (affinity == aNumeric) affinity = aReal;
    } else if ((h & 0x00FFFFFF) == 0x00696E74) {  // int
      return true;
    }
  }
  return affinity == aNumeric || affinity == aReal;
}

// A comparison the cursor checks on every row exactly as SQLite would, so that SQLite neither
// asks for the column nor compares it (omit), with a collation the source knows: one of a DATE
// column, whose cells are NULL or the date's text, or of a numeric column with the numeric
// affinity its declared type gives, whose cells are NULL, integers or reals. Both affinities
// are numeric, and so is every comparison with such a column: a value is compared as SQLite's
// numeric affinity leaves it (see TSQLiteVirtualTableCursor::OmittedTermsHold).
bool CursorChecksTerm(TVirtualData& data, const TVirtualConstraintItem& item) {
  if (item.FieldIndex < 0 || item.FieldIndex >= static_cast<int32_t>(data.Fields.size()) ||
      item.Operation < voEQ || item.Operation > voLE || item.Collation == vcOther)
    return false;
  const TVirtualFieldDesc& field = data.Fields[static_cast<size_t>(item.FieldIndex)];
  if (field.DataType == dkDate) return data.GetFieldTypeDecl(field) == "DATE";
  return IsNumberKind(data.GetFieldType(item.FieldIndex)) &&
         HasNumericAffinity(data.GetFieldTypeDecl(field));
}

}  // namespace

// Module callbacks ------------------------------------------------------------------------------

namespace {

TSQLiteVirtualTable* TableOf(sqlite3_vtab* vtab) {
  return reinterpret_cast<TSQLiteVirtualTable::TVTabRecord*>(vtab)->Owner;
}
TSQLiteVirtualTableCursor* CursorOf(sqlite3_vtab_cursor* cursor) {
  return reinterpret_cast<TSQLiteVirtualTableCursor::TCursorRecord*>(cursor)->Owner;
}

// Runs body; an exception becomes SQLITE_ERROR with its message in the table's error field.
template <class F>
int Guard(TSQLiteVirtualTable* table, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      table->SetErrorMessage(e.what());
    } catch (...) {
    }
    return SQLITE_ERROR;
  } catch (...) {
    try {
      table->SetErrorMessage("Unknown error");
    } catch (...) {
    }
    return SQLITE_ERROR;
  }
}

int ConnectVirtualTable(bool isCreate, sqlite3* db, void* aux, int argc, const char* const* argv,
                        sqlite3_vtab** vtab, char** errMsg) {
  *vtab = nullptr;
  auto* host = static_cast<TVirtualTableHost*>(aux);
  try {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    TSQLiteVirtualTable* table = host->FindVirtualTable(isCreate, args);
    if (table == nullptr) return SQLITE_ERROR;
    table->DeclareTable(db);
    // CREATE VIRTUAL TABLE inside an open transaction enlists the new table in it without
    // xBegin: its part of the transaction begins here, as xBegin would begin it.
    if (isCreate && sqlite3_get_autocommit(db) == 0) table->Data->JoinTransaction();
    *vtab = &table->VTab.Base;
    return SQLITE_OK;
  } catch (const std::exception& e) {
    try {
      TSQLite3API& api = host->GetAPI();
      size_t n = std::strlen(e.what());
      if (char* text = static_cast<char*>(api.sqlite3_malloc(static_cast<int>(n + 1)))) {
        std::memcpy(text, e.what(), n + 1);
        *errMsg = text;
      }
    } catch (...) {
    }
    return SQLITE_ERROR;
  } catch (...) {
    return SQLITE_ERROR;
  }
}

int xCreate(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** vtab,
            char** errMsg) {
  return ConnectVirtualTable(true, db, aux, argc, argv, vtab, errMsg);
}

int xConnect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** vtab,
             char** errMsg) {
  return ConnectVirtualTable(false, db, aux, argc, argv, vtab, errMsg);
}

int xBestIndex(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  TSQLiteVirtualTable* table = TableOf(vtab);
  return Guard(table, [&] {
    table->BestIndex(info);
    return SQLITE_OK;
  });
}

int xDisconnect(sqlite3_vtab*) { return SQLITE_OK; }

int xDestroy(sqlite3_vtab* vtab) {
  TSQLiteVirtualTable* table = TableOf(vtab);
  return Guard(table, [&] {
    table->DestroyTable();
    return SQLITE_OK;
  });
}

int xOpen(sqlite3_vtab* vtab, sqlite3_vtab_cursor** cursor) {
  TSQLiteVirtualTable* table = TableOf(vtab);
  return Guard(table, [&] {
    *cursor = table->OpenCursor();
    return SQLITE_OK;
  });
}

int xClose(sqlite3_vtab_cursor* cursor) {
  TSQLiteVirtualTableCursor* c = CursorOf(cursor);
  TSQLiteVirtualTable* table = c->Table;
  return Guard(table, [&] {
    table->CloseCursor(cursor);
    return SQLITE_OK;
  });
}

int xFilter(sqlite3_vtab_cursor* cursor, int idxNum, const char* idxStr, int argc,
            sqlite3_value** argv) {
  TSQLiteVirtualTableCursor* c = CursorOf(cursor);
  return Guard(c->Table, [&] {
    try {
      c->Filter(idxNum, idxStr, argc, argv);
    } catch (const EVariantTypeCastError&) {
      // A filter value that cannot take the column's type matches no record.
      c->RecNo = -1;
    }
    return SQLITE_OK;
  });
}

int xNext(sqlite3_vtab_cursor* cursor) {
  TSQLiteVirtualTableCursor* c = CursorOf(cursor);
  return Guard(c->Table, [&] {
    c->Next();
    return SQLITE_OK;
  });
}

int xEof(sqlite3_vtab_cursor* cursor) { return CursorOf(cursor)->Eof() ? 1 : 0; }

int xColumn(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int i) {
  TSQLiteVirtualTableCursor* c = CursorOf(cursor);
  return Guard(c->Table, [&] {
    c->Column(context, i);
    return SQLITE_OK;
  });
}

int xRowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid) {
  *rowid = CursorOf(cursor)->Rowid();
  return SQLITE_OK;
}

int xUpdate(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  TSQLiteVirtualTable* table = TableOf(vtab);
  if (argc == 0) return SQLITE_MISUSE;
  return Guard(table, [&] { return table->Update(argc, argv, *rowid); });
}

int xBegin(sqlite3_vtab* vtab) {
  TSQLiteVirtualTable* table = TableOf(vtab);
  return Guard(table, [&] {
    const TSQLite3API& api = table->Module->GetAPI();
    table->Data->TransactionSpansStatements = api.Direct && api.DatabaseHandle != nullptr &&
                                              sqlite3_get_autocommit(api.DatabaseHandle) == 0;
    table->Data->StartTransaction();
    return SQLITE_OK;
  });
}

int xSync(sqlite3_vtab* vtab) {
  TSQLiteVirtualTable* table = TableOf(vtab);
  return Guard(table, [&] {
    table->Data->SyncTransaction();
    return SQLITE_OK;
  });
}

int xCommit(sqlite3_vtab* vtab) {
  TSQLiteVirtualTable* table = TableOf(vtab);
  return Guard(table, [&] {
    table->Data->CommitTransaction();
    table->CloseIfUnused();
    return SQLITE_OK;
  });
}

int xRollback(sqlite3_vtab* vtab) {
  TSQLiteVirtualTable* table = TableOf(vtab);
  return Guard(table, [&] {
    table->Data->RollbackTransaction();
    table->CloseIfUnused();
    return SQLITE_OK;
  });
}

int xFindFunction(sqlite3_vtab*, int, const char*, void (**)(sqlite3_context*, int,
                                                             sqlite3_value**),
                  void**) {
  return 0;  // no function is overloaded
}

int xRename(sqlite3_vtab*, const char*) { return SQLITE_OK; }

int xSavepoint(sqlite3_vtab* vtab, int level) {
  TSQLiteVirtualTable* table = TableOf(vtab);
  return Guard(table, [&] {
    table->Data->Savepoint(level);
    return SQLITE_OK;
  });
}

int xRelease(sqlite3_vtab* vtab, int level) {
  TSQLiteVirtualTable* table = TableOf(vtab);
  return Guard(table, [&] {
    table->Data->ReleaseSavepoint(level);
    return SQLITE_OK;
  });
}

int xRollbackTo(sqlite3_vtab* vtab, int level) {
  TSQLiteVirtualTable* table = TableOf(vtab);
  return Guard(table, [&] {
    table->Data->RollbackToSavepoint(level);
    return SQLITE_OK;
  });
}

// SQLite's index-constraint operator codes and the plan's operations.
uint8_t OperationOf(unsigned char op) {
  switch (op) {
    case SQLITE_INDEX_CONSTRAINT_EQ: return voEQ;
    case SQLITE_INDEX_CONSTRAINT_GT: return voGT;
    case SQLITE_INDEX_CONSTRAINT_LE: return voLE;
    case SQLITE_INDEX_CONSTRAINT_LT: return voLT;
    case SQLITE_INDEX_CONSTRAINT_GE: return voGE;
    case SQLITE_INDEX_CONSTRAINT_NE: return voNE;
    case SQLITE_INDEX_CONSTRAINT_ISNOTNULL: return voIsNotNull;
    case SQLITE_INDEX_CONSTRAINT_ISNULL: return voIsNull;
    default: return 0;
  }
}

}  // namespace

void FillVirtualModule(sqlite3_module& m) {
  m = sqlite3_module{};
  m.iVersion = 2;
  m.xCreate = xCreate;
  m.xConnect = xConnect;
  m.xBestIndex = xBestIndex;
  m.xDisconnect = xDisconnect;
  m.xDestroy = xDestroy;
  m.xOpen = xOpen;
  m.xClose = xClose;
  m.xFilter = xFilter;
  m.xNext = xNext;
  m.xEof = xEof;
  m.xColumn = xColumn;
  m.xRowid = xRowid;
  m.xUpdate = xUpdate;
  m.xBegin = xBegin;
  m.xSync = xSync;
  m.xCommit = xCommit;
  m.xRollback = xRollback;
  m.xFindFunction = xFindFunction;
  m.xRename = xRename;
  m.xSavepoint = xSavepoint;
  m.xRelease = xRelease;
  m.xRollbackTo = xRollbackTo;
}

// TSQLiteVirtualTable --------------------------------------------------------------------------

TSQLiteVirtualTable::TSQLiteVirtualTable(TVirtualTableHost* module, std::string schemaName,
                                         std::string tableName,
                                         std::unique_ptr<TVirtualData> data)
    : Module(module), SchemaName(std::move(schemaName)), TableName(std::move(tableName)),
      Data(std::move(data)) {
  VTab.Owner = this;
}

TSQLiteVirtualTable::~TSQLiteVirtualTable() {
  Cursors.clear();
  if (VTab.Base.zErrMsg != nullptr) {
    try {
      Module->GetAPI().sqlite3_free(VTab.Base.zErrMsg);
    } catch (...) {
    }
    VTab.Base.zErrMsg = nullptr;
  }
  Data.reset();
}

void TSQLiteVirtualTable::DeclareTable(sqlite3* db) {
  VTab.Owner = this;
  FDatabase = db;
  Data->PrepareFields();
  if (Data->Fields.empty()) {
    TVirtualFieldDesc id;
    id.Name = "_id";
    id.DataType = dkWVarChar;
    id.Length = 24;
    Data->Fields.push_back(id);
  }
  std::string schema = Data->BuildTableSchema();
  if (schema.empty()) return;
  TSQLite3API& api = Module->GetAPI();
  int rc = api.sqlite3_declare_vtab(db, schema.c_str());
  if (rc == SQLITE_OK) rc = api.sqlite3_vtab_config(db, SQLITE_VTAB_CONSTRAINT_SUPPORT, 1);
  if (rc != SQLITE_OK) {
    const char* message = api.sqlite3_errmsg(db);
    throw Exception(message ? message : TCustomSQLite3API::GetErrorText(rc));
  }
}

void TSQLiteVirtualTable::BestIndex(sqlite3_index_info* info) {
  Data->EnsureActive();
  const bool fieldTerms = Data->UseLocalIndexes;
  const bool rowidTerms = Data->SeeksRecordNo();
  if (!fieldTerms && !rowidTerms) return;
  TVirtualConstraint c;
  c.Items.resize(static_cast<size_t>(info->nConstraint));
  TSQLite3API& api = Module->GetAPI();
  int32_t nextArg = 0;
  bool rowidEQ = false, rowidLow = false, rowidHigh = false;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& term = info->aConstraint[i];
    TVirtualConstraintItem& item = c.Items[static_cast<size_t>(i)];
    uint8_t operation = OperationOf(term.op);
    if (!term.usable || operation == 0) continue;
    if (term.iColumn < 0) {
      // The record number: its terms take their arguments after the fields' terms.
      if (rowidTerms && operation >= voEQ && operation <= voLE) {
        item.Operation = operation;
        rowidEQ = rowidEQ || operation == voEQ;
        rowidLow = rowidLow || operation == voGT || operation == voGE;
        rowidHigh = rowidHigh || operation == voLT || operation == voLE;
      }
      continue;
    }
    if (!fieldTerms || term.iColumn >= static_cast<int>(Data->Fields.size())) continue;
    const char* collation = api.sqlite3_vtab_collation(info, i);
    item.CollationName = collation ? collation : "BINARY";
    item.Collation = VirtualCollationCode(item.CollationName);
    // A collation the source does not know is left to SQLite: the term is not used.
    if (item.Collation == vcOther) continue;
    // SQLite reports BINARY for every <> term, whatever its collation: on text the term is left
    // to SQLite, which knows it.
    if (operation == voNE && IsTextKind(Data->Fields[static_cast<size_t>(term.iColumn)].DataType))
      continue;
    item.FieldIndex = term.iColumn;
    item.ArgIndex = ++nextArg;
    item.Operation = operation;
    item.Comparable = Data->IsFieldComparable(term.iColumn);
  }
  for (TVirtualConstraintItem& item : c.Items)
    if (item.FieldIndex == NotUsedFieldIndex && item.Operation != 0) item.ArgIndex = ++nextArg;
  // ORDER BY one column: the rows come in its order when the source can deliver that order,
  // and need none when a BINARY equality term leaves only equal values of the column.
  std::string order;
  if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn >= 0 &&
      info->aOrderBy[0].iColumn < static_cast<int>(Data->Fields.size()) && !rowidEQ &&
      !(rowidLow && rowidHigh)) {
    const int32_t field = info->aOrderBy[0].iColumn;
    const bool descending = info->aOrderBy[0].desc != 0;
    // SQLite names a LIMIT to a lone virtual table whose WHERE terms are all its own (3.38 on).
    bool limited = false, otherTerms = false;
    for (int i = 0; i < info->nConstraint; ++i) {
      const auto& term = info->aConstraint[i];
      limited = limited || term.op == SQLITE_INDEX_CONSTRAINT_LIMIT;
      otherTerms = otherTerms || (term.usable && term.iColumn >= 0 && term.iColumn != field &&
                                  term.op != SQLITE_INDEX_CONSTRAINT_LIMIT &&
                                  term.op != SQLITE_INDEX_CONSTRAINT_OFFSET);
    }
    bool equal = false;
    for (int i = 0; i < info->nConstraint && !equal; ++i) {
      const auto& term = info->aConstraint[i];
      // Only a term handed to Filter: SQLite then runs an IN list one value at a time and takes
      // the consumed order back itself.
      if (!term.usable || term.iColumn != field || term.op != SQLITE_INDEX_CONSTRAINT_EQ ||
          c.Items[static_cast<size_t>(i)].ArgIndex <= 0)
        continue;
      equal = c.Items[static_cast<size_t>(i)].Collation == vcBinary;
    }
    if (equal) {
      info->orderByConsumed = 1;
    } else if (Data->CanDeliverOrder(c, field, descending, limited, otherTerms)) {
      info->orderByConsumed = 1;
      order = EncodeOrder(field, descending);
    }
  }
  if (nextArg == 0) {
    if (order.empty()) return;
    char* text = static_cast<char*>(api.sqlite3_malloc(static_cast<int>(order.size() + 3)));
    if (text == nullptr) throw EOutOfMemory("Out of memory");
    std::memcpy(text, (order + "0;").c_str(), order.size() + 3);
    if (info->needToFreeIdxStr && info->idxStr) api.sqlite3_free(info->idxStr);
    info->idxStr = text;
    info->needToFreeIdxStr = 1;
    return;
  }
  int32_t cost = 0;
  Data->EstimateCost(c, cost);
  // A record or a closed range of them is read directly: no local index is built for it.
  const bool fewRecords = rowidEQ || (rowidLow && rowidHigh);
  for (size_t i = 0; i < c.Items.size() && !fewRecords; ++i) {
    const TVirtualConstraintItem& item = c.Items[i];
    if (item.FieldIndex != NotUsedFieldIndex && item.Comparable && item.Operation >= voEQ &&
        item.Operation <= voLE) {
      c.KeyItem = static_cast<int32_t>(i);
      break;
    }
  }
  c.LocalIndex = c.KeyItem >= 0 ? Data->CreateLocalIndex(c) : -1;
  for (int i = 0; i < info->nConstraint; ++i) {
    TVirtualConstraintItem& item = c.Items[static_cast<size_t>(i)];
    info->aConstraintUsage[i].argvIndex = item.ArgIndex;
    // The NULL tests are left to the source alone, and the comparisons the cursor checks on
    // every row as SQLite would (CursorChecksTerm). Whether the source compares the other terms
    // as SQLite does depends on their values, which Filter sees and this plan does not: SQLite
    // checks those itself.
    item.Omitted =
        item.FieldIndex != NotUsedFieldIndex && item.ArgIndex > 0 && CursorChecksTerm(*Data, item);
    info->aConstraintUsage[i].omit =
        item.FieldIndex != NotUsedFieldIndex &&
        (item.Operation == voIsNull || item.Operation == voIsNotNull || item.Omitted);
  }
  if (c.LocalIndex == -1) cost *= 100;
  // Reading records by their numbers beats a tag search, and a range of them a scan.
  if (rowidEQ || rowidLow || rowidHigh)
    cost = std::min(cost, rowidEQ ? 1 : rowidLow && rowidHigh ? 10 : 50);
  info->estimatedCost = cost;
  // Older engines have no room for these in the record.
  if (rowidEQ && api.sqlite3_libversion_number() >= 3009000) {
    info->estimatedRows = 1;
    info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
  }
  if (info->nConstraint > 0) {
    int32_t n = Data->FindConstraint(c) + 1;
    info->idxNum = n != 0 ? n : Data->AddConstraint(c);
  }
  // The plan travels with the statement, so a prepared statement still knows its terms after
  // the cache was reset by a data change.
  std::string plan = order + EncodePlan(c);
  char* text = static_cast<char*>(api.sqlite3_malloc(static_cast<int>(plan.size() + 1)));
  if (text == nullptr) throw EOutOfMemory("Out of memory");
  std::memcpy(text, plan.c_str(), plan.size() + 1);
  if (info->needToFreeIdxStr && info->idxStr) api.sqlite3_free(info->idxStr);
  info->idxStr = text;
  info->needToFreeIdxStr = 1;
}

sqlite3_vtab_cursor* TSQLiteVirtualTable::OpenCursor() {
  auto cursor = std::make_unique<TSQLiteVirtualTableCursor>(this);
  cursor->InitCursor();
  sqlite3_vtab_cursor* record = &cursor->Record.Base;
  Cursors.push_back(std::move(cursor));
  return record;
}

void TSQLiteVirtualTable::CloseCursor(sqlite3_vtab_cursor* cursor) {
  TSQLiteVirtualTableCursor* owner = CursorOf(cursor);
  auto it = std::find_if(Cursors.begin(), Cursors.end(),
                         [&](const auto& c) { return c.get() == owner; });
  if (it != Cursors.end()) Cursors.erase(it);
  if (Cursors.empty()) {
    if (Data->CloseWhenUnused && !Data->HoldsFiles())
      Data->Close();
    else
      Data->Deactivate();
  }
}

void TSQLiteVirtualTable::CloseIfUnused() {
  if (Cursors.empty() && Data->CloseWhenUnused && !Data->HoldsFiles() && Data->IsActive())
    Data->Close();
}

void TSQLiteVirtualTable::ReadValue(TVirtualValue& value, sqlite3_value* arg) {
  TSQLite3API& api = Module->GetAPI();
  switch (api.sqlite3_value_type(arg)) {
    case SQLITE_INTEGER:
      value.SetInt64(api.sqlite3_value_int64(arg));
      break;
    case SQLITE_FLOAT:
      value.SetDouble(api.sqlite3_value_double(arg));
      break;
    case SQLITE_TEXT: {
      const char* text = reinterpret_cast<const char*>(api.sqlite3_value_text(arg));
      std::string_view bytes(text ? text : "",
                             static_cast<size_t>(api.sqlite3_value_bytes(arg)));
      if (!Module->AnsiText() && Module->UseUnicode()) {
        value.SetWideText(UTF8ToUTF16(bytes));
      } else {
        // SetAnsiText's result, the value's own text buffers reused (the Variant's too when
        // nothing else holds it: the row's values are read into the same ones row after row).
        value.ValueType = vtAnsiText;
        value.AnsiValue.assign(bytes);
        if (value.Value.VType() == varString && value.Value.CustomData().use_count() == 1)
          const_cast<std::string&>(value.Value.StrRef()).assign(bytes);
        else
          value.Value = Variant(std::string_view(value.AnsiValue));
        value.ValueObject.Reset();
      }
      break;
    }
    case SQLITE_BLOB: {
      // An empty blob stays a blob: X'' is not NULL.
      const void* data = api.sqlite3_value_blob(arg);
      int size = api.sqlite3_value_bytes(arg);
      TRefPtr<TBlob> blob = TBlob::Create();
      if (size > 0) blob->Write(0, static_cast<uint32_t>(size), data);
      value.SetBlob(std::move(blob));
      break;
    }
    default:
      value.SetNull();
      break;
  }
}

int TSQLiteVirtualTable::Update(int argCount, sqlite3_value** args, sqlite3_int64& rowid) {
  TSQLite3API& api = Module->GetAPI();
  TVirtualValue old;
  ReadValue(old, args[0]);
  if (old.ValueType != vtNull && argCount == 1) Data->SetRecordNo(old.Int64Value);
  if (old.ValueType != vtNull && argCount > 1) Data->SetRecordNoToChange(old.Int64Value);
  if (argCount == 1) {
    Data->DeleteRecord();
    TVirtualValues values(1);
    values[0] = old;
    values[0].ChangeKind = ckDeleted;
    Data->DataChanged(values);
    rowid = Data->GetRecordNo();
  } else {
    // The record number is the source's: a statement that sets it is refused, not ignored.
    int newRowidType = api.sqlite3_value_type(args[1]);
    if (newRowidType != SQLITE_NULL &&
        (old.ValueType == vtNull || api.sqlite3_value_int64(args[1]) != old.Int64Value))
      throw EVirtualQueryError(SRecordNumberChange);
    // The row's values reuse the buffers of the row before (a fresh vector if a change made
    // while they are in use reaches this table again).
    TVirtualValues fresh;
    const bool reuse = !FRowValuesBusy;
    TVirtualValues& values = reuse ? FRowValues : fresh;
    FRowValuesBusy = FRowValuesBusy || reuse;
    struct TRelease {
      bool& Busy;
      bool Reuse;
      ~TRelease() {
        if (Reuse) Busy = false;
      }
    } release{FRowValuesBusy, reuse};
    values.resize(static_cast<size_t>(argCount - 2));
    const bool keepsUnchanged = Data->KeepsUnchangedColumns() && api.HasUnchangedColumns();
    for (int i = 2; i < argCount; ++i) {
      TVirtualValue& value = values[static_cast<size_t>(i - 2)];
      // As a new value: what the setters leave alone starts empty.
      value.Int64Value = 0;
      value.DoubleValue = 0.0;
      value.AnsiValue.clear();
      value.WideValue.clear();
      value.ChangeKind = ckNone;
      if (!value.OldValue.IsEmpty()) value.OldValue = Variant();
      // A column the UPDATE does not set came without a value (see Column): it stays as stored.
      value.Kept = keepsUnchanged && old.ValueType != vtNull && api.sqlite3_value_nochange(args[i]);
      if (value.Kept)
        value.SetNull();
      else
        ReadValue(value, args[i]);
    }
    if (!Data->IsActive()) Data->GetFirstRecord(nullptr);
    try {
      if (old.ValueType != vtNull) {
        Data->UpdateRecord(values);
        Data->DataChanged(values);
      } else {
        Data->InsertRecord(values);
        for (TVirtualValue& v : values) v.ChangeKind = ckInserted;
        Data->DataChanged(values);
        rowid = Data->GetRecordNo();
      }
    } catch (const EConstraintError& e) {
      return RefuseConflict(e.Message);
    }
  }
  if (Data->Unsafe && Cursors.empty()) Data->Close();
  return SQLITE_OK;
}

int TSQLiteVirtualTable::RefuseConflict(const std::string& message) {
  if (Data->Unsafe && Cursors.empty()) Data->Close();
  // Nothing was written: SQLite ends the statement as its conflict clause says (ABORT, FAIL,
  // ROLLBACK), or goes on to the next row (IGNORE). A row in the way is never deleted to make
  // room, so OR REPLACE is refused naming it; SQLite then aborts the statement.
  if (Module->GetAPI().sqlite3_vtab_on_conflict(FDatabase) == SQLITE_REPLACE)
    SetErrorMessage(std::string(SReplaceNotSupported) + message);
  else
    SetErrorMessage(message);
  return SQLITE_CONSTRAINT;
}

void TSQLiteVirtualTable::DestroyTable() { Data->Close(); }

void TSQLiteVirtualTable::SetErrorMessage(std::string_view text) {
  TSQLite3API& api = Module->GetAPI();
  if (VTab.Base.zErrMsg != nullptr) {
    api.sqlite3_free(VTab.Base.zErrMsg);
    VTab.Base.zErrMsg = nullptr;
  }
  char* copy = static_cast<char*>(api.sqlite3_malloc(static_cast<int>(text.size() + 1)));
  if (copy == nullptr) return;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  VTab.Base.zErrMsg = copy;
}

// TSQLiteVirtualTableCursor --------------------------------------------------------------------

void TSQLiteVirtualTableCursor::InitCursor() {
  Record.Base.pVtab = &Table->VTab.Base;
  Record.Owner = this;
  API = &Table->Module->GetAPI();
  KeepsUnchanged = Table->Data->KeepsUnchangedColumns() && API->HasUnchangedColumns();
}

void TSQLiteVirtualTableCursor::DecodePlan(const char* idxStr, int argCount) {
  TVirtualData& data = *Table->Data;
  std::string_view plan(idxStr);
  int32_t orderField = -1;
  bool orderDescending = false;
  if (!DecodeOrder(plan, orderField, orderDescending)) throw EVirtualQueryError(SPlanLost);
  int32_t keyArg = 0;
  if (!ReadNumber(plan, ';', keyArg)) throw EVirtualQueryError(SPlanLost);
  std::vector<TVirtualConstraintItem> items;
  std::vector<std::pair<int32_t, uint8_t>> rowidTerms;
  while (!plan.empty()) {
    TVirtualConstraintItem item;
    int32_t op = 0, coll = 0, omitted = 0;
    if (!ReadNumber(plan, ',', item.FieldIndex) || !ReadNumber(plan, ',', item.ArgIndex) ||
        !ReadNumber(plan, ',', op) || !ReadNumber(plan, ',', coll) ||
        !ReadNumber(plan, ';', omitted))
      throw EVirtualQueryError(SPlanLost);
    if (item.FieldIndex == RowidPlanField) {
      if (op < voEQ || op > voLE) throw EVirtualQueryError(SPlanLost);
      rowidTerms.emplace_back(item.ArgIndex, static_cast<uint8_t>(op));
      continue;
    }
    item.Operation = static_cast<uint8_t>(op);
    item.Collation = static_cast<uint8_t>(coll);
    item.CollationName = CollationNameOf(item.Collation);
    item.Omitted = omitted != 0;
    if (item.Omitted && !CursorChecksTerm(data, item)) throw EVirtualQueryError(SPlanLost);
    items.push_back(std::move(item));
  }
  // The items in argument order: argument n is the value of item n - 1; the rowid terms' come
  // after them.
  const int fieldArgs = argCount - static_cast<int>(rowidTerms.size());
  if (fieldArgs < 0) throw EVirtualQueryError(SPlanLost);
  for (const auto& [arg, op] : rowidTerms)
    if (arg <= fieldArgs || arg > argCount) throw EVirtualQueryError(SPlanLost);
  TVirtualConstraint decoded;
  decoded.Items.resize(static_cast<size_t>(fieldArgs));
  for (int n = 1; n <= fieldArgs; ++n) {
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const TVirtualConstraintItem& i) { return i.ArgIndex == n; });
    if (it == items.end()) throw EVirtualQueryError(SPlanLost);
    if (it->FieldIndex < 0 || it->FieldIndex >= static_cast<int32_t>(data.Fields.size()))
      throw EVirtualQueryError(SPlanLost);
    TVirtualConstraintItem& item = decoded.Items[static_cast<size_t>(n - 1)];
    item = *it;
    item.Comparable = data.IsFieldComparable(item.FieldIndex);
    if (n == keyArg) decoded.KeyItem = n - 1;
  }
  PlanItems = std::move(decoded.Items);
  PlanRowidTerms = std::move(rowidTerms);
  PlanKeyItem = decoded.KeyItem;
  PlanText = idxStr;
  PlanIndex.reset();
}

void TSQLiteVirtualTableCursor::Filter(int idxNum, const char* idxStr, int argCount,
                                       sqlite3_value** args) {
  (void)idxNum;
  TVirtualData& data = *Table->Data;
  Constraint.Index.reset();
  data.BeginFilter();
  Constraint.Items.clear();
  Constraint.LocalIndex = -1;
  Constraint.Position = -1;
  Constraint.KeyItem = -1;
  Constraint.FirstRecNo = 1;
  Constraint.LastRecNo = INT64_MAX;
  Constraint.OrderField = -1;
  Constraint.OrderDescending = false;
  Constraint.Repeated = Filtered;
  Filtered = true;
  RecNo = -1;
  OmittedCount = 0;
  DateField = -1;
  NumberField = -1;
  FixedWidthDates = Table->Module->WritesFixedWidthDates();
  if (idxStr != nullptr && idxStr[0] == 'O') {
    std::string_view plan(idxStr);
    if (!DecodeOrder(plan, Constraint.OrderField, Constraint.OrderDescending) ||
        Constraint.OrderField >= static_cast<int32_t>(data.Fields.size()))
      throw EVirtualQueryError(SPlanLost);
  }
  if (argCount > 0) {
    // The terms come from the plan the statement carries, never from the cache alone: a
    // prepared statement must not scan without the terms SQLite left to the source. A cursor
    // re-run with the same plan (a join's inner table, a prepared statement) decodes it once.
    if (idxStr == nullptr) throw EVirtualQueryError(SPlanLost);
    if (PlanText != idxStr ||
        PlanItems.size() + PlanRowidTerms.size() != static_cast<size_t>(argCount))
      DecodePlan(idxStr, argCount);
    Constraint.Items = PlanItems;
    Constraint.KeyItem = PlanKeyItem;
    for (const auto& [arg, operation] : PlanRowidTerms) NarrowRecNoRange(operation, args[arg - 1]);
    // No record to read: no index to search.
    if (Constraint.FirstRecNo > Constraint.LastRecNo) Constraint.KeyItem = -1;
    for (int n = 0; n < static_cast<int>(Constraint.Items.size()); ++n) {
      TVirtualConstraintItem& item = Constraint.Items[static_cast<size_t>(n)];
      Table->ReadValue(item.Value, args[n]);
      if (item.Omitted) AddOmittedTerm(item, args[n]);
      // A term the source would compare otherwise than SQLite only keeps the rows whose field
      // is not NULL (no comparison holds for those): SQLite, which checks every term it was
      // given but those it omitted, decides the rest, and the cursor for those
      // (OmittedTermsHold).
      if (!data.IsTermExact(item)) {
        item.Operation = voIsNotNull;
        if (Constraint.KeyItem == n) Constraint.KeyItem = -1;
      }
    }
    PrepareDateInterval();
    PrepareNumberInterval();
    // The plan's index: the one the last run used while it is still the source's, else found
    // again by name, or built again after a data change dropped it.
    if (Constraint.KeyItem >= 0 && data.UseLocalIndexes) {
      int32_t position = -1;
      std::shared_ptr<TVirtualLocalIndex> last = PlanIndex.lock();
      if (last && PlanIndexPosition < static_cast<int32_t>(data.LocalIndexes.size()) &&
          data.LocalIndexes[static_cast<size_t>(PlanIndexPosition)].Index == last &&
          last->State != TVirtualLocalIndex::isRebuild)
        position = PlanIndexPosition;
      if (position < 0) position = data.FindLocalIndex(Constraint);
      if (position < 0) position = data.CreateLocalIndex(Constraint);
      if (position >= 0) {
        Constraint.LocalIndex = position;
        Constraint.Index = data.LocalIndexes[static_cast<size_t>(position)].Index;
        PlanIndex = Constraint.Index;
        PlanIndexPosition = position;
      }
    }
  }
  FetchFirst();
}

void TSQLiteVirtualTableCursor::NarrowRecNoRange(uint8_t operation, sqlite3_value* arg) {
  int64_t& first = Constraint.FirstRecNo;
  int64_t& last = Constraint.LastRecNo;
  auto none = [&] { first = 1, last = 0; };
  // rowid <operation> k for an integer k.
  auto narrow = [&](uint8_t op, int64_t k) {
    switch (op) {
      case voEQ: first = std::max(first, k), last = std::min(last, k); break;
      case voGE: first = std::max(first, k); break;
      case voLE: last = std::min(last, k); break;
      case voGT:
        if (k == INT64_MAX) none();
        else first = std::max(first, k + 1);
        break;
      case voLT:
        if (k == INT64_MIN) none();
        else last = std::min(last, k - 1);
        break;
      default: break;
    }
  };
  // rowid <operation> d for a real d, compared exactly.
  auto narrowReal = [&](double d) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (std::isnan(d)) return;
    if (d >= limit || d < -limit) {
      const bool above = d > 0;
      if (operation == voEQ || (above == (operation == voGT || operation == voGE))) none();
      return;
    }
    switch (operation) {
      case voEQ:
        if (d == std::floor(d)) narrow(voEQ, static_cast<int64_t>(d));
        else none();
        break;
      case voGT: narrow(voGT, static_cast<int64_t>(std::floor(d))); break;
      case voLE: narrow(voLE, static_cast<int64_t>(std::floor(d))); break;
      case voGE: narrow(voGE, static_cast<int64_t>(std::ceil(d))); break;
      case voLT: narrow(voLT, static_cast<int64_t>(std::ceil(d))); break;
      default: break;
    }
  };
  switch (API->sqlite3_value_type(arg)) {
    case SQLITE_NULL: none(); break;  // no comparison with NULL holds
    case SQLITE_INTEGER: narrow(operation, API->sqlite3_value_int64(arg)); break;
    case SQLITE_FLOAT: narrowReal(API->sqlite3_value_double(arg)); break;
    case SQLITE_TEXT: {
      // Text equal to a record number reads as that number; other text, and other comparisons
      // with text, are left to SQLite.
      if (operation != voEQ) break;
      const char* text = reinterpret_cast<const char*>(API->sqlite3_value_text(arg));
      std::string_view bytes(text ? text : "", static_cast<size_t>(API->sqlite3_value_bytes(arg)));
      int64_t k = 0;
      double d = 0;
      if (TryParseInt64(bytes, k)) narrow(voEQ, k);
      else if (TryParseDouble(bytes, d)) narrowReal(d);
      break;
    }
    default: break;
  }
}

void TSQLiteVirtualTableCursor::FetchFirst() {
  TVirtualData& data = *Table->Data;
  Kinds.resize(data.Fields.size());
  for (size_t i = 0; i < Kinds.size(); ++i) Kinds[i] = data.GetFieldType(static_cast<int32_t>(i));
  data.ConvertConstraintValues(Constraint);
  if (Constraint.LocalIndex >= 0) data.PrepareConstraint(Constraint);
  RecNo = NextHolding(-1);
}

void TSQLiteVirtualTableCursor::Next() { RecNo = NextHolding(RecNo); }

int64_t TSQLiteVirtualTableCursor::NextHolding(int64_t recNo) {
  TVirtualData& data = *Table->Data;
  recNo = recNo == -1 ? data.GetFirstRecord(&Constraint) : data.GetNextRecord(recNo, &Constraint);
  while (recNo != -1 && OmittedCount > 0) {
    RecNo = recNo;
    if (OmittedTermsHold()) break;
    recNo = data.GetNextRecord(recNo, &Constraint);
  }
  return recNo;
}

void TSQLiteVirtualTableCursor::TakeNumber(TOmittedTerm& term, sqlite3_value* number) {
  term.Kind = TOmittedTerm::okNumber;
  term.IsReal = API->sqlite3_value_type(number) == SQLITE_FLOAT;
  if (term.IsReal)
    term.Real = API->sqlite3_value_double(number);
  else
    term.Integer = API->sqlite3_value_int64(number);
}

void TSQLiteVirtualTableCursor::AddOmittedTerm(const TVirtualConstraintItem& item,
                                               sqlite3_value* arg) {
  if (OmittedTerms.size() <= OmittedCount) OmittedTerms.resize(OmittedCount + 1);
  TOmittedTerm& term = OmittedTerms[OmittedCount++];
  term.Field = item.FieldIndex;
  term.Operation = item.Operation;
  term.Collation = item.Collation;
  term.FieldKind = Table->Data->GetFieldType(item.FieldIndex);
  term.OnNumber = term.FieldKind != dkDate;
  term.Text.clear();
  switch (API->sqlite3_value_type(arg)) {
    case SQLITE_INTEGER: case SQLITE_FLOAT: TakeNumber(term, arg); return;
    case SQLITE_BLOB: term.Kind = TOmittedTerm::okBlob; return;
    case SQLITE_TEXT: break;
    default: term.Kind = TOmittedTerm::okNull; return;
  }
  const char* text = reinterpret_cast<const char*>(API->sqlite3_value_text(arg));
  term.Text.assign(text ? text : "", static_cast<size_t>(API->sqlite3_value_bytes(arg)));
  // Text that looks like a number is compared as that number: SQLite's own numeric affinity
  // says which, applied to a copy (the argument may be a register SQLite reads again). A sign
  // right after a digit or a point, as in a date, is in no number: such text needs no copy.
  const std::string& t = term.Text;
  const bool signInside = std::adjacent_find(t.begin(), t.end(), [](char before, char c) {
                            return (c == '-' || c == '+') &&
                                   ((before >= '0' && before <= '9') || before == '.');
                          }) != t.end();
  if (!signInside) {
    sqlite3_value* copy = API->sqlite3_value_dup(arg);
    if (copy == nullptr) throw EOutOfMemory("Out of memory");
    const int type = API->sqlite3_value_numeric_type(copy);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) TakeNumber(term, copy);
    API->sqlite3_value_free(copy);
    if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return;
  }
  term.Kind = TOmittedTerm::okText;
  if (FixedWidthDates && !term.OnNumber) {
    term.Low = DateNumberBound(term, false);
    term.High = DateNumberBound(term, true);
  }
}

namespace {

constexpr int32_t kNoDateNumber = 100000000;  // past every date number yyyymmdd

// Keys that order the integers, and the reals but NaN, as their numbers: an interval of numbers
// is one of keys, checked with two comparisons of integers.
constexpr uint64_t kKeySign = uint64_t{1} << 63;
uint64_t IntegerKey(int64_t value) { return static_cast<uint64_t>(value) ^ kKeySign; }
int64_t IntegerOfKey(uint64_t key) { return static_cast<int64_t>(key ^ kKeySign); }
uint64_t RealKey(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & kKeySign) != 0 ? ~bits : bits | kKeySign;
}
double RealOfKey(uint64_t key) {
  const uint64_t bits = (key & kKeySign) != 0 ? key & ~kKeySign : ~key;
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

int TSQLiteVirtualTableCursor::CompareNumber(bool cellReal, int64_t integer, double real,
                                             const TOmittedTerm& term) {
  // Numbers sort below text and blobs; an integer and a real compare exactly, as SQLite's own
  // comparison does past 2^53.
  if (term.Kind != TOmittedTerm::okNumber) return -1;
  if (!cellReal) {
    if (term.IsReal) return VirtualCompareInt64Double(integer, term.Real);
    return integer < term.Integer ? -1 : integer > term.Integer ? 1 : 0;
  }
  if (!term.IsReal) return -VirtualCompareInt64Double(term.Integer, real);
  return real < term.Real ? -1 : real > term.Real ? 1 : 0;
}

bool TSQLiteVirtualTableCursor::NarrowNumberKeys(const TOmittedTerm& term, bool reals,
                                                 uint64_t& low, uint64_t& high) {
  if (term.Kind == TOmittedTerm::okNull) return false;  // no comparison with NULL holds
  const uint64_t first = reals ? RealKey(-std::numeric_limits<double>::infinity()) : 0;
  const uint64_t last = reals ? RealKey(std::numeric_limits<double>::infinity()) : ~uint64_t{0};
  const auto order = [&](uint64_t key) {
    return reals ? CompareNumber(true, 0, RealOfKey(key), term)
                 : CompareNumber(false, IntegerOfKey(key), 0, term);
  };
  // The first key whose number compares at least as `least` asks (0: not below the value,
  // 1: above it); the order grows with the key. `last + 1` where none does.
  const auto firstKey = [&](int least, bool& found) {
    found = order(last) >= least;
    uint64_t from = first, to = last;
    while (found && from < to) {
      const uint64_t mid = from + (to - from) / 2;
      if (order(mid) >= least)
        to = mid;
      else
        from = mid + 1;
    }
    return from;
  };
  bool anyNotBelow = false, anyAbove = false;
  const uint64_t notBelow = firstKey(0, anyNotBelow), above = firstKey(1, anyAbove);
  uint64_t from = first, to = last;
  switch (term.Operation) {
    case voEQ:
      if (!anyNotBelow || (anyAbove && above == notBelow)) return false;
      from = notBelow;
      if (anyAbove) to = above - 1;
      break;
    case voGE:
      if (!anyNotBelow) return false;
      from = notBelow;
      break;
    case voGT:
      if (!anyAbove) return false;
      from = above;
      break;
    case voLT:
      if (anyNotBelow && notBelow == first) return false;
      if (anyNotBelow) to = notBelow - 1;
      break;
    case voLE:
      if (anyAbove && above == first) return false;
      if (anyAbove) to = above - 1;
      break;
    default:
      return false;
  }
  low = std::max(low, from);
  high = std::min(high, to);
  return low <= high;
}

void TSQLiteVirtualTableCursor::PrepareNumberInterval() {
  NumberField = -1;
  if (OmittedCount == 0 || !OmittedTerms[0].OnNumber) return;
  uint64_t integerLow = 0, integerHigh = ~uint64_t{0};
  uint64_t realLow = 0, realHigh = ~uint64_t{0};
  bool integers = true, reals = true;
  for (size_t k = 0; k < OmittedCount; ++k) {
    const TOmittedTerm& term = OmittedTerms[k];
    if (term.Field != OmittedTerms[0].Field) return;
    integers = integers && NarrowNumberKeys(term, false, integerLow, integerHigh);
    reals = reals && NarrowNumberKeys(term, true, realLow, realHigh);
  }
  NumberField = OmittedTerms[0].Field;
  NumberKind = OmittedTerms[0].FieldKind;
  // No key lies in an interval whose low end is above its high one.
  IntegerLow = integers ? integerLow : ~uint64_t{0};
  IntegerHigh = integers ? integerHigh : 0;
  RealLow = reals ? realLow : ~uint64_t{0};
  RealHigh = reals ? realHigh : 0;
}

int32_t TSQLiteVirtualTableCursor::DateNumberBound(const TOmittedTerm& term, bool above) {
  // The texts of the date numbers, written here as the module writes them (WritesFixedWidthDates)
  // since a join starts a scan of its inner table once an outer row, order as the numbers do,
  // and a comparison under each known collation keeps that order (the texts hold no letters
  // and end in no blank): the numbers whose text compares so with the value are those from
  // the first one on.
  int32_t low = 0, high = kNoDateNumber;
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    char text[10];
    int32_t digits = mid;
    for (int at : {9, 8, 6, 5, 3, 2, 1, 0}) {
      text[at] = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    text[4] = text[7] = '-';
    const int c = VirtualCompareText(std::string_view(text, sizeof text), term.Text,
                                     term.Collation);
    if (above ? c > 0 : c >= 0)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

void TSQLiteVirtualTableCursor::PrepareDateInterval() {
  DateField = -1;
  if (!FixedWidthDates || OmittedCount == 0 || OmittedTerms[0].OnNumber) return;
  int32_t low = 0, high = kNoDateNumber;
  for (size_t k = 0; k < OmittedCount; ++k) {
    const TOmittedTerm& term = OmittedTerms[k];
    if (term.Field != OmittedTerms[0].Field) return;
    // The numbers whose date satisfies the term (see OmittedTermsHold): all of them, none, or
    // those on one side of the bounds of its value.
    int32_t from = 0, to = kNoDateNumber;
    const uint8_t op = term.Operation;
    switch (term.Kind) {
      case TOmittedTerm::okNumber:
        if (op != voGT && op != voGE) to = 0;
        break;
      case TOmittedTerm::okBlob:
        if (op != voLT && op != voLE) to = 0;
        break;
      case TOmittedTerm::okText:
        if (op == voEQ || op == voGE) from = term.Low;
        if (op == voGT) from = term.High;
        if (op == voEQ || op == voLE) to = term.High;
        if (op == voLT) to = term.Low;
        break;
      default:
        to = 0;
        break;
    }
    low = std::max(low, from);
    high = std::min(high, to);
  }
  DateField = OmittedTerms[0].Field;
  DateLow = low;
  DateHigh = high;
}

bool TSQLiteVirtualTableCursor::OmittedTermsHold() {
  TVirtualData& data = *Table->Data;
  data.SetRecordNo(RecNo);
  if (NumberField >= 0) {
    int64_t integer = 0;
    double real = 0;
    bool isReal = false;
    if (!NumberCell(NumberField, NumberKind, integer, real, isReal)) return false;
    if (isReal) {
      const uint64_t key = RealKey(real);
      return key >= RealLow && key <= RealHigh;
    }
    const uint64_t key = IntegerKey(integer);
    return key >= IntegerLow && key <= IntegerHigh;
  }
  if (DateField >= 0) {
    int year = 0, month = 0, day = 0;
    bool isNull = false;
    if (data.GetFieldDate(DateField, year, month, day, isNull)) {
      if (isNull) return false;
      if (year >= 0 && year <= 9999 && month >= 0 && month <= 99 && day >= 0 && day <= 99) {
        const int32_t number = year * 10000 + month * 100 + day;
        return number >= DateLow && number < DateHigh;
      }
    }
  }
  // The cell of the field read last: NULL, a date number (the module writes fixed-width dates),
  // the text in FieldText, or the integer or real of a numeric column.
  enum { cNull, cNumber, cText, cInteger, cReal } cell = cNull;
  int32_t cellField = -1, number = 0;
  int64_t integer = 0;
  double real = 0;
  for (size_t k = 0; k < OmittedCount; ++k) {
    const TOmittedTerm& term = OmittedTerms[k];
    if (term.Kind == TOmittedTerm::okNull) return false;  // no comparison with NULL holds
    if (term.Field != cellField) {
      cellField = term.Field;
      int year = 0, month = 0, day = 0;
      bool isNull = false, isReal = false;
      if (term.OnNumber) {
        cell = !NumberCell(term.Field, term.FieldKind, integer, real, isReal) ? cNull
               : isReal                                                        ? cReal
                                                                               : cInteger;
      } else if (!FixedWidthDates || !data.GetFieldDate(term.Field, year, month, day, isNull)) {
        cell = DateCellText(term.Field) ? cText : cNull;
      } else if (isNull) {
        cell = cNull;
      } else if (year >= 0 && year <= 9999 && month >= 0 && month <= 99 && day >= 0 &&
                 day <= 99) {
        cell = cNumber;
        number = year * 10000 + month * 100 + day;
      } else {
        Table->Module->WriteDateText(FieldText, year, month, day);
        cell = cText;
      }
    }
    if (cell == cNull) return false;
    // A date's text has a '-' right after a digit, which no number has: numeric affinity leaves
    // it text. Numbers sort below text, text below blobs; text compares under the collation.
    int order = 0;
    if (cell == cInteger || cell == cReal)
      order = CompareNumber(cell == cReal, integer, real, term);
    else if (term.Kind == TOmittedTerm::okNumber)
      order = 1;
    else if (term.Kind == TOmittedTerm::okBlob)
      order = -1;
    else if (cell == cNumber)
      order = number < term.Low ? -1 : number < term.High ? 0 : 1;
    else
      order = VirtualCompareText(FieldText, term.Text, term.Collation);
    if (!VirtualSatisfies(term.Operation, order)) return false;
  }
  return true;
}

bool TSQLiteVirtualTableCursor::NumberCell(int i, uint16_t kind, int64_t& integer, double& real,
                                           bool& isReal) {
  // As Column reads the cell: straight from the record where Column does, else through the
  // Variant (FieldValue) as ResultFromValue converts it.
  TVirtualData& data = *Table->Data;
  bool isNull = false;
  if (kind == dkBoolean) {
    bool flag = false;
    if (data.GetFieldBoolean(i, flag, isNull)) {
      isReal = false;
      integer = flag ? 1 : 0;
      return !isNull;
    }
  } else if (IsRealKind(kind) || IsWideIntegerKind(kind)) {
    if (data.GetFieldNumber(i, integer, real, isReal, isNull)) {
      if (isNull) return false;
      if (IsRealKind(kind)) {
        if (!isReal) real = static_cast<double>(integer);
        isReal = true;
        return !std::isnan(real);
      }
      // An INTEGER column takes the whole numbers of 32 bits from the record (ResultNumber).
      if (!isReal && (kind != dkInteger || (integer >= INT32_MIN && integer <= INT32_MAX)))
        return true;
    }
  }
  data.GetFieldValue(FieldValue, i, isNull);
  if (isNull) return false;
  isReal = VariantNumber(kind, FieldValue, integer, real);
  return !(isReal && std::isnan(real));
}

bool TSQLiteVirtualTableCursor::DateCellText(int i) {
  TVirtualData& data = *Table->Data;
  int year = 0, month = 0, day = 0;
  bool isNull = false;
  if (data.GetFieldDate(i, year, month, day, isNull)) {
    if (!isNull) Table->Module->WriteDateText(FieldText, year, month, day);
    return !isNull;
  }
  // Anything but a valid date or a blank: the general reading, as ResultFromValue reads it.
  data.GetFieldValue(FieldValue, i, isNull);
  if (!isNull)
    Table->Module->WriteDateTimeText(FieldText, dkDate, FieldValue, data.GetFieldScale(i));
  return !isNull;
}

namespace {

// Text without zero bytes goes to SQLite as a terminated string: SQLite then marks its copy as
// terminated, and a reader that asks for the text (sqlite3_column_text) takes it as it is,
// where text given by its length is reallocated once more to add the terminator.
void ResultText(TSQLite3API& api, sqlite3_context* context, const std::string& text) {
  if (std::memchr(text.data(), 0, text.size()) == nullptr)
    api.sqlite3_result_text(context, text.c_str(), -1, SQLITE_TRANSIENT);
  else
    api.sqlite3_result_text(context, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT);
}

}  // namespace

void TSQLiteVirtualTableCursor::Column(sqlite3_context* context, int i) {
  // A column an UPDATE does not set is left unread: the row's change keeps it as stored.
  if (KeepsUnchanged && API->sqlite3_vtab_nochange(context)) return;
  TVirtualData& data = *Table->Data;
  data.SetRecordNo(RecNo);
  const uint16_t kind = static_cast<size_t>(i) < Kinds.size() ? Kinds[static_cast<size_t>(i)]
                                                               : data.GetFieldType(i);
  // Real numbers first, in a frame of their own: the cells of SUM and AVG.
  const bool realKind = IsRealKind(kind);
  if (realKind && API != nullptr) {
    int64_t integer = 0;
    double real = 0;
    bool isReal = false, isNull = false;
    if (data.GetFieldNumber(i, integer, real, isReal, isNull)) {
      if (isNull)
        API->sqlite3_result_null(context);
      else
        API->sqlite3_result_double(context, isReal ? real : static_cast<double>(integer));
      return;
    }
  }
  ColumnOfKind(context, i, kind, !(realKind && API != nullptr));
}

void TSQLiteVirtualTableCursor::ColumnOfKind(sqlite3_context* context, int i, uint16_t kind,
                                             bool readNumber) {
  TSQLite3API& api = API != nullptr ? *API : Table->Module->GetAPI();
  if (ResultFromRecord(api, context, i, kind, readNumber)) return;
  ResultFromValue(api, context, i, kind);
}

bool TSQLiteVirtualTableCursor::ResultFromRecord(TSQLite3API& api, sqlite3_context* context,
                                                 int i, uint16_t kind, bool readNumber) {
  switch (kind) {
    case dkVarChar: case dkExtVarChar: case dkWVarChar: case dkExtWVarChar: case dkChar:
    case dkWChar: case dkGuid:
      return ResultTextView(api, context, i);
    case dkInteger: case dkBigInt: case dkLongWord: case dkUBigInt: case dkReal: case dkFloat:
    case dkExtended: case dkMoney: case dkBCD: case dkFMTBCD:
      return readNumber && ResultNumber(api, context, i, kind);
    case dkBoolean:
      return ResultBoolean(api, context, i);
    case dkDate:
      return ResultDate(api, context, i);
    case dkText: case dkWText:
      return ResultMemoView(api, context, i);
    default:
      return false;
  }
}

bool TSQLiteVirtualTableCursor::ResultTextView(TSQLite3API& api, sqlite3_context* context,
                                               int i) {
  // Text the source hands over from its record goes to SQLite without a Variant.
  std::string_view text;
  bool isNull = false;
  if (!Table->Data->GetFieldTextView(i, text, isNull)) return false;
  if (isNull) {
    api.sqlite3_result_null(context);
  } else if (text.size() < 256) {
    // Copied to have its terminator; it holds no zero byte.
    char terminated[256];
    std::memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = 0;
    api.sqlite3_result_text(context, terminated, -1, SQLITE_TRANSIENT);
  } else {
    FieldText.assign(text);
    api.sqlite3_result_text(context, FieldText.c_str(), -1, SQLITE_TRANSIENT);
  }
  return true;
}

bool TSQLiteVirtualTableCursor::ResultNumber(TSQLite3API& api, sqlite3_context* context, int i,
                                             uint16_t kind) {
  int64_t integer = 0;
  double real = 0;
  bool isReal = false, isNull = false;
  if (!Table->Data->GetFieldNumber(i, integer, real, isReal, isNull)) return false;
  if (isNull) {
    api.sqlite3_result_null(context);
    return true;
  }
  if (!IsWideIntegerKind(kind)) {
    api.sqlite3_result_double(context, isReal ? real : static_cast<double>(integer));
    return true;
  }
  // An INTEGER column takes the whole numbers of 32 bits as they are; any other number is
  // left to the Variant's conversion.
  if (!isReal && (kind != dkInteger || (integer >= INT32_MIN && integer <= INT32_MAX))) {
    api.sqlite3_result_int64(context, integer);
    return true;
  }
  return false;  // a real number in an integer column: the Variant's conversion decides
}

bool TSQLiteVirtualTableCursor::ResultBoolean(TSQLite3API& api, sqlite3_context* context,
                                              int i) {
  bool flag = false, isNull = false;
  if (!Table->Data->GetFieldBoolean(i, flag, isNull)) return false;
  if (isNull)
    api.sqlite3_result_null(context);
  else
    api.sqlite3_result_int64(context, flag ? 1 : 0);
  return true;
}

bool TSQLiteVirtualTableCursor::ResultDate(TSQLite3API& api, sqlite3_context* context, int i) {
  // The same text the cursor compares the terms SQLite left to it with (OmittedTermsHold).
  if (DateCellText(i))
    api.sqlite3_result_text(context, FieldText.c_str(), -1, SQLITE_TRANSIENT);
  else
    api.sqlite3_result_null(context);
  return true;
}

bool TSQLiteVirtualTableCursor::ResultMemoView(TSQLite3API& api, sqlite3_context* context,
                                               int i) {
  // A memo the source reads as text goes to SQLite from the source's buffer, terminated
  // there; SQLite copies it. A zero byte inside keeps the whole length (as ResultMemoValue).
  std::string_view text;
  bool isNull = false;
  if (!Table->Data->GetFieldMemoTextView(i, text, isNull)) return false;
  if (isNull) {
    api.sqlite3_result_null(context);
    return true;
  }
  if (!Table->Module->KeepsBlobText(text)) return false;
  api.sqlite3_result_text(
      context, text.data(),
      std::memchr(text.data(), 0, text.size()) == nullptr ? -1 : static_cast<int>(text.size()),
      SQLITE_TRANSIENT);
  return true;
}

void TSQLiteVirtualTableCursor::ResultFromValue(TSQLite3API& api, sqlite3_context* context, int i,
                                                uint16_t kind) {
  TVirtualData& data = *Table->Data;
  bool isNull = false;
  data.GetFieldValue(FieldValue, i, isNull);
  if (isNull) {
    api.sqlite3_result_null(context);
    return;
  }
  const Variant& v = FieldValue;
  switch (kind) {
    case dkTinyInt: case dkSmallInt: case dkInteger: case dkByte: case dkWord: case dkBigInt:
    case dkLongWord: case dkUBigInt: case dkBoolean: case dkReal: case dkFloat: case dkExtended:
    case dkMoney: case dkBCD: case dkFMTBCD: {
      int64_t integer = 0;
      double real = 0;
      if (VariantNumber(kind, v, integer, real))
        api.sqlite3_result_double(context, real);
      else
        api.sqlite3_result_int64(context, integer);
      break;
    }
    case dkDate: case dkTime: case dkDateTime: case dkTimeStamp: case dkTimeStampOffset:
      Table->Module->WriteDateTimeText(FieldText, kind, v, data.GetFieldScale(i));
      ResultText(api, context, FieldText);
      break;
    case dkVarChar: case dkExtVarChar: case dkWVarChar: case dkExtWVarChar: case dkChar:
    case dkWChar: case dkGuid:
      if (v.VType() == varString)
        ResultText(api, context, v.StrRef());
      else
        ResultText(api, context, v.AsString());
      break;
    case dkText: case dkWText:
      ResultMemoValue(api, context);
      data.ReleaseFieldValue(FieldValue);
      break;
    case dkBytes: case dkVarBytes: case dkExtVarBytes: case dkBlob:
      ResultBytesValue(api, context);
      data.ReleaseFieldValue(FieldValue);
      break;
    default:
      api.sqlite3_result_null(context);
      break;
  }
}

void TSQLiteVirtualTableCursor::ResultMemoValue(TSQLite3API& api, sqlite3_context* context) {
  const Variant& v = FieldValue;
  // A memo in one piece whose bytes are its text goes to SQLite from the piece, which SQLite
  // copies: terminated in the piece's spare byte where it has one (see ResultText).
  TSharedObject* object = v.IsByRef() ? TSharedObject::FromVariant(v) : nullptr;
  auto* blob = dynamic_cast<TBlob*>(object);
  const PBlobPiece piece = blob != nullptr && !blob->IsUnicode() ? blob->FirstPiece() : nullptr;
  if (piece != nullptr && piece->Next == nullptr && piece->Used > 0) {
    char* bytes = reinterpret_cast<char*>(BlobPieceData(piece));
    const std::string_view text(bytes, static_cast<size_t>(piece->Used));
    if (Table->Module->KeepsBlobText(text)) {
      if (piece->Used < piece->Size) {
        bytes[piece->Used] = 0;  // past the value: its bytes stay as they are
        api.sqlite3_result_text(context, bytes,
                                std::strlen(bytes) == text.size() ? -1 : piece->Used,
                                SQLITE_TRANSIENT);
      } else {
        FieldText.assign(text);
        ResultText(api, context, FieldText);
      }
      return;
    }
  }
  Table->Module->WriteVariantText(FieldText, v);
  ResultText(api, context, FieldText);
}

void TSQLiteVirtualTableCursor::ResultBytesValue(TSQLite3API& api, sqlite3_context* context) {
  const Variant& v = FieldValue;
  std::string bytes;
  TSharedObject* object = v.IsByRef() ? TSharedObject::FromVariant(v) : nullptr;
  if (auto* blob = dynamic_cast<TBlob*>(object)) {
    bytes.resize(blob->GetSize());
    if (!bytes.empty()) blob->Read(0, static_cast<uint32_t>(bytes.size()), bytes.data());
  } else {
    TBytes b = Table->Module->VariantToBytes(v);
    bytes.assign(b.begin(), b.end());
  }
  // A zero-length blob is a blob, not NULL.
  if (bytes.empty())
    api.sqlite3_result_zeroblob(context, 0);
  else
    api.sqlite3_result_blob(context, bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT);
}

// TSQLiteVirtualTables -------------------------------------------------------------------------

TSQLiteVirtualTable* TSQLiteVirtualTables::Find(std::string_view schemaName,
                                                std::string_view tableName) const {
  for (const auto& table : Items)
    if (SameText(table->TableName, tableName) &&
        (schemaName.empty() || SameText(table->SchemaName, schemaName)))
      return table.get();
  return nullptr;
}

void TSQLiteVirtualTables::Remove(TSQLiteVirtualTable* table) {
  auto it = std::find_if(Items.begin(), Items.end(),
                         [&](const auto& t) { return t.get() == table; });
  if (it != Items.end()) Items.erase(it);
}

void TSQLiteVirtualTables::Retire(TSQLiteVirtualTable* table) {
  auto it = std::find_if(Items.begin(), Items.end(),
                         [&](const auto& t) { return t.get() == table; });
  if (it == Items.end()) return;
  Retired.push_back(std::move(*it));
  Items.erase(it);
}

TSQLiteVirtualTable* TSQLiteVirtualTables::FindRetired(std::string_view schemaName,
                                                       std::string_view tableName) const {
  for (auto it = Retired.rbegin(); it != Retired.rend(); ++it)
    if (SameText((*it)->TableName, tableName) &&
        (schemaName.empty() || SameText((*it)->SchemaName, schemaName)))
      return it->get();
  return nullptr;
}

}  // namespace travo
