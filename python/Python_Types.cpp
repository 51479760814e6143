/*
 * Sorts Python objects into TPythonType kinds and gives uniform indexed access to parameters and
 * results. ClassifyType works on the type alone, and GetPythonType adds the tests that need the
 * object. TPythonSequence has two uses: built from an object, it presents a container, iterator or
 * single value as numbered items read with Item; built from a kind and a size, it creates a new
 * tuple or list that SetCell or Append fills. The code calls the Python C API throughout, so the
 * caller must hold the interpreter lock.
 */
#include "python/Python_Types.h"

#include "platform/Format.h"
#include "python/Python_Binary.h"  // keep: completes the module's BinaryType()
#include "python/Python_DateTime.h"
#include "python/Python_DbTypes.h"  // keep: completes the module's DbTypesType()
#include "python/Python_Description.h"  // keep: completes the module's DescriptionType()
#include "python/Python_Module.h"

namespace travo {

// Indexed by TPythonType, so each name must stand at the position of its enumerator; error texts
// take their type words from here.
const char* const PythonTypeNames[PythonTypeCount] = {
    "Unknown", "None",  "type",          "int",     "float",    "Unicode",
    "bytes",   "binary", "datetime.date", "datetime.time", "datetime.datetime", "bool",
    "tuple",   "list",  "dict",          "array.array", "dbtype", "description",
    "callable", "iterator", "specific",  "NaN",     "Infinity", "-Infinity"};

namespace {

constexpr const char* SCannotAddItem = "cannot add an item to the %s";
constexpr const char* SUnsupportedSequence = "unsupported seqence type";

bool IsSubtypeOf(PyTypeObject* type, PyObject* base) {
  return base && PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(base));
}

bool IsSubtypeOf(PyTypeObject* type, PyTypeObject* base) {
  return base && PyType_IsSubtype(type, base);
}

// The subtype tests shared by objects and types; ptUnknown when none matches.
TPythonType ClassifyType(PyTypeObject* type) {
  // The exact built-in types first: each gives what its chain of subtype tests would.
  if (type == &PyLong_Type) return ptLong;
  if (type == &PyUnicode_Type) return ptUnicode;
  if (type == &PyFloat_Type) return ptFloat;
  if (type == &PyBool_Type) return ptBool;
  if (type == &PyTuple_Type) return ptTuple;
  if (type == &PyList_Type) return ptList;
  if (type == &PyBytes_Type) return ptBytes;
  if (type == &PyDict_Type) return ptDict;
  if (const TPythonDateTime_CAPI* dt = DateTimeCAPI()) {
    // The datetime module's own types, each what the subtype tests below give it.
    PyObject* object = reinterpret_cast<PyObject*>(type);
    if (object == dt->Date.Get()) return ptDate;
    if (object == dt->DateTime.Get()) return ptDateTime;
    if (object == dt->Time.Get()) return ptTime;
  }
  if (PyType_IsSubtype(type, &PyType_Type)) return ptType;
  if (PyType_IsSubtype(type, &PyBool_Type)) return ptBool;
  if (PyType_IsSubtype(type, &PyLong_Type)) return ptLong;
  if (PyType_IsSubtype(type, &PyUnicode_Type)) return ptUnicode;
  if (PyType_IsSubtype(type, &PyFloat_Type)) return ptFloat;
  if (PyType_IsSubtype(type, &PyTuple_Type)) return ptTuple;
  if (PyType_IsSubtype(type, &PyList_Type)) return ptList;
  if (PyType_IsSubtype(type, &PyDict_Type)) return ptDict;
  if (PyType_IsSubtype(type, &PyBytes_Type)) return ptBytes;
  TPythonModuleType* moduleType = CurrentModuleType();
  if (moduleType && IsSubtypeOf(type, moduleType->BinaryType().Type())) return ptBinary;
  if (const TPythonArray_CAPI* array = ArrayCAPI())
    if (IsSubtypeOf(type, array->Array.Get())) return ptArray;
  if (const TPythonDateTime_CAPI* dt = DateTimeCAPI()) {
    // datetime.datetime derives from datetime.date, so it is tested first; in the other order its
    // subclasses would be taken for plain dates.
    if (IsSubtypeOf(type, dt->DateTime.Get())) return ptDateTime;
    if (IsSubtypeOf(type, dt->Date.Get())) return ptDate;
    if (IsSubtypeOf(type, dt->Time.Get())) return ptTime;
  }
  if (moduleType) {
    if (IsSubtypeOf(type, moduleType->DbTypesType().Type())) return ptDbType;
    if (IsSubtypeOf(type, moduleType->DescriptionType().Type())) return ptDescription;
  }
  // CPython puts _PyObject_NextNotImplemented into the slot of some types that are not iterators,
  // so a filled slot alone proves nothing. As the last test, it leaves a list subclass with its
  // own __next__ a list.
  if (type->tp_iternext && type->tp_iternext != &_PyObject_NextNotImplemented) return ptIterator;
  return ptUnknown;
}

}  // namespace

