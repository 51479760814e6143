/*
 * Stores pooling settings by pool id, passes them to the pool manager when a connection is made,
 * and shows them to Python through two object types. Attribute reads and writes go through
 * SettingsOf, which finds the pooling object behind either kind of Python object and then the
 * entry for its id. That entry is created with the defaults on first use, so even a read can add
 * one. ApplyPooling reads the same entries, so values set from Python reach the requests made
 * after them. The type holders at the end wire these functions into the CPython type records.
 */
#include "python/Python_ConnectionPool.h"

#include <cstddef>
#include <limits>

#include "platform/Format.h"
#include "python/Python_ConnectionString.h"
#include "python/Python_Module.h"
#include "python/Python_ModuleInfo.h"

namespace travo {

// TPythonConnectionPools, TPythonConnectionPooling ---------------------------------------------

TPythonConnectionPool* TPythonConnectionPools::Find(int32_t poolId) {
  // The pointer leads into the map's own node. Later insertions do not move map nodes, so it stays
  // good while the entry exists.
  auto it = FItems.find(poolId);
  return it == FItems.end() ? nullptr : &it->second;
}

// A duplicate id leaves the stored entry untouched and returns that one, not the new settings.
// AddPool therefore looks the id up first.
TPythonConnectionPool& TPythonConnectionPools::Add(const TPythonConnectionPool& settings) {
  return FItems.emplace(settings.PoolId, settings).first->second;
}

// Pool id 0 gets its entry at once, with sizes 0 to 100, no lifetime limit and no validation,
// while pooling itself starts switched off.
TPythonConnectionPooling::TPythonConnectionPooling() : Enabled(DefaultPoolingEnabled) {
  AddPool(DefaultPoolId, DefaultPoolMinSize, DefaultPoolMaxSize, DefaultPoolLifetime,
          DefaultPoolValidate);
}

TPythonConnectionPool& TPythonConnectionPooling::GetPool(int32_t poolId) {
  if (TPythonConnectionPool* settings = Pools.Find(poolId)) return *settings;
  return AddPool(poolId, DefaultPoolMinSize, DefaultPoolMaxSize, DefaultPoolLifetime,
                 DefaultPoolValidate);
}

TPythonConnectionPool& TPythonConnectionPooling::AddPool(int32_t poolId, int32_t minSize,
                                                         int32_t maxSize, int32_t lifetime,
                                                         bool validate) {
  // Without this check a second add would silently keep the old settings and drop the new ones.
  if (Pools.Find(poolId)) throw Exception(Format(SPoolExists, {poolId}));
  return Pools.Add(TPythonConnectionPool{poolId, minSize, maxSize, lifetime, validate});
}

// The descriptor is built on the first call and every later call returns the same one, so all
// requests go through one manager class.
const TCRConnectionPoolManagerClass& TPythonConnectionPoolManager::Class() {
  // Its own index in the manager list, -1 until its manager exists.
  static TNoDestructor<TPoolManagerClassOf<TPythonConnectionPoolManager>> instance;
  return *instance.get();
}

// ApplyPooling ----------------------------------------------------------------------------------

bool ApplyPooling(TPythonConnectionPooling& pooling, const TPoolingRequest& request,
                  std::unique_ptr<TCRConnection>& connection, TCRConnectionParameters& parameters) {
  // Leaves both the connection and the parameters untouched. The caller gets false here as well as
  // after a miss below, so false alone does not tell whether a pool is involved.
  if (!pooling.Enabled || request.DisablePooling) return false;
  // Needed by the miss path, which attaches this connection to a pool.
  TRAVO_ASSERT(connection != nullptr);
  // An id never configured from Python is served too: the lookup adds its default entry.
  const TPythonConnectionPool& settings = pooling.GetPool(request.PoolId);
  parameters.ConnectionString = request.ConnectionText;
  parameters.PoolId = request.PoolId;
  // The values are copied, so changing the settings later does not alter a request already made.
  parameters.MinPoolSize = settings.MinPoolSize;
  parameters.MaxPoolSize = settings.MaxPoolSize;
  parameters.ConnectionLifeTime = settings.ConnectionLifetime;
  parameters.Validate = settings.Validate;

  std::unique_ptr<TCRConnection> pooled =
      TPythonConnectionPoolManager::Class().GetConnection(parameters);
  // The connection holds its own share of the pool; the parameters keep none, so that a pool
  // nobody uses any more can be freed while the Python connection lives on.
  std::shared_ptr<TCRConnectionPool> pool = std::move(parameters.ResultPool);
  // A hit: the move assignment destroys the caller's own connection and puts the pooled one in its
  // place.
  if (pooled) {
    connection = std::move(pooled);
    return true;
  }
  // A miss must still name the pool that handled the request. The connection is attached together
  // with the pool version reported for that request.
  TRAVO_ASSERT(pool != nullptr);
  pool->AttachConnection(*connection, parameters.ResultPoolVersion);
  return false;
}

// Python objects --------------------------------------------------------------------------------

namespace {

const char* BoolText(bool value) { return value ? "True" : "False"; }

// Gives nullptr when there is no current module type, a case each caller has to handle.
PyTypeObject* PoolingTypeObject() {
  TPythonModuleType* moduleType = CurrentModuleType();
  return moduleType ? moduleType->PoolingType().Type() : nullptr;
}

PyTypeObject* PoolTypeObject() {
  TPythonModuleType* moduleType = CurrentModuleType();
  return moduleType ? moduleType->PoolType().Type() : nullptr;
}

// The settings an object of either type addresses: those of its pool id in its pooling object.
TPythonConnectionPool& SettingsOf(PyObject* self) {
  // The cast is used for both object types. Only Id may be read before the type is known, and the
  // static_assert further down guarantees that it sits at the same offset in both.
  const int id = reinterpret_cast<TPyConnectionPoolObject*>(self)->Id;
  // A pooling object answers directly. For connection_pool[7] this gives nullptr, the owner held
  // by the pool object is asked instead, and the result is the entry for id 7.
  TPythonConnectionPooling* pooling = PoolingOf(self);
  if (!pooling) {
    PyObject* owner = reinterpret_cast<TPyConnectionPoolObject*>(self)->Pooling;
    pooling = owner ? PoolingOf(owner) : nullptr;
  }
  // A pool object made by calling its type has no settings behind it.
  if (!pooling) throw EPythonRaise("ProgrammingError", SPoolNotInitialized);
  return pooling->GetPool(id);
}

// Writing: the Python type is checked first, then the value.
void RefuseDelete(PyObject* value, const char* name) {
  // CPython calls a setter with a null value for del obj.attr. The Python error is set before the
  // throw, so EPythonError carries no message of its own.
  if (value) return;
  PyErr_Format(PyExc_TypeError, "cannot delete the %s attribute", name);
  throw EPythonError();
}

bool BoolValue(PyObject* value, const char* name) {
  RefuseDelete(value, name);
  if (!PyBool_Check(value)) throw EPythonRaise("ProgrammingError", SInvalidParamType);
  // True and False are singletons, so comparing the address is enough. An int such as 1 has
  // already been refused.
  return value == Py_True;
}

// A non-negative signed 32-bit int (a bool is no int here); anything else out of that range
// raises the attribute's own message, as a negative value does.
int32_t SizeValue(PyObject* value, const char* name, const char* invalidMessage) {
  RefuseDelete(value, name);
  if (!PyLong_Check(value) || PyBool_Check(value))
    throw EPythonRaise("ProgrammingError", SInvalidParamType);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  // A result of -1 is ambiguous: it can be the value itself, a failure or an overflow. Only a
  // pending Python error is passed on here; 2**70 sets overflow without an error and gets the
  // attribute's message below, as do -1 and 2147483648.
  if (n == -1 && PyErr_Occurred()) throw EPythonError();
  if (overflow != 0 || n < 0 || n > std::numeric_limits<int32_t>::max())
    throw Exception(invalidMessage);
  return static_cast<int32_t>(n);
}

// Runs a body that returns a new reference. The fail value nullptr is how CPython recognises a
// failed getter or repr.
template <class F>
PyObject* Getter(F&& body) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), body);
}

