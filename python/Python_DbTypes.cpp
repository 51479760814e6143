/*
 * Implements a Python sequence type that wraps a dict from type code to type name. Calling the
 * type gives an object with an empty dict, and SetContents then puts in the group's name and
 * codes. Length, indexing, membership, text and comparison with an int all read that one dict.
 * FillType connects these functions to the type object.
 */
#include "python/Python_DbTypes.h"

#include <cstddef>
#include <cstring>

#include "python/Python_Module.h"
#include "python/Python_ModuleInfo.h"

namespace travo {

namespace {

TPyDbTypesObject* AsDbTypes(PyObject* self) { return reinterpret_cast<TPyDbTypesObject*>(self); }

PyObject* DbTypesNew(PyTypeObject* type, PyObject*, PyObject*) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    // The dict is made before the object, so an object never exists without one and the functions
    // below can use Values unchecked. Name stays null until SetContents, as tp_alloc zeroes the
    // memory.
    PyRef values = Check(PyDict_New());
    PyRef self = Check(type->tp_alloc(type, 0));
    AsDbTypes(self.Get())->Values = values.Release();
    return self.Release();
  });
}

void DbTypesDealloc(PyObject* self) {
  Py_CLEAR(AsDbTypes(self)->Values);
  PyMem_Free(AsDbTypes(self)->Name);
  AsDbTypes(self)->Name = nullptr;
  Py_TYPE(self)->tp_free(self);
}

Py_ssize_t DbTypesLength(PyObject* self) { return PyDict_Size(AsDbTypes(self)->Values); }

PyObject* DbTypesItem(PyObject* self, Py_ssize_t index) {
  PyObject* values = AsDbTypes(self)->Values;
  if (index >= 0 && index < PyDict_Size(values)) {
    // PyDict_Next's position is opaque and cannot be set from an index, so entries are counted
    // from the start. The result is a (code, name) tuple in the dict's insertion order.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t i = 0; PyDict_Next(values, &pos, &key, &value); ++i)
      if (i == index) return PyTuple_Pack(2, key, value);
  }
  PyErr_SetString(PyExc_IndexError, "index out of range");
  return nullptr;
}

// Membership: an int (not a bool) is looked up among the codes, a str among the names exactly.
int DbTypesContains(PyObject* self, PyObject* item) {
  return PythonEntry(ModuleErrorHandler(), -1, [&]() -> int {
    PyObject* values = AsDbTypes(self)->Values;
    // bool is a subclass of int, so without the second test True would be looked up as code 1.
    if (PyLong_Check(item) && !PyBool_Check(item)) return PyDict_Contains(values, item);
    if (PyUnicode_Check(item)) {
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(values, &pos, &key, &value)) {
        const int equal = PyObject_RichCompareBool(value, item, Py_EQ);
        // Both a match (1) and a failed comparison (-1) end the search.
        if (equal != 0) return equal;
      }
      return 0;
    }
    throw EPythonRaise("NotSupportedError", "incorrect argument type");
  });
}

// DB-API 2.0 compares a type object with a column's type code: equal when the code is in it.
PyObject* DbTypesCompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyLong_Check(other) || PyBool_Check(other))
    Py_RETURN_NOTIMPLEMENTED;
  const int found = PyDict_Contains(AsDbTypes(self)->Values, other);
  if (found < 0) return nullptr;
  // The two tests agree for a found code under == and for a missing code under !=, so those give
  // True and the other two cases give False.
  return Py_NewRef((found == 1) == (op == Py_EQ) ? Py_True : Py_False);
}

PyObject* DbTypesStr(PyObject* self) { return PyObject_Str(AsDbTypes(self)->Values); }

}  // namespace

TPythonDbTypesType::TPythonDbTypesType(TPythonModuleType* moduleType)
    : TPythonSequenceType(moduleType, moduleType->ModuleInfo().GetModuleName() + ".dbtype",
                          PythonDocString(pdDbType)) {
  AddMember("name", T_STRING, offsetof(TPyDbTypesObject, Name), READONLY, {});
  AddMember("values", T_OBJECT, offsetof(TPyDbTypesObject, Values), READONLY, {});
}

void TPythonDbTypesType::FillType(PyTypeObject& type) {
  TPythonSequenceType::FillType(type);
  type.tp_flags |= Py_TPFLAGS_BASETYPE;
  type.tp_basicsize = sizeof(TPyDbTypesObject);
  type.tp_new = DbTypesNew;
  type.tp_dealloc = DbTypesDealloc;
  type.tp_str = DbTypesStr;
  type.tp_richcompare = DbTypesCompare;
  // The groups stay usable as dict keys: they hash by identity, as every group is one object.
  type.tp_hash = PyBaseObject_Type.tp_hash;
  FSequence.sq_length = DbTypesLength;
  FSequence.sq_item = DbTypesItem;
  FSequence.sq_contains = DbTypesContains;
}

void TPythonDbTypesType::SetContents(PyObject* dbtype, const std::string& name, PyRef values) {
  TPyDbTypesObject* self = AsDbTypes(dbtype);
  // The copy is made before the object is touched, so running out of memory leaves the old
  // contents whole.
  char* copy = static_cast<char*>(PyMem_Malloc(name.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, name.c_str(), name.size() + 1);
  PyMem_Free(self->Name);
  self->Name = copy;
  // The old dict is released last, since dropping it can run other code, which must already find
  // the new one in place.
  PyObject* old = self->Values;
  self->Values = values.Release();
  Py_XDECREF(old);
}

}  // namespace travo
