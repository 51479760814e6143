/*
 * These tests drive the layer that turns C++ exceptions into Python errors, along with the
 * reference holder and the method table beside it. A failing body runs through PythonEntry, which
 * leaves a Python error pending; TakeRaised then removes that error and flattens it into plain
 * strings for comparison. The pending error is state shared by the whole thread, so each test has
 * to take what it raised before it raises again. An interpreter with travo imported must already
 * be running, since the handler and the error classes come from the current module.
 */
#include "python/Python_Classes.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "foundation/CRTypes.h"
#include "python/Python_Errors.h"
#include "python/Python_Module.h"

namespace travo {
namespace {

// The pending exception: its class name, its str and its error_code attribute ("" when it has
// none); the error is cleared.
struct Raised {
  std::string cls, message, errorCode;
  // Tells a missing attribute apart from one that holds an empty text, which errorCode alone
  // cannot do.
  bool hasErrorCode = false;
};

Raised TakeRaised() {
  Raised r;
  PyRef error = TakeError();
  // With nothing pending the result stays empty, so a caller's comparison of the class name fails
  // instead of a null object being read.
  if (!error) return r;
  // The class as Python names it: module and name, the builtins without their module.
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(error.Get()));
  PyRef module(PyObject_GetAttrString(cls, "__module__"));
  PyRef name(PyObject_GetAttrString(cls, "__name__"));
  r.cls = PyText(name.Get());
  // The prefix separates the module's classes from the host's: DataError of the module reads
  // "travo.DataError", while the builtin KeyError stays "KeyError".
  if (PyText(module.Get()) != "builtins") r.cls = PyText(module.Get()) + "." + r.cls;
  PyRef text(PyObject_Str(error.Get()));
  r.message = PyText(text.Get());
  if (PyObject_HasAttrString(error.Get(), "error_code")) {
    r.hasErrorCode = true;
    PyRef code(PyObject_GetAttrString(error.Get(), "error_code"));
    // The code has to be a str, not an int: an error_code of integer 1 would give the marker text
    // here and fail the comparison with "1".
    r.errorCode = PyUnicode_Check(code.Get()) ? PyText(code.Get()) : "<not a str>";
  }
  return r;
}

// Runs body as an entry point called from Python would run, with nullptr as the value returned on
// failure. A body that does not throw yields None, which fails the expectation and is then
// released; Py_XDECREF accepts the null of the normal case.
template <class F>
Raised RaisedBy(F&& body) {
  PyObject* result = PythonEntry(ModuleErrorHandler(), static_cast<PyObject*>(nullptr),
                                 [&]() -> PyObject* {
                                   body();
                                   return Py_NewRef(Py_None);
                                 });
  EXPECT_EQ(result, nullptr);
  Py_XDECREF(result);
  return TakeRaised();
}

// Each row pairs a thrown C++ object with the Python error expected from it. Only the ECRError
// rows carry a code, as decimal text: -19 becomes "-19". In the invalid UTF-8 row the single byte
// ff comes back as the three bytes ef bf bd, the replacement character, so a bad message still
// produces an error.
TEST(PythonClasses, EntryFrameTranslatesEveryKindOfFailure) {
  struct Case {
    std::string name;
    std::function<void()> body;
    std::string cls, message;
    bool hasErrorCode;
    std::string errorCode;
  } cases[] = {
      {"framework error with a code", [] { throw ECRError(1, "boom"); }, "travo.OperationalError",
       "boom", true, "1"},
      {"negative code", [] { throw ECRError(-19, "constraint"); }, "travo.OperationalError",
       "constraint", true, "-19"},
      {"plain framework error", [] { throw Exception("plain"); }, "travo.OperationalError",
       "plain", false, ""},
      {"standard exception", [] { throw std::out_of_range("range"); },
       "travo.OperationalError", "range", false, ""},
      {"named class", [] { throw EPythonRaise("ProgrammingError", "bad arg"); },
       "travo.ProgrammingError", "bad arg", false, ""},
      {"name in other letter case", [] { throw EPythonRaise("interfaceerror", "closed"); },
       "travo.InterfaceError", "closed", false, ""},
      {"the host's ImportError", [] { throw EPythonRaise("importERROR", "gone"); },
       "ImportError", "gone", false, ""},
      {"unknown class", [] { throw EPythonRaise("NoSuchError", "x"); }, "ImportError",
       "exception class \"NoSuchError\" does not exist", false, ""},
      {"memory", [] { throw std::bad_alloc(); }, "MemoryError", "", false, ""},
      {"not an exception class", [] { throw 42; }, "travo.OperationalError", "unknown error",
       false, ""},
      {"invalid UTF-8 in a message", [] { throw ECRError(7, "bad \xff byte"); },
       "travo.OperationalError", "bad \xef\xbf\xbd byte", true, "7"},
      {"a Python error already set",
       [] {
         // The error is set before the throw because EPythonError carries no class or text here;
         // the pending KeyError must come through unchanged. The str of a KeyError is the repr of
         // its key, hence the quotes in the expected 'k'.
         PyErr_SetString(PyExc_KeyError, "k");
         throw EPythonError();
       },
       "KeyError", "'k'", false, ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure report, since all rows fail on the same lines.
    SCOPED_TRACE(c.name);
    const Raised r = RaisedBy(c.body);
    EXPECT_EQ(r.cls, c.cls);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.hasErrorCode, c.hasErrorCode);
    EXPECT_EQ(r.errorCode, c.errorCode);
  }
}

TEST(PythonClasses, RaisedClassesAreTheModulesOwn) {
  PyRef module(PyImport_ImportModule("travo"));
  ASSERT_TRUE(module);
  RaisedBy([] { throw ECRError(3, "x"); });  // clears it
  // Calls PythonEntry directly because RaisedBy keeps only strings, and the error object itself is
  // needed below. The failure value here is 0, as for an entry point that returns int.
  PythonEntry(ModuleErrorHandler(), 0, []() -> int { throw ECRError(3, "x"); });
  PyRef error = TakeError();
  PyRef cls(PyObject_GetAttrString(module.Get(), "OperationalError"));
  // Compares the type objects rather than their names: an except clause matches by class identity,
  // so a second class with the same name would not be caught.
  EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(error.Get())), cls.Get());
}

