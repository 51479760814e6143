// The SQL a record set needs beyond its own query: INSERT, UPDATE and DELETE of one row of the
// updating table, refreshing rows, counting the rows of the query, and a few table statements.
// Identifiers are quoted through the connection's dialect; every parameter marker written is
// recorded in a TDAParamsInfo so that the caller can bind the right field values.
#pragma once

#include <memory>
#include <string>

#include "access/CRAccess.h"

namespace travo {

inline constexpr const char* STableInfoNameMissing = "TableInfo name must be provided";
inline constexpr const char* SBadStatementType = "Bad statement type";
inline constexpr const char* SKeyFieldsNotFound = "Key fields not found";
inline constexpr const char* SNoSQLStatement = "No SQL statement provided";

// Statement kinds of GenerateSQL.
enum TStatementKind : uint8_t {
  skInsert = 1,
  skUpdate = 2,
  skDelete = 3,
  skLock = 4,
  skRefresh = 5,
  skRefreshByStatement = 7,
  skRefreshQuick = 8,
  skRecCount = 10
};

// What the generator needs of its owner: the record buffers of the current row and the SQL of
// the record set's command.
class TSQLGeneratorService {
 public:
  TSQLGeneratorService() = default;
  virtual ~TSQLGeneratorService() = default;
  TSQLGeneratorService(const TSQLGeneratorService&) = delete;
  TSQLGeneratorService& operator=(const TSQLGeneratorService&) = delete;

  [[noreturn]] virtual void RaiseError(const std::string& message);
  virtual uint8_t* GetNewRecBuf();
  virtual uint8_t* GetOldRecBuf();
  virtual bool IsSpecialParamName(const std::string& name) { (void)name; return false; }
  // The user SQL and the native SQL of the record set's command.
  virtual std::string GetSQL();
  virtual std::string GetFinalSQL();
};

using TSQLGeneratorServiceClass = std::unique_ptr<TSQLGeneratorService> (*)();

// The generator interface.
class TSQLGenerator {
 public:
  virtual ~TSQLGenerator() = default;
  virtual std::unique_ptr<TSQLGenerator> CreateCopy() = 0;
  virtual std::string GenerateTableSQL(const std::string& tableName,
                                       const std::string& orderFields) = 0;
  virtual std::string GenerateRecCountSQL(bool useUserSQL) = 0;
  virtual std::string GenerateSelectValuesSQL(const std::string& values) = 0;
  virtual std::string GenerateEmptyTableSQL(const std::string& tableName) = 0;
  virtual std::string GenerateNoRowsSQL() = 0;
};

class TDASQLGenerator : public TSQLGenerator {
 public:
  TDASQLGenerator(TCRRecordSet* recordSet, TSQLGeneratorServiceClass serviceClass);
  ~TDASQLGenerator() override = default;

  virtual void Clear();
  virtual bool IsFieldNullIn(TCRFieldDesc* field, bool useOld, TCRRecordSet* recordSet,
                             uint8_t* newBuf, uint8_t* oldBuf);
  virtual bool IsFieldNull(TCRFieldDesc* field, bool useOld);
  virtual bool IsFieldChangedIn(TCRFieldDesc* field, TCRRecordSet* recordSet, uint8_t* newBuf,
                                uint8_t* oldBuf);
  virtual bool IsFieldChanged(TCRFieldDesc* field);
  virtual std::string GetFieldTableName(TCRFieldDesc* field);
  virtual std::string MakeAlias(const std::string& text) { return "_" + text; }
  virtual int32_t MaxParamNameLength() { return 2147483647; }
  virtual char ParamMarker() { return ':'; }
  virtual bool GetUsePositionalMarkers() { return UsePositionalMarkers; }
  virtual std::string PositionalMarker() { return "?"; }
  virtual void AddParamMarker(TDAParamsInfo& paramsInfo, std::string& part, TCRFieldDesc* field,
                              TStatementKind kind, uint8_t direction, int rowIndex, bool useOld);
  virtual void AddInsertField(TDAParamsInfo& paramsInfo, TCRFieldDesc* field, int rowIndex);
  virtual void AddUpdateField(TDAParamsInfo& paramsInfo, TCRFieldDesc* field, int rowIndex);
  virtual void AddSelectField(TCRFieldDesc* field);
  virtual void AddKeyCondition(TDAParamsInfo& paramsInfo, std::string& part, TCRFieldDesc* field,
                               TStatementKind kind, int rowIndex);
  virtual void GenerateInsertSQL(TDAParamsInfo& paramsInfo, const TFieldDescList (&fields)[2],
                                 bool modifiedFieldsOnly, int rowIndex);
  virtual void GenerateUpdateSQL(TDAParamsInfo& paramsInfo, const TFieldDescList (&fields)[2],
                                 bool modifiedFieldsOnly, int rowIndex);
  virtual void GenerateDeleteSQL(TDAParamsInfo& paramsInfo, const TFieldDescList (&fields)[2],
                                 int rowIndex);
  virtual void GenerateLockSQL() {}
  virtual void GenerateSelectFieldList(const TFieldDescList& fields);
  virtual void GenerateFromTable();
  virtual void GenerateRefreshSQL(TDAParamsInfo& paramsInfo, const TFieldDescList (&fields)[2],
                                  int rowIndex);
  virtual void GenerateRefreshByStatementSQL(TDAParamsInfo& paramsInfo,
                                             const TFieldDescList (&fields)[2], int rowIndex);
  virtual void GenerateRefreshQuickSQL(const TFieldDescList& fields);
  virtual void AddKeyConditions(TDAParamsInfo& paramsInfo, std::string& part, TStatementKind kind,
                                const TFieldDescList (&fields)[2], int rowIndex);
  virtual int AliasToFieldIndex(const std::string& alias);
  virtual std::string GenerateSQL(TDAParamsInfo& paramsInfo, int kind, int rowIndex = -1,
                                  bool modifiedFieldsOnly = false);

  // The interface.
  std::unique_ptr<TSQLGenerator> CreateCopy() override;
  std::string GenerateTableSQL(const std::string& tableName,
                               const std::string& orderFields) override;
  std::string GenerateRecCountSQL(bool useUserSQL) override;
  std::string GenerateSelectValuesSQL(const std::string& values) override;
  std::string GenerateEmptyTableSQL(const std::string& tableName) override;
  std::string GenerateNoRowsSQL() override;

  void SetRecordSet(TCRRecordSet* recordSet);
  uint8_t* GetNewRecordBuf();
  uint8_t* GetOldRecordBuf();
  TSQLGeneratorService& GetService() { return *Service; }

  std::unique_ptr<TSQLGeneratorService> Service;
  TSQLGeneratorServiceClass ServiceClass;
  TCRRecordSet* RecordSet = nullptr;
  TCRCommand* Command = nullptr;
  TCRTableInfo* TableInfo = nullptr;
  std::string HeaderSQL, FieldsSQL, MiddleSQL, ValuesSQL, ConditionSQL, FooterSQL;
  uint8_t* NewRecordBuf = nullptr;
  uint8_t* OldRecordBuf = nullptr;
  bool UsePositionalMarkers = true;
  std::string EncryptedAliases;
  bool FieldListGenerated = false;

 protected:
  TSQLInfo& SQLInfo();
  bool QuoteNames();
  // The field's name in SQL, with its table's alias (or name) in front when asked.
  std::string FieldName(TCRFieldDesc* field, bool qualified);
  std::string TableName();
  bool RefreshByStatement();
  std::string Joined();
};

}  // namespace travo
