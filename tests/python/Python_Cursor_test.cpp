#include "python/Python_Cursor.h"

#include <gtest/gtest.h>

#include "python/Python_Classes.h"
#include "python/Python_Connection.h"
#include "python/Python_Module.h"

namespace travo {
namespace {

// Runs Python statements in `globals`, where the names they make stay.
void RunPython(PyObject* globals, const char* code) {
  PyRef done = Check(PyRun_String(code, Py_file_input, globals, globals));
}

// A cursor that Python code of its own running call closes leaves the statement that call still
// runs out of its connection's cache: another cursor would take it from there while it runs. A
// cursor closed between calls parks its statement there.
TEST(PythonCursor, AStatementClosedInsideItsOwnCallIsNotParked) {
  PyRef globals = Check(PyDict_New());
  RunPython(globals.Get(), R"py(
import shutil, tempfile
import travo
folder = tempfile.mkdtemp()
conn = travo.connect(Database=folder, DBFFormat="dBaseIII")
conn.cursor().execute("CREATE TABLE t (ID NUMERIC(9,0))")
INSERT = "INSERT INTO t VALUES (:1)"
cur = conn.cursor()
def rows():
    yield (1,)
    cur.close()
    yield (2,)
try:
    cur.executemany(INSERT, rows())
except travo.InterfaceError as e:
    error = str(e)
)py");
  PyObject* error = PyDict_GetItemString(globals.Get(), "error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(PyText(error), "the cursor already closed");
  TPythonConnection* connection = ConnectionOf(PyDict_GetItemString(globals.Get(), "conn"));
  ASSERT_NE(connection, nullptr);
  TPythonConnection::TCachedStatement cached;
  EXPECT_FALSE(connection->TakeStatement("INSERT INTO t VALUES (:1)", cached));

  RunPython(globals.Get(), R"py(
other = conn.cursor()
other.executemany(INSERT, [(3,), (4,)])
other.close()
)py");
  EXPECT_TRUE(connection->TakeStatement("INSERT INTO t VALUES (:1)", cached));
  cached = TPythonConnection::TCachedStatement();
  RunPython(globals.Get(), R"py(
count = conn.cursor().execute("SELECT COUNT(*) FROM t").fetchone()[0]
conn.close()
shutil.rmtree(folder)
)py");
  EXPECT_EQ(PyLong_AsLong(PyDict_GetItemString(globals.Get(), "count")), 2);
}

}  // namespace
}  // namespace travo
