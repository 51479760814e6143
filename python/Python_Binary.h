// The binary type: an immutable bytes value exported through the buffer protocol. Binary()
// makes one, parameters of this type bind as binary data.
#pragma once

#include "python/Python_Classes.h"

namespace travo {

struct TPyBinaryObject {
  PyObject_HEAD
  PyObject* Value;  // a bytes object, or nullptr when the object holds no value
  void* Reserved;   // keeps the object's size what other builds of the module lay out
};

class TPythonBinaryType : public TPythonObjectType {
 public:
  explicit TPythonBinaryType(TPythonModuleType* moduleType);

 protected:
  void FillType(PyTypeObject& type) override;

 private:
  PyBufferProcs FBuffer{};
};

// The bytes a binary object holds (an empty bytes object when none); EPythonError on failure.
PyRef BinaryBytes(PyObject* binary);

// A contiguous buffer of an object, held for the object's lifetime (PyBUF_SIMPLE): Ok() is false
// with the Python error set when the object has none (a non-contiguous memoryview).
class TBufferView {
 public:
  explicit TBufferView(PyObject* object) : FOk(PyObject_GetBuffer(object, &FView, PyBUF_SIMPLE) == 0) {}
  ~TBufferView() {
    if (FOk) PyBuffer_Release(&FView);
  }
  TBufferView(const TBufferView&) = delete;
  TBufferView& operator=(const TBufferView&) = delete;

  bool Ok() const { return FOk; }
  const char* Data() const { return static_cast<const char*>(FView.buf); }
  Py_ssize_t Size() const { return FView.len; }

 private:
  Py_buffer FView{};
  bool FOk;
};

// A bytes copy of an object's contiguous buffer; EPythonError (BufferError) when it has none.
PyRef BufferBytes(PyObject* object);

}  // namespace travo
