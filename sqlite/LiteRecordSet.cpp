#include "sqlite/LiteRecordSet.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/CRTimeStamp.h"
#include "foundation/MemBlob.h"
#include "platform/Endian.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "platform/Unicode.h"
#include "sqlite/LiteCallVirtual.h"
#include "sqlite/LiteClassesInternal.h"
#include "sqlite/LiteCollationVirtual.h"
#include "sqlite/LiteDataTypeMap.h"
#include "sqlite/LiteErrorVirtual.h"
#include "sqlite/LiteFunctionVirtual.h"
#include "sqlite/LiteMetaData.h"
#include "sqlite/LitePageCodec.h"
#include "sqlite/LiteTextConvert.h"

namespace travo {

namespace {

// The 38-character form of a GUID's 16 bytes: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, the first
// three groups little-endian as the Windows GUID record stores them.
std::string GuidText(const uint8_t* b) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s = "{";
  auto put = [&](uint8_t v) {
    s += hex[v >> 4];
    s += hex[v & 15];
  };
  for (int i = 3; i >= 0; --i) put(b[i]);
  s += '-';
  put(b[5]);
  put(b[4]);
  s += '-';
  put(b[7]);
  put(b[6]);
  s += '-';
  put(b[8]);
  put(b[9]);
  s += '-';
  for (int i = 10; i < 16; ++i) put(b[i]);
  s += '}';
  return s;
}

// A double in SQLite's own text form for a REAL: 15 significant digits, '.' as separator.
std::string RealText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s = buf;
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record set

namespace {

// True when the statement holds a compound SELECT (UNION, INTERSECT, EXCEPT) anywhere, its
// subqueries included: SQLite describes such a column by its first arm alone.
bool HasCompoundSelect(std::string_view sql) {
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      for (++i; i < n && sql[i] != close; ++i) {
      }
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const size_t start = i;
      while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' ||
                       sql[i] == '$'))
        ++i;
      const std::string_view word = sql.substr(start, i - start);
      if (SameText(word, "UNION") || SameText(word, "INTERSECT") || SameText(word, "EXCEPT"))
        return true;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

TSQLiteRecordSet::TSQLiteRecordSet() = default;

TSQLiteRecordSet::~TSQLiteRecordSet() {
  try {
    Close();
  } catch (...) {
  }
}

void TSQLiteRecordSet::Init() {
  TCRRecordSet::Init();
  FetchAllFlag = false;
  FetchRows = 25;
}

void TSQLiteRecordSet::CreateCommand() { SetCommand(std::make_unique<TSQLiteCommand>()); }

void TSQLiteRecordSet::SetCommand(std::unique_ptr<TCRCommand> command) {
  TCRRecordSet::SetCommand(std::move(command));
  FCommand = static_cast<TSQLiteCommand*>(Command.get());
}

uint16_t TSQLiteRecordSet::GetDBTypeByName(const std::string& typeName, int32_t& length,
                                           int32_t& scale) {
  (void)length;
  (void)scale;
  TSQLiteConnection* c = FCommand->SQLiteConnection();
  return LiteConverterManager().GetDBTypeByName(typeName, c && c->IntegerAsBigInt);
}

uint16_t TSQLiteRecordSet::GetDBTypeByStorageClass(int storageClass) {
  TSQLiteConnection* c = FCommand->SQLiteConnection();
  return LiteConverterManager().GetDBTypeByStorageClass(storageClass, c && c->IntegerAsBigInt);
}

TDataKind TSQLiteRecordSet::GetDataTypeOfDBType(uint16_t code, TDataKind& subKind) {
  subKind = 0;
  TSQLiteConnection* c = FCommand->SQLiteConnection();
  switch (code) {
    case ltInteger: case ltInt: case ltMediumInt: return dkInteger;
    case ltReal: subKind = dkReal; return dkReal;
    case ltText: case ltCLOB: return dkText;
    case ltBLOB: return dkBlob;
    case ltTinyInt: case ltSmallInt: return dkSmallInt;
    case ltBigInt: case ltUnsignedBigInt: return dkBigInt;
    case ltChar: subKind = dkChar; return dkVarChar;
    case ltVarChar: subKind = dkVarChar; return dkVarChar;
    case ltFloat: case ltDouble: subKind = dkFloat; return dkFloat;
    case ltNumeric: case ltDecimal: case ltNumber:
      if (FCommand->NumericAsBCD || (c && c->NumericAsBCD)) return dkFMTBCD;
      if (FCommand->NumericAsCurrency || (c && c->NumericAsCurrency)) return dkBCD;
      return dkFloat;
    case ltMoney: return dkMoney;
    case ltBool: case ltBit: return dkBoolean;
    case ltBinary: case ltVarBinary: return dkVarBytes;
    case ltDate: return dkDate;
    case ltTime: return dkTimeStampTime;
    case ltDateTime: case ltTimestamp: subKind = dkDateTime; return dkTimeStamp;
    case ltTimestampTZ: return dkTimeStampOffset;
    case ltGUID: return dkGuid;
    default: return dkUnknown;
  }
}

void TSQLiteRecordSet::InternalPrepare() {
  TCRRecordSet::InternalPrepare();
  FCommand->DetectResultKind();
}

void TSQLiteRecordSet::InternalClose() {
  FAtFirstRow = false;
  FReadPlanStale = true;
  if (FCommand->GetCursorState() > cuPrepared) {
    FCommand->SetCursorState(cuPrepared);
    // A statement left standing on a row would keep its read lock.
    if (FCommand->Statement()) FCommand->SQLiteConnection()->GetAPI().sqlite3_reset(
        FCommand->Statement());
  }
  TCRRecordSet::InternalClose();
  if (!Prepared) InternalUnPrepare();
}

void TSQLiteRecordSet::InitFields() {
  FReadPlanStale = true;  // the fields are described anew, also when that fails halfway
  FInInitFields = true;
  try {
    TCRRecordSet::InitFields();
  } catch (...) {
    FInInitFields = false;
    throw;
  }
  FInInitFields = false;
}

bool TSQLiteRecordSet::ProvidesFieldOrigins() {
  TSQLiteConnection* c = FCommand->SQLiteConnection();
  return c != nullptr && c->GetAPI().HasColumnMetadata();
}

void TSQLiteRecordSet::SetToEnd() {
  FetchAll();
  TCRRecordSet::SetToEnd();
}

void TSQLiteRecordSet::InternalInitFieldDescs() {
  const bool wasInactive = FCommand->GetCursorState() == cuInactive;
  bool executed = false;
  bool updating = false;
  try {
    if (wasInactive && FCommand->CommandResultKind != rkNoResultSet) {
      InternalPrepare();
      if (FInInitFields) {
        ExecuteCommand(1, 0);
        executed = true;
      }
    }
    if (FCommand->CommandResultKind != rkResultSet) throw Exception(SNotRows);
    TablesInfo->BeginUpdate();
    updating = true;
    if (!ProvidesFieldOrigins()) {
      TablesInfo->SetCaseSensitive(false);
      FCommand->GetSQLInfo().ParseTablesInfo(FCommand->GetSQL(), *TablesInfo);
    }
    TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
    const int count = FCommand->Statement() ? api.sqlite3_column_count(FCommand->Statement()) : 0;
    FDetectionPending = false;
    FDetectionDeferred = false;
    FDetected.assign(DetectTypesFromData ? static_cast<size_t>(count) : 0u, 0);
    // A compound statement's columns take values of every arm, whatever the first one's origin.
    const bool asStored = ValuesAsStored && !FetchAsSQLText;
    // 2: a typed column in a compound statement, its values read in its kind where they are
    // of it (dates, logicals), else as stored.
    FAsStored.assign(static_cast<size_t>(count),
                     asStored && HasCompoundSelect(FCommand->GetSQL()) ? 2 : 0);
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<TFieldDesc> fd = CreateFieldDesc();
      DescribeColumn(static_cast<TCRFieldDesc&>(*fd), i);
      FieldDescs->Add(std::move(fd));
    }
    if (DetectTypesFromData && FDetectionPending) {
      // Not run yet: its execution's first rows serve, described again when it is opened.
      if (DetectTypesOnExecute && FCommand->GetCursorState() <= cuPrepared)
        FDetectionDeferred = true;
      else
        DetectTypes();
    }
    // Key counts per table: a composite primary key has no automatic value.
    for (int i = 0; i < FieldDescs->Count(); ++i) {
      TCRFieldDesc* f = CRField(i);
      if (DetectTypesFromData && FDetected[static_cast<size_t>(i)] > 0) {
        f->DBType = static_cast<uint16_t>(FDetected[static_cast<size_t>(i)]);
        ChooseKind(*f, f->DBType, f->DBLength, f->DBScale);
      }
      if (asStored && FAsStored[static_cast<size_t>(i)] != 0 &&
          FindFieldMapRule(f->Name, f->DBType, f->DBLength, f->DBScale) == nullptr) {
        // The type code stays for the description; the value is read as SQLite holds it, the
        // sub-kind names the kind a typed column's own values are read in.
        const TDataKind typed = FAsStored[static_cast<size_t>(i)] == 2 ? f->DataType : 0;
        f->SetDataType(dkVariant);
        f->SetSubDataType(typed);
        f->Length = 0;
        f->Scale = 0;
        f->Fixed = false;
        f->Size = GetBufferSize(dkVariant, 0);
      }
      if (f->IsAutoIncrement && f->TableInfo) {
        int keys = 0;
        for (int j = 0; j < FieldDescs->Count(); ++j)
          if (CRField(j)->TableInfo == f->TableInfo && CRField(j)->IsKey) ++keys;
        if (keys > 1) f->IsAutoIncrement = false;
      }
    }
  } catch (...) {
    if (updating) TablesInfo->EndUpdate();
    try {
      if (executed) InternalClose();
      if (wasInactive) InternalUnPrepare();
    } catch (...) {
    }
    throw;
  }
  TablesInfo->EndUpdate();
  FReadPlanStale = true;
  if (executed) {
    FCommand->SetCursorState(cuPrepared);
    FCommand->SQLiteConnection()->GetAPI().sqlite3_reset(FCommand->Statement());
  }
  if (wasInactive) InternalUnPrepare();
}