TPythonType GetPythonType(PyObject* object) {
  if (!object) return ptUnknown;
  if (object == Py_None) return ptNone;
  TPythonType kind = ClassifyType(Py_TYPE(object));
  // Only kinds still unknown are tested for __call__, so a class stays ptType and a callable
  // iterator stays ptIterator.
  if (kind == ptUnknown) {
    const int callable = PyObject_HasAttrString(object, "__call__");
    if (callable > 0) kind = ptCallable;
  }
  return kind;
}

// Without an instance there is no __call__ test, so the type of a function gives ptUnknown where a
// function object gives ptCallable.
TPythonType GetPythonTypeOfType(PyTypeObject* type) {
  return type ? ClassifyType(type) : ptUnknown;
}

// TPythonSequence -------------------------------------------------------------------------------

TPythonSequence::TPythonSequence(PyObject* object) {
  FKind = GetPythonType(object);
  switch (FKind) {
    case ptTuple:
      FObject = PyRef::Borrow(object);
      FCount = PyTuple_GET_SIZE(object);
      break;
    case ptList:
      // A copy: code that runs while the items are read (a value's own methods) may change
      // the list.
      FObject = Check(PyList_AsTuple(object));
      FCount = PyTuple_GET_SIZE(FObject.Get());
      break;
    case ptDict:
      FObject = PyRef::Borrow(object);
      // The list of pairs fixes the order and count even if the dict changes later, and its
      // presence tells Item to return values with key names.
      FDictItems = Check(PyDict_Items(object));
      FCount = PyList_GET_SIZE(FDictItems.Get());
      break;
    case ptArray: {
      PyRef list = Check(PyObject_CallMethod(object, "tolist", nullptr));
      if (!PyList_Check(list.Get()))
        throw Exception(Format(SCannotAddItem, {PythonTypeNames[ptList]}));
      // tolist may be a subclass's own, and its list in reach of other code.
      FObject = Check(PyList_AsTuple(list.Get()));
      FCount = PyTuple_GET_SIZE(FObject.Get());
      break;
    }
    case ptIterator: {
      PyRef list = Check(PyList_New(0));
      for (;;) {
        PyRef item(PyIter_Next(object));
        // PyIter_Next returns null both at the end and on an error; only PyErr_Occurred tells them
        // apart. The iterator is used up by this loop, and an endless one would never leave it.
        if (!item) {
          if (PyErr_Occurred()) throw EPythonError();
          break;
        }
        if (PyList_Append(list.Get(), item.Get()) < 0) {
          PyErr_Clear();
          throw Exception(Format(SCannotAddItem, {PythonTypeNames[ptList]}));
        }
      }
      // The count is read before the move, which empties list.
      FCount = PyList_GET_SIZE(list.Get());
      FObject = std::move(list);
      break;
    }
    case ptUnknown:
    case ptCallable:
      if (PyByteArray_Check(object)) {
        // One value, as bytes is.
        FObject = PyRef::Borrow(object);
        FCount = 1;
      } else if (PySequence_Check(object)) {
        // Any other sequence (a numpy array, a memoryview, a range, a collections.abc.Sequence)
        // gives its items, as in sqlite3; a copy, read once.
        FObject = Check(PySequence_Tuple(object));
        FKind = ptTuple;
        FCount = PyTuple_GET_SIZE(FObject.Get());
      } else {
        FObject = PyRef::Borrow(object);
        FCount = FKind == ptUnknown ? 0 : 1;
      }
      break;
    default:
      FObject = PyRef::Borrow(object);
      FCount = 1;
      break;
  }
}

