// The main of the tests that run inside an interpreter: Python is embedded with the module built
// in, started once and imported before any test, so that the module type and the current module
// object exist as they do after `import travo`.
#include <gtest/gtest.h>

#include "python/Python_Classes.h"

extern "C" PyObject* PyInit_travo(void);

#if defined(__SANITIZE_ADDRESS__)
// The interpreter keeps much of what it allocates until the process ends; that is no leak of the
// code under test, which the sanitizer still checks for every other memory error.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (PyImport_AppendInittab("travo", PyInit_travo) < 0) return 2;
  Py_Initialize();
  PyObject* module = PyImport_ImportModule("travo");
  if (!module) {
    PyErr_Print();
    return 2;
  }
  const int result = RUN_ALL_TESTS();
  Py_DECREF(module);
  return result;
}
