// Classification of Python objects and types, and the sequence wrapper over containers.
#include "python/Python_Types.h"

#include <gtest/gtest.h>

#include <string>

#include "python/Python_Module.h"

namespace travo {
namespace {

// The namespace is built on the first call and kept for the whole process, so the imports run once
// and each Eval sees the same modules.
PyObject* Globals() {
  static PyObject* globals = [] {
    PyObject* g = PyDict_New();
    PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins());
    PyRun_String("import datetime, array, decimal, travo", Py_file_input, g, g);
    return g;
  }();
  return globals;
}

// Takes a single expression, not statements. On failure it prints the Python error, which also
// clears it, and returns an empty reference for the caller to test.
PyRef Eval(const std::string& expression) {
  PyRef result(PyRun_String(expression.c_str(), Py_eval_input, Globals(), Globals()));
  if (!result) PyErr_Print();
  return result;
}

// The order of the tests matters because Python's types overlap: True is also an int and a
// datetime is also a date, so the narrower type has to be recognised first. Likewise int is
// callable yet counts as a type, leaving ptCallable for objects such as len.
TEST(PythonTypes, ObjectsAndTypesAreClassifiedInTheirOrder) {
  struct Case {
    const char* expression;
    TPythonType kind;
  } cases[] = {
      {"None", ptNone},
      {"int", ptType},
      {"True", ptBool},
      {"5", ptLong},
      {"'s'", ptUnicode},
      {"1.5", ptFloat},
      {"(1,)", ptTuple},
      {"[1]", ptList},
      {"{'a': 1}", ptDict},
      {"b'x'", ptBytes},
      {"travo.Binary(b'x')", ptBinary},
      {"array.array('i', [1])", ptArray},
      {"datetime.datetime(2000, 1, 2)", ptDateTime},
      {"datetime.date(2000, 1, 2)", ptDate},
      {"datetime.time(1, 2)", ptTime},
      {"travo.STRING", ptDbType},
      {"iter([1])", ptIterator},
      {"len", ptCallable},
      {"decimal.Decimal('1')", ptUnknown},
      {"bytearray(b'x')", ptUnknown},
      {"memoryview(b'x')", ptUnknown},
  };
  for (const Case& one : cases) {
    PyRef object = Eval(one.expression);
    ASSERT_TRUE(object) << one.expression;
    EXPECT_EQ(GetPythonType(object.Get()), one.kind) << one.expression;
  }
  // Null is accepted and classified as unknown, not dereferenced.
  EXPECT_EQ(GetPythonType(nullptr), ptUnknown);
  // A type itself runs the same tests: int is ptLong, bool ptBool, datetime.date ptDate.
  struct TypeCase {
    const char* expression;
    TPythonType kind;
  } types[] = {{"int", ptLong},     {"bool", ptBool},         {"str", ptUnicode},
               {"float", ptFloat},  {"bytes", ptBytes},       {"travo.binary", ptBinary},
               {"datetime.date", ptDate}, {"datetime.datetime", ptDateTime},
               {"datetime.time", ptTime}, {"list", ptList}, {"decimal.Decimal", ptUnknown}};
  for (const TypeCase& one : types) {
    PyRef type = Eval(one.expression);
    // The cast below is valid only for a type object, hence the check before it.
    ASSERT_TRUE(type && PyType_Check(type.Get())) << one.expression;
    EXPECT_EQ(GetPythonTypeOfType(reinterpret_cast<PyTypeObject*>(type.Get())), one.kind)
        << one.expression;
  }
  EXPECT_STREQ(PythonTypeNames[ptDateTime], "datetime.datetime");
  EXPECT_STREQ(PythonTypeNames[ptNegInfinity], "-Infinity");
}

TEST(PythonTypes, SequenceWrapsContainersScalarsAndIterators) {
  // Dicts keep insertion order, so the item indexes follow the literal. Both str and bytes keys
  // can supply a name.
  PyRef dict = Eval("{'a': 1, b'b': 2, 3: 4}");
  TPythonSequence d(dict.Get());
  EXPECT_EQ(d.Count(), 3);
  std::string name;
  EXPECT_EQ(PyLong_AsLong(d.Item(0, &name)), 1);
  EXPECT_EQ(name, "a");
  EXPECT_EQ(PyLong_AsLong(d.Item(1, &name)), 2);
  EXPECT_EQ(name, "b");
  EXPECT_EQ(PyLong_AsLong(d.Item(2, &name)), 4);
  EXPECT_EQ(name, "");  // a key that is no text gives no name

  // The lambda drains the iterator with list and then returns the iterator itself, which has
  // nothing left to give.
  PyRef exhausted = Eval("(lambda i: (list(i), i)[1])(iter([1, 2]))");
  EXPECT_EQ(TPythonSequence(exhausted.Get()).Count(), 0);
  PyRef iterator = Eval("iter(range(3))");
  // An iterator has no length, so counting means drawing its items out. They must be kept, as
  // Item(2) is still readable afterwards.
  TPythonSequence drained(iterator.Get());
  EXPECT_EQ(drained.Count(), 3);
  EXPECT_EQ(PyLong_AsLong(drained.Item(2)), 2);
  PyRef array = Eval("array.array('d', [1.5, 2.5])");
  TPythonSequence fromArray(array.Get());
  EXPECT_EQ(fromArray.Count(), 2);
  EXPECT_EQ(PyFloat_AsDouble(fromArray.Item(1)), 2.5);
  // Python treats a str as a sequence, but here it counts as one value, not nine characters, and
  // item 0 is the original object.
  PyRef scalar = Eval("'one value'");
  TPythonSequence one(scalar.Get());
  EXPECT_EQ(one.Count(), 1);
  EXPECT_EQ(one.Item(0), scalar.Get());
  // An object of unknown kind isn't wrapped as a single value as the string is: it counts as no
  // items.
  PyRef unknown = Eval("decimal.Decimal('1')");
  EXPECT_EQ(TPythonSequence(unknown.Get()).Count(), 0);
  // Index 1 is just past the single item. The failure is a C++ exception only, with no Python
  // error left pending.
  EXPECT_THROW(one.Item(1), Exception);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(PythonTypes, SequenceBuildsTuplesAndLists) {
  // With a column count of 2 each of the two rows becomes a tuple inside the list, and cells are
  // addressed by row and column.
  TPythonSequence rows(ptList, 2, 2);
  rows.SetCell(0, 0, PyRef(PyLong_FromLong(1)));
  rows.SetCell(0, 1, PyRef(PyLong_FromLong(2)));
  rows.SetCell(1, 0, PyRef(PyLong_FromLong(3)));
  // PyLong_FromLong returns a new reference that PyRef can own directly, while Py_None isn't one
  // and so goes through Borrow.
  rows.SetCell(1, 1, PyRef::Borrow(Py_None));
  PyRef list = rows.Release();
  PyRef text = Check(PyObject_Repr(list.Get()));
  EXPECT_EQ(PyText(text.Get()), "[(1, 2), (3, None)]");

  // A column count of 0 makes a flat container, which Append fills from the front up to the size
  // given.
  TPythonSequence tuple(ptTuple, 2, 0);
  tuple.Append(PyRef(PyUnicode_FromString("a")));
  tuple.Append(PyRef(PyUnicode_FromString("b")));
  try {
    // A tuple's size is fixed when it is made, so the third item has no slot and must be refused.
    tuple.Append(PyRef(PyUnicode_FromString("c")));
    FAIL() << "a full tuple took an item";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "cannot add an item to the tuple");
  }
  // The refused item leaves the tuple intact, with both earlier items still released to the
  // caller.
  PyRef t = tuple.Release();
  text = Check(PyObject_Repr(t.Get()));
  EXPECT_EQ(PyText(text.Get()), "('a', 'b')");
  try {
    // A dict can be wrapped for reading, as above, but can't be built: the constructor itself
    // throws.
    TPythonSequence dict(ptDict, 1, 0);
    FAIL() << "a dict container was made";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "unsupported seqence type");
  }
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace travo
