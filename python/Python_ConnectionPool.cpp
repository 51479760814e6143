#include "python/Python_ConnectionPool.h"

#include <cstddef>

#include "python/Python_ConnectionString.h"
#include "python/Python_ModuleInfo.h"

namespace travo {

namespace {

PyObject* PoolingNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self) reinterpret_cast<TPyConnectionPoolingObject*>(self)->Id = DefaultPoolId;
  return self;
}

PyObject* GetEnabled(PyObject*, void*) { return PyBool_FromLong(DefaultPoolingEnabled); }
PyObject* GetMinSize(PyObject*, void*) { return PyLong_FromLong(DefaultPoolMinSize); }
PyObject* GetMaxSize(PyObject*, void*) { return PyLong_FromLong(DefaultPoolMaxSize); }
PyObject* GetLifetime(PyObject*, void*) { return PyLong_FromLong(DefaultPoolLifetime); }
PyObject* GetValidate(PyObject*, void*) { return PyBool_FromLong(DefaultPoolValidate); }

const char* BoolText(bool value) { return value ? "True" : "False"; }

PyObject* PoolingRepr(PyObject* self) {
  return PyUnicode_FromFormat(
      "<connection_pool object at %p; enabled=%s, size = %d, max_connections = %d, lifetime = "
      "%d, validate = %s>",
      self, BoolText(DefaultPoolingEnabled), DefaultPoolMinSize, DefaultPoolMaxSize,
      DefaultPoolLifetime, BoolText(DefaultPoolValidate));
}

}  // namespace

TPythonConnectionPoolingType::TPythonConnectionPoolingType(TPythonModuleType* moduleType)
    : TPythonObjectType(moduleType, "connection_pool", PythonDocString(pdConnectionPool)) {
  AddMember("id", T_INT, offsetof(TPyConnectionPoolingObject, Id), READONLY,
            PythonDocString(pdPoolId));
  AddGetSet("enabled", GetEnabled, nullptr, PythonDocString(pdPoolEnabled));
  AddGetSet("min_size", GetMinSize, nullptr, PythonDocString(pdPoolMinSize));
  AddGetSet("max_size", GetMaxSize, nullptr, PythonDocString(pdPoolMaxSize));
  AddGetSet("lifetime", GetLifetime, nullptr, PythonDocString(pdPoolLifetime));
  AddGetSet("validate", GetValidate, nullptr, PythonDocString(pdPoolValidate));
}

void TPythonConnectionPoolingType::FillType(PyTypeObject& type) {
  TPythonObjectType::FillType(type);
  type.tp_basicsize = sizeof(TPyConnectionPoolingObject);
  type.tp_new = PoolingNew;
  type.tp_repr = PoolingRepr;
}

}  // namespace travo
