// The connection type. connect() calls it: the constructor joins its arguments into one connection
// text, applies it through the binding's connection-string builder, takes a framework connection
// from a pool when pooling is on, and opens it. The Python object is thin; the state lives in a
// TPythonConnection, which owns the framework connection (a DBF connection in the product), keeps
// the autocommit mode and the transaction it opens, the user's type-cast rules, and the list of
// its open cursors.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/CRAccess.h"
#include "access/CRConnectionPool.h"
#include "python/Python_Classes.h"

namespace travo {

class TPythonConnection;
class TPythonCursor;
class TConnectionStringBuilder;
class TPythonConnectionStringBuilder;

struct TPyConnectionObject {
  PyObject_HEAD
  char* ConnectString;            // the connection text of the constructor (PyMem allocated)
  TPythonConnection* Connection;  // the state behind an open connection; none while closed
};

class TPythonConnection : public TPythonDbObject {
 public:
  TPythonConnection();
  ~TPythonConnection() override;

  // Second phase of construction: the framework connection and the builder, of the classes the
  // most derived class chooses.
  void Init();

  // The class choices.
  virtual std::unique_ptr<TCRConnection> NewConnection() const;
  virtual std::unique_ptr<TPythonConnectionStringBuilder> NewConnectionStringBuilder();

  // The property protocol of the builder: the binding's own codes, the rest the framework
  // connection's.
  virtual Variant GetProp(int32_t code);
  virtual void SetProp(int32_t code, const Variant& value);
  virtual std::string GetConnectionString();
  virtual void SetConnectionString(const std::string& text);

  virtual bool InTransaction();
  virtual void StartTransaction();
  virtual void Commit();
  virtual void Rollback();
  virtual void Connect();
  virtual void Disconnect();
  virtual void ClearMapRules();
  // The user's type-cast rules of the connection; cursors apply them behind their own.
  TCRMapRules& ConnectionMapRules();

  void AddTypeCast(int32_t dbType, uint16_t dataKind, int32_t size) override;
  void AddTypeCast(const std::string& fieldName, uint16_t dataKind, int32_t size) override;
  void ClearTypeCast() override;

  // Asks the pool manager for a connection when the module's pooling is on and this connection
  // does not disable it; a pooled connection replaces the own one.
  void ApplyPooling();
  void SetAutoCommit(bool value);
  bool IsAutocommitSupported() const;

  // Called by cursors before a statement that returns no rows: with autocommit off and no
  // transaction open, the statement opens one.
  void BeforeStatement();

  // The registry of open cursors; entries do not own their cursors (a cursor owns a reference to
  // its connection's Python object, so the connection outlives every cursor that uses it).
  void RegisterCursor(TPythonCursor* cursor);
  void UnregisterCursor(TPythonCursor* cursor);

  // Closes every registered cursor, rolls back an open transaction and returns the framework
  // connection to its pool or disconnects it.
  void Close();
  bool IsOpen() const { return FConnection && FConnection->GetConnected(); }

  TCRConnection* Connection() const { return FConnection.get(); }
  bool Pooled() const { return FPooled; }
  int32_t PoolId() const { return FPoolId; }
  bool Autocommit() const { return FAutocommit; }

  // Changes whenever a statement prepared on the connection may no longer stand as prepared: a
  // statement that may change the schema ran, a transaction ended, the type-cast rules changed.
  uint64_t StatementGeneration() const { return FStatementGeneration; }
  void InvalidateStatements() {
    ++FStatementGeneration;
    ClearStatements();
  }

  // A prepared statement no cursor uses, kept for the next execute of its text by any cursor of
  // the connection. Its record set is closed: it holds no rows, table files or locks.
  struct TCachedStatement {
    std::string SQL;
    std::unique_ptr<TCRRecordSet> RecordSet;
    uint64_t Generation = 0;  // the statement generation it was prepared in
    bool KeepsSchema = true;
    int PreparedAgain = -1;
    bool ComputedColumns = true;
  };
  // The most recently parked statements, up to this many (0: none are kept).
  void SetStatementCacheSize(int32_t size);
  int32_t StatementCacheSize() const { return FStatementCacheSize; }
  // Takes the cached statement of the text out of the cache when one still stands as prepared
  // (stale ones are dropped); false when there is none.
  bool TakeStatement(const std::string& sql, TCachedStatement& statement);
  // Parks an idle statement; the least recently parked beyond the cache's size goes.
  void ParkStatement(TCachedStatement statement);
  void ClearStatements() noexcept;

 private:
  std::unique_ptr<TPythonConnectionStringBuilder> FBuilder;
  bool FPooled = false;
  bool FDisablePooling = false;
  int32_t FPoolId = 0;
  TCRConnectionParameters FPoolParameters;
  bool FAutocommit = true;
  int32_t FBaseRuleCount = 0;
  uint64_t FStatementGeneration = 0;
  int32_t FStatementCacheSize = 128;
  std::list<TCachedStatement> FStatements;  // most recently parked first
  std::recursive_mutex FCursorsLock;
  std::vector<TPythonCursor*> FCursors;
  std::unique_ptr<TCRConnection> FConnection;
};

// The product's connection: a DBF connection in direct mode.
class TPythonTravoConnection : public TPythonConnection {
 public:
  std::unique_ptr<TCRConnection> NewConnection() const override;
  std::unique_ptr<TPythonConnectionStringBuilder> NewConnectionStringBuilder() override;
  void Connect() override;
};

class TPythonErrorType;

class TPythonConnectionType : public TPythonObjectType {
 public:
  explicit TPythonConnectionType(TPythonModuleType* moduleType);

  // Offers the exception classes of the error holder as attributes, then readies the type.
  using TPythonObjectType::InitType;
  bool InitType(const TPythonErrorType& errors);

  // A new object behind a connection (created, not yet initialised).
  virtual std::unique_ptr<TPythonConnection> NewObject() const;

 protected:
  void FillType(PyTypeObject& type) override;
};

class TPythonTravoConnectionType : public TPythonConnectionType {
 public:
  using TPythonConnectionType::TPythonConnectionType;
  std::unique_ptr<TPythonConnection> NewObject() const override;
};

// The object behind a connection object; nullptr when it is closed (or not a connection).
TPythonConnection* ConnectionOf(PyObject* connection);
// The open connection behind a connection object, or InterfaceError "connection is closed".
TPythonConnection& OpenConnectionOf(PyObject* connection);

// The connection text of connect's arguments: the positional text, then each keyword argument as
// key=str(value), joined by ";". A value that would not read back as itself is quoted.
std::string ConnectionTextFromArgs(PyObject* args, PyObject* kwargs,
                                   const TConnectionStringBuilder& builder);

}  // namespace travo
