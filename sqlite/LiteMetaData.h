// The SQLite client's SQL dialect and table infos, its metadata with the table-definition parser,
// and its bulk loader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/TableMembers.h"
#include "sqlite/LiteConnection.h"

namespace travo {

// SQLite's SQL dialect. Identifiers are quoted with double quotes, a double quote inside doubled
// (brackets cannot carry a closing bracket inside); names written in brackets or back quotes are
// recognised and unquoted as well.
class TSQLiteInfo : public TSQLInfo {
 public:
  using TSQLInfo::TSQLInfo;

  TIdentCase IdentCase() const override { return identMixed; }
  bool IsQuotedParamNameSupported() const override { return false; }
  bool IsQuoted(std::string_view name) const override;
  std::string UnQuote(std::string_view name) const override;
  // An SQLite qualifier names an attached database: it becomes the catalog.
  TSQLObjectName SplitObjectName(std::string_view name) const override;
  void ParseTablesInfo(const std::string& sql, TCRTablesInfo& tablesInfo) const override;
};

// The process-wide dialect object (no lexer): unquoting and normalizing names.
TSQLiteInfo& SQLiteInfo();

// A table of a statement: the name SQLite knows it by, qualified with its database.
class TSQLiteTableInfo : public TCRTableInfo {
 public:
  using TCRTableInfo::TCRTableInfo;
  std::string GetTableName() const override;
  void SetProviderTableName(const std::string& name) override { FProviderTableName = name; }

 private:
  std::string FProviderTableName;
};

// Metadata kinds of an SQLite database, and the table-definition parser.
class TSQLiteMetaData : public TCRMetaData {
 public:
  std::unique_ptr<TCRRecordSet> CreateRecordSet() override;
  void InternalGetMetaDataKindsList(std::vector<std::string>& list) override;
  void CreateColumnsFields() override;
  TData* GetTables(const TMetaDataRestrictions& restrictions) override;
  TData* GetColumns(const TMetaDataRestrictions& restrictions) override;
  TData* GetProcedures(const TMetaDataRestrictions& restrictions) override;
  TData* GetProcedureParameters(const TMetaDataRestrictions& restrictions) override;
  TData* GetIndexes(const TMetaDataRestrictions& restrictions) override;
  TData* GetIndexColumns(const TMetaDataRestrictions& restrictions) override;
  TData* GetConstraints(const TMetaDataRestrictions& restrictions) override;
  TData* GetConstraintColumns(const TMetaDataRestrictions& restrictions) override;

  // Parses a CREATE TABLE text (or its column list, with tableName given) into members. Never
  // raises for malformed text: what was read is returned, names generated.
  static void ParseTableSQL(const std::string& sql, std::string& tableName,
                            TTableMembers& members);
  // The lexer ParseTableSQL reads a table definition with: blanks and comments skipped,
  // keywords as written, quotes kept.
  static std::unique_ptr<TParser> NewDefinitionParser(const std::string& sql);

 private:
  // Runs a query on the record set with its ":name" parameters bound to texts, in order.
  void OpenQuery(TCRRecordSet& recordSet, const std::string& sql,
                 const std::vector<std::string>& values);
  std::string RequiredTableName(const TMetaDataRestrictions& restrictions) const;
  void ReadConstraints(const std::string& tableName, TTableMembers& members);
};

// The bulk loader: one prepared INSERT per row, with optional periodic commits.
class TSQLiteLoader : public TCRSimpleLoader {
 public:
  void CreateCommand() override;
  void InternalPrepare() override;
  void FlushRow() override;
  void Unprepare() override;
  bool SetProp(int code, const Variant& value) override;
  bool GetProp(int code, Variant& value) override;

  bool AutoTransactions = false;
  bool AutoTransactionsActive = false;
  int32_t RowsPerCommit = 0;
  int64_t RowsLoaded = 0;

 private:
  TCRTransaction* UsedTransaction() const;
  void CommitAndRestart();
};

}  // namespace travo
