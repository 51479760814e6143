// The connection type. connect() calls it: the constructor checks its arguments and joins them
// into one connection text. Opening needs the DBF provider's connection, which this version does
// not have yet, so the constructor then refuses with NotSupportedError.
#pragma once

#include <string>

#include "python/Python_Classes.h"

namespace travo {

class TPythonConnection;
class TConnectionStringBuilder;

struct TPyConnectionObject {
  PyObject_HEAD
  char* ConnectString;            // the connection text of the constructor (PyMem allocated)
  TPythonConnection* Connection;  // the state behind an open connection; none while closed
};

class TPythonErrorType;

class TPythonConnectionType : public TPythonObjectType {
 public:
  explicit TPythonConnectionType(TPythonModuleType* moduleType);

  // Offers the exception classes of the error holder as attributes, then readies the type.
  bool InitType(const TPythonErrorType& errors);

 protected:
  void FillType(PyTypeObject& type) override;
};

// The connection text of connect's arguments: the positional text, then each keyword argument as
// key=str(value), joined by ";". A value that would not read back as itself is quoted.
std::string ConnectionTextFromArgs(PyObject* args, PyObject* kwargs,
                                   const TConnectionStringBuilder& builder);

}  // namespace travo