void TSQLiteRecordSet::DescribeColumn(TCRFieldDesc& f, int i) {
  TSQLiteConnection& conn = *FCommand->SQLiteConnection();
  TSQLite3API& api = conn.GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  f.FieldNo = static_cast<uint16_t>(i + 1);
  f.Name = TSQLiteConnection::DecodeString(api.sqlite3_column_name(stmt, i));
  const bool metadata = ProvidesFieldOrigins();
  f.ActualName.clear();
  if (metadata)
    f.ActualName = TSQLiteConnection::DecodeString(api.sqlite3_column_origin_name(stmt, i));
  f.TableInfo = nullptr;
  std::string declared;
  if (metadata) {
    const std::string table =
        TSQLiteConnection::DecodeString(api.sqlite3_column_table_name(stmt, i));
    const std::string database =
        TSQLiteConnection::DecodeString(api.sqlite3_column_database_name(stmt, i));
    // An expression, or a column of a table whose values keep their own storage classes.
    if (ValuesAsStored && (table.empty() || !IsTypedTable(database, table)))
      FAsStored[static_cast<size_t>(i)] = 1;
    if (!table.empty()) {
      const std::string quoted = conn.QuoteNameIfNeeded(table);
      TCRTableInfo* info = TablesInfo->FindByName(quoted);
      if (info == nullptr) {
        info = TablesInfo->Add();
        info->SetTableName(quoted);
        info->SetTableAlias("");
        info->SetProviderTableName(
            database.empty() ? quoted : conn.QuoteNameIfNeeded(database) + "." + quoted);
      }
      f.TableInfo = info;
      const char* type = nullptr;
      const char* collation = nullptr;
      int notNull = 0, primaryKey = 0, autoInc = 0;
      const std::string& column =
          !f.ActualName.empty() && f.ActualName != f.Name ? f.ActualName : f.Name;
      if (api.sqlite3_table_column_metadata(
              api.DatabaseHandle, database.empty() ? nullptr : database.c_str(), table.c_str(),
              column.c_str(), &type, &collation, &notNull, &primaryKey, &autoInc) == SQLITE_OK) {
        declared = AsciiUpperCase(SQLiteInfo().UnQuote(type ? type : ""));
        f.IsKey = primaryKey != 0;
        f.IsAutoIncrement = autoInc != 0 || (declared == "INTEGER" && primaryKey != 0);
        f.Required = notNull != 0;
      }
    }
  }
  int32_t length = -1, scale = -1;
  if (FetchAsSQLText) {
    f.SetDataType(dkWText);
    f.SetSubDataType(0);
    f.Length = 0;
    f.Scale = 0;
    f.Fixed = false;
    f.Size = GetBufferSize(dkWText, 0);
    f.DBType = GetUnknownDBType();
    f.DBLength = f.DBScale = -1;
  } else {
    if (declared.empty())
      declared = AsciiUpperCase(
          TSQLiteConnection::DecodeString(api.sqlite3_column_decltype(stmt, i)));
    uint16_t dbType;
    if (!declared.empty()) {
      std::string name = declared;
      LiteTextConvert::SplitTypeSize(name, length, scale);
      dbType = GetDBTypeByName(Trimmed(name), length, scale);
    } else if (!f.ActualName.empty()) {
      dbType = GetUnknownDBType();
    } else {
      dbType = GetDBTypeByStorageClass(api.sqlite3_column_type(stmt, i));
    }
    ChooseKind(f, dbType, length, scale);
  }
  if (f.ActualName.empty()) f.ActualName = f.Name;
  if (DetectTypesFromData) {
    int32_t& entry = FDetected[static_cast<size_t>(i)];
    if (f.DBType != GetUnknownDBType() || FetchAsSQLText) {
      entry = -1;
    } else {
      entry = 0;
      if (FindFieldMapRule(f.Name, f.DBType, f.DBLength, f.DBScale) == nullptr)
        FDetectionPending = true;
    }
  }
}

