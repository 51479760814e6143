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

}  // namespace travo
