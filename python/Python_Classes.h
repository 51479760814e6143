// The binding's object framework over the CPython C API: an owning reference, the holders that
// build and own the module's Python types, the objects behind Python objects, the error handler
// through which every failure becomes a Python exception, and the frame that guards every entry
// point so that no C++ exception ever reaches the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"

namespace travo {

class TPythonModuleType;
class TPythonErrorType;

// ---------------------------------------------------------------------------------------------
// References and errors

// One owned reference to a Python object (or none). The interpreter may already be gone when a
// process-wide holder is destroyed at exit; the reference is then forgotten, not released.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference.
  explicit PyRef(PyObject* owned) : FObject(owned) {}
  static PyRef Borrow(PyObject* borrowed) { return PyRef(Py_XNewRef(borrowed)); }
  PyRef(PyRef&& other) noexcept : FObject(std::exchange(other.FObject, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.FObject, nullptr));
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Reset(); }

  PyObject* Get() const { return FObject; }
  explicit operator bool() const { return FObject != nullptr; }
  // Hands the reference over to the caller.
  PyObject* Release() { return std::exchange(FObject, nullptr); }
  // A new reference for the caller; this one keeps its own.
  PyObject* NewRef() const { return Py_XNewRef(FObject); }
  void Reset(PyObject* owned = nullptr) {
    PyObject* old = std::exchange(FObject, owned);
    if (old && Py_IsInitialized()) Py_DECREF(old);
  }

 private:
  PyObject* FObject = nullptr;
};

// Thrown inside the binding when a Python error is already set (a failed C-API call); the
// entry frame then returns failure and leaves that error standing.
class EPythonError : public std::exception {
 public:
  const char* what() const noexcept override { return "a Python error is set"; }
};

// Thrown to raise one of the module's exception classes by name ("ProgrammingError", ...) or
// "ImportError" with a message.
class EPythonRaise : public Exception {
 public:
  EPythonRaise(std::string className, std::string message)
      : Exception(std::move(message)), ClassName(std::move(className)) {}
  std::string ClassName;
};

// A new reference from a C-API call, or EPythonError when the call failed.
PyRef Check(PyObject* result);
// A C-API status (0 success, -1 failure) checked the same way.
void CheckStatus(int status);

// ---------------------------------------------------------------------------------------------
// Error handler

class TPythonInformativeObject;

class TPythonErrorHandler {
 public:
  explicit TPythonErrorHandler(TPythonInformativeObject* owner) : FOwner(owner) {}
  TPythonInformativeObject* Owner() const { return FOwner; }

  // Sets the exception of the class with the message (UTF-8).
  void RaiseError(std::string_view className, std::string_view message) const;
  // Sets an exception of the class made from a caught exception (with its error code).
  void RaiseException(std::string_view className, const std::exception& error) const;
  // What an entry frame does with whatever was thrown: a Python error stays, a named raise is
  // raised by its class, memory exhaustion is MemoryError, anything else OperationalError.
  void RaiseCurrentException() const noexcept;

 private:
  TPythonInformativeObject* FOwner;
};

// The handler of the current module object, for entry points that have no object of their own.
const TPythonErrorHandler& ModuleErrorHandler();

// Runs body inside an exception frame: its result, or failValue with a Python exception set.
template <class R, class F>
R PythonEntry(const TPythonErrorHandler& handler, R failValue, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    handler.RaiseCurrentException();
    return failValue;
  }
}

// ---------------------------------------------------------------------------------------------
// Objects behind Python objects

class TPythonObject {
 public:
  TPythonObject() = default;
  virtual ~TPythonObject() = default;
  TPythonObject(const TPythonObject&) = delete;
  TPythonObject& operator=(const TPythonObject&) = delete;

  // The Python object this object stands behind (not owned: the Python object owns this one).
  PyObject* PythonObject() const { return FPythonObject; }
  void SetPythonObject(PyObject* object) { FPythonObject = object; }

 private:
  PyObject* FPythonObject = nullptr;
};