TPythonSequence::TPythonSequence(TPythonType kind, int64_t rows, int64_t columns) {
  if (kind != ptTuple && kind != ptList) throw Exception(SUnsupportedSequence);
  // Three rows of two columns give three 2-tuples whose cells are null until SetCell fills them.
  // Zero columns give a flat sequence of None, and zero rows are raised to one.
  if (rows < 1) rows = 1;
  if (columns < 0) columns = 0;
  FKind = kind;
  FCount = rows;
  FColumns = columns;
  FObject = Check(kind == ptTuple ? PyTuple_New(rows) : PyList_New(rows));
  for (int64_t i = 0; i < rows; ++i) {
    PyObject* entry = columns == 0 ? Py_NewRef(Py_None) : PyTuple_New(columns);
    if (!entry) throw EPythonError();
    if (kind == ptTuple)
      PyTuple_SET_ITEM(FObject.Get(), i, entry);
    else
      PyList_SET_ITEM(FObject.Get(), i, entry);
  }
}

// Returns a borrowed reference, so a caller that keeps the item beyond the life of this sequence
// must take its own.
PyObject* TPythonSequence::Item(int64_t index, std::string* name) const {
  if (name) name->clear();
  PyObject* object = FObject.Get();
  // None is answered before the index is checked, so any index gives None.
  if (!object || object == Py_None) return Py_None;
  if (index < 0 || index >= FCount) RaiseListIndexError(index);
  if (FDictItems) {
    PyObject* pair = PyList_GET_ITEM(FDictItems.Get(), index);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    // A str or bytes key names the value; other key types leave the name empty.
    if (name) {
      if (PyUnicode_Check(key))
        *name = PyText(key);
      else if (PyBytes_Check(key))
        name->assign(PyBytes_AS_STRING(key), static_cast<size_t>(PyBytes_GET_SIZE(key)));
    }
    return PyTuple_GET_ITEM(pair, 1);
  }
  if (PyTuple_Check(object)) return PyTuple_GET_ITEM(object, index);
  if (PyList_Check(object)) return PyList_GET_ITEM(object, index);
  return object;
}

void TPythonSequence::Append(PyRef item) {
  PyObject* object = FObject.Get();
  if (object && PyTuple_Check(object) && FPosition < PyTuple_GET_SIZE(object)) {
    // The old item is released only after the slot holds the new one, because its release can run
    // Python code that looks at the tuple. The macro takes over item's reference, hence Release.
    PyObject* old = PyTuple_GET_ITEM(object, FPosition);
    PyTuple_SET_ITEM(object, FPosition, item.Release());
    Py_XDECREF(old);
    ++FPosition;
    return;
  }
  if (object && PyList_Check(object) && PyList_Append(object, item.Get()) == 0) {
    ++FPosition;
    return;
  }
  // Reached with a full tuple, a failed list append or another kind of object; the Python error is
  // cleared so only the C++ exception goes on.
  PyErr_Clear();
  throw Exception(Format(SCannotAddItem, {PythonTypeNames[FKind]}));
}

void TPythonSequence::SetCell(int64_t row, int64_t column, PyRef item) {
  PyObject* object = FObject.Get();
  if (!object || row < 0 || row >= FCount) RaiseListIndexError(row);
  if (FColumns == 0) {
    if (PyTuple_Check(object)) {
      PyObject* old = PyTuple_GET_ITEM(object, row);
      PyTuple_SET_ITEM(object, row, item.Release());
      Py_XDECREF(old);
    } else {
      // PyList_SetItem takes the reference even when it fails and releases the old item itself.
      CheckStatus(PyList_SetItem(object, row, item.Release()));
    }
    return;
  }
  if (column < 0 || column >= FColumns) RaiseListIndexError(column);
  // Rows are tuples whether the outer object is a tuple or a list, as the constructor makes them,
  // so the cell is written with the tuple macros.
  PyObject* rowObject =
      PyTuple_Check(object) ? PyTuple_GET_ITEM(object, row) : PyList_GET_ITEM(object, row);
  PyObject* old = PyTuple_GET_ITEM(rowObject, column);
  PyTuple_SET_ITEM(rowObject, column, item.Release());
  Py_XDECREF(old);
}

}  // namespace travo