// CPython expects 0 or -1 from a setter, so the body returns nothing and reports failure only by
// throwing.
template <class F>
int Setter(F&& body) {
  return PythonEntry(ModuleErrorHandler(), -1, [&]() {
    body();
    return 0;
  });
}

PyObject* GetMinSize(PyObject* self, void*) {
  return Getter([&] { return PyLong_FromLong(SettingsOf(self).MinPoolSize); });
}
int SetMinSize(PyObject* self, PyObject* value, void*) {
  return Setter([&] {
    // Looked up before the value is checked: an object with no settings behind it reports that
    // first, and a refused value still leaves a default entry for the id.
    TPythonConnectionPool& settings = SettingsOf(self);
    settings.MinPoolSize = SizeValue(value, "min_size", SInvalidPoolSize);
  });
}

PyObject* GetMaxSize(PyObject* self, void*) {
  return Getter([&] { return PyLong_FromLong(SettingsOf(self).MaxPoolSize); });
}
int SetMaxSize(PyObject* self, PyObject* value, void*) {
  return Setter([&] {
    TPythonConnectionPool& settings = SettingsOf(self);
    settings.MaxPoolSize = SizeValue(value, "max_size", SInvalidValue);
  });
}

PyObject* GetLifetime(PyObject* self, void*) {
  return Getter([&] { return PyLong_FromLong(SettingsOf(self).ConnectionLifetime); });
}
int SetLifetime(PyObject* self, PyObject* value, void*) {
  return Setter([&] {
    TPythonConnectionPool& settings = SettingsOf(self);
    settings.ConnectionLifetime = SizeValue(value, "lifetime", SInvalidConnectionLifetime);
  });
}

