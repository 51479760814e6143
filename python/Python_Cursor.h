// The cursor type: runs SQL for one connection. A cursor owns a framework record set (a DBF record
// set in the product) that every row-returning statement fills completely when it runs, and the
// value layer that binds Python parameters and turns records into tuples. It owns a reference to
// its connection's Python object; the connection lists it (without owning it) so that closing the
// connection closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "access/CRAccess.h"
#include "python/Python_Classes.h"
#include "python/Python_Values.h"

namespace travo {

class TPythonConnection;
class TPythonCursor;
class TPythonModule;

enum TPythonCursorState : uint8_t {
  psNew = 0,
  psPrepared = 1,
  psParamsSet = 2,
  psExecuted = 3,
  psFetching = 4,
  psFetched = 5,
  psClosing = 6,
  psClosed = 7
};
extern const char* const PythonCursorStateNames[8];

// What a method checks the state for.
enum TPythonCursorOperation : uint8_t { coInputSizes = 1, coExecute = 3, coFetch = 4, coClose = 7 };

struct TPyCursorObject {
  PyObject_HEAD
  PyObject* Description;  // None, or a tuple of description objects
  TPythonCursor* Cursor;  // the state behind the cursor; none once the object is deallocated
  PyObject* Connection;   // the connection object (owned reference)
  int ArraySize;
  char Closed;
};

class TPythonCursor : public TPythonDbObject {
 public:
  explicit TPythonCursor(const TPythonModule& module);
  ~TPythonCursor() override;

  // Second phase: the record set on the connection's framework connection, the registration.
  void Init(TPythonConnection& connection, std::string name);

  // The class choices and the record set's options.
  virtual std::unique_ptr<TCRRecordSet> NewRecordSet();
  virtual void SetRecordSetOptions();
  virtual void FillDescription(const TCRFieldDesc& field, PyObject* description);
  virtual PyRef GetLastRowId();
  virtual void Close();
  // Close because the connection closes: a call running on the cursor fails as on a closed
  // connection.
  void CloseWithConnection();

  // A call that may run Python code (binding values, building rows) marks the cursor busy: Python
  // code cannot run another such call on it, and a close it makes (or another thread makes)
  // frees what the call still uses only when the call ends; the call stops at its next check.
  void BeginCall();
  void EndCall();
  bool Busy() const { return FBusy; }
  // Raises the error of a cursor closed while a call ran.
  void CheckOpen() const;

  void AddTypeCast(int32_t dbType, uint16_t dataKind, int32_t size) override;
  void AddTypeCast(const std::string& fieldName, uint16_t dataKind, int32_t size) override;
  void ClearTypeCast() override;

  // Raises the state errors of an operation.
  void CheckState(TPythonCursorOperation operation);
  // Runs a statement (or the call of a procedure) with its parameters (one row, or each item a
  // row with many); answers the parameter values after a procedure call, else nullptr (the
  // caller answers the cursor). The description tuple of a row-returning statement goes to
  // description.
  PyRef Execute(const std::string& text, bool isProc, PyObject* parameters, bool many,
                PyRef& description);
  PyRef Fetch(TPythonFetchMode mode, int32_t count);
  // Moves to the row the next fetch answers (0-based); false when there is no such row.
  bool Scroll(int32_t value, bool absolute);
  int32_t GetRowCount();
  bool ReturnsRows();

  TPythonValues& Values() { return FValues; }
  TPythonCursorState State() const { return FState; }
  int32_t RowNumber() const { return FRowNumber; }
  TPythonConnection* Connection() const { return FConnection; }
  TCRRecordSet* RecordSet() const { return FRecordSet.get(); }

 private:
  // shared: the statement may come from, and go to, the connection's cache.
  void Prepare(const std::string& text, bool shared = true);
  // Hands the prepared statement to the connection's cache when it still stands as prepared and
  // any cursor could run it (no rules of this cursor's own); the cursor keeps a fresh record set
  // when keepRecordSet, else none.
  void ParkStatement(bool keepRecordSet);
  // The record set's rules: the cursor's, then the connection's. A DBF record set runs on the
  // folder's in-memory SQL connection, so the connection's rules cannot reach it as its
  // connection's rules; and rules there would also change how the tables themselves are read.
  void ApplyTypeCasts();
  void ExecuteCommand();
  // Runs the rows of executemany a chunk at a time as one statement; the rows affected.
  template <class F>
  int64_t ExecuteChunks(int64_t rows, F&& rowsAffected);
  // Undoes the chunks run so far by the running executemany (nothing when none runs).
  void UndoChunks() noexcept;
  PyRef BuildDescription();

  const TPythonModule& FModule;
  TPythonConnection* FConnection = nullptr;  // not owned
  std::unique_ptr<TCRRecordSet> FRecordSet;
  std::unique_ptr<TCRMapRules> FRules;  // the cursor's own type-cast rules
  TPythonValues FValues;
  std::string FName;
  TPythonCursorState FState = psNew;
  std::string FSQL;
  uint64_t FPreparedGeneration = 0;  // the connection's statement generation FSQL was prepared in
  bool FKeepsSchema = true;          // FSQL leaves the schema as it was
  bool FRulesChanged = false;        // the cursor's type-cast rules changed since FSQL was prepared
  bool FOwnRules = false;            // FSQL was prepared with type-cast rules of the cursor's own
  bool FReused = false;              // the running statement was prepared by an earlier execute
  int FPreparedAgain = -1;           // SQLite's count of its own preparations of FSQL, when prepared
  bool FComputedColumns = true;      // FSQL has a result column that is no table column
  int32_t FRowCount = -1;
  bool FRowCountKnown = false;
  int32_t FRowNumber = 0;
  // The transaction the chunks of the running executemany write in, and the savepoint they
  // started from when it was already running.
  TCRTransaction* FChunkTransaction = nullptr;
  std::string FChunkSavepoint;
  // The running statement opened the connection's transaction (autocommit off).
  bool FBusy = false;
  const char* FClosedMessage = nullptr;  // why the cursor closed
};

class TPythonTravoCursor : public TPythonCursor {
 public:
  using TPythonCursor::TPythonCursor;
  std::unique_ptr<TCRRecordSet> NewRecordSet() override;
  PyRef GetLastRowId() override;
};

class TPythonCursorType : public TPythonObjectType {
 public:
  explicit TPythonCursorType(TPythonModuleType* moduleType);
  virtual std::unique_ptr<TPythonCursor> NewObject(const TPythonModule& module) const;

 protected:
  // The methods, in order; the product type puts callproc first.
  virtual void AddMethods();
  void FillType(PyTypeObject& type) override;

 private:
  bool FMethodsAdded = false;
  friend class TPythonModuleType;
};

class TPythonTravoCursorType : public TPythonCursorType {
 public:
  using TPythonCursorType::TPythonCursorType;
  std::unique_ptr<TPythonCursor> NewObject(const TPythonModule& module) const override;

 protected:
  void AddMethods() override;
};

}  // namespace travo