void TSQLiteRecordSet::ChooseKind(TCRFieldDesc& f, uint16_t dbType, int32_t length,
                                  int32_t scale) {
  TSQLiteConnection* conn = FCommand->SQLiteConnection();
  const bool unicode = conn && conn->UseUnicode;
  f.DBType = dbType;
  f.DBLength = length;
  f.DBScale = scale;
  TDataKind subKind = 0;
  TDataKind kind = GetDataTypeOfDBType(dbType, subKind);
  if (TFetchConverter* rule = FindFieldMapRule(f.Name, dbType, length, scale)) {
    kind = rule->DestDataType;
  } else {
    if (kind == dkUnknown) kind = dkVarChar;
    if (kind == dkVarBytes && length <= 0) kind = dkBlob;
    if (kind == dkVarChar &&
        (length > 8000 || (length >= 255 && !KeepLongStrings) ||
         (length < 0 && !UnknownLengthAsString)))
      kind = dkText;
    if (unicode) {
      if (kind == dkVarChar) kind = dkWVarChar;
      else if (kind == dkText) kind = dkWText;
    }
  }
  const bool fixed = IsFixedCharDBType(dbType);
  int32_t len = length < 0 ? 0 : length;
  int32_t sc = scale >= 0 ? scale : (kind == dkTimeStamp || kind == dkTimeStampTime ? 6 : 0);
  if (!unicode && conn &&
      (kind == dkVarChar || kind == dkWVarChar || kind == dkChar || kind == dkWChar))
    len *= std::max(conn->CharWidthFactor, 1);
  switch (kind) {
    case dkVarBytes:
      if (len >= 32 && !StringsInline) kind = dkExtVarBytes;
      break;
    case dkFMTBCD:
      if (len > 32 || len <= 0) len = 32;
      if (sc > len) sc = len;
      break;
    case dkBCD:
      if (len > 18 || len <= 0) len = 18;
      if (sc > 4) sc = 4;
      break;
    case dkGuid: len = 38; break;
    case dkVarChar:
    case dkWVarChar:
      if (len <= 0) len = 8192;
      if (!StringsInline && len >= 32) kind = kind == dkVarChar ? dkExtVarChar : dkExtWVarChar;
      break;
    default: break;
  }
  // The length word of a record holds 16 bits.
  len = std::min(len, 65535);
  f.SetDataType(kind);
  f.SetSubDataType(subKind);
  f.Length = static_cast<uint16_t>(len);
  f.Scale = static_cast<uint16_t>(std::max(sc, 0));
  f.Fixed = fixed;
  f.Size = GetBufferSize(kind, len);
}

bool TSQLiteRecordSet::DetectFromRow() {
  TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  bool nullSeen = false;
  for (size_t i = 0; i < FDetected.size(); ++i) {
    if (FDetected[i] != 0) continue;
    const int sc = api.sqlite3_column_type(stmt, static_cast<int>(i));
    if (sc == SQLITE_NULL)
      nullSeen = true;
    else
      FDetected[i] = GetDBTypeByStorageClass(sc);
  }
  return nullSeen;
}

