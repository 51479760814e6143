#include "python/Python_Connection.h"

#include <cstddef>
#include <cstring>

#include "python/Python_ConnectionString.h"
#include "python/Python_Errors.h"
#include "python/Python_Module.h"
#include "python/Python_ModuleInfo.h"

namespace travo {

namespace {

constexpr const char* SProviderMissing =
    "the DBF provider is not part of this version of travo yet: connect() cannot open a "
    "connection";

TPyConnectionObject* AsConnection(PyObject* self) {
  return reinterpret_cast<TPyConnectionObject*>(self);
}

void SetConnectString(PyObject* self, const std::string& text) {
  char* copy = static_cast<char*>(PyMem_Malloc(text.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  PyMem_Free(AsConnection(self)->ConnectString);
  AsConnection(self)->ConnectString = copy;
}

std::unique_ptr<TPythonTravoConnectionStringBuilder> TextBuilder() {
  // Only the quoting rule is used; the values go nowhere.
  return TConnectionStringBuilder::Create<TPythonTravoConnectionStringBuilder>(
      [](int32_t) { return Variant::Null(); }, [](int32_t, const Variant&) {});
}

int ConnectionInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return PythonEntry(ModuleErrorHandler(), -1, [&]() {
    const Py_ssize_t positional = (args && args != Py_None) ? PyTuple_GET_SIZE(args) : 0;
    const Py_ssize_t keywords = (kwargs && kwargs != Py_None) ? PyDict_GET_SIZE(kwargs) : 0;
    if (positional == 0 && keywords == 0)
      throw EPythonRaise("ProgrammingError", "no arguments specified");
    if (positional > 1) throw EPythonRaise("ProgrammingError", "incorrect number of arguments");
    const std::string text = ConnectionTextFromArgs(args, kwargs, *TextBuilder());
    SetConnectString(self, text);
    throw EPythonRaise("NotSupportedError", SProviderMissing);
    return 0;
  });
}

void ConnectionDealloc(PyObject* self) {
  PyMem_Free(AsConnection(self)->ConnectString);
  AsConnection(self)->ConnectString = nullptr;
  Py_TYPE(self)->tp_free(self);
}

PyObject* ConnectionRepr(PyObject* self) {
  const char* text = AsConnection(self)->ConnectString;
  return PyUnicode_FromFormat("<connection object at %p; connectstring=\"%s\", connected=%s>", self,
                              text && *text ? text : "<unintialized>", "False");
}

PyObject* ExceptionClassAttribute(PyObject*, void* closure) {
  return Py_NewRef(static_cast<PyObject*>(closure));
}

}  // namespace

std::string ConnectionTextFromArgs(PyObject* args, PyObject* kwargs,
                                   const TConnectionStringBuilder& builder) {
  std::string text;
  if (args && args != Py_None && PyTuple_GET_SIZE(args) == 1) {
    const char* positional = nullptr;
    if (!PyArg_ParseTuple(args, "s", &positional)) throw EPythonError();
    text = positional;
  }
  if (kwargs && kwargs != Py_None && PyDict_GET_SIZE(kwargs) > 0) {
    if (!text.empty()) text += ';';
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool first = true;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyRef valueText = Check(PyObject_Str(value));
      if (!first) text += ';';
      first = false;
      text += PyText(key);
      text += '=';
      text += builder.QuoteValue(PyText(valueText.Get()));
    }
  }
  return text;
}

TPythonConnectionType::TPythonConnectionType(TPythonModuleType* moduleType)
    : TPythonObjectType(moduleType, "connection", PythonDocString(pdConnection)) {
  AddMember("connectstring", T_STRING, offsetof(TPyConnectionObject, ConnectString), READONLY,
            PythonDocString(pdConnectionConnectString));
}

bool TPythonConnectionType::InitType(const TPythonErrorType& errors) {
  if (IsReady()) return true;
  for (int i = 0; i < errors.ClassCount(); ++i)
    AddGetSet(errors.ClassNameAt(i), ExceptionClassAttribute, nullptr, {}, errors.ClassAt(i));
  return TPythonObjectType::InitType();
}

void TPythonConnectionType::FillType(PyTypeObject& type) {
  TPythonObjectType::FillType(type);
  type.tp_flags |= Py_TPFLAGS_BASETYPE;
  type.tp_basicsize = sizeof(TPyConnectionObject);
  type.tp_new = PyType_GenericNew;
  type.tp_init = ConnectionInit;
  type.tp_dealloc = ConnectionDealloc;
  type.tp_repr = ConnectionRepr;
}

}  // namespace travo
