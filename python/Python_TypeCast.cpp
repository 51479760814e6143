/*
 * Turns the arguments of addtypecast into mapping rules. AddTypeCastFromArgs checks the argument
 * count and reads the Python target into a TCastTarget, then AddTypeCastEntry takes the column
 * selector apart and each single column ends in a target.AddTypeCast call by code or by name. Bad
 * arguments raise ProgrammingError, while a rule the target refuses becomes OperationalError.
 * Rules are added one by one and nothing here takes them back, so those added before a failing
 * item stay.
 */
#include "python/Python_TypeCast.h"

#include "python/Python_DbTypes.h"
#include "python/Python_Description.h"
#include "python/Python_Module.h"
#include "python/Python_Types.h"

namespace travo {

namespace {

constexpr const char* SIncorrectArgCount = "incorrect number of arguments";
constexpr const char* SInvalidPythonType = "invalid python type";
constexpr const char* SInvalidDatabaseType = "invalid database type";
constexpr const char* SIncorrectArgType = "incorrect argument type";

// Valid stays false until a usable target was read, and AddTypeCastFromArgs tests it before adding
// a rule. Length -1 means that no length was given.
struct TCastTarget {
  bool Valid = false;
  uint16_t DataKind = 0;
  int32_t Length = -1;
};

TCastTarget ParseTypeCastPythonType(const TPythonModule& module, PyObject* target) {
  TCastTarget result;
  if (!target) return result;
  // bool is a subclass of int, so without the second test True would be taken as a string length
  // of 1.
  if (PyLong_Check(target) && !PyBool_Check(target)) {
    const long length = PyLong_AsLong(target);
    if (length == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return result;
    }
    result.DataKind = dkVarChar;
    result.Length = static_cast<int32_t>(length);
    // The test uses the long and not the narrowed copy, which could have lost its high bits. 20
    // gives dkVarChar with length 20, 0 is accepted, and -5 is invalid.
    result.Valid = length >= 0 && length <= INT32_MAX;
    return result;
  }
  if (PyType_Check(target)) {
    const TPythonType kind = GetPythonTypeOfType(reinterpret_cast<PyTypeObject*>(target));
    result.DataKind = module.PythonTypeToDataType(kind, -1);
    result.Valid = result.DataKind != 0;
  }
  return result;
}

int32_t CheckedDbType(PyObject* code) {
  const long value = PyLong_AsLong(code);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    throw EPythonRaise("ProgrammingError", SInvalidDatabaseType);
  }
  // The range is tested before the cast, because 65537 cut to 16 bits would pass as code 1.
  if (value <= 0 || value > 0xFFFF || !DBTypeInfos().FindTypeInfo(static_cast<uint16_t>(value)))
    throw EPythonRaise("ProgrammingError", SInvalidDatabaseType);
  return static_cast<int32_t>(value);
}

// The framework's refusal of a rule reaches Python as OperationalError.
template <class F>
void AddRuleGuarded(F&& add) {
  try {
    add();
  } catch (const EPythonRaise&) {
    // Errors that already carry a Python exception pass through unchanged; the handler for
    // std::exception below must stay last so it cannot rename them.
    throw;
  } catch (const EPythonError&) {
    throw;
  } catch (const std::exception& e) {
    throw EPythonRaise("OperationalError", e.what());
  }
}

void AddTypeCastItem(TPythonDbObject& target, PyObject* item, const TCastTarget& cast) {
  const TPythonType kind = GetPythonType(item);
  if (kind == ptLong) {
    const int32_t code = CheckedDbType(item);
    AddRuleGuarded([&] { target.AddTypeCast(code, cast.DataKind, cast.Length); });
  } else if (kind == ptUnicode) {
    const std::string name = PyText(item);
    AddRuleGuarded([&] { target.AddTypeCast(name, cast.DataKind, cast.Length); });
  } else if (kind == ptDescription) {
    PyRef code = Check(
        PyLong_FromLong(reinterpret_cast<TPyDescriptionObject*>(item)->TypeCode));
    const int32_t dbType = CheckedDbType(code.Get());
    AddRuleGuarded([&] { target.AddTypeCast(dbType, cast.DataKind, cast.Length); });
  } else {
    throw EPythonRaise("ProgrammingError", SIncorrectArgType);
  }
}

void AddTypeCastEntry(TPythonDbObject& target, PyObject* columns, const TCastTarget& cast) {
  const TPythonType kind = GetPythonType(columns);
  switch (kind) {
    case ptLong:
    case ptUnicode:
    case ptDescription:
      AddTypeCastItem(target, columns, cast);
      return;
    case ptTuple:
    case ptList: {
      TPythonSequence items(columns);
      // Only one level is opened: a list inside the list reaches AddTypeCastItem and is refused.
      for (int64_t i = 0; i < items.Count(); ++i) AddTypeCastItem(target, items.Item(i), cast);
      return;
    }
    case ptDbType: {
      PyObject* codes = reinterpret_cast<TPyDbTypesObject*>(columns)->Values;
      if (!codes) return;
      PyRef keys = Check(PyDict_Keys(codes));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.Get()); ++i) {
        const int32_t code = CheckedDbType(PyList_GET_ITEM(keys.Get(), i));
        AddRuleGuarded([&] { target.AddTypeCast(code, cast.DataKind, cast.Length); });
      }
      return;
    }
    default:
      throw EPythonRaise("ProgrammingError", SIncorrectArgType);
  }
}

}  // namespace