void TSQLiteRecordSet::DetectTypes() {
  TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  // A statement executed and not yet read stands where a run of the detection's own would begin:
  // no row, or its first row; only a NULL there needs the rows after it, and the statement runs
  // again from its start for the reading.
  bool resumed = false;
  if (FAtFirstRow && FCommand->GetCursorState() > cuPrepared) {
    if (FCommand->LastStepResult() == SQLITE_DONE) return;
    if (FCommand->LastStepResult() == SQLITE_ROW) {
      if (!DetectFromRow()) return;
      resumed = true;
    }
  }
  if (!resumed) {
    api.sqlite3_reset(stmt);
    FCommand->BindParams(0);
  }
  for (;;) {
    const int rc = api.sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      api.sqlite3_reset(stmt);
      FCommand->Check(rc);
    }
    if (!DetectFromRow()) break;
  }
  FCommand->Check(api.sqlite3_reset(stmt));
  // A statement executed before the detection stands at its first row again.
  if (FCommand->GetCursorState() > cuPrepared) {
    FCommand->StepStatement();
    FCommand->SetCursorState(FCommand->LastStepResult() == SQLITE_DONE
                                 ? cuFetched
                                 : static_cast<TCommandCursorState>(7));
  }
}

void TSQLiteRecordSet::ExecuteCommand(int iters, int offset) {
  FReadPlanStale = true;
  FCommand->SetDateTimeFormats();
  FCommand->ExecutingForRecordSet = true;
  bool preparedHere = false;
  try {
    if (!Prepared && FCommand->GetCursorState() == cuInactive) {
      InternalPrepare();
      preparedHere = true;
    }
    FAtFirstRow = false;
    TCRRecordSet::ExecuteCommand(iters, offset);
    FAtFirstRow = FCommand->CommandResultKind == rkResultSet;
    if (FCommand->CommandResultKind == rkResultSet)
      FCommand->SetCursorState(FCommand->LastStepResult() == SQLITE_DONE
                                   ? cuFetched
                                   : static_cast<TCommandCursorState>(7));
    else if (preparedHere) {
      // The kind stays known: describing the statement must not prepare it again.
      const TCommandResultKind kind = FCommand->CommandResultKind;
      InternalUnPrepare();
      FCommand->CommandResultKind = kind;
    }
  } catch (...) {
    if (preparedHere) {
      try {
        InternalUnPrepare();
      } catch (...) {
      }
    }
    FCommand->ExecutingForRecordSet = false;
    if (FCommand->OnAfterExecute) FCommand->OnAfterExecute(false);
    throw;
  }
  FCommand->ExecutingForRecordSet = false;
  if (FCommand->OnAfterExecute) FCommand->OnAfterExecute(true);
}

bool TSQLiteRecordSet::NeedInitFieldsOnOpen() {
  return FDetectionDeferred || TCRRecordSet::NeedInitFieldsOnOpen();
}

void TSQLiteRecordSet::FetchBlock(TBlockHeader* block, int32_t& rowsFetched) {
  rowsFetched = 0;
  FAtFirstRow = false;
  TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  // A statement executed to its end has no row waiting.
  if (stmt == nullptr || FCommand->LastStepResult() == SQLITE_DONE) {
    FCommand->SetCursorState(cuFetched);
    return;
  }
  const int capacity = std::min<int>(block->ItemCount, FetchRows);
  // The plan holds for every block of one execution: fields are described again only before
  // the first block (ExecuteCommand, InitFields and InternalClose mark it stale).
  if (!FetchAsSQLText &&
      (FReadPlanStale || FReadPlanUsesPlan != UseReadPlan ||
       FReadPlan.size() != static_cast<size_t>(FieldDescs->Count()) ||
       FReadPlanDataSize != DataSize))
    BuildReadPlan();
  while (rowsFetched < capacity) {
    uint8_t* record = BlockRecord(block, rowsFetched);
    if (FetchAsSQLText)
      ReadValuesAsSQLText(record);
    else
      ReadValues(record);
    ++rowsFetched;
    FCommand->StepStatement();
    if (FCommand->LastStepResult() == SQLITE_DONE) {
      FCommand->SetCursorState(cuFetched);
      break;
    }
  }
  (void)api;
}

namespace {

void StoreVarText(uint8_t* record, const TFieldDesc& f, const char* text, int32_t bytes) {
  const int32_t n = bytes <= f.Length
                        ? bytes
                        : static_cast<int32_t>(UTF8CutLength(
                              std::string_view(text, static_cast<size_t>(bytes)), f.Length));
  uint8_t* p = record + f.DataOffset;
  if (n > 0) std::memcpy(p, text, static_cast<size_t>(n));
  p[n] = 0;
  StoreLE16(record + f.Offset, static_cast<uint16_t>(n));
}

// Text that a date or date-time column of mixed values (a compound SELECT) reads as its kind: the
// very form the column's own values have ("yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss" with or without a
// fraction of a second). Any other text (a number the date conversion would count as days, a
// time alone, a date-time in a date column) is a value of its own and stays text.
bool IsDateText(std::string_view text, TDataKind kind) {
  auto digits = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  if (text.size() < 10 || !digits(0, 4) || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
      !digits(8, 2))
    return false;
  if (kind == dkDate) return text.size() == 10;
  if (text.size() < 19 || text[10] != ' ' || !digits(11, 2) || text[13] != ':' ||
      !digits(14, 2) || text[16] != ':' || !digits(17, 2))
    return false;
  return text.size() == 19 || (text[19] == '.' && text.size() > 20 && digits(20, text.size() - 20));
}

}  // namespace

