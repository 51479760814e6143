/*
 * Builds the docstrings of the Python module and fixes the process-wide format settings the
 * binding works with. Small text builders feed BuildDocTable, which fills one array indexed by
 * TPythonDoc; DocTable builds that array on first use and keeps it, and PythonDocString hands out
 * references into it. ComposeModuleDocString adds the version to the module text on each call.
 * Start-up is separate from the texts: InitializePythonBinding first overwrites the default format
 * settings and then rebuilds the data type map, in that order and once per process.
 */
#include "python/Python_ModuleInfo.h"

#include <array>
#include <mutex>

#include "platform/Exceptions.h"
#include "typemap/CRDataTypeMap.h"

namespace travo {

// The three base versions raise instead of returning a value, so a subclass that leaves one out
// fails at the call. The bodies have no return statement and rely on RaiseAbstractError not coming
// back.
std::string TPythonModuleInfo::GetModuleName() const { RaiseAbstractError(); }
std::string TPythonModuleInfo::GetProductName() const { RaiseAbstractError(); }
std::string TPythonModuleInfo::GetVersion() const { RaiseAbstractError(); }

namespace {

// Lines of the written texts are joined with CR LF, as every docstring of the module is laid out.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    // The break goes in front of a line, and only once some text exists, so the result has no
    // trailing CR LF. {"a", "", "b"} gives a, an empty line and b; an empty line at the very start
    // would leave no trace.
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  return text;
}

// Puts the subject in backquotes and the kind after it, so "cursor.close" with "method" names the
// cursor.close method. Both are turned into std::string first because a literal and a string_view
// cannot be joined with +.
std::string Placeholder(std::string_view subject, std::string_view kind) {
  return "Description of the `" + std::string(subject) + "` " + std::string(kind) +
         " is not available yet.";
}

std::string ModuleDescription() {
  return Lines({"DB-API 2.0 interface to folders of DBF table files.",
                "",
                "A folder is a database: every .dbf file in it is a table. SQL runs on an embedded",
                "SQLite engine whose tables are served by the DBF engine, so statements read and",
                "write the table files, their memo files and their production indexes directly."});
}

// Keys, values and defaults are plain literals here and are not read from the code that parses
// them, so a changed connect parameter or default needs the same change in this text.
std::string ConnectDoc() {
  return Lines({
      "SYNTAX",
      "  connect(connection string|connection parameters)",
      "",
      "ARGUMENTS",
      "  connection string: \"parameter=value;parameter=value\"",
      "  connection parameters: the same parameters as keyword arguments",
      "",
      "  Database: the folder whose table files form the database",
      "  DBFFormat: Auto, dBaseIII, dBaseIV, dBaseV, dBaseVII, FoxPro2, VisualFoxPro, HiPerSix,",
      "    Codebase, Clipper; default Auto (detected from each file's header)",
      "  IndexOnReading: Native (the default) or Local",
      "  CodePage: Default or one of the named code pages (for example WindowsANSILatin1)",
      "  ConnectMode: Shared (the default), Exclusive, Unsafe",
      "  IgnoreBrokenTables: default False",
      "  IgnoreMetadataErrors: default False",
      "  IgnoreDataErrors: default False",
      "  IgnoreIndexErrors: default False",
      "",
      "RETURN VALUE",
      "  a connection object",
  });
}

std::string FunctionDoc(std::string_view syntax, std::string_view arguments,
                        std::string_view result) {
  // The two-blank indent is added once per argument, so each is expected to be a single line; a CR
  // LF inside one would leave its later lines unindented. The temporary strings live until the
  // full expression ends, which is after Lines has copied them through its string_views.
  return Lines({"SYNTAX", "  " + std::string(syntax), "", "ARGUMENTS",
                "  " + std::string(arguments), "", "RETURN VALUE", "  " + std::string(result)});
}

// One text serves both kinds of owner. The name is printed as the object in the syntax lines and
// also picks the wording by exact comparison: "connection" gives the conn examples and the remark
// about its cursors, any other value gives the cur examples without that remark.
std::string TypeCastDoc(std::string_view owner) {
  const std::string o(owner);
  return Lines({
      "SYNTAX",
      "  " + o + ".addtypecast(columns, python_type)",
      "  " + o + ".addtypecast({column: python_type, ...})",
      "",
      "ARGUMENTS",
      "  columns: a column name (str), a type code of cursor.description (int), a description",
      "    item, a dbtype object (travo.STRING, travo.NUMBER, ...) for every code it holds, or a",
      "    list or tuple of these",
      "  python_type: the Python type the column's values come back as: str, int, float, bytes,",
      "    datetime.date, datetime.datetime, ...",
      "",
      "RETURN VALUE",
      "  None",
      "",
      "REMARKS",
      "  The rule holds for the statements the " + o + " runs afterwards" +
          (owner == "connection" ? " (on every cursor made from it)" : "") + ".",
      "  Example: " + std::string(owner == "connection" ? "conn" : "cur") +
          ".addtypecast(travo.NUMBER, str) gives numbers as text;",
      "  " + std::string(owner == "connection" ? "conn" : "cur") +
          ".addtypecast(\"PRICE\", float) gives the column PRICE as floats.",
  });
}

// Pairs with TypeCastDoc and tells the owners apart in the same way, so "connection" ends with
// conn.cleartypecast() and "cursor" with cur.cleartypecast().
std::string ClearTypeCastDoc(std::string_view owner) {
  const std::string o(owner);
  return Lines({
      "SYNTAX",
      "  " + o + ".cleartypecast()",
      "",
      "ARGUMENTS",
      "  none",
      "",
      "RETURN VALUE",
      "  None",
      "",
      "REMARKS",
      "  Removes every rule " + o + ".addtypecast added: values come back as their own types",
      "  again. Example: " + std::string(owner == "connection" ? "conn" : "cur") +
          ".cleartypecast()",
  });
}

std::string ConnectionPoolDoc() {
  return Lines({
      "SYNTAX",
      "  travo.connection_pool[pool_id]",
      "",
      "ARGUMENTS",
      "  pool_id: the PoolId key of the connections the pool holds (an int, 0 by default)",
      "",
      "RETURN VALUE",
      "  the pool of that id: min_size, max_size, lifetime and validate are its settings;",
      "  travo.connection_pool.enabled says whether pooling is on",
      "",
      "REMARKS",
      "  Pooling is off by default: travo.connection_pool.enabled = True turns it on. A closed",
      "  connection then goes back to the pool of its PoolId, and connect() with the same keys",
      "  takes it again (DisablePooling=True keeps a connection out of the pools).",
      "  Example: travo.connection_pool.enabled = True; travo.connection_pool[0].max_size = 10",
  });
}

// Fills the whole table by enumerator, not by position, so the order of the statements matters
// only where one entry is written twice. Entries begin as empty strings and nothing checks that
// each was set: a new TPythonDoc value needs a line here, otherwise its docstring is silently
// empty.
std::array<std::string, pdCount> BuildDocTable() {
  std::array<std::string, pdCount> t;
  t[pdModule] = ModuleDescription();
  t[pdConnect] = ConnectDoc();
  t[pdDate] = FunctionDoc("Date(year, month, day)", "year, month, day: integers",
                          "a datetime.date object");
  t[pdTime] = FunctionDoc("Time(hour, minute, second[, tzinfo])",
                          "hour, minute: integers; second: a number, fractions are microseconds",
                          "a datetime.time object");
  t[pdTimestamp] =
      FunctionDoc("Timestamp(year, month, day[, hour, minute, second, tzinfo])",
                  "year, month, day, hour, minute: integers; second: a number",
                  "a datetime.datetime object");
  t[pdDateFromTicks] = FunctionDoc("DateFromTicks(ticks)",
                                   "ticks: seconds since 1970-01-01 00:00:00 UTC",
                                   "the local date as a datetime.date object");
  t[pdTimeFromTicks] = FunctionDoc("TimeFromTicks(ticks)",
                                   "ticks: seconds since 1970-01-01 00:00:00 UTC",
                                   "the local time of day as a datetime.time object");
  t[pdTimestampFromTicks] = FunctionDoc("TimestampFromTicks(ticks)",
                                        "ticks: seconds since 1970-01-01 00:00:00 UTC",
                                        "the local date and time as a datetime.datetime object");
  t[pdBinary] = FunctionDoc("Binary(value)",
                            "value: bytes, bytearray, str or any object with the buffer protocol",
                            "a binary object holding a copy of the bytes");

  const std::pair<TPythonDoc, std::string_view> methods[] = {
      {pdConnection, "connection"},          {pdConnectionClose, "connection.close"},
      {pdConnectionCursor, "connection.cursor"}, {pdConnectionCommit, "connection.commit"},
      {pdConnectionRollback, "connection.rollback"},
      {pdConnectionAddTypeCast, "connection.addtypecast"},
      {pdConnectionClearTypeCast, "connection.cleartypecast"},
      {pdCursor, "cursor"},                  {pdCursorSetInputSizes, "cursor.setinputsizes"},
      {pdCursorSetOutputSize, "cursor.setoutputsize"}, {pdCursorExecute, "cursor.execute"},
      {pdCursorExecuteMany, "cursor.executemany"}, {pdCursorClose, "cursor.close"},
      {pdCursorFetchOne, "cursor.fetchone"}, {pdCursorFetchMany, "cursor.fetchmany"},
      {pdCursorFetchAll, "cursor.fetchall"}, {pdCursorNext, "cursor.next"},
      {pdCursorScroll, "cursor.scroll"},     {pdCursorCallProc, "cursor.callproc"},
      {pdCursorAddTypeCast, "cursor.addtypecast"},
      {pdCursorClearTypeCast, "cursor.cleartypecast"}, {pdCursorIter, "cursor.__iter__"},
      {pdCursorNextSlot, "cursor.__next__"},
  };
  for (const auto& [doc, name] : methods)
    t[doc] = Placeholder(name, doc == pdConnection || doc == pdCursor ? "object" : "method");
  // These four entries were just given placeholders by the loop above; the real texts must come
  // after it or they would be overwritten.
  t[pdConnectionAddTypeCast] = TypeCastDoc("connection");
  t[pdCursorAddTypeCast] = TypeCastDoc("cursor");
  t[pdConnectionClearTypeCast] = ClearTypeCastDoc("connection");
  t[pdCursorClearTypeCast] = ClearTypeCastDoc("cursor");

  const std::pair<TPythonDoc, std::string_view> attributes[] = {
      {pdConnectionId, "connection.id"},
      {pdConnectionPooled, "connection.pooled"},
      {pdConnectionPoolId, "connection.pool_id"},
      {pdConnectionConnectString, "connection.connectstring"},
      {pdConnectionAutocommit, "connection.autocommit"},
      {pdCursorRowCount, "cursor.rowcount"},
      {pdCursorArraySize, "cursor.arraysize"},
      {pdCursorDescription, "cursor.description"},
      {pdCursorRowNumber, "cursor.rownumber"},
      {pdCursorLastRowId, "cursor.lastrowid"},
      {pdCursorConnection, "cursor.connection"},
      {pdPoolId, "connection_pool.id"},
      {pdPoolEnabled, "connection_pool.enabled"},
      {pdPoolMinSize, "connection_pool.min_size"},
      {pdPoolMaxSize, "connection_pool.max_size"},
      {pdPoolLifetime, "connection_pool.lifetime"},
      {pdPoolValidate, "connection_pool.validate"},
  };
  for (const auto& [doc, name] : attributes) t[doc] = Placeholder(name, "attribute");

  const std::pair<TPythonDoc, std::string_view> members[] = {
      {pdConnectionMessages, "connection.messages"},
      {pdConnectionErrorHandler, "connection.errorhandler"},
      {pdCursorMessages, "cursor.messages"},
      {pdCursorErrorHandler, "cursor.errorhandler"},
      {pdXidFormatId, "xid.format_id"},
      {pdXidGlobalTransactionId, "xid.global_transaction_id"},
      {pdXidBranchQualifier, "xid.branch_qualifier"},
      {pdBinaryValue, "binary.value"},
      {pdDescriptionName, "description.name"},
      {pdDescriptionTypeCode, "description.type_code"},
      {pdDescriptionDisplaySize, "description.display_size"},
      {pdDescriptionInternalSize, "description.internal_size"},
      {pdDescriptionPrecision, "description.precision"},
      {pdDescriptionScale, "description.scale"},
      {pdDescriptionNullOk, "description.null_ok"},
      {pdDateTimeType, "DateTime.Type"},
  };
  for (const auto& [doc, name] : members) t[doc] = Placeholder(name, "member");

  const std::pair<TPythonDoc, std::string_view> objects[] = {
      {pdXid, "xid"},
      {pdDateTime, "DateTime"},
      {pdDescription, "description"},
      {pdSpecific, "specific"},
      {pdConnectionPool, "connection_pool"},
  };
  for (const auto& [doc, name] : objects) t[doc] = Placeholder(name, "object");
  // Replaces the placeholder the loop has just stored for pdConnectionPool, so it has to stay
  // below the loop.
  t[pdConnectionPool] = ConnectionPoolDoc();
  t[pdDateTimeGetQuoted] = Placeholder("DateTime.GetQuoted", "method");
  t[pdDateTimeAdapted] = Placeholder("DateTime.Adapted", "method");
  t[pdNaN] = Placeholder("NaN", "type");
  t[pdInfinity] = Placeholder("Infinity", "type");
  t[pdNegInfinity] = Placeholder("NegInfinity", "type");

  t[pdWarning] = "Exception raised for important warnings.";
  t[pdError] = "Base class of all other error exceptions.";
  t[pdInterfaceError] =
      "Exception raised for errors that are related to the database interface rather than the "
      "database itself.";
  t[pdDatabaseError] = "Exception raised for errors that are related to the database.";
  t[pdDataError] =
      "Exception raised for errors that are due to problems with the processed data.";
  t[pdOperationalError] =
      "Exception raised for errors that are related to the database's operation.";
  t[pdIntegrityError] =
      "Exception raised when the relational integrity of the database is affected.";
  t[pdInternalError] = "Exception raised when the database encounters an internal error.";
  t[pdProgrammingError] =
      "Exception raised for programming errors: a wrong argument, a wrong number of arguments, "
      "use of an object in the wrong state.";
  t[pdNotSupportedError] =
      "Exception raised when a method or database API was used which is not supported.";
  // Literals with no comma between them merge into one line, so this makes four lines, the second
  // empty. A comma added inside the long sentence would break it with a CR LF.
  t[pdBinaryType] = Lines({"binary(value)", "",
                           "An immutable binary value: a copy of the bytes of value (bytes, "
                           "bytearray, str or any object with the buffer protocol).",
                           "Parameters of this type are bound as binary data."});
  t[pdDbType] = Lines({"A group of database type codes (STRING, BINARY, NUMBER, DATETIME, ROWID).",
                       "", "code in group: the code belongs to the group.",
                       "group == code: the same test, as DB-API 2.0 compares type objects."});
  return t;
}

// The static is initialized by the first caller while concurrent callers wait, and it is const
// afterwards, so lookups need no lock. References into it stay valid until static objects are
// destroyed at exit.
const std::array<std::string, pdCount>& DocTable() {
  static const std::array<std::string, pdCount> table = BuildDocTable();
  return table;
}

}  // namespace

