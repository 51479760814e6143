/*
 * Carries failures between C++ and Python and builds the tables behind the module's Python types.
 * Failed C-API calls are turned into EPythonError by the checking helpers, and at an entry point
 * TPythonErrorHandler turns whatever was thrown back into a pending Python exception. The type
 * holders collect methods, members and attributes first; InitType then hands the tables to the
 * interpreter. Entries therefore have to be added before InitType, because growing a table can
 * move it.
 */
#include "python/Python_Classes.h"

#include <sqlite3.h>

#include "platform/Locale.h"
#include "python/Python_Errors.h"
#include "python/Python_Module.h"
#include "sqlite/LiteErrorVirtual.h"

namespace travo {

PyRef Check(PyObject* result) {
  if (!result) throw EPythonError();
  return PyRef(result);
}

void CheckStatus(int status) {
  if (status < 0) throw EPythonError();
}

// The length comes from Python, so embedded NULs are kept. Text with no UTF-8 form, such as a lone
// surrogate, throws.
std::string PyText(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) throw EPythonError();
  return std::string(data, static_cast<size_t>(size));
}

PyRef TakeError() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Before 3.12 the pending value may not be an exception instance yet; normalizing makes it one,
  // so that the traceback can be attached and callers get a real exception object.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef(value);
#endif
}

// An empty result can also mean that str() of the exception failed; that second error is cleared
// too, so none is pending on return.
std::string TakeErrorText() {
  PyRef error = TakeError();
  if (!error) return {};
  PyRef text(PyObject_Str(error.Get()));
  if (!text) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.Get(), &size);
  if (!data) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<size_t>(size));
}

// TPythonErrorHandler ---------------------------------------------------------------------------

namespace {

// Invalid UTF-8 in the message becomes replacement characters instead of a decoding error that
// would hide the real one. If the text can't be built at all, the decoder's own error stays set.
void SetMessage(PyObject* exceptionClass, std::string_view message) {
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                  "replace"));
  if (text)
    PyErr_SetObject(exceptionClass, text.Get());
}

// The class named, or nullptr with the ImportError already set that says why there is none.
PyObject* ResolveClass(std::string_view className) {
  if (SameText(className, "ImportError")) return PyExc_ImportError;
  const TPythonErrorType* errors = CurrentErrorType();
  PyObject* cls = nullptr;
  // The prefixed name is tried before the bare one. With no error type registered, both lookups
  // are skipped and the ImportError below is set.
  if (errors) {
    cls = errors->FindClass(errors->GetNamePrefix() + std::string(className));
    if (!cls) cls = errors->FindClass(className);
  }
  if (!cls)
    SetMessage(PyExc_ImportError,
               "exception class \"" + std::string(className) + "\" does not exist");
  return cls;
}

}  // namespace

void TPythonErrorHandler::RaiseError(std::string_view className, std::string_view message) const {
  if (PyObject* cls = ResolveClass(className)) SetMessage(cls, message);
}

void TPythonErrorHandler::RaiseException(std::string_view className,
                                         const std::exception& error) const {
  PyObject* cls = ResolveClass(className);
  if (!cls) return;
  if (cls != PyExc_ImportError) {
    if (const TPythonErrorType* errors = CurrentErrorType()) {
      PyRef instance = errors->CreateExceptionInstance(cls, error);
      if (instance) {
        // Raised under the instance's own type, so class and object agree. PyErr_SetObject takes
        // its own references, and the local one can go.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.Get())), instance.Get());
        return;
      }
      // A failed attempt to build the detailed instance is discarded, and the plain message is
      // raised instead.
      PyErr_Clear();
    }
  }
  SetMessage(cls, error.what());
}

// Must be called from inside a catch block: the bare throw needs a current exception, and without
// one the process terminates. The specific handlers precede std::exception, which would otherwise
// swallow them. The outer try is needed because the function is noexcept.
void TPythonErrorHandler::RaiseCurrentException() const noexcept {
  try {
    try {
      throw;
    } catch (const EPythonError&) {
      // Returning failure with no exception set would make the interpreter report a SystemError,
      // so one is supplied.
      if (!PyErr_Occurred()) RaiseError("OperationalError", "internal error: no error was set");
    } catch (const EPythonRaise& e) {
      RaiseError(e.ClassName, e.what());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const ESQLiteError& e) {
      // A broken constraint (a duplicate key, a NULL in a NOT NULL column) is an IntegrityError,
      // as sqlite3 raises it; the code's low byte is the primary result code.
      const bool constraint = (e.ErrorCode & 0xFF) == SQLITE_CONSTRAINT;
      // For example, a unique violation has extended code 2067 = 8 * 256 + 19; its low byte 19 is
      // SQLITE_CONSTRAINT, giving IntegrityError.
      RaiseException(constraint ? "IntegrityError" : "OperationalError", e);
    } catch (const std::exception& e) {
      RaiseException("OperationalError", e);
    } catch (...) {
      RaiseError("OperationalError", "unknown error");
    }
  } catch (...) {
    // Building the exception itself failed (no memory for its texts).
    PyErr_NoMemory();
  }
}

