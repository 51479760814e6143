/*
 * Checks the seven-item column description object that the module hands to Python. Each test
 * creates an instance from the module's registered type, copies a TDescriptionValues into it with
 * Fill, then reads it back through Python's own protocols: sequence access, attributes and repr.
 * Fields left unset in the values come back as None.
 */
#include "python/Python_Description.h"

#include <gtest/gtest.h>

#include <string>

#include "python/Python_Module.h"

namespace travo {
namespace {

PyRef NewDescription() {
  return Check(PyObject_CallNoArgs(CurrentModuleType()->DescriptionType().TypeObject()));
}

// Takes the repr, not the str, so text keeps its quotes: NAME shows as 'NAME' inside the tuple.
std::string Str(PyObject* o) {
  PyRef s = Check(PyObject_Repr(o));
  return PyText(s.Get());
}

TEST(PythonDescription, SequenceOfSevenItems) {
  PyRef d = NewDescription();
  TDescriptionValues v;
  v.Name = "NAME";
  v.TypeCode = 5001;
  v.DisplaySize = 10;
  v.InternalSize = 44;
  v.NullOk = true;
  TPythonDescriptionType::Fill(d.Get(), v);
  EXPECT_EQ(PySequence_Size(d.Get()), 7);
  PyRef tuple = Check(PySequence_Tuple(d.Get()));
  EXPECT_EQ(Str(tuple.Get()), "('NAME', 5001, 10, 44, None, None, True)");
  // Python adds the length to a negative index, so -1 becomes 6, the null_ok item.
  PyRef last = Check(PySequence_GetItem(d.Get(), -1));
  EXPECT_EQ(last.Get(), Py_True);
  // Valid indexes end at 6. The null result leaves an IndexError pending, which has to be taken
  // before more Python calls are made.
  EXPECT_EQ(PySequence_GetItem(d.Get(), 7), nullptr);
  PyRef error = TakeError();
  ASSERT_TRUE(error);
  EXPECT_TRUE(PyErr_GivenExceptionMatches(error.Get(), PyExc_IndexError));
  PyRef text = Check(PyObject_Str(error.Get()));
  EXPECT_EQ(PyText(text.Get()), "index out of range");

  PyRef member = Check(PyObject_GetAttrString(d.Get(), "type_code"));
  EXPECT_EQ(PyLong_AsLong(member.Get()), 5001);
  EXPECT_EQ(PyObject_SetAttrString(d.Get(), "name", Py_None), -1);  // read-only
  PyErr_Clear();
}

TEST(PythonDescription, Representation) {
  PyRef d = NewDescription();
  TDescriptionValues v;
  v.Name = "PRICE";
  v.TypeCode = 5019;
  v.InternalSize = 34;
  v.Precision = 12;
  v.Scale = 2;
  v.NullOk = false;
  TPythonDescriptionType::Fill(d.Get(), v);
  const std::string repr = Str(d.Get());
  EXPECT_NE(repr.find("; name=\"PRICE\", type_code=5019 (Numeric), display_size=None, "
                      "internal_size=34, precision=12, scale=2, null_ok=False>"),
            std::string::npos)
      << repr;
  // Filling the same object again replaces its values. A type code with no known name is printed
  // without the parenthesised part that 5019 gets.
  v.TypeCode = 99999;
  TPythonDescriptionType::Fill(d.Get(), v);
  EXPECT_NE(Str(d.Get()).find("type_code=99999, display_size"), std::string::npos);

  // In a description that was never filled, the name prints as "" in the repr but is None as an
  // item, while the type code is 0 in both.
  PyRef empty = NewDescription();
  EXPECT_NE(Str(empty.Get()).find("name=\"\", type_code=0, display_size=None, internal_size=None"),
            std::string::npos);
  PyRef tuple = Check(PySequence_Tuple(empty.Get()));
  EXPECT_EQ(Str(tuple.Get()), "(None, 0, None, None, None, None, None)");
}

}  // namespace
}  // namespace travo
