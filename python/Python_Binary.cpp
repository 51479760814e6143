/*
 * Implements a Python type whose instances each wrap one bytes object, which can be read,
 * replaced, compared, printed and exported as a buffer. The constructor and the value setter turn
 * their argument into bytes through ValueBytes; comparison and buffer export read them back
 * through BinaryBytes, which covers an instance left without a value. Functions that can throw run
 * inside PythonEntry, so a failure reaches Python as an exception. The type's constructor
 * registers the attribute, and FillType connects the functions to the type's slots when the type
 * is readied.
 */
#include "python/Python_Binary.h"

#include <cstring>

#include "python/Python_Module.h"
#include "python/Python_ModuleInfo.h"

namespace travo {

namespace {

constexpr const char* SIncorrectArgumentType = "incorrect argument type";

TPyBinaryObject* AsBinary(PyObject* self) { return reinterpret_cast<TPyBinaryObject*>(self); }

PyRef EmptyBytes() { return Check(PyBytes_FromStringAndSize(nullptr, 0)); }

// The bytes of a str: its UTF-8 text up to the first NUL character.
PyRef StrBytes(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) throw EPythonError();
  // The search is bounded by the real length: "ab\0cd" has size 5, the NUL is at offset 2, so the
  // result is b"ab".
  const void* nul = std::memchr(data, 0, static_cast<size_t>(size));
  if (nul) size = static_cast<const char*>(nul) - data;
  return Check(PyBytes_FromStringAndSize(data, size));
}

// The value a binary object stores for an argument: a str's text, a copy of any contiguous
// buffer, or BufferError for anything else.
PyRef ValueBytes(PyObject* value) {
  if (PyUnicode_Check(value)) return StrBytes(value);
  if (!PyObject_CheckBuffer(value)) {
    PyErr_SetString(PyExc_BufferError, SIncorrectArgumentType);
    throw EPythonError();
  }
  return BufferBytes(value);
}

PyObject* BinaryNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    // Counting first makes Binary() and Binary(1, value=2) a ProgrammingError; a single argument
    // under a wrong keyword passes here and gets the parser's TypeError instead.
    const Py_ssize_t count =
        (args ? PyTuple_GET_SIZE(args) : 0) + (kwargs ? PyDict_GET_SIZE(kwargs) : 0);
    if (count != 1) throw EPythonRaise("ProgrammingError", "incorrect number of arguments");
    static const char* keywords[] = {"value", nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(keywords), &value))
      throw EPythonError();
    // Converted before the object is allocated, so a refused argument leaves no half-built
    // instance to release.
    PyRef bytes = ValueBytes(value);
    PyRef self = Check(type->tp_alloc(type, 0));
    AsBinary(self.Get())->Value = bytes.Release();
    return self.Release();
  });
}

void BinaryDealloc(PyObject* self) {
  Py_CLEAR(AsBinary(self)->Value);
  Py_TYPE(self)->tp_free(self);
}

// An instance without a value reads as None here, although repr and str show it as b''.
PyObject* BinaryGetValue(PyObject* self, void*) {
  PyObject* value = AsBinary(self)->Value;
  return Py_NewRef(value ? value : Py_None);
}

int BinarySetValue(PyObject* self, PyObject* value, void*) {
  return PythonEntry(ModuleErrorHandler(), -1, [&]() {
    if (!value) {
      PyErr_SetString(PyExc_TypeError, "cannot delete the value attribute");
      throw EPythonError();
    }
    // The old value goes first: a refused new value leaves the object without one.
    Py_CLEAR(AsBinary(self)->Value);
    AsBinary(self)->Value = ValueBytes(value).Release();
    return 0;
  });
}

PyObject* BinaryRepr(PyObject* self) {
  PyObject* value = AsBinary(self)->Value;
  if (!value)
    return PyUnicode_FromFormat("<%s object at %p; value=b''>", Py_TYPE(self)->tp_name, self);
  return PyUnicode_FromFormat("<%s object at %p; value=%S>", Py_TYPE(self)->tp_name, self, value);
}

