// The DB-API exception classes: created once when the module type is readied, added to every
// module object, and found by name by the error handlers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/Python_Classes.h"

namespace travo {

class TPythonErrorType : public TPythonObjectType {
 public:
  explicit TPythonErrorType(TPythonModuleType* moduleType);
  ~TPythonErrorType() override;

  // Creates the ten classes (travo.Warning ... travo.NotSupportedError) in their order.
  bool InitType() override;
  // The text put before a bare name in lookups (empty here).
  virtual std::string GetNamePrefix() const;
  // An instance of the class made from a caught exception, with error_code for an ECRError;
  // an empty reference (with the interpreter's error set) when the call failed.
  virtual PyRef CreateExceptionInstance(PyObject* exceptionClass,
                                        const std::exception& error) const;

  // The class registered under the name (ASCII letters compared without case), or nullptr.
  PyObject* FindClass(std::string_view name) const;
  int ClassCount() const { return static_cast<int>(FClasses.size()); }
  PyObject* ClassAt(int index) const;
  const std::string& ClassNameAt(int index) const {
    return FClasses.at(static_cast<size_t>(index)).first;
  }

 private:
  void AddClass(std::string_view name, std::string_view baseName, const std::string& doc);

  std::vector<std::pair<std::string, PyRef>> FClasses;
};

// The error holder of the module type, once its classes exist; nullptr before.
TPythonErrorType* CurrentErrorType();

}  // namespace travo
