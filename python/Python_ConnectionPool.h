// The module's connection_pool object: the switch that turns pooling on for the whole module, and
// per pool id the settings (minimum and maximum size, lifetime, validation) with which connect asks
// the framework's pool manager for a connection. connection_pool[id] gives a view of the settings
// of one pool id; the object itself addresses pool id 0.
//
// The settings are read and written only by Python threads holding the interpreter lock. The pool
// manager's validation thread never sees them, nor any other Python object: the manager knows only
// the parameters copied out of them by ApplyPooling.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "access/CRConnectionPool.h"
#include "python/Python_Classes.h"

namespace travo {

inline constexpr const char* SPoolExists = "A pool with PoolId = %d already exists";
inline constexpr const char* SInvalidPoolSize = "Invalid pool size";
inline constexpr const char* SInvalidValue = "Invalid value";
inline constexpr const char* SInvalidConnectionLifetime = "Invalid connection lifetime";
inline constexpr const char* SInvalidParamType = "invalid param type";
inline constexpr const char* SPoolNotInitialized = "connection_pool object is not initialized";

// The settings of one pool id.
struct TPythonConnectionPool {
  int32_t PoolId = 0;
  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 100;
  int32_t ConnectionLifetime = 0;  // milliseconds, 0 = unlimited
  bool Validate = false;
};

// The settings of every pool id that has any, by id.
class TPythonConnectionPools {
 public:
  TPythonConnectionPool* Find(int32_t poolId);
  TPythonConnectionPool& Add(const TPythonConnectionPool& settings);
  size_t Count() const { return FItems.size(); }

 private:
  std::map<int32_t, TPythonConnectionPool> FItems;
};

// The object behind a pooling object (travo.connection_pool).
class TPythonConnectionPooling : public TPythonObject {
 public:
  TPythonConnectionPooling();

  // The settings of the id, added with the default values when it has none yet.
  TPythonConnectionPool& GetPool(int32_t poolId);
  // Raises "A pool with PoolId = %d already exists" when the id has settings already.
  TPythonConnectionPool& AddPool(int32_t poolId, int32_t minSize, int32_t maxSize,
                                 int32_t lifetime, bool validate);

  bool Enabled;
  TPythonConnectionPools Pools;
};

// The pool manager of the binding's connections: its pools never limit how many connections are
// handed out, they keep at most their maximum size of idle ones.
class TPythonConnectionPoolManager : public TCROverflowConnectionPoolManager {
 public:
  using TCROverflowConnectionPoolManager::TCROverflowConnectionPoolManager;
  static const TCRConnectionPoolManagerClass& Class();
};

// Python objects. Both types start with the pool id; the pooling object owns the object behind it,
// a pool object holds a reference to the pooling object whose settings it shows (none when it was
// made by calling its type).
struct TPyConnectionPoolingObject {
  PyObject_HEAD
  int Id;
  TPythonConnectionPooling* Pooling;
};

struct TPyConnectionPoolObject {
  PyObject_HEAD
  int Id;
  PyObject* Pooling;
};

// The holder of the pool-object type (connection_pool[id]).
class TPythonConnectionPoolType : public TPythonSequenceType {
 public:
  explicit TPythonConnectionPoolType(TPythonModuleType* moduleType);

 protected:
  // The slots of the type record, set by InitType before the type is readied.
  virtual void InitTypeRecord(PyTypeObject& type);
  void FillType(PyTypeObject& type) override;
};

// The holder of the pooling type: the pool-object type's record with enabled and the subscript.
class TPythonConnectionPoolingType : public TPythonConnectionPoolType {
 public:
  explicit TPythonConnectionPoolingType(TPythonModuleType* moduleType);

 protected:
  void InitTypeRecord(PyTypeObject& type) override;
};

// The object behind a pooling object, or nullptr when the object is of no pooling type.
TPythonConnectionPooling* PoolingOf(PyObject* object);

// What connect does with the settings once its connection text has been applied, given the
// connection's own framework connection (made, not yet connected): nothing when pooling is off
// or the connection disables it. Otherwise the pool manager is asked with parameters made of the
// whole connection text, the pool id and that id's settings. A connection it answers replaces the
// own one, which is freed, and the result is true (pooled). When it answers none, the own
// connection is attached to the pool that served the request, so that returning it keeps it there,
// and the result is false.
struct TPoolingRequest {
  bool DisablePooling = false;
  int32_t PoolId = 0;
  std::string ConnectionText;  // the connection's whole text as its builder writes it
};
bool ApplyPooling(TPythonConnectionPooling& pooling, const TPoolingRequest& request,
                  std::unique_ptr<TCRConnection>& connection, TCRConnectionParameters& parameters);

}  // namespace travo
