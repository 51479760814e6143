// The value layers of the cursor against a real SQLite connection (in memory): Python values bound
// as parameters, stored, then fetched back as Python objects; type-cast rules; the binding's
// messages with no Python error left pending; and reference counts that stay put.
#include "python/Python_Values.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

#include "python/Python_Module.h"
#include "foundation/CRTimeStamp.h"
#include "platform/Endian.h"
#include "platform/SysUtils.h"
#include "python/Python_TypeCast.h"
#include "sqlite/LiteClassesVirtual.h"

namespace travo {
namespace {

std::unique_ptr<TSQLiteConnection> OpenMemory() {
  auto c = CreateConnection<TSQLiteConnection>();
  c->SetProp(pkDatabase, std::string(":memory:"));
  c->Connect("");
  return c;
}

// A namespace with the modules the tests' expressions use.
PyObject* Globals() {
  static PyObject* globals = [] {
    PyObject* g = PyDict_New();
    PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins());
    PyRun_String("import datetime, array, decimal, travo", Py_file_input, g, g);
    return g;
  }();
  return globals;
}

PyRef Eval(const std::string& expression) {
  PyRef result(PyRun_String(expression.c_str(), Py_eval_input, Globals(), Globals()));
  if (!result) PyErr_Print();
  EXPECT_TRUE(result) << expression;
  return result;
}

// The repr of an object; a binary object shows as binary(<repr of its bytes>), and tuples and
// lists show their items that way.
std::string Repr(PyObject* o) {
  if (PyTuple_Check(o) || PyList_Check(o)) {
    const bool tuple = PyTuple_Check(o);
    const Py_ssize_t n = PySequence_Size(o);
    std::string text = tuple ? "(" : "[";
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i > 0) text += ", ";
      text += Repr(tuple ? PyTuple_GET_ITEM(o, i) : PyList_GET_ITEM(o, i));
    }
    if (tuple && n == 1) text += ",";
    return text + (tuple ? ")" : "]");
  }
  if (Py_TYPE(o) == BinaryTypeObject()) {
    PyRef bytes = Check(PyObject_Bytes(o));
    return "binary(" + Repr(bytes.Get()) + ")";
  }
  PyRef text = Check(PyObject_Repr(o));
  return PyText(text.Get());
}

// The options the cursor gives its record set: every row fetched at open, strings kept in
// buffers of their own (heap kinds), long strings kept as strings, fixed strings trimmed.
void CursorOptions(TCRRecordSet& rs) {
  rs.SetTrimFixedChar(true);
  rs.SetProp(pkStringsInline, false);
  rs.SetProp(pkKeepLongStrings, true);
  rs.SetProp(pkFetchAll, true);
}

// Runs a statement the way the cursor does: bind, put the row (or the whole batch for DML), then
// execute or open. Answers the rows of a row-returning statement, else None.
PyRef Exec(TSQLiteConnection& c, TPythonValues& values, const std::string& sql,
          PyObject* params = nullptr, bool many = false,
          std::unique_ptr<TCRRecordSet>* keep = nullptr) {
  auto rs = c.NewRecordSet();
  rs->SetConnection(&c);
  CursorOptions(*rs);
  rs->SetSQL(sql);
  rs->Prepare();
  values.ResetFetchPlan();
  TCRCommand& cmd = *rs->GetCommand();
  if (params)
    values.BindParameters(cmd, params, many);
  else
    values.CheckNoParameters(cmd);
  const int64_t rows = values.RowCount();
  PyRef result = PyRef::Borrow(Py_None);
  if (rs->HasResultSet()) {
    values.PutParams(*rs, 0, false);
    rs->Open();
    int32_t rowNumber = 0;
    result = values.Fetch(*rs, fmAll, 0, rowNumber);
  } else if (rows >= 2 && cmd.IsDMLStatement()) {
    // A chunk at a time, as the cursor runs them.
    for (int64_t first = 0, count = 0; first < rows; first += count) {
      count = values.ChunkRows(first);
      if (first > 0) values.BindRows(cmd, first, count);
      values.PutParams(*rs, first, true);
      rs->ExecuteCommand(static_cast<int>(count), 0);
    }
  } else {
    for (int64_t i = 0; i < rows; ++i) {
      values.PutParams(*rs, i, false);
      rs->ExecuteCommand(1, 0);
    }
  }
  if (keep) *keep = std::move(rs);
  return result;
}

// The message of the framework exception a call raises; fails when it raises none.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const EPythonError&) {
    return "python error: " + TakeErrorText();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

class PythonValues : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_FALSE(PyErr_Occurred());
    PyErr_Clear();
  }
  std::unique_ptr<TSQLiteConnection> c = OpenMemory();
  TPythonValues values{*CurrentModule()};
};