void AddTypeCastRule(TCRMapRules& rules, int32_t dbType, uint16_t dataKind, int32_t length) {
  rules.AddRule("", static_cast<uint16_t>(dbType), -1, -1, -1, -1, dataKind, length, -1, true, "");
}

void AddTypeCastRule(TCRMapRules& rules, const std::string& fieldName, uint16_t dataKind,
                     int32_t length) {
  rules.AddRule(fieldName, 0, -1, -1, -1, -1, dataKind, length, -1, true, "");
}

// With five rules and baseRuleCount 2, the new rule moves from index 4 to index 2 and the two base
// rules shift to 3 and 4. With no base rules the target is its own place, and a count not above
// baseRuleCount moves nothing.
void PlaceConnectionTypeCast(TCRMapRules& rules, int32_t baseRuleCount) {
  const int count = rules.Count();
  const int target = count - baseRuleCount - 1;
  if (count > 0 && target >= 0 && target < count) rules.Move(count - 1, target);
}

void AddTypeCastFromArgs(TPythonDbObject& target, const TPythonModule& module, PyObject* args) {
  const Py_ssize_t count = args ? PyTuple_GET_SIZE(args) : 0;
  if (count < 1 || count > 2) throw EPythonRaise("ProgrammingError", SIncorrectArgCount);
  PyObject* columns = PyTuple_GET_ITEM(args, 0);
  // For a dict this result goes unused, so its validity is tested only after the dict branch; a
  // missing second argument becomes null and therefore an invalid target.
  const TCastTarget cast =
      ParseTypeCastPythonType(module, count == 2 ? PyTuple_GET_ITEM(args, 1) : nullptr);
  if (GetPythonType(columns) == ptDict) {
    // Each key has its own target.
    PyRef items = Check(PyDict_Items(columns));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.Get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.Get(), i);
      const TCastTarget own = ParseTypeCastPythonType(module, PyTuple_GET_ITEM(pair, 1));
      if (!own.Valid) throw EPythonRaise("ProgrammingError", SInvalidPythonType);
      AddTypeCastEntry(target, PyTuple_GET_ITEM(pair, 0), own);
    }
    return;
  }
  if (!cast.Valid) throw EPythonRaise("ProgrammingError", SInvalidPythonType);
  AddTypeCastEntry(target, columns, cast);
}

}  // namespace travo