const std::string& PythonDocString(TPythonDoc doc) {
  // pdCount is the size of the table and not an entry; used as an index it would point one past
  // the last element. The enum has int as its base, so a cast value can also be negative, which
  // the first half of the test catches.
  TRAVO_ASSERT(doc >= 0 && doc < pdCount);
  return DocTable()[static_cast<size_t>(doc)];
}

// GetVersion is virtual, so the object passed decides the number: TPythonTravoModuleInfo ends the
// text with "Version: 1.0.1", while the plain base class raises.
std::string ComposeModuleDocString(const TPythonModuleInfo& info) {
  return PythonDocString(pdModule) + "\r\n\r\nVersion: " + info.GetVersion();
}

void ApplyPythonFormatSettings(TFormatSettings& settings) {
  // Starting from a fresh TFormatSettings drops whatever the caller's object held, so fields not
  // named below get its defaults too. It must stay first, as it would wipe the assignments that
  // follow.
  settings = TFormatSettings{};  // English (United States)
  settings.DecimalSeparator = '.';
  settings.ThousandSeparator = ' ';
  settings.DateSeparator = '-';
  settings.ShortDateFormat = "yyyy-mm-dd";
  settings.TimeSeparator = ':';
  settings.LongTimeFormat = "hh:mm:ss";
}

void InitializePythonBinding() {
  // Concurrent callers wait here until the first has finished, so none goes on with half-set
  // settings. If the step throws, the flag stays unset and the next call runs it again from the
  // start.
  static std::once_flag once;
  std::call_once(once, [] {
    ApplyPythonFormatSettings(DefaultFormatSettings());
    // The conversion layer copies its settings from the process settings; rebuild it now that
    // they are final.
    InitializeDataTypeMap();
  });
}

}  // namespace travo
