/*
 * Creates the DB-API exception classes and turns C++ exceptions into instances of them. InitType
 * builds the classes once, bases first, into an ordered list that owns them, and then makes this
 * object the current error type. Lookups by name or position return borrowed pointers that last as
 * long as the list does.
 */
#include "python/Python_Errors.h"

#include "foundation/CRTypes.h"
#include "platform/Locale.h"
#include "python/Python_Module.h"
#include "python/Python_ModuleInfo.h"

namespace travo {

namespace {
TPythonErrorType* GErrorType = nullptr;
}

TPythonErrorType* CurrentErrorType() { return GErrorType; }

TPythonErrorType::TPythonErrorType(TPythonModuleType* moduleType)
    : TPythonObjectType(moduleType, "error", {}) {}

TPythonErrorType::~TPythonErrorType() {
  // Only the registered object clears the pointer, so destroying another one leaves the current
  // type in place.
  if (GErrorType == this) GErrorType = nullptr;
}

std::string TPythonErrorType::GetNamePrefix() const { return {}; }

void TPythonErrorType::AddClass(std::string_view name, std::string_view baseName,
                                const std::string& doc) {
  // An empty base name means Python's own Exception. Any other base must already be in the list,
  // so the table in InitType lists parents before their children.
  PyObject* base = baseName.empty() ? PyExc_Exception : FindClass(baseName);
  TRAVO_ASSERT(base != nullptr);
  const std::string fullName = ModuleType()->ModuleInfo().GetModuleName() + "." + std::string(name);
  PyRef cls = Check(PyErr_NewExceptionWithDoc(fullName.c_str(), doc.c_str(), base, nullptr));
  FClasses.emplace_back(std::string(name), std::move(cls));
}

bool TPythonErrorType::InitType() {
  if (!FClasses.empty()) return true;  // made by an earlier attempt
  try {
    const struct {
      const char* name;
      const char* base;
      TPythonDoc doc;
    } classes[] = {
        {"Warning", "", pdWarning},
        {"Error", "", pdError},
        {"InterfaceError", "Error", pdInterfaceError},
        {"DatabaseError", "Error", pdDatabaseError},
        {"DataError", "DatabaseError", pdDataError},
        {"OperationalError", "DatabaseError", pdOperationalError},
        {"IntegrityError", "DatabaseError", pdIntegrityError},
        {"InternalError", "DatabaseError", pdInternalError},
        {"ProgrammingError", "DatabaseError", pdProgrammingError},
        {"NotSupportedError", "DatabaseError", pdNotSupportedError},
    };
    for (const auto& c : classes) AddClass(c.name, c.base, PythonDocString(c.doc));
  } catch (const EPythonError&) {
    // A half-built list is dropped; otherwise the next attempt would see it as not empty and
    // report success with classes missing.
    FClasses.clear();
    return false;
  }
  GErrorType = this;
  return true;
}

PyObject* TPythonErrorType::FindClass(std::string_view name) const {
  for (const auto& [className, cls] : FClasses)
    if (SameText(className, name)) return cls.Get();
  return nullptr;
}

// Positions follow the order of creation: 0 is Warning and 9 is NotSupportedError.
PyObject* TPythonErrorType::ClassAt(int index) const {
  if (index < 0 || index >= ClassCount()) return nullptr;
  return FClasses[static_cast<size_t>(index)].second.Get();
}

PyRef TPythonErrorType::CreateExceptionInstance(PyObject* exceptionClass,
                                                const std::exception& error) const {
  const std::string_view message = error.what();
  // A message may carry bytes of a file that are no UTF-8; they must not hide the error itself.
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                  "replace"));
  // An empty result means that a Python call failed and its error is still set for the caller.
  if (!text) return {};
  PyRef instance(PyObject_CallOneArg(exceptionClass, text.Get()));
  if (!instance) return {};
  if (const auto* crError = dynamic_cast<const ECRError*>(&error)) {
    // The code is attached as text, so 1017 becomes the str 1017. Errors that are not an ECRError
    // get no error_code attribute from here.
    PyRef code(PyUnicode_FromString(std::to_string(crError->ErrorCode).c_str()));
    if (!code || PyObject_SetAttrString(instance.Get(), "error_code", code.Get()) < 0) return {};
  }
  return instance;
}

}  // namespace travo
