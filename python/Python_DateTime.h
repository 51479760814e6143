// Access to the interpreter's datetime and array modules: imported once per module object, their
// types kept for building and recognising date, time and array values.
#pragma once

#include "python/Python_Classes.h"
// After Python.h, which it needs.
#include <datetime.h>

namespace travo {

class TPythonDateTime_CAPI {
 public:
  // Imports datetime; a failed import stands as the Python error (EPythonError): nothing that
  // makes dates could work without it.
  TPythonDateTime_CAPI();

  PyRef Date, DateTime, Time, TimeDelta, TzInfo, TimeZone;
  // The module's constructors, which build values without parsing an argument tuple.
  PyDateTime_CAPI* Api = nullptr;
};

class TPythonArray_CAPI {
 public:
  TPythonArray_CAPI();

  PyRef Array;
};

// The holders of the current module object (nullptr when there is none).
TPythonDateTime_CAPI* DateTimeCAPI();
TPythonArray_CAPI* ArrayCAPI();

}  // namespace travo
