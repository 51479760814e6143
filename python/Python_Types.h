// The kinds of Python values the binding accepts and produces, how an object (or a type) is
// classified into one, and the sequence wrapper through which parameters, rows and type-cast
// arguments are read from Python containers and rows are built.
#pragma once

#include <cstdint>
#include <string>

#include "python/Python_Classes.h"

namespace travo {

enum TPythonType : uint8_t {
  ptUnknown = 0,
  ptNone = 1,
  ptType = 2,
  ptLong = 3,
  ptFloat = 4,
  ptUnicode = 5,
  ptBytes = 6,
  ptBinary = 7,
  ptDate = 8,
  ptTime = 9,
  ptDateTime = 10,
  ptBool = 11,
  ptTuple = 12,
  ptList = 13,
  ptDict = 14,
  ptArray = 15,
  ptDbType = 16,
  ptDescription = 17,
  ptCallable = 18,
  ptIterator = 19,
  ptSpecific = 20,
  ptNaN = 21,
  ptInfinity = 22,
  ptNegInfinity = 23
};
constexpr int PythonTypeCount = 24;

// The display names used in messages, in kind order.
extern const char* const PythonTypeNames[PythonTypeCount];

// The kind of an object: nullptr is ptUnknown, None ptNone, then the first matching subtype test
// (type, bool, int, str, float, tuple, list, dict, bytes, binary, array.array, datetime.datetime,
// datetime.date, datetime.time, dbtype, description), an iterator, else ptUnknown, or
// ptCallable for an unknown object that has "__call__".
TPythonType GetPythonType(PyObject* object);
// The same subtype tests run on a type itself (int gives ptLong); ptUnknown when none matches.
TPythonType GetPythonTypeOfType(PyTypeObject* type);

// A wrapper over one Python container: its items are read by position (a dict's also with their
// key as a name), or a new tuple or list is filled. Items handed out are borrowed from the
// container the wrapper holds.
class TPythonSequence {
 public:
  TPythonSequence() = default;
  // Wraps an object: a tuple, list or dict gives its items (a list and an array.array's
  // tolist() through a tuple of them made now, a dict through its items made now); an iterator
  // is drained into a list; an object of unknown kind has no items; any
  // other object (None and scalars included) is one item, itself.
  explicit TPythonSequence(PyObject* object);
  // A new tuple or list of rows entries, each None when columns is 0, else a tuple of columns
  // places still to be filled.
  TPythonSequence(TPythonType kind, int64_t rows, int64_t columns);
  TPythonSequence(TPythonSequence&&) = default;
  TPythonSequence& operator=(TPythonSequence&&) = default;

  TPythonType Kind() const { return FKind; }
  PyObject* Object() const { return FObject.Get(); }
  int64_t Count() const { return FCount; }
  int64_t Columns() const { return FColumns; }
  bool Empty() const { return !FObject; }

  // Item at index (borrowed); for a dict, name receives the key's text when the key is a str or
  // bytes, and is cleared otherwise.
  PyObject* Item(int64_t index, std::string* name = nullptr) const;
  // Fills the next place of a tuple or appends to a list (the reference is taken over).
  void Append(PyRef item);
  // Sets one cell of a row (or the row itself when the container has no columns).
  void SetCell(int64_t row, int64_t column, PyRef item);
  // Hands the container over.
  PyRef Release() { return std::move(FObject); }

 private:
  TPythonType FKind = ptUnknown;
  PyRef FObject;
  PyRef FDictItems;  // the (key, value) pairs of a dict, in its order
  int64_t FCount = 0;
  int64_t FColumns = 0;
  int64_t FPosition = 0;
};

}  // namespace travo