void TSQLiteRecordSet::BuildReadPlan() {
  const int count = FieldDescs->Count();
  FReadPlan.assign(static_cast<size_t>(count), TReadColumn());
  FReadPlanStale = false;
  FReadPlanUsesPlan = UseReadPlan;
  FReadPlanDataSize = DataSize;
  // The formats a command reads dates with are settled when it executes.
  const bool plainDates = FCommand->DateSeparator == '-' && FCommand->TimeSeparator == ':' &&
                          FCommand->DateFormatText == "yyyy-mm-dd" &&
                          FCommand->TimeFormatText == "hh:nn:ss";
  for (int i = 0; i < count; ++i) {
    const TFieldDesc& f = *FieldDescs->Items(i);
    TReadColumn& c = FReadPlan[static_cast<size_t>(i)];
    c.Field = &f;
    c.Column = f.FieldNo - 1;
    if (f.FieldKind == fkCalculated) {
      c.Path = rpSkip;
      continue;
    }
    // The slots CreateComplexFields makes (blobs included). A heap kind's slot is made empty,
    // which the fetch has done for the whole block (ClearComplexFieldPointers).
    c.Complex = HasComplexFields && !IsShared() && f.IsComplex && !f.HasParent &&
                f.DataType != dkExtVarChar && f.DataType != dkExtWVarChar &&
                f.DataType != dkExtVarBytes;
    // Only a field of its own place in the record, of a plain kind, is stored past the general
    // reading; the stores below are that reading's, value for value.
    if (!UseReadPlan || f.HasParent || c.Column < 0) continue;
    c.Indicator = DataSize + f.FieldNo - 1;  // IndicatorPtr of a field of its own place
    c.DataOffset = f.DataOffset;
    c.LengthOffset = f.Offset;
    switch (f.DataType) {
      case dkInteger: c.Path = rpInteger; c.Width = 4; break;
      case dkBigInt: case dkUBigInt: c.Path = rpInteger; c.Width = 8; break;
      case dkFloat: case dkMoney: c.Path = rpFloat; break;
      case dkBoolean: c.Path = rpBoolean; break;
      case dkDate:
        if (plainDates) c.Path = rpDate;
        break;
      case dkVarChar:
        c.Path = rpVarChar;
        c.Limit = f.Length;
        break;
      case dkExtVarChar:
        // The data layer's store of a text value: cut to the declared length (any, when none),
        // the length word, the buffer on the string heap.
        if (!f.HasValueLen) break;
        c.Path = rpExtVarChar;
        c.Limit = f.Length > 0 ? f.Length : 0xFFFF;
        break;
      case dkText: case dkBlob:
        // A memo of every row would otherwise be a blob object of its own: the value is kept on
        // the string heap until something asks for the object.
        if (!c.Complex) break;
        c.Path = rpHeapValue;
        c.Complex = false;
        break;
      default:
        break;
    }
  }
}

void TSQLiteRecordSet::ReadValues(uint8_t* record) {
  TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  for (const TReadColumn& c : FReadPlan)
    if (c.Complex) CreateComplexField(record, *c.Field);
  for (const TReadColumn& c : FReadPlan) {
    if (c.Path == rpSkip) continue;
    const TFieldDesc& f = *c.Field;
    // The column's value taken once, then read through the value calls: each column call would
    // take and release the connection's mutex again.
    sqlite3_value* const cell = c.Column < 0 ? nullptr : api.sqlite3_column_value(stmt, c.Column);
    const int storage = cell == nullptr ? SQLITE_NULL : api.sqlite3_value_type(cell);
    if (storage == SQLITE_NULL) {
      if (c.Path == rpHeapValue) {
        StoreHeapValue(record + c.DataOffset, nullptr, 0);
        record[c.Indicator] = 1;
        continue;
      }
      SetNull(f, record, true);
      if (f.DataType == dkBlob || f.DataType == dkText || f.DataType == dkWText)
        if (TBlob* blob = GetBlob(f, record)) blob->Clear();
      continue;
    }
    uint8_t* p = record + c.DataOffset;
    switch (c.Path) {
      case rpInteger:
        if (c.Width == 4)
          StoreLE32(p, static_cast<uint32_t>(api.sqlite3_value_int(cell)));
        else
          StoreLE64(p, static_cast<uint64_t>(api.sqlite3_value_int64(cell)));
        break;
      case rpFloat:
        StoreLEDouble(p, api.sqlite3_value_double(cell));
        break;
      case rpBoolean:
        StoreLE16(p, api.sqlite3_value_int64(cell) != 0 ? 1 : 0);
        break;
      case rpDate: {
        // The form a date column's own values have; anything else takes the general reading.
        TDateTime date;
        const char* t = storage == SQLITE_TEXT
                            ? reinterpret_cast<const char*>(api.sqlite3_value_text(cell))
                            : nullptr;
        if (t != nullptr &&
            LiteTextConvert::ReadPlainDate(
                std::string_view(t, static_cast<size_t>(api.sqlite3_value_bytes(cell))), date))
          StoreLEDouble(p, date);
        else
          ReadValue(f, record, cell, storage);
        break;
      }
      case rpVarChar:
      case rpExtVarChar: {
        const char* t = reinterpret_cast<const char*>(api.sqlite3_value_text(cell));
        if (t == nullptr) t = "";
        const int32_t bytes = api.sqlite3_value_bytes(cell);
        const int32_t n = bytes <= c.Limit
                              ? bytes
                              : static_cast<int32_t>(UTF8CutLength(
                                    std::string_view(t, static_cast<size_t>(bytes)),
                                    static_cast<size_t>(c.Limit)));
        if (c.Path == rpVarChar) {
          if (n > 0) std::memcpy(p, t, static_cast<size_t>(n));
          p[n] = 0;
        } else {
          void* old;
          std::memcpy(&old, p, sizeof old);
          ReplaceHeapBuf(p, StringHeap->AllocStr(t, n), old != nullptr && HeapHoldsValues());
          if (TrackChangedFields) SetFieldChanged(f, record, true);
        }
        StoreLE16(record + c.LengthOffset, static_cast<uint16_t>(n));
        break;
      }
      case rpHeapValue: {
        // The text first, then its length: the length of the form asked for.
        const void* b = f.DataType == dkBlob
                            ? api.sqlite3_value_blob(cell)
                            : static_cast<const void*>(api.sqlite3_value_text(cell));
        const int n = api.sqlite3_value_bytes(cell);
        // A zero-length value is an empty value, not NULL.
        if (StoreHeapValue(p, b != nullptr ? b : "", static_cast<size_t>(n))) break;
        CreateComplexField(record, f);
        ReadValue(f, record, cell, storage);
        break;
      }
      default:
        ReadValue(f, record, cell, storage);
        break;
    }
    if (c.Path == rpGeneral)
      SetNull(f, record, false);
    else
      record[c.Indicator] = 0;
    if (storage == SQLITE_FLOAT && (f.DataType == dkBigInt || f.DataType == dkUBigInt))
      KeepWideReal(f, record, api.sqlite3_value_double(cell));
  }
}