TEST(PythonClasses, ErrorTypeFindsClassesWithoutCase) {
  const TPythonErrorType* errors = CurrentErrorType();
  ASSERT_NE(errors, nullptr);
  // Ten classes make 0 to 9 the valid indexes, so 10 and -1 below are the nearest values outside
  // the range and must give null.
  ASSERT_EQ(errors->ClassCount(), 10);
  EXPECT_EQ(errors->ClassNameAt(0), "Warning");
  EXPECT_EQ(errors->ClassNameAt(9), "NotSupportedError");
  EXPECT_EQ(errors->FindClass("dataerror"), errors->ClassAt(4));
  EXPECT_EQ(errors->FindClass("Nope"), nullptr);
  EXPECT_EQ(errors->ClassAt(10), nullptr);
  EXPECT_EQ(errors->ClassAt(-1), nullptr);
}

TEST(PythonClasses, RaiseErrorByName) {
  const TPythonErrorHandler& handler = ModuleErrorHandler();
  handler.RaiseError("DataError", "d");
  Raised r = TakeRaised();
  EXPECT_EQ(r.cls, "travo.DataError");
  EXPECT_EQ(r.message, "d");
  // The class comes from the name and the code from the exception: 5 arrives as "5" on the
  // module's IntegrityError, but is dropped for the host's ImportError.
  handler.RaiseException("IntegrityError", ECRError(5, "i"));
  r = TakeRaised();
  EXPECT_EQ(r.cls, "travo.IntegrityError");
  EXPECT_EQ(r.errorCode, "5");
  handler.RaiseException("ImportError", ECRError(5, "no code on the host's class"));
  r = TakeRaised();
  EXPECT_EQ(r.cls, "ImportError");
  EXPECT_FALSE(r.hasErrorCode);
}