PyObject* GetValidate(PyObject* self, void*) {
  return Getter([&] { return PyBool_FromLong(SettingsOf(self).Validate); });
}
int SetValidate(PyObject* self, PyObject* value, void*) {
  return Setter([&] {
    TPythonConnectionPool& settings = SettingsOf(self);
    settings.Validate = BoolValue(value, "validate");
  });
}

// Only the pooling object has enabled.
PyObject* GetEnabled(PyObject* self, void*) {
  return PyBool_FromLong(PoolingOf(self)->Enabled);
}
int SetEnabled(PyObject* self, PyObject* value, void*) {
  return Setter([&] {
    // Converted before the assignment, so a refused value leaves the switch as it was.
    const bool enabled = BoolValue(value, "enabled");
    PoolingOf(self)->Enabled = enabled;
  });
}

// Pool objects -----------------------------------------------------------------------------------

void PoolDealloc(PyObject* self) {
  // Drops the reference taken in PoolingItem, which may free the pooling object if this was the
  // last one.
  Py_CLEAR(reinterpret_cast<TPyConnectionPoolObject*>(self)->Pooling);
  Py_TYPE(self)->tp_free(self);
}

PyObject* PoolRepr(PyObject* self) {
  return Getter([&]() -> PyObject* {
    // Fails like an attribute read when the pool object was made by calling its type, since there
    // are no settings to print.
    const TPythonConnectionPool& s = SettingsOf(self);
    return PyUnicode_FromFormat(
        "<connection_pool object at %p; size = %d, max_connections = %d, lifetime = %d>", self,
        static_cast<int>(s.MinPoolSize), static_cast<int>(s.MaxPoolSize),
        static_cast<int>(s.ConnectionLifetime));
  });
}

// Any integer index would give another pool object, so iterating (or `in`) would never end.
PyObject* NotIterable(PyObject* self) {
  PyErr_Format(PyExc_TypeError, "'%s' object is not iterable", Py_TYPE(self)->tp_name);
  return nullptr;
}

// Pooling objects --------------------------------------------------------------------------------

PyObject* PoolingNew(PyTypeObject* type, PyObject*, PyObject*) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    // Created before the Python object and held by the unique_ptr, so it is freed if the
    // allocation fails.
    auto pooling = std::make_unique<TPythonConnectionPooling>();
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* object = reinterpret_cast<TPyConnectionPoolingObject*>(self);
    object->Id = DefaultPoolId;
    pooling->SetPythonObject(self);
    // Ownership passes to the Python object here; PoolingDealloc takes it back.
    object->Pooling = pooling.release();
    return self;
  });
}

void PoolingDealloc(PyObject* self) {
  auto* object = reinterpret_cast<TPyConnectionPoolingObject*>(self);
  // Each pool object holds a reference to its pooling object, so this runs only after the last of
  // them is gone. The field is cleared before the settings are destroyed, and the memory is
  // released last.
  std::unique_ptr<TPythonConnectionPooling> pooling(object->Pooling);
  object->Pooling = nullptr;
  pooling.reset();
  Py_TYPE(self)->tp_free(self);
}

PyObject* PoolingRepr(PyObject* self) {
  return Getter([&]() -> PyObject* {
    const TPythonConnectionPool& s = SettingsOf(self);
    return PyUnicode_FromFormat(
        "<connection_pool object at %p; enabled=%s, size = %d, max_connections = %d, lifetime = "
        "%d, validate = %s>",
        self, BoolText(PoolingOf(self)->Enabled), static_cast<int>(s.MinPoolSize),
        static_cast<int>(s.MaxPoolSize), static_cast<int>(s.ConnectionLifetime),
        BoolText(s.Validate));
  });
}