void TSQLiteRecordSet::KeepWideReal(const TFieldDesc& f, uint8_t* record, double real) {
  // The integer store clamped it: the slot takes the double and the indicator says so.
  if (f.HasParent || (real > -9223372036854775808.0 && real < 9223372036854775808.0)) return;
  StoreLEDouble(record + f.DataOffset, real);
  *IndicatorPtr(f, record) = kIndicatorWideReal;
}

void TSQLiteRecordSet::ReadValue(const TFieldDesc& f, uint8_t* record, sqlite3_value* cell,
                                 int storage) {
  TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
  uint8_t* p = record + f.DataOffset;
  switch (f.DataType) {
    case dkVarChar: {
      const char* t = reinterpret_cast<const char*>(api.sqlite3_value_text(cell));
      StoreVarText(record, f, t ? t : "", api.sqlite3_value_bytes(cell));
      break;
    }
    case dkTinyInt: case dkByte:
      *p = static_cast<uint8_t>(api.sqlite3_value_int(cell));
      break;
    case dkSmallInt: case dkWord:
      StoreLE16(p, static_cast<uint16_t>(api.sqlite3_value_int(cell)));
      break;
    case dkInteger:
      StoreLE32(p, static_cast<uint32_t>(api.sqlite3_value_int(cell)));
      break;
    case dkBigInt: case dkUBigInt:
      StoreLE64(p, static_cast<uint64_t>(api.sqlite3_value_int64(cell)));
      break;
    case dkLongWord:
      StoreLE32(p, static_cast<uint32_t>(api.sqlite3_value_int64(cell)));
      break;
    case dkReal: {
      const float v = static_cast<float>(api.sqlite3_value_double(cell));
      std::memcpy(p, &v, sizeof v);
      break;
    }
    case dkFloat: case dkMoney:
      StoreLEDouble(p, api.sqlite3_value_double(cell));
      break;
    case dkExtended:
      StoreLEDouble(p, storage == SQLITE_INTEGER
                           ? static_cast<double>(api.sqlite3_value_int64(cell))
                           : api.sqlite3_value_double(cell));
      break;
    case dkBCD: {
      const int64_t v = storage == SQLITE_INTEGER
                            ? api.sqlite3_value_int64(cell) * 10000
                            : static_cast<int64_t>(
                                  std::nearbyint(api.sqlite3_value_double(cell) * 1e4));
      StoreLE64(p, static_cast<uint64_t>(v));
      break;
    }
    case dkBoolean:
      StoreLE16(p, api.sqlite3_value_int64(cell) != 0 ? 1 : 0);
      break;
    case dkDate: case dkTime: case dkDateTime: case dkTimeStamp: case dkTimeStampTime:
      ReadDateValue(api, f, record, cell);
      break;
    case dkTimeStampOffset: {
      const char* t = reinterpret_cast<const char*>(api.sqlite3_value_text(cell));
      TSQLTimeStampOffset ts;
      LiteTextConvert::TextToTimeStampOffset(ts, t ? t : "", FCommand->DateSeparator,
                                             FCommand->TimeSeparator, FCommand->DateFormatText,
                                             FCommand->TimeFormatText);
      StoreSQLTimeStampOffset(p, ts);
      break;
    }
    case dkBytes: case dkVarBytes: {
      const void* b = api.sqlite3_value_blob(cell);
      const int32_t n = std::min<int32_t>(api.sqlite3_value_bytes(cell), f.Length);
      if (n > 0) std::memcpy(p, b, static_cast<size_t>(n));
      StoreLE16(record + f.Offset, static_cast<uint16_t>(n));
      break;
    }
    case dkBlob: case dkText:
      ReadBlobValue(api, f, record, cell);
      break;
    case dkGuid:
      ReadGuidValue(api, f, record, cell, storage);
      break;
    case dkVariant:
      ReadVariantValue(api, f, record, cell, storage);
      break;
    case dkExtVarChar: case dkWVarChar: case dkExtWVarChar: case dkWText: case dkExtVarBytes:
    case dkFMTBCD:
      ReadValueThroughVariant(api, f, record, cell, storage);
      break;
    default:
      throw Exception(Format(SUnknownFieldDataType, {f.Name, static_cast<int>(f.DataType)}));
  }
}

void TSQLiteRecordSet::ReadDateValue(TSQLite3API& api, const TFieldDesc& f, uint8_t* record,
                                     sqlite3_value* cell) {
  uint8_t* p = record + f.DataOffset;
  const char* t = reinterpret_cast<const char*>(api.sqlite3_value_text(cell));
  int32_t fraction = 0;
  bool error = false;
  const TDateTime dt = LiteTextConvert::TextToDateTime(
      f.DataType == dkTimeStampTime ? dkTime : f.DataType,
      std::string_view(t ? t : "", static_cast<size_t>(api.sqlite3_value_bytes(cell))),
      FCommand->DateSeparator, FCommand->TimeSeparator, FCommand->DateFormatText,
      FCommand->TimeFormatText, FCommand->SQLiteConnection()->UnixJulianDates, fraction, error);
  if (error) {
    // Text that is no date is reported, never stored as the day 0.
    throw EConvertError(Format(SInvalidDateTimeText, {std::string(t ? t : ""), f.Name}));
  }
  if (f.DataType == dkDate) {
    StoreLEDouble(p, dt);
  } else if (f.DataType == dkTime || f.DataType == dkDateTime) {
    // Before 1899-12-30 the serial is negative and the time of day its fraction's magnitude:
    // a later time lies further from zero.
    const double ms = (fraction / 1000) / 86400000.0;
    StoreLEDouble(p, dt < 0 ? dt - ms : dt + ms);
  } else {
    TSQLTimeStamp ts = DateTimeToSQLTimeStamp(dt);
    ts.Fractions = static_cast<uint32_t>(fraction);
    if (f.DataType == dkTimeStampTime) ts.Year = ts.Month = ts.Day = 0;
    StoreSQLTimeStamp(p, ts);
  }
}