TEST_F(PythonValues, EveryValueKindRoundTripsThroughSQLite) {
  struct Case {
    const char* declared;  // the column's declared type
    const char* value;     // Python expression bound as :v
    std::string back;      // repr of what comes back
  } cases[] = {
      {"INTEGER", "None", "None"},
      {"BOOLEAN", "True", "True"},
      {"BOOLEAN", "False", "False"},
      {"BIGINT", "-(2**63)", "-9223372036854775808"},
      {"BIGINT", "2**63 - 1", "9223372036854775807"},
      {"INTEGER", "-(2**31)", "-2147483648"},
      {"INTEGER", "True", "1"},
      {"DOUBLE", "-1.5e300", "-1.5e+300"},
      {"DOUBLE", "3", "3.0"},
      {"TEXT", "'na\\u00efve \\u20ac \\U0001F600'", "'na\u00efve \u20ac \U0001F600'"},
      {"VARCHAR(10)", "''", "''"},
      {"BLOB", "b'\\x00\\x01\\xff'", "binary(b'\\x00\\x01\\xff')"},
      {"BLOB", "b''", "binary(b'')"},
      {"BLOB", "travo.Binary(b'\\x00ab')", "binary(b'\\x00ab')"},
      {"BLOB", "travo.Binary(b'')", "binary(b'')"},
      {"TEXT", "'z' * 70000", "'" + std::string(70000, 'z') + "'"},
      {"VARBINARY(4)", "b'\\x01\\x02'", "b'\\x01\\x02'"},
      {"DATE", "datetime.date(2024, 2, 29)", "datetime.date(2024, 2, 29)"},
      {"DATE", "datetime.date(1, 1, 1)", "datetime.date(1, 1, 1)"},
      {"DATETIME", "datetime.datetime(1999, 12, 31, 23, 59, 58, 123456)",
       "datetime.datetime(1999, 12, 31, 23, 59, 58, 123456)"},
      {"TIMESTAMP", "datetime.datetime(1999, 12, 31, 23, 59, 58, 123456)",
       "datetime.datetime(1999, 12, 31, 23, 59, 58, 123456)"},
      {"TIMESTAMP", "datetime.date(2020, 5, 6)", "datetime.datetime(2020, 5, 6, 0, 0)"},
      {"TIME", "datetime.time(1, 2, 3, 4)", "datetime.time(1, 2, 3, 4)"},
      {"TIME", "datetime.time(0, 0)", "datetime.time(0, 0)"},
      {"TEXT", "datetime.time(1, 2, 3, 4)", "'01:02:03.000004'"},
  };
  int k = 0;
  for (const Case& one : cases) {
    ++k;
    const std::string table = "t" + std::to_string(k);
    c->ExecSQL("CREATE TABLE " + table + " (v " + one.declared + ")");
    PyRef value = Eval(one.value);
    ASSERT_TRUE(value);
    PyRef params = Check(Py_BuildValue("{s:O}", "v", value.Get()));
    const std::string insert = "INSERT INTO " + table + " VALUES (:v)";
    ASSERT_EQ(MessageOf([&] { Exec(*c, values, insert, params.Get()); }), "<no exception>")
        << one.value;
    PyRef rows = Exec(*c, values, "SELECT v FROM " + table);
    ASSERT_EQ(PyList_GET_SIZE(rows.Get()), 1) << one.value;
    PyObject* item = PyTuple_GET_ITEM(PyList_GET_ITEM(rows.Get(), 0), 0);
    EXPECT_EQ(Repr(item), one.back) << one.declared << " " << one.value;
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST_F(PythonValues, DeclaredColumnKindsComeBackAsTheirPythonTypes) {
  c->ExecSQL(
      "CREATE TABLE t (i INTEGER, f DOUBLE, s VARCHAR(20), m TEXT, b BLOB, d DATE, "
      "tm TIME, dt DATETIME, flag BOOLEAN, cur MONEY)");
  PyRef row = Eval(
      "(7, 2.25, 'abc', 'x' * 70000, travo.Binary(b'\\x01\\x02'), datetime.date(2001, 2, 3), "
      "datetime.time(10, 20, 30, 5), datetime.datetime(2001, 2, 3, 4, 5, 6, 7000), True, 12.3456)");
  Exec(*c, values, "INSERT INTO t VALUES (:i, :f, :s, :m, :b, :d, :tm, :dt, :flag, :cur)",
      row.Get());
  PyRef rows = Exec(*c, values, "SELECT i, f, s, length(m), b, d, tm, dt, flag, cur FROM t");
  ASSERT_EQ(PyList_GET_SIZE(rows.Get()), 1);
  EXPECT_EQ(Repr(PyList_GET_ITEM(rows.Get(), 0)),
            "(7, 2.25, 'abc', '70000', binary(b'\\x01\\x02'), datetime.date(2001, 2, 3), "
            "datetime.time(10, 20, 30, 5), datetime.datetime(2001, 2, 3, 4, 5, 6, 7000), True, "
            "12.3456)");
  // The memo itself comes back whole.
  PyRef memo = Exec(*c, values, "SELECT m FROM t");
  PyObject* text = PyTuple_GET_ITEM(PyList_GET_ITEM(memo.Get(), 0), 0);
  ASSERT_TRUE(PyUnicode_Check(text));
  EXPECT_EQ(PyUnicode_GET_LENGTH(text), 70000);
  // NULL of every declared kind is None.
  c->ExecSQL("INSERT INTO t DEFAULT VALUES");
  PyRef nulls = Exec(*c, values, "SELECT * FROM t WHERE i IS NULL");
  EXPECT_EQ(Repr(PyList_GET_ITEM(nulls.Get(), 0)),
            "(None, None, None, None, None, None, None, None, None, None)");
}

TEST_F(PythonValues, NamedPositionalScalarAndArrayParameters) {
  c->ExecSQL("CREATE TABLE t (a INTEGER, b INTEGER)");
  const char* bound[] = {"{'a': 1, 'B': 2}", "(3, 4)", "[5, 6]", "array.array('i', [7, 8])",
                         "iter([9, 10])"};
  for (const char* p : bound) {
    PyRef params = Eval(p);
    EXPECT_EQ(MessageOf([&] { Exec(*c, values, "INSERT INTO t VALUES (:a, :b)", params.Get()); }),
              "<no exception>")
        << p;
  }
  PyRef one = Eval("11");
  Exec(*c, values, "INSERT INTO t (a) VALUES (:a)", one.Get());
  PyRef rows = Exec(*c, values, "SELECT a, b FROM t ORDER BY a");
  EXPECT_EQ(Repr(rows.Get()), "[(1, 2), (3, 4), (5, 6), (7, 8), (9, 10), (11, None)]");
}

TEST_F(PythonValues, BindingErrorsCarryTheirMessagesAndLeaveNoPythonError) {
  c->ExecSQL("CREATE TABLE t (a INTEGER, b INTEGER)");
  struct Case {
    const char* sql;
    const char* params;
    const char* message;
  } cases[] = {
      {"INSERT INTO t (a) VALUES (:a)", "{'b': 1}",
       "You did not supply a value for binding parameter :a."},
      {"INSERT INTO t VALUES (:a, :b)", "(1,)",
       "Incorrect number of bindings supplied. The current statement uses 2, and there are 1 "
       "supplied."},
      // Raised as Python's OverflowError, as sqlite3 raises it.
      {"INSERT INTO t (a) VALUES (:a)", "(2**64,)",
       "python error: Python int too large to convert to SQLite INTEGER"},
      {"INSERT INTO t (a) VALUES (:a)", "(-(2**63) - 1,)",
       "python error: Python int too large to convert to SQLite INTEGER"},
      {"INSERT INTO t (a) VALUES (:a)", "([1],)",
       "Error binding parameter 1: type 'list' is not supported"},
      {"INSERT INTO t (a) VALUES (:a)", "(decimal.Decimal('1.5'),)",
       "Error binding parameter 1: type 'decimal.Decimal' is not supported"},
      // (A bytearray binds, as any contiguous buffer does: a set has none.)
      {"INSERT INTO t (a) VALUES (:a)", "(frozenset(),)",
       "Error binding parameter 1: type 'frozenset' is not supported"},
      {"INSERT INTO t (a) VALUES (:a)", "decimal.Decimal('1')",
       "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 "
       "supplied."},
  };
  for (const Case& one : cases) {
    PyRef params = Eval(one.params);
    EXPECT_EQ(MessageOf([&] { Exec(*c, values, one.sql, params.Get()); }), one.message)
        << one.params;
    EXPECT_FALSE(PyErr_Occurred()) << one.params;
    PyErr_Clear();
  }
  // A statement with parameters run without any.
  EXPECT_EQ(MessageOf([&] { Exec(*c, values, "INSERT INTO t (a) VALUES (:a)"); }),
            "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 "
            "supplied.");
  // Nothing was stored by the failures.
  EXPECT_EQ(Repr(Exec(*c, values, "SELECT a FROM t").Get()), "[]");
}

TEST_F(PythonValues, ExecutemanyTypesEachParameterFromItsFirstValue) {
  c->ExecSQL("CREATE TABLE t (a INTEGER)");
  PyRef rows = Eval("[(None,), (3,), (4.0,)]");
  Exec(*c, values, "INSERT INTO t VALUES (:a)", rows.Get(), true);
  // Each row's value binds as it is: 4.0 as a float, which the column's affinity makes 4, and a
  // fraction after an integer as a float.
  PyRef back = Exec(*c, values, "SELECT a FROM t ORDER BY rowid");
  EXPECT_EQ(Repr(back.Get()), "[(None,), (3,), (4,)]");
  PyRef fraction = Eval("[(1,), (2.5,)]");
  Exec(*c, values, "INSERT INTO t VALUES (:a)", fraction.Get(), true);
  EXPECT_EQ(Repr(Exec(*c, values, "SELECT typeof(a), a * 2 FROM t WHERE rowid > 3").Get()),
            "[('integer', '2'), ('real', '5.0')]");
  c->ExecSQL("DELETE FROM t WHERE rowid > 3");
  // An empty sequence binds no row and runs nothing.
  PyRef none = Eval("[]");
  Exec(*c, values, "INSERT INTO t VALUES (:a)", none.Get(), true);
  EXPECT_EQ(values.RowCount(), 0);
  EXPECT_EQ(PyList_GET_SIZE(Exec(*c, values, "SELECT a FROM t").Get()), 3);
  // A row of the wrong size stops the whole batch before anything runs.
  PyRef bad = Eval("[(1,), (1, 2)]");
  EXPECT_EQ(MessageOf([&] { Exec(*c, values, "INSERT INTO t VALUES (:a)", bad.Get(), true); }),
            "Incorrect number of bindings supplied. The current statement uses 1, and there are 2 "
            "supplied.");
  EXPECT_EQ(PyList_GET_SIZE(Exec(*c, values, "SELECT a FROM t").Get()), 3);
}

TEST_F(PythonValues, InputSizesOverrideTheParameterKind) {
  c->ExecSQL("CREATE TABLE t (a)");
  PyRef sizes = Eval("(100,)");
  values.SetInputSizes(sizes.Get());
  PyRef seven = Eval("(7,)");
  Exec(*c, values, "INSERT INTO t VALUES (:a)", seven.Get());
  EXPECT_EQ(Repr(Exec(*c, values, "SELECT a, typeof(a) FROM t").Get()), "[('7', 'text')]");
  PyRef typeSizes = Eval("(float,)");
  values.SetInputSizes(typeSizes.Get());
  Exec(*c, values, "INSERT INTO t VALUES (:a)", seven.Get());
  PyRef two = Eval("(1, 2)");
  values.SetInputSizes(two.Get());
  EXPECT_EQ(MessageOf([&] { Exec(*c, values, "INSERT INTO t VALUES (:a)", seven.Get()); }),
            "incorrect number of inputsizes, expected 1");
  PyRef wrong = Eval("('x',)");
  values.SetInputSizes(wrong.Get());
  EXPECT_EQ(MessageOf([&] { Exec(*c, values, "INSERT INTO t VALUES (:a)", seven.Get()); }),
            "invalid inputsize, must be an `int` or Type Object");
  PyRef empty = Check(PyTuple_New(0));
  values.SetInputSizes(empty.Get());
  EXPECT_EQ(Repr(Exec(*c, values, "SELECT a, typeof(a) FROM t ORDER BY rowid").Get()),
            "[('7', 'text'), ('7.0', 'real')]");
}

TEST_F(PythonValues, FetchWalksRowsOneManyAndAll) {
  c->ExecSQL("CREATE TABLE t (a INTEGER)");
  c->ExecSQL("INSERT INTO t VALUES (1), (2), (3), (4)");
  std::unique_ptr<TCRRecordSet> rs;
  Exec(*c, values, "SELECT a FROM t ORDER BY a", nullptr, false, &rs);
  rs->SetToBegin();
  int32_t rowNumber = 0;
  EXPECT_EQ(Repr(values.Fetch(*rs, fmOne, 1, rowNumber).Get()), "(1,)");
  EXPECT_EQ(Repr(values.Fetch(*rs, fmMany, 2, rowNumber).Get()), "[(2,), (3,)]");
  EXPECT_EQ(rowNumber, 3);
  EXPECT_EQ(Repr(values.Fetch(*rs, fmAll, 0, rowNumber).Get()), "[(4,)]");
  EXPECT_EQ(Repr(values.Fetch(*rs, fmOne, 1, rowNumber).Get()), "None");
  EXPECT_EQ(Repr(values.Fetch(*rs, fmAll, 0, rowNumber).Get()), "[]");
  EXPECT_EQ(rowNumber, 4);
}

// The fetch's per-column paths give what the general reading of each field gives (FieldToPython):
// every kind with a path of its own, NULLs, empty and blank-padded text, non-ASCII text, dates met
// again (one shared object) and the widest values.
TEST_F(PythonValues, FetchPathsAgreeWithTheGeneralFieldReading) {
  c->ExecSQL(
      "CREATE TABLE t (k INTEGER, i INTEGER, b BIGINT, f DOUBLE, m MONEY, n NUMERIC(10,2), "
      "flag BOOLEAN, s VARCHAR(5), l VARCHAR(60), c CHAR(6), d DATE, tm TIME, dt DATETIME, "
      "x TEXT, bl BLOB, wc CHAR(12))");
  c->ExecSQL(
      "INSERT INTO t VALUES "
      "(1, 7, 9223372036854775807, 2.5, 12.3456, 1.25, 1, 'abc', 'long \xE2\x82\xAC text', "
      "'ab', '2024-02-29', '10:11:12', '2001-02-03 04:05:06', 'memo', X'0001', 'wide  '),"
      "(2, -2147483648, -9223372036854775808, -1e300, 0, 0, 0, '', '', '', '0001-01-01', "
      "'00:00:00', '1899-12-30 00:00:00', '', X'', ''),"
      "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL),"
      "(4, 0, 0, 0.1, -7.5, 3, 2, 'h\xC3\xA9', '\xF0\x9F\x98\x80', '  x  ', '2024-02-29', "
      "'23:59:59', '9999-12-31 23:59:59', 'z', X'FF', ' \xC3\xA9 '),"
      "(5, 1, 1, 1, 1, 1, 1, 'a', 'b', 'c', '9999-12-31', NULL, NULL, NULL, NULL, 'x')");
  std::unique_ptr<TCRRecordSet> rs;
  PyRef rows = Exec(*c, values, "SELECT * FROM t ORDER BY k", nullptr, false, &rs);
  ASSERT_EQ(PyList_GET_SIZE(rows.Get()), 5);
  // The same records, each field read the general way.
  std::unique_ptr<uint8_t, void (*)(uint8_t*)> record(rs->AllocRecBuf(), &TData::FreeRecBuf);
  rs->SetToBegin();
  for (Py_ssize_t r = 0; r < 5; ++r) {
    rs->GetNextRecord(record.get());
    ASSERT_FALSE(rs->GetEof());
    PyObject* row = PyList_GET_ITEM(rows.Get(), r);
    ASSERT_EQ(PyTuple_GET_SIZE(row), rs->FieldDescs->Count());
    for (int i = 0; i < rs->FieldDescs->Count(); ++i) {
      PyRef general = values.FieldToPython(*rs, *rs->CRField(i), record.get());
      PyObject* fast = PyTuple_GET_ITEM(row, i);
      EXPECT_EQ(Repr(fast), Repr(general.Get())) << "row " << r << " " << rs->CRField(i)->Name;
      EXPECT_EQ(Py_TYPE(fast), Py_TYPE(general.Get())) << rs->CRField(i)->Name;
    }
  }
  // Equal dates are one object; other dates are not.
  const int d = 10;
  EXPECT_EQ(PyTuple_GET_ITEM(PyList_GET_ITEM(rows.Get(), 0), d),
            PyTuple_GET_ITEM(PyList_GET_ITEM(rows.Get(), 3), d));
  EXPECT_NE(PyTuple_GET_ITEM(PyList_GET_ITEM(rows.Get(), 0), d),
            PyTuple_GET_ITEM(PyList_GET_ITEM(rows.Get(), 1), d));
  EXPECT_EQ(Repr(PyList_GET_ITEM(rows.Get(), 3)),
            "(4, 0, 0, 0.1, -7.5, 3.0, True, 'h\u00e9', '\U0001f600', '  x', "
            "datetime.date(2024, 2, 29), datetime.time(23, 59, 59), "
            "datetime.datetime(9999, 12, 31, 23, 59, 59), 'z', binary(b'\\xff'), ' \u00e9 ')");
  // Fixed text long enough for a buffer of its own is one of the heap kinds.
  EXPECT_EQ(rs->CRField(15)->DataType, dkExtVarChar);
  EXPECT_TRUE(rs->CRField(15)->Fixed);
}

TEST_F(PythonValues, ValueToPythonRefusesKindsItCannotMake) {
  uint8_t buffer[16] = {};
  struct Case {
    TPythonType kind;
    TDataKind dataKind;
    const char* message;
  } cases[] = {{ptLong, dkFloat, "cannot create int object from the value"},
               {ptFloat, dkBCD, "cannot create float object from the value"},
               {ptUnicode, dkInteger, "cannot create Unicode object from the value"},
               {ptBytes, dkInteger, "cannot create bytes object from the value"},
               {ptBinary, dkInteger, "cannot create Binary object from the value"},
               {ptDateTime, dkInteger, "unsupported value type"},
               {ptList, dkInteger, "unsupported value type"}};
  for (const Case& one : cases)
    EXPECT_EQ(MessageOf([&] { values.ValueToPython(buffer, one.kind, one.dataKind, 0, 0); }),
              one.message);
  // Time records carry microseconds; kind 24 with a time subkind is a time in this module.
  StoreLE16(buffer, 10);
  StoreLE16(buffer + 2, 20);
  StoreLE16(buffer + 4, 30);
  StoreLE32(buffer + 8, 5);
  EXPECT_EQ(Repr(values.ValueToPython(buffer, ptTime, dkTimeRecord, 0, 0).Get()),
            "datetime.time(10, 20, 30, 5)");
  EXPECT_EQ(CurrentModule()->DataTypeToPythonType(dkTimeStamp, dkTime), ptTime);
  EXPECT_EQ(CurrentModule()->DataTypeToPythonType(dkVariant, 0), ptUnknown);
  EXPECT_EQ(Repr(values.ValueToPython(buffer, ptUnknown, dkVariant, 0, 0).Get()), "None");
}

TEST_F(PythonValues, RepeatedBindAndFetchKeepsReferenceCountsFlat) {
  c->ExecSQL("CREATE TABLE t (s, b)");
  PyRef text = Eval("'a text held by the test'");
  PyRef data = Eval("travo.Binary(b'payload')");
  PyRef row = Check(PyTuple_Pack(2, text.Get(), data.Get()));
  const Py_ssize_t textRefs = Py_REFCNT(text.Get());
  const Py_ssize_t dataRefs = Py_REFCNT(data.Get());
  for (int i = 0; i < 200; ++i) {
    Exec(*c, values, "INSERT INTO t VALUES (:s, :b)", row.Get());
    PyRef rows = Exec(*c, values, "SELECT s, b FROM t WHERE rowid = 1");
    ASSERT_EQ(PyList_GET_SIZE(rows.Get()), 1);
  }
  values.ClearParams();
  EXPECT_EQ(Py_REFCNT(text.Get()), textRefs);
  EXPECT_EQ(Py_REFCNT(data.Get()), dataRefs);
  PyRef none = Eval("None");
  const Py_ssize_t noneRefs = Py_REFCNT(Py_None);
  for (int i = 0; i < 200; ++i) {
    PyRef rows = Exec(*c, values, "SELECT NULL, NULL FROM t WHERE rowid = 1");
  }
  // Immortal on newer interpreters; counted on older ones.
  EXPECT_LE(Py_REFCNT(Py_None) - noneRefs, 1);
}


// Rules kept the way the cursor and the connection keep them: the cursor's on its record set,
// the connection's on the framework connection in front of the rules it had after connecting.
class TRuleHolder : public TPythonDbObject {
 public:
  TRuleHolder(TCRMapRules& rules, int32_t baseRuleCount, bool connection)
      : FRules(rules), FBase(baseRuleCount), FConnection(connection) {}
  void AddTypeCast(int32_t dbType, uint16_t dataKind, int32_t size) override {
    AddTypeCastRule(FRules, dbType, dataKind, size);
    if (FConnection) PlaceConnectionTypeCast(FRules, FBase);
  }
  void AddTypeCast(const std::string& name, uint16_t dataKind, int32_t size) override {
    AddTypeCastRule(FRules, name, dataKind, size);
    if (FConnection) PlaceConnectionTypeCast(FRules, FBase);
  }
  void ClearTypeCast() override { FRules.Clear(); }

 private:
  TCRMapRules& FRules;
  int32_t FBase;
  bool FConnection;
};

// The first row of a SELECT with the cursor's rules set up by `cast` before it runs.
std::string CastRow(TSQLiteConnection& c, TPythonValues& values, const std::string& sql,
                    const std::function<void(TCRRecordSet&)>& cast) {
  auto rs = c.NewRecordSet();
  rs->SetConnection(&c);
  CursorOptions(*rs);
  cast(*rs);
  rs->SetSQL(sql);
  rs->Prepare();
  values.ResetFetchPlan();
  values.CheckNoParameters(*rs->GetCommand());
  rs->Open();
  int32_t rowNumber = 0;
  PyRef row = values.Fetch(*rs, fmOne, 1, rowNumber);
  return Repr(row.Get());
}

PyRef Args(const std::string& expression) { return Eval(expression); }

TEST_F(PythonValues, TypeCastRulesChangeTheDeliveredType) {
  c->ExecSQL("CREATE TABLE t (id INTEGER, price DOUBLE, name VARCHAR(20), d DATE)");
  c->ExecSQL("INSERT INTO t VALUES (42, 1.5, 'abcdefghijkl', '2020-01-02')");
  const std::string sql = "SELECT id, price, name, d FROM t";
  std::unique_ptr<TCRRecordSet> plain;
  Exec(*c, values, sql, nullptr, false, &plain);
  const int intType = plain->CRField(0)->DBType;
  const int doubleType = plain->CRField(1)->DBType;
  // With the cursor's options text lives in heap buffers, read through the field's pointer.
  EXPECT_EQ(plain->CRField(2)->DataType, dkExtVarChar);
  plain.reset();
  EXPECT_EQ(CastRow(*c, values, sql, [](TCRRecordSet&) {}),
            "(42, 1.5, 'abcdefghijkl', datetime.date(2020, 1, 2))");
  // Cursor rules: by name to str, and a length-limited string.
  EXPECT_EQ(CastRow(*c, values, sql,
                    [](TCRRecordSet& rs) {
                      TRuleHolder cursor(*rs.MapRules, 0, false);
                      PyRef a = Args("(('id', 'd'), str)");
                      AddTypeCastFromArgs(cursor, *CurrentModule(), a.Get());
                      PyRef b = Args("({'name': 5},)");
                      AddTypeCastFromArgs(cursor, *CurrentModule(), b.Get());
                    }),
            "('42', 1.5, 'abcde', '2020-01-02')");
  // A connection rule by name applies to every record set; a cursor rule by name wins over it,
  // and any name rule wins over a type rule.
  const int32_t base = c->MapRules->Count();
  TRuleHolder connection(*c->MapRules, base, true);
  PyRef byName = Args("('price', str)");
  AddTypeCastFromArgs(connection, *CurrentModule(), byName.Get());
  EXPECT_EQ(CastRow(*c, values, sql, [](TCRRecordSet&) {}),
            "(42, '1.5', 'abcdefghijkl', datetime.date(2020, 1, 2))");
  EXPECT_EQ(CastRow(*c, values, sql,
                    [&](TCRRecordSet& rs) {
                      TRuleHolder cursor(*rs.MapRules, 0, false);
                      PyRef a = Args("('price', int)");
                      AddTypeCastFromArgs(cursor, *CurrentModule(), a.Get());
                      // By type: the integer column becomes float, the price keeps its name rule.
                      PyRef code = Args("([" + std::to_string(intType) + ", " +
                                        std::to_string(doubleType) + "], float)");
                      AddTypeCastFromArgs(cursor, *CurrentModule(), code.Get());
                    }),
            "(42.0, 1, 'abcdefghijkl', datetime.date(2020, 1, 2))");
  connection.ClearTypeCast();
  EXPECT_EQ(CastRow(*c, values, sql, [](TCRRecordSet&) {}),
            "(42, 1.5, 'abcdefghijkl', datetime.date(2020, 1, 2))");
}

TEST_F(PythonValues, TypeCastArgumentsAreChecked) {
  TCRMapRules& rules = *c->MapRules;
  TRuleHolder holder(rules, rules.Count(), true);
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"()", "incorrect number of arguments"},
      {"(1, 2, 3)", "incorrect number of arguments"},
      {"(travo.STRING,)", "invalid python type"},
      {"('a', list)", "invalid python type"},
      {"({'a': list},)", "invalid python type"},
      {"(99999, str)", "invalid database type"},
      {"(['a', 1.5], str)", "incorrect argument type"},
      {"(1.5, str)", "incorrect argument type"},
  };
  for (const Case& one : cases) {
    PyRef args = Args(one.args);
    const int before = rules.Count();
    EXPECT_EQ(MessageOf([&] { AddTypeCastFromArgs(holder, *CurrentModule(), args.Get()); }),
              one.message)
        << one.args;
    EXPECT_FALSE(PyErr_Occurred());
    // Only the list case added a rule (for 'a') before it failed.
    const bool addsOne = std::string(one.args).find("['a'") != std::string::npos;
    EXPECT_EQ(rules.Count() - before, addsOne ? 1 : 0)
        << one.args;
  }
}