TEST(PythonClasses, OwningReference) {
  // A new list has a count that nothing else changes, unlike a shared object such as None. The
  // counts below are compared with the starting value.
  PyObject* raw = PyList_New(0);
  const Py_ssize_t start = Py_REFCNT(raw);
  {
    // Takes over the reference from PyList_New without adding one; Borrow below adds its own.
    PyRef a(raw);
    {
      PyRef b = PyRef::Borrow(raw);
      EXPECT_EQ(Py_REFCNT(raw), start + 1);
      // The move passes b's reference to c, so the count stays at start + 1 and drops once, when c
      // goes out of scope.
      PyRef c = std::move(b);
      EXPECT_FALSE(b);
      EXPECT_EQ(Py_REFCNT(raw), start + 1);
    }
    EXPECT_EQ(Py_REFCNT(raw), start);
    // NewRef hands out a reference that the caller must release, separate from the one a still
    // holds.
    PyObject* extra = a.NewRef();
    EXPECT_EQ(Py_REFCNT(raw), start + 1);
    Py_DECREF(extra);
    // Release gives up the pointer without lowering the count, so Reset can take the same
    // reference back. The list is freed when a leaves this block, and raw must not be used after
    // that.
    PyObject* released = a.Release();
    EXPECT_FALSE(a);
    a.Reset(released);
    EXPECT_EQ(a.Get(), raw);
  }
  EXPECT_THROW(Check(nullptr), EPythonError);
  EXPECT_THROW(CheckStatus(-1), EPythonError);
  EXPECT_NO_THROW(CheckStatus(0));
}

// On the base object both AddTypeCast overloads, by number and by name, and ClearTypeCast must
// raise instead of silently doing nothing. The texts are compared letter for letter.
TEST(PythonClasses, TypeCastOperationsMustBeSupplied) {
  TPythonDbObject object;
  const Raised byCode = RaisedBy([&] { object.AddTypeCast(501, 1, 10); });
  EXPECT_EQ(byCode.cls, "travo.OperationalError");
  EXPECT_EQ(byCode.message, "The AddTypeCast procedure must be overriden");
  const Raised byName = RaisedBy([&] { object.AddTypeCast("NAME", 1, 10); });
  EXPECT_EQ(byName.message, "The AddTypeCast procedure must be overriden");
  const Raised clear = RaisedBy([&] { object.ClearTypeCast(); });
  EXPECT_EQ(clear.message, "The ClearTypeCast procedure must be overriden");
  // Follows the handler to its owner and back, which must lead to the same handler object.
  EXPECT_EQ(&object.ErrorHandler().Owner()->ErrorHandler(), &object.ErrorHandler());
}

PyObject* Noop(PyObject*, PyObject*) { Py_RETURN_NONE; }

// Python finds the end of a PyMethodDef array by its null ml_name, so even an empty table needs
// that entry, and it must stay last after each addition.
TEST(PythonClasses, MethodTableEndsWithAZeroEntry) {
  TPythonCustomType table;
  EXPECT_EQ(table.Methods()[0].ml_name, nullptr);
  std::string name = "first";
  table.AddMethod(name, Noop, METH_NOARGS, "doc one");
  table.AddMethod("second", Noop, METH_VARARGS, {});
  name = "changed";  // the table keeps its own copies
  PyMethodDef* m = table.Methods();
  EXPECT_STREQ(m[0].ml_name, "first");
  EXPECT_STREQ(m[0].ml_doc, "doc one");
  EXPECT_STREQ(m[1].ml_name, "second");
  // An empty doc text becomes a null pointer, so Python reports no docstring rather than an empty
  // one.
  EXPECT_EQ(m[1].ml_doc, nullptr);
  EXPECT_EQ(m[1].ml_flags, METH_VARARGS);
  EXPECT_EQ(m[2].ml_name, nullptr);
  EXPECT_EQ(m[2].ml_meth, nullptr);
}

}  // namespace
}  // namespace travo