void TSQLiteRecordSet::ReadBlobValue(TSQLite3API& api, const TFieldDesc& f, uint8_t* record,
                                     sqlite3_value* cell) {
  const void* b = f.DataType == dkBlob ? api.sqlite3_value_blob(cell)
                                       : static_cast<const void*>(api.sqlite3_value_text(cell));
  const int n = api.sqlite3_value_bytes(cell);
  TBlob* blob = GetBlob(f, record);
  blob->Clear();
  if (n > 0) {
    PBlobPiece piece = TBlob::AllocPiece(n);
    std::memcpy(BlobPieceData(piece), b, static_cast<size_t>(n));
    piece->Used = n;
    blob->AppendPiece(piece);
  }
  // A zero-length value is an empty blob, not NULL.
  blob->GetData()->IsNull = false;
}

void TSQLiteRecordSet::ReadGuidValue(TSQLite3API& api, const TFieldDesc& f, uint8_t* record,
                                     sqlite3_value* cell, int storage) {
  uint8_t* p = record + f.DataOffset;
  std::string g;
  if (storage == SQLITE_TEXT) {
    const char* t = reinterpret_cast<const char*>(api.sqlite3_value_text(cell));
    g.assign(t ? t : "", static_cast<size_t>(api.sqlite3_value_bytes(cell)));
  } else if (storage == SQLITE_BLOB && api.sqlite3_value_bytes(cell) >= 16) {
    g = GuidText(static_cast<const uint8_t*>(api.sqlite3_value_blob(cell)));
  }
  const int32_t n = std::min<int32_t>(static_cast<int32_t>(g.size()), f.Length);
  if (n > 0) std::memcpy(p, g.data(), static_cast<size_t>(n));
  p[n] = 0;
  if (f.HasValueLen) StoreLE16(record + f.Offset, static_cast<uint16_t>(n));
}

void TSQLiteRecordSet::ReadVariantValue(TSQLite3API& api, const TFieldDesc& f, uint8_t* record,
                                        sqlite3_value* cell, int storage) {
  TVariantObject* object;
  std::memcpy(&object, record + f.DataOffset, sizeof object);  // made by CreateComplexField
  Variant& v = object->Value;
  if (ReadTypedVariant(api, f.SubDataType, cell, storage, v)) return;
  switch (storage) {
    case SQLITE_INTEGER: v.SetInt64(api.sqlite3_value_int64(cell)); break;
    case SQLITE_FLOAT: v.SetDouble(api.sqlite3_value_double(cell)); break;
    case SQLITE_BLOB: {
      const auto* b = static_cast<const uint8_t*>(api.sqlite3_value_blob(cell));
      v = VarArrayFromBytes(
          std::span<const uint8_t>(b, static_cast<size_t>(api.sqlite3_value_bytes(cell))));
      break;
    }
    default: {
      const char* t = reinterpret_cast<const char*>(api.sqlite3_value_text(cell));
      v = std::string(t ? t : "", static_cast<size_t>(api.sqlite3_value_bytes(cell)));
      break;
    }
  }
}

bool TSQLiteRecordSet::ReadTypedVariant(TSQLite3API& api, TDataKind typed, sqlite3_value* cell,
                                        int storage, Variant& v) {
  auto text = [&]() { return reinterpret_cast<const char*>(api.sqlite3_value_text(cell)); };
  auto bytes = [&]() { return api.sqlite3_value_bytes(cell); };
  if (storage == SQLITE_TEXT && (typed == dkDate || typed == dkDateTime) &&
      IsDateText(std::string_view(text() ? text() : "", static_cast<size_t>(bytes())), typed)) {
    const char* t = text();
    int32_t fraction = 0;
    bool error = false;
    const TDateTime dt = LiteTextConvert::TextToDateTime(
        typed, std::string_view(t ? t : "", static_cast<size_t>(bytes())),
        FCommand->DateSeparator, FCommand->TimeSeparator, FCommand->DateFormatText,
        FCommand->TimeFormatText, FCommand->SQLiteConnection()->UnixJulianDates, fraction,
        error);
    if (error) return false;
    v.SetDate(typed == dkDate ? dt : dt + (fraction / 1000) / 86400000.0);
    return true;
  }
  if (storage == SQLITE_INTEGER && typed == dkBoolean) {
    const int64_t n = api.sqlite3_value_int64(cell);
    if (n != 0 && n != 1) return false;
    v.SetBoolean(n != 0);
    return true;
  }
  return false;
}