class TPythonInformativeObject : public TPythonObject {
 public:
  TPythonInformativeObject() : FErrorHandler(this) {}
  const TPythonErrorHandler& ErrorHandler() const { return FErrorHandler; }

 private:
  TPythonErrorHandler FErrorHandler;
};

// The base of the connection and cursor objects: both keep type-cast rules, by database type
// code and by column name. Each supplies its own; here they refuse.
class TPythonDbObject : public TPythonInformativeObject {
 public:
  virtual void AddTypeCast(int32_t dbType, uint16_t dataKind, int32_t size);
  virtual void AddTypeCast(const std::string& fieldName, uint16_t dataKind, int32_t size);
  virtual void ClearTypeCast();
};

// ---------------------------------------------------------------------------------------------
// Type holders

// A growable method table that always ends with an all-zero entry; names and docstrings are
// kept as C strings for as long as the holder lives.
class TPythonCustomType {
 public:
  TPythonCustomType();
  virtual ~TPythonCustomType() = default;
  TPythonCustomType(const TPythonCustomType&) = delete;
  TPythonCustomType& operator=(const TPythonCustomType&) = delete;

  void AddMethod(std::string_view name, PyCFunction function, int flags, std::string_view doc);
  PyMethodDef* Methods() { return FMethods.data(); }

 protected:
  // A C copy of the text that lives as long as the holder.
  const char* Keep(std::string_view text);

 private:
  std::deque<std::string> FStrings;
  std::vector<PyMethodDef> FMethods;
};

// The holder of one Python type: the type record (readied by InitType) with its member and
// attribute tables.
class TPythonObjectType : public TPythonCustomType {
 public:
  TPythonObjectType(TPythonModuleType* moduleType, std::string_view name, std::string_view doc);
  ~TPythonObjectType() override;

  void AddMember(std::string_view name, int type, Py_ssize_t offset, int flags,
                 std::string_view doc);
  void AddGetSet(std::string_view name, getter get, setter set, std::string_view doc,
                 void* closure = nullptr);

  // Fills the type record and readies it; false (with the interpreter's error set) on failure.
  virtual bool InitType();

  bool IsReady() const { return FReady; }
  PyTypeObject* Type() const { return FType.get(); }
  PyObject* TypeObject() const { return reinterpret_cast<PyObject*>(FType.get()); }
  TPythonModuleType* ModuleType() const { return FModuleType; }

 protected:
  // Sets the type's slots; the base sets name, docstring, flags and the three tables.
  virtual void FillType(PyTypeObject& type);

 private:
  TPythonModuleType* FModuleType;
  std::unique_ptr<PyTypeObject> FType;
  std::vector<PyMemberDef> FMembers;
  std::vector<PyGetSetDef> FGetSets;
  bool FReady = false;
};

// A holder whose type has sequence operations; subclasses fill the record.
class TPythonSequenceType : public TPythonObjectType {
 public:
  using TPythonObjectType::TPythonObjectType;

 protected:
  void FillType(PyTypeObject& type) override;
  PySequenceMethods FSequence{};
};

// The text of a str (UTF-8), or EPythonError.
std::string PyText(PyObject* text);

// Keeps the pending Python error (if any) aside while cleanup code runs that may raise and clear
// errors of its own, and sets it again when it goes.
class TPendingError {
 public:
  TPendingError() {
#if PY_VERSION_HEX >= 0x030C0000
    FValue = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&FType, &FValue, &FTraceback);
#endif
  }
  ~TPendingError() {
#if PY_VERSION_HEX >= 0x030C0000
    if (FValue) PyErr_SetRaisedException(FValue);
#else
    if (FType) PyErr_Restore(FType, FValue, FTraceback);
#endif
  }
  TPendingError(const TPendingError&) = delete;
  TPendingError& operator=(const TPendingError&) = delete;

 private:
  PyObject* FType = nullptr;
  PyObject* FValue = nullptr;
  PyObject* FTraceback = nullptr;
};

// Takes the pending Python error away: its exception object (nullptr when none was set).
PyRef TakeError();
// The text of the pending Python error (str of its exception), which is cleared; empty if none.
std::string TakeErrorText();

}  // namespace travo
