/*
 * Checks two parts of the Python connection type: how connect's arguments become one connection
 * text, and what a connection object shows before and after a failed constructor. The first part
 * evaluates small Python expressions and passes the results to ConnectionTextFromArgs. The second
 * calls the type's slots directly. Both need a running interpreter in which the travo module can
 * be imported.
 */
#include "python/Python_Connection.h"

#include <gtest/gtest.h>

#include <string>

#include "python/Python_ConnectionString.h"
#include "python/Python_Module.h"

namespace travo {
namespace {

// The callbacks answer null and discard what they are given, so this builder serves only for its
// knowledge of keys and quoting.
std::unique_ptr<TPythonTravoConnectionStringBuilder> Builder() {
  return TConnectionStringBuilder::Create<TPythonTravoConnectionStringBuilder>(
      [](int32_t) { return Variant::Null(); }, [](int32_t, const Variant&) {});
}

// The connection text of connect(*args, **kwargs), written as Python source.
std::string TextOf(const char* args, const char* kwargs) {
  // Py_eval_input accepts a single expression, so args must be the source of a tuple and kwargs
  // that of a dict. Backslashes are unescaped twice, by C++ and by Python: four in a case below
  // end up as one.
  PyRef globals = Check(PyDict_New());
  PyRef a = Check(PyRun_String(args, Py_eval_input, globals.Get(), globals.Get()));
  PyRef k = Check(PyRun_String(kwargs, Py_eval_input, globals.Get(), globals.Get()));
  return ConnectionTextFromArgs(a.Get(), k.Get(), *Builder());
}

TEST(PythonConnection, ConnectionTextFromArguments) {
  struct Case {
    const char *args, *kwargs, *expected;
  } cases[] = {
      {"('Database=C:\\\\t',)", "{'Autocommit': False}", "Database=C:\\t;Autocommit=False"},
      {"()", "{'Database': 'C:\\\\t'}", "Database=C:\\t"},
      {"()", "{'Database': '/d', 'IgnoreDataErrors': True, 'PoolId': 3}",
       "Database=/d;IgnoreDataErrors=True;PoolId=3"},
      {"('Database=/a',)", "{}", "Database=/a"},
      {"('',)", "{'Database': '/a'}", "Database=/a"},
      // A value that would not read back as itself is quoted.
      {"()", "{'Database': '/srv/a;b'}", "Database=\"/srv/a;b\""},
      {"()", "{'Database': 'say \"hi\"'}", "Database=\"say \"\"hi\"\"\""},
      {"()", "{'Database': ' /x '}", "Database=\" /x \""},
      {"()", "{'Database': '/caf\\u00e9'}", "Database=/caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(TextOf(c.args, c.kwargs), c.expected);
  }
  EXPECT_THROW(TextOf("(5,)", "{}"), EPythonError);
  // Clears any Python error still set, so that it cannot disturb later calls into the interpreter.
  PyErr_Clear();
}

TEST(PythonConnection, ObjectStateAfterAFailedConstructor) {
  PyTypeObject* type = CurrentModuleType()->ConnectionType().Type();
  PyRef args = Check(Py_BuildValue("(s)", "Database=/nowhere"));
  // Calling tp_new without tp_init gives an object no constructor has filled, a state that a
  // normal call from Python passes straight through.
  PyRef self = Check(type->tp_new(type, args.Get(), nullptr));
  PyRef repr = Check(PyObject_Repr(self.Get()));
  EXPECT_NE(PyText(repr.Get()).find("; connectstring=\"<unintialized>\", connected=False>"),
            std::string::npos);

  EXPECT_EQ(type->tp_init(self.Get(), args.Get(), nullptr), -1);
  // The pending error must be taken before the next Python calls, which should not run with an
  // exception set.
  PyRef error = TakeError();
  ASSERT_TRUE(error);
  PyRef travo = Check(PyImport_ImportModule("travo"));
  // A folder that does not exist fails the connect as an operational error.
  PyRef operational = Check(PyObject_GetAttrString(travo.Get(), "OperationalError"));
  EXPECT_TRUE(PyObject_IsInstance(error.Get(), operational.Get()));

  repr = Check(PyObject_Repr(self.Get()));
  // The text is kept although the connect failed.
  EXPECT_NE(PyText(repr.Get()).find("; connectstring=\"Database=/nowhere\", connected=False>"),
            std::string::npos);
  PyRef member = Check(PyObject_GetAttrString(self.Get(), "connectstring"));
  EXPECT_EQ(PyText(member.Get()), "Database=/nowhere");

  // Every connection offers the module's exception classes.
  for (const char* name : {"Warning", "Error", "OperationalError", "NotSupportedError"}) {
    PyRef own = Check(PyObject_GetAttrString(self.Get(), name));
    PyRef module = Check(PyObject_GetAttrString(travo.Get(), name));
    // Comparing pointers demands the very same class, so a handler written with either name
    // catches the same errors.
    EXPECT_EQ(own.Get(), module.Get()) << name;
  }
}

}  // namespace
}  // namespace travo