TEST_F(PythonValues, BatchesOfBlobsMemosAndNamedRows) {
  c->ExecSQL("CREATE TABLE t (k INTEGER, b BLOB, m TEXT, cur MONEY)");
  PyRef rows = Eval(
      "[{'k': 1, 'b': travo.Binary(b'\\x01'), 'm': 'y' * 70000, 'cur': 922337203685.4775},"
      " {'K': 2, 'B': None, 'M': 'short', 'CUR': -0.0001},"
      " {'k': 3, 'b': travo.Binary(b''), 'm': None, 'cur': None}]");
  Exec(*c, values, "INSERT INTO t VALUES (:k, :b, :m, :cur)", rows.Get(), true);
  std::unique_ptr<TCRRecordSet> rs;
  PyRef back = Exec(*c, values, "SELECT k, b, length(m), cur FROM t ORDER BY k", nullptr, false,
                    &rs);
  EXPECT_EQ(Repr(back.Get()),
            "[(1, binary(b'\\x01'), '70000', 922337203685.4775), (2, None, '5', -0.0001), "
            "(3, binary(b''), None, None)]");
  // Currency is held as a double by the record layer and comes back as exactly that double.
  EXPECT_EQ(rs->CRField(3)->DataType, dkMoney);
}

// Python memory the interpreter traces (tracemalloc) after a loop of binds and fetches stays where
// it was: no row, item or parameter object is kept behind.
TEST_F(PythonValues, BindAndFetchLoopKeepsPythonMemoryFlat) {
  c->ExecSQL("CREATE TABLE t (k INTEGER, s TEXT, b BLOB, d TIMESTAMP, f DOUBLE)");
  PyRef row = Eval(
      "{'k': 1, 's': 'text ' * 20, 'b': travo.Binary(b'x' * 300), "
      "'d': datetime.datetime(2020, 1, 2, 3, 4, 5, 6), 'f': 0.5}");
  Exec(*c, values, "INSERT INTO t VALUES (:k, :s, :b, :d, :f)", row.Get());
  auto loop = [&](int n) {
    for (int i = 0; i < n; ++i) {
      PyRef key = Eval("{'k': 1}");
      PyRef rows = Exec(*c, values, "SELECT k, s, b, d, f FROM t WHERE k = :k", key.Get());
      ASSERT_EQ(PyList_GET_SIZE(rows.Get()), 1);
    }
  };
  PyRef tracemalloc = Check(PyImport_ImportModule("tracemalloc"));
  PyRef started = Check(PyObject_CallMethod(tracemalloc.Get(), "start", nullptr));
  loop(50);
  auto traced = [&] {
    PyRef pair = Check(PyObject_CallMethod(tracemalloc.Get(), "get_traced_memory", nullptr));
    return PyLong_AsLongLong(PyTuple_GET_ITEM(pair.Get(), 0));
  };
  const long long before = traced();
  loop(1000);
  const long long after = traced();
  PyRef stopped = Check(PyObject_CallMethod(tracemalloc.Get(), "stop", nullptr));
  // One leaked row of five items per iteration would be far above this.
  EXPECT_LT(after - before, 16 * 1024) << before << " -> " << after;
  values.ClearParams();
}

