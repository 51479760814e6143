// The dbtype type: STRING, BINARY, NUMBER, DATETIME and ROWID each name a group of database
// type codes, held as a dict from code to the type's catalogue name.
#pragma once

#include "python/Python_Classes.h"

namespace travo {

struct TPyDbTypesObject {
  PyObject_HEAD
  char* Name;        // the group's name (PyMem allocated)
  PyObject* Values;  // dict: database type code (int) -> type name (str)
};

class TPythonDbTypesType : public TPythonSequenceType {
 public:
  explicit TPythonDbTypesType(TPythonModuleType* moduleType);

  // Fills a dbtype object made by calling the type: its group name and codes.
  static void SetContents(PyObject* dbtype, const std::string& name, PyRef values);

 protected:
  void FillType(PyTypeObject& type) override;
};

}  // namespace travo
