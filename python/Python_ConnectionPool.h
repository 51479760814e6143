// The type of the module's connection_pool object. Pooling needs the framework's pool manager,
// which this version does not have yet: the object reports pooling off and the default settings
// of pool id 0, and refuses to be changed.
#pragma once

#include "python/Python_Classes.h"

namespace travo {

struct TPyConnectionPoolingObject {
  PyObject_HEAD
  int Id;  // the pool id the object's own settings belong to: the default pool id
};

class TPythonConnectionPoolingType : public TPythonObjectType {
 public:
  explicit TPythonConnectionPoolingType(TPythonModuleType* moduleType);

 protected:
  void FillType(PyTypeObject& type) override;
};

}  // namespace travo