const TPythonErrorHandler& ModuleErrorHandler() {
  // Serves calls made while there is no current module; it has no owner, and raising doesn't use
  // one.
  static const TPythonErrorHandler fallback(nullptr);
  if (const TPythonModule* module = CurrentModule()) return module->ErrorHandler();
  return fallback;
}

// TPythonDbObject -------------------------------------------------------------------------------

void TPythonDbObject::AddTypeCast(int32_t, uint16_t, int32_t) {
  throw Exception("The AddTypeCast procedure must be overriden");
}

void TPythonDbObject::AddTypeCast(const std::string&, uint16_t, int32_t) {
  throw Exception("The AddTypeCast procedure must be overriden");
}

void TPythonDbObject::ClearTypeCast() {
  throw Exception("The ClearTypeCast procedure must be overriden");
}

// TPythonCustomType -----------------------------------------------------------------------------

TPythonCustomType::TPythonCustomType() { FMethods.push_back(PyMethodDef{}); }

// A deque doesn't move its elements when it grows at the end, so pointers returned earlier stay
// valid. In a vector, reallocation would move short strings along with their characters.
const char* TPythonCustomType::Keep(std::string_view text) {
  return FStrings.emplace_back(text).c_str();
}

void TPythonCustomType::AddMethod(std::string_view name, PyCFunction function, int flags,
                                  std::string_view doc) {
  PyMethodDef def{};
  def.ml_name = Keep(name);
  def.ml_meth = function;
  def.ml_flags = flags;
  def.ml_doc = doc.empty() ? nullptr : Keep(doc);
  // Inserted before the last entry, so the all-zero terminator that the interpreter stops at stays
  // last.
  FMethods.insert(FMethods.end() - 1, def);
}

// TPythonObjectType -----------------------------------------------------------------------------

TPythonObjectType::TPythonObjectType(TPythonModuleType* moduleType, std::string_view name,
                                     std::string_view doc)
    : FModuleType(moduleType), FType(std::make_unique<PyTypeObject>()) {
  // Both tables start with their terminator, which the Add methods rely on when they insert before
  // the end.
  FMembers.push_back(PyMemberDef{});
  FGetSets.push_back(PyGetSetDef{});
  // A zeroed record with one reference, as a statically declared type starts.
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(FType.get()), 1);
  FType->tp_name = Keep(name);
  FType->tp_doc = doc.empty() ? nullptr : Keep(doc);
}

TPythonObjectType::~TPythonObjectType() = default;

void TPythonObjectType::AddMember(std::string_view name, int type, Py_ssize_t offset, int flags,
                                  std::string_view doc) {
  PyMemberDef def{};
  def.name = Keep(name);
  def.type = type;
  def.offset = offset;
  def.flags = flags;
  def.doc = doc.empty() ? nullptr : Keep(doc);
  FMembers.insert(FMembers.end() - 1, def);
}

// The closure pointer is passed unchanged to both accessors; a null setter makes the attribute
// read-only.
void TPythonObjectType::AddGetSet(std::string_view name, getter get, setter set,
                                  std::string_view doc, void* closure) {
  PyGetSetDef def{};
  def.name = Keep(name);
  def.get = get;
  def.set = set;
  def.doc = doc.empty() ? nullptr : Keep(doc);
  def.closure = closure;
  FGetSets.insert(FGetSets.end() - 1, def);
}

void TPythonObjectType::FillType(PyTypeObject& type) {
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_methods = Methods();
  type.tp_members = FMembers.data();
  type.tp_getset = FGetSets.data();
}

// Safe to call again: once ready, it returns at once. After a failure the flag stays false, so the
// next call fills the record again. Slots are filled before PyType_Ready because that call
// inherits missing ones from the base type.
bool TPythonObjectType::InitType() {
  if (FReady) return true;
  FillType(*FType);
  if (PyType_Ready(FType.get()) < 0) return false;
  FReady = true;
  return true;
}

void TPythonSequenceType::FillType(PyTypeObject& type) {
  TPythonObjectType::FillType(type);
  // The record lives in the holder, which must therefore outlive the type. Operations a subclass
  // leaves null are unsupported.
  type.tp_as_sequence = &FSequence;
}

}  // namespace travo
