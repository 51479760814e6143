/*
 * Loads the types of the datetime and array modules into holder objects, and finds the holders
 * through the current module object. The constructors throw if an import or a lookup fails, so a
 * finished holder has all its members set.
 */
#include "python/Python_DateTime.h"

#include "python/Python_Module.h"

namespace travo {

TPythonDateTime_CAPI::TPythonDateTime_CAPI() {
  PyRef module = Check(PyImport_ImportModule("datetime"));
  Date = Check(PyObject_GetAttrString(module.Get(), "date"));
  DateTime = Check(PyObject_GetAttrString(module.Get(), "datetime"));
  Time = Check(PyObject_GetAttrString(module.Get(), "time"));
  TimeDelta = Check(PyObject_GetAttrString(module.Get(), "timedelta"));
  TzInfo = Check(PyObject_GetAttrString(module.Get(), "tzinfo"));
  TimeZone = Check(PyObject_GetAttrString(module.Get(), "timezone"));
  // The capsule's pointer is borrowed, not owned: it refers to a table inside the datetime module
  // and is never released here.
  Api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  if (!Api) throw EPythonError();
}

TPythonArray_CAPI::TPythonArray_CAPI() {
  PyRef module = Check(PyImport_ImportModule("array"));
  Array = Check(PyObject_GetAttrString(module.Get(), "array"));
}

TPythonDateTime_CAPI* DateTimeCAPI() {
  TPythonModule* module = CurrentModule();
  return module ? module->DateTimeAccess() : nullptr;
}

TPythonArray_CAPI* ArrayCAPI() {
  TPythonModule* module = CurrentModule();
  return module ? module->ArrayAccess() : nullptr;
}

}  // namespace travo