void TSQLiteRecordSet::ReadValueThroughVariant(TSQLite3API& api, const TFieldDesc& f,
                                               uint8_t* record, sqlite3_value* cell,
                                               int storage) {
  // Kinds that own a heap copy or a conversion go through the record's Variant path.
  auto text = [&]() { return reinterpret_cast<const char*>(api.sqlite3_value_text(cell)); };
  auto bytes = [&]() { return api.sqlite3_value_bytes(cell); };
  Variant v;
  if (f.DataType == dkExtVarBytes) {
    const auto* b = static_cast<const uint8_t*>(api.sqlite3_value_blob(cell));
    v = VarArrayFromBytes(std::span<const uint8_t>(b, static_cast<size_t>(bytes())));
  } else if (f.DataType == dkFMTBCD) {
    if (storage == SQLITE_INTEGER)
      v = std::to_string(api.sqlite3_value_int64(cell));
    else if (storage == SQLITE_TEXT)
      v = std::string(text(), static_cast<size_t>(bytes()));
    else
      v = RealText(api.sqlite3_value_double(cell));
  } else if (f.DataType == dkWVarChar || f.DataType == dkExtWVarChar || f.DataType == dkWText) {
    const char* t = text();
    v = UTF8ToUTF16(std::string_view(t ? t : "", static_cast<size_t>(bytes())));
  } else {
    const char* t = text();
    v = std::string(t ? t : "", static_cast<size_t>(bytes()));
  }
  PutFieldAsVariant(f, record, v);
  if (f.DataType == dkWText) GetBlob(f, record)->GetData()->IsNull = false;
}

void TSQLiteRecordSet::ReadValuesAsSQLText(uint8_t* record) {
  TSQLite3API& api = FCommand->SQLiteConnection()->GetAPI();
  sqlite3_stmt* stmt = FCommand->Statement();
  if (HasComplexFields) CreateComplexFields(record, true);
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < FieldDescs->Count(); ++i) {
    const TFieldDesc& f = *FieldDescs->Items(i);
    if (f.FieldKind == fkCalculated) continue;
    const int column = f.FieldNo - 1;
    std::string text;
    switch (api.sqlite3_column_type(stmt, column)) {
      case SQLITE_INTEGER: text = std::to_string(api.sqlite3_column_int64(stmt, column)); break;
      case SQLITE_FLOAT: text = RealText(api.sqlite3_column_double(stmt, column)); break;
      case SQLITE_TEXT: {
        const char* t = reinterpret_cast<const char*>(api.sqlite3_column_text(stmt, column));
        const int n = api.sqlite3_column_bytes(stmt, column);
        text = "'";
        for (int k = 0; k < n; ++k) {
          text += t[k];
          if (t[k] == '\'') text += '\'';
        }
        text += "'";
        break;
      }
      case SQLITE_BLOB: {
        const auto* b = static_cast<const uint8_t*>(api.sqlite3_column_blob(stmt, column));
        const int n = api.sqlite3_column_bytes(stmt, column);
        text = "X'";
        for (int k = 0; k < n; ++k) {
          text += hex[b[k] >> 4];
          text += hex[b[k] & 15];
        }
        text += "'";
        break;
      }
      default: text = "NULL"; break;
    }
    TBlob* blob = GetBlob(f, record);
    blob->SetAsWideString(UTF8ToUTF16(text));
    SetNull(f, record, false);
  }
}

void TSQLiteRecordSet::DetectIdentityField() {
  IdentityField = nullptr;
  TCRTableInfo* updating = GetUpdatingTableInfo();
  for (int i = 0; i < FieldDescs->Count(); ++i) {
    TCRFieldDesc* f = CRField(i);
    if ((f->IsAutoIncrement || SameText(f->ActualName, "rowid")) && f->TableInfo == updating &&
        updating != nullptr) {
      IdentityField = f;
      return;
    }
  }
}

void TSQLiteRecordSet::GetDataAsVariant(const uint8_t* dataBuf, uint16_t length, TDataKind kind,
                                        TDataKind subKind, bool hasParent, bool isFixed,
                                        Variant& value, bool useRollback) {
  if (kind != dkTimeStampTime) {
    TCRRecordSet::GetDataAsVariant(dataBuf, length, kind, subKind, hasParent, isFixed, value,
                                   useRollback);
    return;
  }
  const TSQLTimeStamp ts = LoadSQLTimeStamp(dataBuf);
  value = Variant::FromDate(EncodeTime(ts.Hour, ts.Minute, ts.Second,
                                           static_cast<int>(ts.Fractions / 1000)));
}

void TSQLiteRecordSet::PutDataAsVariant(uint8_t* dataBuf, uint8_t* lengthPtr, TDataKind kind,
                                        uint16_t length, uint16_t scale, bool hasParent,
                                        const Variant& value, bool noRound) {
  if (kind != dkTimeStampTime) {
    TCRRecordSet::PutDataAsVariant(dataBuf, lengthPtr, kind, length, scale, hasParent, value,
                                   noRound);
    return;
  }
  TSQLTimeStamp ts = value.Deref().VType() == varDate ? DateTimeToSQLTimeStamp(value.AsDateTime())
                                                      : VarToSQLTimeStamp(value);
  ts.Year = ts.Month = ts.Day = 0;
  StoreSQLTimeStamp(dataBuf, ts);
}

bool TSQLiteRecordSet::SetProp(int code, const Variant& value) {
  switch (code) {
    case pkFetchAsSQLText: FetchAsSQLText = value.AsBoolean(); return true;
    case pkUnknownLengthAsString: UnknownLengthAsString = value.AsBoolean(); return true;
    case pkDetectTypesFromData: DetectTypesFromData = value.AsBoolean(); return true;
    case pkDetectTypesOnExecute: DetectTypesOnExecute = value.AsBoolean(); return true;
    case pkValuesAsStored: ValuesAsStored = value.AsBoolean(); return true;
    default: return TCRRecordSet::SetProp(code, value);
  }
}

bool TSQLiteRecordSet::GetProp(int code, Variant& value) {
  switch (code) {
    case pkUnknownLengthAsString: value = UnknownLengthAsString; return true;
    case pkDetectTypesFromData: value = DetectTypesFromData; return true;
    case pkDetectTypesOnExecute: value = DetectTypesOnExecute; return true;
    case pkValuesAsStored: value = ValuesAsStored; return true;
    default: return TCRRecordSet::GetProp(code, value);
  }
}

}  // namespace travo