PyObject* BinaryStr(PyObject* self) {
  PyObject* value = AsBinary(self)->Value;
  if (!value) return PyUnicode_FromString("b''");
  return PyObject_Str(value);
}

// A str operand is cut at its first NUL before comparing, so an instance holding b"ab" equals
// "ab\0cd". Orderings and other operand types return NotImplemented, which lets Python try the
// other operand.
PyObject* BinaryCompare(PyObject* self, PyObject* other, int op) {
  return PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    PyRef otherBytes;
    if (PyUnicode_Check(other))
      otherBytes = StrBytes(other);
    else if (PyBytes_Check(other))
      otherBytes = PyRef::Borrow(other);
    else if (PyObject_TypeCheck(other, BinaryTypeObject()))
      otherBytes = BinaryBytes(other);
    else
      Py_RETURN_NOTIMPLEMENTED;
    PyRef mine = BinaryBytes(self);
    const Py_ssize_t size = PyBytes_GET_SIZE(mine.Get());
    // Sizes are compared first so that memcmp never reads past the shorter value.
    const bool equal =
        size == PyBytes_GET_SIZE(otherBytes.Get()) &&
        std::memcmp(PyBytes_AS_STRING(mine.Get()), PyBytes_AS_STRING(otherBytes.Get()),
                    static_cast<size_t>(size)) == 0;
    return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
  });
}

// The exporter is the held bytes object, so a view stays valid whatever happens to this object.
int BinaryGetBuffer(PyObject* self, Py_buffer* view, int flags) {
  if (!view) {
    PyErr_SetString(PyExc_BufferError, "a buffer request needs a view");
    return -1;
  }
  return PythonEntry(ModuleErrorHandler(), -1, [&]() {
    PyRef bytes = BinaryBytes(self);
    // The view takes its own reference to the bytes object, so dropping the local one on return is
    // harmless. A request for a writable buffer fails because bytes are read-only.
    return PyObject_GetBuffer(bytes.Get(), view, flags);
  });
}

}  // namespace

// The caller gets its own reference, so the bytes survive a later change of the value. The cast is
// unchecked: callers must have established the type, as BinaryCompare does.
PyRef BinaryBytes(PyObject* binary) {
  PyObject* value = reinterpret_cast<TPyBinaryObject*>(binary)->Value;
  return value ? PyRef::Borrow(value) : EmptyBytes();
}

PyRef BufferBytes(PyObject* object) {
  const TBufferView view(object);
  if (!view.Ok()) throw EPythonError();
  return Check(PyBytes_FromStringAndSize(view.Data(), view.Size()));
}

TPythonBinaryType::TPythonBinaryType(TPythonModuleType* moduleType)
    : TPythonObjectType(moduleType, moduleType->ModuleInfo().GetModuleName() + ".binary",
                        PythonDocString(pdBinaryType)) {
  AddGetSet("value", BinaryGetValue, BinarySetValue, PythonDocString(pdBinaryValue));
}

void TPythonBinaryType::FillType(PyTypeObject& type) {
  // The base assigns tp_flags outright, so it must run before the subclassing flag is added.
  TPythonObjectType::FillType(type);
  type.tp_flags |= Py_TPFLAGS_BASETYPE;
  type.tp_basicsize = sizeof(TPyBinaryObject);
  type.tp_new = BinaryNew;
  type.tp_dealloc = BinaryDealloc;
  type.tp_repr = BinaryRepr;
  type.tp_str = BinaryStr;
  // With a comparison slot and no tp_hash, Python makes the instances unhashable.
  type.tp_richcompare = BinaryCompare;
  FBuffer.bf_getbuffer = BinaryGetBuffer;
  type.tp_as_buffer = &FBuffer;
}

}  // namespace travo