// After a procedure call the parameters' values come back as a tuple, each in the Python type of
// its data kind (the SQLite command runs no procedures, so the parameters are set by hand here).
TEST_F(PythonValues, ParameterValuesComeBackAsATuple) {
  auto cmd = c->GetCommandClass().NewCommand();
  cmd->SetConnection(c.get());
  EXPECT_EQ(Repr(values.ParamsToPython(*cmd).Get()), "None");
  cmd->SetSQL("SELECT :i, :f, :s, :d, :t, :flag, :bytes, :blob, :none, :big");
  ASSERT_EQ(cmd->Params.Count(), 10);
  auto set = [&](int i, TDataKind kind, const Variant& v) {
    cmd->Params[i]->SetDataType(kind);
    cmd->Params[i]->SetItemValue(0, v);  // an array would be taken as per-row values
  };
  set(0, dkInteger, Variant(int32_t{-5}));
  set(1, dkFloat, Variant(2.5));
  set(2, dkVarChar, Variant(std::string("na\xC3\xAFve")));
  set(3, dkDate, Variant::FromDate(EncodeDate(2021, 3, 4)));
  TSQLTimeStamp ts{1, 1, 1, 10, 20, 30, 5};
  set(4, dkTimeStampTime, VarSQLTimeStampCreate(ts));
  set(5, dkBoolean, Variant(true));
  const uint8_t raw[] = {1, 0, 2};
  set(6, dkBytes, VarArrayFromBytes(std::span<const uint8_t>(raw)));
  cmd->Params[7]->SetDataType(dkBlob);
  cmd->Params[7]->AllocBlobs();
  static_cast<TBlob*>(cmd->Params[7]->GetObject())->SetAsBytes(raw, 2);
  set(8, dkInteger, Variant::Null());
  set(9, dkBigInt, Variant(int64_t{1} << 40));
  EXPECT_EQ(Repr(values.ParamsToPython(*cmd).Get()),
            "(-5, 2.5, 'na\u00efve', datetime.date(2021, 3, 4), datetime.time(10, 20, 30, 5), "
            "True, b'\\x01\\x00\\x02', binary(b'\\x01\\x00'), None, 1099511627776)");
}

}  // namespace
}  // namespace travo