// connection_pool[id]: a new pool object for any pool id of the signed 32-bit range.
PyObject* PoolingItem(PyObject* self, Py_ssize_t index) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    // Py_ssize_t is 64 bits wide on 64-bit platforms. Without the check the cast below would cut
    // 4294967296 down to 0 and address the default pool.
    if (index < std::numeric_limits<int32_t>::min() ||
        index > std::numeric_limits<int32_t>::max()) {
      PyErr_SetString(PyExc_OverflowError, "pool id out of the range of a signed 32-bit integer");
      return nullptr;
    }
    PyTypeObject* poolType = PoolTypeObject();
    if (!poolType) throw EPythonRaise("ProgrammingError", SPoolNotInitialized);
    PyObject* pool = poolType->tp_alloc(poolType, 0);
    if (!pool) return nullptr;
    auto* object = reinterpret_cast<TPyConnectionPoolObject*>(pool);
    // No settings are created yet; that happens on the first access. Indexing twice with 3 gives
    // two objects that share one entry.
    object->Id = static_cast<int>(index);
    // Keeps the settings alive even if the pool object outlives every other reference to the
    // pooling object.
    object->Pooling = Py_NewRef(self);
    return pool;
  });
}

}  // namespace

TPythonConnectionPooling* PoolingOf(PyObject* object) {
  PyTypeObject* type = PoolingTypeObject();
  // Null is tested first because the type check reads the object. Instances of Python subclasses
  // pass as well.
  if (!object || !type || !PyObject_TypeCheck(object, type)) return nullptr;
  return reinterpret_cast<TPyConnectionPoolingObject*>(object)->Pooling;
}

// Type holders ----------------------------------------------------------------------------------

static_assert(offsetof(TPyConnectionPoolObject, Id) == offsetof(TPyConnectionPoolingObject, Id),
              "both types keep the pool id in one place");

TPythonConnectionPoolType::TPythonConnectionPoolType(TPythonModuleType* moduleType)
    : TPythonSequenceType(moduleType, "connection_pool", PythonDocString(pdConnectionPool)) {
  // Read straight from the struct by offset, so Id must stay an int. It is read-only, which keeps
  // an object tied to one entry for life.
  AddMember("id", T_INT, offsetof(TPyConnectionPoolObject, Id), READONLY,
            PythonDocString(pdPoolId));
  AddGetSet("min_size", GetMinSize, SetMinSize, PythonDocString(pdPoolMinSize));
  AddGetSet("max_size", GetMaxSize, SetMaxSize, PythonDocString(pdPoolMaxSize));
  AddGetSet("lifetime", GetLifetime, SetLifetime, PythonDocString(pdPoolLifetime));
  AddGetSet("validate", GetValidate, SetValidate, PythonDocString(pdPoolValidate));
}

void TPythonConnectionPoolType::FillType(PyTypeObject& type) {
  // The base fills the record first, then the virtual call lets the holder's own class set its
  // slots over it.
  TPythonSequenceType::FillType(type);
  InitTypeRecord(type);
}

void TPythonConnectionPoolType::InitTypeRecord(PyTypeObject& type) {
  type.tp_flags |= Py_TPFLAGS_BASETYPE;
  type.tp_basicsize = sizeof(TPyConnectionPoolObject);
  // Calling the type yields a zero-filled object whose Pooling is null, the case SettingsOf
  // refuses.
  type.tp_new = PyType_GenericNew;
  type.tp_dealloc = PoolDealloc;
  type.tp_repr = PoolRepr;
  // With this slot set, iter() does not fall back to indexing from 0 upwards.
  type.tp_iter = NotIterable;
}

TPythonConnectionPoolingType::TPythonConnectionPoolingType(TPythonModuleType* moduleType)
    : TPythonConnectionPoolType(moduleType) {
  // The other attributes come from the base constructor, and their accessors work on both object
  // types.
  AddGetSet("enabled", GetEnabled, SetEnabled, PythonDocString(pdPoolEnabled));
}

void TPythonConnectionPoolingType::InitTypeRecord(PyTypeObject& type) {
  // Must run first, as the lines below replace what it sets. Size, tp_new and tp_dealloc belong
  // together: PoolDealloc would treat the C++ pointer in Pooling as a Python object.
  TPythonConnectionPoolType::InitTypeRecord(type);
  type.tp_doc = PythonDocString(pdConnectionPool).c_str();
  type.tp_basicsize = sizeof(TPyConnectionPoolingObject);
  type.tp_new = PoolingNew;
  type.tp_dealloc = PoolingDealloc;
  type.tp_repr = PoolingRepr;
  FSequence.sq_item = PoolingItem;
}

}  // namespace travo
