// The SQLite client's command: one SQL text prepared, bound and stepped statement by statement,
// and the command class that makes its dialect, parser and table infos.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/LiteConnection.h"

namespace travo {

class TSQLiteCommandClass : public TCRCommandClass {
 public:
  static const TSQLiteCommandClass& Instance();
  std::unique_ptr<TCRCommand> NewCommand() const override;
  std::unique_ptr<TSQLInfo> NewSQLInfo() const override;
  TSQLParserClass GetParserClass() const override;
  std::unique_ptr<TCRMapRules> NewMapRules() const override;
  TTableInfoClass GetTableInfoClass() const override;
};

// One SQL text run statement by statement with sqlite3_prepare_v2.
class TSQLiteCommand : public TCRCommand {
 public:
  TSQLiteCommand();
  ~TSQLiteCommand() override;

  const TCRCommandClass& CommandClass() const override { return TSQLiteCommandClass::Instance(); }
  void SetConnection(TCRConnection* connection) override;
  void SetSQL(const std::string& sql) override;
  std::string ParseSQL(const std::string& sql, TParamDescs* params,
                       const std::string& renamePrefix) override;
  void DetectSQLTypeOf(const std::string& sql) override;
  void Prepare() override;
  void Unprepare() override;
  bool GetPrepared() const override { return FStmt != nullptr; }
  void Execute() override;
  void CloseStatement() override;
  TCommandCursorState GetCursorState() const override { return FCursorState; }
  void SetCursorState(TCommandCursorState state) override { FCursorState = state; }
  void BreakExecution() override;
  void CreateProcCall(const std::string& name) override;
  bool GetProp(int code, Variant& value) override;
  bool UseTransactionForBatch() override { return true; }
  bool UseSavepointForBatch() override { return true; }
  void InternalExecuteBatch(int iters, int offset) override;

  virtual void Check(int resultCode);
  virtual void InternalPrepare();
  virtual void InternalExecute();

  void InitDateTimeFormats();
  void SetDateTimeFormats();
  // sameParams: the call binds a further row of the Execute running, whose markers were looked
  // up for its first row.
  void BindParams(int row, bool sameParams = false);
  void DetectResultKind();

  TSQLiteConnection* SQLiteConnection() const { return FConnection; }
  sqlite3_stmt* Statement() const { return FStmt; }
  int LastStepResult() const { return FLastStepResult; }
  bool RowReturningPragma() const { return FRowReturningPragma; }

  int32_t RowsAffected = 0;
  bool ExecutingForRecordSet = false;
  char DateSeparator = '-';
  std::string DateFormatText = "yyyy-mm-dd";
  char TimeSeparator = ':';
  std::string TimeFormatText = "hh:nn:ss";

 private:
  friend class TSQLiteRecordSet;
  // Runs one busy-tolerant SQLite call: repeats it while it answers busy or locked and the
  // connection's busy timeout (in seconds here) has not passed.
  template <class F>
  int RetryBusy(F&& call);
  void StepStatement();
  // The key pragmas and ATTACH ... KEY of the statement text being run (see LitePageCodec): runs
  // a key pragma itself (true), or fills the key and algorithm an ATTACH's new file takes.
  bool RunCodecStatement(std::string_view text, int row, bool& attach, std::string& attachKey,
                         uint8_t& attachAlgorithm);
  // After an ATTACH with a key: temporary data of the connection in memory from now on.
  void KeepTempDataInMemory();
  // The value of an ATTACH's KEY expression with the statement's parameter values of `row`.
  std::string EvaluateKeyExpression(const std::string& expression, int row);
  // BindParams' steps: the parameter of each marker (FBindMap), the format settings of the
  // dates, and the dates and timestamps as the text the formats give.
  void MapBindMarkers(const TParamDescs& params, int markerCount, bool sameParams);
  const TFormatSettings& BindFormats();
  void BindDateParam(int index, TDataKind kind, const Variant& value, bool isoDates);
  // A date as "yyyy-mm-dd" written straight; false for a year of more or fewer than 4 digits.
  bool BindIsoDate(int index, TDateTime date);
  void BindTimeStampParam(int index, TDataKind kind, const TParamDesc& param,
                          const Variant& value);
  void BindBlob(int index, const Variant& value);
  void BindVariant(int index, const Variant& value);
  void BindText(int index, const char* text, size_t length);
  // Text with a zero byte at text[length]; held: it stays where it is until bound again.
  void BindTerminatedText(int index, const char* text, size_t length, bool held);
  // Gives the statement its own copies of the text bound in place by the batch that ends.
  void CopyHeldTexts() noexcept;
  void BindWideText(int index, const std::u16string& text);

  TSQLiteConnection* FConnection = nullptr;
  std::string FRemaining;        // the native SQL being executed; keeps its bytes alive
  const char* FStatementStart = nullptr;
  const char* FTail = nullptr;
  int64_t FRemainingBytes = 0;
  bool FRowReturningPragma = false;
  std::vector<char> FConvBuffer;
  sqlite3_stmt* FStmt = nullptr;
  TCommandCursorState FCursorState = cuInactive;
  int FLastStepResult = 0;
  int FNamelessBefore = 0;  // '?' markers of the text's earlier statements
  bool FBindKeepsText = false;  // binding the rows of a batch: their text is bound in place
  // The text bound in place, by marker number - 1 (Stmt nullptr: bound otherwise since).
  struct THeldText {
    sqlite3_stmt* Stmt = nullptr;
    const char* Text = nullptr;
    int Size = 0;
  };
  std::vector<THeldText> FHeldTexts;
  // The parameter each marker of FBindStmt binds, found by its first row of an Execute and kept
  // for the rows after it; FBindStmt nullptr: none.
  sqlite3_stmt* FBindStmt = nullptr;
  std::vector<TParamDesc*> FBindMap;
  std::optional<TFormatSettings> FBindFormats;  // the dates' format settings of that Execute
};

}  // namespace travo
