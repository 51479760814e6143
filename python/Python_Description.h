// The description type: one column of cursor.description, a read-only sequence of seven items
// (name, type_code, display_size, internal_size, precision, scale, null_ok) that slices, compares
// and hashes as the tuple of its items, as sqlite3's description items (tuples) do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "python/Python_Classes.h"

namespace travo {

struct TPyDescriptionObject {
  PyObject_HEAD
  char* Name;  // PyMem allocated; nullptr until filled
  int TypeCode;
  PyObject* DisplaySize;  // int or None (nullptr reads as None)
  PyObject* InternalSize;
  PyObject* Precision;
  PyObject* Scale;
  PyObject* NullOk;  // bool
};

// What a cursor knows of one result column; items without a value read as None.
struct TDescriptionValues {
  std::string Name;
  int32_t TypeCode = 0;
  std::optional<int64_t> DisplaySize, InternalSize, Precision, Scale;
  bool NullOk = true;
};

class TPythonDescriptionType : public TPythonSequenceType {
 public:
  explicit TPythonDescriptionType(TPythonModuleType* moduleType);

  // Fills a description object made by calling the type with no arguments.
  static void Fill(PyObject* description, const TDescriptionValues& values);

 protected:
  void FillType(PyTypeObject& type) override;

 private:
  PyMappingMethods FMapping{};
};

}  // namespace travo
